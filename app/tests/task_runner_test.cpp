// Task runner: the outcome it returns, the files it writes and the listeners it tells.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "count.h"
#include "task_runner.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Cuts and interpolation are off so that the analysis sees exactly the points a test lays out; the
// checks that points_kept equals pts.size() depend on it. The polygon spans x from -650 to 650 and
// z from 0 to 2000, which contains each slab used here.
AppConfig runner_cfg() {
    AppConfig c;
    c.count.floor_height = 1600;
    c.count.point_dilate = 4;
    c.count.z_interpolate_mode = "none";
    c.filter.tail_cut.enable = false;
    c.filter.sparse_cut.enable = false;
    c.filter.polygon = {{-650, 0}, {-650, 2000}, {650, 2000}, {650, 0}};
    c.filter.poly_n = 4;
    c.log.enable = true;
    return c;
}

// A flat top at `height` over [x0, x1) x [z0, z1], one point every 4 mm.
void add_slab(std::vector<CountPoint>& v, double height, double x0, double x1, double z0,
              double z1) {
    // The 1600 must match floor_height in runner_cfg, because y is the floor distance minus the
    // height.
    for (double z = z0; z <= z1; z += 4)
        for (double x = x0; x < x1; x += 4) v.push_back({x, 1600 - height, z});
}

// With this box a slab at height 600 is level 3. Its top of 600 by 1000 mm holds 600000 / (400 *
// 300) = 5 boxes, and two levels of 10 lie below, which gives the 25 expected in these tests.
const CountParams BOX = {400, 300, 200, 10, "R1"};

TEST(TaskRunner, CountOutcomeIsWhatTheCountFunctionsGive) {
    const AppConfig c = runner_cfg();
    std::vector<CountPoint> pts;
    add_slab(pts, 600, 0, 600, 0, 1000);
    TaskInfo in;
    in.source = "analyze";
    in.task_id = "R1";
    in.points_collected = pts.size();
    const TaskOutcome o = run_count_task(pts, BOX, c, in, 0.0);

    std::string detail;
    std::vector<uint8_t> img;
    int w = 0, h = 0, lv = 0;
    double area = 0;
    // The direct call is the yardstick: the runner may add record fields but must not change a
    // result.
    const int n = calc_item_count(pts, BOX, &detail, &img, &w, &h, &lv, &area, c);
    ASSERT_TRUE(o.analysed);
    EXPECT_EQ(o.count(), n);
    EXPECT_EQ(o.count(), 25);
    EXPECT_EQ(o.layer_detail, detail);
    EXPECT_EQ(o.layer_img, img);
    EXPECT_EQ(o.level, lv);
    EXPECT_EQ(o.area, area);
    EXPECT_EQ(o.record.info.function, "count");
    EXPECT_EQ(o.record.info.box.maxPerLayer, 10);
    EXPECT_EQ(o.record.info.points_kept, pts.size());
    EXPECT_EQ(o.record.count_trace.counted_level, 3);
}

// Nothing to count (an empty cloud, or a box that cannot be counted): no cloud files, but the
// report and the record, which say that and why.
TEST(TaskRunner, NothingToCountLeavesItsLogAndRecord) {
    test_support::ScopedTempCwd cwd("runner_empty");
    const AppConfig c = runner_cfg();
    TaskInfo in;
    for (const CountParams& box : {BOX, CountParams{400, 300, 0, 10, "R1"}}) {
        SCOPED_TRACE(box.h);
        std::vector<CountPoint> pts;
        // The box of height 0 gets a real slab, so here it is the box alone that prevents the
        // count; the other round has a usable box and no points.
        if (box.h == 0) add_slab(pts, 600, 0, 100, 0, 100);
        TaskOutcome o = run_count_task(pts, box, c, in, 0.0);
        EXPECT_FALSE(o.analysed);
        EXPECT_EQ(o.count(), 0);
        // Files left by the first round would otherwise satisfy or spoil the checks of the second.
        fs::remove_all("out");
        fs::create_directories("out");
        // gtest allows one stdout capture at a time, so it has to be ended before the loop comes
        // round again.
        testing::internal::CaptureStdout();
        write_count_outcome_into("out", o);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(o.dir, "out");
        EXPECT_FALSE(fs::exists("out/count_data.pcd"));
        EXPECT_FALSE(fs::exists("out/count_points.jpg"));
        EXPECT_EQ(console.find("已保存"), std::string::npos) << console;
        const std::string log = test_support::read_file("out/log.txt");
        // The line reports points_collected, which is not set in this test, so it says 0 even in
        // the round that has a slab.
        EXPECT_NE(log.find("[count] 采集点数: 0\n"), std::string::npos) << log;
        EXPECT_NE(log.find("no_object"), std::string::npos) << log;
        const std::string record = test_support::read_file(fs::path("out") / TASK_RESULT_FILE);
        // Cloud and images were never due here, so their absence must not be reported as missing
        // evidence.
        EXPECT_NE(record.find(R"("missing_files":[])"), std::string::npos) << record;
        EXPECT_NE(record.find(R"({"code":"no_object")"), std::string::npos) << record;
        EXPECT_TRUE(fs::is_regular_file(fs::path("out") / TASK_REPORT_FILE));
    }
}

