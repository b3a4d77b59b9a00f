/*
 * Checks how a byte stream in the nerio2 wire format becomes point-cloud scans, PTP reports and
 * command replies. Tests build frames with helpers or by hand, push them through parseRecvData in
 * chosen pieces, then pull results from the parser's queues and compare fields, order and
 * counters. The parser keeps unfinished bytes between calls, so where the pieces are cut matters,
 * and later tests damage or shorten frames to pin down how it finds the next good one. Inside a
 * test that loops, the cases mostly share one parser, so a case that left bytes or scans behind
 * would disturb the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "nerio2_parser.h"
#include "nerio2_test_util.h"

using namespace nerio2;
using namespace nerio2_test;

namespace {

// GoogleTest builds a new fixture for each test, so the queues, counters, filter settings and
// pending bytes start fresh there, but not between the loop passes inside one test.
struct FrameParserTest : ::testing::Test {
    // Must stay declared before parser: members are initialized in declaration order, and parser
    // is built from conn.
    std::shared_ptr<FakeConnector> conn = std::make_shared<FakeConnector>();
    Nerio2FrameParser parser{conn};

    void feed(const Bytes& b) { parser.parseRecvData(unit(b)); }
    // Hands b over as consecutive reads of piece bytes, the last one shortened to what is left. A
    // piece of 0 would never advance i.
    void feed_pieces(const Bytes& b, size_t piece) {
        for (size_t i = 0; i < b.size(); i += piece) {
            parser.parseRecvData(unit(b.data() + i, std::min(piece, b.size() - i)));
        }
    }
    // Takes one scan off the queue and returns false when none arrives, so a second pull that
    // fails proves that nothing extra was decoded.
    bool pull(nerio_point_cloud_scan_t& s) { return parser.recvData(s, 1); }
};

// Records for a type-0 packet: intensity k, distance 1000 + k.
std::vector<uint16_t> ramp_records(size_t n) {
    std::vector<uint16_t> r;
    for (size_t k = 0; k < n; ++k) {
        r.push_back(static_cast<uint16_t>(k));
        r.push_back(static_cast<uint16_t>(1000 + k));
    }
    return r;
}

// Builds a whole frame whose record count matches its header: 100 to 140 at 8 gives 40 / 8 = 5
// points. It needs start <= end and a nonzero res, since the count is an integer division that is
// then converted to size_t. The id is also worked into the time stamp, so a test can tell that
// both came from the same frame.
Bytes ramp_frame(uint32_t id, uint16_t start, uint16_t end, uint16_t res) {
    CloudFields s;
    s.packet_id = id;
    s.start = start;
    s.end = end;
    s.res = res;
    s.ts_low = 0x10000000u + id;
    return frame(cloud_payload(s, ramp_records((end - start) / res)));
}

}  // namespace

TEST_F(FrameParserTest, DecodesIntensityDistancePacket) {
    CloudFields s;
    s.packet_id = 0x01020304;
    s.delay = 77;
    s.start = 4500;
    s.end = 13500;
    s.res = 8;
    s.ts_low = 0xCAFEBABE;
    // (13500 - 4500) / 8 = 1125 steps, the number of records the header calls for.
    feed(frame(cloud_payload(s, ramp_records(1125))));
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(pull(scan));
    EXPECT_EQ(scan.packet_id, 0x01020304u);
    EXPECT_FALSE(scan.ptp_en);
    EXPECT_EQ(scan.process_delay, 77);
    EXPECT_EQ(scan.angle_resolution, 8);
    EXPECT_EQ(scan.start_angle, 4500);
    EXPECT_EQ(scan.end_angle, 13500);
    EXPECT_EQ(scan.time_stamp, 0xCAFEBABEu);
    ASSERT_EQ(scan.data.size(), 1125u);
    EXPECT_EQ(scan.data.front().angle, 4500);
    EXPECT_EQ(scan.data.back().angle, 13492);  // the end angle itself is not a point
    for (size_t k = 0; k < scan.data.size(); ++k) {
        ASSERT_EQ(scan.data[k].angle, 4500 + 8 * k);
        ASSERT_EQ(scan.data[k].intensity, k);
        ASSERT_EQ(scan.data[k].distance, 1000 + k);
    }
    EXPECT_FALSE(pull(scan));
}

// Runs one small angle range through each record layout. Type 0 has an intensity and a distance
// per step, type 1 has two such pairs per step, and type 2 has a distance alone, which decodes
// with intensity 0. An unknown type still delivers a scan, with its header fields filled and no
// points.
TEST_F(FrameParserTest, DataTypesAndTimeStamps) {
    struct Case {
        const char* name;
        uint16_t type;
        uint8_t ptp_en;
        std::vector<uint16_t> records;
        size_t points;
        uint64_t time_stamp;
    };
    // start 100, end 130, res 10: n = 3 steps.
    const std::vector<Case> cases = {
        {"type0", 0, 0, {1, 11, 2, 12, 3, 13}, 3, 0x22222222u},
        {"type1 pairs", 1, 0, {1, 11, 2, 12, 3, 13, 4, 14, 5, 15, 6, 16}, 6, 0x22222222u},
        {"type2 distances", 2, 0, {11, 12, 13}, 3, 0x22222222u},
        {"unknown type", 3, 0, {}, 0, 0x22222222u},
        {"ptp 64-bit", 0, 1, {1, 11, 2, 12, 3, 13}, 3, 0x1111111122222222ull},
        {"ptp bit 0 clear", 0, 2, {1, 11, 2, 12, 3, 13}, 3, 0x22222222u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudFields s;
        s.type = c.type;
        s.ptp_en = c.ptp_en;
        s.start = 100;
        s.end = 130;
        s.res = 10;
        s.ts_high = 0x11111111u;
        s.ts_low = 0x22222222u;
        feed(frame(cloud_payload(s, c.records)));
        nerio_point_cloud_scan_t scan;
        ASSERT_TRUE(pull(scan));
        EXPECT_EQ(scan.time_stamp, c.time_stamp);
        EXPECT_EQ(scan.ptp_en, (c.ptp_en & 1) != 0);
        ASSERT_EQ(scan.data.size(), c.points);
        for (size_t i = 0; i < c.points; ++i) {
            if (c.type == 1) {
                // Two points share each step's angle: i = 0 and 1 give 100, i = 2 and 3 give 110,
                // i = 4 and 5 give 120.
                EXPECT_EQ(scan.data[i].angle, 100 + 10 * (i / 2));
                EXPECT_EQ(scan.data[i].intensity, i + 1);
                EXPECT_EQ(scan.data[i].distance, 11 + i);
            } else if (c.type == 2) {
                EXPECT_EQ(scan.data[i].angle, 100 + 10 * i);
                EXPECT_EQ(scan.data[i].intensity, 0);
                EXPECT_EQ(scan.data[i].distance, 11 + i);
            } else {
                EXPECT_EQ(scan.data[i].angle, 100 + 10 * i);
                EXPECT_EQ(scan.data[i].intensity, i + 1);
                EXPECT_EQ(scan.data[i].distance, 11 + i);
            }
        }
    }
}

// A payload of exactly the needed length is decoded, and one byte less drops it. For 3 steps the
// records take 3 * 4 = 12, 3 * 8 = 24 or 3 * 2 = 6 bytes on top of the 24 header bytes, giving 36,
// 48 and 30.
TEST_F(FrameParserTest, MinimumPayloadLengthPerDataType) {
    struct Case {
        uint16_t type;
        size_t minimum;  // 24 + record bytes for n = 3 steps
    };
    for (const Case c : {Case{0, 36}, Case{1, 48}, Case{2, 30}}) {
        SCOPED_TRACE(c.type);
        CloudFields s;
        s.type = c.type;
        s.start = 100;
        s.end = 130;
        s.res = 10;
        Bytes p = cloud_payload(s, std::vector<uint16_t>(12, 7));
        p.resize(c.minimum);
        feed(frame(p));
        nerio_point_cloud_scan_t scan;
        ASSERT_TRUE(pull(scan));
        EXPECT_EQ(scan.data.size(), c.type == 1 ? 6u : 3u);
        p.resize(c.minimum - 1);
        // The frame is built around the shortened payload, so its length field and end mark are
        // right. Only the check of payload length against the header can refuse it.
        feed(frame(p));
        EXPECT_FALSE(pull(scan));
    }
}

// An empty or reversed angle range, a zero resolution or a payload too short for the header must
// yield no scan at all, not an empty one. The first three cases carry enough records, so the
// header alone is what gets them refused.
TEST_F(FrameParserTest, RejectedPointCloudHeaders) {
    CloudFields ok;
    ok.start = 100;
    ok.end = 130;
    ok.res = 10;
    CloudFields equal = ok;
    equal.end = equal.start;
    CloudFields reversed = ok;
    reversed.start = 200;
    CloudFields zero_res = ok;
    zero_res.res = 0;
    Bytes tiny = cloud_payload(ok, {});
    tiny.resize(23);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"start equals end", cloud_payload(equal, ramp_records(3))},
        {"start after end", cloud_payload(reversed, ramp_records(3))},
        {"zero resolution", cloud_payload(zero_res, ramp_records(3))},
        {"under 24 bytes", tiny},
    };
    for (const auto& [name, payload] : cases) {
        SCOPED_TRACE(name);
        feed(frame(payload));
        EXPECT_EQ(parser.getScansAvailable(), 0u);
    }
    // The same values without the fault are accepted, which shows that the base header is good and
    // that the refused frames left the parser in working order.
    feed(frame(cloud_payload(ok, ramp_records(3))));
    EXPECT_EQ(parser.getScansAvailable(), 1u);
}

// Cuts one frame at each inner byte position, so the break falls in turn inside the head, the
// length field, the payload and the end mark. The one parser serves all the cuts, and the last
// pull makes sure that no frame is delivered twice.
TEST_F(FrameParserTest, ReassemblesAcrossEverySplitPoint) {
    const Bytes f = ramp_frame(9, 1000, 1400, 8);
    for (size_t cut = 1; cut < f.size(); ++cut) {
        parser.parseRecvData(unit(f.data(), cut));
        parser.parseRecvData(unit(f.data() + cut, f.size() - cut));
        nerio_point_cloud_scan_t scan;
        ASSERT_TRUE(pull(scan)) << "cut at " << cut;
        ASSERT_EQ(scan.data.size(), 50u);
        ASSERT_EQ(scan.data[49].distance, 1049);
        ASSERT_FALSE(pull(scan));
    }
}

TEST_F(FrameParserTest, ReassemblesStreamInPiecesOfAnySize) {
    Bytes stream;
    // Frame id carries id points, because 8 * id / 8 = id. Mixing up two frames would therefore
    // show in the point count as well as in the id.
    for (uint32_t id = 1; id <= 6; ++id) append(stream, ramp_frame(id, 9000, 9000 + 8 * id, 8));
    for (size_t piece :
         {size_t{1}, size_t{3}, size_t{7}, size_t{64}, size_t{1000}, stream.size()}) {
        SCOPED_TRACE(piece);
        feed_pieces(stream, piece);
        for (uint32_t id = 1; id <= 6; ++id) {
            nerio_point_cloud_scan_t scan;
            ASSERT_TRUE(pull(scan));
            EXPECT_EQ(scan.packet_id, id);
            EXPECT_EQ(scan.data.size(), id);
            EXPECT_EQ(scan.time_stamp, 0x10000000u + id);
        }
        nerio_point_cloud_scan_t none;
        EXPECT_FALSE(pull(none));
    }
}

TEST_F(FrameParserTest, RandomPiecesDeliverEveryFrameInOrder) {
    // The seed is fixed and the standard defines this generator's output, so a failing run can be
    // repeated with the same sizes and cuts.
    std::mt19937 rng(1234);
    Bytes stream;
    for (uint32_t id = 0; id < 40; ++id) {
        const auto steps = static_cast<uint16_t>(1 + rng() % 300);
        append(stream, ramp_frame(id, 9000, static_cast<uint16_t>(9000 + 8 * steps), 8));
    }
    size_t i = 0;
    while (i < stream.size()) {
        const size_t n = std::min<size_t>(1 + rng() % 4000, stream.size() - i);
        parser.parseRecvData(unit(stream.data() + i, n));
        i += n;
    }
    for (uint32_t id = 0; id < 40; ++id) {
        nerio_point_cloud_scan_t scan;
        ASSERT_TRUE(pull(scan));
        EXPECT_EQ(scan.packet_id, id);
    }
}

// Skipped bytes are counted one by one but are not a discarded packet. The 0xFF 'T' 'E' matches
// the first three bytes of a head and then breaks off, so all 5 bytes in front of the real head
// count as skipped.
TEST_F(FrameParserTest, JunkBeforeHeadIsSkipped) {
    Bytes b = {0x00, 0xFF, 'T', 'E', 0x17};  // a broken head among the junk, too
    append(b, ramp_frame(1, 100, 140, 8));
    feed(b);
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(pull(scan));
    EXPECT_EQ(scan.packet_id, 1u);
    EXPECT_EQ(parser.counters().bytes_skipped, 5u);
    EXPECT_EQ(parser.counters().packets_discarded(), 0u);
}

TEST_F(FrameParserTest, BadEndMarkCostsOnlyThatFrame) {
    Bytes bad = ramp_frame(1, 100, 140, 8);
    // Spoils the last of the four 0xFE end-mark bytes while the length stays right, so the frame
    // is complete but fails the end check.
    bad.back() = 0x00;
    Bytes b = bad;
    append(b, ramp_frame(2, 100, 140, 8));
    feed(b);
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(pull(scan));
    EXPECT_EQ(scan.packet_id, 2u);
    EXPECT_FALSE(pull(scan));
    EXPECT_EQ(parser.counters().frames_damaged, 1u);
    EXPECT_EQ(parser.counters().scans_received, 1u);
}

// A header cut short claims a length read from the bytes of the next frame. Whether that length
// is absurd or plausible, the frames behind it come through as soon as they are complete,
// without waiting for the bytes the broken length claims.
TEST_F(FrameParserTest, CutOffHeaderCostsOnlyThatFrame) {
    // The length field sits at bytes 12 to 15. Cut at 12, it is read wholly from the next head as
    // 0xFF544556, which is absurd. Cut at 15, three zero bytes of its own are followed by 0xFF,
    // which gives a plausible 255. Cuts at 17 and 40 keep the true length but lose payload.
    for (size_t cut :
         {size_t{9}, size_t{12}, size_t{13}, size_t{14}, size_t{15}, size_t{17}, size_t{40}}) {
        SCOPED_TRACE(cut);
        // A parser for each cut starts the counters at zero, so the bound on discarded packets
        // below applies to a single damaged frame.
        Nerio2FrameParser p(conn);
        Bytes cut_frame = ramp_frame(1, 100, 140, 8);
        cut_frame.resize(cut);
        Bytes b = ramp_frame(0, 100, 140, 8);
        append(b, cut_frame);
        append(b, ramp_frame(2, 100, 140, 8));
        append(b, ramp_frame(3, 100, 140, 8));
        // Delivered in two reads, split inside frame 2.
        const size_t split = b.size() - 40;
        p.parseRecvData(unit(b.data(), split));
        p.parseRecvData(unit(b.data() + split, b.size() - split));
        std::vector<uint32_t> got;
        nerio_point_cloud_scan_t scan;
        while (p.recvData(scan, 1)) got.push_back(scan.packet_id);
        EXPECT_EQ(got, (std::vector<uint32_t>{0, 2, 3}));
        EXPECT_LE(p.counters().packets_discarded(), 1u);
    }
}

// A frame larger than one read, even than one receive unit, is reassembled.
TEST_F(FrameParserTest, FrameLargerThanTheReceiveUnitIsReassembled) {
    // Every step of a full turn at 0.01 degrees, two records per step: 288032 payload bytes.
    CloudFields s;
    s.packet_id = 77;
    s.type = CHECK_MODE;
    s.res = 1;
    s.start = 0;
    s.end = 36000;
    std::vector<uint16_t> rec;
    for (size_t k = 0; k < 36000; ++k) {
        for (int e = 0; e < 2; ++e) {
            rec.push_back(static_cast<uint16_t>(e));
            rec.push_back(static_cast<uint16_t>(k % 5000));
        }
    }
    const Bytes big = frame(cloud_payload(s, rec));
    // Guards the premise: if the receive unit grew until this frame fitted in four of them, the
    // test would no longer exercise what it is meant to.
    ASSERT_GT(big.size(), RECV_UNIT_SIZE * 4);
    Bytes stream = ramp_frame(1, 100, 140, 8);
    append(stream, big);
    append(stream, ramp_frame(2, 100, 140, 8));
    feed_pieces(stream, 32768);
    std::vector<uint32_t> got;
    nerio_point_cloud_scan_t scan;
    while (pull(scan)) {
        got.push_back(scan.packet_id);
        // 36000 steps with two records each make 72000 points. The last one, index 71999, belongs
        // to step 71999 / 2 = 35999.
        if (scan.packet_id == 77) {
            ASSERT_EQ(scan.data.size(), 72000u);
            EXPECT_EQ(scan.data[71999].angle, 35999);
            EXPECT_EQ(scan.data[71999].distance, 35999 % 5000);
        }
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 77, 2}));
    EXPECT_EQ(parser.counters().packets_discarded(), 0u);
}

// Beyond the largest frame the protocol allows, a length is taken as damage and counted.
TEST_F(FrameParserTest, LengthBeyondTheLargestFrameIsCountedAndSkipped) {
    // The header is written by hand because the length has to disagree with the bytes that follow.
    // Only 100 filler bytes come after it, so the parser must refuse the length at once: waiting
    // for the claimed payload would hold up frame 4.
    Bytes b = {0xFF, 'T', 'E', 'V', 'L', 'O', 'R', 'N', 0x01, 0x00, 0x00, 0x00};
    put32(b, static_cast<uint32_t>(NERIO2_MAX_FRAME_PAYLOAD + 1));
    append(b, Bytes(100, 0x33));
    append(b, ramp_frame(4, 100, 140, 8));
    feed(b);
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(pull(scan));
    EXPECT_EQ(scan.packet_id, 4u);
    EXPECT_EQ(parser.counters().frames_too_large, 1u);
}

// A frame with no payload is just 16 header bytes and 4 end-mark bytes. It must yield no scan and
// must not swallow the frame that follows it.
TEST_F(FrameParserTest, EmptyFrameWaitsForMoreBytesThenIsIgnored) {
    const Bytes empty = frame({});
    ASSERT_EQ(empty.size(), 20u);
    feed(empty);
    feed(ramp_frame(5, 100, 140, 8));
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(pull(scan));
    EXPECT_EQ(scan.packet_id, 5u);
    EXPECT_FALSE(pull(scan));
}

TEST_F(FrameParserTest, CutFrameCompletedByLaterBytesIsGivenUp) {
    // An incomplete frame that claims 60000 bytes holds 40000 of them.
    Bytes head = frame(Bytes(60000, 0x11));
    head.resize(40000);
    feed(head);
    // The next bytes complete its claimed length with a wrong end mark: it is given up, and the
    // frame hidden inside the span it claimed is found.
    Bytes next = ramp_frame(8, 100, 140, 8);
    // The zero padding reaches past the missing 20020 bytes, so zeros stand where the end mark is
    // expected. The search then has to restart inside the claimed span, since frame 8 lies at its
    // offset 40000. Dropping the whole span would lose that frame.
    next.resize(30000, 0x00);
    feed(next);
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(pull(scan));
    EXPECT_EQ(scan.packet_id, 8u);
    EXPECT_FALSE(pull(scan));  // the junk behind it is skipped
    feed(ramp_frame(9, 100, 140, 8));
    ASSERT_TRUE(pull(scan));
    EXPECT_EQ(scan.packet_id, 9u);
    EXPECT_EQ(parser.counters().frames_damaged, 1u);
}

TEST_F(FrameParserTest, HugeDataLengthNeverReadsPastBuffer) {
    // Adding the 20 bytes of framing to the first three lengths overflows 32 bits: 0xFFFFFFEC + 20
    // wraps to 0 and 0xFFFFFFF0 + 20 wraps to 4. A total computed that way would look tiny and
    // pass a size check.
    for (uint32_t len : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFECu, 65517u}) {
        Bytes b = {0xFF, 'T', 'E', 'V', 'L', 'O', 'R', 'N', 0x01, 0x00, 0x00, 0x00};
        put32(b, len);
        append(b, {0xEB, 0x90, 0xC0, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 1, 2, 3});
        feed(b);
        // Five reads of 32768 bytes are more than the 65517 length claims, and they consist of the
        // end-mark byte. That frame is thus completed with a matching end mark, yet it must give
        // no scan.
        for (int i = 0; i < 5; ++i) feed(Bytes(32768, 0xFE));
    }
    EXPECT_EQ(parser.getScansAvailable(), 0u);
    feed(ramp_frame(1, 100, 140, 8));
    EXPECT_EQ(parser.getScansAvailable(), 1u);
}

// A report is the 4-byte tag and two signed 64-bit values, high word first, 20 bytes in all. The
// words 0xFFFFFFFF and 0xFFFFFFFE join to -2, which would come out wrong if the halves were
// swapped or read as unsigned.
TEST_F(FrameParserTest, PtpDeviationReports) {
    Bytes p = {0xEB, 0x90, 0xE0, 0x00};
    put32(p, 0xFFFFFFFF);
    put32(p, 0xFFFFFFFE);  // last_sync_time -2
    put32(p, 0x00000001);
    put32(p, 0x00000002);  // time_offset 2^32 + 2
    feed(frame(p));
    Bytes longer = p;
    longer.push_back(0);
    feed(frame(longer));  // not exactly 20 bytes: dropped
    EXPECT_EQ(parser.getPtpDeviationsAvailable(), 1u);
    nerio_ptp_deviation_t d;
    ASSERT_TRUE(parser.recvPtpDeviation(d, 1));
    EXPECT_EQ(d.last_sync_time, -2);
    EXPECT_EQ(d.time_offset, 0x100000002ll);
    EXPECT_EQ(parser.getScansAvailable(), 0u);
}

TEST_F(FrameParserTest, UnknownTagIgnored) {
    feed(frame({0xEB, 0x90, 0xD0, 0x00, 1, 2, 3, 4}));
    feed(frame({0x12, 0x34}));  // shorter than a tag
    EXPECT_EQ(parser.getScansAvailable(), 0u);
    EXPECT_EQ(parser.getPtpDeviationsAvailable(), 0u);
}

// The response arrives before anyone asks for it. It is kept under its command, and the later read
// is answered from there, without the test preparing a reply on the connector.
TEST_F(FrameParserTest, WriteResponseIsFiledAndAnswersNextRead) {
    feed(frame({0xEB, 0x90, 0xA0, 0xA6, 0x00, 0x00, 0x00, 0x01}));
    uint32_t v = 0;
    EXPECT_TRUE(parser.get_cmd_value(CMD_ENABLE_DATA, v, 1));
    EXPECT_EQ(v, 1u);
}

TEST_F(FrameParserTest, OversizedResponseIsNotFiled) {
    // The same tag that a CMD_SN read carries, so the size of 129 bytes is what keeps this
    // response from being filed. The failed read must also leave the caller's string as it was.
    Bytes r = {0xEB, 0x90, 0xB0, 0xA5};
    r.resize(129, 0x01);
    feed(frame(r));
    std::string sn = "unchanged";
    EXPECT_FALSE(parser.get_cmd_value(CMD_SN, sn, 20));
    EXPECT_EQ(sn, "unchanged");
}

// Pins the exact bytes sent: head, four fixed bytes, big-endian payload length, payload, end mark.
// Framing adds 20 bytes, so the 32 and 28 byte results mean write payloads of 12 bytes for CMD_MAC
// and 8 for CMD_SN. An empty command still gets a full frame.
TEST_F(FrameParserTest, CommandFrameBytes) {
    const std::string f = parser.packCommand2Proto(Nerio2Parser::packReadCommand(CMD_SN));
    const Bytes expect = {0xFF, 'T',  'E',  'V',  'L',  'O',  'R',  'N',  0x01, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x04, 0xEB, 0x90, 0xB0, 0xA5, 0xFE, 0xFE, 0xFE, 0xFE};
    EXPECT_EQ(to_bytes(f), expect);
    EXPECT_EQ(parser.packCommand2Proto(Nerio2Parser::packWriteCommand(CMD_MAC, 1)).size(), 32u);
    EXPECT_EQ(parser.packCommand2Proto(Nerio2Parser::packWriteCommand(CMD_SN, 1)).size(), 28u);
    EXPECT_EQ(parser.packCommand2Proto({}).size(), 20u);
}

TEST_F(FrameParserTest, FiltersRunOnDecodedScans) {
    // 20 points: one weak near return at index 10, two bright saturating points.
    std::vector<uint16_t> rec;
    for (int k = 0; k < 20; ++k) {
        uint16_t intensity = 100, distance = 3000;
        if (k == 10) intensity = 12, distance = 499;
        if (k == 4 || k == 5) intensity = 700;
        rec.push_back(intensity);
        rec.push_back(distance);
    }
    CloudFields s;
    s.start = 9000;
    s.end = 9000 + 20 * 8;
    // The resolution is left at the default of CloudFields. The 20 points and the angle 9000 + 10
    // * 8 = 9080 expected below hold only while that default is 8.
    const Bytes f = frame(cloud_payload(s, rec));

    feed(f);  // filters off: untouched
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(pull(scan));
    EXPECT_EQ(scan.data[10].distance, 499);
    EXPECT_EQ(scan.data[4].intensity, 700);

    // Filters act while a frame is parsed, so the same bytes are fed again after switching them
    // on.
    ASSERT_TRUE(parser.enable_front_filter(2));
    ASSERT_TRUE(parser.enable_hr_filter(1));
    feed(f);
    ASSERT_TRUE(pull(scan));
    ASSERT_EQ(scan.data.size(), 20u);
    // A filtered point is zeroed in place and not erased. The scan keeps its 20 points and the
    // point keeps its angle, so an index still maps to the same direction.
    EXPECT_EQ(scan.data[10].distance, 0);
    EXPECT_EQ(scan.data[10].intensity, 0);
    EXPECT_EQ(scan.data[10].angle, 9080);
    EXPECT_EQ(scan.data[4].intensity, INTENSITY_MAX);
    EXPECT_EQ(scan.data[5].intensity, INTENSITY_MAX);
    EXPECT_EQ(scan.data[4].distance, 3000);
}

// Distance-only data carries no intensity: a near surface must not pass for a weak return.
TEST_F(FrameParserTest, DistanceOnlyScansKeepNearPoints) {
    ASSERT_TRUE(parser.enable_front_filter(3));
    ASSERT_TRUE(parser.enable_hr_filter(2));
    // Both types decode to the same distances with intensity 0, so the points alone cannot tell a
    // measured 0 from a missing one. The filter has to go by the data type.
    for (uint16_t type : {uint16_t{INTENSITY_DISTANCE}, uint16_t{DISTANCE}}) {
        SCOPED_TRACE(type);
        std::vector<uint16_t> rec;
        for (int k = 0; k < 20; ++k) {
            if (type == INTENSITY_DISTANCE) rec.push_back(0);
            rec.push_back(300);  // 600 mm: a box top under the lidar
        }
        CloudFields s;
        s.type = type;
        s.start = 9000;
        s.end = 9000 + 20 * 8;
        feed(frame(cloud_payload(s, rec)));
        nerio_point_cloud_scan_t scan;
        ASSERT_TRUE(pull(scan));
        ASSERT_EQ(scan.data.size(), 20u);
        const auto kept = std::count_if(scan.data.begin(), scan.data.end(),
                                        [](const auto& p) { return p.distance == 300; });
        // With intensity 0 measured, the front filter removes them all; unmeasured, none.
        EXPECT_EQ(kept, type == DISTANCE ? 20 : 0);
    }
}

// When the queue is full the oldest scan makes room: of ids 0 to 1000, id 0 is gone and id 1 comes
// out first. The lost scan still counts as received, and it counts as dropped, not as a discarded
// packet.
TEST_F(FrameParserTest, QueueKeepsNewestThousand) {
    Bytes stream;
    for (uint32_t id = 0; id < 1001; ++id) append(stream, ramp_frame(id, 100, 116, 8));
    feed_pieces(stream, 32768);
    EXPECT_EQ(parser.getScansAvailable(), 1000u);
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(pull(scan));
    EXPECT_EQ(scan.packet_id, 1u);
    const nerio2_counters c = parser.counters();
    EXPECT_EQ(c.scans_received, 1001u);
    EXPECT_EQ(c.scans_dropped, 1u);
    EXPECT_EQ(c.packets_discarded(), 0u);
}

// Nobody has to read PTP reports: a device (or a peer) that sends nothing else must not grow
// the queue without end.
TEST_F(FrameParserTest, PtpQueueKeepsNewestThousand) {
    Bytes stream;
    const uint32_t total = 3 * PTP_QUEUE_CAPACITY;
    for (uint32_t k = 0; k < total; ++k) {
        Bytes p = {0xEB, 0x90, 0xE0, 0x00};
        put32(p, 0);
        put32(p, k);  // last_sync_time k
        put32(p, 0);
        put32(p, 0);
        append(stream, frame(p));
    }
    feed_pieces(stream, 32768);
    EXPECT_EQ(parser.getPtpDeviationsAvailable(), PTP_QUEUE_CAPACITY);
    nerio_ptp_deviation_t d;
    ASSERT_TRUE(parser.recvPtpDeviation(d, 1));
    // The oldest reports go first here too. With a capacity of 1000, k runs from 0 to 2999 and the
    // first one left is 3000 - 1000 = 2000.
    EXPECT_EQ(d.last_sync_time, static_cast<int64_t>(total - PTP_QUEUE_CAPACITY));
    const nerio2_counters c = parser.counters();
    EXPECT_EQ(c.ptp_received, total);
    EXPECT_EQ(c.ptp_dropped, total - PTP_QUEUE_CAPACITY);
    EXPECT_EQ(c.scans_received, 0u);
}

TEST_F(FrameParserTest, HostileRandomBytesNeverCrash) {
    std::mt19937 rng(99);
    // The filters are switched on so that they, too, have to cope with scans decoded from mutated
    // payloads.
    parser.enable_tail_filter(2);
    parser.enable_front_filter(2);
    parser.enable_hr_filter(2);
    const Bytes good = ramp_frame(1, 9000, 9400, 8);
    for (int round = 0; round < 300; ++round) {
        Bytes b;
        const int kind = round % 3;
        if (kind == 0) {
            b.resize(rng() % 5000);
            for (auto& x : b) x = static_cast<uint8_t>(rng());
        } else {
            // Valid envelope with a mutated payload, sometimes truncated.
            b = good;
            for (int m = 0; m < 8; ++m)
                b[16 + rng() % (b.size() - 20)] = static_cast<uint8_t>(rng());
            if (kind == 2) b.resize(16 + rng() % (b.size() - 16));
        }
        size_t i = 0;
        while (i < b.size()) {
            const size_t n = std::min<size_t>(1 + rng() % 600, b.size() - i);
            parser.parseRecvData(unit(b.data() + i, n));
            i += n;
        }
    }
    // Whatever got through is self-consistent.
    nerio_point_cloud_scan_t scan;
    while (parser.recvData(scan, 1)) {
        ASSERT_NE(scan.angle_resolution, 0);
        ASSERT_LT(scan.start_angle, scan.end_angle);
        const size_t n = (scan.end_angle - scan.start_angle) / scan.angle_resolution;
        // The allowed sizes follow from the record layouts: one point per step, two per step, or
        // none for an unknown type.
        ASSERT_TRUE(scan.data.empty() || scan.data.size() == n || scan.data.size() == 2 * n);
    }
    // And the parser still decodes a clean frame after a boundary.
    feed(good);
    feed(good);
    EXPECT_GE(parser.getScansAvailable(), 1u);
}

// Junk bytes, cut-off frames, empty frames and command responses mixed into a stream, cut
// into random reads: every intact point-cloud frame arrives, in order.
TEST_F(FrameParserTest, EveryIntactFrameSurvivesDamageAroundIt) {
    std::mt19937 rng(2024);
    // Counted over all the trials, because the parser and its counters live through them as well.
    size_t damaged = 0;
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        Bytes stream;
        std::vector<uint32_t> intact;
        for (uint32_t id = 0; id < 60; ++id) {
            const unsigned pick = rng() % 10;
            if (pick < 6) {
                intact.push_back(id);
                const auto steps = static_cast<uint16_t>(1 + rng() % 2500);
                append(stream, ramp_frame(id, 9000, static_cast<uint16_t>(9000 + 8 * steps), 8));
            } else if (pick == 6) {
                // Empty frames and command responses are valid but give no scan, so their ids are
                // left out of the expected list.
                append(stream, frame({}));
            } else if (pick == 7) {
                append(stream, frame({0xEB, 0x90, 0xB0, 0xA5, 0, 0, 0, 1}));
            } else if (pick == 8) {
                stream.push_back(static_cast<uint8_t>(rng()));  // junk byte
            } else {
                ++damaged;
                Bytes f = ramp_frame(id, 100, 140, 8);
                f.resize(1 + rng() % (f.size() - 1));  // a cut-off frame
                append(stream, f);
            }
        }
        // Ends each trial with an intact frame, so that damage at the very end also has a good
        // frame behind it which must come through before the next trial.
        append(stream, ramp_frame(1000, 100, 140, 8));
        intact.push_back(1000);
        std::vector<uint32_t> got;
        size_t i = 0;
        while (i < stream.size()) {
            const size_t n = std::min<size_t>(1 + rng() % 32768, stream.size() - i);
            feed(Bytes(stream.begin() + static_cast<long>(i),
                       stream.begin() + static_cast<long>(i + n)));
            nerio_point_cloud_scan_t scan;
            while (parser.recvData(scan, 1)) got.push_back(scan.packet_id);
            i += n;
        }
        EXPECT_EQ(got, intact);
    }
    // Makes sure the random picks really produced damage. About one pick in ten of 20 * 60 = 1200
    // is a cut-off frame.
    EXPECT_GT(damaged, 20u);
    // An upper bound and not an equality: a stub shorter than the 8-byte head is skipped as junk
    // and adds no discarded packet.
    EXPECT_LE(parser.counters().packets_discarded(), damaged);
}
