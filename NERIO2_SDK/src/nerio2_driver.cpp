/*
 * Puts a flat set of calls on top of a connector, which carries the bytes, and a parser, which
 * decodes scans and exchanges commands with the device. nerio2_open builds the connector and
 * parser pair for the protocol chosen beforehand and swaps it in. After that, scan calls take
 * decoded scans from the parser, some converting them to Cartesian points, and settings calls
 * become command reads or writes, a few with a range check first. The unlock key, local address,
 * record tap and counters belong to the driver and are handed to each new pair. The stream decoder
 * at the end runs the same parsers without a connector: bytes go in through feed and scans come
 * out through next_scan.
 */
#include "nerio2_driver.h"

#include <algorithm>
#include <cmath>

#include "build_info.h"
#include "utils.h"

namespace nerio2 {

const char* nerio2_library_version() {
    return NERIO2_SDK_VERSION;
}

// Values set_angle_resolution will send; others, such as 0 or 3, are refused before a command goes
// out.
const std::set<uint16_t> LEGAL_ANGLE_RESOLUTIONS = {1, 2, 4, 8, 16, 32};

namespace {
// Applies to one command, not to one driver call: is_ptp_supported and is_near_hr_supported may
// send two, so they can wait for 600 ms in total.
constexpr uint16_t CMD_TIMEOUT_MS = 300;
constexpr uint16_t NO_TIME_LIMIT = 0;
// A full turn in hundredths of a degree, the unit to_pcd divides by 100: 36000 / 100 = 360. It
// still fits in uint16_t, whose limit is 65535.
constexpr uint16_t MAX_ANGLE = 36000;

// Polar to Cartesian in the scan plane, so z is 0 and x and y keep the unit of distance. An angle
// of 9000 becomes 90 degrees, which puts a point at distance 1000 at x close to 0 and y = 1000.
// The division by 100 is done in float and only then widened; doing it in double would shift the
// last digits of the results.
nerio_response_pcd_t to_pcd(const nerio_response_scan_t& p) {
    const double theta = static_cast<double>(static_cast<float>(p.angle) / 100.0f) * PI / 180.0;
    nerio_response_pcd_t out;
    out.x = std::cos(theta) * p.distance;
    out.y = std::sin(theta) * p.distance;
    out.z = 0;
    out.intensity = p.intensity;
    return out;
}

// An end of 36000 is allowed, but an empty or reversed range is not: 0 to 36000 passes, while 9000
// to 9000 and 27000 to 9000 fail. A range across the zero direction therefore cannot be given as
// one pair.
bool angle_range_ok(uint16_t start, uint16_t end) {
    return end <= MAX_ANGLE && start < end;
}
}  // namespace

// A TCP pair is created at once so that m_connector and m_parser are never null, even when a
// setter or getter is called before nerio2_open. The parser is built from m_connector, and members
// are initialised in the order of their declaration, so the class must declare m_connector ahead
// of m_parser.
nerio2_driver::nerio2_driver()
    : m_connector(std::make_shared<Nerio2TcpConnector>()),
      m_parser(std::make_shared<Nerio2FrameParser>(m_connector)),
      m_tap(std::make_shared<RecordTap>()),
      m_counters(std::make_shared<Nerio2Counters>()) {
    m_parser->set_counters(m_counters);
}

nerio2_driver::~nerio2_driver() {
    nerio2_close();
    m_parser.reset();  // the receive thread is stopped, so the parser may go first
    m_connector.reset();
}

// Kept in the driver as well as passed on, because nerio2_open creates a new connector and has to
// give it the address again.
void nerio2_driver::set_local_address(const std::string& local_ip, uint16_t local_port) {
    m_local_ip = local_ip;
    m_local_port = local_port;
    m_connector->SetLocalAddress(local_ip, local_port);
}

// Only stored here; the current connection keeps its protocol until the next nerio2_open.
void nerio2_driver::set_conn_protocol(NERIO2_PROTO_TYPE proto_type) {
    m_protocol = proto_type;
}

// Can be called again to reconnect or to change protocol. The new pair is built completely before
// the old one is touched, so an unknown protocol returns false and leaves the existing connection
// running. If Connect fails, however, the old pair is already gone and the driver holds the new,
// unconnected one.
bool nerio2_driver::nerio2_open(const std::string& lidar_ip, uint16_t lidar_port,
                                uint32_t timeout) {
    std::shared_ptr<Nerio2Connector> connector;
    std::shared_ptr<Nerio2Parser> parser;
    switch (m_protocol) {
        case DEFAULT:
        case TCP:
            connector = std::make_shared<Nerio2TcpConnector>();
            parser = std::make_shared<Nerio2FrameParser>(connector);
            break;
        case UDP:
            connector = std::make_shared<Nerio2UdpConnector>();
            parser = std::make_shared<Nerio2MsgParser>(connector);
            break;
        default:
            return false;
    }
    // The new parser starts without the driver's state, so the stored key and the shared counters
    // are handed over before any data can reach it.
    parser->set_unlock_key(m_unlock_key);
    parser->set_counters(m_counters);
    // The old receive thread stops before its parser is released.
    m_connector->Disconnect();
    m_parser = std::move(parser);
    m_connector = std::move(connector);
    // The address and the tap go in before Connect, so they are in place when the connection is
    // made and the first bytes arrive.
    m_connector->SetLocalAddress(m_local_ip, m_local_port);
    m_connector->SetRecordTap(m_tap);
    return m_connector->Connect(lidar_ip, lidar_port, timeout);
}

bool nerio2_driver::nerio2_is_open() {
    return m_connector->IsConnected();
}

// Disconnects but keeps the connector and parser objects, so the other methods still have valid
// pointers to work with. The result is true in every case.
bool nerio2_driver::nerio2_close() {
    m_connector->Disconnect();
    return true;
}

// Goes to the current parser and is also remembered, so a key set before nerio2_open reaches the
// parser created there.
void nerio2_driver::set_unlock_key(uint32_t key) {
    m_unlock_key = key;
    m_parser->set_unlock_key(key);
}

// The sink is placed in the tap, not in a connector. nerio2_open gives the same tap to each
// connector it creates, so a sink set earlier stays in use after reopening.
void nerio2_driver::set_record_sink(RecordSink_t sink) {
    m_tap->set(std::move(sink));
}

// Asks the current connector, which nerio2_open replaces; the counters behind get_counters are one
// object kept for the driver's whole life.
uint64_t nerio2_driver::get_recv_count() {
    return m_connector->RecvCount();
}

nerio2_counters nerio2_driver::get_counters() const {
    return m_counters->snapshot();
}

// ---------------------------------------------------------------- scans

size_t nerio2_driver::get_scans_available() {
    return m_parser->getScansAvailable();
}

size_t nerio2_driver::get_ptp_deviations_available() {
    return m_parser->getPtpDeviationsAvailable();
}

bool nerio2_driver::get_scanned_data(nerio_packet_info_scan_t& packet_info_scan, uint16_t timeout) {
    return m_parser->recvData(packet_info_scan, timeout);
}

bool nerio2_driver::recv_point_cloud(nerio_point_cloud_scan_t& scan, uint16_t timeout) {
    return m_parser->recvData(scan, timeout);
}

bool nerio2_driver::recv_ptp_deviation_data(nerio_ptp_deviation_t& ptp_deviation,
                                            uint16_t timeout) {
    return m_parser->recvPtpDeviation(ptp_deviation, timeout);
}

bool nerio2_driver::get_scanned_data(nerio_response_scan_t* data_buffer, uint16_t& count,
                                     uint16_t timeout) {
    uint32_t timestamp = 0;
    return m_parser->recvData(data_buffer, count, timestamp, timeout);
}

bool nerio2_driver::get_scanned_data(nerio_response_scan_t* data_buffer, uint16_t& count,
                                     uint32_t& timestamp, uint16_t timeout) {
    return m_parser->recvData(data_buffer, count, timestamp, timeout);
}

bool nerio2_driver::get_scanned_data(std::vector<nerio_response_scan>& vec_buff, uint16_t timeout) {
    uint32_t timestamp = 0;
    return m_parser->recvData(vec_buff, timestamp, timeout);
}

bool nerio2_driver::get_scanned_data(std::vector<nerio_response_scan>& vec_buff,
                                     uint32_t& timestamp, uint16_t timeout) {
    return m_parser->recvData(vec_buff, timestamp, timeout);
}

bool nerio2_driver::get_scanned_data(nerio_response_pcd_t* data_buffer, uint16_t& count,
                                     uint16_t timeout) {
    uint32_t timestamp = 0;
    return get_scanned_data(data_buffer, count, timestamp, timeout);
}

// On entry count is the capacity of data_buffer, on success it is the number of points written.
// With a capacity of 100 and a scan of 250 points, the first 100 are converted and the other 150
// are lost, since the scan has already been taken from the parser. A null buffer also uses up a
// scan and gives a count of 0 with a true result. On failure count and timestamp keep their
// values.
bool nerio2_driver::get_scanned_data(nerio_response_pcd_t* data_buffer, uint16_t& count,
                                     uint32_t& timestamp, uint16_t timeout) {
    std::vector<nerio_response_scan> points;
    uint32_t ts = 0;
    if (!m_parser->recvData(points, ts, timeout)) return false;
    const size_t n = data_buffer == nullptr ? 0 : std::min<size_t>(count, points.size());
    for (size_t i = 0; i < n; ++i) data_buffer[i] = to_pcd(points[i]);
    count = static_cast<uint16_t>(n);
    timestamp = ts;
    return true;
}

bool nerio2_driver::get_scanned_data(std::vector<nerio_response_pcd>& vec_buff, uint16_t timeout) {
    uint32_t timestamp = 0;
    return get_scanned_data(vec_buff, timestamp, timeout);
}

// Replaces the contents of vec_buff, whose size becomes that of the scan. The scan is fetched into
// a local first, so a failed call leaves the caller's vector and timestamp as they were.
bool nerio2_driver::get_scanned_data(std::vector<nerio_response_pcd>& vec_buff, uint32_t& timestamp,
                                     uint16_t timeout) {
    std::vector<nerio_response_scan> points;
    uint32_t ts = 0;
    if (!m_parser->recvData(points, ts, timeout)) return false;
    vec_buff.resize(points.size());
    for (size_t i = 0; i < points.size(); ++i) vec_buff[i] = to_pcd(points[i]);
    timestamp = ts;
    return true;
}

// Unlike the vector overloads, this appends to vec_buff: a struct still holding 500 points ends up
// with 1000 after another scan of 500. Callers who want one scan at a time must clear it first.
// The time fields are overwritten with those of the latest scan.
bool nerio2_driver::get_scanned_data(nerio_packet_info_pcd_t& packet_info_pcd, uint16_t timeout) {
    nerio_packet_info_scan_t scan;
    if (!m_parser->recvData(scan, timeout)) return false;
    packet_info_pcd.vec_buff.reserve(packet_info_pcd.vec_buff.size() + scan.vec_buff.size());
    for (const auto& p : scan.vec_buff) packet_info_pcd.vec_buff.push_back(to_pcd(p));
    packet_info_pcd.time_stamp = scan.time_stamp;
    packet_info_pcd.time_delay = scan.time_delay;
    return true;
}

// ---------------------------------------------------------------- filters

bool nerio2_driver::enable_tail_filter(uint16_t method) {
    // The three filter switches act on the current parser only. nerio2_open does not pass them to
    // the parser it creates, so set them after opening.
    return m_parser->enable_tail_filter(method);
}

bool nerio2_driver::enable_front_filter(uint16_t iLevel) {
    return m_parser->enable_front_filter(iLevel);
}

bool nerio2_driver::enable_far_hr_filter(uint16_t hrLevel) {
    return m_parser->enable_hr_filter(hrLevel);
}

// ---------------------------------------------------------------- device settings

bool nerio2_driver::get_device_sn(std::string& sn) {
    return m_parser->get_cmd_value(CMD_SN, sn, CMD_TIMEOUT_MS);
}

bool nerio2_driver::get_device_pn(std::string& pn) {
    return m_parser->get_cmd_value(CMD_PN, pn, CMD_TIMEOUT_MS);
}

// Answers from a literal without asking the device, so it works with no connection.
bool nerio2_driver::get_sdk_ver(std::string& ver) {
    ver = "2.1.2";
    return true;
}

bool nerio2_driver::get_os_ver(std::string& ver) {
    return m_parser->get_cmd_value(CMD_OS_VER, ".", ver, CMD_TIMEOUT_MS);
}

bool nerio2_driver::get_firmware_ver(std::string& ver) {
    return m_parser->get_cmd_value(CMD_FW_VER, ".", ver, CMD_TIMEOUT_MS);
}

// An iIndex of 0 returns the whole 32-bit value. From 1 to 7 only the low 8 - iIndex bits remain:
// 3 gives the mask 0x1F, so 0xFF is returned as 0x1F. From 8 on the result is 0. errCode is
// untouched when the read fails.
bool nerio2_driver::get_os_error(uint32_t& errCode, uint8_t iIndex) {
    uint32_t v = 0;
    if (!m_parser->get_cmd_value(CMD_OS_EX, v, CMD_TIMEOUT_MS)) return false;
    // A shift of eight or more leaves no bits of the 0xFF mask.
    const uint32_t mask = iIndex < 8 ? (0xFFu >> iIndex) : 0u;
    errCode = iIndex == 0 ? v : (mask & v);
    return true;
}

int nerio2_driver::get_error_code() {
    return 0;
}

bool nerio2_driver::enable_data(bool en) {
    return m_parser->set_cmd_value(CMD_ENABLE_DATA, en);
}

bool nerio2_driver::set_intensity_mode(bool en) {
    return m_parser->set_cmd_value(CMD_INTENSITY_MODE, en);
}

bool nerio2_driver::get_intensity_mode(bool& en) {
    return m_parser->get_cmd_value(CMD_INTENSITY_MODE, en, CMD_TIMEOUT_MS);
}

bool nerio2_driver::set_angle_range(uint16_t start, uint16_t end) {
    if (!angle_range_ok(start, end)) return false;
    return m_parser->set_cmd_value(CMD_ANGLE_RANGE, start, end);
}

bool nerio2_driver::get_angle_range(uint16_t& start, uint16_t& end) {
    return m_parser->get_cmd_value(CMD_ANGLE_RANGE, start, end, CMD_TIMEOUT_MS);
}

bool nerio2_driver::get_max_angle_range(uint32_t& val) {
    return m_parser->get_cmd_value(CMD_ANGLE_RANGE_ENABLE, val, CMD_TIMEOUT_MS);
}

bool nerio2_driver::set_motor_speed(uint8_t val) {
    return m_parser->set_cmd_value(CMD_MOTOR_SPEED, val);
}

bool nerio2_driver::get_motor_speed(uint8_t& val) {
    return m_parser->get_cmd_value(CMD_MOTOR_SPEED, val, CMD_TIMEOUT_MS);
}

bool nerio2_driver::get_motor_speed_enable(uint32_t& val) {
    return m_parser->get_cmd_value(CMD_MOTOR_SPEED_ENABLE, val, CMD_TIMEOUT_MS);
}

bool nerio2_driver::set_angle_resolution(uint16_t val) {
    if (LEGAL_ANGLE_RESOLUTIONS.count(val) == 0) return false;
    return m_parser->set_cmd_value(CMD_ANGLE_RESOLUTION, val);
}

bool nerio2_driver::get_angle_resolution(uint16_t& val) {
    return m_parser->get_cmd_value(CMD_ANGLE_RESOLUTION, val, CMD_TIMEOUT_MS);
}

bool nerio2_driver::get_angle_resolution_enable(uint32_t& val) {
    return m_parser->get_cmd_value(CMD_ANGLE_RESOLUTION_ENABLE, val, CMD_TIMEOUT_MS);
}

bool nerio2_driver::set_device_ip(const std::string& ip) {
    return m_parser->set_cmd_ip_address(CMD_DEVICE_IP, ip);
}

bool nerio2_driver::get_device_ip(std::string& ip) {
    return m_parser->get_cmd_ip_address(CMD_DEVICE_IP, ip, CMD_TIMEOUT_MS);
}

bool nerio2_driver::set_tcp_port(uint16_t val) {
    return m_parser->set_cmd_value(CMD_TCP_PORT, val);
}

bool nerio2_driver::get_tcp_port(uint16_t& val) {
    return m_parser->get_cmd_value(CMD_TCP_PORT, val, CMD_TIMEOUT_MS);
}

bool nerio2_driver::set_udp_port(uint16_t val) {
    return m_parser->set_cmd_value(CMD_UDP_PORT, val);
}

bool nerio2_driver::get_udp_port(uint16_t& val) {
    return m_parser->get_cmd_value(CMD_UDP_PORT, val, CMD_TIMEOUT_MS);
}

bool nerio2_driver::set_dest_ip(const std::string& ip) {
    return m_parser->set_cmd_ip_address(CMD_DEST_IP, ip);
}

bool nerio2_driver::get_dest_ip(std::string& ip) {
    return m_parser->get_cmd_ip_address(CMD_DEST_IP, ip, CMD_TIMEOUT_MS);
}

bool nerio2_driver::set_dest_port(uint16_t val) {
    return m_parser->set_cmd_value(CMD_DEST_PORT, val);
}

bool nerio2_driver::get_dest_port(uint16_t& val) {
    return m_parser->get_cmd_value(CMD_DEST_PORT, val, CMD_TIMEOUT_MS);
}

bool nerio2_driver::set_device_mask(const std::string& mask) {
    return m_parser->set_cmd_ip_address(CMD_MASK, mask);
}

bool nerio2_driver::get_device_mask(std::string& mask) {
    return m_parser->get_cmd_ip_address(CMD_MASK, mask, CMD_TIMEOUT_MS);
}

bool nerio2_driver::set_device_gateway(const std::string& gateway) {
    return m_parser->set_cmd_ip_address(CMD_GATEWAY, gateway);
}

bool nerio2_driver::get_device_gateway(std::string& gateway) {
    return m_parser->get_cmd_ip_address(CMD_GATEWAY, gateway, CMD_TIMEOUT_MS);
}

// The address is taken from bytes 6 to 11 of the raw response, so anything under 12 bytes is
// refused. Bytes below 0x10 are written with a single digit: 00 1b 05 a0 0c ff becomes
// 0:1b:5:a0:c:ff. Code that compares or parses the text must expect this form.
bool nerio2_driver::get_device_mac(std::string& mac) {
    std::string r;
    if (!m_parser->get_cmd_response(CMD_MAC, r, CMD_TIMEOUT_MS) || r.size() < 12) return false;
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 6; i < 12; ++i) {
        const auto b = static_cast<unsigned char>(r[i]);
        if (i > 6) text += ':';
        if (b >= 0x10) text += HEX[b >> 4];
        text += HEX[b & 0x0F];
    }
    mac = std::move(text);
    return true;
}

