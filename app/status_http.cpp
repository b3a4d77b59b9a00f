/*
 * Answers the read-only HTTP requests of the status page: JSON documents, Prometheus metrics, the
 * dashboard and the files of recorded tasks. StatusRouter::handle takes a method and a target,
 * splits off the query and returns a StatusResponse; it touches no socket itself. Service state
 * comes from ctx_.state as a snapshot or live copy, while task lists, clouds and run logs are read
 * from disk on request. A requested task path first passes resolve_task_path, which judges its
 * text, then resolve_inside, which judges where it leads on disk. Requests share the cached live
 * document, guarded by live_mtx_, and the atomic count of running cloud requests.
 */
#include "status_http.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "data_files.h"
#include "io_utils.h"
#include "pcd_format.h"
#include "platform/fs.h"
#include "quality.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Indent -1 gives compact output on one line. tasks_json cuts characters off the end of this text,
// so switching to an indented form would break its splicing.
std::string dump(const json& j) {
    // Client text may hold bytes that are not UTF-8; they must not stop the document.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// False for an empty text, so callers need no separate check. Compares with '0' to '9' directly,
// which keeps the result independent of the locale.
bool all_digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A task directory's name: HHMMSS_ followed by the task id (possibly empty).
bool is_task_dir_name(const std::string& n) {
    // The length test has to come first: it makes the six-character substring complete and index 6
    // valid. "142305_" passes with an empty id, "142305" does not.
    return n.size() >= 7 && all_digits(n.substr(0, 6)) && n[6] == '_';
}

// The size comparison guards the subtraction, which would wrap around for a text shorter than the
// tail.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A task directory whose files are still being written, or were left so by a crash.
bool is_work_dir_name(const std::string& n) {
    // Used twice with the same meaning: list_task_dirs counts such a directory as incomplete, and
    // resolve_task_path refuses to serve anything below it.
    return ends_with(n, TASK_DIR_WORK_SUFFIX);
}

// Both parts are taken as UTF-8, whatever narrow encoding the platform uses for paths. Joining
// checks nothing: an absolute `rel` would replace the root altogether, so a `rel` that comes from
// a request must have passed resolve_task_path, and the result goes through resolve_inside before
// use.
fs::path data_path(const std::string& root, const std::string& rel) {
    return platform::u8path(root) / platform::u8path(rel);
}

}  // namespace

// True when `p`, with symbolic links followed, lies strictly below `root`. weakly_canonical
// accepts a path whose tail does not exist, so true does not mean that the file is there; callers
// test that afterwards. `resolved` is written only on success, and callers should open that path
// rather than `p`, since it is the one that was checked.
bool resolve_inside(const fs::path& root, const fs::path& p, fs::path& resolved) {
    std::error_code ec;
    const fs::path croot = fs::weakly_canonical(root, ec);
    if (ec) return false;
    const fs::path cp = fs::weakly_canonical(p, ec);
    if (ec) return false;
    // Whole components: data_secret/ is not inside data/. A trailing separator gives an empty
    // last component, which is not a name.
    auto r = croot.begin(), i = cp.begin();
    // Walks both paths in step. For root /srv/data and p /srv/data/a/b, the components "/", "srv"
    // and "data" match and `i` is left on "a". For /srv/data_secret/x the third component differs
    // and the answer is false.
    for (; r != croot.end(); ++r, ++i) {
        if (r->empty() && std::next(r) == croot.end()) break;
        if (i == cp.end() || *i != *r) return false;
    }
    // Here `i` stands on the first component below the root. None left, or an empty one from a
    // trailing separator, means that `p` names the root.
    if (i == cp.end() || i->empty()) return false;  // the root itself
    resolved = cp;
    return true;
}

namespace {

// Number text for the metrics and for cloud_json. NaN and the infinities use the spelling of the
// Prometheus text format. The classic locale fixes the decimal point as '.', and ten digits keep
// larger values whole: 1234567 stays "1234567", where the stream's default of six digits would
// give "1.23457e+06".
std::string num(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os.precision(10);
    os << v;
    return os.str();
}

// Escapes the three characters that the Prometheus text format reserves inside a quoted label
// value. A raw quote or line break in a function or outcome name would otherwise end the label or
// the sample line early.
std::string prom_label(const std::string& v) {
    std::string o;
    for (char c : v) {
        if (c == '\\')
            o += "\\\\";
        else if (c == '"')
            o += "\\\"";
        else if (c == '\n')
            o += "\\n";
        else
            o += c;
    }
    return o;
}

}  // namespace

// ---- Paths ---------------------------------------------------------------------------------

bool url_decode(const std::string& in, std::string& out) {
    // Decodes percent escapes in one pass; a '+' stays a '+', because only query values use it for
    // a space and split_target handles that. On false, `out` holds the part decoded so far and
    // must not be used.
    out.clear();
    out.reserve(in.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Both digits must lie inside the text. In "a%41" the '%' is at 1 and 1 + 2 = 3 is
            // below the size 4, so it is accepted; "a%4" has size 3 and is refused.
            if (i + 2 >= in.size()) return false;
            const int h = hex(in[i + 1]);
            const int l = hex(in[i + 2]);
            if (h < 0 || l < 0) return false;
            // "%2F" gives 2 * 16 + 15 = 47, the character '/'.
            c = static_cast<char>(h * 16 + l);
            i += 2;
        }
        // Refuses a NUL whether it came raw or as "%00": system calls that take C strings would
        // stop there and see a shorter name than the one checked.
        if (c == '\0') return false;
        out += c;
    }
    return true;
}

// Splits a request target into path and query and drops a fragment. The path stays
// percent-encoded, because resolve_task_path decodes it later; keys and values in `query` are
// already decoded. For "/api/tasks?page=2&per_page=50" the path is "/api/tasks" and the map holds
// page = 2 and per_page = 50.
void split_target(const std::string& target, std::string& path,
                  std::map<std::string, std::string>& query) {
    query.clear();
    const size_t q = target.find('?');
    path = target.substr(0, q);
    const size_t hash = path.find('#');
    if (hash != std::string::npos) path.resize(hash);
    if (q == std::string::npos) return;
    std::string qs = target.substr(q + 1);
    const size_t qh = qs.find('#');
    if (qh != std::string::npos) qs.resize(qh);
    size_t b = 0;
    // Each round takes the text up to the next '&' or the end. After the last pair `e` equals the
    // size, so `b` becomes size + 1 and the loop ends; empty pairs, as in "a=1&&b=2", are skipped.
    while (b <= qs.size()) {
        size_t e = qs.find('&', b);
        if (e == std::string::npos) e = qs.size();
        const std::string pair = qs.substr(b, e - b);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            std::string k, v;
            std::string rk = pair.substr(0, eq),
                        rv = eq == std::string::npos ? "" : pair.substr(eq + 1);
            // Has to happen before decoding. "a+b%2Bc" becomes "a b%2Bc" and then "a b+c"; in the
            // other order the escaped plus would turn into a space as well.
            std::replace(rv.begin(), rv.end(), '+', ' ');
            // A malformed escape drops its own pair and leaves the others in place. When a key is
            // repeated, the last value wins, and a key without '=' gets an empty value.
            if (url_decode(rk, k) && url_decode(rv, v)) query[k] = v;
        }
        b = e + 1;
    }
}

