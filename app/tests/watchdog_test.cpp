// The driver gate, the watchdog's back-off and its configuration keys.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "config.h"
#include "lidar_utils.h"
#include "lidar_watchdog.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The second argument counts from 1, so pause k is compared with want[k - 1]. Pauses 4 to 6 all
// expect 10000: once the list is used up, its last entry repeats.
TEST(WatchdogBackoff, GrowsAndThenRepeatsTheLastPause) {
    const WatchdogTiming t;
    const int want[] = {1000, 2000, 5000, 10000, 10000, 10000};
    for (int k = 1; k <= 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(watchdog_backoff_ms(t, k), want[k - 1]);
    }
    // An empty list has no last entry to repeat; the expected pause is then 0.
    WatchdogTiming none;
    none.backoff_ms.clear();
    EXPECT_EQ(watchdog_backoff_ms(none, 3), 0);
}

TEST(DriverGate, ExclusiveWaitsForSharedUsersAndKeepsNewOnesOut) {
    DriverGate g;
    // This hold keeps the writer waiting in lock() until the main thread lets go.
    g.lock_shared();
    // had_it stays true once the writer has had the gate, while inside is true only as long as it
    // holds it.
    std::atomic<bool> had_it{false}, inside{false};
    std::thread writer([&] {
        g.lock();
        inside = true;
        had_it = true;
        // A long hold, so that a shared user let in too early would still find inside true.
        std::this_thread::sleep_for(50ms);
        inside = false;
        g.unlock();
    });
    // Once the writer waits, a new shared user is held back even though a reader is still in.
    const auto end = Clock::now() + 10s;
    bool held_back = false;
    while (!held_back && Clock::now() < end) {
        // Success means the writer is not waiting yet, so the extra hold is given back and tried
        // again. The 10 s bound turns a gate that never holds readers back into a failure, not an
        // endless loop.
        held_back = !g.try_lock_shared_for(1ms);
        if (!held_back) {
            g.unlock_shared();
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_TRUE(held_back);
    EXPECT_FALSE(had_it.load());
    // The first hold must go before the next lock_shared(): the writer waits for it, and the new
    // shared request waits for the writer, so keeping it would deadlock.
    g.unlock_shared();
    g.lock_shared();  // only after the writer is done
    EXPECT_TRUE(had_it.load());
    EXPECT_FALSE(inside.load());
    g.unlock_shared();
    writer.join();
}

TEST(DriverGate, BackToBackReadersDoNotStarveTheWriter) {
    DriverGate g;
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                // The timeout brings a reader that is held back round to check stop again.
                if (g.try_lock_shared_for(100ms)) {
                    ++reads;
                    std::this_thread::sleep_for(1ms);
                    g.unlock_shared();
                }
            }
        });
    }
    // The writer should compete with readers that are already running, so wait for the first read.
    const auto end = Clock::now() + 10s;
    while (reads == 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_GT(reads.load(), 0);
    for (int i = 0; i < 5; ++i) {
        // No expectation follows, because a starved writer would simply hang here. Each round must
        // give the gate back before the next can take it.
        DriverGateExclusive alone(g);
        std::this_thread::sleep_for(2ms);
    }
    stop = true;
    for (auto& t : readers) t.join();
}

TEST(WatchdogConfig, KeysAndDefaults) {
    AppConfig d;
    EXPECT_TRUE(d.radar.reconnect);
    EXPECT_EQ(d.radar.stall_timeout_ms, 3000);
    EXPECT_FALSE(d.scan.record);

    // The second case expects a negative timeout to become 0. In the third, the string "false" is
    // no boolean and leaves the default true, while the number 1 counts as true.
    struct Case {
        const char* text;
        bool reconnect;
        int stall;
        bool record;
    } cases[] = {
        {R"({"radar": {"reconnect": false, "stall_timeout_ms": 500}})", false, 500, false},
        {R"({"radar": {"stall_timeout_ms": -20}, "scan": {"record": true}})", true, 0, true},
        {R"({"radar": {"reconnect": "false"}, "scan": {"record": 1}})", true, 3000, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        // A fresh configuration for each case, so keys that the text leaves out show their
        // defaults.
        AppConfig c;
        apply_config_text(k.text, c);
        EXPECT_EQ(c.radar.reconnect, k.reconnect);
        EXPECT_EQ(c.radar.stall_timeout_ms, k.stall);
        EXPECT_EQ(c.scan.record, k.record);
    }
}

TEST(WatchdogConfig, SummaryDoesNotShowTheNewKeys) {
    AppConfig a, b;
    b.radar.reconnect = false;
    b.radar.stall_timeout_ms = 1;
    b.scan.record = true;
    EXPECT_EQ(config_summary(a), config_summary(b));
}

}  // namespace
