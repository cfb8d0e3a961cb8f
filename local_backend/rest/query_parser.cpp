/*
 * Turns the query string of a table request into pieces of SQL. parseQuery walks the items in
 * order and hands each to the parser for its key; a key that is not a known parameter is taken as
 * a column name with a filter, and FilterBuilder makes the condition. Column names are looked up
 * in the table definition before they enter the SQL, and compared values are bound, not written
 * into the text. The first error ends the parsing and is returned, which may leave the output
 * partly filled, so it is meant for use only on success.
 */
#include "rest/query_parser.h"

#include "rest/value_codec.h"

namespace yorv::local {

namespace {

// Keys that are not read as column filters. Six of them have their own branch in parseQuery; only
// apikey depends on this list, and without it would be looked up as a column.
const QStringList kReserved{QStringLiteral("select"), QStringLiteral("order"), QStringLiteral("limit"),
                            QStringLiteral("offset"), QStringLiteral("on_conflict"), QStringLiteral("columns"),
                            QStringLiteral("apikey")};

RestError unknownColumn(const TableDef& table, const QString& column)
{
    return RestError{400, QStringLiteral("42703"),
                     QStringLiteral("column %1.%2 does not exist").arg(table.name, column)};
}

QString qualified(const TableDef& table, const ColumnDef& column)
{
    return table.name + u'.' + column.name;
}

// Splits on commas outside parentheses and double quotes.
QStringList splitTopLevel(const QString& text)
{
    // For example, a.eq.1,or(b.eq.2,c.eq.3) gives two parts, as the second comma sits at depth 1.
    // Quotes and backslashes are kept, for unquote to remove later. Empty text gives one empty
    // part, not none.
    QStringList parts;
    QString current;
    int depth = 0;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            current += c;
            if (c == u'\\' && i + 1 < text.size()) {
                current += text.at(++i);
            } else if (c == u'"') {
                quoted = false;
            }
            continue;
        }
        if (c == u'"') {
            quoted = true;
        } else if (c == u'(') {
            ++depth;
        } else if (c == u')') {
            --depth;
        } else if (c == u',' && depth == 0) {
            parts.append(current);
            current.clear();
            continue;
        }
        current += c;
    }
    parts.append(current);
    return parts;
}

QString unquote(const QString& value)
{
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"')) {
        // Drops the outer quotes and one level of backslashes: "a\"b" becomes a"b. Text without
        // both quotes is returned unchanged, backslashes included, which like patterns need for
        // their own escapes.
        QString out;
        for (int i = 1; i < value.size() - 1; ++i) {
            if (value.at(i) == u'\\' && i + 1 < value.size() - 1)
                ++i;
            out += value.at(i);
        }
        return out;
    }
    return value;
}

QString likePattern(const QString& value)
{
    QString out = value;
    out.replace(u'*', u'%');
    return out;
}

// A pattern's cost grows with its length times the length of the text it
// is matched against, and one match cannot be stopped half way: patterns
// are kept short and their wildcards few, longer than any search needs.
constexpr qsizetype kMaxPatternLength = 100;
constexpr int kMaxPatternWildcards = 10;

std::optional<RestError> checkPattern(const QString& pattern)
{
    if (pattern.size() > kMaxPatternLength)
        return RestError::parse(
            QStringLiteral("pattern too long: at most %1 characters in a like or ilike value").arg(kMaxPatternLength));
    // In a\%b* only one wildcard is counted, since the backslash skips the %. Ten pass and the
    // eleventh is refused.
    int wildcards = 0;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == u'\\')
            ++i;   // an escaped character matches itself
        else if (c == u'*' || c == u'%' || c == u'_')
            ++wildcards;
    }
    if (wildcards > kMaxPatternWildcards)
        return RestError::parse(
            QStringLiteral("too many wildcards: at most %1 in a like or ilike value").arg(kMaxPatternWildcards));
    return std::nullopt;
}

// One request's filters, however they are grouped, stay well inside what
// SQLite runs (its expression trees end at a depth of 1000): past these the
// request is refused as a bad query, never failed as a server error.
constexpr int kMaxFilterConditions = 200;
// Counted from 0 at the outermost group: depths 0 to 9 are parsed, and a group at depth 10 is
// refused before its content is read.
constexpr int kMaxLogicDepth = 10;

// Builds the filter conditions of one request. column makes a single condition and logic a
// bracketed group, calling column for the leaves and itself for inner groups. m_conditions is not
// reset between calls, so conditions inside and outside groups share one limit; the object must
// therefore serve just one request.
class FilterBuilder {
public:
    FilterBuilder(const TableDef& table, bool strictTimes) : m_table(table), m_strict(strictTimes) {}

