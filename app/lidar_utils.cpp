/*
 * Turns lidar scans into a point cloud and keeps what that needs: the speed profile, the driver
 * connection, link counters and the raw recording. A session's collector thread drains old scans,
 * pulls packets through the shared driver gate, maps elapsed time to z and polar readings to x and
 * y, and appends the points that pass the filter. The profile is one process-wide table behind
 * g_prof_mtx, loaded from a file that calibration can write. Session state sits behind the
 * session's mtx_, and a recording can be taken only after stop.
 */
#include "lidar_utils.h"

#include <algorithm>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <memory>
#include <sstream>
#include <system_error>

#include "console.h"
#include "filter.h"
#include "io_utils.h"
#include "nerio2_driver.h"
#include "platform/fs.h"
#include "service_state.h"

namespace {

// The loaded profile: rows with strictly increasing times; empty or at least 2 rows.
std::vector<std::pair<double, double>> g_profile;
// Guards g_profile. File reading is done outside it, so a slow disk does not hold up
// z_for_elapsed.
std::mutex g_prof_mtx;

// Eight decimals on purpose, not M_PI: stored clouds and speed profiles were made with this
// value, and a full-precision π moves converted points in their last digits.
constexpr double CONV_PI = 3.14159265;
// Upper bound on clearing old scans before a collection or calibration starts its clock.
constexpr int DRAIN_MAX_MS = 500;
// Limits both the wait for the gate and the wait for a packet, and so also how long a collecting
// loop can go without looking at its stop flag.
constexpr uint16_t PULL_TIMEOUT_MS = 100;
// The status page asks once a second; four notes a second keep it current for a few atomic
// reads and one short lock each.
constexpr int COLLECTION_NOTE_MS = 250;
// Backward steps up to this size stay in a calibrated profile as measured; larger ones are
// levelled.
constexpr double SMOOTH_TOLERANCE_MM = 5.0;

// Caller holds g_prof_mtx.
bool profile_lookup_locked(double t, double* out) {
    const auto& p = g_profile;
    const size_t n = p.size();
    if (n < 2) return false;
    // Before the first row the line through the first two rows is extended backwards. At the first
    // row's own time this gives exactly its distance.
    if (t <= p[0].first) {
        const double dt = p[1].first - p[0].first;
        const double slope = dt > 0 ? (p[1].second - p[0].second) / dt : 0.0;
        *out = p[0].second + (t - p[0].first) * slope;
        return true;
    }
    // Past the end the last two rows set the speed. With rows (0,0), (1000,200), (2000,500), a
    // time of 3000 gives 500 + 1000 * 0.3 = 800.
    if (t >= p[n - 1].first) {
        const double dt = p[n - 1].first - p[n - 2].first;
        const double slope = dt > 0 ? (p[n - 1].second - p[n - 2].second) / dt : 0.0;
        *out = p[n - 1].second + (t - p[n - 1].first) * slope;
        return true;
    }
    for (size_t i = 0; i + 1 < n; ++i) {
        if (t <= p[i + 1].first) {
            const double dt = p[i + 1].first - p[i].first;
            // Share of the way from row i to row i + 1: in the same table, 1500 gives 0.5 and a
            // distance of 350.
            const double u = dt > 0 ? (t - p[i].first) / dt : 0.0;
            *out = p[i].second + u * (p[i + 1].second - p[i].second);
            return true;
        }
    }
    return false;  // only a NaN time gets here
}

// One line of the profile file; false for blank, comment and unreadable lines.
bool parse_profile_line(const std::string& line, double& t, double& z) {
    const size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    if (line[first] == '#' || line[first] == ';') return false;
    std::istringstream in(line.substr(first));
    // The classic locale keeps the point as decimal separator whatever locale the process uses.
    in.imbue(std::locale::classic());
    // Two numbers are enough; further text on the line is ignored.
    if (!(in >> t >> z)) return false;
    return std::isfinite(t) && std::isfinite(z);
}

void accept_profile_line(const std::string& line, std::vector<std::pair<double, double>>& rows) {
    double t = 0, z = 0;
    if (!parse_profile_line(line, t, z)) return;
    // Keeps times strictly increasing, which the lookup relies on for its intervals. After a row
    // at 1000 another at 1000 or 900 is reported and dropped, and the next row is compared with
    // 1000 again.
    if (!rows.empty() && t <= rows.back().first) {
        say(Text::speed_row_not_rising, {{"row", rows.size() + 1}, {"t", stream_text(t)}});
        return;
    }
    rows.emplace_back(t, z);
}

}  // namespace

