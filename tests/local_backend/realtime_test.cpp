// Phoenix channel behaviour beyond the conformance list.
#include "backend_fixture.h"
#include "phoenix_client.h"

#include "tests/support/wait.h"

#include <QWebSocket>

namespace yorv::test {
namespace {

// The tests share two conversations, c1 and c3, both between a and b, while c belongs to neither.
// That gives a sender, a member who listens and a stranger.
class RealtimeTest : public BackendTest {
protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        a = signUp("alice");
        b = signUp("bob");
        c = signUp("carol");
        c1 = createConversation(a, b);
        c3 = createConversation(a, b);
    }

    static QJsonObject binding(const QString& event, const QString& filter = {})
    {
        QJsonObject out{{"event", event}, {"schema", "public"}, {"table", "messages"}};
        if (!filter.isEmpty())
            out.insert("filter", filter);
        return out;
    }
    static QString inFilter(const QStringList& ids)
    {
        QStringList quoted;
        for (const QString& id : ids)
            quoted.append('"' + id + '"');
        return "conversation_id=in.(" + quoted.join(',') + ")";
    }
    static QJsonObject joinPayload(const QString& token, const QJsonArray& bindings)
    {
        return QJsonObject{{"config", QJsonObject{{"broadcast", QJsonObject{{"ack", false}, {"self", false}}},
                                                  {"presence", QJsonObject{{"key", ""}}},
                                                  {"postgres_changes", bindings},
                                                  {"private", false}}},
                           {"access_token", token}};
    }
    // Looks for the record id in the nested payload and does not check the type of change. An
    // update that carries the same record would match too, and EveryBindingOfAChannelIsServed
    // relies on that.
    static PhoenixClient::Match insertOf(const QString& messageId)
    {
        return [messageId](const QJsonObject& f) {
            return f.value("event").toString() == "postgres_changes"
                   && f.value("payload").toObject().value("data").toObject().value("record").toObject()
                              .value("id").toString() == messageId;
        };
    }

