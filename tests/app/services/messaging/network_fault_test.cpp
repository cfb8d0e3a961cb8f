// The engine against the local backend going away and coming back: nothing
// a peer sent is lost and no mark stays behind.
#include "messaging_backend_fixture.h"
#include "messaging_test_support.h"

#include "platform/app_folders.h"
#include "platform/secure_storage.h"
#include "plugins/secure_storage/in_memory_secure_storage.h"
#include "services/identity/crypto_primitives.h"
#include "services/identity/supabase_query_service.h"
#include "services/messaging/message_service.h"
#include "services/messaging/message_service_context.h"
#include "services/messaging/status_retry_queue_service.h"
#include "utils/logger.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>

using yorv::test::runTask;
using yorv::test::waitUntil;
using namespace std::chrono_literals;

namespace {

class NetworkFaultTest : public yorv::test::TwoAccountEngineFixture {
protected:
    void SetUp() override
    {
        TwoAccountEngineFixture::SetUp();
        if (HasFatalFailure())
            return;
        context->currentUserId = [this]() { return signedIn ? std::optional<QString>(accounts.b.id) : std::nullopt; };
    }

    // A's text to B, encrypted as A's client would.
    // createdAt: the row's creation time; the backend's clock when invalid.
    QJsonObject encryptedRowFromA(const QString& id, const QString& text, const QDateTime& createdAt = {})
    {
        QJsonObject row = keys.sealFromA(text);
        row.insert(QStringLiteral("id"), id);
        row.insert(QStringLiteral("content"), QString());
        row.insert(QStringLiteral("is_encrypted"), true);
        row.insert(QStringLiteral("message_type"), QStringLiteral("text"));
        row.insert(QStringLiteral("status"), QStringLiteral("sent"));
        if (createdAt.isValid())
            row.insert(QStringLiteral("created_at"), createdAt.toUTC().toString(Qt::ISODateWithMs));
        return accounts.insertAsA(row);
    }

    std::optional<Message> stored(const QString& id) { return runTask(database->getMessageById(id)); }

    bool signedIn = true;
};

} // namespace

TEST_F(NetworkFaultTest, KeyFetchWithoutAnswerLeavesTheMessageForTheNextSync)
{
    const QString id = Uuid::generateV4();
    const QJsonObject row = encryptedRowFromA(id, QStringLiteral("hello over a flaky line"));
    ASSERT_FALSE(row.isEmpty());

    // The sender's key cannot be fetched: the backend is gone.
    accounts.backend.stop();
    runTask(engine->handleIncomingMessage(row));
    EXPECT_FALSE(stored(id)) << "a network fault must not store the placeholder";

    // Back again: the next synchronisation takes the row up and reads it.
    ASSERT_TRUE(accounts.backend.restartOnSamePort()) << accounts.backend.errorText().toStdString();
    EXPECT_TRUE(runTask(engine->syncMessages()));
    const std::optional<Message> message = stored(id);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->content.value_or(QString()), QStringLiteral("hello over a flaky line"));
    EXPECT_TRUE(waitUntil([&] { return accounts.backendStatus(id) == QLatin1String("delivered"); }, std::chrono::milliseconds(20000)));
}

TEST_F(NetworkFaultTest, TagThatFailsUnderTheFetchedKeyStoresThePlaceholder)
{
    const QString id = Uuid::generateV4();
    QJsonObject row = encryptedRowFromA(id, QStringLiteral("tampered"));
    ASSERT_FALSE(row.isEmpty());
    // A different text under the same nonce: the tag no longer verifies.
    const QString forged = CryptoPrimitives::toBase64(QByteArray(40, 'x'));
    row.insert(QStringLiteral("encrypted_content"), forged);
    runTask(engine->handleIncomingMessage(row));
    const std::optional<Message> message = stored(id);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->content.value_or(QString()), QStringLiteral("🔐 Message encrypted - refresh keys needed"));
}

TEST_F(NetworkFaultTest, RowSeenWithoutSignedInAccountIsTakenUpLater)
{
    const QString id = Uuid::generateV4();
    const QJsonObject row = accounts.insertAsA({{QStringLiteral("id"), id},
                                                {QStringLiteral("content"), QStringLiteral("plain")},
                                                {QStringLiteral("message_type"), QStringLiteral("text")}});
    signedIn = false;
    runTask(engine->handleIncomingMessage(row));
    EXPECT_FALSE(stored(id));
    signedIn = true;
    runTask(engine->handleIncomingMessage(row));
    ASSERT_TRUE(stored(id)) << "the processed mark of the first attempt was kept";
}

