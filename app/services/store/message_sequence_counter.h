#pragma once

#include <QtGlobal>

namespace yorv::platform {
class Preferences;
}

// Hands out message sequence numbers: the larger of the last number plus one
// and the current epoch milliseconds, strictly rising within an installation.
//
// The counter "last_message_sequence_number" is written ahead: one write
// reserves a block of numbers, and numbers inside the reservation are handed
// out without touching the preferences file. The stored value is therefore
// always at least every number handed out, so a process that ends without
// warning (a crash mid-block) continues above all of them. A stored value
// beyond this counter's own reservation (another counter or process took
// numbers) is honoured at once.
class MessageSequenceCounter {
public:
    // Numbers one write reserves: about one second of the clock.
    static constexpr qint64 kBlock = 1000;

    // preferences may be null: numbers are then kept in memory only.
    qint64 next(yorv::platform::Preferences* preferences);

private:
    qint64 m_last = 0;     // the last number handed out
    qint64 m_reserved = 0; // the stored value this counter wrote last
};
