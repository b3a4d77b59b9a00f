/*
 * Judges how far a count or a check result can be relied on, and renders the verdict as a log
 * line, console text and JSON. count_quality and check_quality group points into objects on a
 * grid, compare them with the travel, box, layer or slice they belong to, and collect flags and
 * figures in one TaskQuality. collection_quality does so from loss counters alone while no cloud
 * is looked at. The flags decide the level, so quality_level runs last, after collection_flags has
 * reported whether scans have a gap.
 */
#include "quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "console.h"
#include "count.h"
#include "filter.h"
#include "lidar_utils.h"
#include "number_text.h"
#include "task_result.h"

namespace {

// Ties a flag code to its sentence and to its weight: one flag with invalid set makes the whole
// result invalid, while the others only make it uncertain.
struct FlagText {
    const char* code;
    bool invalid;  // the number is not a measurement of one whole thing
    Text sentence;
};

// The codes must match the strings passed to add() letter for letter. A code that is absent here
// still works, but counts as uncertain and shows its bare code as the message.
const FlagText FLAG_TEXTS[] = {
    {"no_object", true, Text::qflag_no_object},
    {"box_larger_than_object", true, Text::qflag_box_larger_than_object},
    {"box_taller_than_object", true, Text::qflag_box_taller_than_object},
    {"multiple_objects", true, Text::qflag_multiple_objects},
    {"cut_at_start", true, Text::qflag_cut_at_start},
    {"cut_at_end", true, Text::qflag_cut_at_end},
    {"layer_fraction", false, Text::qflag_layer_fraction},
    {"footprint_mismatch", false, Text::qflag_footprint_mismatch},
    {"height_mismatch", false, Text::qflag_height_mismatch},
    {"scans_missing", false, Text::qflag_scans_missing},
    {"data_lost", false, Text::qflag_data_lost},
    {"lidar_reconnected", false, Text::qflag_lidar_reconnected},
    {"cap_reached", false, Text::qflag_cap_reached},
    {"few_points", false, Text::qflag_few_points},
};

// Linear search by code. The result points into the static table, so it stays valid; null means
// the code has no entry, which callers have to handle.
const FlagText* flag_text(const std::string& code) {
    for (const FlagText& f : FLAG_TEXTS)
        if (code == f.code) return &f;
    return nullptr;
}

std::string num_text(double v, int decimals) {
    return fixed_text(v, decimals);
}

// y_mm is the distance below the lidar, so height is what remains to the floor: with floor_height
// 2000 and y_mm 1400 the point is 600 mm high.
double height_of(const CountPoint& p, const AppConfig& c) {
    return c.count.floor_height - p.y_mm;
}

// Travel units per mm of distance: 1 in distance mode.
bool distance_mode(const AppConfig& c) {
    // True when z_val holds millimetres of travel, false when it holds milliseconds; the callers
    // set z_unit to "mm" or "ms" from this.
    return z_is_distance_mode(c);
}

// The collection's travel extent: from its start (z 0) to the travel of its duration; a point cap
// ends the cloud at its last line instead.
void collection_travel(const TaskInfo& in, const AppConfig& c, const std::vector<CountPoint>& cloud,
                       TaskQuality& q) {
    // Without a usable duration the travel edges are unknown, so both cut flags are listed as not
    // assessed rather than silently left unset. The negated test also catches a NaN duration.
    if (!in.has_times || !(in.scan_duration_s > 0)) {
        q.not_assessed.push_back("cut_at_start");
        q.not_assessed.push_back("cut_at_end");
        return;
    }
    double z_max = 0.0;
    bool any = false;
    for (const CountPoint& p : cloud) {
        // The first point sets the maximum whatever its sign; comparing with the initial 0 alone
        // would be wrong for a cloud whose values are all negative.
        if (!any || p.z_val > z_max) z_max = p.z_val;
        any = true;
    }
    // The duration is converted from seconds to the milliseconds z_for_elapsed is given here. The
    // end is then moved out to the last point if that lies further, so no point falls beyond the
    // travel.
    double to = z_for_elapsed(in.scan_duration_s * 1000.0, c);
    if (any && z_max > to) to = z_max;
    if (any && in.cap == CollectionCap::max_points) to = z_max;
    q.travel_known = true;
    q.travel_from = 0.0;
    q.travel_to = to;
}

// Adds a flag at most once. The first detail wins, so the order of calls decides both the wording
// a reader sees and the order of the codes in the output.
void add(TaskQuality& q, const std::string& code, const std::string& detail = "") {
    if (!q.has(code)) q.flags.push_back(quality_flag(code, detail));
}

void figure(TaskQuality& q, const char* name, double v) {
    q.figures.emplace_back(name, v);
}

// Flags of the collection itself, the same for both functions. True when the scans have a gap.
bool collection_flags(const TaskInfo& in, const AppConfig& c, double largest_gap, double line_gap,
                      TaskQuality& q) {
    // Set only for findings that mean lines may be absent from the cloud. quality_level uses it to
    // decide whether a lidar reconnection makes the result invalid.
    bool gap = false;
    if (in.has_losses) {
        const SessionLosses& l = in.losses;
        figure(q, "scans", static_cast<double>(l.scans));
        double shortfall = 0.0;
        if (in.has_times && c.radar.hz > 0 && in.scan_duration_s > 0) {
            // At 20 Hz for 10 s, 200 scans are expected; 190 taken give a shortfall of 10, which
            // is then held against the allowance. The floor below affects only the reported
            // figure.
            const double expected = c.radar.hz * in.scan_duration_s;
            figure(q, "scans_expected", std::floor(expected));
            shortfall = expected - static_cast<double>(l.scans);
        }
        // A fixed number of scans plus a share of those expected, so that short collections are
        // not flagged for a scan or two and long ones are allowed proportionally more.
        const double allowed = QUALITY_SCAN_SHORTFALL_ABS +
                               QUALITY_SCAN_SHORTFALL_SHARE * (c.radar.hz * in.scan_duration_s);
        const bool missing = static_cast<double>(l.scans_missing) > allowed;
        if (shortfall > allowed || missing || l.scans_duplicated > 0) {
            add(q, "scans_missing",
                std::to_string(l.scans) + " scans taken" +
                    (l.scans_missing ? ", " + std::to_string(l.scans_missing) + " missing" : "") +
                    (l.scans_duplicated ? ", " + std::to_string(l.scans_duplicated) + " repeated"
                                        : ""));
            // Repeated scans raise the flag but are no gap, since a duplicate leaves no line
            // empty.
            gap = shortfall > allowed || missing;
        }
        // What the driver dropped or threw away, and link trouble, always; scans that never
        // arrived only beyond the allowance above.
        if (l.scans_dropped || l.packets_discarded || l.disconnects || l.stalls || l.reconnects ||
            l.scans_duplicated || missing)
            add(q, "data_lost");
        // A stall counts as a gap even when the missing scans stay within the allowance.
        if (l.stalls > 0) gap = true;
    } else {
        q.not_assessed.push_back("scans_missing");
    }
    // A line_gap of 0 switches this rule off, which collection_quality relies on. If scans_missing
    // was already added above, its detail stays, but gap is still set.
    if (line_gap > 0 && largest_gap > QUALITY_GAP_LINES * line_gap) {
        add(q, "scans_missing",
            "a run of " + num_text(largest_gap / line_gap - 1.0, 0) + " lines without points");
        // A distance of 50 between neighbouring lines at a line gap of 10 spans five steps, so
        // four lines between them are without points; hence the minus one in the detail.
        gap = true;
    }
    figure(q, "largest_line_gap", largest_gap);
    if (task_lidar_reconnected(in)) add(q, "lidar_reconnected");
    if (in.cap != CollectionCap::none) add(q, "cap_reached");
    return gap;
}

// Whether the object touches the travel edges.
void cut_flags(const QualityObject& o, double line_gap, TaskQuality& q) {
    if (!q.travel_known) return;
    // The margin is a number of scan lines, so it scales with rate and speed. An object that ends
    // within it counts as cut, because the cloud cannot show whether it went on beyond the edge.
    const double edge = QUALITY_EDGE_LINES * line_gap;
    q.cut_start = o.z_min <= q.travel_from + edge;
    q.cut_end = o.z_max >= q.travel_to - edge;
    if (q.cut_start) add(q, "cut_at_start");
    if (q.cut_end) add(q, "cut_at_end");
}

// A cell spans at least QUALITY_CELL_LINES scan lines in travel. With cells shorter than the line
// spacing, empty rows would appear inside a solid object.
double z_cell_for(double line_gap) {
    return std::max(QUALITY_CELL_MM, QUALITY_CELL_LINES * line_gap);
}

// Median of points per mm across per scan line over the lines of `pts` with at least 10 points.
double across_density(const std::vector<const CountPoint*>& pts) {
    // Keyed by the exact z_val, so points form one line only when they carry the identical value.
    // Each entry holds the point count and the lowest and highest x.
    std::unordered_map<double, std::pair<size_t, std::pair<double, double>>> lines;
    for (const CountPoint* p : pts) {
        auto [it, fresh] = lines.try_emplace(p->z_val, 0, std::make_pair(p->x_mm, p->x_mm));
        auto& e = it->second;
        ++e.first;
        e.second.first = std::min(e.second.first, p->x_mm);
        e.second.second = std::max(e.second.second, p->x_mm);
    }
    std::vector<double> d;
    for (const auto& [z, e] : lines) {
        const double span = e.second.second - e.second.first;
        // 20 points over a span of 100 mm give 0.2 points per mm. Lines with few points would give
        // erratic densities, and a zero span would divide by zero.
        if (e.first >= 10 && span > 0) d.push_back(static_cast<double>(e.first) / span);
    }
    if (d.empty()) return 0.0;
    // Only the middle element needs its sorted place. For an even number of lines this is the
    // upper of the two middle values.
    std::nth_element(d.begin(), d.begin() + static_cast<long>(d.size() / 2), d.end());
    return d[d.size() / 2];
}

// Tests the object's bounding rectangle, edges included, and ignores height. Rectangles of
// separate objects can overlap, so a point may be inside more than one.
bool inside(const QualityObject& o, const CountPoint& p) {
    return p.x_mm >= o.x_min && p.x_mm <= o.x_max && p.z_val >= o.z_min && p.z_val <= o.z_max;
}

// Levels seen in the object's top cells and the share of cells off every level window.
void height_flags(const std::vector<CountPoint>& pts, const QualityObject& o,
                  const CountParams& box, const CountLayerInfo* layer, const AppConfig& c,
                  double z_cell, TaskQuality& q) {
    // Maps each grid cell of the object to its highest point, so that side faces and lower points
    // do not count as tops.
    std::unordered_map<long long, double> top;
    for (const CountPoint& p : pts) {
        if (!inside(o, p)) continue;
        const double ht = height_of(p, c);
        // Written as a negation so that a NaN height is skipped too.
        if (!(ht >= QUALITY_FLOOR_BAND_MM)) continue;
        const long long cx =
            static_cast<long long>(std::floor((p.x_mm - o.x_min) / QUALITY_CELL_MM));
        const long long cz = static_cast<long long>(std::floor((p.z_val - o.z_min) / z_cell));
        // Both indices are zero or more, because inside() has held. Row 2, column 5 gives 2000011;
        // keys stay distinct as long as there are fewer than 1000003 columns.
        const long long key = cz * 1000003LL + cx;
        auto [it, fresh] = top.try_emplace(key, ht);
        if (!fresh && ht > it->second) it->second = ht;
    }
    if (top.empty()) return;
    std::unordered_map<int, size_t> per_level;
    size_t off = 0;
    // The tolerance grows with the level, as errors add up over stacked boxes, but is capped at a
    // share of the box height to keep it from swallowing the space between levels.
    auto level_tol = [&](int lv) {
        return std::min(c.count.base_tolerance + c.count.per_level_tolerance * lv,
                        QUALITY_LEVEL_TOL_SHARE * box.h);
    };
    std::vector<double> counted_tops;
    for (const auto& [k, ht] : top) {
        // With a box height of 300, a top at 620 rounds to level 2 and lies 20 mm off it. A top
        // below half a box rounds to level 0 and always counts as off. The caller ensures that
        // box.h is above zero.
        const int lv = static_cast<int>(std::lround(ht / box.h));
        if (lv < 1 || std::fabs(ht - box.h * lv) > level_tol(lv))
            ++off;
        else
            ++per_level[lv];
        // The count's windows overlap the next level's: only the cells nearest this level.
        if (layer && lv == layer->level) counted_tops.push_back(ht);
    }
    // Division is defined because an empty top has already returned.
    const double share = static_cast<double>(off) / static_cast<double>(top.size());
    figure(q, "off_level_share", share);
    int lo = 0, hi = 0;
    std::vector<bool> seen;
    // Finds the lowest and highest levels that hold enough cells, both in number and as a share of
    // the top. Level numbers start at 1, so 0 can stand for none found.
    for (const auto& [lv, n] : per_level) {
        if (n < QUALITY_LEVEL_MIN_CELLS ||
            static_cast<double>(n) < QUALITY_LEVEL_SEEN_SHARE * static_cast<double>(top.size()))
            continue;
        if (lo == 0 || lv < lo) lo = lv;
        if (lv > hi) hi = lv;
    }
    // If levels 1 and 4 are seen, levels 2 and 3 are examined, and each with too few cells is
    // recorded. The loop ascends, so the first entry is the lowest empty level. A level may have
    // enough cells not to be empty without reaching the share needed to be seen.
    for (int lv = lo + 1; lo > 0 && lv < hi; ++lv) {
        auto it = per_level.find(lv);
        const size_t n = it == per_level.end() ? 0 : it->second;
        if (n < QUALITY_LEVEL_MIN_CELLS) q.empty_levels.push_back(lv);
    }
    // The surface the count took as its top layer, against that layer's height.
    double counted_off = 0.0;
    if (!counted_tops.empty()) {
        const size_t mid = counted_tops.size() / 2;
        std::nth_element(counted_tops.begin(), counted_tops.begin() + static_cast<long>(mid),
                         counted_tops.end());
        // Signed: positive when the median top lies above the layer's nominal height. It stays 0
        // without a layer or without cells nearest its level.
        counted_off = counted_tops[mid] - box.h * layer->level;
        figure(q, "counted_top_off_mm", counted_off);
    }
    // One reason at most is given, in this order of precedence. counted_off is nonzero only when a
    // layer exists, so with a tolerance of zero or more the second branch never reads a null
    // layer.
    if (share > QUALITY_OFF_LEVEL_SHARE)
        add(q, "height_mismatch", num_text(share * 100.0, 0) + "% of the top is off every level");
    else if (std::fabs(counted_off) > level_tol(layer ? layer->level : 1))
        add(q, "height_mismatch",
            "the counted layer's top lies " + num_text(counted_off, 0) + " mm from level " +
                std::to_string(layer->level));
    else if (!q.empty_levels.empty())
        add(q, "height_mismatch",
            "level " + std::to_string(q.empty_levels.front()) + " is empty between seen levels");
}

}  // namespace

