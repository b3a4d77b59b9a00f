// The watchdog against the simulated lidar in this process: a dropped connection, a refused
// reopen, a stalled stream, and collection and calibration carried across a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lidar_utils.h"
#include "lidar_watchdog.h"
#include "nerio2_driver.h"
#include "nerio2_sim/simulator.h"
#include "platform/net.h"
#include "sim_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using sim_support::quiet_connect;
using sim_support::Region;
using sim_support::sim_config;
using sim_support::sim_options;
using sim_support::TempDir;
using sim_support::wait_until;

// The watchdog's lines, collected from its thread.
struct Lines {
    std::mutex mtx;
    std::vector<std::string> all;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& l) {
            std::lock_guard<std::mutex> lk(mtx);
            all.push_back(l);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lk(mtx);
        return all;
    }
    size_t count_prefix(const std::string& p) {
        const auto v = get();
        return static_cast<size_t>(std::count_if(
            v.begin(), v.end(), [&](const std::string& l) { return l.rfind(p, 0) == 0; }));
    }
};

WatchdogTiming quick_timing(Lines& lines) {
    WatchdogTiming t;
    t.backoff_ms = {50, 100, 200};
    t.poll_ms = 20;
    t.say = lines.sink();
    return t;
}

// The driver quietly connected to the lidar on `port` and a watchdog over it, not started yet,
// that says its lines into `lines`. A negative stall time-out keeps the configuration's own.
struct WatchedLink {
    explicit WatchedLink(uint16_t port, int stall_timeout_ms = -1)
        : c(sim_config(port, Region::with_floor)) {
        if (stall_timeout_ms >= 0) c.radar.stall_timeout_ms = stall_timeout_ms;
        connected = quiet_connect(d, c);
        wd.emplace(d, c, quick_timing(lines));
    }
    AppConfig c;
    nerio2::nerio2_driver d;
    bool connected = false;
    Lines lines;
    std::optional<LidarWatchdog> wd;
};

// ---- a dropped connection ----------------------------------------------------------------------

TEST(Reconnect, DroppedConnectionIsReopenedWithTheOpeningSequence) {
    auto o = sim_options();
    o.faults.close_after_scans = 25;
    nerio2sim::Simulator sim(o);
    START_SIM(sim);
    WatchedLink watched(sim.port());
    ASSERT_TRUE(watched.connected);

    ASSERT_TRUE(watched.wd->start());
    ASSERT_TRUE(wait_until([&] { return watched.wd->reconnects() >= 1; }, 10s));
    // The new connection streams again.
    ASSERT_TRUE(wait_until([&] { return sim.scans_sent() > 25; }, 5s));
    watched.wd->stop();

    EXPECT_GE(sim.connections(), 2u);
    const auto got = watched.lines.get();
    const std::string where = "127.0.0.1:" + std::to_string(sim.port());
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], "[连接] 雷达连接已断开，准备重连 " + where);
    EXPECT_EQ(got[1], "[连接] 第1次重连雷达 " + where + " ...");
    EXPECT_EQ(got[2], "[连接] 雷达重连成功(第1次尝试)");

    // The second connection got the same filters and data enable as the first.
    const auto cmds = sim.commands();
    const size_t enables = static_cast<size_t>(
        std::count_if(cmds.begin(), cmds.end(), [](const nerio2sim::CommandRecord& r) {
            return r.code == nerio2sim::CMD_ENABLE_DATA && r.arg == 1 && r.applied;
        }));
    EXPECT_GE(enables, 2u);
    watched.d.nerio2_close();
}

// ---- refused attempts, then the lidar is back ---------------------------------------------------

TEST(Reconnect, RefusedAttemptsBackOffUntilTheLidarIsBack) {
    auto first = std::make_unique<nerio2sim::Simulator>(sim_options());
    START_SIM(*first);
    const uint16_t port = first->port();
    WatchedLink watched(port);
    ASSERT_TRUE(watched.connected);

    ASSERT_TRUE(watched.wd->start());
    const auto t_down = Clock::now();
    first.reset();  // the lidar goes away; nothing listens on its port any more

    ASSERT_TRUE(
        wait_until([&] { return watched.lines.count_prefix("[连接] 第3次重连") == 1; }, 10s));
    EXPECT_TRUE(watched.wd->reconnecting());
    EXPECT_EQ(watched.wd->reconnects(), 0u);
    // Three pauses of at least 50, 100 and 200 ms came before the third attempt.
    EXPECT_GE(Clock::now() - t_down, 350ms);

    auto o = sim_options();
    o.port = port;
    nerio2sim::Simulator back(o);
    START_SIM(back);
    ASSERT_TRUE(wait_until([&] { return watched.wd->reconnects() == 1; }, 10s));
    EXPECT_FALSE(watched.wd->reconnecting());
    ASSERT_TRUE(wait_until([&] { return back.scans_sent() > 5; }, 5s));
    watched.wd->stop();

    const auto got = watched.lines.get();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().rfind("[连接] 雷达连接已断开", 0), 0u);
    EXPECT_EQ(got.back().rfind("[连接] 雷达重连成功(第", 0), 0u);
    // One line per attempt, one for the loss and one for the success.
    EXPECT_EQ(watched.lines.count_prefix("[连接] 第"), got.size() - 2);
    watched.d.nerio2_close();
}

