// What the service is doing right now, for anyone who wants to show it: the status page, the
// metrics, status commands. Every part of the service updates it cheaply (atomics, or a short
// lock that guards only this state); readers take a consistent copy with snapshot().
//
// Writers:
//   main / start-up        set_program, note_config_loaded, set_lidar_address
//   LidarMonitor           update_lidar (sampled driver figures, a few times a second)
//   scan collector         note_scan (once per packet, inside the session lock),
//                          note_collect_begin / note_collect_end, note_collection
//   command server         begin_request, end_request_discarded, note_claimed, finish_request,
//                          note_command, note_start_refused
//   count writer           attach_task_dir (a folder named only after the reply)
// Locks: each writer call takes at most the one internal lock, for a copy or a few assignments;
// nothing calls out while holding it. It may be taken under any other lock of the service.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "session_losses.h"

// Driver figures as the lidar monitor reads them; counts are totals since the driver was made.
struct LidarProbe {
    bool open = false;
    bool reconnecting = false;
    bool counters_known = false;  // the driver reports the counters below
    uint64_t scans_received = 0;  // decoded scans queued by the driver
    uint64_t packets_discarded = 0;
    uint64_t queue_drops = 0;   // all scans pushed out of the full queue
    uint64_t recv_buffers = 0;  // received buffers on the current connection
    uint64_t reconnects = 0;
};

struct LidarHealth {
    std::string ip;
    uint16_t port = 0;
    bool connected = false;
    bool reconnecting = false;
    double scans_per_s = 0;        // measured over the last sample interval
    double points_per_scan = 0;    // raw points of the scans the collector took recently
    uint64_t scans_total = 0;      // scans decoded (or, without driver counters, collected)
    uint64_t scans_collected = 0;  // scans taken by the collector
    uint64_t packets_discarded = 0;
    uint64_t queue_drops = 0;       // scans pushed out of the full queue while collecting
    uint64_t queue_drops_idle = 0;  // the same while nobody collected (expected, harmless)
    uint64_t reconnects = 0;
    int64_t last_packet_age_ms = -1;  // -1: no data seen yet
};

struct RunningRequest {
    bool active = false;
    bool finishing = false;  // claimed, analysis and reply under way
    std::string function;
    std::string task_id;
    int64_t started_unix_ms = 0;
    int64_t elapsed_ms = 0;
    double scan_time_s = 0;  // > 0: ends by itself after this time
    uint64_t points = 0;     // points collected so far
    uint64_t scans = 0;      // scans collected so far
    // What its collection knows of itself so far (false until the collector first said).
    bool collection_known = false;
    CollectionSoFar collection;
};

// The task_dir_problem of a task that has no folder and never gets one.
inline constexpr const char* TASK_DIR_NOT_CREATED = "task folder could not be created";

struct FinishedTask {
    int64_t finished_unix_ms = 0;
    std::string function;
    std::string task_id;
    std::string outcome;   // "done" or "discarded"
    std::string summary;   // short result text, e.g. "count 24" or "start 35.27% / end 12.50%"
    std::string reply;     // the reply sent ("" when none was)
    std::string task_dir;  // data/YYYYMMDD/HHMMSS_id, "" while not known or when none exists
    std::string task_dir_problem;  // why there is no task_dir (English); "" when there is one
    std::string reason;            // why a discarded request ended (English, for the result reply)
    uint64_t points = 0;
    double stop_to_reply_ms = -1;            // -1 when not measured
    std::string quality_level;               // "ok", "uncertain", "invalid"; "" when not judged
    std::vector<std::string> quality_flags;  // the flags' codes
};

// Cumulative histogram in Prometheus' sense; bounds in seconds.
struct Histogram {
    static constexpr std::array<double, 11> BOUNDS_S = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                        0.5,   1.0,  2.5,   5.0,  10.0};
    std::array<uint64_t, BOUNDS_S.size()> buckets{};  // observations <= each bound
    uint64_t count = 0;
    double sum_s = 0;
    void observe(double seconds);
};

// The result publisher as the status page and /metrics show it.
struct MqttHealth {
    bool enabled = false;
    std::string broker;  // "host:port"
    std::string client_id;
    std::string topic_prefix;
    bool connected = false;
    std::string state = "off";  // "off", "connecting", "connected", "waiting" (to retry)
    std::string last_error;
    uint64_t outbox_messages = 0;
    uint64_t outbox_bytes = 0;
    int64_t outbox_oldest_unix_ms = 0;  // 0: empty
    uint64_t published = 0;             // results the broker acknowledged
    uint64_t failed = 0;                // connection attempts and sends that failed
    uint64_t dropped = 0;               // results removed from a full outbox unsent
};

