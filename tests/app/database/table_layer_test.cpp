/*
 * Checks table definitions, partial rows and full rows purely in memory, without opening a
 * database. Companions hold slots that are absent, null or set, and pass through validation, text
 * forms and column maps; full rows pass through text, JSON, equality, copying and reading by name.
 * Validation tests mostly start from a valid row, spoil a few slots and compare the failures by
 * position, so column order is part of what they fix. The flag given to validateIntegrity selects
 * insert rules, under which an absent required column is a failure; with false, absent columns are
 * accepted.
 */
#include "database/tables/chats.h"
#include "database/tables/messages.h"
#include "database/tables/settings.h"
#include "database/tables/users.h"
#include "store_test_support.h"

#include <QJsonDocument>

#include <cmath>
#include <limits>

using namespace store_test;

namespace {

// These texts are compared word for word with the validator's output. The limit replaces %1, so
// kMinWords.arg(36) reads "Must at least be 36 characters long."
const QString kMinWords = QStringLiteral("Must at least be %1 characters long.");
const QString kMaxWords = QStringLiteral("Must at most be %1 characters long.");
const QString kRequired = QStringLiteral("This value was required, but isn't present");
const QString kNotNullable = QStringLiteral(
    "This column is not nullable and doesn't have a default value. Null fields thus can't be inserted.");

// Each call makes new ids, so two results never compare equal. Tests change single slots of it,
// which ties a failure to that change.
MessagesCompanion validMessage()
{
    return textMessage(uuid(), uuid(), uuid(), 1);
}

// Fields not named here keep their defaults, which the text and JSON tests rely on for null and
// false values. The 250 ms part and the 0.0 progress are there to show how fractions are printed.
Message sampleRow()
{
    return Message{.id = uuid(),
                   .conversationId = uuid(),
                   .senderId = uuid(),
                   .type = QStringLiteral("text"),
                   .content = QStringLiteral("hi"),
                   .status = QStringLiteral("sent"),
                   .reactions = QStringLiteral("{}"),
                   .mentions = QStringLiteral("[]"),
                   .linkPreviews = QStringLiteral("[]"),
                   .createdAt = DateTime::utc(2024, 3, 1, 12, 0, 0, 250),
                   .updatedAt = DateTime::utc(2024, 3, 1, 12, 0, 0, 250),
                   .uploadProgress = 0.0,
                   .encryptionStatus = QStringLiteral("none")};
}

} // namespace

TEST(TableLayer, IdLengthsAreExactlyThirtySix)
{
    const MessagesTable table;
    struct Case {
        int length;
        QString words;
    };
    // 35 and 37 sit on either side of the one accepted length. A run of the letter a is no UUID
    // either, yet exactly one failure is expected, so a wrong length is reported without a second
    // complaint about the format.
    for (const Case& c : {Case{35, kMinWords.arg(36)}, Case{37, kMaxWords.arg(36)}}) {
        // The three member pointers share one type, which the braced list needs; a slot of another
        // value type could not be added to this loop.
        for (auto slot : {&MessagesCompanion::id, &MessagesCompanion::conversationId, &MessagesCompanion::senderId}) {
            MessagesCompanion row = validMessage();
            row.*slot = QString(c.length, QLatin1Char('a'));
            const auto failures = table.validateIntegrity(row, true);
            // Must be an ASSERT, since first() on an empty list is invalid.
            ASSERT_EQ(failures.size(), 1) << c.length;
            EXPECT_EQ(failures.first().message, c.words);
        }
    }
    // The untouched row passes, which shows that the failures above come from the changed id
    // alone.
    const auto failures = table.validateIntegrity(validMessage(), true);
    EXPECT_TRUE(failures.isEmpty());
}

