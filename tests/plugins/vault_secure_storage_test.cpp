/*
 * Checks an encrypted key-value vault file through several storage instances that stand in for
 * separate processes, and the change list whose result must equal plain map edits. A test starts
 * coroutine tasks on an instance, lets runThrowing bring back their value or exception, then often
 * opens a fresh instance on the same path to see what really reached the disk. Save and load
 * counters show how changes were grouped, while a gate or an interruption armed beforehand acts on
 * the next save. Tasks started before the first one is awaited overlap, so the place of each await
 * is part of what is tested.
 */
#include "plugins/secure_storage/vault_secure_storage.h"

#include "plugins/secure_storage/vault_changes.h"

#include "platform/platform_error.h"
#include "tests/plugins/fixed_master_key.h"
#include "tests/plugins/run_task.h"
#include "tests/plugins/taken_descriptors.h"
#include "tests/support/helper_process.h"
#include "tests/support/wait.h"

#include <QCoroTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

using yorv::plugins::VaultChanges;
using yorv::plugins::VaultSecureStorage;
using yorv::test::FixedMasterKey;
using yorv::test::runThrowing;

namespace {

// GoogleTest builds a new fixture for each test, so every test begins with an empty folder and
// with master keys that no earlier test has loaded.
class VaultFileTest : public ::testing::Test {
protected:
    QString path() const { return dir.filePath(QStringLiteral("vault.bin")); }
    // The key of the rightful owner. Instances that share this object and path() act as processes
    // of one user.
    std::shared_ptr<FixedMasterKey> keyA =
        std::make_shared<FixedMasterKey>(QByteArray(32, '\x11'));
    // A second key of the same length but with other bytes, so a failure to open the vault comes
    // from the key's content and not from its size.
    std::shared_ptr<FixedMasterKey> keyB =
        std::make_shared<FixedMasterKey>(QByteArray(32, '\x22'));
    // The folder and whatever the test left in it are deleted when the fixture is destroyed.
    QTemporaryDir dir;
};

TEST_F(VaultFileTest, WriteReadDeleteAndReadAll)
{
    VaultSecureStorage vault(path(), keyA);
    // An absent name gives an empty optional and no exception. Exceptions are kept for a vault
    // that cannot be read.
    EXPECT_FALSE(runThrowing(vault.read(QStringLiteral("missing"))).has_value());
    runThrowing(vault.write(QStringLiteral("private_key_u1"), QStringLiteral("c2VjcmV0")));
    runThrowing(vault.write(QStringLiteral("secure_user_id"), QStringLiteral("u1")));
    // Writing a name again replaces its value, so three writes leave two entries and the later
    // value u2.
    runThrowing(vault.write(QStringLiteral("secure_user_id"), QStringLiteral("u2")));
    EXPECT_EQ(runThrowing(vault.read(QStringLiteral("private_key_u1"))), QStringLiteral("c2VjcmV0"));

    // A second instance (another process) sees the same entries.
    VaultSecureStorage other(path(), keyA);
    const auto all = runThrowing(other.readAll());
    EXPECT_EQ(all.size(), 2);
    EXPECT_EQ(all.value(QStringLiteral("secure_user_id")), QStringLiteral("u2"));

    // The removal goes through the second instance and is then looked for through the first, which
    // has read the file before and must notice that it changed.
    runThrowing(other.remove(QStringLiteral("private_key_u1")));
    EXPECT_FALSE(runThrowing(vault.read(QStringLiteral("private_key_u1"))).has_value());
    // Removing a name that was never stored is no error and leaves the one remaining entry alone.
    runThrowing(vault.remove(QStringLiteral("never_written")));
    EXPECT_EQ(runThrowing(vault.readAll()).size(), 1);
}

TEST_F(VaultFileTest, FileHoldsNoValueInTheClear)
{
    VaultSecureStorage vault(path(), keyA);
    runThrowing(vault.write(QStringLiteral("secure_access_token"), QStringLiteral("PLAINTOKENVALUE")));
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray raw = file.readAll();
    EXPECT_FALSE(raw.contains("PLAINTOKENVALUE"));
    // Names are looked for as well as values, since a readable name would already tell which
    // secrets the vault holds.
    EXPECT_FALSE(raw.contains("secure_access_token"));
}

TEST_F(VaultFileTest, CopiedFileWithoutItsMasterKeyCannotBeRead)
{
    {
        VaultSecureStorage vault(path(), keyA);
        runThrowing(vault.write(QStringLiteral("k"), QStringLiteral("v")));
    }
    // The copy lies beside the original under another name, so the attempts with the wrong key
    // leave the original file out of it.
    const QString copy = dir.filePath(QStringLiteral("copy.bin"));
    ASSERT_TRUE(QFile::copy(path(), copy));
    VaultSecureStorage stolen(copy, keyB);
    EXPECT_THROW(runThrowing(stolen.read(QStringLiteral("k"))), yorv::platform::PlatformError);
    // Nor is it overwritten by a write under the wrong key.
    EXPECT_THROW(runThrowing(stolen.write(QStringLiteral("k"), QStringLiteral("x"))),
                 yorv::platform::PlatformError);
    // Opening the same copy with the right key shows that the refused write left its bytes as they
    // were. An exception alone would not prove that.
    VaultSecureStorage owner(copy, keyA);
    EXPECT_EQ(runThrowing(owner.read(QStringLiteral("k"))), QStringLiteral("v"));
}

TEST_F(VaultFileTest, DamagedFileFailsClearly)
{
    {
        VaultSecureStorage vault(path(), keyA);
        runThrowing(vault.write(QStringLiteral("k"), QStringLiteral("v")));
    }
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray raw = file.readAll();
    // Flips the lowest bit of the last byte, for example 0x40 to 0x41. The file keeps its length,
    // so the damage can be found from the content alone.
    raw[raw.size() - 1] = static_cast<char>(raw[raw.size() - 1] ^ 0x01);
    // Reading moved the position to the end of the file. Without going back, the changed bytes
    // would be appended after the old ones instead of replacing them.
    file.seek(0);
    file.write(raw);
    file.close();
    VaultSecureStorage vault(path(), keyA);
    EXPECT_THROW(runThrowing(vault.readAll()), yorv::platform::PlatformError);
}

TEST_F(VaultFileTest, InterruptedWriteLeavesOldContentsReadable)
{
    VaultSecureStorage vault(path(), keyA);
    runThrowing(vault.write(QStringLiteral("k"), QStringLiteral("old")));
    // Armed after the first write has landed, so the save that breaks off is the one that would
    // replace "old" with "new".
    vault.interruptNextSaveForTesting(10);
    EXPECT_THROW(runThrowing(vault.write(QStringLiteral("k"), QStringLiteral("new"))),
                 yorv::platform::PlatformError);
    // A new instance has nothing in memory and must take "old" from the disk, which shows that the
    // broken save did not harm the file.
    VaultSecureStorage reader(path(), keyA);
    EXPECT_EQ(runThrowing(reader.read(QStringLiteral("k"))), QStringLiteral("old"));
    // The interruption is used up by one save. The same instance can write again, and the reader
    // that already saw "old" must now see "new".
    runThrowing(vault.write(QStringLiteral("k"), QStringLiteral("new")));
    EXPECT_EQ(runThrowing(reader.read(QStringLiteral("k"))), QStringLiteral("new"));
}

// A vault that is there but cannot be read (a process out of descriptors)
// is no empty vault: its reads and writes fail, nothing is written over
// it, and once descriptors are free every entry is there. In a process of
// its own, so that the limit holds nobody else back. Exit 0 when all went so.
YORV_TEST_HELPER(readVaultWithoutDescriptors, "vault-without-descriptors")
{
    // The key is built again from the same 32 bytes as the fixture's keyA, because a separate
    // process cannot share that object. With other bytes the vault could not be opened even with
    // descriptors free.
    VaultSecureStorage vault(qEnvironmentVariable("YORV_VAULT_PATH"),
                             std::make_shared<FixedMasterKey>(QByteArray(32, '\x11')));
    yorv::test::TakenDescriptors descriptors;
    // If some descriptors were still free, the attempts below could succeed for the wrong reason,
    // so the helper stops with a code of its own, 12.
    if (!descriptors.allTaken())
        return 12;
    int failures = 0;
    // The plus sign turns each captureless lambda into a plain function pointer. Two lambdas have
    // two different types, and the braced list needs one common type.
    for (auto attempt : {+[](VaultSecureStorage& v) { runThrowing(v.read(QStringLiteral("a"))); },
                         +[](VaultSecureStorage& v) { runThrowing(v.write(QStringLiteral("new"), QStringLiteral("x"))); }}) {
        try {
            attempt(vault);
        } catch (const yorv::platform::PlatformError&) {
            // Counts PlatformError alone. Another kind of exception is not caught here and does
            // not pass for an expected failure.
            ++failures;
        }
    }
    // Must come before the write and read below, which need descriptors to open the file.
    descriptors.release();
    // Both attempts have to fail. The exit code is 20 if none did and 21 if one did, so the
    // parent's report tells the two apart.
    if (failures != 2)
        return 20 + failures;
    // The same instance is used again, so a failure it met earlier must not stick to it. The value
    // of "a" then shows that this write added to the old entries instead of starting from an empty
    // vault, and 30 reports that "a" was lost.
    runThrowing(vault.write(QStringLiteral("new"), QStringLiteral("x")));
    return runThrowing(vault.read(QStringLiteral("a"))) == QStringLiteral("1") ? 0 : 30;
}

TEST_F(VaultFileTest, AReadWithEveryDescriptorTakenFailsAndTheNextOneFindsEverything)
{
    {
        VaultSecureStorage vault(path(), keyA);
        // Both entries are stored before the helper starts, and the writing instance is gone by
        // then, so the helper finds a finished file.
        runThrowing(vault.writeAll({{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("2")}}));
    }
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("YORV_VAULT_PATH"), path());
    const std::unique_ptr<QProcess> child = yorv::test::startHelper(QStringLiteral("vault-without-descriptors"), environment);
    ASSERT_TRUE(child->waitForFinished(60000));
    EXPECT_EQ(child->exitCode(), 0) << child->readAllStandardError().toStdString();
    // "b" is touched by nobody in the helper, so its survival shows that the whole contents were
    // kept. "new" comes from the write made after the descriptors were released.
    EXPECT_EQ(runThrowing(VaultSecureStorage(path(), keyA).readAll()),
              (QMap<QString, QString>{{QStringLiteral("a"), QStringLiteral("1")},
                                      {QStringLiteral("b"), QStringLiteral("2")},
                                      {QStringLiteral("new"), QStringLiteral("x")}}));
}

