#pragma once

#include <QCoroTask>
#include <QCoroTimer>

#include <chrono>
#include <exception>
#include <functional>

// Exponential back-off: before retry n (1, 2, …) wait the delay factor
// × 2^n, scaled by a random factor in [1 − r, 1 + r], at most the maximum.
struct RetryOptions {
    int maxAttempts = 3;
    std::chrono::milliseconds delayFactor{2000};
    double randomizationFactor = 0.25;
    std::chrono::milliseconds maxDelay{10000};
};

// The wait before retry n for a random value in [0, 1].
std::chrono::milliseconds backoffDelay(const RetryOptions& options, int retry, double random01);
// The same with a random value of the process's generator.
std::chrono::milliseconds backoffDelay(const RetryOptions& options, int retry);

// The wait before looking again at something that fails until the user or
// the system mends it (a full disk, a locked keychain, a store that cannot
// be opened): 2 s after the first failure in a row, twice as long after each
// next one, at most a minute.
std::chrono::seconds doublingWait(int failures);

// Runs the attempt until it succeeds, the filter refuses its failure, or no
// attempt remains; the last failure passes on. The filter is asked only
// while attempts remain, and the hook runs before each wait.
template <typename T>
QCoro::Task<T> retryWithBackoff(RetryOptions options, std::function<QCoro::Task<T>(int attempt)> attempt,
                                std::function<bool(std::exception_ptr)> retryIf,
                                std::function<void(std::exception_ptr)> beforeRetry)
{
    for (int n = 1;; ++n) {
        std::exception_ptr failure;
        try {
            co_return co_await attempt(n);
        } catch (...) {
            failure = std::current_exception();
        }
        if (n >= options.maxAttempts || !retryIf(failure))
            std::rethrow_exception(failure);
        if (beforeRetry)
            beforeRetry(failure);
        co_await QCoro::sleepFor(backoffDelay(options, n));
    }
}
