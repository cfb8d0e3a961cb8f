/*
 * Checks how a message's status changes in the store: which changes rank lets through, how changes
 * to one message wait for each other, and what lands in the retry queue when an acknowledgement
 * fails. The fixture puts the manager, the delivery service and the retry queue on one message
 * service and one context. The tests about waiting first hold the database worker, start a change
 * that then keeps its message locked, start others behind it, and only then release the worker. A
 * second fixture adds a client whose requests are refused, so that failures come from sending and
 * not from a missing sign-in.
 */
#include "messaging_test_support.h"

#include "backend/supabase_client.h"
#include "services/messaging/ack_batching_service.h"
#include "services/messaging/delivery_acknowledgment_service.h"
#include "services/messaging/message_status_manager.h"
#include "services/messaging/status_retry_queue_service.h"
#include "tests/support/direct_database.h"
#include "utils/logger.h"

#include <QHostAddress>
#include <QSet>
#include <QTcpServer>

using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

// The sender given to storeMessage decides what a message is to these tests: one from kPeer is
// incoming and can be marked as read, one from kMe is the user's own.
const QString kMe = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001");
const QString kPeer = QStringLiteral("bbbbbbbb-0000-4000-8000-000000000002");

struct RankCase {
    const char* stored;
    const char* requested;
    StatusUpdateSource source;
    bool accepted;
};

class StatusManagerTest : public yorv::test::MessagingStoreFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first, as the services below are built on the service and context
        // it provides.
        MessagingStoreFixture::SetUp();
        retryQueue = std::make_shared<StatusRetryQueueService>(service.get(), context);
        delivery = std::make_shared<DeliveryAcknowledgmentService>(service.get(), context);
        // The manager shares both helpers with the fixture, so a test can also call the delivery
        // service directly.
        manager = std::make_unique<MessageStatusManager>(service.get(), delivery, retryQueue);
    }
    void TearDown() override
    {
        // The manager was built on a raw pointer to the service, so it goes before the base
        // fixture takes its parts down.
        manager.reset();
        MessagingStoreFixture::TearDown();
    }

    std::shared_ptr<StatusRetryQueueService> retryQueue;
    std::shared_ptr<DeliveryAcknowledgmentService> delivery;
    std::unique_ptr<MessageStatusManager> manager;
};

} // namespace

TEST(MessageStatusRanks, ManagerTableAndRules)
{
    // A higher rank is accepted even when it skips one, as in "sent" to "read". An equal rank
    // passes for reconciliation and is refused for sync, as the two "delivered" rows show.
    // Reconciliation gets no further than that: "sending" to "pending" is still refused. "bogus"
    // ranks with "sending" and so falls below "sent".
    const RankCase cases[] = {
        {"sending", "sent", StatusUpdateSource::sending, true},
        {"sent", "read", StatusUpdateSource::realTime, true},
        {"read", "delivered", StatusUpdateSource::userAction, false},
        {"delivered", "delivered", StatusUpdateSource::reconciliation, true},
        {"delivered", "delivered", StatusUpdateSource::sync, false},
        {"sending", "failed", StatusUpdateSource::sending, false},
        {"weird", "sent", StatusUpdateSource::sending, true},
        {"sent", "bogus", StatusUpdateSource::reconciliation, false},
        {"failed", "sending", StatusUpdateSource::sending, true},
        {"sending", "pending", StatusUpdateSource::reconciliation, false},
        // A text the manager does not know ranks with "sending", above
        // "failed" and "pending".
        {"weird", "sending", StatusUpdateSource::sending, false},
        {"weird", "sending", StatusUpdateSource::reconciliation, true},
        {"pending", "weird", StatusUpdateSource::sync, true},
        {"weird", "failed", StatusUpdateSource::sending, false},
    };
    // The source is not part of the failure text, so the two "weird -> sending" rows read alike
    // when one of them fails.
    for (const RankCase& c : cases)
        EXPECT_EQ(MessageStatusManager::shouldUpdateStatus(QString::fromLatin1(c.stored), QString::fromLatin1(c.requested),
                                                           c.source),
                  c.accepted)
            << c.stored << " -> " << c.requested;

    // The source decides as well as the status: "read" goes out for reconciliation and retry but
    // not for realTime, and "delivered" goes out for a user action but not for sync.
    EXPECT_TRUE(MessageStatusManager::shouldSyncToRemote(QStringLiteral("delivered"), StatusUpdateSource::userAction));
    EXPECT_TRUE(MessageStatusManager::shouldSyncToRemote(QStringLiteral("read"), StatusUpdateSource::reconciliation));
    EXPECT_TRUE(MessageStatusManager::shouldSyncToRemote(QStringLiteral("read"), StatusUpdateSource::retry));
    EXPECT_FALSE(MessageStatusManager::shouldSyncToRemote(QStringLiteral("read"), StatusUpdateSource::realTime));
    EXPECT_FALSE(MessageStatusManager::shouldSyncToRemote(QStringLiteral("delivered"), StatusUpdateSource::sync));
    EXPECT_FALSE(MessageStatusManager::shouldSyncToRemote(QStringLiteral("sent"), StatusUpdateSource::sending));
}

