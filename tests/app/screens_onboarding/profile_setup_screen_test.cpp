/*
 * Tests the profile picture step together with the picker, sheet, image loader and message bar it
 * relies on. A tap on the picker opens a sheet, an entry of the sheet runs the pick function, and
 * the picked file is fitted into a temporary copy that Next crops, uploads and records in the
 * user's profile. Most tests swap the pick function for a coroutine that answers at once; others
 * go through platformPick with a file dialog or a file-backed camera. Backend, client, platform
 * registry and avatar cache are shared state, so they are set up before the screen that uses them
 * is opened.
 */
#include "onboarding_fixture.h"
#include "platform/platform_registry.h"
#include "plugins/file_selection/dialog_file_selection.h"

#include "services/avatars/avatar_cache_service.h"
#include "services/avatars/avatar_service.h"
#include "screens/auth/profile_setup_screen.h"
#include "services/identity/profile_service.h"
#include "utils/image_file_loader.h"
#include "widgets/image_picker/image_picker_sheet.h"
#include "widgets/image_picker/image_picker_widget.h"
#include "widgets/image_picker/line_icons.h"
#include "widgets/image_picker/message_bar.h"
#include "platform/platform_registry.h"
#include "theme/app_theme.h"
#include "tests/support/file_camera.h"
#include "tests/support/file_listing.h"
#include "tests/support/holding_proxy.h"

#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

namespace onboarding_test {
using yorv::test::readAll;

namespace {

// Answers a pick at once with the given path; taken by value, so the coroutine keeps its own copy.
QCoro::Task<std::optional<QString>> pickedFile(QString path)
{
    co_return path;
}

// Answers as a user who closes the picker without choosing: no path, which is different from an
// error.
QCoro::Task<std::optional<QString>> pickCancelled()
{
    co_return std::nullopt;
}

// What a tap on the circle and an entry of its sheet do.
void choose(ImagePickerWidget* picker, ImagePickerSheet::Choice choice)
{
    // The tap must open the sheet synchronously, as it is looked up straight away. A failed ASSERT
    // leaves just this helper, and the calling test runs on.
    QTest::mouseClick(picker, Qt::LeftButton);
    ASSERT_NE(picker->sheet(), nullptr);
    QPushButton* entry = picker->sheet()->entry(choice);
    ASSERT_NE(entry, nullptr);
    entry->click();
}

// Writes a file of exactly the given size that no image reader can decode, whatever its suffix
// says.
void writeJunk(const QString& path, qint64 bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray chunk(1024 * 1024, 'x');
    // The last chunk is cut to what remains. For 4096 bytes the first pass writes min(1048576,
    // 4096) = 4096, then written becomes 1048576 and the loop ends. The cut is at most one chunk
    // long, so it fits an int.
    for (qint64 written = 0; written < bytes; written += chunk.size())
        file.write(chunk.left(static_cast<int>(qMin<qint64>(chunk.size(), bytes - written))));
}

// A cancelled pick leaves path empty, just as a pick still under way does, so done is needed to
// tell the two apart.
struct PickOutcome {
    bool done = false;
    std::optional<QString> path;
};

// Meant to be started and not awaited: it runs up to the open dialog and then hands control back
// to the test. The coroutine shares ownership of the outcome, so it can still write there after
// the caller has moved on. The path is stored before done is set, so a waiter that sees done can
// read the path.
QCoro::Task<void> collectPick(QWidget* parent, std::shared_ptr<PickOutcome> outcome)
{
    const std::optional<QString> path = co_await ImagePickerWidget::platformPick(parent, ImageSource::Gallery);
    outcome->path = path;
    outcome->done = true;
}

class ProfileSetupScreenTest : public OnboardingTest {
protected:
    ProfileSetupScreen* openScreen()
    {
        // The count starts again for each screen opened, so tests that open several in a loop can
        // expect 1 every time.
        m_completions = 0;
        auto screen = std::make_unique<ProfileSetupScreen>([this] { ++m_completions; });
        return showInWindow(std::move(screen));
    }

    // Returns before the picture is ready, since loading and fitting go on afterwards. Callers
    // wait for selectedImage(), isShowingPicture() or the text of the bar.
    void pickFile(ProfileSetupScreen* screen, const QString& path)
    {
        screen->picker()->setPickFunction([path](QWidget*, ImageSource) { return pickedFile(path); });
        choose(screen->picker(), ImagePickerSheet::Choice::ChooseFromGallery);
    }

