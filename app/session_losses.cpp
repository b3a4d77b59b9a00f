/*
 * Finds repeated and missing scans in a collection and words the losses for the console and a
 * task's log. take() must see the scans in order of arrival; it gathers the gaps and times that
 * missing() later combines with the scan rate. Log and console lines share one counts text, and
 * the append functions write only to a log that already exists.
 */
#include "session_losses.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "console.h"
#include "platform/fs.h"

namespace {
std::string counts_text(const SessionLosses& l) {
    return text(Text::losses_counts, {{"dropped", l.scans_dropped},
                                      {"discarded", l.packets_discarded},
                                      {"disconnects", l.disconnects},
                                      {"stalls", l.stalls},
                                      {"reconnects", l.reconnects},
                                      {"missing", l.scans_missing},
                                      {"duplicated", l.scans_duplicated}});
}
}  // namespace

bool ScanSequenceCheck::take(uint32_t number, uint64_t stamp, uint64_t fingerprint, double t_ms) {
    // Only the scan directly before is compared. A repeat returns before any other state changes,
    // so it moves neither last_ms_ nor taken_.
    if (have_last_ && number == last_number_ && stamp == last_stamp_ &&
        fingerprint == last_fingerprint_) {
        ++duplicated_;
        return false;
    }
    if (!have_last_) {
        first_ms_ = t_ms;
    } else {
        // Unsigned subtraction handles the 32-bit wrap. From 65535 to 2 the step is huge at first,
        // the mask below turns it into 3, and 2 scans count as missing. A step back from 100 to 50
        // becomes 65486, still above the limit, and adds no gap.
        uint32_t step = number - last_number_;
        // Over UDP the numbers are 16 bits wide and wrap at 65536.
        if (step > SCAN_NUMBER_MAX_GAP && number <= 0xFFFF && last_number_ <= 0xFFFF)
            step = (number - last_number_) & 0xFFFF;
        if (step == 1) numbered_ = true;
        if (step > 1 && step <= SCAN_NUMBER_MAX_GAP) gaps_ += step - 1;
    }
    have_last_ = true;
    last_number_ = number;
    last_stamp_ = stamp;
    last_fingerprint_ = fingerprint;
    last_ms_ = t_ms;
    ++taken_;
    return true;
}

uint64_t ScanSequenceCheck::due_in(double ms) const {
    const double late_ms = ms - SCAN_ARRIVAL_SLACK_MS;
    if (hz_ <= 0 || late_ms <= 0) return 0;
    // At 100 Hz, 1250 ms leave 1000 ms after the slack: 100 scans, 98 after the 2 % share, 96
    // after the two periods.
    const double due = late_ms * hz_ / 1000.0 * (1.0 - SCAN_RATE_SLACK_SHARE);
    return due > SCAN_RATE_SLACK_PERIODS ? static_cast<uint64_t>(due - SCAN_RATE_SLACK_PERIODS) : 0;
}

uint64_t ScanSequenceCheck::missing(double end_ms) const {
    // Between the first and the last scan the numbers tell; before and after, the rate.
    if (numbered_) return gaps_ + due_in(first_ms_) + due_in(end_ms - last_ms_);
    // Without usable numbers the whole duration is compared with the scans taken: 96 due and 90
    // taken give 6. More scans than due give 0, not an unsigned wrap.
    const uint64_t due = due_in(end_ms);
    return due > taken_ ? due - taken_ : 0;
}

uint64_t scan_fingerprint(const void* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

std::string losses_log_line(const SessionLosses& l) {
    return text(Text::losses_log_line, {{"scans", l.scans}, {"counts", counts_text(l)}}) + "\n";
}

std::string losses_console_line(const std::string& tag, const SessionLosses& l) {
    return text(Text::losses_console_line, {{"tag", tag}, {"counts", counts_text(l)}});
}

bool append_losses_to_log(const std::string& dir, const SessionLosses& l) {
    const auto path = platform::u8path(dir + "/log.txt");
    std::error_code ec;
    // This check comes first because opening in append mode would create the file. With ec given,
    // a failed lookup does not throw and counts as no log.
    if (!std::filesystem::is_regular_file(path, ec)) return true;  // no log.txt: nothing to add
    std::ofstream f(path, std::ios::binary | std::ios::app);
    if (!f) return false;
    const std::string line = losses_log_line(l);
    f.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushing before the test lets a failed write of buffered data show in the result.
    return static_cast<bool>(f.flush());
}

std::string stop_note_log_line(const std::string& note) {
    return text(Text::stop_note_log_line, {{"note", note}}) + "\n";
}

bool append_stop_note_to_log(const std::string& dir, const std::string& note) {
    if (note.empty()) return true;
    const auto path = platform::u8path(dir + "/log.txt");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return true;
    std::ofstream f(path, std::ios::binary | std::ios::app);
    if (!f) return false;
    const std::string line = stop_note_log_line(note);
    f.write(line.data(), static_cast<std::streamsize>(line.size()));
    return static_cast<bool>(f.flush());
}
