/*
 * Checks a lenient reader that picks values out of JSON text by key, including text that is cut
 * short or is not valid JSON. Most cases sit in tables: a struct holds the input and the expected
 * result, a parameterized fixture hands one row at a time to the TEST_P body, and the
 * instantiation names the row. The raw lookup table fixes where a value's text begins and ends,
 * and the string, number, bool and point tests check what is made of that text. Outputs are
 * usually preset, so a failed read that still writes something is noticed.
 */
#include "json_utils.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <clocale>
#include <cmath>
#include <limits>

namespace {

struct RawCase {
    const char* text;
    // Empty means the whole text is searched, nested objects included; otherwise the key has to
    // lie inside the named section.
    const char* group;
    const char* key;
    bool found;
    const char* raw;
};

class RawLookup : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawLookup, CutsTheValue) {
    const RawCase& c = GetParam();
    const std::string raw = json_get_raw(c.text, c.group, c.key);
    // A present key with an empty value and a missing key both give an empty string, so the two
    // branches agree for rows whose raw text is empty.
    if (c.found)
        EXPECT_EQ(raw, c.raw);
    else
        EXPECT_TRUE(raw.empty()) << raw;
}

// A quoted key does not match straight after a letter or underscore, but does after a hyphen, and
// it needs a colon behind it, so the value "port" of mode is passed over. A quoted value ends at
// the next quote even after a backslash. Brackets are balanced without checking that their kinds
// pair up, and a brace inside a string does not close an object. Unclosed values run to the end of
// the text. With no group the first port wins, 2368; a section that is missing or is a plain
// number gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawLookup,
    ::testing::Values(
        RawCase{R"({"a":1,"ba":2})", "", "a", true, "1"},
        RawCase{R"({"a":1,"ba":2})", "", "ba", true, "2"}, RawCase{R"(x"a":5)", "", "a", false, ""},
        RawCase{R"(_"a":5,"a":6)", "", "a", true, "6"}, RawCase{R"(-"a":5)", "", "a", true, "5"},
        RawCase{R"({"mode":"port","port":9601})", "", "port", true, "9601"},
        RawCase{R"({"s":"a\"b"})", "", "s", true, R"("a\")"},
        RawCase{R"({"k":})", "", "k", true, ""}, RawCase{R"({"k":)", "", "k", false, ""},
        RawCase{R"({"k":,})", "", "k", true, ""}, RawCase{R"({"k"   )", "", "k", false, ""},
        RawCase{"{\"k\" \t\r\n: \n 12 ,", "", "k", true, "12"},
        RawCase{R"({"k":"open)", "", "k", true, R"("open)"},
        RawCase{R"({"k":[1,[2,3]],"z":0})", "", "k", true, "[1,[2,3]]"},
        RawCase{R"({"k":[1,{"a":[}]]})", "", "k", true, R"([1,{"a":[}]])"},
        RawCase{R"({"o":{"a":[1,2],"b":"}"},"p":1})", "", "o", true, R"({"a":[1,2],"b":"}"})"},
        RawCase{R"({"o":{"a":1)", "", "o", true, R"({"a":1)"},
        RawCase{R"({"k":abc})", "", "k", true, "abc"},
        RawCase{R"({"radar":{"port":2368},"server":{"port":9601}})", "", "port", true, "2368"},
        RawCase{R"({"radar":{"port":2368},"server":{"port":9601}})", "server", "port", true,
                "9601"},
        RawCase{R"({"radar":{"port":2368},"server":{"port":9601}})", "radar", "port", true, "2368"},
        RawCase{R"({"server": 5, "port": 1})", "server", "port", false, ""},
        RawCase{R"({"radar":{"port":2368}})", "server", "port", false, ""}),
    [](const auto& i) {
        // Test names must be unique, and the three port lookups on the same radar and server text
        // differ only in group, which is not in the label, so the index is passed too.
        return test_support::case_name(i.index, std::string(i.param.key) + " " + i.param.text);
    });

