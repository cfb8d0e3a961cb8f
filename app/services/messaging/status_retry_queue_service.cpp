/*
 * Keeps status changes that are not finished yet in the table status_retry_queue and works them
 * off later. The source column splits the rows into status reports, which are applied locally and
 * end after a limited number of tries, and acknowledgements, which are sent to the backend and
 * have no such limit. Changes come in through keepInSession, either before a first sending or
 * after a failed one, and leave through settle or a pass. A pass runs from workOff to workOffRows
 * and sendAcknowledgements, started by the runner that the store's queue services share. The store
 * can close during any wait, so gone() is asked again after waits.
 */
#include "services/messaging/status_retry_queue_service.h"
#include "utils/failure_text.h"

#include "database/app_database.h"
#include "models/message_status.h"
#include "services/messaging/ack_batching_service.h"
#include "services/messaging/message_status_manager.h"
#include "services/messaging/status_retry_queue_runner.h"
#include "services/store/database_service.h"
#include "utils/clock.h"
#include "utils/logger.h"
#include "utils/uuid.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <exception>

namespace {

// One value is bound per id, so long lists are cut into slices to keep statements bounded. settle
// binds up to three values more, the source and two statuses, which makes 503.
constexpr qsizetype kIdsPerStatement = 500;

// Uses the same Clock as the runner's timer, so due times and the timer that waits for them agree.
qint64 nowMs()
{
    return Clock::current()->now().toMSecsSinceEpoch();
}

// A number stored as an integer or as its text; the fallback for anything
// else.
qint64 integerOf(const SqlValue& value, qint64 fallback)
{
    if (value.isText()) {
        bool ok = false;
        // The whole trimmed text has to be a number: " 42 " gives 42, while "4x" gives the
        // fallback.
        const qint64 parsed = value.toText().trimmed().toLongLong(&ok);
        return ok ? parsed : fallback;
    }
    return value.isNull() ? fallback : value.toInt64();
}

// Three gives "?,?,?". Only the marks enter the SQL text, the values are bound separately. Zero
// would leave an empty IN list, so the callers build a statement only for a slice that has
// elements.
QString placeholders(qsizetype count)
{
    QStringList marks;
    marks.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(QLatin1Char(','));
}

// One row of the table as this service reads it.
struct EntryRow {
    QString id;
    QString messageId;
    QString status;
    QString source;
    qint64 count = 0;
    // Epoch milliseconds from which a pass may take the entry.
    qint64 nextAt = 0;
    // The time of the status change itself, sent or applied along with it; it has no part in the
    // scheduling.
    qint64 timestamp = 0;
    bool acknowledgement() const { return StatusRetryQueueService::isAcknowledgement(source); }
    int rank() const { return MessageStatus::rank(status); }

    static EntryRow of(const QueryRow& row, qint64 now)
    {
        EntryRow entry;
        entry.id = row.value(QStringLiteral("id")).toText();
        entry.messageId = row.value(QStringLiteral("message_id")).toText();
        entry.status = row.value(QStringLiteral("target_status")).toText();
        entry.source = row.value(QStringLiteral("source")).toText();
        // Negative counts are raised to 0, because keepOne uses -1 to mean that no entry was seen.
        entry.count = std::max<qint64>(0, integerOf(row.value(QStringLiteral("retry_count")), 0));
        // An entry without a readable due time counts as due now, so it cannot be stranded.
        entry.nextAt = integerOf(row.value(QStringLiteral("next_retry_at")), now);
        entry.timestamp = integerOf(row.value(QStringLiteral("target_timestamp")), now);
        return entry;
    }
};

// How a change reaches the queue: about to be sent, or after a try failed.
enum class Arrival { owed, failed };

QString metadataText(const QVariantMap& metadata)
{
    // An empty map is stored as "{}", not as null.
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(metadata)).toJson(QJsonDocument::Compact));
}

