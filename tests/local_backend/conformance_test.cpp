// The conformance checks of the backend contract, run against the real
// program: users A and B share c1, C shares nothing with them.
#include "backend_fixture.h"
#include "phoenix_client.h"

#include "tests/support/wait.h"

#include <QElapsedTimer>
#include <QJsonDocument>

#include <functional>

namespace yorv::test {
namespace {

// Drives a freshly started backend over HTTP and websockets and compares statuses, error codes,
// bodies and realtime frames with fixed expectations. ConformanceTest signs up three users in
// SetUp and keeps their ids and tokens as shared state. Most refusals sit in one table of single
// requests; flows that need several steps have a test each. Where a test must show that no event
// was sent, it makes a later change, waits for that change's frame and then counts what arrived.
// The time tests at the end use plain BackendTest setups, because they differ in server arguments.
constexpr auto kObject = "application/vnd.pgrst.object+json";

class ConformanceTest : public BackendTest {
public:
    // Shortens the time in which a spent refresh token may be used again to one second, so that
    // Check03 can outwait it with a pause of 1.5 s.
    QStringList serverArguments() const override { return {"--refresh-reuse-interval", "1"}; }

    // The order matters: profiles need the accounts' ids and tokens, and conversations need both
    // users. The base SetUp comes first because signUp() already talks to the server.
    void SetUp() override
    {
        BackendTest::SetUp();
        a = signUp("alice");
        b = signUp("bob");
        c = signUp("carol");
        for (const TestUser* u : {&a, &b, &c})
            createProfile(*u);
        c1 = createConversation(a, b);
        // A second conversation of the same two users, with the creator swapped. Since B may read
        // both, a missing c3 event in Check12 can only come from the subscription's filter, not
        // from access rules.
        c3 = createConversation(b, a);
        // Only B gets a key, which is the one the two "10:" checks look up, once as a contact and
        // once as a stranger.
        publishKey(b);
    }

    // Stores an active key of 88 characters with version 1, the version that A's lookup expects
    // back. The ASSERT leaves only this helper, so a caller goes on after a failure.
    void publishKey(const TestUser& user)
    {
        const HttpReply reply = sendJson(
            "POST", "/rest/v1/user_public_keys",
            QJsonObject{{"key_id", newTestUuid()}, {"user_id", user.id}, {"public_key", QString(88, 'A')},
                        {"key_version", 1}, {"created_at", "2026-01-01T10:00:00.000Z"}, {"is_active", true}},
            user.accessToken, {{"Prefer", "resolution=merge-duplicates"}});
        ASSERT_EQ(reply.status, 201) << reply.body.toStdString();
    }

    // Sends no Bearer token: the refresh token in the body is all that identifies the session.
    HttpReply refreshWith(const QString& token)
    {
        return authPost("/token?grant_type=refresh_token", QJsonObject{{"refresh_token", token}});
    }

    // Returns the whole reply, because refused updates are reported inside a 200 answer under
    // "results" and callers must look there, not only at the status.
    HttpReply statusUpdate(const TestUser& who, const QJsonArray& updates)
    {
        return sendJson("POST", "/functions/v1/update-message-status", QJsonObject{{"updates", updates}},
                        who.accessToken);
    }

    // Reads with the reader's own token, so the row comes back only if that user may see it. It
    // uses EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failure the caller gets whatever object the error body held.
    QJsonObject messageRow(const TestUser& reader, const QString& id)
    {
        const HttpReply reply = send("GET", "/rest/v1/messages?select=*&id=eq." + id, {}, reader.accessToken,
                                     {{"Accept", kObject}});
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return reply.object();
    }

    // Opens a socket, joins the user's messages topic with ref "1" and waits for the "system"
    // frame as well as the join reply, so callers change data only once the subscription has been
    // announced. The fixture owns the client, so the returned pointer stays valid until the test
    // ends.
    PhoenixClient* subscribe(const TestUser& user, const QStringList& conversations)
    {
        auto* client = new PhoenixClient;
        m_clients.emplace_back(client);
        EXPECT_TRUE(client->open(m_backend.url(), m_backend.anonKey()));
        const QString topic = "realtime:messages_" + user.id;
        const QJsonObject reply = client->join(topic, messagesJoinPayload(user.accessToken, conversations), "1");
        EXPECT_EQ(reply.value("status").toString(), "ok");
        EXPECT_TRUE(client->waitFor(PhoenixClient::event(topic, "system")).has_value());
        return client;
    }

    // Builds a matcher for one kind of change to one row. Both strings are captured by value, so
    // it may outlive the arguments. Frames of other shapes yield empty objects and strings on the
    // way down and simply do not match.
    static PhoenixClient::Match changeOf(const QString& type, const QString& messageId)
    {
        return [type, messageId](const QJsonObject& f) {
            const QJsonObject data = f.value("payload").toObject().value("data").toObject();
            return f.value("event").toString() == "postgres_changes" && data.value("type").toString() == type
                   && data.value("record").toObject().value("id").toString() == messageId;
        };
    }

    // B and C in one conversation; made only by the checks that need it,
    // since it makes them contacts.
    QString conversationOfBAndC()
    {
        // An empty id means not created yet; later calls within the same test reuse the first
        // conversation.
        if (cBC.isEmpty())
            cBC = createConversation(b, c);
        return cBC;
    }

