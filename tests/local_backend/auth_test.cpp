/*
 * Drives the backend's auth endpoints over HTTP and checks the sessions, tokens and error bodies
 * they return, then checks that the function endpoints respect the end of a session. The AuthTest
 * cases each get a server of their own from the fixture's SetUp, so accounts and sessions don't
 * carry over between tests. Within a test the order of calls matters, because refreshing and
 * logging out change what the earlier tokens can still do. The last test starts a backend process
 * directly, without the fixture.
 */
#include "backend_fixture.h"

#include "tests/support/wait.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include <chrono>
#include <functional>

namespace yorv::test {
namespace {

// Reads the middle part of a token without checking its signature. A string that doesn't split
// into three parts gives an empty object, so the expectations on its claims fail instead of the
// parsing.
QJsonObject jwtClaims(const QString& token)
{
    const QStringList parts = token.split(u'.');
    if (parts.size() != 3)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding))
        .object();
}

class AuthTest : public BackendTest {
protected:
    // A short reuse interval keeps the rotation test fast.
    QStringList serverArguments() const override { return {"--refresh-reuse-interval", "1"}; }

    // The refresh token in the body is the only proof of the user here; authPost sends no bearer
    // token.
    HttpReply refresh(const QString& token)
    {
        return authPost("/token?grant_type=refresh_token", QJsonObject{{"refresh_token", token}});
    }
};

// Signs up with a mixed-case address and follows it through the answer: the user object, the
// claims in the access token and the session's expiry must all agree with each other.
TEST_F(AuthTest, SignUpReturnsSessionWithClaimsAndLowerCasedEmail)
{
    const HttpReply reply = authPost("/signup", QJsonObject{{"email", "Alice@Chat.Example"},
                                                            {"password", "secret123"},
                                                            {"data", QJsonObject{{"username", "Alice"}}}});
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonObject session = reply.object();
    EXPECT_EQ(session.value("token_type").toString(), "bearer");
    EXPECT_EQ(session.value("expires_in").toInt(), 3600);
    EXPECT_FALSE(session.value("refresh_token").toString().isEmpty());
    const QJsonObject user = session.value("user").toObject();
    EXPECT_EQ(user.value("email").toString(), "alice@chat.example");
    EXPECT_EQ(user.value("user_metadata").toObject().value("username").toString(), "Alice");
    EXPECT_EQ(user.value("aud").toString(), "authenticated");
    EXPECT_EQ(user.value("phone").toString(), "");
    EXPECT_TRUE(user.value("created_at").toString().endsWith('Z'));

    const QJsonObject claims = jwtClaims(session.value("access_token").toString());
    EXPECT_EQ(claims.value("sub").toString(), user.value("id").toString());
    EXPECT_EQ(claims.value("role").toString(), "authenticated");
    EXPECT_EQ(claims.value("aud").toString(), "authenticated");
    // The issuer contains the server's address with its port, so it is built from the running
    // backend instead of being a constant.
    EXPECT_EQ(claims.value("iss").toString(), m_backend.url() + "/auth/v1");
    EXPECT_EQ(claims.value("aal").toString(), "aal1");
    EXPECT_FALSE(claims.value("session_id").toString().isEmpty());
    // JSON numbers are doubles, which hold whole seconds exactly. With iat at 1000, exp must be
    // 4600, and the session's expires_at must be the same 4600.
    const qint64 exp = static_cast<qint64>(claims.value("exp").toDouble());
    EXPECT_EQ(exp - static_cast<qint64>(claims.value("iat").toDouble()), 3600);
    EXPECT_EQ(static_cast<qint64>(session.value("expires_at").toDouble()), exp);

    // "Alice" and "alice" are one account.
    const HttpReply again = authPost("/signup", QJsonObject{{"email", "alice@chat.example"}, {"password", "secret123"}});
    EXPECT_EQ(again.status, 422);
    EXPECT_EQ(again.object().value("code").toString(), "user_already_exists");
    EXPECT_EQ(again.object().value("message").toString(), "User already registered");
}

// One refused request and the answer expected for it. The same status, code and message are
// checked in both error shapes, and name only labels a failure.
struct AuthErrorCase {
    const char* name;
    const char* path;
    QJsonObject body;
    int status;
    const char* code;
    const char* message;
};

