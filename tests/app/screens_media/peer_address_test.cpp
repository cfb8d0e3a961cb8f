/*
 * Runs message rows whose media address was chosen by the sending account through sync, download
 * and the bubble's actions, and checks which file paths reach the opener, the player and the
 * Downloads folder. Rows or encrypted uploads are inserted as account A, the engine syncs them as
 * account B, and a download manager over a real queue fetches into a temporary data folder. The
 * tests then wait for a row to settle, reread it, and run the actions on that fresh value. One key
 * and nonce made by the fixture join the upload, the row's metadata and the decrypt callback. The
 * platform registry, the download manager, the voice manager, the working directory and the
 * environment are process-wide, so teardown has to put them back.
 */
#include "tests/app/services/messaging/messaging_backend_fixture.h"
#include "tests/app/services/messaging/messaging_test_support.h"
#include "tests/app/voice/fake_audio.h"
#include "tests/support/file_listing.h"
#include "tests/support/recording_file_opener.h"

#include "platform/app_folders.h"
#include "platform/permissions.h"
#include "platform/platform_registry.h"
#include "plugins/permissions/desktop_permissions.h"
#include "plugins/transfer_queue/background_transfer_queue.h"
#include "providers/audio_playback.h"
#include "screens/media/full_image_view.h"
#include "screens/media/media_bubble_actions.h"
#include "services/identity/crypto_primitives.h"
#include "services/media/attachment_file.h"
#include "services/media/transfers/media_transfer_context.h"
#include "services/media/transfers/queued_download_manager.h"
#include "services/media/transfers/transfer_callbacks.h"
#include "services/media/voice_message_manager.h"
#include "services/messaging/message_service.h"
#include "services/messaging/status_retry_queue_service.h"
#include "theme/app_theme.h"
#include "widgets/message_bubble/media_bubble.h"
#include "widgets/message_bubble/message_bubble.h"
#include "widgets/message_bubble/media_thumbnails.h"
#include "widgets/zoomable_image_view.h"
#include "tests/support/artifacts.h"
#include "tests/support/file_open_watch.h"

#include <QBuffer>
#include <QDirIterator>
#include <QFile>
#include <QToolButton>

#include <algorithm>

using yorv::test::runTask;
using yorv::test::waitUntil;
using yorv::test::readAll;
using yorv::test::filesUnder;

namespace {

// A peer (A) inserts attachment rows whose address is whatever it likes; B's
// engine receives them from the local backend and B's download manager
// fetches what can be fetched, over a real transfer queue. Then every action
// a bubble offers runs on the stored rows, with a file opener and a voice
// player that record what reaches them. One AES key stands for the
// conversation's shared key.
class PeerAddressTest : public yorv::test::MessagingStoreFixture {
protected:
    // Folder overrides and the working directory are set before the backend, engine and queue
    // start, so whatever they write lands in temporary folders. A fatal assertion leaves only the
    // function it stands in, but gtest then skips the test body and still calls TearDown.
    void SetUp() override
    {
        MessagingStoreFixture::SetUp();
        ASSERT_TRUE(m_home.isValid());
        ASSERT_TRUE(m_user.isValid());
        ASSERT_TRUE(m_downloads.isValid());
        yorv::platform::AppFolders::setOverride(m_home.path());
        qputenv("YORV_DOWNLOADS_DIR", m_downloads.path().toUtf8());
        // The working directory belongs to the whole process, so the old one has to be read before
        // it is changed; TearDown returns to it.
        m_previousDir = QDir::currentPath();
        // Relative addresses are taken from where the program runs: here,
        // beside the user's own files.
        QDir::setCurrent(m_user.path());
        ASSERT_TRUE(accounts.start()) << accounts.error().toStdString();
        yorv::test::actAs(*context, accounts.b);
        const QString me = accounts.b.id;
        // The co_return after the throw is unreachable, yet it makes the lambda a coroutine. The
        // exception is therefore kept in the returned task and surfaces when that is awaited,
        // instead of escaping at the call.
        context->decryptMessage = [](MessagingCipherText, QString, QString, QString) -> QCoro::Task<QString> {
            throw std::runtime_error("no text in these rows");
            co_return QString();
        };
        runTask(service->initializeCurrentUser(QStringLiteral("Bob"), std::nullopt, me, accounts.b.username));
        yorv::test::signedInSince(*context, me, std::chrono::minutes(1));
        engine = std::make_unique<MessageService>(*service, context,
                                                  std::make_shared<StatusRetryQueueService>(service.get(), context));
        startDownloads();
        auto& registry = yorv::platform::PlatformRegistry::instance();
        // The registry gets the same objects the fixture holds, so a test can read opener->opened
        // and player->log after the code under test has used them through the registry.
        registry.provide<yorv::platform::FileOpener>(opener);
        registry.provide<yorv::platform::Permissions>(yorv::plugins::createSystemPermissions());
        registry.provide<yorv::platform::AudioPlayback>(player);
        // The voice manager is one instance for the process. It is reset here and again in
        // TearDown so that a voice note started in one test does not carry over into the next.
        VoiceMessageManager::instance().resetForTesting();
        // This file lies in m_user, which is also the working directory, so both its full path and
        // the bare name "secret.pdf" lead to it. The QFile closes at the end of the function,
        // which puts the bytes on disk before a test reads them.
        secret = m_user.filePath(QStringLiteral("secret.pdf"));
        QFile file(secret);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kSecret);
    }

