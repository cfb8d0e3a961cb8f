/*
 * Plays short generated notes through MpvAudioPlayer and opens files directly with MpvCore, using
 * mpv's null audio output so that no sound device is needed. Playback reports through signals, so
 * the player tests collect them in a Recorded and wait for a state, position or failure before
 * they judge the rest. The core tests check what may be opened at all: hostile files are tried
 * against a local HTTP server that counts connections, and the locked options are read back from a
 * running instance.
 */
#include "plugins/audio_playback/mpv_audio_player.h"
#include "plugins/media_encoding/aac_m4a_writer.h"
#include "tests/support/hostile_media.h"
#include "tests/support/media_probe.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/wait.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using yorv::platform::AudioPlayer;
using yorv::plugins::MpvAudioPlayer;
using yorv::plugins::MpvCore;
using namespace yorv::test;

namespace {

// finish() must come before the path is returned, because the note is only complete as an M4A
// after it. The samples are 16-bit, so the count is half the number of bytes.
QString makeNote(const QTemporaryDir& dir, const QString& name, double seconds)
{
    const QString path = dir.filePath(name);
    yorv::plugins::AacM4aWriter writer(path, {});
    const QByteArray pcm = sinePcm(seconds);
    writer.write({reinterpret_cast<const int16_t*>(pcm.constData()), static_cast<size_t>(pcm.size() / 2)});
    writer.finish();
    return path;
}

// What a player has signalled so far. States, positions and failures are kept in order of arrival,
// while the duration holds only the latest value.
struct Recorded {
    QList<AudioPlayer::State> states;
    QList<qint64> positions;
    qint64 duration = 0;
    QStringList failures;
};

// Connect before play(), or signals sent from within that call are missed.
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
        // A fresh player for each rate, so no state or position from the round before can satisfy
        // the wait.
        MpvAudioPlayer player("null");
        Recorded seen;
        follow(player, seen);
        player.play(note);
        // The rate is set after play() on purpose: it has to take effect on a note that was
        // already given to the player.
        player.setRate(rate);
        EXPECT_DOUBLE_EQ(player.rate(), rate);
        ASSERT_TRUE(waitUntil([&] { return seen.states.contains(AudioPlayer::State::completed); }));
        EXPECT_TRUE(seen.failures.isEmpty());
        EXPECT_EQ(seen.states.first(), AudioPlayer::State::playing);
        // Length and positions are in the note's own time, not the time spent listening. At rate
        // 2.0 the note takes about 0.8 s to hear and still reports 1600 ms.
        EXPECT_NEAR(seen.duration, 1600, 60);
        ASSERT_GE(seen.positions.size(), 3);
        EXPECT_TRUE(std::is_sorted(seen.positions.cbegin(), seen.positions.cend()));
        // The last position must equal the length exactly, so that a progress bar ends full and
        // not one report short of it.
        EXPECT_EQ(seen.positions.last(), seen.duration);
    }
}

TEST(MpvAudioPlayer, PausesResumesAndSeeks)
{
    QTemporaryDir dir;
    // Far longer than any wait here: the note is still playing when the
    // pause is given, however late a busy machine lets the test give it.
    const QString note = makeNote(dir, QStringLiteral("n.m4a"), 30.0);
    MpvAudioPlayer player("null");
    Recorded seen;
    follow(player, seen);
    player.play(note);
    // A position past 100 ms shows that the note is really running. Pausing earlier would test a
    // player that is still loading.
    ASSERT_TRUE(waitUntil([&] { return !seen.positions.isEmpty() && seen.positions.last() > 100; }));
    player.pause();
    ASSERT_TRUE(waitUntil([&] { return player.state() == AudioPlayer::State::paused; }));
    // This leaves half a second of the 30 s note, so the wait for completion after resume() is
    // short. The check below allows the seek to land up to 100 ms early.
    player.seek(29500);
    ASSERT_TRUE(waitUntil([&] { return !seen.positions.isEmpty() && seen.positions.last() >= 29400; }));
    // Seeking must not start playback again: only resume() does.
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
    // The failure arrives as a signal, so it is awaited first. Only then does the absence of
    // `playing` and `completed` mean something.
    ASSERT_TRUE(waitUntil([&] { return !seen.failures.isEmpty(); }));
    EXPECT_FALSE(seen.states.contains(AudioPlayer::State::playing));
    EXPECT_FALSE(seen.states.contains(AudioPlayer::State::completed));
}

TEST(MpvAudioPlayer, StopAndDisposeReportAndEndEverything)
{
    QTemporaryDir dir;
    // Still playing when stopped, however late the stop comes.
    const QString note = makeNote(dir, QStringLiteral("n.m4a"), 30.0);
    auto player = std::make_unique<MpvAudioPlayer>("null");
    Recorded seen;
    follow(*player, seen);
    player->play(note);
    ASSERT_TRUE(waitUntil([&] { return player->state() == AudioPlayer::State::playing; }));
    player->stop();
    player->dispose();
    // Only the last two states are compared, since what came before them depends on how playback
    // started. The order matters: `stopped` is reported before `disposed`.
    EXPECT_EQ(seen.states.mid(seen.states.size() - 2),
              (QList<AudioPlayer::State>{AudioPlayer::State::stopped, AudioPlayer::State::disposed}));
    player->play(note); // after dispose: nothing
    EXPECT_EQ(player->state(), AudioPlayer::State::disposed);
}

