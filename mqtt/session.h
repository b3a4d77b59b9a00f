// One MQTT 3.1.1 connection to a broker over the platform sockets, used from one thread at a
// time. Everything blocks for at most the time given and gives up early when the cancel flag
// is set, so an owner thread can always be stopped. QoS 1 is one message in flight at a time,
// which keeps the broker's order the order of the calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "codec.h"
#include "platform/net.h"

namespace mqtt {

enum class ConnectStatus {
    ok,
    bad_options,        // the options cannot be encoded (a topic or string breaks the rules)
    unreachable,        // no TCP connection (refused, no route)
    timed_out,          // no TCP connection, or no CONNACK, within the time allowed
    refused_by_broker,  // CONNACK with a non-zero return code
    protocol_error,     // the broker's answer was not a valid CONNACK, or it closed
    cancelled,
};

struct ConnectResult {
    ConnectStatus status = ConnectStatus::unreachable;
    uint8_t return_code = 0;  // refused_by_broker: the CONNACK code
    bool session_present = false;
};

class Session {
  public:
    explicit Session(const std::atomic<bool>* cancel = nullptr) : cancel_(cancel) {}
    // Closes the socket without DISCONNECT: to the broker that is a lost connection.
    ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ConnectResult connect(const platform::Endpoint& broker, const ConnectOptions& o,
                          uint32_t timeout_ms);
    bool connected() const { return sock_.valid(); }

    // QoS 0: true once written to the socket. QoS 1: true once the broker's PUBACK arrived
    // within `ack_timeout_ms`. On any failure the connection is closed (a message whose
    // acknowledgement is outstanding is sent again on the next connection by its owner).
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 uint32_t ack_timeout_ms);
    // Subscribes and waits for the SUBACK; `granted` gets its return codes (0x80: refused).
    bool subscribe(const std::vector<std::pair<std::string, int>>& filters, uint32_t timeout_ms,
                   std::vector<uint8_t>* granted = nullptr);
    // The next message the broker delivered (QoS 1 ones are acknowledged when read off the
    // wire); false when none came within `timeout_ms` or the connection ended.
    bool receive(Publish& out, uint32_t timeout_ms);
    // Reads what arrives for up to `wait_ms`, and keeps the connection alive: a PINGREQ when
    // nothing was sent for half the keep-alive, the connection given up when its PINGRESP does
    // not come within the keep-alive. False once the connection is lost.
    bool service(uint32_t wait_ms);
    // One PINGREQ and its PINGRESP.
    bool ping(uint32_t timeout_ms);
    // DISCONNECT, then close: the broker discards the will.
    void disconnect();
    // Close without DISCONNECT: the broker publishes the will.
    void abandon();

    // Why the last call failed, in plain words (empty after success).
    const std::string& last_error() const { return error_; }
    uint64_t pings_sent() const { return pings_sent_; }

  private:
    using Clock = std::chrono::steady_clock;
    bool fail(const std::string& why);
    bool send_packet(const std::string& bytes);
    // Reads and handles packets until `done` says so or the deadline passes.
    template <class Done>
    bool pump_until(Clock::time_point deadline, Done done);
    // Reads once (waiting at most until `deadline`); false on loss. `got` tells whether bytes
    // came.
    bool read_some(Clock::time_point deadline, bool& got);
    // A packet nobody waits for in particular; false on a protocol breach.
    bool handle(const RawPacket& p);
    bool cancelled() const { return cancel_ && cancel_->load(); }

    const std::atomic<bool>* cancel_;
    platform::Socket sock_;
    PacketReader reader_;
    std::deque<Publish> inbox_;
    std::string error_;
    uint16_t next_id_ = 1;
    uint16_t keepalive_s_ = 0;
    Clock::time_point last_sent_{};
    bool ping_outstanding_ = false;
    Clock::time_point ping_sent_at_{};
    uint64_t pings_sent_ = 0;
    // What the current wait looks for.
    uint16_t want_puback_ = 0;
    bool got_puback_ = false;
    uint16_t want_suback_ = 0;
    bool got_suback_ = false;
    std::vector<uint8_t> suback_codes_;
    bool got_pingresp_ = false;
};

}  // namespace mqtt
