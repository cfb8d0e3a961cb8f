// The temporaries this program writes before a file takes its name: how they
// are named, how a file written by name (an encoder's output) stays under
// its temporary name until it is complete, and which leftovers a sweep may
// remove: only those no live writer of any process holds.
#include "platform/file_replacement.h"
#include "platform/temporary_files.h"

#include "tests/support/helper_process.h"
#include "tests/support/wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <utime.h>

namespace {

using yorv::platform::FileReplacement;
using yorv::platform::PendingFile;
using yorv::platform::TemporaryFiles;

// Temporaries start with a dot, and without the Hidden flag they would be left out of the list, so
// the checks for leftovers would pass unseen.
QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An existing file is emptied first and keeps its name. The tests rely on this to write into a
// temporary whose path a PendingFile gave them, as an encoder would.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Last changed an hour ago: what a run killed long before left.
void age(const QString& path)
{
    // The access and change times are both set back by 3600 seconds, so a test need not wait for a
    // file to grow old.
    const qint64 anHourAgo = QDateTime::currentSecsSinceEpoch() - 3600;
    struct utimbuf times {anHourAgo, anHourAgo};
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// Used as the limit for a sweep. Lying a minute ahead, it makes even a file written just now count
// as old, so when a file stays it is not because of its age.
QDateTime soon()
{
    return QDateTime::currentDateTimeUtc().addSecs(60);
}

// A second process writing a file through a PendingFile: once it has the
// temporary it writes the temporary's path to the file named in
// YORV_PENDING_SAID, and keeps the temporary until it is killed.
YORV_TEST_HELPER(holdPendingFile, "hold-pending-file")
{
    // The temporary exists before its path is told, so the parent test can look for it as soon as
    // it reads the path.
    PendingFile pending(qEnvironmentVariable("YORV_PENDING_TARGET"));
    writeFile(qEnvironmentVariable("YORV_PENDING_SAID"), QFile::encodeName(pending.path()));
    // Waiting on standard input keeps the object alive. A kill ends the process here without
    // running its destructor, which is how the temporary comes to be left behind.
    while (std::getchar() != EOF) {
    }
    return 0;
}

TEST(TemporaryFilesTest, OwnTemporariesAreToldApartFromEveryOtherName)
{
    // The first flag is the answer for the plain call and the second the answer when the older
    // form is allowed too. That form lacks the leading dot, as in the vault's name.
    struct Case {
        const char* name;
        bool ours;
        bool oursInTheOlderForm;
    };
    const Case cases[] = {
        {".preferences.json.tmp-AbC123", true, true},
        {".avatar_1.jpg.tmp-a1B2c3D4", true, true},
        {"secure_storage.vault.tmp-Xy12Zw", false, true},
        {"report.pdf", false, false},
        {".preferences.json.tmp-abc12", false, false},    // five letters
        {".preferences.json.tmp-abc1234", false, false},  // seven
        {".preferences.json.tmp-abc12!", false, false},
        {".tmp-abc123", false, false},                     // no name before it
        {"notes.tmp-abc123.pdf", false, false},
        {".preferences.json.tmp-", false, false},
    };
    for (const Case& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(TemporaryFiles::isTemporaryName(name), c.ours) << c.name;
        EXPECT_EQ(TemporaryFiles::isTemporaryName(name, true), c.oursInTheOlderForm) << c.name;
    }
}

TEST(TemporaryFilesTest, ATemporaryOfALongNameStaysWithinANamesBytesAndIsKnownAsOurs)
{
    // The letter é takes two bytes in UTF-8, so 200 of them make 400 bytes, more than the 255 a
    // file name may have on common Linux file systems.
    const QString target = QStringLiteral("/data/") + QString(200, QChar(0x00e9));  // 400 bytes
    const QString stem = TemporaryFiles::stemBeside(target);
    // The stem ends where the random letters go, so adding six letters gives a whole temporary
    // name.
    const QString name = QFileInfo(stem + QStringLiteral("AbC123")).fileName();
    // The limit is in bytes. A check on characters would let 200 letters through although they
    // need 400 bytes.
    EXPECT_LE(name.toUtf8().size(), 255);
    EXPECT_TRUE(name.startsWith(QLatin1Char('.')));
    EXPECT_TRUE(TemporaryFiles::isTemporaryName(name));
    // A short name with eight letters after the stem must be known as well; the name above had
    // six.
    EXPECT_TRUE(TemporaryFiles::isTemporaryName(QFileInfo(TemporaryFiles::stemBeside(QStringLiteral("/d/a.json")) + QStringLiteral("a1B2c3D4")).fileName()));
}

// Only the first of the files set up here may go. The others each break one condition: too recent,
// a link, a folder, or not there at all.
TEST(TemporaryFilesTest, ALeftoverGoesOnlyWhenItsWriterIsGoneAndItIsOlderThanTheStart)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString dead = dir.filePath(QStringLiteral(".a.json.tmp-aaaaaa"));
    writeFile(dead, "half");
    age(dead);
    const QString recent = dir.filePath(QStringLiteral(".b.json.tmp-bbbbbb"));
    writeFile(recent, "just made");
    const QString kept = dir.filePath(QStringLiteral("kept.txt"));
    writeFile(kept, "kept");
    age(kept);
    // The link has a temporary's name but points at a file that is an hour old and must be kept.
    // Removing either the link or its target would be wrong.
    const QString link = dir.filePath(QStringLiteral(".c.json.tmp-cccccc"));
    ASSERT_TRUE(QFile::link(kept, link));
    const QString folder = dir.filePath(QStringLiteral(".d.json.tmp-dddddd"));
    ASSERT_TRUE(QDir().mkpath(folder));

    EXPECT_TRUE(TemporaryFiles::removeLeftover(dead, soon()));
    // The limit lies a minute back and the file was written just now, so it is newer than the
    // limit and must stay even though nobody holds it.
    EXPECT_FALSE(TemporaryFiles::removeLeftover(recent, QDateTime::currentDateTimeUtc().addSecs(-60)));
    EXPECT_FALSE(TemporaryFiles::removeLeftover(link, soon()));
    EXPECT_FALSE(TemporaryFiles::removeLeftover(folder, soon()));
    // The answer is true only when a file was removed, so a name with nothing behind it gives
    // false.
    EXPECT_FALSE(TemporaryFiles::removeLeftover(dir.filePath(QStringLiteral(".e.json.tmp-eeeeee")), soon()));

    EXPECT_FALSE(QFile::exists(dead));
    EXPECT_EQ(readFile(recent), "just made");
    EXPECT_EQ(readFile(kept), "kept");
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST(TemporaryFilesTest, AReplacementBeingWrittenIsNeverTakenFromItsWriter)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("preferences.json"));
    writeFile(target, "old");
    FileReplacement replacement(target);
    ASSERT_EQ(replacement.write("new"), 3);
    // The temporary is found by listing the folder and taking the target away. Exactly one name
    // must be left, which also shows that the new bytes did not go straight into the target.
    QStringList temporaries = filesIn(dir.path());
    temporaries.removeAll(QStringLiteral("preferences.json"));
    ASSERT_EQ(temporaries.size(), 1);
    const QString temporary = dir.filePath(temporaries.front());
    EXPECT_TRUE(TemporaryFiles::isTemporaryName(temporaries.front()));
    // With an old date and a limit in the future, only the writer's hold on the file can keep it
    // from being removed.
    age(temporary);

