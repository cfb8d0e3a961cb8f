// The shared access matrix (tests/hosted/access_cases.json) against the local
// backend over HTTP and WebSocket. The hosted schema's test runs the same
// cases as SQL on PostgreSQL, so the two rule sets cannot drift apart.
#include "backend_fixture.h"
#include "phoenix_client.h"
#include "raw_connection.h"

#include "tests/hosted/access_cases.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <algorithm>

namespace yorv::test {
namespace {

// Renders a matrix value as the text a query string needs: true becomes "true", the number 5
// becomes "5". A null falls through to toString and gives an empty string, which tablePath
// replaces with "null".
QString filterText(const QJsonValue& value)
{
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // toInteger gives its default, 0, for a number with a fraction, so matrix conditions have to
    // use whole numbers.
    if (value.isDouble())
        return QString::number(value.toInteger());
    return value.toString();
}

class AccessMatrixTest : public BackendTest {
public:
    // The matrix's own domain, which the fixture starts the server with.
    QString signInDomain() const override
    {
        QString error;
        const auto matrix = loadAccessMatrix(&error);
        return matrix ? matrix->signInDomain : QStringLiteral("@unreadable.matrix");
    }

    // Turns one case into a request made as its actor and reduces the answer to a CaseOutcome: an
    // error code, or the rows that came back. An operation not listed here ends as the error
    // "unsupported", so it can't pass for an allowed one.
    CaseOutcome run(const AccessCase& c)
    {
        if (c.op == u"select")
            return tableAnswer(send("GET", tablePath(c, true), {}, tokenOf(c.actor)), c);
        if (c.op == u"insert")
            return insert(c);
        // Updates and deletes ask for the representation because tableAnswer counts the rows in
        // the body. A rule that hides a row makes the request succeed with an empty array, not
        // with an error.
        if (c.op == u"update") {
            return tableAnswer(sendJson("PATCH", tablePath(c, false), c.set, tokenOf(c.actor),
                                        {{"Prefer", "return=representation"}}),
                               c);
        }
        if (c.op == u"delete")
            return tableAnswer(send("DELETE", tablePath(c, false), {}, tokenOf(c.actor),
                                    {{"Prefer", "return=representation"}}),
                               c);
        if (c.op == u"upload")
            return upload(c);
        if (c.op == u"join")
            return join(c);
        if (c.op == u"broadcast")
            return broadcast(c);
        CaseOutcome unsupported;
        unsupported.error = QStringLiteral("unsupported");
        unsupported.detail = QStringLiteral("no local form of ") + c.op;
        return unsupported;
    }

    // Keyed by the matrix's user names. The test fills it before the first case runs, since
    // tokenOf and broadcast look actors and topic owners up here.
    QHash<QString, TestUser> users;

private:
    // An actor that isn't in users gets a default TestUser, whose token is empty. The request then
    // goes out with no Authorization header, which is how the anonymous actor is played.
    QString tokenOf(const QString& actor) const
    {
        if (actor == u"service")
            return m_backend.serviceKey();
        return users.value(actor).accessToken;   // anon: none
    }

    // Builds the path with its filters: a condition id eq "a&b" on table t gives
    // /rest/v1/t?select=*&id=eq.a%26b. Without conditions or select there is no question mark at
    // all.
    static QString tablePath(const AccessCase& c, bool withSelect)
    {
        QStringList query;
        if (withSelect)
            query.append(QStringLiteral("select=*"));
        for (const CaseCondition& condition : c.where) {
            QString value = filterText(condition.value);
            // SQL has no equality with null, so a null value switches the operator to "is" and the
            // filter reads column=is.null.
            if (condition.op == u"is" || condition.value.isNull())
                value = QStringLiteral("null");
            const QString op = condition.value.isNull() ? QStringLiteral("is") : condition.op;
            // Encoding keeps a space or & inside a value from breaking the query apart. The
            // asterisk is left bare because PostgREST patterns use it as their wildcard.
            query.append(condition.column + u'=' + op + u'.' + QString::fromLatin1(QUrl::toPercentEncoding(value, "*")));
        }
        return QStringLiteral("/rest/v1/") + c.table + (query.isEmpty() ? QString() : u'?' + query.join(u'&'));
    }

    // A refusal is known by the SQL state in the body's "code". If the body has none, the status
    // stands in, such as "HTTP 502", so a failure never leaves the error empty.
    static CaseOutcome tableAnswer(const HttpReply& reply, const AccessCase& c)
    {
        CaseOutcome outcome;
        outcome.detail = QStringLiteral("HTTP %1 %2").arg(reply.status).arg(QString::fromUtf8(reply.body));
        if (reply.status < 200 || reply.status > 299) {
            outcome.error = reply.object().value(QStringLiteral("code")).toString();
            if (outcome.error.isEmpty())
                outcome.error = QStringLiteral("HTTP %1").arg(reply.status);
            return outcome;
        }
        const QJsonArray rows = reply.array();
        outcome.rows = static_cast<int>(rows.size());
        // A row without the column still appends an undefined value, which keeps values in step
        // with the rows.
        if (!c.column.isEmpty()) {
            for (const QJsonValue& row : rows)
                outcome.values.append(row.toObject().value(c.column));
        }
        return outcome;
    }

