// The client session against Debian's mosquitto, started for these tests on loopback (an open
// broker and one with a password file; see tests/mqtt/broker.py). The same tests run in the
// Windows build under Wine against the same brokers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "session.h"

using namespace std::chrono_literals;

namespace {

// Exercises mqtt::Session over real sockets, with most tests pairing a subscribing session and a
// publishing one on the same broker. BrokerTest starts the network layer and stops the run when no
// broker port is known, while the NoBroker tests make their own sockets that refuse or stay
// silent. A subscriber has its SUBACK before anything is published, so a message that does not
// arrive is a failure and not a race. Absence is shown either by a short receive that must time
// out or by a marker message that must come first.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Port 0 stands for a missing or empty port file; SetUp checks for it before a test uses the open
// broker.
platform::Endpoint broker(const char* name) {
    const std::string port = read_text(std::string(NERIO2_MQTT_BROKER_DIR) + "/" + name + ".port");
    return {platform::LOOPBACK_IP, static_cast<uint16_t>(port.empty() ? 0 : std::stoi(port))};
}

// Topics and client ids of one test: the builds run these tests at the same time against
// brokers of their own, but parallel tests of one build share a broker.
std::string unique(const std::string& what) {
    // Each call draws a new number, so a topic used by two sessions is built once and kept in a
    // variable.
    std::random_device rd;
    return what + "-" + testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(rd() % 1000000);
}

// Sets only the id and a keep-alive long enough that no ping is due in the short tests; the others
// change single fields on the returned copy.
mqtt::ConnectOptions options(const std::string& id) {
    mqtt::ConnectOptions o;
    o.client_id = id;
    o.keepalive_s = 30;
    return o;
}

class BrokerTest : public ::testing::Test {
  protected:
    // When one of these fails, gtest skips the test body but still runs TearDown.
    void SetUp() override {
        ASSERT_TRUE(platform::net_startup());
        ASSERT_NE(broker("open").port, 0) << "no broker: run through CTest (fixture mqtt_broker)";
    }
    void TearDown() override { platform::net_cleanup(); }

