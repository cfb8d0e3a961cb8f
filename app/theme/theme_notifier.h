#pragma once

#include "theme/theme_mode.h"

#include <QCoroTask>
#include <QObject>

#include <memory>

namespace yorv::platform {
class Preferences;
}

// Holds the theme mode and remembers it in the preferences ("theme_mode").
class ThemeNotifier final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kPreferenceKey = "theme_mode";

    // Starts at system and at once takes the stored mode.
    explicit ThemeNotifier(std::shared_ptr<yorv::platform::Preferences> preferences, QObject* parent = nullptr);

    ThemeMode state() const { return _state; }
    // Watchers see the new mode at once; completes when the store has it.
    QCoro::Task<void> setThemeMode(ThemeMode mode);
    // "Dark", "Light" or "System Default".
    QString themeModeString() const;

signals:
    void stateChanged(ThemeMode mode);

private:
    void _loadThemeFromPreferences();

    std::shared_ptr<yorv::platform::Preferences> _preferences;
    ThemeMode _state = ThemeMode::System;
};
