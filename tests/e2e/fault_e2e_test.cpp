// The TCP service under faults of its surroundings: the lidar connection drops during a
// collection, the lidar stalls, the output tree cannot be written. Both programs run as
// processes on loopback ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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

using e2e::Client;

// A slab under the whole scan line for the whole run: every scan carries points inside the
// region of interest, so "points collected" shows directly whether scans arrived.
const char* BELT_SCENE =
    R"({"preset": "empty", "name": "slab", "boxes": [{"x": [-500, 500], "t": [0, 100000000], "h": 500}]})";
using e2e::BOX;

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The simulator and the service in a fresh working directory; `prepare` runs in that
// directory before the service starts.
class Service : public e2e::ServiceRun {
  public:
    // `launch` is the service's command line (default: the service alone).
    explicit Service(const std::vector<std::string>& sim_args,
                     const std::function<void(const std::string&)>& prepare = {},
                     std::vector<std::string> launch = {})
        : ServiceRun("fault") {
        e2e::write_file(dir() + "/slab.json", BELT_SCENE);
        std::vector<std::string> args = {"--scene", dir() + "/slab.json"};
        args.insert(args.end(), sim_args.begin(), sim_args.end());
        if (start_sim(args) == 0) return;
        if (prepare) prepare(dir());
        if (launch.empty()) launch = {NERIO2_MEASURE_BIN};
        start_service("tcp", launch);
    }

    // The number of points of the finished request `task_id` from its console line; -1 when
    // the line has not appeared within `t`.
    long points_of(const std::string& kind, const std::string& task_id,
                   std::chrono::milliseconds t = 10s) const {
        const std::string head = "[TCP] " + kind + "结束: task_id=" + task_id + ", 点数=";
        if (!wait_out(head, t)) return -1;
        std::smatch m;
        std::string o = out();
        if (!std::regex_search(
                o, m,
                std::regex(std::regex_replace(head, std::regex(R"([\[\]])"), R"(\$&)") +
                           "([0-9]+)")))
            return -1;
        return std::stol(m[1]);
    }
};

std::string start_cmd(const std::string& fn, const std::string& id, double scan_time = 0,
                      const std::string& box = "") {
    std::string c = R"({"function":")" + fn + R"(","scan":"start","task_id":")" + id + "\"";
    if (scan_time > 0) c += ",\"scanTime\":" + std::to_string(scan_time);
    if (!box.empty()) c += "," + box;
    return c + "}";
}
std::string started(const std::string& fn, const std::string& id, int scan_time = 0) {
    std::string r =
        R"({"code":200,"message":"scan start","function":")" + fn + R"(","task_id":")" + id + "\"";
    if (scan_time > 0) r += ",\"scanTime\":" + std::to_string(scan_time);
    return r + "}";
}
std::string count_done(const std::string& id, int count = 0) {
    return R"({"code":200,"message":"count done","count":)" + std::to_string(count) +
           R"(,"task_id":")" + id + "\"}";
}
// A "count done" reply for `id` with any count.
::testing::AssertionResult is_count_done(const std::string& r, const std::string& id) {
    if (std::regex_match(
            r, std::regex(R"(\{"code":200,"message":"count done","count":[0-9]+,"task_id":")" + id +
                          "\"\\}")))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r;
}
const std::string STOP_COUNT = R"({"function":"count","scan":"stop"})";

// The lidar closes its connection in the middle of a collection: the stop still comes back at
// once with the points received before the drop, and the service goes on serving.
TEST(LidarFaults, ConnectionDropDuringACollection) {
    // 150 scans at 50 Hz: the drop comes about a second after the service starts listening.
    Service svc({"--close-after", "150"});
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    Client c(svc.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.ask(start_cmd("count", "D1", 0, BOX)), started("count", "D1"));
    ASSERT_TRUE(e2e::wait_for_text(svc.sim_err(), "closing the connection", 15s))
        << e2e::read_file(svc.sim_err());
    std::this_thread::sleep_for(500ms);  // the collector now sees nothing but time-outs
    auto t0 = Clock::now();
    EXPECT_TRUE(is_count_done(c.ask(STOP_COUNT, 10s), "D1"));
    EXPECT_LT(ms_since(t0), 3000) << "the stop waited for the lost lidar";
    const long before_drop = svc.points_of("count", "D1");
    EXPECT_GT(before_drop, 0) << svc.out();

    // Later requests finish too, by hand and by their time, whether or not the lidar is back
    // (the simulator closes every connection after 150 scans).
    EXPECT_EQ(c.ask(start_cmd("count", "D2", 0, BOX)), started("count", "D2"));
    std::this_thread::sleep_for(700ms);
    t0 = Clock::now();
    EXPECT_TRUE(is_count_done(c.ask(STOP_COUNT, 10s), "D2"));
    EXPECT_LT(ms_since(t0), 3000);
    EXPECT_GE(svc.points_of("count", "D2"), 0);

    t0 = Clock::now();
    EXPECT_EQ(c.ask(start_cmd("count", "D3", 1.2, BOX)), started("count", "D3", 1));
    EXPECT_TRUE(is_count_done(c.next(10s), "D3"));
    EXPECT_GE(ms_since(t0), 1100);
    EXPECT_EQ(c.ask(start_cmd("check", "D4")), started("check", "D4"));
    const std::string r = c.ask(R"({"function":"check","scan":"stop"})");
    EXPECT_EQ(r.rfind(R"({"code":200,"message":"detect done")", 0), 0u) << r;
    EXPECT_NE(r.find(R"("task_id":"D4"})"), std::string::npos) << r;
    EXPECT_EQ(c.ask(R"({"function":"config"})"), R"({"code":200,"message":"config reloaded"})");
    EXPECT_TRUE(svc.process().running()) << svc.err();
}

