/*
 * Runs B's message engine over a real store file against rows that A inserts on the local backend,
 * then checks the store, the backend's status column and the notifications. Rows reach the engine
 * on two paths: syncMessages() fetches them, or a test hands row objects to
 * handleIncomingMessage() and handleMessageStatusUpdate() as the realtime channel would.
 * Acknowledgements and some store changes may land after those calls return, so such results are
 * polled with waitUntil(). Process-wide state is involved (folder override, log sink, active chat,
 * registered services), so what a test sets there must be put back.
 */
#include "messaging_backend_fixture.h"
#include "messaging_test_support.h"

#include "platform/app_folders.h"
#include "platform/local_notifications.h"
#include "platform/platform_registry.h"
#include "services/avatars/avatar_sync_service.h"
#include "services/identity/encryption_service.h"
#include "services/messaging/message_service.h"
#include "services/messaging/message_service_context.h"
#include "services/messaging/status_retry_queue_service.h"
#include "services/notifications/notification_service.h"
#include "services/store/active_chat_manager.h"
#include "tests/support/test_client.h"
#include "utils/logger.h"

#include <QDirIterator>
#include <QMap>
#include <QMutex>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>

using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

// B's engine over a real store, against A's crafted rows on the local backend.
class PeerRowsTest : public yorv::test::MessagingStoreFixture {
protected:
    // The order matters: the base fixture creates the store, service and context that the rest
    // fills in, the backend must be up before B's id is known, and the engine comes last because
    // it is built from the finished service and context.
    void SetUp() override
    {
        MessagingStoreFixture::SetUp();
        ASSERT_TRUE(m_home.isValid());
        yorv::platform::AppFolders::setOverride(m_home.path());
        ASSERT_TRUE(accounts.start()) << accounts.error().toStdString();
        yorv::test::actAs(*context, accounts.b);
        const QString me = accounts.b.id;
        // Every ciphertext of these rows is the sender's bad one.
        context->decryptMessage = [](MessagingCipherText, QString, QString, QString) -> QCoro::Task<QString> {
            // The co_return after the throw is never reached, but it makes the lambda a coroutine.
            // The exception is therefore kept in the task and surfaces where the engine awaits it,
            // as a real decryption failure would, instead of flying out of the call itself.
            throw UnreadableCiphertext("AES-GCM authentication failed");
            co_return QString();
        };
        runTask(service->initializeCurrentUser(QStringLiteral("Bob"), std::nullopt, me, accounts.b.username));
        // Moves the sign-in a minute into the past, so that rows the test inserts from now on fall
        // inside the span that syncMessages() fetches.
        yorv::test::signedInSince(*context, me, std::chrono::minutes(1));
        engine = std::make_unique<MessageService>(*service, context, std::make_shared<StatusRetryQueueService>(service.get(), context));
    }
    // Takes things down in the reverse order of SetUp. The engine was built on a reference to the
    // database service, which the base TearDown destroys, so it has to go first.
    void TearDown() override
    {
        engine.reset();
        accounts.stop();
        yorv::platform::AppFolders::setOverride(QString());
        MessagingStoreFixture::TearDown();
    }

    yorv::test::TwoAccountBackend accounts;
    std::unique_ptr<MessageService> engine;

private:
    QTemporaryDir m_home;
};

} // namespace