void insertEntry(DatabaseSession& session, const StatusRetryQueueService::QueuedStatus& change, qint64 count,
                 qint64 nextAt, qint64 now)
{
    // A row that replaces another gets a new id. A pass that still holds the old id therefore
    // cannot delete or reschedule the new row by mistake.
    session.customStatement(QStringLiteral("INSERT INTO status_retry_queue (id, message_id, target_status, target_timestamp, "
                                           "retry_count, next_retry_at, source, metadata, created_at, updated_at) "
                                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                            {Uuid::generateV4(), change.messageId, change.status, change.timestamp.toMSecsSinceEpoch(),
                             count, nextAt, change.source, metadataText(change.metadata), now, now});
}

// The highest status per message and kind, in the order they came.
QList<StatusRetryQueueService::QueuedStatus> highestPerMessage(const QList<StatusRetryQueueService::QueuedStatus>& changes)
{
    QList<StatusRetryQueueService::QueuedStatus> wanted;
    QHash<QString, qsizetype> at;
    for (const StatusRetryQueueService::QueuedStatus& change : changes) {
        // The letter keeps a report and an acknowledgement of the same message apart, so neither
        // replaces the other.
        const QString key = change.messageId + (StatusRetryQueueService::isAcknowledgement(change.source) ? u'a' : u'r');
        const auto found = at.constFind(key);
        if (found == at.cend()) {
            // Holds a position rather than a pointer, since appending to the list can move its
            // elements.
            at.insert(key, wanted.size());
            wanted.append(change);
        } else if (MessageStatus::rank(change.status) >= MessageStatus::rank(wanted.at(*found).status)) {
            // At equal rank the later change wins, but it takes the place of the first. With
            // "delivered", "read", "delivered" for one message, the "read" stays, in first
            // position.
            wanted[*found] = change;
        }
    }
    return wanted;
}

// Keeps one change beside the entries its message has of the same kind.
void keepOne(DatabaseSession& session, const StatusRetryQueueService::QueuedStatus& change,
             const QList<EntryRow>& group, Arrival arrival, qint64 now)
{
    // Nothing is written when a higher status waits, so a failed try of the lower one does not
    // lengthen the higher one's wait either.
    const int rank = MessageStatus::rank(change.status);
    if (std::any_of(group.cbegin(), group.cend(), [rank](const EntryRow& row) { return row.rank() > rank; }))
        return; // a higher status of the message waits already and covers this one
    // Stays -1 only when the group is empty. Otherwise count and nextAt become the largest values
    // of the group, so replacing or merging rows never shortens a wait that was already earned.
    qint64 count = -1;
    qint64 nextAt = 0;
    const EntryRow* same = nullptr;
    for (const EntryRow& row : group) {
        count = std::max(count, row.count);
        nextAt = std::max(nextAt, row.nextAt);
        // Among copies of the same status the one with the most tries survives. The pointer stays
        // valid because group is not changed here; if it remains null, the loop below deletes the
        // whole group.
        if (row.rank() == rank && (!same || row.count > same->count))
            same = &row;
    }
    // Lower statuses (and copies an older version of this queue left) go.
    for (const EntryRow& row : group)
        if (&row != same)
            session.customStatement(QStringLiteral("DELETE FROM status_retry_queue WHERE id = ?"), {row.id});
    // A single row of the same status needs no write at all. A new higher status inherits from the
    // lower rows just deleted: if "delivered" had failed 3 times, "read" starts with 3 tries and
    // waits until the later of the old due time and the grace period from now. The grace period
    // leaves the first sending time to finish before a pass would send the same thing again.
    if (arrival == Arrival::owed) {
        // Owed again: what waits already stays as it is (its copies folded into it).
        if (same && group.size() > 1)
            session.customStatement(QStringLiteral("UPDATE status_retry_queue SET retry_count = ?, next_retry_at = ? WHERE id = ?"),
                                    {count, nextAt, same->id});
        else if (!same)
            insertEntry(session, change, std::max<qint64>(count, 0),
                        std::max(nextAt, now + StatusRetryQueueService::kOwedGraceMs), now);
        return;
    }
    // The failure that brought the change here is not counted: it starts with 0 tries and the
    // fixed first delay.
    if (!same && group.isEmpty()) {
        insertEntry(session, change, 0, now + StatusRetryQueueService::kFirstDelayMs, now);
        return;
    }
    // One more failed try of what waits already: its wait grows.
    const qint64 tries = count + 1;
    // With a count of 2 this is try 3, so the wait is 5 * 2^3 = 40 seconds unless the maximum is
    // lower. The limit of 64 keeps the conversion to int in range; the delay function clamps
    // further.
    const qint64 due = now + StatusRetryQueueService::retryDelaySeconds(static_cast<int>(std::min<qint64>(tries, 64))) * 1000;
    // Only lower statuses waited and they are deleted by now, so the higher one carries their
    // number of tries on.
    if (!same) {
        insertEntry(session, change, tries, due, now);
        return;
    }
    // The row takes over the source and metadata of the latest failure but keeps its first
    // target_timestamp. The source stays of the same kind, because the group was chosen by kind.
    session.customStatement(QStringLiteral("UPDATE status_retry_queue SET retry_count = ?, next_retry_at = ?, source = ?, "
                                           "metadata = ?, updated_at = ? WHERE id = ?"),
                            {tries, due, change.source, metadataText(change.metadata), now, same->id});
}

// Keeps the changes in one store job: one entry per message and kind.
void keepInSession(DatabaseSession& session, const QList<StatusRetryQueueService::QueuedStatus>& changes,
                   Arrival arrival, qint64 now)
{
    // Reduced to one change per message and kind first: the rows are read once per slice, so a
    // second change of the same kind would be judged against rows that the first had already
    // altered or deleted.
    const QList<StatusRetryQueueService::QueuedStatus> wanted = highestPerMessage(changes);
    for (qsizetype i = 0; i < wanted.size(); i += kIdsPerStatement) {
        const QList<StatusRetryQueueService::QueuedStatus> part = wanted.mid(i, kIdsPerStatement);
        SqlValues ids;
        for (const StatusRetryQueueService::QueuedStatus& change : part)
            ids.append(change.messageId);
        // Fetches both kinds of a message, which are separated below. A message with a report and
        // an acknowledgement puts its id in the list twice, and IN still returns each row once.
        const QList<QueryRow> rows = session.customSelect(
            QStringLiteral("SELECT * FROM status_retry_queue WHERE message_id IN (%1)").arg(placeholders(ids.size())), ids);
        QHash<QString, QList<EntryRow>> groups;
        for (const QueryRow& row : rows) {
            const EntryRow entry = EntryRow::of(row, now);
            groups[entry.messageId + (entry.acknowledgement() ? u'a' : u'r')].append(entry);
        }
        for (const StatusRetryQueueService::QueuedStatus& change : part) {
            const QChar kind = StatusRetryQueueService::isAcknowledgement(change.source) ? u'a' : u'r';
            // A message without rows gets an empty list here. The temporary list lives until
            // keepOne returns, so the pointer that function takes into it holds.
            keepOne(session, change, groups.value(change.messageId + kind), arrival, now);
        }
    }
}

// The acknowledged statuses at or below `status`: those a taken
// acknowledgement of it makes needless.
QStringList coveredBy(const QString& status)
{
    // "read" gives both statuses and "delivered" only itself. A status ranked below both gives an
    // empty list, and settle then deletes nothing.
    QStringList covered;
    for (const QString& lower : {QStringLiteral("delivered"), QStringLiteral("read")})
        if (MessageStatus::rank(lower) <= MessageStatus::rank(status))
            covered.append(lower);
    return covered;
}

using Store = StatusRetryQueueService::Store;

QCoro::Task<void> removeEntries(Store store, QStringList entryIds)
{
    // The store is asked before each slice, since it can close while the previous statement is
    // awaited. An empty list runs no statement.
    for (qsizetype i = 0; i < entryIds.size() && !store.gone(); i += kIdsPerStatement) {
        SqlValues args;
        for (const QString& id : entryIds.mid(i, kIdsPerStatement))
            args.append(id);
        co_await store.service->database().customStatement(
            QStringLiteral("DELETE FROM status_retry_queue WHERE id IN (%1)").arg(placeholders(args.size())), args);
    }
}

// One more failed try of each entry: a longer wait, or the end of a status
// report that has had its tries.
QCoro::Task<void> countFailedTries(Store store, QList<EntryRow> entries)
{
    if (entries.isEmpty() || store.gone())
        co_return;
    const qint64 now = nowMs();
    struct Counted {
        QString messageId;
        qint64 tries;
        // 0 marks an entry that was removed instead of rescheduled; the log messages below rely on
        // it.
        qint64 nextAt;
        bool acknowledgement;
    };
    // The job works on its own copies, so it does not depend on variables of the waiting
    // coroutine.
    const auto job = [entries, now](DatabaseSession& session) {
        QList<Counted> counted;
        for (const EntryRow& entry : entries) {
            const QList<QueryRow> rows = session.customSelect(
                QStringLiteral("SELECT retry_count FROM status_retry_queue WHERE id = ?"), {entry.id});
            if (rows.isEmpty())
                continue; // settled meanwhile
            // Counts on from the number stored now, not from the one read when the pass began,
            // because another failure may have been recorded during the sending.
            const qint64 tries = integerOf(rows.first().value(QStringLiteral("retry_count")), entry.count) + 1;
            // The limit applies to status reports only. An acknowledgement gets past it with any
            // count, and just its wait grows, up to the maximum delay.
            if (!entry.acknowledgement() && tries >= StatusRetryQueueService::kMaxRetries) {
                session.customStatement(QStringLiteral("DELETE FROM status_retry_queue WHERE id = ?"), {entry.id});
                counted.append(Counted{entry.messageId, tries, 0, false});
                continue;
            }
            const qint64 next =
                now + StatusRetryQueueService::retryDelaySeconds(static_cast<int>(std::min<qint64>(tries, 64))) * 1000;
            session.customStatement(
                QStringLiteral("UPDATE status_retry_queue SET retry_count = ?, next_retry_at = ?, updated_at = ? WHERE id = ?"),
                {tries, next, now, entry.id});
            counted.append(Counted{entry.messageId, tries, next, entry.acknowledgement()});
        }
        return counted;
    };
    // Logged only after the transaction has ended, so a failed one leaves no messages about
    // retries that were never stored.
    const QList<Counted> counted = co_await store.service->database().transaction(job);
    for (const Counted& entry : counted) {
        const QString at = QDateTime::fromMSecsSinceEpoch(entry.nextAt).toString(Qt::ISODateWithMs);
        if (entry.nextAt == 0)
            Logger::warning(QStringLiteral("⚠️ Max retries reached for %1, removing from queue").arg(entry.messageId));
        else if (entry.acknowledgement)
            Logger::info(QStringLiteral("🔄 Retry %1 for %2 scheduled at %3").arg(entry.tries).arg(entry.messageId, at));
        else
            Logger::info(QStringLiteral("🔄 Retry %1/%2 for %3 scheduled at %4")
                             .arg(entry.tries)
                             .arg(StatusRetryQueueService::kMaxRetries)
                             .arg(entry.messageId, at));
    }
}

QCoro::Task<void> cleanupOldEntries(Store store)
{
    if (store.gone())
        co_return;
    // Acknowledgements stay however old: only they are still owed.
    const SqlValues args{nowMs() - StatusRetryQueueService::kPurgeAgeMs, StatusRetryQueueService::kStatusReportSource};
    // Age is measured from created_at, which rescheduling leaves alone, so a report cannot escape
    // the purge by being retried.
    co_await store.service->database().customStatement(
        QStringLiteral("DELETE FROM status_retry_queue WHERE created_at < ? AND source = ?"), args);
}

// When the earliest entry left is due; none when nothing waits.
QCoro::Task<std::optional<qint64>> earliestDue(Store store)
{
    if (store.gone())
        co_return std::nullopt;
    // The same limit as in workOff's query. A report that has used up its tries must not set the
    // timer, as no pass would pick it up.
    const SqlValues args{StatusRetryQueueService::kStatusReportSource, StatusRetryQueueService::kMaxRetries};
    const QList<QueryRow> rows = co_await store.service->database().customSelect(
        QStringLiteral("SELECT MIN(next_retry_at) AS due FROM status_retry_queue WHERE source <> ? OR retry_count < ?"), args);
    // MIN over no rows still returns one row, with a null in it, so testing for an empty result
    // alone would not be enough.
    if (rows.isEmpty() || rows.first().value(QStringLiteral("due")).isNull())
        co_return std::nullopt;
    co_return integerOf(rows.first().value(QStringLiteral("due")), nowMs());
}

// The statuses of the entries whose message is stored, moved forward
// locally in one transaction: a status report as the channel's own change
// would move it, an acknowledgement's own status as synchronisation would
// (its sending is this queue's).
QCoro::Task<void> applyLocally(Store store, QList<EntryRow> entries)
{
    if (entries.isEmpty() || store.gone())
        co_return;
    QList<StatusUpdate> updates;
    for (const EntryRow& entry : std::as_const(entries)) {
        StatusUpdate update;
        update.messageId = entry.messageId;
        update.status = entry.status;
        // The two sources follow the two kinds: a report is treated as news from the live channel,
        // while an acknowledgement only brings the local row up to the status that is about to be
        // sent.
        update.source = entry.acknowledgement() ? StatusUpdateSource::sync : StatusUpdateSource::realTime;
        update.forceUpdate = !entry.acknowledgement(); // the rank rule of the store still holds
        update.timestamp = QDateTime::fromMSecsSinceEpoch(entry.timestamp);
        updates.append(update);
    }
    // This manager gets neither a delivery service nor a retry queue, so it has no means to send
    // or queue acknowledgements of its own while the pass is already handling them.
    MessageStatusManager manager(store.service, nullptr, nullptr);
    (void)co_await manager.applyStatusChanges(updates);
}

// Sends the acknowledgements of one status; each entry ends, or waits longer.
QCoro::Task<void> sendAcknowledgements(Store store, std::shared_ptr<MessagingContext> context, QPointer<QObject> owner,
                                       QList<EntryRow> entries, QString status)
{
    QList<PendingAck> acks;
    // The outcome of the sending names messages, not rows, so this leads back from a message to
    // its queue entry.
    QHash<QString, EntryRow> byMessage;
    for (const EntryRow& entry : std::as_const(entries)) {
        acks.append(PendingAck{entry.messageId, QDateTime::fromMSecsSinceEpoch(entry.timestamp)});
        byMessage.insert(entry.messageId, entry);
    }
    const AckBatchingService::SendOutcome sent = co_await AckBatchingService::send(owner, context, acks, status);
    // The sending can take long enough for the store to close. The rows then stay in the table for
    // a later pass.
    if (store.gone())
        co_return;
    // Taken and refused acknowledgements both end their rows: one is done, and repeating the other
    // would only be refused again.
    QStringList ended;
    for (const PendingAck& ack : sent.taken) {
        ended.append(byMessage.value(ack.messageId).id);
        Logger::info(QStringLiteral("✅ Successfully applied queued status: %1 -> %2").arg(ack.messageId, status));
    }
    for (const PendingAck& ack : sent.refused) {
        ended.append(byMessage.value(ack.messageId).id);
        Logger::warning(QStringLiteral("🚫 RETRY QUEUE: The %1 acknowledgement of %2 can never be taken (%3) - its entry ends")
                            .arg(status, ack.messageId, sent.refusals.value(ack.messageId)));
    }
    // Deleted only after the backend has answered. If the program stops in between, the
    // acknowledgement is sent twice rather than lost.
    co_await removeEntries(store, ended);
    QList<EntryRow> failed;
    for (const PendingAck& ack : sent.failed)
        failed.append(byMessage.value(ack.messageId));
    // What the backend neither took nor refused stays queued with one more try and a longer wait.
    co_await countFailedTries(store, failed);
}

// Every due entry once: status reports whose message is stored are applied,
// the others wait longer; acknowledgements whose message is stored are sent
// together, those whose message is gone end.
QCoro::Task<void> workOffRows(Store store, std::shared_ptr<MessagingContext> context, QPointer<QObject> owner,
                              QList<EntryRow> due)
{
    QStringList ids;
    for (const EntryRow& entry : std::as_const(due))
        ids.append(entry.messageId);
    // Asked once for all due entries, reports and acknowledgements alike, because whether the
    // message is stored decides the path of each.
    const QSet<QString> stored = co_await store.service->storedMessageIds(ids);
    QList<EntryRow> present;
    QList<EntryRow> reportsWaiting;
    QStringList ended;
    for (const EntryRow& entry : std::as_const(due)) {
        if (stored.contains(entry.messageId)) {
            present.append(entry);
        } else if (!entry.acknowledgement()) {
            // A report needs a row to change. Without one this pass counts as a failed try, so a
            // report whose message never appears ends at the retry limit.
            reportsWaiting.append(entry);
        } else {
            // Its message is gone: nothing is left to acknowledge.
            ended.append(entry.id);
            Logger::info(QStringLiteral("🗑️ RETRY QUEUE: %1 is no longer stored - its %2 acknowledgement is dropped")
                             .arg(entry.messageId, entry.status));
        }
    }
    // Runs before any deletion, so an exception here leaves the entries in the table. It also
    // brings the local status forward before the backend is told of it.
    co_await applyLocally(store, present);
    // Grouped by status because one sending carries a single status for its whole list.
    QHash<QString, QList<EntryRow>> acknowledgements;
    for (const EntryRow& entry : std::as_const(present)) {
        if (!entry.acknowledgement()) {
            ended.append(entry.id);
            Logger::info(QStringLiteral("✅ Successfully applied queued status: %1 -> %2").arg(entry.messageId, entry.status));
        } else if (MessageStatus::isAcknowledged(entry.status)) {
            acknowledgements[entry.status].append(entry);
        } else {
            // A status that cannot be acknowledged would stay in the queue for good, since
            // acknowledgements have no retry limit.
            ended.append(entry.id);
            Logger::warning(QStringLiteral("🚫 RETRY QUEUE: %1 cannot be acknowledged as \"%2\" - its entry ends")
                                .arg(entry.messageId, entry.status));
        }
    }
    co_await removeEntries(store, ended);
    co_await countFailedTries(store, reportsWaiting);
    // Deliveries first, so that a read never overtakes its delivery.
    for (const QString& status : {QStringLiteral("delivered"), QStringLiteral("read")}) {
        // Asked again for "read", because the store may have closed while the deliveries were
        // being sent.
        if (acknowledgements.contains(status) && !store.gone())
            co_await sendAcknowledgements(store, context, owner, acknowledgements.value(status), status);
    }
}

// Whether the queue may send now: a connection, and the store's own
// account signed in (never another account's acknowledgements under this
// one's session).
QCoro::Task<bool> maySend(Store store, std::shared_ptr<MessagingContext> context)
{
    // A context without a connection check counts as connected, whereas one without currentUserId
    // counts as signed out and stops the pass.
    if (store.gone() || (context->hasConnection && !context->hasConnection()))
        co_return false;
    const std::optional<QString> signedIn = context->currentUserId ? context->currentUserId() : std::nullopt;
    if (!signedIn)
        co_return false;
    const std::optional<User> owner = co_await store.service->getCurrentUser();
    // gone() is asked a second time because the store could close while its user was being read.
    co_return !store.gone() && owner && owner->id == *signedIn;
}

// One pass over the due entries. At the first pass on a store in this
// process, owed acknowledgements whose sending never failed are due too:
// their first sending most likely belonged to an earlier run of the
// program (one of this run's sent twice costs nothing: the backend takes a
// repeat as done). Those that failed keep their wait.
QCoro::Task<StatusRetryQueueRunner::Outcome> workOff(Store store, std::shared_ptr<MessagingContext> context,
                                                     QPointer<QObject> owner, bool firstPass)
{
    try {
        // The empty outcome reports no work done and no due time: the runner sets no timer, and
        // the next pass is still treated as the first.
        if (!co_await maySend(store, context))
            co_return StatusRetryQueueRunner::Outcome{};
        // The order follows the question marks of the query. On a first pass an owed entry with 0
        // tries is taken even if it is due in ten minutes, while one with 1 try waits for its
        // time.
        const SqlValues args{nowMs(),
                             firstPass ? 1 : 0,
                             StatusRetryQueueService::owedSource(QStringLiteral("delivered")),
                             StatusRetryQueueService::owedSource(QStringLiteral("read")),
                             StatusRetryQueueService::kMaxRetries,
                             StatusRetryQueueService::kStatusReportSource};
        // Acknowledgements are due however often they failed.
        const QList<QueryRow> rows = co_await store.service->database().customSelect(
            QStringLiteral("SELECT * FROM status_retry_queue WHERE (next_retry_at <= ? "
                           "OR (? = 1 AND source IN (?, ?) AND retry_count = 0)) "
                           "AND (retry_count < ? OR source <> ?) ORDER BY next_retry_at ASC"),
            args);
        if (!rows.isEmpty() && !store.gone()) {
            Logger::info(QStringLiteral("🔄 RETRY QUEUE: Processing %1 pending status updates").arg(rows.size()));
            const qint64 now = nowMs();
            QList<EntryRow> due;
            for (const QueryRow& row : rows)
                due.append(EntryRow::of(row, now));
            co_await workOffRows(store, context, owner, due);
            // Comes after the due entries, so an old report gets one more chance to be applied
            // before its age ends it.
            co_await cleanupOldEntries(store);
        }
        // Also asked when nothing was due, because later entries still need a timer.
        const std::optional<qint64> next = co_await earliestDue(store);
        // true is returned even if no row was due. That uses up the first pass, so owed entries
        // written afterwards wait out their grace period.
        co_return StatusRetryQueueRunner::Outcome{true, next};
    } catch (...) {
        Logger::error(QStringLiteral("❌ RETRY QUEUE: Error processing queue: %1").arg(failureText(std::current_exception())));
    }
    // The entries stay; the next trigger, or this wait, tries them again.
    co_return StatusRetryQueueRunner::Outcome{false, nowMs() + StatusRetryQueueService::kOwedGraceMs};
}

StatusRetryQueueRunner::Pass passOf(Store store, std::shared_ptr<MessagingContext> context, QPointer<QObject> owner)
{
    // Everything is captured by value, so the pass does not depend on the service that asked for
    // it. The context is kept alive by this copy, while owner is only watched.
    return [store, context, owner](bool firstPass) { return workOff(store, context, owner, firstPass); };
}

} // namespace

