/*
 * Keeps the messages being sent and merges them with the stored rows. A change edits a copy of the
 * list and hands it to setEntries(), which swaps it in and emits changed(). Adds and failures run
 * through withMessageLock() under the message id, status and conversation id changes go through
 * queueStateUpdate(), while removals and clearAll() act directly. combineWithDbMessages() leaves
 * confirmed entries out of its result at once and removes them from the state after a delay.
 */
#include "providers/unified_pending_messages.h"

#include "utils/logger.h"
#include "utils/voice_waveform_cache.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <algorithm>

namespace {

// Stored rows confirm a text by trimmed content and sender.
QString contentKey(const Message& message)
{
    // Missing content counts as empty. The text " ok " from sender "u1" gives the key "ok_u1".
    return message.content.value_or(QString()).trimmed() + QLatin1Char('_') + message.senderId;
}

bool hasContent(const Message& message)
{
    return message.content && !message.content->isEmpty();
}

} // namespace

UnifiedPendingMessages::UnifiedPendingMessages(QObject* parent)
    : StateHolder(QStringLiteral("unifiedPendingMessagesProvider"), parent)
{
}

void UnifiedPendingMessages::setEntries(QList<Message> entries)
{
    // A queued or locked update that arrives after disposal leaves the list as it was and emits
    // nothing.
    if (isDisposed())
        return;
    m_state = std::move(entries);
    emit changed();
}

QCoro::Task<void> UnifiedPendingMessages::addPendingMessage(Message message)
{
    const QString key = message.id;
    // The action may have to wait for the lock. The QPointer turns null if the holder is destroyed
    // meanwhile, so lockedAdd() can tell.
    QPointer<UnifiedPendingMessages> self(this);
    const auto action = [self, message]() { return lockedAdd(self, message); };
    co_await withMessageLock(key, action);
}

// Static and with parameters by value, so the coroutine frame holds its own copies and depends
// neither on the holder nor on the lambda's captures.
QCoro::Task<void> UnifiedPendingMessages::lockedAdd(QPointer<UnifiedPendingMessages> self, Message message)
{
    if (self)
        self->addNow(message);
    co_return;
}

void UnifiedPendingMessages::addNow(const Message& message)
{
    Logger::debug(QStringLiteral("📝 UNIFIED PENDING: Adding ") + message.type + QStringLiteral(" message: ")
                  + message.id);
    QList<Message> entries = m_state;
    bool found = false;
    // A match is overwritten where it stands, so a repeated add keeps its place in the list.
    // Appending only when nothing matched keeps ids unique.
    for (Message& entry : entries) {
        if (entry.id == message.id) {
            entry = message;
            found = true;
        }
    }
    if (found)
        Logger::debug(QStringLiteral("⚠️ UNIFIED PENDING: Message ") + message.id
                      + QStringLiteral(" already exists, updating instead"));
    else
        entries.append(message);
    setEntries(std::move(entries));
}

QCoro::Task<void> UnifiedPendingMessages::markAsFailed(QString messageId, QString reason)
{
    const QString key = messageId;
    QPointer<UnifiedPendingMessages> self(this);
    const auto action = [self, messageId, reason]() { return lockedMarkFailed(self, messageId, reason); };
    co_await withMessageLock(key, action);
}

QCoro::Task<void> UnifiedPendingMessages::lockedMarkFailed(QPointer<UnifiedPendingMessages> self,
                                                           QString messageId, QString reason)
{
    if (self)
        self->markFailedNow(messageId, reason);
    co_return;
}

void UnifiedPendingMessages::markFailedNow(const QString& messageId, const QString& reason)
{
    QList<Message> entries = m_state;
    bool found = false;
    for (Message& entry : entries) {
        if (entry.id == messageId) {
            entry.status = QStringLiteral("failed");
            entry.failureReason = reason;
            found = true;
        }
    }
    Logger::debug(QStringLiteral("❌ UNIFIED PENDING: Marked ") + messageId + QStringLiteral(" as failed: ")
                  + reason);
    // An id that is not in the list changes nothing and emits nothing.
    if (found)
        setEntries(std::move(entries));
}

void UnifiedPendingMessages::updateMessageStatus(const QString& messageId, const QString& status)
{
    QPointer<UnifiedPendingMessages> self(this);
    queueStateUpdate(messageId, [self, messageId, status] {
        if (!self)
            return;
        // The list is read when the queued update runs, not when it was queued, so changes made in
        // between are kept.
        QList<Message> entries = self->m_state;
        bool found = false;
        for (Message& entry : entries) {
            if (entry.id == messageId) {
                entry.status = status;
                found = true;
            }
        }
        Logger::debug(QStringLiteral("🔄 UNIFIED PENDING: Updated ") + messageId + QStringLiteral(" status to: ")
                      + status);
        if (found)
            self->setEntries(std::move(entries));
    });
}

