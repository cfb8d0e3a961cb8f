/*
 * Drives MpvVideoPlayer over clips and broken files written to a temporary folder, and checks what
 * it reports against what it holds. A player test writes its file, hooks a Seen to the player's
 * signals, calls open() and then waits for a signal or a picture before checking anything. Hooking
 * up comes before open(), since the first state change is part of what is checked. Failures are
 * collected as text, so a wait that ends on one can show the reason.
 */
#include "plugins/video_playback/mpv_video_player.h"
#include "tests/support/hostile_media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using yorv::platform::VideoPlayer;
using yorv::plugins::MpvVideoPlayer;
using namespace yorv::test;

namespace {

// A log of one player's signals. Lists keep order and repeats; duration keeps only the last value
// reported.
struct Seen {
    QList<VideoPlayer::State> states;
    QList<qint64> positions;
    QList<QSize> frameSizes;
    qint64 duration = 0;
    int opened = 0;
    int ended = 0;
    QStringList failures;
};

// The lambdas hold seen by reference and stay connected as long as the player lives, so nothing
// may be emitted once seen is gone. With no context object given, they run directly in the
// emitting thread.
void follow(VideoPlayer& player, Seen& seen)
{
    QObject::connect(&player, &VideoPlayer::stateChanged, [&](VideoPlayer::State s) { seen.states << s; });
    QObject::connect(&player, &VideoPlayer::positionChanged, [&](qint64 ms) { seen.positions << ms; });
    QObject::connect(&player, &VideoPlayer::durationChanged, [&](qint64 ms) { seen.duration = ms; });
    QObject::connect(&player, &VideoPlayer::frameReady, [&](const QImage& f) { seen.frameSizes << f.size(); });
    QObject::connect(&player, &VideoPlayer::opened, [&] { ++seen.opened; });
    QObject::connect(&player, &VideoPlayer::ended, [&] { ++seen.ended; });
    QObject::connect(&player, &VideoPlayer::failed, [&](const QString& why) { seen.failures << why; });
}

class MpvVideoPlayerTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a folder to write to.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString video(const QString& name, const VideoFixture& fixture)
    {
        const QString path = m_dir.filePath(name);
        writeTestVideo(path, fixture);
        return path;
    }

    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a path. The file is closed, and so flushed, when the function returns,
    // before a player opens it.
    QString junk(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // Made anew for each test and removed with the fixture, after the players local to the test
    // body are gone.
    QTemporaryDir m_dir;
};

// The null output plays in real time, so a 1.5 s clip ends after about that.
TEST_F(MpvVideoPlayerTest, PlaysToTheEndWithPicturesOfTheVideosSize)
{
    const QString path = video(QStringLiteral("clip.mp4"), {.width = 320, .height = 240, .seconds = 1.5});
    MpvVideoPlayer player("null");
    Seen seen;
    follow(player, seen);
    player.open(path, false);
    // A failure ends the wait too, so the next check prints its reason instead of the test just
    // timing out.
    ASSERT_TRUE(waitUntil([&] { return seen.ended > 0 || !seen.failures.isEmpty(); }));
    EXPECT_TRUE(seen.failures.isEmpty()) << seen.failures.join(QLatin1Char(';')).toStdString();
    EXPECT_EQ(seen.opened, 1);
    EXPECT_EQ(seen.states.first(), VideoPlayer::State::loading);
    EXPECT_TRUE(seen.states.contains(VideoPlayer::State::playing));
    EXPECT_EQ(player.state(), VideoPlayer::State::completed);
    // Between 1420 and 1580 ms passes, as the encoded length need not be exactly 1.5 s.
    EXPECT_NEAR(seen.duration, 1500, 80);
    ASSERT_GE(seen.positions.size(), 3);
    // Equal neighbours pass; only a step backwards fails.
    EXPECT_TRUE(std::is_sorted(seen.positions.cbegin(), seen.positions.cend()));
    // The final report has to be exactly the duration, not merely the last position reached before
    // the end.
    EXPECT_EQ(seen.positions.last(), seen.duration);
    EXPECT_EQ(player.videoSize(), QSize(320, 240));
    // Many pictures, not one: the clip has 37 frames.
    EXPECT_GE(seen.frameSizes.size(), 10);
    // all_of is true for an empty list, so this says something only together with the count above.
    EXPECT_TRUE(std::all_of(seen.frameSizes.cbegin(), seen.frameSizes.cend(),
                            [](const QSize& size) { return size == QSize(320, 240); }));
    EXPECT_EQ(player.currentFrame().size(), QSize(320, 240));
}

// The last picture of a generated clip is not black: something was drawn.
TEST_F(MpvVideoPlayerTest, StartsPausedOnAPictureAndSeeksWhilePaused)
{
    const QString path = video(QStringLiteral("clip.mp4"), {.width = 240, .height = 160, .seconds = 3.0});
    MpvVideoPlayer player("null");
    Seen seen;
    follow(player, seen);
    player.open(path, true);
    // Waits for both, so the test does not depend on whether the signal or the picture comes
    // first.
    ASSERT_TRUE(waitUntil([&] { return seen.opened > 0 && !player.currentFrame().isNull(); }));
    EXPECT_EQ(player.state(), VideoPlayer::State::paused);
    // Kept as a copy to compare with the picture after the seek.
    const QImage first = player.currentFrame();
    EXPECT_EQ(first.size(), QSize(240, 160));
    // The middle of the 240 x 160 picture.
    EXPECT_NE(first.pixelColor(120, 80), QColor(Qt::black));

    player.seek(2000);
    // With the next check this allows 100 ms either side of the target: 1900 to 2100.
    ASSERT_TRUE(waitUntil([&] { return player.positionMs() >= 1900; }));
    EXPECT_LE(player.positionMs(), 2100);
    EXPECT_EQ(player.state(), VideoPlayer::State::paused);
    // The picture follows the seek.
    ASSERT_TRUE(waitUntil([&] { return player.currentFrame() != first; }));

    player.play();
    // Playing on from about 2000 ms leaves roughly one second of the 3 s clip.
    ASSERT_TRUE(waitUntil([&] { return seen.ended > 0; }));
    EXPECT_EQ(player.positionMs(), player.durationMs());
    // From the end, play starts again at the beginning. The clip may be over
    // again before a busy machine lets the test look, so what the player
    // went through is read from what it reported since.
    const qsizetype statesBefore = seen.states.size();
    // The list sizes serve as marks: mid() from here leaves out the first run, whose own playing
    // state would otherwise satisfy the wait below at once.
    const qsizetype positionsBefore = seen.positions.size();
    player.play();
    ASSERT_TRUE(waitUntil([&] { return seen.states.mid(statesBefore).contains(VideoPlayer::State::playing); }));
    ASSERT_TRUE(waitUntil([&] {
        const QList<qint64> since = seen.positions.mid(positionsBefore);
        // The first run stopped at about 3000 ms, so a later report under 1000 can only come from
        // a fresh start.
        return std::any_of(since.cbegin(), since.cend(), [](qint64 ms) { return ms < 1000; });
    }));
}

TEST_F(MpvVideoPlayerTest, FilesThatAreNoVideoFailWithoutPlaying)
{
    const QByteArray header = QByteArray::fromHex("000000186674797069736f6d0000020069736f6d69736f32");
    struct Case {
        const char* name;
        QString path;
    };
    QString tone = m_dir.filePath(QStringLiteral("tone.m4a"));
    writeTestTone(tone, 1.0);
    // Names the whole clip at first; the block below reads its first third and points the variable
    // at the cut copy.
    QString truncated = video(QStringLiteral("whole.mp4"), {.seconds = 1.0});
    {
        QFile whole(truncated);
        ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
        const QByteArray start = whole.read(whole.size() / 3);
        truncated = junk(QStringLiteral("truncated.mp4"), start);
    }
    // The files are written while this array is built, so they are all in place before the first
    // player opens one.
    const Case cases[] = {
        {"random bytes", junk(QStringLiteral("junk.mp4"), QByteArray(64 * 1024, 'x'))},
        {"a header and nothing", junk(QStringLiteral("header.mp4"), header)},
        {"a third of a file", truncated},
        {"an empty file", junk(QStringLiteral("empty.mp4"), {})},
        {"sound alone", tone},
        {"a missing file", m_dir.filePath(QStringLiteral("missing.mp4"))},
        {"a folder", m_dir.path()},
    };
    // A new player and a new log for each case, so one failure cannot be counted for the next.
    for (const Case& c : cases) {
        MpvVideoPlayer player("null");
        Seen seen;
        follow(player, seen);
        player.open(c.path, false);
        // Reaching the end also stops the wait, so a file that plays after all fails the checks
        // below by name rather than by timeout.
        ASSERT_TRUE(waitUntil([&] { return !seen.failures.isEmpty() || seen.ended > 0; })) << c.name;
        // Exactly one report: a second failure signal for the same file is an error as well.
        EXPECT_EQ(seen.failures.size(), 1) << c.name;
        EXPECT_EQ(player.state(), VideoPlayer::State::failed) << c.name;
        EXPECT_FALSE(seen.states.contains(VideoPlayer::State::completed)) << c.name;
        EXPECT_EQ(seen.opened, 0) << c.name;
    }
}

// A peer's "video" that is a playlist or an edit list is refused before mpv
// reads it: nothing is fetched.
TEST_F(MpvVideoPlayerTest, APlaylistOrEditListIsRefusedBeforeMpv)
{
    const QString playable = video(QStringLiteral("playable.mp4"), {.seconds = 0.6});
    // Nothing needs to be served; the server is there to count connections.
    ScriptedHttpServer server;
    for (const HostileMediaFile& hostile : hostileMediaFiles(server.url(QString()), playable)) {
        // The same .mp4 name every round, so the refusal has to come from the content.
        const QString path = m_dir.filePath(QStringLiteral("clip.mp4"));
        ASSERT_TRUE(writeHostileFile(path, hostile));
        MpvVideoPlayer player("null");
        Seen seen;
        follow(player, seen);
        player.open(path, false);
        ASSERT_TRUE(waitUntil([&] { return !seen.failures.isEmpty(); })) << hostile.name;
        // Comparing the whole list checks the wording and that it was told once.
        EXPECT_EQ(seen.failures, QStringList{QStringLiteral("Not a video file")}) << hostile.name;
        EXPECT_EQ(seen.opened, 0) << hostile.name;
    }
    // Checked after the loop, so it covers every hostile file.
    EXPECT_EQ(server.acceptedConnections(), 0);
}

// A name that looks like an address is still the local file.
TEST_F(MpvVideoPlayerTest, APathIsAlwaysALocalFile)
{
    // A real folder named "http:" makes the relative path below exist on disk.
    QDir(m_dir.path()).mkpath(QStringLiteral("http:"));
    // In an address, # would begin a fragment and %20 would stand for a space; here both are plain
    // characters of the name.
    const QString path = video(QStringLiteral("http:/clip #1 %20.mp4"), {.seconds = 0.6});
    MpvVideoPlayer player("null");
    Seen seen;
    follow(player, seen);
    // The current folder belongs to the whole process, so it is changed only around open(). The
    // relative path must therefore be settled during that call.
    const QString before = QDir::currentPath();
    QDir::setCurrent(m_dir.path());
    player.open(QStringLiteral("http:/clip #1 %20.mp4"), false);
    QDir::setCurrent(before);
    ASSERT_TRUE(waitUntil([&] { return seen.ended > 0 || !seen.failures.isEmpty(); }));
    EXPECT_TRUE(seen.failures.isEmpty()) << seen.failures.join(QLatin1Char(';')).toStdString();
    EXPECT_EQ(seen.opened, 1);
}

TEST_F(MpvVideoPlayerTest, DisposeEndsEveryReportAndLaterCallsDoNothing)
{
    const QString path = video(QStringLiteral("clip.mp4"), {.seconds = 3.0});
    // On the heap so the test can destroy the player itself while seen is still alive.
    auto player = std::make_unique<MpvVideoPlayer>("null");
    Seen seen;
    follow(*player, seen);
    player->open(path, false);
    // Waits for a picture so that dispose() interrupts running playback.
    ASSERT_TRUE(waitUntil([&] { return !seen.frameSizes.isEmpty(); }));
    player->dispose();
    EXPECT_EQ(player->state(), VideoPlayer::State::disposed);
    // Counted after dispose(), so any growth from here on is a late report.
    const qsizetype frames = seen.frameSizes.size();
    const qsizetype positions = seen.positions.size();
    player->play();
    player->seek(1000);
    player->open(path, false);
    // Whatever was still on its way is dropped.
    QCoreApplication::sendPostedEvents();
    // Gives queued deliveries their chance to arrive before the counts are compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(seen.frameSizes.size(), frames);
    EXPECT_EQ(seen.positions.size(), positions);
    EXPECT_TRUE(player->currentFrame().isNull());
    player.reset();
}

TEST_F(MpvVideoPlayerTest, LargeVideosAreDrawnScaledDownKeepingTheirShape)
{
    // Four pictures without sound: 0.4 s at 10 frames per second.
    const QString path = video(QStringLiteral("wide.mp4"), {.width = 2560, .height = 1080, .seconds = 0.4,
                                                              .framesPerSecond = 10, .withAudio = false});
    MpvVideoPlayer player("null");
    Seen seen;
    follow(player, seen);
    player.open(path, true);
    ASSERT_TRUE(waitUntil([&] { return !player.currentFrame().isNull() || !seen.failures.isEmpty(); }));
    // 2560 to 1920 is a factor of 0.75, and 1080 x 0.75 = 810.
    EXPECT_EQ(player.currentFrame().size(), QSize(1920, 810));
}

// Needs no file: initialize() must return an empty message, and only then is a player asked for.
TEST(MpvVideoPlayback, InitialisesAndMakesPlayers)
{
    yorv::plugins::MpvVideoPlayback playback("null");
    EXPECT_EQ(playback.initialize(), QString());
    EXPECT_NE(playback.createPlayer(), nullptr);
}

} // namespace