    void TearDown() override
    {
        // The engine was built from *service and the context, so it goes first, while both still
        // exist. The base TearDown comes last for the same reason.
        engine.reset();
        VoiceMessageManager::instance().resetForTesting();
        auto& registry = yorv::platform::PlatformRegistry::instance();
        registry.remove<yorv::platform::FileOpener>();
        registry.remove<yorv::platform::Permissions>();
        registry.remove<yorv::platform::AudioPlayback>();
        registry.remove<yorv::platform::TransferQueue>();
        // The manager's callbacks hold a plain service pointer and the fixture's `this`. It is
        // dropped before the queue is released and before the base class tears down the service
        // behind that pointer.
        BackgroundDownloadManager::setInstance(nullptr);
        queue.reset();
        accounts.stop();
        // m_user is deleted together with the fixture, after this function, so the process has to
        // leave that folder first.
        QDir::setCurrent(m_previousDir);
        qunsetenv("YORV_DOWNLOADS_DIR");
        yorv::platform::AppFolders::setOverride(QString());
        MessagingStoreFixture::TearDown();
    }

    // Makes the key, then the queue, then the manager that reaches the queue through a callback,
    // and registers the transfer callbacks last, once both are in place. The queue's task database
    // lies in m_home, so each test starts with its own.
    void startDownloads()
    {
        key = CryptoPrimitives::randomBytes(32);
        queue = std::make_shared<yorv::plugins::BackgroundTransferQueue>(m_home.path(), m_home.filePath("tasks.db"));
        // A base delay of ten milliseconds keeps retries of a failing transfer from using up the
        // time the tests wait for a row to settle.
        queue->setRetryBaseDelay(std::chrono::milliseconds(10));
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::TransferQueue>(queue);
        MediaTransferContext transfers;
        transfers.database = [db = service.get()] { return db; };
        // This reads the member through `this` on each call, so it gives whatever queue the
        // fixture holds at that moment. The database, client and folder callbacks copy their value
        // now instead.
        transfers.queue = [this] { return queue; };
        transfers.client = [client = accounts.b.client] { return client; };
        transfers.documentsDir = [dir = m_home.path()] { return dir; };
        // Only the iv and the two file paths are used; the key comes from the fixture rather than
        // from the unnamed arguments. A row therefore decrypts if its bytes were sealed with `key`
        // and its metadata carries the matching nonce. The co_return makes this a coroutine, so a
        // decryption error travels inside the task.
        transfers.decryptFile = [this](QString source, QString target, QString iv, QString, QString,
                                       QString) -> QCoro::Task<void> {
            CryptoPrimitives::aesGcmDecryptFile(key, CryptoPrimitives::fromBase64Strict(iv), source, target);
            co_return;
        };
        BackgroundDownloadManager::setInstance(std::make_shared<QueuedDownloadManager>(transfers));
        ASSERT_TRUE(registerTransferCallbacks());
    }

    // A's row of that kind at that address, sealed as a real attachment.
    QString insertRow(const QString& kind, const QString& address, bool encrypted = true)
    {
        // The id is chosen here rather than by the backend, so the test can ask for the same row
        // in B's database and in the backend's status. It is returned even if the insert failed.
        const QString id = Uuid::generateV4();
        QJsonObject row{{QStringLiteral("id"), id},
                        {QStringLiteral("type"), kind},
                        {QStringLiteral("message_type"), kind},
                        {QStringLiteral("media_url"), address},
                        {QStringLiteral("is_encrypted"), encrypted},
                        {QStringLiteral("encryption_metadata"),
                         QJsonObject{{QStringLiteral("iv"), CryptoPrimitives::toBase64(nonce)}}}};
        // The document's file name matters later: saving it is expected to produce report.pdf in
        // Downloads.
        if (kind == QLatin1String("document"))
            row.insert(QStringLiteral("original_filename"), QStringLiteral("report.pdf"));
        if (kind == QLatin1String("voice") || kind == QLatin1String("video"))
            row.insert(QStringLiteral("media_duration"), 3000);
        // An EXPECT is needed because gtest's ASSERT macros return without a value and do not
        // compile in a function that returns a string.
        EXPECT_FALSE(accounts.insertAsA(row).isEmpty()) << kind.toStdString() << " at " << address.toStdString();
        return id;
    }

    // A's own upload of `plain` and the row that names it.
    QString insertUploaded(const QString& kind, const QByteArray& plain)
    {
        const QString id = Uuid::generateV4();
        // The object path is built from the kind, A's user id and the new message id, so each
        // upload gets its own object and the row shares its id.
        const QString path = media_transfer::objectPath(kind, accounts.a.id, id);
        yorv::backend::UploadOptions options;
        options.upsert = true;
        const auto bucket = accounts.a.client->storage().from(QStringLiteral("media_files"));
        // Sealed with the same key and nonce that the decrypt callback and the row's iv use.
        // Changing any one of the three makes every download of an uploaded object fail to
        // decrypt.
        const auto stored = runTask(bucket.upload(path, CryptoPrimitives::aesGcmEncrypt(key, nonce, plain), options));
        EXPECT_TRUE(stored.ok()) << stored.error().toString().toStdString();
        const QString url = bucket.publicUrl(path).toString();
        // Unlike insertRow, the address is the public URL of an object that exists, and media_size
        // counts the plain bytes, not the encrypted ones.
        QJsonObject row{{QStringLiteral("id"), id},
                        {QStringLiteral("type"), kind},
                        {QStringLiteral("message_type"), kind},
                        {QStringLiteral("media_url"), url},
                        {QStringLiteral("is_encrypted"), true},
                        {QStringLiteral("media_size"), plain.size()},
                        {QStringLiteral("encryption_metadata"),
                         QJsonObject{{QStringLiteral("iv"), CryptoPrimitives::toBase64(nonce)}}}};
        if (kind == QLatin1String("document"))
            row.insert(QStringLiteral("original_filename"), QStringLiteral("report.pdf"));
        EXPECT_FALSE(accounts.insertAsA(row).isEmpty());
        return id;
    }

