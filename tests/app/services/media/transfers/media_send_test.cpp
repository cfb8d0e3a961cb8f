// The four media sends end to end: B's engine over a real store, the real
// transfer queue and upload manager, and the local backend behind a proxy
// that can stall or lose answers; A reads the rows and objects as an
// independent peer would, with its own key.
#include "../../messaging/messaging_backend_fixture.h"
#include "../../messaging/messaging_test_support.h"

#include "core/app_config.h"
#include "core/dot_env.h"
#include "database/message_order.h"
#include "platform/app_folders.h"
#include "platform/secure_storage.h"
#include "plugins/secure_storage/in_memory_secure_storage.h"
#include "plugins/transfer_queue/background_transfer_queue.h"
#include "services/identity/crypto_primitives.h"
#include "services/identity/supabase_query_service.h"
#include "services/media/transfers/queued_upload_manager.h"
#include "services/media/transfers/transfer_callbacks.h"
#include "services/messaging/message_service.h"
#include "services/messaging/status_retry_queue_service.h"
#include "tests/support/file_listing.h"
#include "tests/support/holding_proxy.h"
#include "tests/support/media_fixtures.h"

#include <QDirIterator>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>

using yorv::test::runTask;
using yorv::test::waitUntil;
using namespace std::chrono_literals;
using yorv::test::readAll;
using yorv::test::filesUnder;

namespace {

QByteArray httpGet(const QUrl& url)
{
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(url)));
    waitUntil([&] { return reply->isFinished(); });
    return reply->readAll();
}

QString writeBytes(const QString& path, int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char& byte : bytes)
        byte = char(generator.bounded(256));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

// Equal values of equal JSON types; numbers by value.
bool sameJson(const QJsonValue& a, const QJsonValue& b)
{
    if (a.isDouble() && b.isDouble())
        return a.toDouble() == b.toDouble();
    return a == b;
}

class MediaSendTest : public yorv::test::MessagingStoreFixture {
protected:
    void SetUp() override
    {
        MessagingStoreFixture::SetUp();
        ASSERT_TRUE(m_home.isValid());
        yorv::platform::AppFolders::setOverride(m_home.path());
        SupabaseQueryService::setDelayFactorForTesting(1ms);
        m_storage = std::make_shared<yorv::plugins::InMemorySecureStorage>();
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::SecureStorage>(m_storage);
        // Every request of both accounts, and the uploads, pass the proxy.
        accounts.routeClients = [this](const QString& backendUrl) {
            if (!proxy)
                proxy = std::make_unique<yorv::test::HoldingProxy>(quint16(QUrl(backendUrl).port()));
            return proxy->url();
        };
        ASSERT_TRUE(accounts.start()) << accounts.error().toStdString();
        DotEnv::loadFromText(QStringLiteral("SUPABASE_URL=%1\nSUPABASE_ANON_KEY=%2\n")
                                 .arg(proxy->url(), accounts.backend.anonKey()));
        AppConfig::markEnvLoaded();
        runTask(service->initializeCurrentUser(QStringLiteral("Bob"), std::nullopt, accounts.b.id, accounts.b.username));
        yorv::test::actAs(*context, accounts.b);
        context->encryptFileToPath = MessagingContext::processDefault()->encryptFileToPath;
        publishKeys();
        makeQueue();
        uploads = makeUploads();
        BackgroundUploadManager::setInstance(uploads);
        ASSERT_TRUE(registerTransferCallbacks());
        engine = std::make_unique<MessageService>(*service, context,
                                                  std::make_shared<StatusRetryQueueService>(service.get(), context));
    }

    void TearDown() override
    {
        engine.reset();
        BackgroundUploadManager::setInstance(nullptr);
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::TransferQueue>();
        queue.reset();
        accounts.stop();
        proxy.reset();
        AppConfig::resetForTesting();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::SecureStorage>();
        SupabaseQueryService::setDelayFactorForTesting(1000ms);
        yorv::platform::AppFolders::setOverride(QString());
        MessagingStoreFixture::TearDown();
    }

