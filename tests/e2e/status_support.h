// Helpers of the status page tests: plain HTTP requests to the status port, polling
// /api/status, and the service with its status port against the simulator.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "client.h"
#include "process.h"

namespace e2e_status {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Http {
    int code = 0;
    std::string head, body;
    std::string header(const std::string& name) const {
        std::smatch m;
        if (!std::regex_search(head, m,
                               std::regex("\r\n" + name + ": ([^\r]*)", std::regex::icase)))
            return "";
        return m[1];
    }
};

inline Http http(uint16_t port, const std::string& method, const std::string& target) {
    Http r;
    const std::string got =
        e2e::http_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const size_t p = got.find("\r\n\r\n");
    if (p == std::string::npos || got.compare(0, 9, "HTTP/1.1 ") != 0) return r;
    r.code = std::atoi(got.c_str() + 9);
    r.head = got.substr(0, p);
    r.body = got.substr(p + 4);
    return r;
}

inline json get_json(uint16_t port, const std::string& target) {
    Http r = http(port, "GET", target);
    EXPECT_EQ(r.code, 200) << target;
    json j = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << target << ": " << r.body.substr(0, 200);
    return j;
}

// Polls `pred` on /api/status until it holds; the last document.
template <class Pred>
json wait_status(uint16_t port, Pred pred, std::chrono::milliseconds t = 20s) {
    const auto until = Clock::now() + t;
    json j;
    do {
        j = json::parse(http(port, "GET", "/api/status").body, nullptr, false);
        if (!j.is_discarded() && pred(j)) return j;
        std::this_thread::sleep_for(100ms);
    } while (Clock::now() < until);
    return j;
}

inline double metric(const std::string& text, const std::string& sample) {
    const size_t p = text.find("\n" + sample + " ");
    if (p == std::string::npos) return -1;
    return std::atof(text.c_str() + p + sample.size() + 2);
}

inline std::string strip_gt(const std::string& reply) {
    return !reply.empty() && reply.back() == '>' ? reply.substr(0, reply.size() - 1) : reply;
}

// The simulator and the service with its status port, in a fresh working directory.
class StatusService : public e2e::ServiceRun {
  public:
    // `extra`: more top-level sections of the configuration ("\"mqtt\":{...}"), without a comma.
    explicit StatusService(const std::string& extra = "") : ServiceRun("status") {
        if (start_sim({"--scene", "full-stack", "--loop-ms", "6000"}) == 0) return;
        for (int attempt = 0; attempt < 3 && !pages_ready_; ++attempt) {
            status_port_ = e2e::free_port();
            if (!start_service("tcp", {NERIO2_MEASURE_BIN}, 0,
                               "\"status\":{\"port\":" + std::to_string(status_port_) +
                                   ",\"bind\":\"127.0.0.1\"}," + extra))
                continue;
            // The status port opens before the command server.
            pages_ready_ =
                e2e::wait_for_text(out_path(), "[状态] 状态页: http://127.0.0.1:", 10s) &&
                http(status_port_, "GET", "/api/status").code == 200;
            if (!pages_ready_) process().signal(SIGKILL);
        }
    }
    // Both ports are up.
    bool ready() const { return pages_ready_; }
    uint16_t status_port() const { return status_port_; }

  private:
    uint16_t status_port_ = 0;
    bool pages_ready_ = false;
};

// Polls /api/status until the newest finished task names its directory.
inline json wait_newest_task(uint16_t port) {
    return wait_status(port, [](const json& j) {
        return !j["recent"].empty() && j["recent"][0]["task_dir"].is_string();
    });
}

}  // namespace e2e_status
