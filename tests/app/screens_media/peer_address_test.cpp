#include "tests/app/services/messaging/messaging_backend_fixture.h"
#include "tests/app/services/messaging/messaging_test_support.h"
#include "tests/app/voice/fake_audio.h"
#include "tests/support/file_listing.h"
#include "tests/support/recording_file_opener.h"

#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "plugins/transfer_queue/background_transfer_queue.h"
#include "providers/audio_playback.h"
#include "screens/media/full_image_view.h"
#include "screens/media/media_bubble_actions.h"
#include "services/identity/crypto_primitives.h"
#include "services/media/transfers/media_transfer_context.h"
#include "services/media/transfers/queued_download_manager.h"
#include "services/media/transfers/transfer_callbacks.h"
#include "services/media/voice_message_manager.h"
#include "services/messaging/message_service.h"
#include "services/messaging/status_retry_queue_service.h"
#include "theme/app_theme.h"
#include "widgets/message_bubble/media_bubble.h"
#include "widgets/message_bubble/message_bubble.h"

#include <QDirIterator>
#include <QFile>
#include <QSaveFile>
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
    void SetUp() override
    {
        MessagingStoreFixture::SetUp();
        ASSERT_TRUE(m_home.isValid());
        ASSERT_TRUE(m_user.isValid());
        ASSERT_TRUE(m_downloads.isValid());
        yorv::platform::AppFolders::setOverride(m_home.path());
        qputenv("YORV_DOWNLOADS_DIR", m_downloads.path().toUtf8());
        m_previousDir = QDir::currentPath();
        // Relative addresses are taken from where the program runs: here,
        // beside the user's own files.
        QDir::setCurrent(m_user.path());
        ASSERT_TRUE(accounts.start()) << accounts.error().toStdString();
        yorv::test::actAs(*context, accounts.b);
        const QString me = accounts.b.id;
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
        registry.provide<yorv::platform::FileOpener>(opener);
        registry.provide<yorv::platform::AudioPlayback>(player);
        VoiceMessageManager::instance().resetForTesting();
        secret = m_user.filePath(QStringLiteral("secret.pdf"));
        QFile file(secret);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kSecret);
    }

    void TearDown() override
    {
        engine.reset();
        VoiceMessageManager::instance().resetForTesting();
        auto& registry = yorv::platform::PlatformRegistry::instance();
        registry.remove<yorv::platform::FileOpener>();
        registry.remove<yorv::platform::AudioPlayback>();
        registry.remove<yorv::platform::TransferQueue>();
        BackgroundDownloadManager::setInstance(nullptr);
        queue.reset();
        accounts.stop();
        QDir::setCurrent(m_previousDir);
        qunsetenv("YORV_DOWNLOADS_DIR");
        yorv::platform::AppFolders::setOverride(QString());
        MessagingStoreFixture::TearDown();
    }

    void startDownloads()
    {
        key = CryptoPrimitives::randomBytes(32);
        queue = std::make_shared<yorv::plugins::BackgroundTransferQueue>(m_home.path(), m_home.filePath("tasks.db"));
        queue->setRetryBaseDelay(std::chrono::milliseconds(10));
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::TransferQueue>(queue);
        MediaTransferContext transfers;
        transfers.database = [db = service.get()] { return db; };
        transfers.queue = [this] { return queue; };
        transfers.client = [client = accounts.b.client] { return client; };
        transfers.documentsDir = [dir = m_home.path()] { return dir; };
        transfers.decryptFile = [this](QString source, QString target, QString iv, QString, QString,
                                       QString) -> QCoro::Task<void> {
            QFile in(source);
            if (!in.open(QIODevice::ReadOnly))
                throw std::runtime_error("cannot open");
            QSaveFile out(target);
            out.open(QIODevice::WriteOnly);
            CryptoPrimitives::aesGcmDecryptStream(key, CryptoPrimitives::fromBase64Strict(iv), in, in.size(), out);
            out.commit();
            co_return;
        };
        BackgroundDownloadManager::setInstance(std::make_shared<QueuedDownloadManager>(transfers));
        ASSERT_TRUE(registerTransferCallbacks());
    }

    // A's row of that kind at that address, sealed as a real attachment.
    QString insertRow(const QString& kind, const QString& address, bool encrypted = true)
    {
        const QString id = Uuid::generateV4();
        QJsonObject row{{QStringLiteral("id"), id},
                        {QStringLiteral("type"), kind},
                        {QStringLiteral("message_type"), kind},
                        {QStringLiteral("media_url"), address},
                        {QStringLiteral("is_encrypted"), encrypted},
                        {QStringLiteral("encryption_metadata"),
                         QJsonObject{{QStringLiteral("iv"), CryptoPrimitives::toBase64(nonce)}}}};
        if (kind == QLatin1String("document"))
            row.insert(QStringLiteral("original_filename"), QStringLiteral("report.pdf"));
        if (kind == QLatin1String("voice") || kind == QLatin1String("video"))
            row.insert(QStringLiteral("media_duration"), 3000);
        EXPECT_FALSE(accounts.insertAsA(row).isEmpty()) << kind.toStdString() << " at " << address.toStdString();
        return id;
    }

    // A's own upload of `plain` and the row that names it.
    QString insertUploaded(const QString& kind, const QByteArray& plain)
    {
        const QString id = Uuid::generateV4();
        const QString path = media_transfer::objectPath(kind, accounts.a.id, id);
        yorv::backend::UploadOptions options;
        options.upsert = true;
        const auto bucket = accounts.a.client->storage().from(QStringLiteral("media_files"));
        const auto stored = runTask(bucket.upload(path, CryptoPrimitives::aesGcmEncrypt(key, nonce, plain), options));
        EXPECT_TRUE(stored.ok()) << stored.error().toString().toStdString();
        const QString url = bucket.publicUrl(path).toString();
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

    Message rowOf(const QString& id) { return runTask(service->getMessageById(id)).value_or(Message()); }

    bool settled(const QString& id)
    {
        const std::optional<Message> row = runTask(service->getMessageById(id));
        const QString status = row ? row->downloadStatus.value_or(QString()) : QString();
        return status == QLatin1String("completed") || status == QLatin1String("failed");
    }

    QString spoken(const Message& row)
    {
        const auto content = MediaBubbles::create(MessageBubble::kindOf(row),
                                                  {row, false, AppTheme::lightTheme().colorScheme, QFont()});
        return content ? content->accessibleText() : QString();
    }

    struct Outcome {
        QStringList notices;
        QStringList played;        // videos handed to the player page
        QStringList resent;
        QString imageSaveNotice;   // what the full view said after its save
    };

    // Every action a bubble of the row can start.
    Outcome runActions(const Message& row)
    {
        Outcome out;
        QWidget host;
        host.resize(400, 600);
        host.show(); // the full view's notices show over a shown page only
        MediaBubbleActions actions(
            &host, [&out](const Message& m, MediaBubbleActions::ResendMode) { out.resent.append(m.id); },
            accounts.b.id);
        QObject::connect(&actions, &MediaBubbleActions::notice,
                         [&out](const SnackNotice& notice) { out.notices.append(notice.text); });
        QObject::connect(&actions, &MediaBubbleActions::videoPlayRequested,
                         [&out](const QString& path, const QString&) { out.played.append(path); });
        const QString kind = row.type;
        if (kind == QLatin1String("document")) {
            actions.handle(row, QStringLiteral("openDocument"));
            actions.handle(row, QStringLiteral("saveDocument"));
            // The copy runs off the interface thread; its outcome is a notice.
            EXPECT_TRUE(waitUntil([&out] {
                return std::any_of(out.notices.cbegin(), out.notices.cend(), [](const QString& text) {
                    return text.startsWith(QStringLiteral("Document saved")) || text.startsWith(QStringLiteral("Failed to save document"));
                });
            }));
        } else if (kind == QLatin1String("image")) {
            actions.handle(row, QStringLiteral("openImage"));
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
            actions.handle(row, QStringLiteral("toggleVoice"));
            QCoreApplication::processEvents();
        }
        actions.handle(row, QStringLiteral("retrySend"));
        QCoreApplication::processEvents();
        return out;
    }

    static inline const QByteArray kSecret = QByteArrayLiteral("%PDF-1.7 the user's own secret");

    yorv::test::TwoAccountBackend accounts;
    std::unique_ptr<MessageService> engine;
    std::shared_ptr<yorv::plugins::BackgroundTransferQueue> queue;
    std::shared_ptr<yorv::test::RecordingFileOpener> opener = std::make_shared<yorv::test::RecordingFileOpener>();
    std::shared_ptr<yorv::test::ScriptedPlayback> player = std::make_shared<yorv::test::ScriptedPlayback>();
    QByteArray key;
    QByteArray nonce = CryptoPrimitives::randomBytes(12);
    QString secret;

protected:
    QTemporaryDir m_home;      // the data folder
    QTemporaryDir m_user;      // the user's own files
    QTemporaryDir m_downloads; // the user's Downloads
    QString m_previousDir;
};

} // namespace

