// One account, or the anonymous key alone, against everyone else: each
// guard of the server gets its hostile case beside the well-formed one. The
// server's memory is read from /proc before and after, another user's
// request must be answered within its usual time while the attack runs, and
// each refusal has its status and error. Attackers come from addresses of
// their own (127.0.0.2 and up), as every loopback address is a client of
// its own to the server; the victim comes from 127.0.0.1.
#include "backend_fixture.h"
#include "phoenix_client.h"
#include "raw_connection.h"
#include "stalled_web_socket.h"

#include "tests/support/wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

namespace yorv::test {
namespace {

using std::chrono::milliseconds;

const QHostAddress kAttacker(QStringLiteral("127.0.0.2"));
const QHostAddress kSecondAttacker(QStringLiteral("127.0.0.3"));
const QHostAddress kThirdAttacker(QStringLiteral("127.0.0.4"));
const QHostAddress kBystander(QStringLiteral("127.0.0.5"));

constexpr qint64 kMiB = 1024 * 1024;

// A sanitized server keeps freed memory in quarantine and its shadow
// besides: its resident size says nothing of what it holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeasured = false;
#else
constexpr bool kMemoryIsMeasured = true;
#endif

// What the victim's request may take while an attack runs: idle it takes a
// few milliseconds, and the attacks as they were found held it for seconds.
constexpr qint64 kVictimBoundMs = 1500;

struct Memory {
    qint64 residentKiB = 0;
    qint64 peakKiB = 0;
};

class HostileClientsTest : public BackendTest {
protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        victim = signUp("victim");
        createProfile(victim);
    }

    Memory serverMemory() const
    {
        Memory memory;
        QFile status(QStringLiteral("/proc/%1/status").arg(m_backend.pid()));
        if (!status.open(QIODevice::ReadOnly))
            return memory;
        for (const QByteArray& line : status.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 2 && fields.at(0) == "VmRSS:")
                memory.residentKiB = fields.at(1).toLongLong();
            if (fields.size() >= 2 && fields.at(0) == "VmHWM:")
                memory.peakKiB = fields.at(1).toLongLong();
        }
        return memory;
    }
    // The server's memory now, its peak reset to it, so that the peak
    // read later is the peak since.
    Memory startMeasuring() const
    {
        QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(m_backend.pid()));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        return serverMemory();
    }
    // How much more the server holds than it did at `before`.
    qint64 grownMiB(const Memory& before) const { return (serverMemory().residentKiB - before.residentKiB) / 1024; }
    // How much more it held at its peak since `before`.
    void expectPeakBelow(const Memory& before, qint64 mib, const char* when) const
    {
        const Memory now = serverMemory();
        const qint64 peak = (now.peakKiB - before.residentKiB) / 1024;
        std::cout << "  server memory " << when << ": " << before.residentKiB / 1024 << " MiB before, peak +" << peak
                  << " MiB, now +" << (now.residentKiB - before.residentKiB) / 1024 << " MiB\n";
        if (kMemoryIsMeasured) {
            EXPECT_LT(peak, mib) << when;
        }
    }

    // The victim's one-row read: how long it took, answered 200.
    qint64 victimReadMs()
    {
        QElapsedTimer clock;
        clock.start();
        const HttpReply reply = send("GET", "/rest/v1/profiles?select=id&id=eq." + victim.id, {}, victim.accessToken);
        EXPECT_EQ(reply.status, 200) << reply.body.left(300).toStdString();
        EXPECT_EQ(reply.array().size(), 1);
        return clock.elapsed();
    }
    void expectVictimServed(qint64 boundMs = kVictimBoundMs)
    {
        const qint64 took = victimReadMs();
        std::cout << "  victim's read: " << took << " ms\n";
        EXPECT_LT(took, boundMs);
    }

    // A raw request's text, with the key anyone may read and a token if given.
    QByteArray request(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                       const QString& token = {}, const QByteArray& extra = {}) const
    {
        QByteArray text = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + anonKey() + "\r\n";
        if (!token.isEmpty())
            text += "Authorization: Bearer " + token.toUtf8() + "\r\n";
        text += extra;
        if (!body.isEmpty() || method == "POST")
            text += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        return text + "\r\n" + body;
    }
    RawConnection& connectFrom(const QHostAddress& from)
    {
        m_raw.push_back(std::make_unique<RawConnection>(m_backend.url(), from));
        return *m_raw.back();
    }
    static int statusOf(const QByteArray& answer) { return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0; }
    // The status of one request sent alone from `from`, its answer in `answer`.
    int exchange(const QHostAddress& from, const QByteArray& text, QByteArray* answer = nullptr)
    {
        RawConnection connection(m_backend.url(), from);
        connection.write(text);
        connection.waitForAnswer("\r\n\r\n");
        waitUntil([&] { return wholeAnswer(connection.received()) || !connection.isConnected(); });
        if (answer)
            *answer = connection.received();
        return statusOf(connection.received());
    }
    static bool wholeAnswer(const QByteArray& received)
    {
        const qsizetype end = received.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QByteArray head = received.left(end).toLower();
        const qsizetype at = head.indexOf("content-length: ");
        const qint64 length = at < 0 ? 0 : head.mid(at + 16, head.indexOf('\r', at) - at - 16).toLongLong();
        return received.size() >= end + 4 + length;
    }
    QByteArray signUpBody(const QString& name) const
    {
        return QJsonDocument(QJsonObject{{"email", name + "@chat.example"},
                                         {"password", "secret123"},
                                         {"data", QJsonObject{{"username", name}}}})
            .toJson(QJsonDocument::Compact);
    }
    static QByteArray signInBody(const QString& email, const QString& password)
    {
        return QJsonDocument(QJsonObject{{"email", email}, {"password", password}}).toJson(QJsonDocument::Compact);
    }

    TestUser victim;
    std::vector<std::unique_ptr<RawConnection>> m_raw;
};

