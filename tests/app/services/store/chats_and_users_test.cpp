/*
 * Drives the chat and user side of the store through `service`, using `database` directly to
 * prepare rows and to count or read back what was written. The plain tests work on the local store
 * with no backend client, covering how chats are created, matched and completed, how contacts and
 * the current user are kept, and what a reset removes. The direct-chat look-up tests run against a
 * scripted HTTP server whose handler answers from fixture fields, which a test fills before
 * calling the service, and which also record what was asked. Coroutines are run to their end one
 * at a time, except where a test needs overlapping calls or waits for stream emissions.
 */
#include "tests/app/services/store/store_fixture.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/test_client.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QJsonArray>

#include <algorithm>
#include <optional>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <functional>
#include <vector>

using yorv::test::runTask;
using yorv::test::StoreFixture;
using yorv::test::waitUntil;

namespace {

class ChatsAndUsersTest : public StoreFixture {};

// Takes `id` by value so the coroutine keeps its own copy across suspensions. `service` and `made`
// are plain pointers and must outlive the call. The chat is appended only once the call has
// finished, so the list's size counts finished calls.
QCoro::Task<void> getOrCreate(DatabaseService* service, QString id, QList<Chat>* made)
{
    made->append(co_await service->getOrCreateChatForConversation(id));
}

TEST_F(ChatsAndUsersTest, ChatForConversationIsMadeOnceAndNeverRewritten)
{
    const QString id = newId();
    const Chat made = makeChat(id);
    EXPECT_EQ(made.type, QStringLiteral("direct"));
    EXPECT_EQ(made.participantId, QStringLiteral("unknown"));
    EXPECT_EQ(made.participantIds, QStringLiteral("[]"));
    EXPECT_EQ(made.permissions, QStringLiteral("{}"));
    EXPECT_EQ(made.maxParticipants, 256);
    EXPECT_TRUE(made.readReceiptsEnabled);
    EXPECT_TRUE(made.createdAt.isUtc());

    // Gives the row a value that a newly made chat does not have: if the second call wrote the row
    // again, the unread count would come back as 0.
    runTask(database->incrementUnreadCount(id));
    const Chat again = makeChat(id);
    EXPECT_EQ(again.unreadCount, 1); // the existing row comes back unchanged

    // Concurrent calls for one id end with one row.
    const QString other = newId();
    QList<Chat> chats;
    // QCoro tasks start running as soon as they are called, so all four calls have begun before
    // the wait below. None of them can rely on the row having been there from the start.
    std::vector<QCoro::Task<void>> running;
    for (int i = 0; i < 4; ++i)
        running.push_back(getOrCreate(service.get(), other, &chats));
    // Has to be a fatal check, since `chats.first()` below needs a list that is not empty.
    ASSERT_TRUE(waitUntil([&] { return chats.size() == 4; }));
    for (const Chat& chat : std::as_const(chats))
        EXPECT_EQ(chat, chats.first());
    // One row for `id` and one for `other`, although six calls were made in all.
    EXPECT_EQ(countRows(QStringLiteral("chats")), 2);
}

TEST_F(ChatsAndUsersTest, DirectChatIsFoundLocallyFirst)
{
    const QString chatId = newId();
    const QString peer = newId();
    ChatsCompanion row = chatsInsert(chatId, QStringLiteral("direct"), QStringLiteral("[]"),
                                     QStringLiteral("{}"), QStringLiteral("[]"), QStringLiteral("{}"));
    // The peer is named in this column alone, the JSON arguments above all being empty, so a match
    // can only come from `participantId`.
    row.participantId = peer;
    runTask(database->createChat(row));
    // No backend client exists here, so any backend call would fail.
    const Chat found = runTask(service->getOrCreateDirectChat(peer));
    EXPECT_EQ(found.id, chatId);
}

TEST_F(ChatsAndUsersTest, AReceivedRowsChatIsItsOwnConversationAllMadeInOneChange)
{
    const QString peer = newId();
    const QString other = newId();
    // A chat of the same peer under another conversation id, and one of
    // someone else, made before.
    const QString elsewhere = newId();
    ChatsCompanion direct = chatsInsert(elsewhere, QStringLiteral("direct"), QStringLiteral("[]"), QStringLiteral("{}"),
                                        QStringLiteral("[]"), QStringLiteral("{}"));
    direct.participantId = peer;
    runTask(database->createChat(direct));
    const QString othersChat = newId();
    // Copies the direct chat's row, so the two differ in nothing but id and participant.
    ChatsCompanion others = direct;
    others.id = othersChat;
    others.participantId = other;
    runTask(database->createChat(others));
    // Made from its id alone, with an unread message already.
    const QString idOnly = newId();
    makeChat(idOnly);
    runTask(database->incrementUnreadCount(idOnly));

    QList<int> emissions;
    QObject context;
    StreamSubscription subscription = service->getAllChatsStream().listen(
        &context, [&](const ChatListChange& list) { emissions.append(int(list.chats.size())); });
    // The first emission lists the three chats made so far. It must arrive before the change, or
    // the count of two further down could not tell the starting list from the change itself.
    ASSERT_TRUE(waitUntil([&] { return emissions.size() == 1; }));

    const QString fresh = newId();
    // The unread count tells an update from a replacement: the chat made from its id alone must
    // gain a participant and still hold its 1.
    const struct {
        const char* what;
        QString conversation;
        QString participant;   // expected afterwards
        qint64 unread;
    } cases[] = {
        {"a conversation without a chat", fresh, peer, 0},
        {"a chat made from the id alone", idOnly, peer, 1},
        {"a chat of another participant stays as it is", othersChat, other, 0},
    };
    // Names `peer` as the sender in all three conversations, even in the one whose chat belongs to
    // `other`. The placeholder participant "unknown" is therefore expected to be filled in, while
    // a real participant is expected to stay.
    QHash<QString, QString> senders;
    for (const auto& c : cases)
        senders.insert(c.conversation, peer);
    // No backend client exists here: any backend request would fail.
    const QHash<QString, Chat> chats = runTask(service->getOrCreateReceivedChats(senders));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(chats.contains(c.conversation));
        const Chat stored = *runTask(service->getChatById(c.conversation));
        // Compares the whole returned chat with the stored row, so a copy taken before the
        // participant was filled in would be noticed.
        EXPECT_EQ(chats.value(c.conversation), stored);
        EXPECT_EQ(stored.id, c.conversation);
        EXPECT_EQ(stored.type, QStringLiteral("direct"));
        EXPECT_EQ(stored.participantId, c.participant);
        EXPECT_EQ(stored.unreadCount, c.unread);
    }
    EXPECT_EQ(runTask(service->getChatById(fresh))->participantIds, QStringLiteral("[\"%1\"]").arg(peer));
    // The peer's chat under the other id is untouched and still there.
    EXPECT_EQ(runTask(service->getChatById(elsewhere))->participantId, peer);
    // Three chats existed before and only `fresh` needed a new row: 3 + 1 = 4.
    EXPECT_EQ(countRows(QStringLiteral("chats")), 4);
    // One change of the chats for all of them.
    ASSERT_TRUE(waitUntil([&] { return emissions.size() == 2; }));
    EXPECT_EQ(emissions.last(), 4);
    // Lets events that are already queued run, so that a surplus emission has a chance to show
    // before the count is checked again.
    QCoreApplication::processEvents();
    EXPECT_EQ(emissions.size(), 2);

