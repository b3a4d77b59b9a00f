// The PCD readers on arbitrary file text: a success must describe a consistent cloud, memory may
// only follow the data present, whatever the header claims, and a sample keeps to its budget.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "pcd_format.h"

namespace {

// The sample holds every stride-th point read and never more than the budget.
void check_sample(const std::string& text, size_t max_points) {
    std::istringstream in(text);
    PcdSample s;
    const bool ok = sample_pcd_stream(in, PcdSampleLimits{max_points, 64}, s);
    if (s.stride == 0) std::abort();
    if (!ok && (s.total != 0 || s.stride != 1 || !s.points.empty())) std::abort();
    if (max_points != 0 && s.points.size() > max_points) std::abort();
    if (s.points.size() != s.total / s.stride + (s.total % s.stride != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_sample(text, size == 0 ? 0 : data[0] % 8);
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
