/*
 * Runs stored HTTP uploads and downloads, at most kMaxConcurrent at once. A task enters m_active
 * and m_order through enqueue or resumeStored, schedule picks it, startAttempt ties a reply to a
 * file in m_running, and onFinished passes the outcome to endAttempt, which waits for a retry or
 * goes on to finish and deliverFinal. A task starts only once its group has registered callbacks,
 * and the first registration also loads the stored tasks. Final reports are awaited and then
 * marked in the store, so one that was cut off is made again later. Await stop before another
 * process takes over the store.
 */
#include "plugins/transfer_queue/background_transfer_queue.h"

#include "platform/app_folders.h"
#include "platform/disk_space_notices.h"
#include "platform/file_replacement.h"
#include "platform/platform_error.h"
#include "platform/temporary_files.h"

#include <QCoroSignal>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStorageInfo>
#include <QTimer>

#include <algorithm>
#include <cerrno>

namespace yorv::plugins {

using platform::TransferRecord;
using platform::TransferState;
using platform::TransferTask;

namespace {

constexpr std::chrono::milliseconds kMaxRetryDelay{60000};
constexpr int kPruneAfterDays = 7;
// Limit for the answer text kept from a refused request; consume applies it to downloads and
// onFinished to uploads.
constexpr qint64 kErrorBodyLimit = 4096;
constexpr qint64 kReadBufferSize = 1024 * 1024;

// Deletion is deferred because an attempt can be destroyed inside a signal of its own reply, as
// happens at the end of onFinished.
struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const
    {
        if (reply)
            reply->deleteLater();
    }
};

// The suffix goes on the whole path, so the partial file lies in the target's own folder:
// "a/b.pdf" gives "a/b.pdf.part".
QString partPath(const QString& path) { return path + QStringLiteral(".part"); }

// A state change the store could not keep (a full disk) does not stop the
// queue: it goes on from what it holds, and after a restart a task resumes
// from its last stored state, which at worst runs it again.
template <typename Write>
void keepGoing(Write write)
{
    try {
        write();
    } catch (const yorv::platform::PlatformError& error) {
        qWarning().noquote() << QStringLiteral("The transfer queue could not store a task's state: %1")
                                    .arg(QString::fromUtf8(error.what()));
    }
}

// Storage servers answer many refusals with HTTP 400 and the real status in
// the body's "statusCode".
int effectiveStatus(int httpStatus, const QByteArray& body)
{
    if (httpStatus != 400)
        return httpStatus;
    const QJsonValue code = QJsonDocument::fromJson(body).object().value(QStringLiteral("statusCode"));
    bool ok = false;
    // Both a string and a number are accepted: "429" and 429 each give 429. A missing value, text
    // such as "abc" or a body that is not JSON leaves the 400 as it was.
    const int parsed = code.isString() ? code.toString().toInt(&ok) : code.toInt();
    return (ok || code.isDouble()) && parsed > 0 ? parsed : httpStatus;
}

// Worth another attempt: the connection broke or timed out, a server fault,
// throttling, or a refused token (a fresh one is read at the next attempt).
bool isRetryable(int status, QNetworkReply::NetworkError error)
{
    // Qt numbers its network-layer errors between these two values. That range includes the
    // cancellation error a transfer timeout ends with. Status 0 means that no HTTP answer came at
    // all, so it is retried whatever the error says.
    const bool transport = error > QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError;
    if (transport || status == 0)
        return true;
    return status == 401 || status == 403 || status == 408 || status == 429 || status >= 500;
}

} // namespace

struct BackgroundTransferQueue::Attempt {
    // The manager that carries this attempt; leastBusyNetwork counts these pointers to balance the
    // load.
    QNetworkAccessManager* network = nullptr;
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply;
    // Owned by the reply: the network stack may still read an upload body
    // after an abort, until the reply itself is gone.
    QPointer<QFile> file;
    // Counts the body bytes of successful answers only, including a chunk that is just about to be
    // written.
    qint64 received = 0;
    // The announced length, or -1 when the server gave none; onFinished compares it with received.
    qint64 expected = -1;
    // Starts below zero so that a first progress of 0.0 is a full step away and gets reported.
    double lastProgress = -1.0;
    QByteArray errorBody;
    bool checkedHeaders = false;
    bool refused = false;  // a limit broke: final, no retry
    QString refusal;
};