    // A subscriber to `filter` at QoS 1.
    void subscribe(mqtt::Session& s, const std::string& filter) {
        ASSERT_EQ(s.connect(broker("open"), options(unique("sub")), 5000).status,
                  mqtt::ConnectStatus::ok)
            << s.last_error();
        // A SUBACK can also carry a refusal (0x80) or a lower QoS than asked for, so a true return
        // alone does not prove that QoS 1 was granted.
        std::vector<uint8_t> granted;
        ASSERT_TRUE(s.subscribe({{filter, 1}}, 5000, &granted)) << s.last_error();
        ASSERT_EQ(granted, std::vector<uint8_t>{1});
    }
};

TEST_F(BrokerTest, PublishedMessagesArriveWithTheirTopicPayloadAndQos) {
    const std::string base = unique("t");
    mqtt::Session sub;
    // The filter covers both topics below the base, so one subscription receives the two messages.
    subscribe(sub, base + "/#");
    mqtt::Session pub;
    ASSERT_EQ(pub.connect(broker("open"), options(unique("pub")), 5000).status,
              mqtt::ConnectStatus::ok);
    // Bytes of every value, NUL included, and a payload longer than one receive buffer.
    std::string binary(70000, '\0');
    // 7 and 256 have no common factor, so every run of 256 bytes holds each value once; i = 37
    // gives 259, stored as 3.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(pub.publish(base + "/q1", binary, 1, false, 5000)) << pub.last_error();
    // The QoS 1 publish above returned only after its PUBACK, so this one is sent second and
    // expected second.
    ASSERT_TRUE(pub.publish(base + "/q0/线", "{\"a\":1}", 0, false, 5000));
    mqtt::Publish m;
    ASSERT_TRUE(sub.receive(m, 5000)) << sub.last_error();
    EXPECT_EQ(m.topic, base + "/q1");
    EXPECT_EQ(m.payload, binary);
    // A broker delivers at the lower of the published and the granted QoS: 1 and 1 give 1 here, 0
    // and 1 give 0 for the second message.
    EXPECT_EQ(m.qos, 1);
    // Not a stored message: the subscription was there before the publish.
    EXPECT_FALSE(m.retain);
    ASSERT_TRUE(sub.receive(m, 5000));
    EXPECT_EQ(m.topic, base + "/q0/线");
    EXPECT_EQ(m.payload, "{\"a\":1}");
    EXPECT_EQ(m.qos, 0);
}

TEST_F(BrokerTest, RetainedMessageReachesALaterSubscriberAndAnEmptyOneClearsIt) {
    const std::string topic = unique("r") + "/status";
    mqtt::Session pub;
    ASSERT_EQ(pub.connect(broker("open"), options(unique("pub")), 5000).status,
              mqtt::ConnectStatus::ok);
    ASSERT_TRUE(pub.publish(topic, "first", 1, true, 5000));
    ASSERT_TRUE(pub.publish(topic, "second", 1, true, 5000));
    {
        mqtt::Session late;
        subscribe(late, topic);
        mqtt::Publish m;
        ASSERT_TRUE(late.receive(m, 5000));
        EXPECT_EQ(m.payload, "second");  // only the newest is kept
        EXPECT_TRUE(m.retain);
        // Nothing may follow: "first" was replaced, not queued behind "second".
        EXPECT_FALSE(late.receive(m, 300));
    }
    // In MQTT a retained publish with an empty payload removes the stored message of its topic.
    ASSERT_TRUE(pub.publish(topic, "", 1, true, 5000));
    mqtt::Session later;
    subscribe(later, topic);
    mqtt::Publish m;
    // A message here would be either an old value or the empty one wrongly stored.
    EXPECT_FALSE(later.receive(m, 500)) << m.payload;
}

TEST_F(BrokerTest, QosOneMessagesKeepTheirOrder) {
    const std::string topic = unique("o") + "/seq";
    mqtt::Session sub;
    subscribe(sub, topic);
    mqtt::Session pub;
    ASSERT_EQ(pub.connect(broker("open"), options(unique("pub")), 5000).status,
              mqtt::ConnectStatus::ok);
    // All 200 are published before the first is read, so the order must also hold for messages
    // waiting in the broker or the socket. Each call waits for its PUBACK before the next is sent.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(pub.publish(topic, std::to_string(i), 1, false, 5000));
    for (int i = 0; i < 200; ++i) {
        mqtt::Publish m;
        ASSERT_TRUE(sub.receive(m, 5000)) << i;
        // ASSERT ends the test at the first wrong number, since after one gap all later ones would
        // fail too.
        ASSERT_EQ(m.payload, std::to_string(i));
    }
}

TEST_F(BrokerTest, WillIsPublishedOnALostConnectionAndNotAfterDisconnect) {
    const std::string topic = unique("w") + "/status";
    mqtt::Session sub;
    subscribe(sub, topic);
    {
        mqtt::Session lost;
        auto o = options(unique("lost"));
        // Not retained, so that the stored state of the topic plays no part and the subscriber
        // sees only what is sent live.
        o.will = mqtt::Will{topic, "offline-lost", 1, false};
        ASSERT_EQ(lost.connect(broker("open"), o, 5000).status, mqtt::ConnectStatus::ok);
        // Closes the socket without DISCONNECT, which the broker takes for a lost connection and
        // answers with the will.
        lost.abandon();
    }
    mqtt::Publish m;
    ASSERT_TRUE(sub.receive(m, 5000));
    EXPECT_EQ(m.payload, "offline-lost");
    {
        mqtt::Session orderly;
        auto o = options(unique("orderly"));
        o.will = mqtt::Will{topic, "offline-orderly", 1, false};
        ASSERT_EQ(orderly.connect(broker("open"), o, 5000).status, mqtt::ConnectStatus::ok);
        // DISCONNECT makes the broker discard this will.
        orderly.disconnect();
    }
    // Gives a will that was wrongly published time to reach the subscriber ahead of the marker.
    std::this_thread::sleep_for(300ms);
    // Waiting for silence could miss a late will. A message known to arrive makes the check firm:
    // the next one received must be this one.
    mqtt::Session marker;
    ASSERT_EQ(marker.connect(broker("open"), options(unique("marker")), 5000).status,
              mqtt::ConnectStatus::ok);
    ASSERT_TRUE(marker.publish(topic, "marker", 1, false, 5000));
    ASSERT_TRUE(sub.receive(m, 5000));
    EXPECT_EQ(m.payload, "marker");  // no will came before it
}

TEST_F(BrokerTest, PasswordBrokerRefusesWrongCredentialsAndAcceptsTheRightOnes) {
    const std::string right = read_text(std::string(NERIO2_MQTT_BROKER_DIR) + "/auth.password");
    ASSERT_FALSE(right.empty());
    // One login attempt with the status and CONNACK code it must produce; an empty optional leaves
    // that field out of the CONNECT packet.
    struct Case {
        const char* why;
        std::optional<std::string> user, password;
        mqtt::ConnectStatus status;
        uint8_t code;
    };
    // All four refusals carry the same code, so the client cannot tell a wrong password from an
    // unknown user.
    const std::vector<Case> cases = {
        {"anonymous", std::nullopt, std::nullopt, mqtt::ConnectStatus::refused_by_broker,
         mqtt::CONNACK_NOT_AUTHORIZED},
        {"wrong password", "line", right + "x", mqtt::ConnectStatus::refused_by_broker,
         mqtt::CONNACK_NOT_AUTHORIZED},
        {"no password", "line", std::nullopt, mqtt::ConnectStatus::refused_by_broker,
         mqtt::CONNACK_NOT_AUTHORIZED},
        {"unknown user", "other", right, mqtt::ConnectStatus::refused_by_broker,
         mqtt::CONNACK_NOT_AUTHORIZED},
        {"right", "line", right, mqtt::ConnectStatus::ok, 0},
    };
    for (const auto& c : cases) {
        // A new session for each case, so no state carries over from a refused attempt.
        mqtt::Session s;
        auto o = options(unique("auth"));
        o.username = c.user;
        o.password = c.password;
        const auto r = s.connect(broker("auth"), o, 5000);
        EXPECT_EQ(r.status, c.status) << c.why << ": " << s.last_error();
        EXPECT_EQ(r.return_code, c.code) << c.why;
        // A refusal must leave the socket closed, not merely report an error.
        EXPECT_EQ(s.connected(), c.status == mqtt::ConnectStatus::ok) << c.why;
        if (s.connected()) {
            EXPECT_TRUE(s.publish("auth/ok", "x", 1, false, 5000));
        }
    }
}

// MQTT 3.1.1 allows an empty client id only with a clean session, because a kept session needs a
// name to be found by.
TEST_F(BrokerTest, BrokerRejectsAnEmptyIdThatAsksToKeepItsSession) {
    mqtt::Session s;
    auto o = options("");
    o.clean_session = false;
    const auto r = s.connect(broker("open"), o, 5000);
    EXPECT_EQ(r.status, mqtt::ConnectStatus::refused_by_broker);
    EXPECT_EQ(r.return_code, mqtt::CONNACK_ID_REJECTED);
    // With a clean session the broker names the client itself.
    o.clean_session = true;
    // The same Session object is used again, so a refused connect must leave it able to start
    // afresh.
    EXPECT_EQ(s.connect(broker("open"), o, 5000).status, mqtt::ConnectStatus::ok);
}

// Keep-alive 1 s: a ping every half second, each answered within the keep-alive, or the session
// gives the connection up.
TEST_F(BrokerTest, PingsKeepAnIdleConnectionAlive) {
    // With the keep-alive at 1 s, pings fall due near 0.5, 1.0, 1.5 and 2.0 s, so four are certain
    // within 2.5 s, while a fifth lies on the edge and is not required.
    mqtt::Session s;
    auto o = options(unique("idle"));
    o.keepalive_s = 1;
    ASSERT_EQ(s.connect(broker("open"), o, 5000).status, mqtt::ConnectStatus::ok);
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < end) ASSERT_TRUE(s.service(100)) << s.last_error();
    EXPECT_GE(s.pings_sent(), 4u);
    // After the idle time the connection must still carry a ping and an acknowledged message.
    EXPECT_TRUE(s.ping(5000));
    EXPECT_TRUE(s.publish(unique("idle") + "/after", "x", 1, false, 5000)) << s.last_error();
}

