// The raw recording format: what the writer puts down is what the reader gives back, and what a
// reader refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "nerio2_formats/recording.h"

using namespace std::chrono_literals;

namespace {

// The clock ticks in the name keep the files of separate runs apart.
std::string temp_path(const char* name) {
    return (std::filesystem::temp_directory_path() /
            (std::string(name) + "_" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
             ".n2rec"))
        .string();
}

TEST(RecordingFormat, WriterOutputReadsBackChunkByChunk) {
    const std::string path = temp_path("n2rec_roundtrip");
    const std::string big(n2rec::MAX_CHUNK + 10, 'b');  // more than one chunk holds
    n2rec::Writer w;
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(w.open(path, true));
    const auto t0 = std::chrono::steady_clock::now();
    // Pins the origin to a time the test knows, so the stored times can be compared exactly.
    w.set_origin(t0);
    w.write("abc", 3, t0 - 5ms);  // before the origin: time 0
    w.write("", 0, t0 + 1ms);     // nothing to keep
    w.write(big.data(), big.size(), t0 + 20ms);
    // One for "abc", none for the empty write, two for the big block (65536 and 10 bytes).
    EXPECT_EQ(w.chunks(), 3u);
    ASSERT_TRUE(w.close());

    n2rec::Recording r;
    std::string err;
    ASSERT_TRUE(n2rec::read_file(path, r, err)) << err;
    std::filesystem::remove(path);
    EXPECT_EQ(r.header.version, n2rec::VERSION);
    EXPECT_TRUE(r.header.udp);
    const auto start =
        std::chrono::system_clock::time_point(std::chrono::microseconds(r.header.start_unix_us));
    // The header takes the wall clock inside open(), so only closeness can be checked.
    EXPECT_LE(std::chrono::abs(start - before), 5s);
    EXPECT_FALSE(r.truncated);
    ASSERT_EQ(r.chunks.size(), 3u);
    EXPECT_EQ(r.chunks[0].t_us, 0u);
    EXPECT_EQ(r.chunks[0].bytes, "abc");
    EXPECT_EQ(r.chunks[1].t_us, 20000u);
    EXPECT_EQ(r.chunks[1].bytes.size(), n2rec::MAX_CHUNK);
    EXPECT_EQ(r.chunks[2].t_us, 20000u);
    // The split must lose, repeat or reorder nothing; both pieces also keep the time of the one
    // write they came from.
    EXPECT_EQ(r.chunks[1].bytes + r.chunks[2].bytes, big);
}

TEST(RecordingFormat, DamageIsRefusedAndACutOffEndIsDropped) {
    // A negative start time shows that the sign survives encoding and decoding.
    const std::string head = n2rec::encode_header(false, -5);
    auto chunk = [](uint64_t t, const std::string& b) {
        return n2rec::encode_chunk_head(t, static_cast<uint32_t>(b.size())) + b;
    };
    std::string v2 = head, proto = head;
    // Byte 8 is the low byte of the version and byte 10 the protocol, so each copy breaks exactly
    // one field.
    v2[8] = 2;
    proto[10] = 7;
    // 50 bytes: a 20-byte header, then chunks of 12 + 2 and 12 + 4. Dropping 1 byte cuts the last
    // chunk's data; dropping 9 leaves 7 of its 12 head bytes. Both must keep the first chunk and
    // report truncation.
    const std::string two = head + chunk(0, "ab") + chunk(10, "cdef");
    const struct {
        const char* name;
        std::string bytes;
        bool ok;
        size_t chunks;
        bool truncated;
        // A part of the expected message. It is empty for the accepted cases, where find()
        // succeeds on any text.
        const char* why;
    } cases[] = {
        {"header_only", head, true, 0, false, ""},
        {"two_chunks", two, true, 2, false, ""},
        {"cut_in_data", two.substr(0, two.size() - 1), true, 1, true, ""},
        {"cut_in_head", two.substr(0, two.size() - 9), true, 1, true, ""},
        {"empty", "", false, 0, false, "not a recording"},
        {"magic", "NERIO2RX" + head.substr(8), false, 0, false, "magic"},
        {"version", v2, false, 0, false, "version 2"},
        {"protocol", proto, false, 0, false, "unknown protocol 7"},
        {"zero_length", head + n2rec::encode_chunk_head(0, 0), false, 0, false,
         "chunk 1 has length 0"},
        {"oversized", head + n2rec::encode_chunk_head(0, n2rec::MAX_CHUNK + 1), false, 0, false,
         "chunk 1 has length 65537"},
        {"backwards", head + chunk(900, "a") + chunk(800, "b"), false, 0, false,
         "times go backwards at chunk 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        n2rec::Recording r;
        std::string err;
        // The name set by SCOPED_TRACE is printed with a failure, which tells the table rows
        // apart.
        ASSERT_EQ(n2rec::parse(c.bytes, r, err), c.ok) << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        // A refused recording leaves r at its defaults, so there is nothing more to compare.
        if (!c.ok) continue;
        EXPECT_EQ(r.header.start_unix_us, -5);
        EXPECT_EQ(r.chunks.size(), c.chunks);
        EXPECT_EQ(r.truncated, c.truncated);
    }
}

}  // namespace
