#include "server/guarded_tcp_server.h"

#include "common/memory_release.h"
#include "server/request_head.h"
#include "server/request_target.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <utility>

namespace yorv::local {

namespace {

// Room the socket's read buffer keeps beyond the request in progress: the
// head of the next pipelined request.
constexpr qint64 kReadSlack = GuardedTcpServer::kMaxHeadBytes;
// An upgrade head followed by the first WebSocket frames (at most 1 MiB
// each) while the HTTP layer hands the socket over.
constexpr qint64 kUpgradedReadBuffer = 2 * 1024 * 1024;
// A refused connection gets this long to read its answer.
constexpr int kRefusedGraceMs = 5000;
// The read buffer while a head comes in: a little more than the longest
// head, so an over-long one is seen whole and refused.
constexpr qint64 kHeadReadBuffer = GuardedTcpServer::kMaxHeadBytes + 16 * 1024;
// Empty lines allowed before a request line.
constexpr int kMaxLeadingEmptyBytes = 1024;
// The most of a refused body read away before closing anyway.
constexpr qint64 kMaxDrainBytes = 2 * GuardedTcpServer::kMaxUploadBodyBytes;
// What a body must bring in each rate window.
constexpr qint64 kMinBodyBytesPerWindow =
    GuardedTcpServer::kMinBodyBytesPerSecond * GuardedTcpServer::kBodyRateWindowMs / 1000;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

QByteArray jsonText(const QByteArray& text)
{
    QByteArray escaped = text;
    escaped.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + escaped + '"';
}

// Storage answers with HTTP 400 and the real status in the body, as the
// storage server does; everything else with the real status.
QByteArray refusalAnswer(int status, const QByteArray& reason, bool storage)
{
    QByteArray body;
    int httpStatus = status;
    if (storage && status == 413) {
        body = R"({"statusCode":"413","code":"EntityTooLarge","error":"Payload too large","message":"The object exceeded the maximum allowed size"})";
        httpStatus = 400;
    } else if (storage) {
        body = R"({"statusCode":")" + QByteArray::number(status) + R"(","code":"InvalidRequest","error":"invalid_request","message":)"
               + jsonText(reason) + '}';
        httpStatus = 400;
    } else {
        body = R"({"message":)" + jsonText(reason) + '}';
    }
    return "HTTP/1.1 " + QByteArray::number(httpStatus) + ' ' + reasonPhrase(httpStatus)
           + "\r\nContent-Type: application/json; charset=utf-8\r\nConnection: close\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// A service's own answer, written by the guard on a connection it ends.
QByteArray serviceAnswer(const HttpResponse& response)
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    for (const auto& header : response.headers)
        text += header.first + ": " + header.second + "\r\n";
    return text + "Connection: close\r\nContent-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n"
           + response.body;
}

// The key of one share of the body budget: a user's, or the service key's;
// empty for a request that carries neither.
QString shareKey(const GuardedTcpServer::Admission& admitted)
{
    if (admitted.service)
        return QStringLiteral("service");
    return admitted.userId.isEmpty() ? QString() : QStringLiteral("user ") + admitted.userId;
}

// Follows one connection's byte stream. onArrival runs before the HTTP
// layer reads, afterHttpLayer right after it, so `m_unread` is exactly what
// the HTTP layer left in the socket and everything beyond it is new.
qint64 nowMs() { return QDeadlineTimer::current().deadline(); }

class ConnectionGuard : public QObject {
public:
    ConnectionGuard(QTcpSocket* socket, GuardedTcpServer* server, QString address)
        : QObject(socket), m_socket(socket), m_server(server), m_address(std::move(address))
    {
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, &ConnectionGuard::onDeadline);
        // A connection that never brings a request holds its slot for nothing.
        m_firstRequest.setSingleShot(true);
        connect(&m_firstRequest, &QTimer::timeout, this, [this] { m_socket->abort(); });
        m_firstRequest.start(GuardedTcpServer::kFirstRequestDeadlineMs);
        m_bodyDeadline.setSingleShot(true);
        connect(&m_bodyDeadline, &QTimer::timeout, this, &ConnectionGuard::bodyTookTooLong);
        m_rateWindow.setInterval(GuardedTcpServer::kBodyRateWindowMs);
        connect(&m_rateWindow, &QTimer::timeout, this, &ConnectionGuard::checkBodyRate);
        // Progress either way keeps a connection; none for a while ends it.
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
            m_lastDrainMs = nowMs();
            if (!m_refused)
                armDeadline();
        });
        connect(m_socket, &QTcpSocket::disconnected, this, &ConnectionGuard::gone);
        m_socket->setReadBufferSize(kHeadReadBuffer);
        armDeadline();
    }
    ~ConnectionGuard() override { gone(); }

    void onArrival();
    // Connected first, before the HTTP layer's own slot. A WebSocket
    // handover disconnects it: that is how the guard tells it happened.
    void followArrivals()
    {
        m_arrivals = connect(m_socket, &QTcpSocket::readyRead, this, &ConnectionGuard::onArrival);
    }
    void afterHttpLayer()
    {
        // Still called, so the HTTP layer kept the socket: an upgrade it
        // refused, or took as a plain request. Either way the guard takes
        // the connection back and ends it once the answer is out.
        if (m_phase == Phase::Upgraded && m_upgradeReached) {
            m_refused = true;
            endAfterResponse();
            drop();
            return;
        }
        if (m_phase != Phase::Dropping)
            m_unread = m_socket->bytesAvailable();
        // The whole body has been read by the HTTP layer, which has taken the request.
        if (m_phase != Phase::Body)
            releaseBody();
    }
    void endAfterResponse()
    {
        m_phase = Phase::Dropping;
        m_socket->setReadBufferSize(kHeadReadBuffer);
    }
    bool upgradeReached()
    {
        m_upgradeReached = m_phase == Phase::Upgraded;
        return m_upgradeReached;
    }
    // The realtime hub keeps this connection's limits from now on.
    bool handedOver() const { return m_phase == Phase::Upgraded && !m_arrivals; }
    // When the connection's unsent answer last got smaller, or was written.
    qint64 lastDrainMs() const { return m_lastDrainMs; }
    void answerWritten() { m_lastDrainMs = nowMs(); }

