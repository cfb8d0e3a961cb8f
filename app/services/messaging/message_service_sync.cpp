#include "services/messaging/message_service.h"
#include "utils/failure_text.h"

#include "backend/supabase_client.h"
#include "models/message_status.h"
#include "platform/preferences.h"
#include "services/messaging/sync_marks.h"
#include "services/messaging/sync_prevention_manager.h"
#include "services/messaging/sync_state_manager.h"
#include "services/store/database_service.h"
#include "utils/iso_time.h"
#include "utils/logger.h"

#include <QJsonArray>

#include <algorithm>
#include <vector>
#include <exception>

namespace {


QString localIsoText(const QDateTime& time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QList<QStringList> chunks(const QStringList& ids, int size)
{
    QList<QStringList> out;
    for (qsizetype i = 0; i < ids.size(); i += size)
        out.append(ids.mid(i, size));
    return out;
}

// Rows by creation time, each time parsed once; a row without a readable
// time keeps its place among its neighbours.
QList<QJsonObject> oldestFirst(const QList<QJsonObject>& rows)
{
    struct Keyed {
        std::optional<QDateTime> createdAt;
        qsizetype index;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i)
        keyed.push_back({IsoTime::parse(rows.at(i).value(QStringLiteral("created_at")).toString()), i});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return a.createdAt && b.createdAt ? *a.createdAt < *b.createdAt : false;
    });
    QList<QJsonObject> out;
    out.reserve(rows.size());
    for (const Keyed& k : keyed)
        out.append(rows.at(k.index));
    return out;
}

} // namespace

void MessageService::CatchUpMark::lower(const QDateTime& to)
{
    if (!time || to < *time)
        time = to;
    ++generation;
}

SyncMarks MessageService::syncMarks(const QString& userId) const
{
    return SyncMarks(m_context->preferences ? m_context->preferences() : nullptr, userId);
}

QCoro::Task<MessageService::StoredStart> MessageService::storedSyncStart(QString userId,
                                                                         std::optional<QString> conversationId)
{
    // The newest time the backend gave us (received rows, confirmed sends),
    // not the device clock of own messages.
    QString sql = QStringLiteral("SELECT MAX(server_timestamp) AS newest FROM messages WHERE server_timestamp IS NOT NULL");
    SqlValues args;
    if (conversationId) {
        sql += QStringLiteral(" AND conversation_id = ?");
        args.append(*conversationId);
    }
    const QList<QueryRow> rows = co_await m_databaseService->database().customSelect(sql, args);
    StoredStart start;
    if (!rows.isEmpty() && !rows.first().value(QStringLiteral("newest")).isNull()) {
        const DateTime newest = rows.first().value(QStringLiteral("newest")).toDateTime();
        start.time = newest.toQDateTime().addSecs(-kSyncMarginSeconds);
        co_return start;
    }
    start.time = syncMarks(userId).firstLoginTime();
    start.fromFirstLogin = start.time.has_value();
    co_return start;
}

QCoro::Task<void> MessageService::readStartBeforeJoin()
{
    QPointer<MessageService> self(this);
    const std::optional<QString> userId = currentUserId();
    if (!userId)
        co_return;
    if (m_catchUpMark.readsPending++ == 0)
        m_catchUpMark.readsDone = std::make_shared<CompletionSignal>();
    const std::shared_ptr<CompletionSignal> done = m_catchUpMark.readsDone;
    std::optional<QDateTime> start;
    try {
        start = (co_await storedSyncStart(*userId, std::nullopt)).time.value_or(QDateTime::currentDateTimeUtc());
    } catch (...) {
        Logger::warning(QStringLiteral("⚠️ SYNC: Could not read the start before the channel joins: %1")
                            .arg(failureText(std::current_exception())));
    }
    // Another account's start is not this one's.
    if (self && start && currentUserId() == userId)
        m_catchUpMark.lower(*start);
    if (self && --m_catchUpMark.readsPending > 0)
        co_return;
    done->complete();
}

