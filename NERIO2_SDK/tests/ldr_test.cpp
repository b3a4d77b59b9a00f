/*
 * Checks LdrAlgorithm on synthetic scans in three steps: its lookup tables, the marking of bright
 * runs, and the removal of points beside saturated runs. Scans are built from plain distance and
 * intensity lists, handed over as pointer and count, changed in place and compared with an
 * expected copy. FarHighRelectivityFilter does the marking itself before it removes, so its input
 * may be saturated already or merely bright. The case tables sit right at the limits, so a changed
 * threshold, spread or window width fails a named case. Two random tests with fixed seeds check
 * rules that hold for varied input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "LdrAlgorithm.h"
#include "filter_scans.h"

namespace nerio2 {

// Returns references into the object's own tables, so they follow later changes and die with the
// object. A test that compares the state before and after a call has to copy them first.
struct LdrAlgorithmTestPeer {
    static const std::vector<float>& thresholds(const LdrAlgorithm& a) {
        return a.m_intensity_threshold_table;
    }
    static const std::vector<double>& cos_table(const LdrAlgorithm& a) {
        return a.m_cos_lookup_table;
    }
    static const std::vector<double>& sin_table(const LdrAlgorithm& a) {
        return a.m_sin_lookup_table;
    }
};

}  // namespace nerio2

namespace {

using nerio2::INTENSITY_MAX;
using nerio2::LdrAlgorithm;
using nerio2::LdrAlgorithmTestPeer;
using nerio2::nerio_response_scan_t;
using nerio2_test::same_points;
using nerio2_test::Scan;

// The loop runs over the size of distances, so intensities must be at least as long. Angles start
// at 9000 and rise by 8 hundredths of a degree per point, so a 40-point scan ends at 9000 + 8 x 39
// = 9312. The removal stage measures with this step, so its expected results depend on it.
Scan make_scan(const std::vector<int>& distances, const std::vector<int>& intensities) {
    Scan s(distances.size());
    for (size_t i = 0; i < s.size(); ++i) {
        s[i].angle = static_cast<uint16_t>(9000 + 8 * i);
        s[i].distance = static_cast<uint16_t>(distances[i]);
        s[i].intensity = static_cast<uint16_t>(intensities[i]);
    }
    return s;
}

std::vector<int> intensities_of(const Scan& s) {
    std::vector<int> v;
    for (const auto& p : s) v.push_back(p.intensity);
    return v;
}

// ---- tables ----

TEST(LdrTables, ThresholdsAndTrigTables) {
    LdrAlgorithm a;
    // Whole numbers of this size have exact float values, so plain equality works. Entry 20 is
    // 470, the value that the capped marking cases below rely on.
    const std::vector<float> expected = {600, 590, 590, 560, 560, 550, 550, 520, 520,
                                         510, 510, 510, 510, 500, 500, 490, 490, 490,
                                         490, 470, 470, 450, 450, 440, 440};
    EXPECT_EQ(LdrAlgorithmTestPeer::thresholds(a), expected);

    const auto& c = LdrAlgorithmTestPeer::cos_table(a);
    const auto& s = LdrAlgorithmTestPeer::sin_table(a);
    // One entry per hundredth of a degree, with both 0 and 360.00 included, gives 36000 + 1. The
    // size is asserted because the loop below indexes up to 36000.
    ASSERT_EQ(c.size(), 36001u);
    ASSERT_EQ(s.size(), 36001u);
    for (int i : {0, 1, 4500, 9000, 12345, 18000, 27000, 35999, 36000}) {
        const double rad = i / 100.0 * 3.1415926 / 180;
        // Equality is bit for bit, so the table has to be filled with the same short pi and the
        // same order of operations as rad above. A longer pi or a precomputed pi / 180 could
        // change the last digits.
        EXPECT_EQ(c[i], std::cos(rad)) << i;
        EXPECT_EQ(s[i], std::sin(rad)) << i;
    }
    // Half a turn with pi to seven decimals leaves sin(3.1415926), not 0.
    EXPECT_NEAR(s[18000], 5.358979e-8, 1e-13);
    EXPECT_EQ(c[0], 1.0);
}

// Vector equality compares sizes too, so a repeated InitTables that appended instead of refilling
// would fail here.
TEST(LdrTables, InitTablesIsIdempotentAndObjectsAgree) {
    LdrAlgorithm a;
    const auto cos_before = LdrAlgorithmTestPeer::cos_table(a);
    const auto thr_before = LdrAlgorithmTestPeer::thresholds(a);
    a.InitTables();
    EXPECT_EQ(LdrAlgorithmTestPeer::cos_table(a), cos_before);
    EXPECT_EQ(LdrAlgorithmTestPeer::thresholds(a), thr_before);
    LdrAlgorithm b;
    EXPECT_EQ(LdrAlgorithmTestPeer::sin_table(b), LdrAlgorithmTestPeer::sin_table(a));
    const LdrAlgorithm copy = b;
    EXPECT_EQ(LdrAlgorithmTestPeer::cos_table(copy), cos_before);
}

// The arguments are x1, y1, x2, y2 of two vectors and the result is their dot product over the
// product of their lengths: (3, 4) and (4, 3) give (12 + 12) / (5 x 5) = 24 / 25.
TEST(LdrTables, AngleCos) {
    LdrAlgorithm a;
    EXPECT_FLOAT_EQ(a.AngleCos(1, 0, 0, 1), 0.0f);
    EXPECT_FLOAT_EQ(a.AngleCos(1, 0, 2, 0), 1.0f);
    EXPECT_FLOAT_EQ(a.AngleCos(1, 1, -1, -1), -1.0f);
    EXPECT_FLOAT_EQ(a.AngleCos(3, 4, 4, 3), 24.0f / 25.0f);
    // A vector of length zero would make this 0 / 0, so the result is fixed at 1 for it.
    EXPECT_EQ(a.AngleCos(0, 0, 1, 1), 1.0f);
}

// ---- marking stage ----

struct MarkCase {
    const char* name;
    // The three lists run in parallel, one entry per scan point.
    std::vector<int> distances;
    std::vector<int> intensities;
    std::vector<int> expected;
};

// A run is marked when its points reach the threshold for their distance, it has at least two
// points, a lower point closes it, its distances differ by at most 300, and not too many of its
// points are saturated already. Three points at 2000 after an opener of 600 still pass, four do
// not. At 7000 an intensity of 500 is enough, while at 1200 even 589 falls short of 590.
TEST(LdrMarking, Cases) {
    const MarkCase cases[] = {
        {"three bright at 1200",
         {1200, 1200, 1210, 1190, 1200},
         {100, 600, 620, 605, 100},
         {100, 2000, 2000, 2000, 100}},
        {"below threshold 590 at 1200",
         {1200, 1200, 1200, 1200},
         {100, 589, 589, 100},
         {100, 589, 589, 100}},
        {"single bright point", {1200, 1200, 1200}, {100, 600, 100}, {100, 600, 100}},
        {"run open at the end", {1200, 1200, 1200}, {100, 600, 620}, {100, 600, 620}},
        {"three at 2000 after the opener",
         {1200, 1200, 1200, 1200, 1200, 1200},
         {100, 600, 2000, 2000, 2000, 100},
         {100, 2000, 2000, 2000, 2000, 100}},
        {"five at 2000 is too many",
         {1200, 1200, 1200, 1200, 1200, 1200, 1200},
         {100, 600, 2000, 2000, 2000, 2000, 100},
         {100, 600, 2000, 2000, 2000, 2000, 100}},
        {"distance spread 300",
         {1200, 1200, 1500, 1200},
         {100, 600, 600, 100},
         {100, 2000, 2000, 100}},
        {"distance spread 301",
         {1200, 1200, 1501, 1200},
         {100, 600, 600, 100},
         {100, 600, 600, 100}},
        {"index capped at 20",
         {25000, 25000, 25000, 25000},
         {100, 470, 470, 100},
         {100, 2000, 2000, 100}},
        {"capped threshold 470",
         {25000, 25000, 25000, 25000},
         {100, 469, 470, 100},
         {100, 469, 470, 100}},
        {"threshold falls with distance", {7000, 7000, 7000}, {500, 500, 100}, {2000, 2000, 100}},
        {"two runs",
         {1200, 1200, 1200, 1200, 1200, 1200},
         {600, 600, 10, 10, 700, 600},
         {2000, 2000, 10, 10, 700, 600}},
    };
    for (const auto& c : cases) {
        LdrAlgorithm a;
        Scan s = make_scan(c.distances, c.intensities);
        const Scan before = s;
        a.FarHighRelectivityPreProcess(s.data(), static_cast<int>(s.size()));
        EXPECT_EQ(intensities_of(s), c.expected) << c.name;
        // Marking may write the intensity only, since the removal stage that follows works on the
        // distances.
        for (size_t i = 0; i < s.size(); ++i) {
            EXPECT_EQ(s[i].distance, before[i].distance) << c.name;
            EXPECT_EQ(s[i].angle, before[i].angle) << c.name;
        }
    }
}

// ---- removal stage ----

constexpr int kQuietDistance = 100;
// Lies below every entry of the threshold table, so the marking stage leaves the background alone.
constexpr int kQuietIntensity = 10;

// A quiet near scan (distance 100, intensity 10) with saturated runs [first, last] at `far`.
Scan quiet_scan(int size, const std::vector<std::pair<int, int>>& runs, int far = 3000) {
    std::vector<int> d(static_cast<size_t>(size), kQuietDistance);
    std::vector<int> in(static_cast<size_t>(size), kQuietIntensity);
    // Both ends of a run are inclusive, so {20, 22} is three points. Indices are not checked and
    // must lie inside size.
    for (const auto& [first, last] : runs) {
        for (int i = first; i <= last; ++i) {
            d[static_cast<size_t>(i)] = far;
            in[static_cast<size_t>(i)] = INTENSITY_MAX;
        }
    }
    return make_scan(d, in);
}

// A removed point has distance and intensity set to zero but keeps its place and angle, so the
// scan does not get shorter. The scan is taken by value and the caller's copy stays as it was.
Scan with_removed(Scan s, const std::set<int>& removed) {
    for (int i : removed) {
        s[static_cast<size_t>(i)].distance = 0;
        s[static_cast<size_t>(i)].intensity = 0;
    }
    return s;
}

struct RemovalCase {
    const char* name;
    Scan scan;
    std::set<int> removed;
};

// The left cut takes the quiet point just before the run, the right cut the last point of the run
// itself, so run 20 to 22 loses 19 and 22. At distance 1000 the step is 900 x 8 hundredths x pi /
// 180 = 126, under 300, and nothing goes. The left cut works from a run start of 6 but not 5, the
// right cut up to a run end of 33 of 40 points but not 34, so each side needs six points beyond
// the run. The sides are decided separately.
TEST(LdrRemoval, Cases) {
    const RemovalCase cases[] = {
        // (100 - 3000) x 8 hundredths x pi / 180 = 405 > 300 on both sides.
        {"both sides", quiet_scan(40, {{20, 22}}), {19, 22}},
        {"small step", quiet_scan(40, {{20, 22}}, 1000), {}},
        {"two points only", quiet_scan(40, {{20, 21}}), {}},
        {"left skipped at L = 4", quiet_scan(40, {{4, 6}}), {6}},
        {"left window would start before the scan", quiet_scan(40, {{5, 7}}), {7}},
        {"left window just fits", quiet_scan(40, {{6, 8}}), {5, 8}},
        {"right window just fits", quiet_scan(40, {{31, 33}}), {30, 33}},
        {"right window would pass the end", quiet_scan(40, {{32, 34}}), {31}},
        {"run reaching the end is not closed", quiet_scan(40, {{37, 39}}), {}},
    };
    for (const auto& c : cases) {
        LdrAlgorithm a;
        Scan s = c.scan;
        a.FarHighRelectivityFilter(s.data(), static_cast<int>(s.size()));
        EXPECT_TRUE(same_points(s, with_removed(c.scan, c.removed))) << c.name;
    }
}

TEST(LdrRemoval, MarkingFeedsRemoval) {
    // A bright, not yet saturated run is marked first, then its sides are cut.
    Scan s = quiet_scan(40, {});
    for (int i = 20; i <= 22; ++i) {
        s[i].distance = 3000;
        // 620 to 622 lies above the table's highest threshold, 600, and below INTENSITY_MAX.
        s[i].intensity = static_cast<uint16_t>(600 + i);
    }
    // Built before the filter runs, so points 20 and 21 still hold 620 and 621 here and get their
    // marked value on the next line. Point 22 is marked as well, but the right cut then zeroes it.
    Scan expected = with_removed(s, {19, 22});
    expected[20].intensity = expected[21].intensity = INTENSITY_MAX;
    LdrAlgorithm a;
    a.FarHighRelectivityFilter(s.data(), static_cast<int>(s.size()));
    EXPECT_TRUE(same_points(s, expected));
}

TEST(LdrRemoval, ExtremesPersistThroughOneCallOnly) {
    // The first run's right windows meet a loud point; from then on no window qualifies in this
    // call, so the second run keeps its sides.
    Scan poisoned = quiet_scan(40, {{10, 12}, {25, 27}});
    // Point 13 is the first one after run 10 to 12. Raising it from 100 to 400 disturbs the right
    // side only, so point 9 on the left is still cut.
    poisoned[13].distance = 400;
    Scan expected = with_removed(poisoned, {9});
    LdrAlgorithm a;
    a.FarHighRelectivityFilter(poisoned.data(), static_cast<int>(poisoned.size()));
    EXPECT_TRUE(same_points(poisoned, expected));

    // The next call starts afresh.
    const Scan second_only = quiet_scan(40, {{25, 27}});
    // This goes through the same object as above, so extremes that survived between calls would
    // spare points 24 and 27 again.
    Scan s = second_only;
    a.FarHighRelectivityFilter(s.data(), static_cast<int>(s.size()));
    EXPECT_TRUE(same_points(s, with_removed(second_only, {24, 27})));
}

TEST(LdrRemoval, PreProcessNeverChangesDistances) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> dist(0, 12000);
    std::uniform_int_distribution<int> inten(0, 2100);
    LdrAlgorithm a;
    int marked = 0;
    for (int iter = 0; iter < 200; ++iter) {
        Scan s(300);
        for (size_t i = 0; i < s.size(); ++i) {
            s[i].angle = static_cast<uint16_t>(9000 + 8 * i);
            // The first half of each block of 50 points stays within 3000 to 3199, a spread below
            // the 300 allowed, so bright runs there can be marked. Wholly random distances would
            // seldom qualify.
            s[i].distance = static_cast<uint16_t>(i % 50 < 25 ? 3000 + dist(rng) % 200 : dist(rng));
            s[i].intensity = static_cast<uint16_t>(inten(rng));
        }
        const Scan before = s;
        a.FarHighRelectivityPreProcess(s.data(), static_cast<int>(s.size()));
        for (size_t i = 0; i < s.size(); ++i) {
            ASSERT_EQ(s[i].distance, before[i].distance);
            ASSERT_EQ(s[i].angle, before[i].angle);
            if (s[i].intensity != before[i].intensity) {
                ASSERT_EQ(s[i].intensity, INTENSITY_MAX);
                ++marked;
            }
        }
    }
    // Without a single marked point the checks above would have proved nothing.
    EXPECT_GT(marked, 0);
}

// Random scans of every small length, many saturated runs in quiet surroundings so that the
// searches reach the ends; guard points around the scan must stay untouched.
TEST(LdrRemoval, RandomScansStayInsideTheBuffer) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(0, 9);
    // 0xABCD is larger than any value generated below, so no scan point can pass for a guard.
    const nerio_response_scan_t guard{0xABCD, 0x1234, 0x4321};
    int removed = 0;
    for (int count = 0; count <= 120; ++count) {
        for (int rep = 0; rep < 20; ++rep) {
            // One extra slot at each end holds a guard, so the scan points sit at 1 to count. With
            // count 0 only the two guards remain and the filter gets an empty scan.
            Scan buf(static_cast<size_t>(count) + 2);
            for (int i = 1; i <= count; ++i) {
                const bool sat = pick(rng) < 4;
                buf[i].angle = static_cast<uint16_t>(9000 + 8 * i);
                buf[i].distance = static_cast<uint16_t>(sat ? 3000 : pick(rng) * 20);
                buf[i].intensity = static_cast<uint16_t>(sat ? INTENSITY_MAX : pick(rng));
            }
            buf.front() = guard;
            buf.back() = guard;
            const Scan before = buf;
            LdrAlgorithm a;
            // Exact-size copy first, so that the sanitizer build sees any read past either end.
            Scan exact(buf.begin() + 1, buf.end() - 1);
            a.FarHighRelectivityFilter(exact.data(), count);
            a.FarHighRelectivityFilter(buf.data() + 1, count);
            ASSERT_TRUE(same_points({buf.front()}, {guard}));
            ASSERT_TRUE(same_points({buf.back()}, {guard}));
            // Removal shows as a changed distance. A quiet point whose distance was 0 from the
            // start is not counted, so the sum is a lower bound.
            for (int i = 1; i <= count; ++i) removed += buf[i].distance != before[i].distance;
        }
    }
    EXPECT_GT(removed, 0);
    LdrAlgorithm a;
    // A null scan has to be turned away whatever the count says, as the 5 points claimed here do
    // not exist.
    a.FarHighRelectivityFilter(nullptr, 5);
    a.FarHighRelectivityPreProcess(nullptr, 5);
}

}  // namespace
