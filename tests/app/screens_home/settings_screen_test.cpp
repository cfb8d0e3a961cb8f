/*
 * Exercises the settings screen through its widgets: the profile card, the theme and about
 * dialogs, signing out, and the geometry and contrast of what is drawn. Tests that need an account
 * call signIn(), which starts a server, signs up through the client and builds the auth provider
 * over the resulting session; the others run with no provider and no server. open() shows the
 * screen by itself, while openAsPage() puts it on a navigator so that leaving the page can be
 * observed. Layout and colour tests measure grabbed images, and they first wait until the drawing
 * has settled. The screen keeps a raw pointer to the provider, which therefore has to outlive it.
 */
#include "screens/home/home_widgets.h"
#include "screens/home/page_navigator.h"
#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_tile.h"
#include "widgets/modal_sheet.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include "backend/supabase_client.h"
#include "tests/app/screens_home/home_fixture.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/artifacts.h"
#include "tests/support/text_contrast.h"
#include "tests/support/test_client.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QDialog>
#include <QJsonObject>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <optional>
#include <vector>

using yorv::backend::SupabaseClient;
using yorv::test::HomeFixture;
using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

QCoro::Task<void> signUpAs(QJsonObject metadata)
{
    // The address is built from the metadata's username, so that entry must be present. The name
    // entry is optional, and the card falls back to the username without it.
    SupabaseClient& client = SupabaseClient::instance();
    const QString email = metadata.value(QStringLiteral("username")).toString() + QStringLiteral("@chat.example");
    const QString password = QStringLiteral("Secret-pass-123");
    // Nothing is returned, because what counts is the session left in the client: a provider
    // created afterwards starts out authenticated from it.
    auto session = co_await client.auth().signUp(email, password, metadata);
    if (!session.ok())
        throw std::runtime_error(session.error().toString().toStdString());
}

class SettingsScreenTest : public HomeFixture {
protected:
    void TearDown() override
    {
        // The provider works over the client and the client talks to the server, so they are taken
        // down in that order. All of these steps also run for tests that never called signIn().
        HomeFixture::TearDown();
        auth.reset();
        SupabaseClient::shutdown();
        backend.stop();
    }

    // Both pointers lead to a settings screen that refers to the provider, so they have to be
    // emptied before auth is. Whichever of them a test did not use is null, and resetting it does
    // nothing.
    void closeOwned() override
    {
        navigator.reset();
        screen.reset();
    }

    // A signed-in account on a real backend and the account state over it.
    void signIn(QJsonObject metadata)
    {
        // Each step needs the one before it: the client takes its URL and key from the server, the
        // sign-up goes through the client, and the provider looks for the session that the sign-up
        // left.
        ASSERT_TRUE(backend.start()) << backend.errorText().toStdString();
        yorv::test::initializeTestClient(backend.url(), backend.anonKey(), nullptr, std::chrono::milliseconds(3000));
        runTask(signUpAs(metadata));
        auth = std::make_unique<YorvAuthProvider>(std::make_shared<YorvAuthService>());
        ASSERT_TRUE(auth->isAuthenticated());
    }

    void open()
    {
        // Without a signIn() before it, auth is empty and the screen gets a null provider, which
        // is the state without an account.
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
        // Taken before the move, since the unique_ptr is empty once the navigator owns the page.
        pageScreen = page.get();
        navigator->push(std::move(page));
    }

    template <typename T>
    static T* find(QWidget* context, const char* name)
    {
        // Starts from the top-level window, so a dialog attached to the window and not to the
        // screen is found as well. Null means that nothing has that name, which tests use to show
        // that a dialog is gone.
        return context->window()->findChild<T*>(QString::fromLatin1(name));
    }

    void clickRadio(QWidget* dialog, const char* name)
    {
        auto* radio = dialog->findChild<QRadioButton*>(QString::fromLatin1(name));
        ASSERT_NE(radio, nullptr);
        radio->click();
    }

    yorv::test::LocalBackendProcess backend;
    std::unique_ptr<YorvAuthProvider> auth;
    std::unique_ptr<SettingsScreen> screen;
    std::unique_ptr<PageNavigator> navigator;
    // Not owned: it points into the navigator's stack and must not be followed once the page has
    // been popped.
    SettingsScreen* pageScreen = nullptr;
};

