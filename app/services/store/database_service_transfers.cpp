/*
 * Records how a message's upload and download go, and deletes messages together with their chat
 * preview, retry-queue entries and files. The status calls fill a partial row, so columns they
 * leave unset keep their stored values. The deleting coroutines change the rows in one transaction
 * and carry what they still need out of it in an Outcome; files are touched only after the commit.
 * Received messages are then remembered as deleted, so that a later synchronisation does not bring
 * them back. Before removal, paths are narrowed by storedPathsOf, and OwnedFiles decides whether a
 * file may go.
 */
#include "services/store/database_service.h"

#include "services/store/database_service_support.h"
#include "services/store/deleted_messages.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "utils/logger.h"
#include "utils/owned_files.h"
#include "utils/text_limits.h"

#include <QFileInfo>
#include <QSet>

#include <cmath>
#include <exception>

using namespace database_service_detail;

namespace {

constexpr int kPreviewTextMax = 100;

QString errorText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

// The same path with its media extension replaced by ".enc", when it has one.
std::optional<QString> encryptedTwin(const QString& path)
{
    // The match is case-sensitive and replaces only the ending: a/b.jpg gives a/b.enc, while
    // a/b.JPG and a/b.txt give nothing.
    for (const char* extension : {".jpg", ".png", ".mp4", ".m4a", ".pdf", ".docx", ".doc"}) {
        const QString suffix = QString::fromLatin1(extension);
        if (path.endsWith(suffix))
            return path.left(path.size() - suffix.size()) + QStringLiteral(".enc");
    }
    return std::nullopt;
}

// Rebuilds the preview from the message that is now the newest. Text is shortened to
// kPreviewTextMax with an ellipsis and then held to kChatPreviewMax as well; missing content gives
// an empty preview. Other types show their label.
QString repairedPreview(const Message& newest)
{
    if (newest.type == QLatin1String("text"))
        return TextLimits::cut(TextLimits::ellipsize(newest.content.value_or(QString()), kPreviewTextMax),
                               TextLimits::kChatPreviewMax);
    return DatabaseService::previewLabel(newest.type);
}

// The preview of a chat with no message left.
ChatsCompanion emptyPreview()
{
    // The empty values are assigned on purpose: a column left unset would keep pointing at the
    // deleted message.
    ChatsCompanion reset;
    reset.lastMessageId = std::nullopt;
    reset.lastMessageAt = std::nullopt;
    reset.lastMessageSenderId = std::nullopt;
    reset.lastMessageStatus = std::nullopt;
    reset.lastMessageText = QStringLiteral("No messages yet");
    reset.updatedAt = DateTime::nowUtc();
    return reset;
}

} // namespace

// Optional arguments are written only when given, so a call without an error leaves an earlier
// error text in the row.
QCoro::Task<void> DatabaseService::updateMessageUploadStatus(QString messageId, QString status,
                                                             std::optional<QString> error,
                                                             std::optional<double> progress,
                                                             std::optional<QString> taskId)
{
    MessagesCompanion row;
    row.uploadStatus = status;
    if (progress)
        row.uploadProgress = *progress;
    if (error)
        row.uploadError = *error;
    if (taskId)
        row.uploadTaskId = *taskId;
    // Both conditions are needed: a report of "uploading" without a task id does not move the
    // start time.
    if (status == QLatin1String("uploading") && taskId)
        row.uploadStartedAt = DateTime::nowUtc();
    if (status == QLatin1String("completed"))
        row.uploadCompletedAt = DateTime::nowUtc();
    co_await updateMessageRow(messageId, row);
    Logger::debug(QStringLiteral("📤 Upload status of ") + messageId + QStringLiteral(": ") + status);
}

// A failed write reaches the caller here, unlike in updateMessageDownloadProgress, which only logs
// it.
QCoro::Task<void> DatabaseService::updateMessageUploadProgress(QString messageId, double progress)
{
    MessagesCompanion row;
    row.uploadProgress = progress;
    co_await updateMessageRow(messageId, row);
}

