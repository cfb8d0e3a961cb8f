#include "shell/startup_sequence.h"

#include "shell/keychain_wait_view.h"
#include "shell/leftover_files.h"
#include "shell/startup_failure_view.h"
#include "platform/platform_error.h"

#include "automation/ui_automation_server.h"
#include "backend/supabase_client.h"
#include "core/app_config.h"
#include "core/dot_env.h"
#include "platform/platform_registry.h"
#include "platform/push_messaging.h"
#include "platform/secure_storage.h"
#include "platform/transfer_queue.h"
#include "platform/video_player.h"
#include "screens/profile/profile_edit_screen.h"
#include "screens/settings/settings_screen.h"
#include "services/avatars/avatar_cache_service.h"
#include "services/avatars/avatar_sync.h"
#include "services/media/background_download_manager.h"
#include "services/media/background_upload_manager.h"
#include "services/identity/secure_session_store.h"
#include "services/media/transfers/queued_download_manager.h"
#include "services/media/transfers/media_transfer_context.h"
#include "services/media/transfers/queued_upload_manager.h"
#include "services/media/transfers/stored_downloads_watch.h"
#include "services/media/transfers/temporary_copies.h"
#include "services/media/transfers/transfer_callbacks.h"
#include "services/media/transfers/transfer_driver.h"
#include "services/identity/secure_token_manager.h"
#include "services/identity/token_migration.h"
#include "services/media/voice_message_manager.h"
#include "services/messaging/download_acknowledgements.h"
#include "services/store/disk_space_monitor.h"
#include "shell/auth_state_listener.h"
#include "shell/push_app.h"
#include "shell/shell_support.h"
#include "shell/single_instance.h"
#include "shell/yorv_chat_app.h"
#include "theme/system_brightness.h"
#include "theme/theme_controller.h"
#include "theme/theme_providers.h"
#include "utils/failure_text.h"
#include "utils/logger.h"
#include "utils/unhandled_errors.h"
#include "widgets/engine_binding.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDateTime>
#include <QDebug>
#include <QLabel>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

QStringList& completed()
{
    static QStringList steps;
    return steps;
}

QString& lastFailure()
{
    static QString failure;
    return failure;
}

// Waits for a start-up task on this thread and passes on its failure.
template <typename T>
void waitForStep(QCoro::Task<T> task)
{
    std::exception_ptr failure;
    auto guarded = [](QCoro::Task<T> inner, std::exception_ptr* out) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (...) {
            *out = std::current_exception();
        }
    };
    QCoro::waitFor(guarded(std::move(task), &failure));
    if (failure)
        std::rethrow_exception(failure);
}

void bindInterfaceEngine()
{
    Logger::info(QStringLiteral("🚀 Starting app initialization..."));
    // The system's brightness is read before any theme of ours is applied.
    SystemBrightness::instance();
}

// The video playback libraries are located once, before anything else
// depends on them; they are loaded when a video or voice note first needs
// them. A host without video playback goes on without it (video messages
// then say they cannot be played).
void initializeVideoPlayback()
{
    const auto playback = yorv::platform::PlatformRegistry::instance().get<yorv::platform::VideoPlayback>();
    if (!playback) {
        Logger::warning(QStringLiteral("⚠️ No video playback is available on this system"));
        return;
    }
    const QString problem = playback->initialize();
    if (problem.isEmpty())
        return;
    const QString help = QStringLiteral("Video playback could not start: %1\n"
                                        "yorv messenger plays videos with libmpv 2 (the Debian package libmpv2); "
                                        "install it, or repair its installation, and start the program again.")
                             .arg(problem);
    qInfo().noquote() << help;
    throw std::runtime_error(help.toStdString());
}

// A host without push messaging goes on without it: the realtime channel
// and the synchronisation bring the messages instead.
void initializePushMessaging()
{
    Logger::info(QStringLiteral("🔥 Initializing Firebase..."));
    try {
        if (!push_app::initialize()) {
            Logger::warning(QStringLiteral("⚠️ Push messaging is not available on this system; going on without it"));
            return;
        }
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ Push messaging could not start; going on without it: ")
                        + QString::fromUtf8(error.what()));
        return;
    }
    Logger::info(QStringLiteral("✅ Firebase initialized"));
}

void registerBackgroundPushHandler()
{
    const auto push = push_app::client();
    if (!push)
        return;
    try {
        push->registerBackgroundHandler(QString::fromLatin1(StartupSequence::kBackgroundPushEntry));
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ The background push handler could not be registered: ")
                        + QString::fromUtf8(error.what()));
    }
}

