/*
 * Runs the store's queries against an SQLite file through the fixture's database and checks what
 * they store, return, log and refuse. Calls on db() give tasks: await() runs one to its result,
 * while failureOf() hands back the exception it ended with, or null on success. Inside
 * transaction() the lambda gets a DatabaseSession, calls it directly without await, and its return
 * value becomes the task's result. The fixture also installs a read-status sender that records
 * chat ids, so a test can tell whether a send happened before or after a commit.
 */
#include "store_test_support.h"

#include "database/database_exception.h"

#include <sqlite3.h>

#include <QFileInfo>
#include <QSemaphore>

using namespace store_test;

namespace {

class QueriesTest : public StoreFixture {
protected:
    // The base set-up comes first because the sender is installed on the database that db()
    // returns. The lambda captures this, so sends must not outlive the fixture object.
    void SetUp() override
    {
        StoreFixture::SetUp();
        db().setReadStatusSender([this](QString chatId) -> QCoro::Task<bool> { return recordReadStatus(chatId); });
    }
    // The id is noted before the failure check, so a send that fails still counts as attempted.
    // Because of co_return this is a coroutine: the throw is kept in the task and surfaces where
    // the task is awaited, not at the call. The id is taken by value, so the coroutine holds its
    // own copy.
    QCoro::Task<bool> recordReadStatus(QString chatId)
    {
        sentReadStatus.append(chatId);
        if (readStatusFails)
            throw std::runtime_error("backend unreachable");
        co_return signedIn;
    }
    // Reads the first column of the first row as stored text, without the conversion the typed
    // getters apply. The query must return at least one row, since first() on an empty result is
    // not allowed.
    QString rawText(const QString& sql, const SqlValues& args = {})
    {
        return await(db().customSelect(sql, args)).first().value(0).toText();
    }

    // Chat ids in the order the sender was called, including calls that then failed.
    QStringList sentReadStatus;
    // Becomes the sender's result; false makes the send end normally without counting as sent.
    bool signedIn = true;
    bool readStatusFails = false;
    const QString me = uuid();
    const QString peer = uuid();
};

} // namespace

TEST_F(QueriesTest, MessageInsertReadsBackEqual)
{
    const QString chat = uuid();
    MessagesCompanion row = textMessage(uuid(), chat, peer, 5);
    // The fields set from here on cover one value of each kind: integer, fraction, boolean and
    // time, so a wrong conversion of one of them shows as a difference below.
    row.mediaSize = qint64(1234);
    row.downloadProgress = 0.25;
    row.isEncrypted = true;
    row.serverTimestamp = DateTime::utc(2024, 2, 3, 4, 5, 6, 7, 8);
    EXPECT_EQ(await(db().sendMessage(row)), row.id.get());
    const auto stored = await(db().getMessageById(row.id.get()));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->content, QStringLiteral("hello"));
    EXPECT_EQ(stored->mediaSize, 1234);
    EXPECT_EQ(stored->downloadProgress, 0.25);
    EXPECT_TRUE(stored->isEncrypted);
    EXPECT_EQ(stored->serverTimestamp, row.serverTimestamp.get());
    EXPECT_EQ(stored->createdAt, row.createdAt.get());
    // This test sets none of the next three fields, so they show what a plain message holds
    // without them.
    EXPECT_EQ(stored->encryptionStatus, QStringLiteral("none"));
    EXPECT_EQ(stored->uploadProgress, 0.0);
    EXPECT_FALSE(stored->isDeleted);
    EXPECT_EQ(stored->copyWith({}), *stored);
    // Pins the stored text form as well as the round trip: 7 milliseconds and 8 microseconds
    // become the six digits 007008, and the Z marks UTC.
    EXPECT_EQ(rawText(QStringLiteral("SELECT server_timestamp FROM messages")),
              QStringLiteral("2024-02-03T04:05:06.007008Z"));
    EXPECT_FALSE(await(db().getMessageById(uuid())).has_value());
}

