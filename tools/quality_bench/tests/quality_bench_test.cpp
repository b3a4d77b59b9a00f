// A fixed subset of the quality benchmark's scenes, small enough for every build: a result the
// quality calls "ok" is right, a scene outside what a count or check can measure is flagged with
// a reason that names its fault, and an ordinary stack measured right is not flagged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quality_scenes.h"

namespace {

// Scans at half the device's rate keep the clouds small; the counts stay exact at it.
constexpr double TEST_HZ = 25;
constexpr uint64_t SEED = 22;

// How many scenes of each family, taken from its start (its variants alternate there).
const std::map<std::string, int>& subset() {
    static const std::map<std::string, int> n = {
        {"ordinary", 6},   {"two_objects", 2}, {"loose_box", 2},   {"cut_at_start", 2},
        {"cut_at_end", 3}, {"wrong_h", 2},     {"wrong_lw", 1},    {"wrong_max_per_layer", 1},
        {"box_larger", 2}, {"empty_belt", 1},  {"lost_bursts", 2}, {"reconnect", 2},
        {"check", 2},      {"check_stray", 3},
    };
    return n;
}

struct SceneRun {
    qbench::BenchScene scene;
    qbench::Answer answer;
};

std::vector<SceneRun> run_subset() {
    std::vector<SceneRun> runs;
    std::map<std::string, int> taken;
    for (auto& s : qbench::make_scenes(SEED, {TEST_HZ, 8})) {
        const auto it = subset().find(s.family);
        // A scene that looks from above exactly like a right request cannot be flagged.
        if (it == subset().end() || taken[s.family] >= it->second || s.looks_right) continue;
        ++taken[s.family];
        runs.push_back({std::move(s), {}});
    }
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() /
        ("quality_bench_test_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(work);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> pool;
    const size_t threads = 2;
    for (size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (size_t i = t; i < runs.size(); i += threads) {
                const AppConfig c = qbench::scene_config(runs[i].scene);
                runs[i].answer = qbench::answer(runs[i].scene, c, qbench::collect(runs[i].scene, c),
                                                work.string());
            }
        });
    for (auto& th : pool) th.join();
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return runs;
}

std::string describe(const SceneRun& r) {
    std::string flags;
    for (const auto& f : r.answer.flags) flags += " " + f;
    return "#" + std::to_string(r.scene.index) + " " + r.scene.family + " / " + r.scene.variant +
           ": " + r.scene.name + "; count " + std::to_string(r.answer.count) + " truth " +
           std::to_string(r.scene.truth_count) + "; fills " +
           std::to_string(r.answer.detect.start_fill_pct) + " / " +
           std::to_string(r.answer.detect.end_fill_pct) + "; " + r.answer.level + ":" + flags;
}

bool names_one_of(const SceneRun& r) {
    const auto& want = r.scene.expected_flags;
    return std::any_of(want.begin(), want.end(), [&](const std::string& f) {
        return std::find(r.answer.flags.begin(), r.answer.flags.end(), f) != r.answer.flags.end();
    });
}

// One test for the whole subset: each case of a gtest binary runs as a process of its own, and
// the scenes are the expensive part.
TEST(QualityBench, SubsetAgainstTruth) {
    const std::vector<SceneRun> runs = run_subset();
    std::map<std::string, int> seen;
    for (const auto& r : runs) {
        SCOPED_TRACE(describe(r));
        ++seen[r.scene.family];
        // A result the quality calls "ok" is right.
        if (r.answer.level == "ok") {
            EXPECT_TRUE(qbench::is_right(r.scene, r.answer));
        }
        if (r.scene.failure) {
            // Outside what can be measured: flagged, with a reason that names the fault.
            ASSERT_FALSE(r.scene.expected_flags.empty());
            EXPECT_NE(r.answer.level, "ok");
            EXPECT_TRUE(names_one_of(r));
        } else {
            // An ordinary stack or check is measured right and not flagged.
            EXPECT_TRUE(qbench::is_right(r.scene, r.answer));
            EXPECT_EQ(r.answer.level, "ok");
            EXPECT_TRUE(r.answer.flags.empty());
        }
    }
    for (const auto& [family, n] : subset()) EXPECT_EQ(seen[family], n) << family;
}

// The tables of docs/quality.md are of these scenes: the same on every compiler (no two random
// draws in one expression, whose order of evaluation compilers choose differently).
TEST(QualityBench, ScenesAreTheSameInEveryBuild) {
    const auto scenes = qbench::make_scenes(SEED);
    ASSERT_EQ(scenes.size(), 387u);
    struct Case {
        size_t index;
        const char* name;
    };
    const Case cases[] = {
        {0, "5x2 of 300x200x125, 0 full + 9, x 93"},
        {231, "4x2 of 300x200x125, 5 full + 0, x -67; sent h 63"},
        {300, "4x3 of 400x300x200, 5 full + 7, x 139; 5 bursts of 10 scans lost"},
        {336, "check goods 1148 wide, 1052 high"},
    };
    for (const Case& c : cases) EXPECT_EQ(scenes[c.index].name, c.name) << c.index;
}

// The families are what their names say about the belt and the window: an ordinary stack and
// both objects of two lie whole inside the collection, a cut one reaches past its start or end.
TEST(QualityBench, FamiliesPlaceTheGoodsAsNamed) {
    constexpr double MM_PER_MS = 0.2;
    for (const auto& s : qbench::make_scenes(SEED, {TEST_HZ, 8})) {
        const double w0 = s.start_ms * MM_PER_MS, w1 = (s.start_ms + s.duration_ms) * MM_PER_MS;
        double t0 = 1e18, t1 = -1e18;
        for (const auto& b : s.scene.boxes) {
            t0 = std::min(t0, b.t0);
            t1 = std::max(t1, b.t1);
        }
        SCOPED_TRACE("#" + std::to_string(s.index) + " " + s.family + ": " + s.name);
        if (s.family == "empty_belt") {
            EXPECT_TRUE(s.scene.boxes.empty());
            EXPECT_EQ(s.truth_count, 0);
            continue;
        }
        if (s.function == qbench::Function::check) {
            EXPECT_LT(w0, t0);
            EXPECT_GT(w1, t1);
            continue;
        }
        ASSERT_TRUE(s.scene.stack.has_value());
        const double s0 = s.scene.stack->t_start, s1 = s0 + s.scene.stack->rows * s.scene.stack->l;
        EXPECT_GT(s.truth_count, 0);
        if (s.family == "cut_at_start") {
            EXPECT_GT(w0, s0);
            EXPECT_LT(w0, s1);
        } else if (s.family == "cut_at_end") {
            EXPECT_LT(w1, t1);
            EXPECT_GT(w1, s0);
        } else {
            EXPECT_LE(w0 + 200, t0);
            EXPECT_GE(w1 - 200, t1);
            if (s.family == "two_objects" || s.family == "loose_box") {
                const auto& st = *s.scene.stack;
                const double x0 = st.x_center - st.cols * st.w / 2, x1 = x0 + st.cols * st.w;
                const bool apart =
                    std::any_of(s.scene.boxes.begin(), s.scene.boxes.end(), [&](const auto& b) {
                        return b.t0 >= s1 || b.t1 <= s0 || b.x0 >= x1 || b.x1 <= x0;
                    });
                EXPECT_TRUE(apart);
            }
        }
    }
}

}  // namespace

