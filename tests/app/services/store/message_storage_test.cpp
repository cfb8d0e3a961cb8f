#include "tests/app/services/store/store_fixture.h"

#include <QCoroTask>
#include <QDateTime>
#include <QRandomGenerator>

#include <functional>
#include <vector>

using yorv::test::runTask;
using yorv::test::StoreFixture;
using yorv::test::waitUntil;

namespace {

class MessageStorageTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        chatId = newId();
        me = newId();
        peer = newId();
        makeChat(chatId);
        makeCurrentUser(me);
    }

    MessageModel incoming(const QString& content = QStringLiteral("hello"),
                          MessageType type = MessageType::text)
    {
        MessageModel model;
        model.id = newId();
        model.conversationId = chatId;
        model.senderId = peer;
        model.content = content;
        model.type = type;
        model.createdAt = QDateTime::currentDateTime();
        model.updatedAt = model.createdAt;
        return model;
    }

    Chat chat() { return *runTask(service->getChatById(chatId)); }
    Message stored(const QString& id) { return *runTask(service->getMessageById(id)); }

    QString chatId;
    QString me;
    QString peer;
};

TEST_F(MessageStorageTest, IncomingMessageStoresRowPreviewAndUnreadCountTogether)
{
    MessageModel model = incoming();
    model.encryptionMetadata = QJsonObject{{"iv", "bm9uY2U="}, {"authTag", QJsonValue::Null}};
    model.isEncrypted = true;
    runTask(service->insertMessage(model, QDateTime::currentDateTimeUtc()));

    const Message row = stored(model.id);
    EXPECT_EQ(row.status, QStringLiteral("delivered"));
    EXPECT_EQ(row.type, QStringLiteral("text"));
    EXPECT_EQ(row.reactions, QStringLiteral("{}"));
    EXPECT_EQ(row.iv, QStringLiteral("bm9uY2U="));
    EXPECT_FALSE(row.authTag); // JSON null counts as absent
    EXPECT_TRUE(row.isEncrypted);
    EXPECT_TRUE(row.createdAt.isUtc());
    ASSERT_TRUE(row.serverTimestamp);
    EXPECT_TRUE(row.serverTimestamp->isUtc());
    EXPECT_GT(row.sequenceNumber, 0);

    const Chat after = chat();
    EXPECT_EQ(after.lastMessageId, model.id);
    EXPECT_EQ(after.lastMessageText, QStringLiteral("hello"));
    EXPECT_EQ(after.lastMessageSenderId, peer);
    EXPECT_EQ(after.unreadCount, 1);
    EXPECT_TRUE(logged(QStringLiteral("✅ Message inserted with proper chat updates: ") + model.id));
}

TEST_F(MessageStorageTest, OwnMessageAndConversationOnScreenAreNotCountedUnread)
{
    MessageModel own = incoming();
    own.senderId = me;
    runTask(service->insertMessage(own, std::nullopt));
    EXPECT_EQ(chat().unreadCount, 0);
    EXPECT_TRUE(sentReadStatus.isEmpty());

    ActiveChatManager::instance().setActiveChatId(chatId);
    runTask(service->insertMessage(incoming(), std::nullopt));
    const Chat onScreen = chat();
    EXPECT_EQ(onScreen.unreadCount, 0);
    EXPECT_TRUE(onScreen.lastOpenedAt);
    // The backend read-status row went out after the commit.
    EXPECT_EQ(sentReadStatus, QStringList{chatId});

    ActiveChatManager::instance().clearActiveChatIdIf(chatId);
    runTask(service->insertMessage(incoming(), std::nullopt));
    EXPECT_EQ(chat().unreadCount, 1);
}

