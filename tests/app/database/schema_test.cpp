#include "store_test_support.h"

#include "database/message_order.h"
#include "platform/app_folders.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sqlite3.h>

using namespace store_test;

namespace {

// The order matters: the new-file test pairs these names by position with its list of declared
// columns.
const QStringList kTables = {QStringLiteral("users"),           QStringLiteral("chats"),
                             QStringLiteral("messages"),        QStringLiteral("settings"),
                             QStringLiteral("user_public_keys"), QStringLiteral("status_retry_queue"),
                             QStringLiteral("outgoing_ack_queue")};

// Columns each upgrade step adds to messages; a file at version v lacks the
// columns of every step numbered v or higher.
const QList<std::pair<int, QStringList>> kAddedMessageColumns = {
    {2, {QStringLiteral("original_filename")}},
    {3,
     {QStringLiteral("upload_progress"), QStringLiteral("encryption_status"), QStringLiteral("encrypted_content"),
      QStringLiteral("encrypted_media_path"), QStringLiteral("iv"), QStringLiteral("auth_tag"),
      QStringLiteral("is_encrypted"), QStringLiteral("encryption_error")}},
    {10,
     {QStringLiteral("download_status"), QStringLiteral("download_progress"), QStringLiteral("download_error"),
      QStringLiteral("download_task_id"), QStringLiteral("download_started_at"),
      QStringLiteral("download_completed_at")}},
    {11,
     {QStringLiteral("upload_status"), QStringLiteral("upload_error"), QStringLiteral("upload_task_id"),
      QStringLiteral("upload_started_at"), QStringLiteral("upload_completed_at")}},
};

// Runs SQL on a plain connection, outside the store. ASSERT_EQ needs a function returning void,
// and a failure ends this function alone: the caller carries on with its next statement, with the
// failure recorded.
void run(sqlite3* db, const QString& sql)
{
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    ASSERT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql.toStdString();
}

// Builds the CREATE TABLE from the current column definitions less the skipped ones, so the older
// tables follow later changes to the other columns. The key clause names the first key column
// alone, which suits tables with a single-column key.
template <class Table>
QString createWithout(const Table& table, const QSet<QString>& skipped)
{
    QStringList defs;
    for (const ColumnDef& def : table.columns())
        if (!skipped.contains(QLatin1String(def.sqlName)))
            defs.append(def.definitionSql());
    return QStringLiteral("CREATE TABLE \"%1\" (%2, PRIMARY KEY (\"%3\"))")
        .arg(table.actualTableName(), defs.join(QStringLiteral(", ")), table.primaryKey().first());
}

// Ids of the rows buildOldFile puts in, so a test can find them again after the upgrade.
struct OldFile {
    QString textId = uuid();
    QString localImageId = uuid();
    QString remoteImageId = uuid();
    QString chatId = uuid();
    QString userId = uuid();
};

// Builds a file as an older version left it, from the starting points of the
// upgrade steps. missing: messages columns to leave out besides those.
OldFile buildOldFile(const QString& path, int version, QSet<QString> skipped = {}, QSet<QString> extra = {})
{
    // The parameter skipped names messages columns to leave out beyond those the version lacks.
    // The parameter extra names columns to keep although the version would lack them.
    OldFile f;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    // A step numbered n leads from version n to n + 1, so a file at version 9 lacks the columns of
    // steps 10 and 11 but has those of 2 and 3. At version 12 nothing is left out here.
    for (const auto& [step, columns] : kAddedMessageColumns)
        if (step >= version)
            for (const QString& c : columns)
                skipped.insert(c);
    // Has to follow the loop above, which would otherwise put these columns back among the skipped
    // ones.
    for (const QString& c : extra)
        skipped.remove(c);
    run(db, UsersTable().createTableSql());
    // Step 8 brings last_message_status, so files up to version 8 are built without it.
    run(db, createWithout(ChatsTable(), version <= 8 ? QSet<QString>{QStringLiteral("last_message_status")}
                                                     : QSet<QString>{}));
    run(db, createWithout(MessagesTable(), skipped));
    run(db, SettingsTable().createTableSql());
    // At version 5 the table is keyed by user and has no key_id. Files below 5 have no such table,
    // and from version 6 on it is keyed by key_id, so the upgrade from 5 has to carry rows into a
    // differently keyed table.
    if (version == 5)
        run(db, QStringLiteral("CREATE TABLE user_public_keys (user_id TEXT PRIMARY KEY, public_key TEXT NOT NULL, "
                               "algorithm TEXT, created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
                               "is_active BOOLEAN NOT NULL DEFAULT 1)"));
    if (version >= 6)
        run(db, QStringLiteral("CREATE TABLE user_public_keys (key_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
                               "public_key TEXT NOT NULL, key_version INTEGER NOT NULL, algorithm TEXT NOT NULL "
                               "DEFAULT 'ECDH_P256', created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
                               "expires_at INTEGER, is_active BOOLEAN NOT NULL DEFAULT 1, key_type TEXT NOT NULL "
                               "DEFAULT 'master')"));
    // Each queue table exists from the version given here, so a file below it leaves the upgrade
    // to create the table. Their SQL is written out, not taken from the current definitions,
    // because the older columns need not match those.
    if (version >= 7)
        run(db, QStringLiteral("CREATE TABLE status_retry_queue (id TEXT PRIMARY KEY, message_id TEXT NOT NULL, "
                               "target_status TEXT NOT NULL, target_timestamp INTEGER NOT NULL, retry_count INTEGER "
                               "NOT NULL DEFAULT 0, next_retry_at INTEGER NOT NULL, source TEXT NOT NULL, metadata "
                               "TEXT, created_at INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0)"));
    if (version >= 8)
        run(db, QStringLiteral("CREATE TABLE outgoing_ack_queue (id TEXT PRIMARY KEY, message_ids TEXT NOT NULL, "
                               "type TEXT NOT NULL, idempotency_key TEXT NOT NULL UNIQUE, payload TEXT NOT NULL, "
                               "attempts INTEGER NOT NULL DEFAULT 0, next_try_at INTEGER NOT NULL, created_at INTEGER "
                               "NOT NULL DEFAULT 0, device_id TEXT, status_version INTEGER DEFAULT 0)"));
    // Present up to version 9; the upgrade has to drop it, and the table list in
    // expectCurrentShape would show it if it stayed.
    if (version <= 9)
        run(db, QStringLiteral("CREATE TABLE media (id TEXT PRIMARY KEY, conversation_id TEXT)"));

    run(db, QStringLiteral("INSERT INTO users (id, username, display_name, preferred_theme, is_current_user) "
                           "VALUES ('%1', 'alice', 'Alice', 'system', 1)")
                .arg(f.userId));
    // An unread count of 4 differs from the default of 0, so a chat row that was lost and made
    // anew would be noticed.
    run(db, QStringLiteral("INSERT INTO chats (id, type, participant_ids, notification_settings, admin_ids, "
                           "permissions, unread_count) VALUES ('%1', 'direct', '[]', '{}', '[]', '{}', 4)")
                .arg(f.chatId));
    // %7 appears twice and fills both the seconds and the sequence number: 1 gives 00:00:01.000Z
    // and 1. %6 has no quotes around it, so that it can be NULL or a path that brings its own
    // quotes.
    const QString insert = QStringLiteral(
        "INSERT INTO messages (id, conversation_id, sender_id, type, content, media_path, status, reactions, "
        "mentions, link_previews, created_at, updated_at, sequence_number) VALUES ('%1', '%2', '%3', '%4', '%5', "
        "%6, 'delivered', '{}', '[]', '[]', '2024-01-01T00:00:0%7.000Z', '2024-01-01T00:00:00.000Z', %7)");
    run(db, insert.arg(f.textId, f.chatId, f.userId, QStringLiteral("text"), QStringLiteral("kept text"),
                       QStringLiteral("NULL"), QStringLiteral("1")));
    // The two images differ in where the media lies, a local path against a web address. The
    // upgrade treats just the local one as already downloaded.
    run(db, insert.arg(f.localImageId, f.chatId, f.userId, QStringLiteral("image"), QString(),
                       QStringLiteral("'/home/a/image_messages/x.jpg'"), QStringLiteral("2")));
    run(db, insert.arg(f.remoteImageId, f.chatId, f.userId, QStringLiteral("image"), QString(),
                       QStringLiteral("'https://example.org/x.enc'"), QStringLiteral("3")));
    // The algorithm is left NULL so that the upgrade has to supply one for the new table, where
    // the column is NOT NULL.
    if (version == 5)
        run(db, QStringLiteral("INSERT INTO user_public_keys (user_id, public_key, algorithm) VALUES ('%1', 'PK', NULL)")
                    .arg(f.userId));
    // This number is what makes the store treat the file as an old one. Left at SQLite's initial
    // 0, the file would be taken as new.
    run(db, QStringLiteral("PRAGMA user_version = %1").arg(version));
    sqlite3_close(db);
    return f;
}

class SchemaTest : public StoreFixture {
protected:
    // Besides reading the number, this is often the first statement on a new AppDatabase, and so
    // what makes it open and upgrade the file.
    int userVersion() { return static_cast<int>(await(db().customSelect(QStringLiteral("PRAGMA user_version")))
                                                    .first()
                                                    .value(0)
                                                    .toInt64()); }
    QStringList columnsOf(const QString& table)
    {
        QStringList names;
        for (const QueryRow& r : await(db().customSelect(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table))))
            names.append(r.read<QString>(QStringLiteral("name")));
        return names;
    }
    // Names beginning with sqlite_ are SQLite's own, such as the indexes behind primary keys and
    // unique columns, and are kept out so that counts cover the store's objects.
    QStringList names(const QString& type, const QString& like = QStringLiteral("%"))
    {
        QStringList out;
        for (const QueryRow& r : await(db().customSelect(
                 QStringLiteral("SELECT name FROM sqlite_master WHERE type = ? AND name LIKE ? AND name NOT LIKE "
                                "'sqlite_%' ORDER BY name"),
                 {SqlValue(type), SqlValue(like)})))
            out.append(r.read<QString>(QStringLiteral("name")));
        return out;
    }
    // The state a file must reach from whichever version it started. Being the first statement
    // after opening in the upgrade tests, the version check also sets the upgrade off.
    void expectCurrentShape()
    {
        EXPECT_EQ(userVersion(), 13);
        QStringList tables = names(QStringLiteral("table"));
        QStringList expected = kTables;
        tables.sort();
        expected.sort();
        EXPECT_EQ(tables, expected);
        QSet<QString> messageColumns;
        for (const QString& c : columnsOf(QStringLiteral("messages")))
            messageColumns.insert(c);
        // Columns are compared by number and not by order, because ALTER TABLE adds a column at
        // the end and an upgraded table can be ordered differently from a new one.
        EXPECT_EQ(messageColumns.size(), 60);
        EXPECT_EQ(columnsOf(QStringLiteral("messages")).size(), 60);
        EXPECT_TRUE(columnsOf(QStringLiteral("chats")).contains(QStringLiteral("last_message_status")));
    }
};

} // namespace

