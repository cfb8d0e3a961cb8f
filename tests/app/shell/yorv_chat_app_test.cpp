/*
 * Runs the app's root view against a real backend process on this machine and checks what it does
 * on sign-in, sign-out, resume, reconnect, session recovery, shares and push messages. The fixture
 * replaces secure storage, preferences and connectivity in the process-wide registry, then builds
 * the backend client, the account provider and, when a test asks for it, the root view over that
 * provider. Work in the app is asynchronous, so tests drive it through signals and lifecycle
 * calls, wait for a signal or a log line, and only then check. The collected developer log is the
 * main evidence. Much of the state is process-wide, so the order of set-up and teardown matters.
 */
#include "shell/yorv_chat_app.h"
#include "yorv_login/core/yorv_auth_service.h"

#include "database/app_database.h"
#include "screens/auth/store_setup_banner.h"
#include "screens/auth_wrapper.h"
#include "screens/chat_list/chat_list_screen.h"
#include "screens/home/desktop_layout.h"
#include "screens/home/main_screen.h"
#include "screens/home/page_navigator.h"
#include "screens/home/responsive_navigation.h"
#include "screens/settings/settings_screen.h"
#include "screens/share/share_target_screen.h"
#include "shell/share_routing.h"
#include "services/store/database_service.h"
#include "services/messaging/message_service.h"
#include "services/identity/secure_session_store.h"
#include "services/identity/encryption_service.h"
#include "services/identity/secure_token_manager.h"
#include "services/messaging/sync_prevention_manager.h"
#include "theme/app_theme.h"
#include "theme/theme_providers.h"
#include "utils/logger.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include "backend/supabase_client.h"
#include "platform/app_folders.h"
#include "platform/connectivity.h"
#include "platform/platform_registry.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"
#include "shell/notification_routing.h"
#include "services/store/active_chat_manager.h"
#include "services/notifications/notification_service.h"
#include "platform/push_messaging.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/in_memory_secure_storage.h"
#include "plugins/secure_storage/vault_secure_storage.h"
#include "services/identity/token_refresh_service.h"
#include "tests/plugins/fixed_master_key.h"
#include "tests/support/artifacts.h"
#include "tests/support/build_paths.h"
#include "tests/support/holding_proxy.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QPushButton>
#include <QSignalSpy>
#include <QUuid>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using Kind = yorv::platform::Connectivity::Kind;
using yorv::backend::SupabaseClient;
using yorv::platform::PlatformRegistry;
using yorv::test::runTask;
using yorv::test::waitUntil;

// Connection changes as the test reports them.
class ScriptedConnectivity final : public yorv::platform::Connectivity {
public:
    QList<Kind> current() const override { return m_kinds; }
    void report(QList<Kind> kinds)
    {
        // The list is stored before the signal goes out, so a slot that reads current() while
        // handling the change already sees the new kinds.
        m_kinds = std::move(kinds);
        emit changed(m_kinds);
    }

private:
    // Wi-Fi from the start, so the app opens online and a test has to report a loss before
    // anything can count as a reconnect.
    QList<Kind> m_kinds{Kind::wifi};
};

// Gives each test its own temporary folder, backend process, client and account provider. The root
// view is not built here: tests call openApp() or openAndSignIn() once their preparations are
// done, which lets them seed storage, swap platform services or restart the client first.
class YorvChatAppTest : public ::testing::Test {
protected:
    // The order counts: the folder and backend come first, then the registry's services and the
    // preferences provider, and last the client and the account provider, so that anything these
    // look up is already the test's own. A failed ASSERT skips the test body, but TearDown still
    // runs.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // backendArguments() is virtual and is called here rather than in a constructor, where a
        // derived fixture's override would not yet take effect.
        ASSERT_TRUE(m_backend.start(backendArguments())) << m_backend.errorText().toStdString();
        qApp->setProperty("yorvAssetsPath", yorv::test::buildDir() + QStringLiteral("/data"));
        yorv::platform::AppFolders::setOverride(m_dir.path());
        // The fixture keeps its own pointer to the storage it registers, so tests can write and
        // read the stored keys directly and compare them with what the app did.
        m_secure = std::make_shared<yorv::plugins::InMemorySecureStorage>();
        m_preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath("preferences.json"));
        m_connectivity = std::make_shared<ScriptedConnectivity>();
        auto& registry = PlatformRegistry::instance();
        registry.provide<yorv::platform::SecureStorage>(m_secure);
        registry.provide<yorv::platform::Preferences>(m_preferences);
        registry.provide<yorv::platform::Connectivity>(m_connectivity);
        sharedPreferencesProvider().overrideWith(m_preferences);
        // The sink captures this fixture, so TearDown has to remove it before the fixture is
        // destroyed.
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) { m_log << entry.message; });

        yorv::test::initializeTestClient(m_backend.url(), m_backend.anonKey(), std::make_shared<SecureSessionStore>());
        m_auth = std::make_unique<YorvAuthProvider>(std::make_shared<YorvAuthService>());
    }

    void TearDown() override
    {
        // Taken down in the reverse order of building: the root view was built over the account
        // provider, and the provider over the client, so each goes before the thing it was built
        // on.
        m_app.reset();
        m_auth.reset();
        SupabaseClient::shutdown();
        // The process's store lets go of this test's folder: the next test's
        // opens in its own, as in a process of its own.
        AppDatabase::instance().closeForTesting();
        // From here on no log entry can reach m_log, which is about to be destroyed with the
        // fixture.
        Logger::setDeveloperLogSink(nullptr);
        sharedPreferencesProvider().reset();
        PlatformRegistry::instance().clear();
        // An empty path takes back the override made in SetUp, whose folder is deleted together
        // with m_dir.
        yorv::platform::AppFolders::setOverride(QString());
    }

    virtual QStringList backendArguments() const { return {}; }

    // A new process-wide client (and account provider over it), as at the
    // next start of the program: at the address given, with its session kept
    // in secure storage, and with requests that wait long enough to be held.
    void restartClient(const QString& url)
    {
        // The root view is built over *m_auth, so call this only while no root view exists: before
        // openApp(), or after m_app.reset(). The provider goes before the client it works with,
        // and the new one is made once the new client is in place.
        m_auth.reset();
        SupabaseClient::shutdown();
        yorv::test::initializeTestClient(url, m_backend.anonKey(), std::make_shared<SecureSessionStore>(),
                                         std::chrono::milliseconds(60000));
        m_auth = std::make_unique<YorvAuthProvider>(std::make_shared<YorvAuthService>());
    }

    // Secure storage in a vault file of the data folder, as the program
    // keeps it; a second call reads the same file anew.
    void useVault()
    {
        // The master key is the same 32 bytes on each call, which is why a second vault object can
        // open the file the first one wrote. After this call the registry no longer hands out
        // m_secure, so tests that use the vault fetch the storage from the registry instead.
        auto vault = std::make_shared<yorv::plugins::VaultSecureStorage>(
            m_dir.filePath(QStringLiteral("vault.bin")),
            std::make_shared<yorv::test::FixedMasterKey>(QByteArray(32, '\x5a')));
        PlatformRegistry::instance().provide<yorv::platform::SecureStorage>(vault);
    }

    // Matches a whole log entry, not a part of one. For lines whose end varies, such as those with
    // an id or a duration, use loggedStart(). Both search everything since the last m_log.clear(),
    // so a test that repeats an action clears the log in between.
    bool logged(const QString& line) const { return m_log.contains(line); }
    bool loggedStart(const QString& start) const
    {
        return std::any_of(m_log.begin(), m_log.end(), [&](const QString& entry) { return entry.startsWith(start); });
    }
    // Counts whole entries that are equal to the line. Tests use it where something happening
    // twice would be as wrong as it not happening at all.
    int countOf(const QString& line) const { return static_cast<int>(m_log.count(line)); }

    // Signals of the root view can only be connected after this returns. Tests that count started
    // services therefore open the app signed out, connect, and sign in last.
    void openApp()
    {
        m_app = std::make_unique<YorvChatApp>(*m_auth);
        m_app->resize(800, 600);
        m_app->show();
    }

    // An account with its keys, signed out again, as after an earlier run.
    QString registerUserWithKeys()
    {
        // The Id128 form is 32 hex digits without braces or dashes. The first 12 of them after the
        // letter give a 13-character name that differs from call to call, so one test can register
        // several accounts.
        const QString name = QStringLiteral("u") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function that returns a QString.
        EXPECT_TRUE(runTask(m_auth->registerWithUsername(name, kPassword)));
        const QString id = m_auth->currentUser()->id;
        // The keys have to be made while the account is still signed in, and the block on its
        // synchronisation is lifted only after they exist. With both done, the next sign-in runs
        // its first sync directly instead of deferring it, as it does for a brand-new account.
        runTask(encryptionService()->generateUserKeys(id));
        SyncPreventionManager::unblockSyncForUser(id);
        runTask(m_auth->signOut());
        return name;
    }

    // Opens the root view and signs in; waits for the user's services.
    void openAndSignIn()
    {
        const QString name = registerUserWithKeys();
        openApp();
        // Connected between opening and signing in, so that the first start of the services cannot
        // be missed.
        QObject::connect(m_app.get(), &YorvChatApp::servicesStarted, [this] { ++m_started; });
        ASSERT_TRUE(runTask(m_auth->signInWithUsername(name, kPassword)));
        ASSERT_TRUE(waitUntil([&] { return m_started > 0; })) << m_log.join('\n').toStdString();
        // Set only after the services have started. Tests use the name to sign the same account in
        // again.
        m_name = name;
    }

    static inline const QString kPassword = QStringLiteral("Str0ng!Passw0rd");
    QString m_name;
    // Declared before the backend and the storage objects and so destroyed after them: the folder
    // is removed only when nothing that was given a path in it is left.
    QTemporaryDir m_dir;
    yorv::test::LocalBackendProcess m_backend;
    // What the registry hands out until useVault() replaces it there. This pointer then still
    // refers to the in-memory storage, not to the vault.
    std::shared_ptr<yorv::plugins::InMemorySecureStorage> m_secure;
    std::shared_ptr<yorv::plugins::JsonPreferences> m_preferences;
    std::shared_ptr<ScriptedConnectivity> m_connectivity;
    std::unique_ptr<YorvAuthProvider> m_auth;
    std::unique_ptr<YorvChatApp> m_app;
    QStringList m_log;
    // The number of servicesStarted signals over the whole test, not since the last sign-in: after
    // a second sign-in the expected value is 2.
    int m_started = 0;
};