// 1. A join's bindings are held compactly, within a budget per socket, and
// freed when the socket closes; the messenger's largest channel fits.
TEST_F(HostileClientsTest, BindingsStayWithinTheirBudgetAndAreFreedWithTheirSocket)
{
    const TestUser partner = signUp("partner");
    const TestUser attacker = signUp("attacker");
    const QString conversation = createConversation(partner, victim);
    PhoenixClient victimSocket;
    ASSERT_TRUE(victimSocket.open(m_backend.url(), m_backend.anonKey()));
    ASSERT_EQ(victimSocket.join("realtime:messages_" + victim.id, messagesJoinPayload(victim.accessToken, {conversation}),
                                "1")
                  .value("status")
                  .toString(),
              "ok");
    ASSERT_TRUE(victimSocket.waitFor(PhoenixClient::event("realtime:messages_" + victim.id, "system")).has_value());

    // 100 bindings of 100 conversations each, about 390 KB: the most the
    // messenger joins with.
    QStringList quoted;
    for (int i = 0; i < 100; ++i)
        quoted.append('"' + newTestUuid() + '"');
    const QString filter = "conversation_id=in.(" + quoted.join(',') + ")";
    QJsonArray bindings;
    for (int i = 0; i < 100; ++i)
        bindings.append(QJsonObject{{"event", i % 2 ? "UPDATE" : "INSERT"}, {"schema", "public"}, {"table", "messages"},
                                    {"filter", filter}});
    const QJsonObject largest{{"config", QJsonObject{{"postgres_changes", bindings}}},
                              {"access_token", attacker.accessToken}};
    const Memory before = startMeasuring();
    struct Case {
        const char* name;
        int channels;
        int joined;   // the first this many are joined, the rest refused
    };
    const Case cases[] = {
        {"the messenger's largest channel", 1, 1},
        {"forty of them on one socket", 40, 1},
    };
    std::vector<std::unique_ptr<PhoenixClient>> sockets;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sockets.push_back(std::make_unique<PhoenixClient>());
        PhoenixClient& socket = *sockets.back();
        ASSERT_TRUE(socket.open(m_backend.url(), m_backend.anonKey()));
        for (int i = 0; i < c.channels; ++i)
            socket.push(QStringLiteral("realtime:room_%1").arg(i), "phx_join", largest, QString::number(i),
                        QString::number(i));
        ASSERT_TRUE(socket.waitFor(PhoenixClient::replyTo(QString::number(c.channels - 1)), 0, milliseconds(60000)));
        for (int i = 0; i < c.channels; ++i) {
            const QJsonObject reply =
                socket.waitFor(PhoenixClient::replyTo(QString::number(i)))->value("payload").toObject();
            if (i < c.joined) {
                EXPECT_EQ(reply.value("status").toString(), "ok");
                EXPECT_EQ(reply.value("response").toObject().value("postgres_changes").toArray().size(), 100);
            } else {
                EXPECT_EQ(reply.value("status").toString(), "error");
                EXPECT_TRUE(reply.value("response").toObject().value("reason").toString().startsWith(
                    "InvalidJoinPayload: the postgres_changes bindings of one connection"))
                    << QJsonDocument(reply).toJson().toStdString();
            }
        }
        EXPECT_TRUE(socket.isOpen());
    }
    expectPeakBelow(before, 40, "with the bindings held");

    // Rows still reach the victim at once, and others' reads are served.
    const int from = victimSocket.frameCount();
    QElapsedTimer clock;
    clock.start();
    insertMessage(partner, conversation);
    EXPECT_TRUE(victimSocket.waitFor(PhoenixClient::event("realtime:messages_" + victim.id, "postgres_changes"), from)
                    .has_value());
    EXPECT_LT(clock.elapsed(), kVictimBoundMs);
    expectVictimServed();

    // Closed, the sockets give their memory back.
    sockets.clear();
    if (kMemoryIsMeasured) {
        EXPECT_TRUE(waitUntil([&] { return grownMiB(before) < 8; }, milliseconds(15000)));
        std::cout << "  server memory after the sockets closed: +" << grownMiB(before) << " MiB\n";
    }
}

