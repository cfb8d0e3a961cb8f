// A realtime client that stops reading must not make the server queue
// frames for it without bound: past a few MiB unsent, its socket is closed,
// and the other subscribers go on receiving everything.
#include "backend_fixture.h"
#include "phoenix_client.h"
#include "stalled_web_socket.h"

#include "tests/support/wait.h"

#include <QJsonDocument>

namespace yorv::test {
namespace {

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
