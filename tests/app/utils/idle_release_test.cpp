/*
 * Checks when IdleRelease calls its release function: after enough handled items, once the work is
 * idle and a quiet time has passed. Counted counts the calls, and waiting() shows whether a
 * release is pending.
 */
#include "utils/idle_release.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

using yorv::test::waitUntil;

namespace {

constexpr int kThreshold = 10;
constexpr std::chrono::milliseconds kQuiet{50};

struct Counted {
    int releases = 0;
    // The callback keeps this object's address, so a Counted must stay where it was built and not
    // be copied.
    IdleRelease release{kThreshold, kQuiet, [this] { ++releases; }};
};

} // namespace

TEST(IdleReleaseTest, ReleasesOnceAfterLargeWorkHasBeenQuiet)
{
    Counted counted;
    counted.release.handled(kThreshold, true);
    EXPECT_TRUE(counted.release.waiting());
    ASSERT_TRUE(waitUntil([&] { return counted.releases == 1; }));
    EXPECT_FALSE(counted.release.waiting());
    EXPECT_EQ(counted.release.pendingItems(), 0);
}

TEST(IdleReleaseTest, WaitsForTheEndOfTheWorkNotALullInsideIt)
{
    struct Case {
        const char* name;
        int items;
        bool idle;
        bool busyAfter;
    };
    const Case cases[] = {
        {"small work", kThreshold - 1, true, false},
        {"work still waiting", kThreshold * 5, false, false},
        {"new work during the quiet", kThreshold * 5, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counted counted;
        counted.release.handled(c.items, c.idle);
        if (c.busyAfter)
            counted.release.busy();
        EXPECT_FALSE(counted.release.waiting());
        EXPECT_EQ(counted.releases, 0);
    }
}

TEST(IdleReleaseTest, SmallPiecesAddUpAcrossTurns)
{
    Counted counted;
    // Nine single items, with idle and busy turns alternating, stay one below the threshold of 10.
    // The tenth reaches it during busy work, so only the following idle report, with no items of
    // its own, starts the wait.
    for (int i = 0; i < kThreshold - 1; ++i)
        counted.release.handled(1, i % 2 == 0);
    EXPECT_FALSE(counted.release.waiting());
    counted.release.handled(1, false);
    EXPECT_FALSE(counted.release.waiting());
    counted.release.handled(0, true);
    EXPECT_TRUE(counted.release.waiting());
    ASSERT_TRUE(waitUntil([&] { return counted.releases == 1; }));
}
