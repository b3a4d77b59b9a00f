// The status page's requests and answers without sockets: which path serves what, the file
// rules of /tasks/, the JSON documents and the metrics text. status_server.h puts it on a port.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "data_budget.h"
#include "service_state.h"

struct StatusResponse {
    int code = 200;
    std::string reason = "OK";
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra header fields
    // A body sent from this file (its first file_bytes bytes) instead of `body`.
    std::filesystem::path file;
    uint64_t file_bytes = 0;
};

// ---- Paths ---------------------------------------------------------------------------------

// Percent-decodes `in` once; false for a malformed escape or a decoded NUL byte.
bool url_decode(const std::string& in, std::string& out);
// Splits "path?query" and reads the query's name=value pairs (decoded).
void split_target(const std::string& target, std::string& path,
                  std::map<std::string, std::string>& query);

// Name of the day's console copy in each day directory.
inline constexpr const char* RUN_LOG_NAME = "run.log";

// The part of a /tasks/ path below data/, as "YYYYMMDD/HHMMSS_id" (a task directory, when the
// path ends with '/'), "YYYYMMDD/HHMMSS_id/file.ext" or the day's "YYYYMMDD/run.log". False for
// anything that could leave that shape: "." and ".." segments, empty segments, backslashes, drive
// letters and other colons, characters a Windows file name cannot hold, a day that is not eight
// digits, or a file whose extension is not served. `path` is the raw request path (still
// percent-encoded).
bool resolve_task_path(const std::string& path, std::string& rel, bool& is_dir);
// Content type of a served extension ("" when it is not served).
std::string content_type_for(const std::string& file_name);
// True when `p`, with every link followed, lies inside `root` (also resolved), compared by
// whole path components; `resolved` is then the resolved path. The root itself is not inside.
bool resolve_inside(const std::filesystem::path& root, const std::filesystem::path& p,
                    std::filesystem::path& resolved);

// ---- Documents -----------------------------------------------------------------------------

// Free and total bytes of the file system under `dir` (0 when unknown).
struct DiskSpace {
    uint64_t free_bytes = 0;
    uint64_t total_bytes = 0;
};
DiskSpace disk_space(const std::string& dir);

// `run_log` is the link of the newest day's run.log ("" when there is none).
// `data` is the data/ budget's last pass; data_free_low is decided on `disk` as it is now.
std::string status_json(const ServiceSnapshot& s, const DiskSpace& disk, uint16_t status_port,
                        const std::string& run_log = "", const DataUsage& data = {});
// "/tasks/YYYYMMDD/run.log" of the newest day directory under `data_root` that holds one; "".
std::string newest_run_log(const std::string& data_root);
// Lidar, request and the Prometheus text exposition of the counters.
std::string metrics_text(const ServiceSnapshot& s, const DiskSpace& disk = {},
                         const DataUsage& data = {});
// The live copy as compact JSON: [x, height, z] triplets in whole millimetres (z in ms in time
// mode), height measured up from the floor.
std::string live_json(const LivePoints& l, double floor_height_mm, const std::string& z_unit);

// Task directories under `data_root`, newest first: page `page` (from 1) of `per_page`.
struct TaskListing {
    size_t total = 0;
    size_t incomplete = 0;  // folders still being written or left so by a crash (not listed)
    std::vector<std::string> dirs;  // "YYYYMMDD/HHMMSS_id"
};
// Folders whose files are still being written (the work suffix) are not tasks: counted only.
TaskListing list_task_dirs(const std::string& data_root, size_t page, size_t per_page);
// Each task's result.json goes in when it is a valid object within the record's size and depth
// limits and the page's budget; otherwise "result" is null and "result_skipped" says why.
std::string tasks_json(const std::string& data_root, size_t page, size_t per_page);

// At most `max_points` points of a task's cloud (count_data.pcd, else lidar_data.pcd), with the
// counted layer from its result.json, as JSON for the 3-D view. The file is read in pieces and
// thinned while it is read (every stride-th point, the stride doubled whenever the points kept
// would pass `max_points`), so memory stays bounded whatever the file holds or its header says.
std::string cloud_json(const std::string& data_root, const std::string& task_rel,
                       size_t max_points);

// ---- Routing -------------------------------------------------------------------------------

inline constexpr size_t CLOUD_VIEW_MAX_POINTS = 200000;
// Cloud documents built at once; more requests are answered 503 (each reads a whole cloud).
inline constexpr int CLOUD_MAX_CONCURRENT = 2;
// A PCD line longer than this is not a point (and is not held in memory).
inline constexpr size_t CLOUD_MAX_LINE_BYTES = 4096;
// Files under /tasks/ up to this size are answered from memory, larger ones streamed.
inline constexpr uint64_t TASK_FILE_INLINE_MAX_BYTES = 64u << 10;
// A report.html up to this size gets the 3-D view added; a larger one is sent as it is.
inline constexpr uint64_t REPORT_VIEW_MAX_BYTES = 8u << 20;
// Bytes of result.json text one /api/tasks page carries at most.
inline constexpr uint64_t TASKS_PAGE_MAX_RECORD_BYTES = 8u << 20;
inline constexpr size_t TASKS_PER_PAGE_DEFAULT = 20;
inline constexpr size_t TASKS_PER_PAGE_MAX = 100;
// The live copy is encoded again at most this often.
inline constexpr int LIVE_REFRESH_MS = 500;

struct StatusContext {
    std::string data_root = "data";
    uint16_t status_port = 0;
    ServiceState* state = nullptr;
    // Floor height for heights above the floor (the configuration in force at start).
    double floor_height_mm = 1600.0;
    std::string z_unit = "mm";  // "ms" in time mode
    // The data/ budget's usage (none: no budget, no warning).
    std::function<DataUsage()> data_usage;
    // Called while a cloud request holds its slot, before it reads (tests).
    std::function<void()> cloud_hook;
};

class StatusRouter {
  public:
    explicit StatusRouter(StatusContext ctx) : ctx_(std::move(ctx)) {}
    // Answers one request; HEAD gets the headers of GET with an empty body (the caller sends the
    // Content-Length of the GET body). Methods other than GET and HEAD get 405.
    StatusResponse handle(const std::string& method, const std::string& target);

  private:
    StatusResponse serve_task_file(const std::string& rel, bool is_dir);
    StatusResponse live();
    DataUsage data_usage() const;

    StatusContext ctx_;
    std::atomic<int> clouds_{0};
    std::mutex live_mtx_;
    std::string live_body_;
    uint64_t live_seq_ = ~uint64_t{0};
    int64_t live_at_ms_ = 0;
};

// The embedded pages and scripts.
const std::string& dashboard_html();
const std::string& viewer_js();
// three.min.js as built into the program; empty when the build had none.
const std::string& three_js();
// A report page with the 3-D view added after its pictures (before its parameters).
std::string inject_viewer(const std::string& report_html, const std::string& task_rel);
// The page of a task directory that has no report: its files as links.
std::string task_index_html(const std::string& task_rel, const std::vector<std::string>& files);
std::string status_html_escape(const std::string& s);
