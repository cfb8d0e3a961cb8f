/*
 * Answers REST reads and writes on catalog tables in the manner of PostgREST, on top of an SQL
 * store. handle() finds the table and turns away bad tokens and oversized bodies, then
 * handleParsed() fills a Context with the preferences and the parsed query and passes it to
 * read(), insert(), update() or remove(). Row policies enter as SQL conditions joined to the
 * request's filter and as checks on the new row, and a service caller skips both. Writes run
 * inside a Transaction, constraints are tested by query before each insert or update, and
 * listeners hear of changes after the commit. Expected refusals are returned as a RestError, while
 * failed statements are thrown.
 */
#include "rest/rest_service.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/time_text.h"
#include "server/server_config.h"
#include "store/store.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace yorv::local {

namespace {

QString s(const char* text) { return QString::fromUtf8(text); }

// Found in the Accept header, this type switches the request to single-object mode; rowsAnswer()
// sends it back as the content type.
const QByteArray kObjectType = "application/vnd.pgrst.object+json";

RestError invalidBody()
{
    return RestError{400, s("PGRST102"), s("Empty or invalid json")};
}

RestError unknownPayloadColumn(const TableDef& table, const QString& column)
{
    return RestError{400, s("PGRST204"),
                     QStringLiteral("Could not find the '%1' column of '%2' in the schema cache").arg(column, table.name)};
}

// As PostgreSQL words it, each value cut after 64 bytes, so a refused
// large value is not sent back whole.
QString failingRow(const TableDef& table, const Row& row)
{
    constexpr qsizetype kMaxShownBytes = 64;
    QStringList parts;
    for (int i = 0; i < table.columns.size(); ++i) {
        const QString text = valueToText(table.columns.at(i), row.value(i));
        const QByteArray utf8 = text.toUtf8();
        if (utf8.size() <= kMaxShownBytes) {
            parts.append(text);
            continue;
        }
        // Cut at a character boundary.
        qsizetype cut = kMaxShownBytes;
        // Bytes of the form 10xxxxxx continue a UTF-8 character. If the byte at the cut is one,
        // the cut moves back to the lead byte: a three-byte character at bytes 63 to 65 moves it
        // from 64 to 63, and that character is left out whole. Reading at(64) is in range because
        // shorter values were handled above.
        while (cut > 0 && (static_cast<unsigned char>(utf8.at(cut)) & 0xc0) == 0x80)
            --cut;
        parts.append(QString::fromUtf8(utf8.left(cut)) + QStringLiteral("..."));
    }
    return QStringLiteral("Failing row contains (%1).").arg(parts.join(QStringLiteral(", ")));
}

// The bytes an answer may hold, counted in the columns it selects.
RowBudget answerBudget(const TableDef& table, const QStringList& select)
{
    // An empty column list makes all columns count, so an empty select, which means every column,
    // needs no case of its own.
    RowBudget budget{RestService::kMaxAnswerBytes, {}};
    for (const QString& name : select) {
        const int index = columnIndex(table, name);
        if (index < 0)
            return RowBudget{RestService::kMaxAnswerBytes, {}};   // "*" or more than plain columns: all count
        budget.columns.append(index);
    }
    return budget;
}

// Counts code points, not UTF-16 units, by adding nothing for a low surrogate that follows a high
// one. An "a" followed by one emoji stored as a surrogate pair is three units but counts as 2. An
// unpaired surrogate still counts as one.
qsizetype characterCount(const QString& text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!(text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate()))
            ++count;
    }
    return count;
}

// Selects the columns in catalog order, which is what lets the code take row.value(i) as the value
// of table.columns.at(i).
QString allColumns(const TableDef& table)
{
    QStringList names;
    for (const ColumnDef& c : table.columns)
        names.append(table.name + u'.' + c.name);
    return names.join(QStringLiteral(", "));
}

} // namespace

RestService::RestService(Store& store, const ServerConfig& config, RowChangeListener listener)
    : m_store(store), m_config(config), m_policy(store, config.signInDomain), m_listener(std::move(listener))
{
}