    // A's public key on the backend and B's private key in B's store: B
    // encrypts for A, and A reads with the same shared key.
    void publishKeys()
    {
        const QByteArray aPrivate = CryptoPrimitives::generatePrivateKey();
        const QByteArray bPrivate = CryptoPrimitives::generatePrivateKey();
        runTask(m_storage->write(QStringLiteral("private_key_") + accounts.b.id, CryptoPrimitives::toBase64(bPrivate)));
        ASSERT_TRUE(accounts.publishKey(accounts.a, aPrivate));
        sharedKey = CryptoPrimitives::ecdhSharedX(aPrivate, CryptoPrimitives::publicKeyFromPrivate(bPrivate));
    }

    void makeQueue()
    {
        queue = std::make_shared<yorv::plugins::BackgroundTransferQueue>(m_home.path(), m_home.filePath("tasks.db"));
        queue->setRetryBaseDelay(std::chrono::milliseconds(10));
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::TransferQueue>(queue);
    }

    std::shared_ptr<QueuedUploadManager> makeUploads()
    {
        MediaTransferContext transfers;
        transfers.database = [db = service.get()] { return db; };
        transfers.queue = [this] { return queue; };
        transfers.client = [c = accounts.b.client] { return c; };
        transfers.documentsDir = [dir = m_home.path()] { return dir; };
        return std::make_shared<QueuedUploadManager>(transfers);
    }

    QString file(const QString& name) const { return m_home.filePath(name); }
    Message rowOf(const QString& id) { return *runTask(service->getMessageById(id)); }
    QString statusOf(const QString& id) { return rowOf(id).status; }
    QString uploadOf(const QString& id) { return rowOf(id).uploadStatus.value_or(QString()); }
    bool sentOrLater(const QString& id) { return MessageStatus::rank(statusOf(id)) >= MessageStatus::rank(QStringLiteral("sent")); }

    // The backend row as A reads it, every column.
    QJsonObject backendRow(const QString& id)
    {
        auto rows = runTask(accounts.a.client->from(QStringLiteral("messages"))
                                .select(QStringLiteral("*"))
                                .eq(QStringLiteral("id"), id)
                                .execute());
        return rows.ok() && !rows->rows().isEmpty() ? rows->rows().first().toObject() : QJsonObject();
    }

    // The object of a published row, decrypted as A would.
    QByteArray peerReads(const QJsonObject& row)
    {
        const QByteArray object = httpGet(QUrl(row.value(QStringLiteral("media_url")).toString()));
        const QByteArray nonce = CryptoPrimitives::fromBase64Strict(
            row.value(QStringLiteral("encryption_metadata")).toObject().value(QStringLiteral("iv")).toString());
        try {
            return CryptoPrimitives::aesGcmDecrypt(sharedKey, nonce, object);
        } catch (...) {
            return {};
        }
    }

    QCoro::Task<bool> sendDocument(QString path, QString id)
    {
        return engine->sendDocumentMessage(std::nullopt, accounts.conversationId, QFileInfo(path).fileName(), path,
                                           QStringLiteral("application/pdf"), id);
    }

    // Where B's document of that id is published.
    QString documentUrl(const QString& id) const
    {
        return accounts.b.client->storage().from(QLatin1String(media_transfer::kBucket))
            .publicUrl(media_transfer::objectPath(QStringLiteral("document"), accounts.b.id, id))
            .toString();
    }

    // B's document row under the id, naming that object, as an insert of
    // B's client leaves it.
    void publishDocumentRow(const QString& id, const QString& mediaUrl)
    {
        auto inserted = runTask(accounts.b.client->from(QStringLiteral("messages"))
                                    .insert(QJsonObject{{QStringLiteral("id"), id},
                                                        {QStringLiteral("conversation_id"), accounts.conversationId},
                                                        {QStringLiteral("sender_id"), accounts.b.id},
                                                        {QStringLiteral("type"), QStringLiteral("document")},
                                                        {QStringLiteral("message_type"), QStringLiteral("document")},
                                                        {QStringLiteral("media_url"), mediaUrl}})
                                    .execute());
        ASSERT_TRUE(inserted.ok()) << inserted.error().toString().toStdString();
    }

