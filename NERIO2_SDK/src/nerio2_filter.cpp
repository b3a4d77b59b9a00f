#include "nerio2_filter.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "angles.h"

namespace nerio2 {

const int g_iIntensity_table[3] = {10, 13, 15};

namespace {

// Operands of the viewing-angle atan2; shared so that the screened path in the angle method
// sees exactly the values the exact path would.
struct ViewOperands {
    double y;
    double x;
};

inline ViewOperands view_operands(double r1, double r2, double sin_theta, double cos_theta) {
    return {r2 * sin_theta, r1 - r2 * cos_theta};
}

}  // namespace

double getAngleWithViewpoint(float r1, float r2, float included_angle) {
    const double theta = included_angle;
    const ViewOperands v = view_operands(r1, r2, std::sin(theta), std::cos(theta));
    return std::atan2(v.y, v.x);
}

namespace {

constexpr int kAngleWindow = 5;
constexpr int kFrontMaxDistance = 500;

struct AngleParams {
    int neighbours;
    double min_deg;
    double max_deg;
    float allowance;
};

AngleParams angle_params(int level) {
    switch (level) {
        case 1:
            return {1, 5.0, 175.0, 10.0f / 0.2f};
        case 2:
            return {2, 8.0, 172.0, 6.0f / 0.2f};
        case 3:
            return {3, 10.0, 170.0, 3.0f / 0.2f};
        default:
            return {2, 2.5, 177.5, 0.0f / 0.2f};
    }
}

// Angular step at p, from p and its successor; the last point reuses the step before it.
int angular_step(const nerio_response_scan_t* d, int p, int count) {
    if (p + 1 < count) return static_cast<int>(d[p + 1].angle) - static_cast<int>(d[p].angle);
    if (p >= 1) return static_cast<int>(d[p].angle) - static_cast<int>(d[p - 1].angle);
    return 0;
}

float included_angle(int step, int y) {
    const float step_deg = static_cast<float>(step) / 100.0f;
    // π written out (M_PI is not standard C++), in double precision like the driver's PI.
    return static_cast<float>(step_deg * 3.141592653589793 / 180 * y);
}

// First non-zero point from start outward in direction dir, or -1.
int first_nonzero(const nerio_response_scan_t* d, int start, int dir, int count) {
    int idx = start;
    while (idx >= 0 && idx < count && d[idx].distance == 0) idx += dir;
    return (idx >= 0 && idx < count) ? idx : -1;
}

}  // namespace

MADataFilter::MADataFilter()
    : m_window_size(5),
      m_distance_diff(50.0),
      m_window_vector(5, 0),
      m_tailfilter_method(6),
      m_tailfilter_method_angle(0),
      front_filter_level(0) {}

void MADataFilter::EnableTailFilter(int method) {
    m_tailfilter_method_angle.store(method, std::memory_order_relaxed);
}

void MADataFilter::EnableFrontFilter(int level) {
    front_filter_level.store(level, std::memory_order_relaxed);
}

nerio_response_scan_t* MADataFilter::Filter(nerio_response_scan_t* data_buffer, int count,
                                            bool has_intensity) {
    if (data_buffer == nullptr || count <= 0) return data_buffer;
    const int tail_level = m_tailfilter_method_angle.load(std::memory_order_relaxed);
    const int front_level = front_filter_level.load(std::memory_order_relaxed);
    if (tail_level != 0) {
        if (count <= static_cast<int>(m_window_size)) return data_buffer;
        switch (m_tailfilter_method) {
            case 1:
                HandlTialFilter(data_buffer, count);
                break;
            case 2:
                HandlTialFilterWithRatio(data_buffer, count);
                break;
            case 3:
                HandlTialFilterWithDistance_1(data_buffer, count);
                break;
            case 4:
                HandlTialFilterWithDistance_2(data_buffer, count);
                break;
            case 5:
                HandlTialFilterWithDistanceForContinuity(data_buffer, count);
                break;
            case 6:
                HandlTialFilterWithAngle(data_buffer, count, tail_level);
                break;
            default:
                break;
        }
    }
    if (has_intensity) HandlFrontFilter(data_buffer, count, front_level);
    return data_buffer;
}

void MADataFilter::HandlFrontFilter(nerio_response_scan_t* data_buffer, int count) {
    HandlFrontFilter(data_buffer, count, front_filter_level.load(std::memory_order_relaxed));
}

void MADataFilter::HandlFrontFilter(nerio_response_scan_t* data_buffer, int count, int level) {
    if (data_buffer == nullptr || level < 1 || level > 3) return;
    const int threshold = g_iIntensity_table[level - 1];
    for (int i = 0; i < count; ++i) {
        nerio_response_scan_t& pt = data_buffer[i];
        if (pt.distance < kFrontMaxDistance && pt.intensity < threshold) {
            pt.distance = 0;
            pt.intensity = 0;
        }
    }
}

nerio_response_scan_t* MADataFilter::HandlTialFilterWithAngle(nerio_response_scan_t* data_buffer,
                                                              int count) {
    return HandlTialFilterWithAngle(data_buffer, count,
                                    m_tailfilter_method_angle.load(std::memory_order_relaxed));
}

namespace {

constexpr double kScreenLo = 1.0 - 1e-9;
constexpr double kScreenHi = 1.0 + 1e-9;

// sin and cos of the included angles of offsets -kAngleWindow ... kAngleWindow, kept for the
// angular step they were made for: the step rarely changes within a scan.
struct OffsetTrig {
    int step = INT_MIN;
    double sin_y[2 * kAngleWindow + 1] = {};
    double cos_y[2 * kAngleWindow + 1] = {};