bool TaskQuality::has(const std::string& code) const {
    for (const QualityFlag& f : flags)
        if (f.code == code) return true;
    return false;
}

std::vector<std::string> TaskQuality::codes() const {
    std::vector<std::string> v;
    for (const QualityFlag& f : flags) v.push_back(f.code);
    return v;
}

// One invalidating flag is enough, whatever the others are. A reconnection is invalidating only
// together with a gap; on its own it leaves the result uncertain. Codes without a table entry are
// treated as uncertain.
std::string quality_level(const std::vector<QualityFlag>& flags, bool reconnect_gap) {
    if (flags.empty()) return QUALITY_OK;
    for (const QualityFlag& f : flags) {
        const FlagText* t = flag_text(f.code);
        if ((t && t->invalid) || (f.code == "lidar_reconnected" && reconnect_gap))
            return QUALITY_INVALID;
    }
    return QUALITY_UNCERTAIN;
}

// Builds both languages at once, so the console can choose later without looking the code up
// again. The detail is inserted as given in both, so it stays English in the Chinese message as
// well.
QualityFlag quality_flag(const std::string& code, const std::string& detail) {
    QualityFlag f;
    f.code = code;
    const FlagText* t = flag_text(code);
    // result.json and replies are English whatever the console's language.
    f.message = t ? text_in(Language::en, t->sentence) : code;
    f.message_zh = t ? text_in(Language::zh, t->sentence) : code;
    if (!detail.empty()) {
        // "Sentence." -> "Sentence (detail)."
        if (!f.message.empty() && f.message.back() == '.') f.message.pop_back();
        f.message += " (" + detail + ").";
        f.message_zh += " (" + detail + ")";
    }
    return f;
}

