/// @file
/// Tail and front filters applied in place to every decoded scan.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "nerio2_types.h"

namespace nerio2 {

/// Front filter intensity thresholds for levels 1, 2 and 3.
extern const int g_iIntensity_table[3];

/// Angle at which the point at distance r2, included_angle (radians) away from the point at
/// distance r1, is seen from r1 relative to the device's line of sight; in radians.
double getAngleWithViewpoint(float r1, float r2, float included_angle);

class MADataFilter {
  public:
    MADataFilter();
    MADataFilter(const MADataFilter&) = delete;
    MADataFilter& operator=(const MADataFilter&) = delete;

    /// Runs the enabled filters on data_buffer[0, count) in place; returns data_buffer.
    /// `has_intensity` false (distance-only data): the rules that judge by intensity stay out,
    /// since a missing intensity is not a weak return.
    nerio_response_scan_t* Filter(nerio_response_scan_t* data_buffer, int count,
                                  bool has_intensity = true);
    /// 0 switches tail filtering off; other values select the angle method's parameters.
    void EnableTailFilter(int method);
    /// Only 1, 2 and 3 act.
    void EnableFrontFilter(int level);

  private:
    friend struct MADataFilterTestPeer;

    nerio_response_scan_t* HandlTialFilter(nerio_response_scan_t* data_buffer, int count);
    nerio_response_scan_t* HandlTialFilterWithRatio(nerio_response_scan_t* data_buffer, int count);
    nerio_response_scan_t* HandlTialFilterWithDistance_1(nerio_response_scan_t* data_buffer,
                                                         int count);
    nerio_response_scan_t* HandlTialFilterWithDistance_2(nerio_response_scan_t* data_buffer,
                                                         int count);
    nerio_response_scan_t* HandlTialFilterWithDistanceForContinuity(
        nerio_response_scan_t* data_buffer, int count);
    nerio_response_scan_t* HandlTialFilterWithAngle(nerio_response_scan_t* data_buffer, int count);
    /// Same, with the level read once by the caller.
    nerio_response_scan_t* HandlTialFilterWithAngle(nerio_response_scan_t* data_buffer, int count,
                                                    int level);
    void HandlFrontFilter(nerio_response_scan_t* data_buffer, int count);
    void HandlFrontFilter(nerio_response_scan_t* data_buffer, int count, int level);

    uint16_t SearchSkipPoint(nerio_response_scan_t* data_buffer, int idx, int capacity);
    uint16_t SearchContinuityPoint(nerio_response_scan_t* data_buffer, int idx, int capacity);
    /// Moving-average search shared by the two above: the first j >= idx for which
    /// test(|d(j) - average|) holds.
    template <typename Test>
    int SearchWindow(const nerio_response_scan_t* data_buffer, int idx, int capacity, Test test);
    uint16_t HandlePoint(nerio_response_scan_t* data_buffer, int start, int end, int capacity);
    void SetWindow(int size);
    void SetDistance(double size);

    uint16_t m_window_size;
    double m_distance_diff;
    std::vector<int> m_window_vector;
    int m_tailfilter_method;
    /// Written by the caller's thread, read by the receive thread once per scan.
    std::atomic<int> m_tailfilter_method_angle;
    std::atomic<int> front_filter_level;
};

}  // namespace nerio2