// Sends the enumerator's number as it stands, so changing the values of NERIO2_PROTO_TYPE changes
// what the device receives.
bool nerio2_driver::set_curr_proto(NERIO2_PROTO_TYPE proto_type) {
    return m_parser->set_cmd_value(CMD_PROTO_CURR, static_cast<uint32_t>(proto_type));
}

// The answer is read as bit flags, with 0 standing for DEFAULT. Bit 0 is tested first, so 3 yields
// TCP. A value with neither low bit set, such as 4, returns false and leaves proto_type alone.
bool nerio2_driver::get_curr_proto(NERIO2_PROTO_TYPE& proto_type) {
    uint8_t v = 0;
    if (!m_parser->get_cmd_value(CMD_PROTO_CURR, v, CMD_TIMEOUT_MS)) return false;
    if (v == 0) {
        proto_type = DEFAULT;
    } else if (v & 0x01) {
        proto_type = TCP;
    } else if (v & 0x02) {
        proto_type = UDP;
    } else {
        return false;
    }
    return true;
}

// Appends to protos without clearing it. The flags are tested independently here, so 3 adds TCP
// and then UDP, while 4 adds nothing and still returns true.
bool nerio2_driver::get_supported_protos(std::vector<NERIO2_PROTO_TYPE>& protos) {
    uint8_t v = 0;
    if (!m_parser->get_cmd_value(CMD_PROTO_EN, v, CMD_TIMEOUT_MS)) return false;
    if (v == 0) {
        protos.push_back(DEFAULT);
        return true;
    }
    if (v & 0x01) protos.push_back(TCP);
    if (v & 0x02) protos.push_back(UDP);
    return true;
}

