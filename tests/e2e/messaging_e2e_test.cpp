#include "e2e_peer_process.h"

#include "tests/support/local_backend_process.h"
#include "tests/support/wait.h"
#include "utils/uuid.h"

#include <QJsonArray>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

using yorv::test::E2ePeer;
using yorv::test::waitUntil;

namespace {

constexpr std::chrono::milliseconds kLong{60000};

// Two clients, each its own process and data folder, through one backend.
class MessagingE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dirs.isValid());
        ASSERT_TRUE(backend.start()) << backend.errorText().toStdString();
        const QString suffix = Uuid::generateV4().left(8);
        a = std::make_unique<E2ePeer>(QStringLiteral("ann") + suffix, m_dirs.filePath(QStringLiteral("a")));
        b = std::make_unique<E2ePeer>(QStringLiteral("bob") + suffix, m_dirs.filePath(QStringLiteral("b")));
        ASSERT_TRUE(b->start(backend.url(), backend.anonKey())) << b->log().right(4000).toStdString();
        ASSERT_TRUE(a->start(backend.url(), backend.anonKey())) << a->log().right(4000).toStdString();
        const QString conv = a->command(QStringLiteral("conv ") + b->userId(), QStringLiteral("conv "));
        ASSERT_FALSE(conv.isEmpty()) << a->log().right(4000).toStdString();
        conversationId = conv.mid(5).trimmed();
    }
    void TearDown() override
    {
        a.reset();
        b.reset();
        backend.stop();
    }

    QString send(E2ePeer& peer, const QString& text)
    {
        const QString answer = peer.command(QStringLiteral("send %1 %2").arg(conversationId, text), QStringLiteral("sent "));
        return answer.section(QLatin1Char(' '), 1, 1);
    }

    static QString statusOf(E2ePeer& peer, const QString& id)
    {
        return peer.row(id).value(QStringLiteral("status")).toString();
    }

    // Rows of the backend's own "messages" table: id, content, encrypted_content.
    QList<QStringList> backendRows()
    {
        QList<QStringList> out;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(backend.databasePath().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            return out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id, content, COALESCE(encrypted_content, '') FROM messages", -1, &stmt, nullptr)
            == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                QStringList row;
                for (int i = 0; i < 3; ++i)
                    row.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))));
                out.append(row);
            }
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }

    yorv::test::LocalBackendProcess backend;
    std::unique_ptr<E2ePeer> a;
    std::unique_ptr<E2ePeer> b;
    QString conversationId;

private:
    QTemporaryDir m_dirs;
};

} // namespace

TEST_F(MessagingE2eTest, TextGoesThroughWithDeliveredAndReadMarks)
{
    const QString text = QStringLiteral("hello-bob-%1").arg(Uuid::generateV4().left(6));
    const QString id = send(*a, text);
    ASSERT_FALSE(id.isEmpty()) << a->log().right(4000).toStdString();

    // B stores it decrypted, as delivered.
    ASSERT_TRUE(waitUntil([&] { return b->row(id).value(QStringLiteral("content")).toString() == text; }, kLong))
        << b->log().right(6000).toStdString();
    EXPECT_EQ(statusOf(*b, id), QStringLiteral("delivered"));
    // A's row went through "sent" (its server time is stored) to "delivered".
    ASSERT_TRUE(waitUntil([&] { return statusOf(*a, id) == QLatin1String("delivered"); }, kLong))
        << a->log().right(6000).toStdString();
    EXPECT_TRUE(a->row(id).value(QStringLiteral("has_server_time")).toBool());

    // B opens the conversation: read on both sides.
    EXPECT_EQ(b->command(QStringLiteral("open ") + conversationId, QStringLiteral("opened ")), QStringLiteral("opened true"));
    EXPECT_EQ(statusOf(*b, id), QStringLiteral("read"));
    ASSERT_TRUE(waitUntil([&] { return statusOf(*a, id) == QLatin1String("read"); }, kLong))
        << a->log().right(6000).toStdString();

    // The backend holds ciphertext only.
    const QList<QStringList> stored = backendRows();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().at(0), id);
    EXPECT_TRUE(stored.first().at(1).isEmpty());
    EXPECT_FALSE(stored.first().at(2).isEmpty());
    EXPECT_FALSE(stored.first().at(2).contains(text));
    EXPECT_EQ(QByteArray::fromBase64(stored.first().at(2).toLatin1()).indexOf(text.toUtf8()), -1);

    // Statuses never move back: B's reconciliation and sync change nothing.
    EXPECT_EQ(b->command(QStringLiteral("sync"), QStringLiteral("synced ")), QStringLiteral("synced true"));
    EXPECT_EQ(statusOf(*b, id), QStringLiteral("read"));
    EXPECT_EQ(b->rows().size(), 1);
}