TEST(JsonTrim, RemovesOnlyTheFourWhitespaceBytes) {
    EXPECT_EQ(json_trim(" \t\r\nab c\n "), "ab c");
    EXPECT_EQ(json_trim(" \t\n\r"), "");
    EXPECT_EQ(json_trim(""), "");
    EXPECT_EQ(json_trim("\vx\f"), "\vx\f");
}

TEST(JsonString, UnquotesTrimmedValue) {
    std::string out = "keep";
    EXPECT_TRUE(json_get_string(R"({"s":"a\"b"})", "s", out));
    // The raw value is cut at the escaped quote, and the backslash is kept because escapes are not
    // decoded.
    EXPECT_EQ(out, "a\\");
    EXPECT_TRUE(json_get_string(R"({"s":plain})", "s", out));
    EXPECT_EQ(out, "plain");
    EXPECT_TRUE(json_get_string(R"({"s":""})", "s", out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(json_get_string(R"({"s":")", "s", out));  // a lone quote is kept as is
    EXPECT_EQ(out, "\"");
    // Preset again so that the failed read below can be seen to leave the output alone.
    out = "keep";
    EXPECT_FALSE(json_get_string(R"({"s":,})", "s", out));
    EXPECT_EQ(out, "keep");
    EXPECT_TRUE(json_get_string(R"({"g":{"s":"in"},"s":"out"})", "g", "s", out));
    EXPECT_EQ(out, "in");
}

struct NumCase {
    const char* text;
    bool ok;
    // Ignored when ok is false; the output must then keep its preset.
    double value;
};

class NumberRead : public ::testing::TestWithParam<NumCase> {};

TEST_P(NumberRead, Converts) {
    const NumCase& c = GetParam();
    double out = 4242.0;
    EXPECT_EQ(json_get_number(c.text, "k", out), c.ok) << c.text;
    if (c.ok)
        EXPECT_DOUBLE_EQ(out, c.value) << c.text;
    else
        EXPECT_EQ(out, 4242.0) << c.text;
}

// Conversion takes the longest numeric prefix, so 12abc reads as 12 and 0x as 0, while 0x1A is
// hexadecimal 26. Quoted digits are refused, and so is 1e400, which overflows a double.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberRead,
    ::testing::Values(NumCase{R"("k": 12.5e1)", true, 125.0}, NumCase{R"("k": " 12 ")", false, 0},
                      NumCase{R"("k": "9601")", false, 0}, NumCase{R"("k": 12abc)", true, 12.0},
                      NumCase{R"("k": -3.25,)", true, -3.25}, NumCase{R"("k": +7})", true, 7.0},
                      NumCase{R"("k": .5)", true, 0.5}, NumCase{R"("k": 0x1A)", true, 26.0},
                      NumCase{R"("k": 0x)", true, 0.0}, NumCase{R"("k": 1e400)", false, 0},
                      NumCase{R"("k": -1e400)", false, 0}, NumCase{R"("k": +-1)", false, 0},
                      NumCase{R"("k": abc)", false, 0}, NumCase{R"("k": -)", false, 0},
                      NumCase{R"("k":,)", false, 0}, NumCase{R"("x": 1)", false, 0}),
    [](const auto& i) { return test_support::case_name(i.index, i.param.text); });

TEST(JsonNumber, NegativeZeroAndSpecialForms) {
    double out = 1.0;
    ASSERT_TRUE(json_get_number(R"("k": -0)", "k", out));
    EXPECT_EQ(out, 0.0);
    // Negative zero compares equal to 0.0, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(out));
    // A written infinity is accepted, unlike an overflowing number such as 1e400.
    ASSERT_TRUE(json_get_number(R"("k": inf)", "k", out));
    EXPECT_TRUE(std::isinf(out));
    ASSERT_TRUE(json_get_number(R"("k": -Infinity)", "k", out));
    EXPECT_TRUE(std::isinf(out) && out < 0);
    ASSERT_TRUE(json_get_number(R"("k": nan)", "k", out));
    EXPECT_TRUE(std::isnan(out));
}

TEST(JsonNumber, PointIsTheSeparatorWhateverTheLocale) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string behind the returned pointer.
    const std::string saved = old ? old : "C";
    // A locale with a decimal comma, where one is installed.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale";
    double out = 0.0;
    const bool ok = json_get_number(R"("k": 1.5)", "k", out);
    // The locale is process-wide, so it is put back before the checks and does not reach later
    // tests.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_TRUE(ok);
    // A conversion that followed the comma locale would stop at the point and give 1.
    EXPECT_EQ(out, 1.5);
}

struct BoolCase {
    const char* text;
    bool found;
    bool value;
};

class BoolRead : public ::testing::TestWithParam<BoolCase> {};

TEST_P(BoolRead, Reads) {
    const BoolCase& c = GetParam();
    // Both presets are tried, since an output left alone and one set to false look the same when
    // it starts as false.
    for (bool initial : {false, true}) {
        bool out = initial;
        EXPECT_EQ(json_get_bool(c.text, "k", out), c.found) << c.text;
        EXPECT_EQ(out, c.found ? c.value : initial) << c.text;
    }
}

// The words must match exactly and in lower case; otherwise a number counts as true when it is not
// zero, as -0.5 does.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoolRead,
    ::testing::Values(BoolCase{R"("k": true)", true, true}, BoolCase{R"("k":false})", true, false},
                      BoolCase{R"("k": 0)", true, false}, BoolCase{R"("k": 2)", true, true},
                      BoolCase{R"("k": -0.5)", true, true},
                      BoolCase{R"("k": "false")", false, false},
                      BoolCase{R"("k": True)", false, false},
                      BoolCase{R"("k": truex)", false, false}, BoolCase{R"("k":)", false, false}),
    [](const auto& i) { return test_support::case_name(i.index, i.param.text); });

