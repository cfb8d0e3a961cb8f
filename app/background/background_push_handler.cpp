/*
 * Turns a push wake signal into stored messages, notifications and delivery acknowledgements.
 * handle() passes the signal through a fixed series of gates, then synchronise() asks
 * "sync-messages" for one page after another, and storeAnswer() stores, notifies and acknowledges
 * a page before the next one is requested. Runs share the id list and pending conversations in the
 * preferences store, and the in-process table of conversation locks. The window can sign out or in
 * during any wait, so the account is checked again between steps, and AccountEnded stops the run
 * without a fallback. Other synchronisation failures put the conversation on the pending list and
 * show a generic notification.
 */
#include "background/background_push_handler.h"

#include "backend/rest/keyed_pages.h"
#include "backend/supabase_client.h"
#include "core/app_config.h"
#include "core/dot_env.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "services/identity/secure_session_store.h"
#include "services/identity/supabase_query_service.h"
#include "services/messaging/message_service_context.h"
#include "services/messaging/receive_steps.h"
#include "services/messaging/status_retry_queue_service.h"
#include "services/messaging/sync_marks.h"
#include "services/notifications/notification_service.h"
#include "services/store/active_chat_manager.h"
#include "services/store/database_service.h"
#include "shell/push_app.h"
#include "utils/async_mutex.h"
#include "utils/clock.h"
#include "utils/failure_text.h"
#include "utils/iso_time.h"
#include "utils/logger.h"
#include "widgets/engine_binding.h"

#include <QCoroTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUuid>

#include <algorithm>

namespace {

using yorv::backend::BackendException;
using yorv::platform::PlatformRegistry;

// Keys in the preferences store. The account id is only read here; the id list is written by
// checkDuplicate() and the last two keys by handle().
const QString kCurrentUserId = QStringLiteral("current_user_id");
const QString kProcessedIds = QStringLiteral("processed_message_ids");
const QString kLastSync = QStringLiteral("last_background_sync");
const QString kLastError = QStringLiteral("last_background_error");

// A failure of the synchronisation stage: it takes the fallback path.
class SyncFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Callers use the result without testing it, so a missing store is an exception rather than a null
// pointer. In handle() it ends the run through the outer catch.
std::shared_ptr<yorv::platform::Preferences> preferences()
{
    auto store = PlatformRegistry::instance().get<yorv::platform::Preferences>();
    if (!store)
        throw std::runtime_error("no preferences store");
    return store;
}

// An id from outside that is not one of ours is treated as absent: it never
// becomes part of a preference key, a query or a notification payload.
std::optional<QString> identifier(const QVariantMap& data, const QString& key)
{
    const QString value = data.value(key).toString();
    if (value.isEmpty())
        return std::nullopt;
    // QUuid::fromString gives the null id for text it cannot parse, so one test covers every
    // malformed value.
    if (QUuid::fromString(value).isNull()) {
        Logger::warning(QStringLiteral("⚠️ Malformed \"%1\" in wake signal - treated as missing").arg(key));
        return std::nullopt;
    }
    // The text goes back as it came, not in QUuid's own spelling, because storeAnswer() compares
    // it with the answer's conversation ids as plain strings.
    return value;
}

// A missing key and an empty value both give the fallback. Numbers are turned into text on the
// way, so a count of 3 in the data map becomes "3".
QString textOr(const QVariantMap& data, const QString& key, const QString& fallback)
{
    const QString value = data.value(key).toString();
    return value.isEmpty() ? fallback : value;
}

// The retry filter of "sync-messages", on the typed error of the attempt.
bool retrySync(std::exception_ptr failure)
{
    // An exception_ptr cannot be inspected directly; rethrowing it inside a try block is how the
    // filter gets at the typed error.
    try {
        std::rethrow_exception(failure);
    } catch (const BackendException& error) {
        const yorv::backend::BackendError& e = error.error();
        const QString text = e.toString();
        if (e.isTimeout()) {
            Logger::error(QStringLiteral("⏰ TIMEOUT ERROR: Sync API call timed out - ") + text);
            return true;
        }
        if (e.isNetwork()) {
            Logger::error(QStringLiteral("🌐 NETWORK ERROR: Socket exception - ") + text);
            return true;
        }
        // An answer the client could not read (a broken or cut-off reply).
        if (e.code == QLatin1String("invalid_response")) {
            Logger::error(QStringLiteral("🔌 HTTP CLIENT ERROR: ") + text);
            return true;
        }
        // Of the plain HTTP statuses only these three are worth another attempt. A status such as
        // 429 that no earlier test claimed falls to the last branch and ends the attempts.
        if (e.httpStatus == 500 || e.httpStatus == 502 || e.httpStatus == 503) {
            Logger::error(QStringLiteral("🚨 SERVER ERROR: Supabase returned 5xx error - ") + text);
            return true;
        }
        // The verdict is the same as in the general case below; the branch only gives an expired
        // or refused token its own log line.
        if (e.httpStatus == 401) {
            Logger::error(QStringLiteral("🔐 AUTH ERROR: Token might be invalid (401) - ") + text);
            return false;
        }
        Logger::error(QStringLiteral("❌ SUPABASE ERROR: ") + text);
        return false;
    } catch (...) {
        // The "Empty response from sync API" error of invokeSync() is a plain runtime_error, so it
        // lands here and is not retried.
        Logger::error(QStringLiteral("❓ UNKNOWN ERROR: ") + failureText(std::current_exception()));
        return false;
    }
}

// The retry filter of the delivery acknowledgement: only when no answer came
// or the answer could not be read, never for an error status.
bool retryAck(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const BackendException& error) {
        const yorv::backend::BackendError& e = error.error();
        if (e.isNetwork() || e.code == QLatin1String("invalid_response")) {
            Logger::warning(QStringLiteral("⚠️ ACK RETRY: Network error, will retry: ") + e.toString());
            return true;
        }
        return false;
    } catch (...) {
        // invokeAck() reports an error status as a plain runtime_error, which arrives here. This
        // is how a refusal by the backend is kept from being retried.
        return false;
    }
}

// An attempt that outlives its time-out fails as a time-out (a late answer is dropped).
template <typename T>
QCoro::Task<T> withinTime(QCoro::Task<T> attempt, std::chrono::milliseconds timeout, QString what)
{
    // An empty optional means the time ran out. It becomes a BackendException so that the retry
    // filters see a typed error like any other. The text gives whole seconds: a limit of 2500 ms
    // reads as "2 s".
    std::optional<T> answer = co_await SupabaseQueryService::withTimeout(std::move(attempt), timeout);
    if (!answer)
        throw BackendException(yorv::backend::BackendError::timeout(
            QStringLiteral("%1 did not answer within %2 s").arg(what).arg(timeout.count() / 1000)));
    co_return std::move(*answer);
}

