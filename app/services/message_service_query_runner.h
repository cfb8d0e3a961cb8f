#pragma once

#include "services/message_service_context.h"

// The engine's guarded table query: the given number of attempts, each with
// its own time-out, waits of 1, 2, 4 … s between them; a late answer of a
// timed-out attempt is ignored. Never throws for a backend failure.
class MessageServiceQueryRunner {
public:
    static QCoro::Task<MessagingQueryResult> run(QString label, MessagingContext::RestCall call, int attempts,
                                                 std::chrono::milliseconds timeout);
};

// Binds the signed-in account, the encryption service and the guarded query
// runner of the application into the context.
void bindApplicationServices(MessagingContext& context);

#include "utils/completion_signal.h"

#include <QTimer>

// Waits for the task at most the given time; none when it did not finish in
// time (its late result is dropped). An exception of the task is passed on.
template <class T>
QCoro::Task<std::optional<T>> awaitWithTimeout(QCoro::Task<T> task, std::chrono::milliseconds timeout)
{
    struct Shared {
        CompletionSignal done;
        std::optional<T> value;
        std::exception_ptr error;
    };
    auto shared = std::make_shared<Shared>();
    QTimer::singleShot(timeout, [shared]() { shared->done.complete(); });
    [](std::shared_ptr<Shared> shared, QCoro::Task<T> task) -> QCoro::Task<void> {
        try {
            T value = co_await std::move(task);
            if (!shared->done.isCompleted()) {
                shared->value.emplace(std::move(value));
                shared->done.complete();
            }
        } catch (...) {
            if (!shared->done.isCompleted()) {
                shared->error = std::current_exception();
                shared->done.complete();
            }
        }
    }(shared, std::move(task));
    co_await shared->done;
    if (shared->error)
        std::rethrow_exception(shared->error);
    co_return std::move(shared->value);
}
