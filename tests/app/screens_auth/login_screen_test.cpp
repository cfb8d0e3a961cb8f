#include "screens/auth/custom_login_screen.h"
#include "screens/auth/password_strength_meter.h"
#include "screens/auth_wrapper.h"
#include "services/identity/secure_session_store.h"
#include "services/messaging/sync_prevention_manager.h"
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
#include "tests/support/text_contrast.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include <cstdlib>

using yorv::backend::SupabaseClient;
using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

using yorv::test::artifactsDir;

// The user passed the human check.
QCoro::Task<std::optional<bool>> humanPassed(QWidget*)
{
    co_return true;
}

QCoro::Task<std::optional<bool>> humanBackedOut(QWidget*)
{
    co_return false;
}

// A loopback port nobody listens on.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

class LoginScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        qApp->setProperty("yorvAssetsPath", yorv::test::buildDir() + QStringLiteral("/data"));
        yorv::platform::AppFolders::setOverride(m_dir.path());
        m_storage = std::make_shared<yorv::plugins::InMemorySecureStorage>();
        m_preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath("preferences.json"));
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::SecureStorage>(m_storage);
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::Preferences>(m_preferences);
        sharedPreferencesProvider().overrideWith(m_preferences);
        AppTheme::apply(AppTheme::lightTheme());
    }

    void TearDown() override
    {
        m_screen.reset();
        m_auth.reset();
        SupabaseClient::shutdown();
        sharedPreferencesProvider().reset();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::SecureStorage>();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::Preferences>();
        yorv::platform::AppFolders::setOverride(QString());
        AppTheme::apply(AppTheme::lightTheme());
    }

    void connectTo(const QString& url, const QString& anonKey)
    {
        yorv::test::initializeTestClient(url, anonKey, std::make_shared<SecureSessionStore>());
        m_auth = std::make_unique<YorvAuthProvider>(std::make_shared<YorvAuthService>());
    }

    void startBackend()
    {
        ASSERT_TRUE(m_backend.start()) << m_backend.errorText().toStdString();
        connectTo(m_backend.url(), m_backend.anonKey());
    }

    void openScreen()
    {
        m_registrations = 0;
        m_screen = std::make_unique<CustomLoginScreen>([this] { ++m_registrations; }, *m_auth);
        m_screen->setHumanVerification(&humanPassed);
        m_screen->resize(480, 720);
        m_screen->show();
    }

    QLineEdit* field(const char* name) { return m_screen->findChild<QLineEdit*>(QString::fromLatin1(name)); }
    QPushButton* button(const char* name) { return m_screen->findChild<QPushButton*>(QString::fromLatin1(name)); }

    void fill(const QString& username, const QString& password)
    {
        field("username_field")->clear();
        field("password_field")->clear();
        QTest::keyClicks(field("username_field"), username);
        QTest::keyClicks(field("password_field"), password);
    }

    void submit() { runTask(m_screen->submitForm()); }

    void registerAs(const QString& username, const QString& password)
    {
        if (m_screen->isLogin())
            m_screen->toggleMode();
        fill(username, password);
        submit();
    }

    // The current state in both themes.
    void saveState(const QString& name)
    {
        // The strength meter's colours have settled.
        QVariantAnimation* meter = m_screen->strengthMeter()->transition();
        ASSERT_TRUE(waitUntil([&] { return meter->state() == QAbstractAnimation::Stopped; }));
        for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
            AppTheme::apply(AppTheme::themeFor(brightness));
            QApplication::processEvents();
            const QString suffix = brightness == Brightness::Light ? QStringLiteral("_light") : QStringLiteral("_dark");
            const QString path = artifactsDir() + QStringLiteral("/login_") + name + suffix + QStringLiteral(".png");
            const QImage shot = m_screen->grab().toImage();
            EXPECT_TRUE(shot.save(path)) << path.toStdString();
            // The field errors and the strength's word read on the card.
            QList<QLabel*> coloured = m_screen->strengthMeter()->findChildren<QLabel*>();
            for (QLabel* label : m_screen->findChildren<QLabel*>())
                if (label->property("yorvRole").toString() == QStringLiteral("errorText"))
                    coloured.append(label);
            for (const QLabel* label : coloured) {
                if (!label->isVisibleTo(m_screen.get()) || label->text().isEmpty())
                    continue;
                const QRect area(label->mapTo(m_screen.get(), QPoint(0, 0)), label->size());
                const QColor ground = yorv::test::dominantColor(shot, area);
                for (const double ratio : yorv::test::lineContrasts(shot, area, ground))
                    EXPECT_GE(ratio, 4.5) << name.toStdString() << suffix.toStdString() << " "
                                          << label->text().toStdString();
            }
        }
        AppTheme::apply(AppTheme::lightTheme());
        QApplication::processEvents();
    }

    QTemporaryDir m_dir;
    std::shared_ptr<yorv::plugins::InMemorySecureStorage> m_storage;
    std::shared_ptr<yorv::plugins::JsonPreferences> m_preferences;
    yorv::test::LocalBackendProcess m_backend;
    std::unique_ptr<YorvAuthProvider> m_auth;
    std::unique_ptr<CustomLoginScreen> m_screen;
    int m_registrations = 0;
};

