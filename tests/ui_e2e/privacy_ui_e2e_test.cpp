// The messenger's own files are the user's alone. Two people in their own
// programs, started under open umasks, one over a data folder an older
// version left open: after photos, documents, videos and voice notes went
// from one to the other, were saved to Downloads, and a wake-up ran beside
// the window, no folder or file in either data folder has a group or other
// bit, while the saved copies have the user's usual mode.
#include "tests/support/file_modes.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/messenger_process.h"
#include "tests/support/pulse_audio_server.h"
#include "tests/support/wait.h"
#include "tests/support/window_steps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using yorv::test::entriesOpenToOthers;
using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::openListedConversationThroughWindow;
using yorv::test::modeOf;
using yorv::test::PulseAudioServer;
using yorv::test::rowIndexWith;
using yorv::test::rowWith;
using yorv::test::ScopedUmask;
using yorv::test::waitUntil;

// Runs two messenger programs against one local backend, then reads the permission bits of what
// they left on disk. The fixture owns the sound server, the backend and the temporary folder; its
// helpers launch a program under a chosen umask, send attachments and run a second process on a
// data folder already in use. The order matters: Ben's folder is loosened before his program
// starts, the wake-up needs ids from the backend's database, and the data folders are scanned
// last. An ASSERT leaves just the helper it stands in, so void helpers are called inside
// ASSERT_NO_FATAL_FAILURE.
const QString kMessages = QStringLiteral("Messages");

