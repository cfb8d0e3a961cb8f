#pragma once

#include <QObject>
#include <QString>

#include <functional>

// Which process drives the data folder's transfer queue: the one that holds
// the folder's driver lock ("transfer_driver.lock"), for the rest of its
// life. The window takes it at start-up, waiting while a wake-up run holds
// it; a wake-up run takes it only when it is free. Only the driver registers
// the queue's callbacks, so only it runs, resumes or repairs stored tasks.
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
    // Lets the lock go (the end of a run, and tests).
    static void release();

    static QString lockPath();
};
