// The project's migrations on a real PostgreSQL 15, over a shim of what a
// hosted project already has: applied twice, then the shared access matrix
// run as SQL under the API roles with each user's claims.
#include "tests/hosted/access_cases.h"
#include "tests/hosted/postgres_cluster.h"
#include "tests/support/build_paths.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

namespace yorv::test {
namespace {

using Params = QList<std::optional<QByteArray>>;

// Returns the migration paths in file name order, which is the order they are applied in.
// entryList() gives bare names, so the folder is put back in front to make each path relative to
// the source root. A missing folder gives an empty list, which applyFiles() reports as an error.
QStringList migrationFiles()
{
    QDir dir(yorv::test::sourceDir() + QStringLiteral("/supabase/migrations"));
    QStringList files = dir.entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name);
    for (QString& f : files)
        f = QStringLiteral("supabase/migrations/") + f;
    return files;
}

// Applies each file as one transaction, as the deployment tool does.
QString applyFiles(PgSession& session, const QStringList& files)
{
    // An empty list is a failure, since a wrong path would otherwise look like a successful run
    // that applied nothing.
    if (files.isEmpty())
        return QStringLiteral("no migrations found under supabase/migrations");
    for (const QString& file : files) {
        const auto text = readSourceFile(file);
        if (!text)
            return QStringLiteral("cannot read %1").arg(file);
        // The file's text and its begin and commit go out as one string, so a failing statement
        // leaves nothing of the file behind. The line break before commit keeps a closing "--"
        // comment in the file from swallowing it.
        const PgAnswer answer = session.exec(QStringLiteral("begin;\n") + QString::fromUtf8(*text) +
                                             QStringLiteral("\ncommit;"));
        if (!answer.ok) {
            // After an error PostgreSQL refuses further statements until the transaction ends, and
            // the callers go on using this session.
            session.exec(QStringLiteral("rollback"));
            return QStringLiteral("%1: %2 (%3)").arg(file, answer.message, answer.sqlState);
        }
    }
    return {};
}

// Turns a JSON value from the case table into the text form of a statement parameter; nullopt
// stands for SQL null. The text carries no type of its own: true becomes "true", 7 becomes "7",
// and an object becomes its compact JSON.
std::optional<QByteArray> paramOf(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    // Undefined is what a lookup of an absent key gives: insertSql() asks every row for the first
    // row's keys, so a key left out of a later row is written as null.
    case QJsonValue::Undefined:
        return std::nullopt;
    case QJsonValue::Bool:
        return QByteArray(value.toBool() ? "true" : "false");
    case QJsonValue::Double:
        return QByteArray::number(value.toInteger());
    case QJsonValue::String:
        return value.toString().toUtf8();
    case QJsonValue::Array:
        // Arrays are sent as JSON text such as [1,2], which suits a json or jsonb column;
        // PostgreSQL's own array columns expect the {1,2} form instead.
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    case QJsonValue::Object:
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    }
    return std::nullopt;
}

// Runs the matrix cases as the table API would run them: one transaction per
// request, the role set for it and the caller's claims in request.jwt.claims.
class SqlCaseRunner {
public:
    // Both references are kept, so the session and the names must outlive the runner. The users
    // must be bound in the names before the first run(), or claimsOf() would make up an id that
    // belongs to no user row.
    SqlCaseRunner(PgSession& session, CaseNames& names) : m_session(session), m_names(names) {}