TEST_F(SchemaTest, NewFileHasTheCurrentSchema)
{
    // The fixture has made the AppDatabase by now, but its file is not set up until the first
    // statement below, so these logs still catch the creation.
    LogCapture logs;
    EXPECT_EQ(userVersion(), 13);
    EXPECT_EQ(names(QStringLiteral("table")).size(), 7);
    // Built in the order of kTables. The inner lambda is generic because each table is a class of
    // its own.
    const QList<QStringList> declared = [] {
        QList<QStringList> out;
        auto add = [&](const auto& table) {
            QStringList cols;
            for (const ColumnDef& d : table.columns())
                cols.append(QLatin1String(d.sqlName));
            out.append(cols);
        };
        add(UsersTable());
        add(ChatsTable());
        add(MessagesTable());
        add(SettingsTable());
        add(UserPublicKeysTable());
        add(StatusRetryQueueTable());
        add(OutgoingAckQueueTable());
        return out;
    }();
    // On a new file the order of the columns must match the declaration too, not just their names.
    for (qsizetype i = 0; i < kTables.size(); ++i)
        EXPECT_EQ(columnsOf(kTables[i]), declared[i]) << kTables[i].toStdString();
    // Storage types, NOT NULL, defaults and the boolean check as declared.
    const auto info = await(db().customSelect(QStringLiteral("PRAGMA table_info(\"chats\")")));
    // table_info returns a row per column in table order, so these numbers are column positions in
    // chats and move when a column is added before them.
    EXPECT_EQ(info[12].read<QString>(QStringLiteral("type")), QStringLiteral("INTEGER"));
    EXPECT_EQ(info[12].read<qint64>(QStringLiteral("notnull")), 1);
    EXPECT_EQ(info[12].read<QString>(QStringLiteral("dflt_value")), QStringLiteral("0"));
    EXPECT_EQ(info[9].read<QString>(QStringLiteral("type")), QStringLiteral("TEXT"));
    EXPECT_EQ(info[0].read<qint64>(QStringLiteral("pk")), 1);
    // The INTEGER storage type would take a 2 for a boolean; refusing it needs the CHECK clause.
    // The text after << is printed if the insert gets through.
    EXPECT_NE(failureOf(db().customStatement(QStringLiteral(
                  "INSERT INTO chats (id, type, participant_ids, notification_settings, admin_ids, permissions, "
                  "is_pinned) VALUES ('x', 'direct', '[]', '{}', '[]', '{}', 2)"))),
              nullptr)
        << "CHECK admits 2";

    const QStringList indexes = names(QStringLiteral("index"), QStringLiteral("idx_%"));
    EXPECT_EQ(indexes.size(), 23);
    EXPECT_TRUE(indexes.contains(QStringLiteral("idx_messages_read_status")));
    const auto sql = await(db().customSelect(
        QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'idx_users_is_current_user'")));
    // sqlite_master keeps the statement's text, so the comparison also covers the WHERE clause
    // that limits the index to the current user's row.
    EXPECT_EQ(sql.first().read<QString>(QStringLiteral("sql")),
              QStringLiteral("CREATE INDEX idx_users_is_current_user ON users(is_current_user) WHERE is_current_user = 1"));

    // Ordering by rowid gives the rows in the order they were inserted, which is the order of the
    // key list below.
    const auto settings = await(db().customSelect(QStringLiteral(
        "SELECT key, value, data_type, category, requires_restart, is_user_configurable, display_name, created_at "
        "FROM settings ORDER BY rowid")));
    ASSERT_EQ(settings.size(), 7);
    const QStringList keys = {QStringLiteral("theme_mode"),           QStringLiteral("read_receipts_enabled"),
                              QStringLiteral("typing_indicators_enabled"), QStringLiteral("notifications_enabled"),
                              QStringLiteral("auto_download_photos"), QStringLiteral("auto_download_videos"),
                              QStringLiteral("media_compression_level")};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(settings[i].read<QString>(QStringLiteral("key")), keys[i]);
    // Positions refer to that list: 5 is auto_download_videos and 6 is media_compression_level.
    EXPECT_EQ(settings[5].read<QString>(QStringLiteral("value")), QStringLiteral("false"));
    EXPECT_EQ(settings[6].read<QString>(QStringLiteral("category")), QStringLiteral("media"));
    EXPECT_EQ(settings[0].read<qint64>(QStringLiteral("requires_restart")), 0);
    EXPECT_EQ(settings[0].read<qint64>(QStringLiteral("is_user_configurable")), 1);
    EXPECT_TRUE(settings[0].value(QStringLiteral("display_name")).isNull());
    EXPECT_TRUE(settings[0].read<QString>(QStringLiteral("created_at")).endsWith(QLatin1Char('Z')));
    EXPECT_EQ(count(QStringLiteral("user_public_keys")) + count(QStringLiteral("status_retry_queue"))
                  + count(QStringLiteral("outgoing_ack_queue")),
              0);

    const QStringList lines = logs.lines();
    EXPECT_EQ(logs.count(QStringLiteral("✅ Standard SQLite database initialized successfully")), 1);
    EXPECT_EQ(logs.count(QStringLiteral("📈 Creating database performance indexes...")), 1);
    EXPECT_EQ(logs.count(QStringLiteral("✅ Performance indexes created successfully")), 1);
}

TEST_F(SchemaTest, CurrentFileRunsNoHook)
{
    // The first opening creates the file at version 13. The logs are caught after it is closed, so
    // they hold the second opening's lines and nothing else.
    EXPECT_EQ(userVersion(), 13);
    m_db.reset();
    LogCapture logs;
    m_db = std::make_unique<AppDatabase>(path());
    EXPECT_EQ(userVersion(), 13);
    // This line comes with each opening, whereas the index line belongs to creation and upgrade,
    // so it must be missing when the file is already current.
    EXPECT_EQ(logs.count(QStringLiteral("✅ Standard SQLite database initialized successfully")), 1);
    EXPECT_EQ(logs.count(QStringLiteral("📈 Creating database performance indexes...")), 0);
}

TEST_F(SchemaTest, CreationOverLeftoverSettingsResetsDefaults)
{
    EXPECT_EQ(userVersion(), 13);
    m_db.reset();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &raw), SQLITE_OK);
    // Version 0 makes the store take the file for a new one, so creation runs over tables and rows
    // that are already there and has to cope with them.
    run(raw, QStringLiteral("PRAGMA user_version = 0"));
    run(raw, QStringLiteral("UPDATE settings SET value = 'dark' WHERE key = 'theme_mode'"));
    run(raw, QStringLiteral("INSERT INTO settings (key, value, data_type, category) VALUES ('x', 'y', 'string', 'z')"));
    sqlite3_close(raw);
    m_db = std::make_unique<AppDatabase>(path());
    EXPECT_EQ(userVersion(), 13);
    // The 7 default settings plus the foreign key 'x': creation resets the defaults, as 'dark'
    // going back to 'system' shows, but does not empty the table.
    EXPECT_EQ(count(QStringLiteral("settings")), 8);
    const auto theme = await(db().customSelect(QStringLiteral("SELECT value FROM settings WHERE key = 'theme_mode'")));
    EXPECT_EQ(theme.first().read<QString>(QStringLiteral("value")), QStringLiteral("system"));
}

