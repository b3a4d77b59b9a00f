// Count pipeline and top-view image on ray-cast box-stack clouds of 100k and 1M points.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "count.h"

namespace {

constexpr double FLOOR = 1600.0;
constexpr double PI = 3.14159265;

struct Column {
    double x0, x1, z0, z1, top_y;
};

// A long row of stacks (3 boxes across, 300 x 400 x 200 mm), three or four levels high, scanned
// at 4 mm per line with 801 beams per line and 2 mm range noise; every 25th line is lost with
// its 4 neighbours, so the z-gap fill has work to do.
std::vector<CountPoint> stack_cloud(size_t n_points) {
    std::vector<Column> cols;
    for (int iz = 0; iz < 40; ++iz)
        for (int ix = 0; ix < 3; ++ix) {
            const int levels = (iz * 3 + ix) % 5 == 0 ? 4 : 3;
            cols.push_back({-450.0 + ix * 300, -150.0 + ix * 300, 200.0 + iz * 400,
                            600.0 + iz * 400, FLOOR - levels * 200.0});
        }
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 2.0);
    std::vector<CountPoint> pts;
    pts.reserve(n_points);
    for (int k = 0; pts.size() < n_points; ++k) {
        if (k % 25 >= 20) continue;
        const double z = 4.0 * k;
        for (int a = 12000; a <= 24000 && pts.size() < n_points; a += 15) {
            const double th = a / 100.0 * PI / 180.0;
            const double sx = std::sin(th), sy = -std::cos(th);
            double t = FLOOR / sy;
            for (const Column& c : cols) {
                if (z < c.z0 || z >= c.z1) continue;
                const double tt = c.top_y / sy;
                if (tt * sx >= c.x0 && tt * sx <= c.x1 && tt < t) t = tt;
                for (double xs : {c.x0, c.x1}) {
                    const double ts = xs / sx, ys = ts * sy;
                    if (ts > 0 && ys >= c.top_y && ys <= FLOOR && ts < t) t = ts;
                }
            }
            const double d = std::round((t + noise(rng)) / 2.0) * 2.0;
            pts.push_back({std::sin(th) * d, std::cos(th) * (-d), z});
        }
    }
    return pts;
}

const std::vector<CountPoint>& cloud(size_t n) {
    static std::map<size_t, std::vector<CountPoint>> cache;
    auto it = cache.find(n);
    if (it == cache.end()) it = cache.emplace(n, stack_cloud(n)).first;
    return it->second;
}

AppConfig bench_cfg(const std::string& algo) {
    AppConfig c;
    c.radar.ip = "127.0.0.1";
    c.radar.hz = 50;
    c.scan.z_speed = 20;
    c.count.floor_height = FLOOR;
    c.count.layer_algorithm = algo;
    c.count.z_interpolate_mode = "CopyTranslation";
    c.count.point_dilate = 8;
    c.filter.polygon = {{-800, 0}, {-800, 1700}, {800, 1700}, {800, 0}};
    c.filter.poly_n = 4;
    c.filter.sparse_cut.enable = true;
    c.filter.tail_cut.enable = false;
    return c;
}

void run_pipeline(benchmark::State& state, const std::string& algo) {
    const std::vector<CountPoint>& in = cloud(static_cast<size_t>(state.range(0)));
    const AppConfig c = bench_cfg(algo);
    std::vector<CountPoint> work;
    int count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        work = in;  // the finish works on its own copy of the cloud
        state.ResumeTiming();
        sparse_density_filter(work, c);
        z_gap_interpolate(work, c, 0.0);
        std::string detail;
        std::vector<uint8_t> img;
        int w = 0, h = 0, lv = 0;
        double area = 0;
        count = calc_item_count(work, {400, 300, 200, 120, "bench"}, &detail, &img, &w, &h, &lv,
                                &area, c);
        benchmark::DoNotOptimize(count);
    }
    state.counters["count"] = count;
    state.counters["points"] = static_cast<double>(in.size());
}

void BM_CountPipeline(benchmark::State& state) {
    run_pipeline(state, "LevelTolerance");
}
void BM_CountPipelineKde(benchmark::State& state) {
    run_pipeline(state, "KdePeak");
}

void BM_PointsToImage(benchmark::State& state) {
    const std::vector<CountPoint>& in = cloud(static_cast<size_t>(state.range(0)));
    const AppConfig c = bench_cfg("LevelTolerance");
    for (auto _ : state) {
        double area = 0;
        int w = 0, h = 0;
        auto img = points_to_image(in, &area, &w, &h, c);
        benchmark::DoNotOptimize(img.data());
        state.counters["cells"] = static_cast<double>(w) * h;
    }
}

}  // namespace

// The std output of the pipeline (one line per step) is left in: it is part of the cost.
BENCHMARK(BM_CountPipeline)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountPipelineKde)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointsToImage)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