    void set_step(int s) {
        if (s == step) return;
        step = s;
        for (int y = -kAngleWindow; y <= kAngleWindow; ++y) {
            const double theta = included_angle(s, y);
            sin_y[y + kAngleWindow] = std::sin(theta);
            cos_y[y + kAngleWindow] = std::cos(theta);
        }
    }
};

// What the angle method reads and marks while it walks one scan.
struct AngleScan {
    const nerio_response_scan_t* d;
    int count;
    AngleParams prm;
    double tan_near;
    double tan_far;
    std::vector<uint8_t> doomed;
    std::vector<double> dist;  // distances as the viewing-angle function receives them
    OffsetTrig trig;

    AngleScan(const nerio_response_scan_t* data, int n, int level)
        : d(data),
          count(n),
          prm(angle_params(level)),
          tan_near(std::tan(angles::from_degrees(prm.min_deg))),
          tan_far(std::tan(angles::from_degrees(180.0 - prm.max_deg))),
          doomed(static_cast<size_t>(n), 0),
          dist(static_cast<size_t>(n)) {
        for (int i = 0; i < n; ++i) dist[i] = static_cast<float>(d[i].distance);
    }

    ViewOperands operands(double r1, int p, int y) const {
        return view_operands(r1, dist[p + y], trig.sin_y[y + kAngleWindow],
                             trig.cos_y[y + kAngleWindow]);
    }
};

// |Y| and |X| * tan(limit): the angle is outside the limits about when the first is smaller.
struct ScreenTerms {
    double a;
    double b;
};

inline ScreenTerms screen_terms(const AngleScan& s, const ViewOperands& v) {
    return {std::fabs(v.y), std::fabs(v.x) * (v.x > 0 ? s.tan_near : s.tan_far)};
}

// Pass 1, branch-free: the offsets around p that fire or lie too close to a limit to tell,
// as bits from offset -kAngleWindow up; the point itself is never among them.
unsigned screen_offsets(const AngleScan& s, int p, double r1, int y_lo, int y_hi) {
    unsigned maybe = 0;
    const auto screen = [&](int y) {
        const ScreenTerms t = screen_terms(s, s.operands(r1, p, y));
        return static_cast<unsigned>(!(t.a > t.b * kScreenHi)) << (y + kAngleWindow);
    };
    if (y_lo == -kAngleWindow && y_hi == kAngleWindow) {
        for (int y = -kAngleWindow; y <= kAngleWindow; ++y) maybe |= screen(y);
    } else {
        for (int y = y_lo; y <= y_hi; ++y) maybe |= screen(y);
    }
    return maybe & ~(1u << kAngleWindow);
}

// The exact decision for a screened offset; atan2 only near a limit.
bool offset_fires(const AngleScan& s, const ViewOperands& v) {
    const ScreenTerms t = screen_terms(s, v);
    if (t.a < t.b * kScreenLo) return true;
    const double deg = std::fabs(angles::to_degrees(std::atan2(v.y, v.x)));
    return deg < s.prm.min_deg || deg > s.prm.max_deg;
}

// Dooms the nearest non-zero points on either side of p that lie farther than p allows.
void doom_tails_around(AngleScan& s, int p, uint16_t dp) {
    const float limit = static_cast<float>(dp) + s.prm.allowance;
    for (int k = -s.prm.neighbours; k <= s.prm.neighbours; ++k) {
        if (k == 0) continue;
        const int idx = first_nonzero(s.d, p + k, k < 0 ? -1 : 1, s.count);
        if (idx >= 0 && static_cast<float>(s.d[idx].distance) > limit) s.doomed[idx] = 1;
    }
}

// Pass 2, in offset order: the first offset that fires starts the outward search, which
// depends on p only, so later offsets cannot add anything.
void doom_on_first_firing(AngleScan& s, int p, uint16_t dp, double r1, unsigned maybe) {
    while (maybe != 0) {
        const int y = std::countr_zero(maybe) - kAngleWindow;
        maybe &= maybe - 1;
        if (!offset_fires(s, s.operands(r1, p, y))) continue;
        doom_tails_around(s, p, dp);
        return;
    }
}

// The sign rule: only the last offset examined feeds the left/right product, and only if it is
// an immediate neighbour; a negative viewing angle to it spares p and its neighbours.
void spare_by_sign_rule(AngleScan& s, int p, uint16_t dp, int step, int y_hi) {
    const int y_last = (y_hi >= 1) ? y_hi : (p >= 1 ? -1 : 0);
    if (y_last != 1 && y_last != -1) return;
    const double va =
        getAngleWithViewpoint(static_cast<float>(dp), static_cast<float>(s.d[p + y_last].distance),
                              included_angle(step, y_last));
    if (va < 0) {
        for (int i = std::max(p - 1, 0); i <= std::min(p + 1, s.count - 1); ++i) s.doomed[i] = 0;
    }
}

}  // namespace

// Decisions read only the input, and deletions are applied after the last decision, so the
// input buffer itself serves as the untouched copy. The viewing-angle test |angle| < min or
// |angle| > max is first screened by comparing |Y| with |X| * tan(limit) on the very operands
// atan2 would get; only cases within a tiny relative margin of a limit take the exact
// atan2 path, so every decision equals the one the exact angle would give.
nerio_response_scan_t* MADataFilter::HandlTialFilterWithAngle(nerio_response_scan_t* data_buffer,
                                                              int count, int level) {
    if (data_buffer == nullptr || count <= 0) return data_buffer;
    AngleScan s(data_buffer, count, level);
    for (int p = 0; p < count; ++p) {
        const uint16_t dp = s.d[p].distance;
        if (dp == 0) continue;
        const int step = angular_step(s.d, p, count);
        s.trig.set_step(step);
        const double r1 = static_cast<float>(dp);
        const int y_lo = std::max(-kAngleWindow, -p);
        const int y_hi = std::min(kAngleWindow, count - 1 - p);
        doom_on_first_firing(s, p, dp, r1, screen_offsets(s, p, r1, y_lo, y_hi));
        spare_by_sign_rule(s, p, dp, step, y_hi);
    }
    for (int i = 0; i < count; ++i) {
        if (s.doomed[i]) {
            data_buffer[i].distance = 0;
            data_buffer[i].intensity = 0;
        }
    }
    return data_buffer;
}

nerio_response_scan_t* MADataFilter::HandlTialFilterWithRatio(nerio_response_scan_t* data_buffer,
                                                              int count) {
    if (data_buffer == nullptr || count <= 0) return data_buffer;
    const std::vector<nerio_response_scan_t> in(data_buffer, data_buffer + count);
    std::vector<nerio_response_scan_t> out(in);
    constexpr double kTan80 = 5.671281819617707;
    for (int i = 1; i < count; ++i) {
        const int dd = static_cast<int>(in[i - 1].distance) - static_cast<int>(in[i].distance);
        const int da = static_cast<int>(in[i - 1].angle) - static_cast<int>(in[i].angle);
        bool steep;
        if (da == 0) {
            // A jump at one angle is infinitely steep; no jump at all (0/0) is not.
            steep = dd != 0;
        } else {
            const double r = static_cast<double>(dd) / static_cast<double>(da);
            steep = std::fabs(r) > kTan80;
        }
        if (steep) out[i].distance = 0;
    }
    std::copy(out.begin(), out.end(), data_buffer);
    return data_buffer;
}

nerio_response_scan_t* MADataFilter::HandlTialFilterWithDistance_1(
    nerio_response_scan_t* data_buffer, int count) {
    if (data_buffer == nullptr || count <= 0) return data_buffer;
    const std::vector<nerio_response_scan_t> in(data_buffer, data_buffer + count);
    std::vector<nerio_response_scan_t> out(in);
    for (int i = 1; i < count; ++i) {
        if (std::abs(static_cast<int>(in[i - 1].distance) - static_cast<int>(in[i].distance)) > 5) {
            out[i].distance = 0;
        }
    }
    std::copy(out.begin(), out.end(), data_buffer);
    return data_buffer;
}

nerio_response_scan_t* MADataFilter::HandlTialFilterWithDistance_2(
    nerio_response_scan_t* data_buffer, int count) {
    if (data_buffer == nullptr || count <= 0) return data_buffer;
    const std::vector<nerio_response_scan_t> in(data_buffer, data_buffer + count);
    std::vector<nerio_response_scan_t> out(in);
    for (int i = 2; i < count; ++i) {
        if (std::abs(static_cast<int>(in[i - 2].distance) - static_cast<int>(in[i].distance)) >
            50) {
            out[i].distance = 0;
        }
    }
    std::copy(out.begin(), out.end(), data_buffer);
    return data_buffer;
}

nerio_response_scan_t* MADataFilter::HandlTialFilterWithDistanceForContinuity(
    nerio_response_scan_t* data_buffer, int count) {
    if (data_buffer == nullptr || count <= 0) return data_buffer;
    const std::vector<nerio_response_scan_t> in(data_buffer, data_buffer + count);
    std::vector<nerio_response_scan_t> out(in);
    bool in_run = false;
    int run_start = 0;
    int smooth = 0;
    for (int i = 1; i < count; ++i) {
        const bool jump =
            std::abs(static_cast<int>(in[i - 1].distance) - static_cast<int>(in[i].distance)) > 10;
        if (jump) {
            if (!in_run) {
                in_run = true;
                run_start = i;
            }
            smooth = 0;
        } else {
            ++smooth;
            if (smooth > 1 && in_run) {
                for (int j = run_start; j < i - smooth; ++j) out[j].distance = 0;
                in_run = false;
            }
        }
    }
    std::copy(out.begin(), out.end(), data_buffer);
    return data_buffer;
}

nerio_response_scan_t* MADataFilter::HandlTialFilter(nerio_response_scan_t* data_buffer,
                                                     int count) {
    if (data_buffer == nullptr || count <= 0) return data_buffer;
    SetWindow(5);
    if (count > 3500) {
        SetDistance(50);
    } else if (count > 2500) {
        SetDistance(100);
    }
    std::vector<nerio_response_scan_t> in(data_buffer, data_buffer + count);
    std::vector<nerio_response_scan_t> out(in);
    int i = 0;
    while (i < count) {
        const uint16_t skip = SearchSkipPoint(in.data(), i, count);
        if (skip >= count) break;
        const uint16_t cont = SearchContinuityPoint(in.data(), skip, count);
        const uint16_t next = HandlePoint(out.data(), skip, cont, count);
        // 16-bit indices wrap on scans longer than 65535 points; never loop back.
        if (next <= i) break;
        i = next;
        if (i >= count) break;
    }
    std::copy(out.begin(), out.end(), data_buffer);
    return data_buffer;
}

template <typename Test>
int MADataFilter::SearchWindow(const nerio_response_scan_t* data_buffer, int idx, int capacity,
                               Test test) {
    const int window = static_cast<int>(m_window_size);
    if (static_cast<int>(m_window_vector.size()) != window) {
        m_window_vector.assign(static_cast<size_t>(window), 0);
    }
    if (capacity <= 0 || window <= 0) return capacity;
    long long sum = 0;
    int summed = 0;
    int last = -1;
    double average = 0.0;
    if (idx < window) {
        for (int j = 0; j < window && j < capacity; ++j) {
            m_window_vector[j] = j;
            last = j;
            if (j >= idx && j != 0 && test(std::fabs(data_buffer[j].distance - average))) return j;
            sum += data_buffer[j].distance;
            ++summed;
            average = static_cast<double>(sum) / summed;
        }
    } else {
        for (int j = idx - window; j < idx && j < capacity; ++j) {
            m_window_vector[j - (idx - window)] = j;
            last = j;
            sum += data_buffer[j].distance;
            ++summed;
        }
        if (summed > 0) average = static_cast<double>(sum) / summed;
    }
    if (summed < window) return last < 0 ? capacity : last;
    int slot = 0;
    for (int j = last + 1; j < capacity; ++j) {
        if (test(std::fabs(data_buffer[j].distance - average))) return j;
        sum -= data_buffer[m_window_vector[slot]].distance;
        m_window_vector[slot] = j;
        sum += data_buffer[j].distance;
        slot = (slot + 1) % window;
        average = static_cast<double>(sum) / window;
    }
    return capacity - 1;
}

uint16_t MADataFilter::SearchSkipPoint(nerio_response_scan_t* data_buffer, int idx, int capacity) {
    const double diff = m_distance_diff;
    return static_cast<uint16_t>(
        SearchWindow(data_buffer, idx, capacity, [diff](double dev) { return dev > diff; }));
}

uint16_t MADataFilter::SearchContinuityPoint(nerio_response_scan_t* data_buffer, int idx,
                                             int capacity) {
    const double diff = m_distance_diff;
    return static_cast<uint16_t>(
        SearchWindow(data_buffer, idx, capacity, [diff](double dev) { return dev < diff; }));
}

uint16_t MADataFilter::HandlePoint(nerio_response_scan_t* data_buffer, int start, int end,
                                   int capacity) {
    const int mid = (start + end) / 2;
    for (int i = std::max(start, 0); i < end && i < capacity; ++i) {
        if (data_buffer[i].distance > 1499) continue;
        if (i < mid) {
            data_buffer[i].distance =
                (start < 1 || start - 1 >= capacity) ? 0 : data_buffer[start - 1].distance;
        } else {
            data_buffer[i].distance = (end < 1 || end >= capacity) ? 0 : data_buffer[end].distance;
        }
    }
    return static_cast<uint16_t>(end + 1);
}

void MADataFilter::SetWindow(int size) {
    m_window_size = static_cast<uint16_t>(size == 0 ? 5 : size);
    m_window_vector.assign(m_window_size, 0);
}

void MADataFilter::SetDistance(double size) {
    m_distance_diff = (size == 0) ? 5.0 : size;
}

}  // namespace nerio2
