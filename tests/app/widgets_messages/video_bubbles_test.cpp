/*
 * Puts video messages in several transfer states into a message list view and checks what is
 * drawn, what the accessible text says and what clicks lead to. The fixture installs a
 * process-wide documents folder, video tools and upload manager before each test and removes them
 * afterwards. Tests fill m_rows through buildConversation and hand them to the view through show.
 * A click leaves the view as mediaActionRequested, passes through MediaBubbleActions and ends in a
 * resend callback, a signal or the recording upload manager. Thumbnails, scrolling and coroutines
 * finish later, so tests poll with waitUntil before they check.
 */
#include "tests/app/widgets_messages/message_test_rows.h"

#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "plugins/video_tools/ffmpeg_video_tools.h"
#include "screens/media/media_bubble_actions.h"
#include "services/media/background_upload_manager.h"
#include "services/media/video_message_service.h"
#include "tests/support/artifacts.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "widgets/message_bubble/media_thumbnails.h"
#include "widgets/message_bubble/message_bubble_layout.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using yorv::test::artifactsDir;
using yorv::test::messageRow;
using yorv::test::messageUuid;
using yorv::test::waitUntil;

namespace {

// Used both as the sender of the outgoing rows and as the view's current user, which is how own
// videos are told from received ones.
const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
// A loopback address, so a request for it would not leave the machine.
const QString kRemote = QStringLiteral("http://127.0.0.1:9/storage/v1/object/public/media_files/v.enc");

// Records what the bubbles ask of the upload manager.
class RecordingUploads final : public BackgroundUploadManager {
public:
    // Answers with the id it was given and uploads nothing, so a caller sees an upload that
    // started.
    QCoro::Task<std::optional<QString>> startMediaUpload(QJsonObject, QString, QString, QString messageId,
                                                         QString) override
    {
        co_return messageId;
    }
    // QCoro tasks start running when they are called, so the id is recorded even if the caller
    // does not await the result.
    QCoro::Task<bool> cancelUpload(QString messageId) override
    {
        cancelled.append(messageId);
        co_return true;
    }
    void clearCancelledFlag(QString messageId) override { cleared.append(messageId); }