// A null databaseService is allowed. The store then counts as gone from the start, so passes end
// at once and owing a non-empty list throws.
StatusRetryQueueService::StatusRetryQueueService(DatabaseService* databaseService,
                                                 std::shared_ptr<MessagingContext> context)
    : m_store{databaseService, databaseService ? &databaseService->database() : nullptr}, m_context(std::move(context))
{
}

// This text is stored in the rows and tells the two kinds apart. If it changed, reports already
// queued would be read as acknowledgements.
const QString StatusRetryQueueService::kStatusReportSource = QStringLiteral("real_time_queue");

// Any other source counts as an acknowledgement, an unfamiliar or empty one included, so such rows
// are exempt from the retry limit and the purge by age.
bool StatusRetryQueueService::isAcknowledgement(const QString& source) { return source != kStatusReportSource; }

QString StatusRetryQueueService::owedSource(const QString& status)
{
    // "delivered" becomes "delivered_acknowledgment_owed". The first pass looks for exactly these
    // texts, so rows already stored depend on the spelling.
    return status + QStringLiteral("_acknowledgment_owed");
}

bool StatusRetryQueueService::Store::gone() const
{
    return !service || !database;
}

qint64 StatusRetryQueueService::retryDelaySeconds(int failedAttempts)
{
    // Doubles from 5 seconds: 0 gives 5, 1 gives 10, 3 gives 40, each cut to the maximum. The
    // clamp keeps negative values out of the shift and stops its growth at 5 * 2^20, far below
    // overflow.
    return std::min<qint64>(5LL << std::clamp(failedAttempts, 0, 20), kMaxDelaySeconds);
}

