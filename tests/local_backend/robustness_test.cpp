// Malformed input of every kind gets an error answer, and the server keeps
// serving afterwards.
#include "backend_fixture.h"
#include "phoenix_client.h"

#include "tests/support/wait.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTcpSocket>

namespace yorv::test {
namespace {

// Sends malformed, oversized and random input to the running backend over HTTP, raw TCP sockets
// and the Phoenix websocket, and checks for proper error answers. Most tests walk through a table
// or list of bad inputs, then call expectStillServing(), which reads the user's profile back to
// show that the server still runs and answers. The fixture's user supplies a valid token, so that
// bad input reaches the code behind the token check. Random input comes from generators with fixed
// seeds, which lets a failing run be repeated.
class RobustnessTest : public BackendTest {
protected:
    // The profile is needed later: expectStillServing() expects it as its one row, and the pattern
    // test looks for its user name in another case.
    void SetUp() override
    {
        BackendTest::SetUp();
        user = signUp("fuzz");
        createProfile(user);
    }

    // Checks the process first and then a full round trip through token check, filter and table. A
    // failing ASSERT in a helper leaves the helper but not the test that called it, so tests call
    // this as their last step.
    void expectStillServing()
    {
        ASSERT_TRUE(m_backend.isRunning());
        const HttpReply reply = send("GET", "/rest/v1/profiles?select=id,username&id=eq." + user.id, {}, user.accessToken);
        ASSERT_EQ(reply.status, 200);
        ASSERT_EQ(reply.array().size(), 1);
    }