    TestUser a, b, c;
    QString c1, c3, cBC;
    std::vector<std::unique_ptr<PhoenixClient>> m_clients;
};

// One row of the table below. The request receives the fixture when it runs, so ids and tokens are
// read at that moment, and `more` may be empty when status and code say enough.
struct SingleCheck {
    const char* name;
    std::function<HttpReply(ConformanceTest&)> request;
    int status;
    const char* code;   // table/auth "code", or nullptr
    std::function<void(const HttpReply&)> more;
};


TEST_F(ConformanceTest, SingleRequestChecks)
{
    // Asks for the written row back as a single object, so a row that was wrongly accepted would
    // show up in the failure text.
    const Headers single{{"Prefer", "return=representation"}, {"Accept", kObject}};
    // B subscribes before the first request, so an event for a row that should have been refused
    // would be recorded here.
    PhoenixClient* watcher = subscribe(b, {});
    // The order of the rows matters: "10: C reads B's key" must run before the check that calls
    // conversationOfBAndC(), since from then on B and C are contacts and the key would no longer
    // be hidden from C.
    const SingleCheck checks[] = {
        {"10: C reads B's key", [](ConformanceTest& t) {
             // A row C may not see counts as absent. Because a single object is demanded, zero
             // rows become a 406 error instead of an empty list.
             return t.send("GET", "/rest/v1/user_public_keys?select=public_key,key_version&user_id=eq." + t.b.id
                                          + "&is_active=eq.true&limit=1", {}, t.c.accessToken, {{"Accept", kObject}}); },
         406, "PGRST116", [](const HttpReply& r) { EXPECT_EQ(r.object().value("details").toString(), "The result contains 0 rows"); }},
        {"10: A reads B's key", [](ConformanceTest& t) {
             // The same query as above with another token. A shares a conversation with B, and
             // that alone turns the 406 into the key.
             return t.send("GET", "/rest/v1/user_public_keys?select=public_key,key_version&user_id=eq." + t.b.id
                                          + "&is_active=eq.true&limit=1", {}, t.a.accessToken, {{"Accept", kObject}}); },
         200, nullptr, [](const HttpReply& r) { EXPECT_EQ(r.object().value("key_version").toInt(), 1); }},
        {"4: A's profile again", [](ConformanceTest& t) {
             // SetUp has already created this profile, and without a Prefer header for merging,
             // the second insert is a conflict.
             return t.sendJson("POST", "/rest/v1/profiles", QJsonObject{{"id", t.a.id}, {"username", "alice"}},
                            t.a.accessToken); },
         409, "23505", [](const HttpReply& r) { EXPECT_TRUE(r.object().value("message").toString().contains("duplicate key")); }},
        {"5: A inserts B's profile", [](ConformanceTest& t) {
             // B's profile exists as well, yet the answer must be 403 and not the 409 of a
             // duplicate: the right to write the row is what gets reported.
             return t.sendJson("POST", "/rest/v1/profiles", QJsonObject{{"id", t.b.id}, {"username", "bob2"}},
                            t.a.accessToken); },
         403, "42501", nullptr},
        {"6: A sends as B", [single](ConformanceTest& t) {
             // A is a member of c1, so the sender id, which is B's, is the only thing wrong with
             // this row.
             return t.sendJson("POST", "/rest/v1/messages?select=*", t.textMessage(newTestUuid(), t.c1, t.b.id),
                            t.a.accessToken, single); },
         403, "42501", nullptr},
        {"6: A sends into B and C's conversation", [single](ConformanceTest& t) {
             // The reverse case: the sender id is A's own, but A is not a participant of the
             // conversation.
             return t.sendJson("POST", "/rest/v1/messages?select=*", t.textMessage(newTestUuid(), t.conversationOfBAndC(), t.a.id),
                            t.a.accessToken, single); },
         403, "42501", nullptr},
        {"7: C reads c1's messages", [](ConformanceTest& t) {
             return t.send("GET", "/rest/v1/messages?select=*&conversation_id=eq." + t.c1, {}, t.c.accessToken); },
         200, nullptr, [](const HttpReply& r) { EXPECT_EQ(r.array(), QJsonArray{}); }},
        {"8: C upserts itself into c1", [](ConformanceTest& t) {
             // An upsert must not be a way around the insert rule, so asking to merge duplicates
             // changes nothing for a user who is not a participant.
             return t.sendJson("POST", "/rest/v1/participants?on_conflict=conversation_id,user_id",
                            QJsonArray{QJsonObject{{"conversation_id", t.c1}, {"user_id", t.c.id},
                                                   {"joined_at", "2026-01-01T10:00:00.000Z"}}},
                            t.c.accessToken, {{"Prefer", "resolution=merge-duplicates"}}); },
         403, "42501", nullptr},
        {"8: C reads c1", [](ConformanceTest& t) {
             // The conversation exists, but reads leave out rows the user may not see instead of
             // failing. Refused writes, by contrast, answer 403.
             return t.send("GET", "/rest/v1/conversations?select=*&id=eq." + t.c1, {}, t.c.accessToken); },
         200, nullptr, [](const HttpReply& r) { EXPECT_EQ(r.array(), QJsonArray{}); }},
        {"11: A searches for b", [](ConformanceTest& t) {
             // "bob" is the only name with a b in it; "alice" and "carol" have none, and A's own
             // row is excluded by id as well.
             return t.send("GET", "/rest/v1/profiles?select=id,username,display_name&id=neq." + t.a.id
                                          + "&username=ilike.*b*", {}, t.a.accessToken); },
         200, nullptr, [](const HttpReply& r) {
             ASSERT_EQ(r.array().size(), 1);
             EXPECT_EQ(r.array().first().toObject().value("username").toString(), "bob"); }},
        {"15: 101 updates", [](ConformanceTest& t) {
             // One more than the limit of 100. The request is refused as a whole with an "error"
             // text, not update by update.
             QJsonArray updates;
             for (int i = 0; i < 101; ++i)
                 updates.append(QJsonObject{{"message_id", newTestUuid()}, {"status", "read"}});
             return t.sendJson("POST", "/functions/v1/update-message-status", QJsonObject{{"updates", updates}},
                            t.b.accessToken); },
         400, nullptr, [](const HttpReply& r) { EXPECT_EQ(r.object().value("error").toString(), "too many updates (max 100)"); }},
        {"16: expired JWT on a function", [](ConformanceTest& t) {
             // The update itself is well formed, so the token, which expired ten seconds ago, is
             // the only reason to refuse.
             return t.sendJson("POST", "/functions/v1/update-message-status",
                            QJsonObject{{"updates", QJsonArray{QJsonObject{{"message_id", newTestUuid()}, {"status", "read"}}}}},
                            t.tokenFor(t.b, -10)); },
         401, nullptr, [](const HttpReply& r) {
             // Here "code" is the number 401, not a string. The table's code column is compared as
             // a string, so it stays nullptr and the whole body is compared instead.
             EXPECT_EQ(r.object(), (QJsonObject{{"code", 401}, {"message", "Invalid JWT"}})); }},
        {"expired JWT on a table", [](ConformanceTest& t) {
             // The same expired token gets a different answer from a table: a string code, its own
             // message and a www-authenticate header.
             return t.send("GET", "/rest/v1/profiles?select=id", {}, t.tokenFor(t.b, -10)); },
         401, "PGRST303", [](const HttpReply& r) {
             EXPECT_EQ(r.object().value("message").toString(), "JWT expired");
             EXPECT_TRUE(r.header("www-authenticate").startsWith("Bearer")); }},
        {"18: A uploads into B's folder", [](ConformanceTest& t) {
             // Storage errors carry two statuses: the HTTP status is 400, while the body's
             // "statusCode" holds the string "403".
             return t.send("POST", "/storage/v1/object/media_files/encrypted_image_messages/" + t.b.id + "/"
                                          + newTestUuid() + ".enc", "bytes", t.a.accessToken,
                            {{"Content-Type", "application/octet-stream"}, {"x-upsert", "true"}}); },
         400, nullptr, [](const HttpReply& r) { EXPECT_EQ(r.object().value("statusCode").toString(), "403"); }},
        {"20: upload without apikey", [](ConformanceTest& t) {
             // Token and folder both belong to A, and the final false leaves out the apikey
             // header, so only the missing key can cause the 401.
             return t.send("POST", "/storage/v1/object/media_files/encrypted_image_messages/" + t.a.id + "/"
                                          + newTestUuid() + ".enc", "bytes", t.a.accessToken,
                            {{"Content-Type", "application/octet-stream"}, {"x-upsert", "true"}}, false); },
         401, nullptr, [](const HttpReply& r) { EXPECT_EQ(r.object().value("message").toString(), "No API key found in request"); }},
        {"22: sync for B with A's token", [](ConformanceTest& t) {
             // A is a member of c1, so the request fails only because user_id names someone other
             // than the token's owner.
             return t.sendJson("POST", "/functions/v1/sync-messages",
                            QJsonObject{{"user_id", t.b.id}, {"conversation_ids", QJsonArray{t.c1}},
                                        {"since_timestamp", "2026-01-01T00:00:00.000Z"}}, t.a.accessToken); },
         403, nullptr, [](const HttpReply& r) { EXPECT_EQ(r.object().value("success"), QJsonValue(false)); }},
        {"anon reads nothing", [](ConformanceTest& t) {
             // With an empty token only the apikey is sent. Three profiles exist by now, and an
             // anonymous reader gets an empty list, not an error.
             return t.send("GET", "/rest/v1/profiles?select=id", {}, {}); },
         200, nullptr, [](const HttpReply& r) { EXPECT_EQ(r.array(), QJsonArray{}); }},
        {"anon writes fail", [](ConformanceTest& t) {
             // The code is the same 42501 as for signed-in users, but without a user token the
             // HTTP status is 401 instead of 403.
             return t.sendJson("POST", "/rest/v1/profiles", QJsonObject{{"id", newTestUuid()}, {"username", "x"}}, {}); },
         401, "42501", nullptr},
    };
    // The checks run in order against one server, and EXPECT lets the remaining rows run after a
    // mismatch. The trace names the row that failed.
    for (const SingleCheck& check : checks) {
        SCOPED_TRACE(check.name);
        const HttpReply reply = check.request(*this);
        EXPECT_EQ(reply.status, check.status) << reply.body.toStdString();
        if (check.code) {
            EXPECT_EQ(reply.object().value("code").toString(), check.code) << reply.body.toStdString();
        }
        // A std::function made from nullptr is empty, and calling it would throw.
        if (check.more)
            check.more(reply);
    }
    // 6: the refused rows were never written, and no event went out for them.
    const HttpReply rows = send("GET", "/rest/v1/messages?select=id&conversation_id=eq." + c1, {}, b.accessToken);
    // Read as B, who is a member of c1 and would therefore see a row that A had managed to store
    // under B's name.
    EXPECT_EQ(rows.array(), QJsonArray{});
    const QString marker = insertMessage(a, c1);
    ASSERT_TRUE(watcher->waitFor(changeOf("INSERT", marker)).has_value());
    // The marker's own event must be the only change B has received since subscribing. One more
    // would mean that a refused row had been announced.
    EXPECT_EQ(watcher->matching([](const QJsonObject& f) { return f.value("event").toString() == "postgres_changes"; }).size(), 1);
}

TEST_F(ConformanceTest, Check01And02SignUpAndSignIn)
{
    // SetUp has registered this e-mail already, so signing up again must fail even though the
    // password is the right one.
    const HttpReply again = authPost("/signup", QJsonObject{{"email", a.email}, {"password", "secret123"},
                                                            {"data", QJsonObject{{"username", "alice"}}}});
    EXPECT_EQ(again.status, 422);
    EXPECT_EQ(again.object().value("code").toString(), "user_already_exists");
    const HttpReply wrong = authPost("/token?grant_type=password", QJsonObject{{"email", a.email}, {"password", "wrong!"}});
    EXPECT_EQ(wrong.status, 400);
    // Comparing the whole object also makes sure that no further field slips into the answer.
    EXPECT_EQ(wrong.object(), (QJsonObject{{"code", "invalid_credentials"}, {"message", "Invalid login credentials"}}));
}

// Follows one session through r1, r2 and r3, each token exchanged for the next, then replays spent
// tokens: r2, the direct parent of r3, is forgiven, while r1, two steps back and past the
// interval, ends the session.
TEST_F(ConformanceTest, Check03RefreshRotationAndReuse)
{
    const TestUser& user = c;
    const QString r1 = user.refreshToken;
    const HttpReply second = refreshWith(r1);
    ASSERT_EQ(second.status, 200) << second.body.toStdString();
    const QString r2 = second.object().value("refresh_token").toString();
    EXPECT_NE(r2, r1);
    const HttpReply third = refreshWith(r2);
    ASSERT_EQ(third.status, 200);
    const QString r3 = third.object().value("refresh_token").toString();
    EXPECT_NE(r3, r2);

    // R2 is the parent of the current token: the current pair comes back.
    const HttpReply replay = refreshWith(r2);
    ASSERT_EQ(replay.status, 200);
    EXPECT_EQ(replay.object().value("refresh_token").toString(), r3);

    // R1 used again after the reuse interval (1 s here, 10 s by default) revokes the whole session.
    QElapsedTimer timer;
    timer.start();
    // 1.5 s is longer than the one-second interval set in serverArguments(). Without the wait, r1
    // would still be within its reuse time.
    ASSERT_TRUE(waitUntil([&] { return timer.elapsed() > 1500; }, std::chrono::milliseconds(5000)));
    const HttpReply reuse = refreshWith(r1);
    EXPECT_EQ(reuse.status, 400);
    EXPECT_EQ(reuse.object().value("code").toString(), "refresh_token_already_used");
    EXPECT_EQ(reuse.object().value("message").toString(), "Invalid Refresh Token: Already Used");
    // r3 was the current token until a moment ago. Its failure shows that the replay of r1 ended
    // the session itself, not just the old token.
    const HttpReply dead = refreshWith(r3);
    EXPECT_EQ(dead.status, 400);
    EXPECT_EQ(dead.object().value("code").toString(), "session_not_found");
}

TEST_F(ConformanceTest, Check09CreatorAddsOnlyTwoParticipants)
{
    // The creator is not a participant yet at this point, but must still get the new row's id back
    // in order to add the first two.
    const HttpReply created = sendJson("POST", "/rest/v1/conversations?select=id",
                                       QJsonObject{{"is_group", false}, {"name", QJsonValue::Null}}, a.accessToken,
                                       {{"Prefer", "return=representation"}, {"Accept", kObject}});
    ASSERT_EQ(created.status, 201);
    const QString c2 = created.object().value("id").toString();
    // select=id must narrow the returned row to that one column.
    EXPECT_EQ(created.object().keys(), QStringList{"id"});
    // Both rows go in one request, so the creator adds itself and the other user together.
    const HttpReply pair = sendJson("POST", "/rest/v1/participants",
                                    QJsonArray{QJsonObject{{"conversation_id", c2}, {"user_id", a.id}},
                                               QJsonObject{{"conversation_id", c2}, {"user_id", b.id}}},
                                    a.accessToken);
    EXPECT_EQ(pair.status, 201);
    // Same creator, same token and same conversation as before; the only difference is that two
    // participants are already in it.
    const HttpReply third = sendJson("POST", "/rest/v1/participants",
                                     QJsonObject{{"conversation_id", c2}, {"user_id", c.id}}, a.accessToken);
    EXPECT_EQ(third.status, 403);
    EXPECT_EQ(third.object().value("code").toString(), "42501");
}

TEST_F(ConformanceTest, Check12FilteredSubscriptionGetsOnlyItsConversation)
{
    PhoenixClient* client = subscribe(b, {c1});
    // subscribe() returns only the client, so the join reply is looked up again among the recorded
    // frames by its ref "1".
    const QJsonObject joinReply = client->matching(PhoenixClient::replyTo("1")).first();
    const QJsonArray bindings = joinReply.value("payload").toObject().value("response").toObject()
                                    .value("postgres_changes").toArray();
    ASSERT_EQ(bindings.size(), 2);
    // The bindings come back in the order of the join payload, with the INSERT one first. Its id
    // is what change frames use to say which binding they matched.
    const qint64 insertBinding = bindings.at(0).toObject().value("id").toInteger();
    // Taken before the inserts, so that the waits below look only at frames that arrive after this
    // point.
    const int from = client->frameCount();
    const QString inC1 = insertMessage(a, c1);
    const QString inC3 = insertMessage(a, c3);
    const auto frame = client->waitFor(changeOf("INSERT", inC1), from);
    ASSERT_TRUE(frame.has_value());
    const QJsonObject payload = frame->value("payload").toObject();
    // The frame must name the INSERT binding and no other, even though the channel holds two.
    EXPECT_EQ(payload.value("ids").toArray(), QJsonArray{insertBinding});
    const QJsonObject record = payload.value("data").toObject().value("record").toObject();
    // Realtime records must carry real JSON types, an object and a boolean here, not their text
    // forms.
    EXPECT_TRUE(record.value("encryption_metadata").isObject());
    EXPECT_TRUE(record.value("is_encrypted").isBool());
    // The time must have the same text over realtime and over a table read, so a client can
    // compare the two as strings.
    EXPECT_EQ(record.value("created_at").toString(), messageRow(b, inC1).value("created_at").toString());
    // The c3 row was committed after the c1 row; once a later c1 event
    // arrives, nothing for c3 can still be on its way.
    const QString marker = insertMessage(a, c1);
    ASSERT_TRUE(client->waitFor(changeOf("INSERT", marker), from).has_value());
    EXPECT_TRUE(client->matching(changeOf("INSERT", inC3)).isEmpty());
    // Two changes in all: the first c1 message and the marker.
    EXPECT_EQ(client->matching([](const QJsonObject& f) { return f.value("event").toString() == "postgres_changes"; }).size(), 2);
}

TEST_F(ConformanceTest, Check13And14StatusUpdatesMoveForwardOnly)
{
    // Inserted before A subscribes, so its INSERT is not among the frames the test waits for; the
    // channel is here for the UPDATE.
    const QString m = insertMessage(a, c1);
    PhoenixClient* senderChannel = subscribe(a, {c1});
    const int from = senderChannel->frameCount();

    // Refusing a single update does not fail the request: the status is 200 and the refusal is
    // counted and explained in "results".
    const HttpReply own = statusUpdate(a, QJsonArray{QJsonObject{{"message_id", m}, {"status", "read"}}});
    ASSERT_EQ(own.status, 200);
    const QJsonObject ownResults = own.object().value("results").toObject();
    EXPECT_EQ(ownResults.value("successful").toInt(), 0);
    EXPECT_EQ(ownResults.value("failed").toInt(), 1);
    EXPECT_EQ(ownResults.value("errors").toArray().first().toObject().value("error").toString(),
              "sender cannot advance own message");
    EXPECT_EQ(messageRow(a, m).value("status").toString(), "sent");

    // Jumps from "sent" straight to "read", leaving out "delivered". The missing delivered_at must
    // then be filled with the read time, as the checks below expect.
    const HttpReply read = statusUpdate(b, QJsonArray{QJsonObject{{"message_id", m}, {"status", "read"},
                                                                  {"read_at", "2026-01-01T10:00:00.123Z"}}});
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.object().value("results").toObject().value("successful").toInt(), 1);
    const QJsonObject row = messageRow(b, m);
    EXPECT_EQ(row.value("status").toString(), "read");
    EXPECT_EQ(row.value("read_at").toString(), "2026-01-01T10:00:00.123+00:00");
    EXPECT_EQ(row.value("delivered_at").toString(), "2026-01-01T10:00:00.123+00:00");
    ASSERT_TRUE(senderChannel->waitFor(changeOf("UPDATE", m), from).has_value());

