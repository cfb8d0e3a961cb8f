/*
 * Draws the home screens' symbols as vector shapes in one given colour. Painting straight onto a
 * painter, rendering a pixmap and building a QIcon all end in drawSymbol, so a symbol looks the
 * same by each route. GridIcons maps the fixed grid coordinates used here to the wanted bounds or
 * size.
 */
#include "screens/home/home_icons.h"

#include "widgets/grid_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QRectF>

namespace {

// Starts with an outline pen; cases that need solid dots switch to a brush after their strokes.
// The switch has no default, so an icon without a case draws nothing.
void drawSymbol(QPainter& p, HomeIcon icon, const QColor& color)
{
    p.setPen(GridIcons::linePen(color));
    switch (icon) {
    case HomeIcon::Search:
    case HomeIcon::SearchOff:
        p.drawEllipse(QPointF(10.5, 10.5), 6.5, 6.5);
        // The handle starts just outside the lens: (15.5, 15.5) is about 7.1 from its centre, and
        // the radius is 6.5.
        p.drawLine(QPointF(15.5, 15.5), QPointF(20.5, 20.5));
        if (icon == HomeIcon::SearchOff)
            p.drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
        break;
    case HomeIcon::Clear:
    case HomeIcon::Close:
        GridIcons::drawCross(p, color);
        break;
    case HomeIcon::Message:
    case HomeIcon::ChatBubbleOutline: {
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(3, 4, 18, 13), 4, 4);
        const QPainterPath tail = GridIcons::closedPath({QPointF(7, 16), QPointF(7, 21), QPointF(12, 16.5)});
        // Uniting the two shapes gives one outline, without a line across the place where the tail
        // meets the bubble.
        p.drawPath(bubble.united(tail).simplified());
        if (icon == HomeIcon::Message) {
            p.drawLine(QPointF(7.5, 9), QPointF(16.5, 9));
            p.drawLine(QPointF(7.5, 12.5), QPointF(13, 12.5));
        }
        break;
    }
    case HomeIcon::MoreVertical:
        GridIcons::drawMoreVertical(p, color);
        break;
    case HomeIcon::ChevronRight:
        p.drawPolyline(QPolygonF({QPointF(9.5, 6), QPointF(15.5, 12), QPointF(9.5, 18)}));
        break;
    case HomeIcon::Back:
        p.drawLine(QPointF(19, 12), QPointF(5.5, 12));
        p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
        break;
    case HomeIcon::Palette:
        p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        // The pen is turned off so that the dots keep their exact radius instead of growing by
        // half the stroke.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(8, 10), 1.5, 1.5);
        p.drawEllipse(QPointF(12, 7.3), 1.5, 1.5);
        p.drawEllipse(QPointF(16, 10), 1.5, 1.5);
        p.drawEllipse(QPointF(14.5, 15.5), 2.0, 2.0);
        break;
    case HomeIcon::Info:
    case HomeIcon::Error: {
        // The same ring: info has its dot above the stroke, error below.
        const bool info = icon == HomeIcon::Info;
        p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        // For info the stroke runs from 11 to 16.5 under a dot at 7.8; for error it runs from 7 to
        // 13 over a dot at 16.5.
        p.drawLine(info ? QLineF(12, 11, 12, 16.5) : QLineF(12, 7, 12, 13));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(12, info ? 7.8 : 16.5), 1.3, 1.3);
        break;
    }
    case HomeIcon::Logout:
        p.drawPolyline(QPolygonF({QPointF(10, 4), QPointF(5, 4), QPointF(5, 20), QPointF(10, 20)}));
        p.drawLine(QPointF(10, 12), QPointF(20, 12));
        p.drawPolyline(QPolygonF({QPointF(16, 8), QPointF(20, 12), QPointF(16, 16)}));
        break;
    case HomeIcon::Edit: {
        p.drawPath(GridIcons::closedPath(
            {QPointF(4, 20), QPointF(5, 15.5), QPointF(15.5, 5), QPointF(19, 8.5), QPointF(8.5, 19)}));
        p.drawLine(QPointF(13, 7.5), QPointF(16.5, 11));
        break;
    }
    }
}

} // namespace

void HomeIcons::paint(QPainter& painter, const QRectF& bounds, HomeIcon icon, const QColor& color)
{
    GridIcons::paintOnGrid(painter, bounds, [&](QPainter& p) { drawSymbol(p, icon, color); });
}

QPixmap HomeIcons::pixmap(HomeIcon icon, int size, const QColor& color, qreal devicePixelRatio)
{
    return GridIcons::render(size, devicePixelRatio, [&](QPainter& p) { drawSymbol(p, icon, color); });
}

QIcon HomeIcons::icon(HomeIcon icon, const QColor& color, int size)
{
    QIcon result;
    result.addPixmap(pixmap(icon, size, color), QIcon::Normal);
    QColor disabled = color;
    // This replaces the colour's own alpha rather than scaling it, so a translucent colour also
    // ends at 0.38 when disabled.
    disabled.setAlphaF(0.38);
    result.addPixmap(pixmap(icon, size, disabled), QIcon::Disabled);
    return result;
}
