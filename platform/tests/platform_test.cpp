#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs.h"
#include "platform/localtime.h"
#include "platform/net.h"

using namespace platform;

namespace {
struct NetEnv : ::testing::Environment {
    void SetUp() override { ASSERT_TRUE(net_startup()); }
    void TearDown() override { net_cleanup(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NetEnv);

Socket listener(Endpoint& at, int backlog = 4) {
    Socket l(tcp_socket());
    EXPECT_TRUE(l.valid());
    EXPECT_TRUE(bind_socket(l.get(), {LOOPBACK_IP, 0}));
    EXPECT_TRUE(listen_socket(l.get(), backlog));
    EXPECT_TRUE(local_endpoint(l.get(), at));
    return l;
}
}  // namespace

TEST(Ipv4, ParsesDottedQuadOnly) {
    uint32_t ip = 0;
    ASSERT_TRUE(parse_ipv4("192.168.0.170", ip));
    EXPECT_EQ(ip, 0xC0A800AAu);
    EXPECT_EQ(format_ipv4(ip), "192.168.0.170");
    EXPECT_FALSE(parse_ipv4("localhost", ip));
    EXPECT_FALSE(parse_ipv4("1.2.3", ip));
    EXPECT_FALSE(parse_ipv4("256.1.1.1", ip));
}

TEST(Tcp, NonBlockingConnectSendRecv) {
    Endpoint at;
    Socket l = listener(at);
    Socket c(tcp_socket());
    ASSERT_TRUE(set_nonblocking(c.get(), true));
    if (!connect_start(c.get(), at)) {
        ASSERT_EQ(last_net_error(), NetErr::would_block);
        ASSERT_EQ(wait_connected(c.get(), 2000), WaitResult::ready);
    }
    ASSERT_TRUE(set_nonblocking(c.get(), false));
    Socket a(accept_socket(l.get(), nullptr));
    ASSERT_TRUE(a.valid());
    ASSERT_TRUE(send_all(c.get(), "hello", 5));
    char buf[8] = {};
    ASSERT_EQ(wait_readable(a.get(), 2000), WaitResult::ready);
    EXPECT_EQ(recv_bytes(a.get(), buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST(Tcp, RefusedConnectIsAnError) {
    Endpoint at;
    {
        Socket l = listener(at);
    }  // closed: nothing listens on the port now
    Socket c(tcp_socket());
    ASSERT_TRUE(set_nonblocking(c.get(), true));
    if (!connect_start(c.get(), at)) {
        ASSERT_EQ(last_net_error(), NetErr::would_block);
        EXPECT_EQ(wait_connected(c.get(), 2000), WaitResult::error);
    } else {
        FAIL() << "connect to a closed port succeeded";
    }
}

TEST(Tcp, RecvTimeoutReportsTimedOutOrWouldBlock) {
    Endpoint at;
    Socket l = listener(at);
    Socket c(tcp_socket());
    ASSERT_TRUE(connect_start(c.get(), at));
    ASSERT_TRUE(set_recv_timeout(c.get(), 50));
    char b;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_LT(recv_bytes(c.get(), &b, 1), 0);
    NetErr e = last_net_error();
    EXPECT_TRUE(e == NetErr::would_block || e == NetErr::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
}

TEST(Shutdown, WakesBlockedUdpReceiver) {
    Socket u(udp_socket());
    ASSERT_TRUE(bind_socket(u.get(), {LOOPBACK_IP, 0}));
    long got = 99;
    std::thread t([&] {
        char b[16];
        got = recv_from(u.get(), b, sizeof b, nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shutdown_socket(u.get());
    t.join();
    EXPECT_LE(got, 0);
}

TEST(Udp, SendToRecvFrom) {
    Socket a(udp_socket()), b(udp_socket());
    ASSERT_TRUE(bind_socket(a.get(), {LOOPBACK_IP, 0}));
    ASSERT_TRUE(bind_socket(b.get(), {LOOPBACK_IP, 0}));
    Endpoint ea, eb, from;
    ASSERT_TRUE(local_endpoint(a.get(), ea));
    ASSERT_TRUE(local_endpoint(b.get(), eb));
    ASSERT_EQ(send_to(a.get(), "xy", 2, eb), 2);
    char buf[4];
    ASSERT_EQ(recv_from(b.get(), buf, sizeof buf, &from), 2);
    EXPECT_EQ(from.port, ea.port);
    EXPECT_EQ(from.ip, LOOPBACK_IP);
}

TEST(Fs, MakeListRemoveTreeWithReadOnlyFile) {
    const std::string root = "platform_fs_test_dir";
    remove_tree(root);
    ASSERT_TRUE(make_dir(root));
    ASSERT_TRUE(make_dir(root));  // existing counts as success
    ASSERT_TRUE(make_dir(root + "/sub"));
    {
        std::ofstream(root + "/sub/ro.txt") << "x";
    }
    std::filesystem::permissions(root + "/sub/ro.txt", std::filesystem::perms::owner_read);
    std::vector<DirEntry> es;
    ASSERT_TRUE(list_dir(root, es));
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].name, "sub");
    EXPECT_TRUE(es[0].is_dir);
    EXPECT_TRUE(remove_tree(root));
    es.clear();
    EXPECT_FALSE(list_dir(root, es));
}

TEST(LocalTime, RoundTripsThroughMktime) {
    const std::time_t t = 1706689815;  // 2024-01-31 08:30:15 UTC
    std::tm a{};
    ASSERT_TRUE(local_time(t, a));
    EXPECT_EQ(std::mktime(&a), t);
    EXPECT_EQ(a.tm_year, 124);
}
