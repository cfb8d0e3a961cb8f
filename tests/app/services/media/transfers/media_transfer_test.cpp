/*
 * Runs queued uploads and downloads of encrypted media from end to end, against a local backend, a
 * real message store and a real transfer queue. The fixture acts as account B: it prepares an
 * encrypted file to send, or has account A upload an object and stores the matching row for B,
 * then starts a manager and polls the message row until the transfer has ended. The managers reach
 * store, queue, client, folder and decryption through a context of callbacks, which tests copy and
 * change to act as another process or a restarted one. Managers, queue registry, driver hold and
 * folder override are shared by the whole process, so what a test installs must be withdrawn
 * again. The later fixture puts the documents folder on a small disk that fills up as a download
 * is decrypted, and the last test checks the backend row of an upload by itself.
 */
#include "../../messaging/messaging_backend_fixture.h"
#include "../../messaging/messaging_test_support.h"

#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "platform/video_tools.h"
#include "plugins/transfer_queue/background_transfer_queue.h"
#include "plugins/video_tools/ffmpeg_video_tools.h"
#include "services/identity/crypto_primitives.h"
#include "services/identity/encryption_service.h"
#include "services/media/transfers/queued_download_manager.h"
#include "services/media/transfers/queued_upload_manager.h"
#include "services/media/transfers/transfer_driver.h"
#include "services/media/transfers/transfer_callbacks.h"
#include "services/media/video_message_service.h"
#include "services/messaging/download_acknowledgements.h"
#include "services/messaging/status_retry_queue_service.h"
#include "tests/support/file_listing.h"
#include "tests/support/image_file_watch.h"
#include "tests/support/gated_video_tools.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/small_filesystem.h"
#include "services/store/disk_space_monitor.h"
#include "widgets/message_bubble/video_thumbnail_lookup.h"

#include <QBuffer>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTimer>

#include <limits>

using yorv::test::runTask;
using yorv::test::waitUntil;
using yorv::test::relativeFilesUnder;

namespace {

// The seed fixes the content, so a failing run can be repeated with the same bytes. The buffer may
// start uninitialized because the loop writes each byte; bounded(256) excludes its upper end and
// so yields 0 to 255.
QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char& byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// AES-GCM gives the same output for the same key, nonce and plaintext. The upload test relies on
// this when it seals the plaintext a second time and compares the result with the stored object.
QByteArray seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plain)
{
    return CryptoPrimitives::aesGcmEncrypt(key, nonce, plain);
}

// The request carries no session or key, so it reads the object as anyone holding its public
// address would. The reply is declared after the network manager and is therefore destroyed before
// it. An error is not reported here: the caller sees it as bytes that differ from the expected
// ones.
QByteArray httpGet(const QUrl& url)
{
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(url)));
    waitUntil([&] { return reply->isFinished(); });
    return reply->readAll();
}

// B's managers over a real store, a real transfer queue and the local
// backend; A uploads the objects B receives. One AES key stands for the
// conversation's shared key, so the test needs no key set-up.
class MediaTransferTest : public yorv::test::MessagingStoreFixture {
protected:
    // The order matters. The store must exist before the context captures its pointer, the folder
    // override must stand before the queue is made, and both managers must be installed before the
    // callbacks are registered, since a completion may be reported from then on.
    void SetUp() override
    {
        MessagingStoreFixture::SetUp();
        ASSERT_TRUE(m_home.isValid());
        yorv::platform::AppFolders::setOverride(home());
        accounts.backend.setLogRequests(true);
        ASSERT_TRUE(accounts.start()) << accounts.error().toStdString();
        makeCurrentUser(accounts.b.id);
        key = CryptoPrimitives::randomBytes(32);
        makeQueue();
        MediaTransferContext& context = transferContext;
        context.database = [db = service.get()] { return db; };
        // This reads the member at each call rather than capturing the present queue, so a manager
        // built from this context follows a queue that makeQueue() puts in place later. Database
        // and client are captured as they are now, because the tests do not replace them.
        context.queue = [this] { return queue; };
        context.client = [client = accounts.b.client] { return client; };
        context.documentsDir = [dir = home()] { return dir; };
        // Stands in for the encryption service: source, target and nonce are used, the three
        // unnamed arguments are ignored. The hook runs before any decrypted byte is written, which
        // lets a test fill the disk or stop the backend between the end of the download and its
        // decryption.
        context.decryptFile = [this](QString source, QString target, QString iv, QString, QString,
                                     QString) -> QCoro::Task<void> {
            if (beforeDecrypt)
                beforeDecrypt();
            decryptStream(source, target, iv);
            co_return;
        };
        context.videoThumbnail = MediaUploadService::generateThumbnailForReceivedVideo;
        context.videoProblem = unplayableVideoReason;
        uploads = std::make_shared<QueuedUploadManager>(context);
        downloads = std::make_shared<QueuedDownloadManager>(context);
        BackgroundUploadManager::setInstance(uploads);
        BackgroundDownloadManager::setInstance(downloads);
        ASSERT_TRUE(registerTransferCallbacks());
    }

    // The managers are withdrawn before the queue goes, and the queue before the backend stops.
    // The registry holds a reference of its own, so resetting the member alone would keep the
    // queue alive into the next test.
    void TearDown() override
    {
        BackgroundUploadManager::setInstance(nullptr);
        BackgroundDownloadManager::setInstance(nullptr);
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::TransferQueue>();
        queue.reset();
        accounts.stop();
        yorv::platform::AppFolders::setOverride(QString());
        MessagingStoreFixture::TearDown();
    }

    // Fixture and registry share one queue object. The short base delay lets a download from an
    // unreachable backend run through its retries quickly and end as failed. Calling this again
    // after the old queue is gone acts as a restart: the new queue opens the same task store, but
    // has no callbacks until they are registered on it.
    void makeQueue()
    {
        queue = std::make_shared<yorv::plugins::BackgroundTransferQueue>(home(), queueStore());
        queue->setRetryBaseDelay(std::chrono::milliseconds(10));
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::TransferQueue>(queue);
    }

    // As the encryption service decrypts: a tag or a nonce that fails is
    // the object's, anything else this device's.
    void decryptStream(const QString& source, const QString& target, const QString& iv)
    {
        try {
            // The nonce is decoded inside the try block, so a CryptoError from bad Base64 is
            // sorted in the same way as one from the tag check.
            CryptoPrimitives::aesGcmDecryptFile(key, CryptoPrimitives::fromBase64Strict(iv), source, target);
        } catch (const CryptoError& error) {
            // The two outcomes lead to different ends in the tests below. An object that cannot be
            // read ends its download as failed for good, while trouble on this device, such as a
            // full disk, must leave the download waiting. Turning every error into
            // UnreadableCiphertext would lose downloads that only lacked room.
            if (error.kind() == CryptoError::Kind::failure)
                throw;
            throw UnreadableCiphertext(error.what());
        }
    }

    // An outgoing document row of B, its encrypted file in the upload folder.
    QString prepareUpload(const QByteArray& plain)
    {
        // Each call replaces the fixture's nonce, which startUpload() sends along. An upload
        // therefore has to be started before the next one is prepared, or it would announce the
        // nonce of another file.
        const QString id = Uuid::generateV4();
        nonce = CryptoPrimitives::randomBytes(12);
        MessagesCompanion row = messagesInsert(id, accounts.conversationId, accounts.b.id, QStringLiteral("document"),
                                               QStringLiteral("sending"), QStringLiteral("{}"), QStringLiteral("[]"),
                                               QStringLiteral("[]"));
        row.content = QString();
        row.originalFilename = QStringLiteral("report.pdf");
        // This is the size of the plaintext, not of the encrypted file written below. The upload
        // test expects the same number in the published row.
        row.mediaSize = plain.size();
        row.mediaMimeType = QStringLiteral("application/pdf");
        row.iv = CryptoPrimitives::toBase64(nonce);
        row.isEncrypted = true;
        row.uploadStatus = QStringLiteral("pending");
        row.createdAt = DateTime::nowUtc();
        row.updatedAt = DateTime::nowUtc();
        runTask(service->database().sendMessage(row));
        // QFile does not create folders, so the folder has to be there first. The file is flushed
        // and closed when it goes out of scope on return, before an upload can read it.
        QDir().mkpath(m_home.filePath("temp_uploads"));
        QFile file(m_home.filePath("temp_uploads/" + id + ".enc"));
        file.open(QIODevice::WriteOnly);
        file.write(seal(key, nonce, plain));
        return id;
    }

