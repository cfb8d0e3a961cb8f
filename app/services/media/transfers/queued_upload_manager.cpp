/*
 * Takes a message's encrypted attachment from the upload folder through the transfer queue and,
 * once its bytes are stored, publishes the message row on the backend. The task id is the message
 * id, so the queue's progress and status reports lead straight back to the local row. Two sets
 * settle races: m_cancelled marks a cancel that running steps look for between their awaits, and
 * m_publishing marks the insert, after which a cancel is refused. Rows left over from an earlier
 * run are matched against the queue's tasks and, where needed, against the backend, before they
 * are shown as failed.
 */
#include "services/media/transfers/queued_upload_manager.h"

#include "backend/supabase_client.h"
#include "models/message_status.h"
#include "services/media/transfers/transfer_driver.h"
#include "services/store/database_service.h"
#include "utils/failure_text.h"
#include "utils/iso_time.h"
#include "utils/logger.h"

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

// How long a send waits for the queue a background run hands over.
constexpr std::chrono::seconds kDriverWait{30};

// Stored as the row's error both when a pending upload has no task at restore and when a send is
// found never to have reached the backend.
const QString kInterrupted = QStringLiteral("Upload interrupted - please retry");

// An absent value becomes an explicit null, so its key stays in the row sent; an empty string is
// sent as an empty string.
QJsonValue orNull(const std::optional<QString>& value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// The number goes through double, which is exact for whole numbers up to 2^53.
template <typename T>
QJsonValue orNullNumber(const std::optional<T>& value)
{
    return value ? QJsonValue(double(*value)) : QJsonValue(QJsonValue::Null);
}

// Logs only when the rounded percentage is a multiple of 25: 0.748 rounds to 75 and is logged,
// 0.76 gives 76 and is not. A jump from 74 to 76 logs nothing, and several updates that round to
// 75 are each logged.
void logQuarter(const QString& what, const QString& id, double overall)
{
    const int percent = int(std::lround(overall * 100));
    if (percent % 25 == 0)
        Logger::info(QStringLiteral("📊 %1 progress: %2 → %3%").arg(what, id).arg(percent));
}

} // namespace

QueuedUploadManager::QueuedUploadManager(MediaTransferContext context) : m_context(std::move(context)) {}

// Dereferences without a check: the context must hold a database before a method that reads or
// writes rows runs.
DatabaseService& QueuedUploadManager::db() const
{
    return *m_context.database();
}

// Gives <documents>/<upload folder>/<messageId>.enc. The file handed to startMediaUpload must bear
// this name for the later cleanup to find it, since enqueueUpload compares only the folder.
QString QueuedUploadManager::tempFilePath(const QString& messageId) const
{
    return QDir(QDir(m_context.documentsDir()).filePath(QLatin1String(media_transfer::kUploadFolder)))
        .filePath(messageId + QStringLiteral(".enc"));
}

// A file already gone is no error, so the paths of one cancel may each call this. A removal that
// fails is logged and stops nothing.
void QueuedUploadManager::removeTempFile(const QString& messageId) const
{
    const QString path = tempFilePath(messageId);
    if (QFile::exists(path) && !QFile::remove(path))
        Logger::warning(QStringLiteral("⚠️ Failed to delete temp file (non-fatal): ") + path);
}

QCoro::Task<void> QueuedUploadManager::initialize()
{
    if (m_initialized) {
        Logger::warning(QStringLiteral("⚠️ BackgroundUploadManager already initialized"));
        co_return;
    }
    // The flag stays unset on this way out, so a later call restores the uploads once this process
    // drives the transfers.
    if (!m_context.drives()) {
        Logger::info(QStringLiteral("📤 Uploads are restored by the process that drives the transfers"));
        co_return;
    }
    co_await restoreInProgressUploads();
    m_initialized = true;
}