// 2. An answer is at most 4 MiB of rows, a client that does not read its
// answers gets no further ones, and a statement past the statement timeout
// is stopped.
TEST_F(HostileClientsTest, AnswersAreBoundedAndUnreadOnesStopTheirConnection)
{
    const TestUser attacker = signUp("hoarder");
    // A conversation with its creator alone, and six messages of 3 MiB.
    const HttpReply created = sendJson("POST", "/rest/v1/conversations?select=id",
                                       QJsonObject{{"is_group", false}, {"name", QJsonValue::Null}}, attacker.accessToken,
                                       {{"Prefer", "return=representation"},
                                        {"Accept", "application/vnd.pgrst.object+json"}});
    const QString conversation = created.object().value("id").toString();
    ASSERT_EQ(sendJson("POST", "/rest/v1/participants",
                       QJsonObject{{"conversation_id", conversation}, {"user_id", attacker.id}}, attacker.accessToken)
                  .status,
              201);
    constexpr int kMessages = 6;
    const QString bulk(3 * kMiB, QLatin1Char('A'));
    for (int i = 0; i < kMessages; ++i) {
        QJsonObject row = textMessage(newTestUuid(), conversation, attacker.id);
        row.insert("encrypted_content", bulk);
        ASSERT_EQ(sendJson("POST", "/rest/v1/messages", row, attacker.accessToken).status, 201);
    }
    const QString read = "/rest/v1/messages?select=encrypted_content&conversation_id=eq." + conversation;

    // A reader that reads pages through them: one row a page, each about
    // 3 MiB, since two would pass 4 MiB.
    int rows = 0;
    for (int page = 0; page <= kMessages; ++page) {
        const HttpReply answer = send("GET", read + "&order=created_at&offset=" + QString::number(rows), {},
                                      attacker.accessToken);
        ASSERT_EQ(answer.status, 200);
        if (answer.array().isEmpty())
            break;
        EXPECT_EQ(answer.array().size(), 1) << "page " << page;
        EXPECT_EQ(answer.header("content-range"), QByteArray::number(rows) + '-' + QByteArray::number(rows) + "/*");
        rows += static_cast<int>(answer.array().size());
    }
    EXPECT_EQ(rows, kMessages);

    // Readers that never read, each asking twenty times.
    const Memory before = startMeasuring();
    constexpr int kReaders = 4;
    constexpr int kAsks = 20;
    QByteArray asks;
    for (int i = 0; i < kAsks; ++i)
        asks += request("GET", read.toUtf8(), {}, attacker.accessToken);
    for (int i = 0; i < kReaders; ++i) {
        RawConnection& reader = connectFrom(kAttacker);
        reader.stopReading();
        reader.write(asks);
    }
    expectVictimServed();
    // Give the server its turns with them, then look again.
    for (int i = 0; i < 5; ++i)
        expectVictimServed();
    expectPeakBelow(before, 64, "with the unread answers waiting");

    // A statement past the statement timeout is stopped: a pattern that
    // nearly matches every position of every 3 MiB row.
    const QString slow = "*" + QString(97, QLatin1Char('A')) + "B*";
    const HttpReply stopped = send("GET", "/rest/v1/messages?select=id&encrypted_content=like." + slow, {},
                                   attacker.accessToken);
    EXPECT_EQ(stopped.status, 500) << stopped.body.left(300).toStdString();
    EXPECT_EQ(stopped.object().value("code").toString(), "57014");
    EXPECT_EQ(stopped.object().value("message").toString(), "canceling statement due to statement timeout");
    const HttpReply quick = send("GET", "/rest/v1/messages?select=id&encrypted_content=like.A*", {},
                                 attacker.accessToken);
    EXPECT_EQ(quick.status, 200);
    EXPECT_EQ(quick.array().size(), kMessages);
}

