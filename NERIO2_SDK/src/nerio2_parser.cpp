/*
 * Implements the command exchange, the scan and PTP queues and the filter settings that the
 * protocol-specific parsers share. A read sends a framed command and then sleeps until the receive
 * thread files a response with the same code in m_map_cmd; a write sends an unlock command
 * followed by the command itself and waits for nothing. The typed getters and setters are thin
 * conversions on top of recvCMD and sendCMD. Finished scans and PTP reports travel from the
 * receive thread to the caller through queues, with shared counters recording what was received
 * and dropped.
 */
#include "nerio2_parser.h"

#include <chrono>
#include <cstring>

namespace nerio2 {

namespace {
const char HEX_UPPER[] = "0123456789ABCDEF";

// Slice of an unlimited wait, so a wait notices a connection that ended.
constexpr auto UNLIMITED_WAIT_SLICE = std::chrono::milliseconds(100);

// The value follows the 4-byte command head in big-endian order: argument bytes 00 00 01 2C give
// 300. The size is checked here because check_cmd lets one command pass at any length.
bool response_u32(const std::string& response, uint32_t& val) {
    if (response.size() < 8) return false;
    val = UInt32Val2HostOrder(response.data() + 4);
    return true;
}
}  // namespace

Nerio2CmdDataDef::Nerio2CmdDataDef(const void* data, size_t size) {
    std::memset(szCmd, 0, sizeof szCmd);
    // Longer data is cut to the size of szCmd, and cmdSize always holds the number of bytes kept.
    cmdSize = size < sizeof szCmd ? size : sizeof szCmd;
    if (cmdSize > 0) std::memcpy(szCmd, data, cmdSize);
}

// Each counter is loaded on its own, so while data is arriving the values need not all belong to
// the same instant.
nerio2_counters Nerio2Counters::snapshot() const {
    nerio2_counters c;
    c.scans_received = scans_received.load(std::memory_order_relaxed);
    c.scans_dropped = scans_dropped.load(std::memory_order_relaxed);
    c.ptp_received = ptp_received.load(std::memory_order_relaxed);
    c.ptp_dropped = ptp_dropped.load(std::memory_order_relaxed);
    c.frames_damaged = frames_damaged.load(std::memory_order_relaxed);
    c.frames_too_large = frames_too_large.load(std::memory_order_relaxed);
    c.packets_rejected = packets_rejected.load(std::memory_order_relaxed);
    c.scans_incomplete = scans_incomplete.load(std::memory_order_relaxed);
    c.bytes_skipped = bytes_skipped.load(std::memory_order_relaxed);
    return c;
}

void Nerio2Parser::set_counters(std::shared_ptr<Nerio2Counters> counters) {
    // A null pointer is ignored, which keeps the current counters in place for code that uses
    // m_counters without a check.
    if (counters) m_counters = std::move(counters);
}

Nerio2Parser::Nerio2Parser(std::shared_ptr<Nerio2Connector> connector)
    : m_connector(std::move(connector)), m_pMADataFilter(std::make_unique<MADataFilter>()) {
    if (m_connector) {
        m_connector->SetReadCallback(
            [this](std::unique_ptr<Nerio2RecvDataUnit> unit) { parseRecvData(std::move(unit)); });
    }
}

Nerio2Parser::~Nerio2Parser() {
    // The connector may outlive this parser; it must not call back into freed memory.
    if (m_connector && !m_connector->IsConnected()) m_connector->SetReadCallback(nullptr);
}

// ---------------------------------------------------------------- text helpers

std::string& Nerio2Parser::trimSpace(std::string& str) {
    if (str.empty()) return str;
    for (char c : {' ', '\t'}) {
        const size_t first = str.find_first_not_of(c);
        // The text consists of nothing but this character, so no range is left to cut out.
        if (first == std::string::npos) {
            str.clear();
            return str;
        }
        const size_t last = str.find_last_not_of(c);
        str = str.substr(first, last - first + 1);
    }
    return str;
}

bool Nerio2Parser::ip2Bytes(const std::string& ip_str, unsigned char* ip_bytes) {
    if (ip_str.empty() || ip_bytes == nullptr) return false;
    std::string text = ip_str;
    trimSpace(text);
    // The first pass allows digits and exactly three dots. That keeps part within 0 to 3 in the
    // second pass, so out cannot be overrun.
    size_t dots = 0;
    for (char c : text) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    if (dots != 3) return false;
    unsigned char out[4] = {0, 0, 0, 0};
    unsigned part = 0;
    unsigned value = 0;
    for (char c : text) {
        if (c == '.') {
            out[part++] = static_cast<unsigned char>(value);
            value = 0;
            continue;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value cannot overflow however many digits follow: 256 is
        // refused at its third digit.
        if (value >= 256) return false;
    }
    // The last part has no dot after it and is stored here. ip_bytes is written once the whole
    // text has been accepted, so a failure leaves it untouched.
    out[part] = static_cast<unsigned char>(value);
    std::memcpy(ip_bytes, out, 4);
    return true;
}

bool Nerio2Parser::ip2Uint32(const std::string& ip_str, uint32_t& ip_u32) {
    unsigned char b[4];
    if (!ip2Bytes(ip_str, b)) return false;
    // The first part of the address lands in the highest byte: bytes 1, 2, 3, 4 become 0x01020304.
    ip_u32 = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
             (static_cast<uint32_t>(b[2]) << 8) | b[3];
    return true;
}

bool Nerio2Parser::bytes2Ip(std::string& ip_str, const unsigned char* ip_bytes) {
    if (ip_bytes == nullptr) return false;
    ip_str = std::to_string(ip_bytes[0]) + "." + std::to_string(ip_bytes[1]) + "." +
             std::to_string(ip_bytes[2]) + "." + std::to_string(ip_bytes[3]);
    return true;
}

// ---------------------------------------------------------------- command messages

bool Nerio2Parser::check_cmd(NERIO2_CMD_INDEX cmd, char* content, size_t size) {
    if (cmd >= CMD_INDEX_LEN || content == nullptr) return false;
    // This command is accepted without looking at its key or length, so its readers have to check
    // the size themselves.
    if (cmd == CMD_ENABLE_NEAR_HR) return true;
    if (size <= 3) return false;
    content[2] = 0;  // the kind byte (read or write) is not part of the key
    if (std::memcmp(content, NERIO2_CMD[cmd], 4) != 0) return false;
    // The 4-byte head is not counted: a response of 8 bytes has an argument length of 4.
    return static_cast<uint8_t>(size - 4) == NERIO2_CMD_ARG_LEN[cmd];
}

std::string Nerio2Parser::packReadCommand(NERIO2_CMD_INDEX cmd_idx) {
    if (cmd_idx >= CMD_INDEX_LEN) return {};
    // A read command is the bare head: two sync bytes, B0 for read and the code that the response
    // will be filed under.
    return std::string{'\xEB', '\x90', '\xB0', static_cast<char>(NERIO2_CMD[cmd_idx][3])};
}

std::string Nerio2Parser::packWriteCommand(NERIO2_CMD_INDEX cmd_idx, uint32_t value) {
    if (cmd_idx >= CMD_INDEX_LEN) return {};
    // A0 in the third byte marks a write. With an argument length of 4, writing 1 gives EB 90 A0,
    // the code, then 00 00 00 01; argument bytes beyond the first four stay zero.
    std::string cmd(4 + NERIO2_CMD_ARG_LEN[cmd_idx], '\0');
    cmd[0] = '\xEB';
    cmd[1] = '\x90';
    cmd[2] = '\xA0';
    cmd[3] = static_cast<char>(NERIO2_CMD[cmd_idx][3]);
    UInt32Val2BigOrder(value, cmd.data() + 4);
    return cmd;
}

// Sends a read command and waits for its response. time_out is in milliseconds, and 0 waits for as
// long as the connector stays connected. On success response holds the complete message, including
// its 4-byte head.
bool Nerio2Parser::recvCMD(NERIO2_CMD_INDEX cmd_idx, std::string& response, uint16_t time_out) {
    if (cmd_idx >= CMD_INDEX_LEN || !m_connector) return false;
    const std::string frame = packCommand2Proto(packReadCommand(cmd_idx));
    if (!m_connector->Write(frame.data(), frame.size())) return false;

    // The code byte is the key that fileCommandResponse must have used as well, through CmdIndex.
    const uint16_t code = NERIO2_CMD[cmd_idx][3];
    std::unique_lock<std::mutex> lock(m_cmd_op_mutx);
    // The map is checked before the first wait, since the response may have been filed between the
    // Write and taking the lock. A wake-up can also be meant for another code, hence the loop.
    while (m_map_cmd.find(code) == m_map_cmd.end() && m_connector->IsConnected()) {
        if (time_out == 0) {
            m_cmd_op_cond.wait_for(lock, UNLIMITED_WAIT_SLICE);
        } else if (m_cmd_op_cond.wait_for(lock, std::chrono::milliseconds(time_out)) ==
                   std::cv_status::timeout) {
            // A response can arrive just as the wait runs out, so the map decides and not the
            // timeout alone.
            if (m_map_cmd.find(code) == m_map_cmd.end()) return false;
        }
    }
    // The loop also ends when the connection does, so the entry may be missing here.
    auto it = m_map_cmd.find(code);
    if (it == m_map_cmd.end()) return false;
    // The entry is taken out of the map, so one response serves one read, and the rest can run
    // without the lock.
    std::shared_ptr<Nerio2CmdDataDef> entry = std::move(it->second);
    m_map_cmd.erase(it);
    lock.unlock();

    // Copied before check_cmd, which clears the kind byte in the entry.
    response.assign(entry->szCmd, entry->cmdSize);
    return check_cmd(cmd_idx, entry->szCmd, entry->cmdSize);
}

bool Nerio2Parser::unlockWrite() {
    if (!m_connector) return false;
    // Framing is left to packCommand2Proto, so the same code serves each protocol. The key is
    // loaded anew for each unlock.
    const std::string frame = packCommand2Proto(packWriteCommand(CMD_UNLOCK, m_unlock_key.load()));
    return m_connector->Write(frame.data(), frame.size());
}

// Each write is preceded by its own unlock. True means that both frames were handed to the
// connector, not that the device has accepted the value.
bool Nerio2Parser::sendCMD(NERIO2_CMD_INDEX cmd_idx, uint32_t value) {
    if (cmd_idx >= CMD_INDEX_LEN) return false;
    if (!unlockWrite()) return false;
    const std::string frame = packCommand2Proto(packWriteCommand(cmd_idx, value));
    return m_connector->Write(frame.data(), frame.size());
}

void Nerio2Parser::fileCommandResponse(const char* data, size_t size) {
    // Too short to be keyed, or too long to keep: not filed.
    if (size < 4 || size > MAX_CMD_DATA_SIZE) return;
    auto entry = std::make_shared<Nerio2CmdDataDef>(data, size);
    {
        std::lock_guard<std::mutex> lock(m_cmd_op_mutx);
        // std::move is just a cast here, and entry is emptied by the assignment itself, after
        // CmdIndex has been read. A response already filed under the same code is replaced.
        m_map_cmd[entry->CmdIndex()] = std::move(entry);
    }
    // All waiters re-check: each may wait for a different code.
    m_cmd_op_cond.notify_all();
}

// ---------------------------------------------------------------- reads

bool Nerio2Parser::get_cmd_response(NERIO2_CMD_INDEX cmd_type, std::string& response,
                                    uint16_t time_out) {
    // Received into a local string, so the caller's response keeps its old content when the read
    // fails.
    std::string r;
    if (!recvCMD(cmd_type, r, time_out)) return false;
    response = std::move(r);
    return true;
}

bool Nerio2Parser::get_cmd_value(NERIO2_CMD_INDEX cmd_type, std::string& response,
                                 uint16_t time_out) {
    std::string r;
    if (!recvCMD(cmd_type, r, time_out)) return false;
    std::string text;
    // Skips the 4-byte head and writes two hex digits per argument byte, so 0x0A becomes "0A". A
    // response without arguments gives an empty text.
    for (size_t i = 4; i < r.size(); ++i) {
        const auto b = static_cast<unsigned char>(r[i]);
        text += HEX_UPPER[b >> 4];
        text += HEX_UPPER[b & 0x0F];
    }
    response = std::move(text);
    return true;
}

bool Nerio2Parser::get_cmd_value(NERIO2_CMD_INDEX cmd_type, const std::string& del,
                                 std::string& response, uint16_t time_out) {
    std::string r;
    if (!recvCMD(cmd_type, r, time_out)) return false;
    std::string text;
    for (size_t i = 4; i < r.size(); ++i) {
        // The delimiter goes before every byte except the first: arguments 1, 2, 3 with "." give
        // "1.2.3".
        if (i > 4) text += del;
        text += std::to_string(static_cast<unsigned char>(r[i]));
    }
    response = std::move(text);
    return true;
}

bool Nerio2Parser::get_cmd_value(NERIO2_CMD_INDEX cmd_type, uint32_t& val, uint16_t time_out) {
    std::string r;
    if (!recvCMD(cmd_type, r, time_out)) return false;
    return response_u32(r, val);
}

bool Nerio2Parser::get_cmd_value(NERIO2_CMD_INDEX cmd_type, uint16_t& val, uint16_t time_out) {
    uint32_t v = 0;
    if (!get_cmd_value(cmd_type, v, time_out)) return false;
    // Keeps the low half of the 32-bit argument: 0x0001000A yields 10.
    val = static_cast<uint16_t>(v & 0xFFFF);
    return true;
}

bool Nerio2Parser::get_cmd_value(NERIO2_CMD_INDEX cmd_type, uint8_t& val, uint16_t time_out) {
    uint32_t v = 0;
    if (!get_cmd_value(cmd_type, v, time_out)) return false;
    val = static_cast<uint8_t>(v & 0xFF);
    return true;
}

bool Nerio2Parser::get_cmd_value(NERIO2_CMD_INDEX cmd_type, bool& en, uint16_t time_out) {
    std::string r;
    // A command that check_cmd passes unchecked also ends up here, and back() needs at least one
    // byte.
    if (!recvCMD(cmd_type, r, time_out) || r.empty()) return false;
    // The last byte decides. In a big-endian argument that is the lowest one, which is where
    // set_cmd_value puts its 1 or 0.
    en = r.back() != 0;
    return true;
}

bool Nerio2Parser::get_cmd_value(NERIO2_CMD_INDEX cmd_type, uint16_t& left, uint16_t& right,
                                 uint16_t time_out) {
    uint32_t v = 0;
    if (!get_cmd_value(cmd_type, v, time_out)) return false;
    // Two values share one argument, left in the upper half: 0x000A0014 gives left 10 and right
    // 20. The matching setter packs them the same way.
    left = static_cast<uint16_t>(v >> 16);
    right = static_cast<uint16_t>(v & 0xFFFF);
    return true;
}

bool Nerio2Parser::get_cmd_ip_address(NERIO2_CMD_INDEX cmd_type, std::string& ip_addr,
                                      uint16_t time_out) {
    std::string r;
    if (!recvCMD(cmd_type, r, time_out) || r.size() < 8) return false;
    // The address bytes arrive in reading order, so they are formatted directly, without going
    // through an integer.
    return bytes2Ip(ip_addr, reinterpret_cast<const unsigned char*>(r.data() + 4));
}

// ---------------------------------------------------------------- writes

bool Nerio2Parser::set_cmd_value(NERIO2_CMD_INDEX cmd_type, uint32_t val) {
    return sendCMD(cmd_type, val);
}
bool Nerio2Parser::set_cmd_value(NERIO2_CMD_INDEX cmd_type, uint16_t val) {
    return sendCMD(cmd_type, val);
}
bool Nerio2Parser::set_cmd_value(NERIO2_CMD_INDEX cmd_type, uint8_t val) {
    return sendCMD(cmd_type, val);
}
bool Nerio2Parser::set_cmd_value(NERIO2_CMD_INDEX cmd_type, bool en) {
    return sendCMD(cmd_type, en ? 1u : 0u);
}
bool Nerio2Parser::set_cmd_value(NERIO2_CMD_INDEX cmd_type, uint16_t left, uint16_t right) {
    return sendCMD(cmd_type, (static_cast<uint32_t>(left) << 16) | right);
}
bool Nerio2Parser::set_cmd_ip_address(NERIO2_CMD_INDEX cmd_type, const std::string& ip_addr) {
    uint32_t v = 0;
    // Text that is not an address fails here, before anything is sent, so not even the unlock goes
    // out.
    if (!ip2Uint32(ip_addr, v)) return false;
    return sendCMD(cmd_type, v);
}

// ---------------------------------------------------------------- queues

bool Nerio2Parser::recvData(nerio_point_cloud_scan_t& scan, uint16_t time_out) {
    return m_scans_que.dequeue(scan, time_out);
}

// data_buffer must have room for a whole scan, as count is purely an output and is not read as a
// capacity. With a null buffer the scan is still taken from the queue, and just its size and time
// are returned.
bool Nerio2Parser::recvData(nerio_response_scan_t* data_buffer, uint16_t& count,
                            uint32_t& time_stamp, uint16_t time_out) {
    nerio_point_cloud_scan_t scan;
    if (!m_scans_que.dequeue(scan, time_out)) return false;
    count = static_cast<uint16_t>(scan.data.size());
    // Keeps the low 32 bits of the time stamp; the overload with nerio_packet_info_scan_t also
    // returns the full value.
    time_stamp = static_cast<uint32_t>(scan.time_stamp);
    if (data_buffer != nullptr && !scan.data.empty()) {
        std::memcpy(data_buffer, scan.data.data(), count * sizeof(nerio_response_scan_t));
    }
    return true;
}

bool Nerio2Parser::recvData(std::vector<nerio_response_scan>& vec_buff, uint32_t& time_stamp,
                            uint16_t time_out) {
    nerio_point_cloud_scan_t scan;
    if (!m_scans_que.dequeue(scan, time_out)) return false;
    // Swapping avoids copying the points; the caller's former content is freed together with scan.
    vec_buff.swap(scan.data);
    time_stamp = static_cast<uint32_t>(scan.time_stamp);
    return true;
}

bool Nerio2Parser::recvData(nerio_packet_info_scan_t& packet_info_scan, uint16_t time_out) {
    nerio_point_cloud_scan_t scan;
    if (!m_scans_que.dequeue(scan, time_out)) return false;
    packet_info_scan.vec_buff.swap(scan.data);
    packet_info_scan.time_stamp = static_cast<uint32_t>(scan.time_stamp);
    packet_info_scan.time_delay = scan.process_delay;
    packet_info_scan.packet_id = scan.packet_id;
    packet_info_scan.time_stamp64 = scan.time_stamp;
    return true;
}

size_t Nerio2Parser::getScansAvailable() {
    return m_scans_que.size();
}

bool Nerio2Parser::recvPtpDeviation(nerio_ptp_deviation_t& ptp_dev, uint16_t time_out) {
    return m_ptp_que.dequeue(ptp_dev, time_out);
}

size_t Nerio2Parser::getPtpDeviationsAvailable() {
    return m_ptp_que.size();
}

bool Nerio2Parser::parsePtpDeviation(char* data_ptr, size_t data_size) {
    // A report is exactly 20 bytes: a 4-byte mark and two 8-byte integers, at offsets 4 and 12.
    // False tells the caller that the data is something else, and nothing has been queued or
    // counted.
    if (data_ptr == nullptr || data_size != 20) return false;
    if (UInt32Val2HostOrder(data_ptr) != 0xEB90E000u) return false;
    nerio_ptp_deviation_t dev;
    dev.last_sync_time = Int64Val2HostOrder(data_ptr + 4);
    dev.time_offset = Int64Val2HostOrder(data_ptr + 12);
    // Counted first: whoever takes the report sees it counted.
    Nerio2Counters::add(m_counters->ptp_received);
    // What enqueue returns is added to the drop counter, so queueing and counting losses happen in
    // one step.
    Nerio2Counters::add(m_counters->ptp_dropped, m_ptp_que.enqueue(dev));
    return true;
}

// ---------------------------------------------------------------- filters

bool Nerio2Parser::enable_tail_filter(uint16_t method) {
    if (!m_pMADataFilter) return false;
    m_pMADataFilter->EnableTailFilter(method);
    return true;
}

bool Nerio2Parser::enable_front_filter(uint16_t iLevel) {
    if (!m_pMADataFilter) return false;
    m_pMADataFilter->EnableFrontFilter(iLevel);
    return true;
}

bool Nerio2Parser::enable_hr_filter(uint16_t iLevel) {
    // The level is just stored; applyFilters loads it for each scan, so a change takes effect from
    // the next scan filtered.
    hr_level = iLevel;
    return true;
}

void Nerio2Parser::queueScan(nerio_point_cloud_scan_t&& scan) {
    // Counted first: whoever takes the scan sees it counted.
    Nerio2Counters::add(m_counters->scans_received);
    Nerio2Counters::add(m_counters->scans_dropped, m_scans_que.enqueue(std::move(scan)));
}

void Nerio2Parser::applyFilters(nerio_point_cloud_scan_t& scan, bool has_intensity) {
    if (scan.data.empty()) return;
    const int count = static_cast<int>(scan.data.size());
    // The high-reflectivity step needs intensities, so it is turned off for scans without them.
    // Levels other than 1 and 2 do nothing either.
    const int level = has_intensity ? hr_level.load() : 0;
    if (level == 1) {
        algorithm.FarHighRelectivityPreProcess(scan.data.data(), count);
    } else if (level == 2) {
        algorithm.FarHighRelectivityFilter(scan.data.data(), count);
    }
    // Runs last and on the same array, so it works on points the step above may already have
    // changed.
    if (m_pMADataFilter) m_pMADataFilter->Filter(scan.data.data(), count, has_intensity);
}

}  // namespace nerio2
