#include "tests/app/services/store/store_fixture.h"

#include "services/store/deleted_messages.h"
#include "utils/owned_files.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

using yorv::test::runTask;
using yorv::test::StoreFixture;

namespace {

bool writeFile(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("data") == 4;
}

class TransferAndDeleteTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        chatId = newId();
        me = newId();
        makeChat(chatId);
        makeCurrentUser(me);
    }

    QString storeMessage(const QString& type, const std::optional<QString>& mediaPath,
                         const QString& content = QString(), const QString& status = QStringLiteral("sent"))
    {
        const QString id = newId();
        MessagesCompanion row = messagesInsert(id, chatId, me, type, status,
                                               QStringLiteral("{}"), QStringLiteral("[]"),
                                               QStringLiteral("[]"));
        row.content = content;
        if (mediaPath)
            row.mediaPath = *mediaPath;
        row.sequenceNumber = service->getNextSequenceNumber();
        row.createdAt = DateTime::nowUtc();
        row.updatedAt = DateTime::nowUtc();
        runTask(database->sendMessage(row));
        runTask(database->updateChatLastMessage(chatId, id, content, me, DateTime::nowUtc(),
                                                Value<QString>(QStringLiteral("sent"))));
        return id;
    }

    Message stored(const QString& id) { return *runTask(service->getMessageById(id)); }
    QString media(const QString& folder, const QString& name) const
    {
        return QDir(folder.isEmpty() ? this->folder.path() : QDir(this->folder.path()).filePath(folder))
            .filePath(name);
    }

    QString chatId;
    QString me;
};

TEST_F(TransferAndDeleteTest, UploadStatusStampsTimesOnlyWhenDue)
{
    const QString id = storeMessage(QStringLiteral("image"), QStringLiteral("/x.jpg"));
    runTask(service->updateMessageUploadStatus(id, QStringLiteral("uploading")));
    EXPECT_FALSE(stored(id).uploadStartedAt);
    runTask(service->updateMessageUploadStatus(id, QStringLiteral("uploading"), std::nullopt, 0.5, id));
    Message row = stored(id);
    EXPECT_TRUE(row.uploadStartedAt);
    EXPECT_EQ(row.uploadProgress, 0.5);
    EXPECT_EQ(row.uploadTaskId, id);
    runTask(service->updateMessageUploadStatus(id, QStringLiteral("completed")));
    row = stored(id);
    EXPECT_TRUE(row.uploadCompletedAt);
    EXPECT_EQ(row.uploadProgress, 0.5); // not given, not changed
    runTask(service->updateMessageUploadProgress(id, 1.0));
    EXPECT_EQ(stored(id).uploadProgress, 1.0);

    runTask(service->updateMessageUploadStatus(id, QStringLiteral("pending")));
    EXPECT_EQ(runTask(service->getMessagesWithPendingUploads()).size(), 1);
}

// A send that fails turns its message "failed" only while it is still being
// sent: a re-send whose insert fails after the backend took the first one
// leaves the status the backend gave back.
TEST_F(TransferAndDeleteTest, AFailedSendFailsOnlyAMessageStillBeingSent)
{
    struct Case {
        const char* stored;
        bool fails;
    };
    const Case cases[] = {{"sending", true}, {"pending", true}, {"sent", false},
                          {"delivered", false}, {"read", false}, {"failed", false}};
    for (const Case& c : cases) {
        const QString id = storeMessage(QStringLiteral("text"), std::nullopt, QStringLiteral("hi"),
                                        QString::fromLatin1(c.stored));
        EXPECT_EQ(runTask(service->markSendFailed(id)), c.fails) << c.stored;
        EXPECT_EQ(stored(id).status, c.fails ? QStringLiteral("failed") : QString::fromLatin1(c.stored)) << c.stored;
    }
    EXPECT_FALSE(runTask(service->markSendFailed(newId())));
}

