#include "nerio2_sim/recording.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "nerio2_sim/wire.h"
#include "platform/fs.h"

namespace nerio2sim {

namespace {

// The file is little-endian, unlike the wire.
uint64_t le(const char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

bool fail(std::string* err, const std::string& m) {
    if (err) *err = m;
    return false;
}

// A point-cloud frame can hold 65535 points of two echoes.
constexpr uint32_t MAX_FRAME_PAYLOAD = 1u << 20;

bool is_command_response(const std::string& payload) {
    if (payload.size() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    return p[0] == 0xEB && p[1] == 0x90 && (p[2] == wire::KIND_READ || p[2] == wire::KIND_WRITE);
}

}  // namespace

namespace {
void put_le(std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

bool RecordingWriter::open(const std::string& path, bool udp) {
    std::lock_guard<std::mutex> lk(mtx_);
    out_.open(platform::u8path(path), std::ios::binary | std::ios::trunc);
    if (!out_) return false;
    std::string h(RECORDING_MAGIC, sizeof RECORDING_MAGIC);
    put_le(h, RECORDING_VERSION, 2);
    h.push_back(static_cast<char>(udp ? 2 : 1));
    h.push_back(0);
    const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    put_le(h, static_cast<uint64_t>(now_us), 8);
    t0_ = std::chrono::steady_clock::now();
    out_.write(h.data(), static_cast<std::streamsize>(h.size()));
    failed_ = !out_;
    return !failed_;
}

void RecordingWriter::write(const char* data, size_t size) {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!out_.is_open() || failed_) return;
    for (size_t at = 0; at < size;) {  // chunks hold at most RECORDING_MAX_CHUNK bytes
        const size_t n = std::min<size_t>(RECORDING_MAX_CHUNK, size - at);
        const auto t = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - t0_)
                           .count();
        std::string head;
        put_le(head, static_cast<uint64_t>(t), 8);
        put_le(head, n, 4);
        out_.write(head.data(), static_cast<std::streamsize>(head.size()));
        out_.write(data + at, static_cast<std::streamsize>(n));
        at += n;
    }
    if (!out_) failed_ = true;
}

bool RecordingWriter::close() {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!out_.is_open()) return !failed_;
    out_.close();
    if (!out_) failed_ = true;
    return !failed_;
}

bool parse_recording(std::string_view bytes, Recording& out, std::string* err) {
    Recording r;
    if (bytes.size() < RECORDING_HEADER_SIZE ||
        std::memcmp(bytes.data(), RECORDING_MAGIC, sizeof RECORDING_MAGIC) != 0) {
        return fail(err, "not a recording (bad magic)");
    }
    const char* h = bytes.data();
    r.version = static_cast<uint16_t>(le(h + 8, 2));
    if (r.version != RECORDING_VERSION) {
        return fail(err, "unsupported recording version " + std::to_string(r.version));
    }
    const auto proto = static_cast<unsigned char>(h[10]);
    if (proto != 1 && proto != 2) {
        return fail(err, "unknown protocol " + std::to_string(proto) + " in the recording");
    }
    r.udp = proto == 2;
    r.start_unix_us = static_cast<int64_t>(le(h + 12, 8));

    size_t at = RECORDING_HEADER_SIZE;
    uint64_t last_t = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < RECORDING_CHUNK_HEAD) {
            r.truncated = true;
            break;
        }
        const uint64_t t = le(bytes.data() + at, 8);
        const auto n = static_cast<uint32_t>(le(bytes.data() + at + 8, 4));
        if (n == 0 || n > RECORDING_MAX_CHUNK) {
            return fail(err, "damaged chunk at byte " + std::to_string(at) + " (length " +
                                 std::to_string(n) + ")");
        }
        if (t < last_t) {
            return fail(err, "chunk times go backwards at byte " + std::to_string(at));
        }
        at += RECORDING_CHUNK_HEAD;
        if (bytes.size() - at < n) {
            r.truncated = true;
            break;
        }
        r.chunks.push_back(RecordedChunk{t, std::string(bytes.substr(at, n))});
        at += n;
        last_t = t;
    }
    out = std::move(r);
    return true;
}

bool read_recording(const std::string& path, Recording& out, std::string* err) {
    std::ifstream in(platform::u8path(path), std::ios::binary);
    if (!in) return fail(err, "cannot open " + path);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(err, "cannot read " + path);
    return parse_recording(bytes, out, err);
}

std::vector<ReplayItem> replay_items(const Recording& rec) {
    std::vector<ReplayItem> items;
    if (rec.udp) {
        for (const auto& c : rec.chunks) {
            uint8_t type = 0;
            std::string_view body;
            const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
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
        reader.feed(c.bytes.data(), c.bytes.size());
        while (reader.next(payload)) {
            if (is_command_response(payload)) continue;
            items.push_back(ReplayItem{c.t_us, wire::frame(payload)});
        }
    }
    return items;
}

}  // namespace nerio2sim