// ---- Travel axis and speed profile ----------------------------------------------------------

std::vector<std::pair<double, double>> parse_speed_profile_text(const std::string& text) {
    std::vector<std::pair<double, double>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) accept_profile_line(line, rows);
    return rows;
}

bool load_speed_profile(const std::string& path, const AppConfig& c) {
    std::vector<std::pair<double, double>> rows;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        say(Text::speed_no_file, {{"path", path}, {"speed", stream_text(c.scan.z_speed)}});
    } else {
        std::string line;
        while (std::getline(in, line)) accept_profile_line(line, rows);
        in.close();
    }
    std::lock_guard<std::mutex> lk(g_prof_mtx);
    // The finished table is swapped in under the lock, so readers see the old profile or the new
    // one, never a mix. A missing file or fewer than two usable rows clears the profile, and z
    // falls back to the constant speed.
    if (rows.size() > 1) {
        g_profile.swap(rows);
        return true;
    }
    g_profile.clear();
    return false;
}

bool load_speed_profile(const std::string& path) {
    return load_speed_profile(path, *config_snapshot());
}

void reload_speed_profile(const AppConfig& c) {
    // Any other speed type drops the table, so speed_profile_loaded() does not report a profile
    // that is not in use.
    if (c.scan.z_speed_type != "configuration") {
        std::lock_guard<std::mutex> lk(g_prof_mtx);
        g_profile.clear();
        return;
    }
    if (load_speed_profile(SPEED_PROFILE_PATH, c)) {
        std::lock_guard<std::mutex> lk(g_prof_mtx);
        // A concurrent failed load may have emptied it meanwhile.
        if (g_profile.size() > 1) {
            const auto& f = g_profile.front();
            const auto& l = g_profile.back();
            say(Text::speed_loaded, {{"rows", g_profile.size()},
                                     {"t0", stream_text(f.first)},
                                     {"z0", stream_text(f.second)},
                                     {"t1", stream_text(l.first)},
                                     {"z1", stream_text(l.second)}});
            return;
        }
    }
    say(Text::speed_invalid, {{"speed", stream_text(c.scan.z_speed)}});
}

void reload_speed_profile() {
    reload_speed_profile(*config_snapshot());
}

bool speed_profile_loaded() {
    std::lock_guard<std::mutex> lk(g_prof_mtx);
    return g_profile.size() > 1;
}

// Mean speed between the first and last row, without sign, so a profile that runs downwards gives
// a positive figure too. Rows (0,0) and (2000,500) give 500 / 2 = 250 mm/s; no profile gives 0.
double speed_profile_avg_velocity_mm_s() {
    std::lock_guard<std::mutex> lk(g_prof_mtx);
    if (g_profile.size() < 2) return 0.0;
    const double dt = g_profile.back().first - g_profile.front().first;
    const double dz = g_profile.back().second - g_profile.front().second;
    if (dt <= 0) return 0.0;
    return std::fabs(dz / (dt / 1000.0));
}

// Tells whether z_for_elapsed returns a distance or plain milliseconds. It mirrors the order of
// the choices made there, so the two must be changed together.
bool z_is_distance_mode(const AppConfig& c) {
    if (c.scan.z_speed_type == "configuration") {
        return speed_profile_loaded() || c.scan.z_speed > 0;
    }
    return c.scan.z_speed > 0;
}

bool z_is_distance_mode() {
    return z_is_distance_mode(*config_snapshot());
}

double z_for_elapsed(double elapsed_ms, const AppConfig& c) {
    if (c.scan.z_speed_type == "configuration") {
        double z = 0;
        bool ok = false;
        {
            std::lock_guard<std::mutex> lk(g_prof_mtx);
            ok = profile_lookup_locked(elapsed_ms, &z);
        }
        // Without a usable profile the configuration type continues with the constant speed below.
        if (ok) return z;
    }
    // The factor 10 turns centimetres into millimetres: a speed of 50 after 2000 ms gives 10 * 50
    // * 2000 / 1000 = 1000 mm. With no positive speed, z is the elapsed time itself.
    if (c.scan.z_speed > 0) return (10.0 * c.scan.z_speed * elapsed_ms) / 1000.0;
    return elapsed_ms;
}

double z_for_elapsed(double elapsed_ms) {
    return z_for_elapsed(elapsed_ms, *config_snapshot());
}

// ---- Point conversion ----------------------------------------------------------------------

