/*
 * Connects the n2rec recording format with the simulator: the writer stamps each chunk with the
 * steady clock, and the two readers convert the parsed form into a Recording. replay_items then
 * cuts the chunks into single messages to play back. It leaves out recorded command traffic,
 * because commands during a replay get answers of their own.
 */
#include "nerio2_sim/recording.h"

#include "nerio2_sim/wire.h"

namespace nerio2sim {

namespace {

// A point-cloud frame can hold 65535 points of two echoes.
constexpr uint32_t MAX_FRAME_PAYLOAD = 1u << 20;

// Recognised by EB 90 and a read or write kind. A payload under four bytes counts as ordinary
// output.
bool is_command_response(const std::string& payload) {
    if (payload.size() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    return p[0] == 0xEB && p[1] == 0x90 && (p[2] == wire::KIND_READ || p[2] == wire::KIND_WRITE);
}

Recording from_file_format(n2rec::Recording&& r) {
    Recording out;
    out.version = r.header.version;
    out.udp = r.header.udp;
    out.start_unix_us = r.header.start_unix_us;
    out.truncated = r.truncated;
    out.chunks.reserve(r.chunks.size());
    // The bytes are moved out, so `r` is used up afterwards.
    for (auto& c : r.chunks) out.chunks.push_back(RecordedChunk{c.t_us, std::move(c.bytes)});
    return out;
}

}  // namespace

bool RecordingWriter::open(const std::string& path, bool udp) {
    return writer_.open(path, udp);
}

void RecordingWriter::write(const char* data, size_t size) {
    writer_.write(data, size, std::chrono::steady_clock::now());
}

bool RecordingWriter::close() {
    return writer_.close();
}

bool parse_recording(std::string_view bytes, Recording& out, std::string* err) {
    n2rec::Recording r;
    std::string why;
    if (!n2rec::parse(bytes, r, why)) {
        if (err) *err = why;
        return false;
    }
    out = from_file_format(std::move(r));
    return true;
}

bool read_recording(const std::string& path, Recording& out, std::string* err) {
    n2rec::Recording r;
    std::string why;
    if (!n2rec::read_file(path, r, why)) {
        if (err) *err = why;
        return false;
    }
    out = from_file_format(std::move(r));
    return true;
}

std::vector<ReplayItem> replay_items(const Recording& rec) {
    std::vector<ReplayItem> items;
    if (rec.udp) {
        for (const auto& c : rec.chunks) {
            uint8_t type = 0;
            std::string_view body;
            const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
            // Datagrams that do not decode are skipped rather than failing the replay.
            if (!wire::decode_msg(p, c.bytes.size(), type, body)) continue;
            if (type == wire::MSG_COMMAND) continue;
            items.push_back(ReplayItem{c.t_us, c.bytes});
        }
        return items;
    }
    // A frame belongs to the chunk that completed it.
    wire::FrameReader reader(MAX_FRAME_PAYLOAD);
    std::string payload;
    for (const auto& c : rec.chunks) {
        // One reader serves all chunks, since a frame may begin in one and end in the next.
        reader.feed(c.bytes.data(), c.bytes.size());
        while (reader.next(payload)) {
            if (is_command_response(payload)) continue;
            // The reader hands out the bare payload, so the frame is built around it again.
            items.push_back(ReplayItem{c.t_us, wire::frame(payload)});
        }
    }
    return items;
}

}  // namespace nerio2sim