    QCoro::Task<std::optional<QString>> startUpload(QString id)
    {
        // The object path lies under the sender's own id and ends up in the bucket's upload
        // address. The function only hands on the manager's task. A value in its result means that
        // the upload was accepted, not that it has finished.
        const QString path = media_transfer::objectPath(QStringLiteral("document"), accounts.b.id, id);
        const QString url = accounts.backend.url() + QStringLiteral("/storage/v1/object/media_files/") + path;
        return uploads->startMediaUpload(QJsonObject{{QStringLiteral("iv"), CryptoPrimitives::toBase64(nonce)}},
                                         m_home.filePath("temp_uploads/" + id + ".enc"), QStringLiteral("document"),
                                         id, url);
    }

    // A's document as B stored it on receipt: A uploaded `object`.
    QString receiveDocument(const QByteArray& object, const QString& fileName, qint64 announcedSize,
                            const QString& iv, const QString& kind = QStringLiteral("document"))
    {
        // Three steps make up a receipt: A uploads the object, A inserts the message at the
        // backend, and B stores its own row. The announced size and the nonce go into B's row only
        // and are not checked against the object, which lets a test announce values that do not
        // match it.
        const QString id = Uuid::generateV4();
        const QString path = media_transfer::objectPath(kind, accounts.a.id, id);
        yorv::backend::UploadOptions options;
        options.upsert = true;
        const auto stored = runTask(accounts.a.client->storage().from(QStringLiteral("media_files")).upload(path, object, options));
        // An EXPECT is used because the ASSERT macros return without a value and so cannot stand
        // in a function that returns a QString.
        EXPECT_TRUE(stored.ok()) << stored.error().toString().toStdString();
        const QString url = accounts.a.client->storage().from(QStringLiteral("media_files")).publicUrl(path).toString();
        accounts.insertAsA({{QStringLiteral("id"), id},
                            {QStringLiteral("type"), kind},
                            {QStringLiteral("message_type"), kind},
                            {QStringLiteral("media_url"), url},
                            {QStringLiteral("is_encrypted"), true}});
        MessagesCompanion row = messagesInsert(id, accounts.conversationId, accounts.a.id, kind,
                                               QStringLiteral("sent"), QStringLiteral("{}"), QStringLiteral("[]"),
                                               QStringLiteral("[]"));
        // Until the download is in place, the row's media path holds the remote address; the
        // completion replaces it with a local path. A test that needs the address afterwards has
        // to keep a copy.
        row.mediaPath = url;
        row.originalFilename = fileName;
        row.mediaSize = announcedSize;
        row.iv = iv;
        row.isEncrypted = true;
        row.createdAt = DateTime::nowUtc();
        row.updatedAt = DateTime::nowUtc();
        runTask(service->database().sendMessage(row));
        return id;
    }

    // Reads the store anew at each call, which makes it fit for polling. The id must belong to a
    // stored message, since the result is dereferenced without a check.
    Message rowOf(const QString& id) { return *runTask(service->getMessageById(id)); }
    // Failure and cancellation count as an end too, so a wait stops at once when something goes
    // wrong and the assertion after it can print the row's error instead of running into a
    // timeout. A row without a status, or with "downloading", has not ended.
    bool downloadEnded(const QString& id)
    {
        const QString status = rowOf(id).downloadStatus.value_or(QString());
        return status == QLatin1String("completed") || status == QLatin1String("failed")
               || status == QLatin1String("cancelled");
    }

    // The application documents folder of the test.
    virtual QString home() const { return m_home.path(); }
    // Separate from home() so that a subclass can move the documents folder without moving the
    // task store.
    virtual QString queueStore() const { return QDir(home()).filePath("tasks.db"); }
    // Counts requests rather than looking at the message's status, so a second acknowledgement
    // shows even though it would leave the status unchanged.
    int acknowledgements()
    {
        return accounts.backend.requestCount(QStringLiteral("POST"), QStringLiteral("/functions/v1/update-message-status"));
    }

    yorv::test::TwoAccountBackend accounts;
    // Kept as a member so that a test can copy it, change one callback and build a further manager
    // that shares the store and the queue with the fixture's own.
    MediaTransferContext transferContext;
    // Runs as each decryption of a download starts.
    std::function<void()> beforeDecrypt;
    std::shared_ptr<yorv::plugins::BackgroundTransferQueue> queue;
    std::shared_ptr<QueuedUploadManager> uploads;
    std::shared_ptr<QueuedDownloadManager> downloads;
    QByteArray key;
    // Belongs to the latest prepareUpload() only. Received documents carry a nonce made by their
    // test.
    QByteArray nonce;
    QTemporaryDir m_home;
};

TEST_F(MediaTransferTest, AnUploadPublishesTheMessageAndStoresOnlyCiphertext)
{
    const QByteArray plain = randomBytes(3 * 1024 * 1024, 1);
    const QString id = prepareUpload(plain);

    // The id comes back once the upload is queued. The outcome arrives later through the queue's
    // callbacks, hence the wait on the row.
    ASSERT_EQ(runTask(startUpload(id)), id);
    ASSERT_TRUE(waitUntil([&] { return rowOf(id).status == QLatin1String("sent"); }));

    const Message row = rowOf(id);
    EXPECT_EQ(row.uploadStatus.value_or(QString()), QStringLiteral("completed"));
    EXPECT_DOUBLE_EQ(row.uploadProgress, 1.0);
    EXPECT_TRUE(row.serverTimestamp.has_value());
    // Read without a further wait: by the time the message counts as sent, its encrypted file must
    // be gone and the upload columns must be final.
    EXPECT_FALSE(QFile::exists(m_home.filePath("temp_uploads/" + id + ".enc")));
    // Queried with A's client, so the row has to be visible to the other member of the
    // conversation and not just to its sender.
    auto published = runTask(accounts.a.client->from(QStringLiteral("messages"))
                                 .select()
                                 .eq(QStringLiteral("id"), id)
                                 .single()
                                 .execute());
    ASSERT_TRUE(published.ok()) << published.error().toString().toStdString();
    const QJsonObject backendRow = published->object();
    EXPECT_EQ(backendRow.value(QStringLiteral("original_filename")).toString(), QStringLiteral("report.pdf"));
    EXPECT_EQ(backendRow.value(QStringLiteral("media_size")).toInteger(), plain.size());
    EXPECT_EQ(backendRow.value(QStringLiteral("encryption_metadata")).toObject().value(QStringLiteral("iv")).toString(),
              CryptoPrimitives::toBase64(nonce));
    const QByteArray object = httpGet(QUrl(backendRow.value(QStringLiteral("media_url")).toString()));
    // Equality shows that the object is the sealed file byte for byte. The next check states the
    // point of the test directly: 64 random bytes would not turn up in the ciphertext by chance,
    // so finding them would mean that plaintext had been stored.
    EXPECT_EQ(object, seal(key, nonce, plain));
    EXPECT_FALSE(object.contains(plain.left(64)));
}

TEST_F(MediaTransferTest, ACancelBeforeTheStartOrDuringTheUploadLeavesNoTemporaryFile)
{
    const QString early = prepareUpload(randomBytes(1000, 2));
    // Cancelling an id that has not been started leaves a mark. The start then returns no value,
    // sets the row to cancelled and uses up the mark, which is why isMarkedCancelled() is false
    // afterwards.
    runTask(uploads->cancelUpload(early));
    EXPECT_FALSE(runTask(startUpload(early)).has_value());
    EXPECT_EQ(rowOf(early).uploadStatus.value_or(QString()), QStringLiteral("cancelled"));
    EXPECT_FALSE(uploads->isMarkedCancelled(early));

    // Eight MiB keep the transfer busy long enough for the cancellation to meet it while it runs.
    const QString running = prepareUpload(randomBytes(8 * 1024 * 1024, 3));
    ASSERT_EQ(runTask(startUpload(running)), running);
    runTask(uploads->cancelUpload(running));
    // Waiting for an idle queue lets a late report from the stopped transfer come in first. Only
    // then does it mean something that the row still says cancelled and was not moved on to sent.
    ASSERT_TRUE(waitUntil([&] { return queue->runningCount() == 0; }));
    EXPECT_EQ(rowOf(running).uploadStatus.value_or(QString()), QStringLiteral("cancelled"));
    EXPECT_NE(rowOf(running).status, QStringLiteral("sent"));
    EXPECT_TRUE(relativeFilesUnder(m_home.filePath("temp_uploads")).isEmpty());
}