QCoro::Task<MessageService::SyncStart> MessageService::syncStart(QString userId)
{
    QPointer<MessageService> self(this);
    // A start read before a join that is still on its way counts.
    if (m_catchUpMark.readsPending > 0) {
        const std::shared_ptr<CompletionSignal> reads = m_catchUpMark.readsDone;
        co_await *reads;
        if (!self)
            co_return SyncStart{};
    }
    SyncStart start;
    start.markGeneration = m_catchUpMark.generation;
    const std::optional<QDateTime> mark = m_catchUpMark.time;
    const StoredStart stored = co_await storedSyncStart(userId, std::nullopt);
    if (!self)
        co_return start;
    SyncMarks marks = syncMarks(userId);
    if (stored.time) {
        start.since = *stored.time;
        if (stored.fromFirstLogin)
            Logger::info(QStringLiteral("📱 REINSTALL: Syncing from first login time: %1").arg(IsoTime::toUtcText(*stored.time)));
    } else {
        start.since = QDateTime::currentDateTimeUtc();
        marks.setFirstLoginTime(start.since);
        Logger::info(QStringLiteral("🆕 FIRST LOGIN: Saved login timestamp, syncing from NOW onwards (no old messages)"));
    }
    start.holds = marks.holds();
    if (const std::optional<QDateTime> held = SyncMarks::earliest(start.holds); held && *held < start.since) {
        start.since = *held;
        Logger::info(QStringLiteral("⏪ SYNC: Starting at %1, the time of a message not stored yet (%2 held)")
                         .arg(IsoTime::toUtcText(*held))
                         .arg(start.holds.size()));
    }
    if (mark && *mark < start.since) {
        start.since = *mark;
        Logger::info(QStringLiteral("⏪ SYNC: Starting at %1, where the realtime channel may have missed messages")
                         .arg(IsoTime::toUtcText(*mark)));
    }
    co_return start;
}

QCoro::Task<MessageService::IncomingAnswer> MessageService::fetchIncomingSince(QString userId, QStringList conversations,
                                                                              QDateTime since)
{
    yorv::backend::SupabaseClient* backend = client();
    if (!backend)
        throw std::runtime_error("no backend client");
    IncomingAnswer fetched;
    const QString sinceText = IsoTime::toUtcText(since);
    for (const QStringList& chunk : chunks(conversations, kMaxIdsPerRequest)) {
        const yorv::backend::QueryBuilder query = backend->from(QStringLiteral("messages"))
                                                      .select(QStringLiteral("*"))
                                                      .in(QStringLiteral("conversation_id"), chunk)
                                                      .gte(QStringLiteral("created_at"), sinceText)
                                                      .eq(QStringLiteral("status"), QStringLiteral("sent"))
                                                      .neq(QStringLiteral("sender_id"), userId)
                                                      .order(QStringLiteral("created_at"));
        auto answer = co_await query.execute();
        if (!answer.ok())
            throw std::runtime_error(answer.error().toString().toStdString());
        // Each query is cut at the limit on its own: only a full answer may
        // have left rows out.
        const QJsonArray page = answer->rows();
        if (page.size() >= kBackendRowLimit)
            fetched.complete = false;
        for (const QJsonValue& row : page)
            fetched.rows.append(row.toObject());
    }
    co_return fetched;
}

QCoro::Task<MessageService::IncomingFetch> MessageService::fetchIncoming(QString userId, QStringList conversations,
                                                                         SyncStart start,
                                                                         QStringList pendingConversations)
{
    QPointer<MessageService> self(this);
    IncomingFetch fetched;
    QList<IncomingAnswer> answers;
    IncomingAnswer common = co_await fetchIncomingSince(userId, conversations, start.since);
    answers.append(std::move(common));
    // A conversation a background run could not synchronise is caught up
    // from its own stored messages: another conversation's newer ones say
    // nothing about it.
    for (const QString& conversation : std::as_const(pendingConversations)) {
        if (!self)
            co_return fetched;
        const StoredStart own = co_await storedSyncStart(userId, conversation);
        if (!own.time || *own.time >= start.since)
            continue;
        Logger::info(QStringLiteral("🔄 PENDING: Catching up conversation %1 from %2")
                         .arg(conversation, IsoTime::toUtcText(*own.time)));
        const QStringList one{conversation};
        IncomingAnswer caughtUp = co_await fetchIncomingSince(userId, one, *own.time);
        answers.append(std::move(caughtUp));
    }
    QList<QJsonObject> rows;
    for (const IncomingAnswer& answer : std::as_const(answers)) {
        fetched.complete = fetched.complete && answer.complete;
        for (const QJsonObject& row : answer.rows) {
            const QString id = row.value(QStringLiteral("id")).toString();
            if (fetched.returnedIds.contains(id))
                continue;
            fetched.returnedIds.insert(id);
            rows.append(row);
        }
    }
    fetched.rows = oldestFirst(rows);
    co_return fetched;
}

