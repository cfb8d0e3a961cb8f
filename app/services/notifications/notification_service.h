#pragma once

// The notifications folder: desktop notifications of arriving messages and
// their bookkeeping.

#include "utils/service_slot.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace yorv::platform {
class LocalNotifications;
class Preferences;
class PushMessaging;
struct PushMessage;
} // namespace yorv::platform

// What a notification payload names: conversation id, sender id and sender
// name joined by "|".
struct NotificationPayload {
    QString conversationId;
    QString senderId;
    QString senderName;

    QString text() const;
    // Splits into at most three parts, so a "|" inside the sender's name
    // stays part of the name; none with fewer than two parts.
    static std::optional<NotificationPayload> parse(const QString& payload);
};

// The process's owner of local notifications and of the push token: shows
// and clears a conversation's grouped notifications (their bookkeeping in
// the preferences, shared with the background handler), routes a chosen
// notification to the navigation callback or parks it, and registers or
// clears the device's push token. The shell renews it after a sign-out, so
// callers take the instance at each use. No call fails its caller: a host
// without a notification service, or without push messaging, only logs.
class NotificationService {
public:
    using NavigationCallback = std::function<void(QString conversationId, QString senderId, QString senderName)>;

    static constexpr int kRefreshNotificationId = 999999;
    static constexpr int kInboxLines = 5;
    static constexpr int kPendingNavigationDelayMs = 500;

    NotificationService();
    virtual ~NotificationService();

    // --- set-up and taps ---------------------------------------------------
    virtual QCoro::Task<void> initNotifications();
    // The push streams' listeners: messages received in the foreground (only
    // logged: the root view serves wake-up messages), messages whose
    // notification opened the application, and the message that started it
    // (asked for once per push client, so that it opens its conversation once).
    void setupNotificationListeners();
    virtual QCoro::Task<void> checkPendingNavigation();
    void handleNotificationTap(const QString& payload);
    bool isInitialized() const { return m_isInitialized; }

    // --- grouped notifications ---------------------------------------------
    virtual QCoro::Task<void> showGroupedNotification(QString conversationId, QString messageText,
                                                      QString senderId, QString senderName);
    // Messages of one sender and conversation stored together (a realtime
    // turn, a batch of a catch-up): each its own notification and line, one
    // summary, and the lines and ids of all of them written in one step.
    virtual QCoro::Task<void> showGroupedNotifications(QString conversationId, QStringList messageTexts,
                                                       QString senderId, QString senderName);
    struct Group {
        QString conversationId;
        QStringList messageTexts;
        QString senderId;
        QString senderName;
    };
    // Several such groups stored together (a catch-up of many
    // conversations): each shown as above, the lines and ids of all of them
    // written in one step.
    virtual QCoro::Task<void> showGroupedNotificationsTogether(QList<Group> groups);
    // Closes the notifications the conversation's lists name and removes
    // those ids and lines; what another process shows meanwhile is kept for
    // the next clearing.
    virtual QCoro::Task<bool> clearNotificationsForConversation(QString conversationId);
    virtual QCoro::Task<void> triggerNotificationRefresh();
    // One notification without a summary line (a wake-up message while the
    // window was minimised): id tracked for the conversation's clearing.
    virtual QCoro::Task<void> showUngroupedNotification(QString conversationId, QString senderId, QString senderName,
                                                        QString body);

    // --- push token ---------------------------------------------------------
    virtual QCoro::Task<void> saveTokenToBackend(QString token);
    virtual QCoro::Task<void> clearToken();

    // --- ids ----------------------------------------------------------------
    // 30-bit ids: of a notification made at that epoch millisecond, and of a
    // conversation's summary (the same in every process).
    static int individualId(qint64 epochMs);
    // The first of count consecutive milliseconds that no notification of
    // this process was made at yet (now, or just after the last one taken).
    static qint64 reserveNotificationTimes(int count);
    static int summaryId(const QString& conversationId);
    static QString messagesKey(const QString& conversationId);
    static QString idsKey(const QString& conversationId);
    static QString summaryKey(const QString& conversationId);

    // Survives the renewal of the instance; set by the root view.
    static void setNavigationCallback(NavigationCallback callback);
    static const NavigationCallback& navigationCallback();

    static std::shared_ptr<NotificationService> instance();
    static void setInstance(std::shared_ptr<NotificationService> service);
    static void setFactory(ServiceSlot<NotificationService>::Factory factory);
    static void renewInstance();

private:
    void initializeLocalNotifications();
    // Shows a group whose lines and ids are recorded.
    QCoro::Task<void> showRecorded(Group group, QList<int> ids, QStringList lines);
    QCoro::Task<void> registerCurrentToken();
    void subscribeToTokenRefresh();
    QCoro::Task<void> handleInitialMessage();
    QCoro::Task<void> fallbackIndividualClearing(QString conversationId, QStringList storedIds);
    void storePendingNavigation(const NotificationPayload& target);
    QCoro::Task<QString> deviceIdentifier(std::shared_ptr<yorv::platform::Preferences> preferences, QString token);

    std::shared_ptr<yorv::platform::LocalNotifications> notifications() const;
    std::shared_ptr<yorv::platform::PushMessaging> push() const;
    std::shared_ptr<yorv::platform::Preferences> preferences() const;

    bool m_isInitialized = false;
    // Owns the connection to the notification service's taps.
    std::unique_ptr<QObject> m_tapReceiver;
    // Owns the connections to the push client's streams; a new
    // initialisation replaces them, and they go with the instance.
    std::unique_ptr<QObject> m_pushListeners;
};
