// The HTTP/1.1 wire pieces both HTTP servers use (the command front end and the status port):
// receiving with a deadline, the head, the request line, Content-Length, the body and the
// response head. No server state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net.h"

inline constexpr size_t HTTP_RECV_CHUNK = 8192;
inline constexpr size_t HTTP_MAX_HEAD = 65535;
// Head and body must each arrive within this time of the previous piece.
inline constexpr uint32_t HTTP_RECV_TIMEOUT_MS = 10000;

// `recv_fn` receives up to `n` bytes into `buf` like recv: the byte count, 0 when the peer
// closed, RECV_TIMED_OUT when the receive time-out ran out, -1 on any other error.
using RecvFn = std::function<long(char* buf, size_t n)>;
inline constexpr long RECV_TIMED_OUT = -2;
// Receives from `c` until `deadline`, each piece waiting at most `piece_ms` (less when the
// deadline is nearer); RECV_TIMED_OUT once it has passed.
RecvFn recv_before(platform::socket_t c, std::chrono::steady_clock::time_point deadline,
                   uint32_t piece_ms);

// Reads until the end of the head: `head` without the empty line, `rest` the bytes received
// after it. False when the peer closed or failed first, or the head passed HTTP_MAX_HEAD.
bool http_read_head(const RecvFn& recv_fn, std::string& head, std::string& rest);
bool http_read_head(platform::socket_t c, std::string& head, std::string& rest);
// Content-Length of the head, -1 when it has none.
long http_find_content_length(const std::string& head);
// Method and path of the request line.
void http_request_line(const std::string& head, std::string& method, std::string& path);
// Body of `cl` bytes: `rest` plus further receives, cut to `cl`; shorter when the peer stops
// sending. False (body unusable) when a receive timed out.
bool http_read_body(const RecvFn& recv_fn, std::string rest, long cl, std::string& body);

// The status line and header fields of a response that closes its connection, up to and with
// the empty line; `headers` come after Content-Length.
std::string http_response_head(int code, const std::string& reason, const std::string& content_type,
                               uint64_t content_length,
                               const std::vector<std::pair<std::string, std::string>>& headers);
