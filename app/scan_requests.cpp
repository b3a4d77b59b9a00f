// The one scan request of the server: start, stop, claim, discard, the automatic stop, the
// speed calibration that displaces a request, and the finishes in progress. The request's state
// lives only here (lock order: g_life, g_cv_mtx, the session's own lock).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "box_check.h"
#include "config.h"
#include "console.h"
#include "json_utils.h"
#include "lidar_utils.h"
#include "server_internal.h"
#include "service_state.h"
#include "task_result.h"

namespace srv {

namespace {

ScanSession g_scan;
std::atomic<nerio2::nerio2_driver*> g_driver{nullptr};
SessionState g_state;
std::mutex g_life;

std::mutex g_cv_mtx;
std::condition_variable g_cv;
bool g_armed = false;
Clock::time_point g_deadline{};
bool g_auto_quit = false;  // the server run is over: the automatic-stop thread ends

// Ends the wait of the automatic-stop thread at once (the collection reached its point cap).
void wake_for_point_limit() {
    {
        std::lock_guard<std::mutex> lk(g_cv_mtx);
        g_armed = true;
        g_deadline = Clock::now();
    }
    g_cv.notify_all();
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
    finishes().begin();
    return true;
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

}  // namespace

FinishTracker& finishes() {
    static FinishTracker t;
    return t;
}

void FinishTracker::begin() {
    std::lock_guard<std::mutex> lk(mtx_);
    ++running_;
}

void FinishTracker::end() {
    std::lock_guard<std::mutex> lk(mtx_);
    --running_;
    cv_.notify_all();
}

void FinishTracker::wait_none() {
    std::unique_lock<std::mutex> lk(mtx_);
    cv_.wait(lk, [this] { return running_ == 0; });
}

void set_driver(nerio2::nerio2_driver* driver) {
    g_driver.store(driver);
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
        if (!server_stopping()) started = start_collection_locked(r);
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
        if (server_stopping()) {
            err = text(Text::srv_stopping_reason);
        } else {
            if (discard_current_locked("ended by a speed calibration (ConfigureSpeed)"))
                say(Text::tcp_speed_interrupted);
            if (d)
                rows = collect_speed_profile(*d, seconds, err, *c, &server_stopping());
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
            else if (!connections().push(snap.owner, text))
                say(Text::tcp_auto_owner_gone, {{"reply", text}});
        }
        lk.lock();
    }
}

void allow_auto_stop() {
    std::lock_guard<std::mutex> lk(g_cv_mtx);
    g_auto_quit = false;
}

void quit_auto_stop() {
    {
        std::lock_guard<std::mutex> lk(g_cv_mtx);
        g_auto_quit = true;
    }
    g_cv.notify_all();
}

void discard_on_service_stop(const char* tag) {
    std::lock_guard<std::mutex> life(g_life);
    std::string function = g_state.function, task_id = g_state.task_id;
    if (discard_current_locked("the service stopped"))
        say(Text::srv_stop_discards, {{"tag", tag}, {"function", function}, {"task_id", task_id}});
}

}  // namespace srv
