// Time from sending the stop of a "count" to receiving "count done": a 6-second request at 50 Hz
// with 2250-point scans of a box stack from the simulated lidar, over the real TCP command server.
// Everything runs in this process on loopback; result files go to a temporary directory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>

#include "config.h"
#include "lidar_utils.h"
#include "nerio2_driver.h"
#include "nerio2_sim/scene.h"
#include "nerio2_sim/simulator.h"
#include "platform/net.h"
#include "tcp_server.h"

namespace {

// Set by main before the benchmarks run, because a registered benchmark function receives nothing
// but its State.
uint16_t g_port = 0;

// A blocking client for one connection: connect first, then pair each send with a next. Received
// bytes pass through the framer into a queue, so replies come out whole and in order of arrival.
class Client {
  public:
    bool connect(uint16_t port) {
        s_ = platform::Socket(platform::tcp_socket());
        return platform::connect_start(s_.get(), {platform::LOOPBACK_IP, port});
    }
    void send(const std::string& cmd) {
        std::string t = cmd + ">";
        platform::send_all(s_.get(), t.data(), t.size());
    }
    // Returns the oldest reply, reading until there is one. A single read may complete no message
    // or several; the extra ones wait in the queue for later calls. A closed or failed connection
    // gives an empty string, which fails the callers' text checks.
    std::string next() {
        while (replies_.empty()) {
            char b[4096];
            long n = platform::recv_bytes(s_.get(), b, sizeof b);
            if (n <= 0) return "";
            framer_.feed(b, static_cast<size_t>(n),
                         [this](const std::string& m) { replies_.push_back(m); });
        }
        std::string m = std::move(replies_.front());
        replies_.pop_front();
        return m;
    }

  private:
    platform::Socket s_;
    CommandFramer framer_;
    std::deque<std::string> replies_;
};

void BM_StopToCountDone(benchmark::State& state) {
    Client c;
    if (!c.connect(g_port)) {
        state.SkipWithError("cannot connect to the command server");
        return;
    }
    // One iteration is a whole count on the connection made above. Connecting, starting and
    // waiting stay out of the result, since only the time passed to SetIterationTime counts.
    for (auto _ : state) {
        c.send(
            R"({"function":"count","scan":"start","task_id":"bench","l":400,"w":300,"h":250,"maxPerLayer":8})");
        if (c.next().find("scan start") == std::string::npos) {
            state.SkipWithError("start refused");
            return;
        }
        // As long as the scene's 6000 ms loop, so the stack passes once in the window wherever in
        // the loop the count starts.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        // Taken before the send, so the measured span covers the request's way to the server as
        // well as the reply's way back.
        auto t0 = std::chrono::steady_clock::now();
        c.send(R"({"function":"count","scan":"stop"})");
        std::string r = c.next();
        auto t1 = std::chrono::steady_clock::now();
        if (r.find("count done") == std::string::npos) {
            state.SkipWithError("no count done");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        // The key with its quotes and colon is 8 characters, so the offset lands on the value, and
        // stod stops at the first character after the number: "count":24, gives 24.
        state.counters["count"] = std::stod(r.substr(r.find("\"count\":") + 8));
    }
}
// Each iteration lasts over 6 seconds, so the count is fixed at one instead of being grown by the
// library. The seven repetitions supply the spread and the averages.
BENCHMARK(BM_StopToCountDone)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->Unit(benchmark::kMillisecond);

// Binding to port 0 makes the system choose an unused port, which is then read back from the
// socket.
uint16_t free_port() {
    platform::Socket s(platform::tcp_socket());
    platform::bind_socket(s.get(), {platform::LOOPBACK_IP, 0});
    platform::Endpoint ep;
    platform::local_endpoint(s.get(), ep);
    return ep.port;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    platform::net_startup();
    auto work = std::filesystem::temp_directory_path() / "nerio2_bench_stop_to_reply";
    std::filesystem::create_directories(work / "config");
    // From here relative paths resolve inside the work directory, so this comes before anything
    // that writes files is started.
    std::filesystem::current_path(work);

    nerio2sim::Options o;
    o.scene = *nerio2sim::preset("partial-stack");
    o.scene.loop_ms = 6000;  // the stack passes in every 6-second window
    o.hz = 50;
    nerio2sim::Simulator sim(o);
    std::string err;
    if (!sim.start(&err)) {
        std::fprintf(stderr, "simulator: %s\n", err.c_str());
        return 1;
    }

    AppConfig c;
    c.radar.ip = "127.0.0.1";
    c.radar.port = sim.port();
    c.server.mode = "tcp";
    c.server.port = free_port();
    c.filter.polygon = {{-700, 100}, {-700, 1550}, {700, 1550}, {700, 100}};
    // Must equal the number of polygon corners listed above.
    c.filter.poly_n = 4;
    // Both the global and the published configuration are set before the driver connects and the
    // server thread starts.
    cfg = c;
    publish_config(c);
    g_port = c.server.port;

    nerio2::nerio2_driver driver;
    if (!connect_lidar(driver, c)) return 1;
    std::thread server([&driver] { run_tcp_server(driver); });
    // The server thread may not be listening yet, so connecting is tried up to 200 times, 20 ms
    // apart, about 4 seconds of waiting. If none succeeds, the benchmark reports the failed
    // connection itself.
    for (int i = 0; i < 200; ++i) {
        Client probe;
        if (probe.connect(g_port)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The server thread holds a reference to the driver, so it is stopped and joined before the
    // driver is closed; the simulator the driver talks to goes last.
    request_server_stop();
    server.join();
    driver.nerio2_close();
    sim.stop();
    // Leave the directory before deleting it; Windows refuses to remove a process's current
    // directory.
    std::filesystem::current_path(work.parent_path());
    std::filesystem::remove_all(work);
    return 0;
}
