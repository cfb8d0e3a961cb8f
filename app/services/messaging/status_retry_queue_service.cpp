#include "services/messaging/status_retry_queue_service.h"
#include "utils/failure_text.h"

#include "database/app_database.h"
#include "services/messaging/delivery_acknowledgment_service.h"
#include "services/messaging/message_status_manager.h"
#include "services/store/database_service.h"
#include "utils/clock.h"
#include "utils/logger.h"
#include "utils/uuid.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <exception>

namespace {

qint64 nowMs()
{
    return Clock::current()->now().toMSecsSinceEpoch();
}

// A number stored as an integer or as its text.
qint64 integerOf(const SqlValue& value)
{
    if (value.isText()) {
        bool ok = false;
        const qint64 parsed = value.toText().trimmed().toLongLong(&ok);
        if (!ok)
            throw std::runtime_error("not an integer: " + value.toText().toStdString());
        return parsed;
    }
    return value.toInt64();
}

} // namespace

StatusRetryQueueService::StatusRetryQueueService(DatabaseService* databaseService,
                                                 std::shared_ptr<MessagingContext> context)
    : m_store{databaseService, databaseService ? &databaseService->database() : nullptr}, m_context(std::move(context))
{
}

const QString StatusRetryQueueService::kStatusReportSource = QStringLiteral("real_time_queue");

bool StatusRetryQueueService::isAcknowledgement(const QString& source) { return source != kStatusReportSource; }

bool StatusRetryQueueService::Store::gone() const
{
    return !service || !database;
}

qint64 StatusRetryQueueService::retryDelaySeconds(int failedAttempts)
{
    return std::min<qint64>(5LL << std::clamp(failedAttempts, 0, 20), kMaxDelaySeconds);
}

QCoro::Task<void> StatusRetryQueueService::queueStatusUpdate(QString messageId, QVariantMap metadata, QString source,
                                                             QString targetStatus, QDateTime timestamp)
{
    const Store store = m_store;
    std::shared_ptr<MessagingContext> context = m_context;
    try {
        if (store.gone())
            throw std::runtime_error("the store is closed");
        const qint64 now = nowMs();
        const QString metadataText = QString::fromUtf8(
            QJsonDocument(QJsonObject::fromVariantMap(metadata)).toJson(QJsonDocument::Compact));
        const SqlValues args{Uuid::generateV4(), messageId, targetStatus, timestamp.toMSecsSinceEpoch(),
                             now + kFirstDelayMs, source, metadataText, now, now};
        co_await store.service->database().customStatement(
            QStringLiteral("INSERT INTO status_retry_queue (id, message_id, target_status, target_timestamp, "
                           "retry_count, next_retry_at, source, metadata, created_at, updated_at) "
                           "VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?, ?)"),
            args);
        Logger::info(QStringLiteral("📤 Queued status update: %1 -> %2 (source: %3)").arg(messageId, targetStatus, source));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to queue status update for %1: %2")
                          .arg(messageId, failureText(std::current_exception())));
        co_return;
    }
    // Handles older due entries; the new one is due only in 5 s. Not
    // awaited: it may outlive this object and the store (it checks).
    workOff(store, context);
}

QCoro::Task<void> StatusRetryQueueService::processQueue()
{
    return workOff(m_store, m_context);
}

QCoro::Task<void> StatusRetryQueueService::workOff(Store store, std::shared_ptr<MessagingContext> context)
{
    try {
        if (store.gone() || (context->hasConnection && !context->hasConnection()))
            co_return;
        // Acknowledgements are due however often they failed.
        const SqlValues args{nowMs(), kMaxRetries, kStatusReportSource};
        const QList<QueryRow> rows = co_await store.service->database().customSelect(
            QStringLiteral("SELECT * FROM status_retry_queue WHERE next_retry_at <= ? "
                           "AND (retry_count < ? OR source IS NULL OR source <> ?) ORDER BY next_retry_at ASC"),
            args);
        if (rows.isEmpty())
            co_return;
        Logger::info(QStringLiteral("🔄 RETRY QUEUE: Processing %1 pending status updates").arg(rows.size()));
        for (const QueryRow& row : rows)
            co_await processEntryRow(store, context, row);
        co_await cleanupOldEntries(store);
    } catch (...) {
        Logger::error(QStringLiteral("❌ RETRY QUEUE: Error processing queue: %1").arg(failureText(std::current_exception())));
    }
}

QCoro::Task<void> StatusRetryQueueService::processQueueOnAppForeground()
{
    Logger::info(QStringLiteral("📱 APP FOREGROUND: Processing retry queue"));
    co_await workOff(m_store, m_context);
}

