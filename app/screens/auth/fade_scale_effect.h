#pragma once

#include <QGraphicsEffect>

// Draws its widget faded and scaled about the centre: the entrance of an
// onboarding screen's body.
class FadeScaleEffect final : public QGraphicsEffect {
    Q_OBJECT

public:
    using QGraphicsEffect::QGraphicsEffect;

    void setOpacity(qreal opacity);
    void setScale(qreal scale);
    qreal opacity() const { return m_opacity; }
    qreal scale() const { return m_scale; }

protected:
    void draw(QPainter* painter) override;

private:
    qreal m_opacity = 1.0;
    qreal m_scale = 1.0;
};
