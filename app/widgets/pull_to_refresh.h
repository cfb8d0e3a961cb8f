#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class QAbstractScrollArea;
class RefreshIndicator;

// Pull to refresh over a scrolling area. A drag downwards, or the wheel
// turned upwards, while the area is at its top pulls the refresh indicator
// down over it; pulled far enough, the indicator spins and the refresh runs
// until finish(). An area whose content fits is pulled all the same.
class PullToRefresh final : public QObject {
    Q_OBJECT

public:
    // How far the indicator is pulled before a refresh starts, in pixels.
    static constexpr int kTrigger = 64;
    // The indicator's ring.
    static constexpr double kStroke = 2.5;

    PullToRefresh(QAbstractScrollArea* area, std::function<void()> onRefresh);

    bool isRefreshing() const { return m_refreshing; }
    // The drag that ended last pulled: the click its release makes is not one.
    bool endedAPull() const { return m_endedAPull; }
    QWidget* indicator() const;
    // The refresh has its answer: the indicator goes.
    void finish();

signals:
    void refreshStarted();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool atTop() const;
    bool onPress(const QPointF& at);
    bool onMove(const QPointF& at);
    void onRelease();
    bool onWheel(int angle);
    void setPull(double distance);
    void start();
    void retract();
    void place();

    QPointer<QAbstractScrollArea> m_area;
    std::function<void()> m_onRefresh;
    RefreshIndicator* m_indicator;
    QTimer m_wheelIdle;
    QTimer m_giveUp;
    double m_pull = 0;
    double m_pressY = 0;
    bool m_pressed = false;
    bool m_pulling = false;
    bool m_endedAPull = false;
    bool m_refreshing = false;
};