    // Gives an empty string while no bar is shown, so it can be polled inside a wait.
    QString barText() const
    {
        const MessageBar* bar = MessageBar::current(m_window.get());
        return bar ? bar->text() : QString();
    }

    // Reads the recorded address from the backend. A null column also gives an empty string, so
    // empty means that no picture is recorded. A failed query gives the same but is reported here
    // first; EXPECT is used because ASSERT cannot stand in a function that returns a value.
    QString avatarUrlOf(const QString& userId)
    {
        const auto rows = runTask(SupabaseClient::instance()
                                      .from(QStringLiteral("profiles"))
                                      .select(QStringLiteral("avatar_url"))
                                      .eq(QStringLiteral("id"), userId)
                                      .execute());
        EXPECT_TRUE(rows.ok());
        return rows.ok() ? rows->object().value(QStringLiteral("avatar_url")).toString() : QString();
    }

    // Registers the account first, because the profile row needs its id, and returns that id. The
    // username is passed for both name arguments.
    QString makeProfiledUser(const QString& username)
    {
        const QString id = registerUser(username);
        ProfileService profiles;
        EXPECT_TRUE(runTask(profiles.createUserProfile(id, username, username)));
        return id;
    }

    // How often the screen has reported the step as finished since openScreen(); more than 1 would
    // mean that the step ended twice.
    int m_completions = 0;
};

TEST(ImageFileLoaderTest, TheCentredSquareOfAWidePictureIsTakenAndScaled)
{
    QTemporaryDir dir;
    const QString path = writeBandedPicture(dir.filePath(QStringLiteral("wide.png")), 1200, 800);
    // The square's side is the shorter side, and the rest is split evenly: (1200 - 800) / 2 = 200
    // from the left. In the next case (1200 - 801) / 2 = 199.5, which is rounded down to 199.
    EXPECT_EQ(ImageFileLoader::centredSquare(QSize(1200, 800)), QRect(200, 0, 800, 800));
    EXPECT_EQ(ImageFileLoader::centredSquare(QSize(801, 1200)), QRect(0, 199, 801, 801));

    const EncodedImage jpeg = runTask(ImageFileLoader::squareJpeg(path, 400, 85));
    ASSERT_TRUE(jpeg.ok()) << jpeg.error.toStdString();
    QBuffer buffer;
    buffer.setData(jpeg.bytes);
    QImageReader reader(&buffer);
    EXPECT_EQ(reader.format(), QByteArray("jpeg"));
    const QImage image = reader.read();
    ASSERT_EQ(image.size(), QSize(400, 400));
    // The centre and four points close to the corners must all be green, so the crop has to lie
    // within the middle band from edge to edge. JPEG is lossy, hence limits rather than exact
    // colours.
    for (const QPoint p : {QPoint(2, 2), QPoint(397, 2), QPoint(200, 200), QPoint(2, 397), QPoint(397, 397)}) {
        const QColor c = image.pixelColor(p);
        EXPECT_GT(c.green(), 200) << p.x() << "," << p.y();
        EXPECT_LT(c.red(), 60) << p.x() << "," << p.y();
        EXPECT_LT(c.blue(), 60) << p.x() << "," << p.y();
    }

    // Shown small: decoded no larger than the circle needs.
    const LoadedImage thumb = runTask(ImageFileLoader::load(path, 160));
    ASSERT_TRUE(thumb.ok());
    // The shorter side is brought to 160 and the longer one follows: 800 / 5 = 160 and 1200 / 5 =
    // 240. The picture therefore still covers a circle 160 wide.
    EXPECT_EQ(thumb.image.height(), 160);
    EXPECT_EQ(thumb.image.width(), 240);
}

TEST(ImageFileLoaderTest, FilesOutsideTheLimitsAreRefusedWithTheirReason)
{
    QTemporaryDir dir;
    const QString junk = dir.filePath(QStringLiteral("junk.png"));
    writeJunk(junk, 4096);
    const QString huge = dir.filePath(QStringLiteral("huge.jpg"));
    // One byte over the limit. The content is junk too, yet the expected reason is the size, so
    // the size has to be judged before any decoding.
    writeJunk(huge, ImageFileLoader::kMaxFileBytes + 1);
    const QString wide = dir.filePath(QStringLiteral("wide.png"));
    // One pixel too wide but two rows high at one bit per pixel, so the file stays tiny and it is
    // the side alone that breaks a limit.
    QImage(ImageFileLoader::kMaxSide + 1, 2, QImage::Format_Mono).save(wide);
    const struct {
        QString path;
        const char* error;
    } cases[] = {
        {dir.filePath(QStringLiteral("missing.png")), "The image file could not be found"},
        {junk, "The file is not an image that can be read"},
        {huge, "The image file is larger than 20.0 MB"},
        {wide, "The image is larger than 8000 by 8000 pixels"},
    };
    for (const auto& c : cases) {
        const LoadedImage loaded = runTask(ImageFileLoader::load(c.path));
        EXPECT_FALSE(loaded.ok()) << c.error;
        EXPECT_EQ(loaded.error, QString::fromUtf8(c.error));
        // The upload path has to refuse the same files; the wording is checked for load() alone.
        EXPECT_FALSE(runTask(ImageFileLoader::squareJpeg(c.path, 400, 85)).ok()) << c.error;
    }
}

TEST_F(ProfileSetupScreenTest, TheDesktopPickerAsksWithAFileDialogThatDoesNotBlock)
{
    // Registered before the first pick, so that platformPick has a file selection to ask.
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::FileSelection>(
        yorv::plugins::createSystemFileSelection());
    const QString picture = writeBandedPicture(m_dir.filePath(QStringLiteral("chosen.png")), 200, 100);
    // The three ways a dialog can end. Closing the window destroys the dialog along with its
    // parent, and the pick must still finish, with no path, instead of waiting for ever.
    const struct {
        const char* answer;
        std::optional<QString> expected;
    } cases[] = {{"accept", picture}, {"reject", std::nullopt}, {"window_closed", std::nullopt}};
    for (const auto& c : cases) {
        const std::string answer = c.answer;
        // A fresh window for each round, since the last case destroys its own. Replacing it also
        // removes the previous dialog, so the lookup below finds the new one.
        m_window = std::make_unique<QWidget>();
        m_window->resize(640, 480);
        m_window->show();
        auto outcome = std::make_shared<PickOutcome>();
        collectPick(m_window.get(), outcome);
        // Control is back here while the dialog is open.
        QFileDialog* dialog = m_window->findChild<QFileDialog*>(QStringLiteral("image_file_dialog"));
        ASSERT_NE(dialog, nullptr) << answer;
        EXPECT_FALSE(outcome->done);
        if (answer == "accept") {
            dialog->selectFile(picture);
            // QFileDialog makes accept() protected while QDialog has it public. The call is
            // virtual, so the file dialog's own version still runs; reject() needs no such cast.
            static_cast<QDialog*>(dialog)->accept();
        } else if (answer == "reject") {
            dialog->reject();
        } else {
            // The dialog goes with its window here, so its pointer must not be used after this.
            m_window.reset();
        }
        ASSERT_TRUE(waitUntil([&] { return outcome->done; })) << answer;
        EXPECT_EQ(outcome->path, c.expected) << answer;
    }

    // Pictures only: what the codec reads, and no "All files".
    m_window = std::make_unique<QWidget>();
    m_window->show();
    auto outcome = std::make_shared<PickOutcome>();
    collectPick(m_window.get(), outcome);
    QFileDialog* dialog = m_window->findChild<QFileDialog*>(QStringLiteral("image_file_dialog"));
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->nameFilters().size(), 1);
    const QString filter = dialog->nameFilters().first();
    for (const char* pattern : {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp"})
        EXPECT_TRUE(filter.contains(QString::fromLatin1(pattern))) << filter.toStdString();
    // A list such as (*.png *.jpg) does not contain the text (*), so this matches nothing but a
    // catch-all filter.
    EXPECT_FALSE(filter.contains(QStringLiteral("(*)"))) << filter.toStdString();
    EXPECT_FALSE(filter.contains(QStringLiteral("*.*"))) << filter.toStdString();
    // Ends the open pick and waits for it, so that no coroutine is left running after the test.
    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
}

TEST_F(ProfileSetupScreenTest, NextWithoutAPictureEndsTheStepAtOnce)
{
    startBackend();
    const QString userId = makeProfiledUser(QStringLiteral("no_photo"));
    ProfileSetupScreen* screen = openScreen();
    EXPECT_EQ(screen->hintText(), QStringLiteral("Tap to add a profile picture"));
    EXPECT_EQ(screen->buttonText(), QStringLiteral("Next"));
    EXPECT_FALSE(screen->picker()->isShowingPicture());
    saveBothThemes(m_window.get(), QStringLiteral("profile_setup"));

    // Called directly instead of through the button, so the whole step has run by the time the
    // checks below are made.
    runTask(screen->saveAndContinue());
    EXPECT_EQ(m_completions, 1);
    // With nothing to save there is nothing to announce: neither a success nor an error bar.
    EXPECT_EQ(MessageBar::current(m_window.get()), nullptr);
    EXPECT_TRUE(avatarUrlOf(userId).isEmpty());
}

TEST_F(ProfileSetupScreenTest, ThePictureSheetGoesWithItsScreenAndSpansTheWindow)
{
    startBackend();
    makeProfiledUser(QStringLiteral("sheet_goes"));
    // Hiding and destroying are tried apart, because the sheet spans the window and would not
    // necessarily vanish with the small picker that opened it.
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "screen destroyed" : "screen hidden");
        ProfileSetupScreen* screen = openScreen();
        QTest::mouseClick(screen->picker(), Qt::LeftButton);
        // A QPointer turns null when the sheet is deleted, so it can be tested safely after the
        // screen has gone.
        QPointer<ImagePickerSheet> sheet = screen->picker()->sheet();
        ASSERT_NE(sheet, nullptr);
        // The picture field is small; its sheet still spans the window's foot.
        EXPECT_EQ(sheet->panel()->width(), std::min(m_window->width(), 520));
        if (destroyed)
            delete screen;
        else
            screen->hide();
        QApplication::processEvents();
        // The sheet must be out of sight after one round of events, whether deleted by then or
        // not; the wait below then requires its deletion in both cases.
        EXPECT_TRUE(!sheet || !sheet->isVisible());
        ASSERT_TRUE(waitUntil([&] { return sheet.isNull(); }));
    }
}

TEST_F(ProfileSetupScreenTest, APickedPictureIsUploadedRecordedAndTheStepEnds)
{
    // Set up by hand in place of startBackend(), because the client has to be given the proxy's
    // address and not the backend's.
    ASSERT_TRUE(m_backend.start()) << m_backend.errorText().toStdString();
    // Through a proxy that can hold the upload: the saving state is looked at
    // while it waits, however fast the backend would answer. A held upload
    // sends nothing, so the client waits longer than usual for it.
    yorv::test::HoldingProxy proxy(static_cast<quint16>(QUrl(m_backend.url()).port()));
    yorv::test::initializeTestClient(proxy.url(), m_backend.anonKey(), std::make_shared<SecureSessionStore>(),
                                     std::chrono::milliseconds(120000));
    // The provider and its service are made after the client has been set up anew, so that they
    // work with the client that goes through the proxy.
    m_auth = std::make_unique<YorvAuthProvider>(std::make_shared<YorvAuthService>());
    // The cache is one instance for the whole process. Emptied here, it can hold at the end just
    // what this upload put there.
    AvatarCacheService::instance()->resetForTesting();
    const QString userId = makeProfiledUser(QStringLiteral("with_photo"));
    const QString picture = writeBandedPicture(m_dir.filePath(QStringLiteral("me.png")), 1200, 800);
    ProfileSetupScreen* screen = openScreen();

    // The sheet offers no removal while nothing is shown.
    QTest::mouseClick(screen->picker(), Qt::LeftButton);
    ASSERT_NE(screen->picker()->sheet(), nullptr);
    EXPECT_EQ(screen->picker()->sheet()->entry(ImagePickerSheet::Choice::RemovePhoto), nullptr);
    EXPECT_NE(screen->picker()->sheet()->entry(ImagePickerSheet::Choice::TakePhoto), nullptr);
    saveBothThemes(m_window.get(), QStringLiteral("profile_setup_sheet"));
    // The open sheet is closed first, since pickFile() taps the circle again to open its own.
    screen->picker()->sheet()->dismiss();

    pickFile(screen, picture);
    ASSERT_TRUE(waitUntil([&] { return screen->picker()->isShowingPicture(); }));
    // What is kept is the picker's copy: fitted within 800 × 800 at quality
    // 85, in the application's own temporary folder.
    ASSERT_TRUE(screen->selectedImage().has_value());
    const QString copy = *screen->selectedImage();
    EXPECT_NE(copy, picture);
    EXPECT_EQ(QFileInfo(copy).absolutePath(), QDir(yorv::platform::AppFolders::temporaryDir()).absolutePath());
    // 1200 × 800 is scaled by 800 / 1200, so the height becomes 533.3, rounded to 533.
    EXPECT_EQ(QImageReader(copy).size(), QSize(800, 533));
    EXPECT_EQ(readAll(copy), ImageFileLoader::fittedJpegNow(picture, 800, 85).bytes);
    EXPECT_EQ(screen->hintText(), QStringLiteral("Looking good! 👍"));
    saveBothThemes(m_window.get(), QStringLiteral("profile_setup_picked"));

    auto* next = screen->findChild<QPushButton*>(QStringLiteral("next_button"));
    // Set before the press, so the upload cannot slip through. Requests that begin differently,
    // such as the profile's update, are not held.
    proxy.holdRequestsStartingWith("POST /storage/v1/object/avatars/");
    next->click();
    // No events have run since the press, so the button must be locked and relabelled within the
    // click itself.
    EXPECT_TRUE(screen->isSaving());
    EXPECT_FALSE(screen->isNextEnabled());
    EXPECT_EQ(screen->buttonText(), QStringLiteral("Saving..."));
    // A small white spinner, on a ground dark enough for it in both themes.
    EXPECT_TRUE(screen->savingSpinner()->isVisible());
    EXPECT_EQ(screen->savingSpinner()->colour(), QColor(Qt::white));
    // The theme changes while the save is held, so the button has to repaint its ground in place.
    // Lightness runs from 0 to 255, and staying below 110 keeps the white spinner visible.
    for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
        AppTheme::apply(AppTheme::themeFor(brightness));
        QApplication::processEvents();
        ASSERT_TRUE(screen->isSaving());
        const QColor ground = next->grab().toImage().pixelColor(12, next->height() / 2);
        EXPECT_LT(ground.lightness(), 110) << ground.name().toStdString();
    }
    // Back to the light theme, which the bar's colour is compared with further down.
    AppTheme::apply(AppTheme::lightTheme());
    saveBothThemes(m_window.get(), QStringLiteral("profile_setup_saving"));
    // A second press while saving starts nothing.
    next->click();
    // Exactly one held upload although Next was pressed twice.
    ASSERT_TRUE(waitUntil([&] { return proxy.heldConnections() == 1; }));
    EXPECT_TRUE(screen->isSaving());
    proxy.release();
    ASSERT_TRUE(waitUntil([&] { return m_completions > 0; }));
    // Lets queued events run before counting, so that a second completion would be seen.
    QApplication::processEvents();
    EXPECT_EQ(m_completions, 1);
    EXPECT_EQ(barText(), QStringLiteral("Profile photo saved successfully!"));
    EXPECT_EQ(MessageBar::current(m_window.get())->background(), AppTheme::lightTheme().colorScheme.successFill);
    saveBothThemes(m_window.get(), QStringLiteral("profile_setup_saved"));

