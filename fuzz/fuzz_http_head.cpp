// HTTP head reading and Content-Length on arbitrary bytes delivered in arbitrary pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tcp_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the piece size, 1 to 200 (a byte of 255 gives 56); the stream itself
    // starts at the second.
    const size_t step = 1 + data[0] % 200;
    size_t pos = 1;
    RecvFn recv_fn = [&](char* buf, size_t n) -> long {
        // Returning 0 stands for a peer that has closed the connection.
        if (pos >= size) return 0;
        const size_t k = std::min({n, step, size - pos});
        std::memcpy(buf, data + pos, k);
        pos += k;
        return static_cast<long>(k);
    };
    std::string head, rest, method, path, body;
    if (http_read_head(recv_fn, head, rest)) {
        http_request_line(head, method, path);
        const long cl = http_find_content_length(head);
        // With a negative or too large length the body is not read and stays empty, yet the log
        // line is still built.
        if (cl >= 0 && cl <= HTTP_MAX_BODY) http_read_body(recv_fn, rest, cl, body);
        http_log_line(path, cl, body);
    }
    return 0;
}
