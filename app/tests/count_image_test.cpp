// Top-view image and area, and the layer height estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "count.h"

namespace {

// Builds a rectangular four-vertex polygon whose x span sets the image width: -600 to 600 gives
// 1200 columns of 1 mm. Tail trimming is switched off so that isolated cells survive; a test that
// wants trimming turns it back on.
AppConfig img_cfg(double x_lo, double x_hi, int dilate) {
    AppConfig c;
    c.filter.polygon = {{x_lo, 0}, {x_lo, 2000}, {x_hi, 2000}, {x_hi, 0}};
    c.filter.poly_n = 4;
    c.filter.tail_cut.enable = false;
    c.count.point_dilate = dilate;
    return c;
}

// Counts cells that differ from 0 rather than cells equal to 255, so it works both for thickened
// images and for a dilation of 0, where a marked cell holds 1.
size_t non_zero(const std::vector<uint8_t>& img) {
    return img.size() - static_cast<size_t>(std::count(img.begin(), img.end(), 0));
}

TEST(PointsToImage, EmptySetGivesBlackEightByEight) {
    // The outputs start at 7 so the zeros checked below must have been written by the call. The
    // buffer still has 64 cells while w and h come back as 0, so its size is not w * h for an
    // empty set.
    double area = 7;
    int w = 7, h = 7;
    const auto img = points_to_image({}, &area, &w, &h, img_cfg(-600, 600, 8));
    EXPECT_EQ(img, std::vector<uint8_t>(64, 0));
    EXPECT_EQ(area, 0.0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    // Null outputs are allowed.
    EXPECT_EQ(points_to_image({{0, 0, 5}}, nullptr, nullptr, nullptr, img_cfg(-600, 600, 8)).size(),
              1200u * 8u);
}

TEST(PointsToImage, OneCellPerMillimetre) {
    double area = 0;
    int w = 0, h = 0;
    // Width comes from the polygon span and height from the largest z. The third point has column
    // -600.4 + 600 = -0.4, which truncates to 0, and row 0.2, also 0, so it repeats the second
    // point's cell and adds no area.
    const auto img = points_to_image({{0, 500, 2000}, {-600, 500, 0}, {-600.4, 500, 0.2}}, &area,
                                     &w, &h, img_cfg(-600, 600, 1));
    EXPECT_EQ(w, 1200);
    EXPECT_EQ(h, 2000);
    ASSERT_EQ(img.size(), 1200u * 2000u);
    // The point at z = maxZ lands in row 2000 and is dropped; the other two share cell (0, 0).
    EXPECT_EQ(non_zero(img), 1u);
    EXPECT_EQ(img[0], 255);
    EXPECT_DOUBLE_EQ(area, 1.0);
}

TEST(PointsToImage, EdgesOfTheFrame) {
    struct Case {
        double x, z;
        bool kept;
        size_t cell;
    };
    // 1200 x 2000 frame (a far point, itself outside, fixes maxZ at 2000), one cell per
    // millimetre.
    const std::vector<Case> cases = {
        {-600.5, 10, true, 10 * 1200},  // column -0.5 truncates to 0
        {-601.5, 10, false, 0},
        {-600, -0.5, true, 0},  // row -0.5 truncates to 0
        {-600, -1.0, false, 0},
        {599.9, 3, true, 3 * 1200 + 1199},
        {600, 3, false, 0},
    };
    // The columns are x + 600 truncated toward zero. Thus -601.5 gives -1 and is dropped, 599.9
    // gives 1199, the last column, and 600 gives 1200, one past the end.
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.x << "," << tc.z);
        const auto img = points_to_image({{tc.x, 0, tc.z}, {5000, 0, 2000}}, nullptr, nullptr,
                                         nullptr, img_cfg(-600, 600, 0));
        EXPECT_EQ(non_zero(img), tc.kept ? 1u : 0u);
        if (tc.kept) {
            EXPECT_EQ(img[tc.cell], 1);  // no thickening: the cell keeps 1
        }
    }
}

TEST(PointsToImage, NoPolygonSpanIsOneMillimetre) {
    // With both x limits at 0 and no vertices, the span falls back to 1 mm and the width to its
    // minimum of 8, so a column is 0.125 mm wide.
    AppConfig c = img_cfg(0, 0, 1);
    c.filter.poly_n = 0;
    int w = 0, h = 0;
    double area = 0;
    // Columns are x * 8 truncated: -0.1 gives 0, -0.13 gives -1 and is dropped, 0.99 gives 7, and
    // 1.0 gives 8, which is outside. The last point sets 100 rows and is itself lost in row 100.
    const auto img = points_to_image(
        {{-0.1, 0, 1}, {-0.13, 0, 2}, {0.99, 0, 3}, {1.0, 0, 4}, {0.5, 0, 100}}, &area, &w, &h, c);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 100);
    EXPECT_EQ(non_zero(img), 2u);  // -0.1 in column 0, 0.99 in column 7
    EXPECT_EQ(img[1 * 8 + 0], 255);
    EXPECT_EQ(img[3 * 8 + 7], 255);
    // One cell is 100 * 1 / 800 = 0.125 square mm, so two cells make 0.25: area follows the cell
    // size, not the cell count.
    EXPECT_DOUBLE_EQ(area, 2 * (100.0 * 1.0 / (8 * 100)));
}

