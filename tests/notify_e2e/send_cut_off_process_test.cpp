// The real program killed while one of its own texts is on its way to a
// contact: once after the text was saved "sending" and before its insert
// reached the backend, once after the insert reached the backend and before
// its answer came back. Started again, with the backend answering or still
// refusing, the text never stays a spinner: it is stored once, the backend
// holds it once under its own id, the contact gets it once and decrypted,
// and it shows delivered (after SEND when the restart could not ask).

#include "tests/e2e/e2e_peer_process.h"
#include "tests/support/artifacts.h"
#include "tests/support/holding_proxy.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/messenger_process.h"
#include "tests/support/wait.h"
#include "tests/support/window_steps.h"
#include "tests/support/stored_preference.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <ostream>

namespace {

using yorv::test::artifactsDir;
using yorv::test::E2ePeer;
using yorv::test::HoldingProxy;
using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::rowIndexWith;
using yorv::test::rowWith;
using yorv::test::waitUntil;

const QString kMessages = QStringLiteral("Messages");

QString newUsername(const QString& prefix) { return prefix + QUuid::createUuid().toString(QUuid::Id128).left(10); }

// The first column of a query on a SQLite file another process writes,
// through a read-only connection of its own; empty when it cannot be read.
QStringList readColumn(const QString& path, const QString& sql)
{
    QStringList values;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) == SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW)
                values.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return values;
}

QString single(const QStringList& values) { return values.size() == 1 ? values.first() : QString(); }

bool isDeliveredRow(const QString& row)
{
    return row.endsWith(QStringLiteral(", delivered")) || row.endsWith(QStringLiteral(", read"));
}

int rowsContaining(const QStringList& rows, const QString& text)
{
    return static_cast<int>(std::count_if(rows.cbegin(), rows.cend(), [&](const QString& row) { return row.contains(text); }));
}

struct CutCase {
    const char* name;
    // The request whose answer the program is waiting for when it is killed.
    QByteArray heldOnTheWay;
    // Whether the text's insert is on the backend by then.
    bool insertReachedTheBackend;
    // Refused when the program starts again (empty: nothing is).
    QByteArray refusedAtRestart;
};

void PrintTo(const CutCase& cut, std::ostream* out) { *out << cut.name; }

// The text's recipient is read before its insert; the insert's answer
// carries the backend's row back. The look-up of texts left "sending" reads
// the backend's messages.
const QByteArray kRecipientQuery = "GET /rest/v1/participants";
const QByteArray kInsert = "POST /rest/v1/messages";
const QByteArray kMessageReads = "GET /rest/v1/messages";

