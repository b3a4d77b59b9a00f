// Winsock 2 side of the socket layer.
// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <climits>

#include "platform/net.h"

static_assert(sizeof(platform::socket_t) == sizeof(SOCKET), "socket_t must hold a SOCKET");
static_assert(platform::INVALID_SOCK == INVALID_SOCKET, "INVALID_SOCK must be INVALID_SOCKET");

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

// Winsock lengths are int.
int clamp_len(size_t n) {
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

bool set_timeout_opt(socket_t s, int opt, uint32_t ms) {
    DWORD v = ms;  // milliseconds, unlike POSIX's timeval
    return setsockopt(s, SOL_SOCKET, opt, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

socket_t make_socket(int type, int proto) {
    SOCKET s = WSASocketW(AF_INET, type, proto, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    // Older systems reject the no-inherit flag.
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL)
        s = WSASocketW(AF_INET, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED);
    return s;
}

// A receive on a socket that was shut down, or one that shutdown_socket cancelled, reads as
// 0 bytes as on POSIX, not as an error.
bool ended_by_shutdown(int err) {
    return err == WSAESHUTDOWN || err == WSA_OPERATION_ABORTED || err == WSAEINTR;
}

// One decimal part of a dotted quad: 1 to 3 digits, no leading zero, at most 255.
bool parse_octet(const char*& p, uint32_t& v) {
    if (*p < '0' || *p > '9') return false;
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
    v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        if (++digits > 3) return false;
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    return v <= 255;
}
}  // namespace

bool net_startup() {
    WSADATA d;
    if (WSAStartup(MAKEWORD(2, 2), &d) != 0) return false;
    if (LOBYTE(d.wVersion) != 2 || HIBYTE(d.wVersion) != 2) {
        WSACleanup();
        return false;
    }
    return true;
}
void net_cleanup() {
    WSACleanup();
}

int last_net_error_code() {
    return WSAGetLastError();
}

NetErr last_net_error() {
    switch (WSAGetLastError()) {
        case 0:
            return NetErr::none;
        case WSAEWOULDBLOCK:  // 10035
            return NetErr::would_block;
        case WSAEINVAL:  // 10022
            return NetErr::invalid_argument;
        case WSAETIMEDOUT:  // 10060
            return NetErr::timed_out;
        default:
            return NetErr::other;
    }
}

// Parsed by hand: the system parsers differ in what they accept (short forms, leading zeros).
bool parse_ipv4(const std::string& text, uint32_t& ip) {
    const char* p = text.c_str();
    if (text.size() != std::char_traits<char>::length(p)) return false;  // embedded NUL
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t v = 0;
        if (!parse_octet(p, v)) return false;
        out = (out << 8) | v;
        if (i < 3 && *p++ != '.') return false;
    }
    if (*p != '\0') return false;
    ip = out;
    return true;
}

std::string format_ipv4(uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
           std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

socket_t tcp_socket() {
    return make_socket(SOCK_STREAM, IPPROTO_TCP);
}

socket_t udp_socket() {
    socket_t s = make_socket(SOCK_DGRAM, IPPROTO_UDP);
    if (s != INVALID_SOCK) {
        // Otherwise an ICMP "port unreachable" for an earlier send fails the next receive
        // with WSAECONNRESET. Best effort: not every Winsock knows the option.
        BOOL report = FALSE;
        DWORD got = 0;
        WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &got, nullptr, nullptr);
    }
    return s;
}

void close_socket(socket_t s) {
    if (s != INVALID_SOCK) closesocket(s);
}

void shutdown_send(socket_t s) {
    if (s != INVALID_SOCK) ::shutdown(s, SD_SEND);
}

void shutdown_socket(socket_t s) {
    if (s == INVALID_SOCK) return;
    ::shutdown(s, SD_BOTH);
    // Neither a shutdown nor an unconnected datagram socket's lack of one reliably ends a
    // receive that another thread is blocked in; cancelling its pending I/O does (it then fails).
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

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
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

bool set_nonblocking(socket_t s, bool on) {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(s, FIONBIO, &mode) == 0;
}
bool set_recv_timeout(socket_t s, uint32_t ms) {
    return set_timeout_opt(s, SO_RCVTIMEO, ms);
}
bool set_send_timeout(socket_t s, uint32_t ms) {
    return set_timeout_opt(s, SO_SNDTIMEO, ms);
}
bool set_reuse_addr(socket_t s) {
    // SO_REUSEADDR on Windows lets another socket take over a port that is in use; a restarted
    // server binds again without it, so ask for exclusive use instead.
    BOOL one = TRUE;
    return setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                      sizeof one) == 0;
}
bool set_tcp_nodelay(socket_t s) {
    BOOL one = TRUE;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                      sizeof one) == 0;
}
bool set_send_buffer(socket_t s, int bytes) {
    return setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                      sizeof bytes) == 0;
}
bool set_keepalive(socket_t s, uint32_t idle_ms, uint32_t interval_ms, int probes) {
    tcp_keepalive ka{};
    ka.onoff = 1;
    ka.keepalivetime = idle_ms;
    ka.keepaliveinterval = interval_ms;
    DWORD got = 0;
    bool ok =
        WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr) == 0;
    BOOL one = TRUE;
    ok = setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one) ==
             0 &&
         ok;