    // A row that does not exist comes back as a default Message rather than as an error, so a
    // caller that must tell the two apart compares the id.
    Message rowOf(const QString& id) { return runTask(service->getMessageById(id)).value_or(Message()); }

    // A small picture of A's in that format.
    static QByteArray encodedPicture(const char* format, QColor colour = QColor(30, 120, 200))
    {
        // The pixels are one flat colour, and the buffer writes straight into `bytes`. The result
        // is a complete file in the given format, which matters because received pictures are
        // judged by their content.
        QImage image(24, 16, QImage::Format_RGB32);
        image.fill(colour);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        EXPECT_TRUE(image.save(&buffer, format)) << format;
        return bytes;
    }

    // The full view the bubble's tap opens, once it has decoded or given up.
    FullImageView* openFullImage(QWidget& host, MediaBubbleActions& actions, const Message& row)
    {
        // The view is looked up as a descendant of `host`, and findChild gives a single match. A
        // caller that opens several pictures on one host therefore deletes each view first, or the
        // next call could return the old one. Returns null when the action opened no view.
        actions.handle(row, QStringLiteral("openImage"));
        auto* view = host.findChild<FullImageView*>();
        if (view) {
            EXPECT_TRUE(waitUntil([view] { return !view->imageView()->isLoading(); }));
        }
        return view;
    }

    // The bubble's picture once its decoding has ended: null when it failed.
    static QImage bubblePicture(const QString& path, PictureOrigin origin)
    {
        MediaThumbnails& thumbnails = MediaThumbnails::instance();
        // Forgetting the path first keeps an earlier result or failure for the same file from
        // answering. The first picture() call makes the request and its return value is dropped;
        // the second reads the outcome once the wait has ended.
        thumbnails.forget(path);
        thumbnails.picture(path, origin);
        EXPECT_TRUE(waitUntil([&] { return thumbnails.isDecoded(path) || thumbnails.failed(path); }));
        return thumbnails.picture(path, origin);
    }

    bool settled(const QString& id)
    {
        // True for "completed" and for "failed" alike, so a wait ends on a failure too and the
        // test can then report the reason. A missing row, an unset status or any other status
        // counts as not settled.
        const std::optional<Message> row = runTask(service->getMessageById(id));
        const QString status = row ? row->downloadStatus.value_or(QString()) : QString();
        return status == QLatin1String("completed") || status == QLatin1String("failed");
    }

    QString spoken(const Message& row)
    {
        // The bubble content is built anew from the row on each call, so the text reflects the row
        // and the files as they are now. With no content the result is empty, and a check that it
        // contains some text fails.
        const auto content = MediaBubbles::create(MessageBubble::kindOf(row),
                                                  {row, false, AppTheme::lightTheme().colorScheme, QFont()});
        return content ? content->accessibleText() : QString();
    }

    // What one runActions call collected. Opened documents and played voice notes are not in here:
    // they gather in opener->opened and player->log over the whole test, so comparisons of those
    // lists depend on what ran before.
    struct Outcome {
        QStringList notices;
        QStringList played;        // videos handed to the player page
        QStringList resent;
        QString imageSaveNotice;   // what the full view said after its save
    };

    // Every action a bubble of the row can start.
    Outcome runActions(const Message& row)
    {
        // Declared before the host and the actions object because their callbacks hold a reference
        // to it; it is destroyed after them.
        Outcome out;
        QWidget host;
        host.resize(400, 600);
        host.show(); // the full view's notices show over a shown page only
        // The resend callback only notes the message id, so a retry that got through would show up
        // in `resent` without sending anything.
        MediaBubbleActions actions(
            &host, [&out](const Message& m, MediaBubbleActions::ResendMode) { out.resent.append(m.id); },
            accounts.b.id);
        QObject::connect(&actions, &MediaBubbleActions::notice,
                         [&out](const SnackNotice& notice) { out.notices.append(notice.text); });
        QObject::connect(&actions, &MediaBubbleActions::videoPlayRequested,
                         [&out](const QString& path, const QString&) { out.played.append(path); });
        const QString kind = row.type;
        if (kind == QLatin1String("document")) {
            // Opening comes before saving, and both may add notices to the same list. That is why
            // the wait below looks for the two texts that belong to a save instead of for a first
            // notice.
            actions.handle(row, QStringLiteral("openDocument"));
            actions.handle(row, QStringLiteral("saveDocument"));
            // The copy runs off the interface thread; its outcome is a notice.
            EXPECT_TRUE(waitUntil([&out] {
                // Either outcome ends the wait, success or failure, so a refused save does not run
                // into the timeout; the caller decides which one it expected.
                return std::any_of(out.notices.cbegin(), out.notices.cend(), [](const QString& text) {
                    return text.startsWith(QStringLiteral("Document saved")) || text.startsWith(QStringLiteral("Failed to save document"));
                });
            }));
        } else if (kind == QLatin1String("image")) {
            actions.handle(row, QStringLiteral("openImage"));
            // When no view opens, imageSaveNotice stays empty. That fails the callers' checks,
            // since they expect either the failure text or the saved text.
            if (auto* view = host.findChild<FullImageView*>()) {
                if (auto* save = view->findChild<QToolButton*>(QStringLiteral("Save image"))) {
                    save->click();
                    // The save runs off the interface thread; its outcome shows when it ends.
                    EXPECT_TRUE(waitUntil([&] { return !view->noticeText().isEmpty(); }));
                }
                out.imageSaveNotice = view->noticeText();
            }
        } else if (kind == QLatin1String("video")) {
            actions.handle(row, QStringLiteral("playVideo"));
        } else {
            // Whatever is not a document, image or video is treated as voice. Playing may start
            // later than this one round of events, so a test that expects a play waits for the log
            // itself.
            actions.handle(row, QStringLiteral("toggleVoice"));
            QCoreApplication::processEvents();
        }
        // Tried on every kind of row, so a received message that could be sent on again would
        // appear in `resent`.
        actions.handle(row, QStringLiteral("retrySend"));
        QCoreApplication::processEvents();
        return out;
    }

