#include "tests/app/services/store/store_fixture.h"

#include <QCoroTask>
#include <QElapsedTimer>

#include <vector>

using yorv::test::runTask;
using yorv::test::StoreFixture;
using yorv::test::waitUntil;

namespace {

class ChatsAndUsersTest : public StoreFixture {};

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

    runTask(database->incrementUnreadCount(id));
    const Chat again = makeChat(id);
    EXPECT_EQ(again.unreadCount, 1); // the existing row comes back unchanged

    // Concurrent calls for one id end with one row.
    const QString other = newId();
    QList<Chat> chats;
    std::vector<QCoro::Task<void>> running;
    for (int i = 0; i < 4; ++i)
        running.push_back(getOrCreate(service.get(), other, &chats));
    ASSERT_TRUE(waitUntil([&] { return chats.size() == 4; }));
    for (const Chat& chat : std::as_const(chats))
        EXPECT_EQ(chat, chats.first());
    EXPECT_EQ(countRows(QStringLiteral("chats")), 2);
}

TEST_F(ChatsAndUsersTest, DirectChatIsFoundLocallyFirst)
{
    const QString chatId = newId();
    const QString peer = newId();
    ChatsCompanion row = chatsInsert(chatId, QStringLiteral("direct"), QStringLiteral("[]"),
                                     QStringLiteral("{}"), QStringLiteral("[]"), QStringLiteral("{}"));
    row.participantId = peer;
    runTask(database->createChat(row));
    // No backend client exists here, so any backend call would fail.
    const Chat found = runTask(service->getOrCreateDirectChat(peer));
    EXPECT_EQ(found.id, chatId);
}

TEST_F(ChatsAndUsersTest, DirectChatWithoutCurrentUserFailsAfterOneRetry)
{
    QElapsedTimer clock;
    clock.start();
    try {
        yorv::test::runFailing(service->getOrCreateDirectChat(newId()));
        FAIL() << "made a chat without a current user";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Authentication not ready - please wait a moment and try again");
    }
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_TRUE(logged(QStringLiteral("⚠️ AUTH RACE: No current user found, retrying after delay...")));
    EXPECT_EQ(countRows(QStringLiteral("chats")), 0);
}

TEST_F(ChatsAndUsersTest, ContactsAndTheCurrentUser)
{
    const QString alice = newId();
    const QString bob = newId();
    makeCurrentUser(alice, QStringLiteral("alice"));
    runTask(service->upsertUser(QString(60, QLatin1Char('B')), bob, QString(40, QLatin1Char('b'))));
    const User contact = *runTask(service->getUserById(bob));
    EXPECT_EQ(contact.displayName, QString(50, QLatin1Char('B'))); // cut to the column limits
    EXPECT_EQ(contact.username, QString(30, QLatin1Char('b')));
    EXPECT_TRUE(contact.isContact);
    EXPECT_FALSE(contact.isCurrentUser);
    EXPECT_FALSE(contact.email);

    // An empty display name falls back to the user name.
    runTask(service->upsertUser(QString(), bob, QStringLiteral("bobby")));
    EXPECT_EQ(runTask(service->getUserById(bob))->displayName, QStringLiteral("bobby"));

    // A second sign-in moves the mark: exactly one user is current.
    runTask(service->initializeCurrentUser(QStringLiteral("Bob"), QStringLiteral("bob@example.test"), bob,
                                           QStringLiteral("bobby")));
    EXPECT_EQ(runTask(service->getCurrentUser())->id, bob);
    EXPECT_EQ(runTask(service->getCurrentUser())->email, QStringLiteral("bob@example.test"));
    EXPECT_FALSE(runTask(service->getUserById(alice))->isCurrentUser);
}

TEST_F(ChatsAndUsersTest, UserNameHeldByAnotherRowFails)
{
    runTask(service->upsertUser(QStringLiteral("One"), newId(), QStringLiteral("taken")));
    EXPECT_THROW(yorv::test::runFailing(service->upsertUser(QStringLiteral("Two"), newId(), QStringLiteral("taken"))),
                 DatabaseException);
    EXPECT_EQ(countRows(QStringLiteral("users")), 1);
}

TEST_F(ChatsAndUsersTest, ResetEmptiesTheStoreButKeepsTheSideTables)
{
    const QString chatId = newId();
    makeChat(chatId);
    makeCurrentUser(newId());
    runTask(service->sendTextMessage(chatId, QStringLiteral("x"), newId(), newId()));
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
        &context, [&](const QList<Chat>& chats) { sizes.append(chats.size()); });
    ASSERT_TRUE(waitUntil([&] { return sizes == QList<int>{1}; }));
    runTask(service->resetDatabase());
    ASSERT_TRUE(waitUntil([&] { return sizes.size() == 2; }));
    EXPECT_EQ(sizes.last(), 0);
}

} // namespace