TEST_F(StatusManagerTest, StatusesOnlyMoveForwardInTheStore)
{
    const QString id = Uuid::generateV4();
    storeMessage(id, QStringLiteral("sending"), kMe);

    // "failed" ranks below everything: refused, yet the change ran through.
    EXPECT_TRUE(runTask(manager->updateMessageStatus(id, QStringLiteral("failed"), StatusUpdateSource::sending)));
    // A result of true does not mean that something was written, so the stored status is read back
    // after each step.
    EXPECT_EQ(statusOf(id), QStringLiteral("sending"));

    EXPECT_TRUE(runTask(manager->updateMessageStatus(id, QStringLiteral("sent"), StatusUpdateSource::sending)));
    EXPECT_EQ(statusOf(id), QStringLiteral("sent"));
    EXPECT_TRUE(runTask(manager->updateMessageStatus(id, QStringLiteral("read"), StatusUpdateSource::realTime, true)));
    EXPECT_EQ(statusOf(id), QStringLiteral("read"));
    // The call passed no read time, yet the row must carry one once it is "read".
    const std::optional<Message> afterRead = runTask(database->getMessageById(id));
    ASSERT_TRUE(afterRead && afterRead->readAt);

    // Even a forced change never moves it back.
    EXPECT_TRUE(runTask(manager->updateMessageStatus(id, QStringLiteral("delivered"), StatusUpdateSource::realTime, true)));
    // Reconciliation may repeat an equal rank, but "sent" is below "read" and is refused like the
    // rest.
    EXPECT_TRUE(runTask(manager->updateMessageStatus(id, QStringLiteral("sent"), StatusUpdateSource::reconciliation)));
    EXPECT_EQ(statusOf(id), QStringLiteral("read"));

    // An id without a row is answered with false, which sets it apart from a change refused by
    // rank, answered with true.
    EXPECT_FALSE(runTask(manager->updateMessageStatus(Uuid::generateV4(), QStringLiteral("read"),
                                                      StatusUpdateSource::userAction)));
}

