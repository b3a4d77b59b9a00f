// The command servers' limits, with a whole server running in this process on a loopback port
// the system picks (no lidar: scan starts fail, everything else answers).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "client_filter.h"
#include "config.h"
#include "nerio2_driver.h"
#include "platform/net.h"
#include "service_state.h"
#include "tcp_server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Console capture that many server threads may write to at once.
class SyncCapture : public std::streambuf {
  public:
    explicit SyncCapture(std::ostream& os) : os_(os), old_(os.rdbuf(this)) {}
    ~SyncCapture() override { os_.rdbuf(old_); }
    std::string text() {
        std::lock_guard<std::mutex> lk(m_);
        return buf_;
    }
    int count(const std::string& needle) {
        const std::string t = text();
        int n = 0;
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
        return n;
    }

  protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return 0;
        std::lock_guard<std::mutex> lk(m_);
        buf_ += static_cast<char>(c);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lk(m_);
        buf_.append(s, static_cast<size_t>(n));
        return n;
    }

  private:
    std::ostream& os_;
    std::streambuf* old_;
    std::mutex m_;
    std::string buf_;
};

// A server of the given mode with `configure` applied to its settings.
class RunningServer {
  public:
    RunningServer(bool http, void (*configure)(AppConfig&))
        : cwd_("server_limits"), out_(std::cout), err_(std::cerr) {
        AppConfig c;
        c.radar.ip = "127.0.0.1";
        c.radar.port = 1;
        c.server.mode = http ? "http" : "tcp";
        c.server.port = 0;
        if (configure) configure(c);
        cfg = c;
        publish_config(c);
        thread_ = std::thread([this, http] {
            if (http)
                run_http_server(driver_);
            else
                run_tcp_server(driver_);
        });
        const auto end = Clock::now() + 10s;
        while ((port_ = server_listen_port()) == 0 && Clock::now() < end)
            std::this_thread::sleep_for(5ms);
    }
    ~RunningServer() {
        request_server_stop();
        thread_.join();
        cfg = AppConfig{};
        publish_config(cfg);
    }
    uint16_t port() const { return port_; }
    SyncCapture& out() { return out_; }
    SyncCapture& err() { return err_; }

  private:
    test_support::ScopedTempCwd cwd_;
    SyncCapture out_, err_;
    nerio2::nerio2_driver driver_;
    std::thread thread_;
    uint16_t port_ = 0;
};

platform::Socket connect_to(uint16_t port) {
    platform::Socket s(platform::tcp_socket());
    EXPECT_TRUE(platform::connect_start(s.get(), {platform::LOOPBACK_IP, port}));
    platform::set_recv_timeout(s.get(), 20000);
    return s;
}

bool send_str(const platform::Socket& s, const std::string& t) {
    return platform::send_all(s.get(), t.data(), t.size());
}

// Everything the peer sends until it closes; `closed` tells whether it did (rather than time out).
std::string read_to_close(const platform::Socket& s, bool* closed) {
    std::string got;
    char buf[4096];
    for (;;) {
        long n = platform::recv_bytes(s.get(), buf, sizeof buf);
        if (n <= 0) {
            // A close with our bytes still unread arrives as a reset; a time-out is no close.
            if (closed) {
                const platform::NetErr e = platform::last_net_error();
                *closed = n == 0 ||
                          (e != platform::NetErr::timed_out && e != platform::NetErr::would_block);
            }
            return got;
        }
        got.append(buf, static_cast<size_t>(n));
    }
}

// One TCP command and its reply (without '>'); "" when none comes.
std::string ask(const platform::Socket& s, const std::string& cmd) {
    if (!send_str(s, cmd + ">")) return "";
    std::string got;
    char c;
    while (platform::recv_bytes(s.get(), &c, 1) == 1) {
        if (c == '>') return got;
        got += c;
    }
    return "";
}

const std::string STOP = R"({"function":"check","scan":"stop"})";
const std::string NOT_RUNNING = R"({"code":200,"message":"scan not running"})";