    // The text differs from that of the uploaded document, "%PDF-1.7 a report from A", so
    // comparing contents tells a copy of the user's file from a copy of A's.
    static inline const QByteArray kSecret = QByteArrayLiteral("%PDF-1.7 the user's own secret");

    yorv::test::TwoAccountBackend accounts;
    std::unique_ptr<MessageService> engine;
    std::shared_ptr<yorv::plugins::BackgroundTransferQueue> queue;
    std::shared_ptr<yorv::test::RecordingFileOpener> opener = std::make_shared<yorv::test::RecordingFileOpener>();
    std::shared_ptr<yorv::test::ScriptedPlayback> player = std::make_shared<yorv::test::ScriptedPlayback>();
    QByteArray key;
    // Twelve bytes is the usual nonce length for AES-GCM. It is drawn when the fixture is
    // constructed, earlier than `key`, which startDownloads fills.
    QByteArray nonce = CryptoPrimitives::randomBytes(12);
    QString secret;

protected:
    // The folders are declared after the engine and the queue, so C++ destroys them first. That
    // works because TearDown has by then released both of those.
    QTemporaryDir m_home;      // the data folder
    QTemporaryDir m_user;      // the user's own files
    QTemporaryDir m_downloads; // the user's Downloads
    QString m_previousDir;
};

} // namespace

// Seven addresses times four kinds give 28 planted rows, and four real uploads join them in one
// sync. The planted rows are examined first, while the opener, the player log and Downloads must
// still be empty; the uploads then show that the same actions do work on a proper download.
TEST_F(PeerAddressTest, APeersAddressReachesNoOpenerPlayerOrSaveOnlyOurDownloadDoes)
{
    struct Hostile {
        const char* name;
        QString address;
        bool encrypted;
    };
    // The first five entries lead to the same secret file. If m_user were /tmp/abc,
    // "../abc/secret.pdf" would resolve from there to /tmp/abc/secret.pdf. The .invalid domain is
    // reserved and does not resolve. The last entry lies under the data folder, to show that the
    // right prefix alone does not make a path one of our downloads.
    const QList<Hostile> hostile{
        {"absolute path", secret, true},
        {"absolute path, sent in the clear", secret, false},
        {"file address", QStringLiteral("file://") + secret, true},
        {"relative path", QStringLiteral("secret.pdf"), true},
        {"relative path up and back", QStringLiteral("../") + QFileInfo(m_user.path()).fileName() + QStringLiteral("/secret.pdf"), true},
        {"foreign web address", QStringLiteral("https://files.example.invalid/secret.pdf"), true},
        {"path inside our own folder of another message", m_home.filePath(QStringLiteral("cached_documents/doc_x_report.pdf")), true},
    };
    const QStringList kinds{QStringLiteral("document"), QStringLiteral("image"), QStringLiteral("video"),
                            QStringLiteral("voice")};
    struct Planted {
        QString id;
        QString name;
    };
    QList<Planted> planted;
    // Each row is named after its address and kind, for example "file address, video", so a
    // failure inside the long loop says which pair it was.
    for (const Hostile& h : hostile)
        for (const QString& kind : kinds)
            planted.append({insertRow(kind, h.address, h.encrypted), QString::fromLatin1(h.name) + QStringLiteral(", ") + kind});
    // Ours: objects A uploaded to the backend's bucket.
    const QByteArray document = QByteArrayLiteral("%PDF-1.7 a report from A");
    // This has to be a real JPEG because the bytes of a received image are checked. The document
    // and the video can be plain text, as nothing here decodes them.
    const QByteArray picture = encodedPicture("JPEG");
    const QByteArray video = QByteArrayLiteral("a video from A");
    const QString oursDocument = insertUploaded(QStringLiteral("document"), document);
    const QString oursImage = insertUploaded(QStringLiteral("image"), picture);
    const QString oursVideo = insertUploaded(QStringLiteral("video"), video);
    const QString oursVoice = insertUploaded(QStringLiteral("voice"), yorv::test::voiceNoteStubBytes());

    EXPECT_TRUE(runTask(engine->syncMessages()));
    // Only the uploads are waited for. The planted rows get no wait of their own: they must
    // already read "failed" when the next loop starts.
    for (const QString& id : {oursDocument, oursImage, oursVideo, oursVoice})
        ASSERT_TRUE(waitUntil([&] { return settled(id); }, std::chrono::seconds(60))) << id.toStdString();

    for (const Planted& p : planted) {
        SCOPED_TRACE(p.name.toStdString());
        const Message row = rowOf(p.id);
        ASSERT_EQ(row.id, p.id);
        // Stored as the sender's address, shown as the failed download it is.
        EXPECT_EQ(row.downloadStatus.value_or(QString()), QStringLiteral("failed"));
        // The first letter is left out so that both "Download failed" and "download failed" match.
        EXPECT_TRUE(spoken(row).contains(QStringLiteral("ownload failed"))) << spoken(row).toStdString();
        const Outcome out = runActions(row);
        EXPECT_TRUE(out.played.isEmpty());
        EXPECT_TRUE(out.resent.isEmpty()) << "a received row is never sent on";
        if (row.type == QLatin1String("document")) {
            EXPECT_TRUE(out.notices.contains(QStringLiteral("Failed to save document: Could not access document cache")))
                << out.notices.join(" | ").toStdString();
        } else if (row.type == QLatin1String("image")) {
            // Nothing of ours to read: the save fails before it writes anything.
            EXPECT_EQ(out.imageSaveNotice, QStringLiteral("Failed to save image to gallery"));
        } else if (row.type == QLatin1String("video")) {
            // The whole list is compared, so the tap gives exactly this notice and the retrySend
            // that follows it adds none. Voice has no branch here; its check is the player log
            // after the loop.
            EXPECT_EQ(out.notices, QStringList{QStringLiteral("Video is downloading in background...")});
        }
        // Not acknowledged: the sender keeps seeing "sent".
        EXPECT_EQ(accounts.backendStatus(p.id), QStringLiteral("sent"));
    }
    // These three gather over all 28 rows and are checked before any of our own downloads is
    // opened, since from then on they are no longer empty.
    EXPECT_TRUE(opener->opened.isEmpty()) << opener->opened.join(", ").toStdString();
    EXPECT_TRUE(player->log.filter(QStringLiteral("play ")).isEmpty()) << player->log.join(", ").toStdString();
    EXPECT_TRUE(filesUnder(m_downloads.path()).isEmpty()) << filesUnder(m_downloads.path()).join(", ").toStdString();

    // Our own downloads open, play and save, from inside the data folder.
    const Message doc = rowOf(oursDocument);
    ASSERT_EQ(doc.downloadStatus.value_or(QString()), QStringLiteral("completed")) << doc.downloadError.value_or(QString()).toStdString();
    // The path must now be the local copy and no longer the URL from the row. It is an ASSERT
    // because the checks below depend on that path.
    ASSERT_TRUE(doc.mediaPath->startsWith(m_home.path()));
    const Outcome docOut = runActions(doc);
    // Comparing the full list shows one single open, of the local copy. The saved file takes its
    // name from original_filename and must hold the decrypted bytes.
    EXPECT_EQ(opener->opened, QStringList{*doc.mediaPath});
    EXPECT_EQ(readAll(m_downloads.filePath(QStringLiteral("report.pdf"))), document);
    EXPECT_TRUE(docOut.resent.isEmpty());

    const Message image = rowOf(oursImage);
    ASSERT_EQ(image.downloadStatus.value_or(QString()), QStringLiteral("completed"));
    // Only the start of the notice is fixed, because the chosen file name follows it.
    EXPECT_TRUE(runActions(image).imageSaveNotice.startsWith(QStringLiteral("Image saved to Downloads/")));

    const Message clip = rowOf(oursVideo);
    ASSERT_EQ(clip.downloadStatus.value_or(QString()), QStringLiteral("completed"));
    EXPECT_EQ(runActions(clip).played, QStringList{*clip.mediaPath});

    const Message voice = rowOf(oursVoice);
    ASSERT_EQ(voice.downloadStatus.value_or(QString()), QStringLiteral("completed"));
    runActions(voice);
    ASSERT_TRUE(waitUntil([&] { return !player->log.filter(QStringLiteral("play ")).isEmpty(); }));
    EXPECT_EQ(player->log.filter(QStringLiteral("play ")), QStringList{QStringLiteral("play ") + *voice.mediaPath});

    // Nothing of the user's own was read into Downloads, and it is untouched.
    for (const QString& saved : filesUnder(m_downloads.path()))
        EXPECT_NE(readAll(saved), kSecret) << saved.toStdString();
    EXPECT_EQ(readAll(secret), kSecret);
}

