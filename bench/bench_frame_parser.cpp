// Frame reassembly, decoding and the default point filters on realistic scans.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "nerio2_net.h"
#include "nerio2_parser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// High byte first: 0x1234 is stored as 12 34. put32 builds on this and sends the high half first.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

// Angles are in hundredths of a degree, as the conversion in make_frame shows: the scan runs from
// 90 to 270 degrees in steps of 0.08.
constexpr uint16_t START = 9000;
constexpr uint16_t END = 27000;
constexpr uint16_t STEP = 8;
// END itself is not a point: (27000 - 9000) / 8 = 2250.
constexpr int POINTS = (END - START) / STEP;  // 2250
constexpr int SCANS = 64;

// One frame: floor and a box with edges (depth jumps), a few bright spots, some gaps.
Bytes make_frame(uint32_t id, std::mt19937& rng) {
    Bytes payload = {0xEB, 0x90, 0xC0, 0x00};
    put32(payload, id);
    payload.push_back(0);
    payload.push_back(0);
    put16(payload, 12);
    put16(payload, 0);
    put16(payload, STEP);
    put16(payload, START);
    put16(payload, END);
    std::normal_distribution<double> noise(0.0, 4.0);
    for (int k = 0; k < POINTS; ++k) {
        const double a = (START + k * STEP) / 100.0 * 3.141592653589793 / 180.0;
        // The lower bound of 0.2 caps the floor distance at 2500 / 0.2 = 12500, and also covers
        // angles past 180 degrees, where the sine is negative.
        double d = 2500.0 / std::max(0.2, std::sin(a));  // flat floor 2.5 m below
        if (k > 900 && k < 1300) d -= 800;               // a box
        // The upper limit keeps the value within the 16 bits it is written to.
        d = std::min(d + noise(rng), 20000.0);
        uint16_t intensity = static_cast<uint16_t>(60 + rng() % 120);
        if (k % 400 == 17 || k % 400 == 18) intensity = 650;  // reflective tape
        if (k % 97 == 0) d = 0;                               // missing returns
        if (k % 211 == 5) intensity = 5, d = 300;             // weak near return
        put16(payload, intensity);
        put16(payload, static_cast<uint16_t>(d));
    }
    put32(payload, 0);
    put32(payload, 123456u + id);
    put32(payload, 0);

    Bytes f = {0xFF, 'T', 'E', 'V', 'L', 'O', 'R', 'N', 0x01, 0x00, 0x00, 0x00};
    // The length counts the payload only: 20 bytes of header fields, 2250 points of 4 bytes and 12
    // closing bytes make 9032. With the 16 bytes before it and the 4 after it, a frame takes 9052.
    put32(f, static_cast<uint32_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), {0xFE, 0xFE, 0xFE, 0xFE});
    return f;
}

Bytes make_stream() {
    // One generator serves all frames, so their noise differs while the stream as a whole is the
    // same on each run.
    std::mt19937 rng(42);
    Bytes s;
    for (int i = 0; i < SCANS; ++i) {
        const Bytes f = make_frame(static_cast<uint32_t>(i), rng);
        s.insert(s.end(), f.begin(), f.end());
    }
    return s;
}

void run(benchmark::State& state, bool filters) {
    const Bytes stream = make_stream();
    // Nothing here opens a connection; the bytes are handed straight to the parser.
    auto connector = std::make_shared<nerio2::Nerio2TcpConnector>();
    nerio2::Nerio2FrameParser parser(connector);
    if (filters) {
        parser.enable_tail_filter(2);
        parser.enable_front_filter(2);
        parser.enable_hr_filter(1);
    }
    nerio2::nerio_packet_info_scan_t info;
    int64_t scans = 0;
    for (auto _ : state) {
        // A chunk of 32768 bytes holds about 3.6 frames, so frames are split across chunks and the
        // parser has to join them again.
        for (size_t off = 0; off < stream.size(); off += 32768) {
            const size_t n = std::min<size_t>(32768, stream.size() - off);
            parser.parseRecvData(
                std::make_unique<nerio2::Nerio2RecvDataUnit>(stream.data() + off, n));
        }
        while (parser.getScansAvailable() > 0 && parser.recvData(info, 1)) ++scans;
        benchmark::DoNotOptimize(info.vec_buff.data());
    }
    // Each pass over the stream must yield all 64 scans; otherwise the reported rate would
    // describe work that was not done.
    if (scans != static_cast<int64_t>(state.iterations()) * SCANS) {
        state.SkipWithError("scans lost in reassembly");
    }
    state.SetItemsProcessed(scans);
    // The count already covers all iterations, so it is only divided by time.
    state.counters["scans_per_s"] =
        benchmark::Counter(static_cast<double>(scans), benchmark::Counter::kIsRate);
}

void BM_FrameParser_DefaultFilters(benchmark::State& state) {
    run(state, true);
}
// The same stream without the point filters; the difference from the run above is what they cost.
void BM_FrameParser_NoFilters(benchmark::State& state) {
    run(state, false);
}

}  // namespace

BENCHMARK(BM_FrameParser_DefaultFilters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameParser_NoFilters)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
