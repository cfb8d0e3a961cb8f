// Which conversation a message goes to, and what finding it costs, against
// the local backend with its requests counted from its own log: a received
// row goes to its own conversation without asking who is in it; the look-up
// of a contact found by search asks a hundred conversations a request; the
// senders of rows received together are asked for together.
#include "messaging_backend_fixture.h"
#include "messaging_test_support.h"

#include "services/identity/crypto_primitives.h"
#include "services/messaging/message_service_context.h"
#include "tests/support/direct_database.h"
#include "tests/support/manual_clock.h"

#include <QJsonArray>

using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

// Runs the task on; its result lands in *result once it is done.
QCoro::Task<void> resultInto(QCoro::Task<bool> task, std::optional<bool>* result)
{
    *result = co_await std::move(task);
}

class ReceivedConversationTest : public yorv::test::TwoAccountEngineFixture {
protected:
    void SetUp() override
    {
        accounts.backend.setLogRequests(true);
        TwoAccountEngineFixture::SetUp();
    }

    // A conversation of A with B, made as a messenger makes one.
    QString conversationOfAWithB()
    {
        const QString id = accounts.openConversation(accounts.a, {accounts.a.id, accounts.b.id});
        if (id.isEmpty())
            ADD_FAILURE() << accounts.error().toStdString();
        return id;
    }

    // A's text to B in the conversation, encrypted as A's client would.
    QString textFromA(const QString& conversation, const QString& text)
    {
        QJsonObject row = keys.sealFromA(text);
        const QString id = Uuid::generateV4();
        row.insert(QStringLiteral("id"), id);
        row.insert(QStringLiteral("conversation_id"), conversation);
        row.insert(QStringLiteral("content"), QString());
        row.insert(QStringLiteral("is_encrypted"), true);
        row.insert(QStringLiteral("message_type"), QStringLiteral("text"));
        row.insert(QStringLiteral("status"), QStringLiteral("sent"));
        return accounts.insertAsA(row).isEmpty() ? QString() : id;
    }

    int participantReads() { return accounts.backend.requestCount(QStringLiteral("GET"), QStringLiteral("/rest/v1/participants")); }

    // The participant reads a synchronisation made.
    int participantReadsOfASync()
    {
        const int before = participantReads();
        EXPECT_TRUE(runTask(engine->syncMessages()));
        return participantReads() - before;
    }
};

} // namespace

TEST_F(ReceivedConversationTest, ARowIsStoredInItsOwnConversationWithoutAskingWhoIsInIt)
{
    // Many conversations of B: a walk through them would cost a request each.
    for (int i = 0; i < 30; ++i)
        ASSERT_FALSE(conversationOfAWithB().isEmpty());

    // A text from a known contact in a known conversation, then one from the
    // same contact in a conversation B's device has never seen.
    const QString known = textFromA(accounts.conversationId, QStringLiteral("in the first conversation"));
    ASSERT_FALSE(known.isEmpty());
    const int baseline = participantReadsOfASync();
    const QString second = conversationOfAWithB();
    const QString fresh = textFromA(second, QStringLiteral("in a second conversation"));
    ASSERT_FALSE(fresh.isEmpty());
    EXPECT_EQ(participantReadsOfASync(), baseline) << "a new conversation costs no participant read";

    const struct {
        const char* what;
        QString message;
        QString conversation;
        QString text;
    } cases[] = {
        {"the known conversation", known, accounts.conversationId, QStringLiteral("in the first conversation")},
        {"the new conversation", fresh, second, QStringLiteral("in a second conversation")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Message> stored = runTask(database->getMessageById(c.message));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->conversationId, c.conversation);
        const std::optional<Chat> chat = runTask(service->getChatById(c.conversation));
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->type, QStringLiteral("direct"));
        EXPECT_EQ(chat->participantId, accounts.a.id);
        EXPECT_EQ(chat->unreadCount, 1);
        EXPECT_EQ(chat->lastMessageText, c.text);
    }
}

