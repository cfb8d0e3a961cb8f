/*
 * Brings a SQLite file to a target schema version, using the user_version stored in the file to
 * tell where it stands. A file at 0 is built at once by create(); one at another version goes
 * through upgrade(), whose steps run in rising order. Both use runStep(), which commits a step's
 * statements together with the version it reaches. The display order index is seen to afterwards,
 * apart from the version. Helpers look at the columns and indexes the file really has, so a step
 * can meet work already done. migrate() opens its own transactions and must not be called inside
 * one.
 */
#include "database/schema_migrator.h"

#include "database/database_session.h"
#include "database/message_order.h"
#include "database/tables/chats.h"
#include "database/tables/messages.h"
#include "database/tables/outgoing_ack_queue.h"
#include "database/tables/settings.h"
#include "database/tables/status_retry_queue.h"
#include "database/tables/user_public_keys.h"
#include "database/tables/users.h"
#include "utils/logger.h"

#include <QStringList>

#include <functional>

namespace {

// The 23 indexes of the conversation list, message and settings filters.
const char* const kPerformanceIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_users_is_current_user ON users(is_current_user) WHERE is_current_user = 1",
    "CREATE INDEX IF NOT EXISTS idx_users_is_contact ON users(is_contact, is_blocked) WHERE is_contact = 1 AND is_blocked = 0",
    "CREATE INDEX IF NOT EXISTS idx_users_username ON users(username)",
    "CREATE INDEX IF NOT EXISTS idx_users_display_name ON users(display_name)",
    "CREATE INDEX IF NOT EXISTS idx_users_online_status ON users(is_online, last_seen)",
    "CREATE INDEX IF NOT EXISTS idx_chats_type_participant ON chats(type, participant_id)",
    "CREATE INDEX IF NOT EXISTS idx_chats_archived ON chats(is_archived) WHERE is_archived = 0",
    "CREATE INDEX IF NOT EXISTS idx_chats_pinned ON chats(is_pinned, last_message_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_chats_last_message ON chats(last_message_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_chats_unread_count ON chats(unread_count) WHERE unread_count > 0",
    "CREATE INDEX IF NOT EXISTS idx_messages_conversation_created ON messages(conversation_id, created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_messages_conversation_deleted ON messages(conversation_id, is_deleted) WHERE is_deleted = 0",
    "CREATE INDEX IF NOT EXISTS idx_messages_sender ON messages(sender_id, created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_messages_type ON messages(type, created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_messages_status ON messages(status, created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_messages_encryption ON messages(is_encrypted, encryption_status)",
    "CREATE INDEX IF NOT EXISTS idx_messages_content_search ON messages(content) WHERE content IS NOT NULL AND content != ''",
    "CREATE INDEX IF NOT EXISTS idx_messages_pending_status ON messages(status) WHERE status IN ('pending', 'sending', 'failed')",
    "CREATE INDEX IF NOT EXISTS idx_messages_delivery_status ON messages(status, delivered_at DESC) WHERE status = 'delivered'",
    "CREATE INDEX IF NOT EXISTS idx_messages_read_status ON messages(status, read_at DESC) WHERE status = 'read'",
    "CREATE INDEX IF NOT EXISTS idx_settings_category ON settings(category, display_name)",
    "CREATE INDEX IF NOT EXISTS idx_settings_user_configurable ON settings(is_user_configurable) WHERE is_user_configurable = 1",
    "CREATE INDEX IF NOT EXISTS idx_settings_key ON settings(key)",
};

struct DefaultSetting {
    const char* key;
    const char* value;
    const char* dataType;
    const char* category;
};

// Written only when a file is created. A setting added here does not reach existing files unless
// an upgrade step inserts it.
const DefaultSetting kDefaultSettings[] = {
    {"theme_mode", "system", "string", "appearance"},
    {"read_receipts_enabled", "true", "bool", "privacy"},
    {"typing_indicators_enabled", "true", "bool", "privacy"},
    {"notifications_enabled", "true", "bool", "notifications"},
    {"auto_download_photos", "true", "bool", "media"},
    {"auto_download_videos", "false", "bool", "media"},
    {"media_compression_level", "medium", "string", "media"},
};

const char* const kUploadColumns[] = {"upload_status TEXT", "upload_error TEXT", "upload_task_id TEXT",
                                      "upload_started_at INTEGER", "upload_completed_at INTEGER"};

