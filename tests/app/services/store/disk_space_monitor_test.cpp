// A full disk as the store and the monitor meet it: the failure told by its
// codes, the store's file left whole, the monitor's probes with growing
// waits, and room found again without anyone asking.

#include "services/store/disk_space_monitor.h"

#include "database/app_database.h"
#include "database/database_worker.h"
#include "database/disk_full_error.h"
#include "platform/disk_space_notices.h"
#include "platform/platform_error.h"
#include "plugins/preferences/json_preferences.h"
#include "screens/auth/disk_full_banner.h"
#include "theme/app_theme.h"
#include "utils/uuid.h"

#include "tests/support/artifacts.h"
#include "tests/support/manual_clock.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace {

using yorv::test::ManualClock;
using yorv::test::runTask;
using yorv::test::SmallFilesystem;
using yorv::test::waitUntil;

template <class E>
std::exception_ptr failureOf(E error)
{
    return std::make_exception_ptr(std::move(error));
}

// The failure the store raises for these codes of SQLite and the system.
std::exception_ptr storeFailure(int code, int extended, int systemErrno)
{
    try {
        throwDatabaseError(QStringLiteral("failed"), code, extended, systemErrno);
    } catch (...) {
        return std::current_exception();
    }
}

TEST(DiskFullFailure, IsToldByItsCodesNeverByItsWords)
{
    struct Case {
        const char* what;
        std::exception_ptr failure;
        bool diskFull;
    };
    const Case cases[] = {
        {"SQLITE_FULL", storeFailure(SQLITE_FULL, SQLITE_FULL, 0), true},
        {"SQLITE_FULL without a type of its own", failureOf(DatabaseException("x", SQLITE_FULL, SQLITE_FULL)), true},
        {"a write that found no room", storeFailure(SQLITE_IOERR, SQLITE_IOERR_WRITE, ENOSPC), true},
        {"the shared-memory index that could not grow", storeFailure(SQLITE_IOERR, SQLITE_IOERR_SHMSIZE, ENOSPC), true},
        {"an opening that found no room", storeFailure(SQLITE_CANTOPEN, SQLITE_CANTOPEN, ENOSPC), true},
        {"a quota", storeFailure(SQLITE_IOERR, SQLITE_IOERR_FSYNC, EDQUOT), true},
        {"a broken disk", storeFailure(SQLITE_IOERR, SQLITE_IOERR_READ, EIO), false},
        {"another program", storeFailure(SQLITE_BUSY, SQLITE_BUSY, 0), false},
        {"a clash, whatever errno was left", storeFailure(SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_PRIMARYKEY, ENOSPC), false},
        {"the words alone", failureOf(DatabaseException("database or disk is full")), false},
        {"a file replaced on a full disk", failureOf(yorv::platform::PlatformError::fromSystemError("write", ENOSPC)), true},
        {"a file replaced over a quota", failureOf(yorv::platform::PlatformError::fromSystemError("write", EDQUOT)), true},
        {"a file that could not be written", failureOf(yorv::platform::PlatformError::fromSystemError("write", EIO)), false},
        {"a platform failure that only says so",
         failureOf(yorv::platform::PlatformError("No space left on device", ENOSPC)), false},
        {"a system error", failureOf(std::system_error(ENOSPC, std::generic_category(), "write")), true},
        {"another system error", failureOf(std::system_error(EACCES, std::generic_category(), "write")), false},
        {"plain words", failureOf(std::runtime_error("No space left on device")), false},
        {"nothing", std::exception_ptr(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isDiskFullFailure(c.failure), c.diskFull) << c.what;
}

TEST(DiskSpaceMonitor, WaitsTwoSecondsThenTwiceAsLongUpToAMinute)
{
    const int expected[] = {2, 4, 8, 16, 32, 60, 60, 60};
    for (int failed = 0; failed < int(std::size(expected)); ++failed)
        EXPECT_EQ(DiskSpaceMonitor::probeDelay(failed).count(), expected[failed]) << failed;
}

// A monitor over a folder whose probe answers what the test says.
class ScriptedMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_clock = ManualClock::install();
        auto room = m_room;
        auto probes = m_probes;
        auto probeThreads = m_probeThreads;
        monitor = std::make_unique<DiskSpaceMonitor>([path = m_dir.path()] { return path; },
                                                     [room, probes, probeThreads](const QString&) {
                                                         probeThreads->append(QThread::currentThread());
                                                         ++*probes;
                                                         return room->load();
                                                     });
    }
    void TearDown() override
    {
        monitor.reset();
        m_clock.reset(); // the clock installed before comes back
    }

    // A write that found no room, told as every layer tells it; heard on
    // the monitor's next turn.
    void writeFailsForWantOfRoom(const char* where = "a write")
    {
        yorv::platform::DiskSpaceNotices::reportFull(QString::fromLatin1(where));
        QCoreApplication::processEvents();
    }
    void writeSucceeds()
    {
        yorv::platform::DiskSpaceNotices::reportWritten();
        QCoreApplication::processEvents();
    }

    // Moves the clock on and waits for the probe it starts, if any.
    void advance(std::chrono::seconds step)
    {
        m_clock->advance(step);
        ASSERT_TRUE(waitUntil([&] { return !monitor->isProbeRunning(); }));
    }
    void probeAtOnce()
    {
        monitor->probeNow();
        ASSERT_TRUE(waitUntil([&] { return !monitor->isProbeRunning(); }));
    }

    std::shared_ptr<std::atomic<bool>> m_room = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> m_probes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<QList<QThread*>> m_probeThreads = std::make_shared<QList<QThread*>>();
    std::unique_ptr<DiskSpaceMonitor> monitor;
    std::shared_ptr<ManualClock> m_clock;
    QTemporaryDir m_dir;
};

