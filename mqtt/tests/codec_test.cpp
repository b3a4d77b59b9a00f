// The packet encoder and decoder against byte sequences worked out by hand from the MQTT 3.1.1
// packet layouts, and against the malformed packets a broker or a broken link could hand us.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec.h"

namespace {

// Compares the codec's output with packets written out byte by byte, and feeds it both valid and
// broken input, without sockets or a broker. Lists of numbers become wire strings here, and
// results are compared as hex text so that a failure prints readable bytes. The encoder tests also
// check what happens to the output string on refusal, the parser tests go through raw(), which
// first cuts one packet out of its bytes, and the reader tests feed a stream in pieces.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

// The loop variable must be unsigned: a plain char of 0x80 or more can be negative, and shifting
// it would index before the digit table.
std::string hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : s) {
        o += d[c >> 4];
        o += d[c & 15];
        o += ' ';
    }
    return o;
}

// A body length and the bytes that encode it in the fixed header.
struct LengthCase {
    size_t value;
    std::string encoded;
};

class RemainingLength : public ::testing::TestWithParam<LengthCase> {};

// The boundaries where one more length byte is needed, both ways.
TEST_P(RemainingLength, EncodesAndDecodesAtEveryByteBoundary) {
    const auto& c = GetParam();
    std::string out;
    ASSERT_TRUE(mqtt::encode_remaining_length(c.value, out));
    EXPECT_EQ(hex(out), hex(c.encoded));
    // As the length of a packet whose body is not there yet: the decoder must ask for more,
    // unless the body is empty.
    const std::string head = std::string(1, '\x30') + c.encoded;
    // A PUBLISH header with its length and no body: what a reader holds when only the start of a
    // packet has come in.
    mqtt::RawPacket p;
    size_t used = 0;
    const auto st = mqtt::split_packet(reinterpret_cast<const uint8_t*>(head.data()), head.size(),
                                       mqtt::MAX_REMAINING_LENGTH, p, used);
    // With length 0 the two header bytes are the whole packet, so it is complete and both are used
    // up.
    if (c.value == 0) {
        EXPECT_EQ(st, mqtt::DecodeStatus::complete);
        EXPECT_EQ(used, 2u);
    } else {
        EXPECT_EQ(st, mqtt::DecodeStatus::need_more);
    }
}

// Each byte carries seven bits, lowest first, and its top bit says that another follows. 127 fits
// in 7F, while 128 needs 80 01, which is 0 + 1 * 128. The pairs sit on both sides of each step up
// to the four-byte maximum, 268435455.
INSTANTIATE_TEST_SUITE_P(Boundaries, RemainingLength,
                         ::testing::Values(LengthCase{0, bytes({0x00})},
                                           LengthCase{127, bytes({0x7F})},
                                           LengthCase{128, bytes({0x80, 0x01})},
                                           LengthCase{16383, bytes({0xFF, 0x7F})},
                                           LengthCase{16384, bytes({0x80, 0x80, 0x01})},
                                           LengthCase{2097151, bytes({0xFF, 0xFF, 0x7F})},
                                           LengthCase{2097152, bytes({0x80, 0x80, 0x80, 0x01})},
                                           LengthCase{268435455, bytes({0xFF, 0xFF, 0xFF, 0x7F})}));

TEST(RemainingLengthLimits, BeyondFourBytesIsRefusedBothWays) {
    std::string out;
    EXPECT_FALSE(mqtt::encode_remaining_length(268435456, out));
    // The fourth length byte still has its top bit set, announcing a fifth that MQTT does not
    // allow.
    const std::string five = bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
    mqtt::RawPacket p;
    size_t used = 0;
    EXPECT_EQ(mqtt::split_packet(reinterpret_cast<const uint8_t*>(five.data()), five.size(),
                                 mqtt::MAX_REMAINING_LENGTH, p, used),
              mqtt::DecodeStatus::malformed);
    // A packet longer than the reader allows is refused before its body arrives.
    const std::string big = bytes({0x30, 0x80, 0x01});
    // 80 01 means 128, one more than the limit of 127 passed here. The answer is malformed and not
    // need_more, so a reader never waits for or stores such a body.
    EXPECT_EQ(
        mqtt::split_packet(reinterpret_cast<const uint8_t*>(big.data()), big.size(), 127, p, used),
        mqtt::DecodeStatus::malformed);
}