// Besides naming the type, this table is the list of what may be served: an empty result makes
// resolve_task_path refuse the file and keeps it out of a task's index page. A new kind of task
// file therefore needs a row here. The match is on the text from the last dot and is
// case-sensitive, so "a.JPG" has no type.
std::string content_type_for(const std::string& file_name) {
    static const std::map<std::string, std::string> TYPES = {
        {".html", "text/html; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".log", "text/plain; charset=utf-8"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".pcd", "text/plain; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".n2rec", "application/octet-stream"},
    };
    const size_t dot = file_name.rfind('.');
    if (dot == std::string::npos) return "";
    auto it = TYPES.find(file_name.substr(dot));
    return it == TYPES.end() ? "" : it->second;
}

// Turns a URL path into a path relative to the data root, judging the text alone without touching
// the disk. Accepted are DAY/TASK/ with a trailing slash (a directory), DAY/TASK/FILE with a known
// type, and the run log directly below a day. On false, `rel` is not set and `is_dir` may have
// been changed.
bool resolve_task_path(const std::string& path, std::string& rel, bool& is_dir) {
    static const std::string PREFIX = "/tasks/";
    if (path.compare(0, PREFIX.size(), PREFIX) != 0) return false;
    std::string decoded;
    // Decoding comes before splitting, so that the checks below see the final names: "%2e%2e" is
    // judged as ".." and "%2F" separates segments like a plain slash.
    if (!url_decode(path.substr(PREFIX.size()), decoded)) return false;
    is_dir = !decoded.empty() && decoded.back() == '/';
    // Takes off a single slash. A second one leaves an empty last segment, which the loop below
    // refuses.
    if (is_dir) decoded.pop_back();
    std::vector<std::string> seg;
    size_t b = 0;
    for (;;) {
        const size_t e = decoded.find('/', b);
        seg.push_back(decoded.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    for (const auto& s : seg) {
        if (s.empty() || s[0] == '.') return false;  // "", ".", "..", hidden names
        for (unsigned char c : s) {
            if (c < 0x20 || c == 0x7F) return false;
            switch (c) {
                case '\\':
                case ':':
                case '*':
                case '?':
                case '"':
                case '<':
                case '>':
                case '|':
                    return false;
                default:
                    break;
            }
        }
        // Windows ignores trailing dots and spaces, which would turn names into others.
        if (s.back() == '.' || s.back() == ' ') return false;
    }
    // The splitting loop pushes at least one segment, so seg[0] exists even for an empty path; the
    // empty segment itself was already refused above.
    if (seg[0].size() != 8 || !all_digits(seg[0])) return false;
    if (seg.size() >= 2 && is_work_dir_name(seg[1])) return false;
    // This must stand before the general file rule, which demands three segments and would refuse
    // the two of a run log.
    if (!is_dir && seg.size() == 2 && seg[1] == RUN_LOG_NAME) {
        rel = seg[0] + "/" + seg[1];  // the day's run log beside its task directories
        return true;
    }
    if (is_dir) {
        if (seg.size() != 2) return false;
    } else {
        if (seg.size() != 3) return false;
        if (content_type_for(seg[2]).empty()) return false;
    }
    rel = seg[0];
    for (size_t i = 1; i < seg.size(); ++i) rel += "/" + seg[i];
    return true;
}

// ---- Documents -----------------------------------------------------------------------------

DiskSpace disk_space(const std::string& dir) {
    // Reports the space of the file system that holds `dir`. If both queries fail, the default
    // DiskSpace is returned; data_free_low treats a total of 0 as unknown and raises no warning
    // for it.
    DiskSpace d;
    std::error_code ec;
    fs::space_info si = fs::space(platform::u8path(dir), ec);
    // The data directory may not exist yet; the working directory then stands in for it.
    if (ec) si = fs::space(fs::current_path(ec), ec);
    if (ec) return d;
    // `available` is what an unprivileged process can still use, which may be less than the file
    // system's free space.
    d.free_bytes = si.available;
    d.total_bytes = si.capacity;
    return d;
}

namespace {

// A threshold of 0 switches the warning off. Shared by status_json and metrics_text, so that both
// report the same state.
bool data_free_low(const DiskSpace& disk, const DataUsage& data) {
    return data.free_warn_bytes > 0 && disk.total_bytes > 0 &&
           disk.free_bytes < data.free_warn_bytes;
}

// One entry of "recent". Both sides of the conditionals are wrapped in json(...) because a number
// or text and nullptr have no common type to choose between.
json task_json(const FinishedTask& t) {
    json j;
    j["finished_unix_ms"] = t.finished_unix_ms;
    j["function"] = t.function;
    j["task_id"] = t.task_id;
    j["outcome"] = t.outcome;
    j["summary"] = t.summary;
    j["reply"] = t.reply;
    j["points"] = t.points;
    // A negative duration stands for no measurement and becomes null, so a reader cannot mistake
    // it for a time; 0 is a real value and stays.
    j["stop_to_reply_ms"] = t.stop_to_reply_ms >= 0 ? json(t.stop_to_reply_ms) : json(nullptr);
    // data/YYYYMMDD/HHMMSS_id -> /tasks/YYYYMMDD/HHMMSS_id/
    std::string rel = t.task_dir;
    const std::string pre = "data/";
    // Leaves the form DAY/TASK that the links under /tasks/ are built from. A directory that does
    // not begin with "data/" is passed on unchanged.
    if (rel.compare(0, pre.size(), pre) == 0) rel = rel.substr(pre.size());
    j["task_dir"] = t.task_dir.empty() ? json(nullptr) : json(rel);
    if (!t.task_dir_problem.empty()) j["task_dir_problem"] = t.task_dir_problem;
    j["quality"] = t.quality_level.empty()
                       ? json(nullptr)
                       : json{{"level", t.quality_level}, {"flags", t.quality_flags}};
    return j;
}

// What the running collection already tells, marked as not the result's final quality.
json provisional_quality_json(const CollectionSoFar& f) {
    const TaskQuality q = collection_quality(f);
    json flags = json::array();
    for (const QualityFlag& fl : q.flags)
        flags.push_back(json{{"code", fl.code}, {"message", fl.message}});
    return json{{"provisional", true}, {"level", q.level}, {"flags", flags}};
}

}  // namespace

// Link to the run log of the latest day that has one, or "" when the root cannot be listed or no
// day has a log. Days without a log are passed over, so shortly after midnight the link may still
// lead to the day before.
std::string newest_run_log(const std::string& data_root) {
    std::vector<platform::DirEntry> days;
    if (!platform::list_dir(data_root, days)) return "";
    std::vector<std::string> names;
    for (const auto& d : days)
        if (d.is_dir && d.name.size() == 8 && all_digits(d.name)) names.push_back(d.name);
    // Sorting through reverse iterators puts the largest name first. Names of eight digits, year
    // first, have the same order as text and as dates.
    std::sort(names.rbegin(), names.rend());
    std::error_code ec;
    for (const auto& day : names)
        if (fs::is_regular_file(data_path(data_root, day + "/" + RUN_LOG_NAME), ec))
            return "/tasks/" + day + "/" + RUN_LOG_NAME;
    return "";
}

// Builds the /api/status document from copies that the caller has already taken, so no lock on the
// service is needed here. Values that are not known are null rather than 0 or "", and the keys are
// always written for the service, lidar and mqtt parts; "request" as a whole is null while nothing
// runs.
std::string status_json(const ServiceSnapshot& s, const DiskSpace& disk, uint16_t status_port,
                        const std::string& run_log, const DataUsage& data) {
    json j;
    j["format"] = 1;
    j["now_unix_ms"] = s.now_unix_ms;
    json svc;
    svc["version"] = s.version;
    svc["mode"] = s.mode;
    svc["started_unix_ms"] = s.started_unix_ms;
    // Cut to tenths, not rounded, so the uptime never runs ahead: 59.96 s is shown as 59.9.
    svc["uptime_s"] = std::floor(s.uptime_s * 10) / 10;
    svc["config_file"] = s.config_file;
    svc["config_loaded_unix_ms"] =
        s.config_loaded_unix_ms ? json(s.config_loaded_unix_ms) : json(nullptr);
    svc["data_free_bytes"] = disk.free_bytes;
    svc["data_total_bytes"] = disk.total_bytes;
    svc["data_used_bytes"] = data.measured ? json(data.used_bytes) : json(nullptr);
    svc["data_budget_bytes"] = data.budget_bytes;
    svc["data_free_warn_bytes"] = data.free_warn_bytes;
    svc["data_free_low"] = data_free_low(disk, data);
    svc["data_budget_removed"] = data.removed;
    svc["data_bad_files"] = skipped_data_files();
    svc["status_port"] = status_port;
    svc["run_log"] = run_log.empty() ? json(nullptr) : json(run_log);
    j["service"] = svc;

    const LidarHealth& l = s.lidar;
    json lj;
    lj["address"] = l.ip + ":" + std::to_string(l.port);
    lj["connected"] = l.connected;
    lj["reconnecting"] = l.reconnecting;
    lj["scans_per_s"] = std::round(l.scans_per_s * 10) / 10;
    lj["points_per_scan"] = std::round(l.points_per_scan);
    lj["scans_total"] = l.scans_total;
    lj["scans_collected"] = l.scans_collected;
    lj["packets_discarded"] = l.packets_discarded;
    lj["queue_drops"] = l.queue_drops;
    lj["queue_drops_idle"] = l.queue_drops_idle;
    lj["reconnects"] = l.reconnects;
    lj["last_packet_age_ms"] =
        l.last_packet_age_ms >= 0 ? json(l.last_packet_age_ms) : json(nullptr);
    j["lidar"] = lj;

    if (s.running.active) {
        const RunningRequest& r = s.running;
        json rj;
        rj["function"] = r.function;
        rj["task_id"] = r.task_id;
        rj["started_unix_ms"] = r.started_unix_ms;
        rj["elapsed_ms"] = r.elapsed_ms;
        rj["scan_time_s"] = r.scan_time_s > 0 ? json(r.scan_time_s) : json(nullptr);
        // A fraction with three decimals: 3333 ms of a 10 s scan give 0.3333, times 1000 and
        // rounded 333, hence 0.333. It is held at 1 because the request can outlast its scan time
        // while it finishes. Without a scan time there is nothing to divide by, so it is null.
        rj["progress"] =
            r.scan_time_s > 0
                ? json(std::round(1000 * std::min(1.0, r.elapsed_ms / (r.scan_time_s * 1000.0))) /
                       1000)
                : json(nullptr);
        rj["points"] = r.points;
        rj["scans"] = r.scans;
        rj["finishing"] = r.finishing;
        rj["quality"] = r.collection_known ? provisional_quality_json(r.collection) : json(nullptr);
        j["request"] = rj;
    } else {
        j["request"] = nullptr;
    }
    json recent = json::array();
    for (const auto& t : s.recent) recent.push_back(task_json(t));
    j["recent"] = recent;
    json req = json::array();
    for (const auto& [k, n] : s.requests)
        req.push_back(json{{"function", k.first}, {"outcome", k.second}, {"count", n}});
    j["requests"] = req;
    j["live_seq"] = s.live_seq;
    const MqttHealth& m = s.mqtt;
    json mj;
    mj["enabled"] = m.enabled;
    mj["broker"] = m.enabled ? json(m.broker) : json(nullptr);
    mj["client_id"] = m.enabled ? json(m.client_id) : json(nullptr);
    mj["topic_prefix"] = m.enabled ? json(m.topic_prefix) : json(nullptr);
    mj["connected"] = m.connected;
    mj["state"] = m.state;
    mj["last_error"] = m.last_error.empty() ? json(nullptr) : json(m.last_error);
    mj["outbox_messages"] = m.outbox_messages;
    mj["outbox_bytes"] = m.outbox_bytes;
    // Null when the outbox has no oldest entry. The difference is held at 0 or above, since the
    // wall clock may have been set back after the message was stored.
    mj["outbox_oldest_age_s"] =
        m.outbox_oldest_unix_ms > 0
            ? json(std::max<int64_t>(0, s.now_unix_ms - m.outbox_oldest_unix_ms) / 1000.0)
            : json(nullptr);
    mj["published"] = m.published;
    mj["failed"] = m.failed;
    mj["dropped"] = m.dropped;
    j["mqtt"] = mj;
    return dump(j);
}

// Writes the same state as status_json in the Prometheus text format. Names, types and labels are
// an interface to whatever scrapes them: renaming one breaks existing queries. Values that may
// have fractions go through num(), because the stream itself would shorten them to six digits.
std::string metrics_text(const ServiceSnapshot& s, const DiskSpace& disk, const DataUsage& data) {
    std::ostringstream o;
    o.imbue(std::locale::classic());
    // HELP and TYPE appear once per metric name and before its samples. The labelled metrics
    // therefore call this once and then loop over their samples, and with an empty map just the
    // two lines remain.
    auto head = [&](const char* name, const char* type, const char* help) {
        o << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << "\n";
    };
    // A metric without labels: its HELP and TYPE lines and its one value.
    auto metric = [&](const char* name, const char* type, const char* help, const auto& value) {
        head(name, type, help);
        o << name << ' ' << value << "\n";
    };
    const LidarHealth& l = s.lidar;
    metric("nerio2_scans_total", "counter", "Scans decoded from the lidar.", l.scans_total);
    metric("nerio2_scans_collected_total", "counter", "Scans taken by the collector of a request.",
           l.scans_collected);
    metric("nerio2_packets_discarded_total", "counter", "Packets the parser could not use.",
           l.packets_discarded);
    metric("nerio2_queue_drops_total", "counter",
           "Scans pushed out of the full scan queue while a collection ran (lost data).",
           l.queue_drops);
    metric("nerio2_queue_drops_idle_total", "counter",
           "Scans pushed out of the full scan queue while nobody collected (expected).",
           l.queue_drops_idle);
    metric("nerio2_reconnects_total", "counter", "Completed reopens of the lidar connection.",
           l.reconnects);
    head("nerio2_requests_total", "counter", "Requests and commands by function and outcome.");
    for (const auto& [k, n] : s.requests)
        o << "nerio2_requests_total{function=\"" << prom_label(k.first) << "\",outcome=\""
          << prom_label(k.second) << "\"} " << n << "\n";
    head("nerio2_results_total", "counter", "Finished counts and checks by quality level.");
    for (const auto& [k, n] : s.results)
        o << "nerio2_results_total{function=\"" << prom_label(k.first) << "\",level=\""
          << prom_label(k.second) << "\"} " << n << "\n";
    head("nerio2_result_flags_total", "counter",
         "Finished results that carried each quality flag.");
    for (const auto& [flag, n] : s.result_flags)
        o << "nerio2_result_flags_total{flag=\"" << prom_label(flag) << "\"} " << n << "\n";
    metric("nerio2_lidar_connected", "gauge", "1 while the lidar connection is up.",
           l.connected ? 1 : 0);
    // The age is kept in milliseconds but published in seconds, so 1500 becomes 1.5. A negative
    // age means that none is known; a sample cannot be null, so it is written as NaN.
    metric("nerio2_last_packet_age_seconds", "gauge", "Time since the lidar last sent data.",
           l.last_packet_age_ms >= 0 ? num(l.last_packet_age_ms / 1000.0) : std::string("NaN"));
    metric("nerio2_scans_per_second", "gauge", "Scan rate measured over the last sample.",
           num(l.scans_per_s));
    metric("nerio2_request_active", "gauge", "1 while a scan request runs.",
           s.running.active ? 1 : 0);
    metric("nerio2_uptime_seconds", "gauge", "Time since the service started.",
           num(std::floor(s.uptime_s)));
    metric("nerio2_data_used_bytes", "gauge", "Size of data/ at the budget's last pass.",
           data.measured ? std::to_string(data.used_bytes) : "NaN");
    metric("nerio2_data_budget_bytes", "gauge", "Size budget of data/ (0: none).",
           data.budget_bytes);
    metric("nerio2_data_free_bytes", "gauge", "Free space of the file system under data/.",
           disk.free_bytes);
    metric("nerio2_data_free_low", "gauge", "1 while the free space is below log.min_free_mib.",
           data_free_low(disk, data) ? 1 : 0);
    metric("nerio2_data_budget_removed_total", "counter",
           "Task folders removed to keep data/ within its budget.", data.removed);
    metric("nerio2_data_bad_files_total", "counter",
           "Files under data/ skipped as too big, too deep, unreadable or not a record.",
           skipped_data_files());
    head("nerio2_stop_to_reply_seconds", "histogram",
         "Time from a stop (or the scan time's end) to the result reply.");
    // Prometheus expects cumulative buckets: each one counts everything up to its bound. The loop
    // prints h.buckets as stored and adds nothing up, so the histogram itself has to keep them
    // that way.
    const Histogram& h = s.stop_to_reply;
    for (size_t i = 0; i < Histogram::BOUNDS_S.size(); ++i)
        o << "nerio2_stop_to_reply_seconds_bucket{le=\"" << num(Histogram::BOUNDS_S[i]) << "\"} "
          << h.buckets[i] << "\n";
    // The +Inf bucket takes in every observation and so must equal the _count line; both print
    // h.count.
    o << "nerio2_stop_to_reply_seconds_bucket{le=\"+Inf\"} " << h.count << "\n";
    o << "nerio2_stop_to_reply_seconds_sum " << num(h.sum_s) << "\n";
    o << "nerio2_stop_to_reply_seconds_count " << h.count << "\n";
    const MqttHealth& m = s.mqtt;
    metric("nerio2_mqtt_enabled", "gauge", "1 when results are published to an MQTT broker.",
           m.enabled ? 1 : 0);
    metric("nerio2_mqtt_connected", "gauge", "1 while the connection to the MQTT broker is up.",
           m.connected ? 1 : 0);
    metric("nerio2_mqtt_outbox_messages", "gauge",
           "Results waiting for the broker's acknowledgement.", m.outbox_messages);
    metric("nerio2_mqtt_outbox_bytes", "gauge", "Bytes of the results waiting in the outbox.",
           m.outbox_bytes);
    // An empty outbox gives 0 here, where status_json gives null, so that an alert on the age sees
    // an ordinary number.
    metric("nerio2_mqtt_outbox_oldest_age_seconds", "gauge",
           "Age of the oldest result in the outbox (0 when empty).",
           num(m.outbox_oldest_unix_ms > 0
                   ? std::max<int64_t>(0, s.now_unix_ms - m.outbox_oldest_unix_ms) / 1000.0
                   : 0.0));
    metric("nerio2_mqtt_published_total", "counter", "Results the broker acknowledged.",
           m.published);
    metric("nerio2_mqtt_failed_total", "counter",
           "Broker connection attempts and sends that failed.", m.failed);
    metric("nerio2_mqtt_dropped_total", "counter",
           "Results removed unsent from a full outbox (oldest first).", m.dropped);
    return o.str();
}

// Writes the live points by hand instead of through a json object, which would allocate a node for
// each number. Points come out as one flat array x, height, z, x, height, z, and `n` tells how
// many triples it holds. The height is the floor height minus the depth: with the floor at 2500
// mm, a point at y 700 is written as 1800.
std::string live_json(const LivePoints& l, double floor_height_mm, const std::string& z_unit) {
    // The unit is reduced to one of two fixed words, so the configured text needs no escaping.
    std::string o = "{\"seq\":" + std::to_string(l.seq) +
                    ",\"active\":" + (l.active ? "true" : "false") +
                    ",\"n\":" + std::to_string(l.points.size()) + ",\"z_unit\":\"" +
                    (z_unit == "ms" ? "ms" : "mm") + "\",\"p\":[";
    // An estimate that avoids repeated growth: a triple such as ",-1234,1800,5678" takes 16
    // characters. Longer ones merely make the string grow.
    o.reserve(o.size() + l.points.size() * 16);
    // Room for the longest triple: a comma, three 64-bit numbers of up to 20 characters, two
    // commas and the final NUL make 1 + 60 + 2 + 1 = 64.
    char buf[64];
    bool first = true;
    for (const auto& p : l.points) {
        std::snprintf(buf, sizeof buf, "%s%ld,%ld,%ld", first ? "" : ",", std::lround(p.x_mm),
                      std::lround(floor_height_mm - p.y_mm), std::lround(p.z_val));
        o += buf;
        first = false;
    }
    return o + "]}";
}

// One page of task directories, newest first, as DAY/TASK. Every day directory is read even for
// the first page, because `total` and `incomplete` cover the whole data root. A root that cannot
// be listed gives an empty listing, and a day that cannot be listed is skipped.
TaskListing list_task_dirs(const std::string& data_root, size_t page, size_t per_page) {
    TaskListing out;
    std::vector<platform::DirEntry> days;
    if (!platform::list_dir(data_root, days)) return out;
    std::vector<std::string> day_names;
    for (const auto& d : days)
        if (d.is_dir && d.name.size() == 8 && all_digits(d.name)) day_names.push_back(d.name);
    std::sort(day_names.rbegin(), day_names.rend());
    std::vector<std::string> all;
    for (const auto& day : day_names) {
        std::vector<platform::DirEntry> tasks;
        if (!platform::list_dir(data_root + "/" + day, tasks)) continue;
        std::vector<std::string> names;
        for (const auto& t : tasks) {
            if (!t.is_dir || !is_task_dir_name(t.name)) continue;
            // Not a task (yet): counted, never listed.
            if (is_work_dir_name(t.name))
                ++out.incomplete;
            else
                names.push_back(t.name);
        }
        // Days are visited newest first and tasks are sorted the same way within each, so the
        // joined list needs no further sort: the name begins with the time as six digits.
        std::sort(names.rbegin(), names.rend());
        for (auto& n : names) all.push_back(day + "/" + n);
    }
    out.total = all.size();
    if (page < 1) page = 1;
    // Pages count from 1. With 120 tasks and 50 per page, page 2 starts at 50 and takes 50 to 99,
    // page 3 takes the last 20, and page 4 is empty while `total` still says 120.
    const size_t from = (page - 1) * per_page;
    for (size_t i = from; i < all.size() && i < from + per_page; ++i) out.dirs.push_back(all[i]);
    return out;
}

// One page of the task list with each task's result.json embedded. A record that cannot be used
// costs its own entry the result and leaves the rest of the page intact.
std::string tasks_json(const std::string& data_root, size_t page, size_t per_page) {
    const TaskListing l = list_task_dirs(data_root, page, per_page);
    json j;
    j["format"] = 1;
    j["page"] = page < 1 ? 1 : page;
    j["per_page"] = per_page;
    j["total"] = l.total;
    j["incomplete"] = l.incomplete;
    j["tasks"] = json::array();
    // The items are spliced in as text: each result.json goes in as it stands once checked, so
    // a page costs its records' bytes and no parsed copy of them.
    std::string head = dump(j);
    // Works because ordered_json keeps insertion order: "tasks" was set last, so the text ends in
    // "[]}" and cutting two characters leaves the array open. A key added after "tasks" would
    // break this.
    head.resize(head.size() - 2);  // the empty array's "]}"
    std::string o = head;
    // Bytes of records this page may still take in. It bounds the size of the response however
    // many large records fall on one page.
    uint64_t budget = TASKS_PAGE_MAX_RECORD_BYTES;
    const fs::path root = platform::u8path(data_root);
    bool first = true;
    for (const auto& rel : l.dirs) {
        json it;
        // The fixed offsets below hold because list_task_dirs checked both names: eight digits, a
        // slash at 8, then six digits from 9 on.
        it["dir"] = rel;
        // YYYYMMDD/HHMMSS_... -> "YYYY-MM-DD HH:MM:SS"
        it["time"] = rel.substr(0, 4) + "-" + rel.substr(4, 2) + "-" + rel.substr(6, 2) + " " +
                     rel.substr(9, 2) + ":" + rel.substr(11, 2) + ":" + rel.substr(13, 2);
        // Every file by its own resolved path: a link in the folder may lead out as well.
        const fs::path dir = data_path(data_root, rel);
        fs::path report, record;
        std::error_code ec;
        it["report"] =
            resolve_inside(root, dir / "report.html", report) && fs::is_regular_file(report, ec)
                ? json("/tasks/" + rel + "/report.html")
                : json(nullptr);
        std::string text;
        // Three outcomes are kept apart: a usable record is embedded, a missing one gives a null
        // result without remark, and one that was refused gives null together with its reason in
        // "result_skipped".
        const char* skipped = nullptr;
        if (!resolve_inside(root, dir / "result.json", record)) {
            skipped = "outside data";
        } else {
            switch (read_data_file(record, std::min(budget, TASK_RECORD_MAX_BYTES), text)) {
                case DataRead::ok:
                    break;
                case DataRead::missing:
                    break;
                case DataRead::too_big:
                    // Tells which of the two limits was hit. If 3000 bytes of the page remain and
                    // the limit for one record is higher, a record of 5000 bytes is left out for
                    // the page's sake; a smaller one further down can still fit.
                    skipped = budget < TASK_RECORD_MAX_BYTES ? "page budget" : "too big";
                    break;
                case DataRead::failed:
                    skipped = "unreadable";
                    break;
            }
        }
        if (!text.empty()) {
            // The text is about to be pasted into the document unparsed, so a single malformed
            // record would make the whole page unreadable.
            const RecordCheck rc = check_task_record(text);
            if (rc != RecordCheck::ok) {
                skipped = rc == RecordCheck::too_deep ? "too deep" : "invalid";
                text.clear();
            }
        }
        if (skipped) {
            it["result_skipped"] = skipped;
            note_skipped_data_file();
        }
        std::string item = dump(it);
        // Reopens the finished object so that "result" can be added as raw text; the closing brace
        // returns below.
        item.pop_back();  // '}'
        item += ",\"result\":";
        if (text.empty()) {
            item += "null";
        } else {
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                                     text.back() == ' ' || text.back() == '\t'))
                text.pop_back();
            // Charged after trimming, for the bytes that go out. The inner minimum keeps the
            // unsigned budget from wrapping below 0.
            budget -= std::min<uint64_t>(budget, text.size());
            item += text;
        }
        item += '}';
        if (!first) o += ',';
        o += item;
        first = false;
    }
    return o + "]}";
}

