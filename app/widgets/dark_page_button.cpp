/*
 * Builds the white-on-transparent tool buttons of the dark pages. barButton creates a button and
 * relies on setSymbol for the icon and buttonStyle for the look; the other two can also be used
 * alone, for instance to swap a symbol later.
 */
#include "widgets/dark_page_button.h"

#include <QToolButton>

namespace dark_page {

// The transparent 2px border reserves the room of the focus ring, so gaining focus changes only a
// colour and the symbol does not shift.
QString buttonStyle(int roundness)
{
    // The theme's own button look would fill it with a light box: every
    // state is spelled out here.
    return QStringLiteral("QToolButton { color: white; background: transparent; border: 2px solid transparent;"
                          " border-radius: %1px; padding: 6px; }"
                          "QToolButton:pressed { background: rgba(255, 255, 255, 50); }"
                          "QToolButton:focus { border-color: %2; }"
                          "QToolButton::menu-indicator { image: none; }")
        .arg(roundness)
        .arg(kFocusRing.name());
}

void setSymbol(QToolButton* button, MediaIcon icon, int iconSize)
{
    button->setIcon(MediaIcons::icon(icon, Qt::white, iconSize));
    button->setIconSize(QSize(iconSize, iconSize));
}

// The name also becomes the object name, so changing it affects lookups by name.
QToolButton* barButton(MediaIcon icon, const QString& name, QWidget* parent, int iconSize)
{
    auto* button = new QToolButton(parent);
    setSymbol(button, icon, iconSize);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setAccessibleName(name);
    button->setToolTip(name);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setStyleSheet(buttonStyle());
    return button;
}

} // namespace dark_page
