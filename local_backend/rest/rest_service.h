#pragma once

#include "rest/access_policy.h"
#include "rest/query_parser.h"
#include "rest/rest_error.h"
#include "server/http_types.h"
#include "server/request_auth.h"
#include "store/row_change.h"

#include <QList>

namespace yorv::local {

class Store;
struct ServerConfig;

// /rest/v1: the query subset of the table protocol over the fixed catalog,
// with the access rules applied to every request.
class RestService {
public:
    RestService(Store& store, const ServerConfig& config, RowChangeListener listener);

    // `path` is the part after "/rest/v1".
    HttpResponse handle(const HttpRequest& request, const QString& path, const Caller& caller);

    static constexpr qint64 kMaxBodyBytes = 4 * 1024 * 1024;
    // A read answers rows up to this many bytes of values (and at least
    // one), fewer than its limit and the row cap if need be: a client that
    // pages reads on, and no answer makes the server hold more.
    static constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;

private:
    struct Prefer {
        bool representation = false;
        QString resolution;
        bool countExact = false;
    };
    struct Context {
        const TableDef* table = nullptr;
        const HttpRequest* request = nullptr;
        Caller caller;
        ParsedQuery query;
        Prefer prefer;
        bool single = false;
    };

    HttpResponse read(const Context& ctx);
    HttpResponse insert(const Context& ctx);
    HttpResponse update(const Context& ctx);
    HttpResponse remove(const Context& ctx);

    QVector<Row> selectRows(const TableDef& table, const SqlFragment& where, const QString& orderBy = {},
                            std::optional<qint64> limit = {}, std::optional<qint64> offset = {},
                            RowBudget budget = {});
    qint64 countRows(const TableDef& table, const SqlFragment& where, std::optional<qint64> limit = {},
                     std::optional<qint64> offset = {});
    HttpResponse handleParsed(const HttpRequest& request, const TableDef& table, const Caller& caller);
    std::optional<RestError> checkConstraints(const TableDef& table, const Row& row, const Row* replacing);
    bool visible(const TableDef& table, const QString& uid, const Row& row);
    SqlFragment keyCondition(const TableDef& table, const UniqueKey& key, const Row& row) const;
    bool insertRow(const TableDef& table, const Row& row);
    bool updateRow(const TableDef& table, const Row& old, const Row& row);
    bool deleteRow(const TableDef& table, const Row& row);
    HttpResponse rowsAnswer(const Context& ctx, int status, const QVector<Row>& rows);
    void publish(const TableDef& table, const QList<QPair<QString, Row>>& changes);

    Store& m_store;
    const ServerConfig& m_config;
    AccessPolicy m_policy;
    RowChangeListener m_listener;
};

} // namespace yorv::local