    // For a message already read, "delivered" would be a step back and "read" a repeat. Both count
    // as successful but must change nothing.
    for (const char* status : {"delivered", "read"}) {
        SCOPED_TRACE(status);
        const HttpReply again = statusUpdate(b, QJsonArray{QJsonObject{{"message_id", m}, {"status", status}}});
        EXPECT_EQ(again.object().value("results").toObject().value("successful").toInt(), 1);
    }
    // Compares the complete row with the one saved after the first update, so a timestamp moved by
    // a repeat would show up too.
    EXPECT_EQ(messageRow(b, m), row);
    // A later, real change proves no event for the repeats was queued before it.
    const QString marker = insertMessage(a, c1);
    ASSERT_TRUE(senderChannel->waitFor(changeOf("INSERT", marker), from).has_value());
    EXPECT_EQ(senderChannel->matching(changeOf("UPDATE", m)).size(), 1);

    // C gets "message not found" for a message that does exist, so the answer does not reveal it.
    // "nope" is no valid id and is refused as malformed instead. The errors keep the order of the
    // updates.
    const HttpReply stranger = statusUpdate(c, QJsonArray{QJsonObject{{"message_id", m}, {"status", "read"}},
                                                          QJsonObject{{"message_id", "nope"}, {"status", "read"}}});
    const QJsonArray errors = stranger.object().value("results").toObject().value("errors").toArray();
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors.at(0).toObject().value("error").toString(), "message not found");
    EXPECT_EQ(errors.at(1).toObject().value("error").toString(), "invalid update");
}

