/*
 * Turns a push button into flat text through one style sheet.
 */
#include "theme/button_style.h"

#include <QPushButton>

void styleAsTextButton(QPushButton* button)
{
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // The palette() roles come from the button's palette and the grey wash is translucent (alpha
    // 40 of 255), so the same sheet serves light and dark windows.
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: palette(window-text);"
                                         " border: none; border-radius: 8px; padding: 6px 12px; }"
                                         "QPushButton:hover, QPushButton:focus { background: rgba(127, 127, 127, 40); }"
                                         "QPushButton:disabled { color: palette(mid); }"));
}
