/*
 * One static pointer holds this process's lock and also tells whether it is held: acquireLock
 * fills it, setLockTimestamp writes through it and releaseLock empties it. While another holder
 * has the lock, acquireLock suspends between tries instead of blocking the thread. It reports
 * failure by returning false, which withLock turns into an exception before its own release guard
 * exists.
 */
#include "services/identity/file_lock_manager.h"

#include "platform/app_folders.h"
#include "platform/file_lock.h"
#include "utils/logger.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>
#include <QCoroTimer>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

using yorv::platform::FileLock;

// The acquisition that holds the lock; null while it is free.
std::unique_ptr<FileLock>& heldLock()
{
    static std::unique_ptr<FileLock> lock;
    return lock;
}
std::atomic<int> g_acquireTimeoutMs{10000};
constexpr int kRetryStepMs = 100;

QCoro::Task<void> pause(int milliseconds)
{
    // The timer lives in the coroutine frame, so it survives the suspension; it fires only while
    // the thread's event loop runs.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(milliseconds);
    co_await timer;
}

} // namespace

QString FileLockManager::lockFilePath()
{
    return yorv::platform::AppFolders::documentsDir() + QStringLiteral("/") + kLockFileName;
}

void FileLockManager::setAcquireTimeoutForTesting(int milliseconds) { g_acquireTimeoutMs.store(milliseconds); }

QCoro::Task<bool> FileLockManager::acquireLock()
{
    Logger::info(QStringLiteral("🔐 LOCK: Attempting to acquire file lock..."));
    const QString path = lockFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QElapsedTimer elapsed;
    elapsed.start();
    // The limit is read again on each pass, and a limit of 0 returns false without a single try.
    while (elapsed.elapsed() < g_acquireTimeoutMs.load()) {
        // Held inside this process: contention, and the holder's handle stays.
        if (!heldLock()) {
            FileLock::Attempt attempt = FileLock::tryTake(path);
            if (attempt.outcome == FileLock::Outcome::taken) {
                // Must come before setLockTimestamp, which dereferences heldLock().
                heldLock() = std::move(attempt.lock);
                setLockTimestamp(QDateTime::currentDateTime());
                Logger::info(QStringLiteral("✅ LOCK: Acquired exclusive file lock"));
                co_return true;
            }
            // An error ends the wait at once; only contention is worth another pass.
            if (attempt.outcome == FileLock::Outcome::failed) {
                Logger::error(QStringLiteral("❌ LOCK: Error acquiring lock: ") + attempt.failure);
                co_return false;
            }
        }
        co_await pause(kRetryStepMs);
    }
    Logger::error(QStringLiteral("❌ LOCK: Failed to acquire lock after 10s"));
    co_return false;
}

void FileLockManager::releaseLock()
{
    // Nothing checks who took the lock, so call this only after an acquireLock that returned true.
    if (!heldLock())
        return;
    heldLock().reset();
    Logger::info(QStringLiteral("🔓 LOCK: Released file lock"));
}

void FileLockManager::setLockTimestamp(const QDateTime& time)
{
    if (!heldLock()->write(time.toString(Qt::ISODateWithMs).toUtf8()))
        Logger::error(QStringLiteral("❌ LOCK: Error writing timestamp: ") + QString::fromLocal8Bit(std::strerror(errno)));
}
