// Every point layout and angle step the driver supports, sent by the simulator over the wire and
// decoded with the service's default filters, gives the same cloud of the same scene: the count
// of a stack comes out right and each scan line holds as many points per beam.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "count.h"
#include "lidar_utils.h"
#include "nerio2_driver.h"
#include "nerio2_sim/simulator.h"
#include "sim_support.h"

using namespace std::chrono_literals;

namespace {

using sim_support::quiet_connect;
using sim_support::sim_config;
using sim_support::sim_options;

constexpr double HZ = 50;
constexpr uint64_t SCANS = 450;           // 9 s of the scene: the stack passes from 3 s to 7 s
constexpr double MM_PER_SCAN = 200 / HZ;  // the scene moves 200 mm/s

struct Layout {
    uint16_t data_type;
    uint16_t resolution;
    uint16_t start_angle = 9000;
    uint16_t end_angle = 27000;
};

std::string name_of(const Layout& l) {
    return "type" + std::to_string(l.data_type) + "_res" + std::to_string(l.resolution) + "_" +
           std::to_string(l.start_angle) + "_" + std::to_string(l.end_angle);
}

struct Cloud {
    std::vector<CountPoint> points;
    uint64_t scans = 0;
    size_t beams = 0;  // angle steps per scan
    nerio2::nerio2_counters counters;
};

// Streams the partial stack as fast as the driver takes it and converts every scan with the
// travel coordinate of its place in the stream.
Cloud collect(const Layout& l) {
    auto o = sim_options("partial-stack");
    o.hz = HZ;
    o.fast = true;
    o.max_scans = SCANS;
    o.data_type = l.data_type;
    o.geometry.resolution = l.resolution;
    o.geometry.start_angle = l.start_angle;
    o.geometry.end_angle = l.end_angle;
    nerio2sim::Simulator sim(o);
    Cloud cloud;
    std::string err;
    EXPECT_TRUE(sim.start(&err)) << err;
    const AppConfig c = sim_config(sim.port());
    nerio2::nerio2_driver d;
    if (!quiet_connect(d, c)) {
        ADD_FAILURE() << "no connection";
        return cloud;
    }
    cloud.beams = o.geometry.count();
    nerio2::nerio_packet_info_scan_t info;
    while (cloud.scans < SCANS && d.get_scanned_data(info, 3000)) {
        const double z = static_cast<double>(cloud.scans) * MM_PER_SCAN;
        ++cloud.scans;
        if (z < 400 || z > 1600) continue;  // only the stretch around the stack
        scan_convert_points(info, z, cloud.points, c);
    }
    cloud.counters = d.get_counters();
    d.nerio2_close();
    return cloud;
}

int count_of(std::vector<CountPoint> pts) {
    const AppConfig c = sim_config(0);
    sparse_density_filter(pts, c);
    z_gap_interpolate(pts, c, 0.0);
    std::string detail;
    const int n = calc_item_count(pts, {400, 300, 250, 8, "types"}, &detail, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, c);
    EXPECT_FALSE(detail.empty());
    return n;
}

class DataTypes : public ::testing::TestWithParam<Layout> {};

TEST_P(DataTypes, SameSceneGivesTheSameCloud) {
    static const Cloud reference = collect({0, 8});
    ASSERT_EQ(reference.scans, SCANS);
    ASSERT_GT(reference.points.size(), 10000u);
    static const int reference_count = count_of(reference.points);
    ASSERT_EQ(reference_count, 29);  // the scene's truth

    const Layout l = GetParam();
    const Cloud cloud = collect(l);
    ASSERT_EQ(cloud.scans, SCANS) << "scans went missing";
    EXPECT_EQ(cloud.counters.packets_discarded(), 0u);
    EXPECT_EQ(cloud.counters.scans_dropped, 0u);
    // Two records per step in check mode (the simulator repeats the first echo).
    const double records = l.data_type == 1 ? 2.0 : 1.0;
    const double per_beam =
        static_cast<double>(cloud.points.size()) / (static_cast<double>(cloud.beams) * records);
    const double ref_per_beam =
        static_cast<double>(reference.points.size()) / static_cast<double>(reference.beams);
    // Finer steps meet the stack's edges a little differently; a filter that eats the surface
    // does not stay within this.
    EXPECT_NEAR(per_beam / ref_per_beam, 1.0, 0.05)
        << cloud.points.size() << " points from " << cloud.beams << " beams";
    EXPECT_EQ(count_of(cloud.points), reference_count);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DataTypes,
                         ::testing::Values(Layout{1, 8}, Layout{2, 8}, Layout{0, 2}, Layout{1, 2},
                                           Layout{2, 2}, Layout{1, 1}),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