class UpgradeTest : public SchemaTest, public ::testing::WithParamInterface<int> {
    // Leaves out the base set-up on purpose: no AppDatabase is made yet, so the test can first
    // build an old file at path().
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
};

TEST_P(UpgradeTest, ReachesCurrentVersionKeepingData)
{
    const int version = GetParam();
    const OldFile old = buildOldFile(path(), version);
    // Caught before the database is made, since the upgrade runs on the first statement in
    // expectCurrentShape.
    LogCapture logs;
    m_db = std::make_unique<AppDatabase>(path());
    expectCurrentShape();

    const auto text = await(db().getMessageById(old.textId));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->content, QStringLiteral("kept text"));
    // The text message was inserted with 1 as its number, which gives second 1 of the first of
    // January.
    EXPECT_EQ(text->createdAt, DateTime::utc(2024, 1, 1, 0, 0, 1));
    EXPECT_EQ(await(db().getChatById(old.chatId))->unreadCount, 4);
    EXPECT_EQ(await(db().getCurrentUser())->id, old.userId);

    const auto local = await(db().getMessageById(old.localImageId));
    const auto remote = await(db().getMessageById(old.remoteImageId));
    // Step 10 adds the download columns and marks local media as completed, so it applies to files
    // up to version 10. A version 12 file had those columns already and its rows are left alone.
    if (version <= 10) {
        EXPECT_EQ(local->downloadStatus, QStringLiteral("completed"));
        EXPECT_EQ(local->downloadProgress, 1.0);
        EXPECT_EQ(logs.count(QStringLiteral("✅ MIGRATION: Marked existing media messages as completed")), 1);
    }
    // Holds for the versions tested here: media behind a web address has not been fetched, so the
    // upgrade leaves its status empty.
    EXPECT_FALSE(remote->downloadStatus.has_value());

    if (version <= 5) {
        // Files from version 5 or below end with 30 such indexes, 7 more than the 23 of a new
        // file, so an upgraded file's index list need not equal a new one's.
        EXPECT_EQ(names(QStringLiteral("index"), QStringLiteral("idx_%")).size(), 23 + 3 + 2 + 2);
    }
    if (version == 5) {
        const auto keys = await(db().customSelect(
            QStringLiteral("SELECT key_id, key_version, key_type, algorithm, public_key FROM user_public_keys")));
        ASSERT_EQ(keys.size(), 1);
        const QString keyId = keys.first().read<QString>(QStringLiteral("key_id"));
        // The upgrade makes the missing key id itself: 32 characters with no lower-case letter,
        // the form SQLite's hex() gives for 16 bytes.
        EXPECT_EQ(keyId.size(), 32);
        EXPECT_EQ(keyId, keyId.toUpper());
        EXPECT_EQ(keys.first().read<qint64>(QStringLiteral("key_version")), 1);
        EXPECT_EQ(keys.first().read<QString>(QStringLiteral("key_type")), QStringLiteral("master"));
        // The old row held NULL here, so the value comes from the upgrade.
        EXPECT_EQ(keys.first().read<QString>(QStringLiteral("algorithm")), QStringLiteral("ECDH_P256"));
    }
    if (version <= 9) {
        EXPECT_EQ(logs.count(QStringLiteral("✅ Media table dropped - using messages table only")), 1);
    }
    // The last step runs for all the starting versions. By then the upload columns exist, added by
    // step 11 or present in the version 12 file from the start, so it reports them as there and
    // adds none.
    EXPECT_EQ(logs.count(QStringLiteral("🛡️ MIGRATION: Upgrading database from v12 to v13 (Defensive Upload Column Fix)")), 1);
    EXPECT_EQ(logs.count(QStringLiteral("⏭️ upload_status column already exists")), 1);
    EXPECT_EQ(logs.count(QStringLiteral("⏭️ upload_completed_at column already exists")), 1);
    EXPECT_EQ(logs.count(QStringLiteral("✅ MIGRATION: Defensive upload column migration completed")), 1);
    EXPECT_EQ(logs.count(QStringLiteral("📤 MIGRATION: Upgrading database from v11 to v12 (Background Upload)")),
              version <= 11 ? 1 : 0);

    // Reopening runs nothing more.
    m_db.reset();
    LogCapture again;
    m_db = std::make_unique<AppDatabase>(path());
    EXPECT_EQ(userVersion(), 13);
    EXPECT_EQ(again.count(QStringLiteral("✅ MIGRATION: Defensive upload column migration completed")), 0);
}

