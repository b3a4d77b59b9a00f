// Validation of the configuration file with a real JSON parser, beside the lenient field
// reader that actually loads it. It only reports: invalid JSON (with line and column), unknown
// sections and keys (with a near-miss suggestion), values of the wrong type, and a file in
// which no known key is found at all. It never changes a setting.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "settings.h"

// Every key the service reads: the table of settings.
const std::vector<Setting>& config_keys();

// `text` is the file with its comment lines blanked (kept as empty lines, so that line numbers
// match the file). Returns the warning lines, each beginning with "[WARN] ", without line ends.
std::vector<std::string> validate_config_text(const std::string& text);

// Edit distance of two texts, ASCII letters compared without case (exposed for tests).
size_t config_edit_distance(const std::string& a, const std::string& b);
