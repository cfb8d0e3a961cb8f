#pragma once

#include "realtime/change_filter.h"
#include "server/http_types.h"
#include "server/request_auth.h"
#include "store/row_change.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>
#include <vector>

class QWebSocket;

namespace yorv::local {

class Store;

// /realtime/v1: Phoenix channels (vsn 1.0.0, JSON frames) carrying row
// changes of "messages" and broadcasts of private avatar topics.
class RealtimeHub : public QObject {
    Q_OBJECT
public:
    RealtimeHub(Store& store, const RequestAuth& auth, QObject* parent = nullptr);
    ~RealtimeHub() override;

    void addConnection(std::unique_ptr<QWebSocket> socket);
    void publish(const RowChange& change);
    // POST /realtime/v1/api/broadcast
    HttpResponse broadcastApi(const HttpRequest& request, const Caller& caller);

    static constexpr int kIdleTimeoutMs = 60000;
    // A socket that has joined no channel this long after it opened is
    // closed: it holds a connection for nothing.
    static constexpr int kFirstJoinDeadlineMs = 20000;
    static constexpr qint64 kMaxFrameBytes = 1024 * 1024;
    static constexpr int kMaxBroadcastPayload = 1024;
    // A public topic's broadcast payload at most, as the hosted service's
    // free plan bounds it.
    static constexpr qint64 kMaxPublicBroadcastPayload = 256 * 1024;
    static constexpr int kMaxChannelsPerSocket = 100;
    static constexpr int kMaxBindingsPerJoin = 100;
    // What the postgres_changes bindings of all a socket's channels may
    // hold, counted as their text (each binding also counts
    // kBindingOverheadBytes): the messenger's largest channel, 100 bindings
    // of 100 conversations each, takes about 400 KB. A join past it is
    // refused.
    static constexpr qint64 kMaxBindingBytesPerSocket = 512 * 1024;
    static constexpr qint64 kBindingOverheadBytes = 64;
    // A socket that lets frames pile up unread past this is closed rather
    // than queued for without bound.
    static constexpr qint64 kMaxUnsentBytes = 4LL * 1024 * 1024;
    // A socket with this much unsent loses broadcasts (which anyone may
    // send to a public topic) instead of queueing them, so that no sender
    // can push a slow reader past kMaxUnsentBytes.
    static constexpr qint64 kLaggingUnsentBytes = 1024 * 1024;

private:
    struct Binding {
        qint64 id = 0;
        QString event;
        QString schema;
        QString table;
        ChangeFilter filter;
        bool valid = true;
    };
    struct Channel {
        QString topic;          // with the "realtime:" prefix
        QJsonValue joinRef;
        QByteArray token;
        QString userId;         // empty for anon
        qint64 expiresAt = 0;
        bool isPrivate = false;
        bool receiveOwn = false;
        bool ack = false;
        std::vector<Binding> bindings;
        qint64 bindingBytes = 0;   // counted against kMaxBindingBytesPerSocket
    };
    struct Connection {
        QWebSocket* socket = nullptr;
        QByteArray connectToken;
        qint64 openedMs = 0;
        qint64 lastSeenMs = 0;
        bool joined = false;   // has joined a channel once
        std::map<QString, Channel> channels;
    };

    void onText(QWebSocket* socket, const QString& text);
    void onClosed(QWebSocket* socket);
    void sweep();

    void join(Connection& conn, const QString& topic, const QJsonValue& ref, const QJsonValue& joinRef,
              const QJsonObject& payload);
    void accessToken(Connection& conn, Channel& channel, const QJsonObject& payload);
    void leave(Connection& conn, const QString& topic, const QJsonValue& ref);
    void clientBroadcast(Connection& conn, Channel& channel, const QJsonValue& ref, const QJsonObject& payload);
    // Ends a channel with a system error followed by phx_close.
    // The topic by value: callers pass the channel's own, which the close
    // frees before the answers name it.
    void closeWithError(Connection& conn, QString topic, const QString& message);

    bool mayBroadcast(const QString& userId, const QString& topicName, const QString& event,
                      const QJsonObject& payload) const;
    void deliverBroadcast(const QString& topic, bool isPrivate, const QString& event, const QJsonObject& payload,
                          const QWebSocket* except);
    static bool fitsPublicBroadcast(const QJsonObject& payload);
    static qint64 bindingBytes(const Connection& conn);

    static void send(QWebSocket* socket, const QString& topic, const QString& event, const QJsonValue& payload,
                     const QJsonValue& ref);
    static void reply(QWebSocket* socket, const QString& topic, const QJsonValue& ref, const QString& status,
                      const QJsonObject& response);

    Store& m_store;
    const RequestAuth& m_auth;
    std::map<QWebSocket*, std::unique_ptr<Connection>> m_connections;
    QTimer m_sweep;
};

} // namespace yorv::local