QCoro::Task<MessageService::CatchUpCounts> MessageService::receiveCatchUp(QList<QJsonObject> incoming)
{
    // Receiving is busy while a catch-up stores its rows: memory is not
    // given back in the middle of one.
    QPointer<MessageService> self(this);
    ++m_catchUpsRunning;
    m_idleRelease->busy();
    CatchUpCounts counts;
    try {
        QCoro::Task<CatchUpCounts> receiving = receiveCatchUpRows(incoming);
        counts = co_await std::move(receiving);
    } catch (...) {
        if (self)
            --m_catchUpsRunning;
        throw;
    }
    if (!self)
        co_return counts;
    --m_catchUpsRunning;
    m_idleRelease->handled(counts.added, receivingIdle());
    co_return counts;
}

QCoro::Task<MessageService::CatchUpCounts> MessageService::receiveCatchUpRows(QList<QJsonObject> incoming)
{
    QPointer<MessageService> self(this);
    const std::optional<AccountRun> run = accountRun();
    QStringList ids;
    ids.reserve(incoming.size());
    for (const QJsonObject& row : std::as_const(incoming))
        ids.append(row.value(QStringLiteral("id")).toString());
    CatchUpCounts counts;
    const QSet<QString> local = co_await m_databaseService->storedMessageIds(ids);
    if (!self)
        co_return counts;
    // Oldest first; a batch of rows is stored in one transaction.
    QList<QJsonObject> batch;
    QList<QJsonObject> storedBefore;
    for (const QJsonObject& row : std::as_const(incoming)) {
        const QString id = row.value(QStringLiteral("id")).toString();
        if (local.contains(id) || m_processedMessageIds.contains(id)) {
            if (local.contains(id))
                storedBefore.append(row);
            ++counts.skipped;
            continue;
        }
        ++counts.added;
        const Admission admission = admitIncoming(row);
        if (admission == Admission::admitted)
            batch.append(row);
        else if (admission == Admission::notResumed)
            counts.unstoredConversations.insert(row.value(QStringLiteral("conversation_id")).toString());
        if (batch.size() < kCatchUpBatch)
            continue;
        counts.unstoredConversations += co_await receiveCatchUpBatch(batch);
        if (!self)
            co_return counts;
        batch.clear();
    }
    if (!batch.isEmpty())
        counts.unstoredConversations += co_await receiveCatchUpBatch(batch);
    if (run && !storedBefore.isEmpty() && !outlived(self, *run))
        co_await acknowledgeStoredAgain(storedBefore, *run);
    co_return counts;
}

QCoro::Task<QSet<QString>> MessageService::receiveCatchUpBatch(QList<QJsonObject> batch)
{
    const QStringList released = co_await receiveAdmitted(batch);
    QSet<QString> unstored;
    for (const QJsonObject& row : std::as_const(batch))
        if (released.contains(row.value(QStringLiteral("id")).toString()))
            unstored.insert(row.value(QStringLiteral("conversation_id")).toString());
    co_return unstored;
}

QCoro::Task<int> MessageService::syncOwnStatuses(QString userId)
{
    QPointer<MessageService> self(this);
    const quint64 lifetime = m_lifetime;
    yorv::backend::SupabaseClient* backend = client();
    if (!backend)
        throw std::runtime_error("no backend client");
    const QList<Message> own = co_await m_databaseService->getSentMessagesNeedingStatusUpdate(userId);
    if (outlived(self, lifetime, userId))
        co_return 0;
    if (own.isEmpty()) {
        Logger::info(QStringLiteral("✅ PART 2 Complete: No sent messages need status updates"));
        co_return 0;
    }
    int updates = 0;
    QStringList ids;
    QHash<QString, QString> stored;
    for (const Message& message : own) {
        ids.append(message.id);
        stored.insert(message.id, message.status);
    }
    Logger::info(QStringLiteral("🔍 PART 2: Checking statuses of %1%2")
                     .arg(ids.mid(0, 5).join(QStringLiteral(", ")), ids.size() > 5 ? QStringLiteral("...") : QString()));
    for (const QStringList& chunk : chunks(ids, kMaxIdsPerRequest)) {
        const yorv::backend::QueryBuilder query = backend->from(QStringLiteral("messages"))
                                                      .select(QStringLiteral("id,status"))
                                                      .in(QStringLiteral("id"), chunk);
        auto answer = co_await query.execute();
        if (!answer.ok())
            throw std::runtime_error(answer.error().toString().toStdString());
        if (outlived(self, lifetime, userId))
            co_return updates;
        for (const QJsonValue& value : answer->rows()) {
            const QJsonObject row = value.toObject();
            const QString id = row.value(QStringLiteral("id")).toString();
            const QString remote = row.value(QStringLiteral("status")).toString();
            const QString local = stored.value(id);
            if (remote.isEmpty() || remote == local
                || (remote != QLatin1String("delivered") && remote != QLatin1String("read")))
                continue;
            Logger::info(QStringLiteral("📬 STATUS UPDATE: Message %1: %2 -> %3").arg(id, local, remote));
            co_await m_statusManager->updateMessageStatus(id, remote, StatusUpdateSource::sync);
            if (outlived(self, lifetime, userId))
                co_return updates;
            ++updates;
        }
    }
    co_return updates;
}