TEST(PointsToImage, NonPositiveTravelGivesEightRows) {
    int w = 0, h = 0;
    const auto img = points_to_image({{0, 0, 0}, {0, 0, -0.5}, {10, 0, 0.9}}, nullptr, &w, &h,
                                     img_cfg(-600, 600, 1));
    EXPECT_EQ(h, 8);
    // maxZ 0.9 rounds to 1 and is raised to 8 rows: z 0.9 lands in row 8 * 0.9 / 0.9 = 8,
    // outside; the other two in row 0 (column 600) and row -4 (dropped).
    EXPECT_EQ(non_zero(img), 1u);
    EXPECT_EQ(img[600], 255);
}

TEST(PointsToImage, WideSpanIsCappedAtMaxDim) {
    int w = 0, h = 0;
    double area = 0;
    // The 30000 mm span exceeds the cap, so columns are scaled: x = 0 lands at 15000 / 1.5 = 10000
    // and x = 14999 at 19999.3, truncated to 19999. Both have z = 2, giving row 2 * 8 / 4 = 4.
    const auto img = points_to_image({{0, 0, 2}, {14999, 0, 2}, {0, 0, 4}}, &area, &w, &h,
                                     img_cfg(-15000, 15000, 1));
    EXPECT_EQ(w, MAX_DIM);
    EXPECT_EQ(h, 8);
    // Cell 1.5 mm wide, 0.5 units tall; z = maxZ falls into row 8 and is dropped.
    EXPECT_DOUBLE_EQ(area, 2 * (4.0 * 30000.0 / (20000.0 * 8)));
    // The literal 20000 here and in the area formula is the value of MAX_DIM, so changing that
    // constant means changing these expectations too.
    EXPECT_EQ(img[4 * 20000 + 10000], 255);
    EXPECT_EQ(img[4 * 20000 + 19999], 255);
}

TEST(PointsToImage, ThickeningGrowsRightAndDown) {
    struct Case {
        double x, z;
        size_t cells;
    };
    // 1200 x 100 frame.
    const std::vector<Case> cases = {{0, 50, 64}, {596, 50, 4 * 8}, {0, 97, 8 * 3}, {596, 97, 12}};
    // A mark grows into an 8 x 8 block with the mark at its top left, clipped at the frame. From x
    // = 596, column 1196, 4 columns remain; from row 97, 3 rows remain; both limits together leave
    // 12 cells.
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.x << "," << tc.z);
        double area = 0;
        // The second point, 0.2 higher in z, falls in the same cell and must not change the
        // result. The point at x = -9999 is outside the frame and just fixes the height at 100
        // rows.
        const auto img = points_to_image({{tc.x, 0, tc.z}, {tc.x, 0, tc.z + 0.2}, {-9999, 0, 100}},
                                         &area, nullptr, nullptr, img_cfg(-600, 600, 8));
        EXPECT_EQ(non_zero(img), tc.cells);
        EXPECT_DOUBLE_EQ(area, static_cast<double>(tc.cells));
        const size_t c0 = static_cast<size_t>(tc.z) * 1200 + static_cast<size_t>(tc.x + 600);
        EXPECT_EQ(img[c0], 255);
        // The guard keeps c0 - 1 from wrapping around, as c0 is unsigned.
        if (c0 >= 1) {
            EXPECT_EQ(img[c0 - 1], 0);  // nothing grows to the left
        }
    }
}

TEST(PointsToImage, TailTrimmingClearsShortRuns) {
    AppConfig c = img_cfg(-600, 600, 1);
    c.filter.tail_cut.enable = true;
    c.filter.tail_cut.min_run_length = 5;
    std::vector<CountPoint> pts;
    for (int x = 0; x < 3; ++x) pts.push_back({x - 600.0, 900, 10});  // run of 3: cleared
    for (int x = 0; x < 8; ++x) pts.push_back({x - 600.0, 900, 20});  // run of 8: kept
    pts.push_back({0, 0, 30});
    pts.push_back({5000, 0, 40});  // outside the frame: fixes maxZ only // single cell: cleared
    double area = 0;
    const auto img = points_to_image(pts, &area, nullptr, nullptr, c);
    // The area below is 8 as well, so it reflects the image after trimming, not the cells first
    // marked.
    EXPECT_EQ(non_zero(img), 8u);
    EXPECT_DOUBLE_EQ(area, 8.0);
    // Without trimming the same points leave 3 + 8 + 1 = 12 cells, which shows that the drop to 8
    // comes from trimming alone.
    c.filter.tail_cut.enable = false;
    EXPECT_EQ(non_zero(points_to_image(pts, nullptr, nullptr, nullptr, c)), 12u);
}

