#pragma once

#include "server/http_types.h"

#include <QAbstractHttpServer>

#include <functional>

class QTcpSocket;

namespace yorv::local {

// Serves HTTP and the realtime WebSocket on one port. Every request is
// answered inside handleRequest, through the HTTP layer's responder, except
// an answer that comes later (HttpResponse::later): that one the connection
// guard writes, to the socket only while it is still there.
class BackendServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // Decides on a WebSocket upgrade: nullopt lets it through.
    using UpgradeCheck = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

    BackendServer(Handler handler, QString webSocketPath, UpgradeCheck upgradeCheck, QObject* parent = nullptr);

    static constexpr qsizetype kMaxRequestTarget = 16 * 1024;
    // A request that finds more of the earlier answers still unsent is not
    // served: its client does not read them. The guard bounds what waits
    // unsent on all connections together.
    static constexpr qint64 kMaxUnreadBeforeNextRequest = 64 * 1024;
    // File bodies go out in chunks, topped up while less than this waits.
    static constexpr qint64 kStreamChunkBytes = 256 * 1024;
    static constexpr qint64 kStreamHighWaterBytes = 1024 * 1024;

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    static HttpRequest convert(const QHttpServerRequest& request, const QTcpSocket* socket, qsizetype* targetLength);
    static void write(const QHttpServerRequest& request, QTcpSocket* socket, const HttpResponse& response,
                      bool headOnly);
    static void streamFile(QTcpSocket* socket, std::shared_ptr<QFile> file, qint64 size);
    static void answerLater(QTcpSocket* socket, const HttpRequest& request,
                            const std::function<void(HttpResponse::Reply)>& start);
    static void logRequest(const HttpRequest& request, int status);

    Handler m_handler;
    QString m_webSocketPath;
    UpgradeCheck m_upgradeCheck;
};

} // namespace yorv::local