// 0E is 14: ten bytes of protocol name, level, flags and keep-alive, then the two-byte length and
// "c1". Flags 02 mean clean session alone, and 00 3C is 60 s.
TEST(Connect, MinimalPacketIsByteExact) {
    mqtt::ConnectOptions o;
    o.client_id = "c1";
    o.keepalive_s = 60;
    std::string out;
    ASSERT_TRUE(mqtt::encode_connect(o, out));
    EXPECT_EQ(hex(out), hex(bytes({0x10, 0x0E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00,
                                   0x3C, 0x00, 0x02, 'c', '1'})));
}

// EE is user name 80 + password 40 + will retain 20 + will QoS 1 08 + will 04 + clean session 02.
// The fields follow in the fixed order client id, will topic, will payload, user name, password,
// and the keep-alive of 300 is 01 2C.
TEST(Connect, WillAndCredentialsSetTheirFlagsAndComeInOrder) {
    mqtt::ConnectOptions o;
    o.client_id = "id";
    o.keepalive_s = 300;
    o.will = mqtt::Will{"s/t", "off", 1, true};
    o.username = "u";
    // The explicit length is needed, since building from the literal alone would stop at the NUL.
    o.password = std::string("p\0w", 3);  // binary data, length-prefixed
    std::string out;
    ASSERT_TRUE(mqtt::encode_connect(o, out));
    EXPECT_EQ(hex(out),
              hex(bytes({0x10, 0x20, 0x00, 0x04, 'M',  'Q',  'T',  'T', 0x04, 0xEE, 0x01, 0x2C,
                         0x00, 0x02, 'i',  'd',  0x00, 0x03, 's',  '/', 't',  0x00, 0x03, 'o',
                         'f',  'f',  0x00, 0x01, 'u',  0x00, 0x03, 'p', 0x00, 'w'})));
    // Without clean session and with a QoS 0 will that is not retained.
    o.clean_session = false;
    o.will = mqtt::Will{"w", "", 0, false};
    o.password.reset();
    // out still holds the previous packet; the check below works only because the encoder replaces
    // the contents and does not append.
    ASSERT_TRUE(mqtt::encode_connect(o, out));
    // Index 9 is the flags byte, after two header bytes, six for the name and one for the level.
    // 84 is user name 80 plus will 04.
    EXPECT_EQ(static_cast<uint8_t>(out[9]), 0x84);
}

TEST(Connect, RefusesWhatABrokerMustReject) {
    struct Bad {
        const char* why;
        mqtt::ConnectOptions o;
    };
    std::vector<Bad> cases;
    // A valid starting point, so each case has exactly one defect and a refusal can only come from
    // that.
    auto base = [] {
        mqtt::ConnectOptions o;
        o.client_id = "x";
        return o;
    };
    {
        auto o = base();
        o.password = "p";
        cases.push_back({"password without user name", o});
    }
    {
        auto o = base();
        o.will = mqtt::Will{"a/#", "x", 0, false};
        cases.push_back({"wildcard in the will topic", o});
    }
    {
        auto o = base();
        o.will = mqtt::Will{"a", "x", 3, false};
        cases.push_back({"will QoS 3", o});
    }
    {
        auto o = base();
        // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte.
        o.client_id = "\xC3\x28";
        cases.push_back({"client id not UTF-8", o});
    }
    {
        auto o = base();
        // One more than the 65535 that a 16-bit length prefix can express.
        o.username = std::string(65536, 'u');
        cases.push_back({"user name too long", o});
    }
    for (const auto& c : cases) {
        // A refused encode must leave the caller's string as it was, with no half-written packet
        // in it.
        std::string out = "kept";
        EXPECT_FALSE(mqtt::encode_connect(c.o, out)) << c.why;
        EXPECT_EQ(out, "kept") << c.why;
    }
}