TEST(TableLayer, InvalidDataMessageListsEveryFailedColumn)
{
    const MessagesTable table;
    MessagesCompanion row = validMessage();
    row.id = QString(35, QLatin1Char('a'));
    // A default-constructed Value is absent, not null, so these three columns fail as required
    // rather than as not nullable.
    row.reactions = Value<QString>();
    row.mentions = Value<QString>();
    row.linkPreviews = Value<QString>();
    try {
        table.checkIntegrity(row, true);
        FAIL() << "no failure";
    } catch (const InvalidDataException& e) {
        // The exception text quotes the whole row, then gives one bullet per failed column in
        // column order, and ends with a newline. Here that means id first, one character short,
        // then the three absent JSON columns.
        const QString expected = QStringLiteral("Sorry, ") + row.toString()
                                 + QStringLiteral(" cannot be used for that because: \n") + QStringLiteral("• id: ")
                                 + kMinWords.arg(36) + QStringLiteral("\n• reactions: ") + kRequired
                                 + QStringLiteral("\n• mentions: ") + kRequired + QStringLiteral("\n• linkPreviews: ")
                                 + kRequired + QStringLiteral("\n");
        EXPECT_EQ(e.message(), expected);
    }
}

TEST(TableLayer, ReplyPreviewCountsUtf16Units)
{
    const MessagesTable table;
    MessagesCompanion row = validMessage();
    // 100 is the last accepted length and 101 the first rejected one.
    row.replyPreview = QString(100, QLatin1Char('x'));
    EXPECT_TRUE(table.validateIntegrity(row, true).isEmpty());
    row.replyPreview = QString(101, QLatin1Char('x'));
    auto failures = table.validateIntegrity(row, true);
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures.first(), (ColumnFailure{QStringLiteral("replyPreview"), kMaxWords.arg(100)}));
    // 50 emoji are 100 code units; one more letter is too many.
    row.replyPreview = QString::fromUtf8("😀").repeated(50);
    EXPECT_TRUE(table.validateIntegrity(row, true).isEmpty());
    // Counted by code points this text would be 51 long and pass; as UTF-16 it is 50 * 2 + 1 = 101
    // and fails.
    row.replyPreview = QString::fromUtf8("😀").repeated(50) + QLatin1Char('x');
    EXPECT_EQ(table.validateIntegrity(row, true).size(), 1);
    // A null in a nullable column skips the length check.
    row.replyPreview = Value<QString>::null();
    EXPECT_TRUE(table.validateIntegrity(row, true).isEmpty());
}

TEST(TableLayer, NullInNotNullColumnsAndUpdates)
{
    const MessagesTable table;
    MessagesCompanion row = validMessage();
    // Assigning nullopt makes the slot present and null. That differs from absent: an absent
    // isDeleted would take its default, while an explicit null is refused.
    row.status = std::nullopt;
    row.isDeleted = std::nullopt; // has a default, still not nullable
    const auto failures = table.validateIntegrity(row, true);
    ASSERT_EQ(failures.size(), 2);
    EXPECT_EQ(failures[0], (ColumnFailure{QStringLiteral("status"), kNotNullable}));
    EXPECT_EQ(failures[1], (ColumnFailure{QStringLiteral("isDeleted"), kNotNullable}));

    // One set slot is enough for an update, but the same companion fails as an insert. Missing are
    // id, conversationId, senderId, type, reactions, mentions and linkPreviews.
    MessagesCompanion update;
    update.status = QStringLiteral("read");
    EXPECT_TRUE(table.validateIntegrity(update, false).isEmpty());
    EXPECT_EQ(table.validateIntegrity(update, true).size(), 7); // the other seven required columns
}

TEST(TableLayer, IdsMustBeUuidsAndJsonColumnsJson)
{
    const MessagesTable messages;
    MessagesCompanion row = validMessage();
    // 36 characters satisfy the length rule, so this reaches the format check, where z fails as it
    // is not a hexadecimal digit.
    row.senderId = QString(36, QLatin1Char('z'));
    row.reactions = QStringLiteral("{not json");
    // An empty QString counts as present text and is exempt from the JSON check. Were it taken as
    // absent or null, a third failure would appear below.
    row.mentions = QString(); // empty texts are stored by some media sends
    const auto failures = messages.validateIntegrity(row, true);
    ASSERT_EQ(failures.size(), 2);
    EXPECT_EQ(failures[0].field, QStringLiteral("senderId"));
    EXPECT_TRUE(failures[0].message.startsWith(QStringLiteral("Must be a UUID")));
    EXPECT_EQ(failures[1], (ColumnFailure{QStringLiteral("reactions"), QStringLiteral("Must be valid JSON text.")}));

    const ChatsTable chats;
    ChatsCompanion chat = directChat(uuid(), uuid());
    // The array is never closed, so the text cannot be parsed.
    chat.participantIds = QStringLiteral("[\"a\",");
    ASSERT_EQ(chats.validateIntegrity(chat, true).size(), 1);
    EXPECT_EQ(chats.validateIntegrity(chat, true).first().field, QStringLiteral("participantIds"));
}

