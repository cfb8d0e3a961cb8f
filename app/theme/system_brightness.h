#pragma once

#include "theme/app_theme.h"

#include <QObject>

// The operating system's brightness, which the system theme mode follows:
// the desktop colour scheme the engine publishes on the application object
// ("yorvDesktopColorScheme"), else the platform palette seen before the
// application applied a theme of its own.
class SystemBrightness final : public QObject {
    Q_OBJECT
public:
    // Created on first use; use it before applying a theme.
    static SystemBrightness& instance();

    Brightness current() const;

signals:
    void changed(Brightness brightness);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    SystemBrightness();

    Brightness m_platformBrightness = Brightness::Light;
    Brightness m_last = Brightness::Light;
};
