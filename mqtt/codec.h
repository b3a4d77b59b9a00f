// MQTT 3.1.1 packets as bytes: the encoders for what this client sends and the decoders for what
// a broker sends back. Pure functions over buffers, no sockets, no clock, so every malformed
// input can be tried without a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mqtt {

enum class PacketType : uint8_t {
    connect = 1,
    connack = 2,
    publish = 3,
    puback = 4,
    subscribe = 8,
    suback = 9,
    pingreq = 12,
    pingresp = 13,
    disconnect = 14,
};

// The largest remaining length the four length bytes can state.
inline constexpr size_t MAX_REMAINING_LENGTH = 268435455;
// Strings and the topic carry a two-byte length.
inline constexpr size_t MAX_STRING = 65535;

struct Will {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};

struct ConnectOptions {
    std::string client_id;
    uint16_t keepalive_s = 30;
    bool clean_session = true;
    std::optional<Will> will;
    std::optional<std::string> username;
    std::optional<std::string> password;  // sent only together with a user name
};

struct Publish {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    bool dup = false;
    uint16_t packet_id = 0;  // QoS 1 only, never 0 there
};

// A topic name to publish to: 1 to 65535 bytes of valid UTF-8 without NUL and without the
// wildcards '+' and '#'.
bool valid_topic_name(const std::string& topic);
// A subscription filter: '#' only as the last level, '+' only as a whole level.
bool valid_topic_filter(const std::string& filter);

// Appends the remaining-length bytes of `n`; false when n exceeds MAX_REMAINING_LENGTH.
bool encode_remaining_length(size_t n, std::string& out);

// Each encoder replaces `out` with one whole packet; false (and `out` untouched) when a field
// breaks the protocol's rules: a string or topic too long, a bad topic, a QoS outside 0..1 for
// a publish or 0..2 for a will, a packet id of 0 at QoS 1, a password without a user name.
bool encode_connect(const ConnectOptions& o, std::string& out);
bool encode_publish(const Publish& p, std::string& out);
bool encode_subscribe(uint16_t packet_id, const std::vector<std::pair<std::string, int>>& filters,
                      std::string& out);
std::string encode_puback(uint16_t packet_id);
std::string encode_pingreq();
std::string encode_disconnect();

// One packet as it came off the wire: the first byte and the bytes after the length.
struct RawPacket {
    uint8_t header = 0;
    std::string body;
    PacketType type() const { return static_cast<PacketType>(header >> 4); }
    uint8_t flags() const { return header & 0x0F; }
};

enum class DecodeStatus { complete, need_more, malformed };

// Reads one packet from the front of data[0, n): `consumed` is its whole length. A length field
// of more than four bytes, or a packet longer than `max_packet`, is malformed.
DecodeStatus split_packet(const uint8_t* data, size_t n, size_t max_packet, RawPacket& out,
                          size_t& consumed);

// Collects a byte stream and cuts it into packets. After a malformed packet it stays malformed:
// the stream cannot be resynchronised, the connection must go.
class PacketReader {
  public:
    explicit PacketReader(size_t max_packet = 1u << 20) : max_packet_(max_packet) {}
    void feed(const void* data, size_t n);
    DecodeStatus next(RawPacket& out);
    size_t buffered() const { return buf_.size() - pos_; }

  private:
    size_t max_packet_;
    std::string buf_;
    size_t pos_ = 0;
    bool broken_ = false;
};

// Decoders of packets a broker sends; false when the packet is not of that type or breaks the
// rules for it (reserved flags, wrong length, a session flag with reserved bits, QoS 3, a
// packet id of 0, a topic that is not a valid name).
bool parse_connack(const RawPacket& p, bool& session_present, uint8_t& return_code);
bool parse_puback(const RawPacket& p, uint16_t& packet_id);
bool parse_suback(const RawPacket& p, uint16_t& packet_id, std::vector<uint8_t>& codes);
bool parse_pingresp(const RawPacket& p);
bool parse_publish(const RawPacket& p, Publish& out);

// CONNACK return codes.
inline constexpr uint8_t CONNACK_ACCEPTED = 0;
inline constexpr uint8_t CONNACK_BAD_PROTOCOL = 1;
inline constexpr uint8_t CONNACK_ID_REJECTED = 2;
inline constexpr uint8_t CONNACK_UNAVAILABLE = 3;
inline constexpr uint8_t CONNACK_BAD_CREDENTIALS = 4;
inline constexpr uint8_t CONNACK_NOT_AUTHORIZED = 5;

}  // namespace mqtt
