#pragma once

#include "utils/completion_signal.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

// Puts on the disk the commits the store made without syncing them, later
// than their commit: a commit that must outlive a power cut only by some
// later step (a received row by the time its acknowledgement leaves, 50 ms
// on) asks for a sync, which starts when the step is first in sight and is
// done by the time it comes. What is asked for while one sync runs is
// covered by the next.
class DiskSync : public QObject {
public:
    // Syncs the store's files; throws when the disk did not take them.
    using Sync = std::function<QCoro::Task<void>()>;

    explicit DiskSync(Sync sync, QObject* parent = nullptr);

    // What was committed so far must reach the disk; nothing starts yet.
    void want();
    // Starts the sync of what is wanted, unless one runs (the next then
    // covers it) or nothing is wanted.
    void start();
    // True once everything wanted so far is on the disk, starting the sync
    // if need be; false when the disk did not take it (the next call tries
    // again).
    QCoro::Task<bool> done();

private:
    struct Waiter {
        quint64 target = 0;
        bool synced = false;
        CompletionSignal signal;
    };
    void run();
    void ended(quint64 target, bool synced);

    Sync m_sync;
    quint64 m_wanted = 0; // commits that asked so far
    quint64 m_synced = 0; // of them, on the disk
    bool m_running = false;
    std::vector<std::shared_ptr<Waiter>> m_waiters;
};
