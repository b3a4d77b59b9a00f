// Task records end to end: a count over TCP and a check over HTTP through the service against
// the simulator; each task directory's result.json must agree with the reply the client got.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "json_value.h"
#include "platform/net.h"
#include "process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_json::Value;

namespace {

class Service : public e2e::ServiceRun {
  public:
    Service(const std::string& mode, const std::vector<std::string>& sim_args)
        : ServiceRun("report") {
        // The service is launched only if start_sim returned nonzero, so a test has to check
        // ready() before it talks to the service.
        if (start_sim(sim_args) != 0) start_service(mode, {NERIO2_MEASURE_BIN});
    }
    bool wait_out(const std::string& needle) const { return ServiceRun::wait_out(needle, 30s); }
    // The one task directory whose name ends with "_<task id>", or "".
    std::string task_dir(const std::string& task_id) const {
        std::string found;
        // directory_iterator throws on a missing path, and the data directory may not exist yet
        // when a test asks.
        if (!fs::exists(dir() + "/data")) return found;
        for (auto& day : fs::directory_iterator(dir() + "/data"))
            if (day.is_directory())
                for (auto& t : fs::directory_iterator(day.path())) {
                    const std::string name = t.path().filename().string();
                    // The first seven characters are the time stamp and its underscore. Demanding
                    // the exact length keeps id "H1" from matching a directory of task "XH1": the
                    // name must have 9 characters and end in "H1" from position 7 on.
                    if (name.size() == 7 + task_id.size() && name.substr(7) == task_id)
                        found = t.path().string();
                }
        return found;
    }
};

std::string post(uint16_t port, const std::string& body) {
    const std::string got = e2e::http_exchange(port, e2e::post_request(body));
    const size_t body_at = got.find("\r\n\r\n");
    // Skips the four bytes of the blank line that ends the headers. A response without one gives
    // "", which then fails the caller's search for its text.
    return body_at == std::string::npos ? "" : got.substr(body_at + 4);
}

Value read_record(const std::string& dir) {
    Value v;
    size_t where = 0;
    const std::string text = e2e::read_file(dir + "/result.json");
    // EXPECT is used because gtest's ASSERT macros need a void function. After a parse error the
    // caller still gets v, and its own checks fail too.
    EXPECT_TRUE(test_json::parse(text, v, &where)) << dir << " at " << where << "\n" << text;
    return v;
}

// The record's file list is the directory's content, and nothing it lists is missing; the report
// links only files of the directory and loads nothing from elsewhere.
void expect_files_match(const std::string& dir, const Value& v) {
    std::set<std::string> listed, present;
    for (const Value& f : v["files"].a) listed.insert(f["name"].s);
    for (auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) present.insert(e.path().filename().string());
    // Comparing whole sets catches both directions: a file on disk that the record omits and a
    // listed name that is not on disk.
    EXPECT_EQ(listed, present) << dir;
    EXPECT_TRUE(v["missing_files"].a.empty());
    EXPECT_FALSE(v["flags"]["evidence_not_saved"].b);
    const std::string html = e2e::read_file(dir + "/report.html");
    // This ends just the helper; the calling test goes on with its next statement.
    ASSERT_FALSE(html.empty());
    // The raw string carries the delimiter "re" because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain raw string.
    const std::regex link(R"re((?:href|src)="([^"]*)")re");
    int images = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), link);
         it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[1];
        EXPECT_TRUE(present.count(target)) << target;
        // The length test comes first since size() - 4 would wrap around for a shorter name and
        // compare would throw.
        images += target.size() > 4 && target.compare(target.size() - 4, 4, ".jpg") == 0;
    }
    EXPECT_GE(images, 2);
    EXPECT_EQ(html.find("http:"), std::string::npos);
    EXPECT_EQ(html.find("https:"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
}

TEST(TaskRecord, CountOverTcpAgreesWithItsReply) {
    Service svc("tcp", {"--scene", "partial-stack", "--clock-offset-ms", "-1000"});
    ASSERT_TRUE(svc.ready());
    e2e::Client c(svc.port());
    ASSERT_TRUE(c.ok());
    // Backslashes, taken as received and escaped in the reply and the record.
    const std::string id = "R\\\\1";
    EXPECT_NE(c.ask(R"({"function":"count","scan":"start","task_id":"R\\1","l":400,"w":300,)"
                    R"("h":250,"maxPerLayer":8})")
                  .find("\"scan start\""),
              std::string::npos);
    // The scan has to last at least 6.0 s in the record below, so this sleep leaves half a second
    // of slack.
    std::this_thread::sleep_for(6500ms);
    const std::string reply = c.ask(R"({"function":"count","scan":"stop"})");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reply, m, std::regex(R"("count":(\d+))"))) << reply;
    const int count = std::stoi(m[1]);
    // The reply can arrive while the files are still being written, so the directory is looked up
    // after this console line has appeared.
    ASSERT_TRUE(svc.wait_out("[count] 输出目录: "));
    // The id holds two backslashes, and each turns into an underscore: hence two of them between R
    // and 1.
    const std::string dir = svc.task_dir("R__1");  // '\' is not kept in a directory name
    ASSERT_FALSE(dir.empty()) << svc.out();
    const Value v = read_record(dir);
    EXPECT_EQ(v["format"].n, 1);
    EXPECT_EQ(v["function"].s, "count");
    EXPECT_EQ(v["source"].s, "tcp");
    EXPECT_EQ(v["task_id"].s, id);
    EXPECT_EQ(v["reply"].s, reply);
    EXPECT_EQ(v["count"]["result"].n, count);
    EXPECT_GT(count, 0);
    EXPECT_GT(v["count"]["counted_level"].n, 0);
    EXPECT_EQ(v["box"]["h"].n, 250);
    EXPECT_EQ(v["box"]["maxPerLayer"].n, 8);
    EXPECT_GE(v["scan_duration_s"].n, 6.0);
    EXPECT_LT(v["scan_duration_s"].n, 60.0);
    EXPECT_GT(v["points"]["collected"].n, 1000);
    EXPECT_LE(v["points"]["kept"].n, v["points"]["collected"].n);
    const std::string out = svc.out();
    // The collected points are a double in the parsed record. Without the cast to an integer,
    // to_string would give "1234.000000" and not the "1234" the console prints.
    EXPECT_NE(
        out.find("点数=" + std::to_string(static_cast<long long>(v["points"]["collected"].n)) +
                 ", 结果=" + std::to_string(count)),
        std::string::npos);
    EXPECT_FALSE(v["flags"]["lidar_reconnected"].b);
    // The writer's histogram holds every point that took part in the count.
    double in_hist = 0;
    for (const Value& n : v["count"]["height_histogram"]["counts"].a) in_hist += n.n;
    EXPECT_GT(in_hist, 1000);
    EXPECT_EQ(in_hist, v["count"]["points_considered"].n);
    // ASSERT stops the test here if the size is wrong, because the next line indexes the second
    // image.
    ASSERT_EQ(v["images"].a.size(), 2u);
    EXPECT_EQ(v["images"][1]["file"].s, "count_layer.jpg");
    expect_files_match(dir, v);
    const std::string html = e2e::read_file(dir + "/report.html");
    // The tags on both sides pin the whole number, so a count of 12 is not found inside 123.
    EXPECT_NE(html.find("<div class=\"big\">" + std::to_string(count) + "<small>boxes"),
              std::string::npos);
    EXPECT_NE(html.find(">R\\\\1<"), std::string::npos);  // the id, shown as received
    EXPECT_NE(html.find("class=\"outline\""), std::string::npos);
}

