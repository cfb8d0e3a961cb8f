// The checked file replacement: a file is replaced whole or not at all. A
// write that fails at any point, on a really full disk or by the test hook
// where a disk cannot be filled, leaves the old file byte for byte and no
// temporary behind, and says why; the same write succeeds once there is room.
#include "platform/file_replacement.h"
#include "platform/platform_error.h"

#include "tests/support/file_modes.h"
#include "tests/support/small_filesystem.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

namespace {

using yorv::platform::FileReplacement;
using yorv::platform::PlatformError;
using yorv::platform::replaceFileContents;
using yorv::test::FillableFolder;
using yorv::test::modeOf;

// An unreadable or missing file gives the same empty array as an empty one, so a caller comparing
// with non-empty bytes also notices a lost file.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns nothing because the ASSERT macros need a void function. A failed one ends only this
// helper, and the calling test goes on.
void writePlain(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The files of the folder but the filler: no temporary may stay behind.
QStringList filesIn(const QString& folder)
{
    // Without QDir::Hidden the listing leaves out names that start with a dot, and a temporary
    // left under such a name would go unnoticed.
    QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    files.removeAll(QStringLiteral("filler"));
    return files;
}

// Turns the thrown error into a value the tests can inspect, and nullopt means the replacement
// went through. Another type of exception is not caught here and fails the test.
std::optional<PlatformError> failureOf(const QString& target, const QByteArray& bytes)
{
    try {
        replaceFileContents(target, bytes);
    } catch (const PlatformError& error) {
        return error;
    }
    return std::nullopt;
}

// The hook is set through static calls and so outlives a single replacement. Clearing it in a
// destructor also covers an ASSERT that leaves the test early, which would otherwise make later
// writes fail.
struct HookGuard {
    ~HookGuard() { FileReplacement::stopFailingWritesForTesting(); }
};

TEST(CheckedReplaceTest, AWriteThatFailsLeavesTheOldFileByteForByteAndSaysWhy)
{
    const QByteArray old = QByteArray(1000, 'o');
    // Larger than the room any case leaves (at most 8 KiB of these 64), so every write runs into
    // its limit. The old 1000 bytes and the new 65536 together still fit in the folder's 256 KiB
    // for the retry.
    const QByteArray fresh = QByteArray(64 * 1024, 'n');
    struct Case {
        const char* name;
        qint64 leaving;   // bytes the write may take before it fails
        int error;        // 0: a full disk; else the hook's error
        PlatformError::Kind kind;
        const char* reason;
    };
    // A used-up quota counts as DiskFull just like a full disk, while a device error is General.
    // The reasons are the system's own error texts, expected inside the message.
    const Case cases[] = {
        {"disk full part-way", 8 * 1024, 0, PlatformError::Kind::DiskFull, "No space left on device"},
        {"disk full at the first byte", 0, 0, PlatformError::Kind::DiskFull, "No space left on device"},
        {"quota exceeded", 4096, EDQUOT, PlatformError::Kind::DiskFull, "Disk quota exceeded"},
        {"device error part-way", 100, EIO, PlatformError::Kind::General, "Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FillableFolder folder(256 * 1024);
        ASSERT_TRUE(folder.isValid());
        if (!folder.isReal() && c.error == 0)
            std::printf("%s: the write-failure hook stands in\n", qPrintable(folder.whyNotReal()));
        const QString target = folder.filePath(QStringLiteral("state.json"));
        // The old file has to be written before the folder is filled: with 0 bytes left there
        // would be no room for it.
        writePlain(target, old);
        HookGuard hook;
        if (c.error == 0)
            ASSERT_TRUE(folder.fill(c.leaving));
        else
            FileReplacement::failWritesForTesting(c.leaving, c.error);

        const std::optional<PlatformError> failure = failureOf(target, fresh);
        ASSERT_TRUE(failure) << "a write on a full disk reported success";
        EXPECT_EQ(failure->kind(), c.kind);
        EXPECT_NE(failure->code(), 0);
        EXPECT_NE(std::string(failure->what()).find(c.reason), std::string::npos) << failure->what();
        // The message must name the file as well as the reason.
        EXPECT_NE(std::string(failure->what()).find("state.json"), std::string::npos) << failure->what();
        EXPECT_EQ(readFile(target), old);
        EXPECT_EQ(filesIn(folder.path()), QStringList{QStringLiteral("state.json")});

        // Once there is room again, the same write goes through.
        folder.makeRoom();
        // The guard acts only at the end of this round, so the hook has to be lifted here for the
        // retry to succeed.
        FileReplacement::stopFailingWritesForTesting();
        EXPECT_FALSE(failureOf(target, fresh));
        EXPECT_EQ(readFile(target), fresh);
        EXPECT_EQ(filesIn(folder.path()), QStringList{QStringLiteral("state.json")});
    }
}

TEST(CheckedReplaceTest, TheNewFileIsTheUsersAloneWhateverTheMaskAndTheOldFilesMode)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("avatar.jpg"));
    writePlain(target, "old");
    // Mode 0644, so that a replacement copying the old file's mode would show up as something
    // other than 0600.
    ASSERT_TRUE(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                   | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    // A mask of 0 takes no permission bits away, so the 0600 expected below can only come from the
    // replacement itself.
    yorv::test::ScopedUmask open(0);
    replaceFileContents(target, "new");
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(modeOf(target), 0600);
    // The same mode is expected where there is no old file to replace.
    replaceFileContents(dir.filePath(QStringLiteral("fresh.jpg")), "fresh");
    EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("fresh.jpg"))), 0600);
}

