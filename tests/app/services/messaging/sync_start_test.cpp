// Where a synchronisation starts, against the local backend: a message the
// backend still holds for us as "sent" is never left behind by the start,
// whatever was stored after it (a newer row, a live row, another
// conversation's rows) and across a restart.
#include "messaging_backend_fixture.h"
#include "messaging_test_support.h"
#include "sync_start_stand_ins.h"

#include "providers/database_initializer.h"
#include "providers/provider_scope.h"
#include "services/store/active_chat_manager.h"
#include "services/identity/supabase_query_service.h"
#include "services/messaging/message_service.h"
#include "services/messaging/message_service_context.h"
#include "services/messaging/status_retry_queue_runner.h"
#include "services/messaging/status_retry_queue_service.h"
#include "services/messaging/sync_marks.h"
#include "tests/support/direct_database.h"
#include "tests/support/failing_secure_storage.h"
#include "tests/support/holding_proxy.h"
#include "tests/support/manual_clock.h"
#include "tests/support/shifted_clock.h"
#include "utils/completion_signal.h"
#include "tests/support/small_filesystem.h"
#include "services/notifications/notification_service.h"
#include "utils/uuid.h"
#include "utils/logger.h"
#include "utils/iso_time.h"

#include <QCoroTimer>

#include <algorithm>
#include <map>

using yorv::test::runTask;
using yorv::test::waitUntil;
using namespace std::chrono_literals;

namespace {

using namespace yorv::test::sync_start;

// A row the backend holds for B as "sent" and B's device has not stored.
struct LostRow {
    QString id;
    QString text;
    const yorv::test::BackendAccount* sender = nullptr; // A when none
    bool own = false; // B's own text, stored here "sending"
    // Deleted here while still "sent": it ends absent and acknowledged.
    bool deletedHere = false;
    // Stored here, its acknowledgement lost with the program's end.
    bool storedHere = false;
    // When set, its conversation's mark ends at or after it.
    QDateTime createdAt{};
};

// How a log line moves the count of heartbeat checks and reconnections on
// their way.
int linkWorkStep(const QString& line)
{
    static const QList<std::pair<QString, int>> steps{
        {QStringLiteral("⚠️ HEARTBEAT: No subscription activity"), 1},
        {QStringLiteral("🌐 HEARTBEAT: Connection test successful"), -1},
        {QStringLiteral("📵 HEARTBEAT: Offline"), -1},
        {QStringLiteral("🔄 RECONNECT: Attempting reconnection"), 1},
        {QStringLiteral("✅ RECONNECT: Subscription successfully reconnected"), -1},
        {QStringLiteral("❌ RECONNECT: Failed to reconnect subscription"), -1},
    };
    for (const auto& [start, step] : steps)
        if (line.startsWith(start))
            return step;
    return 0;
}

class SyncStartTest : public yorv::test::TwoAccountStoreFixture {
protected:
    void SetUp() override
    {
        // B's requests and realtime socket pass a proxy, which can take the link down.
        accounts.routeClients = [this](const QString& backendUrl) {
            if (!proxy)
                proxy = std::make_unique<yorv::test::HoldingProxy>(quint16(QUrl(backendUrl).port()));
            return proxy->url();
        };
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) {
            if (entry.message.startsWith(QStringLiteral("✅ Sync complete")))
                ++syncsCompleted;
            if (entry.message.startsWith(QStringLiteral("⏭️ REAL-TIME HANDLER EXITING")))
                ++turnedAway;
            if (entry.message.startsWith(QStringLiteral("🚫 RETRY QUEUE:")))
                ++entriesNeverTaken;
            if (entry.message.startsWith(QStringLiteral("📥 Processing new incoming message")))
                ++rowsToStore;
            linkWork += linkWorkStep(entry.message);
        });
        TwoAccountStoreFixture::SetUp();
        if (HasFatalFailure())
            return;
        yorv::test::actAs(*context, accounts.b);
        // The application's own decryption: the sender's key is fetched from the backend.
        context->decryptMessage = MessagingContext::processDefault()->decryptMessage;
        context->encryptMessage = MessagingContext::processDefault()->encryptMessage;
        context->lifecycleState = [this]() { return lifecycle; };
        auto gate = m_gate;
        context->guardedQuery = [gate](QString label, MessagingContext::RestCall call, int attempts,
                                       std::chrono::milliseconds timeout) {
            return gatedQuery(gate, std::move(label), std::move(call), attempts, timeout);
        };
        failingPreferences = std::make_shared<FailingPreferences>(context->preferences());
        context->preferences = [prefs = failingPreferences]() -> yorv::platform::Preferences* { return prefs.get(); };
        // Signed in here long before anything below was sent.
        yorv::test::signedInSince(*context, accounts.b.id, std::chrono::hours(2));
        makeEngine();
    }
    void TearDown() override
    {
        engine.reset();
        ActiveChatManager::instance().setActiveChatId(std::nullopt);
        if (m_gate->cut)
            m_gate->cut->end.complete();
        shiftedClock.reset();
        TwoAccountStoreFixture::TearDown();
        proxy.reset();
        Logger::setDeveloperLogSink({});
    }

    void makeEngine()
    {
        engine = std::make_unique<MessageService>(*service, context,
                                                  std::make_shared<StatusRetryQueueService>(service.get(), context));
    }

    // The application closed and started again on the same folder.
    void restart()
    {
        engine.reset();
        restartStoreOnly();
    }
    // The same once the engine has ended already.
    void restartStoreOnly()
    {
        reopenStore();
        makeEngine();
    }

    // A's row, as if sent the given number of minutes ago.
    QJsonObject rowFromA(const QString& id, const QString& text, int minutesAgo, bool sealed,
                         const QString& conversationId = {})
    {
        QJsonObject row{{QStringLiteral("id"), id}, {QStringLiteral("message_type"), QStringLiteral("text")}};
        if (!conversationId.isEmpty())
            row.insert(QStringLiteral("conversation_id"), conversationId);
        if (sealed) {
            const QJsonObject cipher = keys.sealFromA(text);
            for (auto it = cipher.begin(); it != cipher.end(); ++it)
                row.insert(it.key(), it.value());
            row.insert(QStringLiteral("content"), QString());
            row.insert(QStringLiteral("is_encrypted"), true);
        } else {
            row.insert(QStringLiteral("content"), text);
        }
        if (accounts.insertAsA(row).isEmpty())
            return {};
        // The backend stamps inserts with its own clock: moved back in its file.
        yorv::test::DirectDatabase backendFile(accounts.backend.databasePath());
        const qint64 micros = qint64(minutesAgo) * 60 * 1000000;
        EXPECT_TRUE(backendFile.exec(QStringLiteral("UPDATE messages SET created_at = created_at - %1 WHERE id = '%2'")
                                         .arg(micros)
                                         .arg(id)
                                         .toUtf8()));
        auto read = runTask(accounts.a.client->from(QStringLiteral("messages"))
                                .select(QStringLiteral("*"))
                                .eq(QStringLiteral("id"), id)
                                .single()
                                .execute());
        EXPECT_TRUE(read.ok());
        return read.ok() ? read->object() : QJsonObject{};
    }

    // A row from another account into another conversation, as if sent
    // the given number of seconds ago.
    QJsonObject rowFrom(const yorv::test::BackendAccount& sender, const QString& conversationId, const QString& id,
                        const QString& text, int secondsAgo)
    {
        const QJsonObject row{{QStringLiteral("id"), id},
                              {QStringLiteral("conversation_id"), conversationId},
                              {QStringLiteral("sender_id"), sender.id},
                              {QStringLiteral("content"), text},
                              {QStringLiteral("message_type"), QStringLiteral("text")}};
        auto sent = runTask(sender.client->from(QStringLiteral("messages")).insert(row).execute());
        EXPECT_TRUE(sent.ok()) << (sent.ok() ? std::string() : sent.error().toString().toStdString());
        moveBack({id}, qint64(secondsAgo) * 1000000);
        return row;
    }

    void moveBack(const QStringList& ids, qint64 micros)
    {
        yorv::test::DirectDatabase backendFile(accounts.backend.databasePath());
        EXPECT_TRUE(backendFile.exec(QStringLiteral("UPDATE messages SET created_at = created_at - %1 WHERE id IN ('%2')")
                                         .arg(micros)
                                         .arg(ids.join(QStringLiteral("','")))
                                         .toUtf8()));
    }

    // "status" of a backend message row as its sender sees it, or empty.
    QString statusAs(const yorv::test::BackendAccount& sender, const QString& messageId)
    {
        return accounts.backendStatusAs(sender, messageId);
    }
    QString statusOf(const LostRow& lost) { return statusAs(lost.sender ? *lost.sender : accounts.a, lost.id); }

    // Messages stored on this device.
    qint64 storedCount()
    {
        const QList<QueryRow> rows =
            runTask(database->customSelect(QStringLiteral("SELECT COUNT(*) AS n FROM messages"), {}));
        return rows.isEmpty() ? -1 : rows.first().value(QStringLiteral("n")).toInt64();
    }

    // A complete catch-up stored a message of 40 minutes ago: the
    // conversation has a mark.
    void caughtUpFortyMinutesAgo()
    {
        const QString older = Uuid::generateV4();
        EXPECT_FALSE(rowFromA(older, QStringLiteral("caught up before"), 40, false).isEmpty());
        syncNow();
        EXPECT_TRUE(stored(older));
        const std::optional<SyncMarks::Marks> marks = SyncMarks(context->preferences(), accounts.b.id).marks();
        EXPECT_TRUE(marks && marks->contains(accounts.conversationId)) << "the catch-up left no mark";
    }

    // The sender's key cannot be fetched: its requests never reach the backend.
    void keyServerUnreachable() { proxy->refuseRequestsStartingWith("GET /rest/v1/user_public_keys"); }

    // The row arrives while the sender's key cannot be fetched: left unstored.
    void arriveWithoutKey(const QJsonObject& row)
    {
        keyServerUnreachable();
        runTask(engine->handleIncomingMessage(row));
        EXPECT_FALSE(stored(row.value(QStringLiteral("id")).toString()));
        EXPECT_GT(proxy->refusedRequests(), 0);
        proxy->release();
    }

    // A received message stored in a conversation with the backend's time.
    void storeReceived(const QString& conversationId, int minutesAgo)
    {
        MessageModel model;
        model.id = Uuid::generateV4();
        model.conversationId = conversationId;
        model.senderId = accounts.a.id;
        model.content = QStringLiteral("stored before");
        const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-60LL * minutesAgo);
        model.createdAt = at.toLocalTime();
        model.updatedAt = model.createdAt;
        runTask(service->getOrCreateChatForConversation(conversationId));
        const QList<IncomingStoreOutcome> outcomes =
            runTask(service->insertMessagesIfNotExist({IncomingMessage{model, at}}));
        ASSERT_EQ(outcomes.value(0), IncomingStoreOutcome::stored);
    }

    std::optional<Message> stored(const QString& id) { return runTask(database->getMessageById(id)); }

    QCoro::Task<void> sendLiveAndWaitUntilStored(QString id)
    {
        const QJsonObject row{{QStringLiteral("id"), id},
                              {QStringLiteral("conversation_id"), accounts.conversationId},
                              {QStringLiteral("sender_id"), accounts.a.id},
                              {QStringLiteral("content"), QStringLiteral("live once joined")},
                              {QStringLiteral("message_type"), QStringLiteral("text")}};
        auto sent = co_await accounts.a.client->from(QStringLiteral("messages")).insert(row).execute();
        EXPECT_TRUE(sent.ok());
        for (int waited = 0; waited < 60000; waited += 20) {
            if (co_await database->getMessageById(id))
                co_return;
            co_await QCoro::sleepFor(20ms);
        }
        ADD_FAILURE() << "the live row was never stored";
    }

    // The backend's status of each of A's rows, as its file holds them.
    QStringList backendStatuses(const QStringList& ids)
    {
        yorv::test::DirectDatabase backendFile(accounts.backend.databasePath());
        return backendFile.column(QStringLiteral("SELECT status FROM messages WHERE id IN ('%1')")
                                      .arg(ids.join(QStringLiteral("','")))
                                      .toUtf8());
    }
    // A's texts "row 0", "row 1" and on in the conversation, not yet
    // inserted; their new ids go to `ids`.
    QJsonArray textRowsFromA(int count, QStringList& ids)
    {
        QJsonArray rows;
        for (int i = 0; i < count; ++i) {
            ids.append(Uuid::generateV4());
            rows.append(QJsonObject{{QStringLiteral("id"), ids.last()},
                                    {QStringLiteral("conversation_id"), accounts.conversationId},
                                    {QStringLiteral("sender_id"), accounts.a.id},
                                    {QStringLiteral("content"), QStringLiteral("row %1").arg(i)},
                                    {QStringLiteral("message_type"), QStringLiteral("text")}});
        }
        return rows;
    }
    // Those of the ids still "sent" on the backend.
    QStringList stillSent(const QStringList& ids)
    {
        yorv::test::DirectDatabase backendFile(accounts.backend.databasePath());
        return backendFile.column(QStringLiteral("SELECT id FROM messages WHERE status = 'sent' AND id IN ('%1')")
                                      .arg(ids.join(QStringLiteral("','")))
                                      .toUtf8());
    }
    bool allOnTheBackendAs(const QStringList& ids, const QString& status)
    {
        const QStringList statuses = backendStatuses(ids);
        return statuses.size() == ids.size()
               && std::all_of(statuses.cbegin(), statuses.cend(), [&](const QString& one) { return one == status; });
    }
    // A received text stored here alone, never on the backend.
    void storeReceivedOnlyHere(const QString& id, const QString& conversationId)
    {
        MessageModel model;
        model.id = id;
        model.conversationId = conversationId;
        model.senderId = accounts.a.id;
        model.content = QStringLiteral("never on the backend");
        model.createdAt = QDateTime::currentDateTime();
        model.updatedAt = model.createdAt;
        const QList<IncomingStoreOutcome> outcomes =
            runTask(service->insertMessagesIfNotExist({IncomingMessage{model, QDateTime::currentDateTimeUtc()}}));
        ASSERT_EQ(outcomes.value(0), IncomingStoreOutcome::stored);
    }
    void refuseAcknowledgements() { proxy->refuseRequestsStartingWith("POST /functions/v1/update-message-status"); }

