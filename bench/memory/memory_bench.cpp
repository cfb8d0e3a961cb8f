// The real program's resident memory with a long conversation stored and
// open: once a peer's burst of texts into the open conversation is stored
// and the newest shown, and again after a restart with the same data and
// the conversation opened through the list. The baseline is the same
// program, signed in, at its empty main window (no conversation yet).
//
// The program runs as a user runs it (its own folders, the loopback
// server, offscreen), registered through its window; its secrets go to a
// keyring on a session bus of the bench's own. Every process is ended by
// its id. The count defaults to 10,000 (YORV_MEMORY_BENCH_TEXTS sets
// another).

#include "bench/support/bench_support.h"
#include "e2e_peer_process.h"
#include "tests/notifications/notification_bus.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/messenger_process.h"
#include "tests/support/wait.h"
#include "tests/support/window_steps.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

namespace {

using yorv::test::E2ePeer;
using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::PrivateSessionBus;
using yorv::test::waitUntil;

constexpr auto kFillDeadline = std::chrono::minutes(20);

// Resident figures of a process, from /proc/<pid>/status, in KiB.
struct Resident {
    qint64 rss = -1;   // VmRSS
    qint64 anon = -1;  // RssAnon: the heap and other private memory
    qint64 file = -1;  // RssFile: pages of the program, its libraries and fonts
    qint64 shmem = -1; // RssShmem: shared memory
    qint64 peak = -1;  // VmHWM: the highest VmRSS so far

    static Resident of(qint64 pid, bool keep = true)
    {
        Resident resident;
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return resident;
        const auto kib = [](const QByteArray& line) { return line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toLongLong(); };
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                resident.rss = kib(line);
            else if (line.startsWith("RssAnon:"))
                resident.anon = kib(line);
            else if (line.startsWith("RssFile:"))
                resident.file = kib(line);
            else if (line.startsWith("RssShmem:"))
                resident.shmem = kib(line);
            else if (line.startsWith("VmHWM:"))
                resident.peak = kib(line);
        }
        if (keep)
            keepMap(pid);
        return resident;
    }
    double rssMiB() const { return static_cast<double>(rss) / 1024.0; }

    // With YORV_MEMORY_BENCH_MAPS naming a folder, each measurement also
    // keeps the process's map of resident memory there (smaps), to see
    // where the memory goes.
    static void keepMap(qint64 pid)
    {
        static int taken = 0;
        const QString folder = qEnvironmentVariable("YORV_MEMORY_BENCH_MAPS");
        if (folder.isEmpty())
            return;
        QFile map(QStringLiteral("/proc/%1/smaps").arg(pid));
        QFile copy(QStringLiteral("%1/smaps-%2").arg(folder).arg(++taken));
        if (map.open(QIODevice::ReadOnly) && copy.open(QIODevice::WriteOnly))
            copy.write(map.readAll());
    }
};