// The conversation screen's marking and an arrival in the conversation on
// screen: each logs the call and its count once, and sends one read row.
TEST_F(MessageStorageTest, MarkingAConversationReadLogsEachLineOnce)
{
    const struct {
        const char* path;
        std::function<void()> mark;
    } paths[] = {
        {"the service's marking", [this] { runTask(service->markChatAsRead(chatId)); }},
        {"an arrival on screen",
         [this] {
             ActiveChatManager::instance().setActiveChatId(chatId);
             runTask(service->insertMessage(incoming(), std::nullopt));
             ActiveChatManager::instance().clearActiveChatIdIf(chatId);
         }},
    };
    const QString called = QStringLiteral("🗄️ DATABASE: markChatAsRead called for chat: ") + chatId;
    const QString updated = QStringLiteral("✅ DATABASE: Updated 1 rows - unread count set to 0 for chat: ") + chatId;
    for (const auto& path : paths) {
        SCOPED_TRACE(path.path);
        runTask(service->insertMessage(incoming(), std::nullopt));
        ASSERT_EQ(chat().unreadCount, 1);
        {
            QMutexLocker lock(&logMutex);
            logLines.clear();
        }
        sentReadStatus.clear();
        path.mark();
        EXPECT_EQ(chat().unreadCount, 0);
        EXPECT_EQ(loggedCount(called), 1);
        EXPECT_EQ(loggedCount(updated), 1);
        EXPECT_EQ(sentReadStatus, QStringList{chatId});
    }
}

TEST_F(MessageStorageTest, StoringTheSameMessageTwiceCountsOnce)
{
    const MessageModel model = incoming();
    runTask(service->insertMessageIfNotExists(model, std::nullopt));
    MessageModel again = model;
    again.content = QStringLiteral("changed");
    runTask(service->insertMessageIfNotExists(again, std::nullopt));

    EXPECT_EQ(countRows(QStringLiteral("messages")), 1);
    EXPECT_EQ(stored(model.id).content, QStringLiteral("hello"));
    EXPECT_EQ(chat().unreadCount, 1);
    EXPECT_EQ(chat().lastMessageText, QStringLiteral("hello"));
    EXPECT_TRUE(logged(QStringLiteral("✅ IDEMPOTENT: Message ") + model.id.left(8)
                       + QStringLiteral("... already exists, skipping insert")));
    // Without the duplicate rule the same store fails.
    EXPECT_THROW(yorv::test::runFailing(service->insertMessage(model, std::nullopt)), DatabaseException);
}

TEST_F(MessageStorageTest, FailureInsideTheTransactionRollsEverythingBack)
{
    const MessageModel first = incoming(QStringLiteral("first"));
    runTask(service->insertMessage(first, std::nullopt));
    // The unread count is the transaction's last statement: refuse it.
    runTask(database->customStatement(QStringLiteral(
        "CREATE TRIGGER refuse_unread BEFORE UPDATE OF unread_count ON chats "
        "BEGIN SELECT RAISE(ABORT, 'unread count refused'); END;")));

    const MessageModel second = incoming(QStringLiteral("second"));
    EXPECT_THROW(yorv::test::runFailing(service->insertMessage(second, std::nullopt)), DatabaseException);
    EXPECT_FALSE(runTask(service->getMessageById(second.id)));
    const Chat after = chat();
    EXPECT_EQ(after.lastMessageId, first.id);
    EXPECT_EQ(after.lastMessageText, QStringLiteral("first"));
    EXPECT_EQ(after.unreadCount, 1);
    EXPECT_TRUE(loggedCount(QStringLiteral("❌ insertMessage: FATAL ERROR inserting message ") + second.id) == 1);
}

