// The count pipeline: smear and tail filters, z-gap interpolation, top-view image and area,
// layer height, item count and the count result files.
//
// Each function with a configuration-reading form also takes the configuration explicitly as
// its last parameter; the short form reads the configuration in force once. A count finish
// takes one snapshot and passes it to every step and to the writer, so a reload in the middle
// of a count cannot mix two configurations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "config.h"

inline constexpr int MAX_FILL_LEVELS = 10;  // most synthetic scan lines per gap
inline constexpr int MIN_DIM = 8;           // smallest top-view image side, cells
inline constexpr int MAX_DIM = 20000;       // largest top-view image side, cells
inline constexpr int MAX_BINS = 200000;     // largest density grid of kde_peak_height
// The count searches down from the highest level that fits between floor and lidar, but never
// from below MIN_TOP_LEVEL (the five levels every stack has always had) nor from above
// MAX_TOP_LEVEL (tiny boxes would otherwise give thousands of empty levels).
inline constexpr int MIN_TOP_LEVEL = 5;
inline constexpr int MAX_TOP_LEVEL = 100;

// Removes smear points in place (survivors keep their order); returns the number removed.
int sparse_density_filter(std::vector<CountPoint>& points);
int sparse_density_filter(std::vector<CountPoint>& points, const AppConfig& c);

// Shortens unsupported tails of horizontal runs of the top-view grid in place.
void trim_tail_runs(std::vector<uint8_t>& image, int w, int h,
                    const std::vector<double>& cell_y_max);
void trim_tail_runs(std::vector<uint8_t>& image, int w, int h,
                    const std::vector<double>& cell_y_max, const AppConfig& c);

// Sorts the cloud by z and appends synthetic scan lines into wide gaps; returns the number of
// points added.
int z_gap_interpolate(std::vector<CountPoint>& points);
int z_gap_interpolate(std::vector<CountPoint>& points, const AppConfig& c);
// Same with the speed profile's average speed (mm/s, 0 when none) given by the caller.
int z_gap_interpolate(std::vector<CountPoint>& points, const AppConfig& c,
                      double profile_speed_mm_s);

// Top-view occupancy image (x across, z along travel) of the points and its covered area.
// Every output pointer may be null; all three are set to 0 first.
std::vector<uint8_t> points_to_image(const std::vector<CountPoint>& points, double* area,
                                     int* out_w, int* out_h);
std::vector<uint8_t> points_to_image(const std::vector<CountPoint>& points, double* area,
                                     int* out_w, int* out_h, const AppConfig& c);

// Peak of a Gaussian kernel density estimate of the values (bandwidth <= 0: automatic).
double kde_peak_height(const std::vector<double>& vals, double bandwidth, double step);

// Highest level the count reports and counts for a box height: floor_height / box_h truncated,
// within [MIN_TOP_LEVEL, MAX_TOP_LEVEL].
int count_search_top_level(double floor_height, double box_h);

// Number of boxes in the scanned stack (0 when no layer holds a box). Every output may be null:
// `detail` the layer report for log.txt, `top_layer_img` (with its width and height) the grey
// image of the counted layer, `top_layer_level` its level (0: none), `top_layer_area` its
// footprint area in mm².
int calc_item_count(const std::vector<CountPoint>& points, const CountParams& box,
                    std::string* detail, std::vector<uint8_t>* top_layer_img, int* top_layer_img_w,
                    int* top_layer_img_h, int* top_layer_level, double* top_layer_area);
int calc_item_count(const std::vector<CountPoint>& points, const CountParams& box,
                    std::string* detail, std::vector<uint8_t>* top_layer_img, int* top_layer_img_w,
                    int* top_layer_img_h, int* top_layer_level, double* top_layer_area,
                    const AppConfig& c);
// Same, also handing out the values behind the layer report (`trace` may be null).
struct CountTrace;
int calc_item_count(const std::vector<CountPoint>& points, const CountParams& box,
                    std::string* detail, std::vector<uint8_t>* top_layer_img, int* top_layer_img_w,
                    int* top_layer_img_h, int* top_layer_level, double* top_layer_area,
                    const AppConfig& c, CountTrace* trace);

// Writes the count's result files into a new task directory on a thread of its own; returns at
// once. The thread works on copies of the arguments and of the configuration.
void save_count_files_async(const std::vector<CountPoint>& points,
                            const std::vector<uint8_t>& top_layer_img, int top_img_w, int top_img_h,
                            const CountParams& params, const std::string& layer_detail, int total,
                            int top_lv, double top_area);
void save_count_files_async(const std::vector<CountPoint>& points,
                            const std::vector<uint8_t>& top_layer_img, int top_img_w, int top_img_h,
                            const CountParams& params, const std::string& layer_detail, int total,
                            int top_lv, double top_area, const AppConfig& c);
// The same, also moving a raw recording taken from the scan session (scan.record) into the
// task directory once it exists.
void save_count_files_async(const std::vector<CountPoint>& points,
                            const std::vector<uint8_t>& top_layer_img, int top_img_w, int top_img_h,
                            const CountParams& params, const std::string& layer_detail, int total,
                            int top_lv, double top_area, const AppConfig& c,
                            const std::string& recording);
// The same, also leaving the task record files made from `record` (copied; its task,
// count and trace filled by the caller) when it is set.
struct TaskRecord;
void save_count_files_async(const std::vector<CountPoint>& points,
                            const std::vector<uint8_t>& top_layer_img, int top_img_w, int top_img_h,
                            const CountParams& params, const std::string& layer_detail, int total,
                            int top_lv, double top_area, const AppConfig& c,
                            const std::string& recording, const TaskRecord* record);

// The writer's work on the calling thread, into the existing directory `dir`: the same files,
// console lines and log.txt as a writer started by save_count_files_async.
void write_count_files_into(const std::string& dir, const std::vector<CountPoint>& points,
                            const std::vector<uint8_t>& top_layer_img, int top_img_w, int top_img_h,
                            const CountParams& params, const std::string& layer_detail, int total,
                            int top_lv, double top_area, const AppConfig& c);
// Same, and the task record (image fields completed here) when `record` is set.
void write_count_files_into(const std::string& dir, const std::vector<CountPoint>& points,
                            const std::vector<uint8_t>& top_layer_img, int top_img_w, int top_img_h,
                            const CountParams& params, const std::string& layer_detail, int total,
                            int top_lv, double top_area, const AppConfig& c, TaskRecord* record);

// Blocks until every writer started by save_count_files_async has finished; an orderly stop
// calls it so that no count whose reply was sent loses its files.
void wait_count_writers();
// Writers started and not yet finished.
int count_writers_running();

// Thickening of the occupied cells (value 1) of a w x h grid into d x d squares of 255 that grow
// right and down: one form per occupied cell, one by separable running windows. Both give the
// same grid; points_to_image picks the cheaper one.
namespace count_detail {
void dilate_marks(std::vector<uint8_t>& image, int w, int h, const std::vector<uint32_t>& marks,
                  int d);
void dilate_separable(std::vector<uint8_t>& image, int w, int h, int d);
}  // namespace count_detail

// Which result files were written; log.txt lists only those.
struct CountFilesWritten {
    bool pcd = false;
    bool points_jpg = false;
    bool layer_jpg = false;
};
// The text of log.txt for the given outputs, task directory and whole-cloud image size.
std::string count_log_text(const std::string& dir, const CountParams& params, size_t point_count,
                           const std::string& layer_detail, int total, int top_lv, double top_area,
                           int img_w, int img_h, const CountFilesWritten& written, int top_img_w,
                           int top_img_h, const AppConfig& c);
