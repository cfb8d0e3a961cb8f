/*
 * Moves stored message statuses forward by rank and tells the backend about changes of local
 * origin. A single change passes from updateMessageStatus through runUpdate, which runs, delays or
 * queues it by message id, into a store transaction and then to the delivery service. Batches
 * share one transaction and gather their read acknowledgements into one list. What is owed to the
 * backend is recorded in the retry queue within the same transaction as the status. The coroutines
 * hold the shared State rather than the manager, and the update paths compare its lifetime after a
 * wait to notice a dispose.
 */
#include "services/messaging/message_status_manager.h"
#include "utils/failure_text.h"

#include "database/app_database.h"
#include "models/message_status.h"
#include "services/messaging/delivery_acknowledgment_service.h"
#include "services/messaging/status_retry_queue_service.h"
#include "services/store/database_service.h"
#include "utils/clock.h"
#include "utils/completion_signal.h"
#include "utils/logger.h"
#include "utils/unhandled_errors.h"

#include <QCoroTimer>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>
#include <exception>
#include <vector>

namespace {

// A change queued behind a running one, with the result its caller awaits.
struct Waiting {
    StatusUpdate update;
    CompletionSignal done;
    // Set before done completes, because the awaiting coroutine reads it when it resumes. It is
    // false for a change that a newer one replaced or that dispose cancelled.
    bool result = false;
    // Owned by the entry, so that resetting it destroys the timer and with it the delayed run.
    std::unique_ptr<QTimer> timer;
};

// What one change found and did inside its transaction.
struct TransactionOutcome {
    bool found = false;
    // The status before the change, also when the change was written, so that the log can show
    // both ends.
    QString stored;
    // Whose message it is, for an acknowledgement that must be retried.
    QString senderId;
    QString conversationId;
    // Passed the rank rule or was forced. The row may still be unchanged, since the store's guard
    // is tested afterwards.
    bool accepted = false;
    bool written = false;
};

// The manager's own order, one below the store's for every status it knows
// ("failed" and "pending" at -1, "sending" 0 … "read" 3), and a text it does
// not know as "sending". The store's guard still keeps its own order.
int managerRank(const QString& status)
{
    // An unknown stored text counts as 0, so "failed" at -1 does not pass the rule against it,
    // while "read" at 3 does.
    return MessageStatus::fromName(status) ? MessageStatus::rank(status) - 1 : 0;
}

// The rank rule without its log lines (it also runs on the database worker).
bool acceptsChange(const QString& stored, const QString& requested, StatusUpdateSource source)
{
    // Stored "sending" (0) and requested "read" (3) pass from any source. Stored "read" and
    // requested "read" tie at 3 and pass from reconciliation alone. Stored "read" and requested
    // "sending" fail from every source.
    const int storedRank = managerRank(stored);
    const int requestedRank = managerRank(requested);
    return requestedRank > storedRank
           || (requestedRank == storedRank && source == StatusUpdateSource::reconciliation);
}

std::optional<DateTime> storeTime(const std::optional<QDateTime>& time)
{
    // An invalid time counts as none, so that applyStatusChange can fall back to the present
    // moment for an acknowledged status.
    if (!time || !time->isValid())
        return std::nullopt;
    return DateTime::fromQDateTime(time->toUTC());
}

// One message's change inside a store transaction (on the database worker),
// from its state as read (none: not stored), which follows the change.
TransactionOutcome applyStatusChange(DatabaseSession& session, DatabaseSession::MessageState* state, const QString& id,
                                     const QString& status, bool force, StatusUpdateSource source,
                                     const std::optional<DateTime>& time)
{
    TransactionOutcome result;
    // A message that is not stored leaves found false, which callers treat differently from a
    // refused change.
    if (!state)
        return result;
    result.found = true;
    result.stored = state->status;
    result.senderId = state->senderId;
    result.conversationId = state->conversationId;
    // Force skips the rank rule but not the guard below: forcing "sending" onto "read" ends with
    // accepted true and written false. A tie accepted from reconciliation ends the same way.
    result.accepted = force || acceptsChange(state->status, status, source);
    if (!result.accepted)
        return result;
    // The store's own guard still holds: never rewrite an equal or higher
    // status.
    if (MessageStatus::rank(state->status) >= MessageStatus::rank(status))
        return result;
    // The caller's time wins. Without one an acknowledged status is stamped now, and another
    // status goes to the store with no time.
    std::optional<DateTime> stamp = time;
    if (!stamp && MessageStatus::isAcknowledged(status))
        stamp = DateTime::nowUtc();
    session.updateMessageStatus(id, status, stamp);
    // A batch reads its states once, so a second change of the same message is ranked against this
    // value. Without the assignment it would be compared with the status from before the first
    // change.
    state->status = status;
    result.written = true;
    return result;
}

// The same for one message, read on its own.
TransactionOutcome applyStatusChange(DatabaseSession& session, const QString& id, const QString& status, bool force,
                                     StatusUpdateSource source, const std::optional<DateTime>& time)
{
    // Read inside the transaction, so the rank is compared with the row as it stands there and not
    // with an earlier copy. An id that is absent from the result becomes a null state.
    QHash<QString, DatabaseSession::MessageState> states = session.messageStatesOf({id});
    const auto it = states.find(id);
    return applyStatusChange(session, it == states.end() ? nullptr : &it.value(), id, status, force, source, time);
}

// An acknowledgement a status change of local origin makes this device owe.
struct OwedChange {
    QString id;
    QString status;
    // None when the caller gave no valid time; oweAcknowledgements then uses the moment passed to
    // it.
    std::optional<DateTime> time;
    QString senderId;
    QString conversationId;
};

qint64 nowMs()
{
    return Clock::current()->now().toMSecsSinceEpoch();
}

// Keeps the acknowledgements the changes owe in the retry queue, inside the
// transaction that moves their statuses, so that none is lost however the
// program ends before the backend took it. Only for messages of others.
void oweAcknowledgements(DatabaseSession& session, const QList<OwedChange>& changes, qint64 now)
{
    if (changes.isEmpty())
        return;
    // With no current user no message can be recognised as one's own, so each change in the list
    // is owed.
    const std::optional<User> me = session.getCurrentUser();
    QList<StatusRetryQueueService::QueuedStatus> owed;
    for (const OwedChange& change : changes) {
        if (me && change.senderId == me->id)
            continue;
        const QDateTime at = change.time ? change.time->toQDateTime() : QDateTime::fromMSecsSinceEpoch(now);
        owed.append(StatusRetryQueueService::QueuedStatus{
            change.id, change.status, at, StatusRetryQueueService::owedSource(change.status),
            QVariantMap{{QStringLiteral("senderId"), change.senderId}, {QStringLiteral("conversationId"), change.conversationId}}});
    }
    StatusRetryQueueService::oweInTransaction(session, owed, now);
}

} // namespace