void loadPreferences()
{
    auto preferences = shell::preferences();
    if (!preferences)
        throw std::runtime_error("No preferences store is available.");
    const int removed = StartupSequence::removeStaleWakeMarkers(*preferences, QDateTime::currentMSecsSinceEpoch());
    if (removed > 0)
        Logger::info(QStringLiteral("✅ STARTUP CLEANUP: Cleared %1 stale deduplication timestamps").arg(removed));
    sharedPreferencesProvider().overrideWith(std::move(preferences));
}

// A missing or unreadable ".env" leaves the built-in backend settings.
void loadDotEnv()
{
    try {
        DotEnv::load(AppConfig::settingsFile(EngineBinding::assetPath(QStringLiteral(".env"))));
        if (DotEnv::env().isEmpty())
            throw std::runtime_error("empty .env");
        AppConfig::markEnvLoaded();
    } catch (const std::exception&) {
        qDebug().noquote() << QStringLiteral("Warning: Could not load .env file, using fallback values");
    }
}

// Sessions live in secure storage only; without it nobody can sign in
// safely. It is opened here (its master key read from the keychain), before
// anything could be received, stored or acknowledged: a keychain that is
// locked or refuses holds the start (see waitForKeychain), one that is not
// there ends it.
void openSecureStorage()
{
    const auto secure = yorv::platform::PlatformRegistry::instance().get<yorv::platform::SecureStorage>();
    if (!secure)
        throw yorv::platform::PlatformError(yorv::platform::PlatformError::Kind::NoKeychain,
                                            "No secure storage is available: start a keychain service and try again.");
    waitForStep(secure->read(QStringLiteral("supabase_url")));
}

void initializeBackend()
{
    Logger::info(QStringLiteral("🔗 Initializing Supabase..."));
    Logger::info(QStringLiteral("🔗 Supabase URL: ") + AppConfig::supabaseUrl());
    yorv::backend::SupabaseOptions options;
    options.url = QUrl(AppConfig::supabaseUrl());
    options.anonKey = AppConfig::supabaseAnonKey();
    options.sessionStore = std::make_shared<SecureSessionStore>();
    // Restoring the stored session must finish before the gate reads it.
    waitForStep(yorv::backend::SupabaseClient::initialize(options));
    Logger::info(QStringLiteral("✅ Supabase initialized"));
}


// What waits for the driver lock while a background run holds it; it goes
// when the start-up fails, as such a window never drives.
std::unique_ptr<QObject>& driverWait()
{
    static std::unique_ptr<QObject> context;
    return context;
}

// The start-up has come past the managers' step while the window did not
// drive yet: they are restored once it does.
bool g_managersWaitForDriver = false;

// The managers restore what earlier runs left and start the downloads of
// rows that other processes stored; only the driver does. From then on the
// downloads of rows a background run stores are started as they appear,
// whatever the rest of the start-up is doing.
QCoro::Task<void> restoreTransfers()
{
    co_await BackgroundDownloadManager::instance()->initialize();
    Logger::info(QStringLiteral("✅ BackgroundDownloadManager initialized with unified callbacks"));
    co_await BackgroundUploadManager::instance()->initialize();
    Logger::info(QStringLiteral("✅ BackgroundUploadManager initialized with unified callbacks"));
    if (TransferDriver::isHeld())
        co_await StoredDownloadsWatch::process().start();
}

// The transfer queue reports to the two managers from here on; without a
// queue (a host that registers none) attachments cannot move, and the
// managers say so on each row.
void registerTransferCallbacksStep()
{
    Logger::info(QStringLiteral("📥 Registering unified persistent callbacks for downloads and uploads..."));
    BackgroundDownloadManager::setFactory(makeProcessDownloadManager);
    BackgroundUploadManager::setFactory([] { return std::make_shared<QueuedUploadManager>(); });
    if (!yorv::platform::PlatformRegistry::instance().get<yorv::platform::TransferQueue>()) {
        Logger::warning(QStringLiteral("⚠️ No background transfer queue is available"));
        return;
    }
    // The window drives the data folder's transfers; a background run that
    // drives them now sees this and hands over.
    if (SingleInstance* instance = SingleInstance::instance())
        instance->claimTransfers();
    driverWait() = std::make_unique<QObject>();
    TransferDriver::takeWhenFree(driverWait().get(), [] {
        registerTransferCallbacks();
        TemporaryCopies::startSweepForThisProcess();
        if (std::exchange(g_managersWaitForDriver, false))
            UnhandledErrors::launch(restoreTransfers());
    });
}

// The download manager's restoration is the first use of the local database.
void initializeTransferManagers()
{
    const bool queueExists = yorv::platform::PlatformRegistry::instance().get<yorv::platform::TransferQueue>() != nullptr;
    if (queueExists && !TransferDriver::isHeld()) {
        Logger::info(QStringLiteral("⏳ TRANSFERS: Downloads and uploads are restored once this window drives them"));
        g_managersWaitForDriver = true;
        return;
    }
    waitForStep(restoreTransfers());
}

