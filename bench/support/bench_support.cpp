/*
 * Reads a process's resident memory from /proc, runs the Qt event loop until a condition holds or
 * a deadline passes, and runs the registered benchmarks. The checked waits put a time gate around
 * the condition and hand it to their plain counterparts. Events are processed on the calling
 * thread, so its Qt handlers can run during a wait.
 */
#include "bench/support/bench_support.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTimer>

#include <benchmark/benchmark.h>

namespace yorv::bench {

qint64 residentKiB(qint64 pid)
{
    QFile status(pid > 0 ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // "VmRSS:  2048 kB" loses its first six characters, is trimmed and split, and gives 2048.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

double residentMiB(qint64 pid)
{
    const qint64 kib = residentKiB(pid);
    return kib < 0 ? -1 : double(kib) / 1024.0;
}

bool spinUntil(const std::function<bool()>& condition, int deadlineMs)
{
    QDeadlineTimer deadline(deadlineMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

bool spinUntilChecked(const std::function<bool()>& condition, int checkEveryMs, int deadlineMs)
{
    QElapsedTimer sinceCheck;
    sinceCheck.start();
    return spinUntil(
        [&] {
            if (sinceCheck.elapsed() < checkEveryMs)
                return false;
            // Restarted before the check, so the check's own time counts towards the next
            // interval.
            sinceCheck.restart();
            return condition();
        },
        deadlineMs);
}

bool waitUntil(const std::function<bool()>& condition, int deadlineMs, int lookEveryMs)
{
    QDeadlineTimer deadline(deadlineMs);
    QTimer wake;
    // Without this timer the loop below could sleep with no event to wake it and miss the
    // deadline.
    wake.start(lookEveryMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

bool waitUntilChecked(const std::function<bool()>& condition, int checkEveryMs, int deadlineMs)
{
    QElapsedTimer sinceCheck;
    sinceCheck.start();
    return waitUntil(
        [&] {
            if (sinceCheck.elapsed() < checkEveryMs)
                return false;
            sinceCheck.restart();
            return condition();
        },
        deadlineMs, checkEveryMs);
}

int runBenchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace yorv::bench