// Builds the body for one conversation and one page. The start time is passed on as text,
// unparsed, so a time taken from an earlier answer keeps all its digits: "10:00:00.123456" is not
// cut to milliseconds.
QJsonObject syncRequest(const QString& userId, const QString& conversationId, const BackgroundPushHandler::SyncPage& page)
{
    QJsonObject body;
    body.insert(QStringLiteral("user_id"), userId);
    body.insert(QStringLiteral("conversation_ids"), QJsonArray{conversationId});
    body.insert(QStringLiteral("since_timestamp"), page.since);
    // A page after the first goes on after the last row of the one before.
    if (!page.afterId.isEmpty())
        body.insert(QStringLiteral("after_id"), page.afterId);
    return body;
}

// {"updates": [{"message_id", "status": "delivered", "delivered_at"}, …]}
QJsonObject deliveryAcknowledgement(const QList<NewMessageEntry>& entries, const QDateTime& deliveredAt)
{
    // All updates carry the same time, the one acknowledge() also writes to the local rows, so
    // both sides agree on when a message was delivered.
    QJsonArray updates;
    for (const NewMessageEntry& entry : entries) {
        QJsonObject update;
        update.insert(QStringLiteral("message_id"), entry.id);
        update.insert(QStringLiteral("status"), QStringLiteral("delivered"));
        update.insert(QStringLiteral("delivered_at"), IsoTime::toUtcText(deliveredAt));
        updates.append(update);
    }
    QJsonObject body;
    body.insert(QStringLiteral("updates"), updates);
    return body;
}

// One attempt, numbered from the retry loop. The body is taken by value because the coroutine
// keeps running after the lambda that started it has returned.
QCoro::Task<yorv::backend::FunctionResponse> invokeSync(QJsonObject body, int attempt,
                                                        std::chrono::milliseconds timeout)
{
    Logger::info(QStringLiteral("🔄 RETRY: Attempting Supabase sync API call (attempt %1/3)...").arg(attempt));
    const yorv::backend::FunctionsClient functions = yorv::backend::SupabaseClient::instance().functions();
    const QString name = QStringLiteral("sync-messages");
    QCoro::Task<yorv::backend::Result<yorv::backend::FunctionResponse>> calling = functions.invoke(name, body);
    auto result = co_await withinTime(std::move(calling), timeout, name);
    yorv::backend::FunctionResponse response = std::move(result).valueOrThrow();
    // A reply that is not a JSON object cannot be read as an answer. The exception skips the
    // remaining attempts, since retrySync() refuses it, and leads synchronise() to its fallback.
    if (!response.json.isObject()) {
        Logger::info(QStringLiteral("📭 EMPTY RESPONSE: Sync API returned null data"));
        throw std::runtime_error("Empty response from sync API");
    }
    co_return response;
}

QCoro::Task<void> invokeAck(QJsonObject body, int count, int attempt, std::chrono::milliseconds timeout)
{
    Logger::info(QStringLiteral("🔄 ACK RETRY: Attempt %1/5 to send delivery acknowledgment").arg(attempt));
    const yorv::backend::FunctionsClient functions = yorv::backend::SupabaseClient::instance().functions();
    const QString name = QStringLiteral("update-message-status");
    QCoro::Task<yorv::backend::Result<yorv::backend::FunctionResponse>> calling = functions.invoke(name, body);
    auto result = co_await withinTime(std::move(calling), timeout, name);
    // This test has to come before valueOrThrow(), which would throw a BackendException. An error
    // with a status, say 500, becomes a runtime_error here and is not retried; one without a
    // status goes on to valueOrThrow() and is left to retryAck() to judge.
    if (!result.ok() && result.error().httpStatus != 0) {
        Logger::warning(QStringLiteral("⚠️ BATCH DELIVERY ACK: Edge Function returned status %1").arg(result.error().httpStatus));
        throw std::runtime_error(QStringLiteral("ACK failed with status %1").arg(result.error().httpStatus).toStdString());
    }
    const yorv::backend::FunctionResponse response = std::move(result).valueOrThrow();
    // Only 200 counts as acknowledged. Another success status such as 204 is treated as a failure
    // too, and its messages go to the retry queue.
    if (response.httpStatus != 200) {
        Logger::warning(QStringLiteral("⚠️ BATCH DELIVERY ACK: Edge Function returned status %1").arg(response.httpStatus));
        throw std::runtime_error(QStringLiteral("ACK failed with status %1").arg(response.httpStatus).toStdString());
    }
    Logger::info(QStringLiteral("✅ BATCH DELIVERY ACK: Successfully acknowledged %1 messages").arg(count));
}

} // namespace

// --- wake signal ------------------------------------------------------------

WakeSignal WakeSignal::fromData(const QVariantMap& data)
{
    // The optional ids decide how far a run gets: without a message id there is no duplicate
    // check, without a conversation no synchronisation, and without a sender no immediate or
    // fallback notification. The text fields have defaults and are usable as they are.
    WakeSignal wake;
    wake.type = data.value(QStringLiteral("type")).toString();
    wake.batchSize = textOr(data, QStringLiteral("batchSize"), QStringLiteral("1"));
    wake.conversationId = identifier(data, QStringLiteral("conversationId"));
    wake.senderId = identifier(data, QStringLiteral("senderId"));
    wake.senderName = textOr(data, QStringLiteral("senderName"), QStringLiteral("Someone"));
    wake.messageCount = textOr(data, QStringLiteral("messageCount"), QStringLiteral("1"));
    wake.messageType = textOr(data, QStringLiteral("messageType"), QStringLiteral("text"));
    wake.messageId = identifier(data, QStringLiteral("messageId"));
    return wake;
}

// Both types take the same path through handle(); the batch type only changes a log line there.
bool WakeSignal::isKnownType() const
{
    return type == QLatin1String("notification_trigger") || type == QLatin1String("notification_trigger_batch");
}

// --- labels -----------------------------------------------------------------

std::optional<QString> BackgroundPushHandler::immediateLabel(const QString& kind)
{
    // The kind comes from the wake signal, which may say "audio" or "file" where bodyFor() knows
    // only "voice" and "document". Text and unknown kinds give none, which keeps
    // showImmediateNotification() silent for them.
    if (kind == QLatin1String("voice") || kind == QLatin1String("audio"))
        return QStringLiteral("🎤 Voice message");
    if (kind == QLatin1String("image"))
        return QStringLiteral("📷 Photo");
    if (kind == QLatin1String("video"))
        return QStringLiteral("🎬 Video");
    if (kind == QLatin1String("document") || kind == QLatin1String("file"))
        return QStringLiteral("📄 Document");
    return std::nullopt;
}

