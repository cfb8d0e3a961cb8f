#include "plugins/notifications/freedesktop_notifications.h"

#include "platform/app_folders.h"
#include "platform/platform_error.h"
#include "plugins/preferences/json_preferences.h"

#include <QCoroDBusPendingCall>
#include <QDBusConnectionInterface>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDebug>
#include <QDir>
#include <QHash>
#include <QSet>
#include <QVariantMap>

#include <vector>

namespace yorv::plugins {

namespace {

const QString kDefaultAction = QStringLiteral("default");
const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kForwardPrefix = QStringLiteral("server_");
const QString kShownPrefix = QStringLiteral("shown_");

// The map's two entries per notification: our id → "<server> <server id>",
// and "<server>_<server id>" → [our id, payload].
QString forwardKey(int id) { return kForwardPrefix + QString::number(id); }
QString shownKey(const QString& server, uint serverId) { return kShownPrefix + server + u'_' + QString::number(serverId); }

struct ServerEntry {
    QString server;
    uint serverId = 0;
};

std::optional<ServerEntry> parseEntry(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    const qsizetype space = text->lastIndexOf(u' ');
    bool ok = false;
    const uint serverId = space > 0 ? text->mid(space + 1).toUInt(&ok) : 0;
    if (!ok || serverId == 0)
        return std::nullopt;
    return ServerEntry{text->left(space), serverId};
}

QString entryText(const QString& server, uint serverId) { return server + u' ' + QString::number(serverId); }

// Entries of other servers (and of the map's older form, which named no
// server) mean nothing to the current one.
void dropOtherServers(platform::PreferencesEdit& edit, const QString& server)
{
    for (const QString& key : edit.keys()) {
        if (key.startsWith(kShownPrefix)) {
            if (!key.startsWith(kShownPrefix + server + u'_'))
                edit.remove(key);
        } else if (key.startsWith(kForwardPrefix)) {
            const std::optional<ServerEntry> entry = parseEntry(edit.getString(key));
            if (!entry || entry->server != server)
                edit.remove(key);
        } else if (key.startsWith(QLatin1String("payload_"))) {
            edit.remove(key);
        }
    }
}

QDBusMessage methodCall(const QString& method)
{
    return QDBusMessage::createMethodCall(QString::fromLatin1(FreedesktopNotifications::kService),
                                          QString::fromLatin1(FreedesktopNotifications::kPath),
                                          QString::fromLatin1(FreedesktopNotifications::kInterface), method);
}

QDBusMessage busCall(const QString& method)
{
    return QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService, method);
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

// One notification the server took: our id, its id, what it carries, and
// the server id we asked it to replace (0 for none).
struct FreedesktopNotifications::Shown {
    int id = 0;
    uint serverId = 0;
    QString payload;
    uint replaced = 0;
};

// What a batch came to: the notifications the server took, and the first
// refusal, if any.
struct FreedesktopNotifications::Sent {
    QList<Shown> shown;
    std::optional<QDBusError> refused;
};

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, std::shared_ptr<platform::Preferences> idStore,
                                                   QString appName)
    : m_bus(std::move(bus)), m_ids(std::move(idStore)), m_appName(std::move(appName))
{
    const QString service = QString::fromLatin1(kService);
    const QString path = QString::fromLatin1(kPath);
    const QString interface = QString::fromLatin1(kInterface);
    m_bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString, QDBusMessage)));
    m_bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
}

FreedesktopNotifications::~FreedesktopNotifications() = default;

QString FreedesktopNotifications::bodyFor(const platform::LocalNotification& notification, bool serverReadsMarkup)
{
    const QString text = notification.lines.isEmpty() ? notification.body : notification.lines.join(u'\n');
    // A peer's text must never turn into markup (links, images, styles).
    return serverReadsMarkup ? text.toHtmlEscaped() : text;
}

QCoro::Task<bool> FreedesktopNotifications::serverReadsMarkup(QString server)
{
    if (m_readsMarkup && m_markupOf == server)
        co_return *m_readsMarkup;
    QDBusPendingCall pending = m_bus.asyncCall(methodCall(QStringLiteral("GetCapabilities")));
    co_await pending;
    const QDBusPendingReply<QStringList> reply = pending;
    if (reply.isError())
        throw platform::PlatformError("the notification server does not answer: " + describe(reply.error()));
    m_readsMarkup = reply.value().contains(QStringLiteral("body-markup"));
    m_markupOf = server;
    co_return *m_readsMarkup;
}