// Writes the given columns unless that would take a completed download back to another status.
// Failures are logged and thrown on.
QCoro::Task<void> DatabaseService::updateMessageDownloadStatus(QString id, DownloadStatus status,
                                                               std::optional<QString> error,
                                                               std::optional<double> progress,
                                                               std::optional<QString> taskId)
{
    const QString messageId = id;
    MessagesCompanion row;
    row.downloadStatus = status.name();
    if (error)
        row.downloadError = *error;
    if (progress)
        row.downloadProgress = *progress;
    if (taskId)
        row.downloadTaskId = *taskId;
    // Only a report of exactly 0.0 counts as a start. A download that goes on at 0.4 keeps its
    // first start time.
    if (status == DownloadStatus::downloading && progress && *progress == 0.0)
        row.downloadStartedAt = DateTime::nowUtc();
    if (status == DownloadStatus::completed)
        row.downloadCompletedAt = DateTime::nowUtc();
    // True for any status but completed. A completed report is written without looking at the
    // stored row first.
    const bool turnsBack = status != DownloadStatus::completed;
    try {
        const auto job = [row, messageId, turnsBack](DatabaseSession& s) {
            // A download that completed stays so: a late failure report must
            // not hide the file that is there, nor a start that came too late
            // (another process's, which saw the row before) show it waiting
            // for a download that never comes.
            if (turnsBack) {
                // Read in the same transaction as the update, so no completion can slip in
                // between. If the row is completed, a late "failed" is dropped whole, its error
                // text and progress included.
                const std::optional<Message> stored = s.getMessageById(messageId);
                if (stored && stored->downloadStatus == QLatin1String("completed"))
                    return;
            }
            MessagesTable messages;
            s.update(messages, row, messages.id.equals(messageId));
        };
        co_await m_db->transaction(job);
    } catch (const std::exception& failure) {
        Logger::error(QStringLiteral("❌ Failed to update download status: ") + errorText(failure));
        throw;
    }
    // Names the status that was asked for, also when the job left a completed row alone.
    Logger::debug(QStringLiteral("📥 Download status of ") + messageId + QStringLiteral(": ")
                  + status.name());
}

// A failed write is logged and goes no further, so the caller carries on with the download.
QCoro::Task<void> DatabaseService::updateMessageDownloadProgress(QString messageId, double progress)
{
    try {
        MessagesCompanion row;
        row.downloadProgress = progress;
        co_await updateMessageRow(messageId, row);
        // Rounded to whole percent so that only quarters are logged: 0.249 becomes 25 and is
        // logged, 0.26 becomes 26 and is not. Reports that round to the same quarter are logged
        // again.
        const long long percent = std::llround(progress * 100.0);
        if (percent % 25 == 0 && percent >= 0 && percent <= 100)
            Logger::debug(QStringLiteral("📊 Download progress: ") + messageId + QStringLiteral(" → ")
                          + QString::number(percent) + QStringLiteral("%"));
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Failed to update download progress: ") + errorText(error));
    }
}

// Path, status and progress go into one update, so no reader sees a completed download without its
// file. An empty remote address leaves the stored one in place.
QCoro::Task<void> DatabaseService::updateMessageAfterDownload(QString localPath, QString messageId,
                                                             QString remoteAddress)
{
    try {
        MessagesCompanion row;
        row.mediaPath = localPath;
        // The encrypted object's address stays with the row, so that a copy
        // that goes missing can be fetched again.
        if (!remoteAddress.isEmpty())
            row.encryptedMediaPath = remoteAddress;
        row.downloadStatus = QStringLiteral("completed");
        row.downloadProgress = 1.0;
        // Clears the text of an earlier failed attempt, which would otherwise stay beside the
        // completed status.
        row.downloadError = std::nullopt;
        row.downloadCompletedAt = DateTime::nowUtc();
        // On the disk before the download's delivery acknowledgement leaves.
        co_await updateMessageRow(messageId, row, JobMode::durableTransaction);
        Logger::info(QStringLiteral("✅ Message ") + messageId + QStringLiteral(" downloaded to ")
                     + localPath);
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Failed to update message after download: ") + errorText(error));
        // Thrown on so that the caller learns the row was not written and does not take the
        // download as recorded.
        throw;
    }
}