public:
    // --- the ways a row was left behind ------------------------------------

    // Released for want of the sender's key; then a row ten minutes newer is stored.
    LostRow releasedThenNewer()
    {
        const LostRow lost{Uuid::generateV4(), QStringLiteral("sent before the newer one")};
        arriveWithoutKey(rowFromA(lost.id, lost.text, 15, true));
        const QString newer = Uuid::generateV4();
        runTask(engine->handleIncomingMessage(rowFromA(newer, QStringLiteral("newer"), 5, false)));
        EXPECT_TRUE(stored(newer));
        return lost;
    }

    // Released while nothing is stored and no first sign-in is known.
    LostRow releasedInAnEmptyStore()
    {
        context->preferences()->remove(SyncMarks::firstLoginKey(accounts.b.id));
        const LostRow lost{Uuid::generateV4(), QStringLiteral("the very first one")};
        arriveWithoutKey(rowFromA(lost.id, lost.text, 10, true));
        return lost;
    }

    // Sent while the device was offline; once the channel joins, a live row
    // is stored before the synchronisation reads its start.
    LostRow behindARowStoredOnceJoined()
    {
        const LostRow lost{Uuid::generateV4(), QStringLiteral("sent while offline")};
        EXPECT_FALSE(rowFromA(lost.id, lost.text, 20, true).isEmpty());
        const QString live = Uuid::generateV4();
        m_gate->before[2] = [this, live]() { return sendLiveAndWaitUntilStored(live); };
        return lost;
    }

    // The link goes down while the channel is joined and a message is sent
    // meanwhile; once the channel rejoins, a live row is stored before the
    // synchronisation that follows the rejoin reads its start.
    LostRow behindARowStoredOnceRejoined()
    {
        runTask(engine->initialize());
        EXPECT_EQ(m_gate->loads, 2);
        proxy->refuseRequestsStartingWith("GET /realtime/");
        proxy->dropConnections();
        // The client has tried to come back and was turned away: the channel is down.
        EXPECT_TRUE(waitUntil([&] { return proxy->refusedRequests() > 0; }, 60s));
        const LostRow lost{Uuid::generateV4(), QStringLiteral("sent while the link was down")};
        EXPECT_FALSE(rowFromA(lost.id, lost.text, 20, true).isEmpty());
        const QString live = Uuid::generateV4();
        m_gate->before[3] = [this, live]() { return sendLiveAndWaitUntilStored(live); };
        return lost;
    }

    // Arrives live while the window is minimised; once it is back, a message
    // more than five minutes newer is stored before the next synchronisation.
    LostRow turnedAwayWhileMinimised()
    {
        runTask(engine->initialize());
        lifecycle = QStringLiteral("paused");
        const LostRow lost{Uuid::generateV4(), QStringLiteral("sent while minimised")};
        EXPECT_FALSE(rowFromA(lost.id, lost.text, 0, true).isEmpty());
        EXPECT_TRUE(waitUntil([&] { return turnedAway > 0; }, 30s));
        lifecycle = QStringLiteral("resumed");
        storeReceived(Uuid::generateV4(), -10);
        return lost;
    }
    void syncNow() { EXPECT_TRUE(runTask(engine->syncMessages())); }

    // A background run could not synchronise this conversation; another
    // conversation's newer message is stored since.
    LostRow pendingBehindAnotherConversation()
    {
        const LostRow lost{Uuid::generateV4(), QStringLiteral("left by the failed background run")};
        storeReceived(accounts.conversationId, 40);
        EXPECT_FALSE(rowFromA(lost.id, lost.text, 20, true).isEmpty());
        storeReceived(Uuid::generateV4(), 1);
        context->preferences()->setStringList(SyncMarks::kPendingConversationsKey, {accounts.conversationId});
        return lost;
    }

    // A catch-up is cut short (the application quits) while its answer is
    // on its way; a newer row of another conversation was stored meanwhile.
    LostRow cutShortAfterANewerRowElsewhere()
    {
        caughtUpFortyMinutesAgo();
        const LostRow lost{Uuid::generateV4(), QStringLiteral("on its way when the catch-up ended")};
        EXPECT_FALSE(rowFromA(lost.id, lost.text, 20, true).isEmpty());
        // Only the catch-up's own read: A's reads go on.
        proxy->holdAnswersTo("GET /rest/v1/messages?select=%2A&conversation_id=in.", 0);
        engine->syncMessages();
        EXPECT_TRUE(waitUntil([&] { return proxy->heldConnections() > 0; }, 60s));
        storeReceived(Uuid::generateV4(), 1);
        return lost;
    }

    // A new contact writes first while the window is open (its conversation
    // unknown to the channel); a known contact's row more than five minutes
    // newer is stored after it.
    LostRow newContactThenKnownNewer()
    {
        startEngine();
        const QString conversation = accounts.addContactOfB(contact);
        EXPECT_FALSE(conversation.isEmpty()) << accounts.error().toStdString();
        const LostRow lost{Uuid::generateV4(), QStringLiteral("hello from a new contact"), &contact};
        rowFrom(contact, conversation, lost.id, lost.text, 301 + 60);
        const QString newer = Uuid::generateV4();
        runTask(sendLiveAndWaitUntilStored(newer));
        return lost;
    }
    // The refresh, and the catch-up it starts without waiting for it.
    void refreshSubscription()
    {
        runTask(engine->refreshConversationSubscription());
        ASSERT_TRUE(waitUntil([&] { return !engine->catchingUpAfterResubscription(); }, 30s));
    }

    // More unsent rows in one conversation than one answer holds, all of
    // one time; the last of them in the answers' order.
    LostRow behindTheRowCap()
    {
        constexpr int kRows = 2500;
        QJsonArray rows;
        QStringList ids;
        for (int i = 0; i < kRows; ++i) {
            const QString id = Uuid::generateV4();
            ids.append(id);
            rows.append(QJsonObject{{QStringLiteral("id"), id},
                                    {QStringLiteral("conversation_id"), accounts.conversationId},
                                    {QStringLiteral("sender_id"), accounts.a.id},
                                    {QStringLiteral("content"), QStringLiteral("row %1").arg(i)},
                                    {QStringLiteral("message_type"), QStringLiteral("text")}});
        }
        auto sent = runTask(accounts.a.client->from(QStringLiteral("messages")).insert(rows).execute());
        EXPECT_TRUE(sent.ok());
        yorv::test::DirectDatabase backendFile(accounts.backend.databasePath());
        const qint64 at = (QDateTime::currentMSecsSinceEpoch() - 30LL * 60 * 1000) * 1000;
        EXPECT_TRUE(backendFile.exec(QStringLiteral("UPDATE messages SET created_at = %1 WHERE conversation_id = '%2'")
                                         .arg(at)
                                         .arg(accounts.conversationId)
                                         .toUtf8()));
        std::sort(ids.begin(), ids.end());
        m_expectedStored = kRows;
        return LostRow{ids.last(), {}};
    }

    // A background run could not synchronise a conversation; a newer row of
    // that same conversation arrives live since.
    LostRow pendingBehindANewerLiveRow()
    {
        caughtUpFortyMinutesAgo();
        const LostRow lost{Uuid::generateV4(), QStringLiteral("left by the failed background run")};
        EXPECT_FALSE(rowFromA(lost.id, lost.text, 20, true).isEmpty());
        context->preferences()->setStringList(SyncMarks::kPendingConversationsKey, {accounts.conversationId});
        const QString live = Uuid::generateV4();
        runTask(engine->handleIncomingMessage(rowFromA(live, QStringLiteral("live"), 0, false)));
        EXPECT_TRUE(stored(live));
        return lost;
    }

    // The catch-up that fetches a row cannot decrypt it (no sender key) and
    // cannot hold it either; a newer row of the same answer is stored.
    LostRow heldRowWhoseWriteFailed()
    {
        caughtUpFortyMinutesAgo();
        const LostRow lost{Uuid::generateV4(), QStringLiteral("neither stored nor held")};
        EXPECT_FALSE(rowFromA(lost.id, lost.text, 20, true).isEmpty());
        const QString newer = Uuid::generateV4();
        EXPECT_FALSE(rowFromA(newer, QStringLiteral("newer"), 5, false).isEmpty());
        keyServerUnreachable();
        failingPreferences->failingKey = SyncMarks::holdsKey(accounts.b.id);
        EXPECT_FALSE(runTask(engine->syncMessages())) << "a row neither stored nor held was reported as synchronised";
        EXPECT_TRUE(stored(newer));
        EXPECT_TRUE(SyncMarks(context->preferences(), accounts.b.id).holds().isEmpty());
        failingPreferences->failingKey.clear();
        proxy->release();
        return lost;
    }

    // The account's first sign-in on this installation happens on a device
    // whose clock is off; three minutes later by the backend's clock, while
    // the program is closed, A writes.
    LostRow firstSignInOnAClockOff(std::chrono::minutes offset)
    {
        shiftedClock = yorv::test::ShiftedClock::install(offset);
        runTask(service->resetDatabase());
        DatabaseInitializer::setDatabaseService(service.get());
        runTask(DatabaseInitializer::initializeWithUser(QStringLiteral("Bob"), std::nullopt,
                                                        ProviderRef(ProviderScope::root()), accounts.b.id,
                                                        accounts.b.username));
        DatabaseInitializer::setDatabaseService(nullptr);
        const LostRow lost{Uuid::generateV4(), QStringLiteral("three minutes after the first sign-in")};
        EXPECT_FALSE(rowFromA(lost.id, lost.text, -3, true).isEmpty());
        return lost;
    }
    LostRow firstSignInOnAFastClock() { return firstSignInOnAClockOff(std::chrono::minutes(10)); }
    LostRow firstSignInOnASlowClock() { return firstSignInOnAClockOff(std::chrono::minutes(-10)); }

    // Unsent rows of one conversation dated to the microsecond, as
    // PostgreSQL's now() writes them: pairs share a microsecond, pairs 7 µs
    // apart, so that a page that went on from a time cut to milliseconds
    // would go back over rows or pass some by. The last in (time, id) order.
    LostRow rowsToTheMicrosecond(int count)
    {
        QStringList ids;
        const QJsonArray rows = textRowsFromA(count, ids);
        for (qsizetype i = 0; i < rows.size(); i += 500) {
            QJsonArray part;
            for (qsizetype j = i; j < std::min<qsizetype>(rows.size(), i + 500); ++j)
                part.append(rows.at(j));
            EXPECT_TRUE(runTask(accounts.a.client->from(QStringLiteral("messages")).insert(part).execute()).ok());
        }
        yorv::test::DirectDatabase backendFile(accounts.backend.databasePath());
        const qint64 base = (QDateTime::currentMSecsSinceEpoch() - 30LL * 60 * 1000) * 1000 + 123;
        EXPECT_TRUE(backendFile.exec(
            QStringLiteral("UPDATE messages SET created_at = %1 + ((rowid - (SELECT MIN(rowid) FROM messages WHERE "
                           "conversation_id = '%2')) / 2) * 7 WHERE conversation_id = '%2'")
                .arg(base)
                .arg(accounts.conversationId)
                .toUtf8()));
        const int lastPair = (count - 1) / 2 * 2;
        const QString last = std::max(ids.at(lastPair), ids.value(lastPair + 1));
        m_expectedStored = count;
        return LostRow{last, {}};
    }
    LostRow microsecondsBehindACapOf1() { return rowsToTheMicrosecond(9); }
    LostRow microsecondsBehindACapOf100() { return rowsToTheMicrosecond(250); }
    LostRow microsecondsBehindACapOf500() { return rowsToTheMicrosecond(1200); }
    LostRow microsecondsBehindACapOf5000() { return rowsToTheMicrosecond(1200); }

    // More conversations than one answer holds, each with one unsent text;
    // the text of the conversation made last.
    LostRow conversationsBehindTheRowCap()
    {
        constexpr int kConversations = 1500;
        QStringList conversations;
        for (int i = 0; i < kConversations; i += 500) {
            QJsonArray made;
            for (int j = i; j < std::min(kConversations, i + 500); ++j)
                made.append(QJsonObject{{QStringLiteral("is_group"), false}, {QStringLiteral("name"), QJsonValue::Null}});
            auto created = runTask(accounts.a.client->from(QStringLiteral("conversations"))
                                       .insert(made)
                                       .select(QStringLiteral("id"))
                                       .execute());
            EXPECT_TRUE(created.ok());
            if (!created.ok())
                return {};
            for (const QJsonValue& row : created->rows())
                conversations.append(row.toObject().value(QStringLiteral("id")).toString());
        }
        EXPECT_EQ(conversations.size(), kConversations);
        QStringList ids;
        for (qsizetype i = 0; i < conversations.size(); i += 250) {
            QJsonArray members;
            QJsonArray texts;
            for (const QString& conversation : conversations.mid(i, 250)) {
                for (const QString& member : {accounts.a.id, accounts.b.id})
                    members.append(QJsonObject{{QStringLiteral("conversation_id"), conversation},
                                               {QStringLiteral("user_id"), member}});
                ids.append(Uuid::generateV4());
                texts.append(QJsonObject{{QStringLiteral("id"), ids.last()},
                                         {QStringLiteral("conversation_id"), conversation},
                                         {QStringLiteral("sender_id"), accounts.a.id},
                                         {QStringLiteral("content"), QStringLiteral("hello from afar")},
                                         {QStringLiteral("message_type"), QStringLiteral("text")}});
            }
            EXPECT_TRUE(runTask(accounts.a.client->from(QStringLiteral("participants")).insert(members).execute()).ok());
            EXPECT_TRUE(runTask(accounts.a.client->from(QStringLiteral("messages")).insert(texts).execute()).ok());
        }
        moveBack(ids, 20LL * 60 * 1000000);
        m_expectedStored = kConversations;
        return LostRow{ids.last(), QStringLiteral("hello from afar")};
    }

    // Every acknowledgement of A's row is refused: the link fails just
    // before the request.
    LostRow acknowledgementRefused()
    {
        const LostRow lost{Uuid::generateV4(), QStringLiteral("acknowledged at last")};
        EXPECT_FALSE(rowFromA(lost.id, lost.text, 20, true).isEmpty());
        proxy->refuseRequestsStartingWith("POST /functions/v1/update-message-status");
        return lost;
    }

    // B sends a text and the program is killed while its insert is on its
    // way: before the insert reached the backend, or after it landed and
    // before its answer came back.
    LostRow ownTextCutOff(bool lands)
    {
        m_gate->cut = std::make_shared<SendCut>();
        m_gate->cut->lands = lands;
        const LostRow lost{Uuid::generateV4(), QStringLiteral("typed just before the end"), &accounts.b, true};
        engine->sendMessage(lost.text, accounts.conversationId, lost.id);
        EXPECT_TRUE(waitUntil([&] { return m_gate->cut->reached; }, 60s)) << "the send never reached its insert";
        // The program ends here: nothing of that send runs any more.
        engine.reset();
        const std::optional<Message> left = stored(lost.id);
        EXPECT_TRUE(left && left->status == QLatin1String("sending"));
        return lost;
    }
    LostRow killedBeforeTheInsert() { return ownTextCutOff(false); }
    LostRow killedBeforeTheInsertsAnswer() { return ownTextCutOff(true); }
    // A's text stored and notified, its acknowledgement kept from the
    // backend; the user deletes it while the backend still holds it "sent"
    // for B; a newer row is stored and acknowledged since.
    LostRow deletedWhileSentThenNewer()
    {
        LostRow lost{Uuid::generateV4(), QStringLiteral("deleted while still sent")};
        lost.deletedHere = true;
        const QJsonObject row = rowFromA(lost.id, lost.text, 15, true);
        lost.createdAt = IsoTime::parse(row.value(QStringLiteral("created_at")).toString()).value_or(QDateTime());
        proxy->refuseRequestsStartingWith("POST /functions/v1/update-message-status");
        runTask(engine->handleIncomingMessage(row));
        EXPECT_TRUE(stored(lost.id));
        // Its acknowledgement failed and waits in the retry queue.
        EXPECT_TRUE(waitUntil([&] { return failedTriesOf(lost.id) > 0; }, 30s));
        EXPECT_TRUE(notified(lost.text));
        runTask(service->hardDeleteMessage(lost.id));
        EXPECT_FALSE(stored(lost.id));
        proxy->release();
        const QString newer = Uuid::generateV4();
        runTask(engine->handleIncomingMessage(rowFromA(newer, QStringLiteral("newer"), 5, false)));
        EXPECT_TRUE(stored(newer));
        EXPECT_TRUE(waitUntil([&] { return statusAs(accounts.a, newer) == QLatin1String("delivered"); }, 30s));
        return lost;
    }

    // A writes five texts into the conversation on screen while every
    // acknowledgement is refused; the user clears the conversation; a newer
    // text comes once the backend takes acknowledgements again.
    LostRow clearedWhileAcknowledgementsRefused()
    {
        caughtUpFortyMinutesAgo();
        refuseAcknowledgements();
        ActiveChatManager::instance().setActiveChatId(accounts.conversationId);
        QStringList ids;
        for (int i = 0; i < 5; ++i) {
            ids.append(Uuid::generateV4());
            runTask(engine->handleIncomingMessage(rowFromA(ids.last(), QStringLiteral("cleared %1").arg(i), 0, true)));
            EXPECT_TRUE(stored(ids.last()));
        }
        // Their acknowledgements failed and wait in the retry queue.
        EXPECT_TRUE(waitUntil([&] {
            return std::all_of(ids.cbegin(), ids.cend(), [&](const QString& id) { return failedTriesOf(id) > 0; });
        }, 30s));
        runTask(service->clearChatMessages(accounts.conversationId));
        ActiveChatManager::instance().clearActiveChatIdIf(accounts.conversationId);
        for (const QString& id : std::as_const(ids)) {
            EXPECT_FALSE(stored(id));
            EXPECT_EQ(retryQueueRows(id), 0) << "a cleared message's acknowledgements stayed queued";
        }
        proxy->release();
        const QString newer = Uuid::generateV4();
        runTask(engine->handleIncomingMessage(rowFromA(newer, QStringLiteral("newer"), 0, false)));
        EXPECT_TRUE(waitUntil([&] { return statusAs(accounts.a, newer) == QLatin1String("delivered"); }, 30s));
        m_alsoAcknowledged = ids;
        LostRow lost{ids.last(), QStringLiteral("cleared 4")};
        lost.deletedHere = true;
        return lost;
    }

    // Twenty-five texts of twenty minutes ago, caught up while every
    // acknowledgement is refused, then deleted here; a newer text moved the
    // conversation's mark past them, so no catch-up gets them back: only the
    // look-up of the messages deleted here acknowledges them.
    LostRow deletedHereBehindTheMark()
    {
        refuseAcknowledgements();
        QStringList ids;
        for (int i = 0; i < 25; ++i) {
            ids.append(Uuid::generateV4());
            EXPECT_FALSE(rowFromA(ids.last(), QStringLiteral("deleted %1").arg(i), 20, false).isEmpty());
        }
        EXPECT_FALSE(rowFromA(Uuid::generateV4(), QStringLiteral("newer"), 1, false).isEmpty());
        syncNow();
        // Their acknowledgements are sent in batches on a timer of their own:
        // each refused before the link comes back, and waiting in the queue.
        EXPECT_TRUE(waitUntil([&] {
            return std::all_of(ids.cbegin(), ids.cend(), [&](const QString& id) { return failedTriesOf(id) > 0; });
        }, 30s));
        for (const QString& id : std::as_const(ids)) {
            EXPECT_TRUE(stored(id));
            runTask(service->hardDeleteMessage(id));
        }
        proxy->release();
        m_alsoAcknowledged = ids;
        LostRow lost{ids.last(), {}};
        lost.deletedHere = true;
        return lost;
    }

    // A catch-up stores 200 texts of twenty minutes ago and a newer one that
    // moves the conversation's mark past them; the program ends while their
    // acknowledgements are on their way, before the backend has them.
    LostRow quitWhileTheAcknowledgementsWereOnTheirWay()
    {
        QStringList ids;
        const QJsonArray rows = textRowsFromA(200, ids);
        EXPECT_TRUE(runTask(accounts.a.client->from(QStringLiteral("messages")).insert(rows).execute()).ok());
        moveBack(ids, 20LL * 60 * 1000000);
        EXPECT_FALSE(rowFromA(Uuid::generateV4(), QStringLiteral("newer"), 1, false).isEmpty());
        // A request of a hundred acknowledgements gets no further than its start.
        proxy->holdRequestsStartingWith("POST /functions/v1/update-message-status");
        syncNow();
        for (const QString& id : std::as_const(ids))
            EXPECT_EQ(retryQueueRows(id), 1) << "an acknowledgement owed was not kept before the mark passed its row";
        EXPECT_TRUE(waitUntil([&] { return proxy->heldConnections() >= 2; }, 30s));
        // The program ends, and its connections with it: nothing it had on
        // its way arrives, not even a try of the network layer to send again.
        engine.reset();
        proxy->refuseRequestsStartingWith("POST /functions/v1/update-message-status");
        proxy->dropConnections();
        EXPECT_EQ(stillSent(ids).size(), ids.size()) << "acknowledgements got through before the end";
        m_alsoAcknowledged = ids;
        LostRow lost{ids.last(), QStringLiteral("row 199")};
        lost.storedHere = true;
        return lost;
    }
    // Back online, and started again a minute later (past the wait of what
    // the end of the program let fail).
    void onlineAndStartAgain()
    {
        proxy->release();
        shiftedClock = yorv::test::ShiftedClock::install(60s);
        startAgain();
    }
    void startAgain()
    {
        restartStoreOnly();
        startEngine();
    }

    // --- this device's own failures ----------------------------------------

    // Sealed by A while B's vault cannot be read; a newer row is stored since.
    LostRow receivedWhileTheVaultCannotBeRead()
    {
        vault = yorv::test::FailingSecureStorage::install();
        vault->failing = true;
        LostRow lost{Uuid::generateV4(), QStringLiteral("sealed while the vault fails")};
        const QJsonObject row = rowFromA(lost.id, lost.text, 15, true);
        lost.createdAt = IsoTime::parse(row.value(QStringLiteral("created_at")).toString()).value_or(QDateTime());
        runTask(engine->handleIncomingMessage(row));
        EXPECT_GT(vault->refused, 0);
        EXPECT_FALSE(stored(lost.id)) << "stored although this device could not read its own key";
        const QString newer = Uuid::generateV4();
        runTask(engine->handleIncomingMessage(rowFromA(newer, QStringLiteral("newer"), 5, false)));
        EXPECT_TRUE(stored(newer));
        return lost;
    }
    void vaultReadsAgainAfterRestart()
    {
        vault->failing = false;
        syncAfterRestart();
    }

    // Arrives while the store's disk is full ("database or disk is full"):
    // the store on a small filesystem of its own, filled up.
    LostRow receivedWhileTheDiskIsFull()
    {
        disk = std::make_unique<yorv::test::SmallFilesystem>(8 * 1024 * 1024);
        if (!disk->isMounted()) {
            ADD_FAILURE() << disk->whyNotMounted().toStdString();
            return {};
        }
        engine.reset();
        moveStoreTo(disk->path());
        makeEngine();
        caughtUpFortyMinutesAgo();
        EXPECT_TRUE(disk->fill());
        LostRow lost{Uuid::generateV4(), QStringLiteral("sent while the disk is full")};
        const QJsonObject row = rowFromA(lost.id, lost.text, 15, true);
        lost.createdAt = IsoTime::parse(row.value(QStringLiteral("created_at")).toString()).value_or(QDateTime());
        runTask(engine->handleIncomingMessage(row));
        EXPECT_FALSE(stored(lost.id));
        // A catch-up on the full disk stores nothing and passes nothing.
        runTask(engine->syncMessages());
        EXPECT_FALSE(stored(lost.id));
        return lost;
    }
    void roomAgainAfterRestart()
    {
        disk->makeRoom();
        syncAfterRestart();
    }

    // --- the synchronisation that must store it ----------------------------

    // The acknowledgement stays queued through ten refusals and a restart,
    // each try after a longer wait, and reaches the backend once it answers.
    void retryUntilTheAcknowledgementIsTaken()
    {
        syncNow();
        ASSERT_TRUE(stored(lastLost));
        ASSERT_TRUE(waitUntil([&] { return retryRows().size() == 1; }, 30s)) << "the refused acknowledgement was not kept";
        // The synchronisation's own sending of it (a batch on a timer of real
        // time, not of the clock below) is refused as well: once its failure
        // is kept, every refusal counted below is one of the queue's tries.
        const QLatin1String keptAfterItsSending("delivered_acknowledgment_failed");
        ASSERT_TRUE(waitUntil([&] { return retrySourceOf(lastLost) == keptAfterItsSending; }, 30s))
            << "the refusal of the first sending was not kept";
        const std::shared_ptr<yorv::test::ManualClock> clock = yorv::test::ManualClock::install();
        for (int round = 1; proxy->refusedRequests() < 10; ++round) {
            ASSERT_LE(round, 30);
            // Half of the wait the last refusal set: nothing is tried yet.
            const qint64 wait = round > 1 ? StatusRetryQueueService::retryDelaySeconds(round - 1) : 0;
            clock->advance(std::chrono::seconds(wait / 2));
            const int early = proxy->refusedRequests();
            runTask(engine->processStatusRetryQueueImmediately());
            if (round > 1)
                EXPECT_EQ(proxy->refusedRequests(), early) << "tried before its wait was over";
            clock->advance(std::chrono::seconds(StatusRetryQueueService::kMaxDelaySeconds + 1));
            runTask(engine->processStatusRetryQueueImmediately());
            EXPECT_GT(proxy->refusedRequests(), early) << "a due acknowledgement was not tried";
            ASSERT_EQ(retryRows().size(), 1) << "the acknowledgement was dropped after " << round << " tries";
            if (round == 4)
                restart();
        }
        EXPECT_EQ(statusAs(accounts.a, lastLost), QStringLiteral("sent"));
        proxy->release();
        clock->advance(std::chrono::seconds(StatusRetryQueueService::kMaxDelaySeconds + 1));
        runTask(engine->processStatusRetryQueueImmediately());
        EXPECT_TRUE(retryRows().isEmpty());
    }

    // The program starts again; A's device receives the text and
    // acknowledges it; B's next synchronisation learns that.
    void startAgainAfterTheCut()
    {
        restartStoreOnly();
        startEngine();
        // The cut-off send's coroutine ends now, finding its service gone.
        m_gate->cut->end.complete();
        ASSERT_TRUE(waitUntil([&] { return statusAs(accounts.b, lastLost) == QLatin1String("sent"); }, 60s))
            << "the text never reached the backend";
        ASSERT_TRUE(accounts.acknowledgeAsA(lastLost));
        syncNow();
    }


    void releaseAndSyncAfterRestart()
    {
        restart();
        proxy->release();
        EXPECT_TRUE(runTask(engine->syncMessages()));
    }

    // The failed tries the retry queue counted for the message's entry; -1
    // without one.
    qint64 failedTriesOf(const QString& messageId)
    {
        const QList<QueryRow> rows = runTask(database->customSelect(
            QStringLiteral("SELECT MAX(CAST(retry_count AS INTEGER)) AS n FROM status_retry_queue WHERE message_id = ?"),
            {SqlValue(messageId)}));
        return rows.isEmpty() || rows.first().value(QStringLiteral("n")).isNull() ? -1
                                                                                  : rows.first().value(QStringLiteral("n")).toInt64();
    }
    // The source of the message's entry: the path that kept it last.
    QString retrySourceOf(const QString& messageId)
    {
        const QList<QueryRow> rows = runTask(database->customSelect(
            QStringLiteral("SELECT source FROM status_retry_queue WHERE message_id = ?"), {SqlValue(messageId)}));
        return rows.size() == 1 ? rows.first().value(QStringLiteral("source")).toText() : QString();
    }
    qint64 retryQueueRows(const QString& messageId)
    {
        const QList<QueryRow> rows = runTask(database->customSelect(
            QStringLiteral("SELECT COUNT(*) AS n FROM status_retry_queue WHERE message_id = ?"), {SqlValue(messageId)}));
        return rows.isEmpty() ? -1 : rows.first().value(QStringLiteral("n")).toInt64();
    }
    // The notification lines kept for the conversation.
    QStringList notifiedLines(const QString& conversationId)
    {
        return context->preferences()->getStringList(NotificationService::messagesKey(conversationId)).value_or(QStringList());
    }
    bool notified(const QString& text)
    {
        const QStringList lines = notifiedLines(accounts.conversationId);
        return std::any_of(lines.cbegin(), lines.cend(), [&](const QString& line) { return line.endsWith(": " + text); });
    }

    void syncAfterRestart()
    {
        restart();
        EXPECT_TRUE(runTask(engine->syncMessages()));
    }
    void startEngine() { runTask(engine->initialize()); }
    void linkComesBack()
    {
        const int before = syncsCompleted;
        proxy->release();
        ASSERT_TRUE(waitUntil([&] { return m_gate->loads >= 3 && syncsCompleted > before; }, 90s))
            << "no synchronisation after the rejoin";
    }
    void retryPending()
    {
        const QStringList pending = SyncMarks(context->preferences(), accounts.b.id).pendingConversations();
        EXPECT_EQ(pending, QStringList{accounts.conversationId});
        EXPECT_TRUE(runTask(engine->syncMessages(pending)));
    }

