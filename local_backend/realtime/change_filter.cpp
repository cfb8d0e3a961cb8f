/*
 * Turns the filter text of a subscription into an operator, a column name and typed values, and
 * tests changed rows against them. A filter must be parsed successfully before it is matched,
 * since matching reads the stored values without checking that there are some. Uuid columns are
 * held and compared apart from the rest.
 */
#include "realtime/change_filter.h"

#include "rest/query_parser.h"
#include "rest/rest_error.h"

#include <algorithm>

namespace yorv::local {

namespace {

// One integer side makes the comparison numeric, so 9 comes before 10; two texts compare by code
// unit, where "10" comes before "9".
int compare(const QVariant& a, const QVariant& b)
{
    if (a.typeId() == QMetaType::LongLong || b.typeId() == QMetaType::LongLong) {
        const qint64 x = a.toLongLong();
        const qint64 y = b.toLongLong();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return QString::compare(a.toString(), b.toString());
}

} // namespace

bool ChangeFilter::parse(const TableDef& table, const QString& text, ChangeFilter* out, QString* error)
{
    *out = ChangeFilter();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return true;
    const auto invalid = [&] {
        *error = QStringLiteral("Error parsing `filter` params: [\"%1\"]").arg(text);
        return false;
    };
    // The text is cut at the first "=" and then at the first "." after it, so the value may hold
    // both signs: "name=eq.a.b" gives the value "a.b". A missing or empty column name is refused.
    const qsizetype eq = trimmed.indexOf(u'=');
    if (eq <= 0)
        return invalid();
    const QString column = trimmed.left(eq);
    const ColumnDef* def = table.column(column);
    if (!def)
        return invalid();
    const QString rest = trimmed.mid(eq + 1);
    const qsizetype dot = rest.indexOf(u'.');
    if (dot <= 0)
        return invalid();
    const QString op = rest.left(dot);
    const QString value = rest.mid(dot + 1);
    static const QStringList names{QStringLiteral("eq"), QStringLiteral("neq"), QStringLiteral("lt"),
                                   QStringLiteral("lte"), QStringLiteral("gt"), QStringLiteral("gte"),
                                   QStringLiteral("in")};
    const qsizetype index = names.indexOf(op);
    if (index < 0)
        return invalid();
    // The names stand in the order of Op, which has Any in front: "eq" is index 0 and becomes
    // Op::Eq, 1. A new operator needs the same place in both.
    out->m_op = static_cast<Op>(index + 1);
    out->m_column = column;
    QStringList texts;
    if (out->m_op == Op::In) {
        const auto items = parseInList(value);
        if (!items)
            return invalid();
        if (items->size() > kMaxInValues) {
            *error = QStringLiteral("Error parsing `filter` params: too many values");
            return false;
        }
        texts = *items;
    } else {
        texts.append(value);
    }
    out->m_uuidColumn = def->type == ColumnType::Uuid;
    for (const QString& t : texts) {
        QVariant v;
        // A result that tests true is a failure.
        if (valueFromText(*def, t, false, &v))
            return invalid();
        if (out->m_uuidColumn)
            out->m_uuids.push_back(QUuid::fromString(v.toString()));
        else
            out->m_values.append(v);
    }
    // matchesUuid searches by halves, which needs sorted values.
    std::sort(out->m_uuids.begin(), out->m_uuids.end());
    return true;
}

bool ChangeFilter::matchesUuid(const QString& value) const
{
    const QUuid id = QUuid::fromString(value);
    if (m_op == Op::In)
        return std::binary_search(m_uuids.begin(), m_uuids.end(), id);
    // Operators other than In have exactly one value.
    const QUuid& first = m_uuids.front();
    // Ordered as their text is, as the database orders uuids.
    const auto order = [&] { return QString::compare(value, first.toString(QUuid::WithoutBraces)); };
    switch (m_op) {
    case Op::Eq: return id == first;
    case Op::Neq: return id != first;
    case Op::Lt: return order() < 0;
    case Op::Lte: return order() <= 0;
    case Op::Gt: return order() > 0;
    case Op::Gte: return order() >= 0;
    case Op::In:
    case Op::Any: break;
    }
    return true;
}

bool ChangeFilter::matches(const TableDef& table, const Row& row) const
{
    if (m_op == Op::Any)
        return true;
    const QVariant value = rowValue(table, row, m_column);
    // A null satisfies no comparison, not even "neq", as in SQL.
    if (value.isNull())
        return false;
    if (m_uuidColumn)
        return matchesUuid(value.toString());
    switch (m_op) {
    case Op::Eq: return compare(value, m_values.first()) == 0;
    case Op::Neq: return compare(value, m_values.first()) != 0;
    case Op::Lt: return compare(value, m_values.first()) < 0;
    case Op::Lte: return compare(value, m_values.first()) <= 0;
    case Op::Gt: return compare(value, m_values.first()) > 0;
    case Op::Gte: return compare(value, m_values.first()) >= 0;
    // At most kMaxInValues entries, so a plain scan will do.
    case Op::In:
        for (const QVariant& v : m_values) {
            if (compare(value, v) == 0)
                return true;
        }
        return false;
    case Op::Any: break;
    }
    return true;
}

} // namespace yorv::local
