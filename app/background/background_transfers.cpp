#include "background/background_transfers.h"

#include "platform/platform_registry.h"
#include "platform/transfer_queue.h"
#include "services/media/background_download_manager.h"
#include "services/media/background_upload_manager.h"
#include "services/media/transfers/media_transfer_context.h"
#include "services/media/transfers/queued_download_manager.h"
#include "services/media/transfers/queued_upload_manager.h"
#include "services/media/transfers/temporary_copies.h"
#include "services/media/transfers/transfer_callbacks.h"
#include "services/media/transfers/transfer_driver.h"
#include "shell/single_instance.h"
#include "utils/failure_text.h"
#include "utils/logger.h"
#include "utils/unhandled_errors.h"

#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QTimer>

namespace {

// While the window drives the transfers: the row is stored waiting for its
// download, and the window, which notices what this run stored, queues it.
class LeftToWindowDownloads final : public BackgroundDownloadManager {
public:
    QCoro::Task<std::optional<QString>> startMediaDownload(QJsonObject, QString, QString messageId, QString) override
    {
        Logger::info(QStringLiteral("📥 BACKGROUND: Download of %1 left to the window, which drives the transfers")
                         .arg(messageId));
        co_return messageId;
    }
};

std::shared_ptr<yorv::platform::TransferQueue> queue()
{
    return yorv::platform::PlatformRegistry::instance().get<yorv::platform::TransferQueue>();
}

QCoro::Task<bool> downloadsLeft()
{
    const QSet<QString> downloads = co_await queuedTaskIds(queue(), false);
    co_return !downloads.isEmpty();
}

void leaveDownloadsToWindow() { BackgroundDownloadManager::setInstance(std::make_shared<LeftToWindowDownloads>()); }

// Looks for a window while this run drives the transfers, and gives them to
// the first that starts; from then on the run queues no download.
class WindowWatch final : public QObject {
public:
    static WindowWatch& instance()
    {
        static WindowWatch watch;
        return watch;
    }
    void start() { m_timer.start(); }
    void stop() { m_timer.stop(); }

private:
    WindowWatch()
    {
        m_timer.setInterval(BackgroundTransfers::kPollInterval);
        connect(&m_timer, &QTimer::timeout, this, &WindowWatch::look);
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
        // Reports already on their way still reach the real managers.
        co_await TransferDriver::giveUp();
        leaveDownloadsToWindow();
    }

    QTimer m_timer;
};

} // namespace

QCoro::Task<bool> BackgroundTransfers::setUp()
{
    if (SingleInstance::isClaimedElsewhere() || !TransferDriver::tryTake()) {
        Logger::info(QStringLiteral("📥 BACKGROUND: Another process drives the transfers - this run queues none"));
        leaveDownloadsToWindow();
        co_return false;
    }
    BackgroundDownloadManager::setFactory([] { return std::make_shared<QueuedDownloadManager>(); });
    BackgroundUploadManager::setFactory([] { return std::make_shared<QueuedUploadManager>(); });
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
    WindowWatch::instance().start();
    co_return true;
}

QCoro::Task<void> BackgroundTransfers::waitForDownloads(std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    for (;;) {
        if (!TransferDriver::isHeld())
            co_return;  // a window took them over
        const bool left = co_await downloadsLeft();
        if (!left) {
            Logger::info(QStringLiteral("✅ BACKGROUND: Every download has finished"));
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
    WindowWatch::instance().stop();
    co_await TransferDriver::giveUp();
}
