// result.json: text escaping, the record's fields, and the values the analyses hand out for it.
#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "count.h"
#include "detect.h"
#include "json_value.h"
#include "settings.h"
#include "task_record_read.h"
#include "task_result.h"
#include "test_support.h"

namespace fs = std::filesystem;
using test_json::Value;

namespace {

// Both the parse result and the failing offset matter here: on failure the message quotes up to 60
// characters, beginning 20 before the offset, or at the start of the text when the offset is 20 or
// less. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
Value parsed(const std::string& text) {
    Value v;
    size_t where = 0;
    EXPECT_TRUE(test_json::parse(text, v, &where))
        << "not JSON at " << where << ": " << text.substr(where > 20 ? where - 20 : 0, 60);
    return v;
}

// Output is compared with hand-written text and then parsed again, so a wrong escape that had also
// slipped into the table would still fail if it broke the JSON.
TEST(JsonQuote, EscapesAndRepairsEveryByteSequence) {
    struct Case {
        std::string in, out;
    };
    // The input with a NUL is built with an explicit length; taken from a plain literal it would
    // end after "nul" instead of holding all five bytes. In the invalid inputs each bad byte
    // yields a U+FFFD (EF BF BD) of its own, so the three bytes ED A0 80 become three replacement
    // characters, not one.
    const Case cases[] = {
        {"A17", "\"A17\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {"箱子-Ä-€-😀", "\"箱子-Ä-€-😀\""},                              // valid UTF-8 stays as it is
        {"\xff", "\"\xEF\xBF\xBD\""},                                  // never valid
        {"a\xE7\xAE", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},                // cut-off sequence
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong '/'
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
        {"\x80x", "\"\xEF\xBF\xBDx\""},  // stray continuation byte
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_quote(c.in), c.out) << c.in;
        Value v = parsed(json_quote(c.in));
        EXPECT_EQ(v.kind, Value::string);
    }
}

TEST(JsonNumber, ShortestRoundTripAndNullForNonFinite) {
    EXPECT_EQ(json_number(0.1), "0.1");
    EXPECT_EQ(json_number(-0.0), "0");
    EXPECT_EQ(json_number(1600), "1600");
    EXPECT_EQ(json_number(1e300), "1e+300");
    EXPECT_EQ(json_number(std::nan("")), "null");
    EXPECT_EQ(json_number(HUGE_VAL), "null");
    EXPECT_EQ(std::stod(json_number(2.0 / 3.0)), 2.0 / 3.0);
}

// The text depends on the machine's time zone, so only its shape and the milliseconds are matched
// directly; date, time and offset are then checked against each other.
TEST(IsoLocalTime, MillisecondsAndOffset) {
    const std::string t = iso_local_time(1700000000123);
    EXPECT_TRUE(
        std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123[+-]\d\d:\d\d)")))
        << t;
    // The local fields minus the offset give the UTC instant back.
    std::tm tm{};
    ASSERT_EQ(std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                          &tm.tm_hour, &tm.tm_min, &tm.tm_sec),
              6);
    // In the matched layout the sign is character 23, the offset's hours start at 24 and its
    // minutes at 27. In a +08:00 zone the local time is 06:13 on the 15th, so local_min is ((15 -
    // 14) * 24 + (6 - 22)) * 60 + 13 - 13 = 480, and off is 8 * 60 = 480.
    const int sign = t[23] == '-' ? -1 : 1;
    const int off = sign * (std::stoi(t.substr(24, 2)) * 60 + std::stoi(t.substr(27, 2)));
    // 2023-11-14T22:13:20Z is 1700000000.
    const long long local_min =
        ((tm.tm_mday - 14) * 24LL + (tm.tm_hour - 22)) * 60 + tm.tm_min - 13;
    EXPECT_EQ(local_min, off);
}