// Failures are logged and not passed on, so the caller cannot tell from the finished task whether
// the change was stored.
QCoro::Task<void> StatusRetryQueueService::queueStatusUpdate(QString messageId, QVariantMap metadata, QString source,
                                                             QString targetStatus, QDateTime timestamp)
{
    const Store store = m_store;
    try {
        // Thrown into the handler below, so a closed store is logged in the same way as a failed
        // transaction.
        if (store.gone())
            throw std::runtime_error("the store is closed");
        const QList<QueuedStatus> changes{QueuedStatus{messageId, targetStatus, timestamp, source, metadata}};
        const qint64 now = nowMs();
        const auto job = [changes, now](DatabaseSession& session) { keepInSession(session, changes, Arrival::failed, now); };
        co_await store.service->database().transaction(job);
        Logger::info(QStringLiteral("📤 Queued status update: %1 -> %2 (source: %3)").arg(messageId, targetStatus, source));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to queue status update for %1: %2")
                          .arg(messageId, failureText(std::current_exception())));
        co_return;
    }
    // Handles the due entries; the new one waits its first delay. Not
    // awaited: it may outlive this object and the store (it checks).
    if (!store.gone())
        requestPass();
}

// Lets its failures through, unlike queueStatusUpdate: a caller about to send must learn that
// nothing was recorded.
QCoro::Task<void> StatusRetryQueueService::oweAcknowledgements(QStringList messageIds, QString status,
                                                               QDateTime timestamp)
{
    const Store store = m_store;
    // Tested before the store, so an empty list succeeds even when the store is closed.
    if (messageIds.isEmpty())
        co_return;
    if (store.gone())
        throw std::runtime_error("the store is closed");
    QList<QueuedStatus> owed;
    for (const QString& id : std::as_const(messageIds))
        owed.append(QueuedStatus{id, status, timestamp, owedSource(status), {}});
    const qint64 now = nowMs();
    const auto job = [owed, now](DatabaseSession& session) { oweInTransaction(session, owed, now); };
    co_await store.service->database().transaction(job);
    // The timer is set after the commit, so a pass it starts can find the rows.
    if (!store.gone())
        expectOwed();
}

