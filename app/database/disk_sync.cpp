#include "database/disk_sync.h"

#include "utils/failure_text.h"
#include "utils/logger.h"

#include <QPointer>

#include <algorithm>
#include <exception>
#include <utility>

namespace {

// Runs one sync; answers whether the disk took it.
QCoro::Task<bool> syncOnce(DiskSync::Sync sync)
{
    try {
        QCoro::Task<void> syncing = sync();
        co_await std::move(syncing);
        co_return true;
    } catch (...) {
        Logger::error(QStringLiteral("❌ DATABASE: What the store committed could not be synced to the disk: ")
                      + failureText(std::current_exception()));
        co_return false;
    }
}

} // namespace

DiskSync::DiskSync(Sync sync, QObject* parent) : QObject(parent), m_sync(std::move(sync)) {}

void DiskSync::want() { ++m_wanted; }

void DiskSync::start()
{
    if (!m_running && m_synced < m_wanted)
        run();
}

QCoro::Task<bool> DiskSync::done()
{
    if (m_synced >= m_wanted)
        co_return true;
    auto waiter = std::make_shared<Waiter>();
    waiter->target = m_wanted;
    m_waiters.push_back(waiter);
    if (!m_running)
        run();
    co_await waiter->signal;
    co_return waiter->synced;
}

void DiskSync::run()
{
    m_running = true;
    // Every request so far came after its commit: this sync covers them.
    const quint64 target = m_wanted;
    [](QPointer<DiskSync> self, Sync sync, quint64 target) -> QCoro::Task<void> {
        const bool synced = co_await syncOnce(std::move(sync));
        if (self)
            self->ended(target, synced);
    }(QPointer<DiskSync>(this), m_sync, target);
}

void DiskSync::ended(quint64 target, bool synced)
{
    m_running = false;
    std::vector<std::shared_ptr<Waiter>> answered;
    if (synced) {
        m_synced = std::max(m_synced, target);
        std::vector<std::shared_ptr<Waiter>> waiting;
        for (const std::shared_ptr<Waiter>& waiter : m_waiters)
            (waiter->target <= target ? answered : waiting).push_back(waiter);
        m_waiters = std::move(waiting);
        // Commits made while this sync ran need one more.
        if (m_wanted > target)
            run();
    } else {
        // A disk that refused is not asked again at once: every waiter
        // hears of it, and the next wait tries again.
        answered = std::exchange(m_waiters, {});
    }
    for (const std::shared_ptr<Waiter>& waiter : answered) {
        waiter->synced = synced;
        waiter->signal.complete();
    }
}
