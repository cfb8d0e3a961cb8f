#pragma once

#include "tests/support/wait.h"

#include <QCoroTask>

#include <exception>

namespace yorv::test {

namespace detail {

// A task cannot carry an exception_ptr as its value, so it travels boxed.
struct Failure {
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<Failure> failureOf(QCoro::Task<T> task)
{
    Failure failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure.error = std::current_exception();
    }
    co_return failure;
}

} // namespace detail

// Runs the task and rethrows its failure outside the event loop, so that
// EXPECT_THROW sees it (waiting on a failing task directly never returns).
template <typename T>
void runFailing(QCoro::Task<T>&& task)
{
    const std::exception_ptr failure = runTask(detail::failureOf(std::move(task))).error;
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace yorv::test
