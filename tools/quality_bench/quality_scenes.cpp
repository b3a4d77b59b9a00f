/*
 * Generates simulated belt scenes with known truth, replays each as a stream of lidar packets, and
 * scores the service's answers. make_scenes runs the family methods of Builder, which share one
 * output list and give each scene its position there as its index. collect turns a scene and its
 * scene_config into a point cloud and loss counts, and answer hands these to the count or the
 * check task. is_right and is_flagged then judge the answer, and family_table sums the verdicts
 * into Tally rows, pairing scenes and answers by position. Window times are milliseconds of the
 * stream while positions along the belt are millimetres of travel, so most placement code converts
 * between them through MM_PER_MS.
 */
#include "quality_scenes.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "lidar_utils.h"
#include "nerio2_parser.h"
#include "nerio2_sim/wire.h"
#include "task_runner.h"

namespace qbench {

namespace {

constexpr double SPEED_MM_S = 200;  // the belt at the service's default 20 cm/s
// 0.2 mm per millisecond: a 600 mm stack takes 3000 ms to pass.
constexpr double MM_PER_MS = SPEED_MM_S / 1000.0;
constexpr double STREAM_LEAD_MS = 1000;  // the stream runs a while before a request starts
// Used both for the filter polygon in scene_config and for placing stacks and loose boxes, so that
// what the scenes put on the belt sideways stays inside the region.
constexpr double REGION_HALF_WIDTH = 900;
constexpr double REGION_TOP = 100;          // nearest depth below the lidar the region keeps
constexpr double REGION_FLOOR_MARGIN = 50;  // the floor band the region drops

// l runs along the belt and w across it, so rows multiply l and cols multiply w. cols and rows
// list the layouts to draw from, in ascending order; random_stack relies on the first cols entry
// being the narrowest.
struct BoxSize {
    const char* name;
    double l, w, h;
    std::vector<int> cols, rows;
};

// Callers pick with i % 3 or pick(0, 2), so another size also needs those numbers changed. The
// order decides which size a given scene gets.
const std::vector<BoxSize>& box_sizes() {
    static const std::vector<BoxSize> sizes = {
        {"S 300x200x125", 300, 200, 125, {4, 5, 6}, {2, 3}},
        {"M 400x300x200", 400, 300, 200, {3, 4}, {2, 3}},
        {"L 600x400x250", 600, 400, 250, {2, 3}, {1, 2}},
    };
    return sizes;
}

// All draws of one generator come from one sequence, so adding, removing or reordering a draw
// changes everything drawn after it. The engine's numbers are fixed by the C++ standard but the
// distributions are not, so another standard library may produce other scenes from the same seed.
class Gen {
  public:
    explicit Gen(uint64_t seed) : rng_(seed) {}
    double uni(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
    // Both ends are included, unlike uni, whose upper end is not.
    int pick(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng_); }
    template <class T>
    T one_of(const std::vector<T>& v) {
        // The list must not be empty, since pick(0, -1) is outside what the distribution allows.
        return v[static_cast<size_t>(pick(0, static_cast<int>(v.size()) - 1))];
    }
    bool coin(double p = 0.5) { return uni(0, 1) < p; }
    uint64_t next() { return rng_(); }

  private:
    std::mt19937_64 rng_;
};

// A lidar hung high enough above the floor for the tallest thing on the belt.
double floor_for(double top_mm) {
    // Leaves at least 500 mm between the tallest top and the lidar and rounds the floor depth up
    // to a multiple of 200, with 1600 as the least. A top at 1250 gives 1750 / 200 = 8.75, rounded
    // up to 9, so 1800; a top of 1100 or lower gives 1600.
    return std::max(1600.0, std::ceil((top_mm + 500) / 200) * 200);
}

double stack_length(const nerio2sim::StackSpec& st) {
    return st.rows * st.l;
}
double stack_height(const nerio2sim::StackSpec& st) {
    // A partial top layer adds a whole box height, however few boxes it has.
    return (st.full_layers + (st.top_boxes > 0 ? 1 : 0)) * st.h;
}

// A random stack of one of the three box sizes with `layers` layers (a partial top counted).
nerio2sim::StackSpec random_stack(Gen& g, const BoxSize& b, int layers, bool partial,
                                  double max_width = 1200) {
    nerio2sim::StackSpec st;
    st.l = b.l;
    st.w = b.w;
    st.h = b.h;
    // When no column count fits max_width, the narrowest layout is used all the same, so the stack
    // can be wider than asked: M boxes under a limit of 800 get 3 columns, which is 900 mm.
    std::vector<int> cols;
    for (int c : b.cols)
        if (c * b.w <= max_width) cols.push_back(c);
    if (cols.empty()) cols.push_back(b.cols.front());
    st.cols = g.one_of(cols);
    st.rows = g.one_of(b.rows);
    const int per = st.cols * st.rows;
    // The partial layer is one of the `layers`, so a partial stack of one layer has no full layer
    // at all. Its box count runs from 1 to per - 1, neither empty nor full; this needs at least
    // two boxes per layer, which the smallest layout, 2 x 1, just provides.
    if (partial) {
        st.full_layers = layers - 1;
        st.top_boxes = g.pick(1, per - 1);
    } else {
        st.full_layers = layers;
        st.top_boxes = 0;
    }
    // Limits the sideways shift so that 150 mm stay free to the edge of the region. A stack 1200
    // mm wide has 900 - 150 - 600 = 150 mm of room, so it may use the full shift of 150 either
    // way; a wider one would get less, or stay centred.
    const double half_room = REGION_HALF_WIDTH - 150 - st.cols * st.w / 2;
    st.x_center = half_room > 0
                      ? std::round(g.uni(-std::min(150.0, half_room), std::min(150.0, half_room)))
                      : 0;
    return st;
}

// Mild measurement effects of an ordinary day: noise, smear and a few single lost scans.
void ordinary_effects(Gen& g, nerio2sim::Effects& fx) {
    fx.noise_mm = g.one_of<double>({0, 1, 2, 3});
    fx.smear_prob = g.one_of<double>({0, 0.2, 0.5});
    fx.smear_edge_mm = 50;
    // Three equally likely cases: no loss, single scans at 0.002, or bursts of two at 0.004. The
    // heavy losses belong to the lost_bursts family, which sets its own spans on top of these.
    const int loss = g.pick(0, 2);
    fx.loss_prob = loss == 0 ? 0 : (loss == 1 ? 0.002 : 0.004);
    fx.loss_burst = loss == 2 ? 2 : 1;
}

int truth_of(const nerio2sim::StackSpec& st) {
    return nerio2sim::stack_truth(st).expected_count;
}

// What the quality should name for each failure family.
std::vector<std::string> flags_for(const std::string& family) {
    // The names go into expected_flags; is_right and is_flagged do not look at them, so an answer
    // flagged for another reason still counts as flagged. Families not listed here, such as
    // ordinary and check, get an empty list.
    if (family == "two_objects" || family == "loose_box") return {"multiple_objects"};
    if (family == "cut_at_start") return {"cut_at_start"};
    if (family == "cut_at_end") return {"cut_at_end", "multiple_objects"};
    if (family == "wrong_h") return {"height_mismatch", "layer_fraction"};
    if (family == "wrong_lw" || family == "wrong_max_per_layer")
        return {"footprint_mismatch", "layer_fraction"};
    if (family == "box_larger") return {"box_larger_than_object", "box_taller_than_object"};
    if (family == "empty_belt") return {"no_object"};
    if (family == "lost_bursts") return {"scans_missing"};
    if (family == "reconnect") return {"lidar_reconnected"};
    if (family == "check_stray") return {"few_points"};
    return {};
}

// Each family method repeats one pattern per scene: base, draw the goods and effects, place them
// and set the window, ask, finish. Families that falsify the request do so after ask, so that the
// truth is still that of the real stack.
struct Builder {
    uint64_t seed;
    SceneScale scale;
    std::vector<BenchScene> out;

