/*
 * Covers a window with a picture of itself and fades that picture so that the new theme shows
 * through. Each animation step stores the opacity and asks for a repaint, which paintEvent()
 * answers.
 */
#include "theme/theme_cross_fade.h"

#include <QApplication>
#include <QPainter>
#include <QVariantAnimation>

// The window owns the overlay. grab() runs while this child is still hidden, so the picture does
// not contain the overlay itself.
ThemeCrossFade::ThemeCrossFade(QWidget* window)
    : QWidget(window), m_snapshot(window->grab()), m_fade(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("theme_cross_fade"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(window->rect());
    raise();
    show();
    m_fade->setDuration(kDurationMs);
    m_fade->setStartValue(1.0);
    m_fade->setEndValue(0.0);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_opacity = value.toDouble();
        update();
    });
    // Deletion waits for the event loop, because the signal comes from the animation, a child that
    // is still running its own code.
    connect(m_fade, &QVariantAnimation::finished, this, &QObject::deleteLater);
    m_fade->start();
}

void ThemeCrossFade::overVisibleWindows()
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = window->windowType();
        // Popups, tool tips and other window types change at once, without a fade.
        if (!window->isVisible() || window->isMinimized() || (type != Qt::Window && type != Qt::Dialog))
            continue;
        new ThemeCrossFade(window);
    }
}

void ThemeCrossFade::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setOpacity(m_opacity);
    painter.drawPixmap(rect(), m_snapshot);
}