// A count record as the service fills it, with an awkward task id.
TaskRecord count_record() {
    TaskRecord r;
    r.info.source = "tcp";
    r.info.function = "count";
    // The length 6 covers Q, a quote, 1, a backslash, 0x01 and 0xFF. The first awkward bytes need
    // escaping, while 0xFF is never valid UTF-8 and has to be replaced.
    r.info.task_id = std::string("Q\"1\\\x01\xff", 6);
    r.info.reply = "{\"code\":200,\"message\":\"count done\",\"count\":25,\"task_id\":\"Q\\\"1\"}";
    r.info.has_times = true;
    r.info.started_unix_ms = 1700000000000;
    r.info.stopped_unix_ms = 1700000006500;
    // Both durations carry more digits than the record keeps: the field test expects 6.5004 back
    // as 6.5 and 23.44 as 23.4.
    r.info.scan_duration_s = 6.5004;
    r.info.analysis_ms = 23.44;
    r.info.points_collected = 5000;
    r.info.points_kept = 4900;
    r.info.points_added = 120;
    r.info.box = {400, 300, 200, 10, "Q"};
    r.info.lidar_reconnects = 1;
    // Without this flag the record shows null for the losses, as the check record further down
    // does, so the numbers set here need it to appear.
    r.info.has_losses = true;
    r.info.losses.scans = 320;
    r.info.losses.scans_dropped = 3;
    r.info.losses.reconnects = 1;
    r.config.count.floor_height = 1650;
    r.config.count.layer_algorithm = "HalfMax";
    r.config.filter.polygon = {{-600, 0}, {600, 0}, {600, 1500}};
    r.config.filter.poly_n = 3;
    // The total agrees with the trace below: two levels under the counted one at 10 boxes each,
    // plus 5 boxes on level 3.
    r.count = 25;
    CountTrace& t = r.count_trace;
    t.algorithm = "HalfMax";
    t.floor_height = 1650;
    t.counted_level = 3;
    t.counted_area = 600000;
    t.points_considered = 4000;
    CountLayerInfo l3;
    l3.level = 3;
    l3.points = 3000;
    l3.height_lo = 490;
    l3.height_hi = 600;
    l3.max_height = 600;
    l3.measured = true;
    l3.area = 600000;
    l3.boxes = 5;
    // This layer sets neither area nor measured, so its area must be written as null rather than
    // as a zero that would read like a result.
    CountLayerInfo l2;
    l2.level = 2;
    l2.points = 800;
    l2.height_lo = 300;
    l2.height_hi = 400;
    l2.max_height = 398;
    t.layers = {l3, l2};
    t.hist_from = 0;
    t.hist_bin = 4;
    t.hist = {0, 3, 7, 0};
    r.top_view_written = true;
    r.top_view.file = "count_points.jpg";
    r.top_view.role = "top_view";
    r.top_view.width = 1200;
    r.top_view.height = 900;
    // Origin and step per pixel: column n shows x = -600 + n and row n shows z = 1.5 * n, so 1200
    // columns reach x = 600 and 900 rows reach z = 1350.
    r.top_view.cols = {"x", "mm", -600, 1};
    r.top_view.rows = {"z", "mm", 0, 1.5};
    r.files = {{"count_data.pcd", 100}, {"count_points.jpg", 50}, {"result.json", 0}};
    r.missing = {"count_layer.jpg"};
    return r;
}

