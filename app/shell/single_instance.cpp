#include "shell/single_instance.h"

#include "platform/app_folders.h"
#include "utils/logger.h"
#include "widgets/engine_binding.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

constexpr int kConnectWaitMs = 500;
constexpr int kClaimRetryMs = 100;
// Unix socket addresses hold about 108 bytes.
constexpr qsizetype kMaxSocketPathBytes = 100;

std::unique_ptr<SingleInstance>& primary()
{
    static std::unique_ptr<SingleInstance> instance;
    return instance;
}

QString folderHash(const QString& dataDir)
{
    const QString canonical = QFileInfo(dataDir).canonicalFilePath();
    const QByteArray key = (canonical.isEmpty() ? dataDir : canonical).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(32));
}

// The arguments as absolute paths: the running window has another
// working folder.
QStringList absolutePaths(const QStringList& arguments)
{
    QStringList paths;
    for (const QString& argument : arguments) {
        if (argument.isEmpty())
            continue;
        const QUrl url(argument);
        paths.append(QFileInfo(url.isLocalFile() ? url.toLocalFile() : argument).absoluteFilePath());
    }
    return paths;
}

QByteArray answer(bool ok, const QString& error = QString())
{
    QJsonObject object{{QStringLiteral("ok"), ok}};
    if (!error.isEmpty())
        object.insert(QStringLiteral("error"), error);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// The files a hand-over names, or why it is refused.
std::optional<QStringList> handedOverPaths(const QByteArray& line, QString* problem)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    const QJsonValue files = document.object().value(QStringLiteral("files"));
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || !files.isArray()) {
        *problem = QStringLiteral("not a hand-over");
        return std::nullopt;
    }
    if (files.toArray().size() > SingleInstance::kMaxFiles) {
        *problem = QStringLiteral("too many files");
        return std::nullopt;
    }
    QStringList paths;
    for (const QJsonValue& file : files.toArray()) {
        const QString path = file.toString();
        if (!file.isString() || path.isEmpty() || path.size() > SingleInstance::kMaxPathLength
            || !QDir::isAbsolutePath(path)) {
            *problem = QStringLiteral("a file is not an absolute path");
            return std::nullopt;
        }
        paths.append(path);
    }
    return paths;
}

// Only this user's processes may hand files over (the socket is private
// too; this also holds where the folder is shared).
bool peerIsThisUser(const QLocalSocket& socket)
{
#ifdef Q_OS_LINUX
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == getuid();
#else
    Q_UNUSED(socket);
    return true;
#endif
}

enum class Reach { noAnswer, accepted, refused };

// One try to give the files to the messenger that listens on the name.
Reach handOver(const QString& name, const QStringList& paths, QString* failure)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(kConnectWaitMs))
        return Reach::noAnswer;
    const QJsonObject message{{QStringLiteral("files"), QJsonArray::fromStringList(paths)}};
    socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    socket.flush();
    QElapsedTimer waited;
    waited.start();
    while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState
           && waited.elapsed() < SingleInstance::kAnswerWaitMs)
        socket.waitForReadyRead(kClaimRetryMs);
    if (!socket.canReadLine()) {
        *failure = QStringLiteral("the running messenger did not answer");
        return Reach::refused;
    }
    const QJsonObject reply = QJsonDocument::fromJson(socket.readLine()).object();
    if (reply.value(QStringLiteral("ok")).toBool())
        return Reach::accepted;
    *failure = QStringLiteral("the running messenger refused the files: ") + reply.value(QStringLiteral("error")).toString();
    return Reach::refused;
}

} // namespace

SingleInstance::SingleInstance(std::unique_ptr<QLockFile> lock, QString name)
    : m_lock(std::move(lock)), m_server(std::make_unique<QLocalServer>()), m_name(std::move(name))
{
}

SingleInstance::~SingleInstance()
{
    m_server->close();
    m_lock->unlock();
}

QString SingleInstance::lockPath(const QString& dataDir)
{
    return QDir(dataDir).filePath(QStringLiteral("messenger.lock"));
}

