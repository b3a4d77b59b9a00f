/*
 * Checks which measured points the xy filter keeps, from the geometry up. The polygon test and the
 * origin test are tried on their own with literal points, mostly on or near an edge where the
 * rules differ by side. The last tests combine both through an AppConfig, once with a polygon set
 * by hand and once with the default one.
 */
#include <gtest/gtest.h>

#include <limits>

#include "config.h"
#include "filter.h"

namespace {

// The closing edge from the last vertex back to the first is implied. Vertex order matters,
// because one test cuts the list to its first three.
const std::vector<std::pair<double, double>> kSquare = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};

// The origin test reuses this type; there the flag means "counts as an origin point".
struct PolyCase {
    double x, y;
    bool inside;
};

TEST(PointInPolygon, SquareBoundaryRules) {
    // Left and bottom edges count as inside, right and top edges as outside.
    const PolyCase cases[] = {
        {50, 50, true},   {0, 50, true},       {50, 0, true},          {100, 50, false},
        {50, 100, false}, {0, 0, true},        {100, 0, false},        {100, 100, false},
        {0, 100, false},  {-0.001, 50, false}, {99.999, 99.999, true}, {150, 50, false},
        {50, -1, false},  {50, 101, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(point_in_polygon(c.x, c.y, kSquare, 4), c.inside) << c.x << "," << c.y;
    }
}

TEST(PointInPolygon, ConcaveShapeUsesEvenOddRule) {
    // A "U": the notch between the arms is outside.
    const std::vector<std::pair<double, double>> u = {
        {0, 0}, {300, 0}, {300, 300}, {200, 300}, {200, 100}, {100, 100}, {100, 300}, {0, 300}};
    // Counting edges to the right of each point: (50,200) crosses x = 100, 200 and 300, an odd
    // number, so inside; (150,200) crosses only 200 and 300, so outside.
    EXPECT_TRUE(point_in_polygon(50, 200, u, 8));
    EXPECT_TRUE(point_in_polygon(250, 200, u, 8));
    EXPECT_TRUE(point_in_polygon(150, 50, u, 8));
    EXPECT_FALSE(point_in_polygon(150, 200, u, 8));
}

TEST(PointInPolygon, VertexCountLimitsTheTest) {
    EXPECT_FALSE(point_in_polygon(50, 50, kSquare, 0));
    EXPECT_FALSE(point_in_polygon(50, 50, kSquare, -3));
    // Only the first three vertices: the triangle (0,0), (100,0), (100,100).
    EXPECT_TRUE(point_in_polygon(80, 20, kSquare, 3));
    // The shortened triangle closes along the diagonal y = x, and this point lies above it.
    EXPECT_FALSE(point_in_polygon(20, 80, kSquare, 3));
    // A count beyond the list is held to the list.
    EXPECT_TRUE(point_in_polygon(50, 50, kSquare, 9));
    // With no vertices at all, a positive count must still give outside.
    EXPECT_FALSE(point_in_polygon(50, 50, {}, 4));
}

// Each coordinate is NaN in turn, since ordered comparisons with NaN are false and a careless test
// could let such a point through.
TEST(PointInPolygon, NanNeverInside) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(point_in_polygon(nan, 50, kSquare, 4));
    EXPECT_FALSE(point_in_polygon(50, nan, kSquare, 4));
}

// Both coordinates must be under 0.5 in magnitude; (0.4, 0.6) shows that one outside is enough to
// fail.
TEST(OriginPoint, StrictHalfMillimetreSquare) {
    const PolyCase cases[] = {
        {0, 0, true},     {0.4, -0.4, true}, {-0.49, 0.49, true}, {0.5, 0, false},
        {0, -0.5, false}, {0.4, 0.6, false}, {-3, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_origin_point(c.x, c.y), c.inside) << c.x << "," << c.y;
    }
}

TEST(XyFilter, OriginDroppedEvenInsideThePolygon) {
    AppConfig c;
    c.filter.polygon = {{-10, -10}, {10, -10}, {10, 10}, {-10, 10}};
    c.filter.poly_n = 4;
    EXPECT_FALSE(xy_filter_allowed(0, 0, c));
    EXPECT_FALSE(xy_filter_allowed(0.4, -0.4, c));
    // The first x past the origin square is kept, so only the polygon decides from here on.
    EXPECT_TRUE(xy_filter_allowed(0.5, 0, c));
    EXPECT_TRUE(xy_filter_allowed(-5, 5, c));
    EXPECT_FALSE(xy_filter_allowed(11, 0, c));
}

// Tied to the AppConfig defaults, so changing the default polygon means changing these points.
TEST(XyFilter, DefaultPolygonKeepsTheBandBelowTheLidar) {
    const AppConfig c;  // (-650,0) (-650,670) (650,670) (650,0)
    EXPECT_TRUE(xy_filter_allowed(0, 300, c));
    EXPECT_TRUE(xy_filter_allowed(-650, 300, c));
    EXPECT_FALSE(xy_filter_allowed(650, 300, c));
    EXPECT_FALSE(xy_filter_allowed(0, 670, c));
    EXPECT_FALSE(xy_filter_allowed(0, -1, c));
}

}  // namespace
