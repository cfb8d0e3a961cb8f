#pragma once

#include <QString>

#include <optional>

// The remembered choice: follow the system, or always light or dark.
enum class ThemeMode { System, Light, Dark };

// The stored texts "system", "light" and "dark"; anything else is no mode.
QString themeModeKeyText(ThemeMode mode);
std::optional<ThemeMode> themeModeFromKeyText(const QString& text);
