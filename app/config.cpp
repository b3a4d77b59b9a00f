/*
 * Turns the text of a JSON configuration file into an AppConfig, reports what it rejects on the
 * way and shares the result with other threads as an immutable record. Both loaders take the same
 * path: read the text, choose the console language, print the validation findings, apply the
 * settings table, print warnings and summary, then publish. apply_config_text() walks the table
 * and sends a row either to its own reader, the form the config_read functions have, or to the
 * generic conversion and rule step. A number that is missing or does not convert leaves its field
 * alone, so the record passed in supplies the defaults.
 */
#include "config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <variant>

#include "cli.h"
#include "client_filter.h"
#include "config_check.h"
#include "config_read.h"
#include "console.h"
#include "json_utils.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "settings.h"

// Keeps its start-up values after a reload, which publishes a new record and does not write here.
AppConfig cfg;

namespace {

// Guards the pointer below, not the record behind it: the record is const, so a reader needs the
// lock just long enough to copy the pointer.
std::mutex g_pub_mtx;
// Null until the first publish_config() or config_snapshot().
std::shared_ptr<const AppConfig> g_published;
// Serialises reloads so that two of them never start from the same record and lose one.
std::mutex g_reload_mtx;

// The file's text without its comment lines; false when it cannot be opened. `checked` gets
// the same text with the comment lines left as empty lines, for the validation pass.
bool read_config_text(const std::string& path, std::string& text, std::string& checked) {
    std::ifstream in(platform::u8path(path), std::ios::binary);
    if (!in) return false;
    std::string line;
    text.clear();
    checked.clear();
    bool first = true;
    while (std::getline(in, line)) {
        // Editors on Windows start a UTF-8 file with a byte-order mark; it is not part of the text.
        if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        first = false;
        size_t i = 0;
        while (i < line.size() &&
               (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
            ++i;
        // Just whole comment lines are dropped; a "//" later in a line, as in a URL, stays in the
        // text. The empty line put into `checked` keeps its line count equal to the file's, so a
        // position found there fits the file as the user sees it.
        if (line.compare(i, 2, "//") == 0) {
            checked += '\n';
            continue;
        }
        // getline removes the line feed, so it is put back; a last line without one gains it. A
        // carriage return before it stays in the text.
        line += '\n';
        text += line;
        checked += line;
    }
    return true;
}

// Validation findings go to the error stream, before the reader's own lines.
void print_findings(const std::string& checked) {
    for (const auto& w : validate_config_text(checked)) say_err(w);
}

// Non-finite values would poison every computation that uses the field; they do not convert.
bool get_double(const std::string& text, const std::string& group, const std::string& key,
                double& out) {
    // Read into a local first: `out` is written on success alone, so a failed read leaves the
    // caller's current value in force. The integer readers below are built on this and keep the
    // same promise.
    double v = 0.0;
    if (!json_get_number(text, group, key, v) || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// Truncated toward zero; saturated at the int range instead of overflowing.
bool get_int(const std::string& text, const std::string& group, const std::string& key, int& out) {
    double v = 0.0;
    if (!get_double(text, group, key, v)) return false;
    // -2.9 becomes -2. The range tests come before the cast because converting a double outside
    // the int range is undefined behaviour; NaN, which would pass both tests, has already been
    // refused by get_double().
    v = std::trunc(v);
    if (v < static_cast<double>(std::numeric_limits<int>::min()))
        out = std::numeric_limits<int>::min();
    else if (v > static_cast<double>(std::numeric_limits<int>::max()))
        out = std::numeric_limits<int>::max();
    else
        out = static_cast<int>(v);
    return true;
}

// Keeps the low 16 bits of the integer: 9601 stays 9601, 65537 is stored as 1 and -1 as 65535. The
// cast to uint32_t makes the mask well defined for negative values.
bool get_port(const std::string& text, const std::string& group, const std::string& key,
              uint16_t& out) {
    int v = 0;
    if (!get_int(text, group, key, v)) return false;
    out = static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu);
    return true;
}

// Unlike get_int(), a value outside the range is refused instead of saturated, so the field keeps
// what it had. Truncation comes first: -0.5 is accepted as 0, -1 is not. A double holds 4294967295
// exactly, so the upper bound is not rounded.
bool get_u32(const std::string& text, const std::string& group, const std::string& key,
             uint32_t& out) {
    double v = 0.0;
    if (!get_double(text, group, key, v)) return false;
    v = std::trunc(v);
    if (v < 0.0 || v > 4294967295.0) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

void clamp_min(int& v, int lo) {
    if (v < lo) v = lo;
}
void clamp_min(double& v, double lo) {
    if (v < lo) v = lo;
}
void clamp_max(int& v, int hi) {
    if (v > hi) v = hi;
}
void clamp_max(double& v, double hi) {
    if (v > hi) v = hi;
}

// One "%d" of C formatted input: optional white space, a sign, at least one digit.
bool scan_int(const std::string& s, size_t& i, int& out) {
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    // Digits stop being added once v reaches 1000000000, so it cannot exceed 9999999999 and
    // neither the multiplication nor the negation overflows a long long. The remaining digits are
    // still consumed, which leaves `i` behind the whole number.
    long long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (v < 1000000000LL) v = v * 10 + (s[i] - '0');  // larger values are out of range anyway
        ++i;
    }
    if (neg) v = -v;
    if (v > std::numeric_limits<int>::max()) v = std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) v = std::numeric_limits<int>::min();
    out = static_cast<int>(v);
    return true;
}

// "%d:%d:%d" with two or three numbers read; the values are then range-checked.
bool parse_clean_time(const std::string& s, int& h, int& m, int& sec) {
    int vals[3] = {0, 0, 0};
    int n = 0;
    size_t i = 0;
    // "3:30" reads 3, then 30, and ends at the missing colon with n = 2, so the seconds become 0.
    // "3" alone gives n = 1 and is refused. Text after the last number read is not looked at:
    // "3:30:x" also ends with n = 2 and is accepted as 3:30:00.
    while (n < 3) {
        if (n > 0) {
            if (i >= s.size() || s[i] != ':') break;
            ++i;
        }
        if (!scan_int(s, i, vals[n])) break;
        ++n;
    }
    if (n != 2 && n != 3) return false;
    // The outputs are written before the range check, so "24:00" returns false with h already set
    // to 24. Callers must pass temporaries, as config_read::clean_time() does.
    h = vals[0];
    m = vals[1];
    sec = n == 3 ? vals[2] : 0;
    return h >= 0 && h <= 23 && m >= 0 && m <= 59 && sec >= 0 && sec <= 59;
}

// 5 gives "05". The classic locale keeps the digits free of any grouping set by a global locale.
std::string two_digits(int v) {
    std::ostringstream o;
    o.imbue(std::locale::classic());
    o << std::setw(2) << std::setfill('0') << v;
    return o.str();
}

// A JSON list of plain strings (no escapes are needed for addresses); false when the value is
// not such a list.
bool get_string_list(const std::string& text, const std::string& group, const std::string& key,
                     std::vector<std::string>& out) {
    const std::string raw = json_get_raw(text, group, key);
    if (raw.empty() || raw[0] != '[') return false;
    std::vector<std::string> items;
    size_t i = 1;
    // One pass per item, with `i` just behind the previous one. A comma is required before each
    // item but the first, and a quote must follow it, so ["a" "b"] and ["a",] are both refused. An
    // empty list is accepted and gives no items; a caller can tell it from a missing key by the
    // return value.
    for (;;) {
        while (i < raw.size() && (raw[i] == ' ' || (raw[i] >= '\t' && raw[i] <= '\r'))) ++i;
        if (i >= raw.size()) return false;
        if (raw[i] == ']') break;
        if (!items.empty()) {
            if (raw[i] != ',') return false;
            ++i;
            while (i < raw.size() && (raw[i] == ' ' || (raw[i] >= '\t' && raw[i] <= '\r'))) ++i;
        }
        if (i >= raw.size() || raw[i] != '"') return false;
        // The item ends at the next quote, even one after a backslash.
        const size_t e = raw.find('"', i + 1);
        if (e == std::string::npos) return false;
        items.push_back(raw.substr(i + 1, e - i - 1));
        i = e + 1;
    }
    // Assigned after the closing bracket is found, so a malformed list does not hand over the
    // items before the error.
    out = std::move(items);
    return true;
}

// Prints one console line per '\n'-separated piece; a line feed at the very end adds no empty
// line, which lets config_summary() end its last line like the others.
void print_lines(const std::string& text) {
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        say(text.substr(b, e - b));
        b = e + 1;
    }
}

// Empty entries are skipped because the loaders append the result of builtin_region_warning()
// without testing it.
void print_warnings(const std::vector<std::string>& warnings) {
    for (const auto& w : warnings)
        if (!w.empty()) say(w);
}

// The language of the file's console.language, for the lines printed while it is read.
void use_language_of(const std::string& text, const AppConfig& current) {
    std::string lang = current.console.language;
    json_get_string(text, "console", "language", lang);
    Language l = Language::zh;
    // The second parse runs when the first one fails, so an unknown language in the file falls
    // back to the one of the current record. If neither is known, the console language is not
    // touched.
    if (parse_console_language(lang, l) || parse_console_language(current.console.language, l))
        set_console_language(l);
}

// Default stream precision gives six significant digits without trailing zeros: 930.0 prints as
// "930". The classic locale fixes the decimal point.
std::string plain_number(double v) {
    std::ostringstream o;
    o.imbue(std::locale::classic());
    o << v;
    return o.str();
}

// Changes A to Z alone, independent of the locale, so the bytes of UTF-8 text pass through
// unchanged.
std::string ascii_lower(std::string v) {
    for (char& ch : v)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return v;
}

// A listen address that is not IPv4 keeps the one in force (a reload changes no listener) and is
// a door error, since a start would listen on the default instead; `what` heads the warning.
void read_bind(const ConfigSection& sec, std::string& bind, const char* setting, Text what,
               const ConfigWarnings& warn, std::vector<AppConfig::DoorError>& doors) {
    std::string v;
    if (!sec.get("bind", v)) return;
    // Needed for the parse call alone; the setting is stored as text.
    uint32_t ip = 0;
    if (platform::parse_ipv4(v, ip)) {
        bind = v;
        return;
    }
    warn.add(text(what, {{"value", v}, {"kept", bind}}));
    doors.push_back({setting, v});
}

// Converts the value of `s` into its member and applies its rule.
template <class V>
void read_plain(const ConfigSection& sec, const Setting& s, V* v) {
    // No value read means no rule applied: the value already in the record is not clamped or
    // checked again here.
    if (!sec.get(s.key, *v)) return;
    if constexpr (std::is_same_v<V, std::string>) {
        if (s.rule == SettingRule::Choice) {
            for (const char* a : s.choices)
                if (*v == a) return;
            *v = s.fallback;
        }
    } else if constexpr (std::is_same_v<V, int> || std::is_same_v<V, double>) {
        // With lo = 1 and hi = 10, Within turns 0 into 1 and 50 into 10, while AtLeast would leave
        // 50 alone. The bounds are cast to the member's type, so for an int member a fractional
        // bound loses its fraction. Members of other types, such as bool or uint16_t, get no rule.
        if (s.rule == SettingRule::AtLeast || s.rule == SettingRule::Within)
            clamp_min(*v, static_cast<V>(s.lo));
        if (s.rule == SettingRule::Within) clamp_max(*v, static_cast<V>(s.hi));
    }
}

void read_setting(const ConfigSection& sec, const Setting& s, AppConfig& c,
                  const ConfigWarnings& warn) {
    // A row with its own reader skips the generic path completely, so that reader must do the
    // checks, the warnings and the assignment itself.
    if (s.own) {
        s.own(sec, c, warn);
        return;
    }
    // setting_ref() yields a variant that points at the member inside `c`, and the pointer's type
    // picks the conversion. Alternatives that are no pointer, or point to something other than a
    // number, a bool or a string, are passed over silently; such a setting needs its own reader.
    std::visit(
        [&](auto member) {
            using M = decltype(member);
            if constexpr (std::is_pointer_v<M>) {
                using V = std::remove_pointer_t<M>;
                if constexpr (std::is_arithmetic_v<V> || std::is_same_v<V, std::string>)
                    read_plain(sec, s, member);
            }
        },
        setting_ref(s, c));
}

}  // namespace

// The type of the target selects the conversion, so changing a member's type also changes how
// out-of-range input is treated: int saturates, uint16_t keeps the low 16 bits and uint32_t
// refuses.
bool ConfigSection::get(const char* key, double& v) const {
    return get_double(text_, group_, key, v);
}
bool ConfigSection::get(const char* key, int& v) const {
    return get_int(text_, group_, key, v);
}
bool ConfigSection::get(const char* key, uint16_t& v) const {
    return get_port(text_, group_, key, v);
}
bool ConfigSection::get(const char* key, uint32_t& v) const {
    return get_u32(text_, group_, key, v);
}
bool ConfigSection::get(const char* key, bool& v) const {
    return json_get_bool(text_, group_, key, v);
}
bool ConfigSection::get(const char* key, std::string& v) const {
    return json_get_string(text_, group_, key, v);
}

namespace config_read {

// Too many vertices keep the polygon in force; fewer than three are no polygon.
void polygon(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn) {
    AppConfig::Filter& f = c.filter;
    std::vector<std::pair<double, double>> poly;
    const int read_n = json_get_point_array(sec.text(), sec.group(), "polygon", poly);
    if (read_n > MAX_POLYGON_VERTICES) {
        warn.add(::text(Text::warn_polygon_too_many,
                        {{"n", read_n}, {"max", MAX_POLYGON_VERTICES}, {"kept", f.poly_n}}));
    } else if (read_n >= 3) {
        // poly_n is taken from the stored vector so that the two stay equal; code that replaces
        // the polygon must update both.
        f.polygon = std::move(poly);
        f.poly_n = static_cast<int>(f.polygon.size());
    }
}

// The three modes in any letter case; any other text runs the automatic check, said loudly,
// since a server that was meant would otherwise end after one check.
void server_mode(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn) {
    std::string v;
    if (!sec.get("mode", v)) return;
    // The lower-case form is what gets stored, since start_door_errors() and config_summary()
    // compare the mode exactly: "TCP" must become "tcp" to count as a server.
    const std::string low = ascii_lower(v);
    if (low == "tcp" || low == "http" || low == "exe") {
        c.server.mode = low;
        return;
    }
    // Stored as written; as it equals neither "tcp" nor "http", those comparisons treat it as no
    // server.
    c.server.mode = v;
    warn.add(::text(Text::warn_mode, {{"mode", v}}));
}

void server_bind(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn) {
    read_bind(sec, c.server.bind, "server.bind", Text::warn_server_bind, warn, c.door_errors);
}

void server_allow(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn) {
    std::vector<std::string> listed;
    if (!get_string_list(sec.text(), sec.group(), "allow", listed)) return;
    std::vector<std::string> kept;
    // Entries are judged one by one: with one valid and one invalid entry the valid one is kept,
    // the other is warned about, and no door error is recorded. A rule with mask 0 matches every
    // address; it is kept, but announced.
    for (const auto& a : listed) {
        AllowRule r;
        if (!parse_allow_rule(a, r)) {
            warn.add(::text(Text::warn_allow_entry, {{"entry", a}}));
            continue;
        }
        kept.push_back(a);
        if (r.mask == 0) warn.add(::text(Text::warn_allow_everyone, {{"entry", a}}));
    }
    // A list of only invalid entries must not open the door to everyone: it changes nothing,
    // and a start refuses to run with it.
    if (!kept.empty() || listed.empty()) {
        c.server.allow = std::move(kept);
        return;
    }
    // Joined with ", " so that the door error shows the whole list as written.
    std::string all;
    for (const auto& a : listed) all += (all.empty() ? "" : ", ") + a;
    c.door_errors.push_back({"server.allow", all});
}

void clean_time(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn) {
    AppConfig::Log& l = c.log;
    std::string ct;
    if (!sec.get("clean_time", ct)) return;
    // Temporaries, so that hour, minute and second change together or not at all, and the warning
    // can still name the time in force.
    int h = 0, m = 0, s = 0;
    if (parse_clean_time(ct, h, m, s)) {
        l.clean_hour = h;
        l.clean_minute = m;
        l.clean_sec = s;
    } else {
        warn.add(::text(
            Text::warn_clean_time,
            {{"value", ct}, {"hour", l.clean_hour}, {"minute", two_digits(l.clean_minute)}}));
    }
}

void status_bind(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn) {
    read_bind(sec, c.status.bind, "status.bind", Text::warn_status_bind, warn, c.door_errors);
}

void console_language(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn) {
    std::string lang;
    if (!sec.get("language", lang)) return;
    Language parsed = Language::zh;
    if (parse_console_language(lang, parsed))
        c.console.language = lang;
    else
        warn.add(
            ::text(Text::warn_console_language, {{"value", lang}, {"kept", c.console.language}}));
}

void mqtt_client_id(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn) {
    std::string id;
    if (!sec.get("client_id", id)) return;
    if (mqtt_name_ok(id))
        c.mqtt.client_id = id;
    else
        warn.add(::text(Text::warn_mqtt_client_id, {{"value", id}}));
}

void mqtt_topic_prefix(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn) {
    std::string prefix;
    if (!sec.get("topic_prefix", prefix)) return;
    if (mqtt_prefix_ok(prefix))
        c.mqtt.topic_prefix = prefix;
    else
        warn.add(::text(Text::warn_mqtt_topic_prefix, {{"value", prefix}}));
}

}  // namespace config_read

std::string builtin_region_warning(const std::string& text, const AppConfig& c) {
    const AppConfig::Filter builtin;
    // A polygon that differs from the default came from this text or an earlier load, so there is
    // nothing to warn about.
    if (c.filter.polygon != builtin.polygon) return {};
    // Parsed again because the record cannot tell a default region from the same vertices written
    // out on purpose. The count also selects the reason: too many, too few, present but
    // unreadable, or missing.
    std::vector<std::pair<double, double>> poly;
    const int n = json_get_point_array(text, "filter", "polygon", poly);
    if (n >= 3 && n <= MAX_POLYGON_VERTICES) return {};  // given explicitly
    std::string why;
    if (n > MAX_POLYGON_VERTICES)
        why = ::text(Text::region_why_too_many);
    else if (n > 0)
        why = ::text(Text::region_why_few, {{"n", n}});
    else if (!json_get_raw(text, "filter", "polygon").empty())
        why = ::text(Text::region_why_unreadable);
    else
        why = ::text(Text::region_why_missing);
    // Bounding box of the built-in polygon: x from -650 to 650 and y from 0 to 670. As y grows
    // downward, the region ends floor_height - y1 above the floor, which is 1600 - 670 = 930 with
    // the default floor height.
    double x0 = builtin.polygon[0].first, x1 = x0, y0 = builtin.polygon[0].second, y1 = y0;
    for (const auto& v : builtin.polygon) {
        x0 = std::min(x0, v.first);
        x1 = std::max(x1, v.first);
        y0 = std::min(y0, v.second);
        y1 = std::max(y1, v.second);
    }
    return ::text(Text::warn_builtin_region, {{"why", why},
                                              {"x0", plain_number(x0)},
                                              {"x1", plain_number(x1)},
                                              {"y0", plain_number(y0)},
                                              {"y1", plain_number(y1)},
                                              {"floor", plain_number(c.count.floor_height)},
                                              {"above", plain_number(c.count.floor_height - y1)}});
}

bool mqtt_name_ok(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char ch : id)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_'))
            return false;
    return true;
}

