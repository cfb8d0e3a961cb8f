/*
 * Plays and saves small generated clips on the fullscreen player page, with a real mpv player
 * behind it, and checks states, controls, pictures and the saved copies. The fixture gives each
 * test a temporary folder and points YORV_DOWNLOADS_DIR into it, so that savedFiles() can list
 * what was saved. Playing and saving finish in their own time, so the tests wait with waitUntil
 * for a state, and HeldWorkers keeps a copy back while the page is looked at in the middle of
 * saving. Pages are held by QPointer, which turns null when the page is gone.
 */
#include "screens/media/fullscreen_video_player.h"
#include "screens/media/media_bubble_actions.h"
#include "services/media/media_save_service.h"
#include "theme/app_theme.h"
#include "utils/file_workers.h"
#include "widgets/video/video_controls.h"
#include "widgets/video/video_frame_view.h"
#include "widgets/waiting_dialog.h"

#include "platform/platform_registry.h"
#include "plugins/video_playback/mpv_video_player.h"
#include "tests/support/artifacts.h"
#include "tests/support/held_workers.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/wait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QSlider>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <optional>

using namespace yorv::test;
using yorv::platform::VideoPlayer;

namespace {

QByteArray digestOf(const QString& path)
{
    QFile file(path);
    // An unreadable file gives an empty array, which never equals the 32 bytes of a real digest,
    // so a missing copy cannot pass for a readable original.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

class FullscreenVideoPlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_downloads = m_dir.filePath(QStringLiteral("Downloads"));
        // The variable holds for the whole process and has to be set before a save. Only the path
        // is chosen here; the fixture does not create the folder.
        qputenv("YORV_DOWNLOADS_DIR", m_downloads.toUtf8());
        m_window.resize(480, 640);
        m_window.show();
    }

    void TearDown() override
    {
        // Later tests in the same process must not save into a folder that is deleted with this
        // fixture.
        qunsetenv("YORV_DOWNLOADS_DIR");
        AppTheme::apply(AppTheme::lightTheme());
    }

    // Writes the clip into the temporary folder and returns its full path. The default of 1.2
    // seconds is short enough to be played to its end in a test.
    QString makeVideo(const QString& name, double seconds = 1.2)
    {
        const QString path = m_dir.filePath(name);
        writeTestVideo(path, {.width = 320, .height = 240, .seconds = seconds});
        return path;
    }

    // A page over the window with a real player that plays silently.
    QPointer<FullscreenVideoPlayer> openPage(const QString& path, const QString& id = QStringLiteral("msg-1"))
    {
        // The page takes over the player through the unique_ptr, so a test reaches it only by
        // page->player(), and only while the page lives.
        auto* page = new FullscreenVideoPlayer(&m_window, path, id,
                                               std::make_unique<yorv::plugins::MpvVideoPlayer>("null"));
        OverlayPage::present(page);
        return page;
    }

    QStringList savedFiles() const
    {
        // A folder that does not exist gives an empty list too, so this needs no check that
        // Downloads was made.
        return QDir(m_downloads).entryList(QDir::Files, QDir::Name);
    }

    // Members are destroyed in reverse order, so the window goes before the folder with the clips
    // is removed.
    QTemporaryDir m_dir;
    QString m_downloads;
    QWidget m_window;
};

TEST_F(FullscreenVideoPlayerTest, ShowsLoadingThenPlaysToTheEndWithControls)
{
    const QString path = makeVideo(QStringLiteral("clip.mp4"));
    QPointer<FullscreenVideoPlayer> page = openPage(path);
    // openPage() does not wait for the player, so the page is seen here before the video is ready.
    EXPECT_FALSE(page->isInitialized());
    EXPECT_EQ(page->geometry(), m_window.rect());

    ASSERT_TRUE(waitUntil([&] { return page->player()->state() == VideoPlayer::State::completed; }));
    EXPECT_TRUE(page->isInitialized());
    // At the end the position must equal the duration exactly, not just come near it; the slider
    // is held to the same rule below.
    EXPECT_EQ(page->player()->positionMs(), page->player()->durationMs());
    // The last frame stays after the end, in the size makeVideo() wrote.
    EXPECT_EQ(page->frameView()->frame().size(), QSize(320, 240));
    EXPECT_TRUE(page->frameView()->isVisible());
    // The clip of 1.2 seconds is shown in whole seconds, cut down to 00:01 on both sides.
    EXPECT_EQ(page->controls()->positionText(), QStringLiteral("00:01 / 00:01"));
    EXPECT_EQ(page->controls()->positionSlider()->value(), page->controls()->positionSlider()->maximum());
    // The accessible name tells what a click would do next, so it is Play once the video has ended
    // and Pause while it runs.
    EXPECT_EQ(page->controls()->playButton()->accessibleName(), QStringLiteral("Play"));

    // Back closes the page, and the player goes with it.
    page->findChild<QToolButton*>(QStringLiteral("Back"))->click();
    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }));
}

