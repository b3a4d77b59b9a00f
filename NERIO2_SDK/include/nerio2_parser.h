/// @file
/// Protocol parsers: the command exchange and scan queues shared by both framings,
/// the frame protocol (TCP) and the message protocol (UDP).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LdrAlgorithm.h"
#include "nerio2_filter.h"
#include "nerio2_net.h"
#include "nerio2_types.h"
#include "utils.h"

namespace nerio2 {

enum NERIO2_PROTO_TYPE : uint32_t { DEFAULT = 0, TCP = 1, UDP = 2 };

enum NERIO2_FRAME_DATA_TYPE : uint16_t { INTENSITY_DISTANCE = 0, CHECK_MODE = 1, DISTANCE = 2 };

enum NERIO2_MSG_TYPE : uint8_t { POINT_CLOUD = 1, COMMAND = 17, PTP = 33 };

enum NERIO2_CMD_INDEX : uint32_t {
    CMD_UNLOCK = 0,
    CMD_OS_VER,
    CMD_FW_VER,
    CMD_OS_EX,
    CMD_PN,
    CMD_SN,
    CMD_ENABLE_DATA,
    CMD_ANGLE_RANGE,
    CMD_ANGLE_RESOLUTION,
    CMD_MOTOR_SPEED,
    CMD_INTENSITY_MODE,
    CMD_SLEEP_RESTART,
    CMD_RESET,
    CMD_ECHO_MODE,
    CMD_MAC,
    CMD_DEVICE_IP,
    CMD_TCP_PORT,
    CMD_UDP_PORT,
    CMD_MASK,
    CMD_GATEWAY,
    CMD_DEST_IP,
    CMD_DEST_PORT,
    CMD_PROTO_EN,
    CMD_PROTO_CURR,
    CMD_OUTDOOR,
    CMD_ANGLE_RANGE_ENABLE,
    CMD_ANGLE_RESOLUTION_ENABLE,
    CMD_MOTOR_SPEED_ENABLE,
    CMD_MAX_DISTANCE,
    CMD_CAL_HOR_ANGLE,
    CMD_CAL_WARN_ANGLE_RANGE,
    CMD_CAL_WARN_INTENSITY_DIS,
    CMD_CAL_WARN_DOT_NUMBER,
    CMD_ENABLE_PTP,
    CMD_PTP_DEVIATION_FREQUENCY,
    CMD_ENABLE_NEAR_HR,
    CMD_TEMPERATURE,
    CMD_PTP_ABILITY,
    CMD_NEAR_HR_ABILITY,
    CMD_INDEX_LEN
};
static_assert(CMD_INDEX_LEN == 39);

namespace detail {
constexpr uint8_t CMD_CODES[CMD_INDEX_LEN] = {
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,
    0xAE, 0xE0, 0xE1, 0xE2, 0xE3, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xB0, 0xAF,
    0xB3, 0xB2, 0xB1, 0xB4, 0xB5, 0xB6, 0xB7, 0xC0, 0xC1, 0xC9, 0xCA, 0xC2, 0xC7};
struct CmdTable {
    uint8_t rows[CMD_INDEX_LEN][CMD_INDEX_LEN] = {};
    constexpr CmdTable() {
        for (unsigned i = 0; i < CMD_INDEX_LEN; ++i) {
            rows[i][0] = 0xEB;
            rows[i][1] = 0x90;
            rows[i][2] = 0x00;
            rows[i][3] = CMD_CODES[i];
        }
    }
};
inline constexpr CmdTable CMD_TABLE{};
}  // namespace detail

/// One row per command; only the first four bytes are used: EB 90 00 code.
inline constexpr const uint8_t (&NERIO2_CMD)[CMD_INDEX_LEN][CMD_INDEX_LEN] = detail::CMD_TABLE.rows;

/// Argument length in bytes of each command.
inline constexpr uint8_t NERIO2_CMD_ARG_LEN[CMD_INDEX_LEN] = {
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 8, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};

/// A command response as filed in the mailbox.
struct Nerio2CmdDataDef {
    char szCmd[MAX_CMD_DATA_SIZE];
    size_t cmdSize;

    /// Keeps at most MAX_CMD_DATA_SIZE bytes.
    Nerio2CmdDataDef(const void* data, size_t size);
    uint16_t CmdIndex() const { return static_cast<unsigned char>(szCmd[3]); }
};

/// Live counters behind nerio2_counters; one set per driver, shared by the parsers it makes.
class Nerio2Counters {
  public:
    std::atomic<uint64_t> scans_received{0};
    std::atomic<uint64_t> scans_dropped{0};
    std::atomic<uint64_t> ptp_received{0};
    std::atomic<uint64_t> ptp_dropped{0};
    std::atomic<uint64_t> frames_damaged{0};
    std::atomic<uint64_t> frames_too_large{0};
    std::atomic<uint64_t> packets_rejected{0};
    std::atomic<uint64_t> scans_incomplete{0};
    std::atomic<uint64_t> bytes_skipped{0};

