// Push-token registration and clearing against the local backend, with a
// push client of the test's own (a desktop has none).

#include "platform/platform_registry.h"
#include "platform/push_messaging.h"
#include "plugins/preferences/json_preferences.h"
#include "services/notifications/notification_service.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/test_client.h"
#include "tests/support/wait.h"
#include "utils/logger.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

using yorv::backend::QueryBuilder;
using yorv::backend::SupabaseClient;
using yorv::platform::PlatformRegistry;
using yorv::test::runTask;

// A push client that the tests drive by hand. The service takes it from the registry, the tests
// hold the same object through m_push, change its token and emit the streams of the base class
// themselves, as the platform would when a token is renewed or a notification is tapped.
class FixedPush final : public yorv::platform::PushMessaging {
public:
    // Public so that a test can swap it before it saves or emits a new one. The first eight
    // characters, "token-aa", are the ones the device identifier is expected to end with.
    QString token = QStringLiteral("token-aaaaaaaa-1");
    void initializeApp(const yorv::platform::PushAppOptions&) override {}
    void registerBackgroundHandler(const QString&) override {}
    QCoro::Task<yorv::platform::PushPermission> requestPermission() override
    {
        // Permission is granted at once, so no dialog stands between a test and the registration.
        co_return yorv::platform::PushPermission{QStringLiteral("authorized"), true, true, true};
    }
    // A copy: the token stays for the next read.
    QCoro::Task<std::optional<QString>> getToken() override { co_return std::optional<QString>(QString(token)); }
    QCoro::Task<std::optional<yorv::platform::PushMessage>> getInitialMessage() override
    {
        // Counted over the life of the test, across every service instance that uses this client,
        // so a second sign-in that asked again would show as 2.
        ++initialAsked;
        co_return initial;
    }
    // Empty unless a test sets it before initNotifications(): the program was then not started by
    // a notification.
    std::optional<yorv::platform::PushMessage> initial;
    int initialAsked = 0;
};

// Builds a message as the backend would address it. An empty argument leaves its key out of the
// data instead of storing an empty string, so messageFor({}, "sender-4") carries a sender_id but
// no conversation_id at all.
yorv::platform::PushMessage messageFor(const QString& conversationId, const QString& senderId,
                                       const QString& senderName = {})
{
    yorv::platform::PushMessage message;
    message.title = QStringLiteral("New message");
    message.body = QStringLiteral("You have a new message");
    if (!conversationId.isEmpty())
        message.data.insert(QStringLiteral("conversation_id"), conversationId);
    if (!senderId.isEmpty())
        message.data.insert(QStringLiteral("sender_id"), senderId);
    if (!senderName.isEmpty())
        message.data.insert(QStringLiteral("sender_name"), senderName);
    return message;
}