QCoro::Task<void> MessageService::settleSyncMarks(QString userId, SyncStart start, IncomingFetch fetched,
                                                  CatchUpCounts counts, QStringList pendingConversations)
{
    QPointer<MessageService> self(this);
    SyncMarks marks = syncMarks(userId);
    if (!start.holds.isEmpty()) {
        QStringList ids;
        for (const SyncMarks::Hold& hold : std::as_const(start.holds))
            ids.append(hold.messageId);
        const QSet<QString> stored = co_await m_databaseService->storedMessageIds(ids);
        if (!self)
            co_return;
        // Stored now, or no longer waiting on the backend for us (the query
        // started before it and left nothing out).
        QList<SyncMarks::Hold> settled;
        for (const SyncMarks::Hold& hold : std::as_const(start.holds))
            if (stored.contains(hold.messageId) || (fetched.complete && !fetched.returnedIds.contains(hold.messageId)))
                settled.append(hold);
        marks.release(settled);
        if (!settled.isEmpty())
            Logger::info(QStringLiteral("✅ SYNC: %1 held message(s) settled, %2 still held")
                             .arg(settled.size())
                             .arg(start.holds.size() - settled.size()));
    }
    if (m_catchUpMark.generation == start.markGeneration)
        m_catchUpMark.time.reset();
    QStringList synced;
    for (const QString& conversation : std::as_const(pendingConversations)) {
        if (counts.unstoredConversations.contains(conversation))
            Logger::info(QStringLiteral("⏳ PENDING: Conversation %1 stays on the retry list (a message was not stored)")
                             .arg(conversation));
        else
            synced.append(conversation);
    }
    marks.conversationsSynced(synced);
}

QCoro::Task<bool> MessageService::syncMessages(QStringList pendingConversations)
{
    QPointer<MessageService> self(this);
    yorv::platform::Preferences* preferences = m_context->preferences ? m_context->preferences() : nullptr;
    SyncStateManager::startSync(preferences);
    const std::optional<QString> userId = currentUserId();
    if (!userId) {
        Logger::info(QStringLiteral("❌ Sync failed: No current user"));
        SyncStateManager::endSync(preferences);
        co_return false;
    }
    if (SyncPreventionManager::isSyncBlockedForUser(*userId)) {
        Logger::info(QStringLiteral("🚫 Sync blocked for user %1 - user needs to generate encryption keys first").arg(*userId));
        SyncStateManager::endSync(preferences);
        co_return false;
    }
    // A sign-out or another account's sign-in meanwhile ends the run at
    // its next step: nothing more of it is stored or acknowledged.
    const quint64 lifetime = m_lifetime;
    bool ok = false;
    try {
        if (preferences) {
            if (const std::optional<QString> last = preferences->getString(QStringLiteral("last_successful_sync_") + *userId)) {
                if (IsoTime::parse(*last))
                    Logger::info(QStringLiteral("🕐 Last successful sync: %1").arg(*last));
                else
                    Logger::info(QStringLiteral("⚠️ Invalid last sync time, will use message-based sync"));
            }
        }
        QStringList conversations = co_await getUserConversations(*userId);
        if (outlived(self, lifetime, *userId))
            co_return false;
        Logger::info(QStringLiteral("📋 Syncing %1 conversations").arg(conversations.size()));
        for (const QString& id : conversations)
            Logger::info(QStringLiteral("  • %1").arg(id));
        for (const QString& id : std::as_const(pendingConversations))
            if (!conversations.contains(id))
                conversations.append(id);
        if (conversations.isEmpty()) {
            Logger::info(QStringLiteral("📭 No conversations to sync"));
            SyncStateManager::endSync(preferences);
            co_return true;
        }
        const SyncStart start = co_await syncStart(*userId);
        if (outlived(self, lifetime, *userId))
            co_return false;

        // Part 1: incoming messages not stored yet, oldest first.
        const IncomingFetch fetched = co_await fetchIncoming(*userId, conversations, start, pendingConversations);
        if (outlived(self, lifetime, *userId))
            co_return false;
        const CatchUpCounts counts = co_await receiveCatchUp(fetched.rows);
        if (outlived(self, lifetime, *userId))
            co_return false;
        Logger::info(QStringLiteral("✅ PART 1 Complete: %1 new incoming messages processed").arg(counts.added));

        // Part 2: statuses of own messages the peers may have changed.
        const int updates = co_await syncOwnStatuses(*userId);
        if (outlived(self, lifetime, *userId))
            co_return false;
        Logger::info(QStringLiteral("✅ Sync complete: %1 new messages, %2 status updates, %3 skipped")
                         .arg(counts.added)
                         .arg(updates)
                         .arg(counts.skipped));
        co_await settleSyncMarks(*userId, start, fetched, counts, pendingConversations);
        if (outlived(self, lifetime, *userId))
            co_return false;
        if (preferences)
            preferences->setString(QStringLiteral("last_successful_sync_") + *userId, localIsoText(QDateTime::currentDateTime()));
        ok = true;
    } catch (...) {
        Logger::info(QStringLiteral("❌ Sync failed: %1").arg(failureText(std::current_exception())));
    }
    SyncStateManager::endSync(preferences);
    co_return ok;
}

