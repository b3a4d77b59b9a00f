/*
 * Exercises the TCP and UDP connectors against real loopback sockets that play the device.
 * Listener supplies a TCP peer on a free port, and Sink gathers what the receive thread delivers
 * so that a test can wait for it. Several tests measure time, to show that teardown wakes a
 * blocked receive instead of waiting for its one-second timeout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "nerio2_net.h"
#include "platform/net.h"

using namespace nerio2;
using namespace std::chrono;

namespace {

const char* const LOOPBACK = "127.0.0.1";

// A TCP listener on a free loopback port.
struct Listener {
    platform::Socket sock{platform::tcp_socket()};
    uint16_t port = 0;
    explicit Listener(int backlog = 4) {
        platform::set_reuse_addr(sock.get());
        // Port 0 asks the system for a free port; local_endpoint then reads back which one was
        // given.
        EXPECT_TRUE(platform::bind_socket(sock.get(), {platform::LOOPBACK_IP, 0}));
        EXPECT_TRUE(platform::listen_socket(sock.get(), backlog));
        platform::Endpoint ep;
        EXPECT_TRUE(platform::local_endpoint(sock.get(), ep));
        port = ep.port;
    }
    platform::Socket accept() {
        return platform::Socket(platform::accept_socket(sock.get(), nullptr));
    }
};

// Finds a port by binding to 0 and reading the result. The socket closes on return, which leaves
// the port free for the connector to bind.
uint16_t free_udp_port() {
    platform::Socket s(platform::udp_socket());
    platform::bind_socket(s.get(), {platform::LOOPBACK_IP, 0});
    platform::Endpoint ep;
    platform::local_endpoint(s.get(), ep);
    return ep.port;
}

// Collects what the receive thread delivers.
struct Sink {
    std::mutex m;
    std::condition_variable cv;
    std::string bytes;
    size_t units = 0;
    std::vector<size_t> sizes;
    ReadCallback_t callback() {
        return [this](std::unique_ptr<Nerio2RecvDataUnit> u) {
            std::lock_guard<std::mutex> lock(m);
            bytes.append(u->data_buff, u->data_size);
            // Sizes are recorded per unit, because an empty datagram leaves no trace in bytes.
            sizes.push_back(u->data_size);
            ++units;
            cv.notify_all();
        };
    }
    bool wait_bytes(size_t n, milliseconds limit = seconds(5)) {
        std::unique_lock<std::mutex> lock(m);
        // The predicate is tested before sleeping, so data that arrived before the call counts
        // too.
        return cv.wait_for(lock, limit, [&] { return bytes.size() >= n; });
    }
    // Counts deliveries instead of bytes, for datagrams that may be empty.
    bool wait_units(size_t n, milliseconds limit = seconds(5)) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, limit, [&] { return units >= n; });
    }
};

template <typename F>
bool eventually(F f, milliseconds limit = seconds(5)) {
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    // One last try after the deadline, in case the condition became true during the final sleep.
    return f();
}

}  // namespace

TEST(TcpConnector, ConnectsReceivesWritesAndDisconnects) {
    Listener l;
    Sink sink;
    Nerio2TcpConnector c;
    c.SetReadCallback(sink.callback());
    EXPECT_FALSE(c.IsConnected());
    EXPECT_FALSE(c.Write("x", 1));  // no socket yet
    // Succeeds before accept is called, since the system completes the handshake for connections
    // waiting in the listen queue.
    ASSERT_TRUE(c.Connect(LOOPBACK, l.port, 3000));
    EXPECT_TRUE(c.IsConnected());
    platform::Socket peer = l.accept();
    ASSERT_TRUE(peer.valid());

    ASSERT_TRUE(platform::send_all(peer.get(), "hello lidar", 11));
    // TCP may split the text over several units, so the test waits for a byte total and not for
    // one delivery.
    ASSERT_TRUE(sink.wait_bytes(11));
    EXPECT_EQ(sink.bytes, "hello lidar");

    ASSERT_TRUE(c.Write("cmd", 3));
    char buf[8] = {};
    ASSERT_EQ(platform::recv_bytes(peer.get(), buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "cmd");

    c.Disconnect();
    EXPECT_FALSE(c.IsConnected());
    EXPECT_FALSE(c.Write("x", 1));
    c.Disconnect();  // twice is harmless
}

TEST(TcpConnector, BindsRequestedLocalAddress) {
    Listener l;
    Nerio2TcpConnector c;
    // Local port 0 is fine for TCP, where the system picks one; the UDP connector refuses it.
    c.SetLocalAddress(LOOPBACK, 0);
    ASSERT_TRUE(c.Connect(LOOPBACK, l.port, 3000));
    c.Disconnect();
    Nerio2TcpConnector bad;
    bad.SetLocalAddress("not.an.ip", 0);
    // The local address does not parse, so Connect fails before it creates a socket.
    EXPECT_FALSE(bad.Connect(LOOPBACK, l.port, 3000));
    EXPECT_FALSE(bad.Connect("1.2.3", l.port, 3000));
}

TEST(TcpConnector, RefusedConnectionFails) {
    uint16_t port;
    {
        Listener l;
        port = l.port;
    }  // closed: nothing listens there now
    Nerio2TcpConnector c;
    const auto t0 = steady_clock::now();
    EXPECT_FALSE(c.Connect(LOOPBACK, port, 3000));
    // A generous bound that merely shows the call does not hang; the refusal itself should come
    // much sooner.
    EXPECT_LT(steady_clock::now() - t0, seconds(10));
    EXPECT_FALSE(c.IsConnected());
}

TEST(TcpConnector, SilentPeerTimesOut) {
    Listener l(0);
    // Fill the accept queue; the kernel then drops further handshakes.
    std::vector<platform::Socket> fillers;
    for (int i = 0; i < 3; ++i) {
        platform::Socket s(platform::tcp_socket());
        // Non-blocking, so that starting these connections cannot stall the test once the queue is
        // full.
        platform::set_nonblocking(s.get(), true);
        platform::connect_start(s.get(), {platform::LOOPBACK_IP, l.port});
        fillers.push_back(std::move(s));
    }
    // Gives the filler handshakes time to occupy the queue before the real attempt starts.
    std::this_thread::sleep_for(milliseconds(100));
    Nerio2TcpConnector c;
    const auto t0 = steady_clock::now();
    EXPECT_FALSE(c.Connect(LOOPBACK, l.port, 400));
    const auto waited = steady_clock::now() - t0;
    // The lower bound shows that Connect used up its 400 ms and did not fail early for another
    // reason.
    EXPECT_GE(waited, milliseconds(400));
    EXPECT_LT(waited, seconds(10));
}

TEST(TcpConnector, DisconnectWakesBlockedReceivePromptly) {
    Listener l;
    Nerio2TcpConnector c;
    ASSERT_TRUE(c.Connect(LOOPBACK, l.port, 3000));
    platform::Socket peer = l.accept();
    std::this_thread::sleep_for(milliseconds(50));  // receive thread is now blocked
    const auto t0 = steady_clock::now();
    c.Disconnect();
    // The receive timeout is 1000 ms, so finishing in under 900 ms after a 50 ms pause shows that
    // the shutdown woke the thread.
    EXPECT_LT(steady_clock::now() - t0, milliseconds(900));  // well inside the 1 s poll
    EXPECT_FALSE(c.IsConnected());
}

TEST(TcpConnector, PeerCloseEndsReceiveThread) {
    Listener l;
    Nerio2TcpConnector c;
    ASSERT_TRUE(c.Connect(LOOPBACK, l.port, 3000));
    { platform::Socket peer = l.accept(); }
    // The receive thread notices the close on its own and clears the flag, so the test has to poll
    // for it. The old socket and thread remain until the next Connect cleans them up.
    EXPECT_TRUE(eventually([&] { return !c.IsConnected(); }));
    // The connector can be used again after the device ended the connection.
    ASSERT_TRUE(c.Connect(LOOPBACK, l.port, 3000));
    EXPECT_TRUE(c.IsConnected());
}

TEST(TcpConnector, DestructorStopsThread) {
    Listener l;
    auto c = std::make_unique<Nerio2TcpConnector>();
    ASSERT_TRUE(c->Connect(LOOPBACK, l.port, 3000));
    platform::Socket peer = l.accept();
    const auto t0 = steady_clock::now();
    // The destructor calls Disconnect, so it must wake and join the thread just as quickly.
    c.reset();
    EXPECT_LT(steady_clock::now() - t0, milliseconds(900));
}

TEST(UdpConnector, RequiresLocalPort) {
    Nerio2UdpConnector c;
    // No local address was set, so the local port is still 0 and Connect refuses.
    EXPECT_FALSE(c.Connect(LOOPBACK, 5000, 0));
    EXPECT_FALSE(c.IsConnected());
    EXPECT_FALSE(c.Write("x", 1));
    // Disconnecting without a socket or thread must do nothing, because the destructor will do the
    // same again.
    c.Disconnect();
}

TEST(UdpConnector, ExchangesDatagramsWithDevice) {
    platform::Socket device(platform::udp_socket());
    ASSERT_TRUE(platform::bind_socket(device.get(), {platform::LOOPBACK_IP, 0}));
    platform::Endpoint dev_ep;
    ASSERT_TRUE(platform::local_endpoint(device.get(), dev_ep));
    const uint16_t local_port = free_udp_port();

    Sink sink;
    Nerio2UdpConnector c;
    c.SetReadCallback(sink.callback());
    // UDP needs a known local port, as the device side of this test sends to it.
    c.SetLocalAddress(LOOPBACK, local_port);
    ASSERT_TRUE(c.Connect(LOOPBACK, dev_ep.port, 0));
    EXPECT_TRUE(c.IsConnected());

    ASSERT_TRUE(c.Write("ping", 4));
    char buf[16];
    platform::Endpoint from;
    ASSERT_EQ(platform::recv_from(device.get(), buf, sizeof buf, &from), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    // Replies leave from the bound socket, so the device sees the configured local port as the
    // sender.
    EXPECT_EQ(from.port, local_port);

    const platform::Endpoint to{platform::LOOPBACK_IP, local_port};
    // An empty datagram makes the receive return 0, the same as a shutdown does. It must still be
    // delivered while m_should_recv is set, and must not end the loop.
    ASSERT_EQ(platform::send_to(device.get(), "", 0, to), 0);  // empty datagram
    ASSERT_EQ(platform::send_to(device.get(), "pong", 4, to), 4);
    ASSERT_TRUE(sink.wait_units(2));
    {
        std::lock_guard<std::mutex> lock(sink.m);
        ASSERT_EQ(sink.sizes.size(), 2u);
        EXPECT_EQ(sink.sizes[0], 0u);
        EXPECT_EQ(sink.bytes, "pong");
    }
    // Lets the receive thread block again, so the timing below measures waking it up.
    std::this_thread::sleep_for(milliseconds(50));
    const auto t0 = steady_clock::now();
    c.Disconnect();
    EXPECT_LT(steady_clock::now() - t0, milliseconds(900));
    EXPECT_FALSE(c.IsConnected());
    c.Disconnect();
}

TEST(UdpConnector, NonCanonicalDeviceTextNeverMatches) {
    platform::Socket device(platform::udp_socket());
    ASSERT_TRUE(platform::bind_socket(device.get(), {platform::LOOPBACK_IP, 0}));
    platform::Endpoint dev_ep;
    platform::local_endpoint(device.get(), dev_ep);
    const uint16_t local_port = free_udp_port();
    Sink sink;
    Nerio2UdpConnector c;
    c.SetReadCallback(sink.callback());
    c.SetLocalAddress(LOOPBACK, local_port);
    // Refused outright, or accepted and then filtered by the textual comparison.
    if (c.Connect("127.000.000.001", dev_ep.port, 0)) {
        platform::send_to(device.get(), "data", 4, {platform::LOOPBACK_IP, local_port});
        // Nothing is expected, so this waits out the full 300 ms; a shorter wait could miss a late
        // delivery.
        EXPECT_FALSE(sink.wait_units(1, milliseconds(300)));
    }
    // Declared last and so released first: the connector's destructor joins a thread whose
    // callback might need this mutex.
    std::lock_guard<std::mutex> lock(sink.m);
    EXPECT_EQ(sink.units, 0u);
}
