/*
 * Turns a collected point cloud into a task outcome and gets its files and notices out. A count is
 * filtered, gap-filled, counted and graded purely in memory; its folder is then opened with an
 * early record, and the evidence follows through a separate writer. A check writes its slice
 * evidence while it runs, and its record is written by a later call, once the caller has added the
 * reply. The count writer here tells the registered listeners itself, whereas the check functions
 * leave that to their caller. The listener table is the only state shared between threads, and its
 * mutex guards it.
 */
#include "task_runner.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "console.h"
#include "count.h"
#include "detect.h"
#include "lidar_utils.h"
#include "platform/fs.h"
#include "quality.h"
#include "service_state.h"
#include "session_losses.h"

namespace {

// Ids start at 1 and only grow, so a removed listener's id is not handed out again. The shared
// pointers let a notification keep a listener alive while another thread erases it from the map.
struct ListenerTable {
    std::mutex m;
    uint64_t next = 1;
    std::map<uint64_t, std::shared_ptr<const TaskOutcomeListener>> listeners;
};

// Never destroyed: a detached count writer may notify while the process runs its static
// destructors.
ListenerTable& listeners() {
    static ListenerTable* t = new ListenerTable;
    return *t;
}

// Appends `line` to `dir`/log.txt when that file exists; false when it could not.
bool append_log_line(const std::string& dir, const std::string& line) {
    const std::string path = dir + "/log.txt";
    std::error_code ec;
    // A missing log.txt counts as success, so appending never creates one. The error code overload
    // keeps a failed lookup from throwing; it too is treated as no file.
    if (!std::filesystem::is_regular_file(platform::u8path(path), ec)) return true;
    std::ofstream f(platform::u8path(path), std::ios::binary | std::ios::app);
    if (!f) return false;
    f.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Closed before the test because buffered bytes may reach the file only now, and a failure
    // then would otherwise go unnoticed.
    f.close();
    return !f.fail();
}

}  // namespace

TaskOutcome run_count_task(const std::vector<CountPoint>& cloud, const CountParams& box,
                           const AppConfig& c, const TaskInfo& info, double profile_speed_mm_s) {
    TaskOutcome o;
    TaskRecord& rec = o.record;
    rec.info = info;
    rec.info.function = "count";
    rec.info.box = box;
    rec.config = c;
    rec.profile_speed_mm_s = profile_speed_mm_s;
    const bool box_ok = box.l > 0 && box.w > 0 && box.h > 0 && box.maxPerLayer > 0;
    o.analysed = !cloud.empty() && box_ok;
    if (o.analysed) {
        // The filter and the gap fill change their cloud in place, so they get a copy; the quality
        // step below still needs the cloud as measured.
        o.cloud = cloud;
        sparse_density_filter(o.cloud, c);
        // Taken between the two steps so that synthetic points stay out of it: if 1000 points
        // shrink to 940 and the gap fill adds 25, this is 940 and points_added is 25.
        rec.info.points_kept = o.cloud.size();
        // A negative return is raised to 0 first, since the cast to an unsigned size would turn -1
        // into a huge number.
        rec.info.points_added =
            static_cast<size_t>(std::max(0, z_gap_interpolate(o.cloud, c, profile_speed_mm_s)));
        rec.count = calc_item_count(o.cloud, box, &o.layer_detail, &o.layer_img, &o.layer_img_w,
                                    &o.layer_img_h, &o.level, &o.area, c, &rec.count_trace);
    }
    // Runs for an unanalysed count too, with an empty counted cloud and a count of 0. The input
    // holds pointers into `cloud` and `o`, so it must not outlive this call.
    CountQualityInput q;
    q.measured = &cloud;
    q.counted = &o.cloud;
    q.measured_in_counted = rec.info.points_kept;
    q.box = box;
    q.count = rec.count;
    q.trace = &rec.count_trace;
    q.info = &rec.info;
    q.profile_speed_mm_s = profile_speed_mm_s;
    rec.quality = count_quality(q, c);
    return o;
}

CountFolder open_count_folder(const TaskOutcome& o, const std::string& recording) {
    CountFolder f;
    const TaskInfo& in = o.record.info;
    f.dir = std::make_unique<TaskDir>(in.box.task_id);
    TaskDir& d = *f.dir;
    if (!d.created()) {
        // With no folder to move it into, the recording is dropped. The call below serves only for
        // its warning and problem text, as f.path is already empty.
        drop_recording(recording);
        finished_task_folder(d, in.function, in.task_id, &f.problem);
        return f;
    }
    // Kept first, so that the task record lists it.
    keep_recording(recording, d.work_path(), d.path());
    // A copy, so that the pending mark and the early file list stay out of the outcome that the
    // evidence writer uses later.
    TaskRecord first = o.record;
    first.evidence_pending = true;
    if (!write_task_result_json(d.work_path(), first)) {
        // The writer tries again once the evidence is there, and names the folder then.
        f.problem = "task record could not be written";
        say(Text::warn_task_record_early,
            {{"path", d.path()}, {"function", in.function}, {"task_id", in.task_id}});
        // Leaves before complete(), so the folder does not get its final name here and f.path
        // stays empty: the reply cannot name a folder without a record.
        return f;
    }
    d.complete();
    f.path = finished_task_folder(d, in.function, in.task_id, &f.problem);
    return f;
}