QString FreedesktopNotifications::serverNamed(const QString& uniqueName)
{
    // A new login starts a new bus whose names start afresh; its id tells them apart.
    if (m_busId.isEmpty()) {
        const QDBusReply<QString> id = m_bus.call(busCall(QStringLiteral("GetId")));
        m_busId = id.isValid() ? id.value() : QStringLiteral("unknown-bus");
    }
    return m_busId + u'/' + uniqueName;
}

QCoro::Task<std::optional<QString>> FreedesktopNotifications::currentServer()
{
    // Asked each time: the server may have gone and another come since.
    QDBusMessage call = busCall(QStringLiteral("GetNameOwner"));
    call << QString::fromLatin1(kService);
    QDBusPendingCall pending = m_bus.asyncCall(call);
    co_await pending;
    const QDBusPendingReply<QString> owner = pending;
    if (owner.isError() || owner.value().isEmpty())
        co_return std::nullopt;
    co_return serverNamed(owner.value());
}

std::optional<uint> FreedesktopNotifications::serverIdOf(int id, const QString& server) const
{
    const std::optional<ServerEntry> entry = m_ids ? parseEntry(m_ids->getString(forwardKey(id))) : std::nullopt;
    if (!entry || entry->server != server)
        return std::nullopt;
    return entry->serverId;
}

QCoro::Task<void> FreedesktopNotifications::show(platform::LocalNotification notification)
{
    QList<platform::LocalNotification> one;
    one.append(std::move(notification));
    co_await showAll(std::move(one));
}

QCoro::Task<void> FreedesktopNotifications::showAll(QList<platform::LocalNotification> notifications)
{
    if (!m_bus.isConnected())
        throw platform::PlatformError("no session bus for notifications");
    // One call at a time: a second show of the same notification must know
    // the server's id of the first, or it would open a second one.
    co_await m_calls.lock();
    const detail::AsyncLockGuard release(m_calls);
    const std::optional<QString> server = co_await currentServer();
    if (!server)
        throw platform::PlatformError("no notification server runs on the session bus");
    const bool markup = co_await serverReadsMarkup(*server);
    const Sent sent = co_await notifyAll(std::move(notifications), *server, markup);
    // What another process showed under the same ids meanwhile goes, so
    // that one notification (one summary) stays.
    for (const uint duplicate : remember(sent.shown, *server)) {
        QDBusMessage close = methodCall(QStringLiteral("CloseNotification"));
        close << duplicate;
        QDBusPendingCall closing = m_bus.asyncCall(close);
        co_await closing;
    }
    if (sent.refused)
        throw platform::PlatformError("the notification server refused the notification: " + describe(*sent.refused));
}

QCoro::Task<FreedesktopNotifications::Sent> FreedesktopNotifications::notifyAll(
    QList<platform::LocalNotification> notifications, QString server, bool markup)
{
    // The calls go out together and their answers are taken in order, so a
    // batch costs one round trip, not one for each notification; an id seen
    // again in the batch waits for the server's number of the first.
    Sent sent;
    QHash<int, uint> shownNow;
    qsizetype next = 0;
    while (next < notifications.size() && !sent.refused) {
        QList<std::pair<qsizetype, uint>> wave;  // notification, the number it replaces
        std::vector<QDBusPendingCall> pending;
        QSet<int> inWave;
        for (; next < notifications.size() && !inWave.contains(notifications.at(next).id); ++next) {
            const platform::LocalNotification& notification = notifications.at(next);
            const uint replaces = shownNow.contains(notification.id) ? shownNow.value(notification.id)
                                                                      : serverIdOf(notification.id, server).value_or(0u);
            pending.push_back(m_bus.asyncCall(notifyCall(m_appName, replaces, notification, markup)));
            wave.append({next, replaces});
            inWave.insert(notification.id);
        }
        for (qsizetype i = 0; i < wave.size(); ++i) {
            QDBusPendingCall& call = pending[std::size_t(i)];
            co_await call;
            const QDBusPendingReply<uint> reply = call;
            if (reply.isError()) {
                if (!sent.refused)
                    sent.refused = reply.error();
                continue;  // the later ones are answered too; only those shown are kept
            }
            const platform::LocalNotification& notification = notifications.at(wave.at(i).first);
            sent.shown.append(Shown{notification.id, reply.value(), notification.payload, wave.at(i).second});
            shownNow.insert(notification.id, reply.value());
        }
    }
    co_return sent;
}