TEST_F(SettingsScreenTest, CardWithoutAnAccountAndThemeChoice)
{
    open();
    EXPECT_EQ(screen->cardTitle(), QStringLiteral("Unknown User"));
    EXPECT_EQ(screen->cardSubtitle(), QStringLiteral("@unknown"));
    // The pencil shows even with nothing to edit; it then does nothing.
    auto* pencil = screen->findChild<IconButton*>(QStringLiteral("settings_edit_profile"));
    ASSERT_NE(pencil, nullptr);
    EXPECT_TRUE(pencil->isVisible());
    pencil->click();
    // No editor or other modal window opened.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(screen->themeSubtitle(), QStringLiteral("System Default"));

    ModalSheet* dialog = screen->_showThemeDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->findChild<QRadioButton*>(QStringLiteral("theme_system"))->isChecked());
    // Choosing a mode can delete the dialog. A QPointer turns null in that case, so it is tested
    // before use, and a deleted dialog counts as closed just like one that has ended.
    QPointer<ModalSheet> watched(dialog);
    clickRadio(dialog, "theme_dark");
    EXPECT_TRUE(!watched || watched->hasEnded());
    EXPECT_EQ(screen->themeSubtitle(), QStringLiteral("Dark"));
    // The subtitle changes at once, but the stored value is waited for because saving may finish
    // later.
    ASSERT_TRUE(waitUntil([&] { return preferences->getString(QStringLiteral("theme_mode")) == QStringLiteral("dark"); }));

    // A newly opened dialog starts from the mode chosen last, not from the system default.
    dialog = screen->_showThemeDialog();
    EXPECT_TRUE(dialog->findChild<QRadioButton*>(QStringLiteral("theme_dark"))->isChecked());
    saveBothThemes(screen.get(), QStringLiteral("settings_theme_dialog"));
    clickRadio(dialog, "theme_light");
    EXPECT_EQ(screen->themeSubtitle(), QStringLiteral("Light"));

    // A click outside the dialog, and Escape, close it and leave the mode as it was.
    for (const bool byClick : {true, false}) {
        SCOPED_TRACE(byClick ? "click outside" : "Escape");
        dialog = screen->_showThemeDialog();
        watched = dialog;
        ASSERT_TRUE(dialog->isVisible());
        if (byClick) {
            // Halfway between the window's left edge and the panel: with a panel starting at 100,
            // x is 50. The assertion after it confirms that the point misses the panel.
            const QPoint outside(dialog->panel()->geometry().left() / 2, 8);
            ASSERT_FALSE(dialog->panel()->geometry().contains(outside));
            QTest::mouseClick(dialog, Qt::LeftButton, {}, outside);
        } else {
            // A real key press goes to the widget with the focus, so that one gets it here; the
            // dialog is only the fallback when nothing has the focus.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog, Qt::Key_Escape);
        }
        EXPECT_TRUE(!watched || watched->hasEnded());
        EXPECT_EQ(screen->themeSubtitle(), QStringLiteral("Light"));
        EXPECT_EQ(preferences->getString(QStringLiteral("theme_mode")), QStringLiteral("light"));
    }

    QDialog* about = screen->_showAboutDialog();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), QStringLiteral("About"));
    QPointer<QDialog> aboutWatched(about);
    about->findChild<QPushButton*>(QStringLiteral("about_close"))->click();
    // Closed can mean deleted or merely hidden, and both satisfy this.
    EXPECT_FALSE(aboutWatched && aboutWatched->isVisible());
}

TEST_F(SettingsScreenTest, CardTitleFallsBackToTheUserName)
{
    // There is no name entry, so the title is the bare username and the subtitle repeats it with
    // an at sign.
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
    // Lets events posted by the click run first, so that a sign-out started by them could be
    // noticed below.
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_EQ(find<QDialog>(screen.get(), "signing_out_dialog"), nullptr);
}

