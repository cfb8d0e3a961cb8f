#pragma once

class QWidget;

namespace yorv::host {

// Gives the window a light or dark frame after the desktop's setting, where
// one can be read; otherwise the frame keeps the desktop's default look.
// The choice is kept in the window's property "yorvFrameColorScheme".
void ApplySystemTheme(QWidget* window);

} // namespace yorv::host
