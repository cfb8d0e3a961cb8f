#include "plugins/preferences/indented_json.h"
#include "plugins/preferences/json_preferences.h"

#include "platform/file_lock.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>

#include <functional>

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

// The file's text, made member by member, is the text of the whole
// document, through values that come, change and go, among them nested,
// escaped, non-Latin and empty ones; and another instance reads every
// change as it was made.
TEST_F(JsonPreferencesTest, TheFileIsTheWholeDocumentsIndentedTextAfterEveryChange)
{
    yorv::plugins::IndentedJson text;
    QJsonObject values;
    EXPECT_EQ(text.text(values, {}), QJsonDocument(values).toJson(QJsonDocument::Indented));
    const struct {
        const char* what;
        std::function<void(QJsonObject&)> change;
    } changes[] = {
        {"a first value", [](QJsonObject& v) { v.insert(QStringLiteral("m"), QStringLiteral("one")); }},
        {"nested and escaped values",
         [](QJsonObject& v) {
             v.insert(QStringLiteral("a"), QJsonObject{{QStringLiteral("type"), QStringLiteral("stringList")},
                                                      {QStringLiteral("value"), QJsonArray{QStringLiteral("x\"y\n"), QStringLiteral("\u00e9\u4e2d")}}});
             v.insert(QStringLiteral("z"), QJsonArray{});
             v.insert(QStringLiteral("\u00fcber key"), QJsonObject{});
         }},
        {"one value changed", [](QJsonObject& v) { v.insert(QStringLiteral("m"), 42); }},
        {"a value inside a list changed",
         [](QJsonObject& v) {
             QJsonObject a = v.value(QStringLiteral("a")).toObject();
             a.insert(QStringLiteral("value"), QJsonArray{QStringLiteral("x\"y\n"), QStringLiteral("other")});
             v.insert(QStringLiteral("a"), a);
         }},
        {"one value gone", [](QJsonObject& v) { v.remove(QStringLiteral("z")); }},
        {"every value gone", [](QJsonObject& v) { v = QJsonObject{}; }},
        {"values back", [](QJsonObject& v) { v.insert(QStringLiteral("b"), true); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        const QJsonObject before = values;
        change.change(values);
        // The keys whose values came, changed or went.
        QSet<QString> touched;
        for (const QString& key : before.keys() + values.keys())
            if (before.value(key) != values.value(key) || before.contains(key) != values.contains(key))
                touched.insert(key);
        EXPECT_EQ(text.text(values, touched), QJsonDocument(values).toJson(QJsonDocument::Indented));
    }

    // Through the preferences: many values, one changed at a time.
    JsonPreferences writer(path());
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(writer.setStringList(QStringLiteral("list_%1").arg(i), {QString::number(i)}));
    for (int i = 0; i < 50; i += 7) {
        ASSERT_TRUE(writer.updateStringList(QStringLiteral("list_%1").arg(i), [](QStringList list) {
            list.append(QStringLiteral("more"));
            return list;
        }));
        ASSERT_TRUE(writer.remove(QStringLiteral("list_%1").arg(i + 1)));
        // Another process writes between this instance's writes.
        ASSERT_TRUE(JsonPreferences(path()).setString(QStringLiteral("other_%1").arg(i), QStringLiteral("theirs")));
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        EXPECT_EQ(written, QJsonDocument::fromJson(written).toJson(QJsonDocument::Indented));
        EXPECT_EQ(JsonPreferences(path()).getStringList(QStringLiteral("list_%1").arg(i)),
                  (QStringList{QString::number(i), QStringLiteral("more")}));
        EXPECT_FALSE(JsonPreferences(path()).containsKey(QStringLiteral("list_%1").arg(i + 1)));
    }
    for (int i = 0; i < 50; i += 7)
        EXPECT_EQ(JsonPreferences(path()).getString(QStringLiteral("other_%1").arg(i)), QStringLiteral("theirs"));
}

} // namespace