QCoro::Task<void> DatabaseService::updateMessageVideoThumbnailPath(QString messageId, QString path)
{
    MessagesCompanion row;
    row.videoThumbnailPath = path;
    row.updatedAt = DateTime::nowUtc();
    co_await updateMessageRow(messageId, row);
}

// Without an authTag the stored one stays as it is, while the iv and the encrypted flag are
// written on each call.
QCoro::Task<void> DatabaseService::updateMessageEncryptionMetadata(std::optional<QString> authTag,
                                                                   QString iv, QString messageId)
{
    try {
        MessagesCompanion row;
        row.iv = iv;
        if (authTag)
            row.authTag = *authTag;
        row.isEncrypted = true;
        co_await updateMessageRow(messageId, row);
        // Only the first eight characters of the iv go into the log.
        Logger::info(QStringLiteral("🔐 STATE: Saved encryption metadata for ") + messageId
                     + QStringLiteral(" (iv ") + iv.left(8) + QStringLiteral("...)"));
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ STATE: Failed to save encryption metadata: ") + errorText(error));
        throw;
    }
}

// A failed read reaches the caller, whereas getMessagesWithPendingDownloads answers it with an
// empty list.
QCoro::Task<QList<Message>> DatabaseService::getMessagesWithPendingUploads()
{
    SelectQuery query;
    query.where = m_db->messages.uploadStatus.isIn(
        {QStringLiteral("uploading"), QStringLiteral("paused"), QStringLiteral("pending")});
    co_return co_await selectMessages(query);
}

namespace {

// A message the backend already took keeps its status: only one still
// being sent turns "failed".
bool failIfBeingSent(DatabaseSession& s, const QString& id)
{
    // This read and the write below belong in one transaction, which both callers provide.
    // Otherwise the backend's acceptance could arrive between them and be overwritten with
    // "failed". A message that no longer exists gives false.
    const std::optional<Message> stored = s.getMessageById(id);
    if (!stored || !MessageStatus::isBeingSent(stored->status))
        return false;
    s.updateMessageStatus(id, QStringLiteral("failed"), std::nullopt);
    return true;
}

} // namespace

// Ends the upload and the sending together. The upload columns are written in any case; the
// message status turns "failed" only if failIfBeingSent finds it still being sent, so the two can
// differ for a message the backend already has.
QCoro::Task<void> DatabaseService::endUnpublishedUpload(QString messageId, QString uploadStatus,
                                                        std::optional<QString> error)
{
    const QString id = messageId;
    MessagesCompanion upload;
    upload.uploadStatus = uploadStatus;
    if (error)
        upload.uploadError = *error;
    const auto job = [id, upload](DatabaseSession& s) {
        const MessagesTable messages;
        s.update(messages, upload, messages.id.equals(id));
        failIfBeingSent(s, id);
    };
    co_await m_db->transaction(job);
    Logger::debug(QStringLiteral("📤 Upload of ") + id + QStringLiteral(" ended ") + uploadStatus);
}

// True means that this call turned the message to "failed"; false means that it is gone or was no
// longer being sent.
QCoro::Task<bool> DatabaseService::markSendFailed(QString messageId)
{
    const QString id = messageId;
    const auto job = [id](DatabaseSession& s) { return failIfBeingSent(s, id); };
    const bool failed = co_await m_db->transaction(job);
    co_return failed;
}

