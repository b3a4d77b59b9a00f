/*
 * Receives an HTTP request piece by piece, picks out its parts and builds the head of the answer.
 * The calls depend on each other: http_read_head yields the head plus the bytes that came after
 * it, the request line and Content-Length are read from that head, and http_read_body needs those
 * extra bytes back, or the start of the body is lost. Receiving goes through a RecvFn, so the same
 * reading code works with and without a total deadline. Nothing is kept between calls.
 */
#include "http_wire.h"

#include <algorithm>
#include <limits>
#include <sstream>

namespace {

// Keeps a time-out apart from other failures, because http_read_body discards the body on a
// time-out but keeps what it has after a close (0) or another error.
long recv_piece(platform::socket_t c, char* buf, size_t n) {
    long r = platform::recv_bytes(c, buf, n);
    if (r < 0) {
        platform::NetErr e = platform::last_net_error();
        if (e == platform::NetErr::would_block || e == platform::NetErr::timed_out)
            return RECV_TIMED_OUT;
    }
    return r;
}

}  // namespace

RecvFn recv_before(platform::socket_t c, std::chrono::steady_clock::time_point deadline,
                   uint32_t piece_ms) {
    return [c, deadline, piece_ms](char* buf, size_t n) -> long {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The remainder is cut to whole milliseconds, so less than 1 ms counts as passed.
        // Returning here also keeps a negative remainder from the cast below, which would turn it
        // into a huge wait.
        if (left <= 0) return RECV_TIMED_OUT;
        // With 3000 ms left and a `piece_ms` of 10000 the wait is 3000; with 15000 left it is
        // 10000. The socket keeps the last value set here.
        platform::set_recv_timeout(c, static_cast<uint32_t>(std::min<long long>(left, piece_ms)));
        return recv_piece(c, buf, n);
    };
}

// Sets no time-out of its own: each receive waits as long as the socket is already set to.
bool http_read_head(platform::socket_t c, std::string& head, std::string& rest) {
    return http_read_head([c](char* buf, size_t n) { return recv_piece(c, buf, n); }, head, rest);
}

bool http_read_head(const RecvFn& recv_fn, std::string& head, std::string& rest) {
    head.clear();
    rest.clear();
    char buf[HTTP_RECV_CHUNK];
    // The size is checked before a receive, so the buffer can reach 65535 + 8192 = 73727 bytes,
    // and an end mark in that last piece still counts.
    while (head.size() <= HTTP_MAX_HEAD) {
        long n = recv_fn(buf, sizeof buf);
        if (n <= 0) return false;
        // The end mark may straddle two pieces.
        size_t from = head.size() >= 3 ? head.size() - 3 : 0;
        head.append(buf, static_cast<size_t>(n));
        size_t p = head.find("\r\n\r\n", from);
        if (p != std::string::npos) {
            rest = head.substr(p + 4);
            head.resize(p);
            return true;
        }
    }
    return false;
}

// The first line with the name decides. A value without digits gives 0, "12abc" gives 12 and "-5"
// gives -5, so callers must check the range.
long http_find_content_length(const std::string& head) {
    size_t pos = 0;
    while (pos <= head.size()) {
        size_t eol = head.find('\n', pos);
        size_t end = eol == std::string::npos ? head.size() : eol;
        std::string line = head.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (name == "content-length") {
                // strtol, base 10, without its locale: leading space, a sign, digits.
                size_t i = colon + 1;
                auto is_space = [](char c) {
                    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
                           c == '\r';
                };
                while (i < line.size() && is_space(line[i])) ++i;
                bool neg = false;
                if (i < line.size() && (line[i] == '+' || line[i] == '-')) neg = line[i++] == '-';
                // Out of range saturates, as strtol does.
                constexpr long CAP = std::numeric_limits<long>::max();
                long v = 0;
                bool over = false;
                for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                    long d = line[i] - '0';
                    // Tests before multiplying, since signed overflow is undefined. With a 32-bit
                    // long, v = 214748364 accepts the digit 7 (exactly the maximum) and saturates
                    // on 8.
                    if (over || v > (CAP - d) / 10)
                        over = true;
                    else
                        v = v * 10 + d;
                }
                if (over) return neg ? std::numeric_limits<long>::min() : CAP;
                return neg ? -v : v;
            }
        }
        if (eol == std::string::npos) break;
        pos = eol + 1;
    }
    return -1;
}

void http_request_line(const std::string& head, std::string& method, std::string& path) {
    method.clear();
    path.clear();
    std::istringstream is(head.substr(0, head.find("\r\n")));
    is >> method >> path;
}

// `cl` must be range-checked by the caller, as it sizes the allocation. True does not mean
// complete: after an early close the caller has to compare the body's size with `cl`.
bool http_read_body(const RecvFn& recv_fn, std::string rest, long cl, std::string& body) {
    size_t want = cl > 0 ? static_cast<size_t>(cl) : 0;
    // One allocation of the announced size instead of doubling growth (the length was checked).
    if (want > rest.size()) rest.reserve(want);
    char buf[HTTP_RECV_CHUNK];
    while (rest.size() < want) {
        long n = recv_fn(buf, sizeof buf);
        if (n == RECV_TIMED_OUT) return false;
        if (n <= 0) break;
        rest.append(buf, static_cast<size_t>(n));
    }
    if (rest.size() > want) rest.resize(want);
    body = std::move(rest);
    return true;
}

std::string http_response_head(int code, const std::string& reason, const std::string& content_type,
                               uint64_t content_length,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string o = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    o += "Content-Type: " + content_type + "\r\n";
    o += "Content-Length: " + std::to_string(content_length) + "\r\n";
    for (const auto& [k, v] : headers) o += k + ": " + v + "\r\n";
    o += "Connection: close\r\n\r\n";
    return o;
}