// Takes the text before the first space: "upload_error TEXT" gives "upload_error". A definition
// must therefore begin with the column's name, without a leading space.
QString columnNameOf(const QString& definition)
{
    return definition.section(QLatin1Char(' '), 0, 0);
}

} // namespace

void SchemaMigrator::exec(const QString& sql)
{
    m_session.exec(sql);
}

// Must run outside a transaction: SQLite cannot switch to WAL inside one and ignores a change of
// foreign_keys there. WAL stays with the file, while the other settings hold for this connection
// only and are needed again on the next one.
void SchemaMigrator::applyPragmas()
{
    exec(QStringLiteral("PRAGMA journal_mode = WAL"));
    exec(synchronousPragma(false));
    exec(QStringLiteral("PRAGMA cache_size = 10000"));
    exec(QStringLiteral("PRAGMA temp_store = MEMORY"));
    exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    // In milliseconds: a statement that meets another connection's lock, such as the BEGIN
    // IMMEDIATE of runStep(), waits up to five seconds before it fails.
    exec(QStringLiteral("PRAGMA busy_timeout = 5000"));
    // A burst of commits (a catch-up of thousands of conversations) does
    // not stop to copy its log into the file; that waits for the burst's
    // end (AppDatabase::releaseMemory) or for a log four times the usual.
    m_session.deferLogCheckpoints();
    Logger::info(QStringLiteral("✅ Standard SQLite database initialized successfully"));
}

QString SchemaMigrator::synchronousPragma(bool durable)
{
    return durable ? QStringLiteral("PRAGMA synchronous = FULL") : QStringLiteral("PRAGMA synchronous = NORMAL");
}

// SQLite starts this number at 0 in a new file, which is how migrateVersion() knows that the
// tables are still to be created.
int SchemaMigrator::userVersion()
{
    const auto rows = m_session.customSelect(QStringLiteral("PRAGMA user_version;"));
    return rows.isEmpty() ? 0 : static_cast<int>(rows.first().value(0).toInt64());
}

void SchemaMigrator::setUserVersion(int version)
{
    exec(QStringLiteral("PRAGMA user_version = %1;").arg(version));
}

void SchemaMigrator::migrate(int targetVersion)
{
    migrateVersion(targetVersion);
    ensureDisplayOrderIndex();
}

void SchemaMigrator::migrateVersion(int targetVersion)
{
    const int stored = userVersion();
    if (stored == targetVersion)
        return;
    if (stored == 0) {
        runStep(targetVersion, [this] { create(); });
        return;
    }
    // With 11 stored and a target of 13, steps 12 and 13 run and the version then matches. With 15
    // stored no step runs, and the empty step below lowers the number without touching a table.
    upgrade(stored, targetVersion);
    // A file above the target matches no step; it is set to the target.
    if (userVersion() != targetVersion)
        runStep(targetVersion, [] {});
}

// Files of every version get the index the conversation's pages are read
// by, files written before it existed included; it changes no stored row,
// so it needs no version of its own. A file it cannot be built on still
// opens (its pages are sorted instead).
void SchemaMigrator::ensureDisplayOrderIndex()
{
    // The index is looked up on each call because no version records it, so a build that failed is
    // tried again next time. The version's steps are already committed here, and a failure cannot
    // undo them.
    if (hasIndex(MessageOrder::kIndexName))
        return;
    try {
        exec(MessageOrder::indexSql());
        Logger::info(QStringLiteral("📈 Created the message order index"));
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("❌ Failed to create the message order index"), QString::fromUtf8(e.what()));
    }
}

// BEGIN IMMEDIATE takes the write lock at once, so no other connection can change the schema
// between a step's checks and its changes. SQLite does not nest transactions, so the statements
// must not begin or commit one. BEGIN stands outside the try because there is nothing to roll back
// when it fails.
void SchemaMigrator::runStep(int reachedVersion, const std::function<void()>& statements)
{
    exec(QStringLiteral("BEGIN IMMEDIATE"));
    try {
        statements();
        setUserVersion(reachedVersion);
        exec(QStringLiteral("COMMIT"));
    } catch (...) {
        // SQLite may already have ended the transaction because of the error, and ROLLBACK then
        // fails. That second error is dropped so that the first one reaches the caller.
        try {
            exec(QStringLiteral("ROLLBACK"));
        } catch (...) {
        }
        throw;
    }
}

