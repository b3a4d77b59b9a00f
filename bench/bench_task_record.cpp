// What a count's reply waits for on disk: its folder and result.json, written whole and flushed
// before the reply, against the evidence files that follow on the writer thread (what the reply
// would wait for if everything were written first). The files go to a temporary directory; the
// writer's console lines go to standard output.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "task_runner.h"

namespace {

namespace fs = std::filesystem;

AppConfig bench_cfg() {
    AppConfig c;
    c.count.floor_height = 1600;
    c.filter.polygon = {{-700, 50}, {-700, 1550}, {700, 1550}, {700, 50}};
    c.filter.poly_n = 4;
    c.log.enable = true;
    return c;
}

// The flat top of a stack three boxes high, 800 x 1200 mm, one point every 2 mm: 240,000 points.
TaskOutcome counted_stack() {
    std::vector<CountPoint> pts;
    for (double z = 0; z < 1200; z += 2)
        for (double x = -400; x < 400; x += 2) pts.push_back({x, 1600 - 750, z});
    TaskInfo in;
    in.source = "tcp";
    in.task_id = "bench";
    in.points_collected = pts.size();
    TaskOutcome o = run_count_task(pts, {400, 300, 250, 8, "bench"}, bench_cfg(), in, 0.0);
    o.record.info.reply = R"({"code":200,"message":"count done","count":24,"task_id":"bench"})";
    return o;
}

struct BenchDir {
    fs::path old = fs::current_path();
    fs::path dir = fs::temp_directory_path() / "nerio2_bench_task_record";
    BenchDir() {
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    ~BenchDir() {
        fs::current_path(old);
        fs::remove_all(dir);
    }
};

void BM_CountRecordBeforeReply(benchmark::State& state) {
    BenchDir d;
    const TaskOutcome o = counted_stack();
    for (auto _ : state) {
        CountFolder f = open_count_folder(o, "");
        state.PauseTiming();
        if (f.path.empty()) state.SkipWithError("no folder");
        f.dir.reset();
        fs::remove_all("data");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CountRecordBeforeReply)->Unit(benchmark::kMillisecond);

void BM_CountEvidenceAfterReply(benchmark::State& state) {
    BenchDir d;
    TaskOutcome o = counted_stack();
    for (auto _ : state) {
        fs::create_directories("out");
        write_count_outcome_into("out", o);
        state.PauseTiming();
        fs::remove_all("out");
        state.ResumeTiming();
    }
    state.counters["points"] = static_cast<double>(o.cloud.size());
}
BENCHMARK(BM_CountEvidenceAfterReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