    // The profile names the new object, a 400 × 400 JPEG of the middle band.
    const QString url = avatarUrlOf(userId);
    // The client builds public addresses from the base address it was given, so the recorded one
    // starts with the proxy's.
    const QString prefix = proxy.url() + QStringLiteral("/storage/v1/object/public/avatars/") + userId
                           + QStringLiteral("/avatar_");
    ASSERT_TRUE(url.startsWith(prefix)) << url.toStdString();
    ASSERT_TRUE(url.endsWith(QStringLiteral(".jpg")));
    bool numeric = false;
    // What follows the prefix, less the four characters of .jpg, must be a whole number:
    // avatar_123.jpg leaves 123. An empty rest fails as well, since it does not convert.
    url.mid(prefix.size()).chopped(4).toLongLong(&numeric);
    EXPECT_TRUE(numeric);
    // Skips the nine characters of /avatars/, leaving the user's id and the file name, which is
    // the path inside the bucket.
    const QString objectPath = url.mid(url.indexOf(QStringLiteral("/avatars/")) + 9);
    const auto bytes = runTask(SupabaseClient::instance().storage().from(QStringLiteral("avatars")).download(objectPath));
    ASSERT_TRUE(bytes.ok()) << bytes.error().toString().toStdString();
    const QImage stored = QImage::fromData(*bytes, "JPEG");
    ASSERT_EQ(stored.size(), QSize(400, 400));
    for (const QPoint point : {QPoint(20, 200), QPoint(200, 200), QPoint(380, 200)}) {
        EXPECT_GT(stored.pixelColor(point).green(), 200) << point.x();
        EXPECT_LT(stored.pixelColor(point).red(), 60) << point.x();
    }
    // The own copy in the cache is the picker's, not the original file.
    const auto cached = AvatarCacheService::instance()->cachedPathNow(userId);
    ASSERT_TRUE(cached);
    EXPECT_EQ(readAll(*cached), readAll(copy));
}

