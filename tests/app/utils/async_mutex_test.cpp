/*
 * Checks the order in which coroutines pass through a plain and a keyed async mutex. Each holder
 * logs once on entering and once after a sleep, both under its guard, so an overlap shows as mixed
 * entries. The tests wait for six entries, two from each of three holders, before they judge the
 * order.
 */
#include "utils/async_mutex.h"
#include "utils/keyed_async_mutex.h"

#include "tests/support/wait.h"

#include <QCoroTimer>
#include <QStringList>
#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

// The mutex and log are borrowed and must outlive the task; the name is taken by value so that it
// survives the suspensions.
QCoro::Task<void> holdAndRecord(AsyncMutex* mutex, QStringList* log, QString name)
{
    AsyncMutex::Guard guard = co_await mutex->lock();
    log->append(name + QStringLiteral(" in"));
    // Sleeping with the guard held lets the other holders run and enter if the lock fails to stop
    // them.
    co_await QCoro::sleepFor(20ms);
    log->append(name + QStringLiteral(" out"));
}

QCoro::Task<void> keyedHold(KeyedAsyncMutex* mutex, QStringList* log, QString key, QString name)
{
    KeyedAsyncMutex::Guard guard = co_await mutex->lock(key);
    log->append(name + QStringLiteral(" in"));
    co_await QCoro::sleepFor(20ms);
    log->append(name + QStringLiteral(" out"));
}

TEST(AsyncMutexTest, SerialisesInArrivalOrder)
{
    AsyncMutex mutex;
    QStringList log;
    auto a = holdAndRecord(&mutex, &log, QStringLiteral("a"));
    auto b = holdAndRecord(&mutex, &log, QStringLiteral("b"));
    auto c = holdAndRecord(&mutex, &log, QStringLiteral("c"));
    ASSERT_TRUE(waitUntil([&] { return log.size() == 6; }));
    EXPECT_EQ(log, (QStringList{"a in", "a out", "b in", "b out", "c in", "c out"}));
    EXPECT_FALSE(mutex.isLocked());
}

TEST(KeyedAsyncMutexTest, SameKeySerialisesOtherKeysOverlapAndEntriesGo)
{
    KeyedAsyncMutex mutex;
    QStringList log;
    auto a = keyedHold(&mutex, &log, QStringLiteral("k1"), QStringLiteral("a"));
    auto b = keyedHold(&mutex, &log, QStringLiteral("k1"), QStringLiteral("b"));
    auto c = keyedHold(&mutex, &log, QStringLiteral("k2"), QStringLiteral("c"));
    ASSERT_TRUE(waitUntil([&] { return log.size() == 6; }));
    EXPECT_LT(log.indexOf("a out"), log.indexOf("b in"));
    EXPECT_LT(log.indexOf("c in"), log.indexOf("a out")); // k2 did not wait for k1
    EXPECT_EQ(mutex.keyCount(), 0);
}

} // namespace
