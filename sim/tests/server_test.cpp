// The device's register file, its unlock-then-write rule, and the server over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "nerio2_sim/device.h"
#include "nerio2_sim/recording.h"
#include "nerio2_sim/simulator.h"
#include "nerio2_sim/wire.h"
#include "platform/net.h"

using namespace nerio2sim;
using Clock = std::chrono::steady_clock;

namespace {

// Takes ints because a braced list of char would refuse values such as 0xEB as narrowing where
// char is signed. The cast keeps the low eight bits, so each entry stays within 0 to 0xFF.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

std::string read_req(uint8_t code) {
    return bytes({0xEB, 0x90, 0xB0, code});
}

// Eight bytes: the four-byte command head with 0xA0 in place of the read's 0xB0, then the 32-bit
// value. A device answer to a write has the same shape, which lets the tests below compare whole
// payloads.
std::string write_req(uint8_t code, uint32_t v) {
    std::string s = bytes({0xEB, 0x90, 0xA0, code});
    wire::put_u32(s, v);
    return s;
}

// A loopback TCP client that splits what it receives into frames.
class Client {
  public:
    explicit Client(uint16_t port) : reader_(1 << 20) {
        sock_.reset(platform::tcp_socket());
        connected_ = platform::connect_start(sock_.get(), {platform::LOOPBACK_IP, port});
    }
    bool connected() const { return connected_; }
    // The assertion sits in a void helper, so a failed send marks the test as failed but returns
    // from this function alone; the calling test runs on.
    void send(const std::string& msg) {
        const std::string f = wire::frame(msg);
        ASSERT_TRUE(platform::send_all(sock_.get(), f.data(), f.size()));
    }
    // Next frame payload, or false after `ms` or when the peer closed.
    bool next(std::string& payload, int ms = 2000) {
        // The deadline is fixed once, so a frame that arrives in many small pieces shares one
        // budget of `ms` instead of restarting the wait with each piece.
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (!reader_.next(payload)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0 || closed_) return false;
            if (platform::wait_readable(sock_.get(), static_cast<int>(left.count())) !=
                platform::WaitResult::ready) {
                return false;
            }
            char buf[65536];
            const long n = platform::recv_bytes(sock_.get(), buf, sizeof buf);
            // A receive error counts as a close, the same as an orderly end of stream. A timeout
            // returns false earlier and leaves closed_ untouched, so callers can tell the two
            // apart.
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            reader_.feed(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Next payload that is not a point cloud (a command response or a PTP report).
    bool next_non_scan(std::string& payload, int ms = 2000) {
        while (next(payload, ms)) {
            if (payload.compare(0, 4, bytes({0xEB, 0x90, 0xC0, 0x00})) != 0) return true;
        }
        return false;
    }
    // Drops whatever does not decode as a point cloud: command responses, PTP reports and clouds
    // with an impossible angle range. As in next_non_scan, the time limit starts again with each
    // frame.
    bool next_scan(wire::DecodedScan& scan, int ms = 2000) {
        std::string p;
        while (next(p, ms)) {
            if (wire::decode_point_cloud(reinterpret_cast<const unsigned char*>(p.data()), p.size(),
                                         scan)) {
                return true;
            }
        }
        return false;
    }
    // Turns true once next() has run into the end of the stream, so a test has to read until a
    // call fails before asking.
    bool closed() const { return closed_; }
    size_t discarded() const { return reader_.discarded(); }

  private:
    platform::Socket sock_;
    // Holds the incomplete tail of a frame between calls; a fresh reader per call would lose the
    // bytes already received.
    wire::FrameReader reader_;
    bool connected_ = false;
    bool closed_ = false;
};

// The two writes must stay adjacent, since an unlock is good for a single write. Does not wait for
// answers: with answer_writes on, two responses are left for the caller to read.
void enable(Client& c, uint32_t key = DEFAULT_UNLOCK_KEY) {
    c.send(write_req(CMD_UNLOCK, key));
    c.send(write_req(CMD_ENABLE_DATA, 1));
}

// For tests that care about content and order rather than pace. Those that measure time between
// scans set hz instead.
Options fast_options() {
    Options o;
    o.fast = true;
    return o;
}

}  // namespace

TEST(SimDevice, CommandTableAndRegisters) {
    const auto& t = command_table();
    ASSERT_EQ(t.size(), 39u);
    std::set<uint8_t> codes;
    for (const auto& c : t) codes.insert(c.code);
    // The set drops duplicates, so 39 entries here as well as in the table means no code is listed
    // twice.
    EXPECT_EQ(codes.size(), 39u);
    EXPECT_EQ(codes.count(0xAD), 0u);
    EXPECT_EQ(find_command(CMD_MAC)->arg_len, 8);
    RegisterFile r;
    EXPECT_EQ(r.read(CMD_MAC).size(), 8u);
    EXPECT_EQ(r.value(0xA5), 0x0012ABCDu);
    EXPECT_EQ(r.read(0xA2), (std::vector<uint8_t>{2, 1, 0, 10}));
    // One register holds both ends of the range: the start angle in the upper 16 bits, the end
    // angle in the lower 16.
    EXPECT_EQ(r.value(CMD_ANGLE_RANGE), (9000u << 16) | 27000u);
    EXPECT_EQ(r.value(CMD_TEMPERATURE), 3850u);
    // A code absent from the table reads as an empty vector, not as zero bytes.
    EXPECT_TRUE(r.read(0xAD).empty());
}

TEST(SimDevice, WritesNeedTheUnlockRightBefore) {
    using V = WriteGate::Verdict;
    WriteGate g(DEFAULT_UNLOCK_KEY);
    EXPECT_EQ(g.on_write(CMD_ENABLE_DATA, 1), V::locked);
    // A wrong key gets its own verdict and leaves the gate shut, which the next line confirms by
    // being refused again.
    EXPECT_EQ(g.on_write(CMD_UNLOCK, 0x12345678), V::bad_key);
    EXPECT_EQ(g.on_write(CMD_ENABLE_DATA, 1), V::locked);
    EXPECT_EQ(g.on_write(CMD_UNLOCK, DEFAULT_UNLOCK_KEY), V::unlocked);
    EXPECT_EQ(g.on_write(CMD_ENABLE_DATA, 1), V::accepted);
    EXPECT_EQ(g.on_write(CMD_ENABLE_DATA, 0), V::locked);  // one unlock, one write
}

TEST(SimServer, AnswersReadsAndStreamsOnlyAfterAnUnlockedEnable) {
    Options o;
    // Sets the scan period to 10 ms, the figure the time stamp check below relies on.
    o.hz = 100;
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    Client c(sim.port());
    ASSERT_TRUE(c.connected());

    c.send(read_req(0xA5));
    std::string p;
    ASSERT_TRUE(c.next(p));
    EXPECT_EQ(p, bytes({0xEB, 0x90, 0xB0, 0xA5, 0x00, 0x12, 0xAB, 0xCD}));
    c.send(read_req(CMD_MAC));
    ASSERT_TRUE(c.next(p));
    // Four bytes of command head and the eight bytes of the MAC register, where other registers
    // answer with four.
    EXPECT_EQ(p.size(), 12u);
    EXPECT_EQ(p.compare(0, 4, bytes({0xEB, 0x90, 0xB0, 0xE0})), 0);

    c.send(write_req(CMD_ENABLE_DATA, 1));  // no unlock first: ignored
    // Silence for 300 ms shows two things: no scan was started, and with answer_writes left at its
    // default the refused write gets no response either.
    EXPECT_FALSE(c.next(p, 300));
    EXPECT_EQ(sim.scans_sent(), 0u);

    enable(c);
    wire::DecodedScan first, second;
    ASSERT_TRUE(c.next_scan(first));
    ASSERT_TRUE(c.next_scan(second));
    EXPECT_EQ(second.packet_id, first.packet_id + 1);
    EXPECT_EQ(second.time_stamp - first.time_stamp, 10u);  // 100 Hz
    // The default range divided by the resolution: (27000 - 9000) / 8 = 2250 points.
    ASSERT_EQ(first.distance.size(), 2250u);
    EXPECT_EQ(first.start_angle, 9000);
    EXPECT_EQ(first.end_angle, 27000);
    // Index 1125 is the middle of the scan, at angle 9000 + 8 * 1125 = 18000.
    EXPECT_EQ(first.distance[1125], 800);  // straight down onto the empty belt

    // Taken after two scans have arrived, so the enable has been handled and the log holds the two
    // reads, the refused enable, the unlock and the accepted enable. Refused writes are logged
    // too, with applied false.
    const auto cmds = sim.commands();
    ASSERT_EQ(cmds.size(), 5u);
    EXPECT_EQ(cmds[0].code, 0xA5);
    EXPECT_EQ(cmds[0].kind, CommandRecord::Kind::read);
    EXPECT_EQ(cmds[2].code, CMD_ENABLE_DATA);
    EXPECT_FALSE(cmds[2].applied);
    EXPECT_TRUE(cmds[3].applied);  // the unlock
    EXPECT_TRUE(cmds[4].applied);
    EXPECT_EQ(cmds[4].arg, 1u);
    EXPECT_TRUE(sim.streaming());

    const auto t0 = Clock::now();
    sim.stop();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
}

TEST(SimServer, GeometryWritesAndAnsweredWrites) {
    Options o = fast_options();
    o.answer_writes = true;
    o.data_type = 2;
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    Client c(sim.port());
    c.send(write_req(CMD_UNLOCK, DEFAULT_UNLOCK_KEY));
    // Each register write needs its own unlock before it, so two changes make four messages and,
    // with answer_writes on, four responses.
    c.send(write_req(CMD_ANGLE_RANGE, (4500u << 16) | 13500u));
    c.send(write_req(CMD_UNLOCK, DEFAULT_UNLOCK_KEY));
    c.send(write_req(CMD_ANGLE_RESOLUTION, 3));  // not a resolution the device offers
    std::string p;
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(c.next(p));
        EXPECT_EQ(static_cast<uint8_t>(p[2]), wire::KIND_WRITE);
    }
    // p still holds the last of the four responses. It reports 8, the resolution that stays in
    // force, and not the 3 that was asked for.
    EXPECT_EQ(p, bytes({0xEB, 0x90, 0xA0, 0xA8, 0, 0, 0, 8}));
    enable(c);
    // The first response belongs to the unlock and is overwritten by the second, for the enable.
    // Using next() here also demands that both answers come before the first scan.
    ASSERT_TRUE(c.next(p));
    ASSERT_TRUE(c.next(p));
    EXPECT_EQ(p, bytes({0xEB, 0x90, 0xA0, 0xA6, 0, 0, 0, 1}));
    wire::DecodedScan s;
    ASSERT_TRUE(c.next_scan(s));
    EXPECT_EQ(s.start_angle, 4500);
    EXPECT_EQ(s.end_angle, 13500);
    EXPECT_EQ(s.data_type, 2);
    // Half the default range at the same resolution: (13500 - 4500) / 8 = 1125 points.
    EXPECT_EQ(s.distance.size(), 1125u);
    EXPECT_EQ(sim.register_value(CMD_ANGLE_RESOLUTION), 8u);
}

TEST(SimServer, FastModeAndStopWhileTheClientIsNotReading) {
    Simulator sim(fast_options());
    ASSERT_TRUE(sim.start());
    Client c(sim.port());
    enable(c);
    wire::DecodedScan s;
    uint32_t last = 0;
    for (int k = 0; k < 500; ++k) {
        ASSERT_TRUE(c.next_scan(s));
        // The first id is taken as it comes; from the second scan on, each must follow its
        // predecessor, so a skipped scan fails here.
        if (k > 0) {
            EXPECT_EQ(s.packet_id, last + 1);
        }
        last = s.packet_id;
    }
    // The client stops reading: the device blocks in a send, and stop still returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = Clock::now();
    sim.stop();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
}

TEST(SimServer, CloseAfterScansAndReconnect) {
    Options o = fast_options();
    o.faults.close_after_scans = 3;
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    // The second round gets three scans again, so the limit counts per connection and the
    // simulator goes back to accepting clients after it has closed one.
    for (int round = 0; round < 2; ++round) {
        Client c(sim.port());
        enable(c);
        wire::DecodedScan s;
        int got = 0;
        while (c.next_scan(s)) ++got;
        EXPECT_EQ(got, 3);
        // The loop above would end on a timeout as well; this makes sure it was the device that
        // hung up.
        EXPECT_TRUE(c.closed());
    }
    EXPECT_EQ(sim.connections(), 2u);
}

TEST(SimServer, FrameFaults) {
    struct Case {
        const char* name;
        Faults f;
        int scans_of_ten;  // complete point clouds a head-searching reader decodes
    };
    std::vector<Case> cases;
    Faults f;
    f.max_piece = 3;
    cases.push_back({"pieces", f, 10});
    // Resetting f keeps the cases apart, so each runs with a single kind of fault.
    f = Faults{};
    f.garbage_bytes = 7;
    f.garbage_every = 2;
    cases.push_back({"garbage", f, 10});
    f = Faults{};
    // Every second frame ends wrongly and the reader throws it away, which leaves 5 of 10.
    f.bad_end_every = 2;
    cases.push_back({"bad end", f, 5});
    f = Faults{};
    // These frames are intact but their angles are not, so the point cloud decoder refuses 2 of 10
    // and 8 remain.
    f.bad_angles_every = 5;
    cases.push_back({"bad angles", f, 8});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = fast_options();
        o.faults = c.f;
        o.max_scans = 10;
        Simulator sim(o);
        ASSERT_TRUE(sim.start());
        Client cl(sim.port());
        enable(cl);
        wire::DecodedScan s;
        int got = 0;
        // Generous: sends of 1..3-byte pieces are slow under an emulated socket layer, and a
        // loaded machine stretches a gap between two scans far beyond the stream's pace.
        while (got < c.scans_of_ten && cl.next_scan(s, 30000)) ++got;
        while (cl.next_scan(s, 300)) ++got;
        // The second loop keeps reading past the expected number, so a damaged scan that decodes
        // after all would push the count too high.
        EXPECT_EQ(got, c.scans_of_ten);
        // Damaged scans count as sent, so the figure is 10 in each case whatever the client could
        // decode.
        EXPECT_EQ(sim.scans_sent(), 10u);
        if (c.f.garbage_bytes) {
            // Seven bytes before every second of ten scans is 7 * 5 = 35.
            EXPECT_GE(cl.discarded(), 35u);
        }
    }
}

