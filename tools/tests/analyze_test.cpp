#include "analyze.h"

#include <gtest/gtest.h>
#include <algorithm>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io_utils.h"
#include "pcd_format.h"
#include "unique_name.h"

namespace fs = std::filesystem;

namespace {

using nerio2_test::unique_suffix;

constexpr double FLOOR = 1600.0;

// A stack of nx x nz boxes per layer (l along travel, w across, h high) seen from above: `full`
// complete layers and `top` boxes on the layer above, scan lines every 4 mm, a point every 4 mm
// across, the floor around it.
struct Stack {
    int full;
    int top;
    double l = 400, w = 300, h = 200;
    int nx = 3, nz = 2;
    int per_layer() const { return nx * nz; }
    int truth() const { return full * per_layer() + top; }
};

std::vector<CountPoint> stack_cloud(const Stack& s) {
    std::vector<CountPoint> pts;
    const double x0 = -s.nx * s.w / 2, z0 = 200;
    for (int zi = 0; zi < 1200; zi += 4) {
        for (int xi = -600; xi <= 600; xi += 4) {
            const double x = xi, z = zi;
            int levels = 0;
            if (z >= z0 && z < z0 + s.nz * s.l && x >= x0 && x < -x0) {
                const int slot =
                    static_cast<int>((z - z0) / s.l) * s.nx + static_cast<int>((x - x0) / s.w);
                levels = s.full + (slot < s.top ? 1 : 0);
            }
            pts.push_back({x, FLOOR - levels * s.h, z});
        }
    }
    return pts;
}

std::string cloud_text(const std::vector<CountPoint>& pts) {
    std::vector<double> xs, ys, zs;
    for (const CountPoint& p : pts) {
        xs.push_back(p.x_mm);
        ys.push_back(p.y_mm);
        zs.push_back(p.z_val);
    }
    return pcd_ascii_text(xs, ys, zs);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// Region of interest wide and deep enough for the floor and every layer.
std::string config_text(double floor, const std::string& extra = "") {
    std::ostringstream os;
    os << "// analysis settings\n"
       << "{\"radar\":{\"ip\":\"127.0.0.1\",\"port\":2368},\n"
       << " \"count\":{\"floor_height\":" << floor << "},\n"
       << " \"filter\":{\"polygon\":[[-800,0],[-800,1700],[800,1700],[800,0]]}" << extra << "}\n";
    return os.str();
}

class Analyze : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("nerio2_analyze_" + unique_suffix());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "in");
        write("in/config", config_text(FLOOR));
    }
    void TearDown() override {
        std::error_code ec;
        fs::current_path(old_cwd_, ec);
        fs::remove_all(dir_, ec);
    }
    std::string p(const std::string& rel) const { return (dir_ / rel).string(); }
    void write(const std::string& rel, const std::string& text) const {
        std::ofstream(dir_ / rel, std::ios::binary | std::ios::trunc) << text;
    }
    int run(const std::vector<std::string>& args, AnalyzeResult* r = nullptr) {
        return analyze_main(args, r);
    }
    std::vector<std::string> count_args(const std::string& pcd, const std::string& out,
                                        const Stack& s, const std::string& config) {
        return {"count",
                "--pcd",
                pcd,
                "--l",
                std::to_string(s.l),
                "--w",
                std::to_string(s.w),
                "--h",
                std::to_string(s.h),
                "--max-per-layer",
                std::to_string(s.per_layer()),
                "--config",
                config,
                "--out",
                out,
                "--task-id",
                "T7"};
    }

    fs::path dir_;
    fs::path old_cwd_ = fs::current_path();
};

