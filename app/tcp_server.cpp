// TCP command server, the connection table, the one scan request with its automatic stop, the
// finishes, the configuration reload, the speed calibration and the orderly stop.
#include "tcp_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "box_check.h"
#include "client_filter.h"
#include "config.h"
#include "console.h"
#include "count.h"
#include "detect.h"
#include "info_commands.h"
#include "io_utils.h"
#include "json_utils.h"
#include "lidar_utils.h"
#include "recording_cloud.h"
#include "service_state.h"
#include "task_result.h"
#include "task_runner.h"

using Clock = std::chrono::steady_clock;

namespace {

// A console line that a flood could repeat: at most once per interval, then with the count of
// the ones left out.
struct LimitedLine {
    std::mutex mtx;
    LineRateLimit lim{std::chrono::milliseconds(SERVER_LINE_INTERVAL_MS)};
};
void say_limited(LimitedLine& l, const std::string& line, const char* tag) {
    uint64_t left_out = 0;
    {
        std::lock_guard<std::mutex> lk(l.mtx);
        if (!l.lim.allow(Clock::now(), left_out)) return;
    }
    if (left_out > 0) say(Text::srv_repeat_left_out, {{"tag", tag}, {"n", left_out}});
    say(line);
}
LimitedLine g_budget_line;

struct SessionState {
    bool active = false;
    bool auto_stop = false;
    std::string function;
    CountParams box;
    std::string task_id;
    conn_id_t owner = NO_CONN;
    Clock::time_point deadline{};
    std::string recording;        // the claimed collection's raw recording (scan.record), or ""
    Clock::time_point stop_at{};  // when the stop or the deadline arrived
    // For the task record: which front end started it, when it ran, reopens seen meanwhile.
    std::string source;
    double scan_time = 0.0;
    int64_t started_unix_ms = 0;
    int64_t stopped_unix_ms = 0;
    Clock::time_point started{};
    Clock::time_point stopped{};
    uint64_t reopens_at_start = 0;
    uint64_t reopens_at_stop = 0;
    SessionLosses losses;      // of the claimed collection
    bool time_capped = false;  // the deadline is the scan.max_scan_time_s cap, not scanTime
    CollectionCap cap = CollectionCap::none;  // the cap that ended the collection, if any
    std::string stop_note;                    // its words; "" when none did
};

// The task record's request fields of a finished request.
TaskInfo task_info_of(const SessionState& snap) {
    TaskInfo in;
    in.source = snap.source;
    in.function = snap.function;
    in.task_id = snap.task_id;
    in.has_times = true;
    in.started_unix_ms = snap.started_unix_ms;
    in.stopped_unix_ms = snap.stopped_unix_ms;
    in.scan_duration_s = std::chrono::duration<double>(snap.stopped - snap.started).count();
    in.box = snap.box;
    in.scan_time_s = snap.scan_time;
    in.lidar_reconnects = snap.reopens_at_stop - snap.reopens_at_start;
    in.has_losses = true;
    in.losses = snap.losses;
    in.cap = snap.cap;
    in.stop_note = snap.stop_note;
    return in;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// ---- Request state (lock order: g_life, g_cv_mtx, the session's own lock) ---------------------

ScanSession g_scan;
std::atomic<nerio2::nerio2_driver*> g_driver{nullptr};
SessionState g_state;
std::mutex g_life;

std::mutex g_cv_mtx;
std::condition_variable g_cv;
bool g_armed = false;
Clock::time_point g_deadline{};

// Ends the wait of the automatic-stop thread at once (the collection reached its point cap).
void wake_for_point_limit() {
    {
        std::lock_guard<std::mutex> lk(g_cv_mtx);
        g_armed = true;
        g_deadline = Clock::now();
    }
    g_cv.notify_all();
}
bool g_auto_quit = false;

// Finishes between their claim and their end (the count writer is started inside). An orderly
// stop waits for them before it waits for the writers.
std::mutex g_finish_mtx;
std::condition_variable g_finish_cv;
int g_finishes = 0;

void begin_finish() {
    std::lock_guard<std::mutex> lk(g_finish_mtx);
    ++g_finishes;
}

struct FinishScope {
    FinishScope() = default;
    FinishScope(const FinishScope&) = delete;
    FinishScope& operator=(const FinishScope&) = delete;
    ~FinishScope() {
        std::lock_guard<std::mutex> lk(g_finish_mtx);
        --g_finishes;
        g_finish_cv.notify_all();
    }
};

// ---- Connection table -------------------------------------------------------------------------

// A connection's socket is closed only under `io`, after `closed` is set, so a push never goes to
// a handle that has been closed (and perhaps reused by a newer connection).
struct Connection {
    explicit Connection(platform::socket_t s) : sock(s) {}
    platform::socket_t sock;
    std::mutex io;
    bool closed = false;
};

std::mutex g_conn_mtx;
std::condition_variable g_conn_cv;
std::unordered_map<conn_id_t, std::shared_ptr<Connection>> g_conns;
conn_id_t g_next_conn = 1;
int g_conn_threads = 0;
// Open connections of each server kind (index: 1 for HTTP), against server.max_connections.
std::atomic<int> g_open_conns[2] = {0, 0};
LimitedLine g_full_line;
LimitedLine g_refused_line;

conn_id_t register_connection(platform::socket_t s) {
    auto c = std::make_shared<Connection>(s);
    std::lock_guard<std::mutex> lk(g_conn_mtx);
    conn_id_t id = g_next_conn++;
    g_conns.emplace(id, std::move(c));
    return id;
}

void close_connection(conn_id_t id) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lk(g_conn_mtx);
        auto it = g_conns.find(id);
        if (it == g_conns.end()) return;
        c = std::move(it->second);
        g_conns.erase(it);
    }
    std::lock_guard<std::mutex> lk(c->io);
    c->closed = true;
    platform::close_socket(c->sock);
}