// Works in the caller's session, so the owed rows are committed or rolled back together with the
// status change that caused them. It sets no timer; expectOwed does that and belongs after the
// commit.
void StatusRetryQueueService::oweInTransaction(DatabaseSession& session, const QList<QueuedStatus>& owed, qint64 now)
{
    keepInSession(session, owed, Arrival::owed, now);
}

void StatusRetryQueueService::expectOwed()
{
    if (m_store.gone())
        return;
    StatusRetryQueueRunner& runner = StatusRetryQueueRunner::of(*m_store.database);
    // Starts no pass now: the sender has the grace period to finish and settle its rows. A timer
    // already set for an earlier time stays. The runner is the owner because it lives as long as
    // the store, which this service need not do.
    runner.expect(nowMs() + kOwedGraceMs, passOf(m_store, m_context, QPointer<QObject>(&runner)));
}

QCoro::Task<void> StatusRetryQueueService::settle(QList<PendingAck> taken, QList<PendingAck> refused, QString status)
{
    const Store store = m_store;
    try {
        const QList<PendingAck> settled = taken + refused;
        // A later status settles the earlier one too: once "read" is taken for a message, its
        // waiting "delivered" row goes as well. Status reports are left alone.
        const QStringList covered = coveredBy(status);
        for (qsizetype i = 0; i < settled.size() && !covered.isEmpty(); i += kIdsPerStatement) {
            if (store.gone())
                co_return;
            // The values are added in the order of the statement: the source, then the statuses,
            // then the message ids.
            SqlValues args{kStatusReportSource};
            for (const QString& each : covered)
                args.append(each);
            const QList<PendingAck> part = settled.mid(i, kIdsPerStatement);
            for (const PendingAck& ack : part)
                args.append(ack.messageId);
            co_await store.service->database().customStatement(
                QStringLiteral("DELETE FROM status_retry_queue WHERE source <> ? AND target_status IN (%1) AND message_id IN (%2)")
                    .arg(placeholders(covered.size()), placeholders(part.size())),
                args);
        }
        for (const PendingAck& ack : std::as_const(refused))
            Logger::warning(QStringLiteral("🚫 RETRY QUEUE: The %1 acknowledgement of %2 can never be taken - its entry ends")
                                .arg(status, ack.messageId));
    } catch (...) {
        // The entries stay and are sent once more: the backend takes a repeat.
        Logger::warning(QStringLiteral("⚠️ RETRY QUEUE: Could not settle %1 %2 acknowledgement(s): %3")
                            .arg(taken.size() + refused.size())
                            .arg(status, failureText(std::current_exception())));
    }
}

// Not a coroutine itself: it passes on the runner's task, which refers to copies rather than to
// this service. A closed store gives a task that is already finished.
QCoro::Task<void> StatusRetryQueueService::requestPass()
{
    if (m_store.gone())
        return []() -> QCoro::Task<void> { co_return; }();
    StatusRetryQueueRunner& runner = StatusRetryQueueRunner::of(*m_store.database);
    return runner.request(passOf(m_store, m_context, QPointer<QObject>(&runner)));
}

QCoro::Task<void> StatusRetryQueueService::processQueue()
{
    return requestPass();
}

QCoro::Task<void> StatusRetryQueueService::processQueueOnAppForeground()
{
    Logger::info(QStringLiteral("📱 APP FOREGROUND: Processing retry queue"));
    co_await requestPass();
}

// May come too early: the pass checks connection and account itself, and if either is missing it
// ends and leaves the entries for the next trigger.
QCoro::Task<void> StatusRetryQueueService::processQueueOnNetworkReconnect()
{
    Logger::info(QStringLiteral("🌐 NETWORK RECONNECT: Processing retry queue"));
    co_await requestPass();
}
