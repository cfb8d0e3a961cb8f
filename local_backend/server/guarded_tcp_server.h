#pragma once

#include "server/http_types.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QTcpServer>

#include <functional>
#include <optional>

class QTcpSocket;

namespace yorv::local {

// Reads every request head itself before the HTTP layer buffers it, so that
// no client can make the server hold more than the limits below: heads are
// counted across reads (CRLF or bare LF), bodies are counted against their
// declared length, Transfer-Encoding and repeated Content-Length are refused,
// and the number of open connections and the body bytes being received at
// once are capped. A body is received only for a request the admission
// check lets through. A small body never waits for room: each connection
// holds at most one, so the connection cap bounds them. A larger one takes
// room from the share of the user its token names (or the service key's),
// which is only part of the budget, for the bytes it has brought (what its
// head declares holds nothing); a request with neither brings a small body
// or none. Every body must arrive at the pace that makes it whole within a
// time limit (and never slower than a minimum rate). Connections are counted per client address
// too, a connection must bring its first request head soon after it opens,
// and the answers waiting unsent on all connections together stay within a
// budget: past it, the connections whose answers have waited unread longest
// are closed.
class GuardedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    // The admission check's decision on a request, taken from its head.
    struct Admission {
        // The request is answered with it and its body never received.
        std::optional<HttpResponse> refusal;
        // The user the request acts for, whose share a large body's room
        // comes from. Shares go by account, not by address: every loopback
        // client has the same address.
        QString userId;
        // The request carries the service key: the server's own programs
        // have a share of their own.
        bool service = false;
    };
    using BodyAdmission = std::function<Admission(const HttpRequest& headOnly)>;

    explicit GuardedTcpServer(QObject* parent = nullptr) : QTcpServer(parent) {}

    // Storage uploads (a 100 MiB video plus its tag, and some headroom).
    static constexpr qint64 kMaxUploadBodyBytes = 110LL * 1024 * 1024;
    // Every other body.
    static constexpr qint64 kMaxBodyBytes = 4LL * 1024 * 1024;
    // A body up to this size (a sign-up, a sign-in, a text, an
    // acknowledgement) is received without waiting for room. It is also the
    // most a request without a user token or the service key may bring.
    static constexpr qint64 kMaxSmallBodyBytes = 64 * 1024;
    static constexpr qint64 kMaxHeadBytes = 64 * 1024;
    static constexpr int kDefaultMaxConnections = 512;
    // Of them, one client address's; a quarter of the default, far more
    // than one machine of real clients opens (all loopback clients share
    // 127.0.0.1).
    static constexpr int kDefaultMaxConnectionsPerAddress = 128;
    // A new connection's first request head must be complete this long
    // after the connection opened.
    static constexpr int kFirstRequestDeadlineMs = 10000;
    // Answer bytes waiting unsent, all connections together.
    static constexpr qint64 kDefaultMaxUnsentBytes = 64LL * 1024 * 1024;
    // Bodies past the small size being received at once, all connections
    // together: two of the largest uploads.
    static constexpr qint64 kDefaultMaxBodyBytesInFlight = 256LL * 1024 * 1024;
    // What one user may hold of it: the largest upload and more, while
    // others keep the other half.
    static constexpr qint64 kDefaultMaxBodyBytesPerClient = kDefaultMaxBodyBytesInFlight / 2;
    // A body must bring this much (or its rest) in every window, and at
    // least its part of what ends it within the body time limit, or it is
    // answered 408 and its connection closes.
    static constexpr qint64 kMinBodyBytesPerSecond = 4 * 1024;
    static constexpr int kBodyRateWindowMs = 10000;
    // However steadily it comes, a body holds its room no longer than this
    // from its head on; then it is answered 408 and its connection closes.
    // The largest upload needs about 190 KiB/s to make it.
    static constexpr int kDefaultMaxBodySeconds = 600;
    // A head must be complete this long after its first byte.
    static constexpr int kHeadDeadlineMs = 30000;
    // A connection that sends nothing and has nothing left to receive.
    static constexpr int kDefaultIdleSeconds = 120;