// A start the queue refuses fails the upload with the queue's own status
// in its error, and nothing is uploaded.
TEST_F(MediaTransferTest, ARefusedEnqueueQuotesTheQueuesStatus)
{
    const QString id = prepareUpload(randomBytes(1000, 7));
    // The queue takes only http and https addresses. With this scheme the refusal comes from the
    // enqueue itself and no network is involved, so the exact error text can be compared: the
    // manager's own prefix followed by the queue's reason.
    const QString address = QStringLiteral("ftp://127.0.0.1/media_files/") + id + QStringLiteral(".enc");
    EXPECT_FALSE(runTask(uploads->startMediaUpload(QJsonObject{{QStringLiteral("iv"), CryptoPrimitives::toBase64(nonce)}},
                                                   m_home.filePath("temp_uploads/" + id + ".enc"),
                                                   QStringLiteral("document"), id, address))
                     .has_value());
    const Message row = rowOf(id);
    EXPECT_EQ(row.uploadStatus.value_or(QString()), QStringLiteral("failed"));
    EXPECT_EQ(row.uploadError.value_or(QString()),
              QStringLiteral("Failed to start upload: the address is not an http(s) address"));
    EXPECT_EQ(row.status, QStringLiteral("failed"));
    EXPECT_EQ(queue->runningCount(), 0);
}

TEST_F(MediaTransferTest, ADownloadIsDecryptedIntoItsFolderAndAcknowledged)
{
    // 2 MiB and 5 bytes are 2097157 bytes, which is 5 more than a multiple of the 16-byte AES
    // block, so the last block is a partial one.
    const QByteArray plain = randomBytes(2 * 1024 * 1024 + 5, 4);
    const QByteArray iv = CryptoPrimitives::randomBytes(12);
    // The sender's file name tries two tricks. The leading path parts would lead out of the cache
    // folder, and U+202E makes the text after it display right to left, so that the name would
    // look like "notesexe.pdf". Both are dropped, which leaves "notesfdp.exe" behind the "doc_"
    // and id prefix.
    const QString id = receiveDocument(seal(key, iv, plain), QStringLiteral("../../notes\u202Efdp.exe"), plain.size(),
                                       CryptoPrimitives::toBase64(iv));

    ASSERT_EQ(runTask(downloads->startMediaDownload({}, rowOf(id).mediaPath.value(), id, QStringLiteral("document"))), id);
    ASSERT_TRUE(waitUntil([&] { return downloadEnded(id); }));

    const Message row = rowOf(id);
    ASSERT_EQ(row.downloadStatus.value_or(QString()), QStringLiteral("completed")) << row.downloadError.value_or(QString()).toStdString();
    const QString expected = m_home.filePath("cached_documents/doc_" + id + "_notesfdp.exe");
    EXPECT_EQ(row.mediaPath.value_or(QString()), expected);
    QFile file(expected);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), plain);
    EXPECT_EQ(row.status, QStringLiteral("delivered"));
    EXPECT_TRUE(waitUntil([&] { return accounts.backendStatus(id) == QLatin1String("delivered"); }));
    // The encrypted download goes once the acknowledgement is out.
    EXPECT_TRUE(waitUntil([&] { return relativeFilesUnder(m_home.filePath("temp_downloads")).isEmpty(); }));
    // A second report of the same completion changes nothing.
    yorv::platform::TransferTask again;
    // The task is built by hand as the queue would report it. Its folder and file name must match
    // the ones the manager gives its downloads, encrypted_<kind>_<id>.enc. By now that file is
    // gone, so handling the report as a new completion would find nothing to decrypt.
    again.taskId = id;
    again.directory = QStringLiteral("temp_downloads");
    again.filename = QStringLiteral("encrypted_document_") + id + QStringLiteral(".enc");
    runTask(downloads->onDownloadStatusChanged({again, yorv::platform::TransferState::complete}));
    EXPECT_EQ(rowOf(id).downloadStatus.value_or(QString()), QStringLiteral("completed"));
}

TEST_F(MediaTransferTest, ADownloadStartedAfterTheQueueWasGivenUpWaitsForTheNextDriver)
{
    // This process drove the queue and gave it to another, as a wake-up run
    // gives it to a window; a download it was about to queue comes late.
    ASSERT_TRUE(TransferDriver::tryTake());
    runTask(TransferDriver::giveUp());
    EXPECT_FALSE(TransferDriver::isHeld());
    const QByteArray plain = randomBytes(64 * 1024, 9);
    const QByteArray iv = CryptoPrimitives::randomBytes(12);
    const QString id = receiveDocument(seal(key, iv, plain), QStringLiteral("late.pdf"), plain.size(),
                                       CryptoPrimitives::toBase64(iv));
    // The start still returns the id, as it does for a queued download: to the caller the download
    // is accepted. The difference shows in the row, which says downloading but has no task id.
    EXPECT_EQ(runTask(downloads->startMediaDownload({}, rowOf(id).mediaPath.value(), id, QStringLiteral("document"))), id);
    const Message waiting = rowOf(id);
    EXPECT_EQ(waiting.downloadStatus.value_or(QString()), QStringLiteral("downloading"));
    EXPECT_TRUE(waiting.downloadTaskId.value_or(QString()).isEmpty());
    EXPECT_TRUE(runTask(queue->allTasks()).isEmpty());

    // The next driver starts the downloads that wait for one.
    TransferDriver::release();
    makeQueue();
    ASSERT_TRUE(registerTransferCallbacks());
    runTask(downloads->startStoredDownloads());
    ASSERT_TRUE(waitUntil([&] { return downloadEnded(id); }));
    EXPECT_EQ(rowOf(id).downloadStatus.value_or(QString()), QStringLiteral("completed"))
        << rowOf(id).downloadError.value_or(QString()).toStdString();
}

