// The real program on a session bus of the test's own whose keyring is
// left locked: the window says so and waits, nothing is received or
// acknowledged meanwhile, and once the keyring is unlocked the program goes
// on by itself, still signed in, without a restart. On a bus without any
// keychain the window says none is running.

#include "tests/e2e/e2e_peer_process.h"
#include "tests/notifications/notification_bus.h"
#include "tests/support/artifacts.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/messenger_process.h"
#include "tests/support/wait.h"
#include "tests/support/window_steps.h"
#include "tests/support/stored_preference.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

using yorv::test::artifactsDir;
using yorv::test::E2ePeer;
using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::PrivateSessionBus;
using yorv::test::waitUntil;

// The waiting view's name, shared by checks that it appears and checks that it is gone. A misspelt
// name in a "gone" check would pass unnoticed, so both kinds use this one constant.
const QString kWaitView = QStringLiteral("keychain_wait");

// Id128 writes the UUID as bare hex digits without braces or dashes, so "bob" becomes a name of 13
// characters such as bob3f9c01a2de.
QString newUsername(const QString& prefix)
{
    return prefix + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

// Reads from the program's data folder, not from its window, so it shows what was really stored.
QString preference(const MessengerProcess& messenger, const QString& key)
{
    return yorv::test::storedPreference(messenger.dataHome(), key);
}

// The peer answers with "remote " and a JSON object. That prefix is 7 characters, so mid(7) leaves
// the JSON: remote {"status":"sent"} gives sent. Text that does not parse, or an object without a
// status, gives an empty string.
QString backendStatus(E2ePeer& peer, const QString& messageId)
{
    const QString answer = peer.command(QStringLiteral("remote ") + messageId, QStringLiteral("remote "));
    return QJsonDocument::fromJson(answer.mid(7).toUtf8()).object().value(QStringLiteral("status")).toString();
}

// One look at the names present now, without waiting. Where absence is checked, first wait for
// something that proves the window has settled.
bool isShown(MessengerProcess& messenger, const QString& name)
{
    return messenger.visibleNames().contains(name);
}

// Each test gets its own backend, bus and folder. The programs and peers are locals of the test
// bodies, so they are gone before the backend and the bus they talk to.
class KeychainProcessTest : public ::testing::Test {
protected:
    // The bus starts without a keyring, because whether there is one, and whether it is locked, is
    // what the tests vary.
    void SetUp() override
    {
        ASSERT_TRUE(m_backend.start()) << m_backend.errorText().toStdString();
        ASSERT_TRUE(m_bus.start()) << m_bus.errorText().toStdString();
    }

    LocalBackendProcess m_backend;
    PrivateSessionBus m_bus;
    QTemporaryDir m_dirs;
};

// The account must be made while the keyring is open. Only then can the second run show that a
// locked keyring delays a signed-in user instead of signing them out.
TEST_F(KeychainProcessTest, ALockedKeyringHoldsTheStartAndUnlockingItLetsTheProgramGoOnWithoutARestart)
{
    ASSERT_TRUE(m_bus.startKeyring()) << m_bus.errorText().toStdString();
    const QString bobName = newUsername(QStringLiteral("bob"));
    E2ePeer bob(bobName, m_dirs.filePath(QStringLiteral("bob")));
    ASSERT_TRUE(bob.start(m_backend.url(), m_backend.anonKey())) << bob.log().right(4000).toStdString();
    MessengerProcess ann;
    // Set before the start, since a process receives its environment when it is launched. It leads
    // the program to the test's bus instead of the desktop's own.
    ann.setEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    ASSERT_TRUE(ann.start(m_backend.url(), m_backend.anonKey())) << ann.errorText().toStdString();
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Sign In"))) << ann.output().toStdString();
    ASSERT_NO_FATAL_FAILURE(yorv::test::onboardThroughWindow(ann, newUsername(QStringLiteral("ann"))));
    ASSERT_NO_FATAL_FAILURE(yorv::test::startConversationThroughWindow(ann, bobName, QStringLiteral("hi")));
    // Bob needs this id to name the conversation, and the end of the test compares it with the id
    // stored after unlocking.
    const QString annId = preference(ann, QStringLiteral("current_user_id"));
    ASSERT_FALSE(annId.isEmpty());
    const QString conversation = bob.command(QStringLiteral("conv ") + annId, QStringLiteral("conv ")).mid(5).trimmed();
    ASSERT_FALSE(conversation.isEmpty()) << bob.log().right(4000).toStdString();
    // Stopped before the keyring goes, so that the next start is the one that meets it locked.
    ann.stop();

    // The session starts again with its keyring left locked.
    m_bus.stopKeyring();
    ASSERT_TRUE(m_bus.startKeyring(PrivateSessionBus::KeyringStart::locked)) << m_bus.errorText().toStdString();
    // Sent while the program is not running, so the message is already waiting at the backend when
    // the locked start begins.
    const QString answer = bob.command(QStringLiteral("send %1 while locked").arg(conversation), QStringLiteral("sent "));
    ASSERT_TRUE(answer.endsWith(QStringLiteral("true"))) << answer.toStdString();
    // The second field of the answer is the id: "sent 42 true" would give 42.
    const QString messageId = answer.section(u' ', 1, 1);

    ASSERT_TRUE(ann.start(m_backend.url(), m_backend.anonKey(), QStringLiteral("dark"))) << ann.errorText().toStdString();
    ASSERT_TRUE(ann.waitForControl(kWaitView, std::chrono::seconds(60)))
        << ann.visibleNames().join(", ").toStdString() << ann.output().right(6000).toStdString();
    const QString said = ann.text(kWaitView);
    EXPECT_TRUE(said.startsWith(QStringLiteral("Unlock your keychain"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("the keychain is locked"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("Checking again in"))) << said.toStdString();
    EXPECT_TRUE(isShown(ann, QStringLiteral("Check the keychain again")));
    EXPECT_TRUE(ann.grab(artifactsDir() + QStringLiteral("/process_keychain_locked_dark.png")));
    // It looks again by itself, and finds it locked still.
    ASSERT_TRUE(waitUntil([&] { return ann.text(kWaitView).contains(QStringLiteral("in 4 s")); }, std::chrono::seconds(30)))
        << ann.text(kWaitView).toStdString();
    // Neither screen may show: the list would mean the lock was passed over, and the sign-in
    // screen that the account was taken for missing.
    EXPECT_FALSE(isShown(ann, QStringLiteral("Sign In")));
    EXPECT_FALSE(isShown(ann, QStringLiteral("Search conversations")));
    // Must be read before unlocking. A status still at "sent" shows that the waiting program has
    // not acknowledged the message.
    EXPECT_EQ(backendStatus(bob, messageId), QStringLiteral("sent"));

    // Unlocked from the desktop: the same run goes on, signed in.
    ASSERT_TRUE(m_bus.unlockKeyring()) << m_bus.errorText().toStdString();
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Search conversations"), std::chrono::seconds(60)))
        << ann.visibleNames().join(", ").toStdString() << ann.output().right(6000).toStdString();
    EXPECT_FALSE(ann.waitForControl(kWaitView, std::chrono::milliseconds(1)));
    EXPECT_FALSE(isShown(ann, QStringLiteral("Sign In")));
    EXPECT_TRUE(ann.isRunning());
    // The list can appear before the message is fetched, so the status is polled. Delivered or
    // read would both do here.
    EXPECT_TRUE(waitUntil([&] { return backendStatus(bob, messageId) != QLatin1String("sent"); }, std::chrono::seconds(60)))
        << ann.output().right(6000).toStdString();
    EXPECT_EQ(preference(ann, QStringLiteral("current_user_id")), annId);
    ann.grab(artifactsDir() + QStringLiteral("/process_keychain_unlocked_dark.png"));
}

// No keyring is started on the bus, so there is nothing to unlock and waiting could not help. The
// program must report a failure instead of the waiting view.
TEST_F(KeychainProcessTest, WithoutAKeychainServiceTheWindowSaysNoneIsRunning)
{
    MessengerProcess ann;
    ann.setEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    ASSERT_TRUE(ann.start(m_backend.url(), m_backend.anonKey())) << ann.errorText().toStdString();
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("startup_failure"))) << ann.output().toStdString();
    const QString text = ann.text(QStringLiteral("startup_failure"));
    EXPECT_TRUE(text.contains(QStringLiteral("No keychain service is running"))) << text.toStdString();
    // The failure text is already on screen, so a single look is enough to show that the waiting
    // view is not.
    EXPECT_FALSE(ann.waitForControl(kWaitView, std::chrono::milliseconds(1)));
    EXPECT_FALSE(isShown(ann, QStringLiteral("Sign In")));
    ann.grab(artifactsDir() + QStringLiteral("/process_no_keychain_light.png"));
}

} // namespace
