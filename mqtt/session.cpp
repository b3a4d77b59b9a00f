/*
 * Runs one client connection to an MQTT broker over a blocking TCP socket. connect() opens the
 * socket and waits for the CONNACK; after that, publish, subscribe, receive, service and ping all
 * read through pump_until, which takes packets from reader_, passes them to handle() and calls
 * read_some for more bytes. handle() queues messages in inbox_ and sets flags that the waiting
 * call tests, so messages arriving during a wait for an acknowledgement are kept. Keepalive pings
 * are sent only from service(), so the owner has to call it regularly. Broken input or a lost
 * connection goes through fail(), which closes the socket, and a new connect() is then needed.
 */
#include "session.h"

#include <algorithm>

namespace mqtt {

namespace {
// Longest single wait, so that a set cancel flag is seen soon.
constexpr int SLICE_MS = 100;
// A broker that takes no more bytes for this long is given up.
constexpr uint32_t SEND_TIMEOUT_MS = 10000;
}  // namespace

// Always returns false so that callers can return its result directly. The reader is replaced
// because leftover bytes would corrupt the next connection's stream; inbox_ stays, so messages
// already received can still be fetched.
bool Session::fail(const std::string& why) {
    error_ = why;
    sock_.reset();
    reader_ = PacketReader();
    ping_outstanding_ = false;
    return false;
}

bool Session::send_packet(const std::string& bytes) {
    if (!sock_.valid()) return fail("not connected");
    if (!platform::send_all(sock_.get(), bytes.data(), bytes.size()))
        return fail("send failed (error " + std::to_string(platform::last_net_error_code()) + ")");
    // service() measures idle time from here, so any packet sent postpones the next ping.
    last_sent_ = Clock::now();
    return true;
}

ConnectResult Session::connect(const platform::Endpoint& broker, const ConnectOptions& o,
                               uint32_t timeout_ms) {
    // Whatever the old connection left is dropped first, including unread messages in inbox_.
    sock_.reset();
    reader_ = PacketReader();
    inbox_.clear();
    ping_outstanding_ = false;
    error_.clear();
    ConnectResult r;
    std::string packet;
    if (!encode_connect(o, packet)) {
        error_ = "options cannot be encoded";
        r.status = ConnectStatus::bad_options;
        return r;
    }
    // One deadline covers both the TCP connect and the wait for the CONNACK.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    platform::Socket s(platform::tcp_socket());
    if (!s.valid()) {
        error_ = "no socket";
        return r;
    }
    // Non-blocking during the connect only, so that the wait can be cut into slices that notice
    // the cancel flag and the deadline.
    platform::set_nonblocking(s.get(), true);
    if (!platform::connect_start(s.get(), broker)) {
        if (platform::last_net_error() != platform::NetErr::would_block) {
            error_ =
                "connect failed (error " + std::to_string(platform::last_net_error_code()) + ")";
            return r;
        }
        for (;;) {
            if (cancelled()) {
                error_ = "cancelled";
                r.status = ConnectStatus::cancelled;
                return r;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) {
                error_ = "TCP connect timed out";
                r.status = ConnectStatus::timed_out;
                return r;
            }
            const auto w = platform::wait_connected(
                s.get(), static_cast<uint32_t>(std::min<long long>(left, SLICE_MS)));
            if (w == platform::WaitResult::ready) break;
            if (w == platform::WaitResult::error) {
                error_ = "connection refused or unreachable";
                return r;
            }
        }
    }
    // Back to blocking mode, in which the send timeout below limits how long a send may stall.
    platform::set_nonblocking(s.get(), false);
    platform::set_tcp_nodelay(s.get());
    platform::set_send_timeout(s.get(), SEND_TIMEOUT_MS);
    // From here on the session owns the socket, and later errors go through fail() to close it.
    sock_ = std::move(s);
    keepalive_s_ = o.keepalive_s;
    if (!send_packet(packet)) {
        r.status = ConnectStatus::protocol_error;
        return r;
    }
    // The first packet from the broker must be the CONNACK.
    RawPacket p;
    // Reads from reader_ directly because handle() rejects a CONNACK as unexpected. Bytes that
    // arrive behind it stay in reader_ for the next pump_until.
    for (;;) {
        const auto st = reader_.next(p);
        if (st == DecodeStatus::complete) break;
        if (st == DecodeStatus::malformed) {
            fail("malformed answer to CONNECT");
            r.status = ConnectStatus::protocol_error;
            return r;
        }
        if (cancelled()) {
            fail("cancelled");
            r.status = ConnectStatus::cancelled;
            return r;
        }
        if (Clock::now() >= deadline) {
            fail("no CONNACK in time");
            r.status = ConnectStatus::timed_out;
            return r;
        }
        bool got = false;
        if (!read_some(deadline, got)) {
            // read_some has already closed the socket through fail(); only the text is replaced
            // here.
            error_ = "connection closed before CONNACK";
            r.status = ConnectStatus::protocol_error;
            return r;
        }
    }
    bool sp = false;
    uint8_t rc = 0;
    if (!parse_connack(p, sp, rc)) {
        fail("answer to CONNECT is not a CONNACK");
        r.status = ConnectStatus::protocol_error;
        return r;
    }
    if (rc != CONNACK_ACCEPTED) {
        fail("refused by the broker (return code " + std::to_string(rc) + ")");
        r.status = ConnectStatus::refused_by_broker;
        r.return_code = rc;
        return r;
    }
    r.status = ConnectStatus::ok;
    r.session_present = sp;
    return r;
}

// Does one wait of at most SLICE_MS and one read. True with got false means that nothing came and
// the caller may try again; false means that the connection is gone.
bool Session::read_some(Clock::time_point deadline, bool& got) {
    got = false;
    if (!sock_.valid()) return fail("not connected");
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // With 250 ms left it waits 100; with the deadline past it waits 0 and merely polls.
    const int wait = static_cast<int>(std::clamp<long long>(left, 0, SLICE_MS));
    const auto w = platform::wait_readable(sock_.get(), wait);
    if (w == platform::WaitResult::timeout) return true;
    if (w == platform::WaitResult::error) return fail("wait failed");
    char buf[4096];
    const long n = platform::recv_bytes(sock_.get(), buf, sizeof buf);
    // Zero bytes from a readable stream socket means that the peer closed its side.
    if (n == 0) return fail("the broker closed the connection");
    if (n < 0) {
        if (platform::last_net_error() == platform::NetErr::would_block ||
            platform::last_net_error() == platform::NetErr::timed_out)
            return true;
        return fail("receive failed (error " + std::to_string(platform::last_net_error_code()) +
                    ")");
    }
    reader_.feed(buf, static_cast<size_t>(n));
    got = true;
    return true;
}

// False means that the connection has been dropped. Acknowledgements are matched by packet id
// against the want fields, which are 0 when no call is waiting; the parsers refuse id 0, so a late
// answer never matches.
bool Session::handle(const RawPacket& p) {
    switch (p.type()) {
        case PacketType::publish: {
            Publish m;
            // The decoder accepts QoS 2, but the session has no handshake for it, so such a
            // message ends the connection.
            if (!parse_publish(p, m) || m.qos > 1) return fail("malformed PUBLISH");
            // Acknowledged before it is queued: if the PUBACK cannot be sent, the message does not
            // reach inbox_. The dup flag is not examined, so a repeated delivery is queued again.
            if (m.qos == 1 && !send_packet(encode_puback(m.packet_id))) return false;
            inbox_.push_back(std::move(m));
            return true;
        }
        case PacketType::puback: {
            uint16_t id = 0;
            if (!parse_puback(p, id)) return fail("malformed PUBACK");
            if (id == want_puback_) got_puback_ = true;  // an old id is a late duplicate
            return true;
        }
        case PacketType::suback: {
            uint16_t id = 0;
            std::vector<uint8_t> codes;
            if (!parse_suback(p, id, codes)) return fail("malformed SUBACK");
            if (id == want_suback_) {
                got_suback_ = true;
                suback_codes_ = std::move(codes);
            }
            return true;
        }
        case PacketType::pingresp:
            if (!parse_pingresp(p)) return fail("malformed PINGRESP");
            ping_outstanding_ = false;
            got_pingresp_ = true;
            return true;
        default:
            return fail("unexpected packet type " + std::to_string(static_cast<int>(p.type())));
    }
}

// Returns true once done() holds. False may mean timeout, cancellation or a lost connection, which
// callers tell apart with sock_.valid() and cancelled().
template <class Done>
bool Session::pump_until(Clock::time_point deadline, Done done) {
    for (;;) {
        RawPacket p;
        // All buffered packets are handled before done(), cancellation and deadline are tested, so
        // an answer already here wins over both. With the deadline already past, buffered packets
        // are still handled but nothing more is read.
        for (;;) {
            const auto st = reader_.next(p);
            if (st == DecodeStatus::malformed) return fail("malformed packet from the broker");
            if (st == DecodeStatus::need_more) break;
            if (!handle(p)) return false;
        }
        if (done()) return true;
        // The connection stays: an owner that stops may still say goodbye on it.
        if (cancelled()) {
            error_ = "cancelled";
            return false;
        }
        if (Clock::now() >= deadline) return false;
        bool got = false;
        if (!read_some(deadline, got)) return false;
    }
}

// At QoS 0 true means only that the bytes were sent; at QoS 1 it means that the PUBACK came. After
// a failed wait the broker may still have the message, so sending it again can duplicate it.
bool Session::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                      uint32_t ack_timeout_ms) {
    error_.clear();
    Publish m;
    m.topic = topic;
    m.payload = payload;
    m.qos = qos;
    m.retain = retain;
    if (qos == 1) {
        m.packet_id = next_id_++;
        // Id 0 is not allowed, so after 65535 the counter wraps to 0 and moves on to 1.
        if (next_id_ == 0) next_id_ = 1;
    }
    std::string packet;
    if (!encode_publish(m, packet)) {
        error_ = "message cannot be encoded";
        return false;
    }
    if (!send_packet(packet)) return false;
    if (qos == 0) return true;
    want_puback_ = m.packet_id;
    got_puback_ = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ack_timeout_ms);
    const bool ok = pump_until(deadline, [&] { return got_puback_; });
    // Cleared so that a late PUBACK for this id is ignored.
    want_puback_ = 0;
    if (ok) return true;
    // Cancelled: the connection stays for the owner's goodbye.
    if (sock_.valid() && !cancelled()) fail("no PUBACK in time");
    return false;
}

