/*
 * Builds the JSON replies about service state, versions and finished tasks by joining text, and
 * finds the stored result of a task. A lookup goes through the recent tasks of the snapshot first
 * and then through the day folders on disk, where a folder name only preselects and the id inside
 * the record decides. What it finds goes to reply_result, which adds members to the reply as it
 * was sent. Stored replies are inserted unquoted because they are JSON already, while other
 * variable text passes through `quoted`.
 */
#include "info_commands.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "build_info.h"
#include "data_files.h"
#include "io_utils.h"
#include "nerio2_driver.h"
#include "number_text.h"
#include "platform/fs.h"
#include "platform/localtime.h"
#include "quality.h"
#include "task_result.h"
#include "tcp_server.h"

namespace {

std::string quoted(const std::string& s) {
    return "\"" + json_escape(s) + "\"";
}

// Local time without a zone offset, the milliseconds dropped. A time that cannot be converted
// gives "", so the JSON member stays present but empty.
std::string local_iso_time(int64_t unix_ms) {
    std::tm tm{};
    if (!platform::local_time(static_cast<std::time_t>(unix_ms / 1000), tm)) return "";
    char buf[32];
    return std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) ? buf : "";
}

// Starts with a comma, so it has to follow another member of the object.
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

// What the running collection already tells, as the status page shows it; null until the
// collector first reports.
std::string provisional_quality_block(const RunningRequest& r) {
    if (!r.collection_known) return "null";
    const TaskQuality q = collection_quality(r.collection);
    std::string flags = "[";
    for (size_t i = 0; i < q.flags.size(); ++i)
        flags += std::string(i ? "," : "") + "{\"code\":" + quoted(q.flags[i].code) +
                 ",\"message\":" + quoted(q.flags[i].message) + "}";
    return "{\"provisional\":true,\"level\":" + quoted(q.level) + ",\"flags\":" + flags + "]}";
}

// While nothing is active the other fields of `r` are not looked at.
std::string active_block(const RunningRequest& r) {
    if (!r.active) return "null";
    return "{\"function\":" + quoted(r.function) + ",\"task_id\":" + quoted(r.task_id) +
           ",\"elapsed_s\":" + fixed_text(static_cast<double>(r.elapsed_ms) / 1000.0, 3) +
           ",\"scan_time_s\":" + fixed_text(r.scan_time_s, 3) +
           ",\"points\":" + std::to_string(r.points) +
           ",\"quality\":" + provisional_quality_block(r) + "}";
}

// A task counts as finished with a result once its reply went out.
bool has_result(const FinishedTask& t) {
    return t.outcome == "done" && !t.reply.empty();
}

// {"level":..,"flags":[..]}, or null when the task has no quality.
std::string flags_array(const std::vector<std::string>& flags) {
    std::string s = "[";
    for (size_t i = 0; i < flags.size(); ++i) s += (i ? "," : "") + quoted(flags[i]);
    return s + "]";
}

std::string quality_block(const std::string& level, const std::vector<std::string>& flags) {
    if (level.empty()) return "null";
    return "{\"level\":" + quoted(level) + ",\"flags\":" + flags_array(flags) + "}";
}

// The level and flag codes of result.json's "quality" member (written as quality_json does).
void quality_from_record(const std::string& head, std::string& level,
                         std::vector<std::string>& flags) {
    // Matched as exact text, so other spacing or member order in the record makes the quality
    // disappear from the result without an error. The reply stored in the same record cannot match
    // by mistake: inside a JSON string its quotes are preceded by backslashes.
    static const std::string key = "\"quality\":{\"level\":\"";
    const size_t at = head.find(key);
    if (at == std::string::npos) return;
    const size_t from = at + key.size(), end = head.find('"', from);
    if (end == std::string::npos) return;
    level = head.substr(from, end - from);
    const size_t list = head.find("\"flags\":[", end);
    // The end is recognised by the member that follows the list, because a lone "]" could also
    // occur in a flag's message.
    const size_t list_end = head.find("],\"z_unit\"", end);
    // A head cut inside the list still returns the level, with no flags.
    if (list == std::string::npos || list_end == std::string::npos || list > list_end) return;
    for (size_t c = head.find("{\"code\":\"", list); c != std::string::npos && c < list_end;
         c = head.find("{\"code\":\"", c + 1)) {
        // 9 is the length of {"code":" and so `b` is the first character of the code.
        const size_t b = c + 9, e = head.find('"', b);
        if (e == std::string::npos) break;
        flags.push_back(head.substr(b, e - b));
    }
}

