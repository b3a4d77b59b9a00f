// Reading recordings and choosing what a replay sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nerio2_sim/recording.h"
#include "nerio2_sim/wire.h"

using namespace nerio2sim;

namespace {

// Recording files store the low byte first, the reverse of the wire format, so the put_ functions
// cannot be used here.
void le(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Defaults describe a valid TCP recording, so a test passes only the field it wants to change.
// Protocol 2 marks UDP.
std::string header(uint16_t version = 1, uint8_t proto = 1, int64_t start = 1234567) {
    std::string h(RECORDING_MAGIC, sizeof RECORDING_MAGIC);
    le(h, version, 2);
    le(h, proto, 1);
    le(h, 0, 1);
    le(h, static_cast<uint64_t>(start), 8);
    return h;
}

// The 12 bytes before the data are the time in microseconds and the length.
std::string chunk(uint64_t t, const std::string& bytes) {
    std::string c;
    le(c, t, 8);
    le(c, bytes.size(), 4);
    return c + bytes;
}

std::string scan_frame(uint32_t id) {
    const std::vector<uint16_t> dist = {100, 200, 300};
    wire::ScanPacket p;
    p.packet_id = id;
    p.resolution = 8;
    p.start_angle = 9000;
    // Three points at resolution 8 span 24, so the end angle agrees with the three distances.
    p.end_angle = 9024;
    p.distance = dist.data();
    p.count = dist.size();
    return wire::frame(wire::point_cloud_payload(p));
}

TEST(Recording, HeaderAndChunksAreRead) {
    // A negative start time shows that the sign survives being stored as unsigned bytes.
    const std::string file = header(1, 1, -5) + chunk(0, "ab") + chunk(250, "cde");
    Recording r;
    std::string err;
    ASSERT_TRUE(parse_recording(file, r, &err)) << err;
    EXPECT_EQ(r.version, 1);
    EXPECT_FALSE(r.udp);
    EXPECT_EQ(r.start_unix_us, -5);
    ASSERT_EQ(r.chunks.size(), 2u);
    EXPECT_EQ(r.chunks[1].t_us, 250u);
    EXPECT_EQ(r.chunks[1].bytes, "cde");
    EXPECT_FALSE(r.truncated);
}

TEST(Recording, CutOffLastChunkIsDropped) {
    const std::string whole = header() + chunk(0, "ab") + chunk(10, "cdef");
    // The last chunk is 12 + 4 bytes. Cutting 1 leaves part of its data, cutting 4 leaves just its
    // time and length, and cutting 9 leaves 7 bytes of those. The first chunk must survive each
    // time.
    for (size_t cut : {size_t{1}, size_t{4}, size_t{9}}) {
        SCOPED_TRACE(cut);
        Recording r;
        ASSERT_TRUE(parse_recording(whole.substr(0, whole.size() - cut), r));
        EXPECT_TRUE(r.truncated);
        ASSERT_EQ(r.chunks.size(), 1u);
        EXPECT_EQ(r.chunks[0].bytes, "ab");
    }
}

TEST(Recording, DamagedFilesAreRefused) {
    std::string zero_len;
    le(zero_len, 0, 8);
    le(zero_len, 0, 4);
    std::string huge;
    le(huge, 0, 8);
    // One above the limit, with no data behind it: the error must name the length, not report a
    // cut-off file.
    le(huge, RECORDING_MAX_CHUNK + 1, 4);
    std::string bad_magic = header();
    bad_magic[0] = 'X';
    const struct {
        const char* name;
        std::string bytes;
        const char* why;
    } cases[] = {
        {"empty", "", "magic"},
        {"magic", bad_magic, "magic"},
        {"version", header(2), "version"},
        {"protocol", header(1, 3), "protocol"},
        {"zero length", header() + zero_len, "length"},
        {"huge length", header() + huge, "length"},
        {"backwards", header() + chunk(100, "a") + chunk(99, "b"), "backwards"},
    };
    // The error text must contain the expected word, so a file refused for another reason fails
    // the test.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Recording r;
        std::string err;
        EXPECT_FALSE(parse_recording(k.bytes, r, &err));
        EXPECT_NE(err.find(k.why), std::string::npos) << err;
    }
}

// A stream recording is cut wherever the data happened to arrive, so replay has to find the frames
// again across chunk borders.
TEST(Recording, TcpReplayReassemblesFramesAndLeavesOutCommandAnswers) {
    const std::string a = scan_frame(1), b = scan_frame(2);
    const std::string answer = wire::frame(wire::command_response(wire::KIND_READ, 0xA5, {1, 2}));
    // Frame a spans two chunks; the answer and frame b share the third.
    const std::string file =
        header() + chunk(0, a.substr(0, 5)) + chunk(40, a.substr(5)) + chunk(90, answer + b);
    Recording r;
    ASSERT_TRUE(parse_recording(file, r));
    const auto items = replay_items(r);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].t_us, 40u);  // when it was complete
    EXPECT_EQ(items[0].bytes, a);
    // Frame b takes the time of the chunk it shares with the answer, which itself yields no item.
    EXPECT_EQ(items[1].t_us, 90u);
    EXPECT_EQ(items[1].bytes, b);
}

TEST(Recording, UdpReplayKeepsDatagramsButCommands) {
    const std::vector<uint16_t> dist = {100, 200};
    wire::ScanPacket p;
    p.start_angle = 9000;
    p.end_angle = 9016;
    p.distance = dist.data();
    p.count = dist.size();
    // Two points fit well within 300, so the scan is a single datagram and scan[0] is all of it.
    const auto scan = wire::msg_scan(p, 1, 300, 50);
    ASSERT_FALSE(scan.empty());
    const std::string cmd = wire::msg_command(wire::command_response(wire::KIND_READ, 0xA5, {1}));
    const std::string file =
        header(1, 2) + chunk(0, cmd) + chunk(5, scan[0]) + chunk(9, "not a datagram");
    Recording r;
    ASSERT_TRUE(parse_recording(file, r));
    EXPECT_TRUE(r.udp);
    const auto items = replay_items(r);
    ASSERT_EQ(items.size(), 1u);
    // The scan keeps its own recorded time, although the chunk before it was left out.
    EXPECT_EQ(items[0].t_us, 5u);
    EXPECT_EQ(items[0].bytes, scan[0]);
}

}  // namespace
