// The simulator's wire bytes against vectors written out by hand from the device layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nerio2_sim/wire.h"

using namespace nerio2sim;

namespace {

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

// The twelve fixed bytes ahead of the length field. With 4 bytes of length and the 4 of END, a
// frame adds 20 bytes to its payload.
const std::string HEAD = bytes({0xFF, 0x54, 0x45, 0x56, 0x4C, 0x4F, 0x52, 0x4E, 0x01, 0, 0, 0});
const std::string END = bytes({0xFE, 0xFE, 0xFE, 0xFE});

// These outlive three_points(), so the packet it returns can refer to them instead of holding its
// own points.
const uint16_t DIST[3] = {500, 600, 700};
const uint16_t INTEN[3] = {100, 200, 300};

// The end angle is one step past the last point: 4500 + 3 * 8 = 4524, while the third point lies
// at 4516. Changing the count means changing the end angle too.
wire::ScanPacket three_points(uint16_t data_type) {
    wire::ScanPacket p;
    p.packet_id = 7;
    p.process_delay = 100;
    p.data_type = data_type;
    p.resolution = 8;
    p.start_angle = 4500;
    p.end_angle = 4524;
    p.time_stamp = 0x01020304;
    p.distance = DIST;
    p.intensity = INTEN;
    p.count = 3;
    return p;
}

// Header of three_points() up to the records.
std::string header_of(int data_type, int ptp) {
    return bytes({0xEB, 0x90, 0xC0, 0x00,      0,    0,    0,    7,    0,    ptp,
                  0x00, 0x64, 0,    data_type, 0x00, 0x08, 0x11, 0x94, 0x11, 0xAC});
}

}  // namespace

TEST(SimWire, EmptyFrameIsTwentyBytes) {
    EXPECT_EQ(wire::frame(""), HEAD + bytes({0, 0, 0, 0}) + END);
}

TEST(SimWire, ReadResponseFrame) {
    const std::string resp =
        wire::command_response(wire::KIND_READ, 0xA5, {0x00, 0x12, 0xAB, 0xCD});
    EXPECT_EQ(resp, bytes({0xEB, 0x90, 0xB0, 0xA5, 0x00, 0x12, 0xAB, 0xCD}));
    EXPECT_EQ(wire::frame(resp), HEAD + bytes({0, 0, 0, 8}) + resp + END);
}

