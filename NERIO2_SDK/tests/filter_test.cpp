#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "angles.h"
#include "filter_scans.h"
#include "nerio2_filter.h"

namespace nerio2 {

struct MADataFilterTestPeer {
    static void set_method(MADataFilter& f, int method) { f.m_tailfilter_method = method; }
    static double distance_diff(const MADataFilter& f) { return f.m_distance_diff; }
};

}  // namespace nerio2

namespace {

using nerio2::MADataFilter;
using nerio2::MADataFilterTestPeer;
using nerio2::nerio_response_scan_t;
using nerio2_test::random_scan;
using nerio2_test::same_points;
using nerio2_test::Scan;
using nerio2_test::with_removed;

Scan make_scan(const std::vector<int>& distances, int start_angle = 9000, int step = 8,
               int intensity = 100) {
    Scan s;
    for (size_t i = 0; i < distances.size(); ++i) {
        nerio_response_scan_t p;
        p.angle = static_cast<uint16_t>(start_angle + step * static_cast<int>(i));
        p.distance = static_cast<uint16_t>(distances[i]);
        p.intensity = static_cast<uint16_t>(intensity);
        s.push_back(p);
    }
    return s;
}

std::vector<int> distances_of(const Scan& s) {
    std::vector<int> d;
    for (const auto& p : s) d.push_back(p.distance);
    return d;
}

std::vector<int> repeat(std::initializer_list<std::pair<int, int>> runs) {
    std::vector<int> d;
    for (const auto& [value, n] : runs) d.insert(d.end(), static_cast<size_t>(n), value);
    return d;
}

Scan run_filter(MADataFilter& f, Scan s) {
    f.Filter(s.data(), static_cast<int>(s.size()));
    return s;
}

// The library's screened angle method must agree with the straightforward form point for point.
Scan reference_angle_method(const Scan& in, int level) {
    return with_removed(in, nerio2_test::reference_angle_removals(in, level));
}

// ---- front filter and entry ----

struct FrontCase {
    int level;
    int distance;
    int intensity;
    bool removed;
};

TEST(FrontFilter, LevelsAndThresholds) {
    const FrontCase cases[] = {
        {2, 499, 12, true}, {2, 500, 12, false}, {2, 499, 13, false}, {2, 10, 0, true},
        {1, 499, 9, true},  {1, 499, 10, false}, {3, 499, 14, true},  {3, 499, 15, false},
        {3, 650, 1, false}, {4, 100, 1, false},  {0, 100, 1, false},  {-1, 100, 1, false},
    };
    for (const auto& c : cases) {
        MADataFilter f;
        f.EnableFrontFilter(c.level);
        const Scan in = make_scan({800, c.distance, 800}, 9000, 8, 0);
        Scan src = in;
        src[1].intensity = static_cast<uint16_t>(c.intensity);
        const Scan out = run_filter(f, src);
        const Scan expected = c.removed ? with_removed(src, {1}) : src;
        EXPECT_TRUE(same_points(out, expected))
            << "level " << c.level << " distance " << c.distance << " intensity " << c.intensity;
    }
}

TEST(FilterEntry, ShortScansSkipEverythingWhileTailIsOn) {
    // A jump that the angle method would cut, and weak near points the front filter would cut.
    const Scan five = make_scan({300, 300, 3000, 3000, 3000}, 9000, 8, 5);
    MADataFilter tail_only;
    tail_only.EnableTailFilter(2);
    EXPECT_TRUE(same_points(run_filter(tail_only, five), five));

    MADataFilter both;
    both.EnableTailFilter(2);
    both.EnableFrontFilter(2);
    EXPECT_TRUE(same_points(run_filter(both, five), five));

    // One more point and both act: the angle method cuts the far point next to the jump (the
    // one after it is spared by the last-point sign rule), the front filter the near ones.
    const Scan six = make_scan({300, 300, 300, 3000, 3000, 3000}, 9000, 8, 5);
    EXPECT_TRUE(same_points(run_filter(both, six), with_removed(six, {0, 1, 2, 3})));
}

TEST(FilterEntry, FrontFilterRunsOnTinyScansWhenTailIsOff) {
    MADataFilter f;
    f.EnableFrontFilter(2);
    const Scan in = make_scan({499, 499, 800}, 9000, 8, 12);
    EXPECT_TRUE(same_points(run_filter(f, in), with_removed(in, {0, 1})));
}

TEST(FilterEntry, EmptyAndNullInputsAreSafe) {
    MADataFilter f;
    f.EnableTailFilter(2);
    f.EnableFrontFilter(2);
    EXPECT_EQ(f.Filter(nullptr, 10), nullptr);
    nerio_response_scan_t one{};
    EXPECT_EQ(f.Filter(&one, 0), &one);
    EXPECT_EQ(f.Filter(&one, -3), &one);
}

// ---- angle method ----

struct JumpCase {
    int level;
    int far;
    std::set<int> removed;
};

TEST(AngleMethod, DepthJumpRemovesFarNeighboursByLevel) {
    // Six near points at 1000, six far points, 0.08 degree apart.
    const JumpCase cases[] = {
        {1, 3000, {6}},       {1, 1040, {}},        {2, 3000, {6, 7}}, {2, 1040, {6, 7}},
        {3, 3000, {6, 7, 8}}, {3, 1040, {6, 7, 8}}, {7, 3000, {6, 7}}, {7, 1040, {6, 7}},
        {1, 1000, {}},        {2, 1000, {}},        {3, 1010, {}},
    };
    for (const auto& c : cases) {
        MADataFilter f;
        f.EnableTailFilter(c.level);
        const Scan in = make_scan(repeat({{1000, 6}, {c.far, 6}}));
        EXPECT_TRUE(same_points(run_filter(f, in), with_removed(in, c.removed)))
            << "level " << c.level << " far " << c.far;
    }
}

TEST(AngleMethod, LevelChangeAppliesToNextScan) {
    MADataFilter f;
    const Scan in = make_scan(repeat({{1000, 6}, {3000, 6}}));
    EXPECT_TRUE(same_points(run_filter(f, in), in));
    f.EnableTailFilter(1);
    EXPECT_TRUE(same_points(run_filter(f, in), with_removed(in, {6})));
    f.EnableTailFilter(0);
    EXPECT_TRUE(same_points(run_filter(f, in), in));
}

TEST(AngleMethod, LevelSwitchedFromAnotherThreadTakesEffectPerWholeScan) {
    // Each scan is filtered with one level throughout: the result is either the untouched scan
    // or the level-2 result, never a mixture.
    const Scan in = make_scan(repeat({{1000, 6}, {3000, 6}, {1000, 6}, {3000, 6}}));
    MADataFilter expected_filter;
    expected_filter.EnableTailFilter(2);
    const Scan filtered = run_filter(expected_filter, in);
    ASSERT_FALSE(same_points(filtered, in));

    MADataFilter f;
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        for (int i = 0; !stop.load(); ++i) f.EnableTailFilter(i % 2 == 0 ? 2 : 0);
    });
    int seen_filtered = 0, seen_untouched = 0;
    for (int i = 0; i < 20000 && (seen_filtered == 0 || seen_untouched == 0 || i < 2000); ++i) {
        const Scan out = run_filter(f, in);
        if (same_points(out, filtered)) {
            ++seen_filtered;
        } else {
            ASSERT_TRUE(same_points(out, in)) << "scan " << i;
            ++seen_untouched;
        }
    }
    stop = true;
    toggler.join();
    f.EnableTailFilter(2);
    EXPECT_TRUE(same_points(run_filter(f, in), filtered));
}