TEST_F(FullscreenVideoPlayerTest, PlayFromTheEndStartsAgainAndTheButtonThenPauses)
{
    // A clip far longer than any wait here, its end reached by a seek: the
    // play started again is still on when the pause is given, however late
    // a busy machine lets the test give it.
    const QString path = m_dir.filePath(QStringLiteral("long.mp4"));
    writeTestVideo(path, {.width = 160, .height = 120, .seconds = 60.0, .framesPerSecond = 5, .withAudio = false});
    QPointer<FullscreenVideoPlayer> page = openPage(path);
    // The duration has to be known first: with a duration of 0 the seek below would aim at -300.
    ASSERT_TRUE(waitUntil([&] { return page->isInitialized() && page->player()->durationMs() > 0; }));
    // Leaves 300 ms to play, so that the end is reached by playing: in a clip of 60,000 ms the
    // seek goes to 59,700.
    page->player()->seek(page->player()->durationMs() - 300);
    ASSERT_TRUE(waitUntil([&] { return page->player()->state() == VideoPlayer::State::completed; }));
    EXPECT_EQ(page->controls()->playButton()->accessibleName(), QStringLiteral("Play"));

    page->controls()->playButton()->click();
    ASSERT_TRUE(waitUntil([&] { return page->player()->state() == VideoPlayer::State::playing; }));
    // Half of the 60 seconds tells the two outcomes apart: a play begun again is near 0, one that
    // went on from the end would be near 60,000.
    ASSERT_TRUE(waitUntil([&] { return page->player()->positionMs() < 30000; })) << "it starts again";
    EXPECT_EQ(page->controls()->playButton()->accessibleName(), QStringLiteral("Pause"));
    // The pause symbol is drawn as play is, white; the keyboard's button wears the focus ring.
    QToolButton* button = page->controls()->playButton();
    EXPECT_TRUE(button->text().isEmpty());
    EXPECT_FALSE(button->icon().isNull());
    // The Tab reason makes this count as focus from the keyboard, which is what the ring is for.
    button->setFocus(Qt::TabFocusReason);
    // A widget has focus only in an active window, and the activation may come later, so the
    // picture waits for it.
    ASSERT_TRUE(waitUntil([&] { return button->hasFocus(); }));
    const QImage controls = page->controls()->grab().toImage();
    EXPECT_TRUE(controls.save(QDir(artifactsDir()).filePath(QStringLiteral("video_player_pause_focus.png"))));
    // The middle of the button's top edge, where the ring runs, mapped to the controls because the
    // picture was taken of them and not of the button.
    const QPoint at = button->mapTo(page->controls(), QPoint(button->width() / 2, 0));
    EXPECT_GT(controls.pixelColor(at).blue(), 200) << controls.pixelColor(at).name().toStdString();
    button->click();
    ASSERT_TRUE(waitUntil([&] { return page->player()->state() == VideoPlayer::State::paused; }));
    EXPECT_EQ(page->controls()->playButton()->accessibleName(), QStringLiteral("Play"));
    page->close();
    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }));
}

