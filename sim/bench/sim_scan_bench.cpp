// Cost of producing scans: the ray cast, the encoding, and the whole fast stream over loopback.
#include <benchmark/benchmark.h>

#include "nerio2_sim/scene.h"
#include "nerio2_sim/simulator.h"
#include "nerio2_sim/wire.h"
#include "platform/net.h"

using namespace nerio2sim;

static void BM_RayCastStack(benchmark::State& st) {
    ScanEngine e(*preset("partial-stack"), ScanGeometry{}, 1);
    std::vector<uint16_t> d, i;
    double travel = 0;
    for (auto _ : st) {
        e.scan(travel, d, i);
        // Moves the scene on by 4 each time, so the cost is averaged over 402 positions: 0, 4 and
        // so on up to 1604, the first value above 1600, then 0 again.
        travel = travel > 1600 ? 0 : travel + 4;
        benchmark::DoNotOptimize(d.data());
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RayCastStack);

static void BM_EncodeFrame(benchmark::State& st) {
    ScanEngine e(*preset("partial-stack"), ScanGeometry{}, 1);
    std::vector<uint16_t> d, i;
    // One scan is cast before the timed loop, so only payload building and framing are measured.
    e.scan(800, d, i);
    wire::ScanPacket p;
    // The packet only points into `d` and `i`, so neither vector may be resized or destroyed while
    // it is in use.
    p.distance = d.data();
    p.intensity = i.data();
    p.count = d.size();
    for (auto _ : st) {
        std::string f = wire::frame(wire::point_cloud_payload(p));
        benchmark::DoNotOptimize(f.data());
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_EncodeFrame);

// Scans per second a reader gets from --fast over loopback TCP.
static void BM_FastStreamTcp(benchmark::State& st) {
    Options o;
    o.fast = true;
    Simulator sim(o);
    if (!sim.start()) {
        st.SkipWithError("cannot start the simulator");
        return;
    }
    platform::Socket s(platform::tcp_socket());
    if (!platform::connect_start(s.get(), {platform::LOOPBACK_IP, sim.port()})) {
        st.SkipWithError("cannot connect");
        return;
    }
    // The explicit length of 8 matters: the second command holds zero bytes, at which a plain C
    // string would end.
    std::string cmds = wire::frame(std::string("\xEB\x90\xA0\xA0\x4E\x45\x52\x32", 8)) +
                       wire::frame(std::string("\xEB\x90\xA0\xA6\x00\x00\x00\x01", 8));
    platform::send_all(s.get(), cmds.data(), cmds.size());
    std::vector<char> buf(1 << 16);
    wire::FrameReader reader(1 << 20);
    std::string payload;
    int64_t scans = 0;
    for (auto _ : st) {
        // One receive can bring several frames or part of one, so buffered frames are used up
        // before the socket is read again.
        while (!reader.next(payload)) {
            const long n = platform::recv_bytes(s.get(), buf.data(), buf.size());
            if (n <= 0) {
                st.SkipWithError("stream ended");
                return;
            }
            reader.feed(buf.data(), static_cast<size_t>(n));
        }
        ++scans;
    }
    st.SetItemsProcessed(scans);
    sim.stop();
}
// Time spent waiting on the socket is not CPU time of this thread, so the rate is taken from the
// wall clock.
BENCHMARK(BM_FastStreamTcp)->UseRealTime();

BENCHMARK_MAIN();
