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

#include "platform/net.h"
#include "status_http.h"
#include "tcp_server.h"

// Limits, as on the command server's HTTP front end.
inline constexpr size_t STATUS_MAX_HEAD = HTTP_MAX_HEAD;
inline constexpr uint32_t STATUS_RECV_TIMEOUT_MS = HTTP_RECV_TIMEOUT_MS;
inline constexpr uint32_t STATUS_TOTAL_DEADLINE_MS = HTTP_TOTAL_DEADLINE_MS;
inline constexpr uint32_t STATUS_SEND_TIMEOUT_MS = 10000;
// Connections served at once; more are answered 503 at once and closed.
inline constexpr size_t STATUS_MAX_CONNECTIONS = 32;
inline constexpr int STATUS_LISTEN_BACKLOG = 16;

// The full response text (HEAD: without the body, Content-Length still that of the body).
std::string status_response_text(const StatusResponse& r, bool head_only);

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
        std::thread th;
        std::atomic<bool> done{false};
    };
    void accept_loop();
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
