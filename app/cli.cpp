/*
 * Turns the command line into a CliOptions and carries out the actions that finish at once: usage,
 * version, and installing or removing the Windows service. parse_cli runs first and only checks
 * and records; run_cli_action then acts on the result and returns the exit code. Installing writes
 * a command line of this program's own options into the service registration, so the option names
 * used there must stay in step with the parser. Service operations report through one shared
 * failure printer, followed on success by any warnings from the platform layer.
 */
#include "cli.h"

#include <iostream>

#include "build_info.h"
#include "console.h"
#include "nerio2_driver.h"
#include "platform/fs.h"
#include "platform/service.h"

namespace {

// The exit codes and the default service name are repeated here as plain text, so a change to the
// constants or defaults in cli.h needs the same change here.
const char* USAGE = R"(Usage: nerio2_measure [options]

Without options the service reads ./config/config in the directory it was started in and runs
the mode that the configuration names (server.mode: tcp, http, or one automatic check).

Options
  --workdir DIR           run in DIR: it holds config/ and receives data/
  --install-service       Windows: register the program as a service that starts at boot
                          and is restarted after a failure; it runs in --workdir DIR (default:
                          the current folder). Needs administrator rights.
  --uninstall-service     Windows: stop and remove the service
  --service-name NAME     name of the service for the two above (default nerio2_measure)
  --service               used by the service manager to start the service; not for the console
  --version               print the version and exit
  --help                  this text

Exit codes
  0    the run ended normally (also after an orderly stop of a server mode)
  1    installing or removing the service failed (no administrator rights, exists, missing)
  2    bad command line, or a working directory that cannot be entered
  3    the TCP/HTTP server could not set up its port (bind or listen failed)
  4    the configuration file ./config/config cannot be opened
  5    another nerio2_measure runs in the same working folder (this one leaves the lidar alone)
  6    server.bind, server.allow or status.bind is invalid: a server would let in more than
       written, so it does not start (the lidar is left alone)
  130  stopped (Ctrl+C, SIGTERM) outside a server mode
  255  (-1) the socket layer, the lidar or the scan session failed
)";

// The working folder as the service's command line carries it: absolute, without a trailing
// separator (a backslash before the closing quote would escape it).
std::string service_workdir_arg(const std::string& dir) {
    // Made absolute because the service is not started from the folder in which the install
    // command was typed.
    std::string d = platform::absolute_path(dir);
    while (d.size() > 1 && (d.back() == '\\' || d.back() == '/')) d.pop_back();
    if (!d.empty() && d.back() == ':') d += "\\.";
    return d;
}

// Only the outcomes with a known remedy or a plain cause get their own text; the rest print the
// detail from the platform layer. The parameter `what` opens the sentence, as in "removing the
// service failed: ...".
void print_op_failure(platform::ServiceOp r, const std::string& what, const std::string& name,
                      const std::string& detail) {
    std::string line = "nerio2_measure: ";
    switch (r) {
        case platform::ServiceOp::no_rights:
            line += what +
                    " needs administrator rights: run the command prompt as administrator "
                    "(right-click, \"Run as administrator\")";
            break;
        case platform::ServiceOp::exists:
            line += "a service named " + name +
                    " exists already; remove it first with --uninstall-service";
            break;
        case platform::ServiceOp::not_found:
            line += "there is no service named " + name;
            break;
        default:
            line += what + " failed: " + detail;
            break;
    }
    say_err(line);
}

// What the service manager did not take (its lines end with line ends), through the one writer.
void say_service_notes(std::string detail) {
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    if (!detail.empty()) say_err("nerio2_measure: warning: " + detail);
}

int install_service_action(const CliOptions& o) {
    const std::string dir = o.workdir.empty() ? platform::current_dir() : o.workdir;
    const std::string wd = service_workdir_arg(dir);
    platform::ServiceInstall install;
    install.name = o.service_name;
    // A non-default name is added in brackets, so several installed services can be told apart by
    // their display names.
    install.display_name = o.service_name == "nerio2_measure"
                               ? "nerio2_measure lidar measurement"
                               : "nerio2_measure lidar measurement (" + o.service_name + ")";
    install.description =
        "Nerio2 lidar measurement service (count and check over TCP/HTTP); working folder " + wd;
    // parse_cli reads this line back when the service starts, so it has to pass the same checks.
    // The quotes keep names and folders with spaces as one argument each.
    install.arguments =
        "--service --service-name \"" + o.service_name + "\" --workdir \"" + wd + "\"";
    install.restart_delay_ms = SERVICE_RESTART_DELAY_MS;
    std::string detail;
    const platform::ServiceOp r = platform::install_service(install, detail);
    if (r != platform::ServiceOp::ok) {
        print_op_failure(r, "installing the service", o.service_name, detail);
        return EXIT_SERVICE_OP_FAILED;
    }
    say("service " + o.service_name + " installed: starts at boot in " + wd + ", restarted " +
        std::to_string(SERVICE_RESTART_DELAY_MS / 1000) +
        " s after a failure. Start it now with: sc start " + o.service_name);
    // Reached only after success: the service is installed, so these notes are warnings and the
    // exit code stays EXIT_OK.
    say_service_notes(detail);
    return EXIT_OK;
}