std::string post(const std::string& body) {
    return "POST /cmd HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Waits until `pred` holds; false on time-out.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// ---- Connection caps --------------------------------------------------------------------------

TEST(ConnectionCap, TcpConnectionBeyondTheCapIsClosedAtOnce) {
    RunningServer srv(false, [](AppConfig& c) { c.server.max_connections = 3; });
    ASSERT_NE(srv.port(), 0);
    std::vector<platform::Socket> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connect_to(srv.port()));
        ASSERT_EQ(ask(held.back(), STOP), NOT_RUNNING) << i;
    }
    // Three more, at once: each closed without a reply, one console line for all of them.
    for (int i = 0; i < 3; ++i) {
        platform::Socket extra = connect_to(srv.port());
        send_str(extra, STOP + ">");
        bool closed = false;
        EXPECT_EQ(read_to_close(extra, &closed), "");
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(eventually([&] { return srv.out().count("[TCP] 连接数已达上限 3") > 0; }));
    EXPECT_EQ(srv.out().count("[TCP] 连接数已达上限 3, 新连接已关闭"), 1) << srv.out().text();
    // The held ones are still served; once one leaves there is room again.
    EXPECT_EQ(ask(held[2], STOP), NOT_RUNNING);
    held.erase(held.begin());
    bool served = eventually([&] {
        platform::Socket again = connect_to(srv.port());
        return ask(again, STOP) == NOT_RUNNING;
    });
    EXPECT_TRUE(served);
}

TEST(ConnectionCap, HttpConnectionBeyondTheCapIsClosedAtOnce) {
    RunningServer srv(true, [](AppConfig& c) { c.server.max_connections = 2; });
    ASSERT_NE(srv.port(), 0);
    // Two peers hold their connections with half a head.
    std::vector<platform::Socket> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connect_to(srv.port()));
        send_str(held.back(), "POST /cmd HTTP/1.1\r\n");
    }
    // Wait until both are counted (the third is then refused), then try one more.
    bool refused = eventually([&] {
        platform::Socket extra = connect_to(srv.port());
        send_str(extra, post(STOP));
        bool closed = false;
        return read_to_close(extra, &closed).empty() && closed;
    });
    EXPECT_TRUE(refused);
    // The line follows the close.
    EXPECT_TRUE(eventually([&] {
        return srv.out().count("[HTTP] 连接数已达上限 2, 新连接已关闭") == 1;
    })) << srv.out().text();
    held.clear();
    bool served = eventually([&] {
        platform::Socket again = connect_to(srv.port());
        send_str(again, post(STOP));
        return read_to_close(again, nullptr).find(NOT_RUNNING) != std::string::npos;
    });
    EXPECT_TRUE(served);
}

// ---- Budget of unfinished messages ----------------------------------------------------------

TEST(ByteBudget, TakesUpToTheLimitAndGivesBack) {
    ByteBudget b(100);
    EXPECT_TRUE(b.take(60));
    EXPECT_FALSE(b.take(41));
    EXPECT_EQ(b.used(), 60u);
    EXPECT_TRUE(b.take(40));
    EXPECT_FALSE(b.take(1));
    b.give(100);
    EXPECT_EQ(b.used(), 0u);
    EXPECT_FALSE(b.take(101));
    EXPECT_TRUE(b.take(0));
}