TEST(Dilation, BothFormsAgree) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 40; ++trial) {
        const int w = 1 + static_cast<int>(rng() % 60), h = 1 + static_cast<int>(rng() % 60);
        // Sizes 64 and 1000 exceed the largest grid side of 60, so clipping at the right and
        // bottom edges is covered along with ordinary growth.
        const int d = std::vector<int>{1, 2, 3, 8, 64, 1000}[static_cast<size_t>(trial % 6)];
        std::vector<uint8_t> a(static_cast<size_t>(w * h), 0);
        std::vector<uint32_t> marks;
        const unsigned density = 1 + rng() % 30;
        for (size_t i = 0; i < a.size(); ++i)
            if (rng() % 100 < density) {
                a[i] = 1;
                // The mark list must hold the index of every cell set to 1, since the two forms
                // are compared on the same starting image.
                marks.push_back(static_cast<uint32_t>(i));
            }
        // Shuffling checks that the result does not depend on the order of the marks.
        std::shuffle(marks.begin(), marks.end(), rng);
        // The copy has to be taken before the first call, because both functions change their
        // image in place.
        std::vector<uint8_t> b = a;
        count_detail::dilate_marks(a, w, h, marks, d);
        count_detail::dilate_separable(b, w, h, d);
        ASSERT_EQ(a, b) << w << "x" << h << " d=" << d;
    }
}

// ---- kde_peak_height ------------------------------------------------------------------------

TEST(KdePeakHeight, Table) {
    struct Case {
        const char* name;
        std::vector<double> vals;
        double bw, step, want;
    };
    // A bandwidth of 0 asks for the automatic one. The result is a bin's lower edge, so it can lie
    // below the data: with bandwidth 2 the grid starts at 1000 - 8 = 992, and at step 0.3 the
    // value falls in bin 26, giving 999.8.
    const std::vector<Case> cases = {
        {"empty", {}, 0, 1, 0.0},
        {"all_equal_auto", std::vector<double>(50, 1000.0), 0, 1, 1000.0},
        {"three_equal_bw2_step1", {1000, 1000, 1000}, 2, 1, 1000.0},
        {"three_equal_bw2_step0.3", {1000, 1000, 1000}, 2, 0.3, 992 + 26 * 0.3},
        {"equal_peaks_lower_wins", {1000, 1010}, 2, 1, 1000.0},
        {"half_equal_returns_median", {1, 5, 5, 5, 5, 9, 200}, 0, 1, 5.0},
        // 8e9 / step bins exceed the cap: the far value lies beyond the grid and is ignored.
        {"bin_cap", {0, 1e9, 1e9}, 1, 1, 0.0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_DOUBLE_EQ(kde_peak_height(tc.vals, tc.bw, tc.step), tc.want);
    }
}

// The density estimate written out plainly: full sort, full kernel, every bin.
double reference_kde(const std::vector<double>& vals, double bandwidth, double step) {
    const size_t n = vals.size();
    if (n == 0) return 0.0;
    // Written as a negated comparison so that NaN also takes the default, which a plain step <= 0
    // would miss.
    if (!(step > 0)) step = 1.0;
    double vmin = vals[0], vmax = vals[0], sum = 0;
    for (double v : vals) {
        vmin = std::min(vmin, v);
        vmax = std::max(vmax, v);
        sum += v;
    }
    double bw = bandwidth;
    if (!(bw > 0)) {
        const double mean = sum / n;
        double ss = 0;
        for (double v : vals) ss += (v - mean) * (v - mean);
        const double sd = std::sqrt(ss / n);
        std::vector<double> s = vals;
        std::sort(s.begin(), s.end());
        // Quantile with linear interpolation between neighbours: for n = 4 and p = 0.75, idx is
        // 2.25, giving 0.75 * s[2] + 0.25 * s[3]. Limiting i1 to n - 1 keeps p = 1 or a single
        // value inside the array.
        auto q = [&](double p) {
            const double idx = (n - 1) * p;
            const size_t i0 = static_cast<size_t>(std::floor(idx));
            const size_t i1 = std::min(i0 + 1, n - 1);
            const double frac = idx - i0;
            return s[i0] * (1 - frac) + s[i1] * frac;
        };
        // The smaller of standard deviation and scaled quartile range keeps a few far values from
        // widening the kernel. It is 0 when the quartiles coincide, even if other values differ;
        // no bandwidth can be derived then, so the middle value is returned.
        const double a = std::min(sd, (q(0.75) - q(0.25)) / 1.34);
        if (!(a > 0)) return s[n / 2];
        bw = 0.9 * a * std::pow(static_cast<double>(n), -0.2);
    }
    if (step > bw) bw = step;
    const double pad = 4 * bw, lo0 = vmin - pad;
    long long nb = static_cast<long long>(std::ceil((vmax + pad - lo0) / step)) + 1;
    // The cap bounds memory; values beyond the last bin are skipped when the histogram is filled.
    nb = std::clamp<long long>(nb, 1, MAX_BINS);
    std::vector<double> hist(static_cast<size_t>(nb), 0), dens(static_cast<size_t>(nb), 0);
    for (double v : vals) {
        const long long b = static_cast<long long>(std::floor((v - lo0) / step));
        if (b >= 0 && b < nb) hist[static_cast<size_t>(b)] += 1;
    }
    const long long r = static_cast<long long>(std::ceil(4 * bw / step));
    std::vector<double> kernel(static_cast<size_t>(2 * r + 1));
    // The kernel is not normalised, since a constant factor cannot move the peak.
    for (long long k = -r; k <= r; ++k)
        kernel[static_cast<size_t>(k + r)] = std::exp(-0.5 * std::pow(k * step / bw, 2));
    long long best = 0;
    for (long long i = 0; i < nb; ++i) {
        double d = 0;
        for (long long k = -r; k <= r; ++k)
            if (i + k >= 0 && i + k < nb)
                d += kernel[static_cast<size_t>(k + r)] * hist[static_cast<size_t>(i + k)];
        dens[static_cast<size_t>(i)] = d;
        // The strict comparison makes the lowest bin win a tie, and leaves best at 0 when no value
        // was binned.
        if (d > dens[static_cast<size_t>(best)]) best = i;
    }
    return lo0 + best * step;
}

TEST(KdePeakHeight, MatchesPlainForm) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 60; ++trial) {
        std::uniform_real_distribution<double> centre(300, 900);
        std::normal_distribution<double> noise(0, 1 + trial % 7);
        const double c1 = centre(rng), c2 = c1 + 20 + trial;
        std::vector<double> v;
        const int n = 1 + static_cast<int>(rng() % 400);
        for (int i = 0; i < n; ++i) v.push_back((rng() % 4 ? c1 : c2) + noise(rng));
        if (trial % 5 == 0) v.insert(v.end(), 10, std::round(c1));  // many equal values
        const double bws[] = {0, 0.3, 2, 25};
        const double steps[] = {1, 0.3, 0.1, 2, 0};
        // The cycles of 4 and 5 share no factor, so 60 trials run through all 20 bandwidth and
        // step pairs three times.
        const double bw = bws[trial % 4], st = steps[trial % 5];
        // The comparison is exact, so the function must pick the same bin and compute its edge
        // with the same arithmetic as the plain form.
        ASSERT_EQ(kde_peak_height(v, bw, st), reference_kde(v, bw, st))
            << "trial " << trial << " bw " << bw << " step " << st;
    }
}

