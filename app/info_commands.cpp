#include "info_commands.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "build_info.h"
#include "nerio2_driver.h"
#include "number_text.h"
#include "platform/fs.h"
#include "platform/localtime.h"
#include "tcp_server.h"

namespace {

std::string quoted(const std::string& s) {
    return "\"" + json_escape(s) + "\"";
}

std::string local_iso_time(int64_t unix_ms) {
    std::tm tm{};
    if (!platform::local_time(static_cast<std::time_t>(unix_ms / 1000), tm)) return "";
    char buf[32];
    return std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) ? buf : "";
}

std::string versions() {
    return ",\"version\":\"" NERIO2_PRODUCT_VERSION "\",\"driver_version\":" +
           quoted(nerio2::nerio2_library_version());
}

std::string lidar_block(const LidarHealth& l) {
    return "{\"address\":" + quoted(l.ip + ":" + std::to_string(l.port)) +
           ",\"connected\":" + (l.connected ? "true" : "false") +
           ",\"scans_per_s\":" + fixed_text(l.scans_per_s, 1) +
           ",\"last_packet_age_ms\":" + std::to_string(l.last_packet_age_ms) +
           ",\"reconnects\":" + std::to_string(l.reconnects) + "}";
}

std::string active_block(const RunningRequest& r) {
    if (!r.active) return "null";
    return "{\"function\":" + quoted(r.function) + ",\"task_id\":" + quoted(r.task_id) +
           ",\"elapsed_s\":" + fixed_text(static_cast<double>(r.elapsed_ms) / 1000.0, 3) +
           ",\"scan_time_s\":" + fixed_text(r.scan_time_s, 3) +
           ",\"points\":" + std::to_string(r.points) + "}";
}

// A task counts as finished with a result once its reply went out.
bool has_result(const FinishedTask& t) {
    return t.outcome == "done" && !t.reply.empty();
}

std::string last_task_block(const std::vector<FinishedTask>& recent) {
    for (const FinishedTask& t : recent) {
        if (!has_result(t)) continue;
        return "{\"function\":" + quoted(t.function) + ",\"task_id\":" + quoted(t.task_id) +
               ",\"result\":" + t.reply +
               ",\"time\":" + quoted(local_iso_time(t.finished_unix_ms)) + "}";
    }
    return "null";
}

// ---- A small reader for the top-level members of result.json -------------------------------

void skip_ws(const std::string& s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool read_hex4(const std::string& s, size_t i, uint32_t& v) {
    if (i + 4 > s.size()) return false;
    v = 0;
    for (size_t k = i; k < i + 4; ++k) {
        const char c = s[k];
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
    }
    return true;
}

// A JSON string starting at s[i] (the quote); i ends after the closing quote.
bool read_string(const std::string& s, size_t& i, std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    out.clear();
    for (++i; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= s.size()) return false;
        switch (s[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t cp;
                if (!read_hex4(s, i + 1, cp)) return false;
                i += 4;
                uint32_t lo;
                if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' &&
                    s[i + 2] == 'u' && read_hex4(s, i + 3, lo) && lo >= 0xDC00 && lo < 0xE000) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    i += 6;
                } else if (cp >= 0xD800 && cp < 0xE000) {
                    cp = 0xFFFD;
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

// Skips any JSON value at s[i].
bool skip_value(const std::string& s, size_t& i) {
    skip_ws(s, i);
    if (i >= s.size()) return false;
    std::string ignored;
    if (s[i] == '"') return read_string(s, i, ignored);
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                if (!read_string(s, i, ignored)) return false;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') --depth;
            ++i;
            if (depth == 0) return true;
        }
        return false;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return true;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Entries of a folder, newest name first (day and task folder names sort by time).
std::vector<std::filesystem::path> folders_newest_first(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.filename().u8string() > b.filename().u8string();
    });
    return out;
}

std::string generic_u8(const std::filesystem::path& p) {
    const std::u8string s = p.generic_u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace

std::optional<std::string> json_string_member(const std::string& json, const std::string& key) {
    size_t i = 0;
    skip_ws(json, i);
    if (i >= json.size() || json[i] != '{') return std::nullopt;
    ++i;
    std::string name, value;
    for (;;) {
        skip_ws(json, i);
        if (!read_string(json, i, name)) return std::nullopt;
        skip_ws(json, i);
        if (i >= json.size() || json[i] != ':') return std::nullopt;
        ++i;
        skip_ws(json, i);
        if (name == key && i < json.size() && json[i] == '"')
            return read_string(json, i, value) ? std::optional<std::string>(value) : std::nullopt;
        if (!skip_value(json, i)) return std::nullopt;
        skip_ws(json, i);
        if (i >= json.size() || json[i] != ',') return std::nullopt;
        ++i;
    }
}

std::string reply_version() {
    return "{\"code\":200,\"message\":\"version\"" + versions() +
           ",\"build_date\":\"" NERIO2_BUILD_DATE "\"}";
}

std::string reply_status(const ServiceSnapshot& s) {
    return "{\"code\":200,\"message\":\"status\"" + versions() + ",\"mode\":" + quoted(s.mode) +
           ",\"uptime_s\":" + fixed_text(s.uptime_s, 3) + ",\"lidar\":" + lidar_block(s.lidar) +
           ",\"active\":" + active_block(s.running) +
           ",\"last_task\":" + last_task_block(s.recent) + "}";
}

std::string reply_result(const std::string& task_id, const std::optional<FoundResult>& found) {
    if (!found || found->reply.size() < 2 || found->reply.back() != '}')
        return reply_result_missing(task_id);
    const std::string& r = found->reply;
    return r.substr(0, r.size() - 1) + ",\"evidence\":" + quoted(found->evidence) + "}";
}

std::string reply_result_missing(const std::string& task_id) {
    return "{\"code\":404,\"message\":\"no result for this task id\",\"task_id\":" +
           quoted(task_id) + "}";
}

std::optional<FoundResult> find_task_result(const std::string& task_id, const ServiceSnapshot& s,
                                            const std::string& data_root) {
    for (const FinishedTask& t : s.recent)
        if (t.task_id == task_id && has_result(t)) return FoundResult{t.reply, t.task_dir};
    size_t read = 0;
    const std::filesystem::path root = platform::u8path(data_root);
    for (const auto& day : folders_newest_first(root)) {
        for (const auto& task : folders_newest_first(day)) {
            const std::filesystem::path file = task / "result.json";
            std::error_code ec;
            if (!std::filesystem::is_regular_file(file, ec)) continue;
            if (++read > RESULT_SCAN_MAX_FILES) return std::nullopt;
            const std::string text = read_file(file);
            const auto id = json_string_member(text, "task_id");
            if (!id || *id != task_id) continue;
            const auto reply = json_string_member(text, "reply");
            if (!reply || reply->empty()) continue;
            return FoundResult{*reply, generic_u8(std::filesystem::path(data_root).filename() /
                                                  day.filename() / task.filename())};
        }
    }
    return std::nullopt;
}
