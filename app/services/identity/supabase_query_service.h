#pragma once

#include "backend/rest/query_builder.h"
#include "backend/rest/rest_response.h"
#include "backend/result.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

class AsyncMutex;

// The one retried and timed runner of backend table queries. Ordinary
// failures (time-outs, network, backend replies, exceptions of the client)
// end in a failed Result whose BackendError keeps the kind and code of the
// last attempt (isNetwork(), httpStatus, code "23505" …) with the runner's
// text as its message; programming faults (std::logic_error) are passed on.
// An authorisation failure repairs the session once, under a process-wide
// mutex, before the next attempt.
class SupabaseQueryService {
public:
    SupabaseQueryService() = delete;

    template <typename T>
    using QueryFn = std::function<QCoro::Task<yorv::backend::Result<T>>()>;

    template <typename T>
    static QCoro::Task<yorv::backend::Result<T>> query(QString operationName, QueryFn<T> queryFn, int maxRetries,
                                             std::chrono::milliseconds timeout);

    // Every row of a read, page by page in the order of a unique column
    // (KeyedPages), each page a query() of its own with its attempts, so
    // that no row is lost whatever the backend's row cap. The pages after
    // the first are logged as such.
    static QCoro::Task<yorv::backend::Result<QJsonArray>> readAllPages(QString operationName,
                                                                       yorv::backend::QueryBuilder query,
                                                                       QString keyColumn, int maxRetries,
                                                                       std::chrono::milliseconds timeout);

    // Back-off between attempts: factor × 2^n × [0.75, 1.25], at most 5 s.
    static std::chrono::milliseconds backoffDelay(int failedAttempts);
    // Tests shorten the waits; the default factor is 1 s.
    static void setDelayFactorForTesting(std::chrono::milliseconds factor);

    // What one failed attempt was: the error handed to the caller and
    // whether another attempt may help.
    struct Failure {
        yorv::backend::BackendError error;
        bool retryable = false;
    };
    // Internal: the steps that do not depend on T.
    static void logStart(const QString& label, std::chrono::milliseconds timeout, int maxRetries);
    static void logAttempt(const QString& label, int attempt, int maxRetries);
    static void logSuccess(const QString& label, int attempt);
    static QCoro::Task<Failure> classify(QString label, yorv::backend::BackendError error);
    static Failure classifyException(const QString& label, const std::exception& error);
    static Failure timeoutFailure(const QString& label, std::chrono::milliseconds timeout);
    static void logRetry(const QString& label, const Failure& failure);
    static void logGiveUp(const QString& label, int maxRetries, const Failure& failure);
    static QCoro::Task<void> wait(std::chrono::milliseconds delay);

    // Awaits the task for at most the time-out; none on time-out (a late
    // answer is dropped). Exceptions of the task are passed on.
    template <typename T>
    static QCoro::Task<std::optional<T>> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds timeout);

private:
    struct TimedState;
    static std::shared_ptr<TimedState> startTimer(std::chrono::milliseconds timeout);
    static void finishTimed(const std::shared_ptr<TimedState>& state);
    static bool timedDone(const std::shared_ptr<TimedState>& state);
    static QCoro::Task<void> awaitTimed(std::shared_ptr<TimedState> state);
};

template <typename T>
QCoro::Task<std::optional<T>> SupabaseQueryService::withTimeout(QCoro::Task<T> task, std::chrono::milliseconds timeout)
{
    struct Slot {
        std::optional<T> value;
        std::exception_ptr error;
    };
    auto state = startTimer(timeout);
    auto slot = std::make_shared<Slot>();
    [](QCoro::Task<T> inner, std::shared_ptr<TimedState> state, std::shared_ptr<Slot> slot) -> QCoro::Task<void> {
        try {
            T value = co_await std::move(inner);
            if (!timedDone(state)) {
                slot->value.emplace(std::move(value));
                finishTimed(state);
            }
        } catch (...) {
            if (!timedDone(state)) {
                slot->error = std::current_exception();
                finishTimed(state);
            }
        }
    }(std::move(task), state, slot);
    co_await awaitTimed(state);
    if (slot->error)
        std::rethrow_exception(slot->error);
    std::optional<T> result = std::move(slot->value);
    co_return result;
}

template <typename T>
QCoro::Task<yorv::backend::Result<T>> SupabaseQueryService::query(QString operationName, QueryFn<T> queryFn, int maxRetries,
                                                        std::chrono::milliseconds timeout)
{
    const QString label = operationName;
    logStart(label, timeout, maxRetries);
    Failure last{yorv::backend::BackendError::invalidRequest(QStringLiteral("no attempt made")), false};
    for (int attempt = 1; attempt <= std::max(1, maxRetries); ++attempt) {
        if (attempt > 1)
            logAttempt(label, attempt, maxRetries);
        std::optional<Failure> failure;
        std::optional<yorv::backend::BackendError> backendError;
        try {
            std::optional<yorv::backend::Result<T>> answer = co_await withTimeout(queryFn(), timeout);
            if (!answer) {
                failure = timeoutFailure(label, timeout);
            } else if (answer->ok()) {
                logSuccess(label, attempt);
                co_return std::move(*answer);
            } else {
                backendError = answer->error();
            }
        } catch (const std::logic_error&) {
            throw;  // a programming fault is not retried
        } catch (const yorv::backend::BackendException& error) {
            backendError = error.error();
        } catch (const std::exception& error) {
            failure = classifyException(label, error);
        }
        if (backendError) {
            Failure classified = co_await classify(label, *backendError);
            failure = classified;
        }
        last = *failure;
        if (attempt >= maxRetries || !last.retryable)
            break;
        logRetry(label, last);
        co_await wait(backoffDelay(attempt));
    }
    logGiveUp(label, maxRetries, last);
    co_return last.error;
}
