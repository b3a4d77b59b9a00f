// The pages and scripts, embedded into the program at build time (see app/CMakeLists.txt).
#include <cstddef>
#include <string>

#include "status_http.h"

extern const unsigned char nerio2_dashboard_html_data[];
extern const std::size_t nerio2_dashboard_html_size;
extern const unsigned char nerio2_viewer_js_data[];
extern const std::size_t nerio2_viewer_js_size;
extern const unsigned char nerio2_three_js_data[];
extern const std::size_t nerio2_three_js_size;

namespace {
// The length comes with the data because an array of bytes has no terminator to stop at: zero
// bytes are copied like the rest, and a size of 0 gives an empty string.
std::string embedded(const unsigned char* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}
}  // namespace

// The local static is filled on the first call, even when several threads make it at once, and the
// returned reference stays good from then on.
const std::string& dashboard_html() {
    static const std::string s = embedded(nerio2_dashboard_html_data, nerio2_dashboard_html_size);
    return s;
}

const std::string& viewer_js() {
    static const std::string s = embedded(nerio2_viewer_js_data, nerio2_viewer_js_size);
    return s;
}

const std::string& three_js() {
    static const std::string s = embedded(nerio2_three_js_data, nerio2_three_js_size);
    return s;
}