TEST_F(QueriesTest, DefaultTimesReadAsUtc)
{
    MessagesCompanion row = textMessage(uuid(), uuid(), peer, 1);
    // A default-constructed Value counts as absent, so the insert leaves the column out and the
    // column's own SQL default supplies the time.
    row.createdAt = Value<DateTime>();
    row.updatedAt = Value<DateTime>();
    await(db().sendMessage(row));
    const QString stored = rawText(QStringLiteral("SELECT created_at FROM messages"));
    // The default's text is 10 characters of date, a space and 8 of time. It has no fraction and
    // no zone mark, unlike the 27-character form the store writes for a given time.
    EXPECT_EQ(stored.size(), 19); // YYYY-MM-DD HH:MM:SS
    const auto message = await(db().getMessageById(row.id.get()));
    // With no zone in the text, the reader has to take it as UTC. Read as local time, it would be
    // off by the machine's zone offset.
    EXPECT_TRUE(message->createdAt.isUtc());
    // The two-minute margin covers the dropped fraction and a slow run, yet is far below a zone
    // offset: even half an hour would be 1,800,000 ms.
    EXPECT_LT(std::abs(message->createdAt.millisecondsSinceEpoch() - DateTime::nowUtc().millisecondsSinceEpoch()),
              120000);
}

TEST_F(QueriesTest, BadInputChangesNothing)
{
    const QString chat = uuid();
    const MessagesCompanion good = textMessage(uuid(), chat, peer, 1, QStringLiteral("first"));
    await(db().sendMessage(good));

    // A second row with the same id.
    MessagesCompanion clash = textMessage(good.id.get(), chat, peer, 2, QStringLiteral("second"));
    auto error = failureOf(db().sendMessage(clash));
    // The pointer must be checked before it is rethrown, because std::rethrow_exception on a null
    // pointer is undefined.
    ASSERT_NE(error, nullptr);
    // Rethrowing is how the exception's own methods are reached. An exception of another type is
    // not caught here and fails the test.
    try {
        std::rethrow_exception(error);
    } catch (const DatabaseException& e) {
        EXPECT_TRUE(e.isUniqueViolation());
        EXPECT_TRUE(e.message().contains(QStringLiteral("UNIQUE constraint failed"))) << e.what();
    }
    EXPECT_EQ(await(db().getMessageById(good.id.get()))->content, QStringLiteral("first"));

    struct Case {
        const char* what;
        MessagesCompanion row;
    };
    // Exactly 36 characters, the length of a UUID in text form, so a check of the length alone
    // would let it pass and the form itself has to be looked at.
    MessagesCompanion notUuid = textMessage(QStringLiteral("not-a-uuid-but-thirty-six-characters"), chat, peer, 3);
    MessagesCompanion badJson = textMessage(uuid(), chat, peer, 4);
    // An array that is opened and not closed, so it cannot be parsed as JSON.
    badJson.linkPreviews = QStringLiteral("[1,");
    MessagesCompanion tooLong = textMessage(uuid(), chat, peer, 5);
    tooLong.replyPreview = QString(101, QLatin1Char('r'));
    // Each row differs from a good one in a single field, so a refusal can be put down to that
    // field. The label tells in the output which of the three went wrong.
    for (const Case& c : {Case{"id", notUuid}, Case{"json", badJson}, Case{"length", tooLong}}) {
        error = failureOf(db().sendMessage(c.row));
        ASSERT_NE(error, nullptr) << c.what;
        EXPECT_THROW(std::rethrow_exception(error), InvalidDataException) << c.what;
        EXPECT_TRUE(messageOf(error).startsWith(QStringLiteral("Sorry, MessagesCompanion("))) << c.what;
    }
    // Five inserts were tried in this test, and the first is the one that stays.
    EXPECT_EQ(count(QStringLiteral("messages")), 1);

    // An update refused by the check writes nothing either.
    MessagesCompanion update;
    // The new status would be acceptable by itself. It shares the update with an overlong preview,
    // so a status still at "sent" afterwards proves that the good column was not written alone.
    update.status = QStringLiteral("read");
    update.replyPreview = QString(101, QLatin1Char('r'));
    EXPECT_NE(failureOf(db().update(db().messages, update, db().messages.id.equals(good.id.get()))), nullptr);
    EXPECT_EQ(await(db().getMessageById(good.id.get()))->status, QStringLiteral("sent"));
}

