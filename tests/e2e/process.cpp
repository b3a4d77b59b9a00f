/*
 * Forks and execs a program with its own working directory and output files, then follows it by
 * pid until its exit is collected; small file helpers let a test read or poll what the child
 * wrote. The constructor's pid and the reaped flag set by wait() steer the rest: signal(),
 * running() and the destructor do nothing once the child is reaped, so a pid the system has reused
 * is not hit. A failure between fork and exec shows up in the parent just as exit code 127.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

Process::Process(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::string& out_file, const std::string& err_file) {
    // fork + chdir: the child needs its own working directory.
    pid_t pid = fork();
    if (pid == 0) {
        // A test that dies (a failed assertion under a sanitizer, a time-out) must not leave its
        // service and simulator running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. Parent pid 1 means the
        // parent was already gone by then, so the child ends itself.
        if (getppid() == 1) _exit(127);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;
}

Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
}

bool Process::wait(std::chrono::milliseconds timeout, int* code) {
    if (pid_ <= 0) return false;
    // The status can be collected from the kernel once, so a later call returns true and leaves
    // *code untouched.
    if (reaped_) return true;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // A child that exits with 3 gives 3; one ended by SIGKILL (9) gives 137.
            if (code) *code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        }
        // Tested after waitpid, so a zero timeout still polls once; running() depends on that.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Process::signal(int sig) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

bool Process::running() {
    if (pid_ <= 0 || reaped_) return false;
    int code;
    return !wait(std::chrono::milliseconds(0), &code);
}

std::string make_temp_dir(const std::string& tag) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("nerio2_" + tag + "_XXXXXX")).string();
    // mkdtemp overwrites the X characters in place and needs a writable, terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* d = mkdtemp(buf.data());
    return d ? std::string(d) : std::string();
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool wait_for_text(const std::string& path, const std::string& needle,
                   std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (read_file(path).find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace e2e
