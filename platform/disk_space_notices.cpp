/*
 * Keeps one process-wide list of listeners and passes reports of full disks and successful writes
 * on to them. Callbacks run with the mutex held, and it is not recursive, so a listener must not
 * call back into this class.
 */
#include "platform/disk_space_notices.h"

#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <map>

namespace yorv::platform {

namespace {

struct Entry {
    DiskSpaceNotices::Listener listener;
    bool waitingForWrite = false;
};

struct Listeners {
    QMutex mutex;
    std::map<int, Entry> entries;
    int nextId = 1;
    // How many listeners wait for a write: a write that succeeds costs one
    // atomic read while none does.
    std::atomic<int> waiting{0};
};

Listeners& listeners()
{
    static Listeners all;
    return all;
}

} // namespace

int DiskSpaceNotices::listen(Listener listener)
{
    Listeners& all = listeners();
    QMutexLocker lock(&all.mutex);
    // Ids count up from 1 and are not reused, so a stale id cannot reach a newer listener.
    const int id = all.nextId++;
    all.entries.emplace(id, Entry{std::move(listener)});
    return id;
}

void DiskSpaceNotices::stopListening(int id)
{
    Listeners& all = listeners();
    QMutexLocker lock(&all.mutex);
    const auto it = all.entries.find(id);
    if (it == all.entries.end())
        return;
    // Takes this listener's share out of the count, which must equal the number of entries
    // waiting.
    if (it->second.waitingForWrite)
        --all.waiting;
    all.entries.erase(it);
}

void DiskSpaceNotices::reportFull(const QString& failure)
{
    Listeners& all = listeners();
    QMutexLocker lock(&all.mutex);
    for (const auto& [id, entry] : all.entries)
        if (entry.listener.full)
            entry.listener.full(failure);
}

void DiskSpaceNotices::reportWritten()
{
    Listeners& all = listeners();
    // A write racing with setWaitingForWrite may be missed here; a later one will be reported.
    if (all.waiting.load(std::memory_order_relaxed) == 0)
        return;
    QMutexLocker lock(&all.mutex);
    for (const auto& [id, entry] : all.entries)
        if (entry.waitingForWrite && entry.listener.written)
            entry.listener.written();
}

void DiskSpaceNotices::setWaitingForWrite(int id, bool waiting)
{
    Listeners& all = listeners();
    QMutexLocker lock(&all.mutex);
    const auto it = all.entries.find(id);
    // Repeating the same value changes nothing, so two calls with true still count once.
    if (it == all.entries.end() || it->second.waitingForWrite == waiting)
        return;
    it->second.waitingForWrite = waiting;
    all.waiting += waiting ? 1 : -1;
}

} // namespace yorv::platform
