#include "core/app_config.h"
#include "core/dot_env.h"

#include <gtest/gtest.h>

namespace {

class AppConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppConfig::resetForTesting();
        DotEnv::reset();
    }
    void TearDown() override
    {
        AppConfig::resetForTesting();
        DotEnv::reset();
    }
};

TEST_F(AppConfigTest, FallbacksBeforeTheEnvIsMarkedLoaded)
{
    DotEnv::loadFromText("SUPABASE_URL=http://example.test\nSUPABASE_ANON_KEY=abc\n");
    EXPECT_EQ(AppConfig::supabaseUrl(), AppConfig::fallbackSupabaseUrl());
    EXPECT_EQ(AppConfig::supabaseAnonKey(), AppConfig::fallbackSupabaseAnonKey());
}

TEST_F(AppConfigTest, EachKeyFallsBackOnItsOwn)
{
    DotEnv::loadFromText("# comment\nSUPABASE_ANON_KEY=\"from-file\"\n");
    AppConfig::markEnvLoaded();
    EXPECT_EQ(AppConfig::supabaseUrl(), AppConfig::fallbackSupabaseUrl());
    EXPECT_EQ(AppConfig::supabaseAnonKey(), QStringLiteral("from-file"));
}

TEST_F(AppConfigTest, EmptyValueIsKeptNotReplaced)
{
    DotEnv::loadFromText("SUPABASE_URL=\n");
    AppConfig::markEnvLoaded();
    EXPECT_EQ(AppConfig::supabaseUrl(), QString());
}

TEST_F(AppConfigTest, UnloadedReaderMeansFallbackEvenWhenMarked)
{
    AppConfig::markEnvLoaded();
    EXPECT_THROW(DotEnv::env(), DotEnv::NotInitializedError);
    EXPECT_EQ(AppConfig::supabaseUrl(), AppConfig::fallbackSupabaseUrl());
}

TEST(DotEnvTest, ParsesCommentsQuotesAndExport)
{
    const auto map = DotEnv::parse(
        "A=1\n# B=2\nexport C='three'\n  D = four  \nnot a pair\nE=x=y\n");
    EXPECT_EQ(map.value("A"), "1");
    EXPECT_FALSE(map.contains("B"));
    EXPECT_EQ(map.value("C"), "three");
    EXPECT_EQ(map.value("D"), "four");
    EXPECT_EQ(map.value("E"), "x=y");
    EXPECT_EQ(map.size(), 4);
}

TEST(DotEnvTest, MissingFileThrows)
{
    EXPECT_THROW(DotEnv::load("/nonexistent/.env"), std::runtime_error);
}

} // namespace
