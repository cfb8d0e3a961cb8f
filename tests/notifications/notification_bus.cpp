/*
 * Runs a D-Bus session bus of its own for tests, and on it a notification server that records what
 * it is asked to show and a gnome-keyring daemon that can be locked and unlocked.
 * PrivateSessionBus::start comes first, since the keyring and the connections made by connect()
 * use the address it reads from dbus-daemon. Notify and CloseNotification fill the lists the tests
 * look at, and their answers can be held back until releaseAnswers. Steps that can fail return
 * false and mostly leave the reason in m_error.
 */
#include "tests/notifications/notification_bus.h"

#include "tests/support/wait.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QProcessEnvironment>
#include <QUuid>

// The Secret Service's secret: its session, parameters, value and type.
struct KeyringSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};
// Lets a QVariant carry the struct, which unlockKeyring needs to pass it as a call argument.
Q_DECLARE_METATYPE(KeyringSecret)

QDBusArgument& operator<<(QDBusArgument& argument, const KeyringSecret& secret)
{
    // The four fields must travel as one structure and in this order, since the D-Bus signature
    // follows from them. The reading operator below has to keep the same order.
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

// Registering the type with qDBusRegisterMetaType takes both operators, so this one is needed even
// where a secret is only sent.
const QDBusArgument& operator>>(const QDBusArgument& argument, KeyringSecret& secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

namespace yorv::test {

namespace {

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kSecretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString kLoginCollection = QStringLiteral("/org/freedesktop/secrets/collection/login");
// Used twice: startKeyring writes it to the daemon's input, and unlockKeyring sends it over the
// bus. Both must use the same value for the login collection to open again.
const QByteArray kKeyringPassword = "yorv-test";

} // namespace

// Searches from the newest entry back, because a replaced notification is recorded again under the
// same id. The pointer leads into shown, so a later Notify may invalidate it; an id that was not
// shown gives null.
const RecordingNotificationServer::Shown* RecordingNotificationServer::latest(uint id) const
{
    for (auto it = shown.crbegin(); it != shown.crend(); ++it)
        if (it->id == id)
            return &*it;
    return nullptr;
}

QStringList RecordingNotificationServer::GetCapabilities()
{
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("actions")};
    if (readsMarkup)
        capabilities << QStringLiteral("body-markup");
    return capabilities;
}

uint RecordingNotificationServer::Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
                                         const QString& body, const QStringList& actions, const QVariantMap& hints, int)
{
    // A refused call leaves no trace in shown or open and uses up no id. The caller gets the error
    // reply, not the 0.
    if (refuse) {
        sendErrorReply(QDBusError::AccessDenied, QStringLiteral("notifications are switched off"));
        return 0;
    }
    // An id is reused only while that notification is still open. With m_nextId at 5, replacing an
    // open 3 gives 3, but replacing a closed 3 gives 5 and moves the counter to 6. The record
    // keeps the requested replacesId either way.
    const uint id = replacesId != 0 && open.contains(replacesId) ? replacesId : m_nextId++;
    open.insert(id);
    shown.append(Shown{id, replacesId, appName, summary, body, actions, hints});
    // A direct C++ call has no D-Bus message to answer, so only calls from the bus can be held.
    // The id returned below is then not sent; the held reply carries it.
    if (calledFromDBus() && holdAnswersOf.contains(QStringLiteral("Notify")))
        answerLater(QVariant::fromValue(id));
    return id;
}

void RecordingNotificationServer::CloseNotification(uint id)
{
    // Each request is recorded, also for an id that is not open, but the signal goes out only for
    // an open one, so closing twice signals once. Reason 3 is the notification specification's
    // value for a close by this call.
    closed.append(id);
    if (open.remove(id))
        emit NotificationClosed(id, 3);
    if (calledFromDBus() && holdAnswersOf.contains(QStringLiteral("CloseNotification")))
        answerLater(QVariant());
}

void RecordingNotificationServer::answerLater(const QVariant& value)
{
    // Keeps Qt from answering when the slot returns. The connection and the message belong to the
    // call in progress, so the reply is built now and stored. An invalid value stands for a method
    // that returns nothing and gives a reply without arguments.
    setDelayedReply(true);
    m_held.append({connection(), value.isValid() ? message().createReply(value) : message().createReply()});
}

void RecordingNotificationServer::releaseAnswers()
{
    // The list is emptied before sending, so each reply goes out once, in the order the calls
    // came, and a second release sends nothing.
    for (auto& [bus, reply] : std::exchange(m_held, {}))
        bus.send(reply);
}

// Qt sends the return value first and then the reference parameters as further results of the same
// reply.
QString RecordingNotificationServer::GetServerInformation(QString& vendor, QString& version, QString& specVersion)
{
    vendor = QStringLiteral("yorv tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("recording server");
}

PrivateSessionBus::PrivateSessionBus() = default;

PrivateSessionBus::~PrivateSessionBus()
{
    for (const QString& name : m_connections)
        QDBusConnection::disconnectFromBus(name);
    // The keyring is a client of the bus, so it ends before the daemon. Either pointer may be null
    // if that process was not started. Each gets ten seconds to end by itself before it is killed.
    for (auto* process : {m_keyring.get(), m_daemon.get()}) {
        if (process && process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(10000)) {
                process->kill();
                process->waitForFinished(10000);
            }
        }
    }
}

bool PrivateSessionBus::start()
{
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write the bus configuration");
        return false;
    }
    // The socket is created inside the temporary directory, and the policy lets any client own any
    // name, which the notification server and the keyring rely on.
    file.write(QStringLiteral(
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>\n"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                   .arg(m_dir.path())
                   .toUtf8());
    file.close();
    m_daemon = std::make_unique<QProcess>();
    // Without forking, the daemon stays the process that QProcess watches and can stop. The
    // address goes to descriptor 1, standard output, where it is read below.
    m_daemon->start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_daemon->waitForStarted(20000)) {
        m_error = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    // Waits for a whole line, not just some bytes, and also stops when the daemon exits, so a
    // failed start is noticed early.
    const bool printed = waitUntil([&] { return m_daemon->canReadLine() || m_daemon->state() != QProcess::Running; });
    if (!printed || !m_daemon->canReadLine()) {
        m_error = QStringLiteral("dbus-daemon printed no address: ") + QString::fromUtf8(m_daemon->readAllStandardError());
        return false;
    }
    m_address = QString::fromUtf8(m_daemon->readLine()).trimmed();
    return !m_address.isEmpty();
}

bool PrivateSessionBus::startKeyring(KeyringStart how)
{
    // A keyring from an earlier start must be gone first, as both would want the same service
    // name.
    stopKeyring();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Points the daemon at the private bus and keeps its files in the temporary directory, away
    // from the user's own keyring. The data directory is the same on every start, so a restarted
    // daemon finds what the earlier one stored.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("HOME"), m_dir.path());
    QStringList arguments{QStringLiteral("--foreground"), QStringLiteral("--components=secrets"),
                          QStringLiteral("--control-directory=") + m_dir.filePath(QStringLiteral("keyring"))};
    if (how == KeyringStart::unlocked)
        arguments << QStringLiteral("--unlock");
    m_keyring = std::make_unique<QProcess>();
    m_keyring->setProcessEnvironment(environment);
    m_keyring->start(QStringLiteral("gnome-keyring-daemon"), arguments);
    if (!m_keyring->waitForStarted(20000)) {
        m_error = QStringLiteral("gnome-keyring-daemon did not start");
        return false;
    }
    // With --unlock the daemon reads the password from standard input, and closing the channel
    // marks its end. A locked start gets no password.
    if (how == KeyringStart::unlocked)
        m_keyring->write(kKeyringPassword);
    m_keyring->closeWriteChannel();
    QDBusConnection bus = connect(QStringLiteral("keyring-watch"));
    // The wait ends on success or when the process exits, so the state is checked again afterwards
    // to tell the two apart.
    const bool up = waitUntil([&] {
        return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value()
               || m_keyring->state() != QProcess::Running;
    });
    if (!up || m_keyring->state() != QProcess::Running) {
        m_error = QStringLiteral("the keyring did not come up: ") + QString::fromUtf8(m_keyring->readAllStandardError());
        return false;
    }
    return true;
}

void PrivateSessionBus::stopKeyring()
{
    if (!m_keyring || m_keyring->state() == QProcess::NotRunning)
        return;
    // Connected before the daemon is told to stop, so that the release of its name can be watched
    // below.
    QDBusConnection bus = connect(QStringLiteral("keyring-stop"));
    m_keyring->terminate();
    if (!m_keyring->waitForFinished(10000)) {
        m_keyring->kill();
        m_keyring->waitForFinished(10000);
    }
    // Gone from the bus too before the next one starts.
    waitUntil([&] { return !bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(); });
}

bool PrivateSessionBus::unlockKeyring()
{
    qDBusRegisterMetaType<KeyringSecret>();
    // The session and the unlock on one connection: the session is that
    // connection's.
    QDBusConnection bus = connect(QStringLiteral("keyring-unlock"));
    QDBusMessage open = QDBusMessage::createMethodCall(kSecrets, kSecretsPath, QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("OpenSession"));
    // The plain algorithm sends secrets unencrypted, so its input is empty, and the secret below
    // needs no parameters and holds the bare password.
    open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage opened = bus.call(open);
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() < 2) {
        m_error = QStringLiteral("no keyring session: ") + opened.errorMessage();
        return false;
    }
    // The reply holds the algorithm's output first and the session path second, hence index 1 and
    // the size check above.
    const KeyringSecret secret{opened.arguments().at(1).value<QDBusObjectPath>(), {}, kKeyringPassword,
                               QStringLiteral("text/plain")};
    // gnome-keyring's own call for unlocking with the password and no prompt.
    QDBusMessage unlock = QDBusMessage::createMethodCall(
        kSecrets, kSecretsPath, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
        QStringLiteral("UnlockWithMasterPassword"));
    unlock << QVariant::fromValue(QDBusObjectPath(kLoginCollection)) << QVariant::fromValue(secret);
    const QDBusMessage unlocked = bus.call(unlock);
    if (unlocked.type() != QDBusMessage::ReplyMessage) {
        m_error = QStringLiteral("the keyring stayed locked: ") + unlocked.errorMessage();
        return false;
    }
    return true;
}

