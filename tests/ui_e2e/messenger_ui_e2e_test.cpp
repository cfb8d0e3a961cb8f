#include "tests/support/local_backend_process.h"
#include "tests/support/messenger_process.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::waitUntil;

QString artifactsDir()
{
    QString dir = qEnvironmentVariable("YORV_TEST_ARTIFACTS");
    if (dir.isEmpty())
        dir = QStringLiteral(YORV_BUILD_DIR "/tests/artifacts");
    QDir().mkpath(dir);
    return dir;
}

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
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Sign In"))) << messenger.output().toStdString();
    }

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

} // namespace
