#pragma once

#include <QCoroTask>

#include <chrono>

// The transfers of a background run. Exactly one process drives a data
// folder's transfer queue. While a window means to drive it (or another run
// drives it) this run queues nothing: the rows it stores wait for the
// driver, which starts their downloads. Otherwise this run drives the queue
// with the real managers until a window starts, which it then gives the
// queue to, and starts the downloads of rows other runs stored meanwhile.
// Before it ends it waits a bounded time: the driver for its downloads to
// finish, so that they are decrypted and acknowledged; a run that does not
// drive until the driver has queued what waits, or until the queue is free,
// when it drives those downloads itself. What is left then is resumed by
// the next start.
class BackgroundTransfers {
public:
    BackgroundTransfers() = delete;

    static constexpr std::chrono::seconds kDownloadWait{120};
    static constexpr std::chrono::milliseconds kPollInterval{500};

    // Decides and sets up; true when this run drives the transfers. While it
    // drives them it looks for a window every poll interval, all through
    // the run: a window that starts gets the transfers at once.
    static QCoro::Task<bool> setUp();
    // Until no download of the queue is left (for the driver), nothing waits
    // for the driver any more (for another run), the time is up, or a window
    // took the transfers over.
    static QCoro::Task<void> waitForDownloads(std::chrono::milliseconds limit = kDownloadWait);
    // The end of the run: its transfers stop and the queue is free.
    static QCoro::Task<void> end();
};