// Matches pending rows with queued tasks in both directions. With rows A and B and tasks B and C,
// A is settled as stuck, B is left to go on and C is cancelled as an orphan; the log then shows
// one of each.
QCoro::Task<void> QueuedUploadManager::restoreInProgressUploads()
{
    try {
        const QList<Message> pending = co_await db().getMessagesWithPendingUploads();
        if (pending.isEmpty()) {
            Logger::info(QStringLiteral("✅ No uploads to restore"));
            co_return;
        }
        std::shared_ptr<yorv::platform::TransferQueue> queue = m_context.queue();
        const QSet<QString> taskIds = co_await queuedTaskIds(queue, true);
        const int stuck = co_await failRowsWithoutTask(pending, taskIds);
        int orphaned = 0;
        // A row with no task id, or an empty one, stands under its own id, as enqueueUpload names
        // tasks. This must stay the same rule as in failRowsWithoutTask, or a row kept there could
        // have its running task cancelled here.
        QSet<QString> rowTaskIds;
        for (const Message& row : pending)
            rowTaskIds.insert(row.uploadTaskId.value_or(QString()).isEmpty() ? row.id : *row.uploadTaskId);
        for (const QString& taskId : taskIds) {
            if (rowTaskIds.contains(taskId))
                continue;
            ++orphaned;
            co_await queue->cancelTaskWithId(taskId);
        }
        Logger::info(QStringLiteral("   - Restored: %1").arg(pending.size() - stuck));
        Logger::info(QStringLiteral("   - Stuck (marked failed): %1").arg(stuck));
        Logger::info(QStringLiteral("   - Orphaned (cancelled): %1").arg(orphaned));
    } catch (...) {
        // Swallowed here, so initialize still counts as done after a failed restore; rows settled
        // before the failure keep their new state.
        Logger::error(QStringLiteral("❌ Failed to restore uploads: ") + failureText(std::current_exception()));
    }
}

// Returns how many rows had no task, including those that then prove to be published. The
// parameters are taken by value because a coroutine's frame must own what it reads after a
// suspension.
QCoro::Task<int> QueuedUploadManager::failRowsWithoutTask(QList<Message> rows, QSet<QString> taskIds)
{
    int stuck = 0;
    for (const Message& row : std::as_const(rows)) {
        const QString taskId = row.uploadTaskId.value_or(QString()).isEmpty() ? row.id : *row.uploadTaskId;
        if (taskIds.contains(taskId))
            continue;
        ++stuck;
        // Its bytes may be stored and its row inserted, with only the answer
        // lost: whether the message failed is the backend's to say.
        co_await db().updateMessageUploadStatus(row.id, QStringLiteral("failed"), kInterrupted);
        // A row whose message is not being sent has only its upload marked failed; its message
        // status is left as it is.
        if (!MessageStatus::isBeingSent(row.status))
            continue;
        const Publication publication = co_await adoptIfPublished(row.id);
        // An unknown answer ends the row as failed just like a clear no. When the row was
        // published, adopting it has already replaced the "failed" written above with "completed".
        if (publication != Publication::published)
            co_await endUnpublished(row.id, QStringLiteral("failed"), kInterrupted);
    }
    co_return stuck;
}

// Covers the time between the finished upload and the end of the insert. Without it a recovery
// could take a row for abandoned while its insert is still on the way.
bool QueuedUploadManager::carries(const Message& row) const
{
    return m_publishing.contains(row.id) || BackgroundUploadManager::carries(row);
}

// Settles one row left in a sending state. The caller passes the backend's row for this id, or
// nothing when there is none; a row that belongs to another message counts the same as none.
QCoro::Task<void> QueuedUploadManager::settleLeftSending(QString messageId, std::optional<QJsonObject> published)
{
    // Looked at again: its own send or its upload may have moved it since.
    const std::optional<Message> row = co_await db().getMessageById(messageId);
    // A row whose insert is in flight must not be failed here: the peer may get a message that
    // this side shows as unsent.
    if (!row || !MessageStatus::isBeingSent(row->status) || carries(*row))
        co_return;
    bool adopted = false;
    if (published)
        adopted = co_await adoptIfSameMessage(*row, *published);
    if (adopted) {
        Logger::info(QStringLiteral("✅ SEND RECOVERY: %1 was on the backend already (%2)")
                         .arg(messageId, published->value(QStringLiteral("status")).toString()));
        co_return;
    }
    Logger::info(QStringLiteral("🔁 SEND RECOVERY: %1 never reached the backend - shown failed, to be sent again").arg(messageId));
    co_await endUnpublished(messageId, QStringLiteral("failed"), kInterrupted);
}

