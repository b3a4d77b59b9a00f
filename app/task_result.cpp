// result.json: the record of one task, with the text helpers it needs.
#include "task_result.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "platform/fs.h"
#include "platform/localtime.h"
#include "task_report.h"
#include "utf8_text.h"

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Appends JSON tokens; commas go in wherever a value follows another.
class JsonOut {
  public:
    explicit JsonOut(std::string& s) : s_(s) {}
    void open(char c) {
        sep();
        s_ += c;
    }
    void close(char c) { s_ += c; }
    void key(const char* k) {
        sep();
        s_ += '"';
        s_ += k;
        s_ += "\":";
    }
    void raw(const std::string& v) {
        sep();
        s_ += v;
    }
    void num(double v) { raw(json_number(v)); }
    void integer(long long v) { raw(std::to_string(v)); }
    void uinteger(unsigned long long v) { raw(std::to_string(v)); }
    void str(const std::string& v) { raw(json_quote(v)); }
    void boolean(bool v) { raw(v ? "true" : "false"); }
    void null() { raw("null"); }
    void kn(const char* k, double v) { key(k), num(v); }
    void ki(const char* k, long long v) { key(k), integer(v); }
    void ku(const char* k, unsigned long long v) { key(k), uinteger(v); }
    void ks(const char* k, const std::string& v) { key(k), str(v); }
    void kb(const char* k, bool v) { key(k), boolean(v); }

  private:
    void sep() {
        if (s_.empty()) return;
        const char last = s_.back();
        if (last != '{' && last != '[' && last != ':') s_ += ',';
    }
    std::string& s_;
};

void axis_json(JsonOut& j, const char* k, const ImageAxis& a) {
    j.key(k);
    j.open('{');
    j.ks("quantity", a.quantity);
    j.ks("unit", a.unit);
    j.kn("origin", a.origin);
    j.kn("per_px", a.per_px);
    j.close('}');
}

void image_json(JsonOut& j, const ImageInfo& im) {
    j.open('{');
    j.ks("file", im.file);
    j.ks("role", im.role);
    j.ki("width", im.width);
    j.ki("height", im.height);
    axis_json(j, "cols", im.cols);
    axis_json(j, "rows", im.rows);
    j.close('}');
}

void slice_json(JsonOut& j, const char* k, const SliceInfo& s) {
    j.key(k);
    if (!s.present) {
        j.null();
        return;
    }
    j.open('{');
    j.kn("fill_pct", s.fill_pct);
    j.kn("y_max", s.y_max);
    j.kn("y_median", s.y_median);
    j.kn("z_from", s.z_from);
    j.kn("z_to", s.z_to);
    j.ku("points", s.points);
    j.ku("white_px", s.white_px);
    j.close('}');
}