TEST_F(LoginScreenTest, RegistersANewAccountAndStoresItsTokens)
{
    startBackend();
    openScreen();
    saveState(QStringLiteral("sign_in_empty"));
    m_screen->toggleMode();
    EXPECT_EQ(button("submit_button")->accessibleName(), QStringLiteral("Create Account"));
    EXPECT_EQ(button("mode_switch")->text(), QStringLiteral("Already have an account? Sign In"));
    fill(QStringLiteral("alice_1"), QStringLiteral("Secret12!"));
    EXPECT_EQ(m_screen->passwordStrength(), PasswordStrength::Strong);
    saveState(QStringLiteral("register_filled"));
    submit();

    EXPECT_EQ(m_registrations, 1);
    ASSERT_TRUE(m_auth->isAuthenticated());
    EXPECT_EQ(m_auth->currentUser()->username, QStringLiteral("alice_1"));
    EXPECT_EQ(m_preferences->getString(QStringLiteral("current_user_id")), m_auth->currentUser()->id);
    const auto stored = runTask(m_storage->read(QStringLiteral("secure_access_token")));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, SupabaseClient::instance().auth().currentSession()->accessToken);
    EXPECT_TRUE(m_screen->bannerText().isEmpty());
}

TEST_F(LoginScreenTest, SignsInAndStartsAFreshSession)
{
    startBackend();
    openScreen();
    registerAs(QStringLiteral("bob_22"), QStringLiteral("secret12"));
    ASSERT_TRUE(m_auth->isAuthenticated());
    runTask(m_auth->signOut());
    ASSERT_FALSE(m_auth->isAuthenticated());
    m_preferences->setString(QStringLiteral("active_chat_id"), QStringLiteral("c1"));
    m_preferences->setInt(QStringLiteral("active_chat_timestamp"), 5);

    openScreen();
    // Pasted spaces never reach the field.
    field("username_field")->insert(QStringLiteral(" bob _22 "));
    EXPECT_EQ(field("username_field")->text(), QStringLiteral("bob_22"));
    QTest::keyClicks(field("password_field"), QStringLiteral("secret12"));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    submit();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    ASSERT_TRUE(m_auth->isAuthenticated());
    EXPECT_EQ(m_registrations, 0);
    const auto loginTime = m_preferences->getInt(QStringLiteral("last_login_time"));
    ASSERT_TRUE(loginTime.has_value());
    EXPECT_GE(*loginTime, before);
    EXPECT_LE(*loginTime, after);
    EXPECT_FALSE(m_preferences->containsKey(QStringLiteral("active_chat_id")));
    EXPECT_FALSE(m_preferences->containsKey(QStringLiteral("active_chat_timestamp")));
    EXPECT_TRUE(runTask(m_storage->read(QStringLiteral("secure_refresh_token"))).has_value());
}

