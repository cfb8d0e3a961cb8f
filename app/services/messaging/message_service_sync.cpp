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

#include <QElapsedTimer>
#include <QJsonArray>

#include <algorithm>
#include <deque>
#include <limits>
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

} // namespace

MessageService::CatchUpCounts& MessageService::CatchUpCounts::operator+=(const CatchUpCounts& other)
{
    added += other.added;
    skipped += other.skipped;
    unstoredConversations += other.unstoredConversations;
    unsettledConversations += other.unsettledConversations;
    marksKept = marksKept && other.marksKept;
    return *this;
}

SyncMarks MessageService::syncMarks(const QString& userId) const
{
    return SyncMarks(m_context->preferences ? m_context->preferences() : nullptr, userId);
}

QCoro::Task<bool> MessageService::startConversationMarks(QString userId)
{
    QPointer<MessageService> self(this);
    if (syncMarks(userId).started())
        co_return true;
    // Where the synchronisation started before conversations had marks, but
    // for each conversation on its own: no other conversation's newer rows
    // carry it past its own.
    const QList<QueryRow> rows = co_await m_databaseService->database().customSelect(
        QStringLiteral("SELECT conversation_id, MAX(server_timestamp) AS newest FROM messages "
                       "WHERE server_timestamp IS NOT NULL GROUP BY conversation_id"),
        {});
    if (!self)
        co_return false;
    SyncMarks::Marks initial;
    for (const QueryRow& row : rows) {
        const QString conversation = row.value(QStringLiteral("conversation_id")).toText();
        if (!conversation.isEmpty() && !row.value(QStringLiteral("newest")).isNull())
            initial.insert(conversation, row.value(QStringLiteral("newest")).toDateTime().toQDateTime());
    }
    if (!syncMarks(userId).startMarks(initial)) {
        Logger::error(QStringLiteral("❌ SYNC: Could not keep the conversations' synchronisation marks"));
        co_return false;
    }
    if (!initial.isEmpty())
        Logger::info(QStringLiteral("📍 SYNC: Marks of %1 conversation(s) start at their newest stored message")
                         .arg(initial.size()));
    co_return true;
}

QCoro::Task<MessageService::CatchUpPlan> MessageService::planCatchUp(QString userId, QStringList conversations)
{
    QPointer<MessageService> self(this);
    CatchUpPlan plan;
    co_await startConversationMarks(userId);
    if (!self)
        co_return plan;
    SyncMarks marks = syncMarks(userId);
    const SyncMarks::Marks kept = marks.marks().value_or(SyncMarks::Marks());
    std::optional<QDateTime> firstLogin = marks.firstLoginTime();
    if (!firstLogin) {
        // Kept at the account's first sign-in here; an account that came to
        // this store another way starts from its session's sign-in, by the
        // backend's clock.
        firstLogin = SyncMarks::signInTimeOf(client());
        if (!firstLogin) {
            firstLogin = Clock::current()->now();
            Logger::warning(QStringLiteral("⚠️ SYNC: The session tells no sign-in time - starting from this device's time"));
        }
        marks.setFirstLoginTime(*firstLogin);
        Logger::info(QStringLiteral("🆕 FIRST LOGIN: Saved login timestamp, syncing from NOW onwards (no old messages)"));
    }
    plan.holds = marks.holds();
    struct Start {
        QString conversation;
        QDateTime since;
    };
    std::vector<Start> starts;
    starts.reserve(conversations.size());
    int unmarked = 0;
    for (const QString& conversation : std::as_const(conversations)) {
        if (!kept.contains(conversation))
            ++unmarked;
        starts.push_back({conversation, SyncMarks::startOf(conversation, kept, *firstLogin, plan.holds)});
    }
    if (unmarked > 0)
        Logger::info(QStringLiteral("📱 REINSTALL: Syncing from first login time: %1 (%2 conversation(s) without a mark)")
                         .arg(IsoTime::toUtcText(*firstLogin))
                         .arg(unmarked));
    // Conversations of similar starts go together, so that one far behind
    // pulls back only the conversations grouped with it.
    std::stable_sort(starts.begin(), starts.end(), [](const Start& a, const Start& b) { return a.since < b.since; });
    for (std::size_t i = 0; i < starts.size(); i += kMaxIdsPerRequest) {
        CatchUpGroup group;
        group.since = starts.at(i).since;
        for (std::size_t j = i; j < std::min(starts.size(), i + kMaxIdsPerRequest); ++j)
            group.conversations.append(starts.at(j).conversation);
        plan.groups.append(group);
    }
    co_return plan;
}