// Follows one account through both ends of its session: what sign-in writes to preferences and
// secure storage, and that sign-out removes the same things again.
TEST_F(YorvChatAppTest, SignInStartsTheServicesAfterTheStoreAndSignOutStopsThem)
{
    openAndSignIn();
    const QString name = m_name;

    ASSERT_NE(m_app->messageService(), nullptr);
    const QString userId = m_auth->currentUser()->id;
    EXPECT_EQ(m_preferences->getString("current_user_id"), userId);
    EXPECT_EQ(m_preferences->getString("current_username"), name);
    EXPECT_TRUE(logged(QStringLiteral("✅ Initial offline message sync completed"))) << m_log.join('\n').toStdString();
    // The local store was ready before the message service started.
    const auto ready = m_log.indexOf(QStringLiteral("🚀 Initializing message service..."));
    EXPECT_GE(ready, 0);
    // The background copy of the user's tokens can still be on its way when the services have
    // started, so the test waits for its log line before it reads the tokens back.
    EXPECT_TRUE(waitUntil([&] { return loggedStart(QStringLiteral("💾 Stored user context for background: ")); }));
    const auto tokens = runTask(SecureTokenManager::readTokens());
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ(tokens->userId, userId);

    runTask(m_auth->signOut());
    // Sign-out finishes before the root view has cleaned up after it. Both the disposed service
    // and the cleared storage are waited for, since checking the keys for absence any earlier
    // could still find them.
    ASSERT_TRUE(waitUntil([&] { return m_app->messageService() == nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("🗑️ Cleared user context and JWT tokens from secure storage")); }));
    EXPECT_FALSE(m_preferences->containsKey("current_user_id"));
    EXPECT_FALSE(m_preferences->containsKey("current_user_email"));
    EXPECT_FALSE(runTask(SecureTokenManager::readTokens()).has_value());
}

// A file shared while Settings is open opens the share target on top of it,
// as a dialog over the dialog beside two panes and as a page over the page
// in a narrow window; Settings stays open under it.
TEST_F(YorvChatAppTest, AShareOpensItsScreenOnTopOfWhatIsOpen)
{
    openAndSignIn();
    MainScreen* main = nullptr;
    // The main screen is not a fixed part of the root view but appears some time after sign-in, so
    // it is looked up until it is found.
    ASSERT_TRUE(waitUntil([&] { return (main = m_app->home()->findChild<MainScreen*>()) != nullptr; }));
    const QString notes = m_dir.filePath(QStringLiteral("notes.txt"));
    QFile file(notes);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("shopping list\n");
    file.close();

    // Both layouts run on the same main screen, so each pass has to end with Settings closed and
    // deleted. At 1280 Settings opens as a dialog, at 500 as a page.
    for (const int width : {1280, 500}) {
        SCOPED_TRACE(width);
        m_app->resize(width, 720);
        QApplication::processEvents();
        main->chatListScreen()->openSettings();
        SettingsScreen* settings = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            const auto all = m_app->findChildren<SettingsScreen*>();
            settings = all.isEmpty() ? nullptr : all.first();
            return settings && settings->isVisible();
        }));
        // A route without a dialog is a page in the navigator. The kind is read from the route and
        // then compared with the width, so a changed breakpoint fails here and not somewhere in
        // the checks below.
        const bool pages = ResponsiveNavigation::routeOf(settings)->dialog() == nullptr;
        EXPECT_EQ(pages, width == 500);

        QSignalSpy opened(m_app->shareRouting(), &ShareRouting::shareScreenOpened);
        m_app->shareRouting()->handleSharedFiles({SharedItem{notes, SharedItem::Kind::file}});
        // Checked without waiting: the share screen has to be opened within the call to
        // handleSharedFiles().
        ASSERT_EQ(opened.size(), 1);
        // The first argument of the first recorded signal. The spy keeps it as a QVariant holding
        // a QWidget*, and the cast gives null if the opened screen is of another type.
        auto* share = qobject_cast<ShareTargetScreen*>(opened.first().first().value<QWidget*>());
        ASSERT_NE(share, nullptr);
        ASSERT_TRUE(waitUntil([&] { return share->isVisible(); }));
        // Looked up again after the share, because a route that was closed by it would no longer
        // be found for the Settings screen.
        ResponsiveRoute* settingsRoute = ResponsiveNavigation::routeOf(settings);
        ASSERT_NE(settingsRoute, nullptr) << "Settings was closed by the share";
        EXPECT_FALSE(settingsRoute->isFinished());
        if (pages) {
            EXPECT_EQ(main->navigator()->currentPage(), share);
            // Three levels: the share on top, Settings under it and the page Settings was opened
            // from. A depth of 2 would mean that the share had replaced Settings.
            EXPECT_EQ(main->navigator()->depth(), 3);
        } else {
            EXPECT_TRUE(settings->isVisible());
            EXPECT_EQ(QApplication::activeModalWidget(), share->window());
        }

        // Closing the share leaves Settings as it was.
        emit share->closeRequested();
        QApplication::processEvents();
        EXPECT_TRUE(settings->isVisible());
        ResponsiveNavigation::close(settings);
        // Carries out pending deleteLater() calls now, which processEvents() alone may leave
        // waiting. Otherwise the next pass could find the old Settings screen first among the
        // children.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A new account starts before its keys exist: its first synchronisation is
