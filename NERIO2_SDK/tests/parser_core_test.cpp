/*
 * Covers text and address helpers, the command table, the building and checking of command
 * messages, the exchange of requests and answers, and the ways to pull scans. In the exchange
 * tests the write hook of FakeConnector plays the device: it looks up a read request by its code
 * and delivers the canned answer before Write returns. Answers wait in a mailbox until a read
 * takes them, so a late or stray one serves the read that follows. Setting a value sends an unlock
 * message first and does not wait for an answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "nerio2_parser.h"
#include "nerio2_test_util.h"

using namespace nerio2;
using namespace nerio2_test;

// Spaces come off both ends first and tabs after that, with no second pass. A text whose outer
// characters are tabs therefore loses the tabs and keeps the spaces inside them.
TEST(TextHelpers, TrimSpace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  abc  ", "abc"}, {"\t a \t", " a "},  // spaces shielded by tabs stay
        {"\t\tx", "x"},     {"", ""},           {"    ", ""}, {"a b", "a b"},
    };
    for (auto [in, out] : cases) {
        std::string s = in;
        EXPECT_EQ(Nerio2Parser::trimSpace(s), out) << "input [" << in << "]";
        // The argument itself is trimmed, not just the returned string.
        EXPECT_EQ(s, out);
    }
}

// Spaces around the address are ignored and an empty group counts as 0, so 10..0.1 is read as
// 10.0.0.1. Exactly four groups of 0 to 255 are required, and a number too large for an integer
// type has to be refused, not wrapped.
TEST(TextHelpers, Ip2Bytes) {
    struct Case {
        const char* text;
        bool ok;
        unsigned char bytes[4];
    };
    const Case cases[] = {
        {"192.168.0.7", true, {192, 168, 0, 7}},
        {"  192.168.0.7 ", true, {192, 168, 0, 7}},
        {"10..0.1", true, {10, 0, 0, 1}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"192.168.0", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1.2.3.256", false, {}},
        {"300.1.1.1", false, {}},
        {"a.b.c.d", false, {}},
        {"", false, {}},
        {"1.2.3.99999999999999999999", false, {}},
    };
    for (const auto& c : cases) {
        unsigned char out[4] = {9, 9, 9, 9};
        EXPECT_EQ(Nerio2Parser::ip2Bytes(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(out, c.bytes, 4)) << c.text;
        } else {
            EXPECT_EQ(out[0], 9) << "written on failure: " << c.text;
        }
    }
    uint32_t v = 0;
    ASSERT_TRUE(Nerio2Parser::ip2Uint32("192.168.0.170", v));
    // The first group lands in the highest byte: 192 = 0xC0, 168 = 0xA8, 0, 170 = 0xAA.
    EXPECT_EQ(v, 0xC0A800AAu);
    std::string text;
    const unsigned char b[4] = {10, 0, 255, 1};
    ASSERT_TRUE(Nerio2Parser::bytes2Ip(text, b));
    EXPECT_EQ(text, "10.0.255.1");
    EXPECT_FALSE(Nerio2Parser::bytes2Ip(text, nullptr));
}

TEST(CommandTable, CodesAndLengths) {
    // NERIO2_CMD is addressed by the enum, so an entry added to only one of the two would shift
    // the codes behind it. These samples catch that.
    const std::pair<NERIO2_CMD_INDEX, uint8_t> codes[] = {
        {CMD_UNLOCK, 0xA0},          {CMD_SN, 0xA5},
        {CMD_ECHO_MODE, 0xAE},       {CMD_MAC, 0xE0},
        {CMD_OUTDOOR, 0xB0},         {CMD_ANGLE_RANGE_ENABLE, 0xAF},
        {CMD_MAX_DISTANCE, 0xB1},    {CMD_ENABLE_NEAR_HR, 0xC9},
        {CMD_NEAR_HR_ABILITY, 0xC7},
    };
    for (auto [idx, code] : codes) {
        EXPECT_EQ(NERIO2_CMD[idx][0], 0xEB);
        EXPECT_EQ(NERIO2_CMD[idx][1], 0x90);
        // The table keeps 0 in the third byte. A message carries 0xB0 there for a read and 0xA0
        // for a write.
        EXPECT_EQ(NERIO2_CMD[idx][2], 0x00);
        EXPECT_EQ(NERIO2_CMD[idx][3], code) << idx;
    }
    // The lengths leave out the four bytes of sync, kind and code, so a full MAC message has 4 + 8
    // = 12 bytes and the others have 8.
    for (unsigned i = 0; i < CMD_INDEX_LEN; ++i) {
        EXPECT_EQ(NERIO2_CMD_ARG_LEN[i], i == CMD_MAC ? 8 : 4) << i;
    }
}

TEST(CommandMessages, ReadAndWriteRequests) {
    EXPECT_EQ(to_bytes(Nerio2Parser::packReadCommand(CMD_SN)), (Bytes{0xEB, 0x90, 0xB0, 0xA5}));
    EXPECT_EQ(to_bytes(Nerio2Parser::packWriteCommand(CMD_DEVICE_IP, 0xC0A800AA)),
              (Bytes{0xEB, 0x90, 0xA0, 0xE1, 0xC0, 0xA8, 0x00, 0xAA}));
    // The 32-bit value fills the first four argument bytes and the remaining four of the MAC are
    // zero.
    EXPECT_EQ(to_bytes(Nerio2Parser::packWriteCommand(CMD_MAC, 0x01020304)),
              (Bytes{0xEB, 0x90, 0xA0, 0xE0, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0}));
}

// The length must match exactly: 4 bytes plus the argument length of the command. Both 0xB0 and
// 0xA0 pass as kind, which is why the answer to a write can serve a later read. CMD_ENABLE_NEAR_HR
// is exempt, so even five bytes without the sync are accepted.
TEST(CommandMessages, CheckCmd) {
    struct Case {
        const char* name;
        NERIO2_CMD_INDEX cmd;
        Bytes bytes;
        bool ok;
    };
    const Case cases[] = {
        {"read answer", CMD_SN, {0xEB, 0x90, 0xB0, 0xA5, 0, 0, 0x12, 0xAB}, true},
        {"write answer", CMD_SN, {0xEB, 0x90, 0xA0, 0xA5, 0, 0, 0, 1}, true},
        {"wrong code", CMD_SN, {0xEB, 0x90, 0xB0, 0xA4, 0, 0, 0, 1}, false},
        {"wrong sync", CMD_SN, {0xEB, 0x91, 0xB0, 0xA5, 0, 0, 0, 1}, false},
        {"too long", CMD_SN, {0xEB, 0x90, 0xB0, 0xA5, 0, 0, 0, 1, 0}, false},
        {"too short", CMD_SN, {0xEB, 0x90, 0xB0}, false},
        {"mac 12 bytes", CMD_MAC, {0xEB, 0x90, 0xB0, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"mac 8 bytes", CMD_MAC, {0xEB, 0x90, 0xB0, 0xE0, 0, 0, 0, 0}, false},
        {"near hr unchecked", CMD_ENABLE_NEAR_HR, {0x00, 0x00, 0x00, 0x00, 0x01}, true},
    };
    for (const auto& c : cases) {
        // check_cmd is given a non-const pointer while the cases are const, so it works on a copy.
        Bytes b = c.bytes;
        EXPECT_EQ(Nerio2Parser::check_cmd(c.cmd, reinterpret_cast<char*>(b.data()), b.size()), c.ok)
            << c.name;
    }
}

namespace {

// kind is 0xB0 for the answer to a read and 0xA0 for the answer to a write.
Bytes response(uint8_t kind, uint8_t code, const Bytes& args) {
    Bytes r = {0xEB, 0x90, kind, code};
    append(r, args);
    return r;
}

// The device side: answers each read request with a canned response.
struct ExchangeTest : ::testing::Test {
    std::shared_ptr<FakeConnector> conn = std::make_shared<FakeConnector>();
    Nerio2FrameParser parser{conn};
    // Keyed by command code, the fourth byte of a message. A code without an entry gets no reply,
    // so its read runs into the time limit.
    std::map<uint8_t, Bytes> answers;

    void SetUp() override {
        // The hook runs inside Write, so the answer is there before the request call has returned
        // and has to be kept for the reader. Messages of kind 0xA0 get no answer here.
        conn->on_write = [this](const Bytes& f) {
            // A read request frame: 16 header bytes, EB 90 B0 code, end mark.
            if (f.size() == 24 && f[18] == 0xB0) {
                // f[19] is the command code, byte 3 of the message behind the 16-byte frame
                // header. The length 24 is 16 + 4 + 4 end bytes.
                auto it = answers.find(f[19]);
                if (it != answers.end()) conn->deliver(frame(it->second));
            }
        };
    }
};

}  // namespace

TEST_F(ExchangeTest, ReadValueForms) {
    answers[0xA5] = response(0xB0, 0xA5, {0x00, 0x00, 0x12, 0xAB});
    answers[0xA2] = response(0xB0, 0xA2, {0x01, 0x02, 0x00, 0x0A});
    // One answer is read in several widths below: 0x119434BC whole, its low 16 bits 0x34BC, its
    // low byte 0xBC, and as two halves, 0x1194 = 4500 and 0x34BC = 13500.
    answers[0xA7] = response(0xB0, 0xA7, {0x11, 0x94, 0x34, 0xBC});
    answers[0xE7] = response(0xB0, 0xE7, {192, 168, 0, 50});
    answers[0xC0] = response(0xB0, 0xC0, {0, 0, 0, 1});

    std::string sn;
    ASSERT_TRUE(parser.get_cmd_value(CMD_SN, sn, 300));
    EXPECT_EQ(sn, "000012AB");
    std::string fw;
    ASSERT_TRUE(parser.get_cmd_value(CMD_FW_VER, ".", fw, 300));
    // Each byte is written as a decimal number with the separator between them, so 01 02 00 0A
    // becomes 1.2.0.10.
    EXPECT_EQ(fw, "1.2.0.10");
    uint32_t u32 = 0;
    ASSERT_TRUE(parser.get_cmd_value(CMD_ANGLE_RANGE, u32, 300));
    EXPECT_EQ(u32, 0x119434BCu);
    uint16_t u16 = 0;
    ASSERT_TRUE(parser.get_cmd_value(CMD_ANGLE_RANGE, u16, 300));
    EXPECT_EQ(u16, 0x34BC);
    uint8_t u8 = 0;
    ASSERT_TRUE(parser.get_cmd_value(CMD_ANGLE_RANGE, u8, 300));
    EXPECT_EQ(u8, 0xBC);
    uint16_t left = 0, right = 0;
    ASSERT_TRUE(parser.get_cmd_value(CMD_ANGLE_RANGE, left, right, 300));
    EXPECT_EQ(left, 4500);
    EXPECT_EQ(right, 13500);
    std::string ip;
    ASSERT_TRUE(parser.get_cmd_ip_address(CMD_DEST_IP, ip, 300));
    EXPECT_EQ(ip, "192.168.0.50");
    bool en = false;
    ASSERT_TRUE(parser.get_cmd_value(CMD_ENABLE_PTP, en, 300));
    EXPECT_TRUE(en);
}

TEST_F(ExchangeTest, BadResponseFailsAndIsConsumed) {
    answers[0xA5] = response(0xB0, 0xA5, {0x00, 0x00, 0x12});  // one argument byte short
    std::string sn = "keep";
    // Seven bytes fail the length check for an 8-byte answer, and the output keeps its old value.
    EXPECT_FALSE(parser.get_cmd_value(CMD_SN, sn, 300));
    EXPECT_EQ(sn, "keep");
    answers.clear();
    EXPECT_FALSE(parser.get_cmd_value(CMD_SN, sn, 30));  // nothing left in the mailbox
}

TEST_F(ExchangeTest, ReadTimesOutAndLateAnswerServesNextRead) {
    uint32_t v = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(parser.get_cmd_value(CMD_TEMPERATURE, v, 100));
    // Only a lower bound is checked, as a loaded machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    conn->deliver(frame(response(0xB0, 0xCA, {0, 0, 0x09, 0xE9})));  // late
    // With the hook gone nobody answers the second request, so the value can only be the one
    // already stored: 0x09E9 = 2537.
    conn->on_write = nullptr;
    ASSERT_TRUE(parser.get_cmd_value(CMD_TEMPERATURE, v, 100));
    EXPECT_EQ(v, 2537u);
}

TEST_F(ExchangeTest, AnswerFromAnotherThreadWakesReader) {
    std::thread device;
    conn->on_write = [&](const Bytes&) {
        // Answering from a thread of its own lets Write return first, so the answer has to wake a
        // reader that is already waiting.
        device = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            conn->deliver(frame(response(0xB0, 0xA4, {0xDE, 0xAD, 0xBE, 0xEF})));
        });
    };
    std::string pn;
    // EXPECT rather than ASSERT, because an early return would destroy a std::thread that is not
    // joined, and that ends the program.
    EXPECT_TRUE(parser.get_cmd_value(CMD_PN, pn, 0));  // no time limit
    EXPECT_EQ(pn, "DEADBEEF");
    device.join();
}

TEST_F(ExchangeTest, UnlimitedWaitEndsWhenConnectionEnds) {
    std::thread closer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Clearing the flag notifies nobody, so the waiting read has to check the connection by
        // itself.
        conn->connected = false;
    });
    std::string pn = "keep";
    EXPECT_FALSE(parser.get_cmd_value(CMD_PN, pn, 0));
    EXPECT_EQ(pn, "keep");
    closer.join();
}

TEST_F(ExchangeTest, FailedWriteFailsTheExchange) {
    answers[0xA5] = response(0xB0, 0xA5, {1, 2, 3, 4});
    // The fake now refuses before it records the bytes or calls the hook, so the canned answer is
    // never delivered.
    conn->writable = false;
    std::string sn;
    EXPECT_FALSE(parser.get_cmd_value(CMD_SN, sn, 50));
    EXPECT_FALSE(parser.set_cmd_value(CMD_ENABLE_DATA, true));
}

TEST_F(ExchangeTest, WriteSendsUnlockThenCommand) {
    // The hook answers reads only, so true means here that the messages were written, not that the
    // device confirmed them.
    ASSERT_TRUE(parser.set_cmd_ip_address(CMD_DEVICE_IP, "192.168.0.170"));
    parser.set_unlock_key(0x01020304);
    ASSERT_TRUE(parser.set_cmd_value(CMD_ANGLE_RANGE, uint16_t{4500}, uint16_t{13500}));
    EXPECT_FALSE(parser.set_cmd_ip_address(CMD_DEVICE_IP, "1.2.3"));  // nothing sent

    const auto w = conn->written();
    // Two successful sets make two messages each, and the refused address adds none.
    ASSERT_EQ(w.size(), 4u);
    // Strips the 16-byte frame header and the 4 end bytes.
    auto payload = [](const Bytes& f) { return Bytes(f.begin() + 16, f.end() - 4); };
    // Sent with the key in force before set_unlock_key. The third write carries the new one.
    EXPECT_EQ(payload(w[0]), (Bytes{0xEB, 0x90, 0xA0, 0xA0, 0x4E, 0x45, 0x52, 0x32}));
    EXPECT_EQ(payload(w[1]), (Bytes{0xEB, 0x90, 0xA0, 0xE1, 0xC0, 0xA8, 0x00, 0xAA}));
    EXPECT_EQ(payload(w[2]), (Bytes{0xEB, 0x90, 0xA0, 0xA0, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(payload(w[3]), (Bytes{0xEB, 0x90, 0xA0, 0xA7, 0x11, 0x94, 0x34, 0xBC}));
}

TEST_F(ExchangeTest, WriteAnswerIsTakenByNextRead) {
    ASSERT_TRUE(parser.set_cmd_value(CMD_ENABLE_DATA, true));
    conn->deliver(frame(response(0xA0, 0xA6, {0, 0, 0, 1})));  // device echoes the write
    bool en = false;
    // The read sends a request of its own, but a fitting answer already in the mailbox satisfies
    // it, and kind 0xA0 fits too. From here on reads lag one answer behind.
    ASSERT_TRUE(parser.get_cmd_value(CMD_ENABLE_DATA, en, 100));
    EXPECT_TRUE(en);  // answered at once by the stale write answer
    conn->deliver(frame(response(0xB0, 0xA6, {0, 0, 0, 0})));  // the real answer, later
    ASSERT_TRUE(parser.get_cmd_value(CMD_ENABLE_DATA, en, 100));
    EXPECT_FALSE(en);  // it waited in the mailbox for this read
}

TEST(ParserQueues, PullFormsAndDestinations) {
    auto conn = std::make_shared<FakeConnector>();
    Nerio2FrameParser parser(conn);
    CloudFields s;
    s.start = 100;
    // (130 - 100) / 10 = 3 points, which matches the three intensity and distance pairs below.
    s.end = 130;
    s.res = 10;
    s.delay = 5;
    s.ts_high = 7;
    s.ts_low = 0x01020304;
    s.ptp_en = 1;
    s.packet_id = 0x0A0B0C0D;
    const Bytes f = frame(cloud_payload(s, {1, 11, 2, 12, 3, 13}));
    // Three identical scans, one for each form of recvData below.
    for (int i = 0; i < 3; ++i) conn->deliver(f);
    EXPECT_EQ(parser.getScansAvailable(), 3u);

    nerio_response_scan_t buf[8];
    // The 999 has to be overwritten with the number of points received.
    uint16_t count = 999;
    uint32_t ts = 0;
    ASSERT_TRUE(parser.recvData(buf, count, ts, 10));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(ts, 0x01020304u);  // low word only
    EXPECT_EQ(buf[2].distance, 13);

    // A vector that is too long is cut to the points received, so no stale entries remain behind
    // them.
    std::vector<nerio_response_scan> vec(50);
    ASSERT_TRUE(parser.recvData(vec, ts, 10));
    EXPECT_EQ(vec.size(), 3u);

    nerio_packet_info_scan_t info;
    info.vec_buff.resize(10);
    ASSERT_TRUE(parser.recvData(info, 10));
    EXPECT_EQ(info.vec_buff.size(), 3u);
    EXPECT_EQ(info.time_delay, 5u);
    EXPECT_EQ(info.time_stamp, 0x01020304u);
    // The scan's number and whole stamp, so that a caller can tell lost and repeated scans.
    EXPECT_EQ(info.packet_id, 0x0A0B0C0Du);
    // The high word 7 forms the upper 32 bits and the low word the lower 32.
    EXPECT_EQ(info.time_stamp64, 0x0000000701020304ull);
    // The three scans are used up, so this call waits out its time and fails.
    EXPECT_FALSE(parser.recvData(info, 10));
    EXPECT_EQ(info.vec_buff.size(), 3u);  // untouched on time-out
}
