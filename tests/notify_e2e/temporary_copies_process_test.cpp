// The temporary folder of one data folder, shared by the window, a wake-up
// run and a second start of the real program: only the process that drives
// the transfers sweeps it, and only of copies older than itself.

#include "tests/support/local_backend_process.h"
#include "tests/support/messenger_process.h"
#include "tests/support/wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::waitUntil;

bool writeCopy(const QString& path, const QDateTime& modified)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("a re-encoded picture") <= 0 || !file.flush())
        return false;
    return file.setFileTime(modified, QFileDevice::FileModificationTime);
}

struct FolderRun {
    bool finished = false;
    int exitCode = -1;
    QString output;
};

// One more run of the program on the messenger's data folder; ended by its
// id when it outlives the deadline.
FolderRun runOnFolder(const MessengerProcess& messenger, const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("YORV_DATA_HOME"), messenger.dataHome());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("YORV_DEVELOPER_LOG"), QStringLiteral("1"));
    environment.remove(QStringLiteral("YORV_UI_DRIVER"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(messenger.programPath(), arguments);
    FolderRun run;
    run.finished = process.waitForStarted(20000) && process.waitForFinished(90000);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(10000);
    }
    run.exitCode = process.exitCode();
    run.output = QString::fromUtf8(process.readAll());
    return run;
}

QStringList wakeUp()
{
    const QJsonObject data{{QStringLiteral("type"), QStringLiteral("unknown")}};
    return {QStringLiteral("--push-wake"), QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact))};
}

const QString kRemoved = QStringLiteral("🧹 TEMP: Removed 1 copies left by earlier runs");

} // namespace

TEST(TemporaryCopiesProcessTest, OnlyTheDriverSweepsAndOnlyCopiesOlderThanItself)
{
    LocalBackendProcess backend;
    ASSERT_TRUE(backend.start()) << backend.errorText().toStdString();
    MessengerProcess ann;
    const QString tmp = ann.dataHome() + QStringLiteral("/tmp");
    ASSERT_TRUE(QDir().mkpath(tmp));
    const QDateTime now = QDateTime::currentDateTime();
    // Left by a run that ended; made by a process that runs now and started
    // after this window (its time is later than the window's start).
    const QString leftOver = tmp + QStringLiteral("/compressed_a1_left.jpg");
    const QString anotherProcesses = tmp + QStringLiteral("/compressed_b2_in_use.jpg");
    ASSERT_TRUE(writeCopy(leftOver, now.addSecs(-7200)));
    ASSERT_TRUE(writeCopy(anotherProcesses, now.addSecs(7200)));

    ASSERT_TRUE(ann.start(backend.url(), backend.anonKey())) << ann.errorText().toStdString();
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Sign In"), std::chrono::seconds(60))) << ann.output().right(4000).toStdString();
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(leftOver); }, std::chrono::seconds(60)))
        << ann.output().right(6000).toStdString();
    EXPECT_TRUE(QFile::exists(anotherProcesses));
    EXPECT_TRUE(waitUntil([&] { return ann.output().contains(kRemoved); })) << ann.output().right(6000).toStdString();

    // A copy the window makes now; a wake-up run and a second start beside
    // the window, both newer than it, drive nothing and sweep nothing.
    const QString windows = tmp + QStringLiteral("/compressed_c3_window.jpg");
    ASSERT_TRUE(writeCopy(windows, QDateTime::currentDateTime()));
    const FolderRun beside = runOnFolder(ann, wakeUp());
    ASSERT_TRUE(beside.finished && beside.exitCode == 0) << beside.output.toStdString();
    const FolderRun second = runOnFolder(ann, {});
    ASSERT_TRUE(second.finished && second.exitCode == 0) << second.output.toStdString();
    EXPECT_TRUE(QFile::exists(windows));
    EXPECT_TRUE(QFile::exists(anotherProcesses));
    EXPECT_FALSE(beside.output.contains(QStringLiteral("🧹 TEMP:"))) << beside.output.toStdString();

    // With the window gone, a wake-up run drives, and sweeps what the window
    // left; the copy newer than it stays.
    ann.stop();
    const FolderRun alone = runOnFolder(ann, wakeUp());
    ASSERT_TRUE(alone.finished && alone.exitCode == 0) << alone.output.toStdString();
    EXPECT_FALSE(QFile::exists(windows)) << alone.output.toStdString();
    EXPECT_TRUE(QFile::exists(anotherProcesses));
    EXPECT_TRUE(alone.output.contains(kRemoved)) << alone.output.toStdString();
}