struct MessageStatusManager::State {
    DatabaseService* databaseService = nullptr;
    // Null once the store is closed: an update resumed after that (from a
    // wait for its lock, say) touches nothing.
    QPointer<AppDatabase> database;
    std::shared_ptr<DeliveryAcknowledgmentService> deliveryService;
    std::shared_ptr<StatusRetryQueueService> retryQueue;
    // Ids with a change under way. An ordinary update queues behind such an id, an immediate one
    // waits once and then goes on.
    QSet<QString> updatesInProgress;
    // At most one waiting change for an id: a newer one takes the place of the older, whose caller
    // gets false.
    QHash<QString, std::shared_ptr<Waiting>> pendingUpdates;
    QSet<QString> failedAcknowledgements;
    // Set by dispose, cleared when the engine starts again; a change begun
    // before a disposal (its lifetime) writes and acknowledges nothing after
    // its next wait, even once the manager is open again.
    bool disposed = false;
    // Raised by dispose and left alone by reopen. A change begun at 4 finds 5 after a dispose and
    // a reopen, so endedSince(4) is true although disposed is false again.
    quint64 lifetime = 0;
    bool endedSince(quint64 began) const { return disposed || lifetime != began; }
};

namespace {

using State = MessageStatusManager::State;

// Declared ahead because the two call each other: runUpdate queues a change, and the queue's timer
// sends it back through runUpdate.
QCoro::Task<bool> runUpdate(std::shared_ptr<State> state, StatusUpdate update);

QCoro::Task<bool> processStatusUpdate(std::shared_ptr<State> state, StatusUpdate update, quint64 lifetime);

// Holds a change for kQueueDelayMs and then gives it to runUpdate again. If the message is still
// busy at that point it is queued afresh, so a caller may wait through several delays.
QCoro::Task<bool> queueStatusUpdate(std::shared_ptr<State> state, StatusUpdate update)
{
    // The older change is dropped, not merged. Its caller is released with false even if the newer
    // change later succeeds.
    if (auto earlier = state->pendingUpdates.take(update.messageId)) {
        earlier->timer.reset();
        earlier->result = false;
        earlier->done.complete();
    }
    auto waiting = std::make_shared<Waiting>();
    update.forceUpdate = false;
    waiting->update = update;
    waiting->timer = std::make_unique<QTimer>();
    waiting->timer->setSingleShot(true);
    // The timer belongs to waiting, so a strong capture in its slot would let waiting keep itself
    // alive.
    std::weak_ptr<State> weakState = state;
    std::weak_ptr<Waiting> weakWaiting = waiting;
    QObject::connect(waiting->timer.get(), &QTimer::timeout, [weakState, weakWaiting]() {
        auto state = weakState.lock();
        auto waiting = weakWaiting.lock();
        if (!state || !waiting)
            return;
        const QString id = waiting->update.messageId;
        // The entry may have been replaced or cleared since the timer started. Just the one still
        // in the map may run, but the caller of the other must be released too.
        if (state->pendingUpdates.value(id) != waiting) {
            waiting->result = false;
            waiting->done.complete();
            return;
        }
        // Removed before the run, because runUpdate may queue the change again. If the entry were
        // still in the map, queueStatusUpdate would take it for an older change and release its
        // caller with false too early.
        state->pendingUpdates.remove(id);
        // A timer slot cannot be awaited, so a coroutine is started and left to finish by itself.
        // The lambda captures nothing and takes both pointers as parameters: these are copied into
        // the coroutine's frame, while captures would die with the temporary closure at the end of
        // the statement.
        [](std::shared_ptr<State> state, std::shared_ptr<Waiting> waiting) -> QCoro::Task<void> {
            const bool result = co_await runUpdate(state, waiting->update);
            waiting->result = result;
            waiting->done.complete();
        }(state, waiting);
    });
    state->pendingUpdates.insert(update.messageId, waiting);
    waiting->timer->start(MessageStatusManager::kQueueDelayMs);
    // This frame's own pointer keeps waiting alive after the map has let it go, so the result can
    // still be read.
    co_await waiting->done;
    co_return waiting->result;
}

// Marks the message as busy while processStatusUpdate runs. That includes the acknowledgement to
// the backend, so ordinary updates of the same message stay queued until this is over too.
QCoro::Task<bool> runLocked(std::shared_ptr<State> state, StatusUpdate update, quint64 lifetime)
{
    state->updatesInProgress.insert(update.messageId);
    bool result = false;
    // No exception may get past the removal of the id below, or later ordinary updates of this
    // message would be queued again and again.
    try {
        result = co_await processStatusUpdate(state, update, lifetime);
    } catch (...) {
        result = false;
    }
    state->updatesInProgress.remove(update.messageId);
    co_return result;
}

// Picks one of three courses: run at once, wait briefly for a busy message and then run, or queue.
// Changes from realTime or reconciliation and forced ones stay out of the queue, so a newer change
// cannot replace them there.
QCoro::Task<bool> runUpdate(std::shared_ptr<State> state, StatusUpdate update)
{
    if (state->disposed)
        co_return false;
    // Noted before the first suspension, so that a dispose during any later wait shows as a
    // different number.
    const quint64 lifetime = state->lifetime;
    const bool immediate = update.source == StatusUpdateSource::realTime
                           || update.source == StatusUpdateSource::reconciliation || update.forceUpdate;
    if (immediate) {
        if (state->updatesInProgress.contains(update.messageId)) {
            Logger::info(QStringLiteral("🔒 STATUS MANAGER: Real-time update waiting for lock: %1").arg(update.messageId));
            // One wait of fixed length, not a loop: the change goes on afterwards even if the id
            // is still marked. The rank is compared within the transaction, so the status stored
            // at that moment decides.
            co_await QCoro::sleepFor(std::chrono::milliseconds(MessageStatusManager::kLockWaitMs));
            // Disposed meanwhile (a sign-out): the change is the ended account's.
            if (state->endedSince(lifetime))
                co_return false;
        }
        {
        const bool result = co_await runLocked(state, update, lifetime);
        co_return result;
    }
    }
    if (state->updatesInProgress.contains(update.messageId)) {
        Logger::info(QStringLiteral("🔒 STATUS MANAGER: Update already in progress for %1, queuing...").arg(update.messageId));
        {
        const bool result = co_await queueStatusUpdate(state, update);
        co_return result;
    }
    }
    {
        const bool result = co_await runLocked(state, update, lifetime);
        co_return result;
    }
}

// The row as it is now: none when it has gone since its change.
QCoro::Task<std::optional<TransactionOutcome>> rowForRemoteSync(std::shared_ptr<State> state, QString id)
{
    // The exception is caught and logged in syncStatusToRemote. A message that has gone is a
    // separate case and gives none.
    if (!state->databaseService || !state->database)
        throw std::runtime_error("the store is closed");
    const std::optional<Message> message = co_await state->databaseService->getMessageById(id);
    if (!message)
        co_return std::nullopt;
    TransactionOutcome row;
    row.found = true;
    row.stored = message->status;
    row.senderId = message->senderId;
    row.conversationId = message->conversationId;
    co_return row;
}

// known: the row as a batch's transaction found it; none reads it again.
QCoro::Task<void> syncStatusToRemote(std::shared_ptr<State> state, QString id, QString status,
                                     std::optional<QDateTime> timestamp, StatusUpdateSource source,
                                     std::optional<TransactionOutcome> known)
{
    try {
        Logger::info(QStringLiteral("🌐 STATUS MANAGER: Syncing %1 status to remote for %2").arg(status, id));
        // A batch hands its row over and spares this read; a single change passes none. The row
        // supplies the sender and the conversation for the retry entry.
        std::optional<TransactionOutcome> found = known;
        if (!found)
            found = co_await rowForRemoteSync(state, id);
        if (!found) {
            Logger::error(QStringLiteral("❌ STATUS MANAGER: Message %1 not found for remote sync").arg(id));
            co_return;
        }
        const TransactionOutcome row = *found;
        // Stays false without a delivery service, or for a status other than "delivered" and
        // "read", so these cases go the way of a failed sending.
        bool ok = false;
        std::shared_ptr<DeliveryAcknowledgmentService> delivery = state->deliveryService;
        // A retry must know whether the backend took it; every other delivery
        // is only queued, and a failed sending reaches the retry queue through
        // the delivery service's failure sink.
        if (delivery && status == QLatin1String("delivered") && source == StatusUpdateSource::retry)
            ok = co_await delivery->acknowledgeDeliveryNow(id);
        else if (delivery && status == QLatin1String("delivered"))
            ok = co_await delivery->acknowledgeDelivery(id);
        else if (delivery && status == QLatin1String("read"))
            ok = co_await delivery->acknowledgeRead(id);
        if (ok) {
            Logger::info(QStringLiteral("✅ STATUS MANAGER: Remote sync complete for %1").arg(id));
            co_return;
        }
        Logger::error(QStringLiteral("❌ STATUS MANAGER: Remote sync FAILED for %1 - %2 acknowledgment not sent").arg(id, status));
        // Recorded before the retry queue is tried, so acknowledgementFailed answers true even
        // when the queueing throws.
        state->failedAcknowledgements.insert(id);
        std::shared_ptr<StatusRetryQueueService> retryQueue = state->retryQueue;
        // The queue call needs a time. A change that came without one gets no entry here and has
        // at most the one made by oweAcknowledgements in the transaction.
        if (retryQueue && timestamp) {
            const QVariantMap metadata{{QStringLiteral("senderId"), row.senderId},
                                       {QStringLiteral("conversationId"), row.conversationId},
                                       {QStringLiteral("failure_reason"), status + QStringLiteral("_acknowledgment_service_failed")}};
            co_await retryQueue->queueStatusUpdate(id, metadata, status + QStringLiteral("_acknowledgment_failed"),
                                                   status, *timestamp);
            Logger::info(QStringLiteral("📤 STATUS MANAGER: Queued %1 status for retry: %2").arg(status, id));
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ STATUS MANAGER: EXCEPTION in sync status to remote for %1: %2")
                          .arg(id, failureText(std::current_exception())));
        Logger::error(QStringLiteral("❌ STATUS MANAGER: Stack trace: ") + UnhandledErrors::currentStack());
    }
}

// True means that the message was found and its transaction went through, even if the rank rule
// refused the change or the backend was not reached. False means a message that is not stored, a
// store failure, or a dispose in between.
QCoro::Task<bool> processStatusUpdate(std::shared_ptr<State> state, StatusUpdate update, quint64 lifetime)
{
    const QString sourceName = statusUpdateSourceName(update.source);
    Logger::info(QStringLiteral("📝 STATUS MANAGER: Processing ATOMIC update for %1: %2 (source: %3)")
                     .arg(update.messageId, update.status, sourceName));
    // Disposed while it waited: the change is the ended account's.
    if (state->endedSince(lifetime))
        co_return false;
    TransactionOutcome outcome;
    try {
        // Copies for the transaction body, which runs on the database worker and captures by
        // value, so that it shares no data with this coroutine.
        const QString id = update.messageId;
        const QString status = update.status;
        const bool force = update.forceUpdate;
        const StatusUpdateSource source = update.source;
        std::optional<DateTime> time = storeTime(update.timestamp);
        // Depends on status and source, not on the outcome. If the row is already "read", a
        // "delivered" that must be acknowledged is still owed although the row stays as it is.
        const bool owes = state->retryQueue && MessageStatusManager::shouldSyncToRemote(status, source);
        const qint64 now = nowMs();
        // The body is a named value: g++ 12 mishandles a capturing temporary
        // that lives across a suspension.
        const auto body = [id, status, force, source, time, owes, now](DatabaseSession& session) {
            TransactionOutcome changed = applyStatusChange(session, id, status, force, source, time);
            if (owes && changed.found)
                oweAcknowledgements(session, {OwedChange{id, status, time, changed.senderId, changed.conversationId}}, now);
            return changed;
        };
        if (!state->databaseService || !state->database)
            throw std::runtime_error("the store is closed");
        outcome = co_await state->databaseService->database().transaction(body);
        // Comes after the transaction has returned. If it throws, control goes to the catch and
        // the queue is not told to expect entries that were never kept.
        if (owes && outcome.found && state->retryQueue)
            state->retryQueue->expectOwed();
    } catch (...) {
        Logger::error(QStringLiteral("❌ STATUS MANAGER: Failed to update status for %1: %2")
                          .arg(update.messageId, failureText(std::current_exception())));
        co_return false;
    }
    if (!outcome.found) {
        Logger::warning(QStringLiteral("⚠️ STATUS MANAGER: Message %1 not found in local database").arg(update.messageId));
        co_return false;
    }
    // Disposed while the store wrote: the ended account's change is not
    // acknowledged with whatever session comes next.
    if (state->endedSince(lifetime))
        co_return false;
    if (outcome.accepted) {
        // The decision was taken inside the transaction, so the return value is ignored. Forced
        // changes are left out, because their ranks could produce a line about a rejection that
        // did not happen.
        if (!update.forceUpdate)
            MessageStatusManager::shouldUpdateStatus(outcome.stored, update.status, update.source); // its log line
        Logger::info(QStringLiteral("✅ STATUS MANAGER: ATOMIC update complete for %1: %2 → %3")
                         .arg(update.messageId, outcome.stored, update.status));
    } else {
        Logger::info(QStringLiteral("⏭️ STATUS MANAGER: Skipping database update for %1: %2 >= %3 (source: %4)")
                         .arg(update.messageId, outcome.stored, update.status, sourceName));
    }
    // A row that is already "read" can get a "delivered" from a retry: nothing is written, yet the
    // backend still has to hear of the delivery, so accepted is not tested here.
    if (MessageStatusManager::shouldSyncToRemote(update.status, update.source)) {
        Logger::info(QStringLiteral("🌐 STATUS MANAGER: Remote sync needed for %1 (even if DB update was skipped)")
                         .arg(update.messageId));
        try {
            co_await syncStatusToRemote(state, update.messageId, update.status, update.timestamp, update.source,
                                        std::nullopt);
        } catch (...) {
            Logger::error(QStringLiteral("❌ STATUS MANAGER: CRITICAL - Remote sync crashed: %1")
                              .arg(failureText(std::current_exception())));
        }
    }
    co_return true;
}

} // namespace