    // Asked again, nothing is written over.
    runTask(database->incrementUnreadCount(fresh));
    // The unread count was raised after the first call, so a rewritten row would bring back 0
    // instead of 1.
    const QHash<QString, Chat> again = runTask(service->getOrCreateReceivedChats(senders));
    EXPECT_EQ(again.value(fresh).unreadCount, 1);
    EXPECT_TRUE(runTask(service->getOrCreateReceivedChats({})).isEmpty());
}

// The direct-chat look-up against a scripted backend: the user's
// conversations, then the other user's rows among them a hundred
// conversations a request, in the order of the user's list.
class DirectChatLookUpTest : public ChatsAndUsersTest {
protected:
    void SetUp() override
    {
        ChatsAndUsersTest::SetUp();
        // A fatal failure in the base `SetUp` returns only from that function, so it has to be
        // checked for here before the store is used.
        if (HasFatalFailure())
            return;
        makeCurrentUser(me);
        // The handler reads and writes this fixture's fields. It is set before the client learns
        // the server's address, so no request can arrive without one.
        server.setHandler([this](const yorv::test::ScriptedHttpServer::Request& request) { return answer(request); });
        yorv::test::initializeTestClient(server.url(QString()).toString(), QStringLiteral("anon"));
    }
    void TearDown() override
    {
        // The client is set up and shut down through static calls, not held by the fixture. It is
        // shut down while `server` still exists, and so that it does not carry over into tests
        // that count on having no backend.
        yorv::backend::SupabaseClient::shutdown();
        ChatsAndUsersTest::TearDown();
    }

