// The command servers: JSON commands over TCP (each ended by '>') or as HTTP POST bodies, the
// one active scan request with its automatic stop, the configuration reload and the speed
// calibration.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "http_wire.h"
#include "platform/net.h"
#include "utf8_text.h"

namespace nerio2 {
class nerio2_driver;
}

// The TCP run mode: serves until the listening socket cannot be set up or an orderly stop is
// requested. False when it could not listen.
bool run_tcp_server(nerio2::nerio2_driver& driver);
// The HTTP run mode, same lifetime and result.
bool run_http_server(nerio2::nerio2_driver& driver);

// Orderly stop, callable from any thread: stops accepting, ends every connection, discards an
// active request, waits for running finishes and count writers, and makes the running server
// loop return. False when no server loop is running.
bool request_server_stop();

// Called once each time a server loop has set up its port and starts accepting (a service
// manager learns there that the service runs). Set it before the server starts.
void set_server_listening_hook(std::function<void()> fn);

// ---- Limits ----------------------------------------------------------------------------------

// A TCP connection that holds this many bytes without a '>' is closed.
inline constexpr size_t TCP_MAX_PENDING_BYTES = size_t{1} << 20;
// Bytes taken from a TCP connection per receive.
inline constexpr size_t TCP_RECV_CHUNK = 4095;
// A reply that the peer does not take within this time is dropped, and the connection closed
// (the stream would be out of step after a partial reply).
inline constexpr uint32_t TCP_SEND_TIMEOUT_MS = 10000;
// Keepalive on every accepted connection: a dead peer is found after about
// IDLE + INTERVAL * PROBES (60 s) of silence; a live idle client answers the probes and stays.
inline constexpr uint32_t TCP_KEEPALIVE_IDLE_MS = 30000;
inline constexpr uint32_t TCP_KEEPALIVE_INTERVAL_MS = 5000;
inline constexpr int TCP_KEEPALIVE_PROBES = 6;
// The repeated console lines of a server (accept failures, refused connections) appear at most
// once per this interval; the next one says how many were left out.
inline constexpr uint32_t SERVER_LINE_INTERVAL_MS = 5000;
// A start whose task id is longer than this (bytes) is refused with a code-400 reply.
inline constexpr size_t MAX_TASK_ID_BYTES = 256;
// Longest speed calibration a client can ask for, seconds.
inline constexpr double MAX_CALIBRATION_S = 600.0;

inline constexpr long HTTP_MAX_BODY = 4194304;
inline constexpr size_t HTTP_LOG_BODY_MAX = 120;
// ... and the whole head and body within this time of the accept (then the connection is closed
// without a response).
inline constexpr uint32_t HTTP_TOTAL_DEADLINE_MS = 30000;

// Bytes of an unfinished message (TCP bytes without '>', an HTTP body being read) that each
// connection holds without drawing on the shared budget (server.max_pending_mib).
inline constexpr size_t PENDING_FREE_BYTES = size_t{64} << 10;

// ---- Pieces exposed for tests ---------------------------------------------------------------

// A byte budget shared by threads.
class ByteBudget {
  public:
    explicit ByteBudget(size_t limit) : limit_(limit) {}
    void set_limit(size_t limit) { limit_ = limit; }
    size_t limit() const { return limit_; }
    // Takes `n` bytes; false (and nothing taken) when that would pass the limit.
    bool take(size_t n);
    void give(size_t n);
    size_t used() const { return used_; }

  private:
    std::atomic<size_t> limit_;
    std::atomic<size_t> used_{0};
};
// The budget of bytes held in unfinished messages across every connection; the servers set its
// limit from server.max_pending_mib when they start.
ByteBudget& pending_budget();

// The port the running command server listens on; 0 when none runs.
uint16_t server_listen_port();

// Identity of a command connection; never reused while the process runs. 0 is "no connection"
// (HTTP exchanges and tests).
using conn_id_t = uint64_t;
inline constexpr conn_id_t NO_CONN = 0;

// Storage unit of a framer: blocks of this size taken from the system and given back to it
// as soon as they are empty, so that a connection's memory is exactly what it holds (to within
// one block) and leaves with it.
inline constexpr size_t FRAMER_BLOCK_BYTES = size_t{64} << 10;

// Splits a byte stream into messages at every '>'.
class CommandFramer {
  public:
    CommandFramer() = default;
    ~CommandFramer();
    CommandFramer(const CommandFramer&) = delete;
    CommandFramer& operator=(const CommandFramer&) = delete;
    // Asked before storage is added, with the bytes the framer would then reserve, and told
    // the new figure after storage was given back; a false answer refuses the growth.
    void set_reserve_check(std::function<bool(size_t)> check) { check_ = std::move(check); }
    // Appends `n` bytes and hands every completed message (the text before its '>') to `on_msg`,
    // in order. False (nothing appended) when the reserve check refused the room or the system
    // had none.
    bool feed(const char* data, size_t n, const std::function<void(const std::string&)>& on_msg);
    // Bytes received after the last '>'.
    size_t pending() const { return size_; }
    // Bytes of storage reserved.
    size_t reserved() const { return blocks_.size() * FRAMER_BLOCK_BYTES; }
    std::string rest() const;