TEST_F(MessagingE2eTest, MessagesSentWhileThePeerIsStoppedArriveOnceInOrder)
{
    // One exchange so that B has a stored server time to catch up from.
    const QString first = send(*a, QStringLiteral("first"));
    ASSERT_TRUE(waitUntil([&] { return statusOf(*a, first) == QLatin1String("delivered"); }, kLong));
    b->stop();

    QStringList ids;
    for (int i = 0; i < 50; ++i)
        ids.append(send(*a, QStringLiteral("offline-%1").arg(i, 2, 10, QLatin1Char('0'))));
    for (const QString& id : std::as_const(ids))
        ASSERT_EQ(statusOf(*a, id), QStringLiteral("sent")) << id.toStdString();

    ASSERT_TRUE(b->start(backend.url(), backend.anonKey())) << b->log().right(4000).toStdString();
    QJsonArray rows;
    ASSERT_TRUE(waitUntil([&] {
        rows = b->rows();
        return rows.size() >= 51;
    }, kLong)) << b->log().right(6000).toStdString();
    QStringList seen;
    QSet<QString> unique;
    for (const QJsonValue& value : std::as_const(rows)) {
        const QJsonObject row = value.toObject();
        if (row.value(QStringLiteral("id")).toString() == first)
            continue;
        seen.append(row.value(QStringLiteral("content")).toString());
        unique.insert(row.value(QStringLiteral("id")).toString());
    }
    ASSERT_EQ(seen.size(), 50);
    EXPECT_EQ(unique.size(), 50);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(seen.at(i), QStringLiteral("offline-%1").arg(i, 2, 10, QLatin1Char('0')));
    // Every one of A's rows reconciles to "delivered".
    ASSERT_TRUE(waitUntil([&] {
        for (const QJsonValue& value : a->rows())
            if (value.toObject().value(QStringLiteral("status")).toString() != QLatin1String("delivered"))
                return false;
        return true;
    }, kLong)) << a->log().right(6000).toStdString();
}