    // The rows whose text "conversation_id" sorts after `after`, in order.
    static QJsonArray rowsAfter(const QJsonArray& rows, const QString& after)
    {
        QList<QJsonObject> later;
        for (const QJsonValue& row : rows) {
            const QJsonValue key = row.toObject().value(QStringLiteral("conversation_id"));
            // Rows without a text id have no place in the order and are dropped. The comparison is
            // strict, so a page does not repeat the last row of the one before: after "b", the ids
            // "d", "a", "b", "c" and the number 5 give "c", "d".
            if (key.isString() && key.toString() > after)
                later.append(row.toObject());
        }
        std::sort(later.begin(), later.end(), [](const QJsonObject& a, const QJsonObject& b) {
            return a.value(QStringLiteral("conversation_id")).toString() < b.value(QStringLiteral("conversation_id")).toString();
        });
        QJsonArray out;
        for (const QJsonObject& row : later)
            out.append(row);
        return out;
    }

    // Cuts off the four leading characters and the closing bracket: "in.(a,b,c)" has 10
    // characters, so 5 are taken from position 4, giving "a,b,c". An empty filter gives an empty
    // list.
    static QStringList listIn(const QString& filter)
    {
        // "in.(a,b,c)"
        return filter.mid(4, filter.size() - 5).split(QLatin1Char(','), Qt::SkipEmptyParts);
    }

