/*
 * Runs a throwaway PulseAudio daemon inside a temporary folder and steers it with the pactl
 * command. start() launches the daemon, waits for its socket, points this process's environment at
 * it, picks the default devices, and then holds a recorder on the input until the sink's latency
 * has dropped. The folder, the daemon's pid and the recorder's pid are the shared state: the
 * address and each pactl call come from the folder, and stop() works from the pids alone.
 */
#include "tests/support/pulse_audio_server.h"

#include "tests/support/wait.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace yorv::test {

PulseAudioServer::~PulseAudioServer()
{
    // Runs before the members are destroyed, so the folder with the socket and log is removed only
    // after the daemon has been told to end.
    stop();
}

QString PulseAudioServer::serverAddress() const
{
    // With a folder at /tmp/x this gives unix:/tmp/x/pulse/native; before start() has made the
    // folder it is empty.
    return m_dir ? QStringLiteral("unix:") + m_dir->filePath(QStringLiteral("pulse/native")) : QString();
}

QString PulseAudioServer::start()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (program.isEmpty())
        return QStringLiteral("pulseaudio is not installed (scripts/setup installs it)");
    // Made before anything else because the runtime path, the socket, serverAddress() and pactl()
    // all derive from it.
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid())
        return QStringLiteral("no temporary folder");
    const QString runtime = m_dir->filePath(QStringLiteral("pulse"));
    QDir().mkpath(runtime);
    // mkpath leaves the mode to the umask, so owner-only access is set explicitly.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString socket = m_dir->filePath(QStringLiteral("pulse/native"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), runtime);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir->path());
    environment.insert(QStringLiteral("HOME"), m_dir->path()); // its cookie and state stay here
    // An address or session bus inherited from the user's desktop would tie the daemon to that
    // session.
    environment.remove(QStringLiteral("PULSE_SERVER"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

    QProcess process;
    process.setProgram(program);
    // -n: no default script, only these modules. As root it warns and runs.
    process.setArguments({QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                          QStringLiteral("--use-pid-file=no"), QStringLiteral("--system=no"),
                          QStringLiteral("--log-target=file:") + m_dir->filePath(QStringLiteral("pulse.log")),
                          QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + socket,
                          QStringLiteral("--load=module-null-sink sink_name=yorv_test_sink"),
                          QStringLiteral("--load=module-sine sink=yorv_test_sink frequency=440"),
                          QStringLiteral("--load=module-remap-source master=yorv_test_sink.monitor "
                                         "source_name=yorv_test_mic channels=1 channel_map=mono")});
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // Detached, since a QProcess kills its child when destroyed and this one goes out of scope
    // when start() returns. Only the pid is kept, for stop().
    if (!process.startDetached(&m_pid))
        return QStringLiteral("pulseaudio did not start");
    // A successful launch says nothing about readiness; clients can connect only once the socket
    // exists.
    if (!waitUntil([&] { return QFileInfo::exists(socket); }, std::chrono::seconds(20))) {
        stop();
        return QStringLiteral("pulseaudio did not open its socket");
    }
    // Set in this process only now that the socket is there, so audio opened later finds this
    // server.
    qputenv("PULSE_RUNTIME_PATH", runtime.toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", m_dir->path().toLocal8Bit());
    qputenv("PULSE_SERVER", serverAddress().toLocal8Bit());
    pactl({QStringLiteral("set-default-source"), QString::fromLatin1(kDefaultSource)});
    pactl({QStringLiteral("set-default-sink"), QStringLiteral("yorv_test_sink")});
    // The two calls above are not checked one by one; the server's own report of its default
    // source decides whether setup went through.
    if (!pactl({QStringLiteral("info")}).contains(QLatin1String(kDefaultSource))) {
        stop();
        return QStringLiteral("the sine source is not the default input");
    }
    // The null sink renders two seconds ahead until a listener asks for a
    // short latency, so the first recording would begin with two seconds
    // missing. A listener that stays for the server's life keeps it short.
    QProcess listener;
    listener.setProgram(QStringLiteral("parec"));
    listener.setArguments({QStringLiteral("--device=") + QString::fromLatin1(kDefaultSource),
                           QStringLiteral("--latency-msec=20"), QStringLiteral("--raw")});
    QProcessEnvironment listenerEnvironment = QProcessEnvironment::systemEnvironment();
    listenerEnvironment.insert(QStringLiteral("PULSE_SERVER"), serverAddress());
    listenerEnvironment.insert(QStringLiteral("HOME"), m_dir->path());
    listener.setProcessEnvironment(listenerEnvironment);
    listener.setStandardOutputFile(QProcess::nullDevice());
    listener.setStandardErrorFile(QProcess::nullDevice());
    if (!listener.startDetached(&m_listenerPid)) {
        stop();
        return QStringLiteral("parec did not start");
    }
    // The short latency holds only once the listener is connected and the
    // two seconds already rendered have drained; a recording started before
    // that misses them, and on a loaded machine the listener is slow to come.
    const bool drained = waitUntil(
        [this] {
            // The remapped microphone itself records from the sink's monitor, so a non-empty list
            // proves nothing. The driver name picks out a stream opened by a client over the
            // socket, which is what parec is.
            if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")})
                     .contains(QLatin1String("protocol-native.c")))
                return false;
            const std::optional<qint64> latency = sinkLatencyUsec();
            // A reading of 2000000 usec keeps waiting and 40000 ends the wait, the limit being
            // 100000. A missing reading counts as not drained and is tried again.
            return latency && *latency < kDrainedLatencyUsec;
        },
        std::chrono::seconds(30));
    if (!drained) {
        stop();
        return QStringLiteral("the null sink's latency did not become short");
    }
    return {};
}

std::optional<qint64> PulseAudioServer::sinkLatencyUsec() const
{
    static const QRegularExpression latency(QStringLiteral("\\bLatency: (\\d+) usec"));
    // Takes the first latency in the listing, which is enough because the null sink is the only
    // sink loaded. Empty pactl output simply fails to match and gives nullopt.
    const QRegularExpressionMatch match = latency.match(pactl({QStringLiteral("list"), QStringLiteral("sinks")}));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toLongLong();
}

void PulseAudioServer::stop()
{
    if (m_listenerPid > 0) {
        ::kill(static_cast<pid_t>(m_listenerPid), SIGTERM);
        // Each pid is cleared once taken, so a second stop() does nothing and cannot signal a
        // process that later got the same number.
        m_listenerPid = 0;
    }
    if (m_pid <= 0)
        return;
    const pid_t pid = static_cast<pid_t>(m_pid);
    m_pid = 0;
    ::kill(pid, SIGTERM);
    // Detached processes are reaped by init; wait until it is gone.
    waitUntil([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10));
    // Signal 0 delivers nothing and only tests whether the pid exists. A daemon still there after
    // ten seconds is killed outright.
    if (::kill(pid, 0) == 0)
        ::kill(pid, SIGKILL);
}

QString PulseAudioServer::pactl(const QStringList& arguments) const
{
    // Before start() there is no server to ask, and without this check pactl would run with an
    // empty address.
    if (!m_dir)
        return {};
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), serverAddress());
    environment.insert(QStringLiteral("HOME"), m_dir->path());
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("pactl"), arguments);
    // Failure to launch, a timeout of 20 seconds and a non-zero exit all give an empty string, the
    // same as a command that prints nothing.
    if (!process.waitForFinished(20000) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

void PulseAudioServer::removeSineSource() const
{
    pactl({QStringLiteral("unload-module"), QStringLiteral("module-sine")});
}

void PulseAudioServer::removeAllSources() const
{
    // Dependents go first: the microphone reads the sink's monitor and the sine plays into the
    // sink, so the sink is unloaded last.
    pactl({QStringLiteral("unload-module"), QStringLiteral("module-remap-source")});
    pactl({QStringLiteral("unload-module"), QStringLiteral("module-sine")});
    pactl({QStringLiteral("unload-module"), QStringLiteral("module-null-sink")});
}

} // namespace yorv::test
