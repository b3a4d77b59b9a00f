/*
 * Provides page memory, arguments, local time and stop requests on POSIX. Stop signals are blocked
 * and collected by one detached thread in sigwait, so the callback runs as ordinary thread code,
 * free of the limits of a signal handler. request_stop feeds that same thread by signalling its
 * own process.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "platform/console.h"
#include "platform/localtime.h"
#include "platform/memory.h"
#include "platform/signals.h"

namespace platform {

size_t page_size() {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : 4096;
}

void* alloc_pages(size_t bytes) {
    if (bytes == 0) return nullptr;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null.
    return p == MAP_FAILED ? nullptr : p;
}

void free_pages(void* p, size_t bytes) {
    if (p != nullptr) munmap(p, bytes);
}

void console_set_utf8() {}

std::vector<std::string> utf8_args(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

bool local_time(std::time_t t, std::tm& out) {
    return localtime_r(&t, &out) != nullptr;
}

bool on_stop_request(std::function<void()> fn) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked here, inherited by every thread started later, taken only by the waiter below.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    std::thread([set, fn = std::move(fn)]() {
        int sig = 0;
        // One wait, then the thread ends, so fn runs at most once; later stop signals stay
        // blocked.
        if (sigwait(&set, &sig) == 0) fn();
    }).detach();
    return true;
}

void request_stop() {
    kill(getpid(), SIGTERM);  // taken by the waiter of on_stop_request
}

}  // namespace platform