// With `io` held. A failed or timed-out send may have left part of a reply in the stream, so the
// connection is ended: later results find it gone. Its thread sees the end and closes the socket.
bool send_locked(Connection& c, const std::string& msg) {
    if (c.closed) return false;
    if (send_text(c.sock, msg)) return true;
    c.closed = true;
    platform::shutdown_socket(c.sock);
    say(Text::tcp_send_failed);
    return false;
}

// Sends to the connection only while it is open; false when it has gone.
bool push_to_connection(conn_id_t id, const std::string& msg) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lk(g_conn_mtx);
        auto it = g_conns.find(id);
        if (it == g_conns.end()) return false;
        c = it->second;
    }
    std::lock_guard<std::mutex> lk(c->io);
    return send_locked(*c, msg);
}

// Holds a connection's send lock, so that a reply sent under it goes out before any push.
class ConnectionSendLock {
  public:
    explicit ConnectionSendLock(conn_id_t id) {
        {
            std::lock_guard<std::mutex> lk(g_conn_mtx);
            auto it = g_conns.find(id);
            if (it != g_conns.end()) c_ = it->second;
        }
        if (c_) lk_ = std::unique_lock<std::mutex>(c_->io);
    }
    void send(const std::string& msg) {
        if (c_) send_locked(*c_, msg);
    }

  private:
    std::shared_ptr<Connection> c_;
    std::unique_lock<std::mutex> lk_;
};

// Wakes every connection thread blocked in a receive. Sockets still in the table are not closed
// yet (close_connection removes them first), so their handles are valid here.
void shutdown_all_connections() {
    std::lock_guard<std::mutex> lk(g_conn_mtx);
    for (auto& [id, c] : g_conns) platform::shutdown_socket(c->sock);
}

// ---- Server lifetime --------------------------------------------------------------------------

std::atomic<bool> g_stopping{false};
std::mutex g_srv_mtx;
bool g_server_running = false;
platform::socket_t g_listen_sock = platform::INVALID_SOCK;
uint16_t g_listen_port = 0;
uint32_t g_listen_ip = 0;
std::function<void()> g_listening_hook;  // set before a server starts, read by its loop

// ---- Requests ---------------------------------------------------------------------------------

void send_reply(conn_id_t client, std::string* resp, const std::string& msg) {
    if (resp)
        *resp = msg;
    else
        push_to_connection(client, msg);
}

// With g_life held: the active request ends, its deadline is withdrawn from the automatic stop,
// and the collector is joined.
void end_active_request_locked() {
    g_state.active = false;
    g_state.auto_stop = false;
    {
        std::lock_guard<std::mutex> lk(g_cv_mtx);
        g_armed = false;
    }
    g_cv.notify_all();
    g_scan.stop();
}

bool discard_current_locked(const std::string& reason) {
    if (!g_state.active) return false;
    end_active_request_locked();
    g_scan.reset();
    service_state().end_request_discarded(reason);
    return true;
}

// With `need_auto`, only a timed request whose own deadline has passed is claimed. A true result
// has begun a finish; the caller ends it with a FinishScope.
bool claim_stop_and_fetch(bool need_auto, SessionState* snap, std::vector<CountPoint>* pts) {
    const Clock::time_point asked = Clock::now();
    std::lock_guard<std::mutex> life(g_life);
    if (!g_state.active) return false;
    const bool full = g_scan.point_limit_reached();
    if (need_auto && !full && (!g_state.auto_stop || Clock::now() < g_state.deadline)) return false;
    *snap = g_state;
    auto c = config_snapshot();
    if (full) {
        snap->cap = CollectionCap::max_points;
        snap->stop_note = text(Text::note_max_points, {{"max", c->scan.max_points}});
    } else if (need_auto && g_state.time_capped) {
        snap->cap = CollectionCap::max_scan_time;
        snap->stop_note =
            text(Text::note_max_time, {{"max", stream_text(c->scan.max_scan_time_s)}});
    }
    snap->stop_at = asked;
    service_state().note_claimed();
    end_active_request_locked();
    snap->stopped = Clock::now();
    snap->stopped_unix_ms = unix_now_ms();
    snap->reopens_at_stop = lidar_reopen_attempts();
    *pts = g_scan.snapshot();
    snap->losses = g_scan.losses();
    snap->recording = g_scan.take_recording();
    g_scan.reset();
    begin_finish();
    return true;
}