TEST_F(ScriptedMonitorTest, AFullDiskIsProbedWithGrowingWaitsUntilRoomReturns)
{
    QSignalSpy returned(monitor.get(), &DiskSpaceMonitor::roomReturned);
    EXPECT_FALSE(DiskSpaceMonitor::report(failureOf(DatabaseException("database is locked", SQLITE_BUSY, SQLITE_BUSY))));
    QCoreApplication::processEvents();
    EXPECT_FALSE(monitor->isFull());
    EXPECT_FALSE(monitor->isProbePlanned());

    EXPECT_TRUE(DiskSpaceMonitor::report(failureOf(DatabaseException("database or disk is full", SQLITE_FULL))));
    QCoreApplication::processEvents();
    EXPECT_TRUE(monitor->isFull());
    EXPECT_EQ(monitor->nextProbeIn().count(), 2);
    // Further failures while full change nothing.
    writeFailsForWantOfRoom("again");
    EXPECT_EQ(monitor->nextProbeIn().count(), 2);

    for (const int wait : {2, 4, 8, 16, 32, 60, 60}) {
        EXPECT_EQ(monitor->nextProbeIn().count(), wait);
        const int before = *m_probes;
        advance(std::chrono::seconds(wait - 1));
        EXPECT_EQ(*m_probes, before) << wait;
        advance(std::chrono::seconds(1));
        EXPECT_EQ(*m_probes, before + 1) << wait;
        EXPECT_TRUE(monitor->isFull());
    }
    EXPECT_EQ(returned.count(), 0);

    *m_room = true;
    advance(std::chrono::seconds(60));
    EXPECT_FALSE(monitor->isFull());
    EXPECT_FALSE(monitor->isProbePlanned());
    EXPECT_EQ(returned.count(), 1);
    // Nothing more is probed while there is room.
    const int probes = *m_probes;
    advance(std::chrono::seconds(600));
    EXPECT_EQ(*m_probes, probes);
    EXPECT_EQ(returned.count(), 1);
    // No probe ran on the interface thread.
    EXPECT_FALSE(m_probeThreads->contains(QThread::currentThread()));
}

