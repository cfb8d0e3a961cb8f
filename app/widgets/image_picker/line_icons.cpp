/*
 * Draws the symbols from plain strokes and fills in grid units, and builds a badge, a spinner and
 * button icons around them. Badges and direct calls reach drawSymbol through paintLineIcon, button
 * icons through lineIconImage, so its switch is the one place that maps a symbol to its drawing.
 * The helpers in GridIcons stand between the 24 by 24 grid and the real size, so the drawing
 * functions hold no pixel sizes. The widgets' setters only store a value and ask for a repaint,
 * and colours left invalid are looked up in the palette while painting.
 */
#include "widgets/image_picker/line_icons.h"

#include "widgets/grid_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace {

using GridIcons::linePen;

// Spans 2.5 to 21.5 on both axes, which leaves the outer half of the stroke room inside the grid.
// It sets its own pen, so a caller that wants a heavier one must set it after this call.
void drawRing(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c));
    p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
}

// A ring around an upright stroke and a dot, as the error and the info mark.
void drawRingedMark(QPainter& p, const QColor& c, const QLineF& stroke, const QPointF& dot)
{
    drawRing(p, c);
    // The dot is a single point, so its size comes from the width of this pen alone.
    p.setPen(linePen(c, 2.4));
    p.drawLine(stroke);
    p.drawPoint(dot);
}

// A filled outline, unlike the stroked symbols. Its halves mirror each other at x = 12 (20 against
// 4, 16.5 against 7.5), so a change to one side needs its counterpart on the other.
void drawShield(QPainter& p, const QColor& c)
{
    QPainterPath path;
    path.moveTo(12, 2);
    path.lineTo(20, 5.5);
    path.lineTo(20, 11);
    path.cubicTo(20, 16, 16.5, 20.5, 12, 22);
    path.cubicTo(7.5, 20.5, 4, 16, 4, 11);
    path.lineTo(4, 5.5);
    path.closeSubpath();
    p.fillPath(path, c);
}

void drawCheck(QPainter& p, const QColor& c)
{
    drawRing(p, c);
    p.setPen(linePen(c, 2.4));
    p.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(10.5, 15.5), QPointF(16.5, 9)}));
}

void drawError(QPainter& p, const QColor& c)
{
    // The dot sits below the stroke here; drawInfo is the reverse, with its dot above.
    drawRingedMark(p, c, QLineF(12, 7, 12, 13), QPointF(12, 16.8));
}

void drawLock(QPainter& p, const QColor& c)
{
    QPainterPath body;
    body.addRoundedRect(QRectF(5, 10, 14, 11), 2, 2);
    p.fillPath(body, c);
    p.setPen(linePen(c, 2.2));
    QPainterPath shackle;
    shackle.moveTo(8, 10);
    shackle.lineTo(8, 7.5);
    // Positive sweeps run counter-clockwise in Qt, so -180 from the left end goes over the top to
    // (16, 7.5). A positive sweep would make the shackle sag into the body.
    shackle.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
    shackle.lineTo(16, 10);
    p.drawPath(shackle);
}

void drawEyeOff(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c));
    QPainterPath eye;
    eye.moveTo(2, 12);
    // A quadratic curve reaches only halfway to its control point: with 2.5 and 21.5 the lids peak
    // at y = 7.25 and 16.75, which leaves room for the pupil, from 9 to 15.
    eye.quadTo(12, 2.5, 22, 12);
    eye.quadTo(12, 21.5, 2, 12);
    p.drawPath(eye);
    p.drawEllipse(QPointF(12, 12), 3, 3);
    p.drawLine(QPointF(4, 4), QPointF(20, 20));
}

void drawDevices(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c));
    p.drawRoundedRect(QRectF(2.5, 5, 12.5, 9), 1, 1);
    p.drawLine(QPointF(1.5, 17), QPointF(15.5, 17));
    p.drawRoundedRect(QRectF(17, 8, 5.5, 11), 1, 1);
}