std::string cloud_json(const std::string& data_root, const std::string& task_rel,
                       size_t max_points) {
    const fs::path root = platform::u8path(data_root);
    const fs::path dir = data_path(data_root, task_rel);
    std::string file;
    fs::path at;
    PcdSample sample;
    // The order is the preference: the first name that exists as a regular file below the root is
    // used, and the second is not tried even if the first cannot be opened or holds no points.
    for (const char* name : {"count_data.pcd", "lidar_data.pcd"}) {
        if (!resolve_inside(root, dir / name, at)) continue;
        std::error_code ec;
        if (!fs::is_regular_file(at, ec)) continue;
        file = name;
        std::ifstream in(at, std::ios::binary);
        if (in) sample_pcd_stream(in, PcdSampleLimits{max_points, CLOUD_MAX_LINE_BYTES}, sample);
        break;
    }
    const std::vector<CountPoint>& pts = sample.points;

    double floor_h = 0;
    bool have_floor = false;
    double lo = 0, hi = 0;
    bool have_layer = false;
    std::string rj;
    // `at` is reused here and no longer names the cloud, which has been read by now. A path that
    // leads out of the data root is treated like a missing record.
    const DataRead rr = resolve_inside(root, dir / "result.json", at)
                            ? read_data_file(at, TASK_RECORD_MAX_BYTES, rj)
                            : DataRead::missing;
    // An unusable record is counted and dropped, and the cloud is still shown, without floor and
    // layer. A missing record is ordinary and not counted.
    if (rr == DataRead::too_big || rr == DataRead::failed ||
        (rr == DataRead::ok && check_task_record(rj) != RecordCheck::ok)) {
        note_skipped_data_file();
        rj.clear();
    }
    if (!rj.empty()) {
        // With exceptions turned off, a parse error yields a discarded value, tested in the next
        // line. Each member's type is checked before it is read, because get<double>() on another
        // type would throw.
        json r = json::parse(rj, nullptr, false);
        if (!r.is_discarded() && r.is_object() && r.contains("count") && r["count"].is_object()) {
            const json& c = r["count"];
            if (c.contains("floor_height") && c["floor_height"].is_number()) {
                floor_h = c["floor_height"].get<double>();
                have_floor = true;
            }
            if (c.contains("layers") && c["layers"].is_array()) {
                for (const auto& layer : c["layers"]) {
                    if (layer.is_object() && layer.value("counted", false) &&
                        layer.contains("height_lo") && layer["height_lo"].is_number() &&
                        layer.contains("height_hi") && layer["height_hi"].is_number()) {
                        // The first layer that is marked as counted and has both limits wins; the
                        // break keeps a later one from overwriting it.
                        lo = layer["height_lo"].get<double>();
                        hi = layer["height_hi"].get<double>();
                        have_layer = true;
                        break;
                    }
                }
            }
        }
    }

    std::string o = "{\"file\":";
    // Quoting without escaping is enough because `file` is one of the two fixed names above.
    o += file.empty() ? "null" : "\"" + file + "\"";
    o += ",\"total\":" + std::to_string(sample.total);
    o += ",\"stride\":" + std::to_string(sample.stride);
    // Heights above the floor when the floor is known, otherwise depth below the lidar negated.
    o += ",\"height_from_floor\":" + std::string(have_floor ? "true" : "false");
    if (have_layer) o += ",\"layer\":{\"height_lo\":" + num(lo) + ",\"height_hi\":" + num(hi) + "}";
    o += ",\"p\":[";
    char buf[64];
    bool first = true;
    o.reserve(o.size() + pts.size() * 18);
    // The three cases of the height, for y = 700 and a floor at 2500: a point of count_data.pcd
    // stays 700, one of lidar_data.pcd becomes 1800, and without a known floor it becomes -700.
    for (const auto& p : pts) {
        // count_data.pcd holds heights above the floor already; other clouds depths below the
        // lidar.
        const double h = file == "count_data.pcd" ? p.y_mm
                         : have_floor             ? floor_h - p.y_mm
                                                  : -p.y_mm;
        std::snprintf(buf, sizeof buf, "%s%ld,%ld,%ld", first ? "" : ",", std::lround(p.x_mm),
                      std::lround(h), std::lround(p.z_val));
        o += buf;
        first = false;
    }
    return o + "]}";
}