// The lidar stops sending for four seconds: stops and timed stops during the pause are on time
// with an empty cloud, and scans are collected again once the stream resumes.
TEST(LidarFaults, StallDoesNotDelayStops) {
    // The pause begins 150 scans (3 s) into the stream, about a second after the service
    // starts listening.
    Service svc({"--stall-after", "150", "--stall-ms", "4000"});
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    Client c(svc.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(e2e::wait_for_text(svc.sim_err(), "stalling for 4000 ms", 15s))
        << e2e::read_file(svc.sim_err());
    const auto stall = Clock::now();

    EXPECT_EQ(c.ask(start_cmd("count", "S1", 0, BOX)), started("count", "S1"));
    std::this_thread::sleep_for(400ms);
    auto t0 = Clock::now();
    EXPECT_EQ(c.ask(STOP_COUNT, 10s), count_done("S1"));
    EXPECT_LT(ms_since(t0), 2000);
    EXPECT_EQ(svc.points_of("count", "S1"), 0);

    t0 = Clock::now();
    EXPECT_EQ(c.ask(start_cmd("count", "S2", 1.5, BOX)), started("count", "S2", 1));
    EXPECT_EQ(c.next(10s), count_done("S2"));
    const long took = ms_since(t0);
    EXPECT_GE(took, 1400);
    EXPECT_LT(took, 4000) << "the timed stop waited for the lidar";
    EXPECT_EQ(svc.points_of("count", "S2"), 0);
    EXPECT_TRUE(svc.wait_out("[TCP] 扫描到时自动停止: function=count, task_id=S2"));

    // Started in the pause, stopped a second after it ended.
    EXPECT_EQ(c.ask(start_cmd("count", "S3", 0, BOX)), started("count", "S3"));
    std::this_thread::sleep_until(stall + 5000ms);
    EXPECT_TRUE(is_count_done(c.ask(STOP_COUNT, 10s), "S3"));
    EXPECT_GT(svc.points_of("count", "S3"), 0) << svc.out();
    EXPECT_TRUE(svc.process().running()) << svc.err();
}

// Two rounds of a count and a check, then a stop and a reload from a new connection: every reply
// comes, and the console goes on.
void serve_rounds(Service& svc) {
    Client c(svc.port());
    ASSERT_TRUE(c.ok());
    for (int round = 0; round < 2; ++round) {
        const std::string n = std::to_string(round);
        EXPECT_EQ(c.ask(start_cmd("count", "W" + n, 0, BOX)), started("count", "W" + n));
        std::this_thread::sleep_for(1200ms);
        std::string r = c.ask(STOP_COUNT);
        EXPECT_EQ(r.rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << r;
        EXPECT_GT(svc.points_of("count", "W" + n), 0);

        EXPECT_EQ(c.ask(start_cmd("check", "K" + n)), started("check", "K" + n));
        std::this_thread::sleep_for(800ms);
        r = c.ask(R"({"function":"check","scan":"stop"})");
        EXPECT_EQ(r.rfind(R"({"code":200,"message":"detect done")", 0), 0u) << r;
        EXPECT_NE(r.find(R"("task_id":"K)" + n + "\"}"), std::string::npos) << r;
        EXPECT_GT(svc.points_of("check", "K" + n), 0);
    }
    // Give the count writers time to fail, then check the service is still there and serving.
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(svc.process().running()) << svc.err();
    Client late(svc.port());
    EXPECT_EQ(late.ask(STOP_COUNT), R"({"code":200,"message":"scan not running","count":0})");
    EXPECT_EQ(late.ask(R"({"function":"config"})"), R"({"code":200,"message":"config reloaded"})");
    EXPECT_TRUE(svc.wait_out("[TCP] 配置已重载"));
}

void orderly_stop(Service& svc) {
    svc.process().signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(svc.process().wait(30s, &code)) << svc.out();
    EXPECT_EQ(code, 0) << svc.err();
}

// `data` is a plain file, so no day directory, run log or task directory can be made (a
// read-only directory would not stop root). Console output goes on, every request is answered,
// and the service neither crashes nor replaces the file.
TEST(OutputFaults, DataTreeNotWritable) {
    Service svc({}, [](const std::string& dir) { e2e::write_file(dir + "/data", "not a dir\n"); });
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    serve_rounds(svc);
    // `result` names no folder for these tasks and says why (the reply log holds these replies
    // for the check against the published reply schema).
    Client c(svc.port());
    for (const std::string id : {"W0", "K1"}) {
        const std::string r = c.ask(R"({"function":"result","task_id":")" + id + "\"}");
        EXPECT_NE(r.find(R"(,"evidence":"","evidence_problem":"task folder could not be created")"),
                  std::string::npos)
            << r;
    }
    // Nothing was written, so nothing is reported as saved; the failures are on the error stream.
    EXPECT_EQ(svc.out().find("已保存"), std::string::npos);
    EXPECT_NE(svc.err().find("[错误] 点云保存失败: data/"), std::string::npos) << svc.err();
    EXPECT_TRUE(fs::is_regular_file(svc.dir() + "/data"));
    EXPECT_EQ(e2e::read_file(svc.dir() + "/data"), "not a dir\n");
    orderly_stop(svc);
}