class SendCutOffProcessTest : public ::testing::TestWithParam<CutCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dirs.isValid());
        ASSERT_TRUE(m_backend.start()) << m_backend.errorText().toStdString();
        m_proxy = std::make_unique<HoldingProxy>(quint16(QUrl(m_backend.url()).port()));
    }

    // Ann's program, through the proxy, up to its first screen.
    void startAnn(const QString& scheme)
    {
        ASSERT_TRUE(m_ann.start(m_proxy->url(), m_backend.anonKey(), scheme)) << m_ann.errorText().toStdString();
        ASSERT_TRUE(waitUntil([&] {
            return m_ann.waitForControl(QStringLiteral("Sign In"), std::chrono::milliseconds(1))
                   || m_ann.waitForControl(QStringLiteral("Search conversations"), std::chrono::milliseconds(1));
        }, std::chrono::seconds(90))) << m_ann.output().right(6000).toStdString();
    }

    QString annId() const
    {
        return yorv::test::storedPreference(m_ann.dataHome(), QStringLiteral("current_user_id"));
    }

    // Ann's own store and the backend's file, as each holds the text.
    QStringList annStore(const QString& sql) const { return readColumn(m_ann.dataHome() + QStringLiteral("/yorv_chat.db"), sql); }
    QStringList backendFile(const QString& sql) const { return readColumn(m_backend.databasePath(), sql); }
    QString localStatus(const QString& id) const
    {
        return single(annStore(QStringLiteral("SELECT status FROM messages WHERE id = '%1'").arg(id)));
    }
    int backendRows(const QString& id) const
    {
        return single(backendFile(QStringLiteral("SELECT COUNT(*) FROM messages WHERE id = '%1'").arg(id))).toInt();
    }
    QString backendStatus(const QString& id) const
    {
        return single(backendFile(QStringLiteral("SELECT status FROM messages WHERE id = '%1'").arg(id)));
    }

    // Bob's stored rows holding the text, decrypted.
    int bobCopies(E2ePeer& bob, const QString& text)
    {
        const QJsonArray rows = bob.rows();
        return static_cast<int>(std::count_if(rows.cbegin(), rows.cend(), [&](const QJsonValue& row) {
            return row.toObject().value(QStringLiteral("content")).toString() == text;
        }));
    }

    // Ann types the text into the open conversation; its id once her store
    // holds it "sending".
    QString sendSavedSending(const QString& text)
    {
        EXPECT_TRUE(m_ann.type(QStringLiteral("Message"), text));
        EXPECT_TRUE(m_ann.click(QStringLiteral("Send message")));
        QString id;
        EXPECT_TRUE(waitUntil([&] {
            id = single(annStore(QStringLiteral("SELECT id FROM messages WHERE content = '%1' AND status = 'sending'").arg(text)));
            return !id.isEmpty();
        }, std::chrono::seconds(60))) << annStore(QStringLiteral("SELECT status FROM messages")).join(", ").toStdString();
        return id;
    }

    QString shownRow(const QString& text) { return rowWith(m_ann.rows(kMessages), text); }

    // The text is shown once, delivered or read, in the open conversation.
    void expectShownOnceDelivered(const QString& text)
    {
        ASSERT_TRUE(waitUntil([&] { return isDeliveredRow(shownRow(text)); }, std::chrono::seconds(120)))
            << m_ann.rows(kMessages).join(" | ").toStdString() << m_ann.output().right(8000).toStdString();
        EXPECT_EQ(rowsContaining(m_ann.rows(kMessages), text), 1) << m_ann.rows(kMessages).join(" | ").toStdString();
    }

    // Once on each side, under its own id, decrypted for Bob and delivered.
    void expectDeliveredOnce(E2ePeer& bob, const QString& id, const QString& text, const QString& conversation)
    {
        EXPECT_EQ(annStore(QStringLiteral("SELECT COUNT(*) FROM messages WHERE content = '%1'").arg(text)), QStringList{QStringLiteral("1")});
        EXPECT_EQ(backendRows(id), 1);
        // Nothing of hers under another id: the first text and this one.
        EXPECT_EQ(backendFile(QStringLiteral("SELECT COUNT(*) FROM messages WHERE conversation_id = '%1' AND sender_id = '%2'")
                                  .arg(conversation, annId())),
                  QStringList{QStringLiteral("2")});
        EXPECT_TRUE(waitUntil([&] { return bobCopies(bob, text) >= 1; }, std::chrono::seconds(60))) << bob.log().right(4000).toStdString();
        EXPECT_EQ(bobCopies(bob, text), 1);
        EXPECT_TRUE(waitUntil([&] {
            const QString status = backendStatus(id);
            return status == QLatin1String("delivered") || status == QLatin1String("read");
        }, std::chrono::seconds(60))) << backendStatus(id).toStdString();
        EXPECT_TRUE(waitUntil([&] {
            const QString status = localStatus(id);
            return status == QLatin1String("delivered") || status == QLatin1String("read");
        }, std::chrono::seconds(60))) << localStatus(id).toStdString();
    }

    // SEND on the failed text's row.
    void sendAgain(const QString& text)
    {
        const int row = rowIndexWith(m_ann.rows(kMessages), text);
        ASSERT_GE(row, 0) << m_ann.rows(kMessages).join(" | ").toStdString();
        const QJsonObject resend = m_ann.command({{QStringLiteral("cmd"), QStringLiteral("invoke")},
                                                 {QStringLiteral("name"), kMessages},
                                                 {QStringLiteral("method"), QStringLiteral("activateMediaAction")},
                                                 {QStringLiteral("row"), row},
                                                 {QStringLiteral("text"), QStringLiteral("retrySend")}});
        ASSERT_TRUE(resend.value(QStringLiteral("ok")).toBool()) << QJsonDocument(resend).toJson().toStdString();
    }

    QString shot(const QString& what, const QString& scheme) const
    {
        return artifactsDir() + QStringLiteral("/process_send_cut_off_%1_%2_%3.png").arg(QString::fromLatin1(GetParam().name), what, scheme);
    }

    QTemporaryDir m_dirs;
    LocalBackendProcess m_backend;
    std::unique_ptr<HoldingProxy> m_proxy;
    MessengerProcess m_ann;
};

