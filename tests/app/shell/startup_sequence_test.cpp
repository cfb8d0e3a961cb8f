/*
 * Drives the shell's start-up from outside and checks three results: which steps completed, which
 * window came out, and what was left in storage, locks and folders. The fixture points assets,
 * folders and preferences into a temporary directory, and a test then puts the services it needs
 * into the process-wide PlatformRegistry and writes the .env file before it calls
 * StartupSequence::run(). Outcomes are read back through the static completedSteps() and failure()
 * and through the returned widget. The registry, the backend client, the folder override, the
 * theme and the log sink are shared by the whole process, so they are put back for the next test.
 * The remaining tests exercise the wake markers, the window lifecycle and the sign-in listener on
 * their own, without the sequence.
 */
#include "shell/app_lifecycle.h"
#include "shell/keychain_wait_view.h"
#include "shell/leftover_files.h"
#include "shell/auth_state_listener.h"
#include "shell/single_instance.h"
#include "shell/startup_sequence.h"
#include "shell/yorv_chat_app.h"
#include "theme/app_theme.h"
#include "theme/theme_providers.h"
#include "utils/logger.h"
#include "services/media/transfers/transfer_driver.h"

#include "backend/supabase_client.h"
#include "platform/app_folders.h"
#include "platform/platform_error.h"
#include "platform/platform_registry.h"
#include "platform/file_lock.h"
#include "platform/file_replacement.h"
#include "platform/push_messaging.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/transfer_queue/background_transfer_queue.h"
#include "plugins/secure_storage/in_memory_secure_storage.h"
#include "plugins/video_playback/mpv_video_player.h"
#include "tests/support/artifacts.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/test_client.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using yorv::platform::PlatformRegistry;

// The current time is an argument, so the limit can be hit to the millisecond: a marker aged 60000
// ms stays, one aged 60001 ms goes.
TEST(StaleWakeMarkers, OnlyMarkersOlderThanAMinuteGo)
{
    QTemporaryDir dir;
    yorv::plugins::JsonPreferences preferences(dir.filePath(QStringLiteral("p.json")));
    const qint64 now = 1'700'000'000'000;
    preferences.setInt(QStringLiteral("last_wake_exact"), now - 60000);
    preferences.setInt(QStringLiteral("last_wake_old"), now - 60001);
    // A marker ahead of the clock has a negative age, here -5000 ms, and so is not stale.
    preferences.setInt(QStringLiteral("last_wake_future"), now + 5000);
    // Far older than the limit, but without the last_wake_ prefix, so the sweep must not touch it.
    preferences.setInt(QStringLiteral("other_old"), now - 10'000'000);

    // The return value is the number of keys removed: of the four planted, last_wake_old alone
    // qualifies.
    EXPECT_EQ(StartupSequence::removeStaleWakeMarkers(preferences, now), 1);
    EXPECT_TRUE(preferences.containsKey(QStringLiteral("last_wake_exact")));
    EXPECT_FALSE(preferences.containsKey(QStringLiteral("last_wake_old")));
    EXPECT_TRUE(preferences.containsKey(QStringLiteral("last_wake_future")));
    EXPECT_TRUE(preferences.containsKey(QStringLiteral("other_old")));
    // A second sweep at the same time finds nothing left to remove, which also shows that the
    // first one really deleted the key.
    EXPECT_EQ(StartupSequence::removeStaleWakeMarkers(preferences, now), 0);
}

// Gives each test its own home, assets and preferences. TearDown undoes the process-wide settings,
// so a test only has to clean up what it adds beyond the registry, the backend client and the
// window.
class StartupSequenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, while TearDown still runs, so TearDown must
        // cope with members that were never filled.
        ASSERT_TRUE(m_dir.isValid());
        m_assets = m_dir.filePath(QStringLiteral("assets"));
        QDir().mkpath(m_assets);
        // The start finds its .env through this application property, so it has to be set before
        // run().
        qApp->setProperty("yorvAssetsPath", m_assets);
        yorv::platform::AppFolders::setOverride(m_dir.filePath(QStringLiteral("home")));
        m_preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath(QStringLiteral("p.json")));
        // The registry and the fixture share one preferences object, so a test can plant keys
        // before run() and inspect them afterwards.
        PlatformRegistry::instance().provide<yorv::platform::Preferences>(m_preferences);
    }

    void TearDown() override
    {
        // The window goes first, while the backend client, the preferences and the registry
        // entries it was built on still exist.
        m_root.reset();
        yorv::backend::SupabaseClient::shutdown();
        sharedPreferencesProvider().reset();
        PlatformRegistry::instance().clear();
        // The override points into m_dir, which is deleted with the fixture, so it must not
        // outlive the test.
        yorv::platform::AppFolders::setOverride(QString());
    }

    // Call this before run(), since the dotenv step reads the file. It has to return void because
    // ASSERT_TRUE leaves the function with a bare return.
    void writeEnv(const QString& url, const QString& key)
    {
        QFile env(m_assets + QStringLiteral("/.env"));
        ASSERT_TRUE(env.open(QIODevice::WriteOnly));
        env.write(QStringLiteral("SUPABASE_URL=%1\nSUPABASE_ANON_KEY=%2\n").arg(url, key).toUtf8());
    }

    QTemporaryDir m_dir;
    QString m_assets;
    std::shared_ptr<yorv::plugins::JsonPreferences> m_preferences;
    // Owns the widget that run() hands out as a raw pointer, whichever window it turned out to be.
    std::unique_ptr<QWidget> m_root;
};