// The order of the tests decides which error is seen: an unknown table gives 404 even with an
// expired token, and a token fault is reported before the body size is looked at. StatementTimeout
// is answered here; the std::runtime_error thrown for other failed statements goes on to whoever
// called handle().
HttpResponse RestService::handle(const HttpRequest& request, const QString& path, const Caller& caller)
{
    const QString name = path.startsWith(u'/') ? path.mid(1) : path;
    const TableDef* table = findTable(name);
    if (!table) {
        return RestError{404, s("PGRST205"),
                         QStringLiteral("Could not find the table 'public.%1' in the schema cache").arg(name)}
            .response();
    }
    if (caller.kind == Caller::Kind::Expired)
        return RestError{401, s("PGRST303"), s("JWT expired")}.response();
    if (caller.kind == Caller::Kind::Invalid)
        return RestError{401, s("PGRST301"), s("JWSError JWSInvalidSignature")}.response();
    if (request.body.size() > kMaxBodyBytes)
        return RestError{413, s("PGRST413"), s("Payload Too Large")}.response();
    try {
        return handleParsed(request, *table, caller);
    } catch (const StatementTimeout& timeout) {
        // The table API's answer to a statement its timeout ended.
        return RestError{500, s("57014"), QString::fromUtf8(timeout.what())}.response();
    }
}

HttpResponse RestService::handleParsed(const HttpRequest& request, const TableDef& tableDef, const Caller& caller)
{
    const TableDef* table = &tableDef;
    Context ctx;
    ctx.table = table;
    ctx.request = &request;
    ctx.caller = caller;
    // A substring test, because Accept may list several types or add parameters to this one.
    ctx.single = request.header("accept").contains(kObjectType);
    // Prefer may arrive as several headers or as one comma-separated list. Joining the headers
    // with commas lets one split serve both, and the empty entry after the last comma matches
    // nothing. The name is compared exactly, so it has to be in lower case already.
    QByteArray prefer;
    for (const auto& h : request.headers) {
        if (h.first == "prefer")
            prefer += h.second + ',';
    }
    for (const QByteArray& raw : prefer.split(',')) {
        const QByteArray p = raw.trimmed();
        // Planned and estimated counts are answered with an exact one. The 11 below is the length
        // of "resolution=", so "resolution=ignore-duplicates" leaves "ignore-duplicates".
        if (p == "return=representation")
            ctx.prefer.representation = true;
        else if (p.startsWith("resolution="))
            ctx.prefer.resolution = QString::fromLatin1(p.mid(11));
        else if (p == "count=exact" || p == "count=planned" || p == "count=estimated")
            ctx.prefer.countExact = true;
    }
    if (auto error = parseQuery(*table, request.query, m_config.strictTimes, &ctx.query))
        return error->response();

    if (request.method == "GET" || request.method == "HEAD")
        return read(ctx);
    // Anonymous means neither user nor service. Refusing such writes here, before the body is
    // parsed, lets insert(), update() and remove() treat a caller that is not a service as a user
    // with a userId.
    const bool anon = !caller.isUser() && !caller.isService();
    if (anon && (request.method == "POST" || request.method == "PATCH" || request.method == "DELETE"))
        return RestError::rowSecurity(table->name, true).response();
    if (request.method == "POST")
        return insert(ctx);
    if (request.method == "PATCH")
        return update(ctx);
    if (request.method == "DELETE")
        return remove(ctx);
    return RestError{405, s("PGRST117"), QStringLiteral("Unsupported HTTP method: %1").arg(QString::fromLatin1(request.method))}
        .response();
}