// ---- Routing -------------------------------------------------------------------------------

namespace {

StatusResponse make(int code, const std::string& reason, const std::string& type,
                    std::string body) {
    StatusResponse r;
    r.code = code;
    r.reason = reason;
    r.content_type = type;
    r.body = std::move(body);
    return r;
}

// The same answer for a missing file and for a path that the rules refuse, so a reply does not
// tell which of the two it was.
StatusResponse not_found() {
    return make(404, "Not Found", "text/plain; charset=utf-8", "not found\n");
}

// Reads a count from the query and never fails: a missing, signed or otherwise non-numeric value
// gives `dflt`, 0 is raised to 1, and anything above `max` is lowered to it. For "page" with a
// maximum of 1000000, "5000000" gives 1000000 and "-3" gives the default.
size_t query_size(const std::map<std::string, std::string>& q, const char* key, size_t dflt,
                  size_t max) {
    auto it = q.find(key);
    // Nine digits at most, so the value is below 1000000000 and fits even a 32-bit unsigned long.
    if (it == q.end() || !all_digits(it->second) || it->second.size() > 9) return dflt;
    size_t v = static_cast<size_t>(std::strtoul(it->second.c_str(), nullptr, 10));
    if (v < 1) v = 1;
    return v > max ? max : v;
}

}  // namespace

