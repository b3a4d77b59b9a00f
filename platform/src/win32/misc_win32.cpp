// Console, local time and stop requests on Windows.
#include <windows.h>

#include <shellapi.h>

#include <time.h>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/console.h"
#include "platform/localtime.h"
#include "platform/memory.h"
#include "platform/service.h"
#include "platform/signals.h"

namespace platform {

size_t page_size() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwPageSize > 0 ? si.dwPageSize : 4096;
}

void* alloc_pages(size_t bytes) {
    if (bytes == 0) return nullptr;
    return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void free_pages(void* p, size_t) {
    if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

void console_set_utf8() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

std::vector<std::string> utf8_args(int argc, char** argv) {
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (w == nullptr) {
        for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
        return out;
    }
    for (int i = 1; i < n; ++i) {
        const int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(len > 0 ? static_cast<size_t>(len) : 1, '\0');
        if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
        s.resize(s.size() - 1);  // the terminating NUL
        out.push_back(std::move(s));
    }
    LocalFree(w);
    return out;
}

bool local_time(std::time_t t, std::tm& out) {
    return localtime_s(&out, &t) == 0;
}

namespace {
std::mutex g_stop_mtx;
std::function<void()> g_stop_fn;
std::atomic<bool> g_stop_called{false};

void run_stop_fn() {
    if (g_stop_called.exchange(true)) return;
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lk(g_stop_mtx);
        fn = g_stop_fn;
    }
    if (fn) {
        try {
            fn();
        } catch (...) {  // nothing may unwind into the system's thread
        }
    }
}

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    // A service ends by its service manager's controls, not when a user logs off.
    if (running_as_service() && (type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT))
        return TRUE;
    // The system runs this on a thread of its own; later events only count as handled.
    run_stop_fn();
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
        // The process is ended as soon as this returns: give the main thread time to shut
        // down in order (the system allows about five seconds).
        Sleep(4500);
    }
    return TRUE;
}
}  // namespace

bool on_stop_request(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lk(g_stop_mtx);
        g_stop_fn = std::move(fn);
    }
    return SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

void request_stop() {
    try {
        std::thread(run_stop_fn).detach();
    } catch (...) {
        run_stop_fn();
    }
}

}  // namespace platform