void finish_count(const SessionState& snap, const std::vector<CountPoint>& collected,
                  conn_id_t target, std::string* resp) {
    auto c = config_snapshot();
    const CountParams& box = snap.box;
    bool box_ok = box.l > 0 && box.w > 0 && box.h > 0 && box.maxPerLayer > 0;
    // A recorded task is answered from its recording, so that it can be analysed again exactly.
    const std::vector<CountPoint> cloud =
        box_ok ? task_cloud(collected, snap.recording, *c) : collected;
    TaskInfo in = task_info_of(snap);
    in.points_collected = collected.size();
    TaskOutcome out = run_count_task(cloud, box, *c, in, speed_profile_avg_velocity_mm_s());
    const int total = out.count();
    say(Text::tcp_count_done,
        {{"task_id", snap.task_id}, {"points", cloud.size()}, {"count", total}});
    if (snap.losses.any()) say(losses_console_line("[TCP] ", snap.losses));
    if (!snap.stop_note.empty()) say(Text::tcp_stop_note, {{"note", snap.stop_note}});
    const TaskQuality& q = out.record.quality;
    const std::string quality_line = quality_console_line("[TCP] ", q);
    if (!quality_line.empty()) say(quality_line);
    const std::string reply = reply_with_quality(reply_count_done(total, snap.task_id), q, *c);
    FinishedTask t;
    t.quality_level = q.level;
    t.quality_flags = q.codes();
    t.function = snap.function;
    t.task_id = snap.task_id;
    t.summary = "count " + std::to_string(total);
    t.reply = reply;
    t.points = cloud.size();
    out.record.info.reply = reply;
    out.record.info.analysis_ms = ms_since(snap.stop_at);
    // Its record on disk before the reply, so that `result` after any crash answers what was sent.
    CountFolder folder = open_count_folder(out, snap.recording);
    t.task_dir = folder.path;
    t.task_dir_problem = folder.problem;
    t.stop_to_reply_ms = ms_since(snap.stop_at);
    // Recorded before the reply: a client that asks for the result or the status at once finds it.
    service_state().finish_request(std::move(t));
    send_reply(target, resp, reply);
    save_count_outcome_async(out, std::move(folder));
}

std::string check_summary(const DetectResult& r) {
    if (!r.valid) return "no valid result";
    char buf[96];
    std::snprintf(buf, sizeof buf, "start %.2f%% / end %.2f%%", r.start_fill_pct, r.end_fill_pct);
    return buf;
}

void finish_check(const SessionState& snap, const std::vector<CountPoint>& collected,
                  conn_id_t target, std::string* resp) {
    auto c = config_snapshot();
    TaskDir dir(snap.task_id);
    const std::vector<CountPoint> cloud =
        keep_recording(snap.recording, dir.work_path(), dir.path())
            ? task_cloud(collected, dir.work_path() + "/" + RECORDING_FILE_NAME, *c)
            : collected;
    TaskInfo in = task_info_of(snap);
    in.points_collected = collected.size();
    TaskOutcome out = run_check_task(cloud, *c, in, speed_profile_avg_velocity_mm_s(), dir.path(),
                                     dir.work_path());
    const DetectResult& result = out.detect();
    const TaskQuality& q = out.record.quality;
    const std::string reply = reply_with_quality(reply_detect_done(result, snap.task_id), q, *c);
    out.record.info.reply = reply;
    out.record.info.analysis_ms = ms_since(snap.stop_at);
    write_check_record(dir.work_path(), out);
    // Complete and recorded before the reply: a client that looks at once finds them.
    dir.complete();
    notify_task_outcome(dir.path(), out.record);
    FinishedTask t;
    t.function = snap.function;
    t.task_id = snap.task_id;
    t.summary = check_summary(result);
    t.quality_level = q.level;
    t.quality_flags = q.codes();
    t.reply = reply;
    t.task_dir = finished_task_folder(dir, snap.function, snap.task_id, &t.task_dir_problem);
    t.points = cloud.size();
    t.stop_to_reply_ms = ms_since(snap.stop_at);
    service_state().finish_request(std::move(t));
    send_reply(target, resp, reply);
    say(result.valid ? Text::tcp_check_done_valid : Text::tcp_check_done_invalid,
        {{"task_id", snap.task_id}, {"points", cloud.size()}});
    if (snap.losses.any()) say(losses_console_line("[TCP] ", snap.losses));
    if (!snap.stop_note.empty()) say(Text::tcp_stop_note, {{"note", snap.stop_note}});
    const std::string quality_line = quality_console_line("[TCP] ", q);
    if (!quality_line.empty()) say(quality_line);
}

void finish_and_reply(const SessionState& snap, const std::vector<CountPoint>& pts,
                      conn_id_t target, std::string* resp) {
    if (snap.function == "count")
        finish_count(snap, pts, target, resp);
    else if (snap.function == "check")
        finish_check(snap, pts, target, resp);
}

// A start that cannot run is refused before anything happens; a running request is left alone.
// True when it was refused (and answered).
bool refuse_start(const StartRequest& r, const std::string& msg, conn_id_t client,
                  std::string* resp) {
    if (r.task_id.size() > MAX_TASK_ID_BYTES) {
        // The id is not echoed.
        say_err(
            Text::tcp_task_id_too_long,
            {{"bytes", r.task_id.size()}, {"max", MAX_TASK_ID_BYTES}, {"function", r.function}});
        service_state().note_command(r.function, "refused");
        send_reply(client, resp, reply_task_id_too_long());
        return true;
    }
    if (r.function == "count") {
        // A box that cannot be counted would only give 0.
        const std::string problem = box_problem(msg);
        if (!problem.empty()) {
            say_err(Text::tcp_invalid_box, {{"problem", problem}, {"task_id", r.task_id}});
            send_reply(client, resp, reply_invalid_box(problem, r.function, r.task_id));
            return true;
        }
    }
    return false;
}

