#pragma once

#include "database/tables/messages.h"
#include "providers/provider_scope.h"
#include "providers/state_holder.h"
#include "utils/state_synchronization_mixin.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

// The outgoing messages a conversation screen shows before the store holds
// them. Sends add a whole row at once and later record progress or failure;
// the message area merges the list with the stored rows on every redraw,
// and an entry leaves shortly after the store confirms it. Memory only, not
// keyed by conversation: each entry carries its own conversation id.
class UnifiedPendingMessages : public StateHolder, public StateSynchronizationMixin {
    Q_OBJECT

public:
    static constexpr int kRemovalDelayMs = 500;

    explicit UnifiedPendingMessages(QObject* parent = nullptr);

    // Oldest addition first, at most one entry per id.
    const QList<Message>& state() const { return m_state; }

    // Appends the row, or replaces the entry of the same id in place.
    QCoro::Task<void> addPendingMessage(Message message);
    // Marks every entry of the id "failed" with the reason.
    QCoro::Task<void> markAsFailed(QString messageId, QString reason);
    // Queued: applied together with other updates of the id a frame later.
    void updateMessageStatus(const QString& messageId, const QString& status);
    void updateMessageConversationId(const QString& messageId, const QString& conversationId);

    // The stored rows in their order, then every pending entry the store has
    // not confirmed; confirmed entries are dropped from the state 500 ms on.
    QList<Message> combineWithDbMessages(const QList<Message>& stored);
    // Entries the stored rows confirm, in list order: by id, or for a text
    // by its trimmed content and sender in a row created no earlier than it
    // (each row confirming one entry).
    QStringList getConfirmedPendingIds(const QList<Message>& stored) const;
    QCoro::Task<void> removePendingMessages(QStringList messageIds);
    void clearAll();

    void invalidate() override {}

private:
    void setEntries(QList<Message> entries);
    void addNow(const Message& message);
    void markFailedNow(const QString& messageId, const QString& reason);
    void removeNow(const QStringList& messageIds);

    static QCoro::Task<void> lockedAdd(QPointer<UnifiedPendingMessages> self, Message message);
    static QCoro::Task<void> lockedMarkFailed(QPointer<UnifiedPendingMessages> self, QString messageId,
                                              QString reason);

    QList<Message> m_state;
};

// Auto-disposed: one holder while any conversation screen watches it. The
// family has the single key "".
extern const ProviderFamily<UnifiedPendingMessages> unifiedPendingMessagesProvider;
std::shared_ptr<UnifiedPendingMessages> watchUnifiedPendingMessages(ProviderScope& scope);
