/*
 * Runs the services of the signed-in user from sign-in to sign-out. A change of account and the
 * opening of its local store arrive as separate signals, and whichever comes second launches
 * initUserServices, which starts messaging, then notifications, then the store watch and avatars.
 * m_accountEpoch rises with each change of account; a coroutine keeps the value it began with and
 * compares it after waiting, so that work for a former account stops. Account changes take turns
 * under m_userChanges, while m_startingFor holds starts to one per epoch. A failed start is
 * repeated by a timer with growing waits.
 */
#include "shell/yorv_chat_app.h"

#include "backend/supabase_client.h"
#include "database/app_database.h"
#include "database/external_change_watcher.h"
#include "providers/database_provider.h"
#include "providers/message_service_provider.h"
#include "providers/provider_scope.h"
#include "providers/status_retry_queue_service_provider.h"
#include "screens/auth_wrapper.h"
#include "services/avatars/avatar_sync.h"
#include "services/identity/file_lock_manager.h"
#include "services/identity/secure_token_manager.h"
#include "services/identity/token_refresh_service.h"
#include "services/messaging/message_service.h"
#include "services/messaging/status_retry_queue_service.h"
#include "services/messaging/sync_marks.h"
#include "services/messaging/sync_prevention_manager.h"
#include "services/notifications/notification_service.h"
#include "services/store/disk_space_monitor.h"
#include "shell/notification_routing.h"
#include "shell/share_routing.h"
#include "shell/shell_support.h"
#include "utils/async_mutex.h"
#include "utils/logger.h"
#include "utils/unhandled_errors.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include <QCoroTimer>
#include <QVBoxLayout>

namespace {

// The order matters: storeCurrentUserForBackground writes id, username, name and email by the
// indexes 0 to 3. A sign-out removes the whole list, so a key added here is cleared with the rest
// but needs its own write.
const QStringList kUserContextKeys{QStringLiteral("current_user_id"), QStringLiteral("current_username"),
                                   QStringLiteral("current_user_name"), QStringLiteral("current_user_email")};

} // namespace

YorvChatApp::YorvChatApp(YorvAuthProvider& auth, QWidget* parent)
    : QWidget(parent), m_auth(auth), m_userChanges(std::make_shared<AsyncMutex>())
{
    setObjectName(QStringLiteral("YorvChatApp"));
    setWindowTitle(QStringLiteral("yorv"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_home = new AuthWrapper(auth, nullptr, this);
    layout->addWidget(m_home);

    // A user already signed in is noted without counting as a change, so a later signal for the
    // same id does nothing. That user's services start from initServices or onDatabaseInitialized.
    if (const auto user = auth.currentUser())
        m_lastUserId = user->id;
    connect(&auth, &YorvAuthProvider::changed, this, &YorvChatApp::onAuthChanged);
    connect(m_home, &AuthWrapper::databaseInitialized, this, &YorvChatApp::onDatabaseInitialized);
    connect(&SyncPreventionManager::releases(), &SyncReleases::released, this,
            &YorvChatApp::onSyncReleased);

    m_lifecycle = new AppLifecycle(this, this);
    connect(m_lifecycle, &AppLifecycle::stateChanged, this, &YorvChatApp::didChangeAppLifecycleState);

    m_reconnectTimer.setSingleShot(true);
    m_reconnectTimer.setInterval(kReconnectDelayMs);
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this] { UnhandledErrors::launch(runReconnect()); });
    m_startRetryTimer.setSingleShot(true);
    connect(&m_startRetryTimer, &QTimer::timeout, this, &YorvChatApp::retryUserServices);

    initConnectivityMonitoring();
    connect(&DiskSpaceMonitor::instance(), &DiskSpaceMonitor::roomReturned, this,
            [this] { UnhandledErrors::launch(catchUpAfterRoomReturned()); });
    m_notificationRouting = new NotificationRouting(*this);
    m_notificationRouting->initNotificationHandling();
    // After the first frame, as the window shows.
    QTimer::singleShot(0, this, [this] { UnhandledErrors::launch(initServices()); });
    m_shareRouting = new ShareRouting(*this);
    // What the background handler stores reaches the screens while they show
    // (the downloads it leaves are started by the transfers' own watch).
    m_externalChanges = new ExternalChangeWatcher(AppDatabase::instance(), this);
    // The connection lasts as long as the view, but the watcher runs only between the end of
    // initUserServices and disposeUserServices.
    connect(m_externalChanges, &ExternalChangeWatcher::externalChangeSeen, this,
            [] { ProviderScope::root().invalidate(userProvider); });
    initShareIntentHandling();
}