TEST_F(AuthTest, ErrorAnswersInBothShapes)
{
    signUp("bob");
    const AuthErrorCase cases[] = {
        {"short password", "/signup", {{"email", "x@chat.example"}, {"password", "12345"}}, 422, "weak_password",
         "Password should be at least 6 characters."},
        {"empty password", "/signup", {{"email", "x@chat.example"}, {"password", ""}}, 400, "validation_failed",
         "Signup requires a valid password"},
        {"name with @", "/signup", {{"email", "a@b@chat.example"}, {"password", "secret123"}}, 400,
         "validation_failed", "Unable to validate email address: invalid format"},
        {"name with space", "/signup", {{"email", "a b@chat.example"}, {"password", "secret123"}}, 400,
         "validation_failed", "Unable to validate email address: invalid format"},
        {"wrong password", "/token?grant_type=password", {{"email", "bob@chat.example"}, {"password", "nope123"}},
         400, "invalid_credentials", "Invalid login credentials"},
        {"unknown user", "/token?grant_type=password", {{"email", "who@chat.example"}, {"password", "secret123"}},
         400, "invalid_credentials", "Invalid login credentials"},
        {"unknown refresh", "/token?grant_type=refresh_token", {{"refresh_token", "abcdefghijklmnopqrstuvwx"}}, 400,
         "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found"},
        {"malformed refresh", "/token?grant_type=refresh_token", {{"refresh_token", "short"}}, 400,
         "validation_failed", "Refresh token is not valid"},
    };
    // Each body is sent twice, once per shape, so a case must not leave anything behind that would
    // change the second answer. An accepted sign-up, for example, would make its repeat fail as a
    // duplicate.
    for (const AuthErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // With the version header, "code" is the text, such as "weak_password". Without it, "code"
        // is the number 422, the text moves to "error_code" and the message to "msg".
        const HttpReply modern = authPost(c.path, c.body, true);
        EXPECT_EQ(modern.status, c.status);
        EXPECT_EQ(modern.object().value("code").toString(), c.code);
        EXPECT_EQ(modern.object().value("message").toString(), c.message);
        const HttpReply legacy = authPost(c.path, c.body, false);
        EXPECT_EQ(legacy.status, c.status);
        EXPECT_EQ(legacy.object().value("code").toInt(), c.status);
        EXPECT_EQ(legacy.object().value("error_code").toString(), c.code);
        EXPECT_EQ(legacy.object().value("msg").toString(), c.message);
    }
    // A weak password also gets a list of reasons next to the usual fields. Three characters fall
    // under the minimum of six, so the list holds "length".
    const HttpReply weak = authPost("/signup", QJsonObject{{"email", "x@chat.example"}, {"password", "123"}});
    EXPECT_EQ(weak.object().value("weak_password").toObject().value("reasons").toArray(), QJsonArray{"length"});
}

// A client that lost the answer to a refresh may repeat it with the old token. Inside the interval
// it gets the refresh token already issued, not a further one. Both calls therefore have to fall
// within the interval set in serverArguments.
TEST_F(AuthTest, UsedTokenWithinReuseIntervalReturnsCurrentPair)
{
    const TestUser user = signUp("dave");
    const HttpReply first = refresh(user.refreshToken);
    ASSERT_EQ(first.status, 200);
    const QString current = first.object().value("refresh_token").toString();
    const HttpReply again = refresh(user.refreshToken);
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.object().value("refresh_token").toString(), current);
}

