#pragma once

#include <QString>
#include <QStringList>

class QAction;
class QWidget;

// Finds what a user can reach in the visible windows, by the name a screen
// reader would read: the accessible name, else the visible label.
namespace automation {

QWidget* mainWindow();
QWidget* findWidget(const QString& name);
QAction* findAction(const QString& text);
QString textOf(QWidget* widget);
QStringList visibleNames();

} // namespace automation
