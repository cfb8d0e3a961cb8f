#pragma once

#include "platform/local_notifications.h"
#include "platform/preferences.h"
#include "plugins/async_lock.h"

#include <QDBusConnection>
#include <QHash>

#include <memory>
#include <optional>

namespace yorv::plugins {

// Local notifications through the desktop's notification server
// ("org.freedesktop.Notifications" on the session bus). The server numbers
// notifications itself; the application's ids are mapped to the server's in
// a small shared store, so that another process of the application (the
// background handler) can replace or close what this one showed, and a
// chosen notification of either reaches the window.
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
    QCoro::Task<void> cancel(int id, QString tag) override;
    platform::NotificationLaunchDetails launchDetails() const override { return {}; }

    // The body as the server expects it: markup escaped when it reads markup.
    static QString bodyFor(const platform::LocalNotification& notification, bool serverReadsMarkup);

private slots:
    void onActionInvoked(uint serverId, const QString& actionKey);

private:
    QCoro::Task<bool> serverReadsMarkup();
    std::optional<uint> serverIdOf(int id) const;
    void remember(int id, uint serverId, const QString& payload);
    void forget(int id, uint serverId);

    QDBusConnection m_bus;
    std::shared_ptr<platform::Preferences> m_ids;
    QString m_appName;
    std::optional<bool> m_readsMarkup;
    detail::AsyncLock m_calls;   // Notify and CloseNotification, in order
};

// The service on the user's session bus, its id map in the application
// documents folder.
std::shared_ptr<platform::LocalNotifications> createSystemLocalNotifications();

} // namespace yorv::plugins
