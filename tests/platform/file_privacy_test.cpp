// The file-mode policy: under it a process makes its own files private
// whatever the user's umask, gives what the user asks to keep (and the
// programs it starts) the user's usual mode, and tightens a folder an older
// version left open. Each test runs under the policy taken over an open
// user mask (000), the harshest a user can start the program with.
#include "platform/app_folders.h"
#include "platform/file_privacy.h"
#include "platform/file_replacement.h"
#include "tests/support/file_modes.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace yorv::test {
namespace {

using platform::AppFolders;
using platform::FilePrivacy;

// The mode is set by chmod after writing because the process mask cuts the mode given at creation:
// under 0077 a new file asked for with 0666 comes out 0600, while chmod takes the number as it
// stands. A failed ASSERT here returns from this helper only, so the calling test goes on.
void writeFile(const QString& path, int mode)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write("bytes");
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);
}

// Missing parents are made too, but only the last folder in the path gets the mode. A parent keeps
// what the process mask left it, so a test that needs an open parent must chmod it separately.
void makeFolder(const QString& path, int mode)
{
    ASSERT_TRUE(QDir().mkpath(path));
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);
}

class FilePrivacyTest : public ::testing::Test {
protected:
    // The mask belongs to the whole process, so it is set once for the suite and not for each
    // test. The order matters: the policy has to find 000 in place when it is taken, or the usual
    // modes expected below (0666 and 0777) would not hold.
    static void SetUpTestSuite()
    {
        ::umask(0);
        FilePrivacy::keepNewFilesPrivate();
    }
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString& name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

TEST_F(FilePrivacyTest, NewFilesAndFoldersAreTheUsersAloneWhateverTheUsualMask)
{
    // The usual mask is the one in force before the policy was taken, not the one the process now
    // creates files under.
    EXPECT_EQ(FilePrivacy::usualMask(), 0u);
    // A second call keeps the user's mask, not our own.
    FilePrivacy::keepNewFilesPrivate();
    // Had the second call read the process's mask again, this would now be 0077.
    EXPECT_EQ(FilePrivacy::usualMask(), 0u);

    // A plain open asks for 0666, and the mask 0077 takes it down to 0600 with no help from the
    // calling code.
    QFile plain(path(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    yorv::platform::replaceFileContents(path(QStringLiteral("atomic")), QByteArrayLiteral("x"));
    // Both levels are new here, so both are checked below: 0777 under the mask 0077 gives 0700 for
    // "a" and for "a/b".
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("a/b"))));
    ASSERT_TRUE(FilePrivacy::makePrivateFolder(path(QStringLiteral("made"))));
    // The mask acts only when something is created. This folder already exists with 0777, so the
    // call after it must narrow the mode itself.
    makeFolder(path(QStringLiteral("open")), 0777);
    ASSERT_TRUE(FilePrivacy::makePrivateFolder(path(QStringLiteral("open"))));

    struct Case {
        const char* name;
        int mode;
    };
    // Files should end with 0600 and folders with 0700, because a folder needs its execute bit for
    // the owner to enter it.
    for (const Case& c : {Case{"plain", 0600}, Case{"atomic", 0600}, Case{"a", 0700}, Case{"a/b", 0700},
                          Case{"made", 0700}, Case{"open", 0700}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modeOf(path(QString::fromLatin1(c.name))), c.mode);
    }
}

TEST_F(FilePrivacyTest, WhatTheUserKeepsAndWhatWeStartGetTheUsualMode)
{
    // The file starts as the policy would leave it. With a usual mask of 000 it should widen to
    // 0666, without gaining an execute bit.
    writeFile(path(QStringLiteral("saved.pdf")), 0600);
    ASSERT_TRUE(FilePrivacy::giveUsualMode(path(QStringLiteral("saved.pdf"))));
    EXPECT_EQ(modeOf(path(QStringLiteral("saved.pdf"))), 0666);
    // Neither level exists yet, and the process's own mask would make each 0700. Both must come
    // out 0777, the parent as well as the folder that was asked for.
    ASSERT_TRUE(FilePrivacy::makeUsualFolder(path(QStringLiteral("Downloads/yorv"))));
    EXPECT_EQ(modeOf(path(QStringLiteral("Downloads"))), 0777);
    EXPECT_EQ(modeOf(path(QStringLiteral("Downloads/yorv"))), 0777);
    // A name taken by a file is no folder.
    EXPECT_FALSE(FilePrivacy::makeUsualFolder(path(QStringLiteral("saved.pdf"))));
}