TEST(TableLayer, ChatLengthsAndRequiredColumns)
{
    const ChatsTable table;
    ChatsCompanion row = directChat(uuid(), uuid());
    EXPECT_TRUE(table.validateIntegrity(row, true).isEmpty());
    row.permissions = Value<QString>();
    auto failures = table.validateIntegrity(row, true);
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures.first(), (ColumnFailure{QStringLiteral("permissions"), kRequired}));

    // Starts again from a valid row because permissions was emptied above and would add its own
    // failure.
    row = directChat(uuid(), uuid());
    row.name = QString(100, QLatin1Char('n'));
    row.lastMessageText = QString(200, QLatin1Char('t'));
    EXPECT_TRUE(table.validateIntegrity(row, true).isEmpty());
    // Both texts go one past their limits, 100 and 200. Failures come in column order, name before
    // lastMessageText, whatever order the slots were set in.
    row.name = QString(101, QLatin1Char('n'));
    row.lastMessageText = QString(201, QLatin1Char('t'));
    failures = table.validateIntegrity(row, true);
    ASSERT_EQ(failures.size(), 2);
    EXPECT_EQ(failures[0], (ColumnFailure{QStringLiteral("name"), kMaxWords.arg(100)}));
    EXPECT_EQ(failures[1], (ColumnFailure{QStringLiteral("lastMessageText"), kMaxWords.arg(200)}));
    ChatsCompanion update;
    update.name = std::nullopt;
    // Leaving out the flag applies the update rules: the absent required columns pass, and null is
    // fine for the nullable name.
    EXPECT_TRUE(table.validateIntegrity(update).isEmpty());
}

TEST(TableLayer, UserLengths)
{
    const UsersTable table;
    struct Case {
        QString username;
        QString displayName;
        int failures;
        QString words;
    };
    // 26 emoji are 52 UTF-16 units, over the display name limit of 50 although only 26 symbols are
    // visible.
    const QString emoji26 = QString::fromUtf8("😀").repeated(26);
    // Each failing case breaks one rule, so the first message identifies it. The third uses an
    // empty display name, which is present with length 0 and therefore too short rather than
    // missing. The last case sits exactly on both upper limits.
    const Case cases[] = {
        {QStringLiteral("ab"), QStringLiteral("A"), 1, kMinWords.arg(3)},
        {QString(31, QLatin1Char('u')), QStringLiteral("A"), 1, kMaxWords.arg(30)},
        {QStringLiteral("abc"), QString(), 1, kMinWords.arg(1)},
        {QStringLiteral("abc"), QString(51, QLatin1Char('d')), 1, kMaxWords.arg(50)},
        {QStringLiteral("abc"), emoji26, 1, kMaxWords.arg(50)},
        {QString(30, QLatin1Char('u')), QString(50, QLatin1Char('d')), 0, QString()},
    };
    for (const Case& c : cases) {
        const UsersCompanion row = usersInsert(uuid(), c.username, c.displayName, QStringLiteral("system"));
        const auto failures = table.validateIntegrity(row, true);
        ASSERT_EQ(failures.size(), c.failures) << c.username.toStdString();
        // first() may only be called when a failure is expected; the ASSERT above has already
        // matched the count.
        if (c.failures) {
            EXPECT_EQ(failures.first().message, c.words);
        }
    }
    UsersCompanion row = usersInsert(uuid(), QStringLiteral("abc"), QStringLiteral("A"), QStringLiteral("system"));
    // Three overlong texts in one row give three failures, so checking does not stop at the first.
    row.bio = QString(141, QLatin1Char('b'));
    row.nickname = QString(51, QLatin1Char('n'));
    row.notes = QString(501, QLatin1Char('o'));
    EXPECT_EQ(table.validateIntegrity(row, true).size(), 3);
    row.preferredTheme = Value<QString>();
    // The assignment runs right to left and sets all three slots to null. That clears their length
    // failures and leaves only the absent preferredTheme.
    row.bio = row.nickname = row.notes = Value<QString>::null();
    const auto failures = table.validateIntegrity(row, true);
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures.first(), (ColumnFailure{QStringLiteral("preferredTheme"), kRequired}));
}

