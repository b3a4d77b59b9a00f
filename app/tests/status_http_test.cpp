// The status page without sockets: the /tasks/ path rules, routing, the JSON documents, the
// metrics text, task listing and the 3-D view's cloud.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data_files.h"
#include "io_utils.h"
#include "platform/fs.h"
#include "provisional_quality_cases.h"
#include "status_http.h"
#include "test_support.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Owns one directory below the system's temporary path: the constructor leaves it existing and
// empty, the destructor deletes it with everything in it. Tests hold it as a local or a fixture
// member and do not copy it, because a copy's destructor would delete the directory while the
// first object still uses it.
struct TempDir {
    fs::path path;
    TempDir() {
        // Every test case runs in a process of its own, all at once: the name must differ
        // between processes, which an unseeded rand() does not.
        static int n = 0;
        // The random part separates processes, the counter separates directories within one
        // process. A fixture test that makes a second TempDir, as the link test below does for
        // `outside`, needs both to exist side by side.
        path =
            fs::temp_directory_path() /
            ("status_http_" + std::to_string(std::random_device{}()) + "_" + std::to_string(n++));
        // A directory left behind under the same name would add its files to listings and totals.
        // Removing a path that does not exist is not an error, so the usual case passes straight
        // through.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal instead of throwing. A destructor is
        // noexcept by default, so an exception leaving it would end the whole test process.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string str() const { return path.string(); }
};

// Creates the missing parent directories first, so a test can name a file in a task folder that
// does not exist yet. Binary mode keeps the bytes as given, which the comparisons of bodies and
// sizes rely on. The stream is a temporary, so the file is flushed and closed before the function
// returns and a request right after it sees the full text.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// resolve_task_path gets only the request path, no data root, so this table covers the decision
// made from the text alone. Links on the disk are the subject of the containment tests further
// down.
TEST(StatusPaths, TaskPathsInsideDataOnly) {
    struct Case {
        const char* path;
        bool ok;
        // Expected path relative to data/, after percent decoding and without the trailing slash
        // of a directory: "083015_A%2017" becomes "083015_A 17". Refused rows leave it empty and
        // it is not compared for them.
        const char* rel;
        bool dir;
    };
    // The rows pin the order of work: decoding has to come before the checks, because
    // "%2e%2e%2f%2e%2e%2fx.txt" looks like a single name until it becomes "../../x.txt". The row
    // with "%252e%252e" becomes "%2e%2e" after one decoding and is refused in that form. Accepted
    // paths have a day of eight digits followed by a task folder, or by run.log directly.
    const Case cases[] = {
        {"/tasks/20240131/083015_A17/report.html", true, "20240131/083015_A17/report.html", false},
        {"/tasks/20240131/083015_A17/", true, "20240131/083015_A17", true},
        {"/tasks/20240131/083015_/count_points.jpg", true, "20240131/083015_/count_points.jpg",
         false},
        {"/tasks/20240131/083015_A%2017/log.txt", true, "20240131/083015_A 17/log.txt", false},
        {"/tasks/20240131/083015_%E7%AE%B1/result.json", true,
         "20240131/083015_\xE7\xAE\xB1/result.json", false},
        // Leaving data/ or the task shape.
        {"/tasks/../config/config.txt", false, "", false},
        {"/tasks/20240131/../../config/speed.txt", false, "", false},
        {"/tasks/20240131/083015_A17/../../../etc/passwd.txt", false, "", false},
        {"/tasks/20240131/%2e%2e/%2e%2e/x.txt", false, "", false},
        {"/tasks/20240131/%2E%2E/x/log.txt", false, "", false},
        {"/tasks/20240131/083015_A17/%2e%2e%2f%2e%2e%2fx.txt", false, "", false},
        {"/tasks/%2e%2e%2f%2e%2e%2fetc/passwd/x.txt", false, "", false},
        {"/tasks/20240131/083015_A17/.%2e/x.txt", false, "", false},
        {"/tasks//etc/passwd/x.txt", false, "", false},
        {"/tasks/%2fetc/passwd/x.txt", false, "", false},
        {"/tasks/20240131//log.txt", false, "", false},
        {"/tasks/C:/Windows/win.ini", false, "", false},
        {"/tasks/20240131/C:%5cWindows/win.txt", false, "", false},
        {"/tasks/20240131/083015_A17/..%5c..%5cx.txt", false, "", false},
        {"/tasks/20240131/083015_A17\\..\\..\\x.txt", false, "", false},
        {"/tasks/20240131/083015_A17/log.txt%00.jpg", false, "", false},
        {"/tasks/20240131/083015_A17/%zz.txt", false, "", false},
        {"/tasks/20240131/083015_A17/log.txt%", false, "", false},
        {"/tasks/20240131/083015_A17/log.txt%2", false, "", false},
        {"/tasks/20240131/083015_A17/%252e%252e", false, "", false},
        {"/tasks/20240131/083015_A17/.hidden.txt", false, "", false},
        {"/tasks/20240131/083015_A17/log.txt.", false, "", false},
        {"/tasks/20240131/083015_A17/log.txt::$DATA", false, "", false},
        // Not a served kind of file, not a day, not three levels.
        {"/tasks/20240131/083015_A17/run.exe", false, "", false},
        {"/tasks/20240131/083015_A17/noext", false, "", false},
        {"/tasks/20240131/083015_A17/LOG.TXT", false, "", false},
        {"/tasks/2024013/083015_A17/log.txt", false, "", false},
        {"/tasks/2024013x/083015_A17/log.txt", false, "", false},
        // The day's run log beside the tasks, and nothing else at that level.
        {"/tasks/20240131/run.log", true, "20240131/run.log", false},
        {"/tasks/20240131/other.log", false, "", false},
        {"/tasks/20240131/RUN.LOG", false, "", false},
        {"/tasks/2024013x/run.log", false, "", false},
        {"/tasks/20240131/%2e%2e/run.log", false, "", false},
        {"/tasks/20240131/", false, "", false},
        {"/tasks/20240131/a/b/c.txt", false, "", false},
        {"/task/20240131/083015_A17/log.txt", false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string rel;
        bool dir = false;
        // ASSERT ends the test at the first wrong verdict, since the outputs mean nothing when the
        // verdict is wrong. The trace above names the path in the failure message.
        ASSERT_EQ(resolve_task_path(c.path, rel, dir), c.ok);
        if (c.ok) {
            EXPECT_EQ(rel, c.rel);
            EXPECT_EQ(dir, c.dir);
        }
    }
}

// An empty type marks a kind of file that is not served as a task file. The last row shows that
// the ending needs its dot: "html" alone is a name without an extension. A script has no type here
// either, although the router serves its own viewer.js under /static/.
TEST(StatusPaths, ContentTypesOfServedFiles) {
    EXPECT_EQ(content_type_for("report.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("result.json"), "application/json; charset=utf-8");
    EXPECT_EQ(content_type_for("count_layer.jpg"), "image/jpeg");
    EXPECT_EQ(content_type_for("log.txt"), "text/plain; charset=utf-8");
    EXPECT_EQ(content_type_for("lidar_data.pcd"), "text/plain; charset=utf-8");
    EXPECT_EQ(content_type_for("lidar_raw.n2rec"), "application/octet-stream");
    EXPECT_EQ(content_type_for("x.exe"), "");
    EXPECT_EQ(content_type_for("x.js"), "");
    EXPECT_EQ(content_type_for("html"), "");
}

// The fragment is cut off, and values are decoded after the split: in dir, "%2F" becomes a slash
// and "+" a space, giving "20240131/083015_A 1".
TEST(StatusPaths, QueryIsSplitAndDecoded) {
    std::string path;
    std::map<std::string, std::string> q;
    split_target("/api/tasks?page=2&per_page=5&dir=20240131%2F083015_A+1#frag", path, q);
    EXPECT_EQ(path, "/api/tasks");
    EXPECT_EQ(q["page"], "2");
    EXPECT_EQ(q["per_page"], "5");
    EXPECT_EQ(q["dir"], "20240131/083015_A 1");
    // Reuses the same path and map on purpose: the second call has to clear the parameters of the
    // first, or q would still hold page, per_page and dir.
    split_target("/#x", path, q);
    EXPECT_EQ(path, "/");
    EXPECT_TRUE(q.empty());
}

// Gives each test a router over an empty data directory and its own state. A test writes files
// below data.path or drives the state as the service would, then asks through handle() and looks
// at the response, so no port is opened.
class StatusRouting : public ::testing::Test {
  protected:
    void SetUp() override {
        state.reset_for_tests();
        StatusContext ctx;
        ctx.data_root = data.str();
        ctx.state = &state;
        ctx.status_port = 9602;
        router = std::make_unique<StatusRouter>(ctx);
    }
    // Members are destroyed in reverse order, so the router goes before the state it points to,
    // and the directory goes last. Keep the router declared after the other two.
    TempDir data;
    ServiceState state;
    std::unique_ptr<StatusRouter> router;
};

// The method is compared with its case, so "get" is refused like POST, and so is an empty method.
// A task path that breaks the rules gets the same 404 as an unknown page.
TEST_F(StatusRouting, OnlyGetAndHeadAreAnswered) {
    for (const char* m : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "get", ""}) {
        SCOPED_TRACE(m);
        StatusResponse r = router->handle(m, "/api/status");
        EXPECT_EQ(r.code, 405);
        // Must hold before headers[0] is read: indexing an empty vector is undefined. It also
        // fixes Allow as the only extra header of a 405.
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0].first, "Allow");
    }
    EXPECT_EQ(router->handle("GET", "/").code, 200);
    EXPECT_EQ(router->handle("HEAD", "/").code, 200);
    EXPECT_EQ(router->handle("GET", "/nothing").code, 404);
    EXPECT_EQ(router->handle("GET", "/tasks/../x").code, 404);
}

TEST_F(StatusRouting, EveryPageHasItsType) {
    struct Case {
        const char* target;
        const char* type_prefix;
    };
    const Case cases[] = {
        {"/", "text/html"},
        {"/index.html", "text/html"},
        {"/api/status", "application/json"},
        {"/api/tasks", "application/json"},
        {"/api/live", "application/json"},
        {"/metrics", "text/plain; version=0.0.4"},
        {"/static/viewer.js", "text/javascript"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        StatusResponse r = router->handle("GET", c.target);
        EXPECT_EQ(r.code, 200);
        // rfind with position 0 tests for a prefix, so a charset after the type does not matter.
        // The metrics row includes its version in the prefix and therefore checks that too.
        EXPECT_EQ(r.content_type.rfind(c.type_prefix, 0), 0u) << r.content_type;
        EXPECT_FALSE(r.body.empty());
        if (r.content_type.find("json") != std::string::npos) {
            // With exceptions switched off, parse returns a discarded value for bad text. The test
            // can then print the body instead of stopping on an exception.
            EXPECT_FALSE(json::parse(r.body, nullptr, false).is_discarded()) << r.body;
        }
    }
    // The dashboard fetches what it shows from the service only.
    const std::string page = router->handle("GET", "/").body;
    EXPECT_NE(page.find("/api/status"), std::string::npos);
    EXPECT_EQ(page.find("http://"), std::string::npos);
    EXPECT_EQ(page.find("https://"), std::string::npos);
    // three.js is there exactly when the build had it.
    EXPECT_EQ(router->handle("GET", "/static/three.min.js").code, three_js().empty() ? 404 : 200);
}

TEST_F(StatusRouting, StatusJsonCarriesTheState) {
    state.set_program("9.8.7", "tcp");
    state.note_config_loaded("./config/config");
    state.set_lidar_address("127.0.0.1", 2368);
    // The quote and the markup in the id have to come back unchanged after parsing, which shows
    // that the id is escaped for JSON and not altered for HTML.
    state.begin_request("count", "A\"17</td>", 8);
    const std::vector<CountPoint> pts(40, CountPoint{1, 2, 3});
    // The first argument is the raw size of the scan, the last the number of points kept. The
    // request's points are the kept ones, so 40 is expected below and not 100.
    state.note_scan(100, pts.data(), pts.size());
    FinishedTask t;
    t.function = "check";
    t.task_id = "B2";
    t.summary = "start 1.00% / end 2.00%";
    t.task_dir = "data/20240131/083015_B2";
    t.stop_to_reply_ms = 12.5;
    // Finishes a check while the count is still running and has not been claimed. The finished
    // task goes to the recent list and the counters, and the running request stays, so the
    // document has both parts to compare.
    state.finish_request(t);

    const json j = json::parse(router->handle("GET", "/api/status").body);
    EXPECT_EQ(j["format"], 1);
    EXPECT_EQ(j["service"]["version"], "9.8.7");
    EXPECT_EQ(j["service"]["mode"], "tcp");
    EXPECT_EQ(j["service"]["config_file"], "./config/config");
    EXPECT_TRUE(j["service"]["config_loaded_unix_ms"].is_number());
    EXPECT_EQ(j["service"]["status_port"], 9602);
    EXPECT_EQ(j["lidar"]["address"], "127.0.0.1:2368");
    // The address was set, but no lidar sample was given, so the age is unknown and appears as
    // null instead of a number that could be taken for a real age.
    EXPECT_TRUE(j["lidar"]["last_packet_age_ms"].is_null());
    ASSERT_TRUE(j["request"].is_object());
    EXPECT_EQ(j["request"]["task_id"], "A\"17</td>");
    EXPECT_EQ(j["request"]["points"], 40);
    EXPECT_EQ(j["request"]["scan_time_s"], 8.0);
    // How much of the 8 seconds has passed depends on the machine, so only the range from 0 to 1
    // is checked.
    EXPECT_GE(j["request"]["progress"].get<double>(), 0.0);
    EXPECT_LE(j["request"]["progress"].get<double>(), 1.0);
    ASSERT_EQ(j["recent"].size(), 1u);
    // The data root of this test is a temporary directory, yet the folder recorded as
    // "data/20240131/083015_B2" still loses its "data/". The shortening therefore does not depend
    // on the configured root.
    EXPECT_EQ(j["recent"][0]["task_dir"], "20240131/083015_B2");  // relative to data/
    EXPECT_EQ(j["recent"][0]["stop_to_reply_ms"], 12.5);
    EXPECT_EQ(j["requests"][0]["function"], "check");
    EXPECT_EQ(j["requests"][0]["outcome"], "done");
    EXPECT_EQ(j["requests"][0]["count"], 1);
}

// A running request shows what its collection already knows, marked provisional, with the same
// rules a finished task is judged by; nothing before the collector first said.
TEST_F(StatusRouting, ARunningRequestShowsItsCollectionsQualityAsProvisional) {
    // The cases come from a shared table. Each starts from a reset state, because a collection
    // noted for the previous case must not show in the first answer of the next, where quality is
    // expected to be null.
    for (const auto& k : test_support::provisional_quality_cases()) {
        SCOPED_TRACE(k.name);
        state.reset_for_tests();
        state.begin_request("count", "R1", 0);
        json j = json::parse(router->handle("GET", "/api/status").body);
        ASSERT_TRUE(j["request"].is_object());
        EXPECT_TRUE(j["request"]["quality"].is_null());  // the collector has not said yet
        state.note_collection(test_support::collection_of(k));
        j = json::parse(router->handle("GET", "/api/status").body);
        // q refers into j, so j must not be assigned again while q is in use.
        const json& q = j["request"]["quality"];
        ASSERT_TRUE(q.is_object()) << j["request"].dump();
        EXPECT_EQ(q["provisional"], true);
        EXPECT_EQ(q["level"], k.level);
        std::vector<std::string> codes;
        for (const json& fl : q["flags"]) {
            codes.push_back(fl["code"].get<std::string>());
            EXPECT_FALSE(fl["message"].get<std::string>().empty());
        }
        // Comparing vectors checks the order of the flags as well as their presence.
        EXPECT_EQ(codes, k.flags);
    }
}

TEST_F(StatusRouting, TheNewestDaysRunLogIsLinkedAndServed) {
    // No day yet: no link.
    EXPECT_TRUE(
        json::parse(router->handle("GET", "/api/status").body)["service"]["run_log"].is_null());
    write(data.path / "20240130/run.log", "[信息] day one\n");
    // This day is newer but has only a task folder, so the link has to fall back to 20240130. The
    // folder "notaday" would come last in plain name order, since letters sort after digits, and
    // must not win for that reason.
    write(data.path / "20240131/083015_A17/log.txt", "x");  // a newer day without a run log
    write(data.path / "notaday/run.log", "x");
    EXPECT_EQ(json::parse(router->handle("GET", "/api/status").body)["service"]["run_log"],
              "/tasks/20240130/run.log");
    write(data.path / "20240131/run.log", "[状态] 状态页\n");
    // The same router has answered twice by now, so a link remembered from an earlier request
    // would fail here. The link is then passed back to handle(), which proves that what the status
    // offers is a path the task rules accept.
    const std::string link =
        json::parse(router->handle("GET", "/api/status").body)["service"]["run_log"];
    EXPECT_EQ(link, "/tasks/20240131/run.log");
    const StatusResponse r = router->handle("GET", link);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "[状态] 状态页\n");
    EXPECT_EQ(router->handle("GET", "/tasks/20240131/other.log").code, 404);
}

// The JSON library throws by default when it has to write a string that is not UTF-8. Here each of
// the two bad bytes is expected as one replacement character, the bytes EF BF BD, and the rest of
// the id stays as it was.
TEST_F(StatusRouting, TextThatIsNotUtf8StillGivesValidJson) {
    state.begin_request("count", std::string("bad\xff\xfe id"), 0);
    const std::string body = router->handle("GET", "/api/status").body;
    const json j = json::parse(body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << body;
    EXPECT_EQ(j["request"]["task_id"], "bad\xEF\xBF\xBD\xEF\xBF\xBD id");
}

// Every sample line is "name{labels} value"; each metric is typed before its samples.
void check_exposition(const std::string& text, std::set<std::string>& names) {
    // Static because compiling a regular expression is slow and the helper runs in more than one
    // test. Group 1 is the metric name, the only group used. A label value may contain a backslash
    // followed by any character, which lets escaped quotes through.
    static const std::regex sample(
        R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? ([-+]?[0-9.eE+-]+|NaN|[+-]Inf)$)");
    std::set<std::string> typed;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        SCOPED_TRACE(line);
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream l(line.substr(7));
            std::string name, type;
            l >> name >> type;
            EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram");
            typed.insert(name);
            continue;
        }
        if (line.rfind("# HELP ", 0) == 0) continue;
        std::smatch m;
        // In a helper, ASSERT returns from the helper only. The calling test goes on with the
        // names gathered up to this line.
        ASSERT_TRUE(std::regex_match(line, m, sample));
        std::string name = m[1];
        // The samples of a histogram carry a suffix that its TYPE line lacks:
        // nerio2_stop_to_reply_seconds_bucket belongs to nerio2_stop_to_reply_seconds. The suffix
        // is dropped only when the shorter name has been typed, so a metric whose own name ends in
        // "_count" is still looked up whole.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s = suffix;
            if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0 &&
                typed.count(name.substr(0, name.size() - s.size())))
                name = name.substr(0, name.size() - s.size());
        }
        EXPECT_TRUE(typed.count(name)) << "sample before its TYPE line";
        // Stores the name as written, suffix included, so callers can ask for the _bucket, _sum
        // and _count samples separately.
        names.insert(m[1]);
    }
    // The format requires a line feed after the last line too. The text must not be empty, since
    // back() on an empty string is undefined.
    EXPECT_EQ(text.back(), '\n');
}

