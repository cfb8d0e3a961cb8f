#include "tests/backend/backend_fixture.h"
#include "tests/support/wait.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace yorv::backend;
using namespace yorv::test;

namespace {

// Row changes one channel received.
struct Inbox {
    QList<PostgresChangeEvent> changes;

    bool has(const QString& type, const QString& id) const
    {
        return count(type, id) > 0;
    }
    int count(const QString& type, const QString& id) const
    {
        return static_cast<int>(std::count_if(changes.begin(), changes.end(), [&](const PostgresChangeEvent& change) {
            return change.type == type && change.record.value(QStringLiteral("id")).toString() == id;
        }));
    }
};

// The message channel of a user over the given conversations.
std::shared_ptr<RealtimeChannel> messageChannel(const TestUser& user, const QStringList& conversations,
                                                std::shared_ptr<Inbox> inbox)
{
    auto channel = user.api().channel(QStringLiteral("messages_") + user.id);
    for (const QString& filter : PostgresChangesBinding::inFilters(QStringLiteral("conversation_id"), conversations)) {
        for (const QString& event : {QStringLiteral("INSERT"), QStringLiteral("UPDATE")}) {
            channel->onPostgresChanges({event, QStringLiteral("public"), QStringLiteral("messages"), filter},
                                       [inbox](const PostgresChangeEvent& change) { inbox->changes.append(change); });
        }
    }
    return channel;
}

QJsonObject statusUpdate(const QString& messageId, const QString& status)
{
    return {{QStringLiteral("updates"),
             QJsonArray{QJsonObject{{QStringLiteral("message_id"), messageId},
                                    {QStringLiteral("status"), status},
                                    {status + QStringLiteral("_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}}}}};
}

class ClientRealtimeIntegration : public BackendFixture {
protected:
    void SetUp() override
    {
        BackendFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        a = signUpUser(QStringLiteral("anna"));
        b = signUpUser(QStringLiteral("bert"));
        c1 = createConversation(a, b);
        ASSERT_FALSE(c1.isEmpty());
    }

    TestUser a, b;
    QString c1;
};

TEST_F(ClientRealtimeIntegration, InsertReachesPeerAndStatusReachesSender)
{
    const QString c3 = createConversation(a, b);
    auto bInbox = std::make_shared<Inbox>();
    auto aInbox = std::make_shared<Inbox>();
    auto bChannel = messageChannel(b, {c1}, bInbox);
    auto aChannel = messageChannel(a, {c1, c3}, aInbox);
    const auto joinedB = runTask(bChannel->subscribe());
    ASSERT_TRUE(joinedB.ok()) << joinedB.error().toString().toStdString();
    ASSERT_TRUE(runTask(aChannel->subscribe()).ok());
    EXPECT_TRUE(bChannel->isJoined());

    const QJsonObject outside = insertTextMessage(a, c3);
    const QJsonObject inside = insertTextMessage(a, c1);
    const QString mid = inside.value(QStringLiteral("id")).toString();
    ASSERT_TRUE(waitUntil([&] { return bInbox->has(QStringLiteral("INSERT"), mid); }));
    EXPECT_FALSE(bInbox->has(QStringLiteral("INSERT"), outside.value(QStringLiteral("id")).toString()));
    EXPECT_EQ(bInbox->count(QStringLiteral("INSERT"), mid), 1);
    const PostgresChangeEvent& change = bInbox->changes.first();
    EXPECT_EQ(change.table, QStringLiteral("messages"));
    EXPECT_TRUE(change.record.value(QStringLiteral("encryption_metadata")).isObject());
    EXPECT_EQ(change.record.value(QStringLiteral("created_at")), inside.value(QStringLiteral("created_at")));
    EXPECT_TRUE(change.commitTimestamp.endsWith(QLatin1Char('Z')));

    const auto acknowledged = runTask(b.api().functions().invoke(QStringLiteral("update-message-status"),
                                                                 statusUpdate(mid, QStringLiteral("read"))));
    ASSERT_TRUE(acknowledged.ok()) << acknowledged.error().toString().toStdString();
    ASSERT_TRUE(waitUntil([&] { return aInbox->has(QStringLiteral("UPDATE"), mid); }));
    const auto update = std::find_if(aInbox->changes.begin(), aInbox->changes.end(),
                                     [](const PostgresChangeEvent& e) { return e.type == QLatin1String("UPDATE"); });
    EXPECT_EQ(update->record.value(QStringLiteral("status")).toString(), QStringLiteral("read"));
    EXPECT_FALSE(update->record.value(QStringLiteral("read_at")).toString().isEmpty());

    EXPECT_TRUE(runTask(bChannel->unsubscribe()).ok());
    EXPECT_EQ(bChannel->state(), ChannelState::Closed);
    EXPECT_TRUE(b.api().realtime().channels().isEmpty());
}

TEST_F(ClientRealtimeIntegration, DroppedSocketRejoins)
{
    auto inbox = std::make_shared<Inbox>();
    auto channel = messageChannel(b, {c1}, inbox);
    QSignalSpy subscribed(channel.get(), &RealtimeChannel::subscribed);
    ASSERT_TRUE(runTask(channel->subscribe()).ok());
    ASSERT_EQ(subscribed.count(), 1);

    b.api().realtime().dropConnectionForTesting();
    ASSERT_TRUE(waitUntil([&] { return subscribed.count() == 2; }));
    EXPECT_GE(b.api().realtime().connectionCount(), 2);
    EXPECT_TRUE(channel->isJoined());

    const QString mid = insertTextMessage(a, c1).value(QStringLiteral("id")).toString();
    ASSERT_TRUE(waitUntil([&] { return inbox->has(QStringLiteral("INSERT"), mid); }));
}

TEST_F(ClientRealtimeIntegration, UserInMoreThanAHundredConversationsGetsAllEvents)
{
    QStringList conversations{c1};
    for (int i = 0; i < 120; ++i) {
        const QString id = createConversation(a, b);
        ASSERT_FALSE(id.isEmpty());
        conversations << id;
    }
    auto inbox = std::make_shared<Inbox>();
    auto channel = messageChannel(b, conversations, inbox);
    EXPECT_EQ(channel->joinPayload({}).value(QStringLiteral("config")).toObject()
                  .value(QStringLiteral("postgres_changes")).toArray().size(), 4);
    const auto joined = runTask(channel->subscribe());
    ASSERT_TRUE(joined.ok()) << joined.error().toString().toStdString();

    const QString first = insertTextMessage(a, conversations.first()).value(QStringLiteral("id")).toString();
    const QString last = insertTextMessage(a, conversations.last()).value(QStringLiteral("id")).toString();
    ASSERT_TRUE(waitUntil([&] { return inbox->has(QStringLiteral("INSERT"), first) && inbox->has(QStringLiteral("INSERT"), last); }));
    EXPECT_EQ(inbox->count(QStringLiteral("INSERT"), first), 1);
    EXPECT_EQ(inbox->count(QStringLiteral("INSERT"), last), 1);
}

TEST_F(ClientRealtimeIntegration, AvatarBroadcastReachesOnlyTheOwnersPrivateChannel)
{
    TestUser c = signUpUser(QStringLiteral("carl"));
    QList<QJsonObject> received;
    auto avatars = b.api().channel(QStringLiteral("avatar_updates_") + b.id);
    avatars->setPrivate(true).onBroadcast(QStringLiteral("avatar_updated"),
                                          [&](const QString&, const QJsonObject& payload) { received.append(payload); });
    const auto joined = runTask(avatars->subscribe());
    ASSERT_TRUE(joined.ok()) << joined.error().toString().toStdString();

    auto intruder = c.api().channel(QStringLiteral("avatar_updates_") + b.id);
    intruder->setPrivate(true);
    const auto refused = runTask(intruder->subscribe());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message.startsWith(QStringLiteral("Unauthorized"))) << refused.error().toString().toStdString();
    EXPECT_EQ(refused.error().code, QStringLiteral("join_refused"));
    EXPECT_EQ(intruder->state(), ChannelState::Errored);

    const QJsonObject fromStranger{{QStringLiteral("user_id"), c.id}, {QStringLiteral("timestamp"), utcNow()}};
    EXPECT_TRUE(runTask(c.api().realtime().broadcast(QStringLiteral("avatar_updates_") + b.id, QStringLiteral("avatar_updated"), fromStranger, true)).ok());
    const QJsonObject fromContact{{QStringLiteral("user_id"), a.id}, {QStringLiteral("timestamp"), utcNow()}};
    const auto sent = runTask(a.api().realtime().broadcast(QStringLiteral("avatar_updates_") + b.id, QStringLiteral("avatar_updated"), fromContact, true));
    ASSERT_TRUE(sent.ok()) << sent.error().toString().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    // Delivery is in order, so the stranger's earlier message would be first.
    EXPECT_EQ(received.first().value(QStringLiteral("user_id")).toString(), a.id);
}

TEST_F(ClientRealtimeIntegration, SocketBroadcastBetweenJoinedMembers)
{
    const QString room = QStringLiteral("room_") + newUuid();
    QList<QJsonObject> atB;
    auto bRoom = b.api().channel(room);
    bRoom->onBroadcast({}, [&](const QString& event, const QJsonObject& payload) {
        if (event == QLatin1String("typing"))
            atB.append(payload);
    });
    auto aRoom = a.api().channel(room);
    ASSERT_TRUE(runTask(bRoom->subscribe()).ok());
    ASSERT_TRUE(runTask(aRoom->subscribe()).ok());
    const auto sent = runTask(aRoom->sendBroadcast(QStringLiteral("typing"), QJsonObject{{QStringLiteral("user_id"), a.id}}));
    ASSERT_TRUE(sent.ok()) << sent.error().toString().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !atB.isEmpty(); }));
    EXPECT_EQ(atB.first().value(QStringLiteral("user_id")).toString(), a.id);
}

class ClientRealtimeShortTokens : public ClientRealtimeIntegration {
protected:
    QStringList serverArguments() const override
    {
        return {QStringLiteral("--access-token-lifetime"), QStringLiteral("6")};
    }
};

TEST_F(ClientRealtimeShortTokens, ChannelSurvivesTokenRefreshAndRecoversFromExpiry)
{
    auto inbox = std::make_shared<Inbox>();
    auto channel = messageChannel(b, {c1}, inbox);
    QSignalSpy subscribed(channel.get(), &RealtimeChannel::subscribed);
    QSignalSpy closed(channel.get(), &RealtimeChannel::closedByServer);
    ASSERT_TRUE(runTask(channel->subscribe()).ok());
    const qint64 joinedTokenExpiry = b.api().auth().currentSession()->expiresAt;

    // A refresh half-way pushes the new token; the channel outlives the old one.
    auto secondsLeft = [](qint64 expiry) { return expiry - QDateTime::currentSecsSinceEpoch(); };
    ASSERT_TRUE(waitUntil([&] { return secondsLeft(joinedTokenExpiry) <= 3; }, std::chrono::milliseconds(10000)));
    ASSERT_TRUE(runTask(b.api().auth().refreshSession()).ok());
    ASSERT_TRUE(waitUntil([&] { return QDateTime::currentSecsSinceEpoch() > joinedTokenExpiry + 1; }, std::chrono::milliseconds(10000)));
    const QString first = insertTextMessage(a, c1).value(QStringLiteral("id")).toString();
    ASSERT_TRUE(waitUntil([&] { return inbox->has(QStringLiteral("INSERT"), first); }));
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(subscribed.count(), 1);

    // Without a refresh the server closes the channel; it refreshes and rejoins.
    ASSERT_TRUE(waitUntil([&] { return closed.count() >= 1 && subscribed.count() >= 2; }, std::chrono::milliseconds(15000)));
    const QString second = insertTextMessage(a, c1).value(QStringLiteral("id")).toString();
    ASSERT_TRUE(waitUntil([&] { return inbox->has(QStringLiteral("INSERT"), second); }));
}

// Dead-socket detection needs a peer that stops answering heartbeats.
TEST(ClientRealtimeHeartbeat, UnansweredHeartbeatReconnects)
{
    QWebSocketServer server(QStringLiteral("silent"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    int heartbeats = 0;
    std::vector<std::unique_ptr<QWebSocket>> peers;
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        ++connections;
        peers.emplace_back(server.nextPendingConnection());
        QObject::connect(peers.back().get(), &QWebSocket::textMessageReceived, [&](const QString& text) {
            if (text.contains(QStringLiteral("\"heartbeat\"")))
                ++heartbeats;
        });
    });
    SupabaseOptions options;
    options.url = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));
    options.anonKey = QStringLiteral("anon-key-for-tests-only");
    options.heartbeatInterval = std::chrono::milliseconds(100);
    options.reconnectDelays = {std::chrono::milliseconds(50)};
    SupabaseClient client(options);
    ASSERT_TRUE(yorv::test::runTask(client.realtime().connect()).ok());
    ASSERT_TRUE(yorv::test::waitUntil([&] { return connections >= 2; }));
    EXPECT_GE(heartbeats, 1);
    client.realtime().disconnect();
}

} // namespace
