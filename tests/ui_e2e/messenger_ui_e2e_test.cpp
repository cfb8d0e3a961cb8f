/*
 * Takes the messenger program through registration, sign-in, sign-out and a first text
 * conversation, and checks what its window shows on the way. The fixture supplies the backend and
 * the user's steps, and the tests call them in the order a user would: start, onboard, then sign
 * out or open a chat. One test runs another in a child process that registers an account and fails
 * on purpose, then reads the log kept from it. Conditions are polled with a time limit, so a slow
 * machine delays a test before it fails it.
 */
#include "tests/ui_e2e/messenger_ui_fixture.h"

#include "tests/support/direct_database.h"
#include "tests/support/helper_process.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

using namespace messenger_ui_test;

// A test that registers through the window of the program and then fails,
// run by the helper below in a process of its own against the backend the
// caller names.
class RegistersAndThenFails : public ::testing::Test {
public:
    // Written out by hand, because a TEST macro would register the test in the ordinary run as
    // well. The helper below registers it instead, and the three environment variables come from
    // the parent test.
    void TestBody() override
    {
        MessengerProcess messenger;
        ASSERT_TRUE(messenger.start(qEnvironmentVariable("YORV_CHILD_BACKEND_URL"), qEnvironmentVariable("YORV_CHILD_ANON_KEY")))
            << messenger.errorText().toStdString();
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Sign In")));
        ASSERT_NO_FATAL_FAILURE(yorv::test::onboardThroughWindow(messenger, qEnvironmentVariable("YORV_CHILD_USERNAME")));
        // Recorded while messenger is still in scope, so the test already counts as failed when
        // that object is destroyed.
        ADD_FAILURE() << "failing on purpose, after the registration";
    }
};

