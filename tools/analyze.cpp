/*
 * Runs the count or check task offline on a saved point cloud or raw recording and prints the
 * reply belonging to it. Control goes from analyze_main through the argument parser to
 * run_analyze, which gathers the input, the task record beside it, the configuration and the speed
 * profile, and then hands the points to run_count or run_check. A recording is rebuilt, and a
 * height column converted, only after the configuration is loaded, because both depend on it. The
 * configuration is published for the whole process, so a run first puts it back to the defaults.
 * Bad arguments and bad input end the run early with their own exit codes.
 */
#include "analyze.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <system_error>

#include "build_info.h"
#include "config.h"
#include "console.h"
#include "count.h"
#include "detect.h"
#include "io_utils.h"
#include "lidar_utils.h"
#include "nerio2_driver.h"
#include "number_text.h"
#include "pcd_format.h"
#include "recording_cloud.h"
#include "task_record_read.h"
#include "task_result.h"
#include "task_runner.h"
#include "tcp_server.h"

namespace fs = std::filesystem;

namespace {

// Takes the bytes as UTF-8 on every platform. Building the path from the plain string would use
// the native narrow encoding, which on Windows is a code page and would garble non-ASCII names.
fs::path u8path(const std::string& s) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

// The way back from u8path: UTF-8 bytes, with forward slashes as separators on every platform.
std::string path_text(const fs::path& p) {
    const std::u8string u = p.generic_u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

void info(const std::string& line) {
    say("[analyze] " + line);
}

void error(const std::string& line) {
    say_err("[analyze] error: " + line);
}

// from_chars accepts no leading plus sign, so it is skipped by hand. The whole text must be used
// up, so "400mm" is refused, and isfinite refuses "inf" and "nan", which from_chars would take.
bool parse_double(const std::string& s, double& v) {
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') ++b;
    auto r = std::from_chars(b, e, v);
    return b != e && r.ec == std::errc() && r.ptr == e && std::isfinite(v);
}

// The number must fill the whole text and fit an int: "8.5" stops at the dot and is refused, as is
// a value that overflows.
bool parse_int(const std::string& s, int& v) {
    const char* b = s.data();
    const char* e = b + s.size();
    auto r = std::from_chars(b, e, v);
    return b != e && r.ec == std::errc() && r.ptr == e;
}

// Stream formatting keeps messages short: 1600.0 becomes "1600", where std::to_string would give
// "1600.000000".
std::string num(double v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// The task record beside the input file: the facts of the collection the cloud came from, and
// the settings the task took.
struct InputTask {
    // The flag to test before using the other fields: path is already set when a record exists but
    // could not be read.
    bool found = false;
    std::string path;
    TaskInfo facts;
    AppConfig settings;
};

// A missing record is normal and gives no message. One that cannot be read is reported but does
// not stop the run, which then goes on as if there were no record.
InputTask input_task(const std::string& input) {
    InputTask t;
    const fs::path p = u8path(input).parent_path() / TASK_RESULT_FILE;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return t;
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string err;
    t.path = path_text(p);
    if (!read_task_record(ss.str(), t.facts, &t.settings, err)) {
        info(t.path + " not read (" + err + "): the cloud is judged without its collection");
        return t;
    }
    t.found = true;
    return t;
}

// Says which region decides what is counted, so that a run under other settings than the
// task's is not mistaken for the service's.
void say_region(const AppConfig& c) {
    // poly_n is raised to at least 0 before the cast, since a negative value would turn into a
    // huge size_t, and then limited to the corners present. With poly_n 4 and three corners three
    // are printed; with -1 the line says "none".
    std::ostringstream os;
    const size_t n =
        std::min(static_cast<size_t>(std::max(0, c.filter.poly_n)), c.filter.polygon.size());
    os << "region (filter.polygon): ";
    for (size_t i = 0; i < n; ++i)
        os << (i ? " " : "") << "(" << c.filter.polygon[i].first << ", "
           << c.filter.polygon[i].second << ")";
    if (n == 0) os << "none";
    os << ", floor_height " << c.count.floor_height << " mm";
    info(os.str());
}

// The configuration for this run, always starting from the built-in defaults so that nothing of
// an earlier run in the same process carries over. Prints what was loaded.
bool load_run_config(const AnalyzeOptions& o, std::string& used, const InputTask& task) {
    publish_config(AppConfig{});
    std::string path = o.config;
    if (path.empty() && task.found) {
        // A task's own cloud: the settings it was analysed with, not whatever lies in ./config.
        info("configuration: the task's own settings from " + task.path);
        publish_config(task.settings);
        // An empty `used` means that no configuration file was read, so load_run_speed_profile
        // looks for speed.txt under ./config and not beside a file.
        used.clear();
        return true;
    }
    if (path.empty()) {
        std::error_code ec;
        if (!fs::is_regular_file(u8path("./config/config"), ec)) {
            info("configuration: built-in defaults (no ./config/config)");
            std::string summary = config_summary(*config_snapshot());
            if (!summary.empty() && summary.back() == '\n') summary.pop_back();
            say(summary);
            used.clear();
            return true;
        }
        path = "./config/config";
    }
    info("configuration: " + path);
    if (!reload_config(path)) return false;
    used = path;
    return true;
}

// Speed profile for "configuration" speed mode; any other mode runs without one, as the service.
bool load_run_speed_profile(const AnalyzeOptions& o, const std::string& config_path,
                            const AppConfig& c) {
    if (c.scan.z_speed_type != "configuration") {
        reload_speed_profile(c);  // empties the profile without reading a file
        if (!o.speed.empty())
            info("speed profile " + o.speed + " not used: z_speed_type is " + c.scan.z_speed_type);
        return true;
    }
    std::string path = o.speed;
    if (path.empty()) {
        // The default profile lies beside the configuration file: "a/b/config" leads to
        // "a/b/speed.txt". A bare file name has an empty parent path and leads to speed.txt in the
        // working directory.
        const fs::path dir =
            config_path.empty() ? fs::path("config") : u8path(config_path).parent_path();
        path = path_text(dir / "speed.txt");
    }
    info("speed profile: " + path);
    const bool ok = load_speed_profile(path, c);
    // A profile the user named must be usable; the default one may be missing, as in the service.
    if (!ok && !o.speed.empty()) {
        error(path + ": not a usable speed profile (needs at least 2 rows)");
        return false;
    }
    return true;
}

// True when `out` names the directory the input file lies in: writing there would replace the
// saved evidence (its log.txt, its PCD files) by the re-run's.
bool out_is_input_dir(const std::string& out, const std::string& pcd) {
    std::error_code ec;
    // A bare file name has no parent path, so "." stands in for it. equivalent compares the
    // directories themselves and not their spelling, so a detour through ".." or a symbolic link
    // is recognised too. When `out` does not exist yet it sets ec, and the answer is false: a
    // missing directory cannot hold the input.
    fs::path in_dir = u8path(pcd).parent_path();
    if (in_dir.empty()) in_dir = ".";
    const bool same = fs::equivalent(u8path(out), in_dir, ec);
    return !ec && same;
}

// Only the exact name counts. A renamed copy is read as a distance column unless --y-column height
// is given.
bool is_count_data_file(const std::string& pcd) {
    return u8path(pcd).filename() == "count_data.pcd";
}

// Merges two sources: how the collection went comes from the task record, when there is one, and
// what is being analysed comes from this run. The facts are copied field by field so that the
// recorded task's id, function and source do not end up in the new record. With null facts the
// collection fields keep their defaults.
TaskInfo analyze_task_info(const AnalyzeOptions& o, const std::string& function,
                           const std::vector<CountPoint>& pts, const TaskInfo* facts) {
    TaskInfo in;
    if (facts) {
        in.has_times = facts->has_times;
        in.scan_duration_s = facts->scan_duration_s;
        in.scan_time_s = facts->scan_time_s;
        in.lidar_reconnects = facts->lidar_reconnects;
        in.has_losses = facts->has_losses;
        in.losses = facts->losses;
        in.cap = facts->cap;
        in.stop_note = facts->stop_note;
    }
    in.source = "analyze";
    in.function = function;
    in.task_id = o.task_id;
    in.input_pcd = o.pcd;
    // The number of points loaded now, not the number the task record holds.
    in.points_collected = pts.size();
    return in;
}

int run_count(const AnalyzeOptions& o, const std::vector<CountPoint>& pts, const AppConfig& c,
              const TaskInfo* facts, AnalyzeResult* result) {
    CountParams box;
    box.l = o.l;
    box.w = o.w;
    box.h = o.h;
    box.maxPerLayer = o.max_per_layer;
    box.task_id = o.task_id;

    TaskOutcome out = run_count_task(pts, box, c, analyze_task_info(o, "count", pts, facts),
                                     speed_profile_avg_velocity_mm_s());
    const int total = out.count();
    // Printed only when an analysis took place. The removed points are those loaded minus those
    // kept: 10000 in and 9950 kept gives 50.
    if (out.analysed)
        info("smear filter removed " + std::to_string(pts.size() - out.record.info.points_kept) +
             " points, gap fill added " + std::to_string(out.record.info.points_added));
    std::string detail = out.layer_detail;
    if (!detail.empty() && detail.back() == '\n') detail.pop_back();
    if (detail.empty())
        say(Text::count_log_layers);
    else
        say(Text::ana_layers, {{"detail", verbatim(detail)}});
    say(Text::ana_count_done,
        {{"task_id", o.task_id}, {"points", pts.size()}, {"count", total}, {"level", out.level}});
    const std::string reply =
        reply_with_quality(reply_count_done(total, o.task_id), out.record.quality, c);
    // Must be set before the outcome goes to a writer below, so that the saved record carries the
    // same reply text that is printed at the end.
    out.record.info.reply = reply;
    const std::string quality_line = quality_console_line("[analyze] ", out.record.quality);
    if (!quality_line.empty()) say(quality_line);

    std::string dir;
    if (o.out.empty()) {
        // The service's own writer, into a new task directory under ./data.
        save_count_outcome_async(out, "");
        // The files are written in the background, and without this wait the process could end
        // before they are complete. `dir` stays empty in this branch, and so does result->out_dir.
        wait_count_writers();
    } else {
        dir = o.out;
        write_count_outcome_into(dir, out);
    }
    // Printed after the files are written and as the last line, as the usage text promises, so a
    // calling script can take the reply from the end of the output.
    say(reply);
    if (result) {
        result->count = total;
        result->out_dir = dir;
        result->reply = reply;
    }
    return ANALYZE_OK;
}

int run_check(const AnalyzeOptions& o, const std::vector<CountPoint>& pts, const AppConfig& c,
              const TaskInfo* facts, AnalyzeResult* result) {
    // Unlike run_count, the directory is settled before the analysis, because run_check_task is
    // given it. A directory named with --out was already created by run_analyze.
    const std::string dir = o.out.empty() ? make_task_dir(o.task_id) : o.out;
    TaskOutcome out = run_check_task(pts, c, analyze_task_info(o, "check", pts, facts),
                                     speed_profile_avg_velocity_mm_s(), dir, dir);
    const DetectResult& r = out.detect();
    const std::string reply =
        reply_with_quality(reply_detect_done(r, o.task_id), out.record.quality, c);
    // Has to come before write_check_record, which is handed this record to save.
    out.record.info.reply = reply;
    const std::string quality_line = quality_console_line("[analyze] ", out.record.quality);
    if (!quality_line.empty()) say(quality_line);
    write_check_record(dir, out);
    notify_task_outcome(dir, out.record);
    say(r.valid ? Text::ana_check_valid : Text::ana_check_invalid,
        {{"task_id", o.task_id}, {"points", pts.size()}});
    // A negative fill percentage means there is no value, and is shown as "-" without a percent
    // sign.
    if (r.valid) {
        say(Text::ana_fill,
            {{"start",
              r.start_fill_pct < 0 ? std::string("-") : fixed_text(r.start_fill_pct, 2) + "%"},
             {"end", r.end_fill_pct < 0 ? std::string("-") : fixed_text(r.end_fill_pct, 2) + "%"}});
    }
    say(Text::ana_out_dir, {{"dir", dir}});
    say(reply);
    if (result) {
        result->detect = r;
        result->out_dir = dir;
        result->reply = reply;
    }
    return ANALYZE_OK;
}

}  // namespace

// Finds the floor height in a log.txt. The key must stand at the start of the line, and the number
// runs to the next space, so "[count] floor_height: 1600 mm" gives 1600. The first line with the
// key decides: if its number does not parse, the search ends with false and no later line is
// tried.
bool floor_height_from_log(const std::string& log_path, double& floor_height) {
    std::ifstream in(u8path(log_path), std::ios::binary);
    if (!in) return false;
    static const std::string key = "[count] floor_height: ";
    std::string line;
    // A count's log.txt is a few dozen lines; stop early on anything larger.
    for (int n = 0; n < 200 && std::getline(in, line); ++n) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string rest = line.substr(key.size());
        const size_t sp = rest.find(' ');
        if (sp != std::string::npos) rest.resize(sp);
        return parse_double(rest, floor_height);
    }
    return false;
}

// Option names appear here, in known_option and in apply_option, and nothing ties the three
// together. A new option has to be added to each of them, and a changed default or exit code has
// to be corrected here by hand.
std::string analyze_usage() {
    return R"(nerio2_analyze: runs the service's count or check on a saved point cloud, offline.

Usage:
  nerio2_analyze count --pcd FILE --l MM --w MM --h MM --max-per-layer N
                       [--config FILE] [--out DIR] [--task-id ID] [common options]
  nerio2_analyze check --pcd FILE [--config FILE] [--out DIR] [--task-id ID] [common options]
  nerio2_analyze count|check --rec FILE ...   the same on a task's raw recording
  nerio2_analyze --help
  nerio2_analyze --version

Commands:
  count   smear filter, z-gap interpolation and item count of the cloud for the given box,
          exactly as the service finishes a "count" request; writes count_data.pcd,
          count_points.jpg, count_layer.jpg (when a layer was counted) and log.txt.
  check   slice detection as the service finishes a "check" request; writes lidar_data.pcd,
          lidar_data_shifted.pcd, the slice PCD and JPEG files, lidar_slice_combined.jpg and
          log.txt.
  Both print the service's console lines and, last, the reply the service would have sent
  (for count the "count done" reply with the count, for check the "detect done" reply with the
  fill percentages).

Options:
  --pcd FILE          input cloud: an ASCII PCD with fields x, y and z (any order, other fields
                      allowed), such as the service's lidar_data.pcd or count_data.pcd
  --rec FILE          input recording instead: a task's lidar_raw.n2rec (scan.record). The cloud
                      is rebuilt as the service built it: every chunk through the lidar driver's
                      parser with the radar filters of the configuration, each scan at the travel
                      position of its recorded receive time, the same region test. With the
                      task's configuration the result is exactly the service's
  --l MM --w MM --h MM
                      box length (along travel), width and height in millimetres, above 0
  --max-per-layer N   boxes in one full layer, 1 or more
  --config FILE       configuration file in the service's format; default: the settings
                      snapshot of the task's result.json beside the input file, else
                      ./config/config when it exists, else the built-in defaults (the tool
                      says which, and prints the region that applies)
  --out DIR           directory for the result files, created when missing; it may not be the
                      directory of the input file. Default: a new task directory
                      data/YYYYMMDD/HHMMSS_<task id> under the working directory
  --task-id ID        task id for the directory name, log.txt and reply (default "analyze")
  --speed FILE        speed profile for z_speed_type "configuration" (default speed.txt beside
                      the configuration file, or ./config/speed.txt)
  --y-column MODE     how the file's y column is read: "auto" (default: "height" for a file
                      named count_data.pcd, "y" otherwise), "y" (distance below the lidar, as in
                      lidar_data.pcd) or "height" (height above the floor, as in count_data.pcd)
  --file-floor MM     floor height a height-column file was written with; default: the
                      "floor_height" line of the log.txt beside the file, else the
                      configuration's count.floor_height
  --version           print the version and exit
  --help              this text

