#pragma once

#include <QCoroTask>
#include <QTest>

#include <chrono>
#include <exception>
#include <optional>
#include <functional>

namespace yorv::test {

// Generous deadline: tests wait for conditions, never for fixed times.
inline constexpr std::chrono::milliseconds kDefaultDeadline{20000};

// Runs the event loop until the condition holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = kDefaultDeadline)
{
    return QTest::qWaitFor(condition, static_cast<int>(deadline.count()));
}

namespace detail {

// QCoro::waitFor never returns for a task that throws, so the task is awaited
// inside a wrapper that keeps the exception and rethrows it afterwards.
template <typename T>
QCoro::Task<void> captureOutcome(QCoro::Task<T> task, std::optional<T>* result,
                                 std::exception_ptr* error)
{
    try {
        T value = co_await std::move(task);
        result->emplace(std::move(value));
    } catch (...) {
        *error = std::current_exception();
    }
}

inline QCoro::Task<void> captureOutcome(QCoro::Task<void> task, std::exception_ptr* error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
}

} // namespace detail

// Runs a coroutine to completion on the calling (interface) thread; an
// exception of the task is rethrown here.
template <typename T>
T runTask(QCoro::Task<T>&& task)
{
    std::optional<T> result;
    std::exception_ptr error;
    QCoro::waitFor(detail::captureOutcome(std::move(task), &result, &error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void runTask(QCoro::Task<void>&& task)
{
    std::exception_ptr error;
    QCoro::waitFor(detail::captureOutcome(std::move(task), &error));
    if (error)
        std::rethrow_exception(error);
}

} // namespace yorv::test
