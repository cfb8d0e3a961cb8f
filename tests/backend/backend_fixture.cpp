/*
 * Starts a local backend server for a test, builds clients that talk to it, and seeds users,
 * conversations and messages through the same client API the tests exercise. Clients from
 * makeClient share two collections on the fixture: a log hook appends to logLines, and sign-in and
 * refresh signals add tokens to secrets. TearDown compares the two, so a client must be built
 * through options and watched for its output and tokens to take part. The seeding helpers build on
 * each other: signUpUser supplies the ids createConversation needs, and its result feeds
 * insertTextMessage.
 */
#include "tests/backend/backend_fixture.h"

#include "tests/support/wait.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QUuid>

#include <iostream>

namespace yorv::test {

using namespace yorv::backend;

// GoogleTest skips the test body after a skip or a fatal failure here but still calls TearDown, so
// TearDown has to cope with a server that never started and with empty collections.
void BackendFixture::SetUp()
{
    if (!QFileInfo(LocalBackendProcess::programPath()).isExecutable()) {
        GTEST_SKIP() << "yorv_local_backend is not built";
    }
    ASSERT_TRUE(server.start(serverArguments())) << server.errorText().toStdString();
    secrets.insert(server.anonKey());
}

void BackendFixture::TearDown()
{
    // The dump runs before the secret checks, so a failure found only by those checks prints just
    // the offending line rather than the whole log.
    if (HasFailure()) {
        for (const QString& line : std::as_const(logLines))
            std::cerr << "  client log: " << line.toStdString() << '\n';
    }
    for (const QString& line : std::as_const(logLines)) {
        // This prefix check also catches tokens that were never added to secrets, such as one from
        // a client nobody watched.
        EXPECT_FALSE(line.contains(QStringLiteral("eyJ"))) << "JWT-shaped text logged: " << line.toStdString();
        for (const QString& secret : std::as_const(secrets)) {
            // Short values are skipped because an empty one would match every line. Comparing 12
            // characters from each end also catches a shortened token; a secret of 8 to 11
            // characters is compared whole, since left and right then return all of it.
            if (secret.size() >= 8) {
                EXPECT_FALSE(line.contains(secret.left(12)) || line.contains(secret.right(12)))
                    << "secret logged: " << line.toStdString();
            }
        }
    }
}

SupabaseOptions BackendFixture::options(std::shared_ptr<SessionStore> store)
{
    SupabaseOptions options;
    options.url = QUrl(server.url());
    options.anonKey = server.anonKey();
    options.requestTimeout = std::chrono::milliseconds(15000);
    options.realtimeReplyTimeout = std::chrono::milliseconds(10000);
    options.reconnectDelays = {std::chrono::milliseconds(100), std::chrono::milliseconds(300)};
    options.sessionStore = std::move(store);
    // The hook holds a raw pointer to the fixture, so a client made from these options must not
    // log after the fixture is gone.
    options.logHook = [this](LogLevel, const QString& line) { logLines.append(line); };
    return options;
}

void BackendFixture::watchSecrets(SupabaseClient& client)
{
    auto remember = [this](const Session& session) {
        secrets.insert(session.accessToken);
        secrets.insert(session.refreshToken);
    };
    // Using the auth client as context ends the connections with it. They must be made before the
    // first sign-in, or that session's tokens go unrecorded.
    QObject::connect(&client.auth(), &AuthClient::signedIn, &client.auth(), remember);
    QObject::connect(&client.auth(), &AuthClient::tokenRefreshed, &client.auth(), remember);
}

std::unique_ptr<SupabaseClient> BackendFixture::makeClient(std::shared_ptr<SessionStore> store)
{
    auto client = std::make_unique<SupabaseClient>(options(std::move(store)));
    watchSecrets(*client);
    return client;
}

QString BackendFixture::uniqueName(const QString& prefix)
{
    // The number lies between 0 and 99999999, so a clash is unlikely but not impossible. The
    // prefix must hold no marker such as %1, because the second arg call scans the text produced
    // by the first.
    return QStringLiteral("%1%2").arg(prefix).arg(QRandomGenerator::global()->bounded(100000000));
}

QString BackendFixture::newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString BackendFixture::utcNow()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

// Expectations are used instead of assertions because a fatal assertion cannot return from a
// function with a result. After a failed sign-up the user comes back with an empty id and the test
// is already marked as failed.
TestUser BackendFixture::signUpUser(const QString& prefix)
{
    TestUser user;
    user.store = std::make_shared<InMemorySessionStore>();
    user.client = makeClient(user.store);
    user.username = uniqueName(prefix);
    user.email = user.username.toLower() + QStringLiteral("@yorv.chat");
    user.password = QStringLiteral("correct horse");
    const auto session = runTask(user.client->auth().signUp(
        user.email, user.password, QJsonObject{{QStringLiteral("username"), user.username}}));
    EXPECT_TRUE(session.ok()) << session.error().toString().toStdString();
    if (session.ok())
        user.id = session->user.id;
    return user;
}

QString BackendFixture::createConversation(const TestUser& a, const TestUser& b)
{
    const auto created = runTask(a.api()
                                     .from(QStringLiteral("conversations"))
                                     .insert(QJsonObject{{QStringLiteral("is_group"), false},
                                                         {QStringLiteral("name"), QJsonValue::Null}})
                                     .select(QStringLiteral("id"))
                                     .single()
                                     .execute());
    EXPECT_TRUE(created.ok()) << created.error().toString().toStdString();
    if (!created.ok())
        return {};
    const QString id = created->object().value(QStringLiteral("id")).toString();
    // Both rows go in one request sent as user a, so b needs no call of its own. If it fails, the
    // failure is recorded but the conversation id is still returned.
    const auto participants = runTask(
        a.api()
            .from(QStringLiteral("participants"))
            .insert(QJsonArray{QJsonObject{{QStringLiteral("conversation_id"), id}, {QStringLiteral("user_id"), a.id}},
                               QJsonObject{{QStringLiteral("conversation_id"), id}, {QStringLiteral("user_id"), b.id}}})
            .execute());
    EXPECT_TRUE(participants.ok()) << participants.error().toString().toStdString();
    return id;
}

QJsonObject BackendFixture::insertTextMessage(const TestUser& sender, const QString& conversationId,
                                              const QString& messageId)
{
    // An empty messageId gets a fresh UUID; passing one lets a test know the id beforehand or
    // reuse it. The content column stays empty because the row is marked as encrypted and carries
    // its text in encrypted_content.
    const QJsonObject row{{QStringLiteral("id"), messageId.isEmpty() ? newUuid() : messageId},
                          {QStringLiteral("conversation_id"), conversationId},
                          {QStringLiteral("sender_id"), sender.id},
                          {QStringLiteral("content"), QString()},
                          {QStringLiteral("encrypted_content"), QStringLiteral("Y2lwaGVydGV4dA==")},
                          {QStringLiteral("encryption_metadata"),
                           QJsonObject{{QStringLiteral("encrypted"), true}, {QStringLiteral("iv"), QStringLiteral("aXY=")}}},
                          {QStringLiteral("is_encrypted"), true},
                          {QStringLiteral("message_type"), QStringLiteral("text")},
                          {QStringLiteral("status"), QStringLiteral("sent")}};
    const auto stored = runTask(
        sender.api().from(QStringLiteral("messages")).insert(row).select().single().execute());
    EXPECT_TRUE(stored.ok()) << stored.error().toString().toStdString();
    return stored.ok() ? stored->object() : QJsonObject{};
}

} // namespace yorv::test