    // Builds the statement and its parameters together, then hands both to inTransaction(). Each
    // builder appends to params through placeholder(), so the numbers in the text match the list
    // only if it starts out empty. An op that matches none of the names is run as a broadcast.
    CaseOutcome run(const AccessCase& c)
    {
        Params params;
        QString statement;
        if (c.op == u"select")
            statement = selectSql(c, params);
        else if (c.op == u"insert")
            statement = insertSql(c, params);
        else if (c.op == u"update")
            statement = updateSql(c, params);
        else if (c.op == u"delete")
            statement = deleteSql(c, params);
        else if (c.op == u"upload")
            statement = uploadSql(c, params);
        else if (c.op == u"join")
            statement = joinSql(c, params);
        else
            statement = broadcastSql(c, params);
        return inTransaction(c, statement, params);
    }

private:
    // Plays one request: begin, the probe row for a join, the role, the claims, the statement,
    // then commit or rollback. Role and claims last only for the transaction, so the session is
    // back under its own role for the next case. Table and upload cases commit, which is why later
    // cases see the rows of earlier ones.
    CaseOutcome inTransaction(const AccessCase& c, const QString& statement, const Params& params)
    {
        CaseOutcome outcome;
        // Shared exit for any failing step: it records the state and message and rolls back, so
        // that the session can begin again. rows stays at -1 unless the failure comes as late as
        // the commit.
        auto fail = [&](const PgAnswer& answer) {
            outcome.error = answer.sqlState;
            outcome.detail = answer.message;
            m_session.exec(QStringLiteral("rollback"));
            return outcome;
        };
        m_session.exec(QStringLiteral("begin"));
        if (c.op == u"join") {
            // Channel authorisation reads a probe row of the topic under the
            // caller's rules; the server writes it.
            const PgAnswer probe = m_session.exec(
                QStringLiteral("insert into realtime.messages (topic, extension, private) values ($1, 'broadcast', true)"),
                {c.topic.toUtf8()});
            if (!probe.ok)
                return fail(probe);
        }
        // This has to come after the probe insert, which would otherwise be judged by the caller's
        // own rules. SET takes no bound parameters, so the role name is quoted into the text.
        const PgAnswer role = m_session.exec(QStringLiteral("set local role ") + PgSession::quoteIdentifier(roleOf(c.actor)));
        if (!role.ok)
            return fail(role);
        // The third argument of set_config makes a setting local to the transaction, so one
        // caller's claims cannot leak into the next case. They must be in place before the
        // statement, as row security rules are evaluated while it runs.
        const PgAnswer claims = m_session.exec(
            QStringLiteral("select set_config('request.jwt.claims', $1, true), set_config('realtime.topic', $2, true)"),
            {claimsOf(c.actor), c.topic.toUtf8()});
        if (!claims.ok)
            return fail(claims);
        const PgAnswer answer = m_session.exec(statement, params);
        if (!answer.ok)
            return fail(answer);
        // The select, update, delete and join statements are all written to return one row with
        // their count in its first column. The insert statements return no row, so the number says
        // nothing about them.
        outcome.rows = answer.value().toInt();
        if (c.op == u"select") {
            // The second column of selectSql() is a JSON array as text; it is the literal [] when
            // the case names no column to check.
            outcome.values = QJsonDocument::fromJson(answer.value(0, 1).toUtf8()).array();
        } else if (c.op == u"join" && outcome.rows == 0) {
            // Row security hides a row without raising an error, so a refused join shows up as a
            // count of 0. It is given the state that PostgreSQL raises for a refused write, so
            // that join and broadcast refusals read the same in the table.
            outcome.error = QStringLiteral("42501");
            outcome.detail = QStringLiteral("the topic's rules hide it from the caller");
        }
        // Channel checks never keep their rows; table requests commit, and
        // the deferred participants check runs then.
        const PgAnswer end = m_session.exec(c.op == u"join" || c.op == u"broadcast" ? QStringLiteral("rollback")
                                                                                    : QStringLiteral("commit"));
        // A deferred check can refuse a request whose statement succeeded; its state then becomes
        // the answer to the case.
        if (!end.ok)
            return fail(end);
        return outcome;
    }

    // The two special actors have roles of their own; any other name is taken for a signed-in
    // user.
    static QString roleOf(const QString& actor)
    {
        if (actor == u"anon")
            return QStringLiteral("anon");
        if (actor == u"service")
            return QStringLiteral("service_role");
        return QStringLiteral("authenticated");
    }

    // Builds the token claims as the JSON text that goes into request.jwt.claims. For user A that
    // is aud and role "authenticated" plus A's id as sub; anon and service carry a role only, so
    // rules that look for a user id find none.
    QByteArray claimsOf(const QString& actor)
    {
        QJsonObject claims{{QStringLiteral("role"), roleOf(actor)}};
        if (actor != u"anon" && actor != u"service") {
            claims.insert(QStringLiteral("sub"), m_names.id(actor));
            claims.insert(QStringLiteral("aud"), QStringLiteral("authenticated"));
        }
        return QJsonDocument(claims).toJson(QJsonDocument::Compact);
    }

    // Appends the value and returns its one-based position, so the first call gives $1 and the
    // second $2. Number and value are tied together in one call, which keeps the pairing right in
    // whatever order C++ evaluates several calls within one argument list.
    static QString placeholder(Params& params, const QJsonValue& value)
    {
        params.append(paramOf(value));
        return QStringLiteral("$%1").arg(params.size());
    }

    static QString table(const AccessCase& c) { return QStringLiteral("public.") + PgSession::quoteIdentifier(c.table); }

    // Joins the case's filters with "and", binding each value as a parameter. A username filter
    // ilike "bo*" followed by an age filter gte 3 gives t.username ilike $1 and t.age >= $2, with
    // "bo%" and "3" bound. The caller's statement must give the table the alias t.
    static QString whereSql(const AccessCase& c, Params& params)
    {
        QStringList parts;
        static const QHash<QString, QString> operators{
            {QStringLiteral("eq"), QStringLiteral(" = ")},      {QStringLiteral("neq"), QStringLiteral(" <> ")},
            {QStringLiteral("gt"), QStringLiteral(" > ")},      {QStringLiteral("gte"), QStringLiteral(" >= ")},
            {QStringLiteral("lt"), QStringLiteral(" < ")},      {QStringLiteral("lte"), QStringLiteral(" <= ")},
            {QStringLiteral("like"), QStringLiteral(" like ")}, {QStringLiteral("ilike"), QStringLiteral(" ilike ")}};
        for (const CaseCondition& condition : c.where) {
            const QString column = QStringLiteral("t.") + PgSession::quoteIdentifier(condition.column);
            // The condition's value is not looked at, since null is the only one allowed. A bound
            // null compared with "=" would match no row.
            if (condition.op == u"is") {
                parts.append(column + QStringLiteral(" is null"));
            } else if (condition.op.endsWith(QStringLiteral("like"))) {
                // Covers both like and ilike. The table writes * for the wildcard where SQL has %,
                // so "*ann*" is bound as "%ann%".
                QString pattern = condition.value.toString();
                pattern.replace(u'*', u'%');
                parts.append(column + operators.value(condition.op) + placeholder(params, pattern));
            } else {
                parts.append(column + operators.value(condition.op, QStringLiteral(" = "))
                             + placeholder(params, condition.value));
            }
        }
        // The statements always write a where keyword, so a case without filters needs a condition
        // that holds for every row.
        return parts.isEmpty() ? QStringLiteral("true") : parts.join(QStringLiteral(" and "));
    }

