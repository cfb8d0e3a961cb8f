// The composer's attachment flow for photos: the sheets and their titles,
// and a picked photo fitted within 1280 × 1280 as the JPEG that is checked,
// previewed and sent.
#include "platform/app_folders.h"
#include "screens/media/media_preview_screens.h"
#include "tests/support/artifacts.h"
#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "utils/logger.h"
#include "widgets/composer/attachment_picker.h"
#include "widgets/image_picker/line_icons.h"
#include "widgets/zoomable_image_view.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using yorv::test::artifactsDir;
using yorv::test::waitUntil;

namespace {

// Hashes the file's whole content, so a test can compare the picked file before and after without
// keeping its bytes.
QByteArray digestOf(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Gives each test its own window, composer, picker and temporary folder. The picker reports
// through handlers that append to lists, so a test reads what was sent or announced from those
// lists.
class AttachmentPickerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        // Set before the picker exists, so the copies it makes land in this test's folder and not
        // in the user's.
        yorv::platform::AppFolders::setOverride(m_home.path());
        window.resize(480, 720);
        composer = new QWidget(&window);
        // A strip along the bottom edge: 660 + 60 = 720, the window's height.
        composer->setGeometry(0, 660, 480, 60);
        window.show();
        AttachmentPicker::Handlers handlers;
        handlers.sendImage = [this](QString path) { sentImages.append(path); };
        handlers.notice = [this](QString text) { notices.append(text); };
        handlers.previews = attachmentPreviewPages();
        picker = new AttachmentPicker(composer, std::move(handlers));
    }
    // The override is global, so it is replaced here; otherwise a later test could be pointed at a
    // folder that is deleted with this fixture.
    void TearDown() override { yorv::platform::AppFolders::setOverride(QString()); }

    QString home(const QString& name) const { return m_home.filePath(name); }

    // A landscape photo of 4000 × 3000 with a transparent corner.
    QString bigPhoto()
    {
        // The format needs an alpha channel for the corner to be transparent, and PNG keeps it.
        // JPEG has no alpha, so the conversion has to pick a colour for that corner.
        QImage photo(4000, 3000, QImage::Format_ARGB32);
        photo.fill(QColor(0x1e, 0x88, 0xe5));
        QPainter painter(&photo);
        painter.setBrush(QColor(0xff, 0xc1, 0x07));
        painter.drawEllipse(QPoint(2000, 1500), 1100, 1100);
        // Clear mode wipes the pixels. With the default mode, painting a transparent colour would
        // leave the blue as it was.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.fillRect(0, 0, 400, 300, Qt::transparent);
        painter.end();
        const QString path = home(QStringLiteral("holiday.png"));
        // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in
        // a function that returns a path.
        EXPECT_TRUE(photo.save(path));
        return path;
    }

