#include "cli.h"

#include <iostream>

#include "build_info.h"
#include "nerio2_driver.h"

namespace {

const char* USAGE = R"(Usage: nerio2_measure [options]

Without options the service reads ./config/config in the directory it was started in and runs
the mode that the configuration names (server.mode: tcp, http, or one automatic check).

Options
  --workdir DIR           run in DIR: it holds config/ and receives data/
  --version               print the version and exit
  --help                  this text

Exit codes
  0    the run ended normally (also after an orderly stop of a server mode)
  2    bad command line, or a working directory that cannot be entered
  3    the TCP/HTTP server could not set up its port (bind or listen failed)
  130  stopped (Ctrl+C, SIGTERM) outside a server mode
  255  (-1) the socket layer, the configuration file, the lidar or the scan session failed
)";

}  // namespace

bool parse_cli(const std::vector<std::string>& args, CliOptions& out, std::string& err) {
    out = CliOptions{};
    err.clear();
    bool has_action = false;
    auto set_action = [&](CliAction a, const std::string& opt) {
        if (has_action && out.action != a) {
            err = opt + " cannot be combined with another action";
            return false;
        }
        has_action = true;
        out.action = a;
        return true;
    };
    auto value = [&](size_t& i, std::string& v) {
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            err = args[i] + " needs a value";
            return false;
        }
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
        } else {
            err = "unknown option '" + a + "'";
            return false;
        }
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
            std::cout << cli_version_text() << std::flush;
            return EXIT_OK;
        case CliAction::help:
            std::cout << cli_usage() << std::flush;
            return EXIT_OK;
        default:
            break;
    }
    return EXIT_USAGE;
}
