/*
 * Queues acknowledgements as account B for rows that account A inserted in a local backend, and
 * checks what status those rows reach there. The queued ones leave on the service's timer or
 * through a flush over the living services; the backend status shows that they landed, the
 * captured developer log whether they went singly or as a batch. The later tests replace the
 * context's storeOnDisk to hold a send where it waits for the disk, then answer it or end the
 * service.
 */
#include "messaging_backend_fixture.h"

#include "services/messaging/ack_batching_service.h"
#include "services/messaging/message_service_context.h"
#include "tests/support/wait.h"
#include "utils/completion_signal.h"
#include "utils/logger.h"
#include "utils/uuid.h"

#include <QDateTime>
#include <QMutex>

#include <gtest/gtest.h>

using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

// Counts the log lines that tell how acknowledgements went out.
class AckLog {
public:
    // The sink belongs to the whole process and keeps a pointer to this object, so one AckLog
    // listens at a time, built before the service it watches.
    AckLog()
    {
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) {
            QMutexLocker lock(&m_mutex);
            m_lines.append(entry.message);
        });
    }
    // The destructor's body runs before the members are destroyed, so the sink is gone before the
    // mutex and the list it uses.
    ~AckLog() { Logger::setDeveloperLogSink({}); }
    int count(const QString& prefix)
    {
        QMutexLocker lock(&m_mutex);
        int n = 0;
        for (const QString& line : std::as_const(m_lines))
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }

private:
    QMutex m_mutex;
    QStringList m_lines;
};

class AckBatchingTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { ASSERT_TRUE(accounts.start()) << accounts.error().toStdString(); }
    void TearDown() override { accounts.stop(); }

    std::shared_ptr<MessagingContext> contextOfB()
    {
        auto context = std::make_shared<MessagingContext>();
        yorv::test::actAs(*context, accounts.b);
        return context;
    }

    yorv::test::TwoAccountBackend accounts;
};

} // namespace

