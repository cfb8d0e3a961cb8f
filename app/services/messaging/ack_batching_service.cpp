#include "services/messaging/ack_batching_service.h"

#include "backend/supabase_client.h"
#include "services/identity/supabase_query_service.h"
#include "utils/iso_time.h"
#include "utils/logger.h"
#include "utils/uuid.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include <exception>

using yorv::backend::FunctionResponse;
using yorv::backend::Result;

namespace {

QString kindWord(bool delivery)
{
    return delivery ? QStringLiteral("delivery") : QStringLiteral("read");
}

QCoro::Task<Result<FunctionResponse>> invokeUpdates(std::shared_ptr<MessagingContext> context, QJsonArray updates,
                                                    QString idempotencyKey)
{
    yorv::backend::SupabaseClient* client = context->client ? context->client() : nullptr;
    if (!client)
        co_return yorv::backend::BackendError::notSignedIn();
    QJsonObject body{{QStringLiteral("updates"), updates}, {QStringLiteral("idempotency_key"), idempotencyKey}};
    // A request that never returns must not hold its acknowledgements for
    // ever: it counts as failed, and the caller's retry waits grow.
    const yorv::backend::FunctionsClient functions = client->functions();
    const QString name = QString::fromLatin1(AckBatchingService::kFunctionName);
    QCoro::Task<Result<FunctionResponse>> call = functions.invoke(name, body);
    const std::chrono::milliseconds limit(AckBatchingService::kRequestTimeoutMs);
    std::optional<Result<FunctionResponse>> answer = co_await SupabaseQueryService::withTimeout(std::move(call), limit);
    if (!answer)
        co_return yorv::backend::BackendError::timeout(QStringLiteral("update-message-status"));
    co_return std::move(*answer);
}

QJsonObject resultsOf(const FunctionResponse& response)
{
    const QJsonValue results = response.json.toObject().value(QStringLiteral("results"));
    if (!results.isObject())
        throw std::runtime_error("answer without \"results\" object");
    return results.toObject();
}

} // namespace

AckBatchingService::AckBatchingService(std::shared_ptr<MessagingContext> context, QObject* parent)
    : QObject(parent), m_context(std::move(context))
{
    for (QTimer* timer : {&m_deliveryTimer, &m_readTimer}) {
        timer->setSingleShot(true);
        timer->setInterval(kDebounceMs);
    }
    connect(&m_deliveryTimer, &QTimer::timeout, this, [this]() {
        if (!m_delivery.order.isEmpty())
            flushQueue(true, false);
    });
    connect(&m_readTimer, &QTimer::timeout, this, [this]() {
        if (!m_read.order.isEmpty())
            flushQueue(false, false);
    });
}

QJsonObject AckBatchingService::updateObject(const PendingAck& ack, const QString& status)
{
    return QJsonObject{{QStringLiteral("message_id"), ack.messageId},
                       {QStringLiteral("status"), status},
                       {status + QStringLiteral("_at"), IsoTime::toUtcText(ack.timestamp)}};
}

QCoro::Task<QList<PendingAck>> AckBatchingService::queueDeliveryAck(QString messageId, QDateTime time)
{
    return queueAck(std::move(messageId), std::move(time), true);
}

QCoro::Task<QList<PendingAck>> AckBatchingService::queueReadAck(QString messageId, QDateTime time)
{
    return queueAck(std::move(messageId), std::move(time), false);
}

QCoro::Task<QList<PendingAck>> AckBatchingService::queueAck(QString messageId, QDateTime time, bool delivery)
{
    Logger::info(QStringLiteral("📦 ACK BATCHING: Queuing %1 ACK for message %2").arg(kindWord(delivery), messageId));
    Queue& queue = delivery ? m_delivery : m_read;
    if (!queue.entries.contains(messageId))
        queue.order.append(messageId);
    queue.entries.insert(messageId, PendingAck{messageId, time});
    restartTimer(delivery);
    if (queue.order.size() > kMaxBatchSize - 1) {
        Logger::info(QStringLiteral("🚀 ACK BATCHING: Max batch size reached, flushing %1 batch").arg(kindWord(delivery)));
        QList<PendingAck> failed = co_await flushQueue(delivery, true);
        co_return failed;
    }
    co_return QList<PendingAck>();
}

void AckBatchingService::restartTimer(bool delivery)
{
    (delivery ? m_deliveryTimer : m_readTimer).start();
}

QCoro::Task<QList<PendingAck>> AckBatchingService::flushQueue(bool delivery, bool awaited)
{
    Queue& queue = delivery ? m_delivery : m_read;
    if (queue.order.isEmpty())
        co_return QList<PendingAck>();
    // Copy and empty before any wait, so that no acknowledgement goes out twice.
    QList<PendingAck> acks;
    acks.reserve(queue.order.size());
    for (const QString& id : std::as_const(queue.order))
        acks.append(queue.entries.value(id));
    queue.order.clear();
    queue.entries.clear();
    (delivery ? m_deliveryTimer : m_readTimer).stop();
    Logger::info(QStringLiteral("🚀 ACK BATCHING: Flushing %1 %2 ACKs").arg(acks.size()).arg(kindWord(delivery)));
    const QString status = delivery ? QStringLiteral("delivered") : QStringLiteral("read");
    QPointer<AckBatchingService> self(this);
    QList<PendingAck> failed = co_await sendBatch(self, m_context, acks, status);
    if (!failed.isEmpty() && (delivery || !awaited) && self && self->m_failureSink)
        self->m_failureSink(failed, status);
    co_return failed;
}

