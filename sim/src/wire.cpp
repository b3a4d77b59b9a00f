/*
 * Builds and parses packet bytes, with every multi-byte number written high byte first. For a byte
 * stream, frame wraps a payload in a head, version, length and end mark, and FrameReader cuts the
 * received bytes back into payloads for the decoders. For datagrams, the msg_ builders put a
 * header in front instead, and decode_msg takes it off again. Command and time reports keep the
 * same inner bytes in both forms, while scans get a layout of their own in datagrams. State
 * between calls lives only in FrameReader: feed adds bytes, then next is called until it returns
 * false.
 */
#include "nerio2_sim/wire.h"

#include <algorithm>
#include <cstring>

namespace nerio2sim::wire {

void put_u8(std::string& out, uint8_t v) {
    out.push_back(static_cast<char>(v));
}

// The put_ functions append and build on each other, so this order decides all wider numbers too.
// 9000 is 0x2328 and goes out as 0x23, 0x28.
void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put_u32(std::string& out, uint32_t v) {
    put_u16(out, static_cast<uint16_t>(v >> 16));
    put_u16(out, static_cast<uint16_t>(v & 0xFFFF));
}

void put_u64(std::string& out, uint64_t v) {
    put_u32(out, static_cast<uint32_t>(v >> 32));
    put_u32(out, static_cast<uint32_t>(v & 0xFFFFFFFFu));
}

// The get_ functions check no length, so the caller must have made sure that 2, 4 or 8 bytes are
// there.
uint16_t get_u16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t get_u32(const unsigned char* p) {
    // The cast comes before the shift because a uint16_t would be promoted to int, where a set top
    // bit shifted by 16 does not fit.
    return (static_cast<uint32_t>(get_u16(p)) << 16) | get_u16(p + 2);
}

uint64_t get_u64(const unsigned char* p) {
    return (static_cast<uint64_t>(get_u32(p)) << 32) | get_u32(p + 4);
}

static void put_bytes(std::string& out, const unsigned char* p, size_t n) {
    out.append(reinterpret_cast<const char*>(p), n);
}

// The length field and end mark come from the caller and are not compared with the payload, so
// frames that disagree with their content can be built too. The length counts the payload alone,
// not the 8 + 4 + 4 bytes before it or the 4 after it.
std::string frame_with(std::string_view payload, uint32_t data_len, const unsigned char end[4]) {
    std::string out;
    out.reserve(payload.size() + FRAME_OVERHEAD);
    put_bytes(out, FRAME_HEAD, 8);
    put_bytes(out, FRAME_VERSION, 4);
    put_u32(out, data_len);
    out.append(payload);
    put_bytes(out, end, 4);
    return out;
}

std::string frame(std::string_view payload) {
    return frame_with(payload, static_cast<uint32_t>(payload.size()), FRAME_END);
}

std::string point_cloud_payload(const ScanPacket& s) {
    // Type 1 holds two intensity and distance pairs per angle, type 2 a bare distance, and other
    // values one pair.
    const size_t per_record = s.data_type == 2 ? 2 : (s.data_type == 1 ? 8 : 4);
    std::string out;
    // 20 bytes stand before the records. 12 is the longer trailer, with the high time word.
    out.reserve(20 + per_record * s.count + 12);
    put_u32(out, TAG_POINT_CLOUD);
    put_u32(out, s.packet_id);
    put_u8(out, 0);
    put_u8(out, s.ptp ? 1 : 0);
    put_u16(out, s.process_delay);
    put_u16(out, s.data_type);
    put_u16(out, s.resolution);
    put_u16(out, s.start_angle);
    put_u16(out, s.end_angle);
    // The decoder derives the number of records from the angles, so count should equal (end_angle
    // - start_angle) / resolution.
    for (size_t k = 0; k < s.count; ++k) {
        const uint16_t d = s.distance[k];
        const uint16_t i = s.intensity ? s.intensity[k] : 0;
        if (s.data_type == 2) {
            put_u16(out, d);
        } else {
            put_u16(out, i);
            put_u16(out, d);
            if (s.data_type == 1) {
                // The second echo repeats the first, as a ScanPacket has one distance per angle.
                put_u16(out, i);
                put_u16(out, d);
            }
        }
    }
    // The high half is present only with ptp, which makes the trailer 12 bytes instead of 8. The
    // decoder picks its offsets by the same flag.
    if (s.ptp) put_u32(out, static_cast<uint32_t>(s.time_stamp >> 32));
    put_u32(out, static_cast<uint32_t>(s.time_stamp & 0xFFFFFFFFu));
    put_u32(out, 0);
    return out;
}

std::string ptp_report_payload(int64_t last_sync_time, int64_t time_offset) {
    std::string out;
    put_u32(out, TAG_PTP_REPORT);
    // Negative values travel as two's complement: -1 becomes eight 0xFF bytes.
    put_u64(out, static_cast<uint64_t>(last_sync_time));
    put_u64(out, static_cast<uint64_t>(time_offset));
    return out;
}

std::string command_response(uint8_t kind, uint8_t code, const std::vector<uint8_t>& arg) {
    std::string out;
    put_u8(out, 0xEB);
    put_u8(out, 0x90);
    put_u8(out, kind);
    put_u8(out, code);
    for (uint8_t b : arg) put_u8(out, b);
    return out;
}

std::string msg_header(uint8_t packet_type, uint16_t packet_size) {
    std::string out;
    put_u32(out, MSG_SIGN1);
    put_u32(out, MSG_SIGN2);
    put_u8(out, 1);
    // This lands at offset 9, where decode_msg looks for the type.
    put_u8(out, packet_type);
    put_u16(out, 0);
    // The size covers the whole message, header and trailer included, so callers must work it out
    // before the body is appended.
    put_u16(out, packet_size);
    put_u16(out, static_cast<uint16_t>(MSG_HEADER_SIZE));
    return out;
}

std::string msg_command(std::string_view command) {
    const size_t total = MSG_HEADER_SIZE + command.size() + MSG_TRAILER_SIZE;
    std::string out = msg_header(MSG_COMMAND, static_cast<uint16_t>(total));
    out.append(command);
    put_u32(out, 0);
    return out;
}

std::string msg_ptp(int64_t last_sync_time, int64_t time_offset) {
    const std::string report = ptp_report_payload(last_sync_time, time_offset);
    std::string out = msg_header(
        MSG_PTP, static_cast<uint16_t>(MSG_HEADER_SIZE + report.size() + MSG_TRAILER_SIZE));
    out += report;
    put_u32(out, 0);
    return out;
}

std::vector<std::string> msg_scan(const ScanPacket& s, uint16_t scan_serial, size_t max_points,
                                  uint32_t scan_frequency) {
    std::vector<std::string> out;
    // Zero would divide by zero in the next step.
    if (max_points == 0) max_points = 1;
    // Rounds up: 2250 points at 300 per message give 2549 / 300 = 8 messages, the last with 150
    // points. An empty scan still yields one message with no points.
    const size_t total = s.count == 0 ? 1 : (s.count + max_points - 1) / max_points;
    for (size_t p = 0; p < total; ++p) {
        const size_t first = p * max_points;
        const size_t n = std::min(max_points, s.count - std::min(first, s.count));
        const size_t size = MSG_HEADER_SIZE + MSG_SEGMENT_SIZE + 4 * n;
        std::string d = msg_header(MSG_POINT_CLOUD, static_cast<uint16_t>(size));
        put_u16(d, scan_serial);
        put_u16(d, static_cast<uint16_t>(p));
        put_u16(d, static_cast<uint16_t>(total));
        put_u8(d, 0);
        put_u8(d, static_cast<uint8_t>(s.data_type));
        put_u32(d, static_cast<uint32_t>(s.time_stamp & 0xFFFFFFFFu));
        put_u32(d, 0);  // status flag
        put_u32(d, scan_frequency);
        put_u16(d, static_cast<uint16_t>(s.count));
        put_u16(d, static_cast<uint16_t>(n));
        put_u16(d, static_cast<uint16_t>(first));
        put_u16(d, 0);
        // Each message carries the angle of its own first point: with start 9000 and resolution 8,
        // the second message of 300 points starts at 9000 + 300 * 8 = 11400.
        put_u16(d, static_cast<uint16_t>(s.start_angle + first * s.resolution));
        put_u16(d, s.resolution);
        for (size_t k = first; k < first + n; ++k) {
            put_u16(d, s.intensity ? s.intensity[k] : 0);
            put_u16(d, s.distance[k]);
        }
        out.push_back(std::move(d));
    }
    return out;
}

// A wrong prefix or kind leaves out untouched, but a write that is too short fails after out has
// been reset and partly filled. Bytes after the code are ignored for a read.
bool decode_command(const unsigned char* p, size_t n, Command& out) {
    if (n < 4 || p[0] != 0xEB || p[1] != 0x90) return false;
    if (p[2] != KIND_READ && p[2] != KIND_WRITE) return false;
    out = Command{};
    out.kind = p[2];
    out.code = p[3];
    if (out.kind == KIND_WRITE) {
        if (n < 8) return false;
        out.arg = get_u32(p + 4);
        // Keeps the whole argument, including the four bytes already read into arg, so longer
        // arguments are not lost.
        out.arg_bytes.assign(p + 4, p + n);
    }
    return true;
}

void FrameReader::feed(const void* data, size_t n) {
    // Consumed bytes are dropped only once they make up half the buffer, so the rest is not moved
    // on every call. With 600 of 1000 bytes used, 400 are moved.
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(static_cast<const char*>(data), n);
}

bool FrameReader::next(std::string& payload) {
    for (;;) {
        const size_t avail = buf_.size() - pos_;
        const auto* b = reinterpret_cast<const unsigned char*>(buf_.data()) + pos_;
        // Find the head; keep a partial head at the end for the next feed.
        size_t skip = 0;
        while (skip < avail) {
            // Near the end fewer than 8 bytes remain, so only the start of the head is compared.
            const size_t cmp = std::min<size_t>(8, avail - skip);
            if (std::memcmp(b + skip, FRAME_HEAD, cmp) == 0) break;
            ++skip;
        }
        pos_ += skip;
        discarded_ += skip;
        b += skip;
        // The length ends at byte 16. Skipped bytes are already counted in pos_, so a later call
        // does not search them again.
        if (avail - skip < 16) return false;
        const uint32_t len = get_u32(b + 12);
        // Checked before waiting for the payload, as a corrupt length could otherwise hold up the
        // stream for bytes that never come.
        if (len > max_payload_) {
            ++pos_;
            ++discarded_;
            continue;
        }
        if (avail - skip < len + FRAME_OVERHEAD) return false;
        if (std::memcmp(b + 16 + len, FRAME_END, 4) != 0) {
            // Moves one byte rather than a whole frame: the length may be wrong and a real frame
            // may start inside the supposed payload.
            ++pos_;
            ++discarded_;
            continue;
        }
        payload.assign(reinterpret_cast<const char*>(b + 16), len);
        pos_ += len + FRAME_OVERHEAD;
        return true;
    }
}

bool decode_point_cloud(const unsigned char* p, size_t n, DecodedScan& out) {
    if (n < 24 || get_u32(p) != TAG_POINT_CLOUD) return false;
    out = DecodedScan{};
    out.packet_id = get_u32(p + 4);
    out.ptp = (p[9] & 1) != 0;
    out.process_delay = get_u16(p + 10);
    out.data_type = get_u16(p + 12);
    out.resolution = get_u16(p + 14);
    out.start_angle = get_u16(p + 16);
    out.end_angle = get_u16(p + 18);
    if (out.resolution == 0 || out.start_angle >= out.end_angle) return false;
    // The end angle is exclusive: 9000 to 9024 at resolution 8 gives 3 steps, at 9000, 9008 and
    // 9016.
    const size_t steps = (out.end_angle - out.start_angle) / out.resolution;
    const size_t trailer = out.ptp ? 12 : 8;
    const size_t record = out.data_type == 2 ? 2 : (out.data_type == 1 ? 8 : 4);
    if (out.data_type > 2 || n < 20 + steps * record + trailer) return false;
    // The trailer is located from the end of the data, so extra bytes after the records do not
    // shift it.
    out.time_stamp = get_u32(p + n - 8);
    if (out.ptp) out.time_stamp |= static_cast<uint64_t>(get_u32(p + n - 12)) << 32;
    const unsigned char* r = p + 20;
    for (size_t k = 0; k < steps; ++k) {
        const auto angle = static_cast<uint16_t>(out.start_angle + k * out.resolution);
        // With two echoes the same angle is stored twice, which keeps the three output vectors
        // equally long.
        const int echoes = out.data_type == 1 ? 2 : 1;
        for (int e = 0; e < echoes; ++e) {
            out.angle.push_back(angle);
            if (out.data_type == 2) {
                out.intensity.push_back(0);
                out.distance.push_back(get_u16(r));
                r += 2;
            } else {
                out.intensity.push_back(get_u16(r));
                out.distance.push_back(get_u16(r + 2));
                r += 4;
            }
        }
    }
    return true;
}

// body points into p and is valid only as long as that memory. Scan messages have no trailer, so
// their body runs to the end; for other types the last bytes are cut off without a look at their
// value.
bool decode_msg(const unsigned char* p, size_t n, uint8_t& packet_type, std::string_view& body) {
    if (n < MSG_HEADER_SIZE || get_u32(p) != MSG_SIGN1 || get_u32(p + 4) != MSG_SIGN2) {
        return false;
    }
    packet_type = p[9];
    const char* c = reinterpret_cast<const char*>(p);
    if (packet_type == MSG_POINT_CLOUD) {
        body = std::string_view(c + MSG_HEADER_SIZE, n - MSG_HEADER_SIZE);
        return true;
    }
    if (n < MSG_HEADER_SIZE + MSG_TRAILER_SIZE) return false;
    body = std::string_view(c + MSG_HEADER_SIZE, n - MSG_HEADER_SIZE - MSG_TRAILER_SIZE);
    return true;
}

}  // namespace nerio2sim::wire