// Rows stored before addresses were checked may hold a path that says its
// download completed: they are a failed download all the same, and deleting
// them removes nothing of the user's.
TEST_F(PeerAddressTest, AStoredRowFromBeforeThatNamesAFileOfTheUsersIsNeverOpenedNorDeleted)
{
    // Four kinds, each once with "completed" and once with no status, make eight rows. They are
    // written straight into B's database, so neither sync nor a download has looked at the path,
    // and the display, the actions, the retry and the delete each have to refuse it themselves.
    QStringList ids;
    for (const QString& kind : {QStringLiteral("document"), QStringLiteral("image"), QStringLiteral("video"),
                                QStringLiteral("voice")}) {
        for (const std::optional<QString>& download : {std::optional<QString>(QStringLiteral("completed")),
                                                      std::optional<QString>()}) {
            ids.append(Uuid::generateV4());
            MessagesCompanion row = messagesInsert(ids.last(), accounts.conversationId, accounts.a.id, kind,
                                                   QStringLiteral("delivered"), QStringLiteral("{}"),
                                                   QStringLiteral("[]"), QStringLiteral("[]"));
            row.mediaPath = secret;
            // The thumbnail column names the secret as well, so the delete below meets the user's
            // file through two columns, not one.
            row.videoThumbnailPath = secret;
            row.originalFilename = QStringLiteral("report.pdf");
            // Without a value the column is left unset, which the trace prints as "none".
            if (download)
                row.downloadStatus = *download;
            row.createdAt = DateTime::nowUtc();
            row.updatedAt = DateTime::nowUtc();
            runTask(service->database().sendMessage(row));
        }
    }
    for (const QString& id : std::as_const(ids)) {
        const Message row = rowOf(id);
        SCOPED_TRACE((row.type + QStringLiteral(" ") + row.downloadStatus.value_or(QStringLiteral("none"))).toStdString());
        EXPECT_TRUE(spoken(row).contains(QStringLiteral("ownload failed"))) << spoken(row).toStdString();
        const Outcome out = runActions(row);
        EXPECT_TRUE(out.played.isEmpty());
        EXPECT_TRUE(out.resent.isEmpty());
        // A retry has nothing to fetch from a path: it says so and fetches nothing.
        runTask(BackgroundDownloadManager::instance()->retryDownload(id));
        EXPECT_TRUE(spoken(rowOf(id)).contains(QStringLiteral("ownload failed")));
        // Deletion comes last because the actions and the retry need the row. The row must be gone
        // afterwards, while the file it named is compared at the end of the test.
        runTask(service->hardDeleteMessage(id));
        EXPECT_FALSE(runTask(service->getMessageById(id)).has_value());
    }
    EXPECT_TRUE(opener->opened.isEmpty()) << opener->opened.join(", ").toStdString();
    EXPECT_TRUE(player->log.filter(QStringLiteral("play ")).isEmpty());
    EXPECT_TRUE(filesUnder(m_downloads.path()).isEmpty());
    // No task may remain after eight rounds of actions, retry and delete: a local path gives the
    // queue nothing to fetch.
    EXPECT_EQ(runTask(queue->allTasks()).size(), 0);
    EXPECT_EQ(readAll(secret), kSecret);
}

