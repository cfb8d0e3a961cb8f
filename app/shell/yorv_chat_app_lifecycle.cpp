// The root view's reactions to the lifecycle, connectivity and shares.

#include "shell/yorv_chat_app.h"

#include "platform/platform_registry.h"
#include "providers/database_provider.h"
#include "providers/provider_scope.h"
#include "providers/status_retry_queue_service_provider.h"
#include "services/messaging/message_service.h"
#include "services/messaging/status_retry_queue_service.h"
#include "services/notifications/notification_service.h"
#include "services/store/active_chat_manager.h"
#include "shell/share_routing.h"
#include "shell/shell_support.h"
#include "utils/failure_text.h"
#include "utils/logger.h"
#include "utils/unhandled_errors.h"
#include "yorv_login/providers/yorv_auth_provider.h"

namespace {

using Kind = yorv::platform::Connectivity::Kind;

// One usable kind is enough. An empty list, or one with none of these three kinds, counts as no
// connection.
bool isConnected(const QList<Kind>& kinds)
{
    return std::any_of(kinds.begin(), kinds.end(),
                       [](Kind kind) { return kind == Kind::mobile || kind == Kind::wifi || kind == Kind::ethernet; });
}

// The first flag follows the prefix directly, so the prefix has to end with "Auth=" for the line
// to read correctly.
QString skipLine(const QString& prefix, bool authenticated, bool hasService)
{
    return prefix + shell::flag(authenticated) + QStringLiteral(", Service=") + shell::flag(hasService);
}

} // namespace

void YorvChatApp::didChangeAppLifecycleState(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::paused:
        // Each pause overwrites the time of the one before; resuming does not clear it here.
        m_backgroundedAt = QDateTime::currentDateTime();
        Logger::info(QStringLiteral("App backgrounded at ") + m_backgroundedAt->toString(Qt::ISODateWithMs));
        savePausedTokenVersion();
        break;
    case AppLifecycleState::resumed: {
        QPointer<YorvChatApp> self(this);
        // The pointer is passed as a parameter, not captured. Parameters are copied into the
        // coroutine's frame, while captures would live in the lambda object, which is gone at the
        // end of this statement although the coroutine may still be suspended.
        UnhandledErrors::launch([](QPointer<YorvChatApp> app) -> QCoro::Task<void> {
            co_await app->checkTokenVersionAndSync();
            if (!app)
                co_return;
            co_await app->onAppResumed();
        }(self));
        break;
    }
    case AppLifecycleState::inactive:
    case AppLifecycleState::hidden:
    case AppLifecycleState::detached:
        break;
    }
}

