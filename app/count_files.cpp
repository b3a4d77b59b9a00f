// Result files of a count, written on a detached thread per count into a folder made before the
// reply.
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "console.h"
#include "count.h"
#include "io_utils.h"
#include "lidar_utils.h"
#include "number_text.h"
#include "platform/fs.h"
#include "service_state.h"
#include "task_report.h"
#include "task_result.h"
#include "task_runner.h"

namespace {

// Writers in flight. Never destroyed: a detached writer may still touch it while the process
// runs its static destructors.
struct WriterRegistry {
    // Guards `running`, which is read and changed only while this is held; `cv` waits on the same
    // mutex.
    std::mutex m;
    std::condition_variable cv;
    // Raised once per save call before its work begins and lowered once when that work ends,
    // whichever thread did it, so 0 means that nothing is being written.
    int running = 0;
};

// The function-local static is set up once even when several threads make the first call together.
// The object is reached through a pointer that is never deleted, so no static destructor ends the
// mutex or the condition variable.
WriterRegistry& registry() {
    static WriterRegistry* r = new WriterRegistry;
    return *r;
}

// Must run on the caller's thread before the writer is launched. If the new thread counted itself,
// wait_count_writers could see 0 between the launch and that first step and return too early.
void writer_started() {
    std::lock_guard<std::mutex> lk(registry().m);
    ++registry().running;
}

// Wakes the waiters on every decrement, not only at 0; the predicate in wait_count_writers sorts
// out the early wake-ups. Each call must pair with one writer_started, or the wait would never end
// or would end too soon.
void writer_finished() {
    WriterRegistry& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    --r.running;
    r.cv.notify_all();
}

// All that a writer needs, held by value or owned, because the detached thread outlives the call
// whose arguments it was built from. Both save functions fill it by position, so a field that is
// added or moved here must be changed in their initializer lists too.
struct CountJob {
    std::vector<CountPoint> points;
    std::vector<uint8_t> top_img;
    int top_w = 0;
    int top_h = 0;
    CountParams params;
    std::string detail;
    int total = 0;
    int top_lv = 0;
    double top_area = 0.0;
    AppConfig cfg;
    std::string recording;               // a taken raw recording to keep beside the files, or ""
    std::unique_ptr<TaskRecord> record;  // result.json and report.html, when set
    // Also selects the route in run_job: when set, the files go into this folder; when null,
    // write_count_files makes a TaskDir itself.
    std::unique_ptr<TaskDir> dir;        // the folder made before the reply, when set
};

// The sides are checked as positive before the casts, since a negative int would turn into a huge
// size_t. The product is taken in size_t because int could overflow: 50000 x 50000 is
// 2,500,000,000, above the 32-bit int limit. A level of 0 means that no layer was counted, so
// there is no picture to save.
bool layer_image_usable(const std::vector<uint8_t>& img, int w, int h, int lv) {
    // A buffer shorter than its stated size would be read past its end by the encoder.
    return lv > 0 && !img.empty() && w > 0 && h > 0 &&
           img.size() >= static_cast<size_t>(w) * static_cast<size_t>(h);
}

// The files into `file_dir`; messages, log.txt and result.json name them under `dir`.
void write_count_files_to(const std::string& dir, const std::string& file_dir,
                          const std::vector<CountPoint>& points,
                          const std::vector<uint8_t>& top_img, int top_w, int top_h,
                          const CountParams& params, const std::string& detail, int total,
                          int top_lv, double top_area, const AppConfig& c, TaskRecord* record) {
    // All flags start false and are set only by a successful save, so a skipped file and a failed
    // one are both left out of the list in log.txt.
    CountFilesWritten written;
    // A count of nothing has no cloud or image to show: its report says why it is 0.
    const bool has_cloud = !points.empty();
    if (has_cloud) {
        std::vector<double> xs, ys, zs;
        xs.reserve(points.size());
        ys.reserve(points.size());
        zs.reserve(points.size());
        for (const CountPoint& p : points) {
            xs.push_back(p.x_mm);
            // Turns y_mm into a height above the floor: with floor_height 2000, a point at y_mm
            // 1500 is stored as 500, and one at floor level as 0. x and z go out unchanged.
            ys.push_back(c.count.floor_height - p.y_mm);
            zs.push_back(p.z_val);
        }
        written.pcd = save_pcd_ascii(file_dir + "/count_data.pcd", xs, ys, zs);
        if (written.pcd)
            say(Text::count_pcd_saved, {{"path", dir + "/count_data.pcd"}, {"n", points.size()}});
        else
            say_err(Text::err_pcd_failed, {{"path", dir + "/count_data.pcd"}});
    }

    // These stay 0 when the cloud is empty. That does no harm in the log, which prints the image
    // size only when count_points.jpg was written.
    double area = 0.0;
    int w = 0, h = 0;
    if (has_cloud) {
        // Drawn with the job's own configuration rather than the one in force now, so a reload
        // since the count does not change the picture. The w and h set here are used again below
        // for log.txt and the top-view geometry.
        const std::vector<uint8_t> img = points_to_image(points, &area, &w, &h, c);
        written.points_jpg = save_jpg_gray(file_dir + "/count_points.jpg", w, h, img, 90);
        if (written.points_jpg)
            say(Text::count_points_jpg_saved, {{"path", dir + "/count_points.jpg"},
                                               {"w", w},
                                               {"h", h},
                                               {"area", fixed_text(area, 1)}});
        else
            say_err(Text::err_image_failed, {{"path", dir + "/count_points.jpg"}});
    }

    if (has_cloud && layer_image_usable(top_img, top_w, top_h, top_lv)) {
        written.layer_jpg = save_jpg_gray(file_dir + "/count_layer.jpg", top_w, top_h, top_img, 90);
        if (written.layer_jpg)
            say(Text::count_layer_jpg_saved, {{"path", dir + "/count_layer.jpg"},
                                              {"w", top_w},
                                              {"h", top_h},
                                              {"level", top_lv},
                                              {"area", fixed_text(top_area, 1)}});
        else
            say_err(Text::err_image_failed, {{"path", dir + "/count_layer.jpg"}});
    }

    // Comes after the three saves because the text lists the files by the flags they set.
    if (c.log.enable) {
        const std::string log_path = file_dir + "/log.txt";
        bool ok = false;
        {
            // Binary mode keeps each newline as the single byte in the text on every platform, and
            // trunc replaces an earlier log in the same directory. The enclosing block destroys
            // the stream before the failure branch removes the file, which Windows would refuse
            // while it is open.
            std::ofstream f(platform::u8path(log_path), std::ios::binary | std::ios::trunc);
            if (f) {
                std::string text = count_log_text(dir, params, points.size(), detail, total, top_lv,
                                                  top_area, w, h, written, top_w, top_h, c);
                // The optional record lines are added after the text of count_log_text, so they
                // stand below its closing rule.
                if (record && record->info.has_losses) text += losses_log_line(record->info.losses);
                if (record && !record->info.stop_note.empty())
                    text += stop_note_log_line(record->info.stop_note);
                if (record && record->quality.assessed) text += quality_log_line(record->quality);
                f.write(text.data(), static_cast<std::streamsize>(text.size()));
                // Closed by hand before the check: buffered bytes may reach the disk only now, so
                // a full disk can show up as a failure here and not at write.
                f.close();
                ok = !f.fail();
            }
        }
        if (!ok) {
            std::error_code ec;
            // The error_code form does not throw on a file system error, so a log that could not
            // even be created does not cut the rest of the work short.
            std::filesystem::remove(platform::u8path(log_path), ec);  // a cut-short report goes
            say_err(Text::err_task_log_failed, {{"path", dir + "/log.txt"}});
        }
    }
    // Completes the record from the cloud and the images just made, which is why it follows the
    // saves. With an empty cloud these fields keep what the caller put in them, and the record is
    // still written below.
    if (record && has_cloud) {
        count_height_histogram(points, params.h, c, record->count_trace);
        record->top_view = top_view_geometry(points, c, w, h);
        record->top_view.file = "count_points.jpg";
        record->top_view_written = written.points_jpg;
        // The name is set whether or not the picture was saved; layer_image_written tells the two
        // cases apart.
        record->count_trace.layer_image.file = "count_layer.jpg";
        record->layer_image_written = written.layer_jpg;
        // A written layer picture implies that layer_image_usable passed, so the outline is traced
        // only on a grid that really holds top_w x top_h cells.
        if (written.layer_jpg)
            record->counted_outline =
                grid_outline_path(top_img, top_w, top_h, record->count_trace.layer_image);
    }
    if (record) {
        // Cleared before the write, so that write_task_record sees the record in its finished
        // state.
        record->evidence_pending = false;
        write_task_record(file_dir, *record);
    }
    say(Text::count_out_dir, {{"dir", dir}});
}

// Route for a job without a ready folder: makes the TaskDir, attaches its path to the task, and
// writes. Files go to work_path() while messages and the log name path().
void write_count_files(const std::vector<CountPoint>& points, const std::vector<uint8_t>& top_img,
                       int top_w, int top_h, const CountParams& params, const std::string& detail,
                       int total, int top_lv, double top_area, const AppConfig& c,
                       const std::string& recording, TaskRecord* record) {
    TaskDir dir(params.task_id);
    service_state().attach_task_dir("count", params.task_id, dir.path());
    // Kept first, so that the task record lists it.
    keep_recording(recording, dir.work_path(), dir.path());
    write_count_files_to(dir.path(), dir.work_path(), points, top_img, top_w, top_h, params, detail,
                         total, top_lv, top_area, c, record);
    // Only after the last file is written, and before the outcome is notified, so the notice goes
    // out once the folder has been dealt with.
    dir.complete();
    if (record) notify_task_outcome(dir.path(), *record);
}

// Into the folder made before the reply: its name is known already unless it could not be
// completed then.
void write_count_files_into_folder(CountJob& job) {
    TaskDir& dir = *job.dir;
    if (dir.created()) {
        // Read before writing, because it decides whether completing the folder still has to be
        // tried afterwards. The files go to current_path(), which serves both cases.
        const bool named = dir.completed();
        write_count_files_to(dir.path(), dir.current_path(), job.points, job.top_img, job.top_w,
                             job.top_h, job.params, job.detail, job.total, job.top_lv, job.top_area,
                             job.cfg, job.record.get());
        // Tried again only for a folder that was not completed earlier; the task gets the path
        // attached here only if this attempt succeeds.
        if (!named && dir.complete())
            service_state().attach_task_dir("count", job.params.task_id, dir.path());
    }
    // Outside the created() test, so the outcome is notified even when there was no folder and no
    // file was written.
    if (job.record) notify_task_outcome(dir.path(), *job.record);
}

}  // namespace

