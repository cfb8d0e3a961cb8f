#include "plugins/preferences/json_preferences.h"
#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "theme/system_brightness.h"
#include "theme/theme_controller.h"
#include "theme/theme_providers.h"
#include "widgets/engine_binding.h"
#include "widgets/startup_placeholder.h"
#include "tests/support/artifacts.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using yorv::test::artifactsDir;

class ThemeViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Assets as the build lays them out beside app.so.
        qApp->setProperty("yorvAssetsPath", QStringLiteral(YORV_BUILD_DIR "/data"));
        qApp->setProperty("yorvDesktopColorScheme", QStringLiteral("light"));
        SystemBrightness::instance();
        m_preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath("preferences.json"));
        sharedPreferencesProvider().overrideWith(m_preferences);
    }
    void TearDown() override
    {
        sharedPreferencesProvider().reset();
        qApp->setProperty("yorvDesktopColorScheme", QVariant());
    }

    QTemporaryDir m_dir;
    std::shared_ptr<yorv::plugins::JsonPreferences> m_preferences;
};

TEST_F(ThemeViewTest, LogoFollowsTheModeAndInSystemModeTheDesktop)
{
    StartupPlaceholder view;
    ThemeController controller;
    view.resize(640, 360);
    view.show();

    EXPECT_EQ(controller.applied(), Brightness::Light);
    EXPECT_EQ(AppTheme::getLogoAsset(&view), QStringLiteral("assets/yorvblack512.png"));
    EXPECT_EQ(view.logoAsset(), QStringLiteral("assets/yorvblack512.png"));

    yorv::test::runTask(themeNotifierProvider().read().setThemeMode(ThemeMode::Dark));
    EXPECT_EQ(controller.applied(), Brightness::Dark);
    ASSERT_TRUE(yorv::test::waitUntil([&] { return view.logoAsset() == u"assets/yorvwhite512.png"; }));

    // System mode follows the desktop, also when it changes.
    yorv::test::runTask(themeNotifierProvider().read().setThemeMode(ThemeMode::System));
    EXPECT_EQ(controller.applied(), Brightness::Light);
    qApp->setProperty("yorvDesktopColorScheme", QStringLiteral("dark"));
    EXPECT_EQ(controller.applied(), Brightness::Dark);
    ASSERT_TRUE(yorv::test::waitUntil([&] { return view.logoAsset() == u"assets/yorvwhite512.png"; }));
}

TEST_F(ThemeViewTest, StoredDarkGivesTheDarkThemeFromTheStart)
{
    ASSERT_TRUE(m_preferences->setString(QStringLiteral("theme_mode"), QStringLiteral("dark")));
    sharedPreferencesProvider().overrideWith(m_preferences);
    ThemeController controller;
    EXPECT_EQ(controller.applied(), Brightness::Dark);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(QRgb(0x121212)));
    EXPECT_EQ(themeModeStringProvider().read(), QStringLiteral("Dark"));
}

TEST_F(ThemeViewTest, LogoAssetsExistBesideTheApplication)
{
    for (const auto brightness : {Brightness::Light, Brightness::Dark}) {
        const QImage logo(EngineBinding::assetPath(AppTheme::getLogoAsset(brightness)));
        ASSERT_FALSE(logo.isNull());
        EXPECT_EQ(logo.size(), QSize(512, 512));
        EXPECT_TRUE(logo.hasAlphaChannel());
    }
}

TEST_F(ThemeViewTest, ScreenshotsOfTheRootViewInLightAndDark)
{
    StartupPlaceholder view;
    ThemeController controller;
    view.resize(1280, 720);
    view.show();
    for (const auto mode : {ThemeMode::Light, ThemeMode::Dark}) {
        yorv::test::runTask(themeNotifierProvider().read().setThemeMode(mode));
        QApplication::processEvents();
        const QImage shot = view.grab().toImage();
        const bool dark = mode == ThemeMode::Dark;
        EXPECT_EQ(shot.pixelColor(4, 4), dark ? QColor(QRgb(0x121212)) : QColor(QRgb(0xFFFFFF)));
        const QString name = dark ? QStringLiteral("root_view_dark.png") : QStringLiteral("root_view_light.png");
        EXPECT_TRUE(shot.save(QDir(artifactsDir()).filePath(name)));
    }
}

} // namespace