    // What a bubble's SEND does: the cancel mark goes, the send runs again.
    bool sendAgain(const QString& path, const QString& id)
    {
        uploads->clearCancelledFlag(id);
        return runTask(sendDocument(path, id));
    }

    yorv::test::TwoAccountBackend accounts;
    std::unique_ptr<yorv::test::HoldingProxy> proxy;
    std::shared_ptr<yorv::plugins::BackgroundTransferQueue> queue;
    std::shared_ptr<QueuedUploadManager> uploads;
    std::unique_ptr<MessageService> engine;
    QByteArray sharedKey;

private:
    QTemporaryDir m_home;
    std::shared_ptr<yorv::plugins::InMemorySecureStorage> m_storage;
};

} // namespace

TEST_F(MediaSendTest, EachKindPublishesTheRowAPeerReads)
{
    QImage photo(320, 200, QImage::Format_RGB32);
    photo.fill(QColor(0x1e, 0x88, 0xe5));
    ASSERT_TRUE(photo.save(file("photo.jpg"), "JPG"));
    yorv::test::writeTestVideo(file("clip.mp4"), {.width = 320, .height = 240, .seconds = 1.0});
    yorv::test::writeTestTone(file("note.m4a"), 2.5);
    writeBytes(file("report.pdf"), 300 * 1024 + 7, 11);

    struct Case {
        const char* kind;
        QString path;
        std::function<QCoro::Task<bool>(QString id)> send;
        QJsonObject expected;  // the kind's own keys; the others are null
    };
    const QString conversation = accounts.conversationId;
    MessageService* engine = this->engine.get();
    const Case cases[] = {
        {"image", file("photo.jpg"),
         [=, this](QString id) { return engine->sendImageMessage(QStringLiteral("At the lake"), conversation, file("photo.jpg"), id); },
         {{QStringLiteral("content"), QStringLiteral("At the lake")}}},
        {"video", file("clip.mp4"),
         [=, this](QString id) {
             return engine->sendVideoMessage(std::nullopt, conversation, 1000, file("clip.mp4"), id, std::nullopt,
                                             QJsonObject{{QStringLiteral("width"), 320}, {QStringLiteral("height"), 240}},
                                             QFileInfo(file("clip.mp4")).size());
         },
         {{QStringLiteral("content"), QString()}, {QStringLiteral("media_duration"), 1000}}},
        {"voice", file("note.m4a"),
         [=, this](QString id) {
             return engine->sendVoiceMessage(conversation, 2500ms, file("note.m4a"), id, {0.5, 1.0, 0.05});
         },
         {{QStringLiteral("content"), QString()},
          {QStringLiteral("media_duration"), 2500},
          {QStringLiteral("waveform_data"), QStringLiteral("[0.5,1.0,0.05]")}}},
        {"document", file("report.pdf"),
         [=, this](QString id) {
             return engine->sendDocumentMessage(std::nullopt, conversation, QStringLiteral("report.pdf"),
                                                file("report.pdf"), QStringLiteral("application/pdf"), id);
         },
         {{QStringLiteral("content"), QString()},
          {QStringLiteral("media_size"), 300 * 1024 + 7},
          {QStringLiteral("media_mime_type"), QStringLiteral("application/pdf")},
          {QStringLiteral("original_filename"), QStringLiteral("report.pdf")}}},
    };
    const QStringList perKind{"media_duration", "waveform_data", "media_size", "media_mime_type", "original_filename"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const QString id = Uuid::generateV4();
        ASSERT_TRUE(runTask(c.send(id)));
        ASSERT_TRUE(waitUntil([&] { return sentOrLater(id); }, 60s)) << uploadOf(id).toStdString();

        const Message stored = rowOf(id);
        const QJsonObject row = backendRow(id);
        const QString kind = QString::fromLatin1(c.kind);
        EXPECT_EQ(row.value(QStringLiteral("sender_id")).toString(), accounts.b.id);
        EXPECT_EQ(row.value(QStringLiteral("conversation_id")).toString(), conversation);
        EXPECT_EQ(row.value(QStringLiteral("type")).toString(), kind);
        EXPECT_EQ(row.value(QStringLiteral("message_type")).toString(), kind);
        EXPECT_EQ(row.value(QStringLiteral("is_encrypted")), QJsonValue(true));
        EXPECT_EQ(row.value(QStringLiteral("media_url")).toString(),
                  accounts.b.client->storage().from(QStringLiteral("media_files"))
                      .publicUrl(media_transfer::objectPath(kind, accounts.b.id, id)).toString());
        const QJsonObject metadata = row.value(QStringLiteral("encryption_metadata")).toObject();
        EXPECT_EQ(metadata.value(QStringLiteral("iv")).toString(), stored.iv.value_or(QString()));
        EXPECT_TRUE(metadata.contains(QStringLiteral("authTag")));
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
            EXPECT_TRUE(sameJson(row.value(it.key()), it.value()))
                << it.key().toStdString() << ": " << QJsonDocument(QJsonArray{row.value(it.key())}).toJson().toStdString();
        for (const QString& key : perKind) {
            if (!c.expected.contains(key)) {
                EXPECT_TRUE(row.value(key).isNull()) << key.toStdString();
            }
        }
        EXPECT_EQ(peerReads(row), readAll(c.path));
    }
}

