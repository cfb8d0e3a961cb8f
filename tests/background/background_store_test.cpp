// Storing a synchronised conversation in the background, against the local
// backend: which messages are stored, downloaded and handed back for a
// notification and an acknowledgement, and how an answer that is not what
// the server function promises fails.

#include "background/background_conversation_store.h"
#include "background/background_push_handler.h"
#include "services/identity/crypto_primitives.h"
#include "services/media/background_download_manager.h"
#include "services/messaging/receive_steps.h"
#include "services/messaging/sync_marks.h"
#include "services/notifications/notification_service.h"
#include "services/store/active_chat_manager.h"
#include "utils/iso_time.h"
#include "utils/logger.h"
#include "utils/safe_file_name.h"
#include "tests/app/services/messaging/messaging_backend_fixture.h"
#include "tests/support/direct_database.h"
#include "tests/support/failing_secure_storage.h"
#include "tests/support/helper_process.h"
#include "tests/support/holding_proxy.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>

namespace {

using yorv::test::runTask;
using namespace std::chrono_literals;

const QString kPlaceholder = ReceiveSteps::kUndecryptableText;

// The window of another process on the same data folder: its complete
// catch-up moves one conversation's mark in the shared preferences file.
YORV_TEST_HELPER(writeWindowMark, "window-mark-writer")
{
    yorv::plugins::JsonPreferences preferences(qEnvironmentVariable("YORV_PREFERENCES"));
    const std::optional<QDateTime> time = IsoTime::parse(qEnvironmentVariable("YORV_MARK_TIME"));
    if (!time)
        return 2;
    SyncMarks marks(&preferences, qEnvironmentVariable("YORV_MARK_USER"));
    SyncMarks::Marks to;
    to.insert(qEnvironmentVariable("YORV_MARK_CONVERSATION"), *time);
    return marks.advance(to) ? 0 : 3;
}

// The window of another process on the same data folder signs in as
// another account: the store emptied and given its new current user.
YORV_TEST_HELPER(signInAnotherAccount, "another-account-signs-in")
{
    AppDatabase database(qEnvironmentVariable("YORV_DATABASE"));
    DatabaseService service(database);
    const QString id = qEnvironmentVariable("YORV_ACCOUNT");
    QCoro::waitFor(service.resetDatabase());
    QCoro::waitFor(service.initializeCurrentUser(QStringLiteral("Carol"), std::nullopt, id, QStringLiteral("carol")));
    return 0;
}

// Records the downloads the store starts; queues nothing.
class RecordingDownloads final : public BackgroundDownloadManager {
public:
    QCoro::Task<std::optional<QString>> startMediaDownload(QJsonObject, QString, QString messageId, QString) override
    {
        started.append(messageId);
        co_return messageId;
    }
    QStringList started;
};

class BackgroundStoreTest : public yorv::test::TwoAccountStoreFixture {
protected:
    void SetUp() override
    {
        TwoAccountStoreFixture::SetUp();
        m_downloads = std::make_shared<RecordingDownloads>();
        BackgroundDownloadManager::setInstance(m_downloads);
    }

    void TearDown() override
    {
        BackgroundDownloadManager::setInstance(nullptr);
        TwoAccountStoreFixture::TearDown();
    }

