// Recording a simulated session through the service's scan session, and replaying it with the
// simulator: the replayed cloud must be the original one, point for point and in packet order.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lidar_utils.h"
#include "nerio2_driver.h"
#include "nerio2_sim/recording.h"
#include "nerio2_sim/simulator.h"
#include "sim_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using sim_support::Region;
using sim_support::sim_config;
using sim_support::TempDir;
using sim_support::wait_until;

// Used as the simulator's scan limit, as the frame count each collection waits for and as the
// number of items the recording must replay as. If the simulator stopped below the awaited count,
// collect_stream would sit out its 20 s limit and fail.
constexpr uint64_t SCANS = 60;

// Opens the lidar with its filters but leaves the data stream off, so that the collection sees
// the stream from its first byte.
bool open_without_data(nerio2::nerio2_driver& d, const AppConfig& c) {
    d.set_conn_protocol(nerio2::TCP);
    d.set_unlock_key(c.radar.unlock_key);
    if (!d.nerio2_open(c.radar.ip, c.radar.port, OPEN_TIMEOUT_MS)) return false;
    d.enable_tail_filter(static_cast<uint16_t>(c.radar.tail_filter));
    d.enable_front_filter(static_cast<uint16_t>(c.radar.front_filter));
    d.enable_far_hr_filter(static_cast<uint16_t>(c.radar.far_hr_filter));
    d.enable_near_hr(c.radar.near_hr_filter);
    return true;
}

// One collection of the whole stream the simulator sends (it ends after `frames` frames).
std::vector<CountPoint> collect_stream(nerio2sim::Simulator& sim, uint64_t frames,
                                       ScanSession& session, const AppConfig& c) {
    nerio2::nerio2_driver d;
    EXPECT_TRUE(open_without_data(d, c));
    EXPECT_TRUE(session.start(d, c));
    std::this_thread::sleep_for(200ms);  // past the collector's drain of an empty queue
    EXPECT_TRUE(d.enable_data(true));
    EXPECT_TRUE(wait_until([&] { return sim.scans_sent() >= frames; }, 20s));
    // Until the last packet has been pulled.
    size_t last = 0;
    // scans_sent only tells what the simulator has sent, so points may still be arriving. Six
    // polls in a row with an unchanged cloud size, about 300 ms, end the loop, and any growth sets
    // the run back to 0.
    for (int quiet = 0; quiet < 6;) {
        std::this_thread::sleep_for(50ms);
        const size_t n = session.snapshot().size();
        quiet = n == last ? quiet + 1 : 0;
        last = n;
    }
    session.stop();
    d.nerio2_close();
    return session.snapshot();
}

// The size check is fatal and returns from this helper, so b[i] stays in range below. Mismatches
// are counted instead of reported one by one, so a shifted cloud gives two numbers and not
// thousands of messages. x and y must be equal to the bit, while z gets a tolerance.
void expect_same_cloud(const std::vector<CountPoint>& a, const std::vector<CountPoint>& b,
                       double z_tol) {
    ASSERT_EQ(a.size(), b.size());
    size_t bad_xy = 0, bad_z = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].x_mm != b[i].x_mm || a[i].y_mm != b[i].y_mm) ++bad_xy;
        if (std::fabs(a[i].z_val - b[i].z_val) > z_tol) ++bad_z;
    }
    EXPECT_EQ(bad_xy, 0u);
    EXPECT_EQ(bad_z, 0u);
}

