// The size budget of data/ and the watch on the free space beside it. A pass measures data/
// (a finished task folder once: its size is remembered by name and folder time), removes the
// oldest task folders while data/ is over log.max_data_mib, never a folder this process is
// still writing, and prints a console line for each removal and whenever the free space falls
// below log.min_free_mib or comes back above it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// Time between two passes of the service's budget thread; a finished task asks for one at once.
inline constexpr int DATA_BUDGET_INTERVAL_MS = 10000;

struct DataUsage {
    bool measured = false;         // a pass has run
    uint64_t used_bytes = 0;       // data/ as last measured
    uint64_t budget_bytes = 0;     // 0: no budget
    uint64_t free_bytes = 0;       // free space of data/'s file system at the last pass
    uint64_t free_warn_bytes = 0;  // 0: no warning
    bool free_low = false;
    uint64_t removed = 0;  // task folders removed by the budget since start
};

class DataBudget {
  public:
    // Free bytes of the file system under a folder (tests replace it).
    using FreeSpaceFn = std::function<uint64_t(const std::string& dir)>;
    DataBudget();

    // One pass over `root` with these limits (0 turns either off); returns the usage after it.
    DataUsage pass(const std::string& root, uint64_t budget_bytes, uint64_t free_warn_bytes);
    DataUsage usage() const;
    void set_free_space_fn(FreeSpaceFn fn) { free_space_ = std::move(fn); }

    // A thread that runs a pass over "data" with the configuration in force every
    // DATA_BUDGET_INTERVAL_MS, and at once after kick().
    bool start();
    void stop();
    void kick();
    ~DataBudget() { stop(); }
    DataBudget(const DataBudget&) = delete;
    DataBudget& operator=(const DataBudget&) = delete;

  private:
    struct Sized {
        std::filesystem::file_time_type time;
        uint64_t bytes = 0;
    };
    uint64_t folder_bytes(const std::filesystem::path& p, const std::string& key,
                          std::map<std::string, Sized>& next);

    FreeSpaceFn free_space_;
    mutable std::mutex mtx_;  // usage_
    DataUsage usage_;
    std::map<std::string, Sized> sizes_;  // by "day/name"; used by the pass only
    bool over_said_ = false;              // the "cannot get within the budget" line was printed
    std::mutex pass_mtx_;                 // one pass at a time
    std::thread th_;
    std::mutex kick_mtx_;
    std::condition_variable kick_cv_;
    bool kicked_ = false;
    bool stop_ = false;
};

// The service's budget (the status page shows its usage).
DataBudget& data_budget();
