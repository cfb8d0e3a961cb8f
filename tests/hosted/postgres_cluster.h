#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <libpq-fe.h>

#include <memory>
#include <optional>

namespace yorv::test {

struct PgResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

struct PgConnDeleter {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};

// The answer of one statement: rows as text, or the SQL state of its error.
struct PgAnswer {
    bool ok = false;
    QString sqlState;
    QString message;
    QList<QStringList> rows;

    QString value(int row = 0, int column = 0) const { return rows.value(row).value(column); }
};

// One connection to a test cluster, as its superuser.
class PgSession {
public:
    explicit PgSession(PGconn* conn) : m_conn(conn) {}

    // Runs one or more statements (no parameters) or one statement with
    // text parameters (nullopt is SQL NULL).
    PgAnswer exec(const QString& sql);
    PgAnswer exec(const QString& sql, const QList<std::optional<QByteArray>>& params);
    // Sends statements without waiting, so several sessions' statements can
    // run at once; receive() then waits for their answer (the first error,
    // else the last result).
    bool send(const QString& sql);
    PgAnswer receive();

    static QString quoteIdentifier(const QString& name);

private:
    static PgAnswer answerOf(PGresult* result);
    std::unique_ptr<PGconn, PgConnDeleter> m_conn;
};

// A throw-away PostgreSQL 15 cluster in a temporary folder, listening only on
// a Unix socket in that folder. As root the server runs as the "postgres"
// account, which PostgreSQL requires; otherwise as the current user.
class PostgresCluster {
public:
    PostgresCluster();
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // initdb and pg_ctl start; false with the reason when either fails.
    bool start(QString* error);
    void stop();

    std::unique_ptr<PgSession> connect(QString* error) const;
    // pg_dump of the whole database, without the lines that differ per run.
    std::optional<QString> dump(QString* error) const;

    static QString binDir();

private:
    bool run(const QString& program, const QStringList& arguments, bool asOwner, QString* output) const;
    QString serverLogTail() const;

    QTemporaryDir m_dir;
    QString m_owner;   // account the server runs as; empty: the current one
    bool m_running = false;
};

// The text of a file under the source tree, or nullopt.
std::optional<QByteArray> readSourceFile(const QString& relativePath);

} // namespace yorv::test