    // "op.value" (optionally "not.op.value") applied to one column.
    std::optional<RestError> column(const QString& name, const QString& expression, SqlFragment* out)
    {
        // Counts before anything is checked. An in list counts once, however many values it holds.
        if (++m_conditions > kMaxFilterConditions)
            return RestError::parse(QStringLiteral("too many filter conditions: at most %1 in one request")
                                        .arg(kMaxFilterConditions));
        const ColumnDef* col = m_table.column(name);
        if (!col)
            return unknownColumn(m_table, name);
        QString expr = expression;
        bool negate = false;
        // A single not. is taken off here and applied at the end, around the finished condition:
        // not.eq.5 gives NOT (column = 5), with the 5 bound.
        if (expr.startsWith(QStringLiteral("not."))) {
            negate = true;
            expr = expr.mid(4);
        }
        const qsizetype dot = expr.indexOf(u'.');
        if (dot < 0)
            return RestError::parse(QStringLiteral("\"failed to parse filter (%1)\" (line 1, column 1)").arg(expression),
                                    QStringLiteral("unexpected end of input expecting operator"));
        const QString op = expr.left(dot);
        const QString value = expr.mid(dot + 1);
        SqlFragment f;
        const QString ref = qualified(m_table, *col);
        // The two lists go by position: gte is at index 3 in both, so a new operator needs an
        // entry at the same place in each.
        static const QStringList comparisons{QStringLiteral("eq"), QStringLiteral("neq"), QStringLiteral("gt"),
                                             QStringLiteral("gte"), QStringLiteral("lt"), QStringLiteral("lte")};
        static const QStringList sqlOps{QStringLiteral(" = "), QStringLiteral(" <> "), QStringLiteral(" > "),
                                        QStringLiteral(" >= "), QStringLiteral(" < "), QStringLiteral(" <= ")};
        const qsizetype compare = comparisons.indexOf(op);
        if (compare >= 0) {
            QVariant bound;
            if (auto error = valueFromText(*col, unquote(value), m_strict, &bound))
                return error;
            f.append(ref + sqlOps.at(compare)).bind(bound);
        } else if (op == u"like" || op == u"ilike") {
            // Patterns match text only; PostgreSQL has no such operator for a
            // uuid, a number or a time (the table API answers 42883 with 404).
            if (col->type != ColumnType::Text)
                return RestError{404, QStringLiteral("42883"),
                                 QStringLiteral("operator does not exist: %1 %2 unknown")
                                     .arg(postgresTypeName(col->type), op == u"like" ? QStringLiteral("~~")
                                                                                     : QStringLiteral("~~*"))};
            if (auto error = checkPattern(unquote(value)))
                return error;
            // SQLite's LIKE has no escape character unless ESCAPE names one; without it a
            // backslash would stand for itself, whereas PostgreSQL takes it as the escape by
            // default.
            if (op == u"ilike")
                f.append(QStringLiteral("lower(%1) LIKE lower(").arg(ref)).bind(likePattern(unquote(value))).append(
                    QStringLiteral(") ESCAPE '\\'"));
            else
                f.append(ref + QStringLiteral(" LIKE ")).bind(likePattern(unquote(value))).append(
                    QStringLiteral(" ESCAPE '\\'"));
        } else if (op == u"is") {
            // The keyword is matched in any case. true and false need a Boolean column, whose
            // values are compared as 1 and 0; on other columns they fall through to the parse
            // error.
            const QString v = value.toLower();
            if (v == u"null" || v == u"unknown")
                f.append(ref + QStringLiteral(" IS NULL"));
            else if (v == u"not_null")
                f.append(ref + QStringLiteral(" IS NOT NULL"));
            else if ((v == u"true" || v == u"false") && col->type == ColumnType::Boolean)
                f.append(ref + (v == u"true" ? QStringLiteral(" = 1") : QStringLiteral(" = 0")));
            else
                return RestError::parse(
                    QStringLiteral("\"failed to parse filter (%1)\" (line 1, column 4)").arg(expression),
                    QStringLiteral("unexpected \"%1\" expecting null or trilean value (unknown, true, false)").arg(value));
        } else if (op == u"in") {
            const auto items = parseInList(value);
            if (!items)
                return RestError::parse(
                    QStringLiteral("\"failed to parse filter (%1)\" (line 1, column 4)").arg(expression),
                    QStringLiteral("unexpected \"%1\" expecting \"(\"").arg(value.left(1)));
            if (items->isEmpty()) {
                // An empty list matches no row, so IN is left out: 0 is plain false, and negated,
                // NOT (0) holds for each row, null columns included.
                f.append(QStringLiteral("0"));
            } else {
                f.append(ref + QStringLiteral(" IN ("));
                for (qsizetype i = 0; i < items->size(); ++i) {
                    QVariant bound;
                    if (auto error = valueFromText(*col, items->at(i), m_strict, &bound))
                        return error;
                    if (i)
                        f.append(QStringLiteral(", "));
                    f.bind(bound);
                }
                f.append(QStringLiteral(")"));
            }
        } else {
            return RestError::parse(QStringLiteral("\"failed to parse filter (%1)\" (line 1, column 1)").arg(expression),
                                    QStringLiteral("unexpected \"%1\" expecting operator").arg(op));
        }
        // The brackets keep each condition whole, whatever joins it to its neighbours. NOT follows
        // SQL's null rule: where the column is null, neither eq.5 nor not.eq.5 matches.
        if (negate)
            out->append(QStringLiteral("NOT (")).append(f).append(QStringLiteral(")"));
        else
            out->append(QStringLiteral("(")).append(f).append(QStringLiteral(")"));
        return std::nullopt;
    }