TEST_F(ProfileSetupScreenTest, RemovingThePictureBringsBackTheInvitationAndUploadsNothing)
{
    startBackend();
    const QString userId = makeProfiledUser(QStringLiteral("removes"));
    const QString picture = writeBandedPicture(m_dir.filePath(QStringLiteral("me.jpg")), 300, 300, "JPEG");
    ProfileSetupScreen* screen = openScreen();
    pickFile(screen, picture);
    ASSERT_TRUE(waitUntil([&] { return screen->selectedImage().has_value(); }));
    // Remembered now, because selectedImage() is empty after the removal and the file's absence is
    // still to be checked.
    const QString copy = *screen->selectedImage();

    // Cancelling the picker changes nothing.
    screen->picker()->setPickFunction([](QWidget*, ImageSource) { return pickCancelled(); });
    choose(screen->picker(), ImagePickerSheet::Choice::ChooseFromGallery);
    // Gives the cancelled pick a chance to come through before the selection is compared.
    QApplication::processEvents();
    EXPECT_EQ(screen->selectedImage(), std::optional<QString>(copy));

    // Removing it lets go of the copy; the picked file itself stays.
    choose(screen->picker(), ImagePickerSheet::Choice::RemovePhoto);
    EXPECT_FALSE(screen->selectedImage().has_value());
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_TRUE(QFileInfo::exists(picture));
    EXPECT_FALSE(screen->picker()->isShowingPicture());
    EXPECT_EQ(screen->hintText(), QStringLiteral("Tap to add a profile picture"));
    // Next after a removal must act as if no picture had ever been picked: one completion, no bar
    // and no address recorded.
    runTask(screen->saveAndContinue());
    EXPECT_EQ(m_completions, 1);
    EXPECT_EQ(MessageBar::current(m_window.get()), nullptr);
    EXPECT_TRUE(avatarUrlOf(userId).isEmpty());
}

