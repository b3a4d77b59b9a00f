// The service's result publisher against Debian's mosquitto (the fixture's brokers), in-process:
// topics and order, the retained status with its will, the outbox across an outage, the bound,
// and what the console says about credentials. Runs natively and under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "mqtt_publisher.h"
#include "platform/net.h"
#include "session.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs a real MqttPublisher and looks at it from three sides: the messages a separate
// mqtt::Session receives from the broker, the console lines gathered in Lines, and the health
// figures. The fixture makes one topic prefix and one outbox directory per test, and options()
// hands both to the publisher, so two publishers run one after the other in a test work on the
// same queue on disk. The callbacks in those options capture the fixture, so a publisher must be
// gone before the fixture is. Broker ports and the password are read from text files under
// NERIO2_MQTT_BROKER_DIR.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// A missing or empty port file reads as an empty string and gives 0, which SetUp reports as "no
// broker". Text that is not a number makes std::stoi throw.
uint16_t broker_port(const char* name) {
    const std::string p = read_text(std::string(NERIO2_MQTT_BROKER_DIR) + "/" + name + ".port");
    return static_cast<uint16_t>(p.empty() ? 0 : std::stoi(p));
}

// The test name keeps parallel tests apart, and the random number keeps a rerun away from messages
// a broker still retains. Two calls give different names, so a name needed twice has to be stored.
std::string unique(const std::string& what) {
    std::random_device rd;
    return what + "-" + testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(rd() % 1000000);
}

