// Types shared by every application module.
#pragma once

#include <string>

struct CountPoint {
    double x_mm = 0.0;   // across the direction of travel
    double y_mm = 0.0;   // below the lidar, growing downward
    double z_val = 0.0;  // travel coordinate: mm (distance mode) or ms (time mode)
};

struct CountParams {
    double l = 0.0;
    double w = 0.0;
    double h = 0.0;
    int maxPerLayer = 0;
    std::string task_id;
};

struct DetectResult {
    double start_fill_pct = -1.0;
    double end_fill_pct = -1.0;
    double start_y_max = 0.0;
    double start_y_med = 0.0;
    double end_y_max = 0.0;
    double end_y_med = 0.0;
    bool valid = false;
};
