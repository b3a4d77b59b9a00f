/*
 * Restores a task's collection facts and settings from the text of its result.json. The text is
 * parsed without exceptions and checked to be a record; the fields are then copied one by one, and
 * what is absent or of the wrong type leaves the caller's value as it was. Settings are not named
 * here: the settings table gives the section path, key and target field of each one to read.
 */
#include "task_record_read.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <variant>

#include "settings.h"

namespace {

using nlohmann::json;

// Copies one field if its JSON type fits T: boolean for bool, string for text, any number for the
// rest. A missing key, null or another type leaves dst alone, so dst must already hold the wanted
// default.
template <class T>
void take(const json& o, const char* key, T& dst) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if constexpr (std::is_same_v<T, bool>) {
        if (it->is_boolean()) dst = it->get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (it->is_string()) dst = it->get<std::string>();
    } else {
        if (it->is_number()) dst = it->get<T>();
    }
}

const json* member(const json& o, const char* key) {
    auto it = o.find(key);
    // The pointer refers into the parsed document and is valid no longer than that document.
    return it != o.end() && it->is_object() ? &*it : nullptr;
}

// The object at a row's section path below `c`, or null.
const json* section_of(const json& c, std::string_view path) {
    const json* o = &c;
    // Goes down one object per dotted part: "a.b" looks up "a" in c, then "b" in that. A part that
    // is missing or no object makes o null and ends the loop.
    for (size_t b = 0; o;) {
        const size_t e = path.find('.', b);
        o = member(*o, std::string(path.substr(b, e - b)).c_str());
        if (e == std::string_view::npos) break;
        b = e + 1;
    }
    return o;
}

void take_polygon(const json& f, AppConfig& s) {
    auto poly = f.find("polygon");
    if (poly == f.end() || !poly->is_array()) return;
    std::vector<std::pair<double, double>> v;
    for (const json& pt : *poly)
        if (pt.is_array() && pt.size() == 2 && pt[0].is_number() && pt[1].is_number())
            v.emplace_back(pt[0].get<double>(), pt[1].get<double>());
    // Malformed points have been skipped, so the count comes from the points kept: four entries
    // with one bad give poly_n 3. An empty array clears the polygon.
    s.filter.polygon = v;
    s.filter.poly_n = static_cast<int>(v.size());
}

// The settings the record echoes, as the table lists them.
void read_settings(const json& c, AppConfig& s) {
    for (const Setting& row : config_settings()) {
        // Rows that the record does not echo keep the caller's value, as do rows whose section is
        // missing.
        if (!row.in_result) continue;
        const json* o = section_of(c, row.section);
        if (!o) continue;
        std::visit(
            [&](auto field) {
                using F = std::remove_pointer_t<decltype(field)>;
                if constexpr (std::is_same_v<F, std::vector<std::pair<double, double>>>)
                    take_polygon(*o, s);
                else if constexpr (std::is_arithmetic_v<F> || std::is_same_v<F, std::string>)
                    take(*o, row.key, *field);
            },
            setting_ref(row, s));
    }
}

}  // namespace

// facts is filled on top of what it holds, so pass a fresh one. On failure neither facts nor
// settings has been touched.
bool read_task_record(const std::string& json_text, TaskInfo& facts, AppConfig* settings,
                      std::string& err) {
    const json j = json::parse(json_text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("format") || !j.contains("function")) {
        err = "not a task record";
        return false;
    }
    auto started = j.find("started_at");
    // Records just that a start time was written; the time itself is not parsed into facts.
    facts.has_times = started != j.end() && started->is_string();
    take(j, "scan_duration_s", facts.scan_duration_s);
    take(j, "scan_time_s", facts.scan_time_s);
    take(j, "stop_note", facts.stop_note);
    std::string cap;
    take(j, "stop_cap", cap);
    facts.cap = collection_cap_of(cap);
    if (const json* lidar = member(j, "lidar")) {
        take(*lidar, "reconnects", facts.lidar_reconnects);
        if (const json* l = member(*lidar, "losses")) {
            // Set by the presence of the object, so losses that are all zero differ from losses
            // that were not recorded.
            facts.has_losses = true;
            SessionLosses& s = facts.losses;
            take(*l, "scans", s.scans);
            take(*l, "scans_dropped", s.scans_dropped);
            take(*l, "packets_discarded", s.packets_discarded);
            take(*l, "disconnects", s.disconnects);
            take(*l, "stalls", s.stalls);
            take(*l, "reconnects", s.reconnects);
            take(*l, "scans_missing", s.scans_missing);
            take(*l, "scans_duplicated", s.scans_duplicated);
        }
    }
    if (settings)
        if (const json* c = member(j, "config")) read_settings(*c, *settings);
    return true;
}
