/*
 * Collects the parts of one PostgREST request through chained calls, then sends it and checks the
 * answer. The setters never fail on the spot: the first fault is kept in m_problem, and run()
 * refuses the query before anything is sent. Filters gather in m_params, while the select list,
 * order, limit and offset are held apart and joined in queryString(). After the request,
 * parseError() or parseSuccess() turns the raw answer into a typed result, the latter according to
 * the single-row mode chosen.
 */
#include "backend/rest/query_builder.h"

#include "backend/core/client_context.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace yorv::backend {

namespace {

const QByteArray kObjectMediaType = "application/vnd.pgrst.object+json";

// Encodes everything but letters, digits and - . _ ~, so an & or = inside a value can't start a
// new parameter: in.(a,b) becomes in.%28a%2Cb%29.
QByteArray encode(const QString& text)
{
    return QUrl::toPercentEncoding(text);
}

// The name is put into the URL path as it stands, so a slash or question mark in it would change
// which address is called.
bool isTableName(const QString& table)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z_][A-Za-z0-9_]*")));
    return pattern.match(table).hasMatch();
}

// Gives any JSON value as text, since error fields may hold more than strings. Null and missing
// both become empty, which lets parseError() fall back to another field.
QString jsonText(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (value.isNull() || value.isUndefined())
        return {};
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isDouble())
        return QString::number(value.toDouble());
    return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

QueryBuilder::QueryBuilder(std::shared_ptr<detail::ClientContext> context, QString table)
    : m_context(std::move(context)), m_table(std::move(table))
{
    if (!isTableName(m_table))
        noteProblem(QStringLiteral("not a table name: \"%1\"").arg(m_table.left(64)));
}

void QueryBuilder::noteProblem(const QString& problem)
{
    // The first problem wins, as later ones may only follow from it.
    if (m_problem.isEmpty())
        m_problem = problem;
}

void QueryBuilder::addParam(QString key, QString value)
{
    // A list and not a map, because a key may repeat: gte 18 and lt 65 on age must both be sent,
    // as age=gte.18&age=lt.65.
    m_params.append({std::move(key), std::move(value)});
}

QueryBuilder& QueryBuilder::select(QString columns)
{
    m_select = columns.isEmpty() ? QStringLiteral("*") : std::move(columns);
    // On a write, naming columns also asks for the written rows back. The write methods make the
    // matching check on m_select, so select() may come before or after them.
    if (m_kind != Kind::Read)
        m_representation = true;
    return *this;
}

QueryBuilder& QueryBuilder::filter(const FilterCondition& condition)
{
    if (!condition.problem().isEmpty())
        noteProblem(condition.problem());
    // Added even when the condition is faulty; the noted problem keeps the query from being sent.
    addParam(condition.column(), condition.operand());
    return *this;
}

QueryBuilder& QueryBuilder::eq(QString column, const QVariant& value)
{
    return filter(FilterCondition::eq(std::move(column), value));
}

QueryBuilder& QueryBuilder::neq(QString column, const QVariant& value)
{
    return filter(FilterCondition::neq(std::move(column), value));
}

QueryBuilder& QueryBuilder::gt(QString column, const QVariant& value)
{
    return filter(FilterCondition::gt(std::move(column), value));
}

QueryBuilder& QueryBuilder::gte(QString column, const QVariant& value)
{
    return filter(FilterCondition::gte(std::move(column), value));
}

QueryBuilder& QueryBuilder::lt(QString column, const QVariant& value)
{
    return filter(FilterCondition::lt(std::move(column), value));
}

QueryBuilder& QueryBuilder::lte(QString column, const QVariant& value)
{
    return filter(FilterCondition::lte(std::move(column), value));
}

QueryBuilder& QueryBuilder::like(QString column, QString pattern)
{
    return filter(FilterCondition::like(std::move(column), std::move(pattern)));
}

QueryBuilder& QueryBuilder::ilike(QString column, QString pattern)
{
    return filter(FilterCondition::ilike(std::move(column), std::move(pattern)));
}

QueryBuilder& QueryBuilder::in(QString column, const QStringList& values)
{
    return filter(FilterCondition::in(std::move(column), values));
}

QueryBuilder& QueryBuilder::is(QString column, QString value)
{
    return filter(FilterCondition::is(std::move(column), std::move(value)));
}