TEST(AngleMethod, GapMakesNeighboursSearchPastIt) {
    // Point 4 has no return: it is never a centre and keeps its intensity, but point 3 sees
    // it at 0 degrees and its outward search skips it to reach point 5.
    MADataFilter f;
    f.EnableTailFilter(1);
    const Scan in = make_scan(repeat({{1000, 4}, {0, 1}, {1100, 5}}), 9000, 8, 77);
    const Scan out = run_filter(f, in);
    EXPECT_TRUE(same_points(out, with_removed(in, {5})));
    EXPECT_EQ(out[4].intensity, 77);
}

TEST(AngleMethod, LastTwoPointsAreSparedByTheSignRule) {
    // The last point's step comes from the pair before it; with rising angles its viewing angle
    // toward its predecessor is negative, which takes the last two points out of the deletions.
    MADataFilter f;
    f.EnableTailFilter(1);
    const Scan at_end = make_scan(repeat({{1000, 10}, {3000, 1}}));
    EXPECT_TRUE(same_points(run_filter(f, at_end), at_end));
    const Scan two_from_end = make_scan(repeat({{1000, 10}, {3000, 2}}));
    EXPECT_TRUE(same_points(run_filter(f, two_from_end), two_from_end));
    const Scan three_from_end = make_scan(repeat({{1000, 10}, {3000, 3}}));
    EXPECT_TRUE(same_points(run_filter(f, three_from_end), with_removed(three_from_end, {10})));
}

