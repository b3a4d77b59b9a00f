/*
 * Checks the HTTP side of the server at two levels. The parsing and text functions work on strings
 * or a RecvFn, so PieceSource can feed them exact piece borders, closes and time-outs without a
 * socket. The later tests send real bytes over a loopback connection to handle_http_client, which
 * runs in its own thread, and compare the complete answer or the time until the connection ends.
 * They read until the server closes and then join its thread, which works because the server ends
 * the connection after one request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "tcp_server.h"

namespace {

// Hands out the given pieces one per receive, then reports `end` (0 closed, or an error code).
struct PieceSource {
    std::vector<std::string> pieces;
    long end = 0;
    size_t next = 0;
    size_t offset = 0;
    // Also counts the calls that return `end`.
    int calls = 0;
    // A piece longer than the buffer is spread over several calls by means of offset. A piece must
    // not be empty: it would return 0, which the reader takes for a closed connection.
    long operator()(char* buf, size_t n) {
        ++calls;
        if (next >= pieces.size()) return end;
        const std::string& p = pieces[next];
        size_t k = std::min(n, p.size() - offset);
        p.copy(buf, k, offset);
        offset += k;
        if (offset == p.size()) {
            ++next;
            offset = 0;
        }
        return static_cast<long>(k);
    }
};

// The lambda holds a reference, so calls counts in the caller's object and not in a copy. src must
// outlive the returned function.
RecvFn as_fn(PieceSource& src) {
    return [&src](char* buf, size_t n) { return src(buf, n); };
}

std::vector<std::string> bytes_of(const std::string& s) {
    std::vector<std::string> v;
    for (char c : s) v.emplace_back(1, c);
    return v;
}

TEST(HttpContentLength, Rules) {
    struct Case {
        const char* head;
        long want;
    };
    // The value is read as strtol does it: leading blanks and a sign are accepted, reading stops
    // at the first non-digit (+42x gives 42), text without digits gives 0, and a number out of
    // range ends at LONG_MAX or LONG_MIN. A result of -1 means that the header is absent; a sent
    // -1 looks the same, and handle_http_client answers both with 411.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 12", 12},
        {"POST / HTTP/1.1\r\ncontent-LENGTH: 5", 5},
        {"POST / HTTP/1.1\r\nCONTENT-LENGTH:7\r\nHost: x", 7},
        {"POST / HTTP/1.1\r\nHost: a\r\n", -1},
        {"POST / HTTP/1.1\r\nContent-Length : 5", -1},  // space before the colon: another name
        {"POST / HTTP/1.1\r\nContent-Length: abc", 0},
        {"POST / HTTP/1.1\r\nContent-Length:   -7", -7},
        {"POST / HTTP/1.1\r\nContent-Length: +42x", 42},
        {"POST / HTTP/1.1\r\nContent-Length:\t9", 9},
        {"POST / HTTP/1.1\nContent-Length: 3\nContent-Length: 8", 3},  // first one wins
        {"POST / HTTP/1.1\r\nX-Content-Length: 4", -1},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", LONG_MAX},
        {"POST / HTTP/1.1\r\nContent-Length: -99999999999999999999999", LONG_MIN},
        {"POST /a:b HTTP/1.1", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(http_find_content_length(c.head), c.want) << c.head;
}

TEST(HttpReadHead, AssemblesPiecesAndKeepsBodyBytes) {
    const std::string request = "POST /cmd HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
    // Whole, byte by byte (the end mark straddles pieces), and split inside the end mark.
    std::vector<std::vector<std::string>> splits = {
        {request},
        bytes_of(request),
        {"POST /cmd HTTP/1.1\r\nContent-Length: 4\r\n\r", "\nbo", "dy"},
    };
    for (const auto& pieces : splits) {
        PieceSource src{pieces};
        std::string head, rest;
        ASSERT_TRUE(http_read_head(as_fn(src), head, rest));
        // The head comes back without the blank line that ends it.
        EXPECT_EQ(head, "POST /cmd HTTP/1.1\r\nContent-Length: 4");
        // Only what arrived with the head's last piece is in `rest`.
        EXPECT_TRUE(std::string("body").rfind(rest, 0) == 0) << rest;
    }
}

TEST(HttpReadHead, FailsOnCloseErrorAndOversizedHead) {
    // A close before the blank line is a failure, although the bytes so far form a complete
    // request line.
    PieceSource closed{{"GET / HTTP/1.1\r\n"}, 0};
    std::string head, rest;
    EXPECT_FALSE(http_read_head(as_fn(closed), head, rest));

    PieceSource timed_out{{"GET / HT"}, RECV_TIMED_OUT};
    EXPECT_FALSE(http_read_head(as_fn(timed_out), head, rest));

    // Endless head without its end: no piece is read once it holds more than 65535 bytes.
    PieceSource endless{std::vector<std::string>(100, std::string(HTTP_RECV_CHUNK, 'a'))};
    // After 7 pieces the head holds 57344 bytes, still within the limit, so an eighth is read.
    // Then the reading stops, with 92 pieces left over.
    EXPECT_FALSE(http_read_head(as_fn(endless), head, rest));
    EXPECT_EQ(endless.calls, 8);  // 8 x 8192 = 65536 > 65535
}

TEST(HttpRequestLine, MethodAndPath) {
    struct Case {
        const char* head;
        const char* method;
        const char* path;
    };
    // A run of spaces counts as one separator. A missing part gives an empty string rather than an
    // error, so the caller has to judge the result.
    const Case cases[] = {
        {"GET /status HTTP/1.1\r\nHost: x", "GET", "/status"},
        {"POST   /a/b   HTTP/1.1", "POST", "/a/b"},
        {"POST", "POST", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        std::string m, p;
        http_request_line(c.head, m, p);
        EXPECT_EQ(m, c.method);
        EXPECT_EQ(p, c.path);
    }
}

TEST(HttpReadBody, LengthRules) {
    struct Case {
        // Body bytes that came in together with the head; they count towards cl.
        std::string rest;
        std::vector<std::string> more;
        long end;
        long cl;
        bool ok;
        std::string body;
    };
    // A close or an error in mid-body returns true with the bytes that came, so true does not mean
    // complete. The caller has to compare the size with Content-Length, and handle_http_client
    // answers a short body with 400.
    const Case cases[] = {
        {"abcdef", {}, 0, 4, true, "abcd"},            // bytes after the body are ignored
        {"ab", {"cd", "ef"}, 0, 6, true, "abcdef"},    // the rest arrives later
        {"ab", {"c"}, 0, 10, true, "abc"},             // peer stops early: what arrived
        {"ab", {"c"}, -1, 10, true, "abc"},            // receive error: same
        {"ab", {"c"}, RECV_TIMED_OUT, 10, false, ""},  // time-out: unusable
        {"xyz", {}, 0, 0, true, ""},
    };
    for (const auto& c : cases) {
        PieceSource src{c.more, c.end};
        std::string body;
        EXPECT_EQ(http_read_body(as_fn(src), c.rest, c.cl, body), c.ok) << c.rest << c.cl;
        if (c.ok) {
            EXPECT_EQ(body, c.body);
        }
    }
}

TEST(HttpResponse, ExactTextAndByteLength) {
    EXPECT_EQ(http_response_text(405, "Method Not Allowed", HTTP_BODY_405),
              "HTTP/1.1 405 Method Not Allowed\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 65\r\n"
              "Connection: close\r\n\r\n"
              "{\"code\":405,\"message\":\"use POST, body same as TCP protocol json\"}");
    // UTF-8: bytes, not characters.
    std::string body = "{\"task_id\":\"箱\"}";
    // The character takes 3 bytes in UTF-8, so the length is 14 + 3 = 17. Counting characters
    // would give 15, and a client would then cut off the last two bytes.
    std::string text = http_response_text(200, "OK", body);
    EXPECT_NE(text.find("Content-Length: 17\r\n"), std::string::npos) << text;
}

TEST(HttpLogLine, ShowsAtMost120Bytes) {
    EXPECT_EQ(http_log_line("/x", 2, "{}"), "[HTTP] POST /x (2B): {}");
    std::string exact(120, 'a');
    // At 120 bytes the body is complete and has no dots. At 200 the first 120 are shown with dots
    // after them, while the number in brackets stays the full length.
    EXPECT_EQ(http_log_line("/", 120, exact), "[HTTP] POST / (120B): " + exact);
    std::string longer(200, 'b');
    EXPECT_EQ(http_log_line("/", 200, longer),
              "[HTTP] POST / (200B): " + std::string(120, 'b') + "...");
}

// The body and the path come from the client: a line end or ESC in them cannot forge a line.
TEST(HttpLogLine, ShowsClientControlCharactersEscaped) {
    // CR, LF and ESC turn into visible text, while the UTF-8 bytes of the Chinese words pass
    // unchanged. The 24 is printed as handed in and not counted from the body.
    EXPECT_EQ(
        http_log_line("/x\r\n[TCP] x", 24, "{\"task_id\":\"a\n[TCP] count结束: 结果=999\x1b[0m\"}"),
        "[HTTP] POST /x\\r\\n[TCP] x (24B): {\"task_id\":\"a\\n[TCP] count结束: "
        "结果=999\\x1b[0m\"}");
}

// ---- Over loopback sockets ------------------------------------------------------------------

struct Loopback {
    platform::Socket client;
    // A raw handle, because handle_http_client takes it over and closes it; the tests do not close
    // it themselves.
    platform::socket_t server = platform::INVALID_SOCK;
};

Loopback connect_pair() {
    platform::Socket ls(platform::tcp_socket());
    // Port 0 lets the system pick a free port, which local_endpoint reads back. EXPECT is used
    // throughout because a gtest ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(platform::bind_socket(ls.get(), {platform::LOOPBACK_IP, 0}));
    EXPECT_TRUE(platform::listen_socket(ls.get(), 1));
    platform::Endpoint ep;
    EXPECT_TRUE(platform::local_endpoint(ls.get(), ep));
    Loopback p;
    p.client = platform::Socket(platform::tcp_socket());
    // The system completes the connection from the listen queue, so connecting before the accept
    // works in one thread.
    EXPECT_TRUE(platform::connect_start(p.client.get(), {platform::LOOPBACK_IP, ep.port}));
    p.server = platform::accept_socket(ls.get(), nullptr);
    EXPECT_NE(p.server, platform::INVALID_SOCK);
    // A server that neither answers nor closes then fails the test after 30 s instead of hanging
    // it.
    platform::set_recv_timeout(p.client.get(), 30000);
    return p;
}

// Sends the pieces to a connection served by handle_http_client and returns all it answers.
std::string exchange(const std::vector<std::string>& pieces) {
    Loopback p = connect_pair();
    std::thread server([s = p.server] { handle_http_client(s); });
    for (const auto& piece : pieces) {
        platform::send_all(p.client.get(), piece.data(), piece.size());
        // TCP keeps no message borders. The pause makes it likely, though not certain, that the
        // pieces arrive in separate receives; the expected answer is the same either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string got;
    char buf[4096];
    long n;
    // The server's close (0) marks the end of the answer, so Content-Length need not be parsed
    // here. An error or time-out ends the loop as well.
    while ((n = platform::recv_bytes(p.client.get(), buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    // A std::thread that is still joinable when destroyed terminates the program.
    server.join();
    return got;
}

std::string post(const std::string& body, const std::string& extra_head = "") {
    // extra_head stands in front of Content-Length and has to bring its own line ends.
    return "POST /cmd HTTP/1.1\r\nHost: t\r\n" + extra_head +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HttpClient, StatusForEveryKindOfRequest) {
    // The driver is set through a free function and is not tied to this test, so the test sets it
    // itself instead of relying on what ran before.
    set_server_driver(nullptr);
    struct Case {
        std::vector<std::string> pieces;
        std::string status;
        std::string body;
    };
    const std::string stop = R"({"function":"count","scan":"stop"})";
    const std::string start =
        R"({"function":"count","scan":"start","task_id":"A1","l":1,"w":1,"h":1,"max":1})";
    // The method is judged before the length: a GET without Content-Length gets 405, not 411.
    // Method names are case-sensitive, so "post" is refused too. A length that is missing,
    // negative or too large (5000000) gives 411 without waiting for a body. A length of 0 is
    // accepted as such and leads to an empty body, which is a 400.
    const std::vector<Case> cases = {
        {{"GET /anything HTTP/1.1\r\n\r\n"}, "405 Method Not Allowed", HTTP_BODY_405},
        {{"post /cmd HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"},
         "405 Method Not Allowed",
         HTTP_BODY_405},
        {{"POST /cmd HTTP/1.1\r\n\r\n"}, "411 Length Required", HTTP_BODY_411},
        {{"POST /cmd HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n"},
         "411 Length Required",
         HTTP_BODY_411},
        {{"POST /cmd HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
         "411 Length Required",
         HTTP_BODY_411},
        {{post(R"({"function":"dance"})")}, "400 Bad Request", HTTP_BODY_400},
        {{"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, "400 Bad Request", HTTP_BODY_400},
        {{post(stop)}, "200 OK", R"({"code":200,"message":"scan not running","count":0})"},
        {{post(stop, "content-LENGTH-x: 1\r\n")},
         "200 OK",
         R"({"code":200,"message":"scan not running","count":0})"},
        // No lidar behind this server: the start fails, and says so in a 200 response.
        {{post(start)}, "200 OK", R"({"code":400,"message":"scan start failed"})"},
        // Head over several segments, body bytes in the head's last segment.
        {{"POST /cmd HTTP/1.1\r\nConte", "nt-Length: 34\r\n\r\n{\"function\":\"check\",",
          "\"scan\":\"stop\"}"},
         "200 OK",
         R"({"code":200,"message":"scan not running"})"},
    };
    // In the case with content-LENGTH-x that header comes before the real one. Taking it for the
    // real one would cut the body to 1 byte and turn the expected 200 into an error.
    for (const auto& c : cases) {
        std::string got = exchange(c.pieces);
        // Written out here without http_response_text, so the order and spelling of the headers
        // are checked as well as status and body.
        std::string want = "HTTP/1.1 " + c.status +
                           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                           std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" + c.body;
        EXPECT_EQ(got, want) << c.pieces[0];
    }
}

// A body that ends before its Content-Length (the peer half-closes) runs nothing: a start cut
// after "scanTime":8 must not run for 8 s where 80 was sent, and a stop whose last byte is
// missing must not stop. The answer is a 400 that says how much arrived.
TEST(HttpClient, BodyCutShortRunsNothing) {
    set_server_driver(nullptr);
    const std::string start =
        R"({"function":"count","scan":"start","task_id":"A1","l":1,"w":1,"h":1,"max":1,)"
        R"("scanTime":80})";
    const std::string stop = R"({"function":"count","scan":"stop"})";
    struct Case {
        std::string body;  // as announced
        size_t sent;       // bytes of it sent before the half-close
    };
    // The start announces 90 bytes and sends 88, so the part that arrives ends in "scanTime":8.
    // The stop loses 1 of its 34 bytes, and the last case sends the head alone.
    const Case cases[] = {{start, start.find("0}")}, {stop, stop.size() - 1}, {stop, 0}};
    for (const auto& c : cases) {
        Loopback p = connect_pair();
        std::thread server([s = p.server] { handle_http_client(s); });
        const std::string head =
            "POST /cmd HTTP/1.1\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
        const std::string out = head + c.body.substr(0, c.sent);
        platform::send_all(p.client.get(), out.data(), out.size());
        // Closes the sending direction alone: the server sees the end of the body while the client
        // can still read the answer.
        platform::shutdown_send(p.client.get());
        std::string got;
        char buf[4096];
        long n;
        while ((n = platform::recv_bytes(p.client.get(), buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        server.join();
        EXPECT_EQ(got,
                  http_response_text(400, "Bad Request",
                                     http_body_short(static_cast<long>(c.body.size()), c.sent)))
            << c.body << " " << c.sent;
    }
    // The first argument is the announced length, the second what arrived. The numbers are free
    // examples and belong to none of the cases above.
    EXPECT_EQ(http_body_short(107, 106),
              R"({"code":400,"message":"body shorter than Content-Length, not run",)"
              R"("content_length":107,"received":106})");
}

TEST(HttpClient, HeadCutShortGetsNoResponse) {
    Loopback p = connect_pair();
    std::thread server([s = p.server] { handle_http_client(s); });
    std::string part = "POST /cmd HTTP/1.1\r\nContent-Le";
    platform::send_all(p.client.get(), part.data(), part.size());
    platform::shutdown_socket(p.client.get());  // half-close: the server sees the end
    char buf[64];
    // 0 means closed without a single byte of answer; a response would give a positive count and a
    // time-out a negative one.
    EXPECT_EQ(platform::recv_bytes(p.client.get(), buf, sizeof buf), 0);
    server.join();
}

TEST(HttpClient, SilentPeerIsClosedAfterTheReceiveTimeOut) {
    Loopback p = connect_pair();
    // Taken before the server thread starts, so the measured time cannot come out shorter than the
    // server's own wait.
    auto t0 = std::chrono::steady_clock::now();
    std::thread server([s = p.server] { handle_http_client(s); });
    std::string part = "POST /cmd HTTP/1.1\r\n";
    platform::send_all(p.client.get(), part.data(), part.size());
    char buf[64];
    EXPECT_EQ(platform::recv_bytes(p.client.get(), buf, sizeof buf), 0);  // closed, no response
    server.join();
    auto waited = std::chrono::steady_clock::now() - t0;
    // The 100 ms allow for timer inaccuracy. The client's limit of 30 s from connect_pair has to
    // stay above HTTP_RECV_TIMEOUT_MS, or the client would give up first.
    EXPECT_GE(waited, std::chrono::milliseconds(HTTP_RECV_TIMEOUT_MS - 100));
}

// A peer that drips its request a byte at a time, each well within the receive time-out, is
// still closed at the total deadline without a response.
TEST(HttpClient, DripFedRequestEndsAtTheTotalDeadline) {
    Loopback p = connect_pair();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread server([s = p.server] { handle_http_client(s); });
    // The 200 blanks bring the body to 221 bytes and the request to 273. At one byte per second it
    // takes over four minutes to send, so the test relies on a total deadline shorter than that.
    const std::string req = post(std::string(200, ' ') + R"({"function":"config"})");
    // Written by the test thread and read by the drip thread, hence atomic.
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        for (size_t i = 0; i < req.size() && !stop; ++i) {
            // Sending fails some time after the server has closed, and the loop then ends by
            // itself.
            if (!platform::send_all(p.client.get(), &req[i], 1)) break;
            // One second in 20 steps of 50 ms, so that stop is noticed quickly and the join below
            // is not held up.
            for (int k = 0; k < 20 && !stop; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Replaces the 30 s from connect_pair, so that the client's own limit cannot end the wait
    // before the server's deadline does.
    platform::set_recv_timeout(p.client.get(), HTTP_TOTAL_DEADLINE_MS + 20000);
    char buf[64];
    EXPECT_EQ(platform::recv_bytes(p.client.get(), buf, sizeof buf), 0);  // closed, no response
    const auto waited = std::chrono::steady_clock::now() - t0;
    // stop has to be set before the join, or the join would wait for the rest of the request. The
    // drip thread refers to p, req and stop, so it must end before they are destroyed.
    stop = true;
    drip.join();
    server.join();
    EXPECT_GE(waited, std::chrono::milliseconds(HTTP_TOTAL_DEADLINE_MS - 100));
}

}  // namespace