    // Asks for the count and the checked column's values in one row, so both come from the same
    // snapshot. The aggregates return that row even if the caller sees nothing: the count is 0,
    // and coalesce turns the null of an empty jsonb_agg into []. to_jsonb keeps numbers, booleans
    // and nulls distinct from text, as the expected JSON values need.
    static QString selectSql(const AccessCase& c, Params& params)
    {
        const QString values = c.column.isEmpty()
                                   ? QStringLiteral("'[]'")
                                   : QStringLiteral("coalesce(jsonb_agg(to_jsonb(t.%1)), '[]'::jsonb)::text")
                                         .arg(PgSession::quoteIdentifier(c.column));
        return QStringLiteral("select count(*), %1 from %2 t where %3").arg(values, table(c), whereSql(c, params));
    }

    // Writes one insert for a single object or for an array of them, which must hold at least one
    // row. There is no returning clause, because PostgreSQL would then also hold new rows to the
    // select rules, and a plain insert would be refused for a row its writer may not read.
    static QString insertSql(const AccessCase& c, Params& params)
    {
        const QJsonArray rows = c.row.isArray() ? c.row.toArray() : QJsonArray{c.row};
        // The first row alone decides the columns. Rows {a:1, b:2} and {a:3} give values ($1, $2),
        // ($3, $4) with 1, 2, 3 and null bound; a key found only in a later row is not written.
        const QStringList keys = rows.first().toObject().keys();
        QStringList columns;
        for (const QString& k : keys)
            columns.append(PgSession::quoteIdentifier(k));
        QStringList tuples;
        for (const QJsonValue& row : rows) {
            QStringList marks;
            for (const QString& k : keys)
                marks.append(placeholder(params, row.toObject().value(k)));
            tuples.append(u'(' + marks.join(QStringLiteral(", ")) + u')');
        }
        QString sql = QStringLiteral("insert into %1 (%2) values %3")
                          .arg(table(c), columns.join(QStringLiteral(", ")), tuples.join(QStringLiteral(", ")));
        // With conflict columns the insert becomes an upsert that overwrites every column it was
        // given, so an existing row is also subject to the update rules. For the keys id and title
        // with onConflict "id", both are set from excluded, the row that was proposed.
        if (!c.onConflict.isEmpty()) {
            QStringList target;
            for (const QString& k : c.onConflict.split(u','))
                target.append(PgSession::quoteIdentifier(k.trimmed()));
            QStringList sets;
            for (const QString& column : columns)
                sets.append(column + QStringLiteral(" = excluded.") + column);
            sql += QStringLiteral(" on conflict (%1) do update set %2")
                       .arg(target.join(QStringLiteral(", ")), sets.join(QStringLiteral(", ")));
        }
        return sql;
    }

    // An update by itself returns no rows to read, so it runs inside a with clause whose returning
    // rows are counted. Rows hidden by the update rules are left out and not refused: a forbidden
    // update normally answers 0, while a new value that breaks a check is an error.
    static QString updateSql(const AccessCase& c, Params& params)
    {
        QStringList sets;
        // The column stands here without the alias t, which PostgreSQL does not accept on the left
        // side of set. These values are numbered before those of whereSql(): one set column and
        // one filter become $1 and $2.
        for (auto it = c.set.begin(); it != c.set.end(); ++it)
            sets.append(PgSession::quoteIdentifier(it.key()) + QStringLiteral(" = ") + placeholder(params, it.value()));
        return QStringLiteral("with changed as (update %1 as t set %2 where %3 returning 1) select count(*) from changed")
            .arg(table(c), sets.join(QStringLiteral(", ")), whereSql(c, params));
    }

    // Counts the deleted rows the same way as updateSql(). A case without filters deletes every
    // row the caller may delete, and the commit makes that final for the cases after it.
    static QString deleteSql(const AccessCase& c, Params& params)
    {
        return QStringLiteral("with gone as (delete from %1 as t where %2 returning 1) select count(*) from gone")
            .arg(table(c), whereSql(c, params));
    }