TEST_F(StartupSequenceTest, RunsEveryStepInOrderAndShowsTheRootView)
{
    yorv::test::LocalBackendProcess backend;
    ASSERT_TRUE(backend.start()) << backend.errorText().toStdString();
    writeEnv(backend.url(), backend.anonKey());
    // The test keeps its own pointer to the storage so that it can read what the start wrote into
    // it.
    auto secure = std::make_shared<yorv::plugins::InMemorySecureStorage>();
    PlatformRegistry::instance().provide<yorv::platform::SecureStorage>(secure);
    PlatformRegistry::instance().provide<yorv::platform::VideoPlayback>(
        std::make_shared<yorv::plugins::MpvVideoPlayback>("null"));
    // Two minutes old, twice the 60000 ms limit, so the start's own clean-up has to remove it. The
    // real clock is used here because run() takes no time argument.
    m_preferences->setInt(QStringLiteral("last_wake_stale"), QDateTime::currentMSecsSinceEpoch() - 120000);

    m_root.reset(StartupSequence::run());

    // The whole list is compared, so a step that is added, dropped or moved fails the test. Code
    // that changes the sequence has to change this list with it.
    EXPECT_EQ(StartupSequence::completedSteps(),
              (QStringList{"bind_engine", "disk_space", "leftovers", "video_playback", "push_messaging", "push_background_handler",
                           "preferences", "dotenv", "secure_storage", "backend", "transfer_callbacks",
                           "transfer_managers", "token_migration", "auth_listener", "backend_credentials",
                           "voice_manager", "avatar_cache", "avatar_sync",
                           "root_view"}));
    EXPECT_TRUE(StartupSequence::failure().isEmpty());
    EXPECT_NE(qobject_cast<YorvChatApp*>(m_root.get()), nullptr);
    EXPECT_FALSE(m_preferences->containsKey(QStringLiteral("last_wake_stale")));
    // The background paths find the backend in secure storage.
    EXPECT_EQ(yorv::test::runTask(secure->read(QStringLiteral("supabase_url"))), backend.url());
    EXPECT_EQ(yorv::test::runTask(secure->read(QStringLiteral("supabase_anon_key"))), backend.anonKey());
}

// No video playback and no push messaging are provided either, yet both steps are listed as
// completed: a missing entry for those is tolerated, while missing secure storage ends the start.
TEST_F(StartupSequenceTest, WithoutSecureStorageTheWindowShowsWhyAndTheBackendIsNotStarted)
{
    // The address only has to be present for the dotenv step; the sequence stops before a backend
    // client is created from it.
    writeEnv(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("key"));

    m_root.reset(StartupSequence::run());

    // A step is listed once it has completed, so the one that failed, secure_storage, is absent
    // and dotenv is the last entry.
    EXPECT_EQ(StartupSequence::completedSteps(), (QStringList{"bind_engine", "disk_space", "leftovers", "video_playback",
                                                              "push_messaging", "push_background_handler",
                                                              "preferences", "dotenv"}));
    EXPECT_FALSE(yorv::backend::SupabaseClient::isInitialized());
    // A title, a sentence saying what to install or start, the chain below.
    auto* view = qobject_cast<StartupFailureView*>(m_root.get());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->objectName(), QStringLiteral("startup_failure"));
    EXPECT_TRUE(view->details().contains(QStringLiteral("No secure storage is available")));
    auto* advice = view->findChild<QLabel*>(QStringLiteral("startup_failure_advice"));
    ASSERT_NE(advice, nullptr);
    // Comparing with the text for NoKeychain shows that the failure was sorted under the right
    // cause, not merely that some advice is displayed.
    EXPECT_EQ(advice->text(), StartupFailureView::advice(StartupFailureView::Cause::NoKeychain));
    EXPECT_TRUE(advice->text().contains(QStringLiteral("gnome-keyring")));
    EXPECT_TRUE(view->accessibleName().startsWith(StartupFailureView::title()));
    EXPECT_TRUE(view->isVisible());
    // Saves a picture of the window in both themes for people to look at; nothing is asserted
    // about the images.
    for (const bool dark : {false, true}) {
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        view->resize(800, 600);
        view->grab().save(yorv::test::artifactsDir()
                          + (dark ? QStringLiteral("/startup_failure_dark.png") : QStringLiteral("/startup_failure_light.png")));
    }
    // The theme applies to the whole application, so the light one is put back for whatever runs
    // next.
    AppTheme::apply(AppTheme::lightTheme());
}

