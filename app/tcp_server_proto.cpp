// Message framing, command fields and reply texts. No sockets beyond the thin send wrapper at
// the end, no shared state.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <utility>

#include "console.h"
#include "json_utils.h"
#include "number_text.h"
#include "platform/memory.h"
#include "tcp_server.h"

CommandFramer::~CommandFramer() {
    for (char* b : blocks_) platform::free_pages(b, FRAMER_BLOCK_BYTES);
}

// Room is reckoned from the first block's start, so the consumed bytes before head_ count too.
// With end at 65000 and 1000 new bytes, 66000 bytes need two blocks of 65536. Nothing is copied
// until all the blocks are there, which is what lets a refusal leave the pending bytes as they
// were.
bool CommandFramer::feed(const char* data, size_t n,
                         const std::function<void(const std::string&)>& on_msg) {
    constexpr size_t B = FRAMER_BLOCK_BYTES;
    const size_t end = head_ + size_;
    const size_t need = (end + n + B - 1) / B;
    if (need > blocks_.size()) {
        if (check_ && !check_(need * B)) return false;
        while (blocks_.size() < need) {
            char* b = static_cast<char*>(platform::alloc_pages(B));
            if (b == nullptr) {
                // The check has already agreed to need * B. Blocks obtained before the failure
                // stay in blocks_ for later use, so it is told the figure really held.
                if (check_) check_(reserved());
                return false;
            }
            blocks_.push_back(b);
        }
    }
    // A copy is cut at block borders: with end at 65530, ten bytes go six into the first block and
    // four into the second.
    for (size_t done = 0; done < n;) {
        const size_t at = end + done;
        const size_t len = std::min(B - at % B, n - done);
        std::memcpy(blocks_[at / B] + at % B, data + done, len);
        done += len;
    }
    // Bytes before the new ones were searched already and hold no '>'.
    size_t i = size_;
    size_ += n;
    size_t start = 0;
    // Here i, pos and start count from the first pending byte, not from the start of storage. With
    // "ab" pending and "c>d>e" fed, the search begins at 2, finds '>' at 3 and 5, hands out "abc"
    // and "d", and leaves "e".
    while (i < size_) {
        const size_t at = head_ + i;
        const char* p = blocks_[at / B] + at % B;
        const size_t len = std::min(B - at % B, size_ - i);
        const void* q = std::memchr(p, '>', len);
        if (q == nullptr) {
            i += len;
            continue;
        }
        const size_t pos = i + static_cast<size_t>(static_cast<const char*>(q) - p);
        std::string msg;
        copy_out(start, pos - start, msg);
        on_msg(msg);
        start = pos + 1;
        i = start;
    }
    // Consumed bytes go only after the loop, because moving head_ earlier would shift the offsets
    // still in use. With no '>' found, start is 0 and nothing changes.
    drop_front(start);
    return true;
}

// The range must lie within the pending bytes; nothing here checks it. The text is gathered piece
// by piece because it may span several blocks.
void CommandFramer::copy_out(size_t from, size_t len, std::string& out) const {
    constexpr size_t B = FRAMER_BLOCK_BYTES;
    out.reserve(out.size() + len);
    for (size_t done = 0; done < len;) {
        const size_t at = head_ + from + done;
        const size_t k = std::min(B - at % B, len - done);
        out.append(blocks_[at / B] + at % B, k);
        done += k;
    }
}

// Example: head_ 60000 and 10000 pending bytes, 6000 dropped. head_ becomes 66000, one whole block
// lies before it and is freed, and head_ ends at 464 in the next block.
void CommandFramer::drop_front(size_t n) {
    constexpr size_t B = FRAMER_BLOCK_BYTES;
    if (n == 0) return;
    head_ += n;
    size_ -= n;
    // Whole blocks behind the pending bytes go back; an empty framer keeps its first block.
    size_t gone = head_ / B;
    if (size_ == 0) {
        // Dropping at least one byte means a block exists, so the subtraction cannot wrap.
        // Resetting head_ lets the next message fill the kept block from its beginning.
        gone = blocks_.size() - 1;
        head_ = 0;
    } else {
        head_ %= B;
    }
    if (gone == 0) return;
    if (size_ == 0) {
        for (size_t k = 1; k < blocks_.size(); ++k) platform::free_pages(blocks_[k], B);
        blocks_.resize(1);
    } else {
        for (size_t k = 0; k < gone; ++k) platform::free_pages(blocks_[k], B);
        blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(gone));
    }
    // Told after blocks_ has shrunk, so that reserved() gives the new figure. The answer is
    // ignored, since nothing is being asked for.
    if (check_) check_(reserved());
}

