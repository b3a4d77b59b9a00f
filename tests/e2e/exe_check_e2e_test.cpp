// The automatic check end to end: nerio2_measure as a process in a fresh working directory
// against nerio2_sim as a process on a loopback port.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "platform/net.h"
#include "process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using e2e::free_port;

std::string example_config() {
    return e2e::read_file(std::string(NERIO2_EXAMPLES_DIR) + "/config/config");
}

// The example configuration (automatic check) with the lidar port.
std::string config_for(uint16_t lidar_port) {
    return std::regex_replace(example_config(), std::regex("\"port\": 2368"),
                              "\"port\": " + std::to_string(lidar_port));
}

// Writes it as `dir`/config/config.
void write_config(const std::string& dir, uint16_t lidar_port) {
    fs::create_directories(dir + "/config");
    e2e::write_file(dir + "/config/config", config_for(lidar_port));
}

// "key=value" lines of the simulator's ground truth for a scene.
std::map<std::string, std::string> scene_truth(const std::string& dir, const std::string& scene) {
    e2e::Process p({NERIO2_SIM_BIN, "--scene", scene, "--print-truth"}, dir, dir + "/truth.txt",
                   dir + "/truth.err");
    int code = -1;
    EXPECT_TRUE(p.wait(10s, &code));
    EXPECT_EQ(code, 0);
    std::map<std::string, std::string> kv;
    std::istringstream in(e2e::read_file(dir + "/truth.txt"));
    for (std::string l; std::getline(in, l);) {
        const auto eq = l.find('=');
        if (eq != std::string::npos) kv[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return kv;
}

// The simulator as a process on a free port it picks itself.
class SimProcess {
  public:
    SimProcess(const std::string& dir, const std::string& scene)
        : out_(dir + "/sim.out"),
          proc_({NERIO2_SIM_BIN, "--port", "0", "--scene", scene}, dir, out_, dir + "/sim.err"),
          port_(e2e::sim_port_from(out_)) {}
    uint16_t port() const { return port_; }

  private:
    std::string out_;
    e2e::Process proc_;
    uint16_t port_ = 0;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
}

// Index of the first line that starts with `prefix`, or -1.
int line_index(const std::vector<std::string>& lines, const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
}

// Number of points a PCD file declares, after checking that its data rows match.
long pcd_points(const std::string& path) {
    const std::string text = e2e::read_file(path);
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\nPOINTS (\\d+)\n"))) return -1;
    const long n = std::stol(m[1]);
    const auto data = text.find("DATA ascii\n");
    if (data == std::string::npos) return -2;
    long rows = 0;
    for (size_t i = data + 11; i < text.size(); ++i) rows += text[i] == '\n';
    return rows == n ? n : -3;
}

bool is_jpeg(const std::string& path) {
    const std::string b = e2e::read_file(path);
    return b.size() > 4 && static_cast<unsigned char>(b[0]) == 0xFF &&
           static_cast<unsigned char>(b[1]) == 0xD8 &&
           static_cast<unsigned char>(b[b.size() - 2]) == 0xFF &&
           static_cast<unsigned char>(b[b.size() - 1]) == 0xD9;
}

// One finished automatic check: its console and what it reported.
struct CheckRun {
    std::string out;
    long points = 0;
    double start_pct = -1, end_pct = -1;
    std::string task, day;  // the task directory and the day of its run log
};

// Runs the automatic check in `dir` to its end: exit code 0, nothing on stderr, in a sane time.
void run_automatic_check(const std::string& dir, CheckRun& run) {
    const auto t0 = Clock::now();
    e2e::Process app({NERIO2_MEASURE_BIN}, dir, dir + "/out.txt", dir + "/err.txt");
    int code = -1;
    ASSERT_TRUE(app.wait(60s, &code));
    const double wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    run.out = e2e::read_file(dir + "/out.txt");
    const std::string err = e2e::read_file(dir + "/err.txt");
    ASSERT_EQ(code, 0) << run.out << err;
    EXPECT_EQ(err, "");
    // Settle and collection take 8 s; a hang in the analysis or shut-down would show here.
    EXPECT_GE(wall_s, 8.0);
    EXPECT_LT(wall_s, 30.0);
}

// Start-up in order: configuration summary, configuration block, lidar, settle, check.
void expect_console_in_order(const std::string& out, uint16_t lidar_port) {
    const auto lines = lines_of(out);
    const int i_summary = line_index(lines, "========== 配置已加载 ==========");
    const int i_block = line_index(lines, "==================== 配置文件内容 ====================");
    const int i_connect = line_index(lines, "[连接] 正在连接雷达 127.0.0.1:");
    const int i_stream = line_index(lines, "[信息] 雷达数据传输已开启。");
    const int i_wait = line_index(lines, "[等待] 等待雷达数据稳定（2秒）...");
    const int i_exe = line_index(lines, "[exe] 自动检测开始: 采集 6 秒 ...");
    const int i_done = line_index(lines, "[exe] 检测完成: ");
    const int i_close = line_index(lines, "[关闭] 正在断开雷达连接...");
    const int i_end = line_index(lines, "[完成] 程序运行结束。");
    EXPECT_GE(i_summary, 0);
    EXPECT_LT(i_summary, i_block);
    EXPECT_LT(i_block, i_connect);
    EXPECT_LT(i_connect, i_stream);
    EXPECT_LT(i_stream, i_wait);
    EXPECT_LT(i_wait, i_exe);
    EXPECT_LT(i_exe, i_done);
    EXPECT_LT(i_done, i_close);
    EXPECT_LT(i_close, i_end);
    EXPECT_TRUE(has_line(lines, "雷达IP: 127.0.0.1 : " + std::to_string(lidar_port)));
    EXPECT_TRUE(has_line(lines, "        Nerio2 Lidar 雷达数据采集程序 (模块化)"));
    EXPECT_TRUE(has_line(lines, "运行模式: exe (tcp=TCP服务端, http=HTTP服务端, 其他=自动检测)"));
    EXPECT_EQ(lines.back(), "[完成] 程序运行结束。");
}

// The point count and the check's figures from the console of a run in `dir`.
void read_check_figures(const std::string& dir, CheckRun& run) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.out, m, std::regex("\\[exe\\] 采集结束, 点数=(\\d+)\n")));
    run.points = std::stol(m[1]);
    EXPECT_GT(run.points, 10000);
    ASSERT_TRUE(std::regex_search(
        run.out, m,
        std::regex("\\[exe\\] 检测完成: start白色占比=([0-9.]+)%, end白色占比=([0-9.]+)%, "
                   "输出目录=(data/(\\d{8})/\\d{6}_)\n")));
    run.start_pct = std::stod(m[1]);
    run.end_pct = std::stod(m[2]);
    run.task = dir + "/" + m[3].str();
    run.day = m[4];
}

