// The command servers end to end: nerio2_measure in "tcp" or "http" mode against nerio2_sim, both
// as processes, driven over real loopback sockets.
// GCC 12 reports a false maybe-uninitialized inside std::regex when sanitizers are on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

namespace {

using e2e::Client;
using e2e::count_of;
using e2e::well_formed;

using e2e::BOX;

// One HTTP exchange; returns the whole response.
std::string http(uint16_t port, const std::string& request) {
    // Passes just the body to log_reply and returns the response with its headers, which the tests
    // compare. A response without a blank line is returned but not logged.
    const std::string got = e2e::http_exchange(port, request);
    const size_t body = got.find("\r\n\r\n");
    if (body != std::string::npos) e2e::log_reply(got.substr(body + 4));
    return got;
}
std::string post(uint16_t port, const std::string& body) {
    return http(port, e2e::post_request(body));
}
// Builds the complete expected response, so that EXPECT_EQ compares status line, header order,
// length and body byte for byte. A header added to the service's answers has to be added here as
// well.
std::string http_response(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The simulator and the service in a fresh working directory.
class Service : public e2e::ServiceRun {
  public:
    // Port and extra are handed through to start_service. A test that wants two services on one
    // port passes the first one's port() here; extra is JSON text for further configuration
    // sections.
    Service(const std::string& mode, const std::vector<std::string>& sim_args, uint16_t port = 0,
            const std::string& extra = "")
        : ServiceRun("srv") {
        if (start_sim(sim_args) != 0) start_service(mode, {NERIO2_MEASURE_BIN}, port, extra);
    }

    // Rewrites the configuration with the simulator port and service port already in use, so a
    // reload changes only what extra says. The running service takes it up when a client sends the
    // "config" function.
    void write_config(const std::string& mode, const std::string& extra) {
        e2e::write_service_config(dir(), sim_port(), mode, port(), extra);
    }

    // Task directories whose name ends with `_<task id>`.
    std::vector<std::string> task_dirs(const std::string& task_id) const {
        std::vector<std::string> found;
        if (!fs::exists(dir() + "/data")) return found;
        for (auto& day : fs::directory_iterator(dir() + "/data")) {
            if (!day.is_directory()) continue;
            for (auto& t : fs::directory_iterator(day.path())) {
                std::string name = t.path().filename().string();
                std::string suffix = "_" + task_id;
                // The underscore belongs to the suffix, so id "1" does not match a directory
                // ending in "_R1". The size must be strictly larger, which demands something
                // before the underscore. All matches are collected, because tests assert that a
                // request made exactly one directory.
                if (t.is_directory() && name.size() > suffix.size() &&
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                    found.push_back(t.path().string());
            }
        }
        return found;
    }
};

// Ground truth of a simulator scene.
std::string truth(const std::string& scene, const std::string& key) {
    std::string dir = e2e::make_temp_dir("truth");
    {
        // The inner scope ends the process before its output is read and the directory removed: if
        // the simulator overruns the 10 s, the destructor kills it.
        e2e::Process p({NERIO2_SIM_BIN, "--scene", scene, "--print-truth"}, dir, dir + "/t.out",
                       dir + "/t.err");
        int code = -1;
        p.wait(10s, &code);
    }
    std::string text = e2e::read_file(dir + "/t.out");
    fs::remove_all(dir);
    std::smatch m;
    // The key must start a line, so "count" is not found inside "expected_count=5"; group 2 is the
    // rest of that line. A missing key gives "", on which the callers' std::stoi throws and fails
    // the test.
    if (!std::regex_search(text, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return "";
    return m[2];
}

// The stack passes the lidar between about 4 s and 8 s of stream time; the service starts
// listening about 2 s into the stream.
const std::vector<std::string> STACK = {"--scene", "partial-stack", "--clock-offset-ms", "-1000"};

TEST(TcpServer, CountStartStopGivesTheStackCount) {
    // The expected count comes from the simulator's own description of the scene, so a change to
    // the scene needs no edit here.
    const int expected = std::stoi(truth("partial-stack", "expected_count"));
    Service svc("tcp", STACK);
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    Client c(svc.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.ask(R"({"function":"count","scan":"start","task_id":"S1",)" + BOX + "}"),
              R"({"code":200,"message":"scan start","function":"count","task_id":"S1"})");
    // Listening starts about 2 s into the stream, so a 6.5 s scan ends near 8.5 s, after the stack
    // has passed at about 8 s. A much shorter sleep would cut the stack off and lower the count.
    std::this_thread::sleep_for(6500ms);
    EXPECT_EQ(c.ask(R"({"function":"count","scan":"stop"})"),
              "{\"code\":200,\"message\":\"count done\",\"count\":" + std::to_string(expected) +
                  ",\"task_id\":\"S1\"}");
    // The first stop used up the request. A "count" stop with nothing running still carries a
    // count of 0, whereas a "check" stop in that state has no such field.
    EXPECT_EQ(c.ask(R"({"function":"count","scan":"stop"})"),
              R"({"code":200,"message":"scan not running","count":0})");
    // The stop reply does not wait for the files, so the directory and log.txt are examined after
    // this line.
    EXPECT_TRUE(svc.wait_out("[count] 输出目录: "));
    std::string out = svc.out();
    EXPECT_NE(out.find("[TCP] 扫描开始: function=count, task_id=S1, 等待stop"), std::string::npos);
    EXPECT_NE(out.find("[TCP] 收到stop: function=count, task_id=S1"), std::string::npos);
    EXPECT_NE(out.find(", 结果=" + std::to_string(expected)), std::string::npos);
    auto dirs = svc.task_dirs("S1");
    ASSERT_EQ(dirs.size(), 1u);
    for (const char* f : {"count_data.pcd", "count_points.jpg", "count_layer.jpg", "log.txt"})
        EXPECT_TRUE(fs::exists(dirs[0] + "/" + f)) << f;
    // Nothing lost: no warning line, and log.txt ends with zero counts.
    EXPECT_EQ(out.find("本次采集有数据丢失"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        e2e::read_file(dirs[0] + "/log.txt"),
        std::regex("\n\\[lidar\\] 采集扫描包=[1-9][0-9]*, 队列丢弃扫描=0, 损坏丢弃数据包=0, "
                   "断线=0, 停顿=0, 重连=0, 缺失扫描=0, 重复扫描=0\n"
                   "\\[quality\\] level=[a-z]+ flags=[^\n]*\n$")));
}

// Damaged frames during a request: the reply stays as it is; the console line of the finished
// request is followed by one that says what was lost, and log.txt ends with the counts.
TEST(TcpServer, LossesDuringARequestAreReported) {
    // STACK is shared by several tests and const, so the extra arguments go into a copy.
    std::vector<std::string> args = STACK;
    for (const char* a : {"--bad-end-every", "10"}) args.push_back(a);
    Service svc("tcp", args);
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    Client c(svc.port());
    EXPECT_EQ(c.ask(R"({"function":"count","scan":"start","task_id":"L1",)" + BOX + "}"),
              R"({"code":200,"message":"scan start","function":"count","task_id":"L1"})");
    std::this_thread::sleep_for(2000ms);
    const std::string reply = c.ask(R"({"function":"count","scan":"stop"})");
    // rfind with position 0 is a prefix test. The number after it is left open, since a 2 s scan
    // sees an unpredictable part of the stack.
    EXPECT_EQ(reply.rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << reply;
    EXPECT_TRUE(svc.wait_out("[count] 输出目录: "));
    std::smatch m;
    const std::string out = svc.out();
    // The pattern allows a single newline between the finish line and the loss line, so another
    // message printed between them fails the test.
    ASSERT_TRUE(std::regex_search(
        out, m,
        std::regex("\\[TCP\\] count结束: task_id=L1, [^\n]*\n\\[TCP\\] 注意: 本次采集有数据丢失: "
                   "队列丢弃扫描=0, 损坏丢弃数据包=([0-9]+), 断线=0, 停顿=0, 重连=0, 缺失扫描=0, "
                   "重复扫描=0\n")))
        << out;
    // Taken out of m now, because the search in log.txt below overwrites the match.
    const int console_lost = std::stoi(m[1]);
    EXPECT_GE(console_lost, 5);  // 2 s at 50 scans/s, one in ten damaged
    const auto dirs = svc.task_dirs("L1");
    ASSERT_EQ(dirs.size(), 1u);
    const std::string log = e2e::read_file(dirs[0] + "/log.txt");
    ASSERT_TRUE(std::regex_search(
        log, m,
        std::regex(
            "==============================\n\\[lidar\\] 采集扫描包=([0-9]+), 队列丢弃扫描=0, "
            "损坏丢弃数据包=([0-9]+), 断线=0, 停顿=0, 重连=0, 缺失扫描=0, 重复扫描=0\n"
            "\\[quality\\] level=[a-z]+ flags=[^\n]*data_lost[^\n]*\n$")))
        << log;
    EXPECT_EQ(std::stoi(m[2]), console_lost);
    // About nine of every ten scans arrived.
    EXPECT_GE(std::stoi(m[1]), 8 * console_lost);
}

TEST(TcpServer, TimedRequestPushesItsResultToTheOwner) {
    Service svc("tcp", STACK);
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    Client c(svc.port());
    auto t0 = std::chrono::steady_clock::now();
    // The reply gives scanTime as the whole number 2, but the deadline keeps the fraction: the
    // elapsed-time check below demands at least 2.6 s, which a deadline cut to 2 s would not
    // reach.
    EXPECT_EQ(
        c.ask(R"({"function":"count","scan":"start","task_id":"T2","scanTime":2.7,)" + BOX + "}"),
        R"({"code":200,"message":"scan start","function":"count","task_id":"T2","scanTime":2})");
    // No stop is sent here. The next message on this connection must be the result, pushed when
    // the scan time runs out.
    std::string pushed = c.next(20s);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2600ms);
    EXPECT_EQ(pushed.rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << pushed;
    EXPECT_NE(pushed.find(R"(,"task_id":"T2"})"), std::string::npos) << pushed;
    // The push has already finished the request, so a stop after it must not produce the result a
    // second time.
    EXPECT_EQ(c.ask(R"({"function":"count","scan":"stop"})"),
              R"({"code":200,"message":"scan not running","count":0})");
    EXPECT_NE(svc.out().find("[TCP] 扫描到时自动停止: function=count, task_id=T2"),
              std::string::npos);
    // A deadline of 0 ms ends the request at once; its "scan start" still comes first.
    for (int i = 0; i < 5; ++i) {
        // 0.0004 s is 0.4 ms and becomes 0 ms. The request may therefore end while its own start
        // reply is still being sent; five rounds give that race several chances to show the wrong
        // order. No task_id is sent, so neither message contains one.
        EXPECT_EQ(c.ask(R"({"function":"count","scan":"start","scanTime":0.0004,)" + BOX + "}"),
                  R"({"code":200,"message":"scan start","function":"count","scanTime":0})");
        EXPECT_EQ(c.next(), R"({"code":200,"message":"count done","count":0})");
    }
}

// A request that reaches the scan-time or point cap is finished as if stopped then: the owner
// gets its result pushed, and the console and the task's log.txt say which cap ended it.
TEST(TcpServer, RequestsEndAtTheScanTimeAndPointCaps) {
    struct Case {
        const char* name;
        std::string extra;
        std::string start_tail;  // after the box
        std::string note;
        std::string cap;  // result.json's stop_cap
    };
    // Each row sets one cap through the configuration and names the text that must appear for it
    // in the console, in log.txt and in the record.
    const Case cases[] = {
        {"time", R"("scan": {"max_scan_time_s": 2, "z_speed": 20})", "",
         "采集时长达到上限 scan.max_scan_time_s=2s, 按停止处理", "max_scan_time"},
        // scanTime far beyond the cap: the cap wins.
        {"time_over_scantime", R"("scan": {"max_scan_time_s": 2, "z_speed": 20})",
         R"(,"scanTime":1e308)", "采集时长达到上限 scan.max_scan_time_s=2s, 按停止处理",
         "max_scan_time"},
        {"points", R"("scan": {"max_points": 20000, "z_speed": 20})", "",
         "采集点数达到上限 scan.max_points=20000, 按停止处理", "max_points"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Service svc("tcp", {"--scene", "full-stack"}, 0, k.extra);
        ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
        Client c(svc.port());
        const std::string id = std::string("CAP_") + k.name;
        const auto t0 = std::chrono::steady_clock::now();
        // Compared by prefix because the row with a scanTime gets an extra field in its start
        // reply.
        const std::string started = c.ask(R"({"function":"count","scan":"start","task_id":")" + id +
                                          "\"," + BOX + k.start_tail + "}");
        EXPECT_EQ(started.rfind(R"({"code":200,"message":"scan start","function":"count")", 0), 0u)
            << started;
        const std::string pushed = c.next(30s);
        EXPECT_EQ(pushed.rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << pushed;
        // The point cap can be reached at any moment, so a minimum duration holds for the two time
        // rows alone; 1.9 s leaves 0.1 s of slack below the 2 s cap.
        if (std::string(k.name) != "points") {
            EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
        }
        EXPECT_EQ(c.ask(R"({"function":"count","scan":"stop"})"),
                  R"({"code":200,"message":"scan not running","count":0})");
        ASSERT_TRUE(svc.wait_out("[count] 输出目录: ", 20s)) << svc.out() << pushed;
        const std::string out = svc.out();
        // The note is expected twice on the console: here with function and task id at the moment
        // the cap ends the scan, and below in the report of the finished request.
        EXPECT_NE(out.find("[TCP] " + k.note + ": function=count, task_id=" + id + "\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("[TCP] 采集提前结束: " + k.note + "\n"), std::string::npos) << out;
        // A scan ended by a cap must not also be announced as one whose scanTime ran out, above
        // all in the row that sets both.
        EXPECT_EQ(out.find("[TCP] 扫描到时自动停止: function=count, task_id=" + id),
                  std::string::npos);
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(out, m, std::regex("count结束: task_id=" + id + ", 点数=([0-9]+)")));
        // The collected points may not overshoot the cap, not even by the rest of the scan that
        // reached it.
        if (std::string(k.name) == "points") {
            EXPECT_LE(std::stol(m[1]), 20000);
        }
        EXPECT_GT(std::stol(m[1]), 0);
        const auto dirs = svc.task_dirs(id);
        ASSERT_EQ(dirs.size(), 1u);
        const std::string log = e2e::read_file(dirs[0] + "/log.txt");
        EXPECT_NE(log.find("采集提前结束: " + k.note + "\n"), std::string::npos) << log;
        // The record has to name the cap in its own field and also list the cap as a coded entry.
        const std::string record = e2e::read_file(dirs[0] + "/result.json");
        EXPECT_NE(record.find(R"("stop_cap":")" + k.cap + "\""), std::string::npos) << record;
        EXPECT_NE(record.find(R"({"code":"cap_reached")"), std::string::npos) << record;
    }
}

TEST(TcpServer, StopFromSecondConnectionAndTwoStartsInARow) {
    Service svc("tcp", STACK);
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    // Two connections to one service: a owns the requests, b queries and stops them.
    Client a(svc.port()), b(svc.port());
    EXPECT_EQ(a.ask(R"({"function":"count","scan":"start","task_id":"R1",)" + BOX + "}"),
              R"({"code":200,"message":"scan start","function":"count","task_id":"R1"})");
    // A second start replaces the first, which ends without any reply.
    EXPECT_EQ(
        a.ask(R"({"function":"count","scan":"start","task_id":"R2","scanTime":60,)" + BOX + "}"),
        R"({"code":200,"message":"scan start","function":"count","task_id":"R2","scanTime":60})");
    EXPECT_TRUE(svc.wait_out("[TCP] 扫描运行中被新命令强制重启: function=count, task_id=R2"));
    // `result` tells the discarded request (when and why) from the running one.
    std::string q = b.ask(R"({"function":"result","task_id":"R1"})");
    // The value of "discarded" changes with each run, so the reply is checked around it: first the
    // fixed beginning, then the fixed end with the reason.
    EXPECT_EQ(q.rfind(R"({"code":410,"message":"task discarded","task_id":"R1","function":"count",)"
                      R"("discarded":")",
                      0),
              0u)
        << q;
    EXPECT_NE(q.find(R"(","reason":"replaced by a newer start: function count, task_id R2"})"),
              std::string::npos)
        << q;
    // A request still running answers with 202 and one that was replaced with 410, so a client can
    // tell them apart by code alone.
    q = b.ask(R"({"function":"result","task_id":"R2"})");
    EXPECT_EQ(
        q.rfind(R"({"code":202,"message":"task running","task_id":"R2","function":"count",)", 0),
        0u)
        << q;
    std::this_thread::sleep_for(500ms);
    // A stop naming "check" finishes the "count" request, and answers the stopper only.
    std::string r = b.ask(R"({"function":"check","scan":"stop"})");
    EXPECT_EQ(r.rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << r;
    EXPECT_NE(r.find(R"("task_id":"R2"})"), std::string::npos) << r;
    // An empty string means that nothing arrived within the 700 ms.
    EXPECT_EQ(a.next(700ms), "");  // the owner gets nothing
    // Only R2 may have a finish line; the replaced R1 ends without one.
    EXPECT_EQ(count_of(svc.out(), "[TCP] count结束"), 1);
    // The result remains available by task id after it was delivered, and the connection that asks
    // need not be the owner's.
    q = b.ask(R"({"function":"result","task_id":"R2"})");
    EXPECT_EQ(q.rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << q;
}

TEST(TcpServer, CheckWithAndWithoutPoints) {
    Service svc("tcp", {"--scene", "check"});
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    Client c(svc.port());
    // Stopped at once: the collector is still discarding the backlog, the cloud is empty.
    EXPECT_EQ(c.ask(R"({"function":"check","scan":"start","task_id":"C0"})"),
              R"({"code":200,"message":"scan start","function":"check","task_id":"C0"})");
    // With an empty cloud the reply is still a success but has neither "start" nor "end", so a
    // client has to treat both as optional.
    EXPECT_EQ(c.ask(R"({"function":"check","scan":"stop"})"),
              R"({"code":200,"message":"detect done","task_id":"C0"})");
    EXPECT_EQ(svc.task_dirs("C0").size(), 1u);  // made even for an empty cloud

    EXPECT_EQ(c.ask(R"({"function":"check","scan":"start","task_id":"C1"})"),
              R"({"code":200,"message":"scan start","function":"check","task_id":"C1"})");
    std::this_thread::sleep_for(5500ms);
    std::string r = c.ask(R"({"function":"check","scan":"stop"})");
    // regex_match has to cover the whole reply, which fixes the order of the fields, two decimals
    // for fill_pct and one for the y values. Groups 1 and 2 are the fill of the start and the end
    // slice.
    std::regex shape(
        R"(\{"code":200,"message":"detect done","start":\{"fill_pct":([0-9]+\.[0-9]{2}),"y_max":[0-9]+\.[0-9],"y_median":[0-9]+\.[0-9]\},"end":\{"fill_pct":([0-9]+\.[0-9]{2}),"y_max":[0-9]+\.[0-9],"y_median":[0-9]+\.[0-9]\},"task_id":"C1"\})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r, m, shape)) << r;
    // The box covers the whole start slice and only half of the end slice.
    EXPECT_GT(std::stod(m[1]), std::stod(m[2])) << r;
    EXPECT_TRUE(svc.wait_out("[TCP] check结束: task_id=C1"));
    EXPECT_NE(svc.out().find(", 检测有效"), std::string::npos);
    auto dirs = svc.task_dirs("C1");
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(fs::exists(dirs[0] + "/lidar_slice_start.jpg"));
}

TEST(TcpServer, ConfigReloadAndFailedReload) {
    Service svc("tcp", {"--scene", "empty"});
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    Client c(svc.port());
    // Writing the file alone changes nothing yet; the request on the next line makes the service
    // read it.
    svc.write_config("tcp", R"("scan":{"collect_duration_s":9,"z_speed":12.5})");
    EXPECT_EQ(c.ask(R"({"function":"config"})"), R"({"code":200,"message":"config reloaded"})");
    EXPECT_TRUE(svc.wait_out("[TCP] 配置已重载: 采集=9s, 速度模式=uniformSpeed, 速度=12.5cm/s"));
    EXPECT_NE(
        svc.out().find("[TCP]   count容差: 基准=50mm + 每层20mm, 地板高=1600mm, SparseCut=开"),
        std::string::npos);
    // With the file gone the reload must be refused, and the warning on stderr must name the path.
    fs::remove(svc.dir() + "/config/config");
    EXPECT_EQ(c.ask(R"({"function":"config"})"),
              R"({"code":400,"message":"config reload failed"})");
    EXPECT_NE(svc.err().find("[WARN] 未找到配置文件: ./config/config"), std::string::npos);
    // Still serving, on the same connection.
    EXPECT_EQ(c.ask(R"({"function":"check","scan":"stop"})"),
              R"({"code":200,"message":"scan not running"})");
}

TEST(TcpServer, SecondServerOnTheSamePortEndsAtBind) {
    Service first("tcp", {"--scene", "empty"});
    ASSERT_TRUE(first.ready()) << first.out() << first.err();
    // This service has its own simulator and directory; the port is all it shares with the first.
    // It is not asked for ready(), as it is expected to exit.
    Service second("tcp", {"--scene", "empty"}, first.port());
    int code = -1;
    ASSERT_TRUE(second.process().wait(30s, &code)) << second.out();
    EXPECT_EQ(code, 3);  // a service manager must see that it never served
    EXPECT_NE(second.err().find("[错误] 绑定端口 " + std::to_string(first.port()) + " 失败!"),
              std::string::npos)
        << second.err();
    // The closing message is printed on this failing path as well, so its presence alone does not
    // mean success; the exit code does.
    EXPECT_NE(second.out().find("[完成] 程序运行结束。"), std::string::npos);
    Client c(first.port());  // the first one serves on
    EXPECT_EQ(c.ask(R"({"function":"check","scan":"stop"})"),
              R"({"code":200,"message":"scan not running"})");
}

// server.port 0: the system picks the port, and the console says which one.
TEST(TcpServer, PortZeroPrintsThePortActuallyBound) {
    for (const std::string mode : {"tcp", "http"}) {
        SCOPED_TRACE(mode);
        const std::string tag = mode == "tcp" ? "[TCP]" : "[HTTP]";
        // The extra text brings its own server section with port 0, so the test has to learn the
        // real port from the console and uses it for the connection below.
        Service svc(mode, {"--scene", "empty"}, 0,
                    R"("server": {"mode": ")" + mode + R"(", "port": 0})");
        ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
        const std::string out = svc.out();
        EXPECT_NE(out.find(tag + " 监听端口: 0  |  "), std::string::npos) << out;
        std::smatch m;
        // The tag's opening bracket gets a backslash in front, and its closing one is cut off and
        // added again escaped, so "[TCP]" becomes the pattern \[TCP\]. Unescaped, the brackets
        // would form a character class.
        ASSERT_TRUE(std::regex_search(
            out, m,
            std::regex("\\" + tag.substr(0, tag.size() - 1) + "\\] 实际监听端口: ([0-9]+)\n")))
            << out;
        // Kept as an int so that the range checks see a value above 65535 before it is narrowed to
        // uint16_t.
        const int port = std::stoi(m[1]);
        ASSERT_GT(port, 0);
        ASSERT_LT(port, 65536);
        if (mode == "tcp") {
            Client c(static_cast<uint16_t>(port));
            ASSERT_TRUE(c.ok());
            EXPECT_EQ(c.ask(R"({"function":"check","scan":"stop"})"),
                      R"({"code":200,"message":"scan not running"})");
        } else {
            // A GET is enough to prove that the HTTP server listens on this port: it is refused
            // with 405 and needs no body.
            platform::Socket s(platform::tcp_socket());
            ASSERT_TRUE(platform::connect_start(
                s.get(), {platform::LOOPBACK_IP, static_cast<uint16_t>(port)}));
            const std::string req = "GET / HTTP/1.1\r\n\r\n";
            platform::send_all(s.get(), req.data(), req.size());
            platform::set_recv_timeout(s.get(), 20000);
            // The buffer is zeroed and at most 63 bytes are received, so a terminator remains and
            // b can be read as a C string.
            char b[64] = {};
            EXPECT_GT(platform::recv_bytes(s.get(), b, sizeof b - 1), 0);
            EXPECT_EQ(std::string(b).rfind("HTTP/1.1 405", 0), 0u) << b;
        }
    }
}

TEST(HttpServer, RestartRightAfterServedExchangesBindsTheSamePort) {
    // The server closes every HTTP connection first, so each exchange leaves a connection in
    // TIME_WAIT on the server's own port for a minute.
    Service first("http", {"--scene", "empty"});
    ASSERT_TRUE(first.ready()) << first.out() << first.err();
    const std::string reloaded =
        http_response("200 OK", R"({"code":200,"message":"config reloaded"})");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(post(first.port(), R"({"function":"config"})"), reloaded);
    // The exit is awaited before the second service starts, because until then the first may still
    // hold the listening socket and the bind would fail for that reason.
    first.process().signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(first.process().wait(30s, &code));
    EXPECT_EQ(code, 0);

    // On Linux, connections in TIME_WAIT block a new bind to their port unless the listening
    // socket was given SO_REUSEADDR. Without that, a restarted service would be locked out until
    // they expire.
    Service second("http", {"--scene", "empty"}, first.port());
    ASSERT_TRUE(second.ready()) << second.out() << second.err();
    EXPECT_EQ(post(second.port(), R"({"function":"config"})"), reloaded);
}

TEST(TcpServer, ConfigureSpeedOverARamp) {
    Service svc("tcp", {"--scene", "ramp", "--loop-ms", "8000"});
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    Client c(svc.port());
    // A running request is ended by the calibration without a reply.
    c.ask(R"({"function":"count","scan":"start","task_id":"K",)" + BOX + "}");
    std::string r = c.ask(R"({"function":"configurespeed","scanTime":2.9})", 30s);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r, m,
        std::regex(
            R"(\{"code":200,"message":"configure speed done","rows":([0-9]+),"duration":2,"file":"config/speed.txt"\})")))
        << r;
    int rows = std::stoi(m[1]);
    // Full 2.9 s at 50 Hz make about 145 rows, while a duration cut to the 2 s shown in the reply
    // would give no more than 100. The two bounds therefore prove that the fraction is used.
    EXPECT_GT(rows, 100);  // 2.9 s at 50 Hz
    EXPECT_LE(rows, 150);
    EXPECT_NE(svc.out().find("[TCP] 扫描运行中被ConfigureSpeed中断"), std::string::npos);
    std::string file = e2e::read_file(svc.dir() + "/config/speed.txt");
    // Each row is one line and the file has three further lines, so 145 rows make 148 newlines.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), rows + 3);
    EXPECT_EQ(c.ask(R"({"function":"count","scan":"stop"})"),
              R"({"code":200,"message":"scan not running","count":0})");
}

// A stop request during a ten-minute calibration ends the process promptly, and the profile
// of the calibration nobody wants any more is not written.
TEST(TcpServer, StopDuringCalibrationEndsItAndKeepsTheProfile) {
    Service svc("tcp", {"--scene", "ramp", "--loop-ms", "8000"});
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    // Recognisable content that no calibration would produce, so that even a partial rewrite of
    // the file shows.
    const std::string old_profile = "# old\n0 0\n1000 100\n";
    { std::ofstream(svc.dir() + "/config/speed.txt", std::ios::binary) << old_profile; }
    Client c(svc.port());
    // Sent without waiting for an answer, because the calibration is going to be interrupted. The
    // console line below says 600 s although 601 were requested.
    c.send(R"({"function":"ConfigureSpeed","scanTime":601})");
    ASSERT_TRUE(svc.wait_out("[TCP] 收到ConfigureSpeed: 采集600s")) << svc.out();
    std::this_thread::sleep_for(1500ms);  // samples are being taken
    const auto t0 = std::chrono::steady_clock::now();
    svc.process().signal(SIGTERM);
    int code = -1;
    // The wait allows more than the 30 s checked afterwards, so a stop that is merely slow fails
    // with its duration and one that hangs fails here.
    ASSERT_TRUE(svc.process().wait(60s, &code)) << svc.out();  // not the ten minutes
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_EQ(code, 0);
    EXPECT_NE(svc.err().find("[TCP] ConfigureSpeed失败: 停止请求, 标定已中断"), std::string::npos)
        << svc.err();
    // The old profile must survive byte for byte, and the console must not claim an update either.
    EXPECT_EQ(e2e::read_file(svc.dir() + "/config/speed.txt"), old_profile);
    EXPECT_EQ(svc.out().find("speed.txt 已更新"), std::string::npos);
}

TEST(HttpServer, EveryStatusAndTheTimedRequest) {
    Service svc("http", STACK);
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    const uint16_t p = svc.port();
    // These three requests are refused before a scan exists: wrong method, no Content-Length,
    // unknown function. The code in each JSON body repeats the HTTP status.
    EXPECT_EQ(
        http(p, "GET / HTTP/1.1\r\n\r\n"),
        http_response("405 Method Not Allowed",
                      R"({"code":405,"message":"use POST, body same as TCP protocol json"})"));
    EXPECT_EQ(http(p, "POST / HTTP/1.1\r\n\r\n"),
              http_response("411 Length Required",
                            R"({"code":411,"message":"missing/invalid Content-Length"})"));
    EXPECT_EQ(post(p, R"({"function":"dance"})"),
              http_response("400 Bad Request",
                            R"({"code":400,"message":"unknown command, see TCP protocol"})"));
    EXPECT_EQ(
        post(p, R"({"function":"count","scan":"start","task_id":"H1",)" + BOX + "}"),
        http_response("200 OK",
                      R"({"code":200,"message":"scan start","function":"count","task_id":"H1"})"));
    std::string stop = post(p, R"({"function":"count","scan":"stop"})");
    // The count depends on how much of the stack was seen in this short scan, so the response is
    // checked in pieces: status line, start of the body right after the headers, and the closing
    // brace as the last byte.
    EXPECT_NE(stop.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << stop;
    EXPECT_NE(stop.find("\r\n\r\n{\"code\":200,\"message\":\"count done\",\"count\":"),
              std::string::npos);
    EXPECT_EQ(stop.back(), '}');
    // A timed request over HTTP: the result has no connection to go to.
    EXPECT_EQ(
        post(p, R"({"function":"count","scan":"start","task_id":"H2","scanTime":1,)" + BOX + "}"),
        http_response(
            "200 OK",
            R"({"code":200,"message":"scan start","function":"count","task_id":"H2","scanTime":1})"));
    // Each HTTP exchange has its own connection, which is closed by the time the deadline ends the
    // scan, so the result is looked for on the console.
    EXPECT_TRUE(svc.wait_out(
        R"([HTTP] scanTime到时自动停止, 无连接可推送, 结果: {"code":200,"message":"count done","count":)"));
    EXPECT_NE(svc.out().find(R"(,"task_id":"H2"})"), std::string::npos);
    EXPECT_EQ(post(p, R"({"function":"count","scan":"stop"})"),
              http_response("200 OK", R"({"code":200,"message":"scan not running","count":0})"));
    // The request line is logged with the length of the body in bytes, and this stop command has
    // 34.
    EXPECT_NE(svc.out().find(R"([HTTP] POST /cmd (34B): {"function":"count","scan":"stop"})"),
              std::string::npos);
}

TEST(TcpServer, ResultOfAGoneOwnerGoesToTheConsoleOnly) {
    Service svc("tcp", STACK);
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    // Held by pointer so that the connection can be closed in the middle of the test.
    auto owner = std::make_unique<Client>(svc.port());
    EXPECT_EQ(
        owner->ask(R"({"function":"count","scan":"start","task_id":"G1","scanTime":1.5,)" + BOX +
                   "}"),
        R"({"code":200,"message":"scan start","function":"count","task_id":"G1","scanTime":1})");
    owner.reset();
    // A newer connection (it may well get the old socket handle) must not receive the result.
    std::this_thread::sleep_for(200ms);
    Client other(svc.port());
    EXPECT_TRUE(svc.wait_out(
        R"([TCP] scanTime到时自动停止, 发起连接已断开, 无连接可推送, 结果: {"code":200,"message":"count done")"));
    // A service that remembered its owner by handle alone would push the result here.
    EXPECT_EQ(other.next(500ms), "");
    EXPECT_EQ(other.ask(R"({"function":"count","scan":"stop"})"),
              R"({"code":200,"message":"scan not running","count":0})");
}

TEST(TcpServer, OrderlyStopKeepsTheFilesOfAJustFinishedCount) {
    Service svc("tcp", STACK);
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    Client c(svc.port());
    c.ask(R"({"function":"count","scan":"start","task_id":"Q1",)" + BOX + "}");
    std::this_thread::sleep_for(6500ms);
    std::string r = c.ask(R"({"function":"count","scan":"stop"})");
    EXPECT_EQ(r.rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << r;
    // A request left running is discarded by the stop.
    Client idle(svc.port());
    // ask returns once the start reply is in, so the check is surely running when the signal is
    // sent. It uses a second connection, which leaves c free for the final check.
    idle.ask(R"({"function":"check","scan":"start","task_id":"Q2"})");
    svc.process().signal(SIGTERM);  // at once, while the writer is still busy
    int code = -1;
    // The exit has to wait for the writer; the checks below would find missing or cut files if the
    // process ended ahead of it.
    ASSERT_TRUE(svc.process().wait(30s, &code)) << svc.out();
    EXPECT_EQ(code, 0);
    std::string out = svc.out();
    EXPECT_NE(out.find("[TCP] 服务停止, 丢弃进行中的扫描: function=check, task_id=Q2"),
              std::string::npos);
    EXPECT_NE(out.find("[完成] 程序运行结束。"), std::string::npos);
    auto dirs = svc.task_dirs("Q1");
    ASSERT_EQ(dirs.size(), 1u);
    std::string pcd = e2e::read_file(dirs[0] + "/count_data.pcd");
    std::smatch m;
    // The header declares the number of points and the data part has one line per point, so a file
    // cut off while being written shows up as too few newlines.
    ASSERT_TRUE(std::regex_search(pcd, m, std::regex("\nPOINTS ([0-9]+)\n"))) << pcd.substr(0, 300);
    size_t header_end = pcd.find("DATA ascii\n");
    ASSERT_NE(header_end, std::string::npos);
    // 11 is the length of "DATA ascii" with its newline, so data begins at the first point.
    std::string data = pcd.substr(header_end + 11);
    EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), std::stol(m[1]));
    EXPECT_NE(e2e::read_file(dirs[0] + "/log.txt").find("[count] 计数结果: "), std::string::npos);
    EXPECT_GT(fs::file_size(dirs[0] + "/count_points.jpg"), 0u);
    EXPECT_EQ(c.next(200ms), "");  // the connection was ended by the stop
}

// Several clients start, stop and reload at once. Every reply is well formed, and every finished
// count produces exactly one result: a reply to its stopper, a push to its owner, or a console
// line.
TEST(TcpServer, ConcurrentClientsGetOneResultPerFinishedRequest) {
    Service svc("tcp", {"--scene", "partial-stack", "--loop-ms", "8000"});
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    constexpr int CLIENTS = 6;
    std::atomic<int> results{0}, bad{0}, replies{0};
    // One slot per client thread, so the threads can write their text without a lock; the counters
    // they share are atomic.
    std::vector<std::string> bad_texts(CLIENTS);
    auto deadline = std::chrono::steady_clock::now() + 8s;
    std::vector<std::thread> th;
    for (int k = 0; k < CLIENTS; ++k) {
        // k is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        th.emplace_back([&, k] {
            // A fixed seed per client repeats the same choice of commands in each run; the
            // interleaving between clients still varies.
            std::mt19937 rng(static_cast<unsigned>(k + 1));
            auto c = std::make_unique<Client>(svc.port());
            int n = 0;
            // Replies and pushes both pass through here, so a result is counted whichever way it
            // arrives. An empty string is a time-out and is ignored.
            auto take = [&](const std::string& m) {
                if (m.empty()) return;
                replies++;
                if (!well_formed(m)) {
                    bad++;
                    bad_texts[k] = m;
                }
                if (m.find("\"count done\"") != std::string::npos ||
                    m.find("\"detect done\"") != std::string::npos)
                    results++;
            };
            while (std::chrono::steady_clock::now() < deadline) {
                // The running number makes each id unique. The id ends in a backslash and a quote,
                // which is an escaped quote in JSON, so a reply that lost the escaping would not
                // be well formed.
                std::string id = "c" + std::to_string(k) + "_" + std::to_string(n++) + "\\\"";
                e2e::send_cycling_command(*c, rng(), id, "0.3", 2);
                // With timed requests active, this may be a push and not the reply to the command
                // just sent; that does not matter, since both are counted alike.
                take(c->next(20s));
                // Pushes that arrived meanwhile.
                for (std::string m; !(m = c->next(std::chrono::milliseconds(rng() % 150))).empty();)
                    take(m);
                if (rng() % 15 == 0) {  // the owner goes away
                    // What finish() still returns is counted before the connection is replaced. A
                    // result that comes due later has no owner and must appear as a console line.
                    for (const auto& m : c->finish()) take(m);
                    c = std::make_unique<Client>(svc.port());
                }
            }
            // Let every timed request run out, then collect what is still on the way.
            std::this_thread::sleep_for(1500ms);
            for (const auto& m : c->finish()) take(m);
        });
    }
    for (auto& t : th) t.join();
    Client last(svc.port());
    // A start without a scan time may still be running after the clients have left. Stopping it
    // here turns it into a counted reply, so that no request is open when the totals are compared.
    std::string r = last.ask(R"({"function":"count","scan":"stop"})");
    if (r.find("count done") != std::string::npos || r.find("detect done") != std::string::npos)
        results++;
    ASSERT_TRUE(svc.process().running()) << svc.err();
    // Lets the last console lines reach the output file before they are counted.
    std::this_thread::sleep_for(500ms);
    std::string out = svc.out();
    int finished = count_of(out, "[TCP] count结束: ") + count_of(out, "[TCP] check结束: ");
    int to_console = count_of(out, "无连接可推送, 结果: ");
    EXPECT_EQ(bad.load(), 0) << bad_texts[0] << bad_texts[1] << bad_texts[2];
    // Lower bounds that keep the test from passing when hardly anything happened, as 0 equals 0
    // would.
    EXPECT_GT(replies.load(), 50);
    EXPECT_GT(finished, 5);
    // For example, 20 finish lines may be 17 results received by clients plus 3 on the console. A
    // lost result makes the left side smaller, a doubled one larger. Discarded requests do not
    // count, as they print no finish line.
    EXPECT_EQ(results.load() + to_console, finished);
    svc.process().signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(svc.process().wait(60s, &code));
    EXPECT_EQ(code, 0) << svc.err();
}

// A task's log.txt with every mention of its directory replaced and without the collection's
// scan and loss counts (which only the collecting service knows), so that the service's and a
// re-analysis's reports compare.
std::string log_without_dir(const std::string& text, const std::regex& dir) {
    // Static, so the pattern is compiled once and not for each log.
    static const std::regex collection_line("\\[lidar\\] 采集扫描包=[^\n]*\n");
    return std::regex_replace(std::regex_replace(text, collection_line, ""), dir, "<D>");
}

// Recorded tasks analysed again from their recordings give the service's replies and files.
TEST(TcpServer, RecordedTasksAnalysedAgainFromTheirRecordingGiveTheSameResult) {
    const int expected = std::stoi(truth("partial-stack", "expected_count"));
    // The scene comes round again 7 s later, so the check after the count sees the stack too.
    std::vector<std::string> sim = STACK;
    sim.insert(sim.end(), {"--loop-ms", "7000"});
    Service svc("tcp", sim, 0, R"("scan": {"record": true})");
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    Client c(svc.port());
    ASSERT_TRUE(c.ok());
    std::map<std::string, std::string> replies;
    for (const std::string fn : {"count", "check"}) {
        const std::string id = "A_" + fn;
        ASSERT_NE(c.ask(R"({"function":")" + fn + R"(","scan":"start","task_id":")" + id + "\"," +
                        BOX + "}")
                      .find("scan start"),
                  std::string::npos);
        // The count needs the whole stack, which takes 6.5 s; for the check a part of it is
        // enough.
        std::this_thread::sleep_for(fn == "count" ? 6500ms : 3000ms);
        replies[fn] = c.ask(R"({"function":")" + fn + R"(","scan":"stop"})");
    }
    // The whole stack passed during the count: answered from its recording, it is still right.
    EXPECT_EQ(replies["count"], "{\"code\":200,\"message\":\"count done\",\"count\":" +
                                    std::to_string(expected) + ",\"task_id\":\"A_count\"}");
    EXPECT_EQ(replies["check"].rfind(R"({"code":200,"message":"detect done","start":)", 0), 0u)
        << replies["check"];
    ASSERT_TRUE(svc.wait_out("[count] 输出目录: ")) << svc.out();
    // The recording's path is printed separately from the output directory, and the analysis below
    // needs that file in its final place.
    ASSERT_TRUE(e2e::wait_for_text(svc.out_path(), "_A_count/lidar_raw.n2rec", 20s)) << svc.out();

    for (const std::string fn : {"count", "check"}) {
        SCOPED_TRACE(fn);
        const std::string id = "A_" + fn;
        const auto dirs = svc.task_dirs(id);
        ASSERT_EQ(dirs.size(), 1u);
        const std::string task = dirs[0];
        const std::string out = svc.dir() + "/again_" + fn;
        // The same configuration and task id as in the service, because the printed reply is
        // compared with the service's word for word, id included.
        std::vector<std::string> argv = {NERIO2_ANALYZE_BIN,
                                         fn,
                                         "--rec",
                                         task + "/lidar_raw.n2rec",
                                         "--config",
                                         svc.dir() + "/config/config",
                                         "--task-id",
                                         id,
                                         "--out",
                                         out};
        // The box came with the request and has to be given again as options. The values must stay
        // the same as those in BOX, or the two counts are taken under different limits.
        if (fn == "count")
            argv.insert(argv.end(),
                        {"--l", "400", "--w", "300", "--h", "250", "--max-per-layer", "8"});
        {
            e2e::Process p(argv, svc.dir(), svc.dir() + "/again.out", svc.dir() + "/again.err");
            int code = -1;
            ASSERT_TRUE(p.wait(60s, &code));
            ASSERT_EQ(code, 0) << e2e::read_file(svc.dir() + "/again.err");
        }
        const std::string printed = e2e::read_file(svc.dir() + "/again.out");
        ASSERT_GT(printed.size(), 1u);
        // The search starts in front of the final newline and so finds the one before the last
        // line: in "a\nb\n" it starts at index 2, finds index 1, and the rest is "b\n". If there
        // is just one line, npos + 1 is 0 and the whole text is taken. The ASSERT above keeps
        // size() - 2 from wrapping.
        const size_t last = printed.rfind('\n', printed.size() - 2);
        EXPECT_EQ(printed.substr(last + 1), replies[fn] + "\n") << printed;

        const std::vector<std::string> files =
            fn == "count"
                ? std::vector<std::string>{"count_data.pcd", "count_points.jpg", "count_layer.jpg"}
                : std::vector<std::string>{"lidar_data.pcd",          "lidar_data_shifted.pcd",
                                           "lidar_slice_start.pcd",   "lidar_slice_end.pcd",
                                           "lidar_slice_start.jpg",   "lidar_slice_end.jpg",
                                           "lidar_slice_combined.jpg"};
        for (const std::string& f : files) {
            const std::string a = e2e::read_file(task + "/" + f);
            // read_file gives "" for a missing file, so without this check two missing files would
            // count as equal.
            EXPECT_FALSE(a.empty()) << f;
            // A plain comparison inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print
            // both files, images included.
            EXPECT_TRUE(a == e2e::read_file(out + "/" + f)) << f << " differs";
        }
        // Matches the directory with or without a leading path: data, eight digits, six digits and
        // the id. Both logs then read "<D>" where they name their own directory.
        const std::regex task_dir("(/[^\\s()]*)?data/[0-9]{8}/[0-9]{6}_" + id);
        const std::regex out_dir(out);
        EXPECT_EQ(log_without_dir(e2e::read_file(task + "/log.txt"), task_dir),
                  log_without_dir(e2e::read_file(out + "/log.txt"), out_dir));
    }
}

}  // namespace

// With scan.record (switched on by a reload), the raw stream of a count and of a check ends up
// in each request's own task directory, and nothing is left beside them.
TEST(TcpServer, RecordedRequestsKeepTheirRawStreamInTheirTaskDirectory) {
    Service svc("tcp", STACK);
    ASSERT_TRUE(svc.ready()) << svc.out() << svc.err();
    svc.write_config("tcp", R"("scan": {"record": true})");
    Client c(svc.port());
    ASSERT_TRUE(c.ok());
    // Recording is off until this reload succeeds, so the test stops here if it does not.
    ASSERT_EQ(c.ask(R"({"function":"config"})"), R"({"code":200,"message":"config reloaded"})");
    // A count without points writes no files; start once the stack passes.
    std::this_thread::sleep_for(2500ms);
    for (const std::string fn : {"count", "check"}) {
        const std::string id = "R_" + fn;
        ASSERT_NE(c.ask(R"({"function":")" + fn + R"(","scan":"start","task_id":")" + id + "\"," +
                        BOX + "}")
                      .find("scan start"),
                  std::string::npos);
        std::this_thread::sleep_for(fn == "count" ? 3000ms : 1500ms);
        // The word "done" occurs in both "count done" and "detect done", so one test serves both
        // functions.
        ASSERT_NE(c.ask(R"({"function":")" + fn + R"(","scan":"stop"})").find("done"),
                  std::string::npos);
    }
    ASSERT_TRUE(e2e::wait_for_text(svc.out_path(), "_R_count/lidar_raw.n2rec", 20s)) << svc.out();
    for (const std::string id : {"R_count", "R_check"}) {
        // The count writer names the recording before it renames its finished directory.
        auto dirs = svc.task_dirs(id);
        // Lists the directories again every 50 ms for at most 20 s. On time-out dirs is still
        // empty, and the ASSERT after the loop reports which id is missing.
        for (auto end = std::chrono::steady_clock::now() + 20s;
             dirs.empty() && std::chrono::steady_clock::now() < end; dirs = svc.task_dirs(id))
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(dirs.size(), 1u) << id;
        const std::string rec = e2e::read_file(dirs[0] + "/lidar_raw.n2rec");
        EXPECT_GT(rec.size(), 20000u) << id;  // 1.5 s of 50 Hz frames
        // The first eight bytes identify a recording. substr accepts a shorter file as well, so an
        // empty one fails the comparison and does not throw.
        EXPECT_EQ(rec.substr(0, 8), "NERIO2RC") << id;
    }
    // The directories of the days have no extension, so a leftover file with one at this level
    // fails the check by its path.
    for (auto& day : fs::directory_iterator(svc.dir() + "/data"))
        EXPECT_EQ(day.path().extension(), "") << day.path();  // no .part file left
}