void scan_point_to_xy(const nerio2::nerio_response_scan& s, double& x_mm, double& y_mm) {
    // Angles arrive in hundredths of a degree, and one distance count stands for 2 mm. Angle 9000
    // with distance 500 gives x = 1000 and y close to 0; angle 0 gives y = -1000, so straight
    // ahead is negative y.
    const double angle_deg = s.angle / 100.0;
    const double angle_rad = CONV_PI * angle_deg / 180.0;
    const double d = static_cast<double>(s.distance);
    x_mm = std::sin(angle_rad) * d * 2;
    y_mm = std::cos(angle_rad) * (-d) * 2;
}

size_t scan_convert_points(const nerio2::nerio_packet_info_scan_t& scan_info, double z_val,
                           std::vector<CountPoint>& out, const AppConfig& c) {
    // Points are appended and `out` is not cleared, so the return value is the number added by
    // this scan, not the size of the cloud.
    size_t added = 0;
    for (const auto& s : scan_info.vec_buff) {
        double x = 0, y = 0;
        scan_point_to_xy(s, x, y);
        if (!xy_filter_allowed(x, y, c)) continue;
        out.push_back(CountPoint{x, y, z_val});
        ++added;
    }
    return added;
}

size_t scan_convert_points(const nerio2::nerio_packet_info_scan_t& scan_info, double z_val,
                           std::vector<CountPoint>& out) {
    return scan_convert_points(scan_info, z_val, out, *config_snapshot());
}

// ---- Shared and exclusive driver use ----------------------------------------------------------

void DriverGate::lock_shared() {
    std::unique_lock<std::mutex> lk(mtx_);
    // A waiting writer holds back new readers, so a steady stream of pulls cannot starve a reopen.
    // For the same reason a thread must not take the shared lock twice: with a writer waiting in
    // between, the two would block each other.
    cv_.wait(lk, [&] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
}

bool DriverGate::try_lock_shared_for(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lk(mtx_);
    // On a timeout readers_ is unchanged, so the caller must not call unlock_shared.
    if (!cv_.wait_for(lk, wait, [&] { return !writer_ && writers_waiting_ == 0; })) return false;
    ++readers_;
    return true;
}

void DriverGate::unlock_shared() {
    std::lock_guard<std::mutex> lk(mtx_);
    // Only the last reader out can make a writer's condition true, so earlier ones wake nobody.
    if (--readers_ == 0) cv_.notify_all();
}

void DriverGate::lock() {
    std::unique_lock<std::mutex> lk(mtx_);
    // Counted before the wait, which is what stops new readers while the present ones finish.
    ++writers_waiting_;
    cv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
}

void DriverGate::unlock() {
    std::lock_guard<std::mutex> lk(mtx_);
    writer_ = false;
    // Readers and writers wait on the same condition variable, so all are woken and each checks
    // its own condition.
    cv_.notify_all();
}

namespace {
// Totals since process start, never reset. A session remembers their values at its beginning and
// reports the difference.
std::atomic<uint64_t> g_link_disconnects{0};
std::atomic<uint64_t> g_link_stalls{0};
std::atomic<uint64_t> g_link_reconnects{0};
}  // namespace

void note_link_event(LinkEvent e) {
    switch (e) {
        case LinkEvent::disconnect:
            ++g_link_disconnects;
            break;
        case LinkEvent::stall:
            ++g_link_stalls;
            break;
        case LinkEvent::reconnect:
            ++g_link_reconnects;
            break;
    }
}

LinkEventCounts link_event_counts() {
    LinkEventCounts c;
    c.disconnects = g_link_disconnects.load();
    c.stalls = g_link_stalls.load();
    c.reconnects = g_link_reconnects.load();
    return c;
}

DriverGate& driver_gate() {
    // Built on first use and shared by the whole process, so every user of driver_gate() excludes
    // the others through the same object.
    static DriverGate gate;
    return gate;
}

namespace {

// One pull under the gate; a reopen in progress counts as a pull that timed out.
bool gated_pull(nerio2::nerio2_driver& driver, nerio2::nerio_packet_info_scan_t& packet) {
    DriverGate& g = driver_gate();
    if (!g.try_lock_shared_for(std::chrono::milliseconds(PULL_TIMEOUT_MS))) return false;
    const bool got = driver.get_scanned_data(packet, PULL_TIMEOUT_MS);
    g.unlock_shared();
    return got;
}

}  // namespace

// ---- Speed calibration ---------------------------------------------------------------------

void smooth_backward_steps(std::vector<std::pair<double, double>>& rows, double tolerance_mm) {
    if (rows.size() < 2) return;
    // The direction comes from the first and last row, so profiles that fall are smoothed in the
    // same way as rising ones.
    const double trend = rows.back().second >= rows.front().second ? 1.0 : -1.0;
    for (size_t i = 1; i < rows.size(); ++i) {
        // Compares with the row before as already levelled. With a tolerance of 5, distances 0,
        // 100, 92, 97, 200 become 0, 100, 100, 97, 200: the step of -8 is levelled, the -3 that
        // follows is kept.
        if ((rows[i].second - rows[i - 1].second) * trend < -tolerance_mm) {
            rows[i].second = rows[i - 1].second;
        }
    }
}

std::string speed_profile_file_text(const std::vector<std::pair<double, double>>& rows) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    // Each header line starts with '#', which parse_profile_line skips when the file is loaded
    // again.
    os << "# speed.txt - 变速运动z轴速度剖面(每行: 时间ms 距离mm; "
          "可由ConfigureSpeed生成或手工编辑)\n"
       << "# 首行后请勿保留其他说明; 时间须递增。cfg.scan.z_speed_type=configuration 时生效,\n"
       << "# 识别时间超出表末按最后两行平均速度延伸。\n";
    os.setf(std::ios::fixed, std::ios::floatfield);
    os.precision(3);
    for (const auto& r : rows) {
        // Times are written as whole milliseconds and distances with three decimals: (12,
        // 345.6789) becomes "12 345.679".
        os << std::llround(r.first) << ' ' << r.second << '\n';
    }
    return os.str();
}

