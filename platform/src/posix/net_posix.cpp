/*
 * Wraps IPv4 TCP and UDP sockets in a small portable layer over the POSIX calls. An Endpoint holds
 * address and port in host byte order and is converted to or from sockaddr_in only at the system
 * call. A client goes through connect_start, wait_connected and then the send and receive calls; a
 * server goes through bind_socket, listen_socket and accept_socket. Failed socket calls leave
 * their reason in errno, so last_net_error has to be asked before another call overwrites it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/net.h"

namespace platform {

namespace {
sockaddr_in to_sockaddr(const Endpoint& e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(e.ip);
    a.sin_port = htons(e.port);
    return a;
}
Endpoint from_sockaddr(const sockaddr_in& a) {
    return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

// Splits milliseconds into the timeval these options take: 1500 becomes 1 s and 500000 us. With 0
// both fields are zero, which the system reads as no timeout at all.
bool set_timeout_opt(socket_t s, int opt, uint32_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setsockopt(s, SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}
}  // namespace

bool net_startup() {
    // A peer that closes must not kill the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}
void net_cleanup() {}

int last_net_error_code() {
    return errno;
}

NetErr last_net_error() {
    switch (errno) {
        case 0:
            return NetErr::none;
        // Where EAGAIN and EWOULDBLOCK are the same number, two case labels would not compile,
        // hence the guard around the second.
        case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
        case EAGAIN:
#endif
        // A non-blocking connect that is still under way counts as would_block, so callers treat
        // it like any other operation to wait for.
        case EINPROGRESS:
            return NetErr::would_block;
        case EINVAL:
            return NetErr::invalid_argument;
        case ETIMEDOUT:
            return NetErr::timed_out;
        default:
            return NetErr::other;
    }
}

bool parse_ipv4(const std::string& text, uint32_t& ip) {
    if (text.find('\0') != std::string::npos) return false;  // inet_pton would stop there
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    ip = ntohl(a.s_addr);
    return true;
}

// Takes the bytes from the highest down: 0x01020304 gives 1, 2, 3 and 4 joined by dots.
std::string format_ipv4(uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
           std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

socket_t tcp_socket() {
    // Setting close-on-exec at creation leaves no gap in which another thread could fork and exec
    // a child that inherits the socket.
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}
socket_t udp_socket() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}
void close_socket(socket_t s) {
    if (s != INVALID_SOCK) ::close(s);
}
// Ends both directions but keeps the descriptor, which still has to go to close_socket.
void shutdown_socket(socket_t s) {
    if (s != INVALID_SOCK) ::shutdown(s, SHUT_RDWR);
}

// The peer reads end of stream once it has taken all data sent before, while this side can go on
// receiving.
void shutdown_send(socket_t s) {
    if (s != INVALID_SOCK) ::shutdown(s, SHUT_WR);
}

// A dotted address is taken as it is, without a name lookup. Otherwise the first IPv4 result wins,
// and ip stays untouched on failure.
bool resolve_ipv4(const std::string& host, uint32_t& ip) {
    if (parse_ipv4(host, ip)) return true;
    if (host.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    bool ok = false;
    for (addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
            ok = true;
            break;
        }
    }
    freeaddrinfo(res);
    return ok;
}

std::string host_name() {
    // The last byte is never offered to gethostname, so even a cut-off name ends in a NUL.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

bool set_nonblocking(socket_t s, bool on) {
    // The flags are read first so that only O_NONBLOCK changes and the others survive.
    int fl = fcntl(s, F_GETFL, 0);
    if (fl < 0) return false;
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, fl) == 0;
}
bool set_recv_timeout(socket_t s, uint32_t ms) {
    return set_timeout_opt(s, SO_RCVTIMEO, ms);
}
bool set_send_timeout(socket_t s, uint32_t ms) {
    return set_timeout_opt(s, SO_SNDTIMEO, ms);
}
bool set_reuse_addr(socket_t s) {
    int one = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}
bool set_tcp_nodelay(socket_t s) {
    int one = 1;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}
bool set_recv_buffer(socket_t s, int bytes) {
    return setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}
bool set_send_buffer(socket_t s, int bytes) {
    return setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}
bool set_keepalive(socket_t s, uint32_t idle_ms, uint32_t interval_ms, int probes) {
    int one = 1;
    // Whole seconds, at least one.
    int idle = static_cast<int>(idle_ms < 1000 ? 1 : idle_ms / 1000);
    int intvl = static_cast<int>(interval_ms < 1000 ? 1 : interval_ms / 1000);
    bool ok = setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0;
    // The call stands before "&& ok" so that each option is still tried after an earlier one
    // failed.
    ok = setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 && ok;
    ok = setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) == 0 && ok;
    ok = setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 && ok;
    return ok;
}
bool get_keepalive(socket_t s, KeepaliveInfo& out) {
    int on = 0, idle = 0, intvl = 0;
    socklen_t len = sizeof on;
    if (getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, &len) != 0) return false;
    // getsockopt writes the length back, so it is set anew before each call. out is filled only
    // after all three succeed; an idle time set as 1500 ms reads back as 1000.
    len = sizeof idle;
    if (getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len) != 0) return false;
    len = sizeof intvl;
    if (getsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len) != 0) return false;
    out.on = on != 0;
    out.idle_ms = static_cast<uint32_t>(idle) * 1000u;
    out.interval_ms = static_cast<uint32_t>(intvl) * 1000u;
    return true;
}

// On a non-blocking socket false is the usual first answer: last_net_error then gives would_block
// and wait_connected finds the outcome.
bool connect_start(socket_t s, const Endpoint& to) {
    sockaddr_in a = to_sockaddr(to);
    return ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

WaitResult wait_connected(socket_t s, uint32_t timeout_ms) {
    pollfd p{s, POLLOUT, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(timeout_ms));
    } while (r < 0 && errno == EINTR);
    if (r == 0) return WaitResult::timeout;
    if (r < 0) return WaitResult::error;
    // A refused connect shows as writable too: only SO_ERROR tells.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        errno = err;
        return WaitResult::error;
    }
    return WaitResult::ready;
}

// A negative timeout waits without limit. Ready also covers a hang-up or socket error, since
// revents is not examined; the next receive tells which it is. After a signal the wait starts
// again with the full timeout.
WaitResult wait_readable(socket_t s, int timeout_ms) {
    pollfd p{s, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return WaitResult::timeout;
    if (r < 0) return WaitResult::error;
    return WaitResult::ready;
}

bool bind_socket(socket_t s, const Endpoint& at) {
    sockaddr_in a = to_sockaddr(at);
    return ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}
bool listen_socket(socket_t s, int backlog) {
    return ::listen(s, backlog) == 0;
}
int listen_backlog_max() {
    return SOMAXCONN;
}
// A signal during the wait only repeats the call. peer may be null and is written only on success.
socket_t accept_socket(socket_t s, Endpoint* peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    socket_t c;
    do {
        c = ::accept4(s, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    if (c >= 0 && peer) *peer = from_sockaddr(a);
    return c < 0 ? INVALID_SOCK : c;
}
// After binding to port 0 this is how to learn the port the system picked.
bool local_endpoint(socket_t s, Endpoint& out) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    out = from_sockaddr(a);
    return true;
}

// May take fewer than n bytes; the count returned says how many, and -1 means an error.
long send_bytes(socket_t s, const void* data, size_t n) {
    ssize_t r;
    do {
        r = ::send(s, data, n, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
}
// Repeats until everything is taken: of 10 bytes, a first send of 4 leaves 6 for the next. False
// can come after part of the data has gone out, and also when a non-blocking socket's buffer is
// full.
bool send_all(socket_t s, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        long r = send_bytes(s, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
// For a stream, 0 with a non-zero n means the peer has ended its sending side; -1 is an error.
long recv_bytes(socket_t s, void* buf, size_t n) {
    ssize_t r;
    do {
        r = ::recv(s, buf, n, 0);
    } while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
}
long send_to(socket_t s, const void* data, size_t n, const Endpoint& to) {
    sockaddr_in a = to_sockaddr(to);
    return static_cast<long>(
        ::sendto(s, data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a));
}
long recv_from(socket_t s, void* buf, size_t n, Endpoint* from) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t r;
    // One call takes one datagram; whatever does not fit into n bytes is dropped by the system.
    do {
        r = ::recvfrom(s, buf, n, 0, reinterpret_cast<sockaddr*>(&a), &len);
    } while (r < 0 && errno == EINTR);
    if (r >= 0 && from) *from = from_sockaddr(a);
    return static_cast<long>(r);
}

}  // namespace platform
