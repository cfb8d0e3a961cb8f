/*
 * Drives real message list widgets and bubble layouts through the states a picture or document can
 * be in while it is sent or received. A shared conversation builder fills rows by hand, one per
 * state, and the tests hand them to a list view, then look at the painted result, the spinner
 * state or the named actions that come back out. Thumbnails are decoded asynchronously, so checks
 * on them poll with a wait. The theme, the documents folder override and the thumbnail decoder are
 * shared by the whole process, so they are set before rows or views are built and put back
 * afterwards.
 */
#include "tests/app/widgets_messages/message_test_rows.h"

#include "tests/support/artifacts.h"
#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "utils/image_file_loader.h"
#include "widgets/message_bubble/media_bubble.h"
#include "widgets/message_bubble/media_thumbnails.h"
#include "widgets/message_bubble/message_bubble_layout.h"
#include "widgets/message_list/message_item_delegate.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QTemporaryDir>

#include <QCoroSignal>

#include <gtest/gtest.h>

using yorv::test::artifactsDir;
using yorv::test::messageRow;
using yorv::test::waitUntil;

namespace {

// Which side a bubble sits on, and whether the upload or the download fields count for it, follows
// from comparing a row's sender with this id.
const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
// A web address in a row's media path stands for a file that has not been fetched yet. The host is
// loopback, so an attempt to load it stays on this machine.
const QString kRemote = QStringLiteral("http://127.0.0.1:9/storage/v1/object/public/media_files/x.enc");

// The returned path lies inside the temporary folder and is valid only while the caller keeps that
// folder object alive.
QString writePicture(const QTemporaryDir& dir)
{
    QImage picture(800, 600, QImage::Format_RGB32);
    QPainter painter(&picture);
    painter.fillRect(picture.rect(), QColor(0x26, 0x82, 0xc9));
    painter.setBrush(QColor(0xf9, 0xa8, 0x25));
    painter.drawEllipse(QPoint(400, 300), 220, 220);
    // Painting is finished before the image is read for saving.
    painter.end();
    const QString path = dir.filePath(QStringLiteral("sunset.jpg"));
    picture.save(path, "JPG");
    return path;
}

// The row as its download left it: the picture decrypted into its folder.
void placeDownloaded(Message& row, const QString& picture)
{
    // The helper fills in the media path, which is dereferenced on the next line. That path lies
    // under the current documents folder, so a test has to set the folder override before it
    // builds such a row.
    row = yorv::test::downloaded(row);
    QDir().mkpath(QFileInfo(*row.mediaPath).absolutePath());
    // QFile::copy needs the target folder to exist, hence the mkpath, and it does not overwrite a
    // file that is already there.
    QFile::copy(picture, *row.mediaPath);
}

// Every state the two bubbles draw, oldest first. Received files are in the
// documents folder of the moment.
QList<Message> mediaConversation(const QString& picture)
{
    // Ten minutes back leaves room for the rows to be spaced ten seconds apart and still lie in
    // the past: row 1 is at base + 10 s, row 13 at base + 130 s.
    const QDateTime base = QDateTime::currentDateTime().addSecs(-600);
    QList<Message> rows;
    qint64 seq = 0;
    // The reference points into the growing list, and the next append may move the elements. Each
    // row is therefore filled in completely before add is called again.
    const auto add = [&](const QString& sender, const QString& type, const QString& status) -> Message& {
        ++seq;
        rows.append(messageRow(sender, QString(), base.addSecs(seq * 10), seq, status, type));
        return rows.last();
    };
    Message& sending = add(kMe, QStringLiteral("image"), QStringLiteral("sending"));
    sending.mediaPath = picture;
    sending.uploadStatus = QStringLiteral("uploading");
    // A fraction between 0 and 1. It is shown rounded to a whole percent, so 0.426 reads as 43%,
    // which the accessible text is checked for below.
    sending.uploadProgress = 0.426;
    Message& failed = add(kMe, QStringLiteral("image"), QStringLiteral("failed"));
    failed.mediaPath = picture;
    failed.uploadStatus = QStringLiteral("cancelled");
    Message& received = add(kPeer, QStringLiteral("image"), QStringLiteral("delivered"));
    received.content = QStringLiteral("Sunset from the pier 🌅");
    placeDownloaded(received, picture);
    Message& downloading = add(kPeer, QStringLiteral("image"), QStringLiteral("delivered"));
    downloading.mediaPath = kRemote;
    downloading.downloadStatus = QStringLiteral("downloading");
    downloading.downloadProgress = 0.6;
    Message& broken = add(kPeer, QStringLiteral("image"), QStringLiteral("delivered"));
    broken.mediaPath = kRemote;
    broken.downloadStatus = QStringLiteral("failed");
    // Paused with the remote address: the waiting box and its spinner.
    Message& paused = add(kPeer, QStringLiteral("image"), QStringLiteral("delivered"));
    // Waiting comes from the combination: the download is not running, has not failed, and the
    // path is still a web address.
    paused.mediaPath = kRemote;
    paused.downloadStatus = QStringLiteral("paused");
    // This row has no media path at all, so the document bubble has to draw an upload from the
    // name and the progress alone.
    Message& upload = add(kMe, QStringLiteral("document"), QStringLiteral("sending"));
    upload.originalFilename = QStringLiteral("Quarterly report 2026 final version.pdf");
    upload.mediaMimeType = QStringLiteral("application/pdf");
    upload.uploadStatus = QStringLiteral("uploading");
    upload.uploadProgress = 0.75;
    Message& sent = add(kMe, QStringLiteral("document"), QStringLiteral("read"));
    sent.originalFilename = QStringLiteral("notes.docx");
    sent.uploadStatus = QStringLiteral("completed");
    sent.mediaPath = picture;
    sent.content = QStringLiteral("Here are my notes");
    Message& peerDownloading = add(kPeer, QStringLiteral("document"), QStringLiteral("delivered"));
    peerDownloading.originalFilename = QStringLiteral("budget.xlsx");
    peerDownloading.mediaPath = kRemote;
    peerDownloading.downloadStatus = QStringLiteral("downloading");
    peerDownloading.downloadProgress = 0.3;
    Message& peerDone = add(kPeer, QStringLiteral("document"), QStringLiteral("delivered"));
    peerDone.originalFilename = QStringLiteral("archive.zip");
    // The copied bytes are still a JPEG. The bubble takes the document's kind from the file name,
    // so the row is described as an archive.
    placeDownloaded(peerDone, picture);
    Message& peerFailed = add(kPeer, QStringLiteral("document"), QStringLiteral("delivered"));
    peerFailed.originalFilename = QStringLiteral("slides.pptx");
    peerFailed.mediaPath = kRemote;
    peerFailed.downloadStatus = QStringLiteral("failed");
    // Failed before its upload was queued: SEND all the same.
    Message& unsent = add(kMe, QStringLiteral("document"), QStringLiteral("failed"));
    unsent.originalFilename = QStringLiteral("contract.pdf");
    unsent.mediaMimeType = QStringLiteral("application/pdf");
    unsent.mediaPath = picture;
    unsent.uploadStatus = QStringLiteral("pending");
    Message& longName = add(kPeer, QStringLiteral("document"), QStringLiteral("delivered"));
    longName.originalFilename =
        QStringLiteral("Minutes of the annual general meeting of the allotment association, spring 2026 (final draft).pdf");
    placeDownloaded(longName, picture);
    // The rows were appended oldest first, but the view takes them newest first, so the list is
    // turned round: the long file name comes first and the picture being sent last.
    return QList<Message>(rows.crbegin(), rows.crend());
}

// Finds the first row in model order that satisfies the predicate, or -1 when none does. A
// predicate has to be narrow enough to single out one row, because later matches are ignored.
int rowOf(MessageListView& view, const std::function<bool(const Message&)>& match)
{
    for (int row = 0; row < view.model()->rowCount(); ++row)
        if (match(view.model()->messageAt(row)))
            return row;
    return -1;
}

// The parameter selects the theme: true is dark, false is light.
class MediaBubblesScreenshot : public ::testing::TestWithParam<bool> {};

// Writes the whole conversation to an image in the artifacts folder, one per theme. Nothing
// compares the pixels with a reference; the test fails only if the view never settles or the image
// cannot be made or saved.
TEST_P(MediaBubblesScreenshot, EveryTransferStateIsDrawn)
{
    const bool dark = GetParam();
    AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
    QTemporaryDir dir;
    // Set before the conversation is built, because the received files are copied into this
    // folder.
    yorv::platform::AppFolders::setOverride(dir.path());
    const QString picture = writePicture(dir);
    MessageListView view;
    view.setCurrentUserId(kMe);
    view.setContactName(QStringLiteral("Dana"));
    // A grab covers only what the widget shows, so the window is made very tall to get the
    // conversation into one image.
    view.resize(560, 2200);
    view.setMessages(mediaConversation(picture));
    view.show();
    // The lookup gives a null picture until the decoding is done. Grabbing earlier would record
    // spinners where the pictures belong.
    ASSERT_TRUE(waitUntil([&] { return !MediaThumbnails::instance().picture(picture).isNull(); }));
    ASSERT_TRUE(waitUntil([&] { return view.listView()->offsetFromBottom() == 0; }));
    QTest::qWait(50);  // one more paint with the decoded picture
    const QImage image = view.grab().toImage();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(QDir(artifactsDir()).filePath(dark ? QStringLiteral("media_bubbles_dark.png")
                                                              : QStringLiteral("media_bubbles_light.png"))));
    AppTheme::apply(AppTheme::lightTheme());
    yorv::platform::AppFolders::setOverride(QString());
}