TEST_F(VaultFileTest, OverlappingWritesAllLand)
{
    VaultSecureStorage vault(path(), keyA);
    // A QCoro task starts running when it is called, so all three changes are under way before the
    // first is awaited. The removal of "a" comes after its write and must win, or "a" would be
    // left in the vault.
    auto a = vault.write(QStringLiteral("a"), QStringLiteral("1"));
    auto b = vault.write(QStringLiteral("b"), QStringLiteral("2"));
    auto c = vault.remove(QStringLiteral("a"));
    runThrowing(std::move(a));
    runThrowing(std::move(b));
    runThrowing(std::move(c));
    const auto all = runThrowing(vault.readAll());
    EXPECT_FALSE(all.contains(QStringLiteral("a")));
    EXPECT_EQ(all.value(QStringLiteral("b")), QStringLiteral("2"));
    // The three overlapping changes and the read share one load of the master key. A load for each
    // change would give a higher count.
    EXPECT_EQ(keyA->loads, 1);
}

// A keychain entry shared by several "processes": reading and storing each
// give the event loop a turn, as the real keychain's D-Bus calls do.
// Readable and writable by its owner, by nobody else.
bool ownerOnly(const QString& file)
{
    // Both owner rights must be set and none of the six group and other rights. Mode 0600 passes
    // and 0640 fails on ReadGroup. The owner's execute right is not looked at, so 0700 passes too.
    const QFileDevice::Permissions permissions = QFile::permissions(file);
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                            | QFileDevice::ReadOther | QFileDevice::WriteOther
                                            | QFileDevice::ExeOther;
    return (permissions & QFileDevice::ReadOwner) && (permissions & QFileDevice::WriteOwner)
           && !(permissions & others);
}