// A process that does not drive the data folder's queue (a window while a
// wake-up run drives it, or a second run) queues nothing and writes nothing
// to the task store, which the driver owns: its downloads wait as rows, and
// its sends wait until it drives.
TEST_F(MediaTransferTest, AProcessThatDoesNotDriveWritesNothingOfTheQueuesAndTheDriverStartsWhatWaits)
{
    // Captured by reference below, so one assignment later in the test turns the same managers
    // into those of a driving process without building them again.
    bool drives = false;
    MediaTransferContext notDriving = transferContext;
    notDriving.drivesQueue = [&drives] { return drives; };
    auto waitingDownloads = std::make_shared<QueuedDownloadManager>(notDriving);
    auto waitingUploads = std::make_shared<QueuedUploadManager>(notDriving);
    const QByteArray plain = randomBytes(64 * 1024, 12);
    const QByteArray iv = CryptoPrimitives::randomBytes(12);
    const QString id = receiveDocument(seal(key, iv, plain), QStringLiteral("waits.pdf"), plain.size(),
                                       CryptoPrimitives::toBase64(iv));

    // Without the queue there is nothing to restore from, so the manager stays uninitialized
    // instead of judging rows by tasks it does not own.
    runTask(waitingDownloads->initialize());
    EXPECT_FALSE(waitingDownloads->isInitialized());
    EXPECT_EQ(runTask(waitingDownloads->startMediaDownload({}, rowOf(id).mediaPath.value(), id,
                                                           QStringLiteral("document"))),
              id);
    runTask(waitingDownloads->startStoredDownloads());
    runTask(waitingDownloads->retryDownload(id));
    const Message waiting = rowOf(id);
    EXPECT_EQ(waiting.downloadStatus.value_or(QString()), QStringLiteral("downloading"));
    EXPECT_TRUE(QueuedDownloadManager::isNeverQueued(waiting));
    // records() also holds tasks that have ended, so a task that was queued and then cancelled
    // again would show here, which an empty list of open tasks would not reveal.
    EXPECT_TRUE(runTask(queue->records()).isEmpty());

    // A send waits until this process drives, then goes.
    const QString upload = prepareUpload(randomBytes(1000, 13));
    // The hold belongs to the process and not to the fixture. The guard gives it back even when an
    // assertion leaves the test early, so the next test does not start out as the driver.
    const auto releaseDriver = qScopeGuard([] { TransferDriver::release(); });
    // The timer fires while the start below is still being awaited. An empty record list at that
    // moment shows that the send has been holding back. The flag "drives" remains false here, so
    // what lets the send go is the taking of the driver itself.
    QTimer::singleShot(300, [&] {
        EXPECT_TRUE(runTask(queue->records()).isEmpty()) << "written before this process drove the queue";
        ASSERT_TRUE(TransferDriver::tryTake());
    });
    ASSERT_EQ(runTask(waitingUploads->startMediaUpload(QJsonObject{{QStringLiteral("iv"), CryptoPrimitives::toBase64(nonce)}},
                                                       m_home.filePath("temp_uploads/" + upload + ".enc"),
                                                       QStringLiteral("document"), upload,
                                                       accounts.backend.url() + QStringLiteral("/storage/v1/object/media_files/")
                                                           + media_transfer::objectPath(QStringLiteral("document"),
                                                                                        accounts.b.id, upload))),
              upload);
    ASSERT_TRUE(waitUntil([&] { return rowOf(upload).status == QLatin1String("sent"); }));

    // The driver starts the download that waited.
    drives = true;
    runTask(waitingDownloads->startStoredDownloads());
    ASSERT_TRUE(waitUntil([&] { return downloadEnded(id); }));
    EXPECT_EQ(rowOf(id).downloadStatus.value_or(QString()), QStringLiteral("completed"))
        << rowOf(id).downloadError.value_or(QString()).toStdString();
}

// A start that found this process not driving, and ends after it took the
// transfers over (its look at the waiting rows may already be done), queues
// the download itself; a later start by a process that saw the row before
// it completed leaves it completed.
TEST_F(MediaTransferTest, AStartThatOutlivesTheTakeOverQueuesItsDownloadAndALateStartLeavesItCompleted)
{
    int asked = 0;
    MediaTransferContext takesOver = transferContext;
    // Answers false to the first question and true from the second on: 1 > 1 is false, 2 > 1 is
    // true. The take-over thus falls in the middle of a single start, at the point where a manager
    // that asks just once would leave the row waiting.
    takesOver.drivesQueue = [&asked] { return ++asked > 1; };
    auto starting = std::make_shared<QueuedDownloadManager>(takesOver);
    const QByteArray plain = randomBytes(64 * 1024, 14);
    const QByteArray iv = CryptoPrimitives::randomBytes(12);
    const QString id = receiveDocument(seal(key, iv, plain), QStringLiteral("handed.pdf"), plain.size(),
                                       CryptoPrimitives::toBase64(iv));

    // Kept because the completion replaces the row's media path by the local file, and the late
    // start further down has to come with the address its process saw earlier.
    const QString remote = rowOf(id).mediaPath.value();
    EXPECT_EQ(runTask(starting->startMediaDownload({}, remote, id, QStringLiteral("document"))), id);
    // No startStoredDownloads() is called in this test, so the download can only have been queued
    // by the start itself, after it asked again.
    EXPECT_GE(asked, 2);
    ASSERT_TRUE(waitUntil([&] { return downloadEnded(id); }));
    ASSERT_EQ(rowOf(id).downloadStatus.value_or(QString()), QStringLiteral("completed"))
        << rowOf(id).downloadError.value_or(QString()).toStdString();

    MediaTransferContext notDriving = transferContext;
    notDriving.drivesQueue = [] { return false; };
    auto late = std::make_shared<QueuedDownloadManager>(notDriving);
    // This manager does not drive and would normally mark the row as waiting. It has to look at
    // the row's present state first: going back to downloading without a task would make a
    // finished download look like one that was never queued.
    EXPECT_EQ(runTask(late->startMediaDownload({}, remote, id, QStringLiteral("document"))), id);
    const Message row = rowOf(id);
    EXPECT_EQ(row.downloadStatus.value_or(QString()), QStringLiteral("completed"));
    EXPECT_FALSE(QueuedDownloadManager::isNeverQueued(row));
}