void write_count_files_into(const std::string& dir, const std::vector<CountPoint>& points,
                            const std::vector<uint8_t>& top_img, int top_w, int top_h,
                            const CountParams& params, const std::string& detail, int total,
                            int top_lv, double top_area, const AppConfig& c) {
    // The directory serves as both the place written to and the name shown. Without a record, the
    // histogram, geometry, outline and record files are all skipped.
    write_count_files_to(dir, dir, points, top_img, top_w, top_h, params, detail, total, top_lv,
                         top_area, c, nullptr);
}

void write_count_files_into(const std::string& dir, const std::vector<CountPoint>& points,
                            const std::vector<uint8_t>& top_img, int top_w, int top_h,
                            const CountParams& params, const std::string& detail, int total,
                            int top_lv, double top_area, const AppConfig& c, TaskRecord* record) {
    // The caller's record is changed in place: after the call it holds the image fields and the
    // written flags.
    write_count_files_to(dir, dir, points, top_img, top_w, top_h, params, detail, total, top_lv,
                         top_area, c, record);
}

namespace {

// Thread entry point; it owns the job. An exception leaving a thread function would end the whole
// process through std::terminate, hence the catch around all the file work.
void run_job(std::unique_ptr<CountJob> job) {
    try {
        if (job->dir)
            write_count_files_into_folder(*job);
        else
            write_count_files(job->points, job->top_img, job->top_w, job->top_h, job->params,
                              job->detail, job->total, job->top_lv, job->top_area, job->cfg,
                              job->recording, job->record.get());
    } catch (const std::exception&) {
        // Out of memory or a failing stream: the files of this count stay incomplete.
    }
    // Freed before the writer is counted out, so when wait_count_writers returns, the copies and
    // the TaskDir of this job are gone as well.
    job.reset();
    writer_finished();
}

}  // namespace