TEST_F(QueriesTest, MessageListOrderLimitAndDeletedRows)
{
    const QString chat = uuid();
    // One transaction for all rows spares a commit per insert. The lambda may use this and peer
    // because the task is awaited before the test goes on.
    await(db().transaction([chat, this](DatabaseSession& s) {
        for (int i = 1; i <= 150; ++i)
            s.sendMessage(textMessage(uuid(), chat, peer, i));
        // Its sequence number is above the other 150, so it would head the page if the query did
        // not filter by chat.
        s.sendMessage(textMessage(uuid(), uuid(), peer, 999)); // another chat
    }));
    // The limit keeps the newest rows: 100 of 150 in falling order run from 150 down to 51.
    const auto page = await(db().getMessagesForChat(chat, 100));
    ASSERT_EQ(page.size(), 100);
    EXPECT_EQ(page.first().sequenceNumber, 150);
    EXPECT_EQ(page.last().sequenceNumber, 51);

    // Equal sequence numbers: newest created_at first.
    const QString other = uuid();
    MessagesCompanion older = textMessage(uuid(), other, peer, 7);
    MessagesCompanion newer = textMessage(uuid(), other, peer, 7);
    // The other row keeps the time textMessage gives it, which has to lie before 2030. The older
    // row is inserted first, so reading in insertion order would give the wrong result.
    newer.createdAt = DateTime::utc(2030, 1, 1);
    await(db().sendMessage(older));
    await(db().sendMessage(newer));
    // The highest sequence number in this chat, so the row would come first if deleted messages
    // were listed. The limit of 10 is above the three rows, which means the count of two below is
    // not the limit's doing.
    MessagesCompanion deleted = textMessage(uuid(), other, peer, 8);
    deleted.isDeleted = true;
    await(db().sendMessage(deleted));
    const auto list = await(db().getMessagesForChat(other, 10));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].id, newer.id.get());
    EXPECT_EQ(list[1].id, older.id.get());
    // Looking a message up by id does not filter deleted rows, unlike the list.
    EXPECT_TRUE(await(db().getMessageById(deleted.id.get())).has_value());
}

TEST_F(QueriesTest, StatusWriteMirrorsTheLastMessageOnly)
{
    const QString chat = uuid();
    await(db().createChat(directChat(chat, peer)));
    const MessagesCompanion first = textMessage(uuid(), chat, peer, 1);
    const MessagesCompanion last = textMessage(uuid(), chat, peer, 2);
    await(db().sendMessage(first));
    await(db().sendMessage(last));
    // Makes the chat's last message id that of the second message. The status write for this id is
    // then mirrored in the chat row, while one for the first message is not.
    await(db().updateChatLastMessage(chat, last.id.get(), QStringLiteral("hello"), peer, last.createdAt.get(),
                                     QStringLiteral("sent")));

    const DateTime at = DateTime::utc(2024, 9, 9, 9, 9, 9);
    // "delivered" puts the given time in deliveredAt and leaves readAt empty; "read" further down
    // fills readAt.
    await(db().updateMessageStatus(last.id.get(), QStringLiteral("delivered"), at));
    auto message = await(db().getMessageById(last.id.get()));
    EXPECT_EQ(message->status, QStringLiteral("delivered"));
    EXPECT_EQ(message->deliveredAt, at);
    EXPECT_FALSE(message->readAt.has_value());
    EXPECT_EQ(await(db().getChatById(chat))->lastMessageStatus, QStringLiteral("delivered"));

    // The chat stays at "delivered" although a message in it becomes "read", because that message
    // is not the chat's last.
    await(db().updateMessageStatus(first.id.get(), QStringLiteral("read"), at));
    EXPECT_EQ(await(db().getMessageById(first.id.get()))->readAt, at);
    EXPECT_EQ(await(db().getChatById(chat))->lastMessageStatus, QStringLiteral("delivered"));

    await(db().updateMessageStatus(first.id.get(), QStringLiteral("sent"), at));
    message = await(db().getMessageById(first.id.get()));
    EXPECT_EQ(message->status, QStringLiteral("sent")); // no order check here
    // This message went from "sent" to "read" and back without passing "delivered", so the
    // delivery time was not filled in on the way.
    EXPECT_FALSE(message->deliveredAt.has_value());
    EXPECT_TRUE(message->updatedAt.isUtc());

    // An id that matches no row is not an error. The time is left out as well, which the call
    // allows.
    EXPECT_EQ(failureOf(db().updateMessageStatus(uuid(), QStringLiteral("read"))), nullptr);
}

