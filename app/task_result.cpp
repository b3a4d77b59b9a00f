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
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "console.h"
#include "platform/fs.h"
#include "platform/localtime.h"
#include "settings.h"
#include "task_report.h"
#include "utf8_text.h"

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that the leap day falls at the end of a year: January and
    // February belong to the year before, and 2024-01-15 is reckoned in year 2023.
    y -= m <= 2;
    // Integer division truncates toward zero, so negative years are shifted by 399 first to round
    // down: year -1 gives -400 / 400 = -1 and not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March: the 153 formula yields the days before each month, 0
    // for March and 31 for April.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01.
    // For 1970-01-01 the era is 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Appends JSON tokens; commas go in wherever a value follows another.
class JsonOut {
  public:
    // Keeps a reference and no copy, so the string must outlive the writer; the nested JSON
    // functions all append to this one string.
    explicit JsonOut(std::string& s) : s_(s) {}
    void open(char c) {
        sep();
        s_ += c;
    }
    // No separator here: commas are written in front of a value, so none ever has to be taken back
    // before a closing bracket.
    void close(char c) { s_ += c; }
    // The key goes out unescaped, so it must hold no quotes, backslashes or control characters.
    void key(const char* k) {
        sep();
        s_ += '"';
        s_ += k;
        s_ += "\":";
    }
    // The text must be one complete JSON value; it is neither checked nor escaped.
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
    // An object or array whose members `body` writes.
    template <class F>
    void obj(F&& body) {
        // open() puts the comma where one is needed, so the same call serves as an array element,
        // after a key and as the root.
        open('{');
        body();
        close('}');
    }
    template <class F>
    void kobj(const char* k, F&& body) {
        key(k);
        obj(body);
    }
    template <class F>
    void karr(const char* k, F&& body) {
        key(k);
        open('[');
        body();
        close(']');
    }
    // "k": what `value` writes when `has`, otherwise null; `value` runs only when needed.
    template <class F>
    void kor_null(const char* k, bool has, F&& value) {
        // The key is written either way, so a reader finds null and not a missing field.
        key(k);
        if (has)
            value();
        else
            null();
    }

  private:
    // The need for a comma is read from the last character written: none at the start, after an
    // opening bracket or after a key's colon. A string value that itself ends in '{' or ':' does
    // not confuse this, because its closing quote is the last character.
    void sep() {
        if (s_.empty()) return;
        const char last = s_.back();
        if (last != '{' && last != '[' && last != ':') s_ += ',';
    }
    std::string& s_;
};

void axis_json(JsonOut& j, const char* k, const ImageAxis& a) {
    j.kobj(k, [&] {
        j.ks("quantity", a.quantity);
        j.ks("unit", a.unit);
        j.kn("origin", a.origin);
        j.kn("per_px", a.per_px);
    });
}

void image_json(JsonOut& j, const ImageInfo& im) {
    j.obj([&] {
        j.ks("file", im.file);
        j.ks("role", im.role);
        j.ki("width", im.width);
        j.ki("height", im.height);
        axis_json(j, "cols", im.cols);
        axis_json(j, "rows", im.rows);
    });
}

void slice_json(JsonOut& j, const char* k, const SliceInfo& s) {
    j.kor_null(k, s.present, [&] {
        j.obj([&] {
            j.kn("fill_pct", s.fill_pct);
            j.kn("y_max", s.y_max);
            j.kn("y_median", s.y_median);
            j.kn("z_from", s.z_from);
            j.kn("z_to", s.z_to);
            j.ku("points", s.points);
            j.ku("white_px", s.white_px);
        });
    });
}

// Only the vertices in use: poly_n may be smaller than the list.
void polygon_json(JsonOut& j, const AppConfig::Filter& f) {
    j.karr("polygon", [&] {
        // A count of zero or less gives an empty array, and one larger than the list is cut to its
        // size; with poly_n 3 and five stored vertices the first three are written.
        const size_t pn =
            f.poly_n > 0 ? std::min(static_cast<size_t>(f.poly_n), f.polygon.size()) : 0;
        for (size_t i = 0; i < pn; ++i) {
            j.open('[');
            j.num(f.polygon[i].first);
            j.num(f.polygon[i].second);
            j.close(']');
        }
    });
}