    // The storage server writes the object row as the caller; an upsert
    // overwrites it in place.
    static QString uploadSql(const AccessCase& c, Params& params)
    {
        // The compiler may evaluate the two placeholder() calls in either order. If the path comes
        // first it is $1 and the bucket $2, and the text then reads values ($2, $1, ...), which
        // writes the same row.
        QString sql = QStringLiteral("insert into storage.objects (bucket_id, name, owner) values (%1, %2, auth.uid())")
                          .arg(placeholder(params, c.bucket), placeholder(params, c.path));
        // The conflict clause needs a unique index on exactly these two columns. Without the
        // clause, a second upload to the same path is an error and not an overwrite.
        if (c.upsert)
            sql += QStringLiteral(" on conflict (bucket_id, name) do update set updated_at = now(), owner = excluded.owner");
        return sql;
    }

    // Runs under the caller's role and looks for the probe row that inTransaction() has just
    // written. A count of 0 means that the rules hide the topic, which inTransaction() turns into
    // an error.
    static QString joinSql(const AccessCase& c, Params& params)
    {
        return QStringLiteral("select count(*) from realtime.messages where topic = %1 and extension = 'broadcast'")
            .arg(placeholder(params, c.topic));
    }

    // The insert is itself the test: the caller's rules either accept the row or raise the error
    // the case expects. The payload is bound as compact JSON text.
    static QString broadcastSql(const AccessCase& c, Params& params)
    {
        return QStringLiteral("insert into realtime.messages (topic, extension, event, payload, private) "
                              "values (%1, 'broadcast', %2, %3, true)")
            .arg(placeholder(params, c.topic), placeholder(params, c.event), placeholder(params, c.payload));
    }

    PgSession& m_session;
    CaseNames& m_names;
};

// One cluster for the whole program: the shim, the migrations twice, and the
// schema dumps around the second application.
class HostedSchemaTest : public ::testing::Test {
public:
    // Runs once before the first test. Problems are only recorded here, and SetUp() then fails
    // each test with the recorded text. The shim has to come before the migrations, which build on
    // what it supplies.
    static void SetUpTestSuite()
    {
        s_cluster = std::make_unique<PostgresCluster>();
        QString error;
        if (!s_cluster->start(&error)) {
            s_setupError = error;
            return;
        }
        s_session = s_cluster->connect(&error);
        if (!s_session) {
            s_setupError = error;
            return;
        }
        s_setupError = applyFiles(*s_session, {QStringLiteral("tests/hosted/platform_shim.sql")});
        if (s_setupError.isEmpty())
            s_setupError = applyFiles(*s_session, migrationFiles());
        if (!s_setupError.isEmpty())
            return;
        const auto first = s_cluster->dump(&error);
        // The outcome is kept apart from s_setupError, so that a migration that cannot be repeated
        // fails the one test about it and not the whole suite.
        s_secondRunError = applyFiles(*s_session, migrationFiles());
        const auto second = s_cluster->dump(&error);
        if (!first || !second) {
            s_setupError = error;
            return;
        }
        s_firstDump = *first;
        s_secondDump = *second;
    }

    // The session goes first, so that its connection is closed while the server still runs.
    static void TearDownTestSuite()
    {
        s_session.reset();
        s_cluster.reset();
    }

    // A fatal failure here keeps the test body from running, which matters because s_session may
    // be null after a failed setup.
    void SetUp() override { ASSERT_TRUE(s_setupError.isEmpty()) << s_setupError.toStdString(); }

    // Runs a statement on the suite's shared session, under the role it connected with and not an
    // API role. Outside a transaction each call commits at once, so what a test changes here is
    // still there for the tests after it.
    static PgAnswer sql(const QString& statement, const Params& params = {})
    {
        return params.isEmpty() ? s_session->exec(statement) : s_session->exec(statement, params);
    }

    static inline std::unique_ptr<PostgresCluster> s_cluster;
    static inline std::unique_ptr<PgSession> s_session;
    static inline QString s_setupError;
    static inline QString s_secondRunError;
    static inline QString s_firstDump;
    static inline QString s_secondDump;
};

TEST_F(HostedSchemaTest, MigrationsAppliedTwiceChangeNothing)
{
    EXPECT_TRUE(s_secondRunError.isEmpty()) << s_secondRunError.toStdString();
    // Two empty dumps would be equal, so the comparison below proves something only if the first
    // has content.
    EXPECT_FALSE(s_firstDump.isEmpty());
    // Compared as a plain condition, so that a failure does not print both dumps in full.
    EXPECT_TRUE(s_firstDump == s_secondDump) << "the second application changed the schema";
}

TEST_F(HostedSchemaTest, EveryTableIsUnderRowSecurity)
{
    // Lists the offending tables by name, so a failure says which ones lack row security. With
    // none, string_agg yields null, which is read here as an empty text.
    const PgAnswer open = sql(QStringLiteral(
        "select string_agg(c.relname, ', ') from pg_class c join pg_namespace n on n.oid = c.relnamespace "
        "where n.nspname = 'public' and c.relkind = 'r' and not c.relrowsecurity"));
    ASSERT_TRUE(open.ok) << open.message.toStdString();
    EXPECT_EQ(open.value().toStdString(), "");
    const PgAnswer tables = sql(QStringLiteral(
        "select count(*) from pg_tables where schemaname = 'public'"));
    // Keeps the check above from passing on an empty schema. A migration that adds or drops a
    // table in "public" has to change this number too.
    EXPECT_EQ(tables.value().toInt(), 7);
}

