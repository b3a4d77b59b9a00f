// Smear filter and tail trimming.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "count.h"

namespace {

AppConfig sparse_cfg(double R, int Cm, int Rm) {
    AppConfig c;
    c.filter.sparse_cut.enable = true;
    c.filter.sparse_cut.x_radius = R;
    c.filter.sparse_cut.circle_min = Cm;
    c.filter.sparse_cut.run_min = Rm;
    return c;
}

// A dense cluster of points around x0 on scan line z (never sparse with R = 10).
void add_cluster(std::vector<CountPoint>& v, double x0, double z) {
    for (int i = 0; i < 4; ++i) v.push_back({x0 + 3.0 * i, 900.0 + i, z});
}

struct SparseCase {
    const char* name;
    std::vector<CountPoint> pts;
    double R;
    int Cm, Rm;
    std::vector<size_t> survivors;  // input positions, in order
};

std::vector<SparseCase> sparse_cases() {
    std::vector<SparseCase> cs;
    {
        // x = 0, 5, 40 with R = 10: only 40 is sparse; one sparse point is below Cm = 2.
        std::vector<CountPoint> p = {{0, 1, 0}, {5, 1, 0}, {40, 1, 0}};
        cs.push_back({"one_sparse_below_circle_min", p, 10, 2, 5, {0, 1, 2}});
        cs.push_back({"one_sparse_at_circle_min_1", p, 10, 1, 5, {0, 1}});
    }
    cs.push_back({"neighbour_exactly_R_apart", {{0, 1, 0}, {10, 1, 0}}, 10, 1, 1, {0, 1}});
    cs.push_back({"neighbour_just_beyond_R", {{0, 1, 0}, {10.001, 1, 0}}, 10, 1, 1, {}});
    {
        // Two sparse points in one line (x = -300, 300) reach Cm = 2 together.
        std::vector<CountPoint> p;
        add_cluster(p, 0, 0);
        p.push_back({-300, 1, 0});
        p.push_back({300, 1, 0});
        cs.push_back({"line_rule_two_sparse", p, 10, 2, 9, {0, 1, 2, 3}});
    }
    {
        // One isolated point at about x = -200 in three evenly spaced lines, input not sorted
        // by z: the run rule removes all three, survivors keep the input order.
        std::vector<CountPoint> p;
        add_cluster(p, 100, 20);     // 0..3
        p.push_back({-195, 5, 20});  // 4
        add_cluster(p, 100, 0);      // 5..8
        p.push_back({-200, 5, 0});   // 9
        add_cluster(p, 100, 10);     // 10..13
        p.push_back({-205, 5, 10});  // 14
        cs.push_back(
            {"run_rule_three_lines", p, 10, 2, 2, {0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13}});
        cs.push_back({"run_shorter_than_run_min",
                      p,
                      10,
                      2,
                      4,
                      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}});
        // 2R = 20 separates -200 from -175: two groups of one and two points.
        p[4].x_mm = -175;
        p[14].x_mm = -180;
        cs.push_back(
            {"run_rule_groups_by_2R", p, 10, 2, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13}});
    }
    {
        // Lines every 10 (z_merge 30); isolated points only at z = 0 and z = 100: too far apart
        // along the travel to form a run.
        std::vector<CountPoint> p;
        for (int k = 0; k <= 10; ++k) add_cluster(p, 100, 10.0 * k);
        p.push_back({-200, 5, 0});
        p.push_back({-200, 5, 100});
        std::vector<size_t> keep;
        for (size_t i = 0; i < p.size(); ++i) keep.push_back(i);
        cs.push_back({"run_broken_by_z_merge", p, 10, 2, 2, keep});
    }
    return cs;
}

TEST(SparseDensityFilter, CaseTable) {
    for (const SparseCase& tc : sparse_cases()) {
        SCOPED_TRACE(tc.name);
        std::vector<CountPoint> pts = tc.pts;
        const AppConfig c = sparse_cfg(tc.R, tc.Cm, tc.Rm);
        const int removed = sparse_density_filter(pts, c);
        EXPECT_EQ(removed, static_cast<int>(tc.pts.size() - tc.survivors.size()));
        ASSERT_EQ(pts.size(), tc.survivors.size());
        for (size_t k = 0; k < pts.size(); ++k) {
            const CountPoint& want = tc.pts[tc.survivors[k]];
            EXPECT_EQ(pts[k].x_mm, want.x_mm);
            EXPECT_EQ(pts[k].y_mm, want.y_mm);
            EXPECT_EQ(pts[k].z_val, want.z_val);
        }
    }
}

