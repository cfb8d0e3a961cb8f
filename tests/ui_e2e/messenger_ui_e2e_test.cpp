#include "tests/ui_e2e/messenger_ui_fixture.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

using namespace messenger_ui_test;

TEST_F(MessengerUiTest, UnknownAccountShowsTheSignInErrorAndStaysOnTheForm)
{
    MessengerProcess messenger;
    startMessenger(messenger);
    ASSERT_TRUE(messenger.type(QStringLiteral("Username"), newUsername()));
    ASSERT_TRUE(messenger.type(QStringLiteral("Password"), QStringLiteral("Wrong!Passw0rd")));
    ASSERT_TRUE(messenger.click(QStringLiteral("Sign In")));
    // The banner goes after 5 s, less than a busy machine may take to answer
    // a look: it is read from what the window showed.
    QStringList banners;
    ASSERT_TRUE(waitUntil([&] { return !(banners = messenger.shown(QStringLiteral("error_banner"))).isEmpty(); }))
        << messenger.output().toStdString();
    EXPECT_EQ(banners.size(), 1) << banners.join(" | ").toStdString();
    EXPECT_FALSE(banners.first().isEmpty());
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
    // The media libraries load on first use: none at the main window.
    EXPECT_EQ(yorv::test::mappedMediaLibraries(bob), QStringList()) << bob.mappedLibraries().join(' ').toStdString();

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
    // Nor after a text conversation, on either side.
    EXPECT_EQ(yorv::test::mappedMediaLibraries(alice), QStringList());
    EXPECT_EQ(yorv::test::mappedMediaLibraries(bob), QStringList());
}

} // namespace
