// What the first voice note, video or recording pays once: the media module
// loaded and its services made, in a fresh child each iteration (a library
// loads only once per process). The baseline loads a module with nothing in
// it the same way. Counters: the child's resident growth in MiB.

#include "bench/support/bench_support.h"
#include "plugins/media_loader/media_module.h"

#include <QApplication>
#include <QLibrary>

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

using yorv::bench::residentMiB;

// Runs `load` in a child; its resident growth, or a negative value when the
// load failed.
double inChild(const std::function<bool()>& load)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        const double before = residentMiB();
        const double growth = load() ? residentMiB() - before : -1;
        (void)!write(pipeEnds[1], &growth, sizeof growth);
        _exit(0);
    }
    close(pipeEnds[1]);
    double growth = -1;
    if (child < 0 || read(pipeEnds[0], &growth, sizeof growth) != sizeof growth)
        growth = -1;
    close(pipeEnds[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return growth;
}

void run(benchmark::State& state, const std::function<bool()>& load)
{
    double growth = 0;
    for (auto _ : state) {
        growth = inChild(load);
        if (growth < 0) {
            state.SkipWithError("the module did not load");
            return;
        }
    }
    state.counters["rss_growth_MiB"] = growth;
}

void BM_FirstUseLoadsTheMediaModule(benchmark::State& state)
{
    run(state, [] {
        yorv::plugins::MediaModule module(QStringLiteral(YORV_MEDIA_MODULE));
        return module.services(nullptr) != nullptr;
    });
}
BENCHMARK(BM_FirstUseLoadsTheMediaModule)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_BareModuleBaseline(benchmark::State& state)
{
    run(state, [] {
        QLibrary library(QStringLiteral(YORV_BARE_MODULE));
        return library.load() && library.resolve("yorv_bare_entry") != nullptr;
    });
}
BENCHMARK(BM_BareModuleBaseline)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Qt's libraries are mapped and started before any child forks, as in the
    // program; no event loop runs, so the process has no other thread.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return yorv::bench::runBenchmarks(argc, argv);
}