QString BackgroundPushHandler::noConversationsLabel(const QString& kind)
{
    // A text message gets the generic words because the wake signal carries no content to show.
    return immediateLabel(kind).value_or(QStringLiteral("New message"));
}

QString BackgroundPushHandler::failedSyncLabel(const QString& kind)
{
    // Video is the one kind that differs from noConversationsLabel(): "image" still gives the
    // photo label here, while "video" gives "New message".
    return kind == QLatin1String("video") ? QStringLiteral("New message") : noConversationsLabel(kind);
}

QString BackgroundPushHandler::bodyFor(const NewMessageEntry& entry)
{
    // Works on the stored message's own type, not on the wake signal's. A caption is not shown: an
    // image with the content "at the beach" still reads as a photo. Types not named here show
    // their content, or the generic words when it is empty.
    if (entry.type == QLatin1String("voice"))
        return QStringLiteral("🎤 Voice message");
    if (entry.type == QLatin1String("image"))
        return QStringLiteral("📷 Photo");
    if (entry.type == QLatin1String("video"))
        return QStringLiteral("🎬 Video");
    if (entry.type == QLatin1String("document"))
        return QStringLiteral("📄 Document");
    return entry.content.isEmpty() ? QStringLiteral("New message") : entry.content;
}

// --- handler ----------------------------------------------------------------

BackgroundPushHandler::BackgroundPushHandler(DatabaseService& database)
    : BackgroundPushHandler(database, BackgroundPushSettings())
{
}

// The database is kept as a pointer and the coroutines below use this object across their waits,
// so both must outlive each task that handle() returns.
BackgroundPushHandler::BackgroundPushHandler(DatabaseService& database, BackgroundPushSettings settings)
    : m_database(&database), m_settings(std::move(settings))
{
}

// One table for all handlers of this process, mapping a conversation id to the time its run began.
// Other processes do not see it. Entries are made by takeLock() and removed by releaseLock().
QHash<QString, QDateTime>& BackgroundPushHandler::conversationLockTimestamps()
{
    static QHash<QString, QDateTime> locks;
    return locks;
}

// Runs one wake signal from start to end. Exceptions are caught inside, so a failing signal does
// not cut short the others that serveAll() awaits after it. The parameters are copies because the
// caller may go on while this coroutine is suspended.
QCoro::Task<void> BackgroundPushHandler::handle(QString messageId, QVariantMap data)
{
    try {
        Logger::info(QStringLiteral("🔔 BACKGROUND HANDLER: Wake signal received"));
        Logger::debug(QStringLiteral("   Message ID: ") + messageId);
        Logger::debug(QStringLiteral("   Data: ") + QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(data)).toJson(QJsonDocument::Compact)));
        // This run's own push client starts as the window's does.
        if (!push_app::initialize())
            Logger::info(QStringLiteral("📵 No push messaging in this process - going on without it"));
        // The hook is optional. Leaving at this point records nothing: the message id is not
        // marked as processed and no lock is taken.
        if (m_settings.windowResumed && m_settings.windowResumed()) {
            Logger::info(QStringLiteral("⏭️ Background handler EXITING - no processing needed"));
            co_return;
        }
        Logger::info(QStringLiteral("📱 App is closed - processing wake signal in background"));
        const WakeSignal wake = WakeSignal::fromData(data);
        if (!wake.isKnownType()) {
            Logger::warning(QStringLiteral("⚠️ Unknown message type: ") + wake.type);
            co_return;
        }
        Logger::info(QStringLiteral("📨 %1 wake signal from %2 for conversation %3")
                         .arg(wake.type == QLatin1String("notification_trigger_batch")
                                  ? QStringLiteral("Batch (%1)").arg(wake.batchSize)
                                  : QStringLiteral("Single"),
                              wake.senderName, wake.conversationId.value_or(QStringLiteral("none"))));
        // The store is fetched once and kept for the whole run, as the last synchronisation time
        // is written to it at the end.
        const auto store = preferences();
        const std::optional<QString> userId = store->getString(kCurrentUserId);
        // Without an account there is nobody to synchronise for, so the conversation is only noted
        // for later. The message id stays out of the processed list, so a repeated delivery is not
        // taken for a duplicate.
        if (!userId) {
            Logger::warning(QStringLiteral("❌ No user ID found - user not logged in"));
            if (wake.conversationId)
                addPendingSync(*wake.conversationId);
            Logger::warning(QStringLiteral("⚠️ Fallback: Conversation added to retry list for sync on app startup"));
            co_return;
        }
        co_await initializeBackendStage();
        // Setting up the client can take long: the window may have signed
        // out or in meanwhile, and nothing of an ended account is shown.
        if (!co_await ReceiveSteps::accountIsCurrent(m_database, *userId)) {
            Logger::info(QStringLiteral("⏹️ BACKGROUND: The account of this run has ended - stopping"));
            co_return;
        }
        // This comes after the account check so that a run stopped earlier does not use up the
        // message id. The id is recorded before the work is done: if the synchronisation then
        // fails, a second delivery is skipped and the pending list carries the conversation
        // instead.
        if (!checkDuplicate(wake))
            co_return;
        // Shown before the lock is tried, so a photo that arrives while another handler works on
        // the same conversation is still announced.
        co_await showImmediateNotification(wake);
        // From here on the conversation is required. The exception goes straight to the outer
        // catch and is recorded as the last error; there is no fallback, because there is no
        // conversation to put on the pending list.
        if (!wake.conversationId)
            throw std::runtime_error("the wake signal names no conversation");
        if (!takeLock(*wake.conversationId))
            co_return;
        // On each path that yields stop the lock has already been released. The other outcomes,
        // synced and failed, leave that to the release below.
        const Outcome outcome = co_await synchronise(wake, *userId);
        if (outcome == Outcome::stop)
            co_return;
        store->setInt(kLastSync, Clock::current()->now().toMSecsSinceEpoch());
        releaseLock(*wake.conversationId);
        Logger::info(QStringLiteral("🔓 LOCK RELEASED: Conversation %1 unlocked").arg(*wake.conversationId));
        Logger::info(QStringLiteral("✅ Background sync completed successfully"));
    } catch (...) {
        const QString error = failureText(std::current_exception());
        Logger::error(QStringLiteral("❌ Background handler error: ") + error);
        // The preferences store may be the very thing that failed, so recording the error gets its
        // own try block and a second failure is dropped.
        try {
            preferences()->setString(kLastError, QStringLiteral("Error: %1 at %2")
                                                     .arg(error, Clock::current()->now().toLocalTime().toString(
                                                                     QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))));
        } catch (...) {
        }
    }
}