private:
    // Upgraded: a complete WebSocket upgrade to the realtime path, waiting
    // for the HTTP layer to hand the socket to the WebSocket server. Until
    // the handover the idle deadline still holds; after it, the realtime
    // hub keeps its own limits.
    enum class Phase { Head, Body, Upgraded, Dropping };

    static constexpr qint64 kMaxHeadBytes() { return GuardedTcpServer::kMaxHeadBytes; }

    void scan(const QByteArray& bytes);
    void scanHead(const QByteArray& bytes, qsizetype* offset);
    void acceptHead(const RequestHead& head);
    // The admission check's decision on a head that declares a body.
    GuardedTcpServer::Admission admission(const RequestHead& head) const;
    // Reserves the body's room in `share`, or refuses the request: false.
    bool takeRoom(const RequestHead& head, const QString& share);
    void refuse(int status, const QByteArray& reason, bool storage);
    void refuseWith(const QByteArray& answer);
    // A refused body is read and thrown away up to its declared length (and
    // the head's), so the client, still sending, gets to read the refusal.
    void drainThenClose(qint64 declared)
    {
        m_drainLeft = std::min(declared + kMaxHeadBytes(), kMaxDrainBytes);
        startRateWindow(m_drainLeft);
    }
    void drop();
    void bodyTaken(qint64 bytes)
    {
        m_bodyLeft -= bytes;
        if (!m_reservedShare.isEmpty() && !holdReceived(bytes))
            return;
        if (m_bodyLeft > 0)
            return;
        m_phase = Phase::Head;
        m_rateWindow.stop();
        m_bodyDeadline.stop();
    }
    // A large body's bytes take room from its share as they arrive; past
    // the share or the budget, the request is refused.
    bool holdReceived(qint64 bytes)
    {
        if (m_server && m_server->reserveBodyBytes(m_reservedShare, bytes)) {
            m_reservedBody += bytes;
            return true;
        }
        releaseBody();
        drainThenClose(m_bodyLeft);
        refuse(503, "Too many request bytes in flight", m_storageBody);
        return false;
    }
    void startRateWindow(qint64 expected)
    {
        m_windowStartLeft = expected;
        m_rateWindow.start();
    }
    void checkBodyRate();
    void bodyTookTooLong();
    void armDeadline()
    {
        if (m_phase == Phase::Head && !m_head.isEmpty()) {
            // A head's time runs from its first byte: later bytes buy none.
            if (!std::exchange(m_headTimed, true))
                m_deadline.start(GuardedTcpServer::kHeadDeadlineMs);
            return;
        }
        m_headTimed = false;
        m_deadline.start(m_server ? m_server->idleDeadlineMs() : GuardedTcpServer::kDefaultIdleSeconds * 1000);
    }
    void onDeadline()
    {
        if (handedOver())
            return;   // the realtime hub keeps its own idle time-out
        m_socket->abort();
    }
    void releaseBody()
    {
        if (m_server && m_reservedBody > 0)
            m_server->releaseBodyBytes(m_reservedShare, std::exchange(m_reservedBody, 0));
        m_reservedShare.clear();
    }
    // Counted once, whichever comes first.
    void gone()
    {
        releaseBody();
        m_rateWindow.stop();
        m_bodyDeadline.stop();
        m_firstRequest.stop();
        if (m_server && !std::exchange(m_gone, true))
            m_server->connectionGone(m_socket, m_address);
    }

    QTcpSocket* m_socket;
    QPointer<GuardedTcpServer> m_server;
    QString m_address;
    qint64 m_lastDrainMs = nowMs();
    QMetaObject::Connection m_arrivals;
    bool m_upgradeReached = false;
    bool m_gone = false;
    qint64 m_reservedBody = 0;
    QString m_reservedShare;
    bool m_refused = false;
    Phase m_phase = Phase::Head;
    int m_leadingEmpty = 0;
    qint64 m_drainLeft = 0;
    QByteArray m_head;
    bool m_headTimed = false;
    qint64 m_bodyLeft = 0;
    // What the body must bring in each rate window (or its rest).
    qint64 m_minPerWindow = kMinBodyBytesPerWindow;
    bool m_storageBody = false;
    qint64 m_windowStartLeft = 0;
    qint64 m_unread = 0;
    QTimer m_deadline;
    QTimer m_firstRequest;
    QTimer m_rateWindow;
    QTimer m_bodyDeadline;
};

