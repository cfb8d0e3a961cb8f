/*
 * Follows a theme mode from the shared notifier to a shown window: the controller's applied
 * brightness, the application palette, the logo, the painted page and the fade between two looks.
 * The fixture stands in for the desktop with an application property and gives the providers a
 * store in a temporary directory, so a test starts in system mode on a light desktop. The view
 * tests then set a mode through the notifier, check the controller at once and wait for what the
 * view shows later. Properties and providers are process-wide, so the desktop scheme and the
 * override are cleared after each test.
 */
#include "plugins/preferences/json_preferences.h"
#include "tests/support/build_paths.h"
#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "theme/system_brightness.h"
#include "theme/theme_cross_fade.h"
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
#include <QTest>
#include <QVariantAnimation>

#include <gtest/gtest.h>

namespace {

using yorv::test::artifactsDir;

class ThemeViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Assets as the build lays them out beside app.so.
        qApp->setProperty("yorvAssetsPath", yorv::test::buildDir() + QStringLiteral("/data"));
        // A known light desktop, set before a controller exists; the Light expected in system mode
        // rests on it, whatever the machine itself uses.
        qApp->setProperty("yorvDesktopColorScheme", QStringLiteral("light"));
        SystemBrightness::instance();
        m_preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath("preferences.json"));
        // Reading themeNotifierProvider() without an override throws UnimplementedError, so this
        // has to come before a test sets a mode.
        sharedPreferencesProvider().overrideWith(m_preferences);
    }
    void TearDown() override
    {
        sharedPreferencesProvider().reset();
        // An invalid QVariant removes a dynamic property altogether, so the scheme does not leak
        // into later tests.
        qApp->setProperty("yorvDesktopColorScheme", QVariant());
    }

    QTemporaryDir m_dir;
    // Declared after m_dir and so destroyed before it: the fixture lets go of the store before the
    // directory is deleted.
    std::shared_ptr<yorv::plugins::JsonPreferences> m_preferences;
};

TEST_F(ThemeViewTest, LogoFollowsTheModeAndInSystemModeTheDesktop)
{
    StartupPlaceholder view;
    ThemeController controller;
    view.resize(640, 360);
    view.show();

    // Nothing is stored yet, which means system mode, and the desktop is light.
    EXPECT_EQ(controller.applied(), Brightness::Light);
    EXPECT_EQ(AppTheme::getLogoAsset(&view), QStringLiteral("assets/yorvblack512.png"));
    EXPECT_EQ(view.logoAsset(), QStringLiteral("assets/yorvblack512.png"));

    yorv::test::runTask(themeNotifierProvider().read().setThemeMode(ThemeMode::Dark));
    EXPECT_EQ(controller.applied(), Brightness::Dark);
    // The controller has switched by the time the task ends, while the view's logo is given time
    // to catch up.
    ASSERT_TRUE(yorv::test::waitUntil([&] { return view.logoAsset() == u"assets/yorvwhite512.png"; }));

    // System mode follows the desktop, also when it changes.
    yorv::test::runTask(themeNotifierProvider().read().setThemeMode(ThemeMode::System));
    EXPECT_EQ(controller.applied(), Brightness::Light);
    qApp->setProperty("yorvDesktopColorScheme", QStringLiteral("dark"));
    // Checked without waiting: the change must reach the controller within the setProperty call
    // itself.
    EXPECT_EQ(controller.applied(), Brightness::Dark);
    ASSERT_TRUE(yorv::test::waitUntil([&] { return view.logoAsset() == u"assets/yorvwhite512.png"; }));
}

TEST_F(ThemeViewTest, StoredDarkGivesTheDarkThemeFromTheStart)
{
    // The notifier takes its mode from the store when it is created, so the value must be written
    // before the controller and providers are used.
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
        // A grab during the fade would show a blend of both looks. For Light on the light desktop
        // there is no fade, and the wait ends at once.
        ASSERT_TRUE(yorv::test::waitUntil([&] { return view.findChild<ThemeCrossFade*>() == nullptr; }));
        const QImage shot = view.grab().toImage();
        const bool dark = mode == ThemeMode::Dark;
        EXPECT_EQ(shot.pixelColor(4, 4), dark ? QColor(QRgb(0x121212)) : QColor(QRgb(0xFFFFFF)));
        const QString name = dark ? QStringLiteral("root_view_dark.png") : QStringLiteral("root_view_light.png");
        EXPECT_TRUE(shot.save(QDir(artifactsDir()).filePath(name)));
    }
}

// A change of theme blends the old look into the new one over 200 ms; the
// first theme and a mode that keeps the brightness show no fade.
TEST_F(ThemeViewTest, AChangeOfThemeCrossFadesTheWindow)
{
    StartupPlaceholder view;
    ThemeController controller;
    view.resize(320, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.findChild<ThemeCrossFade*>(), nullptr);
    const auto corner = [&] { return view.grab().toImage().pixelColor(4, 4); };
    ASSERT_EQ(corner(), QColor(QRgb(0xFFFFFF)));

    yorv::test::runTask(themeNotifierProvider().read().setThemeMode(ThemeMode::Dark));
    // The fade is a child of the view and is there as soon as the mode has been set; its absence
    // later tells that it is over.
    auto* fade = view.findChild<ThemeCrossFade*>();
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(fade->fade()->duration(), ThemeCrossFade::kDurationMs);
    EXPECT_TRUE(fade->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(fade->geometry(), view.rect());
    // Driven through the fade: the old white, halfway grey, then the new dark.
    const struct {
        int ms;
        // Bounds for the corner's red channel, which stands for all three as both pages are grey.
        // A straight blend from 255 to 0x12, which is 18, gives about 137 at 100 ms and 30 at 190
        // ms.
        int low;
        int high;
    } steps[] = {{0, 250, 255}, {100, 125, 150}, {190, 18, 45}};
    // Paused, the fade moves only by setCurrentTime, not by the time the grabs take. The last step
    // stays short of 200 ms because reaching the end would stop the animation.
    fade->fade()->pause();
    for (const auto& step : steps) {
        fade->fade()->setCurrentTime(step.ms);
        const int red = corner().red();
        EXPECT_GE(red, step.low) << step.ms;
        EXPECT_LE(red, step.high) << step.ms;
    }
    fade->fade()->resume();
    ASSERT_TRUE(yorv::test::waitUntil([&] { return view.findChild<ThemeCrossFade*>() == nullptr; }));
    EXPECT_EQ(corner(), QColor(QRgb(0x121212)));

    // System mode on a dark desktop keeps the dark look: nothing to fade.
    qApp->setProperty("yorvDesktopColorScheme", QStringLiteral("dark"));
    yorv::test::runTask(themeNotifierProvider().read().setThemeMode(ThemeMode::System));
    EXPECT_EQ(controller.applied(), Brightness::Dark);
    // No wait is needed here, since the earlier fade was present right after its mode was set.
    EXPECT_EQ(view.findChild<ThemeCrossFade*>(), nullptr);
}

} // namespace