TEST_F(MediaSendTest, ARecordedVoiceNoteIsStoredAndPublishedWithItsDecimals)
{
    yorv::test::writeTestTone(file("recorded.m4a"), 2.5);
    const QString id = Uuid::generateV4();
    ASSERT_TRUE(runTask(engine->sendVoiceMessage(accounts.conversationId, 2500ms, file("recorded.m4a"), id,
                                                 {0.25, 1.0, 0.0, 0.5})));
    ASSERT_TRUE(waitUntil([&] { return sentOrLater(id); }, 60s));

    const Message stored = rowOf(id);
    EXPECT_EQ(stored.mediaDuration.value_or(0), 2500);
    EXPECT_EQ(stored.mediaMimeType.value_or(QString()), QStringLiteral("audio/m4a"));
    EXPECT_EQ(stored.waveformData.value_or(QString()), QStringLiteral("[0.25,1.0,0.0,0.5]"));
    const QJsonObject row = backendRow(id);
    EXPECT_TRUE(sameJson(row.value(QStringLiteral("media_duration")), 2500));
    EXPECT_TRUE(row.value(QStringLiteral("waveform_data")).isString());
    EXPECT_EQ(row.value(QStringLiteral("waveform_data")).toString(), QStringLiteral("[0.25,1.0,0.0,0.5]"));
}