// Peers that each hold part of a message: past the budget the next one is closed, a client that
// sends whole commands is served throughout, and every byte is given back when they go.
TEST(PendingBudget, TcpPartialMessagesBeyondTheBudgetCloseTheirConnection) {
    RunningServer srv(false, [](AppConfig& c) { c.server.max_pending_mib = 1; });
    ASSERT_NE(srv.port(), 0);
    platform::Socket real = connect_to(srv.port());
    ASSERT_EQ(ask(real, STOP), NOT_RUNNING);
    // Each holds 64 KiB free plus 300 KiB, charged as the whole storage blocks it takes beyond
    // the free allowance (320 KiB): the fourth does not fit.
    const std::string part(PENDING_FREE_BYTES + (300u << 10), ' ');
    const size_t share =
        (part.size() + FRAMER_BLOCK_BYTES - 1) / FRAMER_BLOCK_BYTES * FRAMER_BLOCK_BYTES -
        PENDING_FREE_BYTES;
    ASSERT_EQ(share, 320u << 10);
    std::vector<platform::Socket> holders;
    for (int i = 0; i < 3; ++i) {
        holders.push_back(connect_to(srv.port()));
        ASSERT_TRUE(send_str(holders.back(), part));
        // Held: the budget has grown by this peer's share.
        const size_t want = static_cast<size_t>(i + 1) * share;
        EXPECT_TRUE(eventually([&] { return pending_budget().used() == want; }))
            << pending_budget().used();
        EXPECT_EQ(ask(real, STOP), NOT_RUNNING);
    }
    platform::Socket fourth = connect_to(srv.port());
    send_str(fourth, part);
    bool closed = false;
    EXPECT_EQ(read_to_close(fourth, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(srv.out().count("[TCP] 所有连接未完成消息的内存预算已满 (1 MiB), 关闭此连接"), 1)
        << srv.out().text();
    EXPECT_EQ(ask(real, STOP), NOT_RUNNING);
    // A holder that finishes its message gets its reply and gives its share back.
    ASSERT_TRUE(send_str(holders[0], ">" + STOP + ">"));
    EXPECT_TRUE(eventually([&] { return pending_budget().used() == 2u * share; }))
        << pending_budget().used();
    holders.clear();
    EXPECT_TRUE(eventually([&] { return pending_budget().used() == 0; }))
        << pending_budget().used();
}

TEST(PendingBudget, HttpBodyThatDoesNotFitIsRefusedBeforeItIsRead) {
    RunningServer srv(true, [](AppConfig& c) { c.server.max_pending_mib = 1; });
    ASSERT_NE(srv.port(), 0);
    struct Case {
        size_t body;
        bool answered;
    };
    // Free allowance plus the whole budget fits; one byte more does not.
    const Case cases[] = {{PENDING_FREE_BYTES + (1u << 20), true},
                          {PENDING_FREE_BYTES + (1u << 20) + 1, false},
                          {4u << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        platform::Socket s = connect_to(srv.port());
        const std::string body = STOP + std::string(c.body - STOP.size(), ' ');
        const std::string head =
            "POST /cmd HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        send_str(s, head);
        if (c.answered) send_str(s, body);
        bool closed = false;
        const std::string got = read_to_close(s, &closed);
        EXPECT_TRUE(closed);
        if (c.answered)
            EXPECT_NE(got.find("\r\n\r\n" + NOT_RUNNING), std::string::npos) << got;
        else
            EXPECT_EQ(got, "");
    }
    EXPECT_TRUE(eventually([&] { return pending_budget().used() == 0; }));
    EXPECT_EQ(srv.out().count("[HTTP] 所有连接未完成消息的内存预算已满 (1 MiB)"), 1)
        << srv.out().text();
}

// ---- Replies that carry a '>' ---------------------------------------------------------------

// A stored reply with '>' in its text (here one found for a task) comes back as one frame, and
// the connection stays in step: the next command gets its own reply.
TEST(ReplyFrame, StoredReplyWithATerminatorInItIsOneFrame) {
    service_state().reset_for_tests();
    RunningServer srv(false, nullptr);
    ASSERT_NE(srv.port(), 0);
    FinishedTask t;
    t.function = "count";
    t.task_id = "T9";
    t.outcome = "done";
    t.reply = R"({"code":200,"message":"count done","count":3,"task_id":"T9","note":"a>b>"})";
    t.task_dir = "data/20261221/101500_T9";
    service_state().finish_request(t);
    platform::Socket s = connect_to(srv.port());
    EXPECT_EQ(ask(s, R"({"function":"result","task_id":"T9"})"),
              R"({"code":200,"message":"count done","count":3,"task_id":"T9",)"
              R"("note":"a\u003eb\u003e","evidence":"data/20261221/101500_T9"})");
    EXPECT_EQ(ask(s, STOP), NOT_RUNNING);
    service_state().reset_for_tests();
}

// ---- Who may connect ---------------------------------------------------------------------

TEST(AllowRule, AddressesAndPrefixes) {
    struct Case {
        const char* rule;
        bool valid;
        const char* inside;
        const char* outside;
    };
    const Case cases[] = {
        {"127.0.0.2", true, "127.0.0.2", "127.0.0.3"},
        {"127.0.0.16/28", true, "127.0.0.31", "127.0.0.32"},
        {"127.0.0.0/8", true, "127.255.1.2", "128.0.0.1"},
        {"0.0.0.0/0", true, "127.0.0.9", nullptr},
        {"127.0.0.5/32", true, "127.0.0.5", "127.0.0.4"},
        {"127.0.0.1/33", false, nullptr, nullptr},
        {"127.0.0.1/", false, nullptr, nullptr},
        {"127.0.0.1/-1", false, nullptr, nullptr},
        {"127.0.0", false, nullptr, nullptr},
        {"localhost", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        AllowRule r;
        ASSERT_EQ(parse_allow_rule(c.rule, r), c.valid);
        if (!c.valid) continue;
        uint32_t ip = 0;
        ASSERT_TRUE(platform::parse_ipv4(c.inside, ip));
        EXPECT_TRUE(client_allowed({r}, ip));
        if (c.outside) {
            ASSERT_TRUE(platform::parse_ipv4(c.outside, ip));
            EXPECT_FALSE(client_allowed({r}, ip));
        }
    }
    uint32_t any = 0;
    ASSERT_TRUE(platform::parse_ipv4("127.0.0.77", any));
    EXPECT_TRUE(client_allowed({}, any));  // no list: everyone
}

// A client whose own address is `from` (a loopback address other than 127.0.0.1 where needed).
platform::Socket connect_from(const char* from, uint32_t to_ip, uint16_t port) {
    platform::Socket s(platform::tcp_socket());
    uint32_t src = 0;
    EXPECT_TRUE(platform::parse_ipv4(from, src));
    EXPECT_TRUE(platform::bind_socket(s.get(), {src, 0}));
    EXPECT_TRUE(platform::connect_start(s.get(), {to_ip, port}));
    platform::set_recv_timeout(s.get(), 20000);
    return s;
}

TEST(ServerDoors, BindsOnlyTheAddressGiven) {
    RunningServer srv(false, [](AppConfig& c) { c.server.bind = "127.0.0.2"; });
    ASSERT_NE(srv.port(), 0);
    uint32_t bound = 0;
    ASSERT_TRUE(platform::parse_ipv4("127.0.0.2", bound));
    platform::Socket ok = connect_from("127.0.0.1", bound, srv.port());
    EXPECT_EQ(ask(ok, STOP), NOT_RUNNING);
    // Nothing listens on another loopback address. Not 127.0.0.1: the parallel suite's other
    // listeners take ports there, and one may hold this number; a server on the wildcard
    // address would answer here too.
    uint32_t elsewhere = 0;
    ASSERT_TRUE(platform::parse_ipv4("127.0.0.94", elsewhere));
    platform::Socket other(platform::tcp_socket());
    ASSERT_TRUE(platform::bind_socket(other.get(), {platform::LOOPBACK_IP, 0}));
    platform::set_nonblocking(other.get(), true);
    const bool connected =
        platform::connect_start(other.get(), {elsewhere, srv.port()}) ||
        platform::wait_connected(other.get(), 8000) == platform::WaitResult::ready;
    EXPECT_FALSE(connected);
    EXPECT_GE(srv.out().count("[TCP] 监听地址: 127.0.0.2\n"), 1) << srv.out().text();
}

TEST(ServerDoors, ClientsOutsideTheAllowListAreClosedAtOnce) {
    for (bool http : {false, true}) {
        SCOPED_TRACE(http ? "http" : "tcp");
        RunningServer srv(http, [](AppConfig& c) {
            c.server.bind = "127.0.0.1";
            c.server.allow = {"127.0.0.2", "127.0.0.16/28"};
        });
        ASSERT_NE(srv.port(), 0);
        const std::string tag = http ? "[HTTP]" : "[TCP]";
        struct Case {
            const char* from;
            bool let_in;
        };
        const Case cases[] = {
            {"127.0.0.2", true}, {"127.0.0.20", true}, {"127.0.0.1", false}, {"127.0.0.33", false}};
        int refused = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.from);
            platform::Socket s = connect_from(c.from, platform::LOOPBACK_IP, srv.port());
            if (http) {
                send_str(s, post(STOP));
                const std::string got = read_to_close(s, nullptr);
                EXPECT_EQ(got.find(NOT_RUNNING) != std::string::npos, c.let_in) << got;
            } else if (c.let_in) {
                EXPECT_EQ(ask(s, STOP), NOT_RUNNING);
            } else {
                bool closed = false;
                EXPECT_EQ(read_to_close(s, &closed), "");
                EXPECT_TRUE(closed);
            }
            if (!c.let_in) {
                ++refused;
                // The first refusal has its line (it follows the close); a second one within
                // the line interval is only counted.
                const std::string line = tag + " 拒绝未允许的客户端 " + c.from + ", 连接已关闭";
                if (refused == 1) {
                    EXPECT_TRUE(eventually([&] { return srv.out().count(line) == 1; }))
                        << srv.out().text();
                }
            }
        }
        EXPECT_GE(srv.out().count(tag + " 只接受这些客户端: 127.0.0.2, 127.0.0.16/28\n"), 1);
    }
}

}  // namespace
