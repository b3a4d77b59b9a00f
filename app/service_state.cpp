/*
 * Keeps the figures the service reports about itself: writers push small updates in, and readers
 * take copies out through snapshot() and live(). One mutex guards the request, lidar, history and
 * MQTT state, a second guards the live cloud, and the per-scan totals are atomics. Methods that
 * need both locks release the first before taking the second, so no lock order has to be kept. A
 * request goes from begin_request() through note_claimed() to finish_request(), or leaves early
 * through cancel_request() or end_request_discarded(). Durations come from the steady clock,
 * displayed times from the system clock.
 */
#include "service_state.h"

#include <algorithm>

using Clock = std::chrono::steady_clock;

int64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The loop does not stop at the first bound that fits, because the buckets are cumulative. An
// observation of 0.3 s raises the five buckets from 0.5 to 10; one of 12 s raises no bucket and
// shows only in count and sum_s.
void Histogram::observe(double seconds) {
    for (size_t i = 0; i < BOUNDS_S.size(); ++i)
        if (seconds <= BOUNDS_S[i]) ++buckets[i];
    ++count;
    sum_s += seconds;
}

ServiceState::ServiceState() {
    started_ = Clock::now();
    started_unix_ms_ = unix_ms_now();
}

ServiceState& service_state() {
    static ServiceState s;
    return s;
}

void ServiceState::set_mqtt(const MqttHealth& h) {
    std::lock_guard<std::mutex> lk(mtx_);
    mqtt_ = h;
}

void ServiceState::reset_for_tests() {
    {
        std::lock_guard<std::mutex> lk(mtx_);
        mqtt_ = MqttHealth();
        version_.clear();
        mode_.clear();
        config_file_.clear();
        started_ = Clock::now();
        started_unix_ms_ = unix_ms_now();
        config_loaded_unix_ms_ = 0;
        lidar_ = LidarHealth{};
        have_sample_ = false;
        seen_data_ = false;
        collecting_ = false;
        drops_base_ = drops_collected_ = 0;
        last_scans_ = last_recv_ = last_collected_ = last_raw_points_ = 0;
        running_ = RunningRequest{};
        recent_.clear();
        requests_.clear();
        results_.clear();
        result_flags_.clear();
        stop_to_reply_ = Histogram{};
        scans_collected_ = 0;
        raw_points_collected_ = 0;
        req_points_ = 0;
        req_scans_ = 0;
    }
    std::lock_guard<std::mutex> lk(live_mtx_);
    live_points_.clear();
    live_active_ = false;
    live_stride_ = 1;
    live_counter_ = 0;
    // The sequence number moves on instead of going back to 0, so a reader holding the old number
    // still sees that the cloud changed.
    ++live_seq_;
}

void ServiceState::set_program(const std::string& version, const std::string& mode) {
    std::lock_guard<std::mutex> lk(mtx_);
    version_ = version;
    mode_ = mode;
}

void ServiceState::note_config_loaded(const std::string& path) {
    std::lock_guard<std::mutex> lk(mtx_);
    config_file_ = path;
    config_loaded_unix_ms_ = unix_ms_now();
}

void ServiceState::set_lidar_address(const std::string& ip, uint16_t port) {
    std::lock_guard<std::mutex> lk(mtx_);
    lidar_.ip = ip;
    lidar_.port = port;
}

void ServiceState::update_lidar(const LidarProbe& p) {
    update_lidar(p, Clock::now());
}