// 3. Pattern filters are bounded in length and wildcards, and profile names
// in length, so no pattern search is long.
TEST_F(HostileClientsTest, PatternsAndProfileNamesAreBounded)
{
    struct Case {
        const char* name;
        QString pattern;
        int status;
        const char* message;   // the start of the error's message, for refusals
    };
    const QString hundred(100, QLatin1Char('v'));
    const Case cases[] = {
        {"a search of the directory", "*vic*", 200, nullptr},
        {"a pattern of 100 characters", hundred, 200, nullptr},
        {"ten wildcards", "*" + QString("a_").repeated(8) + "*", 200, nullptr},
        {"escaped wildcards match themselves", QString(30, QLatin1Char('%')).replace("%", "\\%"), 200, nullptr},
        {"a pattern of 101 characters", hundred + "v", 400, "pattern too long"},
        {"eleven wildcards", "*" + QString("a_").repeated(9) + "*", 400, "too many wildcards"},
        {"the pattern as it was seen", "*" + QString("a_").repeated(2000) + "b*", 400, "pattern too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = send("GET",
                                     "/rest/v1/profiles?select=id&display_name=ilike."
                                         + QString::fromLatin1(QUrl::toPercentEncoding(c.pattern)),
                                     {}, victim.accessToken);
        EXPECT_EQ(reply.status, c.status) << reply.body.left(300).toStdString();
        if (c.message) {
            EXPECT_EQ(reply.object().value("code").toString(), "PGRST100");
            EXPECT_TRUE(reply.object().value("message").toString().startsWith(c.message))
                << reply.body.left(300).toStdString();
        }
    }

    struct Name {
        const char* name;
        qsizetype length;
        int status;
    };
    const Name names[] = {
        {"a display name of 100 characters", 100, 204},
        {"a display name of 101 characters", 101, 400},
        {"a display name of 3 MB", 3000000, 400},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.name);
        const HttpReply reply = sendJson("PATCH", "/rest/v1/profiles?id=eq." + victim.id,
                                         QJsonObject{{"display_name", QString(n.length, QLatin1Char('n'))}},
                                         victim.accessToken);
        EXPECT_EQ(reply.status, n.status) << reply.body.left(300).toStdString();
        if (n.status == 400) {
            EXPECT_EQ(reply.object().value("code").toString(), "23514");
            EXPECT_EQ(reply.object().value("message").toString(),
                      "new row for relation \"profiles\" violates check constraint \"profiles_display_name_length\"");
            EXPECT_LT(reply.body.size(), 2000);
        }
    }
    expectVictimServed();
}

