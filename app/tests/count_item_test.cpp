// Item count: layer assignment, report text and the counting rule.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "count.h"

namespace {

const CountParams BOX = {400, 300, 200, 10, "T1"};

AppConfig item_cfg(const std::string& algo = "LevelTolerance") {
    AppConfig c;
    c.count.floor_height = 1600;
    c.count.base_tolerance = 50;
    c.count.per_level_tolerance = 20;
    c.count.layer_algorithm = algo;
    c.count.point_dilate = 4;
    c.filter.tail_cut.enable = false;
    c.filter.polygon = {{-650, 0}, {-650, 2000}, {650, 2000}, {650, 0}};
    c.filter.poly_n = 4;
    return c;
}

// A flat top surface at `height` above the floor, one point every 4 mm: with a dilation of 4
// it covers (x1 - x0) x (z1 - z0) mm exactly, as long as z1 is the layer's largest z (the row
// at maxZ itself falls outside the image).
void add_slab(std::vector<CountPoint>& v, double height, double x0, double x1, double z0,
              double z1) {
    for (double z = z0; z <= z1; z += 4)
        for (double x = x0; x < x1; x += 4) v.push_back({x, 1600 - height, z});
}

struct Out {
    int count = -1;
    std::string detail = "untouched";
    std::vector<uint8_t> img;
    int w = -1, h = -1, level = -1;
    double area = -1;
};

Out run(const std::vector<CountPoint>& pts, const AppConfig& c, const CountParams& box = BOX) {
    Out o;
    o.count = calc_item_count(pts, box, &o.detail, &o.img, &o.w, &o.h, &o.level, &o.area, c);
    return o;
}

TEST(CalcItemCount, ThreeLayerStackWithFiveOnTop) {
    std::vector<CountPoint> pts;
    add_slab(pts, 600, 0, 600, 0, 1000);  // 600000 mm^2 = 5 boxes at level 3
    const Out o = run(pts, item_cfg());
    EXPECT_EQ(o.count, 25);
    EXPECT_EQ(o.level, 3);
    EXPECT_DOUBLE_EQ(o.area, 600000.0);
    EXPECT_EQ(o.detail,
              "  层3: 点数=37650, 高度范围（490,710）, 最大高度=600, 面积=600000.0mm^2, "
              "个数5.00个\n");
    EXPECT_EQ(o.w, 1300);
    EXPECT_EQ(o.h, 1000);
    ASSERT_EQ(o.img.size(), 1300u * 1000u);
    EXPECT_EQ(o.img[0 * 1300 + 650], 255);
    EXPECT_EQ(o.img[0 * 1300 + 649], 0);
}

struct RuleCase {
    const char* name;
    std::vector<CountPoint> pts;
    int count, level;
    int dilate = 4;
    CountParams box = BOX;
};

// A wide top over the cap, then a top too small to count on it.
void add_cap_cases(std::vector<RuleCase>& cs) {
    std::vector<CountPoint> p;
    add_slab(p, 400, -620, 620, 0, 1200);  // 1488000 mm^2 = 12.4 boxes, capped at 10
    cs.push_back({"capped_at_max_per_layer", p, 20, 2});
    add_slab(p, 600, 0, 48, 0, 1000);  // 48000 mm^2 = 0.4 boxes: passed over
    cs.push_back({"small_top_passed_over", p, 20, 2});
}

void add_point_threshold_cases(std::vector<RuleCase>& cs) {
    // Level 3: 40 x 25 points 16 mm apart, thickened by 16: about 2 boxes once measured.
    std::vector<CountPoint> p;
    add_slab(p, 400, 0, 600, 0, 1000);  // 612000 mm^2 with this dilation: 5 boxes, level 2
    for (int i = 0; i < 40; ++i)
        for (int k = 0; k < 25; ++k) p.push_back({-600.0 + 16 * i, 1000, 16.0 * k});
    cs.push_back({"thousand_points_not_enough", p, 15, 2, 16});
    p.push_back({-600, 1000, 385});
    cs.push_back({"thousand_and_one_counts", p, 22, 3, 16});
}

void add_search_start_cases(std::vector<RuleCase>& cs) {
    {
        // 1600 / 200: the search starts at level 8.
        std::vector<CountPoint> p;
        add_slab(p, 1200, 0, 600, 0, 1000);  // level 6
        add_slab(p, 1000, 0, 600, 0, 1000);  // level 5
        cs.push_back({"counted_from_level_six", p, 55, 6});
        add_slab(p, 1400, -600, -300, 0, 1000);  // level 7: 300000 mm^2, 2.5 boxes
        cs.push_back({"counted_from_level_seven", p, 63, 7});
    }
    {
        // 1600 / 290 = 5.5: the search starts at 5, so level 6 (round(1595 / 290)) is not seen.
        std::vector<CountPoint> p;
        add_slab(p, 1595, 0, 600, 0, 1000);
        add_slab(p, 1450, 0, 600, 0, 1000);
        cs.push_back({"nothing_above_the_fitting_level", p, 45, 5, 4, {400, 300, 290, 10, "T"}});
    }
    {
        // 10 mm boxes would fit 160 levels; the search starts at MAX_TOP_LEVEL.
        std::vector<CountPoint> p;
        add_slab(p, 10.0 * MAX_TOP_LEVEL + 200, 0, 600, 0, 1000);
        add_slab(p, 10.0 * MAX_TOP_LEVEL, 0, 600, 0, 1000);
        cs.push_back({"search_starts_at_most_at_the_bound",
                      p,
                      (MAX_TOP_LEVEL - 1) * 10 + 5,
                      MAX_TOP_LEVEL,
                      4,
                      {400, 300, 10, 10, "T"}});
    }
}

void add_layer_window_cases(std::vector<RuleCase>& cs) {
    {
        std::vector<CountPoint> p;
        add_slab(p, 500, 0, 600, 0, 1000);  // 2.5 box heights: level 3, inside 600 +- 110
        cs.push_back({"half_rounds_up", p, 25, 3});
    }
    {
        std::vector<CountPoint> p;
        add_slab(p, -10, 0, 600, 0, 1000);    // below the floor
        add_slab(p, 600, 660, 900, 0, 1000);  // outside the polygon
        add_slab(p, 290, 0, 600, 0, 1000);    // between the windows of levels 1 and 2
        cs.push_back({"nothing_reaches_a_layer", p, 0, 0});
    }
}

std::vector<RuleCase> counting_rule_cases() {
    std::vector<RuleCase> cs;
    add_cap_cases(cs);
    add_point_threshold_cases(cs);
    add_search_start_cases(cs);
    add_layer_window_cases(cs);
    return cs;
}

TEST(CalcItemCount, CountingRuleTable) {
    for (const RuleCase& tc : counting_rule_cases()) {
        SCOPED_TRACE(tc.name);
        AppConfig c = item_cfg();
        c.count.point_dilate = tc.dilate;
        const Out o = run(tc.pts, c, tc.box);
        EXPECT_EQ(o.count, tc.count);
        EXPECT_EQ(o.level, tc.level);
        if (tc.level == 0) {
            EXPECT_EQ(o.area, 0.0);
            EXPECT_EQ(o.detail, "");
            EXPECT_EQ(o.w, -1);  // image outputs untouched
            EXPECT_TRUE(o.img.empty());
        }
    }
}

TEST(CountSearchTopLevel, FloorOverBoxHeightWithinBounds) {
    struct Case {
        double floor, h;
        int top;
    };
    const Case cases[] = {
        {1600, 200, 8},
        {1600, 125, 12},
        {1600, 150, 10},
        {1600, 250, 6},
        {1600, 320, 5},
        {1600, 400, MIN_TOP_LEVEL},
        {1600, 10, MAX_TOP_LEVEL},
        {2400, 200, 12},
        {-100, 200, MIN_TOP_LEVEL},
        {NAN, 200, MIN_TOP_LEVEL},
        {INFINITY, 200, MAX_TOP_LEVEL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(count_search_top_level(c.floor, c.h), c.top) << c.floor << " / " << c.h;
}

TEST(CalcItemCount, ReportListsEveryLevelDownward) {
    std::vector<CountPoint> pts;
    add_slab(pts, 400, 0, 600, 0, 1000);                                    // level 2
    for (int i = 0; i < 1000; ++i) pts.push_back({-600.0 + i, 1000, 500});  // level 3, 1000 pts
    pts.push_back({0, 1600 - 210, 0});                                      // one point of level 1
    const Out o = run(pts, item_cfg());
    EXPECT_EQ(o.detail,
              "  层3: 点数=1000, 高度范围（490,710）, 最大高度=600\n"
              "  层2: 点数=37650, 高度范围（310,490）, 最大高度=400, 面积=600000.0mm^2, "
              "个数5.00个\n"
              "  层1: 点数=1, 高度范围（130,270）, 最大高度=210\n");
}

TEST(CalcItemCount, HalfMaxWindowFromTop) {
    std::vector<CountPoint> pts;
    add_slab(pts, 520, 0, 200, 0, 1000);    // below the window
    add_slab(pts, 530, 200, 400, 0, 1000);  // lower edge of the window: kept
    add_slab(pts, 640, 400, 600, 0, 1000);  // top of the coarse layer
    const Out o = run(pts, item_cfg("HalfMax"));
    EXPECT_EQ(o.count, 2 * 10 + 3);  // 400000 mm^2 = 3.33 boxes
    EXPECT_EQ(o.detail,
              "  层3: 点数=25100, 高度范围（530,640）, 最大高度=640, 面积=400000.0mm^2, "
              "个数3.33个\n");
}

TEST(CalcItemCount, KdePeakWindowAroundPeak) {
    std::vector<CountPoint> pts;
    add_slab(pts, 600, 0, 600, 0, 1000);
    add_slab(pts, 680, 0, 40, 0, 1000);   // inside 600 +- 110, minor
    add_slab(pts, 690, 40, 80, 0, 1000);  // coarse layer 3, minor
    AppConfig c = item_cfg("KdePeak");
    c.count.kde_bandwidth = 2;
    c.count.kde_step = 1;
    const Out o = run(pts, c);
    std::vector<double> hs;
    for (const CountPoint& p : pts) hs.push_back(1600 - p.y_mm);
    const double peak = kde_peak_height(hs, 2, 1);
    EXPECT_DOUBLE_EQ(peak, 600);
    EXPECT_EQ(o.count, 25);
    EXPECT_EQ(o.detail.substr(0, o.detail.find(", 面积")),
              "  层3: 点数=" + std::to_string(pts.size()) + ", 高度范围（490,710）, 最大高度=690");
}

TEST(CalcItemCount, InvalidBoxOrEmptyCloudWritesNothing) {
    std::vector<CountPoint> pts;
    add_slab(pts, 600, 0, 600, 0, 1000);
    const CountParams bad[] = {{400, 300, 200, 0, ""},
                               {0, 300, 200, 10, ""},
                               {400, 0, 200, 10, ""},
                               {400, 300, -1, 10, ""}};
    for (const CountParams& b : bad) {
        const Out o = run(pts, item_cfg(), b);
        EXPECT_EQ(o.count, 0);
        EXPECT_EQ(o.detail, "untouched");
        EXPECT_EQ(o.level, -1);
        EXPECT_EQ(o.area, -1);
    }
    const Out o = run({}, item_cfg());
    EXPECT_EQ(o.count, 0);
    EXPECT_EQ(o.detail, "untouched");
    // Null outputs are allowed.
    EXPECT_EQ(
        calc_item_count(pts, BOX, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, item_cfg()),
        25);
}

}  // namespace
