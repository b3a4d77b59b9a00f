// The service's command line: without arguments the program runs as it always has; options
// ask for the version, the usage, another working directory or a Windows service operation.
#pragma once

#include <string>
#include <vector>

enum class CliAction { run, version, help, install_service, uninstall_service, service };

struct CliOptions {
    CliAction action = CliAction::run;
    std::string workdir;  // empty: the directory it was started in
    std::string service_name = "nerio2_measure";
};

// Exit codes of the program (-1 is the start-up failure of the socket layer, the lidar or the
// check's scan session).
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_SERVICE_OP_FAILED = 1;  // service install/uninstall, no admin rights
inline constexpr int EXIT_USAGE = 2;              // bad command line or working directory
inline constexpr int EXIT_LISTEN_FAILED = 3;      // the server could not set up its port
inline constexpr int EXIT_CONFIG_MISSING = 4;     // ./config/config cannot be opened at start
inline constexpr int EXIT_WORKDIR_IN_USE = 5;     // another instance holds the working folder
inline constexpr int EXIT_CONFIG_UNSAFE = 6;      // a server's bind/allow setting is invalid
inline constexpr int EXIT_STOPPED_OUTSIDE_SERVER = 130;

// The service manager restarts a failed service after this delay (the third failure in a day
// waits six times as long).
inline constexpr unsigned SERVICE_RESTART_DELAY_MS = 5000;
// --uninstall-service waits this long for a running service to stop.
inline constexpr unsigned SERVICE_STOP_WAIT_MS = 60000;

// Parses the arguments (without the program name). False with `err` set for an unknown option,
// a missing value or options that do not go together.
bool parse_cli(const std::vector<std::string>& args, CliOptions& out, std::string& err);
std::string cli_usage();
// Program name, version, driver library version and build date.
std::string cli_version_text();

// Handles every action but run and service: prints and returns the exit code.
int run_cli_action(const CliOptions& o);
