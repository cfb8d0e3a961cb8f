#include "plugins/preferences/json_preferences.h"
#include "theme/app_theme.h"
#include "widgets/image_picker/line_icons.h"
#include "theme/theme_notifier.h"
#include "theme/theme_providers.h"
#include "tests/support/wait.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class ThemeNotifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_preferences = openStore();
    }
    void TearDown() override { sharedPreferencesProvider().reset(); }

    std::shared_ptr<yorv::plugins::JsonPreferences> openStore() const
    {
        return std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath(QStringLiteral("preferences.json")));
    }

    QTemporaryDir m_dir;
    std::shared_ptr<yorv::plugins::JsonPreferences> m_preferences;
};

struct StoredCase {
    const char* name;
    std::optional<QString> stored;
    ThemeMode expected;
    const char* label;
};

class StoredThemeMode : public ThemeNotifierTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredThemeMode, IsTakenAtCreation)
{
    if (GetParam().stored) {
        ASSERT_TRUE(m_preferences->setString(QStringLiteral("theme_mode"), *GetParam().stored));
    }
    const ThemeNotifier notifier(m_preferences);
    EXPECT_EQ(notifier.state(), GetParam().expected);
    EXPECT_EQ(notifier.themeModeString(), QString::fromUtf8(GetParam().label));
}

INSTANTIATE_TEST_SUITE_P(Table, StoredThemeMode, ::testing::Values(
    StoredCase{"absent", std::nullopt, ThemeMode::System, "System Default"},
    StoredCase{"system", QStringLiteral("system"), ThemeMode::System, "System Default"},
    StoredCase{"light", QStringLiteral("light"), ThemeMode::Light, "Light"},
    StoredCase{"dark", QStringLiteral("dark"), ThemeMode::Dark, "Dark"},
    StoredCase{"other_case", QStringLiteral("Dark"), ThemeMode::System, "System Default"},
    StoredCase{"unknown", QStringLiteral("sepia"), ThemeMode::System, "System Default"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThemeNotifierTest, SetThemeModeNotifiesAtOnceAndPersists)
{
    ThemeNotifier notifier(m_preferences);
    QSignalSpy changes(&notifier, &ThemeNotifier::stateChanged);
    yorv::test::runTask(notifier.setThemeMode(ThemeMode::Dark));
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.at(0).at(0).value<ThemeMode>(), ThemeMode::Dark);
    EXPECT_EQ(m_preferences->getString(QStringLiteral("theme_mode")), QStringLiteral("dark"));

    // A new process sees the stored choice.
    EXPECT_EQ(ThemeNotifier(openStore()).state(), ThemeMode::Dark);

    yorv::test::runTask(notifier.setThemeMode(ThemeMode::System));
    EXPECT_EQ(m_preferences->getString(QStringLiteral("theme_mode")), QStringLiteral("system"));
    yorv::test::runTask(notifier.setThemeMode(ThemeMode::Light));
    EXPECT_EQ(openStore()->getString(QStringLiteral("theme_mode")), QStringLiteral("light"));
}

TEST_F(ThemeNotifierTest, ProvidersNeedTheOverrideAndFollowTheNotifier)
{
    EXPECT_THROW(sharedPreferencesProvider().read(), SharedPreferencesProvider::UnimplementedError);
    EXPECT_THROW(themeNotifierProvider().read(), SharedPreferencesProvider::UnimplementedError);

    ASSERT_TRUE(m_preferences->setString(QStringLiteral("theme_mode"), QStringLiteral("dark")));
    sharedPreferencesProvider().overrideWith(m_preferences);
    ThemeNotifier& notifier = themeNotifierProvider().read();
    EXPECT_EQ(&themeNotifierProvider().read(), &notifier);
    EXPECT_EQ(notifier.state(), ThemeMode::Dark);
    EXPECT_EQ(themeModeStringProvider().read(), QStringLiteral("Dark"));

    QSignalSpy texts(&themeModeStringProvider(), &ThemeModeStringProvider::changed);
    yorv::test::runTask(notifier.setThemeMode(ThemeMode::Light));
    ASSERT_EQ(texts.count(), 1);
    EXPECT_EQ(texts.at(0).at(0).toString(), QStringLiteral("Light"));
}

TEST(AppThemeColors, AreMonochromeInBothThemes)
{
    const AppColorScheme light = AppTheme::lightTheme().colorScheme;
    const AppColorScheme dark = AppTheme::darkTheme().colorScheme;
    EXPECT_EQ(light.brightness, Brightness::Light);
    EXPECT_EQ(light.primary, QColor(QRgb(0x000000)));
    EXPECT_EQ(light.onPrimary, QColor(QRgb(0xFFFFFF)));
    EXPECT_EQ(light.surfaceContainer, QColor(QRgb(0xF5F5F5)));
    EXPECT_EQ(light.background, QColor(QRgb(0xFFFFFF)));
    EXPECT_EQ(dark.brightness, Brightness::Dark);
    EXPECT_EQ(dark.primary, QColor(QRgb(0xFFFFFF)));
    EXPECT_EQ(dark.onError, QColor(QRgb(0x000000)));
    EXPECT_EQ(dark.surfaceContainer, QColor(QRgb(0x2A2A2A)));
    EXPECT_EQ(dark.surfaceContainerHighest, QColor(QRgb(0x3A3A3A)));
    EXPECT_EQ(dark.background, QColor(QRgb(0x121212)));
    // Own media bubbles stand on the primary container: black on light, white on dark.
    EXPECT_EQ(light.primaryContainer, QColor(QRgb(0x000000)));
    EXPECT_EQ(light.onPrimaryContainer, QColor(QRgb(0xFFFFFF)));
    EXPECT_EQ(dark.primaryContainer, QColor(QRgb(0xFFFFFF)));
    EXPECT_EQ(dark.onPrimaryContainer, QColor(QRgb(0x000000)));
    EXPECT_EQ(light.error, QColor(QRgb(0xF44336)));
    EXPECT_EQ(dark.outline, QColor(QRgb(0x808080)));
    EXPECT_EQ(AppTheme::darkTheme().palette.color(QPalette::Window), QColor(QRgb(0x121212)));
    EXPECT_TRUE(AppTheme::lightTheme().styleSheet.contains(QStringLiteral("border-radius: 12px")));
}

// One red for every error and failure: the themes', the fixed failure
// colour of the notices and icons, and the error texts' style.
TEST(AppThemeColors, OneErrorRedEverywhere)
{
    EXPECT_EQ(AppTheme::darkTheme().colorScheme.error, AppTheme::lightTheme().colorScheme.error);
    EXPECT_EQ(StateColours::kRed, AppTheme::lightTheme().colorScheme.error);
    EXPECT_EQ(kErrorRed, AppTheme::lightTheme().colorScheme.error);
    for (const ThemeData& theme : {AppTheme::lightTheme(), AppTheme::darkTheme()})
        EXPECT_TRUE(theme.styleSheet.contains(QStringLiteral("errorText\"] { color: ") + kErrorRed.name()));
}

TEST(AppThemeLogo, BlackOnLightWhiteOnDark)
{
    EXPECT_EQ(AppTheme::getLogoAsset(Brightness::Light), QStringLiteral("assets/yorvblack512.png"));
    EXPECT_EQ(AppTheme::getLogoAsset(Brightness::Dark), QStringLiteral("assets/yorvwhite512.png"));
}

} // namespace