// Four peer rows, each odd in its own way, go through one synchronisation: a malformed id is
// refused, while an unknown kind, an unreadable text and a file name with a path in it are stored
// in a harmless form.
TEST_F(PeerRowsTest, BadRowsAreRefusedOrTamedWithoutWritesOutside)
{
    // The version is the first digit of the third group: 1 in "11d1", where the ids from
    // generateV4() have a 4. The row is expected to be left out of the store for that alone.
    const QString badId = QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8"); // version 1
    const QString unknownKind = Uuid::generateV4();
    const QString undecryptable = Uuid::generateV4();
    const QString pathLike = Uuid::generateV4();
    accounts.insertAsA({{QStringLiteral("id"), badId}, {QStringLiteral("content"), QStringLiteral("x")}});
    accounts.insertAsA({{QStringLiteral("id"), unknownKind},
                        {QStringLiteral("content"), QStringLiteral("hi")},
                        {QStringLiteral("message_type"), QStringLiteral("hologram")},
                        {QStringLiteral("type"), QStringLiteral("hologram")}});
    // Carries both ciphertext and metadata, which the engine needs before it tries to decrypt at
    // all. The fixture's decryptMessage then fails, and the placeholder text is expected as the
    // content.
    accounts.insertAsA({{QStringLiteral("id"), undecryptable},
                        {QStringLiteral("is_encrypted"), true},
                        {QStringLiteral("encrypted_content"), QStringLiteral("bm90IGEgcmVhbCBjaXBoZXJ0ZXh0")},
                        {QStringLiteral("encryption_metadata"),
                         QJsonObject{{QStringLiteral("encrypted"), QStringLiteral("bm90")}, {QStringLiteral("iv"), QStringLiteral("AAAAAAAAAAAAAAAA")}}}});
    // Climbs out of a folder towards /tmp. The first eight characters of the fresh id go into the
    // name, so a file left by an earlier run does not upset the check that nothing was written
    // there.
    const QString evilName = QStringLiteral("../../../../tmp/yorv_evil_%1.txt").arg(pathLike.left(8));
    // The ".invalid" domain is reserved and never resolves, so this attachment cannot be
    // downloaded: the row is stored with the remote address still in mediaPath.
    accounts.insertAsA({{QStringLiteral("id"), pathLike},
                        {QStringLiteral("type"), QStringLiteral("document")},
                        {QStringLiteral("message_type"), QStringLiteral("document")},
                        {QStringLiteral("media_url"), QStringLiteral("https://example.invalid/x.enc")},
                        {QStringLiteral("original_filename"), evilName}});

    EXPECT_TRUE(runTask(engine->syncMessages()));

    EXPECT_FALSE(runTask(database->getMessageById(badId)));
    const std::optional<Message> kind = runTask(database->getMessageById(unknownKind));
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->type, QStringLiteral("text"));
    EXPECT_EQ(kind->content.value_or(QString()), QStringLiteral("hi"));

    const std::optional<Message> sealed = runTask(database->getMessageById(undecryptable));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->content.value_or(QString()), QStringLiteral("🔐 Message encrypted - refresh keys needed"));

    const std::optional<Message> document = runTask(database->getMessageById(pathLike));
    ASSERT_TRUE(document);
    // The directories are cut off and the last part stays:
    // "../../../../tmp/yorv_evil_1a2b3c4d.txt" becomes "yorv_evil_1a2b3c4d.txt".
    EXPECT_EQ(document->originalFilename.value_or(QString()), QStringLiteral("yorv_evil_%1.txt").arg(pathLike.left(8)));
    EXPECT_EQ(document->mediaPath.value_or(QString()), QStringLiteral("https://example.invalid/x.enc"));

    // Decryptable or not, stored rows are acknowledged; the unavailable
    // attachment is not.
    EXPECT_TRUE(waitUntil([&] { return accounts.backendStatus(unknownKind) == QLatin1String("delivered"); }));
    EXPECT_TRUE(waitUntil([&] { return accounts.backendStatus(undecryptable) == QLatin1String("delivered"); }));
    // Read once, without polling, after both text rows have been seen as delivered. The document's
    // row came in the same synchronisation and must still have the status it was sent with.
    EXPECT_EQ(accounts.backendStatus(pathLike), QStringLiteral("sent"));
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/yorv_evil_%1.txt").arg(pathLike.left(8))));

    // A second run takes up nothing twice.
    EXPECT_TRUE(runTask(engine->syncMessages()));
    const QList<QueryRow> count = runTask(database->customSelect(QStringLiteral("SELECT COUNT(*) AS n FROM messages")));
    // Four rows were inserted and the one with the version 1 id was refused, which leaves three. A
    // row stored again by the second run would raise the count.
    EXPECT_EQ(count.first().value(QStringLiteral("n")).toInt64(), 3);
}

