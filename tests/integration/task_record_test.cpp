// A finished task's record against the command server and the simulated lidar: on disk before
// the reply, written for a count of nothing too, and never naming a folder that is not there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "count.h"
#include "info_commands.h"
#include "io_utils.h"
#include "service_state.h"
#include "sim_support.h"
#include "status_http.h"
#include "task_result.h"
#include "tcp_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TaskRecordServed : public ::testing::Test {
  protected:
    void SetUp() override {
        old_ = fs::current_path();
        fs::current_path(tmp_.path);
        service_state().reset_for_tests();
        START_SIM(sim_);
        // The floor in view: every scan gives points.
        cfg_ = sim_support::sim_config(sim_.port(), sim_support::Region::with_floor);
        cfg_.log.enable = true;
        publish_config(cfg_);
        ASSERT_TRUE(sim_support::quiet_connect(driver_, cfg_));
        set_server_driver(&driver_);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override {
        wait_count_writers();
        out_ += ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
        if (HasFailure()) std::printf("%s\n%s\n", out_.c_str(), err_.c_str());
        set_server_driver(nullptr);
        driver_.nerio2_close();
        sim_.stop();
        fs::current_path(old_);
    }
    // A request of `function` that collects for a moment and is stopped; the stop's reply.
    std::string run(const std::string& function, const std::string& id) {
        std::string reply;
        std::string start =
            R"({"function":")" + function + R"(","scan":"start","task_id":")" + id + "\"";
        if (function == "count") start += R"(,"l":400,"w":300,"h":250,"maxPerLayer":8)";
        dispatch(start + "}", NO_CONN, &reply);
        EXPECT_NE(reply.find("scan start"), std::string::npos) << reply;
        std::this_thread::sleep_for(300ms);
        dispatch(R"({"function":")" + function + R"(","scan":"stop"})", NO_CONN, &reply);
        return reply;
    }
    // Standard output so far (it goes on being captured).
    const std::string& console() {
        out_ += ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        return out_;
    }
    static std::string ask_result(const std::string& id) {
        std::string reply;
        dispatch(R"({"function":"result","task_id":")" + id + "\"}", NO_CONN, &reply);
        return reply;
    }

    sim_support::TempDir tmp_{"task_record"};
    fs::path old_;
    nerio2sim::Simulator sim_{sim_support::sim_options("partial-stack")};
    AppConfig cfg_;
    nerio2::nerio2_driver driver_;
    std::string out_, err_;
};

// What `result` names at once after "count done", and what a restarted service (nothing in
// memory) finds on disk, is the reply that was sent.
TEST_F(TaskRecordServed, CountRecordIsOnDiskBeforeItsReply) {
    const std::string done = run("count", "K1");
    ASSERT_NE(done.find("\"count done\""), std::string::npos) << done;
    // Before the writer thread is waited for.
    const std::string asked = ask_result("K1");
    const auto evidence = json_string_member(asked, "evidence");
    ASSERT_TRUE(evidence && !evidence->empty()) << asked;
    const std::string record = read_file(fs::path(*evidence) / TASK_RESULT_FILE);
    EXPECT_EQ(json_string_member(record, "reply"), done) << record;
    EXPECT_FALSE(fs::exists(*evidence + TASK_DIR_WORK_SUFFIX));
    const std::optional<FoundResult> after_restart =
        find_task_result("K1", ServiceSnapshot{}, "data");
    ASSERT_TRUE(after_restart.has_value());
    EXPECT_EQ(after_restart->reply, done);
    EXPECT_EQ(after_restart->evidence, *evidence);

    // The evidence follows, and the record then lists it.
    wait_count_writers();
    EXPECT_TRUE(fs::is_regular_file(fs::path(*evidence) / "count_data.pcd"));
    const json full = json::parse(read_file(fs::path(*evidence) / TASK_RESULT_FILE));
    EXPECT_EQ(full["reply"], done);
    EXPECT_TRUE(full["missing_files"].empty()) << full["missing_files"];
    EXPECT_FALSE(full.contains("evidence_pending"));
}

// An empty belt: the count is 0, and its folder says why.
TEST_F(TaskRecordServed, CountOfNothingLeavesItsFolderWithTheReason) {
    cfg_.filter.polygon = {{2900, 50}, {2900, 60}, {3000, 60}, {3000, 50}};  // sees nothing
    publish_config(cfg_);
    const std::string done = run("count", "E0");
    EXPECT_EQ(done, R"({"code":200,"message":"count done","count":0,"task_id":"E0"})");
    wait_count_writers();
    const std::string asked = ask_result("E0");
    const auto evidence = json_string_member(asked, "evidence");
    ASSERT_TRUE(evidence && !evidence->empty()) << asked;
    const fs::path dir = *evidence;
    const json r = json::parse(read_file(dir / TASK_RESULT_FILE));
    EXPECT_EQ(r["reply"], done);
    EXPECT_EQ(r["count"]["result"], 0);
    EXPECT_EQ(r["points"]["collected"], 0);
    EXPECT_EQ(r["quality"]["flags"][0]["code"], "no_object");
    EXPECT_TRUE(r["missing_files"].empty()) << r["missing_files"];
    EXPECT_TRUE(fs::is_regular_file(dir / TASK_REPORT_FILE));
    const std::string log = read_file(dir / "log.txt");
    EXPECT_NE(log.find("[count] 计数结果: 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("no_object"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dir / "count_data.pcd"));
}

// data/ cannot hold folders (here it is a plain file): neither `result` nor the status page
// names one, both say why, and a warning line names the task.
TEST_F(TaskRecordServed, NoFolderIsNamedWhenNoneCouldBeMade) {
    std::ofstream("data") << "not a folder";
    for (const char* function : {"count", "check"}) {
        SCOPED_TRACE(function);
        const std::string id = std::string("RO_") + function;
        const std::string done = run(function, id);
        ASSERT_NE(done.find("\"code\":200"), std::string::npos) << done;
        wait_count_writers();
        const std::string asked = ask_result(id);
        // The reply as sent, then what `result` adds (the quality follows).
        const std::string added =
            R"(,"evidence":"","evidence_problem":"task folder could not be created")";
        EXPECT_EQ(asked.rfind(done.substr(0, done.size() - 1) + added, 0), 0u) << asked;
        const json st = json::parse(status_json(service_state().snapshot(), DiskSpace{}, 0));
        EXPECT_TRUE(st["recent"][0]["task_dir"].is_null());
        EXPECT_EQ(st["recent"][0]["task_dir_problem"], "task folder could not be created");
    }
    EXPECT_TRUE(fs::is_regular_file("data"));
    const std::string& out = console();
    for (const char* function : {"count", "check"})
        EXPECT_NE(out.find(std::string("[WARN] 任务目录未能创建, 结果不指向任何目录: function=") +
                           function + ", task_id=RO_" + function + "\n"),
                  std::string::npos)
            << out;
}

}  // namespace