  Options take their value as the next argument or after '=' (--l=400).

Notes:
  The travel coordinate z of the file keeps its unit (mm in distance mode, ms in time mode);
  run with a configuration of the same speed mode as the recording.
  count_data.pcd holds the cloud after the service's smear filter and gap fill; a count on it
  runs both again (on an already filtered cloud they change little).
  With the task's result.json beside the input, the result's quality is judged with that
  task's collection facts (its duration, losses and reconnects), as the service judged it.

Exit codes:
  0  analysis done (also when nothing could be counted)
  1  bad arguments, or an output directory that cannot be created or is the input's directory
  2  bad input file: PCD, configuration or speed profile missing or malformed
)";
}

namespace {

// Which box options were given (each is required for count, refused for check).
struct BoxSeen {
    // Separate flags, because the values in AnalyzeOptions alone do not tell a box option that was
    // given from a default. check_complete needs that difference to refuse a box for check.
    bool l = false, w = false, h = false, max = false;
    bool any() const { return l || w || h || max; }
    bool all() const { return l && w && h && max; }
};

// A word that is not an option: the command, given once.
bool take_command(const std::string& a, AnalyzeOptions& o, std::string& err) {
    // Also reached by any stray word, such as a value left without its option, and by words with a
    // single dash: "-x" is reported as an unknown command.
    if (!o.command.empty()) {
        err = "unexpected argument '" + a + "'";
        return false;
    }
    if (a != "count" && a != "check") {
        err = "unknown command '" + a + "' (count or check)";
        return false;
    }
    o.command = a;
    return true;
}

// Names must match in full; an abbreviation such as "--task" is unknown.
bool known_option(const std::string& a) {
    static const char* const known[] = {"--pcd",     "--rec",   "--config",        "--out",
                                        "--task-id", "--speed", "--y-column",      "--l",
                                        "--w",       "--h",     "--max-per-layer", "--file-floor"};
    for (const char* k : known)
        if (a == k) return true;
    return false;
}

// Splits args[i] into the option's name and its value, taken after '=' or as the next argument
// (which advances i).
bool option_and_value(const std::vector<std::string>& args, size_t& i, std::string& name,
                      std::string& value, std::string& err) {
    name = args[i];
    bool has_value = false;
    // Splits at the first '=' only, so "--out=a=b" gives the value "a=b". In "--l=" the value is
    // present but empty, and the next argument is not taken in its place.
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
    }
    // Tested before a value is looked for, so a mistyped option at the end of the line is called
    // unknown and not reported as lacking a value.
    if (!known_option(name)) {
        err = "unknown option '" + name + "'";
        return false;
    }
    if (!has_value) {
        if (i + 1 >= args.size()) {
            err = name + " needs a value";
            return false;
        }
        // Advances the caller's index, so the loop in parse_analyze_args does not read the value
        // as an argument of its own. The value is taken as it stands, even with a leading dash,
        // which lets "--file-floor -5" work.
        value = args[++i];
    }
    return true;
}

