// The command servers under load: many TCP clients cycling requests at once, hundreds of HTTP
// exchanges, and a crowd of HTTP peers that stop halfway through their head. nerio2_measure and
// nerio2_sim run as processes; all traffic stays on 127.0.0.1 and every loop is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "platform/net.h"
#include "process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The service's total deadline for an HTTP head and body.
constexpr long HTTP_TOTAL_DEADLINE_MS_E2E = 30000;

using e2e::Client;
using e2e::count_of;
using e2e::fd_count;
using e2e::post_request;
using e2e::well_formed;

using e2e::BOX;

bool is_result(const std::string& m) {
    return m.find("\"count done\"") != std::string::npos ||
           m.find("\"detect done\"") != std::string::npos;
}

struct HttpReply {
    int status = 0;
    std::string body;
    std::string raw;
};

// Compiled once before any client thread starts: compiling a std::regex writes the shared locale's
// character cache, which concurrent clients would race on.
const std::regex HTTP_HEAD_SHAPE(
    "HTTP/1\\.1 ([0-9]{3}) [A-Za-z ]+\r\n(?:[A-Za-z-]+: [^\r\n]*\r\n)*\r\n");
const std::regex HTTP_CONTENT_LENGTH("\r\nContent-Length: ([0-9]+)\r\n");

// One HTTP exchange. `status` stays 0 unless the response is a complete, consistent one:
// status line, Content-Length equal to the body's length, the connection closed after it.
HttpReply http(uint16_t port, const std::string& request) {
    HttpReply r;
    platform::Socket s(platform::tcp_socket());
    if (!platform::connect_start(s.get(), {platform::LOOPBACK_IP, port})) return r;
    platform::set_recv_timeout(s.get(), 20000);
    platform::send_all(s.get(), request.data(), request.size());
    char b[4096];
    long n;
    while (r.raw.size() < 100000 && (n = platform::recv_bytes(s.get(), b, sizeof b)) > 0)
        r.raw.append(b, static_cast<size_t>(n));
    std::smatch m;
    if (!std::regex_search(r.raw, m, HTTP_HEAD_SHAPE, std::regex_constants::match_continuous))
        return r;
    const std::string head = m[0];
    std::smatch len;
    if (!std::regex_search(head, len, HTTP_CONTENT_LENGTH)) return r;
    r.body = r.raw.substr(head.size());
    if (r.body.size() != std::stoul(len[1])) return r;
    if (head.find("\r\nConnection: close\r\n") == std::string::npos) return r;
    r.status = std::stoi(m[1]);
    e2e::log_reply(r.body);
    return r;
}

// Polls until the process holds `want` descriptors again; the last count seen.
int settle_fds(pid_t pid, int want, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    int n = fd_count(pid);
    while (n != want && Clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        n = fd_count(pid);
    }
    return n;
}

// The simulator and the service in a fresh working directory.
class Service : public e2e::ServiceRun {
  public:
    Service(const std::string& mode, const std::vector<std::string>& sim_args,
            const std::string& extra = "")
        : ServiceRun("load") {
        if (start_sim(sim_args) != 0) start_service(mode, {NERIO2_MEASURE_BIN}, 0, extra);
    }
};

// The simulator with a stack passing now and then, and the service in `mode`; the descriptors
// the service holds before the load.
class ServiceLoad : public ::testing::Test {
  protected:
    explicit ServiceLoad(const std::string& mode)
        : svc_(mode, {"--scene", "partial-stack", "--loop-ms", "8000"}) {}

    void expect_ready_and_count_descriptors() {
        ASSERT_TRUE(svc_.ready()) << svc_.out() << svc_.err();
        ASSERT_GT(svc_.pid(), 0);
        fds_before_ = fd_count(svc_.pid());
        ASSERT_GT(fds_before_, 0);
    }

    Service svc_;
    int fds_before_ = -1;
};

// What the cycling clients received, from all their threads.
struct CycleTally {
    std::atomic<int> results{0}, replies{0}, bad{0}, lost{0}, reconnects{0};
    std::mutex bad_mtx;
    std::string bad_text;

