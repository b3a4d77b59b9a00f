// No service manager of this kind here: a systemd unit runs the program as it is.
#include <cstdlib>

#include "platform/service.h"

namespace platform {

ServiceOp install_service(const ServiceInstall&, std::string& detail) {
    detail = "Windows services exist only on Windows (use the systemd unit)";
    return ServiceOp::unsupported;
}

ServiceOp uninstall_service(const std::string&, unsigned, std::string& detail) {
    detail = "Windows services exist only on Windows (use the systemd unit)";
    return ServiceOp::unsupported;
}

bool run_as_service(const std::string&, const std::function<int()>&, int&) {
    return false;
}

bool running_as_service() {
    return false;
}

void service_report_running() {}

void end_process_after_stop(int console_code) {
    std::_Exit(console_code);
}

}  // namespace platform
