/*
 * Runs a private PostgreSQL server for tests and speaks to it over libpq. start() prepares the
 * data folder and launches the server, and connect() and dump() then reach it through the socket
 * in the same temporary folder, so they need a successful start() first. The server programs go
 * through run(), which switches account according to m_owner, while m_running tells stop() whether
 * there is a server to end. Sessions turn each libpq result into a PgAnswer of copied strings, so
 * callers never hold libpq memory.
 */
#include "tests/hosted/postgres_cluster.h"
#include "tests/support/build_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace yorv::test {

namespace {

// run() applies this twice, to the start of a program and to its end, so one call can wait up to
// 240 seconds before it gives up.
constexpr int kCommandDeadlineMs = 120000;
// A Unix account, looked up with getpwnam(); the constant below has the same text but names the
// database role that initdb creates.
constexpr auto kServerAccount = "postgres";
constexpr auto kSuperuser = "postgres";

// Notices (skipped drops, publication hints) are not failures.
void ignoreNotice(void*, const char*) {}

QString temporaryParent()
{
    // Unix socket paths are short, and as root the server account must reach
    // the folder: then, or for a long TMPDIR, it is /tmp.
    const QString temp = QDir::tempPath();
    // With 60 ASCII characters, "/yorv_pg_XXXXXX" adds 15 and "/.s.PGSQL.5432" another 14, so the
    // socket path has 89, under Linux's limit of 107.
    return ::geteuid() != 0 && temp.size() <= 60 ? temp : QStringLiteral("/tmp");
}

} // namespace

// Takes ownership of the result. A null one, as libpq returns when it is out of memory or the
// connection fails, reads as a fatal error and gives an answer that is not ok, with an empty SQL
// state.
PgAnswer PgSession::answerOf(PGresult* raw)
{
    const PgResult result(raw);
    PgAnswer answer;
    const ExecStatusType status = PQresultStatus(result.get());
    answer.ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!answer.ok) {
        answer.sqlState = QString::fromUtf8(PQresultErrorField(result.get(), PG_DIAG_SQLSTATE));
        answer.message = QString::fromUtf8(PQresultErrorMessage(result.get())).trimmed();
        return answer;
    }
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        QStringList row;
        // SQL NULL becomes a null QString, which compares equal to an empty one; a test that must
        // tell them apart has to ask isNull().
        for (int c = 0; c < PQnfields(result.get()); ++c)
            row.append(PQgetisnull(result.get(), r, c) ? QString() : QString::fromUtf8(PQgetvalue(result.get(), r, c)));
        answer.rows.append(row);
    }
    return answer;
}

PgAnswer PgSession::exec(const QString& sql)
{
    // For several statements PQexec returns just the last result, and it stops at the first
    // statement that fails.
    return answerOf(PQexec(m_conn.get(), sql.toUtf8().constData()));
}

PgAnswer PgSession::exec(const QString& sql, const QList<std::optional<QByteArray>>& params)
{
    // These pointers borrow from params, which outlives the call. No lengths are passed, so libpq
    // reads each value up to its first zero byte; an empty array still gives a valid pointer and
    // stays distinct from NULL.
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params)
        values.push_back(p ? p->constData() : nullptr);
    // Without parameter types the server infers them from the statement, and the final 0 asks for
    // text results, which answerOf() relies on.
    return answerOf(PQexecParams(m_conn.get(), sql.toUtf8().constData(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0));
}

bool PgSession::send(const QString& sql)
{
    return PQsendQuery(m_conn.get(), sql.toUtf8().constData()) == 1;
}

PgAnswer PgSession::receive()
{
    // This stays the answer when there is no result to read, for instance because nothing was
    // sent.
    PgAnswer answer;
    answer.message = QStringLiteral("no answer");
    bool failed = false;
    // libpq accepts no new command on the connection until PQgetResult has returned null, so the
    // loop goes on after an error too.
    while (PGresult* result = PQgetResult(m_conn.get())) {
        PgAnswer next = answerOf(result);
        if (!failed) {
            failed = !next.ok;
            answer = std::move(next);
        }
    }
    return answer;
}

