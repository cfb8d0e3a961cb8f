#include "shell/single_instance.h"

#include "platform/app_folders.h"
#include "platform/file_lock.h"
#include "platform/file_privacy.h"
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
#include <QMetaMethod>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <optional>
#include <utility>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using yorv::platform::FileLock;
using yorv::platform::FilePrivacy;

constexpr int kConnectWaitMs = 500;
constexpr int kClaimRetryMs = 100;
constexpr qint64 kMaxAnswerBytes = 64 * 1024;
constexpr int kMaxRefusalLength = 1000;
constexpr int kRecentIds = 32;
// Unix socket addresses hold about 108 bytes.
constexpr qsizetype kMaxSocketPathBytes = 100;

const QString kSocketFile = QStringLiteral("messenger.socket");

std::unique_ptr<SingleInstance>& primary()
{
    static std::unique_ptr<SingleInstance> instance;
    return instance;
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

// The cause of a refusal a later start can advise on: "no_keychain".
constexpr auto kNoKeychainCause = "no_keychain";

QByteArray answer(bool ok, const QString& error = QString(), const QString& cause = QString())
{
    QJsonObject object{{QStringLiteral("ok"), ok}};
    if (!error.isEmpty())
        object.insert(QStringLiteral("error"), error);
    if (!cause.isEmpty())
        object.insert(QStringLiteral("cause"), cause);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

struct HandOver {
    QString id;
    QStringList paths;
};

QByteArray handOverLine(const HandOver& handOver)
{
    const QJsonObject message{{QStringLiteral("id"), handOver.id},
                              {QStringLiteral("files"), QJsonArray::fromStringList(handOver.paths)}};
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

// The hand-over a line names, or why it is refused.
std::optional<HandOver> parseHandOver(const QByteArray& line, QString* problem)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    const QJsonValue files = document.object().value(QStringLiteral("files"));
    const QJsonValue id = document.object().value(QStringLiteral("id"));
    const bool soundId = id.isUndefined() || (id.isString() && !id.toString().isEmpty()
                                              && id.toString().size() <= SingleInstance::kMaxIdLength);
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || !files.isArray() || !soundId) {
        *problem = QStringLiteral("not a hand-over");
        return std::nullopt;
    }
    if (files.toArray().size() > SingleInstance::kMaxFiles) {
        *problem = QStringLiteral("too many files");
        return std::nullopt;
    }
    HandOver handOver{id.toString(), {}};
    for (const QJsonValue& file : files.toArray()) {
        const QString path = file.toString();
        if (!file.isString() || path.isEmpty() || path.size() > SingleInstance::kMaxPathLength
            || !QDir::isAbsolutePath(path)) {
            *problem = QStringLiteral("a file is not an absolute path");
            return std::nullopt;
        }
        handOver.paths.append(path);
    }
    return handOver;
}

// Whether the other end of the connection runs as this user: on the
// window's side the later start, on the later start's side the listener
// (whose user was fixed when it began to listen).
bool peerIsThisUser(const QLocalSocket& socket)
{
#ifdef Q_OS_LINUX
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == geteuid();
#else
    // A named pipe of this user's session, open to this user only.
    Q_UNUSED(socket);
    return true;
#endif
}

QString notPrivate() { return QStringLiteral("the data folder is not the user's alone"); }

} // namespace

// How this process reaches the socket inside the data folder. On Linux a
// path too long for a socket address goes through a descriptor of the
// folder ("/proc/self/fd/N/messenger.socket"), so the socket never lies
// outside it; the descriptor lives as long as this object.
class FolderSocketAddress {
public:
    explicit FolderSocketAddress(const QString& dataDir)
    {
#ifdef Q_OS_WIN
        // A named pipe of this user's session.
        const QString canonical = QFileInfo(dataDir).canonicalFilePath();
        const QByteArray key = (canonical.isEmpty() ? dataDir : canonical).toUtf8();
        m_name = QStringLiteral("yorv_messenger-")
                 + QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(32));
#else
        const QString inside = SingleInstance::socketName(dataDir);
        if (QFile::encodeName(inside).size() < kMaxSocketPathBytes) {
            m_name = inside;
            return;
        }
#ifdef Q_OS_LINUX
        m_folder = ::open(QFile::encodeName(dataDir).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (m_folder >= 0)
            m_name = QStringLiteral("/proc/self/fd/%1/").arg(m_folder) + kSocketFile;
#endif
#endif
    }
    ~FolderSocketAddress()
    {
#ifdef Q_OS_LINUX
        if (m_folder >= 0)
            ::close(m_folder);
#endif
    }
    FolderSocketAddress(const FolderSocketAddress&) = delete;
    FolderSocketAddress& operator=(const FolderSocketAddress&) = delete;

