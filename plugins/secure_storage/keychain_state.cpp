/*
 * Finds out why a keychain request failed by asking the session bus, then combines that state with
 * QtKeychain's own error. On Linux the questions go from the general to the particular: whether
 * the bus is there, whether a Secret Service runs or can be started, whether the entry is listed
 * as locked, and last whether a collection that could hold it is locked. Elsewhere the state is
 * unknown and the error decides alone. The D-Bus helpers turn failed calls into empty answers
 * instead of exceptions.
 */
#include "plugins/secure_storage/keychain_state.h"

#include <qt6keychain/keychain.h>

#include <optional>

#ifdef Q_OS_LINUX
#include <QCoroDBusPendingCall>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMap>
#endif

namespace yorv::plugins {

#ifdef Q_OS_LINUX

namespace {

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kSecretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

QCoro::Task<QDBusMessage> call(QDBusMessage message)
{
    // The call gives up after 5000 ms. A timeout or a refusal arrives as an error message, not as
    // an exception, so the callers check the reply's type before reading its arguments.
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(message, 5000);
    co_await pending;
    co_return pending.reply();
}

QCoro::Task<bool> serviceAvailable(QString name)
{
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus)
        co_return false;
    // A service that is not running still counts as available when the bus can start it on demand,
    // which the list of activatable names tells.
    if (bus->isServiceRegistered(name).value())
        co_return true;
    const QDBusMessage activatable = co_await call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames")));
    co_return activatable.type() == QDBusMessage::ReplyMessage && !activatable.arguments().isEmpty()
        && activatable.arguments().first().toStringList().contains(name);
}

QList<QDBusObjectPath> pathsOf(const QVariant& value)
{
    // An array of object paths may arrive still marshalled, as a QDBusArgument, or already as a
    // list; both forms are taken. An invalid QVariant, as property() returns on failure, gives an
    // empty list.
    QList<QDBusObjectPath> paths;
    if (value.canConvert<QDBusArgument>())
        value.value<QDBusArgument>() >> paths;
    else
        paths = value.value<QList<QDBusObjectPath>>();
    return paths;
}

QCoro::Task<QVariant> property(QString path, QString interface, QString name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(kSecrets, path, kProperties, QStringLiteral("Get"));
    get << interface << name;
    const QDBusMessage reply = co_await call(get);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return QVariant();
    // Properties.Get wraps its result in a D-Bus variant, so it is unwrapped here for the callers
    // to see the plain value.
    co_return reply.arguments().first().value<QDBusVariant>().variant();
}

// Whether the entry QtKeychain keeps (attributes "server" and "user") is
// locked; none when no such entry is listed.
QCoro::Task<std::optional<bool>> entryLocked(QString service, QString account)
{
    QDBusMessage search = QDBusMessage::createMethodCall(kSecrets, kSecretsPath, QStringLiteral("org.freedesktop.Secret.Service"),
                                                         QStringLiteral("SearchItems"));
    const QMap<QString, QString> attributes{{QStringLiteral("server"), service}, {QStringLiteral("user"), account}};
    search << QVariant::fromValue(attributes);
    const QDBusMessage reply = co_await call(search);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        co_return std::nullopt;
    // SearchItems returns the unlocked matches first and the locked ones second. The locked list
    // is looked at first, so one locked match is enough to report the entry as locked even if an
    // unlocked one exists too.
    if (!pathsOf(reply.arguments().at(1)).isEmpty())
        co_return true;
    if (!pathsOf(reply.arguments().at(0)).isEmpty())
        co_return false;
    co_return std::nullopt;
}

QCoro::Task<bool> collectionLocked(QString path)
{
    const QVariant locked = co_await property(path, QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked"));
    co_return locked.toBool();
}

// Whether the collection a new entry goes to (the "default" alias) is
// locked; without such an alias, whether any collection is.
QCoro::Task<bool> defaultCollectionLocked()
{
    QDBusMessage alias = QDBusMessage::createMethodCall(kSecrets, kSecretsPath, QStringLiteral("org.freedesktop.Secret.Service"),
                                                        QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusMessage reply = co_await call(alias);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        const QString path = reply.arguments().first().value<QDBusObjectPath>().path();
        // The Secret Service answers "/" for an alias that is not assigned; that is no collection
        // to ask, so the search goes on over the whole list.
        if (!path.isEmpty() && path != QLatin1String("/"))
            co_return co_await collectionLocked(path);
    }
    const QVariant collections =
        co_await property(kSecretsPath, QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Collections"));
    for (const QDBusObjectPath& collection : pathsOf(collections)) {
        if (co_await collectionLocked(collection.path()))
            co_return true;
    }
    co_return false;
}

} // namespace

QCoro::Task<KeychainState> askKeychain(QString service, QString account)
{
    // The attribute map must be known to Qt's D-Bus type system before entryLocked() can marshal
    // it into a message. The static makes the registration happen once, on the first call.
    static const QMetaType attributesType = qDBusRegisterMetaType<QMap<QString, QString>>();
    Q_UNUSED(attributesType);
    if (!QDBusConnection::sessionBus().isConnected())
        co_return KeychainState::noService;
    if (!co_await serviceAvailable(kSecrets)) {
        // KWallet serves QtKeychain where it runs; its lock is not ours to read.
        const bool wallet6 = co_await serviceAvailable(QStringLiteral("org.kde.kwalletd6"));
        const bool wallet5 = co_await serviceAvailable(QStringLiteral("org.kde.kwalletd5"));
        co_return (wallet6 || wallet5) ? KeychainState::unknown : KeychainState::noService;
    }
    const std::optional<bool> entry = co_await entryLocked(service, account);
    // A listed entry settles the matter by its own lock; the collections are not asked.
    if (entry)
        co_return *entry ? KeychainState::locked : KeychainState::answers;
    // No entry listed: the locked collection may still hold it, or be where
    // a new one would go.
    const bool locked = co_await defaultCollectionLocked();
    co_return locked ? KeychainState::locked : KeychainState::answers;
}

#else

QCoro::Task<KeychainState> askKeychain(QString, QString)
{
    // With this state classifyKeychainFailure() goes by QtKeychain's error alone.
    co_return KeychainState::unknown;
}

#endif

KeychainFailure classifyKeychainFailure(int keychainError, KeychainState state)
{
    // The order of the tests matters. The lock is tested before EntryNotFound because a locked
    // keychain can give that error for a key it holds: EntryNotFound with `locked` ends as locked,
    // with `answers` or `unknown` as missing. Any other error from a keychain not known to be
    // locked ends as refused. Callers pass only errors of failed requests; NoError is not told
    // apart here.
    if (state == KeychainState::noService || keychainError == QKeychain::NoBackendAvailable)
        return KeychainFailure::noService;
    if (state == KeychainState::locked)
        return KeychainFailure::locked;
    if (keychainError == QKeychain::EntryNotFound)
        return KeychainFailure::missing;
    return KeychainFailure::refused;
}

} // namespace yorv::plugins
