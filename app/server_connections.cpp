// The table of command connections, replies and pushes, and the thread of a TCP connection.
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "console.h"
#include "server_internal.h"

namespace srv {

// The limiter is asked under its own lock, but both lines are printed after it is released, so
// console output never holds up another thread's check. The count of dropped lines comes before
// the line that got through.
void say_limited(LimitedLine& l, const std::string& line, const char* tag) {
    uint64_t left_out = 0;
    {
        std::lock_guard<std::mutex> lk(l.mtx);
        if (!l.lim.allow(Clock::now(), left_out)) return;
    }
    if (left_out > 0) say(Text::srv_repeat_left_out, {{"tag", tag}, {"n", left_out}});
    say(line);
}

void FloodLines::reset() {
    for (LimitedLine* l : {&full, &budget, &refused}) {
        std::lock_guard<std::mutex> lk(l->mtx);
        l->lim = LineRateLimit{std::chrono::milliseconds(SERVER_LINE_INTERVAL_MS)};
    }
}

FloodLines& flood_lines() {
    static FloodLines lines;
    return lines;
}

ConnectionTable& connections() {
    static ConnectionTable table;
    return table;
}

conn_id_t ConnectionTable::add(platform::socket_t s) {
    auto c = std::make_shared<Connection>(s);
    std::lock_guard<std::mutex> lk(mtx_);
    // Ids only count up, so an id kept after its connection closed finds nothing, even if the
    // system reuses the socket handle.
    conn_id_t id = next_++;
    conns_.emplace(id, std::move(c));
    return id;
}

// The entry leaves the table first and `mtx_` is released before waiting for `io`, so a slow send
// to one client does not block the whole table. A second close of the same id returns early.
void ConnectionTable::close(conn_id_t id) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        auto it = conns_.find(id);
        if (it == conns_.end()) return;
        c = std::move(it->second);
        conns_.erase(it);
    }
    std::lock_guard<std::mutex> lk(c->io);
    c->closed = true;
    platform::close_socket(c->sock);
}

// The returned shared pointer keeps the Connection and its mutex alive even if close() erases the
// entry meanwhile.
std::shared_ptr<Connection> ConnectionTable::find(conn_id_t id) {
    std::lock_guard<std::mutex> lk(mtx_);
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second;
}

bool ConnectionTable::push(conn_id_t id, const std::string& msg) {
    std::shared_ptr<Connection> c = find(id);
    if (!c) return false;
    // close() may have run since the lookup; send_locked() then sees `closed` and sends nothing.
    std::lock_guard<std::mutex> lk(c->io);
    return send_locked(*c, msg);
}

// Sockets still in the table are not closed yet (close() removes them first), so their handles
// are valid here.
void ConnectionTable::shutdown_all() {
    std::lock_guard<std::mutex> lk(mtx_);
    for (auto& [id, c] : conns_) platform::shutdown_socket(c->sock);
}

void ConnectionTable::thread_begins(bool http) {
    {
        std::lock_guard<std::mutex> lk(mtx_);
        ++threads_;
    }
    ++open_[http ? 1 : 0];
}

void ConnectionTable::thread_ends(bool http) {
    // Lowered before `threads_`, so once wait_no_threads() returns the open counts have dropped
    // too.
    --open_[http ? 1 : 0];
    std::lock_guard<std::mutex> lk(mtx_);
    --threads_;
    cv_.notify_all();
}

void ConnectionTable::wait_no_threads() {
    std::unique_lock<std::mutex> lk(mtx_);
    cv_.wait(lk, [this] { return threads_ == 0; });
}

bool send_locked(Connection& c, const std::string& msg) {
    if (c.closed) return false;
    if (send_text(c.sock, msg)) return true;
    c.closed = true;
    // Only shut down, because the connection's own thread may still be receiving on this handle.
    platform::shutdown_socket(c.sock);
    say(Text::tcp_send_failed);
    return false;
}

// An unknown id leaves the lock empty and send() does nothing. While this object lives, its thread
// must reply through send(): a push to the same connection would lock `io` twice.
ConnectionSendLock::ConnectionSendLock(conn_id_t id) : c_(connections().find(id)) {
    if (c_) lk_ = std::unique_lock<std::mutex>(c_->io);
}

void ConnectionSendLock::send(const std::string& msg) {
    if (c_) send_locked(*c_, msg);
}