    // Empty when the socket cannot be reached.
    const QString& name() const { return m_name; }

private:
    QString m_name;
#ifdef Q_OS_LINUX
    int m_folder = -1;
#endif
};

namespace {

enum class Reach { noAnswer, accepted, refused };

// The answer line, or nothing when the listener went or kept silent.
std::optional<QByteArray> awaitAnswer(QLocalSocket& socket)
{
    QElapsedTimer waited;
    waited.start();
    while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState
           && socket.bytesAvailable() < kMaxAnswerBytes && waited.elapsed() < SingleInstance::kAnswerWaitMs)
        socket.waitForReadyRead(kClaimRetryMs);
    // An answer too long to be ours is read as far as the limit, and refused.
    if (!socket.canReadLine() && socket.bytesAvailable() < kMaxAnswerBytes)
        return std::nullopt;
    return socket.readLine(kMaxAnswerBytes);
}

// One try to give the files to the messenger that listens in the folder.
Reach handOver(const QString& dataDir, const HandOver& message, QString* failure, StartupFailureView::Cause* cause)
{
    if (!FilePrivacy::isPrivateFolder(dataDir)) {
        *failure = notPrivate();
        return Reach::refused;
    }
    const FolderSocketAddress address(dataDir);
    if (address.name().isEmpty())
        return Reach::noAnswer;
    QLocalSocket socket;
    socket.connectToServer(address.name());
    if (!socket.waitForConnected(kConnectWaitMs))
        return Reach::noAnswer;
    if (!peerIsThisUser(socket)) {
        *failure = QStringLiteral("a process of another user listens on this data folder");
        return Reach::refused;
    }
    socket.write(handOverLine(message));
    socket.flush();
    const std::optional<QByteArray> line = awaitAnswer(socket);
    if (!line)
        return Reach::noAnswer;
    const QJsonObject reply = QJsonDocument::fromJson(*line).object();
    if (reply.value(QStringLiteral("ok")).toBool())
        return Reach::accepted;
    *failure = QStringLiteral("the running messenger refused the files: ")
               + reply.value(QStringLiteral("error")).toString().left(kMaxRefusalLength);
    *cause = reply.value(QStringLiteral("cause")).toString() == QLatin1String(kNoKeychainCause)
                 ? StartupFailureView::Cause::NoKeychain
                 : StartupFailureView::Cause::HandOverRefused;
    return Reach::refused;
}

} // namespace

SingleInstance::SingleInstance(std::unique_ptr<FileLock> lock, QString dataDir)
    : m_lock(std::move(lock)), m_server(std::make_unique<QLocalServer>()), m_dataDir(std::move(dataDir))
{
}

SingleInstance::~SingleInstance()
{
    stopListening();
    m_transfersLock.reset();
    m_lock.reset();
}

QString SingleInstance::lockPath(const QString& dataDir)
{
    return QDir(dataDir).filePath(QStringLiteral("messenger.lock"));
}

QString SingleInstance::socketName(const QString& dataDir) { return QDir(dataDir).filePath(kSocketFile); }

SingleInstance* SingleInstance::instance() { return primary().get(); }

