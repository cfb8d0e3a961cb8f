#pragma once

#include "backend/realtime/phoenix_message.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/result.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>

class QWebSocket;

namespace yorv::backend {

namespace detail {
struct ClientContext;
struct PendingReply;
}

// The one realtime socket (Phoenix vsn 1.0.0 over WebSocket) and its
// channels. Connects on the first subscribe, sends a heartbeat every
// interval, treats a missing heartbeat reply as a dead socket, reconnects
// with back-off and rejoins every wanted channel. Pushes each new access
// token ("access_token") to every joined channel.
class RealtimeClient : public QObject {
    Q_OBJECT

public:
    explicit RealtimeClient(std::shared_ptr<detail::ClientContext> context, QObject* parent = nullptr);

    // A larger incoming frame or message closes the socket (and reconnects).
    static constexpr quint64 kMaxIncomingMessageBytes = 8 * 1024 * 1024;
    ~RealtimeClient() override;

    // "realtime:" is prefixed when absent. Returns the existing channel of
    // that topic if there is one.
    std::shared_ptr<RealtimeChannel> channel(QString name);
    QList<std::shared_ptr<RealtimeChannel>> channels() const { return m_channels; }
    // Leaves and forgets the channel.
    QCoro::Task<Result<void>> removeChannel(std::shared_ptr<RealtimeChannel> channel);
    QCoro::Task<void> removeAllChannels();

    // Opens the socket if needed; completes when it is open.
    QCoro::Task<Result<void>> connect();
    // Closes the socket and stops reconnecting (channels stay registered).
    void disconnect();
    bool isConnected() const;

    // The token used for joins; pushed to joined channels when it changes.
    // Empty means the anon key.
    void setAccessToken(QString token);

    // POST /realtime/v1/api/broadcast: to a channel without joining it.
    // topic is the name without "realtime:". Answers 202 even when the
    // server drops the message by its rules.
    QCoro::Task<Result<void>> broadcast(QString topic, QString event, QJsonObject payload,
                                        bool isPrivate = false);

    // ws(s)://<host>/realtime/v1/websocket?apikey=<key>&vsn=1.0.0
    QUrl socketUrl() const;

    // Aborts the socket as a network failure would (tests of the rejoin path).
    void dropConnectionForTesting();
    int connectionCount() const { return m_connectionCount; }

signals:
    void connected();
    void disconnected();
    // An attempt to open the socket failed (it is tried again with back-off).
    void connectFailed();

private:
    friend class RealtimeChannel;

    // Used by channels.
    QString makeRef();
    bool sendMessage(const PhoenixMessage& message);
    // Sends and registers the frame's ref for its reply; null when not sent.
    std::shared_ptr<detail::PendingReply> request(const PhoenixMessage& message);
    std::shared_ptr<detail::ClientContext> context() const { return m_context; }
    QString currentAccessToken() const;
    std::chrono::milliseconds replyTimeout() const;
    std::chrono::milliseconds backoffDelay(int attempt) const;
    // Removes the channel from the registry, handing back the registry's hold.
    std::shared_ptr<RealtimeChannel> take(RealtimeChannel* channel);
    void ensureConnected();

    void openSocket();
    void handleConnected();
    void handleDisconnected();
    void handleText(const QString& text);
    void sendHeartbeat();
    void scheduleReconnect();
    void dropSocket();
    void failPendingReplies();

    std::shared_ptr<detail::ClientContext> m_context;
    std::unique_ptr<QWebSocket> m_socket;
    QList<std::shared_ptr<RealtimeChannel>> m_channels;
    QHash<QString, std::shared_ptr<detail::PendingReply>> m_pendingReplies;
    QTimer m_heartbeatTimer;
    QTimer m_reconnectTimer;
    std::optional<QString> m_pendingHeartbeat;
    QString m_accessToken;
    quint64 m_ref = 0;
    int m_reconnectAttempt = 0;
    int m_connectionCount = 0;
    bool m_wantConnection = false;
    bool m_open = false;
};

} // namespace yorv::backend
