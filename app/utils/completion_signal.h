/*
 * Lets coroutines wait for something that happens once. co_await queues a coroutine's handle while
 * the signal is open; complete() closes it and resumes the handles in the order they came, inside
 * its own call. Nothing here synchronises threads.
 */
#pragma once

#include <coroutine>
#include <vector>

// A one-shot signal that coroutines await; completing it wakes every waiter
// at once. Awaiting a completed signal does not suspend.
class CompletionSignal {
public:
    CompletionSignal() = default;
    CompletionSignal(const CompletionSignal&) = delete;
    CompletionSignal& operator=(const CompletionSignal&) = delete;

    bool isCompleted() const { return m_completed; }

    void complete()
    {
        if (m_completed)
            return;
        // Set before the waking, so that a waiter which awaits the signal again passes straight
        // through instead of queueing for a second completion that never comes.
        m_completed = true;
        std::vector<std::coroutine_handle<>> waiters;
        // From here on the loop uses only the local list, so a resumed coroutine may destroy the
        // signal.
        waiters.swap(m_waiters);
        for (std::coroutine_handle<> waiter : waiters)
            waiter.resume();
    }

    auto operator co_await() noexcept
    {
        struct Awaiter {
            CompletionSignal* signal;
            bool await_ready() const noexcept { return signal->m_completed; }
            void await_suspend(std::coroutine_handle<> handle) { signal->m_waiters.push_back(handle); }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

private:
    bool m_completed = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};
