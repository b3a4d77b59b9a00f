/*
 * Pins down how configuration text becomes an AppConfig record and how a record is put into force.
 * The key tests call apply_config_text on a default record and look at the fields, the warnings
 * and the door errors it leaves. Records filled that way are then handed to config_summary,
 * builtin_region_warning and start_door_errors. The file tests write a file, run reload_config or
 * load_config, and compare the console output with the record from config_snapshot. A reload
 * builds on the published record and load_config also writes the global cfg, so the tests that
 * load a file put back what they found.
 */
#include "config.h"
#include "cli.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

namespace {

using test_support::Capture;

namespace fs = std::filesystem;

// Complete summary of a default record. The key cases reuse it to show that an empty text changes
// nothing shown here, and that the status and mqtt settings do not appear in the summary. Mode exe
// has no port behind it, and there is no KDE line because the algorithm is LevelTolerance.
const char* const DEFAULT_SUMMARY =
    "========== 配置已加载 ==========\n"
    "雷达: 192.168.0.170:2368  帧率: 50Hz  拖尾滤波: 2  前冲滤波: 2\n"
    "扫描默认时长: 6s  Z速度模式: uniformSpeed  Z速度: 20cm/s(0=时间)  日志保留: 15天  每日清理: "
    "01:00:00\n"
    "运行模式: exe\n"
    "分层冗余: 基准50 + 每层20  层数算法: LevelTolerance  膨胀: 8  插值模式: none\n"
    "过滤多边形(4点): (-650,0) (-650,670) (650,670) (650,0)\n"
    "拖影过滤: SparseCut=开(X±10mm,同圈>=2,跨圈>=2)  TailCut=关\n"
    "================================\n";

TEST(ConfigSummary, DefaultsTextForText) {
    EXPECT_EQ(config_summary(AppConfig{}), DEFAULT_SUMMARY);
}

// Covers the parts that the default summary lacks: the port behind a server mode, the KDE line
// that comes with KdePeak, and fractions such as 12.5 and 1.125 printed without trailing zeros.
// The clean time shows its seconds, 23:05:09.
TEST(ConfigSummary, ServerPortKdeLineAndPolygon) {
    AppConfig c;
    apply_config_text(R"({"radar":{"ip":"127.0.0.1","port":2400,"hz":12.5},
        "scan":{"z_speed":0,"z_speed_type":"configuration","collect_duration_s":9},
        "count":{"layer_algorithm":"KdePeak","kde_bandwidth":2.25,"kde_step":0.5,"base_tolerance":1.125},
        "filter":{"polygon":[[-1.5,0],[0,3],[1.5,0]],"sparse_cut":{"enable":false,"x_radius":7.5},
                  "tail_cut":{"enable":true}},
        "server":{"mode":"http","port":8080},"log":{"retain_days":3,"clean_time":"23:05:09"}})",
                      c);
    EXPECT_EQ(config_summary(c),
              "========== 配置已加载 ==========\n"
              "雷达: 127.0.0.1:2400  帧率: 12.5Hz  拖尾滤波: 2  前冲滤波: 2\n"
              "扫描默认时长: 9s  Z速度模式: configuration  Z速度: 0cm/s(0=时间)  日志保留: 3天  "
              "每日清理: 23:05:09\n"
              "运行模式: http (端口 8080)\n"
              "分层冗余: 基准1.125 + 每层20  层数算法: KdePeak  膨胀: 8  插值模式: none\n"
              "KDE峰值: 带宽=2.25(0=自动)mm  步长=0.5mm\n"
              "过滤多边形(3点): (-1.5,0) (0,3) (1.5,0)\n"
              "拖影过滤: SparseCut=关(X±7.5mm,同圈>=2,跨圈>=2)  TailCut=开\n"
              "================================\n");
    // Set directly, past the loader, so the summary sees the text exactly as given.
    c.server.mode = "tcp";
    EXPECT_NE(config_summary(c).find("运行模式: tcp (端口 8080)\n"), std::string::npos);
    // The summary adds the port only for the lower-case spelling. A loaded TCP still gets its
    // port, because the loader has turned it into tcp by then.
    c.server.mode = "TCP";
    EXPECT_NE(config_summary(c).find("运行模式: TCP\n"), std::string::npos);
}

// Each case: JSON text, then a check of the resulting record against the defaults.
struct KeyCase {
    const char* name;
    const char* json;
    // A plain function pointer is enough because the lambdas of the cases capture nothing; what
    // they need has to come from the record they are given.
    void (*expect)(const AppConfig&);
};

class ConfigKeys : public ::testing::TestWithParam<KeyCase> {};

