// Quality of a count and of a check: each flag on a small ray-cast scene, the level rules, the
// top-view regions and the texts the flags travel in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "quality.h"
#include "task_result.h"
#include "task_runner.h"
#include "test_support.h"

namespace {

// Height of the floor below the lidar in mm. The lidar sits at the origin and y grows downwards,
// so a surface 600 mm above the floor lies at y = 1000.
constexpr double FLOOR = 1600.0;
constexpr double PI = 3.14159265;
// 200 mm/s divided by 50 lines per second gives 4 mm. The speed and rate in qcfg() and the 50.0 in
// collection() assume the same spacing, so they have to change together.
constexpr double LINE_MM = 4.0;  // 20 cm/s at 50 scan lines per second

// A solid block standing on the floor. x0 and x1 bound it across the belt, z0 and z1 along the
// travel, and top_y is its upper face measured down from the lidar, so a smaller top_y means a
// taller block.
struct Column {
    double x0, x1, z0, z1, top_y;
};

// Box columns of a stack centred across the lidar, its front `z_start` mm into the travel.
struct Stack {
    // l lies along the travel, w across it and h upwards. The footprint of the defaults is 800 mm
    // long and 900 mm wide.
    double l = 400, w = 300, h = 200;
    int nx = 3, nz = 2;
    int full_layers = 2;
    int top = 3;
    double z_start = 200;
    double x_shift = 0;
    int truth() const { return full_layers * nx * nz + top; }
    void add_to(std::vector<Column>& cols) const {
        const double x0 = -nx * w / 2 + x_shift;
        for (int iz = 0; iz < nz; ++iz)
            for (int ix = 0; ix < nx; ++ix) {
                // The first `top` cells, counted across x and then along z, get one box more. With
                // the defaults the front row stands three boxes high (600 mm) and the back row two
                // (400 mm), which is truth() = 2 * 6 + 3 = 15.
                const int levels = full_layers + (iz * nx + ix < top ? 1 : 0);
                // With no full layer, cells past `top` hold no box. They must not become columns
                // of height zero, because the beams there have to reach the floor.
                if (levels == 0) continue;
                cols.push_back({x0 + ix * w, x0 + (ix + 1) * w, z_start + iz * l,
                                z_start + (iz + 1) * l, FLOOR - levels * h});
            }
    }
};

// One scan line at travel z: the nearest hit of each beam on the floor or a column.
void scan_line(const std::vector<Column>& cols, double z, std::mt19937& rng, double noise_sd,
               std::vector<CountPoint>& out) {
    // The standard distribution needs a deviation above zero, so a scene without noise gets a
    // stand-by of 1.0 that is never drawn from.
    std::normal_distribution<double> noise(0.0, noise_sd > 0 ? noise_sd : 1.0);
    // Angles are in hundredths of a degree: 120 to 240 degrees in steps of 0.15, with 180 pointing
    // straight down. sy therefore stays at about 0.5 or more, and the divisions by it below cannot
    // blow up.
    for (int a = 12000; a <= 24000; a += 15) {
        const double th = a / 100.0 * PI / 180.0;
        const double sx = std::sin(th), sy = -std::cos(th);
        // Each beam starts out reaching the floor; a column can only shorten it. The beam pointing
        // straight down gets t = 1600.
        double t = FLOOR / sy;
        for (const Column& c : cols) {
            // The end of a column is exclusive, so two rows that touch at z = 600 never both claim
            // the scan line there.
            if (z < c.z0 || z >= c.z1) continue;
            const double tt = c.top_y / sy;
            const double xt = tt * sx;
            // The upper face is hit where the beam crosses the height top_y, provided that the
            // crossing lies within the column's width.
            if (xt >= c.x0 && xt <= c.x1 && tt < t) t = tt;
            // The two side faces are tried as well, so a beam that passes beside the top can still
            // end on a flank. The hit counts only between the column's top and the floor, and only
            // when it is nearer than what was found so far.
            for (double xs : {c.x0, c.x1}) {
                if (std::fabs(sx) < 1e-12) continue;
                const double ts = xs / sx;
                const double ys = ts * sy;
                if (ts > 0 && ys >= c.top_y && ys <= FLOOR && ts < t) t = ts;
            }
        }
        // Noise goes on the measured range, along the beam, before rounding; both coordinates of
        // the point shift with it.
        if (noise_sd > 0) t += noise(rng);
        // Ranges are rounded to whole steps of 2 mm: 1601.3 becomes 1602.
        const double d = std::round(t / 2.0) * 2.0;
        out.push_back({std::sin(th) * d, std::cos(th) * (-d), z});
    }
}

// What is on the belt, how long it was collected and what the collection lost.
struct Scene {
    std::vector<Column> cols;
    // z_from and z_to are positions in the scene. Starting at 400 means that the belt had already
    // moved 400 mm when the collection began.
    double z_from = 0;   // first scan line
    double z_to = 1400;  // scan lines up to here
    int lost_every = 0;  // drop lost_len lines every lost_every lines
    int lost_len = 0;
    int gap_from = -1;  // lines gap_from .. gap_from + gap_len - 1 never arrive
    int gap_len = 0;
    double noise_sd = 2.0;
    // These are appended unchanged, so their z is travel since the start of the collection and not
    // a scene position. The two agree only when z_from is 0.
    std::vector<CountPoint> extra;  // stray points
};

// lines counts the scan lines that arrived, whatever is later done to pts; a test can empty the
// cloud and still report the scans as taken.
struct Scanned {
    std::vector<CountPoint> pts;
    size_t lines = 0;
};

// Casts the scene line by line. k and z advance for lost lines too, so a loss leaves a real hole
// in the travel instead of closing up the cloud.
Scanned scan(const Scene& s) {
    // The seed is fixed so that the same scene gives the same cloud on each run, and a tolerance
    // that holds once keeps holding.
    std::mt19937 rng(7);
    Scanned out;
    int k = 0;
    for (double z = s.z_from; z < s.z_to; z += LINE_MM, ++k) {
        if (s.lost_every > 0 && k % s.lost_every >= s.lost_every - s.lost_len) continue;
        if (k >= s.gap_from && k < s.gap_from + s.gap_len) continue;
        // The travel of the collection starts at 0: z - z_from.
        std::vector<CountPoint> line;
        scan_line(s.cols, z, rng, s.noise_sd, line);
        // Rebased to the start of the collection: a line at scene position 500 with z_from = 400
        // is stored at 100.
        for (CountPoint& p : line) p.z_val = z - s.z_from;
        out.pts.insert(out.pts.end(), line.begin(), line.end());
        ++out.lines;
    }
    out.pts.insert(out.pts.end(), s.extra.begin(), s.extra.end());
    return out;
}

// The configuration shared by the tests. Its rate of 50 Hz and speed of 20 cm/s match LINE_MM, and
// its floor matches the ray-cast one; a test that needs something else changes its own copy.
AppConfig qcfg() {
    AppConfig c;
    c.radar.ip = "127.0.0.1";
    c.radar.hz = 50;
    c.scan.z_speed = 20;
    c.scan.z_speed_type = "uniformSpeed";
    c.count.floor_height = FLOOR;
    c.count.base_tolerance = 50;
    c.count.per_level_tolerance = 20;
    c.count.point_dilate = 8;
    c.count.layer_algorithm = "LevelTolerance";
    c.count.z_interpolate_mode = "none";
    // The filter keeps 800 mm to each side and 100 mm below the floor. The outer beams meet the
    // floor about 2770 mm out, so much of the bare floor lies outside it, while the stacks used
    // here fit within its width.
    c.filter.polygon = {{-800, 0}, {-800, FLOOR + 100}, {800, FLOOR + 100}, {800, 0}};
    c.filter.poly_n = 4;
    c.filter.sparse_cut.enable = true;
    c.filter.tail_cut.enable = false;
    return c;
}

// A collection as the service knows it: every line's scan taken, at 50 lines per second.
TaskInfo collection(const Scene& s, const Scanned& sc) {
    TaskInfo in;
    in.source = "tcp";
    in.has_times = true;
    // The duration covers the whole travel, lost lines included. The default stack scene is 1200
    // mm long: 300 lines, 6 s.
    in.scan_duration_s = (s.z_to - s.z_from) / LINE_MM / 50.0;
    in.has_losses = true;
    // Only the lines that arrived are reported. A scene with losses therefore shows fewer scans
    // than rate times duration, while scans_missing keeps its default until a test sets it.
    in.losses.scans = sc.lines;
    return in;
}

std::string codes_text(const TaskQuality& q) {
    std::string t;
    for (const std::string& c : q.codes()) t += c + " ";
    return t;
}

// Leaves 200 mm of bare belt behind the stack, as the default z_start does in front of it, so
// neither end is cut unless a test moves z_from or z_to.
Scene stack_scene(const Stack& st) {
    Scene s;
    st.add_to(s.cols);
    s.z_to = st.z_start + st.nz * st.l + 200;
    return s;
}

// Guards against false alarms: each stack must give its true count, the level ok and exactly one
// counted object with both edges clear.
TEST(CountQuality, OrdinaryStacksThatCountRightAreOk) {
    struct Case {
        Stack st;
        double noise;
        int lost_every = 0;  // one line in so many never arrives (counted by the numbering)
    };
    std::vector<Case> cases;
    cases.push_back({Stack{}, 2.0});
    cases.push_back({Stack{400, 300, 200, 3, 2, 0, 4}, 2.0});
    cases.push_back({Stack{400, 300, 200, 3, 2, 3, 0}, 0.0});
    cases.push_back({Stack{600, 400, 250, 2, 2, 3, 1}, 3.0});
    cases.push_back({Stack{300, 200, 150, 4, 3, 4, 7}, 2.0});
    Stack off;
    // Moves the footprint from -450..450 to -300..600 mm, still inside the filter polygon.
    off.x_shift = 150;
    cases.push_back({off, 2.0});
    // Single lines lost here and there: the top view bridges them and the count stays right.
    cases.push_back({Stack{}, 2.0, 60});
    cases.push_back({Stack{300, 200, 150, 4, 3, 4, 7}, 2.0, 45});
    for (size_t i = 0; i < cases.size(); ++i) {
        const Stack& st = cases[i].st;
        Scene s = stack_scene(st);
        s.noise_sd = cases[i].noise;
        s.lost_every = cases[i].lost_every;
        s.lost_len = cases[i].lost_every > 0 ? 1 : 0;
        const Scanned sc = scan(s);
        TaskInfo in = collection(s, sc);
        // The lines the travel should have given minus those that arrived. For the default stack
        // with one line lost in 60 that is 300 - 295 = 5.
        in.losses.scans_missing =
            static_cast<uint64_t>(std::lround((s.z_to - s.z_from) / LINE_MM)) - sc.lines;
        // Makes sure that the loss really took place; without it a scene that dropped nothing
        // would pass and prove nothing.
        if (cases[i].lost_every > 0) {
            ASSERT_GE(in.losses.scans_missing, 4u);
        }
        const TaskOutcome o =
            run_count_task(sc.pts, {st.l, st.w, st.h, st.nx * st.nz, "q"}, qcfg(), in, 0.0);
        SCOPED_TRACE(test_support::case_name(i, codes_text(o.record.quality)));
        EXPECT_EQ(o.count(), st.truth());
        EXPECT_EQ(o.record.quality.level, "ok");
        ASSERT_EQ(o.record.quality.objects.size(), 1u);
        EXPECT_TRUE(o.record.quality.objects[0].counted);
        EXPECT_FALSE(o.record.quality.cut_start || o.record.quality.cut_end);
    }
}

// One failure to provoke. flag must be among those raised and level is the level of the whole
// result. Each case has its own cfg, so a changed setting does not reach the others.
struct FlagCase {
    const char* name;
    const char* flag;
    const char* level;
    Scene scene;
    CountParams box;
    // Changes to the collection facts.
    void (*facts)(TaskInfo&) = nullptr;
    AppConfig cfg = qcfg();
};

FlagCase flag_case(const char* name, const char* flag, const char* level, const Scene& scene,
                   const CountParams& box) {
    FlagCase f;
    f.name = name;
    f.flag = flag;
    f.level = level;
    f.scene = scene;
    f.box = box;
    return f;
}

std::vector<FlagCase> flag_cases() {
    std::vector<FlagCase> v;
    const Stack st;  // 2 full layers of 6, 3 on top: 15 boxes
    const CountParams box{st.l, st.w, st.h, 6, "q"};
    const Scene base = stack_scene(st);
    {
        Scene s;
        v.push_back(flag_case("empty belt", "no_object", "invalid", s, box));
    }
    {
        Scene s = base;
        // The loose box begins at 1200, 200 mm behind the end of the stack at 1000, and ends at
        // 1600. Scanning on to 1800 keeps the end clear, so that the second object is the failure
        // being tested.
        Stack loose{400, 300, 200, 1, 1, 1, 0, 1200, 0};
        loose.add_to(s.cols);
        s.z_to = 1800;
        v.push_back(flag_case("loose box behind the stack", "multiple_objects", "invalid", s, box));
    }
    {
        Scene s = base;
        s.z_from = 400;  // the stack's front already passed
        v.push_back(
            flag_case("collection starts inside the stack", "cut_at_start", "invalid", s, box));
    }
    {
        Scene s = base;
        // The stack reaches from 200 to 1000, so its last 200 mm are never seen.
        s.z_to = 800;
        v.push_back(flag_case("collection ends inside the stack", "cut_at_end", "invalid", s, box));
    }
    v.push_back(flag_case("box larger than the stack", "box_larger_than_object", "invalid", base,
                          {1300, 1000, 200, 6, "q"}));
    v.push_back(flag_case("box taller than the stack", "box_taller_than_object", "invalid", base,
                          {400, 300, 900, 6, "q"}));
    // The surfaces at 400 and 600 mm are still whole multiples of 100, levels 4 and 6, so the
    // remainder alone cannot give the wrong height away.
    v.push_back(flag_case("h half the real height", "height_mismatch", "uncertain", base,
                          {400, 300, 100, 6, "q"}));
    v.push_back(flag_case("h a third above the real", "height_mismatch", "uncertain", base,
                          {400, 300, 270, 6, "q"}));
    v.push_back(flag_case("maxPerLayer below the real", "footprint_mismatch", "uncertain", base,
                          {400, 300, 200, 4, "q"}));
    {
        // One box more than a layer of 15 holds.
        const Stack wide{300, 200, 125, 5, 3, 2, 0};
        v.push_back(flag_case("maxPerLayer one above a large layer", "footprint_mismatch",
                              "uncertain", stack_scene(wide), {300, 200, 125, 16, "q"}));
    }
    {
        // Six layers of 200 mm sent as 260 mm: every surface still lies inside one of the
        // count's wide level windows.
        const Stack tall{400, 300, 200, 3, 2, 5, 1};
        v.push_back(flag_case("h 30 % above the real on a tall stack", "height_mismatch",
                              "uncertain", stack_scene(tall), {400, 300, 260, 6, "q"}));
    }
    v.push_back(flag_case("maxPerLayer above the real", "footprint_mismatch", "uncertain", base,
                          {400, 300, 200, 9, "q"}));
    // The layer covers 800 x 900 mm. Boxes of 400 x 300 fill it with exactly 6, while 530 x 300
    // gives about 4.5, which is no whole number of boxes.
    v.push_back(flag_case("l a third too long", "layer_fraction", "uncertain", base,
                          {530, 300, 200, 6, "q"}));
    {
        Scene s = base;
        s.lost_every = 100;  // 10 % in bursts of 10
        s.lost_len = 10;
        v.push_back(flag_case("lost scan bursts", "scans_missing", "uncertain", s, box));
    }
    {
        FlagCase f =
            flag_case("device counts missing scans", "scans_missing", "uncertain", base, box);
        // Only the counter changes here; the cloud itself is complete. The flag has to come from
        // the reported number.
        f.facts = [](TaskInfo& in) { in.losses.scans_missing = 12; };
        v.push_back(f);
    }
    {
        FlagCase f =
            flag_case("fewer scans than rate x time", "scans_missing", "uncertain", base, box);
        // 6 s become 9 s, so 450 lines were due and 300 came.
        f.facts = [](TaskInfo& in) { in.scan_duration_s *= 1.5; };
        v.push_back(f);
    }
    {
        FlagCase f = flag_case("queue drops", "data_lost", "uncertain", base, box);
        f.facts = [](TaskInfo& in) { in.losses.scans_dropped = 2; };
        v.push_back(f);
    }
    {
        FlagCase f =
            flag_case("reconnect without a gap", "lidar_reconnected", "uncertain", base, box);
        f.facts = [](TaskInfo& in) { in.lidar_reconnects = 1; };
        v.push_back(f);
    }
    {
        Scene s = base;
        s.gap_from = 5;  // the link was down for 30 lines before the stack came
        s.gap_len = 30;
        FlagCase f = flag_case("reconnect with a gap", "lidar_reconnected", "invalid", s, box);
        f.facts = [](TaskInfo& in) { in.losses.reconnects = 1; };
        v.push_back(f);
    }
    {
        FlagCase f = flag_case("point cap", "cap_reached", "uncertain", base, box);
        f.facts = [](TaskInfo& in) {
            in.cap = CollectionCap::max_points;
            in.stop_note = "cap";
        };
        v.push_back(f);
    }
    {
        // The configuration says eight times the scan lines the layer got.
        FlagCase f = flag_case("layer scanned thinly", "few_points", "uncertain", base, box);
        f.cfg.radar.hz = 400;
        // Dividing the time by the same eight keeps rate times duration at 300 lines, equal to
        // what arrived. The thin layer is then tested without a shortage of scans on top.
        f.facts = [](TaskInfo& in) { in.scan_duration_s /= 8.0; };
        v.push_back(f);
    }
    return v;
}

TEST(CountQuality, EachFailureIsFlaggedWithItsLevel) {
    const std::vector<FlagCase> cases = flag_cases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const FlagCase& f = cases[i];
        const Scanned sc = scan(f.scene);
        TaskInfo in = collection(f.scene, sc);
        // Runs after collection() has filled in the facts, so a case can scale or overwrite them.
        if (f.facts) f.facts(in);
        const TaskOutcome o = run_count_task(sc.pts, f.box, f.cfg, in, 0.0);
        const TaskQuality& q = o.record.quality;
        SCOPED_TRACE(test_support::case_name(i, f.name) + ": " + codes_text(q) + " count " +
                     std::to_string(o.count()));
        // Other flags may be raised beside the expected one; the level check still covers all of
        // them together.
        EXPECT_TRUE(q.has(f.flag));
        EXPECT_EQ(q.level, f.level);
        // Whatever was raised must carry its text in both languages.
        for (const QualityFlag& fl : q.flags) {
            EXPECT_FALSE(fl.message.empty());
            EXPECT_FALSE(fl.message_zh.empty());
        }
    }
}