namespace {

// Whole milliseconds on the steady clock, so a change of the system time does not shift a scan's
// z.
long long ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

}  // namespace

int collect_speed_profile_to(nerio2::nerio2_driver& driver, double seconds, std::string& err,
                             const std::string& path, const AppConfig& c) {
    return collect_speed_profile_to(driver, seconds, err, path, c, nullptr);
}

int collect_speed_profile_to(nerio2::nerio2_driver& driver, double seconds, std::string& err,
                             const std::string& path, const AppConfig& c,
                             const std::atomic<bool>* cancel) {
    // A null pointer means that the caller offers no way to cancel.
    auto cancelled = [cancel] { return cancel && cancel->load(); };
    // A non-finite duration would never end the loop below.
    if (!std::isfinite(seconds)) seconds = 0;
    // Scans queued before the start would otherwise get times of this calibration although they
    // show earlier positions.
    const int flushed = drain_stale_scans(driver, DRAIN_MAX_MS);
    if (flushed > 0) {
        say(Text::speed_drained, {{"n", flushed}});
    }
    const auto t0 = std::chrono::steady_clock::now();
    const double target = 1000.0 * seconds;
    std::vector<std::pair<double, double>> rows;
    // The reservation is only a hint; keep it bounded for absurd durations.
    const double reserve_s = seconds < 0 ? 0 : (seconds > 3600 ? 3600 : seconds);
    rows.reserve(static_cast<size_t>(200 * reserve_s) + 64);

    nerio2::nerio_packet_info_scan_t packet;
    for (;;) {
        const bool got = gated_pull(driver, packet);
        const double elapsed = static_cast<double>(ms_since(t0));
        if (got) {
            // Each scan contributes its largest y among the points the filter lets through. The
            // start value lies far below real distances, so a scan without such a point is
            // recognised below and adds no row.
            double max_y = -1e18;
            for (const auto& s : packet.vec_buff) {
                double x = 0, y = 0;
                scan_point_to_xy(s, x, y);
                if (xy_filter_allowed(x, y, c) && y > max_y) max_y = y;
            }
            if (max_y > -1e17) rows.emplace_back(elapsed, max_y);
        }
        // Tested after the pull, so even a duration of zero makes one pull, and a scan that
        // arrives late is still used.
        if (elapsed >= target) break;
        // Checked once per pull (at most 100 ms apart): a stop ends a long calibration at once.
        if (cancelled()) {
            err = text(Text::speed_cancelled);
            return -1;
        }
    }

    if (rows.size() < 2) {
        err = text(Text::speed_too_few);
        return -1;
    }
    smooth_backward_steps(rows, SMOOTH_TOLERANCE_MM);

    // The new profile goes into a file of its own beside the old one and replaces it whole, so a
    // crash or a full disk never leaves half a profile.
    const std::string tmp = path + SPEED_PROFILE_TMP_SUFFIX;
    bool written = false;
    {
        std::ofstream out(platform::u8path(tmp), std::ios::binary | std::ios::trunc);
        if (out) {
            out << speed_profile_file_text(rows);
            out.close();
            // Judged after close, because buffered data may reach the disk only then and a full
            // disk would show up no earlier.
            written = !out.fail();
        }
    }
    // The order matters: an incomplete file or a late cancel must be caught before replace_file
    // touches the old profile. Each of these cases ends with the temporary file removed and the
    // old profile still loaded.
    if (!written || cancelled() || !platform::replace_file(tmp, path)) {
        std::error_code ec;
        std::filesystem::remove(platform::u8path(tmp), ec);
        err = written && cancelled() ? text(Text::speed_cancelled)
                                     : text(Text::speed_write_failed, {{"path", path}});
        return -1;
    }
    // Puts the result to use by reading the new file back, through the same checks as an edited
    // one.
    load_speed_profile(path, c);
    err.clear();
    return static_cast<int>(rows.size());
}