void setting_json(JsonOut& j, const Setting& s, const AppConfig& c) {
    // setting_ref yields a pointer to the member inside the config, and its type picks the JSON
    // form. The const_cast is only there because setting_ref takes a mutable config; every branch
    // just reads. There is no final else, so a member type without a branch would write neither
    // key nor value: a new setting type needs one here.
    std::visit(
        [&](auto member) {
            using M = std::remove_cv_t<std::remove_pointer_t<decltype(member)>>;
            if constexpr (std::is_same_v<M, double>)
                j.kn(s.key, *member);
            else if constexpr (std::is_same_v<M, bool>)
                j.kb(s.key, *member);
            else if constexpr (std::is_same_v<M, int>)
                j.ki(s.key, *member);
            else if constexpr (std::is_same_v<M, uint16_t> || std::is_same_v<M, uint32_t>)
                j.ku(s.key, *member);
            else if constexpr (std::is_same_v<M, std::string>)
                j.ks(s.key, *member);
            else if constexpr (std::is_same_v<M, std::vector<std::string>>)
                j.karr(s.key, [&] {
                    for (const auto& v : *member) j.str(v);
                });
            else if constexpr (std::is_same_v<M, std::vector<std::pair<double, double>>>)
                polygon_json(j, c.filter);  // the only point list
        },
        setting_ref(s, const_cast<AppConfig&>(c)));
}

// The settings the table marks for the record, nested by their section path.
void config_json(JsonOut& j, const AppConfig& c, double profile_speed) {
    // `open` is the stack of section names whose objects are not yet closed. Settings of one
    // section must stand together in the table, otherwise its key would be written twice in the
    // same parent.
    j.kobj("config", [&] {
        std::vector<std::string> open;
        for (const Setting& s : config_settings()) {
            if (!s.in_result) continue;
            std::vector<std::string> path;
            // Splits the section at its dots; for the last part e is npos, and substr clamps the
            // overlong count to the end of the text.
            for (size_t b = 0;;) {
                const size_t e = std::string_view(s.section).find('.', b);
                path.emplace_back(std::string_view(s.section).substr(b, e - b));
                if (e == std::string_view::npos) break;
                b = e + 1;
            }
            // Keeps the shared leading sections open, closes the rest and opens the new ones.
            // Going from a.b to a.c, common is 1: b is closed, a stays open and c is opened.
            size_t common = 0;
            while (common < open.size() && common < path.size() && open[common] == path[common])
                ++common;
            for (; open.size() > common; open.pop_back()) j.close('}');
            // open.size() is the index of the next level to open; it grows only in the push_back
            // after the body, so key and stack entry name the same part.
            for (; open.size() < path.size(); open.push_back(path[open.size()])) {
                j.key(path[open.size()].c_str());
                j.open('{');
            }
            setting_json(j, s, c);
            // Not a setting: the speed the profile gave, beside the choice that selects it.
            if (setting_name(s) == "scan.z_speed_type") j.kn("profile_speed_mm_s", profile_speed);
        }
        // Closes what the last setting left open; kobj then closes "config" itself.
        for (; !open.empty(); open.pop_back()) j.close('}');
    });
}

// Identity, times and point totals of the task.
void task_info_json(JsonOut& j, const TaskInfo& in) {
    j.ki("format", TASK_RESULT_FORMAT);
    j.ks("function", in.function);
    j.ks("task_id", in.task_id);
    j.ks("source", in.source);
    j.kor_null("reply", !in.reply.empty(), [&] { j.str(in.reply); });
    j.kor_null("started_at", in.has_times, [&] { j.str(iso_local_time(in.started_unix_ms)); });
    j.kor_null("stopped_at", in.has_times, [&] { j.str(iso_local_time(in.stopped_unix_ms)); });
    // Rounded to milliseconds: 12.34567 is written as 12.346.
    j.kor_null("scan_duration_s", in.has_times,
               [&] { j.num(std::round(in.scan_duration_s * 1000.0) / 1000.0); });
    // A negative value stands for no measurement and gives null; others keep one decimal, so
    // 45.678 becomes 45.7.
    j.kor_null("analysis_ms", in.analysis_ms >= 0,
               [&] { j.num(std::round(in.analysis_ms * 10.0) / 10.0); });
    j.kn("scan_time_s", in.scan_time_s);
    // From here the optional texts are left out when there is nothing to say, unlike the fields
    // above, which turn to null.
    if (in.cap != CollectionCap::none) j.ks("stop_cap", collection_cap_name(in.cap));
    if (!in.stop_note.empty()) j.ks("stop_note", in.stop_note);
    if (!in.input_pcd.empty()) j.ks("input_pcd", in.input_pcd);
    j.kobj("points", [&] {
        j.ku("collected", in.points_collected);
        j.ku("kept", in.points_kept);
        j.ku("added", in.points_added);
    });
}

