/*
 * Keeps the process's download manager in one slot, through which it is read, replaced or given a
 * factory.
 */
#include "services/background_download_manager.h"

namespace {

ServiceSlot<BackgroundDownloadManager>& slot()
{
    // Built once on the first call, even when several threads arrive together.
    static ServiceSlot<BackgroundDownloadManager> instance("background download manager");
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
