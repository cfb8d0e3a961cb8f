#include "plugins/preferences/indented_json.h"
#include "plugins/preferences/json_preferences.h"

#include "platform/file_lock.h"
#include "platform/file_replacement.h"
#include "platform/platform_error.h"
#include "tests/plugins/taken_descriptors.h"
#include "tests/support/helper_process.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

#include <memory>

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

// What the file held before each failure: the sync marks and lists of a
// real store, several entries of every kind.
void writeKnownEntries(const QString& file)
{
    JsonPreferences prefs(file);
    ASSERT_TRUE(prefs.setString(QStringLiteral("first_login_time_u1"), QStringLiteral("2024-01-01T00:00:00.000Z")));
    ASSERT_TRUE(prefs.setStringList(QStringLiteral("deleted_message_ids_u1"), {QStringLiteral("m1"), QStringLiteral("m2")}));
    ASSERT_TRUE(prefs.setInt(QStringLiteral("last_message_sequence_number"), 42));
}

void expectKnownEntries(const QString& file)
{
    JsonPreferences prefs(file);
    EXPECT_EQ(prefs.getString(QStringLiteral("first_login_time_u1")), QStringLiteral("2024-01-01T00:00:00.000Z"));
    EXPECT_EQ(prefs.getStringList(QStringLiteral("deleted_message_ids_u1")),
              (QStringList{QStringLiteral("m1"), QStringLiteral("m2")}));
    EXPECT_EQ(prefs.getInt(QStringLiteral("last_message_sequence_number")), 42);
}

// A file that is there but cannot be read is no empty file: the read fails,
// no write goes ahead from it, nothing of it is kept, and once it can be
// read again every entry is there. Here the file is swapped for a folder,
// for an instance that had read it before and for a new one.
TEST_F(JsonPreferencesTest, AFileThatCannotBeReadFailsItsReadsAndWritesAndLosesNothing)
{
    writeKnownEntries(path());
    JsonPreferences known(path());
    ASSERT_EQ(known.getInt(QStringLiteral("last_message_sequence_number")), 42);
    const QString aside = dir.filePath(QStringLiteral("aside.json"));
    ASSERT_TRUE(QFile::rename(path(), aside));
    ASSERT_TRUE(QDir().mkdir(path()));

    const auto expectNoAnswer = [](JsonPreferences& prefs, const char* which) {
        EXPECT_THROW(prefs.getString(QStringLiteral("first_login_time_u1")), yorv::platform::PlatformError) << which;
        EXPECT_THROW(prefs.keys(), yorv::platform::PlatformError) << which;
        EXPECT_FALSE(prefs.setString(QStringLiteral("new"), QStringLiteral("x"))) << which;
        ASSERT_TRUE(prefs.lastWriteError().has_value()) << which;
        EXPECT_NE(std::string(prefs.lastWriteError()->what()).find("cannot be read"), std::string::npos) << which;
        EXPECT_FALSE(prefs.updateStringList(QStringLiteral("deleted_message_ids_u1"),
                                            [](QStringList) { return QStringList{QStringLiteral("m3")}; }))
            << which;
        EXPECT_EQ(prefs.writeCount(), 0) << which;
    };
    expectNoAnswer(known, "an instance that read the file before");
    JsonPreferences fresh(path());
    expectNoAnswer(fresh, "a new instance");

    ASSERT_TRUE(QDir().rmdir(path()));
    ASSERT_TRUE(QFile::rename(aside, path()));
    // Read again, not from anything kept of the failure.
    EXPECT_EQ(known.getInt(QStringLiteral("last_message_sequence_number")), 42);
    EXPECT_TRUE(known.setString(QStringLiteral("new"), QStringLiteral("x")));
    EXPECT_FALSE(known.lastWriteError().has_value());
    expectKnownEntries(path());
    EXPECT_EQ(JsonPreferences(path()).getString(QStringLiteral("new")), QStringLiteral("x"));
}