// Console lines the publisher printed.
struct Lines {
    // The say callback can add a line while the test thread is searching, so every access to v
    // takes this lock.
    std::mutex m;
    std::vector<std::string> v;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> lk(m);
        v.push_back(s);
    }
    // Returns a joined copy, so callers search and print it without holding the lock.
    std::string all() {
        std::lock_guard<std::mutex> lk(m);
        std::string s;
        for (auto& l : v) s += l + "\n";
        return s;
    }
    // Polls the whole text gathered so far, so a line printed before the call counts as well. With
    // a wait of zero it returns false without looking.
    bool wait_for(const std::string& needle, std::chrono::milliseconds t) {
        const auto end = std::chrono::steady_clock::now() + t;
        while (std::chrono::steady_clock::now() < end) {
            if (all().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

class Publisher : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, but gtest still calls TearDown.
    void SetUp() override {
        ASSERT_TRUE(platform::net_startup());
        ASSERT_NE(broker_port("open"), 0) << "no broker: run through CTest (fixture mqtt_brokers)";
        // Made once and kept, because the publisher and the subscribers must agree on the same
        // prefix.
        prefix_ = "test/" + unique("line");
        outbox_ = (fs::temp_directory_path() / unique("outbox")).string();
    }
    void TearDown() override {
        // The error_code overload keeps a missing or locked directory from throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(outbox_, ec);
        platform::net_cleanup();
    }

    // The client id is new on each call while prefix and outbox directory stay those of the test.
    // That is how a second publisher finds what the first one left queued.
    MqttPublisher::Options options(uint16_t port) {
        MqttPublisher::Options o;
        o.settings.enable = true;
        o.settings.host = "127.0.0.1";
        o.settings.port = port;
        o.settings.qos = 1;
        o.settings.keepalive_s = 30;
        o.settings.outbox_max_mib = 64;
        o.client_id = unique("svc");
        o.prefix = prefix_;
        o.outbox_dir = outbox_;
        o.version = "9.9.9";
        o.mode = "tcp";
        // lidar_up_ is atomic because the test flips it while the publisher is running and may
        // call this.
        o.lidar = [this] {
            LidarLink l;
            l.address = "127.0.0.1:2368";
            l.connected = lidar_up_.load();
            return l;
        };
        o.say = [this](const std::string& s) { lines_.add(s); };
        // Keeps only the newest report; a test that reads it takes the same mutex.
        o.health = [this](const MqttHealth& h) {
            std::lock_guard<std::mutex> lk(health_mtx_);
            last_health_ = h;
        };
        o.connect_timeout_ms = 2000;
        o.backoff_s = {1};
        return o;
    }

    // A subscriber to everything under the prefix.
    void subscribe(mqtt::Session& s) {
        // ASSERT in a helper returns from the helper only: after a failure here the test is marked
        // failed but its body goes on.
        ASSERT_EQ(s.connect({platform::LOOPBACK_IP, broker_port("open")},
                            mqtt::ConnectOptions{unique("sub"), 30, true, {}, {}, {}}, 5000)
                      .status,
                  mqtt::ConnectStatus::ok);
        // Returns once the SUBACK is in, so anything published after this call is delivered to s.
        ASSERT_TRUE(s.subscribe({{prefix_ + "/#", 1}}, 5000));
    }

    // Messages on `topic` until `n` arrived or 10 s passed.
    static std::vector<mqtt::Publish> collect(mqtt::Session& s, const std::string& topic,
                                              size_t n) {
        // Messages on other topics are read and dropped, so a later call cannot find them. It
        // stops at n, so a surplus message goes unnoticed, and after the time limit it returns
        // fewer, which is why callers check the size.
        std::vector<mqtt::Publish> got;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            mqtt::Publish m;
            if (s.receive(m, 200) && m.topic == topic) got.push_back(m);
        }
        return got;
    }

    std::string prefix_, outbox_;
    std::atomic<bool> lidar_up_{true};
    Lines lines_;
    std::mutex health_mtx_;
    MqttHealth last_health_;
};

TEST_F(Publisher, ResultsGoToTheirTopicsInOrderAndTheLastIsRetained) {
    mqtt::Session sub;
    // Subscribed before the publisher starts, so the online status and the results are seen live
    // and in the order they were sent.
    subscribe(sub);
    MqttPublisher pub;
    ASSERT_TRUE(pub.start(options(broker_port("open"))));
    auto status = collect(sub, prefix_ + "/status", 1);
    ASSERT_EQ(status.size(), 1u) << lines_.all();
    EXPECT_NE(status[0].payload.find("\"state\":\"online\""), std::string::npos);
    EXPECT_NE(status[0].payload.find("\"version\":\"9.9.9\""), std::string::npos);
    EXPECT_NE(status[0].payload.find("\"connected\":true"), std::string::npos);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(pub.enqueue(i % 2 ? "check" : "count", "20260101/10000" + std::to_string(i),
                                "{\"n\":" + std::to_string(i) + "}"));
    // Reads both result topics in one loop, since collect() takes a single topic and would lose
    // the order between them.
    std::vector<std::string> order;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (order.size() < 5 && std::chrono::steady_clock::now() < end) {
        mqtt::Publish m;
        if (!sub.receive(m, 200)) continue;
        // The retained copies on /result/last and any status messages are passed over. "/result/"
        // has 8 characters, so the entry for i = 1 becomes "check" followed by its payload.
        if (m.topic == prefix_ + "/result/count" || m.topic == prefix_ + "/result/check")
            order.push_back(m.topic.substr(prefix_.size() + 8) + m.payload);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"count{\"n\":0}", "check{\"n\":1}", "count{\"n\":2}",
                                               "check{\"n\":3}", "count{\"n\":4}"}));
    // The lidar drops: the status says so.
    lidar_up_ = false;
    // The loop above dropped any status message it met, so the next one is expected to come from
    // the change just made.
    status = collect(sub, prefix_ + "/status", 1);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_NE(status[0].payload.find("\"connected\":false"), std::string::npos);
    const auto h = pub.health();
    // Five results give five: the status messages and the copies on /result/last are not counted.
    EXPECT_EQ(h.published, 5u);
    EXPECT_EQ(h.outbox_messages, 0u);
    EXPECT_TRUE(h.connected);
    // Stopped before the late subscriber connects, so that the retained status it finds is the
    // offline one.
    pub.stop();
    // A late subscriber finds the newest result and the orderly offline.
    mqtt::Session late;
    subscribe(late);
    std::string last, off;
    // The two retained messages may come in either order; 20 tries of 200 ms allow about 4 s for
    // both.
    for (int i = 0; i < 20 && (last.empty() || off.empty()); ++i) {
        mqtt::Publish m;
        if (!late.receive(m, 200)) continue;
        // The broker sets the retain flag on stored messages it sends to a new subscription, which
        // tells them from live ones.
        EXPECT_TRUE(m.retain) << m.topic;
        if (m.topic == prefix_ + "/result/last") last = m.payload;
        if (m.topic == prefix_ + "/status") off = m.payload;
    }
    EXPECT_EQ(last, "{\"n\":4}");
    EXPECT_NE(off.find("\"state\":\"offline\""), std::string::npos) << off;
    EXPECT_NE(off.find("\"reason\":\"stopped\""), std::string::npos) << off;
    std::lock_guard<std::mutex> lk(health_mtx_);
    EXPECT_EQ(last_health_.state, "off");
}