// Builds the text without touching the disk, so the same inputs and configuration give the same
// log. The sizes are printed as passed in, and `written` alone decides which files are listed.
std::string count_log_text(const std::string& dir, const CountParams& params, size_t point_count,
                           const std::string& layer_detail, int total, int top_lv, double top_area,
                           int img_w, int img_h, const CountFilesWritten& written, int top_img_w,
                           int top_img_h, const AppConfig& c) {
    std::string t;
    t += "==============================\n";
    // The client's id is shown with its control characters escaped: it cannot forge a line.
    t += text(Text::count_log_task_id, {{"task_id", params.task_id}}) + "\n";
    t += text(Text::count_log_box, {{"l", stream_text(params.l)},
                                    {"w", stream_text(params.w)},
                                    {"h", stream_text(params.h)},
                                    {"max", params.maxPerLayer}}) +
         "\n";
    t += text(Text::count_log_floor, {{"floor", stream_text(c.count.floor_height)}}) + "\n";
    t += text(Text::count_log_points, {{"n", point_count}}) + "\n";
    t += text(Text::count_log_top, {{"level", top_lv}, {"area", fixed_text(top_area, 1)}}) + "\n";
    t += text(Text::count_log_layers) + "\n";
    // Added as it is, with no newline after it: the detail must end its own last line, or the
    // total would run on behind it. An empty detail adds nothing.
    t += layer_detail;
    t += text(Text::count_log_total, {{"n", total}}) + "\n";
    t += text(Text::count_log_files) + "\n";
    if (written.pcd) t += "  " + dir + "/count_data.pcd\n";
    // With dir "out/7" and a 640 x 480 image the line reads "  out/7/count_points.jpg (640x480)".
    if (written.points_jpg)
        t += "  " + dir + "/count_points.jpg (" + std::to_string(img_w) + "x" +
             std::to_string(img_h) + ")\n";
    if (written.layer_jpg)
        t += "  " + dir + "/count_layer.jpg (" + std::to_string(top_img_w) + "x" +
             std::to_string(top_img_h) + ")\n";
    t += "==============================\n";
    return t;
}

