/*
 * Runs the expired-log cleanup once on the caller's thread and then daily on a background thread.
 * Each round of the loop reads the configured time, computes the next run, sleeps on a condition
 * variable and runs the pass. One mutex serialises start and stop, another protects the stop flag
 * that the sleep watches.
 */
#include "cleanup.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "config.h"
#include "console.h"
#include "io_utils.h"
#include "platform/localtime.h"

namespace {

std::atomic<bool> g_cleanup_stop{false};
std::mutex g_cleanup_mtx;
std::condition_variable g_cleanup_cv;
std::thread g_cleanup_thread;
// Guards start and stop against each other (the thread handle itself).
std::mutex g_cleanup_ctl_mtx;

void cleanup_loop(CleanupHooks hooks) {
    while (true) {
        // Read afresh each round, so a changed cleanup time takes effect after the wait already
        // under way.
        const auto snap = config_snapshot();
        const int h = snap->log.clean_hour, m = snap->log.clean_minute, s = snap->log.clean_sec;
        const std::time_t now = hooks.now();
        const std::time_t next = next_cleanup_time(now, h, m, s);
        const long long wait_s = static_cast<long long>(next - now);
        char hms[48];
        std::snprintf(hms, sizeof(hms), "%02d:%02d:%02d", h, m, s);
        say(Text::clean_next, {{"time", hms}, {"minutes", wait_s / 60}});
        {
            std::unique_lock<std::mutex> lk(g_cleanup_mtx);
            // True means stop was requested; a timeout returns false and falls through to the
            // pass. The pass runs without the lock, so a stop during it waits in join until it
            // ends.
            if (g_cleanup_cv.wait_for(lk, hooks.wait_for(wait_s),
                                      [] { return g_cleanup_stop.load(); }))
                return;
        }
        hooks.pass();
    }
}

}  // namespace

std::time_t next_cleanup_time(std::time_t now, int h, int m, int s) {
    std::tm tm{};
    if (!platform::local_time(now, tm)) return now + 86400;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    std::time_t next = std::mktime(&tm);
    if (next == static_cast<std::time_t>(-1)) return now + 86400;
    // At 10:00:00 a run set for 09:00:00 has passed today and moves on by 86400 seconds; an equal
    // time moves too, so the wait is never zero.
    if (next <= now) next += 86400;
    return next;
}

void start_daily_cleanup() {
    start_daily_cleanup(CleanupHooks{});
}

void start_daily_cleanup(CleanupHooks hooks) {
    std::lock_guard<std::mutex> ctl(g_cleanup_ctl_mtx);
    // A second start returns here, before the immediate pass, and its hooks are discarded.
    if (g_cleanup_thread.joinable()) return;
    if (!hooks.now) hooks.now = [] { return std::time(nullptr); };
    if (!hooks.pass) hooks.pass = [] { clean_expired_log_dirs(); };
    if (!hooks.wait_for)
        hooks.wait_for = [](long long seconds) {
            return std::chrono::milliseconds(seconds * 1000);
        };
    hooks.pass();
    {
        std::lock_guard<std::mutex> lk(g_cleanup_mtx);
        // Clears the flag left by an earlier stop; otherwise a restarted thread would leave at its
        // first wait.
        g_cleanup_stop = false;
    }
    g_cleanup_thread = std::thread(cleanup_loop, std::move(hooks));
}

void stop_daily_cleanup() {
    std::lock_guard<std::mutex> ctl(g_cleanup_ctl_mtx);
    {
        // Set under the wait's mutex so a waiter between its check and its sleep cannot miss it.
        std::lock_guard<std::mutex> lk(g_cleanup_mtx);
        g_cleanup_stop = true;
    }
    g_cleanup_cv.notify_all();
    if (g_cleanup_thread.joinable()) g_cleanup_thread.join();
}