// Returns the oldest first. A failed read also gives an empty list, so the caller cannot tell it
// from having nothing left to send.
QCoro::Task<QList<Message>> DatabaseService::getOwnMessagesLeftSending(QString senderId, QStringList types,
                                                                      std::optional<DateTime> createdBefore)
{
    try {
        SelectQuery query;
        Expr where = m_db->messages.senderId.equals(senderId) && m_db->messages.type.isIn(types)
                     && m_db->messages.status.isIn({QStringLiteral("sending"), QStringLiteral("pending")});
        // The limit itself is excluded: a message created at exactly createdBefore is not
        // returned.
        if (createdBefore)
            where = where && m_db->messages.createdAt.isSmallerThan(*createdBefore);
        query.where = where;
        query.orderBy = {m_db->messages.createdAt.asc()};
        co_return co_await selectMessages(query);
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Failed to get own messages left sending: ") + errorText(error));
        co_return QList<Message>();
    }
}

QCoro::Task<QList<Message>> DatabaseService::getMessagesWithPendingDownloads()
{
    try {
        SelectQuery query;
        query.where = m_db->messages.downloadStatus.isIn(
            {QStringLiteral("downloading"), QStringLiteral("paused")});
        // The download started last comes first.
        query.orderBy = {m_db->messages.downloadStartedAt.desc()};
        co_return co_await selectMessages(query);
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Failed to get messages with pending downloads: ")
                      + errorText(error));
        co_return QList<Message>();
    }
}

// Removes one message for good. An id without a row changes no chat, deletes no file and is not
// remembered, yet still ends normally.
QCoro::Task<void> DatabaseService::hardDeleteMessage(QString id)
{
    const QString messageId = id;
    Logger::info(QStringLiteral("🗑️ Hard deleting message: ") + messageId);
    // Carries what the steps after the commit need, since the row can no longer be read by then.
    struct Outcome {
        std::optional<Message> row;
        bool received = false;
        std::optional<QString> owner; // the store's current user
        std::optional<QString> retryQueueError;
    };
    try {
        // Rows and preview first, as one unit; the files only once that has
        // committed, so a failed deletion never leaves a row without its file.
        const auto job = [messageId](DatabaseSession& s) {
            Outcome result;
            MessagesTable messages;
            ChatsTable chats;
            result.row = s.getMessageById(messageId);
            const std::optional<User> me = s.getCurrentUser();
            // With no current user the message counts as received. That is the cautious choice:
            // storedPathsOf then gives nothing, and only files named after the id are removed.
            result.received = result.row && (!me || me->id != result.row->senderId);
            if (me)
                result.owner = me->id;
            // Looked up before the delete, while the row still tells which chat it belongs to.
            const std::optional<Chat> chat =
                result.row ? s.getChatById(result.row->conversationId) : std::nullopt;
            s.deleteWhere(messages, messages.id.equals(messageId));
            // Only the chat's last message feeds its preview; deleting an older one leaves the
            // preview right.
            if (chat && chat->lastMessageId == messageId) {
                // Asked after the delete, so the one message returned cannot be the deleted one.
                const QList<Message> remaining = s.getMessagesForChat(chat->id, 1);
                if (remaining.isEmpty()) {
                    s.update(chats, emptyPreview(), chats.id.equals(chat->id));
                } else {
                    const Message& newest = remaining.first();
                    s.updateChatLastMessage(chat->id, newest.id, repairedPreview(newest), newest.senderId,
                                            newest.createdAt, Value<QString>(newest.status));
                }
            }
            try {
                // An inner transaction of its own: if the queue cannot be cleared, only this part
                // is undone. The error is kept as text for a warning, and the message is still
                // deleted.
                s.transaction([&s, messageId] {
                    s.customStatement(QStringLiteral("DELETE FROM status_retry_queue WHERE message_id = ?"),
                                      {SqlValue(messageId)});
                });
            } catch (const std::exception& error) {
                result.retryQueueError = QString::fromUtf8(error.what());
            }
            return result;
        };
        const Outcome outcome = co_await m_db->transaction(job);
        if (outcome.retryQueueError)
            Logger::warning(QStringLiteral("⚠️ Could not clear retry-queue entries of ") + messageId
                            + QStringLiteral(": ") + *outcome.retryQueueError);
        // Reached only after the commit. If the transaction throws, the files stay along with the
        // row.
        if (outcome.row)
            deleteMessageFiles(*outcome.row, outcome.received);
        // The backend may still hold a received message as "sent" for us (an
        // attachment whose download failed is never acknowledged): the next
        // synchronisation that gets it back drops it and acknowledges it.
        if (outcome.received && outcome.owner)
            rememberDeleted(*outcome.owner, {messageId});
        Logger::info(QStringLiteral("✅ Message hard deleted successfully: ") + messageId);
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Error hard deleting message ") + messageId + QStringLiteral(": ")
                      + errorText(error));
        throw;
    }
}

