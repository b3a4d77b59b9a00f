#include "number_text.h"

#include <algorithm>
#include <charconv>
#include <locale>
#include <sstream>
#include <system_error>

std::string fixed_text(double v, int decimals) {
    decimals = std::clamp(decimals, 0, 100);
    // The longest fixed text: sign, 309 integer digits, the point and the decimals.
    char buf[1 + 309 + 1 + 100];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return std::string();
    return std::string(buf, r.ptr);
}

std::string stream_text(double v) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << v;
    return os.str();
}
