/*
 * Runs the handler for background pushes against a temporary database, a preferences file and an
 * in-memory secure storage, and judges it by the log lines it writes and the preferences it leaves
 * behind. The fixture puts its storages into the process-wide registry, where the handler finds
 * them, and each call to handle() builds a new handler and waits for it. Locks, backend client,
 * registry and log sink outlive a handler, so they are reset around each test and sometimes within
 * one. The tests at the end need none of this and call the label, filter and backoff functions
 * directly.
 */
#include "background/background_push_handler.h"
#include "backend/supabase_client.h"
#include "database/app_database.h"
#include "platform/platform_registry.h"
#include "platform/push_messaging.h"
#include "platform/secure_storage.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/in_memory_secure_storage.h"
#include "services/store/database_service.h"
#include "tests/support/scripted_http_server.h"
#include "utils/logger.h"
#include "utils/retry_with_backoff.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using yorv::platform::PlatformRegistry;

const QString kConversation = QStringLiteral("3f2a9c1e-0000-4000-8000-000000000001");
const QString kSender = QStringLiteral("7b1d2c3e-0000-4000-8000-000000000002");
const QString kUser = QStringLiteral("9c1d2c3e-0000-4000-8000-000000000003");

// Pads the number with zeros to 12 digits, so uuid(5) ends in 000000000005 and different numbers
// give different, well-formed ids.
QString uuid(int n) { return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')); }

class BackgroundPushHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath(QStringLiteral("preferences.json")));
        // The registry is shared by the whole process, so what another test provided has to go
        // before the new storages are put in.
        PlatformRegistry::instance().clear();
        PlatformRegistry::instance().provide<yorv::platform::Preferences>(m_preferences);
        // The backend the window left for background runs: nothing answers there.
        m_secure = std::make_shared<yorv::plugins::InMemorySecureStorage>();
        PlatformRegistry::instance().provide<yorv::platform::SecureStorage>(m_secure);
        useBackend(QStringLiteral("http://127.0.0.1:9"));
        // The lock table is static and outlives the handlers. All tests use the same conversation,
        // so a lock taken in the test before could turn this test's handler away.
        BackgroundPushHandler::conversationLockTimestamps().clear();
        // The sink captures this, so it must be taken away before the fixture is destroyed;
        // TearDown does that first.
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) { m_log << entry.message; });
    }

    void TearDown() override
    {
        Logger::setDeveloperLogSink(nullptr);
        yorv::backend::SupabaseClient::shutdown();
        PlatformRegistry::instance().clear();
    }

    // The next handler makes its backend client for this address.
    void useBackend(const QString& url)
    {
        // The client is shared by the process and made from the stored settings, so the old one
        // has to go before a new address can take effect.
        yorv::backend::SupabaseClient::shutdown();
        QCoro::waitFor(m_secure->write(QStringLiteral("supabase_url"), url));
        QCoro::waitFor(m_secure->write(QStringLiteral("supabase_anon_key"), QStringLiteral("anon")));
    }

    void handle(QVariantMap data, BackgroundPushSettings settings = BackgroundPushSettings())
    {
        // The settings parameter lets a test shorten retries and timeouts. Because waitFor returns
        // after the handler has ended, log and preferences can be checked right after the call.
        BackgroundPushHandler handler(m_service, std::move(settings));
        QCoro::waitFor(handler.handle(QStringLiteral("push-1"), std::move(data)));
    }

    static QVariantMap wake(const QString& messageId = QString())
    {
        // An empty messageId leaves the key out altogether, so such a wake-up gives the duplicate
        // check no id to compare and can be sent repeatedly.
        QVariantMap data{{QStringLiteral("type"), QStringLiteral("notification_trigger")},
                         {QStringLiteral("conversationId"), kConversation},
                         {QStringLiteral("senderId"), kSender},
                         {QStringLiteral("senderName"), QStringLiteral("Ann")}};
        if (!messageId.isEmpty())
            data.insert(QStringLiteral("messageId"), messageId);
        return data;
    }

    // Signed in as the window leaves it: the account in the preferences and
    // as the store's current user.
    void signIn()
    {
        m_preferences->setString(QStringLiteral("current_user_id"), kUser);
        QCoro::waitFor(m_service.initializeCurrentUser(QStringLiteral("Bob"), std::nullopt, kUser, QStringLiteral("bob")));
    }

    bool logged(const QString& prefix) const
    {
        // Compares the start of the line, so a variable ending such as an error text does not
        // matter. It searches everything collected since the last clear, so a check that a line is
        // absent needs m_log emptied first if an earlier step wrote it.
        return std::any_of(m_log.begin(), m_log.end(), [&](const QString& line) { return line.startsWith(prefix); });
    }

    // The order of these members matters. The directory must exist before the database takes its
    // path from it, and the service refers to the database; on destruction the service and the
    // database go before the directory is deleted.
    QTemporaryDir m_dir;
    AppDatabase m_database{m_dir.filePath(QStringLiteral("yorv_chat.db"))};
    DatabaseService m_service{m_database};
    std::shared_ptr<yorv::plugins::JsonPreferences> m_preferences;
    std::shared_ptr<yorv::plugins::InMemorySecureStorage> m_secure;
    QStringList m_log;
};

