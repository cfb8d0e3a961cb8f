#pragma once

#include <QCoroTask>

#include <coroutine>
#include <deque>

// A mutex for coroutines on the interface thread: waiters suspend instead of
// blocking and take the lock in the order they asked for it. It protects
// operations that would interleave at their waits, not data across threads.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* mutex) : m_mutex(mutex) {}
        Guard(Guard&& other) noexcept : m_mutex(other.m_mutex) { other.m_mutex = nullptr; }
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock();

    private:
        AsyncMutex* m_mutex = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Awaits the lock; the guard releases it when it goes.
    QCoro::Task<Guard> lock();
    bool isLocked() const { return m_locked; }
    // Number of coroutines waiting for the lock.
    std::size_t waiting() const { return m_waiters.size(); }

private:
    struct Awaiter {
        AsyncMutex* mutex;
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> handle) { mutex->m_waiters.push_back(handle); }
        void await_resume() noexcept {}
    };

    void release();

    bool m_locked = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};
