// Acquisition against the simulated lidar in this process: opening the device, draining the
// backlog, the background scan session and the speed calibration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "lidar_utils.h"
#include "nerio2_driver.h"
#include "nerio2_sim/simulator.h"
#include "platform/net.h"
#include "service_state.h"
#include "sim_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using sim_support::quiet_connect;
using sim_support::Region;
using sim_support::sim_config;
using sim_support::sim_options;
using sim_support::wait_until;

constexpr uint8_t CMD_SN = 0xA5, CMD_PN = 0xA4, CMD_FW_VER = 0xA2, CMD_ENABLE_NEAR_HR = 0xC9;

long long ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// A loopback port nothing listens on.
uint16_t free_port() {
    platform::Socket s(platform::tcp_socket());
    platform::bind_socket(s.get(), {platform::LOOPBACK_IP, 0});
    platform::Endpoint ep;
    platform::local_endpoint(s.get(), ep);
    return ep.port;
}

// ---- connect_lidar ---------------------------------------------------------------------------

TEST(ConnectLidar, MessagesAndCommandSequence) {
    nerio2sim::Simulator sim(sim_options());
    START_SIM(sim);
    AppConfig c = sim_config(sim.port());
    c.radar.near_hr_filter = true;
    nerio2::nerio2_driver d;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(connect_lidar(d, c));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");

    // Every line, in order; the identity values come from the device.
    std::istringstream lines(out);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    ASSERT_EQ(got.size(), 7u) << out;
    EXPECT_EQ(got[0], "[连接] 正在连接雷达 127.0.0.1:" + std::to_string(sim.port()) + " ...");
    EXPECT_EQ(got[1], "[连接] 雷达连接成功！");
    EXPECT_EQ(got[2].rfind("[信息] 设备SN: ", 0), 0u);
    EXPECT_GT(got[2].size(), std::string("[信息] 设备SN: ").size());
    EXPECT_EQ(got[3].rfind("[信息] 设备PN: ", 0), 0u);
    EXPECT_EQ(got[4], "[信息] SDK版本: 2.1.2");
    EXPECT_EQ(got[5].rfind("[信息] 固件版本: ", 0), 0u);
    EXPECT_EQ(got[6], "[信息] 雷达数据传输已开启。");

    using K = nerio2sim::CommandRecord::Kind;
    struct Want {
        K kind;
        uint8_t code;
        uint32_t arg;
    };
    const Want want[] = {
        {K::write, nerio2sim::CMD_UNLOCK, nerio2sim::DEFAULT_UNLOCK_KEY},
        {K::write, CMD_ENABLE_NEAR_HR, 1},
        {K::read, CMD_SN, 0},
        {K::read, CMD_PN, 0},
        {K::read, CMD_FW_VER, 0},
        {K::write, nerio2sim::CMD_UNLOCK, nerio2sim::DEFAULT_UNLOCK_KEY},
        {K::write, nerio2sim::CMD_ENABLE_DATA, 1},
    };
    ASSERT_TRUE(wait_until([&] { return sim.commands().size() >= 7; }, 2000ms));
    const auto cmds = sim.commands();
    ASSERT_EQ(cmds.size(), std::size(want));
    for (size_t i = 0; i < cmds.size(); ++i) {
        SCOPED_TRACE(nerio2sim::describe(cmds[i]));
        EXPECT_EQ(cmds[i].kind, want[i].kind);
        EXPECT_EQ(cmds[i].code, want[i].code);
        if (want[i].kind == K::write) {
            EXPECT_EQ(cmds[i].arg, want[i].arg);
            EXPECT_TRUE(cmds[i].applied);
        } else {
            EXPECT_TRUE(cmds[i].applied);  // answered
        }
    }
    EXPECT_TRUE(wait_until([&] { return sim.streaming(); }, 2000ms));
    EXPECT_TRUE(wait_until([&] { return d.get_scans_available() > 0; }, 2000ms));
}

TEST(ConnectLidar, ConfiguredUnlockKeyIsTheOneSent) {
    nerio2sim::Options o = sim_options();
    o.unlock_key = 0x13572468;
    nerio2sim::Simulator sim(o);
    START_SIM(sim);
    AppConfig c = sim_config(sim.port());
    c.radar.near_hr_filter = false;

    c.radar.unlock_key = 0x13572468;
    nerio2::nerio2_driver d;
    ASSERT_TRUE(quiet_connect(d, c));
    ASSERT_TRUE(wait_until([&] { return sim.streaming(); }, 2000ms));
    const auto cmds = sim.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.front().code, nerio2sim::CMD_UNLOCK);
    EXPECT_EQ(cmds.front().arg, 0x13572468u);
    EXPECT_EQ(sim.register_value(CMD_ENABLE_NEAR_HR), 0u);
}

