#include "screens/home/home_widgets.h"
#include "screens/home/page_navigator.h"
#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_tile.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include "backend/supabase_client.h"
#include "tests/app/screens_home/home_fixture.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/test_client.h"

#include <QDialog>
#include <QJsonObject>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

using yorv::backend::SupabaseClient;
using yorv::test::HomeFixture;
using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

QCoro::Task<void> signUpAs(QJsonObject metadata)
{
    SupabaseClient& client = SupabaseClient::instance();
    const QString email = metadata.value(QStringLiteral("username")).toString() + QStringLiteral("@chat.example");
    const QString password = QStringLiteral("Secret-pass-123");
    auto session = co_await client.auth().signUp(email, password, metadata);
    if (!session.ok())
        throw std::runtime_error(session.error().toString().toStdString());
}

class SettingsScreenTest : public HomeFixture {
protected:
    void TearDown() override
    {
        HomeFixture::TearDown();
        auth.reset();
        SupabaseClient::shutdown();
        backend.stop();
    }

    void closeOwned() override
    {
        navigator.reset();
        screen.reset();
    }

    // A signed-in account on a real backend and the account state over it.
    void signIn(QJsonObject metadata)
    {
        ASSERT_TRUE(backend.start()) << backend.errorText().toStdString();
        yorv::test::initializeTestClient(backend.url(), backend.anonKey(), nullptr, std::chrono::milliseconds(3000));
        runTask(signUpAs(metadata));
        auth = std::make_unique<YorvAuthProvider>(std::make_shared<YorvAuthService>());
        ASSERT_TRUE(auth->isAuthenticated());
    }

    void open()
    {
        screen = std::make_unique<SettingsScreen>(nullptr, auth.get());
        screen->resize(480, 640);
        screen->show();
    }

    // The settings page over a first page, as in a narrow window.
    void openAsPage()
    {
        navigator = std::make_unique<PageNavigator>(std::make_unique<QWidget>());
        navigator->resize(480, 640);
        navigator->show();
        auto page = std::make_unique<SettingsScreen>(nullptr, auth.get());
        pageScreen = page.get();
        navigator->push(std::move(page));
    }

    template <typename T>
    static T* find(QWidget* context, const char* name)
    {
        return context->window()->findChild<T*>(QString::fromLatin1(name));
    }

    void clickRadio(QDialog* dialog, const char* name)
    {
        auto* radio = dialog->findChild<QRadioButton*>(QString::fromLatin1(name));
        ASSERT_NE(radio, nullptr);
        radio->click();
    }

    yorv::test::LocalBackendProcess backend;
    std::unique_ptr<YorvAuthProvider> auth;
    std::unique_ptr<SettingsScreen> screen;
    std::unique_ptr<PageNavigator> navigator;
    SettingsScreen* pageScreen = nullptr;
};

TEST_F(SettingsScreenTest, CardWithoutAnAccountAndThemeChoice)
{
    open();
    EXPECT_EQ(screen->cardTitle(), QStringLiteral("Unknown User"));
    EXPECT_EQ(screen->cardSubtitle(), QStringLiteral("@unknown"));
    EXPECT_EQ(screen->findChild<IconButton*>(QStringLiteral("settings_edit_profile")), nullptr);
    EXPECT_EQ(screen->themeSubtitle(), QStringLiteral("System Default"));

    QDialog* dialog = screen->_showThemeDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->findChild<QRadioButton*>(QStringLiteral("theme_system"))->isChecked());
    QPointer<QDialog> watched(dialog);
    clickRadio(dialog, "theme_dark");
    EXPECT_FALSE(watched && watched->isVisible());
    EXPECT_EQ(screen->themeSubtitle(), QStringLiteral("Dark"));
    ASSERT_TRUE(waitUntil([&] { return preferences->getString(QStringLiteral("theme_mode")) == QStringLiteral("dark"); }));

    dialog = screen->_showThemeDialog();
    EXPECT_TRUE(dialog->findChild<QRadioButton*>(QStringLiteral("theme_dark"))->isChecked());
    clickRadio(dialog, "theme_light");
    EXPECT_EQ(screen->themeSubtitle(), QStringLiteral("Light"));

    // Escape leaves the mode as it was.
    dialog = screen->_showThemeDialog();
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_EQ(screen->themeSubtitle(), QStringLiteral("Light"));

    QDialog* about = screen->_showAboutDialog();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), QStringLiteral("About"));
    QPointer<QDialog> aboutWatched(about);
    about->findChild<QPushButton*>(QStringLiteral("about_close"))->click();
    EXPECT_FALSE(aboutWatched && aboutWatched->isVisible());
}