// Registers the test at run time, then gives gtest a command line whose filter selects it alone.
// The result of RUN_ALL_TESTS is returned, and the parent expects to see it as the exit code.
YORV_TEST_HELPER(runATestThatFails, "messenger-test-that-fails")
{
    ::testing::RegisterTest("FailingChild", "RegistersAndThenFails", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> RegistersAndThenFails* { return new RegistersAndThenFails; });
    int argc = 2;
    char program[] = "child";
    char filter[] = "--gtest_filter=FailingChild.*";
    // gtest may rearrange the arguments it is given, hence writable arrays and not string
    // literals. The closing null pointer follows the convention of main and is not counted in
    // argc.
    char* argv[] = {program, filter, nullptr};
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Starts the helper as a child, lets it fail, and examines the log it leaves: first that it covers
// the whole registration, then that no secret of the account or the backend is in it.
TEST_F(MessengerUiTest, AFailedTestKeepsTheProgramsWholeLogNamedAfterItWithNoSecretInIt)
{
    QTemporaryDir artifacts;
    const QString username = newUsername();
    QProcessEnvironment environment;
    // A folder of its own keeps the child's intended failure out of this run's artifacts and lets
    // the log be found by its exact name.
    environment.insert(QStringLiteral("YORV_TEST_ARTIFACTS"), artifacts.path());
    environment.insert(QStringLiteral("YORV_CHILD_BACKEND_URL"), m_backend.url());
    environment.insert(QStringLiteral("YORV_CHILD_ANON_KEY"), m_backend.anonKey());
    environment.insert(QStringLiteral("YORV_CHILD_USERNAME"), username);
    const std::unique_ptr<QProcess> child = yorv::test::startHelper(QStringLiteral("messenger-test-that-fails"), environment);
    ASSERT_TRUE(child->waitForStarted(30000));
    // Four minutes, since the child has to start a program and go through the whole registration.
    ASSERT_TRUE(child->waitForFinished(240000));
    // An exit code has meaning only after a normal exit, so a crash is ruled out first.
    EXPECT_EQ(child->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child->exitCode(), 1);  // the test failed, as it meant to

    // The first two parts are the suite and test names that the helper registered.
    QFile kept(artifacts.filePath(QStringLiteral("FailingChild.RegistersAndThenFails.messenger-1.log")));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << QDir(artifacts.path()).entryList(QDir::Files).join(", ").toStdString();
    const QString log = QString::fromUtf8(kept.readAll());
    // The whole run: from the start to the end of the registration.
    EXPECT_TRUE(log.contains(QStringLiteral("Registration successful"))) << log.right(3000).toStdString();
    // Finding the user name shows that the log belongs to this registration and does record its
    // details, which gives weight to the secrets being absent.
    EXPECT_TRUE(log.contains(username)) << log.right(3000).toStdString();

    // What the account's session was made of appears nowhere in it: the
    // password, the project's keys, and every token the backend issued
    // (the access tokens are JWTs, whose text starts so).
    QStringList secrets{kPassword, m_backend.anonKey(), m_backend.serviceKey(), QStringLiteral("eyJ")};
    // The test does not see the refresh tokens pass by, so they are read straight from the
    // backend's database.
    yorv::test::DirectDatabase backendStore(m_backend.databasePath());
    const QStringList refreshTokens = backendStore.column("SELECT token FROM auth_refresh_tokens");
    // With no token stored, the search below would say nothing about tokens.
    ASSERT_FALSE(refreshTokens.isEmpty());
    secrets += refreshTokens;
    for (const QString& secret : secrets) {
        // indexOf finds an empty string at position 0, so an empty secret would look like a leak.
        // This reports the real cause.
        ASSERT_FALSE(secret.isEmpty());
        const qsizetype at = log.indexOf(secret);
        // The excerpt begins 200 characters before the match and is 400 long: a match at 1000
        // shows 800 to 1199, and one at 50 starts at 0 instead of -150.
        EXPECT_LT(at, 0) << "a secret in the kept log, at: " << log.mid(std::max<qsizetype>(at - 200, 0), 400).toStdString();
    }
}

TEST_F(MessengerUiTest, UnknownAccountShowsTheSignInErrorAndStaysOnTheForm)
{
    MessengerProcess messenger;
    startMessenger(messenger);
    // A freshly made name that was not registered, so the sign-in has to be refused.
    ASSERT_TRUE(messenger.type(QStringLiteral("Username"), newUsername()));
    ASSERT_TRUE(messenger.type(QStringLiteral("Password"), QStringLiteral("Wrong!Passw0rd")));
    ASSERT_TRUE(messenger.click(QStringLiteral("Sign In")));
    // The banner goes after 5 s, less than a busy machine may take to answer
    // a look: it is read from what the window showed.
    QStringList banners;
    // The assignment inside the condition keeps the reading that ended the wait, and the checks
    // below use it without asking the window again.
    ASSERT_TRUE(waitUntil([&] { return !(banners = messenger.shown(QStringLiteral("error_banner"))).isEmpty(); }))
        << messenger.output().toStdString();
    // One attempt must bring up one banner, not a repeated one.
    EXPECT_EQ(banners.size(), 1) << banners.join(" | ").toStdString();
    EXPECT_FALSE(banners.first().isEmpty());
    EXPECT_TRUE(messenger.waitForControl(QStringLiteral("Sign In")));
    messenger.grab(artifactsDir() + QStringLiteral("/process_sign_in_error_light.png"));
}

TEST_F(MessengerUiTest, WithoutAKeychainTheWindowShowsWhyTheStartFailed)
{
    MessengerProcess messenger;
    // The socket path does not exist, so connecting to the session bus fails. Both variables have
    // to be set before the program is launched.
    messenger.setEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    messenger.setEnvironment(QStringLiteral("DISPLAY"), QString());
    // Started directly, because startMessenger() waits for the sign-in form, which must not appear
    // here.
    ASSERT_TRUE(messenger.start(m_backend.url(), m_backend.anonKey())) << messenger.errorText().toStdString();
    ASSERT_TRUE(messenger.waitForControl(QStringLiteral("startup_failure"))) << messenger.output().toStdString();
    const QString text = messenger.text(QStringLiteral("startup_failure"));
    EXPECT_TRUE(text.startsWith(QStringLiteral("yorv messenger could not start."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Secure storage unavailable"))) << text.toStdString();
    // The failure screen is already up, so a short wait will do; when the test passes, this wait
    // runs its full length.
    EXPECT_FALSE(messenger.waitForControl(QStringLiteral("Sign In"), std::chrono::milliseconds(500)));
    // The program has to stay open for the user to read the reason.
    EXPECT_TRUE(messenger.isRunning());
}

// Runs the account cycle once in each colour scheme, with a new account each time on the same
// backend. Signing in after signing out shows that the account works without the session left by
// the registration.
TEST_F(MessengerUiTest, TwoUsersRegisterWithKeysAndPictureSignOutAndSignInAgain)
{
    QTemporaryDir pictures;
    QImage picture(320, 240, QImage::Format_RGB32);
    picture.fill(QColor(0x2e, 0x7d, 0x32));
    const QString picturePath = pictures.filePath(QStringLiteral("me.png"));
    // Written once before the loop, as both registrations pick the same file from disk.
    ASSERT_TRUE(picture.save(picturePath));

    struct Account {
        QString scheme;
        QString username;
    };
    for (const Account& account : {Account{QStringLiteral("light"), newUsername()}, Account{QStringLiteral("dark"), newUsername()}}) {
        // Declared inside the loop, so the first program's object is gone before the second
        // program starts.
        MessengerProcess messenger;
        ASSERT_NO_FATAL_FAILURE(startMessenger(messenger, account.scheme));
        ASSERT_NO_FATAL_FAILURE(onboard(messenger, account.username, picturePath));
        messenger.grab(artifactsDir() + QStringLiteral("/process_home_after_onboarding_%1.png").arg(account.scheme));
        ASSERT_NO_FATAL_FAILURE(signOut(messenger));
        ASSERT_NO_FATAL_FAILURE(signIn(messenger, account.username));
    }
}

// Follows one text from the user search to the read mark on the sender's side, with both programs
// running throughout.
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
    // The result must be listed before a row is activated. The name searched for is Bob's full
    // random one, which is why row 0 is taken as his.
    ASSERT_TRUE(waitUntil([&] { return anyRowContains(alice.rows(QStringLiteral("Users found")), bobName); }))
        << alice.output().toStdString();
    ASSERT_TRUE(alice.activateRow(QStringLiteral("Users found"), 0));
    ASSERT_TRUE(alice.waitForControl(QStringLiteral("Message"))) << alice.visibleNames().join(", ").toStdString();
    // The emoji takes two UTF-16 units in a QString, so the text also checks that such characters
    // pass through typing, sending and display unchanged.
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
    // Bob's account is new and has just this conversation, so it is the first row.
    const QString row = bob.rows(QStringLiteral("Conversations")).value(0);
    EXPECT_TRUE(row.contains(QStringLiteral("1 unread"))) << row.toStdString();
    bob.grab(artifactsDir() + QStringLiteral("/process_list_unread_dark.png"));

    // The unread count is checked and captured before this step, because opening the conversation
    // is what gets the message marked as read.
    ASSERT_TRUE(bob.activateRow(QStringLiteral("Conversations"), 0));
    ASSERT_TRUE(waitUntil([&] { return anyRowContains(bob.rows(QStringLiteral("Messages")), text); }));
    // The read mark has to travel back from Bob through the backend, hence the longer limit.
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