    nerio2_counters snapshot() const;
    static void add(std::atomic<uint64_t>& c, uint64_t n = 1) {
        if (n != 0) c.fetch_add(n, std::memory_order_relaxed);
    }
};

/// Largest frame payload the frame parser reassembles: a point-cloud packet with as many angle
/// steps as the 16-bit angle fields can describe, two 4-byte records per step (check mode) and
/// the 12-byte PTP trailer. A frame claiming more is given up and counted.
inline constexpr size_t NERIO2_MAX_FRAME_PAYLOAD = 20 + 8 * 65535 + 12;

/// Scans kept for the consumer; the oldest goes first when it falls behind.
inline constexpr size_t SCAN_QUEUE_CAPACITY = 1000;
/// PTP reports kept; nobody has to read them, so they are bounded like the scans.
inline constexpr size_t PTP_QUEUE_CAPACITY = 1000;

class Nerio2Parser {
  public:
    explicit Nerio2Parser(std::shared_ptr<Nerio2Connector> connector);
    /// The connector's receive thread must be stopped before a parser is destroyed.
    virtual ~Nerio2Parser();
    Nerio2Parser(const Nerio2Parser&) = delete;
    Nerio2Parser& operator=(const Nerio2Parser&) = delete;

    virtual void parseRecvData(std::unique_ptr<Nerio2RecvDataUnit>&& data_ptr) = 0;
    virtual std::string packCommand2Proto(const std::string& total_command) = 0;

    static std::string& trimSpace(std::string& str);
    static bool ip2Bytes(const std::string& ip_str, unsigned char* ip_bytes);
    static bool ip2Uint32(const std::string& ip_str, uint32_t& ip_u32);
    static bool bytes2Ip(std::string& ip_str, const unsigned char* ip_bytes);
    static bool check_cmd(NERIO2_CMD_INDEX cmd, char* content, size_t size);
    static std::string packReadCommand(NERIO2_CMD_INDEX cmd_idx);
    static std::string packWriteCommand(NERIO2_CMD_INDEX cmd_idx, uint32_t value);

    /// Read exchanges; time_out in ms, 0 without limit. Outputs change only on success.
    bool get_cmd_value(NERIO2_CMD_INDEX cmd_type, std::string& response, uint16_t time_out);
    bool get_cmd_value(NERIO2_CMD_INDEX cmd_type, const std::string& del, std::string& response,
                       uint16_t time_out);
    bool get_cmd_value(NERIO2_CMD_INDEX cmd_type, uint32_t& val, uint16_t time_out);
    bool get_cmd_value(NERIO2_CMD_INDEX cmd_type, uint16_t& val, uint16_t time_out);
    bool get_cmd_value(NERIO2_CMD_INDEX cmd_type, uint8_t& val, uint16_t time_out);
    bool get_cmd_value(NERIO2_CMD_INDEX cmd_type, bool& en, uint16_t time_out);
    bool get_cmd_value(NERIO2_CMD_INDEX cmd_type, uint16_t& left, uint16_t& right,
                       uint16_t time_out);
    bool get_cmd_ip_address(NERIO2_CMD_INDEX cmd_type, std::string& ip_addr, uint16_t time_out);
    /// The whole checked response (header and argument bytes).
    bool get_cmd_response(NERIO2_CMD_INDEX cmd_type, std::string& response, uint16_t time_out);

    /// Writes: the unlock message, then the command; not answered.
    bool set_cmd_value(NERIO2_CMD_INDEX cmd_type, uint32_t val);
    bool set_cmd_value(NERIO2_CMD_INDEX cmd_type, uint16_t val);
    bool set_cmd_value(NERIO2_CMD_INDEX cmd_type, uint8_t val);
    bool set_cmd_value(NERIO2_CMD_INDEX cmd_type, bool en);
    bool set_cmd_value(NERIO2_CMD_INDEX cmd_type, uint16_t left, uint16_t right);
    bool set_cmd_ip_address(NERIO2_CMD_INDEX cmd_type, const std::string& ip_addr);

    /// Scan pulls; false when nothing arrives within time_out ms (0 waits without limit).
    bool recvData(nerio_point_cloud_scan_t& scan, uint16_t time_out);
    /// data_buffer must hold the largest scan (up to 65535 points).
    bool recvData(nerio_response_scan_t* data_buffer, uint16_t& count, uint32_t& time_stamp,
                  uint16_t time_out);
    bool recvData(std::vector<nerio_response_scan>& vec_buff, uint32_t& time_stamp,
                  uint16_t time_out);
    bool recvData(nerio_packet_info_scan_t& packet_info_scan, uint16_t time_out);
    size_t getScansAvailable();
    bool recvPtpDeviation(nerio_ptp_deviation_t& ptp_dev, uint16_t time_out);
    size_t getPtpDeviationsAvailable();

    bool enable_tail_filter(uint16_t method);
    bool enable_front_filter(uint16_t iLevel);
    bool enable_hr_filter(uint16_t iLevel);

