/*
 * Drives the avatar screens as a person would and checks what is shown, stored and left on disk.
 * One fixture opens the profile editor or the settings page for a registered user, with a scripted
 * answer in place of the image picker and, where wanted, a service whose upload or removal fails
 * or waits. The other points the client at a scripted HTTP server that can stop a picture
 * half-way. Tests start work by a click or runTask(), wait with waitUntil(), then compare widgets,
 * profile, cache and files. The picture store and the cache are shared instances, so the second
 * fixture resets them around its tests.
 */
#include "avatar_fixture.h"

#include "screens/home/responsive_navigation.h"
#include "screens/profile/profile_edit_screen.h"
#include "screens/settings/settings_screen.h"
#include "services/avatars/avatar_refresh_notifier.h"
#include "services/identity/profile_service.h"
#include "utils/image_file_loader.h"
#include "widgets/avatar/user_avatar_consumer.h"
#include "widgets/image_picker/image_picker_sheet.h"
#include "widgets/image_picker/line_icons.h"
#include "widgets/image_picker/message_bar.h"

#include "platform/app_folders.h"
#include "tests/support/scripted_http_server.h"

#include <QBuffer>
#include <QDialog>
#include <QJsonArray>
#include <QPainter>
#include <QFileInfo>
#include <QLineEdit>
#include <QCoroSignal>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>

namespace {

using namespace avatar_test;

// The real service, except that every upload fails as a lost connection would.
class FailingUpload final : public AvatarService {
public:
    // Failure is told by an empty optional, not by an exception; the editor turns it into the
    // "Failed to upload avatar" message that the test expects.
    QCoro::Task<std::optional<QString>> uploadAndSetAvatar(QString, QString) override { co_return std::nullopt; }
};

// The real service, except that the profile refuses to let go of the picture.
class FailingRemoval final : public AvatarService {
public:
    // Only the removal is replaced. Loading the current picture still takes the inherited way, so
    // the editor has a real photo that the failed removal must leave alone.
    QCoro::Task<bool> removeAvatar(QString) override { co_return false; }
};

// An upload that is still on its way until the test lets it end (by
// naming the gate "open"); it then fails.
class HeldUpload final : public AvatarService {
public:
    // The gate stays the property of the test. It has to be alive when the upload starts, or the
    // upload fails at once instead of waiting.
    explicit HeldUpload(QObject* gate) : m_gate(gate) {}
    QCoro::Task<std::optional<QString>> uploadAndSetAvatar(QString, QString) override
    {
        // A local copy in the coroutine's own frame; it turns null if the gate has been destroyed,
        // and the wait is then skipped.
        QPointer<QObject> gate = m_gate;
        // objectNameChanged is emitted only when the name really changes. The gate must therefore
        // be renamed after this wait has begun: a name given earlier would be missed, and giving
        // the same name again wakes nothing.
        if (gate)
            co_await qCoro(gate.data(), &QObject::objectNameChanged);
        co_return std::nullopt;
    }

private:
    // Does not own the gate, and reads as null once the gate is gone.
    QPointer<QObject> m_gate;
};

// What the picker answers: the file chosen, or none when cancelled.
QCoro::Task<std::optional<QString>> pickedFile(std::optional<QString> file)
{
    // The file is taken by value, so the coroutine holds its own copy and a later change of
    // m_nextPick cannot reach a pick already under way.
    co_return file;
}

// Shared steps for the editor tests. A test registers its user first, then opens the editor once,
// then sets m_nextPick before each pick; the helpers read messages from m_window, which stays when
// the editor's dialog closes.
class AvatarViewsTest : public AvatarTest {
protected:
    // The editor as settings opens it on a wide window: a dialog.
    ProfileEditScreen* openEditor(std::shared_ptr<AvatarService> service = nullptr)
    {
        m_window = std::make_unique<QWidget>();
        // Sized and shown before the route is pushed, because pushResponsive() is given this
        // window and the tests rely on getting a dialog from it.
        m_window->resize(1200, 800);
        m_window->show();
        // The service may be null: the editor then still saves and removes for real, as the tests
        // that call openEditor() without an argument show.
        auto screen = std::make_unique<ProfileEditScreen>(std::move(service), m_auth.get());
        // The screen is moved into the route below, so this plain pointer is taken first. It owns
        // nothing and must not be used once the route has let go of the screen.
        ProfileEditScreen* raw = screen.get();
        // m_nextPick is read when the pick happens, not here, so a test can open the editor first
        // and choose the file later. Left unset, it answers like a cancelled pick.
        raw->setPickFunction([this](QWidget*, ImageSource) { return pickedFile(m_nextPick); });
        m_route = ResponsiveNavigation::pushResponsive(m_window.get(), std::move(screen));
        // The window is the context object, so the connection ends with it. m_closed is never set
        // back to false, which is why one fixture serves one opened editor.
        QObject::connect(m_route, &ResponsiveRoute::finished, m_window.get(), [this] { m_closed = true; });
        return raw;
    }

    QString messageText() const
    {
        // Without a message bar the text is empty, so a missing message shows up as a failed
        // comparison and not as a crash.
        const MessageBar* bar = MessageBar::current(m_window.get());
        return bar ? bar->text() : QString();
    }

    QColor messageColour() const
    {
        // Without a message bar this gives an invalid colour, which equals none of the theme's
        // fills.
        const MessageBar* bar = MessageBar::current(m_window.get());
        return bar ? bar->background() : QColor();
    }

    // The photo sheet a tap on the photo opens.
    ImagePickerSheet* openSheet(ProfileEditScreen* editor)
    {
        // The sheet is looked up without waiting, so it has to be visible by the time
        // openPhotoSheet() returns; otherwise the result is null.
        editor->openPhotoSheet();
        return findVisible<ImagePickerSheet>(QStringLiteral("profile_photo_sheet"));
    }