void send_reply(conn_id_t client, std::string* resp, const std::string& msg) {
    if (resp)
        *resp = msg;
    else
        connections().push(client, msg);
}

BudgetShare::~BudgetShare() {
    pending_budget().give(charged_);
}

bool BudgetShare::hold(size_t held) {
    // With a free allowance F, holding F+10 charges 10, growing to F+30 takes 20 more, and
    // shrinking to F+5 gives 25 back. A refused growth leaves the charge unchanged.
    const size_t want = held > PENDING_FREE_BYTES ? held - PENDING_FREE_BYTES : 0;
    if (want > charged_) {
        if (!pending_budget().take(want - charged_)) return false;
    } else {
        pending_budget().give(charged_ - want);
    }
    charged_ = want;
    return true;
}

void serve_tcp_connection(conn_id_t id, platform::socket_t s) {
    platform::set_send_timeout(s, TCP_SEND_TIMEOUT_MS);
    platform::set_keepalive(s, TCP_KEEPALIVE_IDLE_MS, TCP_KEEPALIVE_INTERVAL_MS,
                            TCP_KEEPALIVE_PROBES);
    // Declared before the framer, which refers to it and is destroyed first.
    BudgetShare share;
    CommandFramer framer;
    // The budget is charged with the storage the framer reserves, before it takes it.
    framer.set_reserve_check([&share](size_t bytes) { return share.hold(bytes); });
    char buf[TCP_RECV_CHUNK + 1];
    for (;;) {
        long n = platform::recv_bytes(s, buf, TCP_RECV_CHUNK);
        // Zero means the stream ended, also after a local shutdown; a negative value is an error.
        if (n <= 0) return;
        // Commands are dispatched on this thread, so nothing more is received until the handler
        // returns.
        if (!framer.feed(buf, static_cast<size_t>(n),
                         [id](const std::string& m) { dispatch(m, id, nullptr); })) {
            say_limited(flood_lines().budget,
                        text(Text::tcp_budget_full, {{"mib", pending_budget().limit() >> 20}}),
                        "[TCP]");
            return;
        }
        if (framer.pending() >= TCP_MAX_PENDING_BYTES) {
            say(Text::tcp_no_frame_end);
            return;
        }
    }
}

// An exception leaving a detached thread's function would terminate the whole process.
void guarded(const char* tag, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        say_err(Text::err_handler_exception_what, {{"tag", tag}, {"what", e.what()}});
    } catch (...) {
        say_err(Text::err_handler_exception, {{"tag", tag}});
    }
}

namespace {

// The end of a connection thread (or of one that could not start): its socket closes and an
// orderly stop waiting for the connection threads is told.
void end_connection(bool http, conn_id_t id) {
    // Closed before the thread is counted out, so a finished wait_no_threads() means these sockets
    // are closed.
    connections().close(id);
    connections().thread_ends(http);
}

}  // namespace

// Starts the thread of an accepted connection; the socket is registered before the thread runs so
// that an orderly stop reaches it.
void spawn_connection(bool http, platform::socket_t s) {
    conn_id_t id = connections().add(s);
    // Counted before the thread exists, so a waiting stop cannot miss it.
    connections().thread_begins(http);
    // Captured by value, since the detached thread outlives this call.
    auto body = [http, id, s]() {
        guarded(http ? "[HTTP]" : "[TCP]", [&]() {
            if (http)
                serve_http_connection(s);
            else
                serve_tcp_connection(id, s);
        });
        end_connection(http, id);
    };
    try {
        // If the thread cannot be created, `body` never runs, so the cleanup is done in the
        // handler below.
        std::thread(body).detach();
    } catch (const std::exception&) {
        say_err(http ? Text::err_http_conn_thread : Text::err_tcp_conn_thread);
        end_connection(http, id);
    }
}

}  // namespace srv

// Serves on the caller's thread until the connection ends, and is not counted among the connection
// threads.
void handle_client(platform::socket_t s) {
    conn_id_t id = srv::connections().add(s);
    srv::guarded("[TCP]", [&]() { srv::serve_tcp_connection(id, s); });
    srv::connections().close(id);
}

void handle_http_client(platform::socket_t c) {
    conn_id_t id = srv::connections().add(c);
    srv::guarded("[HTTP]", [&]() { srv::serve_http_connection(c); });
    srv::connections().close(id);
}