BackgroundTransferQueue::BackgroundTransferQueue(QString documentsDir, QString storePath, QObject* parent)
    : QObject(parent), m_documentsDir(std::move(documentsDir)),
      m_store(std::make_unique<TransferTaskStore>(std::move(storePath)))
{
    // Each reply belongs to its Attempt; a manager deleting it as well would leave the attempt's
    // pointer dangling.
    for (QNetworkAccessManager& network : m_networks)
        network.setAutoDeleteReplies(false);
}

BackgroundTransferQueue::~BackgroundTransferQueue()
{
    // Tasks still running stay stored as they are and run again next time.
    // Their partial files are left to the next driver, which starts them
    // afresh: by now another process may write under the same names.
    abortRunning(false);
}

void BackgroundTransferQueue::abandon(Attempt& attempt, bool download, bool removePartial)
{
    if (attempt.reply) {
        // The disconnect must come first: abort emits finished at once, and onFinished would then
        // treat the attempt as an ordinary failure, or erase from m_running while abortRunning
        // walks through it.
        attempt.reply->disconnect(this);
        attempt.reply->abort();
    }
    // An upload's file is the user's source, so it is neither closed nor removed here.
    if (attempt.file && download) {
        attempt.file->close();
        if (removePartial)
            QFile::remove(attempt.file->fileName());
    }
}

// Needs m_active still filled, because the task looked up there decides whether a file may be
// removed. That is why stop clears m_active only afterwards.
void BackgroundTransferQueue::abortRunning(bool removePartial)
{
    for (auto& [id, attempt] : m_running)
        abandon(*attempt, m_active.value(id).task.isDownload(), removePartial);
    m_running.clear();
}

QCoro::Task<void> BackgroundTransferQueue::stop(std::chrono::milliseconds wait)
{
    if (m_settled)
        co_return;
    // A second call made while the first still waits skips the clearing and just joins the wait.
    if (!m_stopped) {
        m_stopped = true;
        // The caller drives the queue until this returns: nobody else
        // writes these partial files yet.
        abortRunning(true);
        m_retryTimers.clear();
        m_callbacks.clear();
        m_active.clear();
        m_order.clear();
    }
    // The queue may be destroyed while this coroutine is suspended, so members are touched
    // afterwards only through the guarded pointer.
    QPointer<BackgroundTransferQueue> self(this);
    // Reports already handed to a listener cannot be recalled, so they get up to the given time to
    // end. When the time runs out the queue counts as settled all the same, and awaitFinal then
    // leaves the store alone.
    if (!m_delivering.isEmpty())
        co_await qCoro(this, &BackgroundTransferQueue::deliveriesSettled, wait);
    if (self)
        self->m_settled = true;
}

// Keeps a task's path below the documents folder by its text alone. The folder "a/b" passes, while
// "a//b", "a/" and "a/../b" are refused because splitting them yields an empty or ".." part. An
// empty folder means the documents folder itself.
QString BackgroundTransferQueue::nameProblem(const QString& directory, const QString& filename)
{
    const auto badPart = [](const QString& part) {
        return part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..");
    };
    if (badPart(filename) || filename.contains(QLatin1Char('/')) || filename.contains(QLatin1Char('\\')))
        return QStringLiteral("the file name is not a plain name");
    if (directory.isEmpty())
        return {};
    if (QDir::isAbsolutePath(directory) || directory.contains(QLatin1Char('\\')))
        return QStringLiteral("the folder is not relative to the documents folder");
    for (const QString& part : directory.split(QLatin1Char('/')))
        if (badPart(part))
            return QStringLiteral("the folder has an empty, \".\" or \"..\" part");
    return {};
}

