#pragma once

#include "backend/rest/filter_condition.h"
#include "backend/rest/rest_response.h"
#include "backend/result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <memory>
#include <optional>

namespace yorv::backend {

namespace detail {
struct ClientContext;
}

enum class SortOrder { Ascending, Descending };
enum class NullsOrder { Default, First, Last };

// A query of one table (/rest/v1/<table>). A value type: each call returns
// the builder for chaining, execute() sends it. Every name and value is
// percent-encoded, so outside input cannot change the query.
//
//   auto rows = co_await client.from("messages").select("id,status")
//                   .in("id", ids).order("created_at").execute();
//
// On 401 with PGRST303/PGRST301 the session is refreshed once and the call
// repeated.
class QueryBuilder {
public:
    QueryBuilder(std::shared_ptr<detail::ClientContext> context, QString table);

    // Columns of a read, or of the rows a write returns (return=representation).
    QueryBuilder& select(QString columns = QStringLiteral("*"));

    QueryBuilder& eq(QString column, const QVariant& value);
    QueryBuilder& neq(QString column, const QVariant& value);
    QueryBuilder& gt(QString column, const QVariant& value);
    QueryBuilder& gte(QString column, const QVariant& value);
    QueryBuilder& lt(QString column, const QVariant& value);
    QueryBuilder& lte(QString column, const QVariant& value);
    QueryBuilder& like(QString column, QString pattern);
    QueryBuilder& ilike(QString column, QString pattern);
    // Callers chunk to at most 100 values per request.
    QueryBuilder& in(QString column, const QStringList& values);
    QueryBuilder& is(QString column, QString value);
    // or=(a.op.v,b.op.v)
    QueryBuilder& or_(const QList<FilterCondition>& conditions);
    QueryBuilder& filter(const FilterCondition& condition);

    QueryBuilder& order(QString column, SortOrder direction = SortOrder::Ascending,
                        NullsOrder nulls = NullsOrder::Default);
    QueryBuilder& limit(int count);
    QueryBuilder& offset(int count);
    // Exactly one row as an object; any other count is 406 PGRST116.
    QueryBuilder& single();
    // Zero rows give null data, one the object, more an error (PGRST116).
    QueryBuilder& maybeSingle();

    // POST of an object or an array of objects with the same keys.
    QueryBuilder& insert(QJsonValue rows);
    // Prefer: resolution=merge-duplicates (or ignore-duplicates) with
    // on_conflict=<onConflict> when given.
    QueryBuilder& upsert(QJsonValue rows, QString onConflict = {}, bool ignoreDuplicates = false);
    QueryBuilder& update(QJsonObject values);
    // DELETE with the filters.
    QueryBuilder& remove();
    // Prefer: return=representation without naming columns (select=* implied).
    QueryBuilder& returnRepresentation();

    QCoro::Task<Result<RestResponse>> execute() const;

    // For inspection and tests: what execute() would send.
    QByteArray method() const;
    QString queryString() const;   // percent-encoded, without "?"
    QUrl url() const;
    QList<QPair<QByteArray, QByteArray>> headers() const;
    QByteArray body() const;
    // Empty when the query is well formed; execute() fails with
    // "invalid_request" otherwise, sending nothing.
    QString problem() const { return m_problem; }

    // Maps an error answer to a BackendError; a body that is not the table
    // error shape still yields a usable error.
    static BackendError parseError(int httpStatus, const QByteArray& body);
    // Reads a success answer; malformed JSON, or an answer of the wrong shape,
    // is an "invalid_response" error. expectRows: the answer must carry rows
    // (reads, representations); otherwise an empty body reads as null.
    static Result<RestResponse> parseSuccess(int httpStatus, const QByteArray& body,
                                             const QString& contentRange, bool expectRows,
                                             bool single, bool maybeSingle);

private:
    enum class Kind { Read, Insert, Upsert, Update, Delete };

    void addParam(QString key, QString value);
    void noteProblem(const QString& problem);
    static QCoro::Task<Result<RestResponse>> run(QueryBuilder query);

    std::shared_ptr<detail::ClientContext> m_context;
    QString m_table;
    Kind m_kind = Kind::Read;
    std::optional<QString> m_select;
    QList<QPair<QString, QString>> m_params;
    QList<QString> m_order;
    std::optional<int> m_limit;
    std::optional<int> m_offset;
    bool m_single = false;
    bool m_maybeSingle = false;
    bool m_representation = false;
    bool m_ignoreDuplicates = false;
    QString m_onConflict;
    QJsonValue m_body;
    QString m_problem;
};

} // namespace yorv::backend