// Starts from a default record, so a field that a case does not set must still show its default.
// Warnings are not asked for here.
TEST_P(ConfigKeys, AppliesRule) {
    AppConfig c;
    apply_config_text(GetParam().json, c);
    GetParam().expect(c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigKeys,
    ::testing::Values(
        KeyCase{"empty", "",
                [](const AppConfig& c) { EXPECT_EQ(config_summary(c), DEFAULT_SUMMARY); }},
        KeyCase{"status_defaults", "",
                [](const AppConfig& c) {
                    // The empty text leaves these fields as the AppConfig constructor set them;
                    // the cases below that expect a rejected value rely on the same defaults.
                    EXPECT_EQ(c.status.port, 9602);
                    EXPECT_EQ(c.status.bind, "127.0.0.1");
                }},
        KeyCase{"status_keys", R"({"status":{"port":0,"bind":"0.0.0.0"}})",
                [](const AppConfig& c) {
                    // Zero is a value of its own here and is not replaced by the default.
                    // WhichStartsTheyStop below counts no error for a bad status.bind when the
                    // port is 0.
                    EXPECT_EQ(c.status.port, 0);
                    EXPECT_EQ(c.status.bind, "0.0.0.0");
                    EXPECT_EQ(config_summary(c), DEFAULT_SUMMARY);  // not in the summary
                }},
        KeyCase{"status_port_low_bits", R"({"status":{"port":75538}})",
                [](const AppConfig& c) { EXPECT_EQ(c.status.port, 10002); }},
        KeyCase{"status_bind_not_ipv4_kept", R"({"status":{"bind":"plant.local"}})",
                [](const AppConfig& c) { EXPECT_EQ(c.status.bind, "127.0.0.1"); }},
        KeyCase{"status_keys_only_in_their_section", R"({"server":{"bind":"10.1.1.1"}})",
                [](const AppConfig& c) { EXPECT_EQ(c.status.bind, "127.0.0.1"); }},
        KeyCase{"mqtt_defaults_off", "",
                [](const AppConfig& c) {
                    // Unless a file turns it on, mqtt stays off, and the two names stay empty.
                    EXPECT_FALSE(c.mqtt.enable);
                    EXPECT_EQ(c.mqtt.port, 1883);
                    EXPECT_EQ(c.mqtt.qos, 1);
                    EXPECT_EQ(c.mqtt.client_id, "");
                    EXPECT_EQ(c.mqtt.topic_prefix, "");
                    EXPECT_EQ(c.mqtt.outbox_max_mib, 64);
                }},
        KeyCase{"mqtt_keys",
                R"({"mqtt":{"enable":true,"host":"broker.plant","port":8883,"client_id":"line_7",)"
                R"("topic_prefix":"site/a/line7","qos":0,"keepalive_s":60,"username":"u",)"
                R"("password_file":"pw.txt","outbox_max_mib":8}})",
                [](const AppConfig& c) {
                    // Each value differs from its default, so a key that was not read would show.
                    // The slashes inside topic_prefix are allowed; only certain forms are refused
                    // further down.
                    EXPECT_TRUE(c.mqtt.enable);
                    EXPECT_EQ(c.mqtt.host, "broker.plant");
                    EXPECT_EQ(c.mqtt.port, 8883);
                    EXPECT_EQ(c.mqtt.client_id, "line_7");
                    EXPECT_EQ(c.mqtt.topic_prefix, "site/a/line7");
                    EXPECT_EQ(c.mqtt.qos, 0);
                    EXPECT_EQ(c.mqtt.keepalive_s, 60);
                    EXPECT_EQ(c.mqtt.username, "u");
                    EXPECT_EQ(c.mqtt.password_file, "pw.txt");
                    EXPECT_EQ(c.mqtt.outbox_max_mib, 8);
                    EXPECT_EQ(config_summary(c), DEFAULT_SUMMARY);  // not in the summary
                }},
        KeyCase{"mqtt_clamps", R"({"mqtt":{"qos":2,"keepalive_s":1,"outbox_max_mib":0}})",
                [](const AppConfig& c) {
                    // Each value is one that the range does not allow: qos 2 comes down to 1,
                    // keepalive_s 1 goes up to 5, and outbox_max_mib 0 goes up to 1.
                    EXPECT_EQ(c.mqtt.qos, 1);
                    EXPECT_EQ(c.mqtt.keepalive_s, 5);
                    EXPECT_EQ(c.mqtt.outbox_max_mib, 1);
                }},
        KeyCase{"mqtt_names_that_break_topics_kept_out",
                R"({"mqtt":{"client_id":"a/b","topic_prefix":"site/#"}})",
                [](const AppConfig& c) {
                    // In MQTT a slash separates topic levels and # is a wildcard that a published
                    // topic may not contain. Such names are dropped whole, not repaired, so the
                    // empty defaults remain. The next case refuses a slash at the end of the
                    // prefix in the same way.
                    EXPECT_EQ(c.mqtt.client_id, "");
                    EXPECT_EQ(c.mqtt.topic_prefix, "");
                }},
        KeyCase{"mqtt_prefix_ending_in_slash_kept_out", R"({"mqtt":{"topic_prefix":"site/"}})",
                [](const AppConfig& c) { EXPECT_EQ(c.mqtt.topic_prefix, ""); }},
        KeyCase{"dilate_high", R"({"count":{"point_dilate":100}})",
                [](const AppConfig& c) { EXPECT_EQ(c.count.point_dilate, 64); }},
        KeyCase{"dilate_half", R"({"count":{"point_dilate":0.5}})",
                [](const AppConfig& c) { EXPECT_EQ(c.count.point_dilate, 1); }},
        KeyCase{"dilate_negative", R"({"count":{"point_dilate":-3}})",
                [](const AppConfig& c) { EXPECT_EQ(c.count.point_dilate, 1); }},
        KeyCase{"dilate_truncates", R"({"count":{"point_dilate":12.9}})",
                [](const AppConfig& c) { EXPECT_EQ(c.count.point_dilate, 12); }},
        KeyCase{"dilate_huge_saturates", R"({"count":{"point_dilate":1e300}})",
                [](const AppConfig& c) { EXPECT_EQ(c.count.point_dilate, 64); }},
        KeyCase{"kde_step_low", R"({"count":{"kde_step":0}})",
                [](const AppConfig& c) { EXPECT_DOUBLE_EQ(c.count.kde_step, 0.1); }},
        KeyCase{"kde_step_high", R"({"count":{"kde_step":250}})",
                [](const AppConfig& c) { EXPECT_EQ(c.count.kde_step, 100.0); }},
        KeyCase{"tolerances",
                R"({"count":{"base_tolerance":-1,"per_level_tolerance":-2,"kde_bandwidth":-3}})",
                [](const AppConfig& c) {
                    // Negative tolerances are raised to 0. For kde_bandwidth that is the value the
                    // summary labels as automatic.
                    EXPECT_EQ(c.count.base_tolerance, 0.0);
                    EXPECT_EQ(c.count.per_level_tolerance, 0.0);
                    EXPECT_EQ(c.count.kde_bandwidth, 0.0);
                }},
        KeyCase{
            "choices_fall_back",
            R"({"scan":{"z_speed_type":"Configuration"},"count":{"z_interpolate_mode":"copytranslation","layer_algorithm":"halfmax"}})",
            [](const AppConfig& c) {
                // These choices are compared with their letter case, so Configuration is not
                // configuration and the fallback is used. This differs from server.mode, where the
                // known words are taken in any case.
                EXPECT_EQ(c.scan.z_speed_type, "uniformSpeed");
                EXPECT_EQ(c.count.z_interpolate_mode, "none");
                EXPECT_EQ(c.count.layer_algorithm, "LevelTolerance");
            }},
        KeyCase{
            "choices_kept",
            R"({"count":{"z_interpolate_mode":"AngleBucketInterpolation","layer_algorithm":"HalfMax"}})",
            [](const AppConfig& c) {
                // A listed choice is stored exactly as written.
                EXPECT_EQ(c.count.z_interpolate_mode, "AngleBucketInterpolation");
                EXPECT_EQ(c.count.layer_algorithm, "HalfMax");
            }},
        KeyCase{"polygon_two_ignored", R"({"filter":{"polygon":[[1,2],[3,4]]}})",
                [](const AppConfig& c) {
                    // Two vertices enclose no area, so the whole list is ignored. The count and
                    // the vertices must both stay as they were, because one without the other
                    // would describe a different polygon.
                    EXPECT_EQ(c.filter.poly_n, 4);
                    EXPECT_EQ(c.filter.polygon, AppConfig{}.filter.polygon);
                }},
        KeyCase{"polygon_five", R"({"filter":{"polygon":[[0,0],[0,1],[1,2],[2,1],[2,0]]}})",
                [](const AppConfig& c) {
                    // The count has to follow the list. The third vertex is compared as a pair of
                    // doubles although the text holds whole numbers.
                    EXPECT_EQ(c.filter.poly_n, 5);
                    ASSERT_EQ(c.filter.polygon.size(), 5u);
                    EXPECT_EQ(c.filter.polygon[2], std::make_pair(1.0, 2.0));
                }},
        KeyCase{
            "tail_cut_clamps",
            R"({"filter":{"tail_cut":{"enable":1,"max_tail_length":-5,"y_delta":-1,"min_run_length":0,"core_min_len":-1,"support_rows":9}}})",
            [](const AppConfig& c) {
                // The number 1 counts as true for enable. The lower ends differ: min_run_length
                // stops at 1, while max_tail_length, y_delta and core_min_len may go down to 0.
                // support_rows also has an upper end, so 9 becomes 4.
                const auto& t = c.filter.tail_cut;
                EXPECT_TRUE(t.enable);
                EXPECT_EQ(t.max_tail_length, 0);
                EXPECT_EQ(t.y_delta, 0.0);
                EXPECT_EQ(t.min_run_length, 1);
                EXPECT_EQ(t.core_min_len, 0);
                EXPECT_EQ(t.support_rows, 4);
            }},
        KeyCase{
            "sparse_cut_clamps",
            R"({"filter":{"sparse_cut":{"enable":false,"x_radius":-2,"circle_min":0,"run_min":-4}}})",
            [](const AppConfig& c) {
                // The radius may be 0, but both counts stop at 1.
                const auto& s = c.filter.sparse_cut;
                EXPECT_FALSE(s.enable);
                EXPECT_EQ(s.x_radius, 0.0);
                EXPECT_EQ(s.circle_min, 1);
                EXPECT_EQ(s.run_min, 1);
            }},
        KeyCase{"sub_keys_only_inside_their_object",
                R"({"filter":{"tail_cut":{"enable":true}},"enable":false,"support_rows":3})",
                [](const AppConfig& c) {
                    // The last two keys of the text stand behind the closed filter object. A
                    // reader that searched for the bare key names would take them, setting
                    // support_rows to 3 and an enable to false; the expected values are the
                    // untouched defaults.
                    EXPECT_TRUE(c.filter.tail_cut.enable);
                    EXPECT_EQ(c.filter.tail_cut.support_rows, 1);
                    EXPECT_TRUE(c.filter.sparse_cut.enable);
                }},
        KeyCase{"keys_outside_their_section_ignored", R"({"port":1,"mode":"tcp","server":{}})",
                [](const AppConfig& c) {
                    // The same rule one level up: port and mode stand beside an empty server
                    // object, not inside it, so the defaults stay.
                    EXPECT_EQ(c.server.port, 9601);
                    EXPECT_EQ(c.server.mode, "exe");
                }},
        KeyCase{"scan_caps_default", "{}",
                [](const AppConfig& c) {
                    // An empty object loads like an empty text; these are the limits in force when
                    // the file does not name them.
                    EXPECT_EQ(c.scan.max_scan_time_s, 600.0);
                    EXPECT_EQ(c.scan.max_points, 10000000);
                }},
        KeyCase{"scan_caps_clamped", R"({"scan":{"max_scan_time_s":1e308,"max_points":5}})",
                [](const AppConfig& c) {
                    // 86400 seconds are one day. Even a value near the largest double ends there,
                    // and 5 points are raised to 1000.
                    EXPECT_EQ(c.scan.max_scan_time_s, 86400.0);
                    EXPECT_EQ(c.scan.max_points, 1000);
                }},
        KeyCase{"scan_caps_low_and_high", R"({"scan":{"max_scan_time_s":0.2,"max_points":1e12}})",
                [](const AppConfig& c) {
                    // The other two ends. 1e12 does not fit a 32-bit int, so it has to be limited
                    // as a double before it is stored.
                    EXPECT_EQ(c.scan.max_scan_time_s, 1.0);
                    EXPECT_EQ(c.scan.max_points, 200000000);
                }},
        KeyCase{"server_limits_default", "{}",
                [](const AppConfig& c) {
                    EXPECT_EQ(c.server.max_connections, 256);
                    EXPECT_EQ(c.server.max_pending_mib, 64);
                }},
        KeyCase{"server_limits_read_and_truncated",
                R"({"server":{"max_connections":12.7,"max_pending_mib":3}})",
                [](const AppConfig& c) {
                    // 12.7 is cut, not rounded, to 12.
                    EXPECT_EQ(c.server.max_connections, 12);
                    EXPECT_EQ(c.server.max_pending_mib, 3);
                }},
        KeyCase{"server_limits_clamped_low",
                R"({"server":{"max_connections":0,"max_pending_mib":-5}})",
                [](const AppConfig& c) {
                    // Zero and negative limits are raised to 1, so a configuration cannot set a
                    // limit that admits no connection at all.
                    EXPECT_EQ(c.server.max_connections, 1);
                    EXPECT_EQ(c.server.max_pending_mib, 1);
                }},
        KeyCase{"server_limits_clamped_high",
                R"({"server":{"max_connections":1e12,"max_pending_mib":100000}})",
                [](const AppConfig& c) {
                    // Upper ends of the two server limits: 1e12 and 100000 are both beyond them.
                    EXPECT_EQ(c.server.max_connections, 100000);
                    EXPECT_EQ(c.server.max_pending_mib, 4096);
                }},
        KeyCase{"ports_keep_low_16_bits", R"({"radar":{"port":70000},"server":{"port":-1}})",
                [](const AppConfig& c) {
                    // Ports are not clamped but wrap to their low 16 bits: 70000 - 65536 = 4464,
                    // and -1 becomes 65535. By the same rule status_port_low_bits turns 75538 into
                    // 10002.
                    EXPECT_EQ(c.radar.port, 4464);
                    EXPECT_EQ(c.server.port, 65535);
                }},
        KeyCase{"retain_days_zero", R"({"log":{"retain_days":0,"enable":false}})",
                [](const AppConfig& c) {
                    // At least one day is kept, even if the file asks for none.
                    EXPECT_EQ(c.log.retain_days, 1);
                    EXPECT_FALSE(c.log.enable);
                }},
        KeyCase{"clean_time_two_numbers", R"({"log":{"clean_time":"3:5"}})",
                [](const AppConfig& c) {
                    // Leading zeros are not required, and seconds that are left out count as 0.
                    EXPECT_EQ(c.log.clean_hour, 3);
                    EXPECT_EQ(c.log.clean_minute, 5);
                    EXPECT_EQ(c.log.clean_sec, 0);
                }},
        KeyCase{"clean_time_three_numbers", R"({"log":{"clean_time":" 01:30:15"}})",
                [](const AppConfig& c) {
                    // A blank in front of the hour is accepted, while the blank before the colon
                    // in "1 :30" is refused by BadCleanTime below.
                    EXPECT_EQ(c.log.clean_hour, 1);
                    EXPECT_EQ(c.log.clean_minute, 30);
                    EXPECT_EQ(c.log.clean_sec, 15);
                }},
        KeyCase{"near_hr_number", R"({"radar":{"near_hr_filter":0}})",
                [](const AppConfig& c) { EXPECT_FALSE(c.radar.near_hr_filter); }},
        KeyCase{"near_hr_quoted_word", R"({"radar":{"near_hr_filter":"false"}})",
                [](const AppConfig& c) { EXPECT_TRUE(c.radar.near_hr_filter); }},
        KeyCase{"unlock_key_hex", R"({"radar":{"unlock_key":0x12345678}})",
                [](const AppConfig& c) { EXPECT_EQ(c.radar.unlock_key, 0x12345678u); }},
        KeyCase{"unlock_key_out_of_range", R"({"radar":{"unlock_key":-1,"tail_filter":3}})",
                [](const AppConfig& c) {
                    // A value that does not fit the unsigned key is ignored and the default stays.
                    // The check of tail_filter shows that reading goes on behind it.
                    EXPECT_EQ(c.radar.unlock_key, 0x4E455232u);
                    EXPECT_EQ(c.radar.tail_filter, 3);
                }},
        KeyCase{
            "non_finite_numbers_do_not_convert",
            R"({"radar":{"hz":nan},"detect":{"z_range_mm":inf,"rect_width_px":-inf},"count":{"kde_step":nan}})",
            [](const AppConfig& c) {
                // NaN compares false with both ends of a range, so clamping alone would let it
                // through. These words do not convert to a number, and the fields keep their
                // defaults.
                EXPECT_EQ(c.radar.hz, 50.0);
                EXPECT_EQ(c.detect.z_range_mm, 50.0);
                EXPECT_EQ(c.detect.rect_width_px, 8);
                EXPECT_EQ(c.count.kde_step, 1.0);
            }},
        KeyCase{"all_plain_fields",
                R"({"radar":{"ip":"10.1.2.3","tail_filter":5,"front_filter":6,"far_hr_filter":0},
                    "scan":{"collect_duration_s":-2,"z_speed":3.5},
                    "detect":{"z_range_mm":60,"y_range_mm":90,"rect_width_px":4,"rect_length_ratio":2},
                    "count":{"floor_height":1500},"server":{"mode":"anything"}})",
                [](const AppConfig& c) {
                    EXPECT_EQ(c.radar.ip, "10.1.2.3");
                    EXPECT_EQ(c.radar.tail_filter, 5);
                    EXPECT_EQ(c.radar.front_filter, 6);
                    EXPECT_EQ(c.radar.far_hr_filter, 0);
                    // No range applies to this field, so a negative duration is stored as it is.
                    EXPECT_EQ(c.scan.collect_duration_s, -2);
                    EXPECT_EQ(c.scan.z_speed, 3.5);
                    EXPECT_EQ(c.detect.z_range_mm, 60.0);
                    EXPECT_EQ(c.detect.y_range_mm, 90.0);
                    EXPECT_EQ(c.detect.rect_width_px, 4);
                    EXPECT_EQ(c.detect.rect_length_ratio, 2.0);
                    EXPECT_EQ(c.count.floor_height, 1500.0);
                    // An unknown mode is stored unchanged;
                    // LetterCaseIsTakenAsItComesOtherTextsWarn checks the warning that belongs to
                    // it.
                    EXPECT_EQ(c.server.mode, "anything");
                }}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

struct CleanTimeCase {
    const char* value;
};

class BadCleanTime : public ::testing::TestWithParam<CleanTimeCase> {};

// Starts from 4:07:09 instead of the default 1:00:00, so a refused text that reset the time, or
// changed only part of it, would be noticed.
TEST_P(BadCleanTime, WarnsAndKeepsTheTime) {
    AppConfig c;
    c.log.clean_hour = 4;
    c.log.clean_minute = 7;
    c.log.clean_sec = 9;
    std::vector<std::string> warnings;
    // The value is pasted between the quotes of the JSON text, so the cases must not contain a
    // quote or a backslash.
    apply_config_text(std::string(R"({"log":{"clean_time":")") + GetParam().value + "\"}}", c,
                      &warnings);
    // Ends the test on a wrong count, because the first element is read next. The text names the
    // time still in force by hour and minute only, with the minute padded to 07.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], std::string("[WARN] log.clean_time 格式应为 \"HH:MM:SS\"，已忽略: ") +
                               GetParam().value + " (仍用 4:07)");
    EXPECT_EQ(c.log.clean_hour, 4);
    EXPECT_EQ(c.log.clean_minute, 7);
    EXPECT_EQ(c.log.clean_sec, 9);
}