// Refreshes notifications, works off the retry queue and has the chat and message providers read
// anew, all before asking whether anyone is signed in; synchronising and reconciling need an
// account and its message service. A failed step is logged and the next one still runs. The view
// is checked again after the waits, because members are used in between.
QCoro::Task<void> YorvChatApp::onAppResumed()
{
    QPointer<YorvChatApp> self(this);
    Logger::info(QStringLiteral("App resumed"));
    Logger::info(QStringLiteral("🔄 ANDROID FIX: Triggering notification refresh on app resume..."));
    const auto notifications = NotificationService::instance();
    try {
        co_await notifications->triggerNotificationRefresh();
        Logger::info(QStringLiteral("✅ ANDROID FIX: Notification state refreshed - all notifications should now be visible"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ ANDROID FIX: Failed to trigger notification refresh: ")
                      + failureText(std::current_exception()));
    }
    if (!self)
        co_return;
    try {
        auto retryQueue = ProviderScope::root().read(statusRetryQueueServiceProvider).service();
        co_await retryQueue->processQueueOnAppForeground();
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Failed to process retry queue on app foreground: ") + shell::describe(error));
    }
    if (!self)
        co_return;
    // A background synchronisation may have changed the store.
    ProviderScope::root().invalidate(chatsStreamProvider);
    ProviderScope::root().invalidate(messagesStreamProvider);

    const bool authenticated = m_auth.isAuthenticated();
    if (!authenticated || !m_messageService) {
        Logger::info(skipLine(QStringLiteral("⚠️ Skipping resume sync: Auth="), authenticated, m_messageService != nullptr));
        // A skipped resume is reported as handled too, so whoever waits for the signal is not left
        // waiting while the view exists.
        emit resumeHandled();
        co_return;
    }
    // The resume belongs to the account signed in now; a sign-out on the
    // way ends it quietly.
    const std::shared_ptr<MessageService> service = m_messageService;
    const quint64 epoch = m_accountEpoch;
    if (const std::optional<QString> active = ActiveChatManager::instance().activeChatId()) {
        Logger::info(QStringLiteral("🔔 Clearing notifications for active chat on app resume: ") + *active);
        const QString conversationId = *active;
        try {
            co_await notifications->clearNotificationsForConversation(conversationId);
        } catch (...) {
            Logger::error(QStringLiteral("❌ Error clearing notifications on app resume: ")
                          + failureText(std::current_exception()));
        }
        if (!self)
            co_return;
    }
    const auto preferences = shell::preferences();
    // Without a stored time the last synchronisation counts as 0, the start of the epoch, so the
    // difference is far above the limit and a full one runs. With the limit of 10000 ms, one that
    // ended 4000 ms ago is recent enough to skip, while exactly 10000 ms ago is not.
    const qint64 lastSync = preferences ? preferences->getInt(QStringLiteral("last_background_sync")).value_or(0) : 0;
    const qint64 sinceSync = QDateTime::currentMSecsSinceEpoch() - lastSync;
    if (sinceSync >= kFullResumeSyncAfterMs) {
        Logger::info(QStringLiteral("🔄 Syncing messages after app resume (last sync: %1ms ago)...").arg(sinceSync));
        co_await runFullResumeSync(service, epoch);
    } else {
        Logger::info(QStringLiteral("✅ Background handler just synced %1ms ago - skipping redundant full sync")
                         .arg(sinceSync));
        Logger::info(QStringLiteral("🔄 Only invalidating providers to refresh UI from database"));
    }
    if (!self)
        co_return;
    // Statuses are reconciled in both cases, since the skipped branch has only had the providers
    // refreshed.
    co_await reconcileOnResume(service, epoch);
    if (self)
        emit resumeHandled();
}

// Shared by the resume and by the catch-up after the disk had room again. It takes the service by
// value, so the object outlives a sign-out that drops the member during a wait. The retry queue
// goes first, then the messages, and the epoch is compared after each of these two.
QCoro::Task<void> YorvChatApp::runFullResumeSync(std::shared_ptr<MessageService> service, quint64 epoch)
{
    QPointer<YorvChatApp> self(this);
    if (accountEnded(self, epoch))
        co_return;
    service->debugStatus();
    try {
        Logger::info(QStringLiteral("🌐 NETWORK RECONNECT: Processing status retry queue immediately"));
        co_await service->processStatusRetryQueueImmediately();
        if (accountEnded(self, epoch))
            co_return;
        Logger::info(QStringLiteral("✅ Status retry queue processed"));
        // A result of false means an incomplete synchronisation and only changes the log line. An
        // exception leaves the try block and skips the subscription refresh.
        const bool synced = co_await service->syncMessages();
        if (accountEnded(self, epoch))
            co_return;
        if (synced)
            Logger::info(QStringLiteral("✅ Resume sync completed"));
        else
            Logger::error(QStringLiteral("❌ Resume sync/retry failed: synchronisation did not complete"));
        // The subscription is refreshed either way: new conversations must
        // reach the channel even when the catch-up could not run.
        co_await service->refreshConversationSubscription();
        Logger::info(QStringLiteral("✅ Real-time subscription refreshed"));
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Resume sync/retry failed: ") + shell::describe(error));
    }
}

QCoro::Task<void> YorvChatApp::reconcileOnResume(std::shared_ptr<MessageService> service, quint64 epoch)
{
    // The view must still exist when this is called, which both callers make sure of. One check is
    // enough, as only the service is used after the wait.
    if (accountEnded(QPointer<YorvChatApp>(this), epoch))
        co_return;
    try {
        Logger::info(QStringLiteral("🚀 APP RESUME: Triggering immediate reconciliation for ALL chats"));
        co_await service->reconcileMessageStatuses();
        Logger::info(QStringLiteral("✅ APP RESUME: Status reconciliation complete - all chats synced"));
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ APP RESUME: Failed to reconcile statuses: ") + shell::describe(error));
    }
}

QCoro::Task<void> YorvChatApp::catchUpAfterRoomReturned()
{
    QPointer<YorvChatApp> self(this);
    // Reads that failed while the disk was full run again.
    ProviderScope::root().invalidate(chatsStreamProvider);
    ProviderScope::root().invalidate(messagesStreamProvider);
    // Without services the gate's store set-up runs again on its own.
    if (m_auth.isAuthenticated() && m_messageService) {
        Logger::info(QStringLiteral("💾 DISK SPACE: Room again - fetching what could not be stored"));
        // Service and epoch are taken together before the first wait, so they belong to the same
        // account.
        const std::shared_ptr<MessageService> service = m_messageService;
        const quint64 epoch = m_accountEpoch;
        co_await runFullResumeSync(service, epoch);
        // Guards more than the account: reconcileOnResume is a member call, and the view may have
        // gone during the synchronisation.
        if (!accountEnded(self, epoch))
            co_await reconcileOnResume(service, epoch);
    }
    if (self)
        emit roomCatchUpHandled();
}

void YorvChatApp::initConnectivityMonitoring()
{
    // Without a registered service the view keeps m_isOffline at its initial false, and no
    // reconnect is started from here.
    m_connectivity = yorv::platform::PlatformRegistry::instance().get<yorv::platform::Connectivity>();
    if (!m_connectivity) {
        Logger::warning(QStringLiteral("⚠️ Connectivity: no connectivity service is registered"));
        return;
    }
    connect(m_connectivity.get(), &yorv::platform::Connectivity::changed, this, &YorvChatApp::onConnectivityChanged);
}

void YorvChatApp::onConnectivityChanged(const QList<Kind>& kinds)
{
    const bool connected = isConnected(kinds);
    QStringList names;
    for (Kind kind : kinds)
        names << yorv::platform::Connectivity::nameOf(kind);
    Logger::info(QStringLiteral("🌐 Connectivity changed: ") + names.join(QStringLiteral(", "))
                 + QStringLiteral(" (connected: ") + shell::flag(connected) + QStringLiteral(")"));
    // Each change cancels a reconnect that is still waiting, so the delay counts from the latest
    // one. With 1000 ms, a connection back at 0 ms, lost at 400 and back at 700 leads to a single
    // run at 1700.
    m_reconnectTimer.stop();
    if (!connected) {
        Logger::info(QStringLiteral("📵 Connection lost"));
        m_isOffline = true;
        if (m_messageService)
            Logger::info(QStringLiteral("📝 Offline mode active - messages will be queued"));
        return;
    }
    // Only a return from offline counts. A switch from wifi to mobile with no loss between them
    // leaves m_isOffline false and starts nothing.
    if (m_isOffline && !m_isReconnecting)
        m_reconnectTimer.start();
}

QCoro::Task<void> YorvChatApp::runReconnect()
{
    if (m_isReconnecting)
        co_return;
    QPointer<YorvChatApp> self(this);
    Logger::info(QStringLiteral("🔄 Connection restored - syncing messages..."));
    // Cleared before the work instead of after it, so that a loss reported during the
    // synchronisation stays recorded.
    m_isOffline = false;
    m_isReconnecting = true;
    const bool authenticated = m_auth.isAuthenticated();
    if (authenticated && m_messageService) {
        auto service = m_messageService;
        const quint64 epoch = m_accountEpoch;
        service->debugStatus();
        try {
            Logger::info(QStringLiteral("🌐 NETWORK RECONNECT: Processing status retry queue for read statuses..."));
            co_await service->processStatusRetryQueueImmediately();
            Logger::info(QStringLiteral("✅ Status retry queue processed - read statuses should sync now"));
            // A sign-out meanwhile ends the reconnect with its account.
            if (accountEnded(self, epoch))
                throw std::runtime_error("the account signed out meanwhile");
            co_await service->initialize();
            // Throws where other methods simply return, because the lines after the handler must
            // still run. With a plain co_return m_isReconnecting would stay true, and each later
            // reconnect would end at its first check.
            if (accountEnded(self, epoch))
                throw std::runtime_error("the account signed out meanwhile");
            Logger::info(QStringLiteral("✅ Message service re-initialized"));
            const bool synced = co_await service->syncMessages();
            // Turns the false result into an exception, so that both kinds of failure share one
            // log line.
            if (!synced)
                throw std::runtime_error("synchronisation did not complete");
            Logger::info(QStringLiteral("✅ WiFi reconnect sync completed"));
        } catch (const std::exception& error) {
            Logger::error(QStringLiteral("❌ WiFi reconnect sync/retry failed: ") + shell::describe(error));
        }
    } else {
        Logger::info(skipLine(QStringLiteral("⚠️ Skipping sync: Auth="), authenticated, m_messageService != nullptr));
    }
    // The members below may be touched only while the view exists. The flag is cleared before the
    // signal, so a receiver that asks isReconnecting already gets false.
    if (!self)
        co_return;
    m_isReconnecting = false;
    emit reconnectHandled();
}

void YorvChatApp::initShareIntentHandling()
{
    m_shareRouting->initShareIntentHandling();
}