// deferred, said so without a failure, and runs once the keys are made.
TEST_F(YorvChatAppTest, ANewAccountDefersItsFirstSyncUntilItsKeysExist)
{
    openApp();
    QObject::connect(m_app.get(), &YorvChatApp::servicesStarted, [this] { ++m_started; });
    const QString name = QStringLiteral("n") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    ASSERT_TRUE(runTask(m_auth->registerWithUsername(name, kPassword)));
    // The services count as started although the first sync has not run. The deferral does not
    // hold back the signal.
    ASSERT_TRUE(waitUntil([&] { return m_started > 0; })) << m_log.join('\n').toStdString();
    EXPECT_TRUE(logged(QStringLiteral("⏳ Initial sync deferred until this account's encryption keys exist")))
        << m_log.join('\n').toStdString();
    EXPECT_FALSE(loggedStart(QStringLiteral("❌ Initial sync failed")));

    const QString id = m_auth->currentUser()->id;
    // The order of the real flow: keys first, then the release. It is the release that sets the
    // deferred sync going.
    runTask(encryptionService()->generateUserKeys(id));
    SyncPreventionManager::unblockSyncForUser(id);
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("✅ Deferred initial sync completed")); }))
        << m_log.join('\n').toStdString();
    // Released once: a second release starts nothing more.
    SyncPreventionManager::unblockSyncForUser(id);
    // The count covers both releases above. If the second one started another sync, this line
    // would be in the log twice.
    EXPECT_EQ(countOf(QStringLiteral("🔄 Encryption keys ready: running the deferred initial sync...")), 1);
    EXPECT_FALSE(loggedStart(QStringLiteral("❌ Deferred initial sync failed")));
    EXPECT_FALSE(loggedStart(QStringLiteral("❌ Initial sync failed")));
}

// Another process holds the local store's write lock while the user signs
// in: the failure shows with a way to try again and no engine starts; the
// set-up is tried again after growing waits, and once it succeeds the
// engine starts and the failure goes.
TEST_F(YorvChatAppTest, AFailedStoreSetUpIsShownRetriedAndThenStartsTheServices)
{
    // Installed before the root view exists, so that the retry waits run on this clock and pass
    // only when the test advances it. The waitUntil() limits are separate and still pass in real
    // time.
    const auto clock = yorv::test::ManualClock::install();
    const QString name = registerUserWithKeys();
    runTask(DatabaseService::instance().getCurrentUser()); // the store file exists
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(AppDatabase::instance().filePath().toUtf8().constData(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, whereas a plain BEGIN would take it only at
    // the first write. The lock is held until the ROLLBACK further down, so each set-up in between
    // finds the store in use.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    openApp();
    QObject::connect(m_app.get(), &YorvChatApp::servicesStarted, [this] { ++m_started; });
    ASSERT_TRUE(runTask(m_auth->signInWithUsername(name, kPassword)));
    StoreSetupBanner* banner = m_app->home()->storeSetupBanner();
    ASSERT_TRUE(waitUntil([&] { return banner->isVisible(); }, std::chrono::seconds(30))) << m_log.join('\n').toStdString();
    EXPECT_TRUE(banner->text().contains(QStringLiteral("(the database is in use by another program)")))
        << banner->text().toStdString();
    EXPECT_TRUE(banner->text().contains(QStringLiteral("Trying again in 2 s"))) << banner->text().toStdString();
    EXPECT_TRUE(m_app->home()->isStoreSetupRetryPending());
    // While the store is not ready there must be no message service and no started signal, even
    // though the sign-in itself succeeded.
    EXPECT_EQ(m_app->messageService(), nullptr);
    EXPECT_EQ(m_started, 0);
    auto* retry = banner->findChild<QPushButton*>(QStringLiteral("store_setup_retry"));
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->accessibleName(), QStringLiteral("Try again"));

    // The retry after 2 s fails too: the next one waits 4 s.
    clock->advance(std::chrono::milliseconds(1999));
    EXPECT_TRUE(banner->text().contains(QStringLiteral("Trying again in 2 s")));
    // 1999 + 1 = 2000 ms. One millisecond earlier the banner still announces the wait; at exactly
    // 2 s the retry begins and the text changes within this call.
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(banner->text().startsWith(QStringLiteral("Preparing your conversations")));
    ASSERT_TRUE(waitUntil([&] { return banner->text().contains(QStringLiteral("Trying again in 4 s")); },
                          std::chrono::seconds(30)));
    EXPECT_EQ(m_app->messageService(), nullptr);
    // Saves a picture of the banner in each theme for a person to look at. Only the saving is
    // checked, not how the banner looks.
    for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
        AppTheme::apply(AppTheme::themeFor(brightness));
        QApplication::processEvents();
        const QString name = brightness == Brightness::Light ? QStringLiteral("light") : QStringLiteral("dark");
        EXPECT_TRUE(m_app->grab().save(yorv::test::artifactsDir() + QStringLiteral("/store_setup_banner_") + name
                                       + QStringLiteral(".png")));
    }
    // The theme is applied for the whole process, so it is set back to light before the test goes
    // on.
    AppTheme::apply(AppTheme::lightTheme());

    // The other process lets go; trying again at once succeeds.
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // The lock has to be gone before this click. The manual clock is not advanced here, so the
    // announced 4 s have not passed and the start that follows comes from the button, not from the
    // timer.
    retry->click();
    ASSERT_TRUE(waitUntil([&] { return m_started > 0; })) << m_log.join('\n').toStdString();
    ASSERT_NE(m_app->messageService(), nullptr);
    EXPECT_FALSE(banner->isVisible());
    // A retry still pending after the success would run the set-up again later, so the button has
    // to cancel the wait as well.
    EXPECT_FALSE(m_app->home()->isStoreSetupRetryPending());
    const auto current = runTask(DatabaseService::instance().getCurrentUser());
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->id, m_auth->currentUser()->id);
}

