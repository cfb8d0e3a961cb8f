#pragma once

#include "services/messaging/ack_batching_service.h"
#include "services/messaging/message_service_context.h"
#include "utils/id_set.h"

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

class DatabaseService;

// Tells the backend that messages from others were delivered or read, through
// its own batching service. Refuses to work without a signed-in account and
// skips reads that a successful batch has already acknowledged.
class DeliveryAcknowledgmentService {
public:
    DeliveryAcknowledgmentService(DatabaseService* databaseService, std::shared_ptr<MessagingContext> context);

    // True once queued; does not wait for the sending. A sending that fails
    // later reaches the delivery failure sink.
    QCoro::Task<bool> acknowledgeDelivery(QString messageId);
    // Queues and sends at once; true only when the backend took it (a retry
    // needs to know).
    QCoro::Task<bool> acknowledgeDeliveryNow(QString messageId);
    // Receives, with their status, the acknowledgements whose sending failed
    // and that no caller of this service is told about: every delivery, and
    // the reads of others that a read flush of ours carried.
    using FailureSink = std::function<void(QList<PendingAck> acks, QString status)>;
    void setFailureSink(FailureSink sink);
    // Receives every acknowledgement the backend took or refused for good,
    // whoever awaits it.
    void setSettledSink(AckBatchingService::SettledSink sink);
    // True when already acknowledged or the flush that sends it succeeded.
    QCoro::Task<bool> acknowledgeRead(QString messageId);
    // Entries with "message_id" and "sender_id"; true when every one of them
    // reached the backend, whatever the number of flushes it took.
    QCoro::Task<bool> acknowledgeBatchReadWithSenderIds(QList<QVariantMap> entries);

    AckBatchingService& batchingService() { return *m_batchingService; }

private:
    // Hands the failed reads that are not among `own` to the sink and tells
    // whether any of `own` failed.
    static bool ownReadsFailed(const QList<PendingAck>& failed, const QSet<QString>& own,
                               const std::shared_ptr<FailureSink>& sink);

    DatabaseService* m_databaseService;
    std::shared_ptr<MessagingContext> m_context;
    std::shared_ptr<AckBatchingService> m_batchingService;
    std::shared_ptr<IdSet> m_acknowledgedReads; // messages whose read went out
    std::shared_ptr<FailureSink> m_failureSink = std::make_shared<FailureSink>();
};
