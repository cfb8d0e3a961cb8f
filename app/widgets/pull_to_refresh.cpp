/*
 * An event filter on the scroll area's viewport turns a left-button drag, or an upward turn of the
 * wheel, at the top of the list into a pull distance. setPull() shows that distance as the
 * indicator's ring and position. At kTrigger the refresh starts, on release for a drag but at once
 * for the wheel; a shorter pull is taken back by retract(). A running refresh ignores new pulls
 * until finish() is called, by the give-up timer at the latest.
 */
#include "widgets/pull_to_refresh.h"

#include "theme/app_theme.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kSide = 40;
// A drag moves the indicator half as far as the pointer.
constexpr double kResistance = 0.5;
// A drag shorter than this is a click, not a pull.
constexpr double kSlop = 8;
// One notch of the wheel pulls this far.
constexpr double kNotchPull = 24;
// The wheel has no release event, so a pause this long counts as the end of its pull.
constexpr int kWheelIdleMs = 300;
// A refresh that never answers does not leave the indicator spinning.
constexpr int kGiveUpMs = 15000;

} // namespace

// The round mark of a pull: a disc on the surface with a ring in the primary
// colour, drawn as far round as the pull has come, and turning while the
// refresh runs.
class RefreshIndicator final : public QWidget {
public:
    explicit RefreshIndicator(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("refresh_indicator"));
        setAccessibleName(QStringLiteral("Refresh"));
        // The indicator lies over the list and would otherwise swallow presses meant for the rows.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(kSide, kSide);
        m_turn.setInterval(16);
        connect(&m_turn, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 8) % 360;
            update();
        });
        hide();
    }

    void setFraction(double fraction)
    {
        m_fraction = std::clamp(fraction, 0.0, 1.0);
        update();
    }
    void setSpinning(bool spinning)
    {
        setAccessibleName(spinning ? QStringLiteral("Refreshing") : QStringLiteral("Refresh"));
        if (spinning)
            m_turn.start();
        else
            m_turn.stop();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // A see-through list says nothing of the theme: the first ancestor
        // that paints a ground does.
        const QWidget* ground = parentWidget();
        while (ground->parentWidget() && ground->palette().color(QPalette::Window).alpha() < 255)
            ground = ground->parentWidget();
        const AppColorScheme colors = AppTheme::themeFor(AppTheme::brightnessOf(ground)).colorScheme;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(colors.surfaceContainerHighest, 1));
        painter.setBrush(colors.surface);
        painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        painter.setPen(QPen(colors.primary, PullToRefresh::kStroke, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        const QRectF ring = QRectF(rect()).adjusted(11, 11, -11, -11);
        // While turning, the arc has a fixed length whatever the fraction; the gap it leaves makes
        // the turning visible.
        const int span = m_turn.isActive() ? 270 : int(std::lround(270 * m_fraction));
        // Qt counts in sixteenths of a degree, anticlockwise from three o'clock: 90 is the top,
        // and the negative span draws clockwise. Half a pull gives an arc of 135 degrees.
        painter.drawArc(ring, (90 - m_angle) * 16, -span * 16);
    }

private:
    QTimer m_turn;
    double m_fraction = 0;
    int m_angle = 0;
};

PullToRefresh::PullToRefresh(QAbstractScrollArea* area, std::function<void()> onRefresh)
    : QObject(area), m_area(area), m_onRefresh(std::move(onRefresh)), m_indicator(new RefreshIndicator(area))
{
    // A scroll area's mouse and wheel events arrive at its viewport; the area itself is watched
    // for its resizes, which move the indicator's centre.
    area->viewport()->installEventFilter(this);
    area->installEventFilter(this);
    m_wheelIdle.setSingleShot(true);
    m_wheelIdle.setInterval(kWheelIdleMs);
    connect(&m_wheelIdle, &QTimer::timeout, this, [this] {
        // The pause may run out during a drag, and the pull then belongs to the pointer.
        if (!m_refreshing && !m_pressed)
            retract();
    });
    m_giveUp.setSingleShot(true);
    m_giveUp.setInterval(kGiveUpMs);
    connect(&m_giveUp, &QTimer::timeout, this, &PullToRefresh::finish);
}

QWidget* PullToRefresh::indicator() const
{
    return m_indicator;
}

bool PullToRefresh::atTop() const
{
    const QScrollBar* bar = m_area->verticalScrollBar();
    // A list too short to scroll has equal minimum and maximum, so it counts as being at the top
    // and can be pulled.
    return bar->value() <= bar->minimum();
}

