#pragma once

#include "backend/auth/session.h"
#include "backend/result.h"

#include <QCoroTask>

#include <optional>

namespace yorv::backend {

// Keeps the session between runs. The application implements it over its
// secure store; a session holds secrets, so never over plain preferences.
class SessionStore {
public:
    virtual ~SessionStore() = default;

    // The stored session, or nothing when none is stored or it is unreadable.
    virtual QCoro::Task<std::optional<Session>> load() = 0;
    // Replaces the stored session; done before a refreshed session is used.
    virtual QCoro::Task<Result<void>> save(Session session) = 0;
    virtual QCoro::Task<Result<void>> clear() = 0;
};

// A session store in memory, for tests and for contexts without a disk.
class InMemorySessionStore : public SessionStore {
public:
    InMemorySessionStore() = default;
    explicit InMemorySessionStore(std::optional<Session> initial) : m_session(std::move(initial)) {}

    QCoro::Task<std::optional<Session>> load() override;
    QCoro::Task<Result<void>> save(Session session) override;
    QCoro::Task<Result<void>> clear() override;

    const std::optional<Session>& stored() const { return m_session; }
    int saveCount() const { return m_saveCount; }

private:
    std::optional<Session> m_session;
    int m_saveCount = 0;
};

} // namespace yorv::backend