// The service is disposed explicitly because a suspended coroutine may hold its own shared_ptr to
// it, and then dropping the member alone would not end it.
YorvChatApp::~YorvChatApp()
{
    m_reconnectTimer.stop();
    m_startRetryTimer.stop();
    if (m_messageService)
        m_messageService->dispose();
}

void YorvChatApp::onAuthChanged()
{
    const std::optional<AuthUser> user = m_auth.currentUser();
    const std::optional<QString> id = user ? std::optional<QString>(user->id) : std::nullopt;
    // Only the id decides: a new name or email for the same user changes nothing here, and two
    // empty values compare equal, so a repeated signed-out signal is ignored too. Going from user
    // A to signed out and back to A counts as two changes and raises the epoch by two.
    if (id == m_lastUserId)
        return;
    m_lastUserId = id;
    // Work begun for the account before ends at its next step; the local
    // store is ready again only once the gate has set it up for the new one.
    ++m_accountEpoch;
    m_databaseReadyFor.clear();
    m_startRetryTimer.stop();
    m_startRetries = 0;
    UnhandledErrors::launch(handleUserChange(user));
}

// Static and given a QPointer, so that a coroutine can ask after the view was destroyed. The null
// test has to come first, since the epoch is read through the same pointer.
bool YorvChatApp::accountEnded(const QPointer<YorvChatApp>& self, quint64 epoch)
{
    return !self || self->m_accountEpoch != epoch;
}

// Works with the user as of the signal, not as of its turn. When a sign-in follows a sign-out
// quickly, the second call waits at the lock until the first has finished its disposal, and only
// then looks at which services exist.
QCoro::Task<void> YorvChatApp::handleUserChange(std::optional<AuthUser> user)
{
    QPointer<YorvChatApp> self(this);
    // This copy keeps the mutex alive if the view goes while the lock is held. It is declared
    // before the guard, so the guard is destroyed, and the lock released, first.
    const std::shared_ptr<AsyncMutex> changes = m_userChanges;
    const AsyncMutex::Guard turn = co_await changes->lock();
    if (!self)
        co_return;
    co_await storeCurrentUserForBackground(user);
    if (!self)
        co_return;
    if (!user) {
        Logger::info(QStringLiteral("🛑 User logged out, disposing services..."));
        co_await disposeUserServices();
        co_return;
    }
    if (m_messageService && m_notificationService)
        co_return;
    Logger::info(QStringLiteral("🚀 Initializing services for new user..."));
    // The services need the user's local store, which the gate opens.
    if (m_databaseReadyFor == user->id)
        launchUserServices();
}

// Covers the case where the store opens after handleUserChange has looked for it; in the other
// order that method launches the start. Should both launch, the check of m_startingFor ends the
// second. A store opened for a user who is no longer signed in is remembered but starts nothing.
void YorvChatApp::onDatabaseInitialized(const QString& userId)
{
    m_databaseReadyFor = userId;
    const auto user = m_auth.currentUser();
    if (user && user->id == userId && !m_messageService)
        launchUserServices();
}

void YorvChatApp::launchUserServices()
{
    UnhandledErrors::launch(initUserServices());
}

QCoro::Task<void> YorvChatApp::disposeUserServices()
{
    QPointer<YorvChatApp> self(this);
    m_externalChanges->stop();
    if (m_notificationService) {
        // The local copy keeps the service alive across the waits. Token and notifications are
        // cleared before renewInstance, because clearNotificationsOfAccount asks for the shared
        // instance and should still reach the one of the leaving account.
        auto leaving = m_notificationService;
        co_await leaving->clearToken();
        co_await clearNotificationsOfAccount();
        if (!self)
            co_return;
        NotificationService::renewInstance();
        m_notificationService.reset();
        Logger::info(QStringLiteral("🔄 Reset notification service singleton for clean account switch"));
    }
    if (m_messageService)
        m_messageService->dispose();
    m_messageService.reset();
    m_messageServiceStarted = false;
    emit servicesStopped();
    co_return;
}

