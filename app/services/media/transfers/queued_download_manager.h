#pragma once

#include "database/app_database.h"
#include "services/media/background_download_manager.h"
#include "services/media/transfers/media_transfer_context.h"

#include <QObject>
#include <QSet>

#include <exception>
#include <memory>

// The download manager over the background transfer queue: it fetches the
// encrypted object of a received attachment from the backend's own storage,
// decrypts it (streaming, into a temporary file renamed only after the tag
// verified) into the folder of its kind, records the local path and
// acknowledges delivery.
//
// A completion that fails for a reason of this device's own (the vault, the
// keychain, a full disk, the store) or for one nothing names is not the
// download's end: the row waits as a download not queued yet, its encrypted
// download is kept, and it is completed from that once the disk has room
// again and at the next start. Only what the download brought (a tag that
// fails, a file that is not what it claims) or a row with nothing to put in
// place fails it.
class QueuedDownloadManager final : public BackgroundDownloadManager,
                                    public std::enable_shared_from_this<QueuedDownloadManager> {
public:
    explicit QueuedDownloadManager(MediaTransferContext context = MediaTransferContext::processDefault());
    ~QueuedDownloadManager() override;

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
    // Decrypts the encrypted download into place, acknowledges and removes
    // it; a failure fails the row or lets it wait (see above).
    QCoro::Task<void> completeFrom(QString messageId, QString encryptedPath);
    QCoro::Task<void> decryptIntoPlace(Message row, QString encryptedPath);
    // The row waits for the next try: a download not queued, nothing failed.
    QCoro::Task<void> waitForNextTry(QString messageId, std::exception_ptr failure);
    // A row that waits for its download: completed from the encrypted
    // download kept from its last attempt when there is one, else queued.
    QCoro::Task<void> resumeDownload(QString messageId);
    // Every row that waits: after the disk had no room and has it again.
    static QCoro::Task<void> resumeWaitingDownloads(std::weak_ptr<QueuedDownloadManager> self);
    // The encrypted download of the row kept from an earlier attempt; empty
    // when there is none.
    QString keptDownload(const Message& row) const;
    yorv::platform::TransferTask downloadTask(const QString& kind, const QString& messageId) const;
    QCoro::Task<void> makeVideoThumbnail(QString videoPath, QString messageId);
    QCoro::Task<void> sendDeliveryAcknowledgment(QString messageId);
    DatabaseService& db() const;

    MediaTransferContext m_context;
    bool m_initialized = false;
    // Downloads being queued now, so that two starts of one queue it once.
    QSet<QString> m_starting;
    // Completions running now, so that a resumed one and the queue's report
    // put one file in place once.
    QSet<QString> m_completing;
    // Lives as long as the manager: the disk monitor's signal reaches it
    // through this.
    std::unique_ptr<QObject> m_listener;
};
