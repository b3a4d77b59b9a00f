// The integration commands beside the scan requests: "status", "result" and "version". They
// answer from a copy of the service state (and, for an older task, from its result.json), so
// they never wait for a running analysis, calibration or request lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "service_state.h"

// The most result.json files one "result" command reads before it gives up on the disk.
inline constexpr size_t RESULT_SCAN_MAX_FILES = 5000;

struct FoundResult {
    std::string reply;     // the reply as it was sent
    std::string evidence;  // the task directory, "" when none was written
};

std::string reply_version();
std::string reply_status(const ServiceSnapshot& s);
std::string reply_result(const std::string& task_id, const std::optional<FoundResult>& found);
std::string reply_result_missing(const std::string& task_id);

// The last finished result of `task_id`: the newest of the recent tasks in `s`, else the newest
// result.json under `data_root` (day folders, then task folders, newest first) whose task id it
// is.
std::optional<FoundResult> find_task_result(const std::string& task_id, const ServiceSnapshot& s,
                                            const std::string& data_root);

// The value of the first string member `key` of a JSON text, with its escapes decoded; nullopt
// when there is none.
std::optional<std::string> json_string_member(const std::string& json, const std::string& key);
