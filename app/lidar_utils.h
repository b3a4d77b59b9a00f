// Acquisition: travel axis and speed profile, scan-to-point conversion, opening the lidar, the
// background scan session and the speed-profile calibration.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common.h"
#include "config.h"
#include "nerio2_formats/recording.h"
#include "nerio2_types.h"
#include "session_losses.h"

namespace nerio2 {
class nerio2_driver;
}

// Where the profile lives, relative to the working directory.
inline constexpr const char* SPEED_PROFILE_PATH = "./config/speed.txt";

// ---- Travel axis and speed profile ----------------------------------------------------------

// Reads the profile file; at least 2 rows replace the loaded profile (true), otherwise the loaded
// profile is emptied (false). `c` supplies the speed shown when the file is missing.
bool load_speed_profile(const std::string& path);
bool load_speed_profile(const std::string& path, const AppConfig& c);

// Reloads ./config/speed.txt in "configuration" mode (with a console report), otherwise empties
// the profile without reading the file.
void reload_speed_profile();
void reload_speed_profile(const AppConfig& c);

bool speed_profile_loaded();
// |distance change / time change| between the first and the last row, mm/s; 0 without a profile.
double speed_profile_avg_velocity_mm_s();

// Whether travel coordinates are millimetres (true) or milliseconds (false).
bool z_is_distance_mode();
bool z_is_distance_mode(const AppConfig& c);

// Travel coordinate for an elapsed time in milliseconds.
double z_for_elapsed(double elapsed_ms);
double z_for_elapsed(double elapsed_ms, const AppConfig& c);

// Parses profile text (the file's content) into rows with strictly increasing times; every row
// skipped for its time prints the usual warning. Exposed for tests.
std::vector<std::pair<double, double>> parse_speed_profile_text(const std::string& text);

// ---- Point conversion ----------------------------------------------------------------------

// Polar sample to scan-plane millimetres (the device reports distance in 2 mm units).
void scan_point_to_xy(const nerio2::nerio_response_scan& s, double& x_mm, double& y_mm);

// Appends the packet's points that pass the region test, all with `z_val`; returns how many.
size_t scan_convert_points(const nerio2::nerio_packet_info_scan_t& scan_info, double z_val,
                           std::vector<CountPoint>& out);
size_t scan_convert_points(const nerio2::nerio_packet_info_scan_t& scan_info, double z_val,
                           std::vector<CountPoint>& out, const AppConfig& c);

// ---- Speed calibration ---------------------------------------------------------------------

// Flattens every step against the overall trend larger than `tolerance_mm` to the previous value.
void smooth_backward_steps(std::vector<std::pair<double, double>>& rows, double tolerance_mm = 5.0);
// The file text the calibration writes for `rows`.
std::string speed_profile_file_text(const std::vector<std::pair<double, double>>& rows);

// Records a profile for `seconds` from the largest y of each packet, smooths it, writes
// ./config/speed.txt and loads it. Returns the number of samples written, or -1 with the reason in
// `err`. No scan session may pull from the driver meanwhile.
int collect_speed_profile(nerio2::nerio2_driver& driver, double seconds, std::string& err);
int collect_speed_profile(nerio2::nerio2_driver& driver, double seconds, std::string& err,
                          const AppConfig& c);
// Same, ended early (nothing written, -1 with SPEED_CALIBRATION_CANCELLED) as soon as `cancel`
// is set: a stop request must not wait for a calibration of many minutes.
int collect_speed_profile(nerio2::nerio2_driver& driver, double seconds, std::string& err,
                          const AppConfig& c, const std::atomic<bool>* cancel);
// Same, writing to `path` (tests).
int collect_speed_profile_to(nerio2::nerio2_driver& driver, double seconds, std::string& err,
                             const std::string& path, const AppConfig& c);
int collect_speed_profile_to(nerio2::nerio2_driver& driver, double seconds, std::string& err,
                             const std::string& path, const AppConfig& c,
                             const std::atomic<bool>* cancel);
// The reason of a calibration ended by a stop request.
inline constexpr const char* SPEED_CALIBRATION_CANCELLED = "停止请求, 标定已中断, speed.txt 未改动";
// Suffix of the file a new profile is written to before it replaces the old one.
inline constexpr const char* SPEED_PROFILE_TMP_SUFFIX = ".new";

// ---- Lidar connection and scan session -----------------------------------------------------

// Scan pulls and commands use the driver shared; a reopen uses it alone. A waiting reopen holds
// back new shared users, so a collector that pulls back to back cannot starve it.
class DriverGate {
  public:
    void lock_shared();
    // False when the reopen still holds (or waits for) the driver after `wait`.
    bool try_lock_shared_for(std::chrono::milliseconds wait);
    void unlock_shared();
    void lock();
    void unlock();

  private:
    std::mutex mtx_;
    std::condition_variable cv_;
    int readers_ = 0;
    int writers_waiting_ = 0;
    bool writer_ = false;
};

// The gate around the service's driver.
DriverGate& driver_gate();

// Shared use for the lifetime of the guard.
class DriverGateShared {
  public:
    explicit DriverGateShared(DriverGate& g) : g_(g) { g_.lock_shared(); }
    ~DriverGateShared() { g_.unlock_shared(); }
    DriverGateShared(const DriverGateShared&) = delete;
    DriverGateShared& operator=(const DriverGateShared&) = delete;

  private:
    DriverGate& g_;
};

