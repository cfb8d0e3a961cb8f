#include "backend/supabase_client.h"
#include "tests/support/scripted_phoenix.h"
#include "tests/support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

using namespace yorv::backend;
using namespace yorv::test;

namespace {

class ClientRealtimeProtocol : public ::testing::Test {
protected:
    SupabaseOptions options() const
    {
        SupabaseOptions o;
        o.url = peer.url();
        o.anonKey = QStringLiteral("anon-key-for-tests-only");
        o.reconnectDelays = {std::chrono::milliseconds(50)};
        o.realtimeReplyTimeout = std::chrono::milliseconds(3000);
        return o;
    }
    std::shared_ptr<RealtimeChannel> twoBindings(SupabaseClient& client)
    {
        auto channel = client.channel(QStringLiteral("messages_u"));
        for (int i = 0; i < 2; ++i) {
            channel->onPostgresChanges({QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("messages"),
                                        PostgresChangesBinding::inFilter(QStringLiteral("conversation_id"), {QString::number(i)})},
                                       [this, i](const PostgresChangeEvent& change) {
                                           seen.append({i, change.record.value(QStringLiteral("id")).toString()});
                                       });
        }
        return channel;
    }

    ScriptedPhoenix peer;
    QList<QPair<int, QString>> seen;
};

TEST_F(ClientRealtimeProtocol, ChangesRightAfterTheJoinReachTheMatchingBinding)
{
    peer.onMessage = [](ScriptedPhoenix& p, const PhoenixMessage& m) {
        if (m.event != QLatin1String("phx_join"))
            return;
        // Reply, confirmation and changes in one burst.
        p.reply(m, QStringLiteral("ok"), ScriptedPhoenix::echo(m, {11, 22}));
        p.subscribedToPostgres(m.topic);
        p.change(m.topic, {22}, QStringLiteral("r1"));
        p.change(m.topic, {11, 22}, QStringLiteral("r2"));
        p.change(m.topic, {33}, QStringLiteral("r3"));
    };
    SupabaseClient client(options());
    auto channel = twoBindings(client);
    const auto joined = runTask(channel->subscribe());
    ASSERT_TRUE(joined.ok()) << joined.error().toString().toStdString();
    ASSERT_TRUE(waitUntil([&] { return seen.size() >= 3; }));
    const QList<QPair<int, QString>> expected{{1, QStringLiteral("r1")}, {0, QStringLiteral("r2")}, {1, QStringLiteral("r2")}};
    EXPECT_EQ(seen, expected);

    const PhoenixMessage& join = peer.received.first();
    EXPECT_EQ(join.event, QStringLiteral("phx_join"));
    EXPECT_EQ(join.topic, QStringLiteral("realtime:messages_u"));
    EXPECT_EQ(join.ref, join.joinRef);
    EXPECT_EQ(join.payload.value(QStringLiteral("access_token")).toString(), QStringLiteral("anon-key-for-tests-only"));
}

TEST_F(ClientRealtimeProtocol, TokenPushLeaveAndMismatch)
{
    peer.onMessage = [](ScriptedPhoenix& p, const PhoenixMessage& m) {
        if (m.event == QLatin1String("phx_join")) {
            if (m.topic.endsWith(QLatin1String("_bad"))) {
                p.reply(m, QStringLiteral("ok"), QJsonObject{{QStringLiteral("postgres_changes"), QJsonArray{}}});
                return;
            }
            p.reply(m, QStringLiteral("ok"), ScriptedPhoenix::echo(m, {1, 2}));
            p.subscribedToPostgres(m.topic);
        } else if (m.event == QLatin1String("phx_leave")) {
            p.reply(m, QStringLiteral("ok"), {});
            p.send(m.topic, QStringLiteral("phx_close"), {}, m.joinRef);
        }
    };
    SupabaseClient client(options());
    auto channel = twoBindings(client);
    ASSERT_TRUE(runTask(channel->subscribe()).ok());
    const QString joinRef = *peer.received.first().ref;

    client.realtime().setAccessToken(QStringLiteral("fresh-access-token"));
    ASSERT_TRUE(waitUntil([&] { return peer.count(QStringLiteral("access_token")) == 1; }));
    const auto push = std::find_if(peer.received.begin(), peer.received.end(),
                                   [](const PhoenixMessage& m) { return m.event == QLatin1String("access_token"); });
    EXPECT_EQ(push->joinRef, joinRef);
    EXPECT_EQ(push->topic, channel->topic());
    EXPECT_EQ(push->payload.value(QStringLiteral("access_token")).toString(), QStringLiteral("fresh-access-token"));

    EXPECT_TRUE(runTask(channel->unsubscribe()).ok());
    EXPECT_EQ(peer.count(QStringLiteral("phx_leave")), 1);
    EXPECT_EQ(channel->state(), ChannelState::Closed);

    auto bad = client.channel(QStringLiteral("messages_bad"));
    bad->onPostgresChanges({QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("messages"), {}}, {});
    const auto mismatch = runTask(bad->subscribe());
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().code, QStringLiteral("binding_mismatch"));
}

