// Only a complete WebSocket upgrade to the realtime path leaves the
// connection guard. A request that carries some of the upgrade headers, or
// all of them with the wrong method or path, is served or refused as plain
// HTTP and its connection stays under every limit: Transfer-Encoding
// refused, a slow body cut with 408, the idle deadline, and its slot freed.
#include "backend_fixture.h"
#include "phoenix_client.h"
#include "raw_connection.h"

#include "tests/support/wait.h"

#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

namespace yorv::test {
namespace {

constexpr int kIdleSeconds = 3;
// The connection cap: the kept-alive variants below, each first and after
// a kept-alive request, hold every slot.
constexpr int kHeldAtOnce = 10;

const QByteArray kConnection = "Connection: Upgrade";
const QByteArray kUpgrade = "Upgrade: websocket";
const QByteArray kVersion = "Sec-WebSocket-Version: 13";
const QByteArray kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";

struct Variant {
    const char* name;
    QByteArray requestLine;
    QList<QByteArray> headers;
    QByteArray answer;   // the status line it gets
    bool keptAlive;      // served as plain HTTP on a connection that stays
};

QList<Variant> variants(const QByteArray& realtime)
{
    const QByteArray get = "GET " + realtime + " HTTP/1.1";
    return {
        {"Upgrade alone", get, {kUpgrade}, "HTTP/1.1 404", true},
        {"without Connection", get, {kUpgrade, kVersion, kKey}, "HTTP/1.1 404", true},
        {"without Upgrade", get, {kConnection, kVersion, kKey}, "HTTP/1.1 404", true},
        {"Connection: Upgrade alone", get, {kConnection}, "HTTP/1.1 404", true},
        {"without a version", get, {kConnection, kUpgrade, kKey}, "HTTP/1.1 400", false},
        {"without a key", get, {kConnection, kUpgrade, kVersion}, "HTTP/1.1 400", false},
        {"the wrong method", "POST " + realtime + " HTTP/1.1", {kConnection, kUpgrade, kVersion, kKey},
         "HTTP/1.1 400", false},
        {"the wrong path", "GET /rest/v1/profiles?select=id HTTP/1.1", {kConnection, kUpgrade, kVersion, kKey},
         "HTTP/1.1 404", false},
        {"an upgrade to another protocol", get, {kConnection, "Upgrade: h2c", kVersion, kKey}, "HTTP/1.1 404", true},
    };
}

class UpgradeGuardTest : public BackendTest {
public:
    QStringList serverArguments() const override
    {
        return {"--idle-seconds", QString::number(kIdleSeconds), "--max-body-seconds", "1", "--max-connections",
                QString::number(kHeldAtOnce)};
    }

protected:
    QByteArray head(const QByteArray& requestLine, const QList<QByteArray>& headers) const
    {
        QByteArray text = requestLine + "\r\nHost: 127.0.0.1\r\napikey: " + anonKey() + "\r\n";
        for (const QByteArray& line : headers)
            text += line + "\r\n";
        return text + "\r\n";
    }
    QByteArray realtimeTarget() const { return "/realtime/v1/websocket?apikey=" + anonKey() + "&vsn=1.0.0"; }
    QByteArray plainRequest() const { return head("GET /rest/v1/profiles?select=id HTTP/1.1", {}); }

    // One connection per variant, first and after a kept-alive request,
    // each answered; the caller then tries the limits on all of them.
    struct Held {
        std::unique_ptr<RawConnection> connection;
        std::string label;
        bool keptAlive;
    };
    std::vector<Held> holdEveryVariant()
    {
        std::vector<Held> held;
        for (const Variant& v : variants(realtimeTarget())) {
            for (const bool afterKeptAlive : {false, true}) {
                Held h{std::make_unique<RawConnection>(m_backend.url()),
                       std::string(v.name) + (afterKeptAlive ? ", after a kept-alive request" : ", first"), v.keptAlive};
                SCOPED_TRACE(h.label);
                if (afterKeptAlive) {
                    h.connection->write(plainRequest());
                    EXPECT_TRUE(h.connection->waitForAnswer("HTTP/1.1 200"));
                }
                const qsizetype before = h.connection->received().size();
                h.connection->write(head(v.requestLine, v.headers));
                EXPECT_TRUE(waitUntil([&] {
                    return h.connection->received().indexOf(v.answer, before) >= 0 || !h.connection->isConnected();
                })) << h.connection->received().toStdString();
                EXPECT_GE(h.connection->received().indexOf(v.answer, before), 0) << h.connection->received().toStdString();
                if (!v.keptAlive) {
                    EXPECT_TRUE(h.connection->waitUntilClosed()) << "a refused upgrade ends its connection";
                }
                held.push_back(std::move(h));
            }
        }
        const auto keptAlive = std::count_if(held.begin(), held.end(), [](const Held& h) { return h.keptAlive; });
        EXPECT_EQ(keptAlive, kHeldAtOnce) << "the cap is what the kept-alive variants hold";
        return held;
    }

