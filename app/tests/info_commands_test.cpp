#include "info_commands.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tcp_server.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

FinishedTask task(const std::string& function, const std::string& id, const std::string& outcome,
                  const std::string& reply, const std::string& dir = "") {
    FinishedTask t;
    t.function = function;
    t.task_id = id;
    t.outcome = outcome;
    t.reply = reply;
    t.task_dir = dir;
    t.finished_unix_ms = 1700000000000;
    return t;
}

const std::string COUNT_REPLY = R"({"code":200,"message":"count done","count":24,"task_id":"A17"})";

// ---- The status reply -------------------------------------------------------------------------

TEST(StatusReply, IdleServiceShowsNoActiveRequestAndNoLastTask) {
    ServiceSnapshot s;
    s.mode = "tcp";
    s.uptime_s = 12.5;
    s.lidar.ip = "127.0.0.1";
    s.lidar.port = 2368;
    const std::string r = reply_status(s);
    EXPECT_EQ(r.rfind(R"({"code":200,"message":"status","version":")", 0), 0u) << r;
    EXPECT_NE(r.find(R"("mode":"tcp","uptime_s":12.500,)"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("lidar":{"address":"127.0.0.1:2368","connected":false,"scans_per_s":0.0,)"
                     R"("last_packet_age_ms":-1,"reconnects":0})"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find(R"("active":null,"last_task":null})"), std::string::npos) << r;
}

TEST(StatusReply, RunningRequestAndTheNewestTaskThatHasAResult) {
    ServiceSnapshot s;
    s.mode = "http";
    s.running.active = true;
    s.running.function = "count";
    s.running.task_id = "箱\"7";
    s.running.elapsed_ms = 2400;
    s.running.scan_time_s = 8;
    s.running.points = 51234;
    // Newest first: a discarded request has no result, so the count before it is the last task.
    s.recent = {task("check", "B2", "discarded", ""), task("count", "A17", "done", COUNT_REPLY)};
    const std::string r = reply_status(s);
    EXPECT_NE(r.find(R"("active":{"function":"count","task_id":"箱\"7","elapsed_s":2.400,)"
                     R"("scan_time_s":8.000,"points":51234})"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find(R"("last_task":{"function":"count","task_id":"A17","result":)" + COUNT_REPLY +
                     R"(,"time":")"),
              std::string::npos)
        << r;
}

TEST(StatusReply, NumbersUseAPointWhateverTheLocale) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale here";
    ServiceSnapshot s;
    s.uptime_s = 1.25;
    const std::string r = reply_status(s);
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_NE(r.find(R"("uptime_s":1.250)"), std::string::npos) << r;
}

// ---- The result reply -------------------------------------------------------------------------

TEST(ResultReply, IsTheReplyAsSentWithItsEvidenceAdded) {
    EXPECT_EQ(reply_result("A17", FoundResult{COUNT_REPLY, "data/20261221/091403_A17"}),
              R"({"code":200,"message":"count done","count":24,"task_id":"A17",)"
              R"("evidence":"data/20261221/091403_A17"})");
    EXPECT_EQ(reply_result("x\"y", std::nullopt),
              R"({"code":404,"message":"no result for this task id","task_id":"x\"y"})");
    // A stored reply that is not an object is never spliced.
    EXPECT_EQ(reply_result("A17", FoundResult{"garbage", "d"}), reply_result_missing("A17"));
}

TEST(ResultReply, VersionCarriesBothVersionsAndTheBuildDate) {
    const std::string r = reply_version();
    EXPECT_EQ(r.rfind(R"({"code":200,"message":"version","version":")", 0), 0u) << r;
    EXPECT_NE(r.find(R"(","driver_version":")"), std::string::npos) << r;
    EXPECT_NE(r.find(R"(","build_date":")"), std::string::npos) << r;
}

// ---- Reading result.json ----------------------------------------------------------------------

struct MemberCase {
    const char* name;
    const char* json;
    std::optional<std::string> want;
};

class JsonStringMember : public ::testing::TestWithParam<MemberCase> {};

TEST_P(JsonStringMember, FindsOnlyTopLevelMembersAndDecodesEscapes) {
    EXPECT_EQ(json_string_member(GetParam().json, "task_id"), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringMember,
    ::testing::Values(
        MemberCase{"plain", R"({"format":1,"task_id":"A17"})", "A17"},
        MemberCase{"nested_first", R"({"box":{"task_id":"inner"},"task_id":"outer"})", "outer"},
        MemberCase{"inside_a_string",
                   R"({"reply":"{\"task_id\":\"inner\"}","n":[1,{"task_id":"x"}],"task_id":"o"})",
                   "o"},
        MemberCase{"escapes", R"({"task_id":"a\"b\\c\/d\n"})", "a\"b\\c/d\n"},
        MemberCase{"unicode", R"({"task_id":"\u7bb1\ud83d\udce6"})", "箱📦"},
        MemberCase{"lone_surrogate", R"({"task_id":"\ud800x"})", "\xEF\xBF\xBDx"},
        MemberCase{"not_a_string", R"({"task_id":17})", std::nullopt},
        MemberCase{"missing", R"({"format":1})", std::nullopt},
        MemberCase{"cut_short", R"({"format":1,"task_id":"A1)", std::nullopt},
        MemberCase{"not_an_object", R"(["task_id","A17"])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Finding a task's result -------------------------------------------------------------------

void write_result_json(const fs::path& dir, const std::string& id, const std::string& reply) {
    fs::create_directories(dir);
    std::ofstream(dir / "result.json", std::ios::binary)
        << "{\"format\":1,\"function\":\"count\",\"task_id\":\"" << json_escape(id)
        << "\",\"reply\":\"" << json_escape(reply) << "\",\"box\":{\"task_id\":\"decoy\"}}";
}

std::string count_reply(int n, const std::string& id) {
    return reply_count_done(n, id);
}

TEST(FindTaskResult, RecentTasksInMemoryComeFirst) {
    test_support::ScopedTempCwd cwd("find_mem");
    write_result_json("data/20261221/090000_A17", "A17", count_reply(1, "A17"));
    ServiceSnapshot s;
    s.recent = {task("count", "A17", "done", count_reply(2, "A17"), "data/20261221/091500_A17"),
                task("count", "A17", "done", count_reply(3, "A17"), "data/20261221/091000_A17")};
    const auto f = find_task_result("A17", s, "data");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->reply, count_reply(2, "A17"));
    EXPECT_EQ(f->evidence, "data/20261221/091500_A17");
}

TEST(FindTaskResult, OnDiskTheNewestDayAndTimeWins) {
    test_support::ScopedTempCwd cwd("find_disk");
    write_result_json("data/20261220/235959_A17", "A17", count_reply(1, "A17"));
    write_result_json("data/20261221/080000_A17", "A17", count_reply(2, "A17"));
    write_result_json("data/20261221/090000_B2", "B2", count_reply(9, "B2"));
    write_result_json("data/20261221/070000_A17", "A17", count_reply(3, "A17"));
    // A task that ended without a reply is no result.
    write_result_json("data/20261221/095959_A17", "A17", "");
    const auto f = find_task_result("A17", ServiceSnapshot{}, "data");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->reply, count_reply(2, "A17"));
    EXPECT_EQ(f->evidence, "data/20261221/080000_A17");
    EXPECT_FALSE(find_task_result("decoy", ServiceSnapshot{}, "data"));
    EXPECT_FALSE(find_task_result("C3", ServiceSnapshot{}, "data"));
    EXPECT_FALSE(find_task_result("A17", ServiceSnapshot{}, "no_such_folder"));
}

TEST(FindTaskResult, IdsWithQuotesAndNonAsciiTextAreMatchedExactly) {
    test_support::ScopedTempCwd cwd("find_esc");
    const std::string id = "箱 \"7\\";
    write_result_json("data/20261221/080000_x", id, count_reply(5, id));
    write_result_json("data/20261221/090000_y", "箱 \"7", count_reply(6, "箱 \"7"));
    const auto f = find_task_result(id, ServiceSnapshot{}, "data");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->reply, count_reply(5, id));
}

}  // namespace