// ---- a lidar that takes the connection but sends nothing ----------------------------------------

// A reopen counts only when scans arrive again: against a peer that accepts and stays silent the
// attempts go on with growing pauses, each saying so, until a real lidar is back.
TEST(Reconnect, SilentPeerIsNoSuccessAndTheBackoffGrows) {
    auto first = std::make_unique<nerio2sim::Simulator>(sim_options());
    START_SIM(*first);
    const uint16_t port = first->port();
    WatchedLink watched(port, 150);
    ASSERT_TRUE(watched.connected);

    ASSERT_TRUE(watched.wd->start());
    first.reset();
    auto so = sim_options();
    so.port = port;
    so.faults.silent = true;
    auto silent = std::make_unique<nerio2sim::Simulator>(so);
    START_SIM(*silent);

    const std::string silent_line = "[连接] 雷达已连接但无数据(150 ms 内未收到扫描)，第";
    ASSERT_TRUE(wait_until([&] { return watched.lines.count_prefix(silent_line) >= 3; }, 20s))
        << ::testing::PrintToString(watched.lines.get());
    EXPECT_EQ(watched.wd->reconnects(), 0u);
    EXPECT_TRUE(watched.wd->reconnecting());
    EXPECT_EQ(watched.lines.count_prefix("[连接] 雷达重连成功"), 0u);
    EXPECT_GE(silent->connections(), 3u);
    // Attempts 1, 2, 3 were each followed by their own line (the back-off index grew).
    for (int k = 1; k <= 3; ++k)
        EXPECT_EQ(watched.lines.count_prefix(silent_line + std::to_string(k) + "次重连未成功"), 1u)
            << k;

    silent.reset();
    auto o = sim_options();
    o.port = port;
    nerio2sim::Simulator back(o);
    START_SIM(back);
    ASSERT_TRUE(wait_until([&] { return watched.wd->reconnects() == 1; }, 20s))
        << ::testing::PrintToString(watched.lines.get());
    EXPECT_FALSE(watched.wd->reconnecting());
    watched.wd->stop();
    EXPECT_EQ(watched.lines.get().back().rfind("[连接] 雷达重连成功(第", 0), 0u);
    watched.d.nerio2_close();
}

// ---- a stall on an open connection --------------------------------------------------------------

TEST(Reconnect, StalledStreamIsReopened) {
    auto o = sim_options();
    o.faults.stall_after_scans = 10;
    o.faults.stall_ms = 3000;
    nerio2sim::Simulator sim(o);
    START_SIM(sim);
    WatchedLink watched(sim.port(), 300);
    ASSERT_TRUE(watched.connected);

    const auto t0 = Clock::now();
    ASSERT_TRUE(watched.wd->start());
    ASSERT_TRUE(
        wait_until([&] { return watched.lines.count_prefix("[连接] 第1次重连") == 1; }, 10s));
    EXPECT_LT(Clock::now() - t0, 3000ms) << "reopened only after the stall ended by itself";
    // The simulator serves the new connection once its pause is over; only the scans that then
    // arrive make the reopen a success.
    ASSERT_TRUE(wait_until([&] { return watched.wd->reconnects() == 1; }, 15s));
    EXPECT_TRUE(wait_until([&] { return sim.connections() >= 2; }, 5s));
    watched.wd->stop();
    EXPECT_EQ(
        watched.lines.get().front(),
        "[连接] 雷达超过 300 ms 未发送数据，准备重连 127.0.0.1:" + std::to_string(sim.port()));
    watched.d.nerio2_close();
}

