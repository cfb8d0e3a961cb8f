#include "messaging_test_support.h"
#include "tests/app/database/store_test_support.h"

#include "services/messaging/status_retry_queue_service.h"
#include "tests/support/manual_clock.h"
#include <QDateTime>

#include <vector>

using yorv::test::runTask;

namespace {

const QString kMe = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001");
const QString kPeer = QStringLiteral("bbbbbbbb-0000-4000-8000-000000000002");

class RetryQueueTest : public yorv::test::MessagingStoreFixture {
protected:
    void SetUp() override
    {
        MessagingStoreFixture::SetUp();
        // Signed in, but no backend: a delivery is queued (and counts as done),
        // a read fails its flush.
        context->currentUserId = [] { return std::optional<QString>(kMe); };
        context->client = []() -> yorv::backend::SupabaseClient* { return nullptr; };
        // The store is the signed-in account's: its queue may be worked off.
        makeCurrentUser(kMe);
        // This run's start: its first work-off has found nothing.
        runTask(queue().processQueue());
    }

    StatusRetryQueueService queue() { return StatusRetryQueueService(service.get(), context); }

    void makeAllDue()
    {
        const SqlValues args{QDateTime::currentMSecsSinceEpoch() - 1};
        runTask(database->customStatement(QStringLiteral("UPDATE status_retry_queue SET next_retry_at = ?"), args));
    }

    QueryRow onlyRow()
    {
        const QList<QueryRow> rows = retryRows();
        EXPECT_EQ(rows.size(), 1);
        return rows.value(0);
    }
};

} // namespace

TEST(RetryQueueDelays, GrowAndStayBounded)
{
    EXPECT_EQ(StatusRetryQueueService::retryDelaySeconds(1), 10);
    EXPECT_EQ(StatusRetryQueueService::retryDelaySeconds(2), 20);
    EXPECT_EQ(StatusRetryQueueService::retryDelaySeconds(3), 40);
    EXPECT_EQ(StatusRetryQueueService::retryDelaySeconds(4), 80);
    EXPECT_EQ(StatusRetryQueueService::retryDelaySeconds(10), 600);
}

TEST_F(RetryQueueTest, EntriesSurviveARestartAndFollowTheBackOff)
{
    const QString missing = Uuid::generateV4();
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1767261600123); // 2026-01-01T10:00:00.123Z
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QVariantMap metadata{{QStringLiteral("k"), 1}};
    runTask(queue().queueStatusUpdate(missing, metadata, QStringLiteral("real_time_queue"), QStringLiteral("read"), when));

    reopenStore();
    QueryRow row = onlyRow();
    EXPECT_EQ(row.value(QStringLiteral("message_id")).toText(), missing);
    EXPECT_EQ(row.value(QStringLiteral("target_status")).toText(), QStringLiteral("read"));
    EXPECT_EQ(row.value(QStringLiteral("target_timestamp")).toText().toLongLong(), 1767261600123);
    EXPECT_EQ(row.value(QStringLiteral("retry_count")).toInt64(), 0);
    EXPECT_GE(row.value(QStringLiteral("next_retry_at")).toText().toLongLong(), before + 5000);
    EXPECT_EQ(row.value(QStringLiteral("source")).toText(), QStringLiteral("real_time_queue"));
    EXPECT_EQ(row.value(QStringLiteral("metadata")).toText(), QStringLiteral("{\"k\":1}"));

    // Not due yet: nothing happens.
    runTask(queue().processQueue());
    EXPECT_EQ(onlyRow().value(QStringLiteral("retry_count")).toInt64(), 0);

    // The message is never stored: attempts with growing waits, then removal.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        makeAllDue();
        const qint64 start = QDateTime::currentMSecsSinceEpoch();
        runTask(queue().processQueue());
        row = onlyRow();
        EXPECT_EQ(row.value(QStringLiteral("retry_count")).toInt64(), attempt);
        EXPECT_GE(row.value(QStringLiteral("next_retry_at")).toText().toLongLong(),
                  start + StatusRetryQueueService::retryDelaySeconds(attempt) * 1000);
        // Running again at once finds nothing due: no tight loop.
        runTask(queue().processQueue());
        EXPECT_EQ(onlyRow().value(QStringLiteral("retry_count")).toInt64(), attempt);
    }
    makeAllDue();
    runTask(queue().processQueue());
    EXPECT_TRUE(retryRows().isEmpty());
}

