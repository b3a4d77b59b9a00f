// The speed-profile reader on arbitrary file text, then lookups across the profile's range.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config.h"
#include "lidar_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The process id keeps parallel fuzzing processes from overwriting each other's file.
    static const std::string path = "fuzz_speed_" + std::to_string(getpid()) + ".txt";
    {
        // The inner block closes the stream, so every byte is flushed before the loader opens the
        // path.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    AppConfig c;
    c.scan.z_speed_type = "configuration";
    load_speed_profile(path, c);
    const double v = speed_profile_avg_velocity_mm_s();
    // NaN also fails v >= 0, so the second test lets it through and only a negative average
    // aborts.
    if (!(v >= 0) && !std::isnan(v)) std::abort();
    for (double t : {-1.0, 0.0, 0.5, 1000.0, 1e9}) z_for_elapsed(t, c);
    return 0;
}
