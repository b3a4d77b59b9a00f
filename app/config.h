// The configuration record, its loader and the build constants.
//
// Consistency across threads: `cfg` is written only by load_config() on the main thread during
// start-up, before any other thread exists. Every later reload builds a new record from the
// current one and publishes it under a mutex; readers that run while reloads may happen take
// one snapshot when they start (config_snapshot()) and read only that, so an analysis or writer
// never sees a half-written or mixed record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nerio2_types.h"

struct AppConfig {
    struct Radar {
        std::string ip = "192.168.0.170";
        uint16_t port = 2368;
        double hz = 50.0;
        int tail_filter = 2;
        int front_filter = 2;
        int far_hr_filter = 1;
        bool near_hr_filter = true;
        // Key of the unlock write that precedes every device setting write.
        uint32_t unlock_key = nerio2::NERIO2_DEFAULT_UNLOCK_KEY;
        // Reopen the lidar when the connection drops or the data stream stalls.
        bool reconnect = true;
        // Silence that counts as a stall while data is enabled; 0: only a dropped connection.
        int stall_timeout_ms = 3000;
    } radar;
    struct Scan {
        int collect_duration_s = 6;
        double z_speed = 20.0;
        std::string z_speed_type = "uniformSpeed";
        // Keep the raw lidar stream of each task as lidar_raw.n2rec in its directory.
        bool record = false;
        // A scan request ends as if stopped once it has run this long (seconds) or holds this
        // many points; far above any real stack.
        double max_scan_time_s = 600.0;
        int max_points = 10000000;
    } scan;
    struct Detect {
        double z_range_mm = 50.0;
        double y_range_mm = 80.0;
        int rect_width_px = 8;
        double rect_length_ratio = 1.5;
    } detect;
    struct Count {
        double floor_height = 1600.0;
        double base_tolerance = 50.0;
        double per_level_tolerance = 20.0;
        int point_dilate = 8;
        std::string z_interpolate_mode = "none";
        std::string layer_algorithm = "LevelTolerance";
        double kde_bandwidth = 0.0;
        double kde_step = 1.0;
    } count;
    struct Filter {
        struct TailCut {
            bool enable = false;
            int max_tail_length = 15;
            double y_delta = 30.0;
            int min_run_length = 5;
            int core_min_len = 5;
            int support_rows = 1;
        } tail_cut;
        struct SparseCut {
            bool enable = true;
            double x_radius = 10.0;
            int circle_min = 2;
            int run_min = 2;
        } sparse_cut;
        std::vector<std::pair<double, double>> polygon = {
            {-650, 0}, {-650, 670}, {650, 670}, {650, 0}};
        int poly_n = 4;
    } filter;
    struct Server {
        std::string mode = "exe";
        uint16_t port = 9601;
        // Open command connections at most, each server on its own; one more is closed at once.
        int max_connections = 256;
        // MiB held in unfinished messages across all connections, beyond a small allowance each.
        int max_pending_mib = 64;
        // Local IPv4 address the command server listens on; 0.0.0.0 is every interface.
        std::string bind = "0.0.0.0";
        // Client addresses ("a.b.c.d") or prefixes ("a.b.c.d/bits") let in; empty: everyone.
        std::vector<std::string> allow;
        // Add "quality" and "flags" after the fields of "count done" and "detect done".
        bool reply_quality = false;
    } server;
    // The read-only status page and its JSON endpoints; port 0 turns it off. Start only.
    struct Status {
        uint16_t port = 9602;
        std::string bind = "127.0.0.1";
    } status;
    // Results and the service's state to an MQTT broker; off unless enabled. Start only.
    struct Mqtt {
        bool enable = false;
        std::string host = "127.0.0.1";
        uint16_t port = 1883;
        // "": derived from the host name and the working folder (stable across restarts).
        std::string client_id;
        // "": nerio2/<client id>.
        std::string topic_prefix;
        int qos = 1;
        int keepalive_s = 30;
        std::string username;
        // The password is read from this file (its first line), never from the configuration.
        std::string password_file;
        int outbox_max_mib = 64;
    } mqtt;
    struct Log {
        bool enable = true;
        int retain_days = 15;
        int clean_hour = 1;
        int clean_minute = 0;
        int clean_sec = 0;
        // data/ kept within this many MiB, the oldest task folders removed first; 0: no budget.
        int max_data_mib = 0;
        // A console line (and the status page's warning) when the free space under data/ falls
        // below this many MiB; 0: no warning.
        int min_free_mib = 1024;
    } log;
    // Language of the console, run-log and log.txt lines: "zh" (the default) or "en".
    struct Console {
        std::string language = "zh";
    } console;
    // Settings of the last load that, as written, would let in more than they say: a listen
    // address that is not one (every interface instead), an allow list without one valid entry
    // (everyone instead). A server start refuses to run with any of them (EXIT_CONFIG_UNSAFE).
    struct DoorError {
        std::string setting;  // "server.bind", "server.allow" or "status.bind"
        std::string value;    // as written
    };
    std::vector<DoorError> door_errors;
};

// The door errors that stop a start in `mode` ("tcp" or "http"; the status page's only when it
// is on); none for the automatic check, which opens no port.
std::vector<AppConfig::DoorError> start_door_errors(const AppConfig& c);

inline constexpr uint32_t OPEN_TIMEOUT_MS = 3000;
inline constexpr double ORIGIN_TOL_MM = 0.5;
inline constexpr bool SHIFT_Y_POSITIVE = true;
// A filter.polygon with more vertices is ignored with a warning (every point of a cloud is tested
// against every edge).
inline constexpr int MAX_POLYGON_VERTICES = 1000;

// Start-up record; see the note at the top.
extern AppConfig cfg;

// Start-up load into `cfg`: prints the summary; a file that cannot be opened prints an error
// and ends the process with EXIT_CONFIG_MISSING. Publishes the result for config_snapshot().
void load_config(const std::string& path);

// Reload while other threads run: starts from the current published record, prints the same
// summary and publishes the new record. A file that cannot be opened prints the same warning,
// keeps the current configuration and returns false.
bool reload_config(const std::string& path);

// The configuration currently in force; take it once per task and read only that copy.
std::shared_ptr<const AppConfig> config_snapshot();

// Reads `text` (the file's kept lines) into `c` and applies every rule; no printing.
// Exposed for tests and fuzzing.
void apply_config_text(const std::string& text, AppConfig& c);
// Same, and appends each warning line (without line end) to `warnings` when it is set.
void apply_config_text(const std::string& text, AppConfig& c, std::vector<std::string>* warnings);
// The warning line for a record `c` read from `text` that is left with the built-in filter
// region (the text gives no usable polygon and none from an earlier load is in force); empty
// otherwise. Both loaders print it; tools that read a configuration may print it too.
std::string builtin_region_warning(const std::string& text, const AppConfig& c);
// An MQTT client id this service accepts: 1 to 64 of A-Z a-z 0-9 - _ (so it can stand in a
// topic); and a topic prefix: not empty, no wildcards or control bytes, no '/' at its end.
bool mqtt_name_ok(const std::string& id);
bool mqtt_prefix_ok(const std::string& prefix);
// The nine summary lines printed after a load.
std::string config_summary(const AppConfig& c);
// Publishes `c` as the configuration in force (tests and tools that build a record by hand).
void publish_config(const AppConfig& c);
