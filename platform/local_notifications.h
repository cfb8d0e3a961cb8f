#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace yorv::platform {

// One message notification as the application asks for it. The id is the
// application's own; a second show under the same id replaces the first.
struct LocalNotification {
    int id = 0;
    QString title;
    QString body;
    // Handed back unchanged when the notification is activated.
    QString payload;
    // The conversation a notification belongs to; cancelling may name it.
    QString tag;
    QString groupKey;
    bool isGroupSummary = false;
    // A summary's latest lines, newest first.
    QStringList lines;
};

// How the application was started, as the notification service saw it.
struct NotificationLaunchDetails {
    bool didNotificationLaunchApp = false;
    QString payload;
};

// Local notifications of the desktop. Failures throw PlatformError. Texts
// are plain: the implementation escapes them for the notification server.
class LocalNotifications : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kServiceName = "local_notifications";

    using QObject::QObject;
    ~LocalNotifications() override = default;

    virtual QCoro::Task<void> show(LocalNotification notification) = 0;
    // Several at once, in order, as shows one after the other would; the
    // implementation may keep its own records of them in one write. Stops
    // at the first failure, which passes on.
    virtual QCoro::Task<void> showAll(QList<LocalNotification> notifications)
    {
        for (LocalNotification& notification : notifications)
            co_await show(std::move(notification));
    }
    // An id that is not shown (any more) is no error.
    virtual QCoro::Task<void> cancel(int id, QString tag) = 0;
    virtual NotificationLaunchDetails launchDetails() const = 0;

signals:
    // The user chose a notification (its default action); its payload.
    void tapped(const QString& payload);
};

} // namespace yorv::platform
