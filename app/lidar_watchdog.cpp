/*
 * Polls the driver's scan counter on a worker thread and reopens the lidar when the connection is
 * closed or the counter stands still too long. The loop in run() reads the driver under the shared
 * gate; on a loss it enters an attempt loop that takes the gate exclusively to reopen or close.
 * With stall detection on, wait_for_scans() must confirm a reopen before polling resumes. The
 * timed waits go through pause(), so stop() can end the thread between steps, while other threads
 * follow progress through the two atomics.
 */
#include "lidar_watchdog.h"

#include <algorithm>
#include <iostream>
#include <string>

#include "console.h"
#include "lidar_utils.h"
#include "nerio2_driver.h"

using Clock = std::chrono::steady_clock;

// Attempts below 1 use the first entry and attempts past the end use the last: with the default
// list, attempt 2 gives 2000 and attempt 7 gives 10000. An empty list means no pause.
int watchdog_backoff_ms(const WatchdogTiming& t, int attempt) {
    if (t.backoff_ms.empty()) return 0;
    const size_t i = attempt < 1 ? 0 : static_cast<size_t>(attempt - 1);
    return t.backoff_ms[i < t.backoff_ms.size() ? i : t.backoff_ms.size() - 1];
}

LidarWatchdog::LidarWatchdog(nerio2::nerio2_driver& driver, const AppConfig& c, WatchdogTiming t)
    : driver_(driver), cfg_(c), timing_(std::move(t)) {}

LidarWatchdog::~LidarWatchdog() {
    stop();
}

bool LidarWatchdog::start() {
    return worker_.start([this] { run(); });
}

void LidarWatchdog::stop() {
    worker_.stop();
}

bool LidarWatchdog::pause(int ms) {
    return worker_.pause(ms);
}

void LidarWatchdog::say(const std::string& line) const {
    if (timing_.say) {
        timing_.say(line);
    } else {
        ::say(line);
    }
}

LidarWatchdog::DataWait LidarWatchdog::wait_for_scans(uint64_t since, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        {
            // Held for the read alone and released before the pause, so a user that needs the
            // driver exclusively can get in between polls.
            DriverGateShared use(driver_gate());
            if (driver_.get_counters().scans_received != since) return DataWait::arrived;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return DataWait::silent;
        // The last sleep is cut to the time left: with 50 ms to go and a 200 ms poll it sleeps 50
        // ms.
        if (!pause(std::min<int>(timing_.poll_ms, static_cast<int>(left.count()))))
            return DataWait::stopped;
    }
}

void LidarWatchdog::run() {
    const int stall_ms = cfg_.radar.stall_timeout_ms;
    const std::string where = cfg_.radar.ip + ":" + std::to_string(cfg_.radar.port);
    uint64_t last_count = 0;
    auto last_change = Clock::now();
    {
        DriverGateShared use(driver_gate());
        last_count = driver_.get_counters().scans_received;
    }
    while (pause(timing_.poll_ms)) {
        bool open = false;
        uint64_t count = 0;
        {
            DriverGateShared use(driver_gate());
            open = driver_.nerio2_is_open();
            count = driver_.get_counters().scans_received;
        }
        const auto now = Clock::now();
        // Any difference counts as live data, not just growth, so a counter that starts over is no
        // stall.
        if (count != last_count) {
            last_count = count;
            last_change = now;
        }
        // A time-out of 0 or less turns stall detection off; then only a closed connection starts
        // a reconnect.
        const bool stalled =
            stall_ms > 0 && now - last_change >= std::chrono::milliseconds(stall_ms);
        if (open && !stalled) continue;

        reconnecting_ = true;
        note_link_event(open ? LinkEvent::stall : LinkEvent::disconnect);
        if (!open) {
            say(text(Text::watch_disconnected, {{"where", where}}));
        } else {
            say(text(Text::watch_stalled, {{"ms", stall_ms}, {"where", where}}));
        }
        bool ok = false;
        for (int attempt = 1; !ok; ++attempt) {
            if (!pause(watchdog_backoff_ms(timing_, attempt))) return;
            say(text(Text::watch_attempt, {{"n", attempt}, {"where", where}}));
            {
                DriverGateExclusive alone(driver_gate());
                ok = reopen_lidar(driver_, cfg_);
                // A half-opened connection must not keep a receiver running until the next try.
                if (!ok) driver_.nerio2_close();
                // Read under the same gate as the reopen, so the wait below looks for scans that
                // come after this point.
                last_count = driver_.get_counters().scans_received;
            }
            // A lidar that takes the connection and the commands but sends nothing is not back:
            // the reopen counts only once scans arrive within the stall time-out.
            if (ok && stall_ms > 0) {
                const DataWait w = wait_for_scans(last_count, stall_ms);
                if (w == DataWait::stopped) return;
                if (w == DataWait::silent) {
                    ok = false;
                    say(text(Text::watch_silent,
                             {{"ms", stall_ms}, {"n", attempt}, {"where", where}}));
                    DriverGateExclusive alone(driver_gate());
                    driver_.nerio2_close();
                    last_count = driver_.get_counters().scans_received;
                }
            }
            if (ok) {
                // Cleared first: whoever sees the new count also sees the reopen finished.
                reconnecting_ = false;
                note_link_event(LinkEvent::reconnect);
                ++reconnects_;
                say(text(Text::watch_back, {{"n", attempt}}));
            }
        }
        // Restarts the stall clock; otherwise the time spent reconnecting could count as silence
        // and set off another reopen at the next poll.
        last_change = Clock::now();
    }
}