    // A message record of the answer as "sync-messages" lists it.
    QJsonObject record(const QString& id, const QString& senderId, const QString& kind = QStringLiteral("text")) const
    {
        return QJsonObject{{QStringLiteral("id"), id},
                           {QStringLiteral("sender_id"), senderId},
                           {QStringLiteral("message_type"), kind},
                           {QStringLiteral("content"), QString()},
                           {QStringLiteral("created_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}};
    }

    // A's text to B, encrypted as A's client does.
    QJsonObject sealedFromA(const QString& id, const QString& text) const
    {
        QJsonObject row = record(id, accounts.a.id);
        const QJsonObject sealed = keys.sealFromA(text);
        for (auto it = sealed.begin(); it != sealed.end(); ++it)
            row.insert(it.key(), it.value());
        row.insert(QStringLiteral("is_encrypted"), true);
        return row;
    }

    StoredConversation process(const QJsonArray& messages)
    {
        return runTask(store().processConversation(
            QJsonObject{{QStringLiteral("id"), accounts.conversationId}, {QStringLiteral("messages"), messages}},
            QStringLiteral("Ann")));
    }

    BackgroundConversationStore store() { return BackgroundConversationStore(*service, BackgroundSenderProfiles(1ms)); }

    std::optional<Message> stored(const QString& id) { return runTask(database->getMessageById(id)); }

    static QStringList idsOf(const StoredConversation& outcome)
    {
        QStringList ids;
        for (const NewMessageEntry& entry : outcome.entries)
            ids << entry.id;
        return ids;
    }

    std::shared_ptr<RecordingDownloads> m_downloads;
};

TEST_F(BackgroundStoreTest, EachKindOfMessageIsStoredDownloadedAndHandedBackAsItShould)
{
    // A plain first message: the chat and A's user row exist locally from here on.
    const QString plain = Uuid::generateV4();
    QJsonObject first = record(plain, accounts.a.id);
    first.insert(QStringLiteral("content"), QStringLiteral("hello"));
    ASSERT_EQ(idsOf(process(QJsonArray{first})), QStringList{plain});

    // The sender's key cannot be fetched: nothing of it is stored or handed back.
    const QString text = Uuid::generateV4();
    accounts.backend.stop();
    const StoredConversation unreachable = process(QJsonArray{sealedFromA(text, QStringLiteral("first text"))});
    EXPECT_TRUE(unreachable.entries.isEmpty());
    EXPECT_TRUE(unreachable.leftForLater);
    EXPECT_FALSE(stored(text));
    ASSERT_TRUE(accounts.backend.restartOnSamePort()) << accounts.backend.errorText().toStdString();

    const QString forged = Uuid::generateV4();
    QJsonObject forgedRow = sealedFromA(forged, QStringLiteral("tampered"));
    forgedRow.insert(QStringLiteral("encrypted_content"), CryptoPrimitives::toBase64(QByteArray(40, 'x')));
    const QString image = Uuid::generateV4();
    QJsonObject imageRow = record(image, accounts.a.id, QStringLiteral("image"));
    imageRow.insert(QStringLiteral("is_encrypted"), true);
    imageRow.insert(QStringLiteral("media_url"), accounts.backend.url() + QStringLiteral("/storage/v1/object/public/media_files/x.enc"));
    imageRow.insert(QStringLiteral("encryption_metadata"), QJsonObject{{QStringLiteral("iv"), QStringLiteral("AAAAAAAAAAAAAAAA")},
                                                                       {QStringLiteral("authTag"), QJsonValue()}});
    const QString file = Uuid::generateV4();
    QJsonObject fileRow = record(file, accounts.a.id, QStringLiteral("file"));
    fileRow.insert(QStringLiteral("content"), QStringLiteral("notes.txt"));
    const QString own = Uuid::generateV4();
    const QJsonArray answer{record(own, accounts.b.id),
                            sealedFromA(text, QStringLiteral("first text")),
                            sealedFromA(text, QStringLiteral("first text")),
                            forgedRow,
                            imageRow,
                            fileRow,
                            record(QStringLiteral("../../etc/passwd"), accounts.a.id)};
    const StoredConversation outcome = process(answer);

    // The text left before is stored now, once; the forged one as the
    // placeholder; both are notified and acknowledged. Media are not.
    EXPECT_EQ(idsOf(outcome), (QStringList{text, forged}));
    EXPECT_FALSE(outcome.leftForLater);
    EXPECT_FALSE(stored(own)) << "an own message is neither stored nor notified";
    ASSERT_TRUE(stored(text));
    EXPECT_EQ(stored(text)->content.value_or(QString()), QStringLiteral("first text"));
    ASSERT_TRUE(stored(forged));
    EXPECT_EQ(stored(forged)->content.value_or(QString()), kPlaceholder);
    ASSERT_TRUE(stored(image));
    EXPECT_EQ(stored(image)->downloadStatus.value_or(QString()), QStringLiteral("downloading"));
    ASSERT_TRUE(stored(file));
    EXPECT_EQ(stored(file)->type, QStringLiteral("text"));
    EXPECT_EQ(m_downloads->started, QStringList{image});
    EXPECT_FALSE(stored(QStringLiteral("../../etc/passwd")));

    // The same answer again (the function answers from "since" inclusive):
    // nothing is notified or acknowledged a second time; the picture, still
    // "downloading" as far as the store knows (another run may have stored
    // it and died), is handed to the downloads again, which take a download
    // already queued once.
    const StoredConversation again = process(answer);
    EXPECT_TRUE(again.entries.isEmpty());
    EXPECT_EQ(m_downloads->started, (QStringList{image, image}));
    // Offered for a repeated delivery mark (sent only where the backend
    // still says "sent"): the stored texts, and an attachment only once its
    // copy here is delivered; before that its download acknowledges it.
    const auto offered = [](const StoredConversation& outcome) {
        QStringList ids;
        for (const NewMessageEntry& entry : outcome.storedBefore)
            ids.append(entry.id);
        return ids;
    };
    EXPECT_TRUE(offered(again).contains(text));
    EXPECT_FALSE(offered(again).contains(image));
    runTask(database->customStatement(QStringLiteral("UPDATE messages SET download_status = 'completed' WHERE id = ?"),
                                      SqlValues{image}));
    EXPECT_TRUE(offered(process(answer)).contains(image));
    // A completed copy is kept: its download is not started again.
    EXPECT_EQ(m_downloads->started, (QStringList{image, image}));
}

TEST_F(BackgroundStoreTest, APeersDocumentNameIsStoredAsTheWindowStoresIt)
{
    const QString plain = Uuid::generateV4();
    QJsonObject first = record(plain, accounts.a.id);
    first.insert(QStringLiteral("content"), QStringLiteral("hello"));
    ASSERT_EQ(idsOf(process(QJsonArray{first})), QStringList{plain});

    struct Case {
        QString sent;
        QString stored;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("report.pdf"), QStringLiteral("report.pdf")},
        {QStringLiteral("../../x.pdf"), QStringLiteral("x.pdf")},
        {QStringLiteral("C:\\Users\\a\\plan.docx"), QStringLiteral("plan.docx")},
        {QStringLiteral("..."), QStringLiteral("file")},
        {QString(), QStringLiteral("file")},
        {QStringLiteral("invoice\u202Efdp.exe"), QStringLiteral("invoicefdp.exe")},
    };
    QJsonArray answer;
    QStringList ids;
    for (const Case& c : cases) {
        const QString id = Uuid::generateV4();
        ids.append(id);
        QJsonObject row = record(id, accounts.a.id, QStringLiteral("document"));
        row.insert(QStringLiteral("original_filename"), c.sent);
        row.insert(QStringLiteral("is_encrypted"), true);
        row.insert(QStringLiteral("media_url"),
                   accounts.backend.url() + QStringLiteral("/storage/v1/object/public/media_files/x.enc"));
        row.insert(QStringLiteral("encryption_metadata"), QJsonObject{{QStringLiteral("iv"), QStringLiteral("AAAAAAAAAAAAAAAA")}});
        answer.append(row);
    }
    process(answer);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].sent.toStdString());
        const std::optional<Message> row = stored(ids.at(int(i)));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->originalFilename.value_or(QStringLiteral("<none>")), cases[i].stored);
        EXPECT_EQ(row->originalFilename.value_or(QString()), SafeFileName::receivedName(cases[i].sent));
    }
}