// The delivery service and the retry queue may be null. Without the first, acknowledgements count
// as failed; without the second, nothing is recorded as owed.
MessageStatusManager::MessageStatusManager(DatabaseService* databaseService,
                                           std::shared_ptr<DeliveryAcknowledgmentService> deliveryService,
                                           std::shared_ptr<StatusRetryQueueService> retryQueue, QObject* parent)
    : QObject(parent), m_state(std::make_shared<State>())
{
    m_state->databaseService = databaseService;
    // Guarded by a QPointer, which turns null when the database object is destroyed. The raw
    // databaseService pointer gives no such sign, so single updates test both before they use the
    // store.
    m_state->database = databaseService ? &databaseService->database() : nullptr;
    m_state->deliveryService = std::move(deliveryService);
    m_state->retryQueue = std::move(retryQueue);
}

// Running coroutines share State and can outlive the manager. Disposing here releases the queued
// callers and lets the running updates stop at their next lifetime check.
MessageStatusManager::~MessageStatusManager()
{
    dispose();
}

// The same rule as acceptsChange, with log lines. The two must stay in step, or the log would
// contradict what the transaction did. A tie from a source other than reconciliation is refused
// without a line.
bool MessageStatusManager::shouldUpdateStatus(const QString& stored, const QString& requested, StatusUpdateSource source)
{
    const int storedRank = managerRank(stored);
    const int requestedRank = managerRank(requested);
    if (requestedRank > storedRank) {
        Logger::info(QStringLiteral("✅ FORWARD PROGRESSION: Accepting %1 → %2").arg(stored, requested));
        return true;
    }
    if (requestedRank == storedRank && source == StatusUpdateSource::reconciliation) {
        Logger::info(QStringLiteral("🔄 IDEMPOTENT: Re-applying same status %1 from reconciliation").arg(requested));
        return true;
    }
    if (requestedRank < storedRank)
        Logger::info(QStringLiteral("⛔ BACKWARD: Rejecting regression from %1 to %2").arg(stored, requested));
    return false;
}