TEST(TaskResultJson, CountRecordFields) {
    const TaskRecord r = count_record();
    const std::string text = task_result_json(r);
    const Value v = parsed(text);
    EXPECT_EQ(v["format"].n, TASK_RESULT_FORMAT);
    EXPECT_EQ(v["function"].s, "count");
    // The 0xFF at the end of the task id comes back as U+FFFD; the quote, backslash and 0x01
    // survive the round trip unchanged.
    EXPECT_EQ(v["task_id"].s, std::string("Q\"1\\\x01\xEF\xBF\xBD"));
    EXPECT_EQ(v["reply"].s, r.info.reply);  // the exact text sent
    EXPECT_EQ(v["source"].s, "tcp");
    EXPECT_EQ(v["started_at"].s, iso_local_time(1700000000000));
    EXPECT_EQ(v["stopped_at"].s, iso_local_time(1700000006500));
    EXPECT_EQ(v["scan_duration_s"].n, 6.5);
    EXPECT_EQ(v["analysis_ms"].n, 23.4);
    EXPECT_EQ(v["points"]["collected"].n, 5000);
    EXPECT_EQ(v["points"]["kept"].n, 4900);
    EXPECT_EQ(v["points"]["added"].n, 120);
    EXPECT_EQ(v["box"]["l"].n, 400);
    EXPECT_EQ(v["box"]["maxPerLayer"].n, 10);
    EXPECT_EQ(v["config"]["count"]["floor_height"].n, 1650);
    EXPECT_EQ(v["config"]["count"]["layer_algorithm"].s, "HalfMax");
    ASSERT_EQ(v["config"]["filter"]["polygon"].a.size(), 3u);
    EXPECT_EQ(v["config"]["filter"]["polygon"][2][1].n, 1500);
    // The count and filter settings are echoed, but the radar's unlock_key must stay out of the
    // record.
    EXPECT_FALSE(v["config"]["radar"].has("unlock_key"));

    const Value& c = v["count"];
    EXPECT_EQ(c["result"].n, 25);
    EXPECT_EQ(c["counted_level"].n, 3);
    EXPECT_EQ(c["counted_area_mm2"].n, 600000);
    ASSERT_EQ(c["layers"].a.size(), 2u);
    EXPECT_EQ(c["layers"][0]["level"].n, 3);
    // The flag goes with the layer whose level equals counted_level, so it is true for level 3 and
    // false for level 2.
    EXPECT_TRUE(c["layers"][0]["counted"].b);
    EXPECT_EQ(c["layers"][0]["boxes"].n, 5);
    EXPECT_EQ(c["layers"][1]["points"].n, 800);
    EXPECT_EQ(c["layers"][1]["area_mm2"].kind, Value::null);  // not measured
    EXPECT_FALSE(c["layers"][1]["counted"].b);
    EXPECT_EQ(c["height_histogram"]["bin"].n, 4);
    ASSERT_EQ(c["height_histogram"]["counts"].a.size(), 4u);
    EXPECT_EQ(c["height_histogram"]["counts"][2].n, 7);
    EXPECT_EQ(v["check"].kind, Value::null);

    ASSERT_EQ(v["images"].a.size(), 1u);  // the layer image was not written
    EXPECT_EQ(v["images"][0]["file"].s, "count_points.jpg");
    EXPECT_EQ(v["images"][0]["rows"]["per_px"].n, 1.5);
    EXPECT_EQ(v["images"][0]["cols"]["origin"].n, -600);
    ASSERT_EQ(v["files"].a.size(), 3u);
    EXPECT_EQ(v["files"][0]["bytes"].n, 100);
    ASSERT_EQ(v["missing_files"].a.size(), 1u);
    // A single name in the missing list is enough to raise this flag.
    EXPECT_TRUE(v["flags"]["evidence_not_saved"].b);
    EXPECT_TRUE(v["flags"]["lidar_reconnected"].b);
    EXPECT_EQ(v["lidar"]["reconnects"].n, 1);
    EXPECT_EQ(v["lidar"]["losses"]["scans"].n, 320);
    EXPECT_EQ(v["lidar"]["losses"]["scans_dropped"].n, 3);
    EXPECT_EQ(v["lidar"]["losses"]["packets_discarded"].n, 0);
    EXPECT_TRUE(v["flags"]["data_lost"].b);
}

// The cap that ended a collection is a field of its own: its name in result.json, read back by an
// analysis of the task's cloud whatever words the note carries.
TEST(TaskResultJson, TheCollectionCapIsWrittenAndReadBack) {
    struct Case {
        CollectionCap cap;
        const char* note;
        const char* field;  // stop_cap, "" when absent
    };
    // The last note names the other cap on purpose: a reader that searched the note for
    // "max_points" would give back the wrong cap.
    const Case cases[] = {
        {CollectionCap::none, "", ""},
        {CollectionCap::max_points, "point limit reached", "max_points"},
        {CollectionCap::max_scan_time, "scan.max_points has nothing to do with it",
         "max_scan_time"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.field);
        TaskRecord r = count_record();
        r.info.cap = k.cap;
        r.info.stop_note = k.note;
        const std::string text = task_result_json(r);
        const Value v = parsed(text);
        // Without a cap both fields are left out, not written empty, and the reader has to turn
        // their absence back into CollectionCap::none and an empty note.
        if (*k.field) {
            EXPECT_EQ(v["stop_cap"].s, k.field);
            EXPECT_EQ(v["stop_note"].s, k.note);
        } else {
            EXPECT_FALSE(v.has("stop_cap"));
            EXPECT_FALSE(v.has("stop_note"));
        }
        TaskInfo facts;
        std::string err;
        // The null pointer stands for the settings, which this test does not want back.
        ASSERT_TRUE(read_task_record(text, facts, nullptr, err)) << err;
        EXPECT_EQ(facts.cap, k.cap);
        EXPECT_EQ(facts.stop_note, k.note);
    }
}