TEST_F(ProfileSetupScreenTest, PicksThatFailShowWhyAndChangeNothing)
{
    startBackend();
    makeProfiledUser(QStringLiteral("bad_files"));
    const QString junk = m_dir.filePath(QStringLiteral("notes.png"));
    writeJunk(junk, 2048);
    const QString huge = m_dir.filePath(QStringLiteral("huge.jpg"));
    writeJunk(huge, ImageFileLoader::kMaxFileBytes + 1);
    ProfileSetupScreen* screen = openScreen();

    const struct {
        QString path;
        const char* bar;
        const char* state;
    } cases[] = {
        {junk, "Failed to select image: The file is not an image that can be read", "profile_setup_bad_file"},
        {huge, "Failed to select image: The image file is larger than 20.0 MB", "profile_setup_oversized_file"},
    };
    for (const auto& c : cases) {
        pickFile(screen, c.path);
        // The two messages differ, so a bar left over from the first case cannot satisfy the wait
        // of the second.
        ASSERT_TRUE(waitUntil([&] { return barText() == QString::fromUtf8(c.bar); })) << barText().toStdString();
        EXPECT_FALSE(screen->selectedImage().has_value());
        EXPECT_EQ(screen->hintText(), QStringLiteral("Tap to add a profile picture"));
        saveBothThemes(m_window.get(), QString::fromUtf8(c.state));
    }
}