// Changes from realTime and sync are not reported back to the backend. From the other sources an
// acknowledged status is, whether or not the stored row moved.
bool MessageStatusManager::shouldSyncToRemote(const QString& status, StatusUpdateSource source)
{
    if (!MessageStatus::isAcknowledged(status))
        return false;
    return source != StatusUpdateSource::realTime && source != StatusUpdateSource::sync;
}

// Not a coroutine itself: it passes the shared state on, so the returned task does not need the
// manager to stay alive. QCoro tasks start at the call, so the work begins before the caller
// awaits it.
QCoro::Task<bool> MessageStatusManager::updateMessageStatus(QString messageId, QString status,
                                                            StatusUpdateSource source, bool forceUpdate,
                                                            std::optional<QDateTime> timestamp)
{
    // A named value: g++ 12 destroys a braced temporary argument of a
    // coroutine twice.
    StatusUpdate update;
    update.messageId = std::move(messageId);
    update.status = std::move(status);
    update.source = source;
    update.timestamp = std::move(timestamp);
    update.forceUpdate = forceUpdate;
    return runUpdate(m_state, update);
}

// For a single change this holds until its acknowledgement has been dealt with, for a batch just
// until its transaction has ended.
bool MessageStatusManager::isLocked(const QString& messageId) const
{
    return m_state->updatesInProgress.contains(messageId);
}