// This process's mask as the kernel has it, read without changing it.
QString ownMask()
{
    // The umask call returns the old mask only by setting a new one, and another thread could
    // create a file in that moment. Reading the kernel's status text avoids this. An empty answer,
    // when the text or its line is absent, fails the comparison with "0077".
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    // The line reads like "Umask:", a tab, then "0077". Dropping the first six characters leaves
    // the tab and the digits, and trimming leaves the digits.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("Umask:"))
            return QString::fromLatin1(line.mid(6).trimmed());
    return {};
}

TEST_F(FilePrivacyTest, AStartedProgramGetsTheUsualMaskWhileThisProcessKeepsItsOwn)
{
    // Another thread keeps creating files the whole time, as a decrypt job
    // or the database would.
    std::atomic<bool> stop{false};
    // Counts only the files that really opened, to be compared at the end with the files found in
    // the folder.
    std::atomic<int> created{0};
    std::thread writer([&] {
        // The upper bound keeps the folder from growing without end if the starts below are slow.
        for (int i = 0; !stop && i < 5000; ++i) {
            QFile file(path(QStringLiteral("ours_%1").arg(i)));
            if (file.open(QIODevice::WriteOnly))
                ++created;
        }
    });
    // A mask changed for the whole process even briefly around a start would show as a wrong mode
    // on one of the writer's files. Repeating the start gives such a moment more chances to be
    // caught.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const QString made = path(QStringLiteral("by a started program %1").arg(i));
        QProcess child;
        child.setProgram(QStringLiteral("/bin/sh"));
        // The argument after the script becomes $0, so the file's path is $1, and the quotes keep
        // its spaces together. The script prints its mask, then creates the file through an empty
        // command's redirection, so the file's mode follows from that mask.
        child.setArguments({QStringLiteral("-c"), QStringLiteral("umask; : > \"$1\""), QStringLiteral("sh"), made});
        FilePrivacy::giveUsualMask(child);
        child.start();
        ASSERT_TRUE(child.waitForFinished(30000)) << child.errorString().toStdString();
        EXPECT_EQ(child.readAllStandardOutput().trimmed(), QByteArray("0000"));
        EXPECT_EQ(modeOf(made), 0666);
        EXPECT_EQ(ownMask(), QStringLiteral("0077"));
    }
    // Without at least one file from the writer, the loop over its files would check nothing and
    // still pass.
    ASSERT_TRUE(waitUntil([&] { return created.load() > 0; }));
    // The writer must have ended before the folder is listed, or the list and the count could
    // differ by files made in between.
    stop = true;
    writer.join();
    int checked = 0;
    for (const QString& name : QDir(m_dir.path()).entryList({QStringLiteral("ours_*")}, QDir::Files)) {
        EXPECT_EQ(modeOf(path(name)), 0600) << name.toStdString();
        ++checked;
    }
    // Equal numbers show that the name pattern found each file the writer made, so no mode went
    // unchecked.
    EXPECT_EQ(checked, created.load());
}

