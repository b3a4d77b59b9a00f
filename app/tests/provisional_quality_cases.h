// Collections of a running request and the provisional quality each must show, shared by the
// tests of every place that shows it (the status command, /api/status).
#pragma once

#include <string>
#include <vector>

#include "session_losses.h"

namespace test_support {

struct ProvisionalQualityCase {
    const char* name;
    void (*shape)(CollectionSoFar&);
    const char* level;
    std::vector<std::string> flags;
};

// 4 s at 50 Hz, all 200 scans due there, before `k` changes it.
inline CollectionSoFar collection_of(const ProvisionalQualityCase& k) {
    CollectionSoFar f;
    f.collected_ms = 4000;
    f.radar_hz = 50;
    f.losses.scans = 200;
    k.shape(f);
    return f;
}

inline const std::vector<ProvisionalQualityCase>& provisional_quality_cases() {
    static const std::vector<ProvisionalQualityCase> cases = {
        {"clean", [](CollectionSoFar&) {}, "ok", {}},
        {"a burst of scans never arrived",
         [](CollectionSoFar& f) { f.losses.scans_missing = 20; },
         "uncertain",
         {"scans_missing", "data_lost"}},
        {"far fewer scans than the rate gives",
         [](CollectionSoFar& f) { f.losses.scans = 150; },
         "uncertain",
         {"scans_missing"}},
        {"the lidar was reopened",
         [](CollectionSoFar& f) { f.lidar_reopens = 1; },
         "uncertain",
         {"lidar_reconnected"}},
        {"the stream stalled and came back",
         [](CollectionSoFar& f) {
             f.losses.stalls = 1;
             f.losses.reconnects = 1;
         },
         "invalid",
         {"data_lost", "lidar_reconnected"}},
        {"the point cap",
         [](CollectionSoFar& f) { f.point_cap = true; },
         "uncertain",
         {"cap_reached"}},
    };
    return cases;
}

}  // namespace test_support