// True while a change sits out its delay. Once the timer fires the entry is gone, and the run
// shows in isLocked instead.
bool MessageStatusManager::hasPendingUpdate(const QString& messageId) const
{
    return m_state->pendingUpdates.contains(messageId);
}

// Filled by syncStatusToRemote. A list of reads that acknowledgeReadRows could not send is not
// recorded here.
bool MessageStatusManager::acknowledgementFailed(const QString& messageId) const
{
    return m_state->failedAcknowledgements.contains(messageId);
}

// Leaves lifetime as dispose raised it, so that new calls are accepted while changes from before
// the disposal stay ended.
void MessageStatusManager::reopen()
{
    m_state->disposed = false;
}

// Releases the queued callers with false and lets running updates end at their next check. A
// transaction already handed to the store is not stopped.
void MessageStatusManager::dispose()
{
    m_state->disposed = true;
    ++m_state->lifetime;
    // The loop works on a copy and the live containers are emptied first, so a released caller
    // that comes back to the manager finds no stale entries and cannot disturb the iteration.
    const auto pending = m_state->pendingUpdates;
    m_state->pendingUpdates.clear();
    m_state->updatesInProgress.clear();
    for (const std::shared_ptr<Waiting>& waiting : pending) {
        waiting->timer.reset();
        waiting->result = false;
        waiting->done.complete();
    }
}