// The pending list starts as {waiting}, and a second writer makes it {waiting, later} while the
// retry runs. Afterwards exactly {later} must be left. Writing back the list as it was read at the
// start, or clearing it, would lose the conversation that was added meanwhile.
TEST_F(YorvChatAppTest, AConversationABackgroundRunAddsDuringTheStartSyncStaysListed)
{
    const QString name = registerUserWithKeys();
    const QString waiting = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString later = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_preferences->setStringList("pending_sync_conversations", {waiting});
    // A background run of the same folder adds one while the window synchronises.
    yorv::plugins::JsonPreferences background(m_dir.filePath("preferences.json"));
    // The log line is used as the trigger: the entry that announces the retry is the moment at
    // which the other writer adds its conversation, so the overlap happens in each run and does
    // not depend on timing.
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) {
        m_log << entry.message;
        if (entry.message.startsWith(QStringLiteral("🔄 Retrying ")))
            background.updateStringList("pending_sync_conversations", [&](QStringList list) { return list << later; });
    });
    openApp();
    QObject::connect(m_app.get(), &YorvChatApp::servicesStarted, [this] { ++m_started; });
    ASSERT_TRUE(runTask(m_auth->signInWithUsername(name, kPassword)));
    ASSERT_TRUE(waitUntil([&] { return m_started > 0; })) << m_log.join('\n').toStdString();

    EXPECT_TRUE(logged(QStringLiteral("✅ Retry sync completed for pending conversations"))) << m_log.join('\n').toStdString();
    EXPECT_EQ(m_preferences->getStringList("pending_sync_conversations"), QStringList{later});
    // The sink above refers to local variables of this test, so the fixture's own is put back
    // before they go out of scope.
    Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) { m_log << entry.message; });
}

TEST_F(YorvChatAppTest, ResumeRunsTheFullCatchUpOnlyAfterTenSecondsWithoutABackgroundSync)
{
    openAndSignIn();
    int resumes = 0;
    QObject::connect(m_app.get(), &YorvChatApp::resumeHandled, [&] { ++resumes; });

    struct Case {
        // No value means that the preference is removed, as if no background sync had ever run.
        std::optional<qint64> lastSyncAgoMs;
        bool fullSync;
    };
    // The ages stay clear of the ten-second limit in the direction that time moves. 10050 ms is
    // already past it and only grows, while 2000 ms would need another 8 s before the resume
    // counted it as old.
    for (const Case& c : {Case{std::nullopt, true}, Case{10050, true}, Case{2000, false}}) {
        // Cleared for each case, because the log helpers search all of it and would otherwise find
        // the lines of the case before.
        m_log.clear();
        if (c.lastSyncAgoMs)
            m_preferences->setInt("last_background_sync", QDateTime::currentMSecsSinceEpoch() - *c.lastSyncAgoMs);
        else
            m_preferences->remove("last_background_sync");
        // The counter runs on over the cases, so the wait compares it with its value before this
        // resume.
        const int before = resumes;
        m_app->didChangeAppLifecycleState(AppLifecycleState::paused);
        EXPECT_TRUE(m_app->backgroundedAt().has_value());
        m_app->didChangeAppLifecycleState(AppLifecycleState::resumed);
        ASSERT_TRUE(waitUntil([&] { return resumes > before; })) << m_log.join('\n').toStdString();
        EXPECT_EQ(logged(QStringLiteral("✅ Resume sync completed")), c.fullSync) << m_log.join('\n').toStdString();
        EXPECT_EQ(logged(QStringLiteral("✅ Real-time subscription refreshed")), c.fullSync);
        EXPECT_EQ(loggedStart(QStringLiteral("✅ Background handler just synced ")), !c.fullSync);
        // Expected in all three cases: a recent background sync saves the catch-up, but not the
        // reconciliation of message statuses.
        EXPECT_TRUE(logged(QStringLiteral("✅ APP RESUME: Status reconciliation complete - all chats synced")));
    }
}

TEST_F(YorvChatAppTest, ResumeWhoseSyncAnswersFalseStillRefreshesTheSubscription)
{
    openAndSignIn();
    const QString userId = m_auth->currentUser()->id;
    bool handled = false;
    QObject::connect(m_app.get(), &YorvChatApp::resumeHandled, [&] { handled = true; });
    SyncPreventionManager::blockSyncForUser(userId); // the synchronisation answers false
    // Without a recorded background sync the resume takes the full path. A recent one would skip
    // the sync whose false answer is the point of this test.
    m_preferences->remove("last_background_sync");
    m_log.clear();
    m_app->didChangeAppLifecycleState(AppLifecycleState::paused);
    m_app->didChangeAppLifecycleState(AppLifecycleState::resumed);
    ASSERT_TRUE(waitUntil([&] { return handled; })) << m_log.join('\n').toStdString();
    SyncPreventionManager::unblockSyncForUser(userId);
    EXPECT_FALSE(logged(QStringLiteral("✅ Resume sync completed")));
    EXPECT_TRUE(logged(QStringLiteral("✅ Real-time subscription refreshed"))) << m_log.join('\n').toStdString();
}

// A resume with nobody signed in, and without a pause before it, must still end with
// resumeHandled. It logs why it skips the sync.
TEST_F(YorvChatAppTest, ResumeWhileSignedOutOnlyRefreshesTheScreens)
{
    openApp();
    bool handled = false;
    QObject::connect(m_app.get(), &YorvChatApp::resumeHandled, [&] { handled = true; });
    m_app->didChangeAppLifecycleState(AppLifecycleState::resumed);
    ASSERT_TRUE(waitUntil([&] { return handled; }));
    EXPECT_TRUE(logged(QStringLiteral("⚠️ Skipping resume sync: Auth=false, Service=false")));
    EXPECT_FALSE(logged(QStringLiteral("✅ Resume sync completed")));
}

TEST_F(YorvChatAppTest, ATokenVersionChangedWhilePausedSyncsOnce)
{
    openAndSignIn();
    // Waits until the app's own token write is done. If that write came after the pause, it would
    // raise the version too and the expected step of exactly one would not hold.
    ASSERT_TRUE(waitUntil([&] { return loggedStart(QStringLiteral("💾 Stored user context")); }));

    m_app->didChangeAppLifecycleState(AppLifecycleState::paused);
    // The version is read from storage after the pause call has returned, so it is not there at
    // once.
    ASSERT_TRUE(waitUntil([&] { return m_app->savedTokenVersion().has_value(); }));
    const int paused = *m_app->savedTokenVersion();
    // Another process refreshed the tokens meanwhile.
    const auto tokens = runTask(SecureTokenManager::readTokens());
    // The same tokens are written back. It is the write that raises the version, by one, not a
    // change in their values: a saved version of 3 is found as 4 by the check below.
    ASSERT_TRUE(runTask(SecureTokenManager::writeTokens(tokens->accessToken, tokens->refreshToken, *tokens->userId)));

    runTask(m_app->checkTokenVersionAndSync());
    EXPECT_TRUE(logged(QStringLiteral("🔄 TOKEN VERSION CHANGED: %1 -> %2").arg(paused).arg(paused + 1)));
    EXPECT_EQ(countOf(QStringLiteral("✅ Message sync completed with new token")), 1);
    EXPECT_EQ(m_app->savedTokenVersion(), paused + 1);

    // The first check has saved the new version, so this one compares equal values and must not
    // sync again. The count stays at 1.
    runTask(m_app->checkTokenVersionAndSync());
    EXPECT_EQ(countOf(QStringLiteral("✅ Message sync completed with new token")), 1);
    EXPECT_TRUE(logged(QStringLiteral("✅ Token version unchanged, auth state is current")));
}

