// Replacing a file in one step: a reader that opens it at any moment finds
// the old file or the new one, whole, and a failed move changes nothing.
#include "platform/file_replacement.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using yorv::platform::FileMove;
using yorv::platform::moveWithoutReplacing;
using yorv::platform::replaceFile;

// All versions share one size, so a reader can tell a part-written file by its length alone.
constexpr qsizetype kVersionSize = 64 * 1024;

// Each version is one letter repeated, so a mix of two neighbouring versions shows as two letters.
// The letters come round again after 26: version 300 is 'o', since 300 % 26 is 14, and version 299
// is 'n'.
QByteArray version(int number)
{
    return QByteArray(kVersionSize, char('a' + number % 26));
}

// The file is closed when the function returns, so its bytes are written out before a caller moves
// it.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that is missing or can't be opened gives an empty array, which equals no version, so
// callers notice it without a separate check.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(FileReplacementTest, TheNewFileTakesTheOldOnesPlace)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("thumb.jpg"));
    const QString made = dir.filePath(QStringLiteral("made.jpg"));
    writeFile(target, version(0));
    writeFile(made, version(1));
    QString error;
    ASSERT_TRUE(replaceFile(made, target, &error)) << error.toStdString();
    EXPECT_EQ(readFile(target), version(1));
    EXPECT_FALSE(QFile::exists(made));

    // Where nothing was there before, the file simply arrives.
    const QString fresh = dir.filePath(QStringLiteral("fresh.jpg"));
    // The name can be used again because the first replacement moved that file away.
    writeFile(made, version(2));
    ASSERT_TRUE(replaceFile(made, fresh));
    EXPECT_EQ(readFile(fresh), version(2));
}

// One thread reads the target without pause while this one replaces it 300 times. A lapse is a
// look that found the file missing, short or mixed.
TEST(FileReplacementTest, AReaderNeverFindsTheFileMissingOrPartWhileItIsReplaced)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("thumb.jpg"));
    writeFile(target, version(0));
    std::atomic_bool done{false};
    std::atomic<int> looks{0};
    std::atomic<int> lapses{0};
    std::thread reader([&] {
        while (!done) {
            const QByteArray bytes = readFile(target);
            // The size is tested first because front() must not be called on an empty array. A
            // whole version then has its first letter 65536 times; a lower count means bytes of
            // two versions.
            if (bytes.size() != kVersionSize || bytes.count(bytes.front()) != kVersionSize)
                ++lapses;
            ++looks;
        }
    });
    for (int number = 1; number <= 300; ++number) {
        const QString made = dir.filePath(QStringLiteral("made_%1.jpg").arg(number));
        writeFile(made, version(number));
        ASSERT_TRUE(replaceFile(made, target));
    }
    // At least some looks fell among the replacements.
    while (looks < 100)
        std::this_thread::yield();
    // Set only after at least 100 looks, so the reader has really run. The join comes before the
    // counts are checked, so no look is still under way.
    done = true;
    reader.join();
    EXPECT_EQ(lapses, 0) << "of " << looks << " looks";
    EXPECT_EQ(readFile(target), version(300));
    // Only the target may remain: each of the 300 made files was moved, and no temporary was left
    // beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("thumb.jpg")});
}

TEST(FileReplacementTest, AFailedMoveLeavesBothFilesAsTheyWere)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("thumb.jpg"));
    const QString made = dir.filePath(QStringLiteral("made.jpg"));
    writeFile(target, version(0));
    struct Case {
        const char* name;
        QString source;
        QString target;
    };
    // The cases fail for different reasons: nothing to move, nowhere to put it, and a target that
    // a file can't replace.
    const Case cases[] = {
        {"source missing", dir.filePath(QStringLiteral("gone.jpg")), target},
        {"target folder missing", made, dir.filePath(QStringLiteral("no/such/thumb.jpg"))},
        {"target is a folder", made, dir.path()},
    };
    writeFile(made, version(1));
    // The same two files serve all the cases, so both are read again after each one. A failed move
    // that used up the source would also spoil the cases after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(replaceFile(c.source, c.target, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(readFile(target), version(0));
        EXPECT_EQ(readFile(made), version(1));
    }
}

TEST(FileReplacementTest, AMoveWithoutReplacingNeverTakesAnotherFilesName)
{
    QTemporaryDir dir;
    const QString taken = dir.filePath(QStringLiteral("report.pdf"));
    const QString partial = dir.filePath(QStringLiteral("partial"));
    writeFile(taken, version(0));
    writeFile(partial, version(1));
    QString error;
    // A taken name has its own result, apart from other failures, so a caller can go on to another
    // name, as this test does with report_1.pdf.
    EXPECT_EQ(moveWithoutReplacing(partial, taken, &error), FileMove::nameTaken);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(readFile(taken), version(0));
    EXPECT_EQ(readFile(partial), version(1));

    const QString free = dir.filePath(QStringLiteral("report_1.pdf"));
    EXPECT_EQ(moveWithoutReplacing(partial, free), FileMove::moved);
    EXPECT_EQ(readFile(free), version(1));
    EXPECT_FALSE(QFile::exists(partial));
    // The source went with the move before, and the new name is free, so the answer is a plain
    // failure and not a taken name.
    EXPECT_EQ(moveWithoutReplacing(partial, dir.filePath(QStringLiteral("x.pdf"))), FileMove::failed);
}

// Many writers claiming one name at once: exactly one gets it.
TEST(FileReplacementTest, OfWritersClaimingOneNameAtOnceExactlyOneGetsIt)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("report.pdf"));
    constexpr int kWriters = 8;
    // The files are written before any thread starts, so the threads compete only for the move
    // itself.
    for (int n = 0; n < kWriters; ++n)
        writeFile(dir.filePath(QStringLiteral("partial_%1").arg(n)), version(n));
    std::atomic<int> moved{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> writers;
    // The number is captured by value because the loop changes it while the threads run. What is
    // captured by reference lives until after the joins.
    for (int n = 0; n < kWriters; ++n)
        writers.emplace_back([&, n] {
            const FileMove move = moveWithoutReplacing(dir.filePath(QStringLiteral("partial_%1").arg(n)), target);
            // Picks the counter and then raises it. Anything other than a move counts as refused,
            // a failure included.
            ++(move == FileMove::moved ? moved : refused);
        });
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(refused, kWriters - 1);
    // Eight files went in and eight must remain: one under the claimed name and seven still under
    // their partial names, so no loser's bytes are lost.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), kWriters);
}

} // namespace