QCoro::Task<int> MessageService::applyRemoteStatuses(QStringList ids, QString label, bool force, QString logTag,
                                                     int attempts, std::chrono::milliseconds timeout)
{
    QPointer<MessageService> self(this);
    yorv::backend::SupabaseClient* backend = client();
    if (!backend)
        throw std::runtime_error("no backend client");
    const MessagingContext::RestCall call0 = [backend, ids]() {
            return backend->from(QStringLiteral("messages"))
                .select(QStringLiteral("id,status,delivered_at,read_at"))
                .in(QStringLiteral("id"), ids)
                .execute();
        };
    const MessagingQueryResult result = co_await guarded(label, call0, attempts, timeout);
    if (!result.ok())
        throw yorv::backend::BackendException(result.error());
    int changed = 0;
    for (const QJsonValue& value : result.value().toArray()) {
        if (!self)
            co_return changed;
        const QJsonObject row = value.toObject();
        const QString id = row.value(QStringLiteral("id")).toString();
        const QString remote = row.value(QStringLiteral("status")).toString();
        if (remote.isEmpty())
            continue;
        const std::optional<Message> local = co_await m_databaseService->database().getMessageById(id);
        if (!self || !local)
            continue;
        if (!MessageStatus::isForward(local->status, remote))
            continue;
        Logger::info(QStringLiteral("📝 %1: Updating %2: %3 → %4").arg(logTag, id, local->status, remote));
        co_await m_statusManager->updateMessageStatus(id, remote, StatusUpdateSource::reconciliation, force);
        ++changed;
    }
    co_return changed;
}

QCoro::Task<void> MessageService::reconcileMessageStatuses()
{
    QPointer<MessageService> self(this);
    const std::optional<QString> userId = currentUserId();
    if (!userId)
        co_return;
    try {
        Logger::info(QStringLiteral("🔍 RECONCILIATION: Checking for status inconsistencies"));
        const DateTime dayAgo =
            DateTime::fromMicrosecondsSinceEpoch(DateTime::nowUtc().microsecondsSinceEpoch() - 86400LL * 1000000);
        const SqlValues args{*userId, SqlValue(dayAgo)};
        const QList<QueryRow> rows = co_await m_databaseService->database().customSelect(
            QStringLiteral("SELECT id, status, created_at FROM messages WHERE sender_id = ? "
                           "AND status IN ('sending', 'sent', 'delivered') AND created_at > ? "
                           "ORDER BY created_at DESC LIMIT 50"),
            args);
        if (!self)
            co_return;
        if (rows.isEmpty()) {
            Logger::info(QStringLiteral("✅ RECONCILIATION: No messages needing status check"));
            co_return;
        }
        QStringList ids;
        for (const QueryRow& row : rows)
            ids.append(row.value(QStringLiteral("id")).toText());
        int changed = 0;
        try {
            changed = co_await applyRemoteStatuses(ids, QStringLiteral("reconcile_message_status"), false,
                                                   QStringLiteral("RECONCILIATION"));
        } catch (const std::exception& e) {
            Logger::error(QStringLiteral("❌ Failed to reconcile message status: %1").arg(QString::fromUtf8(e.what())));
            co_return;
        }
        if (changed == 0)
            Logger::info(QStringLiteral("✅ RECONCILIATION: All statuses in sync"));
        else
            Logger::info(QStringLiteral("✅ RECONCILIATION: Updated %1 message statuses").arg(changed));
    } catch (...) {
        Logger::error(QStringLiteral("❌ RECONCILIATION: Failed: %1").arg(failureText(std::current_exception())));
    }
}