void UnifiedPendingMessages::updateMessageConversationId(const QString& messageId, const QString& conversationId)
{
    QPointer<UnifiedPendingMessages> self(this);
    queueStateUpdate(messageId, [self, messageId, conversationId] {
        if (!self)
            return;
        // As in updateMessageStatus(), the copy is taken at run time so that it starts from the
        // latest entries.
        QList<Message> entries = self->m_state;
        bool found = false;
        for (Message& entry : entries) {
            if (entry.id == messageId) {
                entry.conversationId = conversationId;
                found = true;
            }
        }
        Logger::debug(QStringLiteral("🔄 UNIFIED PENDING: Updated ") + messageId
                      + QStringLiteral(" conversation ID to: ") + conversationId);
        if (found)
            self->setEntries(std::move(entries));
    });
}

QStringList UnifiedPendingMessages::getConfirmedPendingIds(const QList<Message>& stored) const
{
    QSet<QString> storedIds;
    storedIds.reserve(stored.size());
    // Per content key the creation times of the stored rows, oldest first.
    // A text is confirmed only by a row made after it, never by an earlier
    // message of the same words, and each row confirms one entry at most, so
    // a second "ok" stays shown until its own row arrives.
    QHash<QString, QList<DateTime>> timesByContent;
    for (const Message& row : stored) {
        storedIds.insert(row.id);
        if (hasContent(row))
            timesByContent[contentKey(row)].append(row.createdAt);
    }
    // Sorting lets the search below move one cursor forward through the times of a key.
    for (QList<DateTime>& times : timesByContent)
        std::sort(times.begin(), times.end());
    QHash<QString, qsizetype> nextUnused;
    QStringList confirmed;
    for (const Message& entry : m_state) {
        if (storedIds.contains(entry.id)) {
            confirmed.append(entry.id);
            continue;
        }
        if (!hasContent(entry))
            continue;
        const QString key = contentKey(entry);
        const auto times = timesByContent.constFind(key);
        if (times == timesByContent.constEnd())
            continue;
        // A key seen for the first time starts at 0. The reference makes the advance carry over to
        // the next entry with the same text and sender.
        qsizetype& next = nextUnused[key];
        // With rows at 10:00 and 10:05 and entries at 10:01 and 10:06, the first entry skips 10:00
        // and takes 10:05; the second finds no row left and stays pending. The cursor never moves
        // back, so entries of one key are expected in order of creation.
        while (next < times->size() && times->at(next) < entry.createdAt)
            ++next;
        // Only strictly earlier rows were skipped, so a row with the same time as the entry
        // confirms it.
        if (next < times->size()) {
            ++next;
            confirmed.append(entry.id);
        }
    }
    return confirmed;
}

QList<Message> UnifiedPendingMessages::combineWithDbMessages(const QList<Message>& stored)
{
    const QStringList confirmed = getConfirmedPendingIds(stored);
    const QSet<QString> confirmedSet(confirmed.cbegin(), confirmed.cend());
    QList<Message> combined = stored;
    // The const view keeps the loop from detaching the implicitly shared list.
    for (const Message& entry : std::as_const(m_state))
        if (!confirmedSet.contains(entry.id))
            combined.append(entry);
    if (!confirmed.isEmpty()) {
        QPointer<UnifiedPendingMessages> self(this);
        // The state is not changed during the caller's redraw, as the removal emits changed().
        // Another redraw within the delay schedules the same ids again; the later run finds them
        // gone and emits nothing. With this as context, the timer does not fire once the holder is
        // destroyed.
        QTimer::singleShot(kRemovalDelayMs, this, [self, confirmed] {
            if (self) {
                // QCoro tasks start at once and this one never suspends, so the removal is
                // complete before the task goes out of scope.
                QCoro::Task<void> removal = self->removePendingMessages(confirmed);
                Q_UNUSED(removal);
            }
        });
    }
    return combined;
}

QCoro::Task<void> UnifiedPendingMessages::removePendingMessages(QStringList messageIds)
{
    removeNow(messageIds);
    co_return;
}

void UnifiedPendingMessages::removeNow(const QStringList& messageIds)
{
    if (messageIds.isEmpty())
        return;
    // A stored row that follows may carry other bars than its pending entry.
    for (const QString& id : messageIds)
        VoiceWaveformCache::clear(id);
    Logger::debug(QStringLiteral("✅ UNIFIED PENDING: Removing ") + QString::number(messageIds.size())
                  + QStringLiteral(" confirmed messages"));
    const QSet<QString> gone(messageIds.cbegin(), messageIds.cend());
    QList<Message> kept;
    kept.reserve(m_state.size());
    for (const Message& entry : std::as_const(m_state))
        if (!gone.contains(entry.id))
            kept.append(entry);
    // Equal sizes mean no id matched; skipping the update then spares the watchers a needless
    // redraw.
    if (kept.size() != m_state.size())
        setEntries(std::move(kept));
}

void UnifiedPendingMessages::clearAll()
{
    Logger::debug(QStringLiteral("🧹 UNIFIED PENDING: Clearing all pending messages"));
    // Emits changed() even when the list was already empty.
    setEntries({});
}

const ProviderFamily<UnifiedPendingMessages> unifiedPendingMessagesProvider(
    "unifiedPendingMessagesProvider", ProviderLifetime::AutoDispose,
    [](ProviderScope&, const QString&) { return std::make_unique<UnifiedPendingMessages>(); });

std::shared_ptr<UnifiedPendingMessages> watchUnifiedPendingMessages(ProviderScope& scope)
{
    return scope.watch(unifiedPendingMessagesProvider, QString());
}
