/*
 * Drives the one VoiceMessageManager of the process against a scripted player and checks the
 * events it emits. The fixture registers JSON preferences and the scripted playback in
 * PlatformRegistry, resets the manager and then collects its stateChanged signals in m_events. A
 * test starts a note with playMessage, pushes positions, a state or a failure into the latest
 * scripted player, and reads the events back. Since the manager outlives each fixture, it is reset
 * before and after every test, and connections to it are cut before the objects they write to go
 * away.
 */
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "plugins/preferences/json_preferences.h"
#include "services/media/voice_message_manager.h"
#include "tests/app/voice/fake_audio.h"
#include "tests/support/wait.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace yorv::test;
using yorv::platform::AudioPlayer;
using yorv::platform::PlatformRegistry;
using Type = VoiceMessageStateType;
using ms = std::chrono::milliseconds;

namespace {

class VoiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder override comes first because initialize() creates voice_messages beneath it,
        // and a test looks for that folder in m_dir.
        yorv::platform::AppFolders::setOverride(m_dir.path());
        m_preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath(QStringLiteral("prefs.json")));
        PlatformRegistry::instance().provide<yorv::platform::Preferences>(m_preferences);
        PlatformRegistry::instance().provide<yorv::platform::AudioPlayback>(m_playback);
        // Reset before connecting, so that nothing the reset emits lands in m_events; the test of
        // controls without a message expects the list to be empty.
        manager().resetForTesting();
        m_connection = QObject::connect(&manager(), &VoiceMessageManager::stateChanged,
                                        [this](const VoiceMessageState& state) { m_events << state; });
    }

    void TearDown() override
    {
        // The lambda writes into this fixture while the manager lives on, so the connection goes
        // first. The reset then runs while both services are still registered.
        QObject::disconnect(m_connection);
        manager().resetForTesting();
        PlatformRegistry::instance().remove<yorv::platform::AudioPlayback>();
        PlatformRegistry::instance().remove<yorv::platform::Preferences>();
    }

    static VoiceMessageManager& manager() { return VoiceMessageManager::instance(); }

    // Writes a stub that passes the manager's check for a voice note, so playing the path gets as
    // far as a scripted player. It uses EXPECT because a gtest ASSERT can only return from a void
    // function.
    QString note(const QString& name)
    {
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(writeVoiceNoteStub(path));
        return path;
    }

    // Writes arbitrary bytes, replacing an earlier file of that name because WriteOnly truncates.
    // The QFile closes on return, so the bytes are on disk before the caller plays the path.
    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        return path;
    }

    // Gives the types of one message's events in the order they were emitted, repeats included, so
    // a whole sequence can be compared at once.
    QStringList typesOf(const QString& id) const
    {
        QStringList types;
        for (const VoiceMessageState& event : m_events)
            if (event.messageId == id)
                types << VoiceMessageState::typeName(event.type);
        return types;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<yorv::plugins::JsonPreferences> m_preferences;
    // Shared with the registry, so a test can reach the players the manager had created through
    // last(), players and log.
    std::shared_ptr<ScriptedPlayback> m_playback = std::make_shared<ScriptedPlayback>();
    // Grows over the whole test; loops over cases clear it each round so that last() belongs to
    // the current case.
    QList<VoiceMessageState> m_events;
    QMetaObject::Connection m_connection;
};

} // namespace

TEST_F(VoiceManagerTest, SavedSpeedsLoadOnlyWhenAllowed)
{
    struct Case {
        std::optional<double> saved;
        double loaded;
    };
    // 1.25 is not among the speeds that cycling steps through (0.5, 1.0, 1.5, 2.0), so it loads as
    // 1.0, just like no saved value.
    for (const Case c : {Case{std::nullopt, 1.0}, Case{2.0, 2.0}, Case{0.5, 0.5}, Case{1.25, 1.0}}) {
        m_preferences->remove(QStringLiteral("voice_playback_speed"));
        if (c.saved)
            m_preferences->setDouble(QStringLiteral("voice_playback_speed"), *c.saved);
        // The same manager is initialized again for each case, so it has to read the preference
        // anew: 0.5 must replace the 2.0 of the round before.
        runTask(manager().initialize());
        EXPECT_EQ(manager().playbackSpeed(), c.loaded);
    }
    EXPECT_TRUE(QFileInfo(m_dir.filePath(QStringLiteral("voice_messages"))).isDir());
}

TEST_F(VoiceManagerTest, SpeedCyclesInOrderIsSavedAndBroadcast)
{
    QList<double> broadcast;
    const auto c = QObject::connect(&manager(), &VoiceMessageManager::speedChanged, [&](double s) { broadcast << s; });
    manager().setPlaybackSpeed(2.0);
    // Setting 2.0 broadcasts once and the five cycles broadcast once each, which makes six values.
    // The step after 2.0 wraps to 0.5, so the run passes the wrap twice.
    for (int i = 0; i < 5; ++i)
        manager().cyclePlaybackSpeed();
    EXPECT_EQ(broadcast, (QList<double>{2.0, 0.5, 1.0, 1.5, 2.0, 0.5}));
    // A speed outside the list is neither kept nor ignored: 3.0 becomes 1.0, although 0.5 was
    // current, and that 1.0 is broadcast and saved like a chosen speed.
    manager().setPlaybackSpeed(3.0);
    EXPECT_EQ(manager().playbackSpeed(), 1.0);
    EXPECT_EQ(broadcast.last(), 1.0);
    EXPECT_EQ(m_preferences->getDouble(QStringLiteral("voice_playback_speed")), 1.0);
    // The lambda refers to the local list, so it must not stay connected to the manager after this
    // test returns.
    QObject::disconnect(c);
}