// A batch of updates is stored as one: the ones that apply all land and
// each is announced once, with its new row, after the batch is stored; the
// ones refused in it are answered each with its own error.
TEST_F(ConformanceTest, ABatchOfUpdatesLandsTogetherBesideTheRefusedOnes)
{
    const QString first = insertMessage(a, c1);
    const QString second = insertMessage(a, c1);
    // Sent by B, who also sends the batch, so this is the message B may not advance.
    const QString own = insertMessage(b, c1);
    PhoenixClient* senderChannel = subscribe(a, {c1});
    const int from = senderChannel->frameCount();

    // The two refused updates stand between the two good ones, so stopping at the first error
    // would lose the last update, and undoing the batch would lose the first.
    const HttpReply batch = statusUpdate(b, QJsonArray{QJsonObject{{"message_id", first}, {"status", "delivered"}},
                                                       QJsonObject{{"message_id", own}, {"status", "read"}},
                                                       QJsonObject{{"message_id", "nope"}, {"status", "read"}},
                                                       QJsonObject{{"message_id", second}, {"status", "read"}}});
    ASSERT_EQ(batch.status, 200);
    const QJsonObject results = batch.object().value("results").toObject();
    EXPECT_EQ(results.value("successful").toInt(), 2);
    EXPECT_EQ(results.value("failed").toInt(), 2);
    const QJsonArray errors = results.value("errors").toArray();
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors.at(0).toObject().value("error").toString(), "sender cannot advance own message");
    EXPECT_EQ(errors.at(1).toObject().value("error").toString(), "invalid update");
    EXPECT_EQ(messageRow(b, first).value("status").toString(), "delivered");
    EXPECT_EQ(messageRow(b, second).value("status").toString(), "read");
    // The refused update must leave B's own message as it was, although its neighbours in the
    // batch were stored.
    EXPECT_EQ(messageRow(b, own).value("status").toString(), "sent");

    // Each frame must show the status of its own update, "delivered" for the first message and
    // "read" for the second.
    for (const auto& [id, status] : {std::pair{first, "delivered"}, std::pair{second, "read"}}) {
        const auto frame = senderChannel->waitFor(changeOf("UPDATE", id), from);
        ASSERT_TRUE(frame.has_value()) << status;
        EXPECT_EQ(frame->value("payload").toObject().value("data").toObject().value("record").toObject()
                      .value("status").toString(), status);
    }
    // A later change proves nothing more of the batch was on its way.
    const QString marker = insertMessage(a, c1);
    ASSERT_TRUE(senderChannel->waitFor(changeOf("INSERT", marker), from).has_value());
    EXPECT_EQ(senderChannel->matching(changeOf("UPDATE", first)).size(), 1);
    EXPECT_EQ(senderChannel->matching(changeOf("UPDATE", second)).size(), 1);
    EXPECT_TRUE(senderChannel->matching(changeOf("UPDATE", own)).isEmpty());
}