// A text stored before comes back for a notification again only while no
// conversation is on screen, and says why.
TEST_F(BackgroundStoreTest, AKnownTextIsNotifiedAgainOnlyWhileNoConversationIsOnScreen)
{
    const QString plain = Uuid::generateV4();
    QJsonObject row = record(plain, accounts.a.id);
    row.insert(QStringLiteral("content"), QStringLiteral("hello"));
    ASSERT_EQ(idsOf(process(QJsonArray{row})), QStringList{plain});
    const QString line = QStringLiteral("📱 MINIMIZED APP: Creating notification for existing TEXT message since no active chat");
    for (const bool onScreen : {true, false}) {
        ActiveChatManager::instance().setActiveChatId(onScreen ? std::optional<QString>(accounts.conversationId)
                                                               : std::nullopt);
        QStringList lines;
        Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { lines.append(entry.message); });
        const StoredConversation again = process(QJsonArray{row});
        Logger::setDeveloperLogSink({});
        EXPECT_TRUE(again.entries.isEmpty()) << onScreen;
        EXPECT_EQ(again.storedBefore.size(), onScreen ? 0 : 1) << onScreen;
        EXPECT_EQ(lines.contains(line), !onScreen) << onScreen;
    }
    ActiveChatManager::instance().setActiveChatId(std::nullopt);
}

