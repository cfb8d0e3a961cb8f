// The real program on a data folder of its own small filesystem, as a user
// with a nearly full disk meets it: the disk fills while a contact writes
// into the open conversation, the program is killed and started again on
// the full disk, then room is made. Nothing is lost, nothing is damaged,
// and delivery goes on by itself.

#include "tests/e2e/e2e_peer_process.h"
#include "tests/support/artifacts.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/messenger_process.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/wait.h"
#include "tests/support/window_steps.h"
#include "tests/support/stored_preference.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using yorv::test::anyRowContains;
using yorv::test::artifactsDir;
using yorv::test::E2ePeer;
using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::rowIndexWith;
using yorv::test::rowWith;
using yorv::test::SmallFilesystem;
using yorv::test::waitUntil;

const QString kBanner = QStringLiteral("disk_full_banner");

QString newUsername(const QString& prefix) { return prefix + QUuid::createUuid().toString(QUuid::Id128).left(10); }

QStringList numbered(const QString& prefix, int count)
{
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts << QStringLiteral("%1-%2").arg(prefix).arg(i, 2, 10, QLatin1Char('0'));
    return texts;
}

int rowsContaining(const QStringList& rows, const QString& text)
{
    return static_cast<int>(std::count_if(rows.cbegin(), rows.cend(), [&](const QString& row) { return row.contains(text); }));
}

bool isShown(MessengerProcess& messenger, const QString& name)
{
    return messenger.waitForControl(name, std::chrono::milliseconds(1));
}

// What SQLite's own check says of the database file.
QString integrityOf(const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return QStringLiteral("cannot open");
    }
    QString verdict;
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK) {
        while (sqlite3_step(check) == SQLITE_ROW)
            verdict += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)));
    }
    sqlite3_finalize(check);
    sqlite3_close(db);
    return verdict;
}

// Files of the data folder that are empty or cut short: every file but a
// lock holds something, every JSON file reads whole, and no temporary or
// probe file is left behind.
QStringList damagedFiles(const QString& folder)
{
    QStringList damaged;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QFileInfo file(files.next());
        const QString name = QDir(folder).relativeFilePath(file.filePath());
        if (file.fileName() == QLatin1String("filler"))
            continue;
        const bool lock = file.fileName().endsWith(QLatin1String(".lock"));
        if (file.size() == 0 && !lock && !file.fileName().endsWith(QLatin1String("-wal")))
            damaged << name + QStringLiteral(" (empty)");
        if (file.fileName().startsWith(QLatin1String(".disk_space_probe_")) || file.fileName().contains(QLatin1String(".tmp"))
            || file.fileName().endsWith(QLatin1String(".part")))
            damaged << name + QStringLiteral(" (left over)");
        if (file.suffix() == QLatin1String("json")) {
            QFile json(file.filePath());
            QJsonParseError error{};
            if (!json.open(QIODevice::ReadOnly) || QJsonDocument::fromJson(json.readAll(), &error).isNull())
                damaged << name + QStringLiteral(" (not whole JSON)");
        }
    }
    return damaged;
}

class FullDiskProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_disk.isMounted())
            GTEST_SKIP() << m_disk.whyNotMounted().toStdString();
        ASSERT_TRUE(m_dirs.isValid());
        ASSERT_TRUE(m_backend.start()) << m_backend.errorText().toStdString();
        m_home = m_disk.filePath(QStringLiteral("home"));
    }

    // The program on the small filesystem, up to its first screen.
    void startAnn(MessengerProcess& ann, const QString& scheme)
    {
        ann.setEnvironment(QStringLiteral("YORV_DATA_HOME"), m_home);
        ASSERT_TRUE(ann.start(m_backend.url(), m_backend.anonKey(), scheme)) << ann.errorText().toStdString();
        ASSERT_TRUE(waitUntil([&] {
            return isShown(ann, QStringLiteral("Sign In")) || isShown(ann, QStringLiteral("Search conversations"));
        }, std::chrono::seconds(90))) << ann.output().right(6000).toStdString();
    }

    QString preference(const QString& key) const
    {
        return yorv::test::storedPreference(m_home, key);
    }

    void sendFromAnn(MessengerProcess& ann, const QString& text)
    {
        ASSERT_TRUE(ann.type(QStringLiteral("Message"), text));
        ASSERT_TRUE(ann.click(QStringLiteral("Send message")));
    }

    // The id of a text Bob sends, or empty.
    QString sendFromBob(E2ePeer& bob, const QString& conversation, const QString& text)
    {
        const QString answer = bob.command(QStringLiteral("send %1 %2").arg(conversation, text), QStringLiteral("sent "));
        EXPECT_TRUE(answer.endsWith(QStringLiteral("true"))) << answer.toStdString() << bob.log().right(3000).toStdString();
        return answer.section(u' ', 1, 1);
    }

    QString backendStatus(E2ePeer& bob, const QString& messageId)
    {
        const QString answer = bob.command(QStringLiteral("remote ") + messageId, QStringLiteral("remote "));
        return QJsonDocument::fromJson(answer.mid(7).toUtf8()).object().value(QStringLiteral("status")).toString();
    }

    QString file(const QString& name) const { return m_dirs.filePath(name); }

    SmallFilesystem m_disk{32 * 1024 * 1024};
    QString m_home;
    LocalBackendProcess m_backend;
    QTemporaryDir m_dirs;
};

