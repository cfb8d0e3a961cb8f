/*
 * Runs the backend server as a child process for a test: start() launches it, waits for the line
 * that announces its address and keys, and stores what that line says. The restarts stop the
 * server and go through start() again with the remembered data folder. stop() ends the process and
 * clears the address, which is how start() can tell a new announcement from an old one. Standard
 * error is drained into one growing text, and requestCount() searches that.
 */
#include "tests/support/local_backend_process.h"

#include "tests/support/build_paths.h"

#include <QUrl>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <signal.h>

namespace yorv::test {

namespace {
// Applied twice in start(), to the launch and then to the announcement, so a failing start can
// take up to 60 s.
constexpr int kStartDeadlineMs = 30000;
}

LocalBackendProcess::LocalBackendProcess() = default;

LocalBackendProcess::~LocalBackendProcess()
{
    // Gives the server a SIGTERM and time to end before QProcess's destructor would kill it, and
    // before m_ownedDir removes the folder it writes to.
    stop();
}

QString LocalBackendProcess::programPath()
{
    // A variable set to nothing counts as unset. A program given with setProgram() goes before
    // both choices.
    const QString fromEnv = qEnvironmentVariable("YORV_LOCAL_BACKEND");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return buildDir() + QStringLiteral("/yorv_local_backend");
}

QString LocalBackendProcess::databasePath() const
{
    return QDir(m_dataDir).filePath(QStringLiteral("backend.db"));
}

bool LocalBackendProcess::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

bool LocalBackendProcess::start(const QStringList& extraArguments, const QString& dataDir)
{
    stop();
    if (dataDir.isEmpty()) {
        // Made once for this object, so a later start() without a folder finds the earlier data
        // again.
        if (!m_ownedDir) {
            m_ownedDir = std::make_unique<QTemporaryDir>();
        }
        m_dataDir = m_ownedDir->path();
    } else {
        m_dataDir = dataDir;
    }
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    QStringList arguments{QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--port"), QStringLiteral("0"),
                          QStringLiteral("--data"), m_dataDir};
    arguments += extraArguments;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Suites and benches sign up far more accounts from loopback than the
    // server's per-address limit lets one machine: unless a test sets its
    // own (here or with --sign-up-limit), the limit is out of their way.
    if (!environment.contains(QStringLiteral("YORV_SIGN_UP_LIMIT")))
        environment.insert(QStringLiteral("YORV_SIGN_UP_LIMIT"), QStringLiteral("1000000"));
    // Inserted after the default limit, so that a test's own value replaces it as well as an
    // inherited one.
    environment.insert(m_environment);
    if (m_logRequests)
        environment.insert(QStringLiteral("YORV_LOCAL_BACKEND_LOG"), QStringLiteral("1"));
    m_process->setProcessEnvironment(environment);
    // Counts start from zero for each server run.
    m_requestLog.clear();
    const QString program = m_program.isEmpty() ? programPath() : m_program;
    m_process->start(program, arguments);
    if (!m_process->waitForStarted(kStartDeadlineMs)) {
        m_error = QStringLiteral("could not start %1: %2").arg(program, m_process->errorString());
        return false;
    }
    // The server announces itself with one line, which names the file that
    // holds the service role key (the key itself is never printed):
    // "yorv_local_backend listening url=<address> anon_key=<key> service_key_file=<path>"
    static const QRegularExpression announce(
        QStringLiteral(R"(listening url=(\S+) anon_key=(\S+) service_key_file=([^\n]+)\n)"));
    QByteArray seen;
    m_serviceKey.clear();
    const bool announced = QTest::qWaitFor([&] {
        // Output can arrive in pieces, so it is gathered; the pattern needs the closing newline
        // and cannot match half a path.
        seen += m_process->readAllStandardOutput();
        const auto match = announce.match(QString::fromUtf8(seen));
        // A server that has died also ends the wait with true; m_url is then still empty, which
        // the check below catches.
        if (!match.hasMatch())
            return m_process->state() != QProcess::Running;
        m_startLine = QString::fromUtf8(seen).trimmed();
        m_url = match.captured(1);
        m_anonKey = match.captured(2);
        m_serviceKeyFile = match.captured(3);
        QFile keyFile(m_serviceKeyFile);
        if (keyFile.open(QIODevice::ReadOnly))
            m_serviceKey = QString::fromUtf8(keyFile.readAll().trimmed());
        return true;
    }, kStartDeadlineMs);
    if (!announced || m_url.isEmpty()) {
        // The error output has to be read before stop() destroys the process object.
        m_error = QStringLiteral("local backend did not announce its address; stderr: %1")
                      .arg(QString::fromUtf8(m_process->readAllStandardError()));
        stop();
        return false;
    }
    if (m_serviceKey.isEmpty()) {
        m_error = QStringLiteral("cannot read the service key from ") + m_serviceKeyFile;
        stop();
        return false;
    }
    return true;
}

QString LocalBackendProcess::errorOutput()
{
    // Reading empties the process's buffer, hence the stored copy. Text not fetched before stop()
    // is lost with the process.
    if (m_process)
        m_requestLog += QString::fromUtf8(m_process->readAllStandardError());
    return m_requestLog;
}

int LocalBackendProcess::requestCount(const QString& method, const QString& pathPrefix)
{
    // Called only to bring m_requestLog up to date. For "GET" and "/rest", lines starting
    // "yorv_local_backend: GET /rest" count.
    errorOutput();
    const QString start = QStringLiteral("yorv_local_backend: ") + method + QLatin1Char(' ') + pathPrefix;
    int count = 0;
    for (const QString& line : m_requestLog.split(QLatin1Char('\n')))
        if (line.startsWith(start))
            ++count;
    return count;
}

bool LocalBackendProcess::restart(const QStringList& extraArguments)
{
    const QString dir = m_dataDir;
    stop();
    return start(extraArguments, dir);
}

qint64 LocalBackendProcess::pid() const
{
    return m_process ? m_process->processId() : 0;
}

void LocalBackendProcess::killHard()
{
    // An ended process has the id 0, and kill() with 0 would signal the test's own process group.
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(m_process->processId()), SIGKILL);
    m_process->waitForFinished(10000);
    m_process.reset();
    m_url.clear();
}

bool LocalBackendProcess::restartOnSamePort()
{
    const QString url = m_lastUrl.isEmpty() ? m_url : m_lastUrl;
    const int port = QUrl(url).port();
    // QUrl gives -1 when the address is empty or names no port.
    if (port <= 0) {
        m_error = QStringLiteral("no earlier port to start on");
        return false;
    }
    const QString dir = m_dataDir;
    stop();
    // The last --port given wins.
    return start({QStringLiteral("--port"), QString::number(port)}, dir);
}

void LocalBackendProcess::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(m_process->processId()), SIGTERM);
        // The server gets ten seconds to close down by itself before it is killed.
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(10000);
        }
    }
    m_process.reset();
    // A start that got no address leaves the last known one in place.
    if (!m_url.isEmpty())
        m_lastUrl = m_url;
    m_url.clear();
}

} // namespace yorv::test
