/*
 * Joins the theme mode and the system's brightness into one applied theme. Three signals lead to
 * refresh(): a new system brightness, a new mode from the watched notifier, and the making of
 * another notifier, which comes in through watch().
 */
#include "theme/theme_controller.h"

#include "theme/system_brightness.h"
#include "theme/theme_cross_fade.h"
#include "theme/theme_providers.h"
#include "utils/logger.h"

ThemeController::ThemeController(QObject* parent)
    : QObject(parent)
{
    connect(&SystemBrightness::instance(), &SystemBrightness::changed, this, &ThemeController::refresh);
    connect(&themeNotifierProvider(), &ThemeNotifierProvider::created, this, &ThemeController::watch);
    // The notifier's read() throws without a store, hence the check. If this read makes the
    // notifier, created has already run watch() for it, and the second call replaces that
    // connection.
    if (sharedPreferencesProvider().isOverridden())
        watch(&themeNotifierProvider().read());
    else
        Logger::warning(QStringLiteral("⚠️ THEME: No preferences store, following the system brightness"));
    refresh();
}

Brightness ThemeController::effectiveBrightness(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::Light: return Brightness::Light;
    case ThemeMode::Dark: return Brightness::Dark;
    case ThemeMode::System: break;
    }
    return SystemBrightness::instance().current();
}

void ThemeController::watch(ThemeNotifier* notifier)
{
    // Without this, watching the same notifier twice would run refresh() twice for each change.
    if (m_notifier)
        disconnect(m_notifier, nullptr, this, nullptr);
    m_notifier = notifier;
    connect(notifier, &ThemeNotifier::stateChanged, this, &ThemeController::refresh);
    refresh();
}

void ThemeController::refresh()
{
    // The QPointer turns null when its notifier is destroyed, and the mode then counts as System.
    const ThemeMode mode = m_notifier ? m_notifier->state() : ThemeMode::System;
    const Brightness brightness = effectiveBrightness(mode);
    // The fade takes its pictures before apply() changes the look. The first run has no earlier
    // theme to fade from, and going from System on a dark desktop to Dark keeps the brightness, so
    // it does not fade either.
    if (m_hasApplied && brightness != m_applied)
        ThemeCrossFade::overVisibleWindows();
    m_applied = brightness;
    m_hasApplied = true;
    AppTheme::apply(AppTheme::themeFor(m_applied));
}