TEST(CountQuality, TheCountedObjectAndTheCutEdgeAreNamed) {
    Stack st;
    Scene s = stack_scene(st);
    // The loose box covers x -450 to -150 and z 1300 to 1700, which are the numbers checked below.
    Stack loose{400, 300, 200, 1, 1, 1, 0, 1300, -300};
    loose.add_to(s.cols);
    s.z_to = 1704;  // the loose box reaches the end
    const Scanned sc = scan(s);
    const TaskOutcome o =
        run_count_task(sc.pts, {400, 300, 200, 6, "q"}, qcfg(), collection(s, sc), 0.0);
    const TaskQuality& q = o.record.quality;
    // Has to stop the test on failure, since the lines below index both objects.
    ASSERT_EQ(q.objects.size(), 2u) << codes_text(q);
    // The stack (largest) was counted; the loose box is behind it, at its travel position.
    EXPECT_TRUE(q.objects[0].counted);
    EXPECT_FALSE(q.objects[1].counted);
    // Two scan lines of slack along the travel. Across the belt the slack is 30 mm, and the height
    // of three layers, 600 mm, may be off by 10.
    EXPECT_NEAR(q.objects[1].z_min, 1300, 2 * LINE_MM);
    EXPECT_NEAR(q.objects[1].z_max, 1700, 2 * LINE_MM);
    EXPECT_NEAR(q.objects[1].x_min, -450, 30);
    EXPECT_NEAR(q.objects[1].x_max, -150, 30);
    EXPECT_NEAR(q.objects[0].top_height, 600, 10);
    // The edges are judged on the counted object.
    EXPECT_FALSE(q.cut_end);
    EXPECT_TRUE(q.has("multiple_objects"));
}

