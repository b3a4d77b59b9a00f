// A real browser (headless Chromium) on the dashboard and a report: the pages as an operator
// sees them, against nerio2_measure in "tcp" mode with its status port and nerio2_sim.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "process.h"
#include "service_state.h"
#include "status_http.h"
#include "status_support.h"
#include "stb_image.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using e2e::BOX;
using namespace e2e_status;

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
const txt0 = (doc, id) => (doc.getElementById(id) || {}).textContent || "";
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
    const row = d.querySelector("#tasks-body tr");
    out.newest_row = row ? {cls: row.className, quality: row.children[4] ? row.children[4].textContent : ""} : null;
    out.last_level = d.getElementById("last") ? d.getElementById("last").dataset.level || "" : "";
    out.real_mqtt = {shown: d.getElementById("mqtt-card").offsetParent !== null, state: txt0(d, "mqtt-state"),
      outbox: txt0(d, "mqtt-outbox"), published: txt0(d, "mqtt-published"), failed: txt0(d, "mqtt-failed"),
      error: d.getElementById("mqtt-error").offsetParent !== null ? txt0(d, "mqtt-error") : ""};
    out.real_storage = {free_low: d.getElementById("free-low").offsetParent !== null ? txt0(d, "free-low") : "",
      used: txt0(d, "data-used"), budget: txt0(d, "data-budget")};

    // The dashboard fed with a status and a task list the service cannot be brought into here:
    // a data/ budget nearly used up with little free space, an MQTT broker out of reach with
    // messages waiting, and tasks of each quality level.
    const real = await (await fetch("/api/status")).json();
    const fake = JSON.parse(JSON.stringify(real));
    Object.assign(fake.service, {data_free_bytes: 4e8, data_free_low: true, data_free_warn_bytes: 1e9,
      data_used_bytes: 9.5e9, data_budget_bytes: 1e10, data_budget_removed: 3, data_bad_files: 0});
    fake.mqtt = {enabled: true, broker: "127.0.0.1:1883", client_id: "n2", topic_prefix: "nerio2",
      connected: false, state: "waiting", last_error: "connection refused", outbox_messages: 12,
      outbox_bytes: 34567, outbox_oldest_age_s: 95, published: 40, failed: 2, dropped: 1};
    fake.request = null; fake.recent = [];
    const task = (dir, id, count, quality) => ({dir: dir, time: "2026-01-02 03:04:05", report: null,
      result: {function: "count", task_id: id, count: {result: count}, points: {collected: 1000},
               quality: quality}});
    const tasks = {format: 1, page: 1, per_page: 10, total: 3, tasks: [
      task("20260102/030405_T3", "T3", 23, {level: "invalid", flags: [
        {code: "multiple_objects", message: "More than one object in view."},
        {code: "cut_at_end", message: "The object touches the end of the collection."}]}),
      task("20260102/030404_T2", "T2", 29, {level: "uncertain", flags: [
        {code: "scans_missing", message: "Scans are missing."}]}),
      task("20260102/030403_T1", "T1", 32, {level: "ok", flags: []})]};
    const f = await frame("/", 1400, 1400);
    f.defaultView.fetch = async (url) => ({json: async () =>
      String(url).startsWith("/api/status") ? fake : String(url).startsWith("/api/tasks") ? tasks : {n: 0}});
    await sleep(3000);
    const txt = (id) => (f.getElementById(id) || {}).textContent || "";
    const shown = (id) => { const e = f.getElementById(id); return !!e && e.offsetParent !== null; };
    out.fake = {
      free_low: shown("free-low") ? txt("free-low") : "",
      free_class: f.getElementById("svc-free").className,
      used: txt("data-used"), budget: txt("data-budget"),
      budget_bar: f.getElementById("budget-bar") ? f.getElementById("budget-bar").style.width : "",
      notes: txt("data-notes"),
      mqtt_shown: shown("mqtt-card"), mqtt_state: txt("mqtt-state"), mqtt_outbox: txt("mqtt-outbox") + " / " + txt("mqtt-outbox-label"),
      mqtt_age: txt("mqtt-age"), mqtt_published: txt("mqtt-published"), mqtt_failed: txt("mqtt-failed"),
      mqtt_dropped: txt("mqtt-dropped"), mqtt_error: shown("mqtt-error") ? txt("mqtt-error") : "",
      rows: Array.from(f.querySelectorAll("#tasks-body tr")).map((tr) => ({
        cls: tr.className, quality: tr.children[4] ? tr.children[4].textContent : ""})),
      last: shown("last") ? txt("last-what") : "", last_level: (f.getElementById("last") || {dataset: {}}).dataset.level || "",
      last_why: Array.from(f.querySelectorAll("#last-why li")).map((li) => li.textContent)};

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
    // MQTT on, towards a loopback port where no broker listens: results wait in the outbox.
    const uint16_t no_broker = e2e::free_port();
    StatusService svc("\"mqtt\":{\"enable\":true,\"host\":\"127.0.0.1\",\"port\":" +
                      std::to_string(no_broker) + "}");
    ASSERT_TRUE(svc.ready());
    const std::string base = "http://127.0.0.1:" + std::to_string(svc.status_port());
    wait_status(svc.status_port(), [](const json& j) { return j["lidar"]["connected"] == true; });

    e2e::Client c(svc.port());
    ASSERT_TRUE(c.ok());
    // A data/ budget and a free-space floor no disk reaches, so that the dashboard warns; the
    // budget's pass after the count brings them to /api/status.
    const std::string cfg_path = svc.dir() + "/config/config";
    const std::string cfg = e2e::read_file(cfg_path);
    const size_t log_at = cfg.find("\"log\": {");
    ASSERT_NE(log_at, std::string::npos);
    e2e::write_file(cfg_path, cfg.substr(0, log_at + 8) +
                                  " \"max_data_mib\": 100000, \"min_free_mib\": 1073741823," +
                                  cfg.substr(log_at + 8));
    ASSERT_NE(c.ask(R"({"function":"config"}>)").find("config reloaded"), std::string::npos);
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
    // What the collection knows so far is shown, marked provisional, its pill saying the level.
    const std::string so_far = attribute(dom1, "req-quality", "data-level");
    const std::string so_far_pill = element_text(dom1, "req-q-pill");
    EXPECT_TRUE(so_far == "ok" || so_far == "uncertain" || so_far == "invalid") << so_far;
    if (so_far == "ok") {
        EXPECT_EQ(so_far_pill, "NO PROBLEM YET");
    } else {
        EXPECT_EQ(so_far_pill.find(" SO FAR"), so_far.size()) << so_far_pill;
    }
    EXPECT_NE(attribute(dom1, "req-q-pill", "class").find("provisional"), std::string::npos);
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
    // The service's own storage figures: the floor no disk reaches warns, the budget is shown.
    const json st = get_json(svc.status_port(), "/api/status")["service"];
    EXPECT_EQ(st["data_free_low"], true);
    EXPECT_EQ(st["data_budget_bytes"], 100000.0 * 1024 * 1024);
    ASSERT_TRUE(st["data_used_bytes"].is_number());
    EXPECT_GT(st["data_used_bytes"].get<double>(), 0);
    const json& rs = pr["real_storage"];
    EXPECT_EQ(rs["free_low"].get<std::string>().rfind("Low free space under data/: ", 0), 0u)
        << rs.dump();
    EXPECT_EQ(rs["budget"], "105 GB");
    EXPECT_TRUE(std::regex_match(rs["used"].get<std::string>(), std::regex("[0-9.]+ (B|KB|MB|GB)")))
        << rs.dump();

    // The MQTT card with the service's own figures: no broker, the result waits.
    const json mq = get_json(svc.status_port(), "/api/status")["mqtt"];
    ASSERT_TRUE(mq.is_object());
    EXPECT_EQ(mq["enabled"], true);
    EXPECT_EQ(mq["connected"], false);
    EXPECT_EQ(mq["published"], 0);
    EXPECT_GE(mq["outbox_messages"].get<long>(), 1);
    const json& rm = pr["real_mqtt"];
    EXPECT_EQ(rm["shown"], true);
    EXPECT_TRUE(rm["state"] == "CONNECTING" || rm["state"] == "WAITING") << rm.dump();
    EXPECT_GE(digits_of(rm["outbox"]), 1) << rm.dump();
    EXPECT_EQ(rm["published"], "0");
    if (mq["last_error"].is_string()) {
        EXPECT_EQ(rm["error"].get<std::string>().rfind("Last error: ", 0), 0u) << rm.dump();
    }

    // What the dashboard makes of storage, MQTT and quality figures.
    const json& fk = pr["fake"];
    EXPECT_EQ(fk["free_low"], "Low free space under data/: 400 MB left (warning below 1.0 GB)");
    EXPECT_EQ(fk["free_class"], "value bad");
    EXPECT_EQ(fk["used"], "9.5 GB");
    EXPECT_EQ(fk["budget"], "10.0 GB");
    EXPECT_EQ(fk["budget_bar"], "95%");
    EXPECT_NE(fk["notes"].get<std::string>().find("3 task folders removed by the budget"),
              std::string::npos);
    EXPECT_EQ(fk["mqtt_shown"], true);
    EXPECT_EQ(fk["mqtt_state"], "WAITING");
    EXPECT_EQ(fk["mqtt_outbox"], "12 / Outbox · 34.6 KB");
    EXPECT_EQ(fk["mqtt_age"], "1:35");
    EXPECT_EQ(fk["mqtt_published"], "40");
    EXPECT_EQ(fk["mqtt_failed"], "2");
    EXPECT_EQ(fk["mqtt_dropped"], "1");
    EXPECT_EQ(fk["mqtt_error"], "Last error: connection refused");
    ASSERT_EQ(fk["rows"].size(), 3u);
    EXPECT_NE(fk["rows"][0]["cls"].get<std::string>().find("q-invalid"), std::string::npos);
    EXPECT_EQ(fk["rows"][0]["quality"], "INVALIDMore than one object in view. (+1 more)");
    EXPECT_NE(fk["rows"][1]["cls"].get<std::string>().find("q-uncertain"), std::string::npos);
    EXPECT_EQ(fk["rows"][1]["quality"], "UNCERTAINScans are missing.");
    EXPECT_EQ(fk["rows"][2]["cls"], "");
    EXPECT_EQ(fk["rows"][2]["quality"], "OK");
    EXPECT_EQ(fk["last"], "T3 · count 23");
    EXPECT_EQ(fk["last_level"], "invalid");
    EXPECT_EQ(fk["last_why"], json::array({"More than one object in view.",
                                           "The object touches the end of the collection."}));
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

    // The scene passes the lidar every 6 s, so a 12 s count holds more than one stack: the
    // result is flagged, the headline is red with the reason, the other pass outlined.
    const json listed = get_json(svc.status_port(), "/api/tasks");
    ASSERT_FALSE(listed["tasks"].empty());
    EXPECT_EQ(listed["tasks"][0]["dir"], dir);
    const json& quality = listed["tasks"][0]["result"]["quality"];
    ASSERT_TRUE(quality.is_object()) << listed["tasks"][0].dump().substr(0, 400);
    EXPECT_EQ(quality["level"], "invalid");
    EXPECT_NE(rdom.find("<div class=\"hero q-invalid\">"), std::string::npos);
    EXPECT_NE(rdom.find("data-code=\"multiple_objects\""), std::string::npos);
    EXPECT_NE(rdom.find("<rect class=\"other\""), std::string::npos);
    EXPECT_NE(pr["newest_row"]["cls"].get<std::string>().find("q-invalid"), std::string::npos)
        << pr["newest_row"].dump();
    EXPECT_EQ(pr["newest_row"]["quality"].get<std::string>().rfind("INVALID", 0), 0u);
    EXPECT_EQ(pr["last_level"], "invalid");

    const std::string rshot = svc.dir() + "/report.png";
    chromium(svc.dir(), report, "--screenshot=" + rshot, true, 5000);
    EXPECT_GT(distinct_colours(rshot), 100u) << "the report screenshot looks blank";
    keep_screenshot(rshot, "report.png");
}