// Runs the same two-second token twice: left to expire, it must close the channel; replaced in
// time, it must not.
TEST_F(ConformanceTest, Check17TokenExpiryClosesTheChannel)
{
    for (const bool refreshInTime : {false, true}) {
        SCOPED_TRACE(refreshInTime ? "with a fresh token" : "without a push");
        PhoenixClient client;
        ASSERT_TRUE(client.open(m_backend.url(), m_backend.anonKey()));
        const QString topic = "realtime:messages_" + b.id;
        const QString shortToken = tokenFor(b, 2);
        // Started after the token was made, so once this timer passes 3 s the two-second token has
        // certainly expired.
        QElapsedTimer sinceJoin;
        sinceJoin.start();
        ASSERT_EQ(client.join(topic, messagesJoinPayload(shortToken, {c1}), "1").value("status").toString(), "ok");
        // Replaces the channel's token with one valid for ten minutes. The join ref "1" ties the
        // push to the join above.
        if (refreshInTime)
            client.push(topic, "access_token", QJsonObject{{"access_token", tokenFor(b, 600)}}, "2", "1");
        if (!refreshInTime) {
            ASSERT_TRUE(client.waitFor(PhoenixClient::event(topic, "phx_close")).has_value());
            // Joining can produce "system" frames of its own, so the extension is checked as well.
            // Since the close has already been seen, this also requires the error notice to come
            // before it.
            const auto system = client.matching([&](const QJsonObject& f) {
                return f.value("event").toString() == "system"
                       && f.value("payload").toObject().value("extension").toString() == "system";
            });
            ASSERT_EQ(system.size(), 1);
            EXPECT_EQ(system.first().value("payload").toObject().value("status").toString(), "error");
            EXPECT_TRUE(system.first().value("payload").toObject().value("message").toString().startsWith("Token has expired"));
        } else {
            // Past the first token's expiry the channel still delivers.
            ASSERT_TRUE(waitUntil([&] { return sinceJoin.elapsed() > 3000; }));
            EXPECT_TRUE(client.matching(PhoenixClient::event(topic, "phx_close")).isEmpty());
            const int from = client.frameCount();
            const QString m = insertMessage(a, c1);
            EXPECT_TRUE(client.waitFor(changeOf("INSERT", m), from).has_value());
        }
    }
}