    // With return=minimal the answer carries no rows, so a plain insert is judged by its error
    // alone. A conflict target turns the same request into an upsert through merge-duplicates.
    CaseOutcome insert(const AccessCase& c)
    {
        QString path = QStringLiteral("/rest/v1/") + c.table;
        QByteArray prefer = "return=minimal";
        if (!c.onConflict.isEmpty()) {
            path += QStringLiteral("?on_conflict=") + c.onConflict;
            prefer += ",resolution=merge-duplicates";
        }
        return tableAnswer(sendJson("POST", path, c.row, tokenOf(c.actor), {{"Prefer", prefer}}), c);
    }

    // Written on a raw connection, so that the name reaches the server as
    // the case spells it: an HTTP client would resolve "." and ".." first.
    HttpReply rawUpload(const AccessCase& c)
    {
        const QByteArray body = "object bytes";
        // The bucket and path go in without any encoding, so a case's path must not hold a space
        // or line break, which would end the request target early.
        QByteArray head = "POST /storage/v1/object/" + c.bucket.toUtf8() + '/' + c.path.toUtf8()
                          + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + anonKey() + "\r\nContent-Type: "
                          + (c.bucket == u"avatars" ? "image/jpeg" : "application/octet-stream")
                          + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        if (const QString token = tokenOf(c.actor); !token.isEmpty())
            head += "Authorization: Bearer " + token.toUtf8() + "\r\n";
        if (c.upsert)
            head += "x-upsert: true\r\n";
        RawConnection connection(m_backend.url());
        connection.write(head + "\r\n" + body);
        HttpReply reply;
        // The answer is complete once the blank line has arrived and as many body bytes as
        // Content-Length states. With headers ending at offset 100 and a length of 12, that is 116
        // bytes. Without the header the length counts as 0.
        const auto whole = [&connection] {
            const QByteArray& got = connection.received();
            const qsizetype end = got.indexOf("\r\n\r\n");
            if (end < 0)
                return false;
            // Header names may come in either case, so the search runs on a lower-cased copy. Its
            // offsets also fit the original, as toLower keeps the length. The name with its colon
            // is 15 characters long, hence the 15 below.
            const qsizetype at = got.toLower().indexOf("content-length:");
            const qsizetype length = at < 0 ? 0 : got.mid(at + 15, got.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            return got.size() >= end + 4 + length;
        };
        // On a timeout the reply keeps its default status, which upload treats as a failure
        // because it isn't 200.
        if (!waitUntil(whole))
            return reply;
        // "HTTP/1.1 " takes nine characters, so the three digits of the status start at offset 9.
        reply.status = connection.received().mid(9, 3).toInt();
        reply.body = connection.received().mid(connection.received().indexOf("\r\n\r\n") + 4);
        return reply;
    }

    // Storage refusals carry the HTTP code as text; they map to the SQL
    // states the storage server met.
    CaseOutcome upload(const AccessCase& c)
    {
        const HttpReply reply = rawUpload(c);
        CaseOutcome outcome;
        outcome.detail = QStringLiteral("HTTP %1 %2").arg(reply.status).arg(QString::fromUtf8(reply.body));
        if (reply.status == 200)
            return outcome;
        // The code is read from the body, not from the HTTP status line, which may differ from it.
        const QString code = reply.object().value(QStringLiteral("statusCode")).toString();
        // 42501 is PostgreSQL's insufficient_privilege and 23505 its unique_violation. A code
        // outside this table, such as "404", comes out as "storage 404" and so can't be mistaken
        // for a rule's refusal.
        static const QHash<QString, QString> states{{QStringLiteral("403"), QStringLiteral("42501")},
                                                    {QStringLiteral("409"), QStringLiteral("23505")}};
        // A name the storage server refuses as a key never reaches a rule.
        if (code == u"400")
            outcome.error = reply.object().value(QStringLiteral("error")).toString();
        else
            outcome.error = states.value(code, QStringLiteral("storage ") + code);
        return outcome;
    }

    // The socket itself opens with the anon key for each actor; the token in the join payload is
    // what tells them apart. Any reply whose status isn't "ok" counts as a refusal by the rules,
    // and detail keeps the whole reply to show the real reason.
    CaseOutcome join(const AccessCase& c)
    {
        PhoenixClient client;
        CaseOutcome outcome;
        if (!client.open(m_backend.url(), m_backend.anonKey())) {
            outcome.error = QStringLiteral("no socket");
            return outcome;
        }
        // A join needs some token in its payload, so the anonymous actor sends the anon key where
        // the others send their own.
        const QString token = c.actor == u"anon" ? m_backend.anonKey() : tokenOf(c.actor);
        const QJsonObject reply = client.join(QStringLiteral("realtime:") + c.topic, avatarJoinPayload(token), "1");
        outcome.detail = QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
        if (reply.value(QStringLiteral("status")).toString() != u"ok")
            outcome.error = QStringLiteral("42501");
        return outcome;
    }

    // Sends over HTTP, not over a socket, so the sender need not have joined the topic. The
    // private flag puts the message under the topic's access rules.
    HttpReply sendBroadcast(const QString& token, const QString& topic, const QString& event,
                            const QJsonObject& payload)
    {
        const QJsonObject message{{"topic", topic}, {"event", event}, {"payload", payload}, {"private", true}};
        return sendJson("POST", "/realtime/v1/api/broadcast", QJsonObject{{"messages", QJsonArray{message}}}, token);
    }

    // A refused send still answers 202 and is dropped, so the topic's owner
    // listens, and a send of its own that follows on the same server bounds
    // the wait: the case's message arrived before it, or was refused.
    CaseOutcome broadcast(const AccessCase& c)
    {
        CaseOutcome outcome;
        // The topic ends in its owner's id: "avatar_updates_42" loses 15 characters and leaves
        // "42". An id that belongs to none of the signed-up users ends as "no listener".
        const QString ownerId = c.topic.mid(QStringLiteral("avatar_updates_").size());
        const auto owner = std::find_if(users.cbegin(), users.cend(), [&](const TestUser& u) { return u.id == ownerId; });
        PhoenixClient listener;
        const QString topic = QStringLiteral("realtime:") + c.topic;
        if (owner == users.cend() || !listener.open(m_backend.url(), m_backend.anonKey())
            || listener.join(topic, avatarJoinPayload(owner->accessToken), "1").value("status").toString() != u"ok") {
            outcome.error = QStringLiteral("no listener");
            outcome.detail = QStringLiteral("the topic's owner cannot listen on ") + c.topic;
            return outcome;
        }
        const HttpReply sent = sendBroadcast(tokenOf(c.actor), c.topic, c.event, c.payload);
        // A fresh UUID in the timestamp field makes the owner's message impossible to confuse with
        // the one under test.
        const QString marker = newTestUuid();
        sendBroadcast(owner->accessToken, c.topic, QStringLiteral("avatar_updated"),
                      QJsonObject{{"user_id", owner->id}, {"timestamp", marker}});
        // A broadcast frame nests twice: the frame's payload holds the event name and a further
        // payload, which is the content that was sent.
        const auto inner = [](const QJsonObject& frame) { return frame.value("payload").toObject(); };
        const bool bounded = listener.waitFor([&](const QJsonObject& frame) {
            return inner(frame).value("payload").toObject().value("timestamp").toString() == marker;
        }).has_value();
        // Looks only through frames already received. It must come after the wait for the marker,
        // or a message still on its way would count as refused.
        const bool delivered = !listener.matching([&](const QJsonObject& frame) {
            return inner(frame).value("event").toString() == c.event && inner(frame).value("payload").toObject() == c.payload;
        }).isEmpty();
        outcome.detail = QStringLiteral("HTTP %1, delivered: %2").arg(sent.status).arg(delivered);
        // A missing marker is checked before delivery, since without it nothing is known about the
        // case's message. Such a run reports "HTTP 202", not a refusal.
        if (sent.status != 202 || !bounded)
            outcome.error = QStringLiteral("HTTP %1").arg(sent.status);
        else if (!delivered)
            outcome.error = QStringLiteral("42501");
        return outcome;
    }
};

// All cases run in file order against one server, so rows written by one are still there for the
// next.
TEST_F(AccessMatrixTest, SharedCasesAsTheHostedRulesAnswerThem)
{
    QString error;
    const auto matrix = loadAccessMatrix(&error);
    ASSERT_TRUE(matrix) << error.toStdString();
    CaseNames names;
    // Each user signs up before any case is resolved, because the cases name users and
    // resolvedCase needs the ids bound here.
    for (const QString& user : matrix->users) {
        const TestUser created = signUpWithEmail(matrix->userName(user), matrix->email(user));
        ASSERT_FALSE(created.id.isEmpty());
        users.insert(user, created);
        names.bind(user, created.id);
    }
    for (const AccessCase& raw : matrix->cases) {
        if (!raw.runsOn(QStringLiteral("local")))
            continue;
        const AccessCase c = resolvedCase(raw, names, QStringLiteral("local"));
        expectOutcome(c, run(c));
    }
}

} // namespace
} // namespace yorv::test