// Each vault gets an object of its own, but the objects share the key bytes through one pointer,
// as processes share one keychain. An empty array means that no key has been stored yet.
class SharedKeychainEntry final : public yorv::plugins::MasterKeySource {
public:
    explicit SharedKeychainEntry(std::shared_ptr<QByteArray> entry) : m_entry(std::move(entry)) {}
    // Returns the stored key if there is one. Otherwise it makes a key when createIfMissing is set
    // and throws when it is not, so a caller that must not create a key learns that it is missing.
    QCoro::Task<QByteArray> loadKey(bool createIfMissing) override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (!m_entry->isEmpty()) {
            QByteArray copy = *m_entry;
            co_return copy;
        }
        if (!createIfMissing)
            throw yorv::platform::PlatformError("master key missing");
        // The bytes start out undefined, and the loop below sets all 32 of them. bounded(256)
        // gives 0 to 255, so each byte value can occur.
        QByteArray key(32, Qt::Uninitialized);
        for (char& byte : key)
            byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
        // This pause lies between finding the entry empty and storing the new key, and the entry
        // is not checked again afterwards. Two loads that both got this far would return different
        // keys and the later one would stay stored, so the vaults have to keep their first loads
        // apart.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        *m_entry = key;
        co_return key;
    }

private:
    std::shared_ptr<QByteArray> m_entry;
};

TEST_F(VaultFileTest, TwoFirstRunsAtOnceEndWithOneVaultBothCanOpen)
{
    auto entry = std::make_shared<QByteArray>();
    VaultSecureStorage first(path(), std::make_shared<SharedKeychainEntry>(entry));
    VaultSecureStorage second(path(), std::make_shared<SharedKeychainEntry>(entry));
    // Both first writes are started before either is awaited, so the two instances compete to
    // create the key and the file.
    auto a = first.write(QStringLiteral("from_first"), QStringLiteral("1"));
    auto b = second.write(QStringLiteral("from_second"), QStringLiteral("2"));
    runThrowing(std::move(a));
    runThrowing(std::move(b));

    // A third start on the same folder reads what both wrote.
    VaultSecureStorage third(path(), std::make_shared<SharedKeychainEntry>(entry));
    // This can succeed with both entries only if the two writers ended up with the same key and
    // neither replaced the other's file with its own.
    const auto all = runThrowing(third.readAll());
    EXPECT_EQ(all.value(QStringLiteral("from_first")), QStringLiteral("1"));
    EXPECT_EQ(all.value(QStringLiteral("from_second")), QStringLiteral("2"));
    EXPECT_TRUE(ownerOnly(path()));
}

TEST_F(VaultFileTest, FirstReadCreatesAnOwnerOnlyVault)
{
    VaultSecureStorage vault(path(), keyA);
    // Reading a vault that does not exist yet gives no entries and no error, but it does create
    // the file, whose rights must be narrow from this first moment on.
    EXPECT_TRUE(runThrowing(vault.readAll()).isEmpty());
    ASSERT_TRUE(QFile::exists(path()));
    EXPECT_TRUE(ownerOnly(path()));
}

TEST_F(VaultFileTest, RemovingManyKeysRewritesTheVaultOnce)
{
    VaultSecureStorage vault(path(), keyA);
    for (int i = 0; i < 5; ++i)
        runThrowing(vault.write(QStringLiteral("shared_secret_c%1").arg(i), QStringLiteral("s")));
    runThrowing(vault.write(QStringLiteral("private_key_u1"), QStringLiteral("p")));
    // The six writes above were awaited one by one and have been counted already, so the test
    // compares with this number instead of a fixed one.
    const int before = vault.saveCount();
    QStringList secrets;
    for (int i = 0; i < 5; ++i)
        secrets.append(QStringLiteral("shared_secret_c%1").arg(i));
    runThrowing(vault.removeAll(secrets));
    EXPECT_EQ(vault.saveCount(), before + 1);
    const auto all = runThrowing(vault.readAll());
    EXPECT_EQ(all.size(), 1);
    EXPECT_TRUE(all.contains(QStringLiteral("private_key_u1")));
}

// Entries whose names share a beginning are one range: read and removed
// together, in one rewrite, leaving names that only look alike; a range that
// is not there writes nothing.
TEST_F(VaultFileTest, ARangeOfNamesIsReadAndRemovedAsOneChange)
{
    VaultSecureStorage vault(path(), keyA);
    // The names are chosen to lie close around the range. With the prefix
    // "shared_secret_with_u1/", the name ending in u10/c3 has a 0 where the slash should be, and
    // the name ending in plain u1 is one character too short. In sorted order these two stand
    // directly after and directly before the range, so a boundary that is off by one entry would
    // show.
    const QMap<QString, QString> stored{
        {QStringLiteral("shared_secret_with_u1/c1"), QStringLiteral("a")},
        {QStringLiteral("shared_secret_with_u1/c2"), QStringLiteral("b")},
        {QStringLiteral("shared_secret_with_u10/c3"), QStringLiteral("c")},
        {QStringLiteral("shared_secret_with_u0/c4"), QStringLiteral("d")},
        {QStringLiteral("shared_secret_with_u1"), QStringLiteral("e")},
        {QStringLiteral("private_key_u1"), QStringLiteral("p")},
    };
    runThrowing(vault.writeAll(stored));
    const QString prefix = QStringLiteral("shared_secret_with_u1/");
    const QMap<QString, QString> range{{QStringLiteral("shared_secret_with_u1/c1"), QStringLiteral("a")},
                                       {QStringLiteral("shared_secret_with_u1/c2"), QStringLiteral("b")}};
    EXPECT_EQ(runThrowing(vault.readWithPrefix(prefix)), range);
    EXPECT_TRUE(runThrowing(vault.readWithPrefix(QStringLiteral("zzz"))).isEmpty());
    // The store's own way and the default one find the same.
    EXPECT_EQ(yorv::platform::SecureStorage::entriesWithPrefix(stored, prefix), range);
    // An empty prefix is the beginning of every name, so the whole map comes back.
    EXPECT_EQ(yorv::platform::SecureStorage::entriesWithPrefix(stored, QString()), stored);

    const int saves = vault.saveCount();
    runThrowing(vault.removeWithPrefix(prefix));
    EXPECT_EQ(vault.saveCount(), saves + 1);
    // The range is already gone. The counter must stay at saves + 1, since encrypting and writing
    // the same entries again would be wasted work.
    runThrowing(vault.removeWithPrefix(prefix));
    EXPECT_EQ(vault.saveCount(), saves + 1) << "nothing left to remove, nothing written";

    QMap<QString, QString> left = stored;
    for (const QString& key : range.keys())
        left.remove(key);
    // As another process reads the file.
    EXPECT_EQ(runThrowing(VaultSecureStorage(path(), keyA).readAll()), left);
}

