#include "server/backend_server.h"

#include "server/guarded_tcp_server.h"
#include "server/request_head.h"
#include "server/request_target.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QMetaEnum>
#include <QPointer>
#include <QTcpSocket>
#include <QUrl>

#include <cstdio>
#include <memory>
#include <utility>

namespace yorv::local {

namespace {

QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    default: return "UNKNOWN";
    }
}

HttpResponse refusedUpgrade(int status, const char* text)
{
    return HttpResponse::json(status, QJsonObject{{QStringLiteral("error"), QString::fromUtf8(text)}});
}

} // namespace

BackendServer::BackendServer(Handler handler, QString webSocketPath, UpgradeCheck upgradeCheck, QObject* parent)
    : QAbstractHttpServer(parent),
      m_handler(std::move(handler)),
      m_webSocketPath(std::move(webSocketPath)),
      m_upgradeCheck(std::move(upgradeCheck))
{
}

HttpRequest BackendServer::convert(const QHttpServerRequest& request, const QTcpSocket* socket,
                                   qsizetype* targetLength)
{
    HttpRequest out;
    out.peer = socket->peerAddress();
    out.method = methodName(request.method());
    RequestTarget target = readTarget(request.url());
    out.path = std::move(target.path);
    out.query = std::move(target.query);
    *targetLength = target.encodedLength;
    for (const auto& h : request.headers())
        out.headers.append({h.first.toLower(), h.second});
    out.body = request.body();
    return out;
}

bool BackendServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    qsizetype targetLength = 0;
    const HttpRequest converted = convert(request, socket, &targetLength);
    if (socket->bytesToWrite() > kMaxUnreadBeforeNextRequest) {
        // The client does not read its answers: it gets no further one, and
        // the connection ends once what it has is out.
        GuardedTcpServer::endAfterResponse(socket);
        socket->disconnectFromHost();
        // "false" on what Qt could take for an upgrade, so it is not handed over.
        return !mayBeTakenForUpgrade(converted.headers);
    }
    // The guard decided on the same head: only what it let through is
    // handed over.
    if (isWebSocketUpgrade(converted.method, converted.headers) && converted.path == m_webSocketPath
        && GuardedTcpServer::upgradeReached(socket)) {
        if (const auto refusal = m_upgradeCheck(converted)) {
            write(request, socket, *refusal, false);
            return false;
        }
        // Write nothing: Qt hands the socket to the WebSocket server next.
        return true;
    }
    if (mayBeTakenForUpgrade(converted.headers)) {
        // Qt would hand the socket over on "true", past the guard: refused,
        // and the connection ends with the answer.
        HttpResponse refusal = converted.path == m_webSocketPath
                                         ? refusedUpgrade(400, "Not a complete WebSocket upgrade")
                                         : refusedUpgrade(404, "Not found");
        GuardedTcpServer::endAfterResponse(socket);
        write(request, socket, refusal.header("Connection", "close"), false);
        socket->disconnectFromHost();
        return false;
    }
    if (targetLength > kMaxRequestTarget) {
        write(request, socket,
              HttpResponse::json(414, QJsonObject{{QStringLiteral("message"), QStringLiteral("URI Too Long")}}),
              false);
        return true;
    }
    HttpResponse response;
    try {
        response = m_handler(converted);
    } catch (const std::exception&) {
        response = HttpResponse::json(500, QJsonObject{{QStringLiteral("message"), QStringLiteral("internal error")}});
    }
    if (response.later) {
        answerLater(socket, converted, response.later);
        return true;
    }
    write(request, socket, response, converted.method == "HEAD");
    logRequest(converted, response.status);
    return true;
}

void BackendServer::answerLater(QTcpSocket* socket, const HttpRequest& request,
                                const std::function<void(HttpResponse::Reply)>& start)
{
    // Nothing more is read from the connection: its answers would come out
    // of order.
    GuardedTcpServer::endAfterResponse(socket);
    QPointer<QTcpSocket> client(socket);
    auto answered = std::make_shared<bool>(false);
    start([client, answered, method = request.method, path = request.path](const HttpResponse& response) {
        if (std::exchange(*answered, true))
            return;
        GuardedTcpServer::writeLastAnswer(client, response);
        HttpRequest logged;
        logged.method = method;
        logged.path = path;
        logRequest(logged, response.status);
    });
}

void BackendServer::logRequest(const HttpRequest& request, int status)
{
    // Method, path, status and the columns a read selects only: filters
    // and headers can carry keys.
    static const bool logRequests = qEnvironmentVariableIsSet("YORV_LOCAL_BACKEND_LOG");
    if (logRequests) {
        const QString select = request.queryValue(QStringLiteral("select")).left(100);
        std::fprintf(stderr, "yorv_local_backend: %s %s %d%s%s\n", request.method.constData(),
                     qPrintable(request.path.left(200)), status, select.isEmpty() ? "" : " select=",
                     qPrintable(select));
    }
}

void BackendServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // Refused upgrades were answered in handleRequest already.
    qsizetype targetLength = 0;
    if (mayBeTakenForUpgrade(convert(request, socket, &targetLength).headers))
        return;
    write(request, socket, HttpResponse::json(404, QJsonObject{{QStringLiteral("message"), QStringLiteral("Not found")}}),
          false);
}

void BackendServer::write(const QHttpServerRequest& request, QTcpSocket* socket, const HttpResponse& response,
                          bool headOnly)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(response.status));
    for (const auto& h : response.headers)
        responder.writeHeader(h.first, h.second);
    const bool streamed = response.file != nullptr;
    responder.writeHeader("Content-Length",
                          QByteArray::number(streamed ? response.fileSize : response.body.size()));
    if (streamed)
        responder.writeHeader("Connection", "close");
    if (!headOnly && !response.body.isEmpty())
        responder.writeBody(response.body);
    else
        responder.writeBody(QByteArray());
    GuardedTcpServer::answerWritten(socket);
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;   // closed to keep the unsent answers within their budget
    if (streamed) {
        GuardedTcpServer::endAfterResponse(socket);
        if (headOnly)
            socket->disconnectFromHost();
        else
            streamFile(socket, response.file, response.fileSize);
    }
}

void BackendServer::streamFile(QTcpSocket* socket, std::shared_ptr<QFile> file, qint64 size)
{
    // Lives as long as the socket or the stream, whichever ends first.
    auto* pump = new QObject(socket);
    auto left = std::make_shared<qint64>(size);
    const auto fill = [socket, file, left, pump] {
        while (*left > 0 && socket->bytesToWrite() < kStreamHighWaterBytes) {
            const QByteArray chunk = file->read(std::min(*left, kStreamChunkBytes));
            if (chunk.isEmpty()) {
                // The file ended early or failed: the client must not take
                // a short body for the object.
                socket->abort();
                return;
            }
            *left -= chunk.size();
            socket->write(chunk);
        }
        if (*left == 0) {
            *left = -1;
            pump->deleteLater();
            socket->disconnectFromHost();
        }
    };
    connect(socket, &QTcpSocket::bytesWritten, pump, fill);
    fill();
}

} // namespace yorv::local