// Yields the URL and key as a pair from one source, secure storage first and the settings file
// second. It throws when neither source has both.
QCoro::Task<std::pair<QString, QString>> BackgroundPushHandler::backendSettings()
{
    QString url;
    QString key;
    try {
        if (auto secure = PlatformRegistry::instance().get<yorv::platform::SecureStorage>()) {
            const QString urlKey = QStringLiteral("supabase_url");
            const QString anonKeyKey = QStringLiteral("supabase_anon_key");
            const std::optional<QString> storedUrl = co_await secure->read(urlKey);
            const std::optional<QString> storedKey = co_await secure->read(anonKeyKey);
            // Assigned only after both reads succeeded. If the second read throws, both values are
            // still empty and the settings file is used for the two together.
            url = storedUrl.value_or(QString());
            key = storedKey.value_or(QString());
        }
    } catch (...) {
        Logger::warning(QStringLiteral("⚠️ Secure storage could not be read, using .env: ")
                        + failureText(std::current_exception()));
    }
    // One missing value replaces both. With a stored URL but no stored key, the URL is read again
    // from the settings file, so a URL is not combined with a key that belongs to another backend.
    if (url.isEmpty() || key.isEmpty()) {
        // Without both settings there is no backend to reach: the handler's own error.
        try {
            DotEnv::load(AppConfig::settingsFile(EngineBinding::assetPath(QStringLiteral(".env"))));
            url = DotEnv::env().value(QStringLiteral("SUPABASE_URL"));
            key = DotEnv::env().value(QStringLiteral("SUPABASE_ANON_KEY"));
        } catch (const std::exception& error) {
            Logger::warning(QStringLiteral("⚠️ .env could not be read: ") + QString::fromUtf8(error.what()));
        }
        if (url.isEmpty() || key.isEmpty())
            throw std::runtime_error("SUPABASE_URL or SUPABASE_ANON_KEY is in neither secure storage nor .env");
    }
    co_return std::make_pair(url, key);
}