TEST_F(QueriesTest, ChatsUpsertPreviewAndUnreadCount)
{
    const QString chat = uuid();
    ChatsCompanion row = directChat(chat, peer);
    EXPECT_EQ(await(db().createChat(row)), chat);
    auto stored = await(db().getChatById(chat));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->unreadCount, 0);
    EXPECT_EQ(stored->maxParticipants, 256);
    EXPECT_TRUE(stored->typingIndicatorsEnabled);
    EXPECT_TRUE(stored->createdAt.isUtc());
    EXPECT_TRUE(stored->toString().startsWith(QStringLiteral("Chat(id: ") + chat + QStringLiteral(", type: direct")));

    // The count is raised in the stored row, so two calls without a read between them add up to 2.
    // The update also refreshes updatedAt, which must read back as a UTC time close to now.
    await(db().incrementUnreadCount(chat));
    await(db().incrementUnreadCount(chat));
    stored = await(db().getChatById(chat));
    EXPECT_EQ(stored->unreadCount, 2);
    EXPECT_TRUE(stored->updatedAt.isUtc());
    EXPECT_LT(std::abs(stored->updatedAt.millisecondsSinceEpoch() - DateTime::nowUtc().millisecondsSinceEpoch()),
              60000);

    // The upsert updates the present columns of the existing row.
    ChatsCompanion again = directChat(chat, peer);
    again.participantIds = QStringLiteral("[]");
    await(db().createChat(again));
    EXPECT_EQ(await(db().getChatById(chat))->participantIds, QStringLiteral("[]"));
    // The count of 2 outlives the upsert, so a column the companion leaves out is not set back to
    // its default of 0.
    EXPECT_EQ(await(db().getChatById(chat))->unreadCount, 2);
    EXPECT_EQ(count(QStringLiteral("chats")), 1);

    const DateTime at = DateTime::utc(2024, 1, 2);
    await(db().updateChatLastMessage(chat, QStringLiteral("m1"), QStringLiteral("hi"), peer, at,
                                     QStringLiteral("sending")));
    // The two omissions differ. An explicit nullopt for the sender clears the column, while a
    // status argument left out keeps the earlier "sending". The 250-character preview is stored as
    // its first 200.
    await(db().updateChatLastMessage(chat, QStringLiteral("m2"), QString(250, QLatin1Char('p')), std::nullopt, at));
    stored = await(db().getChatById(chat));
    EXPECT_EQ(stored->lastMessageId, QStringLiteral("m2"));
    EXPECT_EQ(stored->lastMessageText->size(), 200); // cut, never refused
    EXPECT_FALSE(stored->lastMessageSenderId.has_value());
    EXPECT_EQ(stored->lastMessageStatus, QStringLiteral("sending")); // no status given: kept
    EXPECT_EQ(stored->lastMessageAt, at);

    // The direct chat is found through the other participant's id, and an unknown participant
    // gives an empty result, not a failure.
    EXPECT_EQ(await(db().getDirectChatWithUser(peer))->id, chat);
    EXPECT_FALSE(await(db().getDirectChatWithUser(uuid())).has_value());
}

