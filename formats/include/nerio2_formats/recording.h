// The raw lidar recording (.n2rec, docs/recording.md): what the lidar sent during one
// collection, as received, in chunks stamped with their receive time. Little-endian throughout.
//   header  20 bytes: magic "NERIO2RC", version (2), protocol 1 TCP / 2 UDP (1), 0 (1),
//                     start time in microseconds since 1970 UTC (8, signed)
//   chunk   receive time in microseconds since the start (8), length 1..65536 (4), the bytes
// Reader and writer live here together; the service, nerio2_analyze and the simulator's replay
// all use them.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace n2rec {

inline constexpr char MAGIC[8] = {'N', 'E', 'R', 'I', 'O', '2', 'R', 'C'};
inline constexpr uint16_t VERSION = 1;
inline constexpr size_t HEADER_SIZE = 20;
inline constexpr size_t CHUNK_HEAD_SIZE = 12;
// No receive of the service or datagram of the lidar is larger.
inline constexpr uint32_t MAX_CHUNK = 65536;
inline constexpr uint8_t PROTO_TCP = 1;
inline constexpr uint8_t PROTO_UDP = 2;

struct Header {
    uint16_t version = VERSION;
    bool udp = false;           // datagrams; otherwise pieces of the TCP byte stream
    int64_t start_unix_us = 0;  // wall-clock start, microseconds since 1970 (UTC)
};

struct Chunk {
    uint64_t t_us = 0;  // receive time since the start of the recording
    std::string bytes;
};

std::string encode_header(bool udp, int64_t start_unix_us);
std::string encode_chunk_head(uint64_t t_us, uint32_t size);

// Reads a recording front to back from any source of bytes. A chunk cut off at the end (the
// writer was stopped mid-way) ends the recording; anything else inconsistent is damage.
class Reader {
  public:
    // Fills `buf` with up to `n` bytes and returns how many; 0 at the end.
    using Source = std::function<size_t(char* buf, size_t n)>;
    explicit Reader(Source source);

    // False with the reason when the bytes do not start with a header this reader knows.
    bool read_header(Header& out, std::string& err);
    enum class Next { chunk, end, damaged };
    // chunk: `out` holds the next chunk. end: no more (truncated() tells whether one was cut
    // off). damaged: `err` says what and where.
    Next next(Chunk& out, std::string& err);
    bool truncated() const { return truncated_; }
    uint64_t chunks() const { return chunks_; }

  private:
    bool fill(char* buf, size_t n);
    Source source_;
    uint64_t last_t_us_ = 0;
    uint64_t chunks_ = 0;
    bool truncated_ = false;
};

// A reader over an open file, and one over bytes in memory (`bytes` must outlive it).
Reader file_reader(std::ifstream& in);
Reader memory_reader(std::string_view bytes);

// A whole recording in memory.
struct Recording {
    Header header;
    std::vector<Chunk> chunks;
    bool truncated = false;  // the last chunk was cut off
};
// False with a reason in `err` for bytes that are no recording or are damaged before their end.
bool parse(std::string_view bytes, Recording& out, std::string& err);
bool read_file(const std::string& path, Recording& out, std::string& err);

// Writes a recording. write() may be called from a receive thread while others ask failed().
class Writer {
  public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates the file and writes the header stamped with the wall clock now; receive times
    // count from now until set_origin moves their start. False when it cannot be created.
    bool open(const std::string& path, bool udp);
    void set_origin(std::chrono::steady_clock::time_point t0);
    // `size` bytes received at `received`, split into chunks of at most MAX_CHUNK bytes (a time
    // before the origin counts as 0). Nothing is written for 0 bytes.
    void write(const char* data, size_t size, std::chrono::steady_clock::time_point received);
    // True when every byte reached the file.
    bool close();
    bool failed() const;
    uint64_t chunks() const;

  private:
    mutable std::mutex mtx_;
    std::unique_ptr<std::ofstream> out_;
    std::chrono::steady_clock::time_point t0_{};
    bool failed_ = false;
    uint64_t chunks_ = 0;
};

}  // namespace n2rec