QueryBuilder& QueryBuilder::or_(const QList<FilterCondition>& conditions)
{
    // Returns early so that no empty or=() parameter is built.
    if (conditions.isEmpty()) {
        noteProblem(QStringLiteral("or() needs at least one condition"));
        return *this;
    }
    QStringList items;
    for (const FilterCondition& condition : conditions) {
        if (!condition.problem().isEmpty())
            noteProblem(condition.problem());
        items << condition.groupItem();
    }
    // The group is one parameter whose items are split at commas, hence groupItem() with its
    // quoting: or=(age.lt.18,name.eq."a,b"). A second call adds a second group.
    addParam(QStringLiteral("or"), QLatin1Char('(') + items.join(QLatin1Char(',')) + QLatin1Char(')'));
    return *this;
}

QueryBuilder& QueryBuilder::order(QString column, SortOrder direction, NullsOrder nulls)
{
    // Builds a throwaway condition just to reuse its column name check; the null value is never
    // sent.
    if (!FilterCondition::eq(column, QVariant()).problem().isEmpty())
        noteProblem(QStringLiteral("not a column name: \"%1\"").arg(column.left(64)));
    QString term = column + (direction == SortOrder::Ascending ? QStringLiteral(".asc") : QStringLiteral(".desc"));
    if (nulls == NullsOrder::First)
        term += QStringLiteral(".nullsfirst");
    else if (nulls == NullsOrder::Last)
        term += QStringLiteral(".nullslast");
    // Calls add up, and the earlier term sorts first: name, then id descending, gives
    // name.asc,id.desc.
    m_order.append(term);
    return *this;
}

QueryBuilder& QueryBuilder::limit(int count)
{
    if (count < 0)
        noteProblem(QStringLiteral("negative limit"));
    // A later call replaces the earlier value. Zero counts as set and is sent as limit=0.
    m_limit = count;
    return *this;
}

QueryBuilder& QueryBuilder::offset(int count)
{
    if (count < 0)
        noteProblem(QStringLiteral("negative offset"));
    m_offset = count;
    return *this;
}

QueryBuilder& QueryBuilder::single()
{
    // The two single-row modes exclude each other, and the last call wins. This one leaves the row
    // count to the server through the Accept header; maybeSingle() has it checked in
    // parseSuccess().
    m_single = true;
    m_maybeSingle = false;
    return *this;
}

QueryBuilder& QueryBuilder::maybeSingle()
{
    m_maybeSingle = true;
    m_single = false;
    return *this;
}

QueryBuilder& QueryBuilder::insert(QJsonValue rows)
{
    if (!rows.isObject() && !rows.isArray())
        noteProblem(QStringLiteral("insert takes an object or an array"));
    m_kind = Kind::Insert;
    m_body = std::move(rows);
    if (m_select)
        m_representation = true;
    return *this;
}

QueryBuilder& QueryBuilder::upsert(QJsonValue rows, QString onConflict, bool ignoreDuplicates)
{
    // Must run before the kind is set, because insert() sets the kind to Insert. It also checks
    // and stores the rows.
    insert(std::move(rows));
    m_kind = Kind::Upsert;
    m_onConflict = std::move(onConflict);
    m_ignoreDuplicates = ignoreDuplicates;
    // An empty list passes, and queryString() then leaves on_conflict out.
    for (const QString& column : m_onConflict.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (!FilterCondition::eq(column.trimmed(), QVariant()).problem().isEmpty())
            noteProblem(QStringLiteral("on_conflict is not a column list"));
    }
    return *this;
}

QueryBuilder& QueryBuilder::update(QJsonObject values)
{
    m_kind = Kind::Update;
    m_body = std::move(values);
    if (m_select)
        m_representation = true;
    return *this;
}

QueryBuilder& QueryBuilder::remove()
{
    m_kind = Kind::Delete;
    // Drops the rows of an earlier insert or update call, so the delete goes out without a body.
    m_body = QJsonValue();
    if (m_select)
        m_representation = true;
    return *this;
}

QueryBuilder& QueryBuilder::returnRepresentation()
{
    m_representation = true;
    return *this;
}

QByteArray QueryBuilder::method() const
{
    switch (m_kind) {
    case Kind::Read:
        return "GET";
    case Kind::Insert:
    case Kind::Upsert:
        return "POST";
    case Kind::Update:
        return "PATCH";
    case Kind::Delete:
        return "DELETE";
    }
    return "GET";
}