// The record holds exactly the settings the table marks, and reading it back restores each of
// them: a row echoed under the wrong key or type, or not read back, would let a re-analysis of
// the task's cloud run with other settings than the service used.
TEST(TaskResultJson, MarkedSettingsAndOnlyThoseAreWrittenAndReadBack) {
    const TaskRecord base = count_record();
    // This text is the yardstick in both directions: changing an unmarked setting must leave it
    // identical, changing a marked one must alter it. That works only while equal records give
    // equal text, so a field such as the time of writing would break the comparison.
    const std::string plain = task_result_json(base);
    for (const Setting& s : config_settings()) {
        SCOPED_TRACE(setting_name(s));
        TaskRecord r = base;
        setting_change(s, r.config);
        const std::string text = task_result_json(r);
        if (!s.in_result) {
            EXPECT_EQ(text, plain);
            continue;
        }
        EXPECT_NE(text, plain);
        TaskInfo facts;
        // Starting from the unchanged settings means that a row the reader skips keeps its old
        // value and then differs from r.config in the comparison below.
        AppConfig back = base.config;
        std::string err;
        ASSERT_TRUE(read_task_record(text, facts, &back, err)) << err;
        EXPECT_EQ(setting_text(s, back), setting_text(s, r.config));
    }
}

// What was never set has to appear as null, so that a reader of the record can tell "not known"
// from a measured zero.
TEST(TaskResultJson, CheckRecordWithoutTimesOrReply) {
    TaskRecord r;
    r.info.source = "analyze";
    r.info.function = "check";
    r.info.input_pcd = "in/lidar_data.pcd";
    r.detect.valid = true;
    r.detect_trace.z_unit = "ms";
    // Only the start slice is marked present; the end must therefore be null, and only one image
    // may be listed.
    r.detect_trace.start.present = true;
    r.detect_trace.start.fill_pct = 35.27;
    // The rows step by -1, so x falls from 45 towards the bottom of the image: row 10 shows x =
    // 35.
    r.detect_trace.start.image = {"lidar_slice_start.jpg", "slice_start",      50, 90,
                                  {"z", "ms", 10, 1},      {"x", "mm", 45, -1}};
    const Value v = parsed(task_result_json(r));
    EXPECT_EQ(v["reply"].kind, Value::null);
    EXPECT_EQ(v["started_at"].kind, Value::null);
    EXPECT_EQ(v["scan_duration_s"].kind, Value::null);
    EXPECT_EQ(v["box"].kind, Value::null);
    EXPECT_EQ(v["count"].kind, Value::null);
    EXPECT_EQ(v["input_pcd"].s, "in/lidar_data.pcd");
    EXPECT_TRUE(v["check"]["valid"].b);
    EXPECT_EQ(v["check"]["start"]["fill_pct"].n, 35.27);
    EXPECT_EQ(v["check"]["end"].kind, Value::null);
    ASSERT_EQ(v["images"].a.size(), 1u);
    EXPECT_EQ(v["images"][0]["rows"]["per_px"].n, -1);
    EXPECT_EQ(v["images"][0]["cols"]["unit"].s, "ms");
    EXPECT_FALSE(v["flags"]["evidence_not_saved"].b);
    EXPECT_FALSE(v["flags"]["lidar_reconnected"].b);
    EXPECT_FALSE(v["flags"]["data_lost"].b);
    EXPECT_EQ(v["lidar"]["losses"].kind, Value::null);
}