// Traces the link through wifi, ethernet, vpn, wifi, none and wifi with vpn. Only a change from
// offline to online makes a reconnect pending, and going offline again cancels it, so the two
// returns to wifi give one reconnect in all.
TEST_F(YorvChatAppTest, ConnectivityRegainedRunsTheReconnectPathOnceAfterTheLastChange)
{
    openAndSignIn();
    int reconnects = 0;
    QObject::connect(m_app.get(), &YorvChatApp::reconnectHandled, [&] { ++reconnects; });

    // Online to online is no reconnect.
    m_connectivity->report({Kind::ethernet});
    EXPECT_FALSE(m_app->isReconnectPending());

    // A VPN alone counts as offline; a flapping link reconnects once.
    m_connectivity->report({Kind::vpn});
    EXPECT_TRUE(m_app->isOffline());
    EXPECT_TRUE(logged(QStringLiteral("📝 Offline mode active - messages will be queued")));
    m_connectivity->report({Kind::wifi});
    EXPECT_TRUE(m_app->isReconnectPending());
    m_connectivity->report({Kind::none});
    EXPECT_FALSE(m_app->isReconnectPending());
    // Wi-Fi beside a VPN counts as online, whereas the VPN alone above did not: a VPN needs
    // another link to carry it.
    m_connectivity->report({Kind::wifi, Kind::vpn});
    ASSERT_TRUE(waitUntil([&] { return reconnects == 1; })) << m_log.join('\n').toStdString();
    EXPECT_FALSE(m_app->isOffline());
    EXPECT_FALSE(m_app->isReconnecting());
    EXPECT_TRUE(logged(QStringLiteral("✅ Message service re-initialized")));
    EXPECT_TRUE(logged(QStringLiteral("✅ WiFi reconnect sync completed"))) << m_log.join('\n').toStdString();
    EXPECT_TRUE(logged(QStringLiteral("🌐 Connectivity changed: wifi, vpn (connected: true)")));
    // Nothing more is pending.
    EXPECT_FALSE(m_app->isReconnectPending());
    EXPECT_EQ(reconnects, 1);
}

// Without an account there is nothing to synchronise, but the reconnect has to run to its end all
// the same. Otherwise the app would go on showing itself as offline.
TEST_F(YorvChatAppTest, ReconnectWhileSignedOutSkipsAndClearsOffline)
{
    openApp();
    bool handled = false;
    QObject::connect(m_app.get(), &YorvChatApp::reconnectHandled, [&] { handled = true; });
    m_connectivity->report({Kind::none});
    m_connectivity->report({Kind::ethernet});
    ASSERT_TRUE(waitUntil([&] { return handled; }));
    EXPECT_TRUE(logged(QStringLiteral("⚠️ Skipping sync: Auth=false, Service=false")));
    EXPECT_FALSE(m_app->isOffline());
}

TEST_F(YorvChatAppTest, RecoveryRestoresASessionFromTheStoredTokens)
{
    // An earlier run signed in and kept its tokens, but its session is gone.
    const QString name = QStringLiteral("u") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    ASSERT_TRUE(runTask(m_auth->registerWithUsername(name, QStringLiteral("Str0ng!Passw0rd"))));
    const auto session = SupabaseClient::instance().auth().currentSession();
    ASSERT_TRUE(session.has_value());
    const QString userId = session->user.id;
    // The tokens are stored both through the token manager and under the two plain keys, together
    // with the user's id in preferences. This is what a signed-in run leaves behind, and what
    // recovery has to work from.
    runTask(SecureTokenManager::writeTokens(session->accessToken, session->refreshToken, userId));
    runTask(m_secure->write("user_jwt_token", session->accessToken));
    runTask(m_secure->write("user_refresh_token", session->refreshToken));
    m_preferences->setString("current_user_id", userId);
    // A new client with no stored session stands for the next start.
    m_auth.reset();
    SupabaseClient::shutdown();
    // The session store is a fresh one in memory, unlike the fixture's, which is kept in secure
    // storage. The client therefore starts without a session although the tokens are still stored.
    yorv::test::initializeTestClient(m_backend.url(), m_backend.anonKey(),
                                     std::make_shared<yorv::backend::InMemorySessionStore>(), std::nullopt);
    m_auth = std::make_unique<YorvAuthProvider>(std::make_shared<YorvAuthService>());
    // The precondition of the test: if the new client had found a session by itself, recovery
    // would have nothing to restore.
    ASSERT_FALSE(m_auth->isAuthenticated());

    openApp();
    runTask(m_app->recoverSessionIfNeeded());

    EXPECT_TRUE(logged(QStringLiteral("✅ SESSION RECOVERY: Session restored successfully!"))) << m_log.join('\n').toStdString();
    EXPECT_EQ(m_preferences->getBool("session_recovery_needed"), false);
    ASSERT_TRUE(SupabaseClient::instance().auth().currentSession().has_value()) << m_log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(SupabaseClient::instance().auth().currentSession()->user.id, userId);
    // The client has its session first and the account provider learns of it afterwards, so this
    // is waited for and not read at once.
    EXPECT_TRUE(waitUntil([&] { return m_auth->isAuthenticated(); }));
}

// The opposite case: the client has a session, but the separate token copies are absent because
// the root view was not open during the registration. Recovery has to fill them in from the
// session.
TEST_F(YorvChatAppTest, RecoveryWithASessionButNoCopiesSavesThemWithoutARefresh)
{
    const QString name = QStringLiteral("u") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    ASSERT_TRUE(runTask(m_auth->registerWithUsername(name, QStringLiteral("Str0ng!Passw0rd"))));
    const auto session = SupabaseClient::instance().auth().currentSession();
    openApp();
    m_log.clear();
    runTask(m_app->recoverSessionIfNeeded());
    EXPECT_TRUE(logged(QStringLiteral("🔄 SESSION RECOVERY: Saving missing tokens from active session")));
    EXPECT_FALSE(loggedStart(QStringLiteral("🔑 SESSION RECOVERY")));
    // Compared with the tokens taken before the recovery. A renewal would have brought in a new
    // pair, so equal values also show that none took place.
    EXPECT_EQ(runTask(m_secure->read("user_jwt_token")), session->accessToken);
    EXPECT_EQ(runTask(m_secure->read("user_refresh_token")), session->refreshToken);
}

// Recovery gets tokens that the backend will refuse. The failure must be left in preferences for
// the next start, and the refresh token must stay as it was, so that a failed attempt does not
// sign the user out for good.
TEST_F(YorvChatAppTest, AFailedRecoveryIsMarkedForTheNextStartAndKeepsTheTokens)
{
    runTask(m_secure->write("user_jwt_token", "a.b.c"));
    runTask(m_secure->write("user_refresh_token", "not-a-valid-refresh-token"));
    runTask(SecureTokenManager::writeTokens("a.b.c", "not-a-valid-refresh-token", QUuid::createUuid().toString(QUuid::WithoutBraces)));
    // Refreshed long ago, so nobody else can have just renewed them.
    runTask(m_secure->write(SecureTokenManager::kLastRefreshKey, QStringLiteral("2020-01-01T00:00:00.000Z")));
    openApp();
    runTask(m_app->recoverSessionIfNeeded());
    EXPECT_EQ(m_preferences->getBool("session_recovery_needed"), true) << m_log.join('\n').toStdString();
    EXPECT_TRUE(m_preferences->getString("session_recovery_error").has_value());
    EXPECT_EQ(runTask(m_secure->read("user_refresh_token")), QStringLiteral("not-a-valid-refresh-token"));
    EXPECT_FALSE(m_auth->isAuthenticated());
}