QCoro::Task<AckBatchingService::FlushOutcome> AckBatchingService::flushAll()
{
    Logger::info(QStringLiteral("🔄 ACK BATCHING: Force flushing all pending batches"));
    QCoro::Task<QList<PendingAck>> deliveries = flushQueue(true, true);
    QCoro::Task<QList<PendingAck>> reads = flushQueue(false, true);
    FlushOutcome outcome;
    outcome.failedDeliveries = co_await deliveries;
    outcome.failedReads = co_await reads;
    Logger::info(QStringLiteral("🔄 ACK BATCHING: Flush completed - %1").arg(outcome.ok() ? "SUCCESS" : "FAILED"));
    co_return outcome;
}

QCoro::Task<QList<PendingAck>> AckBatchingService::sendBatch(QPointer<AckBatchingService> owner,
                                                             std::shared_ptr<MessagingContext> context,
                                                             QList<PendingAck> acks, QString status)
{
    if (acks.size() >= kBatchThreshold) {
        const QString key = Uuid::generateV4();
        QJsonArray updates;
        for (const PendingAck& ack : std::as_const(acks))
            updates.append(updateObject(ack, status));
        Logger::info(QStringLiteral("📤 ACK BATCHING: Sending batch of %1 %2 ACKs with idempotency key: %3")
                         .arg(acks.size())
                         .arg(status, key));
        try {
            Result<FunctionResponse> result = co_await invokeUpdates(context, updates, key);
            if (!result.ok()) {
                if (result.error().httpStatus != 0 && result.error().httpStatus != 200)
                    Logger::error(QStringLiteral("❌ ACK BATCHING: Batch failed with status %1")
                                      .arg(result.error().httpStatus));
                else
                    Logger::error(QStringLiteral("❌ ACK BATCHING: Exception sending batch: %1")
                                      .arg(result.error().toString()));
                logFailedAcks();
                co_return acks;
            }
            if (result->httpStatus != 200) {
                Logger::error(QStringLiteral("❌ ACK BATCHING: Batch failed with status %1").arg(result->httpStatus));
                logFailedAcks();
                co_return acks;
            }
            const QJsonObject results = resultsOf(*result);
            const int successful = results.value(QStringLiteral("successful")).toInt(0);
            const int failed = results.value(QStringLiteral("failed")).toInt(0);
            Logger::info(QStringLiteral("✅ ACK BATCHING: Batch sent successfully - %1 succeeded, %2 failed")
                             .arg(successful)
                             .arg(failed));
            const QJsonArray errors = results.value(QStringLiteral("errors")).toArray();
            if (!errors.isEmpty())
                Logger::error(QStringLiteral("❌ ACK BATCHING: Errors from server: %1")
                                  .arg(QString::fromUtf8(QJsonDocument(errors).toJson(QJsonDocument::Compact))));
            // The answer does not say which ones failed; sending them again is harmless.
            if (failed > 0) {
                logFailedAcks();
                co_return acks;
            }
            co_return QList<PendingAck>();
        } catch (const std::exception& e) {
            Logger::error(QStringLiteral("❌ ACK BATCHING: Exception sending batch: %1").arg(QString::fromUtf8(e.what())));
            logFailedAcks();
            co_return acks;
        }
    }

    Logger::info(QStringLiteral("🎯 ACK BATCHING: Using individual mode for %1 ACKs to ensure reliability").arg(acks.size()));
    QList<PendingAck> notSent;
    for (const PendingAck& ack : std::as_const(acks)) {
        // Each one waits for the one before: the service (and the client it
        // sends through) may have gone meanwhile.
        if (!owner) {
            notSent.append(ack);
            continue;
        }
        try {
            QJsonArray single;
            single.append(updateObject(ack, status));
            Result<FunctionResponse> result = co_await invokeUpdates(context, single, Uuid::generateV4());
            if (!result.ok() || result->httpStatus != 200) {
                if (!result.ok() && result.error().httpStatus == 0)
                    Logger::error(QStringLiteral("❌ Individual ACK exception for %1: %2")
                                      .arg(ack.messageId, result.error().toString()));
                else
                    Logger::error(QStringLiteral("❌ Individual ACK request failed for %1").arg(ack.messageId));
                logFailedAcks();
                notSent.append(ack);
                continue;
            }
            if (resultsOf(*result).value(QStringLiteral("successful")).toInt(0) == 1) {
                Logger::info(QStringLiteral("✅ Individual ACK successful for %1").arg(ack.messageId));
            } else {
                Logger::error(QStringLiteral("❌ Individual ACK failed for %1").arg(ack.messageId));
                logFailedAcks();
                notSent.append(ack);
            }
        } catch (const std::exception& e) {
            Logger::error(QStringLiteral("❌ Individual ACK exception for %1: %2")
                              .arg(ack.messageId, QString::fromUtf8(e.what())));
            logFailedAcks();
            notSent.append(ack);
        }
    }
    co_return notSent;
}

void AckBatchingService::logFailedAcks()
{
    Logger::warning(QStringLiteral("⚠️ ACK BATCHING: Batch failed - caller will handle retry through StatusRetryQueueService"));
}
