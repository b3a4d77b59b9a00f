// The read-only status server: the dashboard, task reports, JSON and metrics on a port of its
// own, beside the command server. It reads only copies (the service state's snapshots and files
// under data/), so a slow or hostile client holds back neither a request nor the acquisition.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http_wire.h"
#include "platform/net.h"
#include "status_http.h"

// Limits. The head must arrive whole within a short deadline: a page's request is a few hundred
// bytes sent at once, and a client that trickles it holds a slot for no more than that.
inline constexpr size_t STATUS_MAX_HEAD = HTTP_MAX_HEAD;
inline constexpr uint32_t STATUS_RECV_TIMEOUT_MS = HTTP_RECV_TIMEOUT_MS;
inline constexpr uint32_t STATUS_HEAD_DEADLINE_MS = 2000;
inline constexpr uint32_t STATUS_SEND_TIMEOUT_MS = 10000;
// Connections served at once, and at most this many of them from one client address; more are
// answered 503 at once and closed, unless a reserved slot takes them.
inline constexpr size_t STATUS_MAX_CONNECTIONS = 32;
inline constexpr size_t STATUS_MAX_PER_ADDRESS = 8;
// Slots beyond those for /metrics and /api/status only, open to a connection that would be
// turned away: its whole head must be there within STATUS_RESERVED_HEAD_WAIT_MS of the accept,
// so that a slow client can never hold one.
inline constexpr size_t STATUS_RESERVED_CONNECTIONS = 4;
inline constexpr uint32_t STATUS_RESERVED_HEAD_WAIT_MS = 20;
inline constexpr int STATUS_LISTEN_BACKLOG = 16;
// A file body is sent in pieces of this size from one buffer per connection.
inline constexpr size_t STATUS_SEND_CHUNK_BYTES = 64u << 10;

// The response head (HEAD: Content-Length still that of the body).
std::string status_response_head(const StatusResponse& r);
// The full response text (HEAD: without the body) of a response whose body is in memory.
std::string status_response_text(const StatusResponse& r, bool head_only);
// Sends the response: head, then the body from memory or, for a file body, read and sent in
// pieces of STATUS_SEND_CHUNK_BYTES; false when the peer did not take it all.
bool status_send_response(platform::socket_t s, const StatusResponse& r, bool head_only);
// The routes a reserved slot answers.
bool status_reserved_route(const std::string& method, const std::string& target);

class StatusServer {
  public:
    explicit StatusServer(StatusContext ctx);
    ~StatusServer();  // stops
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Listens on `bind_ip`:`port` (port 0: any free port) and serves on threads of its own;
    // false with the reason in `err`.
    bool start(const std::string& bind_ip, uint16_t port, std::string& err);
    uint16_t port() const { return port_; }
    // Ends every connection and joins every thread.
    void stop();
    // Connections being served now (tests).
    size_t active_connections() const;

  private:
    struct Conn {
        platform::socket_t sock = platform::INVALID_SOCK;
        uint32_t ip = 0;
        bool reserved = false;
        std::string head;  // a reserved slot's head, read before its thread started
        std::thread th;
        std::atomic<bool> done{false};
    };
    void accept_loop();
    // Hands `c` to a thread of its own; false (socket closed) when none could be started.
    bool start_conn_locked(std::unique_ptr<Conn> c);
    void serve(Conn* c);
    void reap_locked();

    StatusRouter router_;
    platform::Socket listen_;
    uint16_t port_ = 0;
    std::thread accept_th_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mtx_;
    std::list<std::unique_ptr<Conn>> conns_;
};