// The shared end of a send that is given up: callers pass "failed" with a reason, or "cancelled"
// without one. A failed send keeps its encrypted file for another start, while the callers that
// cancel also remove it.
QCoro::Task<void> QueuedUploadManager::endUnpublished(QString messageId, QString uploadStatus,
                                                      std::optional<QString> error)
{
    co_await db().endUnpublishedUpload(messageId, uploadStatus, error);
}

// Returns the task id, or nothing when the upload was cancelled or could not start; in both of
// those cases the row has already been ended. Errors from queueing are turned into the row's error
// text instead of reaching the caller.
QCoro::Task<std::optional<QString>> QueuedUploadManager::startMediaUpload(QJsonObject encryptionMetadata,
                                                                          QString encryptedFilePath,
                                                                          QString messageType, QString messageId,
                                                                          QString uploadUrl)
{
    Q_UNUSED(messageType);
    // Taking the mark out uses it up: this start ends as cancelled, and the next one for the same
    // message goes ahead.
    if (m_cancelled.remove(messageId)) {
        Logger::info(QStringLiteral("⛔ Upload cancelled before it started: ") + messageId);
        removeTempFile(messageId);
        co_await endUnpublished(messageId, QStringLiteral("cancelled"));
        co_return std::nullopt;
    }
    // Carries the error text out of the handler, because co_await is not allowed inside a catch
    // block and ending the row needs it.
    QString failure;
    try {
        const std::optional<QString> task =
            co_await enqueueUpload(encryptionMetadata, encryptedFilePath, messageId, uploadUrl);
        co_return task;
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    Logger::error(QStringLiteral("❌ Failed to start upload: ") + failure);
    co_await endUnpublished(messageId, QStringLiteral("failed"), failure);
    co_return std::nullopt;
}

// Unmet preconditions throw before anything is written, and startMediaUpload then fails the row. A
// refusal by the queue or a late cancel returns nothing instead, with the row already ended here.
QCoro::Task<std::optional<QString>> QueuedUploadManager::enqueueUpload(QJsonObject metadata, QString path,
                                                                       QString messageId, QString uploadUrl)
{
    const QFileInfo file(path);
    if (!file.isFile())
        throw std::runtime_error(("Upload file not found: " + path).toStdString());
    // The queue reads the file from the upload folder by its base name.
    if (file.absolutePath() != QFileInfo(tempFilePath(messageId)).absolutePath())
        throw std::runtime_error(("Upload file is not in the upload folder: " + path).toStdString());
    yorv::backend::SupabaseClient* client = m_context.client();
    if (!client || !client->auth().currentSession())
        throw std::runtime_error("No active session - cannot upload");
    std::shared_ptr<yorv::platform::TransferQueue> queue = m_context.queue();
    if (!queue)
        throw std::runtime_error("No transfer queue is available");

    yorv::platform::TransferTask task;
    // Reports and cancels address the task by this id and use it directly as the row's key, so it
    // must remain the message id.
    task.taskId = messageId;
    task.kind = yorv::platform::TransferKind::upload;
    task.url = QUrl(uploadUrl);
    task.method = QStringLiteral("POST");
    task.directory = QLatin1String(media_transfer::kUploadFolder);
    task.filename = file.fileName();
    // The access token is added by the queue at each attempt, never stored.
    task.headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream"));
    // Lets the storage overwrite an object already at this path, so a repeated attempt after a
    // lost answer does not fail as a duplicate.
    task.headers.insert(QStringLiteral("x-upsert"), QStringLiteral("true"));
    task.group = QLatin1String(media_transfer::kGroup);
    task.priority = 5;
    task.retries = 5;
    task.allowPause = false;
    // Travels with the task; the iv and authTag of the published row come from the stored message
    // in backendRow, not from here.
    task.metaData = QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact));

    // A background run that drives the queue hands it to this window within
    // moments; until then nothing of the queue's is written here.
    if (!m_context.drives() && !co_await TransferDriver::untilHeld(kDriverWait))
        throw std::runtime_error("Another process drives the transfers - send again in a moment");
    // Written before the task is queued, so that it cannot overwrite a report that arrives right
    // after. If the process ends between the two, the row has no task and the next restore settles
    // it. 0.5 is where onUploadProgress begins.
    co_await db().updateMessageUploadStatus(messageId, QStringLiteral("uploading"), std::nullopt, 0.5, messageId);
    const yorv::platform::EnqueueResult enqueued = co_await queue->enqueue(task);
    if (!enqueued) {
        const QString failure = QStringLiteral("Failed to start upload: ") + enqueued.status;
        Logger::error(QStringLiteral("❌ ") + failure);
        co_await endUnpublished(messageId, QStringLiteral("failed"), failure);
        co_return std::nullopt;
    }
    // A cancel that came while this start awaited found no task yet.
    if (m_cancelled.remove(messageId)) {
        co_await queue->cancelTaskWithId(messageId);
        co_await endUnpublished(messageId, QStringLiteral("cancelled"));
        removeTempFile(messageId);
        co_return std::nullopt;
    }
    co_return messageId;
}