protected:
    std::shared_ptr<FailingPreferences> failingPreferences;
    std::shared_ptr<yorv::test::FailingSecureStorage> vault;
    std::shared_ptr<yorv::test::ShiftedClock> shiftedClock;
    std::unique_ptr<yorv::test::SmallFilesystem> disk;
    yorv::test::BackendAccount contact;
    qint64 m_expectedStored = -1; // every row of the case stored, when set
    QStringList m_alsoAcknowledged; // A's rows that end acknowledged beside the case's own
    QString lastLost;             // the row the case left behind
    std::unique_ptr<yorv::test::HoldingProxy> proxy;
    int syncsCompleted = 0;
    int turnedAway = 0;
    int entriesNeverTaken = 0;
    int linkWork = 0; // heartbeat checks and reconnections on their way
    QString lifecycle = QStringLiteral("resumed");
    std::unique_ptr<MessageService> engine;
    int rowsToStore = 0; // rows a receive handed on to be stored
    std::shared_ptr<ConversationLoadGate> m_gate = std::make_shared<ConversationLoadGate>();
};

struct SyncCase {
    const char* name;
    LostRow (SyncStartTest::*lose)();
    void (SyncStartTest::*nextSync)();
    int maxRows = 0; // the backend's row cap ("Max rows"); its default when 0
};

