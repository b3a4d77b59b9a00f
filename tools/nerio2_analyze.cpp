// Offline re-analysis of a saved point cloud; see analyze_usage() or --help.
#include <string>
#include <vector>

#include "analyze.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    platform::console_set_utf8();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return analyze_main(args);
}