int uninstall_service_action(const CliOptions& o) {
    std::string detail;
    // Waits up to SERVICE_STOP_WAIT_MS, 60 seconds, for a running service to stop.
    const platform::ServiceOp r =
        platform::uninstall_service(o.service_name, SERVICE_STOP_WAIT_MS, detail);
    if (r != platform::ServiceOp::ok) {
        print_op_failure(r, "removing the service", o.service_name, detail);
        return EXIT_SERVICE_OP_FAILED;
    }
    say("service " + o.service_name + " stopped and removed");
    say_service_notes(detail);
    return EXIT_OK;
}

}  // namespace

// Options may come in any order: the loop records them, and the checks on combinations follow once
// the action is known. On failure `out` may be partly filled, so callers should use it only after
// true.
bool parse_cli(const std::vector<std::string>& args, CliOptions& out, std::string& err) {
    out = CliOptions{};
    err.clear();
    bool has_action = false;
    bool has_name = false;
    auto set_action = [&](CliAction a, const std::string& opt) {
        // Repeating the same action is accepted, but --help followed by --version is refused. The
        // separate flag is needed because out.action starts as run and does not show whether an
        // option set it.
        if (has_action && out.action != a) {
            err = opt + " cannot be combined with another action";
            return false;
        }
        has_action = true;
        out.action = a;
        return true;
    };
    auto value = [&](size_t& i, std::string& v) {
        // An empty argument counts as missing, so --workdir "" is an error and cannot be confused
        // with the empty default that means the starting folder.
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            err = args[i] + " needs a value";
            return false;
        }
        // Steps the caller's index onto the value, so the loop does not then read it as an option.
        v = args[++i];
        return true;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            if (!set_action(CliAction::help, a)) return false;
        } else if (a == "--version") {
            if (!set_action(CliAction::version, a)) return false;
        } else if (a == "--workdir") {
            if (!value(i, out.workdir)) return false;
        } else if (a == "--install-service") {
            if (!set_action(CliAction::install_service, a)) return false;
        } else if (a == "--uninstall-service") {
            if (!set_action(CliAction::uninstall_service, a)) return false;
        } else if (a == "--service") {
            if (!set_action(CliAction::service, a)) return false;
        } else if (a == "--service-name") {
            if (!value(i, out.service_name)) return false;
            // Recorded separately because naming the default explicitly leaves service_name
            // unchanged, yet still needs a service action.
            has_name = true;
        } else {
            err = "unknown option '" + a + "'";
            return false;
        }
    }
    const bool service_action = out.action == CliAction::install_service ||
                                out.action == CliAction::uninstall_service ||
                                out.action == CliAction::service;
    if (has_name && !service_action) {
        err = "--service-name goes with --install-service or --uninstall-service";
        return false;
    }
    // Applies to the default name as well, which passes. A name such as a/b is refused here,
    // before it reaches the service manager.
    if (out.service_name.find_first_of("/\\") != std::string::npos) {
        err = "a service name cannot contain '/' or '\\'";
        return false;
    }
    // Removal finds the service by name alone, so a folder given with it is reported instead of
    // being ignored.
    if (!out.workdir.empty() && out.action == CliAction::uninstall_service) {
        err = "--workdir does not go with --uninstall-service";
        return false;
    }
    return true;
}

std::string cli_usage() {
    return USAGE;
}

std::string cli_version_text() {
    return nerio2_version_text("nerio2_measure", nerio2::nerio2_library_version());
}

int run_cli_action(const CliOptions& o) {
    switch (o.action) {
        case CliAction::version:
            // Usage and version go to standard output directly rather than through say, and are
            // flushed before the exit code is returned.
            std::cout << cli_version_text() << std::flush;
            return EXIT_OK;
        case CliAction::help:
            std::cout << cli_usage() << std::flush;
            return EXIT_OK;
        case CliAction::install_service:
            return install_service_action(o);
        case CliAction::uninstall_service:
            return uninstall_service_action(o);
        // run and service belong to the caller; reaching this point with either yields EXIT_USAGE.
        default:
            break;
    }
    return EXIT_USAGE;
}