// Walks one session from use to its end, and tells apart three refusals: no token at all (401), a
// token that doesn't verify (403, bad_jwt) and a genuine token whose session is gone (403,
// session_not_found).
TEST_F(AuthTest, UserAndLogout)
{
    const TestUser user = signUp("erin");
    const HttpReply me = send("GET", "/auth/v1/user", {}, user.accessToken);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.object().value("id").toString(), user.id);

    const HttpReply noBearer = send("GET", "/auth/v1/user", {}, {}, {{"X-Supabase-Api-Version", "2024-01-01"}});
    EXPECT_EQ(noBearer.status, 401);
    EXPECT_EQ(noBearer.object().value("code").toString(), "no_authorization");

    // A signature character whose bits all count, changed: a token that ends
    // in "xx" already, or differs only in the last character's unused bits,
    // would still verify.
    QString forged = user.accessToken;
    // An HS256 signature is 32 bytes, written as 43 characters. The first 42 carry six bits each,
    // 252 in all, so the last one carries only four. The last but one is therefore fully used, and
    // the choice between A and B makes sure that it really changes.
    forged[forged.size() - 2] = forged.at(forged.size() - 2) == u'A' ? u'B' : u'A';
    const HttpReply bad = send("GET", "/auth/v1/user", {}, forged, {{"X-Supabase-Api-Version", "2024-01-01"}});
    EXPECT_EQ(bad.status, 403);
    EXPECT_EQ(bad.object().value("code").toString(), "bad_jwt");
    EXPECT_TRUE(bad.object().value("message").toString().startsWith(
        "invalid JWT: unable to parse or verify signature, "));

    const HttpReply out = send("POST", "/auth/v1/logout?scope=local", {}, user.accessToken);
    EXPECT_EQ(out.status, 204);
    EXPECT_TRUE(out.body.isEmpty());
    // The access token is the same one that worked above and hasn't been altered, so only the
    // logout can explain the refusal.
    const HttpReply gone = send("GET", "/auth/v1/user", {}, user.accessToken, {{"X-Supabase-Api-Version", "2024-01-01"}});
    EXPECT_EQ(gone.status, 403);
    EXPECT_EQ(gone.object().value("code").toString(), "session_not_found");
    EXPECT_EQ(gone.object().value("message").toString(), "Session from session_id claim in JWT does not exist");
    // This refresh token was never used before, so its refusal comes from the ended session and
    // not from the reuse rule.
    const HttpReply refreshAfter = refresh(user.refreshToken);
    EXPECT_EQ(refreshAfter.object().value("code").toString(), "session_not_found");
}

// A token outlives its session until it expires; the functions ask whether
// the session stands, as the hosted ones do through the auth server.
TEST_F(AuthTest, TheFunctionsRefuseTheTokenOfASessionThatHasEnded)
{
    // The peer sends the messages in each round and keeps its own session throughout, which the
    // last request of the test depends on.
    const TestUser peer = signUp("peer");
    struct Case {
        const char* name;
        // Ends the session of `user`'s token; gives the user's token of
        // another session that must keep working, or none.
        std::function<QString(const TestUser&)> end;
    };
    // Opens a further session for the same account. It relies on signUp registering "secret123"
    // when it is given no password.
    const auto signIn = [this](const TestUser& user) {
        return authPost("/token?grant_type=password", QJsonObject{{"email", user.email}, {"password", "secret123"}})
            .object()
            .value("access_token")
            .toString();
    };
    const Case cases[] = {
        {"signed out on this device",
         [&](const TestUser& user) {
             // The second session is opened before the logout, so that the test can show a local
             // logout leaves it alone.
             const QString other = signIn(user);
             EXPECT_EQ(send("POST", "/auth/v1/logout?scope=local", {}, user.accessToken).status, 204);
             return other;
         }},
        {"signed out everywhere",
         [&](const TestUser& user) {
             // This session is opened only so that there is more than one to end. Its token is
             // dropped, because a global logout leaves none that should keep working.
             signIn(user);
             EXPECT_EQ(send("POST", "/auth/v1/logout?scope=global", {}, user.accessToken).status, 204);
             return QString();
         }},
        {"signed out by another device",
         [&](const TestUser& user) {
             const QString other = signIn(user);
             // The request is made with the other session's token. The scope "others" spares the
             // caller's session and ends the rest, which includes the one under test.
             EXPECT_EQ(send("POST", "/auth/v1/logout?scope=others", {}, other).status, 204);
             return other;
         }},
        {"its refresh chain revoked by a reuse",
         [&](const TestUser& user) {
             // Two refreshes move the chain on, each with the newest token, so the first token
             // ends up two steps behind the current one when it is presented again.
             const HttpReply next = refresh(user.refreshToken);
             EXPECT_EQ(next.status, 200);
             EXPECT_EQ(refresh(next.object().value("refresh_token").toString()).status, 200);
             // Past the reuse interval, the first token again revokes the session.
             EXPECT_TRUE(waitUntil([&] {
                 return refresh(user.refreshToken).object().value("code").toString() == u"refresh_token_already_used";
             }));
             return QString();
         }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round ends sessions, so it starts with a new account: ended1, ended2 and so on.
        const TestUser user = signUp(QStringLiteral("ended%1").arg(++round));
        const QString conversation = createConversation(user, peer);
        // The message comes from the peer because the user will report it as delivered, which is
        // for the receiving side to do.
        const QString message = insertMessage(peer, conversation);
        const auto sync = [&](const QString& token) {
            return sendJson("POST", "/functions/v1/sync-messages",
                            QJsonObject{{"user_id", user.id}, {"conversation_ids", QJsonArray{conversation}},
                                        {"since_timestamp", "2020-01-01T00:00:00.000Z"}},
                            token);
        };
        const auto acknowledge = [&](const QString& token) {
            return sendJson("POST", "/functions/v1/update-message-status",
                            QJsonObject{{"updates", QJsonArray{QJsonObject{{"message_id", message}, {"status", "delivered"}}}}},
                            token);
        };
        // Shows that the token is accepted before its session ends. Without this, a 401 below
        // could have some other cause.
        ASSERT_EQ(sync(user.accessToken).status, 200);
        const QString stillLive = c.end(user);
        // Both functions must give the same body, in which "code" is the number 401 and not a text
        // as in the auth answers.
        for (const HttpReply& refused : {sync(user.accessToken), acknowledge(user.accessToken)}) {
            EXPECT_EQ(refused.status, 401) << refused.body.toStdString();
            EXPECT_EQ(refused.object(), (QJsonObject{{"code", 401}, {"message", "Invalid JWT"}}));
        }
        // The same user succeeds with the other session's token, so the refusal belongs to the
        // session and not to the account.
        if (!stillLive.isEmpty()) {
            EXPECT_EQ(sync(stillLive).status, 200);
            EXPECT_EQ(acknowledge(stillLive).status, 200);
        }
    }
    // A well-signed token naming no session of its user.
    const HttpReply stranger = sendJson("POST", "/functions/v1/sync-messages",
                                        QJsonObject{{"user_id", peer.id}, {"conversation_ids", QJsonArray{}},
                                                    {"since_timestamp", "2020-01-01T00:00:00.000Z"}},
                                        tokenFor(peer, 600));
    // tokenFor signs with the server's own secret and allows 600 seconds, so neither the signature
    // nor the expiry can be the reason. What is wrong is the random session_id.
    EXPECT_EQ(stranger.status, 401);
    // The same body with the peer's real token passes, which leaves the token as the only
    // difference.
    EXPECT_EQ(sendJson("POST", "/functions/v1/sync-messages",
                       QJsonObject{{"user_id", peer.id}, {"conversation_ids", QJsonArray{}},
                                   {"since_timestamp", "2020-01-01T00:00:00.000Z"}},
                       peer.accessToken)
                  .status,
              200);
}

// The last argument of send turns off the fixture's own apikey header, so the first request has
// none and the second has just the wrong one. Neither has a bearer token, yet the message is about
// the key, so the key is checked first.
TEST_F(AuthTest, ApiKeyIsRequired)
{
    const HttpReply missing = send("GET", "/auth/v1/user", {}, {}, {}, false);
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(missing.object().value("message").toString(), "No API key found in request");
    const HttpReply wrong = send("GET", "/auth/v1/user", {}, {}, {{"apikey", "not-a-key"}}, false);
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.object().value("message").toString(), "Invalid API key");
}

