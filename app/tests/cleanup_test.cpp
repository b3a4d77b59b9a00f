/*
 * Tests the daily cleanup in two layers: the calculation of the next run time, then the background
 * schedule itself. The schedule runs with hooks in place of the clock, the cleanup pass and, in
 * one test, the wait, so no real cleaning time has to arrive. Its messages are caught by
 * redirecting std::cout, which is why each test stops the schedule before reading them.
 */
#include "cleanup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>

#include "config.h"
#include "test_support.h"

namespace {

using test_support::Capture;
using test_support::local_time_of;

using namespace std::chrono_literals;

struct PlanCase {
    int h, m, s;  // current local time on 2024-01-31
    long long wait;
};

class Plan : public ::testing::TestWithParam<PlanCase> {};

// Exactly 01:00:00 plans the next day, 86400 s ahead, not a wait of zero. From 23:59:59 the wait
// is 1 + 3600 = 3601 s and crosses from January into February.
TEST_P(Plan, NextRunAtCleanTime) {
    const PlanCase& c = GetParam();
    const std::time_t now = local_time_of(2024, 1, 31, c.h, c.m, c.s);
    EXPECT_EQ(static_cast<long long>(next_cleanup_time(now, 1, 0, 0) - now), c.wait);
}

INSTANTIATE_TEST_SUITE_P(Cases, Plan,
                         ::testing::Values(PlanCase{0, 59, 30, 30}, PlanCase{1, 0, 0, 86400},
                                           PlanCase{1, 0, 1, 86399}, PlanCase{0, 0, 0, 3600},
                                           PlanCase{23, 59, 59, 3601}),
                         [](const auto& i) {
                             const auto& c = i.param;
                             return test_support::case_name(i.index, "at " + std::to_string(c.h) +
                                                                         " " + std::to_string(c.m) +
                                                                         " " + std::to_string(c.s));
                         });

// Captures standard output and restores the configuration in force.
class Schedule : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = *config_snapshot();
        old_ = std::cout.rdbuf(out_.rdbuf());
    }
    void TearDown() override {
        // The schedule stops first, even if a test ended early, because its thread may still
        // print. std::cout must get its old buffer back before out_ is destroyed with the fixture.
        stop_daily_cleanup();
        std::cout.rdbuf(old_);
        publish_config(saved_);
    }
    // Read only after the thread was joined.
    std::string output() const { return out_.str(); }
    AppConfig saved_;
    std::ostringstream out_;
    std::streambuf* old_ = nullptr;
};

TEST_F(Schedule, RunsPassesAtThePlannedTimes) {
    // Atomic because the hooks also run on the schedule's thread while the test reads the values.
    std::atomic<int> passes{0};
    std::atomic<long long> last_wait{-1};
    CleanupHooks hooks;
    hooks.now = [] { return local_time_of(2024, 1, 31, 0, 59, 30); };
    hooks.pass = [&] { ++passes; };
    // The clock stands still at 00:59:30, so each planned wait is 30 s. The hook records that
    // figure and returns 5 ms to wait instead, which makes passes follow quickly.
    hooks.wait_for = [&](long long seconds) {
        last_wait = seconds;
        return std::chrono::milliseconds(5);
    };
    start_daily_cleanup(hooks);
    EXPECT_GE(passes.load(), 1);  // the first pass runs before start returns
    // Bounds the polling on a slow machine; normally the loop ends as soon as four passes are
    // seen.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (passes.load() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    stop_daily_cleanup();
    EXPECT_GE(passes.load(), 4);
    EXPECT_EQ(last_wait.load(), 30);
    const std::string text = output();
    // Only the beginning is compared, since later waits may add more lines. Thirty seconds show as
    // 0 whole minutes.
    EXPECT_EQ(text.rfind("[清理] 下次定时清理: 每天 01:00:00 (等待 0 分钟)\n", 0), 0u) << text;
}

TEST_F(Schedule, ReadsTheCleanTimeOfTheConfigurationInForce) {
    AppConfig c = saved_;
    c.log.clean_hour = 3;
    c.log.clean_minute = 5;
    c.log.clean_sec = 7;
    // Published before the start, so the first plan already uses 03:05:07. TearDown puts the saved
    // configuration back.
    publish_config(c);
    CleanupHooks hooks;
    hooks.now = [] { return local_time_of(2024, 1, 31, 1, 0, 0); };
    hooks.pass = [] {};
    start_daily_cleanup(hooks);
    std::this_thread::sleep_for(20ms);
    stop_daily_cleanup();
    // 2 h 5 min 7 s ahead.
    EXPECT_EQ(output(), "[清理] 下次定时清理: 每天 03:05:07 (等待 125 分钟)\n");
}

// No wait_for hook here, so the thread faces the full 20 hours, shown as 1200 minutes. The single
// pass is the one made during start; stopping must not cause another.
TEST_F(Schedule, StopEndsALongWaitAtOnce) {
    std::atomic<int> passes{0};
    CleanupHooks hooks;
    hooks.now = [] { return local_time_of(2024, 1, 31, 5, 0, 0); };  // 20 hours before 01:00
    hooks.pass = [&] { ++passes; };
    start_daily_cleanup(hooks);
    std::this_thread::sleep_for(50ms);
    const auto t0 = std::chrono::steady_clock::now();
    stop_daily_cleanup();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(passes.load(), 1);
    EXPECT_EQ(output(), "[清理] 下次定时清理: 每天 01:00:00 (等待 1200 分钟)\n");
}

TEST_F(Schedule, StopRacingTheStartOfTheWaitIsNeverLost) {
    CleanupHooks hooks;
    hooks.now = [] { return local_time_of(2024, 1, 31, 5, 0, 0); };
    hooks.pass = [] {};
    const auto t0 = std::chrono::steady_clock::now();
    // With no pause between the calls, a stop can arrive before the thread has begun to wait. If
    // such a stop were missed, the thread would sleep on for hours. The loop also shows that a
    // stopped schedule can be started again.
    for (int i = 0; i < 100; ++i) {
        start_daily_cleanup(hooks);
        stop_daily_cleanup();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    stop_daily_cleanup();  // stopping a stopped schedule is harmless
}

}  // namespace