    static QStringList entryNames(ImagePickerSheet* sheet)
    {
        QStringList names;
        // entry() gives null for a choice the sheet does not offer, so the list holds just the
        // offered ones. Their order is that of this loop and says nothing about the layout on
        // screen.
        for (const auto choice : {ImagePickerSheet::Choice::TakePhoto, ImagePickerSheet::Choice::ChooseFromGallery,
                                  ImagePickerSheet::Choice::RemovePhoto})
            if (QPushButton* entry = sheet->entry(choice))
                names << entry->accessibleName();
        return names;
    }

    // Answers the removal question: the dialog's texts, then the button.
    void answerRemoval(bool remove)
    {
        QDialog* ask = nullptr;
        // The lookup stores the dialog while it polls. A failed ASSERT leaves only this helper, so
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(waitUntil([&] { return (ask = findVisible<QDialog>(QStringLiteral("remove_photo_dialog"))) != nullptr; }));
        EXPECT_EQ(ask->windowTitle(), QStringLiteral("Remove Profile Photo"));
        QStringList texts;
        for (QLabel* label : ask->findChildren<QLabel*>())
            texts << label->text();
        EXPECT_TRUE(texts.contains(QStringLiteral("Are you sure you want to remove your profile photo?")))
            << texts.join('|').toStdString();
        auto* cancel = ask->findChild<QPushButton*>(QStringLiteral("remove_photo_dialog_no"));
        auto* confirm = ask->findChild<QPushButton*>(QStringLiteral("remove_photo_dialog_yes"));
        ASSERT_NE(cancel, nullptr);
        ASSERT_NE(confirm, nullptr);
        EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
        EXPECT_EQ(confirm->text(), QStringLiteral("Remove"));
        (remove ? confirm : cancel)->click();
    }

    template <typename T>
    T* findVisible(const QString& name) const
    {
        // Starts from every top-level window because dialogs are windows of their own.
        // findChildren() does not return the window it is called on, so a match must have a
        // parent; hidden ones are passed over, which keeps a dialog that was just answered from
        // being found again.
        for (QWidget* top : QApplication::topLevelWidgets())
            for (T* child : top->findChildren<T*>(name))
                if (child->isVisible())
                    return child;
        // Null is a normal answer here: callers poll with waitUntil() until the widget turns up.
        return nullptr;
    }

    // The answer to the next pick; it stays in place, so a second pick without a new value gets
    // the same file.
    std::optional<QString> m_nextPick;
    // Turns null by itself when the route is deleted, which may happen as soon as the editor
    // closes.
    QPointer<ResponsiveRoute> m_route;
    bool m_closed = false;
};

// Walks through a pick and both answers to the discard question. The same copy of the picked file
// has to survive "Stay" and vanish after "Discard".
TEST_F(AvatarViewsTest, TheNamesAreReadOnlyAndAPickedPhotoAsksBeforeItIsDiscarded)
{
    const QString name = newName();
    const QString userId = registerUser(name);
    ProfileEditScreen* editor = openEditor();
    // The profile arrives after the editor has opened, so the first name is waited for; the
    // username is then expected to be there too.
    ASSERT_TRUE(waitUntil([&] { return editor->displayNameText() == name; }));
    EXPECT_EQ(editor->usernameText(), name);
    for (QLineEdit* field : editor->findChildren<QLineEdit*>())
        EXPECT_TRUE(field->isReadOnly()) << field->objectName().toStdString();
    EXPECT_FALSE(editor->saveButton()->isVisible());

    m_nextPick = writePortrait(m_dir.filePath(QStringLiteral("new.jpg")));
    // runTask() returns when the pick has ended, so the state below can be read without further
    // waiting.
    runTask(editor->pickImage(ImageSource::Gallery));
    EXPECT_TRUE(editor->hasChanges());
    EXPECT_TRUE(editor->saveButton()->isVisible());
    EXPECT_TRUE(editor->isShowingPickedPhoto()) << "shown at once";
    // The path is kept here because the editor cannot be asked for it any more once it has closed.
    const std::optional<QString> copy = editor->selectedImage();
    ASSERT_TRUE(copy);
    saveBothThemes(m_route->dialog(), QStringLiteral("profile_edit_picked"));

    // Escape asks; "Stay" keeps the page and the photo.
    m_route->dialog()->reject();
    QDialog* ask = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (ask = findVisible<QDialog>(QStringLiteral("discard_changes_dialog"))) != nullptr; }));
    ask->findChild<QPushButton*>(QStringLiteral("discard_changes_dialog_no"))->click();
    // One round of events gives a page that wrongly closes the chance to do so before m_closed is
    // checked.
    QApplication::processEvents();
    EXPECT_FALSE(m_closed);
    EXPECT_EQ(editor->selectedImage(), copy);

    // "Discard" leaves without uploading anything, and the copy goes.
    m_route->dialog()->reject();
    // The first dialog was hidden by its answer, so a visible one found now belongs to the second
    // attempt to leave.
    ASSERT_TRUE(waitUntil([&] { return (ask = findVisible<QDialog>(QStringLiteral("discard_changes_dialog"))) != nullptr; }));
    ask->findChild<QPushButton*>(QStringLiteral("discard_changes_dialog_yes"))->click();
    ASSERT_TRUE(waitUntil([&] { return m_closed; }));
    EXPECT_TRUE(profileAvatarUrl(userId).isEmpty());
    // Waited for, not checked at once: the copy may be deleted a little after the route reports
    // that it has finished.
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(*copy); }));
}

