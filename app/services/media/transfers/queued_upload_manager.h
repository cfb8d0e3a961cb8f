#pragma once

#include "database/app_database.h"
#include "services/media/background_upload_manager.h"
#include "services/media/transfers/media_transfer_context.h"

#include <QSet>

// The upload manager over the background transfer queue: it queues the
// encrypted temporary file of an outgoing attachment for the media bucket,
// and once the bytes are stored inserts the backend message row and moves
// the message to "sent". A cancel before the insert starts, before the task
// exists included, ends with the row "cancelled", no temporary file and no
// object; once the insert has started, a cancel is refused.
class QueuedUploadManager final : public BackgroundUploadManager {
public:
    explicit QueuedUploadManager(MediaTransferContext context = MediaTransferContext::processDefault());

    QCoro::Task<void> initialize() override;
    QCoro::Task<std::optional<QString>> startMediaUpload(QJsonObject encryptionMetadata, QString encryptedFilePath,
                                                         QString messageType, QString messageId,
                                                         QString uploadUrl) override;
    QCoro::Task<bool> cancelUpload(QString messageId) override;
    QCoro::Task<Publication> adoptIfPublished(QString messageId) override;
    bool carries(const Message& row) const override;
    QCoro::Task<void> settleLeftSending(QString messageId, std::optional<QJsonObject> published) override;
    void clearCancelledFlag(QString messageId) override;
    QCoro::Task<void> onUploadProgress(yorv::platform::TransferProgressUpdate update) override;
    QCoro::Task<void> onUploadStatusChanged(yorv::platform::TransferStatusUpdate update) override;

    bool isInitialized() const { return m_initialized; }
    bool isMarkedCancelled(const QString& messageId) const { return m_cancelled.contains(messageId); }

    // The backend row of a stored upload (keys in the order peers expect).
    static QJsonObject backendRow(const Message& row, const QString& mediaUrl);
    // The backend's row under a message's id is that message: the same
    // sender, conversation and media address. An id alone may be another's.
    static bool isSameMessage(const QJsonObject& published, const Message& row, const QString& mediaUrl);

private:
    QCoro::Task<void> restoreInProgressUploads();
    // Rows whose upload has no task in the queue: the upload ends failed,
    // and a message still "sending" is looked up on the backend first (its
    // insert may have landed with only the answer lost): adopted when it is
    // there, failed otherwise. The count.
    QCoro::Task<int> failRowsWithoutTask(QList<Message> rows, QSet<QString> taskIds);
    QCoro::Task<void> endUnpublished(QString messageId, QString uploadStatus, std::optional<QString> error = {});
    QCoro::Task<std::optional<QString>> enqueueUpload(QJsonObject metadata, QString path, QString messageId,
                                                      QString uploadUrl);
    QCoro::Task<void> onUploadComplete(QString messageId);
    QCoro::Task<void> removeCancelledObject(Message row);
    QCoro::Task<void> insertMessageToSupabase(Message row, QString mediaUrl);
    // Adopts the backend's row when it is this message; false otherwise.
    QCoro::Task<bool> adoptIfSameMessage(Message row, QJsonObject published);
    QCoro::Task<void> adoptPublishedRow(QString messageId, QJsonObject published);
    // The public address of a message's object, uploaded by the user.
    QString mediaUrlFor(const Message& row, const QString& userId) const;
    QString tempFilePath(const QString& messageId) const;
    void removeTempFile(const QString& messageId) const;
    DatabaseService& db() const;

    MediaTransferContext m_context;
    bool m_initialized = false;
    QSet<QString> m_cancelled;
    // Messages whose backend row is being inserted: a cancel comes too late.
    QSet<QString> m_publishing;
};
