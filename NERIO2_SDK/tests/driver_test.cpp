/*
 * Runs the driver end to end over loopback sockets: a pretend device sends the bytes, and the
 * tests check what the driver's calls return and which command payloads reach the device. On TCP,
 * a background thread in the device accepts one client, records payloads and replies to reads from
 * a table, while the test thread pushes scan frames over the same connection. The fixture opens
 * the driver and waits for the accept before a test body runs, because a push needs an accepted
 * client. The UDP test plays the device with its own socket and hand-built datagrams.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "nerio2_driver.h"
#include "nerio2_test_util.h"
#include "platform/net.h"

using namespace nerio2;
using namespace nerio2_test;
using namespace std::chrono;

namespace {

const char* const LOOPBACK = "127.0.0.1";

// Builds only the payload: four lead bytes with the command code last, then the arguments. The
// header and end mark are added by frame() when run() sends it.
Bytes response(uint8_t code, const Bytes& args) {
    Bytes r = {0xEB, 0x90, 0xB0, code};
    append(r, args);
    return r;
}

// A pretend lidar on loopback TCP: answers read requests from a table, records every
// command payload it receives and can push frames to the driver.
class TcpDevice {
  public:
    // Binding to port 0 lets the system pick a free port, which is read back into port, so tests
    // need no fixed number. The socket already listens when the thread starts, so a driver can
    // connect as soon as the constructor returns.
    TcpDevice() {
        platform::set_reuse_addr(listener_.get());
        platform::bind_socket(listener_.get(), {platform::LOOPBACK_IP, 0});
        platform::listen_socket(listener_.get(), 4);
        platform::Endpoint ep;
        platform::local_endpoint(listener_.get(), ep);
        port = ep.port;
        thread_ = std::thread([this] { run(); });
    }
    // The join must come before the members go away, since run() uses them and destroying a
    // joinable std::thread ends the program. run() waits at most 20 ms at a time for data, so it
    // soon notices the flag.
    ~TcpDevice() {
        stop_ = true;
        thread_.join();
    }
    // Stores the reply under its command code and replaces an earlier one, so a test can change
    // the reply between two reads.
    void answer(uint8_t code, const Bytes& args) {
        std::lock_guard<std::mutex> lock(m_);
        answers_[code] = response(code, args);
    }
    // Returns false until run() has stored an accepted client. It holds the same lock as the
    // replies in run(), so a pushed frame and a reply cannot mix their bytes on the stream.
    bool push(const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(m_);
        return client_.valid() && platform::send_all(client_.get(), bytes.data(), bytes.size());
    }
    std::vector<Bytes> received() {
        std::lock_guard<std::mutex> lock(m_);
        return received_;
    }
    // The driver's connect can succeed from the listen queue before run() accepts it, and a push
    // in that gap would fail. Polls for about 2.5 s (500 times 5 ms) and releases the lock before
    // each sleep so that run() can store the client.
    bool wait_connected() {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_);
                if (client_.valid()) return true;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        return false;
    }
    uint16_t port = 0;

  private:
    void run() {
        // Polls, so the destructor can stop it on any socket layer.
        platform::socket_t c = platform::INVALID_SOCK;
        while (!stop_ && c == platform::INVALID_SOCK) {
            if (platform::wait_readable(listener_.get(), 20) == platform::WaitResult::ready) {
                c = platform::accept_socket(listener_.get(), nullptr);
            }
        }
        // Stopped before a client came, so there is nothing to serve.
        if (c == platform::INVALID_SOCK) return;
        {
            // client_ keeps the handle for push(), while this thread goes on using the plain copy
            // c. client_ is not reset again while the thread runs.
            std::lock_guard<std::mutex> lock(m_);
            client_.reset(c);
        }
        Bytes buf;
        uint8_t chunk[4096];
        while (!stop_) {
            const platform::WaitResult w = platform::wait_readable(c, 20);
            if (w == platform::WaitResult::timeout) continue;
            if (w == platform::WaitResult::error) break;
            const long n = platform::recv_bytes(c, chunk, sizeof chunk);
            // Zero means the driver closed the connection and a negative count means an error;
            // both end the thread's work.
            if (n <= 0) break;
            buf.insert(buf.end(), chunk, chunk + n);
            // Frames: 16-byte header with the length at 12..15, payload, 4-byte end mark.
            while (buf.size() >= 20) {
                // The length is big-endian and counts the payload alone. Bytes 00 00 00 08 give 8,
                // so that frame takes 16 + 8 + 4 = 28 bytes of the stream.
                const uint32_t len = (uint32_t{buf[12]} << 24) | (uint32_t{buf[13]} << 16) |
                                     (uint32_t{buf[14]} << 8) | buf[15];
                // TCP may split a frame over several reads; an incomplete one stays in buf until
                // the rest arrives.
                if (buf.size() < len + 20) break;
                Bytes payload(buf.begin() + 16, buf.begin() + 16 + len);
                buf.erase(buf.begin(), buf.begin() + 20 + len);
                std::lock_guard<std::mutex> lock(m_);
                received_.push_back(payload);
                // A read request is exactly four bytes with 0xB0 third and the code fourth. Longer
                // payloads, such as the eight-byte writes, are recorded but get no reply. A code
                // without a table entry gets none either, which is how a test provokes a command
                // time-out.
                if (payload.size() == 4 && payload[2] == 0xB0) {
                    auto it = answers_.find(payload[3]);
                    if (it != answers_.end()) {
                        const Bytes f = frame(it->second);
                        platform::send_all(c, f.data(), f.size());
                    }
                }
            }
        }
    }

    platform::Socket listener_{platform::tcp_socket()};
    std::atomic<bool> stop_{false};
    // Guards client_, answers_ and received_, which the test thread and run() share.
    std::mutex m_;
    platform::Socket client_;
    std::map<uint8_t, Bytes> answers_;
    std::vector<Bytes> received_;
    // Started in the constructor body, when the members that run() uses already exist.
    std::thread thread_;
};

// The device is declared before the driver, so the driver is destroyed first, while its peer is
// still running.
struct DriverTcpTest : ::testing::Test {
    TcpDevice device;
    nerio2_driver drv;
    // A failed ASSERT here makes gtest skip the test body, so tests can rely on an open driver and
    // an accepted connection.
    void SetUp() override {
        drv.set_conn_protocol(TCP);
        ASSERT_TRUE(drv.nerio2_open(LOOPBACK, device.port, 3000));
        ASSERT_TRUE(device.wait_connected());
    }
    // Payloads the device received, skipping the first `skip`.
    std::vector<Bytes> commands_after(size_t skip) {
        const auto all = device.received();
        return {all.begin() + static_cast<long>(std::min(skip, all.size())), all.end()};
    }
    // Commands arrive on the device's thread, so this polls for up to about 2 s. After that it
    // returns what has come so far, and the caller's size check shows the real count.
    std::vector<Bytes> wait_commands(size_t n) {
        for (int i = 0; i < 400; ++i) {
            auto all = device.received();
            if (all.size() >= n) return all;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return device.received();
    }
};

// Each point is an {intensity, distance} pair, and angles are in hundredths of a degree. The end
// angle lies one step past the last point: three points from 9000 in steps of 8 end at 9024. The
// time stamp is 1000 + id, so a test can tell from it which scan it pulled.
Bytes scan_frame(uint32_t id, std::vector<std::pair<uint16_t, uint16_t>> points,
                 uint16_t start = 9000, uint16_t res = 8) {
    CloudFields s;
    s.packet_id = id;
    s.start = start;
    s.res = res;
    s.end = static_cast<uint16_t>(start + res * points.size());
    s.delay = 3;
    s.ts_low = 1000 + id;
    std::vector<uint16_t> rec;
    for (auto [i, d] : points) {
        rec.push_back(i);
        rec.push_back(d);
    }
    return frame(cloud_payload(s, rec));
}

}  // namespace

TEST(DriverUnopened, PullsAndCommandsFail) {
    nerio2_driver drv;
    nerio_packet_info_scan_t info;
    const auto t0 = steady_clock::now();
    EXPECT_FALSE(drv.get_scanned_data(info, 50));
    // Even without a connection the pull waits out its full time-out before it fails.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(50));
    std::string sn = "keep";
    EXPECT_FALSE(drv.get_device_sn(sn));
    // A failed read must leave the caller's string as it was.
    EXPECT_EQ(sn, "keep");
    EXPECT_FALSE(drv.enable_data(true));
    EXPECT_FALSE(drv.nerio2_is_open());
    std::string ver;
    EXPECT_TRUE(drv.get_sdk_ver(ver));
    EXPECT_EQ(ver, "2.1.2");
    EXPECT_EQ(drv.get_error_code(), 0);
    EXPECT_FALSE(drv.set_os_restart());
    EXPECT_TRUE(drv.nerio2_close());
}

TEST(DriverUnopened, UnknownProtocolRefusesOpen) {
    // The device is listening, so a refusal can only come from the protocol value.
    TcpDevice device;
    nerio2_driver drv;
    drv.set_conn_protocol(static_cast<NERIO2_PROTO_TYPE>(7));
    EXPECT_FALSE(drv.nerio2_open(LOOPBACK, device.port, 3000));
    EXPECT_FALSE(drv.nerio2_is_open());
}

TEST(DriverUnopened, FailedOpenLeavesDriverClosed) {
    uint16_t port;
    {
        // This socket is bound to learn a port number but never listens and is gone before the
        // open, so the connection attempt finds no listener.
        platform::Socket s(platform::tcp_socket());
        platform::bind_socket(s.get(), {platform::LOOPBACK_IP, 0});
        platform::Endpoint ep;
        platform::local_endpoint(s.get(), ep);
        port = ep.port;
    }
    nerio2_driver drv;
    EXPECT_FALSE(drv.nerio2_open(LOOPBACK, port, 1000));
    EXPECT_FALSE(drv.nerio2_is_open());
    nerio_packet_info_scan_t info;
    EXPECT_FALSE(drv.get_scanned_data(info, 20));
}

TEST_F(DriverTcpTest, ScansArriveFilteredAndInOrder) {
    // Level 2 removes returns nearer than 500 with an intensity below 13, which hits only the
    // point {12, 499}. The other two filters are set to 0 so that they cannot change the remaining
    // distances.
    ASSERT_TRUE(drv.enable_front_filter(2));
    ASSERT_TRUE(drv.enable_tail_filter(0));
    ASSERT_TRUE(drv.enable_far_hr_filter(0));
    ASSERT_TRUE(device.push(scan_frame(1, {{100, 3000}, {12, 499}, {100, 3000}})));
    ASSERT_TRUE(device.push(scan_frame(2, {{100, 2000}})));
    nerio_packet_info_scan_t info;
    ASSERT_TRUE(drv.get_scanned_data(info, 2000));
    // A removed point keeps its place and angle with distance 0, so the scan still has three
    // points.
    ASSERT_EQ(info.vec_buff.size(), 3u);
    EXPECT_EQ(info.time_stamp, 1001u);
    EXPECT_EQ(info.time_delay, 3u);
    EXPECT_EQ(info.vec_buff[0].angle, 9000);
    EXPECT_EQ(info.vec_buff[1].angle, 9008);
    EXPECT_EQ(info.vec_buff[1].distance, 0);  // weak near return removed
    EXPECT_EQ(info.vec_buff[2].distance, 3000);
    nerio_point_cloud_scan_t scan;
    // Both pull calls take from the same queue, so this one gets the second scan.
    ASSERT_TRUE(drv.recv_point_cloud(scan, 2000));
    EXPECT_EQ(scan.packet_id, 2u);
}

TEST_F(DriverTcpTest, CartesianPulls) {
    // The four scans are used up in order: one by the array pull, one by the vector pull and two
    // by the info pulls. With a step of 4500 the points lie at 90 and 135 degrees.
    for (uint32_t id = 1; id <= 4; ++id) {
        ASSERT_TRUE(device.push(scan_frame(id, {{5, 1000}, {6, 2000}}, 9000, 4500)));
    }
    nerio_response_pcd_t buf[1];
    uint16_t count = 1;  // capacity
    ASSERT_TRUE(drv.get_scanned_data(buf, count, 2000));
    // count goes in as the capacity and comes back as the number of points written. The scan's
    // second point does not fit and is not kept for later: the next pull returns scan 2.
    EXPECT_EQ(count, 1);
    // The cosine of 90 degrees is not exactly zero in floating point, hence the tolerance.
    EXPECT_NEAR(buf[0].x, 0.0, 1e-9);
    EXPECT_DOUBLE_EQ(buf[0].y, 1000.0);
    EXPECT_EQ(buf[0].z, 0.0);
    EXPECT_EQ(buf[0].intensity, 5);

    // Starts with nine elements to show that this overload replaces the contents, unlike the info
    // overload below.
    std::vector<nerio_response_pcd> vec(9);
    uint32_t ts = 0;
    ASSERT_TRUE(drv.get_scanned_data(vec, ts, 2000));
    ASSERT_EQ(vec.size(), 2u);
    EXPECT_EQ(ts, 1002u);
    EXPECT_NEAR(vec[1].x, -2000.0 * std::sqrt(0.5), 1e-6);  // 135 degrees
    EXPECT_NEAR(vec[1].y, 2000.0 * std::sqrt(0.5), 1e-6);

    nerio_packet_info_pcd_t info;
    ASSERT_TRUE(drv.get_scanned_data(info, 2000));
    ASSERT_TRUE(drv.get_scanned_data(info, 2000));
    EXPECT_EQ(info.vec_buff.size(), 4u);  // appended, not replaced
    EXPECT_EQ(info.time_stamp, 1004u);
}

TEST_F(DriverTcpTest, ReadExchanges) {
    device.answer(0xA5, {0x00, 0x00, 0x12, 0xAB});
    device.answer(0xA4, {0x4E, 0x32, 0x00, 0x01});
    device.answer(0xA2, {0x01, 0x02, 0x00, 0x0A});
    device.answer(0xA1, {0x03, 0x00, 0x00, 0x07});
    device.answer(0xE0, {0x00, 0x00, 0x00, 0x1A, 0x2B, 0x0C, 0x4D, 0x5E});
    device.answer(0xCA, {0x80, 0x00, 0x09, 0xE9});
    device.answer(0xE9, {0x00, 0x00, 0x00, 0x03});
    device.answer(0xEA, {0x00, 0x00, 0x00, 0x02});
    device.answer(0xA7, {0x11, 0x94, 0x34, 0xBC});
    device.answer(0xE1, {192, 168, 0, 170});
    device.answer(0xA3, {0x00, 0x00, 0x00, 0xFF});

    std::string s;
    ASSERT_TRUE(drv.get_device_sn(s));
    EXPECT_EQ(s, "000012AB");
    ASSERT_TRUE(drv.get_device_pn(s));
    EXPECT_EQ(s, "4E320001");
    ASSERT_TRUE(drv.get_firmware_ver(s));
    EXPECT_EQ(s, "1.2.0.10");
    ASSERT_TRUE(drv.get_os_ver(s));
    EXPECT_EQ(s, "3.0.0.7");
    EXPECT_TRUE(drv.get_heartbeat());
    ASSERT_TRUE(drv.get_device_mac(s));
    // The first two of the eight reply bytes are not part of the address. The other six are
    // printed in lower-case hex without leading zeros, so 0x0C becomes c.
    EXPECT_EQ(s, "0:1a:2b:c:4d:5e");
    float t = 0;
    ASSERT_TRUE(drv.get_temperature(t));
    // The top bit is the sign and the low bits are hundredths of a degree: 0x09E9 is 2537, or
    // 25.37, which is cut, not rounded, to 25.3.
    EXPECT_FLOAT_EQ(t, -25.3f);
    std::vector<NERIO2_PROTO_TYPE> protos;
    ASSERT_TRUE(drv.get_supported_protos(protos));
    EXPECT_EQ(protos, (std::vector<NERIO2_PROTO_TYPE>{TCP, UDP}));
    NERIO2_PROTO_TYPE proto = DEFAULT;
    ASSERT_TRUE(drv.get_curr_proto(proto));
    EXPECT_EQ(proto, UDP);
    uint16_t start = 0, end = 0;
    ASSERT_TRUE(drv.get_angle_range(start, end));
    // The reply holds two 16-bit values with the start first: 0x1194 is 4500 and 0x34BC is 13500.
    EXPECT_EQ(start, 4500);
    EXPECT_EQ(end, 13500);
    ASSERT_TRUE(drv.get_device_ip(s));
    EXPECT_EQ(s, "192.168.0.170");
    uint32_t err = 0;
    ASSERT_TRUE(drv.get_os_error(err, 0));
    EXPECT_EQ(err, 0xFFu);
    ASSERT_TRUE(drv.get_os_error(err, 4));
    EXPECT_EQ(err, 0x0Fu);
    uint32_t raw = 0;
    ASSERT_TRUE(drv.get_cmd_raw(CMD_SN, raw));
    // The same reply that gave the serial-number string, here read as one big-endian number.
    EXPECT_EQ(raw, 0x12ABu);

    // No answer configured: fails after the command time-out, output untouched.
    uint8_t speed = 42;
    EXPECT_FALSE(drv.get_motor_speed(speed));
    EXPECT_EQ(speed, 42);
    bool en = true;
    // No answer is set for this call either, yet it succeeds. en starts as true so that the check
    // proves it was written.
    EXPECT_TRUE(drv.is_ptp_supported(en));
    EXPECT_FALSE(en);
}

TEST_F(DriverTcpTest, TemperatureConversions) {
    const std::pair<Bytes, float> cases[] = {
        {{0x00, 0x00, 0x09, 0xE9}, 25.3f},
        {{0x80, 0x00, 0x09, 0xE9}, -25.3f},
        {{0x00, 0x00, 0x00, 0x09}, 0.0f},
        {{0x78, 0x00, 0x00, 0x64}, 1.0f},  // bits 27..30 are not part of the magnitude
    };
    for (const auto& [bytes, expect] : cases) {
        device.answer(0xCA, bytes);
        // An unlikely start value, so that a call which succeeds without writing t is noticed.
        float t = 99;
        ASSERT_TRUE(drv.get_temperature(t));
        EXPECT_FLOAT_EQ(t, expect);
    }
}

TEST_F(DriverTcpTest, WriteExchanges) {
    // The four valid writes each send this key first and then the command, which makes eight
    // payloads. The five calls with bad arguments must send nothing, or the count and positions
    // below would shift. Writes succeed here although the device sends no reply to them.
    drv.set_unlock_key(0x11223344);
    ASSERT_TRUE(drv.set_angle_range(0, 36000));
    EXPECT_FALSE(drv.set_angle_range(100, 100));
    EXPECT_FALSE(drv.set_angle_range(0, 36001));
    EXPECT_FALSE(drv.set_angle_resolution(3));
    ASSERT_TRUE(drv.set_angle_resolution(8));
    EXPECT_FALSE(drv.set_device_ip("192.168.0"));
    EXPECT_FALSE(drv.set_calibrate_horizontal_angle(36000));
    ASSERT_TRUE(drv.set_warn_angle_range(100, 200));
    ASSERT_TRUE(drv.enable_data(true));

    const auto got = wait_commands(8);
    ASSERT_EQ(got.size(), 8u);
    const Bytes unlock = {0xEB, 0x90, 0xA0, 0xA0, 0x11, 0x22, 0x33, 0x44};
    for (size_t i = 0; i < got.size(); i += 2) EXPECT_EQ(got[i], unlock) << i;
    // Start in the high half and end in the low half: 0x8CA0 is 36000. The warning range below
    // uses the opposite order.
    EXPECT_EQ(got[1], (Bytes{0xEB, 0x90, 0xA0, 0xA7, 0x00, 0x00, 0x8C, 0xA0}));
    EXPECT_EQ(got[3], (Bytes{0xEB, 0x90, 0xA0, 0xA8, 0x00, 0x00, 0x00, 0x08}));
    EXPECT_EQ(got[5], (Bytes{0xEB, 0x90, 0xA0, 0xB5, 0x00, 0xC8, 0x00, 0x64}));  // end high
    EXPECT_EQ(got[7], (Bytes{0xEB, 0x90, 0xA0, 0xA6, 0x00, 0x00, 0x00, 0x01}));
}

TEST_F(DriverTcpTest, CloseKeepsQueuedScansAndReopenStartsFresh) {
    ASSERT_TRUE(device.push(scan_frame(1, {{1, 1}})));
    ASSERT_TRUE(device.push(scan_frame(2, {{1, 1}})));
    // Both scans must be queued before the close, or the count checked after it would depend on
    // timing.
    for (int i = 0; i < 400 && drv.get_scans_available() < 2; ++i) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    const auto t0 = steady_clock::now();
    EXPECT_TRUE(drv.nerio2_close());
    // Closing must not hang on the receiving side, even though the device keeps its end open.
    EXPECT_LT(steady_clock::now() - t0, milliseconds(900));
    EXPECT_FALSE(drv.nerio2_is_open());
    EXPECT_EQ(drv.get_scans_available(), 2u);

    // A TcpDevice accepts a single client in its lifetime, so reopening needs a new one.
    TcpDevice second;
    ASSERT_TRUE(drv.nerio2_open(LOOPBACK, second.port, 3000));
    EXPECT_TRUE(drv.nerio2_is_open());
    EXPECT_EQ(drv.get_scans_available(), 0u);  // the new parser starts empty
}

TEST(DriverUdp, CommandExchangeAndScanOverUdp) {
    platform::Socket device(platform::udp_socket());
    ASSERT_TRUE(platform::bind_socket(device.get(), {platform::LOOPBACK_IP, 0}));
    platform::Endpoint dev_ep;
    ASSERT_TRUE(platform::local_endpoint(device.get(), dev_ep));
    uint16_t local_port;
    {
        // The driver is given a fixed local port, and the test must know it to send scans there.
        // The probe finds a free one and gives it up before the driver binds it.
        platform::Socket probe(platform::udp_socket());
        platform::bind_socket(probe.get(), {platform::LOOPBACK_IP, 0});
        platform::Endpoint ep;
        platform::local_endpoint(probe.get(), ep);
        local_port = ep.port;
    }
    nerio2_driver drv;
    drv.set_conn_protocol(UDP);
    drv.set_local_address(LOOPBACK, local_port);
    ASSERT_TRUE(drv.nerio2_open(LOOPBACK, dev_ep.port, 0));

    // The device answers the serial-number read.
    std::thread responder([&] {
        uint8_t buf[256];
        platform::Endpoint from;
        const long n = platform::recv_from(device.get(), buf, sizeof buf, &from);
        // Replies only to a 24-byte datagram whose payload, starting at byte 16, carries the
        // serial-number read. For anything else the thread ends without a reply and the driver's
        // read fails.
        if (n != 24 || buf[9] != 17 || buf[18] != 0xB0 || buf[19] != 0xA5) return;
        const Bytes reply = {0x58, 0x4D, 0x47, 0x44, 0x31, 0x32, 0x30, 0x31, 0x01, 0x11,
                             0x00, 0x00, 0x00, 0x1C, 0x00, 0x10, 0xEB, 0x90, 0xB0, 0xA5,
                             0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x00, 0x00};
        platform::send_to(device.get(), reply.data(), reply.size(), from);
    });
    std::string sn;
    // EXPECT rather than ASSERT, because an early return would destroy the responder while it is
    // still joinable, and that ends the program.
    EXPECT_TRUE(drv.get_device_sn(sn));
    EXPECT_EQ(sn, "0A0B0C0D");
    responder.join();

    // Two first datagrams: the first scan is complete when the second starts.
    auto datagram = [](uint16_t scan) {
        Bytes d = {0x58, 0x4D, 0x47, 0x44, 0x31, 0x32, 0x30, 0x31, 0x01, 0x01, 0x00, 0x00};
        // Must equal the size of the whole datagram: 12 bytes above, 36 more up to the points, and
        // 8 for two points make 56.
        put16(d, 56);
        put16(d, 16);
        put16(d, scan);
        put16(d, 0);
        put16(d, 1);
        put16(d, 0);
        put32(d, 500u + scan);
        put32(d, 0);
        put32(d, 0);
        put16(d, 2);  // scan points
        put16(d, 2);  // points here
        put16(d, 0);
        put16(d, 0);
        // First angle and step in hundredths of a degree, so the second point lies at 4500 + 10 =
        // 4510.
        put16(d, 4500);
        put16(d, 10);
        put16(d, 7);
        put16(d, 70);
        put16(d, 8);
        put16(d, 80);
        return d;
    };
    const platform::Endpoint to{platform::LOOPBACK_IP, local_port};
    for (uint16_t scan : {1, 2}) {
        const Bytes d = datagram(scan);
        platform::send_to(device.get(), d.data(), d.size(), to);
    }
    nerio_packet_info_scan_t info;
    ASSERT_TRUE(drv.get_scanned_data(info, 2000));
    ASSERT_EQ(info.vec_buff.size(), 2u);
    EXPECT_EQ(info.time_stamp, 501u);
    EXPECT_EQ(info.vec_buff[1].angle, 4510);
    EXPECT_EQ(info.vec_buff[1].distance, 80);
    drv.nerio2_close();
    EXPECT_FALSE(drv.nerio2_is_open());
}

TEST_F(DriverTcpTest, RecordSinkSeesEveryByteBeforeParsingAndSurvivesReopen) {
    std::mutex m;
    Bytes seen;
    std::vector<steady_clock::time_point> times;
    // The sink appends under m because the test reads the same containers while the driver may
    // still be receiving.
    drv.set_record_sink([&](const char* data, size_t n, steady_clock::time_point t) {
        std::lock_guard<std::mutex> lk(m);
        seen.insert(seen.end(), data, data + n);
        times.push_back(t);
    });
    const uint64_t before = drv.get_recv_count();
    Bytes want = scan_frame(1, {{1, 100}});
    // Both frames go out in one push, so the parser has to split them itself.
    append(want, scan_frame(2, {{1, 200}, {2, 300}}));
    ASSERT_TRUE(device.push(want));
    nerio_packet_info_scan_t info;
    ASSERT_TRUE(drv.get_scanned_data(info, 2000));
    ASSERT_TRUE(drv.get_scanned_data(info, 2000));
    {
        // The scans were parsed after the sink had them.
        std::lock_guard<std::mutex> lk(m);
        // The sink gets the raw stream, with headers and end marks, so it must match the pushed
        // bytes exactly. The lock is dropped right after, since a sink waiting for m would hold up
        // the scans pulled later.
        EXPECT_EQ(seen, want);
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    }
    EXPECT_GT(drv.get_recv_count(), before);

    TcpDevice second;
    ASSERT_TRUE(drv.nerio2_open(LOOPBACK, second.port, 3000));
    ASSERT_TRUE(second.wait_connected());
    // The receive count starts again with each open, whereas the totals from get_counters() carry
    // on.
    EXPECT_EQ(drv.get_recv_count(), 0u);
    const Bytes third = scan_frame(3, {{1, 1}});
    ASSERT_TRUE(second.push(third));
    ASSERT_TRUE(drv.get_scanned_data(info, 2000));
    drv.set_record_sink(nullptr);
    ASSERT_TRUE(second.push(scan_frame(4, {{1, 1}})));
    ASSERT_TRUE(drv.get_scanned_data(info, 2000));
    std::lock_guard<std::mutex> lk(m);
    // Scan 4 was sent after the sink was cleared, so only the first push and the third scan may be
    // in seen.
    ASSERT_EQ(seen.size(), want.size() + third.size());
    EXPECT_TRUE(std::equal(third.begin(), third.end(), seen.begin() + want.size()));
}

TEST_F(DriverTcpTest, CountersAddUpAcrossReopens) {
    Bytes bad = scan_frame(9, {{1, 100}});
    // The last byte belongs to the four-byte end mark, so the header and payload stay intact and
    // only the closing check fails.
    bad[bad.size() - 1] = 0x00;  // wrong end mark
    Bytes first = scan_frame(1, {{1, 100}});
    append(first, bad);
    // A good scan after the damaged one shows that the parser finds its place in the stream again.
    // Once scan 2 has been pulled, the damaged frame before it has also been counted.
    append(first, scan_frame(2, {{1, 100}}));
    ASSERT_TRUE(device.push(first));
    nerio_packet_info_scan_t info;
    ASSERT_TRUE(drv.get_scanned_data(info, 2000));
    ASSERT_TRUE(drv.get_scanned_data(info, 2000));
    nerio2_counters c = drv.get_counters();
    EXPECT_EQ(c.scans_received, 2u);
    EXPECT_EQ(c.frames_damaged, 1u);
    EXPECT_EQ(c.packets_discarded(), 1u);

    TcpDevice second;
    ASSERT_TRUE(drv.nerio2_open(LOOPBACK, second.port, 3000));
    ASSERT_TRUE(second.wait_connected());
    ASSERT_TRUE(second.push(scan_frame(4, {{1, 1}})));
    ASSERT_TRUE(drv.get_scanned_data(info, 2000));
    c = drv.get_counters();
    EXPECT_EQ(c.scans_received, 3u);  // the new parser counts on
    // The damage seen on the first connection is kept, not reset and not counted twice.
    EXPECT_EQ(c.frames_damaged, 1u);
    EXPECT_EQ(c.scans_dropped, 0u);
}
