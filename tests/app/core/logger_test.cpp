/*
 * Replaces both Logger sinks with collectors and checks that levels below error reach only the
 * developer log, while errors also print to the console.
 */
#include "utils/logger.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& e) { entries.push_back(e); });
        Logger::setConsoleSink([this](const QString& line) { console.push_back(line); });
    }
    void TearDown() override
    {
        // The sinks capture this fixture, which is destroyed after the test, so they must be
        // replaced before then.
        Logger::setDeveloperLogSink({});
        Logger::setConsoleSink({});
    }
    std::vector<DeveloperLogEntry> entries;
    std::vector<QString> console;
};

TEST_F(LoggerTest, NonErrorLevelsOnlyReachTheDeveloperLog)
{
    Logger::debug("d");
    Logger::info("i");
    Logger::warning("w");
    EXPECT_TRUE(console.empty());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].level, 500);
    EXPECT_EQ(entries[1].level, 800);
    EXPECT_EQ(entries[2].level, 900);
    for (const auto& e : entries) {
        EXPECT_EQ(e.name, "yorv");
        EXPECT_FALSE(e.error.has_value());
    }
}

TEST_F(LoggerTest, ErrorPrintsOneOrTwoConsoleLines)
{
    Logger::error("❌ DATABASE: broken");
    ASSERT_EQ(console.size(), 1u);
    EXPECT_EQ(console[0], "[yorv] ERROR: ❌ DATABASE: broken");

    // Only the console lines are cleared. The developer entries go on counting, so the second
    // error is entries[1] and the total is two, even though that error printed two console lines.
    console.clear();
    Logger::error("failed", QStringLiteral("disk full"));
    ASSERT_EQ(console.size(), 2u);
    EXPECT_EQ(console[0], "[yorv] ERROR: failed");
    EXPECT_EQ(console[1], "Error: disk full");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].level, 1000);
    EXPECT_EQ(entries[1].error.value_or(""), "disk full");
}

} // namespace
