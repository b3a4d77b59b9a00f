#include "io_utils.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <streambuf>
#include <thread>

#include "config.h"
#include "console.h"
#include "platform/fs.h"
#include "platform/localtime.h"
#include "utf8_text.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBIW_WINDOWS_UTF8
#include <stb_image_write.h>

namespace {

bool mkdir_one(const std::string& path) {
    return platform::make_dir(path);
}

std::tm local_tm(std::time_t t) {
    std::tm tm{};
    if (!platform::local_time(t, tm)) std::memset(&tm, 0, sizeof(tm));
    return tm;
}

std::string format_tm(const std::tm& tm, const char* fmt) {
    char buf[32];
    const size_t n = std::strftime(buf, sizeof(buf), fmt, &tm);
    return std::string(buf, n);
}

// ---- Run log ----

std::atomic<RunLogClock> g_run_log_clock{nullptr};

std::string log_today() {
    const RunLogClock clock = g_run_log_clock.load();
    const std::time_t now = clock ? clock() : std::time(nullptr);
    return format_tm(local_tm(now), "%Y%m%d");
}

class RunLog {
  public:
    static RunLog& instance() {
        // Never destroyed: the tees may still write while the process exits.
        static RunLog* log = new RunLog();
        return *log;
    }

    void write(const char* data, size_t n) {
        if (n == 0) return;
        std::lock_guard<std::mutex> lk(mtx_);
        ensure_open_locked();
        if (file_.is_open()) file_.write(data, static_cast<std::streamsize>(n));
    }

    void flush() {
        std::lock_guard<std::mutex> lk(mtx_);
        if (file_.is_open()) file_.flush();
    }

    void close() {
        std::lock_guard<std::mutex> lk(mtx_);
        if (file_.is_open()) {
            file_.flush();
            file_.close();
        }
    }

  private:
    void ensure_open_locked() {
        const std::string day = log_today();
        if (file_.is_open() && day == day_) return;
        if (file_.is_open()) file_.close();
        file_.clear();
        make_dirs("data/" + day);
        file_.open(platform::u8path("data/" + day + "/run.log"),
                   std::ios::out | std::ios::app | std::ios::binary);
        if (!file_.is_open()) file_.clear();
        day_ = day;
    }

    std::mutex mtx_;
    std::ofstream file_;
    std::string day_;
};

class TeeBuf : public std::streambuf {
  public:
    explicit TeeBuf(std::streambuf* console) : console_(console) {}
    ~TeeBuf() override = default;

  protected:
    int sync() override {
        std::lock_guard<std::mutex> lk(mtx_);
        flush_locked();
        if (console_) console_->pubsync();
        return 0;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lk(mtx_);
        buf_.append(s, static_cast<size_t>(n));
        const size_t last = buf_.rfind('\n');
        if (last != std::string::npos) {
            out_locked(buf_.data(), last + 1);
            buf_.erase(0, last + 1);
        }
        return n;
    }

    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        std::lock_guard<std::mutex> lk(mtx_);
        buf_.push_back(traits_type::to_char_type(ch));
        if (traits_type::to_char_type(ch) == '\n') flush_locked();
        return ch;
    }

  private:
    void flush_locked() {
        if (!buf_.empty()) {
            out_locked(buf_.data(), buf_.size());
            buf_.clear();
        }
        RunLog::instance().flush();
    }

    void out_locked(const char* data, size_t n) {
        if (console_) console_->sputn(data, static_cast<std::streamsize>(n));
        RunLog::instance().write(data, n);
    }

    std::streambuf* console_;
    std::string buf_;
    std::mutex mtx_;
};

std::mutex g_tee_mtx;
TeeBuf* g_cout_tee = nullptr;
TeeBuf* g_cerr_tee = nullptr;
std::streambuf* g_cout_old = nullptr;
std::streambuf* g_cerr_old = nullptr;

}  // namespace

bool make_dirs(const std::string& path) {
    if (path.empty()) return false;
    std::string cur;
    size_t b = 0;
    while (true) {
        const size_t e = path.find_first_of("/\\", b);
        cur.append(path, b, e == std::string::npos ? std::string::npos : e - b);
        if (!cur.empty() && cur != "." && !mkdir_one(cur)) return false;
        if (e == std::string::npos) break;
        cur += '/';
        b = e + 1;
    }
    return true;
}

namespace {

bool is_reserved_device_name(std::string base) {
    // Windows ignores trailing spaces of the name part when it looks for a device.
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& ch : base)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

}  // namespace