// A probe that fits proves little while the real writes still fail (room
// for 256 KiB, not for the next transaction): each such round makes the
// next wait longer, and only a real write that succeeds starts them over.
TEST_F(ScriptedMonitorTest, AProbeThatFitsWhileWritesStillFailMakesTheWaitsGrowUntilARealWriteSucceeds)
{
    QSignalSpy returned(monitor.get(), &DiskSpaceMonitor::roomReturned);
    *m_room = true;
    writeFailsForWantOfRoom();
    const int expected[] = {2, 4, 8, 16, 32, 60, 60};
    for (int round = 0; round < int(std::size(expected)); ++round) {
        ASSERT_TRUE(monitor->isFull()) << round;
        EXPECT_EQ(monitor->nextProbeIn().count(), expected[round]) << round;
        advance(std::chrono::seconds(expected[round]));
        EXPECT_FALSE(monitor->isFull()) << round;
        EXPECT_EQ(returned.count(), round + 1);
        // What was written again once there was room fails again at once.
        writeFailsForWantOfRoom();
    }

    // "Try again" probes at once; once a real write goes through, the next
    // full disk starts over at 2 s.
    probeAtOnce();
    EXPECT_FALSE(monitor->isFull());
    writeSucceeds();
    EXPECT_EQ(monitor->failedProbes(), 0);
    writeFailsForWantOfRoom();
    EXPECT_EQ(monitor->nextProbeIn().count(), 2);

    // Writes that succeed while the disk counts as full (a small one where
    // a large one failed) shorten nothing.
    *m_room = false;
    advance(std::chrono::seconds(2));
    writeSucceeds();
    EXPECT_EQ(monitor->nextProbeIn().count(), 4);
}

TEST_F(ScriptedMonitorTest, TheStartProbeRunsOffTheInterfaceThreadAndTellsWhatItFound)
{
    QSignalSpy changed(monitor.get(), &DiskSpaceMonitor::changed);
    monitor->checkNow();
    // Returns before the probe has answered; the folder counts plenty of
    // room or not, the probe thread is never this one.
    ASSERT_TRUE(waitUntil([&] { return !monitor->isProbeRunning(); }));
    EXPECT_FALSE(m_probeThreads->contains(QThread::currentThread()));
    EXPECT_GE(changed.count(), 1);
    EXPECT_FALSE(monitor->isFull());
}

TEST_F(ScriptedMonitorTest, TheBannerShowsWhileFullAndCountsDownToTheNextLook)
{
    QWidget window;
    window.resize(900, 120);
    auto* layout = new QVBoxLayout(&window);
    DiskFullBanner banner(*monitor, &window);
    layout->addWidget(&banner);
    layout->addStretch();
    window.show();
    QApplication::processEvents();
    EXPECT_FALSE(banner.isVisible());

    writeFailsForWantOfRoom("database or disk is full");
    ASSERT_TRUE(banner.isVisible());
    const QString folder = QDir::toNativeSeparators(m_dir.path());
    EXPECT_TRUE(banner.text().startsWith(QStringLiteral("Not enough disk space: the disk holding %1 is full.").arg(folder)))
        << banner.text().toStdString();
    EXPECT_TRUE(banner.text().endsWith(QStringLiteral("Checking again in 2 s."))) << banner.text().toStdString();
    EXPECT_EQ(banner.accessibleName(), banner.text());
    auto* retry = banner.findChild<QPushButton*>(QStringLiteral("disk_full_retry"));
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->text(), QStringLiteral("Try again"));
    EXPECT_FALSE(retry->accessibleName().isEmpty());
    for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
        AppTheme::apply(AppTheme::themeFor(brightness));
        QApplication::processEvents();
        const QString name = brightness == Brightness::Light ? QStringLiteral("light") : QStringLiteral("dark");
        EXPECT_TRUE(banner.grab().save(yorv::test::artifactsDir() + QStringLiteral("/disk_full_banner_") + name
                                       + QStringLiteral(".png")));
    }
    AppTheme::apply(AppTheme::lightTheme());

    // The seconds count down; after 2 s the probe finds no room and the
    // banner says when it looks next.
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(banner.text().endsWith(QStringLiteral("Checking again in 1 s."))) << banner.text().toStdString();
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(banner.isVisible());
    EXPECT_TRUE(banner.text().endsWith(QStringLiteral("Checking again in 4 s."))) << banner.text().toStdString();
    advance(std::chrono::seconds(3));
    EXPECT_TRUE(banner.text().endsWith(QStringLiteral("Checking again in 1 s."))) << banner.text().toStdString();

    // "Try again" once there is room: the banner goes.
    *m_room = true;
    retry->click();
    ASSERT_TRUE(waitUntil([&] { return !banner.isVisible(); }));
    EXPECT_FALSE(monitor->isFull());
}

