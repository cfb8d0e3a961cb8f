/*
 * Keeps time as a counter of milliseconds that moves only through advance() and advanceToNext().
 * Timers and sleeps wait together as entries in one map, keyed by a rising id. Advancing picks the
 * entry due first and fires it, which runs a timer's callback or completes the signal that a
 * sleeping coroutine awaits. Timer handles refer to the shared state weakly and remove their own
 * entry when stopped.
 */
#include "tests/support/manual_clock.h"

#include "app/utils/completion_signal.h"
#include "tests/support/installed_clock.h"

#include <map>

namespace yorv::test {

using std::chrono::milliseconds;

namespace {

// Either onTimeout or wake is set, and a set wake marks a sleep. `due` is a point on the clock's
// counter, while `interval` keeps the duration as it was asked for.
struct Entry {
    qint64 due = 0;
    milliseconds interval{0};
    bool repeating = false;
    std::function<void()> onTimeout;            // a timer
    std::shared_ptr<CompletionSignal> wake;     // a sleep
};

} // namespace

struct ManualClock::State {
    QDateTime origin = QDateTime::currentDateTimeUtc();
    qint64 now = 0;
    quint64 nextId = 1;
    std::map<quint64, Entry> entries;

    // The entry due first (the earliest started among equals), if any.
    std::optional<quint64> nextDue() const
    {
        // Ids are visited in rising order and only a strictly earlier time wins: of ids 3 and 5,
        // both due at 1000, 3 is chosen.
        std::optional<quint64> best;
        for (const auto& [id, entry] : entries)
            if (!best || entry.due < entries.at(*best).due)
                best = id;
        return best;
    }

    void fire(quint64 id)
    {
        auto it = entries.find(id);
        // Time moves before the callback runs, so now() read inside it gives the due moment.
        now = std::max(now, it->second.due);
        if (it->second.wake) {
            // The entry goes first, so that whatever complete() sets going finds this sleep
            // already gone.
            const std::shared_ptr<CompletionSignal> wake = it->second.wake;
            entries.erase(it);
            wake->complete();
            return;
        }
        // A copy, because the callback may erase the entry that holds the function being run.
        const std::function<void()> callback = it->second.onTimeout;
        if (it->second.repeating)
            it->second.due += std::max<qint64>(1, it->second.interval.count());
        else
            entries.erase(it);
        // The callback may stop or destroy its own timer, or start others.
        callback();
    }
};

namespace {

// May outlive the clock: it is then inactive and stop() does nothing. Ids are not reused, so a
// late stop() cannot remove another entry.
class ManualTimer final : public ClockTimer {
public:
    ManualTimer(std::weak_ptr<ManualClock::State> state, quint64 id) : m_state(std::move(state)), m_id(id) {}
    ~ManualTimer() override { stop(); }
    bool isActive() const override
    {
        const auto state = m_state.lock();
        return state && state->entries.count(m_id) > 0;
    }
    void stop() override
    {
        if (const auto state = m_state.lock())
            state->entries.erase(m_id);
    }

private:
    std::weak_ptr<ManualClock::State> m_state;
    quint64 m_id;
};

} // namespace

std::shared_ptr<ManualClock> ManualClock::install()
{
    return installWhileHeld(std::make_shared<ManualClock>());
}

// Sleepers left waiting when it goes are never woken: their coroutines stay parked.
ManualClock::ManualClock() : m_state(std::make_shared<State>()) {}

QDateTime ManualClock::now() const { return m_state->origin.addMSecs(m_state->now); }

QCoro::Task<void> ManualClock::sleepFor(milliseconds duration)
{
    auto wake = std::make_shared<CompletionSignal>();
    Entry entry;
    // A zero or negative sleep is due at once but still waits for the next advance; advance(0) is
    // enough.
    entry.due = m_state->now + std::max<qint64>(0, duration.count());
    entry.interval = duration;
    entry.wake = wake;
    m_state->entries.emplace(m_state->nextId++, std::move(entry));
    // The signal is passed as a parameter so that the coroutine keeps its own copy; a capture
    // would die with the temporary lambda.
    return [](std::shared_ptr<CompletionSignal> signal) -> QCoro::Task<void> { co_await *signal; }(wake);
}

std::unique_ptr<ClockTimer> ManualClock::startTimer(milliseconds interval, bool repeating,
                                                    std::function<void()> onTimeout)
{
    const quint64 id = m_state->nextId++;
    Entry entry;
    // A repeating timer needs at least 1 ms, or advance() would fire it forever without time
    // moving.
    entry.due = m_state->now + std::max<qint64>(repeating ? 1 : 0, interval.count());
    entry.interval = interval;
    entry.repeating = repeating;
    entry.onTimeout = std::move(onTimeout);
    m_state->entries.emplace(id, std::move(entry));
    return std::make_unique<ManualTimer>(m_state, id);
}

void ManualClock::advance(milliseconds step)
{
    // Holds the state even if a callback drops the last handle to the clock.
    const std::shared_ptr<State> state = m_state;
    const qint64 target = state->now + step.count();
    for (;;) {
        // Looked up anew each turn, since callbacks add and remove entries. From 0, advance(1000)
        // fires a repeating 300 ms timer at 300, 600 and 900 and leaves it due at 1200.
        const std::optional<quint64> next = state->nextDue();
        if (!next || state->entries.at(*next).due > target)
            break;
        state->fire(*next);
    }
    state->now = target;
}

std::optional<milliseconds> ManualClock::advanceToNext()
{
    const std::shared_ptr<State> state = m_state;
    const std::optional<quint64> next = state->nextDue();
    if (!next)
        return std::nullopt;
    const qint64 before = state->now;
    state->fire(*next);
    // Zero when the entry was already due, which differs from the empty result for nothing
    // waiting.
    return milliseconds(state->now - before);
}

QList<milliseconds> ManualClock::pendingSleeps() const
{
    QList<milliseconds> out;
    for (const auto& [id, entry] : m_state->entries)
        if (entry.wake)
            out.append(entry.interval);
    return out;
}

int ManualClock::activeTimers() const
{
    int count = 0;
    for (const auto& [id, entry] : m_state->entries)
        if (!entry.wake)
            ++count;
    return count;
}

} // namespace yorv::test