bool YorvChatApp::isResumed() const { return lifecycleState() == AppLifecycleState::resumed; }

// The constructor creates the sign-in gate before m_lifecycle, so a question asked that early is
// answered with detached.
AppLifecycleState YorvChatApp::lifecycleState() const
{
    return m_lifecycle ? m_lifecycle->state() : AppLifecycleState::detached;
}

bool YorvChatApp::isSignedIn() const { return m_auth.isAuthenticated(); }

// The account's notifications go with it: shown ones are closed and their
// texts leave the preferences.
QCoro::Task<void> YorvChatApp::clearNotificationsOfAccount()
{
    const auto preferences = shell::preferences();
    if (!preferences)
        co_return;
    QStringList conversations;
    // What follows the prefix is the conversation id. A conversation can have a key of each kind,
    // so "notification_messages_7" and "notification_ids_7" together add "7" once.
    for (const QString& key : preferences->keys())
        for (const QString& prefix : {QStringLiteral("notification_messages_"), QStringLiteral("notification_ids_")})
            if (key.startsWith(prefix) && !conversations.contains(key.mid(prefix.size())))
                conversations << key.mid(prefix.size());
    // From here on only locals are used, so the clearing can run to its end even if the view goes
    // meanwhile.
    auto notifications = NotificationService::instance();
    for (const QString& conversationId : conversations)
        co_await notifications->clearNotificationsForConversation(conversationId);
}

QCoro::Task<void> YorvChatApp::initServices()
{
    QPointer<YorvChatApp> self(this);
    try {
        co_await TokenRefreshService::checkAndRecoverIfNeeded();
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ TOKEN CHECK: ") + shell::describe(error));
    }
    if (!self)
        co_return;
    co_await recoverSessionIfNeeded();
    if (!self)
        co_return;
    // Read after the token check and the recovery, since the account may have changed while they
    // ran. If the store is not open yet, the start is left to onDatabaseInitialized.
    const auto user = m_auth.currentUser();
    if (user && m_databaseReadyFor == user->id)
        co_await initUserServices();
    if (self)
        m_notificationRouting->setupForegroundMessageHandling();
}

QCoro::Task<void> YorvChatApp::initUserServices()
{
    // One start per account; a start still running for an account that has
    // gone does not hold back the next one's.
    const quint64 epoch = m_accountEpoch;
    if (m_startingFor == epoch)
        co_return;
    QPointer<YorvChatApp> self(this);
    m_startingFor = epoch;
    bool started = false;
    try {
        // disposeUserServices does not reset this service, so it is read once and then serves
        // later accounts too.
        if (!m_retryQueueService) {
            Logger::info(QStringLiteral("⏰ Initializing status retry queue service..."));
            m_retryQueueService = ProviderScope::root().read(statusRetryQueueServiceProvider).service();
        }
        if (!m_messageService) {
            Logger::info(QStringLiteral("🚀 Initializing message service..."));
            auto service = ProviderScope::root().read(messageServiceProvider).service();
            // Set before the wait, so that a sign-out during the start finds the service and can
            // dispose it. The local copy keeps the object alive until this coroutine lets go.
            m_messageService = service;
            co_await startMessageService(service, epoch);
            // Leaves m_startingFor alone: by now it may hold the epoch of the next account's
            // start, and an old epoch left in it blocks nobody.
            if (accountEnded(self, epoch))
                co_return;
        }
        if (!m_notificationService) {
            Logger::info(QStringLiteral("🔔 Initializing notification service..."));
            auto notifications = NotificationService::instance();
            m_notificationService = notifications;
            m_notificationRouting->installTapHandler();
            co_await notifications->initNotifications();
            if (accountEnded(self, epoch))
                co_return;
        }
        m_externalChanges->start();
        AvatarSync::startUserServices();
        started = true;
    } catch (...) {
        // Nothing above catches a failed start of the message service; a
        // start that outlived its account ends quietly.
        if (accountEnded(self, epoch))
            co_return;
        UnhandledErrors::report(std::current_exception());
    }
    if (accountEnded(self, epoch))
        co_return;
    // Without this reset the retry, which runs in the same epoch, would be turned away by the
    // check at the top.
    m_startingFor.reset();
    if (!started) {
        retryUserServicesLater();
        co_return;
    }
    m_startRetries = 0;
    emit servicesStarted();
}