// The same order as hardDeleteMessage, for a whole chat: rows, preview and queue entries first,
// then files, then the remembered ids. The chat itself stays, with an empty preview.
QCoro::Task<void> DatabaseService::clearChatMessages(QString id)
{
    const QString chatId = id;
    struct Outcome {
        QList<Message> rows;
        std::optional<QString> me;
        QSet<QString> queued; // messages with entries in the retry queue
        std::optional<QString> retryQueueError;
    };
    // Rows, preview and retry-queue rows in one transaction first; the files
    // only once it has committed, so no row is ever left without its file.
    const auto job = [chatId](DatabaseSession& s) {
        Outcome result;
        MessagesTable messages;
        ChatsTable chats;
        // Read before the delete, because the file paths and senders are needed once the rows are
        // gone.
        result.rows = s.select(messages, SelectQuery{.where = messages.conversationId.equals(chatId)});
        if (const std::optional<User> me = s.getCurrentUser())
            result.me = me->id;
        // Must come before the messages are deleted: the condition finds the queue entries through
        // the messages table and would match nothing afterwards. A failure here is kept for a
        // warning and does not stop the clearing.
        try {
            s.transaction([&s, &result, chatId] {
                const QString ofChat = QStringLiteral("message_id IN (SELECT id FROM messages WHERE conversation_id = ?)");
                // The ids are noted before their entries go; they tell later which received
                // messages may still be owed an acknowledgement.
                for (const QueryRow& row : s.customSelect(
                         QStringLiteral("SELECT DISTINCT message_id FROM status_retry_queue WHERE ") + ofChat, {SqlValue(chatId)}))
                    result.queued.insert(row.value(QStringLiteral("message_id")).toText());
                s.customStatement(QStringLiteral("DELETE FROM status_retry_queue WHERE ") + ofChat, {SqlValue(chatId)});
            });
        } catch (const std::exception& error) {
            result.retryQueueError = QString::fromUtf8(error.what());
        }
        s.deleteWhere(messages, messages.conversationId.equals(chatId));
        // No message is left, so there is no newest one to look up as in hardDeleteMessage.
        s.update(chats, emptyPreview(), chats.id.equals(chatId));
        return result;
    };
    const Outcome outcome = co_await m_db->transaction(job);
    if (outcome.retryQueueError)
        Logger::warning(QStringLiteral("⚠️ Could not clear retry-queue entries of chat ") + chatId
                        + QStringLiteral(": ") + *outcome.retryQueueError);
    // One walk of the folders for the copies named after any of the ids.
    QStringList ids;
    QStringList paths;
    QStringList settled;  // received, acknowledged
    QStringList mayBeOwed; // received, perhaps still "sent" on the backend
    for (const Message& row : outcome.rows) {
        // As in hardDeleteMessage, with no current user a message counts as received.
        const bool received = !outcome.me || row.senderId != *outcome.me;
        ids.append(row.id);
        paths.append(storedPathsOf(row, received));
        if (!received)
            continue;
        // A received message with the download status "failed" may still be owed. One that is
        // "completed", or has no download status, is settled unless the retry queue held an entry
        // for it.
        const bool downloadWaits = row.downloadStatus && *row.downloadStatus != QLatin1String("completed");
        (outcome.queued.contains(row.id) || downloadWaits ? mayBeOwed : settled).append(row.id);
    }
    deletePhysicalFiles(OwnedFiles::filesOfMessages(ids) + paths);
    // The deleted ids are kept per account, so without a current user there is nobody to remember
    // them for.
    if (outcome.me)
        rememberDeleted(*outcome.me, settled + mayBeOwed);
    Logger::info(QStringLiteral("🗑️ Cleared %1 messages of chat ").arg(outcome.rows.size()) + chatId);
}

