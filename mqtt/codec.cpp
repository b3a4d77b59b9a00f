/*
 * Turns MQTT structures into packet bytes and back. Encoders check the fields, build the body in a
 * local string and, where the length varies, let finish_packet put the header and length in front.
 * Incoming bytes take the other way: PacketReader buffers the stream, split_packet cuts one
 * RawPacket off its front, and the parse functions check type, flags and lengths before handing
 * out fields. PacketReader alone keeps state between calls; the rest works on its arguments.
 */
#include "codec.h"

namespace mqtt {

namespace {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) without U+0000.
bool valid_utf8_text(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the sequence length and the top bits of the code point; each
        // following byte adds six more. E2 82 AC gives 0x20AC.
        size_t len = 0;
        uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string is invalid, and the check keeps the loop
        // below within bounds.
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point that needs each length, indexed by length. C0 80 decodes to 0,
        // below 0x80, so it is refused as overlong.
        static const uint32_t MIN_OF_LEN[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN_OF_LEN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Network byte order, high byte first: 0x0102 becomes 01 02.
void put_u16(std::string& out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

bool put_string(std::string& out, const std::string& s) {
    // Checked before the cast below, which would otherwise cut the size to 16 bits and state a
    // wrong length.
    if (s.size() > MAX_STRING) return false;
    put_u16(out, static_cast<uint16_t>(s.size()));
    out += s;
    return true;
}

// Header byte, remaining length, body.
bool finish_packet(uint8_t header, const std::string& body, std::string& out) {
    // Built aside so that out keeps its old value when the length cannot be encoded.
    std::string p;
    p += static_cast<char>(header);
    if (!encode_remaining_length(body.size(), p)) return false;
    p += body;
    out = std::move(p);
    return true;
}

// Does no bounds check: the caller must know that b holds at least at + 2 bytes. The unsigned char
// casts stop bytes above 0x7F from sign-extending into the result.
uint16_t get_u16(const std::string& b, size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                 static_cast<unsigned char>(b[at + 1]));
}

}  // namespace

bool valid_topic_name(const std::string& topic) {
    if (topic.empty() || topic.size() > MAX_STRING) return false;
    // Wildcards belong to filters only; a received PUBLISH is held to the same rule through
    // parse_publish.
    if (topic.find_first_of("+#") != std::string::npos) return false;
    return valid_utf8_text(topic);
}

bool valid_topic_filter(const std::string& filter) {
    if (filter.empty() || filter.size() > MAX_STRING || !valid_utf8_text(filter)) return false;
    size_t start = 0;
    // Walks the filter level by level. "a/+/#" passes, while "a+/b" fails because the wildcard
    // shares its level and "#/a" fails because '#' is not last. Empty levels, as in "a//b", are
    // allowed.
    for (;;) {
        const size_t end = filter.find('/', start);
        const std::string level =
            filter.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (level.find_first_of("+#") != std::string::npos) {
            if (level.size() != 1) return false;
            if (level == "#" && end != std::string::npos) return false;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

bool encode_remaining_length(size_t n, std::string& out) {
    if (n > MAX_REMAINING_LENGTH) return false;
    // Seven bits per byte, lowest first, with the top bit saying that more follow: 300 is 44 + 2 *
    // 128 and becomes AC 02. The do loop makes 0 still yield one byte.
    do {
        uint8_t byte = n % 128;
        n /= 128;
        if (n > 0) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (n > 0);
    return true;
}

bool encode_connect(const ConnectOptions& o, std::string& out) {
    if (o.password && !o.username) return false;
    if (o.will && (!valid_topic_name(o.will->topic) || o.will->qos < 0 || o.will->qos > 2 ||
                   o.will->payload.size() > MAX_STRING))
        return false;
    // The password gets no UTF-8 check because the protocol treats it as binary data; only its
    // length is limited.
    if (!valid_utf8_text(o.client_id)) return false;
    if (o.username && !valid_utf8_text(*o.username)) return false;
    std::string b;
    put_string(b, "MQTT");
    b += static_cast<char>(4);  // protocol level of 3.1.1
    // A clean session with a retained will at QoS 1 gives 0x02 | 0x04 | 0x08 | 0x20 = 0x2E.
    uint8_t flags = 0;
    if (o.clean_session) flags |= 0x02;
    if (o.will) {
        flags |= 0x04;
        flags |= static_cast<uint8_t>(o.will->qos << 3);
        if (o.will->retain) flags |= 0x20;
    }
    if (o.password) flags |= 0x40;
    if (o.username) flags |= 0x80;
    b += static_cast<char>(flags);
    put_u16(b, o.keepalive_s);
    // The protocol fixes this order: client id, will topic, will payload, user name, password. The
    // flags tell the broker which of them are present, so both must follow the same conditions.
    if (!put_string(b, o.client_id)) return false;
    if (o.will && (!put_string(b, o.will->topic) || !put_string(b, o.will->payload))) return false;
    if (o.username && !put_string(b, *o.username)) return false;
    if (o.password && !put_string(b, *o.password)) return false;
    return finish_packet(0x10, b, out);
}

bool encode_publish(const Publish& p, std::string& out) {
    if (!valid_topic_name(p.topic) || p.qos < 0 || p.qos > 1) return false;
    if (p.qos == 1 && p.packet_id == 0) return false;
    std::string b;
    put_string(b, p.topic);
    // The packet id exists on the wire only above QoS 0; written at QoS 0 it would be read as the
    // start of the payload.
    if (p.qos > 0) put_u16(b, p.packet_id);
    b += p.payload;
    // The type sits in the high four bits and the QoS in bits 1 and 2, so a retained message at
    // QoS 1 has the header 0x33.
    uint8_t header = 0x30 | static_cast<uint8_t>(p.qos << 1);
    if (p.retain) header |= 0x01;
    // A first attempt at QoS 0 never carries DUP.
    if (p.dup && p.qos > 0) header |= 0x08;
    return finish_packet(header, b, out);
}

bool encode_subscribe(uint16_t packet_id, const std::vector<std::pair<std::string, int>>& filters,
                      std::string& out) {
    if (packet_id == 0 || filters.empty()) return false;
    std::string b;
    put_u16(b, packet_id);
    for (const auto& [filter, qos] : filters) {
        if (!valid_topic_filter(filter) || qos < 0 || qos > 2) return false;
        put_string(b, filter);
        b += static_cast<char>(qos);
    }
    // The low bits 0010 are reserved for SUBSCRIBE and must have this value, or the broker closes
    // the connection.
    return finish_packet(0x82, b, out);
}

std::string encode_puback(uint16_t packet_id) {
    // The explicit length is needed for the fixed packets below, whose second byte is NUL and
    // would end a plain C string.
    std::string p("\x40\x02", 2);
    put_u16(p, packet_id);
    return p;
}

std::string encode_pingreq() {
    return std::string("\xC0\x00", 2);
}

std::string encode_disconnect() {
    return std::string("\xE0\x00", 2);
}

// Writes out and consumed only on complete, so after need_more the caller retries with the same
// front and more bytes.
DecodeStatus split_packet(const uint8_t* data, size_t n, size_t max_packet, RawPacket& out,
                          size_t& consumed) {
    if (n < 2) return DecodeStatus::need_more;
    size_t len = 0;
    size_t mult = 1;
    size_t i = 1;
    for (;;) {
        if (i > 4) return DecodeStatus::malformed;  // a fifth length byte
        if (i >= n) return DecodeStatus::need_more;
        const uint8_t b = data[i++];
        // Reverses encode_remaining_length: AC 02 gives 44 + 2 * 128 = 300.
        len += (b & 0x7F) * mult;
        if ((b & 0x80) == 0) break;
        mult *= 128;
    }
    // Tested before the body has arrived, so an oversized claim is refused at once instead of
    // being buffered.
    if (len > max_packet || len > MAX_REMAINING_LENGTH) return DecodeStatus::malformed;
    if (n - i < len) return DecodeStatus::need_more;
    out.header = data[0];
    out.body.assign(reinterpret_cast<const char*>(data + i), len);
    consumed = i + len;
    return DecodeStatus::complete;
}

void PacketReader::feed(const void* data, size_t n) {
    if (broken_) return;
    // Keep the buffer from growing without bound: drop what has been read once it dominates.
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(static_cast<const char*>(data), n);
}

// One call yields at most one packet while a feed may bring several, so callers repeat it until
// need_more.
DecodeStatus PacketReader::next(RawPacket& out) {
    if (broken_) return DecodeStatus::malformed;
    size_t used = 0;
    const auto st = split_packet(reinterpret_cast<const uint8_t*>(buf_.data()) + pos_,
                                 buf_.size() - pos_, max_packet_, out, used);
    if (st == DecodeStatus::malformed) {
        broken_ = true;
        buf_.clear();
        pos_ = 0;
    } else if (st == DecodeStatus::complete) {
        pos_ += used;
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
    }
    return st;
}

bool parse_connack(const RawPacket& p, bool& session_present, uint8_t& return_code) {
    if (p.header != 0x20 || p.body.size() != 2) return false;
    const auto ack_flags = static_cast<uint8_t>(p.body[0]);
    if (ack_flags & 0xFE) return false;
    session_present = (ack_flags & 1) != 0;
    // Both outputs are already set when the last check fails, so they count only if the result is
    // true.
    return_code = static_cast<uint8_t>(p.body[1]);
    // A refusal never carries a session.
    return !(session_present && return_code != 0);
}

bool parse_puback(const RawPacket& p, uint16_t& packet_id) {
    if (p.header != 0x40 || p.body.size() != 2) return false;
    packet_id = get_u16(p.body, 0);
    return packet_id != 0;
}

bool parse_suback(const RawPacket& p, uint16_t& packet_id, std::vector<uint8_t>& codes) {
    // Two bytes of packet id and at least one return code.
    if (p.header != 0x90 || p.body.size() < 3) return false;
    packet_id = get_u16(p.body, 0);
    if (packet_id == 0) return false;
    std::vector<uint8_t> c;
    for (size_t i = 2; i < p.body.size(); ++i) {
        const auto v = static_cast<uint8_t>(p.body[i]);
        // 0 to 2 is the granted QoS and 0x80 a refused filter; other values are reserved.
        if (v > 2 && v != 0x80) return false;
        c.push_back(v);
    }
    codes = std::move(c);
    return true;
}

bool parse_pingresp(const RawPacket& p) {
    return p.header == 0xD0 && p.body.empty();
}

// Body layout is topic length, topic, packet id above QoS 0, then payload. At QoS 1, 00 01 'a' 00
// 05 'h' 'i' gives topic "a", id 5 and payload "hi". An empty payload is valid, and out changes
// only on success.
bool parse_publish(const RawPacket& p, Publish& out) {
    if (p.type() != PacketType::publish) return false;
    const int qos = (p.flags() >> 1) & 3;
    if (qos == 3) return false;
    const bool dup = (p.flags() & 0x08) != 0;
    if (qos == 0 && dup) return false;
    if (p.body.size() < 2) return false;
    const size_t tlen = get_u16(p.body, 0);
    size_t at = 2 + tlen;
    // The stated topic length comes from the sender and must fit the body before substr uses it.
    if (at > p.body.size()) return false;
    Publish r;
    r.topic = p.body.substr(2, tlen);
    if (!valid_topic_name(r.topic)) return false;
    if (qos > 0) {
        if (at + 2 > p.body.size()) return false;
        r.packet_id = get_u16(p.body, at);
        if (r.packet_id == 0) return false;
        at += 2;
    }
    r.payload = p.body.substr(at);
    r.qos = qos;
    r.dup = dup;
    r.retain = (p.flags() & 1) != 0;
    out = std::move(r);
    return true;
}

}  // namespace mqtt
