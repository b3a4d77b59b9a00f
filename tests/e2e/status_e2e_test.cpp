// The status page end to end: nerio2_measure in "tcp" mode with its status port against
// nerio2_sim, counts and checks over TCP, every page fetched and compared with the replies.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "platform/net.h"
#include "process.h"
#include "status_support.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using e2e::BOX;
using namespace e2e_status;

// A count and a check over TCP, then every page and metric compared with what they replied.
class StatusE2E : public ::testing::Test {
  protected:
    // Port of the status pages; the count and check commands go to the separate svc_.port()
    // instead.
    uint16_t sp() const { return svc_.status_port(); }

    // The lidar streams at its 50 Hz even with nobody collecting.
    void expect_idle_stream_at_scan_rate() {
        json s = wait_status(sp(), [](const json& j) {
            return j["lidar"]["connected"] == true && j["lidar"]["scans_per_s"].get<double>() > 0;
        });
        EXPECT_EQ(s["service"]["mode"], "tcp");
        EXPECT_EQ(s["service"]["config_file"], "./config/config");
        // With no count or check running, request is null rather than an empty object, and later
        // steps rely on that to tell idle from busy.
        EXPECT_TRUE(s["request"].is_null());
        const std::string m0 = http(sp(), "GET", "/metrics").body;
        // The clock starts after the first fetch and is read after the second, so secs also holds
        // the time the second fetch took, not only the 2 s sleep.
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(2s);
        const std::string m1 = http(sp(), "GET", "/metrics").body;
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        // The rate is the growth of the counter over the measured time: 100 more scans in 2.0 s
        // give 50, and the bounds of 35 and 65 leave room for a loaded machine.
        const double rate =
            (metric(m1, "nerio2_scans_total") - metric(m0, "nerio2_scans_total")) / secs;
        EXPECT_GT(rate, 35.0);
        EXPECT_LT(rate, 65.0);
    }

    // Starts a count that ends by itself after its scanTime of 3 s. Only the "scan start" answer
    // is read here; the result arrives later on the same connection, so client_ has to stay open
    // for finish_timed_count.
    void start_timed_count() {
        client_ = std::make_unique<e2e::Client>(svc_.port());
        ASSERT_TRUE(client_->ok());
        const std::string start = client_->ask(
            R"({"function":"count","scan":"start","task_id":"S1",)" + BOX + R"(,"scanTime":3}>)");
        ASSERT_NE(start.find("scan start"), std::string::npos) << start;
    }

    // The running request shows up in the status and grows; the live cloud has its points.
    void expect_running_count_grows() {
        // The is_object test has to come first: request is null until the count runs, and looking
        // up a key in a const null value throws.
        json r1 = wait_status(sp(), [](const json& j) {
            return j["request"].is_object() && j["request"]["points"].get<long>() > 0;
        });
        ASSERT_TRUE(r1["request"].is_object());
        EXPECT_EQ(r1["request"]["function"], "count");
        EXPECT_EQ(r1["request"]["task_id"], "S1");
        EXPECT_EQ(r1["request"]["scan_time_s"], 3.0);
        std::this_thread::sleep_for(400ms);
        json r2 = get_json(sp(), "/api/status");
        // The count lasts only 3 s and may be finishing or over by this second read, when growth
        // can no longer be expected, so the comparison is then skipped.
        if (r2["request"].is_object() && !r2["request"]["finishing"].get<bool>()) {
            EXPECT_GT(r2["request"]["points"].get<long>(), r1["request"]["points"].get<long>());
            EXPECT_GT(r2["request"]["elapsed_ms"].get<long>(),
                      r1["request"]["elapsed_ms"].get<long>());
            // Progress may stay equal between the two reads, while points and elapsed time must
            // strictly grow.
            EXPECT_GE(r2["request"]["progress"].get<double>(),
                      r1["request"]["progress"].get<double>());
        }
        json live = get_json(sp(), "/api/live");
        EXPECT_GT(live["n"].get<long>(), 0);
        // The live cloud is one flat array with three numbers for each point, so n = 1000 means
        // 3000 entries in p.
        EXPECT_EQ(live["p"].size(), 3 * live["n"].get<size_t>());
    }