TEST_F(Analyze, CountsStacksAndWritesTheEvidence) {
    const Stack stacks[] = {{2, 4}, {1, 0}, {3, 6}, {0, 5}};
    int i = 0;
    for (const Stack& s : stacks) {
        SCOPED_TRACE(testing::Message() << "truth " << s.truth());
        const std::string pcd = p("in/stack" + std::to_string(i) + ".pcd");
        const std::string out = p("out" + std::to_string(i++));
        write("in/" + fs::path(pcd).filename().string(), cloud_text(stack_cloud(s)));
        AnalyzeResult r;
        ASSERT_EQ(run(count_args(pcd, out, s, p("in/config")), &r), ANALYZE_OK);
        EXPECT_EQ(r.count, s.truth());
        EXPECT_EQ(r.out_dir, out);
        EXPECT_NE(r.reply.find("\"count\":" + std::to_string(s.truth())), std::string::npos)
            << r.reply;
        for (const char* f : {"count_data.pcd", "count_points.jpg", "count_layer.jpg", "log.txt"})
            EXPECT_TRUE(fs::is_regular_file(fs::path(out) / f)) << f;
        const std::string log = read_file(fs::path(out) / "log.txt");
        EXPECT_NE(log.find("[count] task_id: T7\n"), std::string::npos);
        EXPECT_NE(log.find("[count] 计数结果: " + std::to_string(s.truth()) + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("  " + out + "/count_data.pcd\n"), std::string::npos) << log;
    }
}

// count_data.pcd written by a count holds heights; re-reading it (floor height taken from its
// log.txt) gives the same count, while reading its column as y does not.
TEST_F(Analyze, CountDataFileRoundTrips) {
    const Stack s{2, 4};
    write("in/stack.pcd", cloud_text(stack_cloud(s)));
    ASSERT_EQ(run(count_args(p("in/stack.pcd"), p("first"), s, p("in/config"))), ANALYZE_OK);

    AnalyzeResult r;
    ASSERT_EQ(run(count_args(p("first/count_data.pcd"), p("second"), s, p("in/config")), &r),
              ANALYZE_OK);
    EXPECT_EQ(r.count, s.truth());

    // Under another floor height the file's own floor restores the measured y first, so the
    // result equals that of the original cloud under the new floor.
    write("in/config_low", config_text(FLOOR + 300));
    AnalyzeResult orig;
    ASSERT_EQ(run(count_args(p("in/stack.pcd"), p("third"), s, p("in/config_low")), &orig),
              ANALYZE_OK);
    ASSERT_EQ(run(count_args(p("first/count_data.pcd"), p("third_b"), s, p("in/config_low")), &r),
              ANALYZE_OK);
    EXPECT_EQ(r.count, orig.count);
    EXPECT_NE(orig.count, s.truth());

    std::vector<std::string> args =
        count_args(p("first/count_data.pcd"), p("fourth"), s, p("in/config"));
    args.push_back("--y-column=y");
    ASSERT_EQ(run(args, &r), ANALYZE_OK);
    EXPECT_NE(r.count, s.truth());

    args = count_args(p("first/count_data.pcd"), p("fifth"), s, p("in/config"));
    args.insert(args.end(), {"--file-floor", "1750"});  // every height comes out 150 mm lower
    ASSERT_EQ(run(args, &r), ANALYZE_OK);
    EXPECT_NE(r.count, s.truth());
}

// A tuning run: the same cloud under a changed floor height gives another count.
TEST_F(Analyze, ConfigurationChangesTheResult) {
    const Stack s{2, 4};
    write("in/stack.pcd", cloud_text(stack_cloud(s)));
    AnalyzeResult r;
    ASSERT_EQ(run(count_args(p("in/stack.pcd"), p("a"), s, p("in/config")), &r), ANALYZE_OK);
    EXPECT_EQ(r.count, 16);
    // With the floor 200 mm further down every height grows by one box: the top partial layer
    // is at level 4 and three layers below it count as full.
    write("in/config2", config_text(FLOOR + 200));
    ASSERT_EQ(run(count_args(p("in/stack.pcd"), p("b"), s, p("in/config2")), &r), ANALYZE_OK);
    EXPECT_EQ(r.count, 3 * 6 + 4);
    EXPECT_NE(read_file(dir_ / "b" / "log.txt").find("[count] floor_height: 1800 mm\n"),
              std::string::npos);
}

TEST_F(Analyze, CheckWritesTheSliceFiles) {
    write("in/stack.pcd", cloud_text(stack_cloud({2, 4})));
    AnalyzeResult r;
    ASSERT_EQ(run({"check", "--pcd", p("in/stack.pcd"), "--config", p("in/config"), "--out",
                   p("chk"), "--task-id", "C1"},
                  &r),
              ANALYZE_OK);
    EXPECT_TRUE(r.detect.valid);
    EXPECT_GT(r.detect.start_fill_pct, 0.0);
    EXPECT_GT(r.detect.end_fill_pct, 0.0);
    // The start window sees the three full columns of the first row, the end window fewer.
    EXPECT_GT(r.detect.start_fill_pct, r.detect.end_fill_pct);
    EXPECT_NE(r.reply.find("\"message\":\"detect done\""), std::string::npos);
    EXPECT_NE(r.reply.find("\"task_id\":\"C1\""), std::string::npos);
    for (const char* f : {"lidar_data.pcd", "lidar_data_shifted.pcd", "lidar_slice_start.pcd",
                          "lidar_slice_start.jpg", "lidar_slice_end.pcd", "lidar_slice_end.jpg",
                          "lidar_slice_combined.jpg", "log.txt"})
        EXPECT_TRUE(fs::is_regular_file(dir_ / "chk" / f)) << f;
    // The raw cloud written again equals the input.
    EXPECT_EQ(read_file(dir_ / "chk" / "lidar_data.pcd"), read_file(dir_ / "in" / "stack.pcd"));
}

// Without --config the tool takes ./config/config, else the built-in defaults; without --out
// the files go into a new task directory under ./data.
TEST_F(Analyze, DefaultConfigurationAndTaskDirectory) {
    fs::current_path(dir_);
    const Stack s{2, 4};
    write("in/stack.pcd", cloud_text(stack_cloud(s)));
    const std::vector<std::string> args = {
        "count", "--pcd", "in/stack.pcd",      "--l",       "400", "--w", "300",
        "--h",   "200",   "--max-per-layer=6", "--task-id", "D1"};
    AnalyzeResult r;
    // Built-in defaults: the region of interest ends 670 mm below the lidar, above every layer.
    ASSERT_EQ(run(args, &r), ANALYZE_OK);
    EXPECT_EQ(r.count, 0);

    fs::create_directories("config");
    write("config/config", config_text(FLOOR));
    ASSERT_EQ(run(args, &r), ANALYZE_OK);
    EXPECT_EQ(r.count, s.truth());

    int task_dirs = 0;
    for (const auto& day : fs::directory_iterator("data"))
        for (const auto& task : fs::directory_iterator(day.path())) {
            const std::string tail = task.path().filename().string().substr(6);
            // A second run within the same second gets a directory of its own.
            EXPECT_TRUE(tail == "_D1" || tail == "_D1_2") << tail;
            EXPECT_TRUE(fs::is_regular_file(task.path() / "count_data.pcd"));
            ++task_dirs;
        }
    EXPECT_EQ(task_dirs, 2);
}

// No cloud files, but the task's report and record, which say why the count is 0.
TEST_F(Analyze, EmptyCloudCountsZeroWithItsRecordOnly) {
    write("in/empty.pcd", cloud_text({}));
    AnalyzeResult r;
    ASSERT_EQ(run(count_args(p("in/empty.pcd"), p("e"), {2, 4}, p("in/config")), &r), ANALYZE_OK);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.out_dir, p("e"));
    EXPECT_FALSE(fs::exists(dir_ / "e" / "count_data.pcd"));
    const std::string record = read_file(dir_ / "e" / "result.json");
    EXPECT_NE(record.find(R"({"code":"no_object")"), std::string::npos) << record;
}