    /// Counters to add to from now on; set before the connection starts (the default is the
    /// parser's own set).
    void set_counters(std::shared_ptr<Nerio2Counters> counters);
    nerio2_counters counters() const { return m_counters->snapshot(); }

    void set_unlock_key(uint32_t key) { m_unlock_key = key; }
    uint32_t get_unlock_key() const { return m_unlock_key; }

  protected:
    bool parsePtpDeviation(char* data_ptr, size_t data_size);
    /// Files a command response under its code and wakes one waiter.
    void fileCommandResponse(const char* data, size_t size);
    /// Runs the enabled point filters in place, in the device's order. Without intensities
    /// (distance-only data) the filters that judge by intensity are left out.
    void applyFilters(nerio_point_cloud_scan_t& scan, bool has_intensity = true);
    /// Puts a decoded scan on the queue and counts it (and what it pushed out).
    void queueScan(nerio_point_cloud_scan_t&& scan);
    Nerio2Counters& stats() { return *m_counters; }

    std::shared_ptr<Nerio2Connector> m_connector;
    std::unique_ptr<MADataFilter> m_pMADataFilter;
    LdrAlgorithm algorithm;
    std::atomic<int> hr_level{0};
    std::mutex m_cmd_op_mutx;
    std::condition_variable m_cmd_op_cond;
    std::map<uint16_t, std::shared_ptr<Nerio2CmdDataDef>> m_map_cmd;
    SynchronizedQueue<nerio_point_cloud_scan> m_scans_que{SCAN_QUEUE_CAPACITY};
    SynchronizedQueue<nerio_ptp_deviation> m_ptp_que{PTP_QUEUE_CAPACITY};
    std::shared_ptr<Nerio2Counters> m_counters = std::make_shared<Nerio2Counters>();

  private:
    bool recvCMD(NERIO2_CMD_INDEX cmd_idx, std::string& response, uint16_t time_out);
    bool sendCMD(NERIO2_CMD_INDEX cmd_idx, uint32_t value);
    bool unlockWrite();

    std::atomic<uint32_t> m_unlock_key{NERIO2_DEFAULT_UNLOCK_KEY};
};

/// Frame protocol over TCP: reassembles frames from the byte stream.
class Nerio2FrameParser : public Nerio2Parser {
  public:
    explicit Nerio2FrameParser(std::shared_ptr<Nerio2Connector> connector);
    ~Nerio2FrameParser() override;

    void parseRecvData(std::unique_ptr<Nerio2RecvDataUnit>&& data_ptr) override;
    std::string packCommand2Proto(const std::string& total_command) override;

    const uint8_t NERIO2_FRAME_HEAD[8] = {0xFF, 'T', 'E', 'V', 'L', 'O', 'R', 'N'};
    const uint8_t NERIO2_FRAME_VERSION_RESERVER[4] = {0x01, 0x00, 0x00, 0x00};
    const uint8_t NERIO2_FRAME_END[4] = {0xFE, 0xFE, 0xFE, 0xFE};

  private:
    bool parsePointCloud(char* data_ptr, size_t data_size);
    /// First position from `from` on where a frame head starts, or where the buffer ends in
    /// the beginning of one; the buffer size when there is neither.
    size_t findHead(size_t from) const;
    /// Whether a complete frame with a plausible length and its end mark starts at `at`:
    /// 1 yes, 0 no, -1 not all of it is here yet.
    int completeFrameAt(size_t at) const;
    void dispatch(char* payload, size_t len);

    /// Bytes not yet consumed, starting at a frame head (or at bytes still to be searched). It
    /// grows for a frame larger than one read, up to the largest frame allowed.
    std::vector<char> m_parse_buff;
    /// While the frame at the start waits for its rest: where the search for a later complete
    /// frame (proof that it was cut off) goes on.
    size_t m_lookahead_from = 0;
};

/// Message protocol over UDP: assembles a scan from its datagrams.
class Nerio2MsgParser : public Nerio2Parser {
  public:
    explicit Nerio2MsgParser(std::shared_ptr<Nerio2Connector> connector);
    ~Nerio2MsgParser() override;

    void parseRecvData(std::unique_ptr<Nerio2RecvDataUnit>&& data_ptr) override;
    std::string packCommand2Proto(const std::string& total_command) override;

    const uint32_t NERIO2_MSG_START_SIGN1 = 0x584D4744;
    const uint32_t NERIO2_MSG_START_SIGN2 = 0x31323031;
    const uint8_t NERIO2_MSG_VERSION = 1;

  private:
    msg_protocol_header_t buildMsgHeader(NERIO2_MSG_TYPE type) const;
    void resetReceiveState();
    void parsePointCloudSegment(const char* data, size_t size);

    uint16_t m_scan_serial_now = 0;
    uint16_t m_points_expected_now = 0;
    uint16_t m_recved_points_num = 0;
    nerio_point_cloud_scan_t m_current_scan;
    uint32_t m_curr_time_stamp = 0;
};

}  // namespace nerio2
