/*
 * Gives the onboarding tests a closed world: a temporary folder, in-memory storage, preferences,
 * short query delays and, on request, a local backend with a signed-in account. Much of this is
 * process-wide state, so SetUp() installs it and TearDown() takes it out again. A test calls
 * startBackend(), then registerUser() if it needs an account, and puts its screen on show with
 * showInWindow() last, because a screen may keep a reference to m_auth. The free functions supply
 * a closed port and pictures with known content.
 */
#pragma once

#include "screens/auth/encryption_setup_screen.h"
#include "services/identity/secure_session_store.h"
#include "services/identity/supabase_query_service.h"
#include "theme/app_theme.h"
#include "theme/theme_providers.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include "backend/supabase_client.h"
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/in_memory_secure_storage.h"
#include "tests/support/artifacts.h"
#include "tests/support/build_paths.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/test_client.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QRadialGradient>
#include <QPainter>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace onboarding_test {

using yorv::backend::SupabaseClient;
using yorv::test::runTask;
using yorv::test::waitUntil;

using yorv::test::artifactsDir;

// A loopback port nobody listens on.
inline quint16 closedPort()
{
    // Listening on port 0 lets the system choose a free one. The number is read before close(),
    // since serverPort() gives 0 when the server is not listening.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// A picture of three bands: red left, green middle, blue right, so the
// centred square of a wide one is all green.
inline QString writeBandedPicture(const QString& path, int width, int height, const char* format = "PNG")
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::green);
    QPainter painter(&image);
    // For 600 by 400 the bands are 100 px wide, which leaves green from 100 to 499, just the
    // centred 400 px square. The width must not be less than the height; for a square picture the
    // band is 0 and the whole is green.
    const int band = (width - height) / 2;
    painter.fillRect(0, 0, band, height, Qt::red);
    painter.fillRect(width - band, 0, band, height, Qt::blue);
    // The painter has to finish before the image is saved. The format argument decides the
    // encoding, whatever the path ends in.
    painter.end();
    image.save(path, format);
    return path;
}

// Something like a photo: a warm ground with a lit face-like disc, wider
// than high.
inline QString writePortrait(const QString& path)
{
    QImage image(900, 600, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient ground(0, 0, 0, 600);
    ground.setColorAt(0, QColor(0x4A, 0x6F, 0xA5));
    ground.setColorAt(1, QColor(0xE8, 0xB0, 0x7A));
    painter.fillRect(image.rect(), ground);
    painter.setRenderHint(QPainter::Antialiasing);
    // The light is centred 20 px left of and above the disc's own centre, so the disc is brighter
    // at its upper left.
    QRadialGradient face(QPointF(430, 260), 170);
    face.setColorAt(0, QColor(0xFF, 0xE0, 0xBD));
    face.setColorAt(1, QColor(0xC6, 0x86, 0x42));
    painter.setBrush(face);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(450, 280), 150, 170);
    painter.setBrush(QColor(0x3B, 0x2A, 0x1E));
    // Centred on the lower edge, so only the upper half shows, from y = 450 down.
    painter.drawEllipse(QPointF(450, 600), 230, 150);
    painter.end();
    image.save(path, "JPEG", 90);
    return path;
}

