/*
 * Works out whether the desktop is light or dark and reports changes. The constructor samples the
 * palette once as a fallback and then filters the application object's events; a change of the
 * scheme property makes current() run again, and changed goes out only if the answer differs from
 * the last one.
 */
#include "theme/system_brightness.h"

#include <QApplication>
#include <QDynamicPropertyChangeEvent>
#include <QPalette>
#include <QVariant>

namespace {

constexpr const char* kSchemeProperty = "yorvDesktopColorScheme";

} // namespace

SystemBrightness& SystemBrightness::instance()
{
    static SystemBrightness brightness;
    return brightness;
}

SystemBrightness::SystemBrightness()
{
    // Lightness runs from 0 to 1: a white window gives 1.0 and Light, one of #202020 about 0.13
    // and Dark.
    m_platformBrightness = QApplication::palette().color(QPalette::Window).lightnessF() >= 0.5
                               ? Brightness::Light
                               : Brightness::Dark;
    m_last = current();
    if (qApp)
        qApp->installEventFilter(this);
}

Brightness SystemBrightness::current() const
{
    const QString scheme = qApp ? qApp->property(kSchemeProperty).toString() : QString();
    if (scheme == u"dark")
        return Brightness::Dark;
    if (scheme == u"light")
        return Brightness::Light;
    return m_platformBrightness;
}

bool SystemBrightness::eventFilter(QObject* watched, QEvent* event)
{
    // Qt sends this event after the property has been set, so current() already reads the new
    // value.
    if (watched == qApp && event->type() == QEvent::DynamicPropertyChange
        && static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == kSchemeProperty) {
        const Brightness now = current();
        if (now != m_last) {
            m_last = now;
            emit changed(now);
        }
    }
    // False lets the event travel on to the application object.
    return false;
}
