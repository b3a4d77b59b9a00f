// The field reader on arbitrary text: keys from the configuration and the commands.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built with an explicit size, so zero bytes inside the input are kept and do not end the
    // text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string s;
    double d = 0;
    bool b = false;
    std::vector<std::pair<double, double>> pts;
    // Return values are ignored throughout: the input may be anything, so the only demand is that
    // each call returns without a crash or sanitizer report.
    json_get_string(text, "function", s);
    json_get_string(text, "radar", "ip", s);
    json_get_number(text, "scan_time", d);
    json_get_number(text, "count", "kde_step", d);
    json_get_bool(text, "filter", "enable", b);
    json_get_point_array(text, "filter", "polygon", pts);
    json_get_raw(text, "");
    json_trim(text);
    json_parse_double(text, d);
    return 0;
}
