#pragma once

#include <QCoroTask>
#include <QTest>

#include <chrono>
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

// Runs a coroutine to completion on the calling (interface) thread.
template <typename T>
T runTask(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

inline void runTask(QCoro::Task<void>&& task)
{
    QCoro::waitFor(std::move(task));
}

} // namespace yorv::test
