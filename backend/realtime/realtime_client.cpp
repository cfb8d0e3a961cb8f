/*
 * Keeps one WebSocket shared by a list of channels: it opens the socket, probes it with
 * heartbeats, reopens it after a loss and hands incoming frames out. m_wantConnection says whether
 * a lost socket should be reopened, while m_open says whether the current handshake has completed.
 * A request is parked in m_pendingReplies under its ref until the matching reply arrives or the
 * socket goes away; other frames go to the channel with the same topic. Broadcasts made through
 * the client travel over HTTP and need no socket.
 */
#include "backend/realtime/realtime_client.h"

#include "backend/core/completion.h"

#include "backend/auth/auth_client.h"
#include "backend/core/client_context.h"
#include "backend/realtime/pending_reply.h"

#include <QCoroSignal>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrlQuery>
#include <QWebSocket>

namespace yorv::backend {

namespace {

const QString kTopicPrefix = QStringLiteral("realtime:");

} // namespace

RealtimeClient::RealtimeClient(std::shared_ptr<detail::ClientContext> context, QObject* parent)
    : QObject(parent), m_context(std::move(context))
{
    m_heartbeatTimer.setInterval(m_context->options.heartbeatInterval);
    QObject::connect(&m_heartbeatTimer, &QTimer::timeout, this, &RealtimeClient::sendHeartbeat);
    // Each failed attempt arms the timer again through scheduleReconnect(), which picks the next
    // delay; a repeating timer would ignore the back-off.
    m_reconnectTimer.setSingleShot(true);
    QObject::connect(&m_reconnectTimer, &QTimer::timeout, this, &RealtimeClient::openSocket);
}

RealtimeClient::~RealtimeClient()
{
    // The socket is detached before the waiters are released, so no socket signal can call back
    // into the half-destroyed client.
    m_wantConnection = false;
    dropSocket();
    failPendingReplies();
}

std::shared_ptr<RealtimeChannel> RealtimeClient::channel(QString name)
{
    // "room" and "realtime:room" both become "realtime:room", so either spelling returns the same
    // channel object.
    const QString topic = name.startsWith(kTopicPrefix) ? name : kTopicPrefix + name;
    for (const auto& existing : m_channels) {
        if (existing->topic() == topic)
            return existing;
    }
    auto created = std::make_shared<RealtimeChannel>(QPointer<RealtimeClient>(this), topic);
    m_channels.append(created);
    return created;
}

// Removes the channel from the list and hands the list's reference to the caller, so the object
// survives the removal for as long as the caller holds the result. Returns null if the channel is
// not listed.
std::shared_ptr<RealtimeChannel> RealtimeClient::take(RealtimeChannel* channel)
{
    for (qsizetype i = 0; i < m_channels.size(); ++i) {
        if (m_channels.at(i).get() == channel)
            return m_channels.takeAt(i);
    }
    return nullptr;
}

QCoro::Task<Result<void>> RealtimeClient::removeChannel(std::shared_ptr<RealtimeChannel> channel)
{
    if (!channel)
        co_return Result<void>{};
    // The by-value shared pointer lives in the coroutine frame and keeps the channel alive until
    // the leave has finished.
    co_return co_await channel->unsubscribe();
}

QCoro::Task<void> RealtimeClient::removeAllChannels()
{
    // Iterates over a copy because unsubscribing makes the client forget the channel, which
    // changes m_channels. Results are dropped so that one failed leave does not stop the others.
    const auto channels = m_channels;
    for (const auto& channel : channels)
        (void)co_await channel->unsubscribe();
}

QUrl RealtimeClient::socketUrl() const
{
    QUrl url = m_context->serviceUrl(QStringLiteral("realtime"), QStringLiteral("/websocket"));
    url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    // The key is percent-encoded so that its characters cannot break up the query: "a+b" is sent
    // as "a%2Bb".
    url.setQuery(QStringLiteral("apikey=") + QString::fromLatin1(QUrl::toPercentEncoding(m_context->options.anonKey))
                     + QStringLiteral("&vsn=1.0.0"),
                 QUrl::StrictMode);
    return url;
}

bool RealtimeClient::isConnected() const
{
    return m_open;
}

void RealtimeClient::ensureConnected()
{
    m_wantConnection = true;
    // An existing socket may still be in its handshake, and an active timer means a retry is
    // already due; in both cases a second attempt would cut across the first.
    if (!m_socket && !m_reconnectTimer.isActive())
        openSocket();
}

QCoro::Task<Result<void>> RealtimeClient::connect()
{
    ensureConnected();
    if (m_open)
        co_return Result<void>{};
    QPointer<RealtimeClient> self(this);
    const auto timeout = std::max(m_context->options.realtimeReplyTimeout, m_context->options.requestTimeout);
    // Whichever comes first: the socket opens, or this attempt fails (a
    // refused connection is known at once; no need to wait the time-out).
    auto outcome = std::make_shared<detail::Completion>();
    // The lambdas own the completion that is also their context object, so it stays alive until
    // both connections are removed below.
    const auto opened = QObject::connect(this, &RealtimeClient::connected, outcome.get(), [outcome] { outcome->finish(); });
    const auto failed = QObject::connect(this, &RealtimeClient::connectFailed, outcome.get(), [outcome] { outcome->finish(); });
    const bool answered = co_await detail::Completion::wait(outcome.get(), timeout);
    // The client can be destroyed during the wait, so no member may be touched before this check.
    if (!self)
        co_return BackendError::network(QStringLiteral("realtime client gone"));
    QObject::disconnect(opened);
    QObject::disconnect(failed);
    // Looks at the state now, not at which signal fired, since the socket may have changed again
    // before the coroutine resumed. After a failure m_wantConnection stays set, so retries go on
    // in the background.
    if (m_open)
        co_return Result<void>{};
    if (answered)
        co_return BackendError::network(QStringLiteral("realtime socket could not be opened"));
    co_return BackendError::timeout(QStringLiteral("realtime socket did not open"));
}

void RealtimeClient::disconnect()
{
    // Cleared before closing, so that the handleDisconnected() that follows does not schedule a
    // reconnect.
    m_wantConnection = false;
    m_reconnectTimer.stop();
    if (m_socket)
        m_socket->close();
}

void RealtimeClient::dropSocket()
{
    if (!m_socket)
        return;
    // This can run inside a signal of the same socket, so deletion is deferred with deleteLater().
    // Disconnecting before abort() keeps the abort from re-entering handleDisconnected().
    QWebSocket* socket = m_socket.release();
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void RealtimeClient::openSocket()
{
    if (!m_wantConnection)
        return;
    dropSocket();
    m_open = false;
    m_socket = std::make_unique<QWebSocket>();
    QWebSocket* socket = m_socket.get();
    // A peer's frames are bounded like the hosted server bounds ours.
    socket->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(kMaxIncomingMessageBytes);
    QObject::connect(socket, &QWebSocket::connected, this, &RealtimeClient::handleConnected);
    QObject::connect(socket, &QWebSocket::disconnected, this, &RealtimeClient::handleDisconnected);
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, &RealtimeClient::handleText);
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                     [this](QAbstractSocket::SocketError) {
                         // Covers attempts that fail before opening. Once open, a loss is left to
                         // the disconnected signal, so it is handled once.
                         if (!m_open)
                             handleDisconnected();
                     });
    QNetworkRequest request(socketUrl());
    socket->open(request);
    // A handshake that never completes counts as a failed attempt.
    QTimer::singleShot(std::max(m_context->options.realtimeReplyTimeout, std::chrono::milliseconds(1000)), socket,
                       [this, socket] {
                           // The socket is the timer's context, so the timer dies with it. The
                           // pointer comparison skips a socket that was already replaced but still
                           // awaits its deferred deletion.
                           if (m_socket.get() == socket && !m_open) {
                               m_context->log(LogLevel::Warning, QStringLiteral("realtime handshake timed out"));
                               handleDisconnected();
                           }
                       });
}

