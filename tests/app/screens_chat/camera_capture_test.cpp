// The attachment sheet's camera tiles: disabled with "No camera found" where
// the system lists no camera, and otherwise the capture page, whose photo or
// video reaches the same preview and send as a picked file. A file stands in
// for the camera here: these machines have none.
#include "platform/app_folders.h"
#include "platform/camera.h"
#include "platform/platform_error.h"
#include "platform/platform_registry.h"
#include "plugins/camera/qt_camera.h"
#include "plugins/video_tools/ffmpeg_video_tools.h"
#include "screens/media/media_preview_screens.h"
#include "tests/support/artifacts.h"
#include "tests/support/text_contrast.h"
#include "tests/support/file_camera.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "widgets/composer/attachment_picker.h"
#include "widgets/composer/camera_capture_page.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QCameraDevice>
#include <QMediaDevices>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

using yorv::platform::CameraCapture;
using yorv::test::artifactsDir;
using yorv::test::FileCamera;
using yorv::test::waitUntil;

namespace {

// The fixture puts a real AttachmentPicker on a bare window and wraps its preview handlers, so
// that each path is noted before the real preview page opens. A test reads the outcome from the
// lists: a captured file turns up in previewedImages or previewedVideos first, and in sentImages
// or sentVideos once the preview's send button has been clicked.
class CameraCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        // The app's folders point to a directory fresh for each test, which is what lets a test
        // look for leftovers in the temporary folder without meeting those of another.
        yorv::platform::AppFolders::setOverride(m_home.path());
        window.resize(480, 720);
        composer = new QWidget(&window);
        // A plain widget is enough as the picker's composer. It fills the foot of the window: 660
        // + 60 = 720, the window's height.
        composer->setGeometry(0, 660, 480, 60);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        AttachmentPicker::Handlers handlers;
        handlers.sendImage = [this](QString path) { sentImages.append(path); };
        handlers.sendVideo = [this](QString path) { sentVideos.append(path); };
        handlers.notice = [this](QString text) { notices.append(text); };
        // The composer's own preview pages, noting what each was given.
        AttachmentPreviews pages = attachmentPreviewPages();
        // The opener is copied into the lambda because pages is a local that ends with SetUp,
        // while the handler lives as long as the picker. The path is noted before the page opens,
        // and the opener's own result is passed on.
        handlers.previews.image = [this, open = pages.image](QWidget* context, QString path, AttachmentPreviews::Send send) {
            previewedImages.append(path);
            return open(context, path, std::move(send));
        };
        handlers.previews.video = [this, open = pages.video](QWidget* context, VideoPreviewChoice choice,
                                                             AttachmentPreviews::Send send) {
            // The path is read before choice is moved into the opener; after the move it could be
            // empty.
            previewedVideos.append(choice.path);
            return open(context, std::move(choice), std::move(send));
        };
        picker = new AttachmentPicker(composer, std::move(handlers));
    }

    void TearDown() override
    {
        // The picker goes first, while the lists its handlers append to still exist. The window is
        // declared before those lists and so is destroyed after them, too late for a picker that
        // could still call back. After a SetUp that stopped early this deletes a null pointer,
        // which does nothing.
        delete picker;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top != &window)
                top->close();
        // Widgets closed or dropped with deleteLater are only queued for deletion. Sending those
        // events now destroys them inside this test, before the services and folders below are
        // withdrawn.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The registry is shared by the whole process, so a camera or video tool left here would
        // still be found by the next test.
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::Camera>();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::VideoTools>();
        yorv::platform::AppFolders::setOverride(QString());
        AppTheme::apply(AppTheme::lightTheme());
    }

    QString home(const QString& name) const { return m_home.filePath(name); }

    // Registers a file-backed camera and returns the same object, so a test can change listed,
    // failure or video afterwards and read its log. The still is 4000 × 3000, larger than the 1280
    // limit on both sides, so fitting it has real work to do.
    std::shared_ptr<FileCamera> provideCamera()
    {
        auto camera = std::make_shared<FileCamera>();
        QImage photo(4000, 3000, QImage::Format_RGB32);
        photo.fill(QColor(0x1e, 0x88, 0xe5));
        camera->photo = home(QStringLiteral("still.jpg"));
        EXPECT_TRUE(photo.save(camera->photo, "JPG", 90));
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::Camera>(camera);
        return camera;
    }

    // Looks only at visible buttons and gives null when there is none, so the same call serves to
    // wait for a tile to appear and for it to go.
    QToolButton* tile(const QString& name) const
    {
        for (QToolButton* button : window.findChildren<QToolButton*>())
            if (button->accessibleName() == name && button->isVisible())
                return button;
        return nullptr;
    }

    // The attachment sheet, then its Photo or Video tile.
    void openSubSheet(const QString& first)
    {
        // Both sheets have a Gallery tile, so its appearance tells that the second sheet is up. A
        // failed ASSERT leaves only this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        picker->showSheet();
        ASSERT_TRUE(waitUntil([&] { return tile(first) != nullptr; }));
        tile(first)->click();
        ASSERT_TRUE(waitUntil([&] { return tile(QStringLiteral("Gallery")) != nullptr; }));
    }

    // A page that is hidden but not yet deleted counts as gone.
    CameraCapturePage* page() const
    {
        for (CameraCapturePage* found : window.findChildren<CameraCapturePage*>())
            if (found->isVisible())
                return found;
        return nullptr;
    }

    // Events are run after each switch so that the view has taken on the theme before it is
    // grabbed. It ends on the light theme, and the colour checks that follow a call rely on that.
    static void saveBothThemes(QWidget* view, const QString& name)
    {
        for (const bool dark : {false, true}) {
            AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            QCoreApplication::processEvents();
            view->grab().save(QDir(artifactsDir()).filePath(name + (dark ? QStringLiteral("_dark.png")
                                                                         : QStringLiteral("_light.png"))));
        }
        AppTheme::apply(AppTheme::lightTheme());
        QCoreApplication::processEvents();
    }

    QWidget window;
    QWidget* composer = nullptr;
    AttachmentPicker* picker = nullptr;
    QStringList sentImages;
    QStringList sentVideos;
    // Filled when a preview opens, whether or not anything is sent from it later.
    QStringList previewedImages;
    QStringList previewedVideos;
    QStringList notices;