    // One reply or push.
    void take(const std::string& m) {
        replies++;
        if (!well_formed(m)) {
            bad++;
            std::lock_guard<std::mutex> lk(bad_mtx);
            bad_text = m;
        }
        if (is_result(m)) results++;
    }
    // Everything that arrives until the server closes too; bytes without a '>' are bad.
    void take_rest(Client& c) {
        for (const auto& p : c.finish()) take(p);
        if (!c.leftover().empty()) bad++;
    }
};

class TcpLoad : public ServiceLoad {
  protected:
    static constexpr int CLIENTS = 64;

    TcpLoad() : ServiceLoad("tcp") {}

    // Client `k` sends commands until the deadline, now and then leaving and coming back.
    void cycle_client(int k, Clock::time_point deadline) {
        std::mt19937 rng(static_cast<unsigned>(k * 7919 + 3));
        auto c = std::make_unique<Client>(svc_.port());
        if (!c->ok()) {
            tally_.lost++;
            return;
        }
        for (int n = 0; n < 200 && Clock::now() < deadline; ++n) {
            e2e::send_cycling_command(*c, rng(), "L" + std::to_string(k) + "_" + std::to_string(n),
                                      "0.2", 3);
            // The reply to this command, possibly behind pushes of timed requests.
            std::string m = c->next(30s);
            if (m.empty()) {
                tally_.lost++;
                break;
            }
            tally_.take(m);
            for (std::string p; !(p = c->next(std::chrono::milliseconds(rng() % 40))).empty();)
                tally_.take(p);
            if (rng() % 12 == 0) {  // the owner goes away and comes back
                tally_.take_rest(*c);
                c = std::make_unique<Client>(svc_.port());
                tally_.reconnects++;
            }
        }
        // Timed requests run out; whatever is still on the way arrives before the close.
        std::this_thread::sleep_for(600ms);
        tally_.take_rest(*c);
    }

    void run_cycling_clients() {
        const auto deadline = Clock::now() + 4s;
        std::vector<std::thread> th;
        for (int k = 0; k < CLIENTS; ++k)
            th.emplace_back([this, k, deadline] { cycle_client(k, deadline); });
        for (auto& t : th) t.join();
    }

    // A request still running is finished by one last stop.
    void stop_the_last_request() {
        Client last(svc_.port());
        last.send(R"({"function":"count","scan":"stop"})");
        std::string r = last.next(30s);
        ASSERT_FALSE(r.empty());
        if (is_result(r)) tally_.results++;
        last.finish();
    }

    // Every finished request produced exactly one result: a reply, a push or a console line.
    void expect_one_result_per_finished_request() {
        ASSERT_TRUE(svc_.process().running()) << svc_.err();
        std::this_thread::sleep_for(300ms);
        const std::string out = svc_.out();
        const int finished =
            count_of(out, "[TCP] count结束: ") + count_of(out, "[TCP] check结束: ");
        const int to_console = count_of(out, "无连接可推送, 结果: ");
        EXPECT_EQ(tally_.lost.load(), 0) << "commands without a reply";
        EXPECT_EQ(tally_.bad.load(), 0) << tally_.bad_text;
        EXPECT_GT(tally_.replies.load(), CLIENTS);
        EXPECT_GT(finished, 10);
        EXPECT_GT(tally_.reconnects.load(), 0);
        EXPECT_EQ(tally_.results.load() + to_console, finished);
    }

    // Connections and the count writers' files are all given back; SIGTERM ends it cleanly.
    void expect_descriptors_back_and_clean_stop() {
        EXPECT_EQ(settle_fds(svc_.pid(), fds_before_, 15s), fds_before_);
        svc_.process().signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(svc_.process().wait(60s, &code));
        EXPECT_EQ(code, 0) << svc_.err();
    }

    CycleTally tally_;
};

// 64 clients start, stop and reload at once for a few seconds, some of them leaving and coming
// back. Every reply is well formed; every finished request produces exactly one result (a reply
// to its stopper, a push to its owner, or a console line when the owner is gone); afterwards the
// service holds as many descriptors as before.
TEST_F(TcpLoad, SixtyFourClientsCyclingRequests) {
    ASSERT_NO_FATAL_FAILURE(expect_ready_and_count_descriptors());
    run_cycling_clients();
    ASSERT_NO_FATAL_FAILURE(stop_the_last_request());
    ASSERT_NO_FATAL_FAILURE(expect_one_result_per_finished_request());
    expect_descriptors_back_and_clean_stop();
}

