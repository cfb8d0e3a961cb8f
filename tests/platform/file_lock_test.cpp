// The data folder's locks: held by the kernel for a live holder only, so a
// killed holder, or a file left empty or odd by a power cut, never blocks
// the next one. A second process holds them through a small helper.
#include "platform/file_lock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using yorv::platform::FileLock;

// Another process that tries the lock and, when it got it, keeps it until
// it is killed or let go.
class Holder {
public:
    explicit Holder(const QString& path)
    {
        m_process.start(QStringLiteral(YORV_FILE_LOCK_HOLDER), {path});
        if (m_process.waitForStarted(20000))
            while (!m_process.canReadLine() && m_process.waitForReadyRead(20000)) {
            }
        m_answer = QString::fromUtf8(m_process.readLine()).trimmed();
    }
    ~Holder() { kill(); }

    bool took() const { return m_answer == QLatin1String("taken"); }
    bool foundItHeld() const { return m_answer == QLatin1String("held"); }
    // As a crash or a power cut ends it: nothing of it runs afterwards.
    void kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(20000);
    }

private:
    QProcess m_process;
    QString m_answer;
};

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString& name = QStringLiteral("messenger.lock")) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

TEST_F(FileLockTest, ALockExcludesEveryOtherHolderInAnyProcessUntilItGoes)
{
    FileLock::Attempt first = FileLock::tryTake(path());
    ASSERT_EQ(first.outcome, FileLock::Outcome::taken) << first.failure.toStdString();
    ASSERT_NE(first.lock, nullptr);

    // A second holder in this process, and one in another process.
    EXPECT_EQ(FileLock::tryTake(path()).outcome, FileLock::Outcome::heldElsewhere);
    EXPECT_TRUE(FileLock::isHeldElsewhere(path()));
    EXPECT_TRUE(Holder(path()).foundItHeld());

    first.lock.reset();
    EXPECT_FALSE(FileLock::isHeldElsewhere(path()));
    Holder other(path());
    ASSERT_TRUE(other.took());
    EXPECT_EQ(FileLock::tryTake(path()).outcome, FileLock::Outcome::heldElsewhere);
    // The file stays: removing it would let a second holder lock a new one.
    EXPECT_TRUE(QFile::exists(path()));
}

TEST_F(FileLockTest, AHolderThatIsKilledLeavesNothingThatBlocks)
{
    Holder holder(path());
    ASSERT_TRUE(holder.took());
    ASSERT_TRUE(FileLock::isHeldElsewhere(path()));

    holder.kill();
    const FileLock::Attempt next = FileLock::tryTake(path());
    EXPECT_EQ(next.outcome, FileLock::Outcome::taken) << next.failure.toStdString();
}

TEST_F(FileLockTest, WhatTheFileHoldsNeverMakesItHeld)
{
    const struct {
        const char* name;
        QByteArray contents;
    } cases[] = {
        {"empty, as a power cut right after it was made leaves it", QByteArray()},
        {"bytes that mean nothing", QByteArray("\x00\xff\x13 not a lock\n", 15)},
        // The form of an older lock naming a live process (this one) on another host.
        {"an older lock of a live process", QByteArray::number(QCoreApplication::applicationPid())
                                                + "\nyorv_messenger\nanother-host\n"},
        {"a large file", QByteArray(1024 * 1024, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.contents);
        file.close();

        FileLock::Attempt attempt = FileLock::tryTake(path());
        ASSERT_EQ(attempt.outcome, FileLock::Outcome::taken) << attempt.failure.toStdString();
        // A note for people replaces what was there; the lock does not depend on it.
        ASSERT_TRUE(attempt.lock->write("note\n"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("note\n"));
        file.close();
        EXPECT_TRUE(Holder(path()).foundItHeld());
    }
}

TEST_F(FileLockTest, AProgramStartedByTheHolderDoesNotKeepTheLock)
{
    FileLock::Attempt attempt = FileLock::tryTake(path());
    ASSERT_EQ(attempt.outcome, FileLock::Outcome::taken);
    // As the window starts the desktop's opener, which may outlive it.
    QProcess started;
    started.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(started.waitForStarted(20000));

    attempt.lock.reset();
    EXPECT_TRUE(Holder(path()).took());
    started.kill();
    started.waitForFinished(20000);
}

// Asking whether a lock is held never takes it: another process asking all
// the while never makes a try fail, and a missing file is not made.
TEST_F(FileLockTest, AskingWhetherALockIsHeldNeverTakesIt)
{
    ASSERT_EQ(FileLock::tryTake(path()).outcome, FileLock::Outcome::taken);
    QProcess asker;
    asker.start(QStringLiteral(YORV_FILE_LOCK_HOLDER), {QStringLiteral("--ask"), path(), QStringLiteral("100000")});
    ASSERT_TRUE(asker.waitForStarted(20000));
    while (!asker.canReadLine() && asker.waitForReadyRead(20000)) {
    }
    ASSERT_EQ(asker.readLine().trimmed(), QByteArray("asking"));
    int tries = 0;
    int refused = 0;
    while (asker.state() != QProcess::NotRunning && !asker.canReadLine()) {
        FileLock::Attempt attempt = FileLock::tryTake(path());
        ++tries;
        if (attempt.outcome != FileLock::Outcome::taken)
            ++refused;
        asker.waitForReadyRead(0);
    }
    asker.waitForFinished(60000);
    EXPECT_GT(tries, 0);
    EXPECT_EQ(refused, 0) << "of " << tries << " tries while another process asked";
    EXPECT_TRUE(asker.readAll().startsWith("asked "));

    const QString missing = path(QStringLiteral("never.lock"));
    EXPECT_FALSE(FileLock::isHeldElsewhere(missing));
    EXPECT_FALSE(QFile::exists(missing));
}

TEST_F(FileLockTest, ALockThatCannotBeMadeSaysWhy)
{
    const FileLock::Attempt attempt = FileLock::tryTake(path(QStringLiteral("missing/messenger.lock")));
    EXPECT_EQ(attempt.outcome, FileLock::Outcome::failed);
    EXPECT_EQ(attempt.lock, nullptr);
    EXPECT_FALSE(attempt.failure.isEmpty());
    EXPECT_FALSE(FileLock::isHeldElsewhere(path(QStringLiteral("missing/messenger.lock"))));
}

} // namespace
