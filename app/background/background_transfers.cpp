#include "background/background_transfers.h"

#include "platform/platform_registry.h"
#include "platform/transfer_queue.h"
#include "services/media/background_download_manager.h"
#include "services/media/background_upload_manager.h"
#include "services/media/transfers/media_transfer_context.h"
#include "services/media/transfers/queued_download_manager.h"
#include "services/media/transfers/queued_upload_manager.h"
#include "services/media/transfers/stored_downloads_watch.h"
#include "services/media/transfers/temporary_copies.h"
#include "services/media/transfers/transfer_callbacks.h"
#include "services/media/transfers/transfer_driver.h"
#include "services/messaging/download_acknowledgements.h"
#include "services/store/database_service.h"
#include "shell/single_instance.h"
#include "utils/failure_text.h"
#include "utils/logger.h"
#include "utils/unhandled_errors.h"

#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

std::shared_ptr<yorv::platform::TransferQueue> queue()
{
    return yorv::platform::PlatformRegistry::instance().get<yorv::platform::TransferQueue>();
}

QCoro::Task<bool> downloadsLeft()
{
    const QSet<QString> downloads = co_await queuedTaskIds(queue(), false);
    co_return !downloads.isEmpty();
}

// Rows whose download no process has queued yet: stored by a process that
// did not drive the transfers.
QCoro::Task<bool> downloadsWaitingForTheDriver()
{
    const QList<Message> pending = co_await DatabaseService::instance().getMessagesWithPendingDownloads();
    co_return std::any_of(pending.begin(), pending.end(), &QueuedDownloadManager::isNeverQueued);
}

// While this run drives the transfers it looks for a window every poll
// interval and gives the transfers to the first that means to drive them.
class DriverWatch final : public QObject {
public:
    static DriverWatch& instance()
    {
        static DriverWatch watch;
        return watch;
    }
    void start() { m_timer.start(); }
    void stop()
    {
        m_timer.stop();
        StoredDownloadsWatch::process().stop();
    }

private:
    DriverWatch()
    {
        m_timer.setInterval(BackgroundTransfers::kPollInterval);
        connect(&m_timer, &QTimer::timeout, this, &DriverWatch::look);
    }
    void look()
    {
        if (!SingleInstance::isClaimedElsewhere())
            return;
        stop();
        UnhandledErrors::launch(handOver());
    }
    static QCoro::Task<void> handOver()
    {
        Logger::info(QStringLiteral("🪟 BACKGROUND: A window started - it takes the transfers over"));
        // Reports already on their way still reach the real managers; from
        // then on the managers leave every download to the window.
        co_await TransferDriver::giveUp();
    }

    QTimer m_timer;
};

// This run holds the driver lock: the real managers take the queue's
// reports and restore what earlier runs left, the downloads of rows other
// processes store are started from then on, and the watch for a window
// begins.
QCoro::Task<void> drive()
{
    try {
        if (!registerTransferCallbacks())
            throw std::runtime_error("no background transfer queue is available");
        std::shared_ptr<BackgroundDownloadManager> downloads = BackgroundDownloadManager::instance();
        co_await downloads->initialize();
        std::shared_ptr<BackgroundUploadManager> uploads = BackgroundUploadManager::instance();
        co_await uploads->initialize();
        // A run may end soon: its sweep is done before it goes on.
        co_await TemporaryCopies::sweepForThisProcess();
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to register callbacks: ") + failureText(std::current_exception()));
    }
    co_await StoredDownloadsWatch::process().start();
    DriverWatch::instance().start();
}

// One look of a run that does not drive: whether it is done waiting, after
// taking the transfers over when they became free.
QCoro::Task<bool> lookAsNonDriver()
{
    if (TransferDriver::hasGivenUp() || SingleInstance::isClaimedElsewhere())
        co_return true;  // a window drives them, or is about to
    const bool waiting = co_await downloadsWaitingForTheDriver();
    if (!waiting)
        co_return true;  // the driver queued them
    if (!TransferDriver::tryTake())
        co_return false;
    Logger::info(QStringLiteral("📥 BACKGROUND: The transfers are free now - this run drives the downloads left waiting"));
    co_await drive();
    co_return false;
}

} // namespace

QCoro::Task<bool> BackgroundTransfers::setUp()
{
    // The managers queue transfers only while this process drives the
    // queue; otherwise the rows wait for the driver.
    BackgroundDownloadManager::setFactory(makeProcessDownloadManager);
    BackgroundUploadManager::setFactory([] { return std::make_shared<QueuedUploadManager>(); });
    if (SingleInstance::isClaimedElsewhere() || !TransferDriver::tryTake()) {
        Logger::info(QStringLiteral("📥 BACKGROUND: Another process drives the transfers - this run queues none"));
        co_return false;
    }
    co_await drive();
    co_return true;
}

QCoro::Task<void> BackgroundTransfers::waitForDownloads(std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    for (;;) {
        if (TransferDriver::isHeld()) {
            const bool left = co_await downloadsLeft();
            if (!left) {
                Logger::info(QStringLiteral("✅ BACKGROUND: Every download has finished"));
                co_return;
            }
        } else {
            const bool done = co_await lookAsNonDriver();
            if (done)
                co_return;
        }
        if (deadline.hasExpired()) {
            Logger::warning(QStringLiteral("⏰ BACKGROUND: Downloads still running after %1 s - the next start resumes them")
                                .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
            co_return;
        }
        co_await QCoro::sleepFor(kPollInterval);
    }
}

QCoro::Task<void> BackgroundTransfers::end()
{
    DriverWatch::instance().stop();
    co_await TransferDriver::giveUp();
}
