/*
 * Sends images, videos, voice messages and documents. The four entry methods fill a SendContext
 * and pass it to sendMedia, which admits one send per message id. The send then stores or resets
 * the message row, encrypts the file into a temporary twin and gives that twin to the background
 * upload manager. The row is the shared state: progress, cancellation and failure are written
 * there and read again between the steps. A result of true means that the upload was enqueued or
 * the message was already published, not that the upload has finished.
 */
#include "services/messaging/message_service.h"
#include "utils/failure_text.h"

#include "platform/app_folders.h"
#include "services/media/background_upload_manager.h"
#include "services/store/database_service.h"
#include "services/store/database_service_support.h"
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
    // Builds the list by hand to control the number format: 1 and 0.25 give [1.0,0.25], and an
    // empty waveform gives []. A value in exponent form, such as 1e-07, is left as it is.
    QStringList values;
    for (double value : waveform) {
        QString text = QString::number(value, 'g', 15);
        if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
            text += QStringLiteral(".0");
        values.append(text);
    }
    return QLatin1Char('[') + values.join(QLatin1Char(',')) + QLatin1Char(']');
}

QString previewFor(const QString& kind, const std::optional<QString>& caption, const QString& fileName)
{
    const bool hasCaption = caption && !caption->isEmpty();
    // Voice is tested before the caption, so its preview is fixed; for the other kinds a non-empty
    // caption wins over the label. A document without a caption shows its file name.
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

// Marks a message's send as running for as long as it lives.
class RunningSend {
public:
    RunningSend(std::shared_ptr<QSet<QString>> running, QString messageId)
        : m_running(std::move(running)), m_messageId(std::move(messageId))
    {
        m_running->insert(m_messageId);
    }
    // Runs when the coroutine frame that holds the guard ends, be it by return, exception or
    // destruction, so the id is freed on each path and a later retry is let in.
    ~RunningSend() { m_running->remove(m_messageId); }
    // A copy would remove the id when it dies, while the original send is still running.
    RunningSend(const RunningSend&) = delete;
    RunningSend& operator=(const RunningSend&) = delete;

private:
    // Shared with the service rather than referenced, so that the destructor still has a set to
    // write to when the service went away during the send.
    std::shared_ptr<QSet<QString>> m_running;
    QString m_messageId;
};

} // namespace

QCoro::Task<bool> MessageService::sendImageMessage(std::optional<QString> caption, QString conversationId,
                                                   QString imagePath, QString messageId)
{
    SendContext send;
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
    // Passed on as whole milliseconds: 2.5 seconds arrive as 2500.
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
    send.originalFileName = originalFileName;
    send.mimeType = mimeType;
    const bool result = co_await sendMedia(send);
    co_return result;
}

// Reads the row afresh, since the user may have cancelled during any await before. On a
// cancellation it deletes the encrypted twin, if one is named, and sets the message to failed; the
// caller then has only to stop. A missing row does not count as cancelled.
QCoro::Task<bool> MessageService::cancelled(QString messageId, QString text, QString encryptedTwin)
{
    const std::optional<Message> row = co_await m_databaseService->getMessageById(messageId);
    if (!row || row->uploadStatus.value_or(QString()) != QLatin1String("cancelled"))
        co_return false;
    Logger::info(text + messageId);
    if (!encryptedTwin.isEmpty())
        QFile::remove(encryptedTwin);
    co_await updateMessageStatusForSend(messageId, QStringLiteral("failed"));
    co_return true;
}

// Writes the fraction, from 0 to 1, into the message row; 0.25 is logged as 25%. Errors are logged
// and swallowed here, because a lost progress value must not end a send that is otherwise working.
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
    // A second send beside a running one (SEND clicked twice) would encrypt
    // into the same temporary file under another nonce, and the row could
    // keep the nonce of bytes never uploaded.
    if (m_mediaSends->contains(send.messageId)) {
        Logger::info(QStringLiteral("⏭️ RETRY: A send of %1 is already running - this one is ignored")
                         .arg(send.messageId));
        co_return false;
    }
    // Nothing is awaited between the test above and this insertion, so no other coroutine on this
    // thread can slip in between. The guard must stay a named local: it has to outlive the await
    // below. It ends with the hand-over, not with the upload itself.
    const RunningSend running(m_mediaSends, send.messageId);
    const bool result = co_await sendMediaNow(send);
    co_return result;
}