// "auto" is only noted here; convert_height_column decides later from the file name.
bool set_y_column(const std::string& value, AnalyzeOptions& o, std::string& err) {
    if (value == "auto")
        o.y_column = YColumn::automatic;
    else if (value == "y")
        o.y_column = YColumn::distance;
    else if (value == "height")
        o.y_column = YColumn::height;
    else {
        err = "--y-column is auto, y or height, not '" + value + "'";
        return false;
    }
    return true;
}

// Stores one option's value in `o`.
bool apply_option(const std::string& a, const std::string& value, AnalyzeOptions& o, BoxSeen& seen,
                  std::string& err) {
    // Shared by the three box sizes. The option counts as given only once its value has passed, so
    // "0", "-3" and "abc" all end the parsing with the same message.
    auto positive = [&](double& dst, bool& given) {
        if (!parse_double(value, dst) || !(dst > 0)) {
            err = a + " needs a number above 0, not '" + value + "'";
            return false;
        }
        given = true;
        return true;
    };
    if (a == "--pcd") {
        o.pcd = value;
    } else if (a == "--rec") {
        o.rec = value;
    } else if (a == "--config") {
        o.config = value;
    } else if (a == "--out") {
        o.out = value;
    } else if (a == "--task-id") {
        o.task_id = value;
    } else if (a == "--speed") {
        o.speed = value;
    } else if (a == "--y-column") {
        if (!set_y_column(value, o, err)) return false;
    } else if (a == "--l") {
        if (!positive(o.l, seen.l)) return false;
    } else if (a == "--w") {
        if (!positive(o.w, seen.w)) return false;
    } else if (a == "--h") {
        if (!positive(o.h, seen.h)) return false;
    } else if (a == "--max-per-layer") {
        if (!parse_int(value, o.max_per_layer) || o.max_per_layer < 1) {
            err = "--max-per-layer needs a whole number of at least 1, not '" + value + "'";
            return false;
        }
        seen.max = true;
    } else if (a == "--file-floor") {
        if (!parse_double(value, o.file_floor)) {
            err = "--file-floor needs a number, not '" + value + "'";
            return false;
        }
        // Zero and negative floors are accepted, so no number is left over to mean "not given",
        // and a flag has to say it.
        o.has_file_floor = true;
    }
    // Catches forms like "--pcd=". The number options already refuse an empty text when parsing
    // it, and --task-id is left out of the list, so an empty id is accepted.
    if ((a == "--pcd" || a == "--rec" || a == "--config" || a == "--out" || a == "--speed") &&
        value.empty()) {
        err = a + " needs a non-empty value";
        return false;
    }
    return true;
}

