/*
 * Supplies the parts of the query runner that do not depend on the result type: the time-out, the
 * sorting of failures, the wait between attempts and the paged read. The header's query() runs an
 * attempt under withTimeout(), hands a backend error to classify() or another exception to
 * classifyException(), and reads the returned retryable flag to decide on a further attempt. An
 * authorisation error takes a detour through a session refresh inside classify(). The refresh
 * mutex and the delay factor are shared by all queries in the process.
 */
#include "services/identity/supabase_query_service.h"

#include "backend/rest/keyed_pages.h"
#include "backend/supabase_client.h"
#include "services/identity/token_refresh_service.h"
#include "utils/async_mutex.h"
#include "utils/completion_signal.h"
#include "utils/logger.h"

#include <QCoroTimer>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>

using yorv::backend::BackendError;

namespace {

std::atomic<qint64> g_delayFactorMs{1000};
constexpr double kRandomisation = 0.25;
constexpr qint64 kMaxDelayMs = 5000;

// One repair at a time in the process.
AsyncMutex& refreshMutex()
{
    static AsyncMutex mutex;
    return mutex;
}

// Cuts off the fraction, so 1500 ms is logged as 1.
QString wholeSeconds(std::chrono::milliseconds duration)
{
    return QString::number(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Either field is enough, so status 0 with code "503" counts too.
bool isServerError(const BackendError& error)
{
    const int status = error.httpStatus;
    return status == 500 || status == 502 || status == 503 || status == 504
           || error.code == QLatin1String("500") || error.code == QLatin1String("502")
           || error.code == QLatin1String("503");
}

// A failure whose text names a server or client fault is tried again
// whatever its kind, as a wrapped HTTP client failure would be.
bool textAsksForRetry(const QString& text)
{
    // The search is case-sensitive and finds a mark anywhere: "upstream 502" asks for a retry,
    // "duplicate key" does not.
    for (const char* mark : {"ClientException", "Connection refused", "500", "502", "503"})
        if (text.contains(QLatin1String(mark)))
            return true;
    return false;
}

// The PGRST codes are PostgREST's own for rejected JWTs, so they count without a 401 status.
bool isAuthorisationError(const BackendError& error)
{
    return error.httpStatus == 401 || error.httpStatus == 403 || error.code == QLatin1String("401")
           || error.code == QLatin1String("403") || error.code == QLatin1String("PGRST301")
           || error.code == QLatin1String("PGRST303");
}

// The session repair; an empty optional means it succeeded.
QCoro::Task<std::optional<QString>> repairSession(QString label)
{
    Logger::info(QStringLiteral("🔄 AUTH FIX: Attempting session refresh for ") + label);
    try {
        using yorv::backend::SupabaseClient;
        // The exceptions are local exits: the catch below logs each and hands its text back, so
        // classify() gets a string and no throw.
        if (!SupabaseClient::isInitialized())
            throw std::runtime_error("No authenticated user");
        const auto user = SupabaseClient::instance().auth().currentUser();
        if (!user || user->id.isEmpty())
            throw std::runtime_error("No authenticated user");
        const TokenRefreshResult result = co_await TokenRefreshService::refreshTokens(user->id);
        if (!result.success)
            throw std::runtime_error(
                (QStringLiteral("Token refresh failed: ") + result.error.value_or(QString())).toStdString());
        Logger::info(QStringLiteral("✅ AUTH FIX: Session refreshed for ") + label);
        co_return std::nullopt;
    } catch (const std::exception& error) {
        QString text = QString::fromUtf8(error.what());
        Logger::error(QStringLiteral("❌ AUTH FIX: Refresh failed: ") + text);
        co_return text;
    }
}

} // namespace

// The time-out's timer goes with the query it guards: one that answered in
// time leaves no timer waiting behind it, so a burst of queries keeps as
// many timers as it has queries in flight.
struct SupabaseQueryService::TimedState {
    CompletionSignal done;
    QTimer timer;
};

std::shared_ptr<SupabaseQueryService::TimedState> SupabaseQueryService::startTimer(std::chrono::milliseconds timeout)
{
    auto state = std::make_shared<TimedState>();
    // The state owns the timer, and the timer's connection holds the lambda, so a shared pointer
    // captured there would keep the state alive for good.
    std::weak_ptr<TimedState> weak = state;
    state->timer.setSingleShot(true);
    QObject::connect(&state->timer, &QTimer::timeout, [weak] {
        if (auto s = weak.lock(); s && !s->done.isCompleted())
            s->done.complete();
    });
    state->timer.start(timeout);
    return state;
}

void SupabaseQueryService::finishTimed(const std::shared_ptr<TimedState>& state)
{
    // Stopped first, so that no time-out fires once the answer is in. withTimeout() asks
    // timedDone() before it comes here, which drops a late answer.
    state->timer.stop();
    state->done.complete();
}
bool SupabaseQueryService::timedDone(const std::shared_ptr<TimedState>& state) { return state->done.isCompleted(); }

// Takes the pointer by value, so the coroutine's frame keeps the state alive while it is
// suspended.
QCoro::Task<void> SupabaseQueryService::awaitTimed(std::shared_ptr<TimedState> state)
{
    co_await state->done;
}

std::chrono::milliseconds SupabaseQueryService::backoffDelay(int failedAttempts)
{
    // The factor runs from 0.75 to just under 1.25. With the default 1000 ms, one failure waits
    // about 1500 to 2500 ms and two 3000 to 5000 ms.
    const double factor = 1.0 - kRandomisation + QRandomGenerator::global()->generateDouble() * 2 * kRandomisation;
    const double base = static_cast<double>(g_delayFactorMs.load()) * std::pow(2.0, failedAttempts);
    // Capped after the random factor, so the limit is strict: three failures give at least 6000 ms
    // and become exactly 5000.
    const qint64 capped = std::min<qint64>(kMaxDelayMs, static_cast<qint64>(base * factor));
    return std::chrono::milliseconds(capped);
}

void SupabaseQueryService::setDelayFactorForTesting(std::chrono::milliseconds factor)
{
    // Holds for the whole process until it is set again; 0 removes the waits.
    g_delayFactorMs.store(factor.count());
}

void SupabaseQueryService::logStart(const QString& label, std::chrono::milliseconds timeout, int maxRetries)
{
    Logger::info(QStringLiteral("🔍 QUERY START: ") + label + QStringLiteral(" (timeout: ") + wholeSeconds(timeout)
                 + QStringLiteral("s, retries: ") + QString::number(maxRetries) + QStringLiteral(")"));
}

void SupabaseQueryService::logAttempt(const QString& label, int attempt, int maxRetries)
{
    Logger::info(QStringLiteral("🔄 RETRY: Attempt ") + QString::number(attempt) + QStringLiteral("/")
                 + QString::number(maxRetries) + QStringLiteral(" for ") + label);
}

void SupabaseQueryService::logSuccess(const QString& label, int attempt)
{
    Logger::info(QStringLiteral("✅ QUERY SUCCESS: ") + label + QStringLiteral(" (attempt ")
                 + QString::number(attempt) + QStringLiteral(")"));
}

SupabaseQueryService::Failure SupabaseQueryService::timeoutFailure(const QString& label,
                                                                   std::chrono::milliseconds timeout)
{
    const QString message = QStringLiteral("Query timeout after ") + wholeSeconds(timeout) + QStringLiteral("s");
    Logger::error(QStringLiteral("⏱️ TIMEOUT: ") + label + QStringLiteral(" - ") + message);
    // query() uses this failure directly, without classify(), as a time-out brings no backend
    // error to sort.
    return {BackendError::timeout(message), true};
}

// The error keeps its status and code; its message becomes the text the
// log and the caller see.
static BackendError withMessage(BackendError error, QString message)
{
    error.message = std::move(message);
    return error;
}

// The order of the checks decides: status 503 with code "401" counts as a server error and is
// retried without a session repair. The flag only permits a retry; query() keeps the attempt
// limit.
QCoro::Task<SupabaseQueryService::Failure> SupabaseQueryService::classify(QString label, BackendError error)
{
    const QString text = error.toString();
    if (error.isTimeout()) {
        Logger::error(QStringLiteral("⏱️ TIMEOUT: ") + label + QStringLiteral(" - ") + text);
        co_return Failure{withMessage(error, text), true};
    }
    if (error.isNetwork()) {
        Logger::error(QStringLiteral("🌐 NETWORK ERROR: ") + label + QStringLiteral(" - ") + text);
        co_return Failure{withMessage(error, text), true};
    }
    if (isServerError(error)) {
        Logger::error(QStringLiteral("🚨 SERVER ERROR: ") + label + QStringLiteral(" - ") + error.message);
        co_return Failure{withMessage(error, text), true};
    }
    if (isAuthorisationError(error)) {
        Logger::error(QStringLiteral("🔐 AUTH ERROR: ") + label + QStringLiteral(" - ") + error.message);
        std::optional<QString> repairFailure;
        {
            // The block frees the mutex as soon as the repair ends. Queries that fail together
            // repair one after the other. The repair also runs after the last attempt, because
            // query() checks the limit only afterwards.
            AsyncMutex::Guard guard = co_await refreshMutex().lock();
            repairFailure = co_await repairSession(label);
        }
        if (!repairFailure) {
            Logger::info(QStringLiteral("🔄 RETRY: Re-executing ") + label + QStringLiteral(" with refreshed session"));
            co_return Failure{withMessage(error, text), true};
        }
        // Status and code stay those of the reply; the reason for the failed refresh is in the log
        // only.
        const QString message = QStringLiteral("Auth error: ") + error.message + QStringLiteral(" (refresh failed)");
        co_return Failure{withMessage(error, message), textAsksForRetry(message)};
    }
    Logger::error(QStringLiteral("❌ POSTGREST ERROR: ") + label + QStringLiteral(" - ") + error.message);
    // The prefix holds none of the retry marks, so the backend's own text decides whether another
    // attempt follows.
    const QString message = QStringLiteral("Database error: ") + error.message;
    co_return Failure{withMessage(error, message), textAsksForRetry(message)};
}

SupabaseQueryService::Failure SupabaseQueryService::classifyException(const QString& label, const std::exception& error)
{
    const QString text = QString::fromUtf8(error.what());
    Logger::error(QStringLiteral("❓ UNKNOWN ERROR: ") + label + QStringLiteral(" - ") + text);
    const QString message = QStringLiteral("Query failed: ") + text;
    // Status 0 and this code mark an error without a backend reply. In query(), std::logic_error
    // and BackendException are caught earlier and do not get here.
    return {BackendError{0, QStringLiteral("client_exception"), message, {}, {}, {}}, textAsksForRetry(message)};
}

void SupabaseQueryService::logRetry(const QString& label, const Failure& failure)
{
    Logger::warning(QStringLiteral("⚠️ RETRY: ") + label + QStringLiteral(" failed, retrying... (")
                    + failure.error.message + QStringLiteral(")"));
}

void SupabaseQueryService::logGiveUp(const QString& label, int maxRetries, const Failure& failure)
{
    Logger::error(QStringLiteral("❌ QUERY FAILED: ") + label + QStringLiteral(" - All ") + QString::number(maxRetries)
                  + QStringLiteral(" retries failed: ") + failure.error.message);
}

namespace {

QCoro::Task<yorv::backend::Result<QJsonArray>> guardedPage(QString label, yorv::backend::QueryBuilder page,
                                                           int maxRetries, std::chrono::milliseconds timeout)
{
    // The lambda holds its own copy of the page, so each attempt executes the same request again.
    const SupabaseQueryService::QueryFn<yorv::backend::RestResponse> fn = [page]() { return page.execute(); };
    yorv::backend::Result<yorv::backend::RestResponse> answer =
        co_await SupabaseQueryService::query<yorv::backend::RestResponse>(label, fn, maxRetries, timeout);
    if (!answer.ok())
        co_return answer.error();
    co_return answer->rows();
}

} // namespace

QCoro::Task<yorv::backend::Result<QJsonArray>> SupabaseQueryService::readAllPages(QString operationName,
                                                                                  yorv::backend::QueryBuilder query,
                                                                                  QString keyColumn, int maxRetries,
                                                                                  std::chrono::milliseconds timeout)
{
    // This lambda is no coroutine: it passes its values on to guardedPage(), whose frame holds its
    // own copies, so the task does not depend on the lambda's lifetime. The time-out applies to
    // each attempt at each page, so three pages under a 10 s limit can take longer than 10 s
    // altogether.
    const yorv::backend::KeyedPages::Run run = [operationName, maxRetries, timeout](yorv::backend::QueryBuilder page,
                                                                                     int number) {
        return guardedPage(number == 1 ? operationName : operationName + QStringLiteral("_next_page"), std::move(page),
                           maxRetries, timeout);
    };
    co_return co_await yorv::backend::KeyedPages::readAll(std::move(query), keyColumn, run, std::nullopt);
}

QCoro::Task<void> SupabaseQueryService::wait(std::chrono::milliseconds delay)
{
    QTimer timer;
    timer.setSingleShot(true);
    // Must run before the await: QCoro does not suspend on an inactive timer, and the back-off
    // would be lost. Suspending leaves the event loop free meanwhile.
    timer.start(delay);
    co_await timer;
}
