#pragma once

#include <QCoroTask>
#include <QDateTime>

class DatabaseService;

// What earlier processes left in the application's temporary folder:
// re-encoded pictures and compressed videos that were never sent, from a
// preview closed by an exit or a crash.
class TemporaryCopies {
public:
    TemporaryCopies() = delete;

    // Removes the folder's files last changed before `startedAt` that no
    // stored message names; a newer one may belong to a process running
    // now. The number removed.
    static QCoro::Task<int> sweep(DatabaseService* database, QDateTime startedAt);
    // The sweep of the process that drives the data folder's transfers, once
    // it starts to: copies older than this process. Never fails.
    static QCoro::Task<void> sweepForThisProcess();
    // The same, started from the event loop once the step under way is done.
    static void startSweepForThisProcess();
};
