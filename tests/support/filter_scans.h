// Scans for the device-side filters, shared by their tests and their benchmark: generated
// scans, their point-for-point comparison, and the straightforward form of the angle method
// that the library's screened version must agree with point for point.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "angles.h"
#include "nerio2_filter.h"
#include "nerio2_types.h"

namespace nerio2_test {

using Scan = std::vector<nerio2::nerio_response_scan_t>;

// A conveyor scan of `points` points: a floor at about 800 units with three boxes, intensities
// 20..300 and a few bright runs (labels, reflective tape), a dropout at three box edges.
inline Scan realistic_scan(unsigned seed, int points = 2250) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-3, 3);
    std::uniform_int_distribution<int> intensity(20, 300);
    Scan s(static_cast<size_t>(points));
    for (int i = 0; i < points; ++i) {
        auto& p = s[static_cast<size_t>(i)];
        p.angle = static_cast<uint16_t>(9000 + 8 * i);
        int d = 800 + noise(rng);
        // Three boxes, their top faces 150..260 units above the floor.
        if (i >= 400 && i < 700) d = 650 + noise(rng);
        if (i >= 1000 && i < 1250) d = 540 + noise(rng);
        if (i >= 1600 && i < 1900) d = 600 + noise(rng);
        if (i == 399 || i == 1250 || i == 1900) d = 0;
        p.distance = static_cast<uint16_t>(d);
        p.intensity = static_cast<uint16_t>(intensity(rng));
    }
    for (int start : {150, 520, 1100, 1720, 2100}) {
        for (int k = 0; k < 4 && start + k < points; ++k)
            s[static_cast<size_t>(start + k)].intensity = static_cast<uint16_t>(610 + 15 * k);
    }
    return s;
}

// A random scan of `count` points: mostly a smooth surface, depth jumps, gaps, single far or
// near outliers, one of several angle steps (zero and negative too) with occasional uneven ones.
inline Scan random_scan(std::mt19937& rng, int count) {
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<int> jitter(-40, 40);
    std::uniform_int_distribution<int> level(200, 6000);
    const int step_choices[] = {8, 8, 8, 4, 25, 0, -8, 100};
    const int step = step_choices[pick(rng) % 8];
    Scan s;
    int base = level(rng);
    int angle = 9000;
    for (int i = 0; i < count; ++i) {
        const int r = pick(rng);
        if (r == 0) base = level(rng);
        nerio2::nerio_response_scan_t p;
        p.angle = static_cast<uint16_t>(angle);
        int d = base + jitter(rng);
        if (r == 1) d = 0;
        if (r == 2 && pick(rng) < 3) d = level(rng);
        p.distance = static_cast<uint16_t>(std::max(0, d));
        p.intensity = static_cast<uint16_t>(pick(rng) * 30);
        s.push_back(p);
        angle += (pick(rng) == 0) ? step + 1 : step;
    }
    return s;
}

// The points the angle method removes at `level`, computed the straightforward way: one viewing
// angle per examined pair, deletions in an ordered set.
inline std::set<int> reference_angle_removals(const Scan& in, int level) {
    int neighbours = 2;
    double min_deg = 2.5, max_deg = 177.5;
    float base = 0.0f;
    if (level == 1) neighbours = 1, min_deg = 5, max_deg = 175, base = 10;
    if (level == 2) neighbours = 2, min_deg = 8, max_deg = 172, base = 6;
    if (level == 3) neighbours = 3, min_deg = 10, max_deg = 170, base = 3;
    const float allowance = base / 0.2f;
    const int count = static_cast<int>(in.size());
    const Scan& copy = in;
    std::set<int> del;
    for (int p = 0; p < count; ++p) {
        if (copy[p].distance == 0) continue;
        double left = 1, right = 1;
        for (int y = -5; y <= 5; ++y) {
            const int q = p + y;
            if (q < 0 || q >= count || q == p) continue;
            left = right = 1;
            int step = 0;
            if (p + 1 < count) {
                step = int(copy[p + 1].angle) - int(copy[p].angle);
            } else if (p >= 1) {
                step = int(copy[p].angle) - int(copy[p - 1].angle);
            }
            const float theta =
                static_cast<float>(static_cast<float>(step) / 100.0f * 3.141592653589793 / 180 * y);
            const double va =
                nerio2::getAngleWithViewpoint(copy[p].distance, copy[q].distance, theta);
            const double deg = std::fabs(angles::to_degrees(va));
            if (q == p - 1) left *= va;
            if (q == p + 1) right *= va;
            if (deg < min_deg || deg > max_deg) {
                for (int k = -neighbours; k <= neighbours; ++k) {
                    if (k == 0) continue;
                    int idx = p + k;
                    const int dir = k < 0 ? -1 : 1;
                    while (idx >= 0 && idx < count && copy[idx].distance == 0) idx += dir;
                    if (idx >= 0 &&
                        idx<count&& static_cast<float>(copy[idx].distance)> copy[p].distance +
                            allowance) {
                        del.insert(idx);
                    }
                }
            }
        }
        if (left * right < 0) {
            for (int i = std::max(p - 1, 0); i <= std::min(p + 1, count - 1); ++i) del.erase(i);
        }
    }
    return del;
}

// Angle, distance and intensity equal point for point.
inline bool same_points(const Scan& a, const Scan& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].angle != b[i].angle || a[i].distance != b[i].distance ||
            a[i].intensity != b[i].intensity) {
            return false;
        }
    }
    return true;
}

// The input with the points at `removed` set to distance 0 and intensity 0.
inline Scan with_removed(Scan s, const std::set<int>& removed) {
    for (int i : removed) {
        s[static_cast<size_t>(i)].distance = 0;
        s[static_cast<size_t>(i)].intensity = 0;
    }
    return s;
}

}  // namespace nerio2_test