// Table-driven: all rows are inserted first, one synchronisation takes them up, and the stored
// messages are then compared with the table by index. An attachment that cannot be opened must end
// as a failed download with its reason, not as one still pending.
TEST_F(PeerRowsTest, RowsThatCannotBeShownInFullSaySoInsteadOfWaiting)
{
    // A well-formed address on the running backend, so that the errors expected below come from
    // the row's missing metadata or missing encryption flag and not from the address.
    const QString address = accounts.backend.url() + QStringLiteral("/storage/v1/object/public/media_files/x.enc");
    struct Case {
        const char* name;
        QJsonObject row;
        QString content;         // expected; null: not checked
        QString downloadError;   // expected failed download; empty: none
    };
    // Completes an attachment row by writing the kind into both "type" and "message_type". The
    // object is taken by value, so the caller's literal can be extended and returned.
    const auto media = [&](const char* kind, QJsonObject extra) {
        extra.insert(QStringLiteral("type"), QString::fromLatin1(kind));
        extra.insert(QStringLiteral("message_type"), QString::fromLatin1(kind));
        return extra;
    };
    const QString sealed = QStringLiteral("bm90IGEgcmVhbCBjaXBoZXJ0ZXh0");
    // Each attachment row lacks a single thing, which ties its error to one check: the picture has
    // no metadata, the document no "is_encrypted", the video no address. The text rows do the same
    // with ciphertext and metadata, and the last one has both, so it alone reaches decryption and
    // gets the placeholder.
    const Case cases[] = {
        {"picture without metadata", media("image", {{QStringLiteral("media_url"), address}, {QStringLiteral("is_encrypted"), true}}),
         {}, QStringLiteral("The attachment has no encryption metadata")},
        {"document sent in the clear", media("document", {{QStringLiteral("media_url"), address}, {QStringLiteral("original_filename"), QStringLiteral("a.pdf")},
                                                          {QStringLiteral("encryption_metadata"), QJsonObject{{QStringLiteral("iv"), QStringLiteral("AAAAAAAAAAAAAAAA")}}}}),
         {}, QStringLiteral("The attachment is not encrypted")},
        {"video without an address", media("video", {{QStringLiteral("is_encrypted"), true},
                                                      {QStringLiteral("encryption_metadata"), QJsonObject{{QStringLiteral("iv"), QStringLiteral("AAAAAAAAAAAAAAAA")}}}}),
         {}, QStringLiteral("The attachment is missing")},
        {"unknown kind without text", {{QStringLiteral("type"), QStringLiteral("sticker")}, {QStringLiteral("message_type"), QStringLiteral("sticker")}},
         QStringLiteral(""), {}},
        {"unknown kind with a caption", {{QStringLiteral("type"), QStringLiteral("poll")}, {QStringLiteral("content"), QStringLiteral("Lunch?")}},
         QStringLiteral("Lunch?"), {}},
        // Without both ciphertext and metadata nothing is decrypted: the
        // content stays as it came.
        {"encrypted text without metadata", {{QStringLiteral("is_encrypted"), true}, {QStringLiteral("encrypted_content"), sealed},
                                             {QStringLiteral("content"), QStringLiteral("as sent")}},
         QStringLiteral("as sent"), {}},
        {"encrypted text whose metadata is no object", {{QStringLiteral("is_encrypted"), true}, {QStringLiteral("encrypted_content"), sealed},
                                                        {QStringLiteral("encryption_metadata"), QStringLiteral("not an object")}},
         QStringLiteral(""), {}},
        {"encrypted text without ciphertext", {{QStringLiteral("is_encrypted"), true},
                                               {QStringLiteral("encryption_metadata"), QJsonObject{{QStringLiteral("iv"), QStringLiteral("AAAAAAAAAAAAAAAA")}}}},
         QStringLiteral(""), {}},
        {"encrypted text with both", {{QStringLiteral("is_encrypted"), true}, {QStringLiteral("encrypted_content"), sealed},
                                      {QStringLiteral("encryption_metadata"), QJsonObject{{QStringLiteral("iv"), QStringLiteral("AAAAAAAAAAAAAAAA")}}}},
         QStringLiteral("🔐 Message encrypted - refresh keys needed"), {}},
    };
    QStringList ids;
    for (const Case& c : cases) {
        // The table is const, so the id goes into a copy. The ids are appended in table order, and
        // the loop after the synchronisation relies on ids.at(i) belonging to cases[i].
        QJsonObject row = c.row;
        ids.append(Uuid::generateV4());
        row.insert(QStringLiteral("id"), ids.last());
        ASSERT_FALSE(accounts.insertAsA(row).isEmpty()) << c.name;
    }

    EXPECT_TRUE(runTask(engine->syncMessages()));

    for (qsizetype i = 0; i < ids.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::optional<Message> stored = runTask(database->getMessageById(ids.at(i)));
        ASSERT_TRUE(stored);
        // Null and empty differ here: {} is a null string and skips the check, while
        // QStringLiteral("") is empty but not null and demands empty content. Content missing from
        // the store also passes for empty, through value_or().
        if (!c.content.isNull()) {
            EXPECT_EQ(stored->content.value_or(QString()), c.content);
        }
        if (c.downloadError.isEmpty()) {
            // Rows without an expected error are texts, and those must have no download status at
            // all, not merely one other than "failed".
            EXPECT_FALSE(stored->downloadStatus.has_value());
        } else {
            EXPECT_EQ(stored->downloadStatus.value_or(QString()), QStringLiteral("failed"));
            EXPECT_EQ(stored->downloadError.value_or(QString()), c.downloadError);
        }
    }
}

