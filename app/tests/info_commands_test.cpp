#include "info_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "data_files.h"
#include "io_utils.h"
#include "platform/fs.h"
#include "provisional_quality_cases.h"
#include "quality.h"
#include "status_http.h"
#include "task_result.h"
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
                     R"("scan_time_s":8.000,"points":51234,"quality":null})"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find(R"("last_task":{"function":"count","task_id":"A17","result":)" + COUNT_REPLY +
                     R"(,"time":")"),
              std::string::npos)
        << r;
}

// The running request carries what its collection already knows, in the form the status page
// gives it (same members, order and sentences), by the rules a finished task is judged by.
TEST(StatusReply, TheRunningRequestShowsItsProvisionalQualityAsTheStatusPageDoes) {
    using ojson = nlohmann::ordered_json;
    ServiceSnapshot s;
    s.running.active = true;
    s.running.function = "count";
    s.running.task_id = "R1";
    s.running.points = 10;
    // Before the collector first reports there is nothing to tell yet.
    EXPECT_NE(reply_status(s).find(R"("points":10,"quality":null},"last_task":)"),
              std::string::npos)
        << reply_status(s);
    for (const auto& k : test_support::provisional_quality_cases()) {
        SCOPED_TRACE(k.name);
        s.running.collection_known = true;
        s.running.collection = test_support::collection_of(k);
        const std::string r = reply_status(s);
        const ojson reply = ojson::parse(r, nullptr, false);
        ASSERT_FALSE(reply.is_discarded()) << r;
        const ojson& q = reply["active"]["quality"];
        ASSERT_TRUE(q.is_object()) << r;
        EXPECT_EQ(q, ojson::parse(status_json(s, {}, 0))["request"]["quality"]) << r;
        EXPECT_EQ(q["provisional"], true);
        EXPECT_EQ(q["level"], k.level);
        std::vector<std::string> codes;
        for (const ojson& f : q["flags"]) {
            codes.push_back(f["code"].get<std::string>());
            EXPECT_FALSE(f["message"].get<std::string>().empty());
        }
        EXPECT_EQ(codes, k.flags);
        // Added last in the running request: what comes before it stays as it was.
        EXPECT_NE(r.find(R"("points":10,"quality":{"provisional":true,"level":")"),
                  std::string::npos)
            << r;
    }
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

// Running, discarded, finished and unknown are told apart; the newest request of an id counts.
TEST(ResultReply, StatesOfATaskWithoutAResult) {
    ServiceSnapshot s;
    s.running.active = true;
    s.running.function = "check";
    s.running.task_id = "R1";
    s.running.elapsed_ms = 1500;
    FinishedTask gone = task("count", "D1", "discarded", "");
    gone.reason = "replaced by a newer start: function check, task_id R1";
    FinishedTask again = task("count", "D2", "discarded", "");
    s.recent = {
        gone,  task("count", "F1", "done", COUNT_REPLY), task("count", "D2", "done", COUNT_REPLY),
        again, task("count", "F2", "discarded", ""),     task("count", "F2", "done", COUNT_REPLY)};
    struct Case {
        const char* id;
        const char* starts;  // nullptr: no state reply (the result or 404 follows)
        const char* holds;
    };
    const Case cases[] = {
        {"R1",
         R"({"code":202,"message":"task running","task_id":"R1","function":"check","started":")",
         R"(","elapsed_s":1.500})"},
        {"D1",
         R"({"code":410,"message":"task discarded","task_id":"D1","function":"count","discarded":")",
         R"(","reason":"replaced by a newer start: function check, task_id R1"})"},
        {"F1", nullptr, nullptr},
        {"D2", nullptr, nullptr},  // finished after an earlier discard: the result counts
        {"F2", R"({"code":410,"message":"task discarded")", nullptr},  // discarded after a result
        {"nobody", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto r = reply_result_state(c.id, s);
        if (!c.starts) {
            EXPECT_FALSE(r) << r.value_or("");
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->rfind(c.starts, 0), 0u) << *r;
        if (c.holds) {
            EXPECT_NE(r->find(c.holds), std::string::npos) << *r;
        }
    }
}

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
        // What comes before the member must be JSON; what follows it is never read (a
        // record's head is cut anywhere).
        MemberCase{"lone_surrogate", R"({"task_id":"\ud800x"})", std::nullopt},
        MemberCase{"bare_word_before", R"({"n":xyz,"task_id":"A17"})", std::nullopt},
        MemberCase{"raw_newline_before", "{\"n\":\"a\nb\",\"task_id\":\"A17\"}", std::nullopt},
        MemberCase{"cut_after", R"({"task_id":"A17","reply":"{\"co)", "A17"},
        MemberCase{"damaged_after", R"({"task_id":"A17",xyz)", "A17"},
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
    // Task folders carry the id made safe for a file name, in which both ids look the same.
    const std::string id = "箱 \"7\\", other = "箱 |7/";
    ASSERT_EQ(sanitize_task_id(id), sanitize_task_id(other));
    // Named as the service names them: UTF-8 folder names on every system.
    write_result_json(platform::u8path("data/20261221/080000_" + sanitize_task_id(id)), id,
                      count_reply(5, id));
    write_result_json(platform::u8path("data/20261221/090000_" + sanitize_task_id(other)), other,
                      count_reply(6, other));
    const auto f = find_task_result(id, ServiceSnapshot{}, "data");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->reply, count_reply(5, id));
}