// Whatever a peer's file names, an mpv instance opens that file and nothing
// else: no address is fetched and no other file loads. Both players are
// built on the core, so this holds for voice notes and videos alike.
TEST(MpvCore, AHostileFileFetchesNoAddressAndLoadsNoOtherFile)
{
    QTemporaryDir dir;
    const QString playable = makeNote(dir, QStringLiteral("playable.m4a"), 0.5);
    ScriptedHttpServer server;
    // The answer itself does not matter, since a single accepted connection already fails the
    // test. The 404 only makes sure that a fetch would end quickly.
    server.setHandler([](const ScriptedHttpServer::Request&) { return ScriptedHttpServer::Reply{404, {}}; });
    for (const HostileMediaFile& hostile : hostileMediaFiles(server.url(QString()), playable)) {
        const QString path = dir.filePath(QStringLiteral("note.m4a"));
        ASSERT_TRUE(writeHostileFile(path, hostile));
        // The core is used without a player in front of it, so the player's own check of the file
        // cannot hide what mpv does with the content.
        MpvCore core({{"ao", "null"}, {"video", "no"}});
        ASSERT_TRUE(core.isValid()) << core.startError().toStdString();
        QList<MpvCore::EndReason> ends;
        int loaded = 0;
        QObject::connect(&core, &MpvCore::fileLoaded, [&] { ++loaded; });
        QObject::connect(&core, &MpvCore::fileEnded, [&](MpvCore::EndReason reason, const QString&) { ends << reason; });
        // An empty string means the file was accepted for loading. Whether it can be opened is
        // told later through fileEnded.
        ASSERT_EQ(core.loadLocalFile(path), QString());
        // A followed playlist ends as a redirect first and then opens its entry.
        ASSERT_TRUE(waitUntil([&] { return !ends.isEmpty() && ends.last() != MpvCore::EndReason::redirect; }))
            << hostile.name;
        // The whole list is compared, not just its last entry. A playlist that was followed would
        // give a redirect before the error and so fail here, even if its entry did not open.
        EXPECT_EQ(ends, QList<MpvCore::EndReason>{MpvCore::EndReason::error}) << hostile.name;
        EXPECT_EQ(loaded, 0) << hostile.name;
        EXPECT_EQ(server.acceptedConnections(), 0) << hostile.name;
    }
}

TEST(MpvCore, OnlyARegularLocalFileIsLoaded)
{
    QTemporaryDir dir;
    MpvCore core({{"ao", "null"}, {"video", "no"}});
    // Covers network and mpv's own schemes, a folder, a missing file and an empty name. All of
    // them get the same error text straight from the call, so there is no signal to wait for.
    for (const QString& name : {QStringLiteral("http://127.0.0.1:9/a.m4a"), QStringLiteral("edl://%1,0,1"),
                                QStringLiteral("av://lavfi:sine"), dir.path(), dir.filePath(QStringLiteral("gone.m4a")),
                                QString()})
        EXPECT_EQ(core.loadLocalFile(name), QStringLiteral("Not a local file")) << name.toStdString();
}

TEST(MpvCore, TheLockedOptionsHoldWhateverTheCallerAsksFor)
{
    MpvCore core({{"ao", "null"}, {"access-references", "yes"}, {"ytdl", "yes"}, {"load-unsafe-playlists", "yes"},
                  {"audio-file-auto", "fuzzy"}});
    ASSERT_TRUE(core.isValid());
    // The values are read back from the running mpv and not from what was passed in, so an option
    // that a caller managed to override shows up here.
    for (const auto& [name, value] : MpvCore::lockedOptions())
        EXPECT_EQ(core.property("options/" + name).toString(), QString::fromLatin1(value)) << name.constData();
}

// The player refuses what is not an MPEG-4 audio file before mpv sees it.
TEST(MpvAudioPlayer, AFileThatIsNotAVoiceNoteIsRefusedBeforeMpv)
{
    QTemporaryDir dir;
    const QString playable = makeNote(dir, QStringLiteral("playable.m4a"), 0.5);
    ScriptedHttpServer server;
    for (const HostileMediaFile& hostile : hostileMediaFiles(server.url(QString()), playable)) {
        const QString path = dir.filePath(QStringLiteral("note.m4a"));
        ASSERT_TRUE(writeHostileFile(path, hostile));
        MpvAudioPlayer player("null");
        Recorded seen;
        follow(player, seen);
        player.play(path);
        // There is no wait after play(): the refusal has to be signalled before the call returns.
        // A failure that came from mpv would carry another text or come too late.
        EXPECT_EQ(seen.failures, QStringList{QStringLiteral("Not a voice note file")}) << hostile.name;
        EXPECT_TRUE(seen.states.isEmpty()) << hostile.name;
    }
    // One server serves all rounds, so this one count covers every file tried above.
    EXPECT_EQ(server.acceptedConnections(), 0);
}