void YorvChatApp::retryUserServicesLater()
{
    // A message service whose start failed is not the account's service:
    // it is let go, and the next start takes it up again from the beginning.
    if (m_messageService && !m_messageServiceStarted) {
        m_messageService->dispose();
        m_messageService.reset();
    }
    // The waits are 2000, 4000, 8000, 16000 and 32000 ms; the sixth would be 64000 and is cut to
    // 60000. Limiting the shift to 5 keeps the product small however high the count goes, so it
    // cannot overflow.
    const int wait = std::min(kServiceRetryFirstMs << std::min(m_startRetries, 5), kServiceRetryMaxMs);
    ++m_startRetries;
    Logger::warning(QStringLiteral("⏳ The user services did not start; trying again in %1 s").arg(wait / 1000));
    m_startRetryTimer.start(wait);
}

// Looks at account and store again because both may have changed during the wait. When it returns
// early no timer is set, and the next start comes from onDatabaseInitialized.
void YorvChatApp::retryUserServices()
{
    const auto user = m_auth.currentUser();
    if (!user || m_databaseReadyFor != user->id)
        return;
    Logger::info(QStringLiteral("🔄 Starting the user services again..."));
    launchUserServices();
}

QCoro::Task<void> YorvChatApp::startMessageService(std::shared_ptr<MessageService> service, quint64 epoch)
{
    QPointer<YorvChatApp> self(this);
    m_messageServiceStarted = false;
    co_await service->initialize();
    // Set before the synchronisation, not after it. If initialize throws, the flag stays false and
    // retryUserServicesLater drops the service; if the synchronisation throws, the service is kept
    // and the next attempt goes on with what is still missing.
    if (self && !accountEnded(self, epoch))
        m_messageServiceStarted = true;
    if (accountEnded(self, epoch)) {
        Logger::info(QStringLiteral("🛑 Start of the user services ended: the account signed out meanwhile"));
        co_return;
    }
    co_await syncAfterStart(service, epoch);
}

QCoro::Task<void> YorvChatApp::syncAfterStart(std::shared_ptr<MessageService> service, quint64 epoch)
{
    QPointer<YorvChatApp> self(this);
    const auto preferences = shell::preferences();
    const QStringList pending =
        preferences ? preferences->getStringList(SyncMarks::kPendingConversationsKey).value_or(QStringList()) : QStringList();
    const auto user = m_auth.currentUser();
    if (user && SyncPreventionManager::isSyncBlockedForUser(user->id)) {
        // A new account before its keys exist: nothing can be decrypted yet,
        // and nothing failed.
        Logger::info(QStringLiteral("⏳ Initial sync deferred until this account's encryption keys exist"));
        // Keeping the epoch rather than a plain flag makes the deferral lapse by itself when the
        // account changes.
        m_syncDeferredFor = epoch;
    } else if (!pending.isEmpty()) {
        Logger::info(QStringLiteral("🔄 Retrying %1 failed background syncs...").arg(pending.size()));
        // Each is caught up from its own messages and leaves the list once
        // it really synced.
        const bool synced = co_await service->syncMessages(pending);
        if (accountEnded(self, epoch))
            co_return;
        if (synced) {
            Logger::info(QStringLiteral("✅ Retry sync completed for pending conversations"));
        } else {
            Logger::error(QStringLiteral("❌ Retry sync failed: synchronisation did not complete"));
        }
    } else {
        Logger::info(QStringLiteral("🔄 Performing initial sync to catch offline messages..."));
        const bool synced = co_await service->syncMessages();
        if (accountEnded(self, epoch))
            co_return;
        if (synced)
            Logger::info(QStringLiteral("✅ Initial offline message sync completed"));
        else
            Logger::error(QStringLiteral("❌ Initial sync failed: synchronisation did not complete"));
    }
    // Runs after all three cases, the deferred one included. Its failures are only logged, whereas
    // an exception from the synchronisation above travels up to initUserServices and causes a
    // retry.
    Logger::info(QStringLiteral("🚀 APP STARTUP: Reconciling ALL message statuses immediately..."));
    try {
        co_await service->reconcileMessageStatuses();
        Logger::info(QStringLiteral("✅ APP STARTUP: Status reconciliation complete - local database updated"));
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ APP STARTUP: Failed to reconcile statuses: ") + shell::describe(error));
    }
}