// Version 2 lacks all the added columns and the later tables, 5 has the key table keyed by user, 9
// is the last with the media table, and 12 needs the final step alone.
INSTANTIATE_TEST_SUITE_P(FromOlderVersions, UpgradeTest, ::testing::Values(2, 5, 9, 12));

// How SQLite would read an older page of a conversation.
QString pagePlan(AppDatabase& db)
{
    // The order and the page condition come from MessageOrder, so the plan changes along with them
    // when they are edited.
    QStringList order;
    for (const OrderingTerm& term : MessageOrder::orderBy(true))
        order.append(term.sql + (term.descending ? QStringLiteral(" DESC") : QString()));
    const Expr before = MessageOrder::before(MessageOrder::Key{0, 1'700'000'000'000, 5, QStringLiteral("x")});
    // The values must follow the question marks in the text: the chat, the deleted flag, then
    // those of the page condition. EXPLAIN QUERY PLAN just describes the reading, so no matching
    // row is needed.
    SqlValues args{SqlValue(QStringLiteral("chat")), SqlValue(static_cast<qint64>(0))};
    args += before.args;
    QStringList plan;
    for (const QueryRow& row : yorv::test::runTask(db.customSelect(
             QStringLiteral("EXPLAIN QUERY PLAN SELECT * FROM \"messages\" WHERE \"messages\".\"conversation_id\" = ? "
                            "AND \"messages\".\"is_deleted\" = ? AND ") +
                 before.sql + QStringLiteral(" ORDER BY ") + order.join(QStringLiteral(", ")) +
                 QStringLiteral(" LIMIT 100"),
             args)))
        plan.append(row.read<QString>(QStringLiteral("detail")));
    // Joined into one string so that the caller can search the whole plan at once.
    return plan.join(QLatin1Char('|'));
}