TEST_F(NetworkFaultTest, DeliveryMarkThatFailedReachesTheSenderAfterTheBackendReturns)
{
    const QString id = Uuid::generateV4();
    ASSERT_FALSE(accounts.insertAsA({{QStringLiteral("id"), id},
                                     {QStringLiteral("content"), QStringLiteral("ack me")},
                                     {QStringLiteral("message_type"), QStringLiteral("text")}})
                     .isEmpty());
    storeMessage(id, QStringLiteral("delivered"), accounts.a.id, accounts.conversationId);

    accounts.backend.stop();
    EXPECT_TRUE(runTask(engine->statusManager().updateMessageStatus(id, QStringLiteral("delivered"),
                                                                    StatusUpdateSource::userAction)));
    // The debounced acknowledgement fails and is kept, not only logged.
    ASSERT_TRUE(waitUntil([&] { return retryRows().size() == 1; }, std::chrono::milliseconds(20000)));
    EXPECT_EQ(retryRows().first().value(QStringLiteral("target_status")).toText(), QStringLiteral("delivered"));

    ASSERT_TRUE(accounts.backend.restartOnSamePort()) << accounts.backend.errorText().toStdString();
    // Worked off as on reconnection; the entry is due 5 s after it was queued.
    EXPECT_TRUE(waitUntil([&] {
        runTask(retryQueue->processQueue());
        return accounts.backendStatus(id) == QLatin1String("delivered");
    }, std::chrono::milliseconds(60000)));
    EXPECT_TRUE(waitUntil([&] { return retryRows().isEmpty(); }, std::chrono::milliseconds(20000)));
}

TEST_F(NetworkFaultTest, StartWithoutBackendStillReceivesLiveMessagesLater)
{
    accounts.backend.stop();
    // The conversation list retries (2, 4, 8 s) and the join gets no answer:
    // the engine starts all the same.
    runTask(engine->initialize());
    ASSERT_TRUE(accounts.backend.restartOnSamePort()) << accounts.backend.errorText().toStdString();

    // A message sent while the channel was joining is caught up by the
    // synchronisation that follows the join...
    const QString probe = Uuid::generateV4();
    ASSERT_FALSE(accounts.insertAsA({{QStringLiteral("id"), probe},
                                     {QStringLiteral("content"), QStringLiteral("probe")},
                                     {QStringLiteral("message_type"), QStringLiteral("text")}})
                     .isEmpty());
    ASSERT_TRUE(waitUntil([&] { return stored(probe).has_value(); }, std::chrono::milliseconds(60000)));
    // ...and one sent now arrives live: no synchronisation runs before the
    // heartbeat's, far later than this wait.
    const QString live = Uuid::generateV4();
    ASSERT_FALSE(accounts.insertAsA({{QStringLiteral("id"), live},
                                     {QStringLiteral("content"), QStringLiteral("live after the outage")},
                                     {QStringLiteral("message_type"), QStringLiteral("text")}})
                     .isEmpty());
    EXPECT_TRUE(waitUntil([&] { return stored(live).has_value(); }, std::chrono::milliseconds(20000)));
}

namespace {

// Catch-ups of many rows: stored in batches, yet each row on its own terms.
class CatchUpTest : public NetworkFaultTest {
protected:
    // Counts log lines that contain all of the words.
    int logged(const QStringList& words) const
    {
        int n = 0;
        for (const QString& line : m_log)
            n += std::all_of(words.cbegin(), words.cend(), [&](const QString& w) { return line.contains(w); }) ? 1 : 0;
        return n;
    }
    void SetUp() override
    {
        NetworkFaultTest::SetUp();
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) { m_log.append(entry.message); });
    }
    void TearDown() override
    {
        Logger::setDeveloperLogSink({});
        NetworkFaultTest::TearDown();
    }

private:
    QStringList m_log;
};

} // namespace

