/*
 * Draws a faint full ring with a 100-degree arc over it; a 16 ms timer, running between the show
 * and hide events, steps the arc's angle and asks for a repaint.
 */
#include "widgets/message_list/message_loading_indicator.h"

#include <QPainter>

MessageLoadingIndicator::MessageLoadingIndicator(QWidget* parent) : QWidget(parent)
{
    setAccessibleName(QStringLiteral("Loading messages"));
    setFixedSize(sizeHint());
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 6) % 360;
        update();
    });
}

void MessageLoadingIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(4, 4, -4, -4);
    QColor track = palette().color(QPalette::WindowText);
    track.setAlphaF(0.12f);
    p.setPen(QPen(track, 3.5, Qt::SolidLine, Qt::RoundCap));
    p.drawEllipse(r);
    p.setPen(QPen(palette().color(QPalette::WindowText), 3.5, Qt::SolidLine, Qt::RoundCap));
    // Qt measures arcs in sixteenths of a degree, anticlockwise from three o'clock, so negating
    // the growing angle makes the arc turn clockwise.
    p.drawArc(r, -m_angle * 16, 100 * 16);
}

void MessageLoadingIndicator::showEvent(QShowEvent*)
{
    m_timer.start();
}

void MessageLoadingIndicator::hideEvent(QHideEvent*)
{
    m_timer.stop();
}
