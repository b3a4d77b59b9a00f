// The machine-readable record of one task (result.json) and the values the analyses hand out
// for it. Every task directory gets one, written after the evidence files; readers (the status
// pages, command-line tools) rely on the field names below, which only ever grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "config.h"
#include "quality.h"
#include "session_losses.h"

// Bumped only when a field changes meaning or goes away; new fields keep the number.
inline constexpr int TASK_RESULT_FORMAT = 1;
inline constexpr const char* TASK_RESULT_FILE = "result.json";
inline constexpr const char* TASK_REPORT_FILE = "report.html";

// How one image axis maps pixels to cloud coordinates: pixel i covers the values from
// origin + i * per_px to origin + (i + 1) * per_px (per_px is negative when the value falls).
struct ImageAxis {
    std::string quantity;  // "x" (across travel) or "z" (along travel)
    std::string unit;      // "mm", or "ms" for travel in time mode
    double origin = 0.0;
    double per_px = 1.0;
};

struct ImageInfo {
    std::string file;  // name inside the task directory
    std::string role;  // "top_view", "counted_layer", "slice_start", "slice_end", "slice_combined"
    int width = 0;
    int height = 0;
    ImageAxis cols;  // left to right
    ImageAxis rows;  // top to bottom
};

// One height layer of a count, as the layer report lists it.
struct CountLayerInfo {
    int level = 0;
    size_t points = 0;
    double height_lo = 0.0;  // the layer's height window, mm
    double height_hi = 0.0;
    double max_height = 0.0;
    double peak_height = 0.0;  // KdePeak only: the density peak the window is centred on
    bool measured = false;     // enough points to measure its footprint
    double area = 0.0;         // footprint area, mm^2 (0 unless measured)
    double boxes = 0.0;        // area / (l * w) (0 unless measured)
};

// What calc_item_count worked with, beside what it returns.
struct CountTrace {
    std::string algorithm;
    double floor_height = 0.0;
    size_t points_in = 0;                // points handed to the count
    size_t points_considered = 0;        // inside the polygon and not below the floor
    std::vector<CountLayerInfo> layers;  // highest level first
    int counted_level = 0;
    double counted_area = 0.0;
    // Heights of the considered points: counts[i] holds [from + i * bin, from + (i + 1) * bin).
    double hist_from = 0.0;
    double hist_bin = 1.0;
    std::vector<uint32_t> hist;
    ImageInfo layer_image;  // geometry of the counted layer's image (empty file name)
};

// One slice of a check.
struct SliceInfo {
    bool present = false;  // the slice had points and an image
    double z_from = 0.0;
    double z_to = 0.0;
    size_t points = 0;
    size_t white_px = 0;
    double fill_pct = -1.0;
    double y_max = 0.0;
    double y_median = 0.0;
    ImageInfo image;
};

// What detect_analyze_slices worked with, beside its DetectResult.
struct DetectTrace {
    size_t points = 0;
    double y_shift = 0.0;  // added to every y before the band was chosen
    double y_min = 0.0;
    double y_max = 0.0;
    double band_max = 0.0;
    size_t band_points = 0;
    double x_min = 0.0;
    double x_max = 0.0;
    double z_min = 0.0;
    double z_max = 0.0;
    std::string z_unit;
    long long footprint_len_px = 0;
    int footprint_half_width = 0;
    SliceInfo start;
    SliceInfo end;
    bool has_combined = false;
    ImageInfo combined;
};

// Which cap, if any, ended a collection before its stop or scan time.
enum class CollectionCap {
    none,
    max_points,     // scan.max_points: the cloud ends at its last kept scan line
    max_scan_time,  // scan.max_scan_time_s: the collection ran its full, capped time
};
// "max_points", "max_scan_time" ("" for none): result.json's stop_cap.
const char* collection_cap_name(CollectionCap cap);
// The cap of a stop_cap text; none for "" or an unknown text.
CollectionCap collection_cap_of(const std::string& name);

