// The message list's layout arithmetic alone: a page of 100 older rows
// landing at the top, one arrival at the bottom and one corrected height,
// each followed by the look-ups a frame makes (the row at the top edge and
// where it starts), in lists of 1,000 to 100,000 rows. The baseline of the
// same run is one bare pass summing every held row's cached height, the
// least a list that lays every row out again after a change must do.

#include "widgets/message_list/row_heights.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <numeric>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int heightOf(int i)
{
    return 40 + (i * 37) % 90;
}

std::vector<int> heights(int n, int from = 0)
{
    std::vector<int> out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] = heightOf(from + i);
    return out;
}

// The bare pass: every held row's top from the cached heights.
int layOutEveryRow(const std::vector<int>& cached, std::vector<int>& tops)
{
    tops.resize(cached.size());
    int y = 0;
    for (std::size_t i = 0; i < cached.size(); ++i) {
        tops[i] = y;
        y += cached[i];
    }
    return y;
}

template <typename Change>
void measureAgainstBarePass(benchmark::State& state, Change change)
{
    const int n = static_cast<int>(state.range(0));
    RowHeights rows;
    rows.assign(heights(n));
    const std::vector<int> cached = heights(n);
    std::vector<int> tops;
    double changed = 0;
    double bare = 0;
    int step = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        change(rows, step++);
        // What a frame asks: the row at the top edge and where it starts.
        const int top = rows.rowAt(rows.total() / 2);
        benchmark::DoNotOptimize(rows.top(top));
        changed += std::chrono::duration<double>(Clock::now() - start).count();

        start = Clock::now();
        benchmark::DoNotOptimize(layOutEveryRow(cached, tops));
        bare += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["change_ns"] = changed / iterations * 1e9;
    state.counters["bare_pass_ns"] = bare / iterations * 1e9;
    state.counters["ratio"] = changed / bare;
}

void BM_PageOfOlderRowsLandsAtTheTop(benchmark::State& state)
{
    const std::vector<int> page = heights(100, 7);
    // The page lands, then leaves again, so the list keeps its length.
    measureAgainstBarePass(state, [&page](RowHeights& rows, int) {
        rows.insert(0, page);
        rows.remove(0, static_cast<int>(page.size()));
    });
}
BENCHMARK(BM_PageOfOlderRowsLandsAtTheTop)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_ArrivalAtTheBottomThenMeasured(benchmark::State& state)
{
    measureAgainstBarePass(state, [](RowHeights& rows, int step) {
        const std::vector<int> one{60};
        rows.insert(rows.count(), one);
        rows.set(rows.count() - 1, heightOf(step));
        rows.remove(0, 1);
    });
}
BENCHMARK(BM_ArrivalAtTheBottomThenMeasured)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_RowNearTheViewMeasured(benchmark::State& state)
{
    measureAgainstBarePass(state, [](RowHeights& rows, int step) {
        rows.set((step * 7919) % rows.count(), heightOf(step));
    });
}
BENCHMARK(BM_RowNearTheViewMeasured)->Arg(1000)->Arg(10000)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