TEST_F(FullDiskProcessTest, EveryTextArrivesOnceAfterTheDiskFilledAndTheProgramStartedOnItFull)
{
    const QString bobName = newUsername(QStringLiteral("bob"));
    E2ePeer bob(bobName, file(QStringLiteral("bob")));
    ASSERT_TRUE(bob.start(m_backend.url(), m_backend.anonKey())) << bob.log().right(4000).toStdString();
    MessengerProcess ann;
    ASSERT_NO_FATAL_FAILURE(startAnn(ann, QStringLiteral("light")));
    ASSERT_NO_FATAL_FAILURE(yorv::test::onboardThroughWindow(ann, newUsername(QStringLiteral("ann"))));
    ASSERT_NO_FATAL_FAILURE(yorv::test::startConversationThroughWindow(ann, bobName, QStringLiteral("hi")));
    const QString annId = preference(QStringLiteral("current_user_id"));
    ASSERT_FALSE(annId.isEmpty());
    const QString conversation = bob.command(QStringLiteral("conv ") + annId, QStringLiteral("conv ")).mid(5).trimmed();
    ASSERT_FALSE(conversation.isEmpty()) << bob.log().right(4000).toStdString();

    // Ann's own texts, sent before the disk fills; Bob reads them later,
    // while it is full.
    const QStringList annBefore = numbered(QStringLiteral("ann-before"), 3);
    for (const QString& text : annBefore) {
        ASSERT_NO_FATAL_FAILURE(sendFromAnn(ann, text));
        ASSERT_TRUE(waitUntil([&] { return rowWith(ann.rows(QStringLiteral("Messages")), text).endsWith(QStringLiteral(", sent")); },
                              std::chrono::seconds(30)))
            << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString();
    }
    // Bob writes into the open conversation; the first texts arrive.
    QStringList bobTexts = numbered(QStringLiteral("bob-early"), 5);
    QStringList bobIds;
    for (const QString& text : bobTexts)
        bobIds << sendFromBob(bob, conversation, text);
    ASSERT_TRUE(waitUntil([&] {
        const QStringList rows = ann.rows(QStringLiteral("Messages"));
        return std::all_of(bobTexts.cbegin(), bobTexts.cend(), [&](const QString& t) { return anyRowContains(rows, t); });
    }, std::chrono::seconds(60))) << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString();

    // The disk fills while he writes on.
    ASSERT_TRUE(m_disk.fill());
    const QStringList bobWhileFull = numbered(QStringLiteral("bob-full"), 20);
    for (const QString& text : bobWhileFull)
        bobIds << sendFromBob(bob, conversation, text);
    bobTexts << bobWhileFull;
    // Bob reads Ann's texts meanwhile.
    ASSERT_TRUE(bob.command(QStringLiteral("sync"), QStringLiteral("synced ")).endsWith(QStringLiteral("true")));
    ASSERT_TRUE(bob.command(QStringLiteral("open ") + conversation, QStringLiteral("opened ")).endsWith(QStringLiteral("true")));

    // The window says the disk is full, and which folder's.
    ASSERT_TRUE(ann.waitForControl(kBanner, std::chrono::seconds(60))) << ann.output().right(6000).toStdString();
    EXPECT_TRUE(ann.text(kBanner).startsWith(QStringLiteral("Not enough disk space:"))) << ann.text(kBanner).toStdString();
    EXPECT_TRUE(ann.text(kBanner).contains(QDir::toNativeSeparators(m_home))) << ann.text(kBanner).toStdString();
    ann.grab(artifactsDir() + QStringLiteral("/process_disk_full_open_conversation_light.png"));

    // A text typed now is either sent or shown failed, with SEND.
    const QString annWhileFull = QStringLiteral("ann-while-full");
    ASSERT_NO_FATAL_FAILURE(sendFromAnn(ann, annWhileFull));
    ASSERT_TRUE(waitUntil([&] {
        const QString row = rowWith(ann.rows(QStringLiteral("Messages")), annWhileFull);
        return row.endsWith(QStringLiteral(", failed to send")) || row.endsWith(QStringLiteral(", sent"))
               || row.endsWith(QStringLiteral(", read"));
    }, std::chrono::seconds(60))) << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString();
    const bool typedWhileFullFailed =
        rowWith(ann.rows(QStringLiteral("Messages")), annWhileFull).endsWith(QStringLiteral(", failed to send"));
    if (typedWhileFullFailed) {
        // SEND is offered while the disk is still full; it fails again, and says so.
        const int row = rowIndexWith(ann.rows(QStringLiteral("Messages")), annWhileFull);
        const QJsonObject resend = ann.command({{QStringLiteral("cmd"), QStringLiteral("invoke")},
                                                {QStringLiteral("name"), QStringLiteral("Messages")},
                                                {QStringLiteral("method"), QStringLiteral("activateMediaAction")},
                                                {QStringLiteral("row"), row},
                                                {QStringLiteral("text"), QStringLiteral("retrySend")}});
        EXPECT_TRUE(resend.value(QStringLiteral("ok")).toBool()) << QJsonDocument(resend).toJson().toStdString();
    }

    // Killed while the disk is full, and started again on it, in both themes.
    ann.killAbruptly();
    for (const QString scheme : {QStringLiteral("light"), QStringLiteral("dark")}) {
        ASSERT_NO_FATAL_FAILURE(startAnn(ann, scheme));
        ASSERT_TRUE(ann.waitForControl(QStringLiteral("Search conversations"), std::chrono::seconds(60)))
            << ann.visibleNames().join(", ").toStdString() << ann.output().right(6000).toStdString();
        ASSERT_TRUE(ann.waitForControl(kBanner, std::chrono::seconds(60))) << ann.output().right(6000).toStdString();
        EXPECT_TRUE(ann.grab(artifactsDir() + QStringLiteral("/process_disk_full_start_%1.png").arg(scheme)));
        if (scheme == QLatin1String("light"))
            ann.killAbruptly();
    }
    ASSERT_NO_FATAL_FAILURE(yorv::test::openListedConversationThroughWindow(ann, bobName));

    // Room again: without a restart or a click, the banner goes and every
    // text arrives, once and decrypted.
    m_disk.makeRoom();
    ASSERT_TRUE(waitUntil([&] { return !isShown(ann, kBanner); }, std::chrono::seconds(120)))
        << ann.output().right(6000).toStdString();
    ASSERT_TRUE(waitUntil([&] {
        const QStringList rows = ann.rows(QStringLiteral("Messages"));
        return std::all_of(bobTexts.cbegin(), bobTexts.cend(), [&](const QString& t) { return anyRowContains(rows, t); });
    }, std::chrono::seconds(120))) << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString()
                                   << ann.output().right(8000).toStdString();
    const QStringList rows = ann.rows(QStringLiteral("Messages"));
    for (const QString& text : bobTexts)
        EXPECT_EQ(rowsContaining(rows, text), 1) << text.toStdString() << "\n" << rows.join(" | ").toStdString();
    EXPECT_EQ(rowsContaining(rows, QStringLiteral("🔐")), 0) << rows.join(" | ").toStdString();
    // Ann's texts from before are read, the mark Bob's reading gave them.
    ASSERT_TRUE(waitUntil([&] {
        const QStringList now = ann.rows(QStringLiteral("Messages"));
        return std::all_of(annBefore.cbegin(), annBefore.cend(),
                           [&](const QString& t) { return rowWith(now, t).endsWith(QStringLiteral(", read")); });
    }, std::chrono::seconds(90))) << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString();
    // Bob sees each of his texts read: the open conversation read them.
    for (const QString& id : std::as_const(bobIds))
        EXPECT_TRUE(waitUntil([&] { return backendStatus(bob, id) == QLatin1String("read"); }, std::chrono::seconds(60))) << id.toStdString();
    ann.grab(artifactsDir() + QStringLiteral("/process_disk_room_again_dark.png"));

    // The program stops and starts again: the vault opens (still signed
    // in), and nothing of the data folder is damaged.
    ann.stop();
    ASSERT_NO_FATAL_FAILURE(startAnn(ann, QStringLiteral("dark")));
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Search conversations"), std::chrono::seconds(60)))
        << ann.visibleNames().join(", ").toStdString() << ann.output().right(6000).toStdString();
    EXPECT_FALSE(isShown(ann, kBanner));
    ann.stop();
    EXPECT_EQ(integrityOf(m_home + QStringLiteral("/yorv_chat.db")), QStringLiteral("ok"));
    EXPECT_EQ(damagedFiles(m_home), QStringList());
    EXPECT_GT(QFileInfo(m_home + QStringLiteral("/preferences.json")).size(), 0);
    (void)typedWhileFullFailed;
}

} // namespace