// Each way an upload can end unpublished leaves the message "failed", out of
// the bottom of its conversation, and a send again publishes it.
TEST_F(MediaSendTest, AnUploadThatEndsUnpublishedFailsTheMessageAndGoesAgain)
{
    struct Case {
        const char* name;
        std::function<void()> before;            // the link, before the send
        std::function<void(const QString&)> during;  // once the send returned
        const char* uploadStatus;
    };
    const Case cases[] = {
        {"the queue gives up", [this] { proxy->loseAnswersToRequestsStartingWith("POST /storage/v1/object/"); },
         {}, "failed"},
        {"cancelled while it uploads", [this] { proxy->holdRequestsStartingWith("POST /storage/v1/object/"); },
         [this](const QString& id) {
             ASSERT_TRUE(waitUntil([&] { return proxy->heldConnections() > 0; }, 30s));
             runTask(uploads->cancelUpload(id));
         },
         "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = writeBytes(file(QStringLiteral("%1.pdf").arg(QString::fromLatin1(c.name).left(3))), 200 * 1024, 5);
        const QString id = Uuid::generateV4();
        c.before();
        ASSERT_TRUE(runTask(sendDocument(path, id)));
        if (c.during)
            c.during(id);
        ASSERT_TRUE(waitUntil([&] { return uploadOf(id) == QLatin1String(c.uploadStatus); }, 60s)) << uploadOf(id).toStdString();
        ASSERT_TRUE(waitUntil([&] { return statusOf(id) == QLatin1String("failed"); }));
        EXPECT_FALSE(MessageOrder::isBeingSent(rowOf(id)));
        ASSERT_TRUE(waitUntil([&] { return queue->runningCount() == 0; }));
        proxy->release();

        ASSERT_TRUE(sendAgain(path, id));
        ASSERT_TRUE(waitUntil([&] { return sentOrLater(id); }, 60s)) << uploadOf(id).toStdString();
        EXPECT_EQ(uploadOf(id), QStringLiteral("completed"));
        EXPECT_EQ(peerReads(backendRow(id)), readAll(path));
    }
    EXPECT_TRUE(filesUnder(file("temp_uploads")).isEmpty());
}

TEST_F(MediaSendTest, ASendThatFailsBeforeTheHandOverFailsItsUploadAndGoesAgain)
{
    const QString path = file("later.pdf");
    const QString id = Uuid::generateV4();
    // The file cannot be read yet.
    EXPECT_FALSE(runTask(sendDocument(path, id)));
    EXPECT_EQ(statusOf(id), QStringLiteral("failed"));
    EXPECT_EQ(uploadOf(id), QStringLiteral("failed"));
    EXPECT_TRUE(rowOf(id).uploadError.value_or(QString()).contains(QStringLiteral("Cannot read file")));

    writeBytes(path, 4096, 9);
    ASSERT_TRUE(sendAgain(path, id));
    ASSERT_TRUE(waitUntil([&] { return sentOrLater(id); }, 60s)) << uploadOf(id).toStdString();
    // The size of the file as it was sent.
    EXPECT_TRUE(sameJson(backendRow(id).value(QStringLiteral("media_size")), 4096));
}

TEST_F(MediaSendTest, AReSendAfterALostInsertAnswerAdoptsTheFirstSendAndUploadsNothing)
{
    const QString path = writeBytes(file("contract.pdf"), 256 * 1024, 3);
    const QString id = Uuid::generateV4();
    proxy->loseAnswersToRequestsStartingWith("POST /rest/v1/messages");
    ASSERT_TRUE(runTask(sendDocument(path, id)));
    ASSERT_TRUE(waitUntil([&] { return uploadOf(id) == QLatin1String("failed"); }, 60s)) << uploadOf(id).toStdString();
    EXPECT_TRUE(rowOf(id).uploadError.value_or(QString()).startsWith(QStringLiteral("Post-upload processing failed: ")));
    EXPECT_EQ(statusOf(id), QStringLiteral("failed"));
    // The insert reached the backend; only its answer was lost.
    const QJsonObject first = backendRow(id);
    ASSERT_FALSE(first.isEmpty());
    const QByteArray object = httpGet(QUrl(first.value(QStringLiteral("media_url")).toString()));
    proxy->release();

    ASSERT_TRUE(sendAgain(path, id));
    EXPECT_EQ(statusOf(id), QStringLiteral("sent"));
    EXPECT_EQ(uploadOf(id), QStringLiteral("completed"));
    EXPECT_TRUE(rowOf(id).serverTimestamp.has_value());
    ASSERT_TRUE(waitUntil([&] { return queue->runningCount() == 0; }));
    EXPECT_EQ(httpGet(QUrl(first.value(QStringLiteral("media_url")).toString())), object);
    EXPECT_EQ(peerReads(backendRow(id)), readAll(path));
    EXPECT_TRUE(filesUnder(file("temp_uploads")).isEmpty());
}

// The program ended while own attachments were on their way; at the next
// start each one left "sending" is looked up on the backend. One whose
// insert landed before the end takes the backend's status (the peer's
// "delivered" included); one the backend does not hold, cut before its
// upload or after it, is shown failed, to be sent again from its bubble.
// When the backend cannot be asked, every one of them is shown failed, and
// a send again of the one that landed adopts it. One this run started, or
// one no longer being sent, stays as it is.
TEST_F(MediaSendTest, ARestartAsksTheBackendAboutOwnAttachmentsLeftSending)
{
    const DateTime before = DateTime::fromQDateTime(media_transfer::processStartedAt().toQDateTime().addSecs(-60));
    const auto store = [&](const QString& kind, const QString& sender, const QString& status,
                           std::optional<QString> upload, DateTime createdAt) {
        const QString id = Uuid::generateV4();
        MessagesCompanion row = messagesInsert(id, accounts.conversationId, sender, kind, status, QStringLiteral("{}"),
                                               QStringLiteral("[]"), QStringLiteral("[]"));
        row.mediaPath = writeBytes(file(id + QStringLiteral(".bin")), 2048, 1);
        row.mediaMimeType = kind == QLatin1String("voice") ? QStringLiteral("audio/m4a") : QStringLiteral("image/jpeg");
        row.mediaDuration = 1200;
        row.uploadProgress = 0.25;
        if (upload)
            row.uploadStatus = *upload;
        row.createdAt = createdAt;
        row.updatedAt = createdAt;
        runTask(database->sendMessage(row));
        return id;
    };
    // Its insert landed, as the ended program sent it; A's device has
    // acknowledged it since.
    const auto landOnTheBackend = [&](const QString& id) {
        publishDocumentRow(id, documentUrl(id));
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(accounts.acknowledgeAsA(id));
    };
    const QString me = accounts.b.id;
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "the backend answers" : "the backend cannot be asked");
        // The program has ended: what follows is what it left.
        engine.reset();
        const QString imageCut = store(QStringLiteral("image"), me, QStringLiteral("sending"), std::nullopt, before);
        const QString voiceCut = store(QStringLiteral("voice"), me, QStringLiteral("sending"), std::nullopt, before);
        const QString uploadedUnpublished = store(QStringLiteral("image"), me, QStringLiteral("sending"),
                                                  QStringLiteral("completed"), before);
        const QString uploadCut = store(QStringLiteral("image"), me, QStringLiteral("sending"),
                                        QStringLiteral("uploading"), before);
        const QString landed = store(QStringLiteral("document"), me, QStringLiteral("sending"),
                                     QStringLiteral("completed"), before);
        landOnTheBackend(landed);
        ASSERT_FALSE(HasFatalFailure());
        const QString startedNow = store(QStringLiteral("image"), me, QStringLiteral("sending"), std::nullopt,
                                         DateTime::nowUtc());
        const QString sent = store(QStringLiteral("image"), me, QStringLiteral("sent"), QStringLiteral("completed"), before);
        const QString received = store(QStringLiteral("image"), accounts.a.id, QStringLiteral("delivered"), std::nullopt,
                                       before);

        // The program starts again.
        uploads = makeUploads();
        BackgroundUploadManager::setInstance(uploads);
        if (!asked) {
            // Connections kept open would carry the question past the refusal.
            proxy->dropConnections();
            proxy->refuseRequestsStartingWith("GET /rest/v1/messages");
        }
        // An upload without its task is failed at once, and its message as
        // the backend has it.
        runTask(uploads->initialize());
        EXPECT_EQ(uploadOf(uploadCut), QStringLiteral("failed"));
        EXPECT_EQ(statusOf(uploadCut), QStringLiteral("failed"));
        engine = std::make_unique<MessageService>(*service, context,
                                                  std::make_shared<StatusRetryQueueService>(service.get(), context));
        runTask(engine->initialize());

        const QStringList cut{imageCut, voiceCut, uploadedUnpublished, uploadCut};
        ASSERT_TRUE(waitUntil([&] {
            return std::all_of(cut.begin(), cut.end(), [&](const QString& id) { return statusOf(id) == QLatin1String("failed"); })
                   && statusOf(landed) == QLatin1String(asked ? "delivered" : "failed");
        }, 60s)) << "landed: " << statusOf(landed).toStdString();
        for (const QString& id : cut) {
            EXPECT_EQ(uploadOf(id), QStringLiteral("failed"));
            EXPECT_EQ(rowOf(id).uploadError.value_or(QString()), QStringLiteral("Upload interrupted - please retry"));
        }
        EXPECT_EQ(statusOf(startedNow), QStringLiteral("sending"));
        EXPECT_EQ(statusOf(sent), QStringLiteral("sent"));
        EXPECT_EQ(statusOf(received), QStringLiteral("delivered"));
        EXPECT_TRUE(rowOf(received).uploadStatus.value_or(QString()).isEmpty());
        proxy->release();
        if (asked) {
            EXPECT_EQ(uploadOf(landed), QStringLiteral("completed"));
            EXPECT_TRUE(rowOf(landed).serverTimestamp.has_value());
        } else {
            // Sent again from its bubble: the backend's row is adopted.
            uploads->clearCancelledFlag(landed);
            ASSERT_TRUE(runTask(sendDocument(rowOf(landed).mediaPath.value(), landed)));
            EXPECT_TRUE(waitUntil([&] { return statusOf(landed) == QLatin1String("delivered"); }, 60s))
                << statusOf(landed).toStdString();
        }
        EXPECT_EQ(backendRow(imageCut), QJsonObject()) << "nothing is published by the start itself";
    }
}