bool PrivateSessionBus::lockKeyring()
{
    QDBusConnection bus = connect(QStringLiteral("keyring-lock"));
    QDBusMessage lock = QDBusMessage::createMethodCall(kSecrets, kSecretsPath, QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("Lock"));
    // Lock takes a list of object paths, even for a single collection.
    lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kLoginCollection)});
    const QDBusMessage locked = bus.call(lock);
    if (locked.type() != QDBusMessage::ReplyMessage) {
        m_error = QStringLiteral("the keyring did not lock: ") + locked.errorMessage();
        return false;
    }
    return true;
}

QDBusConnection PrivateSessionBus::connect(const QString& name)
{
    // Qt hands back an existing connection when a name is already in use. The random suffix gives
    // each call its own connection, and the recorded name lets the destructor close it.
    const QString unique = name + QUuid::createUuid().toString(QUuid::Id128).left(8);
    m_connections << unique;
    return QDBusConnection::connectToBus(m_address, unique);
}

void PrivateSessionBus::stopServingNotifications()
{
    // Clearing the stored name makes a second call do nothing.
    if (!m_serving.isEmpty())
        QDBusConnection::disconnectFromBus(std::exchange(m_serving, QString()));
}

bool PrivateSessionBus::serveNotifications(RecordingNotificationServer& server)
{
    QDBusConnection bus = connect(QStringLiteral("notification-server"));
    // connect() has just appended the full name with its suffix, and stopServingNotifications
    // needs exactly that one.
    m_serving = m_connections.last();
    if (!bus.isConnected()) {
        m_error = bus.lastError().message();
        return false;
    }
    // The object is registered before the service name, so a client that sees the name finds the
    // object already there.
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
        || !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        m_error = QStringLiteral("cannot serve notifications: ") + bus.lastError().message();
        return false;
    }
    return true;
}

} // namespace yorv::test