int collect_speed_profile(nerio2::nerio2_driver& driver, double seconds, std::string& err,
                          const AppConfig& c) {
    return collect_speed_profile_to(driver, seconds, err, SPEED_PROFILE_PATH, c);
}

int collect_speed_profile(nerio2::nerio2_driver& driver, double seconds, std::string& err,
                          const AppConfig& c, const std::atomic<bool>* cancel) {
    return collect_speed_profile_to(driver, seconds, err, SPEED_PROFILE_PATH, c, cancel);
}

int collect_speed_profile(nerio2::nerio2_driver& driver, double seconds, std::string& err) {
    return collect_speed_profile(driver, seconds, err, *config_snapshot());
}

// ---- Lidar connection and scan session -----------------------------------------------------

namespace {
std::atomic<uint64_t> g_reopen_attempts{0};
}

uint64_t lidar_reopen_attempts() {
    return g_reopen_attempts.load();
}

// Quiet form of connect_lidar for reconnecting. It does not take driver_gate() itself. Failed
// attempts are counted too, and only the open and the switch to data decide the result; the filter
// calls are not checked.
bool reopen_lidar(nerio2::nerio2_driver& driver, const AppConfig& c) {
    g_reopen_attempts.fetch_add(1);
    driver.set_conn_protocol(nerio2::TCP);
    driver.set_unlock_key(c.radar.unlock_key);
    if (!driver.nerio2_open(c.radar.ip, c.radar.port, OPEN_TIMEOUT_MS)) return false;
    // The filter settings are sent again after each open, so a reconnected device runs with the
    // configuration passed in.
    driver.enable_tail_filter(static_cast<uint16_t>(c.radar.tail_filter));
    driver.enable_front_filter(static_cast<uint16_t>(c.radar.front_filter));
    driver.enable_far_hr_filter(static_cast<uint16_t>(c.radar.far_hr_filter));
    driver.enable_near_hr(c.radar.near_hr_filter);
    return driver.enable_data(true);
}

bool connect_lidar(nerio2::nerio2_driver& driver, const AppConfig& c) {
    driver.set_conn_protocol(nerio2::TCP);
    // Every device write is preceded by an unlock carrying this key; it survives the open.
    driver.set_unlock_key(c.radar.unlock_key);
    say(Text::lidar_connecting, {{"ip", c.radar.ip}, {"port", c.radar.port}});
    if (!driver.nerio2_open(c.radar.ip, c.radar.port, OPEN_TIMEOUT_MS)) {
        say_err(Text::err_lidar_connect);
        return false;
    }
    say(Text::lidar_connected);
    driver.enable_tail_filter(static_cast<uint16_t>(c.radar.tail_filter));
    driver.enable_front_filter(static_cast<uint16_t>(c.radar.front_filter));
    driver.enable_far_hr_filter(static_cast<uint16_t>(c.radar.far_hr_filter));
    driver.enable_near_hr(c.radar.near_hr_filter);

    std::string dev_text;
    // The device's texts come from outside: shown escaped like client text.
    if (driver.get_device_sn(dev_text)) say(Text::lidar_sn, {{"text", dev_text}});
    dev_text.clear();
    if (driver.get_device_pn(dev_text)) say(Text::lidar_pn, {{"text", dev_text}});
    dev_text.clear();
    if (driver.get_sdk_ver(dev_text)) say(Text::lidar_sdk, {{"text", dev_text}});
    dev_text.clear();
    if (driver.get_firmware_ver(dev_text)) say(Text::lidar_firmware, {{"text", dev_text}});

    // The connection is of use only once the device sends scans, so a refusal here fails the whole
    // call even though the open succeeded.
    if (!driver.enable_data(true)) {
        say_err(Text::err_lidar_data);
        return false;
    }
    say(Text::lidar_data_on);
    return true;
}

