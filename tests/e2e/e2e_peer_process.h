#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace yorv::test {

// One yorv_e2e_peer process with its own data folder, driven by line
// commands. Ended by its id when the object goes.
class E2ePeer {
public:
    E2ePeer(QString username, QString dataDir);
    ~E2ePeer();

    // Starts the peer against the backend and waits for its "ready" line.
    bool start(const QString& url, const QString& anonKey);
    void stop();
    bool isRunning() const;

    // Sends one command and waits for the first answer line with the prefix.
    QString command(const QString& line, const QString& answerPrefix, int timeoutMs = 30000);
    // count texts "<prefix> 0" .. "<prefix> count-1" into the conversation in
    // bulk (the peer's "burst" command); the number the backend took, -1
    // when the peer gave no answer within timeoutMs.
    int burst(const QString& conversation, int count, const QString& prefix, int timeoutMs = 300000);
    // The rows of its local store, oldest first.
    QJsonArray rows();
    QJsonObject row(const QString& messageId);

    const QString& userId() const { return m_userId; }
    const QString& username() const { return m_username; }
    QString log() const { return m_log; }

private:
    QString waitForLine(const QString& prefix, int timeoutMs = 30000);

    QString m_username;
    QString m_dataDir;
    QString m_userId;
    std::unique_ptr<QProcess> m_process;
    QStringList m_pending;
    QString m_log;
};

} // namespace yorv::test