// Secure storage that reads but refuses to keep the backend's address.
class AddressRefusingStorage final : public yorv::platform::SecureStorage {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override { co_return co_await m_inner.read(key); }
    QCoro::Task<void> write(QString key, QString value) override
    {
        // One key is refused and other writes pass through, which lets the start get beyond the
        // transfer steps before it fails. As this is a coroutine, the exception is kept in the
        // task and surfaces where the task is awaited, not at the call.
        if (key == QLatin1String("supabase_url"))
            throw std::runtime_error("the keychain refused the write");
        co_await m_inner.write(key, value);
    }
    QCoro::Task<void> remove(QString key) override { co_await m_inner.remove(key); }
    QCoro::Task<QMap<QString, QString>> readAll() override { co_return co_await m_inner.readAll(); }

private:
    yorv::plugins::InMemorySecureStorage m_inner;
};

// A window whose start-up fails after it took the transfers never drives
// them: its claim goes, so that background runs drive, and so does the
// queue it held.
TEST_F(StartupSequenceTest, AStartUpThatFailsAfterTheTransfersGivesTheirClaimAndTheQueueBack)
{
    yorv::test::LocalBackendProcess backend;
    ASSERT_TRUE(backend.start()) << backend.errorText().toStdString();
    writeEnv(backend.url(), backend.anonKey());
    const QString home = yorv::platform::AppFolders::documentsDir();
    // The queue's database and the lock files live in this folder, so it must exist before the
    // queue is built and the folder is claimed.
    ASSERT_TRUE(QDir().mkpath(home));
    PlatformRegistry::instance().provide<yorv::platform::SecureStorage>(std::make_shared<AddressRefusingStorage>());
    PlatformRegistry::instance().provide<yorv::platform::VideoPlayback>(
        std::make_shared<yorv::plugins::MpvVideoPlayback>("null"));
    PlatformRegistry::instance().provide<yorv::platform::TransferQueue>(
        std::make_shared<yorv::plugins::BackgroundTransferQueue>(home, QDir(home).filePath("transfer_tasks.db")));
    // The window must be the primary instance before run(), as it would be in the application;
    // otherwise it would have no transfers claim to give back.
    ASSERT_EQ(SingleInstance::claim({}), SingleInstance::Claim::primary);
    // These claims are static and TearDown does not know them. The guard releases them even when
    // an ASSERT leaves the test early, and it runs before TearDown destroys the window.
    const auto cleanUp = qScopeGuard([] {
        SingleInstance::release();
        TransferDriver::release();
    });

    m_root.reset(StartupSequence::run());

    // Proves that the failure came late enough: without this step completed, the free locks below
    // would say nothing, as they might never have been taken.
    EXPECT_TRUE(StartupSequence::completedSteps().contains(QStringLiteral("transfer_managers")));
    EXPECT_TRUE(StartupSequence::failure().contains(QStringLiteral("the keychain refused the write")))
        << StartupSequence::failure().toStdString();
    // isHeldElsewhere also reports a lock held by this very process, as the last check of this
    // test relies on, so false here means that nobody holds the transfers lock.
    EXPECT_FALSE(yorv::platform::FileLock::isHeldElsewhere(SingleInstance::transfersLockPath(home)));
    // The driver may let go only after the event loop has run, so this is polled, and its lock
    // file is checked once it reports that it is free.
    EXPECT_TRUE(yorv::test::waitUntil([] { return !TransferDriver::isHeld(); }));
    EXPECT_FALSE(yorv::platform::FileLock::isHeldElsewhere(TransferDriver::lockPath()));
    // The folder stays this window's: a later start is told why it failed.
    EXPECT_TRUE(yorv::platform::FileLock::isHeldElsewhere(SingleInstance::lockPath(home)));
}

