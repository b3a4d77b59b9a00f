// The cloud of a recorded collection, rebuilt from its raw recording (lidar_raw.n2rec): every
// received chunk goes through the driver's stream decoder with the configured filters, and each
// scan gets the travel coordinate of the receive time of the chunk that completed it, converted and
// region-tested as the collector does. The service answers recorded tasks from this cloud and
// nerio2_analyze --rec rebuilds the same one, so a recorded task can be analysed again exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "config.h"

struct RecordingCloudStats {
    bool udp = false;
    uint64_t chunks = 0;
    uint64_t scans = 0;
};

// False with the reason in `err` when the file cannot be read or is not a recording; `out`
// then holds nothing. A chunk cut off at the end of the file is left out.
bool cloud_from_recording(const std::string& path, const AppConfig& c, std::vector<CountPoint>& out,
                          std::string& err, RecordingCloudStats* stats = nullptr);

// The cloud a finish analyses: the one rebuilt from `recording` when there is one and it reads,
// else `collected` (with a console line saying why).
std::vector<CountPoint> task_cloud(const std::vector<CountPoint>& collected,
                                   const std::string& recording, const AppConfig& c);
