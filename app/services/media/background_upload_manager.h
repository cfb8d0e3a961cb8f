#pragma once

#include "database/tables/messages.h"
#include "platform/transfer_queue.h"
#include "utils/service_slot.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

// The media pipeline's process-wide upload manager: the media sends hand it
// their encrypted temporary file, and it owns that file from then on.
class BackgroundUploadManager {
public:
    static constexpr const char* kMediaBucket = "media_files";

    virtual ~BackgroundUploadManager() = default;

    // Configured backend address + "/storage/v1/object/media_files/" + path.
    virtual QCoro::Task<QString> buildSupabaseUploadUrl(QString storagePath);

    // The task id (the message id) once the transfer queue took the upload;
    // none otherwise, never an exception. The message's upload status says why.
    virtual QCoro::Task<std::optional<QString>> startMediaUpload(QJsonObject encryptionMetadata,
                                                                 QString encryptedFilePath,
                                                                 QString messageType,
                                                                 QString messageId,
                                                                 QString uploadUrl) = 0;

    // Cancels the upload of the message; failures are only logged. False
    // when the cancel comes too late: the message's row is on its way to the
    // backend (its insert has started), where the peer may have it the moment
    // it lands, so the message is sent and stays so.
    virtual QCoro::Task<bool> cancelUpload(QString messageId) = 0;

    // Whether the backend already holds the message's row.
    enum class Publication { published, notPublished, unknown };
    // Before a re-send uploads anything: when the backend holds the row, the
    // first send completed and only its answer was lost, so the row is taken
    // as it is (the local message moves to its status there) and nothing is
    // uploaded again; a new upload would overwrite the object under a new
    // nonce while the row keeps the first. "unknown" when the backend could
    // not be asked.
    virtual QCoro::Task<Publication> adoptIfPublished(QString messageId)
    {
        Q_UNUSED(messageId);
        co_return Publication::notPublished;
    }

    // Whether this process still carries the upload of an own attachment
    // that is being sent: its task is queued (upload status "uploading",
    // "paused" or "pending") or its row is being inserted.
    virtual bool carries(const Message& row) const;
    // An own attachment an earlier run left "sending" and whose upload no
    // process carries, with the backend's row under its id when there is
    // one: the backend's row of this same message (sender, conversation,
    // object) is adopted, and the message takes its status there; with
    // none (not published, or the backend could not be asked) the message
    // ends failed, to be sent again (a re-send asks the backend first).
    virtual QCoro::Task<void> settleLeftSending(QString messageId, std::optional<QJsonObject> published)
    {
        Q_UNUSED(messageId);
        Q_UNUSED(published);
        co_return;
    }

    // Start-up: repairs the rows of uploads that a restart interrupted.
    virtual QCoro::Task<void> initialize() { co_return; }
    // Forgets a cancel before a manual re-send of the message.
    virtual void clearCancelledFlag(QString messageId) { Q_UNUSED(messageId); }
    // The transfer queue's reports for upload tasks.
    virtual QCoro::Task<void> onUploadProgress(yorv::platform::TransferProgressUpdate update)
    {
        Q_UNUSED(update);
        co_return;
    }
    virtual QCoro::Task<void> onUploadStatusChanged(yorv::platform::TransferStatusUpdate update)
    {
        Q_UNUSED(update);
        co_return;
    }

    // Made on first use by the installed factory; throws when none is.
    static std::shared_ptr<BackgroundUploadManager> instance();
    static void setInstance(std::shared_ptr<BackgroundUploadManager> manager);
    static void setFactory(ServiceSlot<BackgroundUploadManager>::Factory factory);
};