// The file read in a process whose every descriptor is taken: the read and
// the write of that moment fail; once descriptors are free again both go
// through and every entry stays. In a process of its own, so that the
// descriptor limit holds nobody else back. Exit 0 when all went so.
YORV_TEST_HELPER(readPreferencesWithoutDescriptors, "preferences-without-descriptors")
{
    JsonPreferences prefs(qEnvironmentVariable("YORV_PREFS_PATH"));
    yorv::test::TakenDescriptors descriptors;
    if (!descriptors.allTaken())
        return 12;
    bool readFailed = false;
    try {
        prefs.getString(QStringLiteral("first_login_time_u1"));
    } catch (const yorv::platform::PlatformError&) {
        readFailed = true;
    }
    const bool writeFailed = !prefs.setString(QStringLiteral("new"), QStringLiteral("x"));
    descriptors.release();
    if (!readFailed)
        return 20;
    if (!writeFailed)
        return 21;
    if (prefs.getInt(QStringLiteral("last_message_sequence_number")) != 42)
        return 22;
    return prefs.setString(QStringLiteral("new"), QStringLiteral("x")) ? 0 : 23;
}

TEST_F(JsonPreferencesTest, AReadWithEveryDescriptorTakenFailsAndTheNextOneFindsEverything)
{
    writeKnownEntries(path());
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("YORV_PREFS_PATH"), path());
    const std::unique_ptr<QProcess> child = yorv::test::startHelper(QStringLiteral("preferences-without-descriptors"), environment);
    ASSERT_TRUE(child->waitForFinished(60000));
    EXPECT_EQ(child->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child->exitCode(), 0) << child->readAllStandardError().toStdString();
    expectKnownEntries(path());
    EXPECT_EQ(JsonPreferences(path()).getString(QStringLiteral("new")), QStringLiteral("x"));
}

// A file that reads whole but holds no preferences is kept beside, byte for
// byte, and only then do the preferences start over; later writes leave
// the copy alone.
TEST_F(JsonPreferencesTest, AFileThatDoesNotParseIsKeptAsADamagedCopyBeforeTheyStartOver)
{
    QByteArray whole;
    {
        writeKnownEntries(path());
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        whole = file.readAll();
    }
    const struct {
        const char* what;
        QByteArray contents;
    } cases[] = {
        {"garbage", QByteArray::fromHex("00ff13") + QByteArray(" not preferences at all ") + QByteArray::fromHex("7f")},
        {"cut short", whole.left(whole.size() / 2)},
        {"empty", QByteArray()},
        {"an array, not an object", QByteArray("[1, 2, 3]")},
    };
    for (const auto& c : cases) {
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("prefs.json"));
        {
            QFile damaged(file);
            ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
            damaged.write(c.contents);
        }
        JsonPreferences prefs(file);
        EXPECT_TRUE(prefs.keys().isEmpty()) << c.what;
        const QStringList copies = QDir(folder.path()).entryList({QStringLiteral("prefs.json.damaged-*")}, QDir::Files);
        ASSERT_EQ(copies.size(), 1) << c.what;
        QFile copy(folder.filePath(copies.first()));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), c.contents) << c.what;
        EXPECT_TRUE(prefs.setString(QStringLiteral("k"), QStringLiteral("v"))) << c.what;
        EXPECT_EQ(JsonPreferences(file).keys(), QStringList{QStringLiteral("k")}) << c.what;
        EXPECT_EQ(QDir(folder.path()).entryList({QStringLiteral("prefs.json.damaged-*")}, QDir::Files), copies) << c.what;
    }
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
    EXPECT_EQ(text.text(), QJsonDocument(values).toJson(QJsonDocument::Indented));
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
        yorv::plugins::IndentedJson::Changes made;
        for (const QString& key : before.keys() + values.keys())
            if (before.value(key) != values.value(key) || before.contains(key) != values.contains(key))
                made[key] = values.contains(key) ? std::optional(values.value(key)) : std::nullopt;
        std::optional<yorv::plugins::IndentedJson> changed = text.changedBy(made);
        ASSERT_TRUE(changed.has_value());
        text = std::move(*changed);
        EXPECT_EQ(text.text(), QJsonDocument(values).toJson(QJsonDocument::Indented));
        EXPECT_EQ(text.keys(), values.keys());
        for (const QString& key : values.keys())
            EXPECT_EQ(text.value(key), values.value(key)) << key.toStdString();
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