TEST(SimServer, StallPausesTheStream) {
    Options o;
    o.hz = 100;
    o.faults.stall_after_scans = 2;
    o.faults.stall_ms = 400;
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    Client c(sim.port());
    enable(c);
    wire::DecodedScan a, b, d;
    ASSERT_TRUE(c.next_scan(a));
    ASSERT_TRUE(c.next_scan(b));
    const auto t0 = Clock::now();
    ASSERT_TRUE(c.next_scan(d, 3000));
    // The clock starts only once the last scan before the 400 ms pause is read.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(250));
    // Packet ids keep advancing while nothing is sent: 400 ms at 10 ms per scan is 40 ids.
    EXPECT_GE(d.packet_id - b.packet_id, 40u);  // the scans of the pause were never sent
}

TEST(SimServer, RefuseAndSilent) {
    Options o;
    o.faults.refuse = true;
    Simulator refusing(o);
    // Refusing clients is not a failed start: start() succeeds and port() still gives a port to
    // try.
    ASSERT_TRUE(refusing.start());
    platform::Socket s(platform::tcp_socket());
    // Non-blocking, so the attempt returns at once and the wait below is limited to 2 s. Both a
    // refusal and a timeout pass the check.
    platform::set_nonblocking(s.get(), true);
    if (!platform::connect_start(s.get(), {platform::LOOPBACK_IP, refusing.port()})) {
        EXPECT_NE(platform::wait_connected(s.get(), 2000), platform::WaitResult::ready);
    } else {
        ADD_FAILURE() << "connected to a refusing device";
    }

    Options q;
    q.faults.silent = true;
    Simulator silent(q);
    ASSERT_TRUE(silent.start());
    Client c(silent.port());
    ASSERT_TRUE(c.connected());
    c.send(read_req(0xA5));
    enable(c);
    std::string p;
    EXPECT_FALSE(c.next(p, 400));
    // The silent device still accepts the connection and logs the read, the unlock and the enable;
    // it just sends nothing back.
    EXPECT_EQ(silent.commands().size(), 3u);
    EXPECT_EQ(silent.scans_sent(), 0u);
}