QString PgSession::quoteIdentifier(const QString& name)
{
    QString quoted = name;
    // Doubling inner quotes keeps them part of the name: a"b becomes "a""b".
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

PostgresCluster::PostgresCluster() : m_dir(temporaryParent() + QStringLiteral("/yorv_pg_XXXXXX")) {}

PostgresCluster::~PostgresCluster()
{
    // The server must be down before m_dir is destroyed, which happens after this body and deletes
    // the folder with the data in it.
    stop();
}

QString PostgresCluster::binDir()
{
    const QByteArray configured = qgetenv("YORV_PG_BINDIR");
    return configured.isEmpty() ? QStringLiteral("/usr/lib/postgresql/15/bin") : QString::fromLocal8Bit(configured);
}

bool PostgresCluster::run(const QString& program, const QStringList& arguments, bool asOwner, QString* output) const
{
    QProcess process;
    const QString binary = QDir(binDir()).filePath(program);
    // The "--" ends runuser's own options, so flags such as -D reach the program instead.
    if (asOwner && !m_owner.isEmpty())
        process.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), m_owner, QStringLiteral("--"), binary}
                                                     + arguments);
    else
        process.start(binary, arguments);
    const bool finished = process.waitForStarted(kCommandDeadlineMs) && process.waitForFinished(kCommandDeadlineMs);
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    if (!finished) {
        *output = QStringLiteral("%1 did not run to the end: %2 %3").arg(binary, process.errorString(), err);
        // The message above is built first, because killing the process replaces its error string.
        process.kill();
        process.waitForFinished();
        return false;
    }
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    // On success the caller gets what the program printed; on failure, why.
    *output = ok ? out : out + err;
    return ok;
}

QString PostgresCluster::serverLogTail() const
{
    QFile log(QDir(m_dir.path()).filePath(QStringLiteral("server.log")));
    if (!log.open(QIODevice::ReadOnly))
        return QStringLiteral("(no server log)");
    const QByteArray text = log.readAll();
    return QString::fromLocal8Bit(text.right(2000));
}

bool PostgresCluster::start(QString* error)
{
    // The constructor already tried to create the folder but cannot report a failure, so it shows
    // up here.
    if (!m_dir.isValid()) {
        *error = QStringLiteral("cannot create a temporary folder for the cluster");
        return false;
    }
    if (!QFileInfo(QDir(binDir()).filePath(QStringLiteral("initdb"))).isExecutable()) {
        *error = QStringLiteral("PostgreSQL 15 server programs not found in %1 (install postgresql-15, as "
                                "scripts/setup does, or set YORV_PG_BINDIR)").arg(binDir());
        return false;
    }
    if (::geteuid() == 0) {
        // PostgreSQL refuses to run as root: the cluster belongs to the server account.
        const passwd* account = ::getpwnam(kServerAccount);
        if (!account) {
            *error = QStringLiteral("running as root, but there is no \"%1\" account to run PostgreSQL as")
                         .arg(QLatin1String(kServerAccount));
            return false;
        }
        // This has to come before initdb, which runs as that account and creates the data folder
        // inside this one.
        if (::chown(QFile::encodeName(m_dir.path()).constData(), account->pw_uid, account->pw_gid) != 0) {
            *error = QStringLiteral("cannot hand %1 to the \"%2\" account").arg(m_dir.path(), QLatin1String(kServerAccount));
            return false;
        }
        m_owner = QLatin1String(kServerAccount);
    }
    // A subfolder, because initdb refuses a folder with anything in it, and the log and the socket
    // live beside the data.
    const QString data = QDir(m_dir.path()).filePath(QStringLiteral("data"));
    QString output;
    // "trust" lets connect() and pg_dump in without a password, and --no-locale makes sorting
    // independent of the machine's language settings.
    if (!run(QStringLiteral("initdb"),
             {QStringLiteral("-D"), data, QStringLiteral("-U"), QLatin1String(kSuperuser), QStringLiteral("-A"),
              QStringLiteral("trust"), QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--no-locale"),
              QStringLiteral("--no-sync")},
             true, &output)) {
        *error = QStringLiteral("initdb failed: %1").arg(output);
        return false;
    }
    // pg_ctl hands this string to a shell, so '' arrives as an empty value and turns TCP off. The
    // three "off" settings trade crash recovery for speed, in a cluster that is thrown away.
    const QString options = QStringLiteral("-c listen_addresses='' -k %1 -c fsync=off -c synchronous_commit=off "
                                           "-c full_page_writes=off -c timezone=UTC")
                                .arg(m_dir.path());
    // With -w pg_ctl returns once the server takes connections or the 120 seconds are over; -l
    // fills the file that serverLogTail() quotes.
    if (!run(QStringLiteral("pg_ctl"),
             {QStringLiteral("-D"), data, QStringLiteral("-l"), QDir(m_dir.path()).filePath(QStringLiteral("server.log")),
              QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("120"), QStringLiteral("-o"), options,
              QStringLiteral("start")},
             true, &output)) {
        *error = QStringLiteral("PostgreSQL did not start: %1\n%2").arg(output, serverLogTail());
        return false;
    }
    m_running = true;
    return true;
}