// Results queued while no broker answers stay on disk and reach the broker, in order, from the
// next start.
TEST_F(Publisher, OutboxQueuedDuringAnOutageArrivesAfterARestart) {
    platform::Socket holder(platform::tcp_socket());  // bound, not listening: refuses
    // Port 0 lets the system choose a free port. The socket stays open until the end of the test,
    // so no other process can take the port and answer on it.
    ASSERT_TRUE(platform::bind_socket(holder.get(), {platform::LOOPBACK_IP, 0}));
    platform::Endpoint dead;
    ASSERT_TRUE(platform::local_endpoint(holder.get(), dead));
    {
        // The inner block destroys this publisher before the second one opens the same outbox
        // directory.
        MqttPublisher pub;
        ASSERT_TRUE(pub.start(options(dead.port)));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(pub.enqueue("count", "k" + std::to_string(i), "r" + std::to_string(i)));
        // Waiting for the line makes sure at least one attempt has failed before the health
        // figures are read.
        ASSERT_TRUE(
            lines_.wait_for("[MQTT] 无法连接代理 127.0.0.1:" + std::to_string(dead.port), 10s))
            << lines_.all();
        const auto h = pub.health();
        EXPECT_GE(h.failed, 1u);
        EXPECT_EQ(h.outbox_messages, 3u);
        EXPECT_FALSE(h.connected);
        // Retries go on in the background, so the snapshot may fall in a pause or in an attempt.
        EXPECT_EQ(h.state == "waiting" || h.state == "connecting", true) << h.state;
        EXPECT_GT(h.outbox_oldest_unix_ms, 0);
    }
    mqtt::Session sub;
    subscribe(sub);
    MqttPublisher pub;
    ASSERT_TRUE(pub.start(options(broker_port("open"))));
    const auto got = collect(sub, prefix_ + "/result/count", 3);
    ASSERT_EQ(got.size(), 3u) << lines_.all();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(got[static_cast<size_t>(i)].payload, "r" + std::to_string(i));
    EXPECT_TRUE(lines_.wait_for("[MQTT] 已连接代理 127.0.0.1", 5s)) << lines_.all();
}

// Each message is 400 KiB plus one digit, 409601 bytes. Two fit into 1 MiB (819202 of 1048576) and
// three do not (1228803), so messages 2, 3 and 4 each push out the oldest and only 3 and 4 remain.
TEST_F(Publisher, FullOutboxDropsTheOldestWithAConsoleLine) {
    platform::Socket holder(platform::tcp_socket());
    ASSERT_TRUE(platform::bind_socket(holder.get(), {platform::LOOPBACK_IP, 0}));
    platform::Endpoint dead;
    ASSERT_TRUE(platform::local_endpoint(holder.get(), dead));
    {
        auto o = options(dead.port);
        o.settings.outbox_max_mib = 1;
        MqttPublisher pub;
        ASSERT_TRUE(pub.start(o));
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(pub.enqueue("count", "k" + std::to_string(i),
                                    std::to_string(i) + std::string(400 * 1024, 'x')));
        EXPECT_EQ(pub.health().dropped, 3u);
        EXPECT_EQ(pub.health().outbox_messages, 2u);
    }
    // The line for the last drop: one message this time, three in total.
    EXPECT_NE(
        lines_.all().find("[MQTT] 待发队列已满 (上限 1 MiB): 丢弃最早的 1 条消息 (累计 3 条)"),
        std::string::npos)
        << lines_.all();
    mqtt::Session sub;
    subscribe(sub);
    MqttPublisher pub;
    ASSERT_TRUE(pub.start(options(broker_port("open"))));
    const auto got = collect(sub, prefix_ + "/result/count", 2);
    ASSERT_EQ(got.size(), 2u);
    // The first payload character is the message's number, so this shows which two survived.
    EXPECT_EQ(got[0].payload[0], '3');
    EXPECT_EQ(got[1].payload[0], '4');
}