TEST_F(QueriesTest, MarkChatAsReadSendsTheBackendRowAfterwards)
{
    // Has to exist before the calls whose log lines are counted.
    LogCapture logs;
    const QString chat = uuid();
    await(db().createChat(directChat(chat, peer)));
    await(db().incrementUnreadCount(chat));
    await(db().markChatAsRead(chat));
    const auto stored = await(db().getChatById(chat));
    EXPECT_EQ(stored->unreadCount, 0);
    EXPECT_TRUE(stored->lastOpenedAt.has_value());
    EXPECT_EQ(sentReadStatus, QStringList{chat});
    EXPECT_EQ(logs.count(QStringLiteral("🗄️ DATABASE: markChatAsRead called for chat: ") + chat), 1);
    EXPECT_EQ(logs.count(QStringLiteral("✅ DATABASE: Updated 1 rows - unread count set to 0 for chat: ") + chat), 1);
    EXPECT_EQ(logs.count(QStringLiteral("✅ Conversation marked as read in Supabase: ") + chat), 1);

    // Unknown chat: 0 rows, still sent. Signed out: nothing logged as sent.
    const QString unknown = uuid();
    await(db().markChatAsRead(unknown));
    EXPECT_EQ(logs.count(QStringLiteral("✅ DATABASE: Updated 0 rows - unread count set to 0 for chat: ") + unknown), 1);
    EXPECT_EQ(sentReadStatus.last(), unknown);
    signedIn = false;
    // The sender returns false here, so the count below stays at the 1 left by the first call.
    await(db().markChatAsRead(chat));
    EXPECT_EQ(logs.count(QStringLiteral("✅ Conversation marked as read in Supabase: ") + chat), 1);

    // A failing backend step is logged and not passed on.
    signedIn = true;
    // Signing in again first makes the thrown error the sole cause of the missing success line.
    // The local update has been made by then, which is why the caller sees no failure.
    readStatusFails = true;
    EXPECT_EQ(failureOf(db().markChatAsRead(chat)), nullptr);
    EXPECT_EQ(logs.count(QStringLiteral("❌ Failed to update read status in Supabase")), 1);
}

TEST_F(QueriesTest, ReadStatusInsideATransactionGoesOutOnlyAfterCommit)
{
    const QString chat = uuid();
    await(db().createChat(directChat(chat, peer)));
    await(db().incrementUnreadCount(chat));
    const QString self = me;
    // Rolled back: neither the local change nor the backend row.
    auto error = failureOf(db().transaction([chat](DatabaseSession& s) {
        // The mark is made and then the throw rolls it back. The count stays at 1, and the send
        // that was waiting for the commit is dropped with it.
        s.markChatAsRead(chat);
        throw DatabaseException(QStringLiteral("stop"));
    }));
    EXPECT_EQ(messageOf(error), QStringLiteral("stop"));
    EXPECT_TRUE(sentReadStatus.isEmpty());
    EXPECT_EQ(await(db().getChatById(chat))->unreadCount, 1);

    // The size is taken inside the transaction and returned, so the check outside sees what had
    // been sent before the commit, not after it.
    const int sentInside = await(db().transaction([chat, this](DatabaseSession& s) {
        s.sendMessage(textMessage(uuid(), chat, peer, 1));
        s.markChatAsRead(chat);
        return static_cast<int>(sentReadStatus.size()); // read on the worker: nothing sent yet
    }));
    EXPECT_EQ(sentInside, 0);
    EXPECT_EQ(sentReadStatus, QStringList{chat});
    EXPECT_EQ(await(db().getChatById(chat))->unreadCount, 0);
}