// The folder a count's reply may name, as a crash right after the reply leaves it: final name,
// the record with the reply, and the evidence still to come listed as missing.
TEST(TaskRunner, CountFolderBeforeTheReplyHoldsTheRecordAndSaysWhatIsPending) {
    test_support::ScopedTempCwd cwd("runner_folder");
    const AppConfig c = runner_cfg();
    std::vector<CountPoint> pts;
    add_slab(pts, 600, 0, 600, 0, 1000);
    TaskInfo in;
    in.task_id = "R1";
    TaskOutcome o = run_count_task(pts, BOX, c, in, 0.0);
    // The reply has to be in the record before the folder is opened, since opening it writes the
    // result.json that is checked below.
    o.record.info.reply = R"({"code":200,"message":"count done","count":25,"task_id":"R1"})";
    std::string folder;
    {
        CountFolder f = open_count_folder(o, "");
        folder = f.path;
        EXPECT_EQ(f.problem, "");
    }  // dropped without its writer
    ASSERT_FALSE(folder.empty());
    EXPECT_FALSE(fs::exists(folder + TASK_DIR_WORK_SUFFIX));
    const std::string record = test_support::read_file(fs::path(folder) / TASK_RESULT_FILE);
    EXPECT_NE(record.find(R"("reply":"{\"code\":200,\"message\":\"count done\",)"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find(R"("missing_files":["count_data.pcd","count_points.jpg",)"
                          R"("count_layer.jpg","log.txt"],"evidence_pending":true)"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find(R"("evidence_not_saved":true)"), std::string::npos) << record;
    // Nothing but the record; no temporary file is left beside it.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

// The listener runs once the directory holds result.json with the record's count.
TEST(TaskRunner, ListenersHearOfEveryWrittenTaskAfterItsRecordAndStopWhenRemoved) {
    test_support::ScopedTempCwd cwd("runner_listen");
    const AppConfig c = runner_cfg();
    std::vector<CountPoint> pts;
    add_slab(pts, 600, 0, 600, 0, 1000);
    // The asynchronous save may call the listener from a writer thread, hence the lock. The final
    // checks read the list without it, after the writers have finished and the listener is gone.
    std::mutex m;
    std::vector<std::string> heard;
    for (const char* d : {"out_into", "out_after"}) fs::create_directories(d);
    // Reading the file inside the callback is what proves the order: "on-disk" can only be
    // recorded if result.json was complete at the moment of the call.
    const uint64_t id = add_task_outcome_listener([&](const std::string& dir, const TaskRecord& r) {
        const std::string json = test_support::read_file(fs::path(dir) / TASK_RESULT_FILE);
        std::lock_guard<std::mutex> lk(m);
        heard.push_back(r.info.function + " " + std::to_string(r.count) + " " +
                        (json.find("\"result\":25") != std::string::npos ? "on-disk" : "absent"));
    });
    {
        TaskInfo in;
        in.task_id = "R1";
        TaskOutcome o = run_count_task(pts, BOX, c, in, 0.0);
        write_count_outcome_into("out_into", o);
        EXPECT_EQ(o.dir, "out_into");
        // The writer thread of the service's path notifies too.
        save_count_outcome_async(run_count_task(pts, BOX, c, in, 0.0), "");
        // Waiting here keeps the second entry ahead of the check's entry, so the list can be
        // compared by position.
        wait_count_writers();
        TaskOutcome k = run_check_task(pts, c, in, 0.0, "out_check", "out_check");
        write_check_record("out_check", k);
        // A check is announced by this call and not by writing its record; otherwise four entries
        // would be heard instead of three.
        notify_task_outcome("out_check", k.record);
    }
    remove_task_outcome_listener(id);
    {
        TaskInfo in;
        TaskOutcome o = run_count_task(pts, BOX, c, in, 0.0);
        write_count_outcome_into("out_after", o);
    }
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0], "count 25 on-disk");
    EXPECT_EQ(heard[1], "count 25 on-disk");
    // Only the first eight characters count. The ending comes from a search for a count result of
    // 25, which says nothing about a check.
    EXPECT_EQ(heard[2].substr(0, 8), "check 0 ");
}

TEST(TaskRunner, CheckAppendsTheCollectionsLossAndStopLinesToItsLog) {
    test_support::ScopedTempCwd cwd("runner_check");
    const AppConfig c = runner_cfg();
    std::vector<CountPoint> pts;
    add_slab(pts, 600, 0, 600, 0, 1000);
    TaskInfo in;
    in.has_losses = true;
    in.losses.scans = 250;
    in.losses.scans_dropped = 3;
    in.stop_note = "cap note";
    // The two directory names differ on purpose: files go into "out", while the log has to name
    // the cloud under "shown".
    TaskOutcome o = run_check_task(pts, c, in, 0.0, "shown", "out");
    EXPECT_TRUE(o.detect().valid);
    EXPECT_EQ(o.record.info.points_kept, pts.size());
    const std::string log = test_support::read_file("out/log.txt");
    EXPECT_NE(log.find(losses_log_line(in.losses)), std::string::npos);
    EXPECT_NE(log.find(stop_note_log_line("cap note")), std::string::npos);
    EXPECT_NE(log.find("shown/lidar_data.pcd"), std::string::npos);
}

}  // namespace