void box_json(JsonOut& j, const CountParams& b) {
    j.obj([&] {
        j.kn("l", b.l);
        j.kn("w", b.w);
        j.kn("h", b.h);
        j.ki("maxPerLayer", b.maxPerLayer);
    });
}

// Area and boxes exist only for the layers that were measured.
void layer_json(JsonOut& j, const CountLayerInfo& L, const CountTrace& t) {
    j.obj([&] {
        j.ki("level", L.level);
        j.ku("points", L.points);
        j.kn("height_lo", L.height_lo);
        j.kn("height_hi", L.height_hi);
        j.kn("max_height", L.max_height);
        // Only this algorithm's layers get the key; for others it is absent, not null.
        if (t.algorithm == "KdePeak") j.kn("peak_height", L.peak_height);
        j.kb("measured", L.measured);
        // Null keeps a layer that was not measured apart from one measured with area 0.
        j.kor_null("area_mm2", L.measured, [&] { j.num(L.area); });
        j.kor_null("boxes", L.measured, [&] { j.num(L.boxes); });
        j.kb("counted", L.level == t.counted_level);
    });
}

void count_json(JsonOut& j, const TaskRecord& r) {
    const CountTrace& t = r.count_trace;
    j.obj([&] {
        // The result comes from the record itself, the figures that explain it from the trace.
        j.ki("result", r.count);
        j.ks("algorithm", t.algorithm);
        j.kn("floor_height", t.floor_height);
        j.ki("counted_level", t.counted_level);
        j.kn("counted_area_mm2", t.counted_area);
        j.ku("points_considered", t.points_considered);
        j.karr("layers", [&] {
            for (const CountLayerInfo& L : t.layers) layer_json(j, L, t);
        });
        j.kobj("height_histogram", [&] {
            j.kn("from", t.hist_from);
            j.kn("bin", t.hist_bin);
            j.karr("counts", [&] {
                for (uint32_t v : t.hist) j.uinteger(v);
            });
        });
    });
}

void check_json(JsonOut& j, const TaskRecord& r) {
    const DetectTrace& t = r.detect_trace;
    j.obj([&] {
        // The verdict is taken from the detect result; the other values here are the trace behind
        // it.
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
    });
}

// The images that were written, in the order the report shows them.
void images_json(JsonOut& j, const TaskRecord& r, bool is_count) {
    j.karr("images", [&] {
        if (is_count) {
            if (r.top_view_written) image_json(j, r.top_view);
            if (r.layer_image_written) image_json(j, r.count_trace.layer_image);
        } else {
            const DetectTrace& t = r.detect_trace;
            if (t.start.present) image_json(j, t.start.image);
            if (t.end.present) image_json(j, t.end.image);
            if (t.has_combined) image_json(j, t.combined);
        }
    });
}

void files_json(JsonOut& j, const TaskRecord& r) {
    j.karr("files", [&] {
        for (const auto& f : r.files)
            j.obj([&] {
                j.ks("name", f.name);
                j.ku("bytes", f.bytes);
            });
    });
    // Filled by collect_task_files, which must have run on this record before.
    j.karr("missing_files", [&] {
        for (const auto& m : r.missing) j.str(m);
    });
    // Left true by a writer that never finished: the missing files were never written.
    if (r.evidence_pending) j.kb("evidence_pending", true);
}

void lidar_json(JsonOut& j, const TaskInfo& in) {
    j.kobj("lidar", [&] {
        j.ku("reconnects", in.lidar_reconnects);
        j.kor_null("losses", in.has_losses, [&] {
            const SessionLosses& l = in.losses;
            j.obj([&] {
                j.ku("scans", l.scans);
                j.ku("scans_dropped", l.scans_dropped);
                j.ku("packets_discarded", l.packets_discarded);
                j.ku("disconnects", l.disconnects);
                j.ku("stalls", l.stalls);
                j.ku("reconnects", l.reconnects);
                j.ku("scans_missing", l.scans_missing);
                j.ku("scans_duplicated", l.scans_duplicated);
            });
        });
    });
}

// A summary of facts given in detail elsewhere in the record; the first flag relies on the missing
// list being up to date.
void flags_json(JsonOut& j, const TaskRecord& r) {
    const TaskInfo& in = r.info;
    j.kobj("flags", [&] {
        j.kb("evidence_not_saved", !r.missing.empty());
        j.kb("lidar_reconnected", task_lidar_reconnected(in));
        // The loss counters are consulted only when the session supplied them.
        j.kb("data_lost", in.has_losses && in.losses.any());
    });
}

