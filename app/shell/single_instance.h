#pragma once

#include "shell/startup_failure_view.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalServer;
class QLocalSocket;
class FolderSocketAddress;
namespace yorv::platform {
class FileLock;
}

// One messenger per data folder. The window that runs on a folder holds its
// instance lock ("messenger.lock", held by the kernel, so a killed window
// leaves nothing that blocks) and listens on a local socket inside the
// folder, which is the user's alone. A later start on the same folder hands
// its command-line files over through that socket and ends; the running
// window offers them and raises itself. A later start that finds nobody
// answering tries the lock again: the window may just have closed.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        primary,    // this process is the folder's messenger and listens
        handedOver, // another one runs and took the files
        failed      // another one holds the folder and cannot take them
    };

    static constexpr int kAnswerWaitMs = 5000;
    static constexpr int kClaimWaitMs = 10000;
    static constexpr int kMaxFiles = 64;
    static constexpr int kMaxPathLength = 4096;
    static constexpr int kMaxIdLength = 64;
    static constexpr qint64 kMaxMessageBytes = 1024 * 1024;
    // Hand-overs kept while the window starts and nothing takes them yet.
    static constexpr int kMaxWaiting = 16;

    // Claims the data folder for this start, or hands the arguments (paths
    // or file addresses) to the messenger that runs on it. Blocks for at
    // most a few seconds.
    // On failure: why, and what a person can do about it.
    static Claim claim(const QStringList& arguments, QString* failure = nullptr,
                       StartupFailureView::Cause* failureCause = nullptr);
    // The primary's listener; null in any other process.
    static SingleInstance* instance();
    // Whether a window that drives, or is about to drive, the data folder's
    // transfers runs now (for background runs, which never claim the
    // folder). Asked without taking any lock, so that asking never makes
    // another start believe a window runs.
    static bool isClaimedElsewhere();
    // Ends the claim: stops listening, then frees the folder.
    static void release();

    // The socket's place, inside the data folder. A process reaches it by a
    // shorter name when this one is too long for a socket address.
    static QString socketName(const QString& dataDir);
    static QString lockPath(const QString& dataDir);
    // Held by a window from the moment it means to drive the transfers.
    static QString transfersLockPath(const QString& dataDir);

    // The window's start-up got as far as the transfers: background runs
    // leave them to it from now on (one that drives them hands them over).
    void claimTransfers();
    // The window's start-up failed: later starts are refused with the
    // reason, and show their own window; background runs drive the
    // transfers, as no window does.
    void refuseHandOvers(const QString& reason, StartupFailureView::Cause cause = StartupFailureView::Cause::Other);
    // The window is closing: a later start finds nobody and takes the
    // folder once it is free.
    void stopListening();

    ~SingleInstance() override;

signals:
    // A later start handed these absolute paths over (maybe none). What
    // arrives before anything is connected here waits for the first
    // receiver.
    void filesHandedOver(const QStringList& paths);

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    SingleInstance(std::unique_ptr<yorv::platform::FileLock> lock, QString dataDir);
    bool listen(QString* failure);
    void accept();
    void read(QLocalSocket* socket);
    // Why this hand-over is refused; empty when it is taken.
    QString take(const QString& id, const QStringList& paths);
    void deliverWaiting();
    bool hasReceiver() const;

    std::unique_ptr<yorv::platform::FileLock> m_lock;
    std::unique_ptr<yorv::platform::FileLock> m_transfersLock;
    std::unique_ptr<QLocalServer> m_server;
    std::unique_ptr<FolderSocketAddress> m_address;
    QString m_dataDir;
    QString m_refusal;
    StartupFailureView::Cause m_refusalCause = StartupFailureView::Cause::Other;
    QList<QStringList> m_waiting;
    // Ids of recent hand-overs: a later start that asks again after a slow
    // answer is not offered twice.
    QStringList m_recentIds;
};