QCoro::Task<QJsonArray> MessageService::fetchIncomingPage(QString userId, QStringList conversations, QDateTime since,
                                                          std::optional<PageBound> after)
{
    yorv::backend::SupabaseClient* backend = client();
    if (!backend)
        throw std::runtime_error("no backend client");
    yorv::backend::QueryBuilder query = backend->from(QStringLiteral("messages"))
                                            .select(QStringLiteral("*"))
                                            .in(QStringLiteral("conversation_id"), conversations)
                                            .eq(QStringLiteral("status"), QStringLiteral("sent"))
                                            .neq(QStringLiteral("sender_id"), userId);
    if (after) {
        // The rows after the previous page's last one: a later time, or the
        // same time and a later id. Rows acknowledged meanwhile shift nothing.
        using yorv::backend::FilterCondition;
        query.gte(QStringLiteral("created_at"), after->createdAt)
            .or_({FilterCondition::gt(QStringLiteral("created_at"), after->createdAt),
                  FilterCondition::gt(QStringLiteral("id"), after->id)});
    } else {
        query.gte(QStringLiteral("created_at"), IsoTime::toUtcText(since));
    }
    query.order(QStringLiteral("created_at")).order(QStringLiteral("id"));
    auto answer = co_await query.execute();
    if (!answer.ok())
        throw std::runtime_error(answer.error().toString().toStdString());
    co_return answer->rows();
}

QCoro::Task<MessageService::GroupCatchUp> MessageService::catchUpGroup(QString userId, CatchUpGroup group,
                                                                       RunEnd runEnd, qsizetype index)
{
    QPointer<MessageService> self(this);
    const quint64 lifetime = m_lifetime;
    // Held from the first page's fetch until its rows go to the store (or
    // the page is received); the pages after it do not wait again.
    const std::shared_ptr<AsyncMutex> preparing = m_catchUpPreparing;
    AsyncMutex::Guard held = co_await preparing->lock();
    const PreparingTurn turn = std::make_shared<PreparingTurnHeld>(PreparingTurnHeld{preparing, std::move(held)});
    if (*runEnd < index || outlived(self, lifetime, userId))
        co_return GroupCatchUp{};
    try {
        QCoro::Task<GroupCatchUp> paging = catchUpPages(std::move(userId), std::move(group), turn, runEnd, index);
        co_return co_await std::move(paging);
    } catch (...) {
        // The run ends with this group: the one started beside it goes no
        // further (it is told before this group's turn passes to it).
        *runEnd = std::min(*runEnd, index);
        throw;
    }
}

QCoro::Task<MessageService::GroupCatchUp> MessageService::catchUpPages(QString userId, CatchUpGroup group,
                                                                       PreparingTurn turn, RunEnd runEnd, qsizetype index)
{
    QPointer<MessageService> self(this);
    const quint64 lifetime = m_lifetime;
    GroupCatchUp done;
    const QSet<QString> members(group.conversations.cbegin(), group.conversations.cend());
    std::optional<PageBound> after;
    for (int page = 1;; ++page) {
        // An earlier group ended the run: this one is not settled, so it goes no further.
        if (*runEnd < index)
            co_return done;
        const QJsonArray answer = co_await fetchIncomingPage(userId, group.conversations, group.since, after);
        if (outlived(self, lifetime, userId))
            co_return done;
        // Only an answer without rows shows that none is left: the row cap
        // ("Max rows") may be any number, so a short answer proves nothing.
        if (answer.isEmpty()) {
            done.complete = true;
            co_return done;
        }
        QList<QJsonObject> rows;
        rows.reserve(answer.size());
        for (const QJsonValue& value : answer) {
            const QJsonObject row = value.toObject();
            const QString id = row.value(QStringLiteral("id")).toString();
            // Each page starts after the last row of the one before: a row
            // that comes again means the continuation lost its place.
            if (done.returnedIds.contains(id))
                throw std::runtime_error("a page of the catch-up went back over rows it had already returned");
            done.returnedIds.insert(id);
            rows.append(row);
            const std::optional<QDateTime> created = IsoTime::parse(row.value(QStringLiteral("created_at")).toString());
            if (!created)
                continue;
            if (!done.newestOverall || *done.newestOverall < *created)
                done.newestOverall = created;
            const QString conversation = row.value(QStringLiteral("conversation_id")).toString();
            if (members.contains(conversation)) {
                const auto newest = done.newest.constFind(conversation);
                if (newest == done.newest.cend() || *newest < *created)
                    done.newest.insert(conversation, *created);
            }
        }
        const CatchUpCounts counts = co_await receiveCatchUp(rows, turn);
        turn->giveBack();
        if (outlived(self, lifetime, userId))
            co_return done;
        done.counts += counts;
        // The next page starts after this one's last row, whose time is
        // passed on exactly as the backend wrote it (to the microsecond).
        const QJsonObject last = answer.last().toObject();
        after = PageBound{last.value(QStringLiteral("created_at")).toString(), last.value(QStringLiteral("id")).toString()};
        if (after->createdAt.isEmpty() || after->id.isEmpty())
            throw std::runtime_error("an answer ends in a row without a time or an id");
        Logger::info(QStringLiteral("📄 SYNC: Page %1 held %2 rows - fetching the next one").arg(page).arg(answer.size()));
    }
}