void save_count_files_async(const std::vector<CountPoint>& points,
                            const std::vector<uint8_t>& top_layer_img, int top_img_w, int top_img_h,
                            const CountParams& params, const std::string& layer_detail, int total,
                            int top_lv, double top_area) {
    // The temporary snapshot lives until this full expression ends. That is long enough, since the
    // called overload either copies the configuration into the job or finishes writing before it
    // returns.
    save_count_files_async(points, top_layer_img, top_img_w, top_img_h, params, layer_detail, total,
                           top_lv, top_area, *config_snapshot());
}

void save_count_files_async(const std::vector<CountPoint>& points,
                            const std::vector<uint8_t>& top_layer_img, int top_img_w, int top_img_h,
                            const CountParams& params, const std::string& layer_detail, int total,
                            int top_lv, double top_area, const AppConfig& c) {
    save_count_files_async(points, top_layer_img, top_img_w, top_img_h, params, layer_detail, total,
                           top_lv, top_area, c, "");
}

void save_count_files_async(const std::vector<CountPoint>& points,
                            const std::vector<uint8_t>& top_layer_img, int top_img_w, int top_img_h,
                            const CountParams& params, const std::string& layer_detail, int total,
                            int top_lv, double top_area, const AppConfig& c,
                            const std::string& recording) {
    save_count_files_async(points, top_layer_img, top_img_w, top_img_h, params, layer_detail, total,
                           top_lv, top_area, c, recording, nullptr);
}