// The dashboard alone in the browser, fed a scripted /api/status: a request whose collection had
// told its quality, then a new request before its collector told anything, then the same quality
// again. The card shows the level it says, as it did for the first request.
TEST(StatusBrowser, QualitySoFarOfANewRequestCarriesItsLevel) {
    if (chromium_path().empty()) GTEST_SKIP() << "chromium is not installed";
    ServiceSnapshot s;
    s.running.active = true;
    s.running.function = "count";
    s.running.task_id = "Q1";
    s.running.collection_known = true;
    s.running.collection.collected_ms = 4000;
    s.running.collection.radar_hz = 50;
    s.running.collection.losses.scans = 200;
    const std::string first = status_json(s, DiskSpace{}, 0);
    s.running.task_id = "Q2";
    s.running.collection_known = false;
    const std::string not_yet = status_json(s, DiskSpace{}, 0);
    s.running.collection_known = true;
    const std::string again = status_json(s, DiskSpace{}, 0);
    ASSERT_EQ(json::parse(again)["request"]["quality"]["level"], "ok") << again;

    const std::string stub = "<script>\nconst N2_STATUS = [" + first + ",\n" + not_yet + ",\n" +
                             again +
                             "];\nlet n2_calls = 0;\n"
                             "window.fetch = async (url) => {\n"
                             "  if (!String(url).startsWith(\"/api/status\"))\n"
                             "    return {ok: false, status: 404, json: async () => ({})};\n"
                             "  const s = N2_STATUS[Math.min(n2_calls++, N2_STATUS.length - 1)];\n"
                             "  return {ok: true, status: 200, json: async () => s};\n"
                             "};\n</script>\n";
    std::string page = dashboard_html();
    const size_t head = page.find("<head>");
    ASSERT_NE(head, std::string::npos);
    page.insert(head + 6, stub);
    const std::string dir = e2e::make_temp_dir("dash_quality");
    e2e::write_file(dir + "/dashboard.html", page);
    const std::string dom =
        chromium(dir, "file://" + dir + "/dashboard.html", "--dump-dom", false, 4500);
    std::smatch um;
    ASSERT_TRUE(std::regex_search(dom, um, std::regex("<body[^>]* data-updates=\"([0-9]+)\"")))
        << dom.substr(0, 2000);
    EXPECT_GE(std::stoi(um[1]), 3);  // all three statuses were shown
    EXPECT_EQ(element_text(dom, "req-task"), "Q2");
    EXPECT_EQ(element_text(dom, "req-q-pill"), "NO PROBLEM YET");
    EXPECT_EQ(attribute(dom, "req-quality", "data-level"), "ok");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