TEST(RecordReplay, ReplayedCloudEqualsTheRecordedOne) {
    TempDir dir("nerio2_record_replay");
    nerio2sim::Options o;
    o.scene = *nerio2sim::preset("partial-stack");
    o.max_scans = SCANS;
    nerio2sim::Simulator live(o);
    std::string err;
    ASSERT_TRUE(live.start(&err)) << err;
    AppConfig c = sim_config(live.port(), Region::with_floor);
    c.scan.record = true;

    ScanSession original;
    const auto cloud = collect_stream(live, SCANS, original, c);
    // More than 60 * 100 = 6000 points are required, since two empty clouds would also compare as
    // equal.
    ASSERT_GT(cloud.size(), SCANS * 100);
    ASSERT_TRUE(original.save_recording(dir.path.string()));
    const fs::path file = dir.path / RECORDING_FILE_NAME;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_FALSE(original.save_recording(dir.path.string()));  // kept once

    nerio2sim::Recording rec;
    ASSERT_TRUE(nerio2sim::read_recording(file.string(), rec, &err)) << err;
    EXPECT_FALSE(rec.udp);
    EXPECT_FALSE(rec.truncated);
    // One replay item per recorded scan, however the bytes were split into chunks when they were
    // received.
    ASSERT_EQ(nerio2sim::replay_items(rec).size(), SCANS);

    // The same file is replayed at both speeds. At the recorded pace z may differ by up to 60, and
    // the 1e9 used for the fast run is too large to fail, so there only x, y and the order are
    // compared.
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "recorded pace");
        nerio2sim::Options r;
        r.replay = file.string();
        r.fast = fast;
        nerio2sim::Simulator replay(r);
        ASSERT_TRUE(replay.start(&err)) << err;
        AppConfig rc = sim_config(replay.port(), Region::with_floor);
        ScanSession again;
        const auto replayed = collect_stream(replay, SCANS, again, rc);
        // Paced, the travel axis matches within the timing jitter; fast, only the points do.
        expect_same_cloud(cloud, replayed, fast ? 1e9 : 60.0);
        EXPECT_FALSE(again.save_recording(dir.path.string()));  // recording was off
    }
}

TEST(RecordReplay, RecorderFileReadsBackWithTheSimulatorReader) {
    TempDir dir("nerio2_record_format");
    const std::string path = (dir.path / "r.n2rec").string();
    RawRecorder w;
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(w.open(path, true));
    // Taken after open, so a chunk stamped t + 1500us lies at least 1500 us after the recording's
    // start. That is why the check on the first offset below has a lower bound only.
    const auto t = Clock::now();
    w.write("abc", 3, t + 1500us);
    w.write("", 0, t + 1600us);  // nothing to keep
    w.write("defg", 4, t + 20ms);
    EXPECT_EQ(w.chunks(), 2u);
    ASSERT_TRUE(w.close());

    nerio2sim::Recording rec;
    std::string err;
    ASSERT_TRUE(nerio2sim::read_recording(path, rec, &err)) << err;
    EXPECT_EQ(rec.version, 1);
    EXPECT_TRUE(rec.udp);
    const auto start =
        std::chrono::system_clock::time_point(std::chrono::microseconds(rec.start_unix_us));
    // The absolute difference is needed because the start is kept in whole microseconds and may
    // round down to just before `before`.
    EXPECT_LE(std::chrono::abs(start - before), 5s);
    ASSERT_EQ(rec.chunks.size(), 2u);
    EXPECT_EQ(rec.chunks[0].bytes, "abc");
    EXPECT_EQ(rec.chunks[1].bytes, "defg");
    EXPECT_GE(rec.chunks[0].t_us, 1500u);
    // The start time cancels out in the difference: 20000 - 1500 = 18500 us, and the bound of
    // 18000 leaves 500 us for rounding.
    EXPECT_GE(rec.chunks[1].t_us - rec.chunks[0].t_us, 18000u);
    // Ties the writer's header to the size the reader expects, so a change on one side alone fails
    // here.
    EXPECT_EQ(n2rec::encode_header(false, 0).size(), nerio2sim::RECORDING_HEADER_SIZE);
}

TEST(RecordReplay, ReplayRefusesAMismatchedOrDamagedFile) {
    TempDir dir("nerio2_record_bad");
    const std::string path = (dir.path / "u.n2rec").string();
    {
        // The recorder has its own scope and is closed before the simulator opens the file. The
        // file is marked as UDP and holds no chunks, and the expected message must name the
        // transport.
        RawRecorder w;
        ASSERT_TRUE(w.open(path, true));
        ASSERT_TRUE(w.close());
    }
    std::string err;
    nerio2sim::Options tcp;
    tcp.replay = path;
    nerio2sim::Simulator a(tcp);
    EXPECT_FALSE(a.start(&err));
    EXPECT_NE(err.find("UDP"), std::string::npos) << err;

    nerio2sim::Options missing;
    missing.replay = (dir.path / "none.n2rec").string();
    nerio2sim::Simulator b(missing);
    EXPECT_FALSE(b.start(&err));
    EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
}

}  // namespace
