/*
 * Pins down the rules behind media messages without showing a window: which state a picture or
 * document bubble picks from a row, which actions it offers, how file names are labelled, wrapped
 * and cleaned, and how files are saved. Most tests walk a table of named cases through one static
 * function and print the case name on failure. The save tests work on real files in a temporary
 * folder, with an environment variable pointing the downloads there. That variable and the
 * documents folder override belong to the whole process, so each test that sets one clears it
 * again.
 */
#include "tests/app/widgets_messages/message_test_rows.h"

#include "services/media/media_save_service.h"
#include "utils/safe_file_name.h"
#include "widgets/message_bubble/document_message_bubble.h"
#include "widgets/message_bubble/document_types.h"
#include "widgets/message_bubble/image_message_bubble.h"

#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

using yorv::test::messageRow;

const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");

// Every row carries the same sender id. Whether it counts as own or received is decided by the
// separate isMe argument of the functions under test, so one builder serves both sides. An empty
// optional means the field was never set, which differs from a set but unknown state.
Message media(const QString& type, const QString& status, std::optional<QString> upload,
              std::optional<QString> download, std::optional<QString> path)
{
    Message row = messageRow(kMe, QString(), QDateTime::currentDateTime(), 1, status, type);
    row.uploadStatus = upload;
    row.downloadStatus = download;
    row.mediaPath = path;
    return row;
}

