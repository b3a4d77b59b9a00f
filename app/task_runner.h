// One place that turns a collected cloud into a task's outcome: the count pipeline (smear filter,
// gap fill, item count) or the slice check, the quality of the result, and the task's files.
// The command servers, the automatic mode and nerio2_analyze all run their tasks through it, so
// that they cannot drift apart. Listeners hear of every finished task once its result.json is on
// disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "config.h"
#include "io_utils.h"
#include "task_result.h"

// What a task's analysis produced. `record` is what result.json is made of (the caller's
// TaskInfo, the configuration snapshot, the numbers, the traces, the quality); the other members
// are what the count's writer needs beside it.
struct TaskOutcome {
    TaskRecord record;
    // Count: the pipeline ran (the cloud was not empty and the box valid), so the cloud's files
    // are due; otherwise only log.txt and the record.
    bool analysed = false;
    std::vector<CountPoint> cloud;   // count: the cloud as counted (after smear filter, gap fill)
    std::string layer_detail;        // count: the layer report
    std::vector<uint8_t> layer_img;  // count: the counted layer's footprint image
    int layer_img_w = 0;
    int layer_img_h = 0;
    int level = 0;      // count: counted level, 0 when none
    double area = 0.0;  // count: counted area, mm^2
    std::string dir;    // the task directory once its files are written ("" before, or none)

    int count() const { return record.count; }
    const DetectResult& detect() const { return record.detect; }
};

// Count of `cloud` for `box` under `c`. `info` carries what the caller knows of the task and of
// its collection (source, times, losses, reconnects, stop note, points collected); the runner
// fills the point totals it changes. Writes nothing.
TaskOutcome run_count_task(const std::vector<CountPoint>& cloud, const CountParams& box,
                           const AppConfig& c, const TaskInfo& info, double profile_speed_mm_s);

// A finished count's task folder, made before its reply goes out.
struct CountFolder {
    std::unique_ptr<TaskDir> dir;
    std::string path;     // its final name, once it has one and result.json is in it; else ""
    std::string problem;  // why `path` is "" (English, for the added reply fields)
};
// Makes the folder of the count `o` (named from the box's task id), moves the raw `recording`
// into it, writes result.json (reply included, whole and flushed to the disk) with the evidence
// files marked pending, and gives the folder its final name; a warning line when any of it
// fails. Quick: the evidence itself follows in save_count_outcome_async.
CountFolder open_count_folder(const TaskOutcome& o, const std::string& recording);
// The count's evidence files (the cloud, its images, log.txt; only log.txt for a count of
// nothing), then result.json and report.html again, into `folder` on a writer thread of its own;
// returns at once. The listeners are told once the whole record is there.
void save_count_outcome_async(const TaskOutcome& o, CountFolder folder);
// Both at once (callers that send no reply in between).
void save_count_outcome_async(const TaskOutcome& o, const std::string& recording);
// The same into the existing directory `dir` on this thread.
void write_count_outcome_into(const std::string& dir, TaskOutcome& o);

// Slice check of `cloud` under `c`: the evidence files go into `file_dir` while every message
// names `out_dir`; then the collection's loss and stop-note lines are appended to log.txt.
// result.json is not written yet (the caller adds the reply first: write_check_record).
TaskOutcome run_check_task(const std::vector<CountPoint>& cloud, const AppConfig& c,
                           const TaskInfo& info, double profile_speed_mm_s,
                           const std::string& out_dir, const std::string& file_dir);
// Writes result.json and report.html of a check into `file_dir`; false when either failed.
bool write_check_record(const std::string& file_dir, TaskOutcome& o);

// The folder a finished task may name: `d`'s final name once complete; else "" with `problem`
// set (English) and a warning line naming the task.
std::string finished_task_folder(const TaskDir& d, const std::string& function,
                                 const std::string& task_id, std::string* problem);

// The reply `reply` (a JSON object) with the quality's "quality" and "flags" added after its
// fields when `c.server.reply_quality` is on and the quality was judged; else `reply` unchanged.
std::string reply_with_quality(const std::string& reply, const TaskQuality& q, const AppConfig& c);

// ---- Finished tasks ------------------------------------------------------------------------

// Called with the task directory (its final name) and the record as written, on the thread that
// wrote it (a count's writer thread, or the check's finishing thread). A listener must be quick
// and must not throw; it may be called from several threads at once.
using TaskOutcomeListener = std::function<void(const std::string& dir, const TaskRecord& record)>;
// Registers a listener; the id removes it again.
uint64_t add_task_outcome_listener(TaskOutcomeListener l);
void remove_task_outcome_listener(uint64_t id);
// Tells every listener of a finished task (the runner's writers call it; callers that write a
// record themselves call it after the directory has its final name).
void notify_task_outcome(const std::string& dir, const TaskRecord& record);