// A reader sees the old record or the new one, never a part, and after a crash of the process
// or of the machine the record that was written before the reply.
bool write_file_durably(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    // The part file lies in the same directory, since a rename replaces a file in one step only
    // within one file system.
    const std::string tmp = dir + "/." + name + ".part";
    // The data must be flushed before the rename, or a power cut could leave the final name
    // pointing at incomplete content.
    const bool written = platform::write_file_flushed(tmp, text);
    bool moved = false;
    // On Windows a reader that has the old record open makes the rename fail for a moment.
    for (int attempt = 0; written && !moved && attempt < 5; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        moved = platform::replace_file(tmp, path);
    }
    // The earlier record stays as it was; only the part file is removed, and an error in doing so
    // is ignored.
    if (!moved) {
        std::error_code ec;
        std::filesystem::remove(platform::u8path(tmp), ec);
        return false;
    }
    // The rename is a change to the directory, which needs its own flush to survive a power cut.
    // Its outcome does not alter the return value.
    platform::flush_dir(dir);
    return true;
}

// Writes directly over the target, without the part file and rename of write_file_durably. After a
// failed write the file is deleted, so that no cut-off page is left behind.
bool write_whole_file(const std::string& path, const std::string& text) {
    bool ok;
    {
        // The inner block closes the stream before the removal below, because Windows does not
        // normally delete a file that is still open.
        std::ofstream f(platform::u8path(path), std::ios::binary | std::ios::trunc);
        if (!f) return false;
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Flushing before the state is read brings out errors, such as a full disk, that buffered
        // output would otherwise show only on closing.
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
    // Valid sequences are copied whole. A length of 0 marks a byte that starts none: it becomes
    // U+FFFD and only that one byte is skipped, so the text after it survives. An 'a', a stray
    // 0xFF and a 'b' come out as 'a', U+FFFD, 'b', five bytes for three.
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
    return '"' + json_escape(s, JsonDel::escaped) + '"';
}

std::string json_number(double v) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) return "null";
    if (v == 0) return "0";  // also for -0
    char buf[64];
    // to_chars gives the shortest text that reads back as the same double, 0.1 as "0.1", and
    // ignores the locale, so there is never a decimal comma. It writes no terminator, hence the
    // end pointer; 64 bytes are ample for this form.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Wall clock time, which may jump when the system clock is set.
int64_t unix_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string iso_local_time(int64_t unix_ms) {
    int64_t secs = unix_ms / 1000;
    int64_t ms = unix_ms % 1000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 ms becomes second -1
    // and 999 ms.
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    std::tm tm{};
    // A time that cannot be converted gives an empty text, which callers write as it is.
    if (!platform::local_time(static_cast<std::time_t>(secs), tm)) return "";
    // The offset is whatever separates the local fields from UTC.
    const int64_t local_as_utc =
        days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                        static_cast<unsigned>(tm.tm_mday)) *
            86400 +
        tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    // Two hours ahead of UTC the difference is 7200 s, so 120 minutes and "+02:00". Because it
    // comes from the converted fields, it includes daylight saving time as it applied at that
    // moment.
    const int64_t off_min = (local_as_utc - secs) / 60;
    // The sign is printed separately, so hours and minutes are split from the absolute value: -210
    // gives "-03:30".
    const int64_t a = off_min < 0 ? -off_min : off_min;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms), off_min < 0 ? '-' : '+', static_cast<int>(a / 60),
                  static_cast<int>(a % 60));
    return buf;
}

const char* collection_cap_name(CollectionCap cap) {
    // There is no default label, so compilers that check enum switches can point out a new cap
    // that has no name yet.
    switch (cap) {
        case CollectionCap::max_points:
            return "max_points";
        case CollectionCap::max_scan_time:
            return "max_scan_time";
        case CollectionCap::none:
            break;
    }
    return "";
}

// The inverse of collection_cap_name; unknown text becomes none. A new cap must also be added to
// this list, or its name would not be read back.
CollectionCap collection_cap_of(const std::string& name) {
    for (CollectionCap c : {CollectionCap::max_points, CollectionCap::max_scan_time})
        if (name == collection_cap_name(c)) return c;
    return CollectionCap::none;
}

// Either source is enough: the task's own reconnect count, or the session's counters, where a
// disconnect counts even without a reconnect.
bool task_lidar_reconnected(const TaskInfo& in) {
    return in.lidar_reconnects > 0 ||
           (in.has_losses && (in.losses.reconnects > 0 || in.losses.disconnects > 0));
}