bool nerio2_driver::set_os_restart() {
    return false;
}

bool nerio2_driver::set_echo_mode(bool en) {
    return m_parser->set_cmd_value(CMD_ECHO_MODE, en);
}

bool nerio2_driver::get_echo_mode(bool& en) {
    return m_parser->get_cmd_value(CMD_ECHO_MODE, en, CMD_TIMEOUT_MS);
}

bool nerio2_driver::set_outdoor_mode(bool en) {
    return m_parser->set_cmd_value(CMD_OUTDOOR, en);
}

bool nerio2_driver::get_outdoor_mode(bool& en) {
    return m_parser->get_cmd_value(CMD_OUTDOOR, en, CMD_TIMEOUT_MS);
}

// The bound is exclusive, unlike the end of an angle range: 35999 is accepted, but 36000 is
// refused because a full turn equals 0.
bool nerio2_driver::set_calibrate_horizontal_angle(uint32_t angle) {
    if (angle >= MAX_ANGLE) return false;
    return m_parser->set_cmd_value(CMD_CAL_HOR_ANGLE, angle);
}

bool nerio2_driver::get_calibrate_horizontal_angle(uint32_t& angle) {
    return m_parser->get_cmd_value(CMD_CAL_HOR_ANGLE, angle, CMD_TIMEOUT_MS);
}