void config_json(JsonOut& j, const AppConfig& c, double profile_speed) {
    j.key("config");
    j.open('{');
    j.key("radar");
    j.open('{');
    j.kn("hz", c.radar.hz);
    j.close('}');
    j.key("scan");
    j.open('{');
    j.ki("collect_duration_s", c.scan.collect_duration_s);
    j.kn("z_speed", c.scan.z_speed);
    j.ks("z_speed_type", c.scan.z_speed_type);
    j.kn("profile_speed_mm_s", profile_speed);
    j.kb("record", c.scan.record);
    j.close('}');
    j.key("detect");
    j.open('{');
    j.kn("z_range_mm", c.detect.z_range_mm);
    j.kn("y_range_mm", c.detect.y_range_mm);
    j.ki("rect_width_px", c.detect.rect_width_px);
    j.kn("rect_length_ratio", c.detect.rect_length_ratio);
    j.close('}');
    j.key("count");
    j.open('{');
    j.kn("floor_height", c.count.floor_height);
    j.kn("base_tolerance", c.count.base_tolerance);
    j.kn("per_level_tolerance", c.count.per_level_tolerance);
    j.ki("point_dilate", c.count.point_dilate);
    j.ks("z_interpolate_mode", c.count.z_interpolate_mode);
    j.ks("layer_algorithm", c.count.layer_algorithm);
    j.kn("kde_bandwidth", c.count.kde_bandwidth);
    j.kn("kde_step", c.count.kde_step);
    j.close('}');
    j.key("filter");
    j.open('{');
    const auto& t = c.filter.tail_cut;
    j.key("tail_cut");
    j.open('{');
    j.kb("enable", t.enable);
    j.ki("max_tail_length", t.max_tail_length);
    j.kn("y_delta", t.y_delta);
    j.ki("min_run_length", t.min_run_length);
    j.ki("core_min_len", t.core_min_len);
    j.ki("support_rows", t.support_rows);
    j.close('}');
    const auto& s = c.filter.sparse_cut;
    j.key("sparse_cut");
    j.open('{');
    j.kb("enable", s.enable);
    j.kn("x_radius", s.x_radius);
    j.ki("circle_min", s.circle_min);
    j.ki("run_min", s.run_min);
    j.close('}');
    j.key("polygon");
    j.open('[');
    const size_t pn = c.filter.poly_n > 0
                          ? std::min(static_cast<size_t>(c.filter.poly_n), c.filter.polygon.size())
                          : 0;
    for (size_t i = 0; i < pn; ++i) {
        j.open('[');
        j.num(c.filter.polygon[i].first);
        j.num(c.filter.polygon[i].second);
        j.close(']');
    }
    j.close(']');
    j.close('}');
    j.key("log");
    j.open('{');
    j.kb("enable", c.log.enable);
    j.close('}');
    j.close('}');
}

bool write_whole_file(const std::string& path, const std::string& text) {
    bool ok;
    {
        std::ofstream f(platform::u8path(path), std::ios::binary | std::ios::trunc);
        if (!f) return false;
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
        f.flush();
        ok = static_cast<bool>(f);
    }
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(platform::u8path(path), ec);
    }
    return ok;
}

}  // namespace

std::string utf8_sanitize(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

std::string json_quote(const std::string& s) {
    const std::string u = utf8_sanitize(s);
    std::string out;
    out.reserve(u.size() + 2);
    out += '"';
    for (char ch : u) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) return "0";  // also for -0
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

int64_t unix_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string iso_local_time(int64_t unix_ms) {
    int64_t secs = unix_ms / 1000;
    int64_t ms = unix_ms % 1000;
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    std::tm tm{};
    if (!platform::local_time(static_cast<std::time_t>(secs), tm)) return "";
    // The offset is whatever separates the local fields from UTC.
    const int64_t local_as_utc =
        days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                        static_cast<unsigned>(tm.tm_mday)) *
            86400 +
        tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    const int64_t off_min = (local_as_utc - secs) / 60;
    const int64_t a = off_min < 0 ? -off_min : off_min;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms), off_min < 0 ? '-' : '+', static_cast<int>(a / 60),
                  static_cast<int>(a % 60));
    return buf;
}

bool task_lidar_reconnected(const TaskInfo& in) {
    return in.lidar_reconnects > 0 ||
           (in.has_losses && (in.losses.reconnects > 0 || in.losses.disconnects > 0));
}

std::vector<std::string> expected_evidence_files(const TaskRecord& r) {
    std::vector<std::string> f;
    const bool log = r.config.log.enable;
    if (r.info.function == "count") {
        if (r.info.points_collected == 0 && r.info.points_kept == 0) return f;
        f = {"count_data.pcd", "count_points.jpg"};
        if (r.count_trace.counted_level > 0) f.push_back("count_layer.jpg");
        if (log) f.push_back("log.txt");
    } else {
        if (log) f.push_back("log.txt");
        const DetectTrace& t = r.detect_trace;
        if (t.points == 0) return f;
        f.push_back("lidar_data.pcd");
        f.push_back("lidar_data_shifted.pcd");
        for (const SliceInfo* s : {&t.start, &t.end}) {
            if (!s->present) continue;
            const std::string base = s->image.file.substr(0, s->image.file.rfind('.'));
            f.push_back(base + ".pcd");
            f.push_back(s->image.file);
        }
        if (t.has_combined) f.push_back(t.combined.file);
    }
    return f;
}

