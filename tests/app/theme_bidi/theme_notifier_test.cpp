#include "plugins/preferences/json_preferences.h"
#include "theme/app_theme.h"
#include "widgets/image_picker/line_icons.h"
#include "theme/theme_notifier.h"
#include "theme/theme_providers.h"
#include "tests/support/text_contrast.h"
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

// Secondary texts at body size read at 4.5:1 on the grounds they are drawn
// on, in both themes: previews, times, subtitles and captions on the page,
// the surface and the cards and fields; an empty field's hint on its fill;
// the palette's muted text (Mid) of the sign-in and key pages; a badge's
// text on the highest container. The outline grey stays for lines.
TEST(AppThemeColors, SecondaryTextsReadOnTheirGrounds)
{
    for (const ThemeData& theme : {AppTheme::lightTheme(), AppTheme::darkTheme()}) {
        const AppColorScheme& c = theme.colorScheme;
        const std::string name = c.brightness == Brightness::Dark ? "dark " : "light ";
        const struct {
            const char* what;
            QColor ink;
            QColor ground;
        } pairs[] = {
            {"secondary text on the page", c.secondaryText, c.background},
            {"secondary text on the surface", c.secondaryText, c.surface},
            {"secondary text on a card", c.secondaryText, c.surfaceContainer},
            {"hint on a field", theme.palette.color(QPalette::PlaceholderText), c.surfaceContainer},
            {"muted label on the page", theme.palette.color(QPalette::Mid), c.background},
            {"badge text", AppTheme::secondaryTextOn(c, c.surfaceContainerHighest), c.surfaceContainerHighest},
        };
        for (const auto& pair : pairs)
            EXPECT_GE(yorv::test::contrastRatio(pair.ink, pair.ground), 4.5)
                << name << pair.what << ": " << pair.ink.name().toStdString() << " on "
                << pair.ground.name().toStdString();
        // The nearest grey that reads: one step back toward the outline, a
        // card's text would not.
        const int back = c.brightness == Brightness::Dark ? -1 : 1;
        const int v = c.secondaryText.red() + back;
        EXPECT_LT(yorv::test::contrastRatio(QColor(v, v, v), c.surfaceContainer), 4.5) << name;
        EXPECT_EQ(c.outline, QColor(QRgb(0x808080))) << name;
    }
    // On a ground where it already reads, a badge keeps the scheme's grey.
    const AppColorScheme light = AppTheme::lightTheme().colorScheme;
    EXPECT_EQ(AppTheme::secondaryTextOn(light, light.background), light.secondaryText);
    // A selected row's 9 % black over white.
    QColor wash(Qt::black);
    wash.setAlphaF(0.09f);
    EXPECT_EQ(AppTheme::washedOver(wash, QColor(Qt::white)), QColor(QRgb(0xE8E8E8)));
}

// Coloured texts and the grounds of white text read at 4.5:1 in both themes,
// each in the hue it was drawn in: error texts beside fields and on cards,
// a fair and a strong password, white on the error and success notices, a
// failed message's text and its 70 % time, and a faded red washed over the
// composer. Each moved only as far as it has to.
TEST(AppThemeColors, ColouredTextsReadInTheirOwnHue)
{
    const auto hueOf = [](const QColor& colour) { return colour.toHsl().hslHueF() * 360.0; };
    for (const ThemeData& theme : {AppTheme::lightTheme(), AppTheme::darkTheme()}) {
        const AppColorScheme& c = theme.colorScheme;
        const std::string name = c.brightness == Brightness::Dark ? "dark " : "light ";
        QColor fadedRed = c.error;
        fadedRed.setAlphaF(0.7f);
        QColor failedTime = c.onError;
        failedTime.setAlphaF(0.7f);
        const struct {
            const char* what;
            QColor ink;
            QColor ground;
            QColor hue; // the colour whose hue the moved one keeps
        } pairs[] = {
            {"error text on the page", c.errorText, c.background, kErrorRed},
            {"error text on the surface", c.errorText, c.surface, kErrorRed},
            {"error text on a card", c.errorText, c.surfaceContainer, kErrorRed},
            {"fair password on a card", c.warningText, c.surfaceContainer, kWarningOrange},
            {"strong password on a card", c.successText, c.surfaceContainer, kSuccessGreen},
            {"white on an error notice", Qt::white, c.errorFill, kErrorRed},
            {"white on a success notice", Qt::white, c.successFill, kSuccessGreen},
            {"a failed message's text", c.onError, c.failedBubble, kErrorRed},
            {"a failed message's time", AppTheme::washedOver(failedTime, c.failedBubble), c.failedBubble, kErrorRed},
            {"a faded red on the composer", AppTheme::readableOn(fadedRed, {c.surface}), c.surface,
             AppTheme::washedOver(fadedRed, c.surface)},
        };
        for (const auto& pair : pairs) {
            SCOPED_TRACE(name + pair.what + ": " + pair.ink.name().toStdString() + " on " + pair.ground.name().toStdString());
            EXPECT_GE(yorv::test::contrastRatio(pair.ink, pair.ground), 4.5);
            const QColor coloured = pair.ink.toHsl().hslSaturationF() > 0.2f ? pair.ink : pair.ground;
            EXPECT_NEAR(hueOf(coloured), hueOf(pair.hue), 3.0);
        }
        // Just far enough: the error red three steps of lightness back
        // toward where it started no longer reads on a card.
        const QColor hsl = c.errorText.toHsl();
        const float back = c.brightness == Brightness::Dark ? -3.0f / 255 : 3.0f / 255;
        const QColor before = QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), hsl.lightnessF() + back);
        EXPECT_LT(yorv::test::contrastRatio(before, c.surfaceContainer), 4.5) << name;
        EXPECT_EQ(c.error, kErrorRed) << name;
    }
    // A colour that already reads is left as it is.
    EXPECT_EQ(AppTheme::readableOn(kWarningOrange, {QColor(QRgb(0x121212))}), kWarningOrange);
    EXPECT_EQ(AppTheme::groundUnder(QColor(Qt::black), Qt::white), QColor(Qt::black));
}

// One red for every error and failure: the themes', the fixed failure
// colour of the notices and icons; the error texts' style takes that red
// moved to read, the theme's error text colour.
TEST(AppThemeColors, OneErrorRedEverywhere)
{
    EXPECT_EQ(AppTheme::darkTheme().colorScheme.error, AppTheme::lightTheme().colorScheme.error);
    EXPECT_EQ(StateColours::kRed, AppTheme::lightTheme().colorScheme.error);
    EXPECT_EQ(kErrorRed, AppTheme::lightTheme().colorScheme.error);
    for (const ThemeData& theme : {AppTheme::lightTheme(), AppTheme::darkTheme()})
        EXPECT_TRUE(theme.styleSheet.contains(QStringLiteral("errorText\"] { color: ")
                                              + theme.colorScheme.errorText.name()));
}

TEST(AppThemeLogo, BlackOnLightWhiteOnDark)
{
    EXPECT_EQ(AppTheme::getLogoAsset(Brightness::Light), QStringLiteral("assets/yorvblack512.png"));
    EXPECT_EQ(AppTheme::getLogoAsset(Brightness::Dark), QStringLiteral("assets/yorvwhite512.png"));
}

} // namespace
