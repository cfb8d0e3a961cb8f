#pragma once

#include "platform/transfer_queue.h"
#include "utils/service_slot.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

// The media pipeline's process-wide download manager: it downloads an
// encrypted attachment, decrypts it, records the local path and acknowledges
// delivery itself.
class BackgroundDownloadManager {
public:
    virtual ~BackgroundDownloadManager() = default;

    // The task id (the message id) once the download is queued; none
    // otherwise, never an exception. The message's download state says why.
    virtual QCoro::Task<std::optional<QString>> startMediaDownload(QJsonObject encryptionMetadata,
                                                                   QString remoteUrl,
                                                                   QString messageId,
                                                                   QString messageType) = 0;

    // Start-up: configures the queue and repairs interrupted downloads.
    virtual QCoro::Task<void> initialize() { co_return; }
    // Downloads again while the row still holds the remote address.
    virtual QCoro::Task<void> retryDownload(QString messageId)
    {
        Q_UNUSED(messageId);
        co_return;
    }
    // Starts the downloads of rows that wait for one but were never queued:
    // stored by a background run while another process drove the transfers.
    virtual QCoro::Task<void> startStoredDownloads() { co_return; }
    virtual QCoro::Task<void> cancelDownload(QString messageId)
    {
        Q_UNUSED(messageId);
        co_return;
    }
    // The transfer queue's reports for download tasks.
    virtual QCoro::Task<void> onDownloadProgress(yorv::platform::TransferProgressUpdate update)
    {
        Q_UNUSED(update);
        co_return;
    }
    virtual QCoro::Task<void> onDownloadStatusChanged(yorv::platform::TransferStatusUpdate update)
    {
        Q_UNUSED(update);
        co_return;
    }

    // Made on first use by the installed factory; a do-nothing manager (no
    // download starts) while none is installed.
    static std::shared_ptr<BackgroundDownloadManager> instance();
    static void setInstance(std::shared_ptr<BackgroundDownloadManager> manager);
    static void setFactory(ServiceSlot<BackgroundDownloadManager>::Factory factory);
};