// The sheet's symbols stand on the theme's primary-, secondary- and
// error-container colours, drawn so in both themes.
TEST_F(ProfileSetupScreenTest, TheSheetsSymbolsStandOnTheContainerColours)
{
    startBackend();
    makeProfiledUser(QStringLiteral("sheet_colours"));
    ProfileSetupScreen* screen = openScreen();
    // A picture has to be shown first, because the sheet offers its removal entry just then.
    pickFile(screen, writeBandedPicture(m_dir.filePath(QStringLiteral("held.png")), 400, 400));
    ASSERT_TRUE(waitUntil([&] { return screen->picker()->isShowingPicture(); }));
    QTest::mouseClick(screen->picker(), Qt::LeftButton);
    ImagePickerSheet* sheet = screen->picker()->sheet();
    ASSERT_NE(sheet, nullptr);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const ThemeData theme = dark ? AppTheme::darkTheme() : AppTheme::lightTheme();
        // Applied while the sheet is open, so the badges must take on the new colours without
        // being built again.
        AppTheme::apply(theme);
        QApplication::processEvents();
        const AppColorScheme& c = theme.colorScheme;
        const struct {
            const char* icon;
            QColor fill;
        } entries[] = {{"take_photo_entry_icon", c.primaryContainer},
                       {"choose_from_gallery_entry_icon", c.secondaryContainer},
                       {"remove_photo_entry_icon", c.errorContainer}};
        for (const auto& entry : entries) {
            auto* badge = sheet->findChild<QWidget*>(QString::fromLatin1(entry.icon));
            ASSERT_NE(badge, nullptr) << entry.icon;
            const QImage drawn = badge->grab().toImage();
            // Inside the circle, clear of the symbol.
            const QColor at = drawn.pixelColor(drawn.width() / 2, drawn.height() / 8);
            // Compared through rgb(), which reduces both colours to 8-bit values, the precision of
            // the grabbed picture.
            EXPECT_EQ(at.rgb(), entry.fill.rgb()) << entry.icon << " " << at.name().toStdString();
        }
    }
    saveBothThemes(m_window.get(), QStringLiteral("profile_setup_sheet_with_photo"));
    sheet->dismiss();
}

