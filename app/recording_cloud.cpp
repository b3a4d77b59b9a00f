#include "recording_cloud.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include "lidar_utils.h"
#include "nerio2_parser.h"
#include "platform/fs.h"

namespace {

constexpr char MAGIC[8] = {'N', 'E', 'R', 'I', 'O', '2', 'R', 'C'};
constexpr size_t HEADER_SIZE = 20;
constexpr uint8_t PROTO_TCP = 1, PROTO_UDP = 2;

uint64_t get_le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Reads exactly n bytes; false at the end of the file (a cut-off piece is not an error).
bool read_exact(std::ifstream& in, char* buf, size_t n) {
    in.read(buf, static_cast<std::streamsize>(n));
    return static_cast<size_t>(in.gcount()) == n;
}

// Hands every scan the parser has completed to the collector's conversion at time `t_ms`.
void take_scans(nerio2::Nerio2Parser& parser, double t_ms, const AppConfig& c,
                std::vector<CountPoint>& out, RecordingCloudStats& st) {
    nerio2::nerio_packet_info_scan_t packet;
    while (parser.getScansAvailable() > 0 && parser.recvData(packet, 1)) {
        scan_convert_points(packet, z_for_elapsed(t_ms, c), out, c);
        ++st.scans;
    }
}

}  // namespace

bool cloud_from_recording(const std::string& path, const AppConfig& c, std::vector<CountPoint>& out,
                          std::string& err, RecordingCloudStats* stats) {
    out.clear();
    err.clear();
    std::ifstream in(platform::u8path(path), std::ios::binary);
    if (!in) {
        err = "cannot open " + path;
        return false;
    }
    unsigned char head[HEADER_SIZE];
    if (!read_exact(in, reinterpret_cast<char*>(head), HEADER_SIZE) ||
        std::memcmp(head, MAGIC, sizeof MAGIC) != 0) {
        err = path + ": not a recording (no NERIO2RC header)";
        return false;
    }
    if (get_le(head + 8, 2) != 1) {
        err = path + ": recording format version " + std::to_string(get_le(head + 8, 2)) +
              " is not known";
        return false;
    }
    const uint8_t proto = head[10];
    if (proto != PROTO_TCP && proto != PROTO_UDP) {
        err = path + ": unknown protocol " + std::to_string(proto);
        return false;
    }
    RecordingCloudStats st;
    st.udp = proto == PROTO_UDP;
    // No connector: the parser only decodes and filters what it is handed.
    std::unique_ptr<nerio2::Nerio2Parser> parser;
    if (st.udp)
        parser = std::make_unique<nerio2::Nerio2MsgParser>(nullptr);
    else
        parser = std::make_unique<nerio2::Nerio2FrameParser>(nullptr);
    parser->enable_tail_filter(static_cast<uint16_t>(c.radar.tail_filter));
    parser->enable_front_filter(static_cast<uint16_t>(c.radar.front_filter));
    parser->enable_hr_filter(static_cast<uint16_t>(c.radar.far_hr_filter));

    std::vector<CountPoint> pts;
    uint64_t last_us = 0;
    for (;;) {
        unsigned char ch[12];
        if (!read_exact(in, reinterpret_cast<char*>(ch), sizeof ch)) break;
        const uint64_t us = get_le(ch, 8);
        const uint64_t len = get_le(ch + 8, 4);
        if (len == 0 || len > MAX_RECORDING_CHUNK || len > nerio2::RECV_UNIT_SIZE) {
            err = path + ": chunk " + std::to_string(st.chunks + 1) + " has length " +
                  std::to_string(len);
            return false;
        }
        if (us < last_us) {
            err = path + ": receive times go backwards at chunk " + std::to_string(st.chunks + 1);
            return false;
        }
        last_us = us;
        auto unit = std::make_unique<nerio2::Nerio2RecvDataUnit>();
        if (!read_exact(in, unit->data_buff, static_cast<size_t>(len))) break;
        unit->data_size = static_cast<size_t>(len);
        parser->parseRecvData(std::move(unit));
        ++st.chunks;
        // Whole milliseconds since the collection started, as the collector counts them.
        take_scans(*parser, static_cast<double>(us / 1000), c, pts, st);
    }
    out.swap(pts);
    if (stats) *stats = st;
    return true;
}

std::vector<CountPoint> task_cloud(const std::vector<CountPoint>& collected,
                                   const std::string& recording, const AppConfig& c) {
    if (recording.empty()) return collected;
    std::vector<CountPoint> rebuilt;
    std::string err;
    if (cloud_from_recording(recording, c, rebuilt, err)) return rebuilt;
    std::cout << "[lidar] 原始数据记录无法读回, 使用采集点云: " << err << std::endl;
    return collected;
}