TEST_F(ClientRealtimeProtocol, ServerCloseAndJoinRefusal)
{
    int joins = 0;
    peer.onMessage = [&](ScriptedPhoenix& p, const PhoenixMessage& m) {
        if (m.event != QLatin1String("phx_join"))
            return;
        if (m.topic.endsWith(QLatin1String("private_x"))) {
            p.reply(m, QStringLiteral("error"), QJsonObject{{QStringLiteral("reason"), QStringLiteral("Unauthorized: no")}});
            return;
        }
        ++joins;
        p.reply(m, QStringLiteral("ok"), ScriptedPhoenix::echo(m, {1, 2}));
        p.subscribedToPostgres(m.topic);
        if (joins == 1) {
            // The server ends the channel, as on an expired token.
            p.send(m.topic, QStringLiteral("system"),
                   {{QStringLiteral("extension"), QStringLiteral("system")}, {QStringLiteral("status"), QStringLiteral("error")},
                    {QStringLiteral("message"), QStringLiteral("Token has expired 1 seconds ago")}});
            p.send(m.topic, QStringLiteral("phx_close"), {}, m.ref);
        }
    };
    SupabaseClient client(options());
    auto channel = twoBindings(client);
    QSignalSpy subscribed(channel.get(), &RealtimeChannel::subscribed);
    QSignalSpy errors(channel.get(), &RealtimeChannel::channelError);
    QSignalSpy closed(channel.get(), &RealtimeChannel::closedByServer);
    ASSERT_TRUE(runTask(channel->subscribe()).ok());
    ASSERT_TRUE(waitUntil([&] { return subscribed.count() == 2; }));
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(errors.count(), 1);
    EXPECT_TRUE(channel->isJoined());
    EXPECT_EQ(peer.count(QStringLiteral("phx_join")), 2);

    auto refused = client.channel(QStringLiteral("private_x"));
    refused->setPrivate(true);
    const auto result = runTask(refused->subscribe());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, QStringLiteral("join_refused"));
    EXPECT_EQ(result.error().message, QStringLiteral("Unauthorized: no"));
    EXPECT_EQ(refused->state(), ChannelState::Errored);
}

} // namespace

namespace {

// The service's "errors" as it may come: only a stated error means that the
// record may lack values.
TEST(PostgresChangeErrors, OnlyAStatedErrorMeansValuesWereLeftOut)
{
    const std::pair<const char*, QJsonValue> cases[] = {
        {"absent", QJsonValue(QJsonValue::Undefined)},
        {"null", QJsonValue(QJsonValue::Null)},
        {"empty list", QJsonArray{}},
        {"the size limit", QJsonArray{QStringLiteral("Error 413: Payload Too Large")}},
        {"a lone text", QStringLiteral("Error 413: Payload Too Large")},
        {"an object", QJsonObject{{QStringLiteral("code"), 413}}},
        {"a number", 413},
    };
    const bool leftOut[] = {false, false, false, true, true, true, true};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        QJsonObject data{{QStringLiteral("type"), QStringLiteral("INSERT")},
                         {QStringLiteral("record"), QJsonObject{{QStringLiteral("id"), QStringLiteral("m")}}}};
        if (!cases[i].second.isUndefined())
            data.insert(QStringLiteral("errors"), cases[i].second);
        PostgresChangeEvent change;
        ASSERT_TRUE(PostgresChangeEvent::fromData(data, change));
        EXPECT_EQ(change.valuesLeftOut(), leftOut[i]);
    }
}

} // namespace