// With g_life held: ends a running request and starts the collection of the new one.
bool start_collection_locked(const StartRequest& r) {
    if (discard_current_locked("replaced by a newer start: function " + r.function + ", task_id " +
                               r.task_id))
        say(Text::tcp_restarted_by_new, {{"function", r.function}, {"task_id", r.task_id}});
    g_scan.reset();
    nerio2::nerio2_driver* d = g_driver.load();
    // Before the collector runs, so that the request counts every point it takes.
    service_state().begin_request(r.function, r.task_id, r.scan_time);
    g_scan.set_point_limit_callback(wake_for_point_limit);
    const bool started = d && g_scan.start(*d);
    if (!started) service_state().cancel_request();
    return started;
}

// The state of a request that has just started; `http` when it came without a connection.
SessionState started_request_state(const StartRequest& r, conn_id_t client, bool http) {
    SessionState s;
    s.active = true;
    s.function = r.function;
    s.box = r.box;
    s.task_id = r.task_id;
    s.owner = http ? NO_CONN : client;
    s.source = http ? "http" : "tcp";
    s.scan_time = r.scan_time;
    s.started = Clock::now();
    s.started_unix_ms = unix_now_ms();
    s.reopens_at_start = lidar_reopen_attempts();
    if (r.scan_time > 0) {
        s.auto_stop = true;
        s.deadline = Clock::now() + std::chrono::milliseconds(scan_time_ms(r.scan_time));
    }
    // No request collects for longer than the cap, timed or not.
    const double cap_s = config_snapshot()->scan.max_scan_time_s;
    if (!(r.scan_time > 0) || r.scan_time > cap_s) {
        s.auto_stop = true;
        s.time_capped = true;
        s.deadline = Clock::now() + std::chrono::milliseconds(scan_time_ms(cap_s));
    }
    return s;
}

// With g_life held: makes `s` the active request and hands its deadline to the automatic stop.
void activate_request_locked(const SessionState& s) {
    g_state = s;
    if (s.auto_stop) {
        std::lock_guard<std::mutex> lk(g_cv_mtx);
        g_armed = true;
        g_deadline = s.deadline;
    }
    g_cv.notify_all();
}

void handle_scan_start(const std::string& msg, conn_id_t client, std::string* resp) {
    StartRequest r = parse_start_request(msg);
    if (refuse_start(r, msg, client, resp)) return;
    std::string reply = reply_scan_start(r.function, r.task_id, r.scan_time);
    bool started = false;
    // A timed request can end (and push its result) right after the lock is released; the
    // owner must see "scan start" first.
    std::unique_ptr<ConnectionSendLock> send_lock;
    {
        std::lock_guard<std::mutex> life(g_life);
        if (!resp) send_lock = std::make_unique<ConnectionSendLock>(client);
        if (!g_stopping) started = start_collection_locked(r);
        if (started) activate_request_locked(started_request_state(r, client, resp != nullptr));
    }
    if (started) {
        say(r.scan_time > 0 ? Text::tcp_scan_start_auto : Text::tcp_scan_start_wait,
            {{"function", r.function}, {"task_id", r.task_id}});
    } else {
        service_state().note_command(r.function, "start_failed");
        say_err(Text::tcp_scan_start_failed);
        reply = reply_scan_start_failed();
    }
    if (send_lock)
        send_lock->send(reply);
    else
        send_reply(client, resp, reply);
}

void handle_scan_stop(const std::string& msg, conn_id_t client, std::string* resp) {
    std::string function;
    json_get_string(msg, "function", function);
    SessionState snap;
    std::vector<CountPoint> pts;
    if (!claim_stop_and_fetch(false, &snap, &pts)) {
        service_state().note_command(function, "not_running");
        send_reply(client, resp, reply_scan_not_running(function));
        return;
    }
    FinishScope finishing;
    say(Text::tcp_stop_received, {{"function", snap.function}, {"task_id", snap.task_id}});
    finish_and_reply(snap, pts, client, resp);
}

void handle_config(const std::string&, conn_id_t client, std::string* resp) {
    say(Text::tcp_config_received);
    if (!reload_config("./config/config")) {
        // The warning is out; the running configuration stays in force.
        service_state().note_command("config", "failed");
        send_reply(client, resp, reply_config_reload_failed());
        return;
    }
    service_state().note_config_loaded("./config/config");
    service_state().note_command("config", "ok");
    auto c = config_snapshot();
    reload_speed_profile(*c);
    say(Text::tcp_config_reloaded, {{"collect", c->scan.collect_duration_s},
                                    {"speed_type", c->scan.z_speed_type},
                                    {"speed", stream_text(c->scan.z_speed)},
                                    {"interp", c->count.z_interpolate_mode},
                                    {"retain", c->log.retain_days},
                                    {"port", c->server.port}});
    const auto& sc = c->filter.sparse_cut;
    say(Text::tcp_config_reloaded_count,
        {{"base", stream_text(c->count.base_tolerance)},
         {"per_level", stream_text(c->count.per_level_tolerance)},
         {"floor", stream_text(c->count.floor_height)},
         {"sparse", text(sc.enable ? Text::word_on : Text::word_off)},
         {"radius", stream_text(sc.x_radius)},
         {"circle", sc.circle_min},
         {"run", sc.run_min},
         {"tail", text(c->filter.tail_cut.enable ? Text::word_on : Text::word_off)}});
    send_reply(client, resp, reply_config_reloaded());
}