TEST_F(StatusManagerTest, QueuedChangesCollapseIntoTheNewest)
{
    const QString id = Uuid::generateV4();
    storeMessage(id, QStringLiteral("sent"), kMe);

    // Each result starts as the opposite of what is expected, so a coroutine that never wrote its
    // answer cannot pass.
    bool firstDone = false;
    bool secondDone = false;
    bool firstResult = true;
    bool secondResult = false;
    // The immediate change holds the lock while its transaction waits.
    auto busy = holdWorker();
    // A QCoro task runs at once up to its first suspension, so the lock is already taken when this
    // call returns, although the transaction is still stuck behind the held worker.
    auto running = manager->updateMessageStatus(id, QStringLiteral("sent"), StatusUpdateSource::realTime);
    ASSERT_TRUE(manager->isLocked(id));
    // The lambda captures nothing and takes everything as parameters. Parameters are copied into
    // the coroutine's frame, while captures would live in the temporary lambda, which is gone by
    // the end of this statement. The pointers lead to locals of the test, which therefore has to
    // outlast the coroutine.
    auto first = [](MessageStatusManager* m, QString id, bool* done, bool* result) -> QCoro::Task<void> {
        *result = co_await m->updateMessageStatus(id, QStringLiteral("delivered"), StatusUpdateSource::sync);
        *done = true;
    }(manager.get(), id, &firstDone, &firstResult);
    // A sync change that meets a lock is parked as the message's pending update. There is one such
    // place for each message, which is why the next request replaces this one.
    EXPECT_TRUE(manager->hasPendingUpdate(id));
    auto second = [](MessageStatusManager* m, QString id, bool* done, bool* result) -> QCoro::Task<void> {
        *result = co_await m->updateMessageStatus(id, QStringLiteral("read"), StatusUpdateSource::sync);
        *done = true;
    }(manager.get(), id, &secondDone, &secondResult);
    // The replaced request answers at once with false.
    EXPECT_TRUE(firstDone);
    EXPECT_FALSE(firstResult);
    // The worker must be let go before the wait below. Until then the running change keeps the
    // lock and the parked one cannot start.
    busy->release();
    ASSERT_TRUE(waitUntil([&] { return secondDone; }));
    EXPECT_TRUE(secondResult);
    EXPECT_EQ(statusOf(id), QStringLiteral("read"));
}

// A parked change is answered by dispose() itself, while the change that already holds the lock is
// left to finish.
TEST_F(StatusManagerTest, DisposeDropsWaitingChanges)
{
    const QString id = Uuid::generateV4();
    storeMessage(id, QStringLiteral("sent"), kMe);
    auto busy = holdWorker();
    auto running = manager->updateMessageStatus(id, QStringLiteral("sent"), StatusUpdateSource::realTime);
    ASSERT_TRUE(manager->isLocked(id));
    bool done = false;
    bool result = true;
    auto waiting = [](MessageStatusManager* m, QString id, bool* done, bool* result) -> QCoro::Task<void> {
        *result = co_await m->updateMessageStatus(id, QStringLiteral("read"), StatusUpdateSource::sync);
        *done = true;
    }(manager.get(), id, &done, &result);
    manager->dispose();
    // Checked without turning the event loop: the answer has to be there when dispose() returns,
    // with the worker still held.
    EXPECT_TRUE(done);
    EXPECT_FALSE(result);
    busy->release();
    // The running change gives up its lock only after its transaction, so the status is read once
    // the lock is gone.
    ASSERT_TRUE(waitUntil([&] { return !manager->isLocked(id); }));
    EXPECT_EQ(statusOf(id), QStringLiteral("sent"));
}