bool mqtt_prefix_ok(const std::string& prefix) {
    if (prefix.empty() || prefix.size() > 200 || prefix.back() == '/') return false;
    // Read as unsigned char: where char is signed, the bytes of non-ASCII UTF-8 characters would
    // be negative and fail the test for control bytes.
    for (unsigned char ch : prefix)
        if (ch == '+' || ch == '#' || ch < 0x20) return false;
    return true;
}

void apply_config_text(const std::string& text, AppConfig& c) {
    apply_config_text(text, c, nullptr);
}

void apply_config_text(const std::string& text, AppConfig& c, std::vector<std::string>* warnings) {
    const ConfigWarnings warn{warnings};
    // `c` is not reset here: what the text does not set keeps its value. The door errors are the
    // exception, cleared so that they describe this text and not an earlier one.
    c.door_errors.clear();
    // A nested section ("filter.tail_cut") is cut out of its parent once, and only when it is
    // there are its keys read from it.
    std::string section, nested;
    bool nested_found = false;
    for (const Setting& s : config_settings()) {
        const std::string_view name = s.section;
        const size_t dot = name.find('.');
        if (dot == std::string_view::npos) {
            read_setting(ConfigSection(text, s.section), s, c, warn);
            continue;
        }
        // The cut-out is reused while consecutive rows name the same nested section; keeping those
        // rows together in the table avoids repeated searches. "filter.tail_cut" is looked up as
        // key "tail_cut" in group "filter".
        if (section != s.section) {
            section = s.section;
            nested = json_get_raw(text, std::string(name.substr(0, dot)),
                                  std::string(name.substr(dot + 1)));
            nested_found = !nested.empty();
        }
        // The cut-out is the section's own object, so its keys are read with an empty group name.
        if (nested_found) read_setting(ConfigSection(nested, ""), s, c, warn);
    }
}

