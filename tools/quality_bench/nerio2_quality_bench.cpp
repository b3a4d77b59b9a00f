// nerio2_quality_bench: runs every scene of the quality benchmark through the service's
// analysis and prints, per family, how often the answer was right and how often the quality
// flagged it, with the three targets.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "quality_scenes.h"

namespace {

// Swallows the analysis' console lines while the scenes run; keeps no state, so threads may
// share it.
class NullBuf : public std::streambuf {
  protected:
    // Returning anything but eof tells the stream that the character was taken. A plain return of
    // c would report failure when c is eof itself, and the stream would then go into an error
    // state.
    int overflow(int c) override { return traits_type::not_eof(c); }
    // Claims the full length as written; a smaller count would make the stream set its bad bit.
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

using qbench::Tally;

// The first column is 36 characters plus one space on each side, hence the 38 dashes. The widths
// here and in print_row have to change together or the table columns drift apart.
void print_header(const char* first) {
    std::printf("| %-36s | results | right | wrong | wrong, flagged | right, flagged |\n", first);
    std::printf("|%s|--------:|------:|------:|---------------:|---------------:|\n",
                std::string(38, '-').c_str());
}
void print_row(const std::string& name, const Tally& r) {
    std::printf("| %-36s | %7d | %5d | %5d | %14d | %14d |\n", name.c_str(), r.results, r.right,
                r.wrong, r.wrong_flagged, r.right_flagged);
}

// An empty group gives 100, so a target with nothing to judge reads as met: pct(0, 0) is 100,
// pct(1, 4) is 25. A rate that should be low needs its own zero case, as false_alarms has in main.
double pct(int a, int b) {
    return b == 0 ? 100.0 : 100.0 * a / b;
}

// Everything about one scene: the belt, the window, the request, the truth and the answer.
int describe(const qbench::BenchScene& s) {
    std::printf("#%d %s / %s: %s\n", s.index, s.family.c_str(), s.variant.c_str(), s.name.c_str());
    std::printf("window %.0f..%.0f ms (%.0f ms), %.0f Hz, beam step %u, floor %.0f mm\n",
                s.start_ms, s.start_ms + s.duration_ms, s.duration_ms, s.hz,
                static_cast<unsigned>(s.geometry.resolution), s.scene.floor_mm);
    const auto& fx = s.scene.effects;
    std::printf("effects: noise %.1f mm, smear %.2f, loss %.4f x %d", fx.noise_mm, fx.smear_prob,
                fx.loss_prob, fx.loss_burst);
    // A negative reconnect_at_ms stands for a scene whose link stays up; collect tests it the same
    // way.
    if (s.reconnect_at_ms >= 0)
        std::printf(", link down %.0f..%.0f ms", s.reconnect_at_ms,
                    s.reconnect_at_ms + s.reconnect_gap_ms);
    std::printf("\n");
    for (const auto& b : s.scene.boxes)
        std::printf("  box x %.0f..%.0f travel %.0f..%.0f h %.0f\n", b.x0, b.x1, b.t0, b.t1, b.h);
    // The same three calls as a worker thread in main makes: scene_config, collect, answer. The
    // scan engine is seeded from the scene, so a scene picked out of a full run can be studied
    // here on the same simulated scans.
    const AppConfig c = qbench::scene_config(s);
    const qbench::Collection col = qbench::collect(s, c);
    std::printf("scans %llu (missing %llu), points %zu, losses: disconnects %llu reconnects %llu\n",
                static_cast<unsigned long long>(col.scans_taken),
                static_cast<unsigned long long>(col.losses.scans_missing), col.cloud.size(),
                static_cast<unsigned long long>(col.losses.disconnects),
                static_cast<unsigned long long>(col.losses.reconnects));
    // The random suffix keeps two runs on one machine from writing into each other's directory.
    // The cleanup below takes an error code, so a directory that cannot be removed does not throw
    // and lose the report.
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() /
        ("nerio2_quality_bench_" + std::to_string(std::random_device{}()));
    const qbench::Answer a = qbench::answer(s, c, col, work.string());
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    if (s.function == qbench::Function::count)
        std::printf("request %.0f x %.0f x %.0f, maxPerLayer %d: count %d, truth %d\n%s\n", s.box.l,
                    s.box.w, s.box.h, s.box.maxPerLayer, a.count, s.truth_count, a.detail.c_str());
    else
        std::printf("fills %.1f / %.1f, truth %.1f / %.1f\n", a.detect.start_fill_pct,
                    a.detect.end_fill_pct, 100 * s.check.start_fraction,
                    100 * s.check.end_fraction);
    std::printf("quality %s: %s", a.level.c_str(), a.reasons.c_str());
    std::printf("\nright: %s\n", qbench::is_right(s, a) ? "yes" : "no");
    return 0;
}

// Returns 2 so that callers can write return usage(); main gives the same code for a family
// without scenes.
int usage() {
    std::fprintf(
        stderr,
        "usage: nerio2_quality_bench [--seed N] [--threads N] [--family F] [--misses|--all]\n"
        "  --seed N     scene generator seed (default 22: the published tables)\n"
        "  --threads N  scenes run at once (default: the cores, at most 6)\n"
        "  --family F   only the scenes of family F\n"
        "  --misses     list every scene whose answer was wrong and unflagged or\n"
        "               right and flagged outside the failure families, with its flags\n"
        "  --all        list every scene so\n"
        "  --hz F       scan rate (default 50) and --beam-step N hundredths of a degree\n"
        "               between beams (default 8): smaller scenes, as the test runs them\n"
        "  --scene N    describe scene N and the service's answer in full\n");
    return 2;
}

}  // namespace

// Parses the options, builds all scenes, then takes one of three ways out: one scene described in
// full, one raw line per scene, or the tables with the targets. The exit code is 0 even when a
// target reads NO, so a caller that wants a verdict has to read the output.
int main(int argc, char** argv) {
    uint64_t seed = 22;
    // hardware_concurrency may return 0 when the count is unknown; the inner max turns that into 1
    // before the cap of 6 applies.
    unsigned threads = std::min(6u, std::max(1u, std::thread::hardware_concurrency()));
    std::string only;
    bool misses = false, every = false;
    int one = -1;
    bool figures = false;
    qbench::SceneScale scale;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that takes a value matches just when another argument follows; as the last
        // word it falls through to usage. The ++i consumes the value so that the loop does not
        // read it as an option.
        if (a == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--threads" && i + 1 < argc)
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        else if (a == "--family" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--misses")
            misses = true;
        else if (a == "--hz" && i + 1 < argc)
            scale.hz = std::atof(argv[++i]);
        else if (a == "--beam-step" && i + 1 < argc)
            scale.resolution = static_cast<uint16_t>(std::atoi(argv[++i]));
        else if (a == "--scene" && i + 1 < argc)
            one = std::atoi(argv[++i]);
        else if (a == "--figures")
            figures = true;
        else if (a == "--all")
            misses = every = true;
        else
            return usage();
    }
    // The full list is built even for one scene or one family, because a scene's number is its
    // position in that list. Filtering first would give the same scene a different number.
    std::vector<qbench::BenchScene> scenes = qbench::make_scenes(seed, scale);
    if (one >= 0) {
        if (one >= static_cast<int>(scenes.size())) return usage();
        return describe(scenes[static_cast<size_t>(one)]);
    }
    // remove_if keeps the order of the remaining scenes, and each keeps the index it got in the
    // full list, so the numbers printed below still work with --scene.
    if (!only.empty())
        scenes.erase(std::remove_if(scenes.begin(), scenes.end(),
                                    [&](const qbench::BenchScene& s) { return s.family != only; }),
                     scenes.end());
    if (scenes.empty()) {
        std::fprintf(stderr, "no scene in family %s\n", only.c_str());
        return 2;
    }
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() /
        ("nerio2_quality_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(work);

    // Sized before the threads start, so each worker writes to its own element without a lock and
    // nothing is reallocated under them. answers[i] belongs to scenes[i] from here to the end.
    std::vector<qbench::Answer> answers(scenes.size());
    std::atomic<size_t> next{0};
    const auto t0 = std::chrono::steady_clock::now();
    // Swapping the stream buffers silences std::cout and std::cerr but not printf, which this tool
    // uses for its own output. null has to outlive the swap: the old buffers go back after the
    // threads are joined and before null is destroyed.
    NullBuf null;
    std::streambuf* out = std::cout.rdbuf(&null);
    std::streambuf* err = std::cerr.rdbuf(&null);
    {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                // The atomic increment hands out each index once. With three scenes and two
                // threads, the threads might take 0 and 1, the first to finish takes 2, and then
                // each draws a number past the end and stops. Long scenes therefore do not hold up
                // a fixed share of the others.
                for (size_t i = next++; i < scenes.size(); i = next++) {
                    const AppConfig c = qbench::scene_config(scenes[i]);
                    const qbench::Collection col = qbench::collect(scenes[i], c);
                    answers[i] = qbench::answer(scenes[i], c, col, work.string());
                }
            });
        // The joins also make the workers' writes to answers visible to this thread, which reads
        // them without a lock from here on.
        for (auto& th : pool) th.join();
    }
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::error_code ec;
    std::filesystem::remove_all(work, ec);

    // One line of key=value fields per scene, meant for further processing. An empty flag list
    // prints as "-" so that the field is not blank, and the return skips the tables.
    if (figures) {
        for (size_t i = 0; i < scenes.size(); ++i) {
            const auto& s = scenes[i];
            const auto& a = answers[i];
            std::string flags;
            for (const auto& f : a.flags) flags += (flags.empty() ? "" : ",") + f;
            std::printf("%d %s %s right=%d level=%s flags=%s", s.index, s.family.c_str(),
                        s.failure ? "failure" : "ordinary", qbench::is_right(s, a) ? 1 : 0,
                        a.level.c_str(), flags.empty() ? "-" : flags.c_str());
            std::printf(" sent_max=%d count=%d truth=%d", s.box.maxPerLayer, a.count,
                        s.truth_count);
            for (const auto& [k, v] : a.figures) std::printf(" %s=%g", k.c_str(), v);
            std::printf("\n");
        }
        return 0;
    }
    const qbench::FamilyTable table = qbench::family_table(scenes, answers);
    const Tally& all = table.all;
    // A map would sort families and variants by name, so these vectors keep the order in which
    // they first appear, which is the order the scenes were made in.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> variants;
    std::map<std::pair<std::string, std::string>, Tally> var;
    for (size_t i = 0; i < scenes.size(); ++i) {
        const auto& s = scenes[i];
        if (std::find(order.begin(), order.end(), s.family) == order.end())
            order.push_back(s.family);
        auto& vs = variants[s.family];
        if (std::find(vs.begin(), vs.end(), s.variant) == vs.end()) vs.push_back(s.variant);
        var[{s.family, s.variant}].add(qbench::is_right(s, answers[i]),
                                       qbench::is_flagged(answers[i]));
    }

    std::printf("Quality benchmark: %zu scenes from seed %llu, %.1f s on %u threads\n\n",
                scenes.size(), static_cast<unsigned long long>(seed), secs, threads);
    std::printf(
        "Flagged: the quality level is not \"ok\". Right: the count equals the true "
        "count; a check's two fills lie within %.0f points of the covered share.\n",
        qbench::CHECK_FILL_TOLERANCE_PCT);
    if (table.looks_right.results > 0)
        std::printf(
            "A row \"family: variant\" holds that family's scenes that look from above exactly "
            "like a right request of other boxes; they are in \"all\" and in the targets.\n");
    std::printf("\n");
    print_header("family");
    for (const auto& [name, row] : table.rows) print_row(name, row);
    print_row("all", all);
    for (const auto& f : order) {
        std::printf("\n%s\n\n", f.c_str());
        print_header("variant");
        for (const auto& v : variants[f]) print_row(v, var[{f, v}]);
    }
    std::printf("\nTargets\n\n");
    std::printf("| %-58s | figure   | target  | met |\n", "what");
    std::printf("|%s|---------:|--------:|-----|\n", std::string(60, '-').c_str());
    const double ok_right = pct(all.ok - all.ok_wrong, all.ok);
    const double wrong_flagged = pct(all.wrong_flagged, all.wrong);
    const Tally& plain = table.ordinary;
    // Without right ordinary scenes, pct would give 100 and the target would read as missed. That
    // happens with --family empty_belt, for example, where all scenes are failure scenes.
    const double false_alarms = plain.right == 0 ? 0.0 : pct(plain.right_flagged, plain.right);
    char buf[96];
    std::snprintf(buf, sizeof buf, "results marked ok that are right (%d of %d)",
                  all.ok - all.ok_wrong, all.ok);
    // Met is decided on the count, not on the printed figure: one wrong result among 3000 marked
    // ok prints as 100.0% and still reads NO.
    std::printf("| %-58s | %7.1f%% | = 100%%  | %-3s |\n", buf, ok_right,
                all.ok_wrong == 0 ? "yes" : "NO");
    std::snprintf(buf, sizeof buf, "wrong results flagged (%d of %d)", all.wrong_flagged,
                  all.wrong);
    std::printf("| %-58s | %7.1f%% | >= 99%%  | %-3s |\n", buf, wrong_flagged,
                wrong_flagged >= 99.0 ? "yes" : "NO");
    std::snprintf(buf, sizeof buf, "right results flagged, ordinary scenes (%d of %d)",
                  plain.right_flagged, plain.right);
    std::printf("| %-58s | %7.1f%% | <= 2%%   | %-3s |\n", buf, false_alarms,
                false_alarms <= 2.0 ? "yes" : "NO");
    const Tally& lr = table.looks_right;
    if (lr.results > 0) {
        // family_table adds the look-alike scenes to the overall tally too, so subtracting field
        // by field leaves the rest exactly. The values are given by position and must follow the
        // order of Tally's fields.
        const Tally seeable{all.results - lr.results,
                            all.right - lr.right,
                            all.wrong - lr.wrong,
                            all.wrong_flagged - lr.wrong_flagged,
                            all.right_flagged - lr.right_flagged,
                            all.ok - lr.ok,
                            all.ok_wrong - lr.ok_wrong};
        std::printf(
            "\nOf the %d results marked ok that are wrong, %d are on the rows \"family: variant\"; "
            "of the %d wrong results not flagged, %d are. Without those %d scenes: results "
            "marked ok that are right %.1f %% (%d of %d), wrong results flagged %.1f %% (%d of "
            "%d).\n",
            all.ok_wrong, lr.ok_wrong, all.wrong - all.wrong_flagged, lr.wrong - lr.wrong_flagged,
            lr.results, pct(seeable.ok - seeable.ok_wrong, seeable.ok),
            seeable.ok - seeable.ok_wrong, seeable.ok, pct(seeable.wrong_flagged, seeable.wrong),
            seeable.wrong_flagged, seeable.wrong);
    }
    std::printf(
        "\nA right answer in a failure family (%d of %d flagged) is not a false alarm: "
        "the scene is not one whole stack measured as asked, and saying so is wanted.\n",
        table.failures.right_flagged, table.failures.right);

    if (misses) {
        std::printf(every ? "\nScenes\n\n" : "\nMisses\n\n");
        for (size_t i = 0; i < scenes.size(); ++i) {
            const auto& s = scenes[i];
            const auto& a = answers[i];
            const bool right = qbench::is_right(s, a);
            const bool flagged = qbench::is_flagged(a);
            // Two kinds count as a miss: a wrong answer that nothing warned about, and a warning
            // on a right answer of an ordinary scene. A wrong answer that was flagged, or a right
            // one flagged in a failure family, is what the benchmark wants and is listed just with
            // --all.
            const bool miss = (!right && !flagged) || (right && flagged && !s.failure);
            if (!miss && !every) continue;
            std::string flags;
            for (const auto& f : a.flags) flags += (flags.empty() ? "" : ",") + f;
            if (s.function == qbench::Function::count)
                std::printf("#%d %s/%s: %s: count %d, truth %d, %s [%s]\n", s.index,
                            s.family.c_str(), s.variant.c_str(), s.name.c_str(), a.count,
                            s.truth_count, a.level.c_str(), flags.c_str());
            else
                std::printf(
                    "#%d %s/%s: %s: %zu points, fills %.1f / %.1f, truth %.1f / %.1f, %s [%s]\n",
                    s.index, s.family.c_str(), s.variant.c_str(), s.name.c_str(), a.points,
                    a.detect.start_fill_pct, a.detect.end_fill_pct, 100 * s.check.start_fraction,
                    100 * s.check.end_fraction, a.level.c_str(), flags.c_str());
        }
    }
    return 0;
}