// A failed save must lose nothing: the profile keeps the old address, the old file can still be
// fetched, and the picked copy stays so that Save can be pressed again.
TEST_F(AvatarViewsTest, AFailedUploadSaysSoAndKeepsTheOldPictureAndThePickedOne)
{
    const QString userId = registerUser(newName());
    const QString old = upload(userId, writeBandedPicture(m_dir.filePath(QStringLiteral("old.png")), 600, 400));
    ASSERT_FALSE(old.isEmpty());
    ProfileEditScreen* editor = openEditor(std::make_shared<FailingUpload>());
    m_nextPick = writePortrait(m_dir.filePath(QStringLiteral("new.jpg")));
    runTask(editor->pickImage(ImageSource::Gallery));
    bool finished = false;
    // Starts as true, so the false expected below can only have come from the signal.
    bool succeeded = true;
    // Connected before the click, since a save that fails at once could report it during the click
    // itself.
    QObject::connect(editor, &ProfileEditScreen::saveFinished, editor, [&](bool ok) {
        finished = true;
        succeeded = ok;
    });
    editor->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(messageText(), QStringLiteral("Error updating profile: Exception: Failed to upload avatar"));
    EXPECT_TRUE(editor->saveButton()->isVisible());
    EXPECT_TRUE(editor->saveButton()->isEnabled());
    ASSERT_TRUE(editor->selectedImage());
    EXPECT_TRUE(QFileInfo::exists(*editor->selectedImage())) << "kept for another try";
    EXPECT_FALSE(m_closed);
    EXPECT_EQ(profileAvatarUrl(userId), old);
    // The address in the profile would not reveal a deleted file, so the old picture is really
    // downloaded.
    EXPECT_TRUE(runTask(AvatarDownloader::fetch(old)).ok());
}

TEST_F(AvatarViewsTest, SavingUploadsRefreshesTheMarkAndCloses)
{
    const QString userId = registerUser(newName());
    ProfileEditScreen* editor = openEditor();
    m_nextPick = writePortrait(m_dir.filePath(QStringLiteral("new.jpg")));
    runTask(editor->pickImage(ImageSource::Gallery));
    // Read after the pick and before the save, so that a difference afterwards is the work of the
    // save.
    const auto markBefore = avatarRefreshProvider().mark(userId);
    editor->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return m_closed; }));
    EXPECT_FALSE(profileAvatarUrl(userId).isEmpty());
    EXPECT_NE(avatarRefreshProvider().mark(userId), markBefore);
    // The message is looked up in the window, not in the editor, and so has to outlast the closed
    // dialog.
    EXPECT_EQ(messageText(), QStringLiteral("Profile updated successfully"));
}

TEST_F(AvatarViewsTest, ThePhotoSheetOffersCameraAndGalleryAndRemovalOnlyWithAPhoto)
{
    registerUser(newName());
    ProfileEditScreen* editor = openEditor();
    // A filled name shows that the profile has loaded. Before that, a missing "Remove Photo" would
    // prove nothing.
    ASSERT_TRUE(waitUntil([&] { return !editor->displayNameText().isEmpty(); }));
    ImagePickerSheet* sheet = openSheet(editor);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(entryNames(sheet), (QStringList{QStringLiteral("Camera"), QStringLiteral("Gallery")}));
    sheet->dismiss();

    // A picked photo, not yet saved, can be removed too.
    m_nextPick = writePortrait(m_dir.filePath(QStringLiteral("new.jpg")));
    runTask(editor->pickImage(ImageSource::Gallery));
    sheet = openSheet(editor);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(entryNames(sheet),
              (QStringList{QStringLiteral("Camera"), QStringLiteral("Gallery"), QStringLiteral("Remove Photo")}));
    sheet->dismiss();

    // The sheet never stays over a page that took the editor's place.
    QPointer<ImagePickerSheet> open = openSheet(editor);
    ASSERT_NE(open, nullptr);
    editor->hide();
    ASSERT_TRUE(waitUntil([&] { return open.isNull(); }));
}

// Declining must change neither profile nor view. Agreeing must clear the profile's address, the
// stored file and the shown picture without a press of Save.
TEST_F(AvatarViewsTest, RemovingThePhotoAsksFirstAndThenTakesEffectAtOnce)
{
    const QString userId = registerUser(newName());
    const QString address = upload(userId, writePortrait(m_dir.filePath(QStringLiteral("me.jpg"))));
    ASSERT_FALSE(address.isEmpty());
    ProfileEditScreen* editor = openEditor();
    auto* photo = editor->findChild<UserAvatar*>(QStringLiteral("profile_edit_avatar"));
    ASSERT_NE(photo, nullptr);
    // Both are needed before the sheet is opened: the picture on screen and the address the editor
    // would remove.
    ASSERT_TRUE(waitUntil([&] { return photo->isShowingPicture() && editor->currentAvatarUrl() == address; }));
    // Has three states: empty while no removal has ended, then true or false. After "Cancel" it
    // must still be empty, so the check there is for "no answer" and not for a failed removal.
    std::optional<bool> removed;
    QObject::connect(editor, &ProfileEditScreen::removalFinished, editor, [&](bool ok) { removed = ok; });

    ImagePickerSheet* sheet = openSheet(editor);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(entryNames(sheet),
              (QStringList{QStringLiteral("Camera"), QStringLiteral("Gallery"), QStringLiteral("Remove Photo")}));
    saveBothThemes(editor->window(), QStringLiteral("profile_edit_sheet"));

    // "Cancel" keeps everything.
    sheet->entry(ImagePickerSheet::Choice::RemovePhoto)->click();
    ASSERT_NO_FATAL_FAILURE(answerRemoval(false));
    QApplication::processEvents();
    EXPECT_FALSE(removed);
    EXPECT_EQ(profileAvatarUrl(userId), address);
    EXPECT_TRUE(photo->isShowingPicture());

    // "Remove": at once, without Save; the letter returns and the page stays.
    const auto markBefore = avatarRefreshProvider().mark(userId);
    openSheet(editor)->entry(ImagePickerSheet::Choice::RemovePhoto)->click();
    ASSERT_NO_FATAL_FAILURE(answerRemoval(true));
    ASSERT_TRUE(waitUntil([&] { return removed.has_value(); }));
    EXPECT_TRUE(*removed);
    EXPECT_EQ(messageText(), QStringLiteral("Profile photo removed successfully"));
    // The colour is compared with the light theme, so that theme must be in force again after the
    // pictures saved in both themes above.
    EXPECT_EQ(messageColour(), AppTheme::lightTheme().colorScheme.successFill);
    EXPECT_TRUE(profileAvatarUrl(userId).isEmpty());
    // The file itself must be gone from the server, not just its address from the profile.
    EXPECT_FALSE(runTask(AvatarDownloader::fetch(address)).ok());
    EXPECT_NE(avatarRefreshProvider().mark(userId), markBefore);
    EXPECT_FALSE(editor->currentAvatarUrl());
    EXPECT_FALSE(editor->hasChanges());
    EXPECT_FALSE(editor->saveButton()->isVisible());
    // The widget follows the removal in its own time, so its fallback is waited for. Its letter is
    // the first of the username in upper case: "zed" would give "Z".
    ASSERT_TRUE(waitUntil([&] { return photo->loadState() == AvatarPictures::State::Fallback; }));
    EXPECT_EQ(photo->initial(), editor->usernameText().left(1).toUpper());
    EXPECT_FALSE(m_closed);
    saveBothThemes(editor->window(), QStringLiteral("profile_edit_removed"));
}

