/*
 * Renders column definitions and conditions as SQL text, with each condition's arguments kept in
 * text order.
 */
#include "database/column.h"

QString ColumnDef::storageType() const
{
    switch (kind) {
    case ColumnKind::Text:
    case ColumnKind::DateTime:
        return QStringLiteral("TEXT");
    case ColumnKind::Integer:
    case ColumnKind::Boolean:
        return QStringLiteral("INTEGER");
    case ColumnKind::Real:
        return QStringLiteral("REAL");
    }
    return QStringLiteral("TEXT");
}

QString ColumnDef::definitionSql() const
{
    const QString quoted = QLatin1Char('"') + QLatin1String(sqlName) + QLatin1Char('"');
    QString sql = quoted + QLatin1Char(' ') + storageType() + (nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL"));
    // Goes in verbatim, so a text default must bring its own SQL quotes.
    if (defaultSql)
        sql += QStringLiteral(" DEFAULT ") + QLatin1String(defaultSql);
    if (constraint && *constraint)
        sql += QLatin1Char(' ') + QLatin1String(constraint);
    // SQLite stores booleans as plain integers, so the check limits them; NULL still passes it in
    // a nullable column.
    if (kind == ColumnKind::Boolean)
        sql += QStringLiteral(" CHECK (") + quoted + QStringLiteral(" IN (0, 1))");
    return sql;
}

Expr operator&&(const Expr& a, const Expr& b)
{
    // Parentheses keep each operand whole: "x OR y" and "z" give "(x OR y) AND (z)". The result
    // has no outer pair, so further combining must wrap it again.
    return Expr{QLatin1Char('(') + a.sql + QStringLiteral(") AND (") + b.sql + QLatin1Char(')'), a.args + b.args};
}

Expr operator||(const Expr& a, const Expr& b)
{
    return Expr{QLatin1Char('(') + a.sql + QStringLiteral(") OR (") + b.sql + QLatin1Char(')'), a.args + b.args};
}

Expr operator!(const Expr& a)
{
    return Expr{QStringLiteral("NOT (") + a.sql + QLatin1Char(')'), a.args};
}
