/*
 * Drives two messenger programs through their windows against a local backend and checks that
 * photos and documents get from one to the other. The fixture starts the backend and supplies the
 * steps the tests are built from: start, onboard, open the conversation, pick a file. They are
 * called in that order, because picking needs an open conversation and that needs two registered
 * accounts. Results are polled from the rows of the message list, then checked on disk in the
 * programs' data folders, the backend's object store and the Downloads folder. The second test
 * routes the programs through a proxy that can hold an upload on its way.
 */
#include "tests/support/artifacts.h"
#include "tests/support/file_listing.h"
#include "tests/support/holding_proxy.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/messenger_process.h"
#include "tests/support/wait.h"
#include "tests/support/window_steps.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

using yorv::test::readAll;

namespace {

using yorv::test::artifactsDir;
using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::openListedConversationThroughWindow;
using yorv::test::rowIndexWith;
using yorv::test::rowWith;
using yorv::test::waitUntil;


// The letter and the first 10 of the UUID's 32 hex digits make an 11-character name. Id128 leaves
// out braces and dashes, so it holds just letters and digits, and random digits keep accounts from
// clashing.
QString newUsername()
{
    return QStringLiteral("m") + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

// Two people in their own programs, each with its own data and Downloads
// folder, against one local backend.
class MediaUiTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can count on a running
    // backend and a usable temporary folder.
    void SetUp() override
    {
        ASSERT_TRUE(m_files.isValid());
        ASSERT_TRUE(backend.start()) << backend.errorText().toStdString();
    }

    // Brings one program to its first usable screen. The name selects the Downloads folder, so a
    // restart under the same name finds the same one. An empty url means the backend itself; a
    // test passes the proxy's address to put it in between. A failed assertion returns from this
    // method but not from the test, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    void start(MessengerProcess& messenger, const QString& name, const QString& scheme, const QString& url = {})
    {
        const QString downloads = m_files.filePath(QStringLiteral("downloads_") + name);
        QDir().mkpath(downloads);
        // Has to come before the start, because a process receives its environment when it is
        // launched.
        messenger.setEnvironment(QStringLiteral("YORV_DOWNLOADS_DIR"), downloads);
        ASSERT_TRUE(messenger.start(url.isEmpty() ? backend.url() : url, backend.anonKey(), scheme))
            << messenger.errorText().toStdString();
        // A first start signs in; a restart opens on the conversations.
        ASSERT_FALSE(messenger.waitForAnyControl({QStringLiteral("Sign In"), QStringLiteral("Search conversations")},
                                                 std::chrono::seconds(60))
                         .isEmpty())
            << messenger.visibleNames().join(", ").toStdString();
    }

    // Repeats the path that start() creates, so the name must be one that a program was started
    // with.
    QString downloads(const QString& name) const { return m_files.filePath(QStringLiteral("downloads_") + name); }

    void onboard(MessengerProcess& messenger, const QString& username)
    { yorv::test::onboardThroughWindow(messenger, username); }

    void openConversationWith(MessengerProcess& messenger, const QString& username)
    {
        yorv::test::openConversationThroughWindow(messenger, username);
    }

    // The attachment sheet, its tile (and sub-tile), the file dialog.
    void pick(MessengerProcess& messenger, const QStringList& tiles, const QString& path)
    {
        ASSERT_TRUE(messenger.click(QStringLiteral("Add attachment")));
        // Tiles are clicked in list order, and each is awaited first because a sub-tile may come
        // up only after its parent is clicked: Photo and Gallery take two rounds, Document one.
        for (const QString& tile : tiles) {
            ASSERT_TRUE(messenger.waitForControl(tile)) << messenger.visibleNames().join(", ").toStdString();
            ASSERT_TRUE(messenger.click(tile));
        }
        // This is the object name of the file name field in Qt's own file dialog. Typing the whole
        // path there and pressing Return accepts the file without browsing through folders.
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("fileNameEdit"))) << messenger.visibleNames().join(", ").toStdString();
        ASSERT_TRUE(messenger.type(QStringLiteral("fileNameEdit"), path));
        ASSERT_TRUE(messenger.pressKey(QStringLiteral("fileNameEdit"), QStringLiteral("Return")));
    }

    // Runs activateMediaAction on the Messages list for one row by command, in place of a click on
    // the bubble. A reply without an ok field reads as false. True says that the action was
    // accepted, while its effect may come later, so callers poll for it. The row is a position in
    // the current list and has to come from a recent reading.
    bool mediaAction(MessengerProcess& messenger, int row, const QString& action)
    {
        const QJsonObject answer = messenger.command({{QStringLiteral("cmd"), QStringLiteral("invoke")},
                                                      {QStringLiteral("name"), QStringLiteral("Messages")},
                                                      {QStringLiteral("method"), QStringLiteral("activateMediaAction")},
                                                      {QStringLiteral("row"), row},
                                                      {QStringLiteral("text"), action}});
        return answer.value(QStringLiteral("ok")).toBool();
    }

    // Writes a JPEG of a disc on a plain ground into the test's temporary folder and returns its
    // path. The size matters to callers that check how the picture is scaled.
    QString makePhoto(const QString& name, QSize size = QSize(640, 480)) const
    {
        QImage photo(size, QImage::Format_RGB32);
        QPainter painter(&photo);
        painter.fillRect(photo.rect(), QColor(0x1e, 0x88, 0xe5));
        painter.setBrush(QColor(0xff, 0xc1, 0x07));
        // Both radii are a third of the height, so the default 640 × 480 gives a circle of radius
        // 160 that stays inside the picture.
        painter.drawEllipse(photo.rect().center(), size.height() / 3, size.height() / 3);
        // The painter has to let go of the image before it is saved.
        painter.end();
        const QString path = m_files.filePath(name);
        photo.save(path, "JPG", 90);
        return path;
    }

    // Writes a file of exactly the given size that begins like a PDF and goes on with
    // pseudo-random bytes. Such content has no repeating pattern, so a slice of it can be searched
    // for in the backend's store.
    QString makeDocument(const QString& name, int size) const
    {
        QByteArray bytes(size, Qt::Uninitialized);
        // The fixed seed makes two calls with the same size give the same bytes, so a failure can
        // be repeated.
        QRandomGenerator generator(7);
        for (char& byte : bytes)
            byte = char(generator.bounded(256));
        // The header is 8 bytes long and replaces 8 bytes, which keeps the size as asked.
        bytes.replace(0, 8, "%PDF-1.7");
        const QString path = m_files.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return path;
    }

    LocalBackendProcess backend;