// Pictures are tested at two points. First the download has to reject bytes that are no accepted
// format and keep no file. Then the same bytes are placed under the cached name and the row is
// marked as downloaded, so that drawing and saving have to refuse them on their own.
TEST_F(PeerAddressTest, AReceivedPictureIsShownOnlyAsAFormatThatDrawsNothingButItsOwnPixels)
{
    // Pictures of the user's own that an SVG of A's points at: one by its
    // full path, one beside the received copies.
    const QString own = m_user.filePath(QStringLiteral("x.png"));
    const QString beside = m_home.filePath(QStringLiteral("cached_images/beside.png"));
    for (const QString& path : {own, beside}) {
        // The cached_images folder need not exist yet, as nothing has been downloaded at this
        // point.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(encodedPicture("PNG", Qt::red));
    }
    // The watches start after both files are written, so the test's own opening of them is not
    // counted.
    yorv::test::FileOpenWatch ownWatch(own);
    yorv::test::FileOpenWatch besideWatch(beside);
    ASSERT_TRUE(ownWatch.isValid() && besideWatch.isValid());
    // The href is either a full path or just "beside.png". The second would resolve against the
    // folder of the SVG itself, cached_images, which is where received copies are kept.
    const auto svg = [](const QString& href) {
        return (QStringLiteral("<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
                               "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"64\" height=\"64\">"
                               "<image x=\"0\" y=\"0\" width=\"64\" height=\"64\" xlink:href=\"%1\"/></svg>")
                    .arg(href))
            .toUtf8();
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"jpeg", encodedPicture("JPEG"), true},
        {"png", encodedPicture("PNG"), true},
        {"svg naming a file of the user's", svg(own), false},
        {"svg naming a file beside it", svg(QStringLiteral("beside.png")), false},
        {"text", QByteArrayLiteral("just some words, no picture"), false},
        {"empty", QByteArray(), false},
    };
    QStringList ids;
    // ids and cases run in parallel: entry i of one belongs to entry i of the other, and the loop
    // below relies on that.
    for (const Case& c : cases)
        ids.append(insertUploaded(QStringLiteral("image"), c.bytes));
    EXPECT_TRUE(runTask(engine->syncMessages()));
    for (const QString& id : std::as_const(ids))
        ASSERT_TRUE(waitUntil([&] { return settled(id); }, std::chrono::seconds(60))) << id.toStdString();

    QWidget host;
    host.resize(400, 600);
    host.show();
    MediaBubbleActions actions(&host, {}, accounts.b.id);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Message row = rowOf(ids.at(int(i)));
        if (c.shown) {
            ASSERT_EQ(row.downloadStatus.value_or(QString()), QStringLiteral("completed"))
                << row.downloadError.value_or(QString()).toStdString();
            // The Peer origin asks for the checks meant for received pictures; the same SVG that
            // loads as the user's own is refused under it.
            EXPECT_FALSE(bubblePicture(*row.mediaPath, PictureOrigin::Peer).isNull());
            EXPECT_EQ(spoken(row), QStringLiteral("Photo"));
            FullImageView* view = openFullImage(host, actions, row);
            ASSERT_TRUE(view);
            EXPECT_TRUE(view->imageView()->hasImage());
            view->grab().save(yorv::test::artifactsDir() + QStringLiteral("/received_picture_%1.png").arg(i));
            view->close();
            // Deleted at once, not just closed, so that openFullImage finds the new view on the
            // next round instead of this one.
            delete view;
            continue;
        }
        // A failed download with its reason; nothing of it stays.
        EXPECT_EQ(row.downloadStatus.value_or(QString()), QStringLiteral("failed"));
        // The prefix shows that the content check runs as part of the decrypt step and that its
        // reason is stored with the row. What follows the prefix differs by content and is not
        // compared.
        EXPECT_TRUE(row.downloadError.value_or(QString()).startsWith(QStringLiteral("Decryption failed: Not a picture: ")))
            << row.downloadError.value_or(QString()).toStdString();
        EXPECT_TRUE(spoken(row).contains(QStringLiteral("download failed"))) << spoken(row).toStdString();
        EXPECT_EQ(accounts.backendStatus(row.id), QStringLiteral("sent"));
        // A copy an earlier version kept under our picture name is not drawn
        // nor saved either.
        const QString kept = m_home.filePath(QStringLiteral("cached_images/image_") + row.id + QStringLiteral(".jpg"));
        // Checked before the file is planted: the failed download must not have left its bytes
        // under this name.
        EXPECT_FALSE(QFile::exists(kept));
        {
            // The inner scope closes the file, so its bytes are on disk before the row is pointed
            // at it. For the empty case this creates a file of zero length.
            QFile file(kept);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.bytes);
        }
        // The row now counts as downloaded with this path, which takes the failed status out of
        // play. It is read again because a Message is a copy and the old one still says "failed".
        runTask(service->updateMessageAfterDownload(kept, row.id));
        row = rowOf(row.id);
        EXPECT_TRUE(bubblePicture(kept, PictureOrigin::Peer).isNull());
        // Read after bubblePicture has waited for the decoding to end, so the failure is already
        // known. The text differs from the plain "Photo" of a picture that can be shown.
        EXPECT_EQ(spoken(row), QStringLiteral("Photo, image not found"));
        FullImageView* view = openFullImage(host, actions, row);
        ASSERT_TRUE(view);
        EXPECT_FALSE(view->imageView()->hasImage());
        view->grab().save(yorv::test::artifactsDir() + QStringLiteral("/received_picture_%1.png").arg(i));
        // The save is called directly on the view, even though no picture is loaded, and must end
        // in the failure notice rather than copy the raw bytes.
        view->saveImageToGallery();
        EXPECT_TRUE(waitUntil([&] { return !view->noticeText().isEmpty(); }));
        EXPECT_EQ(view->noticeText(), QStringLiteral("Failed to save image to gallery"));
        view->close();
        delete view;
    }
    EXPECT_FALSE(ownWatch.takeOpened()) << "the user's own picture was read";
    EXPECT_FALSE(besideWatch.takeOpened()) << "the picture beside the copies was read";
    // The accepted pictures were only viewed, not saved, so Downloads stays empty for all six
    // cases.
    EXPECT_TRUE(filesUnder(m_downloads.path()).isEmpty()) << filesUnder(m_downloads.path()).join(", ").toStdString();
}

