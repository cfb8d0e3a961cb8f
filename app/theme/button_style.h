#pragma once

#include "theme/app_theme.h"

#include <QString>

// The look of raised buttons in a scheme's colours: the theme's own, and
// the one that pages keeping a colour of their own in both themes (the
// black media pages) give their buttons.
QString raisedButtonStyle(const AppColorScheme& colors);