    TestUser a, b, c;
    QString c1, c3;
};

TEST_F(RealtimeTest, EveryBindingOfAChannelIsServed)
{
    // More than 100 conversations are spread over several bindings.
    QStringList first;
    // Random ids that belong to no conversation bring the list to 100 with c1 in last place, so c1
    // is served only if the whole list counts. The second list has 101 and goes over the limit.
    for (int i = 0; i < 99; ++i)
        first.append(newTestUuid());
    first.append(c1);
    QStringList tooMany = first;
    tooMany.append(newTestUuid());
    PhoenixClient client;
    ASSERT_TRUE(client.open(m_backend.url(), m_backend.anonKey()));
    const QString topic = "realtime:messages_" + b.id;
    // The join succeeds as a whole although its third binding is too long. That binding's error
    // comes separately, in a message waited for below.
    const QJsonObject reply = client.join(
        topic,
        joinPayload(b.accessToken, QJsonArray{binding("INSERT", inFilter(first)), binding("INSERT", inFilter({c3})),
                                              binding("UPDATE", inFilter(tooMany))}),
        "1");
    ASSERT_EQ(reply.value("status").toString(), "ok");
    const QJsonArray echoed = reply.value("response").toObject().value("postgres_changes").toArray();
    // All three bindings come back, the over-long one included. The ids read here are compared
    // later with those on the delivered rows.
    ASSERT_EQ(echoed.size(), 3);
    EXPECT_EQ(echoed.at(1).toObject().value("filter").toString(), inFilter({c3}));
    const qint64 firstId = echoed.at(0).toObject().value("id").toInteger();
    const qint64 secondId = echoed.at(1).toObject().value("id").toInteger();
    EXPECT_NE(firstId, secondId);
    ASSERT_TRUE(client.waitFor([](const QJsonObject& f) {
        return f.value("payload").toObject().value("message").toString()
               == "Error parsing `filter` params: too many values";
    }).has_value());
    // Rows inserted before the subscription is live could be missed, so the inserts wait for this
    // message. Both waits search from the first frame, so it does not matter which message came
    // first.
    ASSERT_TRUE(client.waitFor([](const QJsonObject& f) {
        return f.value("payload").toObject().value("message").toString() == "Subscribed to PostgreSQL";
    }).has_value());

    const QString inC1 = insertMessage(a, c1);
    const QString inC3 = insertMessage(a, c3);
    const auto one = client.waitFor(insertOf(inC1));
    const auto three = client.waitFor(insertOf(inC3));
    ASSERT_TRUE(one && three);
    // Each row lists only the id of the binding whose filter it matched: c1 is in the first filter
    // alone and c3 in the second.
    EXPECT_EQ(one->value("payload").toObject().value("ids").toArray(), QJsonArray{firstId});
    EXPECT_EQ(three->value("payload").toObject().value("ids").toArray(), QJsonArray{secondId});

    // The over-long UPDATE binding delivers nothing.
    sendJson("POST", "/functions/v1/update-message-status",
             QJsonObject{{"updates", QJsonArray{QJsonObject{{"message_id", inC1}, {"status", "delivered"}}}}},
             b.accessToken);
    // Nothing can be waited for when a change must not arrive. This later row serves as the end
    // mark: once it is here, an update made before it should have come as well.
    const QString marker = insertMessage(a, c1);
    ASSERT_TRUE(client.waitFor(insertOf(marker)).has_value());
    // The one match is the insert; a delivered update of the same row would make it two.
    EXPECT_EQ(client.matching(insertOf(inC1)).size(), 1);
}

TEST_F(RealtimeTest, RowsReachOnlyMembers)
{
    PhoenixClient member;
    PhoenixClient stranger;
    // Both clients ask for every kind of change with no filter, and both joins succeed. Only
    // membership of the conversation separates them.
    for (auto [client, user] : {std::pair{&member, &b}, std::pair{&stranger, &c}}) {
        ASSERT_TRUE(client->open(m_backend.url(), m_backend.anonKey()));
        ASSERT_EQ(client->join("realtime:messages_" + user->id,
                               joinPayload(user->accessToken, QJsonArray{binding("*")}), "1")
                      .value("status").toString(),
                  "ok");
    }
    const QString m = insertMessage(a, c1);
    ASSERT_TRUE(member.waitFor(insertOf(m)).has_value());
    // C's own row arrives after A's; by then A's would have arrived too.
    const QString cOwn = createConversation(c, b);
    const QString marker = insertMessage(c, cOwn);
    ASSERT_TRUE(stranger.waitFor(insertOf(marker)).has_value());
    EXPECT_TRUE(stranger.matching(insertOf(m)).isEmpty());
}

TEST_F(RealtimeTest, ChannelLifecycle)
{
    PhoenixClient client;
    ASSERT_TRUE(client.open(m_backend.url(), m_backend.anonKey()));
    const QString topic = "realtime:messages_" + b.id;

    // The refused join still gets a reply, with the reason in its response, so join returns it at
    // once. A timeout would give an empty object, whose status is neither ok nor error.
    const QJsonObject expired = client.join(topic, messagesJoinPayload(tokenFor(b, -30), {c1}), "1");
    EXPECT_EQ(expired.value("status").toString(), "error");
    EXPECT_TRUE(expired.value("response").toObject().value("reason").toString().contains("expired"));

    // Without an access token the channel runs on the connection's key.
    EXPECT_EQ(client.join("realtime:lobby", QJsonObject{}, "20").value("status").toString(), "ok");

    ASSERT_EQ(client.join(topic, messagesJoinPayload(b.accessToken, {c1}), "2").value("status").toString(), "ok");
    // Joining again replaces the first join.
    int from = client.frameCount();
    ASSERT_EQ(client.join(topic, messagesJoinPayload(b.accessToken, {c1}), "3").value("status").toString(), "ok");
    // The close carries the ref of the join being replaced, 2, and not that of the new one. The
    // search starts at the count taken before the new join, because the close may come before its
    // reply.
    const auto replaced = client.waitFor(PhoenixClient::event(topic, "phx_close"), from);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->value("ref").toString(), "2");

    from = client.frameCount();
    client.push("realtime:never_joined", "broadcast", QJsonObject{{"type", "broadcast"}}, "4");
    const auto unmatched = client.waitFor(PhoenixClient::replyTo("4"), from);
    ASSERT_TRUE(unmatched.has_value());
    EXPECT_EQ(unmatched->value("payload").toObject().value("response").toObject().value("reason").toString(),
              "unmatched topic");

    from = client.frameCount();
    // The push has its own ref, 5, and names the live join, 3, as its join ref. The reply and the
    // close are searched from the same index, so either may come first, and the close from the
    // earlier replacement is passed over.
    client.push(topic, "phx_leave", {}, "5", "3");
    const auto left = client.waitFor(PhoenixClient::replyTo("5"), from);
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->value("payload").toObject().value("status").toString(), "ok");
    ASSERT_TRUE(client.waitFor(PhoenixClient::event(topic, "phx_close"), from).has_value());

    // A garbled token pushed on a live channel ends it.
    const QString other = "realtime:messages_" + b.id + "_1767225600000";
    ASSERT_EQ(client.join(other, messagesJoinPayload(b.accessToken, {c1}), "6").value("status").toString(), "ok");
    from = client.frameCount();
    client.push(other, "access_token", QJsonObject{{"access_token", "not.a.jwt"}}, "7", "6");
    ASSERT_TRUE(client.waitFor(PhoenixClient::event(other, "phx_close"), from).has_value());
    // matching does not wait, so the error message must have arrived by the time of the close. The
    // last one is taken because the channel may have had earlier system messages.
    const auto system = client.matching(PhoenixClient::event(other, "system"));
    ASSERT_FALSE(system.isEmpty());
    EXPECT_EQ(system.last().value("payload").toObject().value("status").toString(), "error");
    EXPECT_EQ(system.last().value("payload").toObject().value("extension").toString(), "system");
}

