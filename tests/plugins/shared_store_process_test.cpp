// The vault and the preferences file are shared by the window and a
// background run on one data folder: two real processes writing at once
// lose nothing, and a lock left by a process that died holds nothing back.
#include "platform/file_lock.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/vault_secure_storage.h"
#include "tests/plugins/fixed_master_key.h"
#include "tests/plugins/run_task.h"
#include "tests/support/helper_process.h"
#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

using yorv::plugins::JsonPreferences;
using yorv::plugins::VaultSecureStorage;
using yorv::test::runThrowing;

namespace {

// The writers and the test's own readers must use the same key, or one could not read what another
// has written.
const QByteArray kMasterKey(32, '\x33');
// Two writers make 2 × 150 = 300 keys, and with the next constant 2 × 40 = 80 list items, which
// are the totals checked at the end.
constexpr int kKeysPerWriter = 150;
constexpr int kListItemsPerWriter = 40;

// A second process of the application on the same file: once the go file
// is there, it writes its keys (the vault's in groups started together and
// one by one, the preferences' one by one) and adds its items to one list
// that both processes change.
YORV_TEST_HELPER(writeSharedStore, "shared-store-writer")
{
    // The helper is a process of its own, so its settings come through the environment.
    const QString kind = qEnvironmentVariable("YORV_STORE_KIND");
    const QString path = qEnvironmentVariable("YORV_STORE_PATH");
    const QString prefix = qEnvironmentVariable("YORV_STORE_PREFIX");
    // Waiting for the file lets both writers begin together, so that their writes overlap. The
    // exit codes tell the steps apart: 2 for no go file, 3 for the vault, 4 for a single
    // preference, 5 for the list.
    if (!yorv::test::waitUntil([] { return QFile::exists(qEnvironmentVariable("YORV_STORE_GO")); },
                               std::chrono::seconds(60)))
        return 2;
    if (kind == QLatin1String("vault")) {
        VaultSecureStorage vault(path, std::make_shared<yorv::test::FixedMasterKey>(kMasterKey));
        try {
            // The counter moves inside the body: up to seven writes as a group, then one alone, so
            // eight a turn. After 18 turns 144 keys are written; the last group takes the
            // remaining six, and the check before the lone write keeps it from going past the end.
            for (int i = 0; i < kKeysPerWriter;) {
                // A QCoro task starts running when it is made, so the writes of a group are under
                // way together before the first one is waited for.
                std::vector<QCoro::Task<void>> together;
                for (int n = 0; n < 7 && i < kKeysPerWriter; ++n, ++i)
                    together.push_back(vault.write(prefix + QString::number(i), QStringLiteral("value %1").arg(i)));
                for (QCoro::Task<void>& write : together)
                    runThrowing(std::move(write));
                if (i < kKeysPerWriter) {
                    runThrowing(vault.write(prefix + QString::number(i), QStringLiteral("value %1").arg(i)));
                    ++i;
                }
            }
        } catch (const std::exception&) {
            return 3;
        }
        return 0;
    }
    JsonPreferences preferences(path);
    for (int i = 0; i < kKeysPerWriter; ++i) {
        if (!preferences.setString(prefix + QString::number(i), QStringLiteral("value %1").arg(i)))
            return 4;
        // The change is passed as a function so that reading, appending and storing happen as one
        // step. Reading the list and setting it separately would let each process overwrite the
        // other's items.
        if (i < kListItemsPerWriter
            && !preferences.updateStringList(QStringLiteral("shared_list"), [&](QStringList list) {
                   list.append(prefix + QString::number(i));
                   return list;
               }))
            return 5;
    }
    return 0;
}

// Takes the lock of the file and keeps it until it is killed.
YORV_TEST_HELPER(holdStoreLock, "shared-store-lock-holder")
{
    const yorv::platform::FileLock::Attempt attempt =
        yorv::platform::FileLock::take(qEnvironmentVariable("YORV_LOCK_PATH"), std::chrono::seconds(10));
    if (attempt.outcome != yorv::platform::FileLock::Outcome::taken)
        return 2;
    // Created only after the lock is taken, so the sight of this file tells the parent that the
    // lock is in place.
    QFile held(qEnvironmentVariable("YORV_LOCK_HELD"));
    if (!held.open(QIODevice::WriteOnly))
        return 3;
    held.close();
    // There is no way out of this loop, so the lock is never given back in an orderly way; the
    // process has to be killed while it holds it.
    for (;;)
        QThread::sleep(1);
}

// Runs each test once for the vault and once for the preferences; the parameter picks the file
// name here and the class used in the tests.
class SharedStoreProcessTest : public ::testing::TestWithParam<const char*> {
protected:
    QString kind() const { return QString::fromLatin1(GetParam()); }
    QString path() const
    {
        return dir.filePath(kind() == QLatin1String("vault") ? QStringLiteral("secure_storage.vault")
                                                             : QStringLiteral("preferences.json"));
    }