INSTANTIATE_TEST_SUITE_P(Themes, MediaBubblesScreenshot, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Dark") : std::string("Light");
                         });

// The waiting box of a picture not here yet, and a picture whose first
// frame is not decoded yet, turn a spinner; the list paints them again only
// while one shows.
class WaitingPictures : public ::testing::TestWithParam<bool> {
protected:
    // TearDown also runs after a failed ASSERT has left the test body, so a replaced decoder never
    // reaches the next test.
    void TearDown() override { MediaThumbnails::setDecoderForTesting({}); }
};

// Decodes once the gate is opened (its name set), or at once if it went.
QCoro::Task<LoadedImage> decodeAfter(QPointer<QObject> gate, QString path, int shortSide)
{
    // A name that is already set has to skip the wait, since its change signal has been emitted
    // and would not come again. A gate that was destroyed reads as null and skips it too. The path
    // is taken by value because the coroutine can outlive the call that started it.
    if (gate && gate->objectName().isEmpty())
        co_await qCoro(gate.data(), &QObject::objectNameChanged);
    co_return co_await ImageFileLoader::load(path, shortSide);
}

// Checks the spinners on two levels: first on bubbles painted by hand, with the decoding held
// back, then in a live list, where the delegate must start and stop its repainting by itself.
TEST_P(WaitingPictures, TurnTheirSpinnerUntilThePictureIsThere)
{
    const bool dark = GetParam();
    const ThemeData theme = dark ? AppTheme::darkTheme() : AppTheme::lightTheme();
    AppTheme::apply(theme);
    QTemporaryDir dir;
    const QString picture = writePicture(dir);
    const QDateTime now = QDateTime::currentDateTime();
    Message waiting = messageRow(kPeer, QString(), now, 1, QStringLiteral("delivered"), QStringLiteral("image"));
    waiting.mediaPath = kRemote;
    waiting.downloadStatus = QStringLiteral("paused");
    // An own picture that was sent and whose file is on disk. The only thing it still waits for is
    // the decoding.
    Message decoding = messageRow(kMe, QString(), now, 2, QStringLiteral("read"), QStringLiteral("image"));
    decoding.mediaPath = picture;
    decoding.uploadStatus = QStringLiteral("completed");

    const QFont font;
    // Stacks both bubbles in one image, each starting where the one above ends. The fill wipes the
    // last pass, so two images differ only by what the bubbles drew.
    const auto paintAll = [&](QImage& image) {
        image.fill(theme.colorScheme.background);
        QPainter painter(&image);
        int y = 0;
        for (const Message* row : {&waiting, &decoding}) {
            const MessageBubbleLayout layout(*row, row->senderId == kMe, false, image.width(), font,
                                             theme.colorScheme);
            layout.paint(painter, QPoint(0, y));
            y += layout.size().height();
        }
    };
    // Builds a new bubble on each call, so the answer reflects the thumbnail state at that moment
    // and not an earlier one.
    const auto animates = [&](const Message& row) {
        return MediaBubbles::create(BubbleKind::Image, {row, row.senderId == kMe, theme.colorScheme, font})->animates();
    };
    // The decoding waits at a gate, so the picture is seen decoding however
    // fast the machine decodes it.
    QObject gate;
    // Installed before the first paint, because that paint starts the decoding. The guarded
    // pointer turns null if the gate goes first, so a late decoding does not touch a dead object.
    MediaThumbnails::setDecoderForTesting([held = QPointer<QObject>(&gate)](QString path, int shortSide) {
        return decodeAfter(held, std::move(path), shortSide);
    });
    QImage first(420, 460, QImage::Format_ARGB32);
    paintAll(first);  // asks for the picture: its decoding starts now
    EXPECT_TRUE(animates(waiting));
    EXPECT_TRUE(animates(decoding));
    EXPECT_TRUE(first.save(QDir(artifactsDir()).filePath(dark ? QStringLiteral("image_spinners_dark.png")
                                                               : QStringLiteral("image_spinners_light.png"))));
    QImage later(first.size(), first.format());
    ASSERT_TRUE(waitUntil([&] {
        paintAll(later);
        // Only the top 220 pixels are compared. They belong to the first bubble, so the second
        // one's spinner further down cannot make the check pass.
        return later.copy(0, 0, later.width(), 220) != first.copy(0, 0, first.width(), 220);
    })) << "the waiting box's spinner turns";
    // However many repaints the wait above took, the gate still holds the decoding.
    EXPECT_FALSE(MediaThumbnails::instance().isDecoded(picture));
    // Going from an empty name to a set one emits the signal the coroutine waits for.
    gate.setObjectName(QStringLiteral("open"));
    ASSERT_TRUE(waitUntil([&] { return MediaThumbnails::instance().isDecoded(picture); }));
    EXPECT_FALSE(animates(decoding));
    EXPECT_TRUE(animates(waiting));

    // In the list: painted again while the waiting box shows, then no more.
    MessageListView view;
    view.setCurrentUserId(kMe);
    view.resize(480, 700);
    view.setMessages({decoding, waiting});
    view.show();
    const auto* delegate = dynamic_cast<const MessageItemDelegate*>(view.listView()->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    ASSERT_TRUE(waitUntil([&] { return delegate->isAnimating(); }));
    // The same message, no longer paused at a remote address. With the other picture already
    // decoded, no row is left that needs a spinner.
    Message arrived = waiting;
    arrived.mediaPath = picture;
    arrived.downloadStatus = QStringLiteral("completed");
    view.setMessages({decoding, arrived});
    ASSERT_TRUE(waitUntil([&] { return !delegate->isAnimating(); }));
    AppTheme::apply(AppTheme::lightTheme());
}

INSTANTIATE_TEST_SUITE_P(Themes, WaitingPictures, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("Dark") : std::string("Light");
});

