/// @file
/// Running as a service of the Windows service control manager, and registering one. Elsewhere
/// every call reports that services are not supported (Linux uses a systemd unit instead).
#pragma once

#include <functional>
#include <string>

namespace platform {

enum class ServiceOp { ok, no_rights, exists, not_found, unsupported, failed };

struct ServiceInstall {
    std::string name;  ///< key of the service
    std::string display_name;
    std::string description;
    std::string arguments;  ///< appended to the quoted program path
    unsigned restart_delay_ms = 5000;
};

/// Registers this program as an automatically started service that the service manager restarts
/// after a failure. `detail` gets the system's error text on failure.
ServiceOp install_service(const ServiceInstall& install, std::string& detail);
/// Stops the service (waiting up to `stop_wait_ms`) and removes it.
ServiceOp uninstall_service(const std::string& name, unsigned stop_wait_ms, std::string& detail);

/// Runs `body` as service `name` under the service manager and returns its exit code in
/// `exit_code`. False when the process was not started by the service manager (or the system has
/// none); `body` then has not run.
bool run_as_service(const std::string& name, const std::function<int()>& body, int& exit_code);
/// True while the process runs as a service.
bool running_as_service();
/// Tells the service manager that the service now does its work (no-op outside a service).
void service_report_running();
/// Ends the process after a stop request outside the serving loop: as a service it reports
/// stopped (a requested stop is no failure) first; otherwise the process ends with `console_code`.
[[noreturn]] void end_process_after_stop(int console_code);

}  // namespace platform