    QTemporaryDir dir;
};

TEST_P(SharedStoreProcessTest, TwoProcessesWritingAtOnceLoseNothing)
{
    const QString go = dir.filePath(QStringLiteral("go"));
    std::vector<std::unique_ptr<QProcess>> writers;
    // The prefixes keep the two sets of keys apart, so a missing key means a lost write and not
    // one replaced by the other process.
    for (const char* prefix : {"first_", "second_"}) {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("YORV_STORE_KIND"), kind());
        environment.insert(QStringLiteral("YORV_STORE_PATH"), path());
        environment.insert(QStringLiteral("YORV_STORE_PREFIX"), QString::fromLatin1(prefix));
        environment.insert(QStringLiteral("YORV_STORE_GO"), go);
        writers.push_back(yorv::test::startHelper(QStringLiteral("shared-store-writer"), environment));
        ASSERT_TRUE(writers.back()->waitForStarted(10000));
    }
    QFile start(go);
    ASSERT_TRUE(start.open(QIODevice::WriteOnly));
    start.close();
    // The limit of 120 s is longer than the 60 s a writer waits for the go file, so one that gave
    // up shows its exit code here. A crash is checked for separately, as the exit code means
    // nothing after one.
    for (const std::unique_ptr<QProcess>& writer : writers) {
        ASSERT_TRUE(writer->waitForFinished(120000));
        EXPECT_EQ(writer->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(writer->exitCode(), 0);
    }

    // Read back through new objects in a third process, so the check sees what reached the disk
    // and not what a writer kept in memory.
    QMap<QString, QString> all;
    std::optional<QStringList> list;
    if (kind() == QLatin1String("vault")) {
        all = runThrowing(VaultSecureStorage(path(), std::make_shared<yorv::test::FixedMasterKey>(kMasterKey)).readAll());
    } else {
        JsonPreferences preferences(path());
        // The list's key has no string value and is passed over here, so that the total below
        // counts only the 300 single keys.
        for (const QString& key : preferences.keys())
            if (const std::optional<QString> value = preferences.getString(key))
                all.insert(key, *value);
        list = preferences.getStringList(QStringLiteral("shared_list"));
    }
    for (const char* prefix : {"first_", "second_"})
        for (int i = 0; i < kKeysPerWriter; ++i)
            EXPECT_EQ(all.value(QString::fromLatin1(prefix) + QString::number(i)), QStringLiteral("value %1").arg(i))
                << prefix << i;
    // The loop shows that each expected key is there, the size that there are no others.
    EXPECT_EQ(all.size(), 2 * kKeysPerWriter);
    if (list) {
        // With 80 items in all and each of the 80 names found below, no item can be lost or
        // doubled.
        EXPECT_EQ(list->size(), 2 * kListItemsPerWriter);
        for (const char* prefix : {"first_", "second_"})
            for (int i = 0; i < kListItemsPerWriter; ++i)
                EXPECT_TRUE(list->contains(QString::fromLatin1(prefix) + QString::number(i))) << prefix << i;
    }
}

TEST_P(SharedStoreProcessTest, ALockLeftByAProcessThatDiedHoldsNothingBack)
{
    // The lock file of the store, held by another process.
    QProcessEnvironment environment;
    const QString held = dir.filePath(QStringLiteral("held"));
    environment.insert(QStringLiteral("YORV_LOCK_PATH"), path() + QStringLiteral(".lock"));
    environment.insert(QStringLiteral("YORV_LOCK_HELD"), held);
    std::unique_ptr<QProcess> holder = yorv::test::startHelper(QStringLiteral("shared-store-lock-holder"), environment);
    ASSERT_TRUE(holder->waitForStarted(10000));
    // The 30 s outlast the 10 s the holder spends trying for the lock.
    ASSERT_TRUE(yorv::test::waitUntil([&] { return QFile::exists(held); }, std::chrono::seconds(30)));
    EXPECT_TRUE(yorv::platform::FileLock::isHeldElsewhere(path() + QStringLiteral(".lock")));

    // Empty for the preferences: setString answers directly, so calling it now would keep this
    // thread from reaching the kill that frees the lock.
    std::optional<QCoro::Task<void>> write;
    // Declared outside the block because the write begun there is finished only after the holder
    // is dead.
    std::shared_ptr<VaultSecureStorage> vault;
    if (kind() == QLatin1String("vault")) {
        vault = std::make_shared<VaultSecureStorage>(path(), std::make_shared<yorv::test::FixedMasterKey>(kMasterKey));
        // Waits for the lock: the write cannot end while the holder lives.
        write.emplace(vault->write(QStringLiteral("k"), QStringLiteral("v")));
        // Twenty rounds of events give a write that ignored the lock the chance to create the
        // file, which must still be absent.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        EXPECT_FALSE(QFile::exists(path()));
    }
    // The holder dies as a crash would end it; the kernel lets go of its lock.
    ::kill(static_cast<pid_t>(holder->processId()), SIGKILL);
    // Waits for the process to be gone, as the signal alone does not mean that the lock is free
    // yet.
    ASSERT_TRUE(holder->waitForFinished(10000));
    if (write) {
        runThrowing(std::move(*write));
        // A second vault object reads the value, so it has to come from the file.
        EXPECT_EQ(runThrowing(VaultSecureStorage(path(), std::make_shared<yorv::test::FixedMasterKey>(kMasterKey))
                                  .read(QStringLiteral("k"))),
                  QStringLiteral("v"));
    } else {
        EXPECT_TRUE(JsonPreferences(path()).setString(QStringLiteral("k"), QStringLiteral("v")));
        EXPECT_EQ(JsonPreferences(path()).getString(QStringLiteral("k")), QStringLiteral("v"));
    }
}

// The parameters serve as test names as they are, so a new one may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Stores, SharedStoreProcessTest, ::testing::Values("vault", "preferences"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
