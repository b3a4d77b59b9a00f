#pragma once

#include <ctime>

namespace platform {
/// Thread-safe local-time conversion (localtime_r / localtime_s).
bool local_time(std::time_t t, std::tm& out);
}  // namespace platform