    // The count's result becomes the newest task.
    void finish_timed_count() {
        // Nothing is sent here: the count stops when its 3 s are up, and its reply is simply the
        // next message on the connection.
        count_reply_ = strip_gt(client_->next(30s));
        ASSERT_NE(count_reply_.find("count done"), std::string::npos) << count_reply_;
        json s = wait_newest_task(sp());
        ASSERT_FALSE(s["recent"].empty());
        EXPECT_TRUE(s["request"].is_null());
        EXPECT_EQ(s["recent"][0]["reply"], count_reply_);
        EXPECT_EQ(s["recent"][0]["task_id"], "S1");
        // The number from the reply is kept for the task list; the summary must carry the same
        // one, so a count of 12 reads "count 12".
        count_ = json::parse(count_reply_)["count"].get<int>();
        EXPECT_EQ(s["recent"][0]["summary"], "count " + std::to_string(count_));
        count_dir_ = s["recent"][0]["task_dir"];
    }

    // This start carries no scanTime, so the stop command ends the check, after about 1.5 s. It
    // reuses the connection opened by start_timed_count and makes the check the newest task, ahead
    // of the count.
    void run_check_stopped_by_command() {
        ASSERT_NE(client_->ask(R"({"function":"check","scan":"start","task_id":"S2"}>)")
                      .find("scan start"),
                  std::string::npos);
        std::this_thread::sleep_for(1500ms);
        check_reply_ = strip_gt(client_->ask(R"({"function":"check","scan":"stop"}>)", 30s));
        ASSERT_NE(check_reply_.find("detect done"), std::string::npos) << check_reply_;
        json s = get_json(sp(), "/api/status");
        ASSERT_GE(s["recent"].size(), 2u);
        EXPECT_EQ(s["recent"][0]["reply"], check_reply_);
        check_dir_ = s["recent"][0]["task_dir"];
    }

    // The task list reads the task records on disk: newest first, with the replies sent.
    void expect_task_list_of_both() {
        const auto until = Clock::now() + 20s;
        do {
            tasks_ = get_json(sp(), "/api/tasks");
            // The total is tested before the entries are indexed, and both results must be
            // objects, since a task can be listed before its result is there. After 20 s the loop
            // gives up and the assertions below judge the last list read.
            if (tasks_["total"] == 2 && tasks_["tasks"][1]["result"].is_object() &&
                tasks_["tasks"][0]["result"].is_object())
                break;
            std::this_thread::sleep_for(200ms);
        } while (Clock::now() < until);
        ASSERT_EQ(tasks_["total"], 2);
        EXPECT_EQ(tasks_["tasks"][0]["dir"], check_dir_);
        EXPECT_EQ(tasks_["tasks"][1]["dir"], count_dir_);
        EXPECT_EQ(tasks_["tasks"][0]["result"]["reply"], check_reply_);
        EXPECT_EQ(tasks_["tasks"][1]["result"]["reply"], count_reply_);
        EXPECT_EQ(tasks_["tasks"][1]["result"]["count"]["result"], count_);
    }

    void expect_every_page_served() {
        for (const char* page : {"/", "/index.html", "/api/status", "/api/tasks", "/api/live",
                                 "/metrics", "/static/viewer.js"}) {
            SCOPED_TRACE(page);
            Http h = http(sp(), "GET", page);
            EXPECT_EQ(h.code, 200);
            // The announced length must equal the bytes received, whatever the page.
            EXPECT_EQ(h.header("Content-Length"), std::to_string(h.body.size()));
            Http head = http(sp(), "HEAD", page);
            EXPECT_EQ(head.code, 200);
            EXPECT_TRUE(head.body.empty());
        }
        // This script may be absent from an installation, so 404 is accepted as well as 200.
        const int three = http(sp(), "GET", "/static/three.min.js").code;
        EXPECT_TRUE(three == 200 || three == 404);
    }