// Asks for actions by name and by a real mouse click, and checks that both end in the same view
// signal with the right message and action.
TEST(MediaBubbles, TapsOnAnAttachmentReachTheScreenAsNamedActions)
{
    QTemporaryDir dir;
    yorv::platform::AppFolders::setOverride(dir.path());
    const QString picture = writePicture(dir);
    MessageListView view;
    view.setCurrentUserId(kMe);
    view.resize(560, 1900);
    view.setMessages(mediaConversation(picture));
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.listView()->offsetFromBottom() == 0; }));
    QList<std::pair<QString, QString>> actions;  // message id, action
    QObject::connect(&view, &MessageListView::mediaActionRequested, &view,
                     [&actions](const Message& message, const QString& action) { actions.append({message.id, action}); });

    // The type is part of the test because a document in the conversation is uploading as well.
    const int uploading = rowOf(view, [](const Message& m) { return m.uploadStatus == QStringLiteral("uploading") && m.type == QLatin1String("image"); });
    const int received = rowOf(view, [](const Message& m) { return m.content == QStringLiteral("Sunset from the pier 🌅"); });
    const int broken = rowOf(view, [](const Message& m) { return m.type == QLatin1String("image") && m.downloadStatus == QStringLiteral("failed"); });
    const int document = rowOf(view, [](const Message& m) { return m.originalFilename == QStringLiteral("archive.zip"); });
    ASSERT_GE(uploading, 0);
    // The call answers whether the row's bubble offers that action at the moment, and emits the
    // view's signal only if it does.
    EXPECT_TRUE(view.listView()->activateMediaAction(uploading, QStringLiteral("cancelUpload")));
    // Beside its ring a picture being sent opens too; one still downloading
    // has nothing here to open.
    EXPECT_TRUE(view.listView()->activateMediaAction(uploading, QStringLiteral("openImage")));
    const int downloading = rowOf(view, [](const Message& m) {
        return m.type == QLatin1String("image") && m.downloadStatus == QStringLiteral("downloading");
    });
    ASSERT_GE(downloading, 0);
    EXPECT_FALSE(view.listView()->activateMediaAction(downloading, QStringLiteral("openImage")));
    EXPECT_TRUE(view.listView()->activateMediaAction(broken, QStringLiteral("retryDownload")));
    EXPECT_TRUE(view.listView()->activateMediaAction(document, QStringLiteral("saveDocument")));
    // Five requests were made but the refused one, opening a picture still downloading, must not
    // have emitted anything. The connection is direct, so the list is complete without waiting.
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions.at(0).second, QStringLiteral("cancelUpload"));
    EXPECT_EQ(actions.at(1).second, QStringLiteral("openImage"));

    // A real click on the picture opens it.
    const QRect bubble = view.listView()->bubbleRect(received);
    ASSERT_TRUE(bubble.isValid());
    // The caption shares the bubble with the picture, so the click goes 20 pixels above the middle
    // to land on the picture. The rectangle is in viewport coordinates, which is why the viewport
    // receives the click.
    QTest::mouseClick(view.listView()->viewport(), Qt::LeftButton, {}, bubble.center() - QPoint(0, 20));
    ASSERT_TRUE(waitUntil([&] { return actions.size() == 5; }));
    EXPECT_EQ(actions.at(4).second, QStringLiteral("openImage"));
    EXPECT_EQ(actions.at(4).first, view.model()->messageAt(received).id);

    // The rows say what they show.
    EXPECT_TRUE(view.model()->data(view.model()->index(uploading), Qt::AccessibleTextRole).toString().contains(QStringLiteral("Photo, sending 43%")));
    EXPECT_TRUE(view.model()->data(view.model()->index(document), Qt::AccessibleTextRole).toString().contains(QStringLiteral("archive.zip, Archive, Downloaded")));

    // A document that failed before its upload was queued is sent again from its tile.
    const int unsent = rowOf(view, [](const Message& m) { return m.originalFilename == QStringLiteral("contract.pdf"); });
    ASSERT_GE(unsent, 0);
    // The row's status is failed while its upload status is still pending, so the offer must
    // follow the message status and not the upload alone.
    EXPECT_TRUE(view.listView()->activateMediaAction(unsent, QStringLiteral("retrySend")));
    EXPECT_EQ(actions.last().second, QStringLiteral("retrySend"));
    yorv::platform::AppFolders::setOverride(QString());
}

} // namespace
