/*
 * Reports visibility changes of the top-level window that holds a view. follow() puts an event
 * filter on that window and records the starting state; the filter queues settle(), which compares
 * and emits changed() only on a real difference.
 */
#include "widgets/window_state_watch.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

WindowStateWatch::WindowStateWatch(QWidget* view) : QObject(view), m_view(view) {}

QString WindowStateWatch::stateOf(const QWidget* view)
{
    const QWidget* top = view->window();
    // Visibility comes first, so a window that is both hidden and minimised counts as hidden.
    if (!top->isVisible())
        return QStringLiteral("hidden");
    if (top->windowState() & Qt::WindowMinimized)
        return QStringLiteral("paused");
    return QStringLiteral("resumed");
}

void WindowStateWatch::follow()
{
    if (!m_view)
        return;
    QWidget* top = m_view->window();
    if (m_window == top)
        return;
    // The old window must stop reporting here once the view sits in another one.
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = top;
    top->installEventFilter(this);
    m_state = stateOf(m_view);
}

bool WindowStateWatch::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window) {
        const QEvent::Type type = event->type();
        // Read after the change has settled.
        if (type == QEvent::WindowStateChange || type == QEvent::Show || type == QEvent::Hide)
            QTimer::singleShot(0, this, &WindowStateWatch::settle);
    }
    return QObject::eventFilter(watched, event);
}

void WindowStateWatch::settle()
{
    if (!m_view)
        return;
    const QString state = stateOf(m_view);
    if (state == m_state)
        return;
    // Stored before the signal, so slots that call state() read the new value. Several events
    // queued for one change therefore give a single report.
    m_state = state;
    emit changed(state);
}