void save_count_outcome_async(const TaskOutcome& o, const std::string& recording) {
    save_count_outcome_async(o, open_count_folder(o, recording));
}

void write_count_outcome_into(const std::string& dir, TaskOutcome& o) {
    write_count_files_into(dir, o.cloud, o.layer_img, o.layer_img_w, o.layer_img_h,
                           o.record.info.box, o.layer_detail, o.record.count, o.level, o.area,
                           o.record.config, &o.record);
    o.dir = dir;
    notify_task_outcome(dir, o.record);
}

TaskOutcome run_check_task(const std::vector<CountPoint>& cloud, const AppConfig& c,
                           const TaskInfo& info, double profile_speed_mm_s,
                           const std::string& out_dir, const std::string& file_dir) {
    TaskOutcome o;
    TaskRecord& rec = o.record;
    rec.info = info;
    rec.info.function = "check";
    rec.info.points_kept = cloud.size();
    rec.config = c;
    rec.profile_speed_mm_s = profile_speed_mm_s;
    o.analysed = true;
    detect_analyze_slices(cloud, out_dir, &rec.detect, c, &rec.detect_trace, file_dir);
    // The stop note is tried only after the losses went in, and either failure gives the same
    // single error line. Writing goes to file_dir, while the message names out_dir.
    if (c.log.enable && info.has_losses &&
        (!append_losses_to_log(file_dir, info.losses) ||
         !append_stop_note_to_log(file_dir, info.stop_note)))
        say_err(Text::err_task_log_failed, {{"path", out_dir + "/log.txt"}});
    // Must follow the slice analysis, which fills the trace and the result that are judged here.
    rec.quality =
        check_quality(cloud, rec.detect_trace, rec.detect, rec.info, c, profile_speed_mm_s);
    if (c.log.enable && !append_log_line(file_dir, quality_log_line(rec.quality)))
        say_err(Text::err_task_log_failed, {{"path", out_dir + "/log.txt"}});
    o.dir = out_dir;
    return o;
}

bool write_check_record(const std::string& file_dir, TaskOutcome& o) {
    return write_task_record(file_dir, o.record);
}

std::string finished_task_folder(const TaskDir& d, const std::string& function,
                                 const std::string& task_id, std::string* problem) {
    if (d.completed()) return d.path();
    if (d.created()) {
        if (problem) *problem = "task folder could not be completed";
        say(Text::warn_task_dir_not_completed,
            {{"path", d.work_path()}, {"function", function}, {"task_id", task_id}});
    } else {
        if (problem) *problem = TASK_DIR_NOT_CREATED;
        say(Text::warn_task_dir_not_created, {{"function", function}, {"task_id", task_id}});
    }
    return "";
}

std::string reply_with_quality(const std::string& reply, const TaskQuality& q, const AppConfig& c) {
    if (!c.server.reply_quality || !q.assessed || reply.size() < 2 || reply.back() != '}')
        return reply;
    // Drops the closing brace, adds the fields and closes again: {"count":3} keeps its first 10
    // characters. No comma is inserted here, so the fields text has to bring its own.
    return reply.substr(0, reply.size() - 1) + quality_reply_fields(q) + "}";
}

uint64_t add_task_outcome_listener(TaskOutcomeListener l) {
    ListenerTable& t = listeners();
    std::lock_guard<std::mutex> lk(t.m);
    const uint64_t id = t.next++;
    t.listeners.emplace(id, std::make_shared<const TaskOutcomeListener>(std::move(l)));
    return id;
}

// An unknown id is ignored. A notification that has already copied the list may still call the
// listener after this returns, so whatever it captured must stay valid that long.
void remove_task_outcome_listener(uint64_t id) {
    ListenerTable& t = listeners();
    std::lock_guard<std::mutex> lk(t.m);
    t.listeners.erase(id);
}

void notify_task_outcome(const std::string& dir, const TaskRecord& record) {
    std::vector<std::shared_ptr<const TaskOutcomeListener>> now;
    {
        ListenerTable& t = listeners();
        std::lock_guard<std::mutex> lk(t.m);
        // The map is ordered by id, so listeners are called in the order they were registered.
        for (const auto& [id, l] : t.listeners) now.push_back(l);
    }
    // Called outside the lock, so that a listener may add or remove listeners.
    for (const auto& l : now) {
        try {
            (*l)(dir, record);
        } catch (...) {
            // A listener that throws loses only its own notice.
        }
    }
}