TEST(AngleMethod, ViewingAngleHelpers) {
    EXPECT_DOUBLE_EQ(angles::to_degrees(3.141592653589793), 180.0);
    EXPECT_DOUBLE_EQ(angles::to_degrees(-3.141592653589793 / 4), -45.0);
    // Equal distances a quarter turn apart are seen at 45 degrees.
    EXPECT_NEAR(angles::to_degrees(nerio2::getAngleWithViewpoint(1, 1, 1.5707964f)), 45.0, 1e-5);
    // A missing neighbour is seen at 0 degrees, a neighbour straight behind at 180.
    EXPECT_EQ(nerio2::getAngleWithViewpoint(1000, 0, 0.0014f), 0.0);
    EXPECT_NEAR(angles::to_degrees(nerio2::getAngleWithViewpoint(1000, 3000, 0.0f)), 180.0, 1e-12);
    // Far neighbour just beside: nearly straight behind, mirrored by the sign of the angle.
    const double ahead = nerio2::getAngleWithViewpoint(1000, 3000, 0.0014f);
    const double behind = nerio2::getAngleWithViewpoint(1000, 3000, -0.0014f);
    EXPECT_GT(angles::to_degrees(ahead), 175.0);
    EXPECT_DOUBLE_EQ(ahead, -behind);
}

TEST(AngleMethod, MatchesStraightforwardFormOnRandomScans) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> length(6, 400);
    const int levels[] = {1, 2, 3, 4, -2};
    int removed_total = 0;
    for (int iter = 0; iter < 1500; ++iter) {
        const int level = levels[iter % 5];
        const Scan in = random_scan(rng, iter < 1000 ? length(rng) : 2250);
        MADataFilter f;
        f.EnableTailFilter(level);
        const Scan out = run_filter(f, in);
        const Scan expected = reference_angle_method(in, level);
        ASSERT_TRUE(same_points(out, expected)) << "iteration " << iter << " level " << level;
        for (size_t i = 0; i < in.size(); ++i) removed_total += out[i].distance != in[i].distance;
    }
    // The scans must exercise removals, not only pass-through.
    EXPECT_GT(removed_total, 1000);
}

TEST(AngleMethod, MatchesStraightforwardFormAtExactBoundaries) {
    // Equal neighbour distances with zero step give atan2(0, 0); dense distance sweeps cross
    // every limit angle for several steps.
    const int levels[] = {1, 2, 3, 5};
    for (int level : levels) {
        for (int step : {0, 1, 8, 50, 300}) {
            std::vector<int> d;
            for (int v = 900; v <= 1200; v += 3) d.push_back(v % 2 ? v : 1000);
            const Scan in = make_scan(d, 9000, step);
            MADataFilter f;
            f.EnableTailFilter(level);
            ASSERT_TRUE(same_points(run_filter(f, in), reference_angle_method(in, level)))
                << "level " << level << " step " << step;
        }
    }
}

// ---- further tail methods ----

struct MethodCase {
    int method;
    std::vector<int> distances;
    std::vector<int> expected;
};

TEST(TailMethods, HandComputedScans) {
    const MethodCase cases[] = {
        // Step to predecessor in the untouched input.
        {3, {1000, 1010, 1011, 1011, 1011, 1011}, {1000, 0, 1011, 1011, 1011, 1011}},
        {3, {1000, 1005, 1010, 1015, 1020, 1025}, {1000, 1005, 1010, 1015, 1020, 1025}},
        // Slope over 8 hundredths: 46/8 = 5.75 is steeper than tan 80, 45/8 = 5.625 is not.
        {2, {1000, 1046, 1046, 1001, 1001, 1001}, {1000, 0, 1046, 1001, 1001, 1001}},
        // Two back: 51 is a jump, both times it is seen.
        {4, {1000, 1000, 1051, 1000, 1000, 1000}, {1000, 1000, 0, 1000, 0, 1000}},
        {4, {1000, 1030, 1050, 1080, 1100, 1120}, {1000, 1030, 1050, 1080, 1100, 1120}},
        // Continuity: a spike is cut once two smooth steps follow it.
        {5, {100, 100, 500, 100, 100, 100, 100}, {100, 100, 0, 100, 100, 100, 100}},
        {5, {100, 100, 200, 300, 300, 300, 300, 300}, {100, 100, 0, 300, 300, 300, 300, 300}},
        // A jump run that never settles is left alone.
        {5, {100, 200, 300, 400, 500, 600}, {100, 200, 300, 400, 500, 600}},
        // Moving average: the bump is filled from both sides, split at the middle.
        {1,
         {1000, 1000, 1000, 1000, 1000, 1300, 1300, 1200, 1200, 1200, 1200, 1200},
         {1000, 1000, 1000, 1000, 1000, 1000, 1200, 1200, 1200, 1200, 1200, 1200}},
        // Points beyond 1499 are never rewritten.
        {1,
         {1000, 1000, 1000, 1000, 1000, 1300, 1600, 1000, 1000, 1000, 1000, 1000},
         {1000, 1000, 1000, 1000, 1000, 1000, 1600, 1000, 1000, 1000, 1000, 1000}},
        // Unknown method: nothing.
        {9, {1000, 3000, 1000, 3000, 1000, 3000}, {1000, 3000, 1000, 3000, 1000, 3000}},
    };
    for (const auto& c : cases) {
        MADataFilter f;
        MADataFilterTestPeer::set_method(f, c.method);
        f.EnableTailFilter(1);
        const Scan in = make_scan(c.distances, 9000, 8, 55);
        const Scan out = run_filter(f, in);
        EXPECT_EQ(distances_of(out), c.expected) << "method " << c.method;
        for (size_t i = 0; i < in.size(); ++i) {
            // These methods change distances only.
            EXPECT_EQ(out[i].angle, in[i].angle);
            EXPECT_EQ(out[i].intensity, in[i].intensity);
        }
    }
}

