#pragma once

#include "database/date_time.h"

#include <QCoroTask>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class DatabaseService;
namespace yorv::backend {
class SupabaseClient;
}
namespace yorv::platform {
class TransferQueue;
}

// What the upload and download managers use of the rest of the process. The
// process default binds the application's own services; tests put in theirs.
struct MediaTransferContext {
    std::function<DatabaseService*()> database{};
    // Null when no transfer queue is registered.
    std::function<std::shared_ptr<yorv::platform::TransferQueue>()> queue{};
    // Null before the backend client exists.
    std::function<yorv::backend::SupabaseClient*()> client{};
    // The application documents folder.
    std::function<QString()> documentsDir{};
    // Streams a downloaded object into its plain file (a fresh encryption
    // service per call); the target appears only when the tag verified.
    std::function<QCoro::Task<void>(QString source, QString target, QString iv, QString userId, QString senderId,
                                    QString conversationId)>
        decryptFile{};
    // A thumbnail for a received video, or none; unset where no video
    // service exists.
    std::function<QCoro::Task<std::optional<QString>>(QString videoPath, QString messageId)> videoThumbnail{};
    // Why a decrypted video cannot be played, or none; unset where nothing
    // can tell.
    std::function<QCoro::Task<std::optional<QString>>(QString videoPath)> videoProblem{};
    // Whether this process drives the data folder's transfer queue now;
    // unset where the queue is this process's alone.
    std::function<bool()> drivesQueue{};
    // Keeps a delivery acknowledgement that did not reach the backend for
    // the status retry queue; unset: it is only logged.
    std::function<QCoro::Task<void>(QString messageId, QDateTime deliveredAt)> keepUnsentAcknowledgement{};

    // Only the driver queues a transfer or writes the queue's task store.
    bool drives() const { return !drivesQueue || drivesQueue(); }

    static MediaTransferContext processDefault();
};

// Names and rules the two managers share.
namespace media_transfer {

inline constexpr const char* kGroup = "default";
inline constexpr const char* kBucket = "media_files";
inline constexpr const char* kUploadFolder = "temp_uploads";
inline constexpr const char* kDownloadFolder = "temp_downloads";
// The bucket's limit: 100 MiB plus the tag.
inline constexpr qint64 kMaxObjectBytes = 104857616;
inline constexpr qint64 kTagBytes = 16;

// The most bytes a download of an attachment announced as `announcedSize`
// plaintext bytes may take: its size plus the tag, never above the bucket's
// limit; none for a size below zero or above what the bucket can hold.
std::optional<qint64> downloadLimitFor(qint64 announcedSize);

// "image", "video", "voice" or "document".
bool isUploadKind(const QString& kind);
// "encrypted_" + kind + "_messages/" + user id + "/" + message id + ".enc".
QString objectPath(const QString& kind, const QString& userId, const QString& messageId);
// When this process started (when the application code was loaded): a
// send older than that which is still on its way was cut by an exit.
DateTime processStartedAt();
// Why a peer's media address is refused; empty when it is a public object
// of the media bucket at the configured backend's own origin.
QString addressProblem(const QUrl& address, const QUrl& backend);

} // namespace media_transfer

// Ids of the queue's upload (or download) tasks; empty without a queue.
QCoro::Task<QSet<QString>> queuedTaskIds(std::shared_ptr<yorv::platform::TransferQueue> queue, bool uploads);