    // To be called once the HTTP layer has bound this server: from then on
    // the guard also sees what the HTTP layer left unread after each read.
    void followHttpLayer();
    int openConnections() const { return m_open; }
    void setMaxConnections(int count) { m_maxConnections = count; }
    void setMaxConnectionsPerAddress(int count) { m_maxConnectionsPerAddress = count; }
    void setMaxUnsentBytes(qint64 bytes) { m_maxUnsentBytes = bytes; }
    void setMaxBodyBytesInFlight(qint64 bytes) { m_maxBodyBytesInFlight = bytes; }
    void setMaxBodyBytesPerClient(qint64 bytes) { m_maxBodyBytesPerClient = bytes; }
    void setMaxBodySeconds(int seconds) { m_maxBodySeconds = seconds; }
    int maxBodySeconds() const { return m_maxBodySeconds; }
    void setIdleSeconds(int seconds) { m_idleSeconds = seconds; }
    int idleDeadlineMs() const { return m_idleSeconds * 1000; }
    // The one path whose complete WebSocket upgrades leave the guard, once
    // the HTTP layer hands them to the WebSocket server.
    void setWebSocketPath(const QString& path) { m_webSocketPath = path; }
    bool isWebSocketTarget(const QByteArray& target) const;
    void setBodyAdmission(BodyAdmission admission) { m_admission = std::move(admission); }
    const BodyAdmission& bodyAdmission() const { return m_admission; }

    // A connection takes room for a large body's bytes as they arrive, and
    // gives it back once the HTTP layer has taken the request or the
    // connection ends. `share` names whose share it comes from.
    bool reserveBodyBytes(const QString& share, qint64 bytes);
    // Neither the share nor the budget is full.
    bool hasBodyRoom(const QString& share) const;
    void releaseBodyBytes(const QString& share, qint64 bytes);
    // The key a client address is counted under: an IPv4 client reaching an
    // IPv6 socket counts as its IPv4 address.
    static QString addressKey(const QHostAddress& address);
    // A guarded connection has closed.
    void connectionGone(QTcpSocket* socket, const QString& address);

    // The response being written is the connection's last: whatever the
    // client sends from now on is dropped unread.
    static void endAfterResponse(QTcpSocket* socket);
    // The HTTP layer has reached a complete upgrade request: true when this
    // connection's guard let it through too. Unless the HTTP layer now hands
    // the socket over, the connection ends.
    static bool upgradeReached(QTcpSocket* socket);
    // An answer has been written to the socket: the answers waiting unsent
    // on all connections are brought back within the budget.
    static void answerWritten(QTcpSocket* socket);
    // The answer, written by the guard rather than the HTTP layer, is the
    // connection's last; the connection closes once it is out. For an
    // answer that comes after its handler returned: nothing is written
    // when the client has gone.
    static void writeLastAnswer(QTcpSocket* socket, const HttpResponse& response);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void attachFollowers();
    // Closes the connections whose unsent answers have waited longest
    // until the rest fit the budget; `current` last.
    void keepUnsentWithinBudget(QTcpSocket* current);

    QList<QPointer<QTcpSocket>> m_unfollowed;
    QSet<QTcpSocket*> m_connections;
    bool m_following = false;
    int m_open = 0;
    int m_maxConnections = kDefaultMaxConnections;
    QHash<QString, int> m_openByAddress;
    int m_maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
    qint64 m_maxUnsentBytes = kDefaultMaxUnsentBytes;
    qint64 m_bodyBytesInFlight = 0;
    qint64 m_maxBodyBytesInFlight = kDefaultMaxBodyBytesInFlight;
    QHash<QString, qint64> m_bodyBytesByShare;
    qint64 m_maxBodyBytesPerClient = kDefaultMaxBodyBytesPerClient;
    int m_maxBodySeconds = kDefaultMaxBodySeconds;
    int m_idleSeconds = kDefaultIdleSeconds;
    QString m_webSocketPath;
    BodyAdmission m_admission;
};

} // namespace yorv::local
