// Byte layouts the simulated device puts on the wire and reads from it. Deliberately written
// independently of the driver library, so that a misreading in one shows up against the other.
// Every multi-byte field is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerio2sim::wire {

// Frame envelope (TCP): 8 head bytes, version block, data_len, payload, end mark.
inline constexpr unsigned char FRAME_HEAD[8] = {0xFF, 'T', 'E', 'V', 'L', 'O', 'R', 'N'};
inline constexpr unsigned char FRAME_VERSION[4] = {0x01, 0x00, 0x00, 0x00};
inline constexpr unsigned char FRAME_END[4] = {0xFE, 0xFE, 0xFE, 0xFE};
inline constexpr size_t FRAME_OVERHEAD = 20;

// Payload tags (first four payload bytes).
inline constexpr uint32_t TAG_POINT_CLOUD = 0xEB90C000u;
inline constexpr uint32_t TAG_PTP_REPORT = 0xEB90E000u;
inline constexpr uint8_t KIND_READ = 0xB0;
inline constexpr uint8_t KIND_WRITE = 0xA0;

// Message protocol (UDP).
inline constexpr uint32_t MSG_SIGN1 = 0x584D4744u;  // "XMGD"
inline constexpr uint32_t MSG_SIGN2 = 0x31323031u;  // "1201"
inline constexpr size_t MSG_HEADER_SIZE = 16;
inline constexpr size_t MSG_SEGMENT_SIZE = 32;
inline constexpr size_t MSG_TRAILER_SIZE = 4;
inline constexpr uint8_t MSG_POINT_CLOUD = 1;
inline constexpr uint8_t MSG_COMMAND = 17;
inline constexpr uint8_t MSG_PTP = 33;

void put_u8(std::string& out, uint8_t v);
void put_u16(std::string& out, uint16_t v);
void put_u32(std::string& out, uint32_t v);
void put_u64(std::string& out, uint64_t v);
uint16_t get_u16(const unsigned char* p);
uint32_t get_u32(const unsigned char* p);
uint64_t get_u64(const unsigned char* p);

// One frame around `payload`; `data_len` overrides the length field (for fault frames) and
// `end` the end mark.
std::string frame(std::string_view payload);
std::string frame_with(std::string_view payload, uint32_t data_len, const unsigned char end[4]);

// One scan as the device encodes it. `distance` and `intensity` hold one value per angle step
// (intensity may be empty: zeros); data type 1 repeats each record as the second echo.
struct ScanPacket {
    uint32_t packet_id = 0;
    bool ptp = false;
    uint16_t process_delay = 0;
    uint16_t data_type = 0;
    uint16_t resolution = 8;
    uint16_t start_angle = 9000;
    uint16_t end_angle = 27000;
    uint64_t time_stamp = 0;  // device milliseconds, or the 64-bit PTP time when `ptp`
    const uint16_t* distance = nullptr;
    const uint16_t* intensity = nullptr;
    size_t count = 0;
};

// Point-cloud payload: 20-byte header, records, trailer (time stamp low word then four unused
// bytes; with PTP the high word comes first, so the trailer is 12 bytes instead of 8).
std::string point_cloud_payload(const ScanPacket& scan);
// PTP deviation report payload, exactly 20 bytes.
std::string ptp_report_payload(int64_t last_sync_time, int64_t time_offset);
// Command response: EB 90 kind code, then `arg` as given (already big-endian).
std::string command_response(uint8_t kind, uint8_t code, const std::vector<uint8_t>& arg);

// Message header; `packet_size` is the whole datagram length.
std::string msg_header(uint8_t packet_type, uint16_t packet_size);
// Command datagram: header, the command message, four zero bytes.
std::string msg_command(std::string_view command);
// PTP datagram carrying a deviation report.
std::string msg_ptp(int64_t last_sync_time, int64_t time_offset);
// A scan split into point-cloud datagrams of at most `max_points` points each.
std::vector<std::string> msg_scan(const ScanPacket& scan, uint16_t scan_serial, size_t max_points,
                                  uint32_t scan_frequency);

// A decoded command message.
struct Command {
    uint8_t kind = 0;  // KIND_READ or KIND_WRITE
    uint8_t code = 0;
    uint32_t arg = 0;                // first argument word of a write
    std::vector<uint8_t> arg_bytes;  // every argument byte of a write
};
// False when the bytes are not a command message (too short, wrong lead bytes, unknown kind,
// a write without its 32-bit value).
bool decode_command(const unsigned char* p, size_t n, Command& out);

// Largest payload the device accepts in a command frame.
inline constexpr uint32_t MAX_COMMAND_PAYLOAD = 4096;

// Splits a TCP byte stream into frame payloads. Unlike the device-facing driver it searches
// for the next head after garbage, so one bad byte never costs more than the bytes before it.
class FrameReader {
  public:
    // Frames claiming more than `max_payload` bytes are treated as garbage.
    explicit FrameReader(uint32_t max_payload = MAX_COMMAND_PAYLOAD) : max_payload_(max_payload) {}
    void feed(const void* data, size_t n);
    // Next complete payload; false when none is buffered yet.
    bool next(std::string& payload);
    size_t discarded() const { return discarded_; }
    size_t buffered() const { return buf_.size() - pos_; }

  private:
    uint32_t max_payload_;
    std::string buf_;
    size_t pos_ = 0;
    size_t discarded_ = 0;
};

// Decoded point-cloud payload (used by the tests and by clients written against the simulator).
struct DecodedScan {
    uint32_t packet_id = 0;
    bool ptp = false;
    uint16_t process_delay = 0;
    uint16_t data_type = 0;
    uint16_t resolution = 0;
    uint16_t start_angle = 0;
    uint16_t end_angle = 0;
    uint64_t time_stamp = 0;
    std::vector<uint16_t> angle, distance, intensity;
};
bool decode_point_cloud(const unsigned char* p, size_t n, DecodedScan& out);

// Message datagram: type and the bytes between header and trailer (commands, PTP) or after the
// header (point clouds). False for a datagram too short or with wrong signs.
bool decode_msg(const unsigned char* p, size_t n, uint8_t& packet_type, std::string_view& body);

}  // namespace nerio2sim::wire