TEST(TableLayer, SettingsChecks)
{
    const SettingsTable table;
    SettingsCompanion row;
    // The key is one over its limit and category is never set. The two kinds of failure are
    // reported together, in column order.
    row.key = QString(101, QLatin1Char('k'));
    row.value = QStringLiteral("v");
    row.dataType = QStringLiteral("string");
    const auto failures = table.validateIntegrity(row, true);
    ASSERT_EQ(failures.size(), 2);
    EXPECT_EQ(failures[0], (ColumnFailure{QStringLiteral("key"), kMaxWords.arg(100)}));
    EXPECT_EQ(failures[1], (ColumnFailure{QStringLiteral("category"), kRequired}));
}

TEST(TableLayer, CreateTableText)
{
    // Compares the whole statement, so a change to column order, a default or a constraint shows
    // up here. Booleans are INTEGER columns limited to 0 and 1, and times are TEXT. IF NOT EXISTS
    // leaves an existing table as it is, so new columns do not reach it through this statement.
    EXPECT_EQ(UsersTable().createTableSql(),
              QStringLiteral(
                  "CREATE TABLE IF NOT EXISTS \"users\" (\"id\" TEXT NOT NULL, \"username\" TEXT NOT NULL UNIQUE, "
                  "\"display_name\" TEXT NOT NULL, \"phone_number\" TEXT NULL, \"email\" TEXT NULL UNIQUE, "
                  "\"profile_picture_url\" TEXT NULL, \"bio\" TEXT NULL, \"is_current_user\" INTEGER NOT NULL "
                  "DEFAULT 0 CHECK (\"is_current_user\" IN (0, 1)), \"last_seen\" TEXT NULL, \"is_online\" INTEGER "
                  "NOT NULL DEFAULT 0 CHECK (\"is_online\" IN (0, 1)), \"preferred_theme\" TEXT NOT NULL, "
                  "\"read_receipts_enabled\" INTEGER NOT NULL DEFAULT 1 CHECK (\"read_receipts_enabled\" IN (0, 1)), "
                  "\"typing_indicators_enabled\" INTEGER NOT NULL DEFAULT 1 CHECK (\"typing_indicators_enabled\" IN "
                  "(0, 1)), \"created_at\" TEXT NOT NULL DEFAULT (CURRENT_TIMESTAMP), \"updated_at\" TEXT NOT NULL "
                  "DEFAULT (CURRENT_TIMESTAMP), \"is_contact\" INTEGER NOT NULL DEFAULT 0 CHECK (\"is_contact\" IN "
                  "(0, 1)), \"is_blocked\" INTEGER NOT NULL DEFAULT 0 CHECK (\"is_blocked\" IN (0, 1)), "
                  "\"is_archived\" INTEGER NOT NULL DEFAULT 0 CHECK (\"is_archived\" IN (0, 1)), \"nickname\" TEXT "
                  "NULL, \"notes\" TEXT NULL, PRIMARY KEY (\"id\"));"));
    // Adding or removing a column changes these counts. For messages, the 61 slots in TextForms
    // and the 60 keys in JsonForm must change with them.
    EXPECT_EQ(MessagesTable().columns().size(), 60);
    EXPECT_EQ(ChatsTable().columns().size(), 28);
    EXPECT_EQ(UsersTable().columns().size(), 20);
    // An alias keeps the columns but qualifies them with another name. In an upsert, excluded is
    // the name SQL gives to the row that was to be inserted.
    EXPECT_EQ(MessagesTable().createAlias(QStringLiteral("excluded")).status.qualifiedSql(),
              QStringLiteral("\"excluded\".\"status\""));
}