// The preferences and the vault go through the checked replacement, which
// tells a full disk wherever the failure is caught afterwards.
TEST_F(ScriptedMonitorTest, AFullDiskMetByThePreferencesOrAnyReplacedFileRaisesTheBanner)
{
    yorv::test::FillableFolder disk;
    ASSERT_TRUE(disk.isValid());
    yorv::plugins::JsonPreferences preferences(disk.filePath(QStringLiteral("preferences.json")));
    ASSERT_TRUE(preferences.setString(QStringLiteral("k"), QStringLiteral("v")));
    ASSERT_TRUE(disk.fill(16));
    EXPECT_FALSE(preferences.setString(QStringLiteral("k"), QString(4096, QLatin1Char('x'))));
    ASSERT_TRUE(preferences.lastWriteError().has_value());
    EXPECT_EQ(preferences.lastWriteError()->kind(), yorv::platform::PlatformError::Kind::DiskFull);
    ASSERT_TRUE(waitUntil([&] { return monitor->isFull(); }));
    disk.makeRoom();
}

// The store's database on a filesystem of its own, filled up.
class FullDiskStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_disk.isMounted())
            GTEST_SKIP() << m_disk.whyNotMounted().toStdString();
        m_clock = ManualClock::install();
        database = std::make_unique<AppDatabase>(m_disk.filePath(QStringLiteral("yorv_chat.db")));
        monitor = std::make_unique<DiskSpaceMonitor>([path = m_disk.path()] { return path; },
                                                     &DiskSpaceMonitor::writeProbe);
    }
    void TearDown() override
    {
        database.reset();
        monitor.reset();
        m_clock.reset(); // the clock installed before comes back
    }

    // One message row of about 2 kB, in its own job.
    QCoro::Task<QString> storeRow(int n)
    {
        MessagesCompanion row = messagesInsert(Uuid::generateV4(), QStringLiteral("c0a80101-0000-4000-8000-000000000001"),
                                               QStringLiteral("c0a80101-0000-4000-8000-000000000002"),
                                               QStringLiteral("text"), QStringLiteral("delivered"), QStringLiteral("{}"),
                                               QStringLiteral("[]"), QStringLiteral("[]"));
        row.content = QString(2000, QChar(u'a' + (n + 26) % 26));
        row.createdAt = DateTime::nowUtc();
        row.updatedAt = DateTime::nowUtc();
        return database->sendMessage(row);
    }

    // Rows stored until the disk is full; the failure that stopped them.
    std::exception_ptr storeUntilFull(int& stored)
    {
        for (int n = 0; n < 100000; ++n) {
            try {
                runTask(storeRow(n));
            } catch (...) {
                return std::current_exception();
            }
            ++stored;
        }
        return {};
    }

    QString integrity()
    {
        const QList<QueryRow> rows = runTask(database->customSelect(QStringLiteral("PRAGMA integrity_check")));
        return rows.isEmpty() ? QString() : rows.first().read<QString>(QStringLiteral("integrity_check"));
    }

    qint64 countRows()
    {
        const QList<QueryRow> rows = runTask(database->customSelect(QStringLiteral("SELECT count(*) AS n FROM messages")));
        return rows.first().read<qint64>(QStringLiteral("n"));
    }

    SmallFilesystem m_disk{4 * 1024 * 1024};
    std::shared_ptr<ManualClock> m_clock;
    std::unique_ptr<AppDatabase> database;
    std::unique_ptr<DiskSpaceMonitor> monitor;
};