QByteArray fileBytes(const QString& file)
{
    QFile opened(file);
    return opened.open(QIODevice::ReadOnly) ? opened.readAll() : QByteArray();
}

// The text the whole document writes for what the file holds.
QByteArray indentedAsTheDocumentWritesIt(const QByteArray& bytes)
{
    return QJsonDocument::fromJson(bytes).toJson(QJsonDocument::Indented);
}

// Keys are looked up in the file's text by their order: keys the document
// escapes, empty ones, ones written in more than one byte and ones it
// orders by their UTF-16 units (a character above the surrogates after one
// outside the Basic Multilingual Plane) are each found in the text another
// instance wrote, and changed and removed one at a time in their place.
TEST_F(JsonPreferencesTest, EveryKeyIsFoundInTheTextAnotherInstanceWrote)
{
    const QStringList keys = {QString(),
                              QStringLiteral("A"),
                              QStringLiteral("a"),
                              QStringLiteral("a!"),
                              QStringLiteral("a\"b"),
                              QStringLiteral("a\\"),
                              QStringLiteral("a\\b"),
                              QStringLiteral("tab\tand\nline"),
                              QStringLiteral("\u00e9"),
                              QStringLiteral("\u00fcber"),
                              QStringLiteral("\u4e2d"),
                              QStringLiteral("\uff01"),
                              QString::fromUtf8("\xf0\x9f\x98\x80"),
                              QStringLiteral("notification_ids_0b7f2f0e-4a4c-4d43-9a53-3c1f0c7f9e11")};
    const QStringList absent = {QStringLiteral("a\"bc"), QStringLiteral("a\\c"), QStringLiteral("B"),
                                QStringLiteral("\u00e9x"), QString::fromUtf8("\xf0\x9f\x98\x81"), QStringLiteral("zz"),
                                QStringLiteral("notification_ids_")};
    JsonPreferences writer(path());
    ASSERT_TRUE(writer.edit([&](yorv::platform::PreferencesEdit& edit) {
        for (qsizetype i = 0; i < keys.size(); ++i)
            edit.setString(keys.at(i), QStringLiteral("value %1").arg(i));
    }));
    ASSERT_EQ(fileBytes(path()), indentedAsTheDocumentWritesIt(fileBytes(path())));

    JsonPreferences reader(path());
    EXPECT_EQ(reader.keys(), QJsonDocument::fromJson(fileBytes(path())).object().keys());
    for (qsizetype i = 0; i < keys.size(); ++i) {
        EXPECT_TRUE(reader.containsKey(keys.at(i))) << i;
        EXPECT_EQ(reader.getString(keys.at(i)), QStringLiteral("value %1").arg(i)) << i;
    }
    for (const QString& key : absent) {
        EXPECT_FALSE(reader.containsKey(key)) << key.toStdString();
        EXPECT_FALSE(reader.getString(key).has_value()) << key.toStdString();
    }

    for (qsizetype i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(reader.setInt(keys.at(i), i)) << i;
        EXPECT_EQ(fileBytes(path()), indentedAsTheDocumentWritesIt(fileBytes(path()))) << i;
        EXPECT_EQ(writer.getInt(keys.at(i)), i) << i;
        EXPECT_EQ(writer.keys().size(), keys.size()) << i;
    }
    for (qsizetype i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(writer.remove(keys.at(i))) << i;
        EXPECT_EQ(fileBytes(path()), indentedAsTheDocumentWritesIt(fileBytes(path()))) << i;
        EXPECT_FALSE(reader.containsKey(keys.at(i))) << i;
        EXPECT_EQ(reader.getInt(keys.at(i + 1 < keys.size() ? i + 1 : 0)), i + 1 < keys.size() ? std::optional<qint64>(i + 1) : std::nullopt) << i;
    }
    EXPECT_EQ(fileBytes(path()), QByteArray("{\n}\n"));
}