// The source of these figures is optional; without one, the default record is reported.
DataUsage StatusRouter::data_usage() const {
    return ctx_.data_usage ? ctx_.data_usage() : DataUsage{};
}

// Serves the live points from a cached body. The lock is held while a new body is built, so
// clients that arrive meanwhile wait and then get that copy instead of each building their own.
StatusResponse StatusRouter::live() {
    std::lock_guard<std::mutex> lk(live_mtx_);
    const int64_t now = unix_ms_now();
    const uint64_t seq = ctx_.state->live_seq();
    // At most one fresh copy per interval, however many clients ask.
    if (seq != live_seq_ && (live_body_.empty() || now - live_at_ms_ >= LIVE_REFRESH_MS)) {
        LivePoints l = ctx_.state->live();
        live_body_ = live_json(l, ctx_.floor_height_mm, ctx_.z_unit);
        // Takes the number from the copy, not `seq` read earlier: the state may have moved on in
        // between, and the number must belong to the body that is cached.
        live_seq_ = l.seq;
        live_at_ms_ = now;
    }
    StatusResponse r = make(200, "OK", "application/json; charset=utf-8", live_body_);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// Serves a file or the index of a task directory; `rel` is the output of resolve_task_path. Small
// files are returned in the body, large ones as a path for the sender to stream, and a report of
// moderate size gets the 3-D view inserted.
StatusResponse StatusRouter::serve_task_file(const std::string& rel, bool is_dir) {
    // Defence in depth: a link inside data/ must not lead out of it either.
    fs::path cp;
    if (!resolve_inside(platform::u8path(ctx_.data_root), data_path(ctx_.data_root, rel), cp))
        return not_found();
    std::error_code ec;
    if (is_dir) {
        if (!fs::is_directory(cp, ec)) return not_found();
        std::vector<platform::DirEntry> entries;
        platform::list_dir(ctx_.data_root + "/" + rel, entries);
        std::vector<std::string> files;
        for (const auto& e : entries)
            if (!e.is_dir && !content_type_for(e.name).empty()) files.push_back(e.name);
        std::sort(files.begin(), files.end());
        return make(200, "OK", "text/html; charset=utf-8", task_index_html(rel, files));
    }
    if (!fs::is_regular_file(cp, ec)) return not_found();
    const uint64_t size = fs::file_size(cp, ec);
    if (ec) return not_found();
    // A file accepted by resolve_task_path has a directory in front of it, so the slash is there
    // to be found.
    const std::string name = rel.substr(rel.rfind('/') + 1);
    // Inserting the view needs the whole page in memory, so a report above this limit is sent as
    // it stands, without the view.
    const bool report = name == "report.html" && size <= REPORT_VIEW_MAX_BYTES;
    if (size > TASK_FILE_INLINE_MAX_BYTES && !report) {
        // Sent in pieces from the file: a download holds one buffer, not the file.
        StatusResponse r = make(200, "OK", content_type_for(name), "");
        r.file = cp;
        r.file_bytes = size;
        return r;
    }
    std::string body;
    // The file may grow between the size query and this read, as a run log does. The limit leaves
    // a small file room up to the inline maximum; beyond it the read fails and the answer is 404.
    if (read_data_file(cp, std::max(size, TASK_FILE_INLINE_MAX_BYTES), body) != DataRead::ok)
        return not_found();
    // Drops "/report.html" and passes on DAY/TASK, the form in which /api/cloud expects its "dir".
    if (report) body = inject_viewer(body, rel.substr(0, rel.rfind('/')));
    return make(200, "OK", content_type_for(name), std::move(body));
}

// Picks the document for a target. HEAD is treated just like GET and returns a full response, body
// included. The fixed routes compare the path as it was sent, still percent-encoded; paths below
// /tasks/ are decoded by resolve_task_path.
StatusResponse StatusRouter::handle(const std::string& method, const std::string& target) {
    if (method != "GET" && method != "HEAD") {
        StatusResponse r = make(405, "Method Not Allowed", "text/plain; charset=utf-8",
                                "read-only: GET and HEAD only\n");
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
    }
    std::string path;
    std::map<std::string, std::string> q;
    split_target(target, path, q);
    StatusResponse r;
    if (path == "/" || path == "/index.html") {
        r = make(200, "OK", "text/html; charset=utf-8", dashboard_html());
    } else if (path == "/api/status") {
        r = make(200, "OK", "application/json; charset=utf-8",
                 status_json(ctx_.state->snapshot(), disk_space(ctx_.data_root), ctx_.status_port,
                             newest_run_log(ctx_.data_root), data_usage()));
    } else if (path == "/api/tasks") {
        r = make(200, "OK", "application/json; charset=utf-8",
                 tasks_json(ctx_.data_root, query_size(q, "page", 1, 1000000),
                            query_size(q, "per_page", TASKS_PER_PAGE_DEFAULT, TASKS_PER_PAGE_MAX)));
    } else if (path == "/api/live") {
        r = live();
    } else if (path == "/api/cloud") {
        // The task's directory, under the same rules as /tasks/.../
        std::string rel;
        bool is_dir = false;
        auto it = q.find("dir");
        std::string encoded;
        if (it != q.end()) {
            // Already decoded once: encode '%' so that it is not decoded a second time.
            for (char c : it->second) encoded += c == '%' ? std::string("%25") : std::string(1, c);
        }
        // The added slash makes resolve_task_path treat the value as a directory, so DAY/TASK is
        // accepted and a file name is not. A name containing "%20" was sent as "%2520", decoded
        // once to "%20", and is encoded again above so that it survives the second decoding.
        if (it == q.end() || !resolve_task_path("/tasks/" + encoded + "/", rel, is_dir))
            return not_found();
        std::error_code ec;
        fs::path at;
        if (!resolve_inside(platform::u8path(ctx_.data_root), data_path(ctx_.data_root, rel), at) ||
            !fs::is_directory(at, ec))
            return not_found();
        // Each document reads a whole cloud: a few at a time, the others asked to come back.
        struct Slot {
            // Gives the place back on every way out of this branch, including the 503 and an
            // exception. It has to exist before the counter is raised, because its destructor
            // lowers the counter unconditionally.
            std::atomic<int>& n;
            ~Slot() { --n; }
        } slot{clouds_};
        // Raising and testing in one atomic step keeps two requests from both taking the last
        // place. Were the limit 2, a third request would see 3, be refused, and bring the count
        // back to 2.
        if (++clouds_ > CLOUD_MAX_CONCURRENT) {
            r = make(503, "Service Unavailable", "text/plain; charset=utf-8",
                     "too many cloud requests\n");
            r.headers.emplace_back("Retry-After", "1");
            return r;
        }
        // Called while the place is held, so whatever time it takes counts against the limit.
        if (ctx_.cloud_hook) ctx_.cloud_hook();
        r = make(200, "OK", "application/json; charset=utf-8",
                 cloud_json(ctx_.data_root, rel, CLOUD_VIEW_MAX_POINTS));
    } else if (path == "/metrics") {
        r = make(200, "OK", "text/plain; version=0.0.4; charset=utf-8",
                 metrics_text(ctx_.state->snapshot(), disk_space(ctx_.data_root), data_usage()));
    } else if (path == "/static/three.min.js") {
        // Empty when the library was not built in; inject_viewer makes the same test and then
        // writes no script tag for it.
        if (three_js().empty()) return not_found();
        r = make(200, "OK", "text/javascript; charset=utf-8", three_js());
        r.headers.emplace_back("Cache-Control", "max-age=86400");
    } else if (path == "/static/viewer.js") {
        r = make(200, "OK", "text/javascript; charset=utf-8", viewer_js());
    } else if (path == "/tasks" || path == "/tasks/") {
        // There is no page for the whole list; the browser is sent to the dashboard's section for
        // it.
        r = make(302, "Found", "text/plain; charset=utf-8", "");
        r.headers.emplace_back("Location", "/#tasks");
    } else if (path.compare(0, 7, "/tasks/") == 0) {
        std::string rel;
        bool is_dir = false;
        if (!resolve_task_path(path, rel, is_dir)) return not_found();
        r = serve_task_file(rel, is_dir);
    } else {
        return not_found();
    }
    // Decided by content type, so a result.json fetched below /tasks/ is covered as well as the
    // API documents.
    if (r.code == 200 && r.content_type.find("json") != std::string::npos)
        r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// Covers both kinds of quotes, so the result fits element text and quoted attributes alike. Going
// through the input once, character by character, keeps the '&' of an inserted entity from being
// escaped again.
std::string status_html_escape(const std::string& s) {
    std::string o;
    o.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                o += "&amp;";
                break;
            case '<':
                o += "&lt;";
                break;
            case '>':
                o += "&gt;";
                break;
            case '"':
                o += "&quot;";
                break;
            case '\'':
                o += "&#39;";
                break;
            default:
                o += c;
        }
    }
    return o;
}

