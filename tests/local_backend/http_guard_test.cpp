// The connection guard in front of the HTTP layer: what a client sends on a
// raw socket can never make the server hold unbounded input, and refused
// requests get a clear answer while the server goes on serving others.
#include "backend_fixture.h"
#include "phoenix_client.h"
#include "raw_connection.h"

#include "tests/support/wait.h"

#include <memory>

namespace yorv::test {
namespace {

// Every test starts with a signed-up user who has a profile row. expectStillServing depends on
// that row: it asks for it by id and expects exactly one back.
class HttpGuardTest : public BackendTest {
protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        user = signUp("guard");
        createProfile(user);
    }

    void expectStillServing()
    {
        const HttpReply reply = send("GET", "/rest/v1/profiles?select=id&id=eq." + user.id, {}, user.accessToken);
        ASSERT_EQ(reply.status, 200);
        ASSERT_EQ(reply.array().size(), 1);
    }

    // Builds a complete request head from header lines joined with '|', so no header may contain
    // that character. For example, "A: 1|B: 2" gives the request line, Host, apikey, A, B and then
    // the empty line that ends the head. The caller appends any body, and lineEnd is used for
    // every line break.
    QByteArray head(const QByteArray& requestLine, const QByteArray& headers, const QByteArray& lineEnd = "\r\n") const
    {
        QByteArray text = requestLine + lineEnd + "Host: 127.0.0.1" + lineEnd + "apikey: " + anonKey() + lineEnd;
        for (const QByteArray& line : headers.split('|')) {
            // Splitting an empty header list still yields one empty part. Written out, it would
            // end the head and leave a stray line break where the body or the next request starts.
            if (!line.isEmpty())
                text += line + lineEnd;
        }
        return text + lineEnd;
    }

