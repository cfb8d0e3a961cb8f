#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace yorv::test {

// Runs a task to completion on this thread and passes its exception on.
// QCoro::waitFor never returns when the task throws, so tests use this.
template <typename T>
T runThrowing(QCoro::Task<T>&& task)
{
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        auto wrapper = [](QCoro::Task<T> inner, std::exception_ptr* out) -> QCoro::Task<void> {
            try {
                co_await std::move(inner);
            } catch (...) {
                *out = std::current_exception();
            }
        };
        QCoro::waitFor(wrapper(std::move(task), &failure));
        if (failure)
            std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        auto wrapper = [](QCoro::Task<T> inner, std::exception_ptr* out,
                          std::optional<T>* value) -> QCoro::Task<void> {
            try {
                T got = co_await std::move(inner);
                value->emplace(std::move(got));
            } catch (...) {
                *out = std::current_exception();
            }
        };
        QCoro::waitFor(wrapper(std::move(task), &failure, &result));
        if (failure)
            std::rethrow_exception(failure);
        return std::move(*result);
    }
}

} // namespace yorv::test