bool connect_lidar(nerio2::nerio2_driver& driver) {
    return connect_lidar(driver, *config_snapshot());
}

int drain_stale_scans(nerio2::nerio2_driver& driver, int max_ms) {
    int flushed = 0;
    const auto t0 = std::chrono::steady_clock::now();
    nerio2::nerio_packet_info_scan_t tmp;
    for (;;) {
        {
            // This shared hold ends with the block, before gated_pull takes its own. Nested holds
            // would be refused while a writer waits.
            DriverGateShared use(driver_gate());
            if (driver.get_scans_available() == 0) break;
        }
        // Bounded rather than unlimited: should the queue empty under us, do not hang.
        if (!gated_pull(driver, tmp)) break;
        ++flushed;
        // Checked after a pull, so a queue that refills as fast as it is emptied cannot keep the
        // caller here; what is left then stays queued.
        if (ms_since(t0) > max_ms) break;
    }
    return flushed;
}

// ---- Raw recording -------------------------------------------------------------------------

namespace {

// Numbers the temporary recordings, so that two sessions of this process never write to the same
// file.
std::atomic<uint64_t> g_rec_serial{0};

}  // namespace

// ---- Scan session --------------------------------------------------------------------------

ScanSession::~ScanSession() {
    // The collector uses the session's members, so it must have ended before they are destroyed. A
    // recording nobody took is deleted afterwards.
    stop();
    std::lock_guard<std::mutex> lk(mtx_);
    discard_recording_locked();
}

// Caller holds mtx_. The recorder is closed before its file is removed, since some platforms
// refuse to delete an open file.
void ScanSession::discard_recording_locked() {
    if (rec_) {
        rec_->close();
        rec_.reset();
    }
    if (!rec_path_.empty()) {
        std::error_code ec;
        std::filesystem::remove(platform::u8path(rec_path_), ec);
        rec_path_.clear();
    }
}

std::string ScanSession::take_recording() {
    std::lock_guard<std::mutex> lk(mtx_);
    // While the session runs the collector may still be writing, so nothing is handed out before
    // stop().
    if (running_ || !rec_) return "";
    const bool written = rec_->close();
    rec_.reset();
    if (!written) {
        say(Text::rec_write_failed);
        discard_recording_locked();
        return "";
    }
    std::string part;
    // The swap empties rec_path_ and passes ownership to the caller: neither the destructor nor
    // the next start deletes the file, so it must go to keep_recording or drop_recording.
    part.swap(rec_path_);
    return part;
}

bool ScanSession::save_recording(const std::string& dir) {
    return keep_recording(take_recording(), dir, dir);
}

bool ScanSession::save_recording(const std::string& dir, const std::string& shown_dir) {
    return keep_recording(take_recording(), dir, shown_dir);
}

bool keep_recording(const std::string& part_path, const std::string& dir) {
    return keep_recording(part_path, dir, dir);
}

bool keep_recording(const std::string& part_path, const std::string& dir,
                    const std::string& shown_dir) {
    if (part_path.empty()) return false;
    const std::string target = dir + "/" + RECORDING_FILE_NAME;
    // The file goes into `dir`, but messages name `shown_dir`. The two differ when the task
    // directory is still under its work name and will be renamed.
    const std::string shown = shown_dir + "/" + RECORDING_FILE_NAME;
    std::error_code ec;
    std::filesystem::rename(platform::u8path(part_path), platform::u8path(target), ec);
    if (ec) {
        say_err(Text::err_rec_save, {{"path", shown}});
        // The temporary file is deleted when the move fails, so in either case the caller has
        // nothing left to clean up.
        drop_recording(part_path);
        return false;
    }
    say(Text::rec_saved, {{"path", shown}});
    return true;
}