void PrintTo(const SyncCase& c, std::ostream* out) { *out << c.name; }

class SyncStartCases : public SyncStartTest, public ::testing::WithParamInterface<SyncCase> {
protected:
    void SetUp() override
    {
        if (GetParam().maxRows > 0)
            accounts.backendArguments = {QStringLiteral("--max-rows"), QString::number(GetParam().maxRows)};
        SyncStartTest::SetUp();
    }

    // B's own rows of the conversation on the backend.
    QStringList ownBackendRows()
    {
        auto rows = runTask(accounts.b.client->from(QStringLiteral("messages"))
                                .select(QStringLiteral("id"))
                                .eq(QStringLiteral("sender_id"), accounts.b.id)
                                .execute());
        QStringList ids;
        if (rows.ok())
            for (const QJsonValue& row : rows->rows())
                ids.append(row.toObject().value(QStringLiteral("id")).toString());
        return ids;
    }
};

} // namespace

TEST_P(SyncStartCases, TheNextSynchronisationStoresTheMessageLeftBehind)
{
    const SyncCase& c = GetParam();
    const LostRow lost = (this->*c.lose)();
    ASSERT_FALSE(HasFatalFailure());
    lastLost = lost.id;
    if (lost.own) {
        // Our own text, left "sending" by the end of the program.
        ASSERT_TRUE(stored(lost.id));
        ASSERT_EQ(stored(lost.id)->status, QStringLiteral("sending"));
    } else if (lost.storedHere) {
        ASSERT_TRUE(stored(lost.id));
        ASSERT_EQ(statusOf(lost), QStringLiteral("sent"));
    } else {
        ASSERT_FALSE(stored(lost.id));
        ASSERT_EQ(statusOf(lost), QStringLiteral("sent"));
    }
    const QStringList notifiedBefore = notifiedLines(accounts.conversationId);

    (this->*c.nextSync)();
    ASSERT_FALSE(HasFatalFailure());
    const std::optional<Message> message = stored(lost.id);
    if (lost.deletedHere) {
        EXPECT_FALSE(message) << "a message deleted here came back";
        EXPECT_EQ(notifiedLines(accounts.conversationId), notifiedBefore) << "a deleted message was notified again";
    } else {
        ASSERT_TRUE(message) << "the synchronisation started after a message it had not stored";
        if (!lost.text.isEmpty())
            EXPECT_EQ(message->content.value_or(QString()), lost.text);
    }
    if (m_expectedStored >= 0)
        EXPECT_EQ(storedCount(), m_expectedStored);
    EXPECT_TRUE(waitUntil([&] { return statusOf(lost) == QLatin1String("delivered"); }, 30s));
    EXPECT_TRUE(waitUntil([&] { return allOnTheBackendAs(m_alsoAcknowledged, QStringLiteral("delivered")); }, 30s))
        << "some of the case's rows stayed \"sent\" for their sender";
    for (const QString& id : std::as_const(m_alsoAcknowledged))
        EXPECT_EQ(stored(id).has_value(), !lost.deletedHere) << id.toStdString();
    if (lost.own) {
        // Sent once, under its own id, and shown as the peer has it.
        EXPECT_EQ(ownBackendRows(), QStringList{lost.id});
        EXPECT_EQ(storedCount(), 1);
        EXPECT_TRUE(waitUntil([&] { return stored(lost.id)->status == QLatin1String("delivered"); }, 30s))
            << "still " << stored(lost.id)->status.toStdString();
    }

    // Nothing is left holding the start back, nor waiting on the retry list.
    const SyncMarks marks(context->preferences(), accounts.b.id);
    EXPECT_TRUE(marks.holds().isEmpty());
    EXPECT_TRUE(marks.pendingConversations().isEmpty());
    if (lost.createdAt.isValid()) {
        const std::optional<SyncMarks::Marks> kept = marks.marks();
        ASSERT_TRUE(kept && kept->contains(accounts.conversationId));
        EXPECT_GE(kept->value(accounts.conversationId), lost.createdAt) << "the conversation's mark stalled behind it";
    }
}