// A cancel tapped once the object is stored, while the upload's last step
// has not yet sent the message's row, wins: no row reaches the peer, the
// object goes, and the message is cancelled. Once the row's insert has
// started the cancel is refused: the message is sent, as the peer gets it.
TEST_F(MediaSendTest, ACancelBeforeTheRowIsSentWinsAndOneAfterIsRefused)
{
    {
        SCOPED_TRACE("cancelled before the row's insert");
        const QString path = writeBytes(file("early.pdf"), 64 * 1024, 4);
        const QString id = Uuid::generateV4();
        // The object is stored; the answer saying so waits, then the store
        // is busy while the upload's last step begins.
        proxy->holdAnswersTo("POST /storage/v1/object/", 0);
        ASSERT_TRUE(runTask(sendDocument(path, id)));
        ASSERT_TRUE(waitUntil([&] { return proxy->heldConnections() > 0; }, 30s));
        auto busy = holdWorker();
        proxy->release();
        ASSERT_TRUE(waitUntil([&] { return queue->runningCount() == 0; }, 30s));
        QCoro::Task<bool> cancelling = uploads->cancelUpload(id);
        busy->release();
        EXPECT_TRUE(runTask(std::move(cancelling)));
        ASSERT_TRUE(waitUntil([&] { return uploadOf(id) == QLatin1String("cancelled"); }, 30s)) << uploadOf(id).toStdString();
        EXPECT_EQ(statusOf(id), QStringLiteral("failed"));
        EXPECT_TRUE(waitUntil([&] { return httpGet(QUrl(documentUrl(id))).size() < 1024; }, 30s)) << "the object stayed";
        // Whatever the last step does, it does by the time the object is gone.
        for (int i = 0; i < 2; ++i)
            runTask(database->run([](DatabaseSession&) {}));
        EXPECT_EQ(backendRow(id), QJsonObject()) << "the peer got a cancelled message";
        EXPECT_EQ(statusOf(id), QStringLiteral("failed"));
    }
    {
        SCOPED_TRACE("cancelled while the row's insert is on its way");
        const QString path = writeBytes(file("late.pdf"), 64 * 1024, 6);
        const QString id = Uuid::generateV4();
        proxy->holdRequestsStartingWith("POST /rest/v1/messages");
        ASSERT_TRUE(runTask(sendDocument(path, id)));
        ASSERT_TRUE(waitUntil([&] { return proxy->heldConnections() > 0; }, 60s));
        EXPECT_FALSE(runTask(uploads->cancelUpload(id)));
        proxy->release();
        ASSERT_TRUE(waitUntil([&] { return sentOrLater(id); }, 60s)) << statusOf(id).toStdString();
        EXPECT_EQ(uploadOf(id), QStringLiteral("completed"));
        EXPECT_EQ(peerReads(backendRow(id)), readAll(path));
    }
}

