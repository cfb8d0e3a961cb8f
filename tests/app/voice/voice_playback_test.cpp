/*
 * Plays notes through the real mpv player and checks the shared playback state built on
 * VoiceMessageManager. A call to AudioPlayback::playMessage goes to the manager, which gets a
 * player from the yorv::platform::AudioPlayback service in PlatformRegistry; what the player
 * reports comes back through the manager as a new state, which the tests poll with waitUntil. The
 * unqualified AudioPlayback is the state holder, while the one in yorv::platform creates players.
 * Each test registers its service and resets the manager before playing, then resets it again
 * before removing the service.
 */
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "plugins/audio_playback/mpv_audio_player.h"
#include "plugins/media_encoding/aac_m4a_writer.h"
#include "providers/audio_playback.h"
#include "tests/support/hostile_media.h"
#include "tests/support/media_probe.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/wait.h"
#include "widgets/message_bubble/media_bubble.h"

#include <QPointer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace yorv::test;
using ms = std::chrono::milliseconds;

namespace {

// Encodes a sine tone of the given length as an AAC note in dir. finish() runs before the path is
// returned, so the file is complete when a player opens it.
QString makeNote(const QTemporaryDir& dir, const QString& name, double seconds)
{
    const QString path = dir.filePath(name);
    yorv::plugins::AacM4aWriter writer(path, {});
    const QByteArray pcm = sinePcm(seconds);
    // The buffer counts bytes and the writer takes 16-bit samples, hence the division: 1000 bytes
    // are 500 samples.
    writer.write({reinterpret_cast<const int16_t*>(pcm.constData()), static_cast<size_t>(pcm.size() / 2)});
    writer.finish();
    return path;
}

// The real players, the last one kept in sight so a test can ask mpv its speed.
class WatchedMpvPlayback : public yorv::platform::AudioPlayback {
public:
    // The caller owns the player. The pointer is noted before the return, because returning moves
    // the unique_ptr away.
    std::unique_ptr<yorv::platform::AudioPlayer> createPlayer() override
    {
        auto player = std::make_unique<yorv::plugins::MpvAudioPlayer>("null");
        last = player.get();
        return player;
    }
    // A QPointer turns null when the player is deleted, so a test may go on polling it after the
    // manager has dropped the player.
    QPointer<yorv::plugins::MpvAudioPlayer> last;
};

} // namespace

// The shared playback state over the real player: at 1.5x the position
// moves, reaches the end, and the next voice message is handed over.
TEST(VoicePlaybackWithMpv, PlaysAtOneAndAHalfToTheEndAndHandsOver)
{
    QTemporaryDir dir;
    const auto players = std::make_shared<WatchedMpvPlayback>();
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::AudioPlayback>(players);
    VoiceMessageManager& manager = VoiceMessageManager::instance();
    manager.resetForTesting();
    manager.setPlaybackSpeed(1.5);
    // Only "first" has a successor, so the second note ends the run.
    manager.setGetNextVoiceMessageCallback([](QString finished) -> QCoro::Task<std::optional<QString>> {
        co_return finished == QLatin1String("first") ? std::optional<QString>(QStringLiteral("second")) : std::nullopt;
    });
    AudioPlayback playback(manager);
    QList<AudioPlaybackState> seen;
    QObject::connect(&playback, &StateHolder::changed, [&] { seen << playback.state(); });

    const QString first = makeNote(dir, QStringLiteral("first.m4a"), 2.0);
    // The path comes first and the id second here, the reverse of
    // VoiceMessageManager::playMessage.
    playback.playMessage(first, QStringLiteral("first"));
    double rate = 0;
    // The speed can be read only while a player exists. If the note is over before that happens,
    // autoPlayNext ends the wait with rate still 0, and the next check fails at once instead of
    // after a timeout.
    ASSERT_TRUE(waitUntil([&] {
        if (players->last && playback.state().status == AudioPlaybackStatus::playing)
            rate = players->last->rate();
        return rate > 0 || playback.state().status == AudioPlaybackStatus::autoPlayNext;
    }));
    EXPECT_DOUBLE_EQ(rate, 1.5) << "mpv plays at the shared speed";
    ASSERT_TRUE(waitUntil([&] { return playback.state().status == AudioPlaybackStatus::autoPlayNext; }));
    EXPECT_EQ(playback.state().nextMessageId, QStringLiteral("second"));

    // Positions are times within the note, not time elapsed: at 1.5x the two seconds take about
    // 1.33 s to play, yet the last position must be close to 2000 ms.
    QList<qint64> positions;
    for (const AudioPlaybackState& state : seen)
        if (state.isAbout(QStringLiteral("first")) && state.status == AudioPlaybackStatus::playing)
            positions << state.position.count();
    // Three positions at least, so a single jump from start to end does not count as moving.
    ASSERT_GE(positions.size(), 3);
    EXPECT_TRUE(std::is_sorted(positions.cbegin(), positions.cend()));
    EXPECT_NEAR(positions.last(), 2000, 60); // reached the end

    // The bubble of "second" starts it; it then completes without a next one.
    playback.playMessage(makeNote(dir, QStringLiteral("second.m4a"), 0.6), QStringLiteral("second"));
    // Searches all states seen so far, because a note this short may have moved on between two
    // polls.
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(seen.cbegin(), seen.cend(),
                           [](const AudioPlaybackState& s) { return s.isAbout(QStringLiteral("second")); });
    }));
    ASSERT_TRUE(waitUntil([&] { return !manager.hasPlayer() && playback.state().status == AudioPlaybackStatus::idle; }));
    manager.resetForTesting();
    yorv::platform::PlatformRegistry::instance().remove<yorv::platform::AudioPlayback>();
}