// One HTTP request of the mixed load and the status its response must carry.
struct HttpKind {
    std::string request;
    int status;
};

std::vector<HttpKind> http_mix() {
    return {
        {post_request(R"({"function":"check","scan":"stop"})"), 200},
        {post_request(R"({"function":"dance"})"), 400},
        {"GET /cmd HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"POST /cmd HTTP/1.1\r\nHost: x\r\n\r\n", 411},
        {post_request(R"({"function":"config"})"), 200},
        {post_request(R"({"function":"count","scan":"start","task_id":"H",)" + BOX + "}"), 200},
        {post_request(R"({"function":"count","scan":"stop"})"), 200},
    };
}

class HttpLoad : public ServiceLoad {
  protected:
    static constexpr int THREADS = 16, EACH = 25, SILENT = 200;

    HttpLoad() : ServiceLoad("http") {}

    // Thread `t` sends EACH random requests of the mix until the limit.
    void exchange_mix(int t, const std::vector<HttpKind>& kinds, Clock::time_point limit) {
        std::mt19937 rng(static_cast<unsigned>(t + 11));
        for (int i = 0; i < EACH && Clock::now() < limit; ++i) {
            const HttpKind& k = kinds[rng() % kinds.size()];
            HttpReply r = http(svc_.port(), k.request);
            const bool good = r.status == k.status && well_formed(r.body) &&
                              r.body.find("\"code\":" + std::to_string(k.status)) == 1;
            (good ? ok_ : bad_)++;
            if (!good) {
                std::lock_guard<std::mutex> lk(bad_mtx_);
                bad_text_ = k.request + " -> " + r.raw;
            }
        }
    }

    void expect_concurrent_exchanges_all_answered() {
        const std::vector<HttpKind> kinds = http_mix();
        const auto limit = Clock::now() + 25s;
        std::vector<std::thread> th;
        for (int t = 0; t < THREADS; ++t)
            th.emplace_back([this, t, &kinds, limit] { exchange_mix(t, kinds, limit); });
        for (auto& t : th) t.join();
        EXPECT_EQ(bad_.load(), 0) << bad_text_;
        EXPECT_EQ(ok_.load(), THREADS * EACH);
    }

    // SILENT peers send half a head and fall silent.
    void open_silent_half_heads() {
        const std::string half = "POST /cmd HTTP/1.1\r\nHost: x\r\nContent-Le";
        for (int i = 0; i < SILENT; ++i) {
            platform::Socket s(platform::tcp_socket());
            if (!platform::connect_start(s.get(), {platform::LOOPBACK_IP, svc_.port()})) continue;
            platform::send_all(s.get(), half.data(), half.size());
            silent_.push_back(std::move(s));
            // Paced, so that the listen backlog of 5 does not push accepts into SYN retries.
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_EQ(silent_.size(), static_cast<size_t>(SILENT));
        silent_since_ = Clock::now();
    }

    // They are being held, each by a connection of the service.
    void expect_silent_peers_held() {
        int held = 0;
        for (auto t = Clock::now(); Clock::now() - t < 3s && held < fds_before_ + SILENT;) {
            held = std::max(held, fd_count(svc_.pid()));
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GE(held, fds_before_ + SILENT * 9 / 10);
    }

    // A new client is served at once, not after the silent ones time out.
    void expect_new_client_served_at_once() {
        auto t0 = Clock::now();
        HttpReply r = http(svc_.port(), post_request(R"({"function":"count","scan":"stop"})"));
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(r.body, R"({"code":200,"message":"scan not running","count":0})");
        EXPECT_LT(Clock::now() - t0, 5s);
    }

    // The receive time-out closes every silent connection without a response.
    void expect_silent_peers_closed_by_the_timeout() {
        int closed = 0;
        for (auto& s : silent_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                silent_since_ + 25s - Clock::now());
            if (left.count() <= 0) break;
            if (platform::wait_readable(s.get(), static_cast<int>(left.count())) !=
                platform::WaitResult::ready)
                continue;
            char b[256];
            if (platform::recv_bytes(s.get(), b, sizeof b) <= 0) ++closed;
        }
        EXPECT_EQ(closed, SILENT);
        silent_.clear();
    }

    void expect_descriptors_back_and_still_serving() {
        EXPECT_EQ(settle_fds(svc_.pid(), fds_before_, 10s), fds_before_);
        HttpReply r = http(svc_.port(), post_request(R"({"function":"config"})"));
        EXPECT_EQ(r.body, R"({"code":200,"message":"config reloaded"})") << r.raw;
        EXPECT_TRUE(svc_.process().running()) << svc_.err();
    }

    std::atomic<int> ok_{0}, bad_{0};
    std::mutex bad_mtx_;
    std::string bad_text_;
    std::vector<platform::Socket> silent_;
    Clock::time_point silent_since_;
};

// Hundreds of HTTP exchanges from concurrent clients, every one answered completely; then 200
// peers that stop halfway through their head: a new client is served meanwhile, the receive
// time-out frees them all, and the descriptors come back.
TEST_F(HttpLoad, ConcurrentRequestsAndSilentHalfHeads) {
    ASSERT_NO_FATAL_FAILURE(expect_ready_and_count_descriptors());
    expect_concurrent_exchanges_all_answered();
    // No request is left running from the mix above.
    http(svc_.port(), post_request(R"({"function":"count","scan":"stop"})"));
    ASSERT_NO_FATAL_FAILURE(open_silent_half_heads());
    expect_silent_peers_held();
    expect_new_client_served_at_once();
    expect_silent_peers_closed_by_the_timeout();
    expect_descriptors_back_and_still_serving();
}

// ---- Floods against the connection caps and the pending budget --------------------------------

// Resident memory of a process in MiB; -1 when it cannot be read.
long rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
}

// Samples the service's resident memory until stopped; the highest value seen.
class RssWatch {
  public:
    explicit RssWatch(pid_t pid)
        : t_([this, pid] {
              while (!stop_) {
                  peak_ = std::max(peak_.load(), rss_mib(pid));
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~RssWatch() { finish(); }
    long finish() {
        stop_ = true;
        if (t_.joinable()) t_.join();
        return peak_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread t_;
};

// Memory bound of the floods below: the pending budget (64 MiB), 64 KiB held per connection
// outside it for at most 256 connections, and the service's own working set, with room to spare.
// Without the caps the TCP flood alone holds about 1 GiB.
constexpr long FLOOD_RSS_BOUND_MIB = 300;

// 1000 peers each hold just under 1 MiB without '>' while a client that connected before keeps
// sending commands: it is answered every time and the service's memory stays bounded.
TEST(TcpFlood, PartialMessagesFromManyPeersStayWithinTheBudget) {
    // A flood against a sanitized service measures the sanitizer's bookkeeping and its pace,
    // not the limits; the plain builds run it.
    if (e2e::SANITIZED_BUILD) GTEST_SKIP() << "sanitized build: the flood runs in the plain build";
    Service svc("tcp", {"--scene", "empty"});
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    Client real(svc.port());
    ASSERT_EQ(real.ask(R"({"function":"check","scan":"stop"})"),
              R"({"code":200,"message":"scan not running"})");
    RssWatch rss(svc.pid());
    constexpr int PEERS = 1000;
    const std::string part((1u << 20) - 4096, 'x');
    std::atomic<int> answered{0}, unanswered{0};
    std::atomic<bool> flooding{true};
    std::thread asker([&] {
        while (flooding) {
            (real.ask(R"({"function":"check","scan":"stop"})", 20s) ==
                     R"({"code":200,"message":"scan not running"})"
                 ? answered
                 : unanswered)++;
            std::this_thread::sleep_for(50ms);
        }
    });
    std::vector<std::thread> senders;
    std::mutex held_mtx;
    std::vector<platform::Socket> held;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < PEERS / 8; ++i) {
                platform::Socket s(platform::tcp_socket());
                if (!platform::connect_start(s.get(), {platform::LOOPBACK_IP, svc.port()}))
                    continue;
                platform::set_send_timeout(s.get(), 2000);
                platform::send_all(s.get(), part.data(), part.size());
                std::lock_guard<std::mutex> lk(held_mtx);
                held.push_back(std::move(s));
            }
        });
    }
    for (auto& t : senders) t.join();
    std::this_thread::sleep_for(1s);
    flooding = false;
    asker.join();
    const long peak = rss.finish();
    std::printf("TcpFlood: peak RSS %ld MiB, real client answered %d times\n", peak,
                answered.load());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, FLOOD_RSS_BOUND_MIB);
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(unanswered.load(), 0);
    const std::string out = svc.out();
    EXPECT_NE(out.find("[TCP] 所有连接未完成消息的内存预算已满 (64 MiB), 关闭此连接"),
              std::string::npos);
    held.clear();
    EXPECT_EQ(real.ask(R"({"function":"check","scan":"stop"})"),
              R"({"code":200,"message":"scan not running"})");
    EXPECT_TRUE(svc.process().running());
}