void drop_recording(const std::string& part_path) {
    if (part_path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(platform::u8path(part_path), ec);
}

bool ScanSession::start(nerio2::nerio2_driver& driver) {
    return start(driver, *config_snapshot());
}

bool ScanSession::start(nerio2::nerio2_driver& driver, const AppConfig& c) {
    std::lock_guard<std::mutex> lk(mtx_);
    if (running_) return false;
    running_ = true;
    stop_req_ = false;
    point_limit_hit_ = false;
    // A private copy: configuration changes made during the collection do not reach it.
    cfg_ = std::make_shared<const AppConfig>(c);
    // A recording left from the previous run is deleted here, so it has to be taken before the
    // next start.
    discard_recording_locked();
    if (c.scan.record) {
        // Beside the task directories, so that keeping it is a rename.
        make_dirs("data");
        rec_path_ = "data/.lidar_raw_" + std::to_string(++g_rec_serial) + ".part";
        rec_ = std::make_shared<RawRecorder>();
        // Failing to create the file costs only the recording; the collection starts without it.
        if (!rec_->open(rec_path_, false)) {
            say(Text::rec_create_failed, {{"path", rec_path_}});
            discard_recording_locked();
        }
    }
    // Created under the lock so that a concurrent stop always finds the thread it must join;
    // the collector takes the lock only after draining.
    try {
        th_ = std::thread(&ScanSession::collect_loop, this, &driver);
    } catch (const std::system_error&) {
        // No thread exists, so running_ must go back to false, or later starts would be refused.
        running_ = false;
        stop_req_ = false;
        return false;
    }
    return true;
}

void ScanSession::collect_loop(nerio2::nerio2_driver* driver) {
    const int flushed = drain_stale_scans(*driver, DRAIN_MAX_MS);
    std::shared_ptr<const AppConfig> c;
    std::shared_ptr<RawRecorder> rec;
    std::chrono::steady_clock::time_point t0;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        // A stop may have come during the drain. Leaving before loss_driver_ is set keeps the
        // previous loss figures.
        if (stop_req_) return;
        // Time zero is the end of the drain, so the wait for old scans does not show up in z.
        start_tp_ = std::chrono::steady_clock::now();
        t0 = start_tp_;
        // Local shared pointers let the loop use the configuration and the recorder without
        // holding mtx_.
        c = cfg_;
        rec = rec_;
        loss_driver_ = driver;
        // Driver and link counters run on across sessions. The values taken here are subtracted in
        // losses_locked, so that only this collection's losses count.
        loss_base_ = driver->get_counters();
        service_state().note_collect_begin(loss_base_.scans_dropped);
        link_base_ = link_event_counts();
        loss_scans_ = 0;
        seq_ = ScanSequenceCheck(c->radar.hz);
        reopen_base_ = lidar_reopen_attempts();
        last_note_ = start_tp_;
    }
    // From the end of the drain on: the recording holds what this collection could see.
    if (rec) {
        rec->set_origin(t0);
        // The lambda holds its own reference, so the recorder lives as long as the sink is
        // installed.
        driver->set_record_sink(
            [rec](const char* data, size_t size, std::chrono::steady_clock::time_point t) {
                rec->write(data, size, t);
            });
    }
    if (flushed > 0) say(Text::lidar_drained, {{"n", flushed}});

    nerio2::nerio_packet_info_scan_t packet;
    for (;;) {
        if (gated_pull(*driver, packet)) {
            const double elapsed = static_cast<double>(ms_since(t0));
            // Worked out before mtx_ is taken, which keeps the locked part short and avoids
            // holding the profile's lock inside it.
            const double z = z_for_elapsed(elapsed, *c);
            const uint64_t print = scan_fingerprint(
                packet.vec_buff.data(), packet.vec_buff.size() * sizeof(packet.vec_buff[0]));
            std::function<void()> full;
            {
                std::lock_guard<std::mutex> lk(mtx_);
                if (stop_req_) break;
                note_collection_locked(false);
                if (!seq_.take(packet.packet_id, packet.time_stamp64, print, elapsed)) continue;
                // Packets are still pulled after the limit, so the queue keeps emptying and the
                // sequence check goes on, but the cloud no longer grows.
                if (point_limit_hit_) continue;  // waits for the owner's stop
                const size_t before = points_.size();
                ++loss_scans_;
                scan_convert_points(packet, z, points_, *c);
                // At least 1, because a negative setting would turn into a huge size_t. With a
                // limit of 1000 and 990 points present, a scan adding 20 is taken back whole and
                // the cloud stays at 990.
                const size_t cap = static_cast<size_t>(std::max(1, c->scan.max_points));
                if (points_.size() > cap) {
                    // The scan line that passes the limit is not kept: the cloud ends before it.
                    points_.resize(before);
                    point_limit_hit_ = true;
                    full = on_point_limit_;
                    note_collection_locked(true);
                } else {
                    service_state().note_scan(packet.vec_buff.size(), points_.data() + before,
                                              points_.size() - before);
                }
            }
            // Called without mtx_, so the callback may use the session's locked getters. It runs
            // on the collector thread and must not call stop(), which would make the thread join
            // itself.
            if (full) full();
        } else {
            std::lock_guard<std::mutex> lk(mtx_);
            if (stop_req_) break;
            // A silent lidar is news too: its missing scans show while they are missing.
            note_collection_locked(false);
        }
    }
    {
        std::lock_guard<std::mutex> lk(mtx_);
        // The final figures are stored before loss_driver_ is cleared; from then on losses()
        // answers from the copy and no longer touches the driver.
        losses_ = losses_locked();
        service_state().note_collect_end(losses_.scans_dropped);
        loss_driver_ = nullptr;
    }
    if (rec) {
        rec->set_origin(t0);
        // The sink is taken out before the recorder closes, so that no more data is directed to a
        // closed file.
        driver->set_record_sink(nullptr);
        rec->close();
    }
}

