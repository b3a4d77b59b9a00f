// The message parser fed arbitrary datagrams (each prefixed by a 2-byte length in the input).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "nerio2_parser.h"

using namespace nerio2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // On the heap: the parser holds large filter tables.
    auto owner = std::make_unique<Nerio2MsgParser>(nullptr);
    Nerio2MsgParser& parser = *owner;
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t n = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        n = std::min(n, size - pos);
        parser.parseRecvData(std::make_unique<Nerio2RecvDataUnit>(data + pos, n));
        pos += n;
    }
    nerio_point_cloud_scan_t scan;
    while (parser.getScansAvailable() > 0 && parser.recvData(scan, 1)) {
    }
    return 0;
}
