// A realtime client that stops reading must not make the server queue
// frames for it without bound: past a few MiB unsent, its socket is closed,
// and the other subscribers go on receiving everything.
#include "backend_fixture.h"
#include "phoenix_client.h"

#include "tests/support/wait.h"

#include <QJsonDocument>
#include <QTcpSocket>

namespace yorv::test {
namespace {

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

private:
    QTcpSocket m_socket;
    QByteArray m_received;
    QMetaObject::Connection m_reading;
};

class BackPressureTest : public BackendTest {};

TEST_F(BackPressureTest, ARealtimeSubscriberThatStopsReadingIsCutOffAndOthersKeepReceiving)
{
    const TestUser slow = signUp("slow");
    const TestUser sender = signUp("sender");
    const QString conversation = createConversation(sender, slow);

    StalledWebSocket stalled;
    ASSERT_TRUE(stalled.open(m_backend.url(), m_backend.anonKey()));
    const QJsonObject join{{"topic", "realtime:messages_" + slow.id}, {"event", "phx_join"}, {"ref", "1"}, {"join_ref", "1"},
                           {"payload", messagesJoinPayload(slow.accessToken, {})}};
    stalled.sendText(QJsonDocument(join).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(stalled.waitForText("Subscribed to PostgreSQL"));

    PhoenixClient reader;
    ASSERT_TRUE(reader.open(m_backend.url(), m_backend.anonKey()));
    ASSERT_EQ(reader.join("realtime:messages_" + sender.id, messagesJoinPayload(sender.accessToken, {conversation}), "1")
                  .value("status").toString(),
              "ok");
    ASSERT_TRUE(reader.waitFor(PhoenixClient::event("realtime:messages_" + sender.id, "system")).has_value());

    stalled.stopReading();
    constexpr int kInserts = 120;
    const QString bulk(200 * 1024, QLatin1Char('A'));   // about 24 MiB of frames in all
    for (int i = 0; i < kInserts; ++i) {
        QJsonObject row = textMessage(newTestUuid(), conversation, sender.id);
        row.insert("encrypted_content", bulk);
        ASSERT_EQ(sendJson("POST", "/rest/v1/messages", row, sender.accessToken).status, 201);
    }
    // The reader got every change; the stalled socket was closed on its way.
    ASSERT_TRUE(waitUntil(
        [&] {
            return reader.matching(PhoenixClient::event("realtime:messages_" + sender.id, "postgres_changes")).size()
                   == kInserts;
        },
        std::chrono::milliseconds(60000)));
    stalled.resumeReading();
    EXPECT_TRUE(waitUntil([&] { return !stalled.isConnected(); }));
    EXPECT_LT(stalled.receivedBytes(), qsizetype(kInserts) * bulk.size());
    EXPECT_TRUE(m_backend.isRunning());
}

} // namespace
} // namespace yorv::test