// Reads of one process decrypt the file only when another process changed
// it; the process's own writes leave what it keeps current.
TEST_F(VaultFileTest, ReadsReuseWhatWasReadUntilAnotherInstanceChangesTheFile)
{
    VaultSecureStorage vault(path(), keyA);
    runThrowing(vault.write(QStringLiteral("k"), QStringLiteral("v1")));
    // Taken after the first write, so that any load needed to open the vault is already counted
    // and the later comparisons show additional loads alone.
    const int loads = vault.loadCount();
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(runThrowing(vault.read(QStringLiteral("k"))), QStringLiteral("v1"));
    runThrowing(vault.write(QStringLiteral("k"), QStringLiteral("v2")));
    EXPECT_EQ(runThrowing(vault.read(QStringLiteral("k"))), QStringLiteral("v2"));
    EXPECT_EQ(vault.loadCount(), loads) << "its own writes are kept as written";

    // Another process writes a value of the same length at once.
    VaultSecureStorage other(path(), keyA);
    // "v3" is as long as "v2", so the size of the entries gives no hint that the file changed. The
    // instance must still notice it and load exactly once more.
    runThrowing(other.write(QStringLiteral("k"), QStringLiteral("v3")));
    EXPECT_EQ(runThrowing(vault.read(QStringLiteral("k"))), QStringLiteral("v3"));
    EXPECT_EQ(vault.loadCount(), loads + 1);
    // The load made for the read before also serves this one, so the counter does not move again.
    EXPECT_EQ(runThrowing(vault.readAll()).size(), 1);
    EXPECT_EQ(vault.loadCount(), loads + 1);
}

TEST_F(VaultFileTest, ChangesMadeTogetherShareOneWriteOverWhatAnotherInstanceWrote)
{
    VaultSecureStorage vault(path(), keyA);
    runThrowing(vault.write(QStringLiteral("old"), QStringLiteral("1")));
    // Another process writes after this one last read the vault.
    VaultSecureStorage other(path(), keyA);
    runThrowing(other.write(QStringLiteral("theirs"), QStringLiteral("kept")));

    const int saves = vault.saveCount();
    // Holds the tasks so that all 52 changes are started before the first is awaited: 50 single
    // writes, one writeAll and one removal.
    std::vector<QCoro::Task<void>> changes;
    for (int i = 0; i < 50; ++i)
        changes.push_back(vault.write(QStringLiteral("shared_secret_c%1").arg(i), QStringLiteral("s%1").arg(i)));
    changes.push_back(vault.writeAll({{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("2")}}));
    changes.push_back(vault.remove(QStringLiteral("old")));
    for (QCoro::Task<void>& change : changes)
        runThrowing(std::move(change));
    // One save for all 52 changes. It has to start from the file as the other instance left it, or
    // the entry "theirs" would be overwritten.
    EXPECT_EQ(vault.saveCount(), saves + 1);

    const auto all = runThrowing(VaultSecureStorage(path(), keyA).readAll());
    // 50 secrets plus "a", "b" and "theirs" make 53, with "old" removed.
    EXPECT_EQ(all.size(), 50 + 3);
    EXPECT_EQ(all.value(QStringLiteral("theirs")), QStringLiteral("kept"));
    EXPECT_EQ(all.value(QStringLiteral("shared_secret_c49")), QStringLiteral("s49"));
    EXPECT_FALSE(all.contains(QStringLiteral("old")));

    // Changes awaited one by one are each written when awaited.
    for (int i = 0; i < 3; ++i)
        runThrowing(vault.write(QStringLiteral("one_by_one"), QString::number(i)));
    // One save for the group above and three for the writes awaited in turn make four. Each await
    // ends before the next change begins, so there is nothing to share.
    EXPECT_EQ(vault.saveCount(), saves + 4);
}

TEST_F(VaultFileTest, AWriteThatFailsFailsEveryChangeOfItAndTheNextOneStartsAfresh)
{
    VaultSecureStorage vault(path(), keyA);
    runThrowing(vault.write(QStringLiteral("k"), QStringLiteral("old")));
    // Armed before the two changes are made, so the save that fails is the one they share. Both
    // callers must hear of it, not just the one whose change came first.
    vault.interruptNextSaveForTesting(10);
    auto first = vault.write(QStringLiteral("k"), QStringLiteral("new"));
    auto second = vault.write(QStringLiteral("other"), QStringLiteral("x"));
    EXPECT_THROW(runThrowing(std::move(first)), yorv::platform::PlatformError);
    EXPECT_THROW(runThrowing(std::move(second)), yorv::platform::PlatformError);
    const auto kept = runThrowing(VaultSecureStorage(path(), keyA).readAll());
    EXPECT_EQ(kept, (QMap<QString, QString>{{QStringLiteral("k"), QStringLiteral("old")}}));
    EXPECT_EQ(runThrowing(vault.read(QStringLiteral("k"))), QStringLiteral("old")) << "nothing of it is kept in memory";
    // The next save succeeds and carries "later" alone. If the failed changes were still queued,
    // "other" would turn up in the file here.
    runThrowing(vault.write(QStringLiteral("later"), QStringLiteral("y")));
    const auto after = runThrowing(VaultSecureStorage(path(), keyA).readAll());
    EXPECT_EQ(after.value(QStringLiteral("later")), QStringLiteral("y"));
    EXPECT_FALSE(after.contains(QStringLiteral("other")));
}

