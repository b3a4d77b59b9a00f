// The background thread shared by the lidar monitor and the watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "worker_thread.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A body that pauses for a minute at a time: only a stop that wakes the pause ends it in time.
TEST(WorkerThread, StopWakesAPauseAndJoinsTheBody) {
    WorkerThread w;
    std::atomic<int> rounds{0};
    std::atomic<bool> ended{false};
    ASSERT_TRUE(w.start([&] {
        while (w.pause(rounds++ == 0 ? 0 : 60000)) {
        }
        ended = true;
    }));
    while (rounds < 2) std::this_thread::sleep_for(1ms);
    const auto t0 = Clock::now();
    w.stop();
    EXPECT_TRUE(ended);  // joined: the body has returned
    EXPECT_LT(Clock::now() - t0, 30s);
    EXPECT_EQ(rounds, 2);
}

// True once `n` reaches a positive value; false after a generous bound (a hang).
bool became_positive(const std::atomic<int>& n) {
    const auto give_up = Clock::now() + 30s;
    while (n <= 0) {
        if (Clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// After a stop the worker starts afresh: the new body's pauses sleep again instead of reporting
// the old stop.
TEST(WorkerThread, OneBodyAtATimeAndStartableAgainAfterAStop) {
    WorkerThread w;
    std::atomic<int> runs{0}, pauses{0};
    auto body = [&] {
        ++runs;
        while (w.pause(1)) ++pauses;
    };
    ASSERT_TRUE(w.start(body));
    EXPECT_FALSE(w.start(body));  // still running
    EXPECT_TRUE(became_positive(pauses));
    w.stop();
    w.stop();  // nothing runs: harmless
    pauses = 0;
    ASSERT_TRUE(w.start(body));
    EXPECT_TRUE(became_positive(pauses));
    w.stop();
    EXPECT_EQ(runs, 2);
}

TEST(WorkerThread, PauseReportsAStopThatCameFirst) {
    WorkerThread w;
    std::atomic<bool> after_stop{true};
    ASSERT_TRUE(w.start([&] {
        while (w.pause(1)) {
        }
        after_stop = w.pause(60000);  // stopped already: returns at once
    }));
    w.stop();
    EXPECT_FALSE(after_stop);
}

// Destroying a running worker stops and joins it.
TEST(WorkerThread, DestructorStopsTheBody) {
    std::atomic<bool> ended{false};
    {
        WorkerThread w;
        ASSERT_TRUE(w.start([&] {
            while (w.pause(60000)) {
            }
            ended = true;
        }));
    }
    EXPECT_TRUE(ended);
}

}  // namespace