    EXPECT_FALSE(TemporaryFiles::removeLeftover(temporary, soon()));
    // The commit comes after the attempt to remove the temporary, so its success shows that the
    // writer's file was still there to take the name.
    ASSERT_TRUE(replacement.commit());
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(filesIn(dir.path()), QStringList{QStringLiteral("preferences.json")});
}

TEST(TemporaryFilesTest, AFileAnotherLiveProcessWritesStaysAndGoesOnceThatProcessEnds)
{
    QTemporaryDir dir;
    // The path is told through a second folder, so that the first holds nothing but the temporary
    // and can be expected empty at the end.
    QTemporaryDir said;
    ASSERT_TRUE(dir.isValid() && said.isValid());
    const QString saidPath = said.filePath(QStringLiteral("temporary"));
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("YORV_PENDING_TARGET"), dir.filePath(QStringLiteral("voice.m4a")));
    extra.insert(QStringLiteral("YORV_PENDING_SAID"), saidPath);
    const std::unique_ptr<QProcess> writer = yorv::test::startHelper(QStringLiteral("hold-pending-file"), extra);
    // The file with the path may be absent or still empty at first, so the wait goes on until the
    // path ends in a temporary's name. It also stops when the helper has ended, so a failed start
    // doesn't use up the whole wait.
    ASSERT_TRUE(yorv::test::waitUntil(
        [&] {
            const QString told = QFile::decodeName(readFile(saidPath));
            return TemporaryFiles::isTemporaryName(QFileInfo(told).fileName()) || writer->state() == QProcess::NotRunning;
        }));
    const QString temporary = QFile::decodeName(readFile(saidPath));
    ASSERT_TRUE(QFile::exists(temporary)) << temporary.toStdString();
    // The date is set back from this process, so what protects the file below is the hold of the
    // other one and not its age.
    age(temporary);

    EXPECT_FALSE(TemporaryFiles::removeLeftover(temporary, soon()));
    EXPECT_TRUE(QFile::exists(temporary));

    // Killed part-way: its temporary stays behind, now nobody's.
    writer->kill();
    // The kernel lets go of what a process holds when it ends, so the test waits for that end
    // before it tries the removal again.
    ASSERT_TRUE(writer->waitForFinished(30000));
    ASSERT_TRUE(QFile::exists(temporary));
    EXPECT_TRUE(TemporaryFiles::removeLeftover(temporary, soon()));
    EXPECT_TRUE(filesIn(dir.path()).isEmpty());
}

TEST(TemporaryFilesTest, AFileWrittenByNameTakesItsPlaceOnlyWhenCommitted)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("clip.mp4"));
    writeFile(target, "old clip");
    {
        // Leaving this block without a commit is the case under test: the temporary must go and
        // the old clip must stay as it was.
        PendingFile dropped(target);
        writeFile(dropped.path(), "a clip cut short");
        EXPECT_EQ(readFile(target), "old clip");
    }
    EXPECT_EQ(readFile(target), "old clip");
    EXPECT_EQ(filesIn(dir.path()), QStringList{QStringLiteral("clip.mp4")});

    PendingFile finished(target);
    EXPECT_NE(finished.path(), target);
    // The temporary has to be in the target's own folder, because a rename is a single step only
    // within one file system.
    EXPECT_EQ(QFileInfo(finished.path()).path(), dir.path());
    writeFile(finished.path(), "whole clip");
    // The writer has closed the file by now, so the name changes hands only once all the bytes are
    // in it.
    finished.commit();
    EXPECT_EQ(readFile(target), "whole clip");
    EXPECT_EQ(filesIn(dir.path()), QStringList{QStringLiteral("clip.mp4")});
}

} // namespace