namespace {
// At namespace scope so that the capture-free decrypting lambda can reach it. It keeps its value
// for the life of the process, so the test sets it to zero before use.
int g_decryptCalls = 0;
}

// The channel also brings back the messages B sent. This row is handed straight to the engine and
// is neither in the store nor on the backend, so it cannot be dropped as a duplicate: the sender's
// id is what must decide, before any decryption.
TEST_F(PeerRowsTest, OwnEchoedRowIsDroppedWithoutDecryption)
{
    g_decryptCalls = 0;
    // Replaces the fixture's function on the context the engine shares. Counting before the throw
    // shows a call even if the engine swallows the exception.
    context->decryptMessage = [](MessagingCipherText, QString, QString, QString) -> QCoro::Task<QString> {
        ++g_decryptCalls;
        throw std::runtime_error("no key for this conversation");
        co_return QString();
    };
    const QString id = Uuid::generateV4();
    const QJsonObject ownRow{{QStringLiteral("id"), id},
                             {QStringLiteral("sender_id"), accounts.b.id},
                             {QStringLiteral("conversation_id"), Uuid::generateV4()},
                             {QStringLiteral("type"), QStringLiteral("text")},
                             {QStringLiteral("is_encrypted"), true},
                             {QStringLiteral("encrypted_content"), QStringLiteral("bm90IGEgcmVhbCBjaXBoZXJ0ZXh0")},
                             {QStringLiteral("encryption_metadata"),
                              QJsonObject{{QStringLiteral("iv"), QStringLiteral("AAAAAAAAAAAAAAAA")}}},
                             {QStringLiteral("created_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}};

    // Twice: the id leaves the processed set, so a later echo is judged again.
    for (int round = 0; round < 2; ++round) {
        runTask(engine->handleIncomingMessage(ownRow));
        EXPECT_EQ(g_decryptCalls, 0) << "round " << round;
        EXPECT_FALSE(runTask(database->getMessageById(id))) << "round " << round;
    }
}

// The same burst is synchronised twice, first with the conversation on screen and then without.
// The expected status is checked in the local store and afterwards on the backend, since a row may
// be marked locally without its acknowledgement having gone out.
TEST_F(PeerRowsTest, ACatchUpAcknowledgesEveryRowReadWhenItsConversationIsOnScreen)
{
    struct Case {
        bool onScreen;
        const char* status;
    };
    // More rows than one stored batch, so that a batch boundary is crossed.
    constexpr int kRows = MessageService::kCatchUpBatch + 30;
    for (const Case c : {Case{true, "read"}, Case{false, "delivered"}}) {
        SCOPED_TRACE(c.status);
        QStringList ids;
        for (int i = 0; i < kRows; ++i) {
            ids.append(Uuid::generateV4());
            accounts.insertAsA({{QStringLiteral("id"), ids.last()}, {QStringLiteral("content"), QStringLiteral("burst %1").arg(i)}});
        }
        if (c.onScreen)
            ActiveChatManager::instance().setActiveChatId(accounts.conversationId);
        // The active chat has to be set before this call, because whether a row becomes read or
        // just delivered depends on what is on screen while it is taken in.
        EXPECT_TRUE(runTask(engine->syncMessages()));
        const QString expected = QString::fromLatin1(c.status);
        const auto settled = [&] {
            for (const QString& id : std::as_const(ids))
                if (statusOf(id) != expected)
                    return false;
            return true;
        };
        EXPECT_TRUE(waitUntil(settled, std::chrono::milliseconds(30000)));
        const auto acknowledged = [&] {
            for (const QString& id : std::as_const(ids))
                if (accounts.backendStatus(id) != expected)
                    return false;
            return true;
        };
        EXPECT_TRUE(waitUntil(acknowledged, std::chrono::milliseconds(30000)));
        // The manager is a process-wide singleton. Without this the second case would still find
        // the conversation on screen and its rows would become read instead of delivered.
        ActiveChatManager::instance().clearActiveChatIdIf(accounts.conversationId);
    }
}

// A burst from the realtime channel, every row handed over at once as the
// channel hands them: all are stored, a batch at a time (rows arriving while
// one batch is being stored wait and form the next), not in a transaction
// and a chain of stages per row.
TEST_F(PeerRowsTest, ARealtimeBurstIsStoredWholeABatchAtATime)
{
    // The bound on commits near the end is one for the first row plus the other 249 divided by the
    // batch size, rounded up. With a batch of 100, for example, that is 1 + 3 = 4 commits, against
    // 250 if each row had its own transaction.
    constexpr int kRows = 250;
    QList<QJsonObject> rows;
    for (int i = 0; i < kRows; ++i) {
        // Keeps the row as the backend returned it, with the columns it filled in such as
        // created_at, because this object is later handed to the engine as the channel's payload.
        rows.append(accounts.insertAsA({{QStringLiteral("id"), Uuid::generateV4()},
                                        {QStringLiteral("content"), QStringLiteral("burst %1").arg(i)}}));
        ASSERT_FALSE(rows.last().isEmpty());
    }
    // Commits that add rows to "messages" (rowids above every one seen).
    int insertingCommits = 0;
    qint64 highestRow = 0;
    QObject::connect(database.get(), &AppDatabase::rowsChanged, database.get(), [&](const TableChanges& changes) {
        const QList<qint64> written = changes.writtenRows.value(QStringLiteral("messages"));
        const qint64 highest = written.isEmpty() ? 0 : *std::max_element(written.cbegin(), written.cend());
        // Tells new rows from later changes by rowid. A commit writing rowids 2 to 101 when the
        // highest seen is 1 counts and raises the mark to 101; a status change to row 50
        // afterwards does not count.
        if (highest > highestRow) {
            highestRow = highest;
            ++insertingCommits;
        }
    });

    // The returned tasks are deliberately not awaited one after another. A QCoro task starts at
    // once and goes on after its handle is dropped, so all the rows are waiting before the first
    // batch is finished; awaiting each would store them singly.
    for (const QJsonObject& row : std::as_const(rows))
        engine->handleIncomingMessage(row);

    const auto stored = [&] {
        const QList<QueryRow> count = runTask(database->customSelect(QStringLiteral("SELECT COUNT(*) AS n FROM messages")));
        return count.isEmpty() ? -1 : count.first().value(QStringLiteral("n")).toInt64();
    };
    ASSERT_TRUE(waitUntil([&] { return stored() == kRows; }, std::chrono::seconds(60))) << stored();
    // The first row alone, then the rest in batches of the catch-up's size.
    EXPECT_LE(insertingCommits, 1 + (kRows - 1 + MessageService::kCatchUpBatch - 1) / MessageService::kCatchUpBatch);
    // Samples the first, middle and last row (0, 125 and 249), so that content mixed up between
    // rows or batches would show.
    for (const int i : {0, kRows / 2, kRows - 1}) {
        const std::optional<Message> message = runTask(database->getMessageById(rows.at(i).value(QStringLiteral("id")).toString()));
        ASSERT_TRUE(message) << i;
        EXPECT_EQ(message->content.value_or(QString()), QStringLiteral("burst %1").arg(i));
    }
}

namespace {

// Lowers the counter once the engine is done with the row, so a test can start many and wait for
// zero. The row is taken by value because the coroutine outlives the loop that started it; engine
// and counter are plain pointers and must stay alive until then. If the engine throws, the count
// stays up and the wait times out.
QCoro::Task<void> receiveAndCount(MessageService* engine, QJsonObject row, int* left)
{
    co_await engine->handleIncomingMessage(row);
    --*left;
}

QCoro::Task<void> echoAndCount(MessageService* engine, QJsonObject echo, int* left)
{
    co_await engine->handleMessageStatusUpdate(echo);
    --*left;
}

// Builds the update the channel would send for a status change: the whole row with the new status
// and the matching time. "read" sets read_at, and any other status sets delivered_at.
QJsonObject statusEcho(QJsonObject row, const QString& status)
{
    row.insert(QStringLiteral("status"), status);
    row.insert(status == QLatin1String("read") ? QStringLiteral("read_at") : QStringLiteral("delivered_at"),
               QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    return row;
}

// Counts the log lines of memory given back, for the life of the object.
class ReleaseLog {
public:
    ReleaseLog()
    {
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) {
            // Compares just the beginning of the line, so figures that follow it do not matter.
            // The wording itself is relied on: a changed log text would leave the count at zero.
            if (!entry.message.startsWith(QStringLiteral("🧹 Memory given back after receiving")))
                return;
            QMutexLocker lock(&m_mutex);
            ++m_count;
        });
    }
    // The sink captures this object, so it must be removed before the counter and its mutex are
    // gone.
    ~ReleaseLog() { Logger::setDeveloperLogSink({}); }
    int count() const
    {
        QMutexLocker lock(&m_mutex);
        return m_count;
    }

private:
    mutable QMutex m_mutex;
    int m_count = 0;
};

} // namespace

// The status echoes of a burst (each stored row's change, coming back from
// the realtime channel), handed over at once: read and changed a batch at a
// time, not a store read and a transaction each. Every row ends at the
// highest status it was given; an echo that would lower or repeat a status
// changes nothing; one of a message not stored waits in the retry queue.
// Once it all has been quiet, memory is given back.
TEST_F(PeerRowsTest, StatusEchoesOfABurstAreAppliedABatchAtATime)
{
    constexpr int kRows = 250;
    QList<QJsonObject> rows;
    for (int i = 0; i < kRows; ++i) {
        rows.append(accounts.insertAsA({{QStringLiteral("id"), Uuid::generateV4()},
                                        {QStringLiteral("content"), QStringLiteral("echo %1").arg(i)}}));
        ASSERT_FALSE(rows.last().isEmpty());
    }
    int rowsLeft = kRows;
    for (const QJsonObject& row : std::as_const(rows))
        receiveAndCount(engine.get(), row, &rowsLeft);
    const auto allAt = [&](const QString& status) {
        for (const QJsonObject& row : std::as_const(rows))
            if (statusOf(row.value(QStringLiteral("id")).toString()) != status)
                return false;
        return true;
    };
    // Off screen, a stored row is marked delivered and notified; the change
    // that marks it has let go of the rows once its transaction is in.
    const auto settled = [&] {
        // The cheapest condition comes first, since waitUntil() calls this repeatedly and the
        // final check reads each of the 250 rows from the store.
        if (rowsLeft > 0)
            return false;
        for (const QJsonObject& row : std::as_const(rows))
            if (engine->statusManager().isLocked(row.value(QStringLiteral("id")).toString()))
                return false;
        return allAt(QStringLiteral("delivered"));
    };
    ASSERT_TRUE(waitUntil(settled, std::chrono::seconds(60)));

    QList<QJsonObject> echoes;
    // Makes 311 echoes: 250 "read", 36 repeats ahead of them (i divisible by 7) and 25 lower ones
    // behind them (i divisible by 10). Row 0 gets delivered, read, delivered; row 7 delivered,
    // read; row 10 read, delivered; row 1 just read. All must end as read.
    for (int i = 0; i < kRows; ++i) {
        if (i % 7 == 0)
            echoes.append(statusEcho(rows.at(i), QStringLiteral("delivered"))); // the same again
        echoes.append(statusEcho(rows.at(i), QStringLiteral("read")));
        if (i % 10 == 0)
            echoes.append(statusEcho(rows.at(i), QStringLiteral("delivered"))); // lower: ignored
    }
    QJsonObject unknown = statusEcho(rows.first(), QStringLiteral("read"));
    const QString unknownId = Uuid::generateV4();
    unknown.insert(QStringLiteral("id"), unknownId);
    // Placed at index 125, among echoes of stored messages, so that an unknown id is seen not to
    // hold up or spoil those around it.
    echoes.insert(kRows / 2, unknown);

    int messageCommits = 0;
    // Taken after the unknown echo was added, so it starts at 312: that echo must finish too, even
    // though its message is not in the store.
    int left = static_cast<int>(echoes.size());
    QObject::connect(database.get(), &AppDatabase::rowsChanged, database.get(), [&](const TableChanges& changes) {
        if (changes.writtenRows.contains(QStringLiteral("messages")))
            ++messageCommits;
    });
    // In place before the echoes are handed over, so that the line written once things are quiet
    // cannot be missed.
    const ReleaseLog releaseLog;

    for (const QJsonObject& echo : std::as_const(echoes))
        echoAndCount(engine.get(), echo, &left);
    ASSERT_TRUE(waitUntil([&] { return left == 0; }, std::chrono::seconds(60))) << left;

    EXPECT_TRUE(allAt(QStringLiteral("read")));
    // Rounds up: with a batch of 100, for example, 312 echoes make 4 batches and up to 5 commits
    // pass. A transaction for each changed row would take 250.
    const int batches = static_cast<int>((echoes.size() + MessageService::kStatusEchoBatch - 1) / MessageService::kStatusEchoBatch);
    EXPECT_GE(messageCommits, 1);
    EXPECT_LE(messageCommits, batches + 1); // the unknown echo's queue entry aside
    const std::optional<Message> first = runTask(database->getMessageById(rows.first().value(QStringLiteral("id")).toString()));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->readAt.has_value());
    // The echo for the missing message must leave exactly one entry, neither lost nor queued
    // twice.
    const QList<QueryRow> queued = runTask(database->customSelect(
        QStringLiteral("SELECT COUNT(*) AS n FROM status_retry_queue WHERE message_id = ?"), SqlValues{unknownId}));
    EXPECT_EQ(queued.first().value(QStringLiteral("n")).toInt64(), 1);

    EXPECT_TRUE(waitUntil([&] { return releaseLog.count() >= 1; }));
}

namespace {

// The desktop's notification server as the notification service sees it:
// every notification shown, in order.
class RecordedNotifications final : public yorv::platform::LocalNotifications {
public:
    QList<yorv::platform::LocalNotification> shown;

    // Appends before anything is awaited, so the list has the order of the calls. cancel() removes
    // nothing, which means a notification withdrawn later is still in the list.
    QCoro::Task<void> show(yorv::platform::LocalNotification notification) override
    {
        shown.append(std::move(notification));
        co_return;
    }
    QCoro::Task<void> cancel(int, QString) override { co_return; }
    yorv::platform::NotificationLaunchDetails launchDetails() const override { return {}; }
};

} // namespace

// A catch-up of many messages of two conversations, interleaved and more
// than one stored batch: each conversation's notification group holds every
// message, its line in the group's list and a notification of its own, and
// one summary that counts them all.
TEST_F(PeerRowsTest, ACatchUpNotifiesEveryMessageInItsConversationsGroup)
{
    const auto notifications = std::make_shared<RecordedNotifications>();
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::LocalNotifications>(notifications);
    // Renewed after the recorder is registered, so that the service used by this test is one made
    // with the recorder in place. The end of the test does the same after removing it, so that
    // later tests do not inherit it.
    NotificationService::renewInstance();
    // Another conversation between the same two accounts. Sender and name are equal in both, so
    // messages can be told apart by conversation id alone.
    const QString second = yorv::test::createDirectConversation(*accounts.a.client, accounts.a.id, accounts.b.id);
    ASSERT_FALSE(second.isEmpty());

    constexpr int kRows = MessageService::kCatchUpBatch * 2 + 30;
    QMap<QString, QStringList> texts;  // by conversation, oldest first
    // With a batch of 100, for example, this makes 230 rows: 76 in the second conversation and 154
    // in the first, mixed within each batch. Grouping by sender or by batch would give wrong lists
    // and counts.
    for (int i = 0; i < kRows; ++i) {
        // Two of every three rows in the first conversation.
        const QString conversation = i % 3 == 2 ? second : accounts.conversationId;
        const QString text = QStringLiteral("catch-up %1").arg(i);
        ASSERT_FALSE(accounts.insertAsA({{QStringLiteral("id"), Uuid::generateV4()},
                                         {QStringLiteral("conversation_id"), conversation},
                                         {QStringLiteral("content"), text}})
                         .isEmpty());
        texts[conversation].append(text);
    }
    ASSERT_TRUE(runTask(engine->syncMessages()));

    // A username "alice" gives "ALI", so the first stored line would read "ALI: catch-up 0".
    const QString sender = accounts.a.username.left(3).toUpper();  // A's display name
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        const QString& conversation = it.key();
        SCOPED_TRACE(conversation.toStdString());
        QStringList lines;
        for (const QString& text : it.value())
            lines.append(sender + QStringLiteral(": ") + text);
        const QStringList stored =
            context->preferences()->getStringList(NotificationService::messagesKey(conversation)).value_or(QStringList());
        // Joining the lists compares content, order and number at once, and a failure prints both
        // sides in full.
        EXPECT_EQ(stored.join(u'|').toStdString(), lines.join(u'|').toStdString());
        const QStringList ids =
            context->preferences()->getStringList(NotificationService::idsKey(conversation)).value_or(QStringList());
        EXPECT_EQ(QSet<QString>(ids.cbegin(), ids.cend()).size(), it.value().size()) << "one notification each";

        QStringList shownTexts;
        QSet<int> shownIds;
        std::optional<yorv::platform::LocalNotification> lastSummary;
        for (const auto& notification : std::as_const(notifications->shown)) {
            if (notification.tag != conversation)
                continue;
            if (notification.isGroupSummary) {
                // The summary may be shown again as the group grows, so each one overwrites the
                // one before and the last is kept. That one must count all the conversation's
                // messages, for example "(154 messages)", and quote the newest.
                lastSummary = notification;
                continue;
            }
            shownTexts.append(notification.body);
            shownIds.insert(notification.id);
        }
        EXPECT_EQ(shownTexts.join(u'|').toStdString(), it.value().join(u'|').toStdString());
        // A notification shown again under the same id and tag takes the place of the earlier one,
        // so distinct ids are what keeps each message visible.
        EXPECT_EQ(shownIds.size(), it.value().size()) << "none replaces another";
        ASSERT_TRUE(lastSummary);
        EXPECT_EQ(lastSummary->title, sender + QStringLiteral(" (%1 messages)").arg(it.value().size()));
        EXPECT_EQ(lastSummary->body, QStringLiteral("Latest: ") + it.value().last());
    }
    yorv::platform::PlatformRegistry::instance().remove<yorv::platform::LocalNotifications>();
    NotificationService::renewInstance();
}

