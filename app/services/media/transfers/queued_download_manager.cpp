/*
 * Brings received attachments from the backend's storage into their local folders. A start checks
 * the peer's values, marks the row and queues a task whose id is the message id. The queue's
 * completion report leads to decryption, a check of pictures and videos, the row's local path, the
 * delivery acknowledgement and the removal of the encrypted file. A row that is "downloading"
 * without a task id is waiting, and is taken up at start-up, when disk room returns or by
 * startStoredDownloads. m_starting and m_completing hold the ids under way, so overlapping calls
 * for one message do not do the work twice.
 */
#include "services/media/transfers/queued_download_manager.h"

#include "backend/supabase_client.h"
#include "core/app_config.h"
#include "services/identity/crypto_primitives.h"
#include "services/identity/encryption_service.h"
#include "services/media/attachment_file.h"
#include "services/media/transfers/transfer_driver.h"
#include "services/store/database_service.h"
#include "services/store/disk_space_monitor.h"
#include "utils/failure_text.h"
#include "utils/image_file_loader.h"
#include "utils/iso_time.h"
#include "utils/logger.h"
#include "utils/safe_file_name.h"
#include "utils/unhandled_errors.h"
#include "utils/uuid.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <stdexcept>

using yorv::platform::TransferState;

namespace {

// What the usual file systems allow for one name.
constexpr int kMaxFileNameBytes = 255;

[[noreturn]] void fail(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}

// What the download brought is not what it claims, or there is nothing to
// put in place: the download's own end.
class DownloadRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// For failures that another try with the same bytes cannot cure. What fail() throws is a plain
// runtime_error, which endsTheDownload takes as a reason to wait.
[[noreturn]] void refuse(const QString& text)
{
    throw DownloadRefused(text.toStdString());
}

// Whether a failed completion ends the download (failed, to be retried by
// hand) rather than letting it wait for the next try: decided on the
// failure's type and kind, never on its words.
bool endsTheDownload(const std::exception_ptr& failure)
{
    try {
        // Rethrowing is how the type behind an exception_ptr is found; the handlers below then
        // sort it.
        std::rethrow_exception(failure);
    } catch (const DownloadRefused&) {
        return true;
    } catch (const UnreadableCiphertext&) {
        return true;
    } catch (const CryptoError& error) {
        // Only the cipher checks a tag; a malformed value may be a key's.
        return error.kind() == CryptoError::Kind::authentication;
    } catch (...) {
        // Other failures, such as a folder that cannot be made or no current user, leave the
        // encrypted file to be completed later.
        return false;
    }
}

bool isDownloadKind(const QString& kind)
{
    return media_transfer::isUploadKind(kind) || kind == QLatin1String("audio");
}

// A readable, non-JSON form of the metadata; kept with the task only.
QString readableMetadata(const QJsonObject& metadata)
{
    // QJsonObject iterates in key order, so an iv of "abc" and an authTag of "def" give {authTag:
    // def, iv: abc}.
    QStringList parts;
    for (auto it = metadata.begin(); it != metadata.end(); ++it)
        parts.append(it.key() + QStringLiteral(": ") + it.value().toVariant().toString());
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

} // namespace

QueuedDownloadManager::QueuedDownloadManager(MediaTransferContext context)
    : m_context(std::move(context)), m_listener(std::make_unique<QObject>())
{
    // m_listener is the connection's context object: when it is destroyed with the manager the
    // connection ends, so the captured this is not used afterwards. weak_from_this is called when
    // the signal arrives, not during construction, when no shared_ptr owns the object yet.
    QObject::connect(&DiskSpaceMonitor::instance(), &DiskSpaceMonitor::roomReturned, m_listener.get(),
                     [this] { UnhandledErrors::launch(resumeWaitingDownloads(weak_from_this())); });
}

QueuedDownloadManager::~QueuedDownloadManager() = default;

bool QueuedDownloadManager::isNeverQueued(const Message& row)
{
    // This pair of values is the mark of a waiting row: enqueueDownload and waitForNextTry write
    // it by passing an empty task id. A null task id and an empty one count alike.
    return row.downloadStatus.value_or(QString()) == QLatin1String("downloading")
           && row.downloadTaskId.value_or(QString()).isEmpty();
}

DatabaseService& QueuedDownloadManager::db() const
{
    // The context must give a database that is not null; there is no check here.
    return *m_context.database();
}

std::pair<QString, QString> QueuedDownloadManager::localName(const QString& kind, const QString& messageId,
                                                             const std::optional<QString>& originalFilename)
{
    // The message id becomes part of the file name, so it must have been checked as a UUID before.
    // Both ways into a completion that start from a row do so, in enqueueDownload and in
    // keptDownload.
    const QString folder = AttachmentFile::receivedFolder(kind);
    if (kind == QLatin1String("image"))
        return {folder, QStringLiteral("image_%1.jpg").arg(messageId)};
    if (kind == QLatin1String("voice"))
        return {folder, QStringLiteral("voice_%1.m4a").arg(messageId)};
    if (kind == QLatin1String("audio"))
        return {folder, QStringLiteral("audio_%1.m4a").arg(messageId)};
    if (kind == QLatin1String("video"))
        return {folder, QStringLiteral("video_%1.mp4").arg(messageId)};
    if (kind == QLatin1String("document")) {
        // A peer's name never leads outside the folder nor hides its kind, and
        // with its prefix stays within the file system's 255 bytes.
        const QString prefix = QStringLiteral("doc_%1_").arg(messageId);
        // With a 36-character id the prefix "doc_<id>_" takes 41 bytes, which leaves 214 for the
        // peer's name. The budget is counted in UTF-8 bytes, not characters.
        const QString safe = SafeFileName::baseName(originalFilename.value_or(QString()),
                                                    kMaxFileNameBytes - int(prefix.toUtf8().size()));
        if (!safe.isEmpty())
            return {folder, prefix + safe};
        // Reached when the sender gave no name or nothing usable is left of it.
        return {folder, QStringLiteral("document_%1.bin").arg(messageId)};
    }
    // Refused rather than failed: an unknown type stays unknown, so waiting for another try would
    // not help.
    refuse(QStringLiteral("Unsupported message type: ") + kind);
}

QCoro::Task<void> QueuedDownloadManager::initialize()
{
    if (m_initialized) {
        Logger::warning(QStringLiteral("⚠️ BackgroundDownloadManager already initialized"));
        co_return;
    }
    try {
        // A missing queue is no error here; a later start reports it on the message's row.
        if (std::shared_ptr<yorv::platform::TransferQueue> queue = m_context.queue()) {
            yorv::platform::TransferConfiguration configuration;
            configuration.requestTimeoutSeconds = 120;
            configuration.checkAvailableSpace = QStringLiteral("always");
            queue->configure(configuration);
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to initialize BackgroundDownloadManager: ")
                      + failureText(std::current_exception()));
        // Passed on to the caller, with m_initialized still false, so initialize can be called
        // again.
        throw;
    }
    if (!m_context.drives()) {
        // The driver restores them; this process writes nothing of the queue's.
        Logger::info(QStringLiteral("📥 Downloads are restored by the process that drives the transfers"));
        // m_initialized stays false on this path, so a later call, made once this process drives
        // the queue, still restores the downloads.
        co_return;
    }
    co_await restoreInProgressDownloads();
    m_initialized = true;
}

QCoro::Task<void> QueuedDownloadManager::restoreInProgressDownloads()
{
    // Compares the rows with the queue's tasks. A row whose task is queued is left to the queue, a
    // waiting row or one with a kept encrypted file is taken up again, and another pending row is
    // marked failed. Tasks that belong to no pending row are cancelled.
    try {
        const QList<Message> pending = co_await db().getMessagesWithPendingDownloads();
        if (pending.isEmpty()) {
            Logger::info(QStringLiteral("✅ No downloads to restore"));
            co_return;
        }
        std::shared_ptr<yorv::platform::TransferQueue> queue = m_context.queue();
        const QSet<QString> taskIds = co_await queuedTaskIds(queue, false);
        int restored = 0;
        int stuck = 0;
        QSet<QString> pendingIds;
        QStringList neverQueued;
        for (const Message& row : pending) {
            // A row without a task id is looked up under its message id, which is the id
            // enqueueDownload gives to tasks.
            const QString taskId = row.downloadTaskId.value_or(QString()).isEmpty() ? row.id : *row.downloadTaskId;
            // Noted before the row is sorted, so the task of a pending row is not taken for an
            // orphan below.
            pendingIds.insert(taskId);
            if (taskIds.contains(taskId)) {
                ++restored;
                continue;
            }
            // Waiting: stored by a background run that left the transfers to
            // a window, or downloaded and not yet put in place.
            if (isNeverQueued(row) || !keptDownload(row).isEmpty()) {
                neverQueued.append(row.id);
                continue;
            }
            ++stuck;
            co_await db().updateMessageDownloadStatus(row.id, DownloadStatus::failed,
                                                      QStringLiteral("Download interrupted - please retry"));
        }
        int orphaned = 0;
        for (const QString& taskId : taskIds) {
            if (pendingIds.contains(taskId))
                continue;
            ++orphaned;
            // The queue is not null here: without one taskIds is empty and this loop has no turns.
            co_await queue->cancelTaskWithId(taskId);
        }
        for (const QString& id : std::as_const(neverQueued))
            co_await resumeDownload(id);
        Logger::info(QStringLiteral("   - Restored: %1").arg(restored));
        Logger::info(QStringLiteral("   - Started (never queued): %1").arg(neverQueued.size()));
        Logger::info(QStringLiteral("   - Stuck (marked failed): %1").arg(stuck));
        Logger::info(QStringLiteral("   - Orphaned (cancelled): %1").arg(orphaned));
    } catch (...) {
        // Not passed on, so initialize still counts as done after a failed restore.
        Logger::error(QStringLiteral("❌ Failed to restore downloads: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<std::optional<QString>> QueuedDownloadManager::startMediaDownload(QJsonObject encryptionMetadata,
                                                                              QString remoteUrl, QString messageId,
                                                                              QString messageType)
{
    if (m_starting.contains(messageId))
        co_return messageId;  // the other start queues it
    // No suspension point lies between the check above and this insert, so a second start that
    // comes in while the first is suspended finds the id. Each way out below has to take it off
    // again, or later starts of this message would be answered without doing anything.
    m_starting.insert(messageId);
    QString failure;
    try {
        std::optional<QString> task = co_await enqueueDownload(encryptionMetadata, remoteUrl, messageId, messageType);
        m_starting.remove(messageId);
        if (task)
            Logger::info(QStringLiteral("📥 Download queued for %1 (%2)").arg(messageId, messageType));
        // When this is none, enqueueDownload has already marked the row failed.
        co_return task;
    } catch (...) {
        // Only the text is kept here, because co_await is not allowed inside a catch handler; the
        // row is written after it.
        failure = failureText(std::current_exception());
    }
    m_starting.remove(messageId);
    Logger::error(QStringLiteral("❌ Failed to start download: ") + failure);
    // A row that cannot be written must not turn into an exception: the caller gets none, and the
    // failure itself is already logged.
    try {
        co_await db().updateMessageDownloadStatus(messageId, DownloadStatus::failed, failure);
    } catch (...) {
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> QueuedDownloadManager::enqueueDownload(QJsonObject metadata, QString remoteUrl,
                                                                           QString messageId, QString kind)
{
    // Both name files on disk, so a peer's values are checked first.
    if (!Uuid::isVersion4(messageId))
        fail(QStringLiteral("Invalid message id"));
    if (!isDownloadKind(kind))
        fail(QStringLiteral("Unsupported message type: ") + kind);
    yorv::backend::SupabaseClient* client = m_context.client();
    // Before the client exists the configured address stands in, so the origin check below is made
    // in either case. StrictMode makes a malformed address invalid instead of having Qt repair it.
    const QUrl backend = client ? client->url() : QUrl(AppConfig::supabaseUrl());
    const QString problem = media_transfer::addressProblem(QUrl(remoteUrl, QUrl::StrictMode), backend);
    if (!problem.isEmpty())
        fail(problem);
    std::shared_ptr<yorv::platform::TransferQueue> queue = m_context.queue();
    if (!queue)
        fail(QStringLiteral("No transfer queue is available"));
    if (!QDir().mkpath(QDir(m_context.documentsDir()).filePath(QLatin1String(media_transfer::kDownloadFolder))))
        fail(QStringLiteral("Cannot create the download folder"));

    if (!m_context.drives()) {
        // The row waits, never queued, for the driver, which starts such downloads.
        co_await db().updateMessageDownloadStatus(messageId, DownloadStatus::downloading, std::nullopt, 0.0, QString());
        // Became the driver meanwhile: its look at the waiting rows may have
        // come before this one waited, and a start of this row it made then
        // was left to this one.
        if (!m_context.drives()) {
            Logger::info(QStringLiteral("📥 Download of %1 left to the process that drives the transfers").arg(messageId));
            // The id is returned although nothing was queued: a download left to the driver counts
            // as started.
            co_return messageId;
        }
    }
    // Read for the size the sender announced, which narrows the byte limit below.
    const std::optional<Message> row = co_await db().getMessageById(messageId);
    yorv::platform::TransferTask task;
    task.taskId = messageId;
    task.kind = yorv::platform::TransferKind::download;
    task.url = QUrl(remoteUrl, QUrl::StrictMode);
    task.method = QStringLiteral("GET");
    // Directory and file name come from downloadTask, so keptDownload can work out the same path
    // later from the row alone.
    task.directory = downloadTask(kind, messageId).directory;
    task.filename = downloadTask(kind, messageId).filename;
    task.group = QLatin1String(media_transfer::kGroup);
    task.priority = 5;
    task.retries = 5;
    task.allowPause = true;
    task.metaData = readableMetadata(metadata);
    // No object is larger than the bucket allows, nor than its sender said.
    task.maxBytes = media_transfer::kMaxObjectBytes;
    // Without a size above zero the bucket's limit stays in force. An announced 5000 bytes sets
    // the limit to 5016, the tag included.
    if (row && row->mediaSize && *row->mediaSize > 0) {
        const std::optional<qint64> limit = media_transfer::downloadLimitFor(*row->mediaSize);
        if (!limit)
            fail(QStringLiteral("Media size is above the bucket's limit"));
        task.maxBytes = *limit;
    }

    // Written before the task is queued. The other way round, a report that came quickly could be
    // overwritten with "downloading" and a progress of zero.
    co_await db().updateMessageDownloadStatus(messageId, DownloadStatus::downloading, std::nullopt, 0.0, messageId);
    const yorv::platform::EnqueueResult enqueued = co_await queue->enqueue(task);
    if (!enqueued) {
        // Refused because it is queued already: no failure.
        const QSet<QString> queued = co_await queuedTaskIds(queue, false);
        // The queue is asked before the row is touched: marking it failed would misreport a
        // download that is still running under the same id.
        if (queued.contains(messageId)) {
            Logger::info(QStringLiteral("📥 Download already queued for ") + messageId);
            co_return messageId;
        }
        // This process gave the queue to another meanwhile: the row waits,
        // never queued, for the driver, which starts such downloads.
        if (TransferDriver::hasGivenUp()) {
            Logger::info(QStringLiteral("📥 Download of %1 left to the process that drives the transfers").arg(messageId));
            // The empty task id takes back the one written before the enqueue; with it left in
            // place isNeverQueued would not recognise the row as waiting.
            co_await db().updateMessageDownloadStatus(messageId, DownloadStatus::downloading, std::nullopt, 0.0, QString());
            co_return messageId;
        }
        Logger::error(QStringLiteral("❌ Failed to enqueue download for %1: %2").arg(messageId, enqueued.status));
        co_await db().updateMessageDownloadStatus(messageId, DownloadStatus::failed,
                                                  QStringLiteral("Failed to enqueue download"));
        co_return std::nullopt;
    }
    co_return messageId;
}

QCoro::Task<void> QueuedDownloadManager::onDownloadProgress(yorv::platform::TransferProgressUpdate update)
{
    // The task id is the message id, so it addresses the row directly.
    co_await db().updateMessageDownloadProgress(update.task.taskId, update.progress);
}

QCoro::Task<void> QueuedDownloadManager::onDownloadStatusChanged(yorv::platform::TransferStatusUpdate update)
{
    const QString id = update.task.taskId;
    switch (update.state) {
    case TransferState::complete:
        // "completed" is not written at this point: bytes that have arrived still have to be
        // decrypted and checked, and the completion decides how the row ends.
        co_await onDownloadComplete(update.task);
        break;
    case TransferState::failed:
        co_await db().updateMessageDownloadStatus(id, DownloadStatus::failed, QStringLiteral("Download failed"));
        break;
    case TransferState::canceled:
        co_await db().updateMessageDownloadStatus(id, DownloadStatus::cancelled);
        break;
    case TransferState::paused:
        co_await db().updateMessageDownloadStatus(id, DownloadStatus::paused);
        break;
    // Other states leave the row as it is.
    default:
        break;
    }
}

yorv::platform::TransferTask QueuedDownloadManager::downloadTask(const QString& kind, const QString& messageId) const
{
    // Built from the kind and the message id alone, so the encrypted file can be found again after
    // a restart without the queue's own record. An image lands in temp_downloads as
    // encrypted_image_<id>.enc.
    yorv::platform::TransferTask task;
    task.taskId = messageId;
    task.kind = yorv::platform::TransferKind::download;
    task.directory = QLatin1String(media_transfer::kDownloadFolder);
    task.filename = QStringLiteral("encrypted_%1_%2.enc").arg(kind, messageId);
    return task;
}

QString QueuedDownloadManager::keptDownload(const Message& row) const
{
    // The id and type become part of a path, so they are checked first. A row that already has its
    // local copy has nothing left to complete.
    if (!Uuid::isVersion4(row.id) || !isDownloadKind(row.type) || AttachmentFile::isDownloadedCopy(row))
        return {};
    std::shared_ptr<yorv::platform::TransferQueue> queue = m_context.queue();
    if (!queue)
        return {};
    const QString path = queue->filePath(downloadTask(row.type, row.id));
    // The file's presence is all that is tested; whether it is whole shows when it is decrypted.
    return QFileInfo(path).isFile() ? path : QString();
}

QCoro::Task<void> QueuedDownloadManager::onDownloadComplete(yorv::platform::TransferTask task)
{
    std::shared_ptr<yorv::platform::TransferQueue> queue = m_context.queue();
    QString encryptedPath;
    // Without a queue the path stays empty, which completeFrom refuses.
    if (queue)
        encryptedPath = queue->filePath(task);
    co_await completeFrom(task.taskId, encryptedPath);
}

QCoro::Task<void> QueuedDownloadManager::completeFrom(QString id, QString encryptedPath)
{
    // The queue's report and a resume can both arrive for one message, and decryption suspends in
    // between, so the second is turned away here.
    if (m_completing.contains(id))
        co_return; // the completion under way puts it in place
    m_completing.insert(id);
    std::exception_ptr failure;
    bool decrypted = false;
    bool alreadyCompleted = false;
    try {
        const std::optional<Message> row = co_await db().getMessageById(id);
        if (!row) {
            // Deleted while it downloaded: nothing waits for the bytes.
            if (!encryptedPath.isEmpty())
                QFile::remove(encryptedPath);
            refuse(QStringLiteral("Message not found in database: ") + id);
        }
        // Noted before the checks that can throw, so that a failure further down can be told apart
        // from one on a finished download.
        alreadyCompleted = row->downloadStatus.value_or(QString()) == QLatin1String("completed");
        if (encryptedPath.isEmpty())
            refuse(QStringLiteral("Downloaded file path is empty"));
        if (!QFileInfo(encryptedPath).isFile()) {
            // A repeated report of a download already in place changes nothing.
            if (alreadyCompleted) {
                // This return leaves from inside the try block and so skips the removal after it;
                // without this line the id would stay blocked.
                m_completing.remove(id);
                co_return;
            }
            refuse(QStringLiteral("Downloaded file not found: ") + encryptedPath);
        }
        co_await decryptIntoPlace(*row, encryptedPath);
        decrypted = true;
    } catch (...) {
        // Handled after the block, since the steps that follow need co_await, which a handler
        // cannot contain.
        failure = std::current_exception();
    }
    m_completing.remove(id);
    // Must come before the failure handling, which would otherwise mark a message failed although
    // its attachment is already in place.
    if (!decrypted && alreadyCompleted) {
        Logger::warning(QStringLiteral("⚠️ Repeated completion of a finished download ignored: ") + id);
        co_return;
    }
    if (!decrypted) {
        // Two outcomes: a reason on this device keeps the encrypted file and lets the row wait,
        // while bad content marks the row failed.
        if (!endsTheDownload(failure)) {
            co_await waitForNextTry(id, failure);
            co_return;
        }
        co_await db().updateMessageDownloadStatus(id, DownloadStatus::failed,
                                                  QStringLiteral("Decryption failed: ") + failureText(failure));
        co_return;
    }
    // Reached only once the file is in place and the row names it. The encrypted file goes last;
    // up to then a failure can still be completed from it without another download.
    co_await sendDeliveryAcknowledgment(id);
    if (!QFile::remove(encryptedPath))
        Logger::warning(QStringLiteral("⚠️ Failed to delete temp file (non-fatal): ") + encryptedPath);
}

QCoro::Task<void> QueuedDownloadManager::waitForNextTry(QString id, std::exception_ptr failure)
{
    Logger::warning(QStringLiteral("⏳ Download of %1 not put in place for a reason of this device (%2): it waits, "
                                   "and is completed once there is room and at the next start")
                        .arg(id, failureText(failure)));
    // The monitor is given the failure because its roomReturned signal is what resumes waiting
    // rows.
    DiskSpaceMonitor::report(failure);
    try {
        // Not queued: the next start (or the disk's room coming back)
        // completes it from the encrypted download kept for it.
        co_await db().updateMessageDownloadStatus(id, DownloadStatus::downloading, std::nullopt, std::nullopt, QString());
    } catch (...) {
        // Still "downloading" with its task: the next start finds the kept
        // download all the same.
        Logger::error(QStringLiteral("❌ Could not record the waiting download of %1: %2")
                          .arg(id, failureText(std::current_exception())));
    }
}

QCoro::Task<void> QueuedDownloadManager::resumeDownload(QString messageId)
{
    const std::optional<Message> row = co_await db().getMessageById(messageId);
    if (!row)
        co_return;
    // A kept encrypted file saves the transfer: it is decrypted straight away. With none, the
    // attachment is requested again from its address.
    const QString kept = keptDownload(*row);
    if (kept.isEmpty()) {
        co_await retryDownload(messageId);
        co_return;
    }
    Logger::info(QStringLiteral("📥 Completing the kept download of %1").arg(messageId));
    co_await completeFrom(messageId, kept);
}

QCoro::Task<void> QueuedDownloadManager::resumeWaitingDownloads(std::weak_ptr<QueuedDownloadManager> weak)
{
    // Static and given a weak pointer, so a queued call does not keep the manager alive. Once
    // locked, self sits in the coroutine's frame and holds the manager across the awaits below.
    std::shared_ptr<QueuedDownloadManager> self = weak.lock();
    if (!self || !self->m_context.drives())
        co_return;
    try {
        const QList<Message> pending = co_await self->db().getMessagesWithPendingDownloads();
        for (const Message& row : pending) {
            // m_starting is looked at anew for each row, since another start may have begun while
            // an earlier row was awaited.
            if (!isNeverQueued(row) || self->m_starting.contains(row.id))
                continue;
            co_await self->resumeDownload(row.id);
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to resume waiting downloads: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<void> QueuedDownloadManager::decryptIntoPlace(Message row, QString encryptedPath)
{
    const std::optional<User> user = co_await db().getCurrentUser();
    // A plain failure, so the download waits and can be completed once there is a current user.
    if (!user)
        fail(QStringLiteral("No current user available for decryption"));
    const auto [folder, name] = localName(row.type, row.id, row.originalFilename);
    const QString dir = QDir(m_context.documentsDir()).filePath(folder);
    if (!QDir().mkpath(dir))
        fail(QStringLiteral("Cannot create the folder ") + folder);
    const QString target = QDir(dir).filePath(name);
    // The nonce comes from the row, not from the metadata stored with the task. A missing one is
    // passed as an empty string.
    co_await m_context.decryptFile(encryptedPath, target, row.iv.value_or(QString()), user->id, row.senderId,
                                   row.conversationId);
    if (row.type == QLatin1String("image")) {
        // Only a picture format that draws nothing but its own pixels is
        // kept; anything else ends as a failed download, its file gone.
        const QString problem = ImageFileLoader::peerFileProblem(target);
        if (!problem.isEmpty()) {
            // Both files go before the refusal: a leftover encrypted file would be found by
            // keptDownload, and the same bytes would be tried again.
            QFile::remove(target);
            QFile::remove(encryptedPath);
            refuse(QStringLiteral("Not a picture: ") + problem);
        }
    }
    if (row.type == QLatin1String("video") && m_context.videoProblem) {
        // A video that cannot be played ends as a failed download, and its
        // file does not stay.
        const std::optional<QString> problem = co_await m_context.videoProblem(target);
        if (problem) {
            QFile::remove(target);
            QFile::remove(encryptedPath);
            refuse(QStringLiteral("Not a playable video: ") + *problem);
        }
    }
    // Follows the content checks, so the row does not point to a file that was refused. The remote
    // address is stored along with the path, which lets retryDownload fetch a copy that has gone.
    co_await db().updateMessageAfterDownload(target, row.id, AttachmentFile::remoteAddress(row));
    // Comes after the row is updated, and makeVideoThumbnail keeps its failures to itself, so a
    // missing thumbnail does not undo the download.
    if (row.type == QLatin1String("video"))
        co_await makeVideoThumbnail(target, row.id);
}

QCoro::Task<void> QueuedDownloadManager::makeVideoThumbnail(QString videoPath, QString messageId)
{
    if (videoPath.isEmpty())
        co_return;
    try {
        std::optional<QString> thumbnail;
        // Where no thumbnail function is set the result stays empty and ends in the same warning
        // as a failed attempt.
        if (m_context.videoThumbnail)
            thumbnail = co_await m_context.videoThumbnail(videoPath, messageId);
        if (!thumbnail) {
            Logger::warning(QStringLiteral("⚠️ Thumbnail generation returned null"));
            co_return;
        }
        // Has its own try block so that the log tells a path that could not be saved from a
        // thumbnail that could not be made.
        try {
            co_await db().updateMessageVideoThumbnailPath(messageId, *thumbnail);
        } catch (...) {
            Logger::error(QStringLiteral("❌ Failed to save thumbnail path: ") + failureText(std::current_exception()));
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ Thumbnail generation failed: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<void> QueuedDownloadManager::sendDeliveryAcknowledgment(QString messageId)
{
    // Taken once, so the local row, the backend and an acknowledgement kept for later carry the
    // same delivery time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    bool reached = false;
    try {
        // The local status is set first and so does not depend on the backend being reachable.
        co_await db().updateMessageStatus(messageId, QStringLiteral("delivered"), now);
        yorv::backend::SupabaseClient* client = m_context.client();
        if (!client)
            fail(QStringLiteral("The backend client is not initialised"));
        const QJsonObject update{{QStringLiteral("message_id"), messageId},
                                 {QStringLiteral("status"), QStringLiteral("delivered")},
                                 {QStringLiteral("delivered_at"), IsoTime::toUtcText(now)}};
        const QJsonObject body{{QStringLiteral("updates"), QJsonArray{update}}};
        const yorv::backend::FunctionsClient functions = client->functions();
        const auto answer = co_await functions.invoke(QStringLiteral("update-message-status"), body);
        if (!answer)
            Logger::error(QStringLiteral("❌ DELIVERY ACK: Failed to update remote status: ")
                          + answer.error().toString());
        else if (answer->httpStatus != 200)
            Logger::warning(QStringLiteral("⚠️ DELIVERY ACK: Remote update returned status %1").arg(answer->httpStatus));
        // Anything but an answer with status 200 leaves the acknowledgement owed, including a
        // missing client, whose exception is caught below.
        reached = answer && answer->httpStatus == 200;
    } catch (...) {
        Logger::error(QStringLiteral("❌ DELIVERY ACK: Failed to update remote status: ")
                      + failureText(std::current_exception()));
    }
    // Owed until the backend takes it, like every other acknowledgement.
    if (!reached && m_context.keepUnsentAcknowledgement)
        co_await m_context.keepUnsentAcknowledgement(messageId, now);
}

QCoro::Task<void> QueuedDownloadManager::retryDownload(QString messageId)
{
    // Goes through the cases in which there is nothing to fetch before it starts a download. Some
    // leave the row untouched, others mark it failed with a reason.
    try {
        const std::optional<Message> row = co_await db().getMessageById(messageId);
        if (!row) {
            Logger::error(QStringLiteral("❌ Message not found: ") + messageId);
            co_return;
        }
        const QString path = row->mediaPath.value_or(QString());
        if (path.isEmpty()) {
            Logger::error(QStringLiteral("❌ Cannot retry - no remote URL available"));
            co_return;
        }
        // Comes before the address is looked at, so an attachment that is still on disk is not
        // fetched a second time.
        if (AttachmentFile::isDownloadedCopy(*row)) {
            Logger::warning(QStringLiteral("⚠️ Cannot retry - file already local: ") + path);
            co_return;
        }
        // A copy that has gone is fetched again from the address kept with it.
        const QString address = AttachmentFile::remoteAddress(*row);
        if (AttachmentFile::isLostCopy(*row) && address.isEmpty()) {
            // Kept by a version that dropped the address: shown as failed.
            Logger::error(QStringLiteral("❌ Cannot retry - no remote URL available"));
            co_return;
        }
        if (address.isEmpty()) {
            // A sender's address that names no download: there is nothing to fetch.
            Logger::error(QStringLiteral("❌ Cannot retry - the address is not a web address"));
            co_await db().updateMessageDownloadStatus(messageId, DownloadStatus::failed,
                                                      QStringLiteral("The attachment's address is not a web address"));
            co_return;
        }
        // A null nonce and an empty one are treated alike. Stopping here spares a transfer whose
        // result could not be decrypted.
        if (row->iv.value_or(QString()).isEmpty()) {
            // Without its nonce the object could be fetched but never read.
            Logger::error(QStringLiteral("❌ Cannot retry - no encryption metadata"));
            co_await db().updateMessageDownloadStatus(messageId, DownloadStatus::failed,
                                                      QStringLiteral("No encryption metadata"));
            co_return;
        }
        // These values travel with the task as readable text; the decryption takes its nonce from
        // the row.
        QJsonObject metadata;
        if (row->iv)
            metadata.insert(QStringLiteral("iv"), *row->iv);
        if (row->authTag)
            metadata.insert(QStringLiteral("authTag"), *row->authTag);
        // The result can be ignored, because startMediaDownload records a failure on the row
        // itself.
        co_await startMediaDownload(metadata, address, messageId, row->type);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error retrying download: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<void> QueuedDownloadManager::startStoredDownloads()
{
    // In a process that does not drive the queue the rows stay as they are, waiting for the one
    // that does.
    if (!m_context.drives())
        co_return;
    try {
        const QList<Message> pending = co_await db().getMessagesWithPendingDownloads();
        for (const Message& row : pending) {
            // Rows with a task id belong to the queue, and rows in m_starting to a start under
            // way; taking either up here would request the same object twice.
            if (!isNeverQueued(row) || m_starting.contains(row.id))
                continue;
            Logger::info(QStringLiteral("📥 Starting the download of a message stored in the background: ") + row.id);
            co_await retryDownload(row.id);
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to start stored downloads: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<void> QueuedDownloadManager::cancelDownload(QString messageId)
{
    try {
        // Without a queue found stays false, so the call ends in the warning below.
        std::shared_ptr<yorv::platform::TransferQueue> queue = m_context.queue();
        bool found = false;
        if (queue)
            found = co_await queue->cancelTaskWithId(messageId);
        // The row changes only when the queue knew the task, so cancelling a download that has
        // already finished does not mark it cancelled.
        if (found)
            co_await db().updateMessageDownloadStatus(messageId, DownloadStatus::cancelled);
        else
            Logger::warning(QStringLiteral("⚠️ Could not cancel download: %1 (may not exist)").arg(messageId));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error cancelling download: ") + failureText(std::current_exception()));
    }
}