// The editor holds two photos here, the saved one and a picked one not yet saved. A removal that
// fails has to leave both as they were, with Save still possible.
TEST_F(AvatarViewsTest, ARemovalThatFailsSaysSoAndChangesNothing)
{
    const QString userId = registerUser(newName());
    const QString address = upload(userId, writePortrait(m_dir.filePath(QStringLiteral("me.jpg"))));
    ASSERT_FALSE(address.isEmpty());
    ProfileEditScreen* editor = openEditor(std::make_shared<FailingRemoval>());
    ASSERT_TRUE(waitUntil([&] { return editor->currentAvatarUrl() == address; }));
    m_nextPick = writePortrait(m_dir.filePath(QStringLiteral("new.jpg")));
    runTask(editor->pickImage(ImageSource::Gallery));
    const std::optional<QString> picked = editor->selectedImage();
    ASSERT_TRUE(picked);
    std::optional<bool> removed;
    // Connected before the sheet is used, so the end of the removal cannot be missed however soon
    // it comes.
    QObject::connect(editor, &ProfileEditScreen::removalFinished, editor, [&](bool ok) { removed = ok; });

    openSheet(editor)->entry(ImagePickerSheet::Choice::RemovePhoto)->click();
    ASSERT_NO_FATAL_FAILURE(answerRemoval(true));
    ASSERT_TRUE(waitUntil([&] { return removed.has_value(); }));
    EXPECT_FALSE(*removed);
    EXPECT_EQ(messageText(), QStringLiteral("Error removing photo: Exception: Failed to remove avatar"));
    EXPECT_EQ(messageColour(), AppTheme::lightTheme().colorScheme.errorFill);
    EXPECT_EQ(editor->currentAvatarUrl(), address);
    EXPECT_EQ(editor->selectedImage(), picked);
    EXPECT_TRUE(editor->hasChanges());
    EXPECT_TRUE(editor->isShowingPickedPhoto());
    EXPECT_TRUE(editor->saveButton()->isEnabled());
    EXPECT_EQ(profileAvatarUrl(userId), address);
}

TEST_F(AvatarViewsTest, PicksThatAreNoPictureOrTooLargeAreRefusedAndTheCurrentPhotoStays)
{
    const QString userId = registerUser(newName());
    ASSERT_FALSE(upload(userId, writePortrait(m_dir.filePath(QStringLiteral("me.jpg")))).isEmpty());
    // The name promises a PNG and the contents are plain text, so the refusal has to come from
    // reading the file, not from its ending.
    const QString words = m_dir.filePath(QStringLiteral("notes.png"));
    {
        // The inner block closes the file, so that its contents are on disk before the editor
        // reads it.
        QFile file(words);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("these are words, not pixels");
    }
    const QString heavy = m_dir.filePath(QStringLiteral("heavy.jpg"));
    {
        QFile file(heavy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One byte over the limit, made by stretching an empty file with zeros. It is no image
        // either, so the expected message about its size shows that the size is checked before any
        // decoding.
        ASSERT_TRUE(file.resize(ImageFileLoader::kMaxFileBytes + 1));
    }
    const QString wide = m_dir.filePath(QStringLiteral("wide.png"));
    {
        // One pixel too wide and only 8 high: a single side over the limit is enough to be
        // refused, while the file itself stays small.
        QImage strip(ImageFileLoader::kMaxSide + 1, 8, QImage::Format_RGB32);
        strip.fill(Qt::darkCyan);
        ASSERT_TRUE(strip.save(wide));
    }
    // Each file goes with the message it must cause. "gone.jpg" is never written, which stands for
    // a file that vanished between the choice and the reading.
    const struct {
        QString file;
        QString message;
    } cases[] = {
        {heavy, QStringLiteral("Error selecting image: The image file is larger than 20.0 MB")},
        {wide, QStringLiteral("Error selecting image: The image is larger than 8000 by 8000 pixels")},
        {m_dir.filePath(QStringLiteral("gone.jpg")), QStringLiteral("Error selecting image: The image file could not be found")},
        // Last, for the pictures of the screen.
        {words, QStringLiteral("Error selecting image: The file is not an image that can be read")},
    };
    ProfileEditScreen* editor = openEditor();
    auto* photo = editor->findChild<UserAvatar*>(QStringLiteral("profile_edit_avatar"));
    ASSERT_TRUE(waitUntil([&] { return photo->isShowingPicture(); }));
    // One editor takes all the picks in turn, so a refusal must also leave it ready for the next
    // one, with no preparation still marked as running.
    for (const auto& c : cases) {
        m_nextPick = c.file;
        runTask(editor->pickImage(ImageSource::Gallery));
        EXPECT_EQ(messageText(), c.message);
        EXPECT_EQ(messageColour(), AppTheme::lightTheme().colorScheme.errorFill);
        EXPECT_FALSE(editor->selectedImage()) << c.file.toStdString();
        EXPECT_FALSE(editor->hasChanges());
        EXPECT_FALSE(editor->saveButton()->isVisible());
        EXPECT_FALSE(editor->isShowingPickedPhoto());
        EXPECT_FALSE(editor->isPreparingPick());
        EXPECT_TRUE(photo->isVisible() && photo->isShowingPicture()) << "the current photo stays";
    }
    saveBothThemes(m_route->dialog(), QStringLiteral("profile_edit_refused_pick"));
    saveBothThemes(m_window.get(), QStringLiteral("profile_edit_refused_pick_message"));
    // The editor keeps its copies in this folder, so a file here would be the remains of a refused
    // pick.
    EXPECT_TRUE(QDir(yorv::platform::AppFolders::temporaryDir()).entryList(QDir::Files).isEmpty())
        << "nothing is left behind";
}

// Follows the editor's copy of a pick from its making, through a second pick, to the save, and
// checks its size, format and bytes on the way.
TEST_F(AvatarViewsTest, APickIsFittedWithin512AtQuality80AndItsCopyGoesWhenDone)
{
    const QString userId = registerUser(newName());
    ProfileEditScreen* editor = openEditor();
    const QString large = writeBandedPicture(m_dir.filePath(QStringLiteral("large.png")), 2400, 1600);
    const QString small = writeBandedPicture(m_dir.filePath(QStringLiteral("small.png")), 300, 200);

    // A picture smaller than the bound keeps its size; a new pick lets go of
    // the copy of the one before.
    m_nextPick = small;
    runTask(editor->pickImage(ImageSource::Gallery));
    ASSERT_TRUE(editor->selectedImage());
    const QString first = *editor->selectedImage();
    EXPECT_EQ(QImageReader(first).size(), QSize(300, 200));
    m_nextPick = large;
    runTask(editor->pickImage(ImageSource::Gallery));
    ASSERT_TRUE(editor->selectedImage());
    const QString copy = *editor->selectedImage();
    // Checked without waiting: the earlier copy must be gone by the time the second pick has
    // ended.
    EXPECT_FALSE(QFileInfo::exists(first));

    // The copy: our own, under a name of its own, fitted within 512 × 512 at
    // quality 80.
    EXPECT_NE(copy, large);
    EXPECT_EQ(QFileInfo(copy).absolutePath(), QDir(yorv::platform::AppFolders::temporaryDir()).absolutePath());
    // The source is a PNG; the copy is always expected to be re-encoded as JPEG.
    EXPECT_EQ(QImageReader(copy).format(), QByteArray("jpeg"));
    // The longer side sets the scale: 2400 becomes 512, and 1600 × 512 / 2400 is 341.3, which
    // gives 341.
    EXPECT_EQ(QImageReader(copy).size(), QSize(512, 341));
    // Read now, because the copy is deleted after the save and the bytes are needed for the cache
    // check.
    const QByteArray fitted = bytesOf(copy);
    // Compared byte for byte with the loader's direct result for the same file, bound and quality,
    // so a change to either number in the editor fails here.
    EXPECT_EQ(fitted, ImageFileLoader::fittedJpegNow(large, 512, 80).bytes);

    // Saved: the own copy in the cache is that small picture; the copy goes.
    editor->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return m_closed; }));
    const auto cached = AvatarCacheService::instance()->cachedPathNow(userId);
    ASSERT_TRUE(cached);
    EXPECT_EQ(bytesOf(*cached), fitted);
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(copy); }));
    EXPECT_TRUE(QFileInfo::exists(large)) << "the user's own file is left alone";
}

