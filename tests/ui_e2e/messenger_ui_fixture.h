#pragma once

#include "tests/support/artifacts.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/messenger_process.h"
#include "tests/support/wait.h"
#include "tests/support/window_steps.h"

#include <QImage>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>

namespace messenger_ui_test {

using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::waitUntil;

using yorv::test::anyRowContains;
using yorv::test::artifactsDir;

inline QString newUsername()
{
    return QStringLiteral("u") + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

// The local backend for one test, and the steps a user takes through the
// real program's window.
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
        yorv::test::onboardThroughWindow(messenger, username, picture);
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

    static inline const QString kPassword = yorv::test::kWindowPassword;
    LocalBackendProcess m_backend;
};

} // namespace messenger_ui_test