void YorvChatApp::onSyncReleased(const QString& userId)
{
    // An empty m_syncDeferredFor never equals the epoch, so a release with nothing deferred ends
    // here. A release for another user leaves the deferral in place.
    const auto user = m_auth.currentUser();
    if (m_syncDeferredFor != m_accountEpoch || !m_messageService || !user || user->id != userId)
        return;
    // Cleared before the launch, so that a second release does not run the synchronisation twice.
    m_syncDeferredFor.reset();
    UnhandledErrors::launch(runDeferredSync(m_messageService, m_accountEpoch));
}

QCoro::Task<void> YorvChatApp::runDeferredSync(std::shared_ptr<MessageService> service, quint64 epoch)
{
    QPointer<YorvChatApp> self(this);
    Logger::info(QStringLiteral("🔄 Encryption keys ready: running the deferred initial sync..."));
    const bool synced = co_await service->syncMessages();
    if (accountEnded(self, epoch))
        co_return;
    if (synced)
        Logger::info(QStringLiteral("✅ Deferred initial sync completed"));
    else
        Logger::error(QStringLiteral("❌ Deferred initial sync failed: synchronisation did not complete"));
}

QCoro::Task<void> YorvChatApp::clearTokensAfterSignOut()
{
    // Under the renewal's lock, so that a renewal another process has on its
    // way either finishes before (and its pair is cleared here) or finds the
    // store empty and writes nothing. A lock that cannot be had in time does
    // not keep the ended session's tokens.
    try {
        std::function<QCoro::Task<bool>()> clear = []() -> QCoro::Task<bool> {
            co_await SecureTokenManager::clearTokens();
            co_return true;
        };
        co_await FileLockManager::withLock<bool>(std::move(clear));
        co_return;
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ SIGN-OUT: Clearing the tokens without the renewal lock: ") + shell::describe(error));
    }
    // Stands after the handler because C++ allows no co_await inside a catch block; the co_return
    // in the try block keeps a successful clearing from being repeated. An exception from here is
    // logged by storeCurrentUserForBackground.
    co_await SecureTokenManager::clearTokens();
}

// Standard exceptions end here as a log line, so handleUserChange still goes on to dispose or
// start services when the storing failed. The preferences are written before the tokens and stay
// written if those cannot be stored.
QCoro::Task<void> YorvChatApp::storeCurrentUserForBackground(std::optional<AuthUser> user)
{
    try {
        const auto preferences = shell::preferences();
        if (!user) {
            if (preferences)
                for (const QString& key : kUserContextKeys)
                    preferences->remove(key);
            co_await clearTokensAfterSignOut();
            Logger::info(QStringLiteral("🗑️ Cleared user context and JWT tokens from secure storage"));
            co_return;
        }
        if (preferences) {
            preferences->setString(kUserContextKeys.at(0), user->id);
            preferences->setString(kUserContextKeys.at(1), user->username);
            preferences->setString(kUserContextKeys.at(2), user->name);
            preferences->setString(kUserContextKeys.at(3), user->email);
        }
        QPointer<YorvChatApp> self(this);
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        if (!self)
            co_return;
        const bool stored = co_await storeSessionTokens(user->id);
        if (!self || !stored)
            co_return;
        Logger::info(QStringLiteral("💾 Stored user context for background: ") + user->username + QStringLiteral(" (")
                     + user->id + QStringLiteral(")"));
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Failed to store user context: ") + shell::describe(error));
    }
}
