/*
 * Paints a short text as skewed, scattered characters between two layers of random noise. paint()
 * sets the order of the layers, and the helpers take position, size and colour from one borrowed
 * random generator. The generator has to outlive the painter, and each drawing advances it
 * although the methods are const.
 */
#include "screens/auth/distorted_captcha_painter.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QTransform>

DistortedCaptchaPainter::DistortedCaptchaPainter(QString text, QColor primaryColor, QRandomGenerator& random)
    : m_text(std::move(text)), m_primaryColor(std::move(primaryColor)), m_random(&random)
{
}

// From 0 up to but not including 1, so a range written as fraction() * span + base stays below
// span + base.
double DistortedCaptchaPainter::fraction() const
{
    return m_random->generateDouble();
}

// bounded(6) gives 0 to 5, so the default case is the sixth colour and all six are equally likely.
QColor DistortedCaptchaPainter::randomColor() const
{
    switch (m_random->bounded(6)) {
    case 0: return m_primaryColor;
    case 1: return QColor(Qt::black);
    case 2: return QColor(QRgb(0xFF616161));
    case 3: return QColor(QRgb(0xFF1976D2));
    case 4: return QColor(QRgb(0xFFD32F2F));
    default: return QColor(QRgb(0xFF388E3C));
    }
}

QColor DistortedCaptchaPainter::randomColor(qreal opacity) const
{
    QColor colour = randomColor();
    colour.setAlphaF(opacity);
    return colour;
}

QPointF DistortedCaptchaPainter::randomPoint(const QSizeF& size) const
{
    const double x = fraction() * size.width();
    const double y = fraction() * size.height();
    return {x, y};
}

// Order matters: what comes before the characters lies behind them, what comes after crosses them.
// The noise on top is translucent, so the characters show through.
void DistortedCaptchaPainter::paint(QPainter& painter, const QSizeF& size) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    paintDots(painter, size, 120, 2.0, 1.0, 0.35);
    paintLines(painter, size, 15, 0.45);
    paintCharacters(painter, size);
    paintLines(painter, size, 12, 0.4);
    paintCurves(painter, size);
    paintDots(painter, size, 50, 2.0, 0.8, 0.4);
    painter.restore();
}

// With scale 2.0 and base 1.0 the radius runs from 1 to just under 3.
void DistortedCaptchaPainter::paintDots(QPainter& painter, const QSizeF& size, int count, double radiusScale,
                                        double radiusBase, qreal opacity) const
{
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < count; ++i) {
        const QPointF centre = randomPoint(size);
        const double radius = fraction() * radiusScale + radiusBase;
        painter.setBrush(randomColor(opacity));
        painter.drawEllipse(centre, radius, radius);
    }
}

void DistortedCaptchaPainter::paintLines(QPainter& painter, const QSizeF& size, int count, qreal opacity) const
{
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < count; ++i) {
        const QPointF from = randomPoint(size);
        const QPointF to = randomPoint(size);
        const double width = fraction() * 2.5 + 0.8;
        painter.setPen(QPen(randomColor(opacity), width));
        painter.drawLine(from, to);
    }
}

void DistortedCaptchaPainter::paintCurves(QPainter& painter, const QSizeF& size) const
{
    // drawPath() fills with the current brush; without one just the stroke is drawn.
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < 6; ++i) {
        const QPointF start = randomPoint(size);
        const QPointF control = randomPoint(size);
        const QPointF end = randomPoint(size);
        const double width = fraction() * 2 + 0.8;
        QPainterPath curve(start);
        curve.quadTo(control, end);
        painter.setPen(QPen(randomColor(0.35), width));
        painter.drawPath(curve);
    }
}

void DistortedCaptchaPainter::paintCharacters(QPainter& painter, const QSizeF& size) const
{
    const int n = static_cast<int>(m_text.size());
    // An empty text has no cells to divide the width into; the noise is still drawn.
    if (n == 0)
        return;
    const double cell = size.width() / n;
    for (int i = 0; i < n; ++i) {
        painter.save();
        // Each character keeps to its own cell, give or take 7.5. With a width of 200 and 5
        // characters a cell is 40, so the third is centred at 100 and lands between 92.5 and
        // 107.5.
        const double x = cell * i + cell / 2 + (fraction() - 0.5) * 15;
        const double y = size.height() / 2 + (fraction() - 0.5) * 40;
        painter.translate(x, y);
        // At most 0.6 radians either way, about 34 degrees.
        painter.rotate(qRadiansToDegrees((fraction() - 0.5) * 1.2));
        // Both shears stay within 0.15, so the determinant 1 - a·b is at least 0.9775 and a glyph
        // cannot collapse or flip.
        const double a = fraction() * 0.3 - 0.15;
        const double b = fraction() * 0.3 - 0.15;
        // (x, y) -> (x + b·y, a·x + y)
        painter.setTransform(QTransform(1, a, b, 1, 0, 0), true);

        QFont font = painter.font();
        font.setWeight(QFont::Bold);
        font.setPixelSize(qRound(fraction() * 20 + 28));
        font.setLetterSpacing(QFont::AbsoluteSpacing, fraction() * 3);
        painter.setFont(font);
        painter.setPen(randomColor());
        const QString character = m_text.mid(i, 1);
        const QFontMetricsF metrics(font);
        const QRectF bounds = metrics.tightBoundingRect(character);
        const double width = metrics.horizontalAdvance(character);
        // Centred on the origin: the glyph's box, not the line's.
        painter.drawText(QPointF(-width / 2, -bounds.center().y()), character);
        // Drops this character's transform and font, so the next is placed from the widget's own
        // origin.
        painter.restore();
    }
}
