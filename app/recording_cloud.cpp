/*
 * Replays a recorded collection into count points and chooses between that cloud and the live one.
 * Chunks are read in file order and fed to one decoder kept for the whole recording, and each scan
 * it completes is converted and appended. task_cloud wraps this and falls back to the collected
 * points when the replay fails.
 */
#include "recording_cloud.h"

#include <fstream>
#include <iostream>

#include "console.h"
#include "lidar_utils.h"
#include "nerio2_driver.h"
#include "nerio2_formats/recording.h"
#include "platform/fs.h"

// Points gather in a local vector and are swapped into `out` only once the end of the recording is
// reached, so a damaged chunk midway yields no partial cloud. On failure `stats` is not written.
bool cloud_from_recording(const std::string& path, const AppConfig& c, std::vector<CountPoint>& out,
                          std::string& err, RecordingCloudStats* stats) {
    out.clear();
    err.clear();
    std::ifstream in(platform::u8path(path), std::ios::binary);
    if (!in) {
        err = "cannot open " + path;
        return false;
    }
    n2rec::Reader reader = n2rec::file_reader(in);
    n2rec::Header head;
    if (!reader.read_header(head, err)) {
        err = path + ": " + err;
        return false;
    }
    RecordingCloudStats st;
    st.udp = head.udp;
    nerio2::nerio2_stream_decoder decoder(st.udp ? nerio2::UDP : nerio2::TCP);
    decoder.enable_tail_filter(static_cast<uint16_t>(c.radar.tail_filter));
    decoder.enable_front_filter(static_cast<uint16_t>(c.radar.front_filter));
    decoder.enable_far_hr_filter(static_cast<uint16_t>(c.radar.far_hr_filter));

    std::vector<CountPoint> pts;
    n2rec::Chunk chunk;
    for (;;) {
        const n2rec::Reader::Next step = reader.next(chunk, err);
        if (step == n2rec::Reader::Next::end) break;
        if (step == n2rec::Reader::Next::damaged) {
            err = path + ": " + err;
            return false;
        }
        decoder.feed(chunk.bytes.data(), chunk.bytes.size());
        ++st.chunks;
        // Whole milliseconds since the collection started, as the collector counts them.
        const double z = z_for_elapsed(static_cast<double>(chunk.t_us / 1000), c);
        nerio2::nerio_packet_info_scan_t packet;
        // A chunk may complete several scans or none; those that are ready share this chunk's z,
        // and a t_us of 12999 counts as 12 ms.
        while (decoder.next_scan(packet)) {
            scan_convert_points(packet, z, pts, c);
            ++st.scans;
        }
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
    say(Text::rec_unreadable, {{"error", err}});
    return collected;
}