    BenchScene base(Gen& g, const std::string& family, const std::string& variant, bool failure,
                    Function f = Function::count) {
        BenchScene s;
        // The index is the position the scene will have once finish appends it, so a scene must be
        // finished before the next one is started.
        s.index = static_cast<int>(out.size());
        s.family = family;
        s.variant = variant;
        s.failure = failure;
        s.function = f;
        s.scene.name = family;
        s.scene.kind = f == Function::check ? "check" : "stack";
        s.scene.motion.speed_mm_s = SPEED_MM_S;
        s.hz = scale.hz;
        s.geometry.resolution = scale.resolution;
        // Integer division makes the span a whole number of beam steps, at most 18000. A step of 8
        // divides evenly and ends at 27000; a step of 7 gives 2571 steps, or 17997, and ends at
        // 26997. Both fit in 16 bits.
        s.geometry.end_angle =
            static_cast<uint16_t>(9000 + (18000 / scale.resolution) * scale.resolution);
        s.start_ms = STREAM_LEAD_MS;
        // Gives the scan engine a seed of its own, so the noise and losses of a scene do not
        // depend on how many draws its geometry takes.
        s.seed = g.next();
        return s;
    }

    // Puts the stack `lead` mm after the window's start and ends the window `trail` mm after it.
    static void place(BenchScene& s, nerio2sim::StackSpec& st, double lead, double trail) {
        // Converts the window's start to belt travel: a start at 1000 ms is 200 mm, so a lead of
        // 300 puts the front at 500. With a 900 mm stack and a trail of 300 the window lasts 1500
        // / 0.2 = 7500 ms. A negative trail ends the window inside the stack, which cut uses.
        st.t_start = s.start_ms * MM_PER_MS + lead;
        nerio2sim::add_stack(s.scene, st);
        s.duration_ms = (lead + stack_length(st) + trail) / MM_PER_MS;
    }

    // The same with margins drawn from [lead_lo, lead_hi] and [trail_lo, trail_hi], in this order
    // (never two draws in one call: the order of evaluating arguments differs between compilers).
    static void place(Gen& g, BenchScene& s, nerio2sim::StackSpec& st, double lead_lo,
                      double lead_hi, double trail_lo, double trail_hi) {
        const double lead = g.uni(lead_lo, lead_hi);
        const double trail = g.uni(trail_lo, trail_hi);
        place(s, st, lead, trail);
    }

    static void ask(BenchScene& s, const nerio2sim::StackSpec& st) {
        // Fills in the request a correct client would send for this stack, with the truth from the
        // simulator's own rules. Call it with the stack the answer is meant to count, even when
        // other boxes are on the belt.
        s.box = {st.l, st.w, st.h, st.cols * st.rows, "q" + std::to_string(s.index)};
        s.truth_count = truth_of(st);
    }

    void finish(BenchScene& s, const std::string& name) {
        s.expected_flags = flags_for(s.family);
        // The floor depends on the tallest box, so all boxes have to be in the scene before this
        // runs. Both ends of a box are looked at because h_end can be higher than h.
        double top = 0;
        for (const auto& b : s.scene.boxes) top = std::max(top, std::max(b.h, b.h_end));
        s.scene.floor_mm = floor_for(top);
        s.name = name;
        // The scene is moved into the list; the caller's s must not be used afterwards.
        out.push_back(std::move(s));
    }