TEST(TaskRecord, CheckOverHttpAgreesWithItsReply) {
    Service svc("http", {"--scene", "check"});
    ASSERT_TRUE(svc.ready());
    EXPECT_NE(post(svc.port(), R"({"function":"check","scan":"start","task_id":"H1"})")
                  .find("scan start"),
              std::string::npos);
    std::this_thread::sleep_for(3000ms);
    const std::string reply = post(svc.port(), R"({"function":"check","scan":"stop"})");
    ASSERT_NE(reply.find("detect done"), std::string::npos) << reply;
    // In http mode, too, the finish line carries the [TCP] tag.
    ASSERT_TRUE(svc.wait_out("[TCP] check结束: task_id=H1"));
    const std::string dir = svc.task_dir("H1");
    ASSERT_FALSE(dir.empty());
    // The record follows the reply on the finishing thread; give it a moment.
    for (int i = 0; i < 200; ++i) {
        const std::string t = e2e::read_file(dir + "/result.json");
        // The closing brace and newline come last in the file, so seeing them means the record is
        // no longer half written.
        if (t.size() > 2 && t.compare(t.size() - 2, 2, "}\n") == 0) break;
        std::this_thread::sleep_for(50ms);
    }
    const Value v = read_record(dir);
    EXPECT_EQ(v["function"].s, "check");
    EXPECT_EQ(v["source"].s, "http");
    EXPECT_EQ(v["reply"].s, reply);
    EXPECT_TRUE(v["check"]["valid"].b);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reply, m, std::regex(R"("start":\{"fill_pct":([0-9.]+))")));
    // The reply prints the fill with two decimals, so the record may differ by half of the last
    // digit: 43.214 in the record agrees with 43.21 in the reply.
    EXPECT_NEAR(v["check"]["start"]["fill_pct"].n, std::stod(m[1]), 0.005);
    EXPECT_GE(v["images"].a.size(), 2u);
    expect_files_match(dir, v);
    const std::string html = e2e::read_file(dir + "/report.html");
    // Searches for the digits exactly as the reply printed them, so the report must round in the
    // same way.
    EXPECT_NE(html.find(m[1].str() + "<small>%</small>"), std::string::npos);
}

}  // namespace