// A file that holds preferences in another layout than the one written
// here (written by hand, by an older build or by another tool) is read as
// the document reads it, and the next change writes it in the indented
// layout, nothing of it lost and nothing moved aside.
TEST_F(JsonPreferencesTest, AFileInAnotherLayoutIsReadAsTheDocumentReadsItAndWrittenBackIndented)
{
    const struct {
        const char* what;
        QByteArray contents;
    } layouts[] = {
        {"compact", R"({"k":{"type":"string","value":"v"},"a":{"type":"string","value":"w"}})"},
        {"keys out of order", "{\n    \"k\": {\n        \"type\": \"string\",\n        \"value\": \"v\"\n    },\n"
                              "    \"a\": {\n        \"type\": \"string\",\n        \"value\": \"w\"\n    }\n}\n"},
        {"a key twice", R"({"k":{"type":"string","value":"first"},"k":{"type":"string","value":"second"}})"},
        {"two spaces of indentation", "{\n  \"a\": {\n    \"type\": \"string\",\n    \"value\": \"w\"\n  }\n}\n"},
        {"line ends of two characters", "{\r\n    \"a\": {\r\n        \"type\": \"string\",\r\n        \"value\": \"w\"\r\n    }\r\n}\r\n"},
        {"no line end at the end", "{\n    \"a\": {\n        \"type\": \"string\",\n        \"value\": \"w\"\n    }\n}"},
        {"a nested member indented as one of the top", "{\n    \"a\": {\n    \"type\": \"string\",\n    \"value\": \"w\"\n    }\n}\n"},
        {"a string holding what starts a member", "{\n    \"a\": {\n        \"type\": \"string\",\n        \"value\": \"x\\n    \\\"y\"\n    }\n}\n"},
        {"escapes the document does not write", R"({"\u0061":{"type":"string","value":"\u0077\/"}})"},
        {"a member on one line", "{\n    \"k\": {\"type\": \"string\", \"value\": \"v\"},\n    \"z\": {\n        \"type\": \"string\",\n        \"value\": \"w\"\n    }\n}\n"},
        {"indented, with escapes the document does not write",
         "{\n    \"\\u0061\": {\n        \"type\": \"string\",\n        \"value\": \"\\u0077\\/\"\n    },\n    \"c\\\"\": {\n        \"type\": \"string\",\n        \"value\": \"1.0\"\n    }\n}\n"},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.what);
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("prefs.json"));
        {
            QFile written(file);
            ASSERT_TRUE(written.open(QIODevice::WriteOnly));
            written.write(layout.contents);
        }
        QJsonParseError error{};
        const QJsonObject expected = QJsonDocument::fromJson(layout.contents, &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError);

        JsonPreferences prefs(file);
        EXPECT_EQ(prefs.keys(), expected.keys());
        for (const QString& key : expected.keys())
            EXPECT_EQ(prefs.getString(key), expected.value(key).toObject().value(QStringLiteral("value")).toString())
                << key.toStdString();
        ASSERT_TRUE(prefs.setString(QStringLiteral("b"), QStringLiteral("new")));
        QJsonObject changed = expected;
        changed.insert(QStringLiteral("b"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                                       {QStringLiteral("value"), QStringLiteral("new")}});
        // The file in the indented layout (a file already in it may leave
        // the new value to its journal), and all of it read back.
        EXPECT_EQ(fileBytes(file), indentedAsTheDocumentWritesIt(fileBytes(file)));
        JsonPreferences reader(file);
        EXPECT_EQ(reader.keys(), changed.keys());
        for (const QString& key : changed.keys())
            EXPECT_EQ(reader.getString(key), changed.value(key).toObject().value(QStringLiteral("value")).toString())
                << key.toStdString();
        EXPECT_TRUE(QDir(folder.path()).entryList({QStringLiteral("prefs.json.damaged-*")}, QDir::Files).isEmpty());
    }
}