INSTANTIATE_TEST_SUITE_P(
    LeftBehind, SyncStartCases,
    ::testing::Values(SyncCase{"released_then_newer", &SyncStartTest::releasedThenNewer, &SyncStartTest::syncAfterRestart},
                      SyncCase{"released_in_empty_store", &SyncStartTest::releasedInAnEmptyStore,
                               &SyncStartTest::syncAfterRestart},
                      SyncCase{"stored_between_join_and_read", &SyncStartTest::behindARowStoredOnceJoined,
                               &SyncStartTest::startEngine},
                      SyncCase{"stored_between_rejoin_and_read", &SyncStartTest::behindARowStoredOnceRejoined,
                               &SyncStartTest::linkComesBack},
                      SyncCase{"turned_away_while_minimised_then_newer", &SyncStartTest::turnedAwayWhileMinimised,
                               &SyncStartTest::syncNow},
                      SyncCase{"pending_behind_another_conversation", &SyncStartTest::pendingBehindAnotherConversation,
                               &SyncStartTest::retryPending},
                      SyncCase{"cut_short_after_a_newer_row_elsewhere", &SyncStartTest::cutShortAfterANewerRowElsewhere,
                               &SyncStartTest::releaseAndSyncAfterRestart},
                      SyncCase{"new_contact_then_known_contact_newer", &SyncStartTest::newContactThenKnownNewer,
                               &SyncStartTest::refreshSubscription},
                      SyncCase{"behind_the_row_cap", &SyncStartTest::behindTheRowCap, &SyncStartTest::syncNow},
                      SyncCase{"behind_a_row_cap_of_500", &SyncStartTest::behindTheRowCap, &SyncStartTest::syncNow, 500},
                      SyncCase{"first_sign_in_on_a_clock_ten_minutes_fast", &SyncStartTest::firstSignInOnAFastClock,
                               &SyncStartTest::syncAfterRestart},
                      SyncCase{"first_sign_in_on_a_clock_ten_minutes_slow", &SyncStartTest::firstSignInOnASlowClock,
                               &SyncStartTest::syncAfterRestart},
                      SyncCase{"microseconds_behind_a_cap_of_1", &SyncStartTest::microsecondsBehindACapOf1,
                               &SyncStartTest::syncNow, 1},
                      SyncCase{"microseconds_behind_a_cap_of_100", &SyncStartTest::microsecondsBehindACapOf100,
                               &SyncStartTest::syncNow, 100},
                      SyncCase{"microseconds_behind_a_cap_of_500", &SyncStartTest::microsecondsBehindACapOf500,
                               &SyncStartTest::syncNow, 500},
                      SyncCase{"microseconds_behind_a_cap_of_5000", &SyncStartTest::microsecondsBehindACapOf5000,
                               &SyncStartTest::syncNow, 5000},
                      SyncCase{"conversations_behind_a_cap_of_1000", &SyncStartTest::conversationsBehindTheRowCap,
                               &SyncStartTest::syncNow, 1000},
                      SyncCase{"acknowledgement_refused_ten_times_then_accepted", &SyncStartTest::acknowledgementRefused,
                               &SyncStartTest::retryUntilTheAcknowledgementIsTaken},
                      SyncCase{"killed_after_saving_an_own_text_before_its_insert", &SyncStartTest::killedBeforeTheInsert,
                               &SyncStartTest::startAgainAfterTheCut},
                      SyncCase{"killed_after_an_own_texts_insert_before_its_answer",
                               &SyncStartTest::killedBeforeTheInsertsAnswer, &SyncStartTest::startAgainAfterTheCut},
                      SyncCase{"pending_behind_a_newer_live_row", &SyncStartTest::pendingBehindANewerLiveRow,
                               &SyncStartTest::retryPending},
                      SyncCase{"held_row_whose_write_failed", &SyncStartTest::heldRowWhoseWriteFailed,
                               &SyncStartTest::syncAfterRestart},
                      SyncCase{"deleted_while_sent_then_newer_then_restart", &SyncStartTest::deletedWhileSentThenNewer,
                               &SyncStartTest::syncAfterRestart},
                      SyncCase{"deleted_while_sent_then_newer", &SyncStartTest::deletedWhileSentThenNewer,
                               &SyncStartTest::syncNow},
                      SyncCase{"cleared_while_acknowledgements_refused_then_newer_then_restart",
                               &SyncStartTest::clearedWhileAcknowledgementsRefused, &SyncStartTest::syncAfterRestart},
                      SyncCase{"deleted_here_behind_the_mark_behind_a_cap_of_10", &SyncStartTest::deletedHereBehindTheMark,
                               &SyncStartTest::syncNow, 10},
                      SyncCase{"quit_while_200_acknowledgements_were_on_their_way",
                               &SyncStartTest::quitWhileTheAcknowledgementsWereOnTheirWay,
                               &SyncStartTest::onlineAndStartAgain},
                      SyncCase{"vault_unreadable_then_newer", &SyncStartTest::receivedWhileTheVaultCannotBeRead,
                               &SyncStartTest::vaultReadsAgainAfterRestart},
                      SyncCase{"store_disk_full", &SyncStartTest::receivedWhileTheDiskIsFull,
                               &SyncStartTest::roomAgainAfterRestart}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

// The retry list keeps a conversation whose message could not be stored
// this time; the message holds the start back, and both settle together.
TEST_F(SyncStartTest, APendingConversationStaysListedUntilItsMessageIsStored)
{
    const LostRow lost = pendingBehindAnotherConversation();
    ASSERT_FALSE(HasFatalFailure());
    keyServerUnreachable();
    retryPending();
    EXPECT_FALSE(stored(lost.id));
    const SyncMarks marks(context->preferences(), accounts.b.id);
    EXPECT_EQ(marks.pendingConversations(), QStringList{accounts.conversationId});
    ASSERT_EQ(marks.holds().size(), 1);
    EXPECT_EQ(marks.holds().first().messageId, lost.id);

    proxy->release();
    retryPending();
    ASSERT_TRUE(stored(lost.id));
    EXPECT_EQ(stored(lost.id)->content.value_or(QString()), lost.text);
    EXPECT_TRUE(marks.pendingConversations().isEmpty());
    EXPECT_TRUE(marks.holds().isEmpty());
}

// A new contact writes first while the window is open and nothing else
// happens: the reconciliation finds the conversation within its 30 s, the
// channel covers it from then on, and its texts are stored, notified and
// acknowledged as any other.
TEST_F(SyncStartTest, ANewContactsConversationIsFoundByTheReconciliationAndCoveredFromThenOn)
{
    const std::shared_ptr<yorv::test::ManualClock> clock = yorv::test::ManualClock::install();
    startEngine();
    const QString conversation = accounts.addContactOfB(contact);
    ASSERT_FALSE(conversation.isEmpty()) << accounts.error().toStdString();
    const QString first = Uuid::generateV4();
    rowFrom(contact, conversation, first, QStringLiteral("first words"), 0);
    clock->advance(30s);
    ASSERT_TRUE(waitUntil([&] { return stored(first).has_value(); }, 60s)) << "the reconciliation missed the conversation";
    EXPECT_EQ(stored(first)->content.value_or(QString()), QStringLiteral("first words"));
    EXPECT_TRUE(waitUntil([&] { return statusAs(contact, first) == QLatin1String("delivered"); }, 30s));
    const auto notified = [&](const QString& text) {
        const QStringList lines = context->preferences()
                                      ->getStringList(NotificationService::messagesKey(conversation))
                                      .value_or(QStringList());
        return std::any_of(lines.cbegin(), lines.cend(), [&](const QString& line) { return line.endsWith(": " + text); });
    };
    EXPECT_TRUE(waitUntil([&] { return notified(QStringLiteral("first words")); }, 30s));

    // From then on the channel carries the conversation's rows: no clock
    // moves, no synchronisation runs.
    const QString second = Uuid::generateV4();
    rowFrom(contact, conversation, second, QStringLiteral("second words"), 0);
    EXPECT_TRUE(waitUntil([&] { return stored(second).has_value(); }, 60s)) << "the channel does not cover it";
    EXPECT_TRUE(waitUntil([&] { return notified(QStringLiteral("second words")); }, 30s));
    engine.reset();
}

namespace {

qint64 dueCount(AppDatabase& database, qint64 now)
{
    const QList<QueryRow> due = runTask(database.customSelect(
        QStringLiteral("SELECT COUNT(*) AS n FROM status_retry_queue WHERE CAST(next_retry_at AS INTEGER) <= ?"),
        {SqlValue(now)}));
    return due.isEmpty() ? -1 : due.first().value(QStringLiteral("n")).toInt64();
}

// Moves the test's clock on by `span` in steps of `step` (or until `done`).
// After each step it waits until what came due has been handled: the retry
// queue has worked off every entry due (taken, ended, or waiting longer)
// and no heartbeat check or reconnection is on its way. Work that waits on
// the clock itself (a reconnection's pause, the queue's least wait) gets the
// clock moved a second at a time.
void driveClock(yorv::test::ManualClock& clock, AppDatabase& database, const int& linkWork,
                std::chrono::seconds span, const std::function<bool()>& done = {})
{
    using namespace std::chrono;
    const StatusRetryQueueRunner& runner = StatusRetryQueueRunner::of(database);
    const auto now = [&clock] { return clock.now().toMSecsSinceEpoch(); };
    const qint64 end = now() + duration_cast<milliseconds>(span).count();
    while (now() < end && !(done && done())) {
        clock.advance(std::min<milliseconds>(10s, milliseconds(end - now())));
        for (int second = 0; second < 120; ++second) {
            bool waitsOnTheClock = false;
            ASSERT_TRUE(waitUntil(
                [&] {
                    const bool idle = !runner.running();
                    const qint64 due = dueCount(database, now());
                    if (idle && due == 0 && linkWork == 0)
                        return true;
                    waitsOnTheClock = (idle && due > 0) || (linkWork > 0 && !clock.pendingSleeps().isEmpty());
                    return waitsOnTheClock;
                },
                60s))
                << "the retry queue or the link stayed busy";
            if (!waitsOnTheClock)
                break;
            clock.advance(1s);
        }
    }
}

} // namespace

// Acknowledgements refused for four minutes while A writes 40 texts into
// the conversation on screen, the channel cut and joined again half-way:
// each text has one entry, whose wait grows from its own count, and the
// requests stay bounded. Once the backend takes acknowledgements again,
// every text ends "read" on the backend with the window left open and
// nothing else done. An entry for a message the backend never had ends.
TEST_F(SyncStartTest, RefusedAcknowledgementsOfAnOpenConversationStayBoundedAndEndReadOnceTaken)
{
    constexpr int kTexts = 40;
    const std::shared_ptr<yorv::test::ManualClock> clock = yorv::test::ManualClock::install();
    startEngine();
    ActiveChatManager::instance().setActiveChatId(accounts.conversationId);
    refuseAcknowledgements();
    const QString neverThere = Uuid::generateV4();
    storeReceivedOnlyHere(neverThere, accounts.conversationId);
    runTask(StatusRetryQueueService(service.get(), context)
                .queueStatusUpdate(neverThere, QVariantMap(), QStringLiteral("read_acknowledgment_failed"),
                                   QStringLiteral("read"), QDateTime::currentDateTime()));
    QStringList texts;
    for (int i = 0; i < kTexts; ++i) {
        texts.append(Uuid::generateV4());
        rowFrom(accounts.a, accounts.conversationId, texts.last(), QStringLiteral("open %1").arg(i), 0);
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::all_of(texts.cbegin(), texts.cend(), [&](const QString& id) {
                const std::optional<Message> row = stored(id);
                return row && row->status == QLatin1String("read");
            });
        },
        60s))
        << "the texts did not arrive read";

    // Two minutes refused, the channel cut, two more refused: the heartbeat
    // finds the silence and reconnects, and its catch-up sends the 40 again.
    const int syncsBefore = syncsCompleted;
    driveClock(*clock, *database, linkWork, 120s);
    proxy->dropConnections();
    driveClock(*clock, *database, linkWork, 120s);
    EXPECT_GT(syncsCompleted, syncsBefore) << "no reconnection caught up meanwhile";
    // Each text: its delivery and its read sent singly as they came; then
    // one request per status and pass of the queue, the waits doubling from
    // 5 s (six passes in four minutes), and the reconnection's catch-up.
    const int refused = proxy->refusedRequests();
    EXPECT_LE(refused, 4 * kTexts) << refused << " requests for " << kTexts << " texts";
    Logger::info(QStringLiteral("%1 acknowledgement requests refused for %2 texts").arg(refused).arg(kTexts));
    for (const QString& id : std::as_const(texts)) {
        EXPECT_EQ(retryQueueRows(id), 1) << "not one entry per message";
        EXPECT_GE(failedTriesOf(id), 4) << "its wait did not grow";
    }

    proxy->release();
    driveClock(*clock, *database, linkWork, 30min, [&] {
        return allOnTheBackendAs(texts, QStringLiteral("read")) && retryQueueRows(neverThere) == 0;
    });
    EXPECT_TRUE(allOnTheBackendAs(texts, QStringLiteral("read"))) << "read here, not on the backend";
    EXPECT_EQ(retryQueueRows(neverThere), 0) << "an acknowledgement the backend can never take stayed queued";
    EXPECT_GE(entriesNeverTaken, 1);
    for (const QString& id : std::as_const(texts))
        EXPECT_EQ(retryQueueRows(id), 0);
    engine.reset();
}

