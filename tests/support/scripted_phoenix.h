/*
 * Listens on a loopback port and plays the server side of a Phoenix channel over WebSocket. Each
 * text frame that decodes is stored in the received list, then either answered at once, if it is a
 * heartbeat, or handed to the test's handler, which can call the sending methods on the object it
 * is given. Those methods all end in send(), which writes to the newest connection.
 */
#pragma once

#include "backend/realtime/phoenix_message.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace yorv::test {

// A Phoenix peer whose answers each test scripts; it records every frame.
class ScriptedPhoenix {
public:
    using Handler = std::function<void(ScriptedPhoenix&, const yorv::backend::PhoenixMessage&)>;

    ScriptedPhoenix() : m_server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode)
    {
        // Port 0 lets the system choose a free one, which url() reads back, so parallel tests do
        // not collide.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QWebSocketServer::newConnection, [this] {
            m_peers.emplace_back(m_server.nextPendingConnection());
            QWebSocket* peer = m_peers.back().get();
            QObject::connect(peer, &QWebSocket::textMessageReceived, peer, [this](const QString& text) {
                const auto message = yorv::backend::PhoenixMessage::decode(text.toUtf8());
                // A frame that does not decode is dropped without being recorded, so it shows up
                // in neither the list nor count().
                if (!message)
                    return;
                received.append(*message);
                // Answered here so that a client stays connected without help from the test.
                // Heartbeats are recorded but never reach the handler.
                if (message->event == QLatin1String("heartbeat")) {
                    reply(*message, QStringLiteral("ok"), {});
                    return;
                }
                if (onMessage)
                    onMessage(*this, *message);
            });
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort())); }

    void send(const QString& topic, const QString& event, const QJsonObject& payload,
              std::optional<QString> ref = std::nullopt)
    {
        const yorv::backend::PhoenixMessage message{topic, event, payload, std::move(ref), std::nullopt};
        // A client must have connected first, as back() needs a non-empty list. After a reconnect
        // the frame goes to the new socket, even when it replies to a message that came in on an
        // older one.
        m_peers.back()->sendTextMessage(QString::fromUtf8(message.encode()));
    }
    void reply(const yorv::backend::PhoenixMessage& to, const QString& status, const QJsonObject& response)
    {
        // The request's own ref is sent back, which is how the client matches the reply to what it
        // asked.
        send(to.topic, QStringLiteral("phx_reply"),
             QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("response"), response}}, to.ref);
    }
    // Echoes the join's bindings with the given ids.
    static QJsonObject echo(const yorv::backend::PhoenixMessage& join, const QList<int>& ids)
    {
        QJsonArray echoed;
        const QJsonArray sent = join.payload.value(QStringLiteral("config")).toObject()
                                    .value(QStringLiteral("postgres_changes")).toArray();
        for (qsizetype i = 0; i < sent.size(); ++i) {
            QJsonObject entry = sent.at(i).toObject();
            // Ids are paired with bindings by position: two bindings and ids {7, 9} give the first
            // 7 and the second 9. With too few ids the rest get 0, and surplus ids are ignored.
            entry.insert(QStringLiteral("id"), ids.value(i));
            echoed.append(entry);
        }
        return {{QStringLiteral("postgres_changes"), echoed}};
    }
    void subscribedToPostgres(const QString& topic)
    {
        send(topic, QStringLiteral("system"),
             {{QStringLiteral("extension"), QStringLiteral("postgres_changes")}, {QStringLiteral("status"), QStringLiteral("ok")},
              {QStringLiteral("message"), QStringLiteral("Subscribed to PostgreSQL")}});
    }
    void change(const QString& topic, const QList<int>& ids, const QString& rowId)
    {
        // The record holds nothing but the row's id; a test that needs more columns or another
        // change type calls rowChange() directly.
        rowChange(topic, ids, QStringLiteral("INSERT"), QJsonObject{{QStringLiteral("id"), rowId}});
    }
    // A change of the "messages" table to the bindings with the given ids.
    void rowChange(const QString& topic, const QList<int>& ids, const QString& type, const QJsonObject& record)
    {
        QJsonArray idList;
        for (int id : ids)
            idList.append(id);
        send(topic, QStringLiteral("postgres_changes"),
             {{QStringLiteral("ids"), idList},
              {QStringLiteral("data"), QJsonObject{{QStringLiteral("type"), type},
                                                   {QStringLiteral("schema"), QStringLiteral("public")},
                                                   {QStringLiteral("table"), QStringLiteral("messages")},
                                                   {QStringLiteral("record"), record}}}});
    }
    int count(const QString& event) const
    {
        return static_cast<int>(std::count_if(received.begin(), received.end(),
                                              [&](const yorv::backend::PhoenixMessage& m) { return m.event == event; }));
    }

    QList<yorv::backend::PhoenixMessage> received;
    Handler onMessage;

private:
    QWebSocketServer m_server;
    // Declared after the server so that it is destroyed first. Qt makes each accepted socket a
    // child of the server, which would otherwise delete sockets these pointers still own.
    std::vector<std::unique_ptr<QWebSocket>> m_peers;
};

} // namespace yorv::test
