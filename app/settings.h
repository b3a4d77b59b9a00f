// The table of settings: one row per key of the configuration file. The reader, the key check,
// the settings echoed in result.json (and read back from it), the report's parameters and
// docs/configuration.md all come from it. A new setting is its member in AppConfig (with its
// default) and one row in settings.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config.h"

// What the key check accepts for a key.
enum class ConfigType {
    Number,  // any JSON number (integer fields are truncated by the reader)
    Bool,    // true, false or a number (non-zero is true)
    String,
    PointList,   // [[x, y], ...] of numbers
    StringList,  // ["a", "b", ...]
};

// The member of AppConfig a setting fills.
using SettingRef =
    std::variant<std::monostate, double*, int*, uint16_t*, uint32_t*, bool*, std::string*,
                 std::vector<std::pair<double, double>>*, std::vector<std::string>*>;

enum class SettingRule {
    None,
    AtLeast,  // below `lo` → `lo`
    Within,   // below `lo` → `lo`, above `hi` → `hi`
    Choice,   // a text outside `choices` becomes `fallback`
    Own,      // read by `own` (warnings, several members, validation)
};

class ConfigSection;
struct ConfigWarnings;
using SettingReader = void (*)(const ConfigSection&, AppConfig&, const ConfigWarnings&);

struct Setting {
    const char* section;  // "radar", or a nested object such as "filter.tail_cut"
    const char* key;
    ConfigType type = ConfigType::Number;  // derived from `field` when it is set
    SettingRef (*field)(AppConfig&) = nullptr;
    SettingRule rule = SettingRule::None;
    double lo = 0.0, hi = 0.0;
    std::vector<const char*> choices = {};
    const char* fallback = "";
    SettingReader own = nullptr;
    bool start_only = false;  // read by every load, in force from the next start
    bool in_result = false;   // echoed under "config" in result.json
    const char* unit = "";    // written after a value: "mm", "cells"; "" for none
    const char* doc = "";     // what the value means, one line of Markdown
    // Markdown for the default when the member's own value does not say it ("" or derived).
    const char* default_doc = "";
    // Markdown for the rule of an `Own` row, or a note after the rule of any other row.
    const char* rule_doc = "";
    // The report shows this instead of a value of 0 or below.
    const char* zero_text = "";
};

// In reading order: sections in the order of the file's description, keys within them.
const std::vector<Setting>& config_settings();
// The row of "section.key", or null.
const Setting* find_setting(std::string_view name);
std::string setting_name(const Setting& s);

SettingRef setting_ref(const Setting& s, AppConfig& c);
// The setting's member in `c` when it is a T, or null.
template <class T>
const T* setting_value(const Setting& s, const AppConfig& c) {
    // Only read through: the table's accessors take a mutable record.
    const SettingRef r = setting_ref(s, const_cast<AppConfig&>(c));
    T* const* p = std::get_if<T*>(&r);
    return p ? *p : nullptr;
}

// The member's value as text: numbers shortest ("0.1"), true/false, a text as it is, lists in
// JSON form; "" for a row without a member.
std::string setting_text(const Setting& s, const AppConfig& c);
// Sets the member to a value other than the one it holds (for tests and the documentation,
// which find out where a setting shows by changing it).
void setting_change(const Setting& s, AppConfig& c);
