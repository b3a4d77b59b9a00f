/*
 * Feeds hand-built datagrams straight into Nerio2MsgParser and checks the scans and command
 * answers that come out. Each cloud datagram carries one slice of a scan: serial 0 opens a scan,
 * later serials fill in points at their own index, and the scan is queued when the next one opens.
 * That is why the tests open a further scan before they read. Point values follow from their
 * index, so a misplaced slice shows at once. Command answers come in datagrams of another type and
 * are fetched through get_cmd_value.
 */
#include <gtest/gtest.h>

#include <random>

#include "nerio2_parser.h"
#include "nerio2_test_util.h"

using namespace nerio2;
using namespace nerio2_test;

namespace {

// Sixteen bytes: twelve leading ones with the type at index 9, then packet_size at index 12 and
// the constant 16 at index 14, both high byte first. Tests patch and read these positions
// directly.
Bytes msg_header(uint8_t type, uint16_t packet_size) {
    Bytes h = {0x58, 0x4D, 0x47, 0x44, 0x31, 0x32, 0x30, 0x31, 0x01, type, 0x00, 0x00};
    put16(h, packet_size);
    put16(h, 16);
    return h;
}

// The defaults describe the first third of scan 7: 100 of 300 points, from index 0 and angle 9000.
// Tests set only the fields they are about.
struct Segment {
    uint16_t scan = 7;
    uint16_t serial = 0;
    uint32_t ts = 0;
    uint16_t scan_points = 300;
    uint16_t points = 100;
    uint16_t first_index = 0;
    uint16_t first_angle = 9000;
    uint16_t inc = 8;
};

// Point i of the datagram: intensity base + i, distance 2 * (base + i).
Bytes cloud_datagram(const Segment& s, uint16_t base, size_t points_written = SIZE_MAX) {
    // The size field and the point count go on claiming s.points even when fewer are written,
    // which is how a datagram that carries less than it claims is made.
    const size_t n = std::min<size_t>(s.points, points_written);
    // 48 is the 16-byte header plus the 32 bytes of scan fields below, and each point adds 4, so
    // 100 points give 448. For very large point counts the value wraps in 16 bits.
    Bytes d = msg_header(1, static_cast<uint16_t>(48 + 4 * s.points));
    put16(d, s.scan);
    put16(d, s.serial);
    put16(d, 3);
    d.push_back(0);
    d.push_back(0);
    put32(d, s.ts);
    put32(d, 0);
    put32(d, 0);
    put16(d, s.scan_points);
    put16(d, s.points);
    put16(d, s.first_index);
    put16(d, 0);
    put16(d, s.first_angle);
    put16(d, s.inc);
    for (size_t i = 0; i < n; ++i) {
        put16(d, static_cast<uint16_t>(base + i));
        put16(d, static_cast<uint16_t>(2 * (base + i)));
    }
    return d;
}

struct MsgParserTest : ::testing::Test {
    // Has to be declared before parser, as members are built in this order and the parser is given
    // the connector.
    std::shared_ptr<FakeConnector> conn = std::make_shared<FakeConnector>();
    Nerio2MsgParser parser{conn};

    // Hands the bytes to the parser directly instead of going through the connector's read
    // callback.
    void send(const Bytes& b) { parser.parseRecvData(unit(b)); }
    // Scan `scan` as three datagrams of 100 points; serials listed are sent.
    void send_scan(uint16_t scan, std::initializer_list<uint16_t> serials) {
        for (uint16_t k : serials) {
            Segment s;
            s.scan = scan;
            s.serial = k;
            // Slice k starts at index 100 * k and angle 9000 + 8 x 100 x k, so the slices join
            // without a gap. The matching base makes point i of the whole scan carry intensity i
            // and distance 2i.
            s.first_index = static_cast<uint16_t>(100 * k);
            s.first_angle = static_cast<uint16_t>(9000 + 800 * k);
            // Differs per datagram, so a test can tell which one the scan's time came from: 1000 x
            // 7 + 2 = 7002 for the last slice of scan 7.
            s.ts = 1000u * scan + k;
            send(cloud_datagram(s, static_cast<uint16_t>(100 * k)));
        }
    }
    // Opening a new scan closes the one being assembled, so this also serves as a flush.
    void start_scan(uint16_t scan) { send_scan(scan, {0}); }
};

}  // namespace

