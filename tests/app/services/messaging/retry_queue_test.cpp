#include "messaging_test_support.h"

#include "services/messaging/status_retry_queue_service.h"

#include <QDateTime>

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