TEST(ConnectLidar, WrongUnlockKeyLeavesTheStreamOff) {
    nerio2sim::Simulator sim(sim_options());
    START_SIM(sim);
    AppConfig c = sim_config(sim.port());
    c.radar.unlock_key = 0x01020304;
    nerio2::nerio2_driver d;
    quiet_connect(d, c);  // writes are not answered, so the driver cannot tell
    ASSERT_TRUE(wait_until([&] { return sim.commands().size() >= 7; }, 2000ms));
    for (const auto& r : sim.commands()) {
        if (r.kind == nerio2sim::CommandRecord::Kind::write &&
            r.code == nerio2sim::CMD_ENABLE_DATA) {
            EXPECT_FALSE(r.applied) << nerio2sim::describe(r);
        }
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(sim.streaming());
    EXPECT_EQ(d.get_scans_available(), 0u);
}

TEST(ConnectLidar, RefusedPortFailsWithTheErrorOnly) {
    nerio2::nerio2_driver d;
    const AppConfig c = sim_config(free_port());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(connect_lidar(d, c));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[连接] 正在连接雷达 127.0.0.1:" + std::to_string(c.radar.port) + " ...\n");
    EXPECT_EQ(err, "[错误] 连接雷达失败！请检查IP和网络连接。\n");
}

TEST(ConnectLidar, UnansweredConnectGivesUpAfterTheOpenTimeout) {
    // A listener whose accept queue is full: the kernel drops further connection requests.
    platform::Socket lst(platform::tcp_socket());
    ASSERT_TRUE(platform::bind_socket(lst.get(), {platform::LOOPBACK_IP, 0}));
    ASSERT_TRUE(platform::listen_socket(lst.get(), 0));
    platform::Endpoint ep;
    ASSERT_TRUE(platform::local_endpoint(lst.get(), ep));
    std::vector<platform::Socket> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.emplace_back(platform::tcp_socket());
        platform::set_nonblocking(fillers.back().get(), true);
        platform::connect_start(fillers.back().get(), ep);
    }
    std::this_thread::sleep_for(100ms);

    nerio2::nerio2_driver d;
    const AppConfig c = sim_config(ep.port);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto t0 = Clock::now();
    const bool ok = connect_lidar(d, c);
    const long long took = ms_between(t0, Clock::now());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_GE(took, static_cast<long long>(OPEN_TIMEOUT_MS) - 50);
    EXPECT_LT(took, 15000);
    EXPECT_EQ(err, "[错误] 连接雷达失败！请检查IP和网络连接。\n");
    EXPECT_EQ(out.find("[信息]"), std::string::npos);
}

// ---- drain_stale_scans -----------------------------------------------------------------------

TEST(DrainStaleScans, DiscardsTheWholeBacklog) {
    nerio2sim::Options o = sim_options();
    o.fast = true;
    o.max_scans = 40;
    nerio2sim::Simulator sim(o);
    START_SIM(sim);
    nerio2::nerio2_driver d;
    ASSERT_TRUE(quiet_connect(d, sim_config(sim.port())));
    ASSERT_TRUE(wait_until([&] { return d.get_scans_available() == 40; }, 5000ms));
    EXPECT_EQ(drain_stale_scans(d, 500), 40);
    EXPECT_EQ(d.get_scans_available(), 0u);
    // Empty queue: returns at once.
    const auto t0 = Clock::now();
    EXPECT_EQ(drain_stale_scans(d, 500), 0);
    EXPECT_LT(ms_between(t0, Clock::now()), 1000);
}

TEST(DrainStaleScans, LeavesAQueueThatKeepsFillingAfterTheBound) {
    nerio2sim::Options o = sim_options();
    o.fast = true;  // unbounded stream, as fast as we read
    nerio2sim::Simulator sim(o);
    START_SIM(sim);
    nerio2::nerio2_driver d;
    ASSERT_TRUE(quiet_connect(d, sim_config(sim.port())));
    ASSERT_TRUE(wait_until([&] { return d.get_scans_available() > 0; }, 5000ms));
    const auto t0 = Clock::now();
    const int n = drain_stale_scans(d, 200);
    const long long took = ms_between(t0, Clock::now());
    EXPECT_GT(n, 0);
    EXPECT_LT(took, 5000);  // not forever
}