TEST_F(MediaTransferTest, BadObjectsAndAddressesEndFailedWithNothingWritten)
{
    const QByteArray plain = randomBytes(256 * 1024, 5);
    const QByteArray iv = CryptoPrimitives::randomBytes(12);
    QByteArray tampered = seal(key, iv, plain);
    // Flips a single bit of the ciphertext. The length stays the same, so no size check notices it
    // and only the authentication tag does.
    tampered[1000] = char(tampered[1000] ^ 1);
    struct Case {
        const char* name;
        QByteArray object;
        // The plaintext size as written into B's row; the size of the object itself is not adapted
        // to it.
        qint64 announced;
        QString iv;
        QString address;  // empty: the uploaded object's own
        QString errorStart;
    };
    // The sizes probe different limits. An object of over 262144 bytes announced as 1000 is
    // stopped while it downloads. An announced maximum minus 3 would overflow 64 bits once the
    // tag's length is added, so a careless sum would turn negative and pass. The bucket's maximum
    // minus the tag plus 1 gives an encrypted size of exactly one byte too many.
    const Case cases[] = {
        {"tag_does_not_verify", tampered, plain.size(), CryptoPrimitives::toBase64(iv), {}, "Decryption failed: "},
        {"wrong_nonce", seal(key, iv, plain), plain.size(), CryptoPrimitives::toBase64(CryptoPrimitives::randomBytes(12)), {}, "Decryption failed: "},
        {"missing_nonce", seal(key, iv, plain), plain.size(), QString(), {}, "Decryption failed: "},
        {"larger_than_announced", seal(key, iv, plain), 1000, CryptoPrimitives::toBase64(iv), {}, "Download failed"},
        {"size_near_the_64_bit_limit", seal(key, iv, plain), std::numeric_limits<qint64>::max() - 3,
         CryptoPrimitives::toBase64(iv), {}, "Media size is above the bucket's limit"},
        {"size_above_the_bucket", seal(key, iv, plain), media_transfer::kMaxObjectBytes - media_transfer::kTagBytes + 1,
         CryptoPrimitives::toBase64(iv), {}, "Media size is above the bucket's limit"},
        {"foreign_origin", seal(key, iv, plain), plain.size(), CryptoPrimitives::toBase64(iv),
         QStringLiteral("http://203.0.113.9/storage/v1/object/public/media_files/x.enc"), "Media address is outside"},
        {"not_the_media_bucket", seal(key, iv, plain), plain.size(), CryptoPrimitives::toBase64(iv),
         accounts.backend.url() + QStringLiteral("/storage/v1/object/public/avatars/x.jpg"), "Media address is outside"},
        {"local_file", seal(key, iv, plain), plain.size(), CryptoPrimitives::toBase64(iv),
         QStringLiteral("file:///etc/passwd"), "Media address is not"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = receiveDocument(c.object, QStringLiteral("x.pdf"), c.announced, c.iv);
        // The address goes to the manager as an argument while the row keeps the real one, so
        // these cases test the check of the address the download is started with.
        const QString address = c.address.isEmpty() ? rowOf(id).mediaPath.value() : c.address;
        runTask(downloads->startMediaDownload({}, address, id, QStringLiteral("document")));
        ASSERT_TRUE(waitUntil([&] { return downloadEnded(id); }));
        const Message row = rowOf(id);
        EXPECT_EQ(row.downloadStatus.value_or(QString()), QStringLiteral("failed"));
        EXPECT_TRUE(row.downloadError.value_or(QString()).startsWith(c.errorStart))
            << row.downloadError.value_or(QString()).toStdString();
        EXPECT_NE(row.status, QStringLiteral("delivered"));
    }
    // Checked after all cases: no decrypted file, whole or partial, may be left in the cache. In
    // the download folder only partial files are ruled out.
    EXPECT_TRUE(relativeFilesUnder(m_home.filePath("cached_documents")).isEmpty());
    for (const QString& file : relativeFilesUnder(m_home.filePath("temp_downloads")))
        EXPECT_FALSE(file.endsWith(QLatin1String(".part"))) << file.toStdString();
}

TEST_F(MediaTransferTest, AReceivedVideoEndsPlayableWithItsThumbnailAndOneThatIsNoVideoEndsFailed)
{
    // The thumbnail and the playability check need video tools, which the fixture does not
    // provide. The registry is shared by the process, so the guard withdraws them however the test
    // ends.
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::VideoTools>(
        std::make_shared<yorv::plugins::FfmpegVideoTools>());
    const auto withdraw = qScopeGuard([] { yorv::platform::PlatformRegistry::instance().remove<yorv::platform::VideoTools>(); });
    const QString source = m_home.filePath(QStringLiteral("source.mp4"));
    yorv::test::writeTestVideo(source, {.width = 640, .height = 360, .seconds = 2.0});
    QFile sourceFile(source);
    ASSERT_TRUE(sourceFile.open(QIODevice::ReadOnly));
    const QByteArray clip = sourceFile.readAll();
    struct Case {
        const char* name;
        QByteArray plain;
        bool playable;
    };
    // The second case has the right kind but random content. The third is the first third of the
    // real clip, so it begins like a proper video and cannot be told from one by its opening
    // bytes. Both decrypt without error, so it is the check after decryption that has to turn them
    // down.
    const Case cases[] = {
        {"video", clip, true},
        {"junk_named_mp4", randomBytes(64 * 1024, 7), false},
        {"cut_short", clip.left(clip.size() / 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray iv = CryptoPrimitives::randomBytes(12);
        const QString id = receiveDocument(seal(key, iv, c.plain), QString(), c.plain.size(),
                                           CryptoPrimitives::toBase64(iv), QStringLiteral("video"));
        ASSERT_EQ(runTask(downloads->startMediaDownload({}, rowOf(id).mediaPath.value(), id, QStringLiteral("video"))), id);
        ASSERT_TRUE(waitUntil([&] { return downloadEnded(id); }));
        const Message row = rowOf(id);
        const QString local = m_home.filePath("cached_videos/video_" + id + ".mp4");
        const QString thumbnail = MediaUploadService::thumbnailPathFor(id);
        if (c.playable) {
            ASSERT_EQ(row.downloadStatus.value_or(QString()), QStringLiteral("completed"));
            EXPECT_EQ(row.mediaPath.value_or(QString()), local);
            EXPECT_EQ(yorv::plugins::FfmpegVideoTools().probe(local).width, 640);
            // The thumbnail is made after the download counts as completed and needs its own wait.
            // Its width of 320 is half of the clip's 640.
            EXPECT_TRUE(waitUntil([&] { return rowOf(id).videoThumbnailPath.value_or(QString()) == thumbnail; }));
            EXPECT_EQ(QImage(thumbnail).width(), 320);
        } else {
            EXPECT_EQ(row.downloadStatus.value_or(QString()), QStringLiteral("failed"));
            EXPECT_TRUE(row.downloadError.value_or(QString()).contains(QStringLiteral("Not a playable video")))
                << row.downloadError.value_or(QString()).toStdString();
            // The file was decrypted in order to be examined, and must be removed again once it
            // proves unplayable. The message is not acknowledged as delivered either.
            EXPECT_FALSE(QFileInfo::exists(local));
            EXPECT_FALSE(QFileInfo::exists(thumbnail));
            EXPECT_NE(row.status, QStringLiteral("delivered"));
        }
    }
    // The encrypted downloads of all three cases must go, including the two that failed. The
    // single video and the single thumbnail are those of the one playable case.
    EXPECT_TRUE(waitUntil([&] { return relativeFilesUnder(m_home.filePath("temp_downloads")).isEmpty(); }));
    EXPECT_EQ(relativeFilesUnder(m_home.filePath("cached_videos")).size(), 1);
    EXPECT_EQ(relativeFilesUnder(m_home.filePath("video_thumbnails")).size(), 1);
}

// The download's completion and the bubble's look-up ask for one video's
// thumbnail at once: it is made once, both get it, and a view reading the
// file meanwhile never finds it gone or half written once it is there.
TEST_F(MediaTransferTest, TheCompletionAndTheBubblesLookUpMeetOverOneThumbnail)
{
    auto tools = std::make_shared<yorv::test::GatedVideoTools>();
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::VideoTools>(tools);
    // The gate is opened first, so that a thumbnail call still held there can finish when an
    // assertion ends the test early.
    const auto withdraw = qScopeGuard([tools] {
        tools->open();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::VideoTools>();
    });
    const QString source = m_home.filePath(QStringLiteral("source.mp4"));
    yorv::test::writeTestVideo(source, {.width = 640, .height = 360, .seconds = 2.0});
    QFile sourceFile(source);
    ASSERT_TRUE(sourceFile.open(QIODevice::ReadOnly));
    const QByteArray clip = sourceFile.readAll();
    const QByteArray iv = CryptoPrimitives::randomBytes(12);
    const QString id = receiveDocument(seal(key, iv, clip), QString(), clip.size(), CryptoPrimitives::toBase64(iv),
                                       QStringLiteral("video"));
    const QString thumbnail = MediaUploadService::thumbnailPathFor(id);
    // Watching starts before the file exists, so the look at it covers the moment it first
    // appears, when a half-written image would be seen.
    yorv::test::ImageFileWatch watch(thumbnail);

    VideoThumbnailLookup& lookup = VideoThumbnailLookup::instance();
    bool lookedUp = false;
    const QMetaObject::Connection answered =
        QObject::connect(&lookup, &VideoThumbnailLookup::ready, [&](const QString& messageId) {
            lookedUp = lookedUp || messageId == id;
        });
    // The look-up outlives the test, while the connected lambda refers to local variables. The
    // connection must be cut before those go out of scope.
    const auto disconnect = qScopeGuard([answered] { QObject::disconnect(answered); });

    // The completion is making the thumbnail when the bubble asks.
    ASSERT_EQ(runTask(downloads->startMediaDownload({}, rowOf(id).mediaPath.value(), id, QStringLiteral("video"))), id);
    // One call waiting at the gate proves that the completion has begun the thumbnail and cannot
    // finish it, so the bubble's question below is sure to come in between.
    ASSERT_TRUE(waitUntil([&] { return tools->waiting() == 1; }, std::chrono::seconds(90)))
        << rowOf(id).downloadStatus.value_or(QString()).toStdString();
    // An empty answer means not yet; the look-up reports through its signal later. It has to join
    // the work in progress instead of starting a second one, which the count of 1 confirms further
    // down.
    EXPECT_TRUE(lookup.thumbnailFor(rowOf(id)).isEmpty());
    tools->open();

    ASSERT_TRUE(waitUntil([&] { return lookedUp && rowOf(id).videoThumbnailPath.value_or(QString()) == thumbnail; },
                          std::chrono::seconds(90)));
    EXPECT_EQ(lookup.thumbnailFor(rowOf(id)), thumbnail);
    EXPECT_EQ(tools->thumbnails(), 1);
    EXPECT_EQ(QImage(thumbnail).width(), 320);
    // Comparing the whole folder listing also rules out a temporary file left beside the
    // thumbnail.
    EXPECT_EQ(relativeFilesUnder(m_home.filePath("video_thumbnails")), QStringList{QFileInfo(thumbnail).fileName()});
    // A later caller finds the file and asks for nothing.
    EXPECT_EQ(runTask(MediaUploadService::generateThumbnailForReceivedVideo(rowOf(id).mediaPath.value(), id)), thumbnail);
    EXPECT_EQ(tools->thumbnails(), 1);
    // The watch must have seen the file at least once, or a count of zero lapses would prove
    // nothing. It is stopped before its counts are read.
    EXPECT_TRUE(waitUntil([&] { return watch.appeared(); }));
    watch.stop();
    EXPECT_EQ(watch.lapses(), 0) << "of " << watch.looks() << " looks";
}

TEST_F(MediaTransferTest, AFailedDownloadIsRetriedOnceTheBackendIsBack)
{
    const QByteArray plain = randomBytes(64 * 1024, 6);
    const QByteArray iv = CryptoPrimitives::randomBytes(12);
    const QString id = receiveDocument(seal(key, iv, plain), QStringLiteral("a.txt"), plain.size(),
                                       CryptoPrimitives::toBase64(iv));
    // The port is part of the media address already stored in the row, so the backend has to come
    // back on the same one for the retry to reach the object.
    const QString port = QString::number(QUrl(accounts.backend.url()).port());
    accounts.backend.stop();
    runTask(downloads->startMediaDownload({}, rowOf(id).mediaPath.value(), id, QStringLiteral("document")));
    ASSERT_TRUE(waitUntil([&] { return downloadEnded(id); }));
    EXPECT_EQ(rowOf(id).downloadError.value_or(QString()), QStringLiteral("Download failed"));

    ASSERT_TRUE(accounts.backend.restart({QStringLiteral("--port"), port})) << accounts.backend.errorText().toStdString();
    runTask(downloads->retryDownload(id));
    // downloadEnded() would not do here: the row may still say failed from the first attempt, and
    // the wait would end before the retry had done anything.
    ASSERT_TRUE(waitUntil([&] { return rowOf(id).downloadStatus.value_or(QString()) == QLatin1String("completed"); }));
    QFile file(rowOf(id).mediaPath.value());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), plain);
    // A local file is not downloaded again.
    runTask(downloads->retryDownload(id));
    EXPECT_EQ(rowOf(id).downloadStatus.value_or(QString()), QStringLiteral("completed"));
}

TEST_F(MediaTransferTest, ARestartFailsRowsWithoutATaskAndCancelsTasksWithoutARow)
{
    // Both rows say uploading with their own id as the task id, and only the first gets a task in
    // the queue. The restoration has to tell them apart by asking the queue, as the rows
    // themselves look alike.
    const QString survived = prepareUpload(randomBytes(1000, 7));
    const QString lost = prepareUpload(randomBytes(1000, 8));
    runTask(service->updateMessageUploadStatus(survived, QStringLiteral("uploading"), std::nullopt, 0.5, survived));
    runTask(service->updateMessageUploadStatus(lost, QStringLiteral("uploading"), std::nullopt, 0.5, lost));
    // The queue holds the first upload and a download nobody waits for.
    yorv::platform::TransferTask held;
    held.taskId = survived;
    held.kind = yorv::platform::TransferKind::upload;
    held.url = QUrl(QStringLiteral("http://127.0.0.1:9/never"));
    held.directory = QStringLiteral("temp_uploads");
    held.filename = survived + QStringLiteral(".enc");
    yorv::platform::TransferTask orphan;
    orphan.taskId = Uuid::generateV4();
    orphan.url = QUrl(QStringLiteral("http://127.0.0.1:9/never"));
    orphan.directory = QStringLiteral("temp_downloads");
    orphan.filename = QStringLiteral("o.enc");
    // Registry and member each hold the queue. Both must let go before another queue opens the
    // same task store.
    yorv::platform::PlatformRegistry::instance().remove<yorv::platform::TransferQueue>();
    queue.reset();
    {
        // Plays the process before the restart: it writes the two tasks and is destroyed at the
        // end of the block, without callbacks that could change a row. makeQueue() then opens the
        // same store and finds them.
        yorv::plugins::BackgroundTransferQueue idle(m_home.path(), m_home.filePath("tasks.db"));
        ASSERT_TRUE(runTask(idle.enqueue(held)));
        ASSERT_TRUE(runTask(idle.enqueue(orphan)));
    }
    makeQueue();
    auto restartedUploads = std::make_shared<QueuedUploadManager>(MediaTransferContext{
        [db = service.get()] { return db; }, [this] { return queue; }, [c = accounts.b.client] { return c; },
        [dir = m_home.path()] { return dir; }, {}, {}});

    runTask(restartedUploads->initialize());

    EXPECT_EQ(rowOf(survived).uploadStatus.value_or(QString()), QStringLiteral("uploading"));
    EXPECT_EQ(rowOf(lost).uploadStatus.value_or(QString()), QStringLiteral("failed"));
    EXPECT_EQ(rowOf(lost).uploadError.value_or(QString()), QStringLiteral("Upload interrupted - please retry"));
    QStringList open;
    for (const auto& task : runTask(queue->allTasks()))
        open.append(task.taskId);
    open.sort();
    // The orphan has no message, yet it must survive here, because the upload manager may only
    // touch upload tasks. Both lists are sorted since the queue's order is not part of the
    // expectation.
    QStringList expected{survived, orphan.taskId};  // download tasks are the download manager's
    expected.sort();
    EXPECT_EQ(open, expected);
    EXPECT_TRUE(restartedUploads->isInitialized());
}

TEST_F(MediaTransferTest, ALongNameInAnyScriptIsSavedWithinTheFileSystemsLimit)
{
    // The names are short in UTF-16 units but long in UTF-8. The first has 128 units and 374
    // bytes, the second 155 and 305, the third 164 and 324. Even with a prefix of 41 units they
    // stay below 255 when counted in units, so a limit applied to characters would let names
    // through that the file system refuses.
    const std::pair<const char*, QString> names[] = {
        {"cjk", QString(120, QChar(0x5831)) + QStringLiteral(" 最終版.pdf")},
        {"cyrillic", QString(150, QChar(0x0436)) + QStringLiteral(".docx")},
        {"emoji", QString::fromUtf8("📎").repeated(80) + QStringLiteral(".txt")},
    };
    for (const auto& [script, name] : names) {
        SCOPED_TRACE(script);
        const QByteArray plain = randomBytes(4096, 12);
        const QByteArray iv = CryptoPrimitives::randomBytes(12);
        const QString id = receiveDocument(seal(key, iv, plain), name, plain.size(), CryptoPrimitives::toBase64(iv));
        ASSERT_EQ(runTask(downloads->startMediaDownload({}, rowOf(id).mediaPath.value(), id, QStringLiteral("document"))), id);
        ASSERT_TRUE(waitUntil([&] { return downloadEnded(id); }));
        const Message row = rowOf(id);
        ASSERT_EQ(row.downloadStatus.value_or(QString()), QStringLiteral("completed")) << row.downloadError.value_or(QString()).toStdString();
        const QString saved = QFileInfo(row.mediaPath.value_or(QString())).fileName();
        // The limit is counted in bytes. With an id of 36 characters the prefix takes 41 of them,
        // which leaves 214 for the shortened name and its suffix. The suffix must survive the cut,
        // as it tells other programs the file's type.
        EXPECT_LE(saved.toUtf8().size(), 255);
        EXPECT_TRUE(saved.startsWith(QStringLiteral("doc_") + id + QLatin1Char('_')));
        EXPECT_EQ(QFileInfo(saved).suffix(), QFileInfo(name).suffix());
        QFile file(row.mediaPath.value());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), plain);
    }
}