    // A photo as a phone camera writes it: 4000 × 3000 of fine detail (several
    // megabytes), baseline JPEG, with an Exif orientation that turns it upright
    // (portrait, 3000 × 4000, once turned).
    QString cameraJpeg()
    {
        QImage photo(4000, 3000, QImage::Format_RGB32);
        for (int y = 0; y < photo.height(); ++y) {
            // In RGB32 each pixel is one 32-bit QRgb, so the row can be written as an array of
            // them.
            auto* line = reinterpret_cast<QRgb*>(photo.scanLine(y));
            for (int x = 0; x < photo.width(); ++x) {
                // Unsigned arithmetic wraps by definition, so the pattern is the same on each run.
                // Separate six-bit slices of the result go to red, green and blue: pixel (0, 0)
                // becomes (0, 0, 160) and its right neighbour (49, 38, 215). Blue stays within 160
                // to 223, which the preview test relies on.
                const quint32 noise = (quint32(x) * 2654435761u) ^ (quint32(y) * 40503u);
                line[x] = qRgb((x / 16 + int(noise & 63)) & 255, (y / 12 + int((noise >> 6) & 63)) & 255,
                               160 + int((noise >> 12) & 63));
            }
        }
        QByteArray jpeg;
        {
            // The buffer writes straight into the array, so the block ends its life before more
            // bytes are inserted there.
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            EXPECT_TRUE(photo.save(&buffer, "JPG", 92));
        }
        // APP1 "Exif": a big-endian TIFF header and one entry, orientation 6.
        const QByteArray tiff = QByteArray("MM\x00\x2a\x00\x00\x00\x08", 8) + QByteArray("\x00\x01", 2)
                                + QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00", 12)
                                + QByteArray(4, '\0');
        // The lengths are given because the literals contain zero bytes, at which a plain
        // conversion from a C string would stop.
        const QByteArray payload = QByteArray("Exif\x00\x00", 6) + tiff;
        QByteArray segment("\xff\xe1", 2);
        // The big-endian length counts its own two bytes but not the marker: the payload is 6 + 26
        // = 32 bytes, so 34 is written.
        segment.append(char((payload.size() + 2) >> 8)).append(char((payload.size() + 2) & 0xff)).append(payload);
        // Offset 2 is just behind the two-byte start marker that opens a JPEG, where readers
        // expect this segment.
        jpeg.insert(2, segment);
        const QString path = home(QStringLiteral("IMG_20261207_180412.jpg"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The bytes reach the disk at the latest when the file object closes on return, before the
        // caller hands the path on.
        file.write(jpeg);
        return path;
    }

    // Looked up afresh on each call, because the screen comes and goes while a test runs. Null
    // means no preview is open, which tests also use as a condition.
    ImagePreviewScreen* preview() const { return window.findChild<ImagePreviewScreen*>(); }

    QWidget window;
    QWidget* composer = nullptr;
    AttachmentPicker* picker = nullptr;
    QStringList sentImages;
    QStringList notices;

private:
    // Deletes the folder and what is in it when the fixture is destroyed.
    QTemporaryDir m_home;
};

// Finds a button by its accessible name. Hidden ones are skipped, so polling this also waits until
// the button is on screen; null means not yet.
QToolButton* tile(QWidget& window, const QString& name)
{
    for (QToolButton* button : window.findChildren<QToolButton*>())
        if (button->accessibleName() == name && button->isVisible())
            return button;
    return nullptr;
}

} // namespace

TEST_F(AttachmentPickerTest, ThePhotoAndVideoSheetsCarryTheirTitles)
{
    const std::pair<QString, QString> sheets[] = {{QStringLiteral("Photo"), QStringLiteral("Select Photo")},
                                                  {QStringLiteral("Video"), QStringLiteral("Select Video")}};
    for (const auto& [first, title] : sheets) {
        picker->showSheet();
        QToolButton* button = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (button = tile(window, first)) != nullptr; }));
        button->click();
        QLabel* heading = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            // Fetched again at each poll, so no pointer to a label of an earlier sheet is kept.
            heading = window.findChild<QLabel*>(QStringLiteral("attachment_sheet_title"));
            return heading && heading->isVisible();
        }));
        EXPECT_EQ(heading->text(), title);
        // The sheet around the heading carries the same title for screen readers.
        EXPECT_EQ(heading->parentWidget()->accessibleName(), title);
        ASSERT_TRUE(waitUntil([&] { return tile(window, QStringLiteral("Gallery")) != nullptr; }));
        tile(window, QStringLiteral("Close attachment options"))->click();
        // The next round looks for the same object name, so the old heading must be gone first or
        // it would be taken for the new one.
        ASSERT_TRUE(waitUntil([&] { return !window.findChild<QLabel*>(QStringLiteral("attachment_sheet_title")); }));
    }
}

// The parameter chooses the theme: true is dark, false is light.
class PickedPhoto : public AttachmentPickerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PickedPhoto, IsFittedWithin1280AsAJpegThatIsPreviewedAndSent)
{
    const bool dark = GetParam();
    AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
    const QString original = bigPhoto();
    const QByteArray before = digestOf(original);
    // Created before the picker is started, so the signal cannot be missed.
    QSignalSpy fitted(picker, &AttachmentPicker::pickedImageFitted);

    picker->handleImage(original, false);

