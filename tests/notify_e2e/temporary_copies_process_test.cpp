// The temporary folder of one data folder, shared by the window, a wake-up
// run and a second start of the real program: only the process that drives
// the transfers sweeps it, and only of copies older than itself. What runs
// killed part-way left half-written in the program's own folders goes at
// the next start, but never a file a live process still writes.

#include "platform/temporary_files.h"
#include "tests/support/helper_process.h"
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
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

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

// A live writer of another process: keeps the file named in
// YORV_HELD_FILE open and marked as its own until it is killed, and says so
// by making YORV_HELD_SAID.
YORV_TEST_HELPER(holdTemporary, "hold-temporary")
{
    QFile file(qEnvironmentVariable("YORV_HELD_FILE"));
    if (!file.open(QIODevice::ReadWrite))
        return 1;
    yorv::platform::TemporaryFiles::markOwned(file.handle());
    QFile said(qEnvironmentVariable("YORV_HELD_SAID"));
    if (!said.open(QIODevice::WriteOnly))
        return 2;
    said.close();
    while (std::getchar() != EOF) {
    }
    return 0;
}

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

TEST(TemporaryCopiesProcessTest, WhatKilledRunsLeftHalfWrittenGoesAtTheNextStartButNotWhatALiveRunWrites)
{
    LocalBackendProcess backend;
    ASSERT_TRUE(backend.start()) << backend.errorText().toStdString();
    MessengerProcess ann;
    QTemporaryDir downloads;
    ASSERT_TRUE(downloads.isValid());
    ann.setEnvironment(QStringLiteral("YORV_DOWNLOADS_DIR"), downloads.path());
    const QString home = ann.dataHome();
    const QDateTime hoursAgo = QDateTime::currentDateTime().addSecs(-7200);
    struct Planted {
        QString path;
        bool goes;
    };
    const QList<Planted> planted = {
        {home + QStringLiteral("/.preferences.json.tmp-Ab12Cd"), true},
        {home + QStringLiteral("/.secure_storage.vault.tmp-Ef34Gh"), true},
        {home + QStringLiteral("/avatar_cache/.avatar_u1.jpg.tmp-Ij56Kl"), true},
        {home + QStringLiteral("/voice_messages/.voice_m1.m4a.tmp-Mn78Op"), true},
        {home + QStringLiteral("/temp_downloads/m2.part"), true},
        {downloads.filePath(QStringLiteral(".yorv-Qr90St.part")), true},
        // Kept files, and a received document that may be named anything.
        {home + QStringLiteral("/voice_messages/voice_m1.m4a"), false},
        {home + QStringLiteral("/cached_documents/doc_m3_notes.tmp-abc123"), false},
        {downloads.filePath(QStringLiteral("holiday.part")), false},
    };
    for (const Planted& p : planted) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(p.path).path()));
        ASSERT_TRUE(writeCopy(p.path, hoursAgo)) << p.path.toStdString();
    }
    // Written now by a live run beside the window (a wake-up run, say).
    const QString held = home + QStringLiteral("/video_messages/.video_m4.mp4.tmp-Uv12Wx");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(held).path()));
    ASSERT_TRUE(writeCopy(held, hoursAgo));
    QTemporaryDir told;
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("YORV_HELD_FILE"), held);
    environment.insert(QStringLiteral("YORV_HELD_SAID"), told.filePath(QStringLiteral("held")));
    const std::unique_ptr<QProcess> writer = yorv::test::startHelper(QStringLiteral("hold-temporary"), environment);
    ASSERT_TRUE(waitUntil([&] {
        return QFile::exists(told.filePath(QStringLiteral("held"))) || writer->state() == QProcess::NotRunning;
    }));
    ASSERT_EQ(writer->state(), QProcess::Running);

    ASSERT_TRUE(ann.start(backend.url(), backend.anonKey())) << ann.errorText().toStdString();
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Sign In"), std::chrono::seconds(60))) << ann.output().right(4000).toStdString();
    ASSERT_TRUE(waitUntil([&] { return ann.output().contains(QStringLiteral("🧹 STARTUP CLEANUP: Removed 6 files")); },
                          std::chrono::seconds(60)))
        << ann.output().right(6000).toStdString();
    for (const Planted& p : planted)
        EXPECT_EQ(QFile::exists(p.path), !p.goes) << p.path.toStdString();
    EXPECT_TRUE(QFile::exists(held));

    // Once its writer is gone it is a leftover too: the next start takes it.
    writer->kill();
    ASSERT_TRUE(writer->waitForFinished(30000));
    ann.stop();
    ASSERT_TRUE(ann.start(backend.url(), backend.anonKey())) << ann.errorText().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(held); }, std::chrono::seconds(60))) << ann.output().right(6000).toStdString();
}
