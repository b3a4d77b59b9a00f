// The loss line of a task's log.txt and the console warning that follows a lossy request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "session_losses.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

SessionLosses some_losses() {
    SessionLosses l;
    l.scans = 290;
    l.scans_dropped = 3;
    l.packets_discarded = 7;
    l.disconnects = 1;
    l.stalls = 2;
    l.reconnects = 3;
    return l;
}

TEST(SessionLosses, AnyLossButTheScanCountMakesItLossy) {
    SessionLosses l;
    l.scans = 500;
    EXPECT_FALSE(l.any());
    for (uint64_t SessionLosses::*f :
         {&SessionLosses::scans_dropped, &SessionLosses::packets_discarded,
          &SessionLosses::disconnects, &SessionLosses::stalls, &SessionLosses::reconnects}) {
        SessionLosses one;
        one.*f = 1;
        EXPECT_TRUE(one.any());
    }
}

TEST(SessionLosses, LogAndConsoleTexts) {
    EXPECT_EQ(losses_log_line(some_losses()),
              "[lidar] 采集扫描包=290, 队列丢弃扫描=3, 损坏丢弃数据包=7, 断线=1, 停顿=2, 重连=3\n");
    EXPECT_EQ(losses_console_line("[TCP] ", some_losses()),
              "[TCP] 注意: 本次采集有数据丢失: 队列丢弃扫描=3, 损坏丢弃数据包=7, 断线=1, 停顿=2, "
              "重连=3");
}

TEST(SessionLosses, AppendsToAnExistingLogOnly) {
    const fs::path dir = fs::temp_directory_path() / "nerio2_session_losses_test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // No log.txt (log.enable off): nothing is created.
    EXPECT_TRUE(append_losses_to_log(dir.string(), some_losses()));
    EXPECT_FALSE(fs::exists(dir / "log.txt"));

    const std::string body = "==============================\n[count] 计数结果: 29\n";
    {
        std::ofstream f(dir / "log.txt", std::ios::binary);
        f << body;
    }
    EXPECT_TRUE(append_losses_to_log(dir.string(), some_losses()));
    EXPECT_EQ(test_support::read_file(dir / "log.txt"), body + losses_log_line(some_losses()));
    fs::remove_all(dir);
}

}  // namespace
