// Daily schedule of the expired-log cleanup: one pass at start, then one every day at the
// configured local time on a background thread.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>

// Seams for tests; every member left empty takes the real behaviour.
struct CleanupHooks {
    std::function<std::time_t()> now;  // calendar time
    std::function<void()> pass;        // one cleanup pass
    // Real time to wait for a planned wait of `seconds`.
    std::function<std::chrono::milliseconds(long long seconds)> wait_for;
};

// Runs one pass on the calling thread, then starts the schedule thread (no-op while running).
void start_daily_cleanup();
void start_daily_cleanup(CleanupHooks hooks);
// Ends the schedule at once, also during a long wait, and joins the thread.
void stop_daily_cleanup();

// The next run at h:m:s local time strictly after `now`.
std::time_t next_cleanup_time(std::time_t now, int h, int m, int s);
