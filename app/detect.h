// Slice detection ("check"): start and end slices of a cloud rendered along the travel axis, with
// their white fill percentages and height statistics, and the evidence files of the task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"

struct AppConfig;

// Analyses `points` and writes the task's files into `out_dir`; results go to `*result` when it is
// set. A default DetectResult is the "no result" state (fills -1, the rest 0, not valid), and
// stays so when the analysis has no result.
void detect_analyze_slices(const std::vector<CountPoint>& points, const std::string& out_dir,
                           DetectResult* result);
// Same with the configuration the caller's task took at its start.
void detect_analyze_slices(const std::vector<CountPoint>& points, const std::string& out_dir,
                           DetectResult* result, const AppConfig& c);
// Same, also handing out the values behind the result (`trace` may be null).
struct DetectTrace;
void detect_analyze_slices(const std::vector<CountPoint>& points, const std::string& out_dir,
                           DetectResult* result, const AppConfig& c, DetectTrace* trace);
// Same, writing the files into `file_dir` while every message and log.txt name them under
// `out_dir` (a task directory that gets its final name once complete).
void detect_analyze_slices(const std::vector<CountPoint>& points, const std::string& out_dir,
                           DetectResult* result, const AppConfig& c, DetectTrace* trace,
                           const std::string& file_dir);

// Footprint of one point: length along travel in pixels (at least 1) and half width across it
// (at least 1). `profile_speed_mm_s` is the speed profile's average speed (0 without one).
struct SliceFootprint {
    long long length_px = 1;
    int half_width = 1;
};
SliceFootprint detect_footprint(const AppConfig& c, double profile_speed_mm_s);

// One slice image: `img_w` columns along travel, `img_h` rows across it (row 0 at `gx_max`),
// 255 where a footprint lands, 0 elsewhere. `pts` are the slice's points; `z0` is the window start.
struct SliceImage {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> px;
    size_t white = 0;
};
SliceImage detect_paint_slice(const std::vector<CountPoint>& pts, double z0, double gx_min,
                              double gx_max, int img_w, const SliceFootprint& fp, bool right_align);