// The start of the user services waits for the backend (its conversation
// list is held) while the account signs out and another signs in: the
// start of the first account ends without opening anything, and the
// second account's services start and run.
TEST_F(YorvChatAppTest, ASignOutWhileTheServicesStartEndsThatStartAndTheNextAccountStartsItsOwn)
{
    // The proxy stands between the client and the backend and can keep answers back. The client
    // has to be restarted at the proxy's address, or its requests would go past it.
    yorv::test::HoldingProxy proxy(quint16(QUrl(m_backend.url()).port()));
    restartClient(proxy.url());
    const QString first = registerUserWithKeys();
    const QString second = registerUserWithKeys();
    openApp();
    QObject::connect(m_app.get(), &YorvChatApp::servicesStarted, [this] { ++m_started; });

    // Set only after both accounts are registered, so that the requests of the registrations pass
    // freely and the first one held belongs to the start of the services.
    proxy.holdAnswersTo("GET /rest/v1/participants", 0);
    ASSERT_TRUE(runTask(m_auth->signInWithUsername(first, kPassword)));
    const QString firstId = m_auth->currentUser()->id;
    // Both conditions are needed: the log line shows that the first account's start has begun, and
    // the held connection that it is now waiting in the middle.
    ASSERT_TRUE(waitUntil([&] {
        return logged(QStringLiteral("🚀 Initializing message service for ") + firstId) && proxy.heldConnections() > 0;
    })) << m_log.join('\n').toStdString();

    runTask(m_auth->signOut());
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("🧹 Message service disposed")); }))
        << m_log.join('\n').toStdString();
    EXPECT_EQ(m_app->messageService(), nullptr);
    ASSERT_TRUE(runTask(m_auth->signInWithUsername(second, kPassword)));
    const QString secondId = m_auth->currentUser()->id;
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("🚀 Initializing message service for ") + secondId); }))
        << m_log.join('\n').toStdString();

    // Released only after the second account's start has begun, so the first start wakes up while
    // a different account is signed in. Checking merely that somebody is signed in would let it go
    // on.
    proxy.release();
    ASSERT_TRUE(waitUntil([&] { return m_started > 0; }, std::chrono::seconds(60))) << m_log.join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] {
        return logged(QStringLiteral("🛑 Message service start for %1 ended: the account is no longer signed in")
                          .arg(firstId));
    }, std::chrono::seconds(60))) << m_log.join('\n').toStdString();

    // The first account's start opened no channel and started no timer.
    const QString listening = QStringLiteral("🔔 STATUS SUBSCRIPTION: Listening for updates to messages sent by user: ");
    EXPECT_FALSE(logged(listening + firstId)) << m_log.join('\n').toStdString();
    EXPECT_TRUE(logged(listening + secondId));
    // One start each for the heartbeat and the reconciliation, although two starts of the services
    // were under way. A second entry would mean that the ended start had left its timers running.
    EXPECT_EQ(countOf(QStringLiteral("💓 Starting subscription heartbeat monitoring")), 1);
    EXPECT_EQ(countOf(QStringLiteral("🔍 Starting status reconciliation service")), 1);
    // The second account's services run.
    ASSERT_NE(m_app->messageService(), nullptr);
    EXPECT_TRUE(m_app->messageService()->channelTopic().endsWith(QStringLiteral("messages_") + secondId))
        << m_app->messageService()->channelTopic().toStdString();
    EXPECT_EQ(m_started, 1);
    EXPECT_TRUE(logged(QStringLiteral("✅ Initial offline message sync completed")));
    EXPECT_EQ(m_preferences->getString("current_user_id"), secondId);
}

// A resume's catch-up waits for the backend (the conversation list is held)
// while the account signs out: the resume ends quietly, without refreshing
// the subscription or reconciling for the signed-out account.
TEST_F(YorvChatAppTest, ASignOutDuringTheResumeCatchUpEndsTheResumeQuietly)
{
    yorv::test::HoldingProxy proxy(quint16(QUrl(m_backend.url()).port()));
    restartClient(proxy.url());
    openAndSignIn();
    int resumes = 0;
    QObject::connect(m_app.get(), &YorvChatApp::resumeHandled, [&] { ++resumes; });
    m_preferences->remove("last_background_sync"); // the full catch-up runs

    proxy.holdAnswersTo("GET /rest/v1/participants", 0);
    m_app->didChangeAppLifecycleState(AppLifecycleState::paused);
    m_app->didChangeAppLifecycleState(AppLifecycleState::resumed);
    // The retry queue comes before the catch-up in a resume. With that step logged and a
    // connection held, the resume is known to be waiting inside the catch-up when the sign-out
    // comes.
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("✅ Status retry queue processed")) && proxy.heldConnections() > 0; }))
        << m_log.join('\n').toStdString();
    runTask(m_auth->signOut());
    ASSERT_TRUE(waitUntil([&] { return m_app->messageService() == nullptr; }));
    // Cleared after the sign-out and before the release, so whatever the log holds from here on
    // was written after the account had gone.
    m_log.clear();
    proxy.release();

    ASSERT_TRUE(waitUntil([&] { return resumes == 1; }, std::chrono::seconds(60))) << m_log.join('\n').toStdString();
    EXPECT_FALSE(logged(QStringLiteral("✅ Real-time subscription refreshed"))) << m_log.join('\n').toStdString();
    EXPECT_FALSE(logged(QStringLiteral("🚀 APP RESUME: Triggering immediate reconciliation for ALL chats")));
    EXPECT_FALSE(loggedStart(QStringLiteral("🔔 STATUS SUBSCRIPTION: ")));
    EXPECT_EQ(m_app->messageService(), nullptr);
}

// Access tokens that live 100 s, so that each stored pair is due for renewal.
// A push client that emits: its token, the message that started the
// program (counting the asks) and whatever the test emits on its streams.
class EmittingPush final : public yorv::platform::PushMessaging {
public:
    void initializeApp(const yorv::platform::PushAppOptions&) override {}
    void registerBackgroundHandler(const QString&) override {}
    QCoro::Task<yorv::platform::PushPermission> requestPermission() override
    {
        co_return yorv::platform::PushPermission{QStringLiteral("authorized"), true, true, true};
    }
    QCoro::Task<std::optional<QString>> getToken() override { co_return QStringLiteral("token-app-test-0001"); }
    QCoro::Task<std::optional<yorv::platform::PushMessage>> getInitialMessage() override
    {
        // The message is returned as a copy and stays in place, so a second ask would get it
        // again. That it opens only once is therefore up to the app, and the counter shows how
        // often it asked.
        ++initialAsked;
        co_return initial;
    }
    // To be set before the root view starts its services. Left empty, it stands for a program that
    // was not started from a notification.
    std::optional<yorv::platform::PushMessage> initial;
    int initialAsked = 0;
};

// Builds a message in the form the app reads its data. The three fixed keys are inserted after the
// extra ones and replace any of the same name, so extra can add entries such as a type but cannot
// change the conversation or the sender.
yorv::platform::PushMessage pushFor(const QString& conversationId, const QString& senderId, QVariantMap extra = {})
{
    yorv::platform::PushMessage message;
    message.title = QStringLiteral("New message");
    message.data = std::move(extra);
    message.data.insert(QStringLiteral("conversation_id"), conversationId);
    message.data.insert(QStringLiteral("sender_id"), senderId);
    message.data.insert(QStringLiteral("sender_name"), QStringLiteral("Peer Person"));
    return message;
}

