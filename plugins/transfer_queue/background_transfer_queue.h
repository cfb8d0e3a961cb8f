#pragma once

#include "platform/transfer_queue.h"
#include "plugins/transfer_queue/transfer_task_store.h"

#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <array>
#include <chrono>
#include <map>
#include <memory>

class QNetworkReply;
class QTimer;

namespace yorv::plugins {

// The transfer queue over Qt's network stack on the interface thread: files
// stream from disk into the request body and from the answer onto disk (a
// download lands under "<name>.part" and takes its name only when every
// announced byte arrived), so no transfer is held in memory.
class BackgroundTransferQueue final : public QObject, public platform::TransferQueue {
    Q_OBJECT

public:
    // Task folders are relative to documentsDir; the task store is storePath.
    BackgroundTransferQueue(QString documentsDir, QString storePath, QObject* parent = nullptr);
    ~BackgroundTransferQueue() override;

    void registerCallbacks(QString group, StatusCallback status, ProgressCallback progress) override;
    void setRequestAuthorizer(RequestAuthorizer authorizer) override;
    void configure(platform::TransferConfiguration configuration) override;
    QCoro::Task<platform::EnqueueResult> enqueue(platform::TransferTask task) override;
    QCoro::Task<bool> cancelTaskWithId(QString taskId) override;
    QCoro::Task<QList<platform::TransferTask>> allTasks() override;
    QCoro::Task<QList<platform::TransferRecord>> records() override;
    QString filePath(const platform::TransferTask& task) const override;
    QCoro::Task<void> stop(std::chrono::milliseconds wait = kStopWait) override;

    // The first wait before a retry; each further retry waits twice as long.
    void setRetryBaseDelay(std::chrono::milliseconds delay) { m_retryBase = delay; }
    int runningCount() const { return int(m_running.size()); }

    // Why a name cannot be a task's folder or file; empty when it can.
    static QString nameProblem(const QString& directory, const QString& filename);

signals:
    // No final report is on its way any more.
    void deliveriesSettled();

private:
    struct Attempt;
    struct Callbacks {
        StatusCallback status;
        ProgressCallback progress;
    };

    // Why the queue refuses the task; empty when it takes it.
    QString enqueueProblem(const platform::TransferTask& task) const;
    void resumeStored();
    // Ends an attempt without a report; its partial file goes only while
    // this process still drives the queue.
    void abandon(Attempt& attempt, bool download, bool removePartial);
    void abortRunning(bool removePartial);
    void schedule();
    QString nextRunnable() const;
    void startAttempt(const QString& taskId);
    void onReadyRead(const QString& taskId);
    // Takes the bytes that arrived; false when a limit broke.
    bool consume(Attempt& attempt, const platform::TransferTask& task);
    void onFinished(const QString& taskId);
    void onProgress(const QString& taskId, qint64 done, qint64 total);
    bool checkDownloadLimits(Attempt& attempt, const platform::TransferTask& task);
    void endAttempt(const QString& taskId, platform::TransferState state, int httpStatus, QString reason,
                    bool retryable);
    void retryLater(const QString& taskId);
    void reportStatus(const platform::TransferRecord& record);
    void finish(platform::TransferRecord record);
    void deliverFinal(platform::TransferRecord record);
    static QCoro::Task<void> awaitFinal(QPointer<BackgroundTransferQueue> self, StatusCallback callback,
                                        platform::TransferStatusUpdate update);

    QString m_documentsDir;
    std::unique_ptr<TransferTaskStore> m_store;
    // Qt opens at most six connections to one host per manager; two
    // managers let all ten transfers to the backend run at once.
    std::array<QNetworkAccessManager, 2> m_networks;
    QNetworkAccessManager& leastBusyNetwork();
    platform::TransferConfiguration m_config;
    RequestAuthorizer m_authorizer;
    QHash<QString, Callbacks> m_callbacks;
    // Tasks not final yet, in the order they were enqueued.
    QHash<QString, platform::TransferRecord> m_active;
    QStringList m_order;
    std::map<QString, std::unique_ptr<Attempt>> m_running;
    std::map<QString, std::unique_ptr<QTimer>> m_retryTimers;
    QSet<QString> m_delivering;
    // A final state of a newer task of an id whose earlier report is still
    // being delivered: reported right after it.
    QHash<QString, platform::TransferRecord> m_finalAfterDelivery;
    bool m_resumed = false;
    // stop() was called: nothing runs or is reported any more.
    bool m_stopped = false;
    // stop() has returned: the store and the files belong to another driver.
    bool m_settled = false;
    std::chrono::milliseconds m_retryBase{1000};
};

// The queue of the application documents folder ("transfer_tasks.db").
std::shared_ptr<platform::TransferQueue> createSystemTransferQueue();

} // namespace yorv::plugins
