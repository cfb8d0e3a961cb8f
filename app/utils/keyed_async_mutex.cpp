/*
 * Gives each key its own mutex, made at the first lock and dropped from the table when the last
 * guard lets go. A guard carries the owner and key, so that its unlock can also tidy the table.
 */
#include "utils/keyed_async_mutex.h"

KeyedAsyncMutex::Guard::Guard(KeyedAsyncMutex* owner, QString key,
                              std::shared_ptr<AsyncMutex> mutex, AsyncMutex::Guard guard)
    : m_owner(owner), m_key(std::move(key)), m_mutex(std::move(mutex)), m_guard(std::move(guard))
{
}

KeyedAsyncMutex::Guard::Guard(Guard&& other) noexcept
    : m_owner(other.m_owner), m_key(std::move(other.m_key)), m_mutex(std::move(other.m_mutex)),
      m_guard(std::move(other.m_guard))
{
    other.m_owner = nullptr;
}

KeyedAsyncMutex::Guard& KeyedAsyncMutex::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        unlock();
        m_owner = other.m_owner;
        m_key = std::move(other.m_key);
        m_mutex = std::move(other.m_mutex);
        m_guard = std::move(other.m_guard);
        other.m_owner = nullptr;
    }
    return *this;
}

void KeyedAsyncMutex::Guard::unlock()
{
    KeyedAsyncMutex* owner = m_owner;
    if (!owner)
        return;
    // Cleared first, so a second unlock, such as the destructor's, does nothing.
    m_owner = nullptr;
    // Release first (a waiter may take it at once), then drop the entry if
    // nobody holds or awaits it any more.
    m_guard.unlock();
    m_mutex.reset();
    owner->forgetIfIdle(m_key);
}

QCoro::Task<KeyedAsyncMutex::Guard> KeyedAsyncMutex::lock(QString key)
{
    std::shared_ptr<AsyncMutex>& slot = m_mutexes[key];
    if (!slot)
        slot = std::make_shared<AsyncMutex>();
    // A copy, not the reference: while this waits, other keys may be inserted and move the table's
    // slots.
    std::shared_ptr<AsyncMutex> mutex = slot;
    AsyncMutex::Guard guard = co_await mutex->lock();
    co_return Guard(this, key, mutex, std::move(guard));
}

bool KeyedAsyncMutex::isLocked(const QString& key) const
{
    const auto it = m_mutexes.constFind(key);
    return it != m_mutexes.constEnd() && (*it)->isLocked();
}

void KeyedAsyncMutex::forgetIfIdle(const QString& key)
{
    const auto it = m_mutexes.find(key);
    // An entry with waiters has to stay: a new caller would otherwise get a second mutex for the
    // same key and run beside them.
    if (it != m_mutexes.end() && !(*it)->isLocked() && (*it)->waiting() == 0)
        m_mutexes.erase(it);
}