// True means that a SUBACK came, not that every filter was accepted: a refused one shows as 0x80
// in granted, which may be null.
bool Session::subscribe(const std::vector<std::pair<std::string, int>>& filters,
                        uint32_t timeout_ms, std::vector<uint8_t>* granted) {
    error_.clear();
    const uint16_t id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    std::string packet;
    if (!encode_subscribe(id, filters, packet)) {
        error_ = "subscription cannot be encoded";
        return false;
    }
    if (!send_packet(packet)) return false;
    want_suback_ = id;
    got_suback_ = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const bool ok = pump_until(deadline, [&] { return got_suback_; });
    want_suback_ = 0;
    if (!ok) {
        if (sock_.valid() && !cancelled()) fail("no SUBACK in time");
        return false;
    }
    if (granted) *granted = suback_codes_;
    return true;
}

bool Session::receive(Publish& out, uint32_t timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The result is ignored because inbox_ decides: a message queued just before the connection
    // failed is still delivered.
    if (inbox_.empty()) pump_until(deadline, [&] { return !inbox_.empty(); });
    if (inbox_.empty()) return false;
    out = std::move(inbox_.front());
    inbox_.pop_front();
    return true;
}

// Returns whether the connection still stands, so a cancelled wait gives true while the socket is
// open.
bool Session::service(uint32_t wait_ms) {
    if (!sock_.valid()) return false;
    const auto now = Clock::now();
    if (keepalive_s_ > 0) {
        const auto ka = std::chrono::seconds(keepalive_s_);
        if (ping_outstanding_ && now - ping_sent_at_ >= ka) return fail("no PINGRESP in time");
        // With a keepalive of 30 s, a ping goes out after 15 s without sending, and the connection
        // is given up if no answer has come 30 s after the ping.
        if (!ping_outstanding_ && now - last_sent_ >= ka / 2) {
            if (!send_packet(encode_pingreq())) return false;
            ++pings_sent_;
            ping_outstanding_ = true;
            ping_sent_at_ = Clock::now();
        }
    }
    const auto deadline = now + std::chrono::milliseconds(wait_ms);
    // The condition never holds, so this handles traffic for the whole wait unless cancelled or
    // disconnected.
    pump_until(deadline, [] { return false; });
    return sock_.valid();
}