TEST_F(FilePrivacyTest, TheDesktopOpenerGetsTheAddressAsOneArgumentAndTheUsualMask)
{
    // A stand-in for the desktop's opener, found on the path as the real one is.
    const QString bin = path(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    const QString record = path(QStringLiteral("opened"));
    QFile script(bin + QStringLiteral("/xdg-open"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script writes beside the record and then renames, so the record appears only when
    // complete and waiting for its existence is enough. It notes the mask, the number of arguments
    // and the first argument.
    script.write(QStringLiteral("#!/bin/sh\n{ umask; printf '%s\\n' \"$#\" \"$1\"; } > \"%1.part\" && mv \"%1.part\" \"%1\"\n")
                     .arg(record)
                     .toUtf8());
    script.close();
    // The file was created without an execute bit, and a program is found on the path only if it
    // can be run.
    ASSERT_TRUE(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QByteArray previousPath = qgetenv("PATH");
    // The folder goes in front so that this script is found before an opener installed on the
    // machine.
    qputenv("PATH", bin.toUtf8() + ':' + previousPath);

    // A shell given this name unquoted would split it at the spaces and run what follows the
    // semicolon. The record shows whether it arrived whole.
    const QString file = path(QStringLiteral("report; rm -rf x.pdf"));
    writeFile(file, 0600);
    const bool opened = FilePrivacy::openWithDesktop(QUrl::fromLocalFile(file));
    // An opener would read an address that starts with a dash as an option, so it must be refused.
    const bool refused = FilePrivacy::openWithDesktop(QUrl(QStringLiteral("-h")));
    const bool waited = waitUntil([&] { return QFile::exists(record); });
    // The results are kept in variables and asserted only after the path is restored, because a
    // failed ASSERT leaves the test at once and later tests would inherit the changed path.
    qputenv("PATH", previousPath);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(refused);
    ASSERT_TRUE(waited);
    QFile result(record);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), QByteArray("0000\n1\n") + QFile::encodeName(file) + '\n');
    EXPECT_EQ(ownMask(), QStringLiteral("0077"));
}

// A tree an older version left open, with links out of it.
class OpenTreeTest : public FilePrivacyTest {
protected:
    void SetUp() override
    {
        FilePrivacyTest::SetUp();
        ASSERT_TRUE(m_outside.isValid());
        // Only "nested" gets 0775 from this call. The two folders above it were made under the
        // private mask, so they are opened one by one afterwards.
        makeFolder(path(QStringLiteral("data/cached_images/nested")), 0775);
        ::chmod(QFile::encodeName(path(QStringLiteral("data"))).constData(), 0755);
        ::chmod(QFile::encodeName(path(QStringLiteral("data/cached_images"))).constData(), 0777);
        writeFile(path(QStringLiteral("data/yorv_chat.db")), 0644);
        writeFile(path(QStringLiteral("data/yorv_chat.db-wal")), 0664);
        writeFile(path(QStringLiteral("data/.hidden")), 0640);
        writeFile(path(QStringLiteral("data/cached_images/nested/photo.jpg")), 0666);
        writeFile(path(QStringLiteral("data/cached_images/tool")), 0755);
        writeFile(outside(QStringLiteral("shared.txt")), 0644);
        makeFolder(outside(QStringLiteral("folder")), 0755);
        writeFile(outside(QStringLiteral("folder/inner.txt")), 0644);
        // A chmod on a link changes what the link points at. A walk that followed these two would
        // turn the outside 0644 and 0755 into 0600 and 0700.
        ASSERT_TRUE(QFile::link(outside(QStringLiteral("shared.txt")), path(QStringLiteral("data/link_to_file"))));
        ASSERT_TRUE(QFile::link(outside(QStringLiteral("folder")), path(QStringLiteral("data/link_to_folder"))));
    }
    QString outside(const QString& name) const { return m_outside.filePath(name); }

    // Takes the real folder's path, even when the test reached it through a link. Tightening
    // removes the bits for group and others and keeps the owner's, so "tool" goes from 0755 to
    // 0700 and can still be run.
    void expectTightenedAndOutsideUntouched(const QString& data)
    {
        // Joining the names into one string makes a failure print which entries are still open.
        EXPECT_EQ(entriesOpenToOthers(data).join(u'\n').toStdString(), "");
        EXPECT_EQ(modeOf(data + QStringLiteral("/yorv_chat.db")), 0600);
        EXPECT_EQ(modeOf(data + QStringLiteral("/cached_images")), 0700);
        EXPECT_EQ(modeOf(data + QStringLiteral("/cached_images/tool")), 0700);
        EXPECT_EQ(modeOf(outside(QStringLiteral("shared.txt"))), 0644);
        EXPECT_EQ(modeOf(outside(QStringLiteral("folder"))), 0755);
        EXPECT_EQ(modeOf(outside(QStringLiteral("folder/inner.txt"))), 0644);
    }

    QTemporaryDir m_outside;
};

TEST_F(OpenTreeTest, TighteningTakesTheOpenBitsOffEverythingInsideAndFollowsNoLink)
{
    ASSERT_TRUE(FilePrivacy::tightenTree(path(QStringLiteral("data"))));
    expectTightenedAndOutsideUntouched(path(QStringLiteral("data")));
    // The folder itself must be tightened along with its contents, from 0755 to 0700.
    EXPECT_EQ(modeOf(path(QStringLiteral("data"))), 0700);
}

TEST_F(OpenTreeTest, TheDataFolderIsTightenedTheFirstTimeAProcessMeetsIt)
{
    // The folder reached through a link, as a user who moved it would.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("data")), path(QStringLiteral("moved"))));
    // The override must be set before the folder is asked for, since asking is what tightens it.
    // The returned path stays the link's, while the modes are checked on the folder behind it.
    AppFolders::setOverride(path(QStringLiteral("moved")));
    EXPECT_EQ(AppFolders::documentsDir(), path(QStringLiteral("moved")));
    expectTightenedAndOutsideUntouched(path(QStringLiteral("data")));
    EXPECT_EQ(modeOf(path(QStringLiteral("data"))), 0700);
    EXPECT_EQ(modeOf(AppFolders::subfolder(QStringLiteral("voice_messages"))), 0700);
    EXPECT_EQ(modeOf(AppFolders::temporaryDir()), 0700);

    // A folder that is not there yet is made the user's alone.
    AppFolders::setOverride(path(QStringLiteral("new/yorv_messenger")));
    EXPECT_EQ(modeOf(AppFolders::documentsDir()), 0700);
    // The override outlives this test, but the temporary folder it points into does not, so it is
    // replaced before the test ends.
    AppFolders::setOverride({});
}

} // namespace
} // namespace yorv::test