// 4. Connections are counted per address as well as in all; one that brings
// no request, or a socket that joins no channel, is closed soon.
TEST_F(HostileClientsTest, OneAddressCannotHoldEveryConnectionAndIdleOnesAreClosed)
{
    // Connections that answered, and a socket that joined, stay.
    RawConnection& served = connectFrom(kBystander);
    served.write(request("GET", "/rest/v1/profiles?select=id&limit=1"));
    ASSERT_TRUE(served.waitForAnswer("HTTP/1.1 200"));
    PhoenixClient joined;
    ASSERT_TRUE(joined.open(m_backend.url(), m_backend.anonKey()));
    ASSERT_EQ(joined.join("realtime:messages_" + victim.id, messagesJoinPayload(victim.accessToken, {}), "1")
                  .value("status")
                  .toString(),
              "ok");

    // Every slot the server has, asked for from one address; and sockets
    // that never join.
    constexpr int kAsked = 520;
    std::vector<RawConnection*> asked;
    for (int i = 0; i < kAsked; ++i)
        asked.push_back(&connectFrom(kAttacker));
    std::vector<std::unique_ptr<PhoenixClient>> silent(3);
    for (auto& socket : silent) {
        socket = std::make_unique<PhoenixClient>();
        ASSERT_TRUE(socket->open(m_backend.url(), m_backend.anonKey()));
    }
    int refused = 0;
    ASSERT_TRUE(waitUntil([&] {
        refused = 0;
        for (const RawConnection* connection : asked)
            refused += connection->received().contains("Too many open connections from this address") ? 1 : 0;
        return refused >= kAsked - 128;
    }));
    EXPECT_EQ(refused, kAsked - 128);
    for (const RawConnection* connection : asked)
        EXPECT_EQ(statusOf(connection->received()), connection->received().isEmpty() ? 0 : 503);
    expectVictimServed();
    EXPECT_EQ(exchange(kSecondAttacker, request("GET", "/rest/v1/profiles?select=id&limit=1")), 200);

    // Ten seconds without a request, twenty without a join: closed.
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const RawConnection* connection : asked) {
                if (connection->isConnected())
                    return false;
            }
            return true;
        },
        milliseconds(30000)));
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const auto& socket : silent) {
                if (socket->isOpen())
                    return false;
            }
            return true;
        },
        milliseconds(40000)));
    EXPECT_TRUE(served.isConnected());
    EXPECT_TRUE(joined.isOpen());
    expectVictimServed();
}