QCoro::Task<void> MessageService::batchCheckRecentMessageStatuses(QString conversationId, QString userId)
{
    QPointer<MessageService> self(this);
    try {
        const DateTime recent =
            DateTime::fromMicrosecondsSinceEpoch(DateTime::nowUtc().microsecondsSinceEpoch() - 30LL * 1000000);
        const SqlValues args{conversationId, userId, SqlValue(recent)};
        const QList<QueryRow> rows = co_await m_databaseService->database().customSelect(
            QStringLiteral("SELECT id, status FROM messages WHERE conversation_id = ? AND sender_id = ? "
                           "AND created_at > ? AND status IN ('sent', 'delivered') "
                           "ORDER BY created_at DESC LIMIT 10"),
            args);
        if (!self || rows.isEmpty())
            co_return;
        Logger::info(QStringLiteral("🔍 BATCH CHECK: Checking %1 recent messages for status updates").arg(rows.size()));
        QStringList ids;
        for (const QueryRow& row : rows)
            ids.append(row.value(QStringLiteral("id")).toText());
        try {
            co_await applyRemoteStatuses(ids, QStringLiteral("batch_check_message_status"), true,
                                         QStringLiteral("BATCH UPDATE"));
        } catch (const std::exception& e) {
            Logger::error(QStringLiteral("❌ Failed to batch check message status: %1").arg(QString::fromUtf8(e.what())));
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ BATCH CHECK ERROR: %1").arg(failureText(std::current_exception())));
    }
}

QCoro::Task<void> MessageService::syncRecentConversationStatuses(QString conversationId)
{
    QPointer<MessageService> self(this);
    const std::optional<QString> userId = currentUserId();
    if (!userId)
        co_return;
    Logger::info(QStringLiteral("🔄 IMMEDIATE SYNC: Syncing status for recent messages in chat ") + conversationId);
    try {
        const DateTime hourAgo =
            DateTime::fromMicrosecondsSinceEpoch(DateTime::nowUtc().microsecondsSinceEpoch() - 3600LL * 1000000);
        const SqlValues args{conversationId, *userId, SqlValue(hourAgo)};
        const QList<QueryRow> rows = co_await m_databaseService->database().customSelect(
            QStringLiteral("SELECT id, status FROM messages WHERE conversation_id = ? AND sender_id = ? "
                           "AND status IN ('sending', 'sent', 'delivered') AND created_at > ? "
                           "ORDER BY created_at DESC LIMIT %1")
                .arg(kRecentStatusRows),
            args);
        if (!self)
            co_return;
        if (rows.isEmpty()) {
            Logger::info(QStringLiteral("✅ IMMEDIATE SYNC: No recent messages needing status check"));
            co_return;
        }
        Logger::info(QStringLiteral("🔍 IMMEDIATE SYNC: Checking %1 recent messages").arg(rows.size()));
        QStringList ids;
        for (const QueryRow& row : rows)
            ids.append(row.value(QStringLiteral("id")).toText());
        const int updated = co_await applyRemoteStatuses(ids, QStringLiteral("immediate_status_sync"), false,
                                                         QStringLiteral("IMMEDIATE SYNC"), 1, kRecentStatusTimeout);
        if (updated == 0)
            Logger::info(QStringLiteral("✅ IMMEDIATE SYNC: All statuses already up-to-date"));
        else
            Logger::info(QStringLiteral("✅ IMMEDIATE SYNC: Updated %1 message statuses instantly").arg(updated));
    } catch (...) {
        Logger::error(QStringLiteral("❌ IMMEDIATE SYNC: Failed: ") + failureText(std::current_exception()));
    }
}