TEST_F(MsgParserTest, AssemblesScanAcrossDatagrams) {
    send_scan(7, {0, 1, 2});
    EXPECT_EQ(parser.getScansAvailable(), 0u);  // queued only when the next scan starts
    start_scan(8);
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(parser.recvData(scan, 1));
    EXPECT_EQ(scan.packet_id, 7u);
    EXPECT_EQ(scan.time_stamp, 7002u);  // of the last datagram
    EXPECT_EQ(scan.start_angle, 9000);
    // The end lies one step past the last point: 11400, while point 299 has 9000 + 299 x 8 =
    // 11392.
    EXPECT_EQ(scan.end_angle, 9000 + 300 * 8);
    EXPECT_EQ(scan.angle_resolution, 8);
    EXPECT_FALSE(scan.ptp_en);
    ASSERT_EQ(scan.data.size(), 300u);
    for (size_t i = 0; i < 300; ++i) {
        ASSERT_EQ(scan.data[i].angle, 9000 + 8 * i);
        ASSERT_EQ(scan.data[i].intensity, i);
        ASSERT_EQ(scan.data[i].distance, 2 * i);
    }
}

TEST_F(MsgParserTest, EndAngleWrapsInSixteenBits) {
    // Found by fuzzing: 52428 * 52428 overflowed a signed int.
    Segment s;
    s.inc = 52428;
    s.scan_points = 52428;
    s.points = 1;
    send(cloud_datagram(s, 0));
    Segment next;
    next.scan = 8;
    send(cloud_datagram(next, 0));
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(parser.recvData(scan, 1));
    // 52428 x 52428 = 2748695184 is above the signed 32-bit limit but fits unsigned, and with 9000
    // added its low 16 bits are 58808. One carried point is enough, as the scan is sized from its
    // declared point count.
    EXPECT_EQ(scan.end_angle, static_cast<uint16_t>(9000u + 52428u * 52428u));
    EXPECT_EQ(scan.data.size(), 52428u);
}

TEST_F(MsgParserTest, LostDatagramLeavesZeroPoints) {
    send_scan(7, {0, 2});
    start_scan(8);
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(parser.recvData(scan, 1));
    ASSERT_EQ(scan.data.size(), 300u);
    EXPECT_EQ(scan.data[99].distance, 198);
    // The gap keeps its place, so the slice after it still lands at index 200, and the missing
    // points are zero in angle too. A scan that lost a middle slice is delivered, unlike one whose
    // first slice never came.
    for (size_t i = 100; i < 200; ++i) {
        ASSERT_EQ(scan.data[i].distance, 0);
        ASSERT_EQ(scan.data[i].angle, 0);
    }
    EXPECT_EQ(scan.data[200].distance, 400);
}

TEST_F(MsgParserTest, ForeignDatagramAbandonsScan) {
    send_scan(8, {0, 1});
    send_scan(9, {1, 2});  // not a first datagram: scan 8 is dropped, scan 9 too
    start_scan(10);
    EXPECT_EQ(parser.getScansAvailable(), 0u);
    send_scan(10, {1, 2});
    start_scan(11);
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(parser.recvData(scan, 1));
    EXPECT_EQ(scan.packet_id, 10u);
    // Scan 8 was given up; the two datagrams of scan 9 and the bad datagram below are dropped.
    send(Bytes(10, 0x58));
    const nerio2_counters c = parser.counters();
    EXPECT_EQ(c.scans_incomplete, 1u);
    EXPECT_EQ(c.packets_rejected, 3u);
    // Scan 11 is still being assembled, so only scan 10 counts.
    EXPECT_EQ(c.scans_received, 1u);
}

TEST_F(MsgParserTest, PointsBeyondScanAreClipped) {
    Segment s;
    s.scan_points = 150;
    s.points = 100;
    s.first_index = 100;  // only 50 fit
    Segment first = s;
    first.first_index = 0;
    send(cloud_datagram(first, 0));
    s.serial = 1;
    send(cloud_datagram(s, 500));
    start_scan(8);
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(parser.recvData(scan, 1));
    ASSERT_EQ(scan.data.size(), 150u);
    // Point 149 is number 49 of the second slice, counted from 0, so it holds 500 + 49.
    EXPECT_EQ(scan.data[149].intensity, 549);
}

TEST_F(MsgParserTest, ShortDatagramContributesOnlyWholePoints) {
    Segment s;
    s.scan_points = 100;
    Bytes d = cloud_datagram(s, 1, 10);  // claims 100 points, carries 10
    d.push_back(0xFF);                   // and a stray byte of an 11th
    send(d);
    start_scan(8);
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(parser.recvData(scan, 1));
    ASSERT_EQ(scan.data.size(), 100u);
    // Base 1 keeps real points apart from zeroed ones: point 9 holds 1 + 9 = 10, while point 10
    // stays 0 although one byte of it arrived.
    EXPECT_EQ(scan.data[9].intensity, 10);
    EXPECT_EQ(scan.data[10].intensity, 0);
    EXPECT_EQ(scan.data[10].distance, 0);
}