TEST_F(TransferAndDeleteTest, DownloadStateAndLateFailureAfterCompletion)
{
    const QString id = storeMessage(QStringLiteral("video"), QStringLiteral("https://host/v"));
    runTask(service->updateMessageDownloadStatus(id, DownloadStatus::downloading, std::nullopt, 0.5));
    EXPECT_FALSE(stored(id).downloadStartedAt);
    runTask(service->updateMessageDownloadStatus(id, DownloadStatus::downloading, std::nullopt, 0.0, id));
    EXPECT_TRUE(stored(id).downloadStartedAt);
    EXPECT_EQ(runTask(service->getMessagesWithPendingDownloads()).size(), 1);

    runTask(service->updateMessageDownloadStatus(id, DownloadStatus::failed, QStringLiteral("timeout")));
    EXPECT_EQ(stored(id).downloadError, QStringLiteral("timeout"));
    const QString local = media(QStringLiteral("video_messages"), id + QStringLiteral(".mp4"));
    runTask(service->updateMessageAfterDownload(local, id));
    Message row = stored(id);
    EXPECT_EQ(row.mediaPath, local);
    EXPECT_EQ(row.downloadStatus, QStringLiteral("completed"));
    EXPECT_EQ(row.downloadProgress, 1.0);
    EXPECT_FALSE(row.downloadError);
    EXPECT_TRUE(row.downloadCompletedAt);

    // A second completion report that failed must not hide the file.
    runTask(service->updateMessageDownloadStatus(id, DownloadStatus::failed, QStringLiteral("late")));
    EXPECT_EQ(stored(id).downloadStatus, QStringLiteral("completed"));
    EXPECT_TRUE(runTask(service->getMessagesWithPendingDownloads()).isEmpty());
}

TEST_F(TransferAndDeleteTest, DownloadProgressIsLoggedAtQuarters)
{
    const QString id = storeMessage(QStringLiteral("image"), std::nullopt);
    for (double progress : {0.249, 0.25, 0.251, 0.26})
        runTask(service->updateMessageDownloadProgress(id, progress));
    EXPECT_EQ(loggedCount(QStringLiteral("📊 Download progress: ") + id + QStringLiteral(" → 25%")), 3);
    EXPECT_EQ(loggedCount(QStringLiteral("📊 Download progress: ") + id + QStringLiteral(" → 26%")), 0);
    EXPECT_EQ(stored(id).downloadProgress, 0.26);
}

TEST_F(TransferAndDeleteTest, EncryptionMetadataAndThumbnail)
{
    const QString id = storeMessage(QStringLiteral("video"), std::nullopt);
    runTask(service->updateMessageEncryptionMetadata(std::nullopt, QStringLiteral("bm9uY2Vub25jZQ=="), id));
    Message row = stored(id);
    EXPECT_EQ(row.iv, QStringLiteral("bm9uY2Vub25jZQ=="));
    EXPECT_FALSE(row.authTag);
    EXPECT_TRUE(row.isEncrypted);
    runTask(service->updateMessageVideoThumbnailPath(id, QStringLiteral("/thumb.jpg")));
    EXPECT_EQ(stored(id).videoThumbnailPath, QStringLiteral("/thumb.jpg"));
}

