/*
 * Measures how much disk space a data folder takes, deletes its oldest task folders while the
 * total exceeds a budget, and warns when free space runs low. One pass walks the tree, reuses
 * cached folder sizes where it can, deletes if needed, then publishes the figures that usage()
 * hands out. A background thread repeats the pass at an interval or as soon as it is kicked. One
 * mutex serialises passes and with them the size cache, a second covers the published figures, and
 * a third covers the stop and kick flags.
 */
#include "data_budget.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "config.h"
#include "console.h"
#include "io_utils.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MIB = 1024 * 1024;

// Checks the shape only: 99999999 passes although it is no calendar day.
bool is_day_name(const std::string& n) {
    return n.size() == 8 &&
           std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_task_name(const std::string& n) {
    return n.size() >= 7 && n[6] == '_' &&
           std::all_of(n.begin(), n.begin() + 6, [](char c) { return c >= '0' && c <= '9'; });
}

// Adding half a unit first rounds to the nearest whole number: 524288 bytes give 1, 524287 give 0.
std::string mib(uint64_t bytes) {
    return std::to_string((bytes + MIB / 2) / MIB);
}

// Bytes of the regular files under `p`; links are not followed.
uint64_t tree_bytes(const fs::path& p) {
    // An error while iterating ends the walk, and the bytes counted so far are returned.
    uint64_t n = 0;
    std::error_code ec;
    for (auto it =
             fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->is_symlink(e2)) {
            if (it->is_directory(e2)) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(e2)) {
            const auto sz = it->file_size(e2);
            if (!e2) n += sz;
        }
    }
    return n;
}

// Falls back to the volume of the working directory if `dir` cannot be queried. If that fails too
// the result is 0, which counts as low for every nonzero warning threshold.
uint64_t system_free_bytes(const std::string& dir) {
    std::error_code ec;
    fs::space_info si = fs::space(platform::u8path(dir), ec);
    if (ec) si = fs::space(fs::current_path(ec), ec);
    return ec ? 0 : static_cast<uint64_t>(si.available);
}

