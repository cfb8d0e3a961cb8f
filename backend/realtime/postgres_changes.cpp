/*
 * Describes row-change subscriptions and reads the changes that arrive. toJson() gives the form
 * sent with a join, matches() checks the server's echo against it, and fromData() fills the event
 * handed to callbacks.
 */
#include "backend/realtime/postgres_changes.h"

#include "backend/rest/filter_condition.h"

namespace yorv::backend {

QJsonObject PostgresChangesBinding::toJson() const
{
    QJsonObject object{{QStringLiteral("event"), event},
                       {QStringLiteral("schema"), schema},
                       {QStringLiteral("table"), table}};
    // matches() fits this: an echo without "filter" reads as an empty text and equals an empty
    // filter.
    if (!filter.isEmpty())
        object.insert(QStringLiteral("filter"), filter);
    return object;
}

bool PostgresChangesBinding::matches(const QJsonObject& echoed) const
{
    // A plain comparison: event "*" has to come back as "*" and does not match "INSERT".
    return echoed.value(QStringLiteral("event")).toString() == event
           && echoed.value(QStringLiteral("schema")).toString() == schema
           && echoed.value(QStringLiteral("table")).toString() == table
           && echoed.value(QStringLiteral("filter")).toString() == filter;
}

QString PostgresChangesBinding::inFilter(const QString& column, const QStringList& values)
{
    // An empty list gives "<column>=in.()".
    QStringList items;
    items.reserve(values.size());
    for (const QString& value : values)
        items << FilterCondition::quoteAlways(value);
    return column + QStringLiteral("=in.(") + items.join(QLatin1Char(',')) + QLatin1Char(')');
}

QStringList PostgresChangesBinding::inFilters(const QString& column, const QStringList& values, int perFilter)
{
    QStringList filters;
    // A step of 0 would never end the loop, so zero and negative sizes fall back to 100. 250
    // values then give filters of 100, 100 and 50; an empty list gives no filter at all.
    const int step = perFilter > 0 ? perFilter : 100;
    for (qsizetype start = 0; start < values.size(); start += step)
        filters << inFilter(column, values.mid(start, step));
    return filters;
}

bool PostgresChangeEvent::valuesLeftOut() const
{
    if (errors.isUndefined() || errors.isNull())
        return false;
    // [] means no error; a filled list counts as one, and so does any value that is not a list,
    // such as a text.
    return !errors.isArray() || !errors.toArray().isEmpty();
}

bool PostgresChangeEvent::fromData(const QJsonObject& data, PostgresChangeEvent& out)
{
    // type is the only required key. On false, out has not been touched.
    const QJsonValue type = data.value(QStringLiteral("type"));
    if (!type.isString())
        return false;
    out.type = type.toString();
    out.schema = data.value(QStringLiteral("schema")).toString();
    out.table = data.value(QStringLiteral("table")).toString();
    out.commitTimestamp = data.value(QStringLiteral("commit_timestamp")).toString();
    out.columns = data.value(QStringLiteral("columns")).toArray();
    out.record = data.value(QStringLiteral("record")).toObject();
    out.oldRecord = data.value(QStringLiteral("old_record")).toObject();
    out.errors = data.value(QStringLiteral("errors"));
    return true;
}

} // namespace yorv::backend
