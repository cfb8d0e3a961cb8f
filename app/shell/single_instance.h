#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

// One messenger per data folder. The window that runs on a folder holds its
// instance lock ("messenger.lock") and listens on a local socket inside the
// folder, private to the user. A later start on the same folder hands its
// command-line files over through that socket and ends; the running window
// offers them and raises itself. A lock or socket left by a killed
// messenger does not stop the next start.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        primary,    // this process is the folder's messenger and listens
        handedOver, // another one runs and took the files
        failed      // another one holds the folder but does not answer
    };

    static constexpr int kAnswerWaitMs = 5000;
    static constexpr int kClaimWaitMs = 10000;
    static constexpr int kMaxFiles = 64;
    static constexpr int kMaxPathLength = 4096;
    static constexpr qint64 kMaxMessageBytes = 1024 * 1024;

    // Claims the data folder for this start, or hands the arguments (paths
    // or file addresses) to the messenger that runs on it. Blocks for at
    // most a few seconds.
    static Claim claim(const QStringList& arguments, QString* failure = nullptr);
    // The primary's listener; null in any other process.
    static SingleInstance* instance();
    // Whether a window holds the data folder now (for background runs,
    // which never claim it).
    static bool isClaimedElsewhere();
    // Ends the claim (tests).
    static void release();

    // Where the running messenger listens for the data folder.
    static QString socketName(const QString& dataDir);
    static QString lockPath(const QString& dataDir);

    ~SingleInstance() override;

signals:
    // A later start handed these absolute paths over (maybe none).
    void filesHandedOver(const QStringList& paths);

private:
    SingleInstance(std::unique_ptr<QLockFile> lock, QString name);
    bool listen(QString* failure);
    void accept();
    void read(QLocalSocket* socket);

    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QLocalServer> m_server;
    QString m_name;
};