TEST_F(LoginScreenTest, BackendRefusalsShowInTheBannerAndKeepTheFields)
{
    startBackend();
    // The account exists already; made straight through the service.
    YorvAuthService service;
    ASSERT_TRUE(runTask(service.registerWithUsername(QStringLiteral("carol"), QStringLiteral("secret12"))).success);
    runTask(service.signOut());

    // The same user name again.
    openScreen();
    registerAs(QStringLiteral("carol"), QStringLiteral("other123"));
    EXPECT_EQ(m_screen->bannerText(), QStringLiteral("User already registered"));
    EXPECT_EQ(m_registrations, 0);
    saveState(QStringLiteral("taken_username"));

    // Longer than the service allows: the form says so in the service's words
    // and nothing is asked.
    registerAs(QString(31, u'x'), QStringLiteral("secret12"));
    EXPECT_EQ(m_screen->usernameMessage(), QStringLiteral("Username must be at most 30 characters"));
    EXPECT_EQ(m_registrations, 0);
    // The refused submit is a new attempt: the earlier answer goes with it.
    EXPECT_TRUE(m_screen->bannerText().isEmpty()) << m_screen->bannerText().toStdString();
    saveState(QStringLiteral("username_too_long"));

    // Switching mode clears error, fields and the meter.
    m_screen->toggleMode();
    EXPECT_TRUE(m_screen->isLogin());
    EXPECT_TRUE(m_screen->bannerText().isEmpty());
    EXPECT_TRUE(field("username_field")->text().isEmpty());
    EXPECT_EQ(m_screen->passwordStrength(), PasswordStrength::None);

    fill(QStringLiteral("carol"), QStringLiteral("wrong-password"));
    submit();
    EXPECT_FALSE(m_auth->isAuthenticated());
    EXPECT_EQ(m_screen->bannerText(), QStringLiteral("Invalid login credentials"));
    EXPECT_EQ(field("username_field")->text(), QStringLiteral("carol"));
    EXPECT_EQ(field("password_field")->text(), QStringLiteral("wrong-password"));
    saveState(QStringLiteral("wrong_password"));
}

TEST_F(LoginScreenTest, FormRulesShowTheirMessagesAndSendNothing)
{
    startBackend();
    openScreen();
    submit();
    EXPECT_EQ(m_screen->usernameMessage(), QStringLiteral("Please enter your username"));
    EXPECT_EQ(m_screen->passwordMessage(), QStringLiteral("Please enter your password"));
    saveState(QStringLiteral("sign_in_empty_submit"));

    // In sign-in mode short names and any password pass the form.
    QTest::keyClicks(field("username_field"), QStringLiteral("ab"));
    QTest::keyClicks(field("password_field"), QStringLiteral("x"));
    EXPECT_TRUE(m_screen->usernameMessage().isEmpty());
    EXPECT_TRUE(m_screen->passwordMessage().isEmpty());

    m_screen->toggleMode();
    const struct {
        const char* username;
        const char* password;
        const char* usernameMessage;
        const char* passwordMessage;
        const char* state;
    } cases[] = {
        {"abc", "abc123", "Username must be at least 4 characters", "", "invalid_username"},
        {"dave", "abcdef", "", "Password must contain at least one number", "weak_password_no_digit"},
        {"dave", "123456", "", "Password must contain at least one letter", "weak_password_no_letter"},
        {"dave", "ab1", "", "Password must be at least 6 characters", "weak_password_short"},
    };
    for (const auto& c : cases) {
        fill(QString::fromUtf8(c.username), QString::fromUtf8(c.password));
        submit();
        EXPECT_EQ(m_screen->usernameMessage(), QString::fromUtf8(c.usernameMessage)) << c.state;
        EXPECT_EQ(m_screen->passwordMessage(), QString::fromUtf8(c.passwordMessage)) << c.state;
        saveState(QString::fromUtf8(c.state));
    }
    EXPECT_FALSE(m_auth->isAuthenticated());
    EXPECT_EQ(m_registrations, 0);

    // Six characters of letters and digits: medium, "Fair".
    fill(QStringLiteral("dave"), QStringLiteral("abc123"));
    EXPECT_EQ(m_screen->passwordStrength(), PasswordStrength::Medium);
    EXPECT_TRUE(m_screen->passwordMessage().isEmpty());
    saveState(QStringLiteral("register_fair"));
}

TEST_F(LoginScreenTest, BackingOutOfTheHumanCheckCreatesNoAccount)
{
    startBackend();
    openScreen();
    m_screen->setHumanVerification(&humanBackedOut);
    registerAs(QStringLiteral("erin"), QStringLiteral("secret12"));
    EXPECT_FALSE(m_auth->isAuthenticated());
    EXPECT_EQ(m_registrations, 0);
    EXPECT_TRUE(m_screen->bannerText().isEmpty());
}