TEST_F(RetryQueueTest, StoredMessageIsAppliedAndAFailedAcknowledgementKeptForLater)
{
    const QString delivered = Uuid::generateV4();
    const QString read = Uuid::generateV4();
    storeMessage(delivered, QStringLiteral("sent"), kPeer);
    storeMessage(read, QStringLiteral("delivered"), kPeer);
    runTask(queue().queueStatusUpdate(delivered, QVariantMap(), QStringLiteral("delivered_acknowledgment_failed"),
                                      QStringLiteral("delivered"), QDateTime::currentDateTime()));
    runTask(queue().queueStatusUpdate(read, QVariantMap(), QStringLiteral("read_acknowledgment_failed"), QStringLiteral("read"),
                                      QDateTime::currentDateTime()));
    makeAllDue();
    runTask(queue().processQueue());

    EXPECT_EQ(statusOf(delivered), QStringLiteral("delivered"));
    EXPECT_EQ(statusOf(read), QStringLiteral("read"));
    // Neither acknowledgement could be sent (no backend): both entries stay,
    // for a later attempt; a delivery mark is not dropped once queued.
    const QList<QueryRow> rows = retryRows();
    ASSERT_EQ(rows.size(), 2);
    QStringList kept;
    for (const QueryRow& row : rows) {
        kept.append(row.value(QStringLiteral("message_id")).toText());
        EXPECT_EQ(row.value(QStringLiteral("retry_count")).toInt64(), 1);
    }
    EXPECT_TRUE(kept.contains(delivered));
    EXPECT_TRUE(kept.contains(read));
}

TEST_F(RetryQueueTest, OfflineRunsTouchNothingAndTextNumbersAreRead)
{
    const QString id = Uuid::generateV4();
    const SqlValues args{Uuid::generateV4(), id, QStringLiteral("1767261600123"), QStringLiteral("0"),
                         QStringLiteral("1000000000000"), QStringLiteral("x"), QStringLiteral("1000000000000"), QStringLiteral("1000000000000")};
    runTask(database->customStatement(
        QStringLiteral("INSERT INTO status_retry_queue (id, message_id, target_status, target_timestamp, retry_count, "
                       "next_retry_at, source, metadata, created_at, updated_at) VALUES (?, ?, 'read', ?, ?, ?, ?, NULL, ?, ?)"),
        args));
    context->hasConnection = [] { return false; };
    runTask(queue().processQueue());
    EXPECT_EQ(onlyRow().value(QStringLiteral("retry_count")).toText(), QStringLiteral("0"));

    context->hasConnection = [] { return true; };
    runTask(queue().processQueue());
    // Attempted once; the purge of the same run removed it, as it was queued
    // long ago (created_at in 2001).
    EXPECT_TRUE(retryRows().isEmpty());
}

// A delivery or read acknowledgement is never dropped after some number of
// tries, nor for its age: it waits longer after each failure, up to the
// longest wait, until the backend takes it or its message is gone.
TEST_F(RetryQueueTest, AnAcknowledgementIsKeptHoweverOftenItFailsUntilItsMessageIsGone)
{
    for (const QString& source : {QStringLiteral("delivered_acknowledgment_failed"), QStringLiteral("batch_read_failed")}) {
        SCOPED_TRACE(source.toStdString());
        const QString id = Uuid::generateV4();
        storeMessage(id, QStringLiteral("delivered"), kPeer);
        const QString target = source.startsWith(QLatin1String("batch")) ? QStringLiteral("read") : QStringLiteral("delivered");
        runTask(queue().queueStatusUpdate(id, QVariantMap(), source, target, QDateTime::currentDateTime()));
        for (int attempt = 1; attempt <= 8; ++attempt) {
            makeAllDue();
            const qint64 start = QDateTime::currentMSecsSinceEpoch();
            runTask(queue().processQueue());
            const QueryRow row = onlyRow();
            EXPECT_EQ(row.value(QStringLiteral("retry_count")).toInt64(), attempt);
            EXPECT_GE(row.value(QStringLiteral("next_retry_at")).toText().toLongLong(),
                      start + StatusRetryQueueService::retryDelaySeconds(attempt) * 1000);
        }
        // Two days old, and still owed.
        const SqlValues old{QDateTime::currentMSecsSinceEpoch() - 2LL * 86400 * 1000};
        runTask(database->customStatement(QStringLiteral("UPDATE status_retry_queue SET created_at = ?"), old));
        makeAllDue();
        runTask(queue().processQueue());
        EXPECT_EQ(onlyRow().value(QStringLiteral("retry_count")).toInt64(), 9);

        // The message is gone: nothing is left to acknowledge.
        runTask(database->customStatement(QStringLiteral("DELETE FROM messages WHERE id = ?"), {SqlValue(id)}));
        makeAllDue();
        runTask(queue().processQueue());
        EXPECT_TRUE(retryRows().isEmpty());
    }
}