// The expected step in z_val between two scan lines: milliseconds in time mode, millimetres in
// distance mode. At 20 Hz that is 50 ms, or 10 mm at 200 mm/s. Fallbacks for a rate or speed of
// zero or less keep it positive, so callers can divide by it.
double quality_line_gap(const AppConfig& c, double profile_speed_mm_s) {
    const double hz = c.radar.hz > 0 ? c.radar.hz : 1.0;
    if (!distance_mode(c)) return 1000.0 / hz;
    // The profile's speed applies only when the configuration is the speed source and the value is
    // positive. Otherwise the configured z_speed is scaled by ten to mm/s, so 20 becomes 200.
    const double speed = c.scan.z_speed_type == "configuration" && profile_speed_mm_s > 0
                             ? profile_speed_mm_s
                             : 10.0 * c.scan.z_speed;
    return speed > 0 ? speed / hz : 1000.0 / hz;
}

// Finds connected groups of points: marks occupied grid cells, flood-fills them into numbered
// regions, then gathers extent, point count, area and top for each. Regions below either minimum
// are dropped and the rest come back largest area first. heights runs parallel to points and may
// be empty.
std::vector<QualityObject> quality_regions(const std::vector<CountPoint>& points,
                                           const std::vector<double>& heights, double x_cell,
                                           double z_cell, double z_bridge, double min_area,
                                           size_t min_points) {
    std::vector<QualityObject> out;
    if (points.empty() || !(x_cell > 0) || !(z_cell > 0)) return out;
    double x0 = points[0].x_mm, x1 = x0, z0 = points[0].z_val, z1 = z0;
    for (const CountPoint& p : points) {
        x0 = std::min(x0, p.x_mm), x1 = std::max(x1, p.x_mm);
        z0 = std::min(z0, p.z_val), z1 = std::max(z1, p.z_val);
    }
    // Coarser cells for a huge extent keep the grid small (at most about 4 million cells).
    while (((x1 - x0) / x_cell + 1) * ((z1 - z0) / z_cell + 1) > 4e6) x_cell *= 2, z_cell *= 2;
    // The extra column holds the points at the far edge: an extent of 100 with cells of 10 gives
    // indices 0 to 10, so 11 columns. The cells may have been doubled above, so everything from
    // here on must use the current sizes.
    const long long W = static_cast<long long>((x1 - x0) / x_cell) + 1;
    const long long H = static_cast<long long>((z1 - z0) / z_cell) + 1;
    std::vector<int> cell_of(points.size());
    std::vector<int> label(static_cast<size_t>(W * H), -1);  // -1 empty, -2 occupied unlabelled
    for (size_t i = 0; i < points.size(); ++i) {
        const long long cx = static_cast<long long>((points[i].x_mm - x0) / x_cell);
        const long long cz = static_cast<long long>((points[i].z_val - z0) / z_cell);
        // Row by row index. The grid limit of 4 million cells keeps it well within an int.
        cell_of[i] = static_cast<int>(cz * W + cx);
        label[static_cast<size_t>(cell_of[i])] = -2;
    }
    // How many rows apart two cells may be and still join. A bridge of 45 with cells of 20 gives
    // 3; the minimum of 1 always joins direct neighbours. This lets an object survive a few lost
    // scan lines.
    const long long reach =
        std::max(1LL, static_cast<long long>(std::ceil(std::max(0.0, z_bridge) / z_cell)));
    std::vector<size_t> cells_per;
    std::vector<int> stack;
    // Each occupied cell not yet reached starts a new region, so ids run from 0 without holes and
    // can index the vectors below. An explicit stack avoids deep recursion on large objects.
    for (long long start = 0; start < W * H; ++start) {
        if (label[static_cast<size_t>(start)] != -2) continue;
        const int id = static_cast<int>(cells_per.size());
        cells_per.push_back(0);
        stack.push_back(static_cast<int>(start));
        label[static_cast<size_t>(start)] = id;
        while (!stack.empty()) {
            const int k = stack.back();
            stack.pop_back();
            ++cells_per[static_cast<size_t>(id)];
            const long long cx = k % W, cz = k / W;
            // The search is wider along the travel than across: only adjacent columns join, so
            // objects side by side with an empty column between them stay apart.
            for (long long dz = -reach; dz <= reach; ++dz)
                for (long long dx = -1; dx <= 1; ++dx) {
                    const long long nx = cx + dx, nz = cz + dz;
                    if (nx < 0 || nz < 0 || nx >= W || nz >= H) continue;
                    const size_t n = static_cast<size_t>(nz * W + nx);
                    if (label[n] != -2) continue;
                    // Labelled when pushed, not when popped. Otherwise a cell could be pushed by
                    // several neighbours and be counted more than once in the area.
                    label[n] = id;
                    stack.push_back(static_cast<int>(n));
                }
        }
    }
    std::vector<QualityObject> regions(cells_per.size());
    std::vector<bool> seen(cells_per.size(), false);
    // Highest point per cell, for the region's top.
    std::unordered_map<int, double> cell_top;
    for (size_t i = 0; i < points.size(); ++i) {
        // Every cell that holds a point has a region id by now, so the label is never negative
        // here.
        const int id = label[static_cast<size_t>(cell_of[i])];
        QualityObject& r = regions[static_cast<size_t>(id)];
        const CountPoint& p = points[i];
        if (!seen[static_cast<size_t>(id)]) {
            r.x_min = r.x_max = p.x_mm;
            r.z_min = r.z_max = p.z_val;
            seen[static_cast<size_t>(id)] = true;
        }
        r.x_min = std::min(r.x_min, p.x_mm), r.x_max = std::max(r.x_max, p.x_mm);
        r.z_min = std::min(r.z_min, p.z_val), r.z_max = std::max(r.z_max, p.z_val);
        ++r.points;
        // check_quality passes no heights; cell_top then stays empty and top_height keeps its
        // initial value.
        if (i < heights.size()) {
            auto [it, fresh] = cell_top.try_emplace(cell_of[i], heights[i]);
            if (!fresh && heights[i] > it->second) it->second = heights[i];
        }
    }
    std::vector<std::vector<double>> tops(regions.size());
    for (const auto& [cell, ht] : cell_top)
        tops[static_cast<size_t>(label[static_cast<size_t>(cell)])].push_back(ht);
    for (size_t id = 0; id < regions.size(); ++id) {
        QualityObject& r = regions[id];
        // Counts occupied cells only, so bridged gaps add no area: 50 cells of 10 by 20 give
        // 10000.
        r.area = static_cast<double>(cells_per[id]) * x_cell * z_cell;
        std::vector<double>& t = tops[id];
        if (!t.empty()) {
            // Takes the cell top at about the 95th percentile, so a few stray high points do not
            // set the object's height. With 50 cells the index is 47, leaving two higher ones
            // aside; the minimum keeps it inside the list.
            const size_t k =
                std::min(t.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(t.size())));
            std::nth_element(t.begin(), t.begin() + static_cast<long>(k), t.end());
            r.top_height = t[k];
        }
        if (r.area >= min_area && r.points >= min_points) out.push_back(r);
    }
    std::sort(out.begin(), out.end(),
              [](const QualityObject& a, const QualityObject& b) { return a.area > b.area; });
    return out;
}