TEST_F(ConformanceTest, Check19UploadNeedsUpsertToOverwrite)
{
    // The folder carries A's own id, as uploads into another user's folder are refused.
    const QString path = "/storage/v1/object/media_files/encrypted_image_messages/" + a.id + "/" + newTestUuid() + ".enc";
    const Headers plain{{"Content-Type", "application/octet-stream"}};
    const Headers upsert{{"Content-Type", "application/octet-stream"}, {"x-upsert", "true"}};
    const HttpReply first = send("POST", path, "first", a.accessToken, plain);
    ASSERT_EQ(first.status, 200) << first.body.toStdString();
    // "Key" is the path without the route, so it starts at the bucket, "media_files/".
    EXPECT_EQ(first.object().value("Key").toString(), path.mid(QString("/storage/v1/object/").size()));
    // Without x-upsert an existing file must be kept. The conflict is read from the body, where
    // the status is a string.
    const HttpReply duplicate = send("POST", path, "second", a.accessToken, plain);
    EXPECT_EQ(duplicate.object().value("statusCode").toString(), "409");
    EXPECT_EQ(duplicate.object().value("code").toString(), "KeyAlreadyExists");
    const HttpReply overwrite = send("POST", path, "third", a.accessToken, upsert);
    EXPECT_EQ(overwrite.status, 200);
    // Works on a copy, because replace() changes the string in place and path is const.
    const QString publicPath = QString(path).replace("/object/", "/object/public/");
    // Sent without token and apikey: the public route must serve the file to anyone who knows its
    // path.
    const HttpReply fetched = send("GET", publicPath, {}, {}, {}, false);
    EXPECT_EQ(fetched.status, 200);
    // "third" shows that the upsert really replaced the stored bytes and did not just answer 200.
    EXPECT_EQ(fetched.body, "third");
    EXPECT_EQ(fetched.header("content-type"), "application/octet-stream");
}