// One entry per message and status: the same change again counts as one
// more failed try (its wait grows), a higher status replaces a lower one and
// keeps its count, a lower one is covered by the higher; a status report
// waits beside an acknowledgement of the same message.
TEST_F(RetryQueueTest, OneEntryPerMessageAndStatusWhoseWaitGrowsFromItsOwnCount)
{
    const QString id = Uuid::generateV4();
    storeMessage(id, QStringLiteral("read"), kPeer);
    const auto queue = [&](const QString& status, const QString& source) {
        runTask(this->queue().queueStatusUpdate(id, QVariantMap(), source, status, QDateTime::currentDateTime()));
    };
    const auto entries = [&] {
        QStringList seen;
        for (const QueryRow& row : retryRows())
            seen.append(row.value(QStringLiteral("target_status")).toText() + QLatin1Char('/')
                        + row.value(QStringLiteral("retry_count")).toText());
        return seen;
    };
    queue(QStringLiteral("delivered"), QStringLiteral("delivered_acknowledgment_failed"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("delivered/0")});
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    queue(QStringLiteral("delivered"), QStringLiteral("delivered_acknowledgment_failed"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("delivered/1")});
    EXPECT_GE(onlyRow().value(QStringLiteral("next_retry_at")).toText().toLongLong(),
              before + StatusRetryQueueService::retryDelaySeconds(1) * 1000);
    queue(QStringLiteral("read"), QStringLiteral("batch_read_failed"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("read/2")});
    EXPECT_EQ(onlyRow().value(QStringLiteral("source")).toText(), QStringLiteral("batch_read_failed"));
    queue(QStringLiteral("delivered"), QStringLiteral("delivered_acknowledgment_failed"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("read/2")}) << "a lower status was queued beside a higher one";

    // Owing what waits already changes nothing.
    runTask(this->queue().oweAcknowledgements({id}, QStringLiteral("read"), QDateTime::currentDateTime()));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("read/2")});

    queue(QStringLiteral("delivered"), StatusRetryQueueService::kStatusReportSource);
    EXPECT_EQ(retryRows().size(), 2);

    // Taken: the acknowledgement's entry ends, the report stays.
    runTask(this->queue().settle({PendingAck{id, QDateTime::currentDateTime()}}, {}, QStringLiteral("read")));
    ASSERT_EQ(retryRows().size(), 1);
    EXPECT_EQ(onlyRow().value(QStringLiteral("source")).toText(), StatusRetryQueueService::kStatusReportSource);
}

// However many ask at once, the queue is worked off one pass at a time:
// each due entry is tried once, not once per request.
TEST_F(RetryQueueTest, RequestsDuringAPassMakeOneMorePassNotOneEach)
{
    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        ids.append(Uuid::generateV4());
        storeMessage(ids.last(), QStringLiteral("delivered"), kPeer);
        runTask(queue().queueStatusUpdate(ids.last(), QVariantMap(), QStringLiteral("delivered_acknowledgment_failed"),
                                          QStringLiteral("delivered"), QDateTime::currentDateTime()));
    }
    // Each entry queued asked for a pass of its own; once they are over, the
    // queue is idle and the passes counted below are the requests' alone.
    runTask(queue().processQueue());
    makeAllDue();
    store_test::LogCapture logged;
    std::vector<QCoro::Task<void>> requests;
    {
        auto held = holdWorker();
        for (int i = 0; i < 10; ++i)
            requests.push_back(queue().processQueue());
    }
    for (QCoro::Task<void>& request : requests)
        runTask(std::move(request));
    EXPECT_EQ(logged.countStartingWith(QStringLiteral("🔄 RETRY QUEUE: Processing")), 1);
    EXPECT_EQ(logged.countStartingWith(QStringLiteral("🔄 Retry 1 for ")), 3) << "an entry was tried more than once";
    for (const QueryRow& row : retryRows())
        EXPECT_EQ(row.value(QStringLiteral("retry_count")).toInt64(), 1);
}