    // Every slot is free again: as many new connections as the cap allows
    // are all served at once.
    bool everySlotFree()
    {
        return waitUntil([this] {
            std::vector<std::unique_ptr<RawConnection>> probes;
            for (int i = 0; i < kHeldAtOnce; ++i) {
                probes.push_back(std::make_unique<RawConnection>(m_backend.url()));
                probes.back()->write(plainRequest());
            }
            for (const auto& probe : probes) {
                if (!probe->waitForAnswer("HTTP/1.1 ") || !probe->received().startsWith("HTTP/1.1 200"))
                    return false;
            }
            return true;
        });
    }
};

TEST_F(UpgradeGuardTest, PartialUpgradeHeadersLeaveTransferEncodingRefused)
{
    std::vector<Held> held = holdEveryVariant();
    const QByteArray chunked = "POST /rest/v1/profiles HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + anonKey()
                               + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
    for (Held& h : held) {
        if (h.connection->isConnected())
            h.connection->write(chunked);
    }
    for (Held& h : held) {
        SCOPED_TRACE(h.label);
        if (h.keptAlive) {
            EXPECT_TRUE(h.connection->waitForAnswer("HTTP/1.1 411")) << h.connection->received().toStdString();
        }
        EXPECT_TRUE(h.connection->waitUntilClosed());
        EXPECT_FALSE(h.connection->received().contains("HTTP/1.1 201"));
    }
    held.clear();
    EXPECT_TRUE(everySlotFree());
}

TEST_F(UpgradeGuardTest, PartialUpgradeHeadersLeaveASlowBodyCut)
{
    std::vector<Held> held = holdEveryVariant();
    const QByteArray slow = "POST /rest/v1/profiles HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + anonKey()
                            + "\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n{";
    for (Held& h : held) {
        if (h.connection->isConnected())
            h.connection->write(slow);
    }
    // A byte now and then: the body keeps arriving, far below any rate.
    QTimer drip;
    drip.setInterval(200);
    QObject::connect(&drip, &QTimer::timeout, [&held] {
        for (Held& h : held) {
            if (h.connection->isConnected())
                h.connection->write(" ");
        }
    });
    drip.start();
    for (Held& h : held) {
        SCOPED_TRACE(h.label);
        if (h.keptAlive) {
            EXPECT_TRUE(h.connection->waitForAnswer("HTTP/1.1 408")) << h.connection->received().toStdString();
        }
        EXPECT_TRUE(h.connection->waitUntilClosed());
    }
    drip.stop();
    held.clear();
    EXPECT_TRUE(everySlotFree());
}

TEST_F(UpgradeGuardTest, PartialUpgradeHeadersLeaveTheIdleDeadlineAndFreeTheSlot)
{
    std::vector<Held> held = holdEveryVariant();
    // Every slot is held: a newcomer is turned away until the deadline.
    RawConnection turnedAway(m_backend.url());
    EXPECT_TRUE(turnedAway.waitForAnswer("HTTP/1.1 503")) << turnedAway.received().toStdString();
    for (Held& h : held) {
        SCOPED_TRACE(h.label);
        EXPECT_TRUE(h.connection->waitUntilClosed()) << "open past the idle deadline";
    }
    EXPECT_TRUE(everySlotFree());
}

// The realtime client's own handshake, and the same headers in other
// spellings (a token in a Connection list, any case), also after a request
// on the same connection: each is switched, and the socket outlives the HTTP
// idle deadline, as the realtime hub keeps its own.
TEST_F(UpgradeGuardTest, CompleteUpgradesStillSwitchAndLeaveTheGuard)
{
    PhoenixClient client;
    ASSERT_TRUE(client.open(m_backend.url(), m_backend.anonKey()));
    struct Spelling {
        const char* name;
        QList<QByteArray> headers;
        bool afterKeptAlive;
    };
    const Spelling spellings[] = {
        {"as the standard writes it", {kConnection, kUpgrade, kVersion, kKey}, false},
        {"a token in a list, other cases", {"Connection: keep-alive, UPGRADE", "Upgrade: WebSocket", kVersion, kKey},
         false},
        {"after a kept-alive request", {kConnection, kUpgrade, kVersion, kKey}, true},
    };
    std::vector<std::unique_ptr<RawConnection>> switched;
    for (const Spelling& spelling : spellings) {
        SCOPED_TRACE(spelling.name);
        switched.push_back(std::make_unique<RawConnection>(m_backend.url()));
        RawConnection& raw = *switched.back();
        if (spelling.afterKeptAlive) {
            raw.write(plainRequest());
            ASSERT_TRUE(raw.waitForAnswer("HTTP/1.1 200"));
        }
        raw.write(head("GET " + realtimeTarget() + " HTTP/1.1", spelling.headers));
        EXPECT_TRUE(raw.waitForAnswer("HTTP/1.1 101")) << raw.received().toStdString();
    }
    // A plain connection opened now closes at the idle deadline; the
    // switched ones stay.
    RawConnection idle(m_backend.url());
    idle.write(plainRequest());
    ASSERT_TRUE(idle.waitForAnswer("HTTP/1.1 200"));
    ASSERT_TRUE(idle.waitUntilClosed());
    for (const auto& raw : switched)
        EXPECT_TRUE(raw->isConnected());
    EXPECT_TRUE(client.isOpen());
    const TestUser user = signUp("switched");
    EXPECT_EQ(client.join("realtime:avatar_updates_" + user.id, avatarJoinPayload(user.accessToken), "1")
                  .value("status")
                  .toString()
                  .toStdString(),
              "ok");
}

// A complete upgrade whose key does not check out is answered and its
// connection ends under the guard.
TEST_F(UpgradeGuardTest, ARefusedUpgradeEndsItsConnection)
{
    RawConnection raw(m_backend.url());
    raw.write("GET /realtime/v1/websocket?apikey=not-a-key&vsn=1.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kConnection
              + "\r\n" + kUpgrade + "\r\n" + kVersion + "\r\n" + kKey + "\r\n\r\n");
    EXPECT_TRUE(raw.waitForAnswer("HTTP/1.1 401")) << raw.received().toStdString();
    EXPECT_TRUE(raw.waitUntilClosed());
    EXPECT_TRUE(everySlotFree());
}

} // namespace
} // namespace yorv::test