// "Take Photo" goes through the camera as the composer does: disabled with
// "No camera found" where the system lists none; with one, the camera's
// page, whose photo becomes the picture, fitted within 800, the camera's
// own file gone.
TEST_F(ProfileSetupScreenTest, TakePhotoUsesTheCameraOrSaysThereIsNone)
{
    startBackend();
    makeProfiledUser(QStringLiteral("camera_pick"));
    ProfileSetupScreen* screen = openScreen();
    // The real picker this time, since the camera is reached through the platform registry.
    screen->picker()->setPickFunction(&ImagePickerWidget::platformPick);

    QTest::mouseClick(screen->picker(), Qt::LeftButton);
    ASSERT_NE(screen->picker()->sheet(), nullptr);
    QPushButton* take = screen->picker()->sheet()->entry(ImagePickerSheet::Choice::TakePhoto);
    ASSERT_NE(take, nullptr);
    EXPECT_FALSE(take->isEnabled());
    EXPECT_TRUE(take->accessibleDescription().contains(QStringLiteral("No camera found")));
    auto* note = take->findChild<QLabel*>(QStringLiteral("take_photo_note"));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), QStringLiteral("No camera found"));
    saveBothThemes(m_window.get(), QStringLiteral("profile_setup_sheet_no_camera"));
    screen->picker()->sheet()->dismiss();
    // Runs posted deletions now, so the dismissed sheet is gone and the next tap builds one that
    // looks for a camera afresh.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    auto camera = std::make_shared<yorv::test::FileCamera>();
    // Larger than the limit in both directions: 2000 × 1500 scaled by 800 / 2000 gives the 800 ×
    // 600 expected at the end.
    QImage still(2000, 1500, QImage::Format_RGB32);
    still.fill(QColor(0x43, 0xa0, 0x47));
    camera->photo = m_dir.filePath(QStringLiteral("camera_still.jpg"));
    ASSERT_TRUE(still.save(camera->photo, "JPG", 90));
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::Camera>(camera);
    std::optional<QString> reported;
    QTest::mouseClick(screen->picker(), Qt::LeftButton);
    take = screen->picker()->sheet()->entry(ImagePickerSheet::Choice::TakePhoto);
    EXPECT_TRUE(take->isEnabled());
    take->click();
    // The page may delete itself once the photo is taken, and the QPointer lets the later check
    // tell that from a page merely hidden.
    QPointer<QDialog> page;
    ASSERT_TRUE(waitUntil([&] { return (page = m_window->findChild<QDialog*>(QStringLiteral("camera_capture_page"))); }));
    EXPECT_EQ(camera->log->starts, 1);
    auto* shutter = page->findChild<QPushButton*>(QStringLiteral("camera_shutter"));
    ASSERT_NE(shutter, nullptr);
    shutter->click();
    ASSERT_TRUE(waitUntil([&] { return screen->picker()->isShowingPicture() && screen->selectedImage().has_value(); }));
    EXPECT_TRUE(page.isNull() || !page->isVisible());
    ASSERT_EQ(camera->log->written.size(), 1);
    EXPECT_FALSE(QFile::exists(camera->log->written.first())) << "the camera's own file is not kept";
    QImageReader fitted(*screen->selectedImage());
    EXPECT_EQ(fitted.size(), QSize(800, 600));
    // The registry outlives this test, so the camera is taken out again; tests that follow would
    // otherwise find one.
    yorv::platform::PlatformRegistry::instance().remove<yorv::platform::Camera>();
}

