#pragma once

#include "database/sql_value.h"

#include <QList>
#include <QString>

#include <optional>

// The five kinds of a column and their types in memory.
enum class ColumnKind { Text, Integer, Real, Boolean, DateTime };

template <ColumnKind K> struct KindTypeOf;
template <> struct KindTypeOf<ColumnKind::Text> { using type = QString; };
template <> struct KindTypeOf<ColumnKind::Integer> { using type = qint64; };
template <> struct KindTypeOf<ColumnKind::Real> { using type = double; };
template <> struct KindTypeOf<ColumnKind::Boolean> { using type = bool; };
template <> struct KindTypeOf<ColumnKind::DateTime> { using type = DateTime; };
template <ColumnKind K> using KindType = typename KindTypeOf<K>::type;

// The field type of a row: the kind's type, optional for nullable columns.
template <ColumnKind K, bool Nullable>
using FieldType = std::conditional_t<Nullable, std::optional<KindType<K>>, KindType<K>>;

// The static declaration of one column.
struct ColumnDef {
    const char* fieldName;    // lower camel case
    const char* sqlName;      // lower snake case
    ColumnKind kind;
    bool nullable;
    const char* defaultSql;   // nullptr: no default
    int minLength;            // -1: none (UTF-16 code units)
    int maxLength;            // -1: none
    const char* constraint;   // "" or "UNIQUE"
    bool json;                // text that must hold JSON when not empty
    bool hasDefault() const { return defaultSql != nullptr; }
    // NOT NULL without a default.
    bool isRequired() const { return !nullable && !hasDefault(); }
    bool isUuid() const { return minLength == 36 && maxLength == 36; }
    QString storageType() const;
    // "\"name\" TYPE NOT NULL DEFAULT ... CONSTRAINT"
    QString definitionSql() const;
};

// A filter or other SQL expression with its bound values, in order.
struct Expr {
    QString sql;
    SqlValues args;

    static Expr custom(QString sql, SqlValues args = {}) { return Expr{std::move(sql), std::move(args)}; }
};
Expr operator&&(const Expr& a, const Expr& b);
Expr operator||(const Expr& a, const Expr& b);
Expr operator!(const Expr& a);

struct OrderingTerm {
    QString sql{}; // expression
    bool descending = false;
    // "NULLS LAST" / "NULLS FIRST" when set; SQLite's own order otherwise
    // (NULL sorts first ascending, last descending).
    std::optional<bool> nullsLast{};
};

// A typed select: filter, ordering, limit and offset.
struct SelectQuery {
    std::optional<Expr> where{};
    QList<OrderingTerm> orderBy{};
    std::optional<qint64> limit{};
    std::optional<qint64> offset{};
};

// A column descriptor of a table object, named by the table's alias, for
// filters and orderings: messages.conversationId.equals(id).
template <class T>
class Column {
public:
    Column(QString tableName, const ColumnDef* def) : m_table(std::move(tableName)), m_def(def) {}

    const ColumnDef& def() const { return *m_def; }
    QString name() const { return QString::fromLatin1(m_def->sqlName); }
    QString tableName() const { return m_table; }
    // "\"table\".\"column\""
    QString qualifiedSql() const
    {
        return QLatin1Char('"') + m_table + QLatin1String("\".\"") + name() + QLatin1Char('"');
    }

    Expr equals(const T& value) const { return binary(QStringLiteral(" = ?"), value); }
    Expr notEquals(const T& value) const { return binary(QStringLiteral(" != ?"), value); }
    Expr isBiggerThan(const T& value) const { return binary(QStringLiteral(" > ?"), value); }
    Expr isBiggerOrEqualValue(const T& value) const { return binary(QStringLiteral(" >= ?"), value); }
    Expr isSmallerThan(const T& value) const { return binary(QStringLiteral(" < ?"), value); }
    Expr isSmallerOrEqualValue(const T& value) const { return binary(QStringLiteral(" <= ?"), value); }
    Expr like(const QString& pattern) const { return Expr{qualifiedSql() + QStringLiteral(" LIKE ?"), {SqlValue(pattern)}}; }
    Expr isNull() const { return Expr{qualifiedSql() + QStringLiteral(" IS NULL"), {}}; }
    Expr isNotNull() const { return Expr{qualifiedSql() + QStringLiteral(" IS NOT NULL"), {}}; }
    Expr isIn(const QList<T>& values) const
    {
        if (values.isEmpty())
            return Expr{QStringLiteral("0"), {}};
        Expr e{qualifiedSql() + QStringLiteral(" IN ("), {}};
        for (qsizetype i = 0; i < values.size(); ++i) {
            e.sql += i ? QStringLiteral(", ?") : QStringLiteral("?");
            e.args.append(SqlValue(values[i]));
        }
        e.sql += QLatin1Char(')');
        return e;
    }
    Expr isNotIn(const QList<T>& values) const { return values.isEmpty() ? Expr{QStringLiteral("1"), {}} : !isIn(values); }

    OrderingTerm asc() const { return OrderingTerm{qualifiedSql(), false, std::nullopt}; }
    OrderingTerm desc() const { return OrderingTerm{qualifiedSql(), true, std::nullopt}; }

private:
    Expr binary(const QString& op, const T& value) const { return Expr{qualifiedSql() + op, {SqlValue(value)}}; }

    QString m_table;
    const ColumnDef* m_def;
};