// Two starts at once (a second initialize while the first still runs): one
// recovery of the own messages an earlier run left "sending". The text the
// end of the program cut off before its insert is asked about once, sent
// once under its own id, and shown sent.
TEST_F(SyncStartTest, TwoStartsAtOnceRecoverATextLeftSendingOnce)
{
    const LostRow lost = killedBeforeTheInsert();
    ASSERT_FALSE(HasFatalFailure());
    restartStoreOnly();
    // The first start's recovery waits before it asks the backend.
    auto question = std::make_shared<HeldStep>();
    m_gate->beforeLabel[QStringLiteral("recover_sending")] = [question]() { return holdAt(question); };
    QCoro::Task<void> first = engine->initialize();
    ASSERT_TRUE(waitUntil([&] { return question->reached; }, 60s)) << "the first start never asked";
    startEngine();
    question->go.complete();
    runTask(std::move(first));

    ASSERT_TRUE(waitUntil([&] { return statusAs(accounts.b, lost.id) == QLatin1String("sent"); }, 60s))
        << "the text never reached the backend";
    EXPECT_TRUE(waitUntil([&] { return stored(lost.id)->status == QLatin1String("sent"); }, 30s))
        << "still " << stored(lost.id)->status.toStdString();
    EXPECT_EQ(m_gate->askedStartingWith(QStringLiteral("recover_sending")), 1) << "a second recovery ran beside the first";
    EXPECT_EQ(m_gate->asked[QStringLiteral("insert_text_message")], 2) << "the cut insert and one send again";

    // A's device receives it and acknowledges it; B's next synchronisation learns that.
    ASSERT_TRUE(accounts.acknowledgeAsA(lost.id));
    syncNow();
    EXPECT_TRUE(waitUntil([&] { return stored(lost.id)->status == QLatin1String("delivered"); }, 30s))
        << "still " << stored(lost.id)->status.toStdString();
    EXPECT_EQ(storedCount(), 1);
}

