// How far a count's or a check's result can be trusted: flags computed from what the analysis and
// the collection already know, each with a short English and Chinese sentence, and a level.
// Pure functions: no files, no console, no global state beyond the configuration passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "config.h"
#include "session_losses.h"

struct CountTrace;
struct DetectTrace;
struct TaskInfo;

// ---- Thresholds -----------------------------------------------------------------------------

// Points lower than this above the floor are the belt or its noise, not goods.
inline constexpr double QUALITY_FLOOR_BAND_MM = 30.0;
// Top-view cell across travel: coarser than the lidar's spacing, finer than any gap between goods.
inline constexpr double QUALITY_CELL_MM = 20.0;
// Along travel a cell spans at least this many scan lines, so consecutive lines always touch.
inline constexpr double QUALITY_CELL_LINES = 2.5;
// A region is an object when it covers this share of one box's footprint (a loose box, a corner
// of one); smaller regions are stray points and smear.
inline constexpr double QUALITY_OBJECT_BOX_SHARE = 0.25;
// The same for a check, which knows no box: 100 x 100 mm.
inline constexpr double QUALITY_CHECK_OBJECT_AREA = 10000.0;
// ... and never fewer points than this (a few noise points can span several cells).
inline constexpr size_t QUALITY_OBJECT_MIN_POINTS = 30;
// An object whose first or last measured line lies within this many scan lines of the
// collection's edge was already (or still) in view there: it was not seen whole.
inline constexpr double QUALITY_EDGE_LINES = 4.0;
// The counted layer's box equivalents may be this far from a whole number: the count rounds, and
// edge and noise effects stay well within a quarter box.
inline constexpr double QUALITY_LAYER_FRACTION_TOL = 0.25;
// The whole stack's footprint may differ from maxPerLayer boxes by half a box, or by this share
// of maxPerLayer when that is more: the outline's dilation and a lower layer's edge hidden behind
// a higher one stay within a third of a box on stacks of up to 18 boxes a layer, while a
// maxPerLayer one off is a whole box away.
inline constexpr double QUALITY_FOOTPRINT_TOL_BOXES = 0.5;
inline constexpr double QUALITY_FOOTPRINT_TOL_SHARE = 0.02;
// Share of the object's top-view cells whose top lies outside every level window that a wrong
// box height or a tilted box shows; edges and noise stay well below it.
inline constexpr double QUALITY_OFF_LEVEL_SHARE = 0.15;
// A level window for these checks is at most this share of h either side of a multiple of h
// (narrower than the count's own tolerance when that is wider): the count's windows grow with
// the level and at the fifth level of 200 mm boxes span three quarters of a box, so a wrong h
// would still land every surface on some level; box tops stand within a few millimetres of
// their level, and a surface a fifth of a box off one is not a stack of boxes of that h.
inline constexpr double QUALITY_LEVEL_TOL_SHARE = 0.2;
// A level counts as seen when it holds this share of the object's cells (and at least
// QUALITY_LEVEL_MIN_CELLS): a few edge cells do not make a level.
inline constexpr double QUALITY_LEVEL_SEEN_SHARE = 0.03;
inline constexpr size_t QUALITY_LEVEL_MIN_CELLS = 3;
// Scans short of radar.hz x the collection time: this many plus this share are start-up and
// stop timing, more is loss.
inline constexpr double QUALITY_SCAN_SHORTFALL_ABS = 3.0;
inline constexpr double QUALITY_SCAN_SHORTFALL_SHARE = 0.02;
// Scans counted missing by the lidar's own numbering are judged with the same allowance: one
// scan line lost here and there is bridged by the top view's dilation and leaves the count as it
// was; a burst of them shows as a run of lines without points (QUALITY_GAP_LINES).
// Lost scans leave gaps along travel inside one object: regions this many scan lines apart are
// still one object (a burst of ten lost scans does not split a stack).
inline constexpr double QUALITY_BRIDGE_LINES = 12.0;
// Inside an object every scan line hits it: a run of this many lines without one is lost scans.
inline constexpr double QUALITY_GAP_LINES = 3.0;
// A layer or slice holding less than this share of the points its area should give at this scan
// rate and speed was seen too thinly to trust.
inline constexpr double QUALITY_FEW_POINTS_SHARE = 0.25;
// A check slice needs at least this many scan lines to make a fill.
inline constexpr size_t QUALITY_SLICE_MIN_LINES = 2;

// ---- Result -----------------------------------------------------------------------------------

