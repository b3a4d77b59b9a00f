// The driver under a faulty byte stream: a damaged frame is dropped and counted, the parser picks
// up again at the next frame head, so at most the damaged frame is lost, and every scan that gets
// through is intact.
//
// Two kinds of peer: a hand-driven loopback device that sends exact byte sequences with pauses
// between them (so that each burst is one read of the driver), and the in-process simulator with
// its fault options streaming in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nerio2_driver.h"
#include "nerio2_sim/scene.h"
#include "nerio2_sim/simulator.h"
#include "nerio2_sim/wire.h"
#include "platform/net.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace wire = nerio2sim::wire;

namespace {

constexpr uint16_t START = 9000, RES = 8;
constexpr size_t POINTS = 2250;

// Distances and intensities that depend on the packet id and the beam, so that a shifted or
// mixed-up record shows.
uint16_t dist_of(uint32_t id, size_t k) {
    return static_cast<uint16_t>(300 + (id * 37 + k) % 4000);
}
uint16_t inten_of(uint32_t id, size_t k) {
    return static_cast<uint16_t>((id * 11 + k * 3) % 2000);
}

std::string scan_payload(uint32_t id, size_t points = POINTS) {
    std::vector<uint16_t> d(points), in(points);
    for (size_t k = 0; k < points; ++k) {
        d[k] = dist_of(id, k);
        in[k] = inten_of(id, k);
    }
    wire::ScanPacket p;
    p.packet_id = id;
    p.resolution = RES;
    p.start_angle = START;
    p.end_angle = static_cast<uint16_t>(START + points * RES);
    p.time_stamp = 1000 + id;
    p.distance = d.data();
    p.intensity = in.data();
    p.count = points;
    return wire::point_cloud_payload(p);
}
std::string scan_frame(uint32_t id) {
    return wire::frame(scan_payload(id));
}

void put_be16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

// What the hand-driven device sent for packet `id`, checked point by point.
::testing::AssertionResult intact(const nerio2::nerio_point_cloud_scan_t& s) {
    if (s.data.size() != POINTS)
        return ::testing::AssertionFailure()
               << "packet " << s.packet_id << ": " << s.data.size() << " points";
    for (size_t k = 0; k < POINTS; ++k) {
        const auto& p = s.data[k];
        if (p.angle != START + k * RES || p.distance != dist_of(s.packet_id, k) ||
            p.intensity != inten_of(s.packet_id, k))
            return ::testing::AssertionFailure() << "packet " << s.packet_id << " point " << k;
    }
    if (s.time_stamp != 1000 + s.packet_id)
        return ::testing::AssertionFailure() << "packet " << s.packet_id << " time stamp";
    return ::testing::AssertionSuccess();
}

// A loopback peer the driver connects to; the test decides every byte and every pause.
class RawDevice {
  public:
    RawDevice() : listen_(platform::tcp_socket()) {
        platform::bind_socket(listen_.get(), {platform::LOOPBACK_IP, 0});
        platform::listen_socket(listen_.get(), 1);
        platform::Endpoint ep;
        platform::local_endpoint(listen_.get(), ep);
        port_ = ep.port;
    }
    uint16_t port() const { return port_; }
    bool accept() {
        if (platform::wait_readable(listen_.get(), 3000) != platform::WaitResult::ready)
            return false;
        peer_.reset(platform::accept_socket(listen_.get(), nullptr));
        if (!peer_.valid()) return false;
        platform::set_tcp_nodelay(peer_.get());
        return true;
    }
    // One burst, then a pause long enough for the driver to take it in as one read.
    void burst(const std::string& bytes) {
        platform::send_all(peer_.get(), bytes.data(), bytes.size());
        std::this_thread::sleep_for(60ms);
    }
    void close() { peer_.reset(); }
    void bytewise(const std::string& bytes) {
        for (char c : bytes) platform::send_all(peer_.get(), &c, 1);
        std::this_thread::sleep_for(60ms);
    }