// 5. Broadcasts on a public topic are bounded as the hosted service bounds
// them, and a reader that falls behind loses broadcasts, not its socket.
TEST_F(HostileClientsTest, BroadcastsAreBoundedAndASlowReaderKeepsItsSocket)
{
    const TestUser partner = signUp("partner");
    const TestUser stranger = signUp("stranger");   // shares nothing with the victim
    const QString conversation = createConversation(partner, victim);
    const QString topic = "realtime:messages_" + victim.id;
    StalledWebSocket victimSocket;
    ASSERT_TRUE(victimSocket.open(m_backend.url(), m_backend.anonKey()));
    const QJsonObject join{{"topic", topic}, {"event", "phx_join"}, {"ref", "1"}, {"join_ref", "1"},
                           {"payload", messagesJoinPayload(victim.accessToken, {conversation})}};
    victimSocket.sendText(QJsonDocument(join).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(victimSocket.waitForText("Subscribed to PostgreSQL"));
    PhoenixClient strangerSocket;
    ASSERT_TRUE(strangerSocket.open(m_backend.url(), m_backend.anonKey()));
    QJsonObject acked = messagesJoinPayload(stranger.accessToken, {});
    QJsonObject config = acked.value("config").toObject();
    config.insert("broadcast", QJsonObject{{"ack", true}, {"self", false}});
    acked.insert("config", config);
    ASSERT_EQ(strangerSocket.join(topic, acked, "1").value("status").toString(), "ok");

    const auto broadcastBody = [&](const QString& marker, qsizetype bytes) {
        const QJsonObject message{{"topic", "messages_" + victim.id},
                                  {"event", "INSERT"},
                                  {"payload", QJsonObject{{"marker", marker}, {"fill", QString(bytes, 'b')}}},
                                  {"private", false}};
        return QJsonDocument(QJsonObject{{"messages", QJsonArray{message}}}).toJson(QJsonDocument::Compact);
    };
    struct Case {
        const char* name;
        bool overSocket;
        qsizetype bytes;
        bool delivered;
    };
    const Case cases[] = {
        {"a broadcast of 1 KB", false, 1000, true},
        {"a broadcast of 300 KB", false, 300 * 1000, false},
        {"a socket broadcast of 1 KB", true, 1000, true},
        {"a socket broadcast of 300 KB", true, 300 * 1000, false},
    };
    int ref = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString marker = newTestUuid();
        if (c.overSocket) {
            const QString pushRef = QString::number(++ref);
            const int from = strangerSocket.frameCount();
            strangerSocket.push(topic, "broadcast",
                                QJsonObject{{"type", "broadcast"},
                                            {"event", "postgres_changes"},
                                            {"payload", QJsonObject{{"marker", marker}, {"fill", QString(c.bytes, 'b')}}}},
                                pushRef, "1");
            const auto reply = strangerSocket.waitFor(PhoenixClient::replyTo(pushRef), from);
            ASSERT_TRUE(reply.has_value());
            const QJsonObject payload = reply->value("payload").toObject();
            EXPECT_EQ(payload.value("status").toString(), c.delivered ? "ok" : "error");
            if (!c.delivered) {
                EXPECT_EQ(payload.value("response").toObject().value("error").toString(), "payload_size_exceeded");
            }
        } else {
            const HttpReply reply = send("POST", "/realtime/v1/api/broadcast", broadcastBody(marker, c.bytes),
                                         stranger.accessToken);
            EXPECT_EQ(reply.status, c.delivered ? 202 : 422) << reply.body.left(300).toStdString();
            if (!c.delivered) {
                EXPECT_TRUE(reply.body.contains("Payload size exceeds tenant limit")) << reply.body.left(300).toStdString();
            }
        }
        // A later broadcast of the test's own shows what came before it.
        const QString fence = newTestUuid();
        ASSERT_EQ(send("POST", "/realtime/v1/api/broadcast", broadcastBody(fence, 10), stranger.accessToken).status, 202);
        ASSERT_TRUE(victimSocket.waitForText(fence.toUtf8()));
        EXPECT_EQ(victimSocket.received().contains(marker.toUtf8()), c.delivered);
    }

    // The victim stops reading; a stranger sends eighty broadcasts of 250 KB,
    // far more than the kernel's buffers hold.
    const Memory before = startMeasuring();
    victimSocket.stopReading();
    for (int i = 0; i < 80; ++i)
        ASSERT_EQ(send("POST", "/realtime/v1/api/broadcast", broadcastBody(newTestUuid(), 250 * 1000),
                       stranger.accessToken)
                      .status,
                  202);
    expectVictimServed();
    expectPeakBelow(before, 32, "with the slow reader's broadcasts held");
    // Its socket lives, and a row of its conversation still reaches it.
    victimSocket.resumeReading();
    const QString id = insertMessage(partner, conversation);
    EXPECT_TRUE(victimSocket.waitForText(id.toUtf8())) << "the socket was closed";
    EXPECT_TRUE(victimSocket.isConnected());
}