QString QueryBuilder::queryString() const
{
    QList<QPair<QString, QString>> params;
    // Rows wanted back without a select list get an explicit select=*.
    if (m_select)
        params.append({QStringLiteral("select"), *m_select});
    else if (m_representation)
        params.append({QStringLiteral("select"), QStringLiteral("*")});
    params += m_params;
    if (m_kind == Kind::Upsert && !m_onConflict.isEmpty())
        params.append({QStringLiteral("on_conflict"), m_onConflict});
    if (!m_order.isEmpty())
        params.append({QStringLiteral("order"), m_order.join(QLatin1Char(','))});
    if (m_limit)
        params.append({QStringLiteral("limit"), QString::number(*m_limit)});
    if (m_offset)
        params.append({QStringLiteral("offset"), QString::number(*m_offset)});

    QByteArray query;
    // Encoding comes last, on keys and values alike, so the parts above stay plain text. Columns
    // id,name with id equal to 5 and a limit of 1 give select=id%2Cname&id=eq.5&limit=1.
    for (const auto& [key, value] : params) {
        if (!query.isEmpty())
            query += '&';
        query += encode(key) + '=' + encode(value);
    }
    return QString::fromLatin1(query);
}

QUrl QueryBuilder::url() const
{
    // Without a context the URL can still be built and looked at, but run() refuses such a query
    // before it gets here.
    QUrl url = m_context ? m_context->serviceUrl(QStringLiteral("rest"), QLatin1Char('/') + m_table)
                         : QUrl(QStringLiteral("http://localhost/rest/v1/") + m_table);
    const QString query = queryString();
    // The text is already percent-encoded, so it is parsed strictly and not repaired.
    if (!query.isEmpty())
        url.setQuery(query, QUrl::StrictMode);
    return url;
}

QList<QPair<QByteArray, QByteArray>> QueryBuilder::headers() const
{
    QList<QPair<QByteArray, QByteArray>> headers;
    // maybeSingle() is left out on purpose: with the object media type PostgREST answers no rows
    // with an error, while that mode has to accept them.
    const bool objectAnswer = m_single;
    headers.append(qMakePair(QByteArray("Accept"), objectAnswer ? kObjectMediaType : QByteArray("application/json")));
    if (m_kind == Kind::Read)
        return headers;
    if (m_kind != Kind::Delete)
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    QByteArrayList prefer;
    if (m_kind == Kind::Upsert)
        prefer << (m_ignoreDuplicates ? "resolution=ignore-duplicates" : "resolution=merge-duplicates");
    // A write always states what it wants back. An upsert without a select gives
    // resolution=merge-duplicates,return=minimal.
    prefer << (m_representation ? "return=representation" : "return=minimal");
    headers.append(qMakePair(QByteArray("Prefer"), prefer.join(',')));
    return headers;
}

QByteArray QueryBuilder::body() const
{
    if (m_body.isObject())
        return QJsonDocument(m_body.toObject()).toJson(QJsonDocument::Compact);
    if (m_body.isArray())
        return QJsonDocument(m_body.toArray()).toJson(QJsonDocument::Compact);
    return {};
}

QCoro::Task<Result<RestResponse>> QueryBuilder::execute() const
{
    // The builder is passed by value, so the coroutine owns its copy and the caller's object may
    // change or go away while the request is under way.
    return run(*this);
}

