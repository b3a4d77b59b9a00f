// Scenes with known truth for the quality benchmark: families of what is on the belt and what
// the client sends, generated from a seed, each collected in process the way the service
// collects (simulated scans encoded as frames, decoded by the driver's parser with the
// configured filters, converted with the collector's travel coordinate) and answered by the
// service's analysis. Whether an answer is right comes from the scene's truth alone.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "config.h"
#include "nerio2_sim/scene.h"
#include "session_losses.h"

namespace qbench {

enum class Function { count, check };

// One scene: the belt, the collection window, the request and the truth.
struct BenchScene {
    int index = 0;
    std::string family;    // table the scene is counted in
    std::string variant;   // row of that table
    std::string name;      // one line describing the scene
    bool failure = false;  // outside one whole stack measured as asked: a flag is wanted
    // The belt and the request look from above exactly like a right request of other boxes (a
    // full stack of 8 x 125 mm sent as h 250): no view from above can tell.
    bool looks_right = false;
    // Flag codes that name what is wrong with such a scene (any one of them will do).
    std::vector<std::string> expected_flags;
    Function function = Function::count;
    nerio2sim::Scene scene;
    nerio2sim::ScanGeometry geometry;
    double hz = 50;
    double start_ms = 0;     // stream time of the collection's start
    double duration_ms = 0;  // collection length
    // Stream-time spans whose scans never reach the service (the device numbered them).
    std::vector<std::pair<double, double>> lost_ms;
    // The link dropped at this stream time and came back `reconnect_gap_ms` later (< 0: never).
    double reconnect_at_ms = -1;
    double reconnect_gap_ms = 0;
    uint64_t seed = 1;
    CountParams box;  // what the client sends (count)
    // Truth: every box of the stack the request is about (count); the covered share of the
    // first and last check window of the highest surface (check).
    int truth_count = 0;
    nerio2sim::CheckTruth check;
};

// How large the scenes are: the benchmark runs the device's own beam layout; a test may
// thin the beams to stay fast under sanitizers.
struct SceneScale {
    double hz = 50;
    uint16_t resolution = 8;  // hundredths of a degree between beams
};

// Every scene of the benchmark, in a fixed order; the same for the same seed and scale.
std::vector<BenchScene> make_scenes(uint64_t seed, const SceneScale& scale = {});

// The service configuration a scene runs under (the lidar on loopback, the scene's floor and
// a region around the belt).
AppConfig scene_config(const BenchScene& s);

// What the collection of a scene gave the service: the cloud, and what the collector knows.
struct Collection {
    std::vector<CountPoint> cloud;
    uint64_t scans_taken = 0;
    double collection_ms = 0;
    SessionLosses losses;
};
Collection collect(const BenchScene& s, const AppConfig& c);

// The service's answer to a scene and its quality.
struct Answer {
    int count = 0;
    DetectResult detect;
    std::string level = "ok";                             // "ok", "uncertain" or "invalid"
    std::vector<std::string> flags;                       // their codes
    std::string reasons;                                  // their sentences
    std::vector<std::pair<std::string, double>> figures;  // what the quality measured
    std::string detail;  // the count's layer report, for looking into misses
    size_t points = 0;   // points of the collected cloud
};
// Runs the scene's function on its collection; check files go below `work_dir`.
Answer answer(const BenchScene& s, const AppConfig& c, const Collection& col,
              const std::string& work_dir);

// A check is right when both slices' fill lies within this many percentage points of the
// share of the slice window's top width that boxes cover in the scene: the fill a PLC reads
// as "full", "half" or "open" is then the one the belt holds.
inline constexpr double CHECK_FILL_TOLERANCE_PCT = 10.0;

// Right: the count equals the true count; a check's fills match the truth as above.
bool is_right(const BenchScene& s, const Answer& a);
bool is_flagged(const Answer& a);

// ---- The tables ----------------------------------------------------------------------------

// One row: results, right and wrong, flagged or not.
struct Tally {
    int results = 0, right = 0, wrong = 0, wrong_flagged = 0, right_flagged = 0;
    int ok = 0, ok_wrong = 0;  // not flagged, and of those wrong
    void add(bool right, bool flagged);
};

// The family table. A scene that looks from above exactly like a right request of other boxes
// has a row of its own ("family: variant") right after its family's row, so that the reader sees
// which results no view from above can judge; the totals and the targets still count every
// scene.
struct FamilyTable {
    std::vector<std::pair<std::string, Tally>> rows;  // families in the order of their scenes
    Tally all;
    Tally ordinary;     // scenes outside the failure families
    Tally failures;     // scenes of the failure families
    Tally looks_right;  // the scenes of the rows of their own
};
FamilyTable family_table(const std::vector<BenchScene>& scenes, const std::vector<Answer>& answers);

}  // namespace qbench