bool nerio2_driver::get_max_angle_distance(uint32_t& val) {
    return m_parser->get_cmd_value(CMD_MAX_DISTANCE, val, CMD_TIMEOUT_MS);
}

bool nerio2_driver::set_warn_angle_range(uint16_t start, uint16_t end) {
    if (!angle_range_ok(start, end)) return false;
    // Written end high, start low; read back start high, end low.
    return m_parser->set_cmd_value(CMD_CAL_WARN_ANGLE_RANGE, end, start);
}

bool nerio2_driver::get_warn_angle_range(uint16_t& start, uint16_t& end) {
    return m_parser->get_cmd_value(CMD_CAL_WARN_ANGLE_RANGE, start, end, NO_TIME_LIMIT);
}

// Intensity goes first in the command although distance comes first in the signature.
// get_warn_intensity_distance reads in the same order, so the two must be changed together.
bool nerio2_driver::set_warn_intensity_distance(uint16_t distance, uint16_t intensity) {
    return m_parser->set_cmd_value(CMD_CAL_WARN_INTENSITY_DIS, intensity, distance);
}

bool nerio2_driver::get_warn_intensity_distance(uint16_t& distance, uint16_t& intensity) {
    return m_parser->get_cmd_value(CMD_CAL_WARN_INTENSITY_DIS, intensity, distance, NO_TIME_LIMIT);
}