TEST(TaskResultJson, ReconnectFlagFromEitherCount) {
    TaskInfo in;
    EXPECT_FALSE(task_lidar_reconnected(in));
    in.has_losses = true;
    in.losses.stalls = 2;  // a stall alone is data lost, not a lost connection
    EXPECT_FALSE(task_lidar_reconnected(in));
    in.losses.disconnects = 1;
    EXPECT_TRUE(task_lidar_reconnected(in));
    // This record has no loss counters at all; its own reconnect count must be enough to raise the
    // flag.
    TaskInfo reopened;
    reopened.lidar_reconnects = 1;
    EXPECT_TRUE(task_lidar_reconnected(reopened));
}

// The tolerances give each level its height window: base_tolerance plus per_level_tolerance times
// the level, so 50 + 20 * 3 = 110 at level 3 and 50 + 20 * 2 = 90 at level 2. The expected window
// limits below rest on these values.
AppConfig item_cfg() {
    AppConfig c;
    c.count.floor_height = 1600;
    c.count.base_tolerance = 50;
    c.count.per_level_tolerance = 20;
    c.count.point_dilate = 4;
    c.filter.tail_cut.enable = false;
    c.filter.polygon = {{-650, 0}, {-650, 2000}, {650, 2000}, {650, 0}};
    c.filter.poly_n = 4;
    return c;
}

void add_slab(std::vector<CountPoint>& v, double height, double x0, double x1, double z0,
              double z1) {
    // The value 1600 has to equal floor_height in item_cfg, since y runs down towards the floor: a
    // height of 600 is stored as y = 1000. The z end is included and the x end is not, so x from 0
    // to 600 gives 150 points, the last at 596.
    for (double z = z0; z <= z1; z += 4)
        for (double x = x0; x < x1; x += 4) v.push_back({x, 1600 - height, z});
}

TEST(CountTrace, MatchesTheLayerReportAndChangesNothing) {
    std::vector<CountPoint> pts;
    add_slab(pts, 400, -600, 600, 0, 1200);  // level 2, full
    add_slab(pts, 600, 0, 600, 0, 1000);     // level 3, 5 boxes
    pts.push_back({0, 1600 + 30, 5});        // below the floor
    pts.push_back({900, 1000, 5});           // outside the polygon
    const CountParams box = {400, 300, 200, 10, "T"};
    const AppConfig c = item_cfg();

    std::string d1, d2;
    std::vector<uint8_t> i1, i2;
    int w1 = 0, h1 = 0, l1 = 0, w2 = 0, h2 = 0, l2 = 0;
    double a1 = 0, a2 = 0;
    // The first run has no trace and the second has one; every output is compared, so recording
    // the trace may not influence the count, the report, the image or the area.
    const int n1 = calc_item_count(pts, box, &d1, &i1, &w1, &h1, &l1, &a1, c);
    CountTrace t;
    const int n2 = calc_item_count(pts, box, &d2, &i2, &w2, &h2, &l2, &a2, c, &t);
    // The level 3 top covers 600 * 1000 = 600000 mm2, which is 5 boxes of 400 * 300, and the two
    // levels below it add 10 each: 25.
    EXPECT_EQ(n1, 25);
    EXPECT_EQ(n2, n1);
    EXPECT_EQ(d2, d1);
    EXPECT_EQ(i2, i1);
    EXPECT_EQ(a2, a1);

    EXPECT_EQ(t.counted_level, 3);
    EXPECT_EQ(t.counted_area, a1);
    // The highest level comes first. Level 1 received no points in this test and has no entry.
    ASSERT_EQ(t.layers.size(), 2u);
    EXPECT_EQ(t.layers[0].level, 3);
    EXPECT_EQ(t.layers[1].level, 2);
    EXPECT_EQ(t.layers[0].height_lo, 600 - 110);
    EXPECT_EQ(t.layers[0].height_hi, 600 + 110);
    EXPECT_EQ(t.layers[1].height_lo, 400 - 90);
    EXPECT_DOUBLE_EQ(t.layers[0].boxes, 5.0);
    // Every number of the text report is in the trace.
    for (const CountLayerInfo& L : t.layers)
        EXPECT_NE(d1.find("层" + std::to_string(L.level) + ": 点数=" + std::to_string(L.points)),
                  std::string::npos)
            << d1;
    // The histogram holds exactly the points that take part, in the bins of their heights.
    EXPECT_TRUE(t.hist.empty());  // made later, off the reply's path
    count_height_histogram(pts, box.h, c, t);
    // The two points added last do not take part: one lies 30 mm below the floor, the other at x =
    // 900 where the polygon ends at 650.
    EXPECT_EQ(t.points_considered, pts.size() - 2);
    EXPECT_EQ(std::accumulate(t.hist.begin(), t.hist.end(), size_t{0}), t.points_considered);
    EXPECT_EQ(t.hist_bin, 4.0);
    // A bin is found by height / 4, so 600 falls into bin 150 and 400 into bin 100. Each slab is
    // flat, so a single bin holds its whole layer.
    EXPECT_EQ(t.hist[static_cast<size_t>(600 / 4)], t.layers[0].points);
    EXPECT_EQ(t.hist[static_cast<size_t>(400 / 4)], t.layers[1].points);
    // The counted layer's image geometry: one cell per mm across the polygon, rows to max z.
    EXPECT_EQ(t.layer_image.width, w1);
    EXPECT_EQ(t.layer_image.height, h1);
    EXPECT_EQ(t.layer_image.cols.origin, -650);
    EXPECT_DOUBLE_EQ(t.layer_image.cols.per_px, 1.0);
    EXPECT_DOUBLE_EQ(t.layer_image.rows.per_px * h1, 1000.0);
}