// A catch-up stores many messages in one transaction, yet each one on its
// own terms: in order, once, and a bad one costs only itself.
TEST_F(MessageStorageTest, ABatchOfIncomingMessagesIsStoredInOrderEachOnItsOwnTerms)
{
    const MessageModel already = incoming(QStringLiteral("stored before"));
    runTask(service->insertMessageIfNotExists(already, std::nullopt));
    const int unreadBefore = chat().unreadCount;

    struct Case {
        const char* name;
        MessageModel message;
        IncomingStoreOutcome expected;
    };
    MessageModel badMetadata = incoming(QStringLiteral("bad metadata"));
    badMetadata.encryptionMetadata = QJsonObject{{"iv", 12}};
    MessageModel refusedByStore = incoming(QStringLiteral("refused"));
    refusedByStore.conversationId = QStringLiteral("no-such-chat");
    MessageModel own = incoming(QStringLiteral("own"));
    own.senderId = me;
    // A trigger stands for any rule of the store that one row breaks.
    runTask(database->customStatement(QStringLiteral(
        "CREATE TRIGGER refuse_unknown_chat BEFORE INSERT ON messages "
        "WHEN NEW.conversation_id = 'no-such-chat' BEGIN SELECT RAISE(ABORT, 'unknown chat'); END;")));
    const QList<Case> cases = {
        {"first", incoming(QStringLiteral("one")), IncomingStoreOutcome::stored},
        {"already stored", already, IncomingStoreOutcome::alreadyStored},
        {"metadata that is not text", badMetadata, IncomingStoreOutcome::failed},
        {"second", incoming(QStringLiteral("two")), IncomingStoreOutcome::stored},
        {"refused by the store", refusedByStore, IncomingStoreOutcome::failed},
        {"own message", own, IncomingStoreOutcome::stored},
        {"last", incoming(QStringLiteral("three")), IncomingStoreOutcome::stored},
    };
    QList<IncomingMessage> batch;
    for (const Case& c : cases)
        batch.append(IncomingMessage{c.message, QDateTime::currentDateTimeUtc()});
    const QList<IncomingStoreOutcome> outcomes = runTask(service->insertMessagesIfNotExist(batch));
    ASSERT_EQ(outcomes.size(), cases.size());
    qint64 lastSequence = 0;
    for (qsizetype i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases.at(i).name);
        EXPECT_EQ(outcomes.at(i), cases.at(i).expected);
        const std::optional<Message> row = runTask(service->getMessageById(cases.at(i).message.id));
        EXPECT_EQ(row.has_value(), cases.at(i).expected != IncomingStoreOutcome::failed);
        if (cases.at(i).expected != IncomingStoreOutcome::stored)
            continue;
        EXPECT_EQ(row->content, cases.at(i).message.content);
        EXPECT_GT(row->sequenceNumber, lastSequence) << "numbered out of order";
        lastSequence = row->sequenceNumber;
    }
    EXPECT_EQ(stored(already.id).content, QStringLiteral("stored before"));
    const Chat after = chat();
    EXPECT_EQ(after.lastMessageText, QStringLiteral("three"));
    EXPECT_EQ(after.unreadCount, unreadBefore + 3) << "own and failed messages are not counted";
    EXPECT_EQ(loggedCount(QStringLiteral("❌ insertMessageIfNotExists: failed to store message ")), 2);

    // With the conversation on screen the batch marks it read once.
    ActiveChatManager::instance().setActiveChatId(chatId);
    QList<IncomingMessage> onScreen;
    for (int i = 0; i < 3; ++i)
        onScreen.append(IncomingMessage{incoming(QStringLiteral("seen %1").arg(i)), std::nullopt});
    runTask(service->insertMessagesIfNotExist(onScreen));
    EXPECT_EQ(chat().unreadCount, 0);
    EXPECT_EQ(sentReadStatus, QStringList{chatId});
}

TEST_F(MessageStorageTest, PreviewTexts)
{
    struct Case {
        QString content;
        MessageType type;
        QString preview;
    };
    const QString hundred(100, QLatin1Char('a'));
    // An emoji across the cut is kept whole rather than split in two.
    const QString emojiAtCut = QString(99, QLatin1Char('b')) + QStringLiteral("😀") + QStringLiteral("tail");
    const QList<Case> cases = {
        {hundred, MessageType::text, hundred},
        {hundred + QStringLiteral("b"), MessageType::text, hundred + QStringLiteral("...")},
        {emojiAtCut, MessageType::text, QString(99, QLatin1Char('b')) + QStringLiteral("...")},
        {QString(), MessageType::image, QStringLiteral("📸 Photo")},
        {QStringLiteral("caption"), MessageType::image, QStringLiteral("caption")},
        {QStringLiteral("spoken words"), MessageType::voice, QStringLiteral("🎵 Voice message")},
        {QString(), MessageType::video, QStringLiteral("🎬 Video")},
        {QString(), MessageType::audio, QStringLiteral("🎵 Audio")},
        {QString(), MessageType::document, QStringLiteral("📄 Document")},
        {QString(), MessageType::location, QStringLiteral("📎 Attachment")},
    };
    for (const Case& c : cases) {
        runTask(service->insertMessage(incoming(c.content, c.type), std::nullopt));
        EXPECT_EQ(chat().lastMessageText, c.preview) << c.preview.toStdString();
    }
}