// ---- ScanSession -----------------------------------------------------------------------------

TEST(ScanSession, BacklogIsDiscardedAndReported) {
    nerio2sim::Options o = sim_options();
    o.fast = true;
    o.max_scans = 30;
    nerio2sim::Simulator sim(o);
    START_SIM(sim);
    nerio2::nerio2_driver d;
    ASSERT_TRUE(quiet_connect(d, sim_config(sim.port())));
    ASSERT_TRUE(wait_until([&] { return d.get_scans_available() == 30; }, 5000ms));

    ScanSession s;
    s.reset();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(s.start(d, sim_config(sim.port())));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(s.stop(), 0u);  // nothing arrived after the backlog
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[lidar] 已丢弃积压扫描包 30 个\n");
    EXPECT_TRUE(s.snapshot().empty());
    EXPECT_FALSE(s.running());
}

TEST(ScanSession, FirstPacketAfterTheBacklogStartsNearZero) {
    nerio2sim::Simulator sim(sim_options("check"));
    START_SIM(sim);
    nerio2::nerio2_driver d;
    AppConfig c = sim_config(sim.port(), Region::whole_view);  // floor too
    c.scan.z_speed = 0;  // time axis: z is the elapsed time in ms
    ASSERT_TRUE(quiet_connect(d, c));
    std::this_thread::sleep_for(600ms);  // about 30 scans pile up
    ASSERT_GT(d.get_scans_available(), 10u);

    ScanSession s;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(s.start(d, c));
    std::this_thread::sleep_for(500ms);
    const size_t n = s.stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[lidar] 已丢弃积压扫描包 ", 0), 0u) << out;
    const auto pts = s.snapshot();
    ASSERT_EQ(pts.size(), n);
    ASSERT_GT(n, 0u);
    double zmin = 1e9, zmax = -1e9;
    for (const auto& p : pts) {
        zmin = std::min(zmin, p.z_val);
        zmax = std::max(zmax, p.z_val);
    }
    // Fresh scans come every 20 ms; a stale one would not be near the start.
    EXPECT_GE(zmin, 0);
    EXPECT_LT(zmin, 100);
    EXPECT_GT(zmax, 200);
    EXPECT_LT(zmax, 1500);
    // Arrival order: the travel coordinate never goes back, and many scan lines were taken.
    size_t lines = 1;
    for (size_t i = 1; i < pts.size(); ++i) {
        ASSERT_GE(pts[i].z_val, pts[i - 1].z_val);
        if (pts[i].z_val != pts[i - 1].z_val) ++lines;
    }
    EXPECT_GT(lines, 10u);
}

TEST(ScanSession, StartStopRaces) {
    nerio2sim::Simulator sim(sim_options("check"));
    START_SIM(sim);
    nerio2::nerio2_driver d;
    const AppConfig c = sim_config(sim.port(), Region::whole_view);
    ASSERT_TRUE(quiet_connect(d, c));

    ScanSession s;
    // Idle stop: returns at once with what is held.
    EXPECT_EQ(s.stop(), 0u);
    EXPECT_FALSE(s.running());

    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 20; ++i) {
        s.reset();
        ASSERT_TRUE(s.start(d, c));
        EXPECT_TRUE(s.running());
        EXPECT_FALSE(s.start(d, c));  // already running
        // Two stoppers at once: both return only when the collector has ended.
        size_t a = 0, b = 0;
        std::thread t1([&] { a = s.stop(); });
        std::thread t2([&] { b = s.stop(); });
        t1.join();
        t2.join();
        EXPECT_FALSE(s.running());
        EXPECT_EQ(a, b);
        EXPECT_EQ(s.snapshot().size(), a);
    }

    // A running collection is not disturbed by a refused start and keeps growing.
    s.reset();
    ASSERT_TRUE(s.start(d, c));
    ASSERT_TRUE(wait_until([&] { return !s.snapshot().empty(); }, 3000ms));
    EXPECT_FALSE(s.start(d, c));
    const size_t before = s.snapshot().size();
    ASSERT_TRUE(wait_until([&] { return s.snapshot().size() > before; }, 3000ms));
    const size_t held = s.stop();
    EXPECT_EQ(s.stop(), held);  // stopped: no change, no block
    // Start from Stopped without reset appends.
    ASSERT_TRUE(s.start(d, c));
    ASSERT_TRUE(wait_until([&] { return s.snapshot().size() > held; }, 3000ms));
    s.stop();
    ::testing::internal::GetCapturedStdout();
    s.reset();
    EXPECT_TRUE(s.snapshot().empty());
}

