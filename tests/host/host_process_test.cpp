// The real program, started as users start it, from a folder of its own
// with the stand-in application in data/app.so.

#include "tests/host/host_test_support.h"

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The defaults describe a failed run, so a program that never started cannot pass for one that
// exited with 0.
struct RunResult {
    bool finished = false;
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QJsonObject record;
    QString errorOutput;
};

class HostProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
        // folder or program.
        ASSERT_TRUE(m_dir.isValid());
        m_program = m_dir.filePath(QStringLiteral("yorv_messenger"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(YORV_MESSENGER_PROGRAM), m_program));
        QFile::setPermissions(m_program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Kept out of SetUp so that a test can also run the program with no application beside it.
    void installApplication()
    {
        ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("data")));
        ASSERT_TRUE(QFile::copy(QStringLiteral(YORV_TEST_APP_DATA "/app.so"), m_dir.filePath(QStringLiteral("data/app.so"))));
    }

    // Blocks until the program ends or 60 seconds pass after its start. Tests should check
    // finished first, since the other fields mean little without it.
    RunResult run(const QStringList& arguments, const QProcessEnvironment& extra = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Goes over the inherited environment but under the fixed values below: a test can add
        // QT_SCALE_FACTOR, while a YORV_COLOR_SCHEME passed here would be overwritten.
        environment.insert(extra);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("YORV_DATA_HOME"), m_dir.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("YORV_TEST_ENTRY_RECORD"), recordPath());
        environment.insert(QStringLiteral("YORV_TEST_CLOSE_WINDOW"), QStringLiteral("1"));
        environment.insert(QStringLiteral("YORV_COLOR_SCHEME"), QStringLiteral("dark"));

        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(m_dir.path());
        process.start(m_program, arguments);
        RunResult result;
        if (!process.waitForStarted(30000))
            return result;
        result.finished = process.waitForFinished(60000);
        if (!result.finished) {
            process.kill();
            // Waits again after the kill so that the process has ended before its output and
            // record are read; finished stays false, which still marks the run as timed out.
            process.waitForFinished(10000);
        }
        result.exitCode = process.exitCode();
        result.exitStatus = process.exitStatus();
        result.errorOutput = QString::fromLocal8Bit(process.readAllStandardError());
        // A missing record reads as an empty object, not as an error, so tests must tell an absent
        // key from a default value.
        result.record = yorv::test::readRecord(recordPath());
        return result;
    }

    QString recordPath() const { return m_dir.filePath(QStringLiteral("record.json")); }

    // GoogleTest builds a new fixture for each test, so a record from one test is never read by
    // another.
    QTemporaryDir m_dir;
    QString m_program;
};

TEST_F(HostProcessTest, ArgumentsReachTheEntryInOrderAndClosingExitsZero)
{
    installApplication();
    const RunResult result = run({QStringLiteral("a"), QStringLiteral("ü")});
    ASSERT_TRUE(result.finished) << result.errorOutput.toStdString();
    EXPECT_EQ(result.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
    // Comparing whole arrays checks the order and also that the program's own path is not passed
    // on.
    EXPECT_EQ(result.record.value("arguments").toArray(), (QJsonArray{QStringLiteral("a"), QStringLiteral("ü")}));
    EXPECT_TRUE(result.record.value("argvTerminated").toBool());
}

TEST_F(HostProcessTest, WithoutArgumentsTheEntryGetsAnEmptyList)
{
    installApplication();
    const RunResult result = run({});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0);
    // An absent key would also convert to an empty array, so its presence has to be checked before
    // the emptiness.
    ASSERT_TRUE(result.record.contains("arguments"));
    EXPECT_TRUE(result.record.value("arguments").toArray().isEmpty());
}

TEST_F(HostProcessTest, WindowIsTitledPlacedAndHiddenUntilTheFirstFrame)
{
    installApplication();
    const RunResult result = run({});
    ASSERT_TRUE(result.finished);
    // The fallback of true makes a record without this key fail instead of looking like a hidden
    // window.
    EXPECT_FALSE(result.record.value("windowVisibleAtEntry").toBool(true));
    const QJsonObject shown = result.record.value("shown").toObject();
    EXPECT_EQ(shown.value("title").toString(), QStringLiteral("yorv messenger"));
    EXPECT_EQ(shown.value("x").toInt(), 10);
    EXPECT_EQ(shown.value("y").toInt(), 10);
    EXPECT_EQ(shown.value("width").toInt(), 1280);
    EXPECT_EQ(shown.value("height").toInt(), 720);
    // Matches the YORV_COLOR_SCHEME value that run() sets for the process.
    EXPECT_EQ(shown.value("frameColorScheme").toString(), QStringLiteral("dark"));
}

TEST_F(HostProcessTest, LogicalPixelsScaleWithTheScreen)
{
    installApplication();
    QProcessEnvironment scaled;
    scaled.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("1.5"));
    const RunResult result = run({}, scaled);
    ASSERT_TRUE(result.finished);
    const QJsonObject shown = result.record.value("shown").toObject();
    const double ratio = shown.value("devicePixelRatio").toDouble();
    EXPECT_DOUBLE_EQ(ratio, 1.5);
    // The logical geometry is the same as without scaling and only the ratio changes: 10 * 1.5 =
    // 15, 1280 * 1.5 = 1920 and 720 * 1.5 = 1080.
    EXPECT_EQ(qRound(shown.value("x").toInt() * ratio), 15);
    EXPECT_EQ(qRound(shown.value("y").toInt() * ratio), 15);
    EXPECT_EQ(qRound(shown.value("width").toInt() * ratio), 1920);
    EXPECT_EQ(qRound(shown.value("height").toInt() * ratio), 1080);
}

TEST_F(HostProcessTest, MissingApplicationLibraryExitsOne)
{
    const RunResult result = run({QStringLiteral("a")});
    ASSERT_TRUE(result.finished);
    // Tells an orderly exit with code 1 from a crash, which the code alone would not show.
    EXPECT_EQ(result.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(result.exitCode, 1);
    // The folder is new, so a record here could only come from this run, and its absence shows
    // that no entry wrote one.
    EXPECT_FALSE(QFile::exists(recordPath()));
}

} // namespace
