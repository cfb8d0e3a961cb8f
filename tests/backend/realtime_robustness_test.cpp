// The realtime client against a scripted Phoenix peer that sends malformed
// frames, wrong types, huge numbers, oversized frames and events in orders
// the protocol does not promise: the client reports a BackendError or drops
// the frame, never delivers a change it cannot attribute, and never crashes.
#include "backend/supabase_client.h"
#include "tests/support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace yorv::backend;
using namespace yorv::test;

namespace {

const QString kKey = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.a2V5LXNpZ25hdHVyZQ");
const QString kTopic = QStringLiteral("realtime:messages_u");
const QString kFilter = QStringLiteral("conversation_id=in.(\"c1\")");

// Answers each client frame through a script; records what the client sent.
class ScriptedPeer {
public:
    // Gets the client's frame and the socket to answer on.
    using Script = std::function<void(QWebSocket* socket, const QJsonObject& frame)>;

    explicit ScriptedPeer(Script script)
        : m_server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode), m_script(std::move(script))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QWebSocketServer::newConnection, [this] {
            while (m_server.hasPendingConnections()) {
                m_sockets.emplace_back(m_server.nextPendingConnection());
                QWebSocket* socket = m_sockets.back().get();
                ++m_connections;
                QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, socket](const QString& text) {
                    const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
                    m_received.append(frame);
                    if (frame.value("event").toString() == "heartbeat")
                        return;
                    m_script(socket, frame);
                });
            }
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort())); }
    // Sends on the newest connection, outside any script.
    void send(const QString& frame)
    {
        if (!m_sockets.empty())
            m_sockets.back()->sendTextMessage(frame);
    }
    int connections() const { return m_connections; }
    int joins() const
    {
        int count = 0;
        for (const QJsonObject& f : m_received)
            count += f.value("event").toString() == "phx_join";
        return count;
    }

private:
    QWebSocketServer m_server;
    Script m_script;
    std::vector<std::unique_ptr<QWebSocket>> m_sockets;
    QList<QJsonObject> m_received;
    int m_connections = 0;
};

