// Ray casting against hand-computed beams, the ground truth of the presets, and the effects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "nerio2_sim/scene.h"

using namespace nerio2sim;

namespace {

Scene floor_only() {
    return *preset("empty");
}

size_t beam_index(const ScanGeometry& g, int angle) {
    return static_cast<size_t>((angle - g.start_angle) / g.resolution);
}

}  // namespace

TEST(SimScene, BeamsOverAnEmptyFloor) {
    ScanEngine e(floor_only(), ScanGeometry{}, 1);
    std::vector<uint16_t> d, i;
    e.cast(0, d, i);
    ASSERT_EQ(d.size(), 2250u);
    const ScanGeometry& g = e.geometry();
    EXPECT_EQ(d[beam_index(g, 18000)], 800);  // 1600 mm straight down
    // 50 degrees off the vertical: 1600 / cos(50) = 2489.2 mm.
    EXPECT_EQ(d[beam_index(g, 13000)], 1245);
    EXPECT_EQ(d[beam_index(g, 23000)], 1245);
    EXPECT_EQ(d[0], 0);  // 9000 runs parallel to the floor: no hit
    EXPECT_GT(i[beam_index(g, 18000)], 15);
    EXPECT_LT(i[beam_index(g, 18000)], 440);
    EXPECT_EQ(e.beam_range_mm(0, 0), 0);  // straight up
}

TEST(SimScene, BeamsOverTheStack) {
    // Partial stack: leading row 4 boxes high (1000 mm); in the second row only the -x column
    // carries a fourth box, the others are 750 mm high.
    ScanEngine e(*preset("partial-stack"), ScanGeometry{}, 1);
    EXPECT_NEAR(e.beam_range_mm(800, 18000), 600, 1e-9);
    EXPECT_NEAR(e.beam_range_mm(1200, 18000), 850, 1e-9);
    // Towards (-450, 600): 750 mm away on the fourth box of the second row.
    const double a = 18000 + std::atan2(450.0, 600.0) * 180 / std::numbers::pi * 100;
    EXPECT_NEAR(e.beam_range_mm(1200, a), 750, 1e-6);
    // Before and after the stack the floor is seen.
    EXPECT_NEAR(e.beam_range_mm(599, 18000), 1600, 1e-9);
    EXPECT_NEAR(e.beam_range_mm(1400, 18000), 1600, 1e-9);
}

TEST(SimScene, BoxSideFacingTheSensorIsHit) {
    Scene s = floor_only();
    s.boxes.push_back(Box{200, 400, 0, 1000, 800, -1});  // top at y = 800
    ScanEngine e(s, ScanGeometry{}, 1);
    // Aimed at (200, 1000): meets the face x = 200 below the top.
    const double side = 18000 - std::atan2(200.0, 1000.0) * 180 / std::numbers::pi * 100;
    EXPECT_NEAR(e.beam_range_mm(500, side), std::hypot(200.0, 1000.0), 1e-6);
    // Aimed at (300, 800): the top.
    const double top = 18000 - std::atan2(300.0, 800.0) * 180 / std::numbers::pi * 100;
    EXPECT_NEAR(e.beam_range_mm(500, top), std::hypot(300.0, 800.0), 1e-6);
    // Outside its travel range the box is not there.
    EXPECT_NEAR(e.beam_range_mm(1000, side), 1600 / std::cos(std::atan2(200.0, 1000.0)), 1e-6);
}

TEST(SimScene, RampTopFollowsTheTravel) {
    ScanEngine e(*preset("ramp"), ScanGeometry{}, 1);
    for (double t : {0.0, 250.0, 570.0, 1000.0}) {
        EXPECT_NEAR(e.beam_range_mm(t, 18000), 100 + t, 1e-9) << t;
    }
}

TEST(SimScene, StackTruth) {
    struct Case {
        int full, top;
        int count, layers, top_boxes;
    };
    const std::vector<Case> cases = {
        {3, 5, 29, 4, 5},  // the default preset
        {4, 0, 32, 4, 0},
        {3, 8, 32, 4, 0},  // a complete top layer is a full layer
        {0, 3, 3, 1, 3},
    };
    for (const auto& c : cases) {
        StackSpec s;
        s.full_layers = c.full;
        s.top_boxes = c.top;
        const StackTruth t = stack_truth(s);
        EXPECT_EQ(t.per_layer, 8);
        EXPECT_EQ(t.expected_count, c.count) << c.full << "+" << c.top;
        EXPECT_EQ(t.layers, c.layers);
        EXPECT_EQ(t.top_layer_boxes, c.top_boxes);
        EXPECT_DOUBLE_EQ(t.top_height_mm, c.layers * 250.0);
    }
    const StackTruth t = stack_truth(*preset("partial-stack")->stack);
    EXPECT_EQ(t.boxes_per_layer, (std::vector<int>{8, 8, 8, 5}));
    EXPECT_DOUBLE_EQ(t.x0, -600);
    EXPECT_DOUBLE_EQ(t.t1, 1400);
}