// Id128 prints the UUID as bare hex digits without braces or dashes, so the name is a letter and
// ten such digits, 11 characters in all. Being random, the two names of a run do not clash.
QString newUsername()
{
    return QStringLiteral("p") + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

// A row's text ends with its delivery state. A message can move past "sent" between two polls, so
// the later states count too. An empty row gives false, which keeps a poll going while the row is
// not there yet.
bool sentOrLater(const QString& row)
{
    return row.endsWith(QLatin1String(", sent")) || row.endsWith(QLatin1String(", delivered"))
           || row.endsWith(QLatin1String(", read"));
}

// The newest text message the backend holds: id, conversation, sender.
QStringList newestText(const QString& databasePath)
{
    // Stays empty when the database can't be opened, the query fails or no text message exists;
    // callers check for three entries.
    QStringList out;
    sqlite3* db = nullptr;
    // SQLite can hand back a handle even when opening fails, so the close stands outside this
    // block. Closing a null handle does nothing.
    if (sqlite3_open_v2(databasePath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT id, conversation_id, sender_id FROM messages WHERE message_type = 'text' "
                               "ORDER BY created_at DESC LIMIT 1",
                               -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW) {
            // The column text belongs to the statement and is gone after finalize; fromUtf8 copies
            // it in time.
            for (int column = 0; column < 3; ++column)
                out << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return out;
}

class PrivacyUiTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. The sound server reports by text,
    // where an empty one means that it started.
    void SetUp() override
    {
        ASSERT_TRUE(m_files.isValid());
        const QString failure = m_pulse.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        ASSERT_TRUE(m_backend.start()) << m_backend.errorText().toStdString();
    }

    // Started under the given umask, which the program inherits.
    void start(MessengerProcess& messenger, const QString& name, mode_t mask, const QString& scheme)
    {
        // The environment is set before the launch, as a running program would not see a later
        // change. The Downloads folder is only named here, not created, so that its mode comes
        // from the program and its umask.
        messenger.setEnvironment(QStringLiteral("YORV_DOWNLOADS_DIR"), downloads(name));
        messenger.setEnvironment(QStringLiteral("YORV_MPV_AO"), QStringLiteral("null"));
        {
            // The umask belongs to the whole test process and a child takes it over on creation,
            // so the object lives in a block around the launch alone.
            const ScopedUmask umask(mask);
            ASSERT_TRUE(messenger.start(m_backend.url(), m_backend.anonKey(), scheme)) << messenger.errorText().toStdString();
        }
        // The sign-in control shows that the window is up and can be driven.
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Sign In"), std::chrono::seconds(60)));
    }

    QString downloads(const QString& name) const { return m_files.filePath(QStringLiteral("downloads_") + name); }

    // Clicks through the tiles in the given order, such as "Photo" and then "Gallery", and enters
    // the path in the file dialog. "fileNameEdit" is the object name of the name field in Qt's own
    // file dialog, so this depends on that dialog and not a native one.
    void pick(MessengerProcess& messenger, const QStringList& tiles, const QString& path)
    {
        ASSERT_TRUE(messenger.click(QStringLiteral("Add attachment")));
        for (const QString& tile : tiles) {
            // A later tile may appear only after the click on the one before it, so each is waited
            // for.
            ASSERT_TRUE(messenger.waitForControl(tile)) << messenger.visibleNames().join(", ").toStdString();
            ASSERT_TRUE(messenger.click(tile));
        }
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("fileNameEdit")));
        ASSERT_TRUE(messenger.type(QStringLiteral("fileNameEdit"), path));
        ASSERT_TRUE(messenger.pressKey(QStringLiteral("fileNameEdit"), QStringLiteral("Return")));
    }

    // Picks the file, sends it from its preview and waits until it is sent.
    void sendFile(MessengerProcess& messenger, const QStringList& tiles, const QString& path, const QString& preview,
                  const QString& row)
    {
        ASSERT_NO_FATAL_FAILURE(pick(messenger, tiles, path));
        // The long limit leaves time for work done before the preview appears, such as compressing
        // a video.
        ASSERT_TRUE(messenger.waitForControl(preview, std::chrono::seconds(90)))
            << messenger.visibleNames().join(", ").toStdString() << messenger.output().right(3000).toStdString();
        ASSERT_TRUE(messenger.click(QStringLiteral("preview_send")));
        // The row is found by its text, which works because the test sends each kind of attachment
        // once.
        ASSERT_TRUE(waitUntil([&] { return sentOrLater(rowWith(messenger.rows(kMessages), row)); }, std::chrono::seconds(90)))
            << messenger.rows(kMessages).join(" | ").toStdString();
    }

    // Meant for the first note of a conversation: with an earlier one in the list, its row could
    // end the wait before the new note is sent.
    void recordNote(MessengerProcess& messenger, const QString& length)
    {
        ASSERT_NO_FATAL_FAILURE(yorv::test::recordNoteThroughWindow(messenger, length));
        ASSERT_TRUE(waitUntil([&] { return sentOrLater(rowWith(messenger.rows(kMessages), QStringLiteral("Voice message"))); },
                              std::chrono::seconds(60)))
            << messenger.rows(kMessages).join(" | ").toStdString();
    }

    // Looks the row's index up from its text at the moment of the call, then invokes the action on
    // the message list. An answer without "ok" counts as false.
    bool mediaAction(MessengerProcess& messenger, const QString& row, const QString& action)
    {
        const QJsonObject answer = messenger.command({{QStringLiteral("cmd"), QStringLiteral("invoke")},
                                                      {QStringLiteral("name"), kMessages},
                                                      {QStringLiteral("method"), QStringLiteral("activateMediaAction")},
                                                      {QStringLiteral("row"), rowIndexWith(messenger.rows(kMessages), row)},
                                                      {QStringLiteral("text"), action}});
        return answer.value(QStringLiteral("ok")).toBool();
    }

    // Draws a real picture and encodes it as JPEG, so the program has something it can decode and
    // show.
    QString makePhoto() const
    {
        QImage photo(640, 480, QImage::Format_RGB32);
        photo.fill(QColor(0x1e, 0x88, 0xe5));
        QPainter painter(&photo);
        painter.setBrush(QColor(0xff, 0xc1, 0x07));
        painter.drawEllipse(QPoint(320, 240), 150, 150);
        // The painter has to finish with the image before the image is saved.
        painter.end();
        const QString path = m_files.filePath(QStringLiteral("harbour.jpg"));
        photo.save(path, "JPG", 90);
        return path;
    }

    QString makeDocument() const
    {
        const QString path = m_files.filePath(QStringLiteral("minutes.pdf"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        // Nine bytes of header and 200,000 of filler make 200,009 bytes; only the header is PDF.
        // The file is flushed and closed when it goes out of scope at the return, before the
        // caller uses the path.
        file.write("%PDF-1.7\n" + QByteArray(200000, 'm'));
        return path;
    }

    // A wake-up for the message, on the program's data folder, beside its
    // window, under an open umask.
    void runWakeUp(const MessengerProcess& messenger, const QStringList& text, const QString& senderName)
    {
        // The list has the column order of newestText: 0 is the message, 1 the conversation, 2 the
        // sender.
        const QString data = QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("notification_trigger")},
                                                                          {QStringLiteral("conversationId"), text.value(1)},
                                                                          {QStringLiteral("senderId"), text.value(2)},
                                                                          {QStringLiteral("senderName"), senderName},
                                                                          {QStringLiteral("messageType"), QStringLiteral("text")},
                                                                          {QStringLiteral("messageId"), text.value(0)}})
                                                   .toJson(QJsonDocument::Compact));
        QProcess process;
        // Setting a process environment replaces the inherited one as a whole, so it starts from
        // the system's. The data home is the one the open window uses, which puts two processes on
        // the same files.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("YORV_DATA_HOME"), messenger.dataHome());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("YORV_DEVELOPER_LOG"), QStringLiteral("1"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        {
            // A umask of 0 takes no bits away: whatever the process creates keeps the full mode it
            // asked for, so a file left to the defaults would show up as open.
            const ScopedUmask open(0);
            process.start(messenger.programPath(), {QStringLiteral("--push-wake"), data});
        }
        const bool finished = process.waitForStarted(20000) && process.waitForFinished(120000);
        // A process that hangs is killed and reaped, so that it does not go on working in the data
        // folder. The exit code counts only after a normal wait.
        if (!finished) {
            process.kill();
            process.waitForFinished(10000);
        }
        const QString output = QString::fromUtf8(process.readAll());
        ASSERT_TRUE(finished && process.exitCode() == 0) << output.toStdString();
    }

    // Members are destroyed in reverse order, so this folder is removed after the backend and the
    // sound server are gone.
    QTemporaryDir m_files;
    PulseAudioServer m_pulse;
    LocalBackendProcess m_backend;
};

