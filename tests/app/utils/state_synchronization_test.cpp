/*
 * Tests two things: the per-key locking and queued updates of the state synchronization mixin, and
 * the register of names kept by ProviderMemoryManager. The locking tests start several coroutines
 * at once, let them write "in" and "out" lines to a shared log, and judge the order of those
 * lines. The queue tests note which updates ran and wait for the delayed flush. The manager tests
 * use a clock they set by hand, so ages of half an hour need no waiting. Both singletons outlive a
 * test, so the locking and queue tests use different keys and the manager is reset around each
 * test.
 */
#include "providers/provider_memory_manager.h"
#include "utils/logger.h"
#include "utils/state_synchronization_mixin.h"
#include "utils/state_synchronization_utils.h"

#include "tests/support/wait.h"
#include "tests/app/utils/task_failure.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QStringList>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

using namespace std::chrono_literals;
using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

class Holder : public StateSynchronizationMixin {};

// Key and name are taken by value because the coroutine still needs its copies after it suspends.
// Holder and log are plain pointers, so both must outlive the task.
QCoro::Task<int> lockedStep(Holder* holder, QStringList* log, QString key, QString name, int value)
{
    // Named, not passed inline: g++ 12 destroys an inline temporary argument
    // of an awaited call twice.
    const auto action = [log, name, value]() -> QCoro::Task<int> {
        log->append(name + QStringLiteral(" in"));
        co_await QCoro::sleepFor(20ms);
        log->append(name + QStringLiteral(" out"));
        co_return value;
    };
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine's frame.
    // Keeping action as a local here holds log and name until the awaited call is over.
    const int result = co_await holder->withMessageLock(key, action);
    co_return result;
}

QCoro::Task<void> failingStep(Holder* holder, QStringList* log, QString key)
{
    const auto action = [log]() -> QCoro::Task<void> {
        log->append(QStringLiteral("fail in"));
        co_await QCoro::sleepFor(10ms);
        // Thrown after a wait, so the failure arrives while the lock is held and another step may
        // already be queued for the key.
        throw std::runtime_error("action failed");
    };
    co_await holder->withMessageLock(key, action);
}

TEST(StateSynchronizationTest, SameKeyRunsOneAfterTheOtherOtherKeysOverlap)
{
    Holder holder;
    QStringList log;
    // The tasks are not awaited here: all three are started first, so that b has to queue behind a
    // under m1 while c under m2 is free to go.
    auto first = lockedStep(&holder, &log, QStringLiteral("m1"), QStringLiteral("a"), 1);
    auto second = lockedStep(&holder, &log, QStringLiteral("m1"), QStringLiteral("b"), 2);
    auto other = lockedStep(&holder, &log, QStringLiteral("m2"), QStringLiteral("c"), 3);
    // Three steps with an "in" and an "out" each make six lines.
    ASSERT_TRUE(waitUntil([&] { return log.size() == 6; }));
    EXPECT_LT(log.indexOf("a out"), log.indexOf("b in"));
    // c must get in during the 20 ms that a holds m1. If all keys shared one lock, c would come in
    // only after "a out".
    EXPECT_LT(log.indexOf("c in"), log.indexOf("a out"));
    EXPECT_EQ(runTask(std::move(second)), 2);
    // Once the last holder is done the key must not stay marked as locked.
    EXPECT_FALSE(StateSynchronizationUtils::instance().isLocked(QStringLiteral("m1")));
}

TEST(StateSynchronizationTest, FailingActionReleasesItsKeyAndPassesTheFailureOn)
{
    Holder holder;
    QStringList log;
    auto failing = failingStep(&holder, &log, QStringLiteral("m3"));
    auto next = lockedStep(&holder, &log, QStringLiteral("m3"), QStringLiteral("next"), 7);
    EXPECT_THROW(yorv::test::runFailing(std::move(failing)), std::runtime_error);
    EXPECT_EQ(runTask(std::move(next)), 7);
    // The next step's lines come after this one, so it waited for the failing step instead of
    // running beside it.
    EXPECT_EQ(log.first(), QStringLiteral("fail in"));
    EXPECT_FALSE(StateSynchronizationUtils::instance().isLocked(QStringLiteral("m3")));
}

TEST(StateSynchronizationTest, QueuedUpdatesRunTogetherInOrderAndFailuresAreLogged)
{
    QStringList logged;
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { logged.append(entry.message); });
    Holder holder;
    QStringList ran;
    QElapsedTimer clock;
    clock.start();
    holder.queueStateUpdate(QStringLiteral("k"), [&] { ran.append("one"); });
    // Placed between two good updates to show that a throwing one does not stop those behind it.
    holder.queueStateUpdate(QStringLiteral("k"), [&] { throw std::runtime_error("boom"); });
    holder.queueStateUpdate(QStringLiteral("k"), [&] { ran.append("three"); });
    EXPECT_TRUE(ran.isEmpty()); // nothing runs before the flush
    EXPECT_TRUE(StateSynchronizationUtils::instance().isScheduled(QStringLiteral("k")));
    // Two, not three: the update that throws adds nothing to the list.
    ASSERT_TRUE(waitUntil([&] { return ran.size() == 2; }));
    EXPECT_GE(clock.elapsed(), 10); // one frame later, not at once (timers may wake early)
    EXPECT_EQ(ran, (QStringList{"one", "three"}));
    EXPECT_FALSE(StateSynchronizationUtils::instance().isScheduled(QStringLiteral("k")));
    EXPECT_TRUE(logged.contains(QStringLiteral("❌ STATE SYNC: Error executing queued update for k: boom")));
    Logger::setDeveloperLogSink(nullptr);
}

