/*
 * Accepts TCP connections on one thread and answers a single request per connection on a thread of
 * its own. The accept loop counts the open connections, then starts a general one, tries a
 * reserved slot or sends a 503; a connection thread reads the head unless it was read for it, asks
 * the router for the answer, sends it and closes the socket. The connection list is shared under
 * one mutex, and a finished thread stays in it, marked done, until the accept loop or stop() joins
 * it. stop() ends the accept thread first, so that no connection can join the list while it is
 * being emptied.
 */
#include "status_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace {

bool send_text_all(platform::socket_t s, const std::string& text) {
    return platform::send_all(s, text.data(), text.size());
}

StatusResponse busy_response() {
    StatusResponse busy;
    busy.code = 503;
    busy.reason = "Service Unavailable";
    busy.body = "too many connections\n";
    busy.headers.emplace_back("Retry-After", "1");
    return busy;
}

// Runs on the accept thread, so the send timeout of 1000 ms bounds how long a client that does not
// read can hold up further accepts.
void turn_away(platform::socket_t s) {
    platform::set_send_timeout(s, 1000);
    send_text_all(s, status_response_text(busy_response(), false));
    platform::close_socket(s);
}

// Whether the bytes received so far can still become the request line of a reserved route.
bool could_be_reserved(const std::string& got) {
    for (const char* line :
         {"GET /metrics", "GET /api/status", "HEAD /metrics", "HEAD /api/status"}) {
        // Compares as much as both have: "GET /m" still fits "GET /metrics", "GET /t" fits none.
        // Bytes beyond the route are not looked at, so "GET /metricsx" passes here and is refused
        // later by status_reserved_route.
        const size_t n = std::min(got.size(), std::strlen(line));
        if (got.compare(0, n, line, n) == 0) return true;
    }
    return false;
}

// The head of a connection that asks for a reserved slot; false as soon as the bytes show that
// it asks for something else, so that a flood of other requests is turned away at once.
bool read_reserved_head(const RecvFn& recv_fn, std::string& head) {
    char buf[HTTP_RECV_CHUNK];
    while (head.size() <= STATUS_MAX_HEAD) {
        const long n = recv_fn(buf, sizeof buf);
        if (n <= 0) return false;
        // Steps back three bytes because the blank line may be split between two reads: "\r\n\r"
        // at the end of one and "\n" at the start of the next.
        const size_t from = head.size() >= 3 ? head.size() - 3 : 0;
        head.append(buf, static_cast<size_t>(n));
        if (!could_be_reserved(head)) return false;
        const size_t end = head.find("\r\n\r\n", from);
        if (end != std::string::npos) {
            // Drops the blank line and whatever came after it, leaving the request line and header
            // fields.
            head.resize(end);
            return true;
        }
    }
    return false;
}

}  // namespace

std::string status_response_head(const StatusResponse& r) {
    // The length is taken from the response and not from what will be sent, so a HEAD answer
    // announces the size that GET would deliver.
    const uint64_t length = r.file.empty() ? r.body.size() : r.file_bytes;
    auto headers = r.headers;
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    return http_response_head(r.code, r.reason, r.content_type, length, headers);
}

std::string status_response_text(const StatusResponse& r, bool head_only) {
    std::string o = status_response_head(r);
    if (!head_only) o += r.body;
    return o;
}

bool status_send_response(platform::socket_t s, const StatusResponse& r, bool head_only) {
    if (!send_text_all(s, status_response_head(r))) return false;
    if (head_only) return true;
    if (r.file.empty()) return send_text_all(s, r.body);
    std::ifstream in(r.file, std::ios::binary);
    // The head has already gone out with its Content-Length, so a file that cannot be opened now
    // can no longer become an error status; the client gets a head without its body.
    if (!in) return false;
    std::vector<char> buf(STATUS_SEND_CHUNK_BYTES);
    uint64_t left = r.file_bytes;
    while (left > 0) {
        // Bounded by what is left of file_bytes, so a file that has grown since its size was taken
        // does not send more than the head announced.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        in.read(buf.data(), static_cast<std::streamsize>(want));
        const size_t got = static_cast<size_t>(in.gcount());
        // A file cut short since its size was taken: the client sees a short body.
        if (got == 0) return false;
        if (!platform::send_all(s, buf.data(), got)) return false;
        left -= got;
    }
    return true;
}