// A table that does not exist gives an empty set, not an error. The name is placed in the text, so
// callers pass fixed names.
QSet<QString> SchemaMigrator::columnsOf(const QString& table)
{
    QSet<QString> names;
    for (const QueryRow& row : m_session.customSelect(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table)))
        names.insert(row.value(QStringLiteral("name")).toText());
    return names;
}

bool SchemaMigrator::hasIndex(const QString& name)
{
    return !m_session
                .customSelect(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND name = ?"),
                              {SqlValue(name)})
                .isEmpty();
}

// SQLite has no IF NOT EXISTS for columns and refuses to add one twice, hence the check. On a
// missing table the check finds nothing and the ALTER fails.
bool SchemaMigrator::addColumn(const QString& table, const QString& definition)
{
    if (columnsOf(table).contains(columnNameOf(definition)))
        return false;
    exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2").arg(table, definition));
    return true;
}

// The name must be the one the sql creates. Otherwise the check misses the index, and a plain
// CREATE INDEX fails when it is run again.
void SchemaMigrator::createIndexOnce(const QString& name, const QString& sql)
{
    if (!hasIndex(name))
        exec(sql);
}

// The tables come from the table classes and not from the upgrade steps, so a new column needs a
// place in both. Settings and indexes come last because they need the tables.
void SchemaMigrator::create()
{
    exec(UsersTable().createTableSql());
    exec(ChatsTable().createTableSql());
    exec(MessagesTable().createTableSql());
    exec(SettingsTable().createTableSql());
    exec(UserPublicKeysTable().createTableSql());
    exec(StatusRetryQueueTable().createTableSql());
    exec(OutgoingAckQueueTable().createTableSql());
    insertDefaultSettings();
    createPerformanceIndexes();
}

void SchemaMigrator::insertDefaultSettings()
{
    const SettingsTable settings;
    for (const DefaultSetting& d : kDefaultSettings) {
        const DateTime now = DateTime::nowUtc();
        SettingsCompanion row;
        row.key = QString::fromUtf8(d.key);
        row.value = QString::fromUtf8(d.value);
        row.dataType = QString::fromUtf8(d.dataType);
        row.category = QString::fromUtf8(d.category);
        row.requiresRestart = false;
        row.isUserConfigurable = true;
        row.createdAt = now;
        row.updatedAt = now;
        m_session.insertOnConflictUpdate(settings, row);
    }
}

// Runs inside the transaction of creation or of step 6, passing over indexes the file already has.
// The first failure ends the loop, but it is caught here and not passed to runStep(): none of
// these indexes enforces a rule on the data, so the step can still commit.
void SchemaMigrator::createPerformanceIndexes()
{
    Logger::info(QStringLiteral("📈 Creating database performance indexes..."));
    try {
        for (const char* sql : kPerformanceIndexes)
            exec(QString::fromUtf8(sql));
        Logger::info(QStringLiteral("✅ Performance indexes created successfully"));
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("❌ Failed to create performance indexes"), QString::fromUtf8(e.what()));
    }
}