TEST_F(MessageStorageTest, UnreadableJsonColumnsDoNotLoseTheMessage)
{
    MessageModel voice = incoming(QString(), MessageType::voice);
    // Numbers separated by commas are kept as they came; readers take both forms.
    voice.waveformData = QStringLiteral("0.1, 0.5,1.0");
    voice.videoDimensions = QStringLiteral("{not json");
    runTask(service->insertMessage(voice, std::nullopt));
    const Message row = stored(voice.id);
    EXPECT_EQ(row.waveformData, QStringLiteral("0.1, 0.5,1.0"));
    EXPECT_FALSE(row.videoDimensions);
    EXPECT_EQ(row.status, QStringLiteral("delivered"));

    MessageModel badMetadata = incoming();
    badMetadata.encryptionMetadata = QJsonObject{{"iv", 12}};
    EXPECT_THROW(yorv::test::runFailing(service->insertMessage(badMetadata, std::nullopt)), std::runtime_error);
    EXPECT_FALSE(runTask(service->getMessageById(badMetadata.id)));
}

TEST_F(MessageStorageTest, OutgoingTextIsStoredAsSendingAndReturnedAsWritten)
{
    const QString id = newId();
    const Message sent = runTask(service->sendTextMessage(chatId, QStringLiteral("hi there"), id, me));
    EXPECT_EQ(sent, stored(id));
    EXPECT_EQ(sent.status, QStringLiteral("sending"));
    EXPECT_EQ(sent.encryptionStatus, QStringLiteral("none"));
    const Chat after = chat();
    EXPECT_EQ(after.lastMessageStatus, QStringLiteral("sending"));
    EXPECT_EQ(after.lastMessageText, QStringLiteral("hi there"));
    EXPECT_EQ(after.unreadCount, 0); // the user's own message

    // Someone else's id as sender counts unread; with no current user nothing does.
    runTask(service->sendTextMessage(chatId, QStringLiteral("x"), newId(), peer));
    EXPECT_EQ(chat().unreadCount, 1);
    runTask(database->customStatement(QStringLiteral("UPDATE users SET is_current_user = 0")));
    runTask(service->sendTextMessage(chatId, QStringLiteral("y"), newId(), peer));
    EXPECT_EQ(chat().unreadCount, 1);
    EXPECT_EQ(loggedCount(QStringLiteral("⚠️ UNREAD: getCurrentUser() returned NULL")), 1);
}

TEST_F(MessageStorageTest, SequenceNumbersRiseAndFollowTheStoredCounter)
{
    const qint64 first = service->getNextSequenceNumber();
    const qint64 second = service->getNextSequenceNumber();
    EXPECT_GT(second, first);
    EXPECT_GE(first, QDateTime::currentMSecsSinceEpoch() - 60000);
    // Written ahead: the stored counter covers every number handed out.
    EXPECT_GE(preferences->getInt(QStringLiteral("last_message_sequence_number")), second);

    // The clock behind the stored counter: the counter plus one.
    const qint64 ahead = QDateTime::currentMSecsSinceEpoch() + 3600000;
    preferences->setInt(QStringLiteral("last_message_sequence_number"), ahead);
    DatabaseService fresh(*database);
    EXPECT_EQ(fresh.getNextSequenceNumber(), ahead + 1);
}