// The upload is held open so that the button can be examined in the middle of a save; opening the
// gate then lets the save fail, and the button has to come back.
TEST_F(AvatarViewsTest, TheSaveButtonShowsAWhiteRingWhileSaving)
{
    registerUser(newName());
    // Owned by the test and kept to its end, so the upload has something to wait for.
    auto gate = std::make_unique<QObject>();
    ProfileEditScreen* editor = openEditor(std::make_shared<HeldUpload>(gate.get()));
    m_nextPick = writePortrait(m_dir.filePath(QStringLiteral("new.jpg")));
    runTask(editor->pickImage(ImageSource::Gallery));
    bool finished = false;
    QObject::connect(editor, &ProfileEditScreen::saveFinished, editor, [&] { finished = true; });
    editor->saveButton()->click();
    // Checked straight after the click with no events in between, so the saving state must be set
    // within the click itself.
    ASSERT_TRUE(editor->isSaving());
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    EXPECT_TRUE(editor->saveButton()->text().isEmpty());
    // Counts nearly white pixels of the button as it is drawn. The bound of 235 per channel lets
    // in slightly softened pixels of the ring; since the button has no text now, letters cannot
    // add to the count.
    const auto whitePixels = [&] {
        const QImage shot = editor->saveButton()->grab().toImage();
        int white = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor pixel = shot.pixelColor(x, y);
                white += pixel.red() > 235 && pixel.green() > 235 && pixel.blue() > 235 ? 1 : 0;
            }
        return white;
    };
    for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
        AppTheme::apply(AppTheme::themeFor(brightness));
        // Lets the widgets take up the new theme before the button is drawn into an image.
        QApplication::processEvents();
        EXPECT_GT(whitePixels(), 20);
    }
    // Puts the light theme back, so that the tests after this one do not inherit the dark one.
    AppTheme::apply(AppTheme::lightTheme());
    saveBothThemes(m_route->dialog(), QStringLiteral("profile_edit_saving"));
    // Changing the name from empty to "open" emits the signal the upload waits for; it then ends
    // as a failure.
    gate->setObjectName(QStringLiteral("open"));
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_FALSE(editor->isSaving());
    EXPECT_EQ(editor->saveButton()->text(), QStringLiteral("Save"));
}