TEST_F(SettingsScreenTest, CardTitleFallsBackToTheUserName)
{
    signIn(QJsonObject{{QStringLiteral("username"), QStringLiteral("zoe")}});
    open();
    EXPECT_EQ(screen->cardTitle(), QStringLiteral("zoe"));
    EXPECT_EQ(screen->cardSubtitle(), QStringLiteral("@zoe"));
}

TEST_F(SettingsScreenTest, CancellingTheConfirmationChangesNothing)
{
    signIn(QJsonObject{{QStringLiteral("username"), QStringLiteral("yara")}, {QStringLiteral("name"), QStringLiteral("Yara")}});
    open();
    EXPECT_EQ(screen->cardTitle(), QStringLiteral("Yara"));
    QDialog* confirm = screen->_showSignOutDialog();
    EXPECT_EQ(confirm->windowTitle(), QStringLiteral("Sign Out"));
    QSignalSpy finished(screen.get(), &SettingsScreen::signOutFinished);
    confirm->findChild<QPushButton*>(QStringLiteral("sign_out_cancel"))->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_EQ(find<QDialog>(screen.get(), "signing_out_dialog"), nullptr);
}

TEST_F(SettingsScreenTest, AFailedSignOutIsReportedAsFailed)
{
    signIn(QJsonObject{{QStringLiteral("username"), QStringLiteral("xavi")}});
    open();
    backend.stop();
    QSignalSpy finished(screen.get(), &SettingsScreen::signOutFinished);
    QDialog* confirm = screen->_showSignOutDialog();
    confirm->findChild<QPushButton*>(QStringLiteral("sign_out_confirm"))->click();
    ASSERT_NE(find<QDialog>(screen.get(), "signing_out_dialog"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_FALSE(finished.first().at(0).toBool());
    EXPECT_TRUE(auth->isAuthenticated());
    SnackBar* snack = SnackBar::current(screen.get());
    ASSERT_NE(snack, nullptr);
    EXPECT_EQ(snack->text(), QStringLiteral("Sign out failed: Failed to sign out"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(find<QDialog>(screen.get(), "signing_out_dialog"), nullptr);
}

TEST_F(SettingsScreenTest, ASignOutReturnsToTheFirstPage)
{
    signIn(QJsonObject{{QStringLiteral("username"), QStringLiteral("walt")}});
    openAsPage();
    ASSERT_EQ(navigator->depth(), 2);
    QSignalSpy finished(pageScreen, &SettingsScreen::signOutFinished);
    runTask(pageScreen->signOut());
    ASSERT_EQ(finished.count(), 1);
    EXPECT_TRUE(finished.first().at(0).toBool());
    EXPECT_FALSE(auth->isAuthenticated());
    EXPECT_EQ(navigator->depth(), 1);
}

TEST_F(SettingsScreenTest, Screenshot)
{
    signIn(QJsonObject{{QStringLiteral("username"), QStringLiteral("valentina")},
                       {QStringLiteral("name"), QStringLiteral("Valentina Rossi")}});
    open();
    saveBothThemes(screen.get(), QStringLiteral("settings"));
}

} // namespace