// Returns false only while the message is being published; an error during the cancel is logged
// and still gives true. The mark is not taken back here, so it remains until a start uses it up or
// clearCancelledFlag drops it.
QCoro::Task<bool> QueuedUploadManager::cancelUpload(QString messageId)
{
    if (m_publishing.contains(messageId)) {
        Logger::info(QStringLiteral("⏭️ Upload of %1 is complete and its message on its way to the backend - too late to cancel")
                         .arg(messageId));
        co_return false;
    }
    try {
        // Set before the first await, so a start or a completion suspended at this moment finds it
        // when it resumes.
        m_cancelled.insert(messageId);
        if (std::shared_ptr<yorv::platform::TransferQueue> queue = m_context.queue())
            co_await queue->cancelTaskWithId(messageId);
        co_await endUnpublished(messageId, QStringLiteral("cancelled"));
        removeTempFile(messageId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error cancelling upload: ") + failureText(std::current_exception()));
    }
    co_return true;
}

// Builds the address from kind, user id and message id without asking the backend, which is why it
// can be worked out again after the upload's answer was lost. It is empty without a client or for
// a kind that is not uploaded.
QString QueuedUploadManager::mediaUrlFor(const Message& row, const QString& userId) const
{
    yorv::backend::SupabaseClient* client = m_context.client();
    if (!client || !media_transfer::isUploadKind(row.type))
        return {};
    const QString path = media_transfer::objectPath(row.type, userId, row.id);
    return client->storage().from(QLatin1String(media_transfer::kBucket)).publicUrl(path).toString();
}

// The caller has already matched the id; sender, conversation and media address must agree too. An
// empty address never matches, since a row without media_url also reads as an empty string and
// would otherwise look equal.
bool QueuedUploadManager::isSameMessage(const QJsonObject& published, const Message& row, const QString& mediaUrl)
{
    return !mediaUrl.isEmpty() && published.value(QStringLiteral("sender_id")).toString() == row.senderId
           && published.value(QStringLiteral("conversation_id")).toString() == row.conversationId
           && published.value(QStringLiteral("media_url")).toString() == mediaUrl;
}

// Gives unknown when there is no client, no local row or no answer, and notPublished only when the
// backend answered with no row or with another message's. On published the local row has already
// been brought up to date.
QCoro::Task<BackgroundUploadManager::Publication> QueuedUploadManager::adoptIfPublished(QString messageId)
{
    yorv::backend::SupabaseClient* client = m_context.client();
    if (!client)
        co_return Publication::unknown;
    const std::optional<Message> row = co_await db().getMessageById(messageId);
    if (!row)
        co_return Publication::unknown;
    yorv::backend::QueryBuilder lookup = client->from(QStringLiteral("messages"));
    // Asks for a list and not for single(), so a missing row arrives as an empty array and can be
    // told from a failed request. The columns are those that the comparison and the adoption read.
    lookup.select(QStringLiteral("id,sender_id,conversation_id,media_url,status,created_at,delivered_at,read_at"))
        .eq(QStringLiteral("id"), messageId);
    auto found = co_await lookup.execute();
    if (!found) {
        Logger::error(QStringLiteral("❌ Could not ask whether %1 was published: %2").arg(messageId, found.error().toString()));
        co_return Publication::unknown;
    }
    const QJsonArray rows = found->rows();
    if (rows.isEmpty())
        co_return Publication::notPublished;
    // Not the same message: its upload goes on; its insert then finds the
    // id taken and fails.
    const bool adopted = co_await adoptIfSameMessage(*row, rows.first().toObject());
    if (!adopted)
        co_return Publication::notPublished;
    Logger::info(QStringLiteral("✅ RETRY: %1 was already published - adopted, nothing is uploaded again").arg(messageId));
    co_return Publication::published;
}

// The address is worked out from the row's stored sender, whereas onUploadComplete uses the
// current user's id; the two agree only if both are the same user.
QCoro::Task<bool> QueuedUploadManager::adoptIfSameMessage(Message row, QJsonObject published)
{
    if (!isSameMessage(published, row, mediaUrlFor(row, row.senderId))) {
        Logger::warning(QStringLiteral("⚠️ The backend's row %1 is another message - it is not adopted").arg(row.id));
        co_return false;
    }
    co_await adoptPublishedRow(row.id, published);
    co_return true;
}

// Brings the local row to the state that the backend holds. The file goes last, so a database
// error on the way leaves it in place.
QCoro::Task<void> QueuedUploadManager::adoptPublishedRow(QString messageId, QJsonObject published)
{
    co_await db().updateMessageUploadStatus(messageId, QStringLiteral("completed"), std::nullopt, 1.0);
    // A time that cannot be parsed is skipped, and the row keeps the one it has.
    if (const std::optional<QDateTime> created = IsoTime::parse(published.value(QStringLiteral("created_at")).toString()))
        co_await db().updateMessageServerTimestamp(messageId, *created);
    // The peer's marks as the backend has them, forward only.
    const QString status = published.value(QStringLiteral("status")).toString();
    // A status that does not count as acknowledged is stored as "sent". With "read" the time comes
    // from read_at, with any other mark from delivered_at, and markedAt stays empty when that
    // gives no time.
    const QString mark = MessageStatus::isAcknowledged(status) ? status : QStringLiteral("sent");
    const QString timeKey = mark == QLatin1String("read") ? QStringLiteral("read_at") : QStringLiteral("delivered_at");
    const std::optional<QDateTime> markedAt = IsoTime::parse(published.value(timeKey).toString());
    co_await db().updateMessageStatus(messageId, mark, markedAt);
    removeTempFile(messageId);
}

// To be called before a cancelled message is sent again; otherwise its next start finds the old
// mark and ends as cancelled.
void QueuedUploadManager::clearCancelledFlag(QString messageId)
{
    if (m_cancelled.remove(messageId))
        Logger::info(QStringLiteral("🔄 Cleared cancel mark for: ") + messageId);
}

QCoro::Task<void> QueuedUploadManager::onUploadProgress(yorv::platform::TransferProgressUpdate update)
{
    // The transfer fills the second half of the overall progress: half of the bytes sent gives 0.5
    // + 0.5 * 0.5 = 0.75, logged as 75%.
    const double overall = 0.5 + 0.5 * update.progress;
    co_await db().updateMessageUploadProgress(update.task.taskId, overall);
    logQuarter(QStringLiteral("Upload"), update.task.taskId, overall);
}

// Turns the queue's reports into row states; the states not listed change nothing.
QCoro::Task<void> QueuedUploadManager::onUploadStatusChanged(yorv::platform::TransferStatusUpdate update)
{
    const QString id = update.task.taskId;
    switch (update.state) {
    case TransferState::complete:
        co_await onUploadComplete(id);
        break;
    case TransferState::failed:
        co_await endUnpublished(id, QStringLiteral("failed"), QStringLiteral("Upload failed"));
        break;
    // Also arrives after cancelUpload has ended the row itself; the same status is then written
    // again and the file is usually gone already.
    case TransferState::canceled:
        co_await endUnpublished(id, QStringLiteral("cancelled"));
        removeTempFile(id);
        break;
    case TransferState::paused:
        co_await db().updateMessageUploadStatus(id, QStringLiteral("paused"));
        break;
    default:
        break;
    }
}

// Publishes the message once its bytes are stored. An error thrown on the way ends the row as
// failed, except that a cancelled upload has its stored object removed and is never inserted.
QCoro::Task<void> QueuedUploadManager::onUploadComplete(QString messageId)
{
    QString failure;
    try {
        const std::optional<Message> row = co_await db().getMessageById(messageId);
        if (!row)
            throw std::runtime_error(("Message not found in database: " + messageId).toStdString());
        // The stored status reveals a cancel from before a restart, when m_cancelled is empty
        // again. The set is asked further down for a cancel that came during the awaits in
        // between.
        if (row->uploadStatus.value_or(QString()) == QLatin1String("cancelled")) {
            co_await removeCancelledObject(*row);
            co_return;
        }
        const std::optional<User> user = co_await db().getCurrentUser();
        if (!user)
            throw std::runtime_error("No current user");
        if (!media_transfer::isUploadKind(row->type))
            throw std::runtime_error(("Unsupported message type: " + row->type).toStdString());
        yorv::backend::SupabaseClient* client = m_context.client();
        if (!client)
            throw std::runtime_error("The backend client is not initialised");
        // A cancel up to here wins: no row, and the object goes. From here on
        // the insert is on its way and a cancel is refused, since the peer
        // may have the message the moment its row lands.
        if (m_cancelled.contains(messageId)) {
            co_await removeCancelledObject(*row);
            co_return;
        }
        // No co_await lies between the last look at m_cancelled and this line, so a cancel on the
        // same thread cannot slip in between them.
        m_publishing.insert(messageId);
        const QString mediaUrl = mediaUrlFor(*row, user->id);
        try {
            co_await db().updateMessageUploadStatus(messageId, QStringLiteral("completed"), std::nullopt, 1.0);
            co_await insertMessageToSupabase(*row, mediaUrl);
        } catch (...) {
            // Without this a failed insert would leave the message marked as publishing: later
            // cancels would be refused and carries would keep recovery away from it.
            m_publishing.remove(messageId);
            throw;
        }
        m_publishing.remove(messageId);
        // Only after the insert succeeded; when it fails, the encrypted file is still there for
        // another try.
        removeTempFile(messageId);
        co_return;
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    const QString error = QStringLiteral("Post-upload processing failed: ") + failure;
    // Replaces the "completed" that was written just before an insert that failed.
    co_await endUnpublished(messageId, QStringLiteral("failed"), error);
}

// Deletes the stored object of a cancelled upload, then the local file. Storage errors are only
// logged, and without a user, a client or an uploadable kind that step is left out; the local file
// is removed in each case. The row's status is not touched.
QCoro::Task<void> QueuedUploadManager::removeCancelledObject(Message row)
{
    try {
        const std::optional<User> user = co_await db().getCurrentUser();
        yorv::backend::SupabaseClient* client = m_context.client();
        if (user && client && media_transfer::isUploadKind(row.type)) {
            QStringList paths;
            paths.append(media_transfer::objectPath(row.type, user->id, row.id));
            const yorv::backend::StorageBucket bucket =
                client->storage().from(QLatin1String(media_transfer::kBucket));
            const auto removed = co_await bucket.remove(paths);
            if (!removed)
                Logger::error(QStringLiteral("❌ Failed to delete cancelled file from storage: ")
                              + removed.error().toString());
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to delete cancelled file from storage: ")
                      + failureText(std::current_exception()));
    }
    removeTempFile(row.id);
}

// The common fields go out for each kind. Voice adds duration and waveform, video the duration,
// and a document its size, MIME type and original name; a kind outside these three sends none of
// the extras.
QJsonObject QueuedUploadManager::backendRow(const Message& row, const QString& mediaUrl)
{
    QJsonObject out;
    out.insert(QStringLiteral("id"), row.id);
    out.insert(QStringLiteral("conversation_id"), row.conversationId);
    out.insert(QStringLiteral("sender_id"), row.senderId);
    // Missing content is sent as an empty string, unlike the optional fields below, which are sent
    // as null.
    out.insert(QStringLiteral("content"), row.content.value_or(QString()));
    out.insert(QStringLiteral("type"), row.type);
    out.insert(QStringLiteral("message_type"), row.type);
    out.insert(QStringLiteral("media_url"), mediaUrl);
    out.insert(QStringLiteral("is_encrypted"), row.isEncrypted);
    out.insert(QStringLiteral("encryption_metadata"),
               QJsonObject{{QStringLiteral("iv"), orNull(row.iv)}, {QStringLiteral("authTag"), orNull(row.authTag)}});
    // The row is published as "sent" whatever status the local one has at this moment.
    out.insert(QStringLiteral("status"), QStringLiteral("sent"));
    const bool voice = row.type == QLatin1String("voice");
    if (voice || row.type == QLatin1String("video"))
        out.insert(QStringLiteral("media_duration"), orNullNumber(row.mediaDuration));
    // The stored text itself ("waveform_data" is a text column): parsing
    // and writing it again would turn 1.0 into 1.
    if (voice)
        out.insert(QStringLiteral("waveform_data"), orNull(row.waveformData));
    if (row.type == QLatin1String("document")) {
        out.insert(QStringLiteral("media_size"), orNullNumber(row.mediaSize));
        out.insert(QStringLiteral("media_mime_type"), orNull(row.mediaMimeType));
        out.insert(QStringLiteral("original_filename"), orNull(row.originalFilename));
    }
    return out;
}

// Needs a client, which onUploadComplete has checked. Either the new row or one already stored for
// the same message counts as success; anything else throws, and the caller fails the message.
QCoro::Task<void> QueuedUploadManager::insertMessageToSupabase(Message row, QString mediaUrl)
{
    yorv::backend::SupabaseClient* client = m_context.client();
    const QJsonObject body = backendRow(row, mediaUrl);
    yorv::backend::QueryBuilder insert = client->from(QStringLiteral("messages"));
    // select() and single() make the insert answer with the stored row as one object, from which
    // the backend's created_at is read below.
    insert.insert(body).select().single();
    auto inserted = co_await insert.execute();
    QJsonObject stored;
    if (inserted) {
        stored = inserted->object();
    } else if (inserted.error().code == QLatin1String("23505")) {
        // A repeated completion of the same message: its row is already there.
        yorv::backend::QueryBuilder lookup = client->from(QStringLiteral("messages"));
        lookup.select().eq(QStringLiteral("id"), row.id).single();
        auto existing = co_await lookup.execute();
        if (!existing) {
            Logger::error(QStringLiteral("❌ Failed to insert message to Supabase: ") + existing.error().toString());
            throw yorv::backend::BackendException(existing.error());
        }
        stored = existing->object();
        // A taken id alone does not prove that this message was published. Throwing here keeps a
        // message from being marked sent on the strength of someone else's row.
        if (!isSameMessage(stored, row, mediaUrl)) {
            Logger::error(QStringLiteral("❌ Failed to insert message to Supabase: its id is another message's"));
            throw std::runtime_error("The message id is another message's on the backend");
        }
    } else {
        Logger::error(QStringLiteral("❌ Failed to insert message to Supabase: ") + inserted.error().toString());
        throw yorv::backend::BackendException(inserted.error());
    }
    // Reached after a fresh insert and after finding the earlier row alike, so both take the
    // backend's time in place of the local one.
    if (const std::optional<QDateTime> created = IsoTime::parse(stored.value(QStringLiteral("created_at")).toString()))
        co_await db().updateMessageServerTimestamp(row.id, *created);
    co_await db().updateMessageStatus(row.id, QStringLiteral("sent"));
}
