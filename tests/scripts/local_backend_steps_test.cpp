// scripts/run starts the local backend through scripts/lib/local_backend.sh:
// whatever the user's umask, and over a folder an older run left open, the
// data folder, its log and the key file end up the user's alone, and the
// log holds no part of the service role key.
#include "tests/support/build_paths.h"
#include "tests/support/file_listing.h"
#include "tests/support/file_modes.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

namespace yorv::test {
namespace {

const QString kSteps = yorv::test::sourceDir() + QStringLiteral("/scripts/lib/local_backend.sh");

// The script's steps in a shell of their own under an open umask; the
// server it starts is ended by its id.
class LocalBackendStepsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (m_serverPid > 0)
            ::kill(static_cast<pid_t>(m_serverPid), SIGTERM);
        if (m_shell.state() != QProcess::NotRunning && !m_shell.waitForFinished(20000)) {
            m_shell.kill();
            m_shell.waitForFinished(10000);
        }
    }

    // Runs the steps; true once the shell reported the server's id and address.
    bool startSteps(const QString& data)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("YORV_LOCAL_BACKEND_LOG"), QStringLiteral("1"));
        m_shell.setProcessEnvironment(environment);
        m_shell.start(QStringLiteral("bash"),
                      {QStringLiteral("-c"),
                       QStringLiteral("umask 000; source \"$1\"; "
                                      "trap '[ -n \"${local_backend_pid:-}\" ] && kill \"$local_backend_pid\"' EXIT; "
                                      "start_local_backend \"$2\" \"$3\" 0 || exit 1; "
                                      "echo \"started pid=$local_backend_pid url=$local_backend_url\"; "
                                      "wait \"$local_backend_pid\""),
                       QStringLiteral("steps"), kSteps, LocalBackendProcess::programPath(), data});
        static const QRegularExpression started(QStringLiteral(R"(started pid=(\d+) url=(\S+))"));
        QByteArray seen;
        const bool reported = waitUntil([&] {
            seen += m_shell.readAllStandardOutput();
            const auto match = started.match(QString::fromUtf8(seen));
            if (match.hasMatch()) {
                m_serverPid = match.captured(1).toLongLong();
                m_url = match.captured(2);
            }
            return match.hasMatch() || m_shell.state() == QProcess::NotRunning;
        }, std::chrono::seconds(60));
        m_output = QString::fromUtf8(seen + m_shell.readAllStandardError());
        return reported && m_serverPid > 0;
    }

    int get(const QString& path)
    {
        QNetworkAccessManager network;
        QNetworkReply* reply = network.get(QNetworkRequest(QUrl(m_url + path)));
        waitUntil([reply] { return reply->isFinished(); });
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        delete reply;
        return status;
    }

    QProcess m_shell;
    qint64 m_serverPid = 0;
    QString m_url;
    QString m_output;
};

TEST_F(LocalBackendStepsTest, TheFolderTheLogAndTheKeyFileAreTheUsersAloneAndTheLogHoldsNoKey)
{
    QTemporaryDir parent;
    ASSERT_TRUE(parent.isValid());
    const QString data = parent.filePath(QStringLiteral("local backend"));   // a space, as a project path may have
    ASSERT_TRUE(QDir().mkpath(data));
    QFile oldLog(data + QStringLiteral("/server.log"));
    ASSERT_TRUE(oldLog.open(QIODevice::WriteOnly));
    oldLog.write("yorv_local_backend listening url=http://127.0.0.1:1 anon_key=a service_key=b\n");
    oldLog.close();
    ::chmod(QFile::encodeName(data).constData(), 0755);
    ::chmod(QFile::encodeName(oldLog.fileName()).constData(), 0644);

    ASSERT_TRUE(startSteps(data)) << m_output.toStdString();
    const QString keyFile = data + QStringLiteral("/service_role_key");
    const QString key = QString::fromUtf8(readAll(keyFile).trimmed());
    ASSERT_EQ(key.split(u'.').size(), 3);
    // The key works, carried in the address, and the request is logged.
    EXPECT_EQ(get(QStringLiteral("/rest/v1/profiles?select=id&apikey=") + key), 200);
    ASSERT_TRUE(waitUntil([&] { return readAll(data + QStringLiteral("/server.log")).contains("GET /rest/v1/profiles 200"); }))
        << readAll(data + QStringLiteral("/server.log")).toStdString();

    const QByteArray log = readAll(data + QStringLiteral("/server.log"));
    EXPECT_TRUE(log.contains("service_key_file=" + QFile::encodeName(keyFile))) << log.toStdString();
    for (const QString& part : key.split(u'.').mid(1))
        EXPECT_FALSE(log.contains(part.toUtf8())) << log.toStdString();
    EXPECT_EQ(modeOf(data), 0700);
    EXPECT_EQ(modeOf(data + QStringLiteral("/server.log")), 0600);
    EXPECT_EQ(modeOf(keyFile), 0600);
    EXPECT_EQ(entriesOpenToOthers(data).join(u'\n').toStdString(), "");
}

} // namespace
} // namespace yorv::test