TEST_F(BackgroundPushHandlerTest, WithoutASignedInUserTheConversationWaitsForTheWindow)
{
    handle(wake());
    handle(wake());
    // Two wake-ups for one conversation leave a single entry, so the pending list holds no
    // duplicates.
    EXPECT_EQ(m_preferences->getStringList(QStringLiteral("pending_sync_conversations")), QStringList{kConversation});
    EXPECT_TRUE(logged(QStringLiteral("❌ No user ID found - user not logged in")));
    EXPECT_FALSE(m_preferences->containsKey(QStringLiteral("last_background_sync")));
}

// A push client that records the options its application core starts with.
class RecordingPush final : public yorv::platform::PushMessaging {
public:
    // Keeps the options in call order, so the length of the list is the number of starts. The
    // other calls answer with nothing, which is enough for the handler to go on.
    void initializeApp(const yorv::platform::PushAppOptions& options) override { started.append(options); }
    void registerBackgroundHandler(const QString&) override {}
    QCoro::Task<yorv::platform::PushPermission> requestPermission() override { co_return {}; }
    QCoro::Task<std::optional<QString>> getToken() override { co_return std::nullopt; }
    QCoro::Task<std::optional<yorv::platform::PushMessage>> getInitialMessage() override { co_return std::nullopt; }
    QList<yorv::platform::PushAppOptions> started;
};

// Each run starts its own push client from the deployment's options, before
// it looks at the message; a host without one goes on without it.
TEST_F(BackgroundPushHandlerTest, EachRunStartsThePushClientFromTheDeploymentsOptions)
{
    // The options are taken from the environment when the handler runs, so the variable has to be
    // set before the first call.
    qputenv("FIREBASE_PROJECT_ID", "yorv-test-project");
    auto push = std::make_shared<RecordingPush>();
    PlatformRegistry::instance().provide<yorv::platform::PushMessaging>(push);
    QVariantMap unknown = wake();
    unknown.insert(QStringLiteral("type"), QStringLiteral("something_else"));
    // The handler gives up on this type, yet its start is counted below, which shows that the push
    // client is started before the type is examined.
    handle(unknown);
    handle(wake());
    // Unset before the assertion, because a failed ASSERT leaves the test at once and the variable
    // would stay set for the tests that follow.
    qunsetenv("FIREBASE_PROJECT_ID");
    ASSERT_EQ(push->started.size(), 2);
    EXPECT_EQ(push->started.first().projectId, QStringLiteral("yorv-test-project"));
    EXPECT_FALSE(logged(QStringLiteral("📵 No push messaging in this process")));

    PlatformRegistry::instance().remove<yorv::platform::PushMessaging>();
    handle(wake());
    EXPECT_TRUE(logged(QStringLiteral("📵 No push messaging in this process - going on without it")));
    EXPECT_TRUE(logged(QStringLiteral("❌ No user ID found - user not logged in")));
}

TEST_F(BackgroundPushHandlerTest, AnUnknownTypeEndsTheHandler)
{
    QVariantMap data = wake();
    // Nothing but the type differs from a wake-up that, with no user signed in, would put the
    // conversation on the pending list. Its absence shows that the type is checked before the
    // user.
    data.insert(QStringLiteral("type"), QStringLiteral("something_else"));
    handle(data);
    EXPECT_TRUE(logged(QStringLiteral("⚠️ Unknown message type: something_else")));
    EXPECT_FALSE(m_preferences->containsKey(QStringLiteral("pending_sync_conversations")));
}

