// Slice detection on a cloud of a million points, evidence files included.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <random>

#include "config.h"
#include "detect.h"

namespace {

// Discards output but reports success: overflow() returns a value other than end-of-file and
// xsputn() claims all n characters, so the stream never enters a failed state.
class NullBuf : public std::streambuf {
  protected:
    int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void BM_DetectAnalyzeSlices(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    constexpr size_t PER_LINE = 400;
    // A fixed seed gives the same cloud on every run.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> x(-650.0, 650.0), y(200.0, 670.0);
    std::vector<CountPoint> pts(n);
    // Each 400 points share one z and the next line lies 4 higher, so a million points make 2500
    // lines, the last at z 9996.
    for (size_t i = 0; i < n; ++i)
        pts[i] = {x(rng), y(rng), static_cast<double>(i / PER_LINE) * 4.0};
    AppConfig c;
    const std::string dir = (std::filesystem::temp_directory_path() / "bench_detect_task").string();
    NullBuf null;
    std::streambuf* old = std::cout.rdbuf(&null);
    for (auto _ : state) {
        DetectResult r;
        detect_analyze_slices(pts, dir, &r, c);
        benchmark::DoNotOptimize(r);
    }
    // The old buffer must be back before null is destroyed, or std::cout would point at a dead
    // object.
    std::cout.rdbuf(old);
    // With an error code, a failed clean-up does not throw.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DetectAnalyzeSlices)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