// Results are counted by function and quality level, flags by code; a task without a quality
// counts in neither.
TEST_F(StatusRouting, MetricsCountResultsByQualityAndFlag) {
    struct Done {
        const char* function;
        const char* level;
        std::vector<std::string> flags;
    };
    // The order matters further down: the recent list is newest first, so recent[0] is the last
    // row, without a quality, and recent[1] the uncertain check.
    const Done done[] = {{"count", "ok", {}},
                         {"count", "invalid", {"multiple_objects", "layer_fraction"}},
                         {"count", "invalid", {"multiple_objects"}},
                         {"check", "uncertain", {"few_points"}},
                         {"check", "", {}}};
    for (const Done& d : done) {
        FinishedTask t;
        t.function = d.function;
        t.quality_level = d.level;
        t.quality_flags = d.flags;
        state.finish_request(t);
    }
    const std::string text = metrics_text(state.snapshot());
    std::set<std::string> names;
    check_exposition(text, names);
    // Each expected text ends with the line feed, so a value of 1 cannot match the beginning of 10
    // or 12.
    for (const char* line : {"nerio2_results_total{function=\"count\",level=\"ok\"} 1\n",
                             "nerio2_results_total{function=\"count\",level=\"invalid\"} 2\n",
                             "nerio2_results_total{function=\"check\",level=\"uncertain\"} 1\n",
                             "nerio2_result_flags_total{flag=\"multiple_objects\"} 2\n",
                             "nerio2_result_flags_total{flag=\"layer_fraction\"} 1\n",
                             "nerio2_result_flags_total{flag=\"few_points\"} 1\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find("level=\"\""), std::string::npos);
    // The recent tasks of /api/status carry it too.
    const json st = json::parse(status_json(state.snapshot(), DiskSpace{}, 0));
    EXPECT_EQ(st["recent"][1]["quality"]["level"], "uncertain");
    // Flags of a finished task are plain code strings, while those of a running request are
    // objects with a code and a message. A reader of the document has to handle both forms.
    EXPECT_EQ(st["recent"][1]["quality"]["flags"][0], "few_points");
    EXPECT_TRUE(st["recent"][0]["quality"].is_null());
}