// A change waiting its turn behind another one's lock when the user signs
// out writes nothing and acknowledges nothing once its wait is over; the
// manager takes changes again once it is opened for the next account.
TEST_F(StatusManagerTest, AChangeWaitingForTheLockAtDisposalWritesAndAcknowledgesNothing)
{
    const QString id = Uuid::generateV4();
    // An incoming message that is already "delivered", so the running change below leaves its
    // status alone and any "read" found later can only come from the waiting change.
    storeMessage(id, QStringLiteral("delivered"), kPeer);
    auto busy = holdWorker();
    auto running = manager->updateMessageStatus(id, QStringLiteral("delivered"), StatusUpdateSource::realTime);
    ASSERT_TRUE(manager->isLocked(id));
    bool done = false;
    bool result = true;
    // A read mark from the peer's device: it would be written and acknowledged.
    auto waiting = [](MessageStatusManager* m, QString id, bool* done, bool* result) -> QCoro::Task<void> {
        *result = co_await m->updateMessageStatus(id, QStringLiteral("read"), StatusUpdateSource::reconciliation);
        *done = true;
    }(manager.get(), id, &done, &result);
    // A reconciliation change waits for the lock itself. Its answer is awaited only after the
    // worker is released, when it gets its turn and finds the manager disposed.
    EXPECT_FALSE(done) << "it waits for the lock";
    manager->dispose();
    busy->release();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(result);
    // Awaiting two empty database jobs gives a late write, or a retry row that follows from one,
    // its turn before the rows are checked.
    for (int i = 0; i < 2; ++i)
        runTask(database->run([](DatabaseSession&) {}));
    EXPECT_EQ(statusOf(id), QStringLiteral("delivered"));
    // Nobody is signed in here, so an acknowledgement that was tried would have failed and left a
    // retry row. An empty table shows that none was tried.
    EXPECT_TRUE(retryRows().isEmpty()) << "an acknowledgement of the ended account was tried";
    // A new change is refused as well for as long as the manager stays disposed.
    EXPECT_FALSE(runTask(manager->updateMessageStatus(id, QStringLiteral("read"), StatusUpdateSource::userAction)));

    manager->reopen();
    // The very change refused above now goes through, so reopen() is all that is needed after
    // dispose().
    EXPECT_TRUE(runTask(manager->updateMessageStatus(id, QStringLiteral("read"), StatusUpdateSource::userAction)));
    EXPECT_EQ(statusOf(id), QStringLiteral("read"));
}

TEST_F(StatusManagerTest, MarkConversationReadQueuesFailedAcknowledgements)
{
    storeMessage(Uuid::generateV4(), QStringLiteral("read"), kPeer);
    makeCurrentUser(kMe);
    const QString conversation = QStringLiteral("c0a80101-0000-4000-8000-0000000000aa");
    QStringList incoming;
    for (int i = 0; i < 5; ++i) {
        incoming.append(Uuid::generateV4());
        storeMessage(incoming.last(), QStringLiteral("delivered"), kPeer, conversation);
    }
    // The user's own message lies in the same conversation and must be passed over: marking as
    // read concerns incoming messages.
    const QString own = Uuid::generateV4();
    storeMessage(own, QStringLiteral("delivered"), kMe, conversation);

    // Nobody is signed in: the acknowledgement fails and each message is queued.
    EXPECT_TRUE(runTask(manager->markConversationAsRead(conversation)));
    for (const QString& id : incoming)
        EXPECT_EQ(statusOf(id), QStringLiteral("read"));
    EXPECT_EQ(statusOf(own), QStringLiteral("delivered"));
    // The true above speaks for the local rows only. The failed acknowledgement shows up here, as
    // one row for each of the five incoming messages and none for the user's own.
    const QList<QueryRow> queued = retryRows();
    ASSERT_EQ(queued.size(), 5);
    for (const QueryRow& row : queued) {
        EXPECT_EQ(row.value(QStringLiteral("source")).toText(), QStringLiteral("batch_read_failed"));
        EXPECT_EQ(row.value(QStringLiteral("target_status")).toText(), QStringLiteral("read"));
        EXPECT_TRUE(incoming.contains(row.value(QStringLiteral("message_id")).toText()));
    }

    // Nothing left to mark: true without any work.
    EXPECT_TRUE(runTask(manager->markConversationAsRead(conversation)));
    // The messages are "read" by now, so the second call finds none to acknowledge and adds no
    // second set of retry rows.
    EXPECT_EQ(retryRows().size(), 5);
}

