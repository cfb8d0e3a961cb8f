/*
 * Paints the widget's rendering as one pixmap, faded and resized about its middle; the setters
 * store a value and request the repaint.
 */
#include "screens/auth/fade_scale_effect.h"

#include <QPainter>
#include <QPixmap>

void FadeScaleEffect::setOpacity(qreal opacity)
{
    m_opacity = opacity;
    update();
}

void FadeScaleEffect::setScale(qreal scale)
{
    m_scale = scale;
    update();
}

void FadeScaleEffect::draw(QPainter* painter)
{
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
    if (pixmap.isNull())
        return;
    const QSizeF size = pixmap.deviceIndependentSize();
    const QPointF centre = QPointF(offset) + QPointF(size.width() / 2, size.height() / 2);
    painter->save();
    painter->setOpacity(m_opacity);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    // Painter transforms apply last to first: centre to origin, scale, back. At scale 0.5 the
    // picture thus shrinks towards its middle, not a corner.
    painter->translate(centre);
    painter->scale(m_scale, m_scale);
    painter->translate(-centre);
    painter->drawPixmap(offset, pixmap);
    painter->restore();
}
