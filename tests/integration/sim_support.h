// Helpers shared by the tests that run the application against the in-process simulator.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "config.h"
#include "lidar_utils.h"
#include "nerio2_driver.h"
#include "nerio2_sim/scene.h"
#include "nerio2_sim/simulator.h"

namespace sim_support {

// A fresh directory for as long as the object lives. Its name is unique, so that two test runs
// on one machine (two build trees) never remove each other's files.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& name)
        : path(std::filesystem::temp_directory_path() /
               (name + "_" + std::to_string(std::random_device{}()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// whole_view: everything within 3 m to either side, from just above the lidar down.
enum class Region { goods_only, with_floor, whole_view };

// The configuration a test runs with: the simulator's address, uniform speed, and a region
// that drops the floor (1600 mm down) or keeps it, so that every scan gives points.
inline AppConfig sim_config(uint16_t port, Region region = Region::goods_only) {
    AppConfig c;
    c.radar.ip = "127.0.0.1";
    c.radar.port = port;
    c.scan.z_speed_type = "uniformSpeed";
    c.scan.z_speed = 20;
    if (region == Region::whole_view) {
        c.filter.polygon = {{-3000, -10}, {-3000, 3000}, {3000, 3000}, {3000, -10}};
    } else {
        const double bottom = region == Region::goods_only ? 1550 : 1700;
        c.filter.polygon = {{-700, 50}, {-700, bottom}, {700, bottom}, {700, 50}};
    }
    c.filter.poly_n = 4;
    return c;
}

inline nerio2sim::Options sim_options(const std::string& scene = "check") {
    nerio2sim::Options o;
    o.scene = *nerio2sim::preset(scene);
    return o;
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Opens the driver on the simulator with console output swallowed.
inline bool quiet_connect(nerio2::nerio2_driver& d, const AppConfig& c) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool ok = connect_lidar(d, c);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    return ok;
}

}  // namespace sim_support

// Starts the simulator or fails the test.
#define START_SIM(sim)                           \
    do {                                         \
        std::string err_;                        \
        ASSERT_TRUE((sim).start(&err_)) << err_; \
    } while (0)