// Sorts the distinct z values inside the object's rectangle and takes the largest step between
// neighbours. Fewer than two lines give 0, which raises no gap flag.
double quality_largest_line_gap(const std::vector<CountPoint>& points, const QualityObject& obj) {
    std::vector<double> zs;
    for (const CountPoint& p : points)
        if (inside(obj, p)) zs.push_back(p.z_val);
    std::sort(zs.begin(), zs.end());
    zs.erase(std::unique(zs.begin(), zs.end()), zs.end());
    double g = 0.0;
    for (size_t i = 1; i < zs.size(); ++i) g = std::max(g, zs[i] - zs[i - 1]);
    return g;
}

// Assesses a finished count. Null pointers in the input stand for no points or no task
// information. The order matters: objects first, then the one that was counted, then the checks
// that compare that object with box and layer, and the collection's flags before the level.
TaskQuality count_quality(const CountQualityInput& in, const AppConfig& c) {
    TaskQuality q;
    q.assessed = true;
    q.z_unit = distance_mode(c) ? "mm" : "ms";
    static const std::vector<CountPoint> none;
    const std::vector<CountPoint>& measured = in.measured ? *in.measured : none;
    const std::vector<CountPoint>& counted = in.counted ? *in.counted : none;
    static const TaskInfo no_info;
    const TaskInfo& info = in.info ? *in.info : no_info;
    const CountParams& box = in.box;
    const double line_gap = quality_line_gap(c, in.profile_speed_mm_s);
    const double z_cell = z_cell_for(line_gap);
    collection_travel(info, c, measured, q);

    // Goods: inside the region, above the floor band.
    std::vector<CountPoint> goods;
    std::vector<double> heights;
    for (const CountPoint& p : counted) {
        const double ht = height_of(p, c);
        if (!(ht >= QUALITY_FLOOR_BAND_MM) ||
            !point_in_polygon(p.x_mm, p.y_mm, c.filter.polygon, c.filter.poly_n))
            continue;
        // goods and heights must grow together, as later loops and quality_regions pair them by
        // index.
        goods.push_back(p);
        heights.push_back(ht);
    }
    const double box_area = box.l * box.w;
    q.objects =
        quality_regions(goods, heights, QUALITY_CELL_MM, z_cell, QUALITY_BRIDGE_LINES * line_gap,
                        QUALITY_OBJECT_BOX_SHARE * box_area, QUALITY_OBJECT_MIN_POINTS);
    double largest_gap = 0.0;
    if (q.objects.empty()) {
        add(q, "no_object");
        // Collection flags are still gathered without an object, so the reader can see whether
        // lost scans explain the empty result. no_object already makes it invalid, so the gap is
        // not passed on.
        collection_flags(info, c, 0.0, line_gap, q);
        q.level = quality_level(q.flags, false);
        return q;
    }

    // The counted object: the one holding most of the counted layer's points.
    const CountLayerInfo* layer = nullptr;
    // The pointer refers into the caller's trace. It stays null when there is no trace or no
    // positive counted level, and the layer checks below are then skipped.
    if (in.trace)
        for (const CountLayerInfo& L : in.trace->layers)
            if (L.level == in.trace->counted_level && in.trace->counted_level > 0) layer = &L;
    size_t counted_idx = 0;
    size_t layer_points_measured = 0;
    if (layer) {
        std::vector<size_t> hits(q.objects.size(), 0);
        for (size_t i = 0; i < goods.size(); ++i) {
            // Only points within the counted layer's height window vote for an object. Where
            // rectangles overlap, the first match takes the point, which is the larger object.
            if (heights[i] < layer->height_lo || heights[i] > layer->height_hi) continue;
            for (size_t k = 0; k < q.objects.size(); ++k)
                if (inside(q.objects[k], goods[i])) {
                    ++hits[k];
                    break;
                }
        }
        // Ties, and a layer without any hits, go to the first and therefore largest object. That
        // is also the choice when there is no layer.
        counted_idx =
            static_cast<size_t>(std::max_element(hits.begin(), hits.end()) - hits.begin());
    }
    // This reference stays valid only while q.objects is neither resized nor reordered; nothing
    // below does so.
    QualityObject& obj = q.objects[counted_idx];
    obj.counted = true;
    if (q.objects.size() > 1)
        add(q, "multiple_objects", std::to_string(q.objects.size()) + " objects");
    cut_flags(obj, line_gap, q);

    if (in.count == 0) {
        // Lower edge of level 1's window: a box of 300 with tolerances of 20 and 5 gives 275. A
        // top at 250 means the box is too tall for the object; a top at 290 reaches the level, so
        // the box's base is taken as too large.
        const double level1_lo = box.h - (c.count.base_tolerance + c.count.per_level_tolerance);
        if (obj.top_height < level1_lo)
            add(q, "box_taller_than_object",
                "top " + num_text(obj.top_height, 0) + " mm, box " + num_text(box.h, 0) + " mm");
        else
            add(q, "box_larger_than_object");
    }

    if (layer && box_area > 0) {
        const double b = layer->area / box_area;
        // A layer of 540000 over a box base of 240000 gives 2.25 boxes, 0.25 from the nearest
        // whole number. More boxes than maxPerLayer is flagged even when the number is whole.
        figure(q, "layer_boxes", b);
        if (std::fabs(b - std::round(b)) > QUALITY_LAYER_FRACTION_TOL ||
            b > box.maxPerLayer + QUALITY_LAYER_FRACTION_TOL)
            add(q, "layer_fraction", num_text(b, 2) + " boxes");

        // Footprint of the whole object, measured as the count measures a layer.
        std::vector<CountPoint> obj_pts;
        for (const CountPoint& p : goods)
            if (inside(obj, p)) obj_pts.push_back(p);
        double fp_area = 0.0;
        int w = 0, h = 0;
        // Only the area is used; the image size is requested because the call returns it as well.
        points_to_image(obj_pts, &fp_area, &w, &h, c);
        const double fb = fp_area / box_area;
        figure(q, "footprint_boxes", fb);
        const double tol =
            std::max(QUALITY_FOOTPRINT_TOL_BOXES, QUALITY_FOOTPRINT_TOL_SHARE * box.maxPerLayer);
        // Too small a footprint is suspicious only above level 1, where the layers underneath are
        // expected to be full. A single layer may be partly filled, so only the upper limit
        // applies to it.
        const bool full_below = in.trace->counted_level > 1;
        if (fb > box.maxPerLayer + tol || (full_below && fb < box.maxPerLayer - tol))
            add(q, "footprint_mismatch",
                num_text(fb, 1) + " boxes for maxPerLayer " + std::to_string(box.maxPerLayer));

        // Points the counted layer holds against what its area gives at this rate and speed.
        std::vector<const CountPoint*> meas;
        // Only the leading measured_in_counted entries enter the point figures; the minimum keeps
        // the index inside the list.
        const size_t n_meas = std::min(in.measured_in_counted, counted.size());
        size_t lp = 0;
        for (size_t i = 0; i < n_meas; ++i) {
            const CountPoint& p = counted[i];
            const double ht = height_of(p, c);
            if (!inside(obj, p) || !(ht >= QUALITY_FLOOR_BAND_MM)) continue;
            // Stores addresses into counted, which must not change while meas is in use.
            meas.push_back(&p);
            if (ht >= layer->height_lo && ht <= layer->height_hi) ++lp;
        }
        layer_points_measured = lp;
        const double density = across_density(meas);
        // Area divided by the line gap is the total length scanned across: 240000 at a gap of 10
        // gives 24000 mm, and at 0.2 points per mm about 4800 points. A density of 0 gives 0, and
        // the few_points test is then skipped.
        const double expected = line_gap > 0 ? layer->area / line_gap * density : 0.0;
        figure(q, "layer_points", static_cast<double>(lp));
        figure(q, "layer_points_expected", std::round(expected));
        if (expected > 0 && static_cast<double>(lp) < QUALITY_FEW_POINTS_SHARE * expected)
            add(q, "few_points", std::to_string(lp) + " of about " + num_text(expected, 0));
    }
    if (box.h > 0) height_flags(counted, obj, box, layer, c, z_cell, q);
    (void)layer_points_measured;

    // Uses the measured cloud, not the counted one, because the question is which lines the scans
    // themselves left without points.
    largest_gap = quality_largest_line_gap(measured, obj);
    const bool gap = collection_flags(info, c, largest_gap, line_gap, q);
    q.level = quality_level(q.flags, gap);
    return q;
}

