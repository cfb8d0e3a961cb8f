/*
 * Keeps the theme mode in memory and mirrors it to the preferences store. The stored text is read
 * once, in the constructor; setThemeMode() changes the state, tells the watchers and only then
 * writes, so a failed write is logged while the new mode stays in effect.
 */
#include "theme/theme_notifier.h"

#include "platform/preferences.h"
#include "utils/logger.h"

ThemeNotifier::ThemeNotifier(std::shared_ptr<yorv::platform::Preferences> preferences, QObject* parent)
    : QObject(parent)
    , _preferences(std::move(preferences))
{
    _loadThemeFromPreferences();
}

void ThemeNotifier::_loadThemeFromPreferences()
{
    // Without a store the mode stays at its initial System.
    if (!_preferences)
        return;
    const QString stored = _preferences->getString(QString::fromLatin1(kPreferenceKey))
                               .value_or(QStringLiteral("system"));
    // Any other text keeps the mode as it is.
    if (const auto mode = themeModeFromKeyText(stored))
        _state = *mode;
}

QCoro::Task<void> ThemeNotifier::setThemeMode(ThemeMode mode)
{
    // Setting the current mode again emits nothing but still goes on to the write, so a save that
    // failed before can be repeated.
    if (_state != mode) {
        _state = mode;
        emit stateChanged(mode);
    }
    if (!_preferences) {
        Logger::warning(QStringLiteral("⚠️ THEME: No preferences store, theme mode not saved"));
        co_return;
    }
    if (!_preferences->setString(QString::fromLatin1(kPreferenceKey), themeModeKeyText(mode)))
        Logger::warning(QStringLiteral("⚠️ THEME: Could not save theme mode ") + themeModeKeyText(mode));
    co_return;
}

QString ThemeNotifier::themeModeString() const
{
    // These texts are for display; themeModeFromKeyText() does not accept them.
    switch (_state) {
    case ThemeMode::Dark: return QStringLiteral("Dark");
    case ThemeMode::Light: return QStringLiteral("Light");
    case ThemeMode::System: break;
    }
    return QStringLiteral("System Default");
}