// 24:00 and 03:05:60 go just one past the last hour and the last second. The others lack a number,
// have only one, are negative, or put a blank before the colon; "1: 60" has a minute out of range.
INSTANTIATE_TEST_SUITE_P(Cases, BadCleanTime,
                         ::testing::Values(CleanTimeCase{"03:05:60"}, CleanTimeCase{"24:00"},
                                           CleanTimeCase{"word"}, CleanTimeCase{"7"},
                                           CleanTimeCase{"-1:00"}, CleanTimeCase{"1: 60"},
                                           CleanTimeCase{"1 :30"}),
                         [](const auto& i) {
                             // The values contain colons and blanks, which GoogleTest does not
                             // allow in test names, so the name is made by a helper from index and
                             // value.
                             return test_support::case_name(i.index, i.param.value);
                         });

// Declared early because the table in BuiltinRegion calls it, while the definition stands next to
// the polygon tests further down.
std::string polygon_of(int n);

// The line both loaders print for a file without a polygon while the built-in region is in force.
std::string builtin_region_line(const AppConfig& c) {
    // Builds the line from the floor height alone, without calling builtin_region_warning, so the
    // reload tests do not compare that function with itself. The region ends at y 670, so with a
    // floor of 1600 mm only what is more than 1600 - 670 = 930 mm above it can be seen.
    return "[WARN] 配置中没有 filter.polygon: 使用内置过滤区域 x -650~650 mm, y 0~670 mm (地面 " +
           std::to_string(static_cast<int>(c.count.floor_height)) + " mm 时只看得到高出地面 " +
           std::to_string(static_cast<int>(c.count.floor_height) - 670) + " mm 以上的部分)\n";
}