TEST(StateSynchronizationTest, UpdateQueuedDuringFlushGetsItsOwnFlush)
{
    Holder holder;
    QStringList ran;
    // The inner update is queued under the key that is being flushed. "first done" ahead of
    // "second" shows that it is not run on the spot, and its arrival shows that it is not lost
    // with the batch in progress.
    holder.queueStateUpdate(QStringLiteral("re"), [&] {
        ran.append("first");
        holder.queueStateUpdate(QStringLiteral("re"), [&] { ran.append("second"); });
        ran.append("first done");
    });
    ASSERT_TRUE(waitUntil([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (QStringList{"first", "first done", "second"}));
}

class ProviderMemoryManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager().resetForTesting();
        // The lambda reads the fixture's member at each call, so assigning to now moves the
        // manager's time. It holds this, so the manager must not ask for the time once the fixture
        // is gone.
        manager().setClockForTesting([this] { return now; });
    }
    void TearDown() override { manager().resetForTesting(); }
    static ProviderMemoryManager& manager() { return ProviderMemoryManager::instance(); }

    // Registers count names, the first `stale` of them 31 minutes ago.
    void registerNames(int count, int stale)
    {
        const QDateTime present = now;
        for (int i = 0; i < count; ++i) {
            // The stale names get stamps one second apart, p0 being the oldest at 1860 seconds.
            // With 30 stale names the youngest is 1831 seconds old, still past the limit of 1800.
            now = i < stale ? present.addSecs(-1860 + i) : present;
            // The last registration happens at the present time even if all the names are to be
            // stale. Otherwise the clock would still stand in the past and the earlier names would
            // not look old yet.
            if (i == count - 1)
                now = present;
            manager().registerProvider(QStringLiteral("p%1").arg(i), 1);
        }
        now = present;
    }

    QDateTime now = QDateTime(QDate(2026, 12, 15), QTime(9, 0));
};

TEST_F(ProviderMemoryManagerTest, ReRegisteringKeepsOneEntryWithTheNewerTime)
{
    manager().registerProvider(QStringLiteral("audio_playback"), 1024);
    now = now.addSecs(60);
    manager().registerProvider(QStringLiteral("audio_playback"), 512);
    EXPECT_EQ(manager().count(), 1);
    // The second registration, 60 seconds later, replaces both the time and the weight: 512, not
    // 1024 or the sum 1536.
    EXPECT_EQ(manager().registrationTime(QStringLiteral("audio_playback")), now);
    EXPECT_EQ(manager().weight(QStringLiteral("audio_playback")), 512);
    manager().unregisterProvider(QStringLiteral("audio_playback"));
    EXPECT_FALSE(manager().isRegistered(QStringLiteral("audio_playback")));
    EXPECT_FALSE(manager().weight(QStringLiteral("audio_playback")));
}

TEST_F(ProviderMemoryManagerTest, StaleNamesAreStrictlyOlderThanThirtyMinutesOldestFirst)
{
    const QDateTime present = now;
    // The limit from both sides: 1800 seconds is exactly thirty minutes and stays off the list,
    // while 1801 is one second over and goes on it.
    now = present.addSecs(-1800);
    manager().registerProvider(QStringLiteral("exactly"), 1);
    now = present.addSecs(-1900);
    manager().registerProvider(QStringLiteral("older"), 1);
    now = present.addSecs(-1801);
    manager().registerProvider(QStringLiteral("old"), 1);
    // Ages are counted from the clock, so it must be back at the present before asking. Left at
    // 1801 seconds ago, even "older" would be only 99 seconds old.
    now = present;
    EXPECT_EQ(manager().getProvidersForCleanup(), (QStringList{"older", "old"}));
}

TEST_F(ProviderMemoryManagerTest, CleanUpRule)
{
    struct Case {
        int stale;
        qsizetype left;
    };
    // 101 names: 10 stale removes 10 (a fifth would be 20), 30 stale removes
    // all 30, none stale removes nothing.
    for (const Case& c : {Case{10, 91}, Case{30, 71}, Case{0, 101}}) {
        manager().resetForTesting();
        manager().setClockForTesting([this] { return now; });
        registerNames(101, c.stale);
        // Nothing here asks for a cleanup, so the names must go through registering alone.
        // Removing a flat fifth would leave 81 in both stale cases, which neither expected count
        // allows.
        EXPECT_EQ(manager().count(), c.left) << c.stale << " stale";
        EXPECT_TRUE(manager().getProvidersForCleanup().isEmpty());
    }
}

} // namespace
