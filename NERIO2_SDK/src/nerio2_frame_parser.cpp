#include <algorithm>
#include <cstddef>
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

size_t Nerio2FrameParser::findHead(size_t from) const {
    const char* buf = m_parse_buff.data();
    const size_t size = m_parse_buff.size();
    for (size_t at = from; at < size;) {
        const void* ff = std::memchr(buf + at, NERIO2_FRAME_HEAD[0], size - at);
        if (ff == nullptr) return size;
        at = static_cast<size_t>(static_cast<const char*>(ff) - buf);
        const size_t n = std::min<size_t>(sizeof NERIO2_FRAME_HEAD, size - at);
        if (std::memcmp(buf + at, NERIO2_FRAME_HEAD, n) == 0) return at;
        ++at;
    }
    return size;
}

int Nerio2FrameParser::completeFrameAt(size_t at) const {
    const char* f = m_parse_buff.data() + at;
    const size_t avail = m_parse_buff.size() - at;
    if (avail < FRAME_HEADER) return -1;
    if (std::memcmp(f, NERIO2_FRAME_HEAD, sizeof NERIO2_FRAME_HEAD) != 0) return 0;
    const uint64_t len = UInt32Val2HostOrder(f + 12);
    if (len > NERIO2_MAX_FRAME_PAYLOAD) return 0;
    if (avail < len + FRAME_OVERHEAD) return -1;
    return std::memcmp(f + FRAME_HEADER + len, NERIO2_FRAME_END, 4) == 0 ? 1 : 0;
}

void Nerio2FrameParser::dispatch(char* payload, size_t len) {
    if (len < 4) return;  // nothing to key it by: ignored
    const uint32_t tag = UInt32Val2HostOrder(payload);
    if (tag == TAG_POINT_CLOUD) {
        if (!parsePointCloud(payload, len)) Nerio2Counters::add(stats().packets_rejected);
    } else if (tag == TAG_PTP) {
        if (!parsePtpDeviation(payload, len)) Nerio2Counters::add(stats().packets_rejected);
    } else if ((tag & 0xFFFFFF00u) == TAG_READ || (tag & 0xFFFFFF00u) == TAG_WRITE) {
        fileCommandResponse(payload, len);
    }
    // Any other tag: a frame this driver does not know, ignored.
}

// A damaged frame costs only itself: the parser gives it up and looks for the next head, and
// every byte behind the damaged head is searched again, so a frame hidden inside the span a
// broken length claimed is still found.
void Nerio2FrameParser::parseRecvData(std::unique_ptr<Nerio2RecvDataUnit>&& data_ptr) {
    if (!data_ptr) return;
    // Only an unfinished frame is ever kept, so this bound is never reached; it is the hard
    // limit should that change.
    constexpr size_t MAX_BUFFERED = NERIO2_MAX_FRAME_PAYLOAD + FRAME_OVERHEAD + RECV_UNIT_SIZE;
    if (m_parse_buff.size() + data_ptr->data_size > MAX_BUFFERED) {
        Nerio2Counters::add(stats().bytes_skipped, m_parse_buff.size());
        m_parse_buff.clear();
        m_lookahead_from = 0;
    }
    m_parse_buff.insert(m_parse_buff.end(), data_ptr->data_buff,
                        data_ptr->data_buff + data_ptr->data_size);

    const size_t size = m_parse_buff.size();
    size_t off = 0;
    // The lookahead position belongs to the frame that waited at the start of the buffer.
    size_t lookahead = m_lookahead_from;
    m_lookahead_from = 0;
    while (size - off > FRAME_OVERHEAD) {
        const size_t head = findHead(off);
        if (head != off) {
            Nerio2Counters::add(stats().bytes_skipped, head - off);
            off = head;
            lookahead = 0;
            continue;
        }
        const char* frame = m_parse_buff.data() + off;
        const uint64_t data_len = UInt32Val2HostOrder(frame + 12);
        if (data_len > NERIO2_MAX_FRAME_PAYLOAD) {
            Nerio2Counters::add(stats().frames_too_large);
            off += 1;
            lookahead = 0;
            continue;
        }
        if (size - off < data_len + FRAME_OVERHEAD) {
            // Still incomplete. A complete frame that already starts behind this head proves
            // this one was cut off (the device sends one frame after the other).
            size_t at = lookahead > off ? lookahead : off + 1;
            size_t undecided = 0;
            size_t found = 0;
            while ((at = findHead(at)) < size) {
                const int r = completeFrameAt(at);
                if (r == 1) {
                    found = at;
                    break;
                }
                if (r < 0 && undecided == 0) undecided = at;
                ++at;
            }
            if (found != 0) {
                Nerio2Counters::add(stats().frames_damaged);
                off = found;
                lookahead = 0;
                continue;
            }
            // Search on from the first head that could not be judged yet, or from the end less
            // a partial head.
            const size_t tail = size > 7 ? size - 7 : 0;
            size_t resume = undecided != 0 ? undecided : (tail > off + 1 ? tail : off + 1);
            m_lookahead_from = resume - off;
            break;
        }
        if (std::memcmp(frame + FRAME_HEADER + data_len, NERIO2_FRAME_END, 4) != 0) {
            Nerio2Counters::add(stats().frames_damaged);
            off += 1;
            lookahead = 0;
            continue;
        }
        const auto len = static_cast<size_t>(data_len);
        dispatch(m_parse_buff.data() + off + FRAME_HEADER, len);
        off += len + FRAME_OVERHEAD;
        lookahead = 0;
    }
    m_parse_buff.erase(m_parse_buff.begin(),
                       m_parse_buff.begin() + static_cast<std::ptrdiff_t>(off));
    // Do not keep the room of a rare large frame for ever.
    if (m_parse_buff.empty() && m_parse_buff.capacity() > 2 * RECV_UNIT_SIZE) {
        std::vector<char>().swap(m_parse_buff);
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

    applyFilters(scan, data_type != DISTANCE);
    queueScan(std::move(scan));
    return true;
}

}  // namespace nerio2