    // Ids are kept in call order with duplicates, so the same id twice means two calls.
    QStringList cancelled;
    QStringList cleared;
};

// A documents folder, the FFmpeg video tools and a recording upload manager
// for every test; a 3 s fixture video and a thumbnail made from it.
class VideoBubblesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_documents.isValid());
        // Thumbnails made during a test then land under the temporary directory, where
        // thumbsFolder() looks for them, and are deleted with it.
        yorv::platform::AppFolders::setOverride(m_documents.path());
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::VideoTools>(
            std::make_shared<yorv::plugins::FfmpegVideoTools>());
        m_uploads = std::make_shared<RecordingUploads>();
        BackgroundUploadManager::setInstance(m_uploads);
        m_video = m_documents.filePath(QStringLiteral("clip.mp4"));
        // 640 by 360 halves exactly to the 320 by 180 the first test expects, and three seconds
        // leave room for a frame at one second.
        yorv::test::writeTestVideo(m_video, {.width = 640, .height = 360, .seconds = 3.0, .withAudio = false});
        m_thumbnail = m_documents.filePath(QStringLiteral("thumbnail_own.jpg"));
        yorv::plugins::FfmpegVideoTools().createThumbnail(m_video, m_thumbnail, {});
        // The file on disk decides whether createThumbnail worked; without it the first test would
        // wait in vain for this picture.
        ASSERT_TRUE(QFileInfo(m_thumbnail).isFile());
    }
    // Everything undone here is process-wide and would leak into the next test. The theme is reset
    // because the drawing test ends with the dark one. GoogleTest runs this even when an assertion
    // in SetUp failed.
    void TearDown() override
    {
        BackgroundUploadManager::setInstance(nullptr);
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::VideoTools>();
        yorv::platform::AppFolders::setOverride(QString());
        AppTheme::apply(AppTheme::lightTheme());
    }

    // Appends a row and returns a reference into m_rows. The reference holds only until the next
    // call, because appending may move the list's storage, so a row must be filled in before
    // another is added. Rows are ten seconds apart and numbered from one: the third gets the base
    // time plus 20 s and number 3.
    Message& add(const QString& sender, const QString& status)
    {
        m_rows.append(messageRow(sender, QString(), m_base.addSecs(m_rows.size() * 10), m_rows.size() + 1, status,
                                 QStringLiteral("video")));
        Message& row = m_rows.last();
        // 65000 ms is what the texts show as 01:05.
        row.mediaDuration = 65000;
        return row;
    }

    // Every state the bubble draws, oldest first.
    void buildConversation()
    {
        // The tests address rows by their position here, 0 for this one up to 3 for the sent one
        // and 5 for the failed download, so inserting a row earlier shifts their expectations.
        // This row has no thumbnail path, unlike the other own rows.
        Message& preparing = add(kMe, QStringLiteral("sending"));
        preparing.mediaPath = m_video;
        preparing.uploadStatus = QStringLiteral("pending");
        Message& uploading = add(kMe, QStringLiteral("uploading"));
        uploading.mediaPath = m_video;
        uploading.videoThumbnailPath = m_thumbnail;
        uploading.uploadStatus = QStringLiteral("uploading");
        uploading.uploadProgress = 0.5;
        Message& failed = add(kMe, QStringLiteral("failed"));
        failed.mediaPath = m_video;
        failed.videoThumbnailPath = m_thumbnail;
        failed.uploadStatus = QStringLiteral("failed");
        // The id is copied now because the reference goes stale with the next add.
        failedId = failed.id;
        Message& sent = add(kMe, QStringLiteral("read"));
        sent.mediaPath = m_video;
        sent.videoThumbnailPath = m_thumbnail;
        sent.uploadStatus = QStringLiteral("completed");
        // Long enough to need an hours part: 3600 s, 120 s and 3 s give 01:02:03.
        sent.mediaDuration = 3723000;
        sent.content = QStringLiteral("The harbour at dawn");
        Message& downloading = add(kPeer, QStringLiteral("delivered"));
        downloading.mediaPath = kRemote;
        downloading.downloadStatus = QStringLiteral("downloading");
        // A fraction, not a percentage: 0.6 is read out as 60%.
        downloading.downloadProgress = 0.6;
        downloadingId = downloading.id;
        Message& broken = add(kPeer, QStringLiteral("delivered"));
        broken.mediaPath = kRemote;
        broken.downloadStatus = QStringLiteral("failed");
        Message& paused = add(kPeer, QStringLiteral("delivered"));
        paused.mediaPath = kRemote;
        paused.downloadStatus = QStringLiteral("paused");
        // Downloaded without a thumbnail: the bubble makes one.
        Message& received = add(kPeer, QStringLiteral("delivered"));
        const QString cached = QDir(m_documents.path()).filePath(QStringLiteral("cached_videos"));
        QDir().mkpath(cached);
        receivedVideo = QDir(cached).filePath(QStringLiteral("video_") + received.id + QStringLiteral(".mp4"));
        // A copy under its own path, so that the tap test can tell playing the received file from
        // playing m_video.
        QFile::copy(m_video, receivedVideo);
        received.mediaPath = receivedVideo;
        received.downloadStatus = QStringLiteral("completed");
        receivedId = received.id;
        // Downloaded, but no picture can be read from it.
        Message& junk = add(kPeer, QStringLiteral("delivered"));
        junkVideo = QDir(cached).filePath(QStringLiteral("video_") + junk.id + QStringLiteral(".mp4"));
        QFile file(junkVideo);
        file.open(QIODevice::WriteOnly);
        // The file exists and is not empty, so only the attempt to decode it can fail, not a check
        // for its presence.
        file.write(QByteArray(4096, '\x5a'));
        // Closing flushes the bytes to disk before a view can look at the file.
        file.close();
        junk.mediaPath = junkVideo;
        junk.downloadStatus = QStringLiteral("completed");
        junkId = junk.id;
    }

    // The height matters to the click tests: they send mouse events to the viewport at bubbleRect
    // positions, so the row they aim at has to be on screen.
    void show(MessageListView& view, int height)
    {
        view.setCurrentUserId(kMe);
        view.setContactName(QStringLiteral("Dana"));
        view.resize(560, height);
        // m_rows runs oldest first and the view is given the newest first, so an index into m_rows
        // is not a view row; rowOf translates through the message id.
        view.setMessages(QList<Message>(m_rows.crbegin(), m_rows.crend()));
        view.show();
    }

    int rowOf(MessageListView& view, const QString& id) { return view.model()->rowOfId(id); }

    QString thumbsFolder() const { return QDir(m_documents.path()).filePath(QStringLiteral("video_thumbnails")); }

    // Declared first and therefore destroyed last, so the folder outlives the other members.
    QTemporaryDir m_documents;
    std::shared_ptr<RecordingUploads> m_uploads;
    QString m_video;
    QString m_thumbnail;
    QList<Message> m_rows;
    // Ten minutes back, so that all eight rows, the last one 70 s after the first, lie in the
    // past.
    QDateTime m_base = QDateTime::currentDateTime().addSecs(-600);
    QString failedId, downloadingId, receivedId, junkId, receivedVideo, junkVideo;
};

