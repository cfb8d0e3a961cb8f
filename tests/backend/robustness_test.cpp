#include "backend/supabase_client.h"
#include "tests/support/test_client.h"
#include "tests/support/wait.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace yorv::backend;
using namespace yorv::test;

namespace {

const QString kKey = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.a2V5LXNpZ25hdHVyZQ");

// A loopback HTTP peer that answers every request with one canned reply
// (or not at all), recording the request heads it saw.
class CannedServer {
public:
    explicit CannedServer(QByteArray reply) : m_reply(std::move(reply))
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(&m_server);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { handle(socket); });
            }
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort())); }
    const QList<QByteArray>& heads() const { return m_heads; }

private:
    void handle(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = buffer.left(end);
        qsizetype length = 0;
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        if (buffer.size() < end + 4 + length)
            return;
        m_heads.append(head);
        buffer.clear();
        if (m_reply.isEmpty())
            return;  // never answer
        socket->write(m_reply);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QByteArray m_reply;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<QByteArray> m_heads;
};

QByteArray httpReply(int status, const QByteArray& contentType, const QByteArray& body)
{
    return QByteArray("HTTP/1.1 ") + QByteArray::number(status) + " X\r\nContent-Type: " + contentType
           + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

SupabaseOptions optionsFor(const QUrl& url, QStringList* log)
{
    SupabaseOptions options;
    options.url = url;
    options.anonKey = kKey;
    options.requestTimeout = std::chrono::milliseconds(500);
    options.refreshRetryDelays = {};
    options.logHook = [log](LogLevel, const QString& line) { log->append(line); };
    return options;
}

// Every call of the client against one peer; each must end in an error.
QList<BackendError> everyCall(SupabaseClient& client, bool withFunctions = true)
{
    QList<BackendError> errors;
    auto collect = [&](const auto& result) {
        if (result.ok())
            ADD_FAILURE() << "a malformed answer was taken as success";
        else
            errors.append(result.error());
    };
    collect(runTask(client.from(QStringLiteral("messages")).select().execute()));
    collect(runTask(client.from(QStringLiteral("messages")).select().single().execute()));
    collect(runTask(client.from(QStringLiteral("messages")).insert(QJsonObject{{QStringLiteral("a"), 1}}).select().execute()));
    collect(runTask(client.auth().signInWithPassword(QStringLiteral("a@chat.example"), QStringLiteral("secret1"))));
    collect(runTask(client.auth().signUp(QStringLiteral("a@chat.example"), QStringLiteral("secret1"))));
    collect(runTask(client.storage().from(QStringLiteral("avatars")).upload(QStringLiteral("u/a.jpg"), "x")));
    collect(runTask(client.storage().from(QStringLiteral("avatars")).remove({QStringLiteral("u/a.jpg")})));
    if (withFunctions)
        collect(runTask(client.functions().invoke(QStringLiteral("update-message-status"), QJsonObject{})));
    return errors;
}

TEST(ClientRobustness, MalformedSuccessAnswersAreErrors)
{
    struct Case {
        QByteArray body;
        bool validJson;  // a function may answer any JSON
    };
    for (const Case& c : {Case{"garbage", false}, Case{"{\"truncated\":", false}, Case{"[1,2,3]", true},
                          Case{"\xff\xfe\x00", false}}) {
        CannedServer peer(httpReply(200, "application/json", c.body));
        QStringList log;
        SupabaseClient client(optionsFor(peer.url(), &log));
        const auto errors = everyCall(client, !c.validJson);
        EXPECT_EQ(errors.size(), c.validJson ? 7 : 8) << c.body.toStdString();
        for (const BackendError& error : errors)
            EXPECT_EQ(error.code, QStringLiteral("invalid_response")) << c.body.toStdString() << ": " << error.toString().toStdString();
        EXPECT_FALSE(client.auth().isSignedIn());
    }
}

TEST(ClientRobustness, SessionsWithWrongTypesOrAbsurdNumbersAreRefused)
{
    const QByteArray user = R"("user":{"id":"3f0c0000-0000-4000-8000-000000000001"})";
    const QList<QByteArray> sessions{
        R"({"access_token":"a-token-value","refresh_token":"r-token","expires_in":1e300,)" + user + "}",
        R"({"access_token":"a-token-value","refresh_token":"r-token","expires_in":-5,)" + user + "}",
        R"({"access_token":"a-token-value","refresh_token":"r-token","expires_in":"3600",)" + user + "}",
        R"({"access_token":5,"refresh_token":"r-token","expires_in":3600,)" + user + "}",
        R"({"access_token":"a-token-value","refresh_token":["r"],"expires_in":3600,)" + user + "}",
        R"({"access_token":"a-token-value","refresh_token":"r-token","expires_in":3600,"user":{"id":7}})",
        R"({"access_token":"a-token-value","refresh_token":"r-token","expires_in":3600,"user":"me"})",
    };
    for (const QByteArray& body : sessions) {
        CannedServer peer(httpReply(200, "application/json", body));
        QStringList log;
        SupabaseClient client(optionsFor(peer.url(), &log));
        const auto result = runTask(client.auth().signInWithPassword(QStringLiteral("a@chat.example"), QStringLiteral("secret1")));
        ASSERT_FALSE(result.ok()) << body.toStdString();
        EXPECT_EQ(result.error().code, QStringLiteral("invalid_response")) << body.toStdString();
        EXPECT_FALSE(client.auth().isSignedIn());
    }
    // An absurd expiry time is ignored and derived from the lifetime instead.
    for (const QByteArray& expiresAt : {QByteArray("-1e300"), QByteArray("9e18"), QByteArray("\"soon\"")}) {
        CannedServer peer(httpReply(200, "application/json",
                                    R"({"access_token":"a-token-value","refresh_token":"r-token","expires_in":3600,"expires_at":)"
                                        + expiresAt + "," + user + "}"));
        QStringList log;
        SupabaseClient client(optionsFor(peer.url(), &log));
        const auto result = runTask(client.auth().signInWithPassword(QStringLiteral("a@chat.example"), QStringLiteral("secret1")));
        ASSERT_TRUE(result.ok()) << expiresAt.toStdString();
        EXPECT_NEAR(static_cast<double>(result->expiresAt), QDateTime::currentSecsSinceEpoch() + 3600.0, 60.0);
    }
}

TEST(ClientRobustness, EveryRequestCarriesTheKeyAndABearer)
{
    CannedServer peer(httpReply(500, "text/html", "<html>down</html>"));
    QStringList log;
    SupabaseClient client(optionsFor(peer.url(), &log));
    const auto errors = everyCall(client);
    for (const BackendError& error : errors) {
        EXPECT_EQ(error.httpStatus, 500);
        EXPECT_TRUE(error.isRetryable());
    }
    ASSERT_EQ(peer.heads().size(), 8);
    for (const QByteArray& head : peer.heads()) {
        EXPECT_TRUE(head.contains("apikey: " + kKey.toUtf8())) << head.toStdString();
        EXPECT_TRUE(head.contains("Authorization: Bearer " + kKey.toUtf8())) << head.toStdString();
    }
    for (const QString& line : log) {
        EXPECT_FALSE(line.contains(QStringLiteral("eyJ"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("a2V5LXNpZ25hdHVyZQ"))) << line.toStdString();
    }
}

TEST(ClientRobustness, SilentPeerTimesOutAndDeadPortIsANetworkError)
{
    CannedServer silent{QByteArray()};
    QStringList log;
    SupabaseClient slow(optionsFor(silent.url(), &log));
    for (const BackendError& error : everyCall(slow)) {
        EXPECT_TRUE(error.isTimeout()) << error.toString().toStdString();
        EXPECT_TRUE(error.isNetwork());
    }

    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()));
    closed.close();
    SupabaseClient refused(optionsFor(url, &log));
    for (const BackendError& error : everyCall(refused)) {
        EXPECT_EQ(error.code, QStringLiteral("network")) << error.toString().toStdString();
        EXPECT_EQ(error.httpStatus, 0);
    }
    for (const QString& line : log)
        EXPECT_FALSE(line.contains(QStringLiteral("eyJ"))) << line.toStdString();
}