// SEND clicked twice on a failed document: the first click's send says
// "sending" at once, while it still asks the backend about the first send,
// and the second click's send is ignored, leaving the row alone. One
// encryption is uploaded, and its nonce is the one the peer reads with.
TEST_F(MediaSendTest, ASecondSendOfAMessageWhoseSendRunsIsIgnored)
{
    const QString path = file("twice.pdf");
    const QString id = Uuid::generateV4();
    EXPECT_FALSE(runTask(sendDocument(path, id))); // cannot be read yet
    ASSERT_EQ(statusOf(id), QStringLiteral("failed"));
    writeBytes(path, 600 * 1024, 21);

    // The question whether the first send was published goes unanswered.
    proxy->holdAnswersTo("GET /rest/v1/messages", 0);
    uploads->clearCancelledFlag(id);
    QCoro::Task<bool> first = sendDocument(path, id);
    ASSERT_TRUE(waitUntil([&] { return proxy->heldConnections() > 0; }, 30s));
    EXPECT_EQ(statusOf(id), QStringLiteral("sending"));
    EXPECT_EQ(uploadOf(id), QStringLiteral("pending"));

    EXPECT_FALSE(sendAgain(path, id));
    EXPECT_EQ(statusOf(id), QStringLiteral("sending"));
    EXPECT_EQ(uploadOf(id), QStringLiteral("pending"));
    EXPECT_FALSE(rowOf(id).iv.has_value()) << "the ignored send encrypted nothing";

    proxy->release();
    EXPECT_TRUE(runTask(std::move(first)));
    ASSERT_TRUE(waitUntil([&] { return sentOrLater(id); }, 60s)) << uploadOf(id).toStdString();
    const QJsonObject published = backendRow(id);
    EXPECT_EQ(published.value(QStringLiteral("encryption_metadata")).toObject().value(QStringLiteral("iv")).toString(),
              rowOf(id).iv.value_or(QString()));
    EXPECT_EQ(peerReads(published), readAll(path));
    EXPECT_TRUE(filesUnder(file("temp_uploads")).isEmpty());
    // Once it has ended, the message can be sent again.
    EXPECT_TRUE(sendAgain(path, id));
}