TEST(SimScene, StackTruthMatchesWhatTheScansShow) {
    // The highest surface of the cast cloud is where the truth puts the top layer, and the
    // second row shows a top-layer box over exactly one column.
    const Scene s = *preset("partial-stack");
    const StackTruth t = stack_truth(*s.stack);
    ScanEngine e(s, ScanGeometry{}, 1);
    std::vector<uint16_t> d, i;
    for (double travel : {700.0, 1100.0}) {
        e.cast(travel, d, i);
        int top_beams = 0;
        uint16_t nearest = 0xFFFF;
        for (size_t k = 0; k < d.size(); ++k) {
            if (d[k] == 0) continue;
            const double a = (9000 + 8.0 * k) / 100 * std::numbers::pi / 180;
            const double y = -std::cos(a) * d[k] * 2;
            nearest = std::min<uint16_t>(nearest, static_cast<uint16_t>(std::lround(y)));
            if (std::fabs(y - (s.floor_mm - t.top_height_mm)) < 2) ++top_beams;
        }
        EXPECT_NEAR(nearest, s.floor_mm - t.top_height_mm, 2) << travel;
        if (travel < 1000) {
            EXPECT_GT(top_beams, 1000);  // four boxes across
        } else {
            EXPECT_LT(top_beams, 600);  // one box
            EXPECT_GT(top_beams, 100);
        }
    }
}

TEST(SimScene, CheckTruth) {
    const CheckTruth t = check_truth(*preset("check"));
    EXPECT_DOUBLE_EQ(t.start_fraction, 1.0);
    EXPECT_DOUBLE_EQ(t.end_fraction, 0.5);
    EXPECT_DOUBLE_EQ(t.top_height_mm, 1100);
    // A lower box beside the top does not count towards the top surface.
    Scene s = floor_only();
    s.boxes.push_back(Box{0, 400, 0, 400, 500, -1});
    s.boxes.push_back(Box{-400, 0, 0, 200, 300, -1});
    const CheckTruth u = check_truth(s);
    EXPECT_DOUBLE_EQ(u.start_fraction, 1.0);
    EXPECT_DOUBLE_EQ(u.x0, 0);
}

TEST(SimScene, MotionProfile) {
    Motion m;
    m.profile = {{0, 0}, {1000, 200}, {2000, 600}};
    const std::vector<std::pair<double, double>> cases = {{-500, -100}, {0, 0},      {500, 100},
                                                          {1500, 400},  {2000, 600}, {3000, 1000}};
    for (const auto& [t, z] : cases) EXPECT_DOUBLE_EQ(m.travel_mm(t), z) << t;
    Motion u;
    u.speed_mm_s = 200;
    EXPECT_DOUBLE_EQ(u.travel_mm(1500), 300);
}

TEST(SimScene, CollectionIsReproducibleAndSpacedByTheRate) {
    CollectOptions o;
    o.seed = 42;
    Scene s = *preset("partial-stack");
    s.effects.noise_mm = 3;
    const auto a = collect_scans(s, o);
    const auto b = collect_scans(s, o);
    ASSERT_EQ(a.size(), 300u);
    EXPECT_EQ(a[150].distance, b[150].distance);
    EXPECT_DOUBLE_EQ(a[10].time_ms, 200);
    EXPECT_DOUBLE_EQ(a[10].travel_mm, 40);
    o.seed = 43;
    EXPECT_NE(collect_scans(s, o)[150].distance, a[150].distance);
}

TEST(SimScene, LostScansLeaveGapsOfWholeBursts) {
    Scene s = floor_only();
    s.effects.loss_prob = 0.05;
    s.effects.loss_burst = 3;
    CollectOptions o;
    const auto scans = collect_scans(s, o);
    ASSERT_LT(scans.size(), 300u);
    ASSERT_GT(scans.size(), 200u);
    for (size_t k = 1; k < scans.size(); ++k) {
        const long steps = std::lround((scans[k].time_ms - scans[k - 1].time_ms) / 20.0);
        EXPECT_EQ((steps - 1) % 3, 0) << k;
    }
}

