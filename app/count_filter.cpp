// Smear filter over the cloud and tail trimming of the top-view grid.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <new>
#include <sstream>
#include <utility>
#include <vector>

#include "console.h"
#include "count.h"

namespace {

struct Circle {
    size_t beg;
    size_t end;
};

// (x, point index) of one scan line, ordered by x. Input lines usually arrive in beam order,
// already monotone in x, so the sort is skipped for them.
void sort_by_x(std::vector<std::pair<double, size_t>>& v) {
    auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (std::is_sorted(v.begin(), v.end(), less)) return;
    auto greater = [](const auto& a, const auto& b) { return a.first > b.first; };
    if (std::is_sorted(v.begin(), v.end(), greater)) {
        std::reverse(v.begin(), v.end());
        return;
    }
    std::sort(v.begin(), v.end(), less);
}

// Point indices in z order. A cloud in collection order is already sorted; ties have no fixed
// order anyway and no result depends on it.
std::vector<size_t> z_order(const std::vector<CountPoint>& points) {
    const size_t n = points.size();
    std::vector<size_t> order(n);
    bool sorted = true;
    for (size_t i = 1; i < n && sorted; ++i) sorted = !(points[i].z_val < points[i - 1].z_val);
    if (sorted) {
        for (size_t i = 0; i < n; ++i) order[i] = i;
    } else {
        std::vector<std::pair<double, size_t>> zi(n);
        for (size_t i = 0; i < n; ++i) zi[i] = {points[i].z_val, i};
        std::sort(zi.begin(), zi.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < n; ++i) order[i] = zi[i].second;
    }
    return order;
}

// The scan lines as ranges of `order`: runs of points within 1e-6 of the run's first z.
std::vector<Circle> scan_lines(const std::vector<CountPoint>& points,
                               const std::vector<size_t>& order) {
    const size_t n = order.size();
    std::vector<Circle> lines;
    for (size_t i = 0; i < n;) {
        const double z0 = points[order[i]].z_val;
        size_t j = i + 1;
        while (j < n && points[order[j]].z_val - z0 < 1e-6) ++j;
        lines.push_back({i, j});
        i = j;
    }
    return lines;
}

// Largest z step that still continues a run: three median line spacings, at least 1.
double run_merge_distance(const std::vector<CountPoint>& points, const std::vector<size_t>& order,
                          const std::vector<Circle>& lines) {
    if (lines.size() <= 1) return 1.0;
    std::vector<double> diffs(lines.size() - 1);
    for (size_t k = 1; k < lines.size(); ++k)
        diffs[k - 1] = points[order[lines[k].beg]].z_val - points[order[lines[k - 1].beg]].z_val;
    const size_t mid = diffs.size() / 2;
    std::nth_element(diffs.begin(), diffs.begin() + static_cast<std::ptrdiff_t>(mid), diffs.end());
    return std::max(3.0 * diffs[mid], 1.0);
}

struct SparseRule {
    double radius;   // no neighbour within this x distance on the own line: sparse
    int circle_min;  // this many sparse points on one line delete them all
    int run_min;     // this many sparse points lined up over consecutive lines delete them all
};

struct SparseMarks {
    std::vector<uint8_t> sparse;
    std::vector<uint8_t> del;
};

// Marks the points of one line that have no neighbour within the radius. `line` is scratch.
void mark_lonely_points(const std::vector<CountPoint>& points, const std::vector<size_t>& order,
                        const Circle& ln, double R, std::vector<std::pair<double, size_t>>& line,
                        std::vector<uint8_t>& sparse) {
    const size_t m = ln.end - ln.beg;
    if (m == 1) {
        sparse[order[ln.beg]] = 1;
        return;
    }
    line.resize(m);
    for (size_t k = 0; k < m; ++k) {
        const size_t idx = order[ln.beg + k];
        line[k] = {points[idx].x_mm, idx};
    }
    sort_by_x(line);
    // The window [xk - R, xk + R] holds only k exactly when both neighbours in x order
    // lie outside it.
    for (size_t k = 0; k < m; ++k) {
        const double xk = line[k].first;
        const bool left_out = k == 0 || line[k - 1].first < xk - R;
        const bool right_out = k + 1 == m || !(line[k + 1].first <= xk + R);
        if (left_out && right_out) sparse[line[k].second] = 1;
    }
}

// Line rule: a line with at least circle_min sparse points loses all of them.
void mark_sparse_lines(const std::vector<CountPoint>& points, const std::vector<size_t>& order,
                       const std::vector<Circle>& lines, const SparseRule& rule, SparseMarks& m) {
    std::vector<std::pair<double, size_t>> line;
    for (const Circle& ln : lines) {
        mark_lonely_points(points, order, ln, rule.radius, line, m.sparse);
        int cnt = 0;
        for (size_t k = ln.beg; k < ln.end; ++k) cnt += m.sparse[order[k]];
        if (cnt >= rule.circle_min) {
            for (size_t k = ln.beg; k < ln.end; ++k)
                if (m.sparse[order[k]]) m.del[order[k]] = 1;
        }
    }
}

struct SparsePoint {
    double x;
    double z;
    size_t idx;
};

// Deletes every chain of at least run_min points of `group` whose z steps stay within z_merge.
void mark_long_chains(std::vector<SparsePoint>& group, double z_merge, int run_min,
                      std::vector<uint8_t>& del) {
    std::sort(group.begin(), group.end(),
              [](const SparsePoint& a, const SparsePoint& b) { return a.z < b.z; });
    for (size_t r = 0; r < group.size();) {
        size_t q = r + 1;
        while (q < group.size() && group[q].z - group[q - 1].z <= z_merge) ++q;
        if (q - r >= static_cast<size_t>(run_min))
            for (size_t k = r; k < q; ++k) del[group[k].idx] = 1;
        r = q;
    }
}

// Run rule: sparse points lined up over consecutive scan lines at about the same x.
void mark_sparse_runs(const std::vector<CountPoint>& points, const SparseRule& rule, double z_merge,
                      SparseMarks& m) {
    std::vector<SparsePoint> sp;
    for (size_t i = 0; i < points.size(); ++i)
        if (m.sparse[i]) sp.push_back({points[i].x_mm, points[i].z_val, i});
    std::sort(sp.begin(), sp.end(),
              [](const SparsePoint& a, const SparsePoint& b) { return a.x < b.x; });
    std::vector<SparsePoint> group;
    group.reserve(64);
    for (size_t g = 0; g < sp.size();) {
        const double x0 = sp[g].x;
        size_t e = g + 1;
        while (e < sp.size() && sp[e].x - x0 <= 2.0 * rule.radius) ++e;
        group.assign(sp.begin() + static_cast<std::ptrdiff_t>(g),
                     sp.begin() + static_cast<std::ptrdiff_t>(e));
        mark_long_chains(group, z_merge, rule.run_min, m.del);
        g = e;
    }
}

// Compacts the cloud to the unmarked points; returns how many went.
size_t drop_marked(std::vector<CountPoint>& points, const std::vector<uint8_t>& del) {
    const size_t n = points.size();
    size_t w = 0;
    for (size_t i = 0; i < n; ++i)
        if (!del[i]) points[w++] = points[i];
    points.resize(w);
    return n - w;
}

void report_removed(size_t removed, size_t kept, const SparseRule& rule) {
    say(Text::count_sparse_removed, {{"removed", removed},
                                     {"kept", kept},
                                     {"radius", stream_text(rule.radius)},
                                     {"circle", rule.circle_min},
                                     {"run", rule.run_min}});
}

int sparse_density_filter_impl(std::vector<CountPoint>& points, const AppConfig& c) {
    const auto& sc = c.filter.sparse_cut;
    if (!sc.enable || points.empty()) return 0;
    const double R = std::max(sc.x_radius, 0.0);
    if (!(R > 0.0)) return 0;
    const SparseRule rule{R, std::max(sc.circle_min, 1), std::max(sc.run_min, 1)};
    const size_t n = points.size();

    const std::vector<size_t> order = z_order(points);
    const std::vector<Circle> lines = scan_lines(points, order);
    const double z_merge = run_merge_distance(points, order, lines);

    SparseMarks marks{std::vector<uint8_t>(n, 0), std::vector<uint8_t>(n, 0)};
    mark_sparse_lines(points, order, lines, rule, marks);
    mark_sparse_runs(points, rule, z_merge, marks);

    const size_t removed = drop_marked(points, marks.del);
    if (removed > 0) report_removed(removed, points.size(), rule);
    return static_cast<int>(std::min<size_t>(removed, INT32_MAX));
}

}  // namespace

