// Reading back what a task's result.json says about its collection and its settings, so that an
// analysis of the task's own cloud judges it as the service did.
#pragma once

#include <string>

#include "config.h"
#include "task_result.h"

// From the text of a result.json: the collection facts (times, losses, reconnects, the cap and its
// note) into `facts`, and, when `settings` is set, the settings snapshot over what `settings` holds
// (radar.hz, scan, detect, count, filter, log.enable). False with the reason in `err` when the
// text is not a task record.
bool read_task_record(const std::string& json_text, TaskInfo& facts, AppConfig* settings,
                      std::string& err);
