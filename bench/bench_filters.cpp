// Device-side filters over realistic 2250-point scans (see nerio2_test::realistic_scan).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "LdrAlgorithm.h"
#include "angles.h"
#include "filter_scans.h"
#include "nerio2_filter.h"

namespace {

using nerio2::nerio_response_scan_t;
using nerio2_test::Scan;

constexpr int kPoints = 2250;

// Built on first use and then shared, so the benchmarks here work on the same scan, made from the
// fixed seed 42.
const Scan& scan() {
    static const Scan s = nerio2_test::realistic_scan(42, kPoints);
    return s;
}

// Straightforward angle method, for the speed-up of the library's screened version.
void straightforward_angle(nerio_response_scan_t* data, int count, int level) {
    // The removals are worked out on a copy of the whole scan before any point is zeroed, so one
    // removal cannot influence the decision on another.
    const std::set<int> del =
        nerio2_test::reference_angle_removals(Scan(data, data + count), level);
    for (int i : del) data[i].distance = data[i].intensity = 0;
}

// The baseline: the filter benchmarks below include this same copy in their time, so subtract this
// result to get the cost of the filter alone.
void BM_CopyOnly(benchmark::State& state) {
    Scan buf(kPoints);
    for (auto _ : state) {
        std::copy(scan().begin(), scan().end(), buf.begin());
        benchmark::DoNotOptimize(buf.data());
        // Makes the compiler treat the writes to buf as observed, so that it cannot drop the copy.
        benchmark::ClobberMemory();
    }
    // One item is a whole scan, not a point.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyOnly);

// The benchmark argument is the tail filter level, so levels 1 to 3 are timed separately.
void BM_TailAngle(benchmark::State& state) {
    nerio2::MADataFilter f;
    f.EnableTailFilter(static_cast<int>(state.range(0)));
    Scan buf(kPoints);
    for (auto _ : state) {
        // The filter changes the buffer in place. Without a new copy, every round after the first
        // would run on a scan that is already filtered.
        std::copy(scan().begin(), scan().end(), buf.begin());
        f.Filter(buf.data(), kPoints);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TailAngle)->Arg(1)->Arg(2)->Arg(3);

// Uses level 2, so compare it with BM_TailAngle/2. Its time also includes the copy and the set
// that the reference method builds.
void BM_TailAngleStraightforward(benchmark::State& state) {
    Scan buf(kPoints);
    for (auto _ : state) {
        std::copy(scan().begin(), scan().end(), buf.begin());
        straightforward_angle(buf.data(), kPoints, 2);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TailAngleStraightforward);

void BM_FrontFilter(benchmark::State& state) {
    // Built and set up outside the loop, so only the filtering is timed.
    nerio2::MADataFilter f;
    f.EnableFrontFilter(2);
    Scan buf(kPoints);
    for (auto _ : state) {
        std::copy(scan().begin(), scan().end(), buf.begin());
        f.Filter(buf.data(), kPoints);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrontFilter);

// Times the marking step alone; BM_FarHrFilter times the full filter call on the same scan.
void BM_FarHrMarking(benchmark::State& state) {
    nerio2::LdrAlgorithm a;
    Scan buf(kPoints);
    for (auto _ : state) {
        std::copy(scan().begin(), scan().end(), buf.begin());
        a.FarHighRelectivityPreProcess(buf.data(), kPoints);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FarHrMarking);

void BM_FarHrFilter(benchmark::State& state) {
    nerio2::LdrAlgorithm a;
    Scan buf(kPoints);
    for (auto _ : state) {
        std::copy(scan().begin(), scan().end(), buf.begin());
        a.FarHighRelectivityFilter(buf.data(), kPoints);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FarHrFilter);

// The parser's default: far-HR level 1, then tail level 2 and front level 2.
void BM_DefaultFilterChain(benchmark::State& state) {
    nerio2::LdrAlgorithm a;
    nerio2::MADataFilter f;
    f.EnableTailFilter(2);
    f.EnableFrontFilter(2);
    Scan buf(kPoints);
    for (auto _ : state) {
        std::copy(scan().begin(), scan().end(), buf.begin());
        // The marking runs first, on the unfiltered scan, because the tail and front filters may
        // change the points it looks at.
        a.FarHighRelectivityPreProcess(buf.data(), kPoints);
        f.Filter(buf.data(), kPoints);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DefaultFilterChain);

// Each parser builds one of each.
void BM_ConstructLdrAlgorithm(benchmark::State& state) {
    nerio2::LdrAlgorithm warm;  // the shared tables are computed once per process
    benchmark::DoNotOptimize(&warm);
    for (auto _ : state) {
        // Construction and destruction both fall inside the timed loop, since the object lives for
        // one round.
        nerio2::LdrAlgorithm a;
        benchmark::DoNotOptimize(&a);
    }
}
BENCHMARK(BM_ConstructLdrAlgorithm);

}  // namespace

BENCHMARK_MAIN();
