/*
 * Turns window events into lifecycle states. The object filters events of the watched widget and
 * of its top-level window: a parent change makes attach() look the window up again, while show,
 * hide and window-state events queue update(). That reads the window and emits stateChanged only
 * when the result differs from the stored state. Only resumed and paused are produced here.
 */
#include "shell/app_lifecycle.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

QString lifecycleStateName(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::resumed: return QStringLiteral("resumed");
    case AppLifecycleState::inactive: return QStringLiteral("inactive");
    case AppLifecycleState::paused: return QStringLiteral("paused");
    case AppLifecycleState::hidden: return QStringLiteral("hidden");
    case AppLifecycleState::detached: return QStringLiteral("detached");
    }
    // Reached only by a value outside the enumeration.
    return QStringLiteral("detached");
}

AppLifecycle::AppLifecycle(QWidget* watched, QObject* parent) : QObject(parent), m_watched(watched)
{
    watched->installEventFilter(this);
    attach();
}

// The view may be placed into the engine's window after it is made.
void AppLifecycle::attach()
{
    if (!m_watched)
        return;
    QWidget* window = m_watched->window();
    if (window == m_window)
        return;
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    if (m_window && m_window != m_watched)
        m_window->installEventFilter(this);
}

bool AppLifecycle::eventFilter(QObject* object, QEvent* event)
{
    switch (event->type()) {
    case QEvent::ParentChange:
        if (object == m_watched)
            attach();
        break;
    case QEvent::WindowStateChange:
    case QEvent::Show:
    case QEvent::Hide:
        // The window's own state settles after the event.
        QTimer::singleShot(0, this, &AppLifecycle::update);
        break;
    default:
        break;
    }
    // The filter only listens: the base class returns false, so the event still reaches its
    // receiver.
    return QObject::eventFilter(object, event);
}

void AppLifecycle::update()
{
    if (!m_window)
        return;
    // A minimised window can still count as visible to Qt, so both are tested: visible but
    // minimised gives paused.
    const bool foreground = m_window->isVisible() && !(m_window->windowState() & Qt::WindowMinimized);
    const AppLifecycleState next = foreground ? AppLifecycleState::resumed : AppLifecycleState::paused;
    if (next == m_state)
        return;
    m_state = next;
    emit stateChanged(next);
}