// Applies the same name rules as enqueueProblem and answers with an empty string when they are
// broken. With documents at "/d", folder "a/b" and file "c.txt" the result is "/d/a/b/c.txt".
QString BackgroundTransferQueue::filePath(const TransferTask& task) const
{
    if (!nameProblem(task.directory, task.filename).isEmpty())
        return {};
    QDir base(m_documentsDir);
    return task.directory.isEmpty() ? base.filePath(task.filename)
                                    : QDir(base.filePath(task.directory)).filePath(task.filename);
}

void BackgroundTransferQueue::resumeStored()
{
    // Only the process that drives the queue gets here (it registers the
    // callbacks): another process of the same folder may be writing the
    // files of these tasks.
    if (m_resumed)
        return;
    m_resumed = true;
    keepGoing([&] { m_store->prune(kPruneAfterDays); });
    // An attempt cut short by the end of the last run starts again from the
    // beginning; it keeps the retries it had.
    for (const StoredTransfer& stored : m_store->all()) {
        // A task enqueued before the first registration is already both in the store and in
        // m_active; without the second test it would stand twice in m_order.
        if (platform::isFinalTransferState(stored.record.state) || m_active.contains(stored.record.task.taskId))
            continue;
        TransferRecord record = stored.record;
        if (record.state == TransferState::running || record.state == TransferState::waitingToRetry) {
            QFile::remove(partPath(filePath(record.task)));
            record.state = TransferState::enqueued;
            keepGoing([&] { m_store->setState(record.task.taskId, record.state, record.retriesLeft, 0, QString()); });
        }
        m_active.insert(record.task.taskId, record);
        m_order.append(record.task.taskId);
    }
}

void BackgroundTransferQueue::registerCallbacks(QString group, StatusCallback status, ProgressCallback progress)
{
    if (m_stopped)
        return;
    resumeStored();
    // The callbacks must be in place before the loop below, since deliverFinal drops out silently
    // for a group that has none. Registering a group again replaces its callbacks.
    m_callbacks.insert(group, Callbacks{std::move(status), std::move(progress)});
    for (const StoredTransfer& stored : m_store->all()) {
        if (stored.record.task.group == group && platform::isFinalTransferState(stored.record.state)
            && !stored.reported)
            deliverFinal(stored.record);
    }
    // Tasks of this group were passed over by nextRunnable until now.
    schedule();
}

void BackgroundTransferQueue::setRequestAuthorizer(RequestAuthorizer authorizer)
{
    m_authorizer = std::move(authorizer);
}

void BackgroundTransferQueue::configure(platform::TransferConfiguration configuration)
{
    m_config = std::move(configuration);
}

QCoro::Task<platform::EnqueueResult> BackgroundTransferQueue::enqueue(TransferTask task)
{
    const QString refusal = enqueueProblem(task);
    if (!refusal.isEmpty())
        co_return platform::EnqueueResult{false, refusal};
    TransferRecord record;
    record.task = std::move(task);
    record.state = TransferState::enqueued;
    // A negative retry count is taken as none.
    record.retriesLeft = std::max(0, record.task.retries);
    // Not wrapped in keepGoing, unlike later state changes: if this first write throws, the caller
    // gets the exception and neither m_active nor m_order has been touched.
    m_store->put(record, false);
    m_active.insert(record.task.taskId, record);
    m_order.removeAll(record.task.taskId);
    m_order.append(record.task.taskId);
    // Reported before schedule, which may start the task at once, so the listener sees enqueued
    // before running.
    reportStatus(record);
    schedule();
    co_return platform::EnqueueResult{true, platform::transferStateName(TransferState::enqueued)};
}