bool PullToRefresh::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_area)
        return false;
    if (watched == m_area && event->type() == QEvent::Resize) {
        place();
        return false;
    }
    if (watched != m_area->viewport())
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        return mouse->button() == Qt::LeftButton && onPress(mouse->position());
    }
    case QEvent::MouseMove: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        return (mouse->buttons() & Qt::LeftButton) && onMove(mouse->position());
    }
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            onRelease();
        return false;
    case QEvent::Wheel:
        return onWheel(static_cast<QWheelEvent*>(event)->angleDelta().y());
    default:
        return false;
    }
}

// Only notes where the press began and lets it through to the list, since it may turn out to be a
// plain click.
bool PullToRefresh::onPress(const QPointF& at)
{
    m_pressed = true;
    m_pulling = false;
    m_endedAPull = false;
    m_pressY = at.y();
    return false;
}

bool PullToRefresh::onMove(const QPointF& at)
{
    if (!m_pressed || m_refreshing)
        return false;
    const double dragged = at.y() - m_pressY;
    // These conditions only guard the beginning of a pull. Once it has begun, moving back up
    // shrinks it to zero but does not give the drag back to the list.
    if (!m_pulling && (dragged < kSlop || !atTop()))
        return false;
    m_pulling = true;
    // The distance counts from the press, slop included: a drag of 100 pulls 50.
    setPull(std::max(0.0, dragged * kResistance));
    // The list under the pointer neither scrolls nor selects meanwhile.
    return true;
}

void PullToRefresh::onRelease()
{
    m_pressed = false;
    if (!m_pulling)
        return;
    m_pulling = false;
    // Stays set after the release until the next press clears it.
    m_endedAPull = true;
    if (m_pull >= kTrigger)
        start();
    else
        retract();
}

bool PullToRefresh::onWheel(int angle)
{
    if (m_refreshing || angle <= 0 || !atTop()) {
        // Turning the wheel down takes back a partial pull at once, and the event still goes on to
        // scroll the list.
        if (!m_refreshing && m_pull > 0 && angle < 0)
            retract();
        return false;
    }
    // A notch is 120 units, and finer steps count in proportion: an angle of 60 adds 12.
    setPull(m_pull + kNotchPull * angle / 120.0);
    if (m_pull >= kTrigger)
        start();
    else
        m_wheelIdle.start();
    return true;
}

// Expects a distance of zero or more; zero hides the indicator.
void PullToRefresh::setPull(double distance)
{
    m_pull = distance;
    m_indicator->setFraction(m_pull / kTrigger);
    m_indicator->setVisible(m_pull > 0);
    place();
    m_indicator->raise();
}

void PullToRefresh::place()
{
    if (!m_area)
        return;
    // During a refresh the indicator rests at the trigger distance; a longer drag carries it at
    // most half its own height further.
    const double travel = m_refreshing ? kTrigger : std::min(m_pull, double(kTrigger) + kSide / 2.0);
    const int top = int(std::lround(travel)) - kSide;
    // The indicator is a child of the area, not of the viewport, hence the viewport's y. With no
    // travel it sits wholly above the viewport's top edge; with a travel of 30 its top is 10 above
    // that edge.
    m_indicator->move((m_area->width() - kSide) / 2, std::max(-kSide, top) + m_area->viewport()->y());
}

void PullToRefresh::start()
{
    m_wheelIdle.stop();
    m_refreshing = true;
    m_pull = kTrigger;
    m_indicator->setFraction(1);
    m_indicator->setSpinning(true);
    m_indicator->show();
    m_indicator->raise();
    place();
    m_giveUp.start();
    // The state and the timer are set before the signal and the callback, so a finish() called
    // from within either finds a running refresh and ends it.
    emit refreshStarted();
    if (m_onRefresh)
        m_onRefresh();
}

void PullToRefresh::finish()
{
    // An answer that comes after the give-up timer has ended the refresh changes nothing, nor does
    // it cut short a pull begun since.
    if (!m_refreshing)
        return;
    m_refreshing = false;
    m_giveUp.stop();
    m_indicator->setSpinning(false);
    retract();
}

// Drops the pull and hides the indicator in one step. It leaves the refreshing state alone, so
// finish() clears that first.
void PullToRefresh::retract()
{
    m_wheelIdle.stop();
    m_pull = 0;
    m_indicator->setFraction(0);
    m_indicator->hide();
}