void ConnectionGuard::onArrival()
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (m_phase == Phase::Dropping) {
        drop();
        return;
    }
    if (m_phase == Phase::Upgraded)
        return;
    const qint64 available = m_socket->bytesAvailable();
    qint64 fresh = available - m_unread;
    if (fresh <= 0)
        return;
    // Body bytes need only be counted; what follows the body is read.
    if (m_phase == Phase::Body && fresh <= m_bodyLeft) {
        m_unread = available;
        bodyTaken(fresh);
        if (!m_refused)
            armDeadline();
        return;
    }
    const QByteArray bytes = m_socket->peek(available).mid(m_unread);
    m_unread = available;
    scan(bytes);
    if (!m_refused)
        armDeadline();
}

void ConnectionGuard::scan(const QByteArray& bytes)
{
    qsizetype offset = 0;
    while (offset < bytes.size() && m_phase != Phase::Dropping && m_phase != Phase::Upgraded) {
        if (m_phase == Phase::Body) {
            const qint64 take = std::min<qint64>(m_bodyLeft, bytes.size() - offset);
            offset += take;
            bodyTaken(take);
            continue;
        }
        scanHead(bytes, &offset);
    }
}

void ConnectionGuard::scanHead(const QByteArray& bytes, qsizetype* offset)
{
    // Empty lines before a request line are allowed and skipped.
    while (m_head.isEmpty() && *offset < bytes.size() && (bytes.at(*offset) == '\r' || bytes.at(*offset) == '\n')) {
        ++*offset;
        if (++m_leadingEmpty > kMaxLeadingEmptyBytes) {
            refuse(400, "malformed request", false);
            return;
        }
    }
    if (*offset >= bytes.size())
        return;
    const qsizetype before = m_head.size();
    m_head += bytes.mid(*offset, kMaxHeadBytes() + 4 - before);
    const qsizetype end = findHeadEnd(m_head, std::max<qsizetype>(before - 3, 0));
    if (end < 0) {
        *offset = bytes.size();
        if (m_head.size() >= kMaxHeadBytes())
            refuse(431, "Request header fields too large", m_head.startsWith("POST /storage/"));
        return;
    }
    *offset += end - before;
    const QByteArray headText = m_head.left(end);
    m_head.clear();
    m_headTimed = false;
    m_leadingEmpty = 0;
    const RequestHead head = parseRequestHead(headText);
    if (head.refusal != 0) {
        refuse(head.refusal, head.reason, head.isStorage());
        return;
    }
    acceptHead(head);
}

