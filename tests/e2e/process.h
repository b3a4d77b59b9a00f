// Child processes for end-to-end tests: spawn with a working directory, capture output, stop.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

namespace e2e {

class Process {
  public:
    // Starts argv[0] with argv in `cwd`; stdout and stderr go to the files given.
    Process(const std::vector<std::string>& argv, const std::string& cwd,
            const std::string& out_file, const std::string& err_file);
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits for the exit; false on time-out. `code` is the exit status (or 128 + signal).
    bool wait(std::chrono::milliseconds timeout, int* code);
    void signal(int sig);
    bool running();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A fresh directory under the system's temporary directory.
std::string make_temp_dir(const std::string& tag);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
// Polls `path` until it contains `needle`; false on time-out.
bool wait_for_text(const std::string& path, const std::string& needle,
                   std::chrono::milliseconds timeout);

}  // namespace e2e
