#pragma once

#include <QtGlobal>

#include <functional>

namespace yorv::bench {

// A process's resident memory from /proc (this process when pid is 0), in
// KiB or MiB; -1 when it cannot be read.
qint64 residentKiB(qint64 pid = 0);
double residentMiB(qint64 pid = 0);

// Runs events until condition() holds or deadlineMs pass; false on the
// deadline. It looks again every few milliseconds, also without events.
bool spinUntil(const std::function<bool()>& condition, int deadlineMs = 30000);
// The same for a condition that costs a query: it is looked at once every
// checkEveryMs, with events running in between.
bool spinUntilChecked(const std::function<bool()>& condition, int checkEveryMs, int deadlineMs);

// The same without spinning: the thread sleeps in its event loop between
// looks (one every lookEveryMs at least, and after each event; the checked
// form looks once every checkEveryMs only), so that a process that waits
// for another leaves the processors to the one measured, and a measured
// process spends its own time on its work.
bool waitUntil(const std::function<bool()>& condition, int deadlineMs, int lookEveryMs = 5);
bool waitUntilChecked(const std::function<bool()>& condition, int checkEveryMs, int deadlineMs);

// The body of a benchmark program's main, once its application object is
// made: the benchmarks the command line names, run and reported.
int runBenchmarks(int argc, char** argv);

} // namespace yorv::bench