TEST(TableLayer, TextForms)
{
    const MessagesCompanion empty;
    const QString text = empty.toString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("MessagesCompanion(id: Value.absent(), conversationId: Value.absent()")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("downloadCompletedAt: Value.absent(), rowid: Value.absent())")));
    // 60 columns plus the extra rowid slot, which comes last and is not among the table's columns.
    EXPECT_EQ(text.count(QStringLiteral("Value.absent()")), 61);

    MessagesCompanion partial;
    // Shows the three slot states: a value, an explicit null printed as Value(null), and the
    // untouched slots, which stay Value.absent().
    partial.status = QStringLiteral("read");
    partial.downloadProgress = std::nullopt;
    partial.uploadProgress = 0.5;
    EXPECT_TRUE(partial.toString().contains(QStringLiteral("status: Value(read)")));
    EXPECT_TRUE(partial.toString().contains(QStringLiteral("downloadProgress: Value(null)")));
    EXPECT_TRUE(partial.toString().contains(QStringLiteral("uploadProgress: Value(0.5)")));

    const Message row = sampleRow();
    const QString rowText = row.toString();
    EXPECT_TRUE(rowText.startsWith(QStringLiteral("Message(id: ") + row.id + QStringLiteral(", conversationId: ")));
    EXPECT_TRUE(rowText.contains(QStringLiteral("mediaSize: null")));
    EXPECT_TRUE(rowText.contains(QStringLiteral("isForwarded: false")));
    // A whole double keeps its decimal part, so zero prints as 0.0 and not 0.
    EXPECT_TRUE(rowText.contains(QStringLiteral("uploadProgress: 0.0")));
    // UTC times end in Z and keep the milliseconds.
    EXPECT_TRUE(rowText.contains(QStringLiteral("createdAt: 2024-03-01 12:00:00.250Z")));
    EXPECT_TRUE(rowText.endsWith(QStringLiteral("downloadCompletedAt: null)")));
}

TEST(TableLayer, JsonForm)
{
    const Message row = sampleRow();
    const QJsonObject json = row.toJson();
    // Empty fields are written as JSON null instead of being left out, so the key count equals the
    // column count whatever the row holds.
    EXPECT_EQ(json.size(), 60);
    // Times are written as a number of milliseconds since the epoch, not as text.
    EXPECT_TRUE(json.value(QStringLiteral("createdAt")).isDouble());
    EXPECT_EQ(json.value(QStringLiteral("createdAt")).toInteger(), row.createdAt.millisecondsSinceEpoch());
    EXPECT_TRUE(json.value(QStringLiteral("downloadProgress")).isNull());
    EXPECT_EQ(json.value(QStringLiteral("isEncrypted")), QJsonValue(false));
    // QJsonObject sorts its keys, so column order can only be checked on the raw bytes. Parsing
    // them back must give the same object as toJson().
    const QByteArray ordered = row.toJsonText();
    EXPECT_TRUE(ordered.startsWith("{\"id\":\"" + row.id.toUtf8() + "\",\"conversationId\":"));
    EXPECT_TRUE(ordered.endsWith(",\"downloadCompletedAt\":null}"));
    EXPECT_EQ(QJsonDocument::fromJson(ordered).object(), json);
}

TEST(TableLayer, EqualityHashAndCopies)
{
    const Message a = sampleRow();
    Message b = a;
    EXPECT_EQ(a, b);
    // Equal rows must hash alike, or lookups in hashed containers would miss them.
    EXPECT_EQ(qHash(a), qHash(b));
    // An empty optional and 0.0 are different values: no progress recorded is not the same as zero
    // progress.
    b.downloadProgress = 0.0;
    EXPECT_NE(a, b);
    b = a;
    b.createdAt = a.createdAt.toLocal(); // same instant, local
    EXPECT_NE(a, b);
    b = a;
    // Comparing field by field would make b differ even from itself, so the last check holds only
    // if equality accepts the same object before looking at fields.
    b.uploadProgress = std::numeric_limits<double>::quiet_NaN();
    Message c = b;
    EXPECT_NE(b, c); // NaN equals nothing
    EXPECT_EQ(b, b);  // the same object

    // Fields left out of the braces are taken over from a, as content shows below.
    const Message failed = a.copyWith({.conversationId = QStringLiteral("x"),
                                       .status = QStringLiteral("failed"),
                                       .failureReason = QStringLiteral("offline")});
    EXPECT_EQ(failed.status, QStringLiteral("failed"));
    EXPECT_EQ(failed.failureReason, QStringLiteral("offline"));
    EXPECT_EQ(failed.conversationId, QStringLiteral("x"));
    EXPECT_EQ(failed.content, a.content);
    // A nullable field can be emptied; a NOT NULL one keeps its value.
    const Message cleared = failed.copyWith({.status = std::nullopt, .failureReason = std::nullopt});
    EXPECT_EQ(cleared.status, QStringLiteral("failed"));
    EXPECT_FALSE(cleared.failureReason.has_value());

    MessagesCompanion pending;
    pending.status = QStringLiteral("read");
    const DateTime at = DateTime::nowUtc();
    // Copying a companion merges slots: status stays set, readAt is added and deliveredAt remains
    // absent rather than becoming null. readAt is nullable, so its value is itself an optional.
    const MessagesCompanion more = pending.copyWith({.readAt = at});
    EXPECT_EQ(more.status, pending.status);
    EXPECT_EQ(more.readAt.value(), std::optional<DateTime>(at));
    EXPECT_FALSE(more.deliveredAt.present());
}

