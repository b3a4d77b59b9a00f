#include "LdrAlgorithm.h"

#include <algorithm>
#include <cmath>

namespace nerio2 {

namespace {

constexpr float kThresholds[25] = {600, 590, 590, 560, 560, 550, 550, 520, 520, 510, 510, 510, 510,
                                   500, 500, 490, 490, 490, 490, 470, 470, 450, 450, 440, 440};
// Thresholds beyond this index are never used.
constexpr int kMaxThresholdIndex = 20;
constexpr int kDistancePerThreshold = 500;
constexpr int kMaxRunSaturated = 4;
constexpr int kMaxRunSpread = 300;
constexpr int kMaxQuietSearch = 49;
constexpr int kQuietWindowPoints = 6;
constexpr int kQuietDistanceSpread = 299;
constexpr int kQuietIntensitySpread = 19;
constexpr float kMinSmearArea = 300.0f;

struct TrigTables {
    std::vector<double> cos_table;
    std::vector<double> sin_table;
};

// The tables are the same for every object; compute them once per process and copy.
const TrigTables& shared_trig_tables() {
    static const TrigTables tables = [] {
        TrigTables t;
        t.cos_table.resize(NUM_ROT_ANGLES);
        t.sin_table.resize(NUM_ROT_ANGLES);
        for (int i = 0; i < NUM_ROT_ANGLES; ++i) {
            // π to seven decimals, not M_PI: the tables keep the values the device side uses.
            const double rad = i / 100.0 * 3.1415926 / 180;
            t.cos_table[i] = std::cos(rad);
            t.sin_table[i] = std::sin(rad);
        }
        return t;
    }();
    return tables;
}

// Running extremes of the quiet-window search, kept for one whole call.
struct Extremes {
    int max_distance = 0;
    int min_distance = 0;
    int max_intensity = 0;
    int min_intensity = 0;

    void add(const nerio_response_scan_t& pt) {
        max_distance = std::max<int>(max_distance, pt.distance);
        min_distance = std::min<int>(min_distance, pt.distance);
        max_intensity = std::max<int>(max_intensity, pt.intensity);
        min_intensity = std::min<int>(min_intensity, pt.intensity);
    }
    bool quiet() const {
        return max_distance - min_distance <= kQuietDistanceSpread &&
               max_intensity - min_intensity <= kQuietIntensitySpread;
    }
};

float smear_area(const nerio_response_scan_t& k, const nerio_response_scan_t& edge) {
    const float dd =
        static_cast<float>(static_cast<int>(k.distance) - static_cast<int>(edge.distance));
    const float da = static_cast<float>(static_cast<int>(k.angle) - static_cast<int>(edge.angle));
    // π to seven decimals, not M_PI: the same value as the trigonometric tables above.
    return std::fabs(dd * da * 3.1415926f / 180.0f);
}

void clear_points(nerio_response_scan_t* points, int from, int to_exclusive) {
    for (int i = from; i < to_exclusive; ++i) {
        points[i].distance = 0;
        points[i].intensity = 0;
    }
}

// Quiet-window search on the left of a run starting at L; returns w, or 50 when no window
// qualifies. A window that would start before the scan ends the search unsuccessfully.
int search_left(const nerio_response_scan_t* points, int L, Extremes& ext) {
    for (int w = 1; w <= kMaxQuietSearch; ++w) {
        const int first = L - w - (kQuietWindowPoints - 1);
        if (first < 0) break;
        for (int i = first; i <= L - w; ++i) ext.add(points[i]);
        if (ext.quiet()) return w;
    }
    return kMaxQuietSearch + 1;
}

// Same on the right of a run ending at R; a window that would pass the scan's end ends the
// search unsuccessfully.
int search_right(const nerio_response_scan_t* points, int size, int R, Extremes& ext) {
    for (int w = 1; w <= kMaxQuietSearch; ++w) {
        const int last = R + w + (kQuietWindowPoints - 1);
        if (last >= size) break;
        for (int i = R + w; i <= last; ++i) ext.add(points[i]);
        if (ext.quiet()) return w;
    }
    return kMaxQuietSearch + 1;
}

}  // namespace

LdrAlgorithm::LdrAlgorithm() {
    InitTables();
}

void LdrAlgorithm::InitTables() {
    if (m_intensity_threshold_table.empty()) {
        m_intensity_threshold_table.assign(std::begin(kThresholds), std::end(kThresholds));
    }
    if (m_cos_lookup_table.empty() || m_sin_lookup_table.empty()) {
        const TrigTables& t = shared_trig_tables();
        m_cos_lookup_table = t.cos_table;
        m_sin_lookup_table = t.sin_table;
    }
}

void LdrAlgorithm::FarHighRelectivityPreProcess(nerio_response_scan_t* points, int size) {
    if (points == nullptr || size <= 0 || m_intensity_threshold_table.empty()) return;
    const int max_t =
        std::min(kMaxThresholdIndex, static_cast<int>(m_intensity_threshold_table.size()) - 1);
    bool open = false;
    int first = 0;
    int last = 0;
    int largest = 0;
    int smallest = 0;
    int saturated = 0;
    for (int i = 0; i < size; ++i) {
        const nerio_response_scan_t& pt = points[i];
        const int t = std::min(pt.distance / kDistancePerThreshold, max_t);
        const bool bright = static_cast<float>(pt.intensity) >= m_intensity_threshold_table[t];
        if (bright) {
            if (!open) {
                open = true;
                first = last = largest = smallest = i;
                saturated = 1;
            } else {
                last = i;
                if (pt.distance > points[largest].distance) largest = i;
                if (pt.distance < points[smallest].distance) smallest = i;
                if (pt.intensity == INTENSITY_MAX) ++saturated;
            }
        } else if (open) {
            open = false;
            const int spread = points[largest].distance - points[smallest].distance;
            if (last - first > 0 && saturated <= kMaxRunSaturated && spread <= kMaxRunSpread) {
                for (int j = first; j <= last; ++j) points[j].intensity = INTENSITY_MAX;
            }
        }
    }
}

void LdrAlgorithm::FarHighRelectivityFilter(nerio_response_scan_t* points, int size) {
    if (points == nullptr || size <= 0) return;
    FarHighRelectivityPreProcess(points, size);
    Extremes ext;
    int i = 0;
    while (i < size) {
        if (points[i].intensity != INTENSITY_MAX) {
            ++i;
            continue;
        }
        const int L = i;
        int end = L;
        while (end < size && points[end].intensity == INTENSITY_MAX) ++end;
        // A run still going at the end of the scan is never closed.
        if (end >= size) break;
        const int R = end - 1;
        if (R - L > 1) {
            if (L > 4) {
                const int w = search_left(points, L, ext);
                if (w <= kMaxQuietSearch) {
                    const int k = L - w;
                    if (smear_area(points[k], points[L]) > kMinSmearArea)
                        clear_points(points, k, L);
                }
            }
            if (R + 5 < size) {
                const int w = search_right(points, size, R, ext);
                if (w <= kMaxQuietSearch) {
                    const int k = R + w;
                    if (smear_area(points[k], points[R]) > kMinSmearArea)
                        clear_points(points, R, k);
                }
            }
        }
        i = end + 1;
    }
}

float LdrAlgorithm::AngleCos(float A1, float B1, float A2, float B2) {
    const float lengths = std::sqrt(A1 * A1 + B1 * B1) * std::sqrt(A2 * A2 + B2 * B2);
    if (lengths < 0.0001f) return 1.0f;
    return (A1 * A2 + B1 * B2) / lengths;
}

}  // namespace nerio2