QCoro::Task<bool> MessageService::sendMediaNow(SendContext send)
{
    // The service may be destroyed while this coroutine is suspended. After an await, self is
    // tested before members are used again; the same pattern recurs in the methods below.
    QPointer<MessageService> self(this);
    const QString lower = send.kind;
    const QString id = send.messageId;
    QString userId;
    try {
        const std::optional<QString> user = currentUserId();
        if (!user) {
            Logger::error(QStringLiteral("❌ Cannot send %1 message: No authenticated user").arg(lower));
            co_return false;
        }
        userId = *user;
        // For a video the participants are ensured first and the user's access is checked after
        // that. A user outside the conversation is turned away before the message row is stored.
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
                         .arg(send.word.toUpper(), send.conversationId, id, send.caption.value_or(QString()))
                         .arg(send.durationMs.value_or(0))
                         .arg(send.fileSizeBytes.value_or(0))
                         .arg(send.waveform.size())
                         .arg(send.originalFileName, send.mimeType));
        const MediaRowOutcome stored = co_await storeOutgoingMedia(send, userId);
        // Tested before the outcome, since storeOutgoingMedia also answers "unknown" when the
        // service is gone, and the branch for that outcome below calls members.
        if (!self)
            co_return false;
        // The earlier send did reach the backend, so this counts as a success and nothing is
        // encrypted or uploaded.
        if (stored == MediaRowOutcome::adopted)
            co_return true;
        // Without a clear answer from the backend the send stops rather than risk writing over an
        // object that is already published. The row becomes failed, which leaves the decision to
        // the user.
        if (stored == MediaRowOutcome::unknown) {
            Logger::error(QStringLiteral("⚠️ RETRY: Cannot tell whether %1 already reached the backend - marking as failed "
                                         "(user can retry manually)").arg(id));
            co_await failMediaSend(id, QStringLiteral("The backend could not be reached"));
            co_return false;
        }
        runBackgroundOperations(send.conversationId, userId, id, send.kind);
    } catch (...) {
        // Reached for errors before the encryption step, such as a failed database write. C++
        // allows no co_await inside a handler, so this path logs and returns without updating the
        // row.
        const QString failure = failureText(std::current_exception());
        if (send.kind == QLatin1String("video")) {
            Logger::error(QStringLiteral("❌ PHASE 7: Catastrophic failure in sendVideoMessage: %1").arg(failure));
            Logger::error(QStringLiteral("❌ PHASE 7: Stack trace: (not available)"));
        } else {
            Logger::error(QStringLiteral("❌ Send %1 message completely failed: %2").arg(lower, failure));
        }
        co_return false;
    }
    // Stands outside the try block because it catches its own errors and records them in the row.
    const bool handedOver = co_await encryptAndHandOver(send, userId);
    co_return handedOver;
}

