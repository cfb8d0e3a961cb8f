#pragma once

#include "theme/app_theme.h"
#include "theme/theme_mode.h"

#include <QObject>
#include <QPointer>

class ThemeNotifier;

// Applies the theme the mode asks for to the application and keeps it
// applied as the mode or, in system mode, the system's brightness changes;
// a change after the first one cross-fades the windows over 200 ms.
class ThemeController final : public QObject {
    Q_OBJECT
public:
    explicit ThemeController(QObject* parent = nullptr);

    // The brightness in effect for a mode.
    static Brightness effectiveBrightness(ThemeMode mode);
    Brightness applied() const { return m_applied; }

private:
    void watch(ThemeNotifier* notifier);
    void refresh();

    QPointer<ThemeNotifier> m_notifier;
    Brightness m_applied = Brightness::Light;
    bool m_hasApplied = false;
};
