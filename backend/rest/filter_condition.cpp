/*
 * Turns a column, an operator and a value into PostgREST filter text. The factory functions all go
 * through the private constructor, which checks the column name and records a fault in m_problem
 * instead of throwing, so a bad condition still exists and its user has to read problem(). The
 * value is stored unquoted except in lists; operand() then writes it for a parameter of its own,
 * and groupItem() quotes it for use among other items.
 */
#include "backend/rest/filter_condition.h"

#include <QDateTime>
#include <QRegularExpression>

namespace yorv::backend {

namespace {

bool isIdentifier(const QString& column)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z_][A-Za-z0-9_]*")));
    return pattern.match(column).hasMatch();
}

QString escapeQuoted(const QString& item)
{
    QString escaped = item;
    // Backslashes go first: done second, this step would also double the ones just put before the
    // quotes. The item a"b becomes "a\"b".
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace

FilterCondition::FilterCondition(QString column, QString op, QString value, bool isList)
    : m_column(std::move(column)), m_op(std::move(op)), m_value(std::move(value)), m_isList(isList)
{
    // Only the column is checked, against the whole string, so "a.b" and an empty name are both
    // refused. The message quotes at most 64 characters of it.
    if (!isIdentifier(m_column))
        m_problem = QStringLiteral("not a column name: \"%1\"").arg(m_column.left(64));
}

QString FilterCondition::valueText(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return QStringLiteral("null");
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Converted to UTC before the "Z" is added: 14:00 at +02:00 is written as 12:00:00.000Z.
    case QMetaType::QDateTime:
        return value.toDateTime().toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
    case QMetaType::Double:
    case QMetaType::Float:
        // 17 significant digits are enough to read back the same double, at the price of texts
        // such as 0.10000000000000001 for 0.1.
        return QString::number(value.toDouble(), 'g', 17);
    default:
        return value.toString();
    }
}

QString FilterCondition::quoteItem(const QString& item)
{
    static const QRegularExpression reserved(QStringLiteral(R"re([,.:()"\\\s])re"));
    if (item.isEmpty() || reserved.match(item).hasMatch())
        return escapeQuoted(item);
    return item;
}

QString FilterCondition::quoteAlways(const QString& item)
{
    return escapeQuoted(item);
}

FilterCondition FilterCondition::eq(QString column, const QVariant& value)
{
    return FilterCondition(std::move(column), QStringLiteral("eq"), valueText(value), false);
}

FilterCondition FilterCondition::neq(QString column, const QVariant& value)
{
    return FilterCondition(std::move(column), QStringLiteral("neq"), valueText(value), false);
}

FilterCondition FilterCondition::gt(QString column, const QVariant& value)
{
    return FilterCondition(std::move(column), QStringLiteral("gt"), valueText(value), false);
}

FilterCondition FilterCondition::gte(QString column, const QVariant& value)
{
    return FilterCondition(std::move(column), QStringLiteral("gte"), valueText(value), false);
}

FilterCondition FilterCondition::lt(QString column, const QVariant& value)
{
    return FilterCondition(std::move(column), QStringLiteral("lt"), valueText(value), false);
}

FilterCondition FilterCondition::lte(QString column, const QVariant& value)
{
    return FilterCondition(std::move(column), QStringLiteral("lte"), valueText(value), false);
}

FilterCondition FilterCondition::like(QString column, QString pattern)
{
    return FilterCondition(std::move(column), QStringLiteral("like"), std::move(pattern), false);
}

FilterCondition FilterCondition::ilike(QString column, QString pattern)
{
    return FilterCondition(std::move(column), QStringLiteral("ilike"), std::move(pattern), false);
}

FilterCondition FilterCondition::in(QString column, const QStringList& values)
{
    QStringList items;
    items.reserve(values.size());
    // Each item is quoted before the join, so a comma inside a value can't split it: a and b,c
    // give (a,"b,c"). An empty list gives ().
    for (const QString& value : values)
        items << quoteItem(value);
    return FilterCondition(std::move(column), QStringLiteral("in"),
                           QLatin1Char('(') + items.join(QLatin1Char(',')) + QLatin1Char(')'), true);
}

FilterCondition FilterCondition::is(QString column, QString value)
{
    static const QStringList allowed{QStringLiteral("null"), QStringLiteral("not_null"), QStringLiteral("true"),
                                     QStringLiteral("false"), QStringLiteral("unknown")};
    const QString lowered = value.toLower();
    // Marked as a list so that groupItem() leaves the keyword unquoted. "NULL" is accepted, as the
    // lowered text is both checked and stored.
    FilterCondition condition(std::move(column), QStringLiteral("is"), lowered, true);
    // A bad column name found by the constructor keeps precedence over a bad keyword.
    if (condition.m_problem.isEmpty() && !allowed.contains(lowered))
        condition.m_problem = QStringLiteral("\"is\" takes null, not_null, true, false or unknown");
    return condition;
}

QString FilterCondition::operand() const
{
    // No quoting here: a parameter of its own has no neighbours to be split from, so a,b stays
    // eq.a,b.
    return m_op + QLatin1Char('.') + m_value;
}

QString FilterCondition::groupItem() const
{
    // Lists and "is" keywords are already in their final form.
    const QString value = m_isList ? m_value : quoteItem(m_value);
    return m_column + QLatin1Char('.') + m_op + QLatin1Char('.') + value;
}

} // namespace yorv::backend