TEST_F(HostedSchemaTest, ThePublicationCarriesMessagesOnly)
{
    const PgAnswer tables = sql(QStringLiteral(
        "select string_agg(schemaname || '.' || tablename, ',') from pg_publication_tables "
        "where pubname = 'supabase_realtime'"));
    ASSERT_TRUE(tables.ok) << tables.message.toStdString();
    EXPECT_EQ(tables.value().toStdString(), "public.messages");
}

TEST_F(HostedSchemaTest, BucketsArePublicWithTheirLimits)
{
    // The order by fixes which bucket is row 0. The cast matters as well: a boolean cast to text
    // reads "true", while PostgreSQL's plain output for it is "t".
    const PgAnswer buckets = sql(QStringLiteral(
        "select id, public::text, file_size_limit::text, array_to_string(allowed_mime_types, ',') "
        "from storage.buckets order by id"));
    ASSERT_TRUE(buckets.ok) << buckets.message.toStdString();
    ASSERT_EQ(buckets.rows.size(), 2);
    EXPECT_EQ(buckets.rows.at(0), (QStringList{"avatars", "true", "5242880", "image/jpeg"}));
    EXPECT_EQ(buckets.rows.at(1), (QStringList{"media_files", "true", "104857616", "application/octet-stream"}));
}

TEST_F(HostedSchemaTest, HelpersAreDefinersWithAFixedSearchPathOutsideTheApi)
{
    const PgAnswer helpers = sql(QStringLiteral(
        "select p.proname, p.prosecdef::text, array_to_string(p.proconfig, ',') from pg_proc p "
        "join pg_namespace n on n.oid = p.pronamespace where n.nspname = 'private' "
        "and p.proname in ('member', 'contact') order by p.proname"));
    ASSERT_TRUE(helpers.ok) << helpers.message.toStdString();
    // Two rows mean that both helpers exist and that neither has an overload, which would show up
    // as an extra row.
    ASSERT_EQ(helpers.rows.size(), 2);
    for (const QStringList& row : helpers.rows) {
        EXPECT_EQ(row.at(1).toStdString(), "true") << row.at(0).toStdString();
        // With an empty search path, a function that runs with its owner's rights cannot be led by
        // the caller's path to another object of the same name.
        EXPECT_EQ(row.at(2).toStdString(), "search_path=\"\"") << row.at(0).toStdString();
    }
    // The table API serves "public" only; nothing there is callable as a procedure.
    const PgAnswer exposed = sql(QStringLiteral(
        "select count(*) from pg_proc p join pg_namespace n on n.oid = p.pronamespace where n.nspname = 'public'"));
    EXPECT_EQ(exposed.value().toInt(), 0);
}

TEST_F(HostedSchemaTest, TheDatabaseSpeaksUtcAndTheServerSetsCreatedAt)
{
    QString error;
    // A default set on the database applies only to sessions opened afterwards, and the shared
    // session was opened before the migrations ran. Only a new connection shows it.
    auto fresh = s_cluster->connect(&error);
    ASSERT_TRUE(fresh) << error.toStdString();
    EXPECT_EQ(fresh->exec(QStringLiteral("show timezone")).value().toStdString(), "UTC");
    EXPECT_EQ(fresh->exec(QStringLiteral("select '2026-01-01T10:00:00.000Z'::timestamptz::text")).value().toStdString(),
              "2026-01-01 10:00:00+00");

    const QString user = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString peer = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString conversation = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString message = QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_TRUE(fresh->exec(QStringLiteral("insert into auth.users (id) values ($1), ($2)"),
                            {user.toUtf8(), peer.toUtf8()}).ok);
    ASSERT_TRUE(fresh->exec(QStringLiteral("insert into public.conversations (id, created_by) values ($1, $2)"),
                            {conversation.toUtf8(), user.toUtf8()}).ok);
    ASSERT_TRUE(fresh->exec(QStringLiteral("insert into public.participants (conversation_id, user_id) "
                                           "values ($1, $2), ($1, $3)"),
                            {conversation.toUtf8(), user.toUtf8(), peer.toUtf8()}).ok);
    // The insert asks for a date in 2001. now() stands still within a transaction, so the
    // difference is exactly 00:00:00 if the server put its own time in, and many years if it kept
    // the one sent.
    const PgAnswer inserted = fresh->exec(
        QStringLiteral("insert into public.messages (id, conversation_id, sender_id, created_at) "
                       "values ($1, $2, $3, '2001-01-01T00:00:00Z') returning (now() - created_at)::text"),
        {message.toUtf8(), conversation.toUtf8(), user.toUtf8()});
    ASSERT_TRUE(inserted.ok) << inserted.message.toStdString();
    EXPECT_EQ(inserted.value().toStdString(), "00:00:00");
}

