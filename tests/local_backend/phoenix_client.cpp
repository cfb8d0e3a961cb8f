/*
 * Speaks the Phoenix channel protocol over one web socket on behalf of the realtime tests. Text
 * frames that arrive are parsed and appended to a list that only grows, and the waiting and
 * matching functions read that list and not the socket, so a frame that came early is still found.
 * A caller opens the socket first, then joins or pushes, and passes an earlier frame count as the
 * start index when older frames must not match. The payload builders at the end make the join
 * configuration for two kinds of channel.
 */
#include "phoenix_client.h"

#include "tests/support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

namespace yorv::test {

PhoenixClient::PhoenixClient()
{
    // Text that is not a JSON object is still recorded, as an empty object. Binary frames are not
    // recorded.
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
        m_frames.append(QJsonDocument::fromJson(text.toUtf8()).object());
    });
}

PhoenixClient::~PhoenixClient()
{
    // Members are destroyed in reverse order, so the frame list goes before the socket whose
    // handler appends to it. Aborting here ends the connection while both still exist.
    m_socket.abort();
}

bool PhoenixClient::open(const QString& baseUrl, const QString& apiKey)
{
    QString ws = baseUrl;
    ws.replace(0, 4, QStringLiteral("ws"));
    m_socket.open(QUrl(ws + QStringLiteral("/realtime/v1/websocket?apikey=") + apiKey + QStringLiteral("&vsn=1.0.0")));
    return waitUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; });
}

bool PhoenixClient::isOpen() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

void PhoenixClient::sendText(const QString& text)
{
    m_socket.sendTextMessage(text);
}

void PhoenixClient::sendBinary(const QByteArray& bytes)
{
    m_socket.sendBinaryMessage(bytes);
}

void PhoenixClient::push(const QString& topic, const QString& event, const QJsonObject& payload, const QString& ref,
                         const QString& joinRef)
{
    QJsonObject frame{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}};
    frame.insert("join_ref", joinRef.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(joinRef));
    sendText(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

// The ref serves as the join ref too, and later pushes name the channel by it. The count is taken
// before the push so that an older reply with the same ref is not matched. On a timeout the result
// is an empty object.
QJsonObject PhoenixClient::join(const QString& topic, const QJsonObject& payload, const QString& ref)
{
    const int from = frameCount();
    push(topic, "phx_join", payload, ref, ref);
    const auto reply = waitFor(replyTo(ref), from);
    return reply ? reply->value("payload").toObject() : QJsonObject{};
}

std::optional<QJsonObject> PhoenixClient::waitFor(const Match& match, int from, std::chrono::milliseconds deadline)
{
    std::optional<QJsonObject> found;
    waitUntil(
        [&] {
            for (int i = from; i < m_frames.size(); ++i) {
                if (match(m_frames.at(i))) {
                    found = m_frames.at(i);
                    return true;
                }
            }
            return false;
        },
        deadline);
    return found;
}

QList<QJsonObject> PhoenixClient::matching(const Match& match) const
{
    QList<QJsonObject> out;
    for (const QJsonObject& f : m_frames) {
        if (match(f))
            out.append(f);
    }
    return out;
}

PhoenixClient::Match PhoenixClient::event(const QString& topic, const QString& event)
{
    return [topic, event](const QJsonObject& f) {
        return f.value("topic").toString() == topic && f.value("event").toString() == event;
    };
}

PhoenixClient::Match PhoenixClient::replyTo(const QString& ref)
{
    return [ref](const QJsonObject& f) {
        return f.value("event").toString() == "phx_reply" && f.value("ref").toString() == ref;
    };
}

QJsonObject messagesJoinPayload(const QString& token, const QStringList& conversationIds)
{
    QJsonObject insert{{"event", "INSERT"}, {"schema", "public"}, {"table", "messages"}};
    QJsonObject update{{"event", "UPDATE"}, {"schema", "public"}, {"table", "messages"}};
    if (!conversationIds.isEmpty()) {
        QStringList quoted;
        for (const QString& id : conversationIds)
            quoted.append('"' + id + '"');
        // For the ids x and y this gives conversation_id=in.("x","y"). Without ids no filter is
        // set.
        const QString filter = "conversation_id=in.(" + quoted.join(',') + ")";
        insert.insert("filter", filter);
        update.insert("filter", filter);
    }
    return QJsonObject{{"config", QJsonObject{{"broadcast", QJsonObject{{"ack", false}, {"self", false}}},
                                              {"presence", QJsonObject{{"key", ""}}},
                                              {"postgres_changes", QJsonArray{insert, update}},
                                              {"private", false}}},
                       {"access_token", token}};
}

QJsonObject avatarJoinPayload(const QString& token)
{
    return QJsonObject{{"config", QJsonObject{{"broadcast", QJsonObject{{"ack", false}, {"self", false}}},
                                              {"presence", QJsonObject{{"key", ""}}},
                                              {"postgres_changes", QJsonArray{}},
                                              {"private", true}}},
                       {"access_token", token}};
}

} // namespace yorv::test