// status, result and version: answered from a copy of the service state, never under a request
// lock, and without a console line (clients poll them).
void handle_info(const std::string& msg, conn_id_t client, std::string* resp) {
    const CommandKind kind = classify_command(msg);
    if (kind == CommandKind::version) {
        send_reply(client, resp, reply_version());
        return;
    }
    const ServiceSnapshot snap = service_state().snapshot();
    if (kind == CommandKind::status) {
        send_reply(client, resp, reply_status(snap));
        return;
    }
    std::string task_id;
    json_get_string(msg, "task_id", task_id);
    bool limited = false;
    if (auto state = reply_result_state(task_id, snap)) {
        send_reply(client, resp, *state);
        return;
    }
    const auto found = find_task_result(task_id, snap, "data", limited);
    send_reply(client, resp,
               limited ? reply_result_search_limited(task_id) : reply_result(task_id, found));
}

void handle_configure_speed(const std::string& msg, conn_id_t client, std::string* resp) {
    auto c = config_snapshot();
    double scan_time = 0;
    json_get_number(msg, "scanTime", scan_time);
    double seconds = calibration_seconds(scan_time, c->scan.collect_duration_s);
    say(Text::tcp_speed_received, {{"seconds", stream_text(seconds)}});
    int rows = -1;
    std::string err;
    {
        std::lock_guard<std::mutex> life(g_life);
        nerio2::nerio2_driver* d = g_driver.load();
        if (g_stopping) {
            err = text(Text::srv_stopping_reason);
        } else {
            if (discard_current_locked("ended by a speed calibration (ConfigureSpeed)"))
                say(Text::tcp_speed_interrupted);
            if (d)
                rows = collect_speed_profile(*d, seconds, err, *c, &g_stopping);
            else
                err = text(Text::srv_no_lidar_reason);
        }
    }
    if (rows < 0) {
        service_state().note_command("ConfigureSpeed", "failed");
        say_err(Text::tcp_speed_failed, {{"error", err}});
        send_reply(client, resp, reply_configure_speed_failed());
        return;
    }
    service_state().note_command("ConfigureSpeed", "ok");
    reload_speed_profile(*c);
    say(Text::tcp_speed_done, {{"rows", rows}, {"seconds", stream_text(seconds)}});
    send_reply(client, resp, reply_configure_speed_done(rows, seconds));
}

void auto_stop_loop() {
    std::unique_lock<std::mutex> lk(g_cv_mtx);
    for (;;) {
        if (g_auto_quit) return;
        if (!g_armed) {
            g_cv.wait(lk);
            continue;
        }
        Clock::time_point d = g_deadline;
        g_cv.wait_until(lk, d);
        if (g_auto_quit) return;
        // Woken early, or the deadline was cleared or replaced meanwhile: look again.
        if (Clock::now() < d || !g_armed || g_deadline != d) continue;
        g_armed = false;
        lk.unlock();
        SessionState snap;
        std::vector<CountPoint> pts;
        if (claim_stop_and_fetch(true, &snap, &pts)) {
            FinishScope finishing;
            if (snap.stop_note.empty())
                say(Text::tcp_auto_stopped,
                    {{"function", snap.function}, {"task_id", snap.task_id}});
            else
                say(Text::tcp_noted_stop, {{"note", snap.stop_note},
                                           {"function", snap.function},
                                           {"task_id", snap.task_id}});
            std::string text;
            finish_and_reply(snap, pts, NO_CONN, &text);
            if (snap.owner == NO_CONN)
                say(Text::http_auto_no_push, {{"reply", text}});
            else if (!push_to_connection(snap.owner, text))
                say(Text::tcp_auto_owner_gone, {{"reply", text}});
        }
        lk.lock();
    }
}

// One connection's part of the pending budget: what it holds beyond its free allowance.
class BudgetShare {
  public:
    BudgetShare() = default;
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare() { pending_budget().give(charged_); }
    // Adjusts the share to `held` bytes; false when the budget cannot take the growth.
    bool hold(size_t held) {
        const size_t want = held > PENDING_FREE_BYTES ? held - PENDING_FREE_BYTES : 0;
        if (want > charged_) {
            if (!pending_budget().take(want - charged_)) return false;
        } else {
            pending_budget().give(charged_ - want);
        }
        charged_ = want;
        return true;
    }

  private:
    size_t charged_ = 0;
};