TEST(SimScene, Effects) {
    ScanGeometry g;
    std::vector<uint16_t> d, i, clean_d, clean_i;
    {
        Scene s = floor_only();
        s.effects.near_prob = 1;
        ScanEngine e(s, g, 1);
        e.scan(0, d, i);
        EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](uint16_t v) { return v > 0 && v < 500; }));
        EXPECT_TRUE(std::all_of(i.begin(), i.end(), [](uint16_t v) { return v < 13; }));
    }
    {
        Scene s = floor_only();
        s.effects.reflective = true;
        s.effects.strip_x0 = -100;
        s.effects.strip_x1 = 100;
        ScanEngine e(s, g, 1);
        e.scan(0, d, i);
        EXPECT_GE(i[beam_index(g, 18000)], 1900);
        EXPECT_LT(i[beam_index(g, 13500)], 440);
    }
    {
        Scene s = *preset("partial-stack");
        s.effects.smear_prob = 1;
        ScanEngine e(s, g, 1);
        e.cast(800, clean_d, clean_i);
        e.scan(800, d, i);
        // Stack edges at x = +-600: mixed points between the box top and the floor.
        int mixed = 0;
        for (size_t k = 0; k < d.size(); ++k) {
            if (d[k] != clean_d[k]) ++mixed;
        }
        EXPECT_GE(mixed, 2);
        EXPECT_LE(mixed, 4);
    }
    {
        Scene s = floor_only();
        s.effects.noise_mm = 10;
        ScanEngine e(s, g, 1);
        e.cast(0, clean_d, clean_i);
        e.scan(0, d, i);
        double sum = 0, n = 0;
        for (size_t k = 200; k < 2050; ++k) {
            sum += (d[k] - clean_d[k]) * 2.0;
            n += 1;
        }
        EXPECT_NE(d, clean_d);
        EXPECT_LT(std::fabs(sum / n), 2.0);  // unbiased
    }
}

TEST(SimScene, SceneFile) {
    const std::string text = R"({
        // a stack on a slower belt, with a loose box behind it
        "name": "belt", "floor": 1500, "speed": 100,
        "stack": {"l": 300, "w": 200, "h": 200, "cols": 3, "rows": 1, "layers": 2, "top": 1},
        "boxes": [{"x": [-100, 100], "t": [2000, 2200], "h": 300}],
        "effects": {"noise_mm": 2, "strip": [-50, 50]}
    })";
    Scene s;
    std::string err;
    ASSERT_TRUE(parse_scene_json(text, s, err)) << err;
    EXPECT_EQ(s.name, "belt");
    EXPECT_EQ(s.kind, "stack");
    EXPECT_DOUBLE_EQ(s.floor_mm, 1500);
    EXPECT_EQ(s.boxes.size(), 4u);
    EXPECT_EQ(stack_truth(*s.stack).expected_count, 7);
    EXPECT_TRUE(s.effects.reflective);
    EXPECT_NE(truth_text(s).find("expected_count=7\n"), std::string::npos);

    // A stack's truth names the total and the full layer apart; the column count is not "boxes".
    const std::string full = truth_text(*preset("full-stack"));
    EXPECT_NE(full.find("\nscene_objects=8\n"), std::string::npos) << full;
    EXPECT_NE(full.find("\nboxes_per_full_layer=8\n"), std::string::npos) << full;
    EXPECT_NE(full.find("\ntotal_boxes=32\n"), std::string::npos) << full;
    EXPECT_NE(full.find("\nexpected_count=32\n"), std::string::npos) << full;
    EXPECT_EQ(full.find("\nboxes="), std::string::npos) << full;
    EXPECT_EQ(full.find("\nper_layer="), std::string::npos) << full;

    const std::vector<std::string> bad = {
        R"({"floor": 1600, "boxs": []})",
        R"({"boxes": [{"x": [100, -100], "t": [0, 10], "h": 5}]})",
        R"({"boxes": [{"x": [-1, 1], "t": [0, 10], "h": 1700}]})",
        R"({"profile": [[0, 0], [0, 5]]})",
        R"({"stack": {"l": 0}})",
        R"({"floor": 1600)",
        R"([1, 2])",
    };
    for (const auto& b : bad) EXPECT_FALSE(parse_scene_json(b, s, err)) << b;
    EXPECT_TRUE(resolve_scene("check", s, err));
    EXPECT_FALSE(resolve_scene("no-such-scene", s, err));
}