// Tests that read files run in a fresh directory of their own.
class ConfigFile : public ::testing::Test {
  protected:
    test_support::ScopedTempCwd cwd_{"config_test"};
    // Replaces the whole file. Binary mode keeps CRLF and the other bytes as given, and the
    // temporary stream closes at the end of the statement, so the text is complete before a reload
    // reads it.
    static void write(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary) << text;
    }
};

TEST_F(ConfigFile, CommentLinesDroppedRemarksKept) {
    // The first two lines are comments even with blanks and a tab in front or a CRLF behind, so
    // neither hz nor z_speed may become 1. The remark behind the port is not at the start of its
    // line; the 1111 in it must not replace 2368.
    write("cfg.json",
          "// {\"radar\":{\"hz\":1}}\n"
          "  \t//{\"scan\":{\"z_speed\":1}}\r\n"
          "{\"radar\":{\"port\":2368, // \"port\":1111\n"
          "\"tail_filter\":7},\n"
          "\n"
          "\"server\":{\"mode\":\"tcp\", \"port\":9700}}");
    // A copy of the record, not the snapshot itself, so that it can be published again at the end.
    AppConfig before = *config_snapshot();
    Capture out(std::cout);
    ASSERT_TRUE(reload_config("cfg.json"));
    auto snap = config_snapshot();
    EXPECT_EQ(snap->radar.port, 2368);
    EXPECT_EQ(snap->radar.tail_filter, 7);
    EXPECT_EQ(snap->radar.hz, before.radar.hz);
    EXPECT_EQ(snap->scan.z_speed, before.scan.z_speed);
    // The order is fixed: the line about the region comes before the summary, and nothing else is
    // printed.
    EXPECT_EQ(out.text(), builtin_region_line(*snap) + config_summary(*snap));
    publish_config(before);
}