// The creator has added itself; two requests, each adding another user,
// commit at the same moment, 300 times over. Counted under READ COMMITTED
// without a lock, each would see two rows and both would stand; under
// REPEATABLE READ a lock alone is not enough, as each request's snapshot
// predates the other's row. The loser's answer is the one given.
void expectTwoMembersAfterRacingRequests(PostgresCluster& cluster, const QByteArray& isolation,
                                         const std::string& loserState)
{
    const auto sql = [](const QString& statement, const Params& params) {
        return HostedSchemaTest::sql(statement, params);
    };
    QString error;
    // Each racing request needs an open transaction of its own, so each has its own connection.
    // The shared session prepares the rounds and counts the members.
    std::unique_ptr<PgSession> requests[2] = {cluster.connect(&error), cluster.connect(&error)};
    ASSERT_TRUE(requests[0] && requests[1]) << error.toStdString();
    QStringList users;
    for (const char* name : {"racer", "second", "third"}) {
        users.append(QUuid::createUuid().toString(QUuid::WithoutBraces));
        // The id is part of the address, so the users of one call do not clash with those left
        // behind by another.
        ASSERT_TRUE(sql(QStringLiteral("insert into auth.users (id, email) values ($1, $2)"),
                        {users.last().toUtf8(), QByteArray(name) + '.' + users.last().toUtf8() + "@chat.example"})
                        .ok);
    }
    // Both requests act as users[0], the creator, who is already a member when they start.
    const QByteArray claims = QJsonDocument(QJsonObject{{"role", "authenticated"}, {"sub", users.at(0)},
                                                        {"aud", "authenticated"}})
                                  .toJson(QJsonDocument::Compact);
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        // Every round has a new conversation, committed with its creator as the only member before
        // either request begins.
        const QByteArray conversation = QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8();
        ASSERT_TRUE(sql(QStringLiteral("insert into public.conversations (id, created_by) values ($1, $2)"),
                        {conversation, users.at(0).toUtf8()})
                        .ok);
        ASSERT_TRUE(sql(QStringLiteral("insert into public.participants (conversation_id, user_id) values ($1, $2)"),
                        {conversation, users.at(0).toUtf8()})
                        .ok);
        for (int i = 0; i < 2; ++i) {
            PgSession& request = *requests[i];
            // The isolation level is given with begin, since PostgreSQL does not let it change
            // after the transaction's first query.
            ASSERT_TRUE(request.exec(QStringLiteral("begin isolation level ") + QString::fromLatin1(isolation)
                                     + QStringLiteral("; set local role authenticated"))
                            .ok);
            ASSERT_TRUE(request.exec(QStringLiteral("select set_config('request.jwt.claims', $1, true)"), {claims}).ok);
            const PgAnswer added = request.exec(
                QStringLiteral("insert into public.participants (conversation_id, user_id) values ($1, $2)"),
                {conversation, users.at(i + 1).toUtf8()});
            // Both inserts succeed, because neither transaction sees the other's uncommitted row:
            // one sees the creator and "second", the other the creator and "third". Only together
            // would they make three.
            ASSERT_TRUE(added.ok) << added.message.toStdString();
        }
        // The member count runs at commit: both commits are on their way
        // before either answer is read.
        ASSERT_TRUE(requests[0]->send(QStringLiteral("commit")) && requests[1]->send(QStringLiteral("commit")));
        // Waiting for the first answer cannot block the second request, whose commit has already
        // been sent. A failed commit also ends its transaction, so both sessions can begin the
        // next round without a rollback.
        const PgAnswer first = requests[0]->receive();
        const PgAnswer second = requests[1]->receive();
        const PgAnswer members = sql(QStringLiteral("select count(*) from public.participants where conversation_id = $1"),
                                     {conversation});
        // The creator and one winner make 2. A count of 3 would mean that both requests stood, and
        // 1 that both were refused.
        ASSERT_EQ(members.value().toStdString(), "2") << "round " << round;
        ASSERT_NE(first.ok, second.ok) << "round " << round;
        const PgAnswer& loser = first.ok ? second : first;
        ASSERT_EQ(loser.sqlState.toStdString(), loserState) << "round " << round << ": " << loser.message.toStdString();
    }
}

TEST_F(HostedSchemaTest, TwoRequestsAddingAMemberAtOnceLeaveADirectConversationTwoMembers)
{
    // Under read committed the loser's count sees the winner's committed row, so it is refused
    // with the rule's own state and not with a serialization error.
    expectTwoMembersAfterRacingRequests(*s_cluster, "read committed", "42501");
}

// A client cannot choose the level today; the count must not depend on it.
// The second request fails as not serializable, which the table API
// answers as an error like any refusal.
TEST_F(HostedSchemaTest, RacingRequestsUnderRepeatableReadAlsoLeaveTwoMembers)
{
    expectTwoMembersAfterRacingRequests(*s_cluster, "repeatable read", "40001");
}

// The deployment's one setting, as the deployment steps change it.
PgAnswer setSignInDomain(const QString& domain)
{
    // Runs on the shared session and commits at once, so a caller that sets another domain has to
    // put the built-in one back for the other tests.
    return HostedSchemaTest::sql(QStringLiteral("update private.settings set value = $1 where name = 'sign_in_domain'"),
                                 {domain.toUtf8()});
}

