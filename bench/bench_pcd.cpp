// Speed of the PCD text writer, and of the sampler the 3-D view reads with, on a cloud of a
// million points.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>

#include "io_utils.h"
#include "pcd_format.h"
#include "status_http.h"

namespace {

// Fills three parallel arrays with the same n points. The fixed seed gives every benchmark in the
// program the same cloud, so their figures can be compared.
void make_cloud(size_t n, std::vector<double>& xs, std::vector<double>& ys,
                std::vector<double>& zs) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> x(-650.0, 650.0), y(0.0, 1600.0);
    xs.resize(n);
    ys.resize(n);
    zs.resize(n);
    for (size_t i = 0; i < n; ++i) {
        xs[i] = x(rng);
        ys[i] = y(rng);
        // Integer division keeps z constant over 400 points: indices 0 to 399 get 0, 400 to 799
        // get 4. A million points make 2500 lines, the last at 9996 mm.
        zs[i] = static_cast<double>(i / 400) * 4.0;  // scan lines 4 mm apart
    }
}

void BM_SavePcdAscii(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<double> xs, ys, zs;
    make_cloud(n, xs, ys, zs);
    const std::string path = (std::filesystem::temp_directory_path() / "bench_pcd.pcd").string();
    for (auto _ : state) save_pcd_ascii(path, xs, ys, zs);
    // This flag multiplies n by the iteration count and divides by the elapsed time: 10 iterations
    // of 1,000,000 points in 2 s show as 5,000,000 points/s.
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
    std::remove(path.c_str());
}
BENCHMARK(BM_SavePcdAscii)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_PcdText(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<double> xs, ys, zs;
    make_cloud(n, xs, ys, zs);
    // DoNotOptimize counts as a use of the returned text, so the call cannot be dropped as dead
    // code.
    for (auto _ : state) benchmark::DoNotOptimize(pcd_ascii_text(xs, ys, zs));
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PcdText)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Thinned to the 3-D view's budget while read, as /api/cloud reads.
void BM_SamplePcd(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<double> xs, ys, zs;
    make_cloud(n, xs, ys, zs);
    // Built before the loop, so formatting the text is not part of the measured time.
    const std::string text = pcd_ascii_text(xs, ys, zs);
    for (auto _ : state) {
        // Reading uses a stream up, so each iteration needs a new one; copying the text into it is
        // timed too.
        std::istringstream in(text);
        PcdSample sample;
        sample_pcd_stream(in, PcdSampleLimits{CLOUD_VIEW_MAX_POINTS, CLOUD_MAX_LINE_BYTES}, sample);
        benchmark::DoNotOptimize(sample.points.data());
    }
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SamplePcd)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
