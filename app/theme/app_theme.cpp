/*
 * Builds the light and dark themes from two fixed colour tables and derives from them the text and
 * fill colours that must stay readable. A table first passes through the contrast step, which
 * fills the derived roles, and only then becomes a palette and a style sheet. The contrast work
 * rests on two searches: one walks a grey toward the text colour, the other moves a colour's
 * lightness while keeping its hue. The same searches serve callers that need a readable colour for
 * a ground of their own. No state is kept here; applying a theme changes the application's palette
 * and style sheet.
 */
#include "theme/app_theme.h"

#include "theme/button_style.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace {

// Fills the base roles only. The text, fill and failed-bubble roles stay invalid colours until
// withReadableColours sets them.
AppColorScheme lightColors()
{
    AppColorScheme c;
    c.brightness = Brightness::Light;
    c.primary = QColor(QRgb(0x000000));
    c.onPrimary = QColor(QRgb(0xFFFFFF));
    // Copies the value, so each container role has to be assigned after the role it mirrors.
    c.primaryContainer = c.primary;
    c.onPrimaryContainer = c.onPrimary;
    c.secondary = QColor(QRgb(0x000000));
    c.onSecondary = QColor(QRgb(0xFFFFFF));
    c.error = kErrorRed;
    c.onError = QColor(QRgb(0xFFFFFF));
    c.secondaryContainer = c.secondary;
    c.onSecondaryContainer = c.onSecondary;
    c.errorContainer = c.error;
    c.onErrorContainer = c.onError;
    c.surface = QColor(QRgb(0xFFFFFF));
    c.onSurface = QColor(QRgb(0x000000));
    c.surfaceContainer = QColor(QRgb(0xF5F5F5));
    c.surfaceContainerHighest = QColor(QRgb(0xE0E0E0));
    c.outline = QColor(QRgb(0x808080));
    c.inversePrimary = QColor(QRgb(0xFFFFFF));
    c.background = QColor(QRgb(0xFFFFFF));
    c.onBackground = QColor(QRgb(0x000000));
    return c;
}

AppColorScheme darkColors()
{
    AppColorScheme c;
    c.brightness = Brightness::Dark;
    c.primary = QColor(QRgb(0xFFFFFF));
    c.onPrimary = QColor(QRgb(0x000000));
    c.primaryContainer = c.primary;
    c.onPrimaryContainer = c.onPrimary;
    c.secondary = QColor(QRgb(0xFFFFFF));
    c.onSecondary = QColor(QRgb(0x000000));
    c.error = kErrorRed;
    // Black here but white in the light table, so the failed bubble is lightened in this theme and
    // darkened in the other.
    c.onError = QColor(QRgb(0x000000));
    c.secondaryContainer = c.secondary;
    c.onSecondaryContainer = c.onSecondary;
    c.errorContainer = c.error;
    c.onErrorContainer = c.onError;
    c.surface = QColor(QRgb(0x000000));
    c.onSurface = QColor(QRgb(0xFFFFFF));
    // Lighter than the table's #1A1A1A and #2A2A2A: a received bubble on the
    // #121212 page stands about 9 % above it in lightness (a media bubble
    // about 15 %), as the dark themes of other messengers do, instead of
    // all but vanishing.
    c.surfaceContainer = QColor(QRgb(0x2A2A2A));
    c.surfaceContainerHighest = QColor(QRgb(0x3A3A3A));
    c.outline = QColor(QRgb(0x808080));
    c.inversePrimary = QColor(QRgb(0x000000));
    c.background = QColor(QRgb(0x121212));
    c.onBackground = QColor(QRgb(0xFFFFFF));
    return c;
}

// Body text reads at 4.5:1 or more against its ground (WCAG 2, level AA).
constexpr double kBodyTextContrast = 4.5;

// Gives 0 for black and 1 for white. Alpha is ignored, so a translucent colour must be flattened
// with washedOver first.
double relativeLuminance(const QColor& colour)
{
    const auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.red()) + 0.7152 * channel(colour.green()) + 0.0722 * channel(colour.blue());
}

