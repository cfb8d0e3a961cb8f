#pragma once

#include "backend/realtime/phoenix_message.h"
#include "backend/realtime/postgres_changes.h"
#include "backend/result.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace yorv::backend {

class RealtimeClient;

enum class ChannelState { Closed, Joining, Joined, Leaving, Errored };

// One Phoenix channel on the shared socket ("realtime:<name>"). Add bindings
// and broadcast listeners, then subscribe(). After a drop the channel rejoins
// by itself with back-off until unsubscribe(); each successful (re)join emits
// subscribed(), after which callers synchronise what they may have missed.
class RealtimeChannel : public QObject {
    Q_OBJECT

public:
    RealtimeChannel(QPointer<RealtimeClient> client, QString topic);
    ~RealtimeChannel() override;

    const QString& topic() const { return m_topic; }
    ChannelState state() const { return m_state; }
    bool isJoined() const { return m_state == ChannelState::Joined; }

    // Before subscribe(). Several bindings per channel are fine.
    RealtimeChannel& onPostgresChanges(PostgresChangesBinding binding, PostgresChangesCallback callback);
    // An empty event name listens to every broadcast event.
    RealtimeChannel& onBroadcast(QString event, BroadcastCallback callback);
    RealtimeChannel& setPrivate(bool isPrivate);
    RealtimeChannel& setBroadcastSelf(bool receiveOwn);
    RealtimeChannel& setBroadcastAck(bool ack);

    // Joins with the current access token. Completes when the server has
    // confirmed the join and, with postgres bindings, the row-change feed
    // ("Subscribed to PostgreSQL"). A refusal is returned and not retried; a
    // join that got no answer is returned too, and the channel goes on
    // joining with the reconnection back-off (subscribed() tells when).
    QCoro::Task<Result<void>> subscribe();
    // Leaves and stops rejoining; the client forgets the channel.
    QCoro::Task<Result<void>> unsubscribe();
    // Broadcast over the socket to this (joined) channel's subscribers.
    QCoro::Task<Result<void>> sendBroadcast(QString event, QJsonObject payload);

    // The join payload sent with the given token (for inspection and tests).
    QJsonObject joinPayload(const QString& accessToken) const;

signals:
    void stateChanged(yorv::backend::ChannelState state);
    // After each successful join or rejoin.
    void subscribed();
    // A join refusal, a system error or a binding the server did not confirm.
    void channelError(const yorv::backend::BackendError& error);
    // The server closed the channel (it will rejoin unless unsubscribed).
    void closedByServer();

private:
    friend class RealtimeClient;

    struct Binding {
        PostgresChangesBinding binding;
        PostgresChangesCallback callback;
        std::optional<qint64> serverId;
    };
    struct Listener {
        QString event;
        BroadcastCallback callback;
    };
    struct PendingJoin;

    // Called by the client.
    void handleMessage(const PhoenixMessage& message);
    void handleSocketOpened();
    void handleSocketClosed();
    void pushAccessToken(const QString& token);

    QCoro::Task<Result<void>> join(bool first);
    void handleJoinReply(const QJsonObject& payload);
    void handleSystem(const QJsonObject& payload);
    void scheduleRejoin();
    void startRejoin();
    void setState(ChannelState state);
    void finishPendingJoin(Result<void> result);

    QPointer<RealtimeClient> m_client;
    QString m_topic;
    ChannelState m_state = ChannelState::Closed;
    QList<Binding> m_bindings;
    QList<Listener> m_listeners;
    bool m_private = false;
    bool m_broadcastSelf = false;
    bool m_broadcastAck = false;
    bool m_wanted = false;  // subscribe() called and not yet unsubscribed
    QString m_joinRef;
    int m_rejoinAttempt = 0;
    bool m_rejoinScheduled = false;
    bool m_refreshBeforeJoin = false;
    std::shared_ptr<PendingJoin> m_pendingJoin;
};

} // namespace yorv::backend