// One edit of many entries spread among many more: values changed, set to
// what they were, added between the others and removed, read back within
// the edit as it made them, all in one write of the whole document's
// text; and an edit that changes nothing writes nothing.
TEST_F(JsonPreferencesTest, AnEditOfManyEntriesAmongManyMoreIsOneWriteOfTheWholeDocument)
{
    const auto key = [](int i) { return QStringLiteral("entry_%1").arg(i, 5, 10, QLatin1Char('0')); };
    JsonPreferences prefs(path());
    ASSERT_TRUE(prefs.edit([&](yorv::platform::PreferencesEdit& edit) {
        for (int i = 0; i < 4000; i += 2)
            edit.setStringList(key(i), {QString::number(i)});
    }));
    const int writesBefore = prefs.writeCount();
    QStringList expectedKeys;
    ASSERT_TRUE(prefs.edit([&](yorv::platform::PreferencesEdit& edit) {
        for (int i = 0; i < 4000; ++i) {
            if (i % 2 == 1 && i % 3 == 0) {
                edit.setStringList(key(i), {QStringLiteral("added")}); // between two stored ones
            } else if (i % 2 == 0 && i % 5 == 0) {
                edit.remove(key(i));
            } else if (i % 2 == 0 && i % 7 == 0) {
                edit.setStringList(key(i), {QString::number(i), QStringLiteral("more")});
            } else if (i % 2 == 0) {
                edit.setStringList(key(i), {QString::number(i)}); // as it was
            }
        }
        EXPECT_EQ(edit.getStringList(key(3)), QStringList{QStringLiteral("added")});
        EXPECT_FALSE(edit.getStringList(key(10)).has_value());
        EXPECT_EQ(edit.getStringList(key(14)), (QStringList{QStringLiteral("14"), QStringLiteral("more")}));
        EXPECT_EQ(edit.getStringList(key(2)), QStringList{QStringLiteral("2")});
        expectedKeys = edit.keys();
    }));
    EXPECT_EQ(prefs.writeCount(), writesBefore + 1);
    const QByteArray written = fileBytes(path());
    EXPECT_EQ(written, indentedAsTheDocumentWritesIt(written));
    JsonPreferences other(path());
    EXPECT_EQ(other.keys(), expectedKeys);
    for (int i = 0; i < 4000; ++i) {
        std::optional<QStringList> expected;
        if (i % 2 == 1 && i % 3 == 0)
            expected = QStringList{QStringLiteral("added")};
        else if (i % 2 == 0 && i % 5 != 0)
            expected = i % 7 == 0 ? QStringList{QString::number(i), QStringLiteral("more")} : QStringList{QString::number(i)};
        ASSERT_EQ(other.getStringList(key(i)), expected) << i;
    }

    // Every value set to what it is and absent keys removed: no write.
    EXPECT_TRUE(other.edit([&](yorv::platform::PreferencesEdit& edit) {
        for (const QString& stored : expectedKeys)
            edit.setStringList(stored, edit.getStringList(stored).value_or(QStringList()));
        for (int i = 0; i < 4000; i += 10)
            edit.remove(key(i));
    }));
    EXPECT_EQ(other.writeCount(), 0);
    EXPECT_EQ(fileBytes(path()), written);
}

} // namespace

namespace {

QString journalOf(const QString& file) { return file + QStringLiteral(".journal"); }

qint64 sizeOf(const QString& file) { return QFileInfo(file).size(); }

// Values only set go to the journal: the file stays as it is until the
// journal outgrows it, then it is written whole and the journal emptied;
// whatever an instance reads, at any point, is everything set so far.
TEST_F(JsonPreferencesTest, SetValuesGoToTheJournalUntilItOutgrowsTheFile)
{
    JsonPreferences writer(path());
    JsonPreferences reader(path());
    ASSERT_TRUE(writer.setString(QStringLiteral("first"), QStringLiteral("made whole")));
    const QByteArray firstFile = fileBytes(path());
    ASSERT_FALSE(firstFile.isEmpty()) << "a store without a file writes it whole";
    int wholeWrites = 0;
    QByteArray lastFile = firstFile;
    const QString line = QString(200, QLatin1Char('x'));
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(writer.setStringList(QStringLiteral("list_%1").arg(i % 300), {line, QString::number(i)})) << i;
        const QByteArray file = fileBytes(path());
        if (file != lastFile) {
            ++wholeWrites;
            EXPECT_EQ(sizeOf(journalOf(path())), 0) << "a whole write empties the journal";
            lastFile = file;
        }
        // Once the file holds the whole text of the 300 values: the journal
        // grows to no more than it (or the floor) and one record.
        if (wholeWrites > 0)
            EXPECT_LE(sizeOf(journalOf(path())), std::max<qint64>(64 * 1024, lastFile.size()) + 1024) << i;
        if (i % 97 == 0) {
            EXPECT_EQ(reader.getStringList(QStringLiteral("list_%1").arg(i % 300)), (QStringList{line, QString::number(i)})) << i;
            EXPECT_EQ(JsonPreferences(path()).getStringList(QStringLiteral("list_%1").arg(i % 300)),
                      (QStringList{line, QString::number(i)}))
                << i;
        }
    }
    EXPECT_GT(wholeWrites, 0);
    EXPECT_LT(wholeWrites, 40) << "the file is written whole once per journal as large as itself";
    EXPECT_EQ(writer.writeCount(), 2001);
    JsonPreferences fresh(path());
    for (int i = 2000 - 300; i < 2000; ++i)
        EXPECT_EQ(fresh.getStringList(QStringLiteral("list_%1").arg(i % 300)), (QStringList{line, QString::number(i)})) << i;
    EXPECT_EQ(fresh.getString(QStringLiteral("first")), QStringLiteral("made whole"));
}