// Reads whole rows whatever the request selects, since policies, constraints and key conditions
// need columns the client may not have asked for. The condition must not be empty, because it
// directly follows WHERE.
QVector<Row> RestService::selectRows(const TableDef& table, const SqlFragment& where, const QString& orderBy,
                                     std::optional<qint64> limit, std::optional<qint64> offset, RowBudget budget)
{
    SqlFragment sql{QStringLiteral("SELECT %1 FROM %2 WHERE ").arg(allColumns(table), table.name), {}};
    sql.append(where);
    if (!orderBy.isEmpty())
        sql.append(s(" ORDER BY ") + orderBy);
    // The two clauses are written together even if only one was asked for. An offset of 20 without
    // a limit binds -1, which stands for no limit, and 20.
    if (limit || offset) {
        sql.append(s(" LIMIT ")).bind(limit ? *limit : qint64(-1));
        sql.append(s(" OFFSET ")).bind(offset ? *offset : qint64(0));
    }
    const QueryResult result = m_store.db().run(sql, budget);
    // A timeout has its own exception type so that handle() can tell it from other failures and
    // answer with 57014.
    if (result.timedOut)
        throw StatementTimeout();
    if (!result.ok)
        throw std::runtime_error("query failed");
    return result.rows;
}

// The limit and offset sit inside a subquery so that they cut the rows before the count; on the
// outside they would act on the single count row. With 10 matches, a limit of 4 and an offset of
// 8, the result is 2.
qint64 RestService::countRows(const TableDef& table, const SqlFragment& where, std::optional<qint64> limit,
                              std::optional<qint64> offset)
{
    SqlFragment count{QStringLiteral("SELECT count(*) FROM (SELECT 1 FROM %1 WHERE ").arg(table.name), {}};
    count.append(where);
    if (limit || offset) {
        count.append(s(" LIMIT ")).bind(limit ? *limit : qint64(-1));
        count.append(s(" OFFSET ")).bind(offset ? *offset : qint64(0));
    }
    count.append(s(")"));
    const QueryResult counted = m_store.db().run(count);
    if (counted.timedOut)
        throw StatementTimeout();
    if (!counted.ok)
        throw std::runtime_error("count failed");
    return counted.rows.value(0).value(0).toLongLong();
}

HttpResponse RestService::read(const Context& ctx)
{
    const TableDef& table = *ctx.table;
    // The policy comes first and in parentheses, so that an OR inside it cannot escape the AND
    // that joins it to the filter. An anonymous caller gets a constant false in its place.
    SqlFragment where;
    if (ctx.caller.isService())
        where.append(s("1"));
    else if (ctx.caller.isUser())
        where.append(s("(")).append(m_policy.selectUsing(table, ctx.caller.userId)).append(s(")"));
    else
        where.append(s("0"));
    where.append(s(" AND ")).append(ctx.query.where);
    // A read never answers more than the row cap, whatever its limit asks.
    const qint64 cap = m_config.maxRows;
    // With a cap of 1000, a limit of 5000 reads 1000 rows, a limit of 20 reads 20, and no limit
    // reads 1000.
    const qint64 limit = ctx.query.limit ? std::min<qint64>(*ctx.query.limit, cap) : cap;
    // One object needs to know whether there is a second row; its size
    // is the one row's.
    const QVector<Row> rows = ctx.single ? selectRows(table, where, ctx.query.orderBy, std::min<qint64>(limit, 2),
                                                      ctx.query.offset)
                                         : selectRows(table, where, ctx.query.orderBy, limit, ctx.query.offset,
                                                      answerBudget(table, ctx.query.select));
    // At most two rows were fetched, which proves "more than one" but not how many. The number in
    // the message is therefore counted separately, within the same capped limit and offset. No
    // rows needs no count.
    if (ctx.single && rows.size() != 1) {
        const qint64 found = rows.size() < 2 ? rows.size() : countRows(table, where, limit, ctx.query.offset);
        return RestError{406, s("PGRST116"), s("Cannot coerce the result to a single JSON object"),
                         QStringLiteral("The result contains %1 rows").arg(found)}
            .response();
    }
    QString total = s("*");
    // The total leaves out the limit and offset but keeps the policy, so it does not reveal how
    // many rows are hidden from the caller.
    if (ctx.prefer.countExact) {
        total = QString::number(countRows(table, where));
    }
    const qint64 first = ctx.query.offset.value_or(0);
    // Positions start at 0 and the end is inclusive: 10 rows from offset 20 with a total of 57
    // give 20-29/57. Without a count the total is "*", and an empty page has "*" in place of the
    // positions.
    const QString range = rows.isEmpty() ? s("*/") + total
                                         : QStringLiteral("%1-%2/%3").arg(first).arg(first + rows.size() - 1).arg(total);
    HttpResponse response = rowsAnswer(ctx, 200, rows);
    response.header("Content-Range", range.toUtf8());
    return response;
}

