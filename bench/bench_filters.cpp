// Device-side filters over realistic 2250-point scans: a floor at about 800 units with boxes,
// intensities 20..300 and a few bright runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "LdrAlgorithm.h"
#include "angles.h"
#include "nerio2_filter.h"

namespace {

using nerio2::nerio_response_scan_t;
using Scan = std::vector<nerio_response_scan_t>;

constexpr int kPoints = 2250;

Scan realistic_scan(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-3, 3);
    std::uniform_int_distribution<int> intensity(20, 300);
    Scan s(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        s[i].angle = static_cast<uint16_t>(9000 + 8 * i);
        int d = 800 + noise(rng);
        // Three boxes, their top faces 150..260 units above the floor.
        if (i >= 400 && i < 700) d = 650 + noise(rng);
        if (i >= 1000 && i < 1250) d = 540 + noise(rng);
        if (i >= 1600 && i < 1900) d = 600 + noise(rng);
        // A few dropouts at box edges.
        if (i == 399 || i == 1250 || i == 1900) d = 0;
        s[i].distance = static_cast<uint16_t>(d);
        s[i].intensity = static_cast<uint16_t>(intensity(rng));
    }
    // Bright runs: labels and reflective tape.
    for (int start : {150, 520, 1100, 1720, 2100}) {
        for (int k = 0; k < 4; ++k) s[start + k].intensity = static_cast<uint16_t>(610 + 15 * k);
    }
    return s;
}

const Scan& scan() {
    static const Scan s = realistic_scan(42);
    return s;
}

// Straightforward angle method, for the speed-up of the library's screened version.
void straightforward_angle(nerio_response_scan_t* data, int count, int level) {
    const int neighbours = level == 1 ? 1 : (level == 3 ? 3 : 2);
    const double min_deg = level == 1 ? 5 : (level == 2 ? 8 : (level == 3 ? 10 : 2.5));
    const double max_deg = 180 - min_deg;
    const float allowance =
        (level == 1 ? 10.0f : (level == 2 ? 6.0f : (level == 3 ? 3.0f : 0))) / 0.2f;
    const Scan copy(data, data + count);
    std::set<int> del;
    for (int p = 0; p < count; ++p) {
        if (copy[p].distance == 0) continue;
        double left = 1, right = 1;
        for (int y = -5; y <= 5; ++y) {
            const int q = p + y;
            if (q < 0 || q >= count || q == p) continue;
            left = right = 1;
            const int step = p + 1 < count ? copy[p + 1].angle - copy[p].angle
                                           : (p >= 1 ? copy[p].angle - copy[p - 1].angle : 0);
            const float theta =
                static_cast<float>(static_cast<float>(step) / 100.0f * 3.141592653589793 / 180 * y);
            const double va =
                nerio2::getAngleWithViewpoint(copy[p].distance, copy[q].distance, theta);
            const double deg = std::fabs(angles::to_degrees(va));
            if (q == p - 1) left *= va;
            if (q == p + 1) right *= va;
            if (deg < min_deg || deg > max_deg) {
                for (int k = -neighbours; k <= neighbours; ++k) {
                    if (k == 0) continue;
                    int idx = p + k;
                    while (idx >= 0 && idx < count && copy[idx].distance == 0)
                        idx += k < 0 ? -1 : 1;
                    if (idx >= 0 &&
                        idx<count&& static_cast<float>(copy[idx].distance)> copy[p].distance +
                            allowance) {
                        del.insert(idx);
                    }
                }
            }
        }
        if (left * right < 0) {
            for (int i = std::max(p - 1, 0); i <= std::min(p + 1, count - 1); ++i) del.erase(i);
        }
    }
    for (int i : del) data[i].distance = data[i].intensity = 0;
}

void BM_CopyOnly(benchmark::State& state) {
    Scan buf(kPoints);
    for (auto _ : state) {
        std::copy(scan().begin(), scan().end(), buf.begin());
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyOnly);

void BM_TailAngle(benchmark::State& state) {
    nerio2::MADataFilter f;
    f.EnableTailFilter(static_cast<int>(state.range(0)));
    Scan buf(kPoints);
    for (auto _ : state) {
        std::copy(scan().begin(), scan().end(), buf.begin());
        f.Filter(buf.data(), kPoints);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TailAngle)->Arg(1)->Arg(2)->Arg(3);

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
        nerio2::LdrAlgorithm a;
        benchmark::DoNotOptimize(&a);
    }
}
BENCHMARK(BM_ConstructLdrAlgorithm);

}  // namespace

BENCHMARK_MAIN();