namespace {

struct UnreadRow {
    QString id;
    QString senderId;
    QString conversationId;
};

// The read acknowledgements of many messages in one list; the ones the
// backend did not take go to the retry queue.
QCoro::Task<void> acknowledgeReadRows(std::shared_ptr<MessageStatusManager::State> state, QList<UnreadRow> rows,
                                      QDateTime readAt)
{
    try {
        QList<QVariantMap> entries;
        for (const UnreadRow& row : std::as_const(rows))
            entries.append(QVariantMap{{QStringLiteral("message_id"), row.id}, {QStringLiteral("sender_id"), row.senderId}});
        std::shared_ptr<DeliveryAcknowledgmentService> delivery = state->deliveryService;
        // One answer covers the whole list: a false sends each row to the retry queue, even if
        // just one was the cause. A missing delivery service is treated like a refusal.
        const bool ok = delivery && co_await delivery->acknowledgeBatchReadWithSenderIds(entries);
        if (ok) {
            Logger::info(QStringLiteral("✅ STATUS MANAGER: Remote batch sync successful"));
            co_return;
        }
        Logger::error(QStringLiteral("❌ STATUS MANAGER: Remote batch sync failed - will retry"));
        std::shared_ptr<StatusRetryQueueService> retryQueue = state->retryQueue;
        if (!retryQueue)
            co_return;
        for (const UnreadRow& row : std::as_const(rows)) {
            const QVariantMap metadata{{QStringLiteral("conversation_id"), row.conversationId},
                                       {QStringLiteral("batch_update"), true}};
            co_await retryQueue->queueStatusUpdate(row.id, metadata, QStringLiteral("batch_read_failed"),
                                                   QStringLiteral("read"), readAt);
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ STATUS MANAGER: Batch remote sync exception: %1")
                          .arg(failureText(std::current_exception())));
    }
}

} // namespace

// Counts the distinct messages found, not those changed. For the ids a, b, a two updates are made,
// the first a keeping its place; if b is not stored the result is 1, even when a already had the
// status.
QCoro::Task<int> MessageStatusManager::updateMessageStatuses(QStringList messageIds, QString status,
                                                             StatusUpdateSource source,
                                                             std::optional<QDateTime> timestamp)
{
    QList<StatusUpdate> updates;
    QSet<QString> seen;
    for (const QString& id : std::as_const(messageIds)) {
        if (seen.contains(id))
            continue;
        seen.insert(id);
        StatusUpdate update;
        update.messageId = id;
        update.status = status;
        update.source = source;
        update.timestamp = timestamp;
        updates.append(update);
    }
    const QList<StatusChangeOutcome> outcomes = co_await applyStatusChanges(updates);
    co_return static_cast<int>(std::count_if(outcomes.cbegin(), outcomes.cend(),
                                             [](const StatusChangeOutcome& outcome) { return outcome.found; }));
}

