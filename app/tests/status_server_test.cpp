// The status server on a loopback port: answers, methods, HEAD, the connection cap, silent and
// oversized clients, and a stop while clients hang.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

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
    const size_t p = resp.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "";
    const size_t b = p + 4 + name.size();
    return resp.substr(b, resp.find("\r\n", b) - b);
}

std::string body_of(const std::string& resp) {
    const size_t p = resp.find("\r\n\r\n");
    return p == std::string::npos ? "" : resp.substr(p + 4);
}

class StatusServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        StatusContext ctx;
        ctx.state = &state;
        ctx.data_root = "status_server_test_no_data";
        server = std::make_unique<StatusServer>(ctx);
        std::string err;
        ASSERT_TRUE(server->start("127.0.0.1", 0, err)) << err;
        port = server->port();
        ASSERT_NE(port, 0);
    }
    void wait_active(size_t n) {
        const auto until = Clock::now() + 20s;
        while (server->active_connections() < n && Clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(server->active_connections(), n);
    }
    ServiceState state;
    std::unique_ptr<StatusServer> server;
    uint16_t port = 0;
};

TEST_F(StatusServerTest, AnswersGetAndHeadAndRefusesOtherMethods) {
    state.set_program("1.2.3", "tcp");
    const std::string r = get(port, "GET", "/api/status");
    ASSERT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
    EXPECT_EQ(header_value(r, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(header_value(r, "Connection"), "close");
    const std::string body = body_of(r);
    EXPECT_EQ(header_value(r, "Content-Length"), std::to_string(body.size()));
    EXPECT_NE(body.find("\"version\":\"1.2.3\""), std::string::npos);

    const std::string h = get(port, "HEAD", "/");
    ASSERT_EQ(h.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(body_of(h).empty());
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
    const std::string part = "GET /api/status HTTP/1.1\r\nHost:";
    platform::send_all(silent.get(), part.data(), part.size());
    wait_active(1);
    const std::string r = get(port, "GET", "/metrics");
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(StatusServerTest, ConnectionsBeyondTheCapAreTurnedAwayAndServedAgainLater) {
    std::vector<platform::Socket> idle;
    for (size_t i = 0; i < STATUS_MAX_CONNECTIONS; ++i) {
        idle.push_back(connect_to(port));
        ASSERT_TRUE(idle.back().valid());
    }
    wait_active(STATUS_MAX_CONNECTIONS);
    const std::string busy = get(port, "GET", "/api/status");
    EXPECT_EQ(busy.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << busy;
    idle.clear();
    // Once they have gone the server answers again.
    std::string r;
    const auto until = Clock::now() + 20s;
    do {
        r = get(port, "GET", "/api/status");
        if (r.rfind("HTTP/1.1 200", 0) == 0) break;
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < until);
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(StatusServerTest, AnOversizedHeadIsClosedWithoutAnAnswer) {
    platform::Socket s = connect_to(port);
    ASSERT_TRUE(s.valid());
    std::string head = "GET / HTTP/1.1\r\nX: " + std::string(STATUS_MAX_HEAD + 10000, 'a');
    platform::send_all(s.get(), head.data(), head.size());
    EXPECT_EQ(read_all(s.get()), "");
}

TEST_F(StatusServerTest, StopEndsHangingClients) {
    std::vector<platform::Socket> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(connect_to(port));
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
    ASSERT_TRUE(a.start("127.0.0.1", 0, err)) << err;
    StatusServer b(ctx);
    EXPECT_FALSE(b.start("127.0.0.1", a.port(), err));  // taken
    EXPECT_NE(err.find("bind"), std::string::npos);
}

}  // namespace
