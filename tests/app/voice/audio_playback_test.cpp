/*
 * Tests how AudioPlayback turns the voice manager's state changes and its own play calls into the
 * state a screen shows, from playing and paused to error, hand-over and idle. Most tests call the
 * holder or emit the manager's stateChanged signal directly, then wait until the expected state
 * appears, since changes may arrive through the event loop. A scripted player stands in for the
 * audio device and logs what it is told. The manager is shared by the whole process, so it is
 * reset before and after use.
 */
#include "platform/platform_registry.h"
#include "providers/audio_playback.h"
#include "tests/app/voice/fake_audio.h"
#include "tests/support/wait.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace yorv::test;
using ms = std::chrono::milliseconds;

TEST(AudioPlaybackState, ProgressEqualityAndText)
{
    // A duration of 0, not yet known for instance, must give 0.0 and not a division by zero. The
    // next line is the plain case: 500 of 2000 ms is 0.25, printed as 25.0% in the text below.
    EXPECT_EQ(AudioPlaybackState::playing(QStringLiteral("a"), ms(500), ms(0)).progress(), 0.0);
    EXPECT_EQ(AudioPlaybackState::playing(QStringLiteral("a"), ms(500), ms(2000)).progress(), 0.25);
    AudioPlaybackState one = AudioPlaybackState::autoPlayNext(QStringLiteral("a"), QStringLiteral("b"));
    AudioPlaybackState two = AudioPlaybackState::autoPlayNext(QStringLiteral("a"), QStringLiteral("c"));
    // The two states differ only in the message that comes next, so equality must leave that field
    // out.
    EXPECT_EQ(one, two);
    // A copy does not carry the next message along; it belongs to the hand-over state alone.
    EXPECT_FALSE(one.copyWith(ms(1), ms(0)).nextMessageId.has_value());
    EXPECT_EQ(AudioPlaybackState::playing(QStringLiteral("m"), ms(500), ms(2000)).toString(),
              QStringLiteral("AudioPlaybackState(messageId: m, status: AudioPlaybackStatus.playing, position: 500ms, "
                             "duration: 2000ms, progress: 25.0%, error: null)"));
}

namespace {

class AudioPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::AudioPlayback>(m_playback);
        VoiceMessageManager::instance().resetForTesting();
        // Built last, so it starts from a manager that has just been reset.
        m_holder = std::make_unique<AudioPlayback>(VoiceMessageManager::instance());
    }
    void TearDown() override
    {
        // The holder goes first, as it follows the manager and must not be listening while the
        // manager is reset. The player is unregistered last.
        m_holder.reset();
        VoiceMessageManager::instance().resetForTesting();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::AudioPlayback>();
    }
    QString note(const QString& name)
    {
        const QString path = m_dir.filePath(name);
        // The file has to exist on disk: a path without one ends in the error that a later test
        // provokes on purpose.
        EXPECT_TRUE(writeVoiceNoteStub(path));
        return path;
    }
    bool waitFor(AudioPlaybackStatus status)
    {
        return waitUntil([&] { return m_holder->state().status == status; });
    }

    QTemporaryDir m_dir;
    // Shared with the registry, so the test can read the log of the same player the code under
    // test uses.
    std::shared_ptr<ScriptedPlayback> m_playback = std::make_shared<ScriptedPlayback>();
    std::unique_ptr<AudioPlayback> m_holder;
};

} // namespace

TEST_F(AudioPlaybackTest, ToggleStartsPausesResumesAndSwitchesMessages)
{
    const QString a = note(QStringLiteral("a.m4a"));
    const QString b = note(QStringLiteral("b.m4a"));
    m_holder->togglePlayback(a, QStringLiteral("A"));
    ASSERT_TRUE(waitFor(AudioPlaybackStatus::playing));
    EXPECT_TRUE(m_holder->state().isAbout(QStringLiteral("A")));
    m_holder->togglePlayback(a, QStringLiteral("A"));
    ASSERT_TRUE(waitFor(AudioPlaybackStatus::paused));
    m_holder->togglePlayback(a, QStringLiteral("A"));
    ASSERT_TRUE(waitFor(AudioPlaybackStatus::playing));
    m_holder->togglePlayback(b, QStringLiteral("B"));
    // Waits for the message and not for the status, which is still "playing" from A and would be
    // met at once.
    ASSERT_TRUE(waitUntil([&] { return m_holder->state().isAbout(QStringLiteral("B")); }));
    // Four toggles but two plays: one for A and one for B. Pausing and resuming A must not start
    // the file over.
    EXPECT_EQ(m_playback->log.filter(QStringLiteral("play ")).size(), 2);
}