// Every task of the retention period is found, however many newer tasks there are.
TEST(FindTaskResult, AnOldTaskBehindThousandsOfNewerOnesIsFound) {
    test_support::ScopedTempCwd cwd("find_many");
    write_result_json("data/20261207/080000_OLD", "OLD", count_reply(7, "OLD"));
    for (int i = 0; i < 5001; ++i) {  // more than an earlier lookup ever read
        char name[64];
        std::snprintf(name, sizeof name, "data/202612%02d/%06d_N%d", 8 + i / 1000, i % 1000, i);
        write_result_json(name, "N" + std::to_string(i), count_reply(1, "N"));
    }
    bool limited = true;
    const auto f = find_task_result("OLD", ServiceSnapshot{}, "data", limited);
    ASSERT_TRUE(f);
    EXPECT_FALSE(limited);
    EXPECT_EQ(f->evidence, "data/20261207/080000_OLD");
    EXPECT_FALSE(find_task_result("NONE", ServiceSnapshot{}, "data", limited));
    EXPECT_FALSE(limited);  // a true miss
}

TEST(FindTaskResult, NamesSuffixesAndFoldersStillBeingWritten) {
    test_support::ScopedTempCwd cwd("find_names");
    struct Case {
        const char* folder;
        const char* id;
        int count;
    };
    const Case cases[] = {
        {"data/20261221/080000_A", "A", 1},     {"data/20261221/080000_A_2", "A", 2},
        {"data/20261221/080000_A_10", "A", 10},  // newest of that second
        {"data/20261221/070000_A_2", "A_2", 3},  // the id "A_2", not a second "A"
        {"data/20261221/090000_AB", "AB", 4},   {"data/20261221/100000_", "", 5},
    };
    for (const auto& c : cases) write_result_json(c.folder, c.id, count_reply(c.count, c.id));
    // Written up to its reply, then killed: never a task.
    write_result_json(std::string("data/20261221/110000_A") + TASK_DIR_WORK_SUFFIX, "A",
                      count_reply(99, "A"));
    struct Want {
        const char* id;
        int count;
    };
    for (const Want& w : {Want{"A", 10}, Want{"A_2", 3}, Want{"AB", 4}, Want{"", 5}}) {
        SCOPED_TRACE(w.id);
        const auto f = find_task_result(w.id, ServiceSnapshot{}, "data");
        ASSERT_TRUE(f);
        EXPECT_EQ(f->reply, count_reply(w.count, w.id));
    }
    // Only the folder still being written has the id "B".
    write_result_json(std::string("data/20261221/120000_B") + TASK_DIR_WORK_SUFFIX, "B",
                      count_reply(1, "B"));
    EXPECT_FALSE(find_task_result("B", ServiceSnapshot{}, "data"));
}