TEST_F(ConfigFile, ReloadStartsFromCurrentRecordAndMissingFileKeepsIt) {
    const AppConfig before = *config_snapshot();
    write("cfg.json", R"({"server":{"mode":"tcp","port":9700},"log":{"clean_time":"bad"}})");
    {
        Capture out(std::cout);
        ASSERT_TRUE(reload_config("cfg.json"));
        const std::string text = out.text();
        // Holds only while the published record has its cleaning minute at 0, as the defaults
        // have, because :00 is written out here.
        const std::string warn = "[WARN] log.clean_time 格式应为 \"HH:MM:SS\"，已忽略: bad (仍用 " +
                                 std::to_string(before.log.clean_hour) + ":00)\n";
        // Searching backwards from position 0 can only match at the very start, so this asks
        // whether the output begins with the warning.
        EXPECT_EQ(text.rfind(warn, 0), 0u) << text;
        const auto snap = config_snapshot();
        EXPECT_EQ(text.substr(warn.size()), builtin_region_line(*snap) + config_summary(*snap));
    }
    // This file names only hz, so the tcp mode and port 9700 seen below can only come from the
    // record that the first reload published.
    write("cfg.json", R"({"radar":{"hz":25}})");
    {
        Capture out(std::cout);
        ASSERT_TRUE(reload_config("cfg.json"));
    }
    auto snap = config_snapshot();
    EXPECT_EQ(snap->server.mode, "tcp");
    EXPECT_EQ(snap->server.port, 9700);
    EXPECT_EQ(snap->radar.hz, 25.0);
    EXPECT_EQ(cfg.server.mode, before.server.mode);  // the start-up record is never written

    Capture err(std::cerr);
    // A missing file is reported on the error stream and by the return value; a reload does not
    // end the program for it.
    EXPECT_FALSE(reload_config("missing/config"));
    EXPECT_EQ(err.text(), "[WARN] 未找到配置文件: missing/config\n");
    // Compares the snapshots themselves and not their fields: a failed reload must not publish
    // even an equal copy.
    EXPECT_EQ(config_snapshot(), snap);
    publish_config(before);
}