private:
    // Declared last and so removed first, by which time TearDown has deleted the picker and lifted
    // the folder override.
    QTemporaryDir m_home;
};

} // namespace

// No camera plugin, a plugin that lists none, and the system's own list
// through Qt Multimedia on this machine, which has no camera: Camera and
// Record are disabled, say "No camera found" (shown, to a screen reader and
// as a tip) and do nothing when clicked; Gallery still works.
TEST_F(CameraCaptureTest, WithoutACameraTheCameraTilesAreDisabled)
{
    struct Case {
        const char* name;
        std::function<void()> provide;
    };
    const QList<Case> cases{
        {"no camera plugin", [] {}},
        {"a plugin listing none", [this] { provideCamera()->listed = false; }},
        {"the system's list", [] {
             yorv::platform::PlatformRegistry::instance().provide<yorv::platform::Camera>(
                 yorv::plugins::createSystemCamera());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown runs once, after all the cases, so the camera of the case before has to be
        // taken out here; otherwise "no camera plugin" would hold only for as long as it comes
        // first.
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::Camera>();
        c.provide();
        if (QString::fromLatin1(c.name) == QStringLiteral("the system's list") && !QMediaDevices::videoInputs().isEmpty())
            continue; // a machine with a camera: the other cases stand
        // The same tile bears another name in each sheet: Camera under Photo, Record under Video.
        for (const auto& [sheet, label] : {std::pair{QStringLiteral("Photo"), QStringLiteral("Camera")},
                                          std::pair{QStringLiteral("Video"), QStringLiteral("Record")}}) {
            ASSERT_NO_FATAL_FAILURE(openSubSheet(sheet));
            QToolButton* camera = tile(label);
            ASSERT_NE(camera, nullptr) << label.toStdString();
            EXPECT_FALSE(camera->isEnabled());
            EXPECT_EQ(camera->accessibleName(), label);
            EXPECT_EQ(camera->accessibleDescription(), QStringLiteral("No camera found"));
            EXPECT_EQ(camera->toolTip(), QStringLiteral("No camera found"));
            EXPECT_TRUE(tile(QStringLiteral("Gallery"))->isEnabled());
            // QAbstractButton::click() does nothing on a disabled button. Events are run before
            // the checks so that a page or notice that was merely queued would show up.
            camera->click();
            QCoreApplication::processEvents();
            EXPECT_EQ(page(), nullptr);
            EXPECT_TRUE(notices.isEmpty()) << notices.join(QLatin1Char('|')).toStdString();
            // The file names do not carry the case, so pictures from later cases would overwrite
            // these.
            if (QString::fromLatin1(c.name) == QStringLiteral("no camera plugin"))
                saveBothThemes(&window, sheet == QStringLiteral("Photo") ? QStringLiteral("attachment_photo_no_camera")
                                                                         : QStringLiteral("attachment_video_no_camera"));
            tile(QStringLiteral("Close attachment options"))->click();
            // The sheet must be gone before the next round: openSubSheet waits for a Gallery tile,
            // and the old one would satisfy that wait at once.
            ASSERT_TRUE(waitUntil([&] { return tile(QStringLiteral("Gallery")) == nullptr; }));
        }
    }
}

// A photo from the capture page takes the road of a picked one: fitted
// within 1280 × 1280 as a JPEG in the temporary folder, shown by the same
// preview page and sent from it; the camera's own file goes once fitted and
// the camera is closed.
TEST_F(CameraCaptureTest, ACapturedPhotoReachesThePreviewOfAPickedOne)
{
    const auto camera = provideCamera();
    ASSERT_NO_FATAL_FAILURE(openSubSheet(QStringLiteral("Photo")));
    QToolButton* shoot = tile(QStringLiteral("Camera"));
    ASSERT_NE(shoot, nullptr);
    EXPECT_TRUE(shoot->isEnabled());
    EXPECT_TRUE(shoot->accessibleDescription().isEmpty());
    shoot->click();
    ASSERT_TRUE(waitUntil([&] { return page() != nullptr; }));
    CameraCapturePage* capture = page();
    EXPECT_EQ(capture->accessibleName(), QStringLiteral("Take Photo"));
    EXPECT_TRUE(capture->hasPicture());
    auto* shutter = capture->findChild<QPushButton*>(QStringLiteral("camera_shutter"));
    auto* cancel = capture->findChild<QPushButton*>(QStringLiteral("camera_cancel"));
    ASSERT_NE(shutter, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(shutter->accessibleName(), QStringLiteral("Take Photo"));
    EXPECT_EQ(cancel->accessibleName(), QStringLiteral("Cancel"));
    saveBothThemes(capture, QStringLiteral("camera_capture_photo"));
    // Cancel, the lesser choice, is words on the page; the shutter a filled button.
    const QImage drawn = capture->grab().toImage();
    // The grab is in the page's coordinates, so the button's rectangle is mapped into them. The
    // most frequent colour inside it is the fill, as the label covers fewer pixels.
    const auto fillOf = [&](const QWidget* button) {
        return yorv::test::dominantColor(drawn, QRect(button->mapTo(capture, QPoint(0, 0)), button->size()));
    };
    EXPECT_EQ(fillOf(cancel), capture->palette().color(QPalette::Window));
    EXPECT_EQ(fillOf(shutter), AppTheme::lightTheme().colorScheme.primary);

    // The spy is attached before the shutter is clicked so that the signal cannot be missed, and
    // it keeps counting for the gallery pick at the end.
    QSignalSpy fitted(picker, &AttachmentPicker::pickedImageFitted);
    shutter->click();
    ASSERT_TRUE(waitUntil([&] { return fitted.count() == 1 && window.findChild<ImagePreviewScreen*>() != nullptr; }));
    EXPECT_EQ(page(), nullptr);
    ASSERT_EQ(camera->log->written.size(), 1);
    const QString taken = camera->log->written.first();
    EXPECT_TRUE(taken.startsWith(yorv::platform::AppFolders::temporaryDir()));
    EXPECT_FALSE(QFile::exists(taken)) << "the camera's file goes once fitted";
    // Waited for rather than checked at once, since the camera may stop after the preview has
    // already appeared.
    EXPECT_TRUE(waitUntil([&] { return camera->log->stops == 1; })) << "the camera is closed";
    const QString copy = fitted.at(0).at(0).toString();
    EXPECT_EQ(previewedImages, QStringList{copy});
    // The longer side sets the scale: 1280 / 4000 = 0.32, and 3000 × 0.32 = 960, so the
    // proportions hold.
    EXPECT_EQ(QImageReader(copy).size(), QSize(1280, 960));
    auto* send = window.findChild<ImagePreviewScreen*>()->findChild<QPushButton*>(QStringLiteral("preview_send"));
    ASSERT_NE(send, nullptr);
    send->click();
    // Waiting for the preview to go matters for the second half: the next search for an
    // ImagePreviewScreen can then find only a new one.
    ASSERT_TRUE(waitUntil([&] { return sentImages.size() == 1 && window.findChild<ImagePreviewScreen*>() == nullptr; }));
    EXPECT_EQ(sentImages.first(), copy);
    // Sending hands on the path alone, so the fitted copy must still be there for whoever receives
    // it.
    EXPECT_TRUE(QFile::exists(copy));

    // The same file picked from the gallery gets the same preview.
    picker->handleImage(camera->photo, false);
    // The count is 2 because the spy already holds the captured photo's signal; the second entry,
    // at index 1, belongs to this pick.
    ASSERT_TRUE(waitUntil([&] { return fitted.count() == 2 && window.findChild<ImagePreviewScreen*>() != nullptr; }));
    EXPECT_EQ(QImageReader(fitted.at(1).at(0).toString()).size(), QSize(1280, 960));
    EXPECT_EQ(previewedImages.size(), 2);
}

// A video: Start Recording, Stop Recording, then the video preview with the
// recorded file, which the real probe reads as a video, and Send hands it on.
TEST_F(CameraCaptureTest, ARecordedVideoReachesTheVideoPreview)
{
    const auto camera = provideCamera();
    // provideCamera sets only the still, so the clip is added here, before the page asks the
    // camera to record.
    camera->video = home(QStringLiteral("clip.mp4"));
    yorv::test::writeTestVideo(camera->video, {});
    ASSERT_LT(QFileInfo(camera->video).size(), AttachmentPicker::kMegabyte);
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::VideoTools>(
        std::make_shared<yorv::plugins::FfmpegVideoTools>());

    ASSERT_NO_FATAL_FAILURE(openSubSheet(QStringLiteral("Video")));
    tile(QStringLiteral("Record"))->click();
    ASSERT_TRUE(waitUntil([&] { return page() != nullptr; }));
    CameraCapturePage* capture = page();
    EXPECT_EQ(capture->accessibleName(), QStringLiteral("Record Video"));
    auto* shutter = capture->findChild<QPushButton*>(QStringLiteral("camera_shutter"));
    ASSERT_NE(shutter, nullptr);
    EXPECT_EQ(shutter->accessibleName(), QStringLiteral("Start Recording"));
    shutter->click();
    // Checked before any events run, so the click itself must have disabled the button. It comes
    // back as Stop Recording once the recording has begun, and the same button then ends it.
    EXPECT_FALSE(shutter->isEnabled()) << "one start at a time";
    ASSERT_TRUE(waitUntil([&] { return shutter->accessibleName() == QStringLiteral("Stop Recording"); }));
    EXPECT_TRUE(shutter->isEnabled());
    EXPECT_EQ(capture->statusText(), QStringLiteral("Recording..."));
    saveBothThemes(capture, QStringLiteral("camera_capture_recording"));
    shutter->click();

    VideoPreviewScreen* preview = nullptr;
    // The condition also stores the preview it finds, which the checks below use.
    ASSERT_TRUE(waitUntil([&] { return (preview = window.findChild<VideoPreviewScreen*>()) != nullptr; }));
    EXPECT_EQ(page(), nullptr);
    ASSERT_EQ(camera->log->written.size(), 1);
    // Unlike a photo, which is previewed as a fitted copy, the video reaches the preview and the
    // send handler under the very path the camera wrote.
    EXPECT_EQ(previewedVideos, camera->log->written);
    auto* send = preview->findChild<QPushButton*>(QStringLiteral("preview_send"));
    ASSERT_NE(send, nullptr);
    send->click();
    ASSERT_TRUE(waitUntil([&] { return sentVideos.size() == 1; }));
    EXPECT_EQ(sentVideos, camera->log->written);
}

// A camera that cannot be opened says why on the page, offers only Cancel,
// and leaves nothing behind.
TEST_F(CameraCaptureTest, ACameraThatCannotOpenSaysWhy)
{
    const auto camera = provideCamera();
    // Set after registration but before the tile is clicked; the registry holds this same object,
    // so the page meets the failure when it opens.
    camera->failure = QStringLiteral("The camera is in use by another program");
    ASSERT_NO_FATAL_FAILURE(openSubSheet(QStringLiteral("Photo")));
    tile(QStringLiteral("Camera"))->click();
    ASSERT_TRUE(waitUntil([&] { return page() != nullptr; }));
    CameraCapturePage* capture = page();
    // Not waited for: the reason must be there as soon as the page is visible.
    EXPECT_EQ(capture->statusText(), camera->failure);
    EXPECT_FALSE(capture->findChild<QPushButton*>(QStringLiteral("camera_shutter"))->isEnabled());
    saveBothThemes(capture, QStringLiteral("camera_capture_failed"));
    capture->findChild<QPushButton*>(QStringLiteral("camera_cancel"))->click();
    ASSERT_TRUE(waitUntil([&] { return page() == nullptr; }));
    EXPECT_TRUE(previewedImages.isEmpty());
    // QDir::Files counts files only, so an empty subfolder would not fail this.
    EXPECT_TRUE(QDir(yorv::platform::AppFolders::temporaryDir()).entryList(QDir::Files).isEmpty());
}