// A change that removes a value writes the file whole and empties the
// journal: what was removed is on the disk nowhere.
TEST_F(JsonPreferencesTest, ARemovalLeavesTheRemovedTextNowhereOnTheDisk)
{
    JsonPreferences prefs(path());
    ASSERT_TRUE(prefs.setString(QStringLiteral("kept"), QStringLiteral("stays")));
    ASSERT_TRUE(prefs.setStringList(QStringLiteral("notification_messages_c"), {QStringLiteral("Ann: a secret line")}));
    ASSERT_GT(sizeOf(journalOf(path())), 0);
    ASSERT_TRUE(prefs.remove(QStringLiteral("notification_messages_c")));
    EXPECT_FALSE(fileBytes(path()).contains("secret line"));
    EXPECT_FALSE(fileBytes(journalOf(path())).contains("secret line"));
    JsonPreferences other(path());
    EXPECT_FALSE(other.containsKey(QStringLiteral("notification_messages_c")));
    EXPECT_EQ(other.getString(QStringLiteral("kept")), QStringLiteral("stays"));
}

// What a kill or a full disk leaves at the journal's end (a record cut
// short, bytes that are no record) ends it: every whole record before it
// is read, and the next change cuts it off before its own record.
TEST_F(JsonPreferencesTest, ATornEndOfTheJournalIsLeftOutAndCutOffByTheNextChange)
{
    {
        JsonPreferences prefs(path());
        ASSERT_TRUE(prefs.setString(QStringLiteral("a"), QStringLiteral("1")));
        ASSERT_TRUE(prefs.setString(QStringLiteral("b"), QStringLiteral("2")));
        ASSERT_TRUE(prefs.setString(QStringLiteral("c"), QStringLiteral("3")));
    }
    const QByteArray whole = fileBytes(journalOf(path()));
    ASSERT_FALSE(whole.isEmpty());
    const struct {
        const char* what;
        QByteArray tail;
    } tails[] = {
        {"a record cut in its header", whole.right(whole.size() / 3).left(5)},
        {"a record cut in its payload", whole.mid(whole.size() / 3 * 2, 15)},
        {"bytes that are no record", QByteArray(40, '\xff')},
        {"a header whose length is huge", QByteArray("\xff\xff\xff\x7f\0\0\0\0", 8)},
        {"a record with a wrong check", [&] {
             QByteArray record = whole.left(whole.size() / 3);
             record[10] = record[10] ^ 1;
             return record;
         }()},
    };
    for (const auto& tail : tails) {
        SCOPED_TRACE(tail.what);
        {
            QFile journal(journalOf(path()));
            ASSERT_TRUE(journal.open(QIODevice::WriteOnly | QIODevice::Truncate));
            journal.write(whole + tail.tail);
        }
        JsonPreferences reader(path());
        EXPECT_EQ(reader.getString(QStringLiteral("c")), QStringLiteral("3"));
        ASSERT_TRUE(JsonPreferences(path()).setString(QStringLiteral("d"), QStringLiteral("4")));
        const QByteArray journal = fileBytes(journalOf(path()));
        EXPECT_EQ(journal.left(whole.size()), whole);
        EXPECT_NE(journal.mid(whole.size(), tail.tail.size()), tail.tail) << "cut off";
        JsonPreferences fresh(path());
        for (const auto& [key, value] : {std::pair{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}})
            EXPECT_EQ(fresh.getString(QString::fromLatin1(key)), QString::fromLatin1(value)) << key;
        EXPECT_EQ(reader.getString(QStringLiteral("d")), QStringLiteral("4")) << "another instance sees the record";
        ASSERT_TRUE(JsonPreferences(path()).setString(QStringLiteral("d"), QStringLiteral("gone")));
    }
}

