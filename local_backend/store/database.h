#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <stdexcept>

struct sqlite3;
struct sqlite3_stmt;

namespace yorv::local {

// A SQL text with its bound values; values never enter the text.
struct SqlFragment {
    QString sql;
    QVariantList params;

    SqlFragment& append(const QString& text) { sql += text; return *this; }
    SqlFragment& append(const SqlFragment& other)
    {
        sql += other.sql;
        params += other.params;
        return *this;
    }
    SqlFragment& bind(const QVariant& value)
    {
        sql += QLatin1Char('?');
        params.append(value);
        return *this;
    }
};

struct QueryResult {
    bool ok = true;
    QString error;
    int errorCode = 0;     // SQLite extended result code on failure
    // The statement ran past the statement timeout and was stopped.
    bool timedOut = false;
    // Rows were left out to keep within the bytes the caller allowed.
    bool cut = false;
    QStringList columns;
    QVector<QVariantList> rows;
    qint64 changes = 0;
};

// Rows a statement may return at most: all of them (no bound in bytes), or
// as many as fit in `bytes` of the values of `columns` (all when empty),
// and always the first.
struct RowBudget {
    qint64 bytes = -1;
    QList<int> columns;
};

// One SQLite connection, used on the server's only thread.
class Database {
public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool open(const QString& path, QString* error);
    QueryResult run(const QString& sql, const QVariantList& params = {}, RowBudget budget = {});
    QueryResult run(const SqlFragment& fragment, RowBudget budget = {})
    {
        return run(fragment.sql, fragment.params, budget);
    }
    bool execScript(const QString& sql, QString* error);

    // Single value of the first row, or an invalid QVariant.
    QVariant scalar(const QString& sql, const QVariantList& params = {});

    bool begin();
    bool commit();
    void rollback();

    // A statement of run() that takes longer is stopped (as a hosted
    // project's statement timeout stops one), so that no request holds the
    // server's one thread past it; 0: no bound. Transaction control is
    // never stopped.
    void setStatementTimeout(int milliseconds) { m_timeoutMs = milliseconds; }

private:
    static int onProgress(void* database);
    // The prepared statement of that text, made once and kept (every request
    // of the server runs the same few texts); null when it does not prepare.
    sqlite3_stmt* statementFor(const QByteArray& text, QueryResult& result);
    void dropStatements();

    sqlite3* m_db = nullptr;
    // Bounded: texts made from a request's own filters vary without end.
    static constexpr int kKeptStatements = 256;
    QHash<QByteArray, sqlite3_stmt*> m_statements;
    int m_timeoutMs = 0;
    // While a statement of run() steps: when it must end (a monotonic time
    // in ms), else 0.
    qint64 m_stopAtMs = 0;
};

// Thrown where a statement past the statement timeout ends a request.
struct StatementTimeout : std::runtime_error {
    StatementTimeout() : std::runtime_error("canceling statement due to statement timeout") {}
};

// Rolls back unless committed. A transaction that could not begin is not
// active: writes made under it would each commit alone, so callers check.
class Transaction {
public:
    explicit Transaction(Database& db) : m_db(db) { m_active = m_db.begin(); }
    ~Transaction()
    {
        if (m_active)
            m_db.rollback();
    }
    bool active() const { return m_active; }
    // A failed commit rolls back, so nothing of it stays half applied.
    bool commit()
    {
        if (!m_active)
            return false;
        m_active = false;
        if (m_db.commit())
            return true;
        m_db.rollback();
        return false;
    }

private:
    Database& m_db;
    bool m_active = false;
};

} // namespace yorv::local