QCoro::Task<void> StatusRetryQueueService::processQueueOnNetworkReconnect()
{
    Logger::info(QStringLiteral("🌐 NETWORK RECONNECT: Processing retry queue"));
    co_await workOff(m_store, m_context);
}

QCoro::Task<void> StatusRetryQueueService::processEntryRow(Store store, std::shared_ptr<MessagingContext> context,
                                                           QueryRow row)
{
    bool failed = false;
    try {
        if (store.gone())
            co_return;
        const QString messageId = row.value(QStringLiteral("message_id")).toText();
        const QString targetStatus = row.value(QStringLiteral("target_status")).toText();
        const QString entryId = row.value(QStringLiteral("id")).toText();
        const QDateTime timestamp =
            QDateTime::fromMSecsSinceEpoch(integerOf(row.value(QStringLiteral("target_timestamp"))));
        const std::optional<Message> message = co_await store.service->getMessageById(messageId);
        if (!message && isAcknowledgement(row.value(QStringLiteral("source")).toText())) {
            // Its message is gone: nothing is left to acknowledge.
            co_await removeFromQueue(store, entryId);
            Logger::info(QStringLiteral("🗑️ RETRY QUEUE: %1 is no longer stored - its %2 acknowledgement is dropped")
                             .arg(messageId, targetStatus));
            co_return;
        }
        if (!message) {
            co_await incrementRetryCountRow(store, row);
            co_return;
        }
        auto delivery = std::make_shared<DeliveryAcknowledgmentService>(store.service, context);
        MessageStatusManager manager(store.service, delivery, nullptr);
        const bool applied =
            co_await manager.updateMessageStatus(messageId, targetStatus, StatusUpdateSource::retry, false, timestamp);
        // The backend's answer may come after the store was closed.
        if (store.gone())
            co_return;
        // An acknowledgement that failed again keeps its entry (with a longer
        // wait) so that it reaches the backend once it answers.
        if (applied && !manager.acknowledgementFailed(messageId)) {
            co_await removeFromQueue(store, entryId);
            Logger::info(QStringLiteral("✅ Successfully applied queued status: %1 -> %2").arg(messageId, targetStatus));
        } else {
            co_await incrementRetryCountRow(store, row);
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error processing queue entry: %1").arg(failureText(std::current_exception())));
        failed = true;
    }
    if (failed) {
        try {
            co_await incrementRetryCountRow(store, row);
        } catch (...) {
        }
    }
}

QCoro::Task<void> StatusRetryQueueService::incrementRetryCountRow(Store store, QueryRow row)
{
    if (store.gone())
        co_return;
    const QString entryId = row.value(QStringLiteral("id")).toText();
    const QString messageId = row.value(QStringLiteral("message_id")).toText();
    const int attempts = static_cast<int>(integerOf(row.value(QStringLiteral("retry_count")))) + 1;
    const bool acknowledgement = isAcknowledgement(row.value(QStringLiteral("source")).toText());
    if (attempts < kMaxRetries || acknowledgement) {
        const qint64 now = nowMs();
        const qint64 next = now + retryDelaySeconds(attempts) * 1000;
        const SqlValues args{attempts, next, now, entryId};
        co_await store.service->database().customStatement(
            QStringLiteral("UPDATE status_retry_queue SET retry_count = ?, next_retry_at = ?, updated_at = ? WHERE id = ?"),
            args);
        const QString at = QDateTime::fromMSecsSinceEpoch(next).toString(Qt::ISODateWithMs);
        if (acknowledgement)
            Logger::info(QStringLiteral("🔄 Retry %1 for %2 scheduled at %3").arg(attempts).arg(messageId, at));
        else
            Logger::info(QStringLiteral("🔄 Retry %1/%2 for %3 scheduled at %4")
                             .arg(attempts)
                             .arg(kMaxRetries)
                             .arg(messageId, at));
        co_return;
    }
    co_await removeFromQueue(store, entryId);
    Logger::warning(QStringLiteral("⚠️ Max retries reached for %1, removing from queue").arg(messageId));
}

QCoro::Task<void> StatusRetryQueueService::cleanupOldEntries(Store store)
{
    if (store.gone())
        co_return;
    // Acknowledgements stay however old: only they are still owed.
    const SqlValues args{nowMs() - kPurgeAgeMs, kStatusReportSource};
    co_await store.service->database().customStatement(
        QStringLiteral("DELETE FROM status_retry_queue WHERE created_at < ? AND source = ?"), args);
}

QCoro::Task<void> StatusRetryQueueService::removeFromQueue(Store store, QString entryId)
{
    if (store.gone())
        co_return;
    const SqlValues args{entryId};
    co_await store.service->database().customStatement(QStringLiteral("DELETE FROM status_retry_queue WHERE id = ?"),
                                                         args);
}
