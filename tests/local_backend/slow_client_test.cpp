// Slow and keyless clients against the body budget: a body is received
// only for a request whose key and token check out, a small one never waits
// for room, a larger one takes room from its user's share for the bytes it
// has brought (a request without a user token brings no larger one), and a
// body that stops arriving, or takes too long, loses its room. Another
// client can always sign up, and another account upload from the same
// address.
#include "backend_fixture.h"
#include "raw_connection.h"

#include "tests/support/wait.h"

#include <QJsonDocument>
#include <QTimer>

#include <memory>
#include <vector>

namespace yorv::test {
namespace {

const QHostAddress kOtherClient(QStringLiteral("127.0.0.2"));
constexpr qint64 kUploadBytes = 110LL * 1024 * 1024;   // the largest upload body
constexpr qint64 kTableBytes = 4LL * 1024 * 1024;      // the largest other body
constexpr auto kSlowDeadline = std::chrono::seconds(60);

class SlowClientTest : public BackendTest {
protected:
    // A head declaring `length` body bytes, with the given credential lines.
    static QByteArray head(const QByteArray& requestLine, qint64 length, const QByteArray& credentials)
    {
        QByteArray text = requestLine + "\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n";
        for (const QByteArray& line : credentials.split('|')) {
            if (!line.isEmpty())
                text += line + "\r\n";
        }
        return text + "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
    }
    QByteArray credentialsOf(const TestUser& user) const
    {
        return "apikey: " + anonKey() + "|Authorization: Bearer " + user.accessToken.toUtf8();
    }
    static QByteArray upload(const QByteArray& credentials, qint64 length = kUploadBytes)
    {
        return head("POST /storage/v1/object/media_files/encrypted_video_messages/x/" + newTestUuid().toUtf8()
                        + ".enc HTTP/1.1",
                    length, credentials);
    }
    static QByteArray tableBody(const QByteArray& credentials, qint64 length = kTableBytes)
    {
        return head("POST /rest/v1/profiles HTTP/1.1", length, credentials);
    }

    // Opens a connection that sends the head and the first `sent` bytes of
    // its body.
    // Its bytes are all sent, and the server has served a request after
    // they arrived, so a body started next is counted after this one.
    RawConnection& startSlowBody(const QByteArray& bytes, qint64 sent = 1)
    {
        m_slow.push_back(std::make_unique<RawConnection>(m_backend.url()));
        RawConnection& connection = *m_slow.back();
        connection.write(bytes + QByteArray(sent, 'x'));
        if (sent > 1 && connection.waitUntilSent())
            send("GET", "/rest/v1/profiles?select=id&limit=1");
        return connection;
    }
    // A piece more on every slow connection every half second, as a client
    // that keeps a body "arriving" would: one byte is far below the rate.
    void keepDripping(const QByteArray& piece = "x")
    {
        m_drip.setInterval(500);
        QObject::connect(&m_drip, &QTimer::timeout, [this, piece] {
            for (const auto& connection : m_slow) {
                if (connection->isConnected())
                    connection->write(piece);
            }
        });
        m_drip.start();
    }

    // A sign-up from a client of its own: the status it was answered with.
    int signUpFrom(const QHostAddress& from, const QString& name)
    {
        const QByteArray body = QJsonDocument(QJsonObject{{"email", name + "@chat.example"},
                                                          {"password", "secret123"},
                                                          {"data", QJsonObject{{"username", name}}}})
                                    .toJson(QJsonDocument::Compact);
        RawConnection connection(m_backend.url(), from);
        EXPECT_EQ(connection.localAddress(), from);
        connection.write("POST /auth/v1/signup HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + anonKey()
                         + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                         + "\r\n\r\n" + body);
        if (!connection.waitForAnswer("\r\n\r\n"))
            return 0;
        return connection.received().mid(9, 3).toInt();
    }

