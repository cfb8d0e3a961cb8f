#pragma once

#include "platform/local_notifications.h"
#include "platform/preferences.h"
#include "plugins/async_lock.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <memory>
#include <optional>

namespace yorv::plugins {

// Local notifications through the desktop's notification server
// ("org.freedesktop.Notifications" on the session bus). The server numbers
// notifications itself; the application's ids are mapped to the server's in
// a small shared store, so that another process of the application (the
// background handler) can replace or close what this one showed, and a
// chosen notification of either reaches the window.
//
// A server's numbers mean something only to that server: each entry of the
// map names the server that issued it (the bus's id and the server's
// unique name on it), entries of any other server are never used and are
// dropped, an entry goes when its server reports the notification closed,
// and only a chosen notification that the current server reports for one
// of our entries is handed on.
class FreedesktopNotifications final : public platform::LocalNotifications {
    Q_OBJECT

public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";
    // Kept on screen until the user or the application closes it.
    static constexpr int kExpireNever = 0;

    FreedesktopNotifications(QDBusConnection bus, std::shared_ptr<platform::Preferences> idStore,
                             QString appName = QStringLiteral("yorv messenger"));
    ~FreedesktopNotifications() override;

    QCoro::Task<void> show(platform::LocalNotification notification) override;
    QCoro::Task<void> showAll(QList<platform::LocalNotification> notifications) override;
    QCoro::Task<void> cancel(int id, QString tag) override;
    platform::NotificationLaunchDetails launchDetails() const override { return {}; }

    // The body as the server expects it: markup escaped when it reads markup.
    static QString bodyFor(const platform::LocalNotification& notification, bool serverReadsMarkup);

private slots:
    void onActionInvoked(uint serverId, const QString& actionKey, const QDBusMessage& signal);
    void onNotificationClosed(uint serverId, uint reason, const QDBusMessage& signal);

private:
    struct Shown;
    struct Sent;
    QCoro::Task<Sent> notifyAll(QList<platform::LocalNotification> notifications, QString server, bool markup);
    QCoro::Task<bool> serverReadsMarkup(QString server);
    // "<bus id>/<unique name>" of the server that now owns the service, or
    // none when no server runs.
    QCoro::Task<std::optional<QString>> currentServer();
    QString serverNamed(const QString& uniqueName);
    // The server's id for the application's id, when the current server issued it.
    std::optional<uint> serverIdOf(int id, const QString& server) const;
    // Records what the batch showed in one write; answers the server ids
    // that another process showed under the same ids meanwhile, to close.
    QList<uint> remember(const QList<Shown>& shown, const QString& server);
    void forget(int id, const QString& server, uint serverId);

    QDBusConnection m_bus;
    std::shared_ptr<platform::Preferences> m_ids;
    QString m_appName;
    std::optional<bool> m_readsMarkup;
    QString m_markupOf;  // the server m_readsMarkup was read from
    QString m_busId;
    detail::AsyncLock m_calls;   // Notify and CloseNotification, in order
};

// The service on the user's session bus, its id map in the application
// documents folder.
std::shared_ptr<platform::LocalNotifications> createSystemLocalNotifications();

} // namespace yorv::plugins
