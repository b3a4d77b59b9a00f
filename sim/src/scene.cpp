/*
 * Models boxes on a conveyor and computes both their ground truth and the scans a fan of beams
 * from the origin would measure. Stream time becomes scene time, then travel; ScanEngine cuts the
 * boxes at that travel into rectangles, finds the nearest hit per beam and adds the random effects
 * last. The truth functions work from the boxes or the stack description, without casting beams.
 * An engine keeps one random generator for losses and effects, so for a given seed the order of
 * calls to next_scan_lost and scan shapes the result.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "nerio2_sim/scene.h"

namespace nerio2sim {

namespace {
constexpr double PI = 3.141592653589793;
// The two reflectivities are the intensity at a range of 1000 mm; base_intensity scales them with
// distance.
constexpr double FLOOR_REFLECTIVITY = 180;
constexpr double BOX_REFLECTIVITY = 260;
}  // namespace

// Runs linearly from h at t0 to h_end at t1 and stays at the end values outside. A negative h_end
// means constant height. The preset ramp, 1500 to 100 mm over 1400 mm, is 800 mm high at travel
// 700.
double Box::height_at(double travel) const {
    if (h_end < 0 || t1 <= t0) return h;
    const double u = std::clamp((travel - t0) / (t1 - t0), 0.0, 1.0);
    return h + (h_end - h) * u;
}

// `t` is in ms. With fewer than two profile points the speed applies: 200 mm/s for 50 ms gives 10
// mm. Otherwise travel is interpolated between the points, whose times must ascend, and the first
// and last segments are extended beyond the ends. The ramp preset gives 150 mm at 1000 ms and 1800
// mm at 9000 ms.
double Motion::travel_mm(double t) const {
    const size_t n = profile.size();
    if (n < 2) return speed_mm_s * t / 1000.0;
    auto seg = [&](size_t i) {
        const auto& a = profile[i];
        const auto& b = profile[i + 1];
        const double dt = b.first - a.first;
        // Two points with the same time would divide by zero; such a segment counts as flat.
        const double slope = dt > 0 ? (b.second - a.second) / dt : 0;
        return a.second + (t - a.first) * slope;
    };
    if (t <= profile.front().first) return seg(0);
    for (size_t i = 0; i + 1 < n; ++i) {
        if (t <= profile[i + 1].first) return seg(i);
    }
    return seg(n - 2);
}

double Scene::scene_time(double stream_ms) const {
    double t = stream_ms + clock_offset_ms;
    if (loop_ms > 0) {
        // The offset is added before wrapping. fmod keeps the sign of its argument, so a negative
        // time needs one more loop: -300 with a loop of 1000 becomes 700.
        t = std::fmod(t, loop_ms);
        if (t < 0) t += loop_ms;
    }
    return t;
}

// Adds one solid per column of the stack, not one per carton. With 3 full layers of 8 and 5 boxes
// on top, columns 0 to 4 are four boxes high and columns 5 to 7 three.
void add_stack(Scene& scene, const StackSpec& s) {
    const int per_layer = s.cols * s.rows;
    const int top = std::clamp(s.top_boxes, 0, per_layer);
    const double left = s.x_center - s.cols * s.w / 2.0;
    for (int r = 0; r < s.rows; ++r) {
        for (int c = 0; c < s.cols; ++c) {
            // Columns are numbered across first, then along travel, so the boxes of a partial top
            // layer fill the leading row before the next.
            const int cell = r * s.cols + c;
            const int count = s.full_layers + (cell < top ? 1 : 0);
            if (count <= 0) continue;
            Box b;
            b.x0 = left + c * s.w;
            b.x1 = b.x0 + s.w;
            b.t0 = s.t_start + r * s.l;
            b.t1 = b.t0 + s.l;
            b.h = count * s.h;
            scene.boxes.push_back(b);
        }
    }
    // The description is kept because truth_text derives the box counts from it; the merged
    // columns no longer show them.
    scene.stack = s;
}

StackTruth stack_truth(const StackSpec& s) {
    StackTruth t;
    t.l = s.l;
    t.w = s.w;
    t.h = s.h;
    t.per_layer = s.cols * s.rows;
    t.full_layers = std::max(0, s.full_layers);
    t.top_layer_boxes = std::clamp(s.top_boxes, 0, t.per_layer);
    // A complete top layer is counted as a full one: 3 full layers and 8 of 8 on top become 4 and
    // 0. That way a stack has the same truth however it was described.
    if (t.top_layer_boxes == t.per_layer) {
        ++t.full_layers;
        t.top_layer_boxes = 0;
    }
    // For 3 full layers of 8 and 5 on top this gives 4 layers, 29 boxes and, at 250 mm each, a
    // height of 1000 mm. The list per layer runs from the bottom up: 8, 8, 8, 5.
    t.layers = t.full_layers + (t.top_layer_boxes > 0 ? 1 : 0);
    t.expected_count = t.full_layers * t.per_layer + t.top_layer_boxes;
    t.top_height_mm = t.layers * s.h;
    t.boxes_per_layer.assign(t.full_layers, t.per_layer);
    if (t.top_layer_boxes > 0) t.boxes_per_layer.push_back(t.top_layer_boxes);
    t.x0 = s.x_center - s.cols * s.w / 2.0;
    t.x1 = t.x0 + s.cols * s.w;
    t.t0 = s.t_start;
    t.t1 = s.t_start + s.rows * s.l;
    return t;
}

// Area of the union of rectangles clipped to [wx0, wx1] x [wt0, wt1].
static double union_area(const std::vector<Box>& boxes, double wt0, double wt1) {
    // The box edges cut the plane into a grid whose cells lie wholly inside or outside each box,
    // so testing a cell's midpoint is enough.
    std::vector<double> xs, ts;
    for (const auto& b : boxes) {
        xs.push_back(b.x0);
        xs.push_back(b.x1);
        // Clamping is what clips to the travel window: parts outside it collapse into cells of
        // zero area.
        ts.push_back(std::clamp(b.t0, wt0, wt1));
        ts.push_back(std::clamp(b.t1, wt0, wt1));
    }
    std::sort(xs.begin(), xs.end());
    std::sort(ts.begin(), ts.end());
    double area = 0;
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
        for (size_t j = 0; j + 1 < ts.size(); ++j) {
            const double cx = (xs[i] + xs[i + 1]) / 2, ct = (ts[j] + ts[j + 1]) / 2;
            for (const auto& b : boxes) {
                if (cx >= b.x0 && cx < b.x1 && ct >= b.t0 && ct < b.t1) {
                    area += (xs[i + 1] - xs[i]) * (ts[j + 1] - ts[j]);
                    // A cell covered by several boxes must count once.
                    break;
                }
            }
        }
    }
    return area;
}

// Tells how much of the top surface's outline is covered in the first and last window_mm of
// travel. For the preset "check" and a window of 100 mm the start gives 1 and the end 0.5, as only
// half the width reaches that far. A scene without boxes returns with the remaining fields at
// their defaults.
CheckTruth check_truth(const Scene& scene, double window_mm, double band_mm) {
    CheckTruth t;
    t.window_mm = window_mm;
    if (scene.boxes.empty()) return t;
    double top = 0;
    for (const auto& b : scene.boxes) top = std::max(top, std::max(b.h, b.h_end));
    std::vector<Box> band;
    for (const auto& b : scene.boxes) {
        // Only boxes within band_mm of the highest one form the top. A negative h_end loses to h
        // in the maximum, so it needs no special case.
        if (std::max(b.h, b.h_end) >= top - band_mm) band.push_back(b);
    }
    t.top_height_mm = top;
    t.x0 = t.t0 = std::numeric_limits<double>::max();
    t.x1 = t.t1 = std::numeric_limits<double>::lowest();
    for (const auto& b : band) {
        t.x0 = std::min(t.x0, b.x0);
        t.x1 = std::max(t.x1, b.x1);
        t.t0 = std::min(t.t0, b.t0);
        t.t1 = std::max(t.t1, b.t1);
    }
    // A top shorter than the window is measured over its whole length.
    const double w = std::min(window_mm, t.t1 - t.t0);
    const double full = (t.x1 - t.x0) * w;
    // Avoids a division by zero for a top without area; the extents are already set then, the
    // fractions are not.
    if (full <= 0) return t;
    t.start_fraction = union_area(band, t.t0, t.t0 + w) / full;
    t.end_fraction = union_area(band, t.t1 - w, t.t1) / full;
    return t;
}

std::vector<std::string> preset_names() {
    return {"empty", "full-stack", "partial-stack", "ramp", "check"};
}

std::string default_preset() {
    return "partial-stack";
}

std::optional<Scene> preset(const std::string& name) {
    Scene s;
    s.name = name;
    s.motion.speed_mm_s = 200;  // the application's default uniform speed, 20 cm/s
    if (name == "empty") {
        s.kind = "floor";
        s.description = "empty conveyor, floor 1600 mm below the sensor";
        return s;
    }
    if (name == "full-stack" || name == "partial-stack") {
        s.kind = "stack";
        // partial-stack uses the defaults of StackSpec as they are, so changing those changes this
        // preset, while the numbers in its description are plain text and have to follow by hand.
        StackSpec st;  // 400 x 300 x 250 mm boxes, 4 across, 2 along travel
        if (name == "full-stack") {
            st.full_layers = 4;
            st.top_boxes = 0;
            s.description = "stack of 4 full layers of 8 boxes (400x300x250 mm), 32 boxes";
        } else {
            s.description =
                "stack of 3 full layers of 8 boxes and 5 boxes on top (400x300x250 mm), 29 boxes";
        }
        add_stack(s, st);
        return s;
    }
    if (name == "ramp") {
        s.kind = "ramp";
        s.description =
            "ramp for speed calibration: top depth is 100 mm plus the travelled distance, "
            "variable speed";
        // Pairs of time in ms and travel in mm; the speed goes from 150 to 100, 200 and 300 mm/s.
        s.motion.profile = {{0, 0}, {2000, 300}, {4000, 500}, {6000, 900}, {8000, 1500}};
        Box b;
        b.x0 = -400;
        b.x1 = 400;
        b.t0 = 0;
        b.t1 = 1400;
        b.h = 1500;
        // The top falls by 1 mm per mm of travel, which makes depth equal 100 mm plus travel over
        // a floor at 1600 mm: 1600 - 1500 = 100 at the start and 600 at travel 500.
        b.h_end = 100;
        s.boxes.push_back(b);
        return s;
    }
    if (name == "check") {
        s.kind = "check";
        s.description =
            "check box 1000 mm wide, 1100 mm high; its last 100 mm cover only the -x half";
        s.boxes.push_back(Box{-500, 500, 600, 1200, 1100, -1});
        s.boxes.push_back(Box{-500, 0, 1200, 1300, 1100, -1});
        return s;
    }
    return std::nullopt;
}

// Presets win over files. A file that is called "ramp" can still be reached as "./ramp".
bool resolve_scene(const std::string& name_or_path, Scene& out, std::string& err) {
    if (auto p = preset(name_or_path)) {
        out = *p;
        return true;
    }
    return load_scene_file(name_or_path, out, err);
}

static std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string truth_text(const Scene& s) {
    std::string o;
    auto line = [&](const std::string& k, const std::string& v) { o += k + "=" + v + "\n"; };
    line("scene", s.name);
    line("kind", s.kind);
    line("floor_mm", num(s.floor_mm));
    // Uses the same limit of two points as Motion::travel_mm, so the line printed is the motion
    // that really applies.
    if (s.motion.profile.size() >= 2) {
        std::string p;
        for (const auto& r : s.motion.profile) {
            p += (p.empty() ? "" : ";") + num(r.first) + ":" + num(r.second);
        }
        line("motion_profile_ms_mm", p);
    } else {
        line("speed_mm_s", num(s.motion.speed_mm_s));
    }
    // Solids of the scene: a stack column of several boxes is one of them.
    line("scene_objects", std::to_string(s.boxes.size()));
    if (s.stack) {
        const StackTruth t = stack_truth(*s.stack);
        line("box_l_mm", num(t.l));
        line("box_w_mm", num(t.w));
        line("box_h_mm", num(t.h));
        line("boxes_per_full_layer", std::to_string(t.per_layer));
        line("full_layers", std::to_string(t.full_layers));
        line("top_layer_boxes", std::to_string(t.top_layer_boxes));
        line("layers", std::to_string(t.layers));
        std::string bpl;
        for (int n : t.boxes_per_layer) bpl += (bpl.empty() ? "" : ",") + std::to_string(n);
        line("boxes_per_layer", bpl);
        line("total_boxes", std::to_string(t.expected_count));
        line("expected_count", std::to_string(t.expected_count));
        line("top_height_mm", num(t.top_height_mm));
        line("stack_x_mm", num(t.x0) + "," + num(t.x1));
        line("stack_travel_mm", num(t.t0) + "," + num(t.t1));
    } else if (s.kind == "ramp" && !s.boxes.empty()) {
        const Box& b = s.boxes.front();
        line("ramp_x_mm", num(b.x0) + "," + num(b.x1));
        line("ramp_travel_mm", num(b.t0) + "," + num(b.t1));
        line("ramp_height_mm", num(b.h) + "," + num(b.h_end < 0 ? b.h : b.h_end));
    } else if (!s.boxes.empty()) {
        const CheckTruth t = check_truth(s);
        char buf[32];
        line("check_window_mm", num(t.window_mm));
        std::snprintf(buf, sizeof buf, "%.4f", t.start_fraction);
        line("check_start_fraction", buf);
        std::snprintf(buf, sizeof buf, "%.4f", t.end_fraction);
        line("check_end_fraction", buf);
        line("check_top_height_mm", num(t.top_height_mm));
        line("check_x_mm", num(t.x0) + "," + num(t.x1));
        line("check_travel_mm", num(t.t0) + "," + num(t.t1));
    }
    return o;
}

// The end angle itself gets no beam: 9000 to 27000 in steps of 8 makes 2250 beams, the last at
// 26992. An invalid geometry has none, which also avoids dividing by a zero resolution.
size_t ScanGeometry::count() const {
    return valid() ? static_cast<size_t>((end_angle - start_angle) / resolution) : 0;
}

bool ScanGeometry::valid() const {
    return resolution > 0 && start_angle < end_angle && end_angle <= 36000;
}

ScanEngine::ScanEngine(Scene scene, ScanGeometry geometry, uint64_t seed)
    : scene_(std::move(scene)), rng_(seed) {
    set_geometry(geometry);
}

// Computes the beam directions once per geometry, as each scan reuses them. y points down: 18000
// looks straight at the floor, 9000 towards +x and 27000 towards -x.
void ScanEngine::set_geometry(const ScanGeometry& g) {
    geo_ = g;
    const size_t n = g.count();
    dx_.resize(n);
    dy_.resize(n);
    for (size_t k = 0; k < n; ++k) {
        const double a = (g.start_angle + static_cast<double>(k) * g.resolution) / 100.0 * PI / 180;
        dx_[k] = std::sin(a);
        dy_[k] = -std::cos(a);
    }
}

void ScanEngine::section(double travel, std::vector<Rect>& out) const {
    out.clear();
    for (const auto& b : scene_.boxes) {
        // The far edge is excluded, so where one box ends and the next begins only the second is
        // cut.
        if (travel < b.t0 || travel >= b.t1) continue;
        const double h = b.height_at(travel);
        if (h <= 0) continue;
        // y is measured down from the sensor, so a box 1100 mm high over a floor at 1600 has its
        // top at 500.
        out.push_back(Rect{b.x0, b.x1, scene_.floor_mm - h});
    }
}

// Narrows the beam parameter range [tmin, tmax] to where the beam from the origin lies between
// lo and hi along one axis (d: the beam's component on it); false when it never does.
static bool clip_to_slab(double lo, double hi, double d, double& tmin, double& tmax) {
    // A beam parallel to the slab is either inside it all the way, when the origin is, or never;
    // dividing would fail here.
    if (std::fabs(d) < 1e-12) return !(lo > 0 || hi < 0);
    double a = lo / d, b = hi / d;
    if (a > b) std::swap(a, b);
    tmin = std::max(tmin, a);
    tmax = std::min(tmax, b);
    // The range may be empty by now; hit() checks that after both axes are clipped.
    return true;
}

// Nearest hit of a beam from the origin: the floor line and the box sections. Returns the
// range in mm (infinity when none) and whether the nearest hit is the floor.
double ScanEngine::hit(const std::vector<Rect>& rects, double dx, double dy, bool* floor_hit,
                       int* surface) const {
    constexpr double INF = std::numeric_limits<double>::infinity();
    double best = INF;
    bool on_floor = false;
    int id = -1;
    // Only beams that point downwards reach the floor. Directions have length 1, so the beam
    // parameter is the range in mm: dy = 0.5 meets a floor at 1600 mm after 3200.
    if (dy > 1e-12) {
        best = scene_.floor_mm / dy;
        on_floor = true;
        id = 0;
    }
    for (size_t n = 0; n < rects.size(); ++n) {
        const Rect& r = rects[n];
        double tmin = 0, tmax = INF;
        if (!clip_to_slab(r.x0, r.x1, dx, tmin, tmax)) continue;
        if (!clip_to_slab(r.ytop, scene_.floor_mm, dy, tmin, tmax)) continue;
        // A range starting at 0 means the origin is inside the box, which gives no hit. On a tie
        // the earlier surface stays.
        if (tmin <= tmax && tmin > 0 && tmin < best) {
            best = tmin;
            on_floor = false;
            // Surface numbers are 0 for the floor, index + 1 for a box section and -1 for no hit;
            // scan() compares them between neighbouring beams.
            id = static_cast<int>(n) + 1;
        }
    }
    *floor_hit = on_floor;
    if (surface) *surface = id;
    return best;
}

// The exact range of one beam at any angle, without the rounding to units or the effects of a
// scan. 0 means no return.
double ScanEngine::beam_range_mm(double travel, double angle_centideg) const {
    std::vector<Rect> rects;
    section(travel, rects);
    const double a = angle_centideg / 100.0 * PI / 180;
    bool floor_hit = false;
    const double r = hit(rects, std::sin(a), -std::cos(a), &floor_hit, nullptr);
    return (std::isinf(r) || r > scene_.max_range_mm) ? 0 : r;
}

// Distances are sent in units of 2 mm, where 0 means no return. 1601 mm becomes 801; a range that
// does not fit into 16 bits becomes 0.
static uint16_t to_units(double range_mm) {
    const double u = std::round(range_mm / 2.0);
    return (u <= 0 || u > 65535) ? 0 : static_cast<uint16_t>(u);
}

static uint16_t base_intensity(double range_mm, bool floor_hit) {
    const double refl = floor_hit ? FLOOR_REFLECTIVITY : BOX_REFLECTIVITY;
    // Falls with the square root of range: a box gives 260 at 1000 mm and 130 at 4000. Below 500
    // mm it stays level at 367.
    return static_cast<uint16_t>(refl * std::sqrt(1000.0 / std::max(range_mm, 500.0)));
}

// Fills the scan before any random effect. It overwrites the members rects_ and surface_ although
// it is const, so threads must not share an engine without a lock.
void ScanEngine::cast(double travel, std::vector<uint16_t>& distance,
                      std::vector<uint16_t>& intensity) const {
    section(travel, rects_);
    const size_t n = dx_.size();
    distance.resize(n);
    intensity.resize(n);
    surface_.resize(n);
    const auto& fx = scene_.effects;
    for (size_t k = 0; k < n; ++k) {
        bool floor_hit = false;
        const double r = hit(rects_, dx_[k], dy_[k], &floor_hit, &surface_[k]);
        if (std::isinf(r) || r > scene_.max_range_mm) {
            distance[k] = 0;
            intensity[k] = 0;
            continue;
        }
        const double x = r * dx_[k];
        distance[k] = to_units(r);
        intensity[k] = base_intensity(r, floor_hit);
        // A marker that scan() replaces by a random value. Base intensities end at 367, so no
        // other point can carry it.
        if (fx.reflective && x >= fx.strip_x0 && x <= fx.strip_x1) intensity[k] = 1950;
        if (distance[k] == 0) intensity[k] = 0;
    }
}

// Effects build on each other in this order, with near returns last because they replace whatever
// the beam saw. An effect that is off draws no random numbers, so turning one on shifts the draws
// of those after it.
void ScanEngine::scan(double travel, std::vector<uint16_t>& distance,
                      std::vector<uint16_t>& intensity) {
    cast(travel, distance, intensity);
    const auto& fx = scene_.effects;
    const size_t n = distance.size();
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    if (fx.noise_mm > 0) {
        std::normal_distribution<double> noise(0.0, fx.noise_mm);
        for (size_t k = 0; k < n; ++k) {
            if (distance[k] == 0) continue;
            // The lower limit of 1 keeps noise from turning a measured point into the "no return"
            // value 0.
            distance[k] = std::max<uint16_t>(1, to_units(distance[k] * 2.0 + noise(rng_)));
        }
    }
    if (fx.reflective) {
        for (size_t k = 0; k < n; ++k) {
            // Gives 1900 to 1998.
            if (intensity[k] == 1950) intensity[k] = static_cast<uint16_t>(1900 + uni(rng_) * 99);
        }
    }
    if (fx.smear_prob > 0 && n > 1) {
        // Edges are looked for in a copy; otherwise a point just moved could pass for a new edge
        // to its other neighbour.
        const std::vector<uint16_t> orig = distance;
        const double edge_units = fx.smear_edge_mm / 2.0;
        for (size_t k = 0; k + 1 < n; ++k) {
            const uint16_t a = orig[k], b = orig[k + 1];
            // Mixed pixels only where the beam footprint straddles two surfaces.
            if (a == 0 || b == 0 || surface_[k] == surface_[k + 1] ||
                std::abs(int(a) - int(b)) <= edge_units) {
                continue;
            }
            if (uni(rng_) >= fx.smear_prob) continue;
            // The farther point is pulled 20 to 80 percent of the way out from the nearer one:
            // between 500 and 700 units it lands from 540 to 659.
            const size_t far = a > b ? k : k + 1;
            const double near = std::min(a, b), farv = std::max(a, b);
            distance[far] = static_cast<uint16_t>(near + (0.2 + 0.6 * uni(rng_)) * (farv - near));
        }
    }
    if (fx.near_prob > 0) {
        for (size_t k = 0; k < n; ++k) {
            if (uni(rng_) >= fx.near_prob) continue;
            // A range from 150 to just under 900 mm, in units of 2 mm. Beams without a return can
            // get one here too.
            distance[k] = static_cast<uint16_t>((150 + 750 * uni(rng_)) / 2.0);
            intensity[k] = static_cast<uint16_t>(2 + 10 * uni(rng_));
        }
    }
}

// Call once per scan, before scan(), since it counts down a running burst. Nothing is drawn while
// the burst lasts.
bool ScanEngine::next_scan_lost() {
    if (lost_left_ > 0) {
        --lost_left_;
        return true;
    }
    const auto& fx = scene_.effects;
    if (fx.loss_prob <= 0) return false;
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    if (uni(rng_) >= fx.loss_prob) return false;
    // The current scan is the first of the burst: with a burst of 3, two more follow.
    lost_left_ = std::max(1, fx.loss_burst) - 1;
    return true;
}

std::vector<SimScan> collect_scans(const Scene& scene, const CollectOptions& opt) {
    Scene s = scene;
    if (opt.speed_mm_s > 0) {
        s.motion.profile.clear();
        s.motion.speed_mm_s = opt.speed_mm_s;
    }
    ScanEngine engine(s, opt.geometry, opt.seed);
    std::vector<SimScan> out;
    if (opt.hz <= 0) return out;
    const auto total = static_cast<size_t>(opt.duration_s * opt.hz);
    out.reserve(total);
    for (size_t k = 0; k < total; ++k) {
        // Time comes from the index instead of being summed up, so rounding does not accumulate
        // and a lost scan leaves a gap in the times.
        const double t = opt.start_ms + k * 1000.0 / opt.hz;
        if (engine.next_scan_lost()) continue;
        SimScan sc;
        sc.time_ms = t;
        // The scan keeps its stream time, while travel is taken at the scene time, with offset and
        // loop applied.
        sc.travel_mm = s.motion.travel_mm(s.scene_time(t));
        sc.start_angle = opt.geometry.start_angle;
        sc.resolution = opt.geometry.resolution;
        engine.scan(sc.travel_mm, sc.distance, sc.intensity);
        out.push_back(std::move(sc));
    }
    return out;
}

}  // namespace nerio2sim