TEST_F(AuthTest, SecretIsOwnerOnlyAndSurvivesRestart)
{
    const QFileInfo secret(QDir(m_backend.dataDir()).filePath("jwt_secret"));
    ASSERT_TRUE(secret.exists());
    // The mask picks the read and write bits of group and others, and none may be set. Mode 0600
    // passes, while 0640 fails on ReadGroup.
    EXPECT_EQ(secret.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
    const TestUser user = signUp("frank");
    // Copied before the restart, since anonKey is asked again afterwards and the two must match.
    // Clients that hold the old key would otherwise be locked out.
    const QString key = m_backend.anonKey();
    ASSERT_TRUE(m_backend.restart());
    EXPECT_EQ(m_backend.anonKey(), key);
    // Signing in again shows that the account itself was kept on disk, not just the secret.
    const HttpReply signIn = authPost("/token?grant_type=password",
                                      QJsonObject{{"email", user.email}, {"password", "secret123"}});
    EXPECT_EQ(signIn.status, 200);
}

// Uses a process of its own because the option differs from the fixture's arguments. It checks
// that the program starts with it, listens on the loopback address and has created its database
// file.
TEST(LocalBackendProgram, ShortAccessTokenLifetime)
{
    LocalBackendProcess backend;
    ASSERT_TRUE(backend.start({"--access-token-lifetime", "5"})) << backend.errorText().toStdString();
    EXPECT_TRUE(backend.url().startsWith("http://127.0.0.1:"));
    EXPECT_TRUE(QFileInfo::exists(backend.databasePath()));
}

} // namespace
} // namespace yorv::test