void subscribeAuthListener() { AuthStateListener::subscribe(yorv::backend::SupabaseClient::instance().auth()); }

// Background paths read the backend's address and key from secure storage.
QCoro::Task<void> storeBackendCredentials()
{
    auto secure = yorv::platform::PlatformRegistry::instance().get<yorv::platform::SecureStorage>();
    const QString url = AppConfig::supabaseUrl();
    co_await secure->write(QStringLiteral("supabase_url"), url);
    co_await secure->write(QStringLiteral("supabase_anon_key"), AppConfig::supabaseAnonKey());
    Logger::info(QStringLiteral("✅ BULLETPROOF: Supabase credentials stored for background handler access"));
    Logger::info(QStringLiteral("   URL: ") + url);
    const auto storedUrl = co_await secure->read(QStringLiteral("supabase_url"));
    const auto storedKey = co_await secure->read(QStringLiteral("supabase_anon_key"));
    if (storedUrl && storedKey) {
        Logger::info(QStringLiteral("✅ BULLETPROOF VERIFIED: Credentials successfully stored and retrievable"));
        Logger::info(QStringLiteral("   Stored URL: ") + *storedUrl);
        Logger::info(QStringLiteral("   Stored Key exists: ") + shell::flag(!storedKey->isEmpty()));
    } else {
        Logger::error(QStringLiteral("❌ BULLETPROOF VERIFICATION FAILED: Could not retrieve stored credentials!"));
    }
}

QWidget* showRootView()
{
    Logger::info(QStringLiteral("🎯 About to run app..."));
    SettingsScreen::setProfileEditMaker([] { return std::make_unique<ProfileEditScreen>(); });
    QWidget* shown = EngineBinding::runApp(std::make_unique<YorvChatApp>(YorvAuthProvider::instance()));
    // The theme lives as long as the view it themes.
    new ThemeController(shown);
    return shown;
}

// A start-up that fails still shows the window, with what went wrong.
QWidget* showStartupFailure(StartupFailureView::Cause cause, const QString& reason)
{
    auto view = std::make_unique<StartupFailureView>(cause, reason);
    QWidget* shown = EngineBinding::runApp(std::move(view));
    new ThemeController(shown);
    return shown;
}

// A start on a full disk goes on: the monitor looks for room off this
// thread while the start goes on, the window shows what it finds, and
// whatever fails for want of room is told to it.
void checkDiskSpace()
{
    DiskSpaceMonitor::instance().checkNow();
}

// What killed runs left half-written goes, off this thread; what a live
// process (a wake-up run) writes stays, and so does what this process made
// since it started.
void sweepLeftovers()
{
    LeftoverFiles::startSweep(media_transfer::processStartedAt().toQDateTime());
}

struct Step {
    const char* name;
    std::function<void()> run;
    // What a step that failed for want of room does again once there is
    // room (started, not waited for); none when the next start will do.
    std::function<void()> redo = {};
    // A keychain that is locked or refuses holds the start at this step
    // until it answers, rather than ending it.
    bool waitsForKeychain = false;
};

bool isKeychainLocked(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const yorv::platform::PlatformError& error) {
        return error.kind() == yorv::platform::PlatformError::Kind::KeychainLocked;
    } catch (...) {
        return false;
    }
}

QPointer<KeychainWaitView>& keychainWait()
{
    static QPointer<KeychainWaitView> view;
    return view;
}

// A step's failure for want of room is lived through: logged, and the
// step's redo runs once the disk has room again.
bool livedThroughFullDisk(const Step& step, const std::exception_ptr& failure)
{
    if (!DiskSpaceMonitor::report(failure))
        return false;
    DiskSpaceMonitor& monitor = DiskSpaceMonitor::instance();
    Logger::warning(QStringLiteral("💾 STARTUP: Step %1 did not complete for want of disk space: %2")
                        .arg(QString::fromLatin1(step.name), failureText(failure)));
    if (!step.redo)
        return true;
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(&monitor, &DiskSpaceMonitor::roomReturned, &monitor,
                                   [connection, redo = step.redo, name = QString::fromLatin1(step.name)] {
                                       QObject::disconnect(*connection);
                                       Logger::info(QStringLiteral("💾 STARTUP: Running step %1 again").arg(name));
                                       redo();
                                   });
    return true;
}

QWidget* runSteps(std::size_t first);