  private:
    platform::Socket listen_, peer_;
    uint16_t port_ = 0;
};

// Every scan queued so far (waiting a little for the last one).
std::vector<nerio2::nerio_point_cloud_scan_t> drain(nerio2::nerio2_driver& d) {
    std::vector<nerio2::nerio_point_cloud_scan_t> got;
    nerio2::nerio_point_cloud_scan_t s;
    while (got.size() < 5000 && d.recv_point_cloud(s, 300)) got.push_back(s);
    return got;
}

std::vector<uint32_t> ids(const std::vector<nerio2::nerio_point_cloud_scan_t>& scans) {
    std::vector<uint32_t> v;
    for (const auto& s : scans) v.push_back(s.packet_id);
    return v;
}

using Bursts = std::vector<std::string>;

struct RawCase {
    const char* name;
    Bursts (*make)();
    std::vector<uint32_t> expected;  // packet ids that get through, in order
};

std::string garbage(size_t n) {
    std::string g;
    for (size_t i = 0; i < n; ++i) g.push_back(static_cast<char>((i * 73 + 5) % 0xFE));
    return g;
}

const RawCase RAW_CASES[] = {
    {"GarbageBeforeAFrameIsSkipped",
     [] {
         return Bursts{scan_frame(1), garbage(37) + scan_frame(2), scan_frame(3), scan_frame(4)};
     },
     {1, 2, 3, 4}},
    {"GarbageAloneInARead",
     [] {
         return Bursts{scan_frame(1), garbage(500), scan_frame(2)};
     },
     {1, 2}},
    {"TruncatedFrameCostsOnlyItself",
     // The cut frame waits for its rest; the complete frame behind it shows it was cut off.
     [] {
         std::string f = scan_frame(2);
         return Bursts{scan_frame(1), f.substr(0, f.size() / 2), scan_frame(3), scan_frame(4)};
     },
     {1, 3, 4}},
    {"HeaderCutShortCostsOnlyItself",
     // 14 header bytes: the length field then reads 00 00 FF 54, a plausible 65364 bytes.
     [] {
         return Bursts{scan_frame(1), scan_frame(2).substr(0, 14) + scan_frame(3), scan_frame(4)};
     },
     {1, 3, 4}},
    {"WrongEndMark",
     [] {
         std::string bad = scan_frame(2);
         bad[bad.size() - 1] = 0x00;
         return Bursts{scan_frame(1), bad, scan_frame(3)};
     },
     {1, 3}},
    {"WrongEndMarkSparesTheFramesBehindItInTheSameRead",
     [] {
         std::string bad = scan_frame(2);
         bad[bad.size() - 2] = 0x7F;
         return Bursts{scan_frame(1), bad + scan_frame(3), scan_frame(4)};
     },
     {1, 3, 4}},
    {"HugeDataLenIsSkipped",
     // 16 header bytes claiming 0xFFFFFFF0 payload bytes, more than any frame may have.
     [] {
         const std::string huge = wire::frame_with(scan_payload(2), 0xFFFFFFF0u, wire::FRAME_END);
         Bursts b{scan_frame(1), huge};
         for (uint32_t id = 3; id <= 12; ++id) b.push_back(scan_frame(id));
         return b;
     },
     {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    {"StartAngleNotBelowEndAngleIsDroppedAlone",
     [] {
         std::string eq = scan_payload(2), rev = scan_payload(3);
         put_be16(eq, 16, 9000);
         put_be16(eq, 18, 9000);
         put_be16(rev, 16, 27000);
         put_be16(rev, 18, 9000);
         return Bursts{scan_frame(1) + wire::frame(eq) + wire::frame(rev) + scan_frame(4)};
     },
     {1, 4}},
    {"ZeroResolutionIsDropped",
     [] {
         std::string z = scan_payload(2);
         put_be16(z, 14, 0);
         return Bursts{scan_frame(1) + wire::frame(z) + scan_frame(3)};
     },
     {1, 3}},
    {"PayloadTooShortForItsAnglesIsDropped",
     // A well-framed payload cut after 100 points although its angles promise 2250.
     [] {
         std::string p = scan_payload(2);
         std::string cut = p.substr(0, 20 + 4 * 100) + p.substr(p.size() - 8);
         std::string tiny = p.substr(0, 23);
         return Bursts{scan_frame(1) + wire::frame(cut) + wire::frame(tiny) + scan_frame(3)};
     },
     {1, 3}},
    {"UnknownTagAndEmptyPayloadAreSkipped",
     [] {
         std::string other = scan_payload(2);
         other[2] = static_cast<char>(0xD0);
         return Bursts{scan_frame(1) + wire::frame(other) + wire::frame("") + scan_frame(3)};
     },
     {1, 3}},
};

class RawFaults : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawFaults, LosesOnlyTheDamagedFrames) {
    const RawCase& c = GetParam();
    RawDevice dev;
    nerio2::nerio2_driver d;
    d.set_conn_protocol(nerio2::TCP);
    ASSERT_TRUE(d.nerio2_open("127.0.0.1", dev.port(), 3000));
    ASSERT_TRUE(dev.accept());
    for (const auto& b : c.make()) dev.burst(b);
    // A clean frame afterwards always gets through: the stream is usable again.
    dev.burst(scan_frame(100));
    auto got = drain(d);
    std::vector<uint32_t> want = c.expected;
    want.push_back(100);
    EXPECT_EQ(ids(got), want);
    for (const auto& s : got) EXPECT_TRUE(intact(s));
    EXPECT_TRUE(d.nerio2_is_open());
    d.nerio2_close();
}

INSTANTIATE_TEST_SUITE_P(Frames, RawFaults, ::testing::ValuesIn(RAW_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RawStream, OneBytePiecesAreReassembled) {
    RawDevice dev;
    nerio2::nerio2_driver d;
    d.set_conn_protocol(nerio2::TCP);
    ASSERT_TRUE(d.nerio2_open("127.0.0.1", dev.port(), 3000));
    ASSERT_TRUE(dev.accept());
    dev.bytewise(scan_frame(1) + scan_frame(2));
    dev.bytewise(scan_frame(3));
    auto got = drain(d);
    EXPECT_EQ(ids(got), (std::vector<uint32_t>{1, 2, 3}));
    for (const auto& s : got) EXPECT_TRUE(intact(s));
}

TEST(RawStream, PeerClosingMidFrameEndsTheConnectionCleanly) {
    RawDevice dev;
    nerio2::nerio2_driver d;
    d.set_conn_protocol(nerio2::TCP);
    ASSERT_TRUE(d.nerio2_open("127.0.0.1", dev.port(), 3000));
    ASSERT_TRUE(dev.accept());
    std::string f = scan_frame(2);
    dev.burst(scan_frame(1) + f.substr(0, 5000));
    dev.close();  // the peer goes away in the middle of frame 2
    const auto t0 = Clock::now();
    while (d.nerio2_is_open() && Clock::now() - t0 < 5s) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(d.nerio2_is_open());
    EXPECT_EQ(ids(drain(d)), (std::vector<uint32_t>{1}));
    nerio2::nerio_point_cloud_scan_t s;
    const auto t1 = Clock::now();
    EXPECT_FALSE(d.recv_point_cloud(s, 200));
    EXPECT_GE(Clock::now() - t1, 190ms);
}

// ---- the simulator's fault options, streamed in real time -------------------------------------

struct SimCase {
    const char* name;
    nerio2sim::Faults faults;
    uint32_t damaged_every;  // every K-th packet of the connection is lost to damage (0: none)
    double hz;
    int wanted;  // packets the simulator must have sent
    // One-byte sends are slow on an emulated socket layer: about 2 s a scan under Wine, and
    // 20 s on a loaded machine. The loop ends as soon as the packets wanted are sent.
    std::chrono::seconds limit;
};

using Faults = nerio2sim::Faults;
Faults faults_with(void (*set)(Faults&)) {
    Faults f;
    set(f);
    return f;
}

const SimCase SIM_CASES[] = {
    // Garbage before a frame is skipped; the frame itself is intact.
    {"Garbage", faults_with([](Faults& f) {
         f.garbage_bytes = 64;
         f.garbage_every = 4;
     }),
     0, 25, 40, 8s},
    {"BadEnd", faults_with([](Faults& f) { f.bad_end_every = 3; }), 3, 25, 40, 8s},
    {"BadEndInPieces", faults_with([](Faults& f) {
         f.bad_end_every = 3;
         f.max_piece = 1500;
     }),
     3, 25, 40, 20s},
    {"HugeLen", faults_with([](Faults& f) { f.huge_len_every = 15; }), 15, 25, 60, 8s},
    {"CutHeader", faults_with([](Faults& f) { f.cut_head_every = 4; }), 4, 25, 40, 8s},
    {"BadAngles", faults_with([](Faults& f) { f.bad_angles_every = 2; }), 2, 25, 40, 8s},
    {"OneBytePieces", faults_with([](Faults& f) { f.max_piece = 1; }), 0, 10, 3, 150s},
};

class SimFaults : public ::testing::TestWithParam<SimCase> {};

TEST_P(SimFaults, OnlyTheDamagedScansAreLostAndTheRestArriveIntact) {
    const SimCase& c = GetParam();
    nerio2sim::Options o;
    o.scene = *nerio2sim::preset("empty");
    o.hz = c.hz;
    o.autostart = true;
    o.faults = c.faults;
    nerio2sim::Simulator sim(o);
    std::string err;
    ASSERT_TRUE(sim.start(&err)) << err;

    // The floor seen by every beam, as the simulator casts it.
    nerio2sim::ScanEngine engine(o.scene, o.geometry, 1);
    std::vector<uint16_t> floor_d, floor_i;
    engine.cast(0, floor_d, floor_i);
    ASSERT_EQ(floor_d.size(), POINTS);

    nerio2::nerio2_driver d;
    d.set_conn_protocol(nerio2::TCP);
    ASSERT_TRUE(d.nerio2_open("127.0.0.1", sim.port(), 3000));
    const int wanted = c.wanted;
    std::vector<nerio2::nerio_point_cloud_scan_t> got;
    const auto end = Clock::now() + c.limit;
    nerio2::nerio_point_cloud_scan_t s;
    while (Clock::now() < end && sim.scans_sent() < static_cast<uint64_t>(wanted)) {
        if (d.recv_point_cloud(s, 100)) got.push_back(s);
    }
    sim.stop();  // what is still on the way stays in the driver's queue
    const uint64_t sent = sim.scans_sent();
    while (got.size() < 5000 && d.recv_point_cloud(s, 300)) got.push_back(s);
    d.nerio2_close();
    ASSERT_GE(sent, static_cast<uint64_t>(wanted)) << "the simulator fell behind";

    std::set<uint32_t> seen;
    uint32_t last = 0;
    bool first = true;
    for (const auto& sc : got) {
        ASSERT_EQ(sc.data.size(), POINTS) << "packet " << sc.packet_id;
        for (size_t k = 0; k < POINTS; ++k) {
            ASSERT_EQ(sc.data[k].angle, START + k * RES) << sc.packet_id;
            ASSERT_EQ(sc.data[k].distance, floor_d[k]) << sc.packet_id << " " << k;
            ASSERT_EQ(sc.data[k].intensity, floor_i[k]) << sc.packet_id << " " << k;
        }
        EXPECT_TRUE(first || sc.packet_id > last) << "out of order: " << sc.packet_id;
        first = false;
        last = sc.packet_id;
        seen.insert(sc.packet_id);
    }
    // Packet ids count the connection's packets from 0, so packet k of the connection is id
    // k - 1; it is damaged for every multiple k of K. Every other packet arrives.
    std::set<uint32_t> want;
    uint64_t damaged = 0;
    for (uint32_t k = 1; k <= sent; ++k) {
        if (c.damaged_every && k % c.damaged_every == 0) {
            ++damaged;
        } else {
            want.insert(k - 1);
        }
    }
    EXPECT_EQ(seen, want);
    // And the driver counted what it gave up: each damaged packet once (a cut-off header that was
    // the last thing sent is never proven cut off).
    const uint64_t discarded = d.get_counters().packets_discarded();
    EXPECT_LE(discarded, damaged);
    EXPECT_GE(discarded + 1, damaged);
    EXPECT_EQ(d.get_counters().scans_received, seen.size());
}

INSTANTIATE_TEST_SUITE_P(Stream, SimFaults, ::testing::ValuesIn(SIM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
