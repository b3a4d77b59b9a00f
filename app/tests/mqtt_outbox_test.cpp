// The on-disk outbox: order across restarts, the bound, and what a crash leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "mqtt_outbox.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace {

class Outbox : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = (fs::temp_directory_path() / ("outbox_" + std::string(info->name()) + "_" +
                                             std::to_string(std::random_device{}())))
                   .string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static OutboxMessage msg(const std::string& key, const std::string& payload) {
        OutboxMessage m;
        m.function = "count";
        m.key = key;
        m.payload = payload;
        m.queued_unix_ms = 1700000000000;
        return m;
    }
    std::string dir_;
};

TEST_F(Outbox, OrderAndContentSurviveAReopen) {
    const std::string binary = std::string("{\"a\":\"x\ny\"}\r\n\0\xff", 16);
    {
        MqttOutbox box;
        ASSERT_TRUE(box.open(dir_, 1 << 20));
        for (int i = 1; i <= 5; ++i)
            ASSERT_TRUE(box.push(msg("20260101/10000" + std::to_string(i) + "_A",
                                     i == 2 ? binary : "p" + std::to_string(i)),
                                 nullptr));
        OutboxMessage m;
        ASSERT_TRUE(box.front(m));
        box.remove(m.seq);
    }
    MqttOutbox box;
    ASSERT_TRUE(box.open(dir_, 1 << 20));
    EXPECT_EQ(box.size(), 4u);
    EXPECT_EQ(box.oldest_unix_ms(), 1700000000000);
    OutboxMessage m;
    ASSERT_TRUE(box.front(m));
    EXPECT_EQ(m.key, "20260101/100002_A");
    EXPECT_EQ(m.function, "count");
    EXPECT_EQ(m.payload, binary);
    const uint64_t second = m.seq;
    box.remove(second);
    // A message queued after the reopen goes behind the ones left, not before them.
    ASSERT_TRUE(box.push(msg("late", "p6"), nullptr));
    std::vector<std::string> order;
    while (box.front(m)) {
        order.push_back(m.payload);
        box.remove(m.seq);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"p3", "p4", "p5", "p6"}));
    EXPECT_EQ(box.size(), 0u);
    EXPECT_EQ(box.bytes(), 0u);
    EXPECT_EQ(box.oldest_unix_ms(), 0);
}

TEST_F(Outbox, WhenFullTheOldestGoFirst) {
    MqttOutbox box;
    ASSERT_TRUE(box.open(dir_, 1000));
    const std::string p(280, 'x');
    size_t dropped = 0, total = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(box.push(msg("k" + std::to_string(i), p), &dropped));
        total += dropped;
    }
    // 319 bytes a file with its header: three fit in 1000.
    EXPECT_EQ(box.size(), 3u);
    EXPECT_EQ(total, 3u);
    EXPECT_LE(box.bytes(), 1000u);
    OutboxMessage m;
    ASSERT_TRUE(box.front(m));
    EXPECT_EQ(m.key, "k3");
    // Files on disk agree with the count.
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir_)) files += e.path().extension() == ".msg";
    EXPECT_EQ(files, 3u);
    // One message larger than the whole bound pushes out every other and stays alone.
    ASSERT_TRUE(box.push(msg("big", std::string(5000, 'b')), &dropped));
    EXPECT_EQ(dropped, 3u);
    EXPECT_EQ(box.size(), 1u);
}

TEST_F(Outbox, LeftoversOfACrashAreCleanedAndGoodMessagesKept) {
    {
        MqttOutbox box;
        ASSERT_TRUE(box.open(dir_, 1 << 20));
        ASSERT_TRUE(box.push(msg("good1", "a"), nullptr));
        ASSERT_TRUE(box.push(msg("good2", "b"), nullptr));
    }
    // A write cut short before its rename, a message file cut inside its header, and a file
    // of someone else.
    std::ofstream(dir_ + "/00000000000000000003.msg.tmp") << "nerio2-outbox 1\ncount\n";
    std::ofstream(dir_ + "/00000000000000000000.msg") << "nerio2-outbox 1\ncou";
    std::ofstream(dir_ + "/notes.txt") << "keep me";
    MqttOutbox box;
    ASSERT_TRUE(box.open(dir_, 1 << 20));
    EXPECT_EQ(box.size(), 2u);
    EXPECT_FALSE(fs::exists(dir_ + "/00000000000000000003.msg.tmp"));
    EXPECT_FALSE(fs::exists(dir_ + "/00000000000000000000.msg"));
    EXPECT_TRUE(fs::exists(dir_ + "/notes.txt"));
    // A file that vanished under the outbox is skipped and counted.
    OutboxMessage m;
    ASSERT_TRUE(box.front(m));
    fs::remove(dir_ + "/00000000000000000001.msg");
    size_t unreadable = 0;
    ASSERT_TRUE(box.front(m, &unreadable));
    EXPECT_EQ(unreadable, 1u);
    EXPECT_EQ(m.key, "good2");
}

TEST_F(Outbox, OpenFailsWhereNoFolderCanBeMade) {
    std::ofstream(dir_) << "a file where the folder should be";
    MqttOutbox box;
    EXPECT_FALSE(box.open(dir_, 1 << 20));
    EXPECT_FALSE(box.push(msg("k", "p"), nullptr));
    fs::remove(dir_);
}

}  // namespace