    TestUser user;
};

TEST_F(HttpGuardTest, HostileHeadsAreRefusedWithAClearAnswer)
{
    const QByteArray post = "POST /rest/v1/profiles HTTP/1.1";
    const QByteArray upload = "POST /storage/v1/object/media_files/encrypted_image_messages/x/y.enc HTTP/1.1";
    // 50 * 1024 * 1024 bytes, declared but never sent: the cases that use it consist of heads
    // alone, so the refusal has to come from the declared length.
    const QByteArray fiftyMiB = "Content-Length: 52428800";
    struct Case {
        const char* name;
        QByteArray bytes;
        int pieceSize;      // 0: in one write
        QByteArray answer;  // what the answer must contain
    };
    // The endless head carries 70 * 1024 = 71680 filler bytes with no line end and goes out in 18
    // pieces of up to 4096, so the limit must apply before a head is complete. The storage case
    // looks for its code in JSON, the others in the status line.
    const Case cases[] = {
        {"chunked body", head(post, "Transfer-Encoding: chunked") + "10\r\n0123456789abcdef\r\n", 0, "HTTP/1.1 411"},
        {"chunked without a body", head("GET /rest/v1/profiles HTTP/1.1", "Transfer-Encoding: chunked"), 0,
         "HTTP/1.1 411"},
        {"identity transfer coding", head(post, "Transfer-Encoding: identity|Content-Length: 2") + "{}", 0,
         "HTTP/1.1 411"},
        {"two lengths", head(post, "Content-Length: 2|Content-Length: 52428800") + "{}", 0, "HTTP/1.1 400"},
        {"a length list", head(post, "Content-Length: 2, 2") + "{}", 0, "HTTP/1.1 400"},
        {"a negative length", head(post, "Content-Length: -5"), 0, "HTTP/1.1 400"},
        {"a folded header", head(post, "Content-Length: 2|  continued") + "{}", 0, "HTTP/1.1 400"},
        {"a large body in one write", head(post, fiftyMiB), 0, "HTTP/1.1 413"},
        {"a head in one-byte pieces", head(post, fiftyMiB), 1, "HTTP/1.1 413"},
        {"a head with bare line feeds", head(post, fiftyMiB, "\n"), 0, "HTTP/1.1 413"},
        {"bare line feeds in pieces", head(post, fiftyMiB, "\n"), 3, "HTTP/1.1 413"},
        {"a large function body", head("POST /functions/v1/update-message-status HTTP/1.1", "Content-Length: 5000000"),
         0, "HTTP/1.1 413"},
        {"an upload over the storage limit", head(upload, "Content-Length: 125829120"), 0,
         "\"statusCode\":\"413\""},
        {"a head that never ends", "GET /rest/v1/profiles HTTP/1.1\r\nX-Filler: " + QByteArray(70 * 1024, 'a'), 4096,
         "HTTP/1.1 431"},
        {"a large body after pipelined reads",
         head("GET /rest/v1/profiles?select=id HTTP/1.1", {}) + head("GET /rest/v1/profiles?select=id HTTP/1.1", {})
             + head(post, fiftyMiB),
         0, "HTTP/1.1 413"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(m_backend.url());
        ASSERT_TRUE(connection.isConnected());
        // writeInPieces steps forward by the piece size, so a size of 0 would never reach the end
        // of the bytes.
        if (c.pieceSize > 0)
            connection.writeInPieces(c.bytes, c.pieceSize);
        else
            connection.write(c.bytes);
        EXPECT_TRUE(connection.waitForAnswer(c.answer)) << connection.received().left(400).toStdString();
        // A refused request ends its connection; one refused for its size
        // first reads away the body the client may still be sending.
        if (!c.answer.contains("413")) {
            EXPECT_TRUE(connection.waitUntilClosed());
        }
    }
    expectStillServing();
}

TEST_F(HttpGuardTest, WellFormedRequestsPassInAnyShape)
{
    const QByteArray get = "GET /rest/v1/profiles?select=id HTTP/1.1";
    const QByteArray bearer = "Authorization: Bearer " + user.accessToken.toUtf8();
    struct Case {
        const char* name;
        QByteArray bytes;
        int pieceSize;
    };
    // Content-Length 24 is the exact length of the JSON body below. With pieces of 5 bytes, both
    // the head and the body are cut at arbitrary places.
    const Case cases[] = {
        {"bare line feeds", head(get, bearer, "\n"), 0},
        {"one byte at a time", head(get, bearer), 1},
        {"empty lines first", "\r\n\r\n" + head(get, bearer), 0},
        {"a body in pieces", head("PATCH /rest/v1/profiles?id=eq." + user.id.toUtf8() + " HTTP/1.1",
                                  bearer + "|Content-Type: application/json|Content-Length: 24")
                                 + R"({"display_name":"Guard"})",
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(m_backend.url());
        if (c.pieceSize > 0)
            connection.writeInPieces(c.bytes, c.pieceSize);
        else
            connection.write(c.bytes);
        EXPECT_TRUE(connection.waitForAnswer("HTTP/1.1 20")) << connection.received().left(400).toStdString();
        EXPECT_TRUE(connection.isConnected());
    }
    // Reading the name back shows that the pieces were joined into the whole JSON and applied; the
    // status alone would not.
    const HttpReply profile = send("GET", "/rest/v1/profiles?select=display_name&id=eq." + user.id, {}, user.accessToken);
    EXPECT_EQ(profile.array().first().toObject().value("display_name").toString(), "Guard");
}

TEST_F(HttpGuardTest, StorageUploadsKeepTheirLargeLimitAndComeBackWhole)
{
    QByteArray object(6 * 1024 * 1024, '\0');
    // The pattern repeats every 251 bytes (0, 131, 11, ...), and 251 divides no power of two.
    // Neighbouring chunks of such a size, if swapped or repeated, would therefore show up in the
    // comparison.
    for (qsizetype i = 0; i < object.size(); ++i)
        object[i] = static_cast<char>((i * 131) % 251);
    const QString path = "encrypted_video_messages/" + user.id + "/" + newTestUuid() + ".enc";
    const HttpReply uploaded = send("POST", "/storage/v1/object/media_files/" + path, object, user.accessToken,
                                    {{"Content-Type", "application/octet-stream"}, {"x-upsert", "true"}});
    ASSERT_EQ(uploaded.status, 200) << uploaded.body.toStdString();
    // Served in chunks as the client reads.
    const HttpReply fetched = send("GET", "/storage/v1/object/public/media_files/" + path, {}, {}, {}, false);
    ASSERT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body.size(), object.size());
    // Compared as a bool so that a failure does not print two 6 MiB arrays.
    EXPECT_TRUE(fetched.body == object);
    // A table request of the same size is over the small limit.
    const HttpReply table = send("POST", "/rest/v1/profiles", QByteArray(5 * 1024 * 1024, ' '), user.accessToken);
    // These 5242880 bytes are fewer than the 6291456 that storage just took, so the limit depends
    // on the path.
    EXPECT_EQ(table.status, 413);
    expectStillServing();
}

// Bodies being received at once share one budget, counted in the bytes
// that have arrived, so many slow uploads cannot make the server hold more
// than it allows.
class BodyBudgetTest : public HttpGuardTest {
public:
    QStringList serverArguments() const override { return {"--max-body-bytes-in-flight", "1000000"}; }
};

TEST_F(BodyBudgetTest, BodiesOverTheBudgetAreRefusedUntilEarlierOnesAreTakenOrDropped)
{
    const QByteArray bearer = "Authorization: Bearer " + user.accessToken.toUtf8();
    const QByteArray post = head("POST /rest/v1/profiles HTTP/1.1",
                                 bearer + "|Content-Type: application/json|Content-Length: 600000");
    // Blanks are not a JSON document, so a body that is read whole gets a 4xx answer. That tells
    // it apart from a 503 for the budget.
    const QByteArray body(600000, ' ');
    // Most of a body: two of them do not fit the budget.
    constexpr qsizetype kSent = 550000;
    const auto startBody = [&](RawConnection& connection) {
        connection.write(post + body.left(kSent));
    };
    // Declared bytes hold nothing: a body's head alone fits beside another.
    RawConnection first(m_backend.url());
    startBody(first);
    RawConnection declaredOnly(m_backend.url());
    // Only 1000 bytes of this body are sent, making 551000 with the first one. Counting declared
    // lengths would give 1200000 and refuse this connection.
    declaredOnly.write(post + body.left(1000));
    // The budget frees once a body was read whole and answered...
    RawConnection refused(m_backend.url());
    startBody(refused);
    EXPECT_TRUE(refused.waitForAnswer("HTTP/1.1 503")) << refused.received().left(400).toStdString();
    EXPECT_TRUE(declaredOnly.isConnected());
    EXPECT_TRUE(declaredOnly.received().isEmpty()) << declaredOnly.received().left(400).toStdString();
    first.write(body.mid(kSent));
    EXPECT_TRUE(first.waitForAnswer("HTTP/1.1 4")) << first.received().left(400).toStdString();
    EXPECT_FALSE(first.received().contains("HTTP/1.1 503"));
    // ...and once a connection holding part of a body goes away.
    auto abandoned = std::make_unique<RawConnection>(m_backend.url());
    startBody(*abandoned);
    // The abandoned bytes reach the server some time later, so new probes are tried until one gets
    // a 503. Each probe closes when the lambda returns and gives back its own share.
    ASSERT_TRUE(waitUntil([&] {
        RawConnection probe(m_backend.url());
        startBody(probe);
        return probe.waitForAnswer("HTTP/1.1 503");
    }));
    abandoned.reset();
    // The server notices the closed socket only later, hence the repeated tries. While the 550000
    // bytes are still held, a whole body of 600000 makes 1150000 and is refused; afterwards it
    // fits.
    ASSERT_TRUE(waitUntil([&] {
        RawConnection probe(m_backend.url());
        probe.write(post + body);
        return probe.waitForAnswer("HTTP/1.1 4") && !probe.received().contains("HTTP/1.1 503");
    }));
    expectStillServing();
}

class ConnectionCapTest : public HttpGuardTest {
public:
    QStringList serverArguments() const override { return {"--max-connections", "6"}; }
};

TEST_F(ConnectionCapTest, ConnectionsOverTheCapAreRefusedAndFreedOnesServeAgain)
{
    // The probe takes a connection slot itself and gives it up on return, so this succeeds only
    // when at least one slot is free.
    const auto served = [this] {
        RawConnection probe(m_backend.url());
        probe.write(head("GET /rest/v1/profiles?select=id HTTP/1.1", {}));
        return probe.waitForAnswer("HTTP/1.1 200");
    };
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 6; ++i)
        held.push_back(std::make_unique<RawConnection>(m_backend.url()));
    // The seventh connection. It sends nothing, so the 503 must come on connecting and not in
    // answer to a request.
    RawConnection refused(m_backend.url());
    EXPECT_TRUE(refused.waitForAnswer("HTTP/1.1 503")) << refused.received().toStdString();
    held.clear();
    ASSERT_TRUE(waitUntil(served));
    // Realtime sockets count too, and are released when they close.
    for (int round = 0; round < 3; ++round) {
        // Four sockets fit under the cap of 6, but eight do not. If closed sockets kept their
        // slots, the second round could not open all of its own.
        std::vector<std::unique_ptr<PhoenixClient>> sockets;
        for (int i = 0; i < 4; ++i) {
            sockets.push_back(std::make_unique<PhoenixClient>());
            ASSERT_TRUE(sockets.back()->open(m_backend.url(), m_backend.anonKey()));
        }
        sockets.clear();
        ASSERT_TRUE(waitUntil(served));
    }
}

} // namespace
} // namespace yorv::test