// A re-send adopts what the backend holds under its id only when it is the
// same message: its sender, its conversation and its object. A row of
// another sender under the id, or one of ours naming another object, is not
// taken for it: the send goes on and ends failed, never "sent".
TEST_F(MediaSendTest, AReSendAdoptsABackendRowOnlyWhenItIsTheSameMessage)
{
    struct Case {
        const char* name;
        std::function<void(const QString& id)> plant;
    };
    const Case cases[] = {
        {"another sender's row under the id", [this](const QString& id) {
             accounts.insertAsA({{QStringLiteral("id"), id}, {QStringLiteral("content"), QStringLiteral("not yours")}});
         }},
        {"our row under the id naming another object", [this](const QString& id) {
             publishDocumentRow(id, documentUrl(Uuid::generateV4()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = file(QStringLiteral("%1.pdf").arg(QString::fromLatin1(c.name).left(5)));
        const QString id = Uuid::generateV4();
        EXPECT_FALSE(runTask(sendDocument(path, id))); // cannot be read yet
        writeBytes(path, 100 * 1024, 8);
        c.plant(id);
        const QJsonObject planted = backendRow(id);
        ASSERT_FALSE(planted.isEmpty());

        ASSERT_TRUE(sendAgain(path, id));
        ASSERT_TRUE(waitUntil([&] { return uploadOf(id) == QLatin1String("failed"); }, 60s)) << uploadOf(id).toStdString();
        EXPECT_EQ(statusOf(id), QStringLiteral("failed"));
        EXPECT_TRUE(rowOf(id).uploadError.value_or(QString()).contains(QStringLiteral("another message's")))
            << rowOf(id).uploadError.value_or(QString()).toStdString();
        EXPECT_EQ(backendRow(id), planted) << "the other row stays as it was";
    }
}