// Every file of the check, in its format; the task log ends with what the collection lost.
void expect_every_check_file(const CheckRun& run) {
    const std::string& task = run.task;
    EXPECT_EQ(pcd_points(task + "/lidar_data.pcd"), run.points);
    EXPECT_EQ(pcd_points(task + "/lidar_data_shifted.pcd"), run.points);
    EXPECT_GT(pcd_points(task + "/lidar_slice_start.pcd"), 0);
    EXPECT_GT(pcd_points(task + "/lidar_slice_end.pcd"), 0);
    for (const char* f :
         {"lidar_slice_start.jpg", "lidar_slice_end.jpg", "lidar_slice_combined.jpg"}) {
        EXPECT_TRUE(is_jpeg(task + "/" + f)) << f;
    }
    const std::string log = e2e::read_file(task + "/log.txt");
    EXPECT_NE(log.find("[截面-起点] 白色占比: "), std::string::npos);
    EXPECT_NE(log.find("========== 截面检测摘要 =========="), std::string::npos);
    EXPECT_EQ(log.find("[exe]"), std::string::npos);  // the task log holds the analysis only
    // ... and, last, what the collection lost: nothing here.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("\n\\[lidar\\] 采集扫描包=[1-9][0-9]*, 队列丢弃扫描=0, 损坏丢弃数据包=0, "
                        "断线=0, 停顿=0, 重连=0, 缺失扫描=0, 重复扫描=0\n"
                        "\\[quality\\] level=[a-z]+ flags=[^\n]*\n$")))
        << log;
    EXPECT_EQ(run.out.find("本次采集有数据丢失"), std::string::npos);
}

