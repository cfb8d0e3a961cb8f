#include "tests/notifications/notification_bus.h"

#include "tests/support/wait.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QFile>
#include <QProcessEnvironment>
#include <QUuid>

namespace yorv::test {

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
    if (refuse) {
        sendErrorReply(QDBusError::AccessDenied, QStringLiteral("notifications are switched off"));
        return 0;
    }
    const uint id = replacesId != 0 && open.contains(replacesId) ? replacesId : m_nextId++;
    open.insert(id);
    shown.append(Shown{id, replacesId, appName, summary, body, actions, hints});
    if (calledFromDBus() && holdAnswersOf.contains(QStringLiteral("Notify")))
        answerLater(QVariant::fromValue(id));
    return id;
}

void RecordingNotificationServer::CloseNotification(uint id)
{
    closed.append(id);
    if (open.remove(id))
        emit NotificationClosed(id, 3);
    if (calledFromDBus() && holdAnswersOf.contains(QStringLiteral("CloseNotification")))
        answerLater(QVariant());
}

void RecordingNotificationServer::answerLater(const QVariant& value)
{
    setDelayedReply(true);
    m_held.append({connection(), value.isValid() ? message().createReply(value) : message().createReply()});
}

void RecordingNotificationServer::releaseAnswers()
{
    for (auto& [bus, reply] : std::exchange(m_held, {}))
        bus.send(reply);
}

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
    m_daemon->start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_daemon->waitForStarted(20000)) {
        m_error = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    const bool printed = waitUntil([&] { return m_daemon->canReadLine() || m_daemon->state() != QProcess::Running; });
    if (!printed || !m_daemon->canReadLine()) {
        m_error = QStringLiteral("dbus-daemon printed no address: ") + QString::fromUtf8(m_daemon->readAllStandardError());
        return false;
    }
    m_address = QString::fromUtf8(m_daemon->readLine()).trimmed();
    return !m_address.isEmpty();
}

bool PrivateSessionBus::startKeyring()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("HOME"), m_dir.path());
    m_keyring = std::make_unique<QProcess>();
    m_keyring->setProcessEnvironment(environment);
    m_keyring->start(QStringLiteral("gnome-keyring-daemon"),
                     {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets"),
                      QStringLiteral("--control-directory=") + m_dir.filePath(QStringLiteral("keyring"))});
    if (!m_keyring->waitForStarted(20000)) {
        m_error = QStringLiteral("gnome-keyring-daemon did not start");
        return false;
    }
    m_keyring->write("yorv-test");
    m_keyring->closeWriteChannel();
    QDBusConnection bus = connect(QStringLiteral("keyring-watch"));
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

QDBusConnection PrivateSessionBus::connect(const QString& name)
{
    const QString unique = name + QUuid::createUuid().toString(QUuid::Id128).left(8);
    m_connections << unique;
    return QDBusConnection::connectToBus(m_address, unique);
}

void PrivateSessionBus::stopServingNotifications()
{
    if (!m_serving.isEmpty())
        QDBusConnection::disconnectFromBus(std::exchange(m_serving, QString()));
}

bool PrivateSessionBus::serveNotifications(RecordingNotificationServer& server)
{
    QDBusConnection bus = connect(QStringLiteral("notification-server"));
    m_serving = m_connections.last();
    if (!bus.isConnected()) {
        m_error = bus.lastError().message();
        return false;
    }
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
        || !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        m_error = QStringLiteral("cannot serve notifications: ") + bus.lastError().message();
        return false;
    }
    return true;
}

} // namespace yorv::test
