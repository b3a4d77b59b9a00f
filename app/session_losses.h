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
    // True when the cloud may be missing data.
    bool any() const {
        return scans_dropped || packets_discarded || disconnects || stalls || reconnects;
    }
};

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