// Secure storage whose keychain is locked until the test unlocks it: every
// read fails as a locked keychain does, and nothing is written meanwhile.
class LockedKeychainStorage final : public yorv::platform::SecureStorage {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // Counted before the lock check, so failed looks count too; the test watches this number
        // to see that the wait window really tried again.
        ++reads;
        throwIfLocked();
        co_return co_await m_inner.read(key);
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        // The check comes before the count, so a refused write throws without being counted, and
        // writes holds just those that went on to the inner storage.
        throwIfLocked();
        ++writes;
        co_await m_inner.write(key, value);
    }
    // Removing and listing do not look at the lock; read and write are the operations that refuse.
    QCoro::Task<void> remove(QString key) override { co_await m_inner.remove(key); }
    QCoro::Task<QMap<QString, QString>> readAll() override { co_return co_await m_inner.readAll(); }

    // Flipped directly by the test to play the user unlocking the keychain.
    bool locked = true;
    int reads = 0;
    int writes = 0;

private:
    void throwIfLocked() const
    {
        // The kind marks this as a locked keychain, as opposed to a missing one, and the text
        // reappears in the wait window's details.
        if (locked)
            throw yorv::platform::PlatformError(yorv::platform::PlatformError::Kind::KeychainLocked,
                                                "Secure storage unavailable: the keychain is locked (Entry not found)");
    }
    yorv::plugins::InMemorySecureStorage m_inner;
};

// Finds a visible top-level window of the given type, or nullptr. It is needed once a start goes
// on after run() has returned, because the window it then opens is not handed to the caller.
template <typename T>
T* shownWindow()
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<T*>(window); found && found->isVisible())
            return found;
    }
    return nullptr;
}

// A locked keychain holds the start before the backend, with a window that
// says so and counts down to its next look; once unlocked the start goes on
// by itself, without a restart, and nothing was written while it waited.
TEST_F(StartupSequenceTest, ALockedKeychainHoldsTheStartUntilItIsUnlockedAndThenGoesOn)
{
    // Installed before run() so that the countdown follows this clock: it moves when the test
    // calls advance(), not while the test is busy.
    const auto clock = yorv::test::ManualClock::install();
    yorv::test::LocalBackendProcess backend;
    ASSERT_TRUE(backend.start()) << backend.errorText().toStdString();
    writeEnv(backend.url(), backend.anonKey());
    const auto secure = std::make_shared<LockedKeychainStorage>();
    PlatformRegistry::instance().provide<yorv::platform::SecureStorage>(secure);
    PlatformRegistry::instance().provide<yorv::platform::VideoPlayback>(
        std::make_shared<yorv::plugins::MpvVideoPlayback>("null"));

    // Held by a QPointer and not by m_root, because the start itself disposes of this window
    // later. Owning it here would delete it twice, and the pointer turning null is what shows that
    // it is gone.
    const QPointer<QWidget> first = StartupSequence::run();

    EXPECT_EQ(StartupSequence::completedSteps().last(), QStringLiteral("dotenv"));
    // Waiting is not failing: the failure text stays empty although secure_storage has not
    // completed.
    EXPECT_TRUE(StartupSequence::failure().isEmpty());
    EXPECT_FALSE(yorv::backend::SupabaseClient::isInitialized());
    auto* waiting = qobject_cast<KeychainWaitView*>(first.data());
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->objectName(), QStringLiteral("keychain_wait"));
    EXPECT_TRUE(waiting->details().contains(QStringLiteral("the keychain is locked")));
    // The first pause is 2 s. Each unsuccessful look doubles it, giving the 4 s and 8 s expected
    // further down.
    EXPECT_EQ(waiting->status(), QStringLiteral("The keychain is still locked. Checking again in 2 s."));
    EXPECT_TRUE(waiting->accessibleName().startsWith(KeychainWaitView::title()));
    for (const bool dark : {false, true}) {
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        waiting->resize(800, 600);
        waiting->grab().save(yorv::test::artifactsDir()
                             + (dark ? QStringLiteral("/keychain_wait_dark.png") : QStringLiteral("/keychain_wait_light.png")));
    }
    AppTheme::apply(AppTheme::lightTheme());

    // It looks again by itself, and again on "Try again", waiting longer each time.
    const int readsBefore = secure->reads;
    // One of the two seconds has passed, so the text changes to 1 s but no new look is due yet.
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(waiting->status(), QStringLiteral("The keychain is still locked. Checking again in 1 s."));
    clock->advance(std::chrono::seconds(1));
    // The second second uses up the pause. The look is asynchronous, so the test waits for both
    // signs of it: one more read, and a status that announces the next pause of 4 s.
    ASSERT_TRUE(yorv::test::waitUntil([&] { return secure->reads > readsBefore && waiting->status().contains(QStringLiteral("in 4 s")); }));
    auto* retry = waiting->findChild<QPushButton*>(QStringLiteral("keychain_retry"));
    ASSERT_NE(retry, nullptr);
    EXPECT_FALSE(retry->accessibleName().isEmpty());
    const int readsBeforeRetry = secure->reads;
    // A click looks at once, without using up the 4 s, and counts as another unsuccessful look, so
    // the pause grows to 8 s.
    retry->click();
    ASSERT_TRUE(yorv::test::waitUntil([&] { return secure->reads > readsBeforeRetry && waiting->status().contains(QStringLiteral("in 8 s")); }));
    // The same window stays up through all the looks; it is updated and not replaced by a new one.
    EXPECT_EQ(shownWindow<KeychainWaitView>(), waiting);
    EXPECT_FALSE(yorv::backend::SupabaseClient::isInitialized());
    EXPECT_EQ(secure->writes, 0);

    secure->locked = false;
    // The clock stands still, so the pending 8 s never pass and the click is what lets the start
    // notice the unlocked keychain.
    retry->click();
    ASSERT_TRUE(yorv::test::waitUntil([] { return StartupSequence::completedSteps().contains(QStringLiteral("root_view")); }));
    EXPECT_TRUE(StartupSequence::failure().isEmpty());
    EXPECT_TRUE(yorv::backend::SupabaseClient::isInitialized());
    // The step was tried several times but is listed once, since an attempt that ends in waiting
    // does not complete it.
    EXPECT_EQ(StartupSequence::completedSteps().count(QStringLiteral("secure_storage")), 1);
    // The wait window may be deleted only when control returns to the event loop, hence the
    // polling.
    ASSERT_TRUE(yorv::test::waitUntil([&] { return first.isNull(); }));
    YorvChatApp* app = shownWindow<YorvChatApp>();
    ASSERT_NE(app, nullptr);
    // Handing the application window to m_root lets TearDown destroy it before the backend client
    // is shut down.
    m_root.reset(app);
    EXPECT_EQ(yorv::test::runTask(secure->read(QStringLiteral("supabase_url"))), backend.url());
}

