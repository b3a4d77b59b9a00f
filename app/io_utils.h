// Output tree under data/, task directories, PCD and JPEG writers, the run log with its
// console tee, and the removal of expired day directories.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "pcd_format.h"

struct AppConfig;

// Creates every directory along `path` (split at '/' or '\'); false for an empty path or when a
// component cannot be created.
bool make_dirs(const std::string& path);

// Creates and returns a new data/YYYYMMDD/HHMMSS_<task id> (local time, no trailing separator).
// A name that is taken (an earlier task of the same id in the same second, finished or still
// being written) gets a suffix _2, _3, ... so that two tasks never share a directory.
std::string make_task_dir(const std::string& task_id);
// Same, for the given calendar time (tests).
std::string make_task_dir(const std::string& task_id, std::time_t now);

// Suffix of a task directory whose files are still being written.
inline constexpr const char* TASK_DIR_WORK_SUFFIX = ".incomplete";
// Most suffixes tried for one name before giving up.
inline constexpr int MAX_TASK_DIR_SUFFIX = 9999;

// A task directory written in one piece: its files go into `work_path()`, a directory beside
// the final one (the final name + TASK_DIR_WORK_SUFFIX), and complete() renames it to `path()`.
// A task that crashes, or that is dropped without complete(), leaves only the work name, never
// a directory that looks finished. The final name is reserved as in make_task_dir.
class TaskDir {
  public:
    explicit TaskDir(const std::string& task_id);
    TaskDir(const std::string& task_id, std::time_t now);
    ~TaskDir();
    TaskDir(const TaskDir&) = delete;
    TaskDir& operator=(const TaskDir&) = delete;
    // The name the directory has once complete (the one to show and to list in log.txt).
    const std::string& path() const { return final_; }
    // Where the files go until then.
    const std::string& work_path() const { return work_; }
    // False when the work directory could not be created (an error line was printed).
    bool created() const { return created_; }
    // Renames the work directory to its final name; an error line when that fails.
    bool complete();
    // complete() has succeeded: the files are under path().
    bool completed() const { return completed_; }
    // Where the files are now: path() once complete, work_path() before.
    const std::string& current_path() const { return completed_ ? final_ : work_; }

  private:
    std::string final_;
    std::string work_;
    bool created_ = false;
    bool completed_ = false;
};
// Whether a TaskDir of this process still owns the task folder `path` ("data/YYYYMMDD/name",
// its final or its work name): the data/ budget never removes such a folder.
bool task_dir_in_use(const std::string& path);

// Longest task id part of a task directory name, in bytes (whole UTF-8 characters only).
inline constexpr size_t MAX_TASK_DIR_ID_BYTES = 100;
// The task id as it appears in a directory name: bytes that cannot stand in a file name on
// any target (/ \ : < > " | ? *, control bytes, bytes that are not UTF-8) become '_', and so does
// each bidirectional control, C1 control or line separator (is_hidden_control); cut to
// MAX_TASK_DIR_ID_BYTES at a character boundary; a Windows device name (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, any case, also with an extension) gets '_' after its name part; trailing dots
// and spaces become '_'.
std::string sanitize_task_id(const std::string& task_id);

// Writes a text PCD file (x y z, one decimal); true when the whole file was written. A file that
// cannot be opened or written is skipped (a partly written one removed), and the caller must not
// report it as saved.
bool save_pcd_ascii(const std::string& filename, const std::vector<double>& xs,
                    const std::vector<double>& ys, const std::vector<double>& zs);

// Writes a grey image (row-major, top row first) as a three-channel JPEG; true when written (a
// partly written file is removed).
bool save_jpg_gray(const std::string& filename, int width, int height,
                   const std::vector<uint8_t>& pixels, int quality);

// Installs (and removes) the tees that copy standard output and standard error into
// data/YYYYMMDD/run.log.
void start_run_log();
void stop_run_log();
// Clock of the run log's day rotation; null restores the system clock (tests).
using RunLogClock = std::time_t (*)();
void set_run_log_clock(RunLogClock clock);

// One pass over data/: removes day directories older than the retention of the configuration
// in force.
void clean_expired_log_dirs();
// Same with an explicit configuration and "now" (tests); returns the number removed.
int clean_expired_log_dirs(const AppConfig& c, std::time_t now);
// YYYYMMDD of the local date `retain_days` days before `now`; false when that date falls before
// 1601-01-01 and cannot be computed.
bool cleanup_cutoff_date(std::time_t now, int retain_days, std::string& out);
// Deletes a directory tree (read-only files included); true when `dir` itself was removed.
bool remove_dir_recursive(const std::string& dir);