void collect_task_files(const std::string& dir, TaskRecord& r) {
    r.files.clear();
    std::vector<platform::DirEntry> entries;
    platform::list_dir(dir, entries);
    bool has_json = false, has_html = false;
    for (const auto& e : entries) {
        if (e.is_dir) continue;
        TaskRecord::File f;
        f.name = e.name;
        std::error_code ec;
        const auto sz = std::filesystem::file_size(platform::u8path(dir + "/" + e.name), ec);
        f.bytes = ec ? 0 : static_cast<uint64_t>(sz);
        has_json = has_json || e.name == TASK_RESULT_FILE;
        has_html = has_html || e.name == TASK_REPORT_FILE;
        r.files.push_back(f);
    }
    if (!has_json) r.files.push_back({TASK_RESULT_FILE, 0});
    if (!has_html) r.files.push_back({TASK_REPORT_FILE, 0});
    std::sort(r.files.begin(), r.files.end(),
              [](const TaskRecord::File& a, const TaskRecord::File& b) { return a.name < b.name; });
    r.missing.clear();
    for (const std::string& want : expected_evidence_files(r)) {
        bool found = false;
        for (const auto& f : r.files) found = found || (f.name == want && f.bytes > 0);
        if (!found) r.missing.push_back(want);
    }
}

