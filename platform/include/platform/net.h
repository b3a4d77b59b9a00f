/// @file
/// Thin socket layer: the only place that knows whether Winsock or BSD sockets sit underneath.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

#ifdef _WIN32
using socket_t = std::uintptr_t;  ///< SOCKET
#else
using socket_t = int;
#endif

/// ~0 is INVALID_SOCKET on Windows and -1 on POSIX.
inline constexpr socket_t INVALID_SOCK = static_cast<socket_t>(~static_cast<socket_t>(0));

/// Socket-layer start-up and release (WSAStartup 2.2 / WSACleanup; no-ops on POSIX).
bool net_startup();
void net_cleanup();

enum class NetErr { none, would_block, invalid_argument, timed_out, other };
/// Classifies the calling thread's last socket error.
NetErr last_net_error();
int last_net_error_code();

/// IPv4 endpoint in host byte order.
struct Endpoint {
    uint32_t ip = 0;
    uint16_t port = 0;
};
/// Dotted-quad text to an address; false for anything else (no name resolution).
bool parse_ipv4(const std::string& text, uint32_t& ip);
std::string format_ipv4(uint32_t ip);
// A dotted quad as parse_ipv4 reads it, otherwise the first IPv4 address the system's resolver
// gives for the host name; false when there is none.
bool resolve_ipv4(const std::string& host, uint32_t& ip);
// This machine's host name; "" when the system does not tell.
std::string host_name();
inline constexpr uint32_t LOOPBACK_IP = 0x7F000001u;

socket_t tcp_socket();
socket_t udp_socket();
void close_socket(socket_t s);
/// Wakes any thread blocked in a receive on s (close alone does not on POSIX); errors ignored.
void shutdown_socket(socket_t s);
/// Ends the sending side only (the peer reads an end of stream); receiving goes on.
void shutdown_send(socket_t s);

bool set_nonblocking(socket_t s, bool on);
bool set_recv_timeout(socket_t s, uint32_t ms);  ///< 0 = none
bool set_send_timeout(socket_t s, uint32_t ms);
bool set_reuse_addr(socket_t s);
bool set_tcp_nodelay(socket_t s);
bool set_recv_buffer(socket_t s, int bytes);
bool set_send_buffer(socket_t s, int bytes);
/// TCP keepalive: first probe after `idle_ms` of silence, then every `interval_ms`; the connection
/// fails after `probes` unanswered probes (Windows before 10 1709 always sends 10).
bool set_keepalive(socket_t s, uint32_t idle_ms, uint32_t interval_ms, int probes);
/// Keepalive settings as the system reports them; false when they cannot be read. Windows does not
/// report its timings (idle_ms and interval_ms are then 0).
struct KeepaliveInfo {
    bool on = false;
    uint32_t idle_ms = 0;
    uint32_t interval_ms = 0;
};
bool get_keepalive(socket_t s, KeepaliveInfo& out);

/// Starts a connect; true when connected at once. On false, last_net_error() tells
/// would_block for a non-blocking connect in progress.
bool connect_start(socket_t s, const Endpoint& to);
enum class WaitResult { ready, timeout, error };
/// Waits for a non-blocking connect; ready only when the connection is established
/// (a refused connect is reported as error, whatever select says).
WaitResult wait_connected(socket_t s, uint32_t timeout_ms);
/// Waits until s is readable. timeout_ms < 0 waits forever.
WaitResult wait_readable(socket_t s, int timeout_ms);

bool bind_socket(socket_t s, const Endpoint& at);
bool listen_socket(socket_t s, int backlog);
/// The largest listen backlog the system takes (SOMAXCONN).
int listen_backlog_max();
socket_t accept_socket(socket_t s, Endpoint* peer);
bool local_endpoint(socket_t s, Endpoint& out);

/// Byte counts, or -1 on error. recv returns 0 when the peer closed (TCP) or on shutdown.
long send_bytes(socket_t s, const void* data, size_t n);
bool send_all(socket_t s, const void* data, size_t n);
long recv_bytes(socket_t s, void* buf, size_t n);
long send_to(socket_t s, const void* data, size_t n, const Endpoint& to);
long recv_from(socket_t s, void* buf, size_t n, Endpoint* from);

/// Move-only owner of a socket handle.
class Socket {
  public:
    Socket() = default;
    explicit Socket(socket_t s) : s_(s) {}
    ~Socket() { reset(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& o) noexcept : s_(o.release()) {}
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    socket_t get() const { return s_; }
    bool valid() const { return s_ != INVALID_SOCK; }
    socket_t release() {
        socket_t s = s_;
        s_ = INVALID_SOCK;
        return s;
    }
    void reset(socket_t s = INVALID_SOCK) {
        if (s_ != INVALID_SOCK) close_socket(s_);
        s_ = s;
    }

  private:
    socket_t s_ = INVALID_SOCK;
};

}  // namespace platform