void serve_tcp_connection(conn_id_t id, platform::socket_t s) {
    platform::set_send_timeout(s, TCP_SEND_TIMEOUT_MS);
    platform::set_keepalive(s, TCP_KEEPALIVE_IDLE_MS, TCP_KEEPALIVE_INTERVAL_MS,
                            TCP_KEEPALIVE_PROBES);
    BudgetShare share;
    CommandFramer framer;
    // The budget is charged with the storage the framer reserves, before it takes it.
    framer.set_reserve_check([&share](size_t bytes) { return share.hold(bytes); });
    char buf[TCP_RECV_CHUNK + 1];
    for (;;) {
        long n = platform::recv_bytes(s, buf, TCP_RECV_CHUNK);
        if (n <= 0) return;
        if (!framer.feed(buf, static_cast<size_t>(n),
                         [id](const std::string& m) { dispatch(m, id, nullptr); })) {
            say_limited(g_budget_line,
                        text(Text::tcp_budget_full, {{"mib", pending_budget().limit() >> 20}}),
                        "[TCP]");
            return;
        }
        if (framer.pending() >= TCP_MAX_PENDING_BYTES) {
            say(Text::tcp_no_frame_end);
            return;
        }
    }
}

void guarded(const char* tag, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        say_err(Text::err_handler_exception_what, {{"tag", tag}, {"what", e.what()}});
    } catch (...) {
        say_err(Text::err_handler_exception, {{"tag", tag}});
    }
}

void serve_http_connection(platform::socket_t c);

// The end of a connection thread (or of one that could not start): its socket closes and an
// orderly stop waiting for the connection threads is told.
void end_connection(bool http, conn_id_t id) {
    close_connection(id);
    --g_open_conns[http];
    std::lock_guard<std::mutex> lk(g_conn_mtx);
    --g_conn_threads;
    g_conn_cv.notify_all();
}

// Starts the thread of an accepted connection; the socket is registered before the thread runs so
// that an orderly stop reaches it.
void spawn_connection(bool http, platform::socket_t s) {
    conn_id_t id = register_connection(s);
    {
        std::lock_guard<std::mutex> lk(g_conn_mtx);
        ++g_conn_threads;
    }
    ++g_open_conns[http];
    auto body = [http, id, s]() {
        guarded(http ? "[HTTP]" : "[TCP]", [&]() {
            if (http)
                serve_http_connection(s);
            else
                serve_tcp_connection(id, s);
        });
        end_connection(http, id);
    };
    try {
        std::thread(body).detach();
    } catch (const std::exception&) {
        say_err(http ? Text::err_http_conn_thread : Text::err_tcp_conn_thread);
        end_connection(http, id);
    }
}

// Makes a blocked accept return: shut the socket down, and connect to it where shutting a
// listening socket down does not wake the accept.
void wake_listener(platform::socket_t ls, uint32_t ip, uint16_t port) {
    platform::shutdown_socket(ls);
    platform::Socket s(platform::tcp_socket());
    if (!s.valid()) return;
    platform::set_nonblocking(s.get(), true);
    if (!platform::connect_start(s.get(), {ip != 0 ? ip : platform::LOOPBACK_IP, port}))
        platform::wait_connected(s.get(), 200);
}

void shutdown_server(const char* tag) {
    say(Text::srv_stopping, {{"tag", tag}});
    shutdown_all_connections();
    {
        std::lock_guard<std::mutex> lk(g_cv_mtx);
        g_auto_quit = true;
    }
    g_cv.notify_all();
    {
        std::lock_guard<std::mutex> life(g_life);
        std::string function = g_state.function, task_id = g_state.task_id;
        if (discard_current_locked("the service stopped"))
            say(Text::srv_stop_discards,
                {{"tag", tag}, {"function", function}, {"task_id", task_id}});
    }
    {
        std::unique_lock<std::mutex> lk(g_conn_mtx);
        g_conn_cv.wait(lk, [] { return g_conn_threads == 0; });
    }
    {
        std::unique_lock<std::mutex> lk(g_finish_mtx);
        g_finish_cv.wait(lk, [] { return g_finishes == 0; });
    }
    wait_count_writers();
    say(Text::srv_stopped, {{"tag", tag}});
}

}  // namespace

// ---- Module entry points ------------------------------------------------------------------------

void set_server_driver(nerio2::nerio2_driver* driver) {
    g_driver.store(driver);
}

bool dispatch(const std::string& raw, conn_id_t client, std::string* resp) {
    std::string msg = json_trim(raw);
    switch (classify_command(msg)) {
        case CommandKind::none:
            return false;
        case CommandKind::config:
            handle_config(msg, client, resp);
            return true;
        case CommandKind::configure_speed:
            handle_configure_speed(msg, client, resp);
            return true;
        case CommandKind::scan_stop:
            handle_scan_stop(msg, client, resp);
            return true;
        case CommandKind::scan_start:
            handle_scan_start(msg, client, resp);
            return true;
        case CommandKind::status:
        case CommandKind::result:
        case CommandKind::version:
            handle_info(msg, client, resp);
            return true;
    }
    return false;
}

void handle_client(platform::socket_t s) {
    conn_id_t id = register_connection(s);
    guarded("[TCP]", [&]() { serve_tcp_connection(id, s); });
    close_connection(id);
}

void handle_http_client(platform::socket_t c) {
    conn_id_t id = register_connection(c);
    guarded("[HTTP]", [&]() { serve_http_connection(c); });
    close_connection(id);
}

