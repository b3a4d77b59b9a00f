// Recordings of a lidar session (the file format in docs/recording.md, read and written by
// nerio2::formats like the service does) and what a replay of one sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nerio2_formats/recording.h"

namespace nerio2sim {

inline constexpr const auto& RECORDING_MAGIC = n2rec::MAGIC;
inline constexpr uint16_t RECORDING_VERSION = n2rec::VERSION;
inline constexpr size_t RECORDING_HEADER_SIZE = n2rec::HEADER_SIZE;
inline constexpr size_t RECORDING_CHUNK_HEAD = n2rec::CHUNK_HEAD_SIZE;
inline constexpr uint32_t RECORDING_MAX_CHUNK = n2rec::MAX_CHUNK;

struct RecordedChunk {
    uint64_t t_us = 0;  // receive time since the start of the recording
    std::string bytes;
};

struct Recording {
    uint16_t version = 0;
    bool udp = false;           // datagrams; otherwise pieces of the TCP byte stream
    int64_t start_unix_us = 0;  // wall-clock start, microseconds since 1970 (UTC)
    std::vector<RecordedChunk> chunks;
    bool truncated = false;  // the last chunk was cut off (the writer was stopped mid-way)
};

// False with a reason in *err for a file that is not a recording or is damaged before its end.
bool parse_recording(std::string_view bytes, Recording& out, std::string* err = nullptr);
bool read_recording(const std::string& path, Recording& out, std::string* err = nullptr);

// One unit of a replay: a whole frame (TCP) or datagram (UDP) the lidar sent, with the time it
// was received. Answers to the recorded client's commands are left out: a replay answers its own
// client from the register file.
struct ReplayItem {
    uint64_t t_us = 0;
    std::string bytes;
};
std::vector<ReplayItem> replay_items(const Recording& rec);

// Writes a recording of what the simulator sends, so that a simulated session can be replayed
// like one from the floor. Safe to call from the server thread while another thread closes it.
class RecordingWriter {
  public:
    // Creates the file and writes the header; false when it cannot be created.
    bool open(const std::string& path, bool udp);
    // One chunk: a piece of the TCP byte stream or one datagram, stamped with the time now.
    void write(const char* data, size_t size);
    // True when every byte reached the file.
    bool close();

  private:
    n2rec::Writer writer_;
};

}  // namespace nerio2sim
