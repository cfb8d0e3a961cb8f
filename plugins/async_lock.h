#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <deque>

namespace yorv::plugins::detail {

// A first-come-first-served lock for coroutines on one event loop. A waiter
// is resumed from the event loop, never inside unlock(), so the releasing
// coroutine finishes its step first.
class AsyncLock {
public:
    struct Awaiter {
        AsyncLock& lock;
        bool await_ready() noexcept
        {
            if (lock.m_locked)
                return false;
            lock.m_locked = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> handle) { lock.m_waiters.push_back(handle); }
        void await_resume() noexcept {}
    };

    Awaiter lock() { return Awaiter{*this}; }

    void unlock()
    {
        if (m_waiters.empty()) {
            m_locked = false;
            return;
        }
        // Ownership passes straight to the next waiter.
        const auto next = m_waiters.front();
        m_waiters.pop_front();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
    }

    bool isLocked() const { return m_locked; }

private:
    bool m_locked = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

// Releases the lock when the scope ends.
class AsyncLockGuard {
public:
    explicit AsyncLockGuard(AsyncLock& lock) : m_lock(lock) {}
    ~AsyncLockGuard() { m_lock.unlock(); }
    AsyncLockGuard(const AsyncLockGuard&) = delete;
    AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

private:
    AsyncLock& m_lock;
};

} // namespace yorv::plugins::detail