TEST_F(StatusManagerTest, ABatchOfChangesMovesEachMessageForwardInOneGo)
{
    struct Case {
        const char* stored;
        const char* after;
    };
    // The batch asks for "delivered". The lower "sent" and "sending" move up to it, "delivered"
    // stays, and "read" is not pulled back.
    const Case cases[] = {{"sent", "delivered"}, {"delivered", "delivered"}, {"read", "read"}, {"sending", "delivered"}};
    QStringList ids;
    for (const Case& c : cases) {
        ids.append(Uuid::generateV4());
        storeMessage(ids.last(), QString::fromLatin1(c.stored), kPeer);
    }
    // Six ids are asked for: the four stored ones, one without a row and a repeat of the first.
    QStringList asked = ids;
    asked.append(Uuid::generateV4()); // not stored
    asked.append(ids.first());        // twice

    // The result counts distinct messages that were found, not rows that changed. The unknown id
    // and the repeat add nothing, while the "read" message counts although its change is refused,
    // which makes 4.
    EXPECT_EQ(runTask(manager->updateMessageStatuses(asked, QStringLiteral("delivered"), StatusUpdateSource::sync)),
              static_cast<int>(std::size(cases)));
    for (qsizetype i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(statusOf(ids.at(i)), QString::fromLatin1(cases[i].after)) << cases[i].stored;
        // The batch must free each message it locked, also the ones it left unchanged, or later
        // changes to them would wait.
        EXPECT_FALSE(manager->isLocked(ids.at(i)));
    }
    EXPECT_EQ(runTask(manager->updateMessageStatuses({}, QStringLiteral("read"), StatusUpdateSource::sync)), 0);
}

TEST_F(StatusManagerTest, ChangesOfOneMessageInABatchEachSeeTheOneBefore)
{
    const QString id = Uuid::generateV4();
    storeMessage(id, QStringLiteral("sent"), kPeer);
    // Captures the id by reference, which is fine as the helper is used only inside this test.
    const auto change = [&id](const char* status) {
        StatusUpdate update;
        update.messageId = id;
        update.status = QString::fromLatin1(status);
        update.source = StatusUpdateSource::realTime;
        return update;
    };
    // Unlike repeated ids in updateMessageStatuses, changes given here are not merged: there is
    // one outcome for each change, in the order asked.
    const QList<StatusChangeOutcome> outcomes =
        runTask(manager->applyStatusChanges({change("delivered"), change("read"), change("delivered")}));
    ASSERT_EQ(outcomes.size(), 3);
    // The stored value is the status a change met, not the one it left behind. The message starts
    // at "sent", the first change makes it "delivered", the second "read", and the third then
    // meets "read" and writes nothing, though the row was found.
    const struct {
        const char* stored;
        bool written;
    } expected[] = {{"sent", true}, {"delivered", true}, {"read", false}};
    for (qsizetype i = 0; i < outcomes.size(); ++i) {
        EXPECT_TRUE(outcomes.at(i).found) << i;
        EXPECT_EQ(outcomes.at(i).stored, QString::fromLatin1(expected[i].stored)) << i;
        EXPECT_EQ(outcomes.at(i).written, expected[i].written) << i;
    }
    EXPECT_EQ(statusOf(id), QStringLiteral("read"));
}

TEST_F(StatusManagerTest, AMessageWhoseOwnChangeRunsJoinsTheBatchBehindIt)
{
    const QString busy = Uuid::generateV4();
    const QString free = Uuid::generateV4();
    storeMessage(busy, QStringLiteral("sent"), kPeer);
    storeMessage(free, QStringLiteral("sent"), kPeer);
    auto held = holdWorker();
    // This change takes the lock of one of the two messages and keeps it while the worker is held.
    auto running = manager->updateMessageStatus(busy, QStringLiteral("delivered"), StatusUpdateSource::realTime);
    ASSERT_TRUE(manager->isLocked(busy));

    const QStringList both{busy, free};
    // The batch is started but not yet awaited. Awaiting it before the release would never end, as
    // it waits for the lock of the busy message.
    QCoro::Task<int> batch = manager->updateMessageStatuses(both, QStringLiteral("read"), StatusUpdateSource::sync);
    held->release();
    EXPECT_EQ(runTask(std::move(batch)), 2);
    // The busy message takes two steps, "sent" to "delivered" by its own change and then "read" by
    // the batch, so the batch has to judge it by the newer status.
    EXPECT_EQ(statusOf(busy), QStringLiteral("read"));
    EXPECT_EQ(statusOf(free), QStringLiteral("read"));
    EXPECT_FALSE(manager->isLocked(busy));
    EXPECT_FALSE(manager->isLocked(free));
}