// What the whole command line must hold once every argument is read.
bool check_complete(const AnalyzeOptions& o, const BoxSeen& seen, std::string& err) {
    if (o.command.empty()) {
        err = "no command given (count or check)";
        return false;
    }
    if (o.pcd.empty() && o.rec.empty()) {
        err = "--pcd FILE is required (or --rec FILE)";
        return false;
    }
    if (!o.pcd.empty() && !o.rec.empty()) {
        err = "--pcd and --rec exclude each other: one input";
        return false;
    }
    // An explicit "--y-column auto" equals the default and therefore passes together with --rec.
    if (!o.rec.empty() && (o.y_column != YColumn::automatic || o.has_file_floor)) {
        err = "--y-column and --file-floor describe a PCD file, not a recording";
        return false;
    }
    if (o.command == "count") {
        if (!seen.all()) {
            err = "count needs --l, --w, --h and --max-per-layer";
            return false;
        }
    } else if (seen.any()) {
        err = "check takes no box (--l, --w, --h, --max-per-layer)";
        return false;
    }
    return true;
}

}  // namespace

bool parse_analyze_args(const std::vector<std::string>& args, AnalyzeOptions& o, std::string& err) {
    // Starts from defaults, so options left from an earlier parse into the same object cannot leak
    // in.
    o = AnalyzeOptions{};
    err.clear();
    BoxSeen seen;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Returns at once, without check_complete, so help needs neither a command nor an input.
        // Arguments after it are not looked at, but an error before it is still reported first.
        if (a == "--help" || a == "-h") {
            o.help = true;
            return true;
        }
        if (a == "--version") {
            o.version = true;
            return true;
        }
        if (a.rfind("--", 0) != 0) {
            if (!take_command(a, o, err)) return false;
            continue;
        }
        std::string name, value;
        if (!option_and_value(args, i, name, value, err)) return false;
        if (!apply_option(name, value, o, seen, err)) return false;
    }
    return check_complete(o, seen, err);
}