bool nerio2_driver::set_warn_point_number(uint16_t number) {
    return m_parser->set_cmd_value(CMD_CAL_WARN_DOT_NUMBER, number);
}

bool nerio2_driver::get_warn_point_number(uint16_t& number) {
    return m_parser->get_cmd_value(CMD_CAL_WARN_DOT_NUMBER, number, CMD_TIMEOUT_MS);
}

bool nerio2_driver::enable_ptp(bool en) {
    return m_parser->set_cmd_value(CMD_ENABLE_PTP, en);
}

bool nerio2_driver::is_ptp_enabled(bool& en) {
    return m_parser->get_cmd_value(CMD_ENABLE_PTP, en, CMD_TIMEOUT_MS);
}

// If the ability query gets no usable answer, the feature counts as supported when its enable
// state can be read; the state itself is ignored. The result is true in every case, so a device
// that answers neither query shows up as en = false and not as an error.
bool nerio2_driver::is_ptp_supported(bool& en) {
    bool flag = false;
    if (m_parser->get_cmd_value(CMD_PTP_ABILITY, flag, CMD_TIMEOUT_MS)) {
        en = flag;
    } else {
        en = m_parser->get_cmd_value(CMD_ENABLE_PTP, flag, CMD_TIMEOUT_MS);
    }
    return true;
}