private:
    // Holds the source files and the Downloads folders. It is removed with the fixture, after the
    // test body's own MessengerProcess objects have been destroyed.
    QTemporaryDir m_files;
};

// Follows both files from Ann's disk to Ben's Downloads folder. The document is compared with the
// file that was picked, the photo with the copy the picker made of it.
TEST_F(MediaUiTest, APhotoAndADocumentTravelEncryptedAndAreSavedByteForByte)
{
    MessengerProcess ann;
    MessengerProcess ben;
    // The two programs use different colour schemes, so one run yields screenshots of both.
    ASSERT_NO_FATAL_FAILURE(start(ann, QStringLiteral("ann"), QStringLiteral("light")));
    ASSERT_NO_FATAL_FAILURE(start(ben, QStringLiteral("ben"), QStringLiteral("dark")));
    const QString annName = newUsername();
    const QString benName = newUsername();
    ASSERT_NO_FATAL_FAILURE(onboard(ann, annName));
    ASSERT_NO_FATAL_FAILURE(onboard(ben, benName));
    ASSERT_NO_FATAL_FAILURE(openConversationWith(ann, benName));

    // A photo: sheet, Photo, Gallery, the file, its preview, Send. It goes
    // as the picker sizes it.
    const QString photo = makePhoto(QStringLiteral("holiday.jpg"), QSize(4000, 3000));
    ASSERT_NO_FATAL_FAILURE(pick(ann, {QStringLiteral("Photo"), QStringLiteral("Gallery")}, photo));
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Send Image"))) << ann.visibleNames().join(", ").toStdString();
    // The picture itself shows (a turning ring until it is read).
    ASSERT_TRUE(waitUntil([&] { return ann.property(QStringLiteral("image_preview_view"), QStringLiteral("hasImage")) == QLatin1String("true"); }))
        << ann.output().right(3000).toStdString();
    ann.grab(artifactsDir() + QStringLiteral("/process_image_preview_light.png"));
    ASSERT_TRUE(ann.click(QStringLiteral("preview_send")));
    ASSERT_TRUE(waitUntil([&] { return !rowWith(ann.rows(QStringLiteral("Messages")), QStringLiteral("Photo")).isEmpty(); }));
    // The state is the tail of the row's text. Delivered counts as well, because Ben's program is
    // already running and the state can move on between two polls.
    ASSERT_TRUE(waitUntil([&] { return rowWith(ann.rows(QStringLiteral("Messages")), QStringLiteral("Photo")).endsWith(QLatin1String(", sent"))
                                       || rowWith(ann.rows(QStringLiteral("Messages")), QStringLiteral("Photo")).endsWith(QLatin1String(", delivered")); },
                          std::chrono::seconds(60)))
        << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString() << ann.output().right(3000).toStdString();

    // A document just inside the picker's 10 MB limit.
    const QString document = makeDocument(QStringLiteral("report.pdf"), 10 * 1048576);
    ASSERT_NO_FATAL_FAILURE(pick(ann, {QStringLiteral("Document")}, document));
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Send Document"))) << ann.visibleNames().join(", ").toStdString();
    EXPECT_TRUE(ann.text(QStringLiteral("preview_file_details")).contains(QStringLiteral("PDF Document")));
    ann.grab(artifactsDir() + QStringLiteral("/process_document_preview_light.png"));
    ASSERT_TRUE(ann.click(QStringLiteral("preview_send")));
    ASSERT_TRUE(waitUntil([&] {
        // One reading for each poll, so the three endings are tested against the same text.
        const QString row = rowWith(ann.rows(QStringLiteral("Messages")), QStringLiteral("report.pdf"));
        return row.endsWith(QLatin1String(", sent")) || row.endsWith(QLatin1String(", delivered")) || row.endsWith(QLatin1String(", read"));
    }, std::chrono::seconds(60))) << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString();

    // What went is the picker's copy, fitted within 1280 × 1280, kept with
    // its message out of the temporary folder.
    EXPECT_TRUE(QDir(ann.dataHome() + QStringLiteral("/tmp")).entryList(QDir::Files).isEmpty());
    // The program chooses the copy's name, so it is found by pattern. Exactly one match is
    // required, or it would be unclear which file was sent.
    const QStringList copies = QDir(ann.dataHome() + QStringLiteral("/image_messages")).entryList({QStringLiteral("image_*.jpg")});
    ASSERT_EQ(copies.size(), 1);
    const QString sentPhoto = ann.dataHome() + QStringLiteral("/image_messages/") + copies.first();
    // The longer side sets the scale: 1280 / 4000 = 0.32, and 3000 × 0.32 = 960.
    EXPECT_EQ(QImage(sentPhoto).size(), QSize(1280, 960));

    // The backend holds ciphertext only.
    const QByteArray photoBytes = readAll(sentPhoto);
    const QByteArray documentBytes = readAll(document);
    int objects = 0;
    for (QDirIterator it(backend.dataDir() + QStringLiteral("/objects"), QDir::Files); it.hasNext();) {
        const QByteArray stored = readAll(it.next());
        ++objects;
        // The slices start well past the beginning, so header bytes that many files share cannot
        // match. Were a file too short for its slice, the slice would be empty, and an empty slice
        // is found in everything, so the check would fail rather than pass unnoticed.
        EXPECT_FALSE(stored.contains(photoBytes.mid(1000, 256)));
        EXPECT_FALSE(stored.contains(documentBytes.mid(4096, 256)));
        // An object that decodes as a picture would mean that an image was stored unencrypted.
        EXPECT_TRUE(QImage::fromData(stored).isNull());
    }
    // One object for the photo and one for the document. This also keeps the loop above from
    // passing on an empty folder.
    EXPECT_GE(objects, 2);

    // Ben sees both, downloaded and decrypted.
    ASSERT_NO_FATAL_FAILURE(openListedConversationThroughWindow(ben, annName));
    ASSERT_TRUE(waitUntil([&] {
        const QStringList rows = ben.rows(QStringLiteral("Messages"));
        return rowWith(rows, QStringLiteral("report.pdf")).contains(QStringLiteral("Downloaded"))
               && rowWith(rows, QStringLiteral("Photo")).contains(QStringLiteral("Photo, "));
    }, std::chrono::seconds(90))) << ben.rows(QStringLiteral("Messages")).join(" | ").toStdString();
    // The photo's row can be listed while its text still speaks of a download. The cached file is
    // examined only after that wording has gone.
    ASSERT_TRUE(waitUntil([&] { return !rowWith(ben.rows(QStringLiteral("Messages")), QStringLiteral("Photo")).contains(QStringLiteral("download")); }));
    const QStringList received = QDir(ben.dataHome() + QStringLiteral("/cached_images")).entryList(QDir::Files);
    ASSERT_EQ(received.size(), 1);
    const QImage arrived(ben.dataHome() + QStringLiteral("/cached_images/") + received.first());
    // Dimensions only; the bytes are compared at the end, through the saved file.
    EXPECT_EQ(arrived.size(), QSize(1280, 960));
    ben.grab(artifactsDir() + QStringLiteral("/process_media_bubbles_dark.png"));
    ann.grab(artifactsDir() + QStringLiteral("/process_media_bubbles_light.png"));

    // One reading serves both lookups below. Nothing more is sent in this test, so the positions
    // stay valid.
    const QStringList rows = ben.rows(QStringLiteral("Messages"));
    ASSERT_TRUE(mediaAction(ben, rowIndexWith(rows, QStringLiteral("report.pdf")), QStringLiteral("saveDocument")));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(downloads(QStringLiteral("ben")) + QStringLiteral("/report.pdf")); }));
    EXPECT_EQ(readAll(downloads(QStringLiteral("ben")) + QStringLiteral("/report.pdf")), documentBytes);

    ASSERT_TRUE(mediaAction(ben, rowIndexWith(rows, QStringLiteral("Photo")), QStringLiteral("openImage")));
    ASSERT_TRUE(ben.waitForControl(QStringLiteral("Save image")));
    ASSERT_TRUE(waitUntil([&] { return ben.property(QStringLiteral("Image"), QStringLiteral("hasImage")) == QLatin1String("true"); }));
    ben.grab(artifactsDir() + QStringLiteral("/process_full_image_dark.png"));
    ASSERT_TRUE(ben.click(QStringLiteral("Save image")));
    QString saved;
    // The saved name is generated, so each poll looks for the pattern and keeps the first match.
    // While there is none, value(0) gives an empty string and the wait goes on.
    ASSERT_TRUE(waitUntil([&] {
        const QStringList names = QDir(downloads(QStringLiteral("ben"))).entryList({QStringLiteral("yorv_image_*.jpg")});
        saved = names.value(0);
        return !saved.isEmpty();
    }));
    // Compared with Ann's scaled copy and not with holiday.jpg, since the copy is what was sent.
    EXPECT_EQ(readAll(downloads(QStringLiteral("ben")) + QLatin1Char('/') + saved), photoBytes);
}