// Takes the first entry with a result, which is the latest one only as long as `recent` is ordered
// newest first. Discarded tasks are passed over.
std::string last_task_block(const std::vector<FinishedTask>& recent) {
    for (const FinishedTask& t : recent) {
        if (!has_result(t)) continue;
        return "{\"function\":" + quoted(t.function) + ",\"task_id\":" + quoted(t.task_id) +
               ",\"result\":" + t.reply +
               ",\"time\":" + quoted(local_iso_time(t.finished_unix_ms)) +
               ",\"quality\":" + quality_block(t.quality_level, t.quality_flags) + "}";
    }
    return "null";
}

// Looks for the string member `name` of the top-level object while the document is parsed and stops
// the parse there: what follows it (a record's head is cut anywhere) is never needed.
struct TopLevelString {
    using json = nlohmann::json;
    // A reference, so the string must outlive the parse. It has to stay the first member, since
    // json_string_member initialises the struct with the name alone.
    const std::string& name;
    std::optional<std::string> found{};
    // Number of open objects and arrays: 0 before the document starts, 1 directly inside the
    // top-level object.
    size_t depth = 0;
    bool wanted = false;  // the member being read is `name`

    // Only an object counts as the document: anything else at its place stops the parse.
    bool start_object(size_t) {
        ++depth;
        return true;
    }
    // Compares the depth from before the increment: an array as the document itself gives 0 and
    // stops the parse, a nested one goes on.
    bool start_array(size_t) { return depth++ != 0; }
    // Closing the top-level object stops the parse, so text after it is not examined.
    bool end_object() { return --depth != 0; }
    bool end_array() {
        --depth;
        return true;
    }
    bool key(std::string& k) {
        if (depth == 1) wanted = k == name;
        return true;
    }
    // Strings in nested objects or arrays are skipped even under the wanted key. Returning false
    // after a match is what ends the parse early.
    bool string(std::string& v) {
        if (depth != 1 || !wanted) return true;
        found = std::move(v);
        return false;
    }
    bool null() { return depth != 0; }
    bool boolean(bool) { return depth != 0; }
    bool number_integer(json::number_integer_t) { return depth != 0; }
    bool number_unsigned(json::number_unsigned_t) { return depth != 0; }
    bool number_float(json::number_float_t, const std::string&) { return depth != 0; }
    bool binary(json::binary_t&) { return depth != 0; }
    // Reached when the text is broken or cut before the wanted member was complete; `found` is
    // then still empty.
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }
};

