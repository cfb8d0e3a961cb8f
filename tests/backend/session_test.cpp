/*
 * Checks how the client turns an auth answer into a session, stores it and masks secrets in text,
 * then checks what a realtime channel sends when it joins. The session tests start from one JSON
 * text and remove or replace single keys, so a failure points at that key. Parsing reports failure
 * through a result object, so ok() is asserted before the value is read, or valueOrThrow() ends
 * the test. The coroutine calls of the store are run to their end with QCoro::waitFor.
 */
#include "backend/auth/session.h"
#include "backend/auth/session_store.h"
#include "backend/core/client_context.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/supabase_client.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <limits>

using namespace yorv::backend;

namespace {

// The complete answer from which the other cases are cut. It carries both expires_in and
// expires_at, so a test that wants the derived expiry has to remove or spoil expires_at first.
const QByteArray kSessionJson = R"({"access_token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln","token_type":"bearer",
  "expires_in":3600,"expires_at":1767225600,"refresh_token":"r3fr3sh-t0ken-value",
  "user":{"id":"3f0c0000-0000-4000-8000-000000000001","email":"alice@chat.example","phone":"",
          "user_metadata":{"username":"Alice"},"app_metadata":{"provider":"email","providers":["email"]},
          "identities":[{"provider":"email"}]}})";

TEST(ClientSession, ReadsSessionJson)
{
    const auto session = Session::fromJson(QJsonDocument::fromJson(kSessionJson).object());
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session->refreshToken, QStringLiteral("r3fr3sh-t0ken-value"));
    EXPECT_EQ(session->expiresAt, 1767225600);
    EXPECT_EQ(session->user.username(), QStringLiteral("Alice"));
    EXPECT_EQ(session->user.identities.size(), 1);
}

TEST(ClientSession, DerivesExpiresAtAndDetectsExpiry)
{
    QJsonObject object = QJsonDocument::fromJson(kSessionJson).object();
    object.remove(QStringLiteral("expires_at"));
    // A fixed now keeps the arithmetic exact: without expires_at the expiry is 1000000 + 3600 =
    // 1003600. At now 3600 s are left, more than the 60 s asked about; 3550 s later 50 s are left,
    // so the answer turns to true.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1000000, Qt::UTC);
    const auto session = Session::fromJson(object, now);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session->expiresAt, 1000000 + 3600);
    EXPECT_FALSE(session->expiresWithin(std::chrono::seconds(60), now));
    EXPECT_TRUE(session->expiresWithin(std::chrono::seconds(60), now.addSecs(3550)));
}

TEST(ClientSession, AnswersWithoutASessionAreRefused)
{
    const QJsonObject full = QJsonDocument::fromJson(kSessionJson).object();
    for (const char* key : {"access_token", "refresh_token", "expires_in", "user"}) {
        // A new copy in every round, so exactly one key is missing at a time.
        QJsonObject object = full;
        object.remove(QLatin1String(key));
        EXPECT_FALSE(Session::fromJson(object).ok()) << key;
    }
    // A bare user, as sign-up answers when confirmation is required.
    EXPECT_FALSE(Session::fromJson(full.value(QStringLiteral("user")).toObject()).ok());
    QJsonObject wrongType = full;
    // The digits are right but the JSON type is a string, and a string is not converted.
    wrongType.insert(QStringLiteral("expires_in"), QStringLiteral("3600"));
    EXPECT_FALSE(Session::fromJson(wrongType).ok());
    // Numbers no integer can hold are refused, not cast.
    for (double bad : {1e300, -1.0, 3600.5, std::numeric_limits<double>::infinity()}) {
        // The number goes into the object directly, since JSON text has no way to write infinity.
        // 3600.5 is refused for its fraction and -1 for its sign, not for their size.
        QJsonObject outOfRange = full;
        outOfRange.insert(QStringLiteral("expires_in"), bad);
        EXPECT_FALSE(Session::fromJson(outOfRange).ok()) << bad;
    }
    // A bad "expires_at" falls back to now + expires_in.
    QJsonObject badExpiry = full;
    badExpiry.insert(QStringLiteral("expires_at"), 1e300);
    // The same instant goes to the parser and into the expectation; a second reading of the clock
    // could already be a second later.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto session = Session::fromJson(badExpiry, now);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session->expiresAt, now.toSecsSinceEpoch() + session->expiresIn);
}

