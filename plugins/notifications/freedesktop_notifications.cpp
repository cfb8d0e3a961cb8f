#include "plugins/notifications/freedesktop_notifications.h"

#include "platform/app_folders.h"
#include "platform/platform_error.h"
#include "plugins/preferences/json_preferences.h"

#include <QCoroDBusPendingCall>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QDir>
#include <QVariantMap>

namespace yorv::plugins {

namespace {

const QString kDefaultAction = QStringLiteral("default");

QString serverKey(int id) { return QStringLiteral("server_%1").arg(id); }
QString payloadKey(uint serverId) { return QStringLiteral("payload_%1").arg(serverId); }

QDBusMessage methodCall(const QString& method)
{
    return QDBusMessage::createMethodCall(QString::fromLatin1(FreedesktopNotifications::kService),
                                          QString::fromLatin1(FreedesktopNotifications::kPath),
                                          QString::fromLatin1(FreedesktopNotifications::kInterface), method);
}

QDBusMessage notifyCall(const QString& appName, uint replaces, const platform::LocalNotification& notification,
                        bool markup)
{
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("yorv_messenger"));
    QStringList actions;
    actions << kDefaultAction << QStringLiteral("Open");
    QDBusMessage call = methodCall(QStringLiteral("Notify"));
    call << appName << replaces << QString() << notification.title
         << FreedesktopNotifications::bodyFor(notification, markup) << actions << hints
         << int(FreedesktopNotifications::kExpireNever);
    return call;
}

std::string describe(const QDBusError& error)
{
    return (error.name() + QStringLiteral(": ") + error.message()).toStdString();
}

} // namespace

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, std::shared_ptr<platform::Preferences> idStore,
                                                   QString appName)
    : m_bus(std::move(bus)), m_ids(std::move(idStore)), m_appName(std::move(appName))
{
    const QString service = QString::fromLatin1(kService);
    const QString path = QString::fromLatin1(kPath);
    const QString interface = QString::fromLatin1(kInterface);
    m_bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
}

FreedesktopNotifications::~FreedesktopNotifications() = default;

QString FreedesktopNotifications::bodyFor(const platform::LocalNotification& notification, bool serverReadsMarkup)
{
    const QString text = notification.lines.isEmpty() ? notification.body : notification.lines.join(u'\n');
    // A peer's text must never turn into markup (links, images, styles).
    return serverReadsMarkup ? text.toHtmlEscaped() : text;
}

QCoro::Task<bool> FreedesktopNotifications::serverReadsMarkup()
{
    if (m_readsMarkup)
        co_return *m_readsMarkup;
    QDBusPendingCall pending = m_bus.asyncCall(methodCall(QStringLiteral("GetCapabilities")));
    co_await pending;
    const QDBusPendingReply<QStringList> reply = pending;
    if (reply.isError())
        throw platform::PlatformError("the notification server does not answer: " + describe(reply.error()));
    m_readsMarkup = reply.value().contains(QStringLiteral("body-markup"));
    co_return *m_readsMarkup;
}

QCoro::Task<void> FreedesktopNotifications::show(platform::LocalNotification notification)
{
    if (!m_bus.isConnected())
        throw platform::PlatformError("no session bus for notifications");
    // One call at a time: a second show of the same notification must know
    // the server's id of the first, or it would open a second one.
    co_await m_calls.lock();
    const detail::AsyncLockGuard release(m_calls);
    const bool markup = co_await serverReadsMarkup();
    const std::optional<uint> replaces = serverIdOf(notification.id);
    QDBusMessage call = notifyCall(m_appName, replaces.value_or(0u), notification, markup);
    QDBusPendingCall pending = m_bus.asyncCall(call);
    co_await pending;
    const QDBusPendingReply<uint> reply = pending;
    if (reply.isError())
        throw platform::PlatformError("the notification server refused the notification: " + describe(reply.error()));
    remember(notification.id, reply.value(), notification.payload);
}

QCoro::Task<void> FreedesktopNotifications::cancel(int id, QString tag)
{
    Q_UNUSED(tag); // the server groups nothing; ids alone name notifications
    co_await m_calls.lock();
    const detail::AsyncLockGuard release(m_calls);
    const std::optional<uint> serverId = serverIdOf(id);
    if (!serverId)
        co_return;
    QDBusMessage call = methodCall(QStringLiteral("CloseNotification"));
    call << *serverId;
    QDBusPendingCall pending = m_bus.asyncCall(call);
    co_await pending;
    const QDBusPendingReply<> reply = pending;
    forget(id, *serverId);
    if (reply.isError())
        throw platform::PlatformError("the notification server did not close the notification: " + describe(reply.error()));
}

std::optional<uint> FreedesktopNotifications::serverIdOf(int id) const
{
    const std::optional<qint64> stored = m_ids ? m_ids->getInt(serverKey(id)) : std::nullopt;
    if (!stored || *stored <= 0)
        return std::nullopt;
    return uint(*stored);
}

void FreedesktopNotifications::remember(int id, uint serverId, const QString& payload)
{
    if (!m_ids)
        return;
    m_ids->setInt(serverKey(id), serverId);
    m_ids->setString(payloadKey(serverId), payload);
}

void FreedesktopNotifications::forget(int id, uint serverId)
{
    if (!m_ids)
        return;
    m_ids->remove(serverKey(id));
    m_ids->remove(payloadKey(serverId));
}

void FreedesktopNotifications::onActionInvoked(uint serverId, const QString& actionKey)
{
    if (actionKey != kDefaultAction || !m_ids)
        return;
    // Only notifications of this application carry a stored payload.
    if (const std::optional<QString> payload = m_ids->getString(payloadKey(serverId)))
        emit tapped(*payload);
}

std::shared_ptr<platform::LocalNotifications> createSystemLocalNotifications()
{
    auto ids = std::make_shared<JsonPreferences>(
        QDir(platform::AppFolders::documentsDir()).filePath(QStringLiteral("notification_ids.json")));
    return std::make_shared<FreedesktopNotifications>(QDBusConnection::sessionBus(), std::move(ids));
}

} // namespace yorv::plugins