QString SingleInstance::socketName(const QString& dataDir)
{
#ifdef Q_OS_WIN
    // A named pipe of this user's session.
    return QStringLiteral("yorv_messenger-") + folderHash(dataDir);
#else
    const QString inside = QDir(dataDir).filePath(QStringLiteral("messenger.socket"));
    if (QFile::encodeName(inside).size() < kMaxSocketPathBytes)
        return inside;
    // Too long for a socket address: the user's private runtime folder.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
        .filePath(QStringLiteral("yorv_messenger-%1.socket").arg(folderHash(dataDir)));
#endif
}

SingleInstance* SingleInstance::instance() { return primary().get(); }

SingleInstance::Claim SingleInstance::claim(const QStringList& arguments, QString* failure)
{
    QString reason;
    const QString dataDir = yorv::platform::AppFolders::documentsDir();
    auto lock = std::make_unique<QLockFile>(lockPath(dataDir));
    // Held for the window's whole life: only a holder that ended is stale.
    lock->setStaleLockTime(0);
    const QStringList paths = absolutePaths(arguments);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (lock->tryLock(0)) {
            primary().reset(new SingleInstance(std::move(lock), socketName(dataDir)));
            if (!primary()->listen(&reason))
                Logger::error(QStringLiteral("❌ A later start cannot hand files to this window: ") + reason);
            return Claim::primary;
        }
        if (lock->error() != QLockFile::LockFailedError) {
            reason = QStringLiteral("the data folder's lock cannot be made");
            break;
        }
        // A messenger holds the folder; it listens once its start has gone that far.
        const Reach reached = handOver(socketName(dataDir), paths, &reason);
        if (reached == Reach::accepted) {
            Logger::info(QStringLiteral("📤 Handed %1 file(s) to the messenger already running on this data folder")
                             .arg(paths.size()));
            return Claim::handedOver;
        }
        if (reached == Reach::refused)
            break;
        if (waited.elapsed() >= kClaimWaitMs) {
            reason = QStringLiteral("another yorv messenger holds this data folder but does not answer");
            break;
        }
        QThread::msleep(kClaimRetryMs);
    }
    Logger::error(QStringLiteral("❌ Could not start on this data folder: ") + reason);
    if (failure)
        *failure = reason;
    return Claim::failed;
}

bool SingleInstance::isClaimedElsewhere()
{
    if (primary())
        return false;
    QLockFile probe(lockPath(yorv::platform::AppFolders::documentsDir()));
    probe.setStaleLockTime(0);
    if (!probe.tryLock(0))
        return probe.error() == QLockFile::LockFailedError;
    probe.unlock();
    return false;
}

void SingleInstance::release() { primary().reset(); }

bool SingleInstance::listen(QString* failure)
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left by a messenger that was killed: the folder's lock is ours now.
    QLocalServer::removeServer(m_name);
    if (!m_server->listen(m_name)) {
        *failure = m_server->errorString();
        return false;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(*socket)) {
            Logger::warning(QStringLiteral("⚠️ Refused a hand-over from another user"));
            socket->abort();
            continue;
        }
        // A caller that never finishes its line is let go.
        QTimer::singleShot(kAnswerWaitMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        read(socket);
    }
}

void SingleInstance::read(QLocalSocket* socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxMessageBytes) {
            socket->write(answer(false, QStringLiteral("the message is too long")));
            socket->disconnectFromServer();
        }
        return;
    }
    QString problem;
    const std::optional<QStringList> paths = handedOverPaths(socket->readLine(kMaxMessageBytes), &problem);
    socket->write(answer(paths.has_value(), problem));
    socket->disconnectFromServer();
    if (!paths) {
        Logger::warning(QStringLiteral("⚠️ Refused a hand-over from a later start: ") + problem);
        return;
    }
    Logger::info(QStringLiteral("🪟 A later start handed over %1 file(s); raising the window").arg(paths->size()));
    EngineBinding::raiseWindow();
    emit filesHandedOver(*paths);
}