    // Chooses the reply by method and path, and tells the two kinds of participant reads apart by
    // their filters. A request that fits no branch gets a 404, so an unexpected call shows up as a
    // failure.
    yorv::test::ScriptedHttpServer::Reply answer(const yorv::test::ScriptedHttpServer::Request& request)
    {
        const QUrl url(QString::fromUtf8(request.path));
        const QUrlQuery query(url);
        const auto value = [&](const char* key) { return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded); };
        yorv::test::ScriptedHttpServer::Reply reply;
        if (request.method == "GET" && url.path() == QLatin1String("/rest/v1/participants")) {
            // Reads page on by "conversation_id": a later page asks for the
            // rows after the last one it had, in that order.
            QString membership;
            std::optional<QString> after;
            // One query can carry this key twice, once for the chunk and once for the page, so all
            // its values are read. For example, "in.(a,b)" together with "gt.a" sets `membership`
            // to the first and `after` to "a".
            for (const QString& condition : query.allQueryItemValues(QStringLiteral("conversation_id"), QUrl::FullyDecoded)) {
                if (condition.startsWith(QLatin1String("gt.")))
                    after = condition.mid(3);
                else
                    membership = condition;
            }
            QJsonArray rows;
            // Only a read for the current user with no list of conversations counts as the user's
            // own list. Other participant reads go to `chunkAnswer`.
            if (value("user_id") == QStringLiteral("eq.") + me && membership.isEmpty()) {
                rows = mine;
            } else {
                // Records first pages only, so an entry stands for one chunk, however many pages
                // are read for it.
                if (!after)
                    chunksAsked.append(listIn(membership));
                reply.status = chunkStatus;
                // Strips the leading "eq." so that `chunkAnswer` gets the bare user id.
                rows = chunkAnswer(listIn(membership), value("user_id").mid(3));
            }
            // The first page returns the rows just as the test set them, broken ones included and
            // unsorted. Later pages hold only what sorts after the cursor, so paging comes to an
            // end.
            reply.body = QJsonDocument(after ? rowsAfter(rows, *after) : rows).toJson();
        } else if (request.method == "POST" && url.path() == QLatin1String("/rest/v1/conversations")) {
            reply.status = 201;
            reply.body = QJsonDocument(QJsonObject{{QStringLiteral("id"), created}}).toJson();
        } else if (request.method == "POST" && url.path() == QLatin1String("/rest/v1/participants")) {
            // Keeps the rows of the latest insert only. Both members can be found here later
            // because they are expected in a single request.
            members = QJsonDocument::fromJson(request.body).array();
            reply.status = 201;
            reply.body = "[]";
        } else {
            reply.status = 404;
        }
        return reply;
    }

    QString me = newId();
    QString created = newId();
    yorv::test::ScriptedHttpServer server;
    QJsonArray mine;                 // the answer to the user's own list
    // Gets the ids of the chunk and the bare user id. A test must set it before a chunk is asked
    // for, since calling an empty `std::function` throws.
    std::function<QJsonArray(const QStringList&, const QString&)> chunkAnswer;
    int chunkStatus = 200;
    QList<QStringList> chunksAsked;
    QJsonArray members;              // the participants inserted
};

// Takes a JSON value instead of a string, so that a test can also build a row whose id is null.
QJsonObject conversationRow(const QJsonValue& id)
{
    return QJsonObject{{QStringLiteral("conversation_id"), id}};
}

