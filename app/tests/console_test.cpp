/*
 * Checks the two-language console texts: that both forms of each table row match, how values fill
 * the {name} places, how control characters are escaped, and what reaches the captured streams,
 * the count log and the run log. The console language is state shared by the tests. Several expect
 * Chinese output without setting it, so a test that changes it does so through LanguageScope,
 * which puts the old value back. The small parsers written here (places, has_cjk, string_literals)
 * let the tests compare forms and scan the project's own sources for text kept outside the table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "console.h"
#include "count.h"
#include "io_utils.h"
#include "lidar_utils.h"
#include "test_support.h"
#include "utf8_text.h"

namespace {

using test_support::Capture;
using test_support::case_name;
using test_support::read_file;

// The {name} places of a form, in order of first appearance.
std::set<std::string> places(const std::string& form) {
    // The set sorts the names and drops repeats, so comparing two forms ignores word order and how
    // often a place is used.
    std::set<std::string> out;
    // The search resumes one character after the brace, not after the name, so a rejected brace
    // cannot hide a later one: in "{{a}" the first brace fails and the second yields a.
    for (size_t i = form.find('{'); i != std::string::npos; i = form.find('{', i + 1)) {
        size_t e = i + 1;
        while (e < form.size() && ((form[e] >= 'a' && form[e] <= 'z') ||
                                   (form[e] >= '0' && form[e] <= '9') || form[e] == '_'))
            ++e;
        // At least one character of a-z, 0-9 or underscore must stand directly before the closing
        // brace. "{}" and the JSON start {"function" therefore give no place, nor does a "{a" that
        // runs to the end.
        if (e > i + 1 && e < form.size() && form[e] == '}')
            out.insert(form.substr(i + 1, e - i - 1));
    }
    return out;
}

// Decodes the UTF-8 one sequence at a time and tests code points, not bytes. The second range
// takes in full-width punctuation such as the comma U+FF0C, so a stray Chinese comma in an English
// form is found too.
bool has_cjk(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence_length(s, i);
        // A length of 0 has to end the loop here, since adding it to i would never advance.
        if (n == 0) return false;
        const char32_t cp = utf8_code_point(s, i, n);
        if ((cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF)) return true;
        i += n;
    }
    return false;
}

size_t count_of(const std::string& s, char c) {
    size_t n = 0;
    for (char x : s) n += x == c;
    return n;
}

// Sets the console language for one scope. The old value is read in the initialiser list, before
// the body overwrites it, and the destructor restores it even when a failed ASSERT leaves the test
// early.
class LanguageScope {
  public:
    explicit LanguageScope(Language l) : old_(console_language()) { set_console_language(l); }
    ~LanguageScope() { set_console_language(old_); }

  private:
    Language old_;
};

TEST(ConsoleTexts, EveryChineseTextHasAnEnglishFormWithTheSamePlacesAndLayout) {
    // The cast relies on the ids running from 0 to TEXT_COUNT - 1 without gaps.
    for (size_t i = 0; i < TEXT_COUNT; ++i) {
        const Text id = static_cast<Text>(i);
        const std::string zh = text_template(id, Language::zh);
        const std::string en = text_template(id, Language::en);
        SCOPED_TRACE(text_id_name(id));
        EXPECT_FALSE(zh.empty());
        EXPECT_FALSE(en.empty());
        EXPECT_FALSE(has_cjk(en)) << en;
        EXPECT_EQ(places(zh), places(en));
        EXPECT_EQ(count_of(zh, '\n'), count_of(en, '\n'));
        // The first position that is not a line end equals the number of leading blank lines, so
        // both forms must start with the same spacing as well as hold the same total.
        EXPECT_EQ(zh.find_first_not_of('\n'), en.find_first_not_of('\n'));
        // The error tag keeps errors findable in both languages.
        EXPECT_EQ(zh.rfind("[错误] ", 0) == 0, en.rfind("[ERROR] ", 0) == 0);
    }
}

// Callers compare the calibration's error with this constant.
TEST(ConsoleTexts, ChineseFormOfTheCancelledCalibrationIsTheConstant) {
    EXPECT_STREQ(text_template(Text::speed_cancelled, Language::zh), SPEED_CALIBRATION_CANCELLED);
}

TEST(ConsoleTexts, IdsAreUniqueAndNamed) {
    std::set<std::string> names;
    for (size_t i = 0; i < TEXT_COUNT; ++i) names.insert(text_id_name(static_cast<Text>(i)));
    // Two ids sharing a name would collapse into one set entry and make the size fall short. A
    // single empty name would still count as unique, hence the separate check below.
    EXPECT_EQ(names.size(), TEXT_COUNT);
    EXPECT_EQ(names.count(""), 0u);
}

// One form, the value given for {a}, and the full text expected. The value for {n} is 42 in each
// case.
struct FillCase {
    const char* form;
    std::string a;
    std::string want;
};

class FillText : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillText, ReplacesNamedPlacesOnly) {
    const FillCase& c = GetParam();
    // Both values are passed whether or not the form uses them, so "{a}{a}" also shows that an
    // unused n is ignored and that a repeated place is filled each time.
    EXPECT_EQ(fill_text(c.form, {{"a", c.a}, {"n", 42}}), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillText,
    ::testing::Values(FillCase{"x={a}, n={n}", "v", "x=v, n=42"}, FillCase{"{a}{a}", "v", "vv"},
                      // JSON in a text is not a place.
                      FillCase{"wait {\"function\":\"count\",...} {n}", "",
                               "wait {\"function\":\"count\",...} 42"},
                      // A place without a value stays visible, an unclosed brace is text.
                      FillCase{"{missing} {a", "v", "{missing} {a"},
                      // A value is never expanded again.
                      FillCase{"<{a}>", "{n}", "<{n}>"},
                      FillCase{"{a}", "line\n[TCP] forged", "line\\n[TCP] forged"}),
    [](const auto& info) { return case_name(info.index, info.param.form); });

TEST(ConsoleTexts, NumbersAndVerbatimText) {
    // Covers a negative number, the largest 64-bit unsigned value, which would turn up as -1 if it
    // passed through a signed type, and a 16-bit value that must print as a number.
    EXPECT_EQ(fill_text("{n}/{m}/{u}",
                        {{"n", -3}, {"m", size_t{18446744073709551615u}}, {"u", uint16_t{9601}}}),
              "-3/18446744073709551615/9601");
    // A value wrapped in verbatim keeps its line ends, whereas a plain string value has them
    // turned into a visible \n, as the last FillText case shows.
    EXPECT_EQ(fill_text("[count] 分层情况:\n{d}", {{"d", verbatim("  层1\n  层2\n")}}),
              "[count] 分层情况:\n  层1\n  层2\n");
}

TEST(ConsoleTexts, LanguageChoosesTheForm) {
    // Starts as en so that the first parse has to change it for the check to pass.
    Language l = Language::en;
    EXPECT_TRUE(parse_console_language("zh", l));
    EXPECT_EQ(l, Language::zh);
    EXPECT_TRUE(parse_console_language("en", l));
    EXPECT_EQ(l, Language::en);
    // Matching is case-sensitive, and an empty name is refused as well.
    EXPECT_FALSE(parse_console_language("EN", l));
    EXPECT_FALSE(parse_console_language("", l));
    {
        LanguageScope en(Language::en);
        EXPECT_EQ(text(Text::tcp_stop_received, {{"function", "count"}, {"task_id", "A1"}}),
                  "[TCP] stop received: function=count, task_id=A1");
    }
    // The inner scope has ended, so the same call gives the Chinese form again. This needs zh to
    // have been the language before the scope.
    EXPECT_EQ(text(Text::tcp_stop_received, {{"function", "count"}, {"task_id", "A1"}}),
              "[TCP] 收到stop: function=count, task_id=A1");
}

TEST(ConsoleLanguageSetting, UnknownValueIsIgnoredWithAWarning) {
    AppConfig c;
    std::vector<std::string> warnings;
    apply_config_text("{\"console\":{\"language\":\"fr\"}}", c, &warnings);
    // The refused value leaves the setting as it was, and the warning names both the bad value and
    // the one still in use.
    EXPECT_EQ(c.console.language, "zh");
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "[WARN] console.language 应为 \"zh\" 或 \"en\"，已忽略: fr (仍用 zh)"});
    apply_config_text("{\"console\":{\"language\":\"en\"}}", c, &warnings);
    EXPECT_EQ(c.console.language, "en");
}

// A reload switches every later line, the reload's own lines included.
TEST(ConsoleLanguageSetting, ReloadSwitchesTheLanguage) {
    test_support::ScopedTempCwd cwd("console_test");
    // Each reload below changes the shared language. This object is destroyed after the last
    // statement of the test and so restores it whatever those calls set.
    LanguageScope keep(Language::zh);
    std::filesystem::create_directories("config");
    const auto write = [](const char* lang) {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before reload_config reads it. The misspelt key "languag" is there to provoke
        // the unknown-setting warning whose language is checked.
        std::ofstream("config/config", std::ios::binary)
            << "{\"radar\":{\"ip\":\"127.0.0.1\",\"port\":2368},\"console\":{\"language\":\""
            << lang << "\",\"languag\":1}}\n";
    };
    Capture out(std::cout), err(std::cerr);
    write("en");
    ASSERT_TRUE(reload_config("config/config"));
    EXPECT_EQ(console_language(), Language::en);
    EXPECT_EQ(text(Text::srv_stopped, {{"tag", "[TCP]"}}), "[TCP] service stopped");
    // The file's own findings and the printout are already in its language.
    EXPECT_NE(err.text().find("[WARN] unknown setting: console.languag, ignored (did you mean "
                              "console.language?)\n"),
              std::string::npos)
        << err.text();
    EXPECT_NE(out.text().find("========== Configuration loaded ==========\n"), std::string::npos);
    write("zh");
    ASSERT_TRUE(reload_config("config/config"));
    EXPECT_EQ(console_language(), Language::zh);
    EXPECT_NE(err.text().find(
                  "[WARN] 未知配置项: console.languag，已忽略 (是否应为 console.language?)\n"),
              std::string::npos)
        << err.text();
    // Publishes a default AppConfig after the reloads, because LanguageScope restores the language
    // but not the other values read from the file.
    publish_config(AppConfig{});
}

// Client text as it must appear in a line: nothing in it may end the line, start a terminal
// sequence or reorder what follows.
struct HostileCase {
    // Raw id as a client might send it. A std::string can hold the NUL byte that one of the cases
    // needs.
    std::string id;
    std::string shown;
};

class HostileIds : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileIds, AreShownEscapedInOneLine) {
    const HostileCase& c = GetParam();
    // Tests the escaping by itself first, then through say, so a failure shows whether the
    // function or the printing path is at fault.
    EXPECT_EQ(visible_controls(c.id), c.shown);
    Capture out(std::cout);
    say(Text::tcp_stop_received, {{"function", "count"}, {"task_id", c.id}});
    EXPECT_EQ(out.text(), "[TCP] 收到stop: function=count, task_id=" + c.shown + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileIds,
    ::testing::Values(HostileCase{"A17-普通", "A17-普通"},
                      HostileCase{"back\\slash", "back\\slash"},
                      HostileCase{"evil\n[TCP] count结束: task_id=evil, 点数=1, 结果=999",
                                  "evil\\n[TCP] count结束: task_id=evil, 点数=1, 结果=999"},
                      HostileCase{"cr\rover", "cr\\rover"}, HostileCase{"tab\there", "tab\\there"},
                      HostileCase{"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
                      HostileCase{std::string("nul\0x", 5), "nul\\x00x"},
                      HostileCase{"del\x7f", "del\\x7f"},
                      HostileCase{"rlo\xE2\x80\xAEtxt.exe", "rlo\\u202etxt.exe"},
                      HostileCase{"iso\xE2\x81\xA6x\xE2\x81\xA9", "iso\\u2066x\\u2069"},
                      HostileCase{"c1\xC2\x9B"
                                  "31m",
                                  "c1\\u009b31m"},
                      HostileCase{"ls\xE2\x80\xA8"
                                  "next",
                                  "ls\\u2028next"},
                      HostileCase{"bad\xFF\xC3", "bad\\xff\\xc3"}),
    [](const auto& info) { return case_name(info.index, info.param.id); });

// log.txt names the client's id on a line of its own; a line end in the id cannot add a line.
TEST(ConsoleTexts, CountLogKeepsAHostileIdOnOneLine) {
    CountParams p;
    p.l = 400;
    p.w = 300;
    p.h = 250.5;
    p.maxPerLayer = 6;
    p.task_id = "evil\n[count] 计数结果: 999\x1b[2J";
    const std::string log = count_log_text("data/d/t", p, 10, "", 3, 1, 1.0, 0, 0,
                                           CountFilesWritten{}, 0, 0, AppConfig{});
    // The line ends at both sides of the searched text prove that the id fills exactly one line.
    EXPECT_NE(log.find("\n[count] task_id: evil\\n[count] 计数结果: 999\\x1b[2J\n"),
              std::string::npos)
        << log;
    // The id carries a false result of 999 while the count passed in is 3, so these two searches
    // tell a forged line from the real one.
    EXPECT_EQ(log.find("\n[count] 计数结果: 999"), std::string::npos) << log;
    EXPECT_NE(log.find("\n[count] 计数结果: 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\n[count] box: l=400, w=300, h=250.5, maxPerLayer=6\n"), std::string::npos)
        << log;
    LanguageScope en(Language::en);
    // Same arguments as before, so only the language can change the text. The equal number of line
    // ends below shows that both logs have the same layout.
    const std::string english = count_log_text("data/d/t", p, 10, "", 3, 1, 1.0, 0, 0,
                                               CountFilesWritten{}, 0, 0, AppConfig{});
    EXPECT_NE(english.find("\n[count] count result: 3\n"), std::string::npos) << english;
    EXPECT_EQ(std::count(english.begin(), english.end(), '\n'),
              std::count(log.begin(), log.end(), '\n'));
}

// The operations page shows a count's lines in both languages: they are what the table prints.
TEST(ConsoleTexts, DocumentedExamplesAreTheTablesLines) {
    const std::string page = read_file(NERIO2_CONSOLE_DOC);
    // Stops here if the page could not be read, instead of reporting a missing block for each
    // language.
    ASSERT_FALSE(page.empty());
    for (Language l : {Language::zh, Language::en}) {
        // Builds the whole fenced block, fences included, so the page must hold these lines in
        // this order with nothing between them. The sample figures agree with each other: 12
        // removed plus 48210 kept makes the 48222 points of the count line. text_in takes the
        // language as an argument, so the shared setting is not touched.
        const std::string block =
            "```text\n" +
            text_in(l, Text::tcp_scan_start_wait, {{"function", "count"}, {"task_id", "A17"}}) +
            "\n" +
            text_in(l, Text::tcp_stop_received, {{"function", "count"}, {"task_id", "A17"}}) +
            "\n" +
            text_in(
                l, Text::count_sparse_removed,
                {{"removed", 12}, {"kept", 48210}, {"radius", "10"}, {"circle", 2}, {"run", 2}}) +
            "\n" +
            text_in(l, Text::tcp_count_done,
                    {{"task_id", "A17"}, {"points", 48222}, {"count", 16}}) +
            "\n" + text_in(l, Text::count_out_dir, {{"dir", "data/20240131/083015_A17"}}) + "\n" +
            text_in(l, Text::err_image_failed,
                    {{"path", "data/20240131/083015_A17/count_layer.jpg"}}) +
            "\n```\n";
        EXPECT_NE(page.find(block), std::string::npos) << block;
    }
}

TEST(ConsoleLines, PlainLinesKeepLineEndsAndEscapeOtherControls) {
    Capture out(std::cout), err(std::cerr);
    // A line end inside a plain line is layout and stays, unlike one inside a filled-in value. The
    // escape byte is still made visible, and each call adds the final line end.
    say("\n========== x ==========");
    say_err("[错误] \x1b[31mred");
    EXPECT_EQ(out.text(), "\n========== x ==========\n");
    EXPECT_EQ(err.text(), "[错误] \\x1b[31mred\n");
}

// Lines of several threads on both streams reach the run log whole: each is one write.
TEST(ConsoleLines, LinesOfManyThreadsStayWholeInTheRunLog) {
    test_support::ScopedTempCwd cwd("console_test");
    std::ostringstream out, err;
    // The string buffers go in before start_run_log and come out after stop_run_log. They must be
    // taken out before the test returns, or std::cout and std::cerr would point at destroyed
    // buffers.
    std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
    std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
    start_run_log();
    constexpr int THREADS = 4, LINES = 200;
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < LINES; ++i) {
                // Thread and index make each id unique, such as t2-7, so each expected line is
                // distinct. Odd indexes go to the error stream and even ones to the output, which
                // mixes both streams within each thread.
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (i % 2)
                    say_err(Text::tcp_speed_failed, {{"error", id}});
                else
                    say(Text::tcp_count_done, {{"task_id", id}, {"points", i}, {"count", t}});
            }
        });
    // All writers must have finished before the run log is stopped, or their last lines could miss
    // it.
    for (auto& th : ts) th.join();
    stop_run_log();
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    // The expected lines are spelled out here instead of being taken from the table. Sets are
    // compared because the order between threads is not fixed.
    std::set<std::string> want;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < LINES; ++i) {
            const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
            want.insert(i % 2 ? "[TCP] ConfigureSpeed失败: " + id
                              : "[TCP] count结束: task_id=" + id + ", 点数=" + std::to_string(i) +
                                    ", 结果=" + std::to_string(t));
        }
    std::string log;
    // Reads run.log from each entry under data, so the test need not know the directory's name.
    // The temporary working directory keeps logs of other runs out.
    for (const auto& e : std::filesystem::directory_iterator("data"))
        log += read_file(e.path() / "run.log");
    std::istringstream in(log);
    std::set<std::string> got;
    int n = 0;
    for (std::string line; std::getline(in, line); ++n) got.insert(line);
    // The set would hide a repeated line, so the total of 4 * 200 = 800 is checked too. A torn or
    // merged line would show up in the set comparison.
    EXPECT_EQ(n, THREADS * LINES);
    EXPECT_EQ(got, want);
}

// String literals of a C++ source, comments left out (raw strings included).
std::vector<std::string> string_literals(const std::string& src) {
    // Literals are returned as spelled in the source, with escapes not decoded and adjacent
    // literals kept apart. That is why entries to be matched against them hold a backslash and an
    // n instead of a line end.
    std::vector<std::string> out;
    for (size_t i = 0; i < src.size();) {
        if (src.compare(i, 2, "//") == 0) {
            i = src.find('\n', i);
            if (i == std::string::npos) break;
        } else if (src.compare(i, 2, "/*") == 0) {
            i = src.find("*/", i + 2);
            if (i == std::string::npos) break;
            i += 2;
        } else if (src[i] == '\'') {
            // Character literals are stepped over so that the quote in '"' does not open a string.
            // An escaped character is skipped with its backslash, so '\'' ends at the right place.
            for (++i; i < src.size() && src[i] != '\''; ++i)
                if (src[i] == '\\') ++i;
            ++i;
        } else if (src.compare(i, 2, "R\"") == 0) {
            const size_t open = src.find('(', i + 2);
            if (open == std::string::npos) break;
            // The closing mark includes the delimiter: R"t(q"w)t" ends at )t" and the inner quote
            // stays part of the text. This branch must come before the plain one, which would stop
            // at that inner quote.
            const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
            const size_t end = src.find(close, open);
            if (end == std::string::npos) break;
            out.push_back(src.substr(open + 1, end - open - 1));
            i = end + close.size();
        } else if (src[i] == '"') {
            size_t e = i + 1;
            // Skipping the character after a backslash keeps an escaped quote from ending the
            // literal.
            for (; e < src.size() && src[e] != '"'; ++e)
                if (src[e] == '\\') ++e;
            out.push_back(src.substr(i + 1, e - i - 1));
            i = e + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// A Chinese line written outside the table has no English form: every one goes through it.
TEST(ConsoleTexts, NoChineseTextOutsideTheTable) {
    // Not console lines: the speed.txt header the calibration writes, the tag that sorts lines
    // onto the error stream, the constant pinned to its row above.
    const std::set<std::string> allowed = {
        "# speed.txt - 变速运动z轴速度剖面(每行: 时间ms 距离mm; ",
        "可由ConfigureSpeed生成或手工编辑)\\n",
        "# 首行后请勿保留其他说明; 时间须递增。cfg.scan.z_speed_type=configuration 时生效,\\n",
        "# 识别时间超出表末按最后两行平均速度延伸。\\n",
        "[错误] ",
        SPEED_CALIBRATION_CANCELLED,
    };
    // Counted so that a scan which found almost nothing cannot pass just because it reported no
    // failure.
    size_t files = 0;
    for (const char* dir : {"app", "tools", "mqtt", "platform", "NERIO2_SDK"}) {
        const std::filesystem::path root = std::filesystem::path(NERIO2_SOURCE_DIR) / dir;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            // The generic form uses forward slashes on each platform, which the search for
            // "/tests/" needs. Being relative to the source root, it ignores a directory of that
            // name above the project. Test sources are left out because they quote Chinese lines
            // on purpose, as this one does.
            const std::string rel = e.path().lexically_relative(NERIO2_SOURCE_DIR).generic_string();
            if (rel.find("/tests/") != std::string::npos) continue;
            ++files;
            for (const std::string& lit : string_literals(read_file(e.path())))
                if (has_cjk(lit) && !allowed.count(lit))
                    ADD_FAILURE() << rel << ": \"" << lit << "\"";
        }
    }
    EXPECT_GT(files, 50u);
}

TEST(ConsoleTexts, LiteralScannerSkipsCommentsAndReadsRawStrings) {
    // The first literal keeps its escaped quote, both "no" strings lie in comments, the quote
    // character opens nothing, and the raw string ends at its own delimiter, so "z" after it is
    // still found.
    EXPECT_EQ(
        string_literals("a(\"x\\\"y\"); // \"no\"\n/* \"no\" */ c = '\"'; R\"t(q\"w)t\" \"z\""),
        (std::vector<std::string>{"x\\\"y", "q\"w", "z"}));
}

}  // namespace