GuardedTcpServer::Admission ConnectionGuard::admission(const RequestHead& head) const
{
    if (!m_server || !m_server->bodyAdmission())
        return {};
    return m_server->bodyAdmission()(headOnlyRequest(head, m_socket->peerAddress()));
}

void ConnectionGuard::acceptHead(const RequestHead& head)
{
    m_firstRequest.stop();
    releaseBody();   // a pipelined request's predecessor has been read whole
    const qint64 limit = head.isStorageUpload() ? GuardedTcpServer::kMaxUploadBodyBytes
                                                : GuardedTcpServer::kMaxBodyBytes;
    if (head.contentLength > limit) {
        drainThenClose(head.contentLength);
        refuse(413, "Payload too large", head.isStorage());
        return;
    }
    if (head.contentLength > 0) {
        // No room for a body whose request is refused anyway.
        const GuardedTcpServer::Admission admitted = admission(head);
        if (admitted.refusal) {
            drainThenClose(head.contentLength);
            refuseWith(serviceAnswer(*admitted.refusal));
            return;
        }
        if (head.contentLength > GuardedTcpServer::kMaxSmallBodyBytes && !takeRoom(head, shareKey(admitted)))
            return;
    }
    if (head.webSocketUpgrade && m_server && m_server->isWebSocketTarget(head.target)) {
        m_phase = Phase::Upgraded;
        m_socket->setReadBufferSize(kUpgradedReadBuffer);
        return;
    }
    // Room for this request (whose head the HTTP layer may hold too) and the
    // next head; the buffer never grows past it.
    m_socket->setReadBufferSize(2 * kMaxHeadBytes() + head.contentLength + kReadSlack);
    if (head.contentLength > 0) {
        m_phase = Phase::Body;
        m_bodyLeft = head.contentLength;
        m_storageBody = head.isStorage();
        // Each window brings its part of what ends the body within its time
        // limit: one that cannot make it is cut as soon as that shows.
        const qint64 bodyMs = (m_server ? m_server->maxBodySeconds() : GuardedTcpServer::kDefaultMaxBodySeconds) * 1000LL;
        m_minPerWindow = std::max(kMinBodyBytesPerWindow, head.contentLength * GuardedTcpServer::kBodyRateWindowMs / bodyMs);
        startRateWindow(m_bodyLeft);
        if (m_server)
            m_bodyDeadline.start(m_server->maxBodySeconds() * 1000);
        if (head.expectContinue)
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    armDeadline();
}

// A body past the small size takes room from its holder's share, byte by
// byte as it arrives (a declared length holds nothing). Without a user
// token or the service key there is no share: such a request (a sign-up, a
// sign-in, a refresh) never needs more than a small body.
bool ConnectionGuard::takeRoom(const RequestHead& head, const QString& share)
{
    if (share.isEmpty()) {
        drainThenClose(head.contentLength);
        refuse(413, "Payload too large for a request without a user token", head.isStorage());
        return false;
    }
    if (!(m_server && m_server->hasBodyRoom(share))) {
        drainThenClose(head.contentLength);
        refuse(503, "Too many request bytes in flight", head.isStorage());
        return false;
    }
    m_reservedShare = share;
    m_reservedBody = 0;
    return true;
}

void ConnectionGuard::refuse(int status, const QByteArray& reason, bool storage)
{
    refuseWith(refusalAnswer(status, reason, storage));
}

void ConnectionGuard::refuseWith(const QByteArray& answer)
{
    endAfterResponse();
    m_refused = true;
    m_socket->write(answer);
    drop();
}

// Each window, a body brings at least the minimum or all it has left; a
// refused body being read away, the same. Slower, it holds its room (and
// its connection) for nothing: it is answered 408, or, already refused,
// closed.
void ConnectionGuard::checkBodyRate()
{
    const bool draining = m_phase == Phase::Dropping;
    const qint64 left = draining ? m_drainLeft : m_bodyLeft;
    const qint64 arrived = m_windowStartLeft - left;
    if (arrived >= std::min(draining ? kMinBodyBytesPerWindow : m_minPerWindow, m_windowStartLeft)) {
        m_windowStartLeft = left;
        return;
    }
    m_rateWindow.stop();
    if (draining) {
        m_drainLeft = 0;
        m_socket->disconnectFromHost();
        return;
    }
    releaseBody();
    refuse(408, "Request body arrived too slowly", m_storageBody);
}

// A body that keeps the rate but never ends would hold its room for hours.
void ConnectionGuard::bodyTookTooLong()
{
    if (m_phase != Phase::Body)
        return;
    m_rateWindow.stop();
    releaseBody();
    refuse(408, "Request body took too long", m_storageBody);
}

void ConnectionGuard::drop()
{
    // Read away everything, so the HTTP layer never sees the refused bytes
    // and the buffer (held by its transaction otherwise) empties.
    const qint64 dropped = m_socket->readAll().size();
    if (m_socket->isTransactionStarted())
        m_socket->commitTransaction();
    m_unread = 0;
    if (!m_refused)
        return;
    // While a refused body is still coming, each piece buys a little time;
    // after it, the connection closes once the answer is out.
    if (m_drainLeft > 0 || !m_deadline.isActive())
        m_deadline.start(kRefusedGraceMs);
    m_drainLeft = std::max<qint64>(0, m_drainLeft - dropped);
    if (m_drainLeft == 0 && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->disconnectFromHost();
}

const char* const kGuardProperty = "yorvConnectionGuard";

ConnectionGuard* guardOf(QTcpSocket* socket)
{
    return socket ? static_cast<ConnectionGuard*>(socket->property(kGuardProperty).value<QObject*>()) : nullptr;
}

} // namespace

QString GuardedTcpServer::addressKey(const QHostAddress& address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4).toString() : address.toString();
}