namespace {

bool read_pcd_input(const std::string& path, PcdCloud& cloud) {
    std::string err;
    if (!read_pcd_file(path, cloud, err)) {
        error(err);
        return false;
    }
    // Points with nan or inf do not make the file bad; they are left out, and their number is
    // shown so that a smaller cloud is no surprise.
    info("read " + std::to_string(cloud.points.size()) + " points from " + path +
         (cloud.skipped_invalid
              ? " (" + std::to_string(cloud.skipped_invalid) + " points with nan or inf left out)"
              : std::string()));
    return true;
}

// A file whose y column holds heights (count_data.pcd) gets its distances below the lidar back.
void convert_height_column(const AnalyzeOptions& o, const AppConfig& c,
                           std::vector<CountPoint>& points) {
    const bool height_column = o.y_column == YColumn::height ||
                               (o.y_column == YColumn::automatic && is_count_data_file(o.pcd));
    if (!height_column) return;
    // The floor must be the one the file was written with, so --file-floor goes first, then the
    // log.txt beside the file, and the configuration comes last. With a file written at 1600 and a
    // configuration of 1500, the configuration's value would shift every point by 100 mm.
    double floor = c.count.floor_height;
    std::string from = "the configuration";
    const std::string log_path = path_text(u8path(o.pcd).parent_path() / "log.txt");
    if (o.has_file_floor) {
        floor = o.file_floor;
        from = "--file-floor";
    } else if (floor_height_from_log(log_path, floor)) {
        from = log_path;
    }
    heights_to_y(points, floor);
    info("y column holds heights: converted back with floor_height " + num(floor) + " (from " +
         from + ")");
}

bool rebuild_from_recording(const std::string& path, const AppConfig& c,
                            std::vector<CountPoint>& points) {
    std::string err;
    RecordingCloudStats st;
    if (!cloud_from_recording(path, c, points, err, &st)) {
        error(err);
        return false;
    }
    info("rebuilt " + std::to_string(points.size()) + " points from " + std::to_string(st.scans) +
         " scans in " + std::to_string(st.chunks) + (st.udp ? " datagrams" : " TCP chunks") +
         " of " + path);
    return true;
}

}  // namespace

