#pragma once

#include "services/messaging/status_update_source.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class CompletionSignal;
class DatabaseService;
class DeliveryAcknowledgmentService;
class StatusRetryQueueService;

// One status change waiting for its message's lock.
struct StatusUpdate {
    QString messageId;
    QString status;
    StatusUpdateSource source = StatusUpdateSource::sending;
    std::optional<QDateTime> timestamp;
    bool forceUpdate = false;
};

// What one change of a batch found and did.
struct StatusChangeOutcome {
    bool found = false;   // the message is stored
    QString stored;       // its status before the change; empty when unknown
    bool written = false; // the status moved up
};

// The one writer of message statuses for the messaging engine: a cooperative
// lock per message, forward-only changes inside a store transaction, and the
// acknowledgement of local "delivered"/"read" changes after the commit. With
// a retry queue, the acknowledgement a change owes is kept in the queue by
// the change's own transaction, and leaves it once the backend took it.
class MessageStatusManager : public QObject {
    Q_OBJECT
public:
    static constexpr int kLockWaitMs = 50;
    static constexpr int kQueueDelayMs = 100;

    MessageStatusManager(DatabaseService* databaseService,
                         std::shared_ptr<DeliveryAcknowledgmentService> deliveryService,
                         std::shared_ptr<StatusRetryQueueService> retryQueue, QObject* parent = nullptr);
    ~MessageStatusManager() override;

    // Forward by the manager's own ranks ("failed" and "pending" -1,
    // "sending" 0, "sent" 1, "delivered" 2, "read" 3, any other text 0);
    // reconciliation may re-apply an equal one. The store's guard still
    // holds below it.
    static bool shouldUpdateStatus(const QString& stored, const QString& requested, StatusUpdateSource source);
    static bool shouldSyncToRemote(const QString& status, StatusUpdateSource source);

    // True when the change ran to its end (whether or not anything was
    // written or acknowledged); false when the message is not stored, the
    // change failed, or a waiting change was replaced or dropped.
    QCoro::Task<bool> updateMessageStatus(QString messageId, QString status, StatusUpdateSource source,
                                          bool forceUpdate = false,
                                          std::optional<QDateTime> timestamp = std::nullopt);
    // updateMessageStatus for many messages at once: one store transaction,
    // the same rule for each, deliveries queued for the batching service and
    // reads acknowledged in one list. A message with a change of its own
    // under way goes the single way behind it. Returns how many were found.
    QCoro::Task<int> updateMessageStatuses(QStringList messageIds, QString status, StatusUpdateSource source,
                                           std::optional<QDateTime> timestamp = std::nullopt);
    // Changes of many messages, each with its own status, source and time,
    // in order: one store transaction for all, each change reading its row
    // there under the same rank rule as updateMessageStatus; acknowledgements
    // as updateMessageStatuses sends them, after the messages are free again.
    // A message with a change of its own under way goes the single way behind
    // it. One outcome per change. `committed`, when given, completes once the
    // changes that went together (and the acknowledgements they owe) are in
    // the store, before their acknowledgements are sent.
    QCoro::Task<QList<StatusChangeOutcome>> applyStatusChanges(QList<StatusUpdate> updates,
                                                               std::shared_ptr<CompletionSignal> committed = nullptr);
    // Marks every unread incoming message of the conversation read with one
    // statement and acknowledges them in one list.
    QCoro::Task<bool> markConversationAsRead(QString conversationId);
    // Ends every change under way or waiting: none of them writes or
    // acknowledges anything after its next wait, and no change is taken
    // until reopen (the engine started again for an account).
    void dispose();
    void reopen();

    bool isLocked(const QString& messageId) const;
    bool hasPendingUpdate(const QString& messageId) const;
    // Whether an acknowledgement this manager sent for the message failed
    // (the retry queue keeps such entries instead of dropping them).
    bool acknowledgementFailed(const QString& messageId) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};