bool status_reserved_route(const std::string& method, const std::string& target) {
    if (method != "GET" && method != "HEAD") return false;
    // Cuts at the first '?' or '#', so "/metrics?x=1" still counts as "/metrics". With neither
    // present find_first_of gives npos and the whole target is compared.
    const std::string path = target.substr(0, target.find_first_of("?#"));
    return path == "/metrics" || path == "/api/status";
}

StatusServer::StatusServer(StatusContext ctx) : router_(std::move(ctx)) {}

StatusServer::~StatusServer() {
    stop();
}

bool StatusServer::start(const std::string& bind_ip, uint16_t port, std::string& err) {
    // A joinable accept thread is what marks the server as running, here and in stop().
    if (accept_th_.joinable()) {
        err = "already running";
        return false;
    }
    uint32_t ip = 0;
    if (!platform::parse_ipv4(bind_ip, ip)) {
        err = "not an IPv4 address: " + bind_ip;
        return false;
    }
    platform::Socket ls(platform::tcp_socket());
    if (!ls.valid()) {
        err = "no socket";
        return false;
    }
    platform::set_reuse_addr(ls.get());
    if (!platform::bind_socket(ls.get(), {ip, port})) {
        err = "cannot bind " + bind_ip + ":" + std::to_string(port);
        return false;
    }
    if (!platform::listen_socket(ls.get(), STATUS_LISTEN_BACKLOG)) {
        err = "cannot listen";
        return false;
    }
    platform::Endpoint at;
    if (!platform::local_endpoint(ls.get(), at)) {
        err = "no local address";
        return false;
    }
    // Read back from the socket because a requested port of 0 lets the system choose; stop() needs
    // the real number for its wake-up connection.
    port_ = at.port;
    // The socket, the port and the cleared stop flag must be in place before the thread starts,
    // since accept_loop uses them at once.
    listen_ = std::move(ls);
    stopping_ = false;
    try {
        accept_th_ = std::thread(&StatusServer::accept_loop, this);
    } catch (const std::system_error&) {
        listen_.reset();
        err = "no thread";
        return false;
    }
    return true;
}

void StatusServer::stop() {
    if (!accept_th_.joinable()) return;
    // Set before the accept is woken: the loop tests the flag right after accept returns, and
    // would otherwise go back to waiting.
    stopping_ = true;
    // Wake the accept: shut the socket down, and connect where that alone does not wake it.
    platform::shutdown_socket(listen_.get());
    {
        platform::Socket s(platform::tcp_socket());
        if (s.valid()) {
            // Non-blocking, so that the wake-up attempt is limited by the 200 ms wait below.
            platform::set_nonblocking(s.get(), true);
            uint32_t ip = platform::LOOPBACK_IP;
            platform::Endpoint at;
            // A listener bound to one particular address may not be reachable through loopback, so
            // that address is used; one bound to all addresses (0) is reached through loopback.
            if (platform::local_endpoint(listen_.get(), at) && at.ip != 0) ip = at.ip;
            if (!platform::connect_start(s.get(), {ip, port_}))
                platform::wait_connected(s.get(), 200);
        }
    }
    accept_th_.join();
    listen_.reset();
    std::list<std::unique_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        for (auto& c : conns_)
            if (!c->done) platform::shutdown_socket(c->sock);
        // The list is moved out so that the joins below run without the mutex. A connection thread
        // needs that mutex to finish, and joining it while holding the lock would deadlock.
        conns.swap(conns_);
    }
    for (auto& c : conns)
        if (c->th.joinable()) c->th.join();
}

size_t StatusServer::active_connections() const {
    std::lock_guard<std::mutex> lk(mtx_);
    size_t n = 0;
    for (const auto& c : conns_)
        if (!c->done) ++n;
    return n;
}

// The caller holds mtx_. Since done is set under the same mutex, a thread seen as done has already
// left its locked block, so the join waits just for its return.
void StatusServer::reap_locked() {
    for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->done) {
            if ((*it)->th.joinable()) (*it)->th.join();
            it = conns_.erase(it);
        } else {
            ++it;
        }
    }
}