TEST(ExeCheck, ChecksTheSimulatedBoxAndWritesEveryFile) {
    const std::string dir = e2e::make_temp_dir("exe_check");
    const auto truth = scene_truth(dir, "check");
    ASSERT_TRUE(truth.count("check_start_fraction") && truth.count("check_end_fraction"));
    SimProcess sim(dir, "check");
    ASSERT_NE(sim.port(), 0);
    write_config(dir, sim.port());

    CheckRun run;
    ASSERT_NO_FATAL_FAILURE(run_automatic_check(dir, run));
    expect_console_in_order(run.out, sim.port());
    ASSERT_NO_FATAL_FAILURE(read_check_figures(dir, run));

    // The box fills the start slice; its last 100 mm cover one half across. A sanitized service
    // under a full parallel suite can fall behind the stream and lose scan lines, which thins
    // the slices; the plain build holds the tight figure.
    const double tol = e2e::SANITIZED_BUILD ? 25.0 : 3.0;
    EXPECT_NEAR(run.start_pct, 100.0 * std::stod(truth.at("check_start_fraction")), tol);
    EXPECT_NEAR(run.end_pct, 100.0 * std::stod(truth.at("check_end_fraction")), tol);

    expect_every_check_file(run);

    // The run log of the day has the whole console output.
    const std::string run_log = e2e::read_file(dir + "/data/" + run.day + "/run.log");
    EXPECT_NE(run_log.find("[exe] 检测完成: "), std::string::npos);
    EXPECT_NE(run_log.find("==================== 配置文件内容"), std::string::npos);
}

TEST(ExeCheck, UnreachableLidarEndsWithMinusOneWithoutSettling) {
    const std::string dir = e2e::make_temp_dir("exe_refused");
    write_config(dir, free_port());
    e2e::Process app({NERIO2_MEASURE_BIN}, dir, dir + "/out.txt", dir + "/err.txt");
    int code = -1;
    ASSERT_TRUE(app.wait(30s, &code));
    const std::string out = e2e::read_file(dir + "/out.txt");
    EXPECT_EQ(code, 255);  // -1
    EXPECT_EQ(e2e::read_file(dir + "/err.txt"), "[错误] 连接雷达失败！请检查IP和网络连接。\n");
    EXPECT_NE(out.find("==================== 配置文件内容"), std::string::npos);
    EXPECT_EQ(out.find("[等待]"), std::string::npos);
    EXPECT_EQ(out.find("[exe]"), std::string::npos);
}

TEST(ExeCheck, MissingConfigurationEndsWithItsOwnCode) {
    const std::string dir = e2e::make_temp_dir("exe_noconfig");
    e2e::Process app({NERIO2_MEASURE_BIN}, dir, dir + "/out.txt", dir + "/err.txt");
    int code = -1;
    ASSERT_TRUE(app.wait(30s, &code));
    EXPECT_EQ(code, 4);
    EXPECT_EQ(e2e::read_file(dir + "/err.txt"), "[错误] 未找到配置文件: ./config/config\n");
    EXPECT_EQ(e2e::read_file(dir + "/out.txt").find("[连接]"), std::string::npos);
}