    // Every file of a task with its type and size, and its cloud.
    void expect_task_files_served(const json& t) {
        const std::string dir = t["dir"];
        SCOPED_TRACE(dir);
        EXPECT_EQ(http(sp(), "GET", "/tasks/" + dir + "/").code, 200);
        ASSERT_TRUE(t["result"]["files"].is_array());
        for (const auto& f : t["result"]["files"]) {
            const std::string name = f["name"];
            SCOPED_TRACE(name);
            Http h = http(sp(), "GET", "/tasks/" + dir + "/" + name);
            ASSERT_EQ(h.code, 200);
            // result.json lists itself as it was before its last write; every other file exactly.
            if (name != "result.json" && name != "report.html") {
                // The size of report.html is not compared either; its type and its view3d element
                // are checked below.
                EXPECT_EQ(h.body.size(), f["bytes"].get<size_t>());
            }
            const std::string type = h.header("Content-Type");
            // The length test keeps size() - 4 from wrapping below zero for short names; "a.jpg"
            // is compared from position 1.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) {
                EXPECT_EQ(type, "image/jpeg");
            }
            if (name == "report.html") {
                EXPECT_EQ(type, "text/html; charset=utf-8");
                EXPECT_NE(h.body.find("id=\"view3d\""), std::string::npos);
            }
        }
        json cloud = get_json(sp(), "/api/cloud?dir=" + dir);
        // The check's short scan may have seen the belt only; the count holds the stack.
        if (dir == count_dir_) {
            EXPECT_EQ(cloud["file"], "count_data.pcd");
            EXPECT_GT(cloud["p"].size(), 0u);
        }
        // A served cloud is capped at 200000 points, that is 600000 numbers.
        EXPECT_LE(cloud["p"].size(), 3u * 200000);
    }

    // Paths leading out of the data directory, written plainly or with percent-encoded dots,
    // slashes and backslashes, must give 404, as must a direct path to the configuration. Methods
    // that would change something get 405, even on a task directory that exists.
    void expect_nothing_outside_data() {
        for (const char* bad : {"/tasks/../config/config", "/tasks/%2e%2e/%2e%2e/config/config",
                                "/tasks/20000101/..%2f..%2fconfig/speed.txt", "/config/config",
                                "/tasks/20000101/x/..%5c..%5cconfig%5cspeed.txt"})
            EXPECT_EQ(http(sp(), "GET", bad).code, 404) << bad;
        EXPECT_EQ(http(sp(), "POST", "/api/status").code, 405);
        EXPECT_EQ(http(sp(), "DELETE", "/tasks/" + check_dir_ + "/").code, 405);
    }

    // The totals are exact, so this has to run after both tasks and on a service that has handled
    // nothing else.
    void expect_metrics_of_both_tasks() {
        const std::string m = http(sp(), "GET", "/metrics").body;
        EXPECT_EQ(metric(m, "nerio2_requests_total{function=\"count\",outcome=\"done\"}"), 1);
        EXPECT_EQ(metric(m, "nerio2_requests_total{function=\"check\",outcome=\"done\"}"), 1);
        EXPECT_EQ(metric(m, "nerio2_stop_to_reply_seconds_count"), 2);
        EXPECT_EQ(metric(m, "nerio2_lidar_connected"), 1);
        EXPECT_EQ(metric(m, "nerio2_request_active"), 0);
        EXPECT_EQ(metric(m, "nerio2_queue_drops_total"), 0);
        EXPECT_EQ(metric(m, "nerio2_packets_discarded_total"), 0);
        EXPECT_EQ(metric(m, "nerio2_reconnects_total"), 0);
        EXPECT_GE(metric(m, "nerio2_last_packet_age_seconds"), 0);
        EXPECT_LT(metric(m, "nerio2_last_packet_age_seconds"), 3);
        // Scans the collector took: the count's 3 s and the check's 1.5 s at 50 Hz, roughly.
        const double collected = metric(m, "nerio2_scans_collected_total");
        // About 3 x 50 + 1.5 x 50 = 225 scans are expected. The count alone gives about 150, so
        // the lower bound needs the check's scans too.
        EXPECT_GT(collected, 150);
        EXPECT_LT(collected, 350);
        // The total also includes scans streamed while no task ran, such as those of the 2 s rate
        // measurement, so it must be larger.
        EXPECT_GT(metric(m, "nerio2_scans_total"), collected);
    }

    // Declared before client_ and therefore destroyed after it, so the connection closes while the
    // service object still exists.
    StatusService svc_;
    std::unique_ptr<e2e::Client> client_;
    // Filled by finish_timed_count and run_check_stopped_by_command, then used as the expected
    // values by the page checks that follow.
    std::string count_reply_, count_dir_, check_reply_, check_dir_;
    int count_ = 0;
    json tasks_;
};

// The steps share one service and build on each other, so their order matters. A failed ASSERT
// leaves only the helper it is in; ASSERT_NO_FATAL_FAILURE makes it end the test too, before later
// steps use replies or directories that were never set.
TEST_F(StatusE2E, PagesAgreeWithRepliesAndMetricsWithWhatWasSent) {
    ASSERT_TRUE(svc_.ready());
    expect_idle_stream_at_scan_rate();
    ASSERT_NO_FATAL_FAILURE(start_timed_count());
    ASSERT_NO_FATAL_FAILURE(expect_running_count_grows());
    ASSERT_NO_FATAL_FAILURE(finish_timed_count());
    ASSERT_NO_FATAL_FAILURE(run_check_stopped_by_command());
    ASSERT_NO_FATAL_FAILURE(expect_task_list_of_both());
    expect_every_page_served();
    for (const auto& t : tasks_["tasks"]) ASSERT_NO_FATAL_FAILURE(expect_task_files_served(t));
    expect_nothing_outside_data();
    expect_metrics_of_both_tasks();
}

}  // namespace
