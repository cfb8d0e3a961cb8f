#include "services/identity/file_lock_manager.h"

#include "platform/app_folders.h"
#include "utils/logger.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QCoroTimer>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#endif

namespace {

// The handle of the acquisition that holds the lock; -1 while it is free.
int g_lockHandle = -1;
std::atomic<int> g_acquireTimeoutMs{10000};
constexpr int kRetryStepMs = 100;

enum class LockAttempt { Acquired, Contended, Failed };

LockAttempt tryLockOnce(const QString& path, int& handle, QString& failure)
{
    const QByteArray native = QFile::encodeName(path);
    handle = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (handle < 0) {
        failure = QString::fromLocal8Bit(std::strerror(errno));
        return LockAttempt::Failed;
    }
#ifdef Q_OS_WIN
    OVERLAPPED overlapped{};
    const auto osHandle = reinterpret_cast<HANDLE>(_get_osfhandle(handle));
    if (LockFileEx(osHandle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &overlapped))
        return LockAttempt::Acquired;
    const bool contended = GetLastError() == ERROR_LOCK_VIOLATION;
    failure = QStringLiteral("lock failed (error %1)").arg(GetLastError());
#else
    if (::flock(handle, LOCK_EX | LOCK_NB) == 0)
        return LockAttempt::Acquired;
    const int code = errno;
    // The would-block codes of Linux (11) and Apple systems (35).
    const bool contended = code == EWOULDBLOCK || code == EAGAIN || code == 11 || code == 35;
    failure = QString::fromLocal8Bit(std::strerror(code));
#endif
    ::close(handle);
    handle = -1;
    return contended ? LockAttempt::Contended : LockAttempt::Failed;
}

QCoro::Task<void> pause(int milliseconds)
{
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
    while (elapsed.elapsed() < g_acquireTimeoutMs.load()) {
        // Held inside this process: contention, and the holder's handle stays.
        if (g_lockHandle < 0) {
            int handle = -1;
            QString failure;
            const LockAttempt attempt = tryLockOnce(path, handle, failure);
            if (attempt == LockAttempt::Acquired) {
                g_lockHandle = handle;
                setLockTimestamp(QDateTime::currentDateTime());
                Logger::info(QStringLiteral("✅ LOCK: Acquired exclusive file lock"));
                co_return true;
            }
            if (attempt == LockAttempt::Failed) {
                Logger::error(QStringLiteral("❌ LOCK: Error acquiring lock: ") + failure);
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
    if (g_lockHandle < 0)
        return;
    const int handle = g_lockHandle;
    g_lockHandle = -1;
#ifndef Q_OS_WIN
    const bool unlocked = ::flock(handle, LOCK_UN) == 0;
#else
    OVERLAPPED overlapped{};
    const bool unlocked =
        UnlockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(handle)), 0, MAXDWORD, MAXDWORD, &overlapped);
#endif
    const bool closed = ::close(handle) == 0;
    if (unlocked && closed)
        Logger::info(QStringLiteral("🔓 LOCK: Released file lock"));
    else
        Logger::error(QStringLiteral("❌ LOCK: Error releasing lock: ") + QString::fromLocal8Bit(std::strerror(errno)));
}

void FileLockManager::setLockTimestamp(const QDateTime& time)
{
    const QByteArray text = time.toString(Qt::ISODateWithMs).toUtf8();
    const bool ok = ::lseek(g_lockHandle, 0, SEEK_SET) == 0 && ::ftruncate(g_lockHandle, 0) == 0
                    && ::write(g_lockHandle, text.constData(), text.size()) == text.size() && ::fsync(g_lockHandle) == 0;
    if (!ok)
        Logger::error(QStringLiteral("❌ LOCK: Error writing timestamp: ") + QString::fromLocal8Bit(std::strerror(errno)));
}