void RealtimeClient::handleConnected()
{
    m_open = true;
    // A completed handshake restarts the back-off, so the next loss waits only the first delay.
    m_reconnectAttempt = 0;
    ++m_connectionCount;
    m_pendingHeartbeat.reset();
    m_heartbeatTimer.start();
    m_context->log(LogLevel::Info, QStringLiteral("realtime connected"));
    emit connected();
    const auto channels = m_channels;
    for (const auto& channel : channels)
        channel->handleSocketOpened();
}

void RealtimeClient::handleDisconnected()
{
    // Remembered before the reset because it tells a lost connection, which channels must hear
    // about, from a failed attempt, which only wakes connect(). State is cleared before anyone is
    // notified, so a send from a callback returns false.
    const bool wasOpen = m_open;
    m_open = false;
    m_heartbeatTimer.stop();
    m_pendingHeartbeat.reset();
    dropSocket();
    failPendingReplies();
    if (wasOpen) {
        m_context->log(LogLevel::Warning, QStringLiteral("realtime disconnected"));
        const auto channels = m_channels;
        for (const auto& channel : channels)
            channel->handleSocketClosed();
        emit disconnected();
    } else {
        emit connectFailed();
    }
    // Read after the signals, since a slot may have called disconnect() in the meantime.
    if (m_wantConnection)
        scheduleReconnect();
}