TEST_F(ConformanceTest, Check21AvatarChannelIsPrivate)
{
    PhoenixClient intruder;
    ASSERT_TRUE(intruder.open(m_backend.url(), m_backend.anonKey()));
    // C shares no conversation with B in this test, and is turned away at the join itself, with
    // the reason in the reply.
    const QJsonObject refused = intruder.join("realtime:avatar_updates_" + b.id, avatarJoinPayload(c.accessToken), "1");
    EXPECT_EQ(refused.value("status").toString(), "error");
    EXPECT_TRUE(refused.value("response").toObject().value("reason").toString().startsWith("Unauthorized: "));

    PhoenixClient owner;
    ASSERT_TRUE(owner.open(m_backend.url(), m_backend.anonKey()));
    const QString topic = "realtime:avatar_updates_" + b.id;
    ASSERT_EQ(owner.join(topic, avatarJoinPayload(b.accessToken), "1").value("status").toString(), "ok");
    // Broadcasts go in over HTTP and come out on the channel. The topic is given here without the
    // "realtime:" prefix that the socket uses.
    const auto broadcast = [&](const TestUser& from, const QString& event) {
        return sendJson("POST", "/realtime/v1/api/broadcast",
                        QJsonObject{{"messages", QJsonArray{QJsonObject{
                                                     {"topic", "avatar_updates_" + b.id},
                                                     {"event", event},
                                                     {"payload", QJsonObject{{"user_id", from.id},
                                                                             {"timestamp", "2026-01-01T10:00:00.000Z"}}},
                                                     {"private", true}}}}},
                        from.accessToken);
    };
    // A broadcast that is not allowed still gets 202 with an empty body, so the sender cannot tell
    // that it was dropped. Only the owner's channel shows the difference.
    const HttpReply fromStranger = broadcast(c, "avatar_updated");
    EXPECT_EQ(fromStranger.status, 202);
    EXPECT_TRUE(fromStranger.body.isEmpty());
    // A is a contact of B, but that is not enough: an event of another name is dropped just as
    // silently.
    EXPECT_EQ(broadcast(a, "something_else").status, 202);
    EXPECT_EQ(broadcast(a, "avatar_updated").status, 202);
    // The dropped broadcasts were sent before the permitted one, so the first frame to arrive,
    // checked below to be A's, must also be the only one.
    const auto received = owner.waitFor(PhoenixClient::event(topic, "broadcast"));
    ASSERT_TRUE(received.has_value());
    const QJsonObject payload = received->value("payload").toObject();
    EXPECT_EQ(payload.value("type").toString(), "broadcast");
    EXPECT_EQ(payload.value("event").toString(), "avatar_updated");
    EXPECT_EQ(payload.value("payload").toObject().value("user_id").toString(), a.id);
    EXPECT_EQ(owner.matching(PhoenixClient::event(topic, "broadcast")).size(), 1);
}

