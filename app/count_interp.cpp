// Filling of lost scan lines along the travel axis.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <new>
#include <sstream>
#include <vector>

#include "console.h"
#include "count.h"
#include "lidar_utils.h"

namespace {

struct Circle {
    double z;
    size_t begin;
    size_t end;
};

struct Buck {
    double sx = 0.0;
    double sy = 0.0;
    int cnt = 0;
};

constexpr double MAX_Y_MEAN_DIFF = 30.0;
constexpr double RAD_TO_DEG = 57.29577951308232;

void fill_buckets(const std::vector<CountPoint>& pts, const Circle& ln, Buck* b) {
    for (size_t i = ln.begin; i < ln.end; ++i) {
        double deg = std::atan2(pts[i].x_mm, -pts[i].y_mm) * RAD_TO_DEG;
        if (deg < 0) deg += 360.0;
        deg += 0.5;
        // A non-finite coordinate has no angle; the range check also keeps the cast defined.
        if (!(deg >= 0.0 && deg < 1e9)) continue;
        int k = static_cast<int>(deg);
        if (k >= 360) k = 0;
        b[k].sx += pts[i].x_mm;
        b[k].sy += pts[i].y_mm;
        ++b[k].cnt;
    }
}

// Travel between two scan lines at the nominal speed.
double normal_line_gap(const AppConfig& c, double profile_speed) {
    if (c.scan.z_speed_type == "configuration" && profile_speed > 0)
        return profile_speed / c.radar.hz;
    const double S = c.scan.z_speed > 0 ? 10.0 * c.scan.z_speed : 1000.0;
    return S / c.radar.hz;
}

// Ties keep their input order, so the result (and the files written from it) does not
// depend on the sort implementation. A cloud in collection order is already sorted.
void sort_by_z(std::vector<CountPoint>& points) {
    auto by_z = [](const CountPoint& a, const CountPoint& b) { return a.z_val < b.z_val; };
    if (!std::is_sorted(points.begin(), points.end(), by_z))
        std::stable_sort(points.begin(), points.end(), by_z);
}

// Runs of a z-sorted cloud within 1e-6 of the run's first z.
std::vector<Circle> scan_lines(const std::vector<CountPoint>& points) {
    const size_t n = points.size();
    std::vector<Circle> lines;
    for (size_t i = 0; i < n;) {
        const double z0 = points[i].z_val;
        size_t j = i + 1;
        while (j < n && points[j].z_val - z0 < 1e-6) ++j;
        lines.push_back({z0, i, j});
        i = j;
    }
    return lines;
}

double mean_y(const std::vector<CountPoint>& points, const Circle& ln) {
    double s = 0.0;
    for (size_t i = ln.begin; i < ln.end; ++i) s += points[i].y_mm;
    return s / static_cast<double>(ln.end - ln.begin);
}

// n lines to add after line a.
struct Fill {
    size_t a;
    int n;
};

struct FillPlan {
    std::vector<Fill> fills;
    size_t reserve = 0;  // points the fills will append
};

// Planned first, so that the appends can be reserved in one step.
FillPlan plan_fills(const std::vector<CountPoint>& points, const std::vector<Circle>& lines,
                    double normal_gap, bool copy_mode) {
    FillPlan plan;
    for (size_t li = 0; li + 1 < lines.size(); ++li) {
        const Circle& A = lines[li];
        const Circle& B = lines[li + 1];
        const double gap = B.z - A.z;
        if (!(gap > 2.0 * normal_gap)) continue;
        if (std::fabs(mean_y(points, A) - mean_y(points, B)) > MAX_Y_MEAN_DIFF) continue;
        // Limited before the conversion so that a huge ratio cannot overflow the int.
        const double nd = std::trunc(0.5 + gap / normal_gap) - 1.0;
        if (!(nd > 0)) continue;
        const int n = nd > MAX_FILL_LEVELS ? MAX_FILL_LEVELS : static_cast<int>(nd);
        plan.fills.push_back({li, n});
        plan.reserve += static_cast<size_t>(n) * (copy_mode ? A.end - A.begin : 360);
    }
    return plan;
}

// Copies of line A at n evenly spaced z values between A and B.
void append_copies(std::vector<CountPoint>& points, const Circle& A, const Circle& B, int n) {
    const double gap = B.z - A.z;
    for (int k = 1; k <= n; ++k) {
        const double zk = A.z + k * gap / (n + 1);
        for (size_t i = A.begin; i < A.end; ++i) {
            CountPoint p = points[i];
            p.z_val = zk;
            points.push_back(p);
        }
    }
}

// One-degree buckets of both lines, reused from fill to fill.
struct BucketPair {
    std::vector<Buck> a = std::vector<Buck>(360);
    std::vector<Buck> b = std::vector<Buck>(360);
};

// n lines blended bucket by bucket between the mean points of A and B, kept within the x
// range the two lines cover.
void append_blends(std::vector<CountPoint>& points, const Circle& A, const Circle& B, int n,
                   BucketPair& bk) {
    const double gap = B.z - A.z;
    double x_lo = points[A.begin].x_mm, x_hi = x_lo;
    for (const Circle* ln : {&A, &B})
        for (size_t i = ln->begin; i < ln->end; ++i) {
            x_lo = std::min(x_lo, points[i].x_mm);
            x_hi = std::max(x_hi, points[i].x_mm);
        }
    std::vector<Buck>& ba = bk.a;
    std::vector<Buck>& bb = bk.b;
    std::fill(ba.begin(), ba.end(), Buck{});
    std::fill(bb.begin(), bb.end(), Buck{});
    fill_buckets(points, A, ba.data());
    fill_buckets(points, B, bb.data());
    for (int k = 1; k <= n; ++k) {
        const double zk = A.z + k * gap / (n + 1);
        const double t = (zk - A.z) / gap;
        for (int b = 0; b < 360; ++b) {
            if (ba[b].cnt < 1 || bb[b].cnt < 1) continue;
            const double ax = ba[b].sx / ba[b].cnt, ay = ba[b].sy / ba[b].cnt;
            const double bx = bb[b].sx / bb[b].cnt, by = bb[b].sy / bb[b].cnt;
            const double nx = ax + (bx - ax) * t;
            const double ny = ay + (by - ay) * t;
            if (x_lo <= nx && nx <= x_hi) points.push_back({nx, ny, zk});
        }
    }
}

void report_fill(const std::string& mode, double normal_gap, size_t added) {
    say(Text::count_gap_filled, {{"mode", mode},
                                 {"gap", stream_text(normal_gap)},
                                 {"threshold", stream_text(2.0 * normal_gap)},
                                 {"added", added}});
}

int z_gap_interpolate_impl(std::vector<CountPoint>& points, const AppConfig& c,
                           double profile_speed) {
    const std::string& mode = c.count.z_interpolate_mode;
    if (points.empty() || mode == "none") return 0;
    const double normal_gap = normal_line_gap(c, profile_speed);
    if (!(normal_gap > 0)) return 0;

    sort_by_z(points);
    const size_t n_in = points.size();
    const std::vector<Circle> lines = scan_lines(points);
    if (lines.size() < 2) return 0;

    const bool copy_mode = mode == "CopyTranslation";
    const bool angle_mode = mode == "AngleBucketInterpolation";
    if (!copy_mode && !angle_mode) return 0;

    const FillPlan plan = plan_fills(points, lines, normal_gap, copy_mode);
    if (plan.fills.empty()) return 0;
    points.reserve(n_in + plan.reserve);

    BucketPair buckets;
    for (const Fill& f : plan.fills) {
        if (copy_mode)
            append_copies(points, lines[f.a], lines[f.a + 1], f.n);
        else
            append_blends(points, lines[f.a], lines[f.a + 1], f.n, buckets);
    }
    const size_t added = points.size() - n_in;
    if (added > 0) report_fill(mode, normal_gap, added);
    return static_cast<int>(std::min<size_t>(added, INT32_MAX));
}

}  // namespace

int z_gap_interpolate(std::vector<CountPoint>& points) {
    return z_gap_interpolate(points, *config_snapshot());
}

int z_gap_interpolate(std::vector<CountPoint>& points, const AppConfig& c) {
    return z_gap_interpolate(points, c, speed_profile_avg_velocity_mm_s());
}

int z_gap_interpolate(std::vector<CountPoint>& points, const AppConfig& c,
                      double profile_speed_mm_s) {
    const size_t n_in = points.size();
    try {
        return z_gap_interpolate_impl(points, c, profile_speed_mm_s);
    } catch (const std::bad_alloc&) {
        // Out of memory while filling: drop the partial fill, keep the measured cloud.
        if (points.size() > n_in) points.resize(n_in);
        return 0;
    }
}
