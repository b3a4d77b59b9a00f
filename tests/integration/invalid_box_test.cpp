// A count start with a box that cannot be counted, sent while a request runs: it is refused and
// the running request goes on to its own result.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "count.h"
#include "sim_support.h"
#include "tcp_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(InvalidBox, RunningRequestIsNotDiscarded) {
    const fs::path old = fs::current_path();
    // The steady clock's tick count in the name keeps runs from sharing a directory.
    const fs::path dir =
        fs::temp_directory_path() /
        ("invalid_box_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    // From here relative paths resolve inside the scratch directory; the old path is kept for the
    // way back.
    fs::current_path(dir);

    nerio2sim::Simulator sim(sim_support::sim_options("partial-stack"));
    START_SIM(sim);
    const AppConfig c = sim_support::sim_config(sim.port());
    publish_config(c);
    nerio2::nerio2_driver d;
    ASSERT_TRUE(sim_support::quiet_connect(d, c));
    // dispatch takes neither driver nor configuration as an argument, so both are set up before
    // the first request.
    set_server_driver(&d);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::string reply;
    dispatch(R"({"function":"count","scan":"start","task_id":"R1","l":400,"w":300,"h":250,)"
             R"("maxPerLayer":8})",
             NO_CONN, &reply);
    // All three requests share one reply string, so each answer is copied out before the next
    // call.
    const std::string started = reply;
    std::this_thread::sleep_for(300ms);
    dispatch(R"({"function":"count","scan":"start","task_id":"R2","l":0,"w":300,"h":250,)"
             R"("maxPerLayer":8})",
             NO_CONN, &reply);
    const std::string refused = reply;
    // The stop names no task, so the id in its answer shows which request was still running.
    dispatch(R"({"function":"count","scan":"stop"})", NO_CONN, &reply);
    const std::string stopped = reply;
    // Waiting comes before the captures end and the directory is removed.
    wait_count_writers();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The driver is a local of this test, so the server's pointer to it is cleared before it goes
    // out of scope.
    set_server_driver(nullptr);

    EXPECT_EQ(started, R"({"code":200,"message":"scan start","function":"count","task_id":"R1"})");
    EXPECT_EQ(refused,
              R"({"code":400,"message":"invalid box: l must be above 0","function":"count",)"
              R"("task_id":"R2"})");
    // The prefix ends just before the number, so any count passes.
    EXPECT_EQ(stopped.rfind(R"({"code":200,"message":"count done","count":)", 0), 0u) << stopped;
    EXPECT_NE(stopped.find(R"("task_id":"R1"})"), std::string::npos) << stopped;
    EXPECT_EQ(out.find("强制重启"), std::string::npos) << out;
    EXPECT_EQ(out.find("task_id=R2"), std::string::npos) << out;  // R2 never started
    EXPECT_NE(err.find("invalid box: l must be above 0"), std::string::npos) << err;

    // Step out first: Windows does not remove a process's current directory.
    fs::current_path(old);
    fs::remove_all(dir);
}

}  // namespace