bool nerio2_driver::enable_near_hr(bool en) {
    return m_parser->set_cmd_value(CMD_ENABLE_NEAR_HR, en);
}

bool nerio2_driver::is_near_hr_enabled(bool& en) {
    return m_parser->get_cmd_value(CMD_ENABLE_NEAR_HR, en, CMD_TIMEOUT_MS);
}

// Same fallback as is_ptp_supported, with the near_hr commands.
bool nerio2_driver::is_near_hr_supported(bool& en) {
    bool flag = false;
    if (m_parser->get_cmd_value(CMD_NEAR_HR_ABILITY, flag, CMD_TIMEOUT_MS)) {
        en = flag;
    } else {
        en = m_parser->get_cmd_value(CMD_ENABLE_NEAR_HR, flag, CMD_TIMEOUT_MS);
    }
    return true;
}

// Bit 31 is the sign and the low 27 bits are the magnitude in hundredths, so this is not two's
// complement. The integer division drops the last digit without rounding: 2537 gives 253 tenths
// and then 25.3, and 0x800009E9 gives -25.3.
bool nerio2_driver::get_temperature(float& temperature) {
    uint32_t v = 0;
    if (!m_parser->get_cmd_value(CMD_TEMPERATURE, v, CMD_TIMEOUT_MS)) return false;
    const uint32_t tenths = (v & 0x07FFFFFFu) / 10;
    float t = static_cast<float>(tenths) / 10.0f;
    if (v & 0x80000000u) t = -t;
    temperature = t;
    return true;
}