TEST_F(Analyze, ExitCodes) {
    write("in/stack.pcd", cloud_text(stack_cloud({1, 0})));
    write("in/binary.pcd", "FIELDS x y z\nWIDTH 1\nHEIGHT 1\nDATA binary\n\x01\x02");
    write("in/speed_cfg", config_text(FLOOR, ",\"scan\":{\"z_speed_type\":\"configuration\"}"));
    const std::string good = p("in/stack.pcd");
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const std::vector<Case> cases = {
        {{"--help"}, ANALYZE_OK},
        {{"count", "--help"}, ANALYZE_OK},
        {{}, ANALYZE_BAD_ARGS},
        {{"measure", "--pcd", good}, ANALYZE_BAD_ARGS},
        {{"check"}, ANALYZE_BAD_ARGS},
        {{"check", "--pcd"}, ANALYZE_BAD_ARGS},
        {{"check", "--pcd", good, "--bogus", "1"}, ANALYZE_BAD_ARGS},
        {{"check", "--pcd", good, "--l", "400"}, ANALYZE_BAD_ARGS},
        {{"check", "--pcd", good, "--y-column", "z"}, ANALYZE_BAD_ARGS},
        {{"count", "--pcd", good, "--l", "400", "--w", "300", "--h", "200"}, ANALYZE_BAD_ARGS},
        {{"count", "--pcd", good, "--l", "0", "--w", "300", "--h", "200", "--max-per-layer", "6"},
         ANALYZE_BAD_ARGS},
        {{"count", "--pcd", good, "--l", "4x", "--w", "300", "--h", "200", "--max-per-layer", "6"},
         ANALYZE_BAD_ARGS},
        {{"count", "--pcd", good, "--l", "400", "--w", "300", "--h", "200", "--max-per-layer",
          "1.5"},
         ANALYZE_BAD_ARGS},
        {{"check", "--pcd", good, "--config", p("in/config"), "--out", p("in")}, ANALYZE_BAD_ARGS},
        {{"check", "--pcd", p("in/missing.pcd"), "--config", p("in/config")}, ANALYZE_BAD_INPUT},
        {{"check", "--pcd", p("in/binary.pcd"), "--config", p("in/config")}, ANALYZE_BAD_INPUT},
        {{"check", "--pcd", good, "--config", p("in/no_config")}, ANALYZE_BAD_INPUT},
        {{"check", "--pcd", good, "--config", p("in/speed_cfg"), "--speed", p("in/no_speed.txt"),
          "--out", p("o1")},
         ANALYZE_BAD_INPUT},
        {{"check", "--pcd", good, "--config", p("in/config"), "--out", p("o2")}, ANALYZE_OK},
        // A recording instead of a PCD: one input only, no PCD column options, a real recording.
        {{"check", "--pcd", good, "--rec", good}, ANALYZE_BAD_ARGS},
        {{"check", "--rec", good, "--y-column", "y"}, ANALYZE_BAD_ARGS},
        {{"check", "--rec", good, "--file-floor", "1600"}, ANALYZE_BAD_ARGS},
        {{"check", "--rec="}, ANALYZE_BAD_ARGS},
        {{"check", "--rec", good, "--config", p("in/config"), "--out", p("in")}, ANALYZE_BAD_ARGS},
        {{"check", "--rec", good, "--config", p("in/config"), "--out", p("o3")}, ANALYZE_BAD_INPUT},
        {{"check", "--rec", p("in/missing.n2rec"), "--config", p("in/config"), "--out", p("o4")},
         ANALYZE_BAD_INPUT},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(run(c.args), c.code);
    }
    // Refused runs wrote nothing into the input's directory.
    EXPECT_FALSE(fs::exists(dir_ / "in" / "lidar_data.pcd"));
    EXPECT_FALSE(fs::exists(dir_ / "o1"));
}