TEST(SimServer, PtpStampsAndReports) {
    Options o = fast_options();
    o.ptp = true;
    // One report per millisecond, so that one turns up soon among the scans.
    o.ptp_report_ms = 1;
    o.max_scans = 50;
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    Client c(sim.port());
    enable(c);
    wire::DecodedScan s;
    ASSERT_TRUE(c.next_scan(s));
    EXPECT_TRUE(s.ptp);
    // Without PTP the stamp on the wire is 32 bits wide, so a non-zero upper half shows that the
    // long form was sent and decoded.
    EXPECT_GT(s.time_stamp >> 32, 0u);
    std::string p;
    // Writes go unanswered here, so the first frame that is not a scan must be a report. Any
    // report ahead of the first scan was already dropped by next_scan.
    ASSERT_TRUE(c.next_non_scan(p));
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(p.compare(0, 4, bytes({0xEB, 0x90, 0xE0, 0x00})), 0);
}

TEST(SimServer, MessageProtocolOverUdp) {
    platform::Socket me(platform::udp_socket());
    // Port 0 lets the system pick a free port.
    ASSERT_TRUE(platform::bind_socket(me.get(), {platform::LOOPBACK_IP, 0}));
    platform::Endpoint mine;
    ASSERT_TRUE(platform::local_endpoint(me.get(), mine));
    // recv_from would otherwise block forever on a missing datagram.
    platform::set_recv_timeout(me.get(), 2000);

    Options o;
    o.udp = true;
    Simulator sim(o);
    ASSERT_TRUE(sim.start());
    const platform::Endpoint dev{platform::LOOPBACK_IP, sim.port()};
    auto send = [&](const std::string& cmd) {
        const std::string d = wire::msg_command(cmd);
        ASSERT_EQ(platform::send_to(me.get(), d.data(), d.size(), dev),
                  static_cast<long>(d.size()));
    };
    std::vector<unsigned char> buf(65536);
    send(read_req(0xA5));
    long n = platform::recv_from(me.get(), buf.data(), buf.size(), nullptr);
    // 16 bytes of message header, the 8-byte response and 4 closing bytes that decode_msg leaves
    // out of body.
    ASSERT_EQ(n, 28);
    uint8_t type = 0;
    std::string_view body;
    ASSERT_TRUE(wire::decode_msg(buf.data(), static_cast<size_t>(n), type, body));
    EXPECT_EQ(type, wire::MSG_COMMAND);
    EXPECT_EQ(std::string(body), bytes({0xEB, 0x90, 0xB0, 0xA5, 0x00, 0x12, 0xAB, 0xCD}));

    send(write_req(CMD_UNLOCK, DEFAULT_UNLOCK_KEY));
    send(write_req(CMD_ENABLE_DATA, 1));
    // One whole scan: 2250 points in datagrams of at most 300.
    size_t points = 0;
    uint16_t scan = 0;
    // 2250 points at 300 each need 8 datagrams, the last with 150. Forty tries leave room to join
    // in the middle of a scan and skip to the next start.
    for (int k = 0; k < 40 && points < 2250; ++k) {
        n = platform::recv_from(me.get(), buf.data(), buf.size(), nullptr);
        ASSERT_GT(n, 48);
        ASSERT_TRUE(wire::decode_msg(buf.data(), static_cast<size_t>(n), type, body));
        ASSERT_EQ(type, wire::MSG_POINT_CLOUD);
        const auto* seg = reinterpret_cast<const unsigned char*>(body.data());
        const uint16_t serial = wire::get_u16(seg), index = wire::get_u16(seg + 2);
        if (points == 0 && index != 0) continue;  // wait for the start of a scan
        if (points == 0) scan = serial;
        ASSERT_EQ(serial, scan);
        EXPECT_EQ(wire::get_u16(seg + 4), 8);      // datagrams in the scan
        EXPECT_EQ(wire::get_u16(seg + 20), 2250);  // points in the scan
        // The index of the datagram's first point must equal the points counted so far, so a lost
        // or reordered datagram fails at once.
        EXPECT_EQ(wire::get_u16(seg + 24), points);
        const uint16_t here = wire::get_u16(seg + 22);
        // 16 bytes of message header, 32 of segment header and 4 per point.
        EXPECT_EQ(static_cast<size_t>(n), 48u + 4u * here);
        // Angle of the first point here: the second datagram starts at 9000 + 8 * 300 = 11400.
        EXPECT_EQ(wire::get_u16(seg + 28), 9000 + 8 * points);
        points += here;
    }
    EXPECT_EQ(points, 2250u);
    sim.stop();
}