QCoro::Task<void> BackgroundPushHandler::initializeBackendStage()
{
    // Handlers of one process start together; one of them makes the client.
    static AsyncMutex initializing;
    // The guard is held across the waits below until this coroutine ends. A second handler waits
    // here and then finds the client ready; if the first one failed, the second tries again.
    const AsyncMutex::Guard guard = co_await initializing.lock();
    // A client that is already there keeps the options it was made with; the time-out and session
    // store below are not applied to it.
    if (yorv::backend::SupabaseClient::isInitialized()) {
        Logger::info(QStringLiteral("✅ Supabase already initialized"));
        co_return;
    }
    // This call stands outside the try block: missing settings end the run in handle()'s catch,
    // whereas a failing initialize() below is only logged and the run goes on.
    const auto [url, key] = co_await backendSettings();
    try {
        yorv::backend::SupabaseOptions options;
        options.url = QUrl(url);
        options.anonKey = key;
        // The handler bounds each call itself; the transport waits as long.
        options.requestTimeout = m_settings.syncAttemptTimeout;
        options.sessionStore = std::make_shared<SecureSessionStore>();
        co_await yorv::backend::SupabaseClient::initialize(options);
        Logger::info(QStringLiteral("✅ Supabase initialized successfully"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Supabase init failed: ") + failureText(std::current_exception()));
    }
}

// Returns whether the run should go on, and records the id in the same step. A signal without an
// id is let through, since nothing can be compared.
bool BackgroundPushHandler::checkDuplicate(const WakeSignal& wake)
{
    if (!wake.messageId) {
        Logger::warning(QStringLiteral("⚠️ No message ID in FCM payload - cannot track duplicates reliably"));
        return true;
    }
    // The callback fills these two by reference and they are read right after the update, so this
    // relies on the callback having run by the time updateStringList() returns.
    bool duplicate = false;
    qsizetype length = 0;
    // Test and append share one update callback. With a separate read and write, another update in
    // between could be lost or the same id accepted twice.
    preferences()->updateStringList(kProcessedIds, [&](QStringList ids) {
        duplicate = ids.contains(*wake.messageId);
        if (duplicate)
            return ids;
        ids.append(*wake.messageId);
        // The oldest ids go first. If three were kept, a, b, c followed by d would leave b, c, d,
        // and a late repeat of a would count as new again.
        while (ids.size() > kProcessedIdsKept)
            ids.removeFirst();
        length = ids.size();
        return ids;
    });
    if (duplicate) {
        Logger::info(QStringLiteral("🚫 Duplicate message detected: %1 already processed - skipping").arg(*wake.messageId));
        return false;
    }
    Logger::info(QStringLiteral("📝 Tracking message %1 (%2 processed ids)").arg(*wake.messageId).arg(length));
    return true;
}

// Announces media before the slower synchronisation begins. It needs a media label, a conversation
// and a sender, and does nothing if one is absent. A failure is only logged, because the messages
// can still be stored and acknowledged.
QCoro::Task<void> BackgroundPushHandler::showImmediateNotification(WakeSignal wake)
{
    const std::optional<QString> label = immediateLabel(wake.messageType);
    if (!label || !wake.conversationId || !wake.senderId)
        co_return;
    Logger::info(QStringLiteral("📱 MEDIA MESSAGE: Creating IMMEDIATE local notification (before download)"));
    try {
        const auto notifications = NotificationService::instance();
        co_await notifications->showGroupedNotification(*wake.conversationId, *label, *wake.senderId, wake.senderName);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to create immediate notification: ") + failureText(std::current_exception()));
    }
}

// There is no wait between the lookup and the insert, so two handlers taking turns on one thread
// cannot both get the conversation. Adding a co_await in here would break that.
bool BackgroundPushHandler::takeLock(const QString& conversationId)
{
    auto& locks = conversationLockTimestamps();
    const QDateTime now = Clock::current()->now();
    if (const auto taken = locks.find(conversationId); taken != locks.end()) {
        const qint64 seconds = taken.value().secsTo(now);
        // If the clock was set back, the age is negative and the lock still counts as held. An age
        // equal to the limit is already stale. The limit frees a conversation whose run ended in
        // an exception before it reached releaseLock().
        if (seconds < kLockSeconds) {
            Logger::info(QStringLiteral("🔒 LOCK: Conversation %1 is being processed by another handler (%2s ago) - skipping to prevent duplicates")
                             .arg(conversationId)
                             .arg(seconds));
            return false;
        }
        Logger::info(QStringLiteral("🔓 LOCK: Ignoring stale lock for conversation %1 (%2s old)").arg(conversationId).arg(seconds));
    }
    // Replaces a stale entry as well, so the age is counted from this run and not from the one it
    // takes over.
    locks.insert(conversationId, now);
    Logger::info(QStringLiteral("🔓 LOCK ACQUIRED: Processing conversation ") + conversationId);
    return true;
}

// Removing an id without an entry changes nothing, so a second release needs no check.
void BackgroundPushHandler::releaseLock(const QString& conversationId) { conversationLockTimestamps().remove(conversationId); }

QCoro::Task<BackgroundPushHandler::NewestStored> BackgroundPushHandler::newestStored(QString conversationId)
{
    // The start used when the conversation has no rows or the query fails: ten minutes before now.
    // The server time stays unset, which tells markedStart() that there is no stored time to use
    // as a mark.
    NewestStored newest{Clock::current()->now().addSecs(-600), std::nullopt};
    try {
        AppDatabase& db = m_database->database();
        SelectQuery query;
        query.where = db.messages.conversationId.equals(conversationId);
        // Newest means the highest sequence number here, not the latest time.
        query.orderBy = {db.messages.sequenceNumber.desc()};
        query.limit = 1;
        // Not selectSingleOrNull: it asks for two rows to prove there is
        // one, and a conversation has many.
        const QList<Message> rows = co_await db.select(db.messages, query);
        const std::optional<Message> row = rows.isEmpty() ? std::nullopt : std::optional<Message>(rows.first());
        // The stored time is the backend's rounded to milliseconds, which
        // may lie just after the row itself; the answer is to hold that row
        // (its acknowledgement may still be owed).
        if (row && row->serverTimestamp) {
            newest.serverTime = QDateTime::fromMSecsSinceEpoch(row->serverTimestamp->millisecondsSinceEpoch(), Qt::UTC);
            newest.start = IsoTime::secondAtOrBefore(*newest.serverTime);
        } else if (row) {
            // Without a server time the creation time is used with a margin of five minutes: a row
            // created at 12:00:00 gives a start of 11:55:00. The server time is left unset, so
            // this estimate is not taken for a mark.
            newest.start = QDateTime::fromMSecsSinceEpoch(row->createdAt.millisecondsSinceEpoch(), Qt::UTC).addSecs(-300);
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ Could not read the newest local message: ") + failureText(std::current_exception()));
    }
    co_return newest;
}

// Works out where the marks would have the run begin. It changes only its local copy of them and
// writes nothing to the preferences.
QDateTime BackgroundPushHandler::markedStart(const QString& conversationId, const QString& userId,
                                             const NewestStored& newest)
{
    const SyncMarks marks(preferences().get(), userId);
    // No marks at all and marks without this conversation are different cases. Only in the first
    // may the newest stored time stand in for a mark.
    const std::optional<SyncMarks::Marks> kept = marks.marks();
    SyncMarks::Marks known = kept.value_or(SyncMarks::Marks());
    // Before the window first keeps marks for the account, each
    // conversation's would start at its newest stored time: the run starts
    // there too, and leaves the writing to the window.
    if (!kept && newest.serverTime)
        known.insert(conversationId, *newest.serverTime);
    // Without a first sign-in to start an unmarked conversation from, the
    // newest stored row is all there is to go by.
    // An account whose first sign-in was not kept starts from its session's
    // sign-in, by the backend's clock, or else from that newest row.
    std::optional<QDateTime> firstLogin = marks.firstLoginTime();
    // The client can be absent at this point, because initializeBackendStage() logs a failed start
    // and lets the run continue.
    if (!firstLogin && yorv::backend::SupabaseClient::isInitialized())
        firstLogin = SyncMarks::signInTimeOf(&yorv::backend::SupabaseClient::instance());
    return SyncMarks::startOf(conversationId, known, firstLogin.value_or(newest.start), marks.holds());
}

QCoro::Task<QString> BackgroundPushHandler::sinceTimestamp(QString conversationId, QString userId)
{
    const NewestStored newest = co_await newestStored(conversationId);
    // A row older than the newest stored one may be missing (a catch-up cut
    // short) or still owe its acknowledgement: the conversation's mark
    // covers those. The run reads the marks and never moves them; only the
    // window's complete catch-up does.
    QDateTime since = newest.start;
    try {
        // Taking the earlier time means a mark can only widen the range. With a newest row at
        // 12:00, a mark at 11:30 gives 11:30, while one at 12:10 leaves 12:00. Rows fetched a
        // second time come back as stored before and are not notified again.
        since = std::min(since, markedStart(conversationId, userId, newest));
    } catch (...) {
        // since still holds the newest stored start here, so unreadable marks narrow the range but
        // do not stop the run.
        Logger::error(QStringLiteral("❌ Could not read the synchronisation marks: ") + failureText(std::current_exception()));
    }
    const QString text = IsoTime::toUtcText(since);
    Logger::info(QStringLiteral("📅 Syncing since: ") + text);
    co_return text;
}

QCoro::Task<QJsonObject> BackgroundPushHandler::callSync(QString userId, QString conversationId, SyncPage page)
{
    const QJsonObject body = syncRequest(userId, conversationId, page);
    const std::chrono::milliseconds timeout = m_settings.syncAttemptTimeout;
    // The lambda is not a coroutine itself: it hands copies of its captures to invokeSync(), whose
    // frame then owns them. A coroutine lambda would read its captures through the closure after
    // each wait.
    const std::function<QCoro::Task<yorv::backend::FunctionResponse>(int)> attempt = [body, timeout](int n) {
        return invokeSync(body, n, timeout);
    };
    const std::function<void(std::exception_ptr)> beforeRetry = [](std::exception_ptr) {
        Logger::warning(QStringLiteral("⚠️ RETRY: Sync API failed, attempting retry..."));
    };
    QCoro::Task<yorv::backend::FunctionResponse> calling =
        retryWithBackoff<yorv::backend::FunctionResponse>(m_settings.sync, attempt, retrySync, beforeRetry);
    const yorv::backend::FunctionResponse response = co_await std::move(calling);
    Logger::info(QStringLiteral("✅ Sync API call completed"));
    // This check lies outside the retried attempt, so a success status other than 200 fails at
    // once and takes the fallback path.
    if (response.httpStatus != 200)
        throw SyncFailure(QStringLiteral("Sync API returned status %1: %2")
                              .arg(response.httpStatus)
                              .arg(QString::fromUtf8(QJsonDocument(response.json.toObject()).toJson(QJsonDocument::Compact)))
                              .toStdString());
    co_return response.json.toObject();
}

QCoro::Task<QJsonArray> BackgroundPushHandler::fetchConversations(QString userId, QString conversationId,
                                                                  SyncPage page)
{
    const QJsonObject answer = co_await callSync(userId, conversationId, page);
    // Only the JSON value true passes. The text "true", the number 1 or a missing field all count
    // as a reported error.
    if (answer.value(QStringLiteral("success")) != QJsonValue(true))
        throw SyncFailure((QStringLiteral("Sync API returned error: ") + answer.value(QStringLiteral("error")).toString()).toStdString());
    const QJsonValue listed = answer.value(QStringLiteral("conversations"));
    // A missing or null list is read as empty, which on the first page leads to
    // handleNoConversations(). Any other type is a broken answer and ends in the fallback.
    if (!listed.isUndefined() && !listed.isNull() && !listed.isArray())
        throw SyncAnswerError("\"conversations\" is not a list");
    const QJsonArray conversations = listed.toArray();
    Logger::info(QStringLiteral("📨 Sync API returned %1 conversations").arg(conversations.size()));
    co_return conversations;
}

// Yields the position to continue from, or none when paging ends. stalled tells the two endings
// apart: false for an answer without rows, true for one that cannot be continued although it had
// rows.
std::optional<BackgroundPushHandler::SyncPage> BackgroundPushHandler::nextPage(const QJsonObject& conversation,
                                                                               const QSet<QString>& returnedBefore,
                                                                               bool* stalled)
{
    if (stalled)
        *stalled = false;
    // Only an answer without rows shows that none is left: "Max rows" may
    // cut an answer short of the function's own limit.
    const QJsonArray messages = conversation.value(QStringLiteral("messages")).toArray();
    if (messages.isEmpty())
        return std::nullopt;
    // The answer is oldest first: the rest starts after its last row, whose
    // time goes back exactly as the function wrote it.
    const QJsonObject last = messages.last().toObject();
    const QString lastId = last.value(QStringLiteral("id")).toString();
    const QString lastTime = last.value(QStringLiteral("created_at")).toString();
    // Without this test paging could go round for good. If the first answer held a and b and the
    // second ends in b again, the position would not advance, so the run stops there. A last row
    // lacking an id or time gives no position at all.
    if (lastId.isEmpty() || lastTime.isEmpty() || returnedBefore.contains(lastId)) {
        if (stalled)
            *stalled = true;
        return std::nullopt;
    }
    // Time and id go together, as several rows may share a creation time and the time alone would
    // not say which of them came last.
    return SyncPage{lastTime, lastId};
}

// Handles one answer conversation by conversation. The order is store, notify, acknowledge: a run
// that breaks off after storing leaves rows that a later run meets as stored before and can still
// acknowledge. The result concerns only the woken conversation.
QCoro::Task<std::optional<BackgroundPushHandler::SyncPage>> BackgroundPushHandler::storeAnswer(
    QJsonArray conversations, QString woken, QString senderName, QString userId, std::shared_ptr<QSet<QString>> returned)
{
    std::optional<SyncPage> next;
    BackgroundConversationStore conversationStore(*m_database, BackgroundSenderProfiles(m_settings.firstProfileRetryWait, m_settings.profileQueryTimeout));
    for (const QJsonValue& value : conversations) {
        if (!value.isObject())
            throw SyncAnswerError("a conversation entry is not an object");
        const QJsonObject entry = value.toObject();
        const QString conversationId = entry.value(QStringLiteral("id")).toString();
        const StoredConversation stored = co_await conversationStore.processConversation(entry, senderName);
        // Storing, notifying and asking for statuses all involve waits in which the account may
        // change. The check after each one throws AccountEnded before anything further is done for
        // the old account.
        co_await ReceiveSteps::requireAccount(m_database, userId);
        co_await notifyEntries(stored.entries, conversationId, senderName, userId);
        QList<NewMessageEntry> acknowledging = stored.entries;
        // Messages of earlier runs and those deleted here are acknowledged only if the backend
        // still lists them as "sent". With m1 new and m2 and m3 stored before, of which only m3 is
        // still "sent", the call below covers m1 and m3.
        const QList<NewMessageEntry> again = co_await stillUnacknowledged(stored.storedBefore + stored.deletedHere);
        acknowledging += again;
        co_await ReceiveSteps::requireAccount(m_database, userId);
        co_await acknowledge(acknowledging, conversationId, userId);
        co_await ReceiveSteps::requireAccount(m_database, userId);
        if (stored.leftForLater)
            addPendingSync(conversationId);
        // Only the woken conversation sets the next position. After a stop next stays empty, so no
        // later page is fetched and no message beyond the one that could not be held is taken.
        if (conversationId != woken || stored.stopped)
            continue;
        bool stalled = false;
        next = nextPage(entry, *returned, &stalled);
        if (stalled) {
            Logger::warning(QStringLiteral("⚠️ An answer went back over rows it had returned - the window synchronises the rest"));
            addPendingSync(conversationId);
        }
        // The ids are added after nextPage() has looked at the set. Added before, the answer's own
        // last row would be found there and each page with rows would count as stalled.
        for (const QJsonValue& message : entry.value(QStringLiteral("messages")).toArray())
            returned->insert(message.toObject().value(QStringLiteral("id")).toString());
    }
    co_return next;
}

QCoro::Task<BackgroundPushHandler::Outcome> BackgroundPushHandler::synchronise(WakeSignal wake, QString userId)
{
    const QString c = *wake.conversationId;
    // C++ does not allow co_await inside a catch block. The failure is kept here so that the
    // account check and the fallback, which both wait, can run after the handler has ended.
    std::exception_ptr failure;
    try {
        const QString since = co_await sinceTimestamp(c, userId);
        SyncPage page{since, QString()};
        // Starting from the conversation's mark can reach further back than
        // one answer holds: the run pages on until an answer has no rows.
        auto returned = std::make_shared<QSet<QString>>();
        for (bool firstPage = true;; firstPage = false) {
            const QJsonArray conversations = co_await fetchConversations(userId, c, page);
            // Only an empty first answer raises the question of a duplicate. On a later page an
            // empty list goes through storeAnswer(), which gives no next position and so ends the
            // loop normally.
            if (conversations.isEmpty() && firstPage)
                co_return co_await handleNoConversations(wake, userId);
            const std::optional<SyncPage> next = co_await storeAnswer(conversations, c, wake.senderName, userId, returned);
            if (!next)
                break;
            Logger::info(QStringLiteral("📄 Sync answer held rows - fetching on after ") + next->since);
            page = *next;
        }
        Logger::info(QStringLiteral("✅ NEW WAKE SIGNAL ARCHITECTURE: Messages synced and saved via API"));
        co_return Outcome::synced;
    } catch (const ReceiveSteps::AccountEnded&) {
        // Signed out, or another account signed in meanwhile: nothing more
        // of this account is stored, acknowledged, notified or held.
        Logger::info(QStringLiteral("⏹️ BACKGROUND: The account of this run has ended - stopping"));
        releaseLock(c);
        co_return Outcome::stop;
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure after the account ended takes no fallback for it either.
    if (!co_await ReceiveSteps::accountIsCurrent(m_database, userId)) {
        Logger::info(QStringLiteral("⏹️ BACKGROUND: The account of this run has ended - stopping"));
        releaseLock(c);
        co_return Outcome::stop;
    }
    const QString error = failureText(failure);
    // fallBack() throws when the signal names no sender. In that case failed is not returned and
    // the exception goes on to handle().
    co_await fallBack(wake, error);
    co_return Outcome::failed;
}

// Decides between a repeated signal and a real gap when the backend had nothing to give. A message
// already stored locally ends the run quietly; otherwise the user gets a generic notification and
// the conversation goes on the pending list.
QCoro::Task<BackgroundPushHandler::Outcome> BackgroundPushHandler::handleNoConversations(WakeSignal wake, QString userId)
{
    const QString c = *wake.conversationId;
    Logger::warning(QStringLiteral("⚠️ Sync returned 0 conversations - checking if duplicate or failure"));
    if (wake.messageId) {
        try {
            const std::optional<Message> stored = co_await m_database->getMessageById(*wake.messageId);
            if (stored) {
                Logger::info(QStringLiteral("✅ TRUE DUPLICATE: Message %1 already exists locally - skipping").arg(*wake.messageId));
                Logger::info(QStringLiteral("🔕 No notification needed - user already notified by earlier wake signal"));
                releaseLock(c);
                co_return Outcome::stop;
            }
            Logger::warning(QStringLiteral("⚠️ SYNC ISSUE: Message %1 NOT found locally but sync returned 0").arg(*wake.messageId));
            Logger::warning(QStringLiteral("📋 Possible causes: API error, network glitch, timing issue"));
        } catch (...) {
            // A failed lookup is handled like a message that was not found: the user may be
            // notified twice, but does not miss the message.
            Logger::error(QStringLiteral("❌ Database check failed: ") + failureText(std::current_exception()));
        }
    }
    Logger::warning(QStringLiteral("⚠️ Showing fallback notification and adding to retry list"));
    co_await ReceiveSteps::requireAccount(m_database, userId);
    // Done before the sender check, so a signal without a sender still leaves its conversation on
    // the list. The exception below is caught in synchronise(), which turns to fallBack().
    addPendingSync(c);
    if (!wake.senderId)
        throw std::runtime_error("the wake signal names no sender");
    const auto notifications = NotificationService::instance();
    const QString label = noConversationsLabel(wake.messageType);
    co_await notifications->showGroupedNotification(c, label, *wake.senderId, wake.senderName);
    Logger::info(QStringLiteral("✅ Fallback notification shown, app open will reconcile"));
    releaseLock(c);
    co_return Outcome::stop;
}

QCoro::Task<void> BackgroundPushHandler::notifyEntries(QList<NewMessageEntry> entries, QString conversationId,
                                                       QString senderName, QString userId)
{
    Logger::info(QStringLiteral("🔔 Creating notifications for %1 new messages").arg(entries.size()));
    for (const NewMessageEntry& entry : entries) {
        // Asked again for each entry, since the chat may be opened during the gap between two
        // notifications. A suppressed entry is still acknowledged by storeAnswer().
        if (ActiveChatManager::instance().isActive(conversationId)) {
            Logger::info(QStringLiteral("🔕 BULLETPROOF: Notification suppressed for active chat"));
            continue;
        }
        // The gap between notifications is long enough for the account to end.
        co_await ReceiveSteps::requireAccount(m_database, userId);
        const auto notifications = NotificationService::instance();
        const QString body = bodyFor(entry);
        co_await notifications->showGroupedNotification(conversationId, body, entry.senderId, senderName);
        // The pause also follows the last entry, so three notifications take three gaps before the
        // acknowledgement starts.
        co_await QCoro::sleepFor(std::chrono::milliseconds(kNotificationGapMs));
    }
}

QList<NewMessageEntry> BackgroundPushHandler::stillSent(const QList<NewMessageEntry>& storedBefore, const QJsonArray& rows)
{
    // Only an exact "sent" for an id asked about counts; anything else the
    // answer holds acknowledges nothing.
    QList<QJsonObject> objects;
    // A row that is not an object turns into an empty one, which carries no id and so matches no
    // entry.
    for (const QJsonValue& value : rows)
        objects.append(value.toObject());
    const QSet<QString> sent = ReceiveSteps::stillSentIds(objects, QString());
    // The result is drawn from the entries, not from the rows, so it keeps their order and leaves
    // out ids the backend returned unasked.
    QList<NewMessageEntry> out;
    for (const NewMessageEntry& entry : storedBefore)
        if (sent.contains(entry.id))
            out.append(entry);
    return out;
}

QCoro::Task<QList<NewMessageEntry>> BackgroundPushHandler::stillUnacknowledged(QList<NewMessageEntry> storedBefore)
{
    QList<NewMessageEntry> unacknowledged;
    if (storedBefore.isEmpty())
        co_return unacknowledged;
    QStringList ids;
    for (const NewMessageEntry& entry : std::as_const(storedBefore))
        ids.append(entry.id);
    QJsonArray rows;
    try {
        // Asks in portions of limited size. If the limit were 100, 250 ids would go out as 100,
        // 100 and 50.
        for (qsizetype i = 0; i < ids.size(); i += kIdsPerStatusQuery) {
            const QStringList chunk = ids.mid(i, kIdsPerStatusQuery);
            const yorv::backend::QueryBuilder query = yorv::backend::SupabaseClient::instance()
                                                          .from(QStringLiteral("messages"))
                                                          .select(QStringLiteral("id,status"))
                                                          .in(QStringLiteral("id"), chunk);
            // Paged on whatever the backend's row cap.
            yorv::backend::Result<QJsonArray> answer =
                co_await withinTime(yorv::backend::KeyedPages::readAllOf(query, QStringLiteral("id"), chunk.size()),
                                    m_settings.statusQueryTimeout, QStringLiteral("Status query"));
            for (const QJsonValue& row : std::move(answer).valueOrThrow())
                rows.append(row);
        }
    } catch (...) {
        // The next run asks again.
        Logger::warning(QStringLiteral("⚠️ BATCH DELIVERY ACK: Could not read the status of earlier messages: ")
                        + failureText(std::current_exception()));
        // Rows from portions that were already read are dropped as well: after one failure this
        // run acknowledges none of the earlier messages again, while the new ones still go ahead.
        co_return unacknowledged;
    }
    unacknowledged = stillSent(storedBefore, rows);
    if (!unacknowledged.isEmpty())
        Logger::info(QStringLiteral("🔁 BATCH DELIVERY ACK: %1 message(s) stored earlier still \"sent\" on the backend - acknowledging again")
                         .arg(unacknowledged.size()));
    co_return unacknowledged;
}

// Marks the messages as delivered locally first and then tells the backend. The local status
// therefore does not depend on the network, and what could not be sent is kept in the retry queue.
QCoro::Task<void> BackgroundPushHandler::acknowledge(QList<NewMessageEntry> entries, QString conversationId,
                                                     QString userId)
{
    if (entries.isEmpty()) {
        Logger::info(QStringLiteral("📦 BATCH DELIVERY ACK: No new messages to acknowledge"));
        Logger::info(QStringLiteral("📭 No new messages found - all messages were already in local database"));
        co_return;
    }
    Logger::info(QStringLiteral("📦 BATCH DELIVERY ACK: Acknowledging %1 received messages").arg(entries.size()));
    // Read once, so the local rows, the request and a queued retry all report the same moment,
    // even if sending takes long.
    const QDateTime now = Clock::current()->now();
    const QString delivered = QStringLiteral("delivered");
    const std::optional<QDateTime> deliveredAt = now;
    for (const NewMessageEntry& entry : entries)
        co_await m_database->updateMessageStatus(entry.id, delivered, deliveredAt);
    // The function takes at most this many updates a call.
    for (qsizetype i = 0; i < entries.size(); i += kUpdatesPerAcknowledgement) {
        const QList<NewMessageEntry> chunk = entries.mid(i, kUpdatesPerAcknowledgement);
        // Each portion succeeds or fails by itself. If the second of three cannot be sent, only
        // its entries are queued and the third is still tried.
        const bool sent = co_await sendAcknowledgement(chunk, now);
        if (!sent)
            co_await queueFailedAcknowledgements(chunk, conversationId, now, userId);
    }
}

// Keeps one queue entry per message. Exceptions are not caught here: they travel through
// storeAnswer() to synchronise(), which takes its fallback path.
QCoro::Task<void> BackgroundPushHandler::queueFailedAcknowledgements(QList<NewMessageEntry> entries,
                                                                     QString conversationId, QDateTime deliveredAt,
                                                                     QString userId)
{
    // The retry queue is the store's: an ended account's entries never
    // reach the next account's.
    co_await ReceiveSteps::requireAccount(m_database, userId);
    StatusRetryQueueService retryQueue(m_database, MessagingContext::processDefault());
    const QString status = QStringLiteral("delivered");
    for (const NewMessageEntry& entry : std::as_const(entries)) {
        const QVariantMap metadata{{QStringLiteral("senderId"), entry.senderId},
                                   {QStringLiteral("conversationId"), conversationId},
                                   {QStringLiteral("failure_reason"), status + QStringLiteral("_acknowledgment_service_failed")}};
        // The original delivery time is stored with the entry, so a later attempt can report when
        // the message arrived and not when the retry went out.
        co_await retryQueue.queueStatusUpdate(entry.id, metadata, status + QStringLiteral("_acknowledgment_failed"), status,
                                              deliveredAt);
    }
    Logger::info(QStringLiteral("📤 BATCH DELIVERY ACK: %1 acknowledgement(s) kept in the retry queue for the window")
                     .arg(entries.size()));
}

// Turns failures of the attempts into false, so that acknowledge() can queue the portion and carry
// on with the next one.
QCoro::Task<bool> BackgroundPushHandler::sendAcknowledgement(QList<NewMessageEntry> entries, QDateTime deliveredAt)
{
    const QJsonObject body = deliveryAcknowledgement(entries, deliveredAt);
    const int count = int(entries.size());
    try {
        const std::chrono::milliseconds timeout = m_settings.ackAttemptTimeout;
        const std::function<QCoro::Task<void>(int)> attempt = [body, count, timeout](int n) {
            return invokeAck(body, count, n, timeout);
        };
        // An empty function means no hook between attempts; retryAck() already writes the log line
        // for a retry.
        const std::function<void(std::exception_ptr)> noHook;
        QCoro::Task<void> sending = retryWithBackoff<void>(m_settings.ack, attempt, retryAck, noHook);
        co_await std::move(sending);
        co_return true;
    } catch (...) {
        Logger::error(QStringLiteral("❌ BATCH DELIVERY ACK: All retry attempts failed: ") + failureText(std::current_exception()));
    }
    co_return false;
}

// The last resort after a failed synchronisation. It does not release the conversation's lock;
// handle() does that when it receives the failed outcome.
QCoro::Task<void> BackgroundPushHandler::fallBack(WakeSignal wake, QString error)
{
    const QString c = *wake.conversationId;
    Logger::error(QStringLiteral("❌ Wake signal sync failed: ") + error);
    // Noted before anything below can throw, so the conversation is on the list even if no
    // notification can be shown.
    addPendingSync(c);
    Logger::warning(QStringLiteral("⚠️ Fallback: Background sync failed, will retry when app opens"));
    if (!wake.senderId)
        throw std::runtime_error("the wake signal names no sender");
    const auto notifications = NotificationService::instance();
    const QString label = failedSyncLabel(wake.messageType);
    co_await notifications->showGroupedNotification(c, label, *wake.senderId, wake.senderName);
}

// The common way to leave a conversation for a later synchronisation, used for a missing account,
// held messages, stalled paging, an empty answer and a failed run. Only the log line depends on
// the result of the call.
void BackgroundPushHandler::addPendingSync(const QString& conversationId)
{
    if (SyncMarks::addPendingConversation(*preferences(), conversationId))
        Logger::info(QStringLiteral("🔄 Added conversation %1 to pending retry list").arg(conversationId));
}