QString newUsername(const QString& prefix)
{
    return prefix + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

// A text the peer sends through its send path: lengths from a word to a
// few lines, each with its number.
QString burstText(int index)
{
    static const QString kFiller = QStringLiteral(
        "and then we walked down to the harbour, where the boats were already coming in with the evening light ");
    const int words = (index * 7919) % 5;
    QString text = QStringLiteral("text %1").arg(index, 5, 10, QLatin1Char('0'));
    for (int i = 0; i < words; ++i)
        text += QLatin1Char(' ') + kFiller.left(20 + 16 * i);
    return text;
}

// A preference of the program's data folder, as text.
QString preference(const MessengerProcess& messenger, const QString& key)
{
    QFile file(messenger.dataHome() + QStringLiteral("/preferences.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(key).toObject().value(QStringLiteral("value")).toVariant().toString();
}

// The messages the program has stored in the conversation, read from its
// store file (read-only, beside the program's own connection).
int storedCount(const MessengerProcess& messenger, const QString& conversation)
{
    const QByteArray path = (messenger.dataHome() + QStringLiteral("/yorv_chat.db")).toUtf8();
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM messages WHERE conversation_id = ?1", -1, &statement, nullptr)
            == SQLITE_OK) {
            const QByteArray id = conversation.toUtf8();
            sqlite3_bind_text(statement, 1, id.constData(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW)
                count = sqlite3_column_int(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

QString lastRows(const QStringList& rows)
{
    return rows.mid(std::max<qsizetype>(0, rows.size() - 3)).join(QStringLiteral(" | "));
}

// A condition checked at most every quarter second, so that polling the
// program's files and window costs it little.
std::function<bool()> everyQuarterSecond(std::function<bool()> condition)
{
    auto timer = std::make_shared<QElapsedTimer>();
    return [timer, condition = std::move(condition)] {
        if (timer->isValid() && timer->elapsed() < 250)
            return false;
        timer->start();
        return condition();
    };
}

// The figures once the program has settled: sampled four times a second
// until they moved by under 1 % for two seconds (work still finishing, and
// memory the program gives back after a burst, are then done), at most for
// half a minute.
Resident settled(qint64 pid)
{
    constexpr int kSamples = 8;
    QList<Resident> samples;
    const auto steady = [&] {
        samples.append(Resident::of(pid, false));
        if (samples.size() > kSamples)
            samples.removeFirst();
        if (samples.size() < kSamples)
            return false;
        qint64 low = samples.first().rss;
        qint64 high = low;
        for (const Resident& sample : std::as_const(samples)) {
            low = std::min(low, sample.rss);
            high = std::max(high, sample.rss);
        }
        return high - low <= high / 100;
    };
    waitUntil(everyQuarterSecond(steady), std::chrono::seconds(30));
    return Resident::of(pid);
}

class MemoryScenario {
public:
    explicit MemoryScenario(int texts) : m_texts(texts) {}

    // Each stage returns an error text, empty on success.
    QString setUp()
    {
        if (!m_bus.start() || !m_bus.startKeyring())
            return QStringLiteral("session bus: ") + m_bus.errorText();
        if (!m_backend.start())
            return QStringLiteral("backend: ") + m_backend.errorText();
        m_peer.emplace(m_peerName, m_dirs.filePath(QStringLiteral("peer")));
        if (!m_peer->start(m_backend.url(), m_backend.anonKey()))
            return QStringLiteral("peer: ") + m_peer->log().right(2000);
        m_messenger.setEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
        // As a user runs it, unless the log is asked for (it costs time and memory).
        m_messenger.setEnvironment(QStringLiteral("YORV_DEVELOPER_LOG"), logFile().isEmpty() ? QString() : QStringLiteral("1"));
        if (!startMessenger())
            return QStringLiteral("program: ") + m_messenger.errorText();
        if (!m_messenger.waitForControl(QStringLiteral("Sign In")))
            return QStringLiteral("no sign-in screen: ") + m_messenger.output().right(2000);
        yorv::test::onboardThroughWindow(m_messenger, newUsername(QStringLiteral("ann")));
        if (::testing::Test::HasFatalFailure())
            return QStringLiteral("registering through the window failed");
        return {};
    }

    // Restarted, signed in, at the empty main window.
    QString measureBaseline()
    {
        recordAllocations(true);
        if (const QString error = restartToMainWindow(); !error.isEmpty())
            return error;
        baseline = settled(m_messenger.processId());
        return {};
    }

    // The peer starts the conversation with its first text, the program
    // opens it from its list, and the rest of the texts arrive while it is
    // open; measured once all are stored and the newest is shown.
    QString measureBurst()
    {
        const QString userId = preference(m_messenger, QStringLiteral("current_user_id"));
        m_conversation = m_peer->command(QStringLiteral("conv ") + userId, QStringLiteral("conv ")).mid(5).trimmed();
        if (m_conversation.isEmpty())
            return QStringLiteral("no conversation: ") + m_peer->log().right(2000);
        if (!sendOne(0))
            return QStringLiteral("the first text was not sent: ") + m_peer->log().right(2000);
        if (const QString error = openFromList(); !error.isEmpty())
            return error;
        if (!waitUntil(everyQuarterSecond([&] { return yorv::test::anyRowContains(m_messenger.rows(QStringLiteral("Messages")), burstText(0)); })))
            return QStringLiteral("the first text is not shown");
        QElapsedTimer burst;
        burst.start();
        if (const QString error = sendBurst(); !error.isEmpty())
            return error;
        if (const QString error = waitForAllShown(); !error.isEmpty())
            return error;
        burstSeconds = static_cast<double>(burst.elapsed()) / 1000.0;
        afterBurst = settled(m_messenger.processId());
        keepLog();
        holdForInspection();
        return {};
    }

    // The program started again on the same data: at the main window, then
    // with the conversation opened from the list.
    QString measureRestart()
    {
        recordAllocations(false);
        if (const QString error = restartToMainWindow(); !error.isEmpty())
            return error;
        restartMainWindow = settled(m_messenger.processId());
        if (const QString error = openFromList(); !error.isEmpty())
            return error;
        if (const QString error = waitForAllShown(); !error.isEmpty())
            return error;
        afterRestart = settled(m_messenger.processId());
        return {};
    }

    Resident baseline;
    Resident afterBurst;
    Resident restartMainWindow;
    Resident afterRestart;
    double burstSeconds = 0;

private:
    // With YORV_MEMORY_BENCH_LOG naming a file, the program writes its
    // developer log, and what it printed up to the measurement after the
    // burst is kept there.
    static QString logFile() { return qEnvironmentVariable("YORV_MEMORY_BENCH_LOG"); }
    void keepLog()
    {
        if (logFile().isEmpty())
            return;
        QFile file(logFile());
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(m_messenger.output().toUtf8());
    }

    // With YORV_MEMORY_BENCH_HOLD naming a file, the bench waits after the
    // burst until that file is gone, so that the program can be inspected
    // (gdb, heaptrack) in that state; its id is printed.
    void holdForInspection()
    {
        const QString hold = qEnvironmentVariable("YORV_MEMORY_BENCH_HOLD");
        if (hold.isEmpty() || !QFile::exists(hold))
            return;
        qInfo("holding after the burst: program %lld", m_messenger.processId());
        waitUntil([&] { return !QFile::exists(hold); }, std::chrono::hours(1));
    }

    // With YORV_MEMORY_BENCH_HEAPTRACK naming a file, the run that is
    // measured at the main window and after the burst records its
    // allocations there with heaptrack's preload library (raw data, for
    // heaptrack_interpret and heaptrack_print).
    void recordAllocations(bool on)
    {
        const QString output = qEnvironmentVariable("YORV_MEMORY_BENCH_HEAPTRACK");
        if (output.isEmpty())
            return;
        m_messenger.setEnvironment(QStringLiteral("LD_PRELOAD"), on ? QStringLiteral("/usr/lib/heaptrack/libheaptrack_preload.so") : QString());
        m_messenger.setEnvironment(QStringLiteral("DUMP_HEAPTRACK_OUTPUT"), on ? output : QString());
    }

    // Opens the conversation with the peer from the conversation list.
    QString openFromList()
    {
        const bool listed = waitUntil(everyQuarterSecond([&] {
                                          return yorv::test::anyRowContains(m_messenger.rows(QStringLiteral("Conversations")),
                                                                            m_peerName);
                                      }),
                                      std::chrono::seconds(60));
        if (!listed)
            return QStringLiteral("the conversation is not listed");
        const int row = yorv::test::rowIndexWith(m_messenger.rows(QStringLiteral("Conversations")), m_peerName);
        if (!m_messenger.activateRow(QStringLiteral("Conversations"), row) || !m_messenger.waitForControl(QStringLiteral("Messages")))
            return QStringLiteral("the conversation did not open: ") + m_messenger.visibleNames().join(u',');
        return {};
    }

    bool sendOne(int index)
    {
        const QString sent = m_peer->command(QStringLiteral("send %1 %2").arg(m_conversation, burstText(index)), QStringLiteral("sent "));
        return sent.endsWith(QStringLiteral("true"));
    }

    bool startMessenger() { return m_messenger.start(m_backend.url(), m_backend.anonKey()); }

    QString restartToMainWindow()
    {
        m_messenger.stop();
        if (!startMessenger())
            return QStringLiteral("restart: ") + m_messenger.errorText();
        if (!m_messenger.waitForControl(QStringLiteral("Search conversations"), std::chrono::seconds(60)))
            return QStringLiteral("not signed in after a restart: ") + m_messenger.visibleNames().join(u',');
        return {};
    }

    // The texts after the first in bulk, as the peer's burst writes them
    // (each encrypted as a send encrypts it; the backend's inserts reach the
    // program as they would from a fast sender, in the order the backend
    // stamped them, so the last is the newest).
    QString sendBurst()
    {
        const int bulk = m_texts - 1;
        const int taken = m_peer->burst(m_conversation, bulk, QStringLiteral("burst"),
                                        static_cast<int>(std::chrono::milliseconds(kFillDeadline).count()));
        if (taken != bulk)
            return QStringLiteral("the backend took %1 of %2 texts: %3").arg(taken).arg(bulk).arg(m_peer->log().right(2000));
        m_newest = QStringLiteral("burst %1").arg(bulk - 1);
        return {};
    }

    QString waitForAllShown()
    {
        const QString& newest = m_newest;
        const bool shown = waitUntil(everyQuarterSecond([&] {
                                         return storedCount(m_messenger, m_conversation) >= m_texts
                                                && yorv::test::anyRowContains(m_messenger.rows(QStringLiteral("Messages")), newest);
                                     }),
                                     kFillDeadline);
        if (!shown)
            return QStringLiteral("stored %1 of %2; the newest is not among the rows shown (last: %3)")
                .arg(storedCount(m_messenger, m_conversation))
                .arg(m_texts)
                .arg(lastRows(m_messenger.rows(QStringLiteral("Messages"))));
        return {};
    }

    int m_texts;
    QTemporaryDir m_dirs;
    PrivateSessionBus m_bus;
    LocalBackendProcess m_backend;
    QString m_peerName = newUsername(QStringLiteral("bob"));
    std::optional<E2ePeer> m_peer;
    MessengerProcess m_messenger;
    QString m_conversation;
    QString m_newest;
};

int textCount()
{
    bool ok = false;
    const int fromEnvironment = qEnvironmentVariableIntValue("YORV_MEMORY_BENCH_TEXTS", &ok);
    return ok && fromEnvironment > 1 ? fromEnvironment : 10000;
}

void report(benchmark::State& state, const char* name, const Resident& resident, const Resident& baseline)
{
    state.counters[std::string(name) + "_MiB"] = resident.rssMiB();
    state.counters[std::string(name) + "_anon_MiB"] = static_cast<double>(resident.anon) / 1024.0;
    state.counters[std::string(name) + "_file_MiB"] = static_cast<double>(resident.file) / 1024.0;
    state.counters[std::string(name) + "_shmem_MiB"] = static_cast<double>(resident.shmem) / 1024.0;
    if (baseline.rss > 0)
        state.counters[std::string(name) + "_x_baseline"] = static_cast<double>(resident.rss) / static_cast<double>(baseline.rss);
}

// The whole scenario once; the counters are the figures (the time is the
// scenario's, registration and burst included, and means little).
void BM_ResidentWithLongConversation(benchmark::State& state)
{
    const int texts = static_cast<int>(state.range(0));
    for (auto _ : state) {
        MemoryScenario scenario(texts);
        for (const auto stage : {&MemoryScenario::setUp, &MemoryScenario::measureBaseline, &MemoryScenario::measureBurst,
                                 &MemoryScenario::measureRestart}) {
            if (const QString error = (scenario.*stage)(); !error.isEmpty()) {
                state.SkipWithError(error.toStdString().c_str());
                return;
            }
        }
        report(state, "baseline_main_window", scenario.baseline, {});
        report(state, "after_burst", scenario.afterBurst, scenario.baseline);
        report(state, "restart_main_window", scenario.restartMainWindow, scenario.baseline);
        report(state, "restart_open", scenario.afterRestart, scenario.baseline);
        state.counters["burst_peak_MiB"] = static_cast<double>(scenario.afterBurst.peak) / 1024.0;
        state.counters["burst_s"] = scenario.burstSeconds;
        state.counters["texts"] = texts;
    }
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    benchmark::RegisterBenchmark("BM_ResidentWithLongConversation", BM_ResidentWithLongConversation)
        ->Arg(textCount())
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    return yorv::bench::runBenchmarks(argc, argv);
}
