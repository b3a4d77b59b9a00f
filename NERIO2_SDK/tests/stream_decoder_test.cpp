// Decoding a recorded stream through the facade: the same scans as a live connection, from
// pieces cut anywhere, without a device.
#include <gtest/gtest.h>

#include "nerio2_driver.h"
#include "nerio2_test_util.h"

using namespace nerio2;
using namespace nerio2_test;

namespace {

// Packs five points as ten 16-bit records, alternating k with 1000 + k: 0, 1000, 1, 1001 and so
// on. Only the packet id differs between calls, and the test tells the scans apart by it.
Bytes scan_frame(uint32_t id) {
    CloudFields s;
    s.packet_id = id;
    s.start = 9000;
    s.end = 9040;  // five points
    std::vector<uint16_t> records;
    for (uint16_t k = 0; k < 5; ++k) {
        records.push_back(k);
        records.push_back(static_cast<uint16_t>(1000 + k));
    }
    return frame(cloud_payload(s, records));
}

TEST(StreamDecoder, FramesCutAcrossPiecesComeOutWholeAndInOrder) {
    Bytes stream = scan_frame(7);
    append(stream, scan_frame(8));
    // Size 1 hands over each byte alone, while stream.size() delivers both frames in one call, so
    // a single feed must be able to yield two scans.
    for (size_t piece : {size_t{1}, size_t{5}, size_t{17}, stream.size()}) {
        SCOPED_TRACE(piece);
        nerio2_stream_decoder dec(TCP);
        std::vector<uint32_t> ids;
        nerio_packet_info_scan_t scan;
        for (size_t at = 0; at < stream.size(); at += piece) {
            // Shortens the last piece when the size does not divide the stream, so no read runs
            // past its end.
            const size_t n = std::min(piece, stream.size() - at);
            ASSERT_TRUE(dec.feed(reinterpret_cast<const char*>(stream.data() + at), n));
            while (dec.next_scan(scan)) {
                ids.push_back(scan.packet_id);
                EXPECT_EQ(scan.vec_buff.size(), 5u);
            }
        }
        EXPECT_EQ(ids, (std::vector<uint32_t>{7, 8}));
        EXPECT_FALSE(dec.next_scan(scan));
    }
}

TEST(StreamDecoder, RefusesAnEmptyOrOversizedPiece) {
    nerio2_stream_decoder dec(UDP);
    // One byte above the limit, so the same buffer serves the empty, oversized and exactly full
    // cases.
    const std::vector<char> big(RECV_UNIT_SIZE + 1, 0);
    EXPECT_FALSE(dec.feed(big.data(), 0));
    EXPECT_FALSE(dec.feed(big.data(), big.size()));
    EXPECT_TRUE(dec.feed(big.data(), RECV_UNIT_SIZE));  // taken, though it decodes to nothing
    nerio_packet_info_scan_t scan;
    EXPECT_FALSE(dec.next_scan(scan));
}

}  // namespace
