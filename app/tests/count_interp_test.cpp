// Z-gap interpolation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "count.h"

namespace {

// Normal gap 10 mm per line: 50 mm/s at 5 lines per second.
AppConfig gap_cfg(const std::string& mode) {
    AppConfig c;
    c.count.z_interpolate_mode = mode;
    c.scan.z_speed_type = "uniformSpeed";
    // The speed counts ten millimetres per second per unit: 5.0 * 10 / 5 lines per second = 10 mm,
    // hence a fill threshold of 20 mm in the tests that keep this configuration.
    c.scan.z_speed = 5.0;
    c.radar.hz = 5.0;
    return c;
}

// Builds one scan line: the points share z and y and keep the order of xs, which the copy checks
// rely on.
std::vector<CountPoint> line(double z, double y, std::vector<double> xs) {
    std::vector<CountPoint> v;
    for (double x : xs) v.push_back({x, y, z});
    return v;
}

// The lines differ in size, 3 points against 2, so the number of added points reveals which line
// was copied. The two y values set the lines' mean Y independently.
std::vector<CountPoint> two_lines(double gap, double ya = 1000, double yb = 1000) {
    std::vector<CountPoint> v = line(0, ya, {0, 10, 20});
    for (const auto& p : line(gap, yb, {5, 15})) v.push_back(p);
    return v;
}

TEST(ZGapInterpolate, CopyTranslationGapTable) {
    struct Case {
        double gap;
        std::vector<double> zs;  // synthetic line positions
    };
    // A gap of exactly twice the normal one is left alone. 24 mm holds two normal gaps and gets
    // one line in the middle, 30 mm holds three and gets two. 200 mm would need 19 lines but is
    // capped at MAX_FILL_LEVELS, and those are spread evenly over the whole gap.
    const std::vector<Case> cases = {
        {20, {}}, {24, {12}}, {30, {10, 20}}, {200, {}},  // filled below: 10 lines spaced 200 / 11
    };
    // Taken by value because the 200 mm case fills in its positions inside the loop.
    for (Case tc : cases) {
        SCOPED_TRACE(tc.gap);
        if (tc.gap == 200)
            for (int k = 1; k <= MAX_FILL_LEVELS; ++k) tc.zs.push_back(k * 200.0 / 11);
        std::vector<CountPoint> pts = two_lines(tc.gap);
        const std::vector<CountPoint> in = pts;
        const int added = z_gap_interpolate(pts, gap_cfg("CopyTranslation"), 0.0);
        ASSERT_EQ(added, static_cast<int>(3 * tc.zs.size()));
        ASSERT_EQ(pts.size(), in.size() + 3 * tc.zs.size());
        // The input keeps its place at the front; synthetic points are appended behind it, line
        // after line, which is what the index in.size() + 3 * k + j depends on.
        for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(pts[i].z_val, in[i].z_val);
        for (size_t k = 0; k < tc.zs.size(); ++k)
            for (size_t j = 0; j < 3; ++j) {
                const CountPoint& p = pts[in.size() + 3 * k + j];
                EXPECT_DOUBLE_EQ(p.z_val, tc.zs[k]);
                EXPECT_EQ(p.x_mm, in[j].x_mm);  // copies of the earlier line, in its order
                EXPECT_EQ(p.y_mm, in[j].y_mm);
            }
    }
}

TEST(ZGapInterpolate, MeanYBridgeTest) {
    // The mean Y of both lines may differ by 30 but not by 30.5, otherwise the gap stays open. The
    // 6 points below are two synthetic lines of three.
    std::vector<CountPoint> pts = two_lines(30, 1000, 1030.5);
    EXPECT_EQ(z_gap_interpolate(pts, gap_cfg("CopyTranslation"), 0.0), 0);
    pts = two_lines(30, 1000, 1030);
    EXPECT_EQ(z_gap_interpolate(pts, gap_cfg("CopyTranslation"), 0.0), 6);
    // The sign of the difference does not matter, and the limit holds in angle mode too. These
    // lines do share the buckets 179 and 180, so the 0 comes from the mean Y test and not from a
    // lack of common angles.
    pts = two_lines(30, 1030.5, 1000);
    EXPECT_EQ(z_gap_interpolate(pts, gap_cfg("AngleBucketInterpolation"), 0.0), 0);
}

TEST(ZGapInterpolate, NormalGapSources) {
    struct Case {
        const char* name;
        std::string type;
        double z_speed, hz, profile;
        double gap_filled, gap_not_filled;  // a gap just above and one exactly 2 x normal
    };
    // Without a positive speed z counts milliseconds, so 50 lines per second are 1000 / 50 = 20
    // apart. With speed 20 the gap is 200 / 50 = 4 mm, and a profile speed of 250 mm/s gives 250 /
    // 50 = 5 mm.
    const std::vector<Case> cases = {
        {"time_mode", "uniformSpeed", 0.0, 50, 0.0, 41, 40},         // 20 ms per line
        {"uniform_speed", "uniformSpeed", 20.0, 50, 0.0, 9, 8},      // 4 mm per line
        {"profile", "configuration", 20.0, 50, 250.0, 11, 10},       // 5 mm per line
        {"profile_ignored", "uniformSpeed", 20.0, 50, 250.0, 9, 8},  // not in profile mode
        {"profile_empty", "configuration", 20.0, 50, 0.0, 9, 8},     // falls back to speed
        {"negative_speed_is_time", "uniformSpeed", -3.0, 50, 0.0, 41, 40}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        AppConfig c = gap_cfg("CopyTranslation");
        c.scan.z_speed_type = tc.type;
        c.scan.z_speed = tc.z_speed;
        c.radar.hz = tc.hz;
        std::vector<CountPoint> pts = two_lines(tc.gap_filled);
        // Each of these gaps is just over two normal ones, so one copy of the three-point first
        // line is added.
        EXPECT_EQ(z_gap_interpolate(pts, c, tc.profile), 3);
        pts = two_lines(tc.gap_not_filled);
        EXPECT_EQ(z_gap_interpolate(pts, c, tc.profile), 0);
    }
}

TEST(ZGapInterpolate, NoneKeepsOrderOtherModeSortsOnly) {
    const std::vector<CountPoint> in = {{1, 1000, 50}, {2, 1000, 0}, {3, 1000, 20}};
    std::vector<CountPoint> pts = in;
    // Mode none returns before the sort, so the points stay in input order although their z values
    // are unsorted.
    EXPECT_EQ(z_gap_interpolate(pts, gap_cfg("none"), 0.0), 0);
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(pts[i].x_mm, in[i].x_mm);

    // An unrecognised mode still sorts by z but adds no points and prints nothing; the capture
    // proves the silence.
    testing::internal::CaptureStdout();
    EXPECT_EQ(z_gap_interpolate(pts, gap_cfg("Bilinear"), 0.0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(pts.size(), 3u);
    EXPECT_EQ(pts[0].x_mm, 2);
    EXPECT_EQ(pts[1].x_mm, 3);
    EXPECT_EQ(pts[2].x_mm, 1);

    // A normal gap that is not positive leaves even the order alone.
    pts = in;
    AppConfig c = gap_cfg("CopyTranslation");
    // A negative rate turns the normal gap into 50 / -5 = -10, and the function gives up before
    // sorting.
    c.radar.hz = -5;
    EXPECT_EQ(z_gap_interpolate(pts, c, 0.0), 0);
    EXPECT_EQ(pts[0].x_mm, 1);
}

TEST(ZGapInterpolate, SortsThenAppendsBehindAllInput) {
    // Lines at 0, 30 and 40, given out of order; only the first gap is wide.
    std::vector<CountPoint> pts = {{7, 1000, 40}, {1, 1000, 0}, {3, 1000, 30}, {2, 1000, 0}};
    testing::internal::CaptureStdout();
    // Two points share z = 0, and the 30 mm gap takes two lines, so 2 * 2 = 4 points are added.
    // The gap from 30 to 40 is a normal one.
    EXPECT_EQ(z_gap_interpolate(pts, gap_cfg("CopyTranslation"), 0.0), 4);
    // The whole output is compared, so a change in wording or number format fails here.
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "[count] z空隙插值: 模式=CopyTranslation, 正常间隔=10, 判定阈值=2×间隔=20, 新增4点\n");
    ASSERT_EQ(pts.size(), 8u);
    const double zs[] = {0, 0, 30, 40, 10, 10, 20, 20};
    for (size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i].z_val, zs[i]) << i;
    EXPECT_EQ(pts[0].x_mm, 1);  // ties keep their input order
    EXPECT_EQ(pts[1].x_mm, 2);
    EXPECT_EQ(pts[4].x_mm, 1);
    EXPECT_EQ(pts[5].x_mm, 2);
}

// Places a point at distance d for a beam angle: 180 degrees points along +Y, 0 along -Y and 90
// along +X.
CountPoint beam(double deg, double d, double z) {
    const double rad = deg * 3.14159265 / 180.0;
    return {std::sin(rad) * d, -std::cos(rad) * d, z};
}

TEST(ZGapInterpolate, AngleBucketsPairOnlyCommonAngles) {
    // A at z 0 holds beams 170, 180, 190 and 359.6 degrees; B at z 30 holds 180, 190, 200 and
    // 0.2: buckets 180, 190 and 0 (359.6 rounds to 360, which wraps) are common.
    std::vector<CountPoint> pts = {beam(170, 1000, 0),   beam(180, 1000, 0),  beam(190, 1000, 0),
                                   beam(359.6, 1000, 0), beam(180, 1010, 30), beam(190, 1010, 30),
                                   beam(200, 1010, 30),  beam(0.2, 1010, 30)};
    // Each line has one beam near 0 degrees, which pulls its mean Y down to about 492 and 486. The
    // lines therefore stay close enough in mean Y to be bridged.
    const std::vector<CountPoint> in = pts;
    ASSERT_EQ(z_gap_interpolate(pts, gap_cfg("AngleBucketInterpolation"), 0.0), 6);
    // Per synthetic line, buckets in ascending order: 0, 180, 190.
    const int a_of[] = {3, 1, 2}, b_of[] = {7, 4, 5};
    for (int k = 1; k <= 2; ++k) {
        // The gap is split into 3 parts, so the lines sit at z 10 and 20 with weights t of 1/3 and
        // 2/3 toward B. A plain copy of A would fail the x and y checks.
        const double zk = 0 + k * 30.0 / 3;
        const double t = (zk - 0) / 30.0;
        for (int j = 0; j < 3; ++j) {
            const CountPoint& a = in[static_cast<size_t>(a_of[j])];
            const CountPoint& b = in[static_cast<size_t>(b_of[j])];
            // Points are appended line by line and, within a line, bucket by bucket, so j walks
            // the buckets.
            const CountPoint& p = pts[in.size() + static_cast<size_t>(3 * (k - 1) + j)];
            EXPECT_EQ(p.z_val, zk);
            EXPECT_DOUBLE_EQ(p.x_mm, a.x_mm + (b.x_mm - a.x_mm) * t);
            EXPECT_DOUBLE_EQ(p.y_mm, a.y_mm + (b.y_mm - a.y_mm) * t);
        }
    }
}

TEST(ZGapInterpolate, AngleBucketsAverageWithinBucket) {
    // Two beams of A fall into bucket 180 (179.7 and 180.3 degrees): their mean is used.
    std::vector<CountPoint> pts = {beam(179.7, 1000, 0), beam(180.3, 1000, 0), beam(180, 1000, 24)};
    const std::vector<CountPoint> in = pts;
    // One bucket is common and a 24 mm gap takes one line, so a single point is added at index 3,
    // halfway between the mean of A's two beams and B's beam.
    ASSERT_EQ(z_gap_interpolate(pts, gap_cfg("AngleBucketInterpolation"), 0.0), 1);
    const double ax = (in[0].x_mm + in[1].x_mm) / 2, ay = (in[0].y_mm + in[1].y_mm) / 2;
    EXPECT_DOUBLE_EQ(pts[3].x_mm, ax + (in[2].x_mm - ax) * 0.5);
    EXPECT_DOUBLE_EQ(pts[3].y_mm, ay + (in[2].y_mm - ay) * 0.5);
    EXPECT_EQ(pts[3].z_val, 12);
}

TEST(ZGapInterpolate, EmptyOrSingleLine) {
    std::vector<CountPoint> pts;
    EXPECT_EQ(z_gap_interpolate(pts, gap_cfg("CopyTranslation"), 0.0), 0);
    // A single line has no neighbour and so no gap to fill, however many points it holds.
    pts = line(5, 1000, {3, 1, 2});
    EXPECT_EQ(z_gap_interpolate(pts, gap_cfg("CopyTranslation"), 0.0), 0);
    EXPECT_EQ(pts.size(), 3u);
}

}  // namespace