// Decides by the message id whether this is a first send or a repeat. A new id gets a row and a
// chat preview ("stored"). A known id is reset, checked against the backend, and then ends as
// "adopted", "unknown" or "resent". Only "stored" and "resent" lead on to encryption.
QCoro::Task<MessageService::MediaRowOutcome> MessageService::storeOutgoingMedia(SendContext send, QString userId)
{
    QPointer<MessageService> self(this);
    const QString id = send.messageId;
    const std::optional<Message> existing = co_await m_databaseService->getMessageById(id);
    if (!self)
        co_return MediaRowOutcome::unknown;
    if (existing) {
        // The row says "sending" before anything else, so that it offers no
        // second send while this one asks the backend.
        co_await resetForResend(send);
        if (!self)
            co_return MediaRowOutcome::unknown;
        // The first send may have been published with only its answer lost;
        // sending again would overwrite its object under a new nonce.
        std::shared_ptr<BackgroundUploadManager> uploads = BackgroundUploadManager::instance();
        const BackgroundUploadManager::Publication publication = co_await uploads->adoptIfPublished(id);
        if (publication == BackgroundUploadManager::Publication::published)
            co_return MediaRowOutcome::adopted;
        if (publication == BackgroundUploadManager::Publication::unknown)
            co_return MediaRowOutcome::unknown;
        if (!self)
            co_return MediaRowOutcome::unknown;
        Logger::info(QStringLiteral("🔄 RETRY: %1 message already exists, cleaning up encryption data first").arg(send.word));
        // Comes only after the backend has ruled out a publication; until then the old encryption
        // data may still belong to an object that peers can read.
        co_await cleanupEncryptionData(id);
    }
    const Chat chat = co_await m_databaseService->getOrCreateChatForConversation(send.conversationId);
    if (!self)
        co_return MediaRowOutcome::unknown;
    if (existing) {
        // The document may have been edited since the first attempt. If the file is not there, the
        // stored size stays, and the encryption step reports the unreadable file.
        if (send.kind == QLatin1String("document") && QFileInfo(send.filePath).isFile()) {
            // The size peers read is that of the file sent now.
            MessagesCompanion size;
            size.mediaSize = QFileInfo(send.filePath).size();
            MessagesTable messages;
            co_await m_databaseService->database().update(messages, size, messages.id.equals(id));
        }
        co_return MediaRowOutcome::resent;
    }
    MessagesCompanion row = outgoingMediaRow(send, chat.id, userId);
    // Taken just before the insert, so that a repeat or an early exit uses up no number.
    row.sequenceNumber = m_databaseService->getNextSequenceNumber();
    co_await m_databaseService->database().sendMessage(row);
    Logger::info(QStringLiteral("💾 %1 message saved with status: sending (%2)").arg(send.word, id));
    // Follows the insert, so the chat does not point to a message that has no row yet. It takes
    // the row's own creation time, which keeps chat and message in step.
    co_await m_databaseService->database().updateChatLastMessage(
        chat.id, id, previewFor(send.kind, send.caption, send.originalFileName), userId, row.createdAt.get(),
        Value<QString>(QStringLiteral("sending")));
    co_return MediaRowOutcome::stored;
}

QCoro::Task<void> MessageService::resetForResend(SendContext send)
{
    const QString id = send.messageId;
    Logger::info(QStringLiteral("🔄 RETRY: Resetting message status to sending for: %1").arg(id));
    co_await updateMessageStatusForSend(id, QStringLiteral("sending"));
    // These are the two kinds whose new rows start with an upload status of "pending" in
    // outgoingMediaRow, so a repeat puts them back to the same start.
    if (send.kind == QLatin1String("video") || send.kind == QLatin1String("document")) {
        co_await m_databaseService->updateMessageUploadStatus(id, QStringLiteral("pending"));
        Logger::info(QStringLiteral("🔄 RETRY: Reset uploadStatus to pending for: %1").arg(id));
    }
}

// Fills the row in memory and saves nothing; the sequence number is left to the caller. Which
// columns are set depends on the kind, and optional values that were not given stay unset, apart
// from the video dimensions and the voice duration.
MessagesCompanion MessageService::outgoingMediaRow(const SendContext& send, const QString& chatId,
                                                   const QString& userId)
{
    MessagesCompanion row = messagesInsert(send.messageId, chatId, userId, send.kind, QStringLiteral("sending"),
                                           QString(), QString(), QString());
    const bool video = send.kind == QLatin1String("video");
    const bool voice = send.kind == QLatin1String("voice");
    const bool document = send.kind == QLatin1String("document");
    row.content = voice ? QString() : send.caption.value_or(QString());
    row.mediaPath = send.filePath;
    // The type follows from the kind and not from the file; only a document keeps the type its
    // caller gave.
    row.mediaMimeType = send.kind == QLatin1String("image") ? QStringLiteral("image/jpeg")
                        : video                             ? QStringLiteral("video/mp4")
                        : voice                             ? QStringLiteral("audio/m4a")
                                                            : send.mimeType;
    if (video) {
        if (send.fileSizeBytes)
            row.mediaSize = *send.fileSizeBytes;
        if (send.durationMs)
            row.mediaDuration = *send.durationMs;
        if (send.thumbnailPath)
            row.videoThumbnailPath = *send.thumbnailPath;
        // Stored as compact JSON text with sorted keys: a width of 640 and a height of 480 become
        // {"height":480,"width":640}. Without dimensions the column is explicitly set to null.
        if (send.dimensions)
            row.videoDimensions = QString::fromUtf8(
                QJsonDocument::fromVariant(send.dimensions->toVariant()).toJson(QJsonDocument::Compact));
        else
            row.videoDimensions = std::nullopt;
    }
    if (voice) {
        // A voice row always carries a duration, with 0 standing in for a missing one.
        row.mediaDuration = send.durationMs.value_or(0);
        row.waveformData = waveformText(send.waveform);
    }
    if (document) {
        row.originalFilename = send.originalFileName;
        // Peers read the size from the backend row, and their download is
        // capped by it.
        const QFileInfo file(send.filePath);
        if (file.isFile())
            row.mediaSize = file.size();
        row.encryptionStatus = QStringLiteral("none");
        row.isEncrypted = false;
    }
    if (video || document) {
        row.uploadProgress = 0.0;
        row.uploadStatus = QStringLiteral("pending");
    }
    // Read once, so that a new row has the same creation and update time.
    const DateTime now = DateTime::nowUtc();
    row.createdAt = now;
    row.updatedAt = now;
    database_service_detail::setConstantColumns(row);
    return row;
}