// Goes from the picture on the settings card through its edit button to the editor, where the same
// user's photo must appear.
TEST_F(AvatarViewsTest, TheSettingsCardShowsThePictureAndItsEditButtonOpensTheEditor)
{
    const QString userId = registerUser(newName());
    ASSERT_FALSE(upload(userId, writePortrait(m_dir.filePath(QStringLiteral("me.jpg")))).isEmpty());
    // The maker is static and captures this fixture, so it has to be taken back before the fixture
    // is destroyed.
    SettingsScreen::setProfileEditMaker([this] { return std::make_unique<ProfileEditScreen>(nullptr, m_auth.get()); });
    auto* settings = showInWindow(std::make_unique<SettingsScreen>(nullptr, m_auth.get()), QSize(1200, 800));
    auto* avatar = settings->findChild<UserAvatarConsumer*>();
    ASSERT_NE(avatar, nullptr);
    ASSERT_TRUE(waitUntil([&] { return avatar->isShowingPicture(); }));
    EXPECT_EQ(avatar->shownAvatarUrl(), profileAvatarUrl(userId));
    saveBothThemes(m_window.get(), QStringLiteral("settings_card_picture"));

    auto* edit = settings->findChild<QToolButton*>(QStringLiteral("settings_edit_profile"));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->accessibleName(), QStringLiteral("Edit profile"));
    edit->click();
    ProfileEditScreen* editor = nullptr;
    // The editor is made by the maker set above, and the click hands nothing back, so it is
    // searched for among the visible widgets.
    ASSERT_TRUE(waitUntil([&] { return (editor = findVisible<ProfileEditScreen>(QStringLiteral("profile_edit_screen"))); }));
    auto* photo = editor->findChild<UserAvatar*>(QStringLiteral("profile_edit_avatar"));
    ASSERT_NE(photo, nullptr);
    ASSERT_TRUE(waitUntil([&] { return photo->isShowingPicture(); }));
    saveBothThemes(editor->window(), QStringLiteral("profile_edit_current"));
    // From here on the settings page no longer holds a function that refers to this fixture.
    SettingsScreen::setProfileEditMaker(nullptr);
    ResponsiveNavigation::closeAllAboveFirst(m_window.get());
}

// Covers two kinds of bad bytes: a spoiled local copy, which a new download cures, and a bad file
// on the server, which nothing can cure and which must end in the letter.
TEST_F(AvatarViewsTest, ACorruptCopyIsFetchedAgainAndPicturesThatDoNotDecodeShowTheLetter)
{
    const QString userId = registerUser(newName());
    ASSERT_FALSE(upload(userId, writePortrait(m_dir.filePath(QStringLiteral("me.jpg")))).isEmpty());
    // Relies on the upload having left a copy in the cache; the path is needed to spoil exactly
    // that file.
    const QString cached = *AvatarCacheService::instance()->cachedPathNow(userId);
    {
        QFile file(cached);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("garbage");
    }
    auto& pictures = AvatarPictures::instance();
    const AvatarPictures::Request request{userId, 48, QStringLiteral("1"), true};
    // Asked for its effect, not its result: the call sets the loading going, and the state is then
    // polled.
    pictures.picture(request);
    ASSERT_TRUE(waitUntil([&] { return pictures.state(request) == AvatarPictures::State::Picture; }));
    // Exactly one: the spoiled copy leads to a single download, not to repeated ones.
    EXPECT_EQ(pictureFetches(userId), 1);
    EXPECT_FALSE(QImage(cached).isNull()) << "the copy was replaced by a good one";

    // On the server: bytes that are no picture, and one past the size guard.
    const struct {
        const char* name;
        QByteArray bytes;
    } bad[] = {
        {"words", QByteArray("not a picture at all")},
        {"huge", [] {
             QImage image(9000, 4, QImage::Format_RGB32);
             image.fill(Qt::red);
             QByteArray bytes;
             QBuffer buffer(&bytes);
             buffer.open(QIODevice::WriteOnly);
             image.save(&buffer, "JPEG");
             return bytes;
         }()},
    };
    for (const auto& c : bad) {
        const QString path = userId + QStringLiteral("/avatar_") + QString::fromLatin1(c.name) + QStringLiteral(".jpg");
        yorv::backend::UploadOptions options;
        options.contentType = QStringLiteral("image/jpeg");
        const auto bucket = SupabaseClient::instance().storage().from(QStringLiteral("avatars"));
        // Goes to the storage directly, past the avatar service, so that these bytes reach the
        // server unchanged.
        ASSERT_TRUE(runTask(bucket.upload(path, c.bytes, options)).ok());
        ProfileService profiles;
        // The profile must point at the bad file, since that is where a request for the user's
        // picture finds its address.
        ASSERT_TRUE(runTask(profiles.updateUserProfile(bucket.publicUrl(path).toString(), userId)));
        // Without this the good picture from the first half could still be served from this
        // device.
        forgetLocalCopies();
        // The name of the case makes this request differ from the earlier ones, so that the state
        // read below is its own.
        const AvatarPictures::Request shown{userId, 48, QString::fromLatin1(c.name), true};
        pictures.picture(shown);
        ASSERT_TRUE(waitUntil([&] { return pictures.state(shown) == AvatarPictures::State::Fallback; })) << c.name;
        EXPECT_TRUE(pictures.picture(shown).isNull());
    }
}

// Pictures on their way, from a server that answers half of one and then
// waits.
class AvatarRingsTest : public OnboardingTest {
protected:
    // The cache and the picture store outlive a single test, so they are emptied once the base
    // fixture is ready.
    void SetUp() override
    {
        OnboardingTest::SetUp();
        AvatarCacheService::instance()->resetForTesting();
        AvatarPictures::instance().clearDecoded();
    }

    // Runs in the opposite order of SetUp(): the shared objects are emptied while what the base
    // fixture provides is still there.
    void TearDown() override
    {
        AvatarPictures::instance().clearDecoded();
        AvatarCacheService::instance()->resetForTesting();
        OnboardingTest::TearDown();
    }

    // Paints what a view would show for a request, without any widget. The image is as wide as the
    // request's side, so pixel positions are positions in the circle; it starts out transparent,
    // so what is not painted stays clear.
    static QImage draw(const AvatarPictures::Request& request)
    {
        QImage drawn(request.side, request.side, QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::transparent);
        QPainter painter(&drawn);
        AvatarPictures::instance().paintFor(painter, QRectF(drawn.rect()), request, QStringLiteral("Zed"), QString());
        return drawn;
    }
};

// A 300×300 picture of one colour, as a JPEG file holds it.
QByteArray jpegOf(Qt::GlobalColor colour)
{
    QImage picture(300, 300, QImage::Format_RGB32);
    picture.fill(colour);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // An empty array means that encoding failed; both callers assert against it before they build
    // a server reply.
    return picture.save(&buffer, "JPEG", 85) ? jpeg : QByteArray();
}