std::string sanitize_task_id(const std::string& task_id) {
    // Characters no file system of the targets takes, and bytes that are not UTF-8 (a Windows
    // name is converted from UTF-8), become '_'. Cut whole characters only.
    std::string s;
    s.reserve(std::min(task_id.size(), MAX_TASK_DIR_ID_BYTES));
    for (size_t i = 0; i < task_id.size();) {
        const char c = task_id[i];
        const unsigned char u = static_cast<unsigned char>(c);
        size_t n = utf8_sequence_length(task_id, i);
        // A bidirectional or C1 control would show the name in another order than it sorts.
        const bool hidden = n > 1 && is_hidden_control(utf8_code_point(task_id, i, n));
        const bool bad = n == 0 || u < 0x20 || std::strchr("/\\:<>\"|?*", c) != nullptr;
        if (bad) n = 1;
        if (s.size() + ((bad || hidden) ? 1 : n) > MAX_TASK_DIR_ID_BYTES) break;
        if (bad || hidden)
            s += '_';
        else
            s.append(task_id, i, n);
        i += n;
    }
    // CON, NUL, COM1 ... name a device on Windows, also with an extension (CON.txt).
    const size_t dot = s.find('.');
    if (is_reserved_device_name(s.substr(0, dot))) {
        size_t at = dot == std::string::npos ? s.size() : dot;
        while (at > 0 && s[at - 1] == ' ') --at;
        s.insert(at, "_");
    }
    // Windows drops trailing dots and spaces from a name.
    for (size_t i = s.size(); i > 0 && (s[i - 1] == '.' || s[i - 1] == ' '); --i) s[i - 1] = '_';
    return s;
}

namespace {

// Reservations of task directory names within the process: a name is taken when the final
// directory or its work directory exists, and the check and the creation happen under this.
std::mutex g_task_dir_mtx;
// Folders of TaskDirs still alive, both names (under g_task_dir_mtx).
std::set<std::string> g_task_dirs_in_use;

bool path_exists(const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(platform::u8path(p), ec) || ec;
}

// A new directory; false when it existed or could not be made.
bool create_new_dir(const std::string& p) {
    std::error_code ec;
    return std::filesystem::create_directory(platform::u8path(p), ec) && !ec;
}

// The base name of a task directory, with its day directory created.
std::string task_dir_base(const std::string& task_id, std::time_t now) {
    make_dirs("data");
    const std::tm tm = local_tm(now);
    const std::string day_dir = "data/" + format_tm(tm, "%Y%m%d");
    make_dirs(day_dir);
    return day_dir + "/" + format_tm(tm, "%H%M%S") + "_" + sanitize_task_id(task_id);
}

// Reserves the first free name base, base_2, base_3, ... by creating `name` (with_work false)
// or `name` + work suffix (with_work true). Returns the final name, or "" when none could be
// created.
std::string reserve_task_dir(const std::string& base, bool with_work) {
    std::lock_guard<std::mutex> lk(g_task_dir_mtx);
    for (int n = 1; n <= MAX_TASK_DIR_SUFFIX; ++n) {
        const std::string name = n == 1 ? base : base + "_" + std::to_string(n);
        const std::string work = name + TASK_DIR_WORK_SUFFIX;
        if (path_exists(name) || path_exists(work)) continue;
        if (create_new_dir(with_work ? work : name)) return name;
        // Not creatable though free: the day directory itself is missing or not writable.
        if (!path_exists(with_work ? work : name)) return "";
    }
    return "";
}

}  // namespace

std::string make_task_dir(const std::string& task_id) {
    return make_task_dir(task_id, std::time(nullptr));
}

std::string make_task_dir(const std::string& task_id, std::time_t now) {
    const std::string base = task_dir_base(task_id, now);
    const std::string dir = reserve_task_dir(base, false);
    // Not creatable: the path it meant, so that the writes into it fail and are reported.
    return dir.empty() ? base : dir;
}

TaskDir::TaskDir(const std::string& task_id) : TaskDir(task_id, std::time(nullptr)) {}

TaskDir::TaskDir(const std::string& task_id, std::time_t now) {
    const std::string base = task_dir_base(task_id, now);
    final_ = reserve_task_dir(base, true);
    created_ = !final_.empty();
    if (!created_) {
        final_ = base;
        say_err(Text::err_task_dir_create, {{"path", base + TASK_DIR_WORK_SUFFIX}});
    }
    work_ = final_ + TASK_DIR_WORK_SUFFIX;
    if (created_) {
        std::lock_guard<std::mutex> lk(g_task_dir_mtx);
        g_task_dirs_in_use.insert(final_);
        g_task_dirs_in_use.insert(work_);
    }
}

TaskDir::~TaskDir() {
    if (!created_) return;
    std::lock_guard<std::mutex> lk(g_task_dir_mtx);
    g_task_dirs_in_use.erase(final_);
    g_task_dirs_in_use.erase(work_);
}

bool task_dir_in_use(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_task_dir_mtx);
    return g_task_dirs_in_use.count(path) != 0;
}

