#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

struct sqlite3;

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
    QStringList columns;
    QVector<QVariantList> rows;
    qint64 changes = 0;
};

// One SQLite connection, used on the server's only thread.
class Database {
public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool open(const QString& path, QString* error);
    QueryResult run(const QString& sql, const QVariantList& params = {});
    QueryResult run(const SqlFragment& fragment) { return run(fragment.sql, fragment.params); }
    bool execScript(const QString& sql, QString* error);

    // Single value of the first row, or an invalid QVariant.
    QVariant scalar(const QString& sql, const QVariantList& params = {});

    bool begin();
    bool commit();
    void rollback();

private:
    sqlite3* m_db = nullptr;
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