TEST_F(ConfigFile, StartupLoadWritesCfgAndPublishesIt) {
    // The start-up load changes both the global cfg and the published record, so both are saved
    // here and put back at the end.
    const AppConfig saved = cfg;
    const auto saved_pub = *config_snapshot();
    write("cfg.json", R"({"scan":{"collect_duration_s":11}})");
    {
        Capture out(std::cout);
        load_config("cfg.json");
    }
    EXPECT_EQ(cfg.scan.collect_duration_s, 11);
    EXPECT_EQ(config_snapshot()->scan.collect_duration_s, 11);
    cfg = saved;
    publish_config(saved_pub);
}

// Fatal at start-up, so an error with a code of its own (a reload keeps the warning above).
TEST(ConfigDeath, MissingFileAtStartupEndsWithItsOwnCode) {
    // This style runs the test program anew for the statement under test instead of only forking,
    // so threads of the parent do not matter to it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is a regular expression over the error stream, tied to both ends, so any further
    // output would fail the test. The brackets are escaped because they would otherwise form a
    // character set.
    EXPECT_EXIT(load_config("./no/such/config"), ::testing::ExitedWithCode(EXIT_CONFIG_MISSING),
                "^\\[错误\\] 未找到配置文件: ./no/such/config\n$");
}

// Windows editors write a byte-order mark; the file must read as without it, comment lines too.
TEST_F(ConfigFile, ByteOrderMarkIsNotPartOfTheText) {
    const AppConfig before = *config_snapshot();
    // The three bytes EF BB BF stand before the JSON itself, before a comment line and before an
    // empty line. If they stayed, the first line would start with neither a brace nor slashes.
    const char* const cases[] = {
        "\xEF\xBB\xBF{\"radar\":{\"hz\":25}}",
        "\xEF\xBB\xBF// remark\n{\"radar\":{\"hz\":25}}",
        "\xEF\xBB\xBF\r\n{\"radar\":{\"hz\":25}}\r\n",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // Needed for each text: a reload builds on the current record, so the 25 of one case would
        // otherwise make the next one pass without being read.
        publish_config(before);
        write("cfg.json", text);
        Capture out(std::cout);
        Capture err(std::cerr);
        ASSERT_TRUE(reload_config("cfg.json"));
        EXPECT_EQ(config_snapshot()->radar.hz, 25.0);
        EXPECT_EQ(err.text(), "");  // no JSON finding
    }
    // Only at the very start: elsewhere the bytes stay and the checker reports them.
    publish_config(before);
    // Here the bytes stand on the second line, behind the complete JSON object, where they are
    // stray text.
    write("cfg.json", "{\"radar\":{\"hz\":25}}\n\xEF\xBB\xBF\n");
    Capture out(std::cout);
    Capture err(std::cerr);
    ASSERT_TRUE(reload_config("cfg.json"));
    // Looks only for the fixed part of the finding, so the position and the parser's wording are
    // left open.
    EXPECT_NE(err.text().find("不是有效的JSON"), std::string::npos);
    publish_config(before);
}

// The documented modes in any letter case; anything else runs the automatic check, with a warning.
TEST(ServerModeConfig, LetterCaseIsTakenAsItComesOtherTextsWarn) {
    // mode is the text expected in the record after loading. Known words end up in lower case,
    // while an unknown text is kept exactly as written.
    struct Case {
        const char* json;
        const char* mode;
        bool warns;
    };
    // Nothing is trimmed: "tcp " with a blank behind it is an unknown mode and warns, and so does
    // an empty text. A missing key does not warn.
    const Case cases[] = {
        {R"({"server":{"mode":"tcp"}})", "tcp", false},
        {R"({"server":{"mode":"TCP"}})", "tcp", false},
        {R"({"server":{"mode":"Http"}})", "http", false},
        {R"({"server":{"mode":"EXE"}})", "exe", false},
        {R"({"server":{"mode":"exe"}})", "exe", false},
        {R"({"server":{"port":9700}})", "exe", false},  // absent: unchanged
        {R"({"server":{"mode":"tcp "}})", "tcp ", true},
        {R"({"server":{"mode":""}})", "", true},
        {R"({"server":{"mode":"auto"}})", "auto", true},
        {R"({"server":{"mode":"tcp/ip"}})", "tcp/ip", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.json);
        AppConfig c;
        std::vector<std::string> warnings;
        apply_config_text(k.json, c, &warnings);
        EXPECT_EQ(c.server.mode, k.mode);
        if (k.warns) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], "[WARN] server.mode \"" + std::string(k.mode) +
                                       "\" 不是 tcp、http 或 exe: 按自动检测运行 (采集一次、"
                                       "检测后退出，不提供服务)");
        } else {
            // The text behind the assertion is evaluated only when it fails, and then there is a
            // first warning to show.
            EXPECT_TRUE(warnings.empty()) << warnings[0];
        }
    }
    // The two rules together: the loader stores tcp for TCP, and only for that spelling does the
    // summary show the port.
    AppConfig c;
    apply_config_text(R"({"server":{"mode":"TCP","port":9700}})", c);
    EXPECT_NE(config_summary(c).find("运行模式: tcp (端口 9700)\n"), std::string::npos);
}