TEST_F(HostedSchemaTest, TheSignInDomainIsOneSettingWithTheClientsBuiltInDefault)
{
    const PgAnswer domain = sql(QStringLiteral("select value from private.settings where name = 'sign_in_domain'"));
    ASSERT_TRUE(domain.ok) << domain.message.toStdString();
    EXPECT_EQ(domain.value().toStdString(), "@yorv.chat");
    // No API role reads or changes it.
    for (const char* role : {"anon", "authenticated"}) {
        // Given several privileges, has_table_privilege answers true if the role holds any of
        // them, so "f" rules out both.
        const PgAnswer read = sql(QStringLiteral("select has_table_privilege('%1', 'private.settings', 'select, update')")
                                      .arg(QLatin1String(role)));
        EXPECT_EQ(read.value().toStdString(), "f") << role;
    }
}

// Rows an older rule let in may differ only in case. The migration that
// makes names unique whatever the case then stops, names them, and leaves
// every row as it was.
TEST_F(HostedSchemaTest, AnUpgradeOverNamesClashingInCaseStopsAndChangesNothing)
{
    QString migration;
    for (const QString& file : migrationFiles()) {
        if (file.contains(QStringLiteral("_sign_in_domain_")))
            migration = file;
    }
    const auto text = readSourceFile(migration);
    ASSERT_TRUE(text) << "no migration of the sign-in domain";
    QString error;
    const auto session = s_cluster->connect(&error);
    ASSERT_TRUE(session) << error.toStdString();
    const QByteArray bob = QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8();
    const QByteArray squatter = QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8();
    // Everything up to the rollback happens in this one transaction. Dropping the index locks the
    // table until then, so a query on profiles through the shared session must wait until after
    // the rollback or it would hang.
    ASSERT_TRUE(session->exec(QStringLiteral("begin")).ok);
    ASSERT_TRUE(session->exec(QStringLiteral("insert into auth.users (id, email) values ($1, 'bob@yorv.chat'), "
                                             "($2, 'bob@evil.example')"),
                              {bob, squatter})
                    .ok);
    // With the index in place the second row below could not be stored at all, as "bob" and "Bob"
    // are equal in lower case.
    ASSERT_TRUE(session->exec(QStringLiteral("drop index public.profiles_username_lower_key")).ok);
    // The rows differ in age by a day, and the message expected below names the older one first.
    ASSERT_TRUE(session->exec(QStringLiteral("insert into public.profiles (id, username, created_at) values "
                                             "($1, 'bob', now() - interval '1 day'), ($2, 'Bob', now())"),
                              {bob, squatter})
                    .ok);
    // The text is sent without the begin and commit that applyFiles() adds, because it must run
    // inside the transaction already open here, which still holds the clashing rows.
    const PgAnswer upgraded = session->exec(QString::fromUtf8(*text));
    EXPECT_FALSE(upgraded.ok);
    EXPECT_EQ(upgraded.sqlState.toStdString(), "23505");
    EXPECT_TRUE(upgraded.message.contains(QStringLiteral("bob (%1) / Bob (%2)").arg(QString::fromUtf8(bob),
                                                                                    QString::fromUtf8(squatter))))
        << upgraded.message.toStdString();
    session->exec(QStringLiteral("rollback"));
    // The rollback undoes the dropped index as well as the rows. Finding the index again and
    // neither profile shows that the shared schema is as the other tests expect it.
    const PgAnswer index = sql(QStringLiteral("select count(*) from pg_indexes where indexname = 'profiles_username_lower_key'"));
    EXPECT_EQ(index.value().toStdString(), "1");
    const PgAnswer rows = sql(QStringLiteral("select count(*) from public.profiles where id in ($1, $2)"), {bob, squatter});
    EXPECT_EQ(rows.value().toStdString(), "0");
}

// The migration that bounds profile names, over rows an older rule let in:
// it stops, names them without their text, and leaves every row as it was.
TEST_F(HostedSchemaTest, AnUpgradeOverOverlongProfileNamesStopsAndChangesNothing)
{
    QString migration;
    for (const QString& file : migrationFiles()) {
        if (file.contains(QStringLiteral("_profile_name_bounds_")))
            migration = file;
    }
    const auto text = readSourceFile(migration);
    ASSERT_TRUE(text) << "no migration of the profile name bounds";
    QString error;
    const auto session = s_cluster->connect(&error);
    ASSERT_TRUE(session) << error.toStdString();
    const QByteArray id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8();
    // 3 x 1024 x 1024 is 3145728 characters, the length that the message below must report.
    const QByteArray displayName(3 * 1024 * 1024, 'a');
    ASSERT_TRUE(session->exec(QStringLiteral("begin")).ok);
    ASSERT_TRUE(session->exec(QStringLiteral("insert into auth.users (id, email) values ($1, 'wide@yorv.chat')"), {id}).ok);
    // The length check has to go before such a row can be stored; the rollback at the end brings
    // it back.
    ASSERT_TRUE(session->exec(QStringLiteral("alter table public.profiles drop constraint profiles_display_name_length"))
                    .ok);
    ASSERT_TRUE(session->exec(QStringLiteral("insert into public.profiles (id, username, display_name) "
                                             "values ($1, 'wide', $2)"),
                              {id, displayName})
                    .ok);
    const PgAnswer upgraded = session->exec(QString::fromUtf8(*text));
    EXPECT_FALSE(upgraded.ok);
    EXPECT_EQ(upgraded.sqlState.toStdString(), "23514");
    // The message gives the row's id and the two lengths: 4 for "wide" and 3145728 for the display
    // name.
    EXPECT_TRUE(upgraded.message.contains(QString::fromUtf8(id) + QStringLiteral(" (user name 4, display name 3145728")))
        << upgraded.message.left(300).toStdString();
    EXPECT_LT(upgraded.message.size(), 1000) << "the overlong text itself is not repeated";
    session->exec(QStringLiteral("rollback"));
    const PgAnswer constraints = sql(QStringLiteral(
        "select count(*) from pg_constraint where conrelid = 'public.profiles'::regclass "
        "and conname in ('profiles_username_length', 'profiles_display_name_length')"));
    EXPECT_EQ(constraints.value().toStdString(), "2");
    const PgAnswer rows = sql(QStringLiteral("select count(*) from public.profiles where id = $1"), {id});
    EXPECT_EQ(rows.value().toStdString(), "0");
}