    TestUser user;
};

TEST_F(RobustnessTest, MalformedTableRequestsGetErrorAnswers)
{
    struct Case {
        QByteArray method;
        QString path;
        QByteArray body;
        // Size limits differ by endpoint. A body of 5 MiB is too large for a table, while 65 KiB
        // is already too large for the status function; both give 413. A query of more than 17 KiB
        // gives 414.
        int status;
        // Null where a case is judged by its status alone.
        const char* code;
    };
    // Two families of codes appear. Requests that cannot be parsed get a PGRST code, while a
    // column or value that does not fit gets PostgreSQL's own: 42703 for an unknown column, 22P02
    // for text that is no value of the type, 22007 for a malformed time.
    const Case cases[] = {
        {"POST", "/rest/v1/profiles", "{not json", 400, "PGRST102"},
        {"POST", "/rest/v1/profiles", "[1,2,3]", 400, "PGRST102"},
        {"POST", "/rest/v1/profiles", R"({"id":"x","nosuch":1})", 400, "PGRST204"},
        {"PATCH", "/rest/v1/profiles?id=eq." + user.id, "[]", 400, "PGRST102"},
        {"GET", "/rest/v1/profiles?select=nosuch", {}, 400, "42703"},
        {"GET", "/rest/v1/profiles?nosuch=eq.1", {}, 400, "42703"},
        {"GET", "/rest/v1/profiles?id=zz.1", {}, 400, "PGRST100"},
        {"GET", "/rest/v1/profiles?id=eq", {}, 400, "PGRST100"},
        {"GET", "/rest/v1/profiles?id=in.(1,2", {}, 400, "PGRST100"},
        {"GET", "/rest/v1/profiles?id=in.(\"not-a-uuid\")", {}, 400, "22P02"},
        {"GET", "/rest/v1/profiles?or=(id.eq.1,and(username.eq.x", {}, 400, "PGRST100"},
        {"GET", "/rest/v1/profiles?order=username.sideways", {}, 400, "PGRST100"},
        {"GET", "/rest/v1/profiles?limit=-1", {}, 400, "PGRST100"},
        {"GET", "/rest/v1/profiles?created_at=gt.yesterday", {}, 400, "22007"},
        {"GET", "/rest/v1/user_public_keys?key_version=eq.one", {}, 400, "22P02"},
        {"GET", "/rest/v1/user_public_keys?is_active=is.maybe", {}, 400, "PGRST100"},
        {"GET", "/rest/v1/profiles?select=id,friends(id)", {}, 400, "PGRST100"},
        {"GET", "/rest/v1/no_such_table", {}, 404, "PGRST205"},
        {"GET", "/rest/v1/profiles?select=id&username=eq." + QString(17 * 1024, 'x'), {}, 414, nullptr},
        {"POST", "/rest/v1/profiles", QByteArray(5 * 1024 * 1024, ' '), 413, nullptr},
        {"POST", "/auth/v1/signup", "\x01\x02garbage", 400, "bad_json"},
        {"POST", "/auth/v1/token?grant_type=magic", "{}", 400, "invalid_credentials"},
        {"POST", "/functions/v1/update-message-status", "{]", 400, nullptr},
        {"POST", "/functions/v1/update-message-status", R"({"updates":[]})", 400, nullptr},
        {"POST", "/functions/v1/update-message-status", QByteArray(65 * 1024, ' '), 413, nullptr},
        {"POST", "/functions/v1/sync-messages", R"({"user_id":5})", 400, nullptr},
        {"POST", "/functions/v1/no-such-function", "{}", 404, nullptr},
        {"POST", "/realtime/v1/api/broadcast", "nope", 400, nullptr},
        {"DELETE", "/storage/v1/object/media_files", "{\"prefixes\":7}", 400, nullptr},
        {"POST", "/storage/v1/object/no_bucket/a.enc", "x", 400, nullptr},
        {"GET", "/nowhere", {}, 404, nullptr},
        {"PATCH", "/rest/v1/user_public_keys?user_id=eq." + user.id, R"({"key_version":1e300})", 400, nullptr},
        {"PATCH", "/rest/v1/user_public_keys?user_id=eq." + user.id, R"({"key_version":-1.5})", 400, nullptr},
        {"GET", "/rest/v1/user_public_keys?key_version=gt.99999999999999999999999", {}, 400, nullptr},
        {"GET", "/rest/v1/messages?limit=99999999999999999999", {}, 400, "PGRST100"},
    };
    // The last rows hold numbers that are well formed but unusable: 1e300 and -1.5 are legal JSON
    // yet no valid key version, and the digits of the two filters run far past 64 bits. They must
    // give a 400, not an overflowed value.
    for (const Case& c : cases) {
        // One path is more than 17,000 characters long, so the trace shows its beginning only.
        SCOPED_TRACE((c.method + " " + c.path.left(120)).toStdString());
        // The version header goes with every case. The auth cases expect their error by name, such
        // as bad_json, in the code field.
        Headers headers{{"X-Supabase-Api-Version", "2024-01-01"}};
        const HttpReply reply = send(c.method, c.path, c.body, user.accessToken, headers);
        // EXPECT and not ASSERT, so that one wrong answer does not hide the results of the cases
        // after it.
        EXPECT_EQ(reply.status, c.status) << reply.body.left(300).toStdString();
        if (c.code) {
            EXPECT_EQ(reply.object().value("code").toString(), c.code) << reply.body.left(300).toStdString();
        }
    }
    expectStillServing();
}

// Uuids and times are written in ASCII digits; other scripts' digits,
// which QChar::isDigit accepts, are malformed values like any other.
TEST_F(RobustnessTest, DigitsOfOtherScriptsAreMalformedValues)
{
    const TestUser peer = signUp("peer");
    const QString conversation = createConversation(user, peer);
    // Eight digits of another script, put where a uuid has its first group. Joined with the tail
    // below, the text has the right length and hyphens, so a check based on QChar::isDigit would
    // let it through.
    const QString arabicIndic = QString::fromUtf8("\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661");
    const QString fullWidth = QString::fromUtf8("\uff11\uff11\uff11\uff11\uff11\uff11\uff11\uff11");
    const QString devanagari = QString::fromUtf8("\u0967\u0967\u0967\u0967\u0967\u0967\u0967\u0967");
    // The remaining groups of a valid uuid in ASCII. The same tail also completes the good id at
    // the end of the test.
    const QString tail = QStringLiteral("-1111-4111-8111-111111111111");
    // Three ids have a whole group in another script, the others a single digit at the end of a
    // group or of the id. A check that looks at the beginning alone would miss those.
    const QStringList badIds{
        arabicIndic + tail, fullWidth + tail, devanagari + tail,
        QStringLiteral("1111111") + QString::fromUtf8("\u0661") + tail,                        // one digit off
        QStringLiteral("11111111-1111-4111-8111-11111111111") + QString::fromUtf8("\u06f1"),  // Persian, last
        QStringLiteral("11111111-1111-4111-8111-11111111111") + QString::fromUtf8("\u0e51"),  // Thai, last
    };
    // The foreign digits sit in a different part of each time: year, month, hour, seconds,
    // fraction and offset. The rest is valid, so every part has to be checked by itself.
    const QStringList badTimes{
        QString::fromUtf8("\u0662\u0660\u0662\u0666-01-01T10:00:00Z"),
        QString::fromUtf8("2026-\u0660\u0661-01T10:00:00Z"),
        QString::fromUtf8("2026-01-01T\u0967\u0966:00:00Z"),
        QString::fromUtf8("2026-01-01T10:00:\uff10\uff10Z"),
        QString::fromUtf8("2026-01-01T10:00:00.\u0661\u0662\u0663Z"),
        QString::fromUtf8("2026-01-01T10:00:00+\u0660\u0662:00"),
    };
    // Percent encoding leaves pure ASCII, which is why fromLatin1 loses nothing of the other
    // scripts. It also encodes the plus sign of a time offset, which could otherwise be read as a
    // space in a query.
    const auto filter = [](const QString& query) {
        return QString::fromLatin1(QUrl::toPercentEncoding(query, "=&"));
    };
    // The same id goes in by five ways: a filter, an in list, an inserted row, a status update and
    // a sync request. They may parse ids separately, so each way is tested.
    for (const QString& id : badIds) {
        SCOPED_TRACE(id.toStdString());
        const HttpReply inFilter = send("GET", "/rest/v1/messages?select=id&" + filter("id=eq." + id), {},
                                        user.accessToken);
        EXPECT_EQ(inFilter.status, 400) << inFilter.body.toStdString();
        EXPECT_EQ(inFilter.object().value("code").toString(), "22P02");
        // A good uuid stands before the bad one, so a check of the first element alone would not
        // notice it.
        const HttpReply inList = send("GET", "/rest/v1/messages?select=id&"
                                                 + filter("id=in.(" + newTestUuid() + "," + id + ")"),
                                      {}, user.accessToken);
        EXPECT_EQ(inList.object().value("code").toString(), "22P02");
        const HttpReply inRow = sendJson("POST", "/rest/v1/messages", textMessage(id, conversation, user.id),
                                         user.accessToken);
        EXPECT_EQ(inRow.status, 400) << inRow.body.toStdString();
        EXPECT_EQ(inRow.object().value("code").toString(), "22P02");
        const HttpReply acknowledged = sendJson(
            "POST", "/functions/v1/update-message-status",
            QJsonObject{{"updates", QJsonArray{QJsonObject{{"message_id", id}, {"status", "delivered"}}}}},
            peer.accessToken);
        // The status function reports the bad id among its results, as one failed update, where
        // the table endpoints answer with an error code.
        EXPECT_EQ(acknowledged.object().value("results").toObject().value("failed").toInt(), 1);
        const HttpReply synced = sendJson("POST", "/functions/v1/sync-messages",
                                          QJsonObject{{"user_id", user.id}, {"conversation_ids", QJsonArray{id}},
                                                      {"since_timestamp", "2026-01-01T00:00:00Z"}},
                                          user.accessToken);
        EXPECT_EQ(synced.status, 400);
    }
    // Times are tried in a filter, in an inserted row and as the start of a sync.
    for (const QString& time : badTimes) {
        SCOPED_TRACE(time.toStdString());
        const HttpReply inFilter = send("GET", "/rest/v1/messages?select=id&" + filter("created_at=gte." + time), {},
                                        user.accessToken);
        EXPECT_EQ(inFilter.status, 400) << inFilter.body.toStdString();
        EXPECT_EQ(inFilter.object().value("code").toString(), "22007");
        const HttpReply inRow = sendJson("POST", "/rest/v1/conversation_read_status",
                                         QJsonObject{{"user_id", user.id}, {"conversation_id", conversation},
                                                     {"last_read_at", time}},
                                         user.accessToken);
        EXPECT_EQ(inRow.status, 400) << inRow.body.toStdString();
        EXPECT_EQ(inRow.object().value("code").toString(), "22007");
        // The list of conversations is empty here, so a bad id cannot be the cause of the refusal;
        // the time is the one malformed value.
        const HttpReply synced = sendJson("POST", "/functions/v1/sync-messages",
                                          QJsonObject{{"user_id", user.id}, {"conversation_ids", QJsonArray{}},
                                                      {"since_timestamp", time}},
                                          user.accessToken);
        EXPECT_EQ(synced.status, 400);
    }
    // Numbers too.
    const HttpReply number = send("GET", "/rest/v1/user_public_keys?select=key_id&"
                                             + filter(QString::fromUtf8("key_version=eq.\u0661")),
                                  {}, user.accessToken);
    EXPECT_EQ(number.object().value("code").toString(), "22P02") << number.body.toStdString();
    // The ASCII forms of the same values are good.
    const QString good = QStringLiteral("11111111") + tail;
    // The counterpart to the refusals above: the same id shape in ASCII is accepted, so it was the
    // digits that were refused and not the layout.
    EXPECT_EQ(sendJson("POST", "/rest/v1/messages", textMessage(good, conversation, user.id), user.accessToken).status,
              201);
    // This time has both a fraction and an offset, two of the parts that were spoiled above.
    EXPECT_EQ(send("GET", "/rest/v1/messages?select=id&" + filter("created_at=gte.2026-01-01T10:00:00.123+02:00"), {},
                   user.accessToken)
                  .status,
              200);
    EXPECT_EQ(send("GET", "/rest/v1/messages?select=id&id=eq." + good, {}, user.accessToken).array().size(), 1);
    expectStillServing();
}

// A pattern matches text; on any other column the hosted API has no operator.
TEST_F(RobustnessTest, PatternsOnColumnsThatAreNoTextAreRefused)
{
    struct Case {
        QString query;
        int status;
        const char* code;
    };
    // The column's type decides, not the data: no message exists in this test, yet the pattern is
    // refused on uuid, time, boolean and number columns, also when negated or inside an or list.
    // 42883 is PostgreSQL's code for an undefined function or operator, and it comes with 404
    // here, not 400. The last two cases are text columns and pass.
    const Case cases[] = {
        {"messages?id=like.*", 404, "42883"},
        {"messages?id=ilike.*1*", 404, "42883"},
        {"messages?conversation_id=not.ilike.*", 404, "42883"},
        {"messages?or=(content.eq.x,sender_id.ilike.*)", 404, "42883"},
        {"messages?created_at=like.2026*", 404, "42883"},
        {"messages?is_encrypted=ilike.t*", 404, "42883"},
        {"messages?media_size=like.1*", 404, "42883"},
        {"messages?content=like.*", 200, nullptr},
        {"profiles?username=ilike.*FUZZ*", 200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        const HttpReply reply = send("GET", "/rest/v1/" + c.query, {}, user.accessToken);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
        if (c.code) {
            EXPECT_EQ(reply.object().value("code").toString(), c.code);
            EXPECT_TRUE(reply.object().value("message").toString().startsWith("operator does not exist: "));
        }
    }
    // The table above checks the status of this pattern; here it must also find the row, since
    // ilike ignores case and FUZZ matches fuzz.
    EXPECT_EQ(send("GET", "/rest/v1/profiles?select=id&username=ilike.*FUZZ*", {}, user.accessToken).array().size(), 1);
    expectStillServing();
}

// However many filters a request piles up, the answer is a bad request with
// a clear message, never a server error a client would take for "try again".
TEST_F(RobustnessTest, FilterListsPastTheBoundAreBadRequestsNotServerErrors)
{
    // Joins copies of one item: two copies of id.in.() with a comma give id.in.(),id.in.().
    const auto repeated = [](const QString& item, int count, const QString& separator) {
        QStringList items;
        for (int i = 0; i < count; ++i)
            items.append(item);
        return items.join(separator);
    };
    // Builds a tree of the given depth. For depth 1 the loop does not run and the result is
    // or=(id.is.null); depth 2 gives or=(or(id.is.null,id.is.null)). A tree of depth n holds n
    // conditions, so even a hundred levels stay below the limit on conditions and must fail for
    // their depth.
    const auto nested = [](int depth) {
        QString text = QStringLiteral("id.is.null");
        for (int i = 1; i < depth; ++i)
            text = QStringLiteral("or(id.is.null,%1)").arg(text);
        return QStringLiteral("or=(%1)").arg(text);
    };
    struct Case {
        const char* name;
        QString query;
        int status;
        const char* message;   // how the message starts
    };
    // The limits are tested from both sides. 199 terms in a list plus one filter beside it make
    // 200 and pass, one more is refused; ten levels pass, eleven do not. Five lists of 50 terms
    // are refused although none is long by itself, so the count runs over the whole request. An in
    // list counts once, however many values it has.
    const Case cases[] = {
        {"1,500 terms in one or list", "or=(" + repeated("id.in.()", 1500, ",") + ")", 400, "too many filter conditions"},
        {"1,000 filters", repeated("id=in.()", 1000, "&"), 400, "too many filter conditions"},
        {"and lists of or lists", repeated("and=(" + repeated("id.in.()", 50, ",") + ")", 5, "&"), 400,
         "too many filter conditions"},
        {"200 conditions", "or=(" + repeated("id.in.()", 199, ",") + ")&id=is.null", 200, nullptr},
        {"201 conditions", "or=(" + repeated("id.in.()", 200, ",") + ")&id=is.null", 400, "too many filter conditions"},
        {"ten levels", nested(10), 200, nullptr},
        {"eleven levels", nested(11), 400, "logic tree nested too deeply"},
        {"a hundred levels", nested(100), 400, "logic tree nested too deeply"},
        {"a long in list is one condition", "id=in.(" + repeated(newTestUuid(), 400, ",") + ")", 200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Longer queries would be refused for their length before the filters are counted. The
        // bound is 16384 - 100 = 16284 characters. The longest case, 400 uuids of 36 characters
        // with their commas, comes to 14807.
        ASSERT_LT(c.query.size(), 16 * 1024 - 100);
        const HttpReply reply = send("GET", "/rest/v1/profiles?select=id&" + c.query, {}, user.accessToken);
        EXPECT_EQ(reply.status, c.status) << reply.body.left(300).toStdString();
        if (c.message) {
            EXPECT_EQ(reply.object().value("code").toString(), "PGRST100");
            EXPECT_TRUE(reply.object().value("message").toString().startsWith(c.message))
                << reply.body.left(300).toStdString();
        }
        // Writes read the same filters.
        const HttpReply patched = sendJson("PATCH", "/rest/v1/profiles?" + c.query, QJsonObject{{"display_name", "x"}},
                                           user.accessToken);
        // Accepted and refused filters give different statuses here, so the one demand is that no
        // server error comes back.
        EXPECT_LT(patched.status, 500) << patched.body.left(300).toStdString();
    }
    expectStillServing();
}

TEST_F(RobustnessTest, BadTokensAreRefusedByEveryService)
{
    // A real token is split into header, payload and signature, so that the cases below can join
    // real parts with made-up ones.
    const QByteArray valid = user.accessToken.toUtf8();
    const QList<QByteArray> parts = valid.split('.');
    // The parts of a JWT are base64url without padding. Encoding the made-up parts in the same way
    // makes sure that they are refused for what they say and not for how they are written.
    const auto encode = [](const QByteArray& data) {
        return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    // Swaps one character of the signature for another valid one. It is the last but one, because
    // the final character of unpadded base64 can hold unused bits, and a change there might leave
    // the decoded bytes as they were.
    QByteArray flipped = valid;
    flipped[flipped.size() - 2] = flipped.at(flipped.size() - 2) == 'A' ? 'B' : 'A';
    // Besides plain nonsense, the list has a header that names no algorithm and comes with an
    // empty signature, a header that names another algorithm, a payload with a higher role under
    // the old signature, a payload that is not base64, and 8,000 letters without a dot.
    const QList<QByteArray> tokens{
        "a.b.c",
        "not-a-jwt",
        encode(R"({"alg":"none","typ":"JWT"})") + '.' + parts.value(1) + '.',
        encode(R"({"alg":"HS512","typ":"JWT"})") + '.' + parts.value(1) + '.' + parts.value(2),
        parts.value(0) + '.' + encode(R"({"sub":"x","role":"service_role","exp":1e300})") + '.' + parts.value(2),
        flipped,
        parts.value(0) + ".!!!." + parts.value(2),
        QByteArray(8000, 'e'),
    };
    for (const QByteArray& token : tokens) {
        SCOPED_TRACE(token.left(60).toStdString());
        const QString bearer = QString::fromLatin1(token);
        // The services refuse the same token in different ways: the tables with 401, auth with 401
        // or 403, the function with a fixed message, and storage with a code inside the body.
        EXPECT_EQ(send("GET", "/rest/v1/profiles?select=id", {}, bearer).status, 401);
        const HttpReply me = send("GET", "/auth/v1/user", {}, bearer, {{"X-Supabase-Api-Version", "2024-01-01"}});
        EXPECT_TRUE(me.status == 401 || me.status == 403) << me.status;
        // With a good token this empty list gives 400, as the table of malformed requests shows. A
        // 401 here means that the token is checked before the body.
        const HttpReply function = send("POST", "/functions/v1/update-message-status", R"({"updates":[]})", bearer);
        EXPECT_EQ(function.status, 401);
        EXPECT_EQ(function.object().value("message").toString(), "Invalid JWT");
        const HttpReply upload = send("POST", "/storage/v1/object/avatars/" + user.id + "/a.jpg", "x", bearer,
                                      {{"Content-Type", "image/jpeg"}});
        // Storage gives its code as text in the JSON body; the HTTP status is not compared here.
        EXPECT_EQ(upload.object().value("statusCode").toString(), "403");
        // As an API key it is refused at the gateway.
        QNetworkRequest keyed(QUrl(url("/rest/v1/profiles?select=id")));
        // The bad token goes into the apikey header itself, and no Authorization header is set, so
        // the request is built without send().
        keyed.setRawHeader("apikey", token);
        QNetworkReply* reply = m_network->get(keyed);
        ASSERT_TRUE(waitUntil([reply] { return reply->isFinished(); }));
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
        reply->deleteLater();
    }
    expectStillServing();
}

TEST_F(RobustnessTest, RandomRequestsNeverStopTheServer)
{
    // One generator decides query, body, path and method in turn. An added or removed draw
    // therefore changes all the requests after it.
    QRandomGenerator random(20261215);
    const QStringList paths{"/rest/v1/messages", "/rest/v1/participants", "/rest/v1/profiles",
                            "/auth/v1/signup", "/auth/v1/token", "/functions/v1/update-message-status",
                            "/functions/v1/sync-messages", "/realtime/v1/api/broadcast",
                            "/storage/v1/object/avatars/x.jpg"};
    const QList<QByteArray> methods{"GET", "POST", "PATCH", "DELETE", "PUT"};
    // Mostly letters, digits and the signs of the filter syntax, so that random queries get
    // further into the parser than arbitrary bytes would.
    const QByteArray alphabet = "abcdefghijklmnopqrstuvwxyz0123456789=&.,()\"*%:{}[]-_ \\";
    for (int i = 0; i < 150; ++i) {
        QByteArray junk;
        // The upper bound is excluded: a query has 1 to 79 characters, and a body below has 0 to
        // 199 bytes, so it may be empty.
        const int length = random.bounded(1, 80);
        for (int j = 0; j < length; ++j)
            junk += alphabet.at(random.bounded(alphabet.size()));
        // Leaving equals signs and ampersands unencoded lets the junk fall apart into several
        // names and values.
        const QString path = paths.at(random.bounded(paths.size())) + '?' + QString::fromLatin1(junk.toPercentEncoding("=&"));
        QByteArray body;
        const int bodyLength = random.bounded(0, 200);
        // Bodies use the full byte range, zero bytes included, unlike the queries.
        for (int j = 0; j < bodyLength; ++j)
            body += static_cast<char>(random.bounded(256));
        const HttpReply reply = send(methods.at(random.bounded(methods.size())), path, body, user.accessToken);
        // Random input may happen to be valid, so success is allowed as well as a 4xx. The lower
        // bound fails a request that got no proper HTTP status.
        ASSERT_GE(reply.status, 200) << path.toStdString();
        ASSERT_LT(reply.status, 500) << path.toStdString() << " " << reply.body.toStdString();
    }
    expectStillServing();
}

TEST_F(RobustnessTest, RawSocketGarbageIsSurvived)
{
    const QUrl base(m_backend.url());
    // Among these are a negative length, an unknown method and protocol, an upgrade request
    // without a websocket key, and a body of 5 bytes where 100 are declared, which leaves the
    // server waiting for the rest.
    const QList<QByteArray> garbage{
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",   // a TLS hello
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
        "BREW /coffee HTCPCP/1.0\r\n\r\n",
        "GET /realtime/v1/websocket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
        "POST /rest/v1/profiles HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort",
    };
    for (const QByteArray& bytes : garbage) {
        // A new connection for each piece, so that leftovers of one are not read as the start of
        // the next.
        QTcpSocket socket;
        socket.connectToHost(base.host(), static_cast<quint16>(base.port()));
        ASSERT_TRUE(socket.waitForConnected(5000));
        socket.write(bytes);
        socket.waitForBytesWritten(2000);
        // The result is ignored, because the server may answer, close or stay silent. The wait
        // gives it up to 300 ms to take in the bytes before abort() drops the connection without a
        // proper close.
        socket.waitForReadyRead(300);
        socket.abort();
    }
    expectStillServing();
}

TEST_F(RobustnessTest, OversizedDeclaredBodyIsRefusedBeforeUpload)
{
    const QUrl base(m_backend.url());
    QTcpSocket socket;
    socket.connectToHost(base.host(), static_cast<quint16>(base.port()));
    ASSERT_TRUE(socket.waitForConnected(5000));
    // Declares nearly a gigabyte and sends none of it. The refusal must therefore rest on the
    // header, before any of the body arrives.
    socket.write("POST /storage/v1/object/media_files/x.enc HTTP/1.1\r\nHost: x\r\napikey: " + anonKey()
                 + "\r\nContent-Length: 999999999\r\n\r\n");
    QByteArray answer;
    // The answer can arrive in pieces, so they are collected until the error name shows up. A
    // closed connection ends the wait too, and the check after it then decides on what was
    // received.
    ASSERT_TRUE(waitUntil([&] {
        answer += socket.readAll();
        return answer.contains("EntityTooLarge") || socket.state() == QAbstractSocket::UnconnectedState;
    }));
    EXPECT_TRUE(answer.contains("\"statusCode\":\"413\"")) << answer.toStdString();
    expectStillServing();
}

// A token refused on a live channel ends that channel, and the answers name
// it: the channel is gone by the time they are written (a client signing out
// sends such tokens to each of its channels). Many rounds on one connection,
// and the server answers on.
TEST_F(RobustnessTest, ARefusedTokenEndsItsChannelWhoseAnswersNameItAndTheServerGoesOn)
{
    const TestUser peer = signUp("peer");
    const QString conversation = createConversation(user, peer);
    // One kind of bad token, with a label for the trace and the text its error notice must begin
    // with.
    struct Refusal {
        const char* what;
        QString token;
        QString message;
    };
    // The first is no token at all. The second is made for the same user with a negative lifetime,
    // so it has already expired when it is sent.
    const QList<Refusal> refusals{{"garbled", "not.a.jwt", "The token provided is not a valid JWT"},
                                  {"expired", tokenFor(user, -30), "Token has expired"}};
    PhoenixClient client;
    ASSERT_TRUE(client.open(m_backend.url(), m_backend.anonKey()));
    int ref = 0;
    for (int round = 0; round < 40; ++round) {
        // The two kinds take turns: even rounds send the garbled token, odd rounds the expired
        // one, 20 times each.
        const Refusal& refusal = refusals[round % refusals.size()];
        SCOPED_TRACE(std::string(refusal.what) + " round " + std::to_string(round));
        // Adding the round to the number gives each round a topic of its own, so frames of earlier
        // channels cannot match the filters below.
        const QString name = "messages_" + user.id + "_" + QString::number(1767225600000LL + round);
        const QString topic = "realtime:" + name;
        // The counter runs on over the whole connection, two refs per round. The ref of the join
        // is sent again with the token push, which ties that push to this joining of the channel.
        const QString joinRef = QString::number(++ref);
        ASSERT_EQ(client.join(topic, messagesJoinPayload(user.accessToken, {conversation}), joinRef).value("status").toString(), "ok");
        // Taken before the push, so that the wait below looks at frames that arrive after this
        // point.
        const int from = client.frameCount();
        client.push(topic, "access_token", QJsonObject{{"access_token", refusal.token}}, QString::number(++ref), joinRef);
        // The notices are collected right after this without another wait, so the error notice has
        // to arrive before the close.
        ASSERT_TRUE(client.waitFor(PhoenixClient::event(topic, "phx_close"), from).has_value());
        // The join's own system notice says "ok"; the refusal's says "error".
        const auto errors = client.matching([topic](const QJsonObject& f) {
            return f.value("topic").toString() == topic && f.value("event").toString() == "system"
                   && f.value("payload").toObject().value("status").toString() == "error";
        });
        ASSERT_EQ(errors.size(), 1);
        const QJsonObject payload = errors.last().value("payload").toObject();
        // The payload names the channel without the realtime: prefix that the topic carries.
        EXPECT_EQ(payload.value("channel").toString(), name);
        EXPECT_TRUE(payload.value("message").toString().startsWith(refusal.message)) << payload.value("message").toString().toStdString();
    }
    // After 40 ended channels, the same connection must still accept a join.
    EXPECT_EQ(client.join("realtime:lobby", QJsonObject{}, QString::number(++ref)).value("status").toString(), "ok");
    expectStillServing();
}

TEST_F(RobustnessTest, GarbageWebSocketFramesGetErrors)
{
    PhoenixClient client;
    ASSERT_TRUE(client.open(m_backend.url(), m_backend.anonKey()));
    // Broken JSON, JSON of the wrong shape, missing fields, fields of the wrong type, a broadcast
    // on a topic that was not joined, and a join of the phoenix topic.
    const QStringList frames{
        "not json at all",
        "[1,2,3]",
        "{}",
        R"({"topic":"realtime:x","event":"phx_join"})",
        R"({"topic":5,"event":"heartbeat","payload":{},"ref":"1"})",
        R"({"topic":"realtime:x","event":"phx_join","payload":"string","ref":"2"})",
        R"({"topic":"realtime:x","event":"broadcast","payload":{},"ref":"3"})",
        R"({"topic":"phoenix","event":"phx_join","payload":{},"ref":"4"})",
    };
    for (const QString& f : frames)
        client.sendText(f);
    // The explicit length covers the three leading bytes and the seven letters after them.
    client.sendBinary(QByteArray("\x03\x01\x02garbage", 10));
    // Nine frames have been sent, and the wait asks for at least eight error replies. It does not
    // match them to single frames.
    ASSERT_TRUE(waitUntil([&] {
        return client.matching([](const QJsonObject& f) {
                   return f.value("event").toString() == "phx_reply"
                          && f.value("payload").toObject().value("status").toString() == "error";
               }).size() >= 8;
    }));
    // Joins with nonsense inside the payload still answer.
    const QJsonObject odd = client.join("realtime:odd",
                                        QJsonObject{{"config", QJsonObject{{"postgres_changes", "nope"}}},
                                                    {"access_token", "garbage"}},
                                        "10");
    // The changes setting is text instead of a list and the token is garbage, yet the join gets a
    // regular reply with an error status.
    EXPECT_EQ(odd.value("status").toString(), "error");
    const QJsonObject badFilter = client.join(
        "realtime:messages_" + user.id,
        QJsonObject{{"config", QJsonObject{{"postgres_changes",
                                            QJsonArray{QJsonObject{{"event", "INSERT"}, {"schema", "public"},
                                                                   {"table", "messages"}, {"filter", "((("}}}}}},
                    {"access_token", user.accessToken}},
        "11");
    // Here the token is valid and the filter alone is broken. The join itself succeeds, and the
    // complaint about the filter follows as a separate system message, which the wait below looks
    // for.
    EXPECT_EQ(badFilter.value("status").toString(), "ok");
    ASSERT_TRUE(client.waitFor([](const QJsonObject& f) {
        const QJsonObject p = f.value("payload").toObject();
        return f.value("event").toString() == "system" && p.value("status").toString() == "error"
               && p.value("message").toString().startsWith("Error parsing `filter` params");
    }).has_value());
    // Random frames built from Phoenix-looking pieces.
    QRandomGenerator random(7);
    // The pieces are close to real traffic, so many frames get past the JSON parser and reach the
    // handlers with a payload of the wrong type or an unclosed list.
    const QStringList topics{"phoenix", "realtime:", "realtime:messages_" + user.id, "realtime:avatar_updates_x", "x"};
    const QStringList events{"phx_join", "phx_leave", "heartbeat", "access_token", "broadcast", "presence", "?"};
    const QStringList payloads{"{}", "null", "[]", "{\"config\":5}", "{\"access_token\":7}",
                               "{\"config\":{\"private\":\"yes\",\"postgres_changes\":[{\"filter\":\"id=in.(\"}]}}",
                               "{\"type\":\"broadcast\",\"event\":\"avatar_updated\",\"payload\":[]}"};
    for (int i = 0; i < 200; ++i) {
        // The call with three arguments fills its markers in one pass; the two later calls each
        // fill the lowest marker left. The last marker has no quotes around it because its value
        // is either null or a quoted 1.
        QString frame = QStringLiteral(R"({"topic":"%1","event":"%2","payload":%3,"ref":"%4","join_ref":%5})")
                            .arg(topics.at(random.bounded(topics.size())), events.at(random.bounded(events.size())),
                                 payloads.at(random.bounded(payloads.size())))
                            .arg(i)
                            .arg(random.bounded(2) ? QStringLiteral("null") : QStringLiteral("\"1\""));
        // About one frame in five loses 1 to 9 characters at its end. This always takes the
        // closing brace, so the frame is no longer valid JSON.
        if (random.bounded(5) == 0)
            frame.chop(random.bounded(1, 10));
        client.sendText(frame);
    }
    // The random frames can leave replies still arriving, so the heartbeat is told apart by its
    // ref: 999 is outside their range of 0 to 199.
    const int from = client.frameCount();
    client.push("phoenix", "heartbeat", {}, "999");
    const auto heartbeat = client.waitFor(PhoenixClient::replyTo("999"), from);
    ASSERT_TRUE(heartbeat.has_value());
    EXPECT_EQ(heartbeat->value("payload").toObject().value("status").toString(), "ok");
    // The heartbeat and this check cover the websocket that took the garbage; the call below
    // covers HTTP.
    EXPECT_TRUE(client.isOpen());
    expectStillServing();
}

} // namespace
} // namespace yorv::test
