// The table query surface and the write rules beyond the conformance list.
#include "backend_fixture.h"
#include "phoenix_client.h"

#include "tests/support/wait.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace yorv::test {
namespace {

// Sends HTTP requests to a running local backend and checks how its table endpoints filter, order,
// page, insert, merge, patch and delete rows. The fixture signs up two users, gives both a profile
// and puts them in one conversation, so a test starts with data that both can reach. Reads go
// through get() and writes mostly through sendJson(), with the token of the acting user deciding
// what is allowed; a returned representation or a later read then shows what was stored. The row
// cap is fixed at the server's start, so its tests pass a start argument or run the program
// themselves.
constexpr auto kObject = "application/vnd.pgrst.object+json";

class RestTest : public BackendTest {
protected:
    // The order matters: the users need their ids and tokens before profiles and a conversation
    // can be made for them. Alice creates the conversation, and tests further down rely on that,
    // for instance where created_by must equal a.id.
    void SetUp() override
    {
        BackendTest::SetUp();
        a = signUp("alice");
        b = signUp("bob");
        createProfile(a);
        createProfile(b);
        c1 = createConversation(a, b);
    }

    // Sends a GET with the given user's token and no body. The text after the prefix goes into the
    // URL as it stands, so a caller whose filter holds spaces, quotes or percent signs encodes it
    // first, as FilterOperators does.
    HttpReply get(const TestUser& who, const QString& pathAndQuery, const Headers& headers = {})
    {
        return send("GET", "/rest/v1/" + pathAndQuery, {}, who.accessToken, headers);
    }

