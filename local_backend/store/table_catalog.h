#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace yorv::local {

enum class ColumnType { Uuid, Text, Boolean, Integer, BigInt, Timestamp, Jsonb };

enum class ColumnDefault { None, Now, RandomUuid, CallerId, Literal };

struct ColumnDef {
    QString name;
    ColumnType type = ColumnType::Text;
    bool notNull = false;
    ColumnDefault defaultKind = ColumnDefault::None;
    QString literal;   // text, "true"/"false" or a number for ColumnDefault::Literal
    // At most this many characters (code points), as a CHECK constraint
    // named "<table>_<column>_length" holds it; -1: unbounded.
    int maxLength = -1;
};

struct UniqueKey {
    QString name;        // constraint name, as Postgres would name it
    QStringList columns;
    // Unique over lower(column): a unique index of its own, not part of the
    // table's definition (and no on_conflict target).
    bool caseless = false;
};

struct ForeignKey {
    QString name;
    QString column;
    QString targetTable;   // "auth_users" stands for auth.users
    QString targetColumn;
    QString targetLabel;   // the table name shown in error details
};

struct TableDef {
    QString name;
    QList<ColumnDef> columns;
    QList<UniqueKey> uniqueKeys;   // first one is the primary key
    QList<ForeignKey> foreignKeys;

    const ColumnDef* column(const QString& name) const;
    QStringList columnNames() const;
    const UniqueKey& primaryKey() const { return uniqueKeys.first(); }
    const UniqueKey* keyMatching(const QStringList& columns) const;
};

// The longest user name and display name a profile may carry, as the
// hosted schema bounds them: past them a write fails its check constraint.
inline constexpr int kMaxUserNameLength = 64;
inline constexpr int kMaxDisplayNameLength = 100;

// The fixed set of tables served under /rest/v1. Only names from here are
// ever written into SQL text.
const QList<TableDef>& tableCatalog();
const TableDef* findTable(const QString& name);

// Postgres type name, as realtime "columns" lists it.
QString postgresTypeName(ColumnType type);

QString createTableSql(const TableDef& table);
// The unique indexes of the caseless keys, for tables that exist already too.
QString createCaselessIndexesSql();

} // namespace yorv::local