namespace {

// The window's sign-out and Carol's sign-in, while a step of B's waits.
QCoro::Task<void> carolSignsIn(MessageService* engine, DatabaseService* service, QString carol)
{
    engine->dispose();
    co_await service->resetDatabase();
    co_await service->initializeCurrentUser(QStringLiteral("Carol"), std::nullopt, carol, QStringLiteral("carol"));
}

} // namespace

// A's first row makes B's device fetch A's profile. B signs out and Carol
// signs in while the fetch's answer is on its way, or while the fetch waits
// to be tried again: nothing of A's reaches the store, which is Carol's.
TEST_F(SyncStartTest, ASenderProfileFetchedAcrossAnotherSignInLeavesNothingInTheStore)
{
    const QString carol = QStringLiteral("cccccccc-0000-4000-8000-00000000000c");
    enum class Wait { forTheAnswer, toTryAgain };
    for (const Wait wait : {Wait::forTheAnswer, Wait::toTryAgain}) {
        SCOPED_TRACE(wait == Wait::forTheAnswer ? "the answer on its way" : "waiting to try again");
        restart();
        runTask(service->resetDatabase());
        runTask(service->initializeCurrentUser(QStringLiteral("Bob"), std::nullopt, accounts.b.id, accounts.b.username));
        auto signedIn = std::make_shared<QString>(accounts.b.id);
        context->currentUserId = [signedIn]() { return std::optional<QString>(*signedIn); };
        MessageService* running = engine.get();
        DatabaseService* store = service.get();
        if (wait == Wait::forTheAnswer) {
            m_gate->afterLabel[QStringLiteral("fetch_sender_profile")] = [running, store, carol, signedIn]() {
                *signedIn = carol;
                return carolSignsIn(running, store, carol);
            };
        } else {
            // The profile cannot be fetched; the account ends while the
            // fetch waits for its next try.
            proxy->refuseRequestsStartingWith("GET /rest/v1/profiles");
            Logger::setDeveloperLogSink([signedIn, carol](const DeveloperLogEntry& entry) {
                if (entry.message.startsWith(QStringLiteral("⏳ Retrying in")))
                    *signedIn = carol;
            });
        }
        const QString id = Uuid::generateV4();
        runTask(engine->handleIncomingMessage(rowFromA(id, QStringLiteral("hello Bob"), 1, true)));
        Logger::setDeveloperLogSink({});
        proxy->release();
        ASSERT_EQ(*signedIn, carol) << "the account never changed";
        // Whatever the ended step had posted to the store has run by now.
        for (int i = 0; i < 2; ++i)
            runTask(database->run([](DatabaseSession&) {}));
        EXPECT_FALSE(runTask(service->getUserById(accounts.a.id))) << "A's profile reached the next account's store";
        EXPECT_FALSE(stored(id));
    }
}

