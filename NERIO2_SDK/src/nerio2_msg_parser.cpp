/*
 * Turns received datagrams into command responses and assembled point cloud scans, and frames
 * outgoing commands. parseRecvData checks the message header and sends the payload one of two
 * ways: responses go to fileCommandResponse, where a waiting read picks them up, and point
 * segments are merged into m_current_scan. A scan can span several datagrams, so the assembly
 * state is kept in members between calls. The segment with packet_serial 0 starts a scan and is
 * also what pushes the previous one into the queue.
 */
#include <cstring>

#include "nerio2_parser.h"

namespace nerio2 {

namespace {
// The size checks use these constants while the copies use sizeof of the header structs, so the
// two have to agree.
constexpr size_t MSG_HEADER = 16;
constexpr size_t SEGMENT_HEADER = 32;
constexpr size_t POINTS_OFFSET = MSG_HEADER + SEGMENT_HEADER;  // 48
constexpr size_t MSG_TRAILER = 4;
}  // namespace

Nerio2MsgParser::Nerio2MsgParser(std::shared_ptr<Nerio2Connector> connector)
    : Nerio2Parser(std::move(connector)) {
    resetReceiveState();
}

Nerio2MsgParser::~Nerio2MsgParser() = default;

msg_protocol_header_t Nerio2MsgParser::buildMsgHeader(NERIO2_MSG_TYPE type) const {
    msg_protocol_header_t h{};
    h.start_sign_1 = NERIO2_MSG_START_SIGN1;
    h.start_sign_2 = NERIO2_MSG_START_SIGN2;
    h.version = NERIO2_MSG_VERSION;
    h.packet_type = type;
    h.reserved_h0 = 0;
    h.packet_size = 0;
    h.header_size = static_cast<uint16_t>(MSG_HEADER);
    return h;
}

// Zero expected points means that no scan is being assembled. m_scan_serial_now keeps its old
// value, which is why the segment check tests the expected count as well as the serial.
void Nerio2MsgParser::resetReceiveState() {
    m_points_expected_now = 0;
    m_recved_points_num = 0;
    m_current_scan.time_stamp = 0;
    m_current_scan.data.clear();
}

std::string Nerio2MsgParser::packCommand2Proto(const std::string& total_command) {
    msg_protocol_header_t h = buildMsgHeader(COMMAND);
    // packet_size covers header, command and trailer: a 4-byte read command gives 4 + 16 + 4 = 24.
    // It has to be set before ToNetworkOrder converts the fields.
    h.packet_size = static_cast<uint16_t>(total_command.size() + MSG_HEADER + MSG_TRAILER);
    h.ToNetworkOrder();
    std::string datagram(reinterpret_cast<const char*>(&h), sizeof h);
    datagram.append(total_command);
    datagram.append(MSG_TRAILER, '\0');
    return datagram;
}

void Nerio2MsgParser::parseRecvData(std::unique_ptr<Nerio2RecvDataUnit>&& data_ptr) {
    if (!data_ptr) return;
    if (data_ptr->data_size < MSG_HEADER) {
        Nerio2Counters::add(stats().packets_rejected);
        return;
    }
    char* data = data_ptr->data_buff;
    const size_t size = data_ptr->data_size;

    msg_protocol_header_t h;
    std::memcpy(&h, data, sizeof h);
    h.ToHostOrder();
    // The host-order header goes back into the buffer, so from here on the bytes in data must not
    // be converted a second time.
    std::memcpy(data, &h, sizeof h);
    if (h.start_sign_1 != NERIO2_MSG_START_SIGN1 || h.start_sign_2 != NERIO2_MSG_START_SIGN2) {
        Nerio2Counters::add(stats().packets_rejected);
        return;
    }
    if (h.packet_type == POINT_CLOUD) {
        parsePointCloudSegment(data, size);
    } else if (h.packet_type == COMMAND) {
        // Header and trailer must be there; the response between them must fit the mailbox.
        const size_t len = size < MSG_HEADER + MSG_TRAILER ? 0 : size - MSG_HEADER - MSG_TRAILER;
        if (size < MSG_HEADER + MSG_TRAILER || len > MAX_CMD_DATA_SIZE) {
            Nerio2Counters::add(stats().packets_rejected);
            return;
        }
        fileCommandResponse(data + MSG_HEADER, len);
    }
}

void Nerio2MsgParser::parsePointCloudSegment(const char* data, size_t size) {
    if (size < POINTS_OFFSET) {
        Nerio2Counters::add(stats().packets_rejected);
        return;
    }
    msg_segment_header_t seg;
    std::memcpy(&seg, data + MSG_HEADER, sizeof seg);
    seg.ToHostOrder();

    if (seg.packet_serial == 0) {
        if (m_points_expected_now != 0 && m_current_scan.data.size() == m_points_expected_now) {
            // The queued scan carries the time stamp of its latest accepted segment, replacing the
            // one taken from its first segment.
            m_current_scan.time_stamp = m_curr_time_stamp;
            queueScan(std::move(m_current_scan));
            // A moved-from scan has unspecified contents, so a fresh one takes its place before
            // reuse.
            m_current_scan = nerio_point_cloud_scan_t{};
        }
        resetReceiveState();
        m_scan_serial_now = seg.scan_serial;
        m_points_expected_now = seg.scan_points_number;
        m_current_scan.packet_id = seg.scan_serial;
        m_current_scan.ptp_en = false;
        m_current_scan.process_delay = 0;
        m_current_scan.angle_resolution = seg.angular_increment;
        // Angles are 16 bits wide and wrap at 65536: a first angle of 60000 with 1000 points of
        // increment 10 gives 70000 - 65536 = 4464 as the end angle.
        m_current_scan.start_angle = seg.first_angle;
        // 16-bit angle arithmetic: the product must not be formed in (signed) int.
        m_current_scan.end_angle = static_cast<uint16_t>(
            seg.first_angle + uint32_t{seg.angular_increment} * seg.scan_points_number);
        m_current_scan.time_stamp = seg.time_stamp;
        // All points are allocated up front, so later segments can write by index, and a point
        // that never arrives keeps its initial value.
        m_current_scan.data.assign(seg.scan_points_number, nerio_response_scan_t{});
    } else if (seg.scan_serial != m_scan_serial_now || m_points_expected_now == 0) {
        // The scan being assembled is abandoned; parts of a scan whose start was missed are
        // dropped until the next scan starts.
        if (m_points_expected_now != 0) Nerio2Counters::add(stats().scans_incomplete);
        Nerio2Counters::add(stats().packets_rejected);
        resetReceiveState();
        return;
    }

    // Remembered for the moment this scan is queued, which happens while the first segment of the
    // next scan is being handled.
    m_curr_time_stamp = seg.time_stamp;
    m_recved_points_num = static_cast<uint16_t>(m_recved_points_num + seg.packet_points_number);

    // Only points wholly inside the datagram are taken.
    const size_t in_datagram = (size - POINTS_OFFSET) / 4;
    const size_t points =
        seg.packet_points_number < in_datagram ? seg.packet_points_number : in_datagram;
    const auto* rec = reinterpret_cast<const unsigned char*>(data + POINTS_OFFSET);
    const size_t scan_size = m_current_scan.data.size();
    for (size_t i = 0; i < points; ++i, rec += 4) {
        // first_index comes from the datagram, so the target is checked against the scan size.
        // Targets rise by one, hence the loop can stop at the first one past the end.
        const size_t target = static_cast<size_t>(seg.first_index) + i;
        if (target >= scan_size) break;
        nerio_response_scan_t& pt = m_current_scan.data[target];
        pt.angle = static_cast<uint16_t>(seg.first_angle + seg.angular_increment * i);
        pt.intensity = UInt16Val2HostOrder(rec);
        pt.distance = UInt16Val2HostOrder(rec + 2);
    }
}

}  // namespace nerio2