// Temporary folders, in-memory secure storage, preferences, the light theme
// and (on demand) the local backend with a client and a sign-in state.
class OnboardingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        qApp->setProperty("yorvAssetsPath", yorv::test::buildDir() + QStringLiteral("/data"));
        // Points the program's folders into the temporary one, so a test does not touch the user's
        // own files.
        yorv::platform::AppFolders::setOverride(m_dir.path());
        m_storage = std::make_shared<yorv::plugins::InMemorySecureStorage>();
        m_preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath("preferences.json"));
        // Registered before a client or screen is made, so that whatever looks storage up finds
        // this test's fresh, empty one.
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::SecureStorage>(m_storage);
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::Preferences>(m_preferences);
        sharedPreferencesProvider().overrideWith(m_preferences);
        // Cuts the waits between repeated queries to a thousandth of the value TearDown()
        // restores.
        SupabaseQueryService::setDelayFactorForTesting(std::chrono::milliseconds(1));
        EncryptionSetupScreen::setRetryPauseUnitForTesting(std::chrono::milliseconds(2000));
        AppTheme::apply(AppTheme::lightTheme());
    }

    // The order matters: the window goes first, because its screen may refer to *m_auth, then the
    // sign-in state, and then the client it works through. The shared overrides are taken back
    // after their users are gone.
    void TearDown() override
    {
        m_window.reset();
        m_auth.reset();
        SupabaseClient::shutdown();
        SupabaseQueryService::setDelayFactorForTesting(std::chrono::milliseconds(1000));
        EncryptionSetupScreen::setRetryPauseUnitForTesting(std::chrono::milliseconds(2000));
        sharedPreferencesProvider().reset();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::SecureStorage>();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::Preferences>();
        yorv::platform::AppFolders::setOverride(QString());
        AppTheme::apply(AppTheme::lightTheme());
    }

    // The client comes first, since the sign-in state is built on it. Replacing m_auth leaves a
    // screen that still refers to the old one dangling, so call this before a screen is opened.
    void connectTo(const QString& url, const QString& anonKey)
    {
        yorv::test::initializeTestClient(url, anonKey, std::make_shared<SecureSessionStore>());
        m_auth = std::make_unique<YorvAuthProvider>(std::make_shared<YorvAuthService>());
    }

    // arguments: the backend's own ("--max-rows", "5").
    void startBackend(const QStringList& arguments = {})
    {
        ASSERT_TRUE(m_backend.start(arguments)) << m_backend.errorText().toStdString();
        connectTo(m_backend.url(), m_backend.anonKey());
    }

    // A new account, signed in through the process-wide client.
    QString registerUser(const QString& username)
    {
        YorvAuthService service;
        const auto result = runTask(service.registerWithUsername(username, QStringLiteral("secret12")));
        EXPECT_TRUE(result.success);
        // The provider from connectTo() was made before the sign-in; a new one is built now so
        // that it starts with the session in place. This too has to happen before a screen is
        // opened. Without a user the returned id is empty, and the EXPECT above has already marked
        // the test as failed.
        m_auth = std::make_unique<YorvAuthProvider>(std::make_shared<YorvAuthService>());
        EXPECT_TRUE(m_auth->isAuthenticated());
        return m_auth->currentUser() ? m_auth->currentUser()->id : QString();
    }

    // The screen inside a window of its own, as the gate would show it.
    template <typename Screen>
    Screen* showInWindow(std::unique_ptr<Screen> screen, QSize size = QSize(480, 720))
    {
        // A second call replaces the window and destroys the former screen with it, so pointers
        // from an earlier call are no longer valid.
        m_window = std::make_unique<QWidget>();
        m_window->resize(size);
        // Ownership passes from the unique_ptr to the Qt parent; keeping both would delete the
        // screen twice. The parent is set before show(), because a child added to a visible window
        // stays hidden until it is shown itself.
        Screen* raw = screen.release();
        raw->setParent(m_window.get());
        // Sized once, with no layout: the screen does not follow a later resize of the window.
        raw->setGeometry(m_window->rect());
        m_window->show();
        QApplication::processEvents();
        return raw;
    }

    // The widget in both themes, as <name>_light.png and <name>_dark.png.
    void saveBothThemes(QWidget* widget, const QString& name)
    {
        for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
            AppTheme::apply(AppTheme::themeFor(brightness));
            // Lets the widgets restyle before the grab. It also runs other pending events, so a
            // screen with work under way may move on while its pictures are taken.
            QApplication::processEvents();
            const QString suffix = brightness == Brightness::Light ? QStringLiteral("_light") : QStringLiteral("_dark");
            const QString path = artifactsDir() + QStringLiteral("/") + name + suffix + QStringLiteral(".png");
            EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
        }
        // Ends on light whatever theme was set before, so a test that needs dark has to apply it
        // again.
        AppTheme::apply(AppTheme::lightTheme());
        QApplication::processEvents();
    }

    QTemporaryDir m_dir;
    std::shared_ptr<yorv::plugins::InMemorySecureStorage> m_storage;
    std::shared_ptr<yorv::plugins::JsonPreferences> m_preferences;
    yorv::test::LocalBackendProcess m_backend;
    std::unique_ptr<YorvAuthProvider> m_auth;
    std::unique_ptr<QWidget> m_window;
};

} // namespace onboarding_test
