/*
 * Binds the transfer managers to the application's own services and holds the rules they share on
 * object paths, sizes and addresses. The bindings are functions that look their service up when
 * called, so a queue or client that appears after the context was made is still found. The rules
 * keep no state apart from the process's start time.
 */
#include "services/media/transfers/media_transfer_context.h"

#include "backend/supabase_client.h"
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "platform/transfer_queue.h"
#include "services/identity/encryption_service.h"
#include "services/media/transfers/transfer_driver.h"
#include "services/media/video_message_service.h"
#include "services/store/database_service.h"
#include "utils/uuid.h"

namespace {

// Set once during static initialisation, so repeated calls of processStartedAt give the same
// moment.
const DateTime g_processStarted = DateTime::nowUtc();

QCoro::Task<void> decryptWithFreshService(QString source, QString target, QString iv, QString userId,
                                          QString senderId, QString conversationId)
{
    // Each completion has its own service, so completions share no key cache.
    auto service = std::make_shared<EncryptionService>();
    // The coroutine's frame holds the service until the decryption has finished.
    co_await service->decryptFileToPath(source, target, iv, userId, senderId, conversationId);
}

} // namespace

MediaTransferContext MediaTransferContext::processDefault()
{
    MediaTransferContext context;
    context.database = [] { return &DatabaseService::instance(); };
    context.queue = [] { return yorv::platform::PlatformRegistry::instance().get<yorv::platform::TransferQueue>(); };
    context.client = []() -> yorv::backend::SupabaseClient* {
        return yorv::backend::SupabaseClient::isInitialized() ? &yorv::backend::SupabaseClient::instance() : nullptr;
    };
    context.documentsDir = [] { return yorv::platform::AppFolders::documentsDir(); };
    context.decryptFile = decryptWithFreshService;
    context.videoThumbnail = MediaUploadService::generateThumbnailForReceivedVideo;
    context.videoProblem = unplayableVideoReason;
    // Without any queue there is nothing to drive: the managers say on each
    // row that attachments cannot move.
    context.drivesQueue = [] {
        // True also without a queue: a manager that waited for a driver would leave its rows
        // waiting instead of reporting that no queue is available.
        return TransferDriver::isHeld()
               || !yorv::platform::PlatformRegistry::instance().get<yorv::platform::TransferQueue>();
    };
    return context;
}

namespace media_transfer {

bool isUploadKind(const QString& kind)
{
    // "audio" is not among them; the download side accepts it in addition.
    return kind == QLatin1String("image") || kind == QLatin1String("video") || kind == QLatin1String("voice")
           || kind == QLatin1String("document");
}

QString objectPath(const QString& kind, const QString& userId, const QString& messageId)
{
    return QStringLiteral("encrypted_%1_messages/%2/%3.enc").arg(kind, userId, messageId);
}

DateTime processStartedAt()
{
    return g_processStarted;
}

std::optional<qint64> downloadLimitFor(qint64 announcedSize)
{
    // Compared before adding, so a size near the 64-bit limit cannot overflow.
    if (announcedSize < 0 || announcedSize > kMaxObjectBytes - kTagBytes)
        return std::nullopt;
    // 1000 announced bytes give 1016. The largest size accepted is 104857600, which gives exactly
    // kMaxObjectBytes; one byte more gives none.
    return announcedSize + kTagBytes;
}

QString addressProblem(const QUrl& address, const QUrl& backend)
{
    const QString scheme = address.scheme();
    if (!address.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return QStringLiteral("Media address is not a web address");
    // Ports are compared with the scheme's default filled in, so an https address without a port
    // matches a backend that spells out 443. Host names match in any letter case.
    if (scheme != backend.scheme() || address.host().compare(backend.host(), Qt::CaseInsensitive) != 0
        || address.port(scheme == QLatin1String("https") ? 443 : 80)
               != backend.port(backend.scheme() == QLatin1String("https") ? 443 : 80))
        return QStringLiteral("Media address is outside the backend's storage");
    if (!address.userInfo().isEmpty() || address.hasQuery() || address.hasFragment())
        return QStringLiteral("Media address is outside the backend's storage");
    // Trailing slashes go first, so a backend path of "/" and an empty one give the same prefix,
    // without a double slash.
    QString base = backend.path();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QString prefix = base + QStringLiteral("/storage/v1/object/public/") + QLatin1String(kBucket)
                           + QLatin1Char('/');
    // Compared in decoded form, so dot segments written as %2e%2e are found by the checks below
    // too.
    const QString path = address.path(QUrl::FullyDecoded);
    if (!path.startsWith(prefix) || path.contains(QStringLiteral("/../")) || path.contains(QStringLiteral("/./"))
        || path.endsWith(QStringLiteral("/..")))
        return QStringLiteral("Media address is outside the backend's storage");
    return {};
}

} // namespace media_transfer

// The queue is taken by value, so it stays alive while its tasks are awaited.
QCoro::Task<QSet<QString>> queuedTaskIds(std::shared_ptr<yorv::platform::TransferQueue> queue, bool uploads)
{
    QSet<QString> ids;
    if (!queue)
        co_return ids;
    const QList<yorv::platform::TransferTask> tasks = co_await queue->allTasks();
    for (const auto& task : tasks)
        if (uploads ? task.isUpload() : task.isDownload())
            ids.insert(task.taskId);
    co_return ids;
}
