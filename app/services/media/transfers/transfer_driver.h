#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

// Which process drives the data folder's transfer queue: the one that holds
// the folder's driver lock ("transfer_driver.lock"), a lock the kernel
// releases when its holder ends however it ends. The window takes it at
// start-up, waiting while a wake-up run holds it; a wake-up run takes it
// only when it is free, and gives it to a window that starts. Only the
// driver registers the queue's callbacks, so only it runs, resumes or
// repairs stored tasks, and it stops its own transfers before it lets go.
class TransferDriver {
public:
    TransferDriver() = delete;

    static constexpr int kRetryIntervalMs = 500;

    // Takes the lock now when it is free; true when this process holds it.
    static bool tryTake();
    // Runs then() once this process holds the lock: at once when it is free
    // now, else as soon as its holder lets it go (looked at every retry
    // interval while the context lives).
    static void takeWhenFree(QObject* context, std::function<void()> then);
    static bool isHeld();
    // Until this process holds the lock, at most `limit`; whether it does.
    static QCoro::Task<bool> untilHeld(std::chrono::milliseconds limit);
    // Stops this process's transfers (see TransferQueue::stop), then lets
    // the lock go: nothing of this process touches the queue's tasks or
    // files afterwards. Nothing when the lock is not held.
    static QCoro::Task<void> giveUp();
    // Whether this process gave the queue up (or is giving it up): what it
    // still means to download is left to the driver.
    static bool hasGivenUp();
    // Lets the lock go without stopping anything, and forgets a give-up (tests).
    static void release();

    static QString lockPath();
};