QCoro::Task<void> requestStatus(DatabaseService* service, QString id, QString status, int* done)
{
    const std::optional<QDateTime> noTime;
    co_await service->updateMessageStatus(id, status, noTime);
    ++*done;
}

TEST_F(MessageStorageTest, StatusMovesForwardOnlyUnderRacingUpdates)
{
    const QStringList statuses = {"sending", "sent", "delivered", "read", "failed", "pending"};
    for (int round = 0; round < 5; ++round) {
        const QString id = newId();
        runTask(service->sendTextMessage(chatId, QStringLiteral("race"), id, me));
        // Every request starts before any has finished, in a shuffled order.
        QStringList order;
        for (int copy = 0; copy < 4; ++copy)
            order.append(statuses);
        for (qsizetype i = order.size() - 1; i > 0; --i)
            order.swapItemsAt(i, QRandomGenerator::global()->bounded(i + 1));
        int done = 0;
        std::vector<QCoro::Task<void>> running;
        for (const QString& status : std::as_const(order))
            running.push_back(requestStatus(service.get(), id, status, &done));
        ASSERT_TRUE(waitUntil([&] { return done == order.size(); }));

        const Message row = stored(id);
        EXPECT_EQ(row.status, QStringLiteral("read"));
        ASSERT_TRUE(row.readAt);
        EXPECT_TRUE(row.readAt->isUtc());
        EXPECT_EQ(chat().lastMessageStatus, QStringLiteral("read"));
    }
}

TEST_F(MessageStorageTest, StatusGuardWritesOnlyHigherRanks)
{
    const QString id = newId();
    runTask(service->sendTextMessage(chatId, QStringLiteral("x"), id, me));
    runTask(service->updateMessageStatus(id, QStringLiteral("failed")));
    EXPECT_EQ(stored(id).status, QStringLiteral("sending"));

    const QDateTime deliveredAt = QDateTime::currentDateTimeUtc().addSecs(-5);
    runTask(service->updateMessageStatus(id, QStringLiteral("delivered"), deliveredAt));
    const Message delivered = stored(id);
    EXPECT_EQ(delivered.status, QStringLiteral("delivered"));
    EXPECT_EQ(delivered.deliveredAt->millisecondsSinceEpoch(), deliveredAt.toMSecsSinceEpoch());

    runTask(service->updateMessageStatus(id, QStringLiteral("sent")));
    runTask(service->updateMessageStatus(id, QStringLiteral("delivered")));
    EXPECT_EQ(stored(id), delivered); // neither lower nor equal rewrites

    runTask(service->updateMessageStatus(newId(), QStringLiteral("read"))); // not stored: nothing
    runTask(service->updateMessageStatus(id, QStringLiteral("failed")));
    EXPECT_EQ(stored(id), delivered); // rank 0 never replaces a stored status
}

TEST_F(MessageStorageTest, QueriesOverMessages)
{
    const QString older = newId();
    const QString newer = newId();
    runTask(service->sendTextMessage(chatId, QStringLiteral("older"), older, me));
    runTask(service->sendTextMessage(chatId, QStringLiteral("newer"), newer, me));
    runTask(service->updateMessageStatus(older, QStringLiteral("sent")));
    runTask(service->updateMessageStatus(newer, QStringLiteral("delivered")));
    runTask(service->insertMessage(incoming(), std::nullopt)); // the peer's, delivered

    const QList<Message> needing = runTask(service->getSentMessagesNeedingStatusUpdate(me));
    ASSERT_EQ(needing.size(), 2);
    const QList<Message> latest = runTask(service->getMessagesForChat(chatId, 2));
    ASSERT_EQ(latest.size(), 2);
    EXPECT_GE(latest.at(0).sequenceNumber, latest.at(1).sequenceNumber);
    EXPECT_TRUE(runTask(service->getLatestMessage()));

    const QDateTime server = QDateTime::currentDateTimeUtc();
    runTask(service->updateMessageServerTimestamp(older, server));
    EXPECT_EQ(stored(older).serverTimestamp->millisecondsSinceEpoch(), server.toMSecsSinceEpoch());
}

} // namespace
