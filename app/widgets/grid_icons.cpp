/*
 * Draws symbols in units of a 24 by 24 grid, whatever size they end up on screen. render makes a
 * pixmap and calls paintOnGrid, which maps the grid onto a box and runs the drawing given to it.
 * The draw functions use plain grid coordinates, so they need a painter that has been mapped this
 * way. linePen, closedPath and roundedOutline supply the strokes and shapes.
 */
#include "widgets/grid_icons.h"

#include <QPainter>

#include <cmath>

namespace GridIcons {

QPen linePen(const QColor& colour, qreal width)
{
    QPen pen(colour, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Closing the subpath joins the last corner to the first with the pen's join; otherwise a stroke
// would leave that side open.
QPainterPath closedPath(const QPolygonF& corners)
{
    QPainterPath path;
    path.addPolygon(corners);
    path.closeSubpath();
    return path;
}

namespace {

// The point the given distance from one point towards another; dividing
// first keeps the points of level and upright sides exact.
QPointF towards(const QPointF& from, const QPointF& to, qreal distance)
{
    // The two points must differ, or the length divided by is zero. From (6, 6) towards (18, 6) by
    // 1, the step (12, 0) becomes (1, 0) and the result is (7, 6).
    const QPointF step = to - from;
    return from + step / std::hypot(step.x(), step.y()) * distance;
}

} // namespace

// Needs at least one corner, since the last one is read straight away. Each rounded corner is a
// line to just before it and a quadratic curve, with the corner as control point, to just after
// it. Where both ends of a side are rounded, the two distances should fit within its length.
QPainterPath roundedOutline(const std::vector<Corner>& corners)
{
    QPainterPath path;
    const Corner& last = corners.back();
    path.moveTo(towards(last.point, corners.front().point, last.rounding));
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const Corner& corner = corners[i];
        if (corner.rounding <= 0) {
            path.lineTo(corner.point);
            continue;
        }
        // Adding the size before subtracting 1 keeps the unsigned index from wrapping: with four
        // corners, corner 0 has corner 3 before it.
        const QPointF& previous = corners[(i + corners.size() - 1) % corners.size()].point;
        const QPointF& next = corners[(i + 1) % corners.size()].point;
        path.lineTo(towards(corner.point, previous, corner.rounding));
        path.quadTo(corner.point, towards(corner.point, next, corner.rounding));
    }
    return path;
}

void paintOnGrid(QPainter& painter, const QRectF& box, const Drawing& drawing)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Translation comes before scaling, so the box's corner is not itself scaled. Pen widths scale
    // too: on a 48 pixel box a 2 unit line is 4 pixels wide.
    painter.translate(box.topLeft());
    painter.scale(box.width() / kGrid, box.height() / kGrid);
    painter.setBrush(Qt::NoBrush);
    drawing(painter);
    painter.restore();
}

QPixmap render(int size, qreal devicePixelRatio, const Drawing& drawing)
{
    const qreal side = size * devicePixelRatio;
    QPixmap pixmap(qRound(side), qRound(side));
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        paintOnGrid(painter, QRectF(0, 0, side, side), drawing);
    }
    // Set only after painting, because a painter on a pixmap with a ratio would scale a second
    // time. Size 24 at ratio 1.5 is painted as 36 pixels and then counts as 24.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

void drawCross(QPainter& painter, const QColor& colour)
{
    painter.setPen(linePen(colour));
    painter.drawLine(QPointF(6, 6), QPointF(18, 18));
    painter.drawLine(QPointF(18, 6), QPointF(6, 18));
}

// With headReach 6 the head runs from (10.5, 6) through the tip (4.5, 12) to (10.5, 18).
void drawBackArrow(QPainter& painter, const QPen& pen, qreal headReach)
{
    constexpr qreal kTip = 4.5;
    constexpr qreal kMiddle = 12.0;
    painter.setPen(pen);
    painter.drawLine(QPointF(20, kMiddle), QPointF(kTip, kMiddle));
    painter.drawPolyline(QPolygonF({QPointF(kTip + headReach, kMiddle - headReach), QPointF(kTip, kMiddle),
                                    QPointF(kTip + headReach, kMiddle + headReach)}));
}

void drawMoreVertical(QPainter& painter, const QColor& colour)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    for (const qreal y : {5.5, 12.0, 18.5})
        painter.drawEllipse(QPointF(12, y), 2, 2);
}

void drawSend(QPainter& painter, const QColor& colour)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // The last corner is the notch in the tail. Its rounding is 0, so the outline starts and ends
    // exactly at (6.5, 12).
    QPainterPath plane = roundedOutline(
        {{QPointF(3.5, 4), 1.0}, {QPointF(21, 12), 1.0}, {QPointF(3.5, 20), 1.0}, {QPointF(6.5, 12), 0.0}});
    plane.closeSubpath();
    painter.drawPath(plane);
}

} // namespace GridIcons