// A conversation's pages are read along the order index, not sorted, on a
// new file and on files written before the index existed (an old version,
// and the current version by an earlier build).
TEST_F(SchemaTest, PagesAreReadAlongTheOrderIndexOnNewAndOldFiles)
{
    // Both checks are needed. SQLite could use the index to find the rows and still sort them, and
    // it reports such a sort as a TEMP B-TREE.
    const auto expectIndexed = [&](const char* file) {
        const QString plan = pagePlan(db());
        EXPECT_TRUE(plan.contains(MessageOrder::kIndexName)) << file << ": " << plan.toStdString();
        EXPECT_FALSE(plan.contains(QStringLiteral("TEMP B-TREE"))) << file << ": " << plan.toStdString();
    };
    expectIndexed("new");

    m_db.reset();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &raw), SQLITE_OK);
    // The version stays at 13, so no upgrade step will run for this file and the index has to be
    // restored by the opening itself.
    run(raw, QStringLiteral("DROP INDEX ") + MessageOrder::kIndexName);
    sqlite3_close(raw);
    LogCapture logs;
    m_db = std::make_unique<AppDatabase>(path());
    EXPECT_EQ(userVersion(), 13);
    EXPECT_EQ(logs.count(QStringLiteral("📈 Created the message order index")), 1);
    expectIndexed("current version without the index");

    m_db.reset();
    QFile::remove(path());
    // The log and shared-memory files belong to the database just removed. Left in place, the old
    // log could be applied to the new file of the same name.
    QFile::remove(path() + QStringLiteral("-wal"));
    QFile::remove(path() + QStringLiteral("-shm"));
    const OldFile old = buildOldFile(path(), 12);
    m_db = std::make_unique<AppDatabase>(path());
    expectIndexed("version 12");
    EXPECT_EQ(await(db().getMessageById(old.textId))->content, QStringLiteral("kept text"));

    // Opened again: nothing more to build.
    m_db.reset();
    LogCapture again;
    m_db = std::make_unique<AppDatabase>(path());
    EXPECT_EQ(again.count(QStringLiteral("📈 Created the message order index")), 0);
}