TEST_F(CatchUpTest, ManyRowsAreStoredOnceInOrderAndABadRowCostsOnlyItself)
{
    // More rows than one batch holds, a forged one and one the store refuses
    // in the middle, each with its own creation time.
    constexpr int kRows = 230;
    const QDateTime base = QDateTime::currentDateTimeUtc().addSecs(-30);
    QStringList ids;
    QString forgedId;
    QString refusedId;
    for (int i = 0; i < kRows; ++i) {
        const QString id = Uuid::generateV4();
        QJsonObject row = encryptedRowFromA(id, QStringLiteral("catch-up %1").arg(i), base.addMSecs(i * 10));
        ASSERT_FALSE(row.isEmpty());
        ids.append(id);
        if (i == 117)
            forgedId = id;
        if (i == 118)
            refusedId = id;
    }
    // Forged: the tag fails under the fetched key. Refused: its nonce is a
    // number, which the store will not keep as text.
    ASSERT_TRUE(accounts.updateAsA(forgedId, {{QStringLiteral("encrypted_content"),
                                               CryptoPrimitives::toBase64(QByteArray(40, 'x'))}}));
    ASSERT_TRUE(accounts.updateAsA(refusedId, {{QStringLiteral("encryption_metadata"),
                                                QJsonObject{{QStringLiteral("encrypted"), QStringLiteral("eA==")},
                                                            {QStringLiteral("iv"), 5}}}}));

    ASSERT_TRUE(runTask(engine->syncMessages()));
    qint64 lastSequence = 0;
    int storedRows = 0;
    for (int i = 0; i < kRows; ++i) {
        SCOPED_TRACE(i);
        const std::optional<Message> message = stored(ids.at(i));
        if (ids.at(i) == refusedId) {
            EXPECT_FALSE(message);
            continue;
        }
        ASSERT_TRUE(message);
        ++storedRows;
        const QString expected = ids.at(i) == forgedId ? QStringLiteral("🔐 Message encrypted - refresh keys needed")
                                                       : QStringLiteral("catch-up %1").arg(i);
        EXPECT_EQ(message->content.value_or(QString()), expected);
        EXPECT_GT(message->sequenceNumber, lastSequence) << "stored out of order";
        lastSequence = message->sequenceNumber;
    }
    EXPECT_EQ(storedRows, kRows - 1);
    const std::optional<Chat> chat = runTask(database->getDirectChatWithUser(accounts.a.id));
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->unreadCount, kRows - 1);
    EXPECT_EQ(chat->lastMessageText.value_or(QString()), QStringLiteral("catch-up %1").arg(kRows - 1));
    // Every stored row is acknowledged to its sender.
    EXPECT_TRUE(waitUntil([&] { return accounts.backendStatus(ids.last()) == QLatin1String("delivered"); },
                          std::chrono::milliseconds(30000)));

    // The refused row's mark was released: the next synchronisation tries it
    // again, and leaves every stored row alone.
    EXPECT_EQ(logged({QStringLiteral("failed to store message"), refusedId}), 1);
    ASSERT_TRUE(runTask(engine->syncMessages()));
    EXPECT_EQ(logged({QStringLiteral("failed to store message"), refusedId}), 2);
    EXPECT_EQ(logged({QStringLiteral("Message inserted with proper chat updates")}), kRows - 1);
    EXPECT_EQ(runTask(database->getDirectChatWithUser(accounts.a.id))->unreadCount, kRows - 1);
}

// After every send the subscription is refreshed: each refresh joins a new
// channel under a name of its moment and leaves the one it replaced once the
// new one has joined. Over the same conversations, with the old channel
// joined throughout, no row can have passed; a refresh that covers a new
// conversation is followed by a synchronisation that does not hold the
// caller up.
TEST_F(CatchUpTest, EveryRefreshJoinsANewChannelAndANewConversationIsCaughtUpAfter)
{
    runTask(engine->initialize());
    const QString first = engine->channelTopic();
    ASSERT_FALSE(first.isEmpty());
    const auto messageChannels = [&] {
        int n = 0;
        for (const auto& channel : accounts.b.client->realtime().channels())
            n += channel->topic().contains(QStringLiteral("messages_") + accounts.b.id) ? 1 : 0;
        return n;
    };
    runTask(engine->refreshConversationSubscription());
    const QString second = engine->channelTopic();
    EXPECT_NE(second, first);
    const QRegularExpression named(QStringLiteral("messages_%1_\\d{13}$").arg(accounts.b.id));
    EXPECT_TRUE(named.match(second).hasMatch()) << second.toStdString();
    EXPECT_EQ(logged({QStringLiteral("✅ Message subscription refreshed with 1 conversations")}), 1);
    EXPECT_EQ(logged({QStringLiteral("✅ Message subscription already covers")}), 0);
    EXPECT_FALSE(engine->catchingUpAfterResubscription());
    EXPECT_TRUE(waitUntil([&] { return messageChannels() == 1; })) << messageChannels();

    // A new conversation: the refresh joins a channel that covers it, and a
    // message in it arrives live.
    const QJsonObject conversationRow{{QStringLiteral("is_group"), false}};
    auto created = runTask(accounts.a.client->from(QStringLiteral("conversations"))
                               .insert(conversationRow)
                               .select(QStringLiteral("id"))
                               .single()
                               .execute());
    ASSERT_TRUE(created.ok()) << created.error().toString().toStdString();
    const QString conversation = created->object().value(QStringLiteral("id")).toString();
    QJsonArray members;
    for (const QString& user : {accounts.a.id, accounts.b.id})
        members.append(QJsonObject{{QStringLiteral("conversation_id"), conversation}, {QStringLiteral("user_id"), user}});
    auto joined = runTask(accounts.a.client->from(QStringLiteral("participants")).insert(members).execute());
    ASSERT_TRUE(joined.ok()) << joined.error().toString().toStdString();
    const int syncsBefore = logged({QStringLiteral("✅ Sync complete")});
    runTask(engine->refreshConversationSubscription());
    EXPECT_NE(engine->channelTopic(), second);
    EXPECT_TRUE(waitUntil([&] { return logged({QStringLiteral("✅ Sync complete")}) > syncsBefore; }));
    const QString live = Uuid::generateV4();
    ASSERT_FALSE(accounts.insertAsA({{QStringLiteral("id"), live},
                                     {QStringLiteral("conversation_id"), conversation},
                                     {QStringLiteral("content"), QStringLiteral("in the new conversation")},
                                     {QStringLiteral("message_type"), QStringLiteral("text")}})
                     .isEmpty());
    EXPECT_TRUE(waitUntil([&] { return stored(live).has_value(); }, std::chrono::milliseconds(20000)));
}
