#pragma once

#include "tests/support/artifacts.h"
#include "tests/support/kept_logs.h"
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
    void SetUp() override
    {
        // Method, path and status of each request, kept with the programs'
        // logs when the test fails.
        m_backend.setLogRequests(true);
        ASSERT_TRUE(m_backend.start()) << m_backend.errorText().toStdString();
    }

    void TearDown() override
    {
        if (!HasFailure())
            return;
        const QString state = m_backend.isRunning() ? QStringLiteral("(still running)\n") : QStringLiteral("(no longer running)\n");
        yorv::test::keepForFailedTest(QStringLiteral(".backend.log"), state + m_backend.errorOutput(), "the local backend's requests");
    }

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
        // The sign-in form shows while the sign-out still clears the session,
        // its button busy; a user waits for the button to take a click.
        ASSERT_TRUE(messenger.waitForEnabledControl(QStringLiteral("Sign In"))) << messenger.visibleNames().join(", ").toStdString();
    }

    void signIn(MessengerProcess& messenger, const QString& username)
    {
        ASSERT_TRUE(messenger.type(QStringLiteral("Username"), username));
        ASSERT_TRUE(messenger.type(QStringLiteral("Password"), kPassword));
        ASSERT_TRUE(messenger.click(QStringLiteral("Sign In")));
        // A refusal's banner goes after 5 s: what the form showed is read
        // from its history.
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Search conversations"), std::chrono::seconds(60)))
            << messenger.visibleNames().join(", ").toStdString()
            << "\nbanners shown: " << messenger.shown(QStringLiteral("error_banner")).join(" | ").toStdString();
    }

    static inline const QString kPassword = yorv::test::kWindowPassword;
    LocalBackendProcess m_backend;
};

} // namespace messenger_ui_test
