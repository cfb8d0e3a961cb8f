/*
 * Checks which values the Supabase settings take, which .env file is chosen, and how .env text is
 * parsed. AppConfig and DotEnv keep their state between calls, so the fixture resets both before
 * and after each of its tests. A value from the text shows through only after two steps: loading
 * it into DotEnv, then calling markEnvLoaded. The settings-file test instead works on real files
 * in a temporary folder and steers the lookup through HOME and XDG_CONFIG_HOME.
 */
#include "core/app_config.h"
#include "core/dot_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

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
    // The reader holds both keys here, but markEnvLoaded has not been called, so neither value may
    // be used yet.
    DotEnv::loadFromText("SUPABASE_URL=http://example.test\nSUPABASE_ANON_KEY=abc\n");
    EXPECT_EQ(AppConfig::supabaseUrl(), AppConfig::fallbackSupabaseUrl());
    EXPECT_EQ(AppConfig::supabaseAnonKey(), AppConfig::fallbackSupabaseAnonKey());
}

TEST_F(AppConfigTest, EachKeyFallsBackOnItsOwn)
{
    // Only the URL is missing, so only the URL falls back. The double quotes are not part of the
    // value.
    DotEnv::loadFromText("# comment\nSUPABASE_ANON_KEY=\"from-file\"\n");
    AppConfig::markEnvLoaded();
    EXPECT_EQ(AppConfig::supabaseUrl(), AppConfig::fallbackSupabaseUrl());
    EXPECT_EQ(AppConfig::supabaseAnonKey(), QStringLiteral("from-file"));
}

TEST_F(AppConfigTest, EmptyValueIsKeptNotReplaced)
{
    // A key that is present with nothing after the equals sign counts as set, unlike a missing
    // key.
    DotEnv::loadFromText("SUPABASE_URL=\n");
    AppConfig::markEnvLoaded();
    EXPECT_EQ(AppConfig::supabaseUrl(), QString());
}

TEST_F(AppConfigTest, UnloadedReaderMeansFallbackEvenWhenMarked)
{
    // Marked but never loaded: env() throws, yet the getter must answer with the fallback and not
    // pass the exception on.
    AppConfig::markEnvLoaded();
    EXPECT_THROW(DotEnv::env(), DotEnv::NotInitializedError);
    EXPECT_EQ(AppConfig::supabaseUrl(), AppConfig::fallbackSupabaseUrl());
}

// A variable set for one scope, and put back as it was.
class ScopedVariable {
public:
    // The old value is read in the initialiser list, before set() overwrites it. Only the pointer
    // to the name is kept, so the name must outlive the object; string literals do.
    ScopedVariable(const char* name, const std::optional<QByteArray>& value)
        : m_name(name), m_old(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt)
    {
        set(value);
    }
    ~ScopedVariable() { set(m_old); }

private:
    void set(const std::optional<QByteArray>& value)
    {
        // No value removes the variable, while an empty array sets it to empty text. The cases
        // below rely on that difference.
        if (value)
            qputenv(m_name, *value);
        else
            qunsetenv(m_name);
    }
    const char* m_name;
    std::optional<QByteArray> m_old;
};

bool writeFile(const QString& path)
{
    // Creates the parent folders too, so writing ".env/inner" turns .env itself into a folder,
    // which the last case needs.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("SUPABASE_URL=http://example.test\n") > 0;
}

TEST(AppConfigSettingsFile, ProgramsOwnThenTheUsersConfigThenNone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    const QString config = dir.filePath(QStringLiteral("config"));
    const QString programEnv = dir.filePath(QStringLiteral("data/.env"));
    const QString userEnv = config + QStringLiteral("/yorv_messenger/.env");
    const QString homeEnv = home + QStringLiteral("/.config/yorv_messenger/.env");
    struct Case {
        const char* name;
        std::optional<QByteArray> configHome;
        QStringList present; // files written for the case
        QString expected;
    };
    // Where both files exist, the order decides. The relative case also writes userEnv, so picking
    // homeEnv shows that "config" was not used as the base folder.
    const QList<Case> cases{
        {"both: the program's own wins", QFile::encodeName(config), {programEnv, userEnv}, programEnv},
        {"the program's own alone", QFile::encodeName(config), {programEnv}, programEnv},
        {"installed: the user's config", QFile::encodeName(config), {userEnv}, userEnv},
        {"neither: the built-in settings", QFile::encodeName(config), {}, QString()},
        {"XDG_CONFIG_HOME unset: ~/.config", std::nullopt, {homeEnv}, homeEnv},
        {"XDG_CONFIG_HOME empty: ~/.config", QByteArray(), {homeEnv}, homeEnv},
        {"XDG_CONFIG_HOME relative: ~/.config", QByteArray("config"), {homeEnv, userEnv}, homeEnv},
        {"a folder named .env is no file", QFile::encodeName(config), {userEnv + QStringLiteral("/inner")}, QString()},
    };
    const ScopedVariable homeVariable("HOME", QFile::encodeName(home));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files of the previous case must go first: the data/.env left by the second case would
        // otherwise win in the third, which expects userEnv.
        for (const QString& folder : {dir.filePath(QStringLiteral("data")), config, home})
            QDir(folder).removeRecursively();
        for (const QString& file : c.present)
            ASSERT_TRUE(writeFile(file)) << file.toStdString();
        // Declared inside the loop, so the variable is put back before the next case sets its own
        // value.
        const ScopedVariable configHome("XDG_CONFIG_HOME", c.configHome);
        EXPECT_EQ(AppConfig::settingsFile(programEnv), c.expected);
    }
}

TEST(DotEnvTest, ParsesCommentsQuotesAndExport)
{
    // The comment line and the line without an equals sign add no entry, which leaves four.
    // Splitting happens at the first equals sign, so E keeps "x=y".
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