TEST_P(SendCutOffProcessTest, TheTextArrivesOnceAndShowsDeliveredAfterTheRestart)
{
    const CutCase& cut = GetParam();
    const QString bobName = newUsername(QStringLiteral("bob"));
    E2ePeer bob(bobName, m_dirs.filePath(QStringLiteral("bob")));
    ASSERT_TRUE(bob.start(m_backend.url(), m_backend.anonKey())) << bob.log().right(4000).toStdString();
    ASSERT_NO_FATAL_FAILURE(startAnn(QStringLiteral("light")));
    ASSERT_NO_FATAL_FAILURE(yorv::test::onboardThroughWindow(m_ann, newUsername(QStringLiteral("ann"))));
    ASSERT_NO_FATAL_FAILURE(yorv::test::startConversationThroughWindow(m_ann, bobName, QStringLiteral("hi")));
    ASSERT_FALSE(annId().isEmpty());
    const QString conversation = bob.command(QStringLiteral("conv ") + annId(), QStringLiteral("conv ")).mid(5).trimmed();
    ASSERT_FALSE(conversation.isEmpty()) << bob.log().right(4000).toStdString();

    // The text goes while the answer it waits for is held; the program is
    // killed with the text saved "sending".
    const QString text = QStringLiteral("cut-off-%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    m_proxy->addAnswerHold(cut.heldOnTheWay);
    const QString id = sendSavedSending(text);
    ASSERT_FALSE(id.isEmpty());
    if (cut.insertReachedTheBackend) {
        ASSERT_TRUE(waitUntil([&] { return backendRows(id) == 1; }, std::chrono::seconds(60)))
            << m_ann.output().right(6000).toStdString();
    }
    EXPECT_TRUE(waitUntil([&] { return shownRow(text).endsWith(QStringLiteral(", sending")); }, std::chrono::seconds(30)))
        << shownRow(text).toStdString();
    m_ann.killAbruptly();
    ASSERT_EQ(localStatus(id), QStringLiteral("sending"));
    ASSERT_EQ(backendRows(id), cut.insertReachedTheBackend ? 1 : 0);
    m_proxy->release();

    if (!cut.refusedAtRestart.isEmpty()) {
        // Started while the backend cannot be asked: failed, with SEND, not
        // a spinner; nothing went meanwhile.
        m_proxy->refuseRequestsStartingWith(cut.refusedAtRestart);
        ASSERT_NO_FATAL_FAILURE(startAnn(QStringLiteral("dark")));
        ASSERT_NO_FATAL_FAILURE(yorv::test::openListedConversationThroughWindow(m_ann, bobName));
        ASSERT_TRUE(waitUntil([&] { return shownRow(text).endsWith(QStringLiteral(", failed to send")); }, std::chrono::seconds(120)))
            << shownRow(text).toStdString() << m_ann.output().right(8000).toStdString();
        EXPECT_EQ(localStatus(id), QStringLiteral("failed"));
        EXPECT_EQ(backendRows(id), cut.insertReachedTheBackend ? 1 : 0);
        EXPECT_GT(m_proxy->refusedRequests(), 0);
        EXPECT_TRUE(m_ann.grab(shot(QStringLiteral("failed"), QStringLiteral("dark"))));
        m_proxy->release();
        ASSERT_NO_FATAL_FAILURE(sendAgain(text));
    } else {
        ASSERT_NO_FATAL_FAILURE(startAnn(QStringLiteral("dark")));
        ASSERT_NO_FATAL_FAILURE(yorv::test::openListedConversationThroughWindow(m_ann, bobName));
    }
    ASSERT_NO_FATAL_FAILURE(expectShownOnceDelivered(text));
    expectDeliveredOnce(bob, id, text, conversation);
    EXPECT_TRUE(m_ann.grab(shot(QStringLiteral("delivered"), QStringLiteral("dark"))));

    // The next start sends nothing again and still shows it delivered once.
    m_ann.stop();
    ASSERT_NO_FATAL_FAILURE(startAnn(QStringLiteral("light")));
    ASSERT_NO_FATAL_FAILURE(yorv::test::openListedConversationThroughWindow(m_ann, bobName));
    ASSERT_NO_FATAL_FAILURE(expectShownOnceDelivered(text));
    expectDeliveredOnce(bob, id, text, conversation);
    EXPECT_TRUE(m_ann.grab(shot(QStringLiteral("delivered"), QStringLiteral("light"))));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, SendCutOffProcessTest,
    ::testing::Values(CutCase{"before_the_insert", kRecipientQuery, false, {}},
                      CutCase{"before_the_inserts_answer", kInsert, true, {}},
                      CutCase{"before_the_insert_restarted_unanswered", kRecipientQuery, false, kMessageReads},
                      CutCase{"before_the_inserts_answer_restarted_unanswered", kInsert, true, kMessageReads}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

} // namespace