    ASSERT_TRUE(waitUntil([&] { return fitted.count() == 1 && preview() != nullptr; }));
    // A second wait, since the page can be open before its picture has been read.
    ASSERT_TRUE(waitUntil([&] { return preview()->imageView()->hasImage(); }));
    const QString copy = fitted.at(0).at(0).toString();
    EXPECT_TRUE(copy.startsWith(yorv::platform::AppFolders::temporaryDir()));
    QImageReader reader(copy);
    EXPECT_EQ(reader.format(), QByteArray("jpeg"));
    const QImage sent = reader.read();
    // The longer side sets the scale: 1280 / 4000 = 0.32, and 3000 × 0.32 = 960.
    EXPECT_EQ(sent.size(), QSize(1280, 960));
    // The transparent corner went white, not black.
    EXPECT_GT(qGray(sent.pixel(10, 10)), 240);
    EXPECT_EQ(digestOf(original), before);  // the picked file is left as it was
    // The grab is kept for viewing by eye; no check depends on it.
    preview()->grab().save(QDir(artifactsDir()).filePath(dark ? QStringLiteral("picked_photo_preview_dark.png")
                                                                : QStringLiteral("picked_photo_preview_light.png")));

    auto* send = preview()->findChild<QPushButton*>(QStringLiteral("preview_send"));
    ASSERT_NE(send, nullptr);
    send->click();
    // Sending and closing are awaited together, because either may come after the click has
    // returned.
    ASSERT_TRUE(waitUntil([&] { return sentImages.size() == 1 && preview() == nullptr; }));
    EXPECT_EQ(sentImages.first(), copy);
    EXPECT_TRUE(QFile::exists(copy));  // the message's own file from now on
    // The theme applies to the whole application, so light is put back for the tests that follow.
    AppTheme::apply(AppTheme::lightTheme());
}

// A real camera photo: the preview shows a turning ring while it is read,
// then the picture, upright, fitted within the page (never a blank page).
TEST_P(PickedPhoto, ACameraPhotoShowsInThePreviewUpright)
{
    const bool dark = GetParam();
    AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
    const QString original = cameraJpeg();
    // Guards the test's premise: if the generated photo compressed below 2 MB, it would no longer
    // stand for a large camera file.
    ASSERT_GT(QFileInfo(original).size(), 2 * 1048576);
    QSignalSpy fitted(picker, &AttachmentPicker::pickedImageFitted);

    picker->handleImage(original, false);

    ASSERT_TRUE(waitUntil([&] { return fitted.count() == 1 && preview() != nullptr; }));
    ZoomableImageView* view = preview()->imageView();
    // On a fast machine the picture may already be there, so the ring is checked just when loading
    // is still under way.
    if (view->isLoading())
        EXPECT_TRUE(view->findChild<BusySpinner*>()->isVisible()) << "a ring turns while the picture is read";
    ASSERT_TRUE(waitUntil([&] { return view->hasImage(); }));
    // The reader's size comes from the stored pixels and ignores any orientation tag. 960 × 1280
    // therefore shows that the pixels themselves were turned: 3000 × 4000 upright, times 0.32.
    EXPECT_EQ(QImageReader(fitted.at(0).at(0).toString()).size(), QSize(960, 1280));
    // On a high-density screen the grab has more pixels than the widget, so the middle is worked
    // out from the image's own size.
    const QImage shown = preview()->grab().toImage();
    // The middle of the page is the picture (blue-ish), not the black page.
    const QColor middle = shown.pixelColor(shown.width() / 2, shown.height() / 2);
    EXPECT_GT(middle.blue(), 120) << middle.name().toStdString();
    shown.save(QDir(artifactsDir()).filePath(dark ? QStringLiteral("camera_photo_preview_dark.png")
                                                  : QStringLiteral("camera_photo_preview_light.png")));
    AppTheme::apply(AppTheme::lightTheme());
}

// Runs each parameterised test once per theme, and the names end in Light or Dark so that a
// failure tells which theme it was.
INSTANTIATE_TEST_SUITE_P(Themes, PickedPhoto, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Dark") : std::string("Light");
                         });

TEST_F(AttachmentPickerTest, APreviewClosedWithoutSendingTakesItsCopyAway)
{
    QSignalSpy fitted(picker, &AttachmentPicker::pickedImageFitted);
    picker->handleImage(bigPhoto(), false);
    ASSERT_TRUE(waitUntil([&] { return fitted.count() == 1 && preview() != nullptr; }));
    const QString copy = fitted.at(0).at(0).toString();
    // Confirms that the copy was there, so that its absence later proves a removal.
    ASSERT_TRUE(QFile::exists(copy));
    preview()->close();
    ASSERT_TRUE(waitUntil([&] { return preview() == nullptr && !QFile::exists(copy); }));
    // Closing must not count as sending.
    EXPECT_TRUE(sentImages.isEmpty());
}