    static std::string describe(const nerio2sim::StackSpec& st) {
        return std::to_string(st.cols) + "x" + std::to_string(st.rows) + " of " +
               std::to_string(static_cast<int>(st.l)) + "x" +
               std::to_string(static_cast<int>(st.w)) + "x" +
               std::to_string(static_cast<int>(st.h)) + ", " + std::to_string(st.full_layers) +
               " full + " + std::to_string(st.top_boxes) + ", x " +
               std::to_string(static_cast<int>(st.x_center));
    }

    // ---- ordinary stacks ---------------------------------------------------------------------
    void ordinary(Gen& g, int n) {
        // Steps through sizes, then layers 1 to 10, then blocks of 30 that are mostly full or
        // mostly partial. Scene 47, for example, has size 47 % 3 = 2 (L), 1 + 15 % 10 = 6 layers,
        // and lies in block 1, where a partial top has a chance of 75 %. With 150 scenes each size
        // and layer count comes up five times.
        for (int i = 0; i < n; ++i) {
            const BoxSize& b = box_sizes()[static_cast<size_t>(i % 3)];
            const int layers = 1 + (i / 3) % 10;
            const bool partial = (i / 30) % 2 == 1 ? !g.coin(0.25) : g.coin(0.25);
            BenchScene s = base(g, "ordinary", b.name, false);
            nerio2sim::StackSpec st = random_stack(g, b, layers, partial);
            ordinary_effects(g, s.scene.effects);
            place(g, s, st, 250, 600, 250, 600);
            ask(s, st);
            finish(s, describe(st));
        }
    }

    nerio2sim::StackSpec some_stack(Gen& g, int min_layers, int max_layers,
                                    double max_width = 1200) {
        // Size and layer count are drawn in separate statements so that their order is fixed; the
        // coin is the one draw left inside a call.
        const BoxSize& b = box_sizes()[static_cast<size_t>(g.pick(0, 2))];
        const int layers = g.pick(min_layers, max_layers);
        return random_stack(g, b, layers, g.coin(), max_width);
    }

    // ---- two objects: a second stack later on the belt, whole inside the collection ------------
    void two_objects(Gen& g, int n) {
        for (int i = 0; i < n; ++i) {
            const bool single = i % 2 == 1;
            BenchScene s = base(g, "two_objects",
                                single ? "stack, then one box" : "stack, then a stack", true);
            nerio2sim::StackSpec st = some_stack(g, 2, 7);
            ordinary_effects(g, s.scene.effects);
            const double gap = g.uni(150, 500);
            // The trail of 0 is a placeholder: the window's length is set again below, once the
            // second stack's end is known.
            place(s, st, g.uni(250, 500), 0);
            nerio2sim::StackSpec second = some_stack(g, single ? 1 : 1, single ? 1 : 4);
            if (single) {
                second.cols = second.rows = 1;
                second.full_layers = 1;
                second.top_boxes = 0;
            }
            second.t_start = st.t_start + stack_length(st) + gap;
            // The second stack is built in a scratch scene and just its boxes are copied over.
            // s.scene.stack stays the first stack, the one that the request and the truth
            // describe.
            nerio2sim::Scene tmp;
            nerio2sim::add_stack(tmp, second);
            for (const auto& b : tmp.boxes) s.scene.boxes.push_back(b);
            s.scene.stack = st;
            const double trail = g.uni(250, 500);
            // The end is worked out in belt travel, converted to stream time, and then made
            // relative to the window's start: an end at 3000 mm is 15000 ms, so a window starting
            // at 1000 ms lasts 14000 ms.
            s.duration_ms =
                (second.t_start + stack_length(second) + trail) / MM_PER_MS - s.start_ms;
            ask(s, st);
            finish(s, describe(st) + "; then " + describe(second) + " after " +
                          std::to_string(static_cast<int>(gap)) + " mm");
        }
    }

    // ---- a loose box beside the stack or behind it -----------------------------------------
    void loose_box(Gen& g, int n) {
        for (int i = 0; i < n; ++i) {
            const bool beside = i % 2 == 0;
            BenchScene s =
                base(g, "loose_box", beside ? "beside the stack" : "behind the stack", true);
            nerio2sim::StackSpec st = some_stack(g, 2, 7, beside ? 800 : 1200);
            ordinary_effects(g, s.scene.effects);
            const double gap = g.uni(100, 300);
            nerio2sim::Box loose;
            loose.h = st.h;
            const double trail = g.uni(250, 500);
            if (beside) {
                // Centred stack, the box on the side that has room, inside the region.
                st.x_center = 0;
                place(s, st, g.uni(250, 500), trail);
                // The box starts `gap` away from the stack's side and is narrowed where the region
                // would end, leaving 20 mm. In the tightest case, a 900 mm stack of M boxes with a
                // gap of 300, the edge is at 750 and the box is cut from 300 to 130 mm.
                const double edge = st.cols * st.w / 2 + gap;
                const double wid = std::min(st.w, REGION_HALF_WIDTH - 20 - edge);
                const bool right = g.coin();
                loose.x0 = right ? edge : -edge - wid;
                loose.x1 = loose.x0 + wid;
                // Keeps the loose box within the stack's length along the belt, so the two pass
                // the lidar together. With a single row there is no play and both start at the
                // same travel.
                loose.t0 = st.t_start + g.uni(0, std::max(0.0, stack_length(st) - st.l));
                loose.t1 = loose.t0 + st.l;
            } else {
                place(s, st, g.uni(250, 500), 0);
                // The shift of up to 200 mm sideways means the box need not line up with the stack
                // it follows.
                loose.x0 = st.x_center - st.w / 2 + g.uni(-200, 200);
                loose.x1 = loose.x0 + st.w;
                loose.t0 = st.t_start + stack_length(st) + gap;
                loose.t1 = loose.t0 + st.l;
                // Replaces the length set by place, so that the window also covers the loose box
                // and the trail behind it.
                s.duration_ms = (loose.t1 + trail) / MM_PER_MS - s.start_ms;
            }
            s.scene.boxes.push_back(loose);
            ask(s, st);
            finish(s, describe(st) + "; a loose box " + (beside ? "beside" : "behind") + " at " +
                          std::to_string(static_cast<int>(gap)) + " mm");
        }
    }

