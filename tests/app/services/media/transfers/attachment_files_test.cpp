// Where an attachment's file may be read: a received one only from the copy
// its download made; a sent one from the copy it keeps; and what earlier
// processes left in the temporary folder.
#include "tests/app/services/store/store_fixture.h"

#include "services/media/attachment_file.h"
#include "services/media/transfers/temporary_copies.h"

#include <QFile>
#include <QFileInfo>

using yorv::test::runTask;

namespace {

// Creates a one-byte file with the given modification time, along with missing parent folders, and
// returns false if opening, writing or setting the time fails. The flush has to come before the
// time is set: data written out on closing would move the time to the present again.
bool touch(const QString& path, const QDateTime& modified = QDateTime::currentDateTime())
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1 || !file.flush())
        return false;
    return file.setFileTime(modified, QFileDevice::FileModificationTime);
}

class AttachmentFilesTest : public yorv::test::StoreFixture {
protected:
    QString documents(const QString& name) const { return folder.filePath(name); }
    QString temporary(const QString& name) const
    {
        return QDir(yorv::platform::AppFolders::temporaryDir()).filePath(name);
    }

    // Builds a message in memory without storing it. It carries the fixture's id, which the file
    // name of a downloaded copy must contain; whether the message counts as the user's own is
    // passed to the checks separately.
    Message received(const QString& type, const QString& path, std::optional<QString> download)
    {
        Message row;
        row.id = id;
        row.senderId = newId();
        row.type = type;
        row.mediaPath = path;
        row.downloadStatus = std::move(download);
        return row;
    }

    // A stored message whose file or thumbnail names the path.
    void storeNaming(const QString& path, bool asThumbnail)
    {
        // The ids are new on each call, so several messages can be stored in one test without
        // clashing.
        MessagesCompanion row = messagesInsert(newId(), newId(), newId(), QStringLiteral("video"),
                                               QStringLiteral("sent"), QStringLiteral("{}"), QStringLiteral("[]"),
                                               QStringLiteral("[]"));
        if (asThumbnail)
            row.videoThumbnailPath = path;
        else
            row.mediaPath = path;
        row.createdAt = DateTime::nowUtc();
        row.updatedAt = DateTime::nowUtc();
        runTask(database->sendMessage(row));
    }

    // Stays the same within a test, so that file names and messages built from it belong together.
    const QString id = newId();
};

} // namespace

TEST_F(AttachmentFilesTest, AReceivedFileIsOnlyTheCopyItsDownloadMade)
{
    // The copy's name ties it to its message: a folder and prefix for the kind, then the message
    // id, then the original name.
    const QString copy = documents(QStringLiteral("cached_documents/doc_") + id + QStringLiteral("_report.pdf"));
    ASSERT_TRUE(touch(copy));
    const QString own = documents(QStringLiteral("report.pdf"));
    ASSERT_TRUE(touch(own));
    const QString completed = QStringLiteral("completed");
    struct Case {
        const char* name;
        Message row;
        bool isCopy;
    };
    // A row passes only if its download completed, folder and prefix suit its type, the name holds
    // its own id and the path is a plain absolute one. The place is judged after resolving the
    // parent steps: leaving cached_documents and coming back ends inside the folder and passes,
    // while leaving it for a file beside it does not.
    const Case cases[] = {
        {"the download's copy", received(QStringLiteral("document"), copy, completed), true},
        {"the copy before its download said it completed", received(QStringLiteral("document"), copy, QStringLiteral("failed")), false},
        {"the copy without a download", received(QStringLiteral("document"), copy, std::nullopt), false},
        {"in the folder of another kind", received(QStringLiteral("image"), copy, completed), false},
        {"named after another message", received(QStringLiteral("document"),
                                                 documents(QStringLiteral("cached_documents/doc_") + newId() + QStringLiteral("_a.pdf")), completed), false},
        {"out of the folder and back", received(QStringLiteral("document"),
                                                documents(QStringLiteral("cached_documents/../cached_documents/doc_") + id + QStringLiteral("_report.pdf")), completed), true},
        {"out of the folder", received(QStringLiteral("document"),
                                       documents(QStringLiteral("cached_documents/../doc_") + id + QStringLiteral(".pdf")), completed), false},
        {"a file of the user's own", received(QStringLiteral("document"), own, completed), false},
        {"a file address of the copy", received(QStringLiteral("document"), QStringLiteral("file://") + copy, completed), false},
        {"a relative path", received(QStringLiteral("document"), QStringLiteral("cached_documents/doc_") + id + QStringLiteral("_report.pdf"), completed), false},
        {"a web address", received(QStringLiteral("document"), QStringLiteral("https://backend.example/x.enc"), completed), false},
        {"no path", received(QStringLiteral("document"), QString(), completed), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AttachmentFile::isDownloadedCopy(c.row), c.isCopy);
        // For a received message the local file is empty in exactly the cases where the path is
        // not its download's copy.
        EXPECT_EQ(AttachmentFile::localFile(c.row, false).isEmpty(), !c.isCopy);
        const QString path = c.row.mediaPath.value_or(QString());
        // Refused means that a path is present, is no web address and is not the copy. The user's
        // own report.pdf is refused, for example, whereas a web address or an empty path merely
        // has no local file.
        EXPECT_EQ(AttachmentFile::isRefusedAddress(c.row, false),
                  !c.isCopy && !path.isEmpty() && !AttachmentFile::isWebAddress(path));
        // An own message's file is the one the user sent, wherever it is.
        EXPECT_EQ(AttachmentFile::localFile(c.row, true), AttachmentFile::isWebAddress(path) ? QString() : path);
        // The same rows read as own messages are not refused, not even the relative path or the
        // one outside the folder.
        EXPECT_FALSE(AttachmentFile::isRefusedAddress(c.row, true));
    }
    // A link in the folder is no copy our download made.
    const QString link = documents(QStringLiteral("cached_documents/doc_") + id + QStringLiteral("_link.pdf"));
    // Name, id and status all fit, so being a link is the only difference. Followed, it would lead
    // to the user's own report.pdf.
    ASSERT_TRUE(QFile::link(own, link));
    EXPECT_FALSE(AttachmentFile::isDownloadedCopy(received(QStringLiteral("document"), link, completed)));
}