TEST_F(SchemaTest, InterruptedUpgradeRunsAgainToCompletion)
{
    // No statement has run yet, so the path has no tables and buildOldFile can create its own; the
    // store must let go of the path first.
    m_db.reset();
    // Version 9 file whose earlier attempt had added two download columns and
    // one upload column without writing the version.
    const OldFile old = buildOldFile(
        path(), 9, {},
        {QStringLiteral("download_status"), QStringLiteral("download_progress"), QStringLiteral("upload_status")});
    LogCapture logs;
    m_db = std::make_unique<AppDatabase>(path());
    // A version 9 file would lack all 6 download and 5 upload columns; here 4 of each are missing.
    // Adding one that exists is an error in SQLite, so reaching 60 columns means the steps skip
    // those already there.
    expectCurrentShape();
    EXPECT_TRUE(await(db().getMessageById(old.textId)).has_value());
    EXPECT_EQ(logs.count(QStringLiteral("✅ MIGRATION: Successfully added download tracking columns")), 1);
}

TEST_F(SchemaTest, VersionTwelveAddsOnlyMissingUploadColumns)
{
    m_db.reset();
    // Version 12 leaves out no columns by itself, so these two are the ones missing. Step 12 must
    // add them and pass over the other three upload columns.
    buildOldFile(path(), 12, {QStringLiteral("upload_error"), QStringLiteral("upload_started_at")});
    LogCapture logs;
    m_db = std::make_unique<AppDatabase>(path());
    expectCurrentShape();
    EXPECT_EQ(logs.count(QStringLiteral("✅ Added upload_error column")), 1);
    EXPECT_EQ(logs.count(QStringLiteral("✅ Added upload_started_at column")), 1);
    EXPECT_EQ(logs.count(QStringLiteral("⏭️ upload_status column already exists")), 1);
    EXPECT_EQ(logs.count(QStringLiteral("⏭️ upload_task_id column already exists")), 1);
    // The file is past version 11, so the full upload step must not run; the columns come from the
    // defensive step.
    EXPECT_EQ(logs.count(QStringLiteral("📤 MIGRATION: Upgrading database from v11 to v12 (Background Upload)")), 0);
}