TEST_F(VoiceManagerTest, PlayingAnotherMessageStopsTheFirstBeforeAnythingOfTheSecond)
{
    runTask(manager().playMessage(QStringLiteral("A"), note(QStringLiteral("a.m4a"))));
    m_playback->last()->report(300, 3000);
    // Marks where the events of the switch begin. The first one after it must be A's stop and the
    // rest must be B's, so a listener never gets a late event of A once B has begun.
    const qsizetype before = m_events.size();
    runTask(manager().playMessage(QStringLiteral("B"), note(QStringLiteral("b.m4a"))));
    ASSERT_GT(m_events.size(), before);
    EXPECT_EQ(m_events[before].messageId, QStringLiteral("A"));
    EXPECT_EQ(m_events[before].type, Type::stopped);
    for (qsizetype i = before + 1; i < m_events.size(); ++i)
        EXPECT_EQ(m_events[i].messageId, QStringLiteral("B")) << i;
    EXPECT_EQ(manager().currentMessageId(), QStringLiteral("B"));
    EXPECT_TRUE(manager().hasPlayer());
    // The old player is gone once the loop turns.
    EXPECT_TRUE(waitUntil([&] { return m_playback->log.count(QStringLiteral("destroyed")) == 1; }));
}

TEST_F(VoiceManagerTest, PositionsAndDurationsBecomePlayingEventsAtTheSpeed)
{
    // Set before playing, so the speed has to be handed to a player that does not exist yet.
    manager().setPlaybackSpeed(1.5);
    runTask(manager().playMessage(QStringLiteral("A"), note(QStringLiteral("a.m4a"))));
    EXPECT_TRUE(m_playback->log.contains(QStringLiteral("rate 1.5")));
    m_playback->last()->report(500, 2000);
    // This reference is used only until the next event, because appending to m_events may move its
    // elements; the later checks call last() again.
    const VoiceMessageState& last = m_events.last();
    EXPECT_EQ(last.type, Type::playing);
    EXPECT_EQ(last.position, ms(500));
    EXPECT_EQ(last.duration, ms(2000));
    runTask(manager().pause());
    EXPECT_EQ(m_events.last().type, Type::paused);
    // Seeking while paused reports the requested 1200 ms at once, without a new report from the
    // player, and carries over the duration of 2000 ms reported earlier.
    runTask(manager().seekTo(ms(1200)));
    EXPECT_EQ(m_events.last().type, Type::seeking);
    EXPECT_EQ(m_events.last().position, ms(1200));
    EXPECT_EQ(m_events.last().duration, ms(2000));
}

TEST_F(VoiceManagerTest, RefusedPathsGiveTheirErrorAndNoPlayer)
{
    struct Case {
        QString path;
        QString error;
    };
    // The form of the path picks the text: a remote address means the download gave no local file,
    // and an absent .enc file is reported as a failed decryption, not as a file that was not
    // found.
    const QList<Case> cases{
        {QStringLiteral("https://example.org/v.m4a"), QStringLiteral("Voice download failed - please check connection")},
        {m_dir.filePath(QStringLiteral("missing.m4a")), QStringLiteral("Voice file not found - download may have failed")},
        {m_dir.filePath(QStringLiteral("missing.enc")), QStringLiteral("Decryption failed")},
    };
    for (const Case& c : cases) {
        m_events.clear();
        runTask(manager().playMessage(QStringLiteral("X"), c.path));
        ASSERT_FALSE(m_events.isEmpty()) << c.path.toStdString();
        EXPECT_EQ(m_events.last().type, Type::error);
        EXPECT_EQ(m_events.last().error, c.error);
        EXPECT_FALSE(manager().hasPlayer());
    }
    // hasPlayer() would also be false for a player made and dropped again; the empty list shows
    // that none was created.
    EXPECT_TRUE(m_playback->players.empty());
}