TEST_F(BackgroundStoreTest, AnAnswerThatIsNotWhatTheFunctionPromisesFailsWhole)
{
    const auto with = [&](const QString& key, const QJsonValue& value) {
        QJsonObject row = record(Uuid::generateV4(), accounts.a.id);
        if (value.isUndefined())
            row.remove(key);
        else
            row.insert(key, value);
        return QJsonArray{row};
    };
    struct Case {
        const char* name;
        QJsonObject conversation;
    };
    const QString c = accounts.conversationId;
    const auto conversation = [&](const QJsonValue& messages) {
        return QJsonObject{{QStringLiteral("id"), c}, {QStringLiteral("messages"), messages}};
    };
    const Case cases[] = {
        {"messages_not_a_list", conversation(QStringLiteral("[]"))},
        {"record_not_an_object", conversation(QJsonArray{42})},
        {"id_a_number", conversation(with(QStringLiteral("id"), 7))},
        {"sender_missing", conversation(with(QStringLiteral("sender_id"), QJsonValue::Undefined))},
        {"sender_null", conversation(with(QStringLiteral("sender_id"), QJsonValue::Null))},
        {"time_not_a_time", conversation(with(QStringLiteral("created_at"), QStringLiteral("yesterday")))},
        {"metadata_a_text", conversation(with(QStringLiteral("encryption_metadata"), QStringLiteral("{\"iv\":\"x\"}")))},
        {"metadata_without_nonce", conversation(with(QStringLiteral("encryption_metadata"), QJsonObject{}))},
        {"duration_a_fraction", conversation(with(QStringLiteral("media_duration"), 1.5))},
        {"duration_a_text", conversation(with(QStringLiteral("media_duration"), QStringLiteral("10")))},
        {"address_an_object", conversation(with(QStringLiteral("media_url"), QJsonObject{}))},
        {"conversation_not_an_id", QJsonObject{{QStringLiteral("id"), QStringLiteral("../chats")}, {QStringLiteral("messages"), QJsonArray{}}}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_THROW(runTask(store().processConversation(item.conversation, QStringLiteral("Ann"))), SyncAnswerError);
    }

    // Values of a type the record allows but that promise nothing are taken
    // as the safe reading: a text "true" does not make a message encrypted.
    const QString id = Uuid::generateV4();
    QJsonArray loose = with(QStringLiteral("is_encrypted"), QStringLiteral("true"));
    QJsonObject row = loose.first().toObject();
    row.insert(QStringLiteral("id"), id);
    row.insert(QStringLiteral("content"), QString(200000, u'a'));
    const StoredConversation outcome =
        runTask(store().processConversation(conversation(QJsonArray{row}), QStringLiteral("Ann")));
    ASSERT_EQ(idsOf(outcome), QStringList{id});
    EXPECT_FALSE(stored(id)->isEncrypted);
    EXPECT_EQ(stored(id)->content.value_or(QString()).size(), 200000);
}

// Counts the notifications a handler shows; shows none.
// A row this device cannot read now (its own key could not be read for it)
// is held for the next synchronisation and the rest of the conversation is
// stored, as the window does: the conversation's later starts stay at or
// before the held row.
TEST_F(BackgroundStoreTest, ARowThatCannotBeReadNowIsHeldAndTheRestIsStored)
{
    const QString unreadable = Uuid::generateV4();
    const QString readable = Uuid::generateV4();
    const QJsonArray answer{sealedFromA(unreadable, QStringLiteral("kept for later")),
                            sealedFromA(readable, QStringLiteral("read now"))};
    // The vault fails for the first decryption only.
    const std::shared_ptr<yorv::test::FailingSecureStorage> vault = yorv::test::FailingSecureStorage::install();
    vault->failing = true;
    Logger::setDeveloperLogSink([&vault](const DeveloperLogEntry& entry) {
        if (entry.message.startsWith(QStringLiteral("❌ DECRYPTION: Failed to decrypt message")))
            vault->failing = false;
    });
    const StoredConversation outcome = process(answer);
    Logger::setDeveloperLogSink({});
    ASSERT_GT(vault->refused, 0);

    EXPECT_FALSE(stored(unreadable));
    ASSERT_TRUE(stored(readable)) << "the rest of the conversation was left behind";
    EXPECT_EQ(stored(readable)->content.value_or(QString()), QStringLiteral("read now"));
    EXPECT_EQ(idsOf(outcome), QStringList{readable});
    EXPECT_TRUE(outcome.leftForLater);
    EXPECT_FALSE(outcome.stopped);
    const QList<SyncMarks::Hold> holds = SyncMarks(context->preferences(), accounts.b.id).holds();
    ASSERT_EQ(holds.size(), 1);
    EXPECT_EQ(holds.first().messageId, unreadable);
}

class CountingNotifications final : public NotificationService {
public:
    QCoro::Task<void> showGroupedNotification(QString, QString messageText, QString, QString) override
    {
        shown.append(messageText);
        co_return;
    }
    QStringList shown;
};

// Two wake-up runs on one store, B's requests through a proxy that can keep
// the delivery acknowledgement from reaching the backend.
class BackgroundAcknowledgementTest : public BackgroundStoreTest {
protected:
    void SetUp() override
    {
        accounts.backend.setLogRequests(true);
        accounts.routeClients = [this](const QString& backendUrl) {
            if (!proxy)
                proxy = std::make_unique<yorv::test::HoldingProxy>(quint16(QUrl(backendUrl).port()));
            return proxy->url();
        };
        BackgroundStoreTest::SetUp();
        if (HasFatalFailure())
            return;
        context->preferences()->setString(QStringLiteral("current_user_id"), accounts.b.id);
        notifications = std::make_shared<CountingNotifications>();
        NotificationService::setInstance(notifications);
        BackgroundPushHandler::conversationLockTimestamps().clear();
    }
    void TearDown() override
    {
        NotificationService::setInstance(nullptr);
        BackgroundStoreTest::TearDown();
        proxy.reset();
    }

    // One wake-up run for A's message, with waits next to nothing.
    void wakeUpRun(const QString& messageId)
    {
        BackgroundPushSettings settings;
        settings.sync = RetryOptions{1, 1ms, 0.0, 1ms};
        settings.ack = RetryOptions{2, 1ms, 0.0, 1ms};
        settings.firstProfileRetryWait = 1ms;
        BackgroundPushHandler handler(*service, settings);
        // Each run is another wake-up message; the locks are the process's.
        BackgroundPushHandler::conversationLockTimestamps().clear();
        const QVariantMap wake{{QStringLiteral("type"), QStringLiteral("notification_trigger")},
                               {QStringLiteral("conversationId"), accounts.conversationId},
                               {QStringLiteral("senderId"), accounts.a.id},
                               {QStringLiteral("senderName"), QStringLiteral("Ann")},
                               {QStringLiteral("messageType"), QStringLiteral("text")},
                               {QStringLiteral("messageId"), messageId}};
        runTask(handler.handle(Uuid::generateV4(), wake));
    }

    int acknowledgementsReceived()
    {
        return accounts.backend.requestCount(QStringLiteral("POST"), QStringLiteral("/functions/v1/update-message-status"));
    }

    std::unique_ptr<yorv::test::HoldingProxy> proxy;
    std::shared_ptr<CountingNotifications> notifications;
};

TEST_F(BackgroundAcknowledgementTest, AnAcknowledgementThatNeverArrivedIsSentByTheNextRunWithoutANotification)
{
    const QString id = Uuid::generateV4();
    ASSERT_FALSE(accounts.insertAsA({{QStringLiteral("id"), id},
                                     {QStringLiteral("content"), QStringLiteral("are you there?")},
                                     {QStringLiteral("message_type"), QStringLiteral("text")}})
                     .isEmpty());

    // The first run stores and notifies it; its acknowledgement never reaches the backend.
    proxy->refuseRequestsStartingWith("POST /functions/v1/update-message-status");
    wakeUpRun(id);
    ASSERT_TRUE(stored(id));
    EXPECT_EQ(stored(id)->status, QStringLiteral("delivered"));
    EXPECT_EQ(notifications->shown, QStringList{QStringLiteral("are you there?")});
    EXPECT_GE(proxy->refusedRequests(), 2) << "every attempt of the acknowledgement";
    EXPECT_EQ(acknowledgementsReceived(), 0);
    EXPECT_EQ(accounts.backendStatus(id), QStringLiteral("sent"));

    // The next run finds it stored and still "sent" on the backend: it is
    // acknowledged again, not notified again.
    proxy->release();
    wakeUpRun(Uuid::generateV4());
    EXPECT_EQ(accounts.backendStatus(id), QStringLiteral("delivered"));
    EXPECT_EQ(acknowledgementsReceived(), 1);
    EXPECT_EQ(notifications->shown.size(), 1);

    // Once the backend has it, a further run sends nothing for it.
    wakeUpRun(Uuid::generateV4());
    EXPECT_EQ(acknowledgementsReceived(), 1);
    EXPECT_EQ(notifications->shown.size(), 1);
}

// The run's acknowledgements that never reach the backend wait in the
// status retry queue, which the window works off.
TEST_F(BackgroundAcknowledgementTest, ARunsFailedAcknowledgementsWaitInTheStatusRetryQueue)
{
    const QString id = Uuid::generateV4();
    ASSERT_FALSE(accounts.insertAsA({{QStringLiteral("id"), id},
                                     {QStringLiteral("content"), QStringLiteral("did it arrive?")},
                                     {QStringLiteral("message_type"), QStringLiteral("text")}})
                     .isEmpty());
    proxy->refuseRequestsStartingWith("POST /functions/v1/update-message-status");
    wakeUpRun(id);
    ASSERT_TRUE(stored(id));
    EXPECT_EQ(accounts.backendStatus(id), QStringLiteral("sent"));
    const QList<QueryRow> queued = runTask(database->customSelect(
        QStringLiteral("SELECT message_id, target_status FROM status_retry_queue"), {}));
    ASSERT_EQ(queued.size(), 1) << "the failed acknowledgement was only logged";
    EXPECT_EQ(queued.first().value(QStringLiteral("message_id")).toText(), id);
    EXPECT_EQ(queued.first().value(QStringLiteral("target_status")).toText(), QStringLiteral("delivered"));
}

// Where a wake-up run starts: from the conversation's own mark (less the
// margin), or the first sign-in where it has none, whenever that is earlier
// than its newest stored row. X is older than the newest stored row Y.
enum class StartRule {
    markAtNewest,          // the window's catch-up held every row up to Y
    markBeforeX,           // a catch-up cut short before X
    firstLoginBeforeX,     // no mark for the conversation (others have one)
    firstLoginAtNewest,    // no mark, signed in when Y came: X is not the run's
};

struct MarkCase {
    const char* name;
    bool xStored;              // stored by an earlier run whose acknowledgement was lost
    StartRule start;
    bool markByOtherProcess;   // the window's marks written by another process meanwhile
    bool xFetched;
};

void PrintTo(const MarkCase& c, std::ostream* out) { *out << c.name; }

class BackgroundMarksTest : public BackgroundAcknowledgementTest, public ::testing::WithParamInterface<MarkCase> {
protected:
    QJsonObject insertText(const QString& text)
    {
        return accounts.insertAsA({{QStringLiteral("id"), Uuid::generateV4()},
                                   {QStringLiteral("content"), text},
                                   {QStringLiteral("message_type"), QStringLiteral("text")}});
    }

    // The backend row as "sync-messages" lists it.
    static QJsonObject answerRecord(const QJsonObject& row)
    {
        QJsonObject record;
        for (const char* key : {"id", "sender_id", "content", "created_at"})
            record.insert(QString::fromLatin1(key), row.value(QString::fromLatin1(key)));
        record.insert(QStringLiteral("message_type"), QStringLiteral("text"));
        return record;
    }

    static QDateTime timeOf(const QJsonObject& row)
    {
        return IsoTime::parse(row.value(QStringLiteral("created_at")).toString()).value_or(QDateTime());
    }

    SyncMarks marks() { return SyncMarks(context->preferences(), accounts.b.id); }

    void markInAnotherProcess(const QDateTime& time)
    {
        // This process has read the file before the other one writes it.
        ASSERT_FALSE(marks().marks());
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("YORV_PREFERENCES"),
                           QFileInfo(databasePath()).dir().filePath(QStringLiteral("prefs.json")));
        environment.insert(QStringLiteral("YORV_MARK_USER"), accounts.b.id);
        environment.insert(QStringLiteral("YORV_MARK_CONVERSATION"), accounts.conversationId);
        environment.insert(QStringLiteral("YORV_MARK_TIME"), IsoTime::toUtcText(time));
        const std::unique_ptr<QProcess> window = yorv::test::startHelper(QStringLiteral("window-mark-writer"), environment);
        ASSERT_TRUE(window->waitForStarted(30000));
        ASSERT_TRUE(window->waitForFinished(120000));
        ASSERT_EQ(window->exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(window->exitCode(), 0);
    }

    void keepStart(const MarkCase& c, const QDateTime& x, const QDateTime& y)
    {
        SyncMarks::Marks mark;
        switch (c.start) {
        case StartRule::markAtNewest:
            mark.insert(accounts.conversationId, y);
            break;
        case StartRule::markBeforeX:
            mark.insert(accounts.conversationId, x.addSecs(-1));
            break;
        case StartRule::firstLoginBeforeX:
        case StartRule::firstLoginAtNewest:
            mark.insert(Uuid::generateV4(), y);
            // The first sign-in's start takes the margin off it: "at newest"
            // starts just after X.
            ASSERT_TRUE(marks().setFirstLoginTime(c.start == StartRule::firstLoginBeforeX
                                                      ? x.addSecs(-5 + SyncMarks::kMarginSeconds)
                                                      : x.addSecs(1 + SyncMarks::kMarginSeconds)));
            break;
        }
        if (c.markByOtherProcess) {
            ASSERT_EQ(mark.size(), 1);
            markInAnotherProcess(mark.cbegin().value());
        } else {
            ASSERT_TRUE(marks().startMarks(mark));
        }
    }
};

TEST_P(BackgroundMarksTest, ARunStartsFromTheConversationsMarkWhenThatIsEarlierThanItsNewestRow)
{
    const MarkCase c = GetParam();
    const QJsonObject x = insertText(QStringLiteral("older"));
    ASSERT_FALSE(x.isEmpty());
    // Y lies in a later second than X, so that the newest stored second
    // alone does not reach back to X.
    const QDateTime xTime = timeOf(x);
    ASSERT_TRUE(xTime.isValid());
    ASSERT_TRUE(yorv::test::waitUntil(
        [&] { return QDateTime::currentDateTimeUtc() >= IsoTime::secondAtOrBefore(xTime).addSecs(1); }));
    const QJsonObject y = insertText(QStringLiteral("newer"));
    ASSERT_FALSE(y.isEmpty());
    const QString xId = x.value(QStringLiteral("id")).toString();

    // Stored by earlier runs, without an acknowledgement reaching the backend.
    QJsonArray earlier;
    if (c.xStored)
        earlier.append(answerRecord(x));
    earlier.append(answerRecord(y));
    process(earlier);
    ASSERT_TRUE(stored(y.value(QStringLiteral("id")).toString()));
    ASSERT_EQ(accounts.backendStatus(xId), QStringLiteral("sent"));
    keepStart(c, xTime, timeOf(y));
    if (HasFatalFailure())
        return;
    const std::optional<SyncMarks::Marks> before = marks().marks();

    wakeUpRun(Uuid::generateV4());

    if (c.xStored) {
        EXPECT_EQ(accounts.backendStatus(xId), QStringLiteral("delivered")) << "acknowledged again";
        EXPECT_TRUE(notifications->shown.isEmpty()) << "not notified again";
    } else if (c.xFetched) {
        ASSERT_TRUE(stored(xId));
        EXPECT_EQ(stored(xId)->content, QStringLiteral("older"));
        EXPECT_EQ(notifications->shown, QStringList{QStringLiteral("older")});
        EXPECT_EQ(accounts.backendStatus(xId), QStringLiteral("delivered"));
    } else {
        EXPECT_FALSE(stored(xId));
        EXPECT_TRUE(notifications->shown.isEmpty());
        EXPECT_EQ(accounts.backendStatus(xId), QStringLiteral("sent"));
    }
    EXPECT_EQ(marks().marks(), before) << "a run never moves a mark";
}

INSTANTIATE_TEST_SUITE_P(
    Starts, BackgroundMarksTest,
    ::testing::Values(MarkCase{"StoredStillSentBehindTheNewest", true, StartRule::markAtNewest, false, true},
                      MarkCase{"NeverStoredBehindTheMark", false, StartRule::markBeforeX, false, true},
                      MarkCase{"NeverStoredBehindAMarkAnotherProcessWrote", false, StartRule::markBeforeX, true, true},
                      MarkCase{"NeverStoredUnmarkedSinceTheFirstSignIn", false, StartRule::firstLoginBeforeX, false, true},
                      MarkCase{"NeverStoredBeforeTheFirstSignIn", false, StartRule::firstLoginAtNewest, false, false}),
    [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

TEST_F(BackgroundMarksTest, ARunFromAMarkBehindAFullAnswerPagesOnToTheNewestRow)
{
    // A full answer of rows stored here whose acknowledgements were lost,
    // behind the mark, then one never stored.
    QJsonArray rows;
    for (int i = 0; i < BackgroundPushHandler::kMessagesPerAnswer; ++i)
        rows.append(QJsonObject{{QStringLiteral("id"), Uuid::generateV4()},
                                {QStringLiteral("conversation_id"), accounts.conversationId},
                                {QStringLiteral("sender_id"), accounts.a.id},
                                {QStringLiteral("content"), QStringLiteral("old %1").arg(i)},
                                {QStringLiteral("message_type"), QStringLiteral("text")}});
    auto inserted = runTask(accounts.a.client->from(QStringLiteral("messages"))
                                .insert(rows)
                                .select(QStringLiteral("id,sender_id,content,created_at"))
                                .execute());
    ASSERT_TRUE(inserted.ok()) << inserted.error().toString().toStdString();
    const QJsonArray old = std::move(inserted).value().rows();
    ASSERT_EQ(old.size(), BackgroundPushHandler::kMessagesPerAnswer);
    QJsonArray earlier;
    QDateTime oldest;
    for (const QJsonValue& row : old) {
        earlier.append(answerRecord(row.toObject()));
        const QDateTime time = timeOf(row.toObject());
        if (!oldest.isValid() || time < oldest)
            oldest = time;
    }
    process(earlier);
    const QJsonObject newest = insertText(QStringLiteral("the newest"));
    ASSERT_FALSE(newest.isEmpty());
    const QString newestId = newest.value(QStringLiteral("id")).toString();
    ASSERT_TRUE(marks().startMarks(SyncMarks::Marks{{accounts.conversationId, oldest.addSecs(-1)}}));

    wakeUpRun(newestId);

    ASSERT_TRUE(stored(newestId));
    EXPECT_EQ(notifications->shown, QStringList{QStringLiteral("the newest")});
    EXPECT_EQ(accounts.backendStatus(newestId), QStringLiteral("delivered"));
    for (const QJsonValue& row : {old.first(), old.last()})
        EXPECT_EQ(accounts.backendStatus(row.toObject().value(QStringLiteral("id")).toString()), QStringLiteral("delivered"))
            << "acknowledged again, a hundred at a time";
}

// Behind a backend whose table API answers at most 100 rows a request, the
// function answers short of its own limit: the run pages on after each
// answer's last row until an answer has none, and every row is stored and
// acknowledged.
class BackgroundRowCapTest : public BackgroundMarksTest {
protected:
    void SetUp() override
    {
        accounts.backendArguments = {QStringLiteral("--max-rows"), QStringLiteral("100")};
        BackgroundMarksTest::SetUp();
    }
};

TEST_F(BackgroundRowCapTest, ARunBehindARowCapOf100PagesToAnEmptyAnswer)
{
    constexpr int kRows = 250;
    QJsonArray rows;
    for (int i = 0; i < kRows; ++i)
        rows.append(QJsonObject{{QStringLiteral("id"), Uuid::generateV4()},
                                {QStringLiteral("conversation_id"), accounts.conversationId},
                                {QStringLiteral("sender_id"), accounts.a.id},
                                {QStringLiteral("content"), QStringLiteral("row %1").arg(i)},
                                {QStringLiteral("message_type"), QStringLiteral("text")}});
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-5);
    auto inserted = runTask(accounts.a.client->from(QStringLiteral("messages")).insert(rows).execute());
    ASSERT_TRUE(inserted.ok()) << inserted.error().toString().toStdString();
    const QJsonObject newest = insertText(QStringLiteral("the newest"));
    ASSERT_FALSE(newest.isEmpty());
    ASSERT_TRUE(marks().startMarks(SyncMarks::Marks{{accounts.conversationId, before}}));

    wakeUpRun(newest.value(QStringLiteral("id")).toString());

    const QList<QueryRow> count = runTask(database->customSelect(QStringLiteral("SELECT COUNT(*) AS n FROM messages"), {}));
    ASSERT_FALSE(count.isEmpty());
    EXPECT_EQ(count.first().value(QStringLiteral("n")).toInt64(), kRows + 1);
    yorv::test::DirectDatabase backendFile(accounts.backend.databasePath());
    EXPECT_EQ(backendFile.column("SELECT COUNT(*) FROM messages WHERE status = 'sent'"), QStringList{QStringLiteral("0")})
        << "rows behind the cap were neither fetched nor acknowledged";
    EXPECT_TRUE(marks().pendingConversations().isEmpty());
}

} // namespace

// This device's own failures in a wake-up run: the vault cannot be read, or
// the store's disk is full. The message is neither stored nor acknowledged
// and its conversation waits for the next synchronisation; once the device
// is well again the next run stores it, decrypted, and acknowledges it.
enum class OwnFailure { vaultUnreadable, diskFull };

struct OwnFailureCase {
    const char* name;
    OwnFailure failure;
};

void PrintTo(const OwnFailureCase& c, std::ostream* out) { *out << c.name; }

class BackgroundOwnFailureTest : public BackgroundAcknowledgementTest,
                                 public ::testing::WithParamInterface<OwnFailureCase> {
protected:
    void breakDevice()
    {
        if (GetParam().failure == OwnFailure::vaultUnreadable) {
            vault = yorv::test::FailingSecureStorage::install();
            vault->failing = true;
            return;
        }
        disk = std::make_unique<yorv::test::SmallFilesystem>(8 * 1024 * 1024);
        ASSERT_TRUE(disk->isMounted()) << disk->whyNotMounted().toStdString();
        moveStoreTo(disk->path());
        // Opened (its journal files made) while there is room, as a running
        // program's store is.
        runTask(database->customSelect(QStringLiteral("SELECT COUNT(*) AS n FROM messages"), {}));
        ASSERT_TRUE(disk->fill());
    }
    void mendDevice()
    {
        if (vault)
            vault->failing = false;
        if (disk)
            disk->makeRoom();
    }

    std::shared_ptr<yorv::test::FailingSecureStorage> vault;
    std::unique_ptr<yorv::test::SmallFilesystem> disk;
};

TEST_P(BackgroundOwnFailureTest, AMessageThisDeviceCouldNotTakeStaysSentUntilARunTakesIt)
{
    // An earlier message: the chat and A's user row are here already.
    const QString earlier = Uuid::generateV4();
    ASSERT_FALSE(accounts.insertAsA({{QStringLiteral("id"), earlier},
                                     {QStringLiteral("content"), QStringLiteral("hello")},
                                     {QStringLiteral("message_type"), QStringLiteral("text")}})
                     .isEmpty());
    wakeUpRun(earlier);
    ASSERT_TRUE(stored(earlier));

    const QString id = Uuid::generateV4();
    QJsonObject row{{QStringLiteral("id"), id},
                    {QStringLiteral("content"), QString()},
                    {QStringLiteral("is_encrypted"), true},
                    {QStringLiteral("message_type"), QStringLiteral("text")}};
    const QJsonObject sealed = keys.sealFromA(QStringLiteral("kept for later"));
    for (auto it = sealed.begin(); it != sealed.end(); ++it)
        row.insert(it.key(), it.value());
    ASSERT_FALSE(accounts.insertAsA(row).isEmpty());
    const int acknowledgedBefore = acknowledgementsReceived();

    breakDevice();
    ASSERT_FALSE(HasFatalFailure());
    wakeUpRun(id);
    EXPECT_FALSE(stored(id)) << "stored although this device could not take it";
    EXPECT_EQ(accounts.backendStatus(id), QStringLiteral("sent"));
    EXPECT_EQ(acknowledgementsReceived(), acknowledgedBefore);
    EXPECT_FALSE(notifications->shown.contains(kPlaceholder));
    EXPECT_TRUE(SyncMarks(context->preferences(), accounts.b.id).pendingConversations().contains(accounts.conversationId));

    mendDevice();
    wakeUpRun(Uuid::generateV4());
    ASSERT_TRUE(stored(id));
    EXPECT_EQ(stored(id)->content.value_or(QString()), QStringLiteral("kept for later"));
    EXPECT_EQ(accounts.backendStatus(id), QStringLiteral("delivered"));
    EXPECT_EQ(notifications->shown.count(QStringLiteral("kept for later")), 1);
}

INSTANTIATE_TEST_SUITE_P(OwnFailures, BackgroundOwnFailureTest,
                         ::testing::Values(OwnFailureCase{"VaultUnreadable", OwnFailure::vaultUnreadable},
                                           OwnFailureCase{"DiskFull", OwnFailure::diskFull}),
                         [](const ::testing::TestParamInfo<OwnFailureCase>& info) { return std::string(info.param.name); });

// A wake-up run for B whose "sync-messages" answer, or the answer to its
// fetch of the sender's profile, is held while the window signs out and
// Carol signs in, in this process or in another one on the same data
// folder: nothing of B's reaches Carol's store (not even the sender's
// profile), and nothing is acknowledged, notified or left for a
// synchronisation for B.
struct AccountEndCase {
    const char* name;
    bool otherProcess;
    const char* heldRequest;
};

void PrintTo(const AccountEndCase& c, std::ostream* out) { *out << c.name; }

class BackgroundAccountEndTest : public BackgroundAcknowledgementTest,
                                 public ::testing::WithParamInterface<AccountEndCase> {
protected:
    static QCoro::Task<void> runToEnd(std::shared_ptr<BackgroundPushHandler> handler, QVariantMap wake,
                                      std::shared_ptr<bool> done)
    {
        co_await handler->handle(Uuid::generateV4(), wake);
        *done = true;
    }

    void carolSignsIn(const QString& carol)
    {
        if (!GetParam().otherProcess) {
            runTask(service->resetDatabase());
            runTask(service->initializeCurrentUser(QStringLiteral("Carol"), std::nullopt, carol, QStringLiteral("carol")));
            return;
        }
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("YORV_DATABASE"), databasePath());
        environment.insert(QStringLiteral("YORV_ACCOUNT"), carol);
        const std::unique_ptr<QProcess> window = yorv::test::startHelper(QStringLiteral("another-account-signs-in"), environment);
        ASSERT_TRUE(window->waitForStarted(30000));
        ASSERT_TRUE(window->waitForFinished(120000));
        ASSERT_EQ(window->exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(window->exitCode(), 0);
    }

    qint64 rowsOf(const char* table)
    {
        const QList<QueryRow> rows = runTask(
            database->customSelect(QStringLiteral("SELECT COUNT(*) AS n FROM ") + QLatin1String(table), {}));
        return rows.isEmpty() ? -1 : rows.first().value(QStringLiteral("n")).toInt64();
    }
};

TEST_P(BackgroundAccountEndTest, NothingOfTheEndedAccountReachesTheNextAccountsStore)
{
    const QString id = Uuid::generateV4();
    QJsonObject row{{QStringLiteral("id"), id},
                    {QStringLiteral("content"), QString()},
                    {QStringLiteral("is_encrypted"), true},
                    {QStringLiteral("message_type"), QStringLiteral("text")}};
    const QJsonObject sealed = keys.sealFromA(QStringLiteral("for B only"));
    for (auto it = sealed.begin(); it != sealed.end(); ++it)
        row.insert(it.key(), it.value());
    ASSERT_FALSE(accounts.insertAsA(row).isEmpty());
    const QStringList pendingBefore =
        context->preferences()->getStringList(SyncMarks::kPendingConversationsKey).value_or(QStringList());

    const QByteArray heldRequest = GetParam().heldRequest;
    proxy->addAnswerHold(heldRequest);
    BackgroundPushSettings settings;
    settings.sync = RetryOptions{1, 1ms, 0.0, 1ms};
    settings.ack = RetryOptions{2, 1ms, 0.0, 1ms};
    settings.firstProfileRetryWait = 1ms;
    auto handler = std::make_shared<BackgroundPushHandler>(*service, settings);
    const QVariantMap wake{{QStringLiteral("type"), QStringLiteral("notification_trigger")},
                           {QStringLiteral("conversationId"), accounts.conversationId},
                           {QStringLiteral("senderId"), accounts.a.id},
                           {QStringLiteral("senderName"), QStringLiteral("Ann")},
                           {QStringLiteral("messageType"), QStringLiteral("text")},
                           {QStringLiteral("messageId"), id}};
    auto done = std::make_shared<bool>(false);
    runToEnd(handler, wake, done);
    ASSERT_TRUE(yorv::test::waitUntil([&] { return proxy->heldConnections() > 0; }, 60s)) << "the answer was never held";

    const QString carol = Uuid::generateV4();
    carolSignsIn(carol);
    ASSERT_FALSE(HasFatalFailure());
    proxy->releaseAnswerHold(heldRequest);
    ASSERT_TRUE(yorv::test::waitUntil([&] { return *done; }, 120s)) << "the run never ended";

    EXPECT_EQ(rowsOf("messages"), 0) << "B's message reached Carol's store";
    EXPECT_EQ(rowsOf("chats"), 0) << "B's conversation reached Carol's store";
    EXPECT_EQ(rowsOf("users"), 1) << "only Carol";
    EXPECT_EQ(runTask(service->getCurrentUser())->id, carol);
    EXPECT_EQ(accounts.backendStatus(id), QStringLiteral("sent"));
    EXPECT_EQ(acknowledgementsReceived(), 0);
    EXPECT_TRUE(notifications->shown.isEmpty());
    EXPECT_EQ(context->preferences()->getStringList(SyncMarks::kPendingConversationsKey).value_or(QStringList()),
              pendingBefore);
}

INSTANTIATE_TEST_SUITE_P(SignIns, BackgroundAccountEndTest,
                         ::testing::Values(AccountEndCase{"InThisProcess", false, "POST /functions/v1/sync-messages"},
                                           AccountEndCase{"InAnotherProcess", true, "POST /functions/v1/sync-messages"},
                                           AccountEndCase{"ProfileHeldInThisProcess", false, "GET /rest/v1/profiles"},
                                           AccountEndCase{"ProfileHeldInAnotherProcess", true, "GET /rest/v1/profiles"}),
                         [](const ::testing::TestParamInfo<AccountEndCase>& info) { return std::string(info.param.name); });

// A run for a photo whose account ended while the run was getting ready (the
// window signed out and Carol signed in): the store is Carol's by the time
// the run would show the photo's notice. Nothing of B's is shown, held for
// later or stored; a run whose account is still the store's shows the
// notice before it synchronises.
struct MediaNoticeCase {
    const char* name;
    bool accountEnded;
};

void PrintTo(const MediaNoticeCase& c, std::ostream* out) { *out << c.name; }

class BackgroundMediaNoticeTest : public BackgroundAcknowledgementTest,
                                  public ::testing::WithParamInterface<MediaNoticeCase> {};

TEST_P(BackgroundMediaNoticeTest, AnEndedAccountsPhotoIsNeverAnnounced)
{
    if (GetParam().accountEnded) {
        runTask(service->resetDatabase());
        runTask(service->initializeCurrentUser(QStringLiteral("Carol"), std::nullopt, Uuid::generateV4(),
                                               QStringLiteral("carol")));
    }
    // The run read B as the signed-in account when it was woken.
    context->preferences()->setString(QStringLiteral("current_user_id"), accounts.b.id);
    const QStringList pendingBefore =
        context->preferences()->getStringList(SyncMarks::kPendingConversationsKey).value_or(QStringList());

    BackgroundPushSettings settings;
    settings.sync = RetryOptions{1, 1ms, 0.0, 1ms};
    settings.ack = RetryOptions{2, 1ms, 0.0, 1ms};
    settings.firstProfileRetryWait = 1ms;
    BackgroundPushHandler handler(*service, settings);
    // No such message on the backend: the run ends on its "nothing found" notice.
    const QVariantMap wake{{QStringLiteral("type"), QStringLiteral("notification_trigger")},
                           {QStringLiteral("conversationId"), accounts.conversationId},
                           {QStringLiteral("senderId"), accounts.a.id},
                           {QStringLiteral("senderName"), QStringLiteral("Ann")},
                           {QStringLiteral("messageType"), QStringLiteral("image")},
                           {QStringLiteral("messageId"), Uuid::generateV4()}};
    runTask(handler.handle(Uuid::generateV4(), wake));

    const QStringList pendingAfter =
        context->preferences()->getStringList(SyncMarks::kPendingConversationsKey).value_or(QStringList());
    if (GetParam().accountEnded) {
        EXPECT_TRUE(notifications->shown.isEmpty()) << notifications->shown.join(" | ").toStdString();
        EXPECT_EQ(pendingAfter, pendingBefore);
    } else {
        ASSERT_FALSE(notifications->shown.isEmpty());
        EXPECT_EQ(notifications->shown.first(), QStringLiteral("📷 Photo"));
    }
}

INSTANTIATE_TEST_SUITE_P(Accounts, BackgroundMediaNoticeTest,
                         ::testing::Values(MediaNoticeCase{"StillSignedIn", false},
                                           MediaNoticeCase{"EndedBeforeTheNotice", true}),
                         [](const ::testing::TestParamInfo<MediaNoticeCase>& info) { return std::string(info.param.name); });