// 6. Failed sign-ins slow their address and e-mail, never the owner: the
// right password passes, and the owner's own address is not slowed.
TEST_F(HostileClientsTest, FailedSignInsSlowTheAttackerNotTheOwner)
{
    const TestUser bob = signUp("bob");
    const TestUser carol = signUp("carol");
    const QByteArray path = "/auth/v1/token?grant_type=password";
    // Carol has signed in from the attacker's address before.
    ASSERT_EQ(exchange(kAttacker, request("POST", path, signInBody(carol.email, "secret123"))), 200);

    // Twenty wrong passwords for Bob at once, and forty unknown e-mails.
    constexpr int kGuesses = 20;
    constexpr int kSprayed = 40;
    std::vector<RawConnection*> guesses;
    for (int i = 0; i < kGuesses; ++i) {
        guesses.push_back(&connectFrom(kAttacker));
        guesses.back()->write(request("POST", path, signInBody(bob.email, QStringLiteral("guess%1").arg(i))));
    }
    for (int i = 0; i < kSprayed; ++i) {
        connectFrom(kAttacker).write(
            request("POST", path, signInBody(QStringLiteral("nobody%1@chat.example").arg(i), "secret123")));
    }
    // The free attempts are answered at once as wrong; the rest wait their
    // turns, and Bob's whose turn is over a minute away are refused. The
    // address's attempts for other e-mails are delayed, never refused.
    int wrong = 0;
    int limited = 0;
    ASSERT_TRUE(waitUntil([&] {
        wrong = limited = 0;
        for (const auto& connection : m_raw) {
            wrong += connection->received().contains("invalid_credentials") ? 1 : 0;
            limited += connection->received().contains("over_request_rate_limit") ? 1 : 0;
        }
        return wrong >= 20 && limited >= 3;
    }));
    for (const auto& connection : m_raw) {
        if (connection->received().contains("over_request_rate_limit")) {
            EXPECT_NE(std::find(guesses.begin(), guesses.end(), connection.get()), guesses.end());
            EXPECT_EQ(statusOf(connection->received()), 429);
            EXPECT_TRUE(connection->received().toLower().contains("retry-after: "));
        }
    }

    struct Case {
        const char* name;
        QHostAddress from;
        QString email;
        int status;
    };
    const Case cases[] = {
        {"the owner, right password, from his own address", QHostAddress::LocalHost, bob.email, 200},
        {"the owner, wrong password, from his own address", QHostAddress::LocalHost, bob.email, 400},
        {"another account that signed in from the attacker's address", kAttacker, carol.email, 200},
        {"the attacker's next guess", kAttacker, bob.email, 429},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer clock;
        clock.start();
        QByteArray answer;
        const bool right = c.status == 200;
        EXPECT_EQ(exchange(c.from, request("POST", path, signInBody(c.email, right ? "secret123" : "wrong")), &answer),
                  c.status)
            << answer.left(400).toStdString();
        EXPECT_LT(clock.elapsed(), kVictimBoundMs);
    }
    expectVictimServed();
}