// Rows come in with every column, and the request's select is applied here as each one becomes
// JSON. In single-object mode the callers have already answered 406 for any count other than one.
HttpResponse RestService::rowsAnswer(const Context& ctx, int status, const QVector<Row>& rows)
{
    if (ctx.single && rows.size() == 1)
        return HttpResponse::raw(status,
                                 QJsonDocument(rowToJson(*ctx.table, rows.first(), ctx.query.select))
                                     .toJson(QJsonDocument::Compact),
                                 kObjectType + "; charset=utf-8");
    QJsonArray array;
    for (const Row& row : rows)
        array.append(rowToJson(*ctx.table, row, ctx.query.select));
    return HttpResponse::json(status, array);
}

// Builds the condition that finds the stored row with the same key values as the given row. A null
// key value matches nothing, since "= NULL" is not true in SQL. For a caseless key the database
// lowers both sides, so the same folding applies to the stored and the given text.
SqlFragment RestService::keyCondition(const TableDef& table, const UniqueKey& key, const Row& row) const
{
    SqlFragment f;
    for (qsizetype i = 0; i < key.columns.size(); ++i) {
        if (i)
            f.append(s(" AND "));
        const QString column = table.name + u'.' + key.columns.at(i);
        if (key.caseless)
            f.append(s("lower(") + column + s(") = lower(")).bind(rowValue(table, row, key.columns.at(i))).append(s(")"));
        else
            f.append(column + s(" = ")).bind(rowValue(table, row, key.columns.at(i)));
    }
    return f;
}