void RealtimeClient::scheduleReconnect()
{
    // A running timer is kept, so repeated calls neither extend the wait nor advance the attempt
    // counter.
    if (m_reconnectTimer.isActive())
        return;
    const auto delay = backoffDelay(m_reconnectAttempt++);
    m_context->log(LogLevel::Info, QStringLiteral("realtime reconnecting in %1 ms").arg(delay.count()));
    m_reconnectTimer.start(delay);
}

std::chrono::milliseconds RealtimeClient::backoffDelay(int attempt) const
{
    const auto& delays = m_context->options.reconnectDelays;
    if (delays.isEmpty())
        return std::chrono::milliseconds(1000);
    // With delays of 1, 2 and 5 s, attempts 0, 1 and 2 use them in turn and attempt 7 still waits
    // 5 s. The empty list is handled above because the upper bound would be -1.
    return delays.at(std::clamp<qsizetype>(attempt, 0, delays.size() - 1));
}

std::chrono::milliseconds RealtimeClient::replyTimeout() const
{
    return m_context->options.realtimeReplyTimeout;
}

void RealtimeClient::failPendingReplies()
{
    // Emptied before finishing, so code resumed by finish() can register new requests without
    // disturbing this loop. No payload is set and onReply is not called.
    const auto pending = std::exchange(m_pendingReplies, {});
    for (const auto& reply : pending)
        reply->completion.finish();
}

void RealtimeClient::sendHeartbeat()
{
    if (!m_open)
        return;
    // The previous heartbeat had a whole interval to be answered, so the link is taken as dead and
    // dropped without a closing handshake.
    if (m_pendingHeartbeat) {
        m_context->log(LogLevel::Warning, QStringLiteral("realtime heartbeat unanswered; reconnecting"));
        handleDisconnected();
        return;
    }
    const QString ref = makeRef();
    m_pendingHeartbeat = ref;
    sendMessage(PhoenixMessage{phoenix::kSocketTopic, phoenix::kHeartbeat, {}, ref, std::nullopt});
}

void RealtimeClient::dropConnectionForTesting()
{
    // Unlike dropSocket(), the signal handlers stay attached, so the loss takes the ordinary
    // handleDisconnected() path.
    if (m_socket)
        m_socket->abort();
}

QString RealtimeClient::makeRef()
{
    return QString::number(++m_ref);
}

bool RealtimeClient::sendMessage(const PhoenixMessage& message)
{
    // Nothing is queued while the socket is down; false means the message was discarded.
    if (!m_open || !m_socket)
        return false;
    m_socket->sendTextMessage(QString::fromUtf8(message.encode()));
    return true;
}

