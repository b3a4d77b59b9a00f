/*
 * Checks the byte-order helpers, the sizes and in-place conversion of the wire structures, the
 * receive unit's constructors and the blocking queue. The header tests copy literal bytes into a
 * structure, convert it, compare the fields and convert back to the same bytes. The queue tests
 * cover order, capacity, timeout and stop, with a second thread where a blocked dequeue has to be
 * released.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "nerio2_net.h"
#include "nerio2_types.h"
#include "utils.h"

using namespace nerio2;

TEST(ByteOrder, ReadsBigEndianOnAnyHost) {
    const uint8_t b32[] = {0xFF, 0x00, 0x00, 0x01};
    EXPECT_EQ(UInt32Val2HostOrder(b32), 0xFF000001u);
    const uint8_t b16[] = {0xAB, 0xCD};
    EXPECT_EQ(UInt16Val2HostOrder(b16), 0xABCD);
    const uint8_t b64[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(UInt64Val2HostOrder(b64), 0x0102030405060708ull);
    // Signed values must keep their two's complement meaning: eight FF bytes are -1, and a last
    // byte of FE gives -2.
    const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Int64Val2HostOrder(ones), -1);
    const uint8_t neg[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(Int64Val2HostOrder(neg), -2);
}

// Offsets 1 and 3 cannot both be aligned for a 32-bit and a 16-bit read, so the helpers must not
// depend on the address.
TEST(ByteOrder, UnalignedReads) {
    uint8_t buf[12] = {0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(UInt32Val2HostOrder(buf + 1), 0x12345678u);
    EXPECT_EQ(UInt16Val2HostOrder(buf + 3), 0x5678);
}

TEST(ByteOrder, WritesBigEndian) {
    uint8_t b[6] = {};
    UInt16Val2BigOrder(0x1234, b);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[1], 0x34);
    // Starts at b + 1 on purpose: the write is unaligned and replaces the 0x34 left there by the
    // 16-bit write.
    UInt32Val2BigOrder(0xC0A800AA, b + 1);
    EXPECT_EQ(b[1], 0xC0);
    EXPECT_EQ(b[2], 0xA8);
    EXPECT_EQ(b[3], 0x00);
    EXPECT_EQ(b[4], 0xAA);
    EXPECT_EQ(UInt32Val2HostOrder(b + 1), 0xC0A800AAu);
}

// The header tests memcpy raw bytes over these structures, so padding or a changed field width
// would shift every later field. The sizes catch that first.
TEST(WireLayout, StructureSizes) {
    EXPECT_EQ(sizeof(frame_protocol_header), 16u);
    EXPECT_EQ(sizeof(point_cloud_header), 20u);
    EXPECT_EQ(sizeof(point_cloud_packet), 24u);
    EXPECT_EQ(sizeof(msg_protocol_header), 16u);
    EXPECT_EQ(sizeof(msg_segment_header), 32u);
    EXPECT_EQ(INTENSITY_MAX, 2000);
    EXPECT_EQ(MAX_CMD_DATA_SIZE, 128u);
}

// Single-byte fields such as version and packet type stay as they are, while wider ones are
// swapped on a little-endian host: bytes 00 18 read as 24 and 00 10 as 16.
TEST(WireLayout, MessageHeaderConvertsInPlace) {
    const uint8_t wire[16] = {0x58, 0x4D, 0x47, 0x44, 0x31, 0x32, 0x30, 0x31,
                              0x01, 0x11, 0x00, 0x00, 0x00, 0x18, 0x00, 0x10};
    msg_protocol_header h;
    std::memcpy(&h, wire, sizeof h);
    h.ToHostOrder();
    EXPECT_EQ(h.start_sign_1, 0x584D4744u);
    EXPECT_EQ(h.start_sign_2, 0x31323031u);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.packet_type, 17);
    EXPECT_EQ(h.packet_size, 24);
    EXPECT_EQ(h.header_size, 16);
    // Converting back must restore all 16 bytes, including those that no field check above looks
    // at.
    h.ToNetworkOrder();
    EXPECT_EQ(std::memcmp(&h, wire, sizeof h), 0);
}

// Nearly every field has its own value, so two swapped fields would show up. For example, 01 2C is
// 300 points in the scan, 00 64 is 100 in the packet and 23 28 is a first angle of 9000.
TEST(WireLayout, SegmentHeaderConvertsInPlace) {
    const uint8_t wire[32] = {0x00, 0x07, 0x00, 0x02, 0x00, 0x03, 0xAA, 0xBB,  // serials
                              0x11, 0x22, 0x33, 0x44,                          // time stamp
                              0x00, 0x00, 0x00, 0x05,                          // status
                              0x00, 0x00, 0x00, 0x0F,                          // frequency
                              0x01, 0x2C, 0x00, 0x64, 0x00, 0xC8, 0x12, 0x34,  // counts
                              0x23, 0x28, 0x00, 0x08};                         // angles
    msg_segment_header s;
    std::memcpy(&s, wire, sizeof s);
    s.ToHostOrder();
    EXPECT_EQ(s.scan_serial, 7);
    EXPECT_EQ(s.packet_serial, 2);
    EXPECT_EQ(s.totoal_packet_number, 3);
    EXPECT_EQ(s.reserved_d0, 0xAA);
    EXPECT_EQ(s.data_type, 0xBB);
    EXPECT_EQ(s.time_stamp, 0x11223344u);
    EXPECT_EQ(s.status_flag, 5u);
    EXPECT_EQ(s.scan_frequency, 15u);
    EXPECT_EQ(s.scan_points_number, 300);
    EXPECT_EQ(s.packet_points_number, 100);
    EXPECT_EQ(s.first_index, 200);
    EXPECT_EQ(s.reserved_d1, 0x1234);
    EXPECT_EQ(s.first_angle, 9000);
    EXPECT_EQ(s.angular_increment, 8);
    s.ToNetworkOrder();
    EXPECT_EQ(std::memcmp(&s, wire, sizeof s), 0);
}

TEST(RecvDataUnit, Constructors) {
    // Allocated on the heap because the unit embeds a buffer of at least 65536 bytes, which is
    // large for a test's stack frame.
    auto zero = std::make_unique<Nerio2RecvDataUnit>();
    EXPECT_EQ(zero->data_size, 0u);
    EXPECT_EQ(zero->data_buff[0], 0);
    EXPECT_EQ(zero->data_buff[65535], 0);
    const char text[] = "abc";
    // The length is passed explicitly, so the terminating zero of the text is not counted in
    // data_size.
    auto copy = std::make_unique<Nerio2RecvDataUnit>(text, 3);
    EXPECT_EQ(copy->data_size, 3u);
    EXPECT_EQ(std::memcmp(copy->data_buff, "abc", 3), 0);
}

TEST(SynchronizedQueue, FifoOrder) {
    SynchronizedQueue<int> q(0);
    for (int i = 0; i < 5; ++i) q.enqueue(i);
    EXPECT_EQ(q.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        int v = -1;
        ASSERT_TRUE(q.dequeue(v, 10));
        EXPECT_EQ(v, i);
    }
    EXPECT_EQ(q.size(), 0u);
}

TEST(SynchronizedQueue, FullQueueDropsOldest) {
    SynchronizedQueue<int> q(1000);
    // One item more than the capacity of 1000: the enqueue still succeeds, and the oldest item
    // makes room for it.
    for (int i = 0; i < 1001; ++i) q.enqueue(i);
    EXPECT_EQ(q.size(), 1000u);
    int v = -1;
    ASSERT_TRUE(q.dequeue(v, 10));
    EXPECT_EQ(v, 1);  // item 0 was dropped
}

TEST(SynchronizedQueue, UnboundedNeverDrops) {
    // A capacity of 0 means no limit, not a queue that holds nothing.
    SynchronizedQueue<int> q(0);
    for (int i = 0; i < 5000; ++i) q.enqueue(i);
    EXPECT_EQ(q.size(), 5000u);
    int v = -1;
    ASSERT_TRUE(q.dequeue(v, 10));
    EXPECT_EQ(v, 0);
}

TEST(SynchronizedQueue, TimesOutOnEmpty) {
    SynchronizedQueue<int> q(10);
    int v = 42;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.dequeue(v, 100));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    // The upper bound is loose so that a busy machine does not fail the test; the lower one is the
    // actual promise of the timeout.
    EXPECT_LT(waited, std::chrono::seconds(10));
    // A failed dequeue leaves the caller's variable untouched.
    EXPECT_EQ(v, 42);
}

TEST(SynchronizedQueue, ZeroTimeoutWaitsForProducer) {
    SynchronizedQueue<int> q(10);
    const auto t0 = std::chrono::steady_clock::now();  // before the producer's sleep starts
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        q.enqueue(7);
    });
    int v = 0;
    // A timeout of 0 waits until an item arrives instead of polling once. EXPECT is used because
    // an ASSERT would return before the join, and destroying a joinable thread terminates the
    // process.
    EXPECT_TRUE(q.dequeue(v, 0));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    EXPECT_EQ(v, 7);
    producer.join();
}

TEST(SynchronizedQueue, StopEndsWaitersAndRefusesItems) {
    SynchronizedQueue<int> q(10);
    std::thread stopper([&] {
        // The delay gives the dequeue below time to block first, so the stop normally has a real
        // waiter to wake.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        q.stopQueue();
    });
    int v = 0;
    EXPECT_FALSE(q.dequeue(v, 0));
    stopper.join();
    // After the stop an enqueue is dropped silently, so the size stays 0.
    q.enqueue(1);
    EXPECT_EQ(q.size(), 0u);
}