QCoro::Task<void> FreedesktopNotifications::cancel(int id, QString tag)
{
    Q_UNUSED(tag); // the server groups nothing; ids alone name notifications
    co_await m_calls.lock();
    const detail::AsyncLockGuard release(m_calls);
    const std::optional<ServerEntry> entry = m_ids ? parseEntry(m_ids->getString(forwardKey(id))) : std::nullopt;
    if (!entry)
        co_return;
    const std::optional<QString> server = co_await currentServer();
    if (!server || entry->server != *server) {
        // Another server's number: closing it could close anybody's notification.
        forget(id, entry->server, entry->serverId);
        co_return;
    }
    QDBusMessage call = methodCall(QStringLiteral("CloseNotification"));
    call << entry->serverId;
    QDBusPendingCall pending = m_bus.asyncCall(call);
    co_await pending;
    const QDBusPendingReply<> reply = pending;
    forget(id, *server, entry->serverId);
    if (reply.isError())
        throw platform::PlatformError("the notification server did not close the notification: " + describe(reply.error()));
}

QList<uint> FreedesktopNotifications::remember(const QList<Shown>& shown, const QString& server)
{
    QList<uint> duplicates;
    if (!m_ids || shown.isEmpty())
        return duplicates;
    m_ids->edit([&](platform::PreferencesEdit& edit) {
        dropOtherServers(edit, server);
        for (const Shown& item : shown) {
            const std::optional<ServerEntry> before = parseEntry(edit.getString(forwardKey(item.id)));
            if (before && before->serverId != item.serverId) {
                if (before->serverId != item.replaced)
                    duplicates.append(before->serverId);
                edit.remove(shownKey(server, before->serverId));
            }
            edit.setString(forwardKey(item.id), entryText(server, item.serverId));
            edit.setStringList(shownKey(server, item.serverId), QStringList{QString::number(item.id), item.payload});
        }
    });
    return duplicates;
}

void FreedesktopNotifications::forget(int id, const QString& server, uint serverId)
{
    if (!m_ids)
        return;
    m_ids->edit([&](platform::PreferencesEdit& edit) {
        const std::optional<ServerEntry> entry = parseEntry(edit.getString(forwardKey(id)));
        if (!entry || (entry->server == server && entry->serverId == serverId))
            edit.remove(forwardKey(id));
        edit.remove(shownKey(server, serverId));
    });
}

void FreedesktopNotifications::onActionInvoked(uint serverId, const QString& actionKey, const QDBusMessage& signal)
{
    if (actionKey != kDefaultAction || !m_ids)
        return;
    // Only a notification this server showed for us carries our payload;
    // while the list of those cannot be read, none is acted on.
    std::optional<QStringList> entry;
    try {
        entry = m_ids->getStringList(shownKey(serverNamed(signal.service()), serverId));
    } catch (const platform::PlatformError& error) {
        qWarning().noquote() << QStringLiteral("A chosen notification was not acted on: ") + QString::fromUtf8(error.what());
        return;
    }
    if (entry && entry->size() == 2)
        emit tapped(entry->at(1));
}

void FreedesktopNotifications::onNotificationClosed(uint serverId, uint reason, const QDBusMessage& signal)
{
    Q_UNUSED(reason);
    if (!m_ids)
        return;
    const QString server = serverNamed(signal.service());
    std::optional<QStringList> entry;
    try {
        entry = m_ids->getStringList(shownKey(server, serverId));
    } catch (const platform::PlatformError&) {
        return; // kept until it can be read; a later closing forgets it
    }
    bool isNumber = false;
    const int id = entry && !entry->isEmpty() ? entry->first().toInt(&isNumber) : 0;
    if (isNumber)
        forget(id, server, serverId);
}

std::shared_ptr<platform::LocalNotifications> createSystemLocalNotifications()
{
    auto ids = std::make_shared<JsonPreferences>(
        QDir(platform::AppFolders::documentsDir()).filePath(QStringLiteral("notification_ids.json")));
    return std::make_shared<FreedesktopNotifications>(QDBusConnection::sessionBus(), std::move(ids));
}

} // namespace yorv::plugins
