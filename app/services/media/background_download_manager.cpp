/*
 * Holds the process-wide download manager in one ServiceSlot, which the three static functions
 * read or fill. The slot's fallback is a manager that starts nothing and answers with no task id.
 */
#include "services/media/background_download_manager.h"

namespace {

// Until the media pipeline installs one: no download starts, and the
// message's download is recorded as failed.
class AbsentDownloadManager final : public BackgroundDownloadManager {
public:
    QCoro::Task<std::optional<QString>> startMediaDownload(QJsonObject, QString, QString, QString) override
    {
        co_return std::nullopt;
    }
};

ServiceSlot<BackgroundDownloadManager>& slot()
{
    // A function-local static is built on first call, so use during static initialisation does not
    // depend on the order of source files.
    static ServiceSlot<BackgroundDownloadManager> instance(
        "background download manager", [] { return std::make_shared<AbsentDownloadManager>(); });
    return instance;
}

} // namespace

std::shared_ptr<BackgroundDownloadManager> BackgroundDownloadManager::instance()
{
    return slot().get();
}

void BackgroundDownloadManager::setInstance(std::shared_ptr<BackgroundDownloadManager> manager)
{
    slot().set(std::move(manager));
}

void BackgroundDownloadManager::setFactory(ServiceSlot<BackgroundDownloadManager>::Factory factory)
{
    slot().setFactory(std::move(factory));
}