TEST(BuiltinRegion, WarnedWheneverItApplies) {
    struct Case {
        const char* name;
        std::string json;
        const char* why;  // nullptr: no warning
    };
    // The part shared by the warnings in the table. 930 is the default floor of 1600 mm minus the
    // region's upper end of 670 mm.
    const std::string region =
        ": 使用内置过滤区域 x -650~650 mm, y 0~670 mm (地面 1600 mm 时只看得到高出地面 "
        "930 mm 以上的部分)";
    // The reason depends on what the text holds: no polygon key, too few vertices, none that can
    // be read, or too many. A text cut off inside its first vertex counts as having none. The last
    // case gives the built-in corners explicitly and expects no warning, so equal vertices alone
    // are not a reason to warn.
    const Case cases[] = {
        {"empty file", "", "配置中没有 filter.polygon"},
        {"no filter section", R"({"radar":{"hz":25},"count":{"floor_height":1600}})",
         "配置中没有 filter.polygon"},
        {"filter without polygon", R"({"filter":{"tail_cut":{"enable":true}}})",
         "配置中没有 filter.polygon"},
        {"two vertices", R"({"filter":{"polygon":[[-700,100],[700,1550]]}})",
         "filter.polygon 只有 2 个顶点 (至少需要 3 个)"},
        {"not a list", R"({"filter":{"polygon":"x"}})", "filter.polygon 中没有可读的顶点"},
        {"file cut short", "{\"radar\":{\"ip\":\"127.0.0.1\"},\n\"filter\":{\"polygon\":[[-700,100",
         "filter.polygon 中没有可读的顶点"},
        {"file cut short before the filter", "{\"radar\":{\"ip\":\"127.0.0.1\"},\n\"scan\":{\"z_sp",
         "配置中没有 filter.polygon"},
        {"too many vertices", polygon_of(MAX_POLYGON_VERTICES + 1), "filter.polygon 顶点过多"},
        {"three vertices", R"({"filter":{"polygon":[[-700,100],[0,1550],[700,100]]}})", nullptr},
        {"the built-in one given",
         R"({"filter":{"polygon":[[-650,0],[-650,670],[650,670],[650,0]]}})", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        AppConfig c;
        apply_config_text(k.json, c);
        // Called after the load with the same text: the text tells why there is no usable polygon,
        // and the record holds the floor height and the region in force.
        const std::string w = builtin_region_warning(k.json, c);
        if (k.why)
            EXPECT_EQ(w, "[WARN] " + std::string(k.why) + region);
        else
            EXPECT_EQ(w, "");
    }
    // The floor named in the file tells what the region sees.
    AppConfig low;
    // 900 - 670 = 230. The warning is asked for with an empty object as text, so the height must
    // come from the record.
    apply_config_text(R"({"count":{"floor_height":900}})", low);
    EXPECT_NE(builtin_region_warning("{}", low).find("(地面 900 mm 时只看得到高出地面 230 mm"),
              std::string::npos);
    // A polygon of an earlier load stays in force: the built-in region does not apply.
    AppConfig earlier;
    // Two loads into one record: the second text has no polygon, just like cases above that warn,
    // but the record still holds the triangle of the first.
    apply_config_text(R"({"filter":{"polygon":[[-700,100],[0,1550],[700,100]]}})", earlier);
    apply_config_text(R"({"radar":{"hz":25}})", earlier);
    EXPECT_EQ(builtin_region_warning(R"({"radar":{"hz":25}})", earlier), "");
}

// One thread reads snapshots while another reloads. Each file sets both filters to the same
// number, so a record with two different numbers would be a mixture of two loads.
TEST_F(ConfigFile, ReadersSeeWholeRecordsDuringReloads) {
    const AppConfig before = *config_snapshot();
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        while (!done) {
            // Both fields are read through one snapshot. Two separate calls could return two
            // records, each whole in itself, and the comparison would prove nothing.
            auto s = config_snapshot();
            if (s->radar.tail_filter != s->radar.front_filter) ++mixed;
        }
    });
    {
        // Keeps the output of 200 reloads off the console.
        Capture out(std::cout);
        for (int i = 0; i < 200; ++i) {
            write("cfg.json", "{\"radar\":{\"tail_filter\":" + std::to_string(i) +
                                  ",\"front_filter\":" + std::to_string(i) + "}}");
            ASSERT_TRUE(reload_config("cfg.json"));
        }
    }
    // The reader loops until it sees this, so it has to be set before the join.
    done = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
    // The last pass of the loop wrote 199, which shows that the reloads really took effect while
    // the reader ran.
    EXPECT_EQ(config_snapshot()->radar.tail_filter, 199);
    publish_config(before);
}

std::string polygon_of(int n) {
    // A convex n-gon around the default region, so every size is a valid region.
    std::string t = R"({"filter":{"polygon":[)";
    for (int i = 0; i < n; ++i) {
        // The vertices lie at equal angles on an ellipse around (0, 400) with half-axes 700 and
        // 300. For n = 3 the first is (700, 400) and the second, at 120 degrees, is about (-350,
        // 659.8).
        const double a = 2 * 3.14159265358979 * i / n;
        t += (i ? "," : "") + std::string("[") + std::to_string(700 * std::cos(a)) + "," +
             std::to_string(400 + 300 * std::sin(a)) + "]";
    }
    return t + "]}}";
}

// Tries the smallest polygon, the cap itself, one vertex more, and a list far beyond it, since an
// error in the limit would show right at its edge.
TEST(PolygonCap, UpToTheCapAppliedBeyondItIgnoredWithAWarning) {
    struct Case {
        int n;
        bool applied;
    };
    const Case cases[] = {{3, true},
                          {MAX_POLYGON_VERTICES, true},
                          {MAX_POLYGON_VERTICES + 1, false},
                          {200000, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.n);
        AppConfig c;
        std::vector<std::string> warnings;
        apply_config_text(polygon_of(k.n), c, &warnings);
        if (k.applied) {
            EXPECT_EQ(c.filter.poly_n, k.n);
            EXPECT_EQ(c.filter.polygon.size(), static_cast<size_t>(k.n));
            EXPECT_TRUE(warnings.empty());
        } else {
            // A list that is too long is ignored as a whole, not cut off at the cap, so the four
            // default vertices stay.
            EXPECT_EQ(c.filter.poly_n, 4);
            EXPECT_EQ(c.filter.polygon, AppConfig{}.filter.polygon);
            ASSERT_EQ(warnings.size(), 1u);
            // The warning gives the number of vertices in the file, 200000 in the last case, and
            // not the number at which the limit was reached.
            EXPECT_EQ(warnings[0], "[WARN] filter.polygon 顶点过多 (" + std::to_string(k.n) +
                                       " 个, 上限 1000)，已忽略 (仍用 4 点多边形)");
        }
    }
}