// False when nothing is left from `from` on, so a name ending in a bare "_" has no valid suffix.
bool all_digits(const std::string& s, size_t from) {
    if (from >= s.size()) return false;
    for (size_t i = from; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// A task folder of the id whose folder name part is `id_part`: HHMMSS_<id_part>, or with the
// suffix _2, _3, ... of a second task in the same second. `order` sorts them newest first.
bool is_folder_of(const std::string& name, const std::string& id_part, uint64_t& order) {
    // For the id part "A1", the name "142501_A1" gives the order 142501000001 and "142501_A1_3"
    // gives 142501000003. The second name also fits an id "A1_3", so a match here is only a
    // candidate until the record's own id is compared.
    if (name.size() < 7 + id_part.size() || name[6] != '_') return false;
    for (size_t i = 0; i < 6; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    if (name.compare(7, id_part.size(), id_part) != 0) return false;
    const size_t tail = 7 + id_part.size();
    uint64_t suffix = 1;
    if (name.size() > tail) {
        // The tail may hold "_" and at most five digits. That keeps the suffix below the factor
        // 1000000, so it cannot spill into the time part of `order`, and keeps std::stoull in
        // range.
        if (name[tail] != '_' || !all_digits(name, tail + 1) || name.size() - tail > 6)
            return false;
        suffix = std::stoull(name.substr(tail + 1));
    }
    // Compared as numbers, the suffix 10 ranks above 9; as text it would not.
    order = std::stoull(name.substr(0, 6)) * 1000000 + suffix;
    return true;
}

// Uses "/" as separator on every platform, and copies byte by byte because a std::u8string does
// not convert to std::string.
std::string generic_u8(const std::filesystem::path& p) {
    const std::u8string s = p.generic_u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace

std::optional<std::string> json_string_member(const std::string& json, const std::string& key) {
    TopLevelString sax{key};
    // The return value says nothing useful here: it is false on a parse error and also when the
    // handler stopped because it found the member. Only `found` tells.
    nlohmann::json::sax_parse(json, &sax);
    return sax.found;
}

std::string reply_version() {
    return "{\"code\":200,\"message\":\"version\"" + versions() +
           ",\"build_date\":\"" NERIO2_BUILD_DATE "\"}";
}

// The blocks for the active and the last task give null when there is nothing to tell, so their
// keys are present in every reply.
std::string reply_status(const ServiceSnapshot& s) {
    return "{\"code\":200,\"message\":\"status\"" + versions() + ",\"mode\":" + quoted(s.mode) +
           ",\"uptime_s\":" + fixed_text(s.uptime_s, 3) + ",\"lidar\":" + lidar_block(s.lidar) +
           ",\"active\":" + active_block(s.running) +
           ",\"last_task\":" + last_task_block(s.recent) + "}";
}

// Works on the text of the stored reply: the closing brace is cut off, members are appended and
// the brace is put back, so {"code":200} becomes {"code":200,"evidence":"..."}. A reply that does
// not end in "}" cannot be extended this way and is answered as missing.
std::string reply_result(const std::string& task_id, const std::optional<FoundResult>& found) {
    if (!found || found->reply.size() < 2 || found->reply.back() != '}')
        return reply_result_missing(task_id);
    const std::string& r = found->reply;
    // A reply sent with its quality already has it.
    const bool add = !found->quality_level.empty() && r.find("\"quality\":") == std::string::npos;
    // The reason is given only when there is no evidence path to report.
    const bool why = found->evidence.empty() && !found->evidence_problem.empty();
    return r.substr(0, r.size() - 1) + ",\"evidence\":" + quoted(found->evidence) +
           (why ? ",\"evidence_problem\":" + quoted(found->evidence_problem) : std::string()) +
           (add ? ",\"quality\":" + quoted(found->quality_level) +
                      ",\"flags\":" + flags_array(found->quality_flags)
                : std::string()) +
           "}";
}

std::string reply_result_missing(const std::string& task_id) {
    return "{\"code\":404,\"message\":\"no result for this task id\",\"task_id\":" +
           quoted(task_id) + "}";
}

std::string reply_result_search_limited(const std::string& task_id) {
    return "{\"code\":503,\"message\":\"result search limit reached\",\"task_id\":" +
           quoted(task_id) + "}";
}

// The running request is checked first, so an id used again reports 202 even if an earlier task of
// that id has a result.
std::optional<std::string> reply_result_state(const std::string& task_id,
                                              const ServiceSnapshot& s) {
    const RunningRequest& r = s.running;
    if (r.active && r.task_id == task_id)
        return "{\"code\":202,\"message\":\"task running\",\"task_id\":" + quoted(task_id) +
               ",\"function\":" + quoted(r.function) +
               ",\"started\":" + quoted(local_iso_time(r.started_unix_ms)) +
               ",\"elapsed_s\":" + fixed_text(static_cast<double>(r.elapsed_ms) / 1000.0, 3) + "}";
    for (const FinishedTask& t : s.recent) {
        if (t.task_id != task_id) continue;
        // The first entry with this id decides. If it was not discarded, the search ends here
        // instead of going on to an older discarded one, and the caller is left to look for the
        // result.
        if (t.outcome != "discarded") return std::nullopt;
        return "{\"code\":410,\"message\":\"task discarded\",\"task_id\":" + quoted(task_id) +
               ",\"function\":" + quoted(t.function) +
               ",\"discarded\":" + quoted(local_iso_time(t.finished_unix_ms)) +
               ",\"reason\":" + quoted(t.reason) + "}";
    }
    return std::nullopt;
}

// For callers that do not need to know whether an empty answer came from a limit or from a
// complete search.
std::optional<FoundResult> find_task_result(const std::string& task_id, const ServiceSnapshot& s,
                                            const std::string& data_root) {
    bool limited = false;
    return find_task_result(task_id, s, data_root, limited);
}

std::optional<FoundResult> find_task_result(const std::string& task_id, const ServiceSnapshot& s,
                                            const std::string& data_root, bool& limited) {
    limited = false;
    // A recent task without a result does not end the lookup: an earlier one with the same id may
    // still be found here or on disk.
    for (const FinishedTask& t : s.recent)
        if (t.task_id == task_id && has_result(t))
            return FoundResult{t.reply, t.task_dir, t.task_dir_problem, t.quality_level,
                               t.quality_flags};
    // The task's folder carries its id: only folders of that name are opened, and of each
    // record only its head, where the id and the reply are.
    const std::string id_part = sanitize_task_id(task_id);
    const std::filesystem::path root = platform::u8path(data_root);
    // Both counts run over the whole lookup and are not reset per day, so the limits bound the
    // total work.
    size_t entries = 0, records = 0;
    std::vector<std::filesystem::path> days;
    std::error_code ec;
    // Errors go to `ec` instead of being thrown. A data root that cannot be opened gives no days,
    // and the answer is empty without `limited` being set.
    for (auto it = std::filesystem::directory_iterator(root, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = generic_u8(it->path().filename());
        if (++entries > RESULT_LOOKUP_MAX_ENTRIES) {
            limited = true;
            return std::nullopt;
        }
        // A separate error code: a failed check of one entry must not end the loop, whose
        // condition reads `ec`.
        std::error_code e2;
        if (name.size() == 8 && all_digits(name, 0) && it->is_directory(e2))
            days.push_back(it->path());
    }
    // Names of eight digits under the same root sort by date as text, so descending order puts the
    // newest day first.
    std::sort(days.begin(), days.end(), std::greater<>());
    for (const auto& day : days) {
        std::vector<std::pair<uint64_t, std::filesystem::path>> mine;
        for (auto it = std::filesystem::directory_iterator(day, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (++entries > RESULT_LOOKUP_MAX_ENTRIES) {
                limited = true;
                return std::nullopt;
            }
            uint64_t order = 0;
            const std::filesystem::path& p = it->path();
            // A folder still being written (or left so) is no task; its suffix never matches.
            if (is_folder_of(generic_u8(p.filename()), id_part, order)) mine.emplace_back(order, p);
        }
        // A day whose listing failed midway still has the folders collected so far examined, and
        // the search goes on with the next day.
        ec.clear();
        std::sort(mine.begin(), mine.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [order, task] : mine) {
            std::error_code e2;
            if (!std::filesystem::is_directory(task, e2)) continue;
            // Counted before the record is opened, so unreadable records and those of other ids
            // use up the limit too.
            if (++records > RESULT_LOOKUP_MAX_RECORDS) {
                limited = true;
                return std::nullopt;
            }
            std::string head;
            if (!read_data_file_head(task / TASK_RESULT_FILE, TASK_RECORD_HEAD_BYTES, head))
                continue;
            const auto id = json_string_member(head, "task_id");
            if (!id) {
                note_skipped_data_file();
                continue;
            }
            // Different ids can share a folder name: "a/b" and "a:b" both become "a_b". Without
            // this comparison one task would get the other's result.
            if (*id != task_id) continue;
            const auto reply = json_string_member(head, "reply");
            // A record without a reply does not answer the request; the search continues with the
            // next older folder of the id.
            if (!reply || reply->empty()) continue;
            FoundResult found;
            found.reply = *reply;
            // Built from the last component of the root, so "/srv/data" yields
            // "data/<day>/<folder>" and not the absolute path. A root ending in a slash has an
            // empty last component, which leaves only day and folder.
            found.evidence = generic_u8(std::filesystem::path(data_root).filename() /
                                        day.filename() / task.filename());
            quality_from_record(head, found.quality_level, found.quality_flags);
            return found;
        }
    }
    return std::nullopt;
}
