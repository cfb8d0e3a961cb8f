#include "backend/auth/session_store.h"

namespace yorv::backend {

QCoro::Task<std::optional<Session>> InMemorySessionStore::load()
{
    // A copy: co_return of an lvalue would move the stored session out.
    co_return std::optional<Session>(m_session);
}

QCoro::Task<Result<void>> InMemorySessionStore::save(Session session)
{
    m_session = std::move(session);
    ++m_saveCount;
    co_return Result<void>{};
}

QCoro::Task<Result<void>> InMemorySessionStore::clear()
{
    m_session.reset();
    co_return Result<void>{};
}

} // namespace yorv::backend