TEST_F(AttachmentFilesTest, ASentTemporaryCopyIsKeptWithItsMessage)
{
    const QString picture = temporary(QStringLiteral("compressed_ab12cd_holiday.png"));
    ASSERT_TRUE(touch(picture));
    ASSERT_TRUE(AttachmentFile::isTemporaryCopy(picture));
    // The new name is made of the kind, the message id and the old extension; the rest of the
    // temporary name is dropped. The file is moved, so the temporary one must be gone afterwards.
    const QString kept = AttachmentFile::keepForSending(picture, QStringLiteral("image"), id);
    EXPECT_EQ(kept, documents(QStringLiteral("image_messages/image_") + id + QStringLiteral(".png")));
    EXPECT_TRUE(QFileInfo(kept).isFile());
    EXPECT_FALSE(QFile::exists(picture));

    const QString video = temporary(QStringLiteral("compressed_1700000000000.mp4"));
    ASSERT_TRUE(touch(video));
    // The same id can be used again, because videos have a folder and prefix of their own.
    const QString keptVideo = AttachmentFile::keepForSending(video, QStringLiteral("video"), id);
    EXPECT_EQ(keptVideo, documents(QStringLiteral("video_messages/video_") + id + QStringLiteral(".mp4")));

    // The user's own files, and kinds sent from where they are, stay put.
    const QString own = documents(QStringLiteral("photo.jpg"));
    ASSERT_TRUE(touch(own));
    EXPECT_FALSE(AttachmentFile::isTemporaryCopy(own));
    // Getting the given path back means that nothing was moved, so the caller can go on with the
    // result in either case.
    EXPECT_EQ(AttachmentFile::keepForSending(own, QStringLiteral("image"), id), own);
    const QString document = temporary(QStringLiteral("compressed_x_notes.txt"));
    ASSERT_TRUE(touch(document));
    // The kind matters as well as the name: this file lies in the temporary folder with the usual
    // prefix, yet as a document it is sent from there.
    EXPECT_EQ(AttachmentFile::keepForSending(document, QStringLiteral("document"), id), document);
    // An id with a parent step in it would place the kept file outside the image folder, so the
    // path comes back unchanged.
    EXPECT_EQ(AttachmentFile::keepForSending(document, QStringLiteral("image"), QStringLiteral("../x")), document);
}

TEST_F(AttachmentFilesTest, TheSweepTakesOnlyUnnamedCopiesOlderThanTheProcess)
{
    // Stands for the start of this process. Files changed earlier may be leftovers; newer ones may
    // still be in use.
    const QDateTime startedAt = QDateTime::currentDateTime();
    const QDateTime before = startedAt.addSecs(-3600);
    const QString leftOver = temporary(QStringLiteral("compressed_aa_left.jpg"));
    // The leading dot hides this file on Unix systems, so a plain folder listing would miss it.
    const QString hidden = temporary(QStringLiteral(".picked_bb.jpg"));
    const QString sentByAnOlderVersion = temporary(QStringLiteral("picked_cc.jpg"));
    const QString thumbnailOfOne = temporary(QStringLiteral("thumb_dd.jpg"));
    const QString anotherProcesses = temporary(QStringLiteral("compressed_ee_new.jpg"));
    // Old and unnamed like the leftovers, but in a subfolder, which the sweep does not enter.
    const QString inAFolder = temporary(QStringLiteral("inner/compressed_ff.jpg"));
    const QString notTemporary = documents(QStringLiteral("image_messages/image_gg.jpg"));
    for (const QString& path : {leftOver, hidden, sentByAnOlderVersion, thumbnailOfOne, inAFolder, notTemporary})
        ASSERT_TRUE(touch(path, before)) << path.toStdString();
    // An hour after the start, so its age alone keeps this file although no message names it.
    ASSERT_TRUE(touch(anotherProcesses, startedAt.addSecs(3600)));
    // One message names its file as the media, the other as the thumbnail. Either mention must
    // save the file, or a stored message would lose it.
    storeNaming(sentByAnOlderVersion, false);
    storeNaming(thumbnailOfOne, true);

    // Of the seven files two go, the plain leftover and the hidden one. Two are named by messages,
    // one is too new, one lies in a subfolder and one in the documents folder.
    EXPECT_EQ(runTask(TemporaryCopies::sweep(service.get(), startedAt)), 2);
    EXPECT_FALSE(QFile::exists(leftOver));
    EXPECT_FALSE(QFile::exists(hidden));
    for (const QString& path : {sentByAnOlderVersion, thumbnailOfOne, anotherProcesses, inAFolder, notTemporary})
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    EXPECT_TRUE(logged(QStringLiteral("🧹 TEMP: Removed 2 copies left by earlier runs")));
    // Nothing older is left: a second sweep finds nothing to do.
    EXPECT_EQ(runTask(TemporaryCopies::sweep(service.get(), startedAt)), 0);
}