TEST(ClientRobustness, NotHttpAtAllIsANetworkError)
{
    CannedServer peer("HELLO THERE\r\n\r\n");
    QStringList log;
    SupabaseClient client(optionsFor(peer.url(), &log));
    for (const BackendError& error : everyCall(client))
        EXPECT_TRUE(error.isNetwork()) << error.toString().toStdString();
}

} // namespace

namespace {

TEST(ClientRobustness, SignUpAnsweredWithABareUserIsAFailure)
{
    // What a project with e-mail confirmation answers: the user, no session.
    CannedServer peer(httpReply(200, "application/json",
                                R"({"id":"3f0c0000-0000-4000-8000-000000000001","email":"a@chat.example","identities":[]})"));
    QStringList log;
    SupabaseClient client(optionsFor(peer.url(), &log));
    const auto result = runTask(client.auth().signUp(QStringLiteral("a@chat.example"), QStringLiteral("secret1")));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, QStringLiteral("signup_without_session"));
    EXPECT_EQ(result.error().httpStatus, 200);
    EXPECT_FALSE(client.auth().isSignedIn());
}

} // namespace

namespace {

TEST(ClientRobustness, ClientsOfOneSessionShareOneRefreshRequest)
{
    const QByteArray session = R"({"access_token":"new-access-token-value","token_type":"bearer","expires_in":3600,
        "refresh_token":"new-refresh-token","user":{"id":"3f0c0000-0000-4000-8000-000000000001"}})";
    CannedServer peer(httpReply(200, "application/json", session));
    const Session held = heldSession(QStringLiteral("old-access-token-value"), QStringLiteral("old-refresh-token"));
    QStringList log;
    auto firstStore = std::make_shared<InMemorySessionStore>(held);
    auto secondStore = std::make_shared<InMemorySessionStore>(held);
    auto firstOptions = optionsFor(peer.url(), &log);
    firstOptions.sessionStore = firstStore;
    auto secondOptions = optionsFor(peer.url(), &log);
    secondOptions.sessionStore = secondStore;
    SupabaseClient first(firstOptions);
    SupabaseClient second(secondOptions);
    ASSERT_TRUE(runTask(first.auth().restoreSession()));
    ASSERT_TRUE(runTask(second.auth().restoreSession()));

    auto a = first.auth().refreshSession();
    auto b = second.auth().refreshSession();
    auto c = first.auth().refreshSession();
    const auto ra = runTask(std::move(a));
    const auto rb = runTask(std::move(b));
    const auto rc = runTask(std::move(c));
    ASSERT_TRUE(ra.ok() && rb.ok() && rc.ok());
    EXPECT_EQ(peer.heads().size(), 1);
    EXPECT_TRUE(peer.heads().first().contains("grant_type=refresh_token"));
    for (const auto* store : {firstStore.get(), secondStore.get()}) {
        EXPECT_EQ(store->stored()->refreshToken, QStringLiteral("new-refresh-token"));
        EXPECT_EQ(store->saveCount(), 1);
    }
    EXPECT_EQ(first.auth().accessToken(), QStringLiteral("new-access-token-value"));
    EXPECT_EQ(second.auth().accessToken(), QStringLiteral("new-access-token-value"));
}

} // namespace