TEST_F(MediaTransferTest, ACompletionWhoseMessageWasDeletedRemovesItsDownload)
{
    const QByteArray plain = randomBytes(64 * 1024, 13);
    const QByteArray iv = CryptoPrimitives::randomBytes(12);
    const QString id = receiveDocument(seal(key, iv, plain), QStringLiteral("gone.pdf"), plain.size(),
                                       CryptoPrimitives::toBase64(iv));
    // Deleted while it downloads: the queue puts the encrypted bytes in
    // place afterwards, and then reports the completion.
    runTask(service->hardDeleteMessage(id));
    yorv::platform::TransferTask task;
    task.taskId = id;
    task.kind = yorv::platform::TransferKind::download;
    task.directory = QStringLiteral("temp_downloads");
    task.filename = QStringLiteral("encrypted_document_") + id + QStringLiteral(".enc");
    QDir().mkpath(m_home.filePath("temp_downloads"));
    QFile encrypted(queue->filePath(task));
    ASSERT_TRUE(encrypted.open(QIODevice::WriteOnly));
    encrypted.write(seal(key, iv, plain));
    // Closed before the report so that the bytes are on disk when the manager handles the file.
    encrypted.close();
    yorv::platform::TransferStatusUpdate completed;
    completed.task = task;
    completed.state = yorv::platform::TransferState::complete;

    // With the row gone there is nothing to decrypt for and nothing to acknowledge. The file must
    // still be removed here, since no later step would know of it.
    runTask(downloads->onDownloadStatusChanged(completed));

    EXPECT_FALSE(QFile::exists(queue->filePath(task)));
    EXPECT_TRUE(relativeFilesUnder(m_home.filePath("temp_downloads")).isEmpty());
    EXPECT_TRUE(relativeFilesUnder(m_home.filePath("cached_documents")).isEmpty());
}