// 33 is PUBLISH 30 + QoS 1 02 + retain 01. The length 9 is 2 + 3 for the topic, 2 for the packet
// id and 2 for the payload.
TEST(Publish, QosOneRetainedIsByteExact) {
    mqtt::Publish p{"a/b", "hi", 1, true, false, 10};
    std::string out;
    ASSERT_TRUE(mqtt::encode_publish(p, out));
    EXPECT_EQ(hex(out), hex(bytes({0x33, 0x09, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x0A, 'h', 'i'})));
    // Packets at QoS 0 carry no id, so the length drops by two to 7 although packet_id is still
    // set to 10.
    p.qos = 0;
    p.retain = false;
    p.dup = true;  // has no meaning at QoS 0 and must not be sent
    ASSERT_TRUE(mqtt::encode_publish(p, out));
    EXPECT_EQ(hex(out), hex(bytes({0x30, 0x07, 0x00, 0x03, 'a', '/', 'b', 'h', 'i'})));
    p.qos = 1;
    ASSERT_TRUE(mqtt::encode_publish(p, out));
    // 3A is 30 + DUP 08 + QoS 1 02: the flag that was left out at QoS 0 is sent now.
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x3A);
}

TEST(Publish, RefusesBadTopicsQosAndIds) {
    // The initialisers run topic, payload, QoS, retain, DUP, packet id. C0 AF is a two-byte
    // spelling of "/", and ED A0 80 encodes the surrogate D800; UTF-8 forbids both.
    const std::vector<std::pair<const char*, mqtt::Publish>> cases = {
        {"empty topic", {"", "x", 0, false, false, 0}},
        {"plus", {"a/+/b", "x", 0, false, false, 0}},
        {"hash", {"a/#", "x", 0, false, false, 0}},
        {"NUL", {std::string("a\0b", 3), "x", 0, false, false, 0}},
        {"overlong UTF-8", {"\xC0\xAF", "x", 0, false, false, 0}},
        {"surrogate", {"\xED\xA0\x80", "x", 0, false, false, 0}},
        {"topic too long", {std::string(65536, 't'), "x", 0, false, false, 0}},
        {"QoS 2 is not supported", {"a", "x", 2, false, false, 1}},
        {"QoS 1 without id", {"a", "x", 1, false, false, 0}},
    };
    for (const auto& [why, p] : cases) {
        std::string out;
        EXPECT_FALSE(mqtt::encode_publish(p, out)) << why;
    }
    std::string out;
    // The counterparts that must pass: a topic of exactly 65535 bytes, and one with three-byte and
    // four-byte characters.
    EXPECT_TRUE(mqtt::encode_publish({std::string(65535, 't'), "", 0, false, false, 0}, out));
    EXPECT_TRUE(mqtt::encode_publish({"线/\xF0\x9F\x93\xA6", "", 0, false, false, 0}, out));
}

TEST(Subscribe, LayoutAndFilterRules) {
    std::string out;
    // 82 is SUBSCRIBE with the flag bits 0010 that MQTT prescribes. The length 12 is 2 for the id,
    // 6 for "a/+" with its prefix and QoS, and 4 for "#".
    ASSERT_TRUE(mqtt::encode_subscribe(7, {{"a/+", 1}, {"#", 0}}, out));
    EXPECT_EQ(hex(out), hex(bytes({0x82, 0x0C, 0x00, 0x07, 0x00, 0x03, 'a', '/', '+', 0x01, 0x00,
                                   0x01, '#', 0x00})));
    // "#" must be the last level and stand alone in it, "+" must fill a whole level, and a filter
    // may not be empty.
    for (const char* bad : {"a/#/b", "a+", "a/b#", ""})
        EXPECT_FALSE(mqtt::encode_subscribe(1, {{bad, 0}}, out)) << bad;
    // Packet id 0 is not allowed, a SUBSCRIBE needs at least one filter, and QoS 3 does not exist.
    EXPECT_FALSE(mqtt::encode_subscribe(0, {{"a", 0}}, out));
    EXPECT_FALSE(mqtt::encode_subscribe(1, {}, out));
    EXPECT_FALSE(mqtt::encode_subscribe(1, {{"a", 3}}, out));
}

// The packet id goes out high byte first, so 0x1234 becomes 12 34.
TEST(SmallPackets, AreByteExact) {
    EXPECT_EQ(hex(mqtt::encode_puback(0x1234)), hex(bytes({0x40, 0x02, 0x12, 0x34})));
    EXPECT_EQ(hex(mqtt::encode_pingreq()), hex(bytes({0xC0, 0x00})));
    EXPECT_EQ(hex(mqtt::encode_disconnect()), hex(bytes({0xE0, 0x00})));
}

