#include "avatar_fixture.h"

#include "providers/avatar_refresh_provider.h"
#include "screens/home/responsive_navigation.h"
#include "screens/profile/profile_edit_screen.h"
#include "screens/settings/settings_screen.h"
#include "services/profile_service.h"
#include "widgets/avatar/user_avatar_consumer.h"
#include "widgets/image_picker/message_bar.h"

#include <QBuffer>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace {

using namespace avatar_test;

// The real service, except that every upload fails as a lost connection would.
class FailingUpload final : public AvatarService {
public:
    QCoro::Task<std::optional<QString>> uploadAndSetAvatar(QString, QString) override { co_return std::nullopt; }
};

// What the picker answers: the file chosen, or none when cancelled.
QCoro::Task<std::optional<QString>> pickedFile(std::optional<QString> file)
{
    co_return file;
}

class AvatarViewsTest : public AvatarTest {
protected:
    // The editor as settings opens it on a wide window: a dialog.
    ProfileEditScreen* openEditor(std::shared_ptr<AvatarService> service = nullptr)
    {
        m_window = std::make_unique<QWidget>();
        m_window->resize(1200, 800);
        m_window->show();
        auto screen = std::make_unique<ProfileEditScreen>(std::move(service), m_auth.get());
        ProfileEditScreen* raw = screen.get();
        raw->setPickFunction([this](QWidget*, ImageSource) { return pickedFile(m_nextPick); });
        m_route = ResponsiveNavigation::pushResponsive(m_window.get(), std::move(screen));
        QObject::connect(m_route, &ResponsiveRoute::finished, m_window.get(), [this] { m_closed = true; });
        return raw;
    }

    QString messageText() const
    {
        const MessageBar* bar = MessageBar::current(m_window.get());
        return bar ? bar->text() : QString();
    }

    template <typename T>
    T* findVisible(const QString& name) const
    {
        for (QWidget* top : QApplication::topLevelWidgets())
            for (T* child : top->findChildren<T*>(name))
                if (child->isVisible())
                    return child;
        return nullptr;
    }

    std::optional<QString> m_nextPick;
    QPointer<ResponsiveRoute> m_route;
    bool m_closed = false;
};

TEST_F(AvatarViewsTest, TheNamesAreReadOnlyAndAPickedPhotoAsksBeforeItIsDiscarded)
{
    const QString name = newName();
    const QString userId = registerUser(name);
    ProfileEditScreen* editor = openEditor();
    ASSERT_TRUE(waitUntil([&] { return editor->displayNameText() == name; }));
    EXPECT_EQ(editor->usernameText(), name);
    for (QLineEdit* field : editor->findChildren<QLineEdit*>())
        EXPECT_TRUE(field->isReadOnly()) << field->objectName().toStdString();
    EXPECT_FALSE(editor->saveButton()->isVisible());

    m_nextPick = writePortrait(m_dir.filePath(QStringLiteral("new.jpg")));
    runTask(editor->pickImage(ImageSource::Gallery));
    EXPECT_TRUE(editor->hasChanges());
    EXPECT_TRUE(editor->saveButton()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return editor->isShowingPickedPhoto(); }));
    saveBothThemes(m_route->dialog(), QStringLiteral("profile_edit_picked"));

    // Escape asks; "Stay" keeps the page and the photo.
    m_route->dialog()->reject();
    QDialog* ask = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (ask = findVisible<QDialog>(QStringLiteral("discard_changes_dialog"))) != nullptr; }));
    ask->findChild<QPushButton*>(QStringLiteral("discard_changes_dialog_no"))->click();
    QApplication::processEvents();
    EXPECT_FALSE(m_closed);
    EXPECT_EQ(editor->selectedImage(), m_nextPick);

    // "Discard" leaves without uploading anything.
    m_route->dialog()->reject();
    ASSERT_TRUE(waitUntil([&] { return (ask = findVisible<QDialog>(QStringLiteral("discard_changes_dialog"))) != nullptr; }));
    ask->findChild<QPushButton*>(QStringLiteral("discard_changes_dialog_yes"))->click();
    ASSERT_TRUE(waitUntil([&] { return m_closed; }));
    EXPECT_TRUE(profileAvatarUrl(userId).isEmpty());
}