TEST_F(LoginScreenTest, UnreachableBackendShowsAnError)
{
    connectTo(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()), QStringLiteral("anon"));
    openScreen();
    fill(QStringLiteral("frank"), QStringLiteral("secret12"));
    submit();
    EXPECT_FALSE(m_auth->isAuthenticated());
    EXPECT_EQ(m_screen->bannerText(), QStringLiteral("An unexpected error occurred"));
    EXPECT_TRUE(button("submit_button")->isEnabled());
    saveState(QStringLiteral("backend_unreachable"));
}

// The hints of the empty user name and password fields are drawn in the
// theme's hint grey, which reads at 4.5:1 on the fields' fill, in both
// themes (not in the text colour at half strength, which does not).
TEST_F(LoginScreenTest, TheEmptyFieldsHintsReadInBothThemes)
{
    connectTo(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()), QStringLiteral("anon"));
    openScreen();
    for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
        SCOPED_TRACE(brightness == Brightness::Light ? "light" : "dark");
        const ThemeData theme = AppTheme::themeFor(brightness);
        AppTheme::apply(theme);
        for (const char* name : {"username_field", "password_field"}) {
            SCOPED_TRACE(name);
            QLineEdit* edit = field(name);
            ASSERT_NE(edit, nullptr);
            ASSERT_TRUE(edit->text().isEmpty());
            // Past the leading icon, short of any trailing one.
            const QRect hint = edit->rect().adjusted(40, 4, -44, -4);
            QImage image;
            ASSERT_TRUE(waitUntil([&] {
                image = edit->grab().toImage();
                return yorv::test::dominantColor(image, hint) == theme.colorScheme.surfaceContainer;
            }));
            image.save(artifactsDir() + QStringLiteral("/login_hint_%1_%2.png")
                                            .arg(QString::fromLatin1(name),
                                                 brightness == Brightness::Light ? QStringLiteral("light")
                                                                                 : QStringLiteral("dark")));
            const QColor fill = theme.colorScheme.surfaceContainer;
            const QColor grey = theme.palette.color(QPalette::PlaceholderText);
            EXPECT_GE(yorv::test::contrastRatio(grey, fill), 4.5) << grey.name().toStdString();
            // The core of the drawn glyphs: the pixel that stands out most.
            QColor core = fill;
            for (int y = hint.top(); y <= hint.bottom(); ++y)
                for (int x = hint.left(); x <= hint.right(); ++x)
                    if (yorv::test::contrastRatio(image.pixelColor(x, y), fill) > yorv::test::contrastRatio(core, fill))
                        core = image.pixelColor(x, y);
            ASSERT_EQ(yorv::test::lineContrasts(image, hint, fill).size(), 1);
            // Antialiasing leaves the thin strokes a few levels short of the grey.
            EXPECT_LE(std::abs(core.red() - grey.red()), 6) << core.name().toStdString() << " for " << grey.name().toStdString();
        }
    }
}

// The logo is centred on the card's top edge, half over it, drawn above the
// card, in both modes and at any width the card takes.
// The logo heads the card, centred and wholly on it, in both modes and at
// any width: the card's top edge runs above it, never through it.
TEST_F(LoginScreenTest, TheLogoSitsWhollyOnTheCardsTop)
{
    connectTo(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()), QStringLiteral("anon"));
    openScreen();
    for (const int width : {480, 360, 1280}) {
        for (const bool login : {true, false}) {
            SCOPED_TRACE(QStringLiteral("%1 wide, %2").arg(width).arg(login ? "sign-in" : "registration").toStdString());
            if (m_screen->isLogin() != login)
                m_screen->toggleMode();
            m_screen->resize(width, 720);
            QApplication::processEvents();
            QWidget* logo = m_screen->logo();
            QWidget* card = m_screen->card();
            const QRect logoRect(logo->mapTo(m_screen.get(), QPoint(0, 0)), logo->size());
            const QRect cardRect(card->mapTo(m_screen.get(), QPoint(0, 0)), card->size());
            EXPECT_EQ(logoRect.size(), QSize(120, 120));
            EXPECT_LE(cardRect.width(), 400);
            EXPECT_TRUE(cardRect.adjusted(1, 1, -1, -1).contains(logoRect));
            EXPECT_EQ(logoRect.top(), cardRect.top() + 24);
            EXPECT_LE(std::abs(logoRect.center().x() - cardRect.center().x()), 1);
            // Drawn: the picture's dark outline on the card's fill, which
            // runs unbroken across the card above it.
            const QImage shot = m_screen->grab().toImage();
            const QColor fill = yorv::test::dominantColor(shot, cardRect);
            bool drawn = false;
            for (int y = logoRect.top(); y <= logoRect.bottom() && !drawn; ++y)
                for (int x = logoRect.left(); x <= logoRect.right() && !drawn; ++x)
                    drawn = qGray(shot.pixel(x, y)) < 60;
            EXPECT_TRUE(drawn);
            for (const int y : {cardRect.top() + 12, logoRect.top() - 2})
                for (int x = logoRect.left(); x <= logoRect.right(); ++x)
                    ASSERT_EQ(QColor(shot.pixel(x, y)), fill) << x << "," << y;
        }
    }
}