// A record the disk does not take whole (full) is cut off again: the
// change fails as a full disk, nothing of it is read, and the next change
// is written where it would have stood.
TEST_F(JsonPreferencesTest, ARecordTheDiskDoesNotTakeIsCutOffAndTheChangeFails)
{
    JsonPreferences prefs(path());
    ASSERT_TRUE(prefs.setString(QStringLiteral("a"), QStringLiteral("1")));
    ASSERT_TRUE(prefs.setString(QStringLiteral("b"), QStringLiteral("2")));
    const QByteArray journalBefore = fileBytes(journalOf(path()));
    const QByteArray fileBefore = fileBytes(path());
    yorv::platform::FileReplacement::failWritesForTesting(5, ENOSPC);
    EXPECT_FALSE(prefs.setString(QStringLiteral("c"), QStringLiteral("3")));
    yorv::platform::FileReplacement::stopFailingWritesForTesting();
    ASSERT_TRUE(prefs.lastWriteError().has_value());
    EXPECT_EQ(prefs.lastWriteError()->kind(), yorv::platform::PlatformError::Kind::DiskFull);
    EXPECT_EQ(fileBytes(journalOf(path())), journalBefore);
    EXPECT_EQ(fileBytes(path()), fileBefore);
    EXPECT_FALSE(prefs.containsKey(QStringLiteral("c")));
    EXPECT_FALSE(JsonPreferences(path()).containsKey(QStringLiteral("c")));
    ASSERT_TRUE(prefs.setString(QStringLiteral("d"), QStringLiteral("4")));
    JsonPreferences fresh(path());
    EXPECT_EQ(fresh.getString(QStringLiteral("b")), QStringLiteral("2"));
    EXPECT_EQ(fresh.getString(QStringLiteral("d")), QStringLiteral("4"));
}

// A kill between writing the file whole and emptying the journal leaves
// records the file already holds: read again over it, they leave every
// value as it was last set.
TEST_F(JsonPreferencesTest, RecordsReadAgainOverTheFileThatHoldsThemChangeNothing)
{
    JsonPreferences prefs(path());
    ASSERT_TRUE(prefs.setString(QStringLiteral("scratch"), QStringLiteral("soon gone")));
    ASSERT_TRUE(prefs.setString(QStringLiteral("theme_mode"), QStringLiteral("light")));
    ASSERT_TRUE(prefs.setString(QStringLiteral("theme_mode"), QStringLiteral("dark")));
    ASSERT_TRUE(prefs.setStringList(QStringLiteral("ids"), {QStringLiteral("1"), QStringLiteral("2")}));
    const QByteArray journalBefore = fileBytes(journalOf(path()));
    ASSERT_FALSE(journalBefore.isEmpty());
    ASSERT_TRUE(prefs.remove(QStringLiteral("scratch")));
    ASSERT_EQ(sizeOf(journalOf(path())), 0);
    {
        QFile journal(journalOf(path()));
        ASSERT_TRUE(journal.open(QIODevice::WriteOnly | QIODevice::Truncate));
        journal.write(journalBefore);
    }
    JsonPreferences reread(path());
    EXPECT_EQ(reread.getString(QStringLiteral("theme_mode")), QStringLiteral("dark"));
    EXPECT_EQ(reread.getStringList(QStringLiteral("ids")), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    EXPECT_FALSE(reread.containsKey(QStringLiteral("scratch")));
}

} // namespace