void MessageService::Settled::add(const Settled& other)
{
    holds += other.holds;
    for (auto it = other.marks.cbegin(); it != other.marks.cend(); ++it)
        if (const auto kept = marks.constFind(it.key()); kept == marks.cend() || *kept < it.value())
            marks.insert(it.key(), it.value());
}

QCoro::Task<std::optional<MessageService::Settled>> MessageService::settleCatchUpGroup(QString userId,
                                                                                      CatchUpGroup group,
                                                                                      GroupCatchUp done,
                                                                                      QList<SyncMarks::Hold> holds)
{
    QPointer<MessageService> self(this);
    const quint64 lifetime = m_lifetime;
    // A row the channel stored meanwhile may still be on its way to the
    // disk: no mark passes it before it is there.
    const bool onDisk = co_await m_databaseService->database().onDisk();
    if (!onDisk || outlived(self, lifetime, userId))
        co_return std::nullopt;
    Settled settled;
    QList<SyncMarks::Hold> claimed;
    QStringList ids;
    for (const SyncMarks::Hold& hold : std::as_const(holds))
        if (!hold.conversationId.isEmpty() && group.conversations.contains(hold.conversationId)) {
            claimed.append(hold);
            ids.append(hold.messageId);
        }
    if (!claimed.isEmpty()) {
        const QSet<QString> stored = co_await m_databaseService->storedMessageIds(ids);
        if (outlived(self, lifetime, userId))
            co_return std::nullopt;
        // Stored now, or no longer waiting on the backend for us (the group
        // started no later than the hold and left nothing out).
        for (const SyncMarks::Hold& hold : std::as_const(claimed))
            if (stored.contains(hold.messageId) || (done.complete && !done.returnedIds.contains(hold.messageId)))
                settled.holds.append(hold);
        if (!settled.holds.isEmpty())
            Logger::info(QStringLiteral("✅ SYNC: %1 held message(s) settled, %2 still held")
                             .arg(settled.holds.size())
                             .arg(claimed.size() - settled.holds.size()));
    }
    if (!done.complete)
        co_return settled;
    for (const QString& conversation : std::as_const(group.conversations)) {
        if (done.counts.unsettledConversations.contains(conversation))
            continue;
        // A conversation without rows in the answer is covered up to the
        // newest row the answer held.
        const std::optional<QDateTime> to =
            done.newest.contains(conversation) ? std::optional<QDateTime>(done.newest.value(conversation)) : done.newestOverall;
        if (to)
            settled.marks.insert(conversation, *to);
    }
    co_return settled;
}

bool MessageService::writeSettled(const QString& userId, const Settled& settled)
{
    SyncMarks marks = syncMarks(userId);
    // The holds go first: a mark never passes a row still held.
    marks.release(settled.holds);
    if (marks.advance(settled.marks))
        return true;
    Logger::error(QStringLiteral("❌ SYNC: Could not keep the synchronisation marks of %1 conversation(s)")
                      .arg(settled.marks.size()));
    return false;
}