TEST(ScanSession, DestroyedWhileRunningStopsItsCollector) {
    nerio2sim::Simulator sim(sim_options("check"));
    START_SIM(sim);
    nerio2::nerio2_driver d;
    const AppConfig c = sim_config(sim.port());
    ASSERT_TRUE(quiet_connect(d, c));
    ::testing::internal::CaptureStdout();
    {
        ScanSession s;
        ASSERT_TRUE(s.start(d, c));
        std::this_thread::sleep_for(50ms);
    }  // must not end the process
    ::testing::internal::GetCapturedStdout();
    SUCCEED();
}

TEST(ScanSession, SilentLidarGivesAnEmptyCloudAndAPromptStop) {
    nerio2sim::Options o = sim_options();
    o.faults.silent = true;
    nerio2sim::Simulator sim(o);
    START_SIM(sim);
    nerio2::nerio2_driver d;
    const AppConfig c = sim_config(sim.port());
    quiet_connect(d, c);  // identity reads time out; the enable write is not answered

    ScanSession s;
    s.reset();
    ASSERT_TRUE(s.start(d, c));
    std::this_thread::sleep_for(600ms);
    const auto t0 = Clock::now();
    EXPECT_EQ(s.stop(), 0u);
    EXPECT_LT(ms_between(t0, Clock::now()), 2000);
    EXPECT_TRUE(s.snapshot().empty());
}

TEST(ScanSession, CollectsTheCheckBoxAtTheConfiguredSpeed) {
    nerio2sim::Simulator sim(sim_options("check"));
    START_SIM(sim);
    nerio2::nerio2_driver d;
    const AppConfig c = sim_config(sim.port());  // 20 cm/s, floor dropped
    ASSERT_TRUE(quiet_connect(d, c));
    ScanSession s;
    ::testing::internal::CaptureStdout();
    // The scene's clock runs from the stream's first scan, the travel from the collection's
    // start: the stream time gone before it (half a period either way) is missing from the
    // box's edge. A collection begun before the stream would put the edge further on.
    ASSERT_TRUE(wait_until([&] { return sim.scans_sent() > 0; }, 3000ms));
    const double streamed_ms =
        1000.0 * (static_cast<double>(sim.scans_sent()) - 0.5) / sim_options("check").hz;
    ASSERT_TRUE(s.start(d, c));
    // The box (travel 600..1300 mm at 200 mm/s) passes between 3 s and 6.5 s of the stream.
    std::this_thread::sleep_for(4500ms);
    s.stop();
    ::testing::internal::GetCapturedStdout();
    const auto pts = s.snapshot();
    ASSERT_FALSE(pts.empty());
    double xmin = 1e9, xmax = -1e9, ymin = 1e9, zmin = 1e9, zmax = -1e9;
    for (const auto& p : pts) {
        xmin = std::min(xmin, p.x_mm);
        xmax = std::max(xmax, p.x_mm);
        ymin = std::min(ymin, p.y_mm);
        zmin = std::min(zmin, p.z_val);
        zmax = std::max(zmax, p.z_val);
        ASSERT_LT(p.y_mm, 1550);  // the floor never passes the region test
    }
    // The box is 1000 mm wide and its top lies 1600 - 1100 = 500 mm below the lidar.
    EXPECT_NEAR(xmin, -500, 10);
    EXPECT_NEAR(xmax, 500, 10);
    EXPECT_NEAR(ymin, 500, 5);
    // It enters 600 mm into the stream.
    EXPECT_NEAR(zmin, 600 - 0.2 * streamed_ms, 30) << streamed_ms << " ms streamed before";
    EXPECT_GT(zmax, zmin + 250);
}

// ---- Scans that never arrived or arrived twice ----------------------------------------------