TEST_P(AckBatchingTest, FewGoSinglyManyGoTogether)
{
    const int count = GetParam();
    QStringList ids;
    for (int i = 0; i < count; ++i) {
        ids.append(Uuid::generateV4());
        accounts.insertAsA(QJsonObject{{QStringLiteral("id"), ids.last()}, {QStringLiteral("content"), QString()}});
    }
    AckLog log;
    AckBatchingService batching(contextOfB());
    for (const QString& id : std::as_const(ids))
        runTask(batching.queueDeliveryAck(id, QDateTime::currentDateTime()));
    // The same id again only refreshes its time.
    runTask(batching.queueDeliveryAck(ids.first(), QDateTime::currentDateTime()));
    // Counts distinct ids: with 4 messages queueDeliveryAck has run 5 times, yet 4 wait. It must
    // be read before the batch leaves, and for the larger sizes it shows that reaching the
    // threshold does not send at once.
    EXPECT_EQ(batching.pendingDeliveryCount(), count);

    ASSERT_TRUE(waitUntil([&] {
        for (const QString& id : std::as_const(ids))
            if (accounts.backendStatus(id) != QLatin1String("delivered"))
                return false;
        return true;
    }));
    // The threshold itself belongs to the batch side: with fewer than kBatchThreshold waiting they
    // go singly, with exactly that many together.
    if (count < AckBatchingService::kBatchThreshold) {
        // The backend can show "delivered" before the service has handled the answer and logged
        // it, so the log line needs a wait of its own.
        EXPECT_TRUE(waitUntil([&] { return log.count(QStringLiteral("✅ Individual ACK successful for")) == count; }));
        EXPECT_EQ(log.count(QStringLiteral("📤 ACK BATCHING: Sending batch of")), 0);
    } else {
        EXPECT_TRUE(waitUntil([&] { return log.count(QStringLiteral("✅ ACK BATCHING: Batch sent successfully")) == 1; }));
        // The number in the line shows that the repeated id was merged: for 7 messages it must
        // read 7, although 8 calls were made.
        EXPECT_EQ(log.count(QStringLiteral("📤 ACK BATCHING: Sending batch of %1 delivered ACKs").arg(count)), 1);
        EXPECT_EQ(log.count(QStringLiteral("✅ Individual ACK successful for")), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AckBatchingTest, ::testing::Values(1, 3, 4, 7));

TEST(AckBatchingBody, TimesGoOutAsUtcWithZ)
{
    // 1767225600 seconds is the start of 2026 in UTC; the remaining 36309 seconds are 10 h 5 min 9
    // s, and 123 ms are left over. Converted to local time, the value reads 12:05:09 in a zone two
    // hours ahead, yet the update must still carry 10:05:09.123Z.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(1767261909123).toLocalTime();
    const QJsonObject update = AckBatchingService::updateObject(PendingAck{QStringLiteral("m"), local},
                                                                QStringLiteral("delivered"));
    EXPECT_EQ(update.value(QStringLiteral("message_id")).toString(), QStringLiteral("m"));
    EXPECT_EQ(update.value(QStringLiteral("status")).toString(), QStringLiteral("delivered"));
    EXPECT_EQ(update.value(QStringLiteral("delivered_at")).toString(), QStringLiteral("2026-01-01T10:05:09.123Z"));
}

// The program's last steps send what waits for its batch, from every
// batching service alive, before the batch's own timer would.
TEST(AckBatchingAtTheEnd, EveryWaitingAcknowledgementGoesOutBeforeTheEnd)
{
    yorv::test::TwoAccountBackend accounts;
    ASSERT_TRUE(accounts.start()) << accounts.error().toStdString();
    auto context = std::make_shared<MessagingContext>();
    yorv::test::actAs(*context, accounts.b);
    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        ids.append(Uuid::generateV4());
        accounts.insertAsA(QJsonObject{{QStringLiteral("id"), ids.last()}, {QStringLiteral("content"), QString()}});
    }
    AckBatchingService deliveries(context);
    AckBatchingService reads(context);
    for (const QString& id : std::as_const(ids))
        runTask(deliveries.queueDeliveryAck(id, QDateTime::currentDateTime()));
    runTask(reads.queueReadAck(ids.last(), QDateTime::currentDateTime()));

    runTask(AckBatchingService::flushEveryPending(std::chrono::seconds(30)));
    // No waitUntil from here on: the flush's task must finish only once the backend has the
    // statuses.
    EXPECT_EQ(deliveries.pendingDeliveryCount(), 0);
    EXPECT_EQ(reads.pendingReadCount(), 0);
    EXPECT_EQ(accounts.backendStatus(ids.at(0)), QStringLiteral("delivered"));
    EXPECT_EQ(accounts.backendStatus(ids.at(1)), QStringLiteral("delivered"));
    // The last row had both a delivery and a read acknowledgement waiting, in different services;
    // "read" must stand whichever lands first.
    EXPECT_EQ(accounts.backendStatus(ids.at(2)), QStringLiteral("read"));
    accounts.stop();
}

namespace {

// Where the acknowledgements wait for the store to reach the disk: held
// until the test answers.
struct DiskGate {
    int asked = 0;
    // Must be set before answered completes, since waitAtGate reads it on resuming.
    bool onDisk = false;
    CompletionSignal answered;
};

// Takes the gate by value: the coroutine's frame then shares ownership, and the gate outlives the
// service or context that was waiting on it.
QCoro::Task<bool> waitAtGate(std::shared_ptr<DiskGate> gate)
{
    // Counted before the wait, so a test that sees asked rise knows the sender has come to the
    // gate.
    ++gate->asked;
    co_await gate->answered;
    co_return gate->onDisk;
}

} // namespace

// An acknowledgement vouches for a row outside the store: it leaves only
// once the store is on the disk, and a disk that did not take the row holds
// it for a later try (the failure sink, which keeps it owed).
TEST(AckBatchingOnDisk, AnAcknowledgementLeavesOnlyOnceTheStoreIsOnTheDisk)
{
    yorv::test::TwoAccountBackend accounts;
    ASSERT_TRUE(accounts.start()) << accounts.error().toStdString();
    for (const bool onDisk : {false, true}) {
        SCOPED_TRACE(onDisk ? "on the disk" : "the disk did not take it");
        auto gate = std::make_shared<DiskGate>();
        auto context = std::make_shared<MessagingContext>();
        yorv::test::actAs(*context, accounts.b);
        context->storeOnDisk = [gate]() { return waitAtGate(gate); };
        const QString id = Uuid::generateV4();
        accounts.insertAsA(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("content"), QString()}});
        AckBatchingService batching(context);
        QStringList held;
        batching.setFailureSink([&held](QList<PendingAck> acks, QString) {
            for (const PendingAck& ack : acks)
                held.append(ack.messageId);
        });
        runTask(batching.queueDeliveryAck(id, QDateTime::currentDateTime()));

        // Once the gate is asked the service has started to send, so "sent" on the next line means
        // it is waiting for the disk and not just for its timer.
        ASSERT_TRUE(waitUntil([&] { return gate->asked == 1; }));
        EXPECT_EQ(accounts.backendStatus(id), QStringLiteral("sent"));
        gate->onDisk = onDisk;
        gate->answered.complete();
        if (onDisk) {
            EXPECT_TRUE(waitUntil([&] { return accounts.backendStatus(id) == QLatin1String("delivered"); }));
            EXPECT_TRUE(held.isEmpty());
        } else {
            ASSERT_TRUE(waitUntil([&] { return held == QStringList{id}; }));
            EXPECT_EQ(accounts.backendStatus(id), QStringLiteral("sent"));
        }
    }
}

