#include "screens/home/home_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QRectF>

namespace {

// Every icon is drawn on a 24 x 24 grid.
void drawOn24(QPainter& p, HomeIcon icon, const QColor& color)
{
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (icon) {
    case HomeIcon::Search:
    case HomeIcon::SearchOff:
        p.drawEllipse(QPointF(10.5, 10.5), 6.5, 6.5);
        p.drawLine(QPointF(15.5, 15.5), QPointF(20.5, 20.5));
        if (icon == HomeIcon::SearchOff)
            p.drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
        break;
    case HomeIcon::Clear:
    case HomeIcon::Close:
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case HomeIcon::Message:
    case HomeIcon::ChatBubbleOutline: {
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(3, 4, 18, 13), 4, 4);
        QPainterPath tail;
        tail.moveTo(7, 16);
        tail.lineTo(7, 21);
        tail.lineTo(12, 16.5);
        tail.closeSubpath();
        p.drawPath(bubble.united(tail).simplified());
        if (icon == HomeIcon::Message) {
            p.drawLine(QPointF(7.5, 9), QPointF(16.5, 9));
            p.drawLine(QPointF(7.5, 12.5), QPointF(13, 12.5));
        }
        break;
    }
    case HomeIcon::MoreVertical:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        for (const double y : {5.5, 12.0, 18.5})
            p.drawEllipse(QPointF(12, y), 1.9, 1.9);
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
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(8, 10), 1.5, 1.5);
        p.drawEllipse(QPointF(12, 7.3), 1.5, 1.5);
        p.drawEllipse(QPointF(16, 10), 1.5, 1.5);
        p.drawEllipse(QPointF(14.5, 15.5), 2.0, 2.0);
        break;
    case HomeIcon::Info:
    case HomeIcon::Error:
        p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        if (icon == HomeIcon::Info) {
            p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(QPointF(12, 7.8), 1.3, 1.3);
        } else {
            p.drawLine(QPointF(12, 7), QPointF(12, 13));
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(QPointF(12, 16.5), 1.3, 1.3);
        }
        break;
    case HomeIcon::Logout:
        p.drawPolyline(QPolygonF({QPointF(10, 4), QPointF(5, 4), QPointF(5, 20), QPointF(10, 20)}));
        p.drawLine(QPointF(10, 12), QPointF(20, 12));
        p.drawPolyline(QPolygonF({QPointF(16, 8), QPointF(20, 12), QPointF(16, 16)}));
        break;
    case HomeIcon::Edit: {
        QPainterPath pencil;
        pencil.moveTo(4, 20);
        pencil.lineTo(5, 15.5);
        pencil.lineTo(15.5, 5);
        pencil.lineTo(19, 8.5);
        pencil.lineTo(8.5, 19);
        pencil.closeSubpath();
        p.drawPath(pencil);
        p.drawLine(QPointF(13, 7.5), QPointF(16.5, 11));
        break;
    }
    }
}

} // namespace

void HomeIcons::paint(QPainter& painter, const QRectF& bounds, HomeIcon icon, const QColor& color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(bounds.topLeft());
    painter.scale(bounds.width() / 24.0, bounds.height() / 24.0);
    drawOn24(painter, icon, color);
    painter.restore();
}

QPixmap HomeIcons::pixmap(HomeIcon icon, int size, const QColor& color, qreal devicePixelRatio)
{
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(painter, QRectF(0, 0, size, size), icon, color);
    return pixmap;
}

QIcon HomeIcons::icon(HomeIcon icon, const QColor& color, int size)
{
    QIcon result;
    result.addPixmap(pixmap(icon, size, color), QIcon::Normal);
    QColor disabled = color;
    disabled.setAlphaF(0.38);
    result.addPixmap(pixmap(icon, size, disabled), QIcon::Disabled);
    return result;
}
