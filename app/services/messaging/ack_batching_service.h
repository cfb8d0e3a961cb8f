#pragma once

#include "services/messaging/message_service_context.h"
#include "services/messaging/pending_ack.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

// Collects delivery and read acknowledgements for 50 ms and sends them to
// the server function "update-message-status": up to three as single
// requests, four or more as one request. Reports whether sending succeeded
// and hands the acknowledgements that did not go through to the failure
// sink (also those of a debounced flush that nobody awaits); retrying is the
// sink's business.
class AckBatchingService : public QObject {
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 50;
    static constexpr int kMaxBatchSize = 100;
    static constexpr int kBatchThreshold = 4;
    static constexpr int kRequestTimeoutMs = 30000;
    static constexpr const char* kFunctionName = "update-message-status";

    explicit AckBatchingService(std::shared_ptr<MessagingContext> context, QObject* parent = nullptr);

    QCoro::Task<void> queueDeliveryAck(QString messageId, QDateTime time);
    QCoro::Task<void> queueReadAck(QString messageId, QDateTime time);
    // Sends both queues now; true when both sends succeeded (an empty queue
    // counts as success).
    QCoro::Task<bool> flushAll();

    // Called with the acknowledgements of one status ("delivered" or "read")
    // whose sending failed.
    using FailureSink = std::function<void(QList<PendingAck> acks, QString status)>;
    void setFailureSink(FailureSink sink) { m_failureSink = std::move(sink); }

    int pendingDeliveryCount() const { return static_cast<int>(m_delivery.order.size()); }
    int pendingReadCount() const { return static_cast<int>(m_read.order.size()); }

    // One update object of the request body; times go out as UTC with "Z".
    static QJsonObject updateObject(const PendingAck& ack, const QString& status);

private:
    struct Queue {
        QStringList order;
        QHash<QString, PendingAck> entries;
    };

    QCoro::Task<void> queueAck(QString messageId, QDateTime time, bool delivery);
    void restartTimer(bool delivery);
    QCoro::Task<bool> flushQueue(bool delivery);
    // The acknowledgements that did not go through.
    static QCoro::Task<QList<PendingAck>> sendBatch(std::shared_ptr<MessagingContext> context, QList<PendingAck> acks,
                                                    QString status);
    static void logFailedAcks();

    std::shared_ptr<MessagingContext> m_context;
    Queue m_delivery;
    Queue m_read;
    QTimer m_deliveryTimer;
    QTimer m_readTimer;
    FailureSink m_failureSink;
};
