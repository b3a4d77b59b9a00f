/*
 * Exercises the platform layer against the real operating system: sockets on loopback, files in
 * scratch folders, lock files, local time, console code pages and command-line arguments. The
 * socket tests share helpers that bind to port 0 and hand back the endpoint the system chose, so
 * no test depends on a fixed port being free. A global environment starts the network layer before
 * the first test and cleans it up after the last. Where Windows and POSIX give different results,
 * constants or short conditional parts hold the expected values, and the rest of each test is
 * common to both.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/fs.h"
#include "platform/localtime.h"
#include "platform/lock_file.h"
#include "platform/net.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

using namespace platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
// gtest runs SetUp once before all tests, and a fatal failure there keeps the tests from running,
// so no socket test meets a network layer that failed to start.
struct NetEnv : ::testing::Environment {
    void SetUp() override { ASSERT_TRUE(net_startup()); }
    void TearDown() override { net_cleanup(); }
};
// Registration has to come before RUN_ALL_TESTS, which the initializer of a namespace-scope
// variable achieves. gtest takes ownership of the object, so it must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NetEnv);

// A scratch folder name of its own: an unseeded rand() gave every process the same one, so two
// runs of this program at once removed each other's files.
std::string scratch_name(const std::string& prefix) {
    return prefix + std::to_string(std::random_device{}());
}

#ifdef _WIN32
constexpr int CODE_WOULD_BLOCK = 10035;  // WSAEWOULDBLOCK
constexpr int CODE_TIMED_OUT = 10060;    // WSAETIMEDOUT
// Winsock has a separate code for a receive time-out, so here it can be told from a non-blocking
// receive without data; on POSIX the two share one class.
constexpr NetErr TIMED_OUT_CLASS = NetErr::timed_out;
// Wine exports this from ntdll; Windows does not.
bool under_wine() {
    // GetModuleHandleW adds no reference to the module, so there is nothing to free afterwards.
    HMODULE nt = GetModuleHandleW(L"ntdll.dll");
    return nt && GetProcAddress(nt, "wine_get_version");
}
#else
// This is the code of a connect still under way, not of a receive without data, which POSIX
// reports as EAGAIN.
constexpr int CODE_WOULD_BLOCK = EINPROGRESS;
constexpr int CODE_TIMED_OUT = EAGAIN;  // POSIX reports a receive time-out as would-block
constexpr NetErr TIMED_OUT_CLASS = NetErr::would_block;
#endif

// Binding to port 0 lets the system pick a free port, and local_endpoint reads it back into `at`,
// which works only after the bind. The checks are EXPECT because an ASSERT returns void and cannot
// be used in a function that returns a Socket.
Socket listener(Endpoint& at, int backlog = 4) {
    Socket l(tcp_socket());
    EXPECT_TRUE(l.valid());
    EXPECT_TRUE(bind_socket(l.get(), {LOOPBACK_IP, 0}));
    EXPECT_TRUE(listen_socket(l.get(), backlog));
    EXPECT_TRUE(local_endpoint(l.get(), at));
    return l;
}

// Connects a blocking client to `at`.
Socket connected_client(const Endpoint& at) {
    Socket c(tcp_socket());
    // On a blocking socket this returns once the handshake is done. The system completes the
    // handshake from the listen queue, so a test can connect first and accept afterwards on the
    // same thread.
    EXPECT_TRUE(connect_start(c.get(), at));
    return c;
}

// Binding before any send gives the socket a known address, so another socket can send to `at`
// straight away.
Socket bound_udp(Endpoint& at) {
    Socket u(udp_socket());
    EXPECT_TRUE(u.valid());
    EXPECT_TRUE(bind_socket(u.get(), {LOOPBACK_IP, 0}));
    EXPECT_TRUE(local_endpoint(u.get(), at));
    return u;
}

// A port with nothing listening on it.
Endpoint closed_port() {
    Endpoint at;
    // The listener closes when it goes out of scope at the return, so `at` names a port that was
    // just in use and now refuses connects.
    Socket l = listener(at);
    return at;
}

// The steady clock is not moved by changes to the system time. The cast cuts off fractions, so
// 59.9 ms reads as 59; lower bounds in the tests need some slack for that.
long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}
}  // namespace

TEST(Ipv4, ParsesDottedQuadOnly) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t ip;
    };
    const Case cases[] = {
        {"192.168.0.170", true, 0xC0A800AAu},
        {"127.0.0.1", true, LOOPBACK_IP},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"localhost", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"256.1.1.1", false, 0},
        {"1..2.3", false, 0},
        {"01.2.3.4", false, 0},  // leading zero: octal on some parsers
        {" 1.2.3.4", false, 0},
        {"1.2.3.4 ", false, 0},
        {"1.2.3.-4", false, 0},
        {"1.2.3.1000", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // A fresh marker value for each row, so that a parser which writes a partial result before
        // it fails is caught.
        uint32_t ip = 0x12345678u;
        EXPECT_EQ(parse_ipv4(c.text, ip), c.ok) << c.text;
        EXPECT_EQ(ip, c.ok ? c.ip : 0x12345678u) << c.text;  // untouched on failure
        if (c.ok) {
            // The round trip holds because an address has just one accepted spelling; leading
            // zeros and blanks are refused above.
            EXPECT_EQ(format_ipv4(ip), c.text);
        }
    }
    uint32_t ip = 0;
    EXPECT_FALSE(parse_ipv4(std::string("1.2.3.4\0x", 9), ip));  // embedded NUL
}

TEST(Tcp, NonBlockingConnectSendRecv) {
    Endpoint at;
    Socket l = listener(at);
    Socket c(tcp_socket());
    ASSERT_TRUE(set_nonblocking(c.get(), true));
    // A loopback connect may finish at once, so success here is accepted too and the wait is then
    // left out.
    if (!connect_start(c.get(), at)) {
        // Winsock: 10035, never "in progress".
        ASSERT_EQ(last_net_error(), NetErr::would_block);
        EXPECT_EQ(last_net_error_code(), CODE_WOULD_BLOCK);
        ASSERT_EQ(wait_connected(c.get(), 2000), WaitResult::ready);
    }
    // Back to blocking mode, since the sends and the receives at the end of the test rely on plain
    // blocking calls.
    ASSERT_TRUE(set_nonblocking(c.get(), false));
    Endpoint peer;
    Socket a(accept_socket(l.get(), &peer));
    ASSERT_TRUE(a.valid());
    Endpoint mine;
    ASSERT_TRUE(local_endpoint(c.get(), mine));
    EXPECT_EQ(peer.ip, LOOPBACK_IP);
    // The client never bound a port, so the system gave it one; the accept must report that same
    // port.
    EXPECT_EQ(peer.port, mine.port);
    ASSERT_TRUE(set_tcp_nodelay(c.get()));
    ASSERT_TRUE(send_all(c.get(), "hello", 5));
    char buf[8] = {};
    ASSERT_EQ(wait_readable(a.get(), 2000), WaitResult::ready);
    EXPECT_EQ(recv_bytes(a.get(), buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // Orderly close by the peer reads as 0 bytes.
    c.reset();
    EXPECT_EQ(recv_bytes(a.get(), buf, sizeof buf), 0);
}

TEST(Tcp, ManyTinySendsArriveInOrder) {
    Endpoint at;
    Socket l = listener(at);
    Socket c = connected_client(at);
    Socket a(accept_socket(l.get(), nullptr));
    ASSERT_TRUE(set_tcp_nodelay(a.get()));
    std::string sent;
    // The letters repeat every 26 while the sends are 3 bytes long, so neighbouring pieces differ
    // and a lost or swapped piece shows in the comparison.
    for (int i = 0; i < 3000; ++i) sent.push_back(static_cast<char>('a' + i % 26));
    std::thread tx([&] {
        for (size_t at = 0; at < sent.size(); at += 3) {
            // 3000 bytes in steps of 3 make 1000 sends. The minimum keeps the last piece inside
            // the string should the length stop being a multiple of 3.
            if (!send_all(a.get(), sent.data() + at, std::min<size_t>(3, sent.size() - at))) return;
            std::this_thread::yield();
        }
    });
    std::string got;
    char buf[512];
    const auto t0 = Clock::now();
    // TCP keeps no message boundaries, so one receive may return many pieces at once. The loop
    // therefore counts bytes, and the 10 s limit turns a stall into a failed comparison.
    while (got.size() < sent.size() && ms_since(t0) < 10000) {
        if (wait_readable(c.get(), 1000) != WaitResult::ready) continue;
        const long n = recv_bytes(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    // The sender uses `sent` and `a` by reference, so it has to end before either goes away.
    tx.join();
    EXPECT_EQ(got, sent);
}

TEST(Tcp, AcceptedSocketBlocksWhateverTheListener) {
    Endpoint at;
    Socket l = listener(at);
    // On some systems an accepted socket inherits the non-blocking mode of its listener;
    // accept_socket has to hide that difference.
    ASSERT_TRUE(set_nonblocking(l.get(), true));
    Socket c = connected_client(at);
    // With a non-blocking listener the accept would fail if it ran before the connection was
    // queued.
    ASSERT_EQ(wait_readable(l.get(), 2000), WaitResult::ready);
    Socket a(accept_socket(l.get(), nullptr));
    ASSERT_TRUE(a.valid());
    // The time-out tells the two modes apart: a blocking socket fails after about 60 ms, a
    // non-blocking one at once, which the 50 ms lower bound catches.
    ASSERT_TRUE(set_recv_timeout(a.get(), 60));
    char b;
    const auto t0 = Clock::now();
    EXPECT_LT(recv_bytes(a.get(), &b, 1), 0);
    EXPECT_GE(ms_since(t0), 50);
}

TEST(Tcp, KeepaliveIsOnWithTheTimingsAsked) {
    Endpoint at;
    Socket l = listener(at);
    Socket c = connected_client(at);
    Socket a(accept_socket(l.get(), nullptr));
    ASSERT_TRUE(a.valid());
    KeepaliveInfo before;
    ASSERT_TRUE(get_keepalive(a.get(), before));
    EXPECT_FALSE(before.on);
    ASSERT_TRUE(set_keepalive(a.get(), 20000, 4000, 5));
    KeepaliveInfo after;
    ASSERT_TRUE(get_keepalive(a.get(), after));
    EXPECT_TRUE(after.on);
#ifndef _WIN32
    // Both values are whole seconds, so they come back unchanged even where the system stores
    // keepalive timings in seconds. On Windows only the on flag is checked.
    EXPECT_EQ(after.idle_ms, 20000u);
    EXPECT_EQ(after.interval_ms, 4000u);
#endif
    // The connection still works.
    ASSERT_TRUE(send_all(c.get(), "k", 1));
    char b = 0;
    EXPECT_EQ(recv_bytes(a.get(), &b, 1), 1);
}

// A crowd connecting at once is queued, not dropped into SYN retries, while nobody accepts.
TEST(Tcp, MaximumBacklogQueuesACrowdOfConnects) {
    EXPECT_GE(listen_backlog_max(), 128);
    Endpoint at;
    Socket l = listener(at, listen_backlog_max());
    constexpr int CROWD = 150;
    std::vector<Socket> cs;
    for (int i = 0; i < CROWD; ++i) {
        Socket c(tcp_socket());
        ASSERT_TRUE(set_nonblocking(c.get(), true));
        if (!connect_start(c.get(), at)) {
            ASSERT_EQ(last_net_error(), NetErr::would_block);
        }
        // The sockets stay open in the vector, so every connection keeps its place in the queue
        // until the count is done.
        cs.push_back(std::move(c));
    }
    // One shared limit: an overflowing backlog leaves connects waiting for a SYN retry (1 s+).
    const auto t0 = Clock::now();
    int connected = 0;
    for (auto& c : cs) {
        // Each wait gets only what is left of the shared 5 s, so 150 waits cannot add up. The
        // check for a positive rest must come before the cast: -1 as uint32_t would be a wait of
        // 4294967295 ms.
        const long left = 5000 - ms_since(t0);
        if (left > 0 && wait_connected(c.get(), static_cast<uint32_t>(left)) == WaitResult::ready)
            ++connected;
    }
    EXPECT_EQ(connected, CROWD);
}

TEST(Tcp, ShutdownWakesBlockedAccept) {
    Endpoint at;
    Socket l = listener(at);
    std::atomic<bool> done{false};
    std::thread t([&] {
        Socket a(accept_socket(l.get(), nullptr));
        done = true;
    });
    // Gives the thread time to enter accept, so that the shutdown meets a blocked call and not one
    // that has yet to start.
    std::this_thread::sleep_for(100ms);
    shutdown_socket(l.get());
    const auto t0 = Clock::now();
    while (!done && ms_since(t0) < 3000) std::this_thread::sleep_for(5ms);
    if (!done) {
        // A new connection makes the stuck accept return. Without it the join would hang, and
        // leaving the test with a joinable thread would end the whole program.
        Socket c = connected_client(at);  // let the thread end
        t.join();
        FAIL() << "accept still blocked after shutdown";
    }
    t.join();
}

TEST(Tcp, NonBlockingRecvWithoutDataWouldBlock) {
    Endpoint at;
    Socket l = listener(at);
    Socket c = connected_client(at);
    ASSERT_TRUE(set_nonblocking(c.get(), true));
    char b;
    EXPECT_LT(recv_bytes(c.get(), &b, 1), 0);
    EXPECT_EQ(last_net_error(), NetErr::would_block);
}

TEST(Tcp, RefusedConnectIsAnError) {
    const Endpoint at = closed_port();
    Socket c(tcp_socket());
    ASSERT_TRUE(set_nonblocking(c.get(), true));
    if (connect_start(c.get(), at)) FAIL() << "connect to a closed port succeeded";
    // The start only says that the connect is under way; the refusal has to come out of the wait
    // below.
    ASSERT_EQ(last_net_error(), NetErr::would_block);
    // Windows retries a refused SYN for about two seconds before it reports the failure.
    EXPECT_EQ(wait_connected(c.get(), 8000), WaitResult::error);
}

TEST(Tcp, ConnectToSilentPeerTimesOut) {
    // A full accept queue: the stack drops further SYNs, so the connect neither succeeds nor fails.
    Endpoint at;
    // A backlog of 0 asks for the shortest queue the system offers, so a handful of connects is
    // enough to fill it.
    Socket l = listener(at, 0);
    std::vector<Socket> fill;
    for (int i = 0; i < 8; ++i) {
        Socket c(tcp_socket());
        ASSERT_TRUE(set_nonblocking(c.get(), true));
        if (!connect_start(c.get(), at)) {
            ASSERT_EQ(last_net_error(), NetErr::would_block);
        }
        // Closing these sockets early could free places in the queue, so they are kept until the
        // end of the test.
        fill.push_back(std::move(c));
    }
    // Lets the filling handshakes settle, so that the queue is full before the measured connect
    // starts.
    std::this_thread::sleep_for(100ms);
    Socket c(tcp_socket());
    ASSERT_TRUE(set_nonblocking(c.get(), true));
    ASSERT_FALSE(connect_start(c.get(), at));
    ASSERT_EQ(last_net_error(), NetErr::would_block);
    const auto t0 = Clock::now();
    const WaitResult r = wait_connected(c.get(), 300);
#ifdef _WIN32
    // Under Wine the skip does not apply: an error there counts as a failure, as it does on POSIX.
    if (r == WaitResult::error && !under_wine())
        GTEST_SKIP() << "Windows answers a SYN to a full accept queue with a reset";
#endif
    EXPECT_EQ(r, WaitResult::timeout);
    // The lower bound sits 50 ms under the time-out of 300 to allow for timer rounding; the upper
    // one only catches a wait that ignores its limit.
    EXPECT_GE(ms_since(t0), 250);
    EXPECT_LT(ms_since(t0), 5000);
}

TEST(Tcp, RecvTimeoutReportsTimedOutOrWouldBlock) {
    Endpoint at;
    Socket l = listener(at);
    Socket c = connected_client(at);
    ASSERT_TRUE(set_recv_timeout(c.get(), 50));
    char b;
    const auto t0 = Clock::now();
    EXPECT_LT(recv_bytes(c.get(), &b, 1), 0);
    // Class and code are both taken right after the failed receive, since a later system call may
    // overwrite the last error.
    const NetErr e = last_net_error();
    const int code = last_net_error_code();
    EXPECT_GE(ms_since(t0), 40);
    EXPECT_LT(ms_since(t0), 5000);
    // Winsock: 10060; POSIX: EAGAIN, classified as would-block.
    EXPECT_EQ(code, CODE_TIMED_OUT);
    EXPECT_EQ(e, TIMED_OUT_CLASS);
    // The socket still works after a time-out.
    Socket a(accept_socket(l.get(), nullptr));
    ASSERT_TRUE(send_all(a.get(), "z", 1));
    // Replaces the 50 ms limit, which could expire on a busy machine before the byte is read.
    ASSERT_TRUE(set_recv_timeout(c.get(), 2000));
    EXPECT_EQ(recv_bytes(c.get(), &b, 1), 1);
    EXPECT_EQ(b, 'z');
}

TEST(Tcp, ExclusivePortAndRebindAfterClose) {
    Endpoint at;
    {
        Socket l(tcp_socket());
        // The option has to be set before the bind, which is the call that looks at it.
        ASSERT_TRUE(set_reuse_addr(l.get()));
        ASSERT_TRUE(bind_socket(l.get(), {LOOPBACK_IP, 0}));
        ASSERT_TRUE(listen_socket(l.get(), 4));
        ASSERT_TRUE(local_endpoint(l.get(), at));

        // While it listens, nobody else may take the port.
        Socket other(tcp_socket());
        // On Winsock the plain SO_REUSEADDR option lets a second socket take a port in use. The
        // bind below must be refused even though both sockets asked for reuse.
        set_reuse_addr(other.get());
        EXPECT_FALSE(bind_socket(other.get(), at));

        // Server side closes first, leaving its end in TIME_WAIT.
        Socket c = connected_client(at);
        Socket a(accept_socket(l.get(), nullptr));
        ASSERT_TRUE(a.valid());
        a.reset();
        char b;
        // Reading the end here proves that the server's close arrived before the client closes at
        // the end of the block. With the opposite order TIME_WAIT would fall to the client and the
        // rebind below would prove little.
        EXPECT_EQ(recv_bytes(c.get(), &b, 1), 0);
    }
    // A restarted server gets its port back at once.
    Socket again(tcp_socket());
    ASSERT_TRUE(set_reuse_addr(again.get()));
    EXPECT_TRUE(bind_socket(again.get(), at));
    EXPECT_TRUE(listen_socket(again.get(), 4));
}

TEST(WaitReadable, TimesOutThenSeesData) {
    Endpoint ea, eb;
    Socket a = bound_udp(ea), b = bound_udp(eb);
    auto t0 = Clock::now();
    EXPECT_EQ(wait_readable(b.get(), 60), WaitResult::timeout);
    EXPECT_GE(ms_since(t0), 50);
    ASSERT_EQ(send_to(a.get(), "q", 1, eb), 1);
    EXPECT_EQ(wait_readable(b.get(), -1), WaitResult::ready);
}

struct ShutdownCase {
    // Becomes the last part of the test name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    bool tcp;
};
class ShutdownWakes : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(ShutdownWakes, BlockedReceiver) {
    Endpoint at;
    // Declared outside the branch so that the accepted end lives as long as the test. If `peer`
    // closed early, the receiver would see the end of the stream and wake without the shutdown.
    Socket l, peer, s;
    if (GetParam().tcp) {
        l = listener(at);
        s = connected_client(at);
        peer = Socket(accept_socket(l.get(), nullptr));
    } else {
        s = bound_udp(at);
    }
    // The start value of 99 cannot come from a receive into 16 bytes, so a result that was never
    // stored is noticed.
    std::atomic<long> got{99};
    std::atomic<bool> done{false};
    std::thread t([&] {
        char b[16];
        got = GetParam().tcp ? recv_bytes(s.get(), b, sizeof b)
                             : recv_from(s.get(), b, sizeof b, nullptr);
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    // Proves that the receiver was waiting, so what ends it afterwards is the shutdown and not an
    // early error.
    EXPECT_FALSE(done.load());
    shutdown_socket(s.get());
    const auto t0 = Clock::now();
    while (!done && ms_since(t0) < 5000) std::this_thread::sleep_for(5ms);
    if (!done) {
        s.reset();  // unblock the thread so that the test can end
        t.join();
        FAIL() << "receiver still blocked after shutdown";
    }
    t.join();
    // The shutdown reads as 0 for both protocols. For UDP an empty datagram gives 0 as well, so a
    // receive loop needs some other sign, such as a stop flag, to tell them apart.
    EXPECT_EQ(got.load(), 0);
    // Later receives read as the end too.
    char b[4];
    EXPECT_EQ(GetParam().tcp ? recv_bytes(s.get(), b, sizeof b)
                             : recv_from(s.get(), b, sizeof b, nullptr),
              0);
}
INSTANTIATE_TEST_SUITE_P(Sockets, ShutdownWakes,
                         ::testing::Values(ShutdownCase{"tcp", true}, ShutdownCase{"udp", false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Udp, SendToRecvFrom) {
    Endpoint ea, eb, from;
    Socket a = bound_udp(ea), b = bound_udp(eb);
    ASSERT_EQ(send_to(a.get(), "xy", 2, eb), 2);
    char buf[4];
    ASSERT_EQ(recv_from(b.get(), buf, sizeof buf, &from), 2);
    EXPECT_EQ(from.port, ea.port);
    EXPECT_EQ(from.ip, LOOPBACK_IP);
    // Zero-length datagrams are data too.
    ASSERT_EQ(send_to(a.get(), "", 0, eb), 0);
    EXPECT_EQ(recv_from(b.get(), buf, sizeof buf, &from), 0);
}

TEST(Udp, LongDatagramArrivesTruncated) {
    Endpoint ea, eb;
    Socket a = bound_udp(ea), b = bound_udp(eb);
    const std::string big(100, 'd');
    ASSERT_EQ(send_to(a.get(), big.data(), big.size(), eb), 100);
    ASSERT_EQ(send_to(a.get(), "next", 4, eb), 4);
    char buf[10];
    // Winsock reports a datagram larger than the buffer as an error, while POSIX returns the
    // shortened length. The wrapper must give the length on both, here 10 of 100 bytes.
    EXPECT_EQ(recv_from(b.get(), buf, sizeof buf, nullptr), 10);
    EXPECT_EQ(std::string(buf, 10), big.substr(0, 10));
    // The rest of the long datagram is gone; the next one is whole.
    EXPECT_EQ(recv_from(b.get(), buf, sizeof buf, nullptr), 4);
    EXPECT_EQ(std::string(buf, 4), "next");
}

TEST(Udp, SendToClosedPortDoesNotBreakLaterReceives) {
    // Winsock would fail the next receive with "connection reset" after the ICMP reply.
    Endpoint ea, eb;
    Socket a = bound_udp(ea), b = bound_udp(eb);
    Endpoint gone;
    { Socket g = bound_udp(gone); }
    // The port was bound and closed again, so nobody receives this. The send still reports 4,
    // because UDP does not wait for an answer.
    ASSERT_EQ(send_to(a.get(), "lost", 4, gone), 4);
    // Leaves time for the ICMP reply to reach `a`; a receive that came before it would pass
    // without meeting the case under test.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(send_to(b.get(), "ok", 2, ea), 2);
    // Bounds the receive below, so that a missing datagram fails the test instead of hanging it.
    ASSERT_TRUE(set_recv_timeout(a.get(), 2000));
    char buf[4];
    EXPECT_EQ(recv_from(a.get(), buf, sizeof buf, nullptr), 2);
}

TEST(Fs, MakeListRemoveTreeWithReadOnlyFile) {
    const std::string root = "platform_fs_test_dir";
    // The folder has a fixed name in the working directory, so remains of an aborted run are
    // cleared first.
    remove_tree(root);
    ASSERT_TRUE(make_dir(root));
    ASSERT_TRUE(make_dir(root));  // existing counts as success
    ASSERT_TRUE(make_dir(root + "/sub"));
    { std::ofstream(root + "/sub/ro.txt") << "x"; }
    // Windows refuses to delete a read-only file, so remove_tree has to deal with the attribute
    // itself.
    std::filesystem::permissions(root + "/sub/ro.txt", std::filesystem::perms::owner_read);
    std::vector<DirEntry> es;
    ASSERT_TRUE(list_dir(root, es));
    // The count of one also shows that the "." and ".." entries are left out.
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].name, "sub");
    EXPECT_TRUE(es[0].is_dir);
    EXPECT_TRUE(remove_tree(root));
    es.clear();
    EXPECT_FALSE(list_dir(root, es));
    EXPECT_FALSE(make_dir(root + "/a/b"));  // one level only
}

TEST(Fs, ReplaceFileReplacesAnExistingTarget) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / scratch_name("nerio2_replace_");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string base = dir.string();
    // The temporary stream closes at the end of the statement, so the text is written out and the
    // file is no longer open when it is moved.
    auto put = [](const std::string& p, const char* text) {
        std::ofstream(p, std::ios::binary) << text;
    };
    auto get = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    put(base + "/new.tmp", "new");
    put(base + "/speed.txt", "old");
    // The target exists already, which is where a plain rename fails on Windows.
    EXPECT_TRUE(platform::replace_file(base + "/new.tmp", base + "/speed.txt"));
    EXPECT_EQ(get(base + "/speed.txt"), "new");
    EXPECT_FALSE(fs::exists(base + "/new.tmp"));
    // Into a free name too; a missing source fails and leaves the target.
    put(base + "/a.tmp", "a");
    EXPECT_TRUE(platform::replace_file(base + "/a.tmp", base + "/b.txt"));
    EXPECT_EQ(get(base + "/b.txt"), "a");
    EXPECT_FALSE(platform::replace_file(base + "/missing.tmp", base + "/b.txt"));
    EXPECT_EQ(get(base + "/b.txt"), "a");
    fs::remove_all(dir);
}

TEST(Fs, WriteFileFlushedReplacesTheWholeFile) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / scratch_name("nerio2_flushed_");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string f = dir.string() + "/r\xE6\x95\xB0.json";  // a UTF-8 name
    auto get = [](const std::string& p) {
        // On Windows a narrow string would be read in the active code page and name another file;
        // u8path takes the bytes as UTF-8.
        std::ifstream in(platform::u8path(p), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string big(300000, 'x');
    EXPECT_TRUE(platform::write_file_flushed(f, big));
    EXPECT_EQ(get(f), big);
    // A shorter text leaves nothing of the longer one behind it.
    EXPECT_TRUE(platform::write_file_flushed(f, "{}\n"));
    // Without truncation the file would keep its 300000 bytes, the last 299997 of them from the
    // first write.
    EXPECT_EQ(get(f), "{}\n");
    // On POSIX a new name survives a crash for certain only after its directory is synced as well,
    // which is a separate step from flushing the file.
    EXPECT_TRUE(platform::flush_dir(dir.string()));
    EXPECT_FALSE(platform::write_file_flushed(dir.string() + "/no/such/dir/x", "a"));
    fs::remove_all(dir);
}

TEST(Fs, Utf8NamesRoundTrip) {
    const std::string root = "platform_fs_utf8_\xE6\x95\xB0\xE6\x8D\xAE";  // "数据"
    const std::string file = "\xE6\x97\xA5\xE5\xBF\x97.txt";               // "日志.txt"
    remove_tree(root);
    ASSERT_TRUE(make_dir(root));
    {
        // A path built from char8_t text is UTF-8 by definition, so the file is created under the
        // right name without using the platform's own conversion.
        std::ofstream(std::filesystem::path(
            std::u8string(reinterpret_cast<const char8_t*>((root + "/" + file).c_str()))))
            << "x";
    }
    std::vector<DirEntry> es;
    ASSERT_TRUE(list_dir(root, es));
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].name, file);
    EXPECT_FALSE(es[0].is_dir);
    EXPECT_TRUE(remove_tree(root));
    EXPECT_FALSE(list_dir(root, es));
}

TEST(Fs, RemoveTreeLeavesLinkTargetsAlone) {
    namespace fs = std::filesystem;
    const std::string root = "platform_fs_link_root", outside = "platform_fs_link_target";
    remove_tree(root);
    remove_tree(outside);
    ASSERT_TRUE(make_dir(root));
    ASSERT_TRUE(make_dir(outside));
    { std::ofstream(outside + "/keep.txt") << "k"; }
    std::error_code ec;
#ifdef _WIN32
    // The runtime's create_directory_symlink is a stub here; ask the system directly.
    const fs::path link = fs::path(root) / "link";
    // The system call takes the link first and the target second, the reverse of the standard
    // function used on the other branch. It returns zero on failure.
    if (!CreateSymbolicLinkW(
            link.c_str(), fs::absolute(outside).c_str(),
            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
    // The target is made absolute because a relative one is resolved from the folder that holds
    // the link, where it would point to nothing.
    fs::create_directory_symlink(fs::absolute(outside), root + "/link", ec);
#endif
    // Creating links can need a privilege the user lacks, so failure skips the test, after
    // removing both folders.
    if (ec) {
        remove_tree(root);
        remove_tree(outside);
        GTEST_SKIP() << "cannot create a directory link here: " << ec.message();
    }
    EXPECT_TRUE(remove_tree(root));
    EXPECT_FALSE(fs::exists(root));
    // A removal that followed the link would have deleted this file.
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
    remove_tree(outside);
}

// Binary mode keeps line ends as they are on disk, so notes compare byte for byte on Windows too.
// A file that cannot be opened gives an empty string.
std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two holders of one file, as two instances in one working folder would be.
TEST(FileLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / scratch_name("nerio2_lock_");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "w").string() + "\xE6\x95\xB0.lock";  // "数" in the name
    const fs::path native = u8path(path);
    std::string detail;
    {
        platform::FileLock first;
        ASSERT_EQ(first.acquire(path, "holder 1\n", detail), platform::LockResult::ok) << detail;
        EXPECT_TRUE(first.held());
        // Read through a separate handle while the lock is held: the note must stay readable for
        // others, or a refused holder could not name the owner.
        EXPECT_EQ(file_text(native), "holder 1\n");
        platform::FileLock second;
        EXPECT_EQ(second.acquire(path, "holder 2", detail), platform::LockResult::held);
        EXPECT_EQ(detail, "holder 1\n");  // who has it, for the message
        EXPECT_FALSE(second.held());
        // The refused attempt must not have touched the file. Truncating it before the lock is won
        // would wipe the owner's note.
        EXPECT_EQ(file_text(native), "holder 1\n");
        first.release();
        EXPECT_FALSE(first.held());
        ASSERT_EQ(second.acquire(path, "h2", detail), platform::LockResult::ok) << detail;
        EXPECT_EQ(file_text(native), "h2");  // the earlier note is gone, not overwritten in part
        EXPECT_EQ(first.acquire(path, "holder 1", detail), platform::LockResult::held);
        EXPECT_EQ(detail, "h2");
    }
    // Both destroyed: free again, and the file stays.
    platform::FileLock third;
    EXPECT_EQ(third.acquire(path, "", detail), platform::LockResult::ok) << detail;
    // Deleting a lock file on release is risky on POSIX: one process could hold the removed file
    // while another locks a new one of the same name.
    EXPECT_TRUE(fs::exists(native));
    // `third` lives past the remove_all below, and Windows does not normally delete a file that is
    // still open.
    third.release();
    // A folder that does not exist: the lock cannot be taken, with the system's reason.
    EXPECT_EQ(third.acquire((dir / "missing" / "x.lock").string(), "n", detail),
              platform::LockResult::error);
    EXPECT_FALSE(detail.empty());
    EXPECT_FALSE(third.held());
    fs::remove_all(dir);
}

TEST(LocalTime, RoundTripsThroughMktime) {
    const std::time_t t = 1706689815;  // 2024-01-31 08:30:15 UTC
    std::tm a{};
    ASSERT_TRUE(local_time(t, a));
    // local_time and mktime use the same time zone, so the offset cancels out and the check holds
    // wherever the test runs.
    EXPECT_EQ(std::mktime(&a), t);
    // Years count from 1900 and months from 0. The moment was chosen well inside a month: at
    // UTC-12 it is still 30 January and at UTC+14 still the 31st, so these values hold in every
    // zone.
    EXPECT_EQ(a.tm_year, 124);
    EXPECT_EQ(a.tm_mon, 0);
}

TEST(LocalTime, SafeFromManyThreads) {
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
        ts.emplace_back([&, i] {
            // The threads ask for moments in four different years, 1999 to 2002, so a result
            // buffer shared between them would show up as a wrong tm_year. The largest product,
            // 1040688000, still fits a 32-bit int.
            const std::time_t t = 86400 * 365 * (30 + i);
            std::tm ref{};
            if (!local_time(t, ref)) ++bad;
            for (int k = 0; k < 2000; ++k) {
                std::tm x{};
                if (!local_time(t, x) || x.tm_year != ref.tm_year || x.tm_yday != ref.tm_yday ||
                    x.tm_hour != ref.tm_hour)
                    ++bad;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
}

#ifdef _WIN32
TEST(Console, CodePagesAreUtf8) {
    // Under a test runner there is often no console; make one for the check.
    const bool own = GetConsoleWindow() == nullptr && AllocConsole();
    // GetConsoleOutputCP gives 0 when the process has no console.
    if (!own && GetConsoleOutputCP() == 0) GTEST_SKIP() << "no console available";
    console_set_utf8();
    // Read before FreeConsole, since afterwards there is no console left to ask.
    const UINT out = GetConsoleOutputCP(), in = GetConsoleCP();
    if (own) FreeConsole();
    EXPECT_EQ(out, 65001u);
    EXPECT_EQ(in, 65001u);
}
#endif

TEST(Fs, DriveAloneCountsAsExisting) {
    // make_dirs walks "C:/data/x" from its first component, the drive.
    const std::filesystem::path root = std::filesystem::current_path().root_name();
    if (root.empty()) GTEST_SKIP() << "paths have no drive component here";
    // The bare drive, such as "C:", cannot be created, yet it must count as success or a walk from
    // the first component would stop there.
    EXPECT_TRUE(make_dir(root.string()));
    const std::string nested = std::filesystem::current_path().string() + "\\drive_walk_dir";
    EXPECT_TRUE(make_dir(nested));
    std::filesystem::remove(nested);
}

TEST(Args, ProgramNameLeftOutRestKeptInOrder) {
    char a0[] = "prog", a1[] = "--pcd", a2[] = "x.pcd";
    // Ends in a null pointer like the argv of main; the count of 3 leaves it out.
    char* argv[] = {a0, a1, a2, nullptr};
    const auto args = utf8_args(3, argv);
    // On Windows the wide command line of this test process is read instead; its own
    // arguments (none beyond gtest's) are what comes back, so only the shape is checked there.
#ifndef _WIN32
    EXPECT_EQ(args, (std::vector<std::string>{"--pcd", "x.pcd"}));
#else
    // A conversion that counted the terminator into the length would leave a NUL at the end of a
    // string.
    for (const auto& s : args) EXPECT_EQ(s.find('\0'), std::string::npos);
#endif
}