// Rates are differences between two samples, so the first call only stores a baseline. The last_
// fields must be overwritten after the comparisons that use them.
void ServiceState::update_lidar(const LidarProbe& p, Clock::time_point now) {
    const uint64_t collected = scans_collected_.load();
    const uint64_t raw = raw_points_collected_.load();
    std::lock_guard<std::mutex> lk(mtx_);
    // Without the driver's own counters only what the collector took can be counted.
    const uint64_t scans = p.counters_known ? p.scans_received : collected;
    if (have_sample_) {
        const double dt = std::chrono::duration<double>(now - last_sample_).count();
        // Two samples with the same time leave the previous rate in place instead of dividing by
        // zero. Otherwise 40 new scans in 0.5 s give 80 scans per second.
        if (dt > 0) {
            // A total below the previous one means the count started again; the unsigned
            // difference would then be huge, so this interval counts as 0.
            const uint64_t ds = scans >= last_scans_ ? scans - last_scans_ : 0;
            lidar_.scans_per_s = static_cast<double>(ds) / dt;
        }
        const uint64_t dc = collected - last_collected_;
        // Without newly collected scans the last average stays on show, which also avoids a
        // division by zero.
        if (dc > 0)
            lidar_.points_per_scan =
                static_cast<double>(raw - last_raw_points_) / static_cast<double>(dc);
        // New data: buffers arrived (the count restarts at 0 after a reopen) or scans counted.
        if (p.recv_buffers != last_recv_ || scans != last_scans_) {
            last_data_ = now;
            seen_data_ = true;
        }
    } else if (p.recv_buffers > 0 || scans > 0) {
        last_data_ = now;
        seen_data_ = true;
    }
    have_sample_ = true;
    last_sample_ = now;
    last_scans_ = scans;
    last_recv_ = p.recv_buffers;
    last_collected_ = collected;
    last_raw_points_ = raw;
    lidar_.connected = p.open && !p.reconnecting;
    lidar_.reconnecting = p.reconnecting;
    lidar_.scans_total = scans;
    lidar_.scans_collected = collected;
    lidar_.packets_discarded = p.packets_discarded;
    // During a collection the driver's drops beyond drops_base_ are added to those of finished
    // collections. With a base of 10, 3 earlier losses and a driver total of 14, the result is 3 +
    // 4 = 7, and the other 7 count as idle drops. A driver total below the base adds nothing.
    const uint64_t now_drops = collecting_ && p.queue_drops >= drops_base_
                                   ? drops_collected_ + (p.queue_drops - drops_base_)
                                   : drops_collected_;
    lidar_.queue_drops = now_drops;
    lidar_.queue_drops_idle = p.queue_drops >= now_drops ? p.queue_drops - now_drops : 0;
    lidar_.reconnects = p.reconnects;
    lidar_.last_packet_age_ms =
        seen_data_ ? std::chrono::duration_cast<std::chrono::milliseconds>(now - last_data_).count()
                   : -1;
    // A lost connection shows a rate of 0 at once, whatever the interval just measured gave.
    if (!lidar_.connected) lidar_.scans_per_s = 0;
}

// The totals are raised before the early return, so a scan with no kept points still counts as a
// scan and for its raw points.
void ServiceState::note_scan(size_t raw_points, const CountPoint* kept, size_t n) {
    scans_collected_.fetch_add(1, std::memory_order_relaxed);
    raw_points_collected_.fetch_add(raw_points, std::memory_order_relaxed);
    req_scans_.fetch_add(1, std::memory_order_relaxed);
    req_points_.fetch_add(n, std::memory_order_relaxed);
    if (n == 0) return;
    std::lock_guard<std::mutex> lk(live_mtx_);
    if (!live_active_) return;
    bool added = false;
    for (size_t i = 0; i < n; ++i) {
        // The counter runs over all kept points while the copy is active, across scans, so the
        // stride does not start afresh with each packet. The first point has index 0 and is taken
        // at any stride.
        if (live_counter_++ % live_stride_ != 0) continue;
        live_points_.push_back(kept[i]);
        added = true;
        if (live_points_.size() >= LIVE_MAX_POINTS) {
            // Keep every other point and take half as many from now on.
            size_t w = 0;
            // Compacting in place works because w never passes r. At 20000 points the even
            // positions remain, 10000 in all, and the stride goes from 1 to 2; the next point
            // taken has index 20000, so the spacing stays even over the whole request.
            for (size_t r = 0; r < live_points_.size(); r += 2) live_points_[w++] = live_points_[r];
            live_points_.resize(w);
            live_stride_ *= 2;
        }
    }
    if (added) live_seq_.fetch_add(1, std::memory_order_relaxed);
}

void ServiceState::note_collect_begin(uint64_t driver_drops) {
    std::lock_guard<std::mutex> lk(mtx_);
    collecting_ = true;
    drops_base_ = driver_drops;
}

// The caller's final count replaces the running estimate made from drops_base_. The idle figure is
// recomputed only by the next update_lidar().
void ServiceState::note_collect_end(uint64_t dropped) {
    std::lock_guard<std::mutex> lk(mtx_);
    collecting_ = false;
    drops_collected_ += dropped;
    lidar_.queue_drops = drops_collected_;
}

void ServiceState::note_collection(const CollectionSoFar& f) {
    std::lock_guard<std::mutex> lk(mtx_);
    // Once a request is claimed its last collection figures stay frozen until it is finished.
    if (!running_.active || running_.finishing) return;
    running_.collection_known = true;
    running_.collection = f;
}

void ServiceState::begin_request(const std::string& function, const std::string& task_id,
                                 double scan_time_s) {
    {
        std::lock_guard<std::mutex> lk(mtx_);
        running_ = RunningRequest{};
        running_.active = true;
        running_.function = function;
        running_.task_id = task_id;
        running_.started_unix_ms = unix_ms_now();
        // Zero, a negative value or NaN all become 0, which means no time limit.
        running_.scan_time_s = scan_time_s > 0 ? scan_time_s : 0;
        running_since_ = Clock::now();
        req_points_ = 0;
        req_scans_ = 0;
    }
    std::lock_guard<std::mutex> lk(live_mtx_);
    live_points_.clear();
    live_active_ = true;
    live_stride_ = 1;
    live_counter_ = 0;
    live_seq_.fetch_add(1);
}