TEST(TailMethods, RatioAtEqualAnglesIsAJumpOnlyWhenDistancesDiffer) {
    MADataFilter f;
    MADataFilterTestPeer::set_method(f, 2);
    f.EnableTailFilter(1);
    Scan in = make_scan({1000, 1000, 1001, 1001, 1001, 1001}, 9000, 0);
    EXPECT_EQ(distances_of(run_filter(f, in)), (std::vector<int>{1000, 1000, 0, 1001, 1001, 1001}));
}

TEST(TailMethods, MovingAverageThresholdFollowsScanSizeAndPersists) {
    MADataFilter f;
    MADataFilterTestPeer::set_method(f, 1);
    f.EnableTailFilter(1);
    EXPECT_EQ(MADataFilterTestPeer::distance_diff(f), 50.0);
    run_filter(f, make_scan(std::vector<int>(3000, 1000), 0, 1));
    EXPECT_EQ(MADataFilterTestPeer::distance_diff(f), 100.0);
    // A small scan keeps the threshold set by the previous one: an 80 bump is no jump now.
    const std::vector<int> bump = {1000, 1000, 1000, 1000, 1000, 1080, 1080, 1000, 1000, 1000};
    EXPECT_EQ(distances_of(run_filter(f, make_scan(bump))), bump);
    run_filter(f, make_scan(std::vector<int>(3600, 1000), 0, 1));
    EXPECT_EQ(MADataFilterTestPeer::distance_diff(f), 50.0);
    EXPECT_EQ(distances_of(run_filter(f, make_scan(bump))), std::vector<int>(10, 1000));
}

TEST(TailMethods, MovingAverageEndsOnScansBeyondSixteenBitIndices) {
    MADataFilter f;
    MADataFilterTestPeer::set_method(f, 1);
    f.EnableTailFilter(1);
    std::vector<int> d(70000, 1000);
    for (size_t i = 0; i < d.size(); i += 97) d[i] = 1400;
    Scan in = make_scan(d, 0, 0);
    const Scan out = run_filter(f, in);
    EXPECT_EQ(out.size(), in.size());
}

// Every method and level on random scans of every small length, guard points around the scan
// must stay untouched (the sanitizer build also catches reads).
TEST(AllFilters, RandomScansStayInsideTheBuffer) {
    std::mt19937 rng(7);
    const nerio_response_scan_t guard{0xABCD, 0x1234, 0x4321};
    for (int method = 1; method <= 6; ++method) {
        for (int level : {1, 2, 3, 6}) {
            for (int count = 0; count <= 40; ++count) {
                Scan buf = random_scan(rng, count + 2);
                buf.front() = guard;
                buf.back() = guard;
                MADataFilter f;
                MADataFilterTestPeer::set_method(f, method);
                f.EnableTailFilter(level);
                f.EnableFrontFilter(level);
                // Exact-size copy first, so that the sanitizer build sees any read past
                // either end.
                Scan exact(buf.begin() + 1, buf.end() - 1);
                f.Filter(exact.data(), count);
                f.Filter(buf.data() + 1, count);
                ASSERT_TRUE(same_points({buf.front()}, {guard}));
                ASSERT_TRUE(same_points({buf.back()}, {guard}));
            }
        }
    }
}

}  // namespace