TEST_F(BackgroundPushHandlerTest, AWakeUpSeenBeforeIsSkippedAndOnlyTheLastHundredAreKept)
{
    signIn();
    QStringList seen;
    for (int i = 0; i < 100; ++i)
        seen << uuid(i);
    // Fills the list to its limit with the ids 0 to 99, so that one more id has to push one out.
    m_preferences->setStringList(QStringLiteral("processed_message_ids"), seen);

    handle(wake(uuid(5)));
    EXPECT_TRUE(logged(QStringLiteral("🚫 Duplicate message detected: ") + uuid(5)));

    handle(wake(uuid(100)));
    // Adding id 100 drops the oldest, id 0, which leaves 1 to 100: still 100 entries, with the new
    // one last. The id is recorded although no backend answers in this test.
    const QStringList kept = m_preferences->getStringList(QStringLiteral("processed_message_ids")).value_or(QStringList());
    ASSERT_EQ(kept.size(), 100);
    EXPECT_EQ(kept.first(), uuid(1));
    EXPECT_EQ(kept.last(), uuid(100));
}

TEST_F(BackgroundPushHandlerTest, AMissingOrMalformedConversationIdIsLoggedAndRecorded)
{
    signIn();
    // The empty string stands for a missing key; the other two are ids with path and quote
    // characters that do not have the form of a uuid.
    for (const QString& id : {QString(), QStringLiteral("../../etc"), QStringLiteral("x' OR 1=1 --")}) {
        // Log and stored error are emptied so that each round has to produce its own and cannot
        // pass on what the round before left.
        m_log.clear();
        m_preferences->remove(QStringLiteral("last_background_error"));
        QVariantMap data = wake(uuid(7));
        if (id.isEmpty())
            data.remove(QStringLiteral("conversationId"));
        else
            data.insert(QStringLiteral("conversationId"), id);
        // Without a messageId the later rounds cannot be skipped as repeats of the first, so each
        // id is really examined.
        data.remove(QStringLiteral("messageId"));
        handle(data);
        EXPECT_TRUE(logged(QStringLiteral("❌ Background handler error: "))) << id.toStdString();
        EXPECT_TRUE(m_preferences->getString(QStringLiteral("last_background_error")).value_or(QString()).startsWith(QStringLiteral("Error: ")));
        // Nothing outside came into a key of the preferences.
        for (const QString& key : m_preferences->keys())
            EXPECT_FALSE(key.contains(QStringLiteral(".."))) << key.toStdString();
    }
}

TEST_F(BackgroundPushHandlerTest, ALockYoungerThanThreeSecondsTurnsASecondHandlerAway)
{
    signIn();
    // The lock is put into the table directly, as if another handler had taken it a second ago.
    // That leaves about two seconds for this handler to meet it before it goes stale.
    BackgroundPushHandler::conversationLockTimestamps().insert(kConversation, QDateTime::currentDateTime().addSecs(-1));
    handle(wake(uuid(1)));
    EXPECT_TRUE(logged(QStringLiteral("🔒 LOCK: Conversation ") + kConversation));

    // A lock 3 s old is stale: this handler goes on (and fails to reach a
    // backend, so the conversation goes to the window's retry list).
    m_log.clear();
    // The clock moves on before the handler looks, so the lock is at least 3 s old by then. The
    // wake-up carries a new message id, as a repeated one could be stopped as a duplicate before
    // the lock matters.
    BackgroundPushHandler::conversationLockTimestamps().insert(kConversation, QDateTime::currentDateTime().addSecs(-3));
    BackgroundPushHandlerTest::handle(wake(uuid(2)));
    EXPECT_FALSE(logged(QStringLiteral("🔒 LOCK: Conversation ")));
    EXPECT_TRUE(logged(QStringLiteral("🔓 LOCK ACQUIRED: Processing conversation ") + kConversation));
}

TEST_F(BackgroundPushHandlerTest, WithoutBackendSettingsAnywhereTheHandlerFails)
{
    signIn();
    yorv::backend::SupabaseClient::shutdown();
    // The key stays in the storage and just the address is missing, so the error has to name
    // SUPABASE_URL.
    QCoro::waitFor(m_secure->remove(QStringLiteral("supabase_url")));
    handle(wake(uuid(3)));
    EXPECT_TRUE(logged(QStringLiteral("❌ Background handler error: "))) << m_log.join(u'\n').toStdString();
    EXPECT_TRUE(m_preferences->getString(QStringLiteral("last_background_error")).value_or(QString()).contains(QStringLiteral("SUPABASE_URL")));
    // The settings are needed before the lock is taken, so this failure leaves the conversation
    // free for the next handler.
    EXPECT_FALSE(logged(QStringLiteral("🔓 LOCK ACQUIRED")));
}