    // ---- the collection starts after the stack's front passed, or ends before its back -------
    void cut(Gen& g, int n, bool at_start) {
        for (int i = 0; i < n; ++i) {
            // Every third cut_at_end scene runs too long instead of too short: the first stack is
            // whole, and the window closes while the next one is passing.
            const bool next_stack = !at_start && i % 3 == 2;
            BenchScene s = base(g, at_start ? "cut_at_start" : "cut_at_end",
                                at_start     ? "started late"
                                : next_stack ? "too long: next stack enters"
                                             : "scanTime too short",
                                true);
            nerio2sim::StackSpec st = some_stack(g, 2, 8);
            ordinary_effects(g, s.scene.effects);
            const double len = stack_length(st);
            // Between a tenth and six tenths of the stack's length. For a next stack the same
            // number says how much of it gets into the window.
            const double cut_mm = std::round(g.uni(0.1, 0.6) * len);
            if (at_start) {
                place(g, s, st, 250, 500, 250, 500);
                // Moves the start to cut_mm behind the stack's front. With the start at 1000 ms
                // (200 mm), the front at 500 mm and a cut of 200, it adds (300 + 200) / 0.2 = 2500
                // ms; the new start at 3500 ms is 700 mm of travel, 200 past the front.
                s.start_ms += (st.t_start - s.start_ms * MM_PER_MS + cut_mm) / MM_PER_MS;
                // The length has to be computed again from the new start, since place measured it
                // from the old one. The window now ends 300 mm after the stack.
                s.duration_ms = (st.t_start + len + 300) / MM_PER_MS - s.start_ms;
            } else if (!next_stack) {
                // The negative trail closes the window cut_mm before the stack's back.
                place(s, st, g.uni(250, 500), -cut_mm);
            } else {
                place(s, st, g.uni(250, 500), 0);
                // A copy of the first stack, as on a belt that carries equal loads one after
                // another; just its position differs.
                nerio2sim::StackSpec next = st;
                next.t_start = st.t_start + len + g.uni(200, 500);
                nerio2sim::Scene tmp;
                nerio2sim::add_stack(tmp, next);
                for (const auto& b : tmp.boxes) s.scene.boxes.push_back(b);
                s.scene.stack = st;
                s.duration_ms = (next.t_start + cut_mm) / MM_PER_MS - s.start_ms;
            }
            ask(s, st);
            finish(s, describe(st) + (next_stack ? "; the next stack's first " : "; cut by ") +
                          std::to_string(static_cast<int>(cut_mm)) + " mm");
        }
    }

    // ---- the client sends a wrong box or layer size ----------------------------------------
    void wrong_request(Gen& g, int n, const std::string& family) {
        for (int i = 0; i < n; ++i) {
            BenchScene s = base(g, family, "", true);
            nerio2sim::StackSpec st = some_stack(g, 3, 8);
            ordinary_effects(g, s.scene.effects);
            place(g, s, st, 250, 500, 250, 500);
            // Sets the honest request first. The branches below then change one of its measures
            // while truth_count keeps the real number of boxes.
            ask(s, st);
            std::string what;
            if (family == "wrong_h") {
                const double f = g.one_of<double>({0.5, 0.6, 0.75, 1.3, 1.5});
                s.box.h = std::round(st.h * f);
                s.variant = f < 1 ? "h too small" : "h too large";
                // A full stack whose height is a whole number of the boxes sent looks from above
                // exactly like a right request with such boxes.
                const double n = stack_height(st) / s.box.h;
                // The misfit is allowed to be a tenth of the height sent. A full stack of 800 mm
                // with h 260 gives n = 3.08, which is 20 mm off three boxes and within the 26
                // allowed, so it counts as a look-alike. A partial top is left out because its
                // outline shows that the stack is not whole.
                if (st.top_boxes == 0 && std::fabs(n - std::round(n)) * s.box.h <= 0.1 * s.box.h) {
                    s.variant = "h sent fits a whole stack";
                    s.looks_right = true;
                }
                what = "h " + std::to_string(static_cast<int>(s.box.h));
            } else if (family == "wrong_lw") {
                const double f = g.one_of<double>({0.6, 0.75, 1.3, 1.6});
                // Either length or width is changed, not both, so the footprint is wrong in one
                // direction.
                const bool l = g.coin();
                (l ? s.box.l : s.box.w) = std::round((l ? st.l : st.w) * f);
                s.variant = std::string(l ? "l" : "w") + (f < 1 ? " too small" : " too large");
                what = "l " + std::to_string(static_cast<int>(s.box.l)) + " w " +
                       std::to_string(static_cast<int>(s.box.w));
            } else {
                const int per = st.cols * st.rows;
                // Four equally likely errors: one box less, one more, half as many again, or half.
                // For a layer of 6 these are 5, 7, 9 and 3.
                const int k = g.pick(0, 3);
                int m = k == 0 ? per - 1 : k == 1 ? per + 1 : k == 2 ? per * 3 / 2 : per / 2;
                if (m == per) m = per + 2;
                s.box.maxPerLayer = std::max(1, m);
                if (s.box.maxPerLayer == per) s.box.maxPerLayer = per + 1;
                s.variant =
                    s.box.maxPerLayer < per ? "maxPerLayer too small" : "maxPerLayer too large";
                what = "maxPerLayer " + std::to_string(s.box.maxPerLayer);
            }
            finish(s, describe(st) + "; sent " + what);
        }
    }