TEST(PeerPictureFormats, AreChosenByTheirLeadingBytesAlone)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        QByteArray format;
    };
    // An explicit length is given where a plain C string would stop at a zero byte;
    // QByteArrayLiteral keeps such bytes by itself. RIFF is a shared container, so its first four
    // bytes are not enough: the name after the size field decides, WEBP being accepted and WAVE
    // not. Two bytes of a JPEG are too few to be recognised.
    const std::vector<Case> cases = {
        {"jpeg", QByteArray("\xFF\xD8\xFF\xE0", 4), "jpeg"},
        {"png", QByteArray("\x89PNG\r\n\x1A\n\0\0", 10), "png"},
        {"gif87", QByteArrayLiteral("GIF87a.."), "gif"},
        {"gif89", QByteArrayLiteral("GIF89a.."), "gif"},
        {"webp", QByteArrayLiteral("RIFF\x10\0\0\0WEBPVP8 "), "webp"},
        {"bmp", QByteArrayLiteral("BM\0\0\0\0"), "bmp"},
        {"riff that is no webp", QByteArrayLiteral("RIFF\x10\0\0\0WAVEfmt "), ""},
        {"svg", QByteArrayLiteral("<svg xmlns="), ""},
        {"svg with an xml line", QByteArrayLiteral("<?xml version"), ""},
        {"gzipped svg", QByteArray("\x1F\x8B\x08\0", 4), ""},
        {"tiff", QByteArrayLiteral("II*\0"), ""},
        {"jpeg cut short", QByteArray("\xFF\xD8", 2), ""},
        {"empty", QByteArray(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ImageFileLoader::peerFormat(c.bytes), c.format);
        // The two functions have to agree: the problem text is empty exactly when a format was
        // found. For the PNG bytes that means "png" and no problem, for the TIFF bytes no format
        // and some problem.
        EXPECT_EQ(ImageFileLoader::peerPictureProblem(c.bytes).isEmpty(), !c.format.isEmpty());
    }
    // The user's own pictures keep every format the reader knows.
    QByteArray svg = QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><rect width=\"8\" height=\"8\" fill=\"red\"/></svg>");
    // The same valid bytes go through both calls, so the refusal in the second comes from the Peer
    // origin and not from a broken picture.
    EXPECT_TRUE(ImageFileLoader::loadBytesNow(svg).ok());
    EXPECT_FALSE(ImageFileLoader::loadBytesNow(svg, 0, PictureOrigin::Peer).ok());
}

