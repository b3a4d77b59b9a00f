// Reading a raw recording back: what makes a file unreadable, and what is only cut off.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "lidar_utils.h"
#include "recording_cloud.h"

namespace {

// Builds small recordings byte by byte and feeds them to cloud_from_recording to pin down which
// defects refuse a file. A valid header is taken from the encoder, then extended with chunks or
// altered in place for each case. Every case goes through the same temporary file, which is
// finally removed to test a missing path.
std::string le(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

std::string chunk(uint64_t us, const std::string& data) {
    return le(us, 8) + le(data.size(), 4) + data;
}

TEST(CloudFromRecording, RefusesWhatIsNoRecordingAndDropsACutOffChunk) {
    const std::string head = n2rec::encode_header(false, 0);
    const std::string junk(100, 'x');  // bytes that hold no frame
    // The reason is searched for as a substring of the error, so an empty one matches whatever err
    // holds.
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        const char* reason;
    };
    std::string v2 = head;
    // The version byte comes right after the eight magic characters, at offset 8.
    v2[8] = 2;
    std::string proto = head;
    proto[10] = 7;
    const Case cases[] = {
        {"header_only", head, true, ""},
        {"chunks_without_frames", head + chunk(0, junk) + chunk(5000, junk), true, ""},
        {"last_chunk_cut_off", head + chunk(0, junk) + chunk(10, junk).substr(0, 30), true, ""},
        {"empty_file", "", false, "not a recording"},
        {"wrong_magic", "NERIO2RX" + head.substr(8), false, "not a recording"},
        {"unknown_version", v2, false, "version 2"},
        {"unknown_protocol", proto, false, "unknown protocol 7"},
        {"zero_length", head + le(0, 8) + le(0, 4), false, "chunk 1 has length 0"},
        {"oversized", head + le(0, 8) + le(65537, 4), false, "chunk 1 has length 65537"},
        {"time_backwards", head + chunk(900, junk) + chunk(800, junk), false,
         "times go backwards at chunk 2"},
    };
    const auto path =
        std::filesystem::temp_directory_path() /
        ("rec_read_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
         ".n2rec");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner scope closes the stream, so the bytes are on disk before they are read
            // back.
            std::ofstream f(path, std::ios::binary);
            f << c.bytes;
        }
        // Starts with one point, so an empty result proves the call clears old output, on refusal
        // too.
        std::vector<CountPoint> pts = {{1, 2, 3}};
        std::string err;
        RecordingCloudStats st;
        EXPECT_EQ(cloud_from_recording(path.string(), AppConfig{}, pts, err, &st), c.ok);
        EXPECT_TRUE(pts.empty());
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        if (c.ok) {
            EXPECT_EQ(st.scans, 0u);
        }
    }
    std::filesystem::remove(path);
    std::vector<CountPoint> pts;
    std::string err;
    EXPECT_FALSE(cloud_from_recording(path.string(), AppConfig{}, pts, err));
    EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
}

}  // namespace