// What a peer sends as a voice note reaches the player only when it is an
// MPEG-4 audio file: a playlist naming an address, an edit list, text or a
// picture is refused with the error the bubble shows.
TEST_F(VoiceManagerTest, AFileThatIsNotAVoiceNoteNeverReachesThePlayer)
{
    // Each is saved under an .m4a name, so the decision has to come from the content. The fifth
    // has an ftyp box, but with the brand qt, so the box alone is not enough; the last is an empty
    // file.
    const QList<QByteArray> notes{
        "#EXTM3U\nhttp://127.0.0.1:9/leak.m4a\n",
        "# mpv EDL v0\nhttp://127.0.0.1:9/leak.m4a,0,5\n",
        "just some text",
        QByteArray::fromHex("ffd8ffe000104a464946"),
        QByteArray::fromHex("00000014") + "ftypqt  " + QByteArray(8, '\0'),
        QByteArray(),
    };
    for (const QByteArray& bytes : notes) {
        m_events.clear();
        runTask(manager().playMessage(QStringLiteral("X"), file(QStringLiteral("x.m4a"), bytes)));
        ASSERT_FALSE(m_events.isEmpty()) << bytes.left(20).toStdString();
        EXPECT_EQ(m_events.last().type, Type::error);
        EXPECT_EQ(m_events.last().error, QStringLiteral("Voice message could not be played"));
        EXPECT_FALSE(manager().hasPlayer());
    }
    EXPECT_TRUE(m_playback->players.empty());
}

TEST_F(VoiceManagerTest, NoPlaybackServiceIsAnErrorNotACrash)
{
    // Undoes what SetUp registered. TearDown removes the service again, so remove() has to accept
    // a service that is already gone.
    PlatformRegistry::instance().remove<yorv::platform::AudioPlayback>();
    runTask(manager().playMessage(QStringLiteral("A"), note(QStringLiteral("a.m4a"))));
    ASSERT_FALSE(m_events.isEmpty());
    EXPECT_EQ(m_events.last().type, Type::error);
    EXPECT_FALSE(manager().hasPlayer());
}

TEST_F(VoiceManagerTest, APlayerFailureIsAnErrorEvent)
{
    runTask(manager().playMessage(QStringLiteral("A"), note(QStringLiteral("a.m4a"))));
    // The player's own text, "invalid data", does not reach the event; the listener gets the fixed
    // sentence.
    emit m_playback->last()->failed(QStringLiteral("invalid data"));
    EXPECT_EQ(m_events.last().type, Type::error);
    EXPECT_EQ(m_events.last().error, QStringLiteral("Voice message could not be played"));
}

TEST_F(VoiceManagerTest, CompletionHandsOverToTheNextVoiceOrCompletes)
{
    struct Case {
        const char* name;
        std::function<QCoro::Task<std::optional<QString>>(QString)> lookup;
        QStringList finishedTypes;
        std::optional<QString> next;
    };
    // The captured value lives in the closure and not in the coroutine's frame, so the callback
    // has to outlive the task it returns.
    const auto answer = [](std::optional<QString> value) {
        return [value](QString) -> QCoro::Task<std::optional<QString>> { co_return value; };
    };
    // The unreachable co_return makes this lambda a coroutine, so the exception surfaces when the
    // task is awaited and not at the call itself.
    const auto throwing = [](QString) -> QCoro::Task<std::optional<QString>> {
        throw std::runtime_error("lookup broke");
        co_return std::nullopt;
    };
    // "stopped" comes before the outcome in every case. An empty callback and one that throws both
    // count as having no next voice, so the note still ends in "completed".
    const QList<Case> cases{
        {"next", answer(QStringLiteral("B")), {"playing", "stopped", "autoPlayNext"}, QStringLiteral("B")},
        {"none", answer(std::nullopt), {"playing", "stopped", "completed"}, std::nullopt},
        {"no lookup", nullptr, {"playing", "stopped", "completed"}, std::nullopt},
        {"throws", throwing, {"playing", "stopped", "completed"}, std::nullopt},
    };
    for (const Case& c : cases) {
        m_events.clear();
        manager().setGetNextVoiceMessageCallback(c.lookup);
        runTask(manager().playMessage(QStringLiteral("A"), note(QStringLiteral("a.m4a"))));
        m_playback->last()->setState(AudioPlayer::State::completed);
        // The lookup is a task, so the outcome may arrive only after the event loop has turned;
        // the checks wait for either closing event.
        ASSERT_TRUE(waitUntil([&] {
            return !m_events.isEmpty()
                   && (m_events.last().type == Type::completed || m_events.last().type == Type::autoPlayNext);
        })) << c.name;
        EXPECT_EQ(typesOf(QStringLiteral("A")), c.finishedTypes) << c.name;
        EXPECT_EQ(m_events.last().nextMessageId, c.next) << c.name;
        // This holds for the "next" case too: the manager only names the next message and leaves
        // starting it to the listener.
        EXPECT_FALSE(manager().hasPlayer());
    }
}

TEST_F(VoiceManagerTest, ControlsWithoutAMessageDoNothing)
{
    runTask(manager().pause());
    runTask(manager().resume());
    runTask(manager().seekTo(ms(100)));
    runTask(manager().stop());
    EXPECT_TRUE(m_events.isEmpty());
}

TEST(VoiceMessageStateText, NamesTheMessageAndTheType)
{
    // The text gives the finished message, m1, and leaves out the next one, m2.
    EXPECT_EQ(VoiceMessageState::autoPlayNext(QStringLiteral("m1"), QStringLiteral("m2")).toString(),
              QStringLiteral("VoiceMessageState(messageId: m1, type: VoiceMessageStateType.autoPlayNext)"));
}