// True once the row's tail shows that the message has left. The later states count too, because a
// poll can miss the earlier ones. An empty row, which is what rowWith gives for no match, is
// false, so a wait continues until the row appears.
static bool sentOrLater(const QString& row)
{
    return row.endsWith(QLatin1String(", sent")) || row.endsWith(QLatin1String(", delivered"))
           || row.endsWith(QLatin1String(", read"));
}

// Takes uploads through three turns in one conversation: cut by a kill and resumed at the next
// start, cancelled from the bubble, and sent again on request. Holding the request in the proxy
// fixes the moment, so the kill and the cancel hit an upload in progress and do not depend on
// timing.
TEST_F(MediaUiTest, AnUploadCutByAKillCompletesAfterTheNextStartAndACancelStopsOne)
{
    // Both programs are given the proxy's address below, and the proxy is told the backend's port,
    // taken from its url.
    yorv::test::HoldingProxy proxy(quint16(QUrl(backend.url()).port()));
    MessengerProcess ann;
    MessengerProcess ben;
    ASSERT_NO_FATAL_FAILURE(start(ann, QStringLiteral("ann"), QStringLiteral("light"), proxy.url()));
    ASSERT_NO_FATAL_FAILURE(start(ben, QStringLiteral("ben"), QStringLiteral("dark"), proxy.url()));
    const QString annName = newUsername();
    const QString benName = newUsername();
    ASSERT_NO_FATAL_FAILURE(onboard(ann, annName));
    ASSERT_NO_FATAL_FAILURE(onboard(ben, benName));
    ASSERT_NO_FATAL_FAILURE(openConversationWith(ann, benName));

    // The upload stalls on the way; the program is killed while it runs.
    proxy.holdRequestsStartingWith("POST /storage/v1/object/media_files/");
    const QString document = makeDocument(QStringLiteral("contract.pdf"), 8 * 1048576);
    ASSERT_NO_FATAL_FAILURE(pick(ann, {QStringLiteral("Document")}, document));
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Send Document")));
    ASSERT_TRUE(ann.click(QStringLiteral("preview_send")));
    // A held connection shows that the upload request has left the program and is waiting in the
    // proxy, which is the state the kill needs.
    ASSERT_TRUE(waitUntil([&] { return proxy.heldConnections() > 0; }, std::chrono::seconds(60)));
    // The request can reach the proxy before the bubble has redrawn.
    EXPECT_TRUE(waitUntil([&] {
        return rowWith(ann.rows(QStringLiteral("Messages")), QStringLiteral("contract.pdf")).contains(QStringLiteral("Uploading"));
    })) << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString();
    // The kill comes before the release. In the other order the upload could finish first, and
    // nothing would be left to resume.
    ann.killAbruptly();
    proxy.release();

    ASSERT_NO_FATAL_FAILURE(start(ann, QStringLiteral("ann"), QStringLiteral("light"), proxy.url()));
    // start() accepts either first screen. Here the conversation list is required, so the sign-in
    // must have survived the kill.
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Search conversations"), std::chrono::seconds(60)));
    ASSERT_NO_FATAL_FAILURE(openListedConversationThroughWindow(ann, benName));
    // Nothing is clicked to send the document again, so this passes only if the program takes up
    // the interrupted upload by itself.
    ASSERT_TRUE(waitUntil([&] { return sentOrLater(rowWith(ann.rows(QStringLiteral("Messages")), QStringLiteral("contract.pdf"))); },
                          std::chrono::seconds(90)))
        << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString() << ann.output().right(4000).toStdString();
    ASSERT_NO_FATAL_FAILURE(openListedConversationThroughWindow(ben, annName));
    ASSERT_TRUE(waitUntil([&] {
        return rowWith(ben.rows(QStringLiteral("Messages")), QStringLiteral("contract.pdf")).contains(QStringLiteral("Downloaded"));
    }, std::chrono::seconds(90))) << ben.rows(QStringLiteral("Messages")).join(" | ").toStdString() << ben.output().right(6000).toStdString();

    // A second upload held on the way is cancelled from its bubble.
    proxy.holdRequestsStartingWith("POST /storage/v1/object/media_files/");
    const QString photo = makePhoto(QStringLiteral("cancel_me.jpg"));
    ASSERT_NO_FATAL_FAILURE(pick(ann, {QStringLiteral("Photo"), QStringLiteral("Gallery")}, photo));
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Send Image")));
    ASSERT_TRUE(ann.click(QStringLiteral("preview_send")));
    ASSERT_TRUE(waitUntil([&] { return proxy.heldConnections() > 0; }, std::chrono::seconds(60)));
    // Looked up just before use, with the wording of a photo still on its way. A negative result
    // means no such row and is stopped before it reaches the action.
    const int row = rowIndexWith(ann.rows(QStringLiteral("Messages")), QStringLiteral("Photo, sending"));
    ASSERT_GE(row, 0) << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString();
    ASSERT_TRUE(mediaAction(ann, row, QStringLiteral("cancelUpload")));
    // A cancelled photo stays in the list as failed, and the retry further down depends on that
    // row.
    ASSERT_TRUE(waitUntil([&] {
        return rowWith(ann.rows(QStringLiteral("Messages")), QStringLiteral("Photo")).contains(QStringLiteral("failed to send"));
    })) << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString();
    // Released only after the failure shows, so the cancel is known to have worked on a stalled
    // upload. The retry needs the path open again.
    proxy.release();
    // The cancelled upload may leave no file here; a folder that does not exist passes too.
    EXPECT_TRUE(QDir(ann.dataHome() + QStringLiteral("/temp_uploads")).entryList(QDir::Files).isEmpty());
    ann.grab(artifactsDir() + QStringLiteral("/process_cancelled_upload_light.png"));

    // The failed photo no longer holds the bottom: a text sent after it
    // shows below it.
    const QString after = QStringLiteral("Sent after the cancelled photo");
    ASSERT_TRUE(ann.type(QStringLiteral("Message"), after));
    // The text has to be in the field before the click, or the button could act on an empty
    // message.
    ASSERT_TRUE(ann.waitForText(QStringLiteral("Message"), after));
    ASSERT_TRUE(ann.click(QStringLiteral("Send message")));
    ASSERT_TRUE(waitUntil([&] { return sentOrLater(rowWith(ann.rows(QStringLiteral("Messages")), after)); }, std::chrono::seconds(60)))
        << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString();
    // The order check and the retry use this same reading, so both refer to the same positions.
    QStringList rows = ann.rows(QStringLiteral("Messages"));
    EXPECT_LT(rowIndexWith(rows, QStringLiteral("Photo, failed to send")), rowIndexWith(rows, after)) << rows.join(" | ").toStdString();

    // SEND on it sends it again, and the peer gets it.
    ASSERT_TRUE(mediaAction(ann, rowIndexWith(rows, QStringLiteral("Photo, failed to send")), QStringLiteral("retrySend")));
    ASSERT_TRUE(waitUntil([&] { return sentOrLater(rowWith(ann.rows(QStringLiteral("Messages")), QStringLiteral("Photo"))); },
                          std::chrono::seconds(60)))
        << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString() << ann.output().right(3000).toStdString();
    ASSERT_TRUE(waitUntil([&] {
        // The row's presence is tested on its own, because a missing row reads as an empty string,
        // which does not contain the word and would end the wait too early.
        const QStringList seen = ben.rows(QStringLiteral("Messages"));
        return rowIndexWith(seen, QStringLiteral("Photo")) >= 0 && !rowWith(seen, QStringLiteral("Photo")).contains(QStringLiteral("download"));
    }, std::chrono::seconds(90))) << ben.rows(QStringLiteral("Messages")).join(" | ").toStdString();
}

} // namespace
