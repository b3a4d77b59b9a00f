#include "session_losses.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/fs.h"

namespace {
std::string counts_text(const SessionLosses& l) {
    return "队列丢弃扫描=" + std::to_string(l.scans_dropped) +
           ", 损坏丢弃数据包=" + std::to_string(l.packets_discarded) +
           ", 断线=" + std::to_string(l.disconnects) + ", 停顿=" + std::to_string(l.stalls) +
           ", 重连=" + std::to_string(l.reconnects);
}
}  // namespace

std::string losses_log_line(const SessionLosses& l) {
    return "[lidar] 采集扫描包=" + std::to_string(l.scans) + ", " + counts_text(l) + "\n";
}

std::string losses_console_line(const std::string& tag, const SessionLosses& l) {
    return tag + "注意: 本次采集有数据丢失: " + counts_text(l);
}

bool append_losses_to_log(const std::string& dir, const SessionLosses& l) {
    const auto path = platform::u8path(dir + "/log.txt");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return true;  // no log.txt: nothing to add
    std::ofstream f(path, std::ios::binary | std::ios::app);
    if (!f) return false;
    const std::string line = losses_log_line(l);
    f.write(line.data(), static_cast<std::streamsize>(line.size()));
    return static_cast<bool>(f.flush());
}

std::string stop_note_log_line(const std::string& note) {
    return "采集提前结束: " + note + "\n";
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