TEST(KdePeakHeight, StepAndBandwidthFloors) {
    const std::vector<double> v = {1000, 1000.4, 1001.2, 1001.3, 1003, 1003.1, 1003.9, 1007};
    // A step of 0 or below is step 1; a bandwidth below the step is raised to it.
    EXPECT_EQ(kde_peak_height(v, 2, 0), kde_peak_height(v, 2, 1));
    EXPECT_EQ(kde_peak_height(v, 2, -3), kde_peak_height(v, 2, 1));
    EXPECT_EQ(kde_peak_height(v, 0.5, 1), kde_peak_height(v, 1, 1));
}

TEST(KdePeakHeight, AutomaticBandwidthFindsDominantLayer) {
    std::mt19937 rng(3);
    std::normal_distribution<double> top(600, 4), lid(640, 4);
    std::vector<double> v;
    for (int i = 0; i < 2000; ++i) v.push_back(top(rng));
    for (int i = 0; i < 300; ++i) v.push_back(lid(rng));
    // A range is checked because the standard does not fix the sequence normal_distribution
    // yields, even for a fixed seed.
    const double peak = kde_peak_height(v, 0, 1);
    EXPECT_GE(peak, 597);
    EXPECT_LE(peak, 603);
}

TEST(KdePeakHeight, HugeBandwidthFinishes) {
    // Grid capped at MAX_BINS from vmin - 4e6: no value is binned, the first bin's edge wins.
    EXPECT_DOUBLE_EQ(kde_peak_height({100, 100, 200}, 1e6, 0.1), 100 - 4e6);
    // Kernel radius wider than the grid: same result as the plain form.
    const std::vector<double> v = {100, 100, 160, 200};
    EXPECT_EQ(kde_peak_height(v, 300, 1), reference_kde(v, 300, 1));
}

}  // namespace
