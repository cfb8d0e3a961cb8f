#pragma once

#include "tests/support/wait.h"

#include <QByteArray>
#include <QTcpSocket>
#include <QUrl>

namespace yorv::test {

// A WebSocket client written by hand over a plain TCP socket, so the test
// decides when (and whether) anything is read.
class StalledWebSocket {
public:
    bool open(const QString& baseUrl, const QString& apiKey)
    {
        const QUrl url(baseUrl);
        m_socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
        if (!m_socket.waitForConnected(10000))
            return false;
        m_reading = QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_received += m_socket.readAll(); });
        m_socket.write("GET /realtime/v1/websocket?apikey=" + apiKey.toUtf8()
                       + "&vsn=1.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        return waitUntil([this] { return m_received.contains("\r\n\r\n"); }) && m_received.startsWith("HTTP/1.1 101");
    }
    // One masked text frame (the mask key is zero, so the bytes stay as they are).
    void sendText(const QByteArray& text)
    {
        QByteArray frame(1, char(0x81));
        if (text.size() < 126) {
            frame += char(0x80 | text.size());
        } else {
            frame += char(0x80 | 126);
            frame += char((text.size() >> 8) & 0xff);
            frame += char(text.size() & 0xff);
        }
        frame += QByteArray(4, '\0');
        m_socket.write(frame + text);
        m_socket.flush();
    }
    bool waitForText(const QByteArray& text)
    {
        return waitUntil([&] { return m_received.contains(text); });
    }
    // From now on nothing is read: the kernel's buffers fill, then the server's.
    void stopReading()
    {
        QObject::disconnect(m_reading);
        m_socket.setReadBufferSize(8 * 1024);
    }
    void resumeReading()
    {
        m_socket.setReadBufferSize(0);
        m_reading = QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_received += m_socket.readAll(); });
        m_received += m_socket.readAll();
    }
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    qsizetype receivedBytes() const { return m_received.size(); }
    const QByteArray& received() const { return m_received; }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
    QMetaObject::Connection m_reading;
};

} // namespace yorv::test