TEST(SimServer, RejectsNonLoopbackAddresses) {
    Options o;
    o.bind_ip = "0.0.0.0";
    std::string err;
    EXPECT_FALSE(Simulator(o).start(&err));
    // The bind address is valid now, so the refusal that follows comes from the destination.
    o.bind_ip = "127.0.0.1";
    o.udp = true;
    o.dest = "10.1.2.3:2000";
    EXPECT_FALSE(Simulator(o).start(&err));
    platform::Endpoint e;
    EXPECT_TRUE(parse_loopback_endpoint("127.0.0.1:2369", e));
    EXPECT_EQ(e.port, 2369);
    EXPECT_FALSE(parse_loopback_endpoint("127.0.0.1:0", e));
}

// --record keeps exactly what the client received: replayed, the frames are the same bytes.
TEST(SimServer, RecordingOfASessionReplaysTheSameFrames) {
    const std::string path =
        (std::filesystem::temp_directory_path() / "nerio2_sim_record_test.n2rec").string();
    Options o = fast_options();
    o.record = path;
    o.max_scans = 20;
    std::vector<std::string> received;
    {
        // The inner block stops and destroys the simulator before the recording is opened for
        // reading.
        Simulator sim(o);
        ASSERT_TRUE(sim.start());
        Client c(sim.port());
        ASSERT_TRUE(c.connected());
        c.send(read_req(0xA5));  // an answered command: recorded, left out of a replay
        enable(c);
        std::string payload;
        // next() strips the frame head and end, so each cloud is framed again below to compare
        // with the recorded bytes. The answer to the read is skipped and does not count towards
        // the 20.
        while (received.size() < 20 && c.next(payload)) {
            if (payload.compare(0, 4, bytes({0xEB, 0x90, 0xC0, 0x00})) == 0)
                received.push_back(wire::frame(payload));
        }
        sim.stop();
    }
    ASSERT_EQ(received.size(), 20u);
    Recording rec;
    std::string err;
    ASSERT_TRUE(read_recording(path, rec, &err)) << err;
    EXPECT_FALSE(rec.udp);
    EXPECT_FALSE(rec.truncated);
    const auto items = replay_items(rec);
    ASSERT_EQ(items.size(), received.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].bytes, received[i]) << i;
        if (i > 0) {
            // Equal times are allowed, since fast mode can send scans close together.
            EXPECT_GE(items[i].t_us, items[i - 1].t_us);
        }
    }
    std::filesystem::remove(path);
}
