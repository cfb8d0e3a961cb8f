// Process start to the first frame of the sign-in screen (offscreen), and
// the resident memory then, against the same host running a stand-in
// application that shows an empty window.

#include "bench/support/bench_support.h"
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <optional>

namespace {

using yorv::bench::residentKiB;

// Owns the local backend process and the folder given to it for its data. The url and key stay
// empty until start() has read them from the process's output.
struct Backend {
    QProcess process;
    QString url;
    QString anonKey;
    QTemporaryDir dir;

    bool start()
    {
        // Port 0 lets the system pick a free port, so the address is known only from what the
        // process prints.
        process.start(QStringLiteral(YORV_LOCAL_BACKEND_PROGRAM),
                      {"--host", "127.0.0.1", "--port", "0", "--data", dir.path()});
        if (!process.waitForStarted(30000) || !process.waitForReadyRead(30000))
            return false;
        const QString line = QString::fromUtf8(process.readLine()).trimmed();
        // The line is read as space-separated fields in any order: "anon_key=abc" loses its first
        // nine characters and gives "abc". Only the url is required for a successful start.
        for (const QString& part : line.split(' ')) {
            if (part.startsWith("url="))
                url = part.mid(4);
            if (part.startsWith("anon_key="))
                anonKey = part.mid(9);
        }
        return !url.isEmpty();
    }
    ~Backend()
    {
        // This body runs before the members are destroyed, so the process is stopped before dir
        // removes its data folder.
        process.kill();
        process.waitForFinished(10000);
    }
};

// The program in a folder of its own with the given application library.
struct Installed {
    QTemporaryDir dir;
    QString program;

    Installed(const QString& appData, const std::optional<QPair<QString, QString>>& backend)
    {
        program = dir.filePath("yorv_messenger");
        QFile::copy(QStringLiteral(YORV_MESSENGER_PROGRAM), program);
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir(dir.path()).mkpath("data");
        // These are symbolic links, so appData has to be an absolute path: a relative one would be
        // looked up from inside data/.
        QFile::link(appData + "/app.so", dir.filePath("data/app.so"));
        QFile::link(appData + "/media.so", dir.filePath("data/media.so"));
        QFile::link(appData + "/assets", dir.filePath("data/assets"));
        // Without a backend no .env is written. The QFile closes at the end of this block, so the
        // settings are written out before the program is started.
        if (backend) {
            QFile env(dir.filePath("data/.env"));
            env.open(QIODevice::WriteOnly);
            env.write(QStringLiteral("SUPABASE_URL=%1\nSUPABASE_ANON_KEY=%2\n").arg(backend->first, backend->second).toUtf8());
        }
    }
};

// Begins with this process's own environment, so that session variables reach the program, and
// overrides only the display platform and the data home.
QProcessEnvironment environmentFor(const QString& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("YORV_DATA_HOME", home);
    return environment;
}

// Asks over the driver socket, one JSON object per line, blocking without an event loop. Five
// seconds of silence, or an answer that is not a JSON object, gives false.
bool signInShown(QLocalSocket& socket)
{
    socket.write(R"({"cmd":"find","name":"Sign In"})" "\n");
    socket.flush();
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(5000))
            return false;
    const QJsonObject answer = QJsonDocument::fromJson(socket.readLine()).object();
    return answer.value("found").toBool() && answer.value("visible").toBool();
}

// Start to the sign-in screen; the resident memory at that moment.
void BM_StartToSignInScreen(benchmark::State& state)
{
    // Started once, outside the timed loop, and shared by the runs.
    Backend backend;
    if (!backend.start()) {
        state.SkipWithError("backend did not start");
        return;
    }
    qint64 rss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new folder for each run, so no data home is carried over from the run before.
        Installed installed(QStringLiteral(YORV_REAL_APP_DATA), QPair<QString, QString>{backend.url, backend.anonKey});
        const QString socketName = "yorv-bench-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
        QProcessEnvironment environment = environmentFor(installed.dir.filePath("home"));
        environment.insert("YORV_UI_DRIVER", socketName);
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        state.ResumeTiming();

        process.start(installed.program, {});
        QLocalSocket socket;
        QElapsedTimer deadline;
        deadline.start();
        bool shown = false;
        while (!shown && deadline.elapsed() < 60000 && process.state() != QProcess::NotRunning) {
            if (socket.state() != QLocalSocket::ConnectedState) {
                socket.connectToServer(socketName);
                // Connecting fails until the program listens on the socket. The short pause before
                // the next try keeps the delay added to the measured time small.
                if (!socket.waitForConnected(50)) {
                    QThread::msleep(2);
                    continue;
                }
            }
            shown = signInShown(socket);
        }

        state.PauseTiming();
        // Read before the kill, since the process's entry in /proc goes away with it. Each run
        // overwrites the value, so the counter shows the last run, not an average.
        rss = residentKiB(process.processId());
        process.kill();
        process.waitForFinished(10000);
        if (!shown) {
            // Timing stays paused: a skipped benchmark ends here.
            state.SkipWithError("the sign-in screen did not show (the program needs a keyring session, as "
                                "scripts/test sets up)");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
}

// The same host with an application that shows an empty window.
void BM_StartToEmptyWindowBaseline(benchmark::State& state)
{
    qint64 rss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Installed installed(QStringLiteral(YORV_STAND_IN_APP_DATA), std::nullopt);
        const QString record = installed.dir.filePath("record.json");
        QProcessEnvironment environment = environmentFor(installed.dir.filePath("home"));
        environment.insert("YORV_TEST_ENTRY_RECORD", record);
        QProcess process;
        process.setProcessEnvironment(environment);
        state.ResumeTiming();

        process.start(installed.program, {});
        QElapsedTimer deadline;
        deadline.start();
        bool shown = false;
        while (!shown && deadline.elapsed() < 60000 && process.state() != QProcess::NotRunning) {
            QFile file(record);
            // False until the record exists, parses as a JSON object and has the key "shown",
            // whatever its value. A half-written file parses to an empty object and is read again.
            shown = file.open(QIODevice::ReadOnly) && QJsonDocument::fromJson(file.readAll()).object().contains("shown");
            if (!shown)
                QThread::msleep(2);
        }

        state.PauseTiming();
        rss = residentKiB(process.processId());
        process.kill();
        process.waitForFinished(10000);
        if (!shown) {
            state.SkipWithError("the empty window did not show");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
}

} // namespace

// Real time is used because the work happens in the child process, whose CPU time is not counted
// as this one's.
BENCHMARK(BM_StartToSignInScreen)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_StartToEmptyWindowBaseline)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return yorv::bench::runBenchmarks(argc, argv);
}