bool GuardedTcpServer::hasBodyRoom(const QString& share) const
{
    return m_bodyBytesInFlight < m_maxBodyBytesInFlight && m_bodyBytesByShare.value(share) < m_maxBodyBytesPerClient;
}

bool GuardedTcpServer::reserveBodyBytes(const QString& share, qint64 bytes)
{
    qint64& held = m_bodyBytesByShare[share];
    if (bytes > m_maxBodyBytesInFlight - m_bodyBytesInFlight || bytes > m_maxBodyBytesPerClient - held) {
        if (held == 0)
            m_bodyBytesByShare.remove(share);
        return false;
    }
    held += bytes;
    m_bodyBytesInFlight += bytes;
    return true;
}

void GuardedTcpServer::releaseBodyBytes(const QString& share, qint64 bytes)
{
    m_bodyBytesInFlight -= bytes;
    const auto it = m_bodyBytesByShare.find(share);
    if (it == m_bodyBytesByShare.end())
        return;
    it.value() -= bytes;
    if (it.value() <= 0)
        m_bodyBytesByShare.erase(it);
}

void GuardedTcpServer::endAfterResponse(QTcpSocket* socket)
{
    if (ConnectionGuard* guard = guardOf(socket))
        guard->endAfterResponse();
}

bool GuardedTcpServer::upgradeReached(QTcpSocket* socket)
{
    ConnectionGuard* guard = guardOf(socket);
    return guard && guard->upgradeReached();
}