std::string u8(const fs::path& p) {
    const std::u8string s = p.filename().u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace

DataBudget::DataBudget() : free_space_(system_free_bytes) {}

uint64_t DataBudget::folder_bytes(const fs::path& p, const std::string& key,
                                  std::map<std::string, Sized>& next) {
    std::error_code ec;
    // Read before the walk, so an entry added during it leaves a newer time on the folder and the
    // next pass measures again.
    const auto t = fs::last_write_time(p, ec);
    auto it = sizes_.find(key);
    // A finished folder does not change; a new entry or a rename changes its time.
    if (!ec && it != sizes_.end() && it->second.time == t) {
        next[key] = it->second;
        return it->second.bytes;
    }
    Sized s;
    s.time = t;
    s.bytes = tree_bytes(p);
    next[key] = s;
    return s.bytes;
}

DataUsage DataBudget::pass(const std::string& root, uint64_t budget_bytes,
                           uint64_t free_warn_bytes) {
    // Held for the whole pass, while mtx_ is taken only at the end, so usage() does not wait for
    // the disk walk.
    std::lock_guard<std::mutex> one(pass_mtx_);
    struct Task {
        std::string day, name;
        uint64_t bytes;
    };
    std::vector<Task> tasks;
    std::map<std::string, Sized> next;
    uint64_t used = 0;
    const fs::path r = platform::u8path(root);
    std::error_code ec;
    for (auto d = fs::directory_iterator(r, ec); !ec && d != fs::directory_iterator();
         d.increment(ec)) {
        std::error_code e2;
        const std::string dn = u8(d->path());
        if (d->is_symlink(e2)) continue;
        if (!d->is_directory(e2)) {
            const auto sz = d->file_size(e2);
            if (!e2) used += sz;
            continue;
        }
        if (!is_day_name(dn)) {
            used += folder_bytes(d->path(), dn, next);
            continue;
        }
        for (auto t = fs::directory_iterator(d->path(), e2); !e2 && t != fs::directory_iterator();
             t.increment(e2)) {
            std::error_code e3;
            const std::string tn = u8(t->path());
            if (t->is_symlink(e3)) continue;
            if (!t->is_directory(e3)) {
                const auto sz = t->file_size(e3);
                if (!e3) used += sz;
                continue;
            }
            const uint64_t b = folder_bytes(t->path(), dn + "/" + tn, next);
            used += b;
            // Folders with other names count towards the total but are never candidates for
            // deletion.
            if (is_task_name(tn)) tasks.push_back({dn, tn, b});
        }
    }
    // `next` holds only folders met in this pass, so entries of vanished ones drop out of the
    // cache.
    sizes_.swap(next);

    uint64_t removed = 0;
    if (budget_bytes > 0 && used > budget_bytes) {
        // Oldest first: day names, then task names, sort by time.
        std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) {
            return a.day != b.day ? a.day < b.day : a.name < b.name;
        });
        // With a budget of 100 and 130 used, tasks of 20, 20 and 50 lose the first two: 110 is
        // still over, 90 ends the loop.
        for (const Task& t : tasks) {
            if (used <= budget_bytes) break;
            const std::string path = root + "/" + t.day + "/" + t.name;
            // A folder this process still writes is the running task's.
            if (task_dir_in_use("data/" + t.day + "/" + t.name)) continue;
            if (remove_dir_recursive(path)) {
                used -= std::min(used, t.bytes);
                ++removed;
                sizes_.erase(t.day + "/" + t.name);
                say(Text::budget_removed,
                    {{"budget", mib(budget_bytes)}, {"path", path}, {"size", mib(t.bytes)}});
            } else {
                say(Text::budget_remove_failed, {{"path", path}});
            }
        }
        if (used > budget_bytes && !over_said_) {
            say(Text::budget_still_over, {{"used", mib(used)}, {"budget", mib(budget_bytes)}});
        }
        // Remembered between passes so that the message comes once per stretch over budget, not on
        // every pass.
        over_said_ = used > budget_bytes;
    } else {
        over_said_ = false;
    }

    // Queried after the deletions, so the space they released is included.
    const uint64_t free_bytes = free_space_(root);
    const bool low = free_warn_bytes > 0 && free_bytes < free_warn_bytes;
    std::lock_guard<std::mutex> lk(mtx_);
    // Compared with the previous pass, so only a change of state is reported.
    if (low && !usage_.free_low)
        say(Text::free_low, {{"free", mib(free_bytes)}, {"warn", mib(free_warn_bytes)}});
    else if (!low && usage_.free_low)
        say(Text::free_back, {{"free", mib(free_bytes)}});
    usage_.measured = true;
    usage_.used_bytes = used;
    usage_.budget_bytes = budget_bytes;
    usage_.free_bytes = free_bytes;
    usage_.free_warn_bytes = free_warn_bytes;
    usage_.free_low = low;
    usage_.removed += removed;
    return usage_;
}

DataUsage DataBudget::usage() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return usage_;
}

// Returns false if the thread is already running or cannot be created. After stop() has joined it,
// a new start is possible.
bool DataBudget::start() {
    if (th_.joinable()) return false;
    {
        std::lock_guard<std::mutex> lk(kick_mtx_);
        // Cleared before the thread exists; a stop_ left from an earlier run would end it after
        // one pass.
        stop_ = false;
        kicked_ = false;
    }
    try {
        th_ = std::thread([this] {
            for (;;) {
                const auto c = config_snapshot();
                pass("data", static_cast<uint64_t>(c->log.max_data_mib) * MIB,
                     static_cast<uint64_t>(c->log.min_free_mib) * MIB);
                std::unique_lock<std::mutex> lk(kick_mtx_);
                // The predicate also catches a kick that arrived during the pass, when nobody was
                // waiting. Several such kicks lead to one further pass.
                kick_cv_.wait_for(lk, std::chrono::milliseconds(DATA_BUDGET_INTERVAL_MS),
                                  [this] { return stop_ || kicked_; });
                if (stop_) return;
                kicked_ = false;
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Blocks until a pass in progress has finished, since the flag is tested only after it. The lock
// is released before the join because the thread needs it to leave its wait.
void DataBudget::stop() {
    {
        std::lock_guard<std::mutex> lk(kick_mtx_);
        stop_ = true;
    }
    kick_cv_.notify_all();
    if (th_.joinable()) th_.join();
}

void DataBudget::kick() {
    {
        std::lock_guard<std::mutex> lk(kick_mtx_);
        kicked_ = true;
    }
    kick_cv_.notify_all();
}

DataBudget& data_budget() {
    // Never destroyed: a writer thread may still kick it while the process exits.
    static DataBudget* b = new DataBudget();
    return *b;
}
