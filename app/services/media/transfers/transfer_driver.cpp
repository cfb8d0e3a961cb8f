/*
 * Keeps the lock that makes this process the driver of the transfer queue, in one static pointer:
 * non-null means held. A separate flag remembers a give-up until release() clears it. Neither is
 * guarded by a mutex, so the calls belong on one thread.
 */
#include "services/media/transfers/transfer_driver.h"

#include "platform/app_folders.h"
#include "platform/file_lock.h"
#include "platform/platform_registry.h"
#include "platform/transfer_queue.h"
#include "utils/logger.h"

#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QDir>
#include <QTimer>

#include <memory>
#include <utility>

namespace {

using yorv::platform::FileLock;

std::unique_ptr<FileLock>& heldLock()
{
    static std::unique_ptr<FileLock> lock;
    return lock;
}

bool g_givenUp = false;

} // namespace

QString TransferDriver::lockPath()
{
    return QDir(yorv::platform::AppFolders::documentsDir()).filePath(QStringLiteral("transfer_driver.lock"));
}

bool TransferDriver::isHeld() { return heldLock() != nullptr; }

QCoro::Task<bool> TransferDriver::untilHeld(std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    // Looks every 100 ms (500 / 5), so the wait can pass the limit by one pause; a give-up ends it
    // early.
    while (!isHeld() && !hasGivenUp() && !deadline.hasExpired())
        co_await QCoro::sleepFor(std::chrono::milliseconds(kRetryIntervalMs / 5));
    co_return isHeld();
}

bool TransferDriver::tryTake()
{
    // A second attempt while the lock is held would overwrite the held one below.
    if (isHeld())
        return true;
    FileLock::Attempt attempt = FileLock::tryTake(lockPath());
    // Said once: the window keeps trying.
    static bool failureLogged = false;
    if (attempt.outcome == FileLock::Outcome::failed && !std::exchange(failureLogged, true))
        Logger::error(QStringLiteral("❌ TRANSFERS: The driver lock cannot be taken: ") + attempt.failure);
    heldLock() = std::move(attempt.lock);
    return isHeld();
}

void TransferDriver::takeWhenFree(QObject* context, std::function<void()> then)
{
    if (tryTake()) {
        then();
        return;
    }
    Logger::info(QStringLiteral("⏳ TRANSFERS: A background run drives the transfers - taking over when it ends"));
    // The context owns the timer: if it is destroyed first, the looking ends and then() is not
    // run.
    auto* timer = new QTimer(context);
    timer->setInterval(kRetryIntervalMs);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, then = std::move(then)] {
        if (!tryTake())
            return;
        timer->stop();
        timer->deleteLater();
        Logger::info(QStringLiteral("✅ TRANSFERS: Took over the transfers"));
        then();
    });
    timer->start();
}

QCoro::Task<void> TransferDriver::giveUp()
{
    if (!isHeld())
        co_return;
    // Set before the wait for the queue, so whoever asks during the stop already sees it.
    g_givenUp = true;
    if (auto queue = yorv::platform::PlatformRegistry::instance().get<yorv::platform::TransferQueue>())
        co_await queue->stop();
    // Asked again because release() or a second giveUp() may have dropped the lock during the
    // wait.
    if (isHeld())
        Logger::info(QStringLiteral("🔓 TRANSFERS: Transfers stopped - the driver lock is free for another process"));
    heldLock().reset();
}

bool TransferDriver::hasGivenUp() { return g_givenUp; }

void TransferDriver::release()
{
    heldLock().reset();
    g_givenUp = false;
}