// Half-written files of runs killed long ago go at start; what a live writer
// holds stays, and so do files of the same look that are not ours.
TEST_F(StartupSequenceTest, TheStartSweepsWhatKilledRunsLeftHalfWrittenAndNothingElse)
{
    const QString home = yorv::platform::AppFolders::documentsDir();
    // A file to plant, and whether the sweep is expected to delete it.
    struct Planted {
        QString path;
        bool goes;
    };
    const QList<Planted> planted = {
        {home + QStringLiteral("/.secure_storage.vault.tmp-Ab12Cd"), true},
        {home + QStringLiteral("/preferences.json.tmp-Ab12Cd"), true},  // the older form
        {home + QStringLiteral("/.disk_space_probe_1234"), true},
        {home + QStringLiteral("/avatar_cache/.user_1.jpg.tmp-Zz99Yy"), true},
        {home + QStringLiteral("/temp_downloads/msg_1.part"), true},
        {home + QStringLiteral("/voice_messages/.voice_1.m4a.tmp-aaaaaa"), true},
        {home + QStringLiteral("/voice_messages/voice_1.m4a"), false},
        {home + QStringLiteral("/avatar_cache/user_2.jpg"), false},
        // A received document may be named anything by its sender.
        {home + QStringLiteral("/cached_documents/doc_1_notes.tmp-abc123"), false},
        {home + QStringLiteral("/temp_downloads/notes.txt"), false},
    };
    for (const Planted& p : planted) {
        // The home and its subfolders do not exist yet in the fresh temporary directory.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(p.path).path()));
        QFile file(p.path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("left");
        // Flushed before the time is set: data still in the buffer would be written on closing and
        // would move the modification time back to now.
        ASSERT_TRUE(file.flush());
        // All planted files are equally old, one hour, so the difference between those that go and
        // those that stay lies in their name and folder and not in their age.
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
    }
    // One being written now by another process's run: held, so it stays.
    const QString live = home + QStringLiteral("/avatar_cache/user_3.jpg");
    // Has written part of its content but has not committed, so user_3.jpg itself does not exist
    // yet and the data sits in a temporary file beside it.
    yorv::platform::FileReplacement writing(live);
    ASSERT_EQ(writing.write("half"), 4);

    // Six of the ten planted files are marked as going; the replacement in progress must not raise
    // the number.
    EXPECT_EQ(LeftoverFiles::sweep(QDateTime::currentDateTimeUtc()), 6);

    for (const Planted& p : planted)
        EXPECT_EQ(QFile::exists(p.path), !p.goes) << p.path.toStdString();
    // Two are left: user_2.jpg and the temporary file of user_3.jpg. Hidden files are included
    // because names with a leading dot, as temporaries here have, would otherwise be missing from
    // the list.
    QStringList avatars = QDir(home + QStringLiteral("/avatar_cache")).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(avatars.size(), 2) << avatars.join(QLatin1Char(' ')).toStdString();
    // Committing after the sweep shows that the writer was not disturbed: the temporary file was
    // still there to become user_3.jpg.
    ASSERT_TRUE(writing.commit());
    EXPECT_TRUE(QFile::exists(live));
}

// Playback libraries that do not start end the sequence with a help text,
// before anything else has run.
TEST_F(StartupSequenceTest, VideoPlaybackThatCannotStartEndsTheSequenceWithHelp)
{
    class BrokenPlayback : public yorv::platform::VideoPlayback {
    public:
        // Failure is reported by returning a text and not by throwing, and that text must reach
        // the user in the window's details.
        QString initialize() override { return QStringLiteral("libmpv.so.2: cannot open shared object file"); }
        std::unique_ptr<yorv::platform::VideoPlayer> createPlayer() override { return nullptr; }
    };
    PlatformRegistry::instance().provide<yorv::platform::VideoPlayback>(std::make_shared<BrokenPlayback>());
    writeEnv(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("key"));

    m_root.reset(StartupSequence::run());

    // The list stops before video_playback, so neither preferences nor .env nor the backend has
    // been touched.
    EXPECT_EQ(StartupSequence::completedSteps(), (QStringList{"bind_engine", "disk_space", "leftovers"}));
    EXPECT_FALSE(yorv::backend::SupabaseClient::isInitialized());
    auto* view = qobject_cast<StartupFailureView*>(m_root.get());
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->details().contains(QStringLiteral("libmpv.so.2: cannot open shared object file")));
    // The loader's message names a file; the details must also name the package that brings it.
    EXPECT_TRUE(view->details().contains(QStringLiteral("libmpv2")));
}

