/*
 * Sends image, video, voice and document messages through one shared path, sendMedia; the public
 * send methods just fill a SendContext for it. sendMedia first saves a local row with status
 * "sending", or resets the row of an earlier try with the same id. It then finds the recipient,
 * encrypts the file into a temporary copy and hands that copy to BackgroundUploadManager. Between
 * these steps it asks the database whether the upload was cancelled. A true result means that the
 * upload was enqueued, not that the message arrived.
 */
#include "services/message_service.h"
#include "utils/failure_text.h"

#include "platform/app_folders.h"
#include "services/background_upload_manager.h"
#include "services/database_service.h"
#include "utils/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <exception>

namespace {

// Waveform values always carry a decimal digit, as peers read them as decimals.
QString waveformText(const QList<double>& waveform)
{
    QStringList values;
    for (double value : waveform) {
        QString text = QString::number(value, 'g', 15);
        // 1.0 prints as "1" and gets ".0", 0.25 stays as it is, and 1e-7 prints as "1e-07" and is
        // left alone because of its exponent. The list {1.0, 0.25} becomes [1.0,0.25], and an
        // empty list becomes [].
        if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
            text += QStringLiteral(".0");
        values.append(text);
    }
    return QLatin1Char('[') + values.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Chooses the chat list text by order of the checks: a voice note shows its fixed text even with a
// caption, other kinds show a non-empty caption, and after that the kind decides. A document
// "a.pdf" without a caption gives "📄 a.pdf", and so would a kind not named here.
QString previewFor(const QString& kind, const std::optional<QString>& caption, const QString& fileName)
{
    const bool hasCaption = caption && !caption->isEmpty();
    if (kind == QLatin1String("voice"))
        return QStringLiteral("🎵 Voice message");
    if (hasCaption)
        return *caption;
    if (kind == QLatin1String("image"))
        return QStringLiteral("📷 Image");
    if (kind == QLatin1String("video"))
        return QStringLiteral("🎬 Video");
    return QStringLiteral("📄 ") + fileName;
}

} // namespace

QCoro::Task<bool> MessageService::sendImageMessage(std::optional<QString> caption, QString conversationId,
                                                   QString imagePath, QString messageId)
{
    SendContext send;
    // The kind drives the branches of sendMedia and becomes part of the stored row and the storage
    // path, so its spelling matters; the word appears just in log text.
    send.kind = QStringLiteral("image");
    send.word = QStringLiteral("Image");
    send.caption = caption;
    send.conversationId = conversationId;
    send.filePath = imagePath;
    send.messageId = messageId;
    const bool result = co_await sendMedia(send);
    co_return result;
}

QCoro::Task<bool> MessageService::sendVideoMessage(std::optional<QString> caption, QString conversationId,
                                                   std::optional<qint64> durationMs, QString videoPath,
                                                   QString messageId, std::optional<QString> thumbnailPath,
                                                   std::optional<QJsonValue> dimensions,
                                                   std::optional<qint64> fileSizeBytes)
{
    SendContext send;
    send.kind = QStringLiteral("video");
    send.word = QStringLiteral("Video");
    send.caption = caption;
    send.conversationId = conversationId;
    send.filePath = videoPath;
    send.messageId = messageId;
    send.durationMs = durationMs;
    send.thumbnailPath = thumbnailPath;
    send.dimensions = dimensions;
    send.fileSizeBytes = fileSizeBytes;
    const bool result = co_await sendMedia(send);
    co_return result;
}

QCoro::Task<bool> MessageService::sendVoiceMessage(QString conversationId, std::chrono::milliseconds duration,
                                                   QString voicePath, QString messageId, QList<double> waveform)
{
    SendContext send;
    send.kind = QStringLiteral("voice");
    send.word = QStringLiteral("Voice");
    send.conversationId = conversationId;
    send.filePath = voicePath;
    send.messageId = messageId;
    // Carried as a plain count of milliseconds, so 2.5 s becomes 2500.
    send.durationMs = duration.count();
    send.waveform = waveform;
    const bool result = co_await sendMedia(send);
    co_return result;
}

QCoro::Task<bool> MessageService::sendDocumentMessage(std::optional<QString> caption, QString conversationId,
                                                      QString originalFileName, QString filePath, QString mimeType,
                                                      QString messageId)
{
    SendContext send;
    send.kind = QStringLiteral("document");
    send.word = QStringLiteral("Document");
    send.caption = caption;
    send.conversationId = conversationId;
    send.filePath = filePath;
    send.messageId = messageId;
    // Besides being stored, this name is the chat preview when the document has no caption.
    send.originalFileName = originalFileName;
    send.mimeType = mimeType;
    const bool result = co_await sendMedia(send);
    co_return result;
}

// Reads the row afresh, because a cancel shows up as its uploadStatus. A missing row or an unset
// status counts as not cancelled. On a cancel it also sets the message to "failed", so the caller
// has just its temporary file to remove before it returns false.
QCoro::Task<bool> MessageService::cancelled(QString messageId, QString text)
{
    const std::optional<Message> row = co_await m_databaseService->getMessageById(messageId);
    if (!row || row->uploadStatus.value_or(QString()) != QLatin1String("cancelled"))
        co_return false;
    Logger::info(text + messageId);
    co_await updateMessageStatusForSend(messageId, QStringLiteral("failed"));
    co_return true;
}

// Stores the upload progress as a fraction, so 0.25 is logged as 25%. An exception is logged and
// swallowed here, because a progress value that could not be saved must not end a send that is
// otherwise working.
QCoro::Task<void> MessageService::updateMessageProgress(QString messageId, double fraction)
{
    try {
        MessagesCompanion change;
        change.uploadProgress = fraction;
        MessagesTable messages;
        co_await m_databaseService->database().update(messages, change, messages.id.equals(messageId));
        Logger::info(QStringLiteral("📊 PHASE 4: Updated progress for %1: %2%").arg(messageId).arg(qRound(fraction * 100)));
    } catch (...) {
        Logger::error(QStringLiteral("⚠️ PHASE 4: Failed to update progress for %1: %2")
                          .arg(messageId, failureText(std::current_exception())));
    }
}

QCoro::Task<bool> MessageService::sendMedia(SendContext send)
{
    // This object can be destroyed while the coroutine is suspended. The QPointer then turns null,
    // and the checks after awaits leave before a member is touched; a new await followed by member
    // access needs such a check too.
    QPointer<MessageService> self(this);
    const QString upper = send.word.toUpper();
    const QString lower = send.kind;
    const QString id = send.messageId;
    QString userId;
    try {
        // Without an account the send ends before anything is written, so no row is left behind.
        const std::optional<QString> user = currentUserId();
        if (!user) {
            Logger::error(QStringLiteral("❌ Cannot send %1 message: No authenticated user").arg(lower));
            co_return false;
        }
        userId = *user;
        // Video is the one kind checked for membership here. ensureParticipantsExist runs first,
        // so that the access check sees its outcome.
        if (send.kind == QLatin1String("video")) {
            co_await ensureParticipantsExist(send.conversationId, userId);
            const bool member = co_await validateUserConversationAccess(userId, send.conversationId);
            if (!member) {
                Logger::error(QStringLiteral("❌ Cannot send video message: User not participant in conversation %1")
                                  .arg(send.conversationId));
                co_return false;
            }
            if (!self)
                co_return false;
        }
        Logger::info(QStringLiteral("📤 %1: Sending to conversation %2 with ID %3 (caption: %4, duration: %5 ms, size: %6, "
                                    "waveform points: %7, file: %8, type: %9)")
                         .arg(upper, send.conversationId, id, send.caption.value_or(QString()))
                         .arg(send.durationMs.value_or(0))
                         .arg(send.fileSizeBytes.value_or(0))
                         .arg(send.waveform.size())
                         .arg(send.originalFileName, send.mimeType));
        // The message id decides between a first send and a retry. On a retry the encryption data
        // of the earlier try is cleaned up before the file is encrypted again below.
        const std::optional<Message> existing = co_await m_databaseService->getMessageById(id);
        if (existing) {
            Logger::info(QStringLiteral("🔄 RETRY: %1 message already exists, cleaning up encryption data first").arg(send.word));
            co_await cleanupEncryptionData(id);
        }
        const Chat chat = co_await m_databaseService->getOrCreateChatForConversation(send.conversationId);
        if (!self)
            co_return false;
        if (!existing) {
            MessagesCompanion row = messagesInsert(id, chat.id, userId, send.kind, QStringLiteral("sending"),
                                                   QString(), QString(), QString());
            // A voice row keeps its content empty; for the other kinds the content is the caption,
            // or empty text without one.
            row.content = send.kind == QLatin1String("voice") ? QString() : send.caption.value_or(QString());
            row.mediaPath = send.filePath;
            // The first three kinds get a fixed type whatever the file's extension is; a document
            // takes the type given by the caller.
            if (send.kind == QLatin1String("image"))
                row.mediaMimeType = QStringLiteral("image/jpeg");
            else if (send.kind == QLatin1String("video"))
                row.mediaMimeType = QStringLiteral("video/mp4");
            else if (send.kind == QLatin1String("voice"))
                row.mediaMimeType = QStringLiteral("audio/m4a");
            else
                row.mediaMimeType = send.mimeType;
            // Size, duration and thumbnail are set just when the caller knows them, so otherwise
            // the fields stay as messagesInsert left them. Dimensions are different: they are
            // stored as compact JSON text or explicitly as null.
            if (send.kind == QLatin1String("video")) {
                if (send.fileSizeBytes)
                    row.mediaSize = *send.fileSizeBytes;
                if (send.durationMs)
                    row.mediaDuration = *send.durationMs;
                if (send.thumbnailPath)
                    row.videoThumbnailPath = *send.thumbnailPath;
                if (send.dimensions)
                    row.videoDimensions = QString::fromUtf8(
                        QJsonDocument::fromVariant(send.dimensions->toVariant()).toJson(QJsonDocument::Compact));
                else
                    row.videoDimensions = std::nullopt;
            }
            if (send.kind == QLatin1String("voice")) {
                row.mediaDuration = send.durationMs.value_or(0);
                row.waveformData = waveformText(send.waveform);
            }
            if (send.kind == QLatin1String("document")) {
                row.originalFilename = send.originalFileName;
                row.encryptionStatus = QStringLiteral("none");
                row.isEncrypted = false;
            }
            // These two kinds start with a visible upload state. The retry branch below resets the
            // same two kinds, so both conditions should change together.
            if (send.kind == QLatin1String("video") || send.kind == QLatin1String("document")) {
                row.uploadProgress = 0.0;
                row.uploadStatus = QStringLiteral("pending");
            }
            // One timestamp serves the creation time, the update time and the chat's last message,
            // so the three agree exactly.
            const DateTime now = DateTime::nowUtc();
            row.createdAt = now;
            row.updatedAt = now;
            row.sequenceNumber = m_databaseService->getNextSequenceNumber();
            row.isForwarded = false;
            row.isEdited = false;
            row.isDeleted = false;
            row.deletedForEveryone = false;
            row.isStarred = false;
            row.isSystemMessage = false;
            row.forwardCount = 0;
            co_await m_databaseService->database().sendMessage(row);
            Logger::info(QStringLiteral("💾 %1 message saved with status: sending (%2)").arg(send.word, id));
            // Done after the row is saved, so the chat does not point at a message id that is not
            // stored yet.
            co_await m_databaseService->database().updateChatLastMessage(
                chat.id, id, previewFor(send.kind, send.caption, send.originalFileName), userId, now,
                Value<QString>(QStringLiteral("sending")));
        } else {
            Logger::info(QStringLiteral("🔄 RETRY: Resetting message status to sending for: %1").arg(id));
            // A retry keeps the row's content, creation time and sequence number, so the message
            // holds its place in the chat; just its state is reset.
            co_await updateMessageStatusForSend(id, QStringLiteral("sending"));
            if (send.kind == QLatin1String("video") || send.kind == QLatin1String("document")) {
                // A row still marked "cancelled" from the earlier try would otherwise stop this
                // one at the first cancelled() check.
                co_await m_databaseService->updateMessageUploadStatus(id, QStringLiteral("pending"));
                Logger::info(QStringLiteral("🔄 RETRY: Reset uploadStatus to pending for: %1").arg(id));
            }
        }
        if (!self)
            co_return false;
        // Not awaited, so the send goes on to the recipient and the encryption without waiting for
        // it.
        runBackgroundOperations(send.conversationId, userId, id, send.kind);
    } catch (...) {
        const QString failure = failureText(std::current_exception());
        if (send.kind == QLatin1String("video")) {
            Logger::error(QStringLiteral("❌ PHASE 7: Catastrophic failure in sendVideoMessage: %1").arg(failure));
            Logger::error(QStringLiteral("❌ PHASE 7: Stack trace: (not available)"));
        } else {
            Logger::error(QStringLiteral("❌ Send %1 message completely failed: %2").arg(lower, failure));
        }
        co_return false;
    }

    // From here on the message row exists, so a failure has to be recorded in it as well as
    // returned. These variables carry the outcome out of the try block.
    bool handedOver = false;
    bool stop = false;
    QString failure;
    try {
        const std::optional<QString> recipient = co_await getRecipientFromConversation(send.conversationId, userId);
        if (!self)
            co_return false;
        // The row stays in the database as "failed", and a later call with the same message id
        // takes the retry branch.
        if (!recipient) {
            Logger::info(QStringLiteral("⚠️ No recipient key found - marking as failed (user can retry manually)"));
            co_await updateMessageStatusForSend(id, QStringLiteral("failed"));
            co_return false;
        }
        if (co_await cancelled(id, QStringLiteral("⛔ Send cancelled before file read: ")))
            co_return false;
        // Checked before encryption so that a missing file, a folder or an unreadable file fails
        // with its path in the text. The throw leads to the shared failure handling below.
        const QFileInfo source(send.filePath);
        if (!source.isFile() || !source.isReadable())
            throw std::runtime_error(("Cannot read file: " + send.filePath).toStdString());
        // Dividing by 1048576 gives binary megabytes: 3145728 bytes are logged as 3.00 MB.
        Logger::info(QStringLiteral("📁 %1: File size %2 MB").arg(upper).arg(source.size() / 1048576.0, 0, 'f', 2));
        co_await updateMessageProgress(id, 0.1);
        if (!self)
            co_return false;
        if (co_await cancelled(id, QStringLiteral("⛔ Send cancelled after file read: ")))
            co_return false;
        co_await updateMessageProgress(id, 0.25);
        Logger::info(QStringLiteral("📊 %1: Progress 25% - Starting encryption...").arg(upper));
        // The slot is filled by bindApplicationServices; this check gives a clear failure text
        // instead of a call to an empty function.
        if (!m_context->encryptFileToPath)
            throw std::runtime_error("no encryption service");
        // The file streams into its encrypted twin in the upload folder, so
        // no attachment is ever held whole in memory.
        const QString folder = QDir(yorv::platform::AppFolders::documentsDir()).filePath(QStringLiteral("temp_uploads"));
        if (!QDir().mkpath(folder))
            throw std::runtime_error("Cannot create the temporary upload folder");
        // Named after the message id, so messages do not share a file and a retry writes to the
        // same path as the earlier try.
        const QString tempPath = QDir(folder).filePath(id + QStringLiteral(".enc"));
        const MessagingCipherText encrypted =
            co_await m_context->encryptFileToPath(send.filePath, tempPath, userId, *recipient, send.conversationId);
        if (!self)
            co_return false;
        // Encryption can take long, so a cancel may have come in meanwhile. The encrypted copy
        // exists from here on and no upload has been given it yet, so a cancelled send has to
        // remove it itself.
        if (co_await cancelled(id, QStringLiteral("⛔ Send cancelled after encryption: "))) {
            QFile::remove(tempPath);
            co_return false;
        }
        // Saved before the upload is enqueued, so the row already holds the tag and the IV by the
        // time the background upload runs.
        co_await m_databaseService->updateMessageEncryptionMetadata(encrypted.authTag, encrypted.iv, id);
        Logger::info(QStringLiteral("✅ STATE: Encryption complete, metadata saved (can skip re-encryption on retry)"));
        co_await updateMessageProgress(id, 0.5);
        Logger::info(QStringLiteral("📊 %1: Progress 50% - Encryption complete, preparing background upload...").arg(upper));
        const QJsonObject metadata = encrypted.mediaMetadata;
        if (co_await cancelled(id, QStringLiteral("⛔ Send cancelled before temp file save: "))) {
            QFile::remove(tempPath);
            co_return false;
        }
        Logger::info(QStringLiteral("💾 Encrypted file saved to temp: %1").arg(tempPath));
        // Voice message m1 of user u1 goes to encrypted_voice_messages/u1/m1.enc. The path depends
        // just on kind, sender and id, so a retry by the same user targets the same object.
        const QString storagePath =
            QStringLiteral("encrypted_%1_messages/%2/%3.enc").arg(send.kind, userId, id);
        std::shared_ptr<BackgroundUploadManager> uploads = BackgroundUploadManager::instance();
        const QString uploadUrl = co_await uploads->buildSupabaseUploadUrl(storagePath);
        Logger::info(QStringLiteral("🔑 Upload URL built"));
        const std::optional<QString> task = co_await uploads->startMediaUpload(metadata, tempPath, send.kind, id, uploadUrl);
        // No task id means that nothing was enqueued; the throw makes the row "failed" instead of
        // leaving it at "sending".
        if (!task)
            throw std::runtime_error("Failed to enqueue upload task");
        Logger::info(QStringLiteral("✅ %1 upload enqueued with task ID: %2").arg(send.word, *task));
        Logger::info(QStringLiteral("📤 Upload continues in background - returning immediately!"));
        handedOver = true;
    } catch (...) {
        // C++ does not allow co_await inside a catch block, so the text is kept here and the
        // status update follows after it.
        failure = failureText(std::current_exception());
        stop = true;
    }
    if (!self)
        co_return false;
    // handedOver turns true just after a task id came back, so this branch covers a send that
    // stopped before that point.
    if (stop || !handedOver) {
        Logger::error(QStringLiteral("❌ %1 encryption/upload enqueue failed: %2").arg(send.word, failure));
        co_await updateMessageStatusForSend(id, QStringLiteral("failed"));
        co_return false;
    }
    Logger::info(QStringLiteral("✅ %1 message enqueued for background upload: %2").arg(send.word, id));
    Logger::info(QStringLiteral("📤 Upload will complete in background, then insert to Supabase"));
    co_return true;
}
