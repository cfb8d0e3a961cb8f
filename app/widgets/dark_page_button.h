#pragma once

#include "widgets/media_icons.h"

#include <QColor>
#include <QString>

class QToolButton;
class QWidget;

// The buttons of the black pages (the full picture, the video player): a
// white drawn symbol on no box of its own in both themes, and the focus
// ring those pages share when the keyboard is on it.
namespace dark_page {

inline const QColor kFocusRing{0x90, 0xCA, 0xF9};

// The style sheet of such a button; roundness is its corner radius.
QString buttonStyle(int roundness = 8);
// A bar button with its symbol, named for screen readers and tool tips.
QToolButton* barButton(MediaIcon icon, const QString& name, QWidget* parent, int iconSize = 24);
// Gives the button a new symbol, in white.
void setSymbol(QToolButton* button, MediaIcon icon, int iconSize = 24);

} // namespace dark_page