void save_count_files_async(const std::vector<CountPoint>& points,
                            const std::vector<uint8_t>& top_layer_img, int top_img_w, int top_img_h,
                            const CountParams& params, const std::string& layer_detail, int total,
                            int top_lv, double top_area, const AppConfig& c,
                            const std::string& recording, const TaskRecord* record) {
    writer_started();
    std::unique_ptr<CountJob> job;
    try {
        // The copies are made on the caller's thread, so the caller may change or free its data as
        // soon as the call returns. The last nullptr is the folder, which sends run_job to
        // write_count_files.
        job.reset(new CountJob{points, top_layer_img, top_img_w, top_img_h, params, layer_detail,
                               total, top_lv, top_area, c, recording,
                               record ? std::make_unique<TaskRecord>(*record) : nullptr, nullptr});
        std::thread(run_job, std::move(job)).detach();
        return;
    } catch (const std::exception&) {
        // No memory for the copies or no thread: write on the caller's thread from its own data
        // rather than lose the files.
    }
    // Gives back the memory of a job that was built but not handed over, before the second
    // attempt. A failed thread start may already have emptied the pointer through the move, so the
    // attempt below relies only on the caller's arguments and a fresh copy of the record.
    job.reset();
    try {
        std::unique_ptr<TaskRecord> rec = record ? std::make_unique<TaskRecord>(*record) : nullptr;
        write_count_files(points, top_layer_img, top_img_w, top_img_h, params, layer_detail, total,
                          top_lv, top_area, c, recording, rec.get());
    } catch (const std::exception&) {
    }
    // Reached only on the fallback path; after a successful launch run_job does this instead, so
    // each start is matched once.
    writer_finished();
}

void wait_count_writers() {
    WriterRegistry& r = registry();
    std::unique_lock<std::mutex> lk(r.m);
    // The predicate is tested before sleeping and after each wake-up, so the call returns at once
    // when nothing runs and ignores spurious wake-ups. A writer started during the wait prolongs
    // it.
    r.cv.wait(lk, [&] { return r.running == 0; });
}

// The number may be out of date as soon as the lock is released; use wait_count_writers to be sure
// that the files are finished.
int count_writers_running() {
    WriterRegistry& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    return r.running;
}

// Takes the box, the total and the configuration from the outcome's record, so the files and the
// record describe the same count. The folder is taken over by the job.
void save_count_outcome_async(const TaskOutcome& o, CountFolder folder) {
    const TaskRecord& r = o.record;
    writer_started();
    std::unique_ptr<CountJob> job;
    try {
        // The recording is left empty because the folder route in run_job does not read it. If the
        // folder holds no TaskDir, run_job falls back to write_count_files, which makes one.
        job.reset(new CountJob{o.cloud, o.layer_img, o.layer_img_w, o.layer_img_h, r.info.box,
                               o.layer_detail, r.count, o.level, o.area, r.config, "",
                               std::make_unique<TaskRecord>(r), std::move(folder.dir)});
        std::thread(run_job, std::move(job)).detach();
        return;
    } catch (const std::exception&) {
        // No memory for the copies or no thread: write on the caller's thread.
    }
    try {
        if (job && job->dir) write_count_files_into_folder(*job);
    } catch (const std::exception&) {
    }
    job.reset();
    writer_finished();
}