TEST_F(StatusRouting, MetricsInTheExpositionFormat) {
    LidarProbe p;
    p.open = true;
    p.counters_known = true;
    p.scans_received = 1234;
    p.packets_discarded = 5;
    // No collection runs in this test, so these six drops count as idle ones:
    // nerio2_queue_drops_total stays 0 and nerio2_queue_drops_idle_total shows 6.
    p.queue_drops = 6;
    p.reconnects = 2;
    p.recv_buffers = 9;
    state.update_lidar(p);
    state.note_command("config", "ok");
    state.note_command("count", "weird\"label\\");
    // Times go in as milliseconds and come out in buckets of seconds that add up: 3 ms falls under
    // 0.005, the two of 40 ms under 0.05, and 20000 ms is 20 s, beyond the 10 s bound. This gives
    // 1, 3, 3 and, for +Inf, 4.
    for (double ms : {3.0, 40.0, 40.0, 20000.0}) {
        FinishedTask t;
        t.function = "count";
        t.stop_to_reply_ms = ms;
        state.finish_request(t);
    }
    const std::string text = metrics_text(state.snapshot());
    std::set<std::string> names;
    check_exposition(text, names);
    for (const char* n :
         {"nerio2_scans_total", "nerio2_packets_discarded_total", "nerio2_queue_drops_total",
          "nerio2_reconnects_total", "nerio2_requests_total", "nerio2_lidar_connected",
          "nerio2_last_packet_age_seconds", "nerio2_stop_to_reply_seconds_bucket",
          "nerio2_stop_to_reply_seconds_sum", "nerio2_stop_to_reply_seconds_count"})
        EXPECT_TRUE(names.count(n)) << n;
    // The leading line feed ties the match to the start of a line, so neither a HELP text nor a
    // longer name ending the same way can satisfy it.
    EXPECT_NE(text.find("\nnerio2_scans_total 1234\n"), std::string::npos);
    EXPECT_NE(text.find("\nnerio2_packets_discarded_total 5\n"), std::string::npos);
    EXPECT_NE(text.find("\nnerio2_queue_drops_total 0\n"), std::string::npos);
    EXPECT_NE(text.find("\nnerio2_queue_drops_idle_total 6\n"), std::string::npos);
    EXPECT_NE(text.find("\nnerio2_reconnects_total 2\n"), std::string::npos);
    EXPECT_NE(text.find("\nnerio2_lidar_connected 1\n"), std::string::npos);
    EXPECT_NE(text.find("nerio2_requests_total{function=\"count\",outcome=\"done\"} 4\n"),
              std::string::npos);
    EXPECT_NE(
        text.find("nerio2_requests_total{function=\"count\",outcome=\"weird\\\"label\\\\\"} 1\n"),
        std::string::npos);
    EXPECT_NE(text.find("nerio2_stop_to_reply_seconds_bucket{le=\"0.005\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("nerio2_stop_to_reply_seconds_bucket{le=\"0.05\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("nerio2_stop_to_reply_seconds_bucket{le=\"10\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("nerio2_stop_to_reply_seconds_bucket{le=\"+Inf\"} 4\n"), std::string::npos);
    EXPECT_NE(text.find("nerio2_stop_to_reply_seconds_count 4\n"), std::string::npos);
}

TEST_F(StatusRouting, TaskFilesAreServedFromDataOnly) {
    write(data.path / "20240131/083015_A17/log.txt", "task log\n");
    write(data.path / "20240131/083015_A17/count_layer.jpg", std::string("\xFF\xD8\xFF", 3));
    // Bytes that are not text, to show that the body is passed on untouched. The size check below
    // expects exactly three.
    write(data.path / "20240131/083015_A17/tool.exe", "MZ");
    write(data.path / "20240131/083015_A17/report.html", "<html><body><h1>R</h1></body></html>");

    StatusResponse r = router->handle("GET", "/tasks/20240131/083015_A17/log.txt");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "task log\n");
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    r = router->handle("GET", "/tasks/20240131/083015_A17/count_layer.jpg");
    EXPECT_EQ(r.content_type, "image/jpeg");
    EXPECT_EQ(r.body.size(), 3u);
    // The file exists, so this 404 comes from its extension. The next request fails because
    // nothing is there, and the one after because a trailing slash asks for a directory.
    EXPECT_EQ(router->handle("GET", "/tasks/20240131/083015_A17/tool.exe").code, 404);
    EXPECT_EQ(router->handle("GET", "/tasks/20240131/083015_A17/missing.txt").code, 404);
    EXPECT_EQ(router->handle("GET", "/tasks/20240131/083015_A17/log.txt/").code, 404);

    // The report gets the 3-D view before its end, or a note when the build has no three.js.
    r = router->handle("GET", "/tasks/20240131/083015_A17/report.html");
    EXPECT_EQ(r.code, 200);
    const size_t view = r.body.find("id=\"view3d\"");
    ASSERT_NE(view, std::string::npos);
    EXPECT_LT(view, r.body.find("</body>"));
    // "<html><body>" is 12 characters long, so the heading still at 12 shows that nothing was
    // inserted before the page's own content.
    EXPECT_EQ(r.body.find("<h1>R</h1>"), 12u);
    EXPECT_NE(r.body.find(three_js().empty() ? "not available" : "/static/three.min.js"),
              std::string::npos);

    // A report page gets the 3-D view after its pictures: before its parameters, else before
    // its footer, else before its end.
    struct Placement {
        std::string page, before;
    };
    // The first page has both a parameter section and a footer, so it also checks which of them
    // takes precedence.
    const Placement places[] = {
        {"<body><main><section id=\"topview\"></section><section id=\"params\"></section>"
         "<footer>f</footer></main></body>",
         "<section id=\"params\""},
        {"<body><main><section id=\"topview\"></section><footer>f</footer></main></body>",
         "<footer"},
        {"<body><p>x</p></body>", "</body>"},
    };
    for (const Placement& p : places) {
        SCOPED_TRACE(p.page);
        const std::string page = inject_viewer(p.page, "20240131/083015_A17");
        const size_t v = page.find("<section id=\"view3d\"");
        ASSERT_NE(v, std::string::npos);
        // Directly before it: only the view's own section and scripts lie between.
        const size_t at = page.find(p.before);
        EXPECT_LT(v, at);
        // The next section after the view is either absent or starts at the marker or later. In
        // the first page it is the marker itself, which is why equality is allowed.
        EXPECT_EQ(
            page.find("<section", v + 1) == std::string::npos || page.find("<section", v + 1) >= at,
            true);
        // On a page with <main>, the first closing section tag ends the top view, so the 3-D view
        // has to start after it. The bare page has no section to follow, and there 0 serves as the
        // lower bound.
        EXPECT_GT(v, page.find("<main>") == std::string::npos ? 0 : page.find("</section>"));
    }

    // A directory's page lists served files only, with names escaped.
    r = router->handle("GET", "/tasks/20240131/083015_%3Cb%3E/");
    EXPECT_EQ(r.code, 404);  // '<' cannot stand in a name
    r = router->handle("GET", "/tasks/20240131/083015_A17/");
    EXPECT_EQ(r.code, 200);
    EXPECT_NE(r.body.find("href=\"log.txt\""), std::string::npos);
    EXPECT_EQ(r.body.find("tool.exe"), std::string::npos);
}

#ifndef _WIN32
// Both links have names of the right shape, so the text rules accept them. The 404 must come from
// resolving the real path, which ends outside the data root.
TEST_F(StatusRouting, ALinkInsideDataDoesNotLeadOut) {
    TempDir outside;
    write(outside.path / "secret.txt", "secret");
    fs::create_directories(data.path / "20240131");
    // The target comes first and the new link second. The day folder is created beforehand because
    // making a link does not create its parents.
    fs::create_directory_symlink(outside.path, data.path / "20240131/083015_link");
    fs::create_directories(data.path / "20240131/083016_x");
    fs::create_symlink(outside.path / "secret.txt", data.path / "20240131/083016_x/s.txt");
    EXPECT_EQ(router->handle("GET", "/tasks/20240131/083015_link/secret.txt").code, 404);
    EXPECT_EQ(router->handle("GET", "/tasks/20240131/083016_x/s.txt").code, 404);
    EXPECT_EQ(router->handle("GET", "/tasks/20240131/083015_link/").code, 404);
}
#endif

// Four folders count as tasks, including one without result.json and one whose result.json cannot
// be parsed. The run log, "not_a_task" without a time in front, the seven-digit day and "misc"
// must not enter the total.
TEST_F(StatusRouting, TasksNewestFirstPagedWithTheirResults) {
    write(data.path / "20240130/235959_old/result.json", "{\"function\":\"check\"}");
    write(data.path / "20240131/083015_A17/result.json",
          "{\"function\":\"count\",\"count\":{\"result\":24}}");
    write(data.path / "20240131/083015_A17/report.html", "<html></html>");
    write(data.path / "20240131/090000_/result.json", "not json");
    write(data.path / "20240131/100000_B2/log.txt", "no result.json yet");
    write(data.path / "20240131/run.log", "");
    fs::create_directories(data.path / "20240131/not_a_task");
    fs::create_directories(data.path / "2024013/100000_x");
    fs::create_directories(data.path / "misc");

    json j = json::parse(router->handle("GET", "/api/tasks?per_page=3").body);
    EXPECT_EQ(j["total"], 4);
    EXPECT_EQ(j["page"], 1);
    ASSERT_EQ(j["tasks"].size(), 3u);
    EXPECT_EQ(j["tasks"][0]["dir"], "20240131/100000_B2");
    EXPECT_TRUE(j["tasks"][0]["result"].is_null());
    // The time is read from the folder names: day 20240131 and prefix 100000 give 10:00:00. It is
    // there even though this task has no result yet.
    EXPECT_EQ(j["tasks"][0]["time"], "2024-01-31 10:00:00");
    EXPECT_EQ(j["tasks"][1]["dir"], "20240131/090000_");
    EXPECT_TRUE(j["tasks"][1]["result"].is_null());  // unreadable file: no result, no failure
    EXPECT_EQ(j["tasks"][2]["dir"], "20240131/083015_A17");
    EXPECT_EQ(j["tasks"][2]["result"]["count"]["result"], 24);
    EXPECT_EQ(j["tasks"][2]["report"], "/tasks/20240131/083015_A17/report.html");
    EXPECT_TRUE(j["tasks"][0]["report"].is_null());

    j = json::parse(router->handle("GET", "/api/tasks?page=2&per_page=3").body);
    ASSERT_EQ(j["tasks"].size(), 1u);
    EXPECT_EQ(j["tasks"][0]["dir"], "20240130/235959_old");
    // A page past the end is an empty list and not an error, so a client can page on until nothing
    // comes.
    j = json::parse(router->handle("GET", "/api/tasks?page=9&per_page=3").body);
    EXPECT_TRUE(j["tasks"].empty());
    // Out-of-range and nonsense page sizes are held to the bounds.
    j = json::parse(router->handle("GET", "/api/tasks?per_page=100000").body);
    EXPECT_EQ(j["per_page"], TASKS_PER_PAGE_MAX);
    // A negative size and a page that is no number fall back to the defaults. Only a size that is
    // too large is cut to the maximum, as in the request before.
    j = json::parse(router->handle("GET", "/api/tasks?per_page=-1&page=x").body);
    EXPECT_EQ(j["per_page"], TASKS_PER_PAGE_DEFAULT);
    EXPECT_EQ(j["page"], 1);
}

TEST_F(StatusRouting, CloudIsDecimatedAndMarksTheCountedLayer) {
    std::string pcd =
        "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\n"
        "TYPE F F F\nCOUNT 1 1 1\nWIDTH 1000\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 1000\n"
        "DATA ascii\n";
    for (int i = 0; i < 1000; ++i)
        // The count writer stores heights above the floor in count_data.pcd.
        pcd += std::to_string(i) + ".0 " + std::to_string(600 - i % 7) + ".0 " +
               std::to_string(2 * i) + ".0\n";
    write(data.path / "20240131/083015_A17/count_data.pcd", pcd);
    // Two layers, of which only the second is counted, and it is not the first in the list. The
    // answer must pick 330 to 370 by the flag. These bounds are heights above the floor, like the
    // values in the cloud file, so the two can be compared directly.
    write(
        data.path / "20240131/083015_A17/result.json",
        R"({"count":{"floor_height":1600,"layers":[{"level":3,"height_lo":580,"height_hi":620,"counted":false},{"level":2,"height_lo":330,"height_hi":370,"counted":true}]}})");

    PcdCloud parsed;
    std::string err;
    // Reads the whole file without thinning, which confirms that all 1000 points are well formed
    // before the thinned answer is judged.
    ASSERT_TRUE(read_pcd_text(pcd, parsed, err)) << err;
    ASSERT_EQ(parsed.points.size(), 1000u);
    EXPECT_DOUBLE_EQ(parsed.points[999].x_mm, 999.0);
    EXPECT_DOUBLE_EQ(parsed.points[999].z_val, 1998.0);

    // With at most 300 points allowed, 1000 points need a stride of 4, since a stride of 3 would
    // keep 334. That leaves 250 points, stored flat as x, height, z. The second one kept is point
    // 4, at p[3] to p[5]: 4, 600 - 4 and 2 * 4.
    const json j = json::parse(cloud_json(data.str(), "20240131/083015_A17", 300));
    EXPECT_EQ(j["file"], "count_data.pcd");
    EXPECT_EQ(j["total"], 1000);
    EXPECT_EQ(j["stride"], 4);
    EXPECT_EQ(j["p"].size(), 250u * 3);
    EXPECT_EQ(j["p"][3], 4);        // x of the second point kept
    EXPECT_EQ(j["p"][4], 600 - 4);  // height above the floor, as stored
    EXPECT_EQ(j["p"][5], 8);
    EXPECT_EQ(j["layer"]["height_lo"], 330);
    EXPECT_EQ(j["layer"]["height_hi"], 370);
    EXPECT_TRUE(j["height_from_floor"].get<bool>());

    // Through the router, with the same path rules as /tasks/.
    EXPECT_EQ(router->handle("GET", "/api/cloud?dir=20240131/083015_A17").code, 200);
    EXPECT_EQ(router->handle("GET", "/api/cloud?dir=20240131/..").code, 404);
    // Decoding the query leaves "%2e%2e", which must be refused as it stands. The next request has
    // a proper name but no folder, and the last lacks the parameter; all of them give 404.
    EXPECT_EQ(router->handle("GET", "/api/cloud?dir=20240131/%252e%252e").code, 404);
    EXPECT_EQ(router->handle("GET", "/api/cloud?dir=20240131/083015_none").code, 404);
    EXPECT_EQ(router->handle("GET", "/api/cloud").code, 404);
}

// A damaged or planted result.json costs only itself: the listing and the 3-D view's cloud
// answer, with that one record left out and counted.
TEST_F(StatusRouting, BadRecordsAreSkippedAndCountedNeverFatal) {
    // 100,000 levels, enough to exhaust the stack of code that calls itself once per level. The
    // depth therefore has to be noticed before such code sees the text.
    const std::string deep_obj = [] {
        std::string t;
        for (int i = 0; i < 100000; ++i) t += "{\"a\":";
        t += "1";
        t += std::string(100000, '}');
        return t;
    }();
    const std::string deep_arr = std::string(100000, '[') + std::string(100000, ']');
    // Brackets inside strings are text, not nesting.
    const std::string brackets_in_string = "{\"s\":\"" + std::string(5000, '[') + "\"}";
    // The text around the padding adds 10 bytes, so the record is 10 bytes over the limit while
    // being valid JSON. Its size is the only reason to skip it.
    std::string too_big = "{\"pad\":\"" + std::string(TASK_RECORD_MAX_BYTES, 'x') + "\"}";
    struct Case {
        const char* name;
        std::string text;
        const char* skipped;  // nullptr: kept
    };
    // The deep array is wrapped in an object so that depth, not the wrong top-level type, is the
    // reason reported. The record with NUL bytes gives its length of 10, 7 for the object and 3
    // after it, because a plain literal would end at the first NUL.
    const Case cases[] = {
        {"deep_object", deep_obj, "too deep"},
        {"deep_array", "{\"x\":" + deep_arr + "}", "too deep"},
        {"too_big", too_big, "too big"},
        {"not_utf8", "{\"task_id\":\"\xFF\xFE\"}", "invalid"},
        {"not_an_object", "[1,2]", "invalid"},
        {"cut_short", "{\"function\":\"count\",", "invalid"},
        {"nul_after_the_object", std::string("{\"a\":1}\r\0\0", 10), "invalid"},
        {"strings_with_brackets", brackets_in_string, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rel = std::string("20240131/083015_") + c.name;
        write(data.path / rel / "result.json", c.text);
        // The counter covers the whole process and keeps growing, so only the difference over one
        // request means something. It is compared before the cloud request, which also reads
        // result.json.
        const uint64_t before = skipped_data_files();
        StatusResponse r = router->handle("GET", "/api/tasks?per_page=1");
        ASSERT_EQ(r.code, 200);
        const json j = json::parse(r.body, nullptr, false);
        ASSERT_FALSE(j.is_discarded());
        ASSERT_EQ(j["tasks"].size(), 1u);
        EXPECT_EQ(j["tasks"][0]["dir"], rel);
        if (c.skipped) {
            EXPECT_TRUE(j["tasks"][0]["result"].is_null());
            EXPECT_EQ(j["tasks"][0]["result_skipped"], c.skipped);
            EXPECT_EQ(skipped_data_files(), before + 1);
        } else {
            EXPECT_EQ(j["tasks"][0]["result"]["s"].get<std::string>().size(), 5000u);
            EXPECT_FALSE(j["tasks"][0].contains("result_skipped"));
            EXPECT_EQ(skipped_data_files(), before);
        }
        r = router->handle("GET", "/api/cloud?dir=" + rel);
        // The folder holds no cloud file, and the answer is still 200 with valid JSON.
        EXPECT_EQ(r.code, 200);
        EXPECT_FALSE(json::parse(r.body, nullptr, false).is_discarded());
        // All cases share one day and time, so the folder has to go before the next case for
        // per_page=1 to return the right task.
        fs::remove_all(data.path / rel);
    }
}

TEST_F(StatusRouting, APageCarriesRecordsUpToItsBudgetOnly) {
    // Records just within the size limit: the page takes as many as its budget holds.
    const std::string big = "{\"pad\":\"" + std::string(TASK_RECORD_MAX_BYTES - 16, 'x') + "\"}";
    const size_t fit = static_cast<size_t>(TASKS_PAGE_MAX_RECORD_BYTES / big.size());
    // Two tasks more than the budget holds. They must still be listed, without their result and
    // with the reason, so the length of the list is fit + 2 while the kept records number fit.
    for (size_t i = 0; i < fit + 2; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "20240131/%06zu_r", i);
        write(data.path / name / "result.json", big);
    }
    const json j = json::parse(router->handle("GET", "/api/tasks?per_page=100").body);
    ASSERT_EQ(j["tasks"].size(), fit + 2);
    size_t kept = 0;
    for (const auto& t : j["tasks"]) {
        if (t["result"].is_object())
            ++kept;
        else
            EXPECT_EQ(t["result_skipped"], "page budget");
    }
    EXPECT_EQ(kept, fit);
}

// The folder starts with a proper time and holds readable files, so its suffix alone keeps it out.
// It is reported under "incomplete" and not in the total, and the file, directory and cloud routes
// all refuse it.
TEST_F(StatusRouting, FoldersStillBeingWrittenAreNeitherListedNorServed) {
    const std::string work = std::string("20240131/083015_A") + TASK_DIR_WORK_SUFFIX;
    write(data.path / work / "result.json", "{\"function\":\"count\"}");
    write(data.path / work / "count_data.pcd", "DATA ascii\n1 2 3\n");
    write(data.path / "20240131/083010_B/result.json", "{\"function\":\"check\"}");
    const json j = json::parse(router->handle("GET", "/api/tasks").body);
    EXPECT_EQ(j["total"], 1);
    EXPECT_EQ(j["incomplete"], 1);
    ASSERT_EQ(j["tasks"].size(), 1u);
    EXPECT_EQ(j["tasks"][0]["dir"], "20240131/083010_B");
    EXPECT_EQ(router->handle("GET", "/tasks/" + work + "/result.json").code, 404);
    EXPECT_EQ(router->handle("GET", "/tasks/" + work + "/").code, 404);
    EXPECT_EQ(router->handle("GET", "/api/cloud?dir=" + work).code, 404);
}

TEST(StatusContainment, WholeComponentsAreCompared) {
    TempDir base;
    struct Case {
        const char* root;
        const char* path;
        bool inside;
    };
    fs::create_directories(base.path / "data/d");
    fs::create_directories(base.path / "data_secret/d");
    // "data_secret" begins with the letters of "data", so comparing plain text would accept it.
    // The root itself does not count as inside, ".." has to be resolved before comparing, and a
    // slash at the end of the root must change nothing.
    const Case cases[] = {
        {"data", "data/d", true},
        {"data", "data/d/x.txt", true},  // need not exist yet
        {"data", "data_secret/d", false},
        {"data", "data", false},
        {"data", "data/../data_secret/d", false},
        {"data/", "data/d", true},
        {"data/d", "data/dd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + c.path);
        fs::path got;
        EXPECT_EQ(resolve_inside(base.path / c.root, base.path / c.path, got), c.inside);
    }
}

#ifndef _WIN32
// A link inside data/ to a sibling whose name begins with "data" leads out as well; so does a
// link to a file, through every route that reads files.
TEST(StatusContainment, ALinkToASiblingWithTheSamePrefixLeadsNowhere) {
    TempDir base;
    const fs::path data = base.path / "data", secret = base.path / "data_secret";
    write(secret / "t/secret.txt", "secret");
    write(secret / "t/result.json", "{\"secret\":true}");
    write(secret / "t/count_data.pcd", "DATA ascii\n1 2 3\n");
    fs::create_directories(data / "20240131/083016_f");
    fs::create_directory_symlink(secret / "t", data / "20240131/083015_link");
    fs::create_symlink(secret / "t/count_data.pcd", data / "20240131/083016_f/count_data.pcd");
    fs::create_symlink(secret / "t/result.json", data / "20240131/083016_f/result.json");
    ServiceState state;
    StatusContext ctx;
    ctx.data_root = data.string();
    ctx.state = &state;
    StatusRouter router(ctx);
    EXPECT_EQ(router.handle("GET", "/tasks/20240131/083015_link/secret.txt").code, 404);
    EXPECT_EQ(router.handle("GET", "/tasks/20240131/083015_link/").code, 404);
    EXPECT_EQ(router.handle("GET", "/tasks/20240131/083016_f/result.json").code, 404);
    EXPECT_EQ(router.handle("GET", "/api/cloud?dir=20240131/083015_link").code, 404);
    // This folder is a real one inside data/, so the request succeeds, but the linked cloud in it
    // is treated as if there were none.
    const json c = json::parse(router.handle("GET", "/api/cloud?dir=20240131/083016_f").body);
    EXPECT_TRUE(c["file"].is_null());
    EXPECT_EQ(c["total"], 0);
    // The word occurs in the linked record and in the name of the target directory, but in no name
    // below data/, so one search covers leaked contents and leaked paths.
    const std::string tasks = router.handle("GET", "/api/tasks").body;
    EXPECT_EQ(tasks.find("secret"), std::string::npos) << tasks;
}
#endif

// The cloud is thinned while it is read: whatever the header claims, at most the cap is kept,
// every stride-th point of those read.
TEST(StatusCloud, ThinnedWhileReadWhateverTheHeaderSays) {
    TempDir data;
    // Builds a cloud whose POINTS line can disagree with the n points that follow. The extra text
    // goes in front of the points, so an overlong line has to be passed over before the first good
    // one is reached.
    auto cloud = [](const std::string& points_line, size_t n, const std::string& extra) {
        std::string t = "VERSION 0.7\nFIELDS x y z\n" + points_line + "DATA ascii\n" + extra;
        for (size_t i = 0; i < n; ++i) t += std::to_string(i) + " 1 2\n";
        return t;
    };
    struct Case {
        const char* name;
        std::string text;
        size_t total, stride, kept;
    };
    // The header only sets the first stride. With a cap of 300, a claim of 3000 gives 10, and the
    // 1000 points really there yield 100. A claim of 10 is too low, so the stride has to grow to 4
    // during reading. For the negative count, rounding up by adding 299 first would wrap to 298,
    // and 298 / 300 is 0; dividing first and adding 1 stays in range, and only point 0 is kept.
    const Case cases[] = {
        {"header_right", cloud("POINTS 1000\n", 1000, ""), 1000, 4, 250},
        {"header_low", cloud("POINTS 10\n", 1000, ""), 1000, 4, 250},
        {"header_missing", cloud("", 1000, ""), 1000, 4, 250},
        {"header_high", cloud("POINTS 3000\n", 1000, ""), 1000, 10, 100},
        {"few_points", cloud("POINTS 5\n", 5, ""), 5, 1, 5},
        // A negative count reads as nearly 2^64: the first stride must not wrap round to zero.
        {"header_negative", cloud("POINTS -1\n", 1000, ""), 1000,
         std::numeric_limits<uint64_t>::max() / 300 + 1, 1},
        // A line far too long for a point is skipped without being held.
        {"overlong_line", cloud("POINTS 3\n", 3, std::string(1 << 20, '7') + "\n"), 3, 1, 3},
        {"binary", "FIELDS x y z\nDATA binary\n\x01\x02", 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rel = std::string("20240131/083015_") + c.name;
        write(data.path / rel / "lidar_data.pcd", c.text);
        const json j = json::parse(cloud_json(data.str(), rel, 300));
        EXPECT_EQ(j["total"], c.total);
        EXPECT_EQ(j["stride"], c.stride);
        ASSERT_EQ(j["p"].size(), c.kept * 3);
        // Points 0, stride, 2*stride, ... (x is the point's index).
        if (c.kept > 1) {
            // Index 3 is the x of the second point, which exists only when at least two were kept.
            EXPECT_EQ(j["p"][3], c.stride);
        }
    }
}

TEST_F(StatusRouting, CloudRequestsBeyondTheLimitAreAskedToComeBack) {
    write(data.path / "20240131/083015_A/lidar_data.pcd", "DATA ascii\n1 2 3\n");
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool release = false;
    StatusContext ctx;
    ctx.data_root = data.str();
    ctx.state = &state;
    // Runs inside a cloud request and holds it there until the test lets go, so the number of
    // requests in progress is exact and does not depend on timing. The mutex, the condition and
    // the flags are captured by reference and are declared before the router that uses them.
    ctx.cloud_hook = [&] {
        std::unique_lock<std::mutex> lk(m);
        ++inside;
        // One condition serves two waits, the test's for the count and the requests' for the
        // release. Waking only one thread could wake one whose condition is still false.
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    };
    StatusRouter gated(ctx);
    std::vector<std::thread> held;
    // Each thread writes its own element and the test reads them after joining, so the vector
    // needs no lock.
    std::vector<int> codes(CLOUD_MAX_CONCURRENT);
    for (int i = 0; i < CLOUD_MAX_CONCURRENT; ++i)
        held.emplace_back(
            [&, i] { codes[i] = gated.handle("GET", "/api/cloud?dir=20240131/083015_A").code; });
    {
        std::unique_lock<std::mutex> lk(m);
        // All slots have to be taken before the extra request is sent. With one still free, that
        // request would enter the hook and wait for a release that only this thread can give.
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20),
                                [&] { return inside == CLOUD_MAX_CONCURRENT; }));
    }
    const StatusResponse busy = gated.handle("GET", "/api/cloud?dir=20240131/083015_A");
    EXPECT_EQ(busy.code, 503);
    EXPECT_EQ(gated.handle("GET", "/api/status").code, 200);  // other routes are not held back
    {
        // Set under the mutex, so a request cannot check the flag, find it false and then miss the
        // wake-up before it starts to wait.
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    for (auto& t : held) t.join();
    for (int c : codes) EXPECT_EQ(c, 200);
    // Shows that the slots are given back after use. The hook lets this request through at once
    // because release stays true.
    EXPECT_EQ(gated.handle("GET", "/api/cloud?dir=20240131/083015_A").code, 200);
}

TEST_F(StatusRouting, LargeTaskFilesAreAnsweredFromTheFile) {
    const std::string big(TASK_FILE_INLINE_MAX_BYTES + 1, 'p');
    write(data.path / "20240131/083015_A/count_data.pcd", big);
    write(data.path / "20240131/083015_A/log.txt", "small\n");
    StatusResponse r = router->handle("GET", "/tasks/20240131/083015_A/count_data.pcd");
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.file_bytes, big.size());
    EXPECT_EQ(test_support::read_file(r.file), big);
    r = router->handle("GET", "/tasks/20240131/083015_A/log.txt");
    EXPECT_EQ(r.body, "small\n");
    EXPECT_TRUE(r.file.empty());
}

TEST_F(StatusRouting, StatusAndMetricsShowTheDataBudget) {
    StatusContext ctx;
    ctx.data_root = data.str();
    ctx.state = &state;
    DataUsage u;
    u.measured = true;
    u.used_bytes = 123456789;
    u.budget_bytes = 200000000;
    u.removed = 3;
    // Higher than any real free space: the warning is on.
    u.free_warn_bytes = ~uint64_t{0};
    ctx.data_usage = [&] { return u; };
    StatusRouter with_budget(ctx);
    const json j = json::parse(with_budget.handle("GET", "/api/status").body);
    const json& svc = j["service"];
    EXPECT_EQ(svc["data_used_bytes"], 123456789u);
    EXPECT_EQ(svc["data_budget_bytes"], 200000000u);
    EXPECT_EQ(svc["data_budget_removed"], 3u);
    // The largest 64-bit value has to survive as an integer. As a double it would be rounded to
    // 2^64.
    EXPECT_EQ(svc["data_free_warn_bytes"], ~uint64_t{0});
    // The warning needs a known disk size: where the total is 0, free space cannot be judged and
    // the warning is expected to stay off.
    EXPECT_EQ(svc["data_free_low"], svc["data_total_bytes"] != 0);
    EXPECT_EQ(svc["data_bad_files"], skipped_data_files());
    const std::string m = with_budget.handle("GET", "/metrics").body;
    for (const char* line :
         {"\nnerio2_data_used_bytes 123456789\n", "\nnerio2_data_budget_bytes 200000000\n",
          "\nnerio2_data_budget_removed_total 3\n", "\n# TYPE nerio2_data_free_bytes gauge\n",
          "\n# TYPE nerio2_data_bad_files_total counter\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(m.find(line), std::string::npos) << m;
    }
    // Without a budget thread: nothing measured yet, no budget, no warning.
    const json none = json::parse(router->handle("GET", "/api/status").body)["service"];
    EXPECT_TRUE(none["data_used_bytes"].is_null());
    EXPECT_EQ(none["data_budget_bytes"], 0);
    EXPECT_EQ(none["data_free_low"], false);
    EXPECT_NE(router->handle("GET", "/metrics").body.find("\nnerio2_data_used_bytes NaN\n"),
              std::string::npos);
}

TEST_F(StatusRouting, LiveCopyIsReencodedAtMostTwiceASecond) {
    state.begin_request("count", "L", 0);
    std::vector<CountPoint> pts{{10.4, 1500, 7.6}, {-20.6, 1000, 8}};
    state.note_scan(2, pts.data(), pts.size());
    // Taken before the first request, so the time measured from here is at least as long as the
    // age of the cached copy. If it is below the limit, the copy cannot have expired.
    const auto t0 = std::chrono::steady_clock::now();
    json j = json::parse(router->handle("GET", "/api/live").body);
    EXPECT_TRUE(j["active"].get<bool>());
    EXPECT_EQ(j["n"], 2);
    // Values are rounded to the nearest whole number, negative ones too: 10.4 gives 10, 7.6 gives
    // 8 and -20.6 gives -21.
    EXPECT_EQ(j["p"], json::parse("[10,100,8,-21,600,8]"));  // floor 1600: heights 100 and 600
    // A change right after is not encoded yet; the cached copy is served.
    state.note_scan(2, pts.data(), pts.size());
    j = json::parse(router->handle("GET", "/api/live").body);
    // On a slow machine the limit may have passed between the two requests, and then a fresh copy
    // with four points is just as correct. The count is checked only when the cache must still
    // apply.
    if (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(LIVE_REFRESH_MS)) {
        EXPECT_EQ(j["n"], 2);
    }
}

}  // namespace
