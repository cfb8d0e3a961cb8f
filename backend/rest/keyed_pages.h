#pragma once

#include "backend/rest/query_builder.h"
#include "backend/result.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QString>

#include <functional>
#include <optional>

namespace yorv::backend {

// Every row a read matches, whatever the server's row cap: a hosted
// project's owner sets "Max rows" to any number from 1 up, so no answer is
// taken as the last because it holds fewer rows than some cap. The rows are
// read page by page in the order of a column whose value is unique among
// them, each page after the last value of the one before, until a page
// comes back empty.
class KeyedPages {
public:
    // Runs one page's query (page 1 first) and answers its rows (execute()
    // unless given, or the application's guarded runner).
    using Run = std::function<QCoro::Task<Result<QJsonArray>>(QueryBuilder query, int page)>;

    // The rows of every page, in key order. A page whose last row has no key,
    // or the key the page before ended with, fails the read: the server did
    // not page as asked. most: the most rows the read can match (an "in"
    // filter on the key of n ids matches at most n), so that a read that got
    // them all needs no empty page to prove it.
    static QCoro::Task<Result<QJsonArray>> readAll(QueryBuilder query, QString keyColumn, Run run,
                                                   std::optional<qsizetype> most);
    // Through execute(), without a bound.
    static QCoro::Task<Result<QJsonArray>> readAll(QueryBuilder query, QString keyColumn);
    // For an "in" filter of that many keys on the key column itself
    // (through execute(), or through the given runner).
    static QCoro::Task<Result<QJsonArray>> readAllOf(QueryBuilder query, QString keyColumn, qsizetype keys);
    static QCoro::Task<Result<QJsonArray>> readAllOf(QueryBuilder query, QString keyColumn, qsizetype keys, Run run);
    // The query of the page after the row keyed `last` (none: the first).
    static QueryBuilder page(QueryBuilder query, const QString& keyColumn, const std::optional<QString>& last);
};

} // namespace yorv::backend
