#include "server/guarded_tcp_server.h"

#include <QPointer>
#include <QTcpSocket>

namespace yorv::local {

namespace {

struct GuardState {
    bool headerSeen = false;
    qint64 ownBytes = 0;   // our own "100 Continue" still being written
};

void refuse(QTcpSocket* socket, const QByteArray& requestLine)
{
    const QByteArray body = requestLine.contains(" /storage/")
                                ? QByteArrayLiteral(R"({"statusCode":"413","code":"EntityTooLarge","error":"Payload too large","message":"The object exceeded the maximum allowed size"})")
                                : QByteArrayLiteral(R"({"message":"Payload too large"})");
    socket->write("HTTP/1.1 " + QByteArray(requestLine.contains(" /storage/") ? "400 Bad Request" : "413 Payload Too Large")
                  + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
                  + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    socket->disconnectFromHost();
}

} // namespace

void GuardedTcpServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    auto state = std::make_shared<GuardState>();
    // Connected before the HTTP layer's own slot, so it looks first.
    connect(socket, &QTcpSocket::readyRead, socket, [socket, state] {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
        if (state->headerSeen) {
            if (socket->bytesAvailable() > kMaxBodyBytes + kMaxHeaderBytes)
                socket->abort();
            return;
        }
        const QByteArray head = socket->peek(kMaxHeaderBytes);
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (head.size() >= kMaxHeaderBytes)
                socket->abort();
            return;
        }
        state->headerSeen = true;
        const QList<QByteArray> lines = head.left(end).split('\n');
        qint64 length = 0;
        bool expectContinue = false;
        for (const QByteArray& raw : lines) {
            const QByteArray line = raw.trimmed().toLower();
            if (line.startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
            else if (line.startsWith("expect:") && line.contains("100-continue"))
                expectContinue = true;
        }
        if (length > kMaxBodyBytes) {
            refuse(socket, lines.value(0));
            return;
        }
        if (expectContinue)
            state->ownBytes += socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    });
    // A keep-alive connection carries further requests: look at each head.
    connect(socket, &QTcpSocket::bytesWritten, socket, [state](qint64 written) {
        if (state->ownBytes > 0) {
            state->ownBytes -= written;
            return;
        }
        state->headerSeen = false;
    });
    // QTcpServer emits newConnection itself once this returns.
    addPendingConnection(socket);
}

} // namespace yorv::local
