#pragma once

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace yorv::platform {

// What a transfer does. Every download kind counts as a download.
enum class TransferKind { download, parallelDownload, upload, multiUpload, dataRequest };

// The life of a task. complete, failed, canceled and notFound are final.
enum class TransferState { enqueued, running, complete, notFound, failed, canceled, paused, waitingToRetry };

QString transferKindName(TransferKind kind);
std::optional<TransferKind> transferKindFromName(const QString& name);
QString transferStateName(TransferState state);
std::optional<TransferState> transferStateFromName(const QString& name);
bool isFinalTransferState(TransferState state);
inline bool isDownloadKind(TransferKind kind)
{
    return kind == TransferKind::download || kind == TransferKind::parallelDownload;
}
inline bool isUploadKind(TransferKind kind)
{
    return kind == TransferKind::upload || kind == TransferKind::multiUpload;
}

// One transfer as the application asks for it. The file lies in
// `directory`, a folder relative to the application documents folder, under
// the base name `filename`: an upload reads it, a download writes it (only
// once all bytes arrived). Headers are stored with the task, so they never
// hold a secret: the queue's request authorizer adds those at each attempt.
struct TransferTask {
    QString taskId;
    TransferKind kind = TransferKind::download;
    QUrl url;
    QString method = QStringLiteral("GET");
    QString directory;
    QString filename;
    QMap<QString, QString> headers;
    QString group = QStringLiteral("default");
    int priority = 5;
    int retries = 5;
    bool requiresWiFi = false;
    bool allowPause = false;
    bool updatesProgress = true;
    QString displayName;
    QString metaData;
    // A download larger than this many bytes fails; 0 means no cap.
    qint64 maxBytes = 0;

    bool isDownload() const { return isDownloadKind(kind); }
    bool isUpload() const { return isUploadKind(kind); }
};

struct TransferStatusUpdate {
    TransferTask task{};
    TransferState state = TransferState::enqueued;
    // The last answer's HTTP status (0 when none) and a short reason on failure.
    int httpStatus = 0;
    QString reason{};
};

struct TransferProgressUpdate {
    TransferTask task;
    double progress = 0.0;  // 0 to 1
    qint64 expectedBytes = -1;
};

// A task of the store with the state it reached; earlier tasks stay listed
// for a while after they ended.
struct TransferRecord {
    TransferTask task;
    TransferState state = TransferState::enqueued;
    int retriesLeft = 0;
    int httpStatus = 0;
    QString reason;
};

// The queue's answer to an enqueue: taken, or refused with the queue's
// status, a short text saying why (never a secret).
struct EnqueueResult {
    bool accepted = false;
    QString status;

    explicit operator bool() const { return accepted; }
};

struct TransferConfiguration {
    // Abort a request after this long without any bytes moving.
    int requestTimeoutSeconds = 60;
    // "always", "never" or "whenAvailable": whether a download first checks
    // that the disk can hold it.
    QString checkAvailableSpace = QStringLiteral("never");
};

// The persistent background transfer queue: its own task store, at most ten
// transfers at once, retries with growing waits, cancel, restart survival
// (interrupted tasks run again at the next start) and status and progress
// to the callbacks registered for the task's group, on the interface thread.
// A final state is reported again after a restart until its status callback
// has finished once, so a handler must accept a repeated final report.
class TransferQueue {
public:
    static constexpr const char* kServiceName = "transfer_queue";
    static constexpr int kMaxConcurrent = 10;
    // How long stop() waits for the final reports on their way by default.
    static constexpr std::chrono::milliseconds kStopWait{15000};

    using StatusCallback = std::function<QCoro::Task<void>(TransferStatusUpdate)>;
    using ProgressCallback = std::function<QCoro::Task<void>(TransferProgressUpdate)>;
    // Headers added to one attempt of a task (an access token read now);
    // never stored.
    using RequestAuthorizer = std::function<QMap<QString, QString>(const TransferTask&)>;

    virtual ~TransferQueue() = default;

    // Tasks of a group start once its callbacks are registered; the first
    // registration also takes up the tasks an earlier run left unfinished.
    // Only the one process that drives a data folder's queue registers:
    // another process of the folder never touches the stored tasks.
    virtual void registerCallbacks(QString group, StatusCallback status, ProgressCallback progress) = 0;
    virtual void setRequestAuthorizer(RequestAuthorizer authorizer) = 0;
    virtual void configure(TransferConfiguration configuration) = 0;

    // Refused when a task of that id is still active, the file or folder
    // name is not a plain name, the address is not http(s), or the upload
    // file is missing; the status says which.
    virtual QCoro::Task<EnqueueResult> enqueue(TransferTask task) = 0;
    // True when an active task of that id was cancelled.
    virtual QCoro::Task<bool> cancelTaskWithId(QString taskId) = 0;
    // Tasks not yet reported final, of every group.
    virtual QCoro::Task<QList<TransferTask>> allTasks() = 0;
    // Every stored task with its state, the ended ones included.
    virtual QCoro::Task<QList<TransferRecord>> records() = 0;
    // The full path of the task's file.
    virtual QString filePath(const TransferTask& task) const = 0;

    // Gives up driving the queue, for good in this process, before the
    // driver lets the data folder's queue go to another process: every
    // running attempt is aborted and forgotten (its task stays stored as it
    // was, so the next driver runs it again from the start, and the partial
    // file it wrote is removed now, while no other process may write one),
    // nothing starts, retries or is reported any more, and final reports on
    // their way are waited for, at most `wait`. Afterwards the queue refuses
    // every task and never touches the task store or a task's file again.
    virtual QCoro::Task<void> stop(std::chrono::milliseconds wait = kStopWait) = 0;
};

} // namespace yorv::platform
