#pragma once

namespace yorv::engine {

enum class DesktopColorScheme { Unknown, Light, Dark };

// The desktop's light or dark preference, where one can be read:
// YORV_COLOR_SCHEME ("light" or "dark") first, then the desktop portal's
// "org.freedesktop.appearance" "color-scheme" setting.
DesktopColorScheme readDesktopColorScheme();

// "light", "dark" or "" for unknown.
const char* colorSchemeName(DesktopColorScheme scheme);

// Publishes the scheme to the application code as the application object's
// property "yorvDesktopColorScheme".
void publishDesktopColorScheme(DesktopColorScheme scheme);

} // namespace yorv::engine