TEST(JsonBool, SectionFormFallsBackToNumberInTheSameSection) {
    bool out = true;
    EXPECT_TRUE(json_get_bool(R"({"k":1,"g":{"k":0}})", "g", "k", out));
    EXPECT_FALSE(out);
    out = false;
    // The k outside section g must not stand in for the one missing inside it.
    EXPECT_FALSE(json_get_bool(R"({"k":1,"g":{"j":0}})", "g", "k", out));
    EXPECT_FALSE(out);
}

using Points = std::vector<std::pair<double, double>>;

struct PointCase {
    const char* text;
    int count;
    Points points;
};

class PointRead : public ::testing::TestWithParam<PointCase> {};

TEST_P(PointRead, AppendsGoodPairs) {
    const PointCase& c = GetParam();
    Points out = {{99, 99}};
    EXPECT_EQ(json_get_point_array(c.text, "p", out), c.count) << c.text;
    Points expected = {{99, 99}};
    expected.insert(expected.end(), c.points.begin(), c.points.end());
    EXPECT_EQ(out, expected) << c.text;
}

// A bad pair is dropped and reading goes on, so [x,3] costs one point of three. Extra numbers in a
// pair are ignored, and a pair without its closing bracket is not counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, PointRead,
    ::testing::Values(PointCase{R"("p": [[-650,0],[-650,670],[650,670],[650,0]])",
                                4,
                                {{-650, 0}, {-650, 670}, {650, 670}, {650, 0}}},
                      PointCase{R"("p": [[1,2],[x,3],[4,5]])", 2, {{1, 2}, {4, 5}}},
                      PointCase{R"("p": [[1, 2, 3], [ 4 ,5 ]])", 2, {{1, 2}, {4, 5}}},
                      PointCase{R"("p": [[1],[2,],[3,4]])", 1, {{3, 4}}},
                      PointCase{R"("p": [1,2,3])", 0, {}}, PointCase{R"("p": "[[1,2]]")", 0, {}},
                      PointCase{R"("p": 5)", 0, {}}, PointCase{R"("q": [[1,2]])", 0, {}},
                      PointCase{R"("p": [[1,2],[3,4)", 1, {{1, 2}}}),
    [](const auto& i) { return test_support::case_name(i.index, i.param.text); });

TEST(JsonPoints, SectionForm) {
    Points out;
    EXPECT_EQ(json_get_point_array(R"({"p":[[9,9]],"f":{"p":[[1,2],[3,4]]}})", "f", "p", out), 2);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(out, (Points{{1, 2}, {3, 4}}));
}

}  // namespace