TEST(ClientSession, SerializeRoundTrip)
{
    const auto session = Session::fromJson(QJsonDocument::fromJson(kSessionJson).object());
    ASSERT_TRUE(session.ok());
    // The copy is compared with the first session, not with literals, so the check is that these
    // fields survive the way out and back.
    const auto back = Session::deserialize(session->serialize());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->accessToken, session->accessToken);
    EXPECT_EQ(back->refreshToken, session->refreshToken);
    EXPECT_EQ(back->expiresAt, session->expiresAt);
    EXPECT_EQ(back->user.id, session->user.id);
    EXPECT_EQ(back->user.username(), QStringLiteral("Alice"));
    EXPECT_FALSE(Session::deserialize("{broken").ok());
}

TEST(ClientInMemorySessionStore, SaveLoadClear)
{
    InMemorySessionStore store;
    // An empty store answers with no session, which reads as false here; clear() has to bring the
    // store back to this state.
    EXPECT_FALSE(QCoro::waitFor(store.load()));
    const auto session = Session::fromJson(QJsonDocument::fromJson(kSessionJson).object()).valueOrThrow();
    EXPECT_TRUE(QCoro::waitFor(store.save(session)).ok());
    const auto loaded = QCoro::waitFor(store.load());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->refreshToken, session.refreshToken);
    EXPECT_TRUE(QCoro::waitFor(store.clear()).ok());
    EXPECT_FALSE(QCoro::waitFor(store.load()));
}

TEST(ClientRedaction, MasksKeysTokensAndJwtShapes)
{
    SupabaseOptions options;
    options.url = QUrl(QStringLiteral("http://127.0.0.1:9"));
    options.anonKey = QStringLiteral("sb_publishable_abcdefghijkl");
    detail::ClientContext context(options);
    const QString text = context.redact(
        QStringLiteral("key sb_publishable_abcdefghijkl jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln "
                       "url ws://h/realtime/v1/websocket?apikey=secretvalue&vsn=1.0.0 refresh_token=abc123"));
    // Looks for the tail of the key, so the masked text may still show the prefix but not the part
    // that tells keys apart.
    EXPECT_FALSE(text.contains(QStringLiteral("abcdefghijkl")));
    EXPECT_FALSE(text.contains(QStringLiteral("eyJ")));
    EXPECT_FALSE(text.contains(QStringLiteral("secretvalue")));
    EXPECT_FALSE(text.contains(QStringLiteral("abc123")));
    // Masking the apikey value has to stop at the ampersand, so that the parameter after it stays
    // readable.
    EXPECT_TRUE(text.contains(QStringLiteral("vsn=1.0.0")));
}

TEST(ClientRealtimeChannelPayload, JoinPayloadShape)
{
    SupabaseOptions options;
    options.url = QUrl(QStringLiteral("https://ref.supabase.co"));
    options.anonKey = QStringLiteral("anon-key-for-tests-only");
    SupabaseClient client(options);
    auto channel = client.channel(QStringLiteral("messages_u"));
    EXPECT_EQ(channel->topic(), QStringLiteral("realtime:messages_u"));
    // The realtime: prefix is added when absent and not doubled when present, so both spellings
    // lead to the same channel object.
    EXPECT_EQ(client.channel(QStringLiteral("realtime:messages_u")), channel);
    // One id gives one filter, and the two bindings registered for it make the 2 counted below. If
    // no filter came back, the loop would not run and the count would be 0.
    for (const QString& filter : PostgresChangesBinding::inFilters(QStringLiteral("conversation_id"), {QStringLiteral("c1")})) {
        channel->onPostgresChanges({QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("messages"), filter}, {});
        channel->onPostgresChanges({QStringLiteral("UPDATE"), QStringLiteral("public"), QStringLiteral("messages"), filter}, {});
    }
    const QJsonObject payload = channel->joinPayload(QStringLiteral("tok"));
    const QJsonObject config = payload.value(QStringLiteral("config")).toObject();
    EXPECT_EQ(payload.value(QStringLiteral("access_token")).toString(), QStringLiteral("tok"));
    EXPECT_EQ(config.value(QStringLiteral("postgres_changes")).toArray().size(), 2);
    EXPECT_FALSE(config.value(QStringLiteral("private")).toBool());
    EXPECT_FALSE(config.value(QStringLiteral("broadcast")).toObject().value(QStringLiteral("self")).toBool());
    // The https scheme becomes wss, and the key and vsn travel in the query string.
    EXPECT_EQ(client.realtime().socketUrl().toString(QUrl::FullyEncoded),
              QStringLiteral("wss://ref.supabase.co/realtime/v1/websocket?apikey=anon-key-for-tests-only&vsn=1.0.0"));
}

} // namespace
