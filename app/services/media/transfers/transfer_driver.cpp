#include "services/media/transfers/transfer_driver.h"

#include "platform/app_folders.h"
#include "utils/logger.h"

#include <QDir>
#include <QLockFile>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace {

std::unique_ptr<QLockFile>& heldLock()
{
    static std::unique_ptr<QLockFile> lock;
    return lock;
}

} // namespace

QString TransferDriver::lockPath()
{
    return QDir(yorv::platform::AppFolders::documentsDir()).filePath(QStringLiteral("transfer_driver.lock"));
}

bool TransferDriver::isHeld() { return heldLock() != nullptr; }

bool TransferDriver::tryTake()
{
    if (isHeld())
        return true;
    auto lock = std::make_unique<QLockFile>(lockPath());
    // Held for the whole run, however long: only a holder that has ended
    // leaves a stale lock.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0))
        return false;
    heldLock() = std::move(lock);
    return true;
}

void TransferDriver::takeWhenFree(QObject* context, std::function<void()> then)
{
    if (tryTake()) {
        then();
        return;
    }
    Logger::info(QStringLiteral("⏳ TRANSFERS: A background run drives the transfers - taking over when it ends"));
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

void TransferDriver::release()
{
    if (auto& lock = heldLock()) {
        lock->unlock();
        lock.reset();
    }
}