TEST_F(TransferAndDeleteTest, HardDeleteRemovesOnlyFilesInsideTheApplicationFolders)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString picked = QDir(elsewhere.path()).filePath(QStringLiteral("holiday.m4a"));
    ASSERT_TRUE(writeFile(picked));
    ASSERT_TRUE(writeFile(picked + QStringLiteral(".enc")));
    const QString pickedId = storeMessage(QStringLiteral("voice"), picked);

    const QString id = newId();
    const QString voice = media(QStringLiteral("voice_messages"), id + QStringLiteral(".m4a"));
    const QString twin = media(QStringLiteral("voice_messages"), id + QStringLiteral(".enc"));
    const QString appended = voice + QStringLiteral(".enc");
    const QString cached = media(QStringLiteral("cached_voices"), QStringLiteral("voice_") + id + QStringLiteral(".m4a"));
    const QString download = media(QStringLiteral("temp_downloads"), QStringLiteral("encrypted_voice_") + id + QStringLiteral(".enc"));
    const QString unrelated = media(QStringLiteral("voice_messages"), newId() + QStringLiteral(".m4a"));
    const QString documentsRoot = media(QString(), id + QStringLiteral(".txt"));
    for (const QString& path : {voice, twin, appended, cached, download, unrelated, documentsRoot})
        ASSERT_TRUE(writeFile(path)) << path.toStdString();
    MessagesCompanion row = messagesInsert(id, chatId, me, QStringLiteral("voice"), QStringLiteral("sent"),
                                           QStringLiteral("{}"), QStringLiteral("[]"), QStringLiteral("[]"));
    row.mediaPath = voice;
    row.sequenceNumber = service->getNextSequenceNumber();
    runTask(database->sendMessage(row));

    runTask(service->hardDeleteMessage(id));
    EXPECT_FALSE(runTask(service->getMessageById(id)));
    for (const QString& gone : {voice, twin, appended, cached, download})
        EXPECT_FALSE(QFile::exists(gone)) << gone.toStdString();
    EXPECT_TRUE(QFile::exists(unrelated));
    EXPECT_TRUE(QFile::exists(documentsRoot)); // the documents folder itself is not ours on every host

    runTask(service->hardDeleteMessage(pickedId));
    EXPECT_FALSE(runTask(service->getMessageById(pickedId)));
    EXPECT_TRUE(QFile::exists(picked));
    EXPECT_TRUE(QFile::exists(picked + QStringLiteral(".enc")));
}

TEST_F(TransferAndDeleteTest, DeletingAReceivedMessageIgnoresThePathsThePeerNamed)
{
    const QString id = newId();
    const QString peer = newId();
    // The peer's row names one of our own files, and a thumbnail beside it.
    const QString ours = media(QStringLiteral("image_messages"), newId() + QStringLiteral(".jpg"));
    const QString oursThumbnail = media(QStringLiteral("video_thumbnails"), QStringLiteral("precious.jpg"));
    const QString downloaded = media(QStringLiteral("image_messages"), id + QStringLiteral(".jpg"));
    for (const QString& path : {ours, oursThumbnail, downloaded})
        ASSERT_TRUE(writeFile(path)) << path.toStdString();
    MessagesCompanion row = messagesInsert(id, chatId, peer, QStringLiteral("image"), QStringLiteral("delivered"),
                                           QStringLiteral("{}"), QStringLiteral("[]"), QStringLiteral("[]"));
    row.mediaPath = ours;
    row.videoThumbnailPath = oursThumbnail;
    row.sequenceNumber = service->getNextSequenceNumber();
    runTask(database->sendMessage(row));

    runTask(service->hardDeleteMessage(id));
    EXPECT_FALSE(runTask(service->getMessageById(id)));
    EXPECT_TRUE(QFile::exists(ours));
    EXPECT_TRUE(QFile::exists(oursThumbnail));
    EXPECT_FALSE(QFile::exists(downloaded)); // named after the message: ours to remove
}