// A loopback port standing in for the lidar that counts who connects: it takes connections and
// never answers, so an instance that reached it waits in its open time-out.
class LidarPort {
  public:
    LidarPort() {
        platform::Endpoint at;
        platform::parse_ipv4("127.0.0.1", at.ip);
        s_ = platform::tcp_socket();
        ok_ = s_ != platform::INVALID_SOCK && platform::bind_socket(s_, at) &&
              platform::listen_socket(s_, 8) && platform::local_endpoint(s_, at);
        port_ = at.port;
    }
    ~LidarPort() {
        for (auto c : accepted_) platform::close_socket(c);
        if (s_ != platform::INVALID_SOCK) platform::close_socket(s_);
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    // Connections that arrive within `ms`.
    int accept_within(int ms) {
        int n = 0;
        while (platform::wait_readable(s_, ms) == platform::WaitResult::ready) {
            const auto c = platform::accept_socket(s_, nullptr);
            if (c == platform::INVALID_SOCK) break;
            accepted_.push_back(c);
            ++n;
            ms = 0;  // only those already waiting
        }
        return n;
    }

  private:
    platform::socket_t s_ = platform::INVALID_SOCK;
    bool ok_ = false;
    uint16_t port_ = 0;
    std::vector<platform::socket_t> accepted_;
};

// A second instance in the same working folder never opens the lidar that the first one owns.
TEST(WorkdirLock, SecondInstanceEndsBeforeTouchingTheLidar) {
    const std::string dir = e2e::make_temp_dir("workdir_lock");
    LidarPort lidar;
    ASSERT_TRUE(lidar.ok());
    write_config(dir, lidar.port());
    e2e::Process first({NERIO2_MEASURE_BIN}, dir, dir + "/out1.txt", dir + "/err1.txt");
    // The first one holds the folder once it connects (the lock comes before the lidar).
    ASSERT_EQ(lidar.accept_within(10000), 1) << e2e::read_file(dir + "/out1.txt");
    e2e::Process second({NERIO2_MEASURE_BIN}, dir, dir + "/out2.txt", dir + "/err2.txt");
    int code = -1;
    ASSERT_TRUE(second.wait(20s, &code));
    EXPECT_EQ(code, 5);
    EXPECT_EQ(e2e::read_file(dir + "/err2.txt"),
              "[错误] 工作目录已被另一个 nerio2_measure 使用 (进程 " + std::to_string(first.pid()) +
                  "): " + fs::canonical(dir).string() +
                  "\n[错误] 同一工作目录只能运行一个实例; 本实例未连接雷达, 退出\n");
    // Neither the configuration nor the lidar was reached.
    EXPECT_EQ(e2e::read_file(dir + "/out2.txt"), "");
    EXPECT_EQ(lidar.accept_within(200), 0);
    EXPECT_TRUE(first.running());
    // Once the first has ended, the folder is free again.
    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait(10s, &code));
    e2e::Process third({NERIO2_MEASURE_BIN}, dir, dir + "/out3.txt", dir + "/err3.txt");
    EXPECT_EQ(lidar.accept_within(10000), 1) << e2e::read_file(dir + "/err3.txt");
}

TEST(ExeCheck, StopRequestDuringTheCheckEndsAtOnce) {
    const std::string dir = e2e::make_temp_dir("exe_stop");
    SimProcess sim(dir, "check");
    ASSERT_NE(sim.port(), 0);
    write_config(dir, sim.port());
    e2e::Process app({NERIO2_MEASURE_BIN}, dir, dir + "/out.txt", dir + "/err.txt");
    ASSERT_TRUE(e2e::wait_for_text(dir + "/out.txt", "[exe] 自动检测开始", 20s));
    app.signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(app.wait(10s, &code));
    EXPECT_EQ(code, 130);
    EXPECT_EQ(e2e::read_file(dir + "/out.txt").find("[exe] 检测完成"), std::string::npos);
}

TEST(ServerMode, StopRequestShutsDownInOrder) {
    const std::string dir = e2e::make_temp_dir("tcp_stop");
    SimProcess sim(dir, "empty");
    ASSERT_NE(sim.port(), 0);
    e2e::Launched app = e2e::launch_service(dir, sim.port(), "tcp", {NERIO2_MEASURE_BIN});
    ASSERT_TRUE(app.ready) << e2e::read_file(dir + "/out.txt") << e2e::read_file(dir + "/err.txt");
    app.proc->signal(SIGINT);
    int code = -1;
    ASSERT_TRUE(app.proc->wait(20s, &code));
    const std::string out = e2e::read_file(dir + "/out.txt");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("[关闭] 正在断开雷达连接...\n[完成] 程序运行结束。\n"), std::string::npos)
        << out;
}

}  // namespace