TEST(ServerDoorsConfig, BindAndAllowWithTheirWarnings) {
    // A warning and a door error are separate results. A bad entry beside a valid one only warns,
    // while a list with no valid entry also leaves a door error.
    struct Case {
        const char* json;
        std::string bind;
        std::vector<std::string> allow;
        std::vector<std::string> warnings;
        std::vector<std::string> doors;  // setting=value of each door error
    };
    const std::vector<std::string> none;
    // An entry is a complete IPv4 address, optionally with a prefix length up to 32. So 127.2, an
    // IPv6 spelling, /33 and an address with a blank behind it are refused. The refused entries of
    // one list are joined with commas into a single door error. An invalid bind keeps the address
    // in force and is a door error too.
    const Case cases[] = {
        {"{}", "0.0.0.0", {}, {}, {}},
        {R"({"server":{"bind":"127.0.0.2","allow":["127.0.0.3","127.0.0.16/28"]}})",
         "127.0.0.2",
         {"127.0.0.3", "127.0.0.16/28"},
         {},
         {}},
        {R"({"server":{"bind":"eth0"}})",
         "0.0.0.0",
         {},
         {"[WARN] server.bind 不是IPv4地址，已忽略: eth0 (仍用 0.0.0.0)"},
         {"server.bind=eth0"}},
        {R"({"server":{"allow":["127.0.0.3","10.0.0.0/40","x"]}})",
         "0.0.0.0",
         {"127.0.0.3"},
         {"[WARN] server.allow 条目无效，已忽略: 10.0.0.0/40",
          "[WARN] server.allow 条目无效，已忽略: x"},
         {}},
        // Only invalid entries: the list in force stays (here: everyone), never silently wider,
        // and a start refuses to run with it.
        {R"({"server":{"allow":["nobody"]}})",
         "0.0.0.0",
         {},
         {"[WARN] server.allow 条目无效，已忽略: nobody"},
         {"server.allow=nobody"}},
        {R"({"server":{"allow":["::ffff:127.0.0.1","127.2","127.0.0.1/33","127.0.0.1 "]}})",
         "0.0.0.0",
         {},
         {"[WARN] server.allow 条目无效，已忽略: ::ffff:127.0.0.1",
          "[WARN] server.allow 条目无效，已忽略: 127.2",
          "[WARN] server.allow 条目无效，已忽略: 127.0.0.1/33",
          "[WARN] server.allow 条目无效，已忽略: 127.0.0.1 "},
         {"server.allow=::ffff:127.0.0.1, 127.2, 127.0.0.1/33, 127.0.0.1 "}},
        // An entry that lets everyone in is taken, and said.
        {R"({"server":{"allow":["127.0.0.3","10.1.2.3/0"]}})",
         "0.0.0.0",
         {"127.0.0.3", "10.1.2.3/0"},
         {"[WARN] server.allow 条目 10.1.2.3/0 允许所有地址 (等于不设限制)"},
         {}},
        {R"({"status":{"bind":"localhost"}})",
         "0.0.0.0",
         {},
         {"[WARN] status.bind 应为 IPv4 地址，已忽略: localhost (仍用 127.0.0.1)"},
         {"status.bind=localhost"}},
        {R"({"server":{"allow":"127.0.0.3"}})", "0.0.0.0", {}, {}, {}},  // not a list: not read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        AppConfig cf;
        std::vector<std::string> w;
        apply_config_text(c.json, cf, &w);
        EXPECT_EQ(cf.server.bind, c.bind);
        EXPECT_EQ(cf.server.allow, c.allow);
        EXPECT_EQ(w, c.warnings);
        std::vector<std::string> doors;
        // Reduced to setting=value so that the errors, with their order, can be compared as plain
        // strings.
        for (const auto& d : cf.door_errors) doors.push_back(d.setting + "=" + d.value);
        EXPECT_EQ(doors, c.doors);
    }
    // A reload with only invalid entries keeps the restriction of the earlier load.
    AppConfig cf;
    apply_config_text(R"({"server":{"allow":["127.0.0.3"]}})", cf);
    // Also leaves a door error in the record, which the load of an empty list further down has to
    // clear.
    apply_config_text(R"({"server":{"allow":["bad"]}})", cf);
    EXPECT_EQ(cf.server.allow, std::vector<std::string>{"127.0.0.3"});
    // An empty list opens the door again, on purpose.
    apply_config_text(R"({"server":{"allow":[]}})", cf);
    EXPECT_TRUE(cf.server.allow.empty());
    // Door errors describe the latest load. If the one from the entry "bad" stayed behind, it
    // would still count against a start with settings that are now valid.
    EXPECT_TRUE(cf.door_errors.empty());
}

// Door errors stop the server modes only; the status page's only when it is on.
TEST(ServerDoorsConfig, WhichStartsTheyStop) {
    struct Case {
        const char* json;
        size_t errors;
    };
    // With mode exe, neither server error counts. The status bind counts while the status port has
    // its default, but not with port 0. The case with three errors has two from server and one
    // from status, so they add up and do not stop at the first. HTTP in capitals is a server mode
    // as well.
    const Case cases[] = {
        {R"({"server":{"mode":"tcp","allow":["nobody"]}})", 1},
        {R"({"server":{"mode":"HTTP","bind":"eth0"}})", 1},
        {R"({"server":{"mode":"exe","bind":"eth0","allow":["nobody"]}})", 0},
        {R"({"server":{"mode":"tcp"},"status":{"bind":"x"}})", 1},
        {R"({"server":{"mode":"tcp"},"status":{"bind":"x","port":0}})", 0},
        {R"({"server":{"mode":"tcp","bind":"eth0","allow":["a"]},"status":{"bind":"x"}})", 3},
        {R"({"server":{"mode":"tcp","bind":"127.0.0.1","allow":["127.0.0.1"]}})", 0},
    };
    for (const auto& c : cases) {
        AppConfig cf;
        apply_config_text(c.json, cf);
        // Asks start_door_errors instead of reading door_errors directly, because an error found
        // by the loader matters only for certain modes and ports.
        EXPECT_EQ(start_door_errors(cf).size(), c.errors) << c.json;
    }
}

}  // namespace