// Whether this process may give a child a mount namespace with a tmpfs of its own.
bool can_mount_tmpfs() {
    const std::string dir = e2e::make_temp_dir("mnt");
    fs::create_directories(dir + "/m");
    int code = -1;
    {
        e2e::Process p({"/usr/bin/unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=8k tmpfs m"},
                       dir, dir + "/o", dir + "/e");
        if (!p.started() || !p.wait(10s, &code)) code = -1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return code == 0;
}

// `data` is a 160 KiB tmpfs, mounted in a mount namespace of the service's own (it goes away with
// the process): the run log and the first files fit, the point clouds do not. Writes fail part
// way, the service keeps serving, and no failed cloud is reported as saved.
TEST(OutputFaults, DiskFull) {
    if (!fs::exists("/usr/bin/unshare") || !can_mount_tmpfs())
        GTEST_SKIP() << "no mount namespace with tmpfs available (needs root)";
    Service svc({}, [](const std::string& dir) { fs::create_directories(dir + "/data"); },
                {"/usr/bin/unshare", "-m", "sh", "-c",
                 "mount -t tmpfs -o size=160k tmpfs data && exec \"$0\"", NERIO2_MEASURE_BIN});
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    serve_rounds(svc);
    const std::string out = svc.out(), err = svc.err();
    EXPECT_NE(err.find("[错误] 点云保存失败: data/"), std::string::npos) << err;
    // A cloud that failed is not left behind cut short (seen through the service's own mounts;
    // unshare and sh exec the service in place, so the process keeps its pid).
    const pid_t pid = svc.process().pid();
    ASSERT_GT(pid, 0);
    const std::string root = "/proc/" + std::to_string(pid) + "/root" + svc.dir() + "/";
    ASSERT_TRUE(fs::exists(root + "data")) << root;
    int failed_files = 0;
    std::smatch m;
    for (auto it = err.cbegin();
         std::regex_search(it, err.cend(), m, std::regex("点云保存失败: (data/[^\n]+)\n"));
         it = m[0].second) {
        ++failed_files;
        EXPECT_FALSE(fs::exists(root + m[1].str())) << m[1];
    }
    EXPECT_GT(failed_files, 0);
    for (const std::string id : {"W0", "W1"}) {
        // Either saved or reported as failed, never both.
        const bool saved =
            std::regex_search(out, std::regex("点云已保存: data/[0-9]+/[0-9]+_" + id + "/"));
        const bool failed = std::regex_search(
            err, std::regex("点云保存失败: data/[0-9]+/[0-9]+_" + id + "/count_data.pcd"));
        EXPECT_NE(saved, failed) << id;
    }
    orderly_stop(svc);
    // The tmpfs left with the service: nothing was written under the real directory.
    EXPECT_TRUE(fs::is_empty(svc.dir() + "/data"));
}

// The service runs out of descriptors: connections wait in the listen queue and every accept
// fails. The console gets the accept line a few times, not twenty times a second, and once the
// crowd leaves a client is served again.
TEST(ServerFaults, AcceptFailuresForWantOfDescriptorsAreRateLimited) {
    // The sanitizers' own checks need descriptors (UBSan probes a vtable through a pipe and
    // reports a call as invalid when it cannot make one), so there this would test the sanitizer.
    if (e2e::SANITIZED_BUILD) GTEST_SKIP() << "sanitized build: runs in the plain build";
    Service svc({}, {}, {"/bin/sh", "-c", "ulimit -n 48 && exec \"$0\"", NERIO2_MEASURE_BIN});
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    const std::string line = "[TCP] accept失败，重试...";
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 80; ++i) crowd.push_back(std::make_unique<Client>(svc.port()));
    ASSERT_TRUE(svc.wait_out(line, 10s)) << svc.out();
    const int first = e2e::count_of(svc.out(), line);
    std::this_thread::sleep_for(3s);
    const int later = e2e::count_of(svc.out(), line);
    EXPECT_LE(later - first, 1) << "accept-failure lines within 3 s";
    crowd.clear();
    // Free descriptors again: the next accept goes through and the left-out failures are told.
    Client c(svc.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.ask(STOP_COUNT, 30s), R"({"code":200,"message":"scan not running","count":0})")
        << svc.out() << svc.err();
    EXPECT_TRUE(svc.process().running()) << svc.out() << svc.err();
}

}  // namespace