int sparse_density_filter(std::vector<CountPoint>& points) {
    return sparse_density_filter(points, *config_snapshot());
}

int sparse_density_filter(std::vector<CountPoint>& points, const AppConfig& c) {
    try {
        return sparse_density_filter_impl(points, c);
    } catch (const std::bad_alloc&) {
        // The cloud is only written in the final compaction, which allocates nothing.
        return 0;
    }
}

void trim_tail_runs(std::vector<uint8_t>& image, int w, int h,
                    const std::vector<double>& cell_y_max) {
    trim_tail_runs(image, w, h, cell_y_max, *config_snapshot());
}

namespace {

void trim_tail_runs_impl(std::vector<uint8_t>& image, int w, int h,
                         const std::vector<double>& cell_y_max, const AppConfig& c) {
    if (w <= 0 || h <= 0) return;
    const size_t W = static_cast<size_t>(w);
    const size_t H = static_cast<size_t>(h);
    // A grid smaller than its stated size would be read out of bounds.
    if (image.size() < W * H) return;
    const bool use_y = cell_y_max.size() == image.size();
    const auto& tc = c.filter.tail_cut;
    const int64_t max_tail = tc.max_tail_length;
    const int64_t core_min = tc.core_min_len;
    const int support = tc.support_rows;

    auto at = [&](int64_t x, int64_t y) -> uint8_t {
        if (x < 0 || x >= w || y < 0 || y >= h) return 0;
        return image[static_cast<size_t>(y) * W + static_cast<size_t>(x)];
    };

    std::vector<size_t> to_clear;
    std::vector<double> ys;
    for (size_t y = 0; y < H; ++y) {
        const uint8_t* row = image.data() + y * W;
        for (size_t x = 0; x < W;) {
            if (!row[x]) {
                ++x;
                continue;
            }
            const size_t s = x;
            while (x < W && row[x]) ++x;
            const size_t e = x - 1;
            const int64_t len = static_cast<int64_t>(e - s + 1);
            if (len < tc.min_run_length) {
                for (size_t k = s; k <= e; ++k) to_clear.push_back(y * W + k);
                continue;
            }
            double core_y = 0.0;
            if (use_y) {
                ys.clear();
                for (size_t k = s; k <= e; ++k) {
                    const double v = cell_y_max[y * W + k];
                    if (v > -1e8) ys.push_back(v);
                }
                if (ys.empty()) continue;
                const size_t mid = ys.size() / 2;
                std::nth_element(ys.begin(), ys.begin() + static_cast<std::ptrdiff_t>(mid),
                                 ys.end());
                core_y = ys[mid];
            }
            const int64_t si = static_cast<int64_t>(s);
            const int64_t ei = static_cast<int64_t>(e);
            const int64_t left_cut = std::min(si + max_tail, ei - core_min + 1);
            const int64_t right_cut = std::max(ei - max_tail, si + core_min - 1);
            if (right_cut < left_cut) continue;
            for (int64_t cx = si; cx <= ei; ++cx) {
                if (cx >= left_cut && cx <= right_cut) continue;
                const size_t idx = y * W + static_cast<size_t>(cx);
                if (use_y) {
                    const double v = cell_y_max[idx];
                    if (v > -1e8 && v <= core_y + tc.y_delta) continue;
                }
                bool supported = false;
                const int64_t yi = static_cast<int64_t>(y);
                for (int r = 1; r <= support && !supported; ++r)
                    supported = at(cx, yi - r) || at(cx, yi + r);
                if (!supported) to_clear.push_back(idx);
            }
        }
    }
    for (size_t idx : to_clear) image[idx] = 0;
}

}  // namespace

void trim_tail_runs(std::vector<uint8_t>& image, int w, int h,
                    const std::vector<double>& cell_y_max, const AppConfig& c) {
    try {
        trim_tail_runs_impl(image, w, h, cell_y_max, c);
    } catch (const std::bad_alloc&) {
        // The grid is only written after every test has run, so it is still unchanged.
    }
}