// Only the head of a record is read: a huge or damaged record costs no more than that.
TEST(FindTaskResult, RecordsAreReadOnlyAsFarAsTheirHead) {
    test_support::ScopedTempCwd cwd("find_head");
    const std::string pad(3 * TASK_RECORD_HEAD_BYTES, ' ');
    auto put = [](const std::string& dir, const std::string& text) {
        fs::create_directories(dir);
        std::ofstream(dir + "/result.json", std::ios::binary) << text;
    };
    // The reply first, megabytes after it: found.
    put("data/20261221/080000_BIG", "{\"format\":1,\"task_id\":\"BIG\",\"reply\":\"" +
                                        json_escape(count_reply(3, "BIG")) + "\",\"pad\":\"" + pad +
                                        "\"}");
    // The id beyond the head, deep nesting before it: not read, counted.
    put("data/20261221/080000_FAR", "{\"pad\":" + std::string(100000, '[') +
                                        std::string(100000, ']') +
                                        ",\"task_id\":\"FAR\",\"reply\":\"x\"}");
    const auto f = find_task_result("BIG", ServiceSnapshot{}, "data");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->reply, count_reply(3, "BIG"));
    const uint64_t before = skipped_data_files();
    EXPECT_FALSE(find_task_result("FAR", ServiceSnapshot{}, "data"));
    EXPECT_EQ(skipped_data_files(), before + 1);
}

// Folders of the id's name that all hold other ids: past the limit the answer says so.
TEST(FindTaskResult, ALimitReachedIsSaidInsteadOfNotFound) {
    test_support::ScopedTempCwd cwd("find_limit");
    const std::string id = std::string(MAX_TASK_DIR_ID_BYTES, 'L') + "-wanted";
    for (size_t i = 0; i <= RESULT_LOOKUP_MAX_RECORDS; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "data/20261221/%06zu_", 100000 + i);
        const std::string other = std::string(MAX_TASK_DIR_ID_BYTES, 'L') + std::to_string(i);
        write_result_json(name + sanitize_task_id(other), other, count_reply(1, other));
    }
    bool limited = false;
    EXPECT_FALSE(find_task_result(id, ServiceSnapshot{}, "data", limited));
    EXPECT_TRUE(limited);
    const std::string r = reply_result_search_limited(id);
    EXPECT_EQ(r.rfind("{\"code\":503,\"message\":\"result search limit reached\"", 0), 0u) << r;
    EXPECT_NE(r, reply_result_missing(id));
}

}  // namespace

namespace {

// The quality travels from a task's record (in memory or its result.json) into the result reply
// and the status reply's last task, unless the reply was sent with it already.
TEST(ResultReply, CarriesTheTasksQualityFromMemoryAndFromItsRecord) {
    test_support::ScopedTempCwd cwd("find_quality");
    TaskRecord rec;
    rec.info.function = "count";
    rec.info.task_id = "Q1";
    rec.info.reply = count_reply(7, "Q1");
    rec.quality.assessed = true;
    rec.quality.flags = {quality_flag("cut_at_end"), quality_flag("few_points")};
    rec.quality.level = quality_level(rec.quality.flags, false);
    fs::create_directories("data/20261221/090000_Q1");
    {
        std::ofstream f("data/20261221/090000_Q1/result.json", std::ios::binary);
        f << task_result_json(rec);
    }
    const std::string want = count_reply(7, "Q1").substr(0, count_reply(7, "Q1").size() - 1) +
                             R"(,"evidence":"data/20261221/090000_Q1","quality":"invalid",)"
                             R"("flags":["cut_at_end","few_points"]})";
    EXPECT_EQ(reply_result("Q1", find_task_result("Q1", ServiceSnapshot{}, "data")), want);

    ServiceSnapshot s;
    s.recent = {task("count", "Q1", "done", count_reply(7, "Q1"), "data/20261221/090000_Q1")};
    s.recent[0].quality_level = "invalid";
    s.recent[0].quality_flags = {"cut_at_end", "few_points"};
    EXPECT_EQ(reply_result("Q1", find_task_result("Q1", s, "data")), want);
    EXPECT_NE(reply_status(s).find(
                  R"("quality":{"level":"invalid","flags":["cut_at_end","few_points"]}})"),
              std::string::npos)
        << reply_status(s);
    // Sent with its quality: nothing is added twice.
    const std::string sent = R"({"code":200,"message":"count done","count":7,"task_id":"Q1",)"
                             R"("quality":"invalid","flags":["cut_at_end","few_points"]})";
    s.recent[0].reply = sent;
    EXPECT_EQ(reply_result("Q1", find_task_result("Q1", s, "data")),
              sent.substr(0, sent.size() - 1) + R"(,"evidence":"data/20261221/090000_Q1"})");
    // A task without a quality (an older record) shows none.
    s.recent[0].quality_level.clear();
    EXPECT_NE(reply_status(s).find(R"("quality":null})"), std::string::npos);
}

}  // namespace
