// The PCD reader on arbitrary file text: a success must describe a consistent cloud, and
// memory may only follow the data present, whatever the header claims.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pcd_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    PcdCloud cloud;
    std::string err;
    const bool ok = read_pcd_text(text, cloud, err);
    if (ok != err.empty()) std::abort();
    // Each point needs at least "0 0 0\n" of input.
    if (cloud.points.capacity() > size / 6 + 1) std::abort();
    if (!ok) return 0;
    const PcdHeader& h = cloud.header;
    if (h.data != "ascii") std::abort();
    if (cloud.points.size() + cloud.skipped_invalid != h.points) std::abort();
    if (h.points != h.width * h.height) std::abort();
    if (h.sizes.size() != h.fields.size() || h.types.size() != h.fields.size() ||
        h.counts.size() != h.fields.size())
        std::abort();
    for (const CountPoint& p : cloud.points)
        if (!std::isfinite(p.x_mm) || !std::isfinite(p.y_mm) || !std::isfinite(p.z_val))
            std::abort();
    return 0;
}
