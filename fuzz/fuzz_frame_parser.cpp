// The frame parser fed an arbitrary byte stream in arbitrary pieces, filters on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "nerio2_parser.h"

using namespace nerio2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // On the heap: the parser holds large filter tables.
    auto owner = std::make_unique<Nerio2FrameParser>(nullptr);
    Nerio2FrameParser& parser = *owner;
    parser.enable_tail_filter(data[0] & 3);
    parser.enable_front_filter((data[0] >> 2) & 3);
    parser.enable_hr_filter((data[0] >> 4) & 3);
    const size_t step = 1 + (data[0] * 131u) % 4096;
    for (size_t pos = 1; pos < size;) {
        const size_t n = std::min(step, size - pos);
        parser.parseRecvData(std::make_unique<Nerio2RecvDataUnit>(data + pos, n));
        pos += n;
    }
    nerio_point_cloud_scan_t scan;
    while (parser.getScansAvailable() > 0 && parser.recvData(scan, 1)) {
        if (scan.angle_resolution == 0) std::abort();
    }
    return 0;
}