    // "(a.eq.1,b.eq.2,and(c.gt.3,…))" joined by `joiner`.
    std::optional<RestError> logic(const QString& group, const QString& joiner, bool negate, SqlFragment* out,
                                   int depth = 0)
    {
        if (depth >= kMaxLogicDepth)
            return RestError::parse(QStringLiteral("logic tree nested too deeply: at most %1 levels").arg(kMaxLogicDepth));
        if (!group.startsWith(u'(') || !group.endsWith(u')'))
            return RestError::parse(QStringLiteral("\"failed to parse logic tree (%1)\" (line 1, column 1)").arg(group));
        const QStringList items = splitTopLevel(group.mid(1, group.size() - 2));
        SqlFragment inner;
        for (qsizetype i = 0; i < items.size(); ++i) {
            QString item = items.at(i).trimmed();
            if (i)
                inner.append(joiner);
            bool itemNegate = false;
            if (item.startsWith(QStringLiteral("not."))) {
                itemNegate = true;
                item = item.mid(4);
            }
            if (item.startsWith(QStringLiteral("or(")) || item.startsWith(QStringLiteral("and("))) {
                // mid keeps the opening bracket, since the nested call expects it:
                // or(a.eq.1,b.eq.2) is passed on as (a.eq.1,b.eq.2). That call appends its group
                // to inner already bracketed, and negated if asked.
                const bool isOr = item.startsWith(QStringLiteral("or("));
                if (auto e = logic(item.mid(isOr ? 2 : 3), isOr ? QStringLiteral(" OR ") : QStringLiteral(" AND "),
                                   itemNegate, &inner, depth + 1))
                    return e;
                continue;
            }
            const qsizetype dot = item.indexOf(u'.');
            if (dot <= 0)
                return RestError::parse(QStringLiteral("\"failed to parse logic tree (%1)\" (line 1, column 1)").arg(group));
            // The negation is handed on to column: not.a.eq.1 and a.not.eq.1 both arrive there as
            // name a and expression not.eq.1.
            const QString expr = (itemNegate ? QStringLiteral("not.") : QString()) + item.mid(dot + 1);
            if (auto e = column(item.left(dot), expr, &inner))
                return e;
        }
        out->append(negate ? QStringLiteral("NOT (") : QStringLiteral("(")).append(inner).append(QStringLiteral(")"));
        return std::nullopt;
    }

private:
    const TableDef& m_table;
    bool m_strict;
    int m_conditions = 0;
};

std::optional<RestError> parseSelect(const TableDef& table, const QString& text, QStringList* out)
{
    for (const QString& raw : text.split(u',')) {
        const QString name = raw.trimmed();
        if (name == u"*" || name.isEmpty())
            continue;
        // These characters mark PostgREST's embedded tables, renames, casts and JSON arrows, so a
        // request using them gets a parse error rather than an unknown column.
        if (name.contains(u'(') || name.contains(u':') || name.contains(u'-'))
            return RestError{400, QStringLiteral("PGRST100"),
                             QStringLiteral("\"failed to parse select parameter (%1)\"").arg(text)};
        if (!table.column(name))
            return unknownColumn(table, name);
        if (!out->contains(name))
            out->append(name);
    }
    // A * wins over the names beside it: id,* leaves the list empty, the same as no select at all.
    // The names were still checked above, so an unknown one fails even next to *.
    if (text.split(u',').contains(QStringLiteral("*")))
        out->clear();
    return std::nullopt;
}