// Each kind is downloaded, its local file is removed, and the bubble's own action has to bring it
// back to the same path before a second tap opens it. The last part does the same without a tap.
TEST_F(PeerAddressTest, AReceivedCopyThatHasGoneIsDownloadedAgainWhenItsBubbleIsOpened)
{
    struct Case {
        QString kind;
        QByteArray plain;
        QString action;
    };
    // Each kind appears once because the opener, `played` and the player log are compared as whole
    // lists of one entry. The document stands first, and the end of the test uses it through
    // ids.first() and cases.front().
    const std::vector<Case> cases = {
        {QStringLiteral("document"), QByteArrayLiteral("%PDF-1.7 a report from A"), QStringLiteral("openDocument")},
        {QStringLiteral("image"), encodedPicture("JPEG"), QStringLiteral("openImage")},
        {QStringLiteral("video"), QByteArrayLiteral("a video from A"), QStringLiteral("playVideo")},
        {QStringLiteral("voice"), yorv::test::voiceNoteStubBytes(), QStringLiteral("toggleVoice")},
    };
    QStringList ids;
    for (const Case& c : cases)
        ids.append(insertUploaded(c.kind, c.plain));
    EXPECT_TRUE(runTask(engine->syncMessages()));
    for (const QString& id : std::as_const(ids))
        ASSERT_TRUE(waitUntil([&] { return settled(id); }, std::chrono::seconds(60))) << id.toStdString();

    QWidget host;
    host.resize(400, 600);
    host.show();
    MediaBubbleActions actions(&host, {}, accounts.b.id);
    QStringList played;
    QObject::connect(&actions, &MediaBubbleActions::videoPlayRequested,
                     [&played](const QString& path, const QString&) { played.append(path); });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.kind.toStdString());
        const QString id = ids.at(int(i));
        const Message done = rowOf(id);
        ASSERT_EQ(done.downloadStatus.value_or(QString()), QStringLiteral("completed"));
        const QString copy = *done.mediaPath;
        // This address is what makes the second download possible: once the first has finished,
        // mediaPath holds only the local file.
        ASSERT_TRUE(AttachmentFile::isWebAddress(done.encryptedMediaPath.value_or(QString())))
            << "the remote address stays with the row";
        ASSERT_TRUE(QFile::remove(copy));

        // Gone: the bubble shows a download, and opening it fetches it again.
        const Message lost = rowOf(id);
        // Nothing has written to the row since the file was removed, so the loss has to be noticed
        // from the absent file, not from the status.
        EXPECT_TRUE(AttachmentFile::isLostCopy(lost));
        EXPECT_TRUE(spoken(lost).contains(QStringLiteral("ownloading"))) << spoken(lost).toStdString();
        actions.handle(lost, c.action);
        // Both conditions are needed. The status may still be "completed" from the first download
        // before the new one starts, and the file may exist before the row is updated.
        ASSERT_TRUE(waitUntil([&] { return rowOf(id).downloadStatus == QStringLiteral("completed") && QFile::exists(copy); },
                              std::chrono::seconds(60)))
            << rowOf(id).downloadError.value_or(QString()).toStdString();
        EXPECT_EQ(readAll(copy), c.plain);
        const Message back = rowOf(id);
        // The new copy must land on the same path as before, or anything that remembers the old
        // path would point at nothing.
        EXPECT_EQ(*back.mediaPath, copy);
        EXPECT_FALSE(spoken(back).contains(QStringLiteral("ownloading"))) << spoken(back).toStdString();
        EXPECT_FALSE(spoken(back).contains(QStringLiteral("failed"))) << spoken(back).toStdString();

        // And then it opens.
        if (c.kind == QLatin1String("document")) {
            // The list holds one entry after two taps, so the tap that started the download did
            // not also open the missing file.
            actions.handle(back, c.action);
            EXPECT_EQ(opener->opened, QStringList{copy});
        } else if (c.kind == QLatin1String("image")) {
            FullImageView* view = openFullImage(host, actions, back);
            ASSERT_TRUE(view);
            EXPECT_TRUE(view->imageView()->hasImage());
            delete view;
        } else if (c.kind == QLatin1String("video")) {
            actions.handle(back, c.action);
            EXPECT_EQ(played, QStringList{copy});
        } else {
            actions.handle(back, c.action);
            ASSERT_TRUE(waitUntil([&] { return !player->log.filter(QStringLiteral("play ")).isEmpty(); }));
            EXPECT_EQ(player->log.filter(QStringLiteral("play ")), QStringList{QStringLiteral("play ") + copy});
        }
    }

    // The screen starts it without a tap, once per message.
    const QString id = ids.first();
    const QString copy = *rowOf(id).mediaPath;
    ASSERT_TRUE(QFile::remove(copy));
    // A second actions object takes this row, one that has handled no taps, so the download can
    // only come from downloadLostCopies.
    MediaBubbleActions screen(&host, {}, accounts.b.id);
    screen.downloadLostCopies({rowOf(id)});
    ASSERT_TRUE(waitUntil([&] { return rowOf(id).downloadStatus == QStringLiteral("completed") && QFile::exists(copy); },
                          std::chrono::seconds(60)));
    EXPECT_EQ(readAll(copy), cases.front().plain);
}

// The counterpart to the test before it: the file is gone as well, but the row no longer knows
// where it came from. The bubble then has to say that the download failed rather than promise one
// that cannot start.
TEST_F(PeerAddressTest, ALostCopyWithoutItsAddressIsAFailedDownloadNotADeadEnd)
{
    const QString id = insertUploaded(QStringLiteral("document"), QByteArrayLiteral("%PDF-1.7 a report from A"));
    EXPECT_TRUE(runTask(engine->syncMessages()));
    ASSERT_TRUE(waitUntil([&] { return settled(id); }, std::chrono::seconds(60)));
    // The row completes while the queue still delivers its report; once that
    // is done the queue is empty, so a task at the end is one a step queued.
    ASSERT_TRUE(waitUntil([&] { return runTask(queue->allTasks()).isEmpty(); }, std::chrono::seconds(60)));
    // A row an earlier version completed, which kept no address.
    runTask(service->database().customStatement(QStringLiteral("UPDATE messages SET encrypted_media_path = NULL WHERE id = ?"),
                                                {SqlValue(id)}));
    // The row still counts as completed here; the file and the remote address are what is missing.
    ASSERT_TRUE(QFile::remove(*rowOf(id).mediaPath));
    EXPECT_TRUE(spoken(rowOf(id)).contains(QStringLiteral("ownload failed"))) << spoken(rowOf(id)).toStdString();
    // With no address there is nothing to fetch, so the retry leaves the text as it was and, as
    // the last check shows, puts no task in the queue.
    runTask(BackgroundDownloadManager::instance()->retryDownload(id));
    EXPECT_TRUE(spoken(rowOf(id)).contains(QStringLiteral("ownload failed"))) << spoken(rowOf(id)).toStdString();
    const Outcome out = runActions(rowOf(id));
    EXPECT_TRUE(out.notices.contains(QStringLiteral("Failed to save document: Could not access document cache")))
        << out.notices.join(" | ").toStdString();
    EXPECT_TRUE(opener->opened.isEmpty());
    EXPECT_EQ(runTask(queue->allTasks()).size(), 0);
}