namespace {

// The changes of a batch that are free to go together, applied in one
// store transaction, in order.
QCoro::Task<QList<TransactionOutcome>> applyTogether(std::shared_ptr<State> state, QList<StatusUpdate> updates)
{
    struct Change {
        QString id;
        QString status;
        bool force;
        StatusUpdateSource source;
        std::optional<DateTime> time;
    };
    QList<Change> changes;
    changes.reserve(updates.size());
    bool owes = false;
    for (const StatusUpdate& update : std::as_const(updates)) {
        // Times are converted here, before the transaction, so the body carries finished values to
        // the worker.
        changes.append(Change{update.messageId, update.status, update.forceUpdate, update.source, storeTime(update.timestamp)});
        owes = owes || (state->retryQueue && MessageStatusManager::shouldSyncToRemote(update.status, update.source));
    }
    // Doubles as the test after the transaction: null when no change in the batch owes anything.
    // The copy also keeps the queue alive across the suspension.
    const std::shared_ptr<StatusRetryQueueService> retryQueue = owes ? state->retryQueue : nullptr;
    const qint64 now = nowMs();
    const auto body = [changes, owes, now](DatabaseSession& session) {
        QList<TransactionOutcome> results;
        QList<OwedChange> owed;
        results.reserve(changes.size());
        // Read together; a change written counts for the later ones of the same message.
        QStringList ids;
        ids.reserve(changes.size());
        for (const Change& change : changes)
            ids.append(change.id);
        QHash<QString, DatabaseSession::MessageState> states = session.messageStatesOf(ids);
        // Order matters for a message that occurs twice. With "sending" stored and changes to
        // "delivered" and then "read", the second finds "delivered", so both are written and the
        // outcomes report "sending" and "delivered" as stored.
        for (const Change& change : changes) {
            const auto state = states.find(change.id);
            results.append(applyStatusChange(session, state == states.end() ? nullptr : &state.value(), change.id,
                                             change.status, change.force, change.source, change.time));
            if (owes && results.last().found && MessageStatusManager::shouldSyncToRemote(change.status, change.source))
                owed.append(OwedChange{change.id, change.status, change.time, results.last().senderId,
                                       results.last().conversationId});
        }
        oweAcknowledgements(session, owed, now);
        return results;
    };
    // Gives one outcome for each update, at the same index. An exception from any of the changes
    // leaves the caller with no outcomes for the whole batch.
    QList<TransactionOutcome> outcomes = co_await state->databaseService->database().transaction(body);
    if (retryQueue)
        retryQueue->expectOwed();
    co_return outcomes;
}

// The acknowledgements of changes applied together: reads as one list,
// each delivery through the batching service.
QCoro::Task<void> acknowledgeTogether(std::shared_ptr<State> state, QList<StatusUpdate> updates,
                                      QList<TransactionOutcome> outcomes)
{
    QList<UnreadRow> reads;
    std::optional<QDateTime> readAt;
    // Outcomes and updates are matched by index. After a failed transaction the outcomes are
    // empty, so nothing is sent.
    for (qsizetype i = 0; i < outcomes.size() && i < updates.size(); ++i) {
        const StatusUpdate& update = updates.at(i);
        const TransactionOutcome& outcome = outcomes.at(i);
        if (!outcome.found || !MessageStatusManager::shouldSyncToRemote(update.status, update.source))
            continue;
        if (update.status == QLatin1String("read")) {
            reads.append(UnreadRow{update.messageId, outcome.senderId, outcome.conversationId});
            // The whole list goes out with one time, taken from the first read that has one: with
            // none, 10:00 and 10:05 in that order it is 10:00. If no read has a time, the present
            // moment is used.
            if (!readAt)
                readAt = update.timestamp;
        } else {
            co_await syncStatusToRemote(state, update.messageId, update.status, update.timestamp, update.source,
                                        outcome);
        }
    }
    if (!reads.isEmpty())
        co_await acknowledgeReadRows(state, reads, readAt.value_or(QDateTime::currentDateTime()));
}

} // namespace

namespace {

// Completes the signal however the scope is left.
struct CompletesOnExit {
    // May be null, for a caller that does not want to know when the store step is over.
    std::shared_ptr<CompletionSignal> signal;
    ~CompletesOnExit()
    {
        // After a batch has run, the signal has already been completed once, so complete() has to
        // tolerate a second call. This one serves the early return and the calls where nothing
        // could go together.
        if (signal)
            signal->complete();
    }
};

} // namespace

// The results line up with the updates by index. committed completes once the batch transaction
// has ended and before the acknowledgements, also when the transaction failed: it tells that the
// store step is over, not that it succeeded.
QCoro::Task<QList<StatusChangeOutcome>> MessageStatusManager::applyStatusChanges(QList<StatusUpdate> updates,
                                                                                std::shared_ptr<CompletionSignal> committed)
{
    std::shared_ptr<State> state = m_state;
    CompletesOnExit commitDone{committed};
    QList<StatusChangeOutcome> results(updates.size());
    if (state->disposed || updates.isEmpty())
        co_return results;
    const quint64 lifetime = state->lifetime;
    // A message with a change of its own under way or waiting goes the
    // single way, behind that change.
    QList<qsizetype> together;
    QList<qsizetype> alone;
    for (qsizetype i = 0; i < updates.size(); ++i) {
        const QString& id = updates.at(i).messageId;
        // The ids are marked in a later loop, so two changes of one free message within the same
        // call both go together and keep their order. Marking here would push the second one to
        // the single way.
        const bool locked = state->updatesInProgress.contains(id) || state->pendingUpdates.contains(id);
        (locked ? alone : together).append(i);
    }
    QList<StatusUpdate> batch;
    for (const qsizetype i : std::as_const(together)) {
        batch.append(updates.at(i));
        // There is no suspension between the test above and this mark, so no other coroutine on
        // this thread can claim the message in between.
        state->updatesInProgress.insert(updates.at(i).messageId);
    }
    Logger::info(QStringLiteral("📝 STATUS MANAGER: Processing batch update of %1 messages (source: %2)")
                     .arg(batch.size())
                     .arg(batch.isEmpty() ? QString() : statusUpdateSourceName(batch.first().source)));
    QList<TransactionOutcome> outcomes;
    if (!batch.isEmpty()) {
        try {
            // A failure is logged and goes no further, because the marks must still be removed and
            // the single changes below must still run.
            outcomes = co_await applyTogether(state, batch);
        } catch (...) {
            Logger::error(QStringLiteral("❌ STATUS MANAGER: Failed to update the status of %1 messages: %2")
                              .arg(batch.size())
                              .arg(failureText(std::current_exception())));
        }
        for (qsizetype k = 0; k < outcomes.size() && k < together.size(); ++k) {
            const TransactionOutcome& outcome = outcomes.at(k);
            // together maps batch positions back to the caller's. With four updates of which
            // number 2 is locked, together is 0, 1, 3, and the outcome at position 2 belongs in
            // results[3].
            results[together.at(k)] = StatusChangeOutcome{outcome.found, outcome.stored, outcome.written};
        }
        // The changes are in: a later change of these messages need not
        // wait for the acknowledgements, which may take a while.
        for (const StatusUpdate& update : std::as_const(batch))
            state->updatesInProgress.remove(update.messageId);
        if (committed)
            committed->complete();
        // After a dispose the committed statuses stay, but their acknowledgements are not sent
        // from here.
        if (!state->endedSince(lifetime))
            co_await acknowledgeTogether(state, batch, outcomes);
    }
    // The others wait for their own message's change side by side, not one
    // after another.
    std::vector<QCoro::Task<bool>> waiting;
    for (const qsizetype i : std::as_const(alone))
        waiting.push_back(runUpdate(state, updates.at(i)));
    for (std::size_t k = 0; k < waiting.size(); ++k) {
        const bool ran = co_await std::move(waiting[k]);
        // runUpdate returns nothing but a bool, so stored and written keep their defaults for
        // these messages.
        results[alone.at(static_cast<qsizetype>(k))].found = ran;
    }
    co_return results;
}