std::string task_result_json(const TaskRecord& r) {
    const TaskInfo& in = r.info;
    std::string s;
    JsonOut j(s);
    j.open('{');
    j.ki("format", TASK_RESULT_FORMAT);
    j.ks("function", in.function);
    j.ks("task_id", in.task_id);
    j.ks("source", in.source);
    j.key("reply");
    if (in.reply.empty())
        j.null();
    else
        j.str(in.reply);
    j.key("started_at");
    if (in.has_times)
        j.str(iso_local_time(in.started_unix_ms));
    else
        j.null();
    j.key("stopped_at");
    if (in.has_times)
        j.str(iso_local_time(in.stopped_unix_ms));
    else
        j.null();
    j.key("scan_duration_s");
    if (in.has_times)
        j.num(std::round(in.scan_duration_s * 1000.0) / 1000.0);
    else
        j.null();
    j.key("analysis_ms");
    if (in.analysis_ms >= 0)
        j.num(std::round(in.analysis_ms * 10.0) / 10.0);
    else
        j.null();
    j.kn("scan_time_s", in.scan_time_s);
    if (!in.input_pcd.empty()) j.ks("input_pcd", in.input_pcd);
    j.key("points");
    j.open('{');
    j.ku("collected", in.points_collected);
    j.ku("kept", in.points_kept);
    j.ku("added", in.points_added);
    j.close('}');

    const bool is_count = in.function == "count";
    j.key("box");
    if (is_count) {
        j.open('{');
        j.kn("l", in.box.l);
        j.kn("w", in.box.w);
        j.kn("h", in.box.h);
        j.ki("maxPerLayer", in.box.maxPerLayer);
        j.close('}');
    } else {
        j.null();
    }
    config_json(j, r.config, r.profile_speed_mm_s);

    j.key("count");
    if (is_count) {
        const CountTrace& t = r.count_trace;
        j.open('{');
        j.ki("result", r.count);
        j.ks("algorithm", t.algorithm);
        j.kn("floor_height", t.floor_height);
        j.ki("counted_level", t.counted_level);
        j.kn("counted_area_mm2", t.counted_area);
        j.ku("points_considered", t.points_considered);
        j.key("layers");
        j.open('[');
        for (const CountLayerInfo& L : t.layers) {
            j.open('{');
            j.ki("level", L.level);
            j.ku("points", L.points);
            j.kn("height_lo", L.height_lo);
            j.kn("height_hi", L.height_hi);
            j.kn("max_height", L.max_height);
            if (t.algorithm == "KdePeak") j.kn("peak_height", L.peak_height);
            j.kb("measured", L.measured);
            j.key("area_mm2");
            if (L.measured)
                j.num(L.area);
            else
                j.null();
            j.key("boxes");
            if (L.measured)
                j.num(L.boxes);
            else
                j.null();
            j.kb("counted", L.level == t.counted_level);
            j.close('}');
        }
        j.close(']');
        j.key("height_histogram");
        j.open('{');
        j.kn("from", t.hist_from);
        j.kn("bin", t.hist_bin);
        j.key("counts");
        j.open('[');
        for (uint32_t v : t.hist) j.uinteger(v);
        j.close(']');
        j.close('}');
        j.close('}');
    } else {
        j.null();
    }

    j.key("check");
    if (!is_count) {
        const DetectTrace& t = r.detect_trace;
        j.open('{');
        j.kb("valid", r.detect.valid);
        j.ks("z_unit", t.z_unit);
        j.kn("y_shift", t.y_shift);
        j.kn("y_min", t.y_min);
        j.kn("y_max", t.y_max);
        j.kn("band_max", t.band_max);
        j.ku("band_points", t.band_points);
        j.kn("x_min", t.x_min);
        j.kn("x_max", t.x_max);
        j.kn("z_min", t.z_min);
        j.kn("z_max", t.z_max);
        j.ki("footprint_len_px", t.footprint_len_px);
        j.ki("footprint_half_width_px", t.footprint_half_width);
        slice_json(j, "start", t.start);
        slice_json(j, "end", t.end);
        j.close('}');
    } else {
        j.null();
    }

    j.key("images");
    j.open('[');
    if (is_count) {
        if (r.top_view_written) image_json(j, r.top_view);
        if (r.layer_image_written) image_json(j, r.count_trace.layer_image);
    } else {
        const DetectTrace& t = r.detect_trace;
        if (t.start.present) image_json(j, t.start.image);
        if (t.end.present) image_json(j, t.end.image);
        if (t.has_combined) image_json(j, t.combined);
    }
    j.close(']');

    j.key("files");
    j.open('[');
    for (const auto& f : r.files) {
        j.open('{');
        j.ks("name", f.name);
        j.ku("bytes", f.bytes);
        j.close('}');
    }
    j.close(']');
    j.key("missing_files");
    j.open('[');
    for (const auto& m : r.missing) j.str(m);
    j.close(']');

    j.key("lidar");
    j.open('{');
    j.ku("reconnects", in.lidar_reconnects);
    j.key("losses");
    if (in.has_losses) {
        const SessionLosses& l = in.losses;
        j.open('{');
        j.ku("scans", l.scans);
        j.ku("scans_dropped", l.scans_dropped);
        j.ku("packets_discarded", l.packets_discarded);
        j.ku("disconnects", l.disconnects);
        j.ku("stalls", l.stalls);
        j.ku("reconnects", l.reconnects);
        j.close('}');
    } else {
        j.null();
    }
    j.close('}');
    j.key("flags");
    j.open('{');
    j.kb("evidence_not_saved", !r.missing.empty());
    j.kb("lidar_reconnected", task_lidar_reconnected(in));
    j.kb("data_lost", in.has_losses && in.losses.any());
    j.close('}');
    j.close('}');
    s += '\n';
    return s;
}

bool write_task_record(const std::string& dir, TaskRecord& r) {
    collect_task_files(dir, r);
    bool ok = true;
    const std::string json_path = dir + "/" + TASK_RESULT_FILE;
    if (!write_whole_file(json_path, task_result_json(r))) {
        std::cerr << ("[错误] 结果文件保存失败: " + json_path + "\n") << std::flush;
        ok = false;
    }
    const std::string html_path = dir + "/" + TASK_REPORT_FILE;
    if (!write_whole_file(html_path, task_report_html(r, read_task_log(dir)))) {
        std::cerr << ("[错误] 报告保存失败: " + html_path + "\n") << std::flush;
        ok = false;
    }
    return ok;
}