// Values that can be had again are written soon: those of a burst share
// one write, the instance reads them at once, and a change awaited meanwhile
// takes them along.
TEST_F(VaultFileTest, ValuesWrittenSoonShareOneWriteAndAreReadAtOnce)
{
    VaultSecureStorage vault(path(), keyA);
    runThrowing(vault.write(QStringLiteral("first"), QStringLiteral("1")));
    const int saves = vault.saveCount();
    // The tasks are held without being awaited, so the read below happens while all 20 values are
    // still waiting for their write.
    std::vector<QCoro::Task<void>> soon;
    for (int i = 0; i < 20; ++i)
        soon.push_back(vault.writeAllSoon({{QStringLiteral("shared_secret_c%1").arg(i), QStringLiteral("s%1").arg(i)}}));
    EXPECT_EQ(runThrowing(vault.read(QStringLiteral("shared_secret_c7"))), QStringLiteral("s7")) << "read before it lands";
    // The read was answered from memory. It must not push the waiting values to disk, or a burst
    // with reads in between would lose its single write.
    EXPECT_EQ(vault.saveCount(), saves);
    for (QCoro::Task<void>& write : soon)
        runThrowing(std::move(write));
    EXPECT_EQ(vault.saveCount(), saves + 1);
    // The 20 secrets and "first" make 21 entries on disk.
    EXPECT_EQ(runThrowing(VaultSecureStorage(path(), keyA).readAll()).size(), 21);

    // An awaited change takes what waits to be written soon along, in order.
    auto later = vault.writeAllSoon({{QStringLiteral("k"), QStringLiteral("soon")}});
    runThrowing(vault.remove(QStringLiteral("first")));
    EXPECT_EQ(vault.saveCount(), saves + 2);
    const auto landed = runThrowing(VaultSecureStorage(path(), keyA).readAll());
    EXPECT_EQ(landed.value(QStringLiteral("k")), QStringLiteral("soon"));
    EXPECT_FALSE(landed.contains(QStringLiteral("first")));
    // Its value was written together with the removal, so awaiting it now finds the work done and
    // causes no further save.
    runThrowing(std::move(later));
    EXPECT_EQ(vault.saveCount(), saves + 2);
}

// Reads between changes still on their way see each of them in order, on
// top of what another process wrote meanwhile; nothing of them is on disk
// until their write.
TEST_F(VaultFileTest, ReadsSeeChangesOnTheirWayInOrderOverAnotherInstancesWrite)
{
    VaultSecureStorage vault(path(), keyA);
    runThrowing(vault.write(QStringLiteral("a"), QStringLiteral("1")));
    const int saves = vault.saveCount();
    // The three writeAllSoon tasks of this test are awaited at its very end, which keeps their
    // changes pending while the reads look at them.
    auto first = vault.writeAllSoon({{QStringLiteral("k"), QStringLiteral("v1")}});
    EXPECT_EQ(runThrowing(vault.read(QStringLiteral("k"))), QStringLiteral("v1"));
    auto second = vault.writeAllSoon({{QStringLiteral("k"), QStringLiteral("v2")}, {QStringLiteral("b"), QStringLiteral("2")}});
    EXPECT_EQ(runThrowing(vault.read(QStringLiteral("k"))), QStringLiteral("v2"));
    const QMap<QString, QString> seen = runThrowing(vault.readAll());
    EXPECT_EQ(seen, (QMap<QString, QString>{{QStringLiteral("a"), QStringLiteral("1")},
                                            {QStringLiteral("b"), QStringLiteral("2")},
                                            {QStringLiteral("k"), QStringLiteral("v2")}}));

    VaultSecureStorage other(path(), keyA);
    // This changes the file beneath the pending changes. The first instance must then read
    // "theirs" from the new file and still answer "k" with its own pending v2.
    runThrowing(other.write(QStringLiteral("theirs"), QStringLiteral("t")));
    EXPECT_FALSE(runThrowing(other.read(QStringLiteral("k"))).has_value()) << "not written yet";
    EXPECT_EQ(runThrowing(vault.read(QStringLiteral("theirs"))), QStringLiteral("t"));
    EXPECT_EQ(runThrowing(vault.read(QStringLiteral("k"))), QStringLiteral("v2"));
    EXPECT_EQ(seen.value(QStringLiteral("k")), QStringLiteral("v2")) << "a copy read earlier stays as it was";

    auto third = vault.writeAllSoon({{QStringLiteral("k"), QStringLiteral("v3")}});
    // Awaiting the removal writes everything that was pending with it. "k" was set to v1, v2 and
    // v3 in turn, so v3 must land, and the whole group costs one save.
    runThrowing(vault.remove(QStringLiteral("a")));
    EXPECT_FALSE(runThrowing(vault.read(QStringLiteral("a"))).has_value());
    EXPECT_EQ(vault.saveCount(), saves + 1);
    const QMap<QString, QString> landed{{QStringLiteral("b"), QStringLiteral("2")},
                                        {QStringLiteral("k"), QStringLiteral("v3")},
                                        {QStringLiteral("theirs"), QStringLiteral("t")}};
    EXPECT_EQ(runThrowing(VaultSecureStorage(path(), keyA).readAll()), landed);
    // Memory and file must agree once nothing is pending. A pending change left over after the
    // save would show as a difference here.
    EXPECT_EQ(runThrowing(vault.readAll()), landed);
    runThrowing(std::move(first));
    runThrowing(std::move(second));
    runThrowing(std::move(third));
    EXPECT_EQ(vault.saveCount(), saves + 1);
}

// A vault closed while a change gathers others (the process shutting its
// storage down) fails that change instead of writing through a gone vault.
TEST_F(VaultFileTest, AChangeStillGatheringWhenTheVaultClosesFails)
{
    // Held by pointer so that the vault can be destroyed at a chosen moment while the task it
    // handed out lives on.
    auto vault = std::make_unique<VaultSecureStorage>(path(), keyA);
    runThrowing(vault->write(QStringLiteral("kept"), QStringLiteral("1")));
    auto soon = vault->writeAllSoon({{QStringLiteral("lost"), QStringLiteral("2")}});
    vault.reset();
    // The task outlives its vault and still has to end. Its caller gets an exception instead of
    // waiting for a write that will never come.
    EXPECT_THROW(runThrowing(std::move(soon)), yorv::platform::PlatformError);
    const auto all = runThrowing(VaultSecureStorage(path(), keyA).readAll());
    EXPECT_EQ(all, (QMap<QString, QString>{{QStringLiteral("kept"), QStringLiteral("1")}}));
}

