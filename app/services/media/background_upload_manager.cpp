/*
 * Keeps the process-wide upload manager in one ServiceSlot, builds the storage address an upload
 * goes to, and tells from a row's status whether its upload is unfinished.
 */
#include "services/media/background_upload_manager.h"

#include "core/app_config.h"
#include "utils/logger.h"

#include <exception>

namespace {

ServiceSlot<BackgroundUploadManager>& slot()
{
    static ServiceSlot<BackgroundUploadManager> instance("background upload manager");
    return instance;
}

} // namespace

QCoro::Task<QString> BackgroundUploadManager::buildSupabaseUploadUrl(QString storagePath)
{
    Logger::info(QStringLiteral("🔑 Building upload URL for: ") + storagePath);
    try {
        QString base = AppConfig::supabaseUrl();
        // A base ending in two slashes loses both, so that exactly one stands before the fixed
        // part of the path. storagePath is appended as it is, without any encoding.
        while (base.endsWith(QLatin1Char('/')))
            base.chop(1);
        co_return base + QStringLiteral("/storage/v1/object/") + QLatin1String(kMediaBucket)
            + QLatin1Char('/') + storagePath;
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Failed to build upload URL: ")
                      + QString::fromUtf8(error.what()));
        throw;
    }
}

bool BackgroundUploadManager::carries(const Message& row) const
{
    // A row without an upload status reads as an empty string and is not carried. Paused and
    // pending uploads count just like running ones.
    const QString upload = row.uploadStatus.value_or(QString());
    return upload == QLatin1String("uploading") || upload == QLatin1String("paused")
           || upload == QLatin1String("pending");
}

std::shared_ptr<BackgroundUploadManager> BackgroundUploadManager::instance()
{
    return slot().get();
}

void BackgroundUploadManager::setInstance(std::shared_ptr<BackgroundUploadManager> manager)
{
    slot().set(std::move(manager));
}

void BackgroundUploadManager::setFactory(ServiceSlot<BackgroundUploadManager>::Factory factory)
{
    slot().setFactory(std::move(factory));
}