// The second pass reuses the folder of the first, so the received video's thumbnail already exists
// there and the first wait ends at once; making it is exercised in the light pass only.
TEST_F(VideoBubblesTest, EveryStateIsDrawnInBothThemesAndReceivedVideosGetTheirThumbnail)
{
    buildConversation();
    for (const bool dark : {false, true}) {
        // Applied before the view is built, so that the view starts out in the theme under test.
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        MessageListView view;
        show(view, 2300);
        const QString made = MediaUploadService::thumbnailPathFor(receivedId);
        ASSERT_TRUE(waitUntil([&] { return QFileInfo(made).isFile(); }));
        // A file on disk is not yet a picture to paint. Waiting for both to be loaded keeps
        // bubbles without their picture out of the saved image.
        ASSERT_TRUE(waitUntil([&] {
            return !MediaThumbnails::instance().picture(made).isNull()
                   && !MediaThumbnails::instance().picture(m_thumbnail).isNull();
        }));
        // Zero means the list has settled at its newest end; grabbing earlier could catch it while
        // it still scrolls.
        ASSERT_TRUE(waitUntil([&] { return view.listView()->offsetFromBottom() == 0; }));
        view.listView()->viewport()->repaint();
        const QImage image = view.grab().toImage();
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(QDir(artifactsDir()).filePath(dark ? QStringLiteral("video_bubbles_dark.png")
                                                                  : QStringLiteral("video_bubbles_light.png"))));
    }
    // The thumbnail is named after the message and taken from the one second
    // frame at most 320 wide; the undecodable file left nothing behind.
    const QImage thumb(MediaUploadService::thumbnailPathFor(receivedId));
    EXPECT_EQ(thumb.width(), 320);
    // Half of the fixture's 360, since 640 shrinks to 320 and the proportions are kept.
    EXPECT_EQ(thumb.height(), 180);
    // The whole folder is compared, so a thumbnail for the preparing row, which has none either,
    // would fail this as well.
    EXPECT_EQ(QDir(thumbsFolder()).entryList(QDir::Files), QStringList{QStringLiteral("thumb_") + receivedId + QStringLiteral(".jpg")});
}

TEST_F(VideoBubblesTest, RowsSayWhatTheyShow)
{
    buildConversation();
    MessageListView view;
    show(view, 2300);
    ASSERT_TRUE(waitUntil([&] { return view.listView()->offsetFromBottom() == 0; }));
    // Takes a view row, so callers go through rowOf first.
    const auto said = [&](int row) {
        return view.model()->data(view.model()->index(row), Qt::AccessibleTextRole).toString();
    };
    // The index is a position in m_rows, as filled by buildConversation.
    const struct {
        int index;
        const char* text;
    } cases[] = {
        {0, "Video, Preparing..."},
        {1, "Video, Uploading 50%..."},
        {2, "Video, 01:05, failed to send"},
        {3, "Video, 01:02:03"},
        {4, "Video, 01:05, downloading 60%"},
        {5, "Video, 01:05, download failed"},
    };
    // Looks for the phrase inside the text, which leaves room for other parts such as a sender or
    // time.
    for (const auto& c : cases)
        EXPECT_TRUE(said(rowOf(view, m_rows.at(c.index).id)).contains(QString::fromUtf8(c.text)))
            << c.text << " in " << said(rowOf(view, m_rows.at(c.index).id)).toStdString();
}

