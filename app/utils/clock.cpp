/*
 * Supplies the process's clock: one built on Qt's timers and the system time, used whenever no
 * other is installed. Clock::current() looks at the installed slot on each call, so a clock
 * installed later serves new calls, while timers already started stay with the clock that made
 * them.
 */
#include "utils/clock.h"

#include <QCoroTimer>
#include <QTimer>

#include <utility>

namespace {

class SystemTimer final : public ClockTimer {
public:
    SystemTimer(std::chrono::milliseconds interval, bool repeating, std::function<void()> onTimeout)
    {
        m_timer.setSingleShot(!repeating);
        m_timer.setInterval(interval);
        // The timer is also the connection's context object, so the callback is not called once
        // this object is gone.
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, std::move(onTimeout));
        m_timer.start();
    }
    bool isActive() const override { return m_timer.isActive(); }
    void stop() override { m_timer.stop(); }

private:
    QTimer m_timer;
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
    QCoro::Task<void> sleepFor(std::chrono::milliseconds duration) override { co_await QCoro::sleepFor(duration); }
    std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds interval, bool repeating,
                                           std::function<void()> onTimeout) override
    {
        return std::make_unique<SystemTimer>(interval, repeating, std::move(onTimeout));
    }
};

// The slot is built on first use, whatever the order of static initialisation; while it is empty,
// the system clock applies.
std::shared_ptr<Clock>& installed()
{
    static std::shared_ptr<Clock> clock;
    return clock;
}

} // namespace

std::shared_ptr<Clock> Clock::system()
{
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

std::shared_ptr<Clock> Clock::current()
{
    const std::shared_ptr<Clock>& chosen = installed();
    // The caller gets a shared pointer of its own, which keeps the clock alive if another is
    // installed meanwhile.
    return chosen ? chosen : system();
}

std::shared_ptr<Clock> Clock::install(std::shared_ptr<Clock> clock)
{
    // The replaced clock goes with the caller's copy, after the new one is in
    // place: its destructor may install clocks too.
    return std::exchange(installed(), std::move(clock));
}