TEST_F(MediaTransferTest, ARestartFailsDownloadsWithoutATaskAndCancelsOnlyOrphanedDownloads)
{
    const QByteArray iv = CryptoPrimitives::randomBytes(12);
    const QString survived = receiveDocument(seal(key, iv, randomBytes(100, 14)), QStringLiteral("a.pdf"), 100,
                                             CryptoPrimitives::toBase64(iv));
    const QString lost = receiveDocument(seal(key, iv, randomBytes(100, 15)), QStringLiteral("b.pdf"), 100,
                                         CryptoPrimitives::toBase64(iv));
    runTask(service->updateMessageDownloadStatus(survived, DownloadStatus::downloading, std::nullopt, 0.0, survived));
    runTask(service->updateMessageDownloadStatus(lost, DownloadStatus::downloading, std::nullopt, 0.0, lost));
    // The address is one where no server is expected, so the tasks cannot complete and alter the
    // rows while the restoration is examined.
    const auto task = [](const QString& id, yorv::platform::TransferKind kind, const QString& folder) {
        yorv::platform::TransferTask t;
        t.taskId = id;
        t.kind = kind;
        t.url = QUrl(QStringLiteral("http://127.0.0.1:9/never"));
        t.directory = folder;
        t.filename = id + QStringLiteral(".enc");
        return t;
    };
    const QString orphan = Uuid::generateV4();
    const QString upload = Uuid::generateV4();
    QDir().mkpath(m_home.filePath("temp_uploads"));
    // Opening for writing creates an empty file, which gives the queued upload a source. The
    // temporary QFile closes it again at the end of the statement.
    QFile(m_home.filePath("temp_uploads/" + upload + ".enc")).open(QIODevice::WriteOnly);
    yorv::platform::PlatformRegistry::instance().remove<yorv::platform::TransferQueue>();
    queue.reset();
    {
        yorv::plugins::BackgroundTransferQueue idle(m_home.path(), m_home.filePath("tasks.db"));
        ASSERT_TRUE(runTask(idle.enqueue(task(survived, yorv::platform::TransferKind::download, QStringLiteral("temp_downloads")))));
        ASSERT_TRUE(runTask(idle.enqueue(task(orphan, yorv::platform::TransferKind::download, QStringLiteral("temp_downloads")))));
        ASSERT_TRUE(runTask(idle.enqueue(task(upload, yorv::platform::TransferKind::upload, QStringLiteral("temp_uploads")))));
    }
    makeQueue();
    // The restarted window drives the folder's queue: it registers before
    // the manager restores (reports go nowhere here, the rows stay as the
    // restoration leaves them).
    queue->registerCallbacks(QLatin1String(media_transfer::kGroup), [](yorv::platform::TransferStatusUpdate) -> QCoro::Task<void> { co_return; },
                             [](yorv::platform::TransferProgressUpdate) -> QCoro::Task<void> { co_return; });
    auto restarted = std::make_shared<QueuedDownloadManager>(MediaTransferContext{
        [db = service.get()] { return db; }, [this] { return queue; }, [c = accounts.b.client] { return c; },
        [dir = m_home.path()] { return dir; }, {}, {}, {}});

    runTask(restarted->initialize());

    EXPECT_EQ(rowOf(survived).downloadStatus.value_or(QString()), QStringLiteral("downloading"));
    EXPECT_EQ(rowOf(lost).downloadStatus.value_or(QString()), QStringLiteral("failed"));
    EXPECT_EQ(rowOf(lost).downloadError.value_or(QString()), QStringLiteral("Download interrupted - please retry"));
    // Taken from records() because the expectation is about a cancelled task, which has ended and
    // is no longer among the open ones.
    QHash<QString, yorv::platform::TransferState> states;
    for (const auto& record : runTask(queue->records()))
        states.insert(record.task.taskId, record.state);
    EXPECT_EQ(states.value(orphan), yorv::platform::TransferState::canceled);
    EXPECT_NE(states.value(survived), yorv::platform::TransferState::canceled);
    // Upload tasks are the upload manager's.
    EXPECT_NE(states.value(upload), yorv::platform::TransferState::canceled);
    EXPECT_TRUE(restarted->isInitialized());
}

// The documents folder on a small filesystem of its own, filled up just as
// a download is decrypted: the download waits rather than failing, and
// is put in place by itself once there is room again, or at the next start.
class FullDiskDownloadTest : public MediaTransferTest {
protected:
    // The base set-up already uses home() for the folder override, the queue and the context, and
    // home() leads to this disk. The mount is therefore checked before anything else runs.
    void SetUp() override
    {
        ASSERT_TRUE(disk.isMounted()) << disk.whyNotMounted().toStdString();
        MediaTransferTest::SetUp();
    }
    QString home() const override { return disk.path(); }
    // The queue's own records stay writable, so that it reports the download
    // done: what waits afterwards is the manager's alone.
    QString queueStore() const override { return m_home.filePath("tasks.db"); }

    // A's document as B stored it, its download under way; the disk fills
    // up as its decryption starts, once.
    QString receiveOnAFillingDisk()
    {
        const QString id = receiveDocument(seal(key, iv, plain), QStringLiteral("report.pdf"), plain.size(),
                                           CryptoPrimitives::toBase64(iv));
        // std::exchange returns the old flag and clears it in one step, so only the first
        // decryption fills the disk. Without that, the attempt after makeRoom() would fill it
        // again and the download would never be put in place.
        beforeDecrypt = [this] {
            if (std::exchange(fillNow, false)) {
                EXPECT_TRUE(disk.fill());
            }
        };
        EXPECT_EQ(runTask(downloads->startMediaDownload({}, rowOf(id).mediaPath.value(), id, QStringLiteral("document"))), id);
        return id;
    }

    // Waiting, not failed: not queued, nothing failed, its encrypted
    // download kept, nothing acknowledged.
    void expectWaiting(const QString& id)
    {
        // Status downloading with an empty task id is the mark of a waiting download. The remote
        // address must still be in the row, and the folder must hold exactly the one encrypted
        // file, without a partial file beside it.
        const Message row = rowOf(id);
        EXPECT_EQ(row.downloadStatus.value_or(QString()), QStringLiteral("downloading"));
        EXPECT_TRUE(row.downloadTaskId.value_or(QString()).isEmpty());
        EXPECT_TRUE(row.mediaPath.value_or(QString()).startsWith(QLatin1String("http")));
        EXPECT_EQ(relativeFilesUnder(disk.filePath("temp_downloads")),
                  QStringList{QStringLiteral("encrypted_document_") + id + QStringLiteral(".enc")});
        EXPECT_EQ(acknowledgements(), 0);
        EXPECT_EQ(accounts.backendStatus(id), QStringLiteral("sent"));
    }