// The order of the arguments does not matter. The result runs from 1 for equal colours to 21 for
// black on white: 1.05 / 0.05.
double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The first colour on the way from `start` to `ink`, one step of each
// channel at a time, that reads at body size on every ground; `ink` when
// none before it does.
QColor nearestReadable(const QColor& start, const QColor& ink, std::initializer_list<QColor> grounds)
{
    // A channel that has arrived stays put, so channels with different distances finish at
    // different times and the walk takes at most 255 steps.
    const auto toward = [](int from, int to) { return from < to ? from + 1 : from > to ? from - 1 : from; };
    QColor colour = start;
    // Ends by equality, which in QColor also compares the alpha and the colour model, so `ink`
    // must be an opaque RGB colour. In the light theme #808080 gives only about 3.6:1 on #F5F5F5;
    // the walk stops at #707070 with about 4.54:1, as #717171 still falls just short.
    while (colour != ink) {
        const bool reads = std::all_of(grounds.begin(), grounds.end(), [&](const QColor& ground) {
            return contrastRatio(colour, ground) >= kBodyTextContrast;
        });
        if (reads)
            return colour;
        colour = QColor(toward(colour.red(), ink.red()), toward(colour.green(), ink.green()),
                        toward(colour.blue(), ink.blue()));
    }
    return ink;
}

// Where black and white read equally well: lighter grounds take darker ink.
constexpr double kMidLuminance = 0.179;

// The colour with its hue and saturation kept and its lightness stepped
// toward black or white until `reads` holds; black or white at the end.
template<typename Reads>
QColor movedLightness(const QColor& start, bool darker, Reads reads)
{
    const QColor hsl = start.toHsl();
    // Qt reports a hue of -1 for greys; 0 does as well, because their saturation is 0.
    const float hue = std::max(0.0f, hsl.hslHueF());
    const float saturation = hsl.hslSaturationF();
    constexpr float kStep = 1.0f / 255.0f;
    QColor colour = start;
    // The start colour is tested before any step, so one that already reads comes back unchanged.
    // Lightness is tracked apart from the colour, which keeps the rounding to 8 bits from adding
    // up over the steps.
    for (float lightness = hsl.lightnessF(); !reads(colour);) {
        if ((darker && lightness <= 0.0f) || (!darker && lightness >= 1.0f))
            break;
        lightness = std::clamp(lightness + (darker ? -kStep : kStep), 0.0f, 1.0f);
        // Going through rgb() rounds to the 8-bit colour that is actually shown, so `reads` judges
        // that one and not a finer value.
        colour = QColor(QColor::fromHslF(hue, saturation, lightness).rgb());
    }
    return colour;
}

AppColorScheme withReadableColours(AppColorScheme c)
{
    // The walk starts at the outline, so that role, the text colour and the three grounds must be
    // set before this call.
    c.secondaryText = nearestReadable(c.outline, c.onSurface, {c.background, c.surface, c.surfaceContainer});
    const auto onPages = [&c](const QColor& hue) {
        return AppTheme::readableOn(hue, {c.background, c.surface, c.surfaceContainer});
    };
    c.errorText = onPages(c.error);
    c.warningText = onPages(kWarningOrange);
    c.successText = onPages(kSuccessGreen);
    // White on the plain error red gives about 3.7:1 and on the green about 4.1:1, so both fills
    // come out darker than their source colours.
    c.errorFill = AppTheme::groundUnder(c.error, Qt::white);
    c.successFill = AppTheme::groundUnder(kSuccessGreen, Qt::white);
    // Tests the weaker 70 % text, which covers the full-strength text too. In the dark theme solid
    // black on the red gives about 5.7:1, but at 70 % only about 4.1:1, so the red is lightened.
    c.failedBubble = AppTheme::groundUnder(c.error, c.onError, 0.7);
    return c;
}