TEST(AnalyzeUsage, NamesEveryOption) {
    const std::string u = analyze_usage();
    for (const char* opt :
         {"--pcd", "--rec", "--l", "--w", "--h", "--max-per-layer", "--config", "--out",
          "--task-id", "--speed", "--y-column", "--file-floor", "--help", "Exit codes"})
        EXPECT_NE(u.find(opt), std::string::npos) << opt;
}

}  // namespace

namespace {

// A task's own cloud is analysed under the settings that task took (its result.json), not
// under whatever configuration lies in the working folder; --config still overrides them.
TEST_F(Analyze, ATasksOwnCloudTakesTheTasksSettings) {
    const Stack s{2, 4};
    write("in/stack.pcd", cloud_text(stack_cloud(s)));
    write("in/config2", config_text(FLOOR + 200));
    AnalyzeResult r;
    ASSERT_EQ(run(count_args(p("in/stack.pcd"), p("task"), s, p("in/config2")), &r), ANALYZE_OK);
    ASSERT_EQ(r.count, 3 * 6 + 4);
    fs::current_path(dir_);  // no ./config/config here
    std::vector<std::string> args = count_args(p("task/count_data.pcd"), p("again"), s, "x");
    const auto cfg = std::find(args.begin(), args.end(), "--config");
    args.erase(cfg, cfg + 2);
    testing::internal::CaptureStdout();
    ASSERT_EQ(run(args, &r), ANALYZE_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.count, 3 * 6 + 4);
    EXPECT_NE(out.find("configuration: the task's own settings from"), std::string::npos) << out;
    EXPECT_NE(read_file(dir_ / "again" / "log.txt").find("[count] floor_height: 1800 mm\n"),
              std::string::npos);
    // Another configuration given: it applies, and the region it uses is said.
    testing::internal::CaptureStdout();
    ASSERT_EQ(run(count_args(p("task/count_data.pcd"), p("other"), s, p("in/config")), &r),
              ANALYZE_OK);
    const std::string other = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.count, s.truth());
    EXPECT_NE(other.find("region (filter.polygon): (-800, 0) (-800, 1700) (800, 1700) (800, 0)"),
              std::string::npos)
        << other;
}

}  // namespace