TEST_F(ReceivedConversationTest, TheLookUpOfAContactAsksAHundredConversationsARequest)
{
    // B is in 1 + 200 conversations with A.
    for (int i = 0; i < 200; ++i)
        ASSERT_FALSE(conversationOfAWithB().isEmpty());
    // C, found by search, shares none with B.
    yorv::backend::SupabaseOptions options;
    options.url = QUrl(accounts.backend.url());
    options.anonKey = accounts.backend.anonKey();
    yorv::backend::SupabaseClient cClient(options);
    const QJsonObject metadata{{QStringLiteral("username"), QStringLiteral("cyd") + Uuid::generateV4().left(8)}};
    auto signedUp = runTask(cClient.auth().signUp(Uuid::generateV4().left(8) + QStringLiteral("@chat.example"),
                                                  QStringLiteral("secret-pass"), metadata));
    ASSERT_TRUE(signedUp.ok()) << signedUp.error().toString().toStdString();
    const QString c = signedUp->user.id;

    auto listed = runTask(accounts.b.client->from(QStringLiteral("participants"))
                              .select(QStringLiteral("conversation_id"))
                              .eq(QStringLiteral("user_id"), accounts.b.id)
                              .order(QStringLiteral("conversation_id"))
                              .execute());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->rows().size(), 201);
    const QString firstOfB = listed->rows().first().toObject().value(QStringLiteral("conversation_id")).toString();

    const struct {
        const char* what;
        QString peer;
        // The user's list (and the empty page that shows it is whole), then
        // one per hundred conversations asked.
        int reads;
        bool madeOnBackend;  // a new conversation with both members
    } cases[] = {
        {"a contact in the first hundred", accounts.a.id, 2 + 1, false},
        {"a contact in none of them", c, 2 + 3, true},
    };
    for (const auto& lookUp : cases) {
        SCOPED_TRACE(lookUp.what);
        const int before = participantReads();
        const int conversationsBefore = accounts.backend.requestCount(QStringLiteral("POST"), QStringLiteral("/rest/v1/conversations"));
        const Chat chat = runTask(service->getOrCreateDirectChat(lookUp.peer));
        EXPECT_EQ(participantReads() - before, lookUp.reads);
        EXPECT_EQ(chat.participantId, lookUp.peer);
        EXPECT_EQ(accounts.backend.requestCount(QStringLiteral("POST"), QStringLiteral("/rest/v1/conversations")) - conversationsBefore,
                  lookUp.madeOnBackend ? 1 : 0);
        if (!lookUp.madeOnBackend)
            EXPECT_EQ(chat.id, firstOfB) << "the first of B's conversations, in the order the pages read them";
        // Asked again, the local chat answers without a request.
        const int reads = participantReads();
        EXPECT_EQ(runTask(service->getOrCreateDirectChat(lookUp.peer)).id, chat.id);
        EXPECT_EQ(participantReads(), reads);
    }
    // The conversation made with C has both members on the backend.
    const Chat withC = *runTask(database->getDirectChatWithUser(c));
    auto members = runTask(accounts.b.client->from(QStringLiteral("participants"))
                               .select(QStringLiteral("user_id"))
                               .eq(QStringLiteral("conversation_id"), withC.id)
                               .execute());
    ASSERT_TRUE(members.ok());
    EXPECT_EQ(members->rows().size(), 2);
}

// Rows of several new contacts caught up together: their profiles are asked
// for in one request, and the one the backend does not have (its profile
// gone) is asked for again alone, at growing waits, until it gets a name of
// its own; no key is asked for, the rows being plain.
TEST_F(ReceivedConversationTest, TheSendersOfRowsReceivedTogetherAreAskedForTogether)
{
    std::vector<yorv::test::BackendAccount> contacts(3);
    for (yorv::test::BackendAccount& contact : contacts) {
        const QString conversation = accounts.addContactOfB(contact);
        ASSERT_FALSE(conversation.isEmpty()) << accounts.error().toStdString();
        const QJsonObject row{{QStringLiteral("id"), Uuid::generateV4()},
                              {QStringLiteral("conversation_id"), conversation},
                              {QStringLiteral("sender_id"), contact.id},
                              {QStringLiteral("content"), QStringLiteral("hello from ") + contact.username},
                              {QStringLiteral("message_type"), QStringLiteral("text")}};
        ASSERT_TRUE(runTask(contact.client->from(QStringLiteral("messages")).insert(row).execute()).ok());
    }
    const yorv::test::BackendAccount& gone = contacts.back();
    {
        yorv::test::DirectDatabase backendFile(accounts.backend.databasePath());
        ASSERT_TRUE(backendFile.exec(QStringLiteral("DELETE FROM profiles WHERE id = '%1'").arg(gone.id).toUtf8()));
    }
    const auto profileReads = [this] {
        return accounts.backend.requestCount(QStringLiteral("GET"), QStringLiteral("/rest/v1/profiles"));
    };
    const auto keyReads = [this] {
        return accounts.backend.requestCount(QStringLiteral("GET"), QStringLiteral("/rest/v1/user_public_keys"));
    };
    const int profilesBefore = profileReads();
    const int keysBefore = keyReads();

    const std::shared_ptr<yorv::test::ManualClock> clock = yorv::test::ManualClock::install();
    std::optional<bool> synced;
    QCoro::Task<void> running = resultInto(engine->syncMessages(), &synced);
    // The waits between attempts pass as the test moves the clock.
    ASSERT_TRUE(waitUntil([&] {
        clock->advance(std::chrono::seconds(1));
        return synced.has_value();
    }, std::chrono::seconds(60)));
    EXPECT_TRUE(*synced);

    // One read for the three (an answer short of one goes on to an empty
    // page), then five for the one without a profile.
    EXPECT_EQ(profileReads() - profilesBefore, 2 + 5);
    EXPECT_EQ(keyReads(), keysBefore);
    for (const yorv::test::BackendAccount& contact : contacts) {
        SCOPED_TRACE(contact.username.toStdString());
        const std::optional<User> user = runTask(database->getUserById(contact.id));
        ASSERT_TRUE(user);
        if (&contact == &gone) {
            EXPECT_EQ(user->displayName, QStringLiteral("Contact ") + contact.id.left(8));
        } else {
            EXPECT_EQ(user->username, contact.username);
        }
    }
}
