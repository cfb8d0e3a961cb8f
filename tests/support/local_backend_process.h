#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace yorv::test {

// Runs yorv_local_backend on an ephemeral loopback port with its own data
// folder, for one test. The process is ended by its id when this object goes.
class LocalBackendProcess {
public:
    LocalBackendProcess();
    ~LocalBackendProcess();
    LocalBackendProcess(const LocalBackendProcess&) = delete;
    LocalBackendProcess& operator=(const LocalBackendProcess&) = delete;

    // Starts the server; an empty dataDir uses a fresh temporary folder.
    // Its sign-up limit per address is set far above what any test signs
    // up, unless the test names its own.
    // Returns false (with errorText()) when it did not report its address.
    bool start(const QStringList& extraArguments = {}, const QString& dataDir = {});
    void stop();
    // Ends the server with SIGKILL (by its id), as a crash would, and waits.
    void killHard();
    qint64 pid() const;
    // Starts again on the same data folder, on a new port.
    bool restart(const QStringList& extraArguments = {});
    // Starts again on the same data folder and the port it had, so that
    // clients made for it reach it again (a backend that went away and came
    // back). The port is free since this object held it.
    bool restartOnSamePort();

    QString url() const { return m_url; }
    QString anonKey() const { return m_anonKey; }
    // The service role key, which bypasses the row rules, as read from the
    // file the start line names.
    QString serviceKey() const { return m_serviceKey; }
    QString serviceKeyFile() const { return m_serviceKeyFile; }
    // What the server printed on its standard output up to and with the
    // line it announced itself with.
    QString startLine() const { return m_startLine; }
    QString dataDir() const { return m_dataDir; }
    // The server's own SQLite file, for tests that inspect what it stores.
    QString databasePath() const;
    QString errorText() const { return m_error; }
    // Set before start(): the server logs every request's method, path and
    // status, and requestCount() counts them.
    void setLogRequests(bool log) { m_logRequests = log; }
    // Set before start(): a variable of the server's environment.
    void setEnvironmentVariable(const QString& name, const QString& value) { m_environment.insert(name, value); }
    // Set before start(): run this program (an installed copy) instead of
    // the build's.
    void setProgram(const QString& program) { m_program = program; }
    // Requests so far with that method whose path begins with the prefix.
    int requestCount(const QString& method, const QString& pathPrefix);
    // Everything the server wrote to its standard error so far.
    QString errorOutput();
    bool isRunning() const;

    static QString programPath();

private:
    std::unique_ptr<QTemporaryDir> m_ownedDir;
    std::unique_ptr<QProcess> m_process;
    QString m_program;
    QString m_dataDir;
    QString m_url;
    QString m_lastUrl;
    QString m_anonKey;
    QString m_serviceKey;
    QString m_serviceKeyFile;
    QString m_startLine;
    QString m_error;
    QString m_requestLog;
    bool m_logRequests = false;
    QProcessEnvironment m_environment;
};

} // namespace yorv::test
