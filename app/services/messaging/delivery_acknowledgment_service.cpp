#include "services/messaging/delivery_acknowledgment_service.h"

#include "utils/logger.h"

#include <QDateTime>

#include <exception>

namespace {

bool signedIn(const MessagingContext& context)
{
    return context.currentUserId && context.currentUserId().has_value();
}

} // namespace

DeliveryAcknowledgmentService::DeliveryAcknowledgmentService(DatabaseService* databaseService,
                                                             std::shared_ptr<MessagingContext> context)
    : m_databaseService(databaseService)
    , m_context(std::move(context))
    , m_batchingService(std::make_shared<AckBatchingService>(m_context))
    , m_acknowledgedReads(std::make_shared<IdSet>())
{
}

QCoro::Task<bool> DeliveryAcknowledgmentService::acknowledgeDelivery(QString messageId)
{
    if (!signedIn(*m_context)) {
        Logger::warning(QStringLiteral("❌ DELIVERY ACK: No current user"));
        co_return false;
    }
    try {
        const QDateTime now = QDateTime::currentDateTime();
        Logger::info(QStringLiteral("📬 DELIVERY ACK: Acknowledging delivery for message %1").arg(messageId));
        std::shared_ptr<AckBatchingService> batching = m_batchingService;
        co_await batching->queueDeliveryAck(messageId, now);
        co_return true;
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("❌ DELIVERY ACK: Failed to acknowledge %1: %2").arg(messageId, QString::fromUtf8(e.what())));
        co_return false;
    }
}

QCoro::Task<bool> DeliveryAcknowledgmentService::acknowledgeDeliveryNow(QString messageId)
{
    std::shared_ptr<AckBatchingService> batching = m_batchingService;
    if (!co_await acknowledgeDelivery(messageId))
        co_return false;
    const bool flushed = co_await batching->flushAll();
    co_return flushed;
}

void DeliveryAcknowledgmentService::setDeliveryFailureSink(std::function<void(QList<PendingAck>)> sink)
{
    m_batchingService->setFailureSink([sink = std::move(sink)](QList<PendingAck> acks, QString status) {
        // Failed reads are queued by the status manager, which awaits them.
        if (status == QLatin1String("delivered") && sink)
            sink(std::move(acks));
    });
}

QCoro::Task<bool> DeliveryAcknowledgmentService::acknowledgeRead(QString messageId)
{
    if (!signedIn(*m_context)) {
        Logger::warning(QStringLiteral("❌ READ ACK: No current user"));
        co_return false;
    }
    if (m_acknowledgedReads->contains(messageId)) {
        Logger::info(QStringLiteral("⏭️ READ ACK: Already processed %1").arg(messageId));
        co_return true;
    }
    try {
        const QDateTime now = QDateTime::currentDateTime();
        Logger::info(QStringLiteral("👀 READ ACK: Acknowledging read for message %1").arg(messageId));
        std::shared_ptr<AckBatchingService> batching = m_batchingService;
        co_await batching->queueReadAck(messageId, now);
        const bool flushed = co_await batching->flushAll();
        if (!flushed) {
            Logger::warning(QStringLiteral("⚠️ READ ACK: Flush failed for %1, will retry").arg(messageId));
            co_return false;
        }
        co_return true;
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("❌ READ ACK: Failed to acknowledge %1: %2").arg(messageId, QString::fromUtf8(e.what())));
        co_return false;
    }
}

QCoro::Task<bool> DeliveryAcknowledgmentService::acknowledgeBatchReadWithSenderIds(QList<QVariantMap> entries)
{
    if (!signedIn(*m_context)) {
        Logger::warning(QStringLiteral("❌ BATCH READ ACK: No current user"));
        co_return false;
    }
    std::shared_ptr<AckBatchingService> batching = m_batchingService;
    std::shared_ptr<IdSet> acknowledged = m_acknowledgedReads;
    try {
        const QDateTime now = QDateTime::currentDateTime();
        Logger::info(QStringLiteral("👀 BATCH READ ACK: Marking %1 messages as read with proper sender IDs").arg(entries.size()));
        for (const QVariantMap& entry : std::as_const(entries)) {
            if (!entry.contains(QStringLiteral("message_id")) || !entry.contains(QStringLiteral("sender_id")))
                throw std::runtime_error("entry without message_id or sender_id");
            co_await batching->queueReadAck(entry.value(QStringLiteral("message_id")).toString(), now);
        }
        const bool flushed = co_await batching->flushAll();
        if (!flushed) {
            Logger::warning(QStringLiteral("⚠️ BATCH READ ACK: Flush failed, will be queued for retry"));
            co_return false;
        }
        for (const QVariantMap& entry : std::as_const(entries))
            acknowledged->insert(entry.value(QStringLiteral("message_id")).toString());
        co_return true;
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("❌ BATCH READ ACK WITH IDS: Exception: %1").arg(QString::fromUtf8(e.what())));
        co_return false;
    }
}