// The points gathered so far stay in the live copy; only its active flag ends.
void ServiceState::cancel_request() {
    {
        std::lock_guard<std::mutex> lk(mtx_);
        running_ = RunningRequest{};
    }
    std::lock_guard<std::mutex> lk(live_mtx_);
    live_active_ = false;
    live_seq_.fetch_add(1);
}

void ServiceState::end_request_discarded(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lk(mtx_);
        // With no active request nothing is recorded, and the live copy is left alone too.
        if (!running_.active) return;
        FinishedTask t;
        t.finished_unix_ms = unix_ms_now();
        t.function = running_.function;
        t.task_id = running_.task_id;
        t.outcome = "discarded";
        t.summary = "discarded";
        t.reason = reason;
        t.points = req_points_.load();
        // The key is read from t, so this has to come before t is moved into recent_.
        ++requests_[{t.function, t.outcome}];
        recent_.push_front(std::move(t));
        while (recent_.size() > RECENT_TASKS) recent_.pop_back();
        running_ = RunningRequest{};
    }
    std::lock_guard<std::mutex> lk(live_mtx_);
    live_active_ = false;
    live_seq_.fetch_add(1);
}

void ServiceState::note_claimed() {
    {
        std::lock_guard<std::mutex> lk(mtx_);
        // finish_request() clears the running entry only if this flag is set, which keeps it from
        // removing a newer request with the same function and id.
        if (running_.active) running_.finishing = true;
    }
    std::lock_guard<std::mutex> lk(live_mtx_);
    live_active_ = false;  // the cloud is complete; keep showing it
}

void ServiceState::finish_request(FinishedTask t) {
    std::lock_guard<std::mutex> lk(mtx_);
    // Defaults are filled in before the outcome serves as a map key, so an empty outcome is
    // counted as "done".
    if (t.finished_unix_ms == 0) t.finished_unix_ms = unix_ms_now();
    if (t.outcome.empty()) t.outcome = "done";
    ++requests_[{t.function, t.outcome}];
    // A negative time means not measured and stays out of the histogram, whose unit is seconds:
    // 250 ms is observed as 0.25.
    if (t.stop_to_reply_ms >= 0) stop_to_reply_.observe(t.stop_to_reply_ms / 1000.0);
    if (!t.quality_level.empty()) {
        ++results_[{t.function, t.quality_level}];
        for (const std::string& f : t.quality_flags) ++result_flags_[f];
    }
    // A newer request may already run; only the finished one stops being shown as running.
    if (running_.finishing && running_.function == t.function && running_.task_id == t.task_id)
        running_ = RunningRequest{};
    recent_.push_front(std::move(t));
    while (recent_.size() > RECENT_TASKS) recent_.pop_back();
}

void ServiceState::note_command(const std::string& function, const std::string& outcome) {
    std::lock_guard<std::mutex> lk(mtx_);
    ++requests_[{function, outcome}];
}

void ServiceState::attach_task_dir(const std::string& function, const std::string& task_id,
                                   const std::string& dir) {
    std::lock_guard<std::mutex> lk(mtx_);
    // recent_ has the newest task in front, so the first match is the newest one. If the task has
    // already been pushed out of the list, nothing happens.
    for (auto& t : recent_) {
        // A task whose folder could not be made has none to come: the folder is an older one's.
        if (t.function == function && t.task_id == task_id && t.task_dir.empty() &&
            t.outcome == "done" && t.task_dir_problem != TASK_DIR_NOT_CREATED) {
            t.task_dir = dir;
            t.task_dir_problem.clear();
            return;
        }
    }
}

ServiceSnapshot ServiceState::snapshot() const {
    ServiceSnapshot s;
    const auto now = Clock::now();
    s.now_unix_ms = unix_ms_now();
    s.live_seq = live_seq_.load();
    std::lock_guard<std::mutex> lk(mtx_);
    s.version = version_;
    s.mode = mode_;
    s.started_unix_ms = started_unix_ms_;
    s.uptime_s = std::chrono::duration<double>(now - started_).count();
    s.config_file = config_file_;
    s.config_loaded_unix_ms = config_loaded_unix_ms_;
    s.lidar = lidar_;
    s.running = running_;
    // The stored request never carries elapsed time or counts; they are filled into the copy here,
    // and stay 0 when nothing runs.
    if (s.running.active) {
        s.running.elapsed_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - running_since_).count();
        s.running.points = req_points_.load();
        s.running.scans = req_scans_.load();
    }
    s.recent.assign(recent_.begin(), recent_.end());
    s.requests = requests_;
    s.results = results_;
    s.result_flags = result_flags_;
    s.stop_to_reply = stop_to_reply_;
    s.mqtt = mqtt_;
    return s;
}

LivePoints ServiceState::live() const {
    LivePoints l;
    std::lock_guard<std::mutex> lk(live_mtx_);
    // Read under the lock that also covers each change of the points, so the number belongs to
    // exactly the points copied below.
    l.seq = live_seq_.load();
    l.active = live_active_;
    l.points = live_points_;
    return l;
}
