/*
 * Runs one REST call for up to the given number of attempts and turns the outcome into a
 * MessagingQueryResult. In each attempt a timer and the call race to complete one shared signal;
 * run waits for it and reads from the shared state which side won. A good answer returns at once,
 * a permanent backend error ends the loop, and other failures wait and try again.
 */
#include "services/message_service_query_runner.h"

#include "utils/completion_signal.h"
#include "utils/logger.h"

#include <QCoroTimer>
#include <QTimer>

#include <exception>

namespace {

using yorv::backend::BackendError;
using yorv::backend::RestResponse;
using yorv::backend::Result;

// Shared by the timer, the attempt and run, since the losing side can still fire after run has
// moved on. Whoever completes done first sets the outcome; the later one sees isCompleted and
// writes nothing.
struct AttemptState {
    CompletionSignal done;
    std::optional<Result<RestResponse>> result;
    QString failure;
    bool timedOut = false;
};

QCoro::Task<void> runAttempt(std::shared_ptr<AttemptState> state, MessagingContext::RestCall call)
{
    try {
        Result<RestResponse> result = co_await call();
        if (!state->done.isCompleted()) {
            state->result.emplace(std::move(result));
            state->done.complete();
        }
    } catch (const std::exception& e) {
        if (!state->done.isCompleted()) {
            state->failure = QString::fromUtf8(e.what());
            state->done.complete();
        }
    }
}

} // namespace

QCoro::Task<MessagingQueryResult> MessageServiceQueryRunner::run(QString label, MessagingContext::RestCall call,
                                                                int attempts, std::chrono::milliseconds timeout)
{
    // Rounded down and used just in texts: 1500 ms reads as 1s, while the timer keeps the full
    // value.
    const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    Logger::info(QStringLiteral("🔍 QUERY START: %1 (timeout: %2s, retries: %3)").arg(label).arg(seconds).arg(attempts));
    QString lastFailure = QStringLiteral("no attempt made");
    // Zero or negative attempts still run once; the check after a failure then ends the loop.
    for (int attempt = 1; attempt <= std::max(1, attempts); ++attempt) {
        if (attempt > 1)
            Logger::info(QStringLiteral("🔄 RETRY: Attempt %1/%2 for %3").arg(attempt).arg(attempts).arg(label));
        auto state = std::make_shared<AttemptState>();
        QTimer::singleShot(timeout, [state]() {
            if (!state->done.isCompleted()) {
                state->timedOut = true;
                state->done.complete();
            }
        });
        // Not awaited, so the timer can end the wait while the call is still pending.
        runAttempt(state, call);
        co_await state->done;
        bool retryable = true;
        if (state->timedOut) {
            lastFailure = QStringLiteral("Query timeout after %1s").arg(seconds);
        } else if (state->result && state->result->ok()) {
            Logger::info(QStringLiteral("✅ QUERY SUCCESS: %1 (attempt %2)").arg(label).arg(attempt));
            co_return MessagingQueryResult::success(state->result->value().data);
        } else if (state->result) {
            const BackendError& error = state->result->error();
            lastFailure = error.toString();
            // Time-outs and exceptions stay retryable; a backend error outside these three groups
            // stops the loop early.
            retryable = error.isNetwork() || error.isRetryable() || error.isAuthorization();
        } else {
            lastFailure = state->failure;
        }
        if (!retryable || attempt >= attempts)
            break;
        Logger::warning(QStringLiteral("⚠️ RETRY: %1 failed, retrying... (%2)").arg(label, lastFailure));
        // The wait doubles from 1 s up to 16 s after the fifth attempt and then stays there; three
        // attempts wait 1 s and 2 s.
        co_await QCoro::sleepFor(std::chrono::milliseconds(1000LL << std::min(attempt - 1, 4)));
    }
    Logger::error(
        QStringLiteral("❌ QUERY FAILED: %1 - All %2 retries failed: %3").arg(label).arg(attempts).arg(lastFailure));
    co_return MessagingQueryResult::failure(lastFailure);
}