namespace {
// Percent-encodes a relative path for use in a URL (segments keep their '/').
std::string url_path_encode(const std::string& s) {
    static const char* HEX = "0123456789ABCDEF";
    std::string o;
    // The type must be unsigned: a negative char would give a negative index into HEX. Byte 0xC3
    // gives 0xC3 >> 4 = 12 and 0xC3 & 15 = 3, hence "%C3"; a character of several UTF-8 bytes is
    // encoded byte by byte.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            o += static_cast<char>(c);
        } else {
            o += '%';
            o += HEX[c >> 4];
            o += HEX[c & 15];
        }
    }
    return o;
}
}  // namespace

// Returns the report with a section for the 3-D view inserted; the stored file is not changed. The
// task path is first encoded for a URL and then escaped for HTML, as it sits in an attribute.
std::string inject_viewer(const std::string& report_html, const std::string& task_rel) {
    std::string block = "\n<section id=\"view3d\" class=\"view3d\" data-task=\"" +
                        status_html_escape(url_path_encode(task_rel)) +
                        "\">\n<h2>3-D view of the cloud</h2>\n";
    if (three_js().empty()) {
        block +=
            "<p class=\"note\">The 3-D view is not available: this program was built without "
            "three.js (Debian package libjs-three).</p>\n</section>\n";
    } else {
        // The scripts come after the canvas and run in this order: by then the elements they may
        // look up exist, and the library is loaded before the viewer.
        block +=
            "<p class=\"hint\">Drag to turn, wheel to zoom, double-click to reset. Coloured by "
            "height; the counted layer is drawn white.</p>\n"
            "<div id=\"view3d-info\" class=\"hint\"></div>\n"
            "<canvas id=\"view3d-canvas\" width=\"1200\" height=\"640\"></canvas>\n</section>\n"
            "<script src=\"/static/three.min.js\"></script>\n"
            "<script src=\"/static/viewer.js\"></script>\n";
    }
    // After the pictures, before the parameters; older pages without that section get it before
    // their footer, and anything else before its end.
    size_t at = report_html.find("<section id=\"params\"");
    // These two searches run from the end, so an earlier mention of the same text in the page does
    // not attract the section.
    if (at == std::string::npos) at = report_html.rfind("<footer");
    if (at == std::string::npos) at = report_html.rfind("</body>");
    // No known landmark at all: the section is appended, so the view is still offered.
    if (at == std::string::npos) return report_html + block;
    return report_html.substr(0, at) + block + report_html.substr(at);
}

// The plain index page of one task directory. The caller passes names that are already filtered
// and sorted; this function escapes them but leaves nothing out, and an empty list gives an empty
// page body below the heading.
std::string task_index_html(const std::string& task_rel, const std::vector<std::string>& files) {
    std::string o =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Task " +
        status_html_escape(task_rel) +
        "</title><style>body{font:18px "
        "system-ui,sans-serif;margin:32px;background:#f4f6f8;color:#1c2430}"
        "a{color:#0b5cad}li{margin:6px 0}</style></head><body>\n<p><a href=\"/\">&larr; "
        "Dashboard</a></p>\n"
        "<h1>Task " +
        status_html_escape(task_rel) + "</h1>\n<ul>\n";
    // The links are bare file names, which a browser resolves against the page's own address. That
    // works because the index is served with a trailing slash. The name is encoded for the link
    // and escaped separately for display.
    for (const auto& f : files)
        o += "<li><a href=\"" + status_html_escape(url_path_encode(f)) + "\">" +
             status_html_escape(f) + "</a></li>\n";
    return o + "</ul>\n</body></html>\n";
}
