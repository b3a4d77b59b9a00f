// The count and check finishes of a claimed request: analysis, task record, reply, files. They
// run on the claiming thread outside every request lock.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "config.h"
#include "console.h"
#include "io_utils.h"
#include "lidar_utils.h"
#include "quality.h"
#include "recording_cloud.h"
#include "server_internal.h"
#include "service_state.h"
#include "task_result.h"
#include "task_runner.h"

namespace srv {

namespace {

// The task record's request fields of a finished request.
TaskInfo task_info_of(const SessionState& snap) {
    // Copies what the session snapshot knows; points_collected, reply and analysis_ms are filled
    // in by the two finishes, which learn them later.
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
    // The difference of two counter readings: 5 at stop and 3 at start give 2 reconnects during
    // this request.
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

std::string check_summary(const DetectResult& r) {
    // An invalid result returns here, so its fill percentages do not reach the summary.
    if (!r.valid) return "no valid result";
    char buf[96];
    std::snprintf(buf, sizeof buf, "start %.2f%% / end %.2f%%", r.start_fill_pct, r.end_fill_pct);
    return buf;
}

}  // namespace

// Builds the reply text once and puts that same string in the task record, the finished-task entry
// and the answer to the client. The order matters: reply and analysis_ms go into the record before
// the folder is opened with it, and the save at the end is started only after the reply has been
// sent.
void finish_count(const SessionState& snap, const std::vector<CountPoint>& collected,
                  conn_id_t target, std::string* resp) {
    // The steps below share this one snapshot, so replay, analysis and reply work from the same
    // settings.
    auto c = config_snapshot();
    const CountParams& box = snap.box;
    // A box with a zero or negative size or maxPerLayer skips the replay; the analysis still runs,
    // on the collected points.
    bool box_ok = box.l > 0 && box.w > 0 && box.h > 0 && box.maxPerLayer > 0;
    // A recorded task is answered from its recording, so that it can be analysed again exactly.
    const std::vector<CountPoint> cloud =
        box_ok ? task_cloud(collected, snap.recording, *c) : collected;
    TaskInfo in = task_info_of(snap);
    // The live cloud's size, which can differ from cloud.size() when the recording was replayed.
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
    // Counted from the stop, so it includes the replay; stop_to_reply_ms is taken later and also
    // covers opening the folder.
    out.record.info.analysis_ms = ms_since(snap.stop_at);
    // Its record on disk before the reply, so that `result` after any crash answers what was sent.
    CountFolder folder = open_count_folder(out, snap.recording);
    // Copied here because `folder` is moved away in the last statement.
    t.task_dir = folder.path;
    t.task_dir_problem = folder.problem;
    t.stop_to_reply_ms = ms_since(snap.stop_at);
    // Recorded before the reply: a client that asks for the result or the status at once finds it.
    service_state().finish_request(std::move(t));
    send_reply(target, resp, reply);
    save_count_outcome_async(out, std::move(folder));
}

// Unlike the count, the record is written and the folder completed before the reply goes out. The
// analysis and write_check_record both use the work folder, so dir.complete() has to follow them,
// and the record needs its reply and timing set before it is written.
void finish_check(const SessionState& snap, const std::vector<CountPoint>& collected,
                  conn_id_t target, std::string* resp) {
    auto c = config_snapshot();
    TaskDir dir(snap.task_id);
    // The replay reads the recording from the work folder, so keep_recording has to run first;
    // when it returns false the collected points are used.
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
    // Takes a pointer to t.task_dir_problem, so it has to run before `t` is moved into
    // finish_request.
    t.task_dir = finished_task_folder(dir, snap.function, snap.task_id, &t.task_dir_problem);
    t.points = cloud.size();
    t.stop_to_reply_ms = ms_since(snap.stop_at);
    service_state().finish_request(std::move(t));
    send_reply(target, resp, reply);
    // Validity picks only the console text here; the reply has been sent either way.
    say(result.valid ? Text::tcp_check_done_valid : Text::tcp_check_done_invalid,
        {{"task_id", snap.task_id}, {"points", cloud.size()}});
    if (snap.losses.any()) say(losses_console_line("[TCP] ", snap.losses));
    if (!snap.stop_note.empty()) say(Text::tcp_stop_note, {{"note", snap.stop_note}});
    const std::string quality_line = quality_console_line("[TCP] ", q);
    if (!quality_line.empty()) say(quality_line);
}

// Runs the finish that matches the request's function; for a string other than these two it does
// nothing and sends no reply.
void finish_and_reply(const SessionState& snap, const std::vector<CountPoint>& pts,
                      conn_id_t target, std::string* resp) {
    if (snap.function == "count")
        finish_count(snap, pts, target, resp);
    else if (snap.function == "check")
        finish_check(snap, pts, target, resp);
}

}  // namespace srv