    // Put in place once and acknowledged once; nothing else left.
    void expectStoredOnce(const QString& id)
    {
        // The manager tries again in its own time, hence the longer wait. It looks for completed
        // alone, so a row that turned to failed makes the wait run out and the helper return.
        ASSERT_TRUE(waitUntil([&] { return rowOf(id).downloadStatus.value_or(QString()) == QLatin1String("completed"); },
                              std::chrono::milliseconds(60000)));
        const QString expected = disk.filePath("cached_documents/doc_" + id + "_report.pdf");
        EXPECT_EQ(rowOf(id).mediaPath.value_or(QString()), expected);
        QFile file(expected);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), plain);
        EXPECT_EQ(relativeFilesUnder(disk.filePath("cached_documents")), QStringList{QFileInfo(expected).fileName()});
        EXPECT_TRUE(waitUntil([&] { return accounts.backendStatus(id) == QLatin1String("delivered"); }));
        EXPECT_TRUE(waitUntil([&] { return relativeFilesUnder(disk.filePath("temp_downloads")).isEmpty(); }));
        // Counted last, after the backend says delivered and the encrypted file is gone, so that a
        // second acknowledgement sent along the way would be included.
        EXPECT_EQ(acknowledgements(), 1);
    }

    // The disk is small enough to fill quickly, yet 4 MiB hold the 256 KiB document in both its
    // encrypted and its decrypted form with room to spare. It is the deliberate filling that makes
    // it full, not the download.
    yorv::test::SmallFilesystem disk{4 * 1024 * 1024};
    const QByteArray plain = randomBytes(256 * 1024, 21);
    const QByteArray iv = CryptoPrimitives::randomBytes(12);
    bool fillNow = true;
};

TEST_F(FullDiskDownloadTest, ADownloadThatDidNotFitIsPutInPlaceByItselfOnceThereIsRoom)
{
    const QString id = receiveOnAFillingDisk();
    ASSERT_TRUE(waitUntil([&] { return DiskSpaceMonitor::instance().isFull(); }, std::chrono::milliseconds(30000)))
        << "the full disk reaches the banner's monitor";
    // A row without a task id reads as "x" here, so the wait ends only on an id that has been
    // stored as empty, which is the step that marks the download as waiting.
    ASSERT_TRUE(waitUntil([&] { return rowOf(id).downloadTaskId.value_or(QStringLiteral("x")).isEmpty(); }));
    expectWaiting(id);

    disk.makeRoom();
    expectStoredOnce(id);
    EXPECT_FALSE(DiskSpaceMonitor::instance().isFull());
}

TEST_F(FullDiskDownloadTest, ADownloadThatDidNotFitIsPutInPlaceAtTheNextStart)
{
    const QString id = receiveOnAFillingDisk();
    ASSERT_TRUE(waitUntil([&] { return rowOf(id).downloadTaskId.value_or(QStringLiteral("x")).isEmpty(); },
                          std::chrono::milliseconds(30000)));
    expectWaiting(id);

    // The program ends; room is made while it does not run.
    BackgroundDownloadManager::setInstance(nullptr);
    downloads.reset();
    yorv::platform::PlatformRegistry::instance().remove<yorv::platform::TransferQueue>();
    queue.reset();
    disk.makeRoom();
    ASSERT_TRUE(waitUntil([&] { return !DiskSpaceMonitor::instance().isFull(); }, std::chrono::milliseconds(90000)));
    EXPECT_EQ(rowOf(id).downloadStatus.value_or(QString()), QStringLiteral("downloading"));

    makeQueue();
    // The unchanged context serves the new manager, because its queue callback reads the member
    // that makeQueue() has just replaced. The callbacks are registered before initialize(), which
    // may put the waiting file in place right away.
    downloads = std::make_shared<QueuedDownloadManager>(transferContext);
    BackgroundDownloadManager::setInstance(downloads);
    ASSERT_TRUE(registerTransferCallbacks());
    runTask(downloads->initialize());
    expectStoredOnce(id);
}

// The backend is gone when the download is put in place: its delivery
// acknowledgement waits in the status retry queue, kept until it is taken.
TEST_F(MediaTransferTest, ADeliveryAcknowledgementThatDoesNotReachTheBackendWaitsInTheStatusQueue)
{
    downloads = std::make_shared<QueuedDownloadManager>(withAcknowledgementsRetried(transferContext));
    BackgroundDownloadManager::setInstance(downloads);
    const QByteArray plain = randomBytes(2000, 31);
    const QByteArray iv = CryptoPrimitives::randomBytes(12);
    const QString id = receiveDocument(seal(key, iv, plain), QStringLiteral("late.pdf"), plain.size(),
                                       CryptoPrimitives::toBase64(iv));
    // By the time decryption starts the object has been fetched in full, but the acknowledgement
    // has not been sent. Stopping the backend here cuts off just that last step, so the download
    // itself still completes.
    beforeDecrypt = [this] { accounts.backend.stop(); };
    ASSERT_EQ(runTask(downloads->startMediaDownload({}, rowOf(id).mediaPath.value(), id, QStringLiteral("document"))), id);
    ASSERT_TRUE(waitUntil([&] { return downloadEnded(id); }));
    EXPECT_EQ(rowOf(id).downloadStatus.value_or(QString()), QStringLiteral("completed"));

    const auto waiting = [&] {
        return runTask(service->database().customSelect(
            QStringLiteral("SELECT source, target_status FROM status_retry_queue WHERE message_id = ?"), SqlValues{id}));
    };
    // The entry may be written after the row turns to completed, so it is polled for. Exactly one
    // entry is expected, with delivered as its target and a source that marks it as an
    // acknowledgement.
    ASSERT_TRUE(waitUntil([&] { return !waiting().isEmpty(); }));
    const QList<QueryRow> entries = waiting();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().value(QStringLiteral("target_status")).toText(), QStringLiteral("delivered"));
    EXPECT_TRUE(StatusRetryQueueService::isAcknowledgement(entries.first().value(QStringLiteral("source")).toText()));
}

TEST(BackendRowOfAnUpload, CarriesTheKeysOfItsKind)
{
    // All optional fields are filled for each kind, so a key that shows up under the wrong kind
    // comes from the choice made by backendRow() and not from a missing value. An image, for
    // example, must leave out the duration, waveform, size and name set here.
    Message row;
    row.id = QStringLiteral("m");
    row.conversationId = QStringLiteral("c");
    row.senderId = QStringLiteral("s");
    row.iv = QStringLiteral("nonce");
    row.mediaDuration = 2500;
    row.waveformData = QStringLiteral("[0.5,1.0]");
    row.mediaSize = 10;
    row.originalFilename = QStringLiteral("a.pdf");
    const QStringList common{"id", "conversation_id", "sender_id", "content", "type", "message_type", "media_url",
                             "is_encrypted", "encryption_metadata", "status"};
    const std::pair<QString, QStringList> kinds[] = {
        {QStringLiteral("image"), {}},
        {QStringLiteral("video"), {"media_duration"}},
        {QStringLiteral("voice"), {"media_duration", "waveform_data"}},
        {QStringLiteral("document"), {"media_size", "media_mime_type", "original_filename"}},
    };
    for (const auto& [kind, extra] : kinds) {
        row.type = kind;
        const QJsonObject out = QueuedUploadManager::backendRow(row, QStringLiteral("u"));
        // The full key lists are compared, which catches a surplus key as well as a missing one:
        // 10 keys for an image, 11 for a video, 12 for a voice message and 13 for a document.
        QStringList keys = common + extra;
        keys.sort();
        QStringList got = out.keys();
        got.sort();
        EXPECT_EQ(got, keys) << kind.toStdString();
        EXPECT_EQ(out.value(QStringLiteral("content")).toString(), QString());
        // The key has to be present with an explicit null. For a missing key, QJsonObject::value()
        // returns an undefined value, and isNull() is false for that.
        EXPECT_TRUE(out.value(QStringLiteral("encryption_metadata")).toObject().value(QStringLiteral("authTag")).isNull());
        EXPECT_EQ(out.value(QStringLiteral("status")).toString(), QStringLiteral("sent"));
    }
    // The stored waveform text itself, decimals and all.
    row.type = QStringLiteral("voice");
    // The waveform must remain a string. Parsed and written again as a JSON array, 1.0 would come
    // out as 1 and the text would no longer match the stored one.
    EXPECT_EQ(QueuedUploadManager::backendRow(row, QStringLiteral("u")).value(QStringLiteral("waveform_data")),
              QJsonValue(QStringLiteral("[0.5,1.0]")));
}

} // namespace