TEST_F(RealtimeTest, HandshakeNeedsApiKeyAndPath)
{
    // No key, a wrong key, and the right key on a wrong path.
    const QStringList paths{"/realtime/v1/websocket?vsn=1.0.0", "/realtime/v1/websocket?apikey=wrong&vsn=1.0.0",
                            "/elsewhere?apikey=" + m_backend.anonKey()};
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        QWebSocket socket;
        QString ws = m_backend.url();
        ws.replace(0, 4, "ws");
        socket.open(QUrl(ws + path));
        bool failed = false;
        // A refusal sets the flag and ends the wait at once, where PhoenixClient::open would wait
        // out its deadline. The handlers can be connected after open because the handshake runs
        // through the event loop.
        QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [&] { failed = true; });
        QObject::connect(&socket, &QWebSocket::disconnected, [&] { failed = true; });
        ASSERT_TRUE(waitUntil([&] { return failed || socket.state() == QAbstractSocket::ConnectedState; }));
        EXPECT_TRUE(failed);
    }
    PhoenixClient good;
    EXPECT_TRUE(good.open(m_backend.url(), m_backend.anonKey()));
}

TEST_F(RealtimeTest, SocketBroadcastOnOwnAvatarChannel)
{
    // Over the socket, with ack and self; through the API, a payload over
    // 1 KiB is dropped while a small one arrives.
    PhoenixClient owner;
    ASSERT_TRUE(owner.open(m_backend.url(), m_backend.anonKey()));
    const QString topic = "realtime:avatar_updates_" + b.id;
    QJsonObject payload = avatarJoinPayload(b.accessToken);
    // value returns a copy, so the changed config has to be put back into the payload.
    QJsonObject config = payload.value("config").toObject();
    config.insert("broadcast", QJsonObject{{"ack", true}, {"self", true}});
    payload.insert("config", config);
    ASSERT_EQ(owner.join(topic, payload, "1").value("status").toString(), "ok");
    const int from = owner.frameCount();
    owner.push(topic, "broadcast",
               QJsonObject{{"type", "broadcast"}, {"event", "avatar_updated"},
                           {"payload", QJsonObject{{"user_id", b.id}, {"timestamp", "2026-01-01T10:00:00.000Z"}}}},
               "2", "1");
    const auto ack = owner.waitFor(PhoenixClient::replyTo("2"), from);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->value("payload").toObject().value("status").toString(), "ok");

    // The padding alone is 2000 characters, over 1024. This message goes first and under another
    // event name than the small one, so the small one's arrival shows that the large one had its
    // turn.
    const HttpReply tooBig = sendJson(
        "POST", "/realtime/v1/api/broadcast",
        QJsonObject{{"messages", QJsonArray{QJsonObject{
                                     {"topic", "avatar_updates_" + b.id}, {"event", "avatar_updated"},
                                     {"payload", QJsonObject{{"user_id", a.id}, {"pad", QString(2000, 'x')}}},
                                     {"private", true}}}}},
        a.accessToken);
    // The answer is 202 although the payload is dropped, so the status says nothing about delivery
    // and only the owner's socket can show it.
    EXPECT_EQ(tooBig.status, 202);
    const HttpReply fine = sendJson(
        "POST", "/realtime/v1/api/broadcast",
        QJsonObject{{"messages", QJsonArray{QJsonObject{{"topic", "avatar_updates_" + b.id},
                                                        {"event", "avatar_removed"},
                                                        {"payload", QJsonObject{{"user_id", a.id}}},
                                                        {"private", true}}}}},
        a.accessToken);
    EXPECT_EQ(fine.status, 202);
    ASSERT_TRUE(owner.waitFor([](const QJsonObject& f) {
        return f.value("payload").toObject().value("event").toString() == "avatar_removed";
    }, from).has_value());
    // Only the large payload has this key, and the search covers all recorded frames.
    EXPECT_TRUE(owner.matching([](const QJsonObject& f) {
        return f.value("payload").toObject().value("payload").toObject().contains("pad");
    }).isEmpty());
}

} // namespace
} // namespace yorv::test
