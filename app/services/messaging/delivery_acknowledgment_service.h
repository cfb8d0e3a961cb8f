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
    // Receives the delivery acknowledgements whose sending failed.
    void setDeliveryFailureSink(std::function<void(QList<PendingAck>)> sink);
    // True when already acknowledged or the flush that sends it succeeded.
    QCoro::Task<bool> acknowledgeRead(QString messageId);
    // Entries with "message_id" and "sender_id"; true when the flush succeeded.
    QCoro::Task<bool> acknowledgeBatchReadWithSenderIds(QList<QVariantMap> entries);

    AckBatchingService& batchingService() { return *m_batchingService; }

private:
    DatabaseService* m_databaseService;
    std::shared_ptr<MessagingContext> m_context;
    std::shared_ptr<AckBatchingService> m_batchingService;
    std::shared_ptr<IdSet> m_acknowledgedReads; // messages whose read went out
};
