/*
 * Drives the video send page with a real MpvVideoPlayer instead of a stub, once with a playable
 * clip and once with a file that is no video. Opening and playback finish some time after the call
 * that starts them, so the tests wait on the state of the page or its player before they check
 * labels and buttons. Both tests open the page through openPreview() and end with it destroyed,
 * seen through a QPointer that turns null.
 */
#include "screens/media/media_preview_screens.h"
#include "theme/app_theme.h"
#include "widgets/image_picker/line_icons.h"
#include "widgets/video/video_frame_view.h"

#include "plugins/video_playback/mpv_video_player.h"
#include "tests/support/artifacts.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace yorv::test;
using yorv::platform::VideoPlayer;

namespace {

class VideoPreviewPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_window.resize(480, 720);
        m_window.show();
    }

    // Puts the process-wide theme back, also when a failed ASSERT ends a test in the middle of its
    // theme loop.
    void TearDown() override { AppTheme::apply(AppTheme::lightTheme()); }

    // Returns a QPointer because the page deletes itself once closed or sent; a plain pointer
    // would dangle there. An empty onSend suits tests that do not send. The sizes 12.0 and 3.0
    // play no part in these checks.
    QPointer<VideoPreviewScreen> openPreview(const QString& path, std::function<void(QString)> onSend = {})
    {
        auto* page = new VideoPreviewScreen(&m_window, path, std::move(onSend), 12.0, 3.0,
                                            std::make_unique<yorv::plugins::MpvVideoPlayer>("null"));
        OverlayPage::present(page);
        return page;
    }

    QTemporaryDir m_dir;
    QWidget m_window;
};

TEST_F(VideoPreviewPlaybackTest, StartsPausedOnTheFirstPictureAndTheButtonPlaysAndPauses)
{
    // A minute long: still playing when the pause is given, however late a
    // busy machine lets the test give it.
    const QString path = m_dir.filePath(QStringLiteral("clip.mp4"));
    writeTestVideo(path, {.width = 320, .height = 240, .seconds = 60.0, .framesPerSecond = 5});
    QPointer<VideoPreviewScreen> page = openPreview(path);
    auto* button = page->findChild<QToolButton*>(QStringLiteral("video_preview_play_pause"));
    auto* badge = page->findChild<QLabel*>(QStringLiteral("video_preview_duration"));
    auto* frame = page->findChild<VideoFrameView*>(QStringLiteral("video_preview_frame"));
    ASSERT_NE(button, nullptr);
    ASSERT_NE(badge, nullptr);
    ASSERT_NE(frame, nullptr);

    // Waits for the picture as well as for the initialised page, since the saved images below are
    // meant to show the first frame.
    ASSERT_TRUE(waitUntil([&] { return page->isInitialized() && !frame->frame().isNull(); }));
    EXPECT_FALSE(page->isPlaying());
    EXPECT_EQ(page->player()->state(), VideoPlayer::State::paused);
    // Still 0 with a picture on show: the frame was drawn without playback having moved on.
    EXPECT_EQ(page->player()->positionMs(), 0);
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Play"));
    EXPECT_TRUE(badge->isVisible());
    // 60 seconds, written as hours, minutes and seconds.
    EXPECT_EQ(badge->text(), QStringLiteral("00:01:00"));
    for (const bool dark : {false, true}) {
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        EXPECT_TRUE(page->grab().save(QDir(artifactsDir()).filePath(
            dark ? QStringLiteral("video_preview_playable_dark.png") : QStringLiteral("video_preview_playable_light.png"))));
    }

    button->click();
    // The position has to pass 0 too, which shows that the clip is really running and not just
    // marked as playing.
    ASSERT_TRUE(waitUntil([&] { return page->isPlaying() && page->player()->positionMs() > 0; }));
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Pause"));
    button->click();
    ASSERT_TRUE(waitUntil([&] { return !page->isPlaying(); }));
    EXPECT_EQ(page->player()->state(), VideoPlayer::State::paused);
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Play"));
    page->close();
    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }));
}

// What cannot be opened keeps the loading look; Send still sends it.
TEST_F(VideoPreviewPlaybackTest, AVideoThatCannotBeOpenedStaysLoadingAndStillSends)
{
    const QString junk = m_dir.filePath(QStringLiteral("junk.mp4"));
    QFile file(junk);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 16384 bytes of one letter, with no MP4 structure for the player to find. The file is closed
    // before the page opens it, so the bytes are on disk by then.
    file.write(QByteArray(16 * 1024, 'z'));
    file.close();
    QStringList sent;
    // The callback writes to the local list by reference, so it has to run before the test
    // returns; the wait for sent below sees to that.
    QPointer<VideoPreviewScreen> page = openPreview(junk, [&](QString path) { sent << path; });
    // The failure is reported later, so the loading look is checked after it; checked earlier, it
    // would prove nothing about a failed video.
    ASSERT_TRUE(waitUntil([&] { return page->player()->state() == VideoPlayer::State::failed; }));
    EXPECT_FALSE(page->isInitialized());
    auto* loading = page->findChild<QLabel*>(QStringLiteral("video_preview_loading"));
    ASSERT_NE(loading, nullptr);
    EXPECT_TRUE(loading->isVisible());
    EXPECT_EQ(loading->text(), QStringLiteral("Loading video..."));
    // The loading box turns its ring above the text, in both themes.
    auto* spinner = page->findChild<BusySpinner*>(QStringLiteral("video_preview_loading_spinner"));
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(spinner->isVisible());
    // Compares the spinner's lower edge with the label's upper edge, both in page coordinates
    // because the two may have different parents.
    EXPECT_LT(spinner->mapTo(page, QPoint(0, spinner->height())).y(), loading->mapTo(page, QPoint(0, 0)).y());
    for (const bool dark : {false, true}) {
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        // Lets the widgets take up the new theme before the picture is taken.
        QCoreApplication::processEvents();
        page->grab().save(yorv::test::artifactsDir()
                          + (dark ? QStringLiteral("/video_preview_loading_dark.png")
                                  : QStringLiteral("/video_preview_loading_light.png")));
    }
    AppTheme::apply(AppTheme::lightTheme());
    page->findChild<QPushButton*>(QStringLiteral("preview_send"))->click();
    ASSERT_TRUE(waitUntil([&] { return !sent.isEmpty(); }));
    // Exactly one entry, the path as it was given: one click sends once.
    EXPECT_EQ(sent, QStringList{junk});
    // There is no wait of its own here, so the page has to be gone by the time the sent path is
    // seen.
    EXPECT_TRUE(page.isNull());
}

} // namespace
