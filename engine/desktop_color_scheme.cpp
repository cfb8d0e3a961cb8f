/*
 * Finds out whether the desktop prefers light or dark and passes the answer on as text. An
 * environment setting wins; otherwise the desktop portal is asked over the session bus. Each
 * failure on that way ends as Unknown, so callers need no error handling.
 */
#include "engine/desktop_color_scheme.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

namespace yorv::engine {

namespace {

// The call blocks its thread, so this bounds how long a silent portal can hold it up.
constexpr int kPortalTimeoutMs = 1000;

DesktopColorScheme fromPortalValue(uint value)
{
    // 0 no preference, 1 prefer dark, 2 prefer light.
    switch (value) {
    case 1: return DesktopColorScheme::Dark;
    case 2: return DesktopColorScheme::Light;
    default: return DesktopColorScheme::Unknown;
    }
}

QVariant unwrap(QVariant value)
{
    // The portal answers a variant inside a variant.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

DesktopColorScheme readPortal()
{
    // Without a session bus address Qt would try to autolaunch one.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return DesktopColorScheme::Unknown;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return DesktopColorScheme::Unknown;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    const QDBusMessage reply = bus.call(call, QDBus::Block, kPortalTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return DesktopColorScheme::Unknown;
    bool ok = false;
    // ok tells a real 0, no preference, from an answer that is not a number; both end as Unknown.
    const uint value = unwrap(reply.arguments().constFirst()).toUInt(&ok);
    return ok ? fromPortalValue(value) : DesktopColorScheme::Unknown;
}

} // namespace

DesktopColorScheme readDesktopColorScheme()
{
    // Case and outer blanks do not matter, so " Dark " counts as dark. Other values, like an unset
    // variable, fall through to the portal.
    const QByteArray setting = qgetenv("YORV_COLOR_SCHEME").trimmed().toLower();
    if (setting == "dark")
        return DesktopColorScheme::Dark;
    if (setting == "light")
        return DesktopColorScheme::Light;
    return readPortal();
}

const char* colorSchemeName(DesktopColorScheme scheme)
{
    switch (scheme) {
    case DesktopColorScheme::Light: return "light";
    case DesktopColorScheme::Dark: return "dark";
    case DesktopColorScheme::Unknown: break;
    }
    return "";
}

void publishDesktopColorScheme(DesktopColorScheme scheme)
{
    // Without an application object nothing is published, so call this after it has been created.
    if (QCoreApplication* application = QCoreApplication::instance())
        application->setProperty("yorvDesktopColorScheme", QString::fromLatin1(colorSchemeName(scheme)));
}

} // namespace yorv::engine