TEST_F(AvatarRingsTest, ANetworkPictureShowsTheReceivedShareAndADownloadTurnsItsRing)
{
    const QString userId = QStringLiteral("0f6b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d");
    const QByteArray jpeg = jpegOf(Qt::darkMagenta);
    ASSERT_FALSE(jpeg.isEmpty());
    yorv::test::ScriptedHttpServer server;
    const QString objectPath = QStringLiteral("/storage/v1/object/public/avatars/") + userId + QStringLiteral("/avatar_1.jpg");
    // The handler refers to local variables of the test, so they have to live as long as the
    // server may still answer.
    server.setHandler([&](const yorv::test::ScriptedHttpServer::Request& request) {
        yorv::test::ScriptedHttpServer::Reply reply;
        // Matched by its beginning, because a query follows the path. The row returned sends the
        // client back to this same server for the picture.
        if (request.path.startsWith("/rest/v1/profiles")) {
            const QJsonArray rows{QJsonObject{{QStringLiteral("avatar_url"), server.url(objectPath).toString()}}};
            reply.body = QJsonDocument(rows).toJson(QJsonDocument::Compact);
        } else if (request.path == objectPath.toUtf8()) {
            // Half of the bytes with the full length announced, then silence on an open
            // connection: the download can tell its share but can neither finish nor fail.
            reply.body = jpeg.left(jpeg.size() / 2);
            reply.announcedLength = jpeg.size();
            reply.holdAfterBody = true;
        } else {
            reply.status = 404;
        }
        return reply;
    });
    connectTo(server.url(QString()).toString(), QStringLiteral("anon-key"));
    auto& pictures = AvatarPictures::instance();

    // Shown straight from its address (the editor's own photo): the light
    // circle, and a ring showing the received half.
    const AvatarPictures::Request network{userId, 120, QStringLiteral("1"), false};
    pictures.picture(network);
    // Receiving alone is not enough, as it can be reached before any bytes have been counted; the
    // progress must have left zero as well.
    ASSERT_TRUE(waitUntil([&] {
        return pictures.state(network) == AvatarPictures::State::Receiving && pictures.progress(network) > 0;
    })) << int(pictures.state(network)) << " " << pictures.progress(network) << " " << server.requests().size();
    EXPECT_NEAR(pictures.progress(network), 0.5, 0.05);
    const QImage arriving = draw(network);
    // The circle is 120 wide with its centre at (60, 60). This point lies 50 to the left of it:
    // inside the circle, yet well outside the ring.
    EXPECT_EQ(arriving.pixelColor(10, 60), QColor(0xEE, 0xEE, 0xEE));
    // The ring is probed 15 pixels right and left of the centre. With half received, an arc
    // running clockwise from the top has passed three o'clock and ends at six, so the left side
    // must still have the plain colour.
    const QColor received = arriving.pixelColor(75, 60);  // the ring at three o'clock
    EXPECT_NEAR(received.red(), 0x9E, 12);
    EXPECT_EQ(arriving.pixelColor(45, 60), QColor(0xEE, 0xEE, 0xEE)) << "nine o'clock is still to come";

    // Into the cache: the grey loading circle, whose ring turns.
    const AvatarPictures::Request cached{userId, 48, QStringLiteral("1"), true};
    int redraws = 0;
    // Context for the connection below: the picture store outlives the test, and this local object
    // ends the connection before the counter goes.
    QObject counting;
    QObject::connect(&pictures, &AvatarPictures::pictureChanged, &counting,
                     [&](const QString& id) { redraws += id == userId ? 1 : 0; });
    pictures.picture(cached);
    ASSERT_TRUE(waitUntil([&] { return pictures.state(cached) == AvatarPictures::State::Downloading; }));
    const QImage first = draw(cached);
    // Four pixels from the left edge of a 48 wide circle, 20 from its centre, and so on the plain
    // ground beside the ring.
    EXPECT_EQ(first.pixelColor(4, 24), QColor(0xE0, 0xE0, 0xE0));
    const int before = redraws;
    // Redraw signals alone would not show movement, and one redraw might look the same; hence at
    // least three more of them and an image that differs from the first.
    ASSERT_TRUE(waitUntil([&] { return redraws >= before + 3 && draw(cached) != first; }));

    // The answer ends short of what it announced: no picture either way,
    // nothing cached, and nothing left on its way past this test.
    server.closeConnections();
    ASSERT_TRUE(waitUntil([&] {
        return pictures.state(network) == AvatarPictures::State::Fallback
               && pictures.state(cached) == AvatarPictures::State::Fallback;
    })) << int(pictures.state(network)) << " " << int(pictures.state(cached));
    EXPECT_TRUE(pictures.picture(network).isNull());
    EXPECT_TRUE(pictures.picture(cached).isNull());
    EXPECT_FALSE(AvatarCacheService::instance()->cachedPathNow(userId)) << "a half picture was cached";
    // The cache's stored list of addresses must not name the user either. A list that was never
    // written counts as empty.
    EXPECT_FALSE(m_preferences->getString(AvatarCacheService::kUrlsKey).value_or(QString()).contains(userId));
}

