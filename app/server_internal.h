// What the files of the command server share among themselves; no other module includes it.
//   tcp_server.cpp        the listener and the server's lifetime (start, accept, orderly stop)
//   server_connections    the table of connections, replies and pushes, the TCP connection
//   http_front            the HTTP exchange of the command front end
//   command_table         the commands: name, kind, handler; dispatch; config and info handlers
//   scan_requests         the one request (start, stop, claim, discard, automatic stop, the
//                         speed calibration) and the tracking of finishes in progress
//   request_finish        the count and check finishes
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common.h"
#include "session_losses.h"
#include "task_result.h"
#include "tcp_server.h"

namespace srv {

using Clock = std::chrono::steady_clock;

// ---- Console lines a flood could repeat --------------------------------------------------------

// At most once per interval, then with the count of the ones left out.
struct LimitedLine {
    std::mutex mtx;
    LineRateLimit lim{std::chrono::milliseconds(SERVER_LINE_INTERVAL_MS)};
};
void say_limited(LimitedLine& l, const std::string& line, const char* tag);

// The repeated lines of one server run; each run starts them afresh.
struct FloodLines {
    LimitedLine budget;   // the pending budget is full
    LimitedLine full;     // server.max_connections reached
    LimitedLine refused;  // a client the allow-list does not name
    void reset();
};
FloodLines& flood_lines();

// ---- Connections ----------------------------------------------------------------------------

// A connection's socket is closed only under `io`, after `closed` is set, so a push never goes to
// a handle that has been closed (and perhaps reused by a newer connection).
struct Connection {
    explicit Connection(platform::socket_t s) : sock(s) {}
    platform::socket_t sock;
    std::mutex io;
    bool closed = false;
};

// Every open command connection by id, and the connection threads an orderly stop waits for.
class ConnectionTable {
  public:
    conn_id_t add(platform::socket_t s);
    // Removes the connection and closes its socket under its send lock.
    void close(conn_id_t id);
    // Null when the connection has gone.
    std::shared_ptr<Connection> find(conn_id_t id);
    // Sends to the connection only while it is open; false when it has gone.
    bool push(conn_id_t id, const std::string& msg);
    // Wakes every connection thread blocked in a receive.
    void shutdown_all();

    // The thread of a connection of one server kind (`http` or TCP) begins and ends.
    void thread_begins(bool http);
    void thread_ends(bool http);
    void wait_no_threads();
    // Open connections of the kind, against server.max_connections.
    int open_count(bool http) const { return open_[http ? 1 : 0]; }

  private:
    std::mutex mtx_;
    std::condition_variable cv_;
    std::unordered_map<conn_id_t, std::shared_ptr<Connection>> conns_;
    conn_id_t next_ = 1;
    int threads_ = 0;
    std::atomic<int> open_[2] = {0, 0};
};
ConnectionTable& connections();

// With `c.io` held. A failed or timed-out send may have left part of a reply in the stream, so
// the connection is ended: later results find it gone. Its thread sees the end and closes it.
bool send_locked(Connection& c, const std::string& msg);

// Holds a connection's send lock, so that a reply sent under it goes out before any push.
class ConnectionSendLock {
  public:
    explicit ConnectionSendLock(conn_id_t id);
    void send(const std::string& msg);

  private:
    std::shared_ptr<Connection> c_;
    std::unique_lock<std::mutex> lk_;
};

// `*resp = msg` when `resp` is set, else a push to connection `client`.
void send_reply(conn_id_t client, std::string* resp, const std::string& msg);

// One connection's part of the pending budget: what it holds beyond its free allowance.
class BudgetShare {
  public:
    BudgetShare() = default;
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare();
    // Adjusts the share to `held` bytes; false when the budget cannot take the growth.
    bool hold(size_t held);

  private:
    size_t charged_ = 0;
};

// Runs `body`; an exception ends only it, with a console line.
void guarded(const char* tag, const std::function<void()>& body);
// Starts the thread of an accepted connection.
void spawn_connection(bool http, platform::socket_t s);
void serve_tcp_connection(conn_id_t id, platform::socket_t s);
void serve_http_connection(platform::socket_t c);

// ---- Server lifetime --------------------------------------------------------------------------

// Set once an orderly stop has begun: no new request or calibration starts.
const std::atomic<bool>& server_stopping();

// ---- Commands ---------------------------------------------------------------------------------

// Every command handler: the trimmed message, the connection it came on (NO_CONN over HTTP), and
// the reply slot (set over HTTP: the reply goes there instead of to the connection).
using CommandHandler = void (*)(const std::string& msg, conn_id_t client, std::string* resp);

void handle_config(const std::string& msg, conn_id_t client, std::string* resp);
void handle_configure_speed(const std::string& msg, conn_id_t client, std::string* resp);
void handle_scan_start(const std::string& msg, conn_id_t client, std::string* resp);
void handle_scan_stop(const std::string& msg, conn_id_t client, std::string* resp);
void handle_status(const std::string& msg, conn_id_t client, std::string* resp);
void handle_result(const std::string& msg, conn_id_t client, std::string* resp);
void handle_version(const std::string& msg, conn_id_t client, std::string* resp);

// ---- The request ------------------------------------------------------------------------------

struct SessionState {
    bool active = false;
    bool auto_stop = false;
    std::string function;
    CountParams box;
    std::string task_id;
    conn_id_t owner = NO_CONN;
    Clock::time_point deadline{};
    std::string recording;        // the claimed collection's raw recording (scan.record), or ""
    Clock::time_point stop_at{};  // when the stop or the deadline arrived
    // For the task record: which front end started it, when it ran, reopens seen meanwhile.
    std::string source;
    double scan_time = 0.0;
    int64_t started_unix_ms = 0;
    int64_t stopped_unix_ms = 0;
    Clock::time_point started{};
    Clock::time_point stopped{};
    uint64_t reopens_at_start = 0;
    uint64_t reopens_at_stop = 0;
    SessionLosses losses;      // of the claimed collection
    bool time_capped = false;  // the deadline is the scan.max_scan_time_s cap, not scanTime
    CollectionCap cap = CollectionCap::none;  // the cap that ended the collection, if any
    std::string stop_note;                    // its words; "" when none did
};

// Finishes between their claim and their end (the count writer is started inside). An orderly
// stop waits for them before it waits for the writers.
class FinishTracker {
  public:
    void begin();
    void end();
    void wait_none();

  private:
    std::mutex mtx_;
    std::condition_variable cv_;
    int running_ = 0;
};
FinishTracker& finishes();

// Ends a finish begun by a successful claim.
class FinishScope {
  public:
    FinishScope() = default;
    FinishScope(const FinishScope&) = delete;
    FinishScope& operator=(const FinishScope&) = delete;
    ~FinishScope() { finishes().end(); }
};

void set_driver(nerio2::nerio2_driver* driver);
// The automatic-stop thread of a server run: its body, and the flag that ends it.
void auto_stop_loop();
void allow_auto_stop();
void quit_auto_stop();
// An orderly stop discards the active request, naming it on the console with `tag`.
void discard_on_service_stop(const char* tag);

// Runs the count or check finish that `snap.function` names, outside every request lock.
void finish_and_reply(const SessionState& snap, const std::vector<CountPoint>& pts,
                      conn_id_t target, std::string* resp);

}  // namespace srv