// The collection's cap, not its note's words, says whether the cloud ends at its last line (a point
// cap: the collection went on without keeping points) or at the travel of its duration.
TEST(CountQuality, ThePointCapEndsTheTravelAtTheCloudsLastLine) {
    const Stack st;
    Scene s = stack_scene(st);
    s.z_to = 800;  // the last kept line lies inside the stack; the collection ran on to 1400
    const Scanned sc = scan(s);
    struct Case {
        CollectionCap cap;
        const char* note;
        bool cut_end;
        bool cap_flag;
    };
    const Case cases[] = {
        {CollectionCap::none, "", false, false},
        {CollectionCap::max_points, "点数达到上限", true, true},
        {CollectionCap::max_scan_time, "time cap", false, true},
        // A note alone (no cap) is only words.
        {CollectionCap::none, "scan.max_points=10", false, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(test_support::case_name(i, k.note));
        TaskInfo in = collection(s, sc);
        // Seven seconds, the time for 1400 mm, although the cloud stops before 800. Judged by
        // duration the stack's end at 1000 is clear; judged by the last kept line it is cut.
        in.scan_duration_s = 1400 / LINE_MM / 50.0;
        in.cap = k.cap;
        in.stop_note = k.note;
        const TaskOutcome o = run_count_task(sc.pts, {400, 300, 200, 6, "q"}, qcfg(), in, 0.0);
        const TaskQuality& q = o.record.quality;
        EXPECT_EQ(q.has("cut_at_end"), k.cut_end) << codes_text(q);
        EXPECT_EQ(q.has("cap_reached"), k.cap_flag) << codes_text(q);
    }
}

TEST(CountQuality, WithoutCollectionTimesTheEdgesAreNotAssessed) {
    const Stack st;
    Scene s = stack_scene(st);
    s.z_from = 400;
    const Scanned sc = scan(s);
    // Nothing is filled in, neither times nor losses. The stack's front is missing just as in the
    // cut_at_start case, but without times that must not be claimed.
    TaskInfo in;  // nerio2_analyze of a bare cloud
    const TaskOutcome o = run_count_task(sc.pts, {400, 300, 200, 6, "q"}, qcfg(), in, 0.0);
    const TaskQuality& q = o.record.quality;
    EXPECT_FALSE(q.has("cut_at_start"));
    EXPECT_FALSE(q.travel_known);
    // Codes that could not be judged are listed, so a reader can tell them from checks that found
    // nothing wrong.
    for (const char* code : {"cut_at_start", "cut_at_end", "scans_missing"})
        EXPECT_NE(std::find(q.not_assessed.begin(), q.not_assessed.end(), code),
                  q.not_assessed.end())
            << code;
}

TEST(QualityLevel, InvalidBeatsUncertainBeatsOk) {
    struct Case {
        std::vector<const char*> codes;
        bool gap;
        const char* level;
    };
    // The gap matters only together with lidar_reconnected, which it raises from uncertain to
    // invalid; data_lost with a gap stays uncertain. One invalid code outweighs any uncertain ones
    // beside it.
    const Case cases[] = {
        {{}, false, "ok"},
        {{"layer_fraction"}, false, "uncertain"},
        {{"few_points", "data_lost", "cap_reached", "scans_missing"}, false, "uncertain"},
        {{"layer_fraction", "multiple_objects"}, false, "invalid"},
        {{"cut_at_end"}, false, "invalid"},
        {{"no_object"}, false, "invalid"},
        {{"box_taller_than_object"}, false, "invalid"},
        {{"box_larger_than_object"}, false, "invalid"},
        {{"cut_at_start"}, false, "invalid"},
        {{"lidar_reconnected"}, false, "uncertain"},
        {{"lidar_reconnected"}, true, "invalid"},
        {{"data_lost"}, true, "uncertain"},
    };
    for (const Case& c : cases) {
        std::vector<QualityFlag> flags;
        std::string name;
        for (const char* code : c.codes) {
            flags.push_back(quality_flag(code));
            name += std::string(code) + " ";
        }
        EXPECT_EQ(quality_level(flags, c.gap), c.level) << name << c.gap;
    }
}

TEST(QualityRegions, SeparateBlobsAreObjectsAndSmallOnesAreNot) {
    // Fills a flat rectangle with points every 4 mm along z and every 5 mm along x, close enough
    // to form one region. The height is the same throughout, so only the top view separates the
    // blobs.
    auto blob = [](std::vector<CountPoint>& v, double x0, double x1, double z0, double z1) {
        for (double z = z0; z <= z1; z += 4)
            for (double x = x0; x <= x1; x += 5) v.push_back({x, 1000, z});
    };
    struct Case {
        const char* name;
        double gap_mm;  // between the two 300 x 300 blobs along travel
        double bridge;
        size_t objects;
    };
    // Without a bridge 30 mm still joins and 60 mm separates. A bridge of 60 closes a gap of 60
    // but not one of 120.
    const Case cases[] = {{"touching", 4, 0, 1},     {"30 mm apart", 30, 0, 1},
                          {"60 mm apart", 60, 0, 2}, {"far apart", 500, 0, 2},
                          {"bridged", 60, 60, 1},    {"beyond the bridge", 120, 60, 2}};
    for (const Case& c : cases) {
        std::vector<CountPoint> v;
        blob(v, 0, 300, 0, 300);
        blob(v, 0, 300, 300 + c.gap_mm, 600 + c.gap_mm);
        blob(v, -400, -380, 0, 20);  // 20 x 20 mm: stray
        // The area 300 * 300 * 0.25 = 22500 is a quarter of one blob, far above the 400 mm² of the
        // stray patch, which therefore must not be counted as an object.
        const auto r = quality_regions(v, {}, 20, 20, c.bridge, 300 * 300 * 0.25, 30);
        EXPECT_EQ(r.size(), c.objects) << c.name;
    }
}

TEST(QualityText, JsonReplyLogAndConsoleCarryLevelAndCodes) {
    TaskQuality q;
    q.assessed = true;
    q.flags = {quality_flag("multiple_objects", "2 objects"), quality_flag("few_points")};
    q.level = quality_level(q.flags, false);
    q.z_unit = "mm";
    q.objects.push_back({-450, -150, 1300, 1700, 120000, 500, 200, false});
    // The fields start with a comma because they are put behind the existing fields of a reply.
    EXPECT_EQ(quality_reply_fields(q),
              R"(,"quality":"invalid","flags":["multiple_objects","few_points"])");
    EXPECT_EQ(quality_log_line(q), "[quality] level=invalid flags=multiple_objects,few_points\n");
    const std::string json = quality_json(q);
    EXPECT_NE(json.find(R"("level":"invalid")"), std::string::npos);
    // The detail given to quality_flag() appears in brackets before the full stop of the standard
    // message.
    EXPECT_NE(
        json.find(
            R"({"code":"multiple_objects","message":"More than one separate object in the top view (2 objects)."})"),
        std::string::npos)
        << json;
    // The travel was never set on this result, so it is written as null and not as a number.
    EXPECT_NE(json.find(R"("travel":null)"), std::string::npos);
    EXPECT_NE(json.find(R"("x_min":-450,"x_max":-150,"z_min":1300,"z_max":1700)"),
              std::string::npos);
    const std::string line = quality_console_line("[TCP] ", q);
    EXPECT_EQ(line.rfind("[TCP] ", 0), 0u);
    EXPECT_NE(line.find("俯视图中有不止一个分开的物体"), std::string::npos);
    TaskQuality ok;
    ok.assessed = true;
    // A good result prints nothing on the console, while the log still gets its line, with the
    // word none in place of codes.
    EXPECT_EQ(quality_console_line("[TCP] ", ok), "");
    EXPECT_EQ(quality_log_line(ok), "[quality] level=ok flags=none\n");
}

// ---- Check --------------------------------------------------------------------------------------

struct CheckCase {
    const char* name;
    const char* flag;  // nullptr: ok
    const char* level;
    Scene scene;
};

TEST(CheckQuality, SlicesOfAWholeBoxAreOkAndFailuresAreFlagged) {
    // The folder names passed to run_check_task are relative, so this has to live until the last
    // case has run.
    test_support::ScopedTempCwd cwd("quality_check");
    Scene box;
    // A box 1000 mm wide and 1100 mm high between 200 and 900 along the travel. Ending the scan at
    // 1100 leaves 200 mm of free belt on both sides.
    box.cols.push_back({-500, 500, 200, 900, FLOOR - 1100});
    box.z_to = 1100;
    std::vector<CheckCase> cases;
    cases.push_back({"whole box", nullptr, "ok", box});
    {
        Scene s = box;
        s.z_from = 300;
        cases.push_back({"box in view at the start", "cut_at_start", "invalid", s});
    }
    {
        Scene s = box;
        s.z_to = 700;
        cases.push_back({"box in view at the end", "cut_at_end", "invalid", s});
    }
    {
        Scene s = box;
        s.extra.push_back({0, 200, 600});  // one stray point 300 mm above the box
        cases.push_back({"one stray point above the box", "few_points", "uncertain", s});
    }
    {
        Scene s;
        cases.push_back({"nothing collected", "no_object", "invalid", s});
    }
    AppConfig c = qcfg();
    c.log.enable = false;
    for (size_t i = 0; i < cases.size(); ++i) {
        const CheckCase& k = cases[i];
        Scanned sc = scan(k.scene);
        // An empty scene still yields floor points, so the cloud is emptied here while the scan
        // count stays. The case is found by its name, which has to match the text given above.
        if (std::string(k.name) == "nothing collected") sc.pts.clear();
        const std::string dir = "c" + std::to_string(i);
        const TaskOutcome o = run_check_task(sc.pts, c, collection(k.scene, sc), 0.0, dir, dir);
        const TaskQuality& q = o.record.quality;
        SCOPED_TRACE(test_support::case_name(i, k.name) + ": " + codes_text(q));
        if (k.flag)
            EXPECT_TRUE(q.has(k.flag));
        else
            EXPECT_TRUE(q.flags.empty());
        EXPECT_EQ(q.level, k.level);
    }
}

TEST(TaskRecord, ResultJsonHoldsTheQualityAndLogTheLine) {
    test_support::ScopedTempCwd cwd("quality_record");
    const Stack st;
    Scene s = stack_scene(st);
    s.z_to = 800;  // cut at the end
    const Scanned sc = scan(s);
    AppConfig c = qcfg();
    // The log has to be on, because its text is read back below.
    c.log.enable = true;
    TaskOutcome o = run_count_task(sc.pts, {400, 300, 200, 6, "q"}, c, collection(s, sc), 0.0);
    std::filesystem::create_directories("out");
    write_count_outcome_into("out", o);
    const std::string json = test_support::read_file("out/result.json");
    // The match runs from the level into the first flag, so it also fixes their order: the level
    // first, then cut_at_end at the head of the list.
    EXPECT_NE(json.find(R"("quality":{"level":"invalid","flags":[{"code":"cut_at_end")"),
              std::string::npos)
        << json.substr(json.find("\"quality\""));
    const std::string log = test_support::read_file("out/log.txt");
    EXPECT_NE(log.find("[quality] level=invalid flags=cut_at_end"), std::string::npos) << log;
}

}  // namespace

namespace {

// Takes a reply through three states: setting off, setting on, and setting on with a quality that
// was never assessed. Only the second may change the text, and it must keep the fields already
// there in their order.
TEST(QualityReply, AddedAfterTheFieldsOnlyWithTheSetting) {
    TaskQuality q;
    q.assessed = true;
    q.flags = {quality_flag("cut_at_start")};
    q.level = quality_level(q.flags, false);
    const std::string reply = R"({"code":200,"message":"count done","count":5,"task_id":"A"})";
    AppConfig c;
    EXPECT_EQ(reply_with_quality(reply, q, c), reply);  // off by default: the reply as it was
    c.server.reply_quality = true;
    EXPECT_EQ(reply_with_quality(reply, q, c),
              R"({"code":200,"message":"count done","count":5,"task_id":"A",)"
              R"("quality":"invalid","flags":["cut_at_start"]})");
    TaskQuality none;  // not judged: nothing to add
    EXPECT_EQ(reply_with_quality(reply, none, c), reply);
}

}  // namespace