QString text(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

PostgresChangesBinding insertBinding()
{
    return {QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("messages"), kFilter};
}

QJsonObject echoed(const QJsonValue& id)
{
    QJsonObject entry = insertBinding().toJson();
    entry.insert("id", id);
    return entry;
}

QString okReply(const QJsonValue& ref, const QJsonValue& id = 555)
{
    return text({{"topic", kTopic}, {"event", "phx_reply"}, {"ref", ref},
                 {"payload", QJsonObject{{"status", "ok"},
                                         {"response", QJsonObject{{"postgres_changes", QJsonArray{echoed(id)}}}}}}});
}

QString feedReady()
{
    return text({{"topic", kTopic}, {"event", "system"}, {"ref", QJsonValue::Null},
                 {"payload", QJsonObject{{"extension", "postgres_changes"}, {"status", "ok"},
                                         {"message", "Subscribed to PostgreSQL"}, {"channel", "messages_u"}}}});
}

QString change(const QJsonValue& ids, const QJsonValue& data)
{
    return text({{"topic", kTopic}, {"event", "postgres_changes"}, {"ref", QJsonValue::Null},
                 {"payload", QJsonObject{{"ids", ids}, {"data", data}}}});
}

QJsonObject insertData(const QString& id)
{
    return {{"schema", "public"}, {"table", "messages"}, {"type", "INSERT"},
            {"commit_timestamp", "2026-01-01T10:00:00.000Z"}, {"record", QJsonObject{{"id", id}}}, {"errors", QJsonValue::Null}};
}

SupabaseOptions optionsFor(const QUrl& url)
{
    SupabaseOptions options;
    options.url = url;
    options.anonKey = kKey;
    options.requestTimeout = std::chrono::milliseconds(3000);
    options.realtimeReplyTimeout = std::chrono::milliseconds(1500);
    options.reconnectDelays = {std::chrono::milliseconds(50)};
    return options;
}

// The frames a hostile or broken peer might send; none may crash the client
// or reach a binding.
QStringList junkFrames()
{
    return {
        "not json at all",
        "{\"topic\":\"realtime:messages_u\",\"event\":\"postgres_changes\",\"payload\":{\"ids\":[555],\"data\":{\"type\":",
        "[\"1\",\"1\",\"realtime:messages_u\",\"phx_reply\",{}]",
        "{}",
        "null",
        "{\"topic\":5,\"event\":\"phx_reply\",\"payload\":{},\"ref\":\"1\"}",
        "{\"topic\":\"realtime:messages_u\",\"event\":[],\"payload\":{},\"ref\":\"1\"}",
        "{\"topic\":\"realtime:messages_u\",\"event\":\"phx_reply\",\"payload\":[1,2],\"ref\":\"1\"}",
        "{\"topic\":\"realtime:messages_u\",\"event\":\"phx_reply\",\"payload\":{},\"ref\":{\"x\":1}}",
        "{\"topic\":\"realtime:messages_u\",\"event\":\"phx_reply\",\"payload\":{},\"ref\":1e300}",
        "{\"topic\":\"realtime:messages_u\",\"event\":\"system\",\"payload\":{\"extension\":7,\"status\":[]},\"ref\":null}",
        "{\"topic\":\"realtime:other\",\"event\":\"postgres_changes\",\"payload\":{\"ids\":[555]},\"ref\":null}",
        "{\"topic\":\"phoenix\",\"event\":\"phx_reply\",\"payload\":{\"status\":\"ok\"},\"ref\":\"99999999999999999999999\"}",
        "{\"topic\":\"realtime:messages_u\",\"event\":\"broadcast\",\"payload\":{\"event\":5,\"payload\":\"x\"},\"ref\":null}",
        "{\"topic\":\"realtime:messages_u\",\"event\":\"mystery_event\",\"payload\":{},\"ref\":null}",
    };
}

TEST(RealtimeRobustness, JunkAroundAJoinIsDroppedAndOnlyAttributableChangesArrive)
{
    ScriptedPeer peer([](QWebSocket* socket, const QJsonObject& frame) {
        if (frame.value("event").toString() != "phx_join")
            return;
        for (const QString& junk : junkFrames())
            socket->sendTextMessage(junk);
        // A change before the join is confirmed has no binding id yet.
        socket->sendTextMessage(change(QJsonArray{555}, insertData("early")));
        socket->sendTextMessage(feedReady());   // before the reply: allowed
        socket->sendTextMessage(okReply(frame.value("ref")));
        socket->sendTextMessage(okReply(frame.value("ref")));   // a second reply to the same ref
        for (const QString& junk : junkFrames())
            socket->sendTextMessage(junk);
        const QJsonValue wrongIds[] = {QJsonArray{1e300}, QJsonArray{5.55e2 + 0.5}, QJsonArray{"555"},
                                       QJsonArray{QJsonValue::Null}, QJsonValue("555"), QJsonArray{-555},
                                       QJsonArray{0}};
        for (const QJsonValue& ids : wrongIds)
            socket->sendTextMessage(change(ids, insertData("stray")));
        const QJsonValue badData[] = {QJsonValue("text"), QJsonArray{}, QJsonObject{{"type", 5}}, QJsonValue::Null};
        for (const QJsonValue& data : badData)
            socket->sendTextMessage(change(QJsonArray{555}, data));
        QJsonObject oddRecord = insertData("odd");
        oddRecord.insert("record", "not an object");
        socket->sendTextMessage(change(QJsonArray{555}, oddRecord));
        socket->sendTextMessage(change(QJsonArray{1e300, 555, 555}, insertData("good")));
    });
    SupabaseClient client(optionsFor(peer.url()));
    QStringList delivered;
    auto channel = client.channel(QStringLiteral("messages_u"));
    channel->onPostgresChanges(insertBinding(), [&](const PostgresChangeEvent& event) {
        delivered.append(event.record.value("id").toString());
    });
    const auto joined = runTask(channel->subscribe());
    ASSERT_TRUE(joined.ok()) << joined.error().toString().toStdString();
    ASSERT_TRUE(waitUntil([&] { return delivered.contains("good"); }));
    EXPECT_FALSE(delivered.contains("early"));
    EXPECT_FALSE(delivered.contains("stray"));
    EXPECT_EQ(delivered.count("good"), 1);
    EXPECT_TRUE(channel->isJoined());
    EXPECT_EQ(client.realtime().connectionCount(), 1);
}

TEST(RealtimeRobustness, BrokenJoinAnswersEndInABackendError)
{
    using Answer = std::function<QStringList(const QJsonValue& ref)>;
    struct Case {
        const char* name;
        Answer answer;
        const char* code;
    };
    const auto reply = [](const QJsonValue& ref, const QJsonValue& payload) {
        return text({{"topic", kTopic}, {"event", "phx_reply"}, {"ref", ref}, {"payload", payload}});
    };
    const Case cases[] = {
        {"binding id as text", [](const QJsonValue& ref) { return QStringList{okReply(ref, "555")}; }, "binding_mismatch"},
        {"binding id not whole", [](const QJsonValue& ref) { return QStringList{okReply(ref, 1.5)}; }, "binding_mismatch"},
        {"binding id too large", [](const QJsonValue& ref) { return QStringList{okReply(ref, 1e300)}; }, "binding_mismatch"},
        {"response not an object",
         [&](const QJsonValue& ref) { return QStringList{reply(ref, QJsonObject{{"status", "ok"}, {"response", "nope"}})}; },
         "binding_mismatch"},
        {"bindings not a list",
         [&](const QJsonValue& ref) {
             return QStringList{reply(ref, QJsonObject{{"status", "ok"},
                                                       {"response", QJsonObject{{"postgres_changes", 7}}}})};
         },
         "binding_mismatch"},
        {"status of the wrong type",
         [&](const QJsonValue& ref) { return QStringList{reply(ref, QJsonObject{{"status", 42}})}; }, "join_refused"},
        {"refused with an odd reason",
         [&](const QJsonValue& ref) {
             return QStringList{reply(ref, QJsonObject{{"status", "error"}, {"response", QJsonObject{{"reason", 5}}}})};
         },
         "join_refused"},
        {"feed error after the reply",
         [](const QJsonValue& ref) {
             return QStringList{okReply(ref),
                                text({{"topic", kTopic}, {"event", "system"}, {"ref", QJsonValue::Null},
                                      {"payload", QJsonObject{{"extension", "postgres_changes"}, {"status", "error"},
                                                              {"message", "Error parsing `filter` params"}}}})};
         },
         "postgres_changes_error"},
        {"closed before the reply",
         [](const QJsonValue& ref) {
             return QStringList{text({{"topic", kTopic}, {"event", "phx_close"}, {"ref", ref}, {"payload", QJsonObject{}}})};
         },
         "channel_closed"},
        {"no answer at all", [](const QJsonValue&) { return QStringList{}; }, "timeout"},
        {"only junk", [](const QJsonValue&) { return junkFrames(); }, "timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer([&c](QWebSocket* socket, const QJsonObject& frame) {
            if (frame.value("event").toString() != "phx_join")
                return;
            for (const QString& answer : c.answer(frame.value("ref")))
                socket->sendTextMessage(answer);
        });
        SupabaseClient client(optionsFor(peer.url()));
        auto channel = client.channel(QStringLiteral("messages_u"));
        channel->onPostgresChanges(insertBinding(), [](const PostgresChangeEvent&) {});
        const auto joined = runTask(channel->subscribe());
        ASSERT_FALSE(joined.ok());
        EXPECT_EQ(joined.error().code, QString::fromLatin1(c.code)) << joined.error().toString().toStdString();
        EXPECT_FALSE(channel->isJoined());
    }
}

