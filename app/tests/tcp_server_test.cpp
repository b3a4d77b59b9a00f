/*
 * Tests the command server from its smallest part upwards: cutting a byte stream into messages
 * that end in '>', classifying and parsing them, building replies, dispatching, and whole TCP and
 * HTTP exchanges over loopback. Tables hold the exact replies expected, and a small JSON checker
 * and UTF-8 decoder written here judge them independently of the server's code. The connection
 * tests run the server's handler in its own thread and talk to it through a real socket. Tests
 * that send scan or calibration commands first set the driver to null, so a command that passes
 * the earlier checks fails with a fixed reply instead of scanning.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "platform/net.h"
#include "tcp_server.h"

namespace {

// ---- A strict little JSON checker for reply texts -------------------------------------------

struct JsonCheck {
    // Held by reference, so the text has to outlive the checker. All methods share the cursor i:
    // each one consumes what it accepts and returns false at the first mismatch without moving the
    // cursor back, so one false ends the whole check.
    const std::string& s;
    size_t i = 0;
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // Expects the cursor on the opening quote and leaves it just behind the closing one. With a
    // null out the string is only checked; otherwise its decoded bytes are appended.
    bool string_lit(std::string* out) {
        if (i >= s.size() || s[i] != '"') return false;
        ++i;
        while (i < s.size() && s[i] != '"') {
            unsigned char c = static_cast<unsigned char>(s[i]);
            // JSON forbids raw bytes below 0x20 inside a string, so a tab or line feed that a
            // reply failed to escape is caught here.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i >= s.size()) return false;
                char e = s[i];
                static const std::string simple = "\"\\/bfnrt";
                if (e == 'u') {
                    // The cursor is on the u, so i + 4 is the position of the last hex digit and
                    // must lie inside the text.
                    if (i + 4 >= s.size()) return false;
                    int v = std::stoi(s.substr(i + 1, 4), nullptr, 16);
                    if (out) *out += static_cast<char>(v);
                    i += 4;
                } else if (simple.find(e) != std::string::npos) {
                    // Both strings are in the same order, so the position of the escape letter
                    // picks its meaning: n is at index 5 of simple, and index 5 here is the line
                    // feed.
                    const char* map = "\"\\/\b\f\n\r\t";
                    if (out) *out += map[simple.find(e)];
                } else {
                    return false;
                }
                ++i;
                continue;
            }
            if (out) *out += s[i];
            ++i;
        }
        if (i >= s.size()) return false;
        ++i;
        return true;
    }
    // Takes an optional minus, digits and dots, the plain decimal form of the numbers in the
    // replies. Consuming nothing is a failure, which is how a missing value such as {"a":} is
    // rejected.
    bool number() {
        size_t b = i;
        if (i < s.size() && s[i] == '-') ++i;
        while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
        return i > b;
    }
    // Strings, objects and numbers are the kinds of value accepted. Anything else, such as an
    // array or null, ends up in number(), which consumes nothing and returns false.
    bool value() {
        ws();
        if (i >= s.size()) return false;
        if (s[i] == '"') return string_lit(nullptr);
        if (s[i] == '{') return object();
        return number();
    }
    bool object() {
        if (s[i] != '{') return false;
        ++i;
        ws();
        if (i < s.size() && s[i] == '}') return ++i, true;
        // Each round takes a key, a colon and a value, then either the closing brace or a comma.
        // After a comma the next round insists on a key, so a trailing comma is an error.
        for (;;) {
            ws();
            if (!string_lit(nullptr)) return false;
            ws();
            if (i >= s.size() || s[i++] != ':') return false;
            if (!value()) return false;
            ws();
            if (i >= s.size()) return false;
            if (s[i] == '}') return ++i, true;
            if (s[i++] != ',') return false;
        }
    }
};

// The cursor has to reach the end of the text, so anything behind the object, such as a left-over
// '>', makes the reply invalid. An empty text fails in object(), where s[0] is the terminating NUL
// and not a brace.
bool valid_json_object(const std::string& s) {
    JsonCheck c{s};
    c.ws();
    if (!c.object()) return false;
    c.ws();
    return c.i == s.size();
}

// The value of a string field as a JSON reader would decode it.
std::string decoded_field(const std::string& json, const std::string& key) {
    // The search text includes the value's opening quote, so only string fields are found. The
    // checker must start on that quote: for task_id it is 7 + 3 = 10 characters behind p, the 3
    // being two quotes and a colon.
    size_t p = json.find("\"" + key + "\":\"");
    if (p == std::string::npos) return "<absent>";
    JsonCheck c{json, p + key.size() + 3};
    std::string out;
    if (!c.string_lit(&out)) return "<bad>";
    return out;
}

// ---- Framing ---------------------------------------------------------------------------------

TEST(CommandFramer, SplitsAtEveryTerminator) {
    // The last member is the number of bytes left over after the final terminator: "y>z>tail"
    // leaves the 4 bytes of "tail".
    struct Case {
        std::vector<std::string> segments;
        std::vector<std::string> messages;
        size_t pending;
    };
    const Case cases[] = {
        {{"{\"a\":1}>{\"b\":2}>"}, {"{\"a\":1}", "{\"b\":2}"}, 0},
        {{"{\"function\":\"co", "unt\"}>"}, {"{\"function\":\"count\"}"}, 0},
        {{">>"}, {"", ""}, 0},
        {{"a>b"}, {"a"}, 1},
        {{"a", "b", "c"}, {}, 3},
        {{"x>", "", "y>z>tail"}, {"x", "y", "z"}, 4},
        // A '>' inside a string value ends the message there.
        {{"{\"task_id\":\"a>b\"}>"}, {"{\"task_id\":\"a", "b\"}"}, 0},
    };
    // Every case gets a new framer, since unfinished bytes carry over from one feed to the next.
    for (const auto& c : cases) {
        CommandFramer f;
        std::vector<std::string> got;
        for (const auto& seg : c.segments)
            f.feed(seg.data(), seg.size(), [&](const std::string& m) { got.push_back(m); });
        EXPECT_EQ(got, c.messages) << c.segments[0];
        EXPECT_EQ(f.pending(), c.pending) << c.segments[0];
    }
}

TEST(CommandFramer, ByteByByteGivesTheSameMessages) {
    const std::string stream =
        " {\"function\":\"count\",\"scan\":\"stop\"} >\n{\"function\":\"config\"}>";
    // Feeding one byte at a time is the extreme cut of a stream, and the messages must not depend
    // on the cut. Blanks and line feeds around a message are kept as sent; the dispatch tests show
    // them being ignored later.
    CommandFramer f;
    std::vector<std::string> got;
    for (char ch : stream) f.feed(&ch, 1, [&](const std::string& m) { got.push_back(m); });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], " {\"function\":\"count\",\"scan\":\"stop\"} ");
    EXPECT_EQ(got[1], "\n{\"function\":\"config\"}");
}

// The storage a framer holds follows its pending bytes to within one block, every growth is
// asked for before it is taken, a refused growth appends nothing, and a finished message gives
// the storage back.
TEST(CommandFramer, StorageFollowsThePendingBytesAndIsAskedForFirst) {
    const size_t limit = 10 * FRAMER_BLOCK_BYTES;
    CommandFramer f;
    std::vector<size_t> asked;
    // The framer passes the total it wants to hold, not the increase. Answering false refuses the
    // growth, and feed then returns false.
    f.set_reserve_check([&](size_t b) {
        asked.push_back(b);
        return b <= limit;
    });
    const std::string chunk(4095, 'x');
    size_t fed = 0;
    std::vector<std::string> got;
    const auto keep = [&](const std::string& m) { got.push_back(m); };
    // The loop runs until the first refused feed, so fed counts only the bytes that were accepted.
    while (f.feed(chunk.data(), chunk.size(), keep)) {
        fed += chunk.size();
        ASSERT_EQ(f.pending(), fed);
        ASSERT_GE(f.reserved(), f.pending());
        // Together with the line above this pins the storage to the pending bytes rounded up to
        // whole blocks; doubling the storage on growth would break it.
        ASSERT_LT(f.reserved(), f.pending() + FRAMER_BLOCK_BYTES);
        ASSERT_FALSE(asked.empty());
        ASSERT_EQ(asked.back(), f.reserved());  // asked with exactly what it then holds
        ASSERT_LE(fed, limit);
    }
    // Refused: the next chunk would have needed an eleventh block; nothing was added.
    EXPECT_EQ(f.pending(), fed);
    EXPECT_GT(fed + chunk.size(), limit);
    // The refused request is recorded as well: it was for eleven blocks where the limit is ten.
    EXPECT_EQ(asked.back(), limit + FRAMER_BLOCK_BYTES);
    EXPECT_TRUE(got.empty());
    // A '>' ends the long message: it arrives whole and the storage shrinks to one block.
    ASSERT_TRUE(f.feed(">ab", 3, keep));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string(fed, 'x'));
    EXPECT_EQ(f.rest(), "ab");
    EXPECT_EQ(f.reserved(), FRAMER_BLOCK_BYTES);
    // Giving storage back goes through the same check, so whoever keeps a total through it also
    // learns of the smaller size.
    EXPECT_EQ(asked.back(), FRAMER_BLOCK_BYTES);
}

// Messages that straddle block boundaries come out exactly as sent.
TEST(CommandFramer, MessagesAcrossBlockBoundaries) {
    std::string stream;
    std::vector<std::string> want;
    // The lengths put a message one byte short of a block, an empty one, a one-byte one and one
    // that spans more than two blocks directly behind each other.
    for (size_t len :
         {FRAMER_BLOCK_BYTES - 1, size_t{0}, size_t{1}, 2 * FRAMER_BLOCK_BYTES + 7, size_t{300}}) {
        std::string m;
        // Each letter depends on its position and on the message length, so a lost, repeated or
        // misplaced byte shows in the comparison. Only letters occur, so no message contains a
        // terminator by accident.
        for (size_t i = 0; i < len; ++i) m += static_cast<char>('a' + (i * 7 + len) % 26);
        want.push_back(m);
        stream += m + ">";
    }
    stream += "tail";
    // The pieces range from single bytes to the whole stream at once; the result has to be the
    // same for each.
    for (size_t piece : {size_t{1}, size_t{4095}, size_t{70000}, stream.size()}) {
        CommandFramer f;
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size(); at += piece) {
            const size_t n = std::min(piece, stream.size() - at);
            ASSERT_TRUE(
                f.feed(stream.data() + at, n, [&](const std::string& m) { got.push_back(m); }));
        }
        EXPECT_EQ(got, want) << piece;
        EXPECT_EQ(f.rest(), "tail") << piece;
    }
}

// ---- Dispatch rules --------------------------------------------------------------------------

TEST(ClassifyCommand, Table) {
    struct Case {
        const char* msg;
        CommandKind kind;
    };
    // Names are compared with their exact case, apart from the two accepted spellings
    // ConfigureSpeed and configurespeed. The functions count and check mean something only
    // together with a scan of "start" or "stop".
    const Case cases[] = {
        {"", CommandKind::none},
        {"   ", CommandKind::none},
        {"{}", CommandKind::none},
        {R"({"scan":"start"})", CommandKind::none},
        {R"({"function":"config"})", CommandKind::config},
        {R"({"function":"ConfigureSpeed","scanTime":3})", CommandKind::configure_speed},
        {R"({"function":"configurespeed"})", CommandKind::configure_speed},
        {R"({"function":"CONFIGURESPEED"})", CommandKind::none},
        {R"({"function":"Configurespeed"})", CommandKind::none},
        {R"({"function":"count","scan":"start"})", CommandKind::scan_start},
        {R"({"function":"check","scan":"start"})", CommandKind::scan_start},
        {R"({"function":"count","scan":"stop"})", CommandKind::scan_stop},
        {R"({"function":"check","scan":"stop"})", CommandKind::scan_stop},
        {R"({"function":"Count","scan":"stop"})", CommandKind::none},
        {R"({"function":"count"})", CommandKind::none},
        {R"({"function":"count","scan":"pause"})", CommandKind::none},
        {R"({"function":"count","scan":"STOP"})", CommandKind::none},
        {R"({"function":"dance","scan":"start"})", CommandKind::none},
        {R"({"function":7})", CommandKind::none},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_command(c.msg), c.kind) << c.msg;
}

TEST(ParseStartRequest, FieldsAndBoxCount) {
    struct Case {
        const char* msg;
        int per_layer;
        double scan_time;
    };
    // Fractions are cut towards zero, so 3.9 gives 3 and -2.7 gives -2. The field maxPerLayer wins
    // over max, but only if it is a number; a quoted "6" is passed over and max is read.
    const Case cases[] = {
        {R"({"maxPerLayer":3.9})", 3, 0},
        {R"({"max":4})", 4, 0},
        {R"({"maxPerLayer":6,"max":4})", 6, 0},
        {R"({"maxPerLayer":"6","max":4})", 4, 0},  // not a number: `max` is read
        {R"({"scanTime":2.5})", 0, 2.5},
        {R"({"maxPerLayer":-2.7})", -2, 0},
        {R"({"maxPerLayer":1e30})", INT_MAX, 0},  // saturates instead of overflowing
    };
    for (const auto& c : cases) {
        StartRequest r = parse_start_request(c.msg);
        EXPECT_EQ(r.box.maxPerLayer, c.per_layer) << c.msg;
        EXPECT_EQ(r.scan_time, c.scan_time) << c.msg;
    }
    StartRequest r = parse_start_request(
        R"({"function":"count","scan":"start","task_id":"A17","l":400,"w":300.5,"h":250})");
    EXPECT_EQ(r.function, "count");
    EXPECT_EQ(r.task_id, "A17");
    // The task id is stored twice, in the request and in its box, and the two must agree.
    EXPECT_EQ(r.box.task_id, "A17");
    EXPECT_EQ(r.box.l, 400);
    EXPECT_EQ(r.box.w, 300.5);
    EXPECT_EQ(r.box.h, 250);
}

// Converting a double that does not fit into an integer type is undefined in C++, so these helpers
// have to pick a result themselves: the nearest limit, or 0 for NaN.
TEST(Truncation, SaturatesAndTreatsNanAsZero) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(trunc_to_ll(2.9), 2);
    EXPECT_EQ(trunc_to_ll(-2.9), -2);
    EXPECT_EQ(trunc_to_ll(inf), LLONG_MAX);
    EXPECT_EQ(trunc_to_ll(-inf), LLONG_MIN);
    EXPECT_EQ(trunc_to_ll(std::nan("")), 0);
    // Seconds become whole milliseconds: 0.0004 s is 0.4 ms and is cut to 0, and 1e12 s would be
    // 1e15 ms, which is held at INT32_MAX.
    EXPECT_EQ(scan_time_ms(0.0004), 0);
    EXPECT_EQ(scan_time_ms(2.9), 2900);
    EXPECT_EQ(scan_time_ms(1e12), INT32_MAX);
}

TEST(CalibrationSeconds, DefaultsAndCap) {
    struct Case {
        double scan_time;
        int collect;
        double want;
    };
    // A positive scan time wins. Zero, a negative value or NaN falls back to the configured
    // collection time, and if that is not positive either, to 5 seconds. The cap applies last, to
    // infinity as well.
    const Case cases[] = {
        {0, 6, 6},
        {2.9, 6, 2.9},
        {-1, 6, 6},
        {0, 0, 5},
        {0, -3, 5},
        {std::nan(""), 4, 4},
        {1e9, 6, MAX_CALIBRATION_S},
        {std::numeric_limits<double>::infinity(), 6, MAX_CALIBRATION_S},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calibration_seconds(c.scan_time, c.collect), c.want) << c.scan_time;
}

// ---- Reply texts -----------------------------------------------------------------------------

TEST(ReplyTexts, ExactForOrdinaryValues) {
    DetectResult both;
    both.valid = true;
    both.start_fill_pct = 35.274;
    both.start_y_max = 812.44;
    both.start_y_med = 790.0;
    both.end_fill_pct = 12.5;
    both.end_y_max = 805.06;
    both.end_y_med = 801.3;
    DetectResult start_only = both;
    // A negative fill percentage marks a side that was not measured and drops its section from the
    // reply. The value 0 used for empty_end below is a real result and keeps the section.
    start_only.end_fill_pct = -1;
    DetectResult invalid = both;
    invalid.valid = false;
    DetectResult empty_end = both;
    empty_end.end_fill_pct = 0;
    empty_end.end_y_max = 0;
    empty_end.end_y_med = 0;

    struct Case {
        std::string got, want;
    };
    // The texts are compared byte for byte, including field order and decimals. Percentages have
    // two decimals and heights one, so 35.274 becomes 35.27, 812.44 becomes 812.4 and 805.06
    // becomes 805.1. A scan time is echoed only when positive and is cut to whole seconds: 8.7
    // gives 8 and 0.0004 gives 0, while 0 and -3 leave the field out. The duration 2.9 likewise
    // becomes 2.
    const Case cases[] = {
        {reply_scan_start("count", "A17", 8.7),
         R"({"code":200,"message":"scan start","function":"count","task_id":"A17","scanTime":8})"},
        {reply_scan_start("check", "", 0),
         R"({"code":200,"message":"scan start","function":"check"})"},
        {reply_scan_start("count", "A17", -3),
         R"({"code":200,"message":"scan start","function":"count","task_id":"A17"})"},
        {reply_scan_start("count", "", 0.0004),
         R"({"code":200,"message":"scan start","function":"count","scanTime":0})"},
        {reply_scan_start_failed(), R"({"code":400,"message":"scan start failed"})"},
        {reply_scan_not_running("count"), R"({"code":200,"message":"scan not running","count":0})"},
        {reply_scan_not_running("check"), R"({"code":200,"message":"scan not running"})"},
        {reply_scan_not_running(""), R"({"code":200,"message":"scan not running"})"},
        {reply_count_done(24, "A17"),
         R"({"code":200,"message":"count done","count":24,"task_id":"A17"})"},
        {reply_count_done(0, ""), R"({"code":200,"message":"count done","count":0})"},
        {reply_detect_done(both, ""),
         R"({"code":200,"message":"detect done","start":{"fill_pct":35.27,"y_max":812.4,"y_median":790.0},"end":{"fill_pct":12.50,"y_max":805.1,"y_median":801.3}})"},
        {reply_detect_done(start_only, "A17"),
         R"({"code":200,"message":"detect done","start":{"fill_pct":35.27,"y_max":812.4,"y_median":790.0},"task_id":"A17"})"},
        {reply_detect_done(invalid, "A17"),
         R"({"code":200,"message":"detect done","task_id":"A17"})"},
        {reply_detect_done(empty_end, ""),
         R"({"code":200,"message":"detect done","start":{"fill_pct":35.27,"y_max":812.4,"y_median":790.0},"end":{"fill_pct":0.00,"y_max":0.0,"y_median":0.0}})"},
        {reply_config_reloaded(), R"({"code":200,"message":"config reloaded"})"},
        {reply_config_reload_failed(), R"({"code":400,"message":"config reload failed"})"},
        {reply_configure_speed_done(312, 6.0),
         R"({"code":200,"message":"configure speed done","rows":312,"duration":6,"file":"config/speed.txt"})"},
        {reply_configure_speed_done(140, 2.9),
         R"({"code":200,"message":"configure speed done","rows":140,"duration":2,"file":"config/speed.txt"})"},
        {reply_configure_speed_failed(), R"({"code":400,"message":"configure speed failed"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
        EXPECT_TRUE(valid_json_object(c.got)) << c.got;
    }
}

TEST(ReplyTexts, ClientStringsStayValidJson) {
    // One id ends in a backslash, which would swallow the closing quote if it were not escaped.
    // The id with a NUL needs its explicit length to reach all five bytes.
    const std::string ids[] = {
        "ends\\",   "quo\"te", "tab\there", "line\nfeed", std::string("nul\0x", 5),
        "\x01\x1f", "a/b",     "箱子-7",    "\x7f",
    };
    for (const auto& id : ids) {
        for (const std::string& r : {reply_scan_start("count", id, 3), reply_count_done(5, id),
                                     reply_detect_done(DetectResult{}, id)}) {
            EXPECT_TRUE(valid_json_object(r)) << r;
            // Being valid JSON is not enough: the client must also get back exactly the id it sent
            // once it decodes the reply.
            EXPECT_EQ(decoded_field(r, "task_id"), id) << r;
        }
    }
    EXPECT_EQ(json_escape("a/b\\\"箱\x01"), "a/b\\\\\\\"箱\\u0001");
    EXPECT_EQ(json_escape("\b\f\n\r\t"), "\\b\\f\\n\\r\\t");
    EXPECT_EQ(json_escape("a\x7f"), "a\x7f");  // replies keep DEL; the task records escape it
}

// Independent of the server's own check: decodes every sequence and rejects overlong forms,
// surrogates and values above U+10FFFF.
bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned c = static_cast<unsigned char>(s[i]);
        // The lead byte tells how many bytes follow: 110xxxxx has one, 1110xxxx two, 11110xxx
        // three. A continuation byte or any other pattern in this place gives -1 and is rejected.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // The last byte of the sequence, at i + extra, must lie inside the string. The added 1
        // keeps a plain ASCII byte from ever failing this test.
        if (extra < 0 || i + static_cast<size_t>(extra) >= s.size() + (extra == 0 ? 1 : 0))
            return false;
        // The mask keeps the payload bits of the lead byte: 5, 4 or 3 of them for 1, 2 or 3
        // following bytes. For E7 AE B1 that is 7, then 0x1EE, then 0x7BB1 as each continuation
        // byte adds six bits.
        unsigned cp = extra == 0 ? c : c & (0x3Fu >> extra);
        for (int k = 1; k <= extra; ++k) {
            unsigned b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((b >> 6) != 2) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Smallest code point that needs each length. A smaller value was written in more bytes
        // than necessary: C0 AF decodes to 0x2F, which is below 0x80 and therefore overlong.
        static const unsigned MIN_CP[] = {0, 0x80, 0x800, 0x10000};
        if (cp < MIN_CP[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

TEST(ReplyTexts, InvalidUtf8InATaskIdBecomesReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string id, echoed;
    };
    // Every byte that cannot be part of a valid sequence is replaced singly. The last case shows
    // that a good character in front of a cut-off one is kept.
    const Case cases[] = {
        {"箱子-7", "箱子-7"},                      // valid: unchanged
        {"\xF0\x9F\x93\xA6", "\xF0\x9F\x93\xA6"},  // 4-byte sequence: unchanged
        {"a\xFF"
         "b",
         "a" + R + "b"},                      // never a UTF-8 byte
        {"\x80", R},                          // lone continuation byte
        {"x\xE7\xAE", "x" + R + R},           // cut-off sequence
        {"\xC0\xAF", R + R},                  // overlong '/'
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE7\xAE\xB1\xE7", "箱" + R},       // valid, then cut off at the end
    };
    for (const auto& c : cases) {
        for (const std::string& r : {reply_scan_start("count", c.id, 3), reply_count_done(5, c.id),
                                     reply_detect_done(DetectResult{}, c.id)}) {
            EXPECT_TRUE(valid_utf8(r)) << r;
            EXPECT_TRUE(valid_json_object(r)) << r;
            EXPECT_EQ(decoded_field(r, "task_id"), c.echoed) << r;
        }
    }
}

TEST(Dispatch, TaskIdAboveTheLimitIsRefusedWithCode400) {
    set_server_driver(nullptr);
    // The limit is taken from the constant, so the expected text follows if it changes.
    const std::string refused = "{\"code\":400,\"message\":\"task_id too long (max " +
                                std::to_string(MAX_TASK_ID_BYTES) + " bytes)\"}";
    struct Case {
        size_t len;
        std::string reply;
    };
    // At the limit the start goes ahead (and fails here only for want of a lidar).
    const Case cases[] = {{MAX_TASK_ID_BYTES, R"({"code":400,"message":"scan start failed"})"},
                          {MAX_TASK_ID_BYTES + 1, refused},
                          {size_t{1} << 20, refused}};
    for (const auto& c : cases) {
        for (const char* fn : {"count", "check"}) {
            std::string reply;
            // The message is otherwise a complete start with a countable box, so the length of the
            // id alone decides between the two replies. dispatch returns true in both cases,
            // because a refused command has still been handled and answered.
            EXPECT_TRUE(dispatch(std::string(R"({"function":")") + fn +
                                     R"(","scan":"start","task_id":")" + std::string(c.len, 'k') +
                                     R"(","l":1,"w":1,"h":1,"max":1})",
                                 NO_CONN, &reply));
            EXPECT_EQ(reply, c.reply) << fn << " " << c.len;
            EXPECT_TRUE(valid_json_object(reply)) << reply;
        }
    }
}

TEST(TcpFrame, ExactlyOneTerminator) {
    // An empty text stays empty, so a command without a reply sends no frame. A terminator that is
    // already there is not doubled.
    EXPECT_EQ(tcp_frame(""), "");
    EXPECT_EQ(tcp_frame("{}"), "{}>");
    EXPECT_EQ(tcp_frame("{}>"), "{}>");
    // A '>' inside the text (a stored reply, an id that came over HTTP) never ends the frame.
    EXPECT_EQ(tcp_frame(R"({"task_id":"a>b"})"), R"x({"task_id":"a\u003eb"}>)x");
    EXPECT_EQ(tcp_frame(R"x({"x":">>"}>)x"), R"x({"x":"\u003e\u003e"}>)x");
    EXPECT_EQ(tcp_frame(">"), ">");
}

// ---- Dispatch without a lidar ----------------------------------------------------------------

TEST(Dispatch, RoutesAndRepliesIntoTheSlot) {
    set_server_driver(nullptr);
    struct Case {
        const char* msg;
        bool taken;
        const char* reply;
    };
    // The middle member is what dispatch returns: false means the message is no command, and the
    // reply then stays empty. White space around a command does not matter. A stop without a
    // running scan is no error, and only count adds a count of 0.
    const Case cases[] = {
        {"", false, ""},
        {"  \r\n ", false, ""},
        {R"({"function":"dance"})", false, ""},
        {R"({"function":"count","scan":"pause"})", false, ""},
        {R"(  {"function":"count","scan":"stop"}  )", true,
         R"({"code":200,"message":"scan not running","count":0})"},
        {R"({"function":"check","scan":"stop","task_id":"X"})", true,
         R"({"code":200,"message":"scan not running"})"},
        // No lidar: a start fails and a calibration fails, both with their replies.
        {R"({"function":"count","scan":"start","task_id":"A","l":1,"w":1,"h":1,"max":1})", true,
         R"({"code":400,"message":"scan start failed"})"},
        {R"({"function":"ConfigureSpeed","scanTime":1})", true,
         R"({"code":400,"message":"configure speed failed"})"},
    };
    for (const auto& c : cases) {
        std::string reply;
        EXPECT_EQ(dispatch(c.msg, NO_CONN, &reply), c.taken) << c.msg;
        EXPECT_EQ(reply, c.reply) << c.msg;
    }
}

// These tests read and write config/config by a relative path, so the fixture gives each one a
// working directory of its own.
class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        // The clock value keeps the directories of several tests and runs apart, since the random
        // seed is often the same.
        dir_ = std::filesystem::temp_directory_path() /
               ("srv_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(dir_ / "config");
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        // The process has to leave the directory first; Windows does not remove the current
        // directory of a running process.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path old_, dir_;
};

TEST_F(InTempDir, ConfigReloadSucceedsAndFailsWithoutLosingTheConfiguration) {
    {
        std::ofstream f("config/config");
        // The comment line between the two sections is deliberate: the configuration reader has to
        // accept it, although JSON itself has no comments.
        f << "{\"radar\":{\"ip\":\"127.0.0.1\",\"port\":2368},\n"
             "// comment line\n"
             "\"scan\":{\"collect_duration_s\":7,\"z_speed\":12.5}}\n";
    }
    std::string reply;
    EXPECT_TRUE(dispatch(R"({"function":"config"})", NO_CONN, &reply));
    EXPECT_EQ(reply, R"({"code":200,"message":"config reloaded"})");
    EXPECT_EQ(config_snapshot()->scan.collect_duration_s, 7);
    EXPECT_EQ(config_snapshot()->scan.z_speed, 12.5);

    // With the file gone the reload has to fail, and the snapshot must go on showing the value 7
    // from the successful load.
    std::filesystem::remove("config/config");
    EXPECT_TRUE(dispatch(R"({"function":"config"})", NO_CONN, &reply));
    EXPECT_EQ(reply, R"({"code":400,"message":"config reload failed"})");
    EXPECT_EQ(config_snapshot()->scan.collect_duration_s, 7);  // still the last good one
}

// ---- A TCP connection over loopback ----------------------------------------------------------

struct Served {
    platform::Socket client;
    platform::socket_t server_side = platform::INVALID_SOCK;  // owned by the server thread
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::thread server;
    // The order matters: closing the client makes handle_client see the end of the connection and
    // return. Joining first would wait for a thread that is itself waiting for the client.
    ~Served() {
        client.reset();
        if (server.joinable()) server.join();
    }
};

// `before_connect` sets options of the client socket that must be in force from the handshake on
// (a receive buffer sizes the window the client offers).
void serve(Served& sv, const std::function<void(platform::socket_t)>& before_serving = {},
           const std::function<void(platform::socket_t)>& before_connect = {}) {
    // Port 0 lets the system choose a free port, which local_endpoint then reads back. The
    // function returns void and fills sv because gtest's ASSERT macros need a void function.
    platform::Socket ls(platform::tcp_socket());
    ASSERT_TRUE(platform::bind_socket(ls.get(), {platform::LOOPBACK_IP, 0}));
    ASSERT_TRUE(platform::listen_socket(ls.get(), 1));
    platform::Endpoint ep;
    ASSERT_TRUE(platform::local_endpoint(ls.get(), ep));
    sv.client = platform::Socket(platform::tcp_socket());
    if (before_connect) before_connect(sv.client.get());
    // Connecting and accepting can happen in the same thread, since the system completes the
    // handshake for a socket that is already listening.
    ASSERT_TRUE(platform::connect_start(sv.client.get(), {platform::LOOPBACK_IP, ep.port}));
    platform::socket_t s = platform::accept_socket(ls.get(), nullptr);
    ASSERT_NE(s, platform::INVALID_SOCK);
    // Without a time-out a reply that never comes would block the test for good.
    platform::set_recv_timeout(sv.client.get(), 20000);
    sv.server_side = s;
    // Runs before the thread starts, so the socket options are in force before handle_client sends
    // anything.
    if (before_serving) before_serving(s);
    // The thread takes its own copy of the socket value and of the shared flag, and sets the flag
    // once handle_client has returned.
    sv.server = std::thread([s, ended = sv.ended] {
        handle_client(s);
        *ended = true;
    });
}

void send_str(const Served& sv, const std::string& s) {
    ASSERT_TRUE(platform::send_all(sv.client.get(), s.data(), s.size()));
}

// Reads until `n` terminators have arrived (or the connection ends).
std::string read_replies(const Served& sv, int n) {
    std::string got;
    char buf[1024];
    // Counting '>' is enough to count replies, because tcp_frame escapes any that occur inside
    // one. The result may hold more than n replies if several arrive together, and fewer if the
    // peer closes or the time-out strikes.
    while (std::count(got.begin(), got.end(), '>') < n) {
        long k = platform::recv_bytes(sv.client.get(), buf, sizeof buf);
        if (k <= 0) break;
        got.append(buf, static_cast<size_t>(k));
    }
    return got;
}

TEST(TcpConnection, OneReplyPerCommandInOrder) {
    set_server_driver(nullptr);
    Served sv;
    serve(sv);
    const std::string stop_count = R"({"function":"count","scan":"stop"})";
    const std::string stop_check = R"({"function":"check","scan":"stop"})";
    // Two in one segment; one split over two segments; ignored messages in between.
    send_str(sv, stop_count + ">" + stop_check + ">");
    // Two empty messages, an unknown function and a wrongly cased name: none of them may produce a
    // reply, or the three expected below would no longer line up.
    send_str(sv, ">>{\"function\":\"dance\"}>{\"function\":\"Count\",\"scan\":\"stop\"}>");
    send_str(sv, R"({"function":"count",)");
    // The pause makes it likely that the two halves reach the server in separate reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send_str(sv, R"("scan":"stop"}>)");
    EXPECT_EQ(read_replies(sv, 3), R"({"code":200,"message":"scan not running","count":0}>)"
                                   R"({"code":200,"message":"scan not running"}>)"
                                   R"({"code":200,"message":"scan not running","count":0}>)");
}

TEST(TcpConnection, ClosedAfterOneMebibyteWithoutTerminator) {
    Served sv;
    serve(sv);
    std::string chunk(64 * 1024, 'x');
    // The chunks contain no terminator and add up to at least the limit, at which point the server
    // has to give up on the message.
    for (size_t sent = 0; sent < TCP_MAX_PENDING_BYTES; sent += chunk.size()) send_str(sv, chunk);
    char buf[64];
    EXPECT_EQ(platform::recv_bytes(sv.client.get(), buf, sizeof buf), 0);  // closed by the server
    // Returning from the join shows that handle_client really ended, not just that the socket was
    // closed.
    sv.server.join();
}

TEST(TcpConnection, JustBelowTheLimitStaysOpen) {
    set_server_driver(nullptr);
    Served sv;
    serve(sv);
    // One byte below the limit is still allowed. The '>' sent next completes a message of blanks,
    // which gets no reply, and the command behind it shows that the connection still works.
    send_str(sv, std::string(TCP_MAX_PENDING_BYTES - 1, ' '));
    send_str(sv, R"(>{"function":"check","scan":"stop"}>)");
    EXPECT_EQ(read_replies(sv, 1), R"({"code":200,"message":"scan not running"}>)");
}

// ---- Count starts whose box cannot be counted ---------------------------------------------------

// One HTTP exchange with handle_http_client over loopback; the whole response.
std::string http_exchange(const std::string& body) {
    platform::Socket ls(platform::tcp_socket());
    EXPECT_TRUE(platform::bind_socket(ls.get(), {platform::LOOPBACK_IP, 0}));
    EXPECT_TRUE(platform::listen_socket(ls.get(), 1));
    platform::Endpoint ep;
    EXPECT_TRUE(platform::local_endpoint(ls.get(), ep));
    platform::Socket client(platform::tcp_socket());
    EXPECT_TRUE(platform::connect_start(client.get(), {platform::LOOPBACK_IP, ep.port}));
    platform::socket_t s = platform::accept_socket(ls.get(), nullptr);
    EXPECT_NE(s, platform::INVALID_SOCK);
    platform::set_recv_timeout(client.get(), 20000);
    // The server thread must be running before the response is read, since this function plays the
    // client and then waits for it.
    std::thread server([s] { handle_http_client(s); });
    const std::string req =
        "POST /cmd HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_TRUE(platform::send_all(client.get(), req.data(), req.size()));
    std::string got;
    char buf[2048];
    long n;
    // There is no parsing of the response length: the loop reads until the server closes the
    // connection, which is also what marks the response as complete.
    while ((n = platform::recv_bytes(client.get(), buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    server.join();
    return got;
}

TEST(InvalidBox, RefusedAtOnceOverTcpAndHttp) {
    // No lidar: a start that got past the box check would answer "scan start failed".
    set_server_driver(nullptr);
    const std::string S = R"({"function":"count","scan":"start",)";
    struct Case {
        std::string msg;
        std::string reply;
    };
    // Builds the whole refusal. For a zero length with an id it gives
    // {"code":400,"message":"invalid box: l must be above 0","function":"count","task_id":"A17"}.
    auto refused = [](const std::string& why, const std::string& id_field) {
        return R"({"code":400,"message":"invalid box: )" + why + R"(","function":"count")" +
               id_field + "}";
    };
    const std::string A17 = R"(,"task_id":"A17")";
    // Fields are judged after conversion: a count of 0.9 is cut to 0 and is below 1. The words nan
    // and inf are read as numbers and then refused as not finite, while a quoted "300" is refused
    // as not a number. If only max was sent, the message names max. The accepted box shows that
    // 0.5, 1e3 and 0x10 are all usable values.
    const std::vector<Case> cases = {
        {S + R"("task_id":"A17","w":300,"h":250,"maxPerLayer":8})", refused("l is missing", A17)},
        {S + R"("task_id":"A17","l":0,"w":300,"h":250,"maxPerLayer":8})",
         refused("l must be above 0", A17)},
        {S + R"("task_id":"A17","l":-400,"w":300,"h":250,"maxPerLayer":8})",
         refused("l must be above 0", A17)},
        {S + R"("task_id":"A17","l":400,"w":"300","h":250,"maxPerLayer":8})",
         refused("w must be a number", A17)},
        {S + R"("task_id":"A17","l":400,"w":300,"h":0,"maxPerLayer":8})",
         refused("h must be above 0", A17)},
        {S + R"("task_id":"A17","l":400,"w":300,"h":nan,"maxPerLayer":8})",
         refused("h must be a finite number", A17)},
        {S + R"("task_id":"A17","l":inf,"w":300,"h":250,"maxPerLayer":8})",
         refused("l must be a finite number", A17)},
        {S + R"("task_id":"A17","l":400,"w":300,"h":250,"maxPerLayer":0})",
         refused("maxPerLayer must be at least 1", A17)},
        {S + R"("task_id":"A17","l":400,"w":300,"h":250,"maxPerLayer":0.9})",
         refused("maxPerLayer must be at least 1", A17)},
        {S + R"("task_id":"A17","l":400,"w":300,"h":250,"maxPerLayer":-infinity})",
         refused("maxPerLayer must be a finite number", A17)},
        {S + R"("task_id":"A17","l":400,"w":300,"h":250})", refused("maxPerLayer is missing", A17)},
        {S + R"("task_id":"A17","l":400,"w":300,"h":250,"max":-3})",
         refused("max must be at least 1", A17)},
        // No task id: none echoed.
        {S + R"("l":0,"w":300,"h":250,"maxPerLayer":8})", refused("l must be above 0", "")},
        // Usable boxes, and a check (which has no box), pass on to the start.
        {S + R"("task_id":"A17","l":400,"w":300,"h":250,"maxPerLayer":8})",
         R"({"code":400,"message":"scan start failed"})"},
        {S + R"("task_id":"A17","l":0.5,"w":1e3,"h":0x10,"max":1})",
         R"({"code":400,"message":"scan start failed"})"},
        {R"({"function":"check","scan":"start","task_id":"A17"})",
         R"({"code":400,"message":"scan start failed"})"},
    };
    // All cases share one TCP connection, so a refusal must leave it usable for the next command;
    // each HTTP exchange opens a new one.
    Served sv;
    serve(sv);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        EXPECT_TRUE(valid_json_object(c.reply));
        send_str(sv, c.msg + ">");
        EXPECT_EQ(read_replies(sv, 1), c.reply + ">");
        EXPECT_EQ(http_exchange(c.msg),
                  http_response_text(200, "OK", c.reply));  // handled: status 200, 400 in the body
    }
}

TEST(TcpConnection, AcceptedConnectionKeepsDeadPeersFromLingering) {
    set_server_driver(nullptr);
    Served sv;
    serve(sv);
    // One exchange: the connection thread has set its options by the time it replies.
    send_str(sv, R"({"function":"check","scan":"stop"}>)");
    ASSERT_EQ(read_replies(sv, 1), R"({"code":200,"message":"scan not running"}>)");
    platform::KeepaliveInfo ka;
    // The server thread owns this socket. Reading its options from here works because the client
    // stays connected, so the thread has no reason to close it yet.
    ASSERT_TRUE(platform::get_keepalive(sv.server_side, ka));
    EXPECT_TRUE(ka.on);
#ifndef _WIN32
    EXPECT_EQ(ka.idle_ms, TCP_KEEPALIVE_IDLE_MS);
    EXPECT_EQ(ka.interval_ms, TCP_KEEPALIVE_INTERVAL_MS);
#endif
    // A dead peer is noticed within about a minute of silence, never after ten.
    const uint64_t found_ms = uint64_t{TCP_KEEPALIVE_IDLE_MS} +
                              uint64_t{TCP_KEEPALIVE_INTERVAL_MS} * TCP_KEEPALIVE_PROBES;
    // The sum is the silence before the first probe plus one interval for each probe, in
    // milliseconds; the bound is 90 seconds.
    EXPECT_LE(found_ms, 90000u);
}

// A peer that stops reading: once a reply cannot be sent within the send time-out the server
// closes the connection instead of appending the next reply to a cut-off one.
TEST(TcpConnection, ClosedAfterAReplyCouldNotBeSent) {
    // The replies here are 41 bytes plus the terminator, so 4000 of them come to 168000 bytes,
    // against buffers that were asked to be 4096 bytes on each side.
    set_server_driver(nullptr);
    Served sv;
    // Small buffers on both sides, the client's before the handshake: the replies to the flood
    // below cannot all fit, so the server must meet a send that does not go through.
    serve(
        sv, [](platform::socket_t s) { platform::set_send_buffer(s, 4096); },
        [](platform::socket_t s) { platform::set_recv_buffer(s, 4096); });
    const std::string stop = R"({"function":"check","scan":"stop"}>)";
    const std::string reply = R"({"code":200,"message":"scan not running"})";
    // Far more replies than both socket buffers hold; nothing is read meanwhile.
    std::string many;
    for (int i = 0; i < 4000; ++i) many += stop;
    // Once the server is stuck in its send it stops reading, and the client's buffer fills too. A
    // blocking send would then hang this test, so the loop polls and gives up after five seconds.
    platform::set_nonblocking(sv.client.get(), true);
    size_t sent = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (sent < many.size() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
        long k = platform::send_bytes(sv.client.get(), many.data() + sent, many.size() - sent);
        if (k > 0)
            sent += static_cast<size_t>(k);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The server gives the connection up by itself, without a byte read here.
    const auto t1 = std::chrono::steady_clock::now();
    while (!*sv.ended && std::chrono::steady_clock::now() - t1 < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(*sv.ended) << "the server still waits on the stalled peer";
    // Measured from before the first command, the time must cover at least one full send time-out;
    // a shorter one would mean that the server closed for some other reason.
    EXPECT_GE(std::chrono::steady_clock::now() - t0,
              std::chrono::milliseconds(TCP_SEND_TIMEOUT_MS));
    platform::set_nonblocking(sv.client.get(), false);
    std::string got;
    char buf[4096];
    bool ended = false;
    for (;;) {
        // The wait bounds each step at 20 seconds, so a connection that stays open ends the loop
        // with ended still false.
        if (platform::wait_readable(sv.client.get(), 20000) != platform::WaitResult::ready) break;
        long k = platform::recv_bytes(sv.client.get(), buf, sizeof buf);
        // A closed connection and a reset one both count as ended, since the server gives up with
        // data still outstanding.
        if (k <= 0) {
            ended = true;
            break;
        }
        got.append(buf, static_cast<size_t>(k));
    }
    EXPECT_TRUE(ended) << "the connection stayed open";
    // Whole replies only, each with its '>'; at most the one that failed is cut off at the end.
    size_t p = 0, whole = 0;
    for (size_t q; (q = got.find('>', p)) != std::string::npos; p = q + 1, ++whole)
        ASSERT_EQ(got.substr(p, q - p), reply) << "reply " << whole;
    // What follows the last '>' may be anything from nothing to the full 41 characters of a reply
    // without its terminator, and the next check requires it to be the beginning of one.
    EXPECT_LT(got.size() - p, reply.size() + 1);
    EXPECT_EQ(reply.compare(0, got.size() - p, got, p, got.size() - p), 0);
    EXPECT_GT(whole, 0u);
    // All 4000 replies arriving would mean that no send ever got stuck and the test had proved
    // nothing.
    EXPECT_LT(whole, 4000u);
    sv.server.join();
}

TEST(LineRateLimit, OncePerIntervalAndCountsWhatItHeldBack) {
    using std::chrono::milliseconds;
    LineRateLimit lim{milliseconds(1000)};
    // Times are passed in, so the test needs no waiting. The first moment lies an hour after the
    // clock's zero point and is allowed although nothing came before it.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The start value of 99 shows that allow really writes the 0 expected after the first call.
    uint64_t left = 99;
    EXPECT_TRUE(lim.allow(t0, left));
    EXPECT_EQ(left, 0u);
    // Twenty calls between 40 and 800 ms fall inside the interval and are held back; the next
    // allowed call reports exactly these 20 and starts counting afresh.
    for (int i = 1; i <= 20; ++i) EXPECT_FALSE(lim.allow(t0 + milliseconds(i * 40), left));
    EXPECT_TRUE(lim.allow(t0 + milliseconds(1000), left));
    EXPECT_EQ(left, 20u);
    // The interval runs from the last allowed call at 1000 ms, so 1999 ms is one too early. That
    // single refusal is the 1 reported at 5000 ms.
    EXPECT_FALSE(lim.allow(t0 + milliseconds(1999), left));
    EXPECT_TRUE(lim.allow(t0 + milliseconds(5000), left));
    EXPECT_EQ(left, 1u);
}

}  // namespace