TEST_F(MessagingE2eTest, BackendOutageFailsSendsAndRetriesReadAcknowledgements)
{
    const QString delivered = send(*a, QStringLiteral("before the outage"));
    ASSERT_TRUE(waitUntil([&] { return statusOf(*a, delivered) == QLatin1String("delivered"); }, kLong))
        << a->log().right(6000).toStdString();

    backend.stop();
    // A's send fails and is kept for a manual re-send.
    const QString during = send(*a, QStringLiteral("during the outage"));
    ASSERT_FALSE(during.isEmpty());
    const QJsonObject failed = a->row(during);
    EXPECT_EQ(failed.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(failed.value(QStringLiteral("content")).toString(), QStringLiteral("during the outage"));
    // B reads while the backend is away: the acknowledgement waits in the queue.
    EXPECT_EQ(b->command(QStringLiteral("open ") + conversationId, QStringLiteral("opened ")), QStringLiteral("opened true"));
    EXPECT_EQ(statusOf(*b, delivered), QStringLiteral("read"));

    // Both clients restart against the returned backend.
    a->stop();
    b->stop();
    ASSERT_TRUE(backend.restart()) << backend.errorText().toStdString();
    ASSERT_TRUE(b->start(backend.url(), backend.anonKey())) << b->log().right(4000).toStdString();
    ASSERT_TRUE(a->start(backend.url(), backend.anonKey())) << a->log().right(4000).toStdString();
    EXPECT_EQ(statusOf(*a, during), QStringLiteral("failed"));

    // Working off the queue (as on resume) brings the read to A.
    ASSERT_TRUE(waitUntil([&] {
        b->command(QStringLiteral("retry"), QStringLiteral("retried"));
        a->command(QStringLiteral("sync"), QStringLiteral("synced "));
        return statusOf(*a, delivered) == QLatin1String("read");
    }, kLong)) << b->log().right(6000).toStdString();
    EXPECT_EQ(statusOf(*b, delivered), QStringLiteral("read"));
}

TEST_F(MessagingE2eTest, ABurstOfTextsInBulkArrivesWholeAndDecrypted)
{
    // More than two of the peer's bulk inserts, the last one partial.
    constexpr int kTexts = 620;
    ASSERT_EQ(a->burst(conversationId, kTexts, QStringLiteral("bulk text")), kTexts) << a->log().right(4000).toStdString();

    // The backend holds them as ciphertext, like any send.
    const QList<QStringList> stored = backendRows();
    ASSERT_EQ(stored.size(), kTexts);
    for (const QStringList& row : stored) {
        EXPECT_TRUE(row.at(1).isEmpty());
        EXPECT_FALSE(row.at(2).isEmpty());
    }
    // B takes every one in, once, decrypted, by realtime or by catch-up.
    QJsonArray rows;
    ASSERT_TRUE(waitUntil([&] {
        b->command(QStringLiteral("sync"), QStringLiteral("synced "));
        rows = b->rows();
        return rows.size() >= kTexts;
    }, kLong)) << b->log().right(6000).toStdString();
    QSet<QString> texts;
    for (const QJsonValue& value : std::as_const(rows)) {
        const QJsonObject row = value.toObject();
        EXPECT_EQ(row.value(QStringLiteral("sender_id")).toString(), a->userId());
        EXPECT_TRUE(row.value(QStringLiteral("has_server_time")).toBool());
        texts.insert(row.value(QStringLiteral("content")).toString());
    }
    EXPECT_EQ(rows.size(), kTexts);
    for (int i = 0; i < kTexts; ++i)
        EXPECT_TRUE(texts.contains(QStringLiteral("bulk text %1").arg(i))) << i;
}

// B makes a new key pair in the middle of the conversation (as key setup on
// a new device does): its shared keys, derived with the old private key, go;
// A's check on opening the conversation finds the new version and drops
// A's; texts both ways then decrypt. Once with B started afresh and A still
// holding the old key in memory, once with A started afresh and B still
// running on the keys it just replaced.
TEST_F(MessagingE2eTest, APeerWhoRedoesItsKeysMidConversationIsReadBothWays)
{
    const auto secrets = [](E2ePeer& peer) {
        return peer.command(QStringLiteral("secrets"), QStringLiteral("secrets ")).mid(8).toInt();
    };
    const auto check = [this] {
        return a->command(QStringLiteral("checkkeys ") + b->userId(), QStringLiteral("checked "));
    };
    const auto restart = [this](E2ePeer& peer) {
        peer.stop();
        return peer.start(backend.url(), backend.anonKey());
    };
    // One text each way; true when both arrived decrypted.
    const auto exchange = [this](const QString& fromA, const QString& fromB) {
        const QString first = send(*a, fromA);
        const QString second = send(*b, fromB);
        const bool bRead = waitUntil([&] { return b->row(first).value(QStringLiteral("content")).toString() == fromA; }, kLong);
        const bool aRead = waitUntil([&] { return a->row(second).value(QStringLiteral("content")).toString() == fromB; }, kLong);
        EXPECT_TRUE(bRead) << fromA.toStdString() << "\n" << b->log().right(6000).toStdString();
        EXPECT_TRUE(aRead) << fromB.toStdString() << "\n" << a->log().right(6000).toStdString();
        return bRead && aRead;
    };
    EXPECT_EQ(check(), QStringLiteral("checked true")); // first seen
    EXPECT_EQ(check(), QStringLiteral("checked false"));
    ASSERT_TRUE(exchange(QStringLiteral("before one"), QStringLiteral("before two")));
    ASSERT_GE(secrets(*a), 1);
    ASSERT_GE(secrets(*b), 1);

    ASSERT_EQ(b->command(QStringLiteral("rekey"), QStringLiteral("rekeyed")), QStringLiteral("rekeyed"))
        << b->log().right(4000).toStdString();
    EXPECT_EQ(secrets(*b), 0);
    ASSERT_TRUE(restart(*b)) << b->log().right(4000).toStdString();
    EXPECT_EQ(check(), QStringLiteral("checked true"));
    EXPECT_EQ(secrets(*a), 0);
    ASSERT_TRUE(exchange(QStringLiteral("after one"), QStringLiteral("after two")));
    EXPECT_EQ(check(), QStringLiteral("checked false"));

    ASSERT_EQ(b->command(QStringLiteral("rekey"), QStringLiteral("rekeyed")), QStringLiteral("rekeyed"))
        << b->log().right(4000).toStdString();
    EXPECT_EQ(secrets(*b), 0);
    ASSERT_TRUE(restart(*a)) << a->log().right(4000).toStdString();
    ASSERT_TRUE(exchange(QStringLiteral("again one"), QStringLiteral("again two")));
}
