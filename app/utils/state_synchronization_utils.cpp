/*
 * Frees per-key locks and runs queued updates in batches. The first queueUpdate for an idle key
 * starts one timer; later ones only join the list, which flush then takes whole.
 */
#include "utils/state_synchronization_utils.h"

#include "utils/logger.h"

#include <QTimer>

StateSynchronizationUtils& StateSynchronizationUtils::instance()
{
    // Never deleted, so references kept by state holders stay valid until the process ends.
    static StateSynchronizationUtils* utils = new StateSynchronizationUtils();
    return *utils;
}

void StateSynchronizationUtils::release(const QString& key,
                                        const std::shared_ptr<CompletionSignal>& completion)
{
    // The key is freed before the signal, so a waiter resumed at once finds it free when its loop
    // in executeWithLock looks again.
    if (m_locks.value(key) == completion)
        m_locks.remove(key);
    completion->complete();
}

void StateSynchronizationUtils::queueUpdate(const QString& key, Update update)
{
    m_queues[key].append(std::move(update));
    if (m_scheduled.contains(key))
        return;
    m_scheduled.insert(key);
    QTimer::singleShot(kFlushIntervalMs, &m_timerContext, [this, key] { flush(key); });
}

void StateSynchronizationUtils::flush(const QString& key)
{
    // Both entries go before any update runs, so an update that queues for the same key starts a
    // new timer.
    const QList<Update> updates = m_queues.take(key);
    m_scheduled.remove(key);
    for (const Update& update : updates) {
        try {
            update();
        } catch (const std::exception& error) {
            Logger::debug(QStringLiteral("❌ STATE SYNC: Error executing queued update for ") + key
                          + QStringLiteral(": ") + QString::fromUtf8(error.what()));
        } catch (...) {
            Logger::debug(QStringLiteral("❌ STATE SYNC: Error executing queued update for ") + key
                          + QStringLiteral(": unknown error"));
        }
    }
}