TEST(CheckedReplaceTest, AReplacementEndedWithoutItsCommitChangesNothing)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("copy.m4a"));
    writePlain(target, "old");
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "dropped");
        {
            // The inner block ends the replacement's life before the checks, so the dropped round
            // tests what the destructor does without a commit.
            FileReplacement file(target);
            ASSERT_EQ(file.write("half of the new"), 15);
            if (cancelled) {
                file.cancel();
                // Committing after a cancel throws instead of returning false, which is the answer
                // a keeping replacement gives when it finds a file already there.
                EXPECT_THROW(file.commit(), PlatformError);
            }
        }
        EXPECT_EQ(readFile(target), "old");
        EXPECT_EQ(filesIn(dir.path()), QStringList{QStringLiteral("copy.m4a")});
    }
}

TEST(CheckedReplaceTest, AKeepingReplacementLeavesAFileAlreadyThere)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("secret"));
    {
        FileReplacement first(target, FileReplacement::Existing::keep);
        first.write("first");
        EXPECT_TRUE(first.commit());
    }
    FileReplacement second(target, FileReplacement::Existing::keep);
    second.write("second");
    // Finding the target taken is an ordinary outcome here: commit returns false and throws
    // nothing.
    EXPECT_FALSE(second.commit());
    EXPECT_EQ(readFile(target), "first");
    // The second replacement is still alive at this point, so its temporary must already be gone
    // after commit, not only after destruction.
    EXPECT_EQ(filesIn(dir.path()), QStringList{QStringLiteral("secret")});
}

TEST(CheckedReplaceTest, AReplacementThatCannotBeMadeOrPlacedSaysWhy)
{
    QTemporaryDir dir;
    struct Case {
        const char* name;
        QString target;
        const char* reason;
    };
    QDir(dir.path()).mkdir(QStringLiteral("folder"));
    const Case cases[] = {
        {"folder missing", dir.filePath(QStringLiteral("no/such/file")), "No such file or directory"},
        {"target is a folder", dir.filePath(QStringLiteral("folder")), "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<PlatformError> failure = failureOf(c.target, "bytes");
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), PlatformError::Kind::General);
        EXPECT_NE(std::string(failure->what()).find(c.reason), std::string::npos) << failure->what();
        // The listing covers files only, so the subfolder made above does not appear and the
        // expected list is empty in both cases.
        EXPECT_EQ(filesIn(dir.path()), QStringList{});
    }
}

TEST(CheckedReplaceTest, AnEncoderWritesIntoItAsIntoAFile)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("thumb.jpg"));
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    FileReplacement file(target);
    // The format is named because a device, unlike a path, gives QImage no file suffix to choose
    // it from.
    ASSERT_TRUE(image.save(&file, "JPEG", 80));
    ASSERT_TRUE(file.commit());
    const QImage back(target);
    // JPEG is lossy, so the size is compared and not the pixels. An image that failed to load has
    // size 0x0 and would fail here too.
    EXPECT_EQ(back.size(), image.size());
}

} // namespace