    // ---- the box sent is taller or larger than the whole stack -----------------------------
    void box_larger(Gen& g, int n) {
        for (int i = 0; i < n; ++i) {
            const bool taller = i % 2 == 0;
            BenchScene s = base(g, "box_larger",
                                taller ? "h above the stack" : "l x w above the footprint", true);
            nerio2sim::StackSpec st = some_stack(g, 1, 4);
            ordinary_effects(g, s.scene.effects);
            place(g, s, st, 250, 500, 250, 500);
            ask(s, st);
            if (taller) {
                // At least 1.2 times the height of the whole stack, so not even one box of the
                // size sent would fit under its top.
                s.box.h = std::round(stack_height(st) * g.uni(1.2, 2.0));
            } else {
                // Both sides are drawn above the whole footprint, in separate statements to keep
                // the order of the draws fixed.
                s.box.l = std::round(stack_length(st) * g.uni(1.2, 1.6));
                s.box.w = std::round(st.cols * st.w * g.uni(1.2, 1.6));
            }
            finish(s, describe(st) + "; sent " + std::to_string(static_cast<int>(s.box.l)) + "x" +
                          std::to_string(static_cast<int>(s.box.w)) + "x" +
                          std::to_string(static_cast<int>(s.box.h)));
        }
    }

    // ---- nothing on the belt -----------------------------------------------------------------
    void empty_belt(Gen& g, int n) {
        for (int i = 0; i < n; ++i) {
            BenchScene s = base(g, "empty_belt", "floor only", true);
            ordinary_effects(g, s.scene.effects);
            s.duration_ms = g.uni(3000, 7000);
            const BoxSize& b = box_sizes()[static_cast<size_t>(i % 3)];
            // A plausible request, so that the empty belt is the one thing wrong with the scene.
            // With no boxes added, finish puts the floor at its least depth.
            s.box = {b.l, b.w, b.h, g.pick(2, 8), "q" + std::to_string(s.index)};
            s.truth_count = 0;
            finish(s, "empty belt, " + std::to_string(static_cast<int>(s.duration_ms)) + " ms");
        }
    }

    // ---- whole bursts of scans never arrive ------------------------------------------------
    void lost_bursts(Gen& g, int n) {
        for (int i = 0; i < n; ++i) {
            const int kind = i % 3;
            BenchScene s = base(g, "lost_bursts",
                                kind == 0   ? "5 % in bursts of 10"
                                : kind == 1 ? "10 % in bursts of 10"
                                            : "5 % in bursts of 25",
                                true);
            nerio2sim::StackSpec st = some_stack(g, 2, 8);
            ordinary_effects(g, s.scene.effects);
            place(g, s, st, 250, 500, 250, 500);
            // Exactly that share of the collection's scans, in bursts at random places.
            const int burst = kind == 2 ? 25 : 10;
            const double share = kind == 1 ? 0.10 : 0.05;
            const double period = 1000.0 / s.hz;
            // The number of bursts follows from the scans in the window: 7500 ms at 50 Hz are 375
            // scans, 5 % of them are 18.75, and in bursts of 10 that rounds to 2. A short window
            // still loses one burst.
            const int scans = static_cast<int>(s.duration_ms / period);
            const int bursts = std::max(1, static_cast<int>(std::lround(share * scans / burst)));
            std::vector<int> starts;
            // Draws again until the new burst keeps at least one scan between itself and each
            // earlier one. Touching bursts would merge into a longer gap than the variant's name
            // says. This relies on the bursts taking up a small share of the window.
            while (static_cast<int>(starts.size()) < bursts) {
                const int k = g.pick(0, scans - burst);
                const bool apart = std::all_of(starts.begin(), starts.end(), [&](int o) {
                    return k >= o + burst + 1 || k + burst + 1 <= o;
                });
                if (apart) starts.push_back(k);
            }
            // The spans begin and end half a period beside the scans, so rounding cannot move a
            // scan across an edge. At 50 Hz, k = 5 with a burst of 10 covers 90 to 290 ms after
            // the start: the scans at 100 to 280, ten in all.
            for (int k : starts)
                s.lost_ms.emplace_back(s.start_ms + k * period - period / 2,
                                       s.start_ms + (k + burst) * period - period / 2);
            ask(s, st);
            finish(s, describe(st) + "; " + std::to_string(bursts) + " bursts of " +
                          std::to_string(burst) + " scans lost");
        }
    }

    // ---- the lidar link drops and reopens while the stack passes ---------------------------
    void reconnect(Gen& g, int n) {
        for (int i = 0; i < n; ++i) {
            const bool long_gap = i % 2 == 1;
            BenchScene s = base(g, "reconnect", long_gap ? "gap 1 to 2 s" : "gap 0.3 to 1 s", true);
            nerio2sim::StackSpec st = some_stack(g, 2, 8);
            ordinary_effects(g, s.scene.effects);
            place(g, s, st, 250, 500, 250, 500);
            s.reconnect_gap_ms = long_gap ? g.uni(1000, 2000) : g.uni(300, 1000);
            // The link drops at some moment between the stack's front and its back reaching the
            // lidar. The gap may last beyond the back, since its length is drawn independently.
            s.reconnect_at_ms = st.t_start / MM_PER_MS + g.uni(0, stack_length(st) / MM_PER_MS);
            ask(s, st);
            finish(s, describe(st) + "; link down " +
                          std::to_string(static_cast<int>(s.reconnect_gap_ms)) + " ms");
        }
    }

