#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

class YorvChatApp;
class MainScreen;

// The root view's side of notifications: the tap handler that opens a
// conversation (or clears it when it is already on screen), the launch and
// parked taps, and wake-up messages that reach the running window.
class NotificationRouting : public QObject {
    Q_OBJECT

public:
    static constexpr int kTapDelayMs = 300;
    static constexpr int kLaunchTapDelayMs = 500;

    explicit NotificationRouting(YorvChatApp& app);

    // Installs the tap handler as the notification service's navigation
    // callback and replays a launch or parked tap.
    QCoro::Task<void> initNotificationHandling();
    QCoro::Task<void> handleNotificationTap(QString conversationId, QString senderId, QString senderName);
    // Serves the wake-up messages the push client receives while the
    // application is in the foreground, from now on (once; never undone).
    void setupForegroundMessageHandling();
    QCoro::Task<void> handleForegroundMessage(QVariantMap data);

    // The installed navigation callback: starts the tap without waiting.
    void installTapHandler();

signals:
    // A tap opened or cleared its conversation.
    void tapHandled(const QString& conversationId);

private:
    MainScreen* mainScreen() const;
    void openConversation(MainScreen& main, const QString& conversationId, const QString& senderId,
                          const QString& senderName);

    QPointer<YorvChatApp> m_app;
    bool m_foregroundHandled = false;
};
