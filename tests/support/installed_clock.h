#pragma once

#include "app/utils/clock.h"
#include "tests/support/held_in_place.h"

#include <memory>

namespace yorv::test {

// Installs `clock` for the process while the returned handle (or a copy of
// it) lives; then the clock that was installed before comes back. So clocks
// nest: a shifted clock, a manual one inside it, the shifted one again once
// the manual one goes, and the system clock after both.
template <typename C>
[[nodiscard]] std::shared_ptr<C> installWhileHeld(std::shared_ptr<C> clock)
{
    std::shared_ptr<Clock> previous = Clock::install(clock);
    const Clock* const mine = clock.get();
    return heldInPlace<C>(std::move(clock), [mine, previous = std::move(previous)] {
        // One installed over this one and still in place is left alone.
        if (Clock::current().get() == mine)
            Clock::install(previous);
    });
}

} // namespace yorv::test
