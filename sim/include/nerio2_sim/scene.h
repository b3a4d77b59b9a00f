// Scene engine: objects riding a conveyor through the scan plane, ray cast into scans, with
// known ground truth. No network; used by the simulator and directly by analysis tests and
// benchmarks.
//
// Geometry, as the application sees it: the sensor sits at the origin of the scan plane; x runs
// across the conveyor, y downwards (depth below the sensor). Beam angle 0 points up (-y), 9000
// towards +x, 18000 straight down (+y), 27000 towards -x. Distances are in device units of 2 mm;
// a beam that hits nothing within range reads 0. The floor lies `floor_mm` below the sensor.
//
// Travel: the conveyor has moved `travel_mm(t)` millimetres at scene time t (ms). An object with
// travel range [t0, t1) is in the scan plane while t0 <= travelled < t1, so in a collected cloud
// whose z is the travelled distance it occupies z from t0 to t1. Scene time 0 is the moment the
// stream starts.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace nerio2sim {

// Axis-aligned box standing on the floor. `h_end` differs from `h` for a ramp: the top height
// changes linearly from `h` at t0 to `h_end` at t1.
struct Box {
    double x0 = 0, x1 = 0;  // across, mm
    double t0 = 0, t1 = 0;  // along travel, mm
    double h = 0;           // height above the floor, mm
    double h_end = -1;      // < 0: same as h
    double height_at(double travel) const;
};

// Conveyor motion: constant speed, or a piecewise-linear table of (time ms, travelled mm).
struct Motion {
    double speed_mm_s = 200.0;
    std::vector<std::pair<double, double>> profile;  // used when it has 2 rows or more
    // Travelled distance at scene time `t_ms`; outside the table the end segments continue.
    double travel_mm(double t_ms) const;
};

// Stack generator: `cols` boxes across (box width `w` along x) by `rows` along travel (box
// length `l`), `full_layers` complete layers and `top_boxes` more in the layer above, filled
// row by row starting at the leading row.
struct StackSpec {
    double l = 400, w = 300, h = 250;
    int cols = 4, rows = 2, full_layers = 3, top_boxes = 5;
    double x_center = 0;
    double t_start = 600;  // travel position of the leading edge
};

struct StackTruth {
    double l = 0, w = 0, h = 0;
    int per_layer = 0;  // boxes in a full layer (maxPerLayer of a count request)
    int full_layers = 0;
    int top_layer_boxes = 0;  // boxes in the partial top layer (0: the top layer is full)
    int layers = 0;           // layers with at least one box
    int expected_count = 0;
    double top_height_mm = 0;          // height of the highest box top above the floor
    double x0 = 0, x1 = 0;             // footprint across
    double t0 = 0, t1 = 0;             // footprint along travel
    std::vector<int> boxes_per_layer;  // bottom layer first
};

// Fractions of the first and last `window_mm` of the highest surface covered by boxes, relative
// to the x extent of the boxes that make up that surface (the "check" ground truth).
struct CheckTruth {
    double window_mm = 50;
    double start_fraction = 0, end_fraction = 0;
    double x0 = 0, x1 = 0, t0 = 0, t1 = 0;  // extent of the highest surface
    double top_height_mm = 0;
};

// Measurement effects; every one is off by default.
struct Effects {
    double noise_mm = 0;        // Gaussian range noise, standard deviation
    double loss_prob = 0;       // probability that a lost-scan burst starts at a scan
    int loss_burst = 1;         // scans lost per burst
    double smear_prob = 0;      // probability of a mixed-pixel point at a depth edge
    double smear_edge_mm = 50;  // depth step that counts as an edge
    double near_prob = 0;       // probability of a weak near return per beam
    bool reflective = false;    // highly reflective strip across [strip_x0, strip_x1]
    double strip_x0 = 0, strip_x1 = 0;
};