TEST_F(DirectChatLookUpTest, TheOtherUsersRowsAreAskedAHundredConversationsARequest)
{
    // 250 conversations make chunks of 100, 100 and 50, at indexes 0 to 99, 100 to 199 and 200 to
    // 249.
    QStringList ids;
    for (int i = 0; i < 250; ++i)
        ids.append(newId());
    for (const QString& id : std::as_const(ids))
        mine.append(conversationRow(id));
    // Hostile or broken rows in the user's own list are passed over.
    mine.append(QJsonObject{{QStringLiteral("conversation_id"), 5}});
    mine.append(QJsonObject{{QStringLiteral("user_id"), me}});
    // If the repeat were kept, the third chunk would have 51 ids and no longer equal the slice of
    // `ids` it is compared with.
    mine.append(conversationRow(ids.at(3))); // a repeat

    const QString peer = newId();
    // The search must stop at the first chunk with a match, so with 240 and 180 it ends after two
    // requests and finds 180. With 70 and 20 both rows come back in one answer, 70 first, yet 20
    // wins because it stands earlier in the user's list.
    const struct {
        const char* what;
        QList<int> peerIn;        // the conversations (of `ids`) the peer is in
        bool foreignAnswers;      // the answers also name rows outside the chunk asked
        int chunks;               // requests for the peer's rows
        int answer;               // index in `ids`, -1: a new conversation
    } cases[] = {
        {"in the third chunk", {230}, false, 3, 230},
        {"in the second chunk and the third", {240, 180}, false, 2, 180},
        {"twice in the first chunk: the first of the user's list", {70, 20}, false, 1, 20},
        {"nowhere, with foreign and broken rows in the answers", {}, true, 3, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        chunksAsked.clear();
        members = QJsonArray();
        // The peer is the same in every case, so a chat left from the case before would be found
        // locally and no request would be made.
        runTask(database->customStatement(QStringLiteral("DELETE FROM chats")));
        // Refers to the case of this loop pass, so it is set anew each time and is needed only
        // while the call below runs.
        chunkAnswer = [&](const QStringList& chunk, const QString& user) {
            QJsonArray rows;
            if (c.foreignAnswers) {
                rows.append(conversationRow(newId()));
                rows.append(conversationRow(QJsonValue::Null));
                rows.append(QJsonObject{{QStringLiteral("user_id"), user}});
                // An array that holds an id really asked for: it must not be taken for that id.
                rows.append(QJsonObject{{QStringLiteral("conversation_id"), QJsonArray{chunk.first()}}});
            }
            for (const int index : c.peerIn)
                if (user == peer && chunk.contains(ids.at(index)))
                    rows.append(conversationRow(ids.at(index)));
            return rows;
        };
        const Chat chat = runTask(service->getOrCreateDirectChat(peer));
        EXPECT_EQ(chat.id, c.answer >= 0 ? ids.at(c.answer) : created);
        EXPECT_EQ(chat.participantId, peer);
        ASSERT_EQ(chunksAsked.size(), c.chunks);
        // `mid` stops at the end of the list, so the third slice is the last 50 ids.
        for (int i = 0; i < c.chunks; ++i)
            EXPECT_EQ(chunksAsked.at(i), ids.mid(i * 100, 100)) << "chunk " << i;
        if (c.answer < 0) {
            // The new conversation's two members, the user first.
            ASSERT_EQ(members.size(), 2);
            EXPECT_EQ(members.at(0).toObject().value(QStringLiteral("user_id")).toString(), me);
            EXPECT_EQ(members.at(1).toObject().value(QStringLiteral("user_id")).toString(), peer);
            EXPECT_EQ(members.at(1).toObject().value(QStringLiteral("conversation_id")).toString(), created);
        } else {
            EXPECT_TRUE(members.isEmpty());
        }
    }
    // The request form: the chunk's ids and the other user, nothing else.
    const QList<yorv::test::ScriptedHttpServer::Request>& requests = server.requests();
    // The server keeps the requests of all the cases; the first match will do, because they all
    // ask about the same peer.
    const auto asked = std::find_if(requests.cbegin(), requests.cend(), [](const auto& r) {
        return r.path.contains("conversation_id=in.");
    });
    // Stops the test here if nothing matched, since the end iterator must not be dereferenced
    // below.
    ASSERT_NE(asked, requests.cend());
    const QUrlQuery query{QUrl(QString::fromUtf8(asked->path))};
    EXPECT_EQ(query.queryItemValue(QStringLiteral("select")), QStringLiteral("conversation_id"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("user_id")), QStringLiteral("eq.") + peer);
}

TEST_F(DirectChatLookUpTest, AFailedChunkFailsTheLookUpAndMakesNoChat)
{
    // 150 conversations make two chunks, so a second request would be possible and its absence
    // means something.
    for (int i = 0; i < 150; ++i)
        mine.append(conversationRow(newId()));
    // The second case succeeds as HTTP and is a valid JSON array, but its element is a number.
    // That fails the look-up, unlike an object with an unusable id, which is merely passed over in
    // the test above.
    const struct {
        const char* what;
        int status;
        QJsonArray rows;
    } cases[] = {
        {"a server fault", 500, {}},
        {"an answer with a row that is no object", 200, QJsonArray{QJsonValue(42)}},
    };
    // The log is not cleared between the cases, so the expected count grows with them: 1 after the
    // first, 2 after the second.
    int logged = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        chunksAsked.clear();
        chunkStatus = c.status;
        chunkAnswer = [&](const QStringList&, const QString&) { return c.rows; };
        EXPECT_THROW(yorv::test::runFailing(service->getOrCreateDirectChat(newId())), std::exception);
        // A repeated request for the failed chunk would raise this count too, so it also rules out
        // a retry.
        EXPECT_EQ(chunksAsked.size(), 1) << "no further chunk after a failed one";
        EXPECT_EQ(loggedCount(QStringLiteral("Error creating Supabase conversation: ")), ++logged);
        EXPECT_TRUE(members.isEmpty());
        EXPECT_EQ(countRows(QStringLiteral("chats")), 0);
    }
}

