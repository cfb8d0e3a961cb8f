#include "plugins/audio_playback/mpv_audio_player.h"
#include "plugins/media_encoding/aac_m4a_writer.h"
#include "tests/support/media_probe.h"
#include "tests/support/wait.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using yorv::platform::AudioPlayer;
using yorv::plugins::MpvAudioPlayer;
using namespace yorv::test;

namespace {

QString makeNote(const QTemporaryDir& dir, const QString& name, double seconds)
{
    const QString path = dir.filePath(name);
    yorv::plugins::AacM4aWriter writer(path, {});
    const QByteArray pcm = sinePcm(seconds);
    writer.write({reinterpret_cast<const int16_t*>(pcm.constData()), static_cast<size_t>(pcm.size() / 2)});
    writer.finish();
    return path;
}

struct Recorded {
    QList<AudioPlayer::State> states;
    QList<qint64> positions;
    qint64 duration = 0;
    QStringList failures;
};

void follow(AudioPlayer& player, Recorded& seen)
{
    QObject::connect(&player, &AudioPlayer::stateChanged, [&](AudioPlayer::State s) { seen.states << s; });
    QObject::connect(&player, &AudioPlayer::positionChanged, [&](qint64 ms) { seen.positions << ms; });
    QObject::connect(&player, &AudioPlayer::durationChanged, [&](qint64 ms) { seen.duration = ms; });
    QObject::connect(&player, &AudioPlayer::failed, [&](const QString& why) { seen.failures << why; });
}

} // namespace

// At each speed the note plays to its end, reporting rising positions and
// its length; mpv plays at the speed asked for.
TEST(MpvAudioPlayer, PlaysToTheEndReportingPositionsAndTheLength)
{
    QTemporaryDir dir;
    const QString note = makeNote(dir, QStringLiteral("n.m4a"), 1.6);
    for (const double rate : {1.0, 2.0}) {
        MpvAudioPlayer player("null");
        Recorded seen;
        follow(player, seen);
        player.play(note);
        player.setRate(rate);
        EXPECT_DOUBLE_EQ(player.rate(), rate);
        ASSERT_TRUE(waitUntil([&] { return seen.states.contains(AudioPlayer::State::completed); }));
        EXPECT_TRUE(seen.failures.isEmpty());
        EXPECT_EQ(seen.states.first(), AudioPlayer::State::playing);
        EXPECT_NEAR(seen.duration, 1600, 60);
        ASSERT_GE(seen.positions.size(), 3);
        EXPECT_TRUE(std::is_sorted(seen.positions.cbegin(), seen.positions.cend()));
        EXPECT_EQ(seen.positions.last(), seen.duration);
    }
}

TEST(MpvAudioPlayer, PausesResumesAndSeeks)
{
    QTemporaryDir dir;
    const QString note = makeNote(dir, QStringLiteral("n.m4a"), 3.0);
    MpvAudioPlayer player("null");
    Recorded seen;
    follow(player, seen);
    player.play(note);
    ASSERT_TRUE(waitUntil([&] { return !seen.positions.isEmpty() && seen.positions.last() > 100; }));
    player.pause();
    ASSERT_TRUE(waitUntil([&] { return player.state() == AudioPlayer::State::paused; }));
    player.seek(2500);
    ASSERT_TRUE(waitUntil([&] { return !seen.positions.isEmpty() && seen.positions.last() >= 2400; }));
    EXPECT_EQ(player.state(), AudioPlayer::State::paused);
    player.resume();
    ASSERT_TRUE(waitUntil([&] { return seen.states.contains(AudioPlayer::State::completed); }));
}

TEST(MpvAudioPlayer, AFileThatDoesNotDecodeFailsWithoutPlaying)
{
    QTemporaryDir dir;
    const QString bogus = dir.filePath(QStringLiteral("bogus.m4a"));
    QFile file(bogus);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
    file.close();
    MpvAudioPlayer player("null");
    Recorded seen;
    follow(player, seen);
    player.play(bogus);
    ASSERT_TRUE(waitUntil([&] { return !seen.failures.isEmpty(); }));
    EXPECT_FALSE(seen.states.contains(AudioPlayer::State::playing));
    EXPECT_FALSE(seen.states.contains(AudioPlayer::State::completed));
}

TEST(MpvAudioPlayer, StopAndDisposeReportAndEndEverything)
{
    QTemporaryDir dir;
    const QString note = makeNote(dir, QStringLiteral("n.m4a"), 3.0);
    auto player = std::make_unique<MpvAudioPlayer>("null");
    Recorded seen;
    follow(*player, seen);
    player->play(note);
    ASSERT_TRUE(waitUntil([&] { return player->state() == AudioPlayer::State::playing; }));
    player->stop();
    player->dispose();
    EXPECT_EQ(seen.states.mid(seen.states.size() - 2),
              (QList<AudioPlayer::State>{AudioPlayer::State::stopped, AudioPlayer::State::disposed}));
    player->play(note); // after dispose: nothing
    EXPECT_EQ(player->state(), AudioPlayer::State::disposed);
}