// Cuts exactly one packet out of wire and fails the test when bytes are missing or left over. A
// bad packet in the tests below must therefore have a correct outer length; otherwise it would
// fail here and not in its parser.
mqtt::RawPacket raw(const std::string& wire) {
    mqtt::RawPacket p;
    size_t used = 0;
    EXPECT_EQ(mqtt::split_packet(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(),
                                 1 << 20, p, used),
              mqtt::DecodeStatus::complete)
        << hex(wire);
    EXPECT_EQ(used, wire.size());
    return p;
}

TEST(Decode, AcceptsWellFormedBrokerPackets) {
    // Both start with values the first packet does not contain, so the checks show that the parser
    // really wrote them.
    bool sp = true;
    uint8_t rc = 9;
    ASSERT_TRUE(mqtt::parse_connack(raw(bytes({0x20, 0x02, 0x00, 0x05})), sp, rc));
    EXPECT_FALSE(sp);
    EXPECT_EQ(rc, mqtt::CONNACK_NOT_AUTHORIZED);
    ASSERT_TRUE(mqtt::parse_connack(raw(bytes({0x20, 0x02, 0x01, 0x00})), sp, rc));
    EXPECT_TRUE(sp);
    uint16_t id = 0;
    ASSERT_TRUE(mqtt::parse_puback(raw(bytes({0x40, 0x02, 0xAB, 0xCD})), id));
    EXPECT_EQ(id, 0xABCD);
    std::vector<uint8_t> codes;
    // 80 is a valid answer here, a refused filter: the packet parses and the caller judges the
    // codes.
    ASSERT_TRUE(mqtt::parse_suback(raw(bytes({0x90, 0x04, 0x00, 0x07, 0x01, 0x80})), id, codes));
    EXPECT_EQ(id, 7);
    EXPECT_EQ(codes, (std::vector<uint8_t>{1, 0x80}));
    EXPECT_TRUE(mqtt::parse_pingresp(raw(bytes({0xD0, 0x00}))));
    mqtt::Publish p;
    // 3B is 30 + DUP 08 + QoS 1 02 + retain 01, and the payload is what remains after the topic
    // and the id.
    ASSERT_TRUE(mqtt::parse_publish(
        raw(bytes({0x3B, 0x08, 0x00, 0x01, 't', 0x00, 0x05, 'x', 'y', 'z'})), p));
    EXPECT_EQ(p.topic, "t");
    EXPECT_EQ(p.payload, "xyz");
    EXPECT_EQ(p.qos, 1);
    EXPECT_TRUE(p.dup);
    EXPECT_TRUE(p.retain);
    EXPECT_EQ(p.packet_id, 5);
}

TEST(Decode, RefusesMalformedBrokerPackets) {
    struct Case {
        const char* why;
        std::string wire;
    };
    // In each packet the outer length matches its bytes, so the defect lies in the flags or the
    // body. In 36, for example, both QoS bits are set, which makes 3.
    const std::vector<Case> cases = {
        {"CONNACK reserved header flags", bytes({0x21, 0x02, 0x00, 0x00})},
        {"CONNACK too long", bytes({0x20, 0x03, 0x00, 0x00, 0x00})},
        {"CONNACK reserved ack flags", bytes({0x20, 0x02, 0x02, 0x00})},
        {"CONNACK refusal with a session", bytes({0x20, 0x02, 0x01, 0x04})},
        {"PUBACK id 0", bytes({0x40, 0x02, 0x00, 0x00})},
        {"PUBACK reserved flags", bytes({0x42, 0x02, 0x00, 0x01})},
        {"PUBACK short", bytes({0x40, 0x01, 0x00})},
        {"SUBACK return code 3", bytes({0x90, 0x03, 0x00, 0x01, 0x03})},
        {"SUBACK without codes", bytes({0x90, 0x02, 0x00, 0x01})},
        {"PINGRESP with a body", bytes({0xD0, 0x01, 0x00})},
        {"PUBLISH QoS 3", bytes({0x36, 0x03, 0x00, 0x01, 't'})},
        {"PUBLISH QoS 0 with DUP", bytes({0x38, 0x03, 0x00, 0x01, 't'})},
        {"PUBLISH topic longer than the packet", bytes({0x30, 0x03, 0x00, 0x05, 't'})},
        {"PUBLISH empty topic", bytes({0x30, 0x02, 0x00, 0x00})},
        {"PUBLISH wildcard topic", bytes({0x30, 0x03, 0x00, 0x01, '#'})},
        {"PUBLISH QoS 1 without id", bytes({0x32, 0x04, 0x00, 0x01, 't', 0x00})},
        {"PUBLISH QoS 1 id 0", bytes({0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x00})},
        {"PUBLISH topic not UTF-8", bytes({0x30, 0x03, 0x00, 0x01, 0xFF})},
    };
    for (const auto& c : cases) {
        const mqtt::RawPacket p = raw(c.wire);
        bool sp = false;
        uint8_t rc = 0;
        uint16_t id = 0;
        std::vector<uint8_t> codes;
        mqtt::Publish pub;
        // Every parser gets every packet: the one it is meant for must see the defect, and the
        // others must turn it down for its type.
        EXPECT_FALSE(mqtt::parse_connack(p, sp, rc) || mqtt::parse_puback(p, id) ||
                     mqtt::parse_suback(p, id, codes) || mqtt::parse_pingresp(p) ||
                     mqtt::parse_publish(p, pub))
            << c.why;
    }
}