TEST_F(QueriesTest, TransactionIsAllOrNothing)
{
    const QString chat = uuid();
    auto error = failureOf(db().transaction([chat, this](DatabaseSession& s) {
        s.createChat(directChat(chat, peer));
        s.sendMessage(textMessage(uuid(), chat, peer, 1));
        // "bad" is not a UUID, so the third write throws after two good ones. Both must be undone,
        // which the two zero counts show.
        s.sendMessage(textMessage(QStringLiteral("bad"), chat, peer, 2));
    }));
    EXPECT_NE(error, nullptr);
    EXPECT_EQ(count(QStringLiteral("chats")), 0);
    EXPECT_EQ(count(QStringLiteral("messages")), 0);
}

TEST_F(QueriesTest, UsersCurrentAndUniqueNames)
{
    UsersCompanion alice = usersInsert(me, QStringLiteral("alice"), QStringLiteral("Alice"), QStringLiteral("system"));
    alice.isCurrentUser = true;
    alice.email = QStringLiteral("alice@example.org");
    await(db().upsertUser(alice));
    await(db().upsertUser(usersInsert(peer, QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("system"))));
    EXPECT_EQ(await(db().getCurrentUser())->id, me);
    EXPECT_EQ(await(db().getUserById(peer))->username, QStringLiteral("bob"));

    // Another id with bob's name fails and changes nothing.
    const QString third = uuid();
    // The upsert matches existing rows by id. A new id with a taken name is therefore an insert
    // that breaks the unique username, and must not turn into an update of bob's row.
    auto error = failureOf(
        db().upsertUser(usersInsert(third, QStringLiteral("bob"), QStringLiteral("B2"), QStringLiteral("system"))));
    EXPECT_TRUE(messageOf(error).contains(QStringLiteral("UNIQUE constraint failed: users.username")));
    EXPECT_FALSE(await(db().getUserById(third)).has_value());
    EXPECT_EQ(await(db().getUserById(peer))->displayName, QStringLiteral("Bob"));

    // Upsert over an existing row sets only the present columns.
    UsersCompanion rename;
    rename.id = peer;
    rename.username = QStringLiteral("bobby");
    rename.displayName = QStringLiteral("Bobby");
    rename.preferredTheme = QStringLiteral("system");
    await(db().upsertUser(rename));
    // The same id as bob's row makes this an update, so the new name replaces the old one.
    EXPECT_EQ(await(db().getUserById(peer))->username, QStringLiteral("bobby"));

    // Two current users: the lookup fails.
    await(db().customStatement(QStringLiteral("UPDATE users SET is_current_user = 1")));
    EXPECT_NE(failureOf(db().getCurrentUser()), nullptr);
}

TEST_F(QueriesTest, UpdateWithoutPresentSlotsRunsNothing)
{
    await(db().sendMessage(textMessage(uuid(), uuid(), peer, 1)));
    // No condition means the whole table, which holds one row. The result is still 0, because a
    // companion with nothing present leaves nothing to set.
    EXPECT_EQ(await(db().update(db().messages, MessagesCompanion{}, std::nullopt)), 0);
    MessagesCompanion change;
    change.status = QStringLiteral("read");
    EXPECT_EQ(await(db().update(db().messages, change, db().messages.id.equals(uuid()))), 0);
    EXPECT_EQ(await(db().update(db().messages, change, std::nullopt)), 1);
    // Relies on the update just before it: the row has to be at "read" for the delete to find it.
    EXPECT_EQ(await(db().deleteWhere(db().messages, db().messages.status.equals(QStringLiteral("read")))), 1);
}