SingleInstance::Claim SingleInstance::claim(const QStringList& arguments, QString* failure,
                                            StartupFailureView::Cause* failureCause)
{
    QString reason;
    StartupFailureView::Cause cause = StartupFailureView::Cause::Other;
    const QString dataDir = yorv::platform::AppFolders::documentsDir();
    // One id for every try of this start, so that the window offers the
    // files once even when it answered one try too late.
    const HandOver message{QUuid::createUuid().toString(QUuid::WithoutBraces), absolutePaths(arguments)};
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        FileLock::Attempt attempt = FileLock::tryTake(lockPath(dataDir));
        if (attempt.outcome == FileLock::Outcome::taken) {
            primary().reset(new SingleInstance(std::move(attempt.lock), dataDir));
            if (!primary()->listen(&reason))
                Logger::error(QStringLiteral("❌ A later start cannot hand files to this window: ") + reason);
            return Claim::primary;
        }
        if (attempt.outcome == FileLock::Outcome::failed) {
            reason = QStringLiteral("the data folder's lock cannot be made: ") + attempt.failure;
            break;
        }
        // A messenger holds the folder; it listens once its start has gone
        // that far, and stops as it closes, before it frees the folder.
        const Reach reached = handOver(dataDir, message, &reason, &cause);
        if (reached == Reach::accepted) {
            Logger::info(QStringLiteral("📤 Handed %1 file(s) to the messenger already running on this data folder")
                             .arg(message.paths.size()));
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
    if (failureCause)
        *failureCause = cause;
    return Claim::failed;
}

bool SingleInstance::isClaimedElsewhere()
{
    if (primary())
        return false;
    return FileLock::isHeldElsewhere(transfersLockPath(yorv::platform::AppFolders::documentsDir()));
}

QString SingleInstance::transfersLockPath(const QString& dataDir)
{
    return QDir(dataDir).filePath(QStringLiteral("window_transfers.lock"));
}

void SingleInstance::claimTransfers()
{
    if (m_transfersLock || !m_refusal.isEmpty())
        return;
    // Only this window takes it, and only once: a background run merely
    // asks about it.
    FileLock::Attempt attempt = FileLock::take(transfersLockPath(m_dataDir), std::chrono::milliseconds(kAnswerWaitMs));
    if (attempt.outcome != FileLock::Outcome::taken) {
        Logger::error(QStringLiteral("❌ TRANSFERS: Background runs cannot be told that this window drives the transfers: ")
                      + (attempt.failure.isEmpty() ? QStringLiteral("the lock is held") : attempt.failure));
        return;
    }
    m_transfersLock = std::move(attempt.lock);
}

void SingleInstance::release() { primary().reset(); }

void SingleInstance::refuseHandOvers(const QString& reason, StartupFailureView::Cause cause)
{
    m_refusal = QStringLiteral("it could not start: ") + reason.left(kMaxRefusalLength);
    m_refusalCause = cause;
    m_waiting.clear();
    m_transfersLock.reset();
}

void SingleInstance::stopListening()
{
    if (m_server->isListening())
        m_server->close();
    m_address.reset();
}

bool SingleInstance::listen(QString* failure)
{
    if (!FilePrivacy::isPrivateFolder(m_dataDir)) {
        *failure = notPrivate();
        return false;
    }
    m_address = std::make_unique<FolderSocketAddress>(m_dataDir);
    if (m_address->name().isEmpty()) {
        *failure = QStringLiteral("the data folder cannot be opened");
        return false;
    }
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left by a messenger that was killed: the folder's lock is ours now.
    QLocalServer::removeServer(m_address->name());
    if (!m_server->listen(m_address->name())) {
        *failure = m_server->errorString();
        m_address.reset();
        return false;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::accept, Qt::UniqueConnection);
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
    const std::optional<HandOver> message = parseHandOver(socket->readLine(kMaxMessageBytes), &problem);
    if (message)
        problem = take(message->id, message->paths);
    const bool noKeychain = !problem.isEmpty() && problem == m_refusal
                            && m_refusalCause == StartupFailureView::Cause::NoKeychain;
    socket->write(answer(problem.isEmpty(), problem, noKeychain ? QString::fromLatin1(kNoKeychainCause) : QString()));
    socket->disconnectFromServer();
    if (!problem.isEmpty())
        Logger::warning(QStringLiteral("⚠️ Refused a hand-over from a later start: ") + problem);
}

QString SingleInstance::take(const QString& id, const QStringList& paths)
{
    if (!m_refusal.isEmpty())
        return m_refusal;
    if (!id.isEmpty() && m_recentIds.contains(id))
        return {};  // offered already; that answer came too late
    if (!hasReceiver() && m_waiting.size() >= kMaxWaiting)
        return QStringLiteral("the window is still starting");
    if (!id.isEmpty()) {
        m_recentIds.append(id);
        if (m_recentIds.size() > kRecentIds)
            m_recentIds.removeFirst();
    }
    Logger::info(QStringLiteral("🪟 A later start handed over %1 file(s); raising the window").arg(paths.size()));
    if (!hasReceiver()) {
        m_waiting.append(paths);  // the window is still starting; it shows itself
        return {};
    }
    EngineBinding::raiseWindow();
    emit filesHandedOver(paths);
    return {};
}

bool SingleInstance::hasReceiver() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&SingleInstance::filesHandedOver));
}

void SingleInstance::connectNotify(const QMetaMethod& signal)
{
    // After the connection is complete, so that the receiver gets them.
    if (signal == QMetaMethod::fromSignal(&SingleInstance::filesHandedOver) && !m_waiting.isEmpty())
        QMetaObject::invokeMethod(this, &SingleInstance::deliverWaiting, Qt::QueuedConnection);
}

void SingleInstance::deliverWaiting()
{
    if (!hasReceiver() || m_waiting.isEmpty())
        return;
    EngineBinding::raiseWindow();
    for (const QStringList& paths : std::exchange(m_waiting, {}))
        emit filesHandedOver(paths);
}