TEST_F(SchemaTest, VersionAboveCurrentIsSetToCurrent)
{
    m_db.reset();
    buildOldFile(path(), 12);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &raw), SQLITE_OK);
    // Higher than the store's own 13, as a newer program might leave it. Opening succeeds and
    // writes the version back down.
    run(raw, QStringLiteral("PRAGMA user_version = 20"));
    sqlite3_close(raw);
    m_db = std::make_unique<AppDatabase>(path());
    EXPECT_EQ(userVersion(), 13);
}

TEST_F(SchemaTest, FailedUpgradeFailsEveryStatementAndKeepsTheVersion)
{
    m_db.reset();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &raw), SQLITE_OK);
    run(raw, QStringLiteral("CREATE TABLE chats (id TEXT PRIMARY KEY)"));
    // With chats as its sole table and a version above 0, the file goes through the upgrade and
    // not through creation, which would have made the missing table.
    run(raw, QStringLiteral("PRAGMA user_version = 3")); // no messages table: step 3 fails
    sqlite3_close(raw);
    m_db = std::make_unique<AppDatabase>(path());
    // Constructing the AppDatabase reports nothing; the failed upgrade comes out of the first
    // statement.
    const QString first = messageOf(failureOf(db().getChatById(uuid())));
    EXPECT_TRUE(first.contains(QStringLiteral("no such table: messages"))) << first.toStdString();
    // SELECT 1 needs no table, so its failing with the same message shows that the store refuses
    // statements as a whole after a failed upgrade.
    EXPECT_EQ(messageOf(failureOf(db().customSelect(QStringLiteral("SELECT 1")))), first);
    m_db.reset();
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &raw), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // Read through a plain connection, because the store answers no statement on this file. The
    // version is still 3, so a later opening would begin with the same step.
    sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 3);
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
}