TEST_F(StatusManagerTest, ABatchOfReadsTheBackendDidNotTakeIsQueuedForRetry)
{
    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        ids.append(Uuid::generateV4());
        storeMessage(ids.last(), QStringLiteral("delivered"), kPeer);
    }
    // Nobody is signed in: the one acknowledgement of the list fails.
    EXPECT_EQ(runTask(manager->updateMessageStatuses(ids, QStringLiteral("read"), StatusUpdateSource::autoRead,
                                                     QDateTime::currentDateTime())),
              3);
    const QList<QueryRow> queued = retryRows();
    // One failed acknowledgement for the whole list still leaves one retry row for each message.
    ASSERT_EQ(queued.size(), 3);
    for (const QueryRow& row : queued) {
        EXPECT_EQ(row.value(QStringLiteral("target_status")).toText(), QStringLiteral("read"));
        EXPECT_TRUE(ids.contains(row.value(QStringLiteral("message_id")).toText()));
    }
    for (const QString& id : ids)
        EXPECT_EQ(statusOf(id), QStringLiteral("read"));
}

namespace {

// A loopback port nobody listens on: every request is refused at once.
QUrl unreachableBackend()
{
    QTcpServer probe;
    // Port 0 lets the system pick a free port. It is read while the server still listens, as
    // serverPort() gives 0 after close().
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

class UnreachableReadsTest : public StatusManagerTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        StatusManagerTest::SetUp();
        yorv::backend::SupabaseOptions options;
        options.url = unreachableBackend();
        options.anonKey = QStringLiteral("anon");
        client = std::make_unique<yorv::backend::SupabaseClient>(options);
        // The services were built before this point, but they hold the same context object, so
        // they see these functions when they next call them.
        context->currentUserId = [] { return std::optional<QString>(kMe); };
        // The function hands out a raw pointer and the fixture stays the owner, so it must not be
        // called once the client is reset.
        context->client = [c = client.get()]() -> yorv::backend::SupabaseClient* { return c; };
    }
    void TearDown() override
    {
        // The opposite order of SetUp: the manager goes while the client it can reach through the
        // context still exists.
        StatusManagerTest::TearDown();
        client.reset();
    }

    std::unique_ptr<yorv::backend::SupabaseClient> client;
};

} // namespace

// Around the batch limit, where the queue sends on its own while the list
// goes in: every read the backend never got is kept for retry.
TEST_P(UnreachableReadsTest, EveryReadOfAConversationReachesTheRetryQueue)
{
    const int count = GetParam();
    makeCurrentUser(kMe);
    const QString conversation = QStringLiteral("c0a80101-0000-4000-8000-0000000000bb");
    // Sets are compared, as the order in which reads reach the retry queue does not matter here.
    QSet<QString> incoming;
    for (int i = 0; i < count; ++i) {
        const QString id = Uuid::generateV4();
        incoming.insert(id);
        storeMessage(id, QStringLiteral("delivered"), kPeer, conversation);
    }

    EXPECT_TRUE(runTask(manager->markConversationAsRead(conversation)));
    QSet<QString> queued;
    for (const QueryRow& row : retryRows()) {
        EXPECT_EQ(row.value(QStringLiteral("target_status")).toText(), QStringLiteral("read"));
        queued.insert(row.value(QStringLiteral("message_id")).toText());
    }
    // Equality catches both a read that was lost between two flushes and a row for a message that
    // was never asked for.
    EXPECT_EQ(queued, incoming);

    // A second try of the same reads is not taken for done either.
    QList<QVariantMap> entries;
    for (const QString& id : std::as_const(incoming))
        entries.append(QVariantMap{{QStringLiteral("message_id"), id}, {QStringLiteral("sender_id"), kPeer}});
    // These two report what the backend answered, so they are false here, while
    // markConversationAsRead answered true for its local work.
    EXPECT_FALSE(runTask(delivery->acknowledgeBatchReadWithSenderIds(entries)));
    EXPECT_FALSE(runTask(delivery->acknowledgeRead(*incoming.begin())));
}

