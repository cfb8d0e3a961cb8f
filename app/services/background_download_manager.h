#pragma once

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

    // Made on first use by the installed factory; a do-nothing manager (no
    // download starts) while none is installed.
    static std::shared_ptr<BackgroundDownloadManager> instance();
    static void setInstance(std::shared_ptr<BackgroundDownloadManager> manager);
    static void setFactory(ServiceSlot<BackgroundDownloadManager>::Factory factory);
};