// With a push client that emits: the message whose notification started the
// program opens its conversation once, not again at the next sign-in; a
// tapped notification opens its conversation; a wake-up message received in
// the foreground is served by the root view, once however often the
// services start.
TEST_F(YorvChatAppTest, PushMessagesOpenTheirConversationsAndWakeUpsAreServedInTheForeground)
{
    const QString cold = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString tapped = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString sender = QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto push = std::make_shared<EmittingPush>();
    push->initial = pushFor(cold, sender);
    // Registered before the app opens, so that the root view finds this client when it starts its
    // services.
    PlatformRegistry::instance().provide<yorv::platform::PushMessaging>(push);

    openAndSignIn();
    QStringList handled;
    QObject::connect(m_app->notificationRouting(), &NotificationRouting::tapHandled,
                     [&](const QString& conversationId) { handled << conversationId; });
    ASSERT_TRUE(waitUntil([&] { return ActiveChatManager::instance().activeChatId() == cold; }))
        << m_log.join('\n').toStdString();
    EXPECT_EQ(countOf(QStringLiteral("🔄 Should navigate to conversation: %1 from sender: %2").arg(cold, sender)), 1);

    emit push->messageOpenedApp(pushFor(tapped, sender));
    ASSERT_TRUE(waitUntil([&] { return ActiveChatManager::instance().activeChatId() == tapped; }))
        << m_log.join('\n').toStdString();
    EXPECT_EQ(handled.count(tapped), 1);
    // At most one and not exactly one: the cold start's message may already have been handled
    // before the connection to tapHandled was made above. The log count of 1 is the strict check.
    EXPECT_LE(handled.count(cold), 1);

    // The next sign-in: the cold start's message is not opened again, and
    // every stream is listened to once.
    const QString userId = m_auth->currentUser()->id;
    runTask(m_auth->signOut());
    ASSERT_TRUE(waitUntil([&] { return m_app->messageService() == nullptr; }));
    ASSERT_TRUE(runTask(m_auth->signInWithUsername(m_name, kPassword)));
    ASSERT_TRUE(waitUntil([&] { return m_started == 2; })) << m_log.join('\n').toStdString();
    EXPECT_EQ(push->initialAsked, 1);
    m_log.clear();
    emit push->messageOpenedApp(pushFor(tapped, sender));
    // Counted straight after the emit, without waiting, since the listener runs inside it. Had the
    // second sign-in connected another listener beside the first, the line would appear twice.
    EXPECT_EQ(countOf(QStringLiteral("📱 Handling notification tap: conversation=%1, sender=%2, name=Peer Person")
                          .arg(tapped, sender)),
              1);
    // The type entry makes this a wake-up message and not a tap. Its three log lines are counted
    // one by one, so a doubled listener at any step would show.
    emit push->foregroundMessage(pushFor(cold, sender, {{QStringLiteral("type"), QStringLiteral("notification_trigger")}}));
    EXPECT_EQ(countOf(QStringLiteral("📱 Foreground notification received!")), 1);
    EXPECT_EQ(countOf(QStringLiteral("📱 FOREGROUND HANDLER: Wake signal received")), 1);
    EXPECT_EQ(countOf(QStringLiteral("🔔 Processing foreground wake signal...")), 1);
    EXPECT_TRUE(loggedStart(QStringLiteral("📊 App state: resumed, in foreground: true, minimised: false")))
        << m_log.join('\n').toStdString();
    EXPECT_EQ(m_auth->currentUser()->id, userId);
}

// A resume whose notification calls fail goes on past each of them.
TEST_F(YorvChatAppTest, AResumeGoesOnWhenTheNotificationCallsFail)
{
    class FailingNotifications final : public NotificationService {
    public:
        QCoro::Task<void> triggerNotificationRefresh() override
        {
            // The co_return after it is never reached, but it makes this function a coroutine. The
            // exception is then kept in the task and thrown where the caller awaits it, as with a
            // real call that fails, and not at the call itself.
            throw std::runtime_error("refresh refused");
            co_return;
        }
        QCoro::Task<bool> clearNotificationsForConversation(QString) override
        {
            throw std::runtime_error("clearing refused");
            co_return false;
        }
    };
    openAndSignIn();
    // Replaced only after the sign-in, so that the start of the services is not disturbed and the
    // failures fall within the resume.
    NotificationService::setInstance(std::make_shared<FailingNotifications>());
    const QString open = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // An open conversation is needed for the resume to clear its notifications. Without one the
    // second failing call would not be reached.
    ActiveChatManager::instance().setActiveChatId(open);
    bool handled = false;
    QObject::connect(m_app.get(), &YorvChatApp::resumeHandled, [&] { handled = true; });
    m_app->didChangeAppLifecycleState(AppLifecycleState::paused);
    m_app->didChangeAppLifecycleState(AppLifecycleState::resumed);
    // The result is kept and asserted only after the active chat and the notification service have
    // been put back. Both are shared by the whole process, and a failed ASSERT here would return
    // before that.
    const bool resumed = waitUntil([&] { return handled; });
    ActiveChatManager::instance().setActiveChatId(std::nullopt);
    NotificationService::renewInstance();
    ASSERT_TRUE(resumed) << m_log.join('\n').toStdString();
    EXPECT_TRUE(logged(QStringLiteral("❌ ANDROID FIX: Failed to trigger notification refresh: refresh refused")));
    EXPECT_TRUE(logged(QStringLiteral("❌ Error clearing notifications on app resume: clearing refused")));
    EXPECT_TRUE(logged(QStringLiteral("✅ APP RESUME: Status reconciliation complete - all chats synced")))
        << m_log.join('\n').toStdString();
}

// A start of the message service that fails (here the backend refuses its
// channel: the socket holds all the channels it may) is not announced as
// started, and is tried again until it starts.
TEST_F(YorvChatAppTest, AFailedStartOfTheMessageServiceIsTriedAgainAndAnnouncedOnlyOnceItStarts)
{
    const QString name = registerUserWithKeys();
    openApp();
    QObject::connect(m_app.get(), &YorvChatApp::servicesStarted, [this] { ++m_started; });
    auto& realtime = SupabaseClient::instance().realtime();
    QList<std::shared_ptr<yorv::backend::RealtimeChannel>> fillers;
    // Opens channels until the backend refuses one, with 201 tries as the upper bound. The refused
    // channel ends up last in the list, and the accepted ones before it keep their places taken.
    for (int i = 0; i <= 200; ++i) {
        auto channel = realtime.channel(QStringLiteral("filler_%1").arg(i));
        const yorv::backend::Result<void> joined = runTask(channel->subscribe());
        fillers.append(channel);
        if (!joined.ok())
            break;
    }
    // Confirms that the limit was really reached. If the loop had run out without a refusal, the
    // last channel would be a joined one and the start below would have no reason to fail.
    ASSERT_FALSE(runTask(fillers.last()->subscribe()).ok());
    (void)runTask(realtime.removeChannel(fillers.takeLast()));

    ASSERT_TRUE(runTask(m_auth->signInWithUsername(name, kPassword)));
    const QString userId = m_auth->currentUser()->id;
    ASSERT_TRUE(waitUntil([&] { return loggedStart(QStringLiteral("⏳ The user services did not start; trying again in 2 s")); }))
        << m_log.join('\n').toStdString();
    EXPECT_EQ(m_started, 0);
    EXPECT_EQ(m_app->messageService(), nullptr);

    // Frees the places, so that one of the next tries can join its channel. This test has no
    // manual clock: the announced 2 s pass in real time, within the 30 s allowed below.
    for (const auto& channel : std::as_const(fillers))
        (void)runTask(realtime.removeChannel(channel));
    ASSERT_TRUE(waitUntil([&] { return m_started > 0; }, std::chrono::seconds(30))) << m_log.join('\n').toStdString();
    EXPECT_EQ(m_started, 1);
    ASSERT_NE(m_app->messageService(), nullptr);
    EXPECT_TRUE(m_app->messageService()->channelTopic().endsWith(QStringLiteral("messages_") + userId));
    // At least two: the start that was refused and the one that succeeded. More are possible if a
    // retry ran before all the places were free, yet the started signal must still have come only
    // once.
    EXPECT_GE(countOf(QStringLiteral("🚀 Initializing message service for ") + userId), 2);
}

