/*
 * Checks the warnings given for a configuration text, and holds the settings table, the loader and
 * the checker to one another. The parameterised cases run a text through validate_config_text and
 * compare the whole list of warnings. The table tests walk the rows, build a small JSON text for a
 * row with setting_text_of, load it with apply_config_text and look at the resulting record. The
 * file tests go through reload_config instead, with both output streams captured. They share one
 * published record in the process, so they publish the default values before loading.
 */
#include "config_check.h"
#include "config.h"
#include "settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using test_support::Capture;

// Expected as the last warning of a text in which no known setting was found. The comparison is
// exact, so a case that holds even one known key, such as radar.ip, must not list it.
const char* const LOUD_NONE =
    "[WARN] !!! 配置文件中没有任何已知设置项: 每一项设置都是默认值 (重新加载时保持当前值), "
    "包括雷达地址 !!!";

struct CheckCase {
    const char* name;
    const char* text;
    std::vector<std::string> expected;  // the exact warning lines, in order
};

class ConfigCheck : public ::testing::TestWithParam<CheckCase> {};

// Compares complete vectors, so a missing, additional or reordered warning fails the case as much
// as a wrong text does.
TEST_P(ConfigCheck, ReportsExactly) {
    EXPECT_EQ(validate_config_text(GetParam().text), GetParam().expected);
}