QCoro::Task<Result<RestResponse>> QueryBuilder::run(QueryBuilder query)
{
    if (!query.m_context)
        co_return BackendError::invalidRequest(QStringLiteral("query without a client"));
    // m_params holds only filters and or-groups, so empty means the write would touch every row of
    // the table. A limit or an order doesn't count as a filter.
    if (query.m_problem.isEmpty() && (query.m_kind == Kind::Update || query.m_kind == Kind::Delete)
        && query.m_params.isEmpty())
        query.noteProblem(QStringLiteral("update and delete need a filter"));
    if (!query.m_problem.isEmpty()) {
        query.m_context->log(LogLevel::Warning, QStringLiteral("query of %1 refused: %2").arg(query.m_table, query.m_problem));
        co_return BackendError::invalidRequest(query.m_problem);
    }
    detail::HttpRequest request;
    request.method = query.method();
    request.url = query.url();
    request.headers = query.headers();
    request.body = query.body();
    // A shared hold of its own, used for the call and for logging after it.
    auto context = query.m_context;
    // The callback tells sendAuthorized whether an answer reports an expired JWT, reading the body
    // with the same parser as the final error.
    const auto response = co_await detail::ClientContext::sendAuthorized(
        context, request, [](const detail::HttpResponse& answer) {
            return parseError(answer.status, answer.body).isJwtExpired();
        });
    // No HTTP answer came at all, so there is no status or body to parse, only the reason for the
    // failure.
    if (!response.answered()) {
        co_return response.timedOut ? BackendError::timeout(response.failure)
                                    : BackendError::network(response.failure);
    }
    if (!response.isSuccess()) {
        BackendError error = parseError(response.status, response.body);
        context->log(LogLevel::Warning, QStringLiteral("%1 %2 failed: %3")
                                            .arg(QString::fromLatin1(request.method), query.m_table, error.toString()));
        co_return error;
    }
    // A write with return=minimal properly comes back with an empty body; for a read or a
    // representation that is an error.
    const bool expectRows = query.m_kind == Kind::Read || query.m_representation;
    co_return parseSuccess(response.status, response.body,
                           QString::fromLatin1(response.header("content-range")), expectRows,
                           query.m_single, query.m_maybeSingle);
}

BackendError QueryBuilder::parseError(int httpStatus, const QByteArray& body)
{
    BackendError error;
    error.httpStatus = httpStatus;
    error.body = body;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error == QJsonParseError::NoError && document.isObject()) {
        const QJsonObject object = document.object();
        error.code = jsonText(object.value(QStringLiteral("code")));
        error.message = jsonText(object.value(QStringLiteral("message")));
        error.details = jsonText(object.value(QStringLiteral("details")));
        error.hint = jsonText(object.value(QStringLiteral("hint")));
        // Some answers carry their text under "error" instead of "message".
        if (error.message.isEmpty())
            error.message = jsonText(object.value(QStringLiteral("error")));
    } else {
        // Not a JSON object, for example an HTML page from a proxy. The message takes the first
        // 200 bytes with white space collapsed, while error.body keeps the whole answer.
        error.code = QStringLiteral("unexpected_response");
        error.message = QString::fromUtf8(body.left(200)).simplified();
    }
    if (error.message.isEmpty())
        error.message = QStringLiteral("Request failed");
    return error;
}

Result<RestResponse> QueryBuilder::parseSuccess(int httpStatus, const QByteArray& body, const QString& contentRange,
                                                bool expectRows, bool single, bool maybeSingle)
{
    RestResponse response;
    response.httpStatus = httpStatus;
    response.contentRange = contentRange;
    // Comes before the JSON parsing, which would reject an empty text.
    if (body.trimmed().isEmpty()) {
        if (expectRows)
            return BackendError::invalidResponse(httpStatus, QStringLiteral("table answer without rows"));
        response.data = QJsonValue(QJsonValue::Null);
        return response;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return BackendError::invalidResponse(httpStatus, QStringLiteral("table answer is not JSON"));
    // Matches the Accept header sent for single(): the body is the bare object and not an array of
    // one.
    if (single) {
        if (!document.isObject())
            return BackendError::invalidResponse(httpStatus, QStringLiteral("single row answer is not an object"));
        response.data = document.object();
        return response;
    }
    if (!document.isArray())
        return BackendError::invalidResponse(httpStatus, QStringLiteral("table answer is not an array"));
    const QJsonArray rows = document.array();
    // Checked once here, so whoever reads the rows can take each one as an object.
    for (const QJsonValue& row : rows) {
        if (!row.isObject())
            return BackendError::invalidResponse(httpStatus, QStringLiteral("table answer holds a non-object row"));
    }
    if (!maybeSingle) {
        response.data = rows;
        return response;
    }
    // The array arrived with a success status, so the error is made here in the form PostgREST
    // uses when single() is refused. Callers can then handle both modes by the same code,
    // PGRST116.
    if (rows.size() > 1) {
        BackendError error;
        error.httpStatus = 406;
        error.code = QStringLiteral("PGRST116");
        error.message = QStringLiteral("JSON object requested, multiple (or no) rows returned");
        error.details = QStringLiteral("Results contain %1 rows, application/vnd.pgrst.object+json requires 1 row")
                            .arg(rows.size());
        return error;
    }
    // No rows give null and one row gives that object; neither is wrapped in an array.
    response.data = rows.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(rows.first());
    return response;
}

} // namespace yorv::backend
