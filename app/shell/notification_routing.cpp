/*
 * Leads notification taps to a chat and push wake signals to a sync. A tap arrives through the
 * callback of NotificationService or, when it launched the program, through the launch details;
 * both end in handleNotificationTap(), which waits, brings the window forward and either clears
 * the open chat's notifications or calls openConversation(). Wake signals take a separate path:
 * handleForegroundMessage() syncs and shows a notification unless the window is really in front.
 * The methods are coroutines where they wait, so objects are checked or looked up again after a
 * delay.
 */
#include "shell/notification_routing.h"

#include "platform/local_notifications.h"
#include "platform/platform_error.h"
#include "platform/platform_registry.h"
#include "platform/push_messaging.h"
#include "screens/auth_wrapper.h"
#include "screens/chat_list/chat_list_screen.h"
#include "screens/home/desktop_layout.h"
#include "screens/home/main_screen.h"
#include "screens/home/page_navigator.h"
#include "screens/home/responsive_navigation.h"
#include "services/messaging/message_service.h"
#include "services/notifications/notification_service.h"
#include "services/store/active_chat_manager.h"
#include "shell/yorv_chat_app.h"
#include "utils/failure_text.h"
#include "utils/logger.h"
#include "utils/unhandled_errors.h"

#include <QCoroTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>

namespace {

const QString kUnknownUser = QStringLiteral("Unknown User");

// Both the single and the batch trigger are handled alike; any other type is logged and dropped.
bool isWakeUpType(const QString& type)
{
    return type == QLatin1String("notification_trigger") || type == QLatin1String("notification_trigger_batch");
}

} // namespace

// The application object is the Qt parent, so it deletes this object with itself.
NotificationRouting::NotificationRouting(YorvChatApp& app) : QObject(&app), m_app(&app) {}

void NotificationRouting::installTapHandler()
{
    // The callback is held by NotificationService and may outlive this object; the guarded pointer
    // then turns a late tap into nothing.
    QPointer<NotificationRouting> self(this);
    NotificationService::setNavigationCallback([self](QString c, QString s, QString n) {
        if (self)
            self->handleNotificationTap(std::move(c), std::move(s), std::move(n));
    });
}

QCoro::Task<void> NotificationRouting::initNotificationHandling()
{
    QPointer<NotificationRouting> self(this);
    Logger::info(QStringLiteral("🔔 UNIFIED: Initializing notification handling..."));
    // Installed before anything that can fail, so taps are still handled when the launch details
    // cannot be read.
    installTapHandler();
    Logger::info(QStringLiteral("✅ UNIFIED: Notification tap handler registered"));
    try {
        const auto local = yorv::platform::PlatformRegistry::instance().get<yorv::platform::LocalNotifications>();
        // Thrown to the handler at the end of this method: a host without the service gets a
        // report, and the caller sees no exception.
        if (!local)
            throw yorv::platform::PlatformError("no local-notification service on this host");
        const yorv::platform::NotificationLaunchDetails details = local->launchDetails();
        Logger::info(QStringLiteral("🔍 LAUNCH DETAILS: didNotificationLaunchApp=")
                     + (details.didNotificationLaunchApp ? QStringLiteral("true") : QStringLiteral("false")));
        if (!details.didNotificationLaunchApp) {
            // The local keeps the service handle in the coroutine's frame during the wait.
            const auto notifications = NotificationService::instance();
            co_await notifications->checkPendingNavigation();
        } else {
            Logger::info(QStringLiteral("🎯 APP LAUNCHED BY NOTIFICATION! Payload: ") + details.payload);
            const QStringList parts = details.payload.split(u'|');
            // A payload such as "c1|u2" has only two parts and opens nothing.
            if (parts.size() >= 3) {
                const std::optional<NotificationPayload> target = NotificationPayload::parse(details.payload);
                Logger::info(QStringLiteral("🚀 NAVIGATING TO CHAT: %1 from %2").arg(target->conversationId, target->senderName));
                // At launch the main screen may not exist yet, and handleNotificationTap() drops a
                // tap without one, so this wait comes first. That method then adds its own delay,
                // and as it is not awaited here, the "initialized" line below can be logged before
                // the chat opens.
                co_await QCoro::sleepFor(std::chrono::milliseconds(kLaunchTapDelayMs));
                if (self)
                    handleNotificationTap(target->conversationId, target->senderId, target->senderName);
            }
        }
        Logger::info(QStringLiteral("✅ UNIFIED: Notification handling initialized"));
    } catch (...) {
        // No handler of its own: the last-resort handler's report.
        UnhandledErrors::report(std::current_exception());
    }
}

// Null while there is no home widget or it holds no main screen. The search goes through all
// descendants, so the screen may sit at any depth.
MainScreen* NotificationRouting::mainScreen() const
{
    if (!m_app || !m_app->home())
        return nullptr;
    return m_app->home()->findChild<MainScreen*>();
}

