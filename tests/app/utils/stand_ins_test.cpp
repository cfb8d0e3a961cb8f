// The stand-ins tests put in place of the process's clock and secure store
// put back what was there before them, so tests that nest them, or run one
// after another in one process, each meet the one they installed.
#include "platform/platform_registry.h"
#include "platform/secure_storage.h"
#include "tests/support/failing_secure_storage.h"
#include "tests/support/manual_clock.h"
#include "tests/support/shifted_clock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using yorv::platform::PlatformRegistry;
using yorv::platform::SecureStorage;
using yorv::test::FailingSecureStorage;
using yorv::test::ManualClock;
using yorv::test::ShiftedClock;

namespace {

// How far the process's clock is from the true time, in whole minutes.
qint64 minutesOff()
{
    return QDateTime::currentDateTimeUtc().secsTo(Clock::current()->now()) / 60;
}

bool isInstalled(const Clock* clock) { return Clock::current().get() == clock; }

} // namespace

TEST(StandInClockTest, NestedClocksEachPutBackTheOneBefore)
{
    ASSERT_EQ(minutesOff(), 0);
    {
        const auto shifted = ShiftedClock::install(std::chrono::hours(2));
        EXPECT_EQ(minutesOff(), 120);
        {
            auto manual = ManualClock::install();
            manual->advance(std::chrono::hours(5));
            EXPECT_EQ(minutesOff(), 300);
            const auto copy = manual;
            manual.reset();
            EXPECT_TRUE(isInstalled(copy.get())) << "went while a copy of its handle was held";
        }
        EXPECT_TRUE(isInstalled(shifted.get())) << "the outer clock was lost with the inner one";
        EXPECT_EQ(minutesOff(), 120);
    }
    EXPECT_EQ(minutesOff(), 0) << "the system clock did not come back";
}

// As fixtures do, one test after another: each meets the clock it installed.
TEST(StandInClockTest, AClockInstalledAfterAnEarlierOneWentIsTheOneInPlace)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto clock = ManualClock::install();
        EXPECT_TRUE(isInstalled(clock.get()));
        int fired = 0;
        const auto timer = Clock::current()->startTimer(1s, false, [&] { ++fired; });
        clock->advance(1s);
        EXPECT_EQ(fired, 1) << "the timer ran on another clock";
    }
    EXPECT_EQ(minutesOff(), 0);
}

TEST(StandInClockTest, AClockInstalledOverOneStaysWhenTheOneBelowGoes)
{
    auto below = ManualClock::install();
    const auto over = ManualClock::install();
    below.reset();
    EXPECT_TRUE(isInstalled(over.get()));
}

TEST(FailingSecureStorageTest, PutsBackTheStoreRegisteredBeforeIt)
{
    auto& registry = PlatformRegistry::instance();
    const std::shared_ptr<SecureStorage> before = registry.get<SecureStorage>();
    struct Case {
        const char* name;
        std::shared_ptr<SecureStorage> registered;
    };
    const Case cases[] = {
        {"a store", std::make_shared<FailingSecureStorage>(nullptr)},
        {"none", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registry.provide<SecureStorage>(c.registered);
        {
            const auto outer = FailingSecureStorage::install();
            EXPECT_EQ(registry.get<SecureStorage>(), outer);
            {
                const auto inner = FailingSecureStorage::install();
                EXPECT_EQ(registry.get<SecureStorage>(), inner);
            }
            EXPECT_EQ(registry.get<SecureStorage>(), outer);
        }
        EXPECT_EQ(registry.get<SecureStorage>(), c.registered);

        // A store taken away while the stand-in is held stays away.
        {
            const auto failing = FailingSecureStorage::install();
            registry.remove<SecureStorage>();
        }
        EXPECT_EQ(registry.get<SecureStorage>(), nullptr);
    }
    registry.provide<SecureStorage>(before);
}
