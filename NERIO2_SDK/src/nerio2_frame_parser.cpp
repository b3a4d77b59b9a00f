#include <cstring>

#include "nerio2_parser.h"

namespace nerio2 {

namespace {
constexpr size_t FRAME_OVERHEAD = 20;  // 16-byte header and 4-byte end mark
constexpr size_t FRAME_HEADER = 16;
constexpr size_t POINT_HEADER = 20;
constexpr size_t TRAILER_MIN = 24;  // header plus the time-stamp trailer that must exist

constexpr uint32_t TAG_POINT_CLOUD = 0xEB90C000u;
constexpr uint32_t TAG_PTP = 0xEB90E000u;
constexpr uint32_t TAG_READ = 0xEB90B000u;
constexpr uint32_t TAG_WRITE = 0xEB90A000u;
}  // namespace

Nerio2FrameParser::Nerio2FrameParser(std::shared_ptr<Nerio2Connector> connector)
    : Nerio2Parser(std::move(connector)) {}

Nerio2FrameParser::~Nerio2FrameParser() = default;

std::string Nerio2FrameParser::packCommand2Proto(const std::string& total_command) {
    std::string frame;
    frame.reserve(total_command.size() + FRAME_OVERHEAD);
    frame.append(reinterpret_cast<const char*>(NERIO2_FRAME_HEAD), 8);
    frame.append(reinterpret_cast<const char*>(NERIO2_FRAME_VERSION_RESERVER), 4);
    const auto len = static_cast<uint16_t>(total_command.size());
    frame.push_back('\0');
    frame.push_back('\0');
    frame.push_back(static_cast<char>(len >> 8));
    frame.push_back(static_cast<char>(len & 0xFF));
    frame.append(total_command);
    frame.append(reinterpret_cast<const char*>(NERIO2_FRAME_END), 4);
    return frame;
}

void Nerio2FrameParser::parseRecvData(std::unique_ptr<Nerio2RecvDataUnit>&& data_ptr) {
    if (!data_ptr) return;
    const size_t capacity = sizeof(data_ptr->data_buff);
    if (!m_parse_buff || data_ptr->data_size > capacity - m_parse_buff->data_size) {
        m_parse_buff = std::move(data_ptr);
    } else {
        std::memcpy(m_parse_buff->data_buff + m_parse_buff->data_size, data_ptr->data_buff,
                    data_ptr->data_size);
        m_parse_buff->data_size += data_ptr->data_size;
    }

    // Frames are consumed from an offset; the rest moves to the front once at the end,
    // which leaves the same bytes buffered as copying each surplus into a fresh unit.
    char* const buf = m_parse_buff->data_buff;
    const size_t size = m_parse_buff->data_size;
    size_t off = 0;
    while (size - off > FRAME_OVERHEAD) {
        const char* frame = buf + off;
        if (std::memcmp(frame, NERIO2_FRAME_HEAD, 8) != 0) {
            m_parse_buff.reset();
            return;
        }
        const uint64_t data_len = UInt32Val2HostOrder(frame + 12);
        if (size - off < data_len + FRAME_OVERHEAD) break;  // wait for the rest
        if (std::memcmp(frame + FRAME_HEADER + data_len, NERIO2_FRAME_END, 4) != 0) {
            m_parse_buff.reset();
            return;
        }
        char* payload = buf + off + FRAME_HEADER;
        const auto len = static_cast<size_t>(data_len);
        if (len >= 4) {
            const uint32_t tag = UInt32Val2HostOrder(payload);
            if (tag == TAG_POINT_CLOUD) {
                parsePointCloud(payload, len);
            } else if (tag == TAG_PTP) {
                parsePtpDeviation(payload, len);
            } else if ((tag & 0xFFFFFF00u) == TAG_READ || (tag & 0xFFFFFF00u) == TAG_WRITE) {
                fileCommandResponse(payload, len);
            }
        }
        off += len + FRAME_OVERHEAD;
    }
    if (off == size) {
        m_parse_buff.reset();
    } else if (off > 0) {
        std::memmove(buf, buf + off, size - off);
        m_parse_buff->data_size = size - off;
    }
}

bool Nerio2FrameParser::parsePointCloud(char* data_ptr, size_t data_size) {
    if (data_ptr == nullptr || data_size < TRAILER_MIN) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data_ptr);
    const bool ptp_en = (p[9] & 0x01) != 0;
    const uint16_t start_angle = UInt16Val2HostOrder(p + 16);
    const uint16_t end_angle = UInt16Val2HostOrder(p + 18);
    const uint16_t angle_resolution = UInt16Val2HostOrder(p + 14);
    if (start_angle >= end_angle) return false;
    // No defined point count: such a packet never reaches the queue.
    if (angle_resolution == 0) return false;
    const size_t n = static_cast<size_t>(end_angle - start_angle) / angle_resolution;
    const uint16_t data_type = UInt16Val2HostOrder(p + 12);

    nerio_point_cloud_scan_t scan;
    scan.packet_id = UInt32Val2HostOrder(p + 4);
    scan.ptp_en = ptp_en;
    scan.process_delay = UInt16Val2HostOrder(p + 10);
    scan.angle_resolution = angle_resolution;
    scan.start_angle = start_angle;
    scan.end_angle = end_angle;
    if (ptp_en) {
        scan.time_stamp = UInt64Val2HostOrder(p + data_size - 12);
    } else {
        scan.time_stamp = UInt32Val2HostOrder(p + data_size - 8);
    }

    const unsigned char* rec = p + POINT_HEADER;
    switch (data_type) {
        case INTENSITY_DISTANCE: {
            if (data_size < TRAILER_MIN + 4 * n) return false;
            scan.data.resize(n);
            nerio_response_scan_t* out = scan.data.data();
            for (size_t k = 0; k < n; ++k, rec += 4) {
                out[k].angle = static_cast<uint16_t>(start_angle + k * angle_resolution);
                out[k].intensity = UInt16Val2HostOrder(rec);
                out[k].distance = UInt16Val2HostOrder(rec + 2);
            }
            break;
        }
        case CHECK_MODE: {
            if (data_size < TRAILER_MIN + 8 * n) return false;
            scan.data.resize(2 * n);
            nerio_response_scan_t* out = scan.data.data();
            for (size_t k = 0; k < n; ++k) {
                const auto angle = static_cast<uint16_t>(start_angle + k * angle_resolution);
                for (int j = 0; j < 2; ++j, rec += 4, ++out) {
                    out->angle = angle;
                    out->intensity = UInt16Val2HostOrder(rec);
                    out->distance = UInt16Val2HostOrder(rec + 2);
                }
            }
            break;
        }
        case DISTANCE: {
            if (data_size < TRAILER_MIN + 2 * n) return false;
            scan.data.resize(n);
            nerio_response_scan_t* out = scan.data.data();
            for (size_t k = 0; k < n; ++k, rec += 2) {
                out[k].angle = static_cast<uint16_t>(start_angle + k * angle_resolution);
                out[k].intensity = 0;
                out[k].distance = UInt16Val2HostOrder(rec);
            }
            break;
        }
        default:
            break;  // unknown layout: queued without points
    }

    applyFilters(scan);
    queueScan(std::move(scan));
    return true;
}

}  // namespace nerio2