// The push vendor's core is started through the platform: where the host
// has none (every desktop) or it fails, the start goes on without it and
// never says it started; where it starts, the background entry is
// registered with it.
TEST_F(StartupSequenceTest, PushMessagingStartsThroughThePlatformAndItsAbsenceOrFailureStopsNothing)
{
    // Stands in for the push platform and records the calls made to it. Depending on the flag,
    // starting it succeeds or throws.
    class RecordingPush final : public yorv::platform::PushMessaging {
    public:
        explicit RecordingPush(bool fails) : m_fails(fails) {}
        void initializeApp(const yorv::platform::PushAppOptions&) override
        {
            // Counted before the throw, so one attempt is recorded for the failing host as well.
            ++started;
            if (m_fails)
                throw yorv::platform::PlatformError("no push vendor on this desktop");
        }
        void registerBackgroundHandler(const QString& entryPoint) override { handlers.append(entryPoint); }
        QCoro::Task<yorv::platform::PushPermission> requestPermission() override { co_return {}; }
        QCoro::Task<std::optional<QString>> getToken() override { co_return std::nullopt; }
        QCoro::Task<std::optional<yorv::platform::PushMessage>> getInitialMessage() override { co_return std::nullopt; }
        int started = 0;
        QStringList handlers;

    private:
        bool m_fails;
    };
    enum class Host { None, Failing, Working };
    // Each pass is a complete start with a fresh backend and fresh storage, so a pass has to clean
    // up at its end what TearDown would do only once.
    for (const Host host : {Host::None, Host::Failing, Host::Working}) {
        // Adds the host's number to failure messages, which would otherwise not tell the three
        // passes apart.
        SCOPED_TRACE(int(host));
        yorv::test::LocalBackendProcess backend;
        ASSERT_TRUE(backend.start()) << backend.errorText().toStdString();
        writeEnv(backend.url(), backend.anonKey());
        PlatformRegistry::instance().provide<yorv::platform::SecureStorage>(
            std::make_shared<yorv::plugins::InMemorySecureStorage>());
        PlatformRegistry::instance().provide<yorv::platform::VideoPlayback>(
            std::make_shared<yorv::plugins::MpvVideoPlayback>("null"));
        // Stays null for Host::None, which later skips the checks on recorded calls.
        std::shared_ptr<RecordingPush> push;
        if (host != Host::None) {
            push = std::make_shared<RecordingPush>(host == Host::Failing);
            PlatformRegistry::instance().provide<yorv::platform::PushMessaging>(push);
        }
        QStringList lines;
        Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { lines.append(entry.message); });

        m_root.reset(StartupSequence::run());
        // The sink refers to the local list of lines, so it must be taken off before the pass ends
        // and that list is destroyed.
        Logger::setDeveloperLogSink(nullptr);

        EXPECT_TRUE(StartupSequence::failure().isEmpty());
        EXPECT_EQ(StartupSequence::completedSteps().last(), QStringLiteral("root_view"));
        EXPECT_TRUE(lines.contains(QStringLiteral("🔥 Initializing Firebase...")));
        // The attempt is logged for all three hosts, but the success line may appear for the
        // working one alone.
        EXPECT_EQ(lines.contains(QStringLiteral("✅ Firebase initialized")), host == Host::Working);
        if (push) {
            EXPECT_EQ(push->started, 1);
            // Expected for the failing host too: an exception from initializeApp does not keep the
            // entry from being registered, and it is registered exactly once.
            EXPECT_EQ(push->handlers, QStringList{QStringLiteral("yorvBackgroundPushMain")});
        }
        // Same order as in TearDown: the window goes before the client and the preferences it
        // uses.
        m_root.reset();
        yorv::backend::SupabaseClient::shutdown();
        sharedPreferencesProvider().reset();
        // Storage and playback are provided anew in the next pass, but the push entry is not
        // provided for Host::None, so it is removed explicitly.
        PlatformRegistry::instance().remove<yorv::platform::PushMessaging>();
        PlatformRegistry::instance().provide<yorv::platform::Preferences>(m_preferences);
    }
}

} // namespace

