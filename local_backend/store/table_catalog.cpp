/*
 * Describes the fixed set of tables once, as data, and derives everything else from it: lookups by
 * table, column or key, Postgres type names and the SQLite statements that create the tables. The
 * helpers at the top build the catalog, which is made on first use and then shared; lookups return
 * pointers into it, not copies. The caseless indexes come as a script of their own, which needs
 * the tables from createTableSql to exist first.
 */
#include "store/table_catalog.h"

#include <algorithm>

namespace yorv::local {

namespace {

ColumnDef col(const char* name, ColumnType type, bool notNull = false,
              ColumnDefault def = ColumnDefault::None, const char* literal = "")
{
    return ColumnDef{QString::fromLatin1(name), type, notNull, def, QString::fromLatin1(literal)};
}

// Works on a copy and returns it, so a limit can be wrapped around col() right inside a column
// list. Columns not wrapped this way stay unbounded.
ColumnDef bounded(ColumnDef column, int maxLength)
{
    column.maxLength = maxLength;
    return column;
}

UniqueKey key(const char* name, QStringList columns)
{
    return UniqueKey{QString::fromLatin1(name), std::move(columns)};
}

// Builds the constraint name from table and column: messages and sender_id give
// messages_sender_id_fkey. The target auth_users has no entry in this catalog, so findTable
// returns null for it.
ForeignKey userFk(const char* table, const char* column)
{
    return ForeignKey{QStringLiteral("%1_%2_fkey").arg(QLatin1String(table), QLatin1String(column)),
                      QString::fromLatin1(column), QStringLiteral("auth_users"), QStringLiteral("id"),
                      QStringLiteral("users")};
}

ForeignKey conversationFk(const char* table)
{
    return ForeignKey{QStringLiteral("%1_conversation_id_fkey").arg(QLatin1String(table)),
                      QStringLiteral("conversation_id"), QStringLiteral("conversations"),
                      QStringLiteral("id"), QStringLiteral("conversations")};
}

using T = ColumnType;
using D = ColumnDefault;

QList<TableDef> buildCatalog()
{
    QList<TableDef> tables;
    // The id is both primary key and reference to the account, so an account has at most one
    // profile. The user name has two keys on purpose: the caseless one rejects "Anna" beside
    // "anna", while the exact one is what keyMatching can find, since it skips caseless keys.
    tables.append(TableDef{
        QStringLiteral("profiles"),
        {col("id", T::Uuid, true), bounded(col("username", T::Text, true), kMaxUserNameLength),
         bounded(col("display_name", T::Text), kMaxDisplayNameLength),
         col("avatar_url", T::Text), col("fcm_token", T::Text),
         col("created_at", T::Timestamp, true, D::Now), col("updated_at", T::Timestamp, true, D::Now)},
        {key("profiles_pkey", {QStringLiteral("id")}),
         key("profiles_username_key", {QStringLiteral("username")}),
         UniqueKey{QStringLiteral("profiles_username_lower_key"), {QStringLiteral("username")}, true}},
        {userFk("profiles", "id")}});
    tables.append(TableDef{
        QStringLiteral("user_public_keys"),
        {col("key_id", T::Uuid, true), col("user_id", T::Uuid, true), col("public_key", T::Text, true),
         col("key_version", T::Integer, true, D::Literal, "1"),
         col("algorithm", T::Text, true, D::Literal, "ECDH_P256"),
         col("created_at", T::Timestamp, true, D::Now),
         col("is_active", T::Boolean, true, D::Literal, "true"),
         col("key_type", T::Text, true, D::Literal, "master")},
        {key("user_public_keys_pkey", {QStringLiteral("key_id")})},
        {userFk("user_public_keys", "user_id")}});
    // The id and the creator both have defaults, so an insert may leave them out; compare
    // messages, whose id has none.
    tables.append(TableDef{
        QStringLiteral("conversations"),
        {col("id", T::Uuid, true, D::RandomUuid), col("is_group", T::Boolean, true, D::Literal, "false"),
         col("name", T::Text), col("created_by", T::Uuid, true, D::CallerId),
         col("created_at", T::Timestamp, true, D::Now)},
        {key("conversations_pkey", {QStringLiteral("id")})},
        {userFk("conversations", "created_by")}});
    // The key spans both columns, so a user is in a conversation at most once but may be in many
    // conversations.
    tables.append(TableDef{
        QStringLiteral("participants"),
        {col("conversation_id", T::Uuid, true), col("user_id", T::Uuid, true),
         col("joined_at", T::Timestamp, true, D::Now)},
        {key("participants_pkey", {QStringLiteral("conversation_id"), QStringLiteral("user_id")})},
        {conversationFk("participants"), userFk("participants", "user_id")}});
    // One row per user and conversation. Only the conversation carries a foreign key here; user_id
    // has none.
    tables.append(TableDef{
        QStringLiteral("conversation_read_status"),
        {col("user_id", T::Uuid, true), col("conversation_id", T::Uuid, true),
         col("last_read_at", T::Timestamp, true), col("updated_at", T::Timestamp, true, D::Now)},
        {key("conversation_read_status_pkey", {QStringLiteral("user_id"), QStringLiteral("conversation_id")})},
        {conversationFk("conversation_read_status")}});
    // The id is required and has no default, so whoever inserts a message must supply it.
    tables.append(TableDef{
        QStringLiteral("messages"),
        {col("id", T::Uuid, true), col("conversation_id", T::Uuid, true), col("sender_id", T::Uuid, true),
         col("content", T::Text, true, D::Literal, ""), col("encrypted_content", T::Text),
         col("encryption_metadata", T::Jsonb), col("is_encrypted", T::Boolean, true, D::Literal, "false"),
         col("message_type", T::Text, true, D::Literal, "text"), col("type", T::Text),
         col("media_url", T::Text), col("media_mime_type", T::Text), col("media_size", T::BigInt),
         col("media_duration", T::Integer), col("waveform_data", T::Text), col("original_filename", T::Text),
         col("thumbnail_path", T::Text), col("video_dimensions", T::Text),
         col("status", T::Text, true, D::Literal, "sent"), col("created_at", T::Timestamp, true, D::Now),
         col("delivered_at", T::Timestamp), col("read_at", T::Timestamp)},
        {key("messages_pkey", {QStringLiteral("id")})},
        {conversationFk("messages"), userFk("messages", "sender_id")}});
    // The second key allows one row per user and device identifier; the same identifier may still
    // appear under different users.
    tables.append(TableDef{
        QStringLiteral("user_devices"),
        {col("id", T::Uuid, true, D::RandomUuid), col("user_id", T::Uuid, true), col("fcm_token", T::Text, true),
         col("device_identifier", T::Text, true), col("device_type", T::Text), col("device_name", T::Text),
         col("platform", T::Text), col("app_version", T::Text),
         col("is_active", T::Boolean, true, D::Literal, "true"),
         col("token_status", T::Text, true, D::Literal, "active"), col("last_used_at", T::Timestamp),
         col("created_at", T::Timestamp, true, D::Now)},
        {key("user_devices_pkey", {QStringLiteral("id")}),
         key("user_devices_user_id_device_identifier_key",
             {QStringLiteral("user_id"), QStringLiteral("device_identifier")})},
        {userFk("user_devices", "user_id")}});
    return tables;
}

// Booleans and timestamps are stored as integers, like the number types; Uuid, Text and Jsonb fall
// to TEXT. A new ColumnType also becomes TEXT unless it is listed here.
QString sqliteType(ColumnType type)
{
    switch (type) {
    case T::Boolean:
    case T::Integer:
    case T::BigInt:
    case T::Timestamp:
        return QStringLiteral("INTEGER");
    default:
        return QStringLiteral("TEXT");
    }
}

} // namespace

const ColumnDef* TableDef::column(const QString& name) const
{
    for (const ColumnDef& c : columns) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

QStringList TableDef::columnNames() const
{
    QStringList names;
    for (const ColumnDef& c : columns)
        names.append(c.name);
    return names;
}

// Finds the key over exactly these columns, in whatever order they are given: user_id,
// conversation_id matches participants_pkey, which lists them the other way round. A subset, an
// extra column or a repeated name matches nothing and gives null.
const UniqueKey* TableDef::keyMatching(const QStringList& wanted) const
{
    QStringList sortedWanted = wanted;
    sortedWanted.sort();
    for (const UniqueKey& k : uniqueKeys) {
        if (k.caseless)
            continue;
        QStringList cols = k.columns;
        cols.sort();
        if (cols == sortedWanted)
            return &k;
    }
    return nullptr;
}

const QList<TableDef>& tableCatalog()
{
    // Built on the first call and never changed afterwards, so the pointers that findTable, column
    // and keyMatching take from it stay valid while the program runs.
    static const QList<TableDef> tables = buildCatalog();
    return tables;
}

const TableDef* findTable(const QString& name)
{
    for (const TableDef& t : tableCatalog()) {
        if (t.name == name)
            return &t;
    }
    return nullptr;
}

QString postgresTypeName(ColumnType type)
{
    switch (type) {
    case T::Uuid: return QStringLiteral("uuid");
    case T::Text: return QStringLiteral("text");
    case T::Boolean: return QStringLiteral("bool");
    case T::Integer: return QStringLiteral("int4");
    case T::BigInt: return QStringLiteral("int8");
    case T::Timestamp: return QStringLiteral("timestamptz");
    case T::Jsonb: return QStringLiteral("jsonb");
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn when a new type is left out.
    return QStringLiteral("text");
}

// Writes only column names, storage types, the primary key and the exact unique keys; nullability,
// defaults, length limits and foreign keys stay in the catalog and do not reach the SQL. An
// existing table is left as it is, so a column added to the catalog does not get into it through
// this statement. The table needs at least one key, as primaryKey() takes the first.
QString createTableSql(const TableDef& table)
{
    QStringList parts;
    for (const ColumnDef& c : table.columns)
        parts.append(QStringLiteral("%1 %2").arg(c.name, sqliteType(c.type)));
    parts.append(QStringLiteral("PRIMARY KEY (%1)").arg(table.primaryKey().columns.join(u',')));
    // Starts at 1 because key 0 is already written as the primary key. For profiles this adds
    // UNIQUE (username) and passes over the caseless key.
    for (qsizetype i = 1; i < table.uniqueKeys.size(); ++i) {
        if (!table.uniqueKeys.at(i).caseless)
            parts.append(QStringLiteral("UNIQUE (%1)").arg(table.uniqueKeys.at(i).columns.join(u',')));
    }
    return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2);").arg(table.name, parts.join(QStringLiteral(", ")));
}

// For the catalog as it stands this gives one statement, a unique index
// profiles_username_lower_key on profiles over lower(username). Running it again is harmless, but
// the first creation fails if rows already clash, such as "Anna" and "anna".
QString createCaselessIndexesSql()
{
    QString script;
    for (const TableDef& table : tableCatalog()) {
        for (const UniqueKey& k : table.uniqueKeys) {
            if (!k.caseless)
                continue;
            QStringList lowered;
            for (const QString& c : k.columns)
                lowered.append(QStringLiteral("lower(%1)").arg(c));
            script += QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS %1 ON %2 (%3);\n")
                          .arg(k.name, table.name, lowered.join(u','));
        }
    }
    return script;
}

} // namespace yorv::local
