/*
 * Draws each icon with vector strokes at two pixel densities and collects both in one QIcon. The
 * helpers place their points as fractions of the side length, so one drawing fits both sizes, and
 * most rely on the pen the caller has set.
 */
#include "widgets/composer/composer_icons.h"

#include "widgets/grid_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>

namespace {

void drawAdd(QPainter& p, double s)
{
    p.drawLine(QPointF(s * 0.5, s * 0.22), QPointF(s * 0.5, s * 0.78));
    p.drawLine(QPointF(s * 0.22, s * 0.5), QPointF(s * 0.78, s * 0.5));
}

// The one send symbol of the program, on its grid.
void drawSend(QPainter& p, double s, const QColor& color)
{
    GridIcons::paintOnGrid(p, QRectF(0, 0, s, s), [&](QPainter& grid) { GridIcons::drawSend(grid, color); });
}

void drawMicrophone(QPainter& p, double s)
{
    p.drawRoundedRect(QRectF(s * 0.38, s * 0.14, s * 0.24, s * 0.42), s * 0.12, s * 0.12);
    // Qt counts arc angles in sixteenths of a degree. Starting at 180 and sweeping 180 more gives
    // the lower half, whose lowest point, 0.3 + 0.4 = 0.7, is where the stem begins.
    p.drawArc(QRectF(s * 0.26, s * 0.3, s * 0.48, s * 0.4), 180 * 16, 180 * 16);
    p.drawLine(QPointF(s * 0.5, s * 0.7), QPointF(s * 0.5, s * 0.84));
    p.drawLine(QPointF(s * 0.38, s * 0.84), QPointF(s * 0.62, s * 0.84));
}

void drawDelete(QPainter& p, double s)
{
    p.drawLine(QPointF(s * 0.22, s * 0.28), QPointF(s * 0.78, s * 0.28));
    p.drawLine(QPointF(s * 0.42, s * 0.18), QPointF(s * 0.58, s * 0.18));
    // The path is left open at the top, where the lid line already closes the can.
    QPainterPath can;
    can.moveTo(s * 0.3, s * 0.28);
    can.lineTo(s * 0.34, s * 0.84);
    can.lineTo(s * 0.66, s * 0.84);
    can.lineTo(s * 0.7, s * 0.28);
    p.drawPath(can);
}

void drawChat(QPainter& p, double s)
{
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(s * 0.14, s * 0.18, s * 0.72, s * 0.5), s * 0.14, s * 0.14);
    p.drawPath(bubble);
    p.drawLine(QPointF(s * 0.32, s * 0.68), QPointF(s * 0.26, s * 0.84));
    p.drawLine(QPointF(s * 0.26, s * 0.84), QPointF(s * 0.46, s * 0.68));
}

} // namespace

QIcon ComposerIcons::icon(Kind kind, const QColor& color, int size)
{
    QIcon result;
    // A size of 24 gives pixmaps of 24 and 48 pixels, with pens 1.92 and 3.84 wide.
    for (const int scale : {1, 2}) {
        QPixmap pixmap(size * scale, size * scale);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const double s = size * scale;
        QPen pen(color, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        switch (kind) {
        case Kind::Add: drawAdd(p, s); break;
        case Kind::Send: drawSend(p, s, color); break;
        case Kind::Microphone: drawMicrophone(p, s); break;
        case Kind::Delete: drawDelete(p, s); break;
        case Kind::Chat: drawChat(p, s); break;
        }
        // The painter must let go of the pixmap before it is copied into the icon. The ratio is
        // set after drawing, so the helpers work in real pixels.
        p.end();
        pixmap.setDevicePixelRatio(scale);
        result.addPixmap(pixmap);
    }
    return result;
}