// 400 peers announce and send bodies of 4 MiB - 1, then 200 more drip a request a byte a second:
// a real client is served throughout, memory stays bounded, and the drip-feeders are closed at
// the total deadline.
TEST(HttpFlood, BigBodiesAndDripFeedersStayBoundedWhileAClientIsServed) {
    // A flood against a sanitized service measures the sanitizer's bookkeeping and its pace,
    // not the limits; the plain builds run it.
    if (e2e::SANITIZED_BUILD) GTEST_SKIP() << "sanitized build: the flood runs in the plain build";
    Service svc("http", {"--scene", "empty"});
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    RssWatch rss(svc.pid());
    const std::string stop = post_request(R"({"function":"count","scan":"stop"})");
    const std::string not_running = R"({"code":200,"message":"scan not running","count":0})";
    std::atomic<int> answered{0}, unanswered{0};
    std::atomic<bool> flooding{true};
    std::thread asker([&] {
        while (flooding) {
            (http(svc.port(), stop).body == not_running ? answered : unanswered)++;
            std::this_thread::sleep_for(100ms);
        }
    });
    const std::string body((4u << 20) - 1, ' ');
    const std::string head =
        "POST /cmd HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                platform::Socket s(platform::tcp_socket());
                if (!platform::connect_start(s.get(), {platform::LOOPBACK_IP, svc.port()}))
                    continue;
                platform::set_send_timeout(s.get(), 2000);
                platform::send_all(s.get(), head.data(), head.size());
                platform::send_all(s.get(), body.data(), body.size());
            }
        });
    }
    for (auto& t : senders) t.join();
    // The drip-feeders.
    std::vector<platform::Socket> drips;
    for (int i = 0; i < 200; ++i) {
        platform::Socket s(platform::tcp_socket());
        if (platform::connect_start(s.get(), {platform::LOOPBACK_IP, svc.port()}))
            drips.push_back(std::move(s));
    }
    const auto drip_start = Clock::now();
    const std::string req = stop;
    size_t next = 0;
    int closed = 0;
    while (Clock::now() - drip_start < 45s && closed < static_cast<int>(drips.size())) {
        closed = 0;
        for (auto& s : drips) {
            if (next < req.size()) platform::send_bytes(s.get(), &req[next], 1);
            platform::set_nonblocking(s.get(), true);
            char b[64];
            long n = platform::recv_bytes(s.get(), b, sizeof b);
            if (n == 0 || (n < 0 && platform::last_net_error() != platform::NetErr::would_block))
                ++closed;
            platform::set_nonblocking(s.get(), false);
        }
        ++next;
        std::this_thread::sleep_for(1s);
    }
    const auto drip_time = Clock::now() - drip_start;
    flooding = false;
    asker.join();
    const long peak = rss.finish();
    std::printf(
        "HttpFlood: peak RSS %ld MiB, real client answered %d times, %d of %zu drip "
        "feeders closed after %lld s\n",
        peak, answered.load(), closed, drips.size(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(drip_time).count()));
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, FLOOD_RSS_BOUND_MIB);
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_EQ(closed, static_cast<int>(drips.size()));
    EXPECT_GE(drip_time, std::chrono::milliseconds(HTTP_TOTAL_DEADLINE_MS_E2E - 1000));
    EXPECT_TRUE(svc.process().running());
}

}  // namespace