std::shared_ptr<detail::PendingReply> RealtimeClient::request(const PhoenixMessage& message)
{
    if (!message.ref || !sendMessage(message))
        return nullptr;
    auto pending = std::make_shared<detail::PendingReply>();
    // Registering after the send is early enough, because a reply is only read once control
    // returns to the event loop. That also lets the caller set onReply on the returned object
    // first.
    m_pendingReplies.insert(*message.ref, pending);
    return pending;
}

void RealtimeClient::handleText(const QString& text)
{
    const auto message = PhoenixMessage::decode(text.toUtf8());
    if (!message) {
        m_context->log(LogLevel::Warning, QStringLiteral("realtime frame ignored: not a Phoenix message"));
        return;
    }
    if (message->event == phoenix::kReply && message->ref) {
        if (message->topic == phoenix::kSocketTopic && m_pendingHeartbeat == message->ref) {
            m_pendingHeartbeat.reset();
            return;
        }
        // take() removes the entry, so a second reply with the same ref falls through to the
        // channel lookup.
        if (auto pending = m_pendingReplies.take(*message->ref)) {
            pending->payload = message->payload;
            // Runs before the completion finishes, so its effects are in place when a waiter
            // resumes.
            if (pending->onReply)
                pending->onReply(message->payload);
            pending->completion.finish();
            return;
        }
    }
    for (const auto& channel : m_channels) {
        if (channel->topic() == message->topic) {
            // Holds its own reference because the handler may remove the channel from m_channels,
            // which would invalidate the loop variable.
            auto keep = channel;
            keep->handleMessage(*message);
            return;
        }
    }
}

QString RealtimeClient::currentAccessToken() const
{
    return m_accessToken.isEmpty() ? m_context->bearerToken() : m_accessToken;
}

void RealtimeClient::setAccessToken(QString token)
{
    if (token == m_accessToken)
        return;
    m_accessToken = std::move(token);
    // Clearing the token sends channels the context's bearer token instead of an empty string.
    const QString effective = currentAccessToken();
    const auto channels = m_channels;
    for (const auto& channel : channels)
        channel->pushAccessToken(effective);
}

QCoro::Task<Result<void>> RealtimeClient::broadcast(QString topic, QString event, QJsonObject payload, bool isPrivate)
{
    // The context is held locally and no member is used after the co_await, so the request can
    // finish even if the client is destroyed meanwhile.
    auto context = m_context;
    if (topic.startsWith(kTopicPrefix))
        topic = topic.mid(kTopicPrefix.size());
    const QJsonObject message{{QStringLiteral("topic"), topic},
                              {QStringLiteral("event"), event},
                              {QStringLiteral("payload"), payload},
                              {QStringLiteral("private"), isPrivate}};
    detail::HttpRequest request;
    request.method = "POST";
    request.url = context->serviceUrl(QStringLiteral("realtime"), QStringLiteral("/api/broadcast"));
    request.headers = {{"Content-Type", "application/json"}};
    request.body = QJsonDocument(QJsonObject{{QStringLiteral("messages"), QJsonArray{message}}})
                       .toJson(QJsonDocument::Compact);
    request.bearer = context->bearerToken();
    const auto response = co_await detail::ClientContext::send(context, request);
    if (!response.answered()) {
        co_return response.timedOut ? BackendError::timeout(response.failure)
                                    : BackendError::network(response.failure);
    }
    if (!response.isSuccess()) {
        BackendError error;
        error.httpStatus = response.status;
        error.body = response.body;
        // A body that is not a JSON object yields an empty one, leaving the code empty. The text
        // comes from "message", then "error", then the fixed default: {"error":"denied"} gives
        // "denied".
        const QJsonObject object = QJsonDocument::fromJson(response.body).object();
        error.code = object.value(QStringLiteral("code")).toString();
        error.message = object.value(QStringLiteral("message")).toString(object.value(QStringLiteral("error")).toString());
        if (error.message.isEmpty())
            error.message = QStringLiteral("Broadcast refused");
        context->log(LogLevel::Warning, QStringLiteral("broadcast failed: %1").arg(error.toString()));
        co_return error;
    }
    co_return Result<void>{};
}

} // namespace yorv::backend
