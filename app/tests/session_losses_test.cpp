// The loss line of a task's log.txt and the console warning that follows a lossy request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session_losses.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

SessionLosses some_losses() {
    SessionLosses l;
    l.scans = 290;
    l.scans_dropped = 3;
    l.packets_discarded = 7;
    l.disconnects = 1;
    l.stalls = 2;
    l.reconnects = 3;
    l.scans_missing = 4;
    l.scans_duplicated = 5;
    return l;
}

TEST(SessionLosses, AnyLossButTheScanCountMakesItLossy) {
    SessionLosses l;
    l.scans = 500;
    EXPECT_FALSE(l.any());
    for (uint64_t SessionLosses::*f :
         {&SessionLosses::scans_dropped, &SessionLosses::packets_discarded,
          &SessionLosses::disconnects, &SessionLosses::stalls, &SessionLosses::reconnects,
          &SessionLosses::scans_missing, &SessionLosses::scans_duplicated}) {
        SessionLosses one;
        one.*f = 1;
        EXPECT_TRUE(one.any());
    }
}

TEST(SessionLosses, LogAndConsoleTexts) {
    EXPECT_EQ(losses_log_line(some_losses()),
              "[lidar] 采集扫描包=290, 队列丢弃扫描=3, 损坏丢弃数据包=7, 断线=1, 停顿=2, 重连=3, "
              "缺失扫描=4, 重复扫描=5\n");
    EXPECT_EQ(losses_console_line("[TCP] ", some_losses()),
              "[TCP] 注意: 本次采集有数据丢失: 队列丢弃扫描=3, 损坏丢弃数据包=7, 断线=1, 停顿=2, "
              "重连=3, 缺失扫描=4, 重复扫描=5");
}

TEST(SessionLosses, AppendsToAnExistingLogOnly) {
    const fs::path dir = fs::temp_directory_path() / "nerio2_session_losses_test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // No log.txt (log.enable off): nothing is created.
    EXPECT_TRUE(append_losses_to_log(dir.string(), some_losses()));
    EXPECT_FALSE(fs::exists(dir / "log.txt"));

    const std::string body = "==============================\n[count] 计数结果: 29\n";
    {
        std::ofstream f(dir / "log.txt", std::ios::binary);
        f << body;
    }
    EXPECT_TRUE(append_losses_to_log(dir.string(), some_losses()));
    EXPECT_EQ(test_support::read_file(dir / "log.txt"), body + losses_log_line(some_losses()));
    fs::remove_all(dir);
}

// One scan as the collector takes it: its number, time stamp, contents and arrival (ms).
struct Seen {
    uint32_t number;
    uint64_t stamp;
    uint64_t fingerprint;
    double t_ms;
};

struct SequenceCase {
    const char* name;
    double hz;
    std::vector<Seen> scans;
    double end_ms;
    uint64_t missing;
    uint64_t duplicated;
    size_t kept;  // scans take() keeps for the cloud
};

// Scans numbered from `first` at 50 Hz, each with its own stamp and contents.
std::vector<Seen> run(uint32_t first, size_t n, double t0 = 10) {
    std::vector<Seen> v;
    for (size_t i = 0; i < n; ++i)
        v.push_back({first + static_cast<uint32_t>(i), 1000 + 20 * i, 7 + i, t0 + 20.0 * i});
    return v;
}
std::vector<Seen> joined(std::vector<Seen> a, const std::vector<Seen>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<Seen> with_repeats(std::vector<Seen> v, size_t every) {
    std::vector<Seen> out;
    for (size_t i = 0; i < v.size(); ++i) {
        out.push_back(v[i]);
        if ((i + 1) % every == 0) out.push_back(v[i]);
    }
    return out;
}
std::vector<Seen> unnumbered(std::vector<Seen> v) {
    for (auto& s : v) s.number = 0;
    return v;
}

const SequenceCase SEQUENCE_CASES[] = {
    {"Clean", 50, run(0, 100), 2000, 0, 0, 100},
    // Two bursts of 3 and 5 lost scans: the numbers jump, the arrival times with them.
    {"Bursts", 50, joined(joined(run(0, 40), run(43, 30, 870)), run(78, 20, 1570)), 2000, 8, 0, 90},
    // The last 40 scans never came: the numbers cannot tell, the time after the last one can
    // (810 ms of silence, 25 scans beyond the slack).
    {"TailCutOff", 50, run(0, 60), 2000, 25, 0, 60},
    {"NothingAtTheStart", 50, run(0, 60, 810), 2000, 25, 0, 60},
    // Every 4th frame twice: repeats are counted and kept out of the cloud.
    {"Repeats", 50, with_repeats(run(0, 100), 4), 2000, 0, 25, 100},
    // Same number and stamp but other contents is not a repeat.
    {"SameNumberOtherPoints", 50, {{5, 100, 1, 10}, {5, 100, 2, 30}, {6, 120, 3, 50}}, 60, 0, 0, 3},
    // A new connection numbers from 0 again: no loss from the jump.
    {"NumbersRestart", 50, joined(run(5000, 50), run(0, 50, 1010)), 2000, 0, 0, 100},
    // The 16-bit numbers of the message protocol wrap.
    {"WrapAt16Bits", 50, joined(run(65530, 6), run(1, 94, 130)), 2000, 1, 0, 100},
    // Without usable numbers the scan rate alone tells: 70 of 100 scans, 83 due beyond the
    // slack.
    {"UnnumberedShort", 50, unnumbered(run(0, 70)), 2000, 13, 0, 70},
    {"UnnumberedComplete", 50, unnumbered(run(0, 99)), 2000, 0, 0, 99},
    // radar.hz 0 (unknown): only the numbers count.
    {"NoRate", 0, run(0, 60), 2000, 0, 0, 60},
    {"NoScans", 50, {}, 1000, 34, 0, 0},
};

class ScanSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(ScanSequence, CountsMissingAndRepeatedScans) {
    const SequenceCase& c = GetParam();
    ScanSequenceCheck check(c.hz);
    size_t kept = 0;
    for (const Seen& s : c.scans) kept += check.take(s.number, s.stamp, s.fingerprint, s.t_ms);
    EXPECT_EQ(check.missing(c.end_ms), c.missing);
    EXPECT_EQ(check.duplicated(), c.duplicated);
    EXPECT_EQ(kept, c.kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanSequence, ::testing::ValuesIn(SEQUENCE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScanFingerprint, DiffersWithTheBytes) {
    const uint16_t a[3] = {1, 2, 3};
    const uint16_t b[3] = {1, 2, 4};
    EXPECT_EQ(scan_fingerprint(a, sizeof a), scan_fingerprint(a, sizeof a));
    EXPECT_NE(scan_fingerprint(a, sizeof a), scan_fingerprint(b, sizeof b));
    EXPECT_NE(scan_fingerprint(a, 4), scan_fingerprint(a, 6));
}

}  // namespace