// Proves the link with a full round trip: it reads the OS version, throws the text away and
// reports only whether an answer came in time.
bool nerio2_driver::get_heartbeat() {
    std::string ver;
    return m_parser->get_cmd_value(CMD_OS_VER, ".", ver, CMD_TIMEOUT_MS);
}

// Passes cmd_type through unchecked and returns the 32-bit value undecoded, leaving its meaning to
// the caller.
bool nerio2_driver::get_cmd_raw(NERIO2_CMD_INDEX cmd_type, uint32_t& val) {
    return m_parser->get_cmd_value(cmd_type, val, CMD_TIMEOUT_MS);
}

// ---- Decoding a recorded stream ----------------------------------------------------------

nerio2_stream_decoder::nerio2_stream_decoder(NERIO2_PROTO_TYPE proto) {
    // No connector: the parser only decodes and filters what it is handed.
    if (proto == UDP)
        m_parser = std::make_unique<Nerio2MsgParser>(nullptr);
    else
        m_parser = std::make_unique<Nerio2FrameParser>(nullptr);
}

// Defaulted here and not in the class, so the code that destroys m_parser is generated where the
// parser classes are complete.
nerio2_stream_decoder::~nerio2_stream_decoder() = default;

bool nerio2_stream_decoder::enable_tail_filter(uint16_t method) {
    return m_parser->enable_tail_filter(method);
}

bool nerio2_stream_decoder::enable_front_filter(uint16_t iLevel) {
    return m_parser->enable_front_filter(iLevel);
}

bool nerio2_stream_decoder::enable_far_hr_filter(uint16_t hrLevel) {
    return m_parser->enable_hr_filter(hrLevel);
}

// Takes 1 to RECV_UNIT_SIZE bytes per call; a longer recording must be split by the caller, in
// order. True means the chunk was handed to the parser, not that a scan is complete, so next_scan
// has to be polled afterwards.
bool nerio2_stream_decoder::feed(const char* data, size_t size) {
    if (size == 0 || size > RECV_UNIT_SIZE) return false;
    m_parser->parseRecvData(std::make_unique<Nerio2RecvDataUnit>(data, size));
    return true;
}

// The count is tested first, so with nothing decoded the call returns false at once and never
// enters recvData. Call it in a loop after each feed, as one chunk may complete more than one
// scan.
bool nerio2_stream_decoder::next_scan(nerio_packet_info_scan_t& scan) {
    return m_parser->getScansAvailable() > 0 && m_parser->recvData(scan, 1);
}

}  // namespace nerio2