// An entry whose wait has run out is tried then, with nothing else asking:
// one timer waits for the earliest entry due.
TEST_F(RetryQueueTest, AnEntryIsTriedWhenItsWaitRunsOutWithoutATrigger)
{
    const std::shared_ptr<yorv::test::ManualClock> clock = yorv::test::ManualClock::install();
    const QString id = Uuid::generateV4();
    storeMessage(id, QStringLiteral("delivered"), kPeer);
    runTask(queue().queueStatusUpdate(id, QVariantMap(), QStringLiteral("delivered_acknowledgment_failed"),
                                      QStringLiteral("delivered"), clock->now()));
    const auto tries = [&] { return onlyRow().value(QStringLiteral("retry_count")).toInt64(); };
    ASSERT_TRUE(yorv::test::waitUntil([&] { return clock->activeTimers() > 0; })) << "no timer waits for the entry";
    clock->advance(std::chrono::milliseconds(StatusRetryQueueService::kFirstDelayMs - 1000));
    runTask(queue().processQueue()); // whatever a timer started has ended by now
    EXPECT_EQ(tries(), 0) << "tried before its wait ran out";
    clock->advance(std::chrono::seconds(2));
    EXPECT_TRUE(yorv::test::waitUntil([&] { return tries() == 1; })) << "not tried once its wait ran out";
    clock->advance(std::chrono::seconds(StatusRetryQueueService::retryDelaySeconds(1) - 1));
    runTask(queue().processQueue());
    EXPECT_EQ(tries(), 1);
    clock->advance(std::chrono::seconds(2));
    EXPECT_TRUE(yorv::test::waitUntil([&] { return tries() == 2; }));
}

// At the first work-off after a start, acknowledgements owed by an earlier
// run and never tried go at once; those that failed keep their wait.
TEST_F(RetryQueueTest, AtStartAcknowledgementsOwedAndNeverTriedGoAtOnce)
{
    const QString owed = Uuid::generateV4();
    const QString failed = Uuid::generateV4();
    for (const QString& id : {owed, failed})
        storeMessage(id, QStringLiteral("delivered"), kPeer);
    runTask(queue().oweAcknowledgements({owed}, QStringLiteral("delivered"), QDateTime::currentDateTime()));
    runTask(queue().queueStatusUpdate(failed, QVariantMap(), QStringLiteral("delivered_acknowledgment_failed"),
                                      QStringLiteral("delivered"), QDateTime::currentDateTime()));
    runTask(queue().queueStatusUpdate(failed, QVariantMap(), QStringLiteral("delivered_acknowledgment_failed"),
                                      QStringLiteral("delivered"), QDateTime::currentDateTime()));
    const auto triesOf = [&](const QString& id) {
        for (const QueryRow& row : retryRows())
            if (row.value(QStringLiteral("message_id")).toText() == id)
                return row.value(QStringLiteral("retry_count")).toInt64();
        return qint64(-1);
    };
    runTask(queue().processQueue());
    EXPECT_EQ(triesOf(owed), 0) << "an owed acknowledgement was tried while its first sending may be on its way";
    EXPECT_EQ(triesOf(failed), 1) << "a failed one was tried before its wait ran out";

    reopenStore(); // the program started again
    runTask(queue().processQueue());
    EXPECT_EQ(triesOf(owed), 1) << "an owed acknowledgement waited past the start";
    EXPECT_EQ(triesOf(failed), 1) << "a failed one was tried before its wait ran out";
}

// Without a connection, without anybody signed in, or with another account
// signed in than the store's, nothing is tried and no timer waits.
TEST_F(RetryQueueTest, NothingIsTriedOfflineOrForAnotherAccount)
{
    struct Case {
        const char* name;
        bool online;
        std::optional<QString> signedIn;
    };
    const Case cases[] = {{"offline", false, kMe}, {"signed_out", true, std::nullopt}, {"another_account", true, kPeer}};
    const std::shared_ptr<yorv::test::ManualClock> clock = yorv::test::ManualClock::install();
    const QString id = Uuid::generateV4();
    storeMessage(id, QStringLiteral("delivered"), kPeer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context->hasConnection = [online = c.online] { return online; };
        context->currentUserId = [signedIn = c.signedIn] { return signedIn; };
        runTask(queue().queueStatusUpdate(id, QVariantMap(), QStringLiteral("delivered_acknowledgment_failed"),
                                          QStringLiteral("delivered"), clock->now()));
        const qint64 tries = onlyRow().value(QStringLiteral("retry_count")).toInt64();
        makeAllDue();
        runTask(queue().processQueue());
        EXPECT_EQ(onlyRow().value(QStringLiteral("retry_count")).toInt64(), tries);
        EXPECT_EQ(clock->activeTimers(), 0);
    }
}