TEST(CountTrace, KdePeakRecordsThePeakTheWindowIsCentredOn) {
    std::vector<CountPoint> pts;
    // The slab lies 10 mm below the nominal 600 of level 3, which tells the two centres apart: a
    // window around the peak runs from about 480 to 700, one around the nominal height from 490 to
    // 710.
    add_slab(pts, 590, 0, 600, 0, 1000);
    AppConfig c = item_cfg();
    c.count.layer_algorithm = "KdePeak";
    c.count.kde_bandwidth = 2;
    CountTrace t;
    // The outputs passed as null are not wanted; the trace is the only result read here.
    calc_item_count(pts, {400, 300, 200, 10, ""}, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, c, &t);
    ASSERT_EQ(t.layers.size(), 1u);
    EXPECT_NEAR(t.layers[0].peak_height, 590, 1.0);
    EXPECT_DOUBLE_EQ(t.layers[0].height_lo, t.layers[0].peak_height - 110);
    EXPECT_DOUBLE_EQ(t.layers[0].height_hi, t.layers[0].peak_height + 110);
}

// The tests use relative paths such as task/ and t/, so each one needs a temporary working
// directory of its own.
class TaskRecordDir : public testing::Test {
  protected:
    test_support::ScopedTempCwd cwd_{"task_record_test"};
};

