// The program as a service of the Windows service control manager: registration, the service
// entry with its status reports, and stop or shut-down controls turned into the program's own
// orderly stop.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/service.h"
#include "platform/signals.h"

namespace platform {
namespace {

constexpr DWORD START_WAIT_HINT_MS = 30000;  // lidar open and settle, with room
constexpr DWORD STOP_WAIT_HINT_MS = 30000;   // count writers finish their files
// One day without a failure sets the failure count back to zero.
constexpr DWORD FAILURE_RESET_S = 24 * 3600;

// The length is passed explicitly, so no terminating NUL is counted in n. Text that cannot be
// converted gives an empty string.
std::wstring widen(const std::string& s) {
    if (s.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                            nullptr);
    return s;
}

// The system allocates the message, which is why the address of buf is passed and LocalFree
// follows. The code is appended in parentheses, so something is left to look up even when the
// system has no text for it.
std::string error_text(DWORD e) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, e, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    return narrow(w) + " (" + std::to_string(e) + ")";
}

// Owns one service manager handle, which may be null, and closes it on scope exit. Copying is
// barred because two owners would close the same handle twice.
class ScHandle {
  public:
    explicit ScHandle(SC_HANDLE h) : h_(h) {}
    ~ScHandle() {
        if (h_) CloseServiceHandle(h_);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

  private:
    SC_HANDLE h_;
};

// Replaces whatever detail held with the text for e and sorts the code into the results callers
// distinguish.
ServiceOp op_error(DWORD e, std::string& detail) {
    detail = error_text(e);
    switch (e) {
        case ERROR_ACCESS_DENIED:
            return ServiceOp::no_rights;
        case ERROR_SERVICE_EXISTS:
        case ERROR_DUPLICATE_SERVICE_NAME:
            return ServiceOp::exists;
        case ERROR_SERVICE_DOES_NOT_EXIST:
            return ServiceOp::not_found;
        default:
            return ServiceOp::failed;
    }
}

// ---- The running service ---------------------------------------------------------------------

std::mutex g_status_mtx;
// Guarded by g_status_mtx together with g_status; null until service_main has registered the
// control handler.
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{};
std::atomic<bool> g_service{false};
// Set by the first report of the stopped state, so that later ones are dropped.
std::atomic<bool> g_stopped{false};
std::wstring g_name;
// Borrowed from the caller of run_as_service, who stays blocked in there while the service runs.
const std::function<int()>* g_body = nullptr;
int g_exit_code = 0;

// Fills and sends the status under one lock, so reports from different threads do not mix. Stop
// and shutdown are accepted only in the running state, so no stop control arrives during the
// start.
void set_status(DWORD state, int exit_code, DWORD wait_hint) {
    std::lock_guard<std::mutex> lk(g_status_mtx);
    if (!g_handle) return;
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    if (exit_code == 0) {
        g_status.dwWin32ExitCode = NO_ERROR;
        g_status.dwServiceSpecificExitCode = 0;
    } else {
        // The program's own code, so that the failure actions apply and the code is visible.
        g_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        // A code of -1 appears here as 4294967295.
        g_status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
    }
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    // The manager takes a rising checkpoint as progress: the start report sends 1, running resets
    // it to 0, and a stop report begins at 1 again.
    g_status.dwCheckPoint = pending ? g_status.dwCheckPoint + 1 : 0;
    g_status.dwWaitHint = wait_hint;
    SetServiceStatus(g_handle, &g_status);
}

// Several paths end here: the body returning, exit() and end_process_after_stop. The exchange lets
// only the first one set the exit code.
void report_stopped(int exit_code) {
    if (!g_stopped.exchange(true)) set_status(SERVICE_STOPPED, exit_code, 0);
}

// exit() from inside the program (a missing configuration file) ends a failed start.
void report_exit() {
    if (g_service) report_stopped(-1);
}

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // Reported before the stop is requested; the other way round, a quick stop could
            // report itself stopped and then be overwritten by this pending state. request_stop
            // normally runs the stop function on another thread, so the handler returns promptly.
            set_status(SERVICE_STOP_PENDING, 0, STOP_WAIT_HINT_MS);
            request_stop();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, LPWSTR*) {
    {
        // A control may arrive before the assignment is done; set_status then waits on the same
        // mutex and finds the handle set.
        std::lock_guard<std::mutex> lk(g_status_mtx);
        g_handle = RegisterServiceCtrlHandlerExW(g_name.c_str(), control_handler, nullptr);
    }
    if (!g_handle) {
        g_exit_code = -1;
        return;
    }
    g_service = true;
    set_status(SERVICE_START_PENDING, 0, START_WAIT_HINT_MS);
    // Stays -1 if the body throws, so an escaped exception is reported as a failure.
    int rc = -1;
    try {
        rc = (*g_body)();
    } catch (...) {  // nothing may unwind into the service manager's thread
    }
    // Stored before the stopped report, because that report lets the dispatcher return and
    // run_as_service read the value.
    g_exit_code = rc;
    report_stopped(rc);
}

}  // namespace