TEST_F(VideoBubblesTest, TheSendAgainOverlayAndTheChipBothSendUnderTheSameIdAfterClearingTheCancel)
{
    buildConversation();
    MessageListView view;
    show(view, 2300);
    ASSERT_TRUE(waitUntil([&] { return view.listView()->offsetFromBottom() == 0; }));
    // Declared before actions, whose callback holds a reference to it, so it is destroyed later.
    QStringList resent;
    // The callback notes the id and leaves the row alone, so the message can still offer its chip
    // after the first click.
    MediaBubbleActions actions(
        &view, [&resent](const Message& message, MediaBubbleActions::ResendMode) { resent.append(message.id); },
        kMe);
    QObject::connect(&view, &MessageListView::mediaActionRequested, &actions, &MediaBubbleActions::handle);

    MessageItemView* list = view.listView();
    const int row = rowOf(view, failedId);
    ASSERT_GE(row, 0);
    // The overlay: a click anywhere on the picture.
    const QRect bubble = list->bubbleRect(row);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, bubble.topLeft() + QPoint(40, 40));
    ASSERT_TRUE(waitUntil([&] { return resent.size() == 1; }));
    // The chip in the time row.
    const MessageBubbleLayout layout(view.model()->messageAt(row), true, false, list->viewport()->width(), list->font(),
                                     AppTheme::lightTheme().colorScheme);
    // The layout is rebuilt from the list's own viewport width and font, because other values
    // would put the chip somewhere else than where the list drew it. A null rectangle would mean
    // there is no chip to click.
    ASSERT_FALSE(layout.retryChipRect().isNull());
    // The chip's rectangle is relative to the layout, so the row's origin is added to get a
    // viewport position.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->layoutOrigin(row) + layout.retryChipRect().center());
    ASSERT_TRUE(waitUntil([&] { return resent.size() == 2; }));
    EXPECT_EQ(resent, (QStringList{failedId, failedId}));
    // One cleared flag per resend: a cancel left standing could otherwise apply to the new attempt
    // under the same id.
    EXPECT_EQ(m_uploads->cleared, (QStringList{failedId, failedId}));
}

TEST_F(VideoBubblesTest, TapsPlayTheLocalFileOrSayTheVideoIsStillDownloading)
{
    buildConversation();
    MessageListView view;
    show(view, 2300);
    ASSERT_TRUE(waitUntil([&] { return view.listView()->offsetFromBottom() == 0; }));
    // The resend callback may be empty because no step below touches the failed message.
    MediaBubbleActions actions(&view, {}, kMe);
    QStringList notices;
    QList<std::pair<QString, QString>> played;
    QObject::connect(&actions, &MediaBubbleActions::notice, [&](const SnackNotice& notice) {
        EXPECT_EQ(notice.durationMs, 2000);
        notices.append(notice.text);
    });
    QObject::connect(&actions, &MediaBubbleActions::videoPlayRequested,
                     [&](const QString& path, const QString& id) { played.append({path, id}); });
    QObject::connect(&view, &MessageListView::mediaActionRequested, &actions, &MediaBubbleActions::handle);
    MessageItemView* list = view.listView();
    // The row is looked up from the id at each tap, and the point lies 30 pixels inside the
    // bubble's corner.
    const auto tap = [&](const QString& id) {
        const QRect bubble = list->bubbleRect(rowOf(view, id));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, bubble.topLeft() + QPoint(30, 30));
    };

    tap(downloadingId);
    ASSERT_TRUE(waitUntil([&] { return notices.size() == 1; }));
    EXPECT_EQ(notices.at(0), QStringLiteral("Video is downloading in background..."));
    tap(receivedId);
    ASSERT_TRUE(waitUntil([&] { return played.size() == 1; }));
    EXPECT_EQ(played.at(0), std::make_pair(receivedVideo, receivedId));
    // A sent video plays from where it was picked.
    tap(m_rows.at(3).id);
    ASSERT_TRUE(waitUntil([&] { return played.size() == 2; }));
    EXPECT_EQ(played.at(1).first, m_video);
    // A video on its way out does nothing on a tap.
    EXPECT_TRUE(list->activateMediaAction(rowOf(view, m_rows.at(1).id), QStringLiteral("cancelUpload")));
    // The cancel action travels the same signal path as a tap and ends in the recording manager.
    ASSERT_TRUE(waitUntil([&] { return m_uploads->cancelled.size() == 1; }));
    // False says that the row does not take this action, so the counts below stay as the earlier
    // taps left them.
    EXPECT_FALSE(list->activateMediaAction(rowOf(view, m_rows.at(1).id), QStringLiteral("playVideo")));
    EXPECT_EQ(played.size(), 2);
    EXPECT_EQ(notices.size(), 1);
}

} // namespace
