/*
 * Turns theme modes into their stored texts and back; the two functions must stay in step, or a
 * saved mode could not be read again.
 */
#include "theme/theme_mode.h"

QString themeModeKeyText(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::Light: return QStringLiteral("light");
    case ThemeMode::Dark: return QStringLiteral("dark");
    case ThemeMode::System: break;
    }
    return QStringLiteral("system");
}

std::optional<ThemeMode> themeModeFromKeyText(const QString& text)
{
    // The match is exact: "Dark" or an empty text gives no mode.
    if (text == u"light")
        return ThemeMode::Light;
    if (text == u"dark")
        return ThemeMode::Dark;
    if (text == u"system")
        return ThemeMode::System;
    return std::nullopt;
}