namespace {

class FailingAvatarSync final : public AvatarSyncService {
public:
    QCoro::Task<void> syncAvatarsForUsers(QStringList) override
    {
        // As in the fixture's decryptMessage, the unreachable co_return makes this a coroutine, so
        // the error is raised where the sync is awaited.
        throw std::runtime_error("avatar store unreachable");
        co_return;
    }
};

} // namespace

// A failed avatar sync of arrived rows says so once for the group and once
// for each sender, at error level.
TEST_F(PeerRowsTest, AFailedAvatarSyncIsLoggedForEachSender)
{
    AvatarSyncService::setInstance(std::make_shared<FailingAvatarSync>());
    // A scope guard, because a failing ASSERT returns from the test early and the failing service
    // would otherwise stay installed for the tests that follow.
    const auto restore = qScopeGuard([] { AvatarSyncService::setInstance(nullptr); });
    QStringList errors;
    QMutex mutex;
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) {
        QMutexLocker lock(&mutex);
        if (entry.level == Logger::kErrorLevel)
            errors.append(entry.message);
    });
    // Declared after the list and the mutex and therefore run before they are destroyed, so the
    // sink never writes to locals that are gone.
    const auto unhook = qScopeGuard([] { Logger::setDeveloperLogSink({}); });
    const QJsonObject row = accounts.insertAsA({{QStringLiteral("id"), Uuid::generateV4()}, {QStringLiteral("content"), QStringLiteral("hello")}});
    ASSERT_FALSE(row.isEmpty());

    runTask(engine->handleIncomingMessage(row));

    // Matched as a whole line, including the text of the exception thrown above, so a change to
    // either wording has to be made here as well. The line for the group is not checked.
    const QString perSender = QStringLiteral("❌ Failed to sync sender avatar %1: avatar store unreachable").arg(accounts.a.id);
    // Polled because the failure may be logged after handleIncomingMessage() has finished. The
    // lock is needed as the sink may be adding lines from another thread.
    EXPECT_TRUE(waitUntil([&] {
        QMutexLocker lock(&mutex);
        return errors.contains(perSender);
    })) << errors.join(QLatin1Char('\n')).toStdString();
}