struct StreamCase {
    const char* name;
    void (*shape)(nerio2sim::Options&);
    bool missing;     // scans_missing must be above 0 (otherwise exactly 0)
    bool duplicated;  // scans_duplicated must be above 0 (otherwise exactly 0)
};

const StreamCase STREAM_CASES[] = {
    {"Clean", [](nerio2sim::Options&) {}, false, false},
    // Bursts of 3 lost scans, from a fixed seed: the cloud has gaps the counters must show.
    {"LossBursts",
     [](nerio2sim::Options& o) {
         o.scene.effects.loss_prob = 0.1;
         o.scene.effects.loss_burst = 3;
     },
     true, false},
    // A pause of 600 ms after 20 scans whose scans are never sent (no watchdog runs here).
    {"Stall",
     [](nerio2sim::Options& o) {
         o.faults.stall_after_scans = 20;
         o.faults.stall_ms = 600;
     },
     true, false},
    {"RepeatedFrames", [](nerio2sim::Options& o) { o.faults.duplicate_every = 5; }, false, true},
};

class SessionStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SessionStream, LostAndRepeatedScansAreCountedAndRepeatsKeptOnce) {
    const StreamCase& sc = GetParam();
    nerio2sim::Options o = sim_options("empty");
    o.seed = 7;
    sc.shape(o);
    nerio2sim::Simulator sim(o);
    START_SIM(sim);
    nerio2::nerio2_driver d;
    const AppConfig c = sim_config(sim.port(), Region::with_floor);  // every scan gives points
    ASSERT_TRUE(quiet_connect(d, c));
    ScanSession s;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(s.start(d, c));
    std::this_thread::sleep_for(1500ms);
    s.stop();
    ::testing::internal::GetCapturedStdout();
    const SessionLosses l = s.losses();
    const auto pts = s.snapshot();
    d.nerio2_close();
    const uint64_t sent = sim.scans_sent(), lost = sim.scans_lost();
    sim.stop();