// The slice images' pixel mapping leads from a point of the cloud to a white pixel of the JPEG.
TEST_F(TaskRecordDir, SliceGeometryMapsPointsOntoTheirPixels) {
    AppConfig c;
    c.log.enable = true;
    c.scan.z_speed = 0;  // time mode: each point paints 10 columns
    c.detect.z_range_mm = 60;
    c.detect.rect_width_px = 2;
    std::vector<CountPoint> pts;
    // This lays 21 lines of five points, 20 apart in z from 0 to 400. The comparison with zero
    // adds 1 to y for the middle point of each line.
    for (int z = 0; z <= 400; z += 20)
        for (int x = -100; x <= 100; x += 50)
            pts.push_back({double(x), 500.0 + (x == 0), double(z)});
    DetectResult res;
    DetectTrace t;
    {
        test_support::Capture out;
        detect_analyze_slices(pts, "task", &res, c, &t);
    }
    ASSERT_TRUE(res.valid);
    ASSERT_TRUE(t.start.present);
    ASSERT_TRUE(t.end.present);
    EXPECT_EQ(t.z_unit, "ms");
    EXPECT_EQ(t.start.fill_pct, res.start_fill_pct);
    EXPECT_EQ(t.end.fill_pct, res.end_fill_pct);
    EXPECT_EQ(t.start.y_max, res.start_y_max);
    // With a range of 60 the start slice covers z from 0 to 60 and the end slice the last 60, from
    // 340 to 400.
    EXPECT_EQ(t.start.z_from, 0);
    EXPECT_EQ(t.start.z_to, 60);
    EXPECT_EQ(t.end.z_from, 340);
    // The line at 400 paints ten columns from its own z onwards, so an image 60 wide that ends
    // with it begins at 350.
    EXPECT_EQ(t.end.image.cols.origin, 400 - (60 - 10));  // the last line ends at the right edge
    EXPECT_TRUE(t.has_combined);
    for (const SliceInfo* s : {&t.start, &t.end}) {
        int w = 0, h = 0, n = 0;
        // Asking for one channel gives one byte per pixel, which the index row * w + col below
        // depends on.
        unsigned char* px = stbi_load(("task/" + s->image.file).c_str(), &w, &h, &n, 1);
        ASSERT_NE(px, nullptr) << s->image.file;
        EXPECT_EQ(w, s->image.width);
        EXPECT_EQ(h, s->image.height);
        for (const CountPoint& p : pts) {
            if (p.z_val < s->z_from || p.z_val > s->z_to) continue;
            // This inverts the image geometry. The floor matters for points just before the
            // origin: a plain cast would round them towards zero and place them in column 0.
            const int col = static_cast<int>(
                std::floor((p.z_val - s->image.cols.origin) / s->image.cols.per_px));
            const int row = static_cast<int>(
                std::floor((p.x_mm - s->image.rows.origin) / s->image.rows.per_px));
            // A point can belong to the slice and still miss the image: z = 340 is in the end
            // slice but lies before its first column at 350.
            if (col < 0 || col >= w || row < 0 || row >= h) continue;
            // JPEG is lossy, so white and black are tested with thresholds rather than for exact
            // values.
            EXPECT_GT(px[row * w + col], 200)
                << s->image.file << " z=" << p.z_val << " x=" << p.x_mm;
        }
        // Far from every point stays black.
        EXPECT_LT(px[(h / 2 + 25) * w + 0], 60);
        stbi_image_free(px);
    }
}

TEST_F(TaskRecordDir, FilesAndMissingEvidence) {
    fs::create_directories("t");
    std::ofstream("t/count_data.pcd") << "0123456789";
    std::ofstream("t/count_points.jpg") << "";  // empty: not saved
    std::ofstream("t/log.txt") << "x";
    // The file list and sizes in this record do not fit the directory: it claims 100 bytes for
    // count_data.pcd where the file has 10. The expected values below show that write_task_record
    // looks at the directory itself.
    TaskRecord r = count_record();
    r.config.log.enable = true;
    r.info.points_collected = 10;
    ASSERT_TRUE(write_task_record("t", r));
    const Value v = parsed(test_support::read_file("t/result.json"));
    std::vector<std::string> names;
    for (const Value& f : v["files"].a) names.push_back(f["name"].s);
    // The test created neither report.html nor result.json; writing the record produces both and
    // lists them, with the names in sorted order.
    EXPECT_EQ(names, (std::vector<std::string>{"count_data.pcd", "count_points.jpg", "log.txt",
                                               "report.html", "result.json"}));
    EXPECT_EQ(v["files"][0]["bytes"].n, 10);
    std::vector<std::string> missing;
    for (const Value& m : v["missing_files"].a) missing.push_back(m.s);
    // An empty file appears in both lists: it exists, so it is among the files, but it holds no
    // evidence, so it also counts as missing.
    EXPECT_EQ(missing, (std::vector<std::string>{"count_points.jpg", "count_layer.jpg"}));
    EXPECT_TRUE(v["flags"]["evidence_not_saved"].b);
}

TEST_F(TaskRecordDir, UnwritableDirectoryIsReported) {
    TaskRecord r = count_record();
    test_support::Capture err(std::cerr);
    EXPECT_FALSE(write_task_record("no/such/dir", r));
    EXPECT_NE(err.text().find("[错误] "), std::string::npos);
    // A failed write must not create the path it was given.
    EXPECT_FALSE(fs::exists("no"));
}

}  // namespace