TEST_F(ChatsAndUsersTest, DirectChatWithoutCurrentUserFailsAfterOneRetry)
{
    QElapsedTimer clock;
    clock.start();
    // Caught by hand because the message itself is compared. `FAIL` returns from the test, so it
    // does not end up in the handler below.
    try {
        yorv::test::runFailing(service->getOrCreateDirectChat(newId()));
        FAIL() << "made a chat without a current user";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Authentication not ready - please wait a moment and try again");
    }
    // Shows that the call waited before giving up. There is no upper bound, so a slow machine does
    // not fail the test.
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_TRUE(logged(QStringLiteral("⚠️ AUTH RACE: No current user found, retrying after delay...")));
    EXPECT_EQ(countRows(QStringLiteral("chats")), 0);
}

TEST_F(ChatsAndUsersTest, ContactsAndTheCurrentUser)
{
    const QString alice = newId();
    const QString bob = newId();
    makeCurrentUser(alice, QStringLiteral("alice"));
    // The arguments are display name, id and user name. Both names are ten characters too long, 60
    // against 50 and 40 against 30.
    runTask(service->upsertUser(QString(60, QLatin1Char('B')), bob, QString(40, QLatin1Char('b'))));
    const User contact = *runTask(service->getUserById(bob));
    EXPECT_EQ(contact.displayName, QString(50, QLatin1Char('B'))); // cut to the column limits
    EXPECT_EQ(contact.username, QString(30, QLatin1Char('b')));
    EXPECT_TRUE(contact.isContact);
    EXPECT_FALSE(contact.isCurrentUser);
    EXPECT_FALSE(contact.email);

    // An empty display name falls back to the user name.
    runTask(service->upsertUser(QString(), bob, QStringLiteral("bobby")));
    // The fifty letters stored before are replaced by the user name; an empty display name does
    // not mean keeping the old one.
    EXPECT_EQ(runTask(service->getUserById(bob))->displayName, QStringLiteral("bobby"));

    // A second sign-in moves the mark: exactly one user is current.
    runTask(service->initializeCurrentUser(QStringLiteral("Bob"), QStringLiteral("bob@example.test"), bob,
                                           QStringLiteral("bobby")));
    // Bob already had a row as a contact, so signing in has to turn an existing row into the
    // current user.
    EXPECT_EQ(runTask(service->getCurrentUser())->id, bob);
    EXPECT_EQ(runTask(service->getCurrentUser())->email, QStringLiteral("bob@example.test"));
    // Alice's row is still there after the second sign-in and has lost only the mark.
    EXPECT_FALSE(runTask(service->getUserById(alice))->isCurrentUser);
}