// The version in from is the one stored at the start and does not move as steps commit. A test
// such as from <= 10 && to > 10 guards the step to 11. Going from 10 to 13 commits steps 11, 12
// and 13 one by one; if 12 throws, the file stays at 11 and the next call begins there. Steps hold
// their own SQL in the shape of their version, so a later change to a table class does not alter
// them.
void SchemaMigrator::upgrade(int from, int to)
{
    if (from == 1 && to == 2) {
        runStep(2, [this] {
            if (columnsOf(QStringLiteral("messages")).contains(QStringLiteral("chat_id")))
                exec(QStringLiteral("ALTER TABLE messages RENAME COLUMN chat_id TO conversation_id"));
            if (columnsOf(QStringLiteral("media")).contains(QStringLiteral("chat_id")))
                exec(QStringLiteral("ALTER TABLE media RENAME COLUMN chat_id TO conversation_id"));
        });
    }
    if (from <= 2 && to > 2)
        runStep(3, [this] { addColumn(QStringLiteral("messages"), QStringLiteral("original_filename TEXT")); });
    if (from <= 3 && to > 3) {
        runStep(4, [this] {
            // Rows already stored read the defaults given here, such as 0.0 for upload_progress;
            // columns without a default read as NULL.
            for (const char* definition :
                 {"upload_progress REAL DEFAULT 0.0", "encryption_status TEXT DEFAULT \"none\"", "encrypted_content TEXT",
                  "encrypted_media_path TEXT", "iv TEXT", "auth_tag TEXT", "is_encrypted BOOLEAN DEFAULT 0",
                  "encryption_error TEXT"})
                addColumn(QStringLiteral("messages"), QString::fromUtf8(definition));
        });
    }
    if (from <= 4 && to > 4) {
        runStep(5, [this] {
            // Holds one key per user, as user_id is the primary key; step 6 lifts that limit. The
            // default of created_at counts whole seconds, not milliseconds.
            exec(QStringLiteral("CREATE TABLE IF NOT EXISTS user_public_keys (user_id TEXT PRIMARY KEY, "
                                "public_key TEXT NOT NULL, algorithm TEXT NOT NULL, "
                                "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
                                "is_active BOOLEAN NOT NULL DEFAULT 1)"));
        });
    }
    if (from <= 5 && to > 5) {
        runStep(6, [this] {
            // A table already rebuilt (it has key_id) is kept as it is.
            if (!columnsOf(QStringLiteral("user_public_keys")).contains(QStringLiteral("key_id"))) {
                // SQLite cannot change a primary key in place, so a second table is built, filled
                // and renamed. One left under this name would make the CREATE below fail.
                exec(QStringLiteral("DROP TABLE IF EXISTS user_public_keys_new"));
                exec(QStringLiteral(
                    "CREATE TABLE user_public_keys_new (key_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
                    "public_key TEXT NOT NULL, key_version INTEGER NOT NULL, "
                    "algorithm TEXT NOT NULL DEFAULT 'ECDH_P256', "
                    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), expires_at INTEGER, "
                    "is_active BOOLEAN NOT NULL DEFAULT 1, key_type TEXT NOT NULL DEFAULT 'master')"));
                // The random id is made anew for each row: 16 bytes, written as 32 hex digits.
                // Each user had one key, which becomes version 1, and expires_at is not named and
                // so stays NULL.
                exec(QStringLiteral(
                    "INSERT INTO user_public_keys_new (key_id, user_id, public_key, key_version, algorithm, "
                    "created_at, is_active, key_type) SELECT hex(randomblob(16)) as key_id, user_id, public_key, "
                    "1 as key_version, COALESCE(algorithm, 'ECDH_P256'), created_at, is_active, 'master' "
                    "FROM user_public_keys"));
                // Comes after the copy, which reads this table, and before the rename, which needs
                // its name free. Its indexes go with it, so the ones below are made afterwards.
                exec(QStringLiteral("DROP TABLE user_public_keys"));
                exec(QStringLiteral("ALTER TABLE user_public_keys_new RENAME TO user_public_keys"));
            }
            // Outside the if, so that a table rebuilt earlier also gets the indexes it lacks.
            createIndexOnce(QStringLiteral("idx_user_public_keys_user_id"),
                            QStringLiteral("CREATE INDEX idx_user_public_keys_user_id ON user_public_keys(user_id)"));
            createIndexOnce(
                QStringLiteral("idx_user_public_keys_active"),
                QStringLiteral("CREATE INDEX idx_user_public_keys_active ON user_public_keys(user_id, is_active)"));
            createIndexOnce(QStringLiteral("idx_user_public_keys_version"),
                            QStringLiteral("CREATE INDEX idx_user_public_keys_version ON "
                                           "user_public_keys(user_id, key_version DESC)"));
            createPerformanceIndexes();
        });
    }
    if (from <= 6 && to > 6) {
        runStep(7, [this] {
            // The columns target_timestamp and next_retry_at have no default, so an insert must
            // supply both times.
            exec(QStringLiteral(
                "CREATE TABLE IF NOT EXISTS status_retry_queue (id TEXT PRIMARY KEY, message_id TEXT NOT NULL, "
                "target_status TEXT NOT NULL, target_timestamp INTEGER NOT NULL, "
                "retry_count INTEGER NOT NULL DEFAULT 0, next_retry_at INTEGER NOT NULL, source TEXT NOT NULL, "
                "metadata TEXT, created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
                "updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))"));
            createIndexOnce(
                QStringLiteral("idx_status_retry_queue_next_retry"),
                QStringLiteral("CREATE INDEX idx_status_retry_queue_next_retry ON status_retry_queue(next_retry_at)"));
            createIndexOnce(
                QStringLiteral("idx_status_retry_queue_message"),
                QStringLiteral("CREATE INDEX idx_status_retry_queue_message ON status_retry_queue(message_id)"));
        });
    }
    if (from <= 7 && to > 7) {
        runStep(8, [this] {
            // UNIQUE makes SQLite refuse a second row with the same idempotency_key for as long as
            // the first is in the queue.
            exec(QStringLiteral(
                "CREATE TABLE IF NOT EXISTS outgoing_ack_queue (id TEXT PRIMARY KEY, message_ids TEXT NOT NULL, "
                "type TEXT NOT NULL, idempotency_key TEXT NOT NULL UNIQUE, payload TEXT NOT NULL, "
                "attempts INTEGER NOT NULL DEFAULT 0, next_try_at INTEGER NOT NULL, "
                "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), device_id TEXT, "
                "status_version INTEGER DEFAULT 0)"));
            createIndexOnce(
                QStringLiteral("idx_outgoing_ack_queue_next_retry"),
                QStringLiteral("CREATE INDEX idx_outgoing_ack_queue_next_retry ON outgoing_ack_queue(next_try_at)"));
            createIndexOnce(QStringLiteral("idx_outgoing_ack_queue_idempotency"),
                            QStringLiteral("CREATE INDEX idx_outgoing_ack_queue_idempotency ON "
                                           "outgoing_ack_queue(idempotency_key)"));
        });
    }
    // Chats already stored hold NULL in the new column until a status is written.
    if (from <= 8 && to > 8)
        runStep(9, [this] { addColumn(QStringLiteral("chats"), QStringLiteral("last_message_status TEXT")); });
    if (from <= 9 && to > 9) {
        runStep(10, [this] {
            // The rows go with the table and are not copied to messages first. IF EXISTS covers
            // files without it, as create() makes none.
            exec(QStringLiteral("DROP TABLE IF EXISTS media"));
            Logger::info(QStringLiteral("✅ Media table dropped - using messages table only"));
        });
    }
    if (from <= 10 && to > 10) {
        runStep(11, [this] {
            Logger::info(QStringLiteral("📦 MIGRATION: Upgrading database from v10 to v11 (Background Download)"));
            for (const char* definition : {"download_status TEXT", "download_progress REAL", "download_error TEXT",
                                           "download_task_id TEXT", "download_started_at INTEGER",
                                           "download_completed_at INTEGER"})
                addColumn(QStringLiteral("messages"), QString::fromUtf8(definition));
            Logger::info(QStringLiteral("✅ MIGRATION: Successfully added download tracking columns"));
            // Must follow the loop, since it fills columns added there. A voice message with a
            // local path becomes completed at 1.0; one without a path, or with a path that starts
            // with http or https, is left as it is.
            exec(QStringLiteral("UPDATE messages SET download_status = 'completed', download_progress = 1.0 "
                                "WHERE type IN ('image', 'voice', 'audio', 'video', 'document') "
                                "AND media_path IS NOT NULL AND media_path NOT LIKE 'http%';"));
            Logger::info(QStringLiteral("✅ MIGRATION: Marked existing media messages as completed"));
        });
    }
    if (from <= 11 && to > 11) {
        runStep(12, [this] {
            Logger::info(QStringLiteral("📤 MIGRATION: Upgrading database from v11 to v12 (Background Upload)"));
            for (const char* definition : kUploadColumns)
                addColumn(QStringLiteral("messages"), QString::fromUtf8(definition));
            Logger::info(QStringLiteral("✅ MIGRATION: Successfully added upload tracking columns"));
        });
    }
    if (from <= 12 && to > 12) {
        runStep(13, [this] {
            Logger::info(
                QStringLiteral("🛡️ MIGRATION: Upgrading database from v12 to v13 (Defensive Upload Column Fix)"));
            // When step 12 has just run, all five columns are present and none is added; the loop
            // matters for a file stored at 12 that lacks some of them.
            for (const char* definition : kUploadColumns) {
                const QString column = columnNameOf(QString::fromUtf8(definition));
                bool added = false;
                // An error on one column is caught here, so the loop goes on to the others and the
                // step can still commit version 13.
                try {
                    added = addColumn(QStringLiteral("messages"), QString::fromUtf8(definition));
                } catch (const std::exception&) {
                    added = false;
                }
                Logger::info(added ? QStringLiteral("✅ Added ") + column + QStringLiteral(" column")
                                   : QStringLiteral("⏭️ ") + column + QStringLiteral(" column already exists"));
            }
            Logger::info(QStringLiteral("✅ MIGRATION: Defensive upload column migration completed"));
        });
    }
}