TEST_F(AvatarViewsTest, AFailedUploadSaysSoAndKeepsTheOldPictureAndThePickedOne)
{
    const QString userId = registerUser(newName());
    const QString old = upload(userId, writeBandedPicture(m_dir.filePath(QStringLiteral("old.png")), 600, 400));
    ASSERT_FALSE(old.isEmpty());
    ProfileEditScreen* editor = openEditor(std::make_shared<FailingUpload>());
    m_nextPick = writePortrait(m_dir.filePath(QStringLiteral("new.jpg")));
    runTask(editor->pickImage(ImageSource::Gallery));
    bool finished = false;
    bool succeeded = true;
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
    EXPECT_EQ(editor->selectedImage(), m_nextPick);
    EXPECT_FALSE(m_closed);
    EXPECT_EQ(profileAvatarUrl(userId), old);
    EXPECT_TRUE(runTask(AvatarDownloader::fetch(old)).ok());
}

TEST_F(AvatarViewsTest, SavingUploadsRefreshesTheMarkAndCloses)
{
    const QString userId = registerUser(newName());
    ProfileEditScreen* editor = openEditor();
    m_nextPick = writePortrait(m_dir.filePath(QStringLiteral("new.jpg")));
    runTask(editor->pickImage(ImageSource::Gallery));
    const auto markBefore = avatarRefreshProvider().mark(userId);
    editor->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return m_closed; }));
    EXPECT_FALSE(profileAvatarUrl(userId).isEmpty());
    EXPECT_NE(avatarRefreshProvider().mark(userId), markBefore);
    EXPECT_EQ(messageText(), QStringLiteral("Profile updated successfully"));
}

TEST_F(AvatarViewsTest, TheSettingsCardShowsThePictureAndItsEditButtonOpensTheEditor)
{
    const QString userId = registerUser(newName());
    ASSERT_FALSE(upload(userId, writePortrait(m_dir.filePath(QStringLiteral("me.jpg")))).isEmpty());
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
    ASSERT_TRUE(waitUntil([&] { return (editor = findVisible<ProfileEditScreen>(QStringLiteral("profile_edit_screen"))); }));
    auto* photo = editor->findChild<UserAvatar*>(QStringLiteral("profile_edit_avatar"));
    ASSERT_NE(photo, nullptr);
    ASSERT_TRUE(waitUntil([&] { return photo->isShowingPicture(); }));
    saveBothThemes(editor->window(), QStringLiteral("profile_edit_current"));
    SettingsScreen::setProfileEditMaker(nullptr);
    ResponsiveNavigation::closeAllAboveFirst(m_window.get());
}

TEST_F(AvatarViewsTest, ACorruptCopyIsFetchedAgainAndPicturesThatDoNotDecodeShowTheLetter)
{
    const QString userId = registerUser(newName());
    ASSERT_FALSE(upload(userId, writePortrait(m_dir.filePath(QStringLiteral("me.jpg")))).isEmpty());
    const QString cached = *AvatarCacheService::instance()->cachedPathNow(userId);
    {
        QFile file(cached);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("garbage");
    }
    auto& pictures = AvatarPictures::instance();
    const AvatarPictures::Request request{userId, 48, QStringLiteral("1"), true};
    pictures.picture(request);
    ASSERT_TRUE(waitUntil([&] { return pictures.state(request) == AvatarPictures::State::Picture; }));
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
        ASSERT_TRUE(runTask(bucket.upload(path, c.bytes, options)).ok());
        ProfileService profiles;
        ASSERT_TRUE(runTask(profiles.updateUserProfile(bucket.publicUrl(path).toString(), userId)));
        forgetLocalCopies();
        const AvatarPictures::Request shown{userId, 48, QString::fromLatin1(c.name), true};
        pictures.picture(shown);
        ASSERT_TRUE(waitUntil([&] { return pictures.state(shown) == AvatarPictures::State::Fallback; })) << c.name;
        EXPECT_TRUE(pictures.picture(shown).isNull());
    }
}

} // namespace