TEST(VoicePlaybackWithMpv, AVoiceFileThatDoesNotDecodeEndsInTheErrorState)
{
    QTemporaryDir dir;
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::AudioPlayback>(
        std::make_shared<yorv::plugins::MpvAudioPlayback>("null"));
    VoiceMessageManager::instance().resetForTesting();
    AudioPlayback playback(VoiceMessageManager::instance());
    // The bytes form no MPEG-4 file. A refused file and a failing player give the same error text,
    // so the check below holds whichever of the two stops the note.
    const QString bogus = dir.filePath(QStringLiteral("bogus.m4a"));
    QFile file(bogus);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(2048, '\x7f'));
    // Closed before playing, so that the player's side sees all 2048 bytes.
    file.close();
    playback.playMessage(bogus, QStringLiteral("bad"));
    ASSERT_TRUE(waitUntil([&] { return playback.state().status == AudioPlaybackStatus::error; }));
    EXPECT_EQ(playback.state().error, QStringLiteral("Voice message could not be played"));
    VoiceMessageManager::instance().resetForTesting();
    yorv::platform::PlatformRegistry::instance().remove<yorv::platform::AudioPlayback>();
}

// A peer's voice note that is really a playlist or an edit list naming an
// address on the peer's server: played through the real player, nothing
// reaches the server (not even a connection), and the note's bubble says it
// could not be played.
TEST(VoicePlaybackWithMpv, AHostileVoiceFileFetchesNothingAndTheBubbleSaysItCouldNotBePlayed)
{
    QTemporaryDir dir;
    // The hostile note is what its download decrypted into place.
    yorv::platform::AppFolders::setOverride(dir.path());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("cached_voices")));
    const QString playable = makeNote(dir, QStringLiteral("playable.m4a"), 0.5);
    yorv::test::ScriptedHttpServer server;
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::AudioPlayback>(
        std::make_shared<yorv::plugins::MpvAudioPlayback>("null"));
    VoiceMessageManager::instance().resetForTesting();
    AudioPlayback playback(VoiceMessageManager::instance());
    // The notes are started through playback but read through this other holder, so the error has
    // to travel by way of the manager.
    const std::shared_ptr<AudioPlayback> shown = watchAudioPlayback(ProviderScope::root());
    int count = 0;
    for (const HostileMediaFile& hostile : hostileMediaFiles(server.url(QString()), playable)) {
        // The counter is padded to two digits, 1 becoming 01, which completes the twelve digits of
        // a UUID's last group. The file name below carries the same id, as a downloaded note's
        // does.
        const QString id = QStringLiteral("0f8e2b7c-5d4a-4c1b-9a2e-3b6c7d8e9f%1").arg(++count, 2, 10, QLatin1Char('0'));
        const QString path = dir.filePath(QStringLiteral("cached_voices/voice_") + id + QStringLiteral(".m4a"));
        ASSERT_TRUE(writeHostileFile(path, hostile));
        // Describes a received note whose download is complete, so the bubble offers playback and
        // not a download ring or a retry.
        Message row;
        row.id = id;
        row.type = QStringLiteral("voice");
        row.status = QStringLiteral("delivered");
        row.mediaPath = path;
        row.mediaDuration = 3000;
        row.downloadStatus = QStringLiteral("completed");
        playback.playMessage(path, id);
        // The id is checked as well because the state still holds the error of the round before;
        // the status alone would end the wait at once.
        ASSERT_TRUE(waitUntil([&] {
            return shown->state().isAbout(id) && shown->state().status == AudioPlaybackStatus::error;
        })) << hostile.name;
        EXPECT_EQ(shown->state().error, QStringLiteral("Voice message could not be played")) << hostile.name;
        const QFont font;
        const AppColorScheme scheme = AppTheme::lightTheme().colorScheme;
        // Built after the error has arrived, so the bubble has to take it from the playback state;
        // the row itself says nothing of a failure.
        const auto bubble = MediaBubbles::create(BubbleKind::Voice, {row, false, scheme, font});
        ASSERT_TRUE(bubble);
        EXPECT_TRUE(bubble->accessibleText().contains(QStringLiteral("could not be played")))
            << bubble->accessibleText().toStdString();
        EXPECT_FALSE(VoiceMessageManager::instance().hasPlayer()) << hostile.name;
    }
    EXPECT_EQ(server.acceptedConnections(), 0);
    VoiceMessageManager::instance().resetForTesting();
    yorv::platform::PlatformRegistry::instance().remove<yorv::platform::AudioPlayback>();
    yorv::platform::AppFolders::setOverride(QString());
}