// The strings are taken by value because they are used after the delay, when the caller's own may
// be gone.
QCoro::Task<void> NotificationRouting::handleNotificationTap(QString conversationId, QString senderId, QString senderName)
{
    QPointer<NotificationRouting> self(this);
    Logger::info(QStringLiteral("📱 Handling notification tap: conversation=%1, sender=%2, name=%3")
                     .arg(conversationId, senderId, senderName));
    if (!mainScreen())
        co_return; // nothing to navigate in yet: the tap is dropped
    co_await QCoro::sleepFor(std::chrono::milliseconds(kTapDelayMs));
    if (!self)
        co_return;
    // Looked up afresh: during the delay the screen may have been replaced or deleted, so the
    // result of the first check is not kept.
    MainScreen* main = mainScreen();
    if (!main)
        co_return;
    // Read after the delay, so the choice below rests on the chat open now and not on the one open
    // at the tap.
    const std::optional<QString> active = ActiveChatManager::instance().activeChatId();
    Logger::info(QStringLiteral("🔍 NOTIFICATION TAP: After delay - ActiveChatManager: ")
                 + active.value_or(QStringLiteral("null")));
    // The user chose the notification: bring the window forward.
    if (QWidget* window = main->window()) {
        // Raising alone does not bring back a minimised window, so it is restored first.
        window->showNormal();
        window->raise();
        window->activateWindow();
    }
    // With no open chat the optional is empty and equals no string, so the tap navigates.
    if (active == conversationId) {
        Logger::info(QStringLiteral("📱 Already in target chat (%1) - clearing notifications without navigation")
                         .arg(conversationId));
        NotificationService::instance()->clearNotificationsForConversation(conversationId);
    } else {
        Logger::info(QStringLiteral("📱 Navigating to chat with stack management"));
        openConversation(*main, conversationId, senderId, senderName);
    }
    // Sent after both branches, but not for a tap dropped above for lack of a main screen.
    emit tapHandled(conversationId);
}

void NotificationRouting::openConversation(MainScreen& main, const QString& conversationId, const QString& senderId,
                                           const QString& senderName)
{
    // Pages above the first are closed before the chat opens; otherwise each tap could leave one
    // more page on the stack.
    ResponsiveNavigation::closeAllAboveFirst(&main);
    // openChat() takes the name before the sender's id, the reverse of this method's order. Both
    // are strings, so the compiler would not notice a swap.
    if (ChatListScreen* list = main.chatListScreen())
        list->openChat(conversationId, senderName, senderId);
}

void NotificationRouting::setupForegroundMessageHandling()
{
    const auto push = yorv::platform::PlatformRegistry::instance().get<yorv::platform::PushMessaging>();
    // The flag keeps a second call from connecting again, which would handle each message twice.
    // Without a push service it stays false, so a later call can still connect.
    if (!push || m_foregroundHandled)
        return;
    m_foregroundHandled = true;
    connect(push.get(), &yorv::platform::PushMessaging::foregroundMessage, this,
            [this](const yorv::platform::PushMessage& message) {
                // The slot cannot wait, so the coroutine is launched with its own copy of the
                // data.
                UnhandledErrors::launch(handleForegroundMessage(message.data));
            });
}

QCoro::Task<void> NotificationRouting::handleForegroundMessage(QVariantMap data)
{
    Logger::info(QStringLiteral("📱 FOREGROUND HANDLER: Wake signal received"));
    Logger::info(QStringLiteral("   Data: ")
                 + QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(data)).toJson(QJsonDocument::Compact)));
    const QString type = data.value(QStringLiteral("type")).toString();
    if (!isWakeUpType(type)) {
        Logger::info(QStringLiteral("⚠️ Unknown foreground message type: ") + type);
        co_return;
    }
    Logger::info(QStringLiteral("🔔 Processing foreground wake signal..."));
    if (!m_app)
        co_return;
    const AppLifecycleState state = m_app->lifecycleState();
    const std::optional<QDateTime> backgroundedAt = m_app->backgroundedAt();
    const bool inForeground = state == AppLifecycleState::resumed;
    // The two flags are not opposites. Resumed with a backgrounding time still set makes both
    // true, and hidden or detached makes both false; each of these cases goes on to the sync
    // below. Only resumed without that time counts as in front.
    const bool minimised = backgroundedAt.has_value() || state == AppLifecycleState::paused
                           || state == AppLifecycleState::inactive;
    Logger::info(QStringLiteral("📊 App state: %1, in foreground: %2, minimised: %3, backgrounded at: %4")
                     .arg(lifecycleStateName(state), inForeground ? QStringLiteral("true") : QStringLiteral("false"),
                          minimised ? QStringLiteral("true") : QStringLiteral("false"),
                          backgroundedAt ? backgroundedAt->toString(Qt::ISODateWithMs) : QStringLiteral("null")));
    // The shared handle keeps the service alive through the sync, even if the application lets go
    // of it meanwhile.
    std::shared_ptr<MessageService> service = m_app->messageServiceHandle();
    if (!service || !m_app->isSignedIn())
        co_return;
    try {
        if (inForeground && !minimised) {
            Logger::info(QStringLiteral("✅ App TRULY in foreground - real-time subscription is handling messages"));
            // Returns without a sync or a notification, since the subscription already delivers
            // the messages.
            co_return;
        }
        Logger::info(QStringLiteral("🔔 App minimized/backgrounded - syncing messages and creating notification"));
        // The sync comes before the notification, so a tap on it follows the fetch. If the sync
        // throws, no notification is shown. Nothing after this wait reads a member of this object,
        // which may be gone by then.
        co_await service->syncMessages();
        Logger::info(QStringLiteral("✅ Background sync complete"));
        const QString conversationId = data.value(QStringLiteral("conversationId")).toString();
        const QString senderId = data.value(QStringLiteral("senderId")).toString();
        // The fallback applies only when the key is absent; an empty name that was sent stays
        // empty.
        const QString senderName = data.value(QStringLiteral("senderName"), kUnknownUser).toString();
        // Without both ids there is no chat to lead to: the messages are synced, but no
        // notification appears.
        if (!conversationId.isEmpty() && !senderId.isEmpty()) {
            const auto notifications = NotificationService::instance();
            // A fixed text, so the notification shows nothing of the message's content.
            const QString body = QStringLiteral("New message");
            co_await notifications->showUngroupedNotification(conversationId, senderId, senderName, body);
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ Foreground wake signal processing failed: ") + failureText(std::current_exception()));
    }
}