    // ---- checks ------------------------------------------------------------------------------
    // A goods top with narrower parts ahead of or behind it: the start and end slices are full,
    // half or partly covered.
    nerio2sim::Box check_goods(Gen& g, BenchScene& s, double t_start) {
        nerio2sim::Box main;
        const double wid = std::round(g.uni(600, 1200));
        main.x0 = std::round(g.uni(-100, 100)) - wid / 2;
        main.x1 = main.x0 + wid;
        main.h = std::round(g.uni(300, 1100));
        main.t0 = t_start;
        main.t1 = t_start + std::round(g.uni(400, 1000));
        s.scene.boxes.push_back(main);
        // Pass 0 handles the part ahead of the goods, pass 1 the one behind. With a chance of 40 %
        // an end gets no part and stays as wide as the goods.
        for (int end = 0; end < 2; ++end) {
            if (g.coin(0.4)) continue;
            // Copying the main box keeps its height and one of its sides. The other side is moved
            // in to the drawn share of the width, and the part is then shifted along the belt
            // until it touches the goods.
            nerio2sim::Box part = main;
            const double share = g.one_of<double>({0.3, 0.5, 0.7});
            if (g.coin())
                part.x1 = part.x0 + wid * share;
            else
                part.x0 = part.x1 - wid * share;
            const double len = std::round(g.uni(100, 250));
            if (end == 0) {
                part.t1 = main.t0;
                part.t0 = main.t0 - len;
            } else {
                part.t0 = main.t1;
                part.t1 = main.t1 + len;
            }
            s.scene.boxes.push_back(part);
        }
        return main;
    }