TEST(ImageBubbleRules, TheAreaShowsTheFirstStateThatFits)
{
    using View = ImageMessageBubble::View;
    QTemporaryDir documents;
    // Received pictures are accepted only from the documents folder, so it must be known before
    // the downloaded row in the table is built.
    yorv::platform::AppFolders::setOverride(documents.path());
    // An absolute path outside the documents folder. It is good enough for an own picture, but a
    // received row that names it has to end as a failed download, even when its status says
    // completed.
    const QString local = QStringLiteral("/data/image_messages/image_x.jpg");
    const QString remote = QStringLiteral("http://127.0.0.1/storage/v1/object/public/media_files/x.enc");
    struct Case {
        const char* name;
        bool isMe;
        Message row;
        View view;
    };
    // The cases fix the precedence. For own rows a cancelled upload beats a message status of
    // sending. For received rows a running or failed download is looked at before the path; after
    // that a web address means waiting, a file in the documents folder means the picture, and any
    // other path means failure.
    const Case cases[] = {
        {"own upload running", true, media("image", "sending", QStringLiteral("uploading"), {}, local), View::Uploading},
        {"own upload cancelled while still sending", true, media("image", "sending", QStringLiteral("cancelled"), {}, local), View::SendFailed},
        {"own send failed", true, media("image", "failed", {}, {}, local), View::SendFailed},
        {"own sent", true, media("image", "sent", QStringLiteral("completed"), {}, local), View::Picture},
        {"received downloading", false, media("image", "delivered", {}, QStringLiteral("downloading"), remote), View::Downloading},
        {"received download failed", false, media("image", "delivered", {}, QStringLiteral("failed"), remote), View::DownloadFailed},
        {"received paused at the remote address", false, media("image", "delivered", {}, QStringLiteral("paused"), remote), View::Waiting},
        {"received completed but still remote", false, media("image", "delivered", {}, QStringLiteral("completed"), remote), View::Waiting},
        {"received completed", false, yorv::test::downloaded(media("image", "delivered", {}, {}, {})), View::Picture},
        {"received completed at a path of the sender's choosing", false,
         media("image", "delivered", {}, QStringLiteral("completed"), local), View::DownloadFailed},
        {"received without a download at a path", false, media("image", "delivered", {}, {}, local), View::DownloadFailed},
        {"received at a file address", false, media("image", "delivered", {}, {}, QStringLiteral("file:///data/x.jpg")),
         View::DownloadFailed},
        {"received at a relative path", false, media("image", "delivered", {}, {}, QStringLiteral("x.jpg")),
         View::DownloadFailed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImageMessageBubble::viewFor(c.row, c.isMe), c.view) << c.name;
    yorv::platform::AppFolders::setOverride(QString());
}

// Around an overlay's own controls a tap opens the full picture, where a
// picture is here to open; the controls keep their own action.
TEST(ImageBubbleRules, ATapBesideTheControlsOpensThePictureWhereThereIsOne)
{
    QTemporaryDir documents;
    yorv::platform::AppFolders::setOverride(documents.path());
    // Unlike the paths in the previous test this file really exists, since an offer to open a
    // picture depends on one being here.
    const QString picture = documents.filePath(QStringLiteral("mine.jpg"));
    QFile file(picture);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // These bytes are no valid JPEG, yet opening is expected to be offered, so the offer does not
    // depend on the picture being decodable.
    file.write("jpeg");
    file.close();
    const QString remote = QStringLiteral("http://127.0.0.1/storage/v1/object/public/media_files/x.enc");
    struct Case {
        const char* name;
        bool isMe;
        Message row;
        QString centre; // the action at the ring or button
        bool opensBeside;
    };
    Message uploading = media("image", "sending", QStringLiteral("uploading"), {}, picture);
    Message failed = media("image", "failed", QStringLiteral("failed"), {}, picture);
    // Sending again is still offered without a media path, but there is nothing to open.
    Message failedWithoutFile = media("image", "failed", QStringLiteral("failed"), {}, std::nullopt);
    Message downloading = media("image", "delivered", {}, QStringLiteral("downloading"), remote);
    Message downloadFailed = media("image", "delivered", {}, QStringLiteral("failed"), remote);
    const Case cases[] = {
        {"own uploading", true, uploading, QStringLiteral("cancelUpload"), true},
        {"own failed", true, failed, QStringLiteral("retrySend"), true},
        {"own failed, without a file", true, failedWithoutFile, QStringLiteral("retrySend"), false},
        {"received downloading", false, downloading, QStringLiteral("cancelDownload"), false},
        {"received download failed", false, downloadFailed, QStringLiteral("retryDownload"), false},
    };
    const QRect area(0, 0, 300, ImageMessageBubble::kAreaHeight);
    for (const Case& c : cases) {
        const ImageMessageBubble bubble(c.row, c.isMe, QFont());
        const QList<MediaBubbleAction> actions = bubble.actions(area);
        // Resolves a tap to the first action whose rectangle holds the point, so order matters: a
        // control has to be listed before the area around it. For an upload, the middle of the
        // first rectangle gives cancelUpload, while (8, 8) misses it and falls through to
        // openImage.
        const auto at = [&](const QPoint& point) {
            for (const MediaBubbleAction& action : actions)
                if (action.rect.contains(point))
                    return action.name;
            return QString();
        };
        // Has to stop the test here, because first() on an empty list is undefined.
        ASSERT_FALSE(actions.isEmpty()) << c.name;
        EXPECT_EQ(at(actions.first().rect.center()), c.centre) << c.name;
        // A point near the corner lies clear of the ring or button in the middle. An empty name
        // means that no action covers it.
        EXPECT_EQ(at(QPoint(8, 8)), c.opensBeside ? QStringLiteral("openImage") : QString()) << c.name;
    }
    yorv::platform::AppFolders::setOverride(QString());
}

// Changes one row step by step and reads the state line after each change, so fields left over
// from an earlier step must not leak into the text.
TEST(DocumentBubbleRules, StateLineAndNameFollowTheRow)
{
    Message row = media("document", "sending", QStringLiteral("uploading"), {}, QStringLiteral("/x/report.pdf"));
    row.uploadProgress = 0.426;
    EXPECT_EQ(DocumentMessageBubble::stateText(row, true), QStringLiteral("Uploading 43%..."));
    // The progress is still 0.426 here, but a pending upload must not show a percentage.
    row.uploadStatus = QStringLiteral("pending");
    EXPECT_EQ(DocumentMessageBubble::stateText(row, true), QStringLiteral("Preparing..."));
    row.uploadStatus = QStringLiteral("failed");
    row.status = QStringLiteral("failed");
    EXPECT_EQ(DocumentMessageBubble::stateText(row, true), QString());  // no longer being sent
    Message received = media("document", "delivered", {}, QStringLiteral("downloading"), QStringLiteral("http://h/x"));
    received.downloadProgress = 0.5;
    EXPECT_EQ(DocumentMessageBubble::stateText(received, false), QStringLiteral("Downloading 50%..."));
    // The path is still a web address. The state line goes by the download status alone, unlike
    // the picture bubble, which would show such a row as waiting.
    received.downloadStatus = QStringLiteral("completed");
    EXPECT_EQ(DocumentMessageBubble::stateText(received, false), QStringLiteral("Downloaded"));

    // U+202E makes the text after it run right to left, so this name would be displayed as
    // invoiceexe.pdf and pass for a PDF. Dropping the character shows the real ending.
    received.originalFilename = QStringLiteral("invoice\u202Efdp.exe");
    EXPECT_EQ(DocumentMessageBubble::displayName(received), QStringLiteral("invoicefdp.exe"));
    // With neither an original name nor a path to take one from, a general word is left.
    received.originalFilename.reset();
    received.mediaPath.reset();
    EXPECT_EQ(DocumentMessageBubble::displayName(received), QStringLiteral("Document"));
}

// The message status decides: once it is failed, an own document offers to be sent again whatever
// its upload status says, even if that was never set. A received document never offers it.
TEST(DocumentBubbleRules, AnOwnDocumentOffersSendAfterEveryFailure)
{
    struct Case {
        const char* name;
        bool isMe;
        Message row;
        bool offersSend;
    };
    const QString local = QStringLiteral("/x/contract.pdf");
    const Case cases[] = {
        {"failed before the hand-over", true, media("document", "failed", QStringLiteral("pending"), {}, local), true},
        {"failed before a first upload status", true, media("document", "failed", {}, {}, local), true},
        {"upload failed", true, media("document", "failed", QStringLiteral("failed"), {}, local), true},
        {"upload cancelled", true, media("document", "failed", QStringLiteral("cancelled"), {}, local), true},
        {"being sent", true, media("document", "sending", QStringLiteral("uploading"), {}, local), false},
        {"sent", true, media("document", "sent", QStringLiteral("completed"), {}, local), false},
        {"a peer's failed download", false, media("document", "delivered", {}, QStringLiteral("failed"), QStringLiteral("http://h/x")), false},
    };
    const QRect rect(0, 0, DocumentMessageBubble::kCardWidth, DocumentMessageBubble::kTile);
    for (const Case& c : cases) {
        DocumentMessageBubble bubble(c.row, c.isMe, QFont());
        // The bubble is measured for the card's width before it is asked for actions, and the
        // rectangle passed to it has the same width.
        bubble.measure(rect.width());
        QStringList names;
        for (const MediaBubbleAction& action : bubble.actions(rect))
            names.append(action.name);
        // Looks only for this one action, as a bubble may offer others beside it. The full list is
        // printed to show what was offered instead.
        EXPECT_EQ(names.contains(QStringLiteral("retrySend")), c.offersSend) << c.name << ": " << names.join(", ").toStdString();
    }
}

// A name gets at most two lines. When it does not fit, the cut is made in the middle, so that the
// beginning and the file extension both stay readable.
TEST(DocumentBubbleRules, LongNamesWrapBetweenWordsAndLoseTheirMiddle)
{
    QFont font;
    font.setBold(true);
    const QFontMetrics metrics(font);
    // The width is measured from the text that should fill the first line, plus two pixels of
    // slack. The expected break therefore holds whatever font the machine has.
    const int width = metrics.horizontalAdvance(QStringLiteral("Quarterly report 2026 final")) + 2;
    struct Case {
        const char* name;
        QString fileName;
        bool whole;  // every word kept
    };
    const Case cases[] = {
        {"fits one line", QStringLiteral("notes.pdf"), true},
        {"two lines", QStringLiteral("Quarterly report 2026 final version.pdf"), true},
        {"past two lines", QStringLiteral("Minutes of the annual general meeting of the allotment association spring 2026.pdf"), false},
        {"one long word", QString(120, QLatin1Char('x')) + QStringLiteral(".pptx"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList lines = DocumentMessageBubble::nameLines(c.fileName, font, width);
        ASSERT_GE(lines.size(), 1);
        EXPECT_LE(lines.size(), 2);
        // One pixel of tolerance covers rounding in the text measurement.
        for (const QString& line : lines)
            EXPECT_LE(metrics.horizontalAdvance(line), width + 1) << line.toStdString();
        EXPECT_TRUE(lines.last().endsWith(QFileInfo(c.fileName).suffix())) << lines.last().toStdString();
        if (c.whole) {
            // The break takes the place of a single space, so joining the lines with one must give
            // back the name exactly.
            EXPECT_EQ(lines.join(QLatin1Char(' ')), c.fileName);
        } else {
            // U+2026 is the ellipsis character that marks the cut. Checking the first eight
            // characters shows that it was not made at the start of the name.
            EXPECT_TRUE(lines.join(QString()).contains(QChar(0x2026)));
            EXPECT_TRUE(c.fileName.startsWith(lines.first().left(8)));
        }
    }
    // Between words: the first line of the two-line name ends with a whole word.
    EXPECT_EQ(DocumentMessageBubble::nameLines(QStringLiteral("Quarterly report 2026 final version.pdf"), font, width),
              (QStringList{QStringLiteral("Quarterly report 2026 final"), QStringLiteral("version.pdf")}));
}

// The icon and the label may disagree about one file. For report.pdf.txt the icon follows the last
// extension and shows text, while the label finds .pdf inside the name and says PDF.
TEST(DocumentTypes, IconColourAndLabelLookAtDifferentPartsOfTheName)
{
    using document_types::Icon;
    struct Case {
        const char* name;
        const char* mime;
        Icon icon;
        const char* bubbleLabel;
        const char* previewLabel;
    };
    // The rows also show when each source counts. The icon of song.flac comes from its name,
    // because the generic MIME type says nothing, while both labels fall back to Document. The two
    // label functions differ in wording only for some kinds, such as PDF and PowerPoint.
    const Case cases[] = {
        {"Photo.JPG", "application/octet-stream", Icon::Image, "Image", "Image"},
        {"notes.docx", "application/octet-stream", Icon::Word, "Word Document", "Word Document"},
        {"backup.tar", "application/x-tar", Icon::Archive, "Document", "Document"},
        {"report.pdf.txt", "text/plain", Icon::Text, "PDF", "PDF Document"},
        {"song.flac", "application/octet-stream", Icon::Audio, "Document", "Document"},
        {"clip.mov.txt", "", Icon::Text, "Video", "Video"},
        {"deck.pptx", "", Icon::Presentation, "PowerPoint", "PowerPoint Presentation"},
    };
    for (const Case& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        const QString mime = QString::fromUtf8(c.mime);
        EXPECT_EQ(document_types::iconFor(name, mime), c.icon) << c.name;
        EXPECT_EQ(document_types::bubbleLabel(name, mime), QString::fromUtf8(c.bubbleLabel)) << c.name;
        EXPECT_EQ(document_types::previewLabel(name, mime), QString::fromUtf8(c.previewLabel)) << c.name;
    }
    EXPECT_EQ(document_types::previewColor(QStringLiteral("backup.tar"), QStringLiteral("application/x-tar")), QColor(0x1E88E5));
    // The colour goes with the label and not with the icon: the name counts as a video although it
    // ends in .txt.
    EXPECT_EQ(document_types::previewColor(QStringLiteral("clip.mov.txt"), QString()), QColor(0xF44336));
    // An invalid colour is how the function says that it has none for this name, so a caller has
    // to check before painting with it.
    EXPECT_FALSE(document_types::bubbleColor(QStringLiteral("backup.tar"), QString()).isValid());
    // Each type draws its own symbol.
    const QList<std::pair<Icon, MediaIcon>> symbols{
        {Icon::Image, MediaIcon::Image},           {Icon::Video, MediaIcon::VideoFile},
        {Icon::Audio, MediaIcon::AudioFile},       {Icon::Pdf, MediaIcon::Pdf},
        {Icon::Word, MediaIcon::Description},      {Icon::Spreadsheet, MediaIcon::TableChart},
        {Icon::Presentation, MediaIcon::Slideshow}, {Icon::Archive, MediaIcon::Archive},
        {Icon::Text, MediaIcon::TextFields},       {Icon::Generic, MediaIcon::InsertDriveFile},
    };
    for (const auto& [icon, symbol] : symbols)
        EXPECT_EQ(document_types::symbol(icon), symbol) << int(icon);

    // Units change exactly at powers of 1024: 1023 is still in bytes, 1024 is 1.0 KB, 1024 * 1024
    // = 1048576 is 1.0 MB. Bytes are written without a decimal.
    EXPECT_EQ(document_types::sizeText(1023), QStringLiteral("1023 B"));
    EXPECT_EQ(document_types::sizeText(1024), QStringLiteral("1.0 KB"));
    EXPECT_EQ(document_types::sizeText(1048576), QStringLiteral("1.0 MB"));
    EXPECT_EQ(document_types::sizeText(1073741824), QStringLiteral("1.0 GB"));
    // Case is ignored and only the text after the last dot counts, so x.tar.gz is looked up as gz
    // and gets the generic type. A name without a dot is looked up whole, which is why plain pdf
    // is found and README is not.
    EXPECT_EQ(document_types::mimeForFileName(QStringLiteral("A.PDF")), QStringLiteral("application/pdf"));
    EXPECT_EQ(document_types::mimeForFileName(QStringLiteral("x.tar.gz")), QStringLiteral("application/octet-stream"));
    EXPECT_EQ(document_types::mimeForFileName(QStringLiteral("pdf")), QStringLiteral("application/pdf"));
    EXPECT_EQ(document_types::mimeForFileName(QStringLiteral("README")), QStringLiteral("application/octet-stream"));
}

// A name sent by a peer becomes a plain file name: folders are removed with either kind of slash,
// and so are leading dots, control characters and direction marks.
TEST(SafeFileNames, PeersNamesCannotLeaveTheFolderNorHideTheirKind)
{
    // CON and NUL are device names on Windows in any letter case, and an extension does not change
    // that, so they get an underscore in front. A name made only of separators comes out empty,
    // and a caller has to be ready for that. An emoji is kept.
    const std::pair<const char*, const char*> cases[] = {
        {"../../etc/passwd", "passwd"},
        {"..\\..\\boot.ini", "boot.ini"},
        {"report\u202Etxt.exe", "reporttxt.exe"},
        {"...hidden", "hidden"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"a\nb\tc.pdf", "abc.pdf"},
        {"/", ""},
        {"ok 😀.pdf", "ok 😀.pdf"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(SafeFileName::baseName(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

// File systems commonly limit a name by its encoded bytes and not by its characters, so the limit
// is counted in UTF-8. The cut is taken from the stem, and the extension is kept whole.
TEST(SafeFileNames, AreCutByEncodedBytesAndKeepTheirExtension)
{
    struct Case {
        const char* name;
        QString in;
        int maxBytes;
        QString extension;
    };
    // The scripts differ in bytes per character. Chinese takes 3: 214 - 4 for .pdf leaves 210,
    // exactly 70 characters. Greek takes 2: 214 - 5 leaves 209, so 104 characters and 213 bytes in
    // all. Emoji take 4: 101 - 4 leaves 97, so 24 of them and 100 bytes.
    const Case cases[] = {
        {"chinese", QString(150, QChar(0x62a5)) + QStringLiteral(".pdf"), 214, QStringLiteral(".pdf")},
        {"greek", QString(200, QChar(0x03b1)) + QStringLiteral(".docx"), 214, QStringLiteral(".docx")},
        {"emoji pairs", QString::fromUtf8("😀").repeated(90) + QStringLiteral(".txt"), 101, QStringLiteral(".txt")},
        {"latin", QString(300, QLatin1Char('a')) + QStringLiteral(".zip"), 200, QStringLiteral(".zip")},
        {"no extension", QString(300, QChar(0x00e9)), 200, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = SafeFileName::baseName(c.in, c.maxBytes);
        EXPECT_LE(out.toUtf8().size(), c.maxBytes);
        // A character takes at most 4 bytes in UTF-8, so stopping at a whole one wastes at most 3
        // bytes of the limit. A shorter result would mean that more was cut than necessary.
        EXPECT_GT(out.toUtf8().size(), c.maxBytes - 5);  // nothing lost beyond the cut
        EXPECT_TRUE(out.endsWith(c.extension));
        // Half a surrogate pair cannot be encoded and would come back as a replacement character,
        // so the round trip would no longer match.
        EXPECT_EQ(QString::fromUtf8(out.toUtf8()), out);  // whole characters only
        // Looks for the same damage directly: a high surrogate at the end, or one not followed by
        // its low half.
        for (qsizetype i = 0; i < out.size(); ++i)
            EXPECT_FALSE(out.at(i).isHighSurrogate() && (i + 1 == out.size() || !out.at(i + 1).isLowSurrogate()));
    }
    // These characters are not allowed in Windows file names. They are dropped and not replaced,
    // so the letters close up.
    EXPECT_EQ(SafeFileName::baseName(QStringLiteral("a<b>c:d|e?f*g\"h.pdf")), QStringLiteral("abcdefgh.pdf"));
    EXPECT_EQ(SafeFileName::baseName(QStringLiteral("short.pdf"), 214), QStringLiteral("short.pdf"));
}

// Documents never overwrite one another and take the next free name, while images are named by
// their time, so saving the same one twice leaves one file.
TEST(SavedFiles, NamesAreFreeAndImagesAreNamedByTheirTime)
{
    QTemporaryDir dir;
    for (const char* taken : {"a.pdf", "a_1.pdf"}) {
        QFile file(dir.filePath(QString::fromLatin1(taken)));
        file.open(QIODevice::WriteOnly);
    }
    // The counter is added to the name tried last and not to the original: a.pdf is taken, then
    // a_1.pdf is taken, then a_1_2.pdf is free.
    EXPECT_EQ(MediaSaveService::freeName(dir.path(), QStringLiteral("a.pdf")), QStringLiteral("a_1_2.pdf"));
    EXPECT_EQ(MediaSaveService::freeName(dir.path(), QStringLiteral("b.pdf")), QStringLiteral("b.pdf"));
    EXPECT_EQ(MediaSaveService::imageFileName(QDateTime(QDate(2026, 3, 7), QTime(9, 5, 2))),
              QStringLiteral("yorv_image_2026-03-07_09-05-02.jpg"));

    // The folder does not exist yet, so the first save has to create it. It is also separate from
    // the folder holding the source, so the files made above do not count as taken there.
    qputenv("YORV_DOWNLOADS_DIR", dir.filePath(QStringLiteral("downloads")).toUtf8());
    const QString source = dir.filePath(QStringLiteral("a.pdf"));
    // Opening for writing empties the file made earlier and gives the source its content.
    QFile file(source);
    file.open(QIODevice::WriteOnly);
    file.write("bytes");
    file.close();
    const QDateTime when(QDate(2025, 1, 2), QTime(3, 4, 5));
    // The name goes through the same cleaning as a peer's name, so the leading ../ is lost and the
    // copy lands inside the downloads folder. The next two saves then meet taken names and follow
    // the counter.
    EXPECT_EQ(MediaSaveService::saveDocument(source, QStringLiteral("../a.pdf"), when), QStringLiteral("a.pdf"));
    EXPECT_EQ(MediaSaveService::saveDocument(source, QStringLiteral("a.pdf"), when), QStringLiteral("a_1.pdf"));
    EXPECT_EQ(MediaSaveService::saveDocument(source, QStringLiteral("a.pdf"), when), QStringLiteral("a_1_2.pdf"));
    // The copy carries the time that was passed in, not the moment of saving.
    EXPECT_EQ(QFileInfo(dir.filePath(QStringLiteral("downloads/a_1.pdf"))).lastModified(), when);
    // A missing source is reported by an exception, so a caller has to catch it; there is no empty
    // name to test for.
    EXPECT_THROW(MediaSaveService::saveDocument(dir.filePath(QStringLiteral("gone.pdf")), QStringLiteral("x"), when),
                 std::runtime_error);
    // The image is read first and saved from memory, in two separate steps. The bytes here are not
    // a picture, so neither step checks the format.
    const QByteArray picture = MediaSaveService::readImage(source);
    EXPECT_EQ(MediaSaveService::saveImage(picture, when), QStringLiteral("yorv_image_2025-01-02_03-04-05.jpg"));
    EXPECT_EQ(MediaSaveService::saveImage(picture, when), QStringLiteral("yorv_image_2025-01-02_03-04-05.jpg"));
    // Both saves gave the same name, since it is exact only to the second. One file shows that the
    // second save replaced the first and took no counter.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("downloads"))).entryList({QStringLiteral("yorv_image_*")}).size(), 1);
    EXPECT_EQ(QFileInfo(dir.filePath(QStringLiteral("downloads/yorv_image_2025-01-02_03-04-05.jpg"))).lastModified(), when);
    EXPECT_THROW(MediaSaveService::readImage(dir.filePath(QStringLiteral("gone.jpg"))), std::runtime_error);
    qunsetenv("YORV_DOWNLOADS_DIR");
}

// Another program's download in progress, named as our saves would name a
// temporary file, is never touched; a save leaves nothing of its own beside
// the file it wrote.
TEST(SavedFiles, ASaveNeverTouchesAPartFileItDidNotMake)
{
    QTemporaryDir dir;
    const QString downloads = dir.filePath(QStringLiteral("downloads"));
    // Created ahead of the first save, because the other program's files have to be lying there
    // already.
    ASSERT_TRUE(QDir().mkpath(downloads));
    qputenv("YORV_DOWNLOADS_DIR", downloads.toUtf8());
    const QString source = dir.filePath(QStringLiteral("source.bin"));
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Three mebibytes and five bytes, so a copy made in blocks would end with a short one. The
    // sizes compared at the end would show a lost tail.
    file.write(QByteArray(3 * 1024 * 1024 + 5, 'y'));
    file.close();
    const QDateTime when(QDate(2025, 6, 7), QTime(8, 9, 10));
    // Three likely names for a temporary file: the document's name with .part, the image's name
    // with .part, and a hidden form with a leading dot.
    const QStringList theirs{QStringLiteral("report.pdf.part"), MediaSaveService::imageFileName(when) + QStringLiteral(".part"),
                             QStringLiteral(".report.pdf.part")};
    for (const QString& name : theirs) {
        QFile partial(QDir(downloads).filePath(name));
        ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
        partial.write("another program's bytes");
    }

    // The name itself is free. Only the .part file beside it exists, and that must not push the
    // document to a counted name.
    EXPECT_EQ(MediaSaveService::saveDocument(source, QStringLiteral("report.pdf"), when), QStringLiteral("report.pdf"));
    EXPECT_EQ(MediaSaveService::saveImage(MediaSaveService::readImage(source), when), MediaSaveService::imageFileName(when));
    EXPECT_EQ(MediaSaveService::saveImage(MediaSaveService::readImage(source), when),
              MediaSaveService::imageFileName(when)); // replaces its own
    // No file name is passed in, so the test takes it from the returned path.
    const QString video = MediaSaveService::saveVideo(source, QStringLiteral("m1"));

    for (const QString& name : theirs) {
        QFile partial(QDir(downloads).filePath(name));
        ASSERT_TRUE(partial.open(QIODevice::ReadOnly)) << name.toStdString();
        EXPECT_EQ(partial.readAll(), QByteArray("another program's bytes")) << name.toStdString();
    }
    // The folder must hold exactly six files: the three that were there, the document, one image
    // from two saves, and the video. One more would be a leftover of a save.
    QStringList expected = theirs;
    expected << QStringLiteral("report.pdf") << MediaSaveService::imageFileName(when) << QFileInfo(video).fileName();
    expected.sort();
    // Hidden files are left out of a listing by default on Unix, so without this flag a leftover
    // with a leading dot would go unnoticed.
    QStringList found = QDir(downloads).entryList(QDir::Files | QDir::Hidden);
    found.sort();
    EXPECT_EQ(found, expected);
    for (const QString& saved : {QStringLiteral("report.pdf"), MediaSaveService::imageFileName(when)})
        EXPECT_EQ(QFileInfo(QDir(downloads).filePath(saved)).size(), QFileInfo(source).size());
    qunsetenv("YORV_DOWNLOADS_DIR");
}

// Saves running at once (a video's save runs off the interface thread)
// never replace one another's copy and leave no partial file behind.
TEST(SavedFiles, SavesAtOnceKeepEveryCopyWhole)
{
    QTemporaryDir dir;
    const QString downloads = dir.filePath(QStringLiteral("downloads"));
    qputenv("YORV_DOWNLOADS_DIR", downloads.toUtf8());
    // A guard is used here because a failed ASSERT returns from the middle of the test, and the
    // variable must still be cleared.
    const auto unset = qScopeGuard([] { qunsetenv("YORV_DOWNLOADS_DIR"); });
    const QString source = dir.filePath(QStringLiteral("clip.mp4"));
    // All saves copy the same source, so comparing each result with these bytes reveals both a
    // short copy and a mixed one.
    const QByteArray bytes(256 * 1024, 'v');
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();

    constexpr int kThreads = 4;
    constexpr int kSavesEach = 5;
    std::mutex failuresLock;
    QStringList failures;
    std::vector<std::thread> savers;
    // The videos share one id, so their saves compete for the same name just as the documents do.
    const QString id = QStringLiteral("22222222-2222-4222-8222-222222222222");
    // Threads 0 and 2 save documents, threads 1 and 3 videos. The index is captured by value
    // because the loop goes on changing it; everything else is shared by reference.
    for (int t = 0; t < kThreads; ++t)
        savers.emplace_back([&, t] {
            for (int n = 0; n < kSavesEach; ++n) {
                try {
                    if (t % 2 == 0)
                        MediaSaveService::saveDocument(source, QStringLiteral("report.pdf"), QDateTime::currentDateTime());
                    else
                        MediaSaveService::saveVideo(source, id);
                } catch (const std::exception& error) {
                    // An exception that leaves a thread's function ends the whole program, so it
                    // is caught and noted. The list is shared by all the threads, hence the lock.
                    const std::lock_guard lock(failuresLock);
                    failures.append(QString::fromUtf8(error.what()));
                }
            }
        });
    // All the threads are joined before anything is checked, so the folder is at rest and the
    // failure list can be read without the lock.
    for (std::thread& saver : savers)
        saver.join();

    EXPECT_TRUE(failures.isEmpty()) << failures.join(QStringLiteral(", ")).toStdString();
    const QDir folder(downloads);
    const QStringList saved = folder.entryList(QDir::Files | QDir::Hidden);
    // 4 threads with 5 saves each must leave 20 files. Fewer would mean that one save replaced
    // another's copy, more that a partial file stayed behind.
    EXPECT_EQ(saved.size(), kThreads * kSavesEach) << saved.join(QStringLiteral(", ")).toStdString();
    // Half of the threads save documents, so 4 / 2 * 5 = 10 names begin with report. The pattern
    // takes in the counted names as well.
    EXPECT_EQ(folder.entryList({QStringLiteral("report*.pdf")}).size(), kThreads / 2 * kSavesEach);
    for (const QString& name : saved) {
        QFile copy(folder.filePath(name));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), bytes) << name.toStdString();
    }
}

} // namespace