// The caller holds mtx_, which also keeps the new thread from marking itself done before its entry
// is in the list. The Conn lives on the heap, so the raw pointer given to the thread stays valid
// when the unique_ptr moves.
bool StatusServer::start_conn_locked(std::unique_ptr<Conn> c) {
    Conn* raw = c.get();
    try {
        c->th = std::thread(&StatusServer::serve, this, raw);
    } catch (const std::system_error&) {
        platform::close_socket(c->sock);
        return false;
    }
    conns_.push_back(std::move(c));
    return true;
}

void StatusServer::accept_loop() {
    for (;;) {
        platform::Endpoint peer;
        platform::socket_t s = platform::accept_socket(listen_.get(), &peer);
        // Tested before the socket is looked at, because the accept may have returned through a
        // failure or through stop()'s own connection; the latter still has to be closed.
        if (stopping_) {
            if (s != platform::INVALID_SOCK) platform::close_socket(s);
            return;
        }
        if (s == platform::INVALID_SOCK) {
            // Out of handles, say: do not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->sock = s;
        c->ip = peer.ip;
        size_t reserved_in_use = 0;
        {
            std::lock_guard<std::mutex> lk(mtx_);
            reap_locked();
            size_t general = 0, from_peer = 0;
            for (const auto& o : conns_) {
                if (o->reserved) {
                    ++reserved_in_use;
                    continue;
                }
                ++general;
                if (o->ip == peer.ip) ++from_peer;
            }
            // Reserved connections count toward neither limit. A ninth connection from an address
            // that has eight open goes on to the reserved path even while general slots are free.
            if (general < STATUS_MAX_CONNECTIONS && from_peer < STATUS_MAX_PER_ADDRESS) {
                start_conn_locked(std::move(c));
                continue;
            }
        }
        if (reserved_in_use >= STATUS_RESERVED_CONNECTIONS) {
            turn_away(s);
            continue;
        }
        // A reserved slot only for a head that is there at once and asks for a cheap route.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(STATUS_RESERVED_HEAD_WAIT_MS);
        std::string head, method, target;
        // Read without holding mtx_, so that finishing connections are not held up by the wait.
        // The reserved count taken above cannot have grown meanwhile, because this thread alone
        // adds connections.
        if (!read_reserved_head(recv_before(s, until, STATUS_RESERVED_HEAD_WAIT_MS), head)) {
            turn_away(s);
            continue;
        }
        http_request_line(head, method, target);
        if (!status_reserved_route(method, target)) {
            turn_away(s);
            continue;
        }
        c->reserved = true;
        c->head = std::move(head);
        std::lock_guard<std::mutex> lk(mtx_);
        start_conn_locked(std::move(c));
    }
}

void StatusServer::serve(Conn* c) {
    const platform::socket_t s = c->sock;
    try {
        platform::set_recv_timeout(s, STATUS_RECV_TIMEOUT_MS);
        platform::set_send_timeout(s, STATUS_SEND_TIMEOUT_MS);
        // A reserved connection brings its head along; its bytes have left the socket and could
        // not be read again.
        std::string head = std::move(c->head), rest;
        bool have_head = !head.empty();
        if (!have_head) {
            // The whole head within the deadline, however it is paced.
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(STATUS_HEAD_DEADLINE_MS);
            have_head =
                http_read_head(recv_before(s, deadline, STATUS_RECV_TIMEOUT_MS), head, rest);
        }
        if (have_head) {
            std::string method, target;
            http_request_line(head, method, target);
            const StatusResponse r = router_.handle(method, target);
            status_send_response(s, r, method == "HEAD");
        }
    } catch (const std::exception&) {
        // A failed answer (out of memory, say) ends only this connection.
    }
    {
        // Closed under the lock: stop() shuts down only sockets that are still open.
        std::lock_guard<std::mutex> lk(mtx_);
        // Closing and marking done form one step under the lock. Otherwise stop() could shut down
        // a handle number that the system had already given to another socket.
        platform::close_socket(s);
        c->done = true;
    }
}