TEST_F(BackgroundPushHandlerTest, TheSyncRetryFilterDecidesOnTheKindOfFailure)
{
    // The store is the user's: a failed run leaves the conversation for its window.
    signIn();
    // One kind of failure: what the server replies, how the log line must begin, and how many sync
    // requests must arrive.
    struct Case {
        const char* name;
        yorv::test::ScriptedHttpServer::Reply reply;
        QString line;
        int attempts;
    };
    const auto json = [](int status, const QByteArray& body) {
        yorv::test::ScriptedHttpServer::Reply reply{status, body};
        return reply;
    };
    // The server holds this request without answering, so it is the time limit of the attempt that
    // ends it.
    yorv::test::ScriptedHttpServer::Reply hung;
    hung.hold = true;
    // A 5xx answer and a timeout may pass, so all 3 attempts are used. A 401 or 404 would come
    // back the same, so one request is enough.
    const Case cases[] = {
        {"server_fault", json(503, R"({"error":"busy"})"), QStringLiteral("🚨 SERVER ERROR: Supabase returned 5xx error - "), 3},
        {"refused_token", json(401, R"({"message":"nope"})"), QStringLiteral("🔐 AUTH ERROR: Token might be invalid (401) - "), 1},
        {"other_status", json(404, R"({"error":"no such function"})"), QStringLiteral("❌ SUPABASE ERROR: "), 1},
        {"no_answer_in_time", hung, QStringLiteral("⏰ TIMEOUT ERROR: "), 3},
    };
    BackgroundPushSettings settings;
    // Three attempts with 1 ms between them and no random part, which keeps the count exact and
    // the test short. With 300 ms per attempt the hanging case takes about 3 x 300 = 900 ms.
    settings.sync = RetryOptions{3, std::chrono::milliseconds(1), 0.0, std::chrono::milliseconds(1)};
    settings.syncAttemptTimeout = std::chrono::milliseconds(300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        // The rounds use the same conversation and follow within 3 s, so a lock left by the round
        // before would stop the handler before it sends a request.
        BackgroundPushHandler::conversationLockTimestamps().clear();
        yorv::test::ScriptedHttpServer server;
        int syncCalls = 0;
        server.setHandler([&](const yorv::test::ScriptedHttpServer::Request& request) {
            // Counts sync requests alone, because the handler may ask this server for other
            // things, which get the same reply and must not change the number of attempts.
            syncCalls += request.path.endsWith("/functions/v1/sync-messages") ? 1 : 0;
            return c.reply;
        });
        useBackend(server.url(QString()).toString());
        handle(wake(), settings);
        EXPECT_TRUE(logged(c.line)) << m_log.join(u'\n').toStdString();
        EXPECT_EQ(syncCalls, c.attempts);
        EXPECT_TRUE(logged(QStringLiteral("❌ Wake signal sync failed: ")));
        // The preferences are not reset between rounds, so four failed runs must still leave a
        // single entry.
        EXPECT_EQ(m_preferences->getStringList(QStringLiteral("pending_sync_conversations")), QStringList{kConversation});
    }
}

TEST(BackgroundPushLabelsTest, KindsGiveTheirLabels)
{
    // An empty immediate label means that the kind alone does not settle the text to show.
    struct Case {
        QString kind;
        std::optional<QString> immediate;
        QString noConversations;
        QString failedSync;
    };
    // The three functions do not agree for every kind: video has its own label in two of them but
    // falls back to New message after a failed sync, and text has no immediate label at all.
    const Case cases[] = {
        {QStringLiteral("voice"), QStringLiteral("🎤 Voice message"), QStringLiteral("🎤 Voice message"), QStringLiteral("🎤 Voice message")},
        {QStringLiteral("audio"), QStringLiteral("🎤 Voice message"), QStringLiteral("🎤 Voice message"), QStringLiteral("🎤 Voice message")},
        {QStringLiteral("image"), QStringLiteral("📷 Photo"), QStringLiteral("📷 Photo"), QStringLiteral("📷 Photo")},
        {QStringLiteral("video"), QStringLiteral("🎬 Video"), QStringLiteral("🎬 Video"), QStringLiteral("New message")},
        {QStringLiteral("file"), QStringLiteral("📄 Document"), QStringLiteral("📄 Document"), QStringLiteral("📄 Document")},
        {QStringLiteral("text"), std::nullopt, QStringLiteral("New message"), QStringLiteral("New message")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BackgroundPushHandler::immediateLabel(c.kind), c.immediate) << c.kind.toStdString();
        EXPECT_EQ(BackgroundPushHandler::noConversationsLabel(c.kind), c.noConversations) << c.kind.toStdString();
        EXPECT_EQ(BackgroundPushHandler::failedSyncLabel(c.kind), c.failedSync) << c.kind.toStdString();
    }
    // A text message with an empty body falls back to New message, so the notification is not
    // blank.
    EXPECT_EQ(BackgroundPushHandler::bodyFor(NewMessageEntry{{}, QStringLiteral("text"), QString(), {}, {}, {}}),
              QStringLiteral("New message"));
}