// Signs a new user up on a backend of the test's own and puts a service on top of a registry that
// holds just the preferences and the push client. The helpers read the two places a token is kept:
// the user's device rows and the profile.
class PushTokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test's body, though TearDown() still runs.
        ASSERT_TRUE(m_backend.start()) << m_backend.errorText().toStdString();
        yorv::test::initializeTestClient(m_backend.url(), m_backend.anonKey());
        // "u" and ten random hexadecimal digits; the Id128 form has no braces or dashes, so the
        // name also fits the mail address below.
        const QString name = QStringLiteral("u") + QUuid::createUuid().toString(QUuid::Id128).left(10);
        auto& client = SupabaseClient::instance();
        const QJsonObject metadata{{QStringLiteral("username"), name}};
        auto session = runTask(client.auth().signUp(name + QStringLiteral("@yorv.chat"), QStringLiteral("secret-pass"), metadata));
        ASSERT_TRUE(session.ok()) << session.error().toString().toStdString();
        m_userId = session->user.id;
        const QJsonObject profile{{QStringLiteral("id"), m_userId}, {QStringLiteral("username"), name},
                                  {QStringLiteral("display_name"), name}};
        const QueryBuilder insert = client.from(QStringLiteral("profiles")).insert(profile);
        // The profile has to exist before a token can be registered in it; profileToken() reads
        // this one row with single().
        ASSERT_TRUE(runTask(insert.execute()).ok());

        // The file lies in this test's temporary folder, so the first registration finds no device
        // identifier from an earlier test.
        m_preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath(QStringLiteral("preferences.json")));
        PlatformRegistry::instance().clear();
        PlatformRegistry::instance().provide<yorv::platform::Preferences>(m_preferences);
        m_push = std::make_shared<FixedPush>();
        PlatformRegistry::instance().provide<yorv::platform::PushMessaging>(m_push);
        // Comes after the registry is filled, so whatever the new service takes from it belongs to
        // this test.
        NotificationService::renewInstance();
    }

    void TearDown() override
    {
        // The service that worked with this test's registry and client is replaced before either
        // goes away.
        NotificationService::renewInstance();
        PlatformRegistry::instance().clear();
        SupabaseClient::shutdown();
    }

    QJsonArray devices()
    {
        const QueryBuilder query = SupabaseClient::instance().from(QStringLiteral("user_devices")).select().eq(QStringLiteral("user_id"), m_userId);
        // A failed query counts as no rows.
        return runTask(query.execute()).valueOr({}).rows();
    }

    QJsonValue profileToken()
    {
        const QueryBuilder query = SupabaseClient::instance()
                                       .from(QStringLiteral("profiles"))
                                       .select(QStringLiteral("fcm_token"))
                                       .eq(QStringLiteral("id"), m_userId)
                                       .single();
        // A failed read gives an object without the key, whose value is Undefined and not Null.
        // isNull() is false for it, so a test that expects isNull() passes only when the column
        // was really read as null.
        return runTask(query.execute()).valueOr({}).object().value(QStringLiteral("fcm_token"));
    }

    yorv::test::LocalBackendProcess m_backend;
    QTemporaryDir m_dir;
    std::shared_ptr<yorv::plugins::JsonPreferences> m_preferences;
    // Shared with the registry, so a change of the token here is what the service reads next.
    std::shared_ptr<FixedPush> m_push;
    QString m_userId;
};

// Walks one device through registering, a token refresh and clearing, and checks the row, the
// profile and the stored identifier after each step.
TEST_F(PushTokenTest, TheDeviceRowIsWrittenOnceAndUpdatedInPlace)
{
    runTask(NotificationService::instance()->initNotifications());
    EXPECT_TRUE(NotificationService::instance()->isInitialized());
    QJsonArray rows = devices();
    ASSERT_EQ(rows.size(), 1);
    const QString identifier = m_preferences->getString(QStringLiteral("device_identifier")).value_or(QString());
    EXPECT_TRUE(identifier.startsWith(QStringLiteral("desktop_"))) << identifier.toStdString();
    // The suffix is the token's first eight characters: "token-aaaaaaaa-1" gives "token-aa".
    EXPECT_TRUE(identifier.endsWith(QStringLiteral("_token-aa")));
    const QJsonObject row = rows.first().toObject();
    EXPECT_EQ(row.value(QStringLiteral("device_identifier")).toString(), identifier);
    EXPECT_EQ(row.value(QStringLiteral("fcm_token")).toString(), m_push->token);
    EXPECT_EQ(row.value(QStringLiteral("device_name")).toString(), QStringLiteral("Desktop Device (android)"));
    EXPECT_EQ(profileToken().toString(), m_push->token);

    // A refreshed token updates the same row.
    m_push->token = QStringLiteral("token-bbbbbbbb-2");
    runTask(NotificationService::instance()->saveTokenToBackend(m_push->token));
    rows = devices();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().toObject().value(QStringLiteral("fcm_token")).toString(), m_push->token);
    // The identifier still ends in "token-aa" although the token now starts with "token-bb". The
    // row is therefore matched by the stored identifier; one derived anew from the token would
    // have made a second row.
    EXPECT_EQ(m_preferences->getString(QStringLiteral("device_identifier")), identifier);

    runTask(NotificationService::instance()->clearToken());
    EXPECT_TRUE(devices().isEmpty());
    EXPECT_TRUE(profileToken().isNull());
    // Clearing also resets the flag, unlike the failed clearing in the next test.
    EXPECT_FALSE(NotificationService::instance()->isInitialized());
}