namespace {

TEST(AppLifecycle, MinimisingPausesAndRestoringResumesButFocusChangesNothing)
{
    QWidget window;
    // The lifecycle is given a child and not the window itself, so it has to follow the state of
    // the top-level window the child sits in.
    auto* view = new QWidget(&window);
    AppLifecycle lifecycle(view);
    QList<AppLifecycleState> seen;
    QObject::connect(&lifecycle, &AppLifecycle::stateChanged, [&](AppLifecycleState state) { seen << state; });
    window.show();
    // The window must really be on screen first, so that minimising it is a change of state.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    window.setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(yorv::test::waitUntil([&] { return lifecycle.state() == AppLifecycleState::paused; }));
    // A second window takes the focus while the first is minimised; this must not add a state of
    // its own.
    QWidget other;
    other.show();
    other.activateWindow();
    window.setWindowState(Qt::WindowNoState);
    ASSERT_TRUE(yorv::test::waitUntil([&] { return lifecycle.state() == AppLifecycleState::resumed; }));
    // The exact list, one pause and one resume, rules out extra signals caused by the change of
    // focus.
    EXPECT_EQ(seen, (QList<AppLifecycleState>{AppLifecycleState::paused, AppLifecycleState::resumed}));
    // Hiding counts as leaving the screen, just like minimising.
    window.hide();
    ASSERT_TRUE(yorv::test::waitUntil([&] { return lifecycle.state() == AppLifecycleState::paused; }));
}

} // namespace

namespace {

// The sign-in listener logs each event of the backend client; an account
// deleted on the server is a warning that a new sign-in may be needed.
TEST(AuthStateListener, LogsEventsAndWarnsOfADeletedAccount)
{
    using yorv::test::ScriptedHttpServer;
    ScriptedHttpServer server;
    // The user lookup alone reports the account as gone; other requests, the sign-out among them,
    // get an empty 204.
    server.setHandler([](const ScriptedHttpServer::Request& request) {
        if (request.path.startsWith("/auth/v1/user"))
            return ScriptedHttpServer::Reply{
                403, R"({"code":"user_not_found","message":"User from sub claim in JWT does not exist"})"};
        return ScriptedHttpServer::Reply{204, {}};
    });
    const yorv::backend::Session held =
        yorv::test::heldSession(QStringLiteral("held-access-token-value"), QStringLiteral("held-refresh-token"));
    yorv::backend::SupabaseOptions options;
    options.url = server.url(QString());
    options.anonKey = QStringLiteral("anon-key-for-tests-only");
    options.sessionStore = std::make_shared<yorv::backend::InMemorySessionStore>(held);
    yorv::backend::SupabaseClient client(options);
    // The held session must be restored first: the lookup and the sign-out below need a session to
    // act on.
    ASSERT_TRUE(yorv::test::runTask(client.auth().restoreSession()));
    QList<DeveloperLogEntry> entries;
    // Set before subscribing, because subscribe() logs a line itself and that line is checked too.
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { entries.append(entry); });
    // True when an entry has exactly this text and this level, so a message logged at the wrong
    // level does not count.
    const auto logged = [&](const QString& message, int level) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const DeveloperLogEntry& e) { return e.message == message && e.level == level; });
    };

    AuthStateListener::subscribe(client.auth());
    EXPECT_TRUE(logged(QStringLiteral("✅ AUTH STATE LISTENER: Now monitoring Supabase auth changes"), Logger::kInfoLevel));
    // The lookup itself fails, and the same answer makes the client send userDeleted, which is
    // logged twice: once as information, once as a warning.
    EXPECT_FALSE(yorv::test::runTask(client.auth().fetchUser()).ok());
    EXPECT_TRUE(logged(QStringLiteral("🔐 AUTH STATE CHANGE: userDeleted"), Logger::kInfoLevel));
    EXPECT_TRUE(logged(QStringLiteral("⚠️ AUTH STATE: Unexpected event userDeleted - may require re-authentication"),
                       Logger::kWarningLevel));
    EXPECT_TRUE(yorv::test::runTask(client.auth().signOut()).ok());
    EXPECT_TRUE(logged(QStringLiteral("🔐 AUTH STATE CHANGE: signedOut"), Logger::kInfoLevel));
    EXPECT_TRUE(logged(QStringLiteral("🚪 USER SIGNED OUT: Auth state change detected"), Logger::kInfoLevel));
    // The sink holds a reference to the local entries and would dangle after the test.
    Logger::setDeveloperLogSink(nullptr);
}