TEST(TableLayer, ColumnMapHasPresentSlotsInColumnOrder)
{
    // The slots are filled out of order on purpose: updatedAt is set first but comes out second,
    // because the map follows the table's column order.
    MessagesCompanion row;
    row.updatedAt = DateTime::utc(2024, 1, 2, 3, 4, 5, 6);
    row.status = QStringLiteral("sent");
    row.isEncrypted = true;
    // A null slot is present, so it gets an entry with a null value and brings the count to four.
    // Absent slots get no entry, so a write built from the map would leave those columns alone.
    row.downloadError = std::nullopt;
    const ColumnMap columns = row.toColumns();
    ASSERT_EQ(columns.size(), 4);
    EXPECT_EQ(columns[0].first, QStringLiteral("status"));
    EXPECT_EQ(columns[1].first, QStringLiteral("updated_at"));
    // Times are stored as UTC text with three millisecond digits, so 6 ms becomes .006. Booleans
    // are stored as 0 or 1.
    EXPECT_EQ(columns[1].second, SqlValue(QStringLiteral("2024-01-02T03:04:05.006Z")));
    EXPECT_EQ(columns[2], (std::pair<QString, SqlValue>{QStringLiteral("is_encrypted"), SqlValue(1)}));
    EXPECT_TRUE(columns[3].second.isNull());
}

TEST(TableLayer, MapReadsByNameWithPrefix)
{
    const ChatsTable table;
    const QString id = uuid();
    // The names are shared by pointer, so the second QueryRow below reuses this list with changed
    // values.
    auto names = std::make_shared<QStringList>();
    const auto sample = [](ColumnKind kind) {
        if (kind == ColumnKind::Text)
            return SqlValue(QStringLiteral("{}"));
        // Has a space and no zone, the form CURRENT_TIMESTAMP produces; the check on createdAt
        // below shows it is read as UTC.
        if (kind == ColumnKind::DateTime)
            return SqlValue(QStringLiteral("2024-05-06 07:08:09"));
        // Covers the remaining kinds, booleans included, which is how isPinned comes to be read
        // from a 7.
        return SqlValue(qint64(7));
    };
    QList<SqlValue> values;
    for (const ColumnDef& def : table.columns()) {
        names->append(QStringLiteral("c.") + QLatin1String(def.sqlName));
        // The number of values so far is the index of the current column: empty means column 0,
        // the id, and 12 means unread_count. A column inserted before that one would shift the 3.9
        // onto another field.
        if (values.isEmpty())
            values.append(SqlValue(id));
        else if (values.size() == 12)
            values.append(SqlValue(3.9)); // unread_count: a real is cut toward zero
        else
            values.append(def.nullable ? SqlValue() : sample(def.kind));
    }
    // Passing c makes map look up c.id, c.type and so on, as needed when a join returns several
    // tables in one row.
    const Chat chat = table.map(QueryRow(names, values), QStringLiteral("c"));
    EXPECT_EQ(chat.id, id);
    EXPECT_EQ(chat.unreadCount, 3);
    EXPECT_TRUE(chat.isPinned); // 7 reads as true
    EXPECT_EQ(chat.createdAt, DateTime::utc(2024, 5, 6, 7, 8, 9));
    EXPECT_FALSE(chat.name.has_value());

    // A null in a required column must raise an exception instead of turning into an empty text.
    // The names are unchanged, so the null alone causes it.
    values[1] = SqlValue(); // type is NOT NULL
    EXPECT_THROW(table.map(QueryRow(names, values), QStringLiteral("c")), DatabaseException);
}
