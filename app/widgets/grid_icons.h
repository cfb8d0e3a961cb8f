#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QPolygonF>
#include <QRectF>

#include <functional>
#include <vector>

class QPainter;

// What every drawn symbol shares: a 24 by 24 grid that is mapped onto the
// box the symbol fills, round-ended lines, and rendering into pixmaps.
namespace GridIcons {

inline constexpr qreal kGrid = 24.0;

// Draws in grid units with the painter already mapped onto the grid.
using Drawing = std::function<void(QPainter&)>;

QPen linePen(const QColor& colour, qreal width = 2.0);

// The closed outline through the corners, to fill or to stroke.
QPainterPath closedPath(const QPolygonF& corners);

// A corner of an outline, rounded off over the given distance along each side.
struct Corner {
    QPointF point;
    qreal rounding = 0.0;
};

// The outline through the corners, open where the first side begins: it
// starts where the last corner's rounding ends.
QPainterPath roundedOutline(const std::vector<Corner>& corners);

// Maps the grid onto the box (stretched to its width and height) and draws,
// antialiased and with no brush to begin with.
void paintOnGrid(QPainter& painter, const QRectF& box, const Drawing& drawing);

// The drawing on a transparent square pixmap of the given logical side.
QPixmap render(int size, qreal devicePixelRatio, const Drawing& drawing);

// Two strokes crossing from corner to corner.
void drawCross(QPainter& painter, const QColor& colour);

// An arrow pointing left across the middle, its head's arms reaching
// headReach grid units back and to each side.
void drawBackArrow(QPainter& painter, const QPen& pen, qreal headReach);

// Three dots one above the other: the menu of a bar.
void drawMoreVertical(QPainter& painter, const QColor& colour);

// A filled paper plane pointing right: send.
void drawSend(QPainter& painter, const QColor& colour);

} // namespace GridIcons
