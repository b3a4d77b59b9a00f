// A small JSON field reader: finds a quoted key and cuts out its value by fixed rules.
// No document tree, no validation; a missing or malformed field reads as not found and
// the caller keeps its previous value. Stateless and safe to call from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

// `s` without leading and trailing space, tab, line feed and carriage return.
std::string json_trim(const std::string& s);

// Raw value text of the first acceptable occurrence of `key` anywhere in `text`; empty if none.
std::string json_get_raw(const std::string& text, const std::string& key);
// Section form: the key is searched only inside the value of `group` (plain form if `group`
// is empty).
std::string json_get_raw(const std::string& text, const std::string& group, const std::string& key);

bool json_get_string(const std::string& text, const std::string& key, std::string& out);
bool json_get_string(const std::string& text, const std::string& group, const std::string& key,
                     std::string& out);

bool json_get_number(const std::string& text, const std::string& key, double& out);
bool json_get_number(const std::string& text, const std::string& group, const std::string& key,
                     double& out);

bool json_get_bool(const std::string& text, const std::string& key, bool& out);
bool json_get_bool(const std::string& text, const std::string& group, const std::string& key,
                   bool& out);

// Appends the [x,y] pairs found to `out` (never clears it) and returns how many it appended.
int json_get_point_array(const std::string& text, const std::string& key,
                         std::vector<std::pair<double, double>>& out);
int json_get_point_array(const std::string& text, const std::string& group, const std::string& key,
                         std::vector<std::pair<double, double>>& out);

// The decimal string-to-double conversion used by the getters (point as separator whatever
// the locale; longest valid prefix; out of range is a failure). Exposed for tests.
bool json_parse_double(const std::string& s, double& out);
