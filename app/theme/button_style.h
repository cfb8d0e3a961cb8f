#pragma once

#include "theme/app_theme.h"

#include <QString>

// The look of raised buttons in a scheme's colours: the theme's own, and
// the one that pages keeping a colour of their own in both themes (the
// black media pages) give their buttons.
QString raisedButtonStyle(const AppColorScheme& colors);

class QPushButton;

// A button of text alone in the window's text colour, for the lesser choice
// beside a raised one (Cancel) and for links on a page; a faint wash shows
// the pointer over it and the keyboard focus on it. It follows the theme.
void styleAsTextButton(QPushButton* button);