namespace {

// The family table puts scenes that look right from above on a row of their own right after
// their family's, even when such a scene comes first, while "all" still counts every scene.
TEST(QualityBench, ScenesThatLookRightFromAboveHaveARowOfTheirOwn) {
    auto scene = [](const char* family, const char* variant, bool failure, bool looks_right) {
        qbench::BenchScene s;
        s.family = family;
        s.variant = variant;
        s.failure = failure;
        s.looks_right = looks_right;
        s.truth_count = 40;
        return s;
    };
    auto answer = [](int count, const char* level) {
        qbench::Answer a;
        a.count = count;
        a.level = level;
        return a;
    };
    const std::vector<qbench::BenchScene> scenes = {
        scene("ordinary", "S", false, false),
        scene("wrong_h", "h sent fits a whole stack", true, true),
        scene("wrong_h", "h too small", true, false),
        scene("wrong_h", "h too large", true, false),
        scene("wrong_h", "h sent fits a whole stack", true, true),
    };
    const std::vector<qbench::Answer> answers = {
        answer(40, "ok"),         // right, not flagged
        answer(80, "ok"),         // wrong, not flagged: no view from above tells
        answer(70, "uncertain"),  // wrong, flagged
        answer(30, "uncertain"),  // wrong, flagged
        answer(40, "uncertain"),  // right, flagged
    };
    const qbench::FamilyTable t = qbench::family_table(scenes, answers);
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[0].first, "ordinary");
    EXPECT_EQ(t.rows[1].first, "wrong_h");
    EXPECT_EQ(t.rows[2].first, "wrong_h: h sent fits a whole stack");
    const qbench::Tally& rest = t.rows[1].second;
    EXPECT_EQ(rest.results, 2);
    EXPECT_EQ(rest.wrong_flagged, 2);
    const qbench::Tally& own = t.rows[2].second;
    EXPECT_EQ(own.results, 2);
    EXPECT_EQ(own.wrong, 1);
    EXPECT_EQ(own.wrong_flagged, 0);
    EXPECT_EQ(own.right_flagged, 1);
    EXPECT_EQ(own.ok_wrong, 1);
    // The totals and the targets count every scene.
    EXPECT_EQ(t.all.results, 5);
    EXPECT_EQ(t.all.wrong, 3);
    EXPECT_EQ(t.all.wrong_flagged, 2);
    EXPECT_EQ(t.all.ok, 2);
    EXPECT_EQ(t.all.ok_wrong, 1);
    EXPECT_EQ(t.looks_right.results, 2);
    EXPECT_EQ(t.ordinary.results, 1);
    EXPECT_EQ(t.failures.results, 4);
}

}  // namespace