// Caller holds mtx_. During a collection the figures are computed afresh from the counters;
// otherwise those of the last finished one are returned.
SessionLosses ScanSession::losses_locked() const {
    if (!loss_driver_) return losses_;
    const nerio2::nerio2_counters now = loss_driver_->get_counters();
    const LinkEventCounts link = link_event_counts();
    SessionLosses l;
    l.scans = loss_scans_;
    l.scans_dropped = now.scans_dropped - loss_base_.scans_dropped;
    l.packets_discarded = now.packets_discarded() - loss_base_.packets_discarded();
    l.disconnects = link.disconnects - link_base_.disconnects;
    l.stalls = link.stalls - link_base_.stalls;
    l.reconnects = link.reconnects - link_base_.reconnects;
    // Gaps that the queue drops or damaged packets explain are already counted there.
    const uint64_t gaps = seq_.missing(static_cast<double>(ms_since(start_tp_)));
    const uint64_t explained = l.scans_dropped + l.packets_discarded;
    // With 10 gaps, 4 queue drops and 1 discarded packet, 5 scans count as missing. The comparison
    // keeps the unsigned difference from wrapping when more losses are explained than gaps were
    // seen.
    l.scans_missing = gaps > explained ? gaps - explained : 0;
    l.scans_duplicated = seq_.duplicated();
    return l;
}

void ScanSession::note_collection_locked(bool now_due) {
    const auto now = std::chrono::steady_clock::now();
    // Limits the notes to one per COLLECTION_NOTE_MS. now_due passes the limit by, so that
    // reaching the point cap is reported at once.
    if (!now_due && now - last_note_ < std::chrono::milliseconds(COLLECTION_NOTE_MS)) return;
    last_note_ = now;
    CollectionSoFar f;
    f.collected_ms = std::chrono::duration<double, std::milli>(now - start_tp_).count();
    f.radar_hz = cfg_ ? cfg_->radar.hz : 0.0;
    f.losses = losses_locked();
    f.lidar_reopens = lidar_reopen_attempts() - reopen_base_;
    f.point_cap = point_limit_hit_;
    service_state().note_collection(f);
}

SessionLosses ScanSession::losses() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return losses_locked();
}

size_t ScanSession::stop() {
    // Serialises stoppers: only one may join, and none returns before the collector has ended.
    std::lock_guard<std::mutex> stop_lk(stop_mtx_);
    {
        std::lock_guard<std::mutex> lk(mtx_);
        if (!running_) return points_.size();
        stop_req_ = true;
    }
    // Joined without mtx_, which the collector needs in order to see stop_req_ and to store its
    // losses; holding it here would deadlock.
    if (th_.joinable()) th_.join();
    std::lock_guard<std::mutex> lk(mtx_);
    // Cleared only after the join, so a start during the stop is refused instead of overwriting a
    // thread that is still joinable.
    running_ = false;
    return points_.size();
}

std::vector<CountPoint> ScanSession::snapshot() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return points_;
}

bool ScanSession::running() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return running_;
}

bool ScanSession::point_limit_reached() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return point_limit_hit_;
}

void ScanSession::set_point_limit_callback(std::function<void()> on_full) {
    std::lock_guard<std::mutex> lk(mtx_);
    on_point_limit_ = std::move(on_full);
}

void ScanSession::reset() {
    std::lock_guard<std::mutex> lk(mtx_);
    points_.clear();
    // During a collection losses_ is rewritten at the end anyway, so only figures of an earlier
    // one are cleared.
    if (!loss_driver_) losses_ = SessionLosses{};
    // On a running session the flags stay: clearing them would orphan the collector thread.
    if (running_) return;
    stop_req_ = false;
}
