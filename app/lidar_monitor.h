// Samples the driver's figures a few times a second into the service state, so that readers of
// the state never touch the driver themselves.
#pragma once

#include <cstdint>
#include <functional>

#include "service_state.h"
#include "worker_thread.h"

namespace nerio2 {
class nerio2_driver;
}

class LidarMonitor {
  public:
    static constexpr int SAMPLE_MS = 250;

    // `extra` adds what the driver does not know (the watchdog's reconnect figures); may be empty.
    LidarMonitor(nerio2::nerio2_driver& driver, ServiceState& state,
                 std::function<void(LidarProbe&)> extra = {});
    ~LidarMonitor();  // stops the thread
    LidarMonitor(const LidarMonitor&) = delete;
    LidarMonitor& operator=(const LidarMonitor&) = delete;

    bool start();
    void stop();
    // One sample now, on the calling thread.
    void sample_once();

  private:
    void run();

    nerio2::nerio2_driver& driver_;
    ServiceState& state_;
    std::function<void(LidarProbe&)> extra_;
    LidarProbe last_;
    WorkerThread worker_;  // last: it ends before the members its body uses
};