std::string CommandFramer::rest() const {
    std::string out;
    copy_out(0, size_, out);
    return out;
}

// Comparing against limit - n avoids a sum that could wrap for a huge n. At limit 100 with 70
// used, 30 is granted and 31 refused. When another thread changes used_ first, the exchange
// reloads cur and the test runs again.
bool ByteBudget::take(size_t n) {
    size_t cur = used_.load();
    do {
        if (n > limit_.load() || cur > limit_.load() - n) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n));
    return true;
}

// Callers must give back no more than they took, or the unsigned counter wraps and later takes are
// refused.
void ByteBudget::give(size_t n) {
    used_ -= n;
}

// Created on first use with a limit of 64 MiB, which holds until set_limit is called.
ByteBudget& pending_budget() {
    static ByteBudget budget{size_t{64} << 20};
    return budget;
}

// Held lines do not move last_, so a steady stream still prints once per interval. With 5000 ms
// and calls at 0, 1000, 4000 and 5000, the first and last print, the last reporting 2. left_out is
// untouched on false. There is no lock here, so threads sharing one object must serialise their
// calls.
bool LineRateLimit::allow(std::chrono::steady_clock::time_point now, uint64_t& left_out) {
    if (printed_ && now - last_ < interval_) {
        ++held_;
        return false;
    }
    printed_ = true;
    last_ = now;
    left_out = held_;
    held_ = 0;
    return true;
}

long long trunc_to_ll(double v) {
    if (std::isnan(v)) return 0;
    // 2^63 exactly; every double below it converts without overflow.
    constexpr double LIMIT = 9223372036854775808.0;
    if (v >= LIMIT) return std::numeric_limits<long long>::max();
    // -2^63 itself fits the type, hence the strict comparison. The limits come before the cast
    // because converting an out-of-range double is undefined.
    if (v < -LIMIT) return std::numeric_limits<long long>::min();
    return static_cast<long long>(v);
}

int trunc_to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// 1.5 s gives 1500; 3000000 s would be 3000000000 ms and is held at 2147483647.
int32_t scan_time_ms(double seconds) {
    return static_cast<int32_t>(trunc_to_int(seconds * 1000.0));
}

// A scan time that is zero, negative or NaN falls back to the configured default, and a default
// that is not positive to 5 s. A request for 900 s is cut to 600.
double calibration_seconds(double scan_time, int collect_duration_s) {
    double s = scan_time > 0 ? scan_time : static_cast<double>(collect_duration_s);
    if (!(s > 0)) s = 5;
    // An endless calibration would hold the request lock for good.
    if (s > MAX_CALIBRATION_S) s = MAX_CALIBRATION_S;
    return s;
}

StartRequest parse_start_request(const std::string& msg) {
    StartRequest r;
    json_get_string(msg, "function", r.function);
    json_get_string(msg, "task_id", r.task_id);
    json_get_number(msg, "scanTime", r.scan_time);
    json_get_number(msg, "l", r.box.l);
    json_get_number(msg, "w", r.box.w);
    json_get_number(msg, "h", r.box.h);
    double per_layer = 0;
    // "max" is read only when "maxPerLayer" yields no number, so the longer name wins if both are
    // given. A fraction is cut: 12.9 becomes 12.
    if (json_get_number(msg, "maxPerLayer", per_layer) || json_get_number(msg, "max", per_layer))
        r.box.maxPerLayer = trunc_to_int(per_layer);
    r.box.task_id = r.task_id;
    return r;
}

namespace {
// The leading comma means this can only follow another member. An empty id leaves the field out
// altogether.
std::string task_id_field(const std::string& task_id) {
    return task_id.empty() ? std::string() : ",\"task_id\":\"" + json_escape(task_id) + "\"";
}

// The name goes in unescaped, so pass plain literals only.
std::string detect_block(const char* name, double fill, double y_max, double y_med) {
    return std::string(",\"") + name + "\":{\"fill_pct\":" + fixed_text(fill, 2) +
           ",\"y_max\":" + fixed_text(y_max, 1) + ",\"y_median\":" + fixed_text(y_med, 1) + "}";
}
}  // namespace