TEST_F(MsgParserTest, IgnoredDatagrams) {
    send_scan(7, {0, 1, 2});
    Bytes bad_sign = cloud_datagram(Segment{}, 0);
    bad_sign[0] = 'Y';
    Bytes ptp = cloud_datagram(Segment{}, 0);
    ptp[9] = 33;
    Bytes truncated = cloud_datagram(Segment{}, 0);
    // One byte short of the 48 that precede the points. The 15-byte datagram below is likewise one
    // short of the header.
    truncated.resize(47);
    for (const Bytes& b : {bad_sign, ptp, truncated, Bytes(15, 0x58)}) send(b);
    start_scan(8);
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(parser.recvData(scan, 1));
    EXPECT_EQ(scan.packet_id, 7u);
    EXPECT_EQ(scan.data[0].intensity, 0);
}

TEST_F(MsgParserTest, CommandResponseFiling) {
    // 28 bytes are 16 of header, 4 of sync, kind and code, 4 argument bytes and 4 trailing bytes
    // that do not belong to the answer.
    Bytes d = msg_header(17, 28);
    append(d, {0xEB, 0x90, 0xB0, 0xA5, 0x00, 0x00, 0x12, 0xAB, 0, 0, 0, 0});
    send(d);
    std::string sn;
    ASSERT_TRUE(parser.get_cmd_value(CMD_SN, sn, 50));
    EXPECT_EQ(sn, "000012AB");

    Bytes big = msg_header(17, 0);
    big.resize(16 + 129 + 4, 0);
    // 0xA4 is the code that CMD_PN asks for, so the read below would find this message had it been
    // kept.
    big[16] = 0xEB, big[17] = 0x90, big[18] = 0xB0, big[19] = 0xA4;
    send(big);                               // too long to keep
    send(Bytes(d.begin(), d.begin() + 19));  // shorter than header and trailer
    std::string pn = "keep";
    EXPECT_FALSE(parser.get_cmd_value(CMD_PN, pn, 20));
    EXPECT_EQ(pn, "keep");
}

TEST_F(MsgParserTest, CommandDatagramBytes) {
    const std::string d = parser.packCommand2Proto(Nerio2Parser::packReadCommand(CMD_SN));
    Bytes expect = msg_header(17, 24);
    append(expect, {0xEB, 0x90, 0xB0, 0xA5, 0, 0, 0, 0});
    EXPECT_EQ(to_bytes(d), expect);
    const std::string w = parser.packCommand2Proto(Nerio2Parser::packWriteCommand(CMD_MAC, 0));
    // 16 of header, 4 of command, 8 argument bytes for the MAC and 4 trailing bytes make 32. Byte
    // 13 is the low byte of the size field.
    EXPECT_EQ(w.size(), 32u);
    EXPECT_EQ(static_cast<uint8_t>(w[13]), 32);
}

TEST_F(MsgParserTest, AppliesNoFilters) {
    parser.enable_front_filter(3);
    Segment s;
    s.scan_points = 100;
    send(cloud_datagram(s, 1));  // near, weak points: a front filter would zero them
    start_scan(8);
    nerio_point_cloud_scan_t scan;
    ASSERT_TRUE(parser.recvData(scan, 1));
    EXPECT_EQ(scan.data[0].distance, 2);
    EXPECT_EQ(scan.data[0].intensity, 1);
}

TEST_F(MsgParserTest, HostileDatagramsNeverCrash) {
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        Segment s;
        // Three scan numbers and three serials make matches frequent, so many datagrams continue
        // or replace a scan instead of being dropped at once. Point counts and indices use the
        // full 16-bit range.
        s.scan = static_cast<uint16_t>(rng() % 3);
        s.serial = static_cast<uint16_t>(rng() % 3);
        s.scan_points = static_cast<uint16_t>(rng());
        s.points = static_cast<uint16_t>(rng());
        s.first_index = static_cast<uint16_t>(rng());
        // At most 299 points are really written, while the datagram may claim up to 65535.
        Bytes d = cloud_datagram(s, 0, rng() % 300);
        // About half of the datagrams are cut anywhere from 0 bytes to their full length, so cuts
        // fall in the header, the fields and the points.
        if (rng() % 2) d.resize(rng() % (d.size() + 1));
        if (rng() % 4 == 0) d[9] = 17;
        send(d);
    }
    nerio_point_cloud_scan_t scan;
    send_scan(1, {0});  // queues whatever was being assembled
    while (parser.recvData(scan, 1)) ASSERT_LE(scan.data.size(), 65535u);
    // Closes the scan 1 opened above. Getting it back shows that the parser still assembles scans
    // after the random input.
    send_scan(2, {0});
    ASSERT_TRUE(parser.recvData(scan, 1));
    EXPECT_EQ(scan.packet_id, 1u);
}