TEST_F(AudioPlaybackTest, ErrorsCarryTheirTextAndAPlayAfterAnErrorStartsAgain)
{
    // This file is never written, so the failure is found before any sound could start.
    m_holder->togglePlayback(m_dir.filePath(QStringLiteral("gone.m4a")), QStringLiteral("A"));
    ASSERT_TRUE(waitFor(AudioPlaybackStatus::error));
    EXPECT_EQ(m_holder->state().error, QStringLiteral("Voice file not found - download may have failed"));
    // The same message id again: after an error a toggle must be a new start, not a pause or a
    // resume.
    m_holder->togglePlayback(note(QStringLiteral("a.m4a")), QStringLiteral("A"));
    ASSERT_TRUE(waitFor(AudioPlaybackStatus::playing));
}

TEST_F(AudioPlaybackTest, AnErrorWithoutTextIsUnknownAndSeekingWhileIdleChangesNothing)
{
    // Emitted straight from the manager, so the holder gets a seek while it is idle. If it took
    // the seek up, position would become 5 ms, which the last check rules out.
    emit VoiceMessageManager::instance().stateChanged(VoiceMessageState::seeking(QStringLiteral("A"), ms(5), ms(10)));
    VoiceMessageState failed = VoiceMessageState::failed(QStringLiteral("A"), QString());
    // Removes the text altogether, so that the holder has to supply its own.
    failed.error.reset();
    emit VoiceMessageManager::instance().stateChanged(failed);
    ASSERT_TRUE(waitFor(AudioPlaybackStatus::error));
    EXPECT_EQ(m_holder->state().error, QStringLiteral("Unknown error"));
    EXPECT_EQ(m_holder->state().position, ms(0));
}

// A player that fails, before or after its first wait, makes that message's
// error the state as soon as it fails, with the failure's text.
TEST_F(AudioPlaybackTest, APlayerThatFailsIsTheMessagesErrorAtOnce)
{
    struct Case {
        const char* name;
        AudioPlayback::Play play;
        bool synchronous;
    };
    // The first player has no co_await or co_return, so it is not a coroutine: the exception
    // leaves the call itself, before any task exists. The second is one, and its exception is
    // stored in the task and appears when that is awaited. The holder has to catch both.
    const QList<Case> cases{
        {"throws at once",
         [](QString, QString) -> QCoro::Task<void> { throw std::runtime_error("no output device"); },
         true},
        {"throws after a wait",
         [](QString, QString) -> QCoro::Task<void> {
             co_await QCoro::sleepFor(ms(20));
             throw std::runtime_error("no output device");
         },
         false},
    };
    for (const Case& c : cases) {
        AudioPlayback holder(VoiceMessageManager::instance(), c.play);
        holder.playMessage(note(QStringLiteral("a.m4a")), QStringLiteral("A"));
        // Looked at with no event loop in between: for the first player the error must be in the
        // state by the time playMessage returns.
        if (c.synchronous) {
            EXPECT_EQ(holder.state().status, AudioPlaybackStatus::error) << c.name;
        }
        ASSERT_TRUE(waitUntil([&] { return holder.state().status == AudioPlaybackStatus::error; })) << c.name;
        EXPECT_TRUE(holder.state().isAbout(QStringLiteral("A"))) << c.name;
        EXPECT_EQ(holder.state().error, QStringLiteral("no output device")) << c.name;
    }
}

TEST_F(AudioPlaybackTest, TheHandOverLastsAboutATenthOfASecondThenIdle)
{
    emit VoiceMessageManager::instance().stateChanged(
        VoiceMessageState::autoPlayNext(QStringLiteral("A"), QStringLiteral("B")));
    ASSERT_TRUE(waitFor(AudioPlaybackStatus::autoPlayNext));
    EXPECT_EQ(m_holder->state().nextMessageId, QStringLiteral("B"));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitFor(AudioPlaybackStatus::idle));
    // The clock starts only once the hand-over has been noticed, so part of the tenth of a second
    // may already be gone. 60 ms leaves room for that and still fails if the state drops to idle
    // at once.
    EXPECT_GE(clock.elapsed(), 60);
}

TEST(CurrentPlaybackSpeed, FollowsTheManagerAndRefreshes)
{
    VoiceMessageManager& manager = VoiceMessageManager::instance();
    manager.resetForTesting();
    CurrentPlaybackSpeed speed(manager);
    EXPECT_EQ(speed.state(), 1.0);
    manager.setPlaybackSpeed(1.5);
    ASSERT_TRUE(waitUntil([&] { return speed.state() == 1.5; }));
    // Cycling from 1.5 goes on to 2.0.
    manager.cyclePlaybackSpeed();
    speed.refreshSpeed();
    ASSERT_TRUE(waitUntil([&] { return speed.state() == 2.0; }));
    // There is no fixture here to clean up, so without this the shared manager would keep the
    // speed of 2.0 for later tests.
    manager.resetForTesting();
}