// The table API runs a request under its token's role with that role's
// settings: a statement past the role's timeout is ended with 57014.
TEST_F(HostedSchemaTest, TheApiRolesHaveStatementTimeoutsThatEndALongStatement)
{
    // Reads the settings stored with the roles themselves. Their order is fixed by name, so anon
    // is row 0.
    const PgAnswer settings = sql(QStringLiteral(
        "select r.rolname, array_to_string(s.setconfig, ',') from pg_db_role_setting s "
        "join pg_roles r on r.oid = s.setrole where r.rolname in ('anon', 'authenticated') order by r.rolname"));
    ASSERT_TRUE(settings.ok) << settings.message.toStdString();
    ASSERT_EQ(settings.rows.size(), 2);
    EXPECT_EQ(settings.rows.at(0), (QStringList{"anon", "statement_timeout=3s"}));
    EXPECT_EQ(settings.rows.at(1), (QStringList{"authenticated", "statement_timeout=8s"}));

    QString error;
    const auto request = s_cluster->connect(&error);
    ASSERT_TRUE(request) << error.toStdString();
    ASSERT_TRUE(request->exec(QStringLiteral("begin; set local role anon")).ok);
    // PostgreSQL loads a role's stored settings at login and not on set role, so they are applied
    // by hand here. "statement_timeout=3s" is split at the equals sign into a name and a value,
    // local to this transaction.
    ASSERT_TRUE(request->exec(QStringLiteral(
                                  "select set_config(split_part(c, '=', 1), split_part(c, '=', 2), true) "
                                  "from pg_db_role_setting s join pg_roles r on r.oid = s.setrole, "
                                  "unnest(s.setconfig) c where r.rolname = 'anon'"))
                    .ok);
    // The sleep of 30 seconds is far above anon's limit of 3, so the statement ends early only if
    // the timeout is in force.
    const PgAnswer slow = request->exec(QStringLiteral("select pg_sleep(30)"));
    EXPECT_FALSE(slow.ok);
    EXPECT_EQ(slow.sqlState.toStdString(), "57014") << slow.message.toStdString();
    request->exec(QStringLiteral("rollback"));
}

TEST_F(HostedSchemaTest, AccessMatrixAsTheLocalBackendAnswersIt)
{
    QString error;
    const auto matrix = loadAccessMatrix(&error);
    ASSERT_TRUE(matrix) << error.toStdString();
    // Set before the users are created, as their addresses are formed with this domain.
    ASSERT_TRUE(setSignInDomain(matrix->signInDomain).ok);
    // Back to the built-in however the cases end.
    struct RestoreDomain {
        // A destructor also runs when a failed assertion leaves the test early, so the built-in
        // domain that another test checks for comes back in that case too.
        ~RestoreDomain() { setSignInDomain(QStringLiteral("@yorv.chat")); }
    } restore;
    CaseNames names;
    for (const QString& user : matrix->users) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The id in auth.users and the one bound to the name must be the same: case texts use it
        // through "$name" tokens, and claimsOf() sends it as the caller's sub.
        names.bind(user, id);
        const PgAnswer created = sql(QStringLiteral("insert into auth.users (id, email) values ($1, $2)"),
                                     {id.toUtf8(), matrix->email(user).toUtf8()});
        ASSERT_TRUE(created.ok) << created.message.toStdString();
    }
    SqlCaseRunner runner(*s_session, names);
    for (const AccessCase& raw : matrix->cases) {
        if (!raw.runsOn(QStringLiteral("postgres")))
            continue;
        // Every case is resolved with the same names, so a token first used in one case stands for
        // the same id in all later ones. A case skipped above leaves no rows behind, so those that
        // run on this backend must not depend on it.
        const AccessCase c = resolvedCase(raw, names, QStringLiteral("postgres"));
        expectOutcome(c, runner.run(c));
    }
}

} // namespace
} // namespace yorv::test