// Provisional verdict during a collection, from counters and elapsed time alone. It fills a
// TaskInfo so that the same collection_flags rules apply as in the final assessment; only the scan
// rate is set in the configuration.
TaskQuality collection_quality(const CollectionSoFar& f) {
    TaskInfo in;
    in.has_times = true;
    in.scan_duration_s = f.collected_ms / 1000.0;
    in.has_losses = true;
    in.losses = f.losses;
    in.lidar_reconnects = f.lidar_reopens;
    if (f.point_cap) in.cap = CollectionCap::max_points;
    AppConfig c;
    c.radar.hz = f.radar_hz;
    TaskQuality q;
    q.assessed = true;
    q.provisional = true;
    // No cloud is looked at: the line-gap rule waits for the analysis.
    const bool gap = collection_flags(in, c, 0.0, 0.0, q);
    q.level = quality_level(q.flags, gap);
    return q;
}

// Assesses a check result. Objects are built from the nearest band instead of from heights above
// the floor, and the cuts and point counts are judged on the band and its slices.
TaskQuality check_quality(const std::vector<CountPoint>& cloud, const DetectTrace& trace,
                          const DetectResult& result, const TaskInfo& info, const AppConfig& c,
                          double profile_speed_mm_s) {
    TaskQuality q;
    q.assessed = true;
    q.z_unit = distance_mode(c) ? "mm" : "ms";
    const double line_gap = quality_line_gap(c, profile_speed_mm_s);
    collection_travel(info, c, cloud, q);
    // The check measures the band of surfaces nearest the lidar: its objects are made of those.
    const double y_lo = trace.y_min - trace.y_shift, y_hi = trace.band_max - trace.y_shift;
    std::vector<CountPoint> band;
    for (const CountPoint& p : cloud)
        if (p.y_mm >= y_lo && p.y_mm <= y_hi) band.push_back(p);
    q.objects = quality_regions(band, {}, QUALITY_CELL_MM, z_cell_for(line_gap),
                                QUALITY_BRIDGE_LINES * line_gap, QUALITY_CHECK_OBJECT_AREA,
                                QUALITY_OBJECT_MIN_POINTS);
    // Returns only after the objects have been found, so they still appear in the output of a
    // failed check.
    if (cloud.empty() || trace.band_points == 0 || !result.valid) {
        add(q, "no_object");
        collection_flags(info, c, 0.0, line_gap, q);
        q.level = quality_level(q.flags, false);
        return q;
    }
    // A band of a few stray points above everything else: its slices are no fill of anything.
    if (q.objects.empty())
        add(q, "few_points",
            "the nearest surface holds only " + std::to_string(band.size()) + " points");
    // The slices are cut at the band's travel ends: judged against the collection's edges.
    if (q.travel_known) {
        const double edge = QUALITY_EDGE_LINES * line_gap;
        q.cut_start = trace.z_min <= q.travel_from + edge;
        q.cut_end = trace.z_max >= q.travel_to - edge;
        if (q.cut_start) add(q, "cut_at_start");
        if (q.cut_end) add(q, "cut_at_end");
    }
    // Points each slice holds against its window's lines times the band's points per line.
    std::unordered_map<double, size_t> band_lines;
    for (const CountPoint& p : band) ++band_lines[p.z_val];
    std::vector<size_t> per_line;
    for (const auto& [z, n] : band_lines) per_line.push_back(n);
    double median_per_line = 0.0;
    if (!per_line.empty()) {
        // The median keeps a few very full or nearly empty lines from distorting the expected
        // number of points.
        std::nth_element(per_line.begin(),
                         per_line.begin() + static_cast<long>(per_line.size() / 2), per_line.end());
        median_per_line = static_cast<double>(per_line[per_line.size() / 2]);
    }
    for (const SliceInfo* s : {&trace.start, &trace.end}) {
        if (!s->present) continue;
        size_t lines = 0;
        for (const auto& [z, n] : band_lines)
            if (z >= s->z_from && z <= s->z_to) ++lines;
        const double window_lines = line_gap > 0 ? (s->z_to - s->z_from) / line_gap + 1.0 : 1.0;
        const double expected = window_lines * median_per_line;
        const bool first = s == &trace.start;
        figure(q, first ? "start_slice_points" : "end_slice_points",
               static_cast<double>(s->points));
        figure(q, first ? "start_slice_points_expected" : "end_slice_points_expected",
               std::round(expected));
        // Few distinct lines are flagged even if they hold many points. As add() keeps the first
        // detail, the start slice is the one named when both are short.
        if (lines < QUALITY_SLICE_MIN_LINES ||
            static_cast<double>(s->points) < QUALITY_FEW_POINTS_SHARE * expected)
            add(q, "few_points",
                std::string(first ? "start" : "end") + " slice holds " + std::to_string(s->points) +
                    " points");
    }
    QualityObject whole;
    // The first object is the largest. Gaps are looked for only within its rectangle, so the empty
    // stretch between two separate objects is not taken for lost lines.
    if (!q.objects.empty()) whole = q.objects.front();
    const bool gap = collection_flags(
        info, c, q.objects.empty() ? 0.0 : quality_largest_line_gap(band, whole), line_gap, q);
    q.level = quality_level(q.flags, gap);
    return q;
}

