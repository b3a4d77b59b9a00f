// The integration commands beside the scan requests: "status", "result" and "version". They
// answer from a copy of the service state (and, for an older task, from its result.json), so
// they never wait for a running analysis, calibration or request lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "service_state.h"

// The "result" lookup on disk opens only the folders named after the task id. It gives up (and
// says so) after this many names listed under data/, or this many records of that name that
// hold another id (ids that differ only in characters a folder name cannot hold, or beyond the
// name's length limit).
inline constexpr size_t RESULT_LOOKUP_MAX_ENTRIES = 4000000;
inline constexpr size_t RESULT_LOOKUP_MAX_RECORDS = 256;

struct FoundResult {
    std::string reply;               // the reply as it was sent
    std::string evidence;            // the task directory, "" when none was written
    std::string evidence_problem{};  // why there is none (English), "" when unknown or none
    std::string quality_level{};     // "" when the task has no quality
    std::vector<std::string> quality_flags{};
};

std::string reply_version();
std::string reply_status(const ServiceSnapshot& s);
std::string reply_result(const std::string& task_id, const std::optional<FoundResult>& found);
std::string reply_result_missing(const std::string& task_id);
// The lookup reached one of its limits before it found the task: not known to be missing.
std::string reply_result_search_limited(const std::string& task_id);
// The reply of `result` for a task that has no result because it runs now (code 202, "task
// running") or was discarded before it finished, as its newest request (code 410, "task
// discarded", with when and why); nullopt otherwise (a finished task, or one not known).
std::optional<std::string> reply_result_state(const std::string& task_id, const ServiceSnapshot& s);

// The last finished result of `task_id`: the newest of the recent tasks in `s`, else the newest
// result.json under `data_root` (day folders, then the id's task folders, newest first) whose
// task id it is. Folders still being written are not tasks. `limited` is set when the lookup
// stopped at a limit without finding the task.
std::optional<FoundResult> find_task_result(const std::string& task_id, const ServiceSnapshot& s,
                                            const std::string& data_root, bool& limited);
std::optional<FoundResult> find_task_result(const std::string& task_id, const ServiceSnapshot& s,
                                            const std::string& data_root);

// The value of the first string member `key` of the top-level object of a JSON text, with its
// escapes decoded; nullopt when there is none or the text before it is not JSON. The text may end
// anywhere after the member.
std::optional<std::string> json_string_member(const std::string& json, const std::string& key);