TEST_F(PrivacyUiTest, EveryFolderAndFileOfTheDataFolderIsTheUsersAloneAfterASessionOfEveryAttachment)
{
    MessengerProcess ann;
    MessengerProcess ben;
    // Ben's folder as an older version left it: open to everyone.
    const QString old = ben.dataHome();
    // Also creates the data home itself. This has to come before Ben's program starts, so that it
    // meets the folder as an existing one.
    ASSERT_TRUE(QDir().mkpath(old + QStringLiteral("/cached_images")));
    QFile oldPhoto(old + QStringLiteral("/cached_images/image_old.jpg"));
    ASSERT_TRUE(oldPhoto.open(QIODevice::WriteOnly));
    oldPhoto.close();
    // Each of these modes has group or other bits: 0755 lets others list and enter, 0644 lets them
    // read. chmod sets them exactly, whereas modes given at creation would be cut by the test's
    // own umask.
    for (const auto& [path, mode] : {std::pair{old, 0755}, {old + QStringLiteral("/cached_images"), 0777},
                                     {oldPhoto.fileName(), 0644}})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);

    ASSERT_NO_FATAL_FAILURE(start(ann, QStringLiteral("ann"), 0, QStringLiteral("light")));
    // Ann's umask of 0 masks nothing. Ben's 022 is the usual one: 0777 becomes 0755 for folders
    // and 0666 becomes 0644 for files, the modes expected of his saved copies below.
    ASSERT_NO_FATAL_FAILURE(start(ben, QStringLiteral("ben"), 022, QStringLiteral("dark")));
    const QString annName = newUsername();
    const QString benName = newUsername();
    ASSERT_NO_FATAL_FAILURE(yorv::test::onboardThroughWindow(ann, annName));
    ASSERT_NO_FATAL_FAILURE(yorv::test::onboardThroughWindow(ben, benName));
    ASSERT_NO_FATAL_FAILURE(yorv::test::openConversationThroughWindow(ann, benName));

    // Every kind of attachment goes from Ann to Ben.
    ASSERT_NO_FATAL_FAILURE(sendFile(ann, {QStringLiteral("Photo"), QStringLiteral("Gallery")}, makePhoto(),
                                     QStringLiteral("Send Image"), QStringLiteral("Photo")));
    ASSERT_NO_FATAL_FAILURE(sendFile(ann, {QStringLiteral("Document")}, makeDocument(), QStringLiteral("Send Document"),
                                     QStringLiteral("minutes.pdf")));
    const QString clip = m_files.filePath(QStringLiteral("clip.mp4"));
    // Five seconds at 2500 kbit/s come to about 1.56 million bytes, above the 1,048,576 checked
    // next. The check remains because an encoder need not reach its target rate.
    yorv::test::writeTestVideo(clip, {.width = 1280, .height = 720, .seconds = 5.0, .videoKbps = 2500});
    ASSERT_GT(QFileInfo(clip).size(), 1024 * 1024);   // compressed before it goes
    ASSERT_NO_FATAL_FAILURE(sendFile(ann, {QStringLiteral("Video"), QStringLiteral("Gallery")}, clip,
                                     QStringLiteral("Send Video"), QStringLiteral("Video")));
    ASSERT_NO_FATAL_FAILURE(recordNote(ann, QStringLiteral("0:02")));
    // This text is what newestText finds later, since its query skips the other message types.
    // Waiting until it is sent makes sure the backend has it.
    ASSERT_TRUE(ann.type(QStringLiteral("Message"), QStringLiteral("wake up")));
    ASSERT_TRUE(ann.click(QStringLiteral("Send message")));
    ASSERT_TRUE(waitUntil([&] { return sentOrLater(rowWith(ann.rows(kMessages), QStringLiteral("wake up"))); }))
        << ann.rows(kMessages).join(" | ").toStdString();

    // Ben receives and decrypts each.
    ASSERT_NO_FATAL_FAILURE(openListedConversationThroughWindow(ben, annName));
    // A missing row comes back empty and would pass "does not contain", hence the isEmpty checks.
    // The match is case-sensitive: "Downloaded" does not contain "download".
    ASSERT_TRUE(waitUntil([&] {
        const QStringList rows = ben.rows(kMessages);
        return rowWith(rows, QStringLiteral("minutes.pdf")).contains(QStringLiteral("Downloaded"))
               && !rowWith(rows, QStringLiteral("Photo")).isEmpty()
               && !rowWith(rows, QStringLiteral("Photo")).contains(QStringLiteral("download"))
               && !rowWith(rows, QStringLiteral("Video")).isEmpty()
               && !rowWith(rows, QStringLiteral("Video")).contains(QStringLiteral("download"))
               && !rowWith(rows, QStringLiteral("Voice message")).isEmpty()
               && !rowWith(rows, QStringLiteral("Voice message")).contains(QStringLiteral("download"));
    }, std::chrono::seconds(120))) << ben.rows(kMessages).join(" | ").toStdString() << ben.output().right(3000).toStdString();
    // Waited for separately so that the thumbnails are on disk when the folder is scanned. A
    // folder that does not exist yet lists as empty, and the poll goes on.
    ASSERT_TRUE(waitUntil([&] {
        return !QDir(ben.dataHome() + QStringLiteral("/video_thumbnails")).entryList(QDir::Files).isEmpty();
    }, std::chrono::seconds(60)));

    // Saved to Downloads (a folder the program makes): the user's usual mode.
    ASSERT_TRUE(mediaAction(ben, QStringLiteral("minutes.pdf"), QStringLiteral("saveDocument")));
    ASSERT_TRUE(mediaAction(ben, QStringLiteral("Photo"), QStringLiteral("openImage")));
    // The viewer must hold the picture before its save button is used.
    ASSERT_TRUE(waitUntil([&] { return ben.property(QStringLiteral("Image"), QStringLiteral("hasImage")) == QLatin1String("true"); }));
    ASSERT_TRUE(ben.click(QStringLiteral("Save image")));
    QStringList saved;
    // Refilled on every poll, so it ends with one document and one image; the image's name is
    // matched by pattern.
    ASSERT_TRUE(waitUntil([&] {
        saved = QDir(downloads(QStringLiteral("ben"))).entryList({QStringLiteral("minutes.pdf"), QStringLiteral("yorv_image_*.jpg")},
                                                                QDir::Files);
        return saved.size() == 2;
    })) << saved.join(", ").toStdString();
    EXPECT_EQ(modeOf(downloads(QStringLiteral("ben"))), 0755);
    for (const QString& name : saved)
        EXPECT_EQ(modeOf(downloads(QStringLiteral("ben")) + u'/' + name), 0644) << name.toStdString();

    // A wake-up on Ben's folder while his window runs.
    const QStringList text = newestText(m_backend.databasePath());
    ASSERT_EQ(text.size(), 3);
    ASSERT_NO_FATAL_FAILURE(runWakeUp(ben, text, annName));

    // Both folders, with the files each kind of attachment leaves.
    for (MessengerProcess* messenger : {&ann, &ben}) {
        const QString data = messenger->dataHome();
        SCOPED_TRACE(data.toStdString());
        // Both programs still run here, which matters for the -wal and -shm files: SQLite normally
        // removes them when the last connection closes. These names are held to exactly 0600,
        // while the scan below covers the whole folder.
        for (const QString& name : {QStringLiteral("yorv_chat.db"), QStringLiteral("yorv_chat.db-wal"),
                                    QStringLiteral("yorv_chat.db-shm"), QStringLiteral("preferences.json"),
                                    QStringLiteral("transfer_tasks.db"), QStringLiteral("secure_storage.vault")})
            EXPECT_EQ(modeOf(data + u'/' + name), 0600) << name.toStdString();
        EXPECT_EQ(modeOf(data), 0700);
        // Comparing the joined list with an empty text makes a failure print the offending paths.
        EXPECT_EQ(entriesOpenToOthers(data).join(u'\n').toStdString(), "");
    }
    // Shows that the scan of Ben's folder had videos and documents to look at; an empty folder
    // would have passed it too.
    EXPECT_FALSE(QDir(ben.dataHome() + QStringLiteral("/cached_videos")).entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(QDir(ben.dataHome() + QStringLiteral("/cached_documents")).entryList(QDir::Files).isEmpty());
    // No step of the test touches this file after its chmod, so the change from 0644 to 0600 is
    // the program's doing.
    EXPECT_EQ(modeOf(oldPhoto.fileName()), 0600);
}

} // namespace
