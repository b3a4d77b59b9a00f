// The command server's listener and lifetime: set-up of the port, the accept loop with its
// admission rules, and the orderly stop. The connections, the commands and the request live in
// the other server files (server_internal.h lists them).
#include "tcp_server.h"

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_filter.h"
#include "config.h"
#include "console.h"
#include "count.h"
#include "server_internal.h"

namespace srv {

namespace {

// The listening socket of a server loop and the address it serves.
struct Listener {
    platform::Socket sock;
    uint32_t ip = 0;
    uint16_t port = 0;
};

// Who may connect, and how many connections of the server's kind may be open at once.
struct AcceptPolicy {
    std::vector<AllowRule> allow;
    int max_conns = 0;
};

// The one server loop that may run at a time: whether it runs, where it listens, and whether an
// orderly stop has begun. request_stop() may come from any thread.
class ServerLifetime {
  public:
    // False, after the console line, when a server loop runs already.
    bool begin(const char* tag, const Listener& l);
    // The loop could not go on to serve; nothing is registered any more.
    void abandon();
    // The accept loop is over: the listening socket is about to close.
    void listener_closing();
    void end();
    // The port of the running loop; 0 when none runs.
    uint16_t port() const;
    bool request_stop();
    const std::atomic<bool>& stopping() const { return stopping_; }

    std::function<void()> listening_hook;  // set before a server starts, read by its loop

  private:
    std::atomic<bool> stopping_{false};
    mutable std::mutex mtx_;
    bool running_ = false;
    platform::socket_t listen_sock_ = platform::INVALID_SOCK;
    uint16_t listen_port_ = 0;
    uint32_t listen_ip_ = 0;
};

ServerLifetime& lifetime() {
    static ServerLifetime l;
    return l;
}

// Makes a blocked accept return: shut the socket down, and connect to it where shutting a
// listening socket down does not wake the accept.
void wake_listener(platform::socket_t ls, uint32_t ip, uint16_t port) {
    platform::shutdown_socket(ls);
    platform::Socket s(platform::tcp_socket());
    if (!s.valid()) return;
    platform::set_nonblocking(s.get(), true);
    if (!platform::connect_start(s.get(), {ip != 0 ? ip : platform::LOOPBACK_IP, port}))
        platform::wait_connected(s.get(), 200);
}

bool ServerLifetime::begin(const char* tag, const Listener& l) {
    std::lock_guard<std::mutex> lk(mtx_);
    if (running_) {
        say_err(Text::err_srv_running, {{"tag", tag}});
        return false;
    }
    running_ = true;
    stopping_ = false;
    listen_sock_ = l.sock.get();
    listen_port_ = l.port;
    listen_ip_ = l.ip;
    return true;
}

void ServerLifetime::abandon() {
    std::lock_guard<std::mutex> lk(mtx_);
    running_ = false;
    listen_sock_ = platform::INVALID_SOCK;
}

void ServerLifetime::listener_closing() {
    std::lock_guard<std::mutex> lk(mtx_);
    listen_sock_ = platform::INVALID_SOCK;
}

void ServerLifetime::end() {
    std::lock_guard<std::mutex> lk(mtx_);
    running_ = false;
}

uint16_t ServerLifetime::port() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return running_ ? listen_port_ : 0;
}

bool ServerLifetime::request_stop() {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!running_) return false;
    if (!stopping_.exchange(true) && listen_sock_ != platform::INVALID_SOCK)
        wake_listener(listen_sock_, listen_ip_, listen_port_);
    return true;
}

void shutdown_server(const char* tag) {
    say(Text::srv_stopping, {{"tag", tag}});
    connections().shutdown_all();
    quit_auto_stop();
    discard_on_service_stop(tag);
    connections().wait_no_threads();
    finishes().wait_none();
    wait_count_writers();
    say(Text::srv_stopped, {{"tag", tag}});
}

// False, after the console message, when the socket cannot be created, bound or set listening.
bool open_listener(bool http, Listener& l) {
    l.sock = platform::Socket(platform::tcp_socket());
    if (!l.sock.valid()) {
        say_err(http ? Text::err_http_socket : Text::err_tcp_socket);
        return false;
    }
    // A restart right after served exchanges must not wait for their TIME_WAIT (on Windows this
    // asks for exclusive use of the port instead).
    platform::set_reuse_addr(l.sock.get());
    // Validated by the configuration loader; anything else means every interface.
    if (!platform::parse_ipv4(cfg.server.bind, l.ip)) l.ip = 0;
    if (!platform::bind_socket(l.sock.get(), {l.ip, l.port})) {
        say_err(http ? Text::err_http_bind : Text::err_tcp_bind, {{"port", l.port}});
        return false;
    }
    if (!platform::listen_socket(l.sock.get(), platform::listen_backlog_max())) {
        say_err(http ? Text::err_http_listen : Text::err_tcp_listen);
        return false;
    }
    return true;
}

// The configured client rules; named on the console when there are any.
std::vector<AllowRule> allowed_clients(const char* tag) {
    std::vector<AllowRule> allow;
    for (const auto& a : cfg.server.allow) {
        AllowRule r;
        if (parse_allow_rule(a, r)) allow.push_back(r);
    }
    if (!allow.empty()) {
        std::string list;
        for (const auto& a : cfg.server.allow) list += (list.empty() ? "" : ", ") + a;
        say(Text::srv_allow_list, {{"tag", tag}, {"list", list}});
    }
    return allow;
}