  private:
    // `len` pending bytes from offset `from` appended to `out`.
    void copy_out(size_t from, size_t len, std::string& out) const;
    void drop_front(size_t n);

    std::vector<char*> blocks_;  // in order; the pending bytes begin at head_ in the first
    size_t head_ = 0;
    size_t size_ = 0;
    std::function<bool(size_t)> check_;
};

// Lets a repeated console line through at most once per interval.
class LineRateLimit {
  public:
    explicit LineRateLimit(std::chrono::milliseconds interval) : interval_(interval) {}
    // True when the line may be printed at `now`; `left_out` then receives how many were held
    // back since the last one printed.
    bool allow(std::chrono::steady_clock::time_point now, uint64_t& left_out);

  private:
    std::chrono::milliseconds interval_;
    bool printed_ = false;
    std::chrono::steady_clock::time_point last_{};
    uint64_t held_ = 0;
};

enum class CommandKind {
    none,
    config,
    configure_speed,
    scan_start,
    scan_stop,
    status,
    result,
    version
};
// What dispatch does with a message (already trimmed): the kind of its row in the table of
// commands (command_table.cpp), none when no row matches.
CommandKind classify_command(const std::string& msg);

// The fields of a start command.
struct StartRequest {
    std::string function;
    std::string task_id;
    double scan_time = 0.0;
    CountParams box;
};
StartRequest parse_start_request(const std::string& msg);

// Truncation toward zero that saturates at the type's range instead of overflowing; NaN gives 0.
long long trunc_to_ll(double v);
int trunc_to_int(double v);
// Milliseconds of a scan time in seconds, truncated to 32 bits (saturating).
int32_t scan_time_ms(double seconds);
// Duration of a speed calibration for the command's scan time and the configured default.
double calibration_seconds(double scan_time, int collect_duration_s);

// Reply texts (without the TCP terminator).
std::string reply_scan_start(const std::string& function, const std::string& task_id,
                             double scan_time);
std::string reply_scan_start_failed();
std::string reply_task_id_too_long();
// A count start refused before it began, naming the field: problem as box_problem gives it.
std::string reply_invalid_box(const std::string& problem, const std::string& function,
                              const std::string& task_id);
std::string reply_scan_not_running(const std::string& stop_function);
std::string reply_count_done(int count, const std::string& task_id);
std::string reply_detect_done(const DetectResult& r, const std::string& task_id);
std::string reply_config_reloaded();
std::string reply_config_reload_failed();
std::string reply_configure_speed_done(int rows, double seconds);
std::string reply_configure_speed_failed();

// `msg` with one '>' appended unless it is empty or already ends with '>'; every other '>' in
// it is written as the JSON escape \u003e, so that the text never ends a frame early.
std::string tcp_frame(const std::string& msg);
// Sends all of tcp_frame(msg); false when a send failed or timed out (part of it may be gone).
bool send_text(platform::socket_t s, const std::string& msg);

// Routes one message; true when a handler took it. With `resp` set the reply is stored there,
// otherwise it is sent to connection `client`.
bool dispatch(const std::string& raw, conn_id_t client, std::string* resp);

// The driver behind the scan handlers (the run modes set it; tests may set it or leave it null,
// in which case every scan start and calibration fails).
void set_server_driver(nerio2::nerio2_driver* driver);

// Thread body of one TCP command connection; takes ownership of `s`.
void handle_client(platform::socket_t s);
// Thread body of one HTTP connection; takes ownership of `c`.
void handle_http_client(platform::socket_t c);

// The HTTP front end's response (JSON body) and console lines; the wire pieces are in
// http_wire.h.
std::string http_response_text(int code, const char* reason, const std::string& body);
void http_send_response(platform::socket_t c, int code, const char* reason,
                        const std::string& body);
// The console line of a request.
std::string http_log_line(const std::string& path, long cl, const std::string& msg);
// The 400 body and the console line of a request whose body ended before its Content-Length.
std::string http_body_short(long cl, size_t received);
std::string http_short_body_line(const std::string& path, long cl, size_t received);

inline constexpr const char* HTTP_BODY_405 =
    "{\"code\":405,\"message\":\"use POST, body same as TCP protocol json\"}";
inline constexpr const char* HTTP_BODY_411 =
    "{\"code\":411,\"message\":\"missing/invalid Content-Length\"}";
inline constexpr const char* HTTP_BODY_400 =
    "{\"code\":400,\"message\":\"unknown command, see TCP protocol\"}";
