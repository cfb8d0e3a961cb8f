#pragma once

#include "app/utils/clock.h"

#include <QList>

#include <chrono>
#include <memory>
#include <optional>

namespace yorv::test {

// A clock that moves only when the test moves it: timers fire and sleeps
// end inside advance(), in time order, so a test of 30 s heartbeats or
// growing back-off waits runs in no time and always the same way.
// Installed for the process while the test holds it.
class ManualClock final : public Clock {
public:
    // Made and installed; the clock installed before it comes back when the
    // last copy of the handle goes.
    [[nodiscard]] static std::shared_ptr<ManualClock> install();
    ManualClock();

    QDateTime now() const override;
    QCoro::Task<void> sleepFor(std::chrono::milliseconds duration) override;
    std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds interval, bool repeating,
                                           std::function<void()> onTimeout) override;

    // Moves time on, firing every timer and ending every sleep due on the way.
    void advance(std::chrono::milliseconds step);
    // Moves to the next timer or sleep that is due, and fires it; the step
    // taken, or none when nothing waits.
    std::optional<std::chrono::milliseconds> advanceToNext();
    // The sleeps waiting now, as their durations, oldest first.
    QList<std::chrono::milliseconds> pendingSleeps() const;
    // Timers started and neither stopped nor destroyed nor spent.
    int activeTimers() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace yorv::test