TEST_F(PushTokenTest, WithoutPushMessagingSignOutLeavesTheRowsAlone)
{
    runTask(NotificationService::instance()->initNotifications());
    ASSERT_EQ(devices().size(), 1);
    // Taken away after the registration, so clearToken() has rows to remove but no push client to
    // work with.
    PlatformRegistry::instance().remove<yorv::platform::PushMessaging>();
    QStringList logged;
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { logged << entry.message; });
    runTask(NotificationService::instance()->clearToken());
    // The sink writes to a local list, so it is taken off before that list goes out of scope.
    Logger::setDeveloperLogSink(nullptr);
    // Just the start is compared, because the rest is the wording of the error.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                            [](const QString& line) { return line.startsWith(QStringLiteral("❌ Error clearing FCM token: ")); }));
    EXPECT_EQ(devices().size(), 1);
    // The flag stays: the root view drops the instance anyway.
    EXPECT_TRUE(NotificationService::instance()->isInitialized());
}

// The push client's streams: a refreshed token is registered; a tapped
// notification opens its conversation; the message that started the
// program opens its conversation once, not again at the next sign-in; a
// message received in the foreground is only logged.
TEST_F(PushTokenTest, ThePushStreamsRegisterTheTokenAndOpenConversations)
{
    using Opened = QStringList;
    QList<Opened> opened;
    // The callback is set on the class and not on an instance, so it stays in force when the
    // service is renewed further down.
    NotificationService::setNavigationCallback(
        [&](QString conversationId, QString senderId, QString senderName) {
            opened.append({conversationId, senderId, senderName});
        });
    QStringList logged;
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { logged << entry.message; });
    // Set before the service starts, which is when it asks for the message that started the
    // program. It names no sender, so the callback is expected to get "Unknown User".
    m_push->initial = messageFor(QStringLiteral("conv-cold"), QStringLiteral("sender-1"));

    runTask(NotificationService::instance()->initNotifications());
    // The conversation may open some time after initNotifications() has returned, hence the wait.
    ASSERT_TRUE(yorv::test::waitUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened.first(), (Opened{"conv-cold", "sender-1", "Unknown User"}));
    EXPECT_TRUE(logged.contains(QStringLiteral("📱 App opened from terminated state by notification!")));
    EXPECT_TRUE(logged.contains(QStringLiteral("🔄 Should navigate to conversation: conv-cold from sender: sender-1")));

    m_push->token = QStringLiteral("token-cccccccc-3");
    // The signal returns before the backend has the token, so the row is polled. The count is part
    // of the condition: a second row for the new token would let the wait run out.
    emit m_push->tokenRefreshed(m_push->token);
    ASSERT_TRUE(yorv::test::waitUntil([&] {
        const QJsonArray rows = devices();
        return rows.size() == 1
               && rows.first().toObject().value(QStringLiteral("fcm_token")).toString() == m_push->token;
    }));

    emit m_push->messageOpenedApp(messageFor(QStringLiteral("conv-tapped"), QStringLiteral("sender-2"),
                                             QStringLiteral("Peer Person")));
    // No wait is needed: a tap is handled within the emit itself.
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened.last(), (Opened{"conv-tapped", "sender-2", "Peer Person"}));
    EXPECT_TRUE(logged.contains(QStringLiteral("📱 Notification tapped!")));
    EXPECT_TRUE(logged.contains(QStringLiteral("  Title: New message")));
    EXPECT_TRUE(logged.contains(QStringLiteral("🔄 Navigating to conversation: conv-tapped from sender: sender-2")));

    // Neither a foreground message nor a tap that names no conversation
    // opens anything.
    emit m_push->foregroundMessage(messageFor(QStringLiteral("conv-front"), QStringLiteral("sender-3")));
    emit m_push->messageOpenedApp(messageFor({}, QStringLiteral("sender-4")));
    EXPECT_TRUE(logged.contains(QStringLiteral("📱 Foreground notification received!")));
    EXPECT_EQ(opened.size(), 2);

    // The next sign-in's service: the cold start's message is not opened
    // again, and a tap opens its conversation once.
    NotificationService::renewInstance();
    // The new service asks for no initial message, and the old one no longer listens. If it did,
    // the tap below would open its conversation twice and the count would be 4, not 3.
    runTask(NotificationService::instance()->initNotifications());
    emit m_push->messageOpenedApp(messageFor(QStringLiteral("conv-later"), QStringLiteral("sender-5")));
    Logger::setDeveloperLogSink(nullptr);
    // The callback holds references to this test's locals and would outlive them.
    NotificationService::setNavigationCallback({});
    EXPECT_EQ(m_push->initialAsked, 1);
    ASSERT_EQ(opened.size(), 3);
    EXPECT_EQ(opened.last().first(), QStringLiteral("conv-later"));
}

} // namespace