struct ServiceSnapshot {
    std::string version;
    std::string mode;
    int64_t now_unix_ms = 0;
    int64_t started_unix_ms = 0;
    double uptime_s = 0;
    std::string config_file;
    int64_t config_loaded_unix_ms = 0;  // 0: never loaded
    LidarHealth lidar;
    RunningRequest running;
    std::vector<FinishedTask> recent;  // newest first
    // (function, outcome) -> number of requests or commands
    std::map<std::pair<std::string, std::string>, uint64_t> requests;
    Histogram stop_to_reply;
    // (function, quality level) -> finished results; flag code -> results that carried it
    std::map<std::pair<std::string, std::string>, uint64_t> results;
    std::map<std::string, uint64_t> result_flags;
    uint64_t live_seq = 0;  // changes whenever the live points change
    MqttHealth mqtt;
};

// A decimated copy of the running request's cloud for a live top view.
struct LivePoints {
    uint64_t seq = 0;
    bool active = false;
    std::vector<CountPoint> points;
};

class ServiceState {
  public:
    // Bounds on what the state keeps.
    static constexpr size_t RECENT_TASKS = 20;
    static constexpr size_t LIVE_MAX_POINTS = 20000;

    ServiceState();
    ServiceState(const ServiceState&) = delete;
    ServiceState& operator=(const ServiceState&) = delete;

    // ---- Start-up ----
    void set_program(const std::string& version, const std::string& mode);
    void note_config_loaded(const std::string& path);
    void set_lidar_address(const std::string& ip, uint16_t port);

    // ---- Lidar monitor: one sample of the driver's figures, taken at `now` ----
    void update_lidar(const LidarProbe& p, std::chrono::steady_clock::time_point now);
    void update_lidar(const LidarProbe& p);

    // ---- Collector: one packet with `raw_points` points, of which `kept` (n) passed the region
    // test and were appended. Cheap: atomics, and the live copy's lock for every kept point the
    // decimation keeps.
    void note_scan(size_t raw_points, const CountPoint* kept, size_t n);

    // A collection began with the driver's queue-drop count at `driver_drops`; it ended having
    // lost `dropped` scans that way. Drops outside collections are not losses.
    void note_collect_begin(uint64_t driver_drops);
    void note_collect_end(uint64_t dropped);
    // What the running request's collection knows of itself so far (a few times a second);
    // ignored when no request runs (the automatic mode's collection).
    void note_collection(const CollectionSoFar& f);

    // ---- Command server ----
    // A scan request started (the live copy starts empty).
    void begin_request(const std::string& function, const std::string& task_id, double scan_time_s);
    // The start announced by begin_request did not happen after all (nothing is recorded).
    void cancel_request();
    // The active request was ended without a result (replaced, calibration, orderly stop).
    void end_request_discarded(const std::string& reason = "");
    // The active request was claimed by a stop or its deadline; its finish runs now.
    void note_claimed();
    // The finish sent `reply` (the request is then no longer shown as running).
    void finish_request(FinishedTask t);
    // A command outside the scan requests (config, ConfigureSpeed), or a refused start.
    void note_command(const std::string& function, const std::string& outcome);
    // The directory of a finished task became known after its reply (a count folder whose
    // record could only be written by its writer): set on the newest task of that function and
    // id that has none yet.
    void attach_task_dir(const std::string& function, const std::string& task_id,
                         const std::string& dir);

    // ---- Result publisher: its figures whenever they change ----
    void set_mqtt(const MqttHealth& h);

    // ---- Readers ----
    ServiceSnapshot snapshot() const;
    LivePoints live() const;
    uint64_t live_seq() const { return live_seq_.load(); }

    // Back to the state of a new process (tests).
    void reset_for_tests();

  private:
    mutable std::mutex mtx_;
    std::string version_, mode_, config_file_;
    int64_t started_unix_ms_ = 0;
    std::chrono::steady_clock::time_point started_{};
    int64_t config_loaded_unix_ms_ = 0;
    LidarHealth lidar_;
    // Monitor bookkeeping.
    bool have_sample_ = false;
    std::chrono::steady_clock::time_point last_sample_{}, last_data_{};
    uint64_t last_scans_ = 0, last_recv_ = 0, last_collected_ = 0, last_raw_points_ = 0;
    bool seen_data_ = false;
    bool collecting_ = false;
    uint64_t drops_base_ = 0, drops_collected_ = 0;
    RunningRequest running_;
    std::chrono::steady_clock::time_point running_since_{};
    std::deque<FinishedTask> recent_;
    std::map<std::pair<std::string, std::string>, uint64_t> requests_;
    std::map<std::pair<std::string, std::string>, uint64_t> results_;
    std::map<std::string, uint64_t> result_flags_;
    Histogram stop_to_reply_;
    MqttHealth mqtt_;

    // Collector figures: atomics, no lock per packet.
    std::atomic<uint64_t> scans_collected_{0};
    std::atomic<uint64_t> raw_points_collected_{0};
    std::atomic<uint64_t> req_points_{0};
    std::atomic<uint64_t> req_scans_{0};

    // Live copy.
    mutable std::mutex live_mtx_;
    std::vector<CountPoint> live_points_;
    bool live_active_ = false;
    uint64_t live_stride_ = 1;
    uint64_t live_counter_ = 0;
    std::atomic<uint64_t> live_seq_{0};
};

// The one state of the process.
ServiceState& service_state();

// Milliseconds since the Unix epoch on the system clock.
int64_t unix_ms_now();