TEST(SimWire, PointCloudPayloadPerDataType) {
    // Without PTP the records are followed by a 4-byte time stamp and 4 zero bytes.
    const std::string trailer = bytes({0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0});
    struct Case {
        int type;
        std::string records;
    };
    // Type 0 stores intensity then distance per point, so 0x0064, 0x01F4 is 100 and 500. Type 1
    // stores two such pairs per point, here equal because the packet has one set of values. Type 2
    // stores the distance alone. That gives 12, 24 and 6 bytes.
    const std::vector<Case> cases = {
        {0, bytes({0x00, 0x64, 0x01, 0xF4, 0x00, 0xC8, 0x02, 0x58, 0x01, 0x2C, 0x02, 0xBC})},
        {1, bytes({0x00, 0x64, 0x01, 0xF4, 0x00, 0x64, 0x01, 0xF4, 0x00, 0xC8, 0x02, 0x58,
                   0x00, 0xC8, 0x02, 0x58, 0x01, 0x2C, 0x02, 0xBC, 0x01, 0x2C, 0x02, 0xBC})},
        {2, bytes({0x01, 0xF4, 0x02, 0x58, 0x02, 0xBC})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string p =
            wire::point_cloud_payload(three_points(static_cast<uint16_t>(c.type)));
        EXPECT_EQ(p, header_of(c.type, 0) + c.records + trailer);
    }
    // Data type 1 with three steps holds six records: at least 24 + 8 * 3 bytes.
    EXPECT_GE(wire::point_cloud_payload(three_points(1)).size(), 48u);
}

TEST(SimWire, PtpStampPutsTheHighWordBeforeTheLowWord) {
    wire::ScanPacket p = three_points(2);
    p.ptp = true;
    // The two halves differ, so swapping them would show up in the bytes.
    p.time_stamp = 0x0000000A0B0C0D0Eull;
    const std::string payload = wire::point_cloud_payload(p);
    EXPECT_EQ(payload, header_of(2, 1) + bytes({0x01, 0xF4, 0x02, 0x58, 0x02, 0xBC}) +
                           bytes({0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0, 0, 0, 0}));
    // Counted from the end because the number of record bytes varies. With PTP the trailer is 12
    // bytes: the high word at L - 12, the low word at L - 8, then 4 zero bytes.
    const size_t L = payload.size();
    const auto* u = reinterpret_cast<const unsigned char*>(payload.data());
    EXPECT_EQ(wire::get_u32(u + L - 12), 0x0Au);
    EXPECT_EQ(wire::get_u32(u + L - 8), 0x0B0C0D0Eu);
}

TEST(SimWire, PtpReport) {
    // Both values take 8 bytes, high byte first. The first is signed, so -1 fills its field with
    // 0xFF; with the 4-byte head the report is 20 bytes long.
    EXPECT_EQ(wire::ptp_report_payload(-1, 0x0102),
              bytes({0xEB, 0x90, 0xE0, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                     0xFF, 0xFF, 0,    0,    0,    0,    0,    0,    0x01, 0x02}));
}

TEST(SimWire, CommandDatagram) {
    const std::string read_sn = bytes({0xEB, 0x90, 0xB0, 0xA5});
    // 0x0018 is the whole length, 24: 16 bytes of header, whose own size 0x0010 follows, then the
    // 4-byte command and 4 zero bytes.
    EXPECT_EQ(wire::msg_command(read_sn), bytes({0x58, 0x4D, 0x47, 0x44, 0x31, 0x32, 0x30, 0x31,
                                                 0x01, 0x11, 0, 0, 0x00, 0x18, 0x00, 0x10}) +
                                              read_sn + bytes({0, 0, 0, 0}));
}

TEST(SimWire, ScanDatagramsCarrySegmentHeaders) {
    const uint16_t d[5] = {800, 801, 802, 803, 804};
    const uint16_t i[5] = {10, 11, 12, 13, 14};
    wire::ScanPacket p;
    p.start_angle = 9000;
    p.end_angle = 9040;
    p.resolution = 8;
    p.time_stamp = 0x11223344;
    p.distance = d;
    p.intensity = i;
    p.count = 5;
    // Scan number 7, at most 2 points per datagram, frequency 50. Five points therefore split into
    // 2, 2 and 1.
    const auto grams = wire::msg_scan(p, 7, 2, 50);
    ASSERT_EQ(grams.size(), 3u);
    // The middle datagram shows that the offsets move on: it starts at point 2, so its angle is
    // 9000 + 2 * 8 = 9016 and its first distance 802. The length 0x38 is 56 = 16 + 32 + 2 * 4,
    // with no closing bytes as a command has.
    EXPECT_EQ(grams[1], bytes({0x58, 0x4D, 0x47, 0x44, 0x31, 0x32, 0x30, 0x31, 0x01, 0x01, 0, 0,
                               0x00, 0x38, 0x00, 0x10,
                               // segment: scan 7, datagram 1 of 3, reserved, data type 0
                               0x00, 0x07, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00,
                               // time stamp, status, frequency
                               0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0, 0, 50,
                               // 5 points in the scan, 2 here from index 2, reserved
                               0x00, 0x05, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00,
                               // first angle 9016, increment 8
                               0x23, 0x38, 0x00, 0x08,
                               // points: intensity, distance
                               0x00, 0x0C, 0x03, 0x22, 0x00, 0x0D, 0x03, 0x23}));
    EXPECT_EQ(grams[2].size(), 16u + 32u + 4u);  // the last datagram holds the fifth point
}

TEST(SimWire, DecodeCommandMessages) {
    struct Case {
        std::string msg;
        bool ok;
        uint8_t kind, code;
        uint32_t arg;
    };
    // The write of eight value bytes yields 9, so arg takes the first four and the rest is
    // ignored. A read carries no value and gives 0. The failing rows cover a short write, a wrong
    // second byte, a kind that is not a command and a message cut before its code.
    const std::vector<Case> cases = {
        {bytes({0xEB, 0x90, 0xB0, 0xA5}), true, 0xB0, 0xA5, 0},
        {bytes({0xEB, 0x90, 0xA0, 0xA6, 0, 0, 0, 1}), true, 0xA0, 0xA6, 1},
        {bytes({0xEB, 0x90, 0xA0, 0xE1, 0xC0, 0xA8, 0x00, 0xAA}), true, 0xA0, 0xE1, 0xC0A800AA},
        {bytes({0xEB, 0x90, 0xA0, 0xE0, 0, 0, 0, 9, 0, 0, 0, 0}), true, 0xA0, 0xE0, 9},
        {bytes({0xEB, 0x90, 0xA0, 0xA6, 0, 1}), false, 0, 0, 0},  // write without its value
        {bytes({0xEB, 0x91, 0xB0, 0xA5}), false, 0, 0, 0},
        {bytes({0xEB, 0x90, 0xC0, 0x00}), false, 0, 0, 0},
        {bytes({0xEB, 0x90, 0xB0}), false, 0, 0, 0},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& c = cases[k];
        wire::Command cmd;
        const bool ok = wire::decode_command(reinterpret_cast<const unsigned char*>(c.msg.data()),
                                             c.msg.size(), cmd);
        ASSERT_EQ(ok, c.ok);
        // A refused message has no defined fields to compare; the zeros in those rows are fillers.
        if (!ok) continue;
        EXPECT_EQ(cmd.kind, c.kind);
        EXPECT_EQ(cmd.code, c.code);
        EXPECT_EQ(cmd.arg, c.arg);
    }
}

TEST(SimWire, FrameReaderReassemblesAtEverySplit) {
    const std::string a = wire::frame(bytes({0xEB, 0x90, 0xB0, 0xA5}));
    const std::string b = wire::frame(bytes({0xEB, 0x90, 0xA0, 0xA6, 0, 0, 0, 1}));
    const std::string stream = a + b;
    // The frames are 24 and 28 bytes, so cut runs from 0 to 52. Both ends are included, where one
    // of the two feeds is empty.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        wire::FrameReader r;
        std::vector<std::string> got;
        std::string p;
        // Draining between the feeds makes the reader fail on a partial frame first and then
        // resume from it, which a single drain at the end would not exercise.
        r.feed(stream.data(), cut);
        while (r.next(p)) got.push_back(p);
        r.feed(stream.data() + cut, stream.size() - cut);
        while (r.next(p)) got.push_back(p);
        ASSERT_EQ(got.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(got[0], bytes({0xEB, 0x90, 0xB0, 0xA5}));
        EXPECT_EQ(got[1].size(), 8u);
    }
}

TEST(SimWire, FrameReaderSkipsGarbageBadEndsAndHugeLengths) {
    const std::string good = wire::frame(bytes({0xEB, 0x90, 0xB0, 0xA1}));
    const unsigned char bad_end[4] = {0xFE, 0xFE, 0xFE, 0x00};
    // The leading bytes hold 0xFF 0x54, the beginning of a real head that then breaks off. The
    // third frame claims 0xFFFFFFF0 bytes; a reader that waited for them would never reach the
    // good frame behind it.
    const std::string stream =
        bytes({0x00, 0xFF, 0x54, 0x13}) + good +
        wire::frame_with(bytes({0xEB, 0x90, 0xB0, 0xA2}), 4, bad_end) +
        wire::frame_with(bytes({0xEB, 0x90, 0xB0, 0xA3}), 0xFFFFFFF0u, wire::FRAME_END) + good;
    wire::FrameReader r;
    r.feed(stream.data(), stream.size());
    std::vector<std::string> got;
    std::string p;
    while (r.next(p)) got.push_back(p);
    ASSERT_EQ(got.size(), 2u);
    // Both good frames carry the same payload, so a damaged one getting through in place of either
    // would differ.
    EXPECT_EQ(got[0], got[1]);
    // More than the four leading bytes, since the damaged frames are counted as discarded too.
    EXPECT_GT(r.discarded(), 4u);
}

TEST(SimWire, PointCloudRoundTripAndRejection) {
    for (uint16_t type : {0, 1, 2}) {
        SCOPED_TRACE(type);
        wire::ScanPacket p = three_points(type);
        p.ptp = type == 1;
        // Type 1 runs with PTP and a stamp wider than 32 bits, so both words have to survive; 77
        // fits the short form used by the others.
        p.time_stamp = type == 1 ? 0x123456789ull : 77;
        const std::string payload = wire::point_cloud_payload(p);
        wire::DecodedScan d;
        ASSERT_TRUE(wire::decode_point_cloud(reinterpret_cast<const unsigned char*>(payload.data()),
                                             payload.size(), d));
        EXPECT_EQ(d.packet_id, 7u);
        EXPECT_EQ(d.time_stamp, p.time_stamp);
        // Type 1 decodes to one entry per echo, six for three points.
        const size_t echoes = type == 1 ? 2 : 1;
        ASSERT_EQ(d.distance.size(), 3 * echoes);
        // The last point is at 4500 + 2 * 8 = 4516, with one echo or two.
        EXPECT_EQ(d.angle.back(), 4516);
        EXPECT_EQ(d.distance.back(), 700);
        // Type 2 has no intensity on the wire; the decoder still fills the vector, with zeros.
        EXPECT_EQ(d.intensity.back(), type == 2 ? 0 : 300);
    }
    wire::ScanPacket p = three_points(0);
    // The encoder writes the reversed range 4524 to 4500 as given; rejecting it is the decoder's
    // job.
    std::swap(p.start_angle, p.end_angle);
    const std::string payload = wire::point_cloud_payload(p);
    wire::DecodedScan d;
    EXPECT_FALSE(wire::decode_point_cloud(reinterpret_cast<const unsigned char*>(payload.data()),
                                          payload.size(), d));
}