TEST(OwnedFileNames, AMessageOwnsOnlyTheNamesGivenForIt)
{
    const QString id = QStringLiteral("0b6f4a4e-3c0e-4c47-9d55-0e4f7d2a1b3c");
    const QString other = QStringLiteral("7d1c2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e");
    struct Case {
        QString name;
        bool owned;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("image_") + id + QStringLiteral(".jpg"), true},
        {QStringLiteral("voice_") + id + QStringLiteral(".m4a"), true},
        {QStringLiteral("audio_") + id + QStringLiteral(".m4a"), true},
        {QStringLiteral("video_") + id + QStringLiteral(".mp4"), true},
        {QStringLiteral("doc_") + id + QStringLiteral("_report.pdf"), true},
        {QStringLiteral("document_") + id + QStringLiteral(".bin"), true},
        {QStringLiteral("thumb_") + id + QStringLiteral(".jpg"), true},
        {QStringLiteral("thumbnail_") + id + QStringLiteral(".jpg"), true},
        {QStringLiteral("encrypted_document_") + id + QStringLiteral(".enc"), true},
        {id + QStringLiteral(".enc"), true},
        {id.toUpper() + QStringLiteral(".enc"), true},
        // A peer's document named after another message.
        {QStringLiteral("doc_") + other + QStringLiteral("_") + id + QStringLiteral(".pdf"), false},
        {QStringLiteral("doc_") + other + QStringLiteral("_image_") + id + QStringLiteral(".jpg"), false},
        {QStringLiteral("image_") + id, false},
        {QStringLiteral("image_") + id + QStringLiteral("x.jpg"), false},
        {QStringLiteral("picture_") + id + QStringLiteral(".jpg"), false},
        {QStringLiteral("x") + id + QStringLiteral(".enc"), false},
        {id.left(35) + QStringLiteral(".enc"), false},
        {QString(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OwnedFiles::isNamedForMessage(c.name, id), c.owned) << c.name.toStdString();
    EXPECT_FALSE(OwnedFiles::isNamedForMessage(QStringLiteral("image_") + id + QStringLiteral(".jpg"), QString()));
}

TEST_F(TransferAndDeleteTest, APeerDocumentNamedAfterAnotherMessageSurvivesItsDeletion)
{
    const QString peer = newId();
    const QString otherChat = newId();
    makeChat(otherChat);
    const auto storeIn = [&](const QString& chat, const QString& id, const QString& sender, const QString& type,
                             const QString& path, const QString& name) {
        MessagesCompanion row = messagesInsert(id, chat, sender, type, QStringLiteral("sent"), QStringLiteral("{}"),
                                               QStringLiteral("[]"), QStringLiteral("[]"));
        row.mediaPath = path;
        if (!name.isEmpty())
            row.originalFilename = name;
        row.downloadStatus = QStringLiteral("completed");
        row.sequenceNumber = service->getNextSequenceNumber();
        runTask(database->sendMessage(row));
    };
    // A, the message a peer names a document after, and B, that document.
    const QString a = newId();
    const QString b = newId();
    const QString aCopy = media(QStringLiteral("cached_images"), QStringLiteral("image_") + a + QStringLiteral(".jpg"));
    const QString bCopy = media(QStringLiteral("cached_documents"), QStringLiteral("doc_") + b + QStringLiteral("_") + a
                                                                         + QStringLiteral(".pdf"));
    for (const QString& path : {aCopy, bCopy})
        ASSERT_TRUE(writeFile(path)) << path.toStdString();
    storeIn(chatId, a, peer, QStringLiteral("image"), aCopy, QString());
    storeIn(chatId, b, peer, QStringLiteral("document"), bCopy, a + QStringLiteral(".pdf"));

    runTask(service->hardDeleteMessage(a));
    EXPECT_FALSE(QFile::exists(aCopy));
    EXPECT_TRUE(QFile::exists(bCopy));

    // Clearing a conversation that holds another message named A.
    const QString aAgain = media(QStringLiteral("cached_images"), QStringLiteral("image_") + a + QStringLiteral(".jpg"));
    ASSERT_TRUE(writeFile(aAgain));
    storeIn(otherChat, a, me, QStringLiteral("image"), aAgain, QString());
    runTask(service->clearChatMessages(otherChat));
    EXPECT_FALSE(QFile::exists(aAgain));
    EXPECT_TRUE(QFile::exists(bCopy));
    EXPECT_TRUE(runTask(service->getMessageById(b)));

    runTask(service->hardDeleteMessage(b));
    EXPECT_FALSE(QFile::exists(bCopy));
}

TEST_F(TransferAndDeleteTest, AReceivedCopySentOnStaysWithTheMessageThatReceivedIt)
{
    const QString peer = newId();
    const QString received = newId();
    const QString copy = media(QStringLiteral("cached_documents"), QStringLiteral("doc_") + received + QStringLiteral("_plan.pdf"));
    const QString video = media(QStringLiteral("cached_videos"), QStringLiteral("video_") + received + QStringLiteral(".mp4"));
    const QString recording = media(QStringLiteral("voice_messages"), QStringLiteral("voice_1700000000000.m4a"));
    for (const QString& path : {copy, video, recording})
        ASSERT_TRUE(writeFile(path)) << path.toStdString();
    MessagesCompanion row = messagesInsert(received, chatId, peer, QStringLiteral("document"), QStringLiteral("delivered"),
                                           QStringLiteral("{}"), QStringLiteral("[]"), QStringLiteral("[]"));
    row.mediaPath = copy;
    row.downloadStatus = QStringLiteral("completed");
    row.sequenceNumber = service->getNextSequenceNumber();
    runTask(database->sendMessage(row));

    // The user forwards the received copies; then deletes the forwards.
    const QString forwardedDocument = storeMessage(QStringLiteral("document"), copy);
    const QString forwardedVideo = storeMessage(QStringLiteral("video"), video);
    const QString voice = storeMessage(QStringLiteral("voice"), recording);
    runTask(service->hardDeleteMessage(forwardedDocument));
    runTask(service->hardDeleteMessage(forwardedVideo));
    EXPECT_TRUE(QFile::exists(copy));
    EXPECT_TRUE(QFile::exists(video));
    // The user's own recording is the message's own file.
    runTask(service->hardDeleteMessage(voice));
    EXPECT_FALSE(QFile::exists(recording));

    runTask(service->clearChatMessages(chatId));
    EXPECT_FALSE(QFile::exists(copy));
    EXPECT_FALSE(QFile::exists(video)); // named after a message of the chat: its own
}

TEST_F(TransferAndDeleteTest, OwnershipFollowsSymbolicLinks)
{
    QTemporaryDir elsewhere;
    const QString outside = QDir(elsewhere.path()).filePath(QStringLiteral("secret.jpg"));
    ASSERT_TRUE(writeFile(outside));
    const QString link = media(QStringLiteral("image_messages"), QStringLiteral("link.jpg"));
    QDir().mkpath(QFileInfo(link).absolutePath());
    ASSERT_TRUE(QFile::link(outside, link));
    EXPECT_FALSE(OwnedFiles::isOwned(link));
    EXPECT_EQ(OwnedFiles::deleteIfOwned(link), OwnedFiles::Outcome::NotOwned);
    EXPECT_TRUE(QFile::exists(outside));
    const QString sneaky = media(QStringLiteral("image_messages"), QStringLiteral("../../escape.jpg"));
    EXPECT_FALSE(OwnedFiles::isOwned(sneaky));
}

TEST_F(TransferAndDeleteTest, HardDeleteRepairsThePreview)
{
    const QString first = storeMessage(QStringLiteral("text"), std::nullopt, QString(120, QLatin1Char('t')));
    const QString photo = storeMessage(QStringLiteral("image"), std::nullopt, QStringLiteral("caption"));
    const QString last = storeMessage(QStringLiteral("text"), std::nullopt, QStringLiteral("last"));

    runTask(service->hardDeleteMessage(photo)); // not the last message: preview stays
    EXPECT_EQ(runTask(service->getChatById(chatId))->lastMessageId, last);

    const QString again = storeMessage(QStringLiteral("image"), std::nullopt, QStringLiteral("caption"));
    runTask(service->hardDeleteMessage(last)); // `again` is newest and stays last
    runTask(service->hardDeleteMessage(again));
    Chat chat = *runTask(service->getChatById(chatId));
    EXPECT_EQ(chat.lastMessageId, first);
    EXPECT_EQ(chat.lastMessageText, QString(100, QLatin1Char('t')) + QStringLiteral("..."));
    EXPECT_EQ(chat.lastMessageStatus, QStringLiteral("sent"));

    runTask(service->hardDeleteMessage(first));
    chat = *runTask(service->getChatById(chatId));
    EXPECT_EQ(chat.lastMessageText, QStringLiteral("No messages yet"));
    EXPECT_FALSE(chat.lastMessageId);
    EXPECT_FALSE(chat.lastMessageAt);
    EXPECT_FALSE(chat.lastMessageStatus);
}

// Clearing a conversation settles each row it deletes as deleting that one
// message does: its retry-queue rows go in the same transaction, and each
// received row is remembered as deleted (and as perhaps still owed its
// delivery), those that may still be "sent" on the backend last, so that
// they are kept longest.
TEST_F(TransferAndDeleteTest, ClearingAConversationSettlesEachRowAsDeletingItDoes)
{
    const QString peer = newId();
    const auto receive = [&](const QString& chat, std::optional<QString> download) {
        const QString id = newId();
        MessagesCompanion row = messagesInsert(id, chat, peer, download ? QStringLiteral("image") : QStringLiteral("text"),
                                               QStringLiteral("read"), QStringLiteral("{}"), QStringLiteral("[]"),
                                               QStringLiteral("[]"));
        if (download)
            row.downloadStatus = *download;
        row.sequenceNumber = service->getNextSequenceNumber();
        runTask(database->sendMessage(row));
        return id;
    };
    const auto queueRetry = [&](const QString& messageId) {
        runTask(database->customStatement(
            QStringLiteral("INSERT INTO status_retry_queue (id, message_id, target_status, target_timestamp, "
                           "next_retry_at, source) VALUES (?, ?, 'read', '1', '1', 'read_acknowledgment_owed')"),
            {SqlValue(newId()), SqlValue(messageId)}));
    };
    const QString own = storeMessage(QStringLiteral("text"), std::nullopt, QStringLiteral("mine"));
    const QString acknowledged = receive(chatId, std::nullopt);
    const QString owed = receive(chatId, std::nullopt);
    const QString waitingDownload = receive(chatId, QStringLiteral("downloading"));
    const QString downloaded = receive(chatId, QStringLiteral("completed"));
    queueRetry(owed);
    const QString otherChat = newId();
    makeChat(otherChat);
    const QString elsewhere = receive(otherChat, std::nullopt);
    queueRetry(elsewhere);

    runTask(service->clearChatMessages(chatId));

    for (const QString& id : {own, acknowledged, owed, waitingDownload, downloaded})
        EXPECT_FALSE(runTask(service->getMessageById(id))) << id.toStdString();
    const QList<QueryRow> left = runTask(database->customSelect(QStringLiteral("SELECT message_id FROM status_retry_queue")));
    ASSERT_EQ(left.size(), 1) << "the conversation's retry rows were not cleared with it";
    EXPECT_EQ(left.first().value(QStringLiteral("message_id")).toText(), elsewhere);

    const QSet<QString> deleted = DeletedMessages::of(preferences.get(), me);
    EXPECT_EQ(deleted, (QSet<QString>{acknowledged, owed, waitingDownload, downloaded}));
    const QStringList unacknowledged = DeletedMessages::unacknowledged(preferences.get(), me);
    ASSERT_EQ(unacknowledged.size(), 4);
    // Those that may still be owed come last: the list drops its oldest first.
    EXPECT_EQ(QSet<QString>(unacknowledged.cbegin() + 2, unacknowledged.cend()), (QSet<QString>{owed, waitingDownload}));

    // The same as deleting one of them alone.
    const QString single = receive(otherChat, std::nullopt);
    runTask(service->hardDeleteMessage(single));
    EXPECT_TRUE(DeletedMessages::of(preferences.get(), me).contains(single));
    EXPECT_EQ(DeletedMessages::unacknowledged(preferences.get(), me).last(), single);
}

TEST_F(TransferAndDeleteTest, HardDeleteOfAnUnstoredMessageStillClearsItsRetryEntries)
{
    const QString id = newId();
    runTask(database->customStatement(
        QStringLiteral("INSERT INTO status_retry_queue (id, message_id, target_status, target_timestamp, "
                       "next_retry_at, source) VALUES (?, ?, 'read', '1', '1', 'test')"),
        {SqlValue(newId()), SqlValue(id)}));
    runTask(service->hardDeleteMessage(id));
    EXPECT_EQ(countRows(QStringLiteral("status_retry_queue")), 0);
    EXPECT_TRUE(logged(QStringLiteral("✅ Message hard deleted successfully: ") + id));
}

} // namespace