namespace {

// The listening socket of a server loop and the address it serves.
struct Listener {
    platform::Socket sock;
    uint32_t ip = 0;
    uint16_t port = 0;
};

// Who may connect, and how many connections of the server's kind may be open at once.
struct AcceptPolicy {
    std::vector<AllowRule> allow;
    int max_conns = 0;
};

// False, after the console message, when the socket cannot be created, bound or set listening.
bool open_listener(bool http, Listener& l) {
    l.sock = platform::Socket(platform::tcp_socket());
    if (!l.sock.valid()) {
        say_err(http ? Text::err_http_socket : Text::err_tcp_socket);
        return false;
    }
    // A restart right after served exchanges must not wait for their TIME_WAIT (on Windows this
    // asks for exclusive use of the port instead).
    platform::set_reuse_addr(l.sock.get());
    // Validated by the configuration loader; anything else means every interface.
    if (!platform::parse_ipv4(cfg.server.bind, l.ip)) l.ip = 0;
    if (!platform::bind_socket(l.sock.get(), {l.ip, l.port})) {
        say_err(http ? Text::err_http_bind : Text::err_tcp_bind, {{"port", l.port}});
        return false;
    }
    if (!platform::listen_socket(l.sock.get(), platform::listen_backlog_max())) {
        say_err(http ? Text::err_http_listen : Text::err_tcp_listen);
        return false;
    }
    return true;
}

// The configured client rules; named on the console when there are any.
std::vector<AllowRule> allowed_clients(const char* tag) {
    std::vector<AllowRule> allow;
    for (const auto& a : cfg.server.allow) {
        AllowRule r;
        if (parse_allow_rule(a, r)) allow.push_back(r);
    }
    if (!allow.empty()) {
        std::string list;
        for (const auto& a : cfg.server.allow) list += (list.empty() ? "" : ", ") + a;
        say(Text::srv_allow_list, {{"tag", tag}, {"list", list}});
    }
    return allow;
}

// False when a server loop runs already.
bool register_server(const char* tag, const Listener& l) {
    std::lock_guard<std::mutex> lk(g_srv_mtx);
    if (g_server_running) {
        say_err(Text::err_srv_running, {{"tag", tag}});
        return false;
    }
    g_server_running = true;
    g_stopping = false;
    g_listen_sock = l.sock.get();
    g_listen_port = l.port;
    g_listen_ip = l.ip;
    return true;
}

// False when the thread cannot be created; the server is then no longer registered.
bool start_auto_stop(const char* tag, std::thread& th) {
    {
        std::lock_guard<std::mutex> lk(g_cv_mtx);
        g_auto_quit = false;
    }
    try {
        th = std::thread(auto_stop_loop);
    } catch (const std::exception&) {
        say_err(Text::err_srv_auto_stop_thread, {{"tag", tag}});
        std::lock_guard<std::mutex> lk(g_srv_mtx);
        g_server_running = false;
        g_listen_sock = platform::INVALID_SOCK;
        return false;
    }
    return true;
}

// Each server run starts with fresh flood lines and the configured pending budget.
void reset_flood_limits() {
    for (LimitedLine* l : {&g_full_line, &g_budget_line, &g_refused_line}) {
        std::lock_guard<std::mutex> lk(l->mtx);
        l->lim = LineRateLimit{std::chrono::milliseconds(SERVER_LINE_INTERVAL_MS)};
    }
    pending_budget().set_limit(static_cast<size_t>(cfg.server.max_pending_mib) << 20);
}

void note_accept_failure(const char* tag, LineRateLimit& lines) {
    uint64_t left_out = 0;
    if (lines.allow(Clock::now(), left_out)) {
        if (left_out > 0) say(Text::srv_accept_left_out, {{"tag", tag}, {"n", left_out}});
        say(Text::srv_accept_failed, {{"tag", tag}});
    }
    // A persistent failure (no free handles) must not spin a core and flood the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void refuse_connection(platform::socket_t c, LimitedLine& line, const std::string& text,
                       const char* tag) {
    platform::close_socket(c);
    say_limited(line, text, tag);
}

// Closes a connection the policy refuses; true when it may be served.
bool admit_connection(bool http, const char* tag, platform::socket_t c,
                      const platform::Endpoint& peer, const AcceptPolicy& policy) {
    if (!client_allowed(policy.allow, peer.ip)) {
        refuse_connection(c, g_refused_line,
                          text(Text::srv_refused_client,
                               {{"tag", tag}, {"address", platform::format_ipv4(peer.ip)}}),
                          tag);
        return false;
    }
    if (g_open_conns[http] >= policy.max_conns) {
        refuse_connection(
            c, g_full_line,
            text(Text::srv_connections_full, {{"tag", tag}, {"max", policy.max_conns}}), tag);
        return false;
    }
    return true;
}

// Serves accepted connections until an orderly stop wakes the accept.
void accept_until_stopped(bool http, const char* tag, platform::socket_t ls,
                          const AcceptPolicy& policy) {
    LineRateLimit accept_lines{std::chrono::milliseconds(SERVER_LINE_INTERVAL_MS)};
    for (;;) {
        platform::Endpoint peer;
        platform::socket_t c = platform::accept_socket(ls, &peer);
        if (g_stopping) {
            if (c != platform::INVALID_SOCK) platform::close_socket(c);
            return;
        }
        if (c == platform::INVALID_SOCK) {
            note_accept_failure(tag, accept_lines);
            continue;
        }
        if (admit_connection(http, tag, c, peer, policy)) spawn_connection(http, c);
    }
}

// After the accept loop: closes the port, then stops in order.
void stop_serving(const char* tag, Listener& l, std::thread& auto_stop) {
    {
        std::lock_guard<std::mutex> lk(g_srv_mtx);
        g_listen_sock = platform::INVALID_SOCK;
    }
    l.sock.reset();
    shutdown_server(tag);
    auto_stop.join();
    std::lock_guard<std::mutex> lk(g_srv_mtx);
    g_server_running = false;
}

// False when the listening socket could not be set up.
bool run_server_loop(bool http, uint16_t port) {
    const char* tag = http ? "[HTTP]" : "[TCP]";
    Listener l;
    l.port = port;
    if (!open_listener(http, l)) return false;
    if (l.ip != 0)
        say(Text::srv_listen_address, {{"tag", tag}, {"address", platform::format_ipv4(l.ip)}});
    AcceptPolicy policy;
    policy.allow = allowed_clients(tag);
    if (l.port == 0) {
        // The system picked the port; the line above showed 0.
        platform::Endpoint bound;
        if (platform::local_endpoint(l.sock.get(), bound)) l.port = bound.port;
        say(Text::srv_listen_port_actual, {{"tag", tag}, {"port", l.port}});
    }
    if (!register_server(tag, l)) return false;
    std::thread auto_stop;
    if (!start_auto_stop(tag, auto_stop)) return false;
    say(http ? Text::http_ready : Text::tcp_ready);
    if (g_listening_hook) g_listening_hook();
    policy.max_conns = cfg.server.max_connections;
    reset_flood_limits();
    accept_until_stopped(http, tag, l.sock.get(), policy);
    stop_serving(tag, l, auto_stop);
    return true;
}

}  // namespace