// 7. The upload budget counts bytes received, and a body slower than the
// pace that ends it in time is cut.
TEST_F(HostileClientsTest, SlowDeclaredBodiesHoldNoRoomAndAreCut)
{
    const Memory before = startMeasuring();
    // Three accounts declare 110, 110 and 36 MiB, and send 8 KiB a second.
    struct Slow {
        const char* name;
        qint64 declared;
    };
    const Slow slow[] = {{"first", 110 * kMiB}, {"second", 110 * kMiB}, {"third", 36 * kMiB}};
    std::vector<RawConnection*> bodies;
    for (const Slow& s : slow) {
        const TestUser holder = signUp(QStringLiteral("holder_") + s.name);
        RawConnection& body = connectFrom(kAttacker);
        body.write("POST /storage/v1/object/media_files/encrypted_video_messages/" + holder.id.toUtf8() + "/"
                   + newTestUuid().toUtf8() + ".enc HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + anonKey()
                   + "\r\nAuthorization: Bearer " + holder.accessToken.toUtf8()
                   + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(s.declared)
                   + "\r\n\r\n" + QByteArray(8 * 1024, 'x'));
        bodies.push_back(&body);
    }
    QTimer drip;
    drip.setInterval(1000);
    QObject::connect(&drip, &QTimer::timeout, [&] {
        for (RawConnection* body : bodies) {
            if (body->isConnected())
                body->write(QByteArray(8 * 1024, 'x'));
        }
    });
    drip.start();

    // Another account's media upload, a well-formed body, goes through.
    const TestUser uploader = signUp("uploader");
    const HttpReply stored = send("POST", "/storage/v1/object/media_files/encrypted_video_messages/" + uploader.id + "/"
                                              + newTestUuid() + ".enc",
                                  QByteArray(2 * kMiB, 'v'), uploader.accessToken,
                                  {{"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(stored.status, 200) << stored.body.left(300).toStdString();
    expectVictimServed();
    expectPeakBelow(before, 32, "with the slow bodies open");

    // None of them can end in its time at that pace: cut at the first look.
    for (RawConnection* body : bodies) {
        EXPECT_TRUE(body->waitForAnswer("\"statusCode\":\"408\"", milliseconds(30000)))
            << body->received().left(300).toStdString();
        EXPECT_TRUE(body->received().contains("Request body arrived too slowly"));
        EXPECT_TRUE(body->waitUntilClosed());
    }
}

// 8. Sign-ups are limited per address, and their hashing leaves the thread
// that serves everyone else.
class SignUpLimitTest : public HostileClientsTest {
public:
    void SetUp() override
    {
        // The server's own limit, which the test support otherwise lifts.
        m_backend.setEnvironmentVariable("YORV_SIGN_UP_LIMIT", "30");
        HostileClientsTest::SetUp();
    }
};

TEST_F(SignUpLimitTest, SignUpsAreLimitedPerAddressAndHashedOffTheServingThread)
{
    struct Case {
        const char* name;
        QHostAddress from;
        int count;
        int accepted;
    };
    // Seventy sign-ups at once: thirty, the limit, from one address, and
    // ten past it from another.
    const Case cases[] = {
        {"thirty from one address", kSecondAttacker, 30, 30},
        {"forty from another", kAttacker, 40, 30},
    };
    std::vector<std::pair<const Case*, RawConnection*>> sent;
    int serial = 0;
    for (const Case& c : cases) {
        for (int i = 0; i < c.count; ++i) {
            RawConnection& connection = connectFrom(c.from);
            connection.write(request("POST", "/auth/v1/signup", signUpBody(QStringLiteral("crowd%1").arg(serial++))));
            sent.emplace_back(&c, &connection);
        }
    }
    expectVictimServed(1000);
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& [c, connection] : sent) {
            if (!wholeAnswer(connection->received()) && connection->isConnected())
                return false;
        }
        return true;
    }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int accepted = 0;
        int limited = 0;
        for (const auto& [sentCase, connection] : sent) {
            if (sentCase != &c)
                continue;
            accepted += statusOf(connection->received()) == 200 ? 1 : 0;
            if (statusOf(connection->received()) == 429) {
                ++limited;
                EXPECT_TRUE(connection->received().contains("over_request_rate_limit"));
                EXPECT_TRUE(connection->received().contains("Request rate limit reached"));
            }
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(limited, c.count - c.accepted);
    }
    // Another address signs up at once.
    EXPECT_EQ(exchange(kThirdAttacker, request("POST", "/auth/v1/signup", signUpBody("newcomer"))), 200);
}

} // namespace
} // namespace yorv::test
