/*
 * Wraps one SQLite connection: open() sets it up, run() executes a single statement with bound
 * values, and execScript() runs plain scripts and transaction control. run() takes its prepared
 * statement from a cache keyed by the SQL text, binds, steps and copies the rows out, then resets
 * the statement for its next use. A time limit works through shared state: run() sets m_stopAtMs
 * while it steps, and the progress handler SQLite calls during that work compares it with the
 * clock. Outside run() the field is 0, so scripts, BEGIN and COMMIT have no limit.
 */
#include "store/database.h"

#include <QDeadlineTimer>

#include <sqlite3.h>

namespace yorv::local {

namespace {

// Virtual machine steps between two looks at the clock: a few, since one
// step may take long (a pattern matched against a large value), and a look
// costs little next to them.
constexpr int kStepsPerProgressCheck = 16;

// A monotonic clock, so a change of the system time neither ends a statement early nor lets it run
// on.
qint64 monotonicMs() { return QDeadlineTimer::current().deadline(); }

// Text and blobs count their length in bytes; numbers and nulls count a flat 8.
qint64 valueBytes(sqlite3_stmt* stmt, int column)
{
    const int type = sqlite3_column_type(stmt, column);
    return type == SQLITE_TEXT || type == SQLITE_BLOB ? sqlite3_column_bytes(stmt, column) : 8;
}

} // namespace

int Database::onProgress(void* database)
{
    const auto* self = static_cast<const Database*>(database);
    // A non-zero answer makes SQLite abandon the statement with SQLITE_INTERRUPT, which run()
    // reports as timedOut.
    return self->m_stopAtMs != 0 && monotonicMs() >= self->m_stopAtMs ? 1 : 0;
}

Database::~Database()
{
    // Must precede the close: sqlite3_close() refuses a connection that still has unfinalized
    // statements.
    dropStatements();
    if (m_db)
        sqlite3_close(m_db);
}

void Database::dropStatements()
{
    for (sqlite3_stmt* stmt : std::as_const(m_statements))
        sqlite3_finalize(stmt);
    m_statements.clear();
}

sqlite3_stmt* Database::statementFor(const QByteArray& text, QueryResult& result)
{
    if (const auto kept = m_statements.constFind(text); kept != m_statements.cend())
        return kept.value();
    // A full cache is emptied as a whole: with 256 texts kept, the next new one finalizes them
    // all. This is sound only because no statement is in use here; run() asks for its statement
    // before stepping and resets it before returning.
    if (m_statements.size() >= kKeptStatements)
        dropStatements();
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement of a text is compiled, as no tail pointer is taken; several
    // statements belong in execScript().
    if (sqlite3_prepare_v3(m_db, text.constData(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr)
        != SQLITE_OK) {
        result.ok = false;
        result.errorCode = sqlite3_extended_errcode(m_db);
        result.error = QString::fromUtf8(sqlite3_errmsg(m_db));
        return nullptr;
    }
    if (stmt)
        m_statements.insert(text, stmt);
    return stmt;
}

bool Database::open(const QString& path, QString* error)
{
    if (sqlite3_open_v2(path.toUtf8().constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(m_db));
        // SQLite usually hands out a connection even when opening fails, so it has to be closed,
        // after its message has been read.
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    sqlite3_extended_result_codes(m_db, 1);
    // A lock held by another connection is waited for up to 5000 ms before a statement fails as
    // busy.
    sqlite3_busy_timeout(m_db, 5000);
    // SQLite keeps this pointer, so the object must stay where it is; the deleted copy operations
    // see to that.
    sqlite3_progress_handler(m_db, kStepsPerProgressCheck, &Database::onProgress, this);
    return execScript(QStringLiteral("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                                     "PRAGMA foreign_keys=OFF; PRAGMA case_sensitive_like=ON;"),
                      error);
}

// Execution stops at the first failing statement, and earlier ones stay in effect unless the
// script opened a transaction. A null error is accepted here, unlike in open().
bool Database::execScript(const QString& sql, QString* error)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &message) != SQLITE_OK) {
        if (error)
            *error = QString::fromUtf8(message ? message : "sqlite error");
        sqlite3_free(message);
        return false;
    }
    return true;
}

QueryResult Database::run(const QString& sql, const QVariantList& params, RowBudget budget)
{
    QueryResult result;
    sqlite3_stmt* stmt = statementFor(sql.toUtf8(), result);
    if (!result.ok)
        return result;
    // SQLite counts parameters from 1, the list from 0. Blobs and text are bound with
    // SQLITE_TRANSIENT, which makes SQLite copy them, since the local byte arrays are gone before
    // the first step.
    for (int i = 0; i < params.size(); ++i) {
        const QVariant& v = params.at(i);
        const int index = i + 1;
        if (v.isNull() || !v.isValid()) {
            sqlite3_bind_null(stmt, index);
        } else if (v.typeId() == QMetaType::Bool) {
            sqlite3_bind_int64(stmt, index, v.toBool() ? 1 : 0);
        } else if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong
                   || v.typeId() == QMetaType::UInt || v.typeId() == QMetaType::ULongLong) {
            sqlite3_bind_int64(stmt, index, v.toLongLong());
        } else if (v.typeId() == QMetaType::Double) {
            sqlite3_bind_double(stmt, index, v.toDouble());
        } else if (v.typeId() == QMetaType::QByteArray) {
            const QByteArray bytes = v.toByteArray();
            sqlite3_bind_blob64(stmt, index, bytes.constData(), static_cast<sqlite3_uint64>(bytes.size()),
                                SQLITE_TRANSIENT);
        } else {
            const QByteArray utf8 = v.toString().toUtf8();
            sqlite3_bind_text64(stmt, index, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                                SQLITE_TRANSIENT, SQLITE_UTF8);
        }
    }
    const int columnCount = sqlite3_column_count(stmt);
    for (int c = 0; c < columnCount; ++c)
        result.columns.append(QString::fromUtf8(sqlite3_column_name(stmt, c)));
    // The time starts after binding: with a limit of 3000 and the clock at 10000, the handler
    // stops the statement from 13000 on.
    m_stopAtMs = m_timeoutMs > 0 ? monotonicMs() + m_timeoutMs : 0;
    qint64 bytes = 0;
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            break;
        // Rows read before the failure stay in the result, so callers must look at ok first.
        if (rc != SQLITE_ROW) {
            result.ok = false;
            result.errorCode = sqlite3_extended_errcode(m_db);
            result.error = QString::fromUtf8(sqlite3_errmsg(m_db));
            result.timedOut = result.errorCode == SQLITE_INTERRUPT;
            break;
        }
        if (budget.bytes >= 0) {
            qint64 rowBytes = 0;
            if (budget.columns.isEmpty()) {
                for (int c = 0; c < columnCount; ++c)
                    rowBytes += valueBytes(stmt, c);
            } else {
                for (const int c : std::as_const(budget.columns))
                    rowBytes += c < columnCount ? valueBytes(stmt, c) : 0;
            }
            // The size is tested before the row is copied, and the first row always passes. With a
            // budget of 100 and rows of 60 bytes, the first is kept and the second, making 120,
            // sets cut and ends the loop.
            if (!result.rows.isEmpty() && bytes + rowBytes > budget.bytes) {
                result.cut = true;
                break;
            }
            bytes += rowBytes;
        }
        QVariantList row;
        row.reserve(columnCount);
        for (int c = 0; c < columnCount; ++c) {
            switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER:
                row.append(QVariant::fromValue<qint64>(sqlite3_column_int64(stmt, c)));
                break;
            case SQLITE_FLOAT:
                row.append(sqlite3_column_double(stmt, c));
                break;
            case SQLITE_TEXT:
                row.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                             sqlite3_column_bytes(stmt, c)));
                break;
            case SQLITE_BLOB:
                row.append(QByteArray(static_cast<const char*>(sqlite3_column_blob(stmt, c)),
                                      sqlite3_column_bytes(stmt, c)));
                break;
            // NULL becomes an invalid QVariant, so scalar() answers a NULL value and a missing row
            // alike.
            default:
                row.append(QVariant());
            }
        }
        result.rows.append(std::move(row));
    }
    m_stopAtMs = 0;
    // SQLite counts the rows of the latest INSERT, UPDATE or DELETE, so after a SELECT this still
    // holds an earlier statement's number.
    result.changes = sqlite3_changes64(m_db);
    // Kept for the next run of the same text, its locks and values let go.
    sqlite3_reset(stmt);
    // A reset alone keeps the bound values, and a later run with fewer parameters would pick them
    // up.
    sqlite3_clear_bindings(stmt);
    return result;
}

QVariant Database::scalar(const QString& sql, const QVariantList& params)
{
    const QueryResult r = run(sql, params);
    if (!r.ok || r.rows.isEmpty() || r.rows.first().isEmpty())
        return {};
    return r.rows.first().first();
}

bool Database::begin()
{
    // IMMEDIATE takes the write lock at once, so a competing writer shows up here and not halfway
    // through. Transactions do not nest: a second BEGIN fails.
    return execScript(QStringLiteral("BEGIN IMMEDIATE"), nullptr);
}

bool Database::commit()
{
    return execScript(QStringLiteral("COMMIT"), nullptr);
}

void Database::rollback()
{
    // The result is ignored because SQLite may already have rolled back by itself, and then
    // ROLLBACK reports an error.
    execScript(QStringLiteral("ROLLBACK"), nullptr);
}

} // namespace yorv::local