// The start waits at that step: the window asks the user to unlock the
// keychain and runs the step again, and the rest of the start after it, by
// itself or on "Try again". A new key is never made meanwhile: the vault
// waits for the key it has.
QWidget* waitForKeychain(std::size_t step, const QString& reason)
{
    Logger::warning(QStringLiteral("🔐 STARTUP: The keychain is locked or refused; waiting for it: ") + reason);
    if (KeychainWaitView* waiting = keychainWait()) {
        waiting->stillLocked(reason);
        return waiting;
    }
    auto view = std::make_unique<KeychainWaitView>(reason);
    QObject::connect(view.get(), &KeychainWaitView::lookAgain, view.get(), [step] {
        // From the event loop, not from inside the view's own signal: the
        // rest of the start replaces the view.
        QTimer::singleShot(0, qApp, [step] {
            QWidget* shown = runSteps(step);
            // Without a root view to replace it the view is a window of its
            // own: what the start shows now takes its place.
            if (KeychainWaitView* waiting = keychainWait(); waiting && waiting != shown && waiting->isWindow())
                waiting->close();
        });
    });
    QWidget* shown = EngineBinding::runApp(std::move(view));
    new ThemeController(shown);
    keychainWait() = qobject_cast<KeychainWaitView*>(shown);
    UiAutomationServer::startIfRequested();
    return shown;
}

const std::vector<Step>& steps()
{
    static const std::vector<Step> all = {
        {"bind_engine", bindInterfaceEngine},
        {"disk_space", checkDiskSpace},
        {"leftovers", sweepLeftovers},
        {"video_playback", initializeVideoPlayback},
        {"push_messaging", initializePushMessaging},
        {"push_background_handler", registerBackgroundPushHandler},
        {"preferences", loadPreferences},
        {"dotenv", loadDotEnv},
        {"secure_storage", openSecureStorage, {}, true},
        {"backend", initializeBackend},
        {"transfer_callbacks", registerTransferCallbacksStep},
        {"transfer_managers", initializeTransferManagers, [] { UnhandledErrors::launch(restoreTransfers()); }},
        {"token_migration", [] { waitForStep(TokenMigration::migrateIfNeeded()); }},
        {"auth_listener", subscribeAuthListener},
        {"backend_credentials", [] { waitForStep(storeBackendCredentials()); },
         [] { UnhandledErrors::launch(storeBackendCredentials()); }},
        {"voice_manager", [] { waitForStep(VoiceMessageManager::instance().initialize()); }},
        {"avatar_cache", [] { waitForStep(AvatarCacheService::instance()->initialize()); }},
        {"avatar_sync", [] { AvatarSync::instance()->startPeriodicSync(); }},
    };
    return all;
}

QWidget* runSteps(std::size_t first)
{
    try {
        for (std::size_t i = first; i < steps().size(); ++i) {
            const Step& step = steps()[i];
            try {
                step.run();
            } catch (...) {
                const std::exception_ptr failure = std::current_exception();
                if (step.waitsForKeychain && isKeychainLocked(failure))
                    return waitForKeychain(i, failureText(failure));
                if (!livedThroughFullDisk(step, failure))
                    throw;
            }
            completed() << QString::fromLatin1(step.name);
        }
        QWidget* root = showRootView();
        completed() << QStringLiteral("root_view");
        UiAutomationServer::startIfRequested();
        return root;
    } catch (const yorv::platform::PlatformError& error) {
        UnhandledErrors::report(std::current_exception());
        return StartupSequence::showFailure(shell::describe(error),
                                            error.kind() == yorv::platform::PlatformError::Kind::NoKeychain
                                                ? StartupFailureView::Cause::NoKeychain
                                                : StartupFailureView::Cause::Other);
    } catch (const std::exception& error) {
        UnhandledErrors::report(std::current_exception());
        return StartupSequence::showFailure(shell::describe(error));
    }
}

} // namespace

int StartupSequence::removeStaleWakeMarkers(yorv::platform::Preferences& preferences, qint64 nowMs)
{
    int removed = 0;
    for (const QString& key : preferences.keys()) {
        if (!key.startsWith(QLatin1String("last_wake_")))
            continue;
        const auto value = preferences.getInt(key);
        if (value && nowMs - *value > kWakeMarkerMaxAgeMs && preferences.remove(key))
            ++removed;
    }
    return removed;
}

QWidget* StartupSequence::run()
{
    completed().clear();
    lastFailure().clear();
    return runSteps(0);
}

QWidget* StartupSequence::showFailure(const QString& reason, StartupFailureView::Cause cause)
{
    lastFailure() = reason;
    // A later start shows its own window rather than hand its files to this
    // one, and background runs drive the transfers: this window never will.
    if (SingleInstance* instance = SingleInstance::instance())
        instance->refuseHandOvers(reason, cause);
    driverWait().reset();
    g_managersWaitForDriver = false;
    if (TransferDriver::isHeld())
        UnhandledErrors::launch(TransferDriver::giveUp());
    QWidget* shown = showStartupFailure(cause, reason);
    UiAutomationServer::startIfRequested();
    return shown;
}

QStringList StartupSequence::completedSteps() { return completed(); }

QString StartupSequence::failure() { return lastFailure(); }