TEST(SparseDensityFilter, RunWithinZMergeIsRemoved) {
    // z_merge = 3 x median line spacing (10) = 30: a step of exactly 30 joins the run.
    std::vector<CountPoint> p;
    for (int k = 0; k <= 10; ++k) add_cluster(p, 100, 10.0 * k);
    p.push_back({-200, 5, 0});
    p.push_back({-200, 5, 30});
    std::vector<CountPoint> q = p;
    EXPECT_EQ(sparse_density_filter(q, sparse_cfg(10, 2, 2)), 2);
    EXPECT_EQ(q.size(), 44u);
    p.back().z_val = 30.5;
    q = p;
    EXPECT_EQ(sparse_density_filter(q, sparse_cfg(10, 2, 2)), 0);
}

TEST(SparseDensityFilter, DisabledOrNoRadiusLeavesCloudAndPrintsNothing) {
    const std::vector<CountPoint> in = {{40, 1, 5}, {0, 1, 0}, {500, 1, 0}};
    AppConfig off = sparse_cfg(10, 1, 1);
    off.filter.sparse_cut.enable = false;
    for (const AppConfig& c : {off, sparse_cfg(0, 1, 1), sparse_cfg(-3, 1, 1)}) {
        std::vector<CountPoint> pts = in;
        testing::internal::CaptureStdout();
        EXPECT_EQ(sparse_density_filter(pts, c), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(pts.size(), in.size());
        for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(pts[i].x_mm, in[i].x_mm);
    }
}

TEST(SparseDensityFilter, ConsoleLine) {
    std::vector<CountPoint> pts = {{0, 1, 0}, {5, 1, 0}, {40, 1, 0}, {2, 1, 0}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(sparse_density_filter(pts, sparse_cfg(10.5, 1, 5)), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[count] 稀疏拖影过滤: 删除 1 点 (剩 3) [X±10.5mm 无邻, 同圈>=1点, 跨圈连续>=5圈]\n");
    // Nothing removed: nothing printed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(sparse_density_filter(pts, sparse_cfg(10, 1, 5)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SparseDensityFilter, ClampsCountsToOne) {
    // circle_min and run_min below 1 act as 1: the lone point goes.
    std::vector<CountPoint> pts = {{0, 1, 0}, {5, 1, 0}, {40, 1, 0}};
    EXPECT_EQ(sparse_density_filter(pts, sparse_cfg(10, 0, -4)), 1);
    EXPECT_EQ(pts.size(), 2u);
}

// ---- trim_tail_runs -------------------------------------------------------------------------

AppConfig tail_cfg(int support = 1) {
    AppConfig c;
    c.filter.tail_cut.max_tail_length = 15;
    c.filter.tail_cut.core_min_len = 5;
    c.filter.tail_cut.min_run_length = 5;
    c.filter.tail_cut.y_delta = 30;
    c.filter.tail_cut.support_rows = support;
    return c;
}

// Grid from rows of '#' (occupied) and '.'.
std::vector<uint8_t> grid(const std::vector<std::string>& rows) {
    std::vector<uint8_t> g;
    for (const auto& r : rows)
        for (char ch : r) g.push_back(ch == '#' ? 1 : 0);
    return g;
}

std::string row_text(const std::vector<uint8_t>& g, int w, int y) {
    std::string s;
    for (int x = 0; x < w; ++x) s += g[static_cast<size_t>(y * w + x)] ? '#' : '.';
    return s;
}

const std::string R40(40, '#');
const std::string E40(40, '.');

TEST(TrimTailRuns, ShortRunClearedWhatever) {
    std::vector<uint8_t> g = grid({"..####....", ".#####...."});
    std::vector<double> ym(g.size(), 1000.0);
    trim_tail_runs(g, 10, 2, ym, tail_cfg());
    EXPECT_EQ(row_text(g, 10, 0), "..........");
    // Run of 5 cells: the core spans the whole run, so it has no tail cells.
    EXPECT_EQ(row_text(g, 10, 1), ".#####....");
}

TEST(TrimTailRuns, TwentyCellRunLeftAlone) {
    std::vector<uint8_t> g = grid({std::string(20, '#') + "...."});
    // Core y 100; cells 11 to 19 lie far below it and would be tails of a longer run.
    std::vector<double> ym(g.size(), 5000.0);
    for (int x = 0; x <= 10; ++x) ym[static_cast<size_t>(x)] = 100.0;
    trim_tail_runs(g, 24, 1, ym, tail_cfg());
    EXPECT_EQ(row_text(g, 24, 0), std::string(20, '#') + "....");
}

TEST(TrimTailRuns, TailCellsByYAndSupport) {
    // Row 1 holds a 40-cell run with core y 1000. Cells 0, 1, 38 and 39 lie 31 mm lower (larger
    // y); cell 2 exactly y_delta lower. Row 0 has a single cell above column 39: it is itself
    // cleared as a short run, yet it still supports column 39 (tests read the entry grid).
    std::vector<uint8_t> g = grid({E40.substr(0, 39) + "#", R40, E40});
    std::vector<double> ym(g.size(), -1e9);
    for (int x = 0; x < 40; ++x) ym[40 + x] = 1000.0;
    ym[40 + 0] = ym[40 + 1] = ym[40 + 38] = ym[40 + 39] = 1031.0;
    ym[40 + 2] = 1030.0;
    ym[40 + 20] = 1031.0;  // core cell: never a tail cell
    trim_tail_runs(g, 40, 3, ym, tail_cfg());
    EXPECT_EQ(row_text(g, 40, 0), E40);
    EXPECT_EQ(row_text(g, 40, 1), ".." + std::string(36, '#') + ".#");
    EXPECT_EQ(row_text(g, 40, 2), E40);
}

TEST(TrimTailRuns, WithoutYEveryTailCellNeedsSupport) {
    std::vector<uint8_t> g = grid({E40, R40, E40});
    g[5] = 1;  // row 0, column 5: supports column 5 of row 1, though cleared as a short run
    trim_tail_runs(g, 40, 3, std::vector<double>(7, 0.0), tail_cfg());
    std::string want = std::string(15, '.') + std::string(10, '#') + std::string(15, '.');
    want[5] = '#';
    EXPECT_EQ(row_text(g, 40, 1), want);
    EXPECT_EQ(row_text(g, 40, 0), E40);
}

TEST(TrimTailRuns, SupportRowsZeroDeletesCandidatesOutright) {
    std::vector<uint8_t> g = grid({R40, R40, R40});
    trim_tail_runs(g, 40, 3, {}, tail_cfg(0));
    const std::string core = std::string(15, '.') + std::string(10, '#') + std::string(15, '.');
    for (int y = 0; y < 3; ++y) EXPECT_EQ(row_text(g, 40, y), core);
}

TEST(TrimTailRuns, SupportTwoRowsAway) {
    std::vector<uint8_t> g = grid({R40, E40, R40});
    trim_tail_runs(g, 40, 3, {}, tail_cfg(1));
    // One row apart is empty for both runs.
    EXPECT_EQ(row_text(g, 40, 0),
              std::string(15, '.') + std::string(10, '#') + std::string(15, '.'));
    g = grid({R40, E40, R40});
    trim_tail_runs(g, 40, 3, {}, tail_cfg(2));
    EXPECT_EQ(row_text(g, 40, 0), R40);
    EXPECT_EQ(row_text(g, 40, 2), R40);
}

TEST(TrimTailRuns, RunWithoutYValuesIsLeftAlone) {
    std::vector<uint8_t> g = grid({R40});
    trim_tail_runs(g, 40, 1, std::vector<double>(40, -1e8), tail_cfg());
    EXPECT_EQ(row_text(g, 40, 0), R40);
}

TEST(TrimTailRuns, DegenerateGridUnchanged) {
    std::vector<uint8_t> g = grid({"#.#"});
    const std::vector<uint8_t> before = g;
    trim_tail_runs(g, 0, 1, {}, tail_cfg());
    trim_tail_runs(g, 3, 0, {}, tail_cfg());
    trim_tail_runs(g, 3, 5, {}, tail_cfg());  // stated size larger than the buffer
    EXPECT_EQ(g, before);
}

}  // namespace

namespace {

// The smear filter written out plainly: full sorts and the sliding window of its description.
std::vector<CountPoint> reference_sparse(std::vector<CountPoint> pts, double R, int Cm, int Rm) {
    const size_t n = pts.size();
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return pts[a].z_val < pts[b].z_val; });
    std::vector<std::pair<size_t, size_t>> lines;
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && pts[order[j]].z_val - pts[order[i]].z_val < 1e-6) ++j;
        lines.push_back({i, j});
        i = j;
    }
    double z_merge = 1.0;
    if (lines.size() > 1) {
        std::vector<double> d;
        for (size_t k = 1; k < lines.size(); ++k)
            d.push_back(pts[order[lines[k].first]].z_val - pts[order[lines[k - 1].first]].z_val);
        std::sort(d.begin(), d.end());
        z_merge = std::max(3 * d[d.size() / 2], 1.0);
    }
    std::vector<int> sparse(n, 0), del(n, 0);
    for (auto [b, e] : lines) {
        std::vector<size_t> l(order.begin() + static_cast<long>(b),
                              order.begin() + static_cast<long>(e));
        std::sort(l.begin(), l.end(),
                  [&](size_t a, size_t c) { return pts[a].x_mm < pts[c].x_mm; });
        size_t lo = 0, hi = 0;
        for (size_t k = 0; k < l.size(); ++k) {
            const double xk = pts[l[k]].x_mm;
            while (pts[l[lo]].x_mm < xk - R) ++lo;
            hi = std::max(hi, lo);
            while (hi + 1 < l.size() && pts[l[hi + 1]].x_mm <= xk + R) ++hi;
            if (hi - lo + 1 == 1) sparse[l[k]] = 1;
        }
        int cnt = 0;
        for (size_t i : l) cnt += sparse[i];
        if (cnt >= Cm)
            for (size_t i : l)
                if (sparse[i]) del[i] = 1;
    }
    std::vector<size_t> sp;
    for (size_t i = 0; i < n; ++i)
        if (sparse[i]) sp.push_back(i);
    std::sort(sp.begin(), sp.end(), [&](size_t a, size_t b) { return pts[a].x_mm < pts[b].x_mm; });
    for (size_t g = 0; g < sp.size();) {
        size_t e = g;
        while (e < sp.size() && pts[sp[e]].x_mm - pts[sp[g]].x_mm <= 2 * R) ++e;
        std::vector<size_t> grp(sp.begin() + static_cast<long>(g),
                                sp.begin() + static_cast<long>(e));
        std::sort(grp.begin(), grp.end(),
                  [&](size_t a, size_t b) { return pts[a].z_val < pts[b].z_val; });
        for (size_t r = 0; r < grp.size();) {
            size_t q = r + 1;
            while (q < grp.size() && pts[grp[q]].z_val - pts[grp[q - 1]].z_val <= z_merge) ++q;
            if (q - r >= static_cast<size_t>(Rm))
                for (size_t k = r; k < q; ++k) del[grp[k]] = 1;
            r = q;
        }
        g = e;
    }
    std::vector<CountPoint> out;
    for (size_t i = 0; i < n; ++i)
        if (!del[i]) out.push_back(pts[i]);
    return out;
}

