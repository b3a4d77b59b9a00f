// Keeps the lidar connection alive: reopens it when the driver reports it gone or the data
// stream stalls, with a growing pause between attempts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "worker_thread.h"

namespace nerio2 {
class nerio2_driver;
}

struct WatchdogTiming {
    // Pause before attempt k (k from 1); the last entry repeats.
    std::vector<int> backoff_ms = {1000, 2000, 5000, 10000};
    int poll_ms = 200;
    // Receives each console line (without line end); empty: standard output.
    std::function<void(const std::string&)> say;
};

// Pause before attempt `attempt` (counted from 1).
int watchdog_backoff_ms(const WatchdogTiming& t, int attempt);

class LidarWatchdog {
  public:
    // `c` is the start-up configuration: the address, the filters and radar.stall_timeout_ms.
    LidarWatchdog(nerio2::nerio2_driver& driver, const AppConfig& c, WatchdogTiming t = {});
    ~LidarWatchdog();  // stops the thread
    LidarWatchdog(const LidarWatchdog&) = delete;
    LidarWatchdog& operator=(const LidarWatchdog&) = delete;

    bool start();
    // Returns once the watchdog thread has ended; an attempt in progress finishes first.
    void stop();

    // Completed reopens since start.
    uint64_t reconnects() const { return reconnects_.load(); }
    // True from a detected loss until the connection is back.
    bool reconnecting() const { return reconnecting_.load(); }

  private:
    void run();
    enum class DataWait { arrived, silent, stopped };
    // Waits up to `ms` for the scan count to move past `since`.
    DataWait wait_for_scans(uint64_t since, int ms);
    // Sleeps up to `ms` unless stopped first; false when stopped.
    bool pause(int ms);
    void say(const std::string& line) const;

    nerio2::nerio2_driver& driver_;
    const AppConfig cfg_;
    const WatchdogTiming timing_;
    std::atomic<uint64_t> reconnects_{0};
    std::atomic<bool> reconnecting_{false};
    WorkerThread worker_;  // last: it ends before the members its body uses
};