    ASSERT_GT(l.scans, 20u);
    EXPECT_EQ(l.scans_dropped + l.packets_discarded, 0u);
    if (sc.missing) {
        EXPECT_GT(l.scans_missing, 0u);
        EXPECT_LE(l.scans_missing, lost);  // never more than the simulator left out
    } else {
        EXPECT_EQ(l.scans_missing, 0u);
    }
    if (sc.duplicated) {
        EXPECT_GE(l.scans_duplicated, l.scans / 5 - 2);
        EXPECT_LE(l.scans_duplicated, l.scans / 5 + 1);
    } else {
        EXPECT_EQ(l.scans_duplicated, 0u);
    }
    EXPECT_EQ(l.any(), sc.missing || sc.duplicated);
    // Each scan once in the cloud: no more scans taken than the simulator made, and the cloud
    // holds the same floor line for each of them.
    EXPECT_LE(l.scans, sent);
    ASSERT_FALSE(pts.empty());
    EXPECT_EQ(pts.size() % l.scans, 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, SessionStream, ::testing::ValuesIn(STREAM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// While it runs, the collector tells the status page what it knows: lost scans as they go
// missing, and the point cap as soon as it is reached.
TEST(ScanSession, TellsTheRunningRequestWhatItsCollectionKnowsSoFar) {
    struct Case {
        const char* name;
        double loss_prob;
        int max_points;
    };
    const Case cases[] = {{"lost scans", 0.1, 100000000}, {"point cap", 0, 5000}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        nerio2sim::Options o = sim_options("empty");
        o.seed = 7;
        o.scene.effects.loss_prob = k.loss_prob;
        o.scene.effects.loss_burst = 3;
        nerio2sim::Simulator sim(o);
        START_SIM(sim);
        nerio2::nerio2_driver d;
        AppConfig c = sim_config(sim.port(), Region::with_floor);  // every scan gives points
        c.scan.max_points = k.max_points;
        ASSERT_TRUE(quiet_connect(d, c));
        ServiceState& st = service_state();
        st.reset_for_tests();
        st.begin_request("count", "so_far", 0);
        ScanSession s;
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(s.start(d, c));
        const bool told = wait_until(
            [&] {
                const RunningRequest r = st.snapshot().running;
                return r.collection_known &&
                       (r.collection.losses.scans_missing > 0 || r.collection.point_cap);
            },
            5000ms);
        const RunningRequest r = st.snapshot().running;
        const bool running = s.running();
        s.stop();
        ::testing::internal::GetCapturedStdout();
        st.reset_for_tests();
        ASSERT_TRUE(told);
        EXPECT_TRUE(running);
        EXPECT_GT(r.collection.collected_ms, 0);
        EXPECT_EQ(r.collection.radar_hz, c.radar.hz);
        EXPECT_GT(r.collection.losses.scans, 0u);
        EXPECT_EQ(r.collection.point_cap, k.max_points < 100000);
        EXPECT_EQ(r.collection.losses.scans_missing > 0, k.loss_prob > 0);
    }
}

// ---- Speed calibration ------------------------------------------------------------------------

class Calibration : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("acq_calibration_" + std::to_string(Clock::now().time_since_epoch().count()));
        fs::create_directories(dir_);
        path_ = (dir_ / "speed.txt").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static std::string text_of(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(Calibration, RampAtAKnownSpeedGivesALinearProfile) {
    // Top depth 100 mm plus the travelled distance, moving at 150 mm/s.
    nerio2sim::Options o;
    o.scene = nerio2sim::Scene{};
    o.scene.kind = "ramp";
    o.scene.floor_mm = 1600;
    o.scene.motion.speed_mm_s = 150;
    nerio2sim::Box b;
    b.x0 = -400;
    b.x1 = 400;
    b.t0 = -200;
    b.t1 = 1400;
    b.h = 1700;
    b.h_end = 100;
    o.scene.boxes.push_back(b);
    nerio2sim::Simulator sim(o);
    START_SIM(sim);
    nerio2::nerio2_driver d;
    AppConfig c = sim_config(sim.port());
    c.scan.z_speed_type = "configuration";
    c.scan.z_speed = 0;
    ASSERT_TRUE(quiet_connect(d, c));
    std::this_thread::sleep_for(300ms);  // a backlog to drain

    std::string err = "stale";
    ::testing::internal::CaptureStdout();
    const int n = collect_speed_profile_to(d, 2.0, err, path_, c);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_GT(n, 60) << err;  // about one sample per 20 ms scan
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.rfind("[ConfigureSpeed] 已丢弃积压扫描包 ", 0), 0u) << out;

    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    const std::string file = text.str();
    EXPECT_EQ(file.rfind("# speed.txt - ", 0), 0u);
    ::testing::internal::CaptureStdout();
    const auto rows = parse_speed_profile_text(file);
    ::testing::internal::GetCapturedStdout();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_LE(static_cast<int>(rows.size()), n);
    EXPECT_LT(rows.front().first, 100);
    EXPECT_GE(rows.back().first, 1900);

    // Least-squares line through the rows: the slope is the conveyor speed.
    double st = 0, sz = 0, stt = 0, stz = 0;
    for (const auto& [t, z] : rows) {
        st += t;
        sz += z;
        stt += t * t;
        stz += t * z;
    }
    const double m = static_cast<double>(rows.size());
    const double slope = (m * stz - st * sz) / (m * stt - st * st);
    const double icpt = (sz - slope * st) / m;
    EXPECT_NEAR(slope, 0.150, 0.005);  // mm per ms
    double worst = 0;
    for (const auto& [t, z] : rows) worst = std::max(worst, std::fabs(z - (icpt + slope * t)));
    // Rows are stamped when the calibration pulls a scan; on a loaded machine (the Windows tests
    // run under an emulator, all at once) a pull can come 100 ms late, 15 mm at this speed.
    EXPECT_LT(worst, 15.0);
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_GE(rows[i].second, rows[i - 1].second - 5.0);

    // Loaded as the profile: in "configuration" mode z now follows it.
    EXPECT_TRUE(speed_profile_loaded());
    EXPECT_NEAR(speed_profile_avg_velocity_mm_s(), 150, 8);
    EXPECT_NEAR(z_for_elapsed(1000, c), icpt + slope * 1000, 6);
}

TEST_F(Calibration, NothingReceivedIsAnErrorAndKeepsTheProfile) {
    std::ofstream(path_) << "0 0\n1000 100\n";
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(load_speed_profile(path_, AppConfig{}));
    nerio2::nerio2_driver never_opened;
    std::string err;
    const auto t0 = Clock::now();
    EXPECT_EQ(collect_speed_profile_to(never_opened, 0.5, err, path_, AppConfig{}), -1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_GE(ms_between(t0, Clock::now()), 500);
    EXPECT_EQ(err, "采集样本过少(未收到有效雷达帧)");
    EXPECT_TRUE(speed_profile_loaded());
    EXPECT_DOUBLE_EQ(speed_profile_avg_velocity_mm_s(), 100);
}

TEST_F(Calibration, PointsOutsideTheRegionGiveNoSamples) {
    nerio2sim::Simulator sim(sim_options("empty"));  // floor only, dropped by the region
    START_SIM(sim);
    nerio2::nerio2_driver d;
    const AppConfig c = sim_config(sim.port());
    ASSERT_TRUE(quiet_connect(d, c));
    std::string err;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(collect_speed_profile_to(d, 0.5, err, path_, c), -1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "采集样本过少(未收到有效雷达帧)");
    EXPECT_FALSE(fs::exists(path_));
}

// A stop request ends a long calibration at once; nothing is written and the old profile stays.
TEST_F(Calibration, CancelEndsALongCalibrationAndKeepsTheFile) {
    nerio2sim::Simulator sim(sim_options("check"));
    START_SIM(sim);
    nerio2::nerio2_driver d;
    const AppConfig c = sim_config(sim.port(), Region::whole_view);
    ASSERT_TRUE(quiet_connect(d, c));
    std::ofstream(path_, std::ios::binary) << "0 0\n1000 100\n";
    std::atomic<bool> cancel{false};
    std::string err;
    int rows = 0;
    std::atomic<bool> done{false};
    ::testing::internal::CaptureStdout();
    std::thread t([&] {
        rows = collect_speed_profile_to(d, 600, err, path_, c, &cancel);
        done = true;
    });
    std::this_thread::sleep_for(800ms);  // samples are being taken
    EXPECT_FALSE(done);
    cancel = true;
    const auto t0 = Clock::now();
    while (!done && ms_between(t0, Clock::now()) < 60000) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done) << "the calibration did not notice the stop";
    t.join();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rows, -1);
    EXPECT_EQ(err, SPEED_CALIBRATION_CANCELLED);
    EXPECT_EQ(text_of(path_), "0 0\n1000 100\n");
    EXPECT_FALSE(fs::exists(path_ + SPEED_PROFILE_TMP_SUFFIX));
}

// The new profile replaces the old file whole: written beside it first, so when that cannot be
// done the old file stays untouched (a write in place would have cut it).
TEST_F(Calibration, ProfileReplacesTheFileWhole) {
    nerio2sim::Simulator sim(sim_options("check"));
    START_SIM(sim);
    nerio2::nerio2_driver d;
    const AppConfig c = sim_config(sim.port(), Region::whole_view);
    ASSERT_TRUE(quiet_connect(d, c));
    const std::string old_text = "# old\n0 0\n1000 100\n";
    std::ofstream(path_, std::ios::binary) << old_text;
    std::string err;
    ::testing::internal::CaptureStdout();
    fs::create_directories(path_ + SPEED_PROFILE_TMP_SUFFIX);  // the side file cannot be made
    EXPECT_EQ(collect_speed_profile_to(d, 0.3, err, path_, c), -1);
    EXPECT_EQ(err, "无法写入 " + path_);
    EXPECT_EQ(text_of(path_), old_text);
    fs::remove(path_ + SPEED_PROFILE_TMP_SUFFIX);
    const int rows = collect_speed_profile_to(d, 0.3, err, path_, c);
    ::testing::internal::GetCapturedStdout();
    ASSERT_GT(rows, 2) << err;
    const std::string now = text_of(path_);
    EXPECT_EQ(now.rfind("# speed.txt - ", 0), 0u) << now;
    EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), rows + 3);
    EXPECT_FALSE(fs::exists(path_ + SPEED_PROFILE_TMP_SUFFIX));
}

TEST_F(Calibration, UnwritableFileIsReportedWithItsPath) {
    nerio2sim::Simulator sim(sim_options("check"));
    START_SIM(sim);
    nerio2::nerio2_driver d;
    const AppConfig c = sim_config(sim.port(), Region::whole_view);
    ASSERT_TRUE(quiet_connect(d, c));
    const std::string bad = (dir_ / "no_such_dir" / "speed.txt").string();
    std::string err;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(collect_speed_profile_to(d, 0.3, err, bad, c), -1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "无法写入 " + bad);
}

}  // namespace