TEST_F(FullDiskStoreTest, AWriteThatFindsNoRoomFailsAsAFullDiskTheFileStaysWholeAndRoomIsFoundAgain)
{
    QSignalSpy returned(monitor.get(), &DiskSpaceMonitor::roomReturned);
    int stored = 0;
    runTask(storeRow(-1));
    ++stored;
    ASSERT_TRUE(m_disk.fill());
    const std::exception_ptr failure = storeUntilFull(stored);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(isDiskFullFailure(failure));
    // One error type reaches the caller: the store's, told apart by its type.
    try {
        std::rethrow_exception(failure);
    } catch (const DatabaseException& error) {
        EXPECT_NE(dynamic_cast<const DiskFullError*>(&error), nullptr) << error.message().toStdString();
    } catch (...) {
        ADD_FAILURE() << "not a store failure";
    }
    ASSERT_TRUE(waitUntil([&] { return monitor->isFull(); }));
    // What was written before is all there and whole.
    EXPECT_EQ(integrity(), QStringLiteral("ok"));
    EXPECT_EQ(countRows(), stored);

    // The probe runs by itself and finds no room.
    m_clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(waitUntil([&] { return monitor->nextProbeIn().count() == 4; }));
    EXPECT_TRUE(monitor->isFull());
    EXPECT_TRUE(QDir(m_disk.path()).entryList({QStringLiteral(".disk_space_probe_*")}, QDir::Files | QDir::Hidden).isEmpty());

    m_disk.makeRoom();
    m_clock->advance(std::chrono::seconds(4));
    ASSERT_TRUE(waitUntil([&] { return returned.count() == 1; }));
    EXPECT_FALSE(monitor->isFull());
    EXPECT_TRUE(QDir(m_disk.path()).entryList({QStringLiteral(".disk_space_probe_*")}, QDir::Files | QDir::Hidden).isEmpty());
    runTask(storeRow(stored));
    EXPECT_EQ(countRows(), stored + 1);
    EXPECT_EQ(integrity(), QStringLiteral("ok"));
}

TEST_F(FullDiskStoreTest, AStoreFirstOpenedOnAFullDiskOpensOnceThereIsRoom)
{
    ASSERT_TRUE(m_disk.fill());
    monitor->checkNow();
    ASSERT_TRUE(waitUntil([&] { return !monitor->isProbeRunning(); }));
    EXPECT_TRUE(monitor->isFull());
    int stored = 0;
    const std::exception_ptr failure = storeUntilFull(stored);
    EXPECT_EQ(stored, 0);
    EXPECT_TRUE(isDiskFullFailure(failure));

    // The failed opening is not kept: with room the same database opens.
    m_disk.makeRoom();
    monitor->probeNow();
    ASSERT_TRUE(waitUntil([&] { return !monitor->isFull(); }));
    runTask(storeRow(0));
    EXPECT_EQ(countRows(), 1);
    EXPECT_EQ(integrity(), QStringLiteral("ok"));
}

// A row of a batch that finds no room fails inside its own savepoint and the
// job goes on and succeeds (the store's receive path does so): the banner
// still hears of it, and room returning is told.
TEST_F(FullDiskStoreTest, AFullDiskCaughtInsideARowsSavepointStillRaisesTheBanner)
{
    QSignalSpy returned(monitor.get(), &DiskSpaceMonitor::roomReturned);
    runTask(database->customStatement(QStringLiteral("CREATE TABLE filler(x BLOB)")));
    // A small page cache: the row's pages go to the journal while it is written.
    runTask(database->customStatement(QStringLiteral("PRAGMA cache_size = 4")));
    ASSERT_TRUE(m_disk.fill());
    bool caughtInside = false;
    // SQLite may take the whole transaction back for a full disk: then the
    // job fails as a full disk too, never commits as if the rows stood.
    try {
        runTask(database->transaction([&caughtInside](DatabaseSession& s) {
            s.customStatement(QStringLiteral("INSERT INTO filler VALUES (x'01')"));
            try {
                s.transaction([&] { s.customStatement(QStringLiteral("INSERT INTO filler VALUES (zeroblob(2000000))")); });
            } catch (const DiskFullError&) {
                caughtInside = true;
            }
        }));
    } catch (const DiskFullError&) {
    }
    ASSERT_TRUE(caughtInside) << "the row found room after all";
    ASSERT_TRUE(waitUntil([&] { return monitor->isFull(); }));
    m_disk.makeRoom();
    m_clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(waitUntil([&] { return returned.count() == 1; }));
    EXPECT_EQ(integrity(), QStringLiteral("ok"));
}

TEST_F(FullDiskStoreTest, TheProbeLeavesNothingBehind)
{
    const QStringList before = QDir(m_disk.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    ASSERT_TRUE(m_disk.fill(DiskSpaceMonitor::kProbeBytes / 2));
    EXPECT_FALSE(DiskSpaceMonitor::writeProbe(m_disk.path()));
    m_disk.makeRoom();
    EXPECT_TRUE(DiskSpaceMonitor::writeProbe(m_disk.path()));
    EXPECT_EQ(QDir(m_disk.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
}

} // namespace