QPalette paletteFor(const AppColorScheme& c)
{
    QPalette p;
    // Active and inactive windows get the same colours, so losing the focus does not change the
    // look.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, c.background);
        p.setColor(group, QPalette::WindowText, c.onBackground);
        p.setColor(group, QPalette::Base, c.surface);
        p.setColor(group, QPalette::AlternateBase, c.surfaceContainer);
        p.setColor(group, QPalette::Text, c.onSurface);
        p.setColor(group, QPalette::PlaceholderText, c.secondaryText);
        p.setColor(group, QPalette::Button, c.primary);
        p.setColor(group, QPalette::ButtonText, c.onPrimary);
        p.setColor(group, QPalette::BrightText, c.error);
        p.setColor(group, QPalette::Highlight, c.primary);
        p.setColor(group, QPalette::HighlightedText, c.onPrimary);
        p.setColor(group, QPalette::ToolTipBase, c.surfaceContainerHighest);
        p.setColor(group, QPalette::ToolTipText, c.onSurface);
        p.setColor(group, QPalette::Link, c.primary);
        // Mid is the muted text of plain labels as well as a line colour.
        p.setColor(group, QPalette::Mid, c.secondaryText);
        p.setColor(group, QPalette::Dark, c.outline);
        p.setColor(group, QPalette::Light, c.surfaceContainerHighest);
        p.setColor(group, QPalette::Midlight, c.surfaceContainer);
        p.setColor(group, QPalette::Shadow, c.onSurface);
    }
    // brightnessOf reads the window colour from a widget's current group, so a disabled widget
    // needs this entry as well to report the right theme.
    p.setColor(QPalette::Disabled, QPalette::Window, c.background);
    p.setColor(QPalette::Disabled, QPalette::Base, c.surfaceContainer);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
        p.setColor(QPalette::Disabled, role, c.outline);
    p.setColor(QPalette::Disabled, QPalette::Button, c.surfaceContainerHighest);
    return p;
}

QString styleSheetFor(const AppColorScheme& c)
{
    const auto hex = [](const QColor& color) { return color.name(QColor::HexRgb); };
    // Each .arg() binds to its own literal before the parts are joined, so %1 is the surface in
    // the first block and the surface container in the last.
    return QStringLiteral(
               "QWidget[yorvRole=\"appBar\"] { background-color: %1; color: %2; border: none; }\n"
               "QLabel[yorvRole=\"appBarTitle\"] { color: %2; qproperty-alignment: 'AlignLeft|AlignVCenter'; }\n")
               .arg(hex(c.surface), hex(c.onSurface))
           + raisedButtonStyle(c)
           + QStringLiteral(
                 "QFrame[yorvRole=\"card\"] { background-color: %1; border: none; border-radius: 12px; }\n"
                 // No colour of their own: the palette's text and hint colours
                 // hold. A style sheet's colour would make the hint that colour
                 // at half strength, which does not read on the fill.
                 "QLineEdit, QPlainTextEdit, QTextEdit { background-color: %1; border: none;"
                 " border-radius: 8px; padding: 8px; }\n"
                 "QLabel[yorvRole=\"errorText\"] { color: %2; font-size: 12px; }\n")
                 .arg(hex(c.surfaceContainer), hex(c.errorText));
}

// Expects a scheme that has been through withReadableColours: the palette uses its secondary text
// and the style sheet its error text.
ThemeData build(const AppColorScheme& colors)
{
    return ThemeData{colors, paletteFor(colors), styleSheetFor(colors)};
}

} // namespace

// The disabled rule repeats the palette's disabled button pair, because colours set by a style
// sheet take precedence over the palette. Keep the two in step.
QString raisedButtonStyle(const AppColorScheme& c)
{
    const auto hex = [](const QColor& color) { return color.name(QColor::HexRgb); };
    return QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; border-radius: 8px;"
                          " padding: 8px 16px; }\n"
                          "QPushButton:disabled { background-color: %3; color: %4; }\n")
        .arg(hex(c.primary), hex(c.onPrimary), hex(c.surfaceContainerHighest), hex(c.outline));
}