TEST_F(QueriesTest, TransactionsRunOneAtATimeSoGuardedStatusWritesStayForward)
{
    const QString chat = uuid();
    const MessagesCompanion row = textMessage(uuid(), chat, peer, 1);
    await(db().sendMessage(row));
    const QString id = row.id.get();
    // Gives 1 for "sending" up to 4 for "read". An unknown status gives 0, since indexOf returns
    // -1, and so ranks below the known ones.
    auto rank = [](const QString& s) {
        const QStringList order = {QStringLiteral("sending"), QStringLiteral("sent"), QStringLiteral("delivered"),
                                   QStringLiteral("read")};
        return order.indexOf(s) + 1;
    };
    // The returned lambda holds copies of the id, rank and status, since it runs after this call
    // has returned. The semaphore is held by pointer and must outlive the transaction.
    auto guarded = [id, rank](QString status, QSemaphore* hold) {
        return [id, rank, status, hold](DatabaseSession& s) {
            const auto stored = s.getMessageById(id);
            if (hold)
                hold->acquire(); // a later request is queued meanwhile
            // The read and the write share one transaction, so nothing can change the row between
            // them. Here "read" (4) passes over the stored "sent" (2), then "delivered" (3) finds
            // "read" (4) and gives up.
            if (stored && rank(stored->status) >= rank(status))
                return false;
            s.updateMessageStatus(id, status, DateTime::nowUtc());
            return true;
        };
    };
    // Starts at 0, so the first transaction waits after its read until release(). The release must
    // come after both requests are made and before the first is awaited, or the test would hang.
    // Were the two interleaved, the second would see "sent" and write "delivered".
    QSemaphore hold;
    auto first = db().transaction(guarded(QStringLiteral("read"), &hold));
    auto second = db().transaction(guarded(QStringLiteral("delivered"), nullptr));
    hold.release();
    EXPECT_TRUE(yorv::test::runTask(std::move(first)));
    EXPECT_FALSE(yorv::test::runTask(std::move(second)));
    const auto stored = await(db().getMessageById(id));
    EXPECT_EQ(stored->status, QStringLiteral("read"));
    EXPECT_TRUE(stored->readAt.has_value());
    EXPECT_FALSE(stored->deliveredAt.has_value());
}

// After a large read the page cache holds the pages read; giving memory back
// empties what is not in use, and the store reads on as before.
TEST_F(QueriesTest, ReleasingMemoryEmptiesThePageCacheAndKeepsTheRows)
{
    const QString chat = uuid();
    // 3,000 rows of 200 characters make 600,000 bytes of content alone, above the 524,288 bytes
    // the cache must exceed below.
    constexpr int kRows = 3000;
    const auto fill = [chat, this](DatabaseSession& s) {
        for (int i = 0; i < kRows; ++i)
            s.insert(db().messages, textMessage(uuid(), chat, peer, i, QString(200, QLatin1Char('x'))));
    };
    await(db().transaction(fill));
    EXPECT_EQ(await(db().getMessagesForChat(chat, kRows)).size(), kRows);
    const auto cacheBytes = [](DatabaseSession& s) { return s.cacheBytes(); };
    const qint64 before = await(db().run(cacheBytes));
    // Without a well-filled cache the comparisons with half of it would prove nothing, so the test
    // stops here.
    ASSERT_GT(before, 512 * 1024);

    const AppDatabase::MemoryReleased released = await(db().releaseMemory());

    EXPECT_GT(released.cacheBytes, before / 2);
#if defined(__GLIBC__)
    // Checked under glibc alone; on other platforms the flag's value is left open.
    EXPECT_TRUE(released.heapTrimmed); // the freed cache pages went back too
#endif
    // The size must be taken before the rows are read again, because that read fills the cache
    // once more.
    EXPECT_LT(await(db().run(cacheBytes)), before / 2);
    EXPECT_EQ(await(db().getMessagesForChat(chat, kRows)).size(), kRows);
}

