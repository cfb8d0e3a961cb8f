#pragma once

#include <QCoroTask>
#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

// A timer started on a Clock: calls its callback after its interval, once or
// every interval, until stopped or destroyed (destroying it from inside its
// own callback is fine).
class ClockTimer {
public:
    virtual ~ClockTimer() = default;
    virtual bool isActive() const = 0;
    virtual void stop() = 0;
};

// The time that the application's periodic timers, back-off waits and
// elapsed-time checks follow: the system's, unless a test installs a clock
// it drives. Used on the interface thread.
class Clock {
public:
    virtual ~Clock() = default;

    // The current time, in UTC.
    virtual QDateTime now() const = 0;
    // Completes once the duration has passed on this clock.
    virtual QCoro::Task<void> sleepFor(std::chrono::milliseconds duration) = 0;
    virtual std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds interval, bool repeating,
                                                   std::function<void()> onTimeout) = 0;

    // The process's clock; the system clock unless one was installed.
    static std::shared_ptr<Clock> current();
    // The system's clock, whatever is installed.
    static std::shared_ptr<Clock> system();
    // Installs a clock for the process; null brings the system clock back.
    // Returns the clock it replaces (null for the system clock), so that
    // whoever installs one can put the earlier one back.
    static std::shared_ptr<Clock> install(std::shared_ptr<Clock> clock);
};