QString BackgroundTransferQueue::enqueueProblem(const TransferTask& task) const
{
    if (m_stopped)
        return QStringLiteral("the queue was given up to another process");
    if (task.taskId.isEmpty())
        return QStringLiteral("the task has no id");
    // Covers waiting, queued and running tasks. Once a task is final its id has left m_active and
    // may be used again.
    if (m_active.contains(task.taskId))
        return QStringLiteral("a task of this id is still %1")
            .arg(platform::transferStateName(m_active.value(task.taskId).state));
    if (const QString problem = nameProblem(task.directory, task.filename); !problem.isEmpty())
        return problem;
    const QString scheme = task.url.scheme();
    if (!task.url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return QStringLiteral("the address is not an http(s) address");
    // Stands after the name check, because filePath is empty for a refused name.
    if (task.isUpload() && !QFileInfo(filePath(task)).isFile())
        return QStringLiteral("the upload file is missing");
    return {};
}

// Answers false for an id that is unknown or already final. Otherwise the task ends through finish
// like any other, so its listener receives a final canceled report.
QCoro::Task<bool> BackgroundTransferQueue::cancelTaskWithId(QString taskId)
{
    if (!m_active.contains(taskId))
        co_return false;
    // A copy, because finish removes the entry from m_active.
    TransferRecord record = m_active.value(taskId);
    if (auto running = m_running.find(taskId); running != m_running.end()) {
        std::unique_ptr<Attempt> attempt = std::move(running->second);
        m_running.erase(running);
        abandon(*attempt, record.task.isDownload(), true);
    }
    m_retryTimers.erase(taskId);
    record.state = TransferState::canceled;
    record.reason = QStringLiteral("cancelled");
    finish(record);
    // The cancelled task may have freed a slot.
    schedule();
    co_return true;
}

QCoro::Task<QList<TransferTask>> BackgroundTransferQueue::allTasks()
{
    QList<TransferTask> tasks;
    for (const StoredTransfer& stored : m_store->all()) {
        // Final tasks stay in the list until their report has been made, so the caller still sees
        // work whose outcome no listener has heard.
        if (!platform::isFinalTransferState(stored.record.state) || !stored.reported)
            tasks.append(stored.record.task);
    }
    co_return tasks;
}

QCoro::Task<QList<TransferRecord>> BackgroundTransferQueue::records()
{
    QList<TransferRecord> out;
    for (const StoredTransfer& stored : m_store->all())
        out.append(stored.record);
    co_return out;
}

// The lowest priority number wins, and the strict comparison leaves equals in enqueue order:
// priorities 5, 3, 3 pick the second task. An empty result means that nothing can start now.
QString BackgroundTransferQueue::nextRunnable() const
{
    QString best;
    int bestPriority = 0;
    for (const QString& id : m_order) {
        const TransferRecord& record = m_active[id];
        if (record.state != TransferState::enqueued || !m_callbacks.contains(record.task.group))
            continue;
        if (best.isEmpty() || record.task.priority < bestPriority) {
            best = id;
            bestPriority = record.task.priority;
        }
    }
    return best;
}

void BackgroundTransferQueue::schedule()
{
    // The loop ends because startAttempt takes the task out of the enqueued state in every case:
    // it is either running or, when its file cannot be opened, finished and gone from m_order.
    while (int(m_running.size()) < kMaxConcurrent) {
        const QString id = nextRunnable();
        if (id.isEmpty())
            return;
        startAttempt(id);
    }
}

void BackgroundTransferQueue::startAttempt(const QString& taskId)
{
    TransferRecord& record = m_active[taskId];
    const TransferTask& task = record.task;
    auto attempt = std::make_unique<Attempt>();
    const QString path = filePath(task);

    QNetworkRequest request(task.url);
    // Qt takes milliseconds and measures the time without any bytes moving, so a slow but steady
    // transfer is not cut off.
    request.setTransferTimeout(m_config.requestTimeoutSeconds * 1000);
    // Redirects are not followed, so the task's headers go only to its own address. A 302 is not a
    // success for onFinished and ends the task as failed with "HTTP 302".
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (auto it = task.headers.cbegin(); it != task.headers.cend(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    if (m_authorizer) {
        // Asked at every attempt, which is what lets a retry after a 401 carry a new token. These
        // headers are set last and so replace task headers of the same name.
        const QMap<QString, QString> extra = m_authorizer(task);
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    }

    auto file = std::make_unique<QFile>(task.isUpload() ? path : partPath(path));
    if (task.isUpload()) {
        if (!file->open(QIODevice::ReadOnly)) {
            record.state = TransferState::failed;
            record.reason = QStringLiteral("the file to upload cannot be read");
            // finish removes the entry that record refers to, so return straight away and do not
            // use record or task after it.
            finish(record);
            return;
        }
        request.setHeader(QNetworkRequest::ContentLengthHeader, file->size());
        attempt->network = &leastBusyNetwork();
        attempt->reply.reset(attempt->network->sendCustomRequest(request, task.method.toLatin1(), file.get()));
        connect(attempt->reply.get(), &QNetworkReply::uploadProgress, this,
                [this, taskId](qint64 sent, qint64 total) { onProgress(taskId, sent, total); });
    } else {
        QDir().mkpath(QFileInfo(path).absolutePath());
        // Unbuffered: each write's result is the disk's answer, so a full
        // disk fails the write that met it, not a late flush no one checks.
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            record.state = TransferState::failed;
            record.reason = QStringLiteral("the download file cannot be written");
            finish(record);
            return;
        }
        // This attempt's while it is open: a sweep at start leaves it alone.
        platform::TemporaryFiles::markOwned(file->handle());
        attempt->network = &leastBusyNetwork();
        attempt->reply.reset(attempt->network->sendCustomRequest(request, task.method.toLatin1()));
        // Bounds what the reply holds in memory: when the disk is slower than the network, Qt
        // stops reading from the connection until consume has drained the buffer.
        attempt->reply->setReadBufferSize(kReadBufferSize);
        connect(attempt->reply.get(), &QNetworkReply::readyRead, this, [this, taskId] { onReadyRead(taskId); });
        connect(attempt->reply.get(), &QNetworkReply::downloadProgress, this,
                [this, taskId](qint64 received, qint64 total) { onProgress(taskId, received, total); });
    }
    // Ownership passes from the local pointer to the reply, so the file lives exactly as long as
    // the reply that may still read it.
    attempt->file = file.release();
    attempt->file->setParent(attempt->reply.get());
    connect(attempt->reply.get(), &QNetworkReply::finished, this, [this, taskId] { onFinished(taskId); });
    // The signal handlers find the attempt by its id in this map and ignore ids that are not in
    // it.
    m_running[taskId] = std::move(attempt);
    record.state = TransferState::running;
    keepGoing([&] { m_store->setState(taskId, record.state, record.retriesLeft, 0, QString()); });
    reportStatus(record);
}

QNetworkAccessManager& BackgroundTransferQueue::leastBusyNetwork()
{
    int first = 0;
    // Adds one for each attempt on the first manager and subtracts one for each on the second.
    // With three and two running the sum is 1, so the second is chosen; a tie gives 0 and the
    // first.
    for (const auto& [id, attempt] : m_running)
        first += attempt->network == &m_networks[0] ? 1 : -1;
    return first <= 0 ? m_networks[0] : m_networks[1];
}

bool BackgroundTransferQueue::checkDownloadLimits(Attempt& attempt, const TransferTask& task)
{
    // The headers are judged once, before the first byte is written, so a body announced as too
    // large leaves nothing on the disk.
    if (!attempt.checkedHeaders) {
        attempt.checkedHeaders = true;
        const QVariant length = attempt.reply->header(QNetworkRequest::ContentLengthHeader);
        attempt.expected = length.isValid() ? length.toLongLong() : -1;
        if (task.maxBytes > 0 && attempt.expected > task.maxBytes) {
            attempt.refusal = QStringLiteral("the download is larger than allowed");
            return false;
        }
        if (m_config.checkAvailableSpace == QLatin1String("always") && attempt.expected > 0) {
            const QStorageInfo disk(QFileInfo(attempt.file->fileName()).absolutePath());
            // Where the volume cannot be determined the download goes on, and a full disk then
            // shows up in the write itself.
            if (disk.isValid() && disk.bytesAvailable() < attempt.expected) {
                attempt.refusal = QStringLiteral("not enough free disk space");
                return false;
            }
        }
    }
    // Catches a body with no announced length. A maxBytes of 0 sets no limit.
    if (task.maxBytes > 0 && attempt.received > task.maxBytes) {
        attempt.refusal = QStringLiteral("the download is larger than allowed");
        return false;
    }
    return true;
}

bool BackgroundTransferQueue::consume(Attempt& attempt, const TransferTask& task)
{
    const int status = attempt.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray chunk = attempt.reply->readAll();
    // An error answer must not land in the file. Its text is kept for effectiveStatus, up to the
    // limit: with 4000 bytes held, a chunk of 500 adds 96. The rest is still read, so that the
    // reply can reach its end.
    if (status < 200 || status >= 300) {
        if (attempt.errorBody.size() < kErrorBodyLimit)
            attempt.errorBody.append(chunk.left(kErrorBodyLimit - attempt.errorBody.size()));
        return true;
    }
    // Counted before the check and the write, so the file does not grow past the limit: with 100
    // allowed and 80 received, a chunk of 30 makes 110 and is refused unwritten.
    attempt.received += chunk.size();
    if (!checkDownloadLimits(attempt, task)) {
        attempt.refused = true;
        return false;
    }
    if (attempt.file->write(chunk) != chunk.size()) {
        // Unbuffered: errno is the failed write's own.
        const platform::PlatformError error =
            platform::PlatformError::fromSystemError("The download file cannot be written", errno);
        attempt.refused = true;
        attempt.refusal = QStringLiteral("the download file cannot be written: ") + attempt.file->errorString();
        if (error.kind() == platform::PlatformError::Kind::DiskFull)
            platform::DiskSpaceNotices::reportFull(QString::fromUtf8(error.what()));
        return false;
    }
    return true;
}

void BackgroundTransferQueue::onReadyRead(const QString& taskId)
{
    auto running = m_running.find(taskId);
    if (running == m_running.end())
        return;
    if (!consume(*running->second, m_active[taskId].task))
        running->second->reply->abort();  // finished follows; the attempt may be gone now
}

void BackgroundTransferQueue::onProgress(const QString& taskId, qint64 done, qint64 total)
{
    const auto running = m_running.find(taskId);
    // Without a known total there is no fraction to report, so such transfers send no progress.
    if (running == m_running.end() || total <= 0)
        return;
    const TransferRecord& record = m_active[taskId];
    const double progress = std::clamp(double(done) / double(total), 0.0, 1.0);
    Attempt& attempt = *running->second;
    // One report per whole percent keeps the listeners' writes few.
    if (progress < 1.0 && progress - attempt.lastProgress < 0.01)
        return;
    // Only a repeated 1.0 gets this far, since the test above has already stopped smaller repeats;
    // completion is thus reported once.
    if (progress == attempt.lastProgress)
        return;
    attempt.lastProgress = progress;
    const Callbacks callbacks = m_callbacks.value(record.task.group);
    if (!callbacks.progress || !record.task.updatesProgress)
        return;
    platform::TransferProgressUpdate update{record.task, progress, total};
    callbacks.progress(std::move(update));
}

void BackgroundTransferQueue::onFinished(const QString& taskId)
{
    auto running = m_running.find(taskId);
    if (running == m_running.end())
        return;
    // Taken out of the map first: the slot is then free for schedule, and a cancel made by a
    // listener no longer finds this attempt.
    std::unique_ptr<Attempt> attempt = std::move(running->second);
    m_running.erase(running);
    // A copy, because endAttempt may remove the task from m_active while it is still needed here.
    const TransferTask task = m_active[taskId].task;
    QNetworkReply& reply = *attempt->reply;
    const int httpStatus = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = reply.error() == QNetworkReply::NoError && httpStatus >= 200 && httpStatus < 300;

    if (task.isDownload()) {
        // Also runs when the body is empty, so the length header has been read before the
        // comparison below. It can set refused itself, which is why that flag is tested
        // afterwards.
        if (ok && !attempt->refused)
            consume(*attempt, task);  // nothing is left unread
        attempt->file->close();
    } else if (!ok && attempt->errorBody.size() < kErrorBodyLimit) {
        // Uploads have no readyRead handler, so the server's explanation is read here in one go.
        attempt->errorBody.append(reply.read(kErrorBodyLimit));
    }
    // Tested before the reply's own error: the abort in onReadyRead leaves a cancellation error,
    // which isRetryable would take for a broken connection and try again.
    if (attempt->refused) {
        QFile::remove(attempt->file->fileName());
        endAttempt(taskId, TransferState::failed, httpStatus, attempt->refusal, false);
    } else if (!ok) {
        if (task.isDownload())
            QFile::remove(attempt->file->fileName());
        // A 400 whose body says 429 is reported as "HTTP 429" and retried, while a plain 400 is
        // final.
        const int status = effectiveStatus(httpStatus, attempt->errorBody);
        const QString reason = httpStatus ? QStringLiteral("HTTP %1").arg(status) : reply.errorString();
        // With 1000 bytes announced and 900 received the next branch fails the attempt, but as one
        // worth retrying. An expected of -1 skips that comparison.
        endAttempt(taskId, TransferState::failed, status, reason, isRetryable(status, reply.error()));
    } else if (task.isDownload() && attempt->expected >= 0 && attempt->received != attempt->expected) {
        QFile::remove(attempt->file->fileName());
        endAttempt(taskId, TransferState::failed, httpStatus, QStringLiteral("the download was cut short"), true);
    } else if (task.isDownload()) {
        // In one step, synced first: a completion reading an earlier copy
        // never finds it gone, and a power cut never leaves it cut.
        QString failure;
        // Only the move is inside the try; endAttempt is called after it, so an error raised while
        // reporting is not mistaken for a failed move.
        try {
            yorv::platform::putWrittenFileInPlace(attempt->file->fileName(), filePath(task));
        } catch (const yorv::platform::PlatformError& error) {
            failure = QString::fromUtf8(error.what());
        }
        if (!failure.isEmpty())
            endAttempt(taskId, TransferState::failed, httpStatus,
                       QStringLiteral("the download cannot be kept: ") + failure, false);
        else
            endAttempt(taskId, TransferState::complete, httpStatus, QString(), false);
    } else {
        endAttempt(taskId, TransferState::complete, httpStatus, QString(), false);
    }
    schedule();
}

void BackgroundTransferQueue::endAttempt(const QString& taskId, TransferState state, int httpStatus, QString reason,
                                         bool retryable)
{
    TransferRecord& record = m_active[taskId];
    record.httpStatus = httpStatus;
    record.reason = reason;
    // The retry count excludes the first attempt, so a task with 3 retries can run four times.
    // Each retry is paid for here, before its wait begins.
    if (state == TransferState::failed && retryable && record.retriesLeft > 0) {
        --record.retriesLeft;
        record.state = TransferState::waitingToRetry;
        keepGoing([&] { m_store->setState(taskId, record.state, record.retriesLeft, httpStatus, reason); });
        reportStatus(record);
        retryLater(taskId);
        return;
    }
    record.state = state;
    finish(record);
}

// Expects retriesLeft to be lowered already. With 3 retries and a base of 1000 ms, 2 left gives
// used 0 and a wait of 1 s, then 2 s and 4 s. From used 6 on, 64 s is cut to kMaxRetryDelay. The
// inner limit of 16 keeps the shift in range for large retry counts.
void BackgroundTransferQueue::retryLater(const QString& taskId)
{
    const TransferRecord& record = m_active[taskId];
    const int used = std::max(0, record.task.retries - record.retriesLeft - 1);
    const std::chrono::milliseconds delay =
        std::min<std::chrono::milliseconds>(kMaxRetryDelay, m_retryBase * (1LL << std::min(used, 16)));
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    connect(timer.get(), &QTimer::timeout, this, [this, taskId] {
        m_retryTimers.erase(taskId);
        // The contains test comes first because operator[] would create an empty record for a
        // missing id.
        if (!m_active.contains(taskId) || m_active[taskId].state != TransferState::waitingToRetry)
            return;
        // Changed in memory only. The store still says waitingToRetry until startAttempt writes
        // running, and resumeStored queues both alike. The id kept its place in m_order during the
        // wait.
        m_active[taskId].state = TransferState::enqueued;
        schedule();
    });
    timer->start(delay);
    m_retryTimers[taskId] = std::move(timer);
}

// For states that are not final. The listener's work is not awaited, and without callbacks the
// report is dropped, whereas a final one waits in the store.
void BackgroundTransferQueue::reportStatus(const TransferRecord& record)
{
    // A copy, so that the function stays alive if the listener changes m_callbacks during the
    // call.
    const Callbacks callbacks = m_callbacks.value(record.task.group);
    if (!callbacks.status)
        return;
    platform::TransferStatusUpdate update{record.task, record.state, record.httpStatus, record.reason};
    callbacks.status(std::move(update));
}

// Takes its record by value, since callers pass the very entry that is removed here. Removal comes
// before delivery, because awaitFinal marks a report as made only when the id is no longer active,
// and the listener may enqueue that id again. The state is stored first so that an interrupted
// report can be repeated.
void BackgroundTransferQueue::finish(TransferRecord record)
{
    m_active.remove(record.task.taskId);
    m_order.removeAll(record.task.taskId);
    keepGoing([&] {
        m_store->setState(record.task.taskId, record.state, record.retriesLeft, record.httpStatus, record.reason);
    });
    deliverFinal(std::move(record));
}

void BackgroundTransferQueue::deliverFinal(TransferRecord record)
{
    const Callbacks callbacks = m_callbacks.value(record.task.group);
    if (!callbacks.status)
        return;  // reported once the group's callbacks are registered
    if (m_delivering.contains(record.task.taskId)) {
        m_finalAfterDelivery.insert(record.task.taskId, std::move(record));
        return;
    }
    // Set before the call, because awaitFinal starts at once and may remove the id before it
    // returns.
    m_delivering.insert(record.task.taskId);
    platform::TransferStatusUpdate update{record.task, record.state, record.httpStatus, record.reason};
    awaitFinal(QPointer<BackgroundTransferQueue>(this), callbacks.status, std::move(update));
}

// Static, with its arguments by value, so that a listener still at work can outlast the queue; the
// guarded pointer tells afterwards whether the queue exists.
QCoro::Task<void> BackgroundTransferQueue::awaitFinal(QPointer<BackgroundTransferQueue> self, StatusCallback callback,
                                                      platform::TransferStatusUpdate update)
{
    // Copied before update is moved into the callback.
    const QString taskId = update.task.taskId;
    try {
        co_await callback(std::move(update));
    } catch (...) {
        // The listener's failure is its own; the report counts as made.
    }
    if (!self)
        co_return;
    // Must precede the deliverFinal call below, which would otherwise park the newer record again.
    self->m_delivering.remove(taskId);
    if (self->m_finalAfterDelivery.contains(taskId)) {
        self->deliverFinal(self->m_finalAfterDelivery.take(taskId));
        co_return;
    }
    // A new task of the same id may have replaced the reported one meanwhile.
    // Once stopped for good the store is another driver's: it reports again.
    if (!self->m_active.contains(taskId) && !self->m_settled)
        keepGoing([&] { self->m_store->markReported(taskId); });
    if (self->m_delivering.isEmpty())
        emit self->deliveriesSettled();
}

// The store file lies in the documents folder itself, beside the task folders. Each call builds a
// new queue on that same file.
std::shared_ptr<platform::TransferQueue> createSystemTransferQueue()
{
    const QString documents = platform::AppFolders::documentsDir();
    return std::make_shared<BackgroundTransferQueue>(documents,
                                                     QDir(documents).filePath(QStringLiteral("transfer_tasks.db")));
}

} // namespace yorv::plugins
