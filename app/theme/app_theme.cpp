#include "theme/app_theme.h"

#include <QApplication>
#include <QWidget>

namespace {

AppColorScheme lightColors()
{
    AppColorScheme c;
    c.brightness = Brightness::Light;
    c.primary = QColor(QRgb(0x000000));
    c.onPrimary = QColor(QRgb(0xFFFFFF));
    c.primaryContainer = c.primary;
    c.onPrimaryContainer = c.onPrimary;
    c.secondary = QColor(QRgb(0x000000));
    c.onSecondary = QColor(QRgb(0xFFFFFF));
    c.error = kErrorRed;
    c.onError = QColor(QRgb(0xFFFFFF));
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
    c.onError = QColor(QRgb(0x000000));
    c.surface = QColor(QRgb(0x000000));
    c.onSurface = QColor(QRgb(0xFFFFFF));
    c.surfaceContainer = QColor(QRgb(0x1A1A1A));
    c.surfaceContainerHighest = QColor(QRgb(0x2A2A2A));
    c.outline = QColor(QRgb(0x808080));
    c.inversePrimary = QColor(QRgb(0x000000));
    c.background = QColor(QRgb(0x121212));
    c.onBackground = QColor(QRgb(0xFFFFFF));
    return c;
}

QPalette paletteFor(const AppColorScheme& c)
{
    QPalette p;
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, c.background);
        p.setColor(group, QPalette::WindowText, c.onBackground);
        p.setColor(group, QPalette::Base, c.surface);
        p.setColor(group, QPalette::AlternateBase, c.surfaceContainer);
        p.setColor(group, QPalette::Text, c.onSurface);
        p.setColor(group, QPalette::PlaceholderText, c.outline);
        p.setColor(group, QPalette::Button, c.primary);
        p.setColor(group, QPalette::ButtonText, c.onPrimary);
        p.setColor(group, QPalette::BrightText, c.error);
        p.setColor(group, QPalette::Highlight, c.primary);
        p.setColor(group, QPalette::HighlightedText, c.onPrimary);
        p.setColor(group, QPalette::ToolTipBase, c.surfaceContainerHighest);
        p.setColor(group, QPalette::ToolTipText, c.onSurface);
        p.setColor(group, QPalette::Link, c.primary);
        p.setColor(group, QPalette::Mid, c.outline);
        p.setColor(group, QPalette::Dark, c.outline);
        p.setColor(group, QPalette::Light, c.surfaceContainerHighest);
        p.setColor(group, QPalette::Midlight, c.surfaceContainer);
        p.setColor(group, QPalette::Shadow, c.onSurface);
    }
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
    return QStringLiteral(
               "QWidget[yorvRole=\"appBar\"] { background-color: %1; color: %2; border: none; }\n"
               "QLabel[yorvRole=\"appBarTitle\"] { color: %2; qproperty-alignment: 'AlignLeft|AlignVCenter'; }\n"
               "QPushButton { background-color: %3; color: %4; border: none; border-radius: 8px;"
               " padding: 8px 16px; }\n"
               "QPushButton:disabled { background-color: %7; color: %8; }\n"
               "QFrame[yorvRole=\"card\"] { background-color: %5; border: none; border-radius: 12px; }\n"
               "QLineEdit, QPlainTextEdit, QTextEdit { background-color: %5; color: %2; border: none;"
               " border-radius: 8px; padding: 8px; }\n"
               "QLabel[yorvRole=\"errorText\"] { color: %6; font-size: 12px; }\n")
        .arg(hex(c.surface), hex(c.onSurface), hex(c.primary), hex(c.onPrimary), hex(c.surfaceContainer),
             hex(c.error), hex(c.surfaceContainerHighest), hex(c.outline));
}

ThemeData build(const AppColorScheme& colors)
{
    return ThemeData{colors, paletteFor(colors), styleSheetFor(colors)};
}

} // namespace

ThemeData AppTheme::lightTheme()
{
    return build(lightColors());
}

ThemeData AppTheme::darkTheme()
{
    return build(darkColors());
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
    const QPalette palette = context ? context->palette() : QApplication::palette();
    return palette.color(QPalette::Window).lightnessF() >= 0.5 ? Brightness::Light : Brightness::Dark;
}

void AppTheme::apply(const ThemeData& theme)
{
    QApplication::setPalette(theme.palette);
    qApp->setStyleSheet(theme.styleSheet);
}