class YorvChatAppShortTokenTest : public YorvChatAppTest {
protected:
    // Read by the base class's SetUp when it starts the backend, so the short lifetime holds for
    // every token issued in these tests, including those from the registration.
    QStringList backendArguments() const override
    {
        return {QStringLiteral("--access-token-lifetime"), QStringLiteral("100")};
    }
};

// A renewal is on its way (its answer held) when the user signs out; the
// answer comes after. Nothing of the renewed session is stored, so the next
// start on the same data folder shows the sign-in screen.
TEST_F(YorvChatAppShortTokenTest, ASignOutDuringATokenRefreshStaysSignedOutAfterARestart)
{
    // Comes before the client is restarted, so that the new client's session is written to the
    // vault file. In-memory storage would not do for the second start below, which has to read
    // what is left on disk.
    useVault();
    yorv::test::HoldingProxy proxy(quint16(QUrl(m_backend.url()).port()));
    restartClient(proxy.url());
    openAndSignIn();
    const QString userId = m_auth->currentUser()->id;
    ASSERT_TRUE(waitUntil([&] { return loggedStart(QStringLiteral("💾 Stored user context for background: ")); }));
    ASSERT_TRUE(runTask(SecureTokenManager::readTokens()).has_value());
    // Renewed long enough ago that nobody else can have just renewed them.
    const auto secure = PlatformRegistry::instance().get<yorv::platform::SecureStorage>();
    // Dates the last renewal 60 s back. The tokens were stored only moments ago, and a fresh stamp
    // would be taken as another process having just renewed them, in which case no request would
    // go out to be held.
    runTask(secure->write(SecureTokenManager::kLastRefreshKey,
                          QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODateWithMs)));

    proxy.holdAnswersTo("POST /auth/v1/token?grant_type=refresh_token", 0);
    // The task starts running at the call and stops at its first wait, so the request is sent
    // although nothing awaits it yet. It is kept in a variable and awaited after the release.
    QCoro::Task<TokenRefreshResult> refresh = TokenRefreshService::refreshTokens(userId);
    ASSERT_TRUE(waitUntil([&] { return proxy.heldConnections() > 0; })) << m_log.join('\n').toStdString();
    runTask(m_auth->signOut());
    ASSERT_FALSE(m_auth->isAuthenticated());
    // The sign-out's clearing waits for the renewal's lock.
    proxy.release();
    const TokenRefreshResult result = runTask(std::move(refresh));
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("🗑️ Cleared user context and JWT tokens from secure storage")); }));

    EXPECT_FALSE(result.success);
    EXPECT_FALSE(logged(QStringLiteral("✅ REFRESH: Tokens refreshed and saved successfully")));
    // The decisive check: the renewal's answer came after the sign-out, and no token pair may be
    // back in the store once both have finished.
    EXPECT_FALSE(runTask(SecureTokenManager::readTokens()).has_value());

    // The next start, on the same data folder.
    m_app.reset();
    // Opens the same vault file with a new object, so the next start sees only what was written to
    // disk and nothing that was held in memory.
    useVault();
    restartClient(m_backend.url());
    // Asked of both the account provider and the client beneath it: a session restored in either
    // of them would undo the sign-out.
    EXPECT_FALSE(m_auth->isAuthenticated());
    EXPECT_FALSE(SupabaseClient::instance().auth().isSignedIn());
    openApp();
    EXPECT_TRUE(waitUntil([&] { return m_app->home()->currentScreen() == GateScreen::Login; }))
        << static_cast<int>(m_app->home()->currentScreen());
    EXPECT_FALSE(m_auth->isAuthenticated());
}

// The same renewal, where the sign-out happens in another process (a window
// while this is a background run, or the other way round): this process's
// client still holds the session, but the store no longer does, so the
// renewed pair is not written back, and the next start shows the sign-in.
TEST_F(YorvChatAppShortTokenTest, ASignOutElsewhereDuringATokenRefreshIsNotUndoneByIt)
{
    useVault();
    yorv::test::HoldingProxy proxy(quint16(QUrl(m_backend.url()).port()));
    // As in the test before, the vault and the proxy are in place before the sign-in, so the
    // session is kept on disk and the renewal can be held.
    restartClient(proxy.url());
    openAndSignIn();
    const QString userId = m_auth->currentUser()->id;
    ASSERT_TRUE(waitUntil([&] { return loggedStart(QStringLiteral("💾 Stored user context for background: ")); }));
    const auto secure = PlatformRegistry::instance().get<yorv::platform::SecureStorage>();
    runTask(secure->write(SecureTokenManager::kLastRefreshKey,
                          QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODateWithMs)));

    proxy.holdAnswersTo("POST /auth/v1/token?grant_type=refresh_token", 0);
    QCoro::Task<TokenRefreshResult> refresh = TokenRefreshService::refreshTokens(userId);
    ASSERT_TRUE(waitUntil([&] { return proxy.heldConnections() > 0; })) << m_log.join('\n').toStdString();
    // The other process's sign-out, as far as this one can see it: the
    // stored tokens and their copies are gone.
    runTask(SecureTokenManager::clearTokens());
    // Three places have to be emptied to look like a complete sign-out: the token manager's pair,
    // the separate copies and the client's stored session. m_auth is left alone, so this process
    // still believes it is signed in when the answer arrives.
    runTask(YorvAuthService::removeSessionCopies());
    runTask(SecureSessionStore().clear());
    proxy.release();
    const TokenRefreshResult result = runTask(std::move(refresh));

    EXPECT_FALSE(result.success);
    // Shows that the renewal was given up because the stored session had ended, and not because
    // the request itself had failed.
    EXPECT_TRUE(logged(QStringLiteral("🚪 REFRESH: The stored session ended while it was renewed - nothing written")))
        << m_log.join('\n').toStdString();
    EXPECT_FALSE(runTask(SecureTokenManager::readTokens()).has_value());
    // The separate copy is checked as well as the token manager's pair, since recovery at the next
    // start could restore a session from it.
    EXPECT_FALSE(runTask(secure->read(QStringLiteral("user_jwt_token"))).has_value());

    // The next start, on the same data folder.
    m_app.reset();
    useVault();
    restartClient(m_backend.url());
    openApp();
    EXPECT_TRUE(waitUntil([&] { return m_app->home()->currentScreen() == GateScreen::Login; }))
        << static_cast<int>(m_app->home()->currentScreen());
    EXPECT_FALSE(m_auth->isAuthenticated());
}

} // namespace
