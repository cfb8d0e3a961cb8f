#pragma once

#include "server/http_types.h"

#include <QAbstractHttpServer>

#include <functional>

class QTcpSocket;

namespace yorv::local {

// Serves HTTP and the realtime WebSocket on one port. Every request is
// answered synchronously inside handleRequest: an answer written later could
// reach a socket that is already gone.
class BackendServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // Decides on a WebSocket upgrade: nullopt lets it through.
    using UpgradeCheck = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

    BackendServer(Handler handler, QString webSocketPath, UpgradeCheck upgradeCheck, QObject* parent = nullptr);

    static constexpr qsizetype kMaxRequestTarget = 16 * 1024;
    // A client that lets answers pile up unread past this loses its
    // connection instead of growing the server's memory.
    static constexpr qint64 kMaxUnsentBytes = 8LL * 1024 * 1024;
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

    Handler m_handler;
    QString m_webSocketPath;
    UpgradeCheck m_upgradeCheck;
};

} // namespace yorv::local
