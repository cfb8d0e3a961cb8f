/*
 * Checks that calls made under one key while a run is going share that run's answer or failure,
 * and that runs under different keys do not wait for each other. Each run stops at a gate held by
 * a Work, so the test rather than timing decides when it ends. A test starts its runs, completes
 * the gate, then collects the results with runTask, or with runFailing where an exception is
 * expected.
 */
#include "utils/keyed_shared_run.h"

#include "tests/app/utils/task_failure.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using yorv::test::runFailing;
using yorv::test::runTask;

namespace {

// One run's work: it ends when the test completes its gate.
QCoro::Task<int> afterGate(std::shared_ptr<CompletionSignal> gate, int value, bool fails)
{
    co_await *gate;
    if (fails)
        throw std::runtime_error("no answer");
    co_return value;
}

struct Work {
    std::shared_ptr<CompletionSignal> gate = std::make_shared<CompletionSignal>();
    int value = 0;
    bool fails = false;
    int calls = 0;

    auto callable()
    {
        // The callable points back at its Work, so the Work must stay in place for as long as the
        // callable may be called.
        return [this] {
            // Counted at the call, before the gate is awaited, so a caller that merely joins a run
            // leaves its own count at 0.
            ++calls;
            return afterGate(gate, value, fails);
        };
    }
};

TEST(KeyedSharedRunTest, ASecondCallerTakesTheRunningOnesAnswer)
{
    KeyedSharedRun<int> runs;
    Work first{.value = 7};
    // A different value from the first, so that an answer of 7 for b can only come from the first
    // run.
    Work second{.value = 8};
    QCoro::Task<int> a = runs.run(QStringLiteral("m1"), first.callable());
    QCoro::Task<int> b = runs.run(QStringLiteral("m1"), second.callable());
    EXPECT_TRUE(runs.isRunning(QStringLiteral("m1")));
    first.gate->complete();
    EXPECT_EQ(runTask(std::move(a)), 7);
    EXPECT_EQ(runTask(std::move(b)), 7);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_FALSE(runs.isRunning(QStringLiteral("m1")));
}

TEST(KeyedSharedRunTest, AFailureReachesEveryCallerAndTheNextCallRunsAgain)
{
    KeyedSharedRun<int> runs;
    Work failing{.value = 1, .fails = true};
    QCoro::Task<int> a = runs.run(QStringLiteral("m1"), failing.callable());
    QCoro::Task<int> b = runs.run(QStringLiteral("m1"), failing.callable());
    failing.gate->complete();
    EXPECT_THROW(runFailing(std::move(a)), std::runtime_error);
    EXPECT_THROW(runFailing(std::move(b)), std::runtime_error);
    EXPECT_EQ(failing.calls, 1);

    Work later{.value = 2};
    // Completed before the run starts: the await must then pass straight through.
    later.gate->complete();
    EXPECT_EQ(runTask(runs.run(QStringLiteral("m1"), later.callable())), 2);
    EXPECT_EQ(later.calls, 1);
}

TEST(KeyedSharedRunTest, RunsOfOtherKeysGoTheirOwnWay)
{
    KeyedSharedRun<int> runs;
    Work one{.value = 1};
    Work two{.value = 2};
    QCoro::Task<int> a = runs.run(QStringLiteral("m1"), one.callable());
    QCoro::Task<int> b = runs.run(QStringLiteral("m2"), two.callable());
    // The run started last ends first, while m1 is still held at its gate.
    two.gate->complete();
    EXPECT_EQ(runTask(std::move(b)), 2);
    EXPECT_TRUE(runs.isRunning(QStringLiteral("m1")));
    one.gate->complete();
    EXPECT_EQ(runTask(std::move(a)), 1);
    EXPECT_EQ(one.calls + two.calls, 2);
}

} // namespace