    // The creator of the conversation and its other member; c1 below is the id of that
    // conversation.
    TestUser a, b;
    QString c1;
};

TEST_F(RestTest, OrderLimitOffsetAndContentRange)
{
    QStringList ids;
    // The senders alternate: a writes messages 0, 2 and 4, b writes 1 and 3. The neq filter
    // further down depends on this split.
    for (int i = 0; i < 5; ++i)
        ids.append(insertMessage(i % 2 ? b : a, c1));
    const HttpReply page = get(a, "messages?select=id&conversation_id=eq." + c1 + "&order=created_at.asc&limit=2&offset=1");
    ASSERT_EQ(page.status, 200);
    ASSERT_EQ(page.array().size(), 2);
    EXPECT_EQ(page.array().at(0).toObject().value("id").toString(), ids.at(1));
    EXPECT_EQ(page.array().at(1).toObject().value("id").toString(), ids.at(2));
    // The range is zero-based and includes both ends: offset 1 with limit 2 covers rows 1 and 2.
    // The star stands in the place of the total, which this request did not ask for.
    EXPECT_EQ(page.header("content-range"), "1-2/*");
    EXPECT_EQ(page.array().at(0).toObject().keys(), QStringList{"id"});

    // Descending order with limit 1 must give the message inserted last, which holds only if the
    // five creation times sort in the order of insertion.
    const HttpReply newest = get(a, "messages?select=id&order=created_at.desc&limit=1");
    EXPECT_EQ(newest.array().first().toObject().value("id").toString(), ids.last());

    // Asking for an exact count puts the total behind the slash. Three of the five messages are
    // a's, so two remain, at positions 0 and 1.
    const HttpReply counted = get(a, "messages?select=id&sender_id=neq." + a.id, {{"Prefer", "count=exact"}});
    EXPECT_EQ(counted.array().size(), 2);
    EXPECT_EQ(counted.header("content-range"), "0-1/2");

    // An empty in list is valid and matches nothing. With no first or last row to name, the range
    // is a star as well.
    const HttpReply none = get(a, "messages?select=id&id=in.()");
    EXPECT_EQ(none.array(), QJsonArray{});
    EXPECT_EQ(none.header("content-range"), "*/*");

    // This Accept value asks for a single row as a bare JSON object instead of an array. Five rows
    // match, so the request cannot be met: the answer is 406 and its details give the number of
    // rows.
    const HttpReply many = get(a, "messages?select=id&conversation_id=eq." + c1, {{"Accept", kObject}});
    EXPECT_EQ(many.status, 406);
    EXPECT_EQ(many.object().value("details").toString(), "The result contains 5 rows");
}

// Every read is cut at the row cap, whatever its limit asks; a client pages
// on with offset or a moving bound and takes a short page as the end.
TEST_F(RestTest, EveryReadIsCutAtTheDefaultCapOfAThousandRows)
{
    // Five rows more than the default cap, so that one page is cut at 1000 and the next is short.
    // They go in as one array in a single request, which is far quicker than 1005 separate
    // inserts.
    QJsonArray rows;
    for (int i = 0; i < 1005; ++i)
        rows.append(textMessage(newTestUuid(), c1, a.id));
    ASSERT_EQ(sendJson("POST", "/rest/v1/messages", rows, a.accessToken).status, 201);

    struct Case {
        QString query;
        int rows;
        QByteArray range;
    };
    // Rows written by one request can share a creation time. The id as second sort key makes the
    // order total; without it, rows with equal times could move between pages read by separate
    // requests.
    const QString base = "messages?select=id&conversation_id=eq." + c1 + "&order=created_at.asc,id.asc";
    // A limit of 5000 is lowered to the cap without an error, while a limit of 7 is kept. Offset
    // 1000 leaves 1005 - 1000 = 5 rows, and offset 990 leaves 15, fewer than the limit of 100, so
    // the range ends at 1004.
    const QList<Case> cases{
        {base, 1000, "0-999/*"},
        {base + "&limit=5000", 1000, "0-999/*"},
        {base + "&limit=7", 7, "0-6/*"},
        {base + "&offset=1000", 5, "1000-1004/*"},
        {base + "&offset=990&limit=100", 15, "990-1004/*"},
    };
    for (const Case& c : cases) {
        const HttpReply page = get(a, c.query);
        ASSERT_EQ(page.status, 200) << c.query.toStdString();
        EXPECT_EQ(page.array().size(), c.rows) << c.query.toStdString();
        EXPECT_EQ(page.header("content-range"), c.range) << c.query.toStdString();
    }
    // An exact count still counts every row.
    const HttpReply counted = get(a, base, {{"Prefer", "count=exact"}});
    EXPECT_EQ(counted.array().size(), 1000);
    EXPECT_EQ(counted.header("content-range"), "0-999/1005");
}

// Starts the server with a cap of three rows, so that a handful of messages is enough to page past
// it. The users and the conversation of RestTest are set up as before.
class SmallRowCapTest : public RestTest {
public:
    QStringList serverArguments() const override { return {"--max-rows", "3"}; }
};

TEST_F(SmallRowCapTest, ACapSetAtStartCutsReadsAndPagingReachesEveryRow)
{
    QStringList ids;
    for (int i = 0; i < 7; ++i)
        ids.append(insertMessage(a, c1));
    const QString base = "messages?select=id&conversation_id=eq." + c1 + "&order=created_at.asc,id.asc&offset=";
    QStringList seen;
    // The query carries no limit, so the cap alone sets the page size and the offset must grow by
    // the same three. Seven rows come as pages of 3, 3 and 1, and the short page ends the loop.
    // Were the number of rows a multiple of three, an empty last page would end it.
    for (int offset = 0;; offset += 3) {
        const HttpReply page = get(a, base + QString::number(offset));
        ASSERT_EQ(page.status, 200);
        // A longer page would mean that the cap was not applied, and stepping on by three would
        // then read some rows twice.
        ASSERT_LE(page.array().size(), 3);
        for (const QJsonValue& row : page.array())
            seen.append(row.toObject().value("id").toString());
        if (page.array().size() < 3)
            break;
    }
    // Sorting both lists leaves the question of order aside and checks for lost or repeated rows:
    // a row read twice makes seen longer than ids.
    std::sort(seen.begin(), seen.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(seen, ids);
    // Writes are not cut: their representation holds every row written.
    QJsonArray rows;
    for (int i = 0; i < 5; ++i)
        rows.append(textMessage(newTestUuid(), c1, a.id));
    // Five rows are two above the cap. Without the Prefer header there would be no list of written
    // rows to count.
    const HttpReply written =
        sendJson("POST", "/rest/v1/messages?select=id", rows, a.accessToken, {{"Prefer", "return=representation"}});
    ASSERT_EQ(written.status, 201);
    EXPECT_EQ(written.array().size(), 5);
}

// A cap that is no positive whole number is refused at start, with the
// option named, before anything listens.
TEST(RowCapOptionTest, ACapThatIsNoPositiveNumberStopsTheStart)
{
    // The program is run directly instead of through the fixture, since here it has to exit and
    // not to serve.
    QTemporaryDir data;
    // Zero, a negative number, a word, a number in exponent form, and one written in plain digits
    // but beyond the 32-bit range, whose signed maximum is 2147483647.
    for (const QString& value : {QStringLiteral("0"), QStringLiteral("-5"), QStringLiteral("many"), QStringLiteral("1e3"),
                                 QStringLiteral("99999999999")}) {
        SCOPED_TRACE(value.toStdString());
        QProcess server;
        server.start(LocalBackendProcess::programPath(),
                     {QStringLiteral("--data"), data.path(), QStringLiteral("--max-rows"), value});
        // A server that accepted the value would go on running. The wait then returns false after
        // 60 seconds and the test fails instead of hanging; the destructor of QProcess ends the
        // process.
        ASSERT_TRUE(server.waitForFinished(60000));
        EXPECT_EQ(server.exitCode(), 2);
        // QProcess keeps what the process wrote, so both output channels can still be read after
        // its exit.
        EXPECT_TRUE(server.readAllStandardError().contains("invalid --max-rows"));
        EXPECT_FALSE(server.readAllStandardOutput().contains("listening"));
    }
}

TEST_F(RestTest, FilterOperators)
{
    // A user name the filters must quote and escape. No account holds such
    // a name, so the server's own key writes the row, past the rule that
    // ties a profile's name to its account.
    const TestUser c = signUp("carol");
    // The display name is set for this row alone; it is null for alice and bob, which the two null
    // cases below tell apart.
    const HttpReply created = sendJson("POST", "/rest/v1/profiles",
                                       QJsonObject{{"id", c.id}, {"username", "50%_off, (really)"},
                                                   {"display_name", "C"}},
                                       m_backend.serviceKey());
    ASSERT_EQ(created.status, 201);
    // Some cases turn on how values compare. The like operator heeds case, so A* does not find
    // alice. Since bob is longer than b and starts with it, it sorts after b and passes gt.b. An
    // id in upper case still finds its row, as uuids compare by value and not by spelling.
    struct Case {
        QString query;
        QStringList usernames;
    };
    // In an in list, double quotes keep the comma and parentheses of the name from ending the
    // value. In patterns the star matches a run of characters, an underscore matches one
    // character, and a backslash makes the next character literal. So 5_\% fits 50%, with the
    // underscore taking the 0, while 5\_ finds nothing because no name has an underscore right
    // after a 5.
    const Case cases[] = {
        {"username=in.(alice,\"50%_off, (really)\")", {"50%_off, (really)", "alice"}},
        {"username=ilike.*LIC*", {"alice"}},
        {"username=ilike.*50\\%\\_off*", {"50%_off, (really)"}},
        {"username=ilike.*5\\_*", {}},
        {"username=ilike.*5_\\%*", {"50%_off, (really)"}},
        {"username=like.A*", {}},
        {"display_name=is.null", {"alice", "bob"}},
        {"display_name=not.is.null", {"50%_off, (really)"}},
        {"username=not.eq.alice", {"50%_off, (really)", "bob"}},
        {"or=(username.eq.alice,username.eq.bob)", {"alice", "bob"}},
        {"or=(username.eq.alice,and(username.gte.b,username.lt.c))", {"alice", "bob"}},
        {"username=gt.b", {"bob"}},
        {"id=eq." + b.id.toUpper(), {"bob"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.query.toStdString());
        // The equals sign and the ampersand stay unencoded because they separate names from values
        // and parameters from each other. A filter value that held one of them could not be passed
        // through this call.
        const HttpReply reply = get(a, "profiles?select=username&order=username.asc&"
                                           + QString::fromLatin1(QUrl::toPercentEncoding(test.query, "=&")));
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        QStringList names;
        for (const QJsonValue& v : reply.array())
            names.append(v.toObject().value("username").toString());
        // Sorted once more on this side, so that the comparison does not depend on how the server
        // ranks digits, punctuation and letters.
        names.sort();
        EXPECT_EQ(names, test.usernames);
    }
}

TEST_F(RestTest, MessageInsertRulesAndServerTime)
{
    struct Case {
        const char* name;
        QJsonObject change;
    };
    // A new message may not claim to be delivered or read already. Each case alters one column of
    // an otherwise valid row, so the refusal can be put down to that column. The code 42501 is
    // PostgreSQL's for insufficient privilege.
    const Case refused[] = {
        {"status other than sent", {{"status", "read"}}},
        {"delivered_at set", {{"delivered_at", "2026-01-01T10:00:00.000Z"}}},
        {"read_at set", {{"read_at", "2026-01-01T10:00:00.000Z"}}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        QJsonObject row = textMessage(newTestUuid(), c1, a.id);
        // QJsonObject::insert replaces the value of a key that is already there, so this works
        // whether or not textMessage() sets the column.
        for (auto it = c.change.begin(); it != c.change.end(); ++it)
            row.insert(it.key(), it.value());
        const HttpReply reply = sendJson("POST", "/rest/v1/messages", row, a.accessToken);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.object().value("code").toString(), "42501");
    }
    QJsonObject row = textMessage(newTestUuid(), c1, a.id);
    // A creation time sent by the client causes no error, but it is not stored either: the insert
    // succeeds and the row carries the server's own time.
    row.insert("created_at", "2001-01-01T00:00:00Z");
    const HttpReply inserted = sendJson("POST", "/rest/v1/messages?select=id,created_at,status", row, a.accessToken,
                                        {{"Prefer", "return=representation"}, {"Accept", kObject}});
    ASSERT_EQ(inserted.status, 201);
    EXPECT_TRUE(inserted.object().value("created_at").toString().startsWith("20"));
    EXPECT_FALSE(inserted.object().value("created_at").toString().startsWith("2001"));
    // QJsonObject returns its keys sorted, so the expected list is alphabetical and does not
    // follow the order in select.
    EXPECT_EQ(inserted.object().keys(), (QStringList{"created_at", "id", "status"}));

    const HttpReply noUuid = sendJson("POST", "/rest/v1/messages", textMessage("m-1", c1, a.id), a.accessToken);
    EXPECT_EQ(noUuid.status, 400);
    EXPECT_EQ(noUuid.object().value("message").toString(), "invalid input syntax for type uuid: \"m-1\"");
    // The row names a key and its owner but no key material. 23502 is PostgreSQL's code for a
    // missing value in a column that must not be null.
    const HttpReply missing = sendJson("POST", "/rest/v1/user_public_keys",
                                       QJsonObject{{"key_id", newTestUuid()}, {"user_id", a.id}}, a.accessToken);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.object().value("code").toString(), "23502");
    // A profile without a user name is not the account's: the rule refuses
    // it before the column's own check, as on the hosted database.
    const HttpReply nameless = sendJson("POST", "/rest/v1/profiles", QJsonObject{{"id", a.id}}, a.accessToken);
    // Hence 42501 here and not 23502, the code that the incomplete key row got above.
    EXPECT_EQ(nameless.status, 403);
    EXPECT_EQ(nameless.object().value("code").toString(), "42501");
}

TEST_F(RestTest, ResentMessageUpsertKeepsServerColumns)
{
    // The channel is joined before the first write, so that the events of the writes below reach
    // this client.
    PhoenixClient client;
    ASSERT_TRUE(client.open(m_backend.url(), m_backend.anonKey()));
    const QString topic = "realtime:messages_" + a.id;
    ASSERT_EQ(client.join(topic, messagesJoinPayload(a.accessToken, {c1}), "1").value("status").toString(), "ok");

    const QString id = newTestUuid();
    // With merge-duplicates, an insert whose id exists becomes an update of that row. The status
    // tells the two apart: 201 for the first send, 200 for the second.
    const Headers upsert{{"Prefer", "resolution=merge-duplicates,return=representation"}, {"Accept", kObject}};
    const QString path = "/rest/v1/messages?on_conflict=id&select=*";
    const HttpReply first = sendJson("POST", path, textMessage(id, c1, a.id), a.accessToken, upsert);
    ASSERT_EQ(first.status, 201) << first.body.toStdString();
    // Same id, new content and a creation time from the client. The content is taken over, while
    // created_at must remain what the first insert stored.
    QJsonObject again = textMessage(id, c1, a.id);
    again.insert("encrypted_content", "bmV3");
    again.insert("created_at", "2001-01-01T00:00:00Z");
    const HttpReply second = sendJson("POST", path, again, a.accessToken, upsert);
    ASSERT_EQ(second.status, 200) << second.body.toStdString();
    EXPECT_EQ(second.object().value("encrypted_content").toString(), "bmV3");
    EXPECT_EQ(second.object().value("created_at"), first.object().value("created_at"));

    // Once read, the row no longer changes through the table.
    const HttpReply read = sendJson("POST", "/functions/v1/update-message-status",
                                    QJsonObject{{"updates", QJsonArray{QJsonObject{{"message_id", id}, {"status", "read"}}}}},
                                    b.accessToken);
    // The steps that follow need a message that has been read, so the test stops here unless b's
    // update was counted as successful.
    ASSERT_EQ(read.object().value("results").toObject().value("successful").toInt(), 1);
    again.insert("encrypted_content", "bGF0ZQ==");
    // The late resend is no error: it is answered with 200 and the stored row, which still holds
    // the content of the second send and not the one just sent.
    const HttpReply late = sendJson("POST", path, again, a.accessToken, upsert);
    EXPECT_EQ(late.status, 200);
    EXPECT_EQ(late.object().value("encrypted_content").toString(), "bmV3");
    EXPECT_EQ(late.object().value("status").toString(), "read");

    // Even the sender cannot take the status back. The patch is answered with 200, and the
    // returned row is still marked as read.
    const HttpReply patched = sendJson("PATCH", "/rest/v1/messages?id=eq." + id,
                                       QJsonObject{{"status", "sent"}, {"read_at", QJsonValue::Null}}, a.accessToken,
                                       {{"Prefer", "return=representation"}});
    ASSERT_EQ(patched.status, 200);
    EXPECT_EQ(patched.array().first().toObject().value("status").toString(), "read");
    // The other member is not the sender, so the patch changes no row. That gives 200 with an
    // empty list, not a 403.
    const HttpReply notSender = sendJson("PATCH", "/rest/v1/messages?id=eq." + id, QJsonObject{{"content", "x"}},
                                         b.accessToken, {{"Prefer", "return=representation"}});
    EXPECT_EQ(notSender.status, 200);
    EXPECT_EQ(notSender.array(), QJsonArray{});

    // The first send was an insert, so an UPDATE frame with this content must come from a change
    // made after it.
    const auto update = client.waitFor([&](const QJsonObject& f) {
        const QJsonObject data = f.value("payload").toObject().value("data").toObject();
        return data.value("type").toString() == "UPDATE"
               && data.value("record").toObject().value("encrypted_content").toString() == "bmV3";
    });
    ASSERT_TRUE(update.has_value());
    // The old record carries the id alone and none of the former values.
    EXPECT_EQ(update->value("payload").toObject().value("data").toObject().value("old_record").toObject(),
              (QJsonObject{{"id", id}}));
}

TEST_F(RestTest, ConversationAndParticipantRules)
{
    // A plain insert can create neither a group nor a conversation in another user's name.
    const HttpReply group = sendJson("POST", "/rest/v1/conversations", QJsonObject{{"is_group", true}}, a.accessToken);
    EXPECT_EQ(group.status, 403);
    const HttpReply otherCreator = sendJson("POST", "/rest/v1/conversations", QJsonObject{{"created_by", b.id}},
                                            a.accessToken);
    EXPECT_EQ(otherCreator.status, 403);
    const HttpReply own = get(a, "conversations?select=*&id=eq." + c1);
    ASSERT_EQ(own.array().size(), 1);
    EXPECT_EQ(own.array().first().toObject().value("created_by").toString(), a.id);
    EXPECT_EQ(own.array().first().toObject().value("is_group"), QJsonValue(false));

    // A conversation of which the creator would not be a member is refused.
    const TestUser c = signUp("carol");
    // An empty object is enough to create a conversation. Its members are added by a second
    // request, and that request is what this part tests.
    const HttpReply created = sendJson("POST", "/rest/v1/conversations?select=id", QJsonObject{}, a.accessToken,
                                       {{"Prefer", "return=representation"}, {"Accept", kObject}});
    const QString c2 = created.object().value("id").toString();
    // Neither row names the creator. The array is refused as a whole, and the read after it must
    // find no members.
    const HttpReply without = sendJson("POST", "/rest/v1/participants",
                                       QJsonArray{QJsonObject{{"conversation_id", c2}, {"user_id", b.id}},
                                                  QJsonObject{{"conversation_id", c2}, {"user_id", c.id}}},
                                       a.accessToken);
    EXPECT_EQ(without.status, 403);
    EXPECT_EQ(get(a, "participants?select=user_id&conversation_id=eq." + c2).array(), QJsonArray{});

    // T6 by the creator changes only joined_at; B (not the creator) changes nothing.
    const HttpReply rejoin = sendJson("POST", "/rest/v1/participants?on_conflict=conversation_id,user_id",
                                      QJsonArray{QJsonObject{{"conversation_id", c1}, {"user_id", a.id},
                                                             {"joined_at", "2026-02-02T00:00:00.000Z"}}},
                                      a.accessToken, {{"Prefer", "resolution=merge-duplicates,return=representation"}});
    EXPECT_EQ(rejoin.status, 200) << rejoin.body.toStdString();
    // The time comes back in the server's own notation: the zero fraction is dropped and Z becomes
    // +00:00.
    EXPECT_EQ(rejoin.array().first().toObject().value("joined_at").toString(), "2026-02-02T00:00:00+00:00");
    const HttpReply peerPatch = sendJson("PATCH", "/rest/v1/participants?conversation_id=eq." + c1,
                                         QJsonObject{{"joined_at", "2020-01-01T00:00:00Z"}}, b.accessToken,
                                         {{"Prefer", "return=representation"}});
    EXPECT_EQ(peerPatch.array(), QJsonArray{});
    EXPECT_EQ(get(b, "participants?select=user_id&conversation_id=eq." + c1).array().size(), 2);
}

// The creator has added itself; two requests, each adding another user,
// arrive together. Whatever their order, the conversation keeps two members.
TEST_F(RestTest, TwoRequestsAddingAMemberAtOnceLeaveADirectConversationTwoMembers)
{
    const TestUser c = signUp("carol");
    // Which request the server handles first can differ from run to run, so one round could pass
    // by luck. Twenty rounds make a wrong interleaving more likely to show.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const HttpReply created = sendJson("POST", "/rest/v1/conversations?select=id", QJsonObject{}, a.accessToken,
                                           {{"Prefer", "return=representation"}, {"Accept", kObject}});
        const QString conversation = created.object().value("id").toString();
        // With the creator in place, one of the two seats is left for the two requests to compete
        // for.
        ASSERT_EQ(sendJson("POST", "/rest/v1/participants",
                           QJsonObject{{"conversation_id", conversation}, {"user_id", a.id}}, a.accessToken)
                      .status,
                  201);
        // sendJson() returns a finished answer and so cannot have two requests under way. These
        // are posted directly, which returns at once, and the headers are therefore set by hand.
        QList<QNetworkReply*> replies;
        const TestUser* others[] = {&b, &c};
        for (const TestUser* other : others) {
            QNetworkRequest request(QUrl(url("/rest/v1/participants")));
            request.setRawHeader("apikey", anonKey());
            request.setRawHeader("Authorization", "Bearer " + a.accessToken.toUtf8());
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
            replies.append(m_network->post(
                request, QJsonDocument(QJsonObject{{"conversation_id", conversation}, {"user_id", other->id}})
                             .toJson(QJsonDocument::Compact)));
        }
        ASSERT_TRUE(waitUntil([&] { return replies.at(0)->isFinished() && replies.at(1)->isFinished(); }));
        QList<int> statuses;
        for (QNetworkReply* reply : replies) {
            statuses.append(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
            // The status has been read by now; deleteLater() frees the reply once control is back
            // in the event loop.
            reply->deleteLater();
        }
        // Either request may win, so the statuses are sorted before the comparison: one insert
        // succeeds and the other is refused.
        std::sort(statuses.begin(), statuses.end());
        EXPECT_EQ(statuses, (QList<int>{201, 403}));
        EXPECT_EQ(get(a, "participants?select=user_id&conversation_id=eq." + conversation).array().size(), 2);
    }
}

TEST_F(RestTest, ReadStatusKeysAndDevices)
{
    const Headers merge{{"Prefer", "resolution=merge-duplicates"}};
    const QJsonObject status{{"user_id", a.id}, {"conversation_id", c1}, {"last_read_at", "2026-01-01T10:00:00.000Z"},
                             {"updated_at", "2026-01-01T10:00:00.000Z"}};
    const QString statusPath = "/rest/v1/conversation_read_status?on_conflict=user_id,conversation_id";
    // The user and the conversation together identify the row. The first post creates it and the
    // same post again merges into it, so the status changes from 201 to 200.
    EXPECT_EQ(sendJson("POST", statusPath, status, a.accessToken, merge).status, 201);
    EXPECT_EQ(sendJson("POST", statusPath, status, a.accessToken, merge).status, 200);
    // The same row in b's name, sent with a's token. It must be refused, and b's own read confirms
    // that nothing was stored.
    QJsonObject forB = status;
    forB.insert("user_id", b.id);
    EXPECT_EQ(sendJson("POST", statusPath, forB, a.accessToken, merge).status, 403);
    EXPECT_EQ(get(b, "conversation_read_status?select=user_id").array(), QJsonArray{});

    // Both rows get a fresh key id, so despite the merge header they are two inserts, answered
    // with 201.
    for (int version : {1, 2}) {
        const HttpReply key = sendJson("POST", "/rest/v1/user_public_keys",
                                       QJsonObject{{"key_id", newTestUuid()}, {"user_id", a.id},
                                                   {"public_key", "ECDH_NOT_SUPPORTED_ON_DEVICE"},
                                                   {"key_version", version}},
                                       a.accessToken, merge);
        EXPECT_EQ(key.status, 201);
    }
    const HttpReply newest = get(a, "user_public_keys?select=key_version&user_id=eq." + a.id + "&order=key_version.desc&limit=1");
    EXPECT_EQ(newest.array().first().toObject().value("key_version").toInt(), 2);
    // The filter spares version 2 and so switches off version 1. No representation is asked for,
    // which is why the answer is 204.
    const HttpReply deactivate = sendJson("PATCH", "/rest/v1/user_public_keys?user_id=eq." + a.id + "&key_version=neq.2",
                                          QJsonObject{{"is_active", false}}, a.accessToken);
    EXPECT_EQ(deactivate.status, 204);
    // Another user reads the key here. The algorithm and key type were not sent with the insert,
    // so the expected values are those the server filled in.
    const HttpReply active = get(b, "user_public_keys?select=key_version,algorithm,key_type&user_id=eq." + a.id
                                        + "&is_active=eq.true");
    ASSERT_EQ(active.array().size(), 1);
    EXPECT_EQ(active.array().first().toObject(),
              (QJsonObject{{"key_version", 2}, {"algorithm", "ECDH_P256"}, {"key_type", "master"}}));

    const QJsonObject device{{"user_id", a.id}, {"fcm_token", "t1"}, {"device_identifier", "d1"},
                             {"last_used_at", "2026-01-01T10:00:00.000Z"}};
    const QString devicePath = "/rest/v1/user_devices?on_conflict=user_id,device_identifier";
    // The device is identified by user and device identifier, so posting it again updates the row,
    // and one row remains.
    EXPECT_EQ(sendJson("POST", devicePath, device, a.accessToken, merge).status, 201);
    EXPECT_EQ(sendJson("POST", devicePath, device, a.accessToken, merge).status, 200);
    EXPECT_EQ(get(a, "user_devices?select=id").array().size(), 1);
    // A delete that reaches no row of the caller still answers 204. The status therefore proves
    // nothing, and the read after it shows that a's device is still there.
    EXPECT_EQ(send("DELETE", "/rest/v1/user_devices?fcm_token=eq.t1", {}, b.accessToken).status, 204);
    EXPECT_EQ(get(a, "user_devices?select=id").array().size(), 1);
    const HttpReply removed = send("DELETE", "/rest/v1/user_devices?user_id=eq." + a.id, {}, a.accessToken,
                                   {{"Prefer", "return=representation"}});
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.array().size(), 1);
    // The same holds for one's own profile: the delete answers 204, yet the profile stays.
    EXPECT_EQ(send("DELETE", "/rest/v1/profiles?id=eq." + a.id, {}, a.accessToken).status, 204);
    EXPECT_EQ(get(a, "profiles?select=id&id=eq." + a.id).array().size(), 1);

    // clearToken touches only the caller's own profile.
    EXPECT_EQ(sendJson("PATCH", "/rest/v1/profiles?id=eq." + a.id, QJsonObject{{"fcm_token", "shared"}}, a.accessToken).status, 204);
    // The filter names the token and not a user. Alice's profile holds that token, but the caller
    // is b, so no row is changed or returned.
    const HttpReply cleared = sendJson("PATCH", "/rest/v1/profiles?fcm_token=eq.shared", QJsonObject{{"fcm_token", QJsonValue::Null}},
                                       b.accessToken, {{"Prefer", "return=representation"}});
    EXPECT_EQ(cleared.array(), QJsonArray{});
}

} // namespace
} // namespace yorv::test