// An avatar on screen goes (its screen closed) while its picture is on its
// way, and the answer then stops half-way: the shared pictures and the cache
// live through it, keep nothing of the cut answer, and the next view loads
// the picture whole.
TEST_F(AvatarRingsTest, AViewClosedWhileItsPictureArrivesLeavesNoHalfPictureBehind)
{
    const QString userId = QStringLiteral("5a1e2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    const QByteArray jpeg = jpegOf(Qt::darkCyan);
    ASSERT_FALSE(jpeg.isEmpty());
    yorv::test::ScriptedHttpServer server;
    const QString objectPath = QStringLiteral("/storage/v1/object/public/avatars/") + userId + QStringLiteral("/avatar_1.jpg");
    // Switches the server between the halved and the complete answer; the handler reads it anew
    // for each request.
    bool whole = false;
    server.setHandler([&](const yorv::test::ScriptedHttpServer::Request& request) {
        yorv::test::ScriptedHttpServer::Reply reply;
        if (request.path.startsWith("/rest/v1/profiles")) {
            const QJsonArray rows{QJsonObject{{QStringLiteral("avatar_url"), server.url(objectPath).toString()}}};
            reply.body = QJsonDocument(rows).toJson(QJsonDocument::Compact);
        } else if (request.path == objectPath.toUtf8()) {
            reply.body = whole ? jpeg : jpeg.left(jpeg.size() / 2);
            reply.announcedLength = jpeg.size();
            reply.holdAfterBody = !whole;
        } else {
            reply.status = 404;
        }
        return reply;
    });
    connectTo(server.url(QString()).toString(), QStringLiteral("anon-key"));
    auto& pictures = AvatarPictures::instance();

    // The same story for both ways of loading, which differ in the state they pass through and in
    // whether a copy remains.
    const struct {
        const char* name;
        bool enableCaching;
        AvatarPictures::State arriving;
    } cases[] = {
        {"into the cache", true, AvatarPictures::State::Downloading},
        {"straight from the address", false, AvatarPictures::State::Receiving},
    };
    // Counts requests for the picture itself and leaves out the profile lookups. The list grows
    // over both cases, so a case compares with its own starting count.
    const auto pictureAsks = [&] {
        return std::count_if(server.requests().begin(), server.requests().end(),
                             [&](const auto& request) { return request.path == objectPath.toUtf8(); });
    };
    for (const auto& c : cases) {
        whole = false;
        pictures.clearDecoded();
        const auto asked = pictureAsks();
        auto view = std::make_unique<UserAvatar>(
            UserAvatar::Options{userId, QStringLiteral("Zed"), 24, false, std::nullopt, 2, QStringLiteral("1"), c.enableCaching, {}});
        view->show();
        // Asked for directly as well, so that the state can still be followed when the view is
        // gone.
        const AvatarPictures::Request shown{userId, 48, QStringLiteral("1"), c.enableCaching};
        pictures.picture(shown);
        // The half is sent once the picture is asked for.
        ASSERT_TRUE(waitUntil([&] { return pictures.state(shown) == c.arriving && pictureAsks() > asked; }))
            << c.name << ": " << int(pictures.state(shown));
        // The view goes first and the connection second, so the cut answer arrives when its widget
        // no longer exists.
        view.reset();
        server.closeConnections();
        ASSERT_TRUE(waitUntil([&] { return pictures.state(shown) == AvatarPictures::State::Fallback; }))
            << c.name << ": " << int(pictures.state(shown));
        EXPECT_TRUE(pictures.picture(shown).isNull()) << c.name;
        EXPECT_FALSE(AvatarCacheService::instance()->cachedPathNow(userId)) << c.name << ": a half picture was cached";

        // A later view, with the server now answering whole: the picture.
        whole = true;
        // Forgets the failed attempt, so that the next request really goes to the server again.
        pictures.clearDecoded();
        UserAvatar again(UserAvatar::Options{userId, QStringLiteral("Zed"), 24, false, std::nullopt, 2,
                                             QStringLiteral("1"), c.enableCaching, {}});
        again.show();
        pictures.picture(shown);
        ASSERT_TRUE(waitUntil([&] { return again.isShowingPicture(); })) << c.name << ": " << int(again.loadState());
        // The picture is one flat colour, so one inner pixel speaks for it. Qt::darkCyan is (0,
        // 128, 128), and the margins allow for the loss in JPEG.
        const QColor middle = pictures.picture(shown).pixelColor(50, 50);
        EXPECT_LT(middle.red(), 24) << c.name;
        EXPECT_NEAR(middle.green(), 128, 16) << c.name;
        const auto copy = AvatarCacheService::instance()->cachedPathNow(userId);
        // A copy may exist only when caching was on; the direct way must leave none.
        EXPECT_EQ(copy.has_value(), c.enableCaching) << c.name;
        if (copy) {
            QFile file(*copy);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << c.name;
            // The copy must equal the server's file byte for byte, so a cut or re-encoded copy
            // would fail.
            EXPECT_EQ(file.readAll(), jpeg) << c.name << ": the whole picture";
        }
        // Clears the copy just made, so that the next case starts without one and its "nothing
        // cached" check means something.
        AvatarCacheService::instance()->removeCachedAvatarNow(userId);
    }
}

// The limit must act on the announced length as well as on bytes received, and neither way may
// hand back part of a picture.
TEST_F(AvatarRingsTest, APictureLargerThanTheBucketAllowsIsRefusedWithoutWaitingForIt)
{
    yorv::test::ScriptedHttpServer server;
    const QString objectPath = QStringLiteral("/storage/v1/object/public/avatars/someone/avatar_1.jpg");
    const qint64 tooMany = AvatarDownloader::kMaxBytes + 1;
    const struct {
        const char* name;
        qint64 sent;
        // In the held case the rest never comes. Just 1024 bytes arrive, so the fetch can end for
        // size only by going by the announced length.
        bool holdAfterBody;
    } cases[] = {
        {"sent whole", tooMany, false},
        {"announced, then held", 1024, true},
    };
    for (const auto& c : cases) {
        server.setHandler([&](const yorv::test::ScriptedHttpServer::Request&) {
            yorv::test::ScriptedHttpServer::Reply reply;
            reply.body = QByteArray(c.sent, 'x');
            reply.announcedLength = tooMany;
            reply.holdAfterBody = c.holdAfterBody;
            return reply;
        });
        connectTo(server.url(QString()).toString(), QStringLiteral("anon-key"));
        const AvatarDownload download = runTask(AvatarDownloader::fetch(server.url(objectPath).toString()));
        EXPECT_FALSE(download.ok()) << c.name;
        EXPECT_TRUE(download.bytes.isEmpty()) << c.name;
        EXPECT_TRUE(download.error.startsWith(QStringLiteral("larger than"))) << c.name << ": " << download.error.toStdString();
        // The connection is dropped after each case, and the next one starts with a fresh
        // connectTo().
        SupabaseClient::shutdown();
    }
}

} // namespace
