#pragma once

#include "app/utils/clock.h"
#include "tests/support/installed_clock.h"


#include <chrono>
#include <memory>

namespace yorv::test {

// The system's clock set some way ahead of (or, negative, behind) the true
// time, as a device whose clock runs fast or slow: its timers and sleeps
// run in real time, only the time it tells is off. Installed for the
// process while the test holds it; the clock installed before it comes back
// when the last copy of the handle goes.
class ShiftedClock final : public Clock {
public:
    explicit ShiftedClock(std::chrono::seconds offset) : m_offset(offset) {}

    [[nodiscard]] static std::shared_ptr<ShiftedClock> install(std::chrono::seconds offset)
    {
        return installWhileHeld(std::make_shared<ShiftedClock>(offset));
    }

    QDateTime now() const override { return QDateTime::currentDateTimeUtc().addSecs(m_offset.count()); }
    // Sleeps and timers are the system clock's own.
    QCoro::Task<void> sleepFor(std::chrono::milliseconds duration) override { return m_system->sleepFor(duration); }
    std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds interval, bool repeating,
                                           std::function<void()> onTimeout) override
    {
        return m_system->startTimer(interval, repeating, std::move(onTimeout));
    }

private:
    std::chrono::seconds m_offset;
    std::shared_ptr<Clock> m_system = Clock::system();
};

} // namespace yorv::test