ThemeData AppTheme::lightTheme()
{
    return build(withReadableColours(lightColors()));
}

ThemeData AppTheme::darkTheme()
{
    return build(withReadableColours(darkColors()));
}

QColor AppTheme::secondaryTextOn(const AppColorScheme& scheme, const QColor& ground)
{
    // Starts from the grey that already reads on the theme's pages, so an ordinary ground returns
    // it unchanged. The ground must be opaque.
    return nearestReadable(scheme.secondaryText, scheme.onSurface, {ground});
}

QColor AppTheme::washedOver(const QColor& wash, const QColor& ground)
{
    const double alpha = wash.alphaF();
    // Blends each channel by the wash's alpha: black at 25 % over white gives 255 * 0.75 = 191.25,
    // rounded to 191. The ground's own alpha plays no part.
    const auto mixed = [alpha](int top, int below) { return static_cast<int>(std::lround(top * alpha + below * (1.0 - alpha))); };
    return QColor(mixed(wash.red(), ground.red()), mixed(wash.green(), ground.green()), mixed(wash.blue(), ground.blue()));
}

QColor AppTheme::readableOn(const QColor& ink, std::initializer_list<QColor> grounds)
{
    // The first ground is dereferenced below, so an empty list has to leave here.
    if (grounds.size() == 0)
        return ink;
    const QColor opaque = ink.alpha() == 255 ? ink : washedOver(ink, *grounds.begin());
    // The first ground alone sets the direction, so all grounds must lie on the same side of the
    // middle. White has luminance 1 and calls for darker ink; #121212 lies near 0.006 and calls
    // for lighter ink.
    const bool darker = relativeLuminance(*grounds.begin()) > kMidLuminance;
    return movedLightness(opaque, darker, [&grounds](const QColor& colour) {
        return std::all_of(grounds.begin(), grounds.end(),
                           [&colour](const QColor& ground) { return contrastRatio(colour, ground) >= kBodyTextContrast; });
    });
}

QColor AppTheme::groundUnder(const QColor& fill, const QColor& ink, double inkAlpha)
{
    const bool darker = relativeLuminance(ink) > kMidLuminance;
    return movedLightness(fill, darker, [&ink, inkAlpha](const QColor& ground) {
        // The wash is mixed anew for every candidate, because translucent ink changes with the
        // ground beneath it. At an opacity of 1 the mix is the ink itself.
        QColor wash = ink;
        wash.setAlphaF(static_cast<float>(inkAlpha));
        return contrastRatio(washedOver(wash, ground), ground) >= kBodyTextContrast;
    });
}

ThemeData AppTheme::themeFor(Brightness brightness)
{
    return brightness == Brightness::Dark ? darkTheme() : lightTheme();
}

QString AppTheme::getLogoAsset(Brightness brightness)
{
    return brightness == Brightness::Light ? QStringLiteral("assets/yorvblack512.png")
                                           : QStringLiteral("assets/yorvwhite512.png");
}

QString AppTheme::getLogoAsset(const QWidget* context)
{
    return getLogoAsset(brightnessOf(context));
}

Brightness AppTheme::brightnessOf(const QWidget* context)
{
    // Without a widget the application's palette decides. The midpoint separates the two themes
    // clearly: the light window is white at 1.0, the dark one #121212 at about 0.07.
    const QPalette palette = context ? context->palette() : QApplication::palette();
    return palette.color(QPalette::Window).lightnessF() >= 0.5 ? Brightness::Light : Brightness::Dark;
}

void AppTheme::apply(const ThemeData& theme)
{
    // Needs a living QApplication, since the style sheet is set through qApp. Both parts must come
    // from the same theme, as the text fields take their ground from the sheet and their text
    // colour from the palette.
    QApplication::setPalette(theme.palette);
    qApp->setStyleSheet(theme.styleSheet);
}