// A contact or a chat written for an account is written only while that
// account is the store's current user: once another has signed in (or
// nobody is signed in), nothing of the ended account's reaches the store.
TEST_F(ChatsAndUsersTest, AContactOrAChatOfAnAccountIsWrittenOnlyWhileItIsCurrent)
{
    const QString alice = newId();
    const QString carol = newId();
    struct Case {
        const char* name;
        std::optional<QString> current; // the store's current user
        bool written;
    };
    const Case cases[] = {
        {"the owner is current", alice, true},
        {"nobody is signed in", std::nullopt, false},
        {"another account signed in since", carol, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the users of the case before. Otherwise its current user would still be signed
        // in where the case expects nobody.
        runTask(service->resetDatabase());
        if (c.current)
            makeCurrentUser(*c.current, *c.current == alice ? QStringLiteral("alice") : QStringLiteral("carol"));
        const QString contact = newId();
        const QString conversation = newId();
        // The returned flag and the stored row are checked separately, so a refusal must both be
        // reported and leave nothing behind.
        EXPECT_EQ(runTask(service->upsertContactOf(alice, QStringLiteral("Bob"), contact, QStringLiteral("bob"))),
                  c.written);
        EXPECT_EQ(runTask(service->getUserById(contact)).has_value(), c.written);
        const std::optional<Chat> chat = runTask(service->getOrCreateChatForConversationOf(alice, conversation));
        EXPECT_EQ(chat.has_value(), c.written);
        EXPECT_EQ(runTask(database->getChatById(conversation)).has_value(), c.written);
        // Counts the current user and the contact: 1 + 1 = 2 for the owner, 0 with nobody signed
        // in, and 1 for the other account, whose own row is the only one.
        EXPECT_EQ(countRows(QStringLiteral("users")), (c.current ? 1 : 0) + (c.written ? 1 : 0));
    }
}

TEST_F(ChatsAndUsersTest, UserNameHeldByAnotherRowFails)
{
    runTask(service->upsertUser(QStringLiteral("One"), newId(), QStringLiteral("taken")));
    // The ids differ and only the user name is the same, so this is a clash between two rows and
    // not an update of one. The row count below shows that the failed write left nothing.
    EXPECT_THROW(yorv::test::runFailing(service->upsertUser(QStringLiteral("Two"), newId(), QStringLiteral("taken"))),
                 DatabaseException);
    EXPECT_EQ(countRows(QStringLiteral("users")), 1);
}

TEST_F(ChatsAndUsersTest, ResetEmptiesTheStoreButKeepsTheSideTables)
{
    // Puts rows in place before the reset, so that the zero counts afterwards are not met by
    // tables that were empty all along.
    const QString chatId = newId();
    makeChat(chatId);
    makeCurrentUser(newId());
    runTask(service->sendTextMessage(chatId, QStringLiteral("x"), newId(), newId()));
    // The ids bound here are new and belong to no stored message, so the row stands on its own in
    // its queue.
    runTask(database->customStatement(
        QStringLiteral("INSERT INTO status_retry_queue (id, message_id, target_status, target_timestamp, "
                       "next_retry_at, source) VALUES (?, ?, 'read', '1', '1', 'test')"),
        {SqlValue(newId()), SqlValue(newId())}));
    runTask(database->customStatement(
        QStringLiteral("INSERT INTO outgoing_ack_queue (id, message_ids, type, idempotency_key, payload, "
                       "next_try_at) VALUES ('a', '[]', 'read', 'k', '{}', '1')")));
    runTask(database->customStatement(
        QStringLiteral("INSERT INTO user_public_keys (key_id, user_id, public_key, key_version) "
                       "VALUES (?, ?, 'key', 1)"),
        {SqlValue(newId()), SqlValue(newId())}));
    // The store holds settings before the reset, and afterwards the count is 0, so the reset does
    // not put defaults back.
    ASSERT_EQ(countRows(QStringLiteral("settings")), 7);

    runTask(service->resetDatabase());
    for (const char* emptied : {"messages", "chats", "users", "settings"})
        EXPECT_EQ(countRows(QString::fromLatin1(emptied)), 0) << emptied;
    for (const char* kept : {"status_retry_queue", "outgoing_ack_queue", "user_public_keys"})
        EXPECT_EQ(countRows(QString::fromLatin1(kept)), 1) << kept;
    EXPECT_TRUE(logged(QStringLiteral("✅ Database reset complete")));
}

TEST_F(ChatsAndUsersTest, ResetIsSeenByWatchers)
{
    const QString chatId = newId();
    makeChat(chatId);
    QList<int> sizes;
    QObject context;
    StreamSubscription subscription = service->getAllChatsStream().listen(
        &context, [&](const ChatListChange& list) { sizes.append(list.chats.size()); });
    // Waits for the list with the one chat first, so that the empty list after the reset arrives
    // as a second emission of its own.
    ASSERT_TRUE(waitUntil([&] { return sizes == QList<int>{1}; }));
    runTask(service->resetDatabase());
    ASSERT_TRUE(waitUntil([&] { return sizes.size() == 2; }));
    EXPECT_EQ(sizes.last(), 0);
}

} // namespace