TEST_F(SettingsScreenTest, AFailedSignOutIsReportedAsFailed)
{
    signIn(QJsonObject{{QStringLiteral("username"), QStringLiteral("xavi")}});
    open();
    // The session was opened while the server was up; stopping it now makes the sign-out request
    // fail.
    backend.stop();
    QSignalSpy finished(screen.get(), &SettingsScreen::signOutFinished);
    QDialog* confirm = screen->_showSignOutDialog();
    confirm->findChild<QPushButton*>(QStringLiteral("sign_out_confirm"))->click();
    // The progress dialog is already there when click() returns, before the request has had time
    // to fail.
    ASSERT_NE(find<QDialog>(screen.get(), "signing_out_dialog"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    // The signal's argument tells whether the sign-out worked. A failed one leaves the user signed
    // in, as the next line checks.
    EXPECT_FALSE(finished.first().at(0).toBool());
    EXPECT_TRUE(auth->isAuthenticated());
    SnackBar* snack = SnackBar::current(screen.get());
    ASSERT_NE(snack, nullptr);
    EXPECT_EQ(snack->text(), QStringLiteral("Sign out failed: Failed to sign out"));
    // A widget released with deleteLater() exists until its DeferredDelete event is delivered.
    // Sending those events by hand makes sure that the lookup below does not find a dialog that is
    // already closed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(find<QDialog>(screen.get(), "signing_out_dialog"), nullptr);
}

TEST_F(SettingsScreenTest, ASignOutReturnsToTheFirstPage)
{
    signIn(QJsonObject{{QStringLiteral("username"), QStringLiteral("walt")}});
    openAsPage();
    ASSERT_EQ(navigator->depth(), 2);
    QSignalSpy finished(pageScreen, &SettingsScreen::signOutFinished);
    // Calls the sign-out directly, without the confirmation dialog, and returns once the coroutine
    // has ended.
    runTask(pageScreen->signOut());
    // From here on the page may be gone, so the checks use the spy, the provider and the navigator
    // but not pageScreen.
    ASSERT_EQ(finished.count(), 1);
    EXPECT_TRUE(finished.first().at(0).toBool());
    EXPECT_FALSE(auth->isAuthenticated());
    EXPECT_EQ(navigator->depth(), 1);
}

// The card's states: no account, an account with a name, one without.
TEST_F(SettingsScreenTest, EveryStateOfTheCardShowsTheEditPencil)
{
    struct Case {
        const char* label;
        std::optional<QJsonObject> account;
        const char* title;
    };
    // The case without an account has to come first, since auth stays set from the first sign-in
    // to the end of the test.
    const std::vector<Case> cases{
        {"no account", std::nullopt, "Unknown User"},
        {"named", QJsonObject{{QStringLiteral("username"), QStringLiteral("ulla")}, {QStringLiteral("name"), QStringLiteral("Ulla")}},
         "Ulla"},
        {"unnamed", QJsonObject{{QStringLiteral("username"), QStringLiteral("teo")}}, "teo"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        if (test.account) {
            // The first account brings up the server and the client. A later one signs up on the
            // same server, and a new provider is built to take up the new session.
            if (!backend.isRunning())
                signIn(*test.account);
            else {
                runTask(signUpAs(*test.account));
                auth = std::make_unique<YorvAuthProvider>(std::make_shared<YorvAuthService>());
            }
        }
        open();
        EXPECT_EQ(screen->cardTitle(), QString::fromLatin1(test.title));
        auto* card = screen->findChild<QWidget*>(QStringLiteral("settings_profile_card"));
        auto* pencil = screen->findChild<IconButton*>(QStringLiteral("settings_edit_profile"));
        ASSERT_NE(pencil, nullptr);
        EXPECT_TRUE(pencil->isVisible());
        EXPECT_EQ(pencil->accessibleName(), QStringLiteral("Edit profile"));
        // At the card's end, clear of its texts.
        const QRect inCard(pencil->mapTo(card, QPoint(0, 0)), pencil->size());
        EXPECT_TRUE(card->rect().contains(inCard));
        // The pencil's centre lies in the last quarter: on a card 400 wide, beyond x 300.
        EXPECT_GT(inCard.center().x(), card->width() * 3 / 4);
        // Destroyed before the next round replaces the provider this screen points to.
        screen.reset();
    }
}

// On a wide window the page keeps a bounded column in the middle, and Sign
// Out keeps its own width; a narrow window gives the column its whole width.
TEST_F(SettingsScreenTest, AWideWindowKeepsABoundedCentredColumn)
{
    signIn(QJsonObject{{QStringLiteral("username"), QStringLiteral("sigrid")}, {QStringLiteral("name"), QStringLiteral("Sigrid")}});
    open();
    struct Case {
        int width;
        bool bounded;
    };
    // Two widths are well above the column's limit and one is below it, so both the centred and
    // the full-width layout are measured.
    for (const Case test : {Case{1200, true}, Case{1600, true}, Case{480, false}}) {
        SCOPED_TRACE(test.width);
        screen->resize(test.width, 720);
        QCoreApplication::processEvents();
        auto* content = screen->findChild<QWidget*>(QStringLiteral("settings_content"));
        auto* signOut = screen->findChild<QPushButton*>(QStringLiteral("settings_sign_out"));
        auto* theme = screen->findChild<QWidget*>(QStringLiteral("settings_theme"));
        ASSERT_NE(content, nullptr);
        const QRect column(content->mapTo(screen.get(), QPoint(0, 0)), content->size());
        const int leftMargin = column.left();
        // QRect::right() is the last pixel inside the rectangle, hence the extra 1: in a window
        // 1200 wide, a column whose right() is 899 leaves 300 pixels.
        const int rightMargin = screen->width() - 1 - column.right();
        if (test.bounded) {
            EXPECT_LE(column.width(), SettingsScreen::kContentMaxWidth);
            EXPECT_LE(std::abs(leftMargin - rightMargin), 20) << leftMargin << " " << rightMargin;
            EXPECT_GT(leftMargin, 200);
        } else {
            EXPECT_GE(column.width(), test.width - 20);
        }
        // Entries stay inside the column: the chevron is near its label.
        const QRect entry(theme->mapTo(screen.get(), QPoint(0, 0)), theme->size());
        EXPECT_GE(entry.left(), column.left());
        EXPECT_LE(entry.right(), column.right());
        EXPECT_LE(entry.width(), SettingsScreen::kContentMaxWidth);
        // Sign Out is not stretched, and sits in the column's middle.
        const QRect button(signOut->mapTo(screen.get(), QPoint(0, 0)), signOut->size());
        EXPECT_LE(button.width(), SettingsScreen::kSignOutMaxWidth);
        // The button fills what the window offers up to its limit. At 480 that is the smaller of
        // 440 and kSignOutMaxWidth, with one pixel allowed for rounding.
        EXPECT_GE(button.width(), std::min(SettingsScreen::kSignOutMaxWidth, test.width - 40) - 1);
        EXPECT_LE(std::abs(button.center().x() - column.center().x()), 2);
    }
    // The loop ended at the narrow width, so the wide one is set again for the picture.
    screen->resize(1200, 720);
    saveBothThemes(screen.get(), QStringLiteral("settings_wide"));
}

// The card's user name on the card, the theme tile's subtitle and Sign Out
// on the page read at 4.5:1 as drawn, in both themes.
TEST_F(SettingsScreenTest, SecondaryTextsReadInBothThemes)
{
    // No account is needed, as the card shows its placeholder name in the same label.
    open();
    auto* subtitle = screen->findChild<QLabel*>(QStringLiteral("settings_card_subtitle"));
    auto* card = screen->findChild<QWidget*>(QStringLiteral("settings_profile_card"));
    auto* themeTile = screen->findChild<SettingsTile*>(QStringLiteral("settings_theme"));
    auto* signOut = screen->findChild<QPushButton*>(QStringLiteral("settings_sign_out"));
    ASSERT_NE(signOut, nullptr);
    ASSERT_NE(subtitle, nullptr);
    ASSERT_NE(card, nullptr);
    ASSERT_NE(themeTile, nullptr);
    // Maps a widget's own rectangle to the screen's coordinates, which are also those used to read
    // the grabbed image.
    const auto inScreen = [&](QWidget* widget, const QRect& rect) {
        return QRect(widget->mapTo(screen.get(), rect.topLeft()), rect.size());
    };
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const ThemeData theme = dark ? AppTheme::darkTheme() : AppTheme::lightTheme();
        AppTheme::apply(theme);
        QImage image;
        // A new theme may need some time to reach the pixels, so the screen is grabbed until the
        // card's main colour is that of the theme. The image then holds the frame in which
        // everything below is measured.
        ASSERT_TRUE(waitUntil([&] {
            image = screen->grab().toImage();
            return yorv::test::dominantColor(image, inScreen(card, card->rect())) == theme.colorScheme.surfaceContainer;
        }));
        image.save(QDir(yorv::test::artifactsDir())
                       .filePath(dark ? QStringLiteral("settings_secondary_dark.png")
                                      : QStringLiteral("settings_secondary_light.png")));
        const QRect name = inScreen(subtitle, subtitle->rect());
        // Covers just the tile's second line: it starts 2 pixels below the middle, is 20 high, and
        // leaves out the last 48 pixels on the right. In a tile 72 high that is y 38 to 57.
        const QRect themeText = inScreen(
            themeTile, QRect(SettingsTile::kTextLeft, themeTile->height() / 2 + 2,
                             themeTile->width() - SettingsTile::kTextLeft - 48, 20));
        // Inside its outline: the icon and the words in the error red.
        const QRect signOutText = inScreen(signOut, signOut->rect().adjusted(4, 4, -4, -4));
        for (const QRect& text : {name, themeText, signOutText}) {
            // The most frequent colour in the rectangle is taken as the background, since thin
            // letters cover less of it than the ground does.
            const QColor ground = yorv::test::dominantColor(image, text);
            const QList<double> lines = yorv::test::lineContrasts(image, text, ground);
            // Exactly one line of text must be found. None would leave nothing to measure, and two
            // would mean that the rectangle had caught a neighbouring text.
            ASSERT_EQ(lines.size(), 1) << ground.name().toStdString();
            EXPECT_GE(lines.first(), 4.5) << "on " << ground.name().toStdString();
        }
    }
    // The theme belongs to the whole application, so the light one is put back for the tests that
    // follow.
    AppTheme::apply(AppTheme::lightTheme());
}

// The bar's title, the card, the section titles and the entries' icons
// start at one left edge, on a narrow window and in a wide one's column.
TEST_F(SettingsScreenTest, TheTitleTheCardAndTheEntriesShareOneLeftEdge)
{
    signIn(QJsonObject{{QStringLiteral("username"), QStringLiteral("sigrid")}, {QStringLiteral("name"), QStringLiteral("Sigrid")}});
    open();
    // The expected colours and the white ground in firstInk both assume the light theme.
    const AppColorScheme colors = AppTheme::lightTheme().colorScheme;
    const auto inScreen = [&](const QWidget* widget) {
        return QRect(widget->mapTo(screen.get(), QPoint(0, 0)), widget->size());
    };
    // The first column from the left, within the band, with anything drawn
    // on the page's (or the bar's) white.
    const auto firstInk = [](const QImage& image, const QRect& band) {
        // Going column by column makes the first hit the leftmost one. The ratio of 1.05 passes
        // over shades that are almost white, and -1 stands for an empty band.
        for (int x = band.left(); x <= band.right(); ++x)
            for (int y = band.top(); y <= band.bottom(); ++y)
                if (yorv::test::contrastRatio(QColor(image.pixel(x, y)), Qt::white) > 1.05)
                    return x;
        return -1;
    };
    for (const int width : {480, 1200}) {
        SCOPED_TRACE(width);
        screen->resize(width, 640);
        QImage image;
        auto* title = screen->findChild<QLabel*>(QStringLiteral("app_bar_title"));
        auto* card = screen->findChild<QWidget*>(QStringLiteral("settings_profile_card"));
        auto* theme = screen->findChild<QWidget*>(QStringLiteral("settings_theme"));
        // Starts as the title, so that the assertion after the loop can tell when no label with
        // the wanted text was found.
        auto* section = title;
        for (QLabel* label : screen->findChildren<QLabel*>())
            if (label->text() == QStringLiteral("Appearance"))
                section = label;
        ASSERT_NE(section, title);
        // Laid out once two grabs in a row agree.
        ASSERT_TRUE(waitUntil([&] {
            // The first round compares with an empty image and cannot succeed, so at least two
            // grabs are made at each width.
            const QImage before = image;
            image = screen->grab().toImage();
            return image.width() == width && image == before;
        }));
        const auto band = [&](const QWidget* widget) {
            const QRect area = inScreen(widget);
            // Takes the widget's rows but begins at the window's left edge, so anything drawn too
            // far to the left is seen too. It stops at half the width.
            return QRect(0, area.top(), width / 2, area.height());
        };
        // The edge is derived from the content column, so it moves with the column when a wide
        // window centres it.
        const int edge = inScreen(screen->findChild<QWidget*>(QStringLiteral("settings_content"))).left()
                         + SettingsScreen::kEdge;
        const struct {
            const char* what;
            int x;
        } starts[] = {
            {"the title", firstInk(image, band(title))},
            {"the card", firstInk(image, band(card))},
            {"the section title", firstInk(image, band(section))},
            {"the theme entry's icon", firstInk(image, band(theme))},
        };
        // Letters and icons start slightly inside their boxes, which the 3 pixels allow for.
        for (const auto& start : starts)
            EXPECT_NEAR(start.x, edge, 3) << start.what;
        EXPECT_EQ(yorv::test::dominantColor(image, inScreen(card)), colors.surfaceContainer);
    }
}

TEST_F(SettingsScreenTest, Screenshot)
{
    // Has a name entry as well as a username, so the picture shows the card with two different
    // texts.
    signIn(QJsonObject{{QStringLiteral("username"), QStringLiteral("valentina")},
                       {QStringLiteral("name"), QStringLiteral("Valentina Rossi")}});
    open();
    saveBothThemes(screen.get(), QStringLiteral("settings"));
}

} // namespace
