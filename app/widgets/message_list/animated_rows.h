#pragma once

#include <QObject>
#include <QPointer>
#include <QRegion>
#include <QTimer>

class QWidget;

// Rows whose content moves by itself (a download ring turning) are painted
// again a few times a second while they show. A row says so each time it is
// painted; the repaint that follows asks again, so the timer stops by itself
// once no such row is painted any more.
class AnimatedRows : public QObject {
    Q_OBJECT

public:
    static constexpr int kFrameMs = 40;

    explicit AnimatedRows(QWidget* viewport, QObject* parent = nullptr);

    // A row that moves was painted in rect (viewport coordinates).
    void painted(const QRect& rect);
    bool isRunning() const { return m_frame.isActive(); }

private:
    void nextFrame();

    QPointer<QWidget> m_viewport;
    QRegion m_due;
    QTimer m_frame;
};