TEST(RealtimeRobustness, AnOversizedFrameCostsTheSocketNotTheClient)
{
    ScriptedPeer peer([](QWebSocket* socket, const QJsonObject& frame) {
        if (frame.value("event").toString() != "phx_join")
            return;
        socket->sendTextMessage(feedReady());
        socket->sendTextMessage(okReply(frame.value("ref")));
    });
    SupabaseClient client(optionsFor(peer.url()));
    QStringList delivered;
    int rejoins = 0;
    auto channel = client.channel(QStringLiteral("messages_u"));
    channel->onPostgresChanges(insertBinding(), [&](const PostgresChangeEvent& event) {
        delivered.append(event.record.value("id").toString().left(16));
    });
    QObject::connect(channel.get(), &RealtimeChannel::subscribed, [&] { ++rejoins; });
    const auto joined = runTask(channel->subscribe());
    ASSERT_TRUE(joined.ok()) << joined.error().toString().toStdString();
    // Over the client's message limit: it closes the socket, reconnects and
    // rejoins, and what comes after is delivered again.
    peer.send(change(QJsonArray{555}, insertData(QString(9 * 1024 * 1024, 'x'))));
    ASSERT_TRUE(waitUntil([&] { return rejoins >= 2 && channel->isJoined(); }));
    peer.send(change(QJsonArray{555}, insertData("after")));
    ASSERT_TRUE(waitUntil([&] { return delivered.contains("after"); }));
    EXPECT_EQ(delivered, QStringList{"after"});
    EXPECT_EQ(peer.connections(), 2);
}

} // namespace