namespace {

// Only the auth service's answer that the account does not exist (403
// "user_not_found", in either error shape) counts as a deleted account;
// other refusals, other statuses and malformed bodies do not.
TEST(ClientRobustness, OnlyTheUserNotFoundAnswerMeansADeletedAccount)
{
    const struct {
        int status;
        QByteArray body;
        bool deleted;
    } cases[] = {
        {403, R"({"code":"user_not_found","message":"User from sub claim in JWT does not exist"})", true},
        {403, R"({"code":403,"error_code":"user_not_found","msg":"User from sub claim in JWT does not exist"})", true},
        {403, R"({"code":"session_not_found","message":"Session from session_id claim in JWT does not exist"})", false},
        {403, R"({"code":"bad_jwt","message":"invalid JWT"})", false},
        {400, R"({"code":"user_not_found","message":"wrong status"})", false},
        {404, R"({"code":"user_not_found"})", false},
        {403, R"({"code":["user_not_found"]})", false},
        {403, "user_not_found", false},
        {403, "", false},
    };
    for (const auto& c : cases) {
        CannedServer peer(httpReply(c.status, "application/json", c.body));
        QStringList log;
        const Session held = heldSession(QStringLiteral("held-access-token-value"), QStringLiteral("held-refresh-token"));
        auto options = optionsFor(peer.url(), &log);
        options.sessionStore = std::make_shared<InMemorySessionStore>(held);
        SupabaseClient client(options);
        ASSERT_TRUE(runTask(client.auth().restoreSession()));
        int deleted = 0;
        QObject::connect(&client.auth(), &AuthClient::userDeleted, [&] { ++deleted; });
        const auto fetched = runTask(client.auth().fetchUser());
        EXPECT_FALSE(fetched.ok()) << c.body.toStdString();
        EXPECT_EQ(deleted, c.deleted ? 1 : 0) << c.status << " " << c.body.toStdString();
        // The session stays: the caller decides what a deleted account means.
        EXPECT_TRUE(client.auth().isSignedIn()) << c.body.toStdString();
        if (c.status == 403) {
            // Sign-out ends the local session either way, telling first.
            EXPECT_TRUE(runTask(client.auth().signOut()).ok()) << c.body.toStdString();
            EXPECT_EQ(deleted, c.deleted ? 2 : 0) << c.body.toStdString();
            EXPECT_FALSE(client.auth().isSignedIn());
        }
    }
}

} // namespace