bool run_tcp_server(nerio2::nerio2_driver& driver) {
    set_server_driver(&driver);
    uint16_t port = cfg.server.port;
    say(Text::tcp_mode_banner);
    say(Text::tcp_listen_port, {{"port", port}});
    return run_server_loop(false, port);
}

uint16_t server_listen_port() {
    std::lock_guard<std::mutex> lk(g_srv_mtx);
    return g_server_running ? g_listen_port : 0;
}

void set_server_listening_hook(std::function<void()> fn) {
    g_listening_hook = std::move(fn);
}

bool request_server_stop() {
    std::lock_guard<std::mutex> lk(g_srv_mtx);
    if (!g_server_running) return false;
    if (!g_stopping.exchange(true) && g_listen_sock != platform::INVALID_SOCK)
        wake_listener(g_listen_sock, g_listen_ip, g_listen_port);
    return true;
}

// The HTTP exchange lives here because it runs inside the connection machinery above.
namespace {

void serve_http_connection(platform::socket_t c) {
    platform::set_recv_timeout(c, HTTP_RECV_TIMEOUT_MS);
    platform::set_send_timeout(c, HTTP_RECV_TIMEOUT_MS);
    platform::set_keepalive(c, TCP_KEEPALIVE_IDLE_MS, TCP_KEEPALIVE_INTERVAL_MS,
                            TCP_KEEPALIVE_PROBES);
    // Head and body together must arrive within the total deadline, however they are paced.
    const auto deadline = Clock::now() + std::chrono::milliseconds(HTTP_TOTAL_DEADLINE_MS);
    const RecvFn rf = recv_before(c, deadline, HTTP_RECV_TIMEOUT_MS);
    std::string head, rest;
    if (!http_read_head(rf, head, rest)) return;
    std::string method, path;
    http_request_line(head, method, path);
    if (method != "POST") {
        http_send_response(c, 405, "Method Not Allowed", HTTP_BODY_405);
        return;
    }
    long cl = http_find_content_length(head);
    if (cl < 0 || cl > HTTP_MAX_BODY) {
        http_send_response(c, 411, "Length Required", HTTP_BODY_411);
        return;
    }
    // The body's room is taken from the pending budget before it is read.
    BudgetShare share;
    if (!share.hold(static_cast<size_t>(cl))) {
        say_limited(
            g_budget_line,
            text(Text::http_budget_full, {{"mib", pending_budget().limit() >> 20}, {"length", cl}}),
            "[HTTP]");
        return;
    }
    std::string body;
    if (!http_read_body(rf, std::move(rest), cl, body)) return;
    if (body.size() < static_cast<size_t>(cl)) {
        // The peer stopped before the length it announced: a command cut short could run with
        // other values than were sent ("scanTime":8 for 80), so nothing runs.
        say(http_short_body_line(path, cl, body.size()));
        http_send_response(c, 400, "Bad Request", http_body_short(cl, body.size()));
        return;
    }
    std::string msg = json_trim(body);
    say(http_log_line(path, cl, msg));
    std::string reply;
    if (dispatch(msg, NO_CONN, &reply))
        http_send_response(c, 200, "OK", reply);
    else
        http_send_response(c, 400, "Bad Request", HTTP_BODY_400);
}

}  // namespace

bool run_http_server(nerio2::nerio2_driver& driver) {
    set_server_driver(&driver);
    uint16_t port = cfg.server.port;
    say(Text::http_mode_banner);
    say(Text::http_listen_port, {{"port", port}});
    return run_server_loop(true, port);
}