void drawCamera(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c));
    p.drawPath(GridIcons::roundedOutline({{QPointF(7.5, 7.5)},
                                          {QPointF(9.2, 5)},
                                          {QPointF(14.8, 5)},
                                          {QPointF(16.5, 7.5)},
                                          {QPointF(22, 7.5), 2},
                                          {QPointF(22, 20), 2},
                                          {QPointF(2, 20), 2},
                                          {QPointF(2, 7.5), 2}}));
    p.drawEllipse(QPointF(12, 13.5), 3.6, 3.6);
}

void drawPhoto(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c));
    p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
    p.drawPolyline(QPolygonF({QPointF(5, 18), QPointF(10, 12), QPointF(13, 15), QPointF(15, 13), QPointF(19, 18)}));
    p.drawEllipse(QPointF(15.5, 8.5), 1.5, 1.5);
}

void drawDelete(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c));
    p.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
    p.drawPolyline(QPolygonF({QPointF(9, 6.5), QPointF(9, 4), QPointF(15, 4), QPointF(15, 6.5)}));
    p.drawPolyline(QPolygonF({QPointF(6, 6.5), QPointF(7, 20), QPointF(17, 20), QPointF(18, 6.5)}));
    p.drawLine(QPointF(10, 10), QPointF(10, 16.5));
    p.drawLine(QPointF(14, 10), QPointF(14, 16.5));
}

void drawRefresh(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c));
    QPainterPath arc;
    // Moves to the arc's start without drawing. With arcTo alone the path would begin with a line
    // from the origin. The sweep of 300 degrees leaves a gap from 0 to 60 degrees, at the upper
    // right.
    arc.arcMoveTo(QRectF(4, 4, 16, 16), 60);
    arc.arcTo(QRectF(4, 4, 16, 16), 60, 300);
    p.drawPath(arc);
    // The arrowhead sits on the arc's start, about (16, 5.1), and points right, into the gap.
    // Moving the start angle means moving these three points too.
    p.fillPath(GridIcons::closedPath({QPointF(14, 2.5), QPointF(18.8, 5), QPointF(14.6, 8.6)}), c);
}

void drawInfo(QPainter& p, const QColor& c)
{
    drawRingedMark(p, c, QLineF(12, 11, 12, 17), QPointF(12, 7.4));
}

void drawText(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c, 2.4));
    p.drawLine(QPointF(5, 6), QPointF(19, 6));
    p.drawLine(QPointF(12, 6), QPointF(12, 19));
}

void drawBack(QPainter& p, const QColor& c)
{
    GridIcons::drawBackArrow(p, linePen(c), 6.0);
}

void drawPerson(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c));
    p.drawEllipse(QPointF(12, 8), 4, 4);
    QPainterPath shoulders;
    shoulders.moveTo(4, 21);
    // Two curves mirrored at x = 12 that meet at the top of the shoulders; the path stays open at
    // the bottom.
    shoulders.cubicTo(4, 15.5, 8, 13.5, 12, 13.5);
    shoulders.cubicTo(16, 13.5, 20, 15.5, 20, 21);
    p.drawPath(shoulders);
}

void drawVideoCamera(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c));
    p.drawRoundedRect(QRectF(2.5, 6.5, 13, 11), 2, 2);
    // The lens shares the edge x = 15.5 with the body, whose box starts at 2.5 and is 13 wide.
    p.drawPolygon(QPolygonF({QPointF(15.5, 10.5), QPointF(21.5, 7), QPointF(21.5, 17), QPointF(15.5, 13.5)}));
}