TEST_F(LoginScreenTest, GateShowsSignInThenChecksTheSignedInUser)
{
    startBackend();
    AuthWrapper gate(*m_auth);
    gate.resize(480, 720);
    gate.show();
    // Nothing was busy at the first build: no start-up loading page.
    EXPECT_EQ(gate.currentScreen(), GateScreen::Login);
    auto* screen = qobject_cast<CustomLoginScreen*>(gate.currentPage());
    ASSERT_NE(screen, nullptr);
    screen->setHumanVerification(&humanPassed);
    screen->toggleMode();
    QTest::keyClicks(screen->findChild<QLineEdit*>(QStringLiteral("username_field")), QStringLiteral("gina"));
    QTest::keyClicks(screen->findChild<QLineEdit*>(QStringLiteral("password_field")), QStringLiteral("secret12"));
    runTask(screen->submitForm());

    // A new account has no keys: key setup, with its messages held back.
    ASSERT_TRUE(waitUntil([&] { return gate.currentScreen() == GateScreen::EncryptionSetup; }));
    const QString userId = m_auth->currentUser()->id;
    EXPECT_TRUE(SyncPreventionManager::isSyncBlockedForUser(userId));
    EXPECT_FALSE(m_preferences->containsKey(AuthWrapper::kEncryptionSetupPrefix + userId));

    // Key setup done: the profile step of a new account follows.
    runTask(gate.onEncryptionSetupComplete());
    EXPECT_EQ(gate.currentScreen(), GateScreen::ProfileSetup);
    EXPECT_FALSE(SyncPreventionManager::isSyncBlockedForUser(userId));
    EXPECT_EQ(m_preferences->getBool(AuthWrapper::kEncryptionSetupPrefix + userId), true);
    gate.onProfileSetupComplete();
    EXPECT_EQ(gate.currentScreen(), GateScreen::Main);

    // Signed out and in again: the kept flag skips validation.
    runTask(m_auth->signOut());
    EXPECT_EQ(gate.currentScreen(), GateScreen::Login);
    QApplication::processEvents();
    runTask(m_auth->signInWithUsername(QStringLiteral("gina"), QStringLiteral("secret12")));
    ASSERT_TRUE(waitUntil([&] { return gate.currentScreen() == GateScreen::Main; }));
}

} // namespace


namespace {

// A session the client already holds (as after a restore at start-up) reaches
// the gate without a sign-in through the provider.
TEST_F(LoginScreenTest, GateChecksARestoredUserAndRemembersGoodKeys)
{
    ASSERT_TRUE(m_backend.start()) << m_backend.errorText().toStdString();
    connectTo(m_backend.url(), m_backend.anonKey());
    YorvAuthService service;
    ASSERT_TRUE(runTask(service.registerWithUsername(QStringLiteral("hana"), QStringLiteral("secret12"))).success);
    m_auth = std::make_unique<YorvAuthProvider>(std::make_shared<YorvAuthService>());
    ASSERT_TRUE(m_auth->isAuthenticated());
    const QString userId = m_auth->currentUser()->id;
    const QString flag = AuthWrapper::kEncryptionSetupPrefix + userId;

    {
        AuthWrapper gate(*m_auth);
        gate.resize(480, 720);
        gate.show();
        // Nothing was busy at the first build: never the start-up page.
        EXPECT_NE(gate.currentScreen(), GateScreen::InitialLoading);
        // No keys on this device: key setup, with the user's messages held back.
        ASSERT_TRUE(waitUntil([&] { return gate.currentScreen() == GateScreen::EncryptionSetup; }));
        EXPECT_TRUE(SyncPreventionManager::isSyncBlockedForUser(userId));
        EXPECT_FALSE(m_preferences->containsKey(flag));

        // An existing account goes home after key setup, no profile step.
        runTask(gate.onEncryptionSetupComplete());
        EXPECT_EQ(gate.currentScreen(), GateScreen::Main);
        EXPECT_FALSE(SyncPreventionManager::isSyncBlockedForUser(userId));
        EXPECT_EQ(m_preferences->getBool(flag), true);

        // Sign-out: the sign-in screen at once, the flag kept.
        runTask(m_auth->signOut());
        EXPECT_EQ(gate.currentScreen(), GateScreen::Login);
        ASSERT_NE(qobject_cast<CustomLoginScreen*>(gate.currentPage()), nullptr);
        QApplication::processEvents();
        EXPECT_EQ(m_preferences->getBool(flag), true);
    }

    // The same user restored again: the kept flag skips validation.
    auto session = runTask(SupabaseClient::instance().auth().signInWithPassword(
        service.usernameToEmail(QStringLiteral("hana")), QStringLiteral("secret12")));
    ASSERT_TRUE(session.ok());
    m_auth = std::make_unique<YorvAuthProvider>(std::make_shared<YorvAuthService>());
    AuthWrapper gate(*m_auth);
    gate.show();
    ASSERT_TRUE(waitUntil([&] { return gate.currentScreen() == GateScreen::Main; }));
}

} // namespace

