// Count accuracy on ray-cast box stacks: the sequence of a finished count request
// (smear filter, z-gap fill, item count) must return the stack's true count.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "count.h"

namespace {

constexpr double FLOOR = 1600.0;  // lidar to floor, mm, unless a scene mounts it higher
constexpr double PI = 3.14159265;

struct Scene {
    const char* name;
    double l, w, h;  // box: l along travel, w across, h high
    int nx, nz;      // boxes per layer: nx across, nz along travel
    int full_layers;
    int top;  // boxes on the partial top layer (0: none)
    double noise_sd = 0.0;
    int lost_every = 0;  // drop lost_len scan lines every lost_every lines
    int lost_len = 0;
    std::string algo = "LevelTolerance";
    std::string interp = "none";
    double floor = FLOOR;
    int truth() const { return full_layers * nx * nz + top; }
};

struct Column {
    double x0, x1, z0, z1, top_y;
};

// The stack as columns of boxes, centred across the lidar, starting 200 mm into the travel.
std::vector<Column> columns(const Scene& s) {
    std::vector<Column> cols;
    const double x_start = -s.nx * s.w / 2, z_start = 200;
    for (int iz = 0; iz < s.nz; ++iz)
        for (int ix = 0; ix < s.nx; ++ix) {
            const int slot = iz * s.nx + ix;
            const int levels = s.full_layers + (slot < s.top ? 1 : 0);
            if (levels == 0) continue;
            cols.push_back({x_start + ix * s.w, x_start + (ix + 1) * s.w, z_start + iz * s.l,
                            z_start + (iz + 1) * s.l, s.floor - levels * s.h});
        }
    return cols;
}

// One scan line at travel z: the nearest hit of each beam on the floor or a box column.
void scan_line(const std::vector<Column>& cols, double floor, double z, std::mt19937& rng,
               double noise_sd, std::vector<CountPoint>& out) {
    std::normal_distribution<double> noise(0.0, noise_sd > 0 ? noise_sd : 1.0);
    for (int a = 12000; a <= 24000; a += 15) {  // hundredths of a degree, as the device reports
        const double th = a / 100.0 * PI / 180.0;
        const double sx = std::sin(th), sy = -std::cos(th);
        double t = floor / sy;
        for (const Column& c : cols) {
            if (z < c.z0 || z >= c.z1) continue;
            const double tt = c.top_y / sy;  // top face
            const double xt = tt * sx;
            if (xt >= c.x0 && xt <= c.x1 && tt < t) t = tt;
            for (double xs : {c.x0, c.x1}) {  // side faces
                if (std::fabs(sx) < 1e-12) continue;
                const double ts = xs / sx;
                const double ys = ts * sy;
                if (ts > 0 && ys >= c.top_y && ys <= floor && ts < t) t = ts;
            }
        }
        if (noise_sd > 0) t += noise(rng);
        // Range in 2 mm device units, as converted points carry it.
        const double d = std::round(t / 2.0) * 2.0;
        out.push_back({std::sin(th) * d, std::cos(th) * (-d), z});
    }
}

// Travel at 20 cm/s and 50 lines/s: 4 mm per scan line.
std::vector<CountPoint> scan_scene(const Scene& s, uint32_t seed) {
    const std::vector<Column> cols = columns(s);
    std::mt19937 rng(seed);
    const double z_end = 200 + s.nz * s.l + 200;
    std::vector<CountPoint> pts;
    int k = 0;
    for (double z = 0; z < z_end; z += 4.0, ++k) {
        if (s.lost_every > 0 && k % s.lost_every >= s.lost_every - s.lost_len) continue;
        scan_line(cols, s.floor, z, rng, s.noise_sd, pts);
    }
    return pts;
}

AppConfig scene_cfg(const Scene& s) {
    AppConfig c;
    c.radar.ip = "127.0.0.1";
    c.radar.hz = 50;
    c.scan.z_speed = 20;
    c.scan.z_speed_type = "uniformSpeed";
    c.count.floor_height = s.floor;
    c.count.base_tolerance = 50;
    c.count.per_level_tolerance = 20;
    c.count.point_dilate = 8;
    c.count.layer_algorithm = s.algo;
    c.count.z_interpolate_mode = s.interp;
    c.count.kde_bandwidth = 0;
    c.count.kde_step = 1;
    c.filter.polygon = {{-800, 0}, {-800, s.floor + 100}, {800, s.floor + 100}, {800, 0}};
    c.filter.poly_n = 4;
    c.filter.sparse_cut.enable = true;
    c.filter.sparse_cut.x_radius = 10;
    c.filter.sparse_cut.circle_min = 2;
    c.filter.sparse_cut.run_min = 2;
    c.filter.tail_cut.enable = false;
    return c;
}

std::vector<Scene> scenes() {
    std::vector<Scene> v;
    v.push_back({"one_partial_layer", 400, 300, 200, 3, 2, 0, 4});
    v.push_back({"three_full_layers", 400, 300, 200, 3, 2, 3, 0});
    v.push_back({"three_full_plus_four", 400, 300, 200, 3, 2, 3, 4});
    v.push_back({"four_full_plus_one_big_boxes", 600, 400, 250, 2, 2, 4, 1});
    v.push_back({"five_levels_small_boxes", 300, 200, 150, 4, 3, 4, 7});
    v.push_back({"range_noise", 400, 300, 200, 3, 2, 2, 5, 4.0});
    {
        Scene s{"lost_scans_copy", 400, 300, 200, 3, 2, 2, 3};
        s.lost_every = 20;
        s.lost_len = 6;
        s.interp = "CopyTranslation";
        v.push_back(s);
        s.name = "lost_scans_angle_buckets";
        s.interp = "AngleBucketInterpolation";
        v.push_back(s);
        s.name = "lost_scans_with_noise";
        s.noise_sd = 3.0;
        v.push_back(s);
    }
    for (const char* algo : {"HalfMax", "KdePeak"}) {
        Scene s{"", 400, 300, 200, 3, 2, 3, 2, 3.0};
        s.algo = algo;
        s.name = algo;
        v.push_back(s);
        Scene b{"", 600, 400, 250, 2, 2, 1, 3};
        b.algo = algo;
        b.name = algo;
        v.push_back(b);
    }
    // Taller than five layers: the search starts at the highest level below the lidar. The top
    // must stay inside the beams (120 to 240 degrees), so the 200 mm stacks above six layers
    // hang the lidar higher.
    v.push_back({"six_full_125", 300, 200, 125, 3, 2, 6, 0});
    v.push_back({"seven_full_plus_two_125", 300, 200, 125, 3, 2, 7, 2});
    v.push_back({"nine_full_plus_five_125", 300, 200, 125, 3, 2, 9, 5});
    v.push_back({"ten_full_125", 300, 200, 125, 3, 2, 10, 0});
    v.push_back({"five_full_plus_three_150", 400, 300, 150, 4, 2, 5, 3});
    v.push_back({"seven_full_150", 400, 300, 150, 3, 2, 7, 0});
    v.push_back({"seven_full_plus_one_150", 400, 300, 150, 3, 2, 7, 1});
    v.push_back({"five_full_plus_four_200", 400, 300, 200, 4, 2, 5, 4});
    {
        Scene s{"eight_full_plus_five_200_high_lidar", 400, 300, 200, 3, 2, 8, 5};
        s.floor = 2400;
        v.push_back(s);
        s = {"ten_full_200_high_lidar", 400, 300, 200, 3, 2, 10, 0};
        s.floor = 2400;
        v.push_back(s);
    }
    {
        Scene s{"eight_levels_125_noise", 300, 200, 125, 3, 2, 7, 4, 3.0};
        v.push_back(s);
        s.name = "eight_levels_125_HalfMax";
        s.algo = "HalfMax";
        v.push_back(s);
        s.name = "eight_levels_125_KdePeak";
        s.algo = "KdePeak";
        v.push_back(s);
    }
    return v;
}

TEST(CountAccuracy, RayCastStacks) {
    uint32_t seed = 1;
    for (const Scene& s : scenes()) {
        SCOPED_TRACE(testing::Message()
                     << s.name << " (" << s.algo << ", truth " << s.truth() << ")");
        const AppConfig c = scene_cfg(s);
        std::vector<CountPoint> pts = scan_scene(s, seed++);
        sparse_density_filter(pts, c);
        z_gap_interpolate(pts, c, 0.0);
        std::string detail;
        int level = 0;
        double area = 0;
        const int count = calc_item_count(pts, {s.l, s.w, s.h, s.nx * s.nz, "acc"}, &detail,
                                          nullptr, nullptr, nullptr, &level, &area, c);
        EXPECT_EQ(count, s.truth()) << detail;
        EXPECT_EQ(level, s.full_layers + (s.top > 0 ? 1 : 0)) << detail;
    }
}

}  // namespace