std::vector<AppConfig::DoorError> start_door_errors(const AppConfig& c) {
    std::vector<AppConfig::DoorError> out;
    if (c.server.mode != "tcp" && c.server.mode != "http") return out;
    // A bad status.bind does not matter while status.port is 0, because the page is then off.
    for (const auto& d : c.door_errors)
        if (d.setting != "status.bind" || c.status.port != 0) out.push_back(d);
    return out;
}

std::string config_summary(const AppConfig& c) {
    std::string o = ::text(Text::sum_title) + "\n";
    o += ::text(Text::sum_radar, {{"ip", c.radar.ip},
                                  {"port", c.radar.port},
                                  {"hz", stream_text(c.radar.hz)},
                                  {"tail", c.radar.tail_filter},
                                  {"front", c.radar.front_filter}}) +
         "\n";
    o += ::text(Text::sum_scan,
                {{"seconds", c.scan.collect_duration_s},
                 {"type", c.scan.z_speed_type},
                 {"speed", stream_text(c.scan.z_speed)},
                 {"days", c.log.retain_days},
                 {"time", two_digits(c.log.clean_hour) + ":" + two_digits(c.log.clean_minute) +
                              ":" + two_digits(c.log.clean_sec)}}) +
         "\n";
    // The port is shown for the two modes that listen on it.
    if (c.server.mode == "tcp" || c.server.mode == "http")
        o += ::text(Text::sum_mode_port, {{"mode", c.server.mode}, {"port", c.server.port}}) + "\n";
    else
        o += ::text(Text::sum_mode, {{"mode", c.server.mode}}) + "\n";
    o += ::text(Text::sum_layers, {{"base", stream_text(c.count.base_tolerance)},
                                   {"per_level", stream_text(c.count.per_level_tolerance)},
                                   {"algorithm", c.count.layer_algorithm},
                                   {"dilate", c.count.point_dilate},
                                   {"interp", c.count.z_interpolate_mode}}) +
         "\n";
    if (c.count.layer_algorithm == "KdePeak")
        o += ::text(Text::sum_kde, {{"bandwidth", stream_text(c.count.kde_bandwidth)},
                                    {"step", stream_text(c.count.kde_step)}}) +
             "\n";
    std::string vertices;
    for (const auto& v : c.filter.polygon)
        vertices += " (" + stream_text(v.first) + "," + stream_text(v.second) + ")";
    o += ::text(Text::sum_polygon, {{"n", c.filter.poly_n}, {"vertices", vertices}}) + "\n";
    const auto& sc = c.filter.sparse_cut;
    o += ::text(Text::sum_smear,
                {{"sparse", text(sc.enable ? Text::word_on : Text::word_off)},
                 {"radius", stream_text(sc.x_radius)},
                 {"circle", sc.circle_min},
                 {"run", sc.run_min},
                 {"tail", text(c.filter.tail_cut.enable ? Text::word_on : Text::word_off)}}) +
         "\n";
    o += "================================\n";
    return o;
}