// A publish survives any cut of the stream into pieces, between other packets.
TEST(Reader, ReassemblesPacketsCutAnywhere) {
    std::string payload(300, 'p');  // a two-byte length
    // The values wrap at 256, so the payload holds every byte, including ones that look like
    // packet headers.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i);
    std::string stream = bytes({0xD0, 0x00});
    std::string pub;
    ASSERT_TRUE(mqtt::encode_publish({"line/7/result", payload, 1, false, true, 42}, pub));
    // The stream is 326 bytes: a PINGRESP of 2, the PUBLISH of 320 (3 of header, 15 of topic, 2 of
    // id, 300 of payload) and a PUBACK of 4.
    stream += pub + bytes({0x40, 0x02, 0x00, 0x2A});
    // Step 1 also splits the two length bytes, 301 cuts inside the payload, and 1000 hands over
    // all three packets in one feed.
    for (size_t step : {1u, 2u, 3u, 7u, 301u, 1000u}) {
        mqtt::PacketReader r;
        std::vector<mqtt::RawPacket> got;
        for (size_t at = 0; at < stream.size(); at += step) {
            // The last piece is usually shorter than step, so its size is capped at what is left.
            r.feed(stream.data() + at, std::min(step, stream.size() - at));
            mqtt::RawPacket p;
            while (r.next(p) == mqtt::DecodeStatus::complete) got.push_back(p);
        }
        ASSERT_EQ(got.size(), 3u) << step;
        EXPECT_TRUE(mqtt::parse_pingresp(got[0]));
        mqtt::Publish back;
        ASSERT_TRUE(mqtt::parse_publish(got[1], back));
        EXPECT_EQ(back.topic, "line/7/result");
        EXPECT_EQ(back.payload, payload);
        EXPECT_EQ(back.packet_id, 42);
        EXPECT_TRUE(back.dup);
        uint16_t id = 0;
        EXPECT_TRUE(mqtt::parse_puback(got[2], id));
        // Nothing may stay behind once the last packet is out, or a long connection would gather
        // leftovers.
        EXPECT_EQ(r.buffered(), 0u);
    }
}

TEST(Reader, StaysBrokenAfterAMalformedLength) {
    mqtt::PacketReader r(100);
    // The sizes are passed explicitly because packet bytes can include NUL, as in the PINGRESP
    // below.
    r.feed("\x30\xFF\xFF\xFF\xFF\x01", 6);
    mqtt::RawPacket p;
    EXPECT_EQ(r.next(p), mqtt::DecodeStatus::malformed);
    r.feed("\xD0\x00", 2);  // a valid packet afterwards cannot be trusted
    // Once a length is unreadable there is no telling where the next packet starts, so the error
    // has to stick even when well-formed bytes follow.
    EXPECT_EQ(r.next(p), mqtt::DecodeStatus::malformed);
}

}  // namespace