#ifdef TCP_KEEPCNT
    // Windows 10 1709 and later; older systems keep their fixed count of 10.
    DWORD cnt = static_cast<DWORD>(probes);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&cnt), sizeof cnt);
#else
    (void)probes;
#endif
    return ok;
}
bool get_keepalive(socket_t s, KeepaliveInfo& out) {
    BOOL on = FALSE;
    int len = sizeof on;
    if (getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&on), &len) != 0)
        return false;
    out.on = on != FALSE;
    out.idle_ms = 0;
    out.interval_ms = 0;
    return true;
}
bool set_recv_buffer(socket_t s, int bytes) {
    return setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                      sizeof bytes) == 0;
}

bool connect_start(socket_t s, const Endpoint& to) {
    sockaddr_in a = to_sockaddr(to);
    return ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

WaitResult wait_connected(socket_t s, uint32_t timeout_ms) {
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(s, &wr);
    FD_SET(s, &ex);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout_ms / 1000);
    tv.tv_usec = static_cast<long>((timeout_ms % 1000) * 1000);
    int r = ::select(0, nullptr, &wr, &ex, &tv);
    if (r == 0) return WaitResult::timeout;
    if (r < 0) return WaitResult::error;
    // Winsock reports a failed connect in the exception set; SO_ERROR carries the reason.
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        return WaitResult::error;
    if (FD_ISSET(s, &ex) || !FD_ISSET(s, &wr) || err != 0) {
        WSASetLastError(err != 0 ? err : WSAECONNREFUSED);
        return WaitResult::error;
    }
    return WaitResult::ready;
}

WaitResult wait_readable(socket_t s, int timeout_ms) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(s, &rd);
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    int r = ::select(0, &rd, nullptr, nullptr, timeout_ms < 0 ? nullptr : &tv);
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
socket_t accept_socket(socket_t s, Endpoint* peer) {
    sockaddr_in a{};
    int len = sizeof a;
    SOCKET c = ::accept(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (c == INVALID_SOCKET) return INVALID_SOCK;
    SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    // Winsock hands on the listener's non-blocking mode; POSIX accept does not.
    u_long blocking = 0;
    ioctlsocket(c, FIONBIO, &blocking);
    if (peer) *peer = from_sockaddr(a);
    return c;
}
bool local_endpoint(socket_t s, Endpoint& out) {
    sockaddr_in a{};
    int len = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    out = from_sockaddr(a);
    return true;
}

long send_bytes(socket_t s, const void* data, size_t n) {
    return ::send(s, static_cast<const char*>(data), clamp_len(n), 0);
}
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
long recv_bytes(socket_t s, void* buf, size_t n) {
    const int r = ::recv(s, static_cast<char*>(buf), clamp_len(n), 0);
    if (r == SOCKET_ERROR && ended_by_shutdown(WSAGetLastError())) return 0;
    return r;
}
long send_to(socket_t s, const void* data, size_t n, const Endpoint& to) {
    sockaddr_in a = to_sockaddr(to);
    return ::sendto(s, static_cast<const char*>(data), clamp_len(n), 0,
                    reinterpret_cast<sockaddr*>(&a), sizeof a);
}
long recv_from(socket_t s, void* buf, size_t n, Endpoint* from) {
    sockaddr_in a{};
    int len = sizeof a;
    const int cap = clamp_len(n);
    int r = ::recvfrom(s, static_cast<char*>(buf), cap, 0, reinterpret_cast<sockaddr*>(&a), &len);
    // A datagram longer than the buffer arrives truncated, as on POSIX, instead of as an error.
    if (r == SOCKET_ERROR) {
        const int err = WSAGetLastError();
        if (err == WSAEMSGSIZE) {
            r = cap;
        } else if (ended_by_shutdown(err)) {
            if (from) *from = Endpoint{};
            return 0;
        }
    }
    if (r >= 0 && from) *from = from_sockaddr(a);
    return r;
}

}  // namespace platform