void PostgresCluster::stop()
{
    if (!m_running)
        return;
    // Cleared before the command runs, so the destructor does nothing more after an explicit
    // stop().
    m_running = false;
    QString output;
    run(QStringLiteral("pg_ctl"),
        {QStringLiteral("-D"), QDir(m_dir.path()).filePath(QStringLiteral("data")), QStringLiteral("-m"),
         QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")},
        true, &output);
}

std::unique_ptr<PgSession> PostgresCluster::connect(QString* error) const
{
    // libpq takes a host that begins with a slash as the folder of a Unix socket.
    const QByteArray info = QStringLiteral("host=%1 user=%2 dbname=postgres connect_timeout=60")
                                .arg(m_dir.path(), QLatin1String(kSuperuser))
                                .toUtf8();
    PGconn* conn = PQconnectdb(info.constData());
    // PQconnectdb returns an object even when connecting fails; it carries the message, which must
    // be copied before PQfinish frees it.
    if (PQstatus(conn) != CONNECTION_OK) {
        *error = QStringLiteral("cannot connect to the test cluster: %1").arg(QString::fromUtf8(PQerrorMessage(conn)));
        PQfinish(conn);
        return nullptr;
    }
    PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
    return std::make_unique<PgSession>(conn);
}

std::optional<QString> PostgresCluster::dump(QString* error) const
{
    QString output;
    // pg_dump is an ordinary client and touches no server files, so it runs as the current user.
    if (!run(QStringLiteral("pg_dump"),
             {QStringLiteral("-h"), m_dir.path(), QStringLiteral("-U"), QLatin1String(kSuperuser),
              QStringLiteral("postgres")},
             false, &output)) {
        *error = QStringLiteral("pg_dump failed: %1").arg(output);
        return std::nullopt;
    }
    // pg_dump guards its script with a random key on these two lines.
    static const QRegularExpression guard(QStringLiteral(R"(^\\(un)?restrict .*$)"),
                                          QRegularExpression::MultilineOption);
    // Only the text of the two lines goes; their line breaks stay, so the dump keeps two blank
    // lines in their place.
    return output.replace(guard, QString());
}

std::optional<QByteArray> readSourceFile(const QString& relativePath)
{
    QFile file(yorv::test::sourceDir() + QLatin1Char('/') + relativePath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // An empty file gives an empty array, which is not the same as nullopt.
    return file.readAll();
}

} // namespace yorv::test