bool TaskDir::complete() {
    if (completed_) return true;
    if (!created_) return false;
    std::error_code ec;
    {
        std::lock_guard<std::mutex> lk(g_task_dir_mtx);
        // A scanner that holds a file open briefly makes a rename on Windows fail for a moment.
        for (int attempt = 0; attempt < 5; ++attempt) {
            ec.clear();
            std::filesystem::rename(platform::u8path(work_), platform::u8path(final_), ec);
            if (!ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (ec) {
        say_err(Text::err_task_dir_rename, {{"from", work_}, {"to", final_}});
        return false;
    }
    completed_ = true;
    // The final name outlasts a crash of the machine too.
    const size_t slash = final_.find_last_of('/');
    if (slash != std::string::npos) platform::flush_dir(final_.substr(0, slash));
    return true;
}

// A file cut short by a full disk would pass for a whole one with a reader: it goes.
static void drop_partial_file(const std::string& filename) {
    std::error_code ec;
    const std::filesystem::path p = platform::u8path(filename);
    if (std::filesystem::is_regular_file(p, ec)) std::filesystem::remove(p, ec);
}

bool save_pcd_ascii(const std::string& filename, const std::vector<double>& xs,
                    const std::vector<double>& ys, const std::vector<double>& zs) {
    if (write_pcd_file(filename, xs, ys, zs)) return true;
    drop_partial_file(filename);
    return false;
}

bool save_jpg_gray(const std::string& filename, int width, int height,
                   const std::vector<uint8_t>& pixels, int quality) {
    if (width <= 0 || height <= 0) return false;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (pixels.size() < count) return false;  // would read past the image
    std::vector<uint8_t> rgb(count * 3);
    for (size_t i = 0; i < count; ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = pixels[i];
    std::string jpg;
    auto sink = [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                               static_cast<size_t>(size));
    };
    if (!stbi_write_jpg_to_func(sink, &jpg, width, height, 3, rgb.data(), quality)) return false;
    std::ofstream f(platform::u8path(filename), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(jpg.data(), static_cast<std::streamsize>(jpg.size()));
    f.close();
    if (!f.fail()) return true;
    drop_partial_file(filename);
    return false;
}

void set_run_log_clock(RunLogClock clock) {
    g_run_log_clock.store(clock);
}

void start_run_log() {
    std::lock_guard<std::mutex> lk(g_tee_mtx);
    if (g_cout_tee) return;
    std::cout.flush();
    std::cerr.flush();
    g_cout_old = std::cout.rdbuf();
    g_cerr_old = std::cerr.rdbuf();
    // The tees are never deleted: a thread may still be inside one while the process ends.
    g_cout_tee = new TeeBuf(g_cout_old);
    g_cerr_tee = new TeeBuf(g_cerr_old);
    std::cout.rdbuf(g_cout_tee);
    std::cerr.rdbuf(g_cerr_tee);
}

void stop_run_log() {
    std::lock_guard<std::mutex> lk(g_tee_mtx);
    if (!g_cout_tee) return;
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(g_cout_old);
    std::cerr.rdbuf(g_cerr_old);
    RunLog::instance().close();
    // Cleared so that a later start installs fresh tees over the buffers then in place.
    static std::vector<TeeBuf*>* retired = new std::vector<TeeBuf*>();
    retired->push_back(g_cout_tee);
    retired->push_back(g_cerr_tee);
    g_cout_tee = nullptr;
    g_cerr_tee = nullptr;
}

// ---- Expired day directories ----

namespace {
// Days since 1601-01-01 of a proleptic Gregorian date.
long long days_since_1601(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days_1970 = era * 146097 + static_cast<long long>(doe) - 719468;
    return days_1970 + 134774;  // 1601-01-01 is 134774 days before 1970-01-01
}

void civil_from_days_since_1601(long long z, long long& y, unsigned& m, unsigned& d) {
    z = z - 134774 + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

bool is_day_name(const std::string& name) {
    if (name.size() != 8) return false;
    for (char c : name)
        if (c < '0' || c > '9') return false;
    return true;
}
}  // namespace

bool cleanup_cutoff_date(std::time_t now, int retain_days, std::string& out) {
    std::tm tm{};
    if (!platform::local_time(now, tm)) return false;
    const long long today =
        days_since_1601(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                        static_cast<unsigned>(tm.tm_mday));
    const long long cut = today - retain_days;
    if (cut < 0) return false;  // before 1601-01-01
    long long y = 0;
    unsigned m = 0, d = 0;
    civil_from_days_since_1601(cut, y, m, d);
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%04lld%02u%02u", y, m, d);
    out = buf;
    return true;
}

bool remove_dir_recursive(const std::string& dir) {
    return platform::remove_tree(dir);
}

void clean_expired_log_dirs() {
    clean_expired_log_dirs(*config_snapshot(), std::time(nullptr));
}

int clean_expired_log_dirs(const AppConfig& c, std::time_t now) {
    const int retain = c.log.retain_days;
    say(Text::clean_check, {{"days", retain}});
    // Without a cutoff no name compares below it, so nothing is deleted. A retention below one
    // day would reach today's directory, which is never expired.
    std::string cutoff;
    if (!cleanup_cutoff_date(now, std::max(retain, 1), cutoff)) cutoff.clear();
    std::vector<platform::DirEntry> entries;
    if (!platform::list_dir("data", entries)) {
        say(Text::clean_no_data);
        return 0;
    }
    int removed = 0;
    for (const auto& e : entries) {
        if (!e.is_dir || !is_day_name(e.name) || !(e.name < cutoff)) continue;
        if (remove_dir_recursive("data/" + e.name)) {
            say(Text::clean_removed, {{"name", e.name}});
            ++removed;
        } else {
            say(Text::clean_remove_failed, {{"name", e.name}});
        }
    }
    say(Text::clean_done, {{"n", removed}});
    return removed;
}