// Looks for violations before the statement runs, so that the answer can name the constraint and
// the values as PostgreSQL does. The first one found ends the test. The queries also see rows
// written earlier in the caller's open transaction, so two equal keys in one plain POST collide.
// Pass the stored row as replacing for an update, and null for an insert.
std::optional<RestError> RestService::checkConstraints(const TableDef& table, const Row& row, const Row* replacing)
{
    for (int i = 0; i < table.columns.size(); ++i) {
        const ColumnDef& c = table.columns.at(i);
        if (c.notNull && row.value(i).isNull()) {
            return RestError{400, s("23502"),
                             QStringLiteral("null value in column \"%1\" of relation \"%2\" violates not-null constraint")
                                 .arg(c.name, table.name),
                             failingRow(table, row)};
        }
        // A negative maxLength means no limit, and a text of exactly maxLength characters passes.
        if (c.maxLength >= 0 && !row.value(i).isNull() && characterCount(row.value(i).toString()) > c.maxLength) {
            return RestError{400, s("23514"),
                             QStringLiteral("new row for relation \"%1\" violates check constraint \"%1_%2_length\"")
                                 .arg(table.name, c.name),
                             failingRow(table, row)};
        }
    }
    // The permitted values are written out here, for this table alone. A null status turns into an
    // empty string and is refused too.
    if (table.name == u"messages") {
        const QString status = rowValue(table, row, s("status")).toString();
        if (status != u"sent" && status != u"delivered" && status != u"read") {
            return RestError{400, s("23514"),
                             s("new row for relation \"messages\" violates check constraint \"messages_status_check\""),
                             failingRow(table, row)};
        }
    }
    for (const UniqueKey& key : table.uniqueKeys) {
        bool anyNull = false;
        for (const QString& c : key.columns)
            anyNull = anyNull || rowValue(table, row, c).isNull();
        // As in SQL, nulls do not equal each other, so a key with a null part cannot be a
        // duplicate.
        if (anyNull)
            continue;
        SqlFragment sql{QStringLiteral("SELECT 1 FROM %1 WHERE ").arg(table.name), {}};
        sql.append(keyCondition(table, key, row));
        // Without this an update that keeps its key would collide with its own stored row. The row
        // is left out by its old primary key, because the new values may change that key.
        if (replacing)
            sql.append(s(" AND NOT (")).append(keyCondition(table, table.primaryKey(), *replacing)).append(s(")"));
        if (m_store.db().scalar(sql.sql, sql.params).isValid()) {
            QStringList columns;
            QStringList values;
            for (const QString& c : key.columns) {
                const QString text = valueToText(*table.column(c), rowValue(table, row, c));
                columns.append(key.caseless ? QStringLiteral("lower(%1)").arg(c) : c);
                values.append(key.caseless ? text.toLower() : text);
            }
            return RestError{409, s("23505"),
                             QStringLiteral("duplicate key value violates unique constraint \"%1\"").arg(key.name),
                             QStringLiteral("Key (%1)=(%2) already exists.")
                                 .arg(columns.join(QStringLiteral(", ")), values.join(QStringLiteral(", ")))};
        }
    }
    for (const ForeignKey& fk : table.foreignKeys) {
        const QVariant v = rowValue(table, row, fk.column);
        // A null reference points at nothing, so there is no target to look for.
        if (v.isNull())
            continue;
        if (!m_store.db()
                 .scalar(QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ?").arg(fk.targetTable, fk.targetColumn), {v})
                 .isValid()) {
            return RestError{409, s("23503"),
                             QStringLiteral("insert or update on table \"%1\" violates foreign key constraint \"%2\"")
                                 .arg(table.name, fk.name),
                             QStringLiteral("Key (%1)=(%2) is not present in table \"%3\".")
                                 .arg(fk.column, v.toString(), fk.targetLabel)};
        }
    }
    return std::nullopt;
}

// Tests the stored copy of the row, found by primary key, against the select policy in SQL. The
// row must therefore be written before this is called; insert() does so while its transaction is
// still open.
bool RestService::visible(const TableDef& table, const QString& uid, const Row& row)
{
    SqlFragment sql{QStringLiteral("SELECT 1 FROM %1 WHERE ").arg(table.name), {}};
    sql.append(keyCondition(table, table.primaryKey(), row)).append(s(" AND (")).append(
        m_policy.selectUsing(table, uid)).append(s(")"));
    return m_store.db().scalar(sql.sql, sql.params).isValid();
}

// Binds one value for each catalog column, so the row must be complete and in catalog order, with
// nulls where there is no value.
bool RestService::insertRow(const TableDef& table, const Row& row)
{
    QStringList marks;
    for (int i = 0; i < table.columns.size(); ++i)
        marks.append(s("?"));
    return m_store.db()
        .run(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                 .arg(table.name, table.columnNames().join(u','), marks.join(u',')),
             row)
        .ok;
}

// Writes all columns, changed or not. The new values are the fragment's first parameters and the
// key values are bound after them, matching the order of the marks in the SQL. The target is found
// by the old row, so an update may change the primary key.
bool RestService::updateRow(const TableDef& table, const Row& old, const Row& row)
{
    QStringList sets;
    for (const ColumnDef& c : table.columns)
        sets.append(c.name + s(" = ?"));
    SqlFragment sql{QStringLiteral("UPDATE %1 SET %2 WHERE ").arg(table.name, sets.join(s(", "))), row};
    sql.append(keyCondition(table, table.primaryKey(), old));
    return m_store.db().run(sql).ok;
}

bool RestService::deleteRow(const TableDef& table, const Row& row)
{
    SqlFragment sql{QStringLiteral("DELETE FROM %1 WHERE ").arg(table.name), {}};
    sql.append(keyCondition(table, table.primaryKey(), row));
    return m_store.db().run(sql).ok;
}

void RestService::publish(const TableDef& table, const QList<QPair<QString, Row>>& changes)
{
    // A listener is optional, and changes to other tables are dropped here.
    if (!m_listener || table.name != u"messages")
        return;
    // Read once, so that all changes of one request carry the same commit time.
    const qint64 commit = nowMicros();
    for (const auto& change : changes)
        m_listener(RowChange{change.first, &table, change.second, commit});
}

// Handles both plain inserts and upserts. The payload is checked in full for shape and column
// names, then each row is built, checked and written inside one transaction, and last the result
// is judged as a whole. A refusal must return before the commit, so that one bad object also
// refuses the rows written before it.
HttpResponse RestService::insert(const Context& ctx)
{
    const TableDef& table = *ctx.table;
    const QString uid = ctx.caller.userId;
    const bool server = ctx.caller.isService();
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(ctx.request->body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return invalidBody().response();
    // A lone object is treated as an array of one. An empty array is valid: outside single-object
    // mode it writes nothing and gets a 201.
    QJsonArray objects;
    if (doc.isObject())
        objects.append(doc.object());
    else
        objects = doc.array();
    for (const QJsonValue& v : objects) {
        if (!v.isObject())
            return invalidBody().response();
    }
    // Without columns= the list is the union of the keys of all objects. For
    // [{"a":1},{"a":2,"b":3}] it holds a and b, and the first object's missing b is later filled
    // with its default on an insert or left as stored on an upsert.
    QStringList keys = ctx.query.columns;
    if (keys.isEmpty()) {
        for (const QJsonValue& v : objects) {
            for (const QString& k : v.toObject().keys()) {
                if (!keys.contains(k))
                    keys.append(k);
            }
        }
    }
    // Tests the list, not the objects, so a payload key that columns= leaves out is ignored even
    // if the table has no such column.
    for (const QString& k : keys) {
        if (!table.column(k))
            return unknownPayloadColumn(table, k).response();
    }
    // A resolution preference is what asks for an upsert. An on_conflict target alone only picks
    // the key, and a duplicate is then refused by checkConstraints().
    const bool upsert = !ctx.prefer.resolution.isEmpty();
    const UniqueKey* conflictKey = &table.primaryKey();
    if (!ctx.query.onConflict.isEmpty()) {
        conflictKey = table.keyMatching(ctx.query.onConflict);
        if (!conflictKey)
            return RestError{400, s("42P10"),
                             s("there is no unique or exclusion constraint matching the ON CONFLICT target")}
                .response();
    }

    Transaction tx(m_store.db());
    QVector<Row> output;
    QList<QPair<QString, Row>> changes;
    // Conversations whose participants this request wrote, gathered for one test after the loop.
    QSet<QString> touched;
    bool anyInserted = false;
    for (const QJsonValue& v : objects) {
        const QJsonObject object = v.toObject();
        Row row;
        for (const ColumnDef& c : table.columns) {
            // Stays null if the object gives no value and the column has no default;
            // checkConstraints() then refuses it where the column must not be null.
            QVariant value;
            if (keys.contains(c.name) && object.contains(c.name)) {
                if (auto e = valueFromJson(c, object.value(c.name), m_config.strictTimes, &value))
                    return e->response();
            } else {
                switch (c.defaultKind) {
                case ColumnDefault::Now: value = nowMicros(); break;
                case ColumnDefault::RandomUuid: value = newUuid(); break;
                case ColumnDefault::CallerId: value = uid; break;
                case ColumnDefault::Literal: valueFromText(c, c.literal, false, &value); break;
                case ColumnDefault::None: break;
                }
            }
            row.append(value);
        }
        // Runs for a service caller too, and before the check, which must judge the row in its
        // final form.
        m_policy.beforeInsert(table, row);
        // The proposed row is checked before a conflict is looked for, so an upsert needs the
        // right to insert even if it ends as an update.
        if (!server && !m_policy.insertCheck(table, uid, row))
            return RestError::rowSecurity(table.name, false).response();

        std::optional<Row> existing;
        if (upsert) {
            // This also finds rows written earlier in the loop: with a merging upsert, two objects
            // with the same new key insert one row and then update it.
            SqlFragment where = keyCondition(table, *conflictKey, row);
            const QVector<Row> found = selectRows(table, where);
            if (!found.isEmpty())
                existing = found.first();
        }
        if (existing) {
            // A skipped duplicate is neither returned nor published, and does not count as
            // touched.
            if (ctx.prefer.resolution == u"ignore-duplicates")
                continue;
            // The stored row must be open to both update and reading. A row that fails is an error
            // here, unlike in update(), where such rows simply do not match.
            SqlFragment allowed = keyCondition(table, table.primaryKey(), *existing);
            allowed.append(s(" AND (")).append(m_policy.updateUsing(table, uid)).append(s(") AND ("))
                .append(m_policy.selectUsing(table, uid)).append(s(")"));
            if (!server && selectRows(table, allowed).isEmpty()) {
                return RestError{403, s("42501"),
                                 QStringLiteral("new row violates row-level security policy (USING expression) for "
                                                "table \"%1\"").arg(table.name)}
                    .response();
            }
            // Starts from the stored row and takes over just the columns the object gave. Copying
            // the whole new row would overwrite stored values with defaults, for example a changed
            // status with its initial one.
            Row updated = *existing;
            for (int i = 0; i < table.columns.size(); ++i) {
                if (keys.contains(table.columns.at(i).name) && object.contains(table.columns.at(i).name))
                    updated[i] = row.at(i);
            }
            // The order matters: beforeUpdate() comes first so that the drop test and the policy
            // check judge the values that will be written.
            if (!server)
                m_policy.beforeUpdate(table, *existing, updated);
            // A dropped update is no error. The stored row stays as it is, and nothing is returned
            // or published for it.
            if (!server && m_policy.dropsUpdate(table, *existing, updated))
                continue;
            if (!server && !m_policy.updateCheck(table, uid, updated))
                return RestError::rowSecurity(table.name, false).response();
            if (auto e = checkConstraints(table, updated, &*existing))
                return e->response();
            if (!updateRow(table, *existing, updated))
                throw std::runtime_error("update failed");
            output.append(updated);
            changes.append({s("UPDATE"), updated});
        } else {
            if (auto e = checkConstraints(table, row, nullptr))
                return e->response();
            if (!insertRow(table, row))
                throw std::runtime_error("insert failed");
            anyInserted = true;
            output.append(row);
            changes.append({s("INSERT"), row});
        }
        // Inserted and merged rows both get here; those passed over with continue do not.
        if (table.name == u"participants")
            touched.insert(rowValue(table, row, s("conversation_id")).toString());
    }
    // Called after the loop, so that it sees the complete set of participants the request wrote
    // and not a partial one.
    if (!server && !touched.isEmpty() && !m_policy.participantsAfterRequest(uid, touched))
        return RestError::rowSecurity(table.name, false).response();
    // Sending rows back also needs the right to read them. This runs before the commit, so one
    // hidden row refuses the whole write, while a request that wants no rows back is not held to
    // it.
    if (!server && (ctx.prefer.representation || ctx.single)) {
        for (const Row& row : output) {
            if (!visible(table, uid, row))
                return RestError::rowSecurity(table.name, false).response();
        }
    }
    // The count is known only after the writes, but still before the commit, so a mismatch does
    // not leave them in force.
    if (ctx.single && output.size() != 1) {
        return RestError{406, s("PGRST116"), s("Cannot coerce the result to a single JSON object"),
                         QStringLiteral("The result contains %1 rows").arg(output.size())}
            .response();
    }
    if (!tx.commit())
        throw std::runtime_error("commit failed");
    // After the commit, so that listeners never hear of a change that was refused.
    publish(table, changes);
    // 200 is for an upsert that merged rows and inserted none. A plain insert, a single new row
    // among merged ones, or an empty output gives 201.
    const int status = anyInserted || !upsert || output.isEmpty() ? 201 : 200;
    if (!ctx.prefer.representation)
        return HttpResponse::empty(status).header("Content-Range", "*/*");
    return rowsAnswer(ctx, status, output).header("Content-Range", "*/*");
}

// Applies one set of values to every row that the filter and the policies match. Rows the caller
// may not change are left out by the condition and cause no error, but a matched row whose new
// values break a policy or constraint refuses the whole request.
HttpResponse RestService::update(const Context& ctx)
{
    const TableDef& table = *ctx.table;
    const QString uid = ctx.caller.userId;
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(ctx.request->body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return invalidBody().response();
    const QJsonObject object = doc.object();
    QList<QPair<int, QVariant>> assignments;
    // The values are converted once, before any row is read, so an unknown column or a bad value
    // is refused even if no row matches.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const ColumnDef* c = table.column(it.key());
        if (!c)
            return unknownPayloadColumn(table, it.key()).response();
        QVariant value;
        if (auto e = valueFromJson(*c, it.value(), m_config.strictTimes, &value))
            return e->response();
        assignments.append({columnIndex(table, it.key()), value});
    }
    const bool server = ctx.caller.isService();
    Transaction tx(m_store.db());
    SqlFragment where;
    if (!server) {
        where.append(s("(")).append(m_policy.updateUsing(table, uid)).append(s(") AND ("))
            .append(m_policy.selectUsing(table, uid)).append(s(") AND "));
    }
    where.append(ctx.query.where);
    // The matching rows are read in full before the first write, so a changed value cannot move a
    // row into or out of the set.
    const QVector<Row> rows = selectRows(table, where, ctx.query.orderBy);
    QVector<Row> output;
    QList<QPair<QString, Row>> changes;
    for (const Row& old : rows) {
        Row updated = old;
        for (const auto& a : assignments)
            updated[a.first] = a.second;
        if (!server)
            m_policy.beforeUpdate(table, old, updated);
        if (!server && m_policy.dropsUpdate(table, old, updated))
            continue;
        if (!server && !m_policy.updateCheck(table, uid, updated))
            return RestError::rowSecurity(table.name, false).response();
        if (auto e = checkConstraints(table, updated, &old))
            return e->response();
        // An empty object {} writes and publishes nothing, but the matched rows still pass through
        // the checks and count as output.
        if (!assignments.isEmpty()) {
            if (!updateRow(table, old, updated))
                throw std::runtime_error("update failed");
            changes.append({s("UPDATE"), updated});
        }
        output.append(updated);
    }
    if (ctx.single && output.size() != 1) {
        return RestError{406, s("PGRST116"), s("Cannot coerce the result to a single JSON object"),
                         QStringLiteral("The result contains %1 rows").arg(output.size())}
            .response();
    }
    if (!tx.commit())
        throw std::runtime_error("commit failed");
    publish(table, changes);
    const QString range = output.isEmpty() ? s("*/*") : QStringLiteral("0-%1/*").arg(output.size() - 1);
    if (!ctx.prefer.representation)
        return HttpResponse::empty(204).header("Content-Range", range.toUtf8());
    return rowsAnswer(ctx, 200, output).header("Content-Range", range.toUtf8());
}

// Deletes the rows that match the filter and that the caller may both delete and read; other rows
// are passed over without an error.
HttpResponse RestService::remove(const Context& ctx)
{
    const TableDef& table = *ctx.table;
    const QString uid = ctx.caller.userId;
    Transaction tx(m_store.db());
    SqlFragment where;
    if (!ctx.caller.isService()) {
        where.append(s("(")).append(m_policy.deleteUsing(table, uid)).append(s(") AND ("))
            .append(m_policy.selectUsing(table, uid)).append(s(") AND "));
    }
    where.append(ctx.query.where);
    // Read before the deletion, because these copies supply the keys to delete by, the count, and
    // the rows to send back.
    const QVector<Row> rows = selectRows(table, where, ctx.query.orderBy);
    for (const Row& row : rows) {
        if (!deleteRow(table, row))
            throw std::runtime_error("delete failed");
    }
    // Tested after the deletes but before the commit, so asking for a single object also guards
    // against removing several rows.
    if (ctx.single && rows.size() != 1) {
        return RestError{406, s("PGRST116"), s("Cannot coerce the result to a single JSON object"),
                         QStringLiteral("The result contains %1 rows").arg(rows.size())}
            .response();
    }
    if (!tx.commit())
        throw std::runtime_error("commit failed");
    const QString range = rows.isEmpty() ? s("*/*") : QStringLiteral("0-%1/*").arg(rows.size() - 1);
    // Without return=representation the answer has no body, and the number of deleted rows shows
    // only in Content-Range.
    if (!ctx.prefer.representation)
        return HttpResponse::empty(204).header("Content-Range", range.toUtf8());
    return rowsAnswer(ctx, 200, rows).header("Content-Range", range.toUtf8());
}

} // namespace yorv::local