TEST_F(SyncStartTest, TheGroupsAfterTheOneWaitedForAreCaughtUpWhileItsRowsAreStored)
{
    // As many groups as a catch-up keeps in flight, a text in each
    // conversation; the last group holds one conversation.
    QStringList ids{Uuid::generateV4()};
    ASSERT_FALSE(rowFromA(ids.first(), QStringLiteral("in the first conversation"), 5, false).isEmpty());
    for (int i = 0; i < MessageService::kMaxIdsPerRequest * (MessageService::kCatchUpGroupsInFlight - 1); ++i) {
        const QString conversation = accounts.openConversation(accounts.a, {accounts.a.id, accounts.b.id});
        ASSERT_FALSE(conversation.isEmpty()) << accounts.error().toStdString();
        ids.append(Uuid::generateV4());
        ASSERT_FALSE(rowFromA(ids.last(), QStringLiteral("text %1").arg(i), 5, false, conversation).isEmpty());
    }
    // The first group to be stored waits for its sender's profile.
    auto profiles = std::make_shared<HeldStep>();
    m_gate->beforeLabel[QStringLiteral("fetch_sender_profiles")] = [profiles]() { return holdAt(profiles); };
    QCoro::Task<bool> sync = engine->syncMessages();
    ASSERT_TRUE(waitUntil([&] { return profiles->reached; }, 60s)) << "no profile was asked for";
    const int firstGroup = rowsToStore;
    EXPECT_GT(firstGroup, 0);
    EXPECT_LT(firstGroup, int(ids.size()));
    // Meanwhile every other group's page is fetched and its rows prepared.
    EXPECT_TRUE(waitUntil([&] { return rowsToStore == int(ids.size()); }, 60s))
        << rowsToStore << " of " << ids.size() << " rows reached the store while the first group waited";
    EXPECT_LE(storedCount(), qint64(ids.size() - firstGroup)) << "the waiting group's rows were stored";
    profiles->go.complete();
    EXPECT_TRUE(runTask(std::move(sync)));
    for (const QString& id : std::as_const(ids))
        EXPECT_TRUE(stored(id)) << id.toStdString();
    EXPECT_EQ(storedCount(), qint64(ids.size())) << "a row was stored twice";
    const std::optional<SyncMarks::Marks> marks = SyncMarks(context->preferences(), accounts.b.id).marks();
    ASSERT_TRUE(marks);
    EXPECT_EQ(marks->size(), qsizetype(ids.size())) << "a conversation was left without a mark";
}

TEST_F(SyncStartTest, AGroupWhoseCatchUpFailsEndsTheRunBeforeTheNextGroupAsks)
{
    // Every catch-up page is answered with a server error.
    const QByteArray pages = "GET /rest/v1/messages?select=%2A&conversation_id=in.";
    proxy->answerRequestsStartingWith(pages, yorv::test::HoldingProxy::httpAnswer(500, R"({"message":"down"})"));
    ASSERT_FALSE(rowFromA(Uuid::generateV4(), QStringLiteral("in the first conversation"), 5, false).isEmpty());
    // One group: what asking for its first page takes.
    EXPECT_FALSE(runTask(engine->syncMessages()));
    const int oneGroup = proxy->answeredRequests();
    ASSERT_GT(oneGroup, 0) << "the catch-up never asked for a page";
    // As many groups as are in flight: the first one's failure ends the
    // run, and the groups started beside it ask for nothing.
    for (int i = 0; i < MessageService::kMaxIdsPerRequest * (MessageService::kCatchUpGroupsInFlight - 1); ++i) {
        const QString conversation = accounts.openConversation(accounts.a, {accounts.a.id, accounts.b.id});
        ASSERT_FALSE(conversation.isEmpty()) << accounts.error().toStdString();
        ASSERT_FALSE(rowFromA(Uuid::generateV4(), QStringLiteral("text %1").arg(i), 5, false, conversation).isEmpty());
    }
    EXPECT_FALSE(runTask(engine->syncMessages()));
    EXPECT_EQ(proxy->answeredRequests() - oneGroup, oneGroup) << "a later group asked after the first had failed";
    EXPECT_EQ(storedCount(), 0);
    proxy->release();
    // Once the backend answers again, every group is caught up.
    EXPECT_TRUE(runTask(engine->syncMessages()));
    EXPECT_EQ(storedCount(), qint64(MessageService::kMaxIdsPerRequest * (MessageService::kCatchUpGroupsInFlight - 1) + 1));
}
