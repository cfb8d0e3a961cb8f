/*
 * Runs a peer program as a child process and talks to it in lines: commands go to its stdin,
 * answers on stdout are matched by prefix, and stderr gathers in a bounded log. A successful start
 * comes first, since it takes the user id from the ready line. The command methods all end in
 * waitForLine, which keeps unmatched lines queued for later calls.
 */
#include "e2e_peer_process.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTest>

namespace yorv::test {

E2ePeer::E2ePeer(QString username, QString dataDir) : m_username(std::move(username)), m_dataDir(std::move(dataDir)) {}

E2ePeer::~E2ePeer()
{
    stop();
}

bool E2ePeer::start(const QString& url, const QString& anonKey)
{
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("YORV_DATA_HOME"), m_dataDir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_process->setProcessEnvironment(env);
    // The process is also the context object, so the connection ends with it and restarts do not
    // stack handlers.
    QObject::connect(m_process.get(), &QProcess::readyReadStandardError, m_process.get(), [this] {
        m_log += QString::fromUtf8(m_process->readAllStandardError());
        if (m_log.size() > 200000)
            m_log = m_log.right(100000);
    });
    // Lines left from an earlier run could otherwise answer this run's waits; the log is kept
    // across restarts.
    m_pending.clear();
    m_process->start(QStringLiteral(YORV_E2E_PEER),
                     {QStringLiteral("--url"), url, QStringLiteral("--anon-key"), anonKey, QStringLiteral("--username"),
                      m_username, QStringLiteral("--password"), QStringLiteral("secret-pass"), QStringLiteral("--data"),
                      m_dataDir});
    if (!m_process->waitForStarted(10000))
        return false;
    const QString ready = waitForLine(QStringLiteral("ready "), 60000);
    if (ready.isEmpty())
        return false;
    m_userId = ready.mid(6).trimmed();
    return true;
}

void E2ePeer::stop()
{
    if (!m_process)
        return;
    if (m_process->state() == QProcess::Running) {
        m_process->write("stop\n");
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
}

bool E2ePeer::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QString E2ePeer::waitForLine(const QString& prefix, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        while (m_process->canReadLine())
            m_pending.append(QString::fromUtf8(m_process->readLine()).trimmed());
        for (qsizetype i = 0; i < m_pending.size(); ++i) {
            if (m_pending.at(i).startsWith(prefix))
                return m_pending.takeAt(i);
            // Error lines ahead of a match move to the log. The i-- offsets the loop's ++i: after
            // index 2 is removed, index 2 is looked at again, now holding the next line.
            if (m_pending.at(i).startsWith(QLatin1String("error "))) {
                m_log += QStringLiteral("\n[peer] ") + m_pending.at(i);
                m_pending.removeAt(i--);
            }
        }
        // Tested after the scan, so lines already read still count once the process has ended.
        if (m_process->state() != QProcess::Running)
            return {};
        // Runs the event loop, so QProcess can take in output and the stderr handler can fire.
        QTest::qWait(10);
    }
    return {};
}

QString E2ePeer::command(const QString& line, const QString& answerPrefix, int timeoutMs)
{
    if (!isRunning())
        return {};
    m_process->write((line + QLatin1Char('\n')).toUtf8());
    return waitForLine(answerPrefix, timeoutMs);
}

int E2ePeer::burst(const QString& conversation, int count, const QString& prefix, int timeoutMs)
{
    const QString answer = command(QStringLiteral("burst %1 %2 %3").arg(conversation).arg(count).arg(prefix),
                                   QStringLiteral("burst "), timeoutMs);
    bool valid = false;
    // "burst 620" gives 620; an empty answer fails the conversion and gives -1, distinct from a
    // count of 0.
    const int stored = answer.mid(6).trimmed().toInt(&valid);
    return valid ? stored : -1;
}

QJsonArray E2ePeer::rows()
{
    const QString answer = command(QStringLiteral("dump"), QStringLiteral("rows "));
    // An empty answer parses to a null document, hence an empty array, just like an empty store.
    return QJsonDocument::fromJson(answer.mid(5).toUtf8()).array();
}

QJsonObject E2ePeer::row(const QString& messageId)
{
    for (const QJsonValue& value : rows())
        if (value.toObject().value(QStringLiteral("id")).toString() == messageId)
            return value.toObject();
    return {};
}

} // namespace yorv::test