std::optional<RestError> parseOrder(const TableDef& table, const QString& text, QString* out)
{
    QStringList terms;
    for (const QString& raw : text.split(u',')) {
        const QStringList parts = raw.trimmed().split(u'.');
        const ColumnDef* col = table.column(parts.value(0));
        if (!col)
            return unknownColumn(table, parts.value(0));
        QString direction = QStringLiteral("ASC");
        QString nulls;
        // Words after the name may come in either order and the last of a kind wins:
        // name.desc.nullslast and name.nullslast.desc mean the same.
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QString& p = parts.at(i);
            if (p == u"asc")
                direction = QStringLiteral("ASC");
            else if (p == u"desc")
                direction = QStringLiteral("DESC");
            else if (p == u"nullsfirst")
                nulls = QStringLiteral(" NULLS FIRST");
            else if (p == u"nullslast")
                nulls = QStringLiteral(" NULLS LAST");
            else
                return RestError::parse(QStringLiteral("\"failed to parse order (%1)\" (line 1, column 1)").arg(text));
        }
        // PostgreSQL by default sorts null as larger than any value and SQLite as smaller, so the
        // place of nulls is spelled out. On messages, created_at.desc gives messages.created_at
        // DESC NULLS FIRST.
        if (nulls.isEmpty())
            nulls = direction == u"ASC" ? QStringLiteral(" NULLS LAST") : QStringLiteral(" NULLS FIRST");
        terms.append(qualified(table, *col) + u' ' + direction + nulls);
    }
    *out = terms.join(QStringLiteral(", "));
    return std::nullopt;
}

std::optional<qint64> parseCount(const QString& text)
{
    // Zero is a valid count; a negative, empty, non-numeric or overflowing text gives nothing,
    // which parseQuery reports as a parse error.
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < 0)
        return std::nullopt;
    return v;
}

std::optional<RestError> parseColumnList(const TableDef& table, const QString& text, QStringList* out)
{
    // Unlike parseSelect, this knows no * and skips no empty name: both are answered as unknown
    // columns. Repeated names are kept.
    for (const QString& raw : text.split(u',')) {
        QString name = raw.trimmed();
        if (name.startsWith(u'"') && name.endsWith(u'"'))
            name = name.mid(1, name.size() - 2);
        if (!table.column(name))
            return unknownColumn(table, name);
        out->append(name);
    }
    return std::nullopt;
}

} // namespace

// No value means the brackets are missing and an empty list means (), and callers must tell the
// two apart: for a filter the first is an error, the second matches no row. Spaces around an item
// are dropped before unquoting, so those inside quotes survive.
std::optional<QStringList> parseInList(const QString& text)
{
    if (!text.startsWith(u'(') || !text.endsWith(u')'))
        return std::nullopt;
    const QString inner = text.mid(1, text.size() - 2);
    QStringList items;
    if (inner.trimmed().isEmpty())
        return items;
    for (const QString& raw : splitTopLevel(inner))
        items.append(unquote(raw.trimmed()));
    return items;
}

std::optional<RestError> parseQuery(const TableDef& table, const QList<QueryItem>& items, bool strictTimes,
                                    ParsedQuery* out)
{
    FilterBuilder filters(table, strictTimes);
    // When a parameter is repeated, order, limit and offset keep the last value, on_conflict and
    // columns add up, and filters are joined with AND.
    for (const QueryItem& item : items) {
        if (item.key == u"select") {
            if (auto e = parseSelect(table, item.value, &out->select))
                return e;
        } else if (item.key == u"order") {
            if (auto e = parseOrder(table, item.value, &out->orderBy))
                return e;
        } else if (item.key == u"limit") {
            out->limit = parseCount(item.value);
            if (!out->limit)
                return RestError::parse(QStringLiteral("\"failed to parse limit parameter (%1)\"").arg(item.value));
        } else if (item.key == u"offset") {
            out->offset = parseCount(item.value);
            if (!out->offset)
                return RestError::parse(QStringLiteral("\"failed to parse offset parameter (%1)\"").arg(item.value));
        } else if (item.key == u"on_conflict") {
            if (auto e = parseColumnList(table, item.value, &out->onConflict))
                return e;
        } else if (item.key == u"columns") {
            if (auto e = parseColumnList(table, item.value, &out->columns))
                return e;
        } else if (kReserved.contains(item.key)) {
            continue;
        } else {
            SqlFragment f;
            if (item.key == u"or" || item.key == u"and" || item.key == u"not.or" || item.key == u"not.and") {
                const bool negate = item.key.startsWith(QStringLiteral("not."));
                const bool isOr = item.key.endsWith(QStringLiteral("or"));
                if (auto e = filters.logic(item.value, isOr ? QStringLiteral(" OR ") : QStringLiteral(" AND "),
                                           negate, &f))
                    return e;
            } else if (auto e = filters.column(item.key, item.value, &f)) {
                return e;
            }
            // The text begins with AND, so it has to follow another condition: id=eq.5 on messages
            // adds AND (messages.id = 5), with the 5 bound. Without filters, nothing is added.
            out->where.append(QStringLiteral(" AND ")).append(f);
        }
    }
    return std::nullopt;
}

} // namespace yorv::local
