/*
 * Puts a sign-in check and a yes-or-no answer in front of a batching service of its own.
 * Deliveries are queued and their failures left to the sink, whereas reads are queued and flushed
 * at once so that the caller learns the result. Such a flush also carries reads queued by other
 * calls, and ownReadsFailed separates the two. The coroutines copy the shared pointers they need
 * before their first wait, so they can finish after this object is gone.
 */
#include "services/messaging/delivery_acknowledgment_service.h"

#include "utils/logger.h"

#include <QDateTime>

#include <exception>

namespace {

// Tests first that the callback is set, because calling an empty std::function throws, and then
// that it yields a user id.
bool signedIn(const MessagingContext& context)
{
    return context.currentUserId && context.currentUserId().has_value();
}

} // namespace

// The batching service is built from m_context, as the parameter has been moved from by then; this
// relies on m_context being declared before m_batchingService. It gets no QObject parent, so the
// shared pointers alone decide its lifetime.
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
        // The local copy keeps the batching service alive through the wait, even if this object is
        // destroyed meanwhile.
        std::shared_ptr<AckBatchingService> batching = m_batchingService;
        // Usually returns at once, but waits for the sending when this entry fills the queue. The
        // returned failures can be ignored, since flushQueue gives failed deliveries to the
        // failure sink itself.
        co_await batching->queueDeliveryAck(messageId, now);
        co_return true;
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("❌ DELIVERY ACK: Failed to acknowledge %1: %2").arg(messageId, QString::fromUtf8(e.what())));
        co_return false;
    }
}

QCoro::Task<bool> DeliveryAcknowledgmentService::acknowledgeDeliveryNow(QString messageId)
{
    // Copied before the first wait, as this object may be gone when acknowledgeDelivery returns.
    std::shared_ptr<AckBatchingService> batching = m_batchingService;
    if (!co_await acknowledgeDelivery(messageId))
        co_return false;
    const AckBatchingService::FlushOutcome outcome = co_await batching->flushAll();
    co_return outcome.ok();
}

void DeliveryAcknowledgmentService::setFailureSink(FailureSink sink)
{
    *m_failureSink = std::move(sink);
    // The lambda holds the shared sink holder and not `this`, so it stays valid for a flush that
    // outlives this object. Coroutines already running share the same holder and see a newly set
    // sink too. An empty sink is skipped.
    m_batchingService->setFailureSink([sink = m_failureSink](QList<PendingAck> acks, QString status) {
        if (*sink)
            (*sink)(std::move(acks), std::move(status));
    });
}

void DeliveryAcknowledgmentService::setSettledSink(AckBatchingService::SettledSink sink)
{
    m_batchingService->setSettledSink(std::move(sink));
}

// An awaited flush keeps failed reads from the sink, so the awaiting caller must pass on those it
// did not ask for. With a, b and c failed and only b in `own`, the sink gets a and c with status
// "read", and the result is true.
bool DeliveryAcknowledgmentService::ownReadsFailed(const QList<PendingAck>& failed, const QSet<QString>& own,
                                                   const std::shared_ptr<FailureSink>& sink)
{
    bool anyOwn = false;
    QList<PendingAck> others;
    for (const PendingAck& ack : failed) {
        if (own.contains(ack.messageId))
            anyOwn = true;
        else
            others.append(ack);
    }
    if (!others.isEmpty() && *sink)
        (*sink)(others, QStringLiteral("read"));
    return anyOwn;
}

QCoro::Task<bool> DeliveryAcknowledgmentService::acknowledgeRead(QString messageId)
{
    if (!signedIn(*m_context)) {
        Logger::warning(QStringLiteral("❌ READ ACK: No current user"));
        co_return false;
    }
    // This method only consults the set; a fully successful acknowledgeBatchReadWithSenderIds is
    // what fills it.
    if (m_acknowledgedReads->contains(messageId)) {
        Logger::info(QStringLiteral("⏭️ READ ACK: Already processed %1").arg(messageId));
        co_return true;
    }
    try {
        const QDateTime now = QDateTime::currentDateTime();
        Logger::info(QStringLiteral("👀 READ ACK: Acknowledging read for message %1").arg(messageId));
        std::shared_ptr<AckBatchingService> batching = m_batchingService;
        std::shared_ptr<FailureSink> sink = m_failureSink;
        QList<PendingAck> failed = co_await batching->queueReadAck(messageId, now);
        const AckBatchingService::FlushOutcome outcome = co_await batching->flushAll();
        // The read may have left in the flush of a full queue or in flushAll, so both failure
        // lists are joined before judging. Failed deliveries of flushAll need no handling here, as
        // the sink has them. A read refused for good is in neither list and counts as done.
        failed.append(outcome.failedReads);
        if (ownReadsFailed(failed, QSet<QString>{messageId}, sink)) {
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
    std::shared_ptr<FailureSink> sink = m_failureSink;
    try {
        const QDateTime now = QDateTime::currentDateTime();
        Logger::info(QStringLiteral("👀 BATCH READ ACK: Marking %1 messages as read with proper sender IDs").arg(entries.size()));
        QSet<QString> own;
        // All entries are checked before the first is queued, so a malformed one throws while
        // nothing of this call is waiting. "sender_id" only has to be present; its value is not
        // used. Repeated message ids collapse in the set.
        for (const QVariantMap& entry : std::as_const(entries)) {
            if (!entry.contains(QStringLiteral("message_id")) || !entry.contains(QStringLiteral("sender_id")))
                throw std::runtime_error("entry without message_id or sender_id");
            own.insert(entry.value(QStringLiteral("message_id")).toString());
        }
        // A full queue sends on its own while the entries go in; those
        // flushes count as much as the last one.
        QList<PendingAck> failed;
        // With empty queues at the start, 250 distinct ids are flushed at the 100th and the 200th,
        // and flushAll sends the last 50. Keeping only the last result would hide failures of the
        // first two.
        for (const QVariantMap& entry : std::as_const(entries))
            failed.append(co_await batching->queueReadAck(entry.value(QStringLiteral("message_id")).toString(), now));
        const AckBatchingService::FlushOutcome outcome = co_await batching->flushAll();
        failed.append(outcome.failedReads);
        if (ownReadsFailed(failed, own, sink)) {
            Logger::warning(QStringLiteral("⚠️ BATCH READ ACK: Flush failed, will be queued for retry"));
            co_return false;
        }
        // Reached only when none of the own reads failed. After a partial failure no id is
        // remembered, so a repeat of the call sends all of them again.
        for (const QString& id : std::as_const(own))
            acknowledged->insert(id);
        co_return true;
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("❌ BATCH READ ACK WITH IDS: Exception: %1").arg(QString::fromUtf8(e.what())));
        co_return false;
    }
}