void drawPaperClip(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c));
    QPainterPath clip;
    clip.moveTo(16.5, 7);
    clip.lineTo(16.5, 16.5);
    // Each half turn has to begin near the end of the line before it, as arcTo bridges any
    // distance with a straight piece. This box starts at (16.5, 16.5), exactly where the line
    // ends, and the negative sweep passes the bottom to (7.5, 16.5), where the next line sets off
    // upwards.
    clip.arcTo(QRectF(7.5, 12, 9, 9), 0, -180);
    clip.lineTo(7.5, 5.5);
    clip.arcTo(QRectF(7.5, 2, 6.5, 6.5), 180, -180);
    clip.lineTo(14, 15.5);
    clip.arcTo(QRectF(10, 13.5, 4, 4), 0, -180);
    clip.lineTo(10, 7);
    p.drawPath(clip);
}

void drawFilm(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c));
    p.drawRoundedRect(QRectF(4, 3, 16, 18), 2, 2);
    p.drawLine(QPointF(8, 3), QPointF(8, 21));
    p.drawLine(QPointF(16, 3), QPointF(16, 21));
    p.drawLine(QPointF(8, 12), QPointF(16, 12));
    // The short strokes divide the two side strips into perforations. Those at y = 12 continue the
    // middle line to both edges.
    for (const qreal y : {7.0, 12.0, 17.0}) {
        p.drawLine(QPointF(4, y), QPointF(8, y));
        p.drawLine(QPointF(16, y), QPointF(20, y));
    }
}

void drawSymbol(QPainter& painter, LineIcon icon, const QColor& colour)
{
    // There is no default, so a compiler that checks enum switches can point out a new symbol
    // without a case. Such a symbol would draw nothing.
    switch (icon) {
    case LineIcon::Shield: drawShield(painter, colour); break;
    case LineIcon::Check: drawCheck(painter, colour); break;
    case LineIcon::Error: drawError(painter, colour); break;
    case LineIcon::Lock: drawLock(painter, colour); break;
    case LineIcon::EyeOff: drawEyeOff(painter, colour); break;
    case LineIcon::Devices: drawDevices(painter, colour); break;
    case LineIcon::Camera: drawCamera(painter, colour); break;
    case LineIcon::Photo: drawPhoto(painter, colour); break;
    case LineIcon::Delete: drawDelete(painter, colour); break;
    case LineIcon::Refresh: drawRefresh(painter, colour); break;
    case LineIcon::Info: drawInfo(painter, colour); break;
    case LineIcon::Text: drawText(painter, colour); break;
    case LineIcon::Close: GridIcons::drawCross(painter, colour); break;
    case LineIcon::Back: drawBack(painter, colour); break;
    case LineIcon::Person: drawPerson(painter, colour); break;
    case LineIcon::VideoCamera: drawVideoCamera(painter, colour); break;
    case LineIcon::PaperClip: drawPaperClip(painter, colour); break;
    case LineIcon::Film: drawFilm(painter, colour); break;
    }
}

} // namespace

void paintLineIcon(QPainter& painter, LineIcon icon, const QRectF& box, const QColor& colour)
{
    GridIcons::paintOnGrid(painter, box, [&](QPainter& p) { drawSymbol(p, icon, colour); });
}