TEST(SparseDensityFilter, MatchesPlainForm) {
    std::mt19937 rng(9);
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<CountPoint> pts;
        const int lines = 1 + static_cast<int>(rng() % 30);
        for (int k = 0; k < lines; ++k) {
            const int m = 1 + static_cast<int>(rng() % 40);
            std::vector<CountPoint> ln;
            for (int i = 0; i < m; ++i)
                ln.push_back({static_cast<double>(rng() % 400) - 200, 1000, 10.0 * k});
            // Beam order (sorted), reversed, or shuffled lines.
            auto by_x = [](const CountPoint& a, const CountPoint& b) { return a.x_mm < b.x_mm; };
            if (trial % 3 == 0) std::sort(ln.begin(), ln.end(), by_x);
            if (trial % 3 == 1) std::sort(ln.rbegin(), ln.rend(), by_x);
            pts.insert(pts.end(), ln.begin(), ln.end());
        }
        if (trial % 4 == 3) std::shuffle(pts.begin(), pts.end(), rng);
        const int Cm = 1 + trial % 3, Rm = 1 + trial % 4;
        const std::vector<CountPoint> want = reference_sparse(pts, 10, Cm, Rm);
        std::vector<CountPoint> got = pts;
        testing::internal::CaptureStdout();
        sparse_density_filter(got, sparse_cfg(10, Cm, Rm));
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(got.size(), want.size()) << trial;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].x_mm, want[i].x_mm) << trial;
            ASSERT_EQ(got[i].z_val, want[i].z_val) << trial;
        }
    }
}

}  // namespace