// Finds the recipient, has the file encrypted and enqueues the result. Errors thrown by the steps
// below end up here and are written to the row, so callers need only the bool.
QCoro::Task<bool> MessageService::encryptAndHandOver(SendContext send, QString userId)
{
    QPointer<MessageService> self(this);
    const QString id = send.messageId;
    // Declared outside the try block: the handler may not await, so it just keeps the text and the
    // row is updated after it.
    QString failure;
    try {
        const std::optional<QString> recipient = co_await getRecipientFromConversation(send.conversationId, userId);
        if (!self)
            co_return false;
        if (!recipient) {
            Logger::info(QStringLiteral("⚠️ No recipient key found - marking as failed (user can retry manually)"));
            co_await failMediaSend(id, QStringLiteral("No recipient key found"));
            co_return false;
        }
        // The file streams into its encrypted twin in the upload folder, so
        // no attachment is ever held whole in memory.
        const QString folder = QDir(yorv::platform::AppFolders::documentsDir()).filePath(QStringLiteral("temp_uploads"));
        // The name depends on the message id alone: message m1 is encrypted into
        // temp_uploads/m1.enc on each attempt. That is why two sends of one id must not overlap.
        const QString tempPath = QDir(folder).filePath(id + QStringLiteral(".enc"));
        const std::optional<MessagingCipherText> encrypted = co_await encryptForUpload(send, userId, *recipient, tempPath);
        // An empty result means cancelled or service gone. A cancellation has already been written
        // to the row, so no failure is added here.
        if (!self || !encrypted)
            co_return false;
        co_await handOverUpload(send, userId, tempPath, encrypted->mediaMetadata);
        if (!self)
            co_return false;
        Logger::info(QStringLiteral("✅ %1 message enqueued for background upload: %2").arg(send.word, id));
        Logger::info(QStringLiteral("📤 Upload will complete in background, then insert to Supabase"));
        co_return true;
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    if (!self)
        co_return false;
    Logger::error(QStringLiteral("❌ %1 encryption/upload enqueue failed: %2").arg(send.word, failure));
    co_await failMediaSend(id, failure);
    co_return false;
}

// Returns the cipher data once the twin is at tempPath, or nothing if the send was cancelled or
// the service went away. Other problems are thrown for encryptAndHandOver to record. Cancellation
// is checked before and after the slow steps, as an encryption under way is not interrupted.
QCoro::Task<std::optional<MessagingCipherText>> MessageService::encryptForUpload(SendContext send, QString userId,
                                                                                 QString recipient, QString tempPath)
{
    QPointer<MessageService> self(this);
    const QString id = send.messageId;
    const QString upper = send.word.toUpper();
    if (co_await cancelled(id, QStringLiteral("⛔ Send cancelled before file read: ")))
        co_return std::nullopt;
    const QFileInfo source(send.filePath);
    if (!source.isFile() || !source.isReadable())
        throw std::runtime_error(("Cannot read file: " + send.filePath).toStdString());
    // Bytes divided by 1024 * 1024, so 5242880 bytes are logged as 5.00 MB.
    Logger::info(QStringLiteral("📁 %1: File size %2 MB").arg(upper).arg(source.size() / 1048576.0, 0, 'f', 2));
    co_await updateMessageProgress(id, 0.1);
    if (!self)
        co_return std::nullopt;
    if (co_await cancelled(id, QStringLiteral("⛔ Send cancelled after file read: ")))
        co_return std::nullopt;
    co_await updateMessageProgress(id, 0.25);
    Logger::info(QStringLiteral("📊 %1: Progress 25% - Starting encryption...").arg(upper));
    if (!self)
        co_return std::nullopt;
    // Calling an unset std::function would throw too, but this text is the one that reaches the
    // row as the reason.
    if (!m_context->encryptFileToPath)
        throw std::runtime_error("no encryption service");
    // mkpath also succeeds when the folder already exists, so later sends pass here as well.
    if (!QDir().mkpath(QFileInfo(tempPath).absolutePath()))
        throw std::runtime_error("Cannot create the temporary upload folder");
    const MessagingCipherText encrypted =
        co_await m_context->encryptFileToPath(send.filePath, tempPath, userId, recipient, send.conversationId);
    // Nobody is left to hand the twin over, so it is deleted here instead of staying behind in the
    // folder.
    if (!self) {
        QFile::remove(tempPath);
        co_return std::nullopt;
    }
    // From here on a twin exists, so its path goes along and a cancellation deletes it too.
    if (co_await cancelled(id, QStringLiteral("⛔ Send cancelled after encryption: "), tempPath))
        co_return std::nullopt;
    // The tag and nonce belong to exactly the bytes now in the twin. They are saved before the
    // hand-over, so the row already describes the ciphertext when the upload starts.
    co_await m_databaseService->updateMessageEncryptionMetadata(encrypted.authTag, encrypted.iv, id);
    Logger::info(QStringLiteral("✅ STATE: Encryption complete, metadata saved (can skip re-encryption on retry)"));
    co_await updateMessageProgress(id, 0.5);
    Logger::info(QStringLiteral("📊 %1: Progress 50% - Encryption complete, preparing background upload...").arg(upper));
    if (!self) {
        QFile::remove(tempPath);
        co_return std::nullopt;
    }
    // Last look before the hand-over; the progress update above was another chance for a
    // cancellation to come in.
    if (co_await cancelled(id, QStringLiteral("⛔ Send cancelled before temp file save: "), tempPath))
        co_return std::nullopt;
    Logger::info(QStringLiteral("💾 Encrypted file saved to temp: %1").arg(tempPath));
    co_return encrypted;
}

QCoro::Task<void> MessageService::handOverUpload(SendContext send, QString userId, QString tempPath,
                                                 QJsonObject metadata)
{
    const QString id = send.messageId;
    // For kind "image", user u1 and message m1 this gives encrypted_image_messages/u1/m1.enc. A
    // repeated send has the same path and therefore targets the same object.
    const QString storagePath = QStringLiteral("encrypted_%1_messages/%2/%3.enc").arg(send.kind, userId, id);
    std::shared_ptr<BackgroundUploadManager> uploads = BackgroundUploadManager::instance();
    const QString uploadUrl = co_await uploads->buildSupabaseUploadUrl(storagePath);
    Logger::info(QStringLiteral("🔑 Upload URL built"));
    const std::optional<QString> task = co_await uploads->startMediaUpload(metadata, tempPath, send.kind, id, uploadUrl);
    // No task means nothing will upload the twin; the exception makes encryptAndHandOver mark the
    // message as failed. On success the twin must stay on disk, since the upload still has to read
    // it.
    if (!task)
        throw std::runtime_error("Failed to enqueue upload task");
    Logger::info(QStringLiteral("✅ %1 upload enqueued with task ID: %2").arg(send.word, *task));
    Logger::info(QStringLiteral("📤 Upload continues in background - returning immediately!"));
}

QCoro::Task<void> MessageService::failMediaSend(QString messageId, QString reason)
{
    // The upload columns too, so that no bubble keeps counting a re-send
    // whose upload status was set back to "pending" as still on its way.
    const std::optional<Message> row = co_await m_databaseService->getMessageById(messageId);
    const QString upload = row ? row->uploadStatus.value_or(QString()) : QString();
    // An upload already ended keeps its status, so "cancelled" is not overwritten by "failed", and
    // only the message status changes. Any other status, or a missing row, goes to
    // endUnpublishedUpload together with the reason.
    if (upload == QLatin1String("cancelled") || upload == QLatin1String("failed"))
        co_await updateMessageStatusForSend(messageId, QStringLiteral("failed"));
    else
        co_await m_databaseService->endUnpublishedUpload(messageId, QStringLiteral("failed"), reason);
}
