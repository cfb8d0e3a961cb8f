#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace yorv::backend {

// One horizontal filter, "column=op.value" on its own or "column.op.value"
// inside an or-group. Values are rendered as PostgREST reads them:
// booleans true/false, null as null, date-times as UTC with milliseconds and
// "Z", everything else as text. Inside groups and in-lists an item holding a
// reserved character is double-quoted with \" and \\ escapes.
class FilterCondition {
public:
    static FilterCondition eq(QString column, const QVariant& value);
    static FilterCondition neq(QString column, const QVariant& value);
    static FilterCondition gt(QString column, const QVariant& value);
    static FilterCondition gte(QString column, const QVariant& value);
    static FilterCondition lt(QString column, const QVariant& value);
    static FilterCondition lte(QString column, const QVariant& value);
    static FilterCondition like(QString column, QString pattern);
    // "*" stands for "%"; the caller escapes wildcards it means literally.
    static FilterCondition ilike(QString column, QString pattern);
    static FilterCondition in(QString column, const QStringList& values);
    // value: "null", "not_null", "true", "false" or "unknown".
    static FilterCondition is(QString column, QString value);

    const QString& column() const { return m_column; }
    // The right-hand side of "column=<this>" as PostgREST text (not yet
    // percent-encoded), e.g. "eq.5" or "in.(a,\"b,c\")".
    QString operand() const;
    // "column.op.value" for use inside or=(…); the value quoted when needed.
    QString groupItem() const;
    // Empty when the condition is well formed.
    const QString& problem() const { return m_problem; }

    // The filter value text of a variant (see above).
    static QString valueText(const QVariant& value);
    // Double-quotes an item when it holds , . : ( ) " \ or white space, or is empty.
    static QString quoteItem(const QString& item);
    // Always double-quotes (realtime in-filters, which become array literals).
    static QString quoteAlways(const QString& item);

private:
    FilterCondition(QString column, QString op, QString value, bool isList);

    QString m_column;
    QString m_op;
    QString m_value;
    bool m_isList = false;
    QString m_problem;
};

} // namespace yorv::backend
