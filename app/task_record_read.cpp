#include "task_record_read.h"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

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
    return it != o.end() && it->is_object() ? &*it : nullptr;
}

void read_settings(const json& c, AppConfig& s) {
    if (const json* r = member(c, "radar")) take(*r, "hz", s.radar.hz);
    if (const json* sc = member(c, "scan")) {
        take(*sc, "collect_duration_s", s.scan.collect_duration_s);
        take(*sc, "z_speed", s.scan.z_speed);
        take(*sc, "z_speed_type", s.scan.z_speed_type);
        take(*sc, "record", s.scan.record);
    }
    if (const json* d = member(c, "detect")) {
        take(*d, "z_range_mm", s.detect.z_range_mm);
        take(*d, "y_range_mm", s.detect.y_range_mm);
        take(*d, "rect_width_px", s.detect.rect_width_px);
        take(*d, "rect_length_ratio", s.detect.rect_length_ratio);
    }
    if (const json* k = member(c, "count")) {
        take(*k, "floor_height", s.count.floor_height);
        take(*k, "base_tolerance", s.count.base_tolerance);
        take(*k, "per_level_tolerance", s.count.per_level_tolerance);
        take(*k, "point_dilate", s.count.point_dilate);
        take(*k, "z_interpolate_mode", s.count.z_interpolate_mode);
        take(*k, "layer_algorithm", s.count.layer_algorithm);
        take(*k, "kde_bandwidth", s.count.kde_bandwidth);
        take(*k, "kde_step", s.count.kde_step);
    }
    if (const json* f = member(c, "filter")) {
        if (const json* t = member(*f, "tail_cut")) {
            take(*t, "enable", s.filter.tail_cut.enable);
            take(*t, "max_tail_length", s.filter.tail_cut.max_tail_length);
            take(*t, "y_delta", s.filter.tail_cut.y_delta);
            take(*t, "min_run_length", s.filter.tail_cut.min_run_length);
            take(*t, "core_min_len", s.filter.tail_cut.core_min_len);
            take(*t, "support_rows", s.filter.tail_cut.support_rows);
        }
        if (const json* p = member(*f, "sparse_cut")) {
            take(*p, "enable", s.filter.sparse_cut.enable);
            take(*p, "x_radius", s.filter.sparse_cut.x_radius);
            take(*p, "circle_min", s.filter.sparse_cut.circle_min);
            take(*p, "run_min", s.filter.sparse_cut.run_min);
        }
        auto poly = f->find("polygon");
        if (poly != f->end() && poly->is_array()) {
            std::vector<std::pair<double, double>> v;
            for (const json& pt : *poly)
                if (pt.is_array() && pt.size() == 2 && pt[0].is_number() && pt[1].is_number())
                    v.emplace_back(pt[0].get<double>(), pt[1].get<double>());
            s.filter.polygon = v;
            s.filter.poly_n = static_cast<int>(v.size());
        }
    }
    if (const json* l = member(c, "log")) take(*l, "enable", s.log.enable);
}

}  // namespace

bool read_task_record(const std::string& json_text, TaskInfo& facts, AppConfig* settings,
                      std::string& err) {
    const json j = json::parse(json_text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("format") || !j.contains("function")) {
        err = "not a task record";
        return false;
    }
    auto started = j.find("started_at");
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