TEST_F(Publisher, ConsoleSaysWhetherTheBrokerTookTheCredentials) {
    const std::string right = read_text(std::string(NERIO2_MQTT_BROKER_DIR) + "/auth.password");
    const std::string port = std::to_string(broker_port("auth"));
    // The broker's reason and the user name are parts of the line: in the line's language too.
    const struct {
        Language lang;
        bool good;
        std::string expect;
    } cases[] = {
        {Language::zh, false, "[MQTT] 代理拒绝连接: 未授权 (用户名或密码错误) (返回码 5)"},
        {Language::zh, true, "[MQTT] 已连接代理 127.0.0.1:" + port + " (用户 line)"},
        {Language::en, false,
         "[MQTT] the broker refused the connection: not authorized (wrong user name or password) "
         "(return code 5)"},
        {Language::en, true, "[MQTT] connected to the broker 127.0.0.1:" + port + " (user line)"},
    };
    // The console language is shared by the whole process. A destructor sets it back even when an
    // ASSERT leaves the loop early, so tests that look for the Chinese lines still find them.
    struct LanguageBack {
        ~LanguageBack() { set_console_language(Language::zh); }
    } back;
    for (const auto& c : cases) {
        set_console_language(c.lang);
        const bool good = c.good;
        // A new collector for each case, because wait_for would also match lines of an earlier
        // one. It is declared before the publisher and so outlives it.
        Lines said;
        auto o = options(broker_port("auth"));
        o.say = [&said](const std::string& s) { said.add(s); };
        o.settings.username = "line";
        o.has_password = true;
        o.password = good ? right : "not-the-password";
        MqttPublisher pub;
        ASSERT_TRUE(pub.start(o));
        EXPECT_TRUE(said.wait_for(c.expect, 10s)) << said.all();
        // Stopped first, so the search below covers the lines printed while stopping too.
        pub.stop();
        // The password is never printed.
        EXPECT_EQ(said.all().find(o.password), std::string::npos) << said.all();
    }
}

// A peer that takes the connection and never answers: finished tasks still go to the outbox at
// once, and the publisher stops without waiting out its connect time-out.
TEST_F(Publisher, SilentBrokerHoldsNothingBack) {
    // Nobody calls accept: the system completes the TCP handshake from the listen queue, and the
    // publisher then waits for a CONNACK that never comes.
    platform::Socket ls(platform::tcp_socket());
    ASSERT_TRUE(platform::bind_socket(ls.get(), {platform::LOOPBACK_IP, 0}));
    ASSERT_TRUE(platform::listen_socket(ls.get(), 8));
    platform::Endpoint at;
    ASSERT_TRUE(platform::local_endpoint(ls.get(), at));
    auto o = options(at.port);
    // Far longer than the test allows stop() to take, so a quick stop cannot be the time-out
    // running out.
    o.connect_timeout_ms = 60000;
    MqttPublisher pub;
    ASSERT_TRUE(pub.start(o));
    std::this_thread::sleep_for(300ms);  // the connect is under way
    // The same key three times still makes three queued messages.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pub.enqueue("check", "k", "x"));
    EXPECT_EQ(pub.health().outbox_messages, 3u);
    const auto t0 = std::chrono::steady_clock::now();
    pub.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // far below the 60 s allowed
}

// The id depends on both the host name and the directory, and must stay a valid name when the host
// is empty or contains topic wildcards.
TEST(PublisherHelpers, DefaultClientIdIsStableAndFitsATopic) {
    const std::string a = mqtt_default_client_id("line-7.plant.example", "/srv/nerio2/line7");
    EXPECT_EQ(a, mqtt_default_client_id("line-7.plant.example", "/srv/nerio2/line7"));
    EXPECT_NE(a, mqtt_default_client_id("line-7.plant.example", "/srv/nerio2/line8"));
    EXPECT_NE(a, mqtt_default_client_id("line-8", "/srv/nerio2/line7"));
    EXPECT_TRUE(mqtt_name_ok(a)) << a;
    EXPECT_TRUE(mqtt_name_ok(mqtt_default_client_id("", "C:\\nerio2")));
    EXPECT_TRUE(mqtt_name_ok(mqtt_default_client_id("名前/+#", "x")));
}

// The two fields go in right after the opening brace and the rest of the record follows unchanged,
// line breaks included. An empty object gets no trailing comma, and a quote in the folder name is
// escaped.
TEST(PublisherHelpers, PayloadIsTheRecordWithItsFolderAndClientFirst) {
    EXPECT_EQ(mqtt_result_payload("20260101/100000_A", "c1", "{\n  \"format\": 1\n}"),
              "{\"task_dir\":\"20260101/100000_A\",\"client_id\":\"c1\",\n  \"format\": 1\n}");
    EXPECT_EQ(mqtt_result_payload("k\"1", "c", "{}"),
              "{\"task_dir\":\"k\\\"1\",\"client_id\":\"c\"}");
}

}  // namespace