// A second connection with the same client id makes the broker close the first one.
TEST_F(BrokerTest, SessionNoticesThatTheBrokerClosedIt) {
    // Both sessions connect with these same options, and so with the same client id.
    const auto o = options(unique("same"));
    mqtt::Session first;
    ASSERT_EQ(first.connect(broker("open"), o, 5000).status, mqtt::ConnectStatus::ok);
    mqtt::Session second;
    ASSERT_EQ(second.connect(broker("open"), o, 5000).status, mqtt::ConnectStatus::ok);
    const auto end = std::chrono::steady_clock::now() + 10s;
    // service() does the work and returns false once it sees the loss; the 10 s only bound the
    // wait if it never does.
    while (first.service(100) && std::chrono::steady_clock::now() < end) {
    }
    EXPECT_FALSE(first.connected());
    // Publishing on a closed session must fail by itself and not reconnect, while the second
    // connection stays usable.
    EXPECT_FALSE(first.publish("same/x", "x", 1, false, 1000));
    EXPECT_TRUE(second.publish("same/x", "x", 1, false, 5000));
}

TEST(NoBroker, RefusedPortIsUnreachable) {
    ASSERT_TRUE(platform::net_startup());
    // A port bound but not listening refuses connections.
    platform::Socket holder(platform::tcp_socket());
    // Port 0 makes the system pick a free port, and holding the socket keeps any other process
    // from listening there.
    ASSERT_TRUE(platform::bind_socket(holder.get(), {platform::LOOPBACK_IP, 0}));
    platform::Endpoint at;
    ASSERT_TRUE(platform::local_endpoint(holder.get(), at));
    mqtt::Session s;
    const auto r = s.connect({platform::LOOPBACK_IP, at.port}, options("x"), 3000);
    EXPECT_EQ(r.status, mqtt::ConnectStatus::unreachable) << s.last_error();
    EXPECT_FALSE(s.connected());
    platform::net_cleanup();
}

