#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <functional>
#include <stdexcept>

// The machine-wide exclusive lock of the token renewal: "token_refresh.lock"
// in the application documents folder, taken without blocking and retried in
// 100 ms steps for up to 10 s. A second acquisition inside the process is
// contention as well (each acquisition opens its own file description).
class FileLockManager {
public:
    FileLockManager() = delete;

    static inline const QString kLockFileName = QStringLiteral("token_refresh.lock");
    static constexpr const char* kLockFailure = "Failed to acquire lock for token refresh";

    template <typename T>
    static QCoro::Task<T> withLock(std::function<QCoro::Task<T>()> action);

    static QCoro::Task<bool> acquireLock();
    static void releaseLock();
    static QString lockFilePath();
    // Tests: how long acquireLock keeps trying (10 s).
    static void setAcquireTimeoutForTesting(int milliseconds);

private:
    static void setLockTimestamp(const QDateTime& time);
};

template <typename T>
QCoro::Task<T> FileLockManager::withLock(std::function<QCoro::Task<T>()> action)
{
    if (!co_await acquireLock())
        throw std::runtime_error(kLockFailure);
    struct Release {
        ~Release() { FileLockManager::releaseLock(); }
    } release;
    co_return co_await action();
}
