// The status page end to end: nerio2_measure in "tcp" mode with its status port against
// nerio2_sim, counts and checks over TCP, every page fetched and compared with the replies, and a
// real browser (headless Chromium) on the dashboard and a report.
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
#include "stb_image.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using e2e::BOX;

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

Http http(uint16_t port, const std::string& method, const std::string& target) {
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

json get_json(uint16_t port, const std::string& target) {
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

double metric(const std::string& text, const std::string& sample) {
    const size_t p = text.find("\n" + sample + " ");
    if (p == std::string::npos) return -1;
    return std::atof(text.c_str() + p + sample.size() + 2);
}

std::string strip_gt(const std::string& reply) {
    return !reply.empty() && reply.back() == '>' ? reply.substr(0, reply.size() - 1) : reply;
}

// The simulator and the service with its status port, in a fresh working directory.
class StatusService : public e2e::ServiceRun {
  public:
    StatusService() : ServiceRun("status") {
        if (start_sim({"--scene", "full-stack", "--loop-ms", "6000"}) == 0) return;
        for (int attempt = 0; attempt < 3 && !pages_ready_; ++attempt) {
            status_port_ = e2e::free_port();
            if (!start_service("tcp", {NERIO2_MEASURE_BIN}, 0,
                               "\"status\":{\"port\":" + std::to_string(status_port_) +
                                   ",\"bind\":\"127.0.0.1\"},"))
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
json wait_newest_task(uint16_t port) {
    return wait_status(port, [](const json& j) {
        return !j["recent"].empty() && j["recent"][0]["task_dir"].is_string();
    });
}

// A count and a check over TCP, then every page and metric compared with what they replied.
class StatusE2E : public ::testing::Test {
  protected:
    uint16_t sp() const { return svc_.status_port(); }

    // The lidar streams at its 50 Hz even with nobody collecting.
    void expect_idle_stream_at_scan_rate() {
        json s = wait_status(sp(), [](const json& j) {
            return j["lidar"]["connected"] == true && j["lidar"]["scans_per_s"].get<double>() > 0;
        });
        EXPECT_EQ(s["service"]["mode"], "tcp");
        EXPECT_EQ(s["service"]["config_file"], "./config/config");
        EXPECT_TRUE(s["request"].is_null());
        const std::string m0 = http(sp(), "GET", "/metrics").body;
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(2s);
        const std::string m1 = http(sp(), "GET", "/metrics").body;
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        const double rate =
            (metric(m1, "nerio2_scans_total") - metric(m0, "nerio2_scans_total")) / secs;
        EXPECT_GT(rate, 35.0);
        EXPECT_LT(rate, 65.0);
    }

    void start_timed_count() {
        client_ = std::make_unique<e2e::Client>(svc_.port());
        ASSERT_TRUE(client_->ok());
        const std::string start = client_->ask(
            R"({"function":"count","scan":"start","task_id":"S1",)" + BOX + R"(,"scanTime":3}>)");
        ASSERT_NE(start.find("scan start"), std::string::npos) << start;
    }

    // The running request shows up in the status and grows; the live cloud has its points.
    void expect_running_count_grows() {
        json r1 = wait_status(sp(), [](const json& j) {
            return j["request"].is_object() && j["request"]["points"].get<long>() > 0;
        });
        ASSERT_TRUE(r1["request"].is_object());
        EXPECT_EQ(r1["request"]["function"], "count");
        EXPECT_EQ(r1["request"]["task_id"], "S1");
        EXPECT_EQ(r1["request"]["scan_time_s"], 3.0);
        std::this_thread::sleep_for(400ms);
        json r2 = get_json(sp(), "/api/status");
        if (r2["request"].is_object() && !r2["request"]["finishing"].get<bool>()) {
            EXPECT_GT(r2["request"]["points"].get<long>(), r1["request"]["points"].get<long>());
            EXPECT_GT(r2["request"]["elapsed_ms"].get<long>(),
                      r1["request"]["elapsed_ms"].get<long>());
            EXPECT_GE(r2["request"]["progress"].get<double>(),
                      r1["request"]["progress"].get<double>());
        }
        json live = get_json(sp(), "/api/live");
        EXPECT_GT(live["n"].get<long>(), 0);
        EXPECT_EQ(live["p"].size(), 3 * live["n"].get<size_t>());
    }

    // The count's result becomes the newest task.
    void finish_timed_count() {
        count_reply_ = strip_gt(client_->next(30s));
        ASSERT_NE(count_reply_.find("count done"), std::string::npos) << count_reply_;
        json s = wait_newest_task(sp());
        ASSERT_FALSE(s["recent"].empty());
        EXPECT_TRUE(s["request"].is_null());
        EXPECT_EQ(s["recent"][0]["reply"], count_reply_);
        EXPECT_EQ(s["recent"][0]["task_id"], "S1");
        count_ = json::parse(count_reply_)["count"].get<int>();
        EXPECT_EQ(s["recent"][0]["summary"], "count " + std::to_string(count_));
        count_dir_ = s["recent"][0]["task_dir"];
    }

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
            EXPECT_EQ(h.header("Content-Length"), std::to_string(h.body.size()));
            Http head = http(sp(), "HEAD", page);
            EXPECT_EQ(head.code, 200);
            EXPECT_TRUE(head.body.empty());
        }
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
                EXPECT_EQ(h.body.size(), f["bytes"].get<size_t>());
            }
            const std::string type = h.header("Content-Type");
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
        EXPECT_LE(cloud["p"].size(), 3u * 200000);
    }

    void expect_nothing_outside_data() {
        for (const char* bad : {"/tasks/../config/config", "/tasks/%2e%2e/%2e%2e/config/config",
                                "/tasks/20000101/..%2f..%2fconfig/speed.txt", "/config/config",
                                "/tasks/20000101/x/..%5c..%5cconfig%5cspeed.txt"})
            EXPECT_EQ(http(sp(), "GET", bad).code, 404) << bad;
        EXPECT_EQ(http(sp(), "POST", "/api/status").code, 405);
        EXPECT_EQ(http(sp(), "DELETE", "/tasks/" + check_dir_ + "/").code, 405);
    }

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
        EXPECT_GT(collected, 150);
        EXPECT_LT(collected, 350);
        EXPECT_GT(metric(m, "nerio2_scans_total"), collected);
    }

    StatusService svc_;
    std::unique_ptr<e2e::Client> client_;
    std::string count_reply_, count_dir_, check_reply_, check_dir_;
    int count_ = 0;
    json tasks_;
};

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

// ---- A real browser -------------------------------------------------------------------------

std::string chromium_path() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

// Runs headless Chromium on `url` with `mode` ("--dump-dom" or "--screenshot=FILE"); its stdout.
std::string chromium(const std::string& dir, const std::string& url, const std::string& mode,
                     bool webgl, int budget_ms) {
    std::vector<std::string> argv = {chromium_path(),
                                     "--headless",
                                     "--disable-background-networking",
                                     "--no-first-run",
                                     "--disable-extensions",
                                     "--window-size=1400,900",
                                     "--hide-scrollbars",
                                     "--virtual-time-budget=" + std::to_string(budget_ms),
                                     mode};
    if (::geteuid() == 0)
        argv.push_back("--no-sandbox");  // Chromium refuses to run as root without
    if (webgl) {
        argv.insert(argv.end(),
                    {"--use-gl=angle", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"});
    } else {
        argv.push_back("--disable-gpu");
    }
    argv.push_back(url);
    static int n = 0;
    // On two busy cores a software-rendered page now and then never ends its virtual time: such a
    // run is ended and started once more.
    for (int attempt = 1;; ++attempt) {
        const std::string run = std::to_string(n++);
        const std::string out = dir + "/chromium" + run + ".out";
        std::vector<std::string> args = argv;
        // A profile of its own: a killed run may leave its lock behind.
        args.insert(args.begin() + 1, "--user-data-dir=" + dir + "/chromium-profile" + run);
        e2e::Process p(args, dir, out, out + ".err");
        int code = -1;
        if (p.wait(90s, &code)) return e2e::read_file(out);
        if (attempt == 2) {
            ADD_FAILURE() << "chromium hangs";
            return e2e::read_file(out);
        }
    }
}

std::string element_text(const std::string& dom, const std::string& id) {
    std::smatch m;
    if (!std::regex_search(dom, m, std::regex("id=\"" + id + "\"[^>]*>([^<]*)<"))) return "";
    return m[1];
}

std::string attribute(const std::string& dom, const std::string& id, const std::string& attr) {
    std::smatch m;
    if (!std::regex_search(dom, m, std::regex("<[^>]*id=\"" + id + "\"[^>]*>"))) return "";
    const std::string tag = m[0];
    if (!std::regex_search(tag, m, std::regex(attr + "=\"([^\"]*)\""))) return "";
    return m[1];
}

long digits_of(const std::string& s) {
    std::string d;
    for (char c : s)
        if (c >= '0' && c <= '9') d += c;
    return d.empty() ? -1 : std::atol(d.c_str());
}

// Distinct colours of a PNG; 0 when it cannot be read.
size_t distinct_colours(const std::string& png) {
    int w = 0, h = 0, ch = 0;
    unsigned char* px = stbi_load(png.c_str(), &w, &h, &ch, 3);
    if (!px) return 0;
    std::set<uint32_t> colours;
    for (int i = 0; i < w * h; ++i)
        colours.insert((uint32_t{px[3 * i]} << 16) | (uint32_t{px[3 * i + 1]} << 8) |
                       px[3 * i + 2]);
    stbi_image_free(px);
    return colours.size();
}

void keep_screenshot(const std::string& png, const std::string& name) {
    std::error_code ec;
    fs::create_directories(NERIO2_SCREENSHOT_DIR, ec);
    fs::copy_file(png, fs::path(NERIO2_SCREENSHOT_DIR) / name, fs::copy_options::overwrite_existing,
                  ec);
}

// A page served from the service's own data/ (so that it shares the pages' origin) that loads
// the dashboard and a report in frames and measures what a screenshot alone would not tell:
// where lines break, what the live canvas holds, where sections and scale bars lie, and whether
// the pages' fonts draw Chinese characters (without a CJK font every character is the same
// empty box). Writes its findings as JSON into <pre id="probe">.
const char* PROBE_PAGE = R"probe(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><pre id="probe">pending</pre><script>
"use strict";
const q = new URLSearchParams(location.search), out = {};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function frame(url, w, h) {
  return new Promise((res) => {
    const f = document.createElement("iframe");
    f.width = w; f.height = h; f.onload = () => res(f.contentDocument); f.src = url;
    document.body.appendChild(f);
  });
}
function glyphsDiffer(font) {
  const c = document.createElement("canvas"); c.width = c.height = 48;
  const g = c.getContext("2d");
  const draw = (ch) => {
    g.clearRect(0, 0, 48, 48); g.font = "32px " + font; g.fillStyle = "#000"; g.textBaseline = "top";
    g.fillText(ch, 4, 4); return Array.from(g.getImageData(0, 0, 48, 48).data).join(",");
  };
  const a = draw("测"), b = draw("量");
  return a !== b && /[1-9]/.test(a);
}
// Lines of an element's text and the breaks that fall inside a name (not after / \ or a space).
function lineBreaks(el) {
  const texts = [];
  const walk = (n) => { for (const k of n.childNodes) k.nodeType === 3 ? texts.push(k) : walk(k); };
  walk(el);
  const r = el.ownerDocument.createRange();
  let top = null, prev = "", lines = 1; const bad = [];
  for (const t of texts) for (let i = 0; i < t.length; i++) {
    r.setStart(t, i); r.setEnd(t, i + 1);
    const rects = r.getClientRects(); if (!rects.length) continue;
    const y = Math.round(rects[0].top);
    if (top !== null && y > top + 2) { lines++; if (!/[\/\\\s]/.test(prev)) bad.push(prev + t.data[i]); }
    top = y; prev = t.data[i];
  }
  return {lines, bad};
}
(async () => {
  try {
    const d = await frame("/", 1000, 900);
    await sleep(3000);
    const cfg = d.getElementById("svc-config"), br = lineBreaks(cfg);
    out.config_text = cfg.textContent; out.config_lines = br.lines; out.config_bad_breaks = br.bad;
    const c = d.getElementById("live"), px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let coloured = 0;
    for (let i = 0; i < px.length; i += 4)
      if (Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 60) coloured++;
    out.live_coloured_px = coloured; out.live_drawn = c.dataset.drawn || "";
    const log = d.getElementById("run-log");
    out.run_log_href = log ? log.getAttribute("href") || "" : "";
    out.dashboard_cjk = glyphsDiffer(getComputedStyle(d.body).fontFamily);

    const r = await frame(q.get("report"), 1400, 900);
    await sleep(4000);
    const top = (e) => e ? e.getBoundingClientRect().top : null;
    const v = r.getElementById("view3d");
    out.view3d_y = top(v); out.footer_y = top(r.querySelector("footer"));
    out.pictures_y = top(r.getElementById("topview") || r.getElementById("slices"));
    out.params_y = top(r.getElementById("params"));
    out.view3d_state = v ? v.getAttribute("data-state") : "";
    out.view3d_info = (r.getElementById("view3d-info") || {}).textContent || "";
    let bars = 0, over = 0, clipped = 0;
    for (const svg of r.querySelectorAll("svg")) {
      const fr = svg.querySelector("rect.frame"); if (!fr) continue;
      const F = fr.getBoundingClientRect(), S = svg.getBoundingClientRect();
      for (const b of svg.querySelectorAll("g.sb")) {
        bars++;
        const B = b.getBoundingClientRect();
        if (B.left < F.right && B.right > F.left && B.top < F.bottom && B.bottom > F.top) over++;
        if (B.left < S.left - 0.5 || B.right > S.right + 0.5 || B.top < S.top - 0.5) clipped++;
      }
    }
    out.scale_bars = bars; out.scale_bars_over_image = over; out.scale_bars_clipped = clipped;
    const pre = r.querySelector("#log pre");
    out.log_cjk = pre ? glyphsDiffer(getComputedStyle(pre).fontFamily) : false;
  } catch (e) { out.error = String(e); }
  document.getElementById("probe").textContent = JSON.stringify(out);
})();
</script></body></html>
)probe";

// The probe's findings from a dumped DOM.
json probe_result(const std::string& dom) {
    std::smatch m;
    if (!std::regex_search(dom, m, std::regex("<pre id=\"probe\">([^<]*)</pre>"))) return json();
    std::string t = m[1];
    for (const auto& [ent, ch] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
        for (size_t p = 0; (p = t.find(ent, p)) != std::string::npos; p += ch.size())
            t.replace(p, ent.size(), ch);
    return json::parse(t, nullptr, false);
}

std::string ordinal(long n) {
    const long t = n % 100, u = n % 10;
    const char* suffix = t >= 11 && t <= 13 ? "th"
                         : u == 1           ? "st"
                         : u == 2           ? "nd"
                         : u == 3           ? "rd"
                                            : "th";
    return std::to_string(n) + suffix;
}

TEST(StatusBrowser, DashboardShowsLiveValuesAndTheReportDrawsItsCloud) {
    if (chromium_path().empty())
        GTEST_SKIP()
            << "chromium is not installed (Debian package chromium): browser checks skipped";
    // The page is the browser's work; a service slowed down by a sanitizer only starves the
    // browser's time budget. The plain build runs this check.
    if (e2e::SANITIZED_BUILD)
        GTEST_SKIP() << "sanitized build: browser checks run in the plain build";
    StatusService svc;
    ASSERT_TRUE(svc.ready());
    const std::string base = "http://127.0.0.1:" + std::to_string(svc.status_port());
    wait_status(svc.status_port(), [](const json& j) { return j["lidar"]["connected"] == true; });

    e2e::Client c(svc.port());
    ASSERT_TRUE(c.ok());
    ASSERT_NE(c.ask(R"({"function":"count","scan":"start","task_id":"BROWSER-1",)" + BOX +
                    R"(,"scanTime":12}>)")
                  .find("scan start"),
              std::string::npos);
    wait_status(svc.status_port(), [](const json& j) {
        return j["request"].is_object() && j["request"]["points"].get<long>() > 0;
    });

    // Two looks at the dashboard while the request runs: the values are there and move on.
    const std::string dom1 = chromium(svc.dir(), base + "/", "--dump-dom", false, 3000);
    const std::string dom2 = chromium(svc.dir(), base + "/", "--dump-dom", false, 3000);
    ASSERT_FALSE(dom1.empty());
    EXPECT_EQ(element_text(dom1, "lidar-pill"), "LIDAR CONNECTED");
    EXPECT_EQ(element_text(dom1, "req-pill"), "SCANNING");
    EXPECT_EQ(element_text(dom1, "req-task"), "BROWSER-1");
    EXPECT_EQ(element_text(dom1, "svc-mode"), "TCP");
    std::smatch um;
    ASSERT_TRUE(std::regex_search(dom1, um, std::regex("<body[^>]* data-updates=\"([0-9]+)\"")));
    EXPECT_GT(std::stoi(um[1]), 1);  // the page updated itself more than once
    EXPECT_GT(std::atof(element_text(dom1, "lidar-rate").c_str()), 20.0);
    const long p1 = digits_of(element_text(dom1, "req-points"));
    const long p2 = digits_of(element_text(dom2, "req-points"));
    const double e1 = std::atof(element_text(dom1, "req-elapsed").c_str());
    const double e2 = std::atof(element_text(dom2, "req-elapsed").c_str());
    EXPECT_GT(p1, 0);
    EXPECT_GE(p2, p1);  // the stack may have passed: then the count stays
    EXPECT_GT(e2, e1);
    EXPECT_NE(element_text(dom1, "req-bar-text").find("of 12 s scan time"), std::string::npos);
    // The live top view draws the running request's points, with its colour scale written out.
    EXPECT_GT(digits_of(attribute(dom1, "live", "data-drawn")), 0);
    EXPECT_TRUE(std::regex_match(element_text(dom1, "legend-lo"), std::regex("-?[0-9]+ mm")))
        << element_text(dom1, "legend-lo");
    EXPECT_TRUE(std::regex_match(element_text(dom1, "legend-hi"), std::regex("-?[0-9]+ mm")))
        << element_text(dom1, "legend-hi");
    const std::string live_h = element_text(dom1, "live-h-axis");
    const std::string live_v = element_text(dom1, "live-v-axis");

    const std::string shot = svc.dir() + "/dashboard.png";
    chromium(svc.dir(), base + "/", "--screenshot=" + shot, false, 3000);
    const size_t colours = distinct_colours(shot);
    EXPECT_GT(colours, 100u) << "the screenshot looks blank";
    keep_screenshot(shot, "dashboard.png");

    // After the result: the report page of the task, with its 3-D view drawn by WebGL.
    const std::string done = c.next(40s);
    ASSERT_NE(done.find("count done"), std::string::npos) << done;
    json s = wait_newest_task(svc.status_port());
    const std::string dir = s["recent"][0]["task_dir"];
    const std::string report = base + "/tasks/" + dir + "/report.html";
    // The count writer finishes the directory after the reply.
    int code = 0;
    for (const auto until = Clock::now() + 20s; Clock::now() < until;
         std::this_thread::sleep_for(100ms))
        if ((code = http(svc.status_port(), "GET", "/tasks/" + dir + "/report.html").code) == 200)
            break;
    ASSERT_EQ(code, 200);
    const std::string rdom = chromium(svc.dir(), report, "--dump-dom", true, 5000);
    const bool three = http(svc.status_port(), "GET", "/static/three.min.js").code == 200;
    if (three) {
        EXPECT_EQ(attribute(rdom, "view3d", "data-state"), "drawn") << rdom.substr(0, 500);
        EXPECT_GT(digits_of(attribute(rdom, "view3d", "data-points")), 1000);
        EXPECT_GT(digits_of(attribute(rdom, "view3d", "data-lit-pixels")), 2000);
    } else {
        EXPECT_NE(rdom.find("The 3-D view is not available"), std::string::npos);
    }
    // The live view is drawn as the report's top view: the same quantity on the same axis.
    const size_t topview = rdom.find("id=\"topview\"");
    ASSERT_NE(topview, std::string::npos);
    const std::string tv = rdom.substr(topview);
    EXPECT_NE(tv.find("text-anchor=\"middle\">" + live_h + "<"), std::string::npos) << live_h;
    EXPECT_NE(tv.find("rotate(-90)\" text-anchor=\"middle\">" + live_v + "<"), std::string::npos)
        << live_v;

    // Measured in the browser: the dashboard after the request and the report's layout.
    const std::string probe_dir = svc.dir() + "/data/20000101/000000_probe";
    fs::create_directories(probe_dir);
    e2e::write_file(probe_dir + "/probe.html", PROBE_PAGE);
    const std::string pdom = chromium(
        svc.dir(),
        base + "/tasks/20000101/000000_probe/probe.html?report=/tasks/" + dir + "/report.html",
        "--dump-dom", true, 12000);
    const json pr = probe_result(pdom);
    ASSERT_TRUE(pr.is_object()) << pdom.substr(0, 2000);
    ASSERT_FALSE(pr.contains("error")) << pr.dump();
    SCOPED_TRACE(pr.dump());
    // A path wraps after a separator only, never inside a name.
    EXPECT_EQ(pr["config_text"], "./config/config");
    EXPECT_TRUE(pr["config_bad_breaks"].empty());
    // No request runs: the live view holds no points any more.
    EXPECT_EQ(pr["live_drawn"], "0");
    EXPECT_EQ(pr["live_coloured_px"], 0);
    // The day's run.log is linked and served.
    const std::string run_log = pr["run_log_href"];
    EXPECT_EQ(run_log, "/tasks/" + dir.substr(0, 8) + "/run.log");
    const Http log = http(svc.status_port(), "GET", run_log);
    EXPECT_EQ(log.code, 200);
    EXPECT_NE(log.body.find("[状态] 状态页: http://127.0.0.1:"), std::string::npos);
    // Chinese text is drawn with real glyphs on both pages.
    EXPECT_EQ(pr["dashboard_cjk"], true) << "no CJK font (Debian package fonts-noto-cjk)";
    EXPECT_EQ(pr["log_cjk"], true) << "no CJK font (Debian package fonts-noto-cjk)";
    // The 3-D view sits after the pictures and before the parameters and the footer.
    ASSERT_TRUE(pr["view3d_y"].is_number());
    EXPECT_GT(pr["view3d_y"].get<double>(), pr["pictures_y"].get<double>());
    EXPECT_LT(pr["view3d_y"].get<double>(), pr["params_y"].get<double>());
    EXPECT_LT(pr["view3d_y"].get<double>(), pr["footer_y"].get<double>());
    // Scale bars lie beside the images, whole.
    EXPECT_GT(pr["scale_bars"].get<int>(), 0);
    EXPECT_EQ(pr["scale_bars_over_image"], 0);
    EXPECT_EQ(pr["scale_bars_clipped"], 0);
    // The thinned cloud says which share of it is shown, in English.
    const json cloud = get_json(svc.status_port(), "/api/cloud?dir=" + dir);
    const long stride = cloud["stride"].get<long>();
    if (three && stride > 1) {
        const std::string info = pr["view3d_info"];
        EXPECT_NE(info.find("(every " + ordinal(stride) + " point)"), std::string::npos) << info;
    }

    const std::string rshot = svc.dir() + "/report.png";
    chromium(svc.dir(), report, "--screenshot=" + rshot, true, 5000);
    EXPECT_GT(distinct_colours(rshot), 100u) << "the report screenshot looks blank";
    keep_screenshot(rshot, "report.png");
}

}  // namespace