namespace {

int distance(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// A new level moves the bars' and the label's colours over 300 ms, easing in
// and out; the text changes at once; a change during a change starts from
// the colours drawn at that moment.
TEST(PasswordStrengthMeterTransition, ColoursMoveOver300MsFromWhatIsDrawn)
{
    PasswordStrengthMeter meter;
    const QColor grey = PasswordStrengthMeter::levelColor(PasswordStrength::None);
    const QColor red = PasswordStrengthMeter::levelColor(PasswordStrength::Weak);
    const QColor green = PasswordStrengthMeter::levelColor(PasswordStrength::Strong);
    // The label in the same hues, as the theme's readable texts.
    const AppColorScheme scheme = AppTheme::themeFor(AppTheme::brightnessOf(&meter)).colorScheme;
    QVariantAnimation* transition = meter.transition();
    EXPECT_EQ(transition->duration(), 300);

    // Appearing: the colours are there at once.
    meter.setStrength(PasswordStrength::Weak);
    EXPECT_EQ(transition->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(meter.barColor(0), red);
    EXPECT_EQ(meter.barColor(1), grey);
    EXPECT_EQ(meter.labelColor(), scheme.errorText);
    EXPECT_EQ(meter.labelText(), QStringLiteral("Weak"));

    meter.setStrength(PasswordStrength::Strong);
    EXPECT_EQ(meter.labelText(), QStringLiteral("Strong"));
    EXPECT_EQ(meter.accessibleName(), QStringLiteral("Password strength: Strong"));
    ASSERT_EQ(transition->state(), QAbstractAnimation::Running);
    transition->pause();
    transition->setCurrentTime(0);
    EXPECT_EQ(meter.barColor(0), red);
    EXPECT_EQ(meter.barColor(2), grey);
    // Easing in: a quarter of the time covers well under a quarter of the way.
    transition->setCurrentTime(75);
    EXPECT_LT(distance(meter.barColor(0), red), distance(red, green) / 4);
    // Halfway in time is halfway in colour.
    transition->setCurrentTime(150);
    const QColor half = meter.barColor(0);
    const QColor mixedLabel = meter.labelColor();
    EXPECT_LE(std::abs(distance(mixedLabel, scheme.errorText) - distance(mixedLabel, scheme.successText)), 6);
    EXPECT_LE(std::abs(distance(half, red) - distance(half, green)), 6);

    // Fair now: from the half-way colours, not from red.
    meter.setStrength(PasswordStrength::Medium);
    EXPECT_EQ(meter.labelText(), QStringLiteral("Fair"));
    transition->pause();
    transition->setCurrentTime(0);
    EXPECT_EQ(meter.barColor(0), half);
    transition->setCurrentTime(300);
    const QColor orange = PasswordStrengthMeter::levelColor(PasswordStrength::Medium);
    EXPECT_EQ(meter.barColor(0), orange);
    EXPECT_EQ(meter.barColor(1), orange);
    EXPECT_EQ(meter.barColor(2), grey);
    EXPECT_EQ(meter.labelColor(), scheme.warningText);
}

} // namespace