// What the backend answers about messages stored earlier: only an exact
// "sent" for an id that was asked about sends an acknowledgement again.
TEST(StillSentTest, OnlyAnExactSentForAnIdAskedAboutCounts)
{
    const QString asked = uuid(1);
    const QString other = uuid(2);
    // A single stored message, so the other id counts as one that was not asked about, even when
    // its status is sent.
    const QList<NewMessageEntry> storedBefore{NewMessageEntry{asked, QStringLiteral("text"), QStringLiteral("hi"), kSender, {}, {}}};
    // Tells a missing key from a null one: Undefined leaves the key out, while Null is written as
    // a value.
    const auto row = [](const QJsonValue& id, const QJsonValue& status) {
        QJsonObject out;
        if (!id.isUndefined())
            out.insert(QStringLiteral("id"), id);
        if (!status.isUndefined())
            out.insert(QStringLiteral("status"), status);
        return out;
    };
    struct Case {
        const char* name;
        QJsonArray rows;
        bool again;
    };
    // The comparison is exact: other case, a trailing space or another JSON type does not count.
    // Two matching rows for the same id still give one entry, so a message is not acknowledged
    // twice.
    const Case cases[] = {
        {"still_sent", {row(asked, QStringLiteral("sent"))}, true},
        {"delivered", {row(asked, QStringLiteral("delivered"))}, false},
        {"read", {row(asked, QStringLiteral("read"))}, false},
        {"not_returned", {}, false},
        {"other_id_sent", {row(other, QStringLiteral("sent"))}, false},
        {"upper_case", {row(asked, QStringLiteral("SENT"))}, false},
        {"padded", {row(asked, QStringLiteral("sent "))}, false},
        {"status_null", {row(asked, QJsonValue::Null)}, false},
        {"status_number", {row(asked, 1)}, false},
        {"status_list", {row(asked, QJsonArray{QStringLiteral("sent")})}, false},
        {"status_missing", {row(asked, QJsonValue::Undefined)}, false},
        {"id_missing", {row(QJsonValue::Undefined, QStringLiteral("sent"))}, false},
        {"id_number", {row(7, QStringLiteral("sent"))}, false},
        {"row_not_an_object", {QStringLiteral("sent"), 42, QJsonValue::Null}, false},
        {"twice", {row(asked, QStringLiteral("sent")), row(asked, QStringLiteral("sent"))}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<NewMessageEntry> again = BackgroundPushHandler::stillSent(storedBefore, c.rows);
        // Has to stop the test on a wrong size, as first() must not be called on an empty list.
        ASSERT_EQ(again.size(), c.again ? 1 : 0);
        if (c.again) {
            EXPECT_EQ(again.first().id, asked);
        }
    }
}

TEST(BackoffTest, WaitsDoubleWithinTheirRandomBandAndStopAtTheMaximum)
{
    // The wait is the base doubled once per attempt: 2000 x 2 = 4000 after the first, 2000 x 4 =
    // 8000 after the second. The last argument picks the place in the random band, and 0.5 is its
    // middle, which changes nothing.
    const RetryOptions sync{3, std::chrono::milliseconds(2000), 0.25, std::chrono::milliseconds(10000)};
    EXPECT_EQ(backoffDelay(sync, 1, 0.5).count(), 4000);
    EXPECT_EQ(backoffDelay(sync, 2, 0.5).count(), 8000);
    // With a share of 0.25 the band around 4000 runs from 4000 x 0.75 = 3000 to 4000 x 1.25 =
    // 5000.
    EXPECT_EQ(backoffDelay(sync, 1, 0.0).count(), 3000);
    EXPECT_EQ(backoffDelay(sync, 1, 1.0).count(), 5000);
    // Doubling would give 16000 here, so the maximum of 10000 applies.
    EXPECT_EQ(backoffDelay(sync, 3, 0.5).count(), 10000);
    const RetryOptions ack{5, std::chrono::milliseconds(2000), 0.25, std::chrono::milliseconds(8000)};
    // The maximum also holds at the upper end of the band: 2000 x 16 x 1.25 = 40000 is cut to
    // 8000, and the random part does not lift it above that.
    EXPECT_EQ(backoffDelay(ack, 4, 1.0).count(), 8000);
}

} // namespace