// Works without runUpdate: it neither marks ids nor compares ranks, and relies on the status
// filter of its query instead. False means that the store failed; a backend that did not take the
// reads still gives true.
QCoro::Task<bool> MessageStatusManager::markConversationAsRead(QString conversationId)
{
    std::shared_ptr<State> state = m_state;
    Logger::info(QStringLiteral("📖 STATUS MANAGER: Batch marking conversation %1 as read").arg(conversationId));
    QList<UnreadRow> rows;
    // One moment for the rows, the owed entries and the list sent to the backend, so that they
    // agree on when the messages were read.
    const DateTime readAt = DateTime::nowUtc();
    try {
        AppDatabase& database = state->databaseService->database();
        const SqlValues selectArgs{conversationId};
        // With no current user the inner SELECT yields NULL, the comparison is never true and no
        // row is chosen; the call then ends with true and changes nothing.
        const QList<QueryRow> selected = co_await database.customSelect(
            QStringLiteral("SELECT id, sender_id FROM messages WHERE conversation_id = ? "
                           "AND status IN ('sent', 'delivered') "
                           "AND sender_id != (SELECT id FROM users WHERE is_current_user = 1) "
                           "ORDER BY created_at ASC"),
            selectArgs);
        for (const QueryRow& row : selected)
            rows.append(UnreadRow{row.value(QStringLiteral("id")).toText(), row.value(QStringLiteral("sender_id")).toText(),
                                  conversationId});
        if (rows.isEmpty()) {
            Logger::info(QStringLiteral("✅ STATUS MANAGER: No messages to mark as read in conversation %1").arg(conversationId));
            co_return true;
        }
        Logger::info(QStringLiteral("📖 STATUS MANAGER: Marking %1 messages as read").arg(rows.size()));
        // The order follows the placeholders: first the time for read_at, then the ids. Three rows
        // give "?,?,?" in the list and four arguments in all.
        SqlValues args{SqlValue(readAt)};
        QStringList marks;
        for (const UnreadRow& row : std::as_const(rows)) {
            args.append(row.id);
            marks.append(QStringLiteral("?"));
        }
        const QString sql = QStringLiteral("UPDATE messages SET status = 'read', read_at = ? WHERE id IN (%1)")
                                .arg(marks.join(QLatin1Char(',')));
        // Built from the rows selected above, so the owed entries name the same messages as the
        // UPDATE. Without a retry queue the list stays empty and oweAcknowledgements returns at
        // once.
        QList<OwedChange> owed;
        if (state->retryQueue)
            for (const UnreadRow& row : std::as_const(rows))
                owed.append(OwedChange{row.id, QStringLiteral("read"), readAt, row.senderId, row.conversationId});
        const qint64 now = nowMs();
        const auto body = [sql, args, owed, now](DatabaseSession& session) {
            const int changed = session.customStatement(sql, args);
            oweAcknowledgements(session, owed, now);
            return changed;
        };
        const int changed = co_await database.transaction(body);
        if (state->retryQueue && !owed.isEmpty())
            state->retryQueue->expectOwed();
        Logger::info(QStringLiteral("✅ STATUS MANAGER: Marked %1 messages as read").arg(changed));
    } catch (...) {
        Logger::error(QStringLiteral("❌ STATUS MANAGER: Failed to batch mark conversation as read: %1")
                          .arg(failureText(std::current_exception())));
        co_return false;
    }

    // Reached after the transaction has succeeded. acknowledgeReadRows deals with its own
    // failures, so a refusal by the backend does not undo the local change or alter the result.
    co_await acknowledgeReadRows(state, rows, readAt.toQDateTime());
    Logger::info(QStringLiteral("✅ STATUS MANAGER: Batch read complete for %1 messages").arg(rows.size()));
    co_return true;
}
