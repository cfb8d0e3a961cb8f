#include "plugins/preferences/json_preferences.h"

#include "platform/file_lock.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using yorv::plugins::JsonPreferences;

namespace {

class JsonPreferencesTest : public ::testing::Test {
protected:
    QString path() const { return dir.filePath(QStringLiteral("prefs.json")); }
    QTemporaryDir dir;
};

TEST_F(JsonPreferencesTest, TypedValuesSurviveReopening)
{
    {
        JsonPreferences prefs(path());
        EXPECT_TRUE(prefs.setString(QStringLiteral("s"), QStringLiteral("text")));
        EXPECT_TRUE(prefs.setInt(QStringLiteral("i"), 9007199254740993LL));
        EXPECT_TRUE(prefs.setBool(QStringLiteral("b"), true));
        EXPECT_TRUE(prefs.setDouble(QStringLiteral("d"), 1.5));
        EXPECT_TRUE(prefs.setStringList(QStringLiteral("l"), {QStringLiteral("x"), QStringLiteral("y")}));
    }
    JsonPreferences prefs(path());
    EXPECT_EQ(prefs.getString(QStringLiteral("s")), QStringLiteral("text"));
    EXPECT_EQ(prefs.getInt(QStringLiteral("i")), 9007199254740993LL);
    EXPECT_EQ(prefs.getBool(QStringLiteral("b")), true);
    EXPECT_EQ(prefs.getDouble(QStringLiteral("d")), 1.5);
    EXPECT_EQ(prefs.getStringList(QStringLiteral("l")), (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    EXPECT_EQ(prefs.keys().size(), 5);
}

TEST_F(JsonPreferencesTest, WrongTypeAndMissingReadAsAbsent)
{
    JsonPreferences prefs(path());
    prefs.setString(QStringLiteral("s"), QStringLiteral("12"));
    EXPECT_FALSE(prefs.getInt(QStringLiteral("s")).has_value());
    EXPECT_FALSE(prefs.getBool(QStringLiteral("s")).has_value());
    EXPECT_FALSE(prefs.getString(QStringLiteral("none")).has_value());
    EXPECT_TRUE(prefs.containsKey(QStringLiteral("s")));
    EXPECT_TRUE(prefs.remove(QStringLiteral("s")));
    EXPECT_FALSE(prefs.containsKey(QStringLiteral("s")));
}

TEST_F(JsonPreferencesTest, SeesWritesOfAnotherInstanceAndKeepsThem)
{
    JsonPreferences first(path());
    JsonPreferences second(path());
    first.setBool(QStringLiteral("a"), true);
    EXPECT_EQ(second.getBool(QStringLiteral("a")), true);
    second.setBool(QStringLiteral("b"), false);
    // The second writer started from the file, not from its stale copy.
    EXPECT_EQ(first.getBool(QStringLiteral("a")), true);
    EXPECT_EQ(first.getBool(QStringLiteral("b")), false);
}

TEST_F(JsonPreferencesTest, DamagedFileReadsAsEmptyAndIsReplacedOnWrite)
{
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{not json");
    file.close();
    JsonPreferences prefs(path());
    EXPECT_TRUE(prefs.keys().isEmpty());
    EXPECT_TRUE(prefs.setString(QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_EQ(JsonPreferences(path()).getString(QStringLiteral("k")), QStringLiteral("v"));
}

TEST_F(JsonPreferencesTest, AnEditChangesSeveralEntriesInOneWriteOverWhatAnotherInstanceWrote)
{
    JsonPreferences mine(path());
    JsonPreferences other(path());
    mine.setStringList(QStringLiteral("l"), {QStringLiteral("a")});
    other.setString(QStringLiteral("theirs"), QStringLiteral("kept"));
    other.updateStringList(QStringLiteral("l"), [](QStringList list) { return list << QStringLiteral("b"); });

    QStringList seen;
    EXPECT_TRUE(mine.edit([&](yorv::platform::PreferencesEdit& edit) {
        seen = edit.getStringList(QStringLiteral("l")).value_or(QStringList());
        edit.setStringList(QStringLiteral("l"), seen + QStringList{QStringLiteral("c")});
        edit.setString(QStringLiteral("s"), QStringLiteral("v"));
        edit.setInt(QStringLiteral("i"), 7);
        edit.remove(QStringLiteral("gone"));
        // Reads see the edit's own writes.
        EXPECT_EQ(edit.getString(QStringLiteral("s")), QStringLiteral("v"));
        EXPECT_TRUE(edit.keys().contains(QStringLiteral("theirs")));
    }));
    EXPECT_EQ(seen, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(other.getStringList(QStringLiteral("l")),
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_EQ(other.getString(QStringLiteral("theirs")), QStringLiteral("kept"));
    EXPECT_EQ(other.getInt(QStringLiteral("i")), 7);
}

// A process killed while it held the lock leaves its lock file behind (empty,
// or with whatever it held); the next start must still write at once rather
// than fail every write until the lock is old enough to be stale. The lock
// is the kernel's: the file stays, no one holds it.
TEST_F(JsonPreferencesTest, AnEmptyLockLeftByAKilledWriterIsTakenOver)
{
    JsonPreferences(path()).setInt(QStringLiteral("n"), 1);
    QFile lock(path() + QStringLiteral(".lock"));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    ASSERT_TRUE(lock.setFileTime(QDateTime::currentDateTime().addSecs(-5), QFileDevice::FileModificationTime));
    lock.close();

    JsonPreferences prefs(path());
    EXPECT_TRUE(prefs.setInt(QStringLiteral("n"), 2));
    EXPECT_EQ(JsonPreferences(path()).getInt(QStringLiteral("n")), 2);
    EXPECT_FALSE(yorv::platform::FileLock::isHeldElsewhere(path() + QStringLiteral(".lock")));
}

// Reads use what was last read while the file is the same; a change of
// another instance is seen at once, even one of the same size made within
// the same millisecond.
TEST_F(JsonPreferencesTest, ReadsSeeEveryChangeOfAnotherInstance)
{
    JsonPreferences reader(path());
    JsonPreferences writer(path());
    for (int i = 0; i < 50; ++i) {
        const QString value = QStringLiteral("value-%1").arg(i % 10);
        ASSERT_TRUE(writer.setString(QStringLiteral("k"), value));
        ASSERT_EQ(reader.getString(QStringLiteral("k")), value) << i;
    }
    EXPECT_EQ(writer.writeCount(), 50);
    EXPECT_TRUE(reader.setString(QStringLiteral("k"), QStringLiteral("value-9"))); // the same value again
    EXPECT_EQ(reader.writeCount(), 0) << "nothing changed: nothing written";
}

} // namespace
