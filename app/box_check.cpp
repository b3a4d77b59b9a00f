#include "box_check.h"

#include <cmath>

#include "json_utils.h"

namespace {

// The reason a number field is unusable, or "" with its value in `v`.
std::string number_problem(const std::string& msg, const char* key, double& v) {
    const std::string name = key;
    if (json_get_raw(msg, key).empty()) return name + " is missing";
    if (!json_get_number(msg, key, v)) return name + " must be a number";
    if (!std::isfinite(v)) return name + " must be a finite number";
    return "";
}

}  // namespace

std::string box_problem(const std::string& msg) {
    for (const char* key : {"l", "w", "h"}) {
        double v = 0;
        std::string p = number_problem(msg, key, v);
        if (p.empty() && !(v > 0)) p = std::string(key) + " must be above 0";
        if (!p.empty()) return p;
    }
    // maxPerLayer wins when it reads as a number; max stands in only for it.
    double v = 0;
    const char* key = "maxPerLayer";
    if (!json_get_number(msg, key, v) && json_get_number(msg, "max", v)) key = "max";
    std::string p = number_problem(msg, key, v);
    if (p.empty() && !(std::trunc(v) >= 1)) p = std::string(key) + " must be at least 1";
    return p;
}
