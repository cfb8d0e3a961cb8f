#pragma once

#include <QMetaObject>
#include <QWidget>

// A secondary screen that wants a word before it is left (unsaved changes)
// declares the invokable `bool requestLeave()`: true lets the back action or
// the dialog's close go ahead now; false means the screen asks the user and
// closes itself later through ResponsiveNavigation::close.
inline bool mayLeave(QWidget* screen)
{
    if (!screen || screen->metaObject()->indexOfMethod("requestLeave()") < 0)
        return true;
    bool allowed = true;
    QMetaObject::invokeMethod(screen, "requestLeave", Qt::DirectConnection, Q_RETURN_ARG(bool, allowed));
    return allowed;
}