// A vault closed while its write is on a worker waits for the write: the
// change lands and its caller hears so, and the file's lock is free for
// the next vault at once.
TEST_F(VaultFileTest, AVaultClosedWhileItsWriteIsOnAWorkerLetsTheWriteEndFirst)
{
    auto vault = std::make_unique<VaultSecureStorage>(path(), keyA);
    runThrowing(vault->write(QStringLiteral("kept"), QStringLiteral("1")));
    // The semaphore starts with nothing to acquire, so a save that waits on it stands still until
    // release() is called. It is shared, so it stays alive for as long as either side needs it.
    const auto gate = std::make_shared<QSemaphore>();
    vault->gateNextSaveForTesting(gate);
    auto writing = vault->write(QStringLiteral("landed"), QStringLiteral("2"));
    // Without this wait the vault could be closed before the write has reached the worker, and
    // then the case of the change still being gathered would be tested instead.
    ASSERT_TRUE(yorv::test::waitUntil([&] { return vault->isSavingForTesting(); }));
    // Must come before reset(). Closing waits for the running save, and a save still held at the
    // gate would keep the test here forever.
    gate->release();
    vault.reset();
    EXPECT_NO_THROW(runThrowing(std::move(writing)));

    VaultSecureStorage next(path(), keyA);
    runThrowing(next.write(QStringLiteral("after"), QStringLiteral("3")));
    EXPECT_EQ(runThrowing(next.readAll()), (QMap<QString, QString>{{QStringLiteral("after"), QStringLiteral("3")},
                                                                   {QStringLiteral("kept"), QStringLiteral("1")},
                                                                   {QStringLiteral("landed"), QStringLiteral("2")}}));
}

// Changes kept as what they do read and apply as the same changes made
// one after another to a copy of the entries: a key set after its range was
// removed stands, a range removed takes back what was set in it before.
struct ChangeStep {
    enum Kind { Set, Remove, RemovePrefix } kind;
    const char* key;
    // Read for Set alone, so the removing steps can leave it out of their braces.
    const char* value = "";
};
struct ChangesCase {
    // Becomes part of the test's name, so GoogleTest needs it to be unique in the suite and made
    // of letters, digits and underscores.
    const char* name;
    std::vector<ChangeStep> steps;
};

class VaultChangesTest : public ::testing::TestWithParam<ChangesCase> {};

TEST_P(VaultChangesTest, ReadAndApplyAsTheChangesMadeInTurn)
{
    const QMap<QString, QString> stored{{QStringLiteral("a"), QStringLiteral("1")},
                                        {QStringLiteral("peer:x:1"), QStringLiteral("s1")},
                                        {QStringLiteral("peer:x:2"), QStringLiteral("s2")},
                                        {QStringLiteral("peer:y:1"), QStringLiteral("t1")},
                                        {QStringLiteral("z"), QStringLiteral("9")}};
    // The model that the change list is judged by: each step is carried out on this copy at once,
    // while VaultChanges merely records it.
    QMap<QString, QString> inTurn = stored;
    VaultChanges changes;
    for (const ChangeStep& step : GetParam().steps) {
        const QString key = QString::fromUtf8(step.key);
        switch (step.kind) {
        case ChangeStep::Set:
            changes.set(key, QString::fromUtf8(step.value));
            inTurn.insert(key, QString::fromUtf8(step.value));
            break;
        case ChangeStep::Remove:
            changes.remove(key);
            inTurn.remove(key);
            break;
        case ChangeStep::RemovePrefix:
            changes.removeWithPrefix(key);
            yorv::platform::SecureStorage::removeEntriesWithPrefix(inTurn, key);
            break;
        }
    }

    QMap<QString, QString> applied = stored;
    // The question is whether the outcome differs, not whether steps were made. Setting "a" to the
    // "1" it already has, or setting "b" and removing it again, must answer no.
    EXPECT_EQ(changes.wouldChange(stored), inTurn != stored);
    QList<std::pair<QString, QString>> visited;
    // Walks the merged entries without building a changed map. A list records the visits because
    // it keeps order and repeats, which a map would hide.
    changes.forEachApplied(stored, [&visited](const QString& key, const QString& value) { visited.append({key, value}); });
    QList<std::pair<QString, QString>> inOrder;
    for (auto it = inTurn.cbegin(); it != inTurn.cend(); ++it)
        inOrder.append({it.key(), it.value()});
    EXPECT_EQ(visited, inOrder) << "each entry once, in key order, without a changed copy";
    const bool changed = changes.applyTo(applied);
    EXPECT_EQ(changed, applied != stored);
    EXPECT_EQ(applied, inTurn);
    // Empty means that no step was recorded. Setting "a" to its old value changes nothing in the
    // result, yet the list is not empty then.
    EXPECT_EQ(changes.isEmpty(), GetParam().steps.empty());

    // Names that the maps may not hold: "peer:" is itself a prefix used for removal, "peer:x:3" is
    // set and taken back in one case, and "q" is never stored.
    QSet<QString> keys{QStringLiteral("a"), QStringLiteral("peer:"), QStringLiteral("peer:x:3"), QStringLiteral("q")};
    // Keys of both maps are needed: the stored ones include those that were removed, and the
    // model's include those that were added.
    for (const QString& key : stored.keys() + inTurn.keys())
        keys.insert(key);
    for (const QString& key : std::as_const(keys)) {
        // The answer has two levels. An empty outer optional means the changes say nothing about
        // the key and the stored value counts. A filled outer one with an empty inner one means
        // the key was removed, so after removing "a" the stored "1" must not be used.
        const auto known = changes.lookUp(key);
        const std::optional<QString> read =
            known ? *known : (stored.contains(key) ? std::optional(stored.value(key)) : std::nullopt);
        const std::optional<QString> expected = inTurn.contains(key) ? std::optional(inTurn.value(key)) : std::nullopt;
        EXPECT_EQ(read, expected) << qPrintable(key);
    }
    // The prefixes cover wide and narrow ranges, one that ends in the middle of a name part, whole
    // keys and one that matches nothing.
    for (const QString& prefix : {QStringLiteral("peer:"), QStringLiteral("peer:x:"), QStringLiteral("peer:y"),
                                 QStringLiteral("peer:x:1"), QStringLiteral("a"), QStringLiteral("none")}) {
        QMap<QString, QString> range = yorv::platform::SecureStorage::entriesWithPrefix(stored, prefix);
        // Applies just the changes that fall under the prefix. After "b" is set, the range for
        // "peer:" must not gain "b", although that change is in the list.
        changes.applyTo(range, prefix);
        EXPECT_EQ(range, yorv::platform::SecureStorage::entriesWithPrefix(inTurn, prefix)) << qPrintable(prefix);
    }
}