    void check_family(Gen& g, int n, bool stray) {
        for (int i = 0; i < n; ++i) {
            const int where = i % 3;
            BenchScene s = base(g, stray ? "check_stray" : "check",
                                !stray       ? "goods"
                                : where == 0 ? "stray ahead, at the top"
                                : where == 1 ? "stray behind, at the top"
                                             : "stray above the top",
                                stray, Function::check);
            ordinary_effects(g, s.scene.effects);
            // Two draws in one declaration are fine: the declarators are evaluated from left to
            // right, unlike the arguments of a call.
            const double lead = g.uni(350, 600), trail = g.uni(350, 600);
            // Room for a narrower part ahead of the goods before the collection starts.
            const nerio2sim::Box main = check_goods(g, s, s.start_ms * MM_PER_MS + lead + 250);
            // The parts may reach beyond the main box, so the window is set around the real front
            // and back of all boxes.
            double t0 = main.t0, t1 = main.t1;
            for (const auto& b : s.scene.boxes) {
                t0 = std::min(t0, b.t0);
                t1 = std::max(t1, b.t1);
            }
            // Replaces the start from base: the window now opens `lead` before the first part,
            // wherever that ended up, and closes `trail` behind the last.
            s.start_ms = (t0 - lead) / MM_PER_MS;
            s.duration_ms = (t1 - t0 + lead + trail) / MM_PER_MS;
            // Taken before the stray is added, so the truth is that of the goods alone and a stray
            // that shifts the measured slices shows as a wrong answer.
            s.check = nerio2sim::check_truth(s.scene, 50, 80);
            std::string what;
            if (stray) {
                // A strap end or a splinter: a few millimetres, hit by one scan.
                nerio2sim::Box p;
                const double size = 3;
                // At least 50 mm in from either side of the main box, so the stray is placed
                // within the width of the goods.
                p.x0 = std::round(g.uni(main.x0 + 50, main.x1 - 50));
                p.x1 = p.x0 + size;
                // In the third variant the stray stands 120 to 300 mm above the goods; in the
                // other two it is within 20 mm of their top, above or below.
                p.h = main.h +
                      (where == 2 ? std::round(g.uni(120, 300)) : std::round(g.uni(-20, 20)));
                const double gap = std::round(g.uni(60, 200));
                // Ahead or behind, the stray is 60 to 200 mm away from the goods, less than the
                // least margin of 350, so it still falls inside the window. The third variant puts
                // it somewhere over the goods, 60 mm in from the ends.
                p.t0 = where == 1 ? t1 + gap : (where == 0 ? t0 - gap : g.uni(t0 + 60, t1 - 60));
                p.t1 = p.t0 + size;
                s.scene.boxes.push_back(p);
                what = "; a 3 mm stray " + std::to_string(static_cast<int>(p.h - main.h)) +
                       " mm above the top";
            }
            finish(s, "check goods " + std::to_string(static_cast<int>(main.x1 - main.x0)) +
                          " wide, " + std::to_string(static_cast<int>(main.h)) + " high" + what);
        }
    }
};

}  // namespace

std::vector<BenchScene> make_scenes(uint64_t seed, const SceneScale& scale) {
    Builder b{seed, scale, {}};
    // Each family draws from a generator of its own, so that adding scenes to one family leaves
    // every other family's scenes as they were.
    auto gen = [&](int family) { return Gen(seed * 1000003u + static_cast<uint64_t>(family)); };
    Gen g0 = gen(0), g1 = gen(1), g2 = gen(2), g3 = gen(3), g4 = gen(4), g5 = gen(5), g6 = gen(6),
        g7 = gen(7), g8 = gen(8), g9 = gen(9), g10 = gen(10), g11 = gen(11), g12 = gen(12),
        g13 = gen(13);
    // The order of these calls decides the scene numbers: ordinary has 0 to 149, two_objects 150
    // to 169, and the last of the 387 scenes is 386. A larger count for one family leaves the
    // other families' draws alone but shifts the numbers of those after it.
    b.ordinary(g0, 150);
    b.two_objects(g1, 20);
    b.loose_box(g2, 20);
    b.cut(g3, 20, true);
    b.cut(g4, 21, false);
    b.wrong_request(g5, 15, "wrong_h");
    b.wrong_request(g6, 16, "wrong_lw");
    b.wrong_request(g7, 16, "wrong_max_per_layer");
    b.box_larger(g8, 12);
    b.empty_belt(g9, 9);
    b.lost_bursts(g10, 21);
    b.reconnect(g11, 16);
    b.check_family(g12, 30, false);
    b.check_family(g13, 21, true);
    return b.out;
}

AppConfig scene_config(const BenchScene& s) {
    AppConfig c;
    c.radar.ip = "127.0.0.1";
    c.radar.port = 2368;
    c.radar.hz = s.hz;
    // The configuration takes centimetres per second: 200 mm/s becomes 20.
    c.scan.z_speed = SPEED_MM_S / 10;
    c.scan.z_speed_type = "uniformSpeed";
    c.count.floor_height = s.scene.floor_mm;
    // Ends the region above the floor so that floor echoes are dropped even with noise on them: a
    // floor at 1600 gives a lower edge at 1550.
    const double bottom = s.scene.floor_mm - REGION_FLOOR_MARGIN;
    c.filter.polygon = {{-REGION_HALF_WIDTH, REGION_TOP},
                        {-REGION_HALF_WIDTH, bottom},
                        {REGION_HALF_WIDTH, bottom},
                        {REGION_HALF_WIDTH, REGION_TOP}};
    // Has to match the number of corners listed above.
    c.filter.poly_n = 4;
    c.log.enable = false;
    return c;
}

Collection collect(const BenchScene& s, const AppConfig& c) {
    Collection col;
    col.collection_ms = s.duration_ms;
    // Seeded from the scene, so repeated runs, on whatever number of threads, start from the same
    // simulated measurements. Engine and parser are local to the call, which lets the workers run
    // scenes side by side.
    nerio2sim::ScanEngine engine(s.scene, s.geometry, s.seed);
    nerio2::Nerio2FrameParser parser(nullptr);
    parser.enable_tail_filter(static_cast<uint16_t>(c.radar.tail_filter));
    parser.enable_front_filter(static_cast<uint16_t>(c.radar.front_filter));
    parser.enable_hr_filter(static_cast<uint16_t>(c.radar.far_hr_filter));
    const double period = 1000.0 / s.hz;
    std::vector<uint16_t> dist, inten;
    nerio2::nerio_packet_info_scan_t packet;
    ScanSequenceCheck seq(c.radar.hz);
    // The first scan at or after the window's start: 1000 ms at 50 Hz gives k = 50. Scans are
    // numbered from the start of the stream, not of the window, and that number becomes the packet
    // id.
    const auto first = static_cast<uint64_t>(std::ceil(std::max(0.0, s.start_ms) / period));
    for (uint64_t k = first;; ++k) {
        // Computed from k rather than added up, so rounding errors do not build up over a long
        // window. The end itself is excluded.
        const double t = static_cast<double>(k) * period;
        if (t >= s.start_ms + s.duration_ms) break;
        // The loss process runs whether or not a scan is lost, as on the device.
        if (engine.next_scan_lost()) continue;
        // These scans are skipped while k goes on, so the packet ids have a gap, just as they do
        // for the random losses above.
        if (std::any_of(s.lost_ms.begin(), s.lost_ms.end(),
                        [&](const auto& span) { return t >= span.first && t < span.second; }))
            continue;
        if (s.reconnect_at_ms >= 0 && t >= s.reconnect_at_ms &&
            t < s.reconnect_at_ms + s.reconnect_gap_ms)
            continue;
        const double travel = s.scene.motion.travel_mm(s.scene.scene_time(t));
        engine.scan(travel, dist, inten);
        // The packet holds pointers into dist and inten. Its bytes have to be built before the
        // next round of the loop fills these vectors again.
        nerio2sim::wire::ScanPacket pkt;
        pkt.packet_id = static_cast<uint32_t>(k);
        pkt.resolution = s.geometry.resolution;
        pkt.start_angle = s.geometry.start_angle;
        pkt.end_angle =
            static_cast<uint16_t>(s.geometry.start_angle + dist.size() * s.geometry.resolution);
        pkt.time_stamp = static_cast<uint64_t>(t);
        pkt.distance = dist.data();
        pkt.intensity = inten.data();
        pkt.count = dist.size();
        // Goes through the real wire format and the service's own parser instead of passing
        // distances on directly, so decoding and the parser's filters take part in the result.
        const std::string bytes = nerio2sim::wire::frame(nerio2sim::wire::point_cloud_payload(pkt));
        parser.parseRecvData(
            std::make_unique<nerio2::Nerio2RecvDataUnit>(bytes.data(), bytes.size()));
        // A fed packet need not yield exactly one scan, so whatever is ready is drained before the
        // next one is fed.
        while (parser.getScansAvailable() > 0 && parser.recvData(packet, 1)) {
            // Whole milliseconds since the collection started, as the collector counts them.
            const double elapsed = std::floor(t - s.start_ms);
            const uint64_t print = scan_fingerprint(
                packet.vec_buff.data(), packet.vec_buff.size() * sizeof(packet.vec_buff[0]));
            // A scan that the sequence check refuses adds neither points nor to scans_taken.
            if (!seq.take(packet.packet_id, packet.time_stamp64, print, elapsed)) continue;
            // The position along the belt comes from the elapsed time and the configured speed, as
            // in the service, and not from the simulator's exact travel. The whole milliseconds
            // cost at most 0.2 mm at this belt speed.
            scan_convert_points(packet, z_for_elapsed(elapsed, c), col.cloud, c);
            ++col.scans_taken;
        }
    }
    col.losses.scans = col.scans_taken;
    col.losses.scans_missing = seq.missing(s.duration_ms);
    col.losses.scans_duplicated = seq.duplicated();
    // A simulated link has no connection to lose, so the drop is entered in the counts here, once,
    // when it begins before the window ends.
    if (s.reconnect_at_ms >= 0 && s.reconnect_at_ms < s.start_ms + s.duration_ms) {
        col.losses.disconnects = 1;
        col.losses.reconnects = 1;
    }
    return col;
}

TaskInfo task_info(const BenchScene& s, const Collection& col) {
    // Describes the replayed collection as if it had come in over the service's TCP interface. The
    // two has_ switches go with the fields set beside them, the duration and the losses.
    TaskInfo in;
    in.source = "tcp";
    in.function = s.function == Function::count ? "count" : "check";
    in.task_id = "q" + std::to_string(s.index);
    in.has_times = true;
    in.scan_duration_s = col.collection_ms / 1000.0;
    in.points_collected = col.cloud.size();
    in.box = s.box;
    in.lidar_reconnects = col.losses.reconnects;
    in.has_losses = true;
    in.losses = col.losses;
    return in;
}

void take_quality(const TaskQuality& q, Answer& a) {
    a.level = q.level;
    a.flags = q.codes();
    a.figures = q.figures;
    // Joins the messages with " | " between them; without flags, reasons stays empty.
    for (const auto& f : q.flags) a.reasons += (a.reasons.empty() ? "" : " | ") + f.message;
}

Answer answer(const BenchScene& s, const AppConfig& c, const Collection& col,
              const std::string& work_dir) {
    Answer a;
    a.points = col.cloud.size();
    const TaskInfo info = task_info(s, col);
    if (s.function == Function::count) {
        const TaskOutcome o = run_count_task(col.cloud, s.box, c, info, 0.0);
        a.count = o.count();
        a.detail = o.layer_detail;
        take_quality(o.record.quality, a);
    } else {
        // The index in the name gives each scene a directory of its own, since the worker threads
        // share one work_dir. It is removed straight after the task, so a long run does not pile
        // up output.
        const std::string dir = work_dir + "/check_" + std::to_string(s.index);
        const TaskOutcome o = run_check_task(col.cloud, c, info, 0.0, dir, dir);
        a.detect = o.detect();
        take_quality(o.record.quality, a);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return a;
}

// A count has to match exactly; one box off is wrong. For a check both fills must lie within the
// tolerance, limits included, after the true fractions are scaled to percent: 0.5 is compared as
// 50. A check without a valid detection is wrong whatever its fills say.
bool is_right(const BenchScene& s, const Answer& a) {
    if (s.function == Function::count) return a.count == s.truth_count;
    if (!a.detect.valid) return false;
    return std::fabs(a.detect.start_fill_pct - 100 * s.check.start_fraction) <=
               CHECK_FILL_TOLERANCE_PCT &&
           std::fabs(a.detect.end_fill_pct - 100 * s.check.end_fraction) <=
               CHECK_FILL_TOLERANCE_PCT;
}

bool is_flagged(const Answer& a) {
    return a.level != "ok";
}

// Keeps these sums true: results is right plus wrong, ok is results minus both flagged counts, and
// ok_wrong is wrong minus wrong_flagged. The report's target figures rest on them, so the fields
// should be changed through here.
void Tally::add(bool right_, bool flagged) {
    ++results;
    if (right_) {
        ++right;
        if (flagged) ++right_flagged;
    } else {
        ++wrong;
        if (flagged) ++wrong_flagged;
    }
    if (!flagged) {
        ++ok;
        if (!right_) ++ok_wrong;
    }
}

FamilyTable family_table(const std::vector<BenchScene>& scenes,
                         const std::vector<Answer>& answers) {
    FamilyTable t;
    std::vector<std::string> families;
    std::map<std::string, Tally> main_row;
    std::map<std::string, std::vector<std::string>> own_rows;  // family -> its own rows' names
    std::map<std::string, Tally> own_row;
    // Stops at the shorter list, so scenes without an answer are left out instead of read past the
    // end.
    for (size_t i = 0; i < scenes.size() && i < answers.size(); ++i) {
        const BenchScene& s = scenes[i];
        const bool right = is_right(s, answers[i]);
        const bool flagged = is_flagged(answers[i]);
        if (std::find(families.begin(), families.end(), s.family) == families.end())
            families.push_back(s.family);
        // A look-alike scene goes to a row of its own instead of its family's row, so that it does
        // not pull down a figure the service could reach. It still counts in all and in failures
        // or ordinary below.
        if (s.looks_right) {
            const std::string name = s.family + ": " + s.variant;
            auto& names = own_rows[s.family];
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
            own_row[name].add(right, flagged);
            t.looks_right.add(right, flagged);
        } else {
            main_row[s.family].add(right, flagged);
        }
        t.all.add(right, flagged);
        (s.failure ? t.failures : t.ordinary).add(right, flagged);
    }
    // Each family's row is followed by its look-alike rows, with families in order of first
    // appearance. A family that has just look-alike scenes gets no row under its plain name.
    for (const std::string& f : families) {
        if (main_row.count(f)) t.rows.emplace_back(f, main_row[f]);
        for (const std::string& name : own_rows[f]) t.rows.emplace_back(name, own_row[name]);
    }
    return t;
}

}  // namespace qbench
