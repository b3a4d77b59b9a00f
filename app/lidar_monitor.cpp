/*
 * A worker thread calls sample_once every SAMPLE_MS, which reads the driver under the shared gate,
 * lets the optional callback add its figures and publishes the result to the service state.
 */
#include "lidar_monitor.h"

#include <chrono>

#include "lidar_utils.h"
#include "nerio2_driver.h"

LidarMonitor::LidarMonitor(nerio2::nerio2_driver& driver, ServiceState& state,
                           std::function<void(LidarProbe&)> extra)
    : driver_(driver), state_(state), extra_(std::move(extra)) {}

LidarMonitor::~LidarMonitor() {
    stop();
}

bool LidarMonitor::start() {
    return worker_.start([this] { run(); });
}

void LidarMonitor::stop() {
    worker_.stop();
}

void LidarMonitor::sample_once() {
    // Starts from the previous sample, so a figure that cannot be read this time keeps its last
    // value instead of dropping to zero.
    LidarProbe p = last_;
    DriverGate& g = driver_gate();
    // A reopen holds the driver alone for seconds; then the last figures stand, marked closed.
    if (g.try_lock_shared_for(std::chrono::milliseconds(20))) {
        p.open = driver_.nerio2_is_open();
        p.recv_buffers = driver_.get_recv_count();
        const nerio2::nerio2_counters k = driver_.get_counters();
        p.counters_known = true;
        p.scans_received = k.scans_received;
        p.packets_discarded = k.packets_discarded();
        p.queue_drops = k.scans_dropped;
        g.unlock_shared();
    } else {
        p.open = false;
    }
    if (extra_) extra_(p);
    last_ = p;
    state_.update_lidar(p);
}

void LidarMonitor::run() {
    for (;;) {
        sample_once();
        // pause also serves as the stop signal: false ends the loop.
        if (!worker_.pause(SAMPLE_MS)) return;
    }
}