TEST_F(FullscreenVideoPlayerTest, ScreenshotsOfLoadingAndPlayingInBothThemes)
{
    // Far longer than any wait here: still playing when it is paused for the
    // picture, however late a busy machine lets the test pause it.
    const QString path = m_dir.filePath(QStringLiteral("clip.mp4"));
    writeTestVideo(path, {.width = 320, .height = 240, .seconds = 60.0, .framesPerSecond = 5});
    for (const bool dark : {false, true}) {
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        QPointer<FullscreenVideoPlayer> page = openPage(path);
        // Nothing has been read yet: the page is still loading.
        EXPECT_TRUE(page->grab().toImage().save(
            QDir(artifactsDir()).filePath(QStringLiteral("video_player_loading_%1.png").arg(theme))));
        // Waits for a decoded frame before pausing, so that there is a picture to show.
        ASSERT_TRUE(waitUntil([&] { return !page->frameView()->frame().isNull(); }));
        page->player()->pause();
        // At 5 frames a second the frames lie 200 ms apart, so 1500 falls between those at 1400
        // and 1600; the wait below therefore accepts 1400 and up. It also waits for the text,
        // which the controls may update later than the player its position.
        page->player()->seek(1500);
        ASSERT_TRUE(waitUntil([&] {
            return page->player()->state() == VideoPlayer::State::paused && page->player()->positionMs() >= 1400
                   && page->controls()->positionText().startsWith(QStringLiteral("00:01"));
        }));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&m_window));
        const QImage shot = page->grab().toImage();
        EXPECT_TRUE(shot.save(QDir(artifactsDir()).filePath(QStringLiteral("video_player_playing_%1.png").arg(theme))));
        // The picture fills its place between the bars on black.
        const QRect picture = page->frameView()->pictureRect().translated(page->frameView()->mapTo(page, QPoint()));
        EXPECT_NE(shot.pixelColor(picture.center()), QColor(Qt::black));
        // Four pixels above the picture's top edge, in the black bar.
        EXPECT_EQ(shot.pixelColor(picture.left() + 4, picture.top() - 4), QColor(Qt::black));

        // Saving: the wait over the page, then the green notice.
        std::optional<yorv::test::HeldWorkers> workers(std::in_place, fileWorkers());
        page->saveVideoToLocal();
        auto* wait = page->findChild<WaitingDialog*>(QStringLiteral("saving_video_dialog"));
        ASSERT_NE(wait, nullptr);
        EXPECT_TRUE(wait->isVisible());
        EXPECT_EQ(wait->text(), QStringLiteral("Saving video..."));
        // Grabbing the page does not take in the dialog, which is placed in global coordinates, so
        // its picture is painted on at the matching spot.
        QImage saving = page->grab().toImage();
        {
            // The inner block ends the painter before the image is saved.
            QPainter painter(&saving);
            painter.drawPixmap(page->mapFromGlobal(wait->geometry().topLeft()), wait->grab());
        }
        EXPECT_TRUE(saving.save(QDir(artifactsDir()).filePath(QStringLiteral("video_player_saving_%1.png").arg(theme))));
        // Destroys the holder, and the waiting copy can run.
        workers.reset();
        ASSERT_TRUE(waitUntil([&] { return !page->isSaving(); }));
        EXPECT_TRUE(page->grab().toImage().save(
            QDir(artifactsDir()).filePath(QStringLiteral("video_player_saved_%1.png").arg(theme))));
        page->close();
        // The page must be gone before the next round changes the theme and opens its own.
        ASSERT_TRUE(waitUntil([&] { return page.isNull(); }));
    }
}

TEST_F(FullscreenVideoPlayerTest, SavingTwiceWritesTwoCopiesDifferingInTheMilliseconds)
{
    const QString path = makeVideo(QStringLiteral("clip.mp4"));
    QPointer<FullscreenVideoPlayer> page = openPage(path, QStringLiteral("6f1c-42"));
    ASSERT_TRUE(waitUntil([&] { return page->isInitialized(); }));
    // The action is found by its object name and triggered directly, so the menu never has to be
    // opened.
    auto* save = page->moreButton()->menu()->findChild<QAction*>(QStringLiteral("save_to_local"));
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text(), QStringLiteral("Save to local"));
    EXPECT_FALSE(save->icon().isNull());
    for (int round = 0; round < 2; ++round) {
        // The copy waits for its worker, so the page is seen saving.
        std::optional<yorv::test::HeldWorkers> workers(std::in_place, fileWorkers());
        save->trigger();
        EXPECT_TRUE(page->isSaving());
        workers.reset();
        // The second round begins only after the first copy is finished, so the two saves never
        // overlap.
        ASSERT_TRUE(waitUntil([&] { return !page->isSaving(); }));
        EXPECT_EQ(page->snackText(), QStringLiteral("Video saved to Downloads folder"));
    }
    const QStringList saved = savedFiles();
    // Had the second save written over the first, only one file would be left.
    ASSERT_EQ(saved.size(), 2) << saved.join(QLatin1Char(' ')).toStdString();
    // The id stands unchanged in the name, and the 13 digits are the milliseconds since 1970, as
    // in 1765800000123.
    const QRegularExpression form(QStringLiteral("^yorv_video_6f1c-42_(\\d{13})\\.mp4$"));
    const auto first = form.match(saved[0]);
    const auto second = form.match(saved[1]);
    ASSERT_TRUE(first.hasMatch()) << saved[0].toStdString();
    ASSERT_TRUE(second.hasMatch()) << saved[1].toStdString();
    EXPECT_NE(first.captured(1), second.captured(1));
    for (const QString& name : saved)
        EXPECT_EQ(digestOf(QDir(m_downloads).filePath(name)), digestOf(path));
}

