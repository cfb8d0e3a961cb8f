/*
 * Reads all rows of a query by keyset paging: each round asks for the rows whose key is greater
 * than the last one seen. The public overloads differ only in the runner and the row bound they
 * pass to the one loop. Any failed page ends the read with its error, and the rows gathered so far
 * are dropped.
 */
#include "backend/rest/keyed_pages.h"

#include "backend/backend_error.h"

#include <QJsonObject>

#include <algorithm>

namespace yorv::backend {

namespace {

QCoro::Task<Result<QJsonArray>> executeRows(QueryBuilder query)
{
    Result<RestResponse> answer = co_await query.execute();
    if (!answer.ok())
        co_return answer.error();
    co_return answer->rows();
}

} // namespace

QueryBuilder KeyedPages::page(QueryBuilder query, const QString& keyColumn, const std::optional<QString>& last)
{
    // Works on its own copy, so the bounds of earlier pages don't pile up. The key must be the
    // first sort term, so pass a query without an order.
    if (last)
        query.gt(keyColumn, *last);
    query.order(keyColumn);
    return query;
}

QCoro::Task<Result<QJsonArray>> KeyedPages::readAll(QueryBuilder query, QString keyColumn)
{
    return readAll(std::move(query), std::move(keyColumn), Run(), std::nullopt);
}

QCoro::Task<Result<QJsonArray>> KeyedPages::readAllOf(QueryBuilder query, QString keyColumn, qsizetype keys)
{
    return readAll(std::move(query), std::move(keyColumn), Run(), std::optional<qsizetype>(keys));
}

QCoro::Task<Result<QJsonArray>> KeyedPages::readAllOf(QueryBuilder query, QString keyColumn, qsizetype keys, Run run)
{
    return readAll(std::move(query), std::move(keyColumn), std::move(run), std::optional<qsizetype>(keys));
}

QCoro::Task<Result<QJsonArray>> KeyedPages::readAll(QueryBuilder query, QString keyColumn, Run run,
                                                    std::optional<qsizetype> most)
{
    QJsonArray all;
    std::optional<QString> last;
    for (int number = 1;; ++number) {
        const QueryBuilder next = page(query, keyColumn, last);
        Result<QJsonArray> answer;
        if (run)
            answer = co_await run(next, number);
        else
            answer = co_await executeRows(next);
        if (!answer.ok())
            co_return answer.error();
        const QJsonArray rows = std::move(answer).value();
        if (rows.isEmpty())
            co_return all;
        // The page goes on from the greatest key it holds: a row without a
        // key of text (which callers pass over) neither ends nor turns it.
        QString key;
        for (const QJsonValue& row : rows)
            key = std::max(key, row.toObject().value(keyColumn).toString());
        // Without this check, a server that ignored the bound would send the same page forever.
        // Number keys read as empty text and fail here too.
        if (key.isEmpty() || (last && key <= *last))
            co_return BackendError::invalidResponse(0, QStringLiteral("a page of \"%1\" did not move on").arg(keyColumn));
        for (const QJsonValue& row : rows)
            all.append(row);
        // With 3 keys and a server cap of 2, pages of 2 and 1 rows reach the bound and save a
        // third request.
        if (most && all.size() >= *most)
            co_return all;
        last = key;
    }
}

} // namespace yorv::backend