void publish_config(const AppConfig& c) {
    // The copy is made before the lock is taken, so readers wait for a pointer assignment at most.
    // Snapshots taken earlier keep the old record alive until their last holder lets go.
    auto p = std::make_shared<const AppConfig>(c);
    std::lock_guard<std::mutex> lk(g_pub_mtx);
    g_published = std::move(p);
}

std::shared_ptr<const AppConfig> config_snapshot() {
    std::lock_guard<std::mutex> lk(g_pub_mtx);
    // Before the first load the start-up record (defaults) is in force.
    if (!g_published) g_published = std::make_shared<const AppConfig>(cfg);
    // Returns a shared owner, so the record stays valid for the caller after later publishes.
    return g_published;
}

void load_config(const std::string& path) {
    std::string text, checked;
    if (!read_config_text(path, text, checked)) {
        say_err(Text::err_config_missing, {{"path", path}});
        std::exit(EXIT_CONFIG_MISSING);
    }
    // Must precede the output below, so that findings, warnings and summary appear in the language
    // the file asks for.
    use_language_of(text, cfg);
    print_findings(checked);
    std::vector<std::string> warnings;
    apply_config_text(text, cfg, &warnings);
    warnings.push_back(builtin_region_warning(text, cfg));
    print_warnings(warnings);
    print_lines(config_summary(cfg));
    // Comes last, when the record is complete; from here on config_snapshot() returns a copy of
    // it.
    publish_config(cfg);
}

bool reload_config(const std::string& path) {
    // Held from the snapshot to the publish. The publishing mutex is taken inside this one, so
    // code holding that mutex must not start a reload.
    std::lock_guard<std::mutex> reload_lock(g_reload_mtx);
    std::string text, checked;
    if (!read_config_text(path, text, checked)) {
        say_err(Text::warn_config_missing, {{"path", path}});
        return false;
    }
    // A private copy of the record in force: readers see nothing of the changes until the publish,
    // and a key removed from the file keeps its last value instead of returning to the default.
    AppConfig next = *config_snapshot();
    use_language_of(text, next);
    print_findings(checked);
    std::vector<std::string> warnings;
    apply_config_text(text, next, &warnings);
    warnings.push_back(builtin_region_warning(text, next));
    print_warnings(warnings);
    print_lines(config_summary(next));
    publish_config(next);
    return true;
}