// The order of steps decides the results. In narrow_range_then_wide_range, removing "peer:" also
// takes back "peer:x:5", and the later "peer:y:9" stands, leaving a, peer:y:9 and z. In
// wide_range_then_narrow_range, "peer:x:1" is set and removed again while "peer:y:1" keeps its new
// value l. The empty prefix clears everything made or stored before it, so "c" alone remains.
INSTANTIATE_TEST_SUITE_P(
    Sequences, VaultChangesTest,
    ::testing::Values(
        ChangesCase{"nothing", {}},
        ChangesCase{"set_new_and_over", {{ChangeStep::Set, "b", "2"}, {ChangeStep::Set, "a", "one"}}},
        ChangesCase{"set_to_what_it_was", {{ChangeStep::Set, "a", "1"}}},
        ChangesCase{"remove_stored_and_absent", {{ChangeStep::Remove, "a"}, {ChangeStep::Remove, "q"}}},
        ChangesCase{"set_then_remove", {{ChangeStep::Set, "b", "2"}, {ChangeStep::Remove, "b"}}},
        ChangesCase{"remove_then_set", {{ChangeStep::Remove, "a"}, {ChangeStep::Set, "a", "again"}}},
        ChangesCase{"range_removed", {{ChangeStep::RemovePrefix, "peer:x:"}}},
        ChangesCase{"range_takes_back_what_was_set_in_it",
                    {{ChangeStep::Set, "peer:x:3", "s3"}, {ChangeStep::Set, "peer:y:2", "t2"}, {ChangeStep::RemovePrefix, "peer:x:"}}},
        ChangesCase{"set_after_the_range_stands",
                    {{ChangeStep::RemovePrefix, "peer:x:"}, {ChangeStep::Set, "peer:x:1", "new"}}},
        ChangesCase{"narrow_range_then_wide_range",
                    {{ChangeStep::RemovePrefix, "peer:x:"}, {ChangeStep::Set, "peer:x:5", "n"}, {ChangeStep::RemovePrefix, "peer:"},
                     {ChangeStep::Set, "peer:y:9", "m"}}},
        ChangesCase{"wide_range_then_narrow_range",
                    {{ChangeStep::RemovePrefix, "peer:"}, {ChangeStep::Set, "peer:x:1", "k"}, {ChangeStep::Set, "peer:y:1", "l"},
                     {ChangeStep::RemovePrefix, "peer:x:"}}},
        ChangesCase{"empty_prefix_removes_all_before", {{ChangeStep::Set, "b", "2"}, {ChangeStep::RemovePrefix, ""}, {ChangeStep::Set, "c", "3"}}},
        ChangesCase{"range_with_nothing_in_it", {{ChangeStep::RemovePrefix, "nothing:"}}}),
    [](const ::testing::TestParamInfo<ChangesCase>& info) { return std::string(info.param.name); });

// Reads while a write is on a worker answer at once, with the changes of
// that write and the ones made since over what the file held; once the
// write ends, the file holds the changes it took.
TEST_F(VaultFileTest, ReadsGoOnWhileAWriteIsOnAWorker)
{
    VaultSecureStorage vault(path(), keyA);
    runThrowing(vault.writeAll({{QStringLiteral("kept"), QStringLiteral("1")},
                                {QStringLiteral("gone"), QStringLiteral("2")},
                                {QStringLiteral("peer:a"), QStringLiteral("x")},
                                {QStringLiteral("peer:b"), QStringLiteral("y")}}));
    const int saves = vault.saveCount();
    const auto gate = std::make_shared<QSemaphore>();
    vault.gateNextSaveForTesting(gate);
    // One turn: one write.
    auto added = vault.write(QStringLiteral("new"), QStringLiteral("3"));
    // Like the write before it and the range removal after it, this is started without an await,
    // so all three go into the save that the gate holds.
    auto removed = vault.remove(QStringLiteral("gone"));
    auto range = vault.removeWithPrefix(QStringLiteral("peer:"));
    ASSERT_TRUE(yorv::test::waitUntil([&] { return vault.isSavingForTesting(); }));
    // Made when the save has already begun, so it is too late for that save and needs a second
    // one. That is why the count ends at saves + 2.
    auto later = vault.writeAllSoon({{QStringLiteral("peer:c"), QStringLiteral("z")}});

    // Collects the answers of the reading coroutine. answered is set last, so once it is true the
    // other members are filled.
    struct Seen {
        std::optional<QString> kept, added, gone;
        QMap<QString, QString> range, all;
        bool answered = false;
    } seen;
    // The vault and the result are passed as parameters and not captured, because a coroutine
    // keeps its parameters in its own frame but reaches captures through the lambda object.
    const auto readAll = [](VaultSecureStorage& vault, Seen* seen) -> QCoro::Task<void> {
        seen->kept = co_await vault.read(QStringLiteral("kept"));
        seen->added = co_await vault.read(QStringLiteral("new"));
        seen->gone = co_await vault.read(QStringLiteral("gone"));
        seen->range = co_await vault.readWithPrefix(QStringLiteral("peer:"));
        seen->all = co_await vault.readAll();
        seen->answered = true;
    };
    auto reads = readAll(vault, &seen);
    // Polled instead of awaited: the gate is still closed, so reads that waited for the save could
    // not finish.
    EXPECT_TRUE(yorv::test::waitUntil([&] { return seen.answered; })) << "the reads waited for the write";
    // Proves that the answers came before the save ended and not just after it.
    EXPECT_TRUE(vault.isSavingForTesting());
    EXPECT_EQ(seen.kept, QStringLiteral("1"));
    EXPECT_EQ(seen.added, QStringLiteral("3"));
    EXPECT_FALSE(seen.gone.has_value());
    // The running save removes "peer:a" and "peer:b", while "peer:c" was set after that removal
    // and must not be taken by it.
    EXPECT_EQ(seen.range, (QMap<QString, QString>{{QStringLiteral("peer:c"), QStringLiteral("z")}}));
    EXPECT_EQ(seen.all, (QMap<QString, QString>{{QStringLiteral("kept"), QStringLiteral("1")},
                                                {QStringLiteral("new"), QStringLiteral("3")},
                                                {QStringLiteral("peer:c"), QStringLiteral("z")}}));
    gate->release();
    runThrowing(std::move(added));
    runThrowing(std::move(removed));
    runThrowing(std::move(range));
    // The first save holds what it took when it began. "peer:c" is visible to this instance's
    // reads but is not on disk until its own write.
    EXPECT_EQ(runThrowing(VaultSecureStorage(path(), keyA).readAll()),
              (QMap<QString, QString>{{QStringLiteral("kept"), QStringLiteral("1")}, {QStringLiteral("new"), QStringLiteral("3")}}));
    runThrowing(std::move(later));
    runThrowing(std::move(reads));
    EXPECT_EQ(vault.saveCount(), saves + 2);
    EXPECT_EQ(runThrowing(VaultSecureStorage(path(), keyA).readAll()),
              (QMap<QString, QString>{{QStringLiteral("kept"), QStringLiteral("1")},
                                      {QStringLiteral("new"), QStringLiteral("3")},
                                      {QStringLiteral("peer:c"), QStringLiteral("z")}}));
}

