// docs/configuration.md from the table of settings: a hand-written template with one line
// "@SETTINGS@" that becomes the table of every key.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

// Where a change of the setting shows: "summary", "result.json", "report" (found by changing
// the setting and comparing the summary printout, a count's result.json and the reports).
std::vector<std::string> setting_shown_in(const Setting& s);

// The Markdown table of every setting, one row per key, in reading order.
std::string settings_table_markdown();

// `template_text` with its "@SETTINGS@" line replaced by the table.
std::string configuration_doc(const std::string& template_text);

// nerio2_config_doc TEMPLATE PAGE: writes PAGE; with --check first, says whether PAGE is
// current instead (exit code 1 when not).
int config_doc_main(const std::vector<std::string>& args);