// Lists what a complete task directory should hold, judged from the record alone;
// collect_task_files compares it with the disk. The names must match those the evidence writers
// use, or a saved file would be reported missing.
std::vector<std::string> expected_evidence_files(const TaskRecord& r) {
    std::vector<std::string> f;
    const bool log = r.config.log.enable;
    if (r.info.function == "count") {
        // A count of nothing leaves only its report.
        if (r.info.points_kept == 0 && r.info.points_added == 0) {
            if (log) f.push_back("log.txt");
            return f;
        }
        f = {"count_data.pcd", "count_points.jpg"};
        // With level 0 no layer was counted, so no layer image is expected.
        if (r.count_trace.counted_level > 0) f.push_back("count_layer.jpg");
        if (log) f.push_back("log.txt");
    } else {
        if (log) f.push_back("log.txt");
        const DetectTrace& t = r.detect_trace;
        // Without points there is nothing to save beyond the log.
        if (t.points == 0) return f;
        f.push_back("lidar_data.pcd");
        f.push_back("lidar_data_shifted.pcd");
        for (const SliceInfo* s : {&t.start, &t.end}) {
            if (!s->present) continue;
            // The point cloud shares the image's name up to the last dot: an image a.b.jpg goes
            // with a.b.pcd. A name without a dot is kept whole.
            const std::string base = s->image.file.substr(0, s->image.file.rfind('.'));
            f.push_back(base + ".pcd");
            f.push_back(s->image.file);
        }
        if (t.has_combined) f.push_back(t.combined.file);
    }
    return f;
}

// Rebuilds both lists from the directory as it is now, so it can be called again after more files
// were written. The config, info and traces must be filled in before, since they decide which
// files are expected.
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
        // An unreadable size counts as 0, which also makes an expected file count as missing
        // below.
        f.bytes = ec ? 0 : static_cast<uint64_t>(sz);
        has_json = has_json || e.name == TASK_RESULT_FILE;
        has_html = has_html || e.name == TASK_REPORT_FILE;
        r.files.push_back(f);
    }
    // The record and the report are written after this listing, so on a first run they are added
    // with 0 bytes; the lists then name them all the same.
    if (!has_json) r.files.push_back({TASK_RESULT_FILE, 0});
    if (!has_html) r.files.push_back({TASK_REPORT_FILE, 0});
    // Directory order is not defined; sorting makes the record's file list reproducible.
    std::sort(r.files.begin(), r.files.end(),
              [](const TaskRecord::File& a, const TaskRecord::File& b) { return a.name < b.name; });
    r.missing.clear();
    for (const std::string& want : expected_evidence_files(r)) {
        bool found = false;
        // An empty file does not count as saved: a log.txt of 0 bytes is listed as missing. The
        // record and the report are not among the expected files, so their 0 bytes do no harm.
        for (const auto& f : r.files) found = found || (f.name == want && f.bytes > 0);
        if (!found) r.missing.push_back(want);
    }
}

std::string task_result_json(const TaskRecord& r) {
    // Any function other than "count" is recorded as a check; both keys are written, and the one
    // that does not apply is null.
    const bool is_count = r.info.function == "count";
    std::string s;
    JsonOut j(s);
    j.obj([&] {
        task_info_json(j, r.info);
        // Early in the file, so that a reader of the record's head finds it.
        j.kor_null("quality", r.quality.assessed, [&] { j.raw(quality_json(r.quality)); });
        j.kor_null("box", is_count, [&] { box_json(j, r.info.box); });
        config_json(j, r.config, r.profile_speed_mm_s);
        j.kor_null("count", is_count, [&] { count_json(j, r); });
        j.kor_null("check", !is_count, [&] { check_json(j, r); });
        images_json(j, r, is_count);
        files_json(j, r);
        lidar_json(j, r.info);
        flags_json(j, r);
    });
    s += '\n';
    return s;
}

bool write_task_result_json(const std::string& dir, TaskRecord& r) {
    // Must come before the JSON is built, because its files, missing_files and flags are read from
    // the lists refreshed here. The caller's record keeps them, even if the write fails.
    collect_task_files(dir, r);
    if (write_file_durably(dir, TASK_RESULT_FILE, task_result_json(r))) return true;
    say_err(Text::err_result_file, {{"path", dir + "/" + TASK_RESULT_FILE}});
    return false;
}

bool write_task_record(const std::string& dir, TaskRecord& r) {
    // The record goes first and refreshes the file lists in r that the page is then built from.
    // The report size it states is therefore the one from before this call's page was written. A
    // failure here does not stop the report; true needs both files.
    bool ok = write_task_result_json(dir, r);
    const std::string html_path = dir + "/" + TASK_REPORT_FILE;
    if (!write_whole_file(html_path, task_report_html(r, read_task_log(dir)))) {
        say_err(Text::err_report_file, {{"path", html_path}});
        ok = false;
    }
    return ok;
}
