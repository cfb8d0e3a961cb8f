#pragma once

#include "database/app_database.h"
#include "services/media/background_download_manager.h"
#include "services/media/transfers/media_transfer_context.h"

#include <QSet>

// The download manager over the background transfer queue: it fetches the
// encrypted object of a received attachment from the backend's own storage,
// decrypts it (streaming, into a temporary file renamed only after the tag
// verified) into the folder of its kind, records the local path and
// acknowledges delivery.
class QueuedDownloadManager final : public BackgroundDownloadManager {
public:
    explicit QueuedDownloadManager(MediaTransferContext context = MediaTransferContext::processDefault());

    QCoro::Task<void> initialize() override;
    QCoro::Task<std::optional<QString>> startMediaDownload(QJsonObject encryptionMetadata, QString remoteUrl,
                                                           QString messageId, QString messageType) override;
    QCoro::Task<void> retryDownload(QString messageId) override;
    QCoro::Task<void> startStoredDownloads() override;
    QCoro::Task<void> cancelDownload(QString messageId) override;
    QCoro::Task<void> onDownloadProgress(yorv::platform::TransferProgressUpdate update) override;
    QCoro::Task<void> onDownloadStatusChanged(yorv::platform::TransferStatusUpdate update) override;

    bool isInitialized() const { return m_initialized; }

    // A row waiting for its download that no process queued yet: a queued
    // download carries its task id from the moment it is queued.
    static bool isNeverQueued(const Message& row);

    // Folder and file name of a received attachment by its kind; throws
    // "Unsupported message type: " for any other kind.
    static std::pair<QString, QString> localName(const QString& kind, const QString& messageId,
                                                 const std::optional<QString>& originalFilename);

private:
    QCoro::Task<void> restoreInProgressDownloads();
    QCoro::Task<std::optional<QString>> enqueueDownload(QJsonObject metadata, QString remoteUrl, QString messageId,
                                                        QString kind);
    QCoro::Task<void> onDownloadComplete(yorv::platform::TransferTask task);
    QCoro::Task<void> decryptIntoPlace(Message row, QString encryptedPath);
    QCoro::Task<void> makeVideoThumbnail(QString videoPath, QString messageId);
    QCoro::Task<void> sendDeliveryAcknowledgment(QString messageId);
    DatabaseService& db() const;

    MediaTransferContext m_context;
    bool m_initialized = false;
    // Downloads being queued now, so that two starts of one queue it once.
    QSet<QString> m_starting;
};