// The counts are written out, so a change of AckBatchingService::kMaxBatchSize has to be carried
// over to them by hand.
INSTANTIATE_TEST_SUITE_P(AroundTheBatchLimit, UnreachableReadsTest, ::testing::Values(99, 100, 101, 200));

// The flush a full queue makes reports what it did not get through, and
// the reads of a flush nobody awaits reach the failure sink.
TEST_F(UnreachableReadsTest, AFullQueueReportsItsFailedFlushAndTheSinkKeepsUnawaitedReads)
{
    // A batching service of its own on the same unreachable context, so that its queue is empty at
    // the start. This test has no parameter although its fixture can take one, so GetParam() must
    // not be called in it.
    AckBatchingService batching(context);
    QList<PendingAck> sunk;
    batching.setFailureSink([&](QList<PendingAck> acks, QString status) {
        EXPECT_EQ(status, QStringLiteral("read"));
        sunk.append(acks);
    });
    QList<PendingAck> failed;
    // Each call returns the acknowledgements that a flush it set off could not deliver. Added up
    // over a full queue they must be the whole batch.
    for (int i = 0; i < AckBatchingService::kMaxBatchSize; ++i)
        failed.append(runTask(batching.queueReadAck(Uuid::generateV4(), QDateTime::currentDateTime())));
    EXPECT_EQ(failed.size(), AckBatchingService::kMaxBatchSize);
    EXPECT_TRUE(sunk.isEmpty()); // the caller was told
    EXPECT_TRUE(runTask(batching.flushAll()).ok()); // nothing left

    // One read does not fill the queue, so this call returns before anything is sent. The later
    // flush has no caller to tell, which leaves the sink.
    runTask(batching.queueReadAck(Uuid::generateV4(), QDateTime::currentDateTime()));
    ASSERT_TRUE(waitUntil([&] { return sunk.size() == 1; }));
    EXPECT_EQ(batching.pendingReadCount(), 0);
}

// A row gone between its change and the backend's update is said so, and
// nothing about it is queued for the backend.
TEST_F(StatusManagerTest, ARowGoneBeforeItsRemoteSyncIsSaidSoAndNotSent)
{
    const QString id = Uuid::generateV4();
    storeMessage(id, QStringLiteral("sent"), kPeer);
    // A second connection to the same database file, which lets the test delete the row without
    // the store taking part.
    yorv::test::DirectDatabase direct(databasePath());
    QStringList lines;
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) {
        lines.append(entry.message);
        // The log line serves as the hook: it comes after the local change and before the
        // backend's update, and the row is deleted right there. The wording is therefore part of
        // the test, and a changed text would mean that the row is never deleted.
        if (entry.message.startsWith(QStringLiteral("🌐 STATUS MANAGER: Syncing")) && entry.message.contains(id)) {
            EXPECT_TRUE(direct.exec(QStringLiteral("DELETE FROM messages WHERE id = '%1'").arg(id).toUtf8()));
        }
    });
    EXPECT_TRUE(runTask(manager->updateMessageStatus(id, QStringLiteral("delivered"), StatusUpdateSource::userAction)));
    // The result above came from the local change. The remote sync runs on after it, so its
    // message has to be waited for.
    const bool said = waitUntil([&] {
        return lines.contains(QStringLiteral("❌ STATUS MANAGER: Message %1 not found for remote sync").arg(id));
    });
    // The sink is global and refers to locals of this test, so it is taken out before they go.
    Logger::setDeveloperLogSink({});
    EXPECT_TRUE(said) << lines.join('\n').toStdString();
    EXPECT_FALSE(std::any_of(lines.cbegin(), lines.cend(), [](const QString& line) {
        return line.startsWith(QStringLiteral("📤 STATUS MANAGER: Queued"));
    }));
}