// Exclusive use for the lifetime of the guard.
class DriverGateExclusive {
  public:
    explicit DriverGateExclusive(DriverGate& g) : g_(g) { g_.lock(); }
    ~DriverGateExclusive() { g_.unlock(); }
    DriverGateExclusive(const DriverGateExclusive&) = delete;
    DriverGateExclusive& operator=(const DriverGateExclusive&) = delete;

  private:
    DriverGate& g_;
};

// Trouble with the lidar link as the watchdog sees it, counted for the whole process; a scan
// session takes the differences over its collection.
struct LinkEventCounts {
    uint64_t disconnects = 0;  // connection found dropped
    uint64_t stalls = 0;       // connection open, but no scan for the stall time-out
    uint64_t reconnects = 0;   // reopens completed
};
enum class LinkEvent { disconnect, stall, reconnect };
void note_link_event(LinkEvent e);
LinkEventCounts link_event_counts();

// Opens the lidar over TCP, applies the configured filters, shows its identity and enables the
// data stream; true when it is streaming.
bool connect_lidar(nerio2::nerio2_driver& driver);
bool connect_lidar(nerio2::nerio2_driver& driver, const AppConfig& c);

// The opening sequence of connect_lidar without its console lines: a new connection, the
// filters and the data stream; true when it is streaming. The caller holds the gate alone.
bool reopen_lidar(nerio2::nerio2_driver& driver, const AppConfig& c);
// Reopens attempted since the process started (each one follows a lost or stalled connection).
uint64_t lidar_reopen_attempts();

// Discards queued packets for at most about `max_ms`; returns how many were discarded.
int drain_stale_scans(nerio2::nerio2_driver& driver, int max_ms);

// ---- Raw recording -------------------------------------------------------------------------

// File name of a task's recording inside its directory.
inline constexpr const char* RECORDING_FILE_NAME = "lidar_raw.n2rec";

// Writes a recording: the header, then every received buffer with its time since the start
// (the collection's start once set_origin is called). write() may be called from the driver's
// receive thread while others call failed().
using RawRecorder = n2rec::Writer;

// Moves a recording taken from a session into `dir` as lidar_raw.n2rec (removing it when that
// fails) and prints where it went; an empty path does nothing and returns false.
bool keep_recording(const std::string& part_path, const std::string& dir);
// Same into `dir`, printed as under `shown_dir` (a task directory that is not complete yet).
bool keep_recording(const std::string& part_path, const std::string& dir,
                    const std::string& shown_dir);
// Removes a taken recording that no task will keep.
void drop_recording(const std::string& part_path);

// Collects a point cloud on a thread of its own. Calling order: reset, start, stop, snapshot.
class ScanSession {
  public:
    ScanSession() = default;
    ~ScanSession();  // stops a running collection so its thread never outlives the session
    ScanSession(const ScanSession&) = delete;
    ScanSession& operator=(const ScanSession&) = delete;

    // The collector reads the configuration in force at start (or `c`) for its whole run.
    bool start(nerio2::nerio2_driver& driver);
    bool start(nerio2::nerio2_driver& driver, const AppConfig& c);
    size_t stop();
    std::vector<CountPoint> snapshot() const;
    bool running() const;
    void reset();
    // Moves the raw recording of the last collection (scan.record) into `dir` as
    // lidar_raw.n2rec; false when there is none or it could not be kept.
    bool save_recording(const std::string& dir);
    bool save_recording(const std::string& dir, const std::string& shown_dir);
    // Hands the closed recording of the last collection to the caller (for a task directory
    // made later, on another thread): its file path, or "" when there is none or it failed.
    std::string take_recording();
    // Losses of the collection: live while it runs, final once it has stopped, zero after
    // reset (and while the collector is still draining).
    SessionLosses losses() const;
    // The collection reached scan.max_points: it keeps what it has and takes no more. `on_full`
    // (set before start, called once on the collector thread without any lock held) tells the
    // owner so that it can end the request.
    bool point_limit_reached() const;
    void set_point_limit_callback(std::function<void()> on_full);

  private:
    void discard_recording_locked();

    void collect_loop(nerio2::nerio2_driver* driver);

    mutable std::mutex mtx_;
    bool running_ = false;
    bool stop_req_ = false;
    std::thread th_;
    std::vector<CountPoint> points_;
    std::chrono::steady_clock::time_point start_tp_{};
    // Loss accounting: the counters when the cloud started, and the result when it ended.
    nerio2::nerio2_driver* loss_driver_ = nullptr;  // set while collecting
    nerio2::nerio2_counters loss_base_{};
    LinkEventCounts link_base_{};
    uint64_t loss_scans_ = 0;
    ScanSequenceCheck seq_;
    SessionLosses losses_{};
    SessionLosses losses_locked() const;
    // Tells the status page what the collection knows so far, at most every
    // COLLECTION_NOTE_MS (or at once with `now_due`).
    void note_collection_locked(bool now_due);
    uint64_t reopen_base_ = 0;
    std::chrono::steady_clock::time_point last_note_{};
    std::shared_ptr<const AppConfig> cfg_;  // the collector's configuration, set by start
    std::shared_ptr<RawRecorder> rec_;      // set by start when recording
    std::string rec_path_;                  // the recording until it is saved
    std::mutex stop_mtx_;                   // taken before mtx_; one stopper joins at a time
    bool point_limit_hit_ = false;
    std::function<void()> on_point_limit_;
};
