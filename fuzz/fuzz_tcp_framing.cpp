// Command framing and parsing on an arbitrary byte stream cut into arbitrary pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json_utils.h"
#include "tcp_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    CommandFramer framer;
    size_t pos = 1;
    const size_t step = 1 + data[0] % 64;
    size_t total = 0;
    while (pos < size) {
        const size_t n = std::min(step, size - pos);
        framer.feed(reinterpret_cast<const char*>(data + pos), n, [&](const std::string& m) {
            total += m.size() + 1;
            const std::string msg = json_trim(m);
            classify_command(msg);
            StartRequest r = parse_start_request(msg);
            // Replies must stay one JSON object whatever the client sent.
            const std::string rep = reply_scan_start(r.function, r.task_id, r.scan_time);
            if (rep.empty() || rep.front() != '{' || rep.back() != '}') std::abort();
            reply_count_done(3, r.task_id);
            scan_time_ms(r.scan_time);
        });
        pos += n;
    }
    if (total + framer.pending() != size - 1) std::abort();
    return 0;
}