void GuardedTcpServer::answerWritten(QTcpSocket* socket)
{
    ConnectionGuard* guard = guardOf(socket);
    if (!guard)
        return;
    guard->answerWritten();
    if (auto* server = qobject_cast<GuardedTcpServer*>(socket->parent()))
        server->keepUnsentWithinBudget(socket);
}

void GuardedTcpServer::writeLastAnswer(QTcpSocket* socket, const HttpResponse& response)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    endAfterResponse(socket);
    socket->write(serviceAnswer(response));
    socket->disconnectFromHost();
}

void GuardedTcpServer::keepUnsentWithinBudget(QTcpSocket* current)
{
    qint64 total = 0;
    QList<QPair<qint64, QPointer<QTcpSocket>>> waiting;   // since when, which
    for (QTcpSocket* socket : std::as_const(m_connections)) {
        const ConnectionGuard* guard = guardOf(socket);
        const qint64 unsent = socket->bytesToWrite();
        if (!guard || guard->handedOver() || unsent <= 0)
            continue;
        total += unsent;
        if (socket != current)
            waiting.append({guard->lastDrainMs(), socket});
    }
    if (total <= m_maxUnsentBytes)
        return;
    std::sort(waiting.begin(), waiting.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    waiting.append({std::numeric_limits<qint64>::max(), current});
    for (const auto& entry : std::as_const(waiting)) {
        if (total <= m_maxUnsentBytes)
            break;
        if (QTcpSocket* socket = entry.second) {
            total -= socket->bytesToWrite();
            socket->abort();
        }
    }
}

void GuardedTcpServer::connectionGone(QTcpSocket* socket, const QString& address)
{
    releaseFreedMemorySoon();   // its answers and body buffers are freed by now or soon
    --m_open;
    m_connections.remove(socket);
    const auto it = m_openByAddress.find(address);
    if (it != m_openByAddress.end() && --it.value() <= 0)
        m_openByAddress.erase(it);
}

bool GuardedTcpServer::isWebSocketTarget(const QByteArray& target) const
{
    return !m_webSocketPath.isEmpty() && readTarget(QUrl::fromEncoded(target)).path == m_webSocketPath;
}

void GuardedTcpServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QString address = addressKey(socket->peerAddress());
    const bool full = m_open >= m_maxConnections;
    if (full || m_openByAddress.value(address) >= std::min(m_maxConnectionsPerAddress, m_maxConnections)) {
        // Answered and closed outside the HTTP layer, which never sees it.
        socket->write(refusalAnswer(503, full ? "Too many open connections" : "Too many open connections from this address",
                                    false));
        socket->disconnectFromHost();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(kRefusedGraceMs, socket, [socket] { socket->abort(); });
        return;
    }
    ++m_open;
    ++m_openByAddress[address];
    m_connections.insert(socket);
    auto* guard = new ConnectionGuard(socket, this, address);
    socket->setProperty(kGuardProperty, QVariant::fromValue<QObject*>(guard));
    // Connected before the HTTP layer's own slot, so it looks first.
    guard->followArrivals();
    m_unfollowed.append(socket);
    // QTcpServer emits newConnection itself once this returns.
    addPendingConnection(socket);
}

void GuardedTcpServer::followHttpLayer()
{
    if (m_following)
        return;
    m_following = true;
    // Connected after the HTTP layer's newConnection slot: by the time this
    // runs, the HTTP layer has connected its readyRead slot to each socket.
    connect(this, &QTcpServer::newConnection, this, &GuardedTcpServer::attachFollowers);
}

void GuardedTcpServer::attachFollowers()
{
    for (const QPointer<QTcpSocket>& socket : std::exchange(m_unfollowed, {})) {
        if (ConnectionGuard* guard = guardOf(socket))
            connect(socket, &QTcpSocket::readyRead, guard, &ConnectionGuard::afterHttpLayer);
    }
}

} // namespace yorv::local
