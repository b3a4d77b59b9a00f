// Offline re-analysis of a saved point cloud; see analyze_usage() or --help.
#include <string>
#include <vector>

#include "analyze.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    platform::console_set_utf8();
    return analyze_main(platform::utf8_args(argc, argv));
}