// A peer that takes the TCP connection and never answers: the CONNACK wait runs out, or the
// owner's cancel flag ends it early.
TEST(NoBroker, SilentPeerTimesOutOrIsCancelled) {
    ASSERT_TRUE(platform::net_startup());
    platform::Socket ls(platform::tcp_socket());
    ASSERT_TRUE(platform::bind_socket(ls.get(), {platform::LOOPBACK_IP, 0}));
    // Listening without accept lets the TCP connection succeed from the listen queue, so the wait
    // under test is the one for the CONNACK.
    ASSERT_TRUE(platform::listen_socket(ls.get(), 8));
    platform::Endpoint at;
    ASSERT_TRUE(platform::local_endpoint(ls.get(), at));
    const platform::Endpoint to{platform::LOOPBACK_IP, at.port};
    {
        mqtt::Session s;
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = s.connect(to, options("x"), 400);
        EXPECT_EQ(r.status, mqtt::ConnectStatus::timed_out) << s.last_error();
        // t0 is taken before the call, so a shorter time would mean that connect gave up early.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
        EXPECT_FALSE(s.connected());
    }
    {
        // Declared before the session, which keeps only a pointer to it.
        std::atomic<bool> cancel{false};
        mqtt::Session s(&cancel);
        std::thread t([&] {
            std::this_thread::sleep_for(200ms);
            cancel = true;
        });
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = s.connect(to, options("y"), 60000);
        // Joined before the block ends: the thread uses the flag by reference, and destroying a
        // joinable std::thread terminates the program.
        t.join();
        EXPECT_EQ(r.status, mqtt::ConnectStatus::cancelled);
        // A wide bound, so a slow machine does not fail the test, yet well short of the time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // far from the 60 s allowed
    }
    platform::net_cleanup();
}

}  // namespace