IconBadge::IconBadge(LineIcon icon, int size, QWidget* parent) : QWidget(parent), m_icon(icon)
{
    setFixedSize(size, size);
    // Mouse events go to the widget beneath, so a badge laid over a button does not swallow its
    // clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconBadge::setIcon(LineIcon icon)
{
    m_icon = icon;
    update();
}

void IconBadge::setColour(const QColor& colour)
{
    m_colour = colour;
    update();
}

// Both opacities end up in setAlphaF and so run from 0 to 1. A ring opacity of 0 means no outline
// at all.
void IconBadge::setBackdrop(Backdrop backdrop, qreal opacity, qreal ringOpacity)
{
    m_backdrop = backdrop;
    m_opacity = opacity;
    m_ringOpacity = ringOpacity;
    update();
}

void IconBadge::setBackdropColour(const QColor& colour)
{
    m_backdropColour = colour;
    update();
}

void IconBadge::setIconScale(qreal scale)
{
    m_iconScale = scale;
    update();
}

void IconBadge::setSymbolVisible(bool visible)
{
    m_symbolVisible = visible;
    update();
}

QColor IconBadge::effectiveColour() const
{
    // Looked up at each paint, so a badge without a colour of its own follows a changed palette.
    return m_colour.isValid() ? m_colour : palette().color(QPalette::WindowText);
}

void IconBadge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = effectiveColour();
    // The ring is 1.5 wide and reaches 0.75 beyond this area, so one pixel of margin keeps it from
    // being cut off.
    const QRectF area = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (m_backdrop != Backdrop::None) {
        QColor fill = m_backdropColour.isValid() ? m_backdropColour : colour;
        // Replaces any alpha the colour came with: a translucent backdrop colour is still painted
        // at m_opacity.
        fill.setAlphaF(m_opacity);
        QColor ring = fill;
        ring.setAlphaF(m_ringOpacity);
        painter.setPen(m_ringOpacity > 0 ? QPen(ring, 1.5) : Qt::NoPen);
        painter.setBrush(fill);
        if (m_backdrop == Backdrop::Circle)
            painter.drawEllipse(area);
        else
            painter.drawRoundedRect(area, area.width() * 0.2, area.width() * 0.2);
    }
    if (!m_symbolVisible)
        return;
    // The share is taken of the inset area. A badge of 40 with a scale of 0.5 has an area of 38,
    // so the symbol is 19 wide and starts at 10.5.
    const qreal side = area.width() * m_iconScale;
    const QRectF box(area.center().x() - side / 2, area.center().y() - side / 2, side, side);
    paintLineIcon(painter, m_icon, box, colour);
}

BusySpinner::BusySpinner(int size, QWidget* parent) : QWidget(parent), m_turn(new QVariantAnimation(this))
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // One turn a second, repeated without end. 0 and 360 give the same picture, so the restart of
    // the loop shows no jump. The animation is a child of the widget and is deleted with it.
    m_turn->setStartValue(0.0);
    m_turn->setEndValue(360.0);
    m_turn->setDuration(1000);
    m_turn->setLoopCount(-1);
    connect(m_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_angle = value.toReal();
        update();
    });
}

void BusySpinner::setColour(const QColor& colour)
{
    m_colour = colour;
    update();
}

// Draws three quarters of a circle whose start moves with m_angle. The angle is negated to turn
// clockwise: at 90 the start is -1440 sixteenths, the six o'clock position.
void BusySpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A tenth of the side but at least 2: a spinner of 40 gets a stroke of 4, one of 16 gets 2
    // instead of 1.6.
    const qreal width = qMax(2.0, this->width() / 10.0);
    const QColor colour = m_colour.isValid() ? m_colour : palette().color(QPalette::WindowText);
    QPen pen(colour, width);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Inset by the full stroke width, as half of the stroke lies outside the arc's own line.
    const QRectF area = QRectF(rect()).adjusted(width, width, -width, -width);
    // Qt counts arcs in sixteenths of a degree, counter-clockwise.
    painter.drawArc(area, static_cast<int>(-m_angle * 16), 270 * 16);
}

void BusySpinner::showEvent(QShowEvent* event)
{
    // The constructor does not start the animation, so the spinner turns only from here on.
    m_turn->start();
    QWidget::showEvent(event);
}

void BusySpinner::hideEvent(QHideEvent* event)
{
    // Ends the steady repaint requests while the spinner cannot be seen; the next show starts the
    // turn again.
    m_turn->stop();
    QWidget::hideEvent(event);
}

// The colour is fixed in the rendered image. Unlike a badge, the icon does not follow a palette
// change, so the caller has to build it again.
QIcon lineIconImage(LineIcon icon, const QColor& colour, int size)
{
    return QIcon(GridIcons::render(size, 2.0, [&](QPainter& p) { drawSymbol(p, icon, colour); }));
}
