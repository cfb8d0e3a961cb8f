// A received row is on the disk before its delivery acknowledgement leaves
// and before its conversation's mark passes it: at each of those moments
// the store as a power cut would leave it already holds every received row
// the store shows.

#include "messaging_backend_fixture.h"
#include "sync_start_stand_ins.h"

#include "services/messaging/message_service.h"
#include "services/messaging/sync_marks.h"
#include "tests/support/power_cut_vfs.h"
#include "utils/logger.h"
#include "utils/uuid.h"

#include <QMutex>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <sqlite3.h>

using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

// The ids of the rows from that sender in the store file at that path.
QStringList rowsFrom(const QString& path, const QString& senderId, int openFlags)
{
    QStringList ids;
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, openFlags, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT id FROM messages WHERE sender_id = ?", -1, &statement, nullptr) == SQLITE_OK) {
        const QByteArray sender = senderId.toUtf8();
        sqlite3_bind_text(statement, 1, sender.constData(), static_cast<int>(sender.size()), SQLITE_TRANSIENT);
        while (sqlite3_step(statement) == SQLITE_ROW)
            ids.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return ids;
}

class DurableReceiptTest : public yorv::test::TwoAccountEngineFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_images.isValid());
        TwoAccountEngineFixture::SetUp();
        if (HasFatalFailure())
            return;
        m_watched = std::make_unique<yorv::test::sync_start::FailingPreferences>(context->preferences());
        m_watched->beforeWrite = [this](const QString& key) {
            if (key.isEmpty() || key == SyncMarks::marksKey(accounts.b.id))
                lookAtTheCut("mark");
        };
        context->preferences = [prefs = m_watched.get()]() -> yorv::platform::Preferences* { return prefs; };
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) {
            // As the acknowledgements leave, one by one or together.
            if (entry.message.startsWith(QStringLiteral("🎯 ACK BATCHING: Using individual mode"))
                || entry.message.startsWith(QStringLiteral("📤 ACK BATCHING: Sending batch of")))
                lookAtTheCut("acknowledgement");
        });
    }

    void TearDown() override
    {
        Logger::setDeveloperLogSink({});
        TwoAccountEngineFixture::TearDown();
    }

    // The store as a power cut now would leave it holds every received row
    // the store shows now (read first: a row shown is a row committed).
    void lookAtTheCut(const char* moment)
    {
        const QStringList shown = rowsFrom(databasePath(), accounts.a.id, SQLITE_OPEN_READONLY);
        const QString image = m_images.filePath(QStringLiteral("cut_%1.db").arg(++m_cuts));
        QStringList kept;
        if (m_vfs.writeCutImage(databasePath(), image))
            kept = rowsFrom(image, accounts.a.id, SQLITE_OPEN_READWRITE);
        QMutexLocker lock(&m_mutex);
        m_moments.append(QString::fromLatin1(moment));
        for (const QString& id : shown)
            if (!kept.contains(id))
                m_lost.append(QStringLiteral("%1 at the %2").arg(id, QString::fromLatin1(moment)));
    }

    int momentsOf(const char* moment)
    {
        QMutexLocker lock(&m_mutex);
        return static_cast<int>(m_moments.count(QString::fromLatin1(moment)));
    }
    QStringList lost()
    {
        QMutexLocker lock(&m_mutex);
        return m_lost;
    }

    yorv::test::PowerCutVfs m_vfs; // before the store opens, after it closes
    QTemporaryDir m_images;
    std::unique_ptr<yorv::test::sync_start::FailingPreferences> m_watched;
    QMutex m_mutex;
    QStringList m_moments;
    QStringList m_lost;
    int m_cuts = 0;
};

} // namespace

TEST_F(DurableReceiptTest, AReceivedRowIsOnTheDiskBeforeItIsAcknowledgedOrAMarkPassesIt)
{
    // Caught up by a synchronisation, and arrived one by one.
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(accounts.insertAsA({{QStringLiteral("id"), Uuid::generateV4()},
                                         {QStringLiteral("content"), QStringLiteral("caught up %1").arg(i)}})
                         .isEmpty());
    EXPECT_TRUE(runTask(engine->syncMessages()));
    const QJsonObject arrived = accounts.insertAsA(
        {{QStringLiteral("id"), Uuid::generateV4()}, {QStringLiteral("content"), QStringLiteral("arrived")}});
    ASSERT_FALSE(arrived.isEmpty());
    runTask(engine->handleIncomingMessage(arrived));

    const QString id = arrived.value(QStringLiteral("id")).toString();
    EXPECT_TRUE(waitUntil([&] { return accounts.backendStatus(id) == QLatin1String("delivered"); }));
    EXPECT_GE(momentsOf("acknowledgement"), 1);
    EXPECT_GE(momentsOf("mark"), 1);
    EXPECT_EQ(rowsFrom(databasePath(), accounts.a.id, SQLITE_OPEN_READONLY).size(), 4);
    EXPECT_TRUE(lost().isEmpty()) << lost().join(QLatin1Char('\n')).toStdString();
}

// The cut itself: what the store wrote without a sync is gone from it, a
// received row is not.
TEST_F(DurableReceiptTest, ACutTakesBackWhatWasNotSyncedButNoReceivedRow)
{
    const QJsonObject arrived = accounts.insertAsA(
        {{QStringLiteral("id"), Uuid::generateV4()}, {QStringLiteral("content"), QStringLiteral("kept")}});
    ASSERT_FALSE(arrived.isEmpty());
    runTask(engine->handleIncomingMessage(arrived));
    // Written after it, without a sync of its own.
    const QString own = Uuid::generateV4();
    const MessagesCompanion draft = messagesInsert(own, accounts.conversationId, accounts.b.id, QStringLiteral("text"),
                                                   QStringLiteral("sending"), QStringLiteral("{}"),
                                                   QStringLiteral("[]"), QStringLiteral("[]"));
    runTask(database->sendMessage(draft));
    ASSERT_TRUE(runTask(database->getMessageById(own)));

    const QString image = m_images.filePath(QStringLiteral("cut.db"));
    ASSERT_TRUE(m_vfs.writeCutImage(databasePath(), image));
    EXPECT_EQ(rowsFrom(image, accounts.a.id, SQLITE_OPEN_READWRITE),
              QStringList{arrived.value(QStringLiteral("id")).toString()});
    EXPECT_TRUE(rowsFrom(image, accounts.b.id, SQLITE_OPEN_READWRITE).isEmpty())
        << "a write the store did not sync survived the cut";
}
