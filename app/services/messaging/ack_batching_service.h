#pragma once

#include "services/messaging/message_service_context.h"
#include "services/messaging/pending_ack.h"

#include "backend/backend_error.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

// Collects delivery and read acknowledgements for 50 ms and sends them to
// the server function "update-message-status": up to three as single
// requests, four or more as one request. Every flush's failed
// acknowledgements reach whoever awaits it (the one a queue call makes at the
// batch limit included); those of a debounced flush that nobody awaits, and
// every failed delivery, reach the failure sink. Retrying is the caller's or
// the sink's business. The acknowledgements a flush settled (the backend
// took them, or answered that they can never be taken) reach the settled
// sink, whoever awaits the flush.
class AckBatchingService : public QObject {
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 50;
    static constexpr int kMaxBatchSize = 100;
    static constexpr int kBatchThreshold = 4;
    static constexpr int kRequestTimeoutMs = 30000;
    static constexpr const char* kFunctionName = "update-message-status";

    explicit AckBatchingService(std::shared_ptr<MessagingContext> context, QObject* parent = nullptr);
    ~AckBatchingService() override;

    // What one sending of acknowledgements of one status came to.
    struct SendOutcome {
        QList<PendingAck> taken;   // the backend has them
        QList<PendingAck> failed;  // not this time (no answer, a server error, the session): again later
        QList<PendingAck> refused; // never: the message cannot be acknowledged (not on the backend, not ours)
        QHash<QString, QString> refusals; // message id -> the answer that refused it
    };
    // Sends the acknowledgements now, in requests of at most kMaxBatchSize
    // (single requests below kBatchThreshold). Once `owner` is gone the rest
    // are not sent (they count as failed).
    static QCoro::Task<SendOutcome> send(QPointer<QObject> owner, std::shared_ptr<MessagingContext> context,
                                         QList<PendingAck> acks, QString status);
    // Whether an answer of the function says that what it was asked can never
    // be done: a 4xx other than an expired or refused session, a time-out or
    // a rate limit (a 404 of a function that is not there included); and, per
    // update, "message not found", "sender cannot advance own message" and
    // "invalid update". Everything else may go through later.
    static bool refusesForGood(const yorv::backend::BackendError& error);
    static bool refusesForGood(const QString& updateError);

    // Sends what every living batching service of the process still holds,
    // waiting at most `limit` (the program's last steps).
    static QCoro::Task<void> flushEveryPending(std::chrono::milliseconds limit);

    // What a flush did not get through, per status.
    struct FlushOutcome {
        QList<PendingAck> failedDeliveries;
        QList<PendingAck> failedReads;
        bool ok() const { return failedDeliveries.isEmpty() && failedReads.isEmpty(); }
    };

    // The acknowledgements that failed in the flush a full queue made at
    // this call; empty when it made none or it went through.
    QCoro::Task<QList<PendingAck>> queueDeliveryAck(QString messageId, QDateTime time);
    QCoro::Task<QList<PendingAck>> queueReadAck(QString messageId, QDateTime time);
    // Sends both queues now (an empty queue fails nothing).
    QCoro::Task<FlushOutcome> flushAll();

    // Called with the acknowledgements of one status ("delivered" or "read")
    // whose sending failed.
    using FailureSink = std::function<void(QList<PendingAck> acks, QString status)>;
    void setFailureSink(FailureSink sink) { m_failureSink = std::move(sink); }
    // Called with the acknowledgements of one status a flush settled: taken,
    // or refused for good.
    using SettledSink = std::function<void(QList<PendingAck> taken, QList<PendingAck> refused, QString status)>;
    void setSettledSink(SettledSink sink) { m_settledSink = std::move(sink); }

    int pendingDeliveryCount() const { return static_cast<int>(m_delivery.order.size()); }
    int pendingReadCount() const { return static_cast<int>(m_read.order.size()); }

    // One update object of the request body; times go out as UTC with "Z".
    static QJsonObject updateObject(const PendingAck& ack, const QString& status);

private:
    struct Queue {
        QStringList order;
        QHash<QString, PendingAck> entries;
    };

    QCoro::Task<QList<PendingAck>> queueAck(QString messageId, QDateTime time, bool delivery);
    void restartTimer(bool delivery);
    // awaited: whoever awaits handles the failed reads; the sink gets them
    // otherwise (failed deliveries reach it always).
    QCoro::Task<QList<PendingAck>> flushQueue(bool delivery, bool awaited);
    // One request (or up to three single ones). Once `owner` is gone (its
    // client may be gone with it) the rest are not sent.
    static QCoro::Task<SendOutcome> sendBatch(QPointer<QObject> owner, std::shared_ptr<MessagingContext> context,
                                              QList<PendingAck> acks, QString status);
    static QCoro::Task<SendOutcome> sendTogether(std::shared_ptr<MessagingContext> context, QList<PendingAck> acks,
                                                 QString status);
    static QCoro::Task<SendOutcome> sendSingly(QPointer<QObject> owner, std::shared_ptr<MessagingContext> context,
                                               QList<PendingAck> acks, QString status);
    static void logFailedAcks();

    std::shared_ptr<MessagingContext> m_context;
    Queue m_delivery;
    Queue m_read;
    QTimer m_deliveryTimer;
    QTimer m_readTimer;
    FailureSink m_failureSink;
    SettledSink m_settledSink;
};