// However a session ends, the shell's plain copies of its tokens go with
// it: here the server refuses the session's renewal and the auth client
// ends the session itself, without the application's sign-out.
TEST(AuthStateListener, ASessionTheServerEndedTakesTheTokenCopiesAlong)
{
    using yorv::test::ScriptedHttpServer;
    ScriptedHttpServer server;
    // Refuses the token request that a renewal makes, with the code for an unknown refresh token.
    server.setHandler([](const ScriptedHttpServer::Request& request) {
        if (request.path.startsWith("/auth/v1/token"))
            return ScriptedHttpServer::Reply{400, R"({"code":"refresh_token_not_found","message":"Invalid Refresh Token"})"};
        return ScriptedHttpServer::Reply{204, {}};
    });
    QTemporaryDir dir;
    auto secure = std::make_shared<yorv::plugins::InMemorySecureStorage>();
    auto preferences = std::make_shared<yorv::plugins::JsonPreferences>(dir.filePath(QStringLiteral("prefs.json")));
    // This test does not use the fixture, so it fills the registry itself and empties it again at
    // the end.
    PlatformRegistry::instance().provide<yorv::platform::SecureStorage>(secure);
    PlatformRegistry::instance().provide<yorv::platform::Preferences>(preferences);
    // Both tokens are planted in both stores, so a clean-up that forgets one key or one store is
    // noticed.
    for (const QString& key : {QStringLiteral("user_jwt_token"), QStringLiteral("user_refresh_token")}) {
        yorv::test::runTask(secure->write(key, QStringLiteral("copy")));
        preferences->setString(key, QStringLiteral("copy"));
    }
    const yorv::backend::Session held =
        yorv::test::heldSession(QStringLiteral("held-access-token-value"), QStringLiteral("held-refresh-token"));
    yorv::backend::SupabaseOptions options;
    options.url = server.url(QString());
    options.anonKey = QStringLiteral("anon-key-for-tests-only");
    options.sessionStore = std::make_shared<yorv::backend::InMemorySessionStore>(held);
    yorv::backend::SupabaseClient client(options);
    ASSERT_TRUE(yorv::test::runTask(client.auth().restoreSession()));
    // Subscribed before the renewal, since the listener has to be in place when the session ends.
    AuthStateListener::subscribe(client.auth());

    // The refused renewal is reported as a failed result, and the client is signed out afterwards
    // without signOut() having been called.
    EXPECT_FALSE(yorv::test::runTask(client.auth().refreshSession()).ok());
    EXPECT_FALSE(client.auth().isSignedIn());
    // Clearing secure storage is asynchronous and may finish after the renewal has returned, so
    // both keys are polled until they read as absent.
    EXPECT_TRUE(yorv::test::waitUntil([&] {
        return !yorv::test::runTask(secure->read(QStringLiteral("user_jwt_token")))
               && !yorv::test::runTask(secure->read(QStringLiteral("user_refresh_token")));
    }));
    EXPECT_FALSE(preferences->containsKey(QStringLiteral("user_jwt_token")));
    EXPECT_FALSE(preferences->containsKey(QStringLiteral("user_refresh_token")));
    // The registry outlives the test; entries left in it would be found by whatever runs next.
    PlatformRegistry::instance().remove<yorv::platform::SecureStorage>();
    PlatformRegistry::instance().remove<yorv::platform::Preferences>();
}

} // namespace