// Runs after the rows are gone, so a failure is only a warning: there is nothing left to undo.
void DatabaseService::rememberDeleted(const QString& owner, const QStringList& messageIds)
{
    // Nothing to store, and the warning below relies on there being a first id.
    if (messageIds.isEmpty())
        return;
    const auto preferences = yorv::platform::PlatformRegistry::instance().get<yorv::platform::Preferences>();
    if (!DeletedMessages::rememberAll(preferences.get(), owner, messageIds))
        Logger::warning(QStringLiteral("⚠️ Could not remember %1 deleted message(s) (%2): a synchronisation may bring "
                                       "them back")
                            .arg(messageIds.size())
                            .arg(messageIds.first()));
}

// Lists the files an own message may have left, whether or not they exist; deletePhysicalFile
// copes with missing ones.
QStringList DatabaseService::storedPathsOf(const Message& message, bool received)
{
    // A received row's paths come from the peer ("media_url"): whatever they
    // name, only the files named after the message id are ours to remove.
    if (received)
        return {};
    QStringList paths;
    const QString mediaPath = message.mediaPath.value_or(QString());
    if (!mediaPath.isEmpty())
        paths.append(mediaPath);
    if (!message.videoThumbnailPath.value_or(QString()).isEmpty())
        paths.append(*message.videoThumbnailPath);
    // Both namings of the encrypted copy are tried: for m/a.jpg the list gets m/a.enc and
    // m/a.jpg.enc besides the file itself.
    if (!mediaPath.isEmpty()) {
        if (const std::optional<QString> twin = encryptedTwin(mediaPath))
            paths.append(*twin);
        paths.append(mediaPath + QStringLiteral(".enc"));
    }
    // A file sent on from our folders (a received copy forwarded) is still
    // the other message's.
    paths.removeIf([&message](const QString& path) {
        return OwnedFiles::isNamedForAnotherMessage(QFileInfo(path).fileName(), message.id);
    });
    return paths;
}

void DatabaseService::deleteMessageFiles(const Message& message, bool received)
{
    // Encrypted and decrypted copies the media pipeline named after the id.
    deletePhysicalFiles(OwnedFiles::filesOfMessage(message.id) + storedPathsOf(message, received));
}

// The search by message id and the stored paths can name the same file. Skipping repeats, compared
// as plain text, avoids a second attempt that would find it missing.
void DatabaseService::deletePhysicalFiles(const QStringList& paths)
{
    QSet<QString> done;
    for (const QString& path : paths) {
        if (done.contains(path))
            continue;
        done.insert(path);
        deletePhysicalFile(path);
    }
}

// Lets no standard exception out: the rows are already deleted, and trouble with one file must not
// keep the others from being removed.
void DatabaseService::deletePhysicalFile(const QString& path)
{
    try {
        QString error;
        // The error text is read only in the Failed case. A file outside the application folders,
        // such as one sent from a place of the user's own, is kept.
        switch (OwnedFiles::deleteIfOwned(path, &error)) {
        case OwnedFiles::Outcome::Deleted:
            Logger::info(QStringLiteral("✅ Deleted file: ") + path);
            break;
        case OwnedFiles::Outcome::Missing:
            Logger::debug(QStringLiteral("File does not exist, nothing to delete: ") + path);
            break;
        case OwnedFiles::Outcome::NotOwned:
            Logger::info(QStringLiteral("⏭️ Keeping file outside the application folders: ") + path);
            break;
        case OwnedFiles::Outcome::Failed:
            Logger::error(QStringLiteral("❌ Error deleting file ") + path + QStringLiteral(": ") + error);
            break;
        }
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Error deleting file ") + path + QStringLiteral(": ")
                      + errorText(error));
    }
}
