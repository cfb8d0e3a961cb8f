/*
 * Passes one lock from coroutine to coroutine. lock() awaits an Awaiter, which takes a free lock
 * at once or queues the coroutine, and then returns a Guard whose unlock() leads to release().
 */
#include "utils/async_mutex.h"

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        unlock();
        m_mutex = other.m_mutex;
        other.m_mutex = nullptr;
    }
    return *this;
}

void AsyncMutex::Guard::unlock()
{
    if (AsyncMutex* mutex = m_mutex) {
        // Cleared before release(), which may resume a waiter at once: a second unlock() reached
        // from there does nothing.
        m_mutex = nullptr;
        mutex->release();
    }
}

bool AsyncMutex::Awaiter::await_ready() noexcept
{
    if (mutex->m_locked)
        return false;
    mutex->m_locked = true;
    return true;
}

QCoro::Task<AsyncMutex::Guard> AsyncMutex::lock()
{
    co_await Awaiter{this};
    co_return Guard(this);
}

void AsyncMutex::release()
{
    if (m_waiters.empty()) {
        m_locked = false;
        return;
    }
    // The lock passes straight to the next waiter, so no newcomer can
    // overtake it.
    const std::coroutine_handle<> next = m_waiters.front();
    // Removed before the resume, since the waiter may release the lock again inside it. m_locked
    // stays true throughout the hand-over.
    m_waiters.pop_front();
    next.resume();
}