// What the caller of an analysis knows about the task.
struct TaskInfo {
    std::string source;    // "tcp", "http", "exe" or "analyze"
    std::string function;  // "count" or "check"
    std::string task_id;
    std::string reply;  // the reply text sent (without the TCP terminator); "" when none
    bool has_times = false;
    int64_t started_unix_ms = 0;  // wall clock at the scan's start and stop
    int64_t stopped_unix_ms = 0;
    double scan_duration_s = 0.0;
    double analysis_ms = -1.0;  // stop to reply; negative when not measured
    size_t points_collected = 0;
    size_t points_kept = 0;         // after the smear filter (count) or as analysed (check)
    size_t points_added = 0;        // synthetic points of the gap interpolation
    CountParams box;                // count only
    double scan_time_s = 0.0;       // the start command's scanTime (0: stopped by command)
    uint64_t lidar_reconnects = 0;  // reopens attempted while the scan ran
    bool has_losses = false;        // the task came from a scan session
    SessionLosses losses;           // what that collection lost
    CollectionCap cap = CollectionCap::none;  // the cap that ended the collection early
    std::string stop_note;  // the cap's words for the console and log.txt; "" when none did
    std::string input_pcd;  // nerio2_analyze: the cloud it read
};

// Everything result.json and report.html are made from.
struct TaskRecord {
    TaskInfo info;
    AppConfig config;  // the snapshot the task took
    double profile_speed_mm_s = 0.0;
    // count
    int count = 0;
    CountTrace count_trace;
    ImageInfo top_view;  // geometry of count_points.jpg (file name empty when not written)
    bool top_view_written = false;
    bool layer_image_written = false;
    // The counted layer's outline as an SVG path in (x, z) values, for the report; "" when none.
    std::string counted_outline;
    // check
    DetectResult detect;
    DetectTrace detect_trace;
    // How far the result can be trusted (assessed by the task runner).
    TaskQuality quality;
    // The directory's files when the record was written (names and sizes).
    struct File {
        std::string name;
        uint64_t bytes = 0;
    };
    std::vector<File> files;
    // Evidence files the task meant to write and that are not there.
    std::vector<std::string> missing;
    // The record written before the reply, while the evidence files are still to be written.
    bool evidence_pending = false;
};

// ---- Text helpers --------------------------------------------------------------------------

// The text as valid UTF-8: each invalid byte sequence becomes U+FFFD.
std::string utf8_sanitize(const std::string& s);
// A JSON string literal (with its quotes) of `s`: valid UTF-8, '"', '\' and control bytes
// escaped.
std::string json_quote(const std::string& s);
// A JSON number: the shortest text that reads back as `v`; non-finite values become null.
std::string json_number(double v);
// Local wall-clock time of a Unix time in ms, ISO 8601 with milliseconds and UTC offset.
std::string iso_local_time(int64_t unix_ms);
// Wall clock now, Unix ms.
int64_t unix_now_ms();

// ---- result.json ---------------------------------------------------------------------------

// The lidar connection was lost or reopened while the task's scan ran.
bool task_lidar_reconnected(const TaskInfo& in);
// The files the task's analysis meant to write (evidence only, not result.json/report.html).
std::vector<std::string> expected_evidence_files(const TaskRecord& r);
// Fills r.files from the directory (sorted by name, result.json and report.html included as
// about to be written) and r.missing from expected_evidence_files.
void collect_task_files(const std::string& dir, TaskRecord& r);
// The text of result.json.
std::string task_result_json(const TaskRecord& r);
// Lists the directory into `r`, then writes result.json into `dir`, whole and flushed to the
// disk under its final name before it returns; false when it could not (a console error line
// names it).
bool write_task_result_json(const std::string& dir, TaskRecord& r);
// write_task_result_json, then report.html; false when either could not be written.
bool write_task_record(const std::string& dir, TaskRecord& r);

// The height histogram of a count's trace (points_considered, hist_*): heights above the floor
// of the points inside the polygon. Kept out of calc_item_count so that the reply does not wait
// for it; the count writer fills it in.
void count_height_histogram(const std::vector<CountPoint>& points, double box_h, const AppConfig& c,
                            CountTrace& t);
// Geometry of the top-view image points_to_image makes of `points` under `c`.
ImageInfo top_view_geometry(const std::vector<CountPoint>& points, const AppConfig& c, int w,
                            int h);