inline constexpr const char* QUALITY_OK = "ok";
inline constexpr const char* QUALITY_UNCERTAIN = "uncertain";
inline constexpr const char* QUALITY_INVALID = "invalid";

struct QualityFlag {
    std::string code;        // such as "multiple_objects"
    std::string message;     // one short English sentence (result.json, replies)
    std::string message_zh;  // the same in Chinese (console)
};

// One separate region of the top view; x in mm, z in travel units.
struct QualityObject {
    double x_min = 0.0;
    double x_max = 0.0;
    double z_min = 0.0;
    double z_max = 0.0;
    double area = 0.0;  // covered cells, mm x travel unit
    size_t points = 0;
    double top_height = 0.0;  // mm above the floor (check: 0)
    bool counted = false;
};

struct TaskQuality {
    bool assessed = false;
    // Judged from the collection alone while it still runs; the analysis has not run yet.
    bool provisional = false;
    std::string level = QUALITY_OK;
    std::vector<QualityFlag> flags;
    std::string z_unit;
    bool travel_known = false;
    double travel_from = 0.0;
    double travel_to = 0.0;
    std::vector<QualityObject> objects;  // largest first
    bool cut_start = false;
    bool cut_end = false;
    std::vector<std::string> not_assessed;
    std::vector<std::pair<std::string, double>> figures;
    std::vector<int> empty_levels;

    bool has(const std::string& code) const;
    std::vector<std::string> codes() const;
};

// ---- Functions --------------------------------------------------------------------------------

// "invalid" when a flag says the number is not a measurement of one whole thing, "uncertain" for
// any other flag, "ok" for none. `reconnect_gap`: the lidar reconnect left a gap in the scans.
std::string quality_level(const std::vector<QualityFlag>& flags, bool reconnect_gap);
// The flag of `code` with its sentences; `detail` (may be empty) is added to both.
QualityFlag quality_flag(const std::string& code, const std::string& detail = "");

// Travel covered by one scan line under `c` (mm, or ms in time mode).
double quality_line_gap(const AppConfig& c, double profile_speed_mm_s);

// Separate regions of the top view of `points` (x across, z along travel) on cells of `x_cell`
// by `z_cell`; cells up to `z_bridge` apart along travel are joined. Only regions of at least
// `min_area` and `min_points` are returned, largest first.
// `heights` (may be empty) gives each point's height; the region's top is its 95th percentile of
// the cells' highest points.
std::vector<QualityObject> quality_regions(const std::vector<CountPoint>& points,
                                           const std::vector<double>& heights, double x_cell,
                                           double z_cell, double z_bridge, double min_area,
                                           size_t min_points);

// Largest distance between consecutive scan lines (distinct z) of the points inside the object's
// x and z extent; 0 with fewer than two lines.
double quality_largest_line_gap(const std::vector<CountPoint>& points, const QualityObject& obj);

// What the count knows, beside the configuration.
struct CountQualityInput {
    const std::vector<CountPoint>* measured = nullptr;  // the cloud before the smear filter
    const std::vector<CountPoint>* counted = nullptr;   // the cloud as counted
    size_t measured_in_counted = 0;  // counted[0, n) are measured, the rest gap fill
    CountParams box;
    int count = 0;
    const CountTrace* trace = nullptr;
    const TaskInfo* info = nullptr;
    double profile_speed_mm_s = 0.0;
};
TaskQuality count_quality(const CountQualityInput& in, const AppConfig& c);

// What a running collection already tells of its result (scans_missing, data_lost,
// lidar_reconnected, cap_reached), by the same rules as a finished task's. Provisional: the
// analysis adds its own flags once the request ends.
TaskQuality collection_quality(const CollectionSoFar& f);

// Quality of a check of `cloud` (as analysed) with its trace and result.
TaskQuality check_quality(const std::vector<CountPoint>& cloud, const DetectTrace& trace,
                          const DetectResult& result, const TaskInfo& info, const AppConfig& c,
                          double profile_speed_mm_s);

// One log.txt line (with its line end): level and codes.
std::string quality_log_line(const TaskQuality& q);
// One console line (without line end) for a result that is not ok: `tag`, the level and each
// flag's Chinese sentence; "" when the level is ok or nothing was assessed.
std::string quality_console_line(const std::string& tag, const TaskQuality& q);
// The JSON object of result.json's "quality" member.
std::string quality_json(const TaskQuality& q);
// The reply's added fields: `,"quality":"<level>","flags":["code",...]` (with the leading comma).
std::string quality_reply_fields(const TaskQuality& q);