TEST_F(FullscreenVideoPlayerTest, AFailedSaveSaysWhyAndWritesNothing)
{
    const QString path = makeVideo(QStringLiteral("clip.mp4"));
    QPointer<FullscreenVideoPlayer> page = openPage(path);
    // The video has to be loaded before it is removed; otherwise the page could close over a
    // failed start and there would be no save to test.
    ASSERT_TRUE(waitUntil([&] { return page->isInitialized(); }));
    // The video went away while the page was open.
    ASSERT_TRUE(QFile::remove(path));
    page->saveVideoToLocal();
    ASSERT_TRUE(waitUntil([&] { return !page->isSaving(); }));
    EXPECT_EQ(page->snackText(), QStringLiteral("Failed to save video: Video file not found"));
    EXPECT_TRUE(savedFiles().isEmpty());
}

TEST_F(FullscreenVideoPlayerTest, SavingFailuresAreNamed)
{
    // Nothing is played here, so 0.4 seconds are enough.
    const QString video = makeVideo(QStringLiteral("clip.mp4"), 0.4);
    // A plain file where a folder is expected: a Downloads path below it can be neither found nor
    // created.
    QFile blocker(m_dir.filePath(QStringLiteral("not_a_folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    struct Case {
        const char* name;
        QString video;
        QString downloads;
        QString error;
    };
    const Case cases[] = {
        {"missing video", m_dir.filePath(QStringLiteral("gone.mp4")), m_downloads, QStringLiteral("Video file not found")},
        {"a folder as the video", m_dir.path(), m_downloads, QStringLiteral("Video file not found")},
        {"downloads under a file", video, blocker.fileName() + QStringLiteral("/Downloads"),
         QStringLiteral("Downloads directory not found")},
    };
    for (const Case& c : cases) {
        // Set anew for each case, so that the third one meets the blocked path; TearDown clears
        // the last value.
        qputenv("YORV_DOWNLOADS_DIR", c.downloads.toUtf8());
        try {
            FullscreenVideoPlayer::saveToDownloads(c.video, QStringLiteral("m"));
            // Reached only when nothing was thrown; without it a save that wrongly succeeded would
            // pass unnoticed.
            ADD_FAILURE() << c.name << ": saved";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(QString::fromUtf8(error.what()), c.error) << c.name;
        }
    }
}

TEST(VideoFileName, NamesTheMessageTheTimeAndTheExtension)
{
    struct Case {
        QString id;
        qint64 ms;
        QString path;
        QString expected;
    };
    // The second case has a dot in the folder, which must not be taken for an extension, and the
    // third keeps its capitals. The time is not padded: 7 stays 7. In the last one the leading
    // dots go and each slash becomes an underscore, so ../../x turns into _.._x.
    const Case cases[] = {
        {QStringLiteral("abc"), 1765800000123, QStringLiteral("/v/clip.mp4"), QStringLiteral("yorv_video_abc_1765800000123.mp4")},
        {QStringLiteral("abc"), 7, QStringLiteral("/v.d/clip"), QStringLiteral("yorv_video_abc_7")},
        {QStringLiteral("abc"), 7, QStringLiteral("/v/clip.MOV"), QStringLiteral("yorv_video_abc_7.MOV")},
        // An id from a peer cannot reach outside Downloads.
        {QStringLiteral("../../x"), 7, QStringLiteral("/v/a.webm"), QStringLiteral("yorv_video__.._x_7.webm")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MediaSaveService::videoFileName(c.id, c.ms, c.path), c.expected) << c.id.toStdString();
}

TEST_F(FullscreenVideoPlayerTest, AVideoWithoutExtensionIsSavedEndingInTheMilliseconds)
{
    QString path = makeVideo(QStringLiteral("clip.mp4"));
    // Only the name loses its extension; the content is still the same video.
    ASSERT_TRUE(QFile::rename(path, m_dir.filePath(QStringLiteral("clip"))));
    path = m_dir.filePath(QStringLiteral("clip"));
    const QString saved = FullscreenVideoPlayer::saveToDownloads(path, QStringLiteral("m7"));
    // The $ right after the digits also rules out a dot left at the end.
    EXPECT_TRUE(QFileInfo(saved).fileName().contains(QRegularExpression(QStringLiteral("^yorv_video_m7_\\d{13}$"))))
        << saved.toStdString();
    EXPECT_EQ(QFileInfo(saved).absolutePath(), QFileInfo(m_downloads).absoluteFilePath());
    EXPECT_EQ(digestOf(saved), digestOf(path));
}

// A video that cannot be played closes the page, and the page below says why.
TEST_F(FullscreenVideoPlayerTest, AFailedStartClosesThePageWithTheReason)
{
    QFile junk(m_dir.filePath(QStringLiteral("junk.mp4")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(32 * 1024, 'j'));
    // Closing writes out the 32,768 bytes before a player opens the file.
    junk.close();
    struct Case {
        const char* name;
        QString path;
    };
    const Case cases[] = {
        {"not a video", junk.fileName()},
        {"missing", m_dir.filePath(QStringLiteral("missing.mp4"))},
    };
    for (const Case& c : cases) {
        QStringList told;
        QPointer<FullscreenVideoPlayer> page = openPage(c.path);
        // Connected after the page is opened, which is early enough because the failure is
        // reported later, while waitUntil runs. The list is declared before the page, since the
        // slot writes into it.
        QObject::connect(page, &FullscreenVideoPlayer::startFailed, [&](const QString& text) { told << text; });
        ASSERT_TRUE(waitUntil([&] { return page.isNull(); })) << c.name;
        // Exactly one report for each failed start, and fatal because told[0] is read next.
        ASSERT_EQ(told.size(), 1) << c.name;
        EXPECT_TRUE(told[0].startsWith(QStringLiteral("Failed to load video: "))) << told[0].toStdString();
        // Some reason must follow the prefix; its wording is left open.
        EXPECT_GT(told[0].size(), QStringLiteral("Failed to load video: ").size()) << c.name;
    }
}

TEST_F(FullscreenVideoPlayerTest, TheBubbleActionsOpenThePlayerAndPassOnAFailure)
{
    MediaBubbleActions actions(&m_window, {}, QString());
    // Each notice is kept as its text and whether its tone was Error.
    QList<std::pair<QString, bool>> notices;
    QObject::connect(&actions, &MediaBubbleActions::notice, [&](const SnackNotice& notice) {
        notices.append({notice.text, notice.tone == SnackNotice::Tone::Error});
    });
    actions.openVideoPlayer(m_dir.filePath(QStringLiteral("missing.mp4")), QStringLiteral("m1"));
    ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }));
    EXPECT_TRUE(notices[0].first.startsWith(QStringLiteral("Failed to load video: "))) << notices[0].first.toStdString();
    EXPECT_TRUE(notices[0].second);
    // The failed page must be gone before the second half, or the findChild below could return it
    // instead of the new one.
    ASSERT_TRUE(waitUntil([&] { return m_window.findChild<FullscreenVideoPlayer*>() == nullptr; }));

    // With the playback registered, the page plays what it was given.
    auto& registry = yorv::platform::PlatformRegistry::instance();
    // The registry is shared by the whole process, so the playback is taken out again at the end
    // of the test.
    registry.provide<yorv::platform::VideoPlayback>(std::make_shared<yorv::plugins::MpvVideoPlayback>("null"));
    const QString path = makeVideo(QStringLiteral("clip.mp4"));
    actions.openVideoPlayer(path, QStringLiteral("m2"));
    // The actions hand back no page, so it is looked up among the window's children.
    QPointer<FullscreenVideoPlayer> page = m_window.findChild<FullscreenVideoPlayer*>();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isVisible());
    ASSERT_TRUE(waitUntil([&] { return page->isInitialized() && !page->frameView()->frame().isNull(); }));
    page->close();
    ASSERT_TRUE(waitUntil([&] { return page.isNull(); }));
    registry.remove<yorv::platform::VideoPlayback>();
}

} // namespace
