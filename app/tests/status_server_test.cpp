// The status server on a loopback port: answers, methods, HEAD, the connection caps and the
// reserved slots, silent, slow and oversized clients, streamed files, and a stop while clients
// hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "status_server.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

platform::Socket connect_to(uint16_t port) {
    platform::Socket s(platform::tcp_socket());
    if (!s.valid()) return s;
    if (!platform::connect_start(s.get(), {platform::LOOPBACK_IP, port})) return platform::Socket();
    platform::set_recv_timeout(s.get(), 20000);  // a hang shows as a failure, not a stuck test
    return s;
}

// Everything until the server closes.
std::string read_all(platform::socket_t s) {
    std::string out;
    char buf[8192];
    for (;;) {
        long n = platform::recv_bytes(s, buf, sizeof buf);
        // A close, an error and the 20 s receive time-out all end the loop; the caller gets
        // whatever had arrived by then, which may be nothing.
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Host order, with 127 in the top byte: loopback(2) is 0x7F000002, that is 127.0.0.2. The host
// part must stay below 1 << 24 or it would spill into the 127.
uint32_t loopback(uint32_t host) {
    return (127u << 24) | host;
}

// A connection from the loopback address `from` (any address of 127.0.0.0/8 is local).
platform::Socket connect_from(uint32_t from, uint16_t port) {
    platform::Socket s(platform::tcp_socket());
    if (!s.valid()) return s;
    // The source address has to be bound before connecting, as the server counts connections by
    // it; port 0 lets the system pick a free one.
    if (!platform::bind_socket(s.get(), {from, 0})) return platform::Socket();
    if (!platform::connect_start(s.get(), {platform::LOOPBACK_IP, port})) return platform::Socket();
    platform::set_recv_timeout(s.get(), 20000);
    return s;
}

// Returns "" when the connection cannot be made, so a caller's check for a status line fails
// instead of needing a separate test.
std::string get_from(uint32_t from, uint16_t port, const std::string& path) {
    platform::Socket s = connect_from(from, port);
    if (!s.valid()) return "";
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    platform::send_all(s.get(), req.data(), req.size());
    return read_all(s.get());
}

// Sends the request as given, so a test can add a body or leave parts out. It relies on the server
// closing after its answer: read_all has no other regular end and does not look at Content-Length.
std::string http_exchange(uint16_t port, const std::string& request) {
    platform::Socket s = connect_to(port);
    if (!s.valid()) return "";
    platform::send_all(s.get(), request.data(), request.size());
    return read_all(s.get());
}

std::string get(uint16_t port, const std::string& method, const std::string& path) {
    return http_exchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string header_value(const std::string& resp, const std::string& name) {
    // The leading CRLF ties the name to the start of a line, so "Length" does not match inside
    // "Content-Length". The case must match exactly.
    const size_t p = resp.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "";
    // Skips the CRLF, the name and ": ". For "Allow" that is p + 4 + 5, so the value starts at p +
    // 9.
    const size_t b = p + 4 + name.size();
    return resp.substr(b, resp.find("\r\n", b) - b);
}

// Splits at the first blank line. An empty body and a response without a complete head both give
// "", so tests check the status line as well.
std::string body_of(const std::string& resp) {
    const size_t p = resp.find("\r\n\r\n");
    return p == std::string::npos ? "" : resp.substr(p + 4);
}

class StatusServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        StatusContext ctx;
        ctx.state = &state;
        // Only a name is made up here, random so that parallel runs do not share it; a test that
        // needs files creates the directory itself.
        data_root = (std::filesystem::temp_directory_path() /
                     ("status_server_" + std::to_string(std::random_device{}())))
                        .string();
        ctx.data_root = data_root;
        server = std::make_unique<StatusServer>(ctx);
        std::string err;
        // Port 0 asks for a free port, which is then read back from the server. A fatal failure in
        // SetUp keeps the test body from running.
        ASSERT_TRUE(server->start("127.0.0.1", 0, err)) << err;
        port = server->port();
        ASSERT_NE(port, 0);
    }
    // Connecting on the client side does not mean that the server has counted the connection yet,
    // so tests poll here before relying on it.
    void wait_active(size_t n) {
        const auto until = Clock::now() + 20s;
        while (server->active_connections() < n && Clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(server->active_connections(), n);
    }
    void TearDown() override {
        // The server goes first, so that it no longer uses the directory or the state it points
        // to. The error_code overload does not throw, and a directory that was never created is no
        // error.
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(data_root, ec);
    }
    ServiceState state;
    std::string data_root;
    std::unique_ptr<StatusServer> server;
    uint16_t port = 0;
};

TEST_F(StatusServerTest, AnswersGetAndHeadAndRefusesOtherMethods) {
    // Set after the server has started: the context holds a pointer to the state, so the answer
    // must show the new version.
    state.set_program("1.2.3", "tcp");
    const std::string r = get(port, "GET", "/api/status");
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    ASSERT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
    EXPECT_EQ(header_value(r, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(header_value(r, "Connection"), "close");
    const std::string body = body_of(r);
    EXPECT_EQ(header_value(r, "Content-Length"), std::to_string(body.size()));
    EXPECT_NE(body.find("\"version\":\"1.2.3\""), std::string::npos);

    const std::string h = get(port, "HEAD", "/");
    ASSERT_EQ(h.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(body_of(h).empty());
    // HEAD must announce the length of the page it leaves out, not 0.
    EXPECT_EQ(header_value(h, "Content-Length"), std::to_string(dashboard_html().size()));

    const std::string p =
        http_exchange(port, "POST /api/status HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(p.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << p;
    EXPECT_EQ(header_value(p, "Allow"), "GET, HEAD");
    EXPECT_EQ(get(port, "GET", "/nope").rfind("HTTP/1.1 404 ", 0), 0u);
}

TEST_F(StatusServerTest, ASilentClientDoesNotHoldOthersBack) {
    platform::Socket silent = connect_to(port);
    ASSERT_TRUE(silent.valid());
    // The head stops in the middle of a header line, so the server keeps waiting for the rest
    // while the next request comes in.
    const std::string part = "GET /api/status HTTP/1.1\r\nHost:";
    platform::send_all(silent.get(), part.data(), part.size());
    wait_active(1);
    const std::string r = get(port, "GET", "/metrics");
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// Idle clients from four addresses fill every general slot: the pages are turned away, the
// reserved slots still answer /metrics and /api/status, and all is served again once they go.
TEST_F(StatusServerTest, ConnectionsBeyondTheCapAreTurnedAwayAndServedAgainLater) {
    std::vector<platform::Socket> idle;
    for (size_t i = 0; i < STATUS_MAX_CONNECTIONS; ++i) {
        idle.push_back(connect_from(loopback(2 + i / STATUS_MAX_PER_ADDRESS), port));
        ASSERT_TRUE(idle.back().valid());
    }
    wait_active(STATUS_MAX_CONNECTIONS);
    const std::string busy = get(port, "GET", "/");
    EXPECT_EQ(busy.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << busy;
    // The last path checks that a query string does not cost a request its reserved slot.
    for (const char* path : {"/api/status", "/metrics", "/metrics?x=1"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(port, "GET", path).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
    EXPECT_EQ(get(port, "GET", "/api/tasks").rfind("HTTP/1.1 503 ", 0), 0u);
    idle.clear();
    // Once they have gone the server answers again.
    std::string r;
    const auto until = Clock::now() + 20s;
    // The server notices the closed clients in its own time, so a 503 is still acceptable at first
    // and the request is repeated.
    do {
        r = get(port, "GET", "/");
        if (r.rfind("HTTP/1.1 200", 0) == 0) break;
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < until);
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// Slow clients from one address that reconnect whenever they are closed hold no more than that
// address's share: another address is served, and the same address still gets its status.
TEST_F(StatusServerTest, SlowClientsOfOneAddressHoldOnlyItsShare) {
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::vector<platform::Socket> slow(STATUS_MAX_CONNECTIONS);
        while (!stop) {
            for (auto& c : slow) {
                char b = 0;
                // Closed by the server (or never opened): reconnect at once and start a head.
                if (c.valid() &&
                    platform::wait_readable(c.get(), 0) == platform::WaitResult::timeout)
                    continue;
                // Readable with data means that the server sent something, so the socket is kept
                // until a later pass reads its end.
                if (c.valid() && platform::recv_bytes(c.get(), &b, 1) > 0) continue;
                c = connect_from(loopback(2), port);
                const std::string part = "GET / HTTP/1.1\r\nX:";
                if (c.valid()) platform::send_all(c.get(), part.data(), part.size());
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    // The requests below prove something only once the flood holds its full share. The ASSERT
    // inside returns from the helper alone, so the join is still reached; leaving the test with
    // the thread joinable would terminate the program.
    wait_active(STATUS_MAX_PER_ADDRESS);
    EXPECT_EQ(get(port, "GET", "/").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(get(port, "GET", "/api/tasks").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    size_t answered = 0;
    for (int i = 0; i < 5; ++i)
        if (get_from(loopback(2), port, "/metrics").rfind("HTTP/1.1 200 OK\r\n", 0) == 0)
            ++answered;
    EXPECT_EQ(answered, 5u);
    // Must come before the join, as the flood loop ends only on this flag.
    stop = true;
    flood.join();
}

// A head trickled in byte by byte ends at the head deadline, not when the bytes stop.
TEST_F(StatusServerTest, AHeadTrickledInEndsAtTheHeadDeadline) {
    platform::Socket s = connect_to(port);
    ASSERT_TRUE(s.valid());
    // 1026 bytes without a blank line, so the head never becomes complete.
    const std::string head = "GET /api/status HTTP/1.1\r\n" + std::string(1000, 'X');
    const auto t0 = Clock::now();
    bool closed = false;
    for (char ch : head) {
        if (!platform::send_all(s.get(), &ch, 1)) {
            closed = true;
            break;
        }
        // Paces the bytes at one per 100 ms and notices the close too, since a closed connection
        // counts as readable.
        if (platform::wait_readable(s.get(), 100) != platform::WaitResult::timeout) {
            closed = true;
            break;
        }
    }
    const auto took = Clock::now() - t0;
    EXPECT_TRUE(closed);
    // The server may have accepted the connection shortly before t0 was taken, hence the 50 ms of
    // slack.
    EXPECT_GE(took, std::chrono::milliseconds(STATUS_HEAD_DEADLINE_MS - 50));
    EXPECT_LT(took, 20s);  // the head's bytes would have lasted 100 s
    EXPECT_EQ(read_all(s.get()), "");
}

TEST_F(StatusServerTest, LargeFilesAreStreamedWhole) {
    const std::filesystem::path dir = std::filesystem::path(data_root) / "20240131/083015_A";
    std::filesystem::create_directories(dir);
    std::string text;
    // Differing lines ("0", "7919", "15838") make a lost, repeated or swapped chunk show up, and
    // the extra 123 bytes make the text longer than three full chunks.
    for (size_t i = 0; text.size() < 3 * STATUS_SEND_CHUNK_BYTES + 123; ++i)
        text += std::to_string(i * 7919) + "\n";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is requested.
    std::ofstream(dir / "count_data.pcd", std::ios::binary) << text;
    const std::string r = get(port, "GET", "/tasks/20240131/083015_A/count_data.pcd");
    ASSERT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(header_value(r, "Content-Length"), std::to_string(text.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print both texts in full.
    EXPECT_TRUE(body_of(r) == text);
    const std::string h = get(port, "HEAD", "/tasks/20240131/083015_A/count_data.pcd");
    EXPECT_EQ(header_value(h, "Content-Length"), std::to_string(text.size()));
    EXPECT_TRUE(body_of(h).empty());
}

TEST_F(StatusServerTest, AnOversizedHeadIsClosedWithoutAnAnswer) {
    platform::Socket s = connect_to(port);
    ASSERT_TRUE(s.valid());
    std::string head = "GET / HTTP/1.1\r\nX: " + std::string(STATUS_MAX_HEAD + 10000, 'a');
    // The result is not checked, as the server may close before it has taken all the bytes.
    platform::send_all(s.get(), head.data(), head.size());
    EXPECT_EQ(read_all(s.get()), "");
}

TEST_F(StatusServerTest, StopEndsHangingClients) {
    std::vector<platform::Socket> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(connect_to(port));
    // All four must be held by the server before the stop, or it would have nothing to end.
    wait_active(4);
    const auto t0 = Clock::now();
    server->stop();
    EXPECT_LT(Clock::now() - t0, 5s);  // not the receive time-out of the clients
    EXPECT_EQ(server->active_connections(), 0u);
    for (auto& s : idle) EXPECT_EQ(read_all(s.get()), "");
}

TEST(StatusServerStart, RefusesAddressesItCannotUse) {
    ServiceState state;
    StatusContext ctx;
    ctx.state = &state;
    StatusServer a(ctx);
    std::string err;
    EXPECT_FALSE(a.start("localhost", 0, err));
    EXPECT_NE(err.find("IPv4"), std::string::npos);
    // The same object must be able to start after a refused attempt.
    ASSERT_TRUE(a.start("127.0.0.1", 0, err)) << err;
    StatusServer b(ctx);
    EXPECT_FALSE(b.start("127.0.0.1", a.port(), err));  // taken
    EXPECT_NE(err.find("bind"), std::string::npos);
}

}  // namespace