TEST_F(ConformanceTest, Check22SyncReturnsOwnConversationsOldestFirst)
{
    const QString first = insertMessage(a, c1);
    const QString second = insertMessage(b, c1);
    // One of the two conversations is not A's. It must be left out of the answer without making
    // the whole request fail.
    const HttpReply reply = sendJson("POST", "/functions/v1/sync-messages",
                                     QJsonObject{{"user_id", a.id}, {"conversation_ids", QJsonArray{c1, conversationOfBAndC()}},
                                                 {"since_timestamp", "2020-01-01T00:00:00.000Z"}},
                                     a.accessToken);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.object().value("success"), QJsonValue(true));
    const QJsonArray conversations = reply.object().value("conversations").toArray();
    ASSERT_EQ(conversations.size(), 1);   // not a member of cBC
    const QJsonObject conversation = conversations.first().toObject();
    // An unset name must be missing from the object, not present as null.
    EXPECT_FALSE(conversation.contains("name"));
    const QJsonArray messages = conversation.value("messages").toArray();
    ASSERT_EQ(messages.size(), 2);
    // Sent first by A and then by B, so the order follows the time of the message, not who sent
    // it.
    EXPECT_EQ(messages.at(0).toObject().value("id").toString(), first);
    EXPECT_EQ(messages.at(1).toObject().value("id").toString(), second);
    for (const QJsonValue& m : messages) {
        const QJsonObject record = m.toObject();
        // The same rule for messages: a field without a value, such as the read time of an unread
        // message, has to be absent.
        for (auto it = record.begin(); it != record.end(); ++it)
            EXPECT_FALSE(it.value().isNull()) << it.key().toStdString();
        EXPECT_EQ(record.value("message_type").toString(), "text");
        EXPECT_TRUE(record.value("encryption_metadata").isObject());
    }
}

// Starts the server so that it refuses times without a zone. It derives from BackendTest directly,
// since one account is all it needs.
class StrictTimesTest : public BackendTest {
protected:
    QStringList serverArguments() const override { return {"--strict-times"}; }
};

TEST_F(StrictTimesTest, Check23TimesAreUtcAndZoneLessTextIsRefused)
{
    const TestUser a = signUp("alice");
    // Written by hand instead of through createProfile(), because the test needs to choose both
    // times. 12:00:00.5 at +02:00 is 10:00:00.5 in UTC.
    const HttpReply created = sendJson("POST", "/rest/v1/profiles",
                                       QJsonObject{{"id", a.id}, {"username", "alice"},
                                                   {"created_at", "2026-01-01T10:00:00.000Z"},
                                                   {"updated_at", "2026-01-01T12:00:00.5+02:00"}},
                                       a.accessToken);
    ASSERT_EQ(created.status, 201) << created.body.toStdString();
    const HttpReply read = send("GET", "/rest/v1/profiles?select=created_at,updated_at&id=eq." + a.id, {}, a.accessToken);
    ASSERT_EQ(read.array().size(), 1);
    // A fraction of zero is dropped from the output, while the half second below is kept as ".5".
    EXPECT_EQ(read.array().first().toObject().value("created_at").toString(), "2026-01-01T10:00:00+00:00");
    EXPECT_EQ(read.array().first().toObject().value("updated_at").toString(), "2026-01-01T10:00:00.5+00:00");
    // The same kind of update with a zone would be accepted; only the missing zone makes it a 400.
    const HttpReply zoneLess = sendJson("PATCH", "/rest/v1/profiles?id=eq." + a.id,
                                        QJsonObject{{"updated_at", "2026-01-01T10:00:00"}}, a.accessToken);
    EXPECT_EQ(zoneLess.status, 400);
    EXPECT_EQ(zoneLess.object().value("code").toString(), "22007");
    EXPECT_TRUE(zoneLess.object().value("message").toString().startsWith("time value without zone"));
}

TEST_F(BackendTest, ZoneLessTimeIsReadAsUtcByDefault)
{
    const TestUser a = signUp("alice");
    const HttpReply created = sendJson("POST", "/rest/v1/profiles",
                                       QJsonObject{{"id", a.id}, {"username", "alice"}, {"created_at", "2026-01-01T10:00:00"}},
                                       a.accessToken);
    ASSERT_EQ(created.status, 201);
    // The filter names the very instant expected in the row. Had the zone-less text been read as
    // local time east of UTC, the row would lie earlier and drop out of the result.
    const HttpReply read = send("GET", "/rest/v1/profiles?select=created_at&created_at=gte.2026-01-01T10:00:00.000Z", {},
                                a.accessToken);
    ASSERT_EQ(read.array().size(), 1);
    EXPECT_EQ(read.array().first().toObject().value("created_at").toString(), "2026-01-01T10:00:00+00:00");

    // Pairs of input and expected output. Trailing zeros of a fraction go, so .120 becomes .12;
    // digits past the sixth are cut, not rounded, so .123456789 ends in 456 and not 457; missing
    // seconds become 00; and 23:30 at -01:30 moves on to 01:00 of the next day, here in the next
    // month.
    const std::pair<const char*, const char*> forms[] = {
        {"2026-01-01T10:00:00.120Z", "2026-01-01T10:00:00.12+00:00"},
        {"2026-01-01 10:00:00.123456789+02:00", "2026-01-01T08:00:00.123456+00:00"},
        {"2026-01-01T10:00Z", "2026-01-01T10:00:00+00:00"},
        {"2026-06-30T23:30:00-01:30", "2026-07-01T01:00:00+00:00"},
    };
    for (const auto& [input, output] : forms) {
        SCOPED_TRACE(input);
        // Asks for the changed row in the reply, so each form is checked in one request; the
        // answer is a list even for a single row.
        const HttpReply patched = sendJson("PATCH", "/rest/v1/profiles?select=updated_at&id=eq." + a.id,
                                           QJsonObject{{"updated_at", input}}, a.accessToken,
                                           {{"Prefer", "return=representation"}});
        ASSERT_EQ(patched.status, 200) << patched.body.toStdString();
        EXPECT_EQ(patched.array().first().toObject().value("updated_at").toString(), output);
    }
}

} // namespace
} // namespace yorv::test