TEST_F(PeerAddressTest, APeersAddressReachesNoOpenerPlayerOrSaveOnlyOurDownloadDoes)
{
    struct Hostile {
        const char* name;
        QString address;
        bool encrypted;
    };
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
    for (const Hostile& h : hostile)
        for (const QString& kind : kinds)
            planted.append({insertRow(kind, h.address, h.encrypted), QString::fromLatin1(h.name) + QStringLiteral(", ") + kind});
    // Ours: objects A uploaded to the backend's bucket.
    const QByteArray document = QByteArrayLiteral("%PDF-1.7 a report from A");
    const QByteArray picture = QByteArrayLiteral("JFIF a picture from A");
    const QByteArray video = QByteArrayLiteral("a video from A");
    const QString oursDocument = insertUploaded(QStringLiteral("document"), document);
    const QString oursImage = insertUploaded(QStringLiteral("image"), picture);
    const QString oursVideo = insertUploaded(QStringLiteral("video"), video);
    const QString oursVoice = insertUploaded(QStringLiteral("voice"), yorv::test::voiceNoteStubBytes());

    EXPECT_TRUE(runTask(engine->syncMessages()));
    for (const QString& id : {oursDocument, oursImage, oursVideo, oursVoice})
        ASSERT_TRUE(waitUntil([&] { return settled(id); }, std::chrono::seconds(60))) << id.toStdString();

    for (const Planted& p : planted) {
        SCOPED_TRACE(p.name.toStdString());
        const Message row = rowOf(p.id);
        ASSERT_EQ(row.id, p.id);
        // Stored as the sender's address, shown as the failed download it is.
        EXPECT_EQ(row.downloadStatus.value_or(QString()), QStringLiteral("failed"));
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
            EXPECT_EQ(out.notices, QStringList{QStringLiteral("Video is downloading in background...")});
        }
        // Not acknowledged: the sender keeps seeing "sent".
        EXPECT_EQ(accounts.backendStatus(p.id), QStringLiteral("sent"));
    }
    EXPECT_TRUE(opener->opened.isEmpty()) << opener->opened.join(", ").toStdString();
    EXPECT_TRUE(player->log.filter(QStringLiteral("play ")).isEmpty()) << player->log.join(", ").toStdString();
    EXPECT_TRUE(filesUnder(m_downloads.path()).isEmpty()) << filesUnder(m_downloads.path()).join(", ").toStdString();

    // Our own downloads open, play and save, from inside the data folder.
    const Message doc = rowOf(oursDocument);
    ASSERT_EQ(doc.downloadStatus.value_or(QString()), QStringLiteral("completed")) << doc.downloadError.value_or(QString()).toStdString();
    ASSERT_TRUE(doc.mediaPath->startsWith(m_home.path()));
    const Outcome docOut = runActions(doc);
    EXPECT_EQ(opener->opened, QStringList{*doc.mediaPath});
    EXPECT_EQ(readAll(m_downloads.filePath(QStringLiteral("report.pdf"))), document);
    EXPECT_TRUE(docOut.resent.isEmpty());

    const Message image = rowOf(oursImage);
    ASSERT_EQ(image.downloadStatus.value_or(QString()), QStringLiteral("completed"));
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
            row.videoThumbnailPath = secret;
            row.originalFilename = QStringLiteral("report.pdf");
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
        runTask(service->hardDeleteMessage(id));
        EXPECT_FALSE(runTask(service->getMessageById(id)).has_value());
    }
    EXPECT_TRUE(opener->opened.isEmpty()) << opener->opened.join(", ").toStdString();
    EXPECT_TRUE(player->log.filter(QStringLiteral("play ")).isEmpty());
    EXPECT_TRUE(filesUnder(m_downloads.path()).isEmpty());
    EXPECT_EQ(runTask(queue->allTasks()).size(), 0);
    EXPECT_EQ(readAll(secret), kSecret);
}