TEST_F(AttachmentPickerTest, APhotoThatCannotBeDecodedSaysSoAndPreviewsNothing)
{
    QFile junk(home(QStringLiteral("not_a_photo.jpg")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(64 * 1024, 'x'));
    // Closing flushes the 65536 bytes, so the picker reads the complete file.
    junk.close();
    picker->handleImage(junk.fileName(), false);
    ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }));
    EXPECT_EQ(notices.first(), QStringLiteral("Failed to select image. Please try again."));
    EXPECT_EQ(preview(), nullptr);
    // A failed attempt must leave no half-made copy behind.
    EXPECT_TRUE(QDir(yorv::platform::AppFolders::temporaryDir()).entryList(QDir::Files).isEmpty());
}

// A shared picture or a picked document that fails says so in the words of
// its own flow, and logs why; a shared picture over the limit is named as
// shared in the log.
TEST_F(AttachmentPickerTest, SharedPicturesAndPickedDocumentsFailInTheirOwnWords)
{
    QList<DeveloperLogEntry> entries;
    // The sink appends to the local list by reference, so entries can be checked by text and
    // level.
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { entries.append(entry); });
    // Compares just the start of a message, so a line may carry further detail after the expected
    // words.
    const auto logged = [&](const QString& start, int level) {
        return std::any_of(entries.cbegin(), entries.cend(), [&](const DeveloperLogEntry& entry) {
            return entry.message.startsWith(start) && entry.level == level;
        });
    };
    // An empty notice means that the user is told nothing through the notice handler; the log line
    // is still required.
    struct Case {
        const char* name;
        std::function<void()> run;
        QString notice;
        QString line;
        int level;
    };
    const QString gone = home(QStringLiteral("gone.jpg"));
    const QString big = home(QStringLiteral("big.jpg"));
    QFile bigFile(big);
    ASSERT_TRUE(bigFile.open(QIODevice::WriteOnly));
    bigFile.write("\xFF\xD8\xFF");
    // Growing the file by resize avoids writing 10 MB. At 10485761 bytes it is a single byte over
    // the limit, which is why the log still rounds to 10.00 MB.
    ASSERT_TRUE(bigFile.resize(10 * 1048576 + 1));
    bigFile.close();
    const QList<Case> cases{
        {"shared picture gone", [&] { picker->handleImage(gone, true); },
         QStringLiteral("Failed to process shared image. Please try again."),
         QStringLiteral("❌ Error handling shared image: the file cannot be read: ") + gone, Logger::kErrorLevel},
        {"picked document gone", [&] { picker->handleDocument(gone, QStringLiteral("gone.jpg"), QStringLiteral("image/jpeg"), false); },
         QStringLiteral("Failed to select document. Please try again."),
         QStringLiteral("Error picking document: the file cannot be read: ") + gone, Logger::kDebugLevel},
        {"shared picture too large", [&] { picker->handleImage(big, true); }, QString(),
         QStringLiteral("❌ SHARED IMAGE TOO LARGE: 10.00 MB exceeds 10 MB limit"), Logger::kWarningLevel},
    };
    for (const Case& c : cases) {
        // Both lists start empty for each case, so a match cannot come from the case before.
        notices.clear();
        entries.clear();
        c.run();
        // Checked right after the call without waiting, so these failures have to be reported
        // before the picker returns. Comparing whole lists also catches a notice given twice.
        EXPECT_EQ(notices, c.notice.isEmpty() ? QStringList{} : QStringList{c.notice}) << c.name;
        EXPECT_TRUE(logged(c.line, c.level)) << c.name;
        EXPECT_EQ(preview(), nullptr) << c.name;
    }
    // The sink refers to locals of this test, so it is taken off before they go out of scope.
    Logger::setDeveloperLogSink({});
    // The oversized picture may be answered with a message box, not a notice; it is closed so that
    // it does not stay open past the test.
    if (auto* box = window.findChild<QMessageBox*>(QStringLiteral("attachment_too_large")))
        box->close();
}
