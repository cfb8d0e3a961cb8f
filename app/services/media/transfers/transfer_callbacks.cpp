/*
 * Connects the platform's transfer queue to the upload and download managers. Registration gives
 * the queue an authorizer, which supplies request headers, and two callbacks that route an update
 * by the kind of its task. The status path first obtains the database and tries to set up the
 * backend client, while the progress path goes straight to the manager. Exceptions thrown while an
 * update is handled end in the log and do not travel back to the queue.
 */
#include "services/media/transfers/transfer_callbacks.h"

#include "backend/supabase_client.h"
#include "database/app_database.h"
#include "platform/platform_registry.h"
#include "platform/secure_storage.h"
#include "services/media/background_download_manager.h"
#include "services/media/background_upload_manager.h"
#include "services/media/transfers/media_transfer_context.h"
#include "utils/failure_text.h"
#include "utils/logger.h"

using yorv::platform::TransferTask;

namespace {

// Where the interactive start-up has not run, the backend client is made
// from the address and key that start-up left in secure storage.
QCoro::Task<void> ensureBackendClient()
{
    auto secure = yorv::platform::PlatformRegistry::instance().get<yorv::platform::SecureStorage>();
    // Without secure storage this returns quietly, and the status update still goes on to its
    // manager.
    if (!secure)
        co_return;
    const std::optional<QString> url = co_await secure->read(QStringLiteral("supabase_url"));
    const std::optional<QString> key = co_await secure->read(QStringLiteral("supabase_anon_key"));
    // Checked after both reads, because another caller may have made the client while this
    // coroutine was suspended.
    if (!url || !key || yorv::backend::SupabaseClient::isInitialized())
        co_return;
    try {
        yorv::backend::SupabaseOptions options;
        options.url = QUrl(*url);
        options.anonKey = *key;
        co_await yorv::backend::SupabaseClient::initialize(options);
    } catch (...) {
        const QString failure = failureText(std::current_exception());
        // Another caller can also win during the initialize call itself. That failure means a
        // client exists, so it is recognised by its text and not logged as an error.
        if (!failure.contains(QLatin1String("already initialized")))
            Logger::error(QStringLiteral("❌ Supabase init failed in background callback: ") + failure);
    }
}

QMap<QString, QString> authorizeAttempt(const TransferTask& task)
{
    QMap<QString, QString> headers;
    // Downloads, and uploads attempted before a client exists, get an empty map and so no extra
    // headers from here.
    if (!task.isUpload() || !yorv::backend::SupabaseClient::isInitialized())
        return headers;
    auto& client = yorv::backend::SupabaseClient::instance();
    headers.insert(QStringLiteral("apikey"), client.anonKey());
    // The token is read from the client on each call instead of being kept, so a later call picks
    // up a renewed one. With no token, only the apikey header is sent.
    const QString token = client.auth().accessToken();
    if (!token.isEmpty())
        headers.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
    return headers;
}

} // namespace

QCoro::Task<void> backgroundTaskStatusCallback(yorv::platform::TransferStatusUpdate update)
{
    try {
        // Called for its effect alone, ahead of the client set-up and the managers; the returned
        // instance is not used here.
        AppDatabase::instance();
        co_await ensureBackendClient();
        if (update.task.isDownload()) {
            // The local shared pointer keeps the manager alive while the handler is suspended.
            std::shared_ptr<BackgroundDownloadManager> downloads = BackgroundDownloadManager::instance();
            co_await downloads->onDownloadStatusChanged(update);
        } else if (update.task.isUpload()) {
            std::shared_ptr<BackgroundUploadManager> uploads = BackgroundUploadManager::instance();
            co_await uploads->onUploadStatusChanged(update);
        } else {
            Logger::warning(QStringLiteral("⚠️ Unknown task type: ") + yorv::platform::transferKindName(update.task.kind));
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ Background task callback error: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<void> backgroundTaskProgressCallback(yorv::platform::TransferProgressUpdate update)
{
    try {
        if (update.task.isDownload()) {
            std::shared_ptr<BackgroundDownloadManager> downloads = BackgroundDownloadManager::instance();
            co_await downloads->onDownloadProgress(update);
        } else if (update.task.isUpload()) {
            std::shared_ptr<BackgroundUploadManager> uploads = BackgroundUploadManager::instance();
            co_await uploads->onUploadProgress(update);
        } else {
            Logger::warning(QStringLiteral("⚠️ Unknown task type for progress: ")
                            + yorv::platform::transferKindName(update.task.kind));
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ Background progress callback error: ")
                      + failureText(std::current_exception()));
    }
}

bool registerTransferCallbacks()
{
    auto queue = yorv::platform::PlatformRegistry::instance().get<yorv::platform::TransferQueue>();
    // With no queue on this platform nothing is registered, and false tells the caller so.
    if (!queue)
        return false;
    queue->setRequestAuthorizer(authorizeAttempt);
    queue->registerCallbacks(QLatin1String(media_transfer::kGroup), backgroundTaskStatusCallback,
                             backgroundTaskProgressCallback);
    return true;
}
