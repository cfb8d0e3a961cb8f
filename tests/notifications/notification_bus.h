#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QPair>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

namespace yorv::test {

// A desktop notification server of the test's own: records every call and
// can choose a notification (its default action) as a user would.
class RecordingNotificationServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown {
        uint id = 0;
        uint replacesId = 0;
        QString appName;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };

    QList<Shown> shown;
    QList<uint> closed;
    QSet<uint> open;
    bool refuse = false;
    bool readsMarkup = true;
    // Methods ("Notify", "CloseNotification") whose answers wait for
    // releaseAnswers(); their work is done at once. Releasing keeps holding
    // the next ones until the set is cleared.
    QSet<QString> holdAnswersOf;

    // The last call that showed or replaced that server id.
    const Shown* latest(uint id) const;
    void invokeDefault(uint id) { emit ActionInvoked(id, QStringLiteral("default")); }
    // The user dismisses a notification.
    void dismiss(uint id)
    {
        if (open.remove(id))
            emit NotificationClosed(id, 2);
    }
    int heldAnswers() const { return int(m_held.size()); }
    void releaseAnswers();

public slots:
    QStringList GetCapabilities();
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

signals:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString& actionKey);

private:
    void answerLater(const QVariant& value);

    uint m_nextId = 1;
    QList<QPair<QDBusConnection, QDBusMessage>> m_held;
};

// A session bus of the test's own (dbus-daemon with a configuration in a
// temporary folder), ended by its process id. Optionally with a keyring on
// it (gnome-keyring's Secret Service), for a program that keeps its secrets
// there; nothing on the bus starts one by itself.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();

    bool start();
    // Unlocked: started with its password, as a desktop session starts it
    // (the login keyring is made the first time). Locked: started without
    // it, as a keyring the session did not unlock; its login keyring stays
    // locked (a keyring started locked the first time has none).
    enum class KeyringStart { unlocked, locked };
    bool startKeyring(KeyringStart how = KeyringStart::unlocked);
    // Ends the keyring's daemon; its keyring files stay for the next start.
    void stopKeyring();
    // Unlocks the login keyring with its password, as the desktop's unlock
    // prompt does; false with errorText() when the keyring refused.
    bool unlockKeyring();
    // Locks the login keyring, as the user does from the desktop.
    bool lockKeyring();
    QString address() const { return m_address; }
    QString errorText() const { return m_error; }

    // A new connection of this process to the bus.
    QDBusConnection connect(const QString& name);
    // Registers the server as "org.freedesktop.Notifications" on its own connection.
    bool serveNotifications(RecordingNotificationServer& server);
    // The serving connection goes, as the server of a session that ends.
    void stopServingNotifications();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_daemon;
    std::unique_ptr<QProcess> m_keyring;
    QString m_address;
    QString m_error;
    QStringList m_connections;
    QString m_serving;
};

} // namespace yorv::test