struct Scene {
    std::string name = "custom";
    std::string kind =
        "custom";  // "floor", "stack", "ramp", "check" or "custom": which truth applies
    std::string description;
    double floor_mm = 1600;
    double max_range_mm = 30000;
    Motion motion;
    std::vector<Box> boxes;
    Effects effects;
    std::optional<StackSpec> stack;  // the stack that produced some of the boxes, if any
    double loop_ms = 0;              // > 0: the scene repeats with this period
    double clock_offset_ms = 0;      // added to the stream time before the motion is applied
    // Scene time (ms) of the scan taken `stream_ms` after the stream started.
    double scene_time(double stream_ms) const;
};

// Adds the stack's boxes (one column per occupied cell, standing on the floor) to the scene
// and records its description.
void add_stack(Scene& scene, const StackSpec& stack);
StackTruth stack_truth(const StackSpec& stack);
// Ground truth of a check scene: computed from the boxes whose top lies within `band_mm` of the
// highest top.
CheckTruth check_truth(const Scene& scene, double window_mm = 50, double band_mm = 80);

// Preset scenes by name: "empty", "full-stack", "partial-stack" (the default), "ramp", "check".
std::vector<std::string> preset_names();
std::string default_preset();
std::optional<Scene> preset(const std::string& name);
// Reads a scene file (JSON; the keys are listed in sim/README.md); false with a reason.
bool load_scene_file(const std::string& path, Scene& out, std::string& err);
bool parse_scene_json(const std::string& text, Scene& out, std::string& err);
// Preset name or scene file path.
bool resolve_scene(const std::string& name_or_path, Scene& out, std::string& err);
// Ground truth as "key=value" lines.
std::string truth_text(const Scene& scene);

// Beam layout of one scan: start_angle + k * resolution for k < count().
struct ScanGeometry {
    uint16_t start_angle = 9000;
    uint16_t end_angle = 27000;
    uint16_t resolution = 8;
    size_t count() const;
    bool valid() const;
};

// One produced scan.
struct SimScan {
    double time_ms = 0;    // stream time of the scan
    double travel_mm = 0;  // conveyor position
    uint16_t start_angle = 0, resolution = 0;
    std::vector<uint16_t> distance, intensity;
};

// Ray caster with its own random source; deterministic for a given seed.
class ScanEngine {
  public:
    ScanEngine(Scene scene, ScanGeometry geometry, uint64_t seed);
    void set_geometry(const ScanGeometry& g);
    const ScanGeometry& geometry() const { return geo_; }
    const Scene& scene() const { return scene_; }
    // Exact ray cast at a conveyor position: no effects.
    void cast(double travel_mm, std::vector<uint16_t>& distance,
              std::vector<uint16_t>& intensity) const;
    // Ray cast with the scene's measurement effects (noise, smear, near returns).
    void scan(double travel_mm, std::vector<uint16_t>& distance, std::vector<uint16_t>& intensity);
    // Whether the next scan is lost (advances the loss process).
    bool next_scan_lost();
    // Range in mm of the nearest hit along one beam, 0 when none (exposed for tests).
    double beam_range_mm(double travel_mm, double angle_centideg) const;

  private:
    struct Rect {
        double x0, x1, ytop;
    };
    void section(double travel_mm, std::vector<Rect>& out) const;
    double hit(const std::vector<Rect>& rects, double dx, double dy, bool* floor_hit,
               int* surface) const;

    Scene scene_;
    ScanGeometry geo_;
    std::vector<double> dx_, dy_;
    std::mt19937_64 rng_;
    int lost_left_ = 0;
    mutable std::vector<Rect> rects_;
    mutable std::vector<int> surface_;  // what each beam of the last cast hit: 0 floor, -1 none
};

struct CollectOptions {
    double duration_s = 6;
    double hz = 50;
    double start_ms = 0;    // stream time of the first scan
    double speed_mm_s = 0;  // > 0 replaces the scene's motion by this constant speed
    ScanGeometry geometry;
    uint64_t seed = 1;
};
// The scans of one collection, lost scans left out, in order.
std::vector<SimScan> collect_scans(const Scene& scene, const CollectOptions& opt);

}  // namespace nerio2sim