// A burst of commits leaves its log beside the file past SQLite's usual
// 1,000 pages, without stopping to copy it over; giving memory back after
// the burst copies it, and every row reads on as before.
TEST_F(QueriesTest, ABurstsLogGoesIntoTheFileWhenMemoryIsGivenBack)
{
    const QString chat = uuid();
    // 1,500 rows of 3,000 characters are 4.5 MB of text. With 4,096-byte pages, for example, that
    // is about 1,100 pages before row overhead and indexes.
    constexpr int kCommits = 60;
    constexpr int kRowsPerCommit = 25;
    for (int commit = 0; commit < kCommits; ++commit) {
        const auto fill = [chat, commit, this](DatabaseSession& s) {
            // Sequence numbers run on from one commit to the next, without repeats: commit 2 with
            // i = 3 gives 53.
            for (int i = 0; i < kRowsPerCommit; ++i)
                s.insert(db().messages, textMessage(uuid(), chat, peer, commit * kRowsPerCommit + i,
                                                    QString(3000, QLatin1Char('x'))));
        };
        await(db().transaction(fill));
    }
    // Asked of the database because the size can differ; it is the divisor below, so it must not
    // be 0.
    const qint64 pageSize = await(db().customSelect(QStringLiteral("PRAGMA page_size"))).value(0).value(0).toInt64();
    ASSERT_GT(pageSize, 0);
    // A slight overcount, as the log file has a header of its own and 24 bytes before each page.
    const qint64 logPages = QFileInfo(path() + QStringLiteral("-wal")).size() / pageSize;
    // SQLite's usual automatic checkpoint lets the log start over at about 1,000 pages, which
    // would keep the file near that size. A larger file shows that no such restart took place.
    EXPECT_GT(logPages, 1100) << "a commit copied the log over on the way";
    // The 200 pages to spare leave room for the commit that crosses the threshold and for the
    // log's headers.
    EXPECT_LT(logPages, DatabaseSession::kLogPagesBeforeCheckpoint + 200);

    const AppDatabase::MemoryReleased released = await(db().releaseMemory());

    EXPECT_GT(released.logPages, 1000);
    // Nothing is left to copy: the log is written from its start again.
    const QueryRow after = await(db().customSelect(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"))).value(0);
    EXPECT_EQ(after.value(0).toInt64(), 0) << "the checkpoint was held up";
    EXPECT_EQ(after.value(1).toInt64(), after.value(2).toInt64()) << "pages of the log were left uncopied";
    // The limit is one above the number of rows written, so a surplus row would show up too.
    EXPECT_EQ(await(db().getMessagesForChat(chat, kCommits * kRowsPerCommit + 1)).size(), kCommits * kRowsPerCommit);
}

// The words shown to the user follow the primary result code, also when
// SQLite reports an extended one (the store turns them on).
TEST(DatabaseExceptionReason, ExtendedCodesReadAsTheirPrimaryCode)
{
    // An extended code carries its primary code in the low 8 bits: SQLITE_IOERR_WRITE is 778, and
    // 778 & 255 is 10, SQLITE_IOERR. The table mixes plain and extended codes that share one
    // wording. A constraint failure has no wording of its own and falls back to the exception's
    // message.
    const struct {
        int code;
        const char* words;
    } cases[] = {
        {SQLITE_BUSY, "the database is in use by another program"},
        {SQLITE_BUSY_SNAPSHOT, "the database is in use by another program"},
        {SQLITE_LOCKED_SHAREDCACHE, "the database is in use by another program"},
        {SQLITE_FULL, "the disk is full"},
        {SQLITE_READONLY_DBMOVED, "the database cannot be written"},
        {SQLITE_CANTOPEN_ISDIR, "the database cannot be written"},
        {SQLITE_IOERR_WRITE, "the disk could not be read or written"},
        {SQLITE_IOERR_FSYNC, "the disk could not be read or written"},
        {SQLITE_CORRUPT_INDEX, "the database file is damaged"},
        {SQLITE_NOTADB, "the database file is damaged"},
        {SQLITE_CONSTRAINT_UNIQUE, "its own message"},
    };
    for (const auto& c : cases) {
        // The same, possibly extended, code is given for both numbers, so the exception has to
        // reduce it to the primary one by itself.
        const DatabaseException error(QStringLiteral("its own message"), c.code, c.code);
        EXPECT_EQ(error.reasonForUser(), QString::fromLatin1(c.words)) << c.code;
    }
}
