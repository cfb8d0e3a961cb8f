#pragma once

#include <QColor>
#include <QPointF>
#include <QSizeF>
#include <QString>

class QPainter;
class QRandomGenerator;

// Draws a code distorted on a noisy background. Every drawing takes fresh
// values from the shared random source, so each redraw looks different.
class DistortedCaptchaPainter {
public:
    DistortedCaptchaPainter(QString text, QColor primaryColor, QRandomGenerator& random);

    void paint(QPainter& painter, const QSizeF& size) const;
    // A new picture is needed only for another code.
    bool shouldRepaint(const DistortedCaptchaPainter& previous) const { return previous.m_text != m_text; }

    const QString& text() const { return m_text; }

private:
    double fraction() const;
    QColor randomColor(qreal opacity) const;
    QColor randomColor() const;
    QPointF randomPoint(const QSizeF& size) const;
    void paintDots(QPainter& painter, const QSizeF& size, int count, double radiusScale, double radiusBase,
                   qreal opacity) const;
    void paintLines(QPainter& painter, const QSizeF& size, int count, qreal opacity) const;
    void paintCurves(QPainter& painter, const QSizeF& size) const;
    void paintCharacters(QPainter& painter, const QSizeF& size) const;

    QString m_text;
    QColor m_primaryColor;
    QRandomGenerator* m_random;
};