TEST_F(SchemaTest, FailingIndexIsLoggedAndOpeningSucceeds)
{
    m_db.reset();
    // A version-5 file whose messages table lacks conversation_id.
    buildOldFile(path(), 5);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &raw), SQLITE_OK);
    // The messages table keeps its rows and upgrades normally, but an index that names
    // conversation_id can no longer be made.
    run(raw, QStringLiteral("ALTER TABLE messages RENAME COLUMN conversation_id TO chat_id"));
    sqlite3_close(raw);
    LogCapture logs;
    m_db = std::make_unique<AppDatabase>(path());
    // Indexes affect speed and not content, so their failure is logged and the version is still
    // written.
    EXPECT_EQ(userVersion(), 13);
    EXPECT_EQ(logs.count(QStringLiteral("❌ Failed to create performance indexes")), 1);
    const QStringList indexes = names(QStringLiteral("index"), QStringLiteral("idx_%"));
    // Index creation stops at the first failure and keeps what came before. The chats index
    // precedes the failing one and stays, while the settings index comes after it and is not
    // reached.
    EXPECT_TRUE(indexes.contains(QStringLiteral("idx_chats_unread_count")));
    EXPECT_FALSE(indexes.contains(QStringLiteral("idx_messages_conversation_created")));
    EXPECT_FALSE(indexes.contains(QStringLiteral("idx_settings_key")));
}

TEST(AppDatabaseInstance, UsesTheDocumentsFolder)
{
    QTemporaryDir dir;
    // Must come before the first statement, since the folder is looked up when the file is opened.
    yorv::platform::AppFolders::setOverride(dir.path());
    AppDatabase& db = AppDatabase::instance();
    EXPECT_EQ(&db, &AppDatabase::instance());
    // The result is not needed: a statement has to run for the file to come into being.
    yorv::test::runTask(db.getCurrentUser());
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("yorv_chat.db"))));
    EXPECT_EQ(db.filePath(), dir.filePath(QStringLiteral("yorv_chat.db")));
    // The instance outlives this test, so it is closed before the temporary folder is deleted
    // along with the file in it.
    db.closeForTesting();
    yorv::platform::AppFolders::setOverride(QString());
}

// Closed, the process's database opens again in the documents folder of the
// time, as the next test of one process gives it a folder of its own: a new
// file, without what the earlier one holds.
TEST(AppDatabaseInstance, OnceClosedOpensInTheDocumentsFolderOfTheNextJob)
{
    AppDatabase& db = AppDatabase::instance();
    // Counts the marker table in the file now open: 0 or 1. COUNT returns a row even when nothing
    // matches, so -1 would mean that the query gave no row at all.
    const auto leftBehind = [&db] {
        const QList<QueryRow> rows = yorv::test::runTask(
            db.customSelect(QStringLiteral("SELECT COUNT(*) AS n FROM sqlite_master WHERE name = 'left_behind'")));
        return rows.isEmpty() ? -1 : rows.first().read<qint64>(QStringLiteral("n"));
    };
    QTemporaryDir first;
    QTemporaryDir second;
    // Both rounds use the same instance. The first leaves a marker table in its file, so finding
    // none at the start of the second proves that another file was opened.
    for (const QTemporaryDir* dir : {&first, &second}) {
        yorv::platform::AppFolders::setOverride(dir->path());
        EXPECT_EQ(leftBehind(), 0) << dir->path().toStdString();
        yorv::test::runTask(db.customStatement(QStringLiteral("CREATE TABLE left_behind (x TEXT)")));
        EXPECT_EQ(leftBehind(), 1);
        EXPECT_EQ(db.filePath(), dir->filePath(QStringLiteral("yorv_chat.db")));
        // Closing within the loop is what lets the next folder take effect. Still open, the
        // instance would go on with the first file, and the marker would be counted as 1.
        db.closeForTesting();
    }
    yorv::platform::AppFolders::setOverride(QString());
}
