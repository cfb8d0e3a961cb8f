#include "tests/support/local_backend_process.h"
#include "tests/support/messenger_process.h"
#include "tests/support/wait.h"
#include "tests/support/artifacts.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::waitUntil;

using yorv::test::artifactsDir;

QString newUsername()
{
    return QStringLiteral("u") + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

class MessengerUiTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_backend.start()) << m_backend.errorText().toStdString(); }

    void startMessenger(MessengerProcess& messenger, const QString& scheme = QStringLiteral("light"))
    {
        ASSERT_TRUE(messenger.start(m_backend.url(), m_backend.anonKey(), scheme)) << messenger.errorText().toStdString();
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Sign In"))) << messenger.visibleNames().join(", ").toStdString();
    }

    // Registers through the screens: the form, the drawn code, the keys and
    // (with a picture) the profile picture, up to the conversation list.
    void onboard(MessengerProcess& messenger, const QString& username, const QString& picture = {})
    {
        ASSERT_TRUE(messenger.click(QStringLiteral("Don't have an account? Create Account")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Create Account")));
        ASSERT_TRUE(messenger.type(QStringLiteral("Username"), username));
        ASSERT_TRUE(messenger.type(QStringLiteral("Password"), kPassword));
        ASSERT_TRUE(messenger.click(QStringLiteral("Create Account")));

        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Enter Code"))) << messenger.output().toStdString();
        const QString code = messenger.property(QStringLiteral("Verification"), QStringLiteral("currentCodeForTesting"));
        ASSERT_FALSE(code.isEmpty());
        ASSERT_TRUE(messenger.type(QStringLiteral("Enter Code"), code));
        ASSERT_TRUE(messenger.click(QStringLiteral("Verify")));

        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Key setup"))) << messenger.visibleNames().join(", ").toStdString();
        if (messenger.waitForControl(QStringLiteral("Generate Encryption Keys"), std::chrono::seconds(2)))
            ASSERT_TRUE(messenger.click(QStringLiteral("Generate Encryption Keys")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Continue"))) << messenger.output().toStdString();
        ASSERT_TRUE(messenger.click(QStringLiteral("Continue")));

        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Profile setup"))) << messenger.output().toStdString();
        if (!picture.isEmpty()) {
            ASSERT_TRUE(messenger.click(QStringLiteral("image_picker")));
            ASSERT_TRUE(messenger.waitForControl(QStringLiteral("choose_from_gallery_entry")));
            ASSERT_TRUE(messenger.click(QStringLiteral("choose_from_gallery_entry")))
                << messenger.visibleNames().join(", ").toStdString();
            ASSERT_TRUE(messenger.waitForControl(QStringLiteral("fileNameEdit"))) << messenger.visibleNames().join(", ").toStdString();
            ASSERT_TRUE(messenger.type(QStringLiteral("fileNameEdit"), picture));
            ASSERT_TRUE(messenger.pressKey(QStringLiteral("fileNameEdit"), QStringLiteral("Return")));
            ASSERT_TRUE(waitUntil([&] { return !messenger.waitForControl(QStringLiteral("fileNameEdit"), std::chrono::milliseconds(1)); }));
        }
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Next")));
        ASSERT_TRUE(messenger.click(QStringLiteral("Next")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Search conversations"), std::chrono::seconds(60)))
            << messenger.visibleNames().join(", ").toStdString();
    }

    void signOut(MessengerProcess& messenger)
    {
        ASSERT_TRUE(messenger.trigger(QStringLiteral("Settings")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Sign Out")));
        ASSERT_TRUE(messenger.click(QStringLiteral("Sign Out")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Are you sure you want to sign out?")));
        ASSERT_TRUE(messenger.click(QStringLiteral("sign_out_confirm")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Sign In"))) << messenger.visibleNames().join(", ").toStdString();
    }

    void signIn(MessengerProcess& messenger, const QString& username)
    {
        ASSERT_TRUE(messenger.type(QStringLiteral("Username"), username));
        ASSERT_TRUE(messenger.type(QStringLiteral("Password"), kPassword));
        ASSERT_TRUE(messenger.click(QStringLiteral("Sign In")));
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Search conversations"), std::chrono::seconds(60)))
            << messenger.visibleNames().join(", ").toStdString();
    }

    static bool anyRowContains(const QStringList& rows, const QString& text)
    {
        return std::any_of(rows.begin(), rows.end(), [&](const QString& row) { return row.contains(text); });
    }

    static inline const QString kPassword = QStringLiteral("Str0ng!Passw0rd#");
    LocalBackendProcess m_backend;
};

TEST_F(MessengerUiTest, UnknownAccountShowsTheSignInErrorAndStaysOnTheForm)
{
    MessengerProcess messenger;
    startMessenger(messenger);
    ASSERT_TRUE(messenger.type(QStringLiteral("Username"), newUsername()));
    ASSERT_TRUE(messenger.type(QStringLiteral("Password"), QStringLiteral("Wrong!Passw0rd")));
    ASSERT_TRUE(messenger.click(QStringLiteral("Sign In")));
    ASSERT_TRUE(messenger.waitForControl(QStringLiteral("error_banner"))) << messenger.output().toStdString();
    EXPECT_FALSE(messenger.text(QStringLiteral("error_banner")).isEmpty());
    EXPECT_TRUE(messenger.waitForControl(QStringLiteral("Sign In")));
    messenger.grab(artifactsDir() + QStringLiteral("/process_sign_in_error_light.png"));
}

TEST_F(MessengerUiTest, WithoutAKeychainTheWindowShowsWhyTheStartFailed)
{
    MessengerProcess messenger;
    messenger.setEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    messenger.setEnvironment(QStringLiteral("DISPLAY"), QString());
    ASSERT_TRUE(messenger.start(m_backend.url(), m_backend.anonKey())) << messenger.errorText().toStdString();
    ASSERT_TRUE(messenger.waitForControl(QStringLiteral("startup_failure"))) << messenger.output().toStdString();
    const QString text = messenger.text(QStringLiteral("startup_failure"));
    EXPECT_TRUE(text.startsWith(QStringLiteral("yorv messenger could not start."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Secure storage unavailable"))) << text.toStdString();
    EXPECT_FALSE(messenger.waitForControl(QStringLiteral("Sign In"), std::chrono::milliseconds(500)));
    EXPECT_TRUE(messenger.isRunning());
}

TEST_F(MessengerUiTest, TwoUsersRegisterWithKeysAndPictureSignOutAndSignInAgain)
{
    QTemporaryDir pictures;
    QImage picture(320, 240, QImage::Format_RGB32);
    picture.fill(QColor(0x2e, 0x7d, 0x32));
    const QString picturePath = pictures.filePath(QStringLiteral("me.png"));
    ASSERT_TRUE(picture.save(picturePath));

    struct Account {
        QString scheme;
        QString username;
    };
    for (const Account& account : {Account{QStringLiteral("light"), newUsername()}, Account{QStringLiteral("dark"), newUsername()}}) {
        MessengerProcess messenger;
        ASSERT_NO_FATAL_FAILURE(startMessenger(messenger, account.scheme));
        ASSERT_NO_FATAL_FAILURE(onboard(messenger, account.username, picturePath));
        messenger.grab(artifactsDir() + QStringLiteral("/process_home_after_onboarding_%1.png").arg(account.scheme));
        ASSERT_NO_FATAL_FAILURE(signOut(messenger));
        ASSERT_NO_FATAL_FAILURE(signIn(messenger, account.username));
    }
}

TEST_F(MessengerUiTest, AMessageFoundByUserNameArrivesUnreadAndTheSenderSeesItRead)
{
    MessengerProcess alice;
    MessengerProcess bob;
    ASSERT_NO_FATAL_FAILURE(startMessenger(alice, QStringLiteral("light")));
    ASSERT_NO_FATAL_FAILURE(startMessenger(bob, QStringLiteral("dark")));
    const QString aliceName = newUsername();
    const QString bobName = newUsername();
    ASSERT_NO_FATAL_FAILURE(onboard(alice, aliceName));
    ASSERT_NO_FATAL_FAILURE(onboard(bob, bobName));

    ASSERT_TRUE(alice.click(QStringLiteral("New chat")));
    ASSERT_TRUE(alice.waitForControl(QStringLiteral("Search users")));
    ASSERT_TRUE(alice.type(QStringLiteral("Search users"), bobName));
    ASSERT_TRUE(waitUntil([&] { return anyRowContains(alice.rows(QStringLiteral("Users found")), bobName); }))
        << alice.output().toStdString();
    ASSERT_TRUE(alice.activateRow(QStringLiteral("Users found"), 0));
    ASSERT_TRUE(alice.waitForControl(QStringLiteral("Message"))) << alice.visibleNames().join(", ").toStdString();
    const QString text = QStringLiteral("Hello from the other window 👋");
    ASSERT_TRUE(alice.type(QStringLiteral("Message"), text));
    ASSERT_TRUE(alice.waitForText(QStringLiteral("Message"), text));
    ASSERT_TRUE(alice.click(QStringLiteral("Send message")));
    ASSERT_TRUE(waitUntil([&] { return anyRowContains(alice.rows(QStringLiteral("Messages")), text); }))
        << alice.visibleNames().join(", ").toStdString() << "\nrows: " << alice.rows(QStringLiteral("Messages")).join(" | ").toStdString()
        << "\ncomposer: " << alice.text(QStringLiteral("Message")).toStdString();

    // Bob's list shows the preview and one unread message.
    ASSERT_TRUE(waitUntil([&] { return anyRowContains(bob.rows(QStringLiteral("Conversations")), text); }, std::chrono::seconds(60)))
        << bob.rows(QStringLiteral("Conversations")).join(" | ").toStdString();
    const QString row = bob.rows(QStringLiteral("Conversations")).value(0);
    EXPECT_TRUE(row.contains(QStringLiteral("1 unread"))) << row.toStdString();
    bob.grab(artifactsDir() + QStringLiteral("/process_list_unread_dark.png"));

    ASSERT_TRUE(bob.activateRow(QStringLiteral("Conversations"), 0));
    ASSERT_TRUE(waitUntil([&] { return anyRowContains(bob.rows(QStringLiteral("Messages")), text); }));
    ASSERT_TRUE(waitUntil([&] { return anyRowContains(alice.rows(QStringLiteral("Messages")), QStringLiteral(", read")); },
                          std::chrono::seconds(60)))
        << alice.rows(QStringLiteral("Messages")).join(" | ").toStdString();
    alice.grab(artifactsDir() + QStringLiteral("/process_conversation_read_light.png"));
    bob.grab(artifactsDir() + QStringLiteral("/process_conversation_dark.png"));
}

} // namespace