    std::vector<std::unique_ptr<RawConnection>> m_slow;
    QTimer m_drip;
};

TEST_F(SlowClientTest, KeylessAndKeyedSlowBodiesFromOneAddressDoNotStopASignUpFromAnother)
{
    keepDripping();
    // Without a key and token that check out, no room: refused from the
    // head, with the answer the whole request would get.
    const TestUser user = signUp("slow");
    QString forged = user.accessToken;
    forged[forged.size() - 2] = forged.at(forged.size() - 2) == u'A' ? u'B' : u'A';
    const QByteArray forgedToken = "apikey: " + anonKey() + "|Authorization: Bearer " + forged.toUtf8();
    struct Refused {
        const char* name;
        QByteArray bytes;
        QByteArray answer;
    };
    // Together as much as the whole budget holds.
    std::vector<Refused> refused;
    for (int i = 0; i < 2; ++i)
        refused.push_back({"a keyless upload", upload({}), "No API key found in request"});
    for (int i = 0; i < 9; ++i)
        refused.push_back({"a keyless table body", tableBody({}), "No API key found in request"});
    refused.push_back({"a forged key", upload("apikey: " + forged.toUtf8()), "Invalid API key"});
    refused.push_back({"a forged token", tableBody(forgedToken), "PGRST301"});
    refused.push_back({"a forged token on storage", upload(forgedToken), "signature verification failed"});
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        RawConnection& connection = startSlowBody(r.bytes);
        EXPECT_TRUE(connection.waitForAnswer(r.answer)) << connection.received().left(400).toStdString();
    }
    EXPECT_EQ(signUpFrom(kOtherClient, "other1"), 200);
}

// A budget small enough to fill in a test, and a body time long enough
// that a 12 MB body need come no faster than the minimum rate.
class SmallBudgetTest : public SlowClientTest {
public:
    QStringList serverArguments() const override
    {
        return {"--max-body-bytes-in-flight", "16000000", "--max-body-bytes-per-client", "8000000",
                "--max-body-seconds", "3600"};
    }
};

// The attack as it was seen: one free account fills its share with bodies
// it keeps dripping, then sends the same bodies without its token, and a
// crowd of small ones. It never holds more than its share, and every other
// client's requests still go through.
TEST_F(SmallBudgetTest, OneAccountWithAndWithoutItsTokenHoldsHalfTheBudgetAtMost)
{
    // Above the minimum rate, so every body keeps its room while the test
    // looks.
    keepDripping(QByteArray(8 * 1024, 'x'));
    const TestUser attacker = signUp("attacker");
    const QByteArray keyed = credentialsOf(attacker) + "|Expect: 100-continue";
    // Six of its eight million bytes, in bodies that have not ended.
    constexpr qint64 kHeld = 2000000;
    for (const QByteArray& bytes : {upload(keyed, 12000000), tableBody(keyed), tableBody(keyed)}) {
        RawConnection& held = startSlowBody(bytes, kHeld);
        EXPECT_TRUE(held.waitForAnswer("HTTP/1.1 100 Continue")) << held.received().left(400).toStdString();
    }
    // A body that brings more than the rest of the share is refused as
    // its bytes cross it.
    RawConnection& over = startSlowBody(tableBody(keyed), 2500000);
    EXPECT_TRUE(over.waitForAnswer("HTTP/1.1 503")) << over.received().left(400).toStdString();

    // The same bodies with only the key anyone may read get no room at all.
    const QByteArray keyless = "apikey: " + anonKey() + "|Expect: 100-continue";
    RawConnection& keylessUpload = startSlowBody(upload(keyless));
    EXPECT_TRUE(keylessUpload.waitForAnswer("\"statusCode\":\"413\"")) << keylessUpload.received().toStdString();
    for (int i = 0; i < 9; ++i) {
        RawConnection& keylessTable = startSlowBody(tableBody(keyless));
        EXPECT_TRUE(keylessTable.waitForAnswer("HTTP/1.1 413")) << keylessTable.received().toStdString();
        EXPECT_TRUE(keylessTable.received().contains("without a user token")) << keylessTable.received().toStdString();
    }
    // Small bodies never wait for room: a crowd of slow sign-ups holds none.
    for (int i = 0; i < 40; ++i) {
        RawConnection& small = startSlowBody(head("POST /auth/v1/signup HTTP/1.1", 60 * 1024, keyless));
        EXPECT_TRUE(small.waitForAnswer("HTTP/1.1 100 Continue")) << small.received().toStdString();
    }

    // Another client signs up, from another address and from the same one,
    // another account writes, and its upload finds the other half.
    EXPECT_EQ(signUpFrom(kOtherClient, "other1"), 200);
    EXPECT_EQ(signUpFrom(QHostAddress::LocalHost, "other2"), 200);
    const TestUser other = signUp("other3");
    EXPECT_EQ(authPost("/token?grant_type=password", QJsonObject{{"email", other.email}, {"password", "secret123"}})
                  .status,
              200);
    createProfile(other);
    const HttpReply stored = send("POST", "/storage/v1/object/media_files/encrypted_video_messages/" + other.id + "/"
                                              + newTestUuid() + ".enc",
                                  QByteArray(6000000, 'v'), other.accessToken,
                                  {{"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(stored.status, 200) << stored.body.left(400).toStdString();
    for (const auto& connection : m_slow) {
        EXPECT_FALSE(connection->received().contains("HTTP/1.1 408")) << connection->received().left(400).toStdString();
    }
}

// A share small enough to fill with one table body.
class SmallShareTest : public SlowClientTest {
public:
    QStringList serverArguments() const override { return {"--max-body-bytes-per-address", "5000000"}; }

    // Stores `bytes` as one of the user's video objects: the status answered.
    int uploadWhole(const TestUser& user, qint64 bytes)
    {
        const HttpReply reply = send("POST", "/storage/v1/object/media_files/encrypted_video_messages/" + user.id + "/"
                                                 + newTestUuid() + ".enc",
                                     QByteArray(bytes, 'v'), user.accessToken,
                                     {{"Content-Type", "application/octet-stream"}});
        EXPECT_TRUE(reply.status != 200 || reply.object().contains("Key")) << reply.body.toStdString();
        return reply.status;
    }
};

TEST_F(SmallShareTest, OneAccountHoldingItsShareLeavesAnotherAccountOnTheSameAddressItsOwn)
{
    const TestUser holder = signUp("holder");
    const TestUser other = signUp("other");
    // Both come from 127.0.0.1, as every loopback client does.
    // Its body keeps the rate, so it holds its room for the whole test.
    RawConnection& held = startSlowBody(tableBody(credentialsOf(holder)), 3500000);
    keepDripping(QByteArray(8 * 1024, 'x'));
    RawConnection& refused = startSlowBody(upload(credentialsOf(holder), 3000000), 2000000);
    EXPECT_TRUE(refused.waitForAnswer("\"statusCode\":\"503\"")) << refused.received().toStdString();

    // The other account's upload goes through while the first holds its share.
    EXPECT_EQ(uploadWhole(other, 3000000), 200);
    EXPECT_TRUE(held.isConnected());
    EXPECT_TRUE(held.received().isEmpty()) << held.received().toStdString();
    // A small body (a sign-up's) never waits for room.
    EXPECT_EQ(signUpFrom(QHostAddress::LocalHost, "newcomer"), 200);
}

// A body may hold its room for a few seconds only.
class ShortBodyTimeTest : public SmallShareTest {
public:
    QStringList serverArguments() const override
    {
        return {"--max-body-bytes-per-client", "5000000", "--max-body-seconds", "15"};
    }
};

TEST_F(ShortBodyTimeTest, ABodyThatKeepsTheRateButNeverEndsLosesItsRoomAtTheBound)
{
    const TestUser user = signUp("steady");
    // Most of it at once, keeping the pace that would end it in time, then
    // 16 KiB a second, which would take a minute for the rest.
    RawConnection& steady = startSlowBody(tableBody(credentialsOf(user)), 3000000);
    keepDripping(QByteArray(8 * 1024, 'x'));
    RawConnection& refused = startSlowBody(tableBody(credentialsOf(user)), 2500000);
    EXPECT_TRUE(refused.waitForAnswer("HTTP/1.1 503")) << refused.received().toStdString();

    EXPECT_TRUE(steady.waitForAnswer("HTTP/1.1 408", kSlowDeadline)) << steady.received().toStdString();
    EXPECT_TRUE(steady.received().contains("Request body took too long")) << steady.received().toStdString();
    EXPECT_TRUE(steady.waitUntilClosed());

    // Its room is back: the same user's body, sent whole, reaches the table
    // service, which answers it itself.
    RawConnection again(m_backend.url());
    again.write(tableBody(credentialsOf(user)) + QByteArray(kTableBytes, ' '));
    EXPECT_TRUE(again.waitForAnswer("HTTP/1.1 4", kSlowDeadline)) << again.received().left(400).toStdString();
    EXPECT_FALSE(again.received().contains("HTTP/1.1 503")) << again.received().left(400).toStdString();
}

TEST_F(SmallShareTest, ABodyDrippingBelowTheRateIs408AndItsRoomComesBack)
{
    const TestUser user = signUp("drip");
    const QByteArray credentials = credentialsOf(user);
    RawConnection& slow = startSlowBody(tableBody(credentials), 4000000);
    keepDripping();
    // It holds most of the user's share: a second body finds no room.
    RawConnection& refused = startSlowBody(tableBody(credentials), 1500000);
    EXPECT_TRUE(refused.waitForAnswer("HTTP/1.1 503")) << refused.received().toStdString();

    // After its first window, two bytes a second is far below the rate:
    // 408, and the connection ends.
    EXPECT_TRUE(slow.waitForAnswer("HTTP/1.1 408", kSlowDeadline)) << slow.received().toStdString();
    EXPECT_TRUE(slow.received().contains("Request body arrived too slowly"));
    EXPECT_TRUE(slow.waitUntilClosed());

    // The room is back: the same body, sent whole, is received and answered
    // by the table service itself.
    RawConnection again(m_backend.url());
    again.write(tableBody(credentials) + QByteArray(kTableBytes, ' '));
    EXPECT_TRUE(again.waitForAnswer("HTTP/1.1 4", kSlowDeadline)) << again.received().left(400).toStdString();
    EXPECT_FALSE(again.received().contains("HTTP/1.1 503")) << again.received().left(400).toStdString();
    EXPECT_EQ(signUpFrom(kOtherClient, "other"), 200);
}

TEST_F(SlowClientTest, AHeadSentAByteAtATimeEndsWithinItsDeadline)
{
    RawConnection connection(m_backend.url());
    const QByteArray endless = "GET /rest/v1/profiles HTTP/1.1\r\nX-Filler: ";
    connection.write(endless);
    QTimer drip;
    drip.setInterval(1000);
    QObject::connect(&drip, &QTimer::timeout, [&connection] {
        if (connection.isConnected())
            connection.write("a");
    });
    drip.start();
    // Its first request not whole ten seconds after the connection opened,
    // however the bytes keep coming, it is closed.
    EXPECT_TRUE(connection.waitUntilClosed(kSlowDeadline));
    EXPECT_EQ(signUpFrom(kOtherClient, "other"), 200);
}

} // namespace
} // namespace yorv::test
