// What a collection lost on its way from the lidar, and how the service reports it.
#pragma once

#include <cstdint>
#include <string>

// Counted from the end of the collection's drain (when its cloud starts) to its end.
struct SessionLosses {
    uint64_t scans = 0;              // scans the collector took (the reference, not a loss)
    uint64_t scans_dropped = 0;      // scans pushed out of the driver's full queue, never taken
    uint64_t packets_discarded = 0;  // damaged or undecodable packets the driver threw away
    uint64_t disconnects = 0;        // lidar connection dropped
    uint64_t stalls = 0;             // lidar stream stalled
    uint64_t reconnects = 0;         // lidar reopened
    // Scans the device made that never reached the collector and are not among the two counts
    // above: gaps in the scans' own numbers, or too few scans for radar.hz when the stream has no
    // usable numbers.
    uint64_t scans_missing = 0;
    uint64_t scans_duplicated = 0;  // scans that arrived again (left out of the cloud)
    // True when the cloud may be missing data (or holds a scan twice).
    bool any() const {
        return scans_dropped || packets_discarded || disconnects || stalls || reconnects ||
               scans_missing || scans_duplicated;
    }
};

// What a collection knows of itself while it still runs, for the status page.
struct CollectionSoFar {
    double collected_ms = 0;     // since the collection began (after its drain)
    double radar_hz = 0;         // the scan rate it runs under
    SessionLosses losses;        // so far
    uint64_t lidar_reopens = 0;  // lidar reopen attempts since it began
    bool point_cap = false;      // scan.max_points reached: no more points are kept
};

// A jump in the scans' numbers larger than this is a new count (a device restart, a new
// connection) rather than lost scans; connection events are counted on their own.
inline constexpr uint32_t SCAN_NUMBER_MAX_GAP = 1000;
// Counted against radar.hz (before the first scan, after the last, or throughout when the scans
// carry no usable numbers), a silence is scans missing only beyond this delay, which a busy host
// or network can cause without losing anything, and beyond a few periods and a share of the
// scans due, for a rate a little off radar.hz.
inline constexpr double SCAN_ARRIVAL_SLACK_MS = 250.0;
inline constexpr double SCAN_RATE_SLACK_PERIODS = 2.0;
inline constexpr double SCAN_RATE_SLACK_SHARE = 0.02;

// Finds scans that never arrived and scans that arrived twice in one collection, from the scans'
// numbers, their time stamps and contents, and the configured scan rate.
class ScanSequenceCheck {
  public:
    explicit ScanSequenceCheck(double hz = 0) : hz_(hz) {}
    // One scan as the collector took it, `t_ms` after the collection began; `fingerprint`
    // stands for its points. False for a repeat of the scan before, which is counted here and
    // belongs to the cloud only once.
    bool take(uint32_t number, uint64_t stamp, uint64_t fingerprint, double t_ms);
    // Scans missing from the collection that ended at `end_ms`.
    uint64_t missing(double end_ms) const;
    uint64_t duplicated() const { return duplicated_; }

  private:
    // Scans due in `ms` beyond the allowed jitter.
    uint64_t due_in(double ms) const;

    double hz_;
    bool have_last_ = false;
    uint32_t last_number_ = 0;
    uint64_t last_stamp_ = 0;
    uint64_t last_fingerprint_ = 0;
    bool numbered_ = false;  // the numbers have been seen counting up by one
    uint64_t gaps_ = 0;      // numbers skipped between scans taken
    uint64_t taken_ = 0;     // scans taken, repeats not included
    uint64_t duplicated_ = 0;
    double first_ms_ = 0;
    double last_ms_ = 0;
};

// A fingerprint of a scan's points for ScanSequenceCheck::take (64-bit FNV-1a over the bytes).
uint64_t scan_fingerprint(const void* data, size_t size);

// The line a task's log.txt ends with (with its line end), whether anything was lost or not.
std::string losses_log_line(const SessionLosses& l);
// The console line (without line end) that follows a finished request when any() holds;
// `tag` is the request's console tag, such as "[TCP] ".
std::string losses_console_line(const std::string& tag, const SessionLosses& l);
// Appends losses_log_line to `dir`/log.txt when that file exists; false when it could not.
bool append_losses_to_log(const std::string& dir, const SessionLosses& l);

// The log.txt line of a collection that a cap ended early (`note` says which), with its line end.
std::string stop_note_log_line(const std::string& note);
// Appends it to `dir`/log.txt when `note` is set and that file exists; false when it could not.
bool append_stop_note_to_log(const std::string& dir, const std::string& note);