// False when the thread cannot be created; the server is then no longer registered.
bool start_auto_stop(const char* tag, std::thread& th) {
    allow_auto_stop();
    try {
        th = std::thread(auto_stop_loop);
    } catch (const std::exception&) {
        say_err(Text::err_srv_auto_stop_thread, {{"tag", tag}});
        lifetime().abandon();
        return false;
    }
    return true;
}

// Each server run starts with fresh flood lines and the configured pending budget.
void reset_flood_limits() {
    flood_lines().reset();
    pending_budget().set_limit(static_cast<size_t>(cfg.server.max_pending_mib) << 20);
}

void note_accept_failure(const char* tag, LineRateLimit& lines) {
    uint64_t left_out = 0;
    if (lines.allow(Clock::now(), left_out)) {
        if (left_out > 0) say(Text::srv_accept_left_out, {{"tag", tag}, {"n", left_out}});
        say(Text::srv_accept_failed, {{"tag", tag}});
    }
    // A persistent failure (no free handles) must not spin a core and flood the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void refuse_connection(platform::socket_t c, LimitedLine& line, const std::string& text,
                       const char* tag) {
    platform::close_socket(c);
    say_limited(line, text, tag);
}

// Closes a connection the policy refuses; true when it may be served.
bool admit_connection(bool http, const char* tag, platform::socket_t c,
                      const platform::Endpoint& peer, const AcceptPolicy& policy) {
    if (!client_allowed(policy.allow, peer.ip)) {
        refuse_connection(c, flood_lines().refused,
                          text(Text::srv_refused_client,
                               {{"tag", tag}, {"address", platform::format_ipv4(peer.ip)}}),
                          tag);
        return false;
    }
    if (connections().open_count(http) >= policy.max_conns) {
        refuse_connection(
            c, flood_lines().full,
            text(Text::srv_connections_full, {{"tag", tag}, {"max", policy.max_conns}}), tag);
        return false;
    }
    return true;
}

// Serves accepted connections until an orderly stop wakes the accept.
void accept_until_stopped(bool http, const char* tag, platform::socket_t ls,
                          const AcceptPolicy& policy) {
    LineRateLimit accept_lines{std::chrono::milliseconds(SERVER_LINE_INTERVAL_MS)};
    for (;;) {
        platform::Endpoint peer;
        platform::socket_t c = platform::accept_socket(ls, &peer);
        if (lifetime().stopping()) {
            if (c != platform::INVALID_SOCK) platform::close_socket(c);
            return;
        }
        if (c == platform::INVALID_SOCK) {
            note_accept_failure(tag, accept_lines);
            continue;
        }
        if (admit_connection(http, tag, c, peer, policy)) spawn_connection(http, c);
    }
}

// After the accept loop: closes the port, then stops in order.
void stop_serving(const char* tag, Listener& l, std::thread& auto_stop) {
    lifetime().listener_closing();
    l.sock.reset();
    shutdown_server(tag);
    auto_stop.join();
    lifetime().end();
}

// False when the listening socket could not be set up.
bool run_server_loop(bool http, uint16_t port) {
    const char* tag = http ? "[HTTP]" : "[TCP]";
    Listener l;
    l.port = port;
    if (!open_listener(http, l)) return false;
    if (l.ip != 0)
        say(Text::srv_listen_address, {{"tag", tag}, {"address", platform::format_ipv4(l.ip)}});
    AcceptPolicy policy;
    policy.allow = allowed_clients(tag);
    if (l.port == 0) {
        // The system picked the port; the line above showed 0.
        platform::Endpoint bound;
        if (platform::local_endpoint(l.sock.get(), bound)) l.port = bound.port;
        say(Text::srv_listen_port_actual, {{"tag", tag}, {"port", l.port}});
    }
    if (!lifetime().begin(tag, l)) return false;
    std::thread auto_stop;
    if (!start_auto_stop(tag, auto_stop)) return false;
    say(http ? Text::http_ready : Text::tcp_ready);
    if (lifetime().listening_hook) lifetime().listening_hook();
    policy.max_conns = cfg.server.max_connections;
    reset_flood_limits();
    accept_until_stopped(http, tag, l.sock.get(), policy);
    stop_serving(tag, l, auto_stop);
    return true;
}

}  // namespace

const std::atomic<bool>& server_stopping() {
    return lifetime().stopping();
}

}  // namespace srv

void set_server_driver(nerio2::nerio2_driver* driver) {
    srv::set_driver(driver);
}

bool run_tcp_server(nerio2::nerio2_driver& driver) {
    set_server_driver(&driver);
    uint16_t port = cfg.server.port;
    say(Text::tcp_mode_banner);
    say(Text::tcp_listen_port, {{"port", port}});
    return srv::run_server_loop(false, port);
}

bool run_http_server(nerio2::nerio2_driver& driver) {
    set_server_driver(&driver);
    uint16_t port = cfg.server.port;
    say(Text::http_mode_banner);
    say(Text::http_listen_port, {{"port", port}});
    return srv::run_server_loop(true, port);
}

uint16_t server_listen_port() {
    return srv::lifetime().port();
}

void set_server_listening_hook(std::function<void()> fn) {
    srv::lifetime().listening_hook = std::move(fn);
}

bool request_server_stop() {
    return srv::lifetime().request_stop();
}