// Registers the running executable itself as an automatically started service. Only failures up to
// CreateServiceW are returned as errors; later ones are added to detail and the result stays ok.
ServiceOp install_service(const ServiceInstall& install, std::string& detail) {
    detail.clear();
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!scm) return op_error(GetLastError(), detail);
    std::wstring exe(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0 || n >= exe.size()) return op_error(GetLastError(), detail);
    exe.resize(n);
    // Without the quotes a path containing spaces could be split at the first one.
    std::wstring cmd = L"\"" + exe + L"\"";
    if (!install.arguments.empty()) cmd += L" " + widen(install.arguments);
    const std::wstring name = widen(install.name), display = widen(install.display_name);
    ScHandle svc(CreateServiceW(scm.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!svc) return op_error(GetLastError(), detail);

    // The service exists from here on; what follows only refines it, so a refusal is a warning.
    std::wstring desc = widen(install.description);
    SERVICE_DESCRIPTIONW d{desc.data()};
    if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &d))
        detail += "description not set: " + error_text(GetLastError()) + "\n";
    // With a delay of 5000 ms the first two restarts wait 5 s and the third 30 s; the last entry
    // also serves every further failure within the reset period.
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, install.restart_delay_ms},
                            {SC_ACTION_RESTART, install.restart_delay_ms},
                            {SC_ACTION_RESTART, install.restart_delay_ms * 6}};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = FAILURE_RESET_S;
    fa.cActions = 3;
    fa.lpsaActions = actions;
    if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
        detail += "restart after a failure not set: " + error_text(GetLastError()) + "\n";
    // Also when the service stops with a failure code of its own, not only when it crashes.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
        detail += "restart after a failure code not set: " + error_text(GetLastError()) + "\n";
    return ServiceOp::ok;
}

// Stops the service if needed, waits up to stop_wait_ms and then deletes it whether or not it has
// stopped. With a wait of 0 the state is queried once more without sleeping.
ServiceOp uninstall_service(const std::string& name, unsigned stop_wait_ms, std::string& detail) {
    detail.clear();
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return op_error(GetLastError(), detail);
    const std::wstring wname = widen(name);
    ScHandle svc(
        OpenServiceW(scm.get(), wname.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!svc) return op_error(GetLastError(), detail);
    SERVICE_STATUS st{};
    if (QueryServiceStatus(svc.get(), &st) && st.dwCurrentState != SERVICE_STOPPED) {
        ControlService(svc.get(), SERVICE_CONTROL_STOP, &st);
        const ULONGLONG end = GetTickCount64() + stop_wait_ms;
        while (QueryServiceStatus(svc.get(), &st) && st.dwCurrentState != SERVICE_STOPPED &&
               GetTickCount64() < end)
            Sleep(200);
        if (st.dwCurrentState != SERVICE_STOPPED)
            detail += "the service did not stop in time; it is removed once it has stopped\n";
    }
    if (!DeleteService(svc.get())) {
        DWORD e = GetLastError();
        // A service already marked for deletion counts as success, since the wanted end is
        // reached.
        if (e != ERROR_SERVICE_MARKED_FOR_DELETE) return op_error(e, detail);
    }
    return ServiceOp::ok;
}

// Blocks until the service has ended. False means the dispatcher could not connect, as when the
// program is started from a console; body has not run then and exit_code is untouched.
bool run_as_service(const std::string& name, const std::function<int()>& body, int& exit_code) {
    g_name = widen(name);
    g_body = &body;
    // Registered before the dispatcher starts, so an exit() inside body is covered too. After a
    // normal stop the handler finds g_stopped set and does nothing.
    std::atexit(report_exit);
    SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return false;
    exit_code = g_exit_code;
    return true;
}

bool running_as_service() {
    return g_service;
}

// Does nothing outside a service or after the stopped report, so a late call cannot show an ended
// service as running.
void service_report_running() {
    if (g_service && !g_stopped) set_status(SERVICE_RUNNING, 0, 0);
}

void end_process_after_stop(int console_code) {
    if (g_service) {
        // Has to come before _Exit, which skips the atexit handlers and so report_exit as well;
        // the manager would otherwise see the process vanish without a stopped report. As a
        // service the code is 0 and console_code is not used.
        report_stopped(0);
        std::_Exit(0);
    }
    std::_Exit(console_code);
}

}  // namespace platform