// A write that fails on its worker leaves reads with what the file holds and
// the changes made since, and changes nothing that the file does not hold.
TEST_F(VaultFileTest, AWriteThatFailsOnItsWorkerLeavesReadsWithTheFile)
{
    VaultSecureStorage vault(path(), keyA);
    runThrowing(vault.writeAll({{QStringLiteral("k"), QStringLiteral("old")}, {QStringLiteral("peer:a"), QStringLiteral("x")}}));
    const auto gate = std::make_shared<QSemaphore>();
    vault.gateNextSaveForTesting(gate);
    // The gate and the interruption act on the same save: it is first held on the worker, so that
    // a change can be made meanwhile, and then fails when released.
    vault.interruptNextSaveForTesting(10);
    auto failing = vault.removeWithPrefix(QStringLiteral("peer:"));
    auto alsoFailing = vault.write(QStringLiteral("k"), QStringLiteral("new"));
    ASSERT_TRUE(yorv::test::waitUntil([&] { return vault.isSavingForTesting(); }));
    // Belongs to no running save, so the failure must not reach its task and the value must
    // outlive the changes that are dropped.
    auto since = vault.writeAllSoon({{QStringLiteral("since"), QStringLiteral("s")}});
    gate->release();
    EXPECT_THROW(runThrowing(std::move(failing)), yorv::platform::PlatformError);
    EXPECT_THROW(runThrowing(std::move(alsoFailing)), yorv::platform::PlatformError);
    // The removal and the new "k" were visible only as part of the save that failed, so the old
    // entries are back, with "since" on top.
    EXPECT_EQ(runThrowing(vault.readAll()), (QMap<QString, QString>{{QStringLiteral("k"), QStringLiteral("old")},
                                                                    {QStringLiteral("peer:a"), QStringLiteral("x")},
                                                                    {QStringLiteral("since"), QStringLiteral("s")}}));
    // This save must carry "since" alone. Had it tried the failed changes again, "peer:a" would be
    // missing below and "k" would be "new".
    runThrowing(std::move(since));
    EXPECT_EQ(runThrowing(VaultSecureStorage(path(), keyA).readAll()),
              (QMap<QString, QString>{{QStringLiteral("k"), QStringLiteral("old")},
                                      {QStringLiteral("peer:a"), QStringLiteral("x")},
                                      {QStringLiteral("since"), QStringLiteral("s")}}));
}

} // namespace

// The vault's text is written in one pass: whatever a name or a value
// holds, another instance reads it back as it was, and the text is JSON a
// standard reader takes.
TEST_F(VaultFileTest, AnyTextInANameOrAValueComesBackAsItWasWritten)
{
    const QMap<QString, QString> written{
        {QStringLiteral("plain"), QStringLiteral("c2VjcmV0")},
        {QStringLiteral("quote\"and\\backslash"), QStringLiteral("\"\\\"")},
        {QStringLiteral("controls"), QString::fromUtf8("\b\f\n\r\t\x01\x1f end")},
        {QStringLiteral("empty value"), QString()},
        {QString::fromUtf8("ünïcødé ✓ 😀"), QString::fromUtf8("日本語 / emoji 🔐")},
        {QStringLiteral("slash/and</script>"), QStringLiteral("\u007f\u2028\u2029")},
    };
    // Checked with Qt's own parser before any vault is involved, so a wrong escape shows up here
    // and is not hidden by a reader that makes the matching mistake.
    const QByteArray text = VaultSecureStorage::compactJson(written);
    QJsonParseError error{};
    const QJsonDocument parsed = QJsonDocument::fromJson(text, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    ASSERT_TRUE(parsed.isObject());
    // Needed besides the loop below: toString() gives an empty string for a missing name, so the
    // loss of "empty value" would go unnoticed there.
    EXPECT_EQ(parsed.object().size(), written.size());
    for (auto it = written.cbegin(); it != written.cend(); ++it)
        EXPECT_EQ(parsed.object().value(it.key()).toString(), it.value()) << it.key().toStdString();

    {
        VaultSecureStorage vault(path(), keyA);
        runThrowing(vault.writeAll(written));
    }
    // Nothing is held in memory by this new instance, so the texts have gone through writing,
    // encryption, decryption and parsing before they are compared.
    VaultSecureStorage other(path(), keyA);
    EXPECT_EQ(runThrowing(other.readAll()), written);
}