// Positions in the expected texts count from 1. In trailing_comma_line_and_column the second line
// starts with two blanks, and its unexpected closing brace is character 31, right behind the comma
// at 30. A suggestion is expected only where a known name is close: Radar leads to radar, while
// bogus gets none. The clean case also fixes that a hexadecimal number, and a 0 for a true/false
// key, pass without a finding. The names become test names, so they must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigCheck,
    ::testing::Values(
        CheckCase{
            "clean",
            R"({"radar":{"ip":"127.0.0.1","port":2368,"near_hr_filter":0,"unlock_key":0x4E455232},
                      "filter":{"polygon":[[-1,0],[0,1],[1,0]],"tail_cut":{"enable":true}},
                      "server":{"mode":"tcp","port":9601},"log":{"clean_time":"01:00"}})",
            {}},
        CheckCase{"misspelt_section_and_key",
                  "{\"sever\":{\"mode\":\"tcp\"},\n\"scan\":{\"colect_duration_s\":8}}",
                  {"[WARN] 未知配置节: sever，已忽略 (是否应为 server?)",
                   "[WARN] 未知配置项: scan.colect_duration_s，已忽略 (是否应为 "
                   "scan.collect_duration_s?)",
                   LOUD_NONE}},
        CheckCase{"case_slip_and_far_miss",
                  R"({"Radar":{"ip":"127.0.0.1"},"radar":{"ip":"127.0.0.1","bogus":1}})",
                  {"[WARN] 未知配置节: Radar，已忽略 (是否应为 radar?)",
                   "[WARN] 未知配置项: radar.bogus，已忽略"}},
        CheckCase{"key_in_wrong_section",
                  R"({"radar":{"ip":"127.0.0.1"},"scan":{"retain_days":3}})",
                  {"[WARN] 未知配置项: scan.retain_days，已忽略 (是否应为 log.retain_days?)"}},
        CheckCase{
            "nested_sections",
            R"({"radar":{"ip":"127.0.0.1"},"filter":{"tail_cut":{"enabel":true},"sparse_cut":3}})",
            {"[WARN] 未知配置项: filter.tail_cut.enabel，已忽略 (是否应为 "
             "filter.tail_cut.enable?)",
             "[WARN] 配置节 filter.sparse_cut 应为对象 {...}，实际为数字，已忽略"}},
        CheckCase{
            "wrong_types",
            R"({"radar":{"ip":"127.0.0.1","port":"2368","near_hr_filter":"false"},
                      "server":{"mode":1},"filter":{"polygon":[[1,2],[3]]},"log":[]})",
            {"[WARN] 配置项 radar.port 类型错误: 应为数字，实际为字符串，保持原值",
             "[WARN] 配置项 radar.near_hr_filter 类型错误: 应为true/false "
             "(或数字)，实际为字符串，保持原值",
             "[WARN] 配置项 server.mode 类型错误: 应为字符串，实际为数字，保持原值",
             "[WARN] 配置项 filter.polygon 类型错误: 应为点列表 [[x,y],...]，实际为数组，保持原值",
             "[WARN] 配置节 log 应为对象 {...}，实际为数组，已忽略"}},
        CheckCase{"not_json_at_all",
                  "server=tcp\nport=9601\n",
                  {"[WARN] 配置文件不是有效的JSON: 第1行 第1列: syntax error while parsing value - "
                   "invalid literal; last read: 's' (只读取能识别的设置项)",
                   LOUD_NONE}},
        CheckCase{"trailing_comma_line_and_column",
                  "{\n  \"radar\": {\"ip\": \"127.0.0.1\",},\n}",
                  {"[WARN] 配置文件不是有效的JSON: 第2行 第31列: syntax error while parsing object "
                   "key - unexpected '}'; expected string literal (只读取能识别的设置项)"}},
        CheckCase{"top_level_array",
                  "[1,2]",
                  {"[WARN] 配置文件的顶层应为对象 {...}，实际为数组", LOUD_NONE}},
        CheckCase{"empty_file_is_all_defaults", "\n\n", {LOUD_NONE}},
        CheckCase{"valid_but_nothing_known",
                  R"({"foo":{"bar":1}})",
                  {"[WARN] 未知配置节: foo，已忽略", LOUD_NONE}}),
    [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

// Every field of the record, for telling whether a load changed anything.
std::string dump(const AppConfig& c) {
    // Doubles are written with the stream's default six significant digits, so a sample has to
    // differ from its default within those. The separators keep neighbours apart: without them 1
    // and 23 would give the same text as 12 and 3.
    std::ostringstream o;
    const auto& r = c.radar;
    o << r.ip << '|' << r.port << '|' << r.hz << '|' << r.tail_filter << '|' << r.front_filter
      << '|' << r.far_hr_filter << '|' << r.near_hr_filter << '|' << r.unlock_key << '|'
      << r.reconnect << '|' << r.stall_timeout_ms << '\n';
    o << c.scan.collect_duration_s << '|' << c.scan.z_speed << '|' << c.scan.z_speed_type << '|'
      << c.scan.record << '|' << c.scan.max_scan_time_s << '|' << c.scan.max_points << '\n';
    const auto& d = c.detect;
    o << d.z_range_mm << '|' << d.y_range_mm << '|' << d.rect_width_px << '|' << d.rect_length_ratio
      << '\n';
    const auto& k = c.count;
    o << k.floor_height << '|' << k.base_tolerance << '|' << k.per_level_tolerance << '|'
      << k.point_dilate << '|' << k.z_interpolate_mode << '|' << k.layer_algorithm << '|'
      << k.kde_bandwidth << '|' << k.kde_step << '\n';
    const auto& t = c.filter.tail_cut;
    o << t.enable << '|' << t.max_tail_length << '|' << t.y_delta << '|' << t.min_run_length << '|'
      << t.core_min_len << '|' << t.support_rows << '\n';
    const auto& sc = c.filter.sparse_cut;
    o << sc.enable << '|' << sc.x_radius << '|' << sc.circle_min << '|' << sc.run_min << '\n';
    // The vertices vary in number, and poly_n is written behind them as a value of its own, so a
    // change of either one shows.
    for (const auto& v : c.filter.polygon) o << v.first << ',' << v.second << ' ';
    o << c.filter.poly_n << '\n';
    o << c.server.mode << '|' << c.server.port << '|' << c.server.max_connections << '|'
      << c.server.max_pending_mib << '|' << c.server.bind << '|';
    for (const auto& a : c.server.allow) o << a << ',';
    o << '|' << c.server.reply_quality << '\n';
    o << c.status.port << '|' << c.status.bind << '\n';
    o << c.console.language << '\n';
    const auto& m = c.mqtt;
    o << m.enable << '|' << m.host << '|' << m.port << '|' << m.client_id << '|' << m.topic_prefix
      << '|' << m.qos << '|' << m.keepalive_s << '|' << m.username << '|' << m.password_file << '|'
      << m.outbox_max_mib << '\n';
    o << c.log.enable << '|' << c.log.retain_days << '|' << c.log.clean_hour << ':'
      << c.log.clean_minute << ':' << c.log.clean_sec << '|' << c.log.max_data_mib << '|'
      << c.log.min_free_mib << '\n';
    return o.str();
}

// One value per key of the table that differs from the default after the key's rule. A new
// row of the table needs its sample here (and its field in dump()).
const std::map<std::string, std::string> SAMPLES = {
    {"radar.ip", "\"127.0.0.2\""},
    {"radar.port", "2400"},
    {"radar.hz", "20"},
    {"radar.tail_filter", "0"},
    {"radar.front_filter", "0"},
    {"radar.far_hr_filter", "2"},
    {"radar.near_hr_filter", "false"},
    {"radar.unlock_key", "7"},
    {"radar.reconnect", "false"},
    {"radar.stall_timeout_ms", "0"},
    {"scan.collect_duration_s", "9"},
    {"scan.z_speed", "0"},
    {"scan.z_speed_type", "\"configuration\""},
    {"scan.record", "true"},
    {"scan.max_scan_time_s", "120"},
    {"scan.max_points", "500000"},
    {"detect.z_range_mm", "51"},
    {"detect.y_range_mm", "81"},
    {"detect.rect_width_px", "9"},
    {"detect.rect_length_ratio", "2"},
    {"count.floor_height", "1500"},
    {"count.base_tolerance", "40"},
    {"count.per_level_tolerance", "10"},
    {"count.point_dilate", "4"},
    {"count.z_interpolate_mode", "\"CopyTranslation\""},
    {"count.layer_algorithm", "\"HalfMax\""},
    {"count.kde_bandwidth", "3"},
    {"count.kde_step", "2"},
    {"filter.polygon", "[[1,1],[2,2],[3,1]]"},
    {"filter.tail_cut.enable", "true"},
    {"filter.tail_cut.max_tail_length", "3"},
    {"filter.tail_cut.y_delta", "3"},
    {"filter.tail_cut.min_run_length", "3"},
    {"filter.tail_cut.core_min_len", "3"},
    {"filter.tail_cut.support_rows", "3"},
    {"filter.sparse_cut.enable", "false"},
    {"filter.sparse_cut.x_radius", "3"},
    {"filter.sparse_cut.circle_min", "3"},
    {"filter.sparse_cut.run_min", "3"},
    {"server.mode", "\"tcp\""},
    {"server.port", "9700"},
    {"server.max_connections", "16"},
    {"server.max_pending_mib", "8"},
    {"server.bind", "\"127.0.0.2\""},
    {"server.allow", "[\"127.0.0.3\"]"},
    {"server.reply_quality", "true"},
    {"log.enable", "false"},
    {"log.retain_days", "3"},
    {"log.clean_time", "\"02:00\""},
    {"log.max_data_mib", "2048"},
    {"log.min_free_mib", "256"},
    {"status.port", "9700"},
    {"status.bind", "\"0.0.0.0\""},
    {"console.language", "\"en\""},
    {"mqtt.enable", "true"},
    {"mqtt.host", "\"broker.plant\""},
    {"mqtt.port", "8883"},
    {"mqtt.client_id", "\"line7\""},
    {"mqtt.topic_prefix", "\"site/line7\""},
    {"mqtt.qos", "0"},
    {"mqtt.keepalive_s", "60"},
    {"mqtt.username", "\"u\""},
    {"mqtt.password_file", "\"pw.txt\""},
    {"mqtt.outbox_max_mib", "8"},
};

// {"a":{"b":{"key":value}}}: one setting of the section path a.b.
std::string setting_text_of(const std::string& section, const std::string& key,
                            const std::string& value) {
    // Opens one object for each part of the path and collects the matching closing braces. Section
    // filter.tail_cut with key enable and value true gives
    // {"filter":{"tail_cut":{"enable":true}}}. The value is pasted in as it stands, so a string
    // has to bring its own quotes, as the entries of SAMPLES do.
    std::string open, close;
    for (size_t b = 0;;) {
        const size_t e = section.find('.', b);
        // At the last part find returns npos, and substr with npos takes the rest of the path. For
        // filter.tail_cut the first pass cuts 6 characters from 0, and the second starts at 7,
        // behind the dot.
        open += "{\"" + section.substr(b, e == std::string::npos ? e : e - b) + "\":";
        close += "}";
        if (e == std::string::npos) break;
        b = e + 1;
    }
    // The object around the key closes itself here; close holds just the braces of the path parts,
    // two for filter.tail_cut.
    return open + "{\"" + key + "\":" + value + "}" + close;
}

// The table and the loader must agree: a row without a reader behind it would never warn
// about a setting that does nothing, a reader without a row warns about a working key.
TEST(ConfigCheckTable, EveryRowIsReadByTheLoaderAndPassesTheCheck) {
    // Full names met so far: they reveal a duplicate row, and their number is compared with that
    // of the samples at the end.
    std::set<std::string> seen;
    for (const auto& k : config_keys()) {
        const std::string full = std::string(k.section) + "." + k.key;
        EXPECT_TRUE(seen.insert(full).second) << "duplicate row " << full;
        const auto sample = SAMPLES.find(full);
        // Has to end the test, because the iterator is dereferenced right below.
        ASSERT_NE(sample, SAMPLES.end()) << "no sample value for " << full;
        const std::string text = setting_text_of(k.section, k.key, sample->second);
        EXPECT_EQ(validate_config_text(text), std::vector<std::string>{}) << text;
        // A fresh record for each row, so a difference from the defaults can only come from this
        // one setting.
        AppConfig loaded;
        apply_config_text(text, loaded);
        // This needs a sample that still differs from the default after clamping or fallback; one
        // that lands on the default again would look like a key the loader ignores.
        EXPECT_NE(dump(loaded), dump(AppConfig{})) << "the loader ignores " << text;
    }
    // The assertion in the loop guarantees a sample for each name in the set, so equal counts mean
    // that no sample is left over.
    EXPECT_EQ(seen.size(), SAMPLES.size()) << "a sample without a row";
}

// A row whose own default breaks its rule would change the setting on the first load that
// merely repeats the default; a row that says one thing and does another is read wrongly.
TEST(ConfigCheckTable, RowsAreCoherentAndDefaultsObeyTheirRules) {
    const AppConfig defaults;
    for (const Setting& s : config_settings()) {
        const std::string name = setting_name(s);
        // The two go together in both directions: an own entry under another rule is reported just
        // like the rule Own without one.
        EXPECT_EQ(s.rule == SettingRule::Own, s.own != nullptr) << name;
        EXPECT_TRUE(s.field || s.own) << name << " is read into nothing";
        if (s.rule == SettingRule::Choice) {
            const std::string* v = setting_value<std::string>(s, defaults);
            // Ends the test for a Choice row whose member is not a string, since the value is read
            // through this pointer below.
            ASSERT_NE(v, nullptr) << name;
            ASSERT_FALSE(s.choices.empty()) << name;
            // The string is compared with each C string by content, not by address, and letter
            // case counts.
            const bool listed = std::any_of(s.choices.begin(), s.choices.end(),
                                            [&](const char* c) { return *v == c; });
            // The fallback need not be one of the listed choices, so a default equal to either is
            // accepted.
            EXPECT_TRUE(listed || *v == s.fallback) << name << " default " << *v;
        }
        if (s.rule != SettingRule::AtLeast && s.rule != SettingRule::Within) continue;
        // Stays 0 when the member is neither a double nor an int. ADD_FAILURE reports that row but
        // does not end the test, so the comparisons below still need a value.
        double v = 0.0;
        // setting_value yields null when the member has another type than the one asked for, so
        // the type is found by trying double and then int.
        if (const double* d = setting_value<double>(s, defaults))
            v = *d;
        else if (const int* i = setting_value<int>(s, defaults))
            v = *i;
        else
            ADD_FAILURE() << name << ": a range on a member that is not a number";
        EXPECT_GE(v, s.lo) << name;
        // The upper end counts only for Within; an AtLeast row is checked against lo alone.
        if (s.rule == SettingRule::Within) {
            EXPECT_LE(s.lo, s.hi) << name;
            EXPECT_LE(v, s.hi) << name;
        }
    }
}

// A value beyond a row's range lands on the range's end for every member type the table uses.
TEST(ConfigCheckTable, RangesClampEveryNumericRow) {
    for (const Setting& s : config_settings()) {
        if (s.rule != SettingRule::AtLeast && s.rule != SettingRule::Within) continue;
        const std::string name = setting_name(s);
        // Loads one number into a default record and returns what the rule made of it, as a double
        // whichever numeric type the member has.
        auto load = [&](double v) {
            std::ostringstream t;
            // With 17 significant digits a double reads back unchanged. The default six would turn
            // 200001000.5 into 2.00001e+08.
            t.precision(17);
            t << v;
            AppConfig c;
            apply_config_text(setting_text_of(s.section, s.key, t.str()), c);
            // Null here means the member is an int, and the next line relies on that.
            // RowsAreCoherentAndDefaultsObeyTheirRules reports a ranged row of another type.
            if (const double* d = setting_value<double>(s, c)) return *d;
            return static_cast<double>(*setting_value<int>(s, c));
        };
        // With a low end of 1 the text holds -999.5 and exactly 1 must come back. The half sends a
        // fraction to int members as well, and an int row can only pass if its ends are whole
        // numbers.
        EXPECT_EQ(load(s.lo - 1000.5), s.lo) << name;
        if (s.rule == SettingRule::Within) {
            EXPECT_EQ(load(s.hi + 1000.5), s.hi) << name;
        }
    }
}

// One inserted letter turns sever into server; kitten to sitting takes two replacements and one
// added letter. The zero for RADAR fits the suggestion radar that the cases above expect for
// Radar.
TEST(ConfigCheckTable, EditDistanceIgnoresLetterCase) {
    EXPECT_EQ(config_edit_distance("sever", "server"), 1u);
    EXPECT_EQ(config_edit_distance("RADAR", "radar"), 0u);
    EXPECT_EQ(config_edit_distance("", "log"), 3u);
    EXPECT_EQ(config_edit_distance("kitten", "sitting"), 3u);
}

// GoogleTest makes a new fixture object for each test, so cwd_ provides a fresh working directory
// before the body runs and gives it up afterwards. Relative names such as cfg lie in that
// directory.
class ConfigCheckFile : public ::testing::Test {
  protected:
    test_support::ScopedTempCwd cwd_{"config_check_test"};
};

// The findings go to the error stream with the file's own line numbers (comment lines count),
// and the summary on the output stream is the one the reader prints anyway.
TEST_F(ConfigCheckFile, ReloadReportsOnErrorStreamWithFileLines) {
    std::ofstream("cfg", std::ios::binary) << "// first\n  // "
                                              "second\n{\"radar\":{\"ip\":\"127.0.0.1\"},"
                                              "\n\"server\":{\"mode\":\"tcp\" \"port\":1}}\n";
    // A reload builds on the published record, so the expected record below is right only if the
    // defaults are in force first.
    publish_config(AppConfig{});
    Capture out(std::cout);
    Capture err(std::cerr);
    // Broken JSON does not make the load fail: the recognised settings are taken and true is
    // returned.
    ASSERT_TRUE(reload_config("cfg"));
    EXPECT_EQ(err.text(),
              "[WARN] 配置文件不是有效的JSON: 第4行 第29列: syntax error while parsing object - "
              "unexpected string literal; expected '}' (只读取能识别的设置项)\n");
    // Both server settings are expected although the comma between them is missing. The comparison
    // below passes an empty text for the reason, because the file has no polygon key either, and
    // adds the line end that builtin_region_warning leaves out.
    AppConfig expect;
    expect.radar.ip = "127.0.0.1";
    expect.server.mode = "tcp";
    expect.server.port = 1;
    // Without a polygon the built-in region is in force, and the output says so first.
    EXPECT_EQ(out.text(), builtin_region_warning("", expect) + "\n" + config_summary(expect));
}

TEST_F(ConfigCheckFile, ExampleConfigurationIsClean) {
    publish_config(AppConfig{});
    Capture out(std::cout);
    Capture err(std::cerr);
    // The path has to hold from the fixture's temporary directory, not from where the test program
    // was started.
    ASSERT_TRUE(reload_config(NERIO2_EXAMPLE_CONFIG));
    EXPECT_EQ(err.text(), "");
}

// The configuration the Linux package installs: a server that waits for commands, with its own
// region, and nothing to warn about.
TEST_F(ConfigCheckFile, PlantConfigurationServesAndIsClean) {
    publish_config(AppConfig{});
    Capture out(std::cout);
    Capture err(std::cerr);
    ASSERT_TRUE(reload_config(NERIO2_PLANT_CONFIG));
    EXPECT_EQ(err.text(), "");
    // The checker's findings go to the error stream, but the loader's own warnings, such as the
    // one about the built-in region, go to the output stream. Both must be looked at to know that
    // nothing was reported.
    EXPECT_EQ(out.text().find("[WARN]"), std::string::npos) << out.text();
    const auto c = config_snapshot();
    EXPECT_EQ(c->server.mode, "tcp");
    // A file without a usable polygon would leave the default one in the record, so a difference
    // shows that the file brought its own.
    EXPECT_NE(c->filter.polygon, AppConfig{}.filter.polygon);
    // The published record outlives the test, so the server mode of this file must not reach tests
    // that run later in the same process.
    publish_config(AppConfig{});
}

}  // namespace