TEST_F(ProfileSetupScreenTest, AFailedUploadIsShownAndTheStepStillEnds)
{
    startBackend();
    makeProfiledUser(QStringLiteral("upload_fails"));
    const QString picture = writeBandedPicture(m_dir.filePath(QStringLiteral("me.png")), 640, 480);
    const QString spoiled = m_dir.filePath(QStringLiteral("spoiled.png"));
    writeJunk(spoiled, 1024);

    // A picture that no longer decodes stays chosen, shown as the placeholder.
    {
        ProfileSetupScreen* screen = openScreen();
        // Given the undecodable file as its initial picture, and parented to the screen, which
        // deletes it. The file must stay the chosen one even though the placeholder is drawn.
        auto* picker = new ImagePickerWidget([](std::optional<QString>) {}, spoiled, 160, screen);
        ASSERT_TRUE(waitUntil([&] { return !picker->isLoading(); }));
        EXPECT_FALSE(picker->isShowingPicture());
        EXPECT_EQ(picker->shownFile(), std::optional<QString>(spoiled));
    }

    const struct {
        const char* situation;
        const char* bar;
    } cases[] = {
        {"signed_out", "Failed to save profile photo: Exception: No authenticated user"},
        {"backend_stopped", "Failed to save profile photo: Exception: Failed to upload avatar"},
    };
    for (const auto& c : cases) {
        const std::string situation = c.situation;
        if (situation == "signed_out") {
            ASSERT_TRUE(runTask(SupabaseClient::instance().auth().signOut()).ok());
        } else {
            // The first case signed its user out, so a new one is registered while the backend
            // still runs. Stopping it before that would fail for want of a user and not at the
            // upload.
            makeProfiledUser(QStringLiteral("upload_fails_2"));
            m_backend.stop();
        }
        ProfileSetupScreen* screen = openScreen();
        pickFile(screen, picture);
        // Picking and fitting are local work, so they must succeed even without a user or a
        // backend; the failure belongs to the save.
        ASSERT_TRUE(waitUntil([&] { return screen->selectedImage().has_value(); })) << situation;
        runTask(screen->saveAndContinue());
        // A failed upload must not trap a new user here: the error is shown and the step is still
        // reported as finished, once.
        EXPECT_EQ(m_completions, 1) << situation;
        EXPECT_FALSE(screen->isSaving());
        EXPECT_EQ(barText(), QString::fromUtf8(c.bar)) << situation;
        EXPECT_EQ(MessageBar::current(m_window.get())->background(), AppTheme::lightTheme().colorScheme.errorFill);
        // The bar leaves Next, the button to press again, in view.
        const auto* next = screen->findChild<QPushButton*>(QStringLiteral("next_button"));
        ASSERT_NE(next, nullptr);
        // Next's rectangle is mapped into the window's coordinates before it is tested against the
        // bar's geometry; the button's own position is relative to its parent.
        const QRect nextArea(next->mapTo(m_window.get(), QPoint(0, 0)), next->size());
        EXPECT_FALSE(MessageBar::current(m_window.get())->geometry().intersects(nextArea)) << situation;
        saveBothThemes(m_window.get(), QStringLiteral("profile_setup_") + QString::fromUtf8(c.situation));
    }
}

} // namespace
} // namespace onboarding_test
