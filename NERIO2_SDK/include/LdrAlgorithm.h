/// @file
/// Far high-reflectivity filter: marks compact bright runs as saturated and removes the
/// smear between a saturated run and the quiet scan around it.
#pragma once

#include <cstdint>
#include <vector>

#include "nerio2_types.h"

namespace nerio2 {

/// INTENSITY_MAX (2000) comes from nerio2_types.h.
inline constexpr int INTENSITY_THRESHOLD_TABLE_LENGTH = 24;
inline constexpr int FILTER_WINDOW_SIZE = 5;
/// One entry per hundredth of a degree, 0 to 360 inclusive.
inline constexpr int NUM_ROT_ANGLES = 36001;

class LdrAlgorithm {
  public:
    LdrAlgorithm();

    /// Fills whichever tables are still empty; later calls change nothing.
    void InitTables();
    /// Marking stage only, in place.
    void FarHighRelectivityPreProcess(nerio_response_scan_t* points, int size);
    /// Marking stage, then removal stage, in place.
    void FarHighRelectivityFilter(nerio_response_scan_t* points, int size);
    /// Cosine of the angle between (A1, B1) and (A2, B2); 1 for (near) zero vectors.
    float AngleCos(float A1, float B1, float A2, float B2);

  private:
    friend struct LdrAlgorithmTestPeer;

    std::vector<float> m_intensity_threshold_table;
    std::vector<double> m_cos_lookup_table;
    std::vector<double> m_sin_lookup_table;
};

}  // namespace nerio2