QCoro::Task<bool> MessageService::settleUnclaimedHolds(QString userId, QList<SyncMarks::Hold> holds,
                                                       QSet<QString> returnedIds, bool allComplete)
{
    QPointer<MessageService> self(this);
    const quint64 lifetime = m_lifetime;
    if (holds.isEmpty())
        co_return true;
    QStringList ids;
    for (const SyncMarks::Hold& hold : std::as_const(holds))
        ids.append(hold.messageId);
    const QSet<QString> stored = co_await m_databaseService->storedMessageIds(ids);
    if (outlived(self, lifetime, userId))
        co_return false;
    QList<SyncMarks::Hold> settled;
    for (const SyncMarks::Hold& hold : std::as_const(holds))
        if (stored.contains(hold.messageId) || (allComplete && !returnedIds.contains(hold.messageId)))
            settled.append(hold);
    syncMarks(userId).release(settled);
    co_return true;
}

QCoro::Task<MessageService::CatchUpCounts> MessageService::catchUpAll(QString userId, CatchUpPlan plan)
{
    QPointer<MessageService> self(this);
    const quint64 lifetime = m_lifetime;
    CatchUpCounts total;
    QSet<QString> returnedIds;
    QSet<QString> grouped;
    bool allComplete = true;
    Settled unwritten;
    QElapsedTimer sinceWrite;
    sinceWrite.start();
    // The groups after the one waited for start beside it, and fetch and
    // prepare their rows in turn while the store writes this one's
    // (PreparingTurn). The groups share no conversation, and each is
    // settled in turn.
    std::deque<QCoro::Task<GroupCatchUp>> ahead;
    qsizetype started = 0;
    const RunEnd runEnd = std::make_shared<qsizetype>(std::numeric_limits<qsizetype>::max());
    const auto startAhead = [&] {
        while (started < plan.groups.size() && (ahead.empty() || qsizetype(ahead.size()) + 1 < kCatchUpGroupsInFlight)) {
            ahead.push_back(catchUpGroup(userId, plan.groups.at(started), runEnd, started));
            ++started;
        }
    };
    std::exception_ptr failure;
    bool stopped = false;
    try {
        for (qsizetype i = 0; i < plan.groups.size(); ++i) {
            const CatchUpGroup& group = plan.groups.at(i);
            startAhead();
            QCoro::Task<GroupCatchUp> current = std::move(ahead.front());
            ahead.pop_front();
            startAhead();
            for (const QString& conversation : group.conversations)
                grouped.insert(conversation);
            const GroupCatchUp done = co_await std::move(current);
            if (outlived(self, lifetime, userId)) {
                stopped = true;
                break;
            }
            total += done.counts;
            returnedIds += done.returnedIds;
            allComplete = allComplete && done.complete;
            const std::optional<Settled> settled = co_await settleCatchUpGroup(userId, group, done, plan.holds);
            if (!settled || outlived(self, lifetime, userId)) {
                *runEnd = std::min(*runEnd, i);
                stopped = true;
                break;
            }
            unwritten.add(*settled);
            if (sinceWrite.elapsed() >= kSettledWriteEveryMs && !unwritten.isEmpty()) {
                total.marksKept = writeSettled(userId, std::exchange(unwritten, {})) && total.marksKept;
                sinceWrite.restart();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The groups started ahead end before the run does, so that no group
    // is still being received once the run has returned; whatever they did
    // is not settled here (their rows, stored or not, are taken up again).
    for (QCoro::Task<GroupCatchUp>& left : ahead) {
        try {
            co_await std::move(left);
        } catch (...) {
        }
        if (!self)
            co_return total;
    }
    if (failure) {
        // A group that failed ends the run; what the groups before it
        // settled is kept.
        if (!unwritten.isEmpty() && !outlived(self, lifetime, userId))
            writeSettled(userId, unwritten);
        std::rethrow_exception(failure);
    }
    if (stopped)
        co_return total;
    if (!unwritten.isEmpty())
        total.marksKept = writeSettled(userId, unwritten) && total.marksKept;
    QList<SyncMarks::Hold> unclaimed;
    for (const SyncMarks::Hold& hold : std::as_const(plan.holds))
        if (hold.conversationId.isEmpty() || !grouped.contains(hold.conversationId))
            unclaimed.append(hold);
    co_await settleUnclaimedHolds(userId, unclaimed, returnedIds, allComplete);
    co_return total;
}

QCoro::Task<MessageService::CatchUpCounts> MessageService::receiveCatchUp(QList<QJsonObject> incoming, PreparingTurn turn)
{
    // Receiving is busy while a catch-up stores its rows: memory is not
    // given back in the middle of one.
    QPointer<MessageService> self(this);
    ++m_catchUpsRunning;
    m_idleRelease->busy();
    CatchUpCounts counts;
    try {
        QCoro::Task<CatchUpCounts> receiving = receiveCatchUpRows(incoming, std::move(turn));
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

QCoro::Task<MessageService::CatchUpCounts> MessageService::receiveCatchUpRows(QList<QJsonObject> incoming,
                                                                          PreparingTurn turn)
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
    const QSet<QString> deleted =
        ReceiveSteps::deletedHere(m_context->preferences ? m_context->preferences() : nullptr, run ? run->userId : QString());
    // Oldest first; a batch of rows is stored in one transaction.
    QList<QJsonObject> batch;
    QList<QJsonObject> storedBefore;
    QList<QJsonObject> deletedAgain;
    for (const QJsonObject& row : std::as_const(incoming)) {
        const QString id = row.value(QStringLiteral("id")).toString();
        const QString conversation = row.value(QStringLiteral("conversation_id")).toString();
        if (local.contains(id)) {
            storedBefore.append(row);
            ++counts.skipped;
            continue;
        }
        if (deleted.contains(id)) {
            deletedAgain.append(row);
            ++counts.skipped;
            continue;
        }
        if (m_processedMessageIds.contains(id)) {
            // Another path is receiving it: stored or held once it is done,
            // but not yet.
            ++counts.skipped;
            counts.unsettledConversations.insert(conversation);
            continue;
        }
        ++counts.added;
        const Admission admission = admitIncoming(row);
        if (admission == Admission::admitted)
            batch.append(row);
        else if (admission == Admission::notResumed) {
            counts.unstoredConversations.insert(conversation);
            counts.unsettledConversations.insert(conversation);
        }
        if (batch.size() < kCatchUpBatch)
            continue;
        counts += co_await receiveCatchUpBatch(batch, turn);
        if (!self)
            co_return counts;
        batch.clear();
    }
    if (!batch.isEmpty())
        counts += co_await receiveCatchUpBatch(batch, turn);
    if (run && !storedBefore.isEmpty() && !outlived(self, *run))
        co_await acknowledgeStoredAgain(storedBefore, *run);
    if (run && !deletedAgain.isEmpty() && !outlived(self, *run))
        co_await acknowledgeDeletedAgain(deletedAgain, *run);
    co_return counts;
}

QCoro::Task<MessageService::CatchUpCounts> MessageService::receiveCatchUpBatch(QList<QJsonObject> batch,
                                                                           PreparingTurn turn)
{
    const Released released = co_await receiveAdmitted(batch, ReceivedOnDisk::beforeAnswer, std::move(turn));
    CatchUpCounts counts;
    counts.marksKept = released.held;
    for (const QJsonObject& row : std::as_const(batch)) {
        if (!released.ids.contains(row.value(QStringLiteral("id")).toString()))
            continue;
        const QString conversation = row.value(QStringLiteral("conversation_id")).toString();
        counts.unstoredConversations.insert(conversation);
        // Not held either: the conversation's mark waits for it.
        if (!released.held)
            counts.unsettledConversations.insert(conversation);
    }
    co_return counts;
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
        // A hundred ids may be more rows than the backend answers at once.
        auto answer = co_await yorv::backend::KeyedPages::readAllOf(query, QStringLiteral("id"), chunk.size());
        if (!answer.ok())
            throw std::runtime_error(answer.error().toString().toStdString());
        if (outlived(self, lifetime, userId))
            co_return updates;
        for (const QJsonValue& value : answer.value()) {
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

void MessageService::settlePendingConversations(const QString& userId, const QStringList& pendingConversations,
                                                const CatchUpCounts& counts)
{
    QStringList synced;
    for (const QString& conversation : pendingConversations) {
        if (counts.unstoredConversations.contains(conversation))
            Logger::info(QStringLiteral("⏳ PENDING: Conversation %1 stays on the retry list (a message was not stored)")
                             .arg(conversation));
        else
            synced.append(conversation);
    }
    syncMarks(userId).conversationsSynced(synced);
}

QCoro::Task<bool> MessageService::syncMessages(QStringList pendingConversations)
{
    QPointer<MessageService> self(this);
    SyncStateManager::startSync(syncPreferences());
    const bool ok = co_await synchroniseNow(std::move(pendingConversations));
    // Every end of a run clears "sync in progress", that of a run whose
    // service was disposed or signed out meanwhile included; once the
    // service has gone, in the process's own preferences.
    SyncStateManager::endSync(self ? self->syncPreferences() : nullptr);
    co_return ok;
}

yorv::platform::Preferences* MessageService::syncPreferences() const
{
    return m_context->preferences ? m_context->preferences() : nullptr;
}

QCoro::Task<bool> MessageService::synchroniseNow(QStringList pendingConversations)
{
    QPointer<MessageService> self(this);
    yorv::platform::Preferences* preferences = syncPreferences();
    const std::optional<QString> userId = currentUserId();
    if (!userId) {
        Logger::info(QStringLiteral("❌ Sync failed: No current user"));
        co_return false;
    }
    if (SyncPreventionManager::isSyncBlockedForUser(*userId)) {
        Logger::info(QStringLiteral("🚫 Sync blocked for user %1 - user needs to generate encryption keys first").arg(*userId));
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
        coverConversations(conversations);
        QSet<QString> listed(conversations.cbegin(), conversations.cend());
        for (const QString& id : std::as_const(pendingConversations))
            if (!listed.contains(id)) {
                listed.insert(id);
                conversations.append(id);
            }
        if (conversations.isEmpty()) {
            Logger::info(QStringLiteral("📭 No conversations to sync"));
            co_return true;
        }
        // First, incoming messages not stored yet, each conversation from its own mark.
        const CatchUpPlan plan = co_await planCatchUp(*userId, conversations);
        if (outlived(self, lifetime, *userId))
            co_return false;
        const CatchUpCounts counts = co_await catchUpAll(*userId, plan);
        if (outlived(self, lifetime, *userId))
            co_return false;
        Logger::info(QStringLiteral("✅ PART 1 Complete: %1 new incoming messages processed").arg(counts.added));
        if (const std::optional<AccountRun> run = accountRun())
            co_await acknowledgeDeletedHere(*run);
        if (outlived(self, lifetime, *userId))
            co_return false;

        // Then the statuses of own messages the peers may have changed.
        const int updates = co_await syncOwnStatuses(*userId);
        if (outlived(self, lifetime, *userId))
            co_return false;
        Logger::info(QStringLiteral("✅ Sync complete: %1 new messages, %2 status updates, %3 skipped")
                         .arg(counts.added)
                         .arg(updates)
                         .arg(counts.skipped));
        settlePendingConversations(*userId, pendingConversations, counts);
        if (!counts.marksKept)
            throw std::runtime_error("the synchronisation marks could not be kept");
        if (preferences)
            preferences->setString(QStringLiteral("last_successful_sync_") + *userId, localIsoText(Clock::current()->now()));
        ok = true;
    } catch (...) {
        Logger::info(QStringLiteral("❌ Sync failed: %1").arg(failureText(std::current_exception())));
    }
    co_return ok;
}

QCoro::Task<int> MessageService::applyRemoteStatuses(QStringList ids, QString label, bool force, QString logTag,
                                                     int attempts, std::chrono::milliseconds timeout)
{
    QPointer<MessageService> self(this);
    yorv::backend::SupabaseClient* backend = client();
    if (!backend)
        throw std::runtime_error("no backend client");
    yorv::backend::QueryBuilder query = backend->from(QStringLiteral("messages"))
                                            .select(QStringLiteral("id,status,delivered_at,read_at"))
                                            .in(QStringLiteral("id"), ids);
    const yorv::backend::Result<QJsonArray> result =
        co_await guardedReadAll(label, std::move(query), QStringLiteral("id"), attempts, timeout, ids.size());
    if (!result.ok())
        throw yorv::backend::BackendException(result.error());
    int changed = 0;
    for (const QJsonValue& value : result.value()) {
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
