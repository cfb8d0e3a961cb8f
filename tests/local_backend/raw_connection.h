#pragma once

#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>

namespace yorv::test {

// One raw loopback connection to the server, from `from` when given (any
// address of 127.0.0.0/8 is a client of its own to the server).
class RawConnection {
public:
    explicit RawConnection(const QString& baseUrl, const QHostAddress& from = {})
    {
        const QUrl url(baseUrl);
        if (!from.isNull())
            m_socket.bind(from, 0);
        m_socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
        m_socket.waitForConnected(10000);
        m_reading = QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_received += m_socket.readAll(); });
    }

    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    void write(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    // Piece by piece, each flushed and given to the event loop, so the
    // server sees the bytes over many reads.
    void writeInPieces(const QByteArray& bytes, int pieceSize)
    {
        for (qsizetype at = 0; at < bytes.size() && isConnected(); at += pieceSize) {
            write(bytes.mid(at, pieceSize));
            m_socket.waitForBytesWritten(1000);
            QCoreApplication::processEvents();
        }
    }
    // Waits until everything written has left this side.
    bool waitUntilSent(std::chrono::milliseconds deadline = kDefaultDeadline)
    {
        return waitUntil([&] { return m_socket.bytesToWrite() == 0 || !isConnected(); }, deadline)
               && isConnected();
    }
    // Waits until the answer holds `text` or the server closed the connection.
    bool waitForAnswer(const QByteArray& text, std::chrono::milliseconds deadline = kDefaultDeadline)
    {
        return waitUntil([&] { return m_received.contains(text) || !isConnected(); }, deadline)
               && m_received.contains(text);
    }
    bool waitUntilClosed(std::chrono::milliseconds deadline = kDefaultDeadline)
    {
        return waitUntil([&] { return !isConnected(); }, deadline);
    }
    // From now on nothing is read: the kernel's buffers fill, then the
    // server's.
    void stopReading()
    {
        QObject::disconnect(m_reading);
        m_socket.setReadBufferSize(8 * 1024);
    }
    const QByteArray& received() const { return m_received; }
    QHostAddress localAddress() const { return m_socket.localAddress(); }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
    QMetaObject::Connection m_reading;
};

} // namespace yorv::test