// One line for the log, codes only and ending in a newline, with "none" when there are no flags.
std::string quality_log_line(const TaskQuality& q) {
    std::string s = "[quality] level=" + q.level + " flags=";
    const std::vector<std::string> codes = q.codes();
    if (codes.empty()) s += "none";
    for (size_t i = 0; i < codes.size(); ++i) s += (i ? "," : "") + codes[i];
    return s + "\n";
}

// Returns an empty string when there is nothing to report: not assessed, or level OK. Unlike the
// log line it carries the full messages and ends without a newline.
std::string quality_console_line(const std::string& tag, const TaskQuality& q) {
    if (!q.assessed || q.level == QUALITY_OK) return "";
    std::string s =
        text(q.level == QUALITY_INVALID ? Text::quality_invalid : Text::quality_doubtful,
             {{"tag", tag}, {"level", q.level}});
    const bool en = console_language() == Language::en;
    for (const QualityFlag& f : q.flags) s += "; " + (en ? f.message : f.message_zh);
    return s;
}

// Builds the JSON by hand, so key order is fixed and each list handles its own commas. Messages
// are the English ones whatever the console's language, and travel is null when the edges are
// unknown.
std::string quality_json(const TaskQuality& q) {
    auto n = [](double v) { return json_number(v); };
    std::string s = "{\"level\":" + json_quote(q.level) + ",\"flags\":[";
    for (size_t i = 0; i < q.flags.size(); ++i)
        s += std::string(i ? "," : "") + "{\"code\":" + json_quote(q.flags[i].code) +
             ",\"message\":" + json_quote(q.flags[i].message) + "}";
    s += "],\"z_unit\":" + json_quote(q.z_unit) + ",\"travel\":";
    s += q.travel_known ? "{\"from\":" + n(q.travel_from) + ",\"to\":" + n(q.travel_to) + "}"
                        : std::string("null");
    s += ",\"objects\":[";
    for (size_t i = 0; i < q.objects.size(); ++i) {
        const QualityObject& o = q.objects[i];
        s += std::string(i ? "," : "") + "{\"x_min\":" + n(o.x_min) + ",\"x_max\":" + n(o.x_max) +
             ",\"z_min\":" + n(o.z_min) + ",\"z_max\":" + n(o.z_max) +
             ",\"area_mm2\":" + n(std::round(o.area)) + ",\"points\":" + std::to_string(o.points) +
             ",\"top_height\":" + n(std::round(o.top_height * 10.0) / 10.0) +
             ",\"counted\":" + (o.counted ? "true" : "false") + "}";
    }
    s += std::string("],\"cut\":{\"start\":") + (q.cut_start ? "true" : "false") +
         ",\"end\":" + (q.cut_end ? "true" : "false") + "},\"not_assessed\":[";
    for (size_t i = 0; i < q.not_assessed.size(); ++i)
        s += std::string(i ? "," : "") + json_quote(q.not_assessed[i]);
    s += "],\"figures\":{";
    // Figures are rounded to three decimals: 0.12345 becomes 0.123.
    for (size_t i = 0; i < q.figures.size(); ++i)
        s += std::string(i ? "," : "") + json_quote(q.figures[i].first) + ":" +
             n(std::round(q.figures[i].second * 1000.0) / 1000.0);
    // empty_levels is a member of the figures object, so it needs a leading comma only when a
    // figure precedes it.
    s += std::string(q.figures.empty() ? "" : ",") + "\"empty_levels\":[";
    for (size_t i = 0; i < q.empty_levels.size(); ++i)
        s += std::string(i ? "," : "") + std::to_string(q.empty_levels[i]);
    s += "]}}";
    return s;
}

// A fragment, not a complete object: the leading comma means it has to follow at least one member
// of an open JSON object, which the caller closes. It carries codes without messages.
std::string quality_reply_fields(const TaskQuality& q) {
    std::string s = ",\"quality\":" + json_quote(q.level) + ",\"flags\":[";
    const std::vector<std::string> codes = q.codes();
    for (size_t i = 0; i < codes.size(); ++i) s += std::string(i ? "," : "") + json_quote(codes[i]);
    return s + "]";
}