// A peer that keeps the connection busy with PTP reports but sends no scan is a stall.
TEST(Reconnect, StreamOfOnlyPtpReportsIsAStall) {
    auto o = sim_options();
    o.ptp = true;
    o.faults.ptp_only_after_scans = 10;
    nerio2sim::Simulator sim(o);
    START_SIM(sim);
    WatchedLink watched(sim.port(), 300);
    ASSERT_TRUE(watched.connected);

    const LinkEventCounts before = link_event_counts();
    ASSERT_TRUE(watched.wd->start());
    ASSERT_TRUE(wait_until([&] { return watched.wd->reconnects() >= 1; }, 10s));
    watched.wd->stop();
    EXPECT_GT(watched.d.get_counters().ptp_received, 0u) << "the reports did arrive";
    ASSERT_FALSE(watched.lines.get().empty());
    EXPECT_EQ(
        watched.lines.get().front(),
        "[连接] 雷达超过 300 ms 未发送数据，准备重连 127.0.0.1:" + std::to_string(sim.port()));
    const LinkEventCounts after = link_event_counts();
    EXPECT_GE(after.stalls - before.stalls, 1u);
    EXPECT_GE(after.reconnects - before.reconnects, 1u);
    watched.d.nerio2_close();
}

TEST(Reconnect, ZeroStallTimeoutWatchesOnlyTheConnection) {
    auto o = sim_options();
    o.faults.stall_after_scans = 5;
    o.faults.stall_ms = 1500;
    nerio2sim::Simulator sim(o);
    START_SIM(sim);
    WatchedLink watched(sim.port(), 0);
    ASSERT_TRUE(watched.connected);
    ASSERT_TRUE(watched.wd->start());
    // Past the stall: the stream resumed on the first connection.
    ASSERT_TRUE(wait_until([&] { return sim.scans_sent() > 10; }, 5s));
    watched.wd->stop();
    EXPECT_EQ(watched.wd->reconnects(), 0u);
    EXPECT_EQ(sim.connections(), 1u);
    EXPECT_TRUE(watched.lines.get().empty());
    watched.d.nerio2_close();
}

// ---- a request carried across a drop ------------------------------------------------------------

TEST(Reconnect, ScanSessionCollectsOnTheNewConnection) {
    auto o = sim_options();
    o.faults.close_after_scans = 40;
    nerio2sim::Simulator sim(o);
    START_SIM(sim);
    WatchedLink watched(sim.port());
    ASSERT_TRUE(watched.connected);
    ASSERT_TRUE(watched.wd->start());

    ScanSession session;
    ASSERT_TRUE(session.start(watched.d, watched.c));
    ASSERT_TRUE(wait_until([&] { return watched.wd->reconnects() >= 1; }, 10s));
    const size_t at_reopen = session.snapshot().size();
    const uint64_t sent_at_reopen = sim.scans_sent();
    ASSERT_TRUE(wait_until([&] { return sim.scans_sent() >= sent_at_reopen + 20; }, 5s));
    ASSERT_TRUE(wait_until([&] { return session.snapshot().size() > at_reopen; }, 2s));
    const auto t_stop = Clock::now();
    session.stop();
    EXPECT_LT(Clock::now() - t_stop, 5s);
    watched.wd->stop();

    // The request learns that its cloud went through a drop.
    const SessionLosses lost = session.losses();
    EXPECT_GE(lost.disconnects, 1u);
    EXPECT_GE(lost.reconnects, 1u);
    EXPECT_TRUE(lost.any());
    EXPECT_GT(lost.scans, 20u);

    // z keeps counting through the gap, so the points after the reopen lie further along.
    const auto pts = session.snapshot();
    ASSERT_GT(pts.size(), at_reopen);
    EXPECT_GT(pts.back().z_val, pts[at_reopen > 0 ? at_reopen - 1 : 0].z_val);
    EXPECT_TRUE(
        std::is_sorted(pts.begin(), pts.end(),
                       [](const CountPoint& a, const CountPoint& b) { return a.z_val < b.z_val; }));
    session.reset();
    EXPECT_FALSE(session.losses().any());
    watched.d.nerio2_close();
}

TEST(Reconnect, CalibrationSurvivesADrop) {
    auto o = sim_options();
    o.faults.close_after_scans = 30;
    nerio2sim::Simulator sim(o);
    START_SIM(sim);
    WatchedLink watched(sim.port());
    ASSERT_TRUE(watched.connected);
    ASSERT_TRUE(watched.wd->start());

    const TempDir dir("nerio2_reconnect_calib");
    const std::string path = (dir.path / "speed.txt").string();
    std::string err;
    const int rows = collect_speed_profile_to(watched.d, 1.5, err, path, watched.c);
    watched.wd->stop();
    EXPECT_GE(watched.wd->reconnects(), 1u);
    // More rows than the first connection alone could give.
    EXPECT_GT(rows, 30) << err;
    watched.d.nerio2_close();
}

}  // namespace