bool Session::ping(uint32_t timeout_ms) {
    if (!send_packet(encode_pingreq())) return false;
    ++pings_sent_;
    // Shared with service(), which therefore sends no second ping while this one is unanswered.
    ping_outstanding_ = true;
    ping_sent_at_ = Clock::now();
    got_pingresp_ = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (pump_until(deadline, [&] { return got_pingresp_; })) return true;
    if (sock_.valid() && !cancelled()) fail("no PINGRESP in time");
    return false;
}

void Session::disconnect() {
    if (sock_.valid()) {
        const std::string d = encode_disconnect();
        if (platform::send_all(sock_.get(), d.data(), d.size())) {
            // The broker closes once it has read the DISCONNECT. Closing first, with unread
            // bytes of ours left, would reset the connection, and a broker that sees the reset
            // before the DISCONNECT publishes the will.
            const auto end = Clock::now() + std::chrono::milliseconds(1000);
            char buf[512];
            while (Clock::now() < end &&
                   platform::wait_readable(sock_.get(), 100) != platform::WaitResult::error) {
                // The wait above does not tell a timeout from readable data; this poll does, so
                // recv_bytes is not called with nothing to read.
                if (platform::wait_readable(sock_.get(), 0) != platform::WaitResult::ready)
                    continue;
                // Incoming data is discarded here; zero or less means that the broker closed or
                // the read failed, and the wait ends.
                if (platform::recv_bytes(sock_.get(), buf, sizeof buf) <= 0) break;
            }
        }
    }
    sock_.reset();
}

// Closes without a DISCONNECT, so the broker treats the connection as lost and publishes the will
// if one was set.
void Session::abandon() {
    sock_.reset();
}

}  // namespace mqtt