std::string reply_scan_start(const std::string& function, const std::string& task_id,
                             double scan_time) {
    std::string s = "{\"code\":200,\"message\":\"scan start\",\"function\":\"" +
                    json_escape(function) + "\"" + task_id_field(task_id);
    // Whole seconds only: 12.7 is reported as 12 and 0.5 as 0.
    if (scan_time > 0) s += ",\"scanTime\":" + std::to_string(trunc_to_ll(scan_time));
    return s + "}";
}

std::string reply_scan_start_failed() {
    return "{\"code\":400,\"message\":\"scan start failed\"}";
}

std::string reply_invalid_box(const std::string& problem, const std::string& function,
                              const std::string& task_id) {
    return "{\"code\":400,\"message\":\"invalid box: " + json_escape(problem) +
           "\",\"function\":\"" + json_escape(function) + "\"" + task_id_field(task_id) + "}";
}

std::string reply_task_id_too_long() {
    return "{\"code\":400,\"message\":\"task_id too long (max " +
           std::to_string(MAX_TASK_ID_BYTES) + " bytes)\"}";
}

std::string reply_scan_not_running(const std::string& stop_function) {
    // A count stop gets a count field even when nothing was running; other stop functions get the
    // bare message.
    return std::string("{\"code\":200,\"message\":\"scan not running\"") +
           (stop_function == "count" ? ",\"count\":0" : "") + "}";
}

std::string reply_count_done(int count, const std::string& task_id) {
    return "{\"code\":200,\"message\":\"count done\",\"count\":" + std::to_string(count) +
           task_id_field(task_id) + "}";
}

std::string reply_detect_done(const DetectResult& r, const std::string& task_id) {
    std::string s = "{\"code\":200,\"message\":\"detect done\"";
    // A negative fill percentage leaves its block out, and an invalid result leaves out both,
    // while the reply still carries code 200.
    if (r.valid && r.start_fill_pct >= 0)
        s += detect_block("start", r.start_fill_pct, r.start_y_max, r.start_y_med);
    if (r.valid && r.end_fill_pct >= 0)
        s += detect_block("end", r.end_fill_pct, r.end_y_max, r.end_y_med);
    return s + task_id_field(task_id) + "}";
}

std::string reply_config_reloaded() {
    return "{\"code\":200,\"message\":\"config reloaded\"}";
}
std::string reply_config_reload_failed() {
    return "{\"code\":400,\"message\":\"config reload failed\"}";
}

std::string reply_configure_speed_done(int rows, double seconds) {
    return "{\"code\":200,\"message\":\"configure speed done\",\"rows\":" + std::to_string(rows) +
           ",\"duration\":" + std::to_string(trunc_to_ll(seconds)) +
           ",\"file\":\"config/speed.txt\"}";
}

std::string reply_configure_speed_failed() {
    return "{\"code\":400,\"message\":\"configure speed failed\"}";
}

std::string tcp_frame(const std::string& msg) {
    if (msg.empty()) return msg;
    // A '>' already at the end serves as the terminator and is not escaped; one is appended
    // otherwise. So a>b and a>b> give the same frame.
    const size_t body = msg.back() == '>' ? msg.size() - 1 : msg.size();
    // Inside a reply a '>' can only stand in a string (a stored reply, a text that came over
    // HTTP); there JSON's escape means the same and the frame ends only at the end.
    std::string out;
    out.reserve(body + 1);
    for (size_t i = 0; i < body; ++i) {
        if (msg[i] == '>')
            out += "\\u003e";
        else
            out += msg[i];
    }
    out += '>';
    return out;
}

bool send_text(platform::socket_t s, const std::string& msg) {
    const std::string out = tcp_frame(msg);
    // Each send waits at most the socket's send time-out; a peer that takes a byte now and then
    // must still take the whole reply within about that time.
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(TCP_SEND_TIMEOUT_MS);
    size_t done = 0;
    while (done < out.size()) {
        long r = platform::send_bytes(s, out.data() + done, out.size() - done);
        // Zero counts as failure too, otherwise a send that makes no progress would loop.
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
        // The deadline matters only while bytes remain; a reply completed late still counts as
        // sent.
        if (done < out.size() && std::chrono::steady_clock::now() >= end) return false;
    }
    return true;
}
