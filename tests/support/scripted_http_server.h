#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>
#include <memory>

namespace yorv::test {

// A tiny HTTP/1.1 server on an ephemeral loopback port whose answers a test
// scripts, for the faults a real server does not make on request: an answer
// cut short, a larger body than announced, a hung connection, a 503, an
// answer that stops half-way.
class ScriptedHttpServer {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers;  // lower-case names
        QByteArray body;
    };
    struct Reply {
        int status = 200;
        QByteArray body;
        // Content-Length to announce; -1 announces the body's size.
        qint64 announcedLength = -1;
        // Never answer; the connection stays open until the test ends.
        bool hold = false;
        // Answer the head and the body, then keep the connection open (an
        // answer still arriving when it announces more than the body).
        bool holdAfterBody = false;
        QByteArray contentType = "application/octet-stream";
    };
    using Handler = std::function<Reply(const Request&)>;

    ScriptedHttpServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] { accept(); });
    }

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    const QList<Request>& requests() const { return m_requests; }
    int openConnections() const { return int(m_buffers.size()); }
    // Every connection made, answered or not: a connection alone tells the
    // server who made it.
    int acceptedConnections() const { return m_accepted; }
    // Ends every open connection, held answers included: what a client
    // still waits for ends now, inside the test that started it.
    void closeConnections()
    {
        const QList<QTcpSocket*> sockets = m_buffers.keys();
        for (QTcpSocket* socket : sockets)
            socket->disconnectFromHost();
    }

private:
    void accept()
    {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            ++m_accepted;
            m_buffers.insert(socket, QByteArray());
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                m_buffers.remove(socket);
                socket->deleteLater();
            });
        }
    }

    void read(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer.append(socket->readAll());
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const qint64 length = request.headers.value("content-length", "0").toLongLong();
        if (buffer.size() - end - 4 < length)
            return;
        request.body = buffer.mid(end + 4, length);
        buffer.clear();
        m_requests.append(request);
        const Reply reply = m_handler ? m_handler(request) : Reply{};
        if (reply.hold)
            return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n";
        head += "Content-Type: " + reply.contentType + "\r\nConnection: close\r\n";
        head += "Content-Length: "
                + QByteArray::number(reply.announcedLength >= 0 ? reply.announcedLength : reply.body.size()) + "\r\n\r\n";
        socket->write(head);
        socket->write(reply.body);
        if (!reply.holdAfterBody)
            socket->disconnectFromHost();
    }

    Handler m_handler;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<Request> m_requests;
    int m_accepted = 0;
    // Last, so that its sockets go before the state their signals touch.
    QTcpServer m_server;
};

} // namespace yorv::test
