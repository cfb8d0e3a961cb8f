/*
 * Collects the areas that moving rows report while being painted and repaints them together when a
 * single-shot timer ends, emptying the region first so that the next painting can fill it anew.
 */
#include "widgets/message_list/animated_rows.h"

#include <QWidget>

AnimatedRows::AnimatedRows(QWidget* viewport, QObject* parent) : QObject(parent), m_viewport(viewport)
{
    m_frame.setSingleShot(true);
    m_frame.setInterval(kFrameMs);
    connect(&m_frame, &QTimer::timeout, this, &AnimatedRows::nextFrame);
}

void AnimatedRows::painted(const QRect& rect)
{
    m_due += rect;
    if (!m_frame.isActive())
        m_frame.start();
}

void AnimatedRows::nextFrame()
{
    const QRegion due = std::exchange(m_due, QRegion());
    if (m_viewport && m_viewport->isVisible())
        m_viewport->update(due);
}