// A service that ends while its acknowledgements wait for the disk sends
// none of them once the disk answers, alone or together: they stay owed
// for the next start.
TEST(AckBatchingOnDisk, AServiceEndedWhileTheDiskIsAwaitedSendsNothing)
{
    yorv::test::TwoAccountBackend accounts;
    ASSERT_TRUE(accounts.start()) << accounts.error().toStdString();
    // One acknowledgement takes the single path, one more than the threshold the batch path; both
    // must notice the end of the service after their wait.
    for (const int count : {1, AckBatchingService::kBatchThreshold + 1}) {
        SCOPED_TRACE(count);
        auto gate = std::make_shared<DiskGate>();
        auto context = std::make_shared<MessagingContext>();
        yorv::test::actAs(*context, accounts.b);
        context->storeOnDisk = [gate]() { return waitAtGate(gate); };
        QStringList ids;
        for (int i = 0; i < count; ++i) {
            ids.append(Uuid::generateV4());
            accounts.insertAsA(QJsonObject{{QStringLiteral("id"), ids.last()}, {QStringLiteral("content"), QString()}});
        }
        auto batching = std::make_unique<AckBatchingService>(context);
        for (const QString& id : std::as_const(ids))
            runTask(batching->queueDeliveryAck(id, QDateTime::currentDateTime()));
        ASSERT_TRUE(waitUntil([&] { return gate->asked == 1; }));
        batching.reset();
        // The disk says yes, so only the end of the service can be what keeps the acknowledgements
        // back.
        gate->onDisk = true;
        gate->answered.complete();

        // A later acknowledgement through a service of its own lands; what
        // the ended one held was sent, if at all, before it.
        auto later = std::make_shared<MessagingContext>();
        // This context keeps its storeOnDisk as constructed, so the sentinel does not pass the
        // gate.
        yorv::test::actAs(*later, accounts.b);
        const QString sentinel = Uuid::generateV4();
        accounts.insertAsA(QJsonObject{{QStringLiteral("id"), sentinel}, {QStringLiteral("content"), QString()}});
        AckBatchingService next(later);
        runTask(next.queueDeliveryAck(sentinel, QDateTime::currentDateTime()));
        ASSERT_TRUE(waitUntil([&] { return accounts.backendStatus(sentinel) == QLatin1String("delivered"); }));
        for (const QString& id : std::as_const(ids))
            EXPECT_EQ(accounts.backendStatus(id), QStringLiteral("sent"));
    }
}