int run_analyze(const AnalyzeOptions& o, AnalyzeResult* result) {
    // Cleared first, so that a run that ends early leaves no values of a previous one. `result`
    // may be null, and each use tests for it.
    if (result) *result = AnalyzeResult{};
    const bool from_rec = !o.rec.empty();
    // Checked before anything is read or created, so a refused run leaves the disk and the
    // published configuration untouched.
    if (!o.out.empty() && out_is_input_dir(o.out, from_rec ? o.rec : o.pcd)) {
        error("--out " + o.out +
              " is the directory of the input file; its evidence would be overwritten");
        return ANALYZE_BAD_ARGS;
    }

    PcdCloud cloud;
    // A PCD is read before the configuration is replaced, so an unreadable file ends the run
    // without changing it. A recording has to wait, since its rebuild needs the configuration.
    if (!from_rec && !read_pcd_input(o.pcd, cloud)) return ANALYZE_BAD_INPUT;

    const InputTask task = input_task(from_rec ? o.rec : o.pcd);
    std::string config_path;
    if (!load_run_config(o, config_path, task)) {
        error("cannot read the configuration file " + o.config);
        return ANALYZE_BAD_INPUT;
    }
    // The shared pointer keeps this snapshot alive for the whole run, so the reference `c` stays
    // valid even if another configuration is published meanwhile.
    const std::shared_ptr<const AppConfig> snap = config_snapshot();
    const AppConfig& c = *snap;
    // The same condition under which load_run_config takes the task's own settings. The region is
    // then the one the task used and needs no mention; with --config it is printed even when a
    // task record was found.
    if (!(task.found && o.config.empty())) say_region(c);
    if (task.found) info("collection facts (times, losses) from " + task.path);
    if (!load_run_speed_profile(o, config_path, c)) return ANALYZE_BAD_INPUT;

    // A recording is rebuilt under the run's configuration: its filters, region and speed.
    if (from_rec) {
        if (!rebuild_from_recording(o.rec, c, cloud.points)) return ANALYZE_BAD_INPUT;
    } else {
        convert_height_column(o, c, cloud.points);
    }

    // std::filesystem rather than make_dirs: it also takes drive-letter and UNC paths.
    std::error_code dir_ec;
    // create_directories also returns false when the directory already exists, so is_directory
    // tells that case from a real failure. Creating it only now means that bad input leaves no
    // empty directory behind.
    if (!o.out.empty() && !fs::create_directories(u8path(o.out), dir_ec) &&
        !fs::is_directory(u8path(o.out), dir_ec)) {
        error("cannot create the output directory " + o.out);
        return ANALYZE_BAD_ARGS;
    }

    if (result) result->points = cloud.points.size();
    const TaskInfo* facts = task.found ? &task.facts : nullptr;
    // take_command lets only "count" and "check" through, so a parsed command that is not count is
    // check.
    const int rc = o.command == "count" ? run_count(o, cloud.points, c, facts, result)
                                        : run_check(o, cloud.points, c, facts, result);
    if (result) result->points = cloud.points.size();
    return rc;
}

// On bad arguments, --help and --version `result` is left as the caller passed it, because only
// run_analyze resets and fills it.
int analyze_main(const std::vector<std::string>& args, AnalyzeResult* result) {
    AnalyzeOptions o;
    std::string err;
    if (!parse_analyze_args(args, o, err)) {
        error(err);
        say_err("run nerio2_analyze --help for the usage");
        return ANALYZE_BAD_ARGS;
    }
    if (o.help) {
        std::cout << analyze_usage() << std::flush;
        return ANALYZE_OK;
    }
    if (o.version) {
        std::cout << nerio2_version_text("nerio2_analyze", nerio2::nerio2_library_version())
                  << std::flush;
        return ANALYZE_OK;
    }
    return run_analyze(o, result);
}
