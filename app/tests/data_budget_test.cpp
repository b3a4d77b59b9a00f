// The data/ budget: which task folders go, in which order, which never do, the console lines,
// the sizes remembered between passes, the free-space warning and the settings.
#include "data_budget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config.h"
#include "io_utils.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t KIB = 1024;

// The stream is a temporary, so the file is closed and at its full size when the statement ends,
// before a later pass measures it. The parent folders come first, since an ofstream creates no
// directories.
void put(const fs::path& p, size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'b');
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(DataBudget, OldestTaskFoldersGoFirstNeverOneStillBeingWritten) {
    test_support::ScopedTempCwd cwd("budget_order");
    // The oldest folder of all belongs to a task this process is still writing.
    TaskDir running("R", test_support::local_time_of(2026, 12, 18, 8, 0, 0));
    ASSERT_TRUE(running.created());
    // The files add up to 4 x 300 + 10 = 1210 KiB against a budget of 700. Removing A leaves 910
    // and removing B leaves 610, which fits, so C stays. R is the oldest but is passed over while
    // its TaskDir is alive.
    put(fs::path(running.work_path()) / "count_data.pcd", 300 * KIB);
    put("data/20261219/080000_A/count_data.pcd", 300 * KIB);
    put("data/20261220/070000_B/count_data.pcd", 300 * KIB);
    put("data/20261220/090000_C/count_data.pcd", 300 * KIB);
    put("data/20261220/run.log", 10 * KIB);
    DataBudget b;
    // A fixed answer of 2^40 bytes keeps the result independent of the disk the test runs on.
    b.set_free_space_fn([](const std::string&) { return uint64_t{1} << 40; });
    test_support::Capture out;
    const DataUsage u = b.pass("data", 700 * KIB, 0);
    EXPECT_TRUE(fs::exists(running.work_path()));
    EXPECT_FALSE(fs::exists("data/20261219/080000_A"));
    EXPECT_FALSE(fs::exists("data/20261220/070000_B"));
    EXPECT_TRUE(fs::exists("data/20261220/090000_C"));
    EXPECT_TRUE(fs::exists("data/20261220/run.log"));  // not a task folder
    EXPECT_EQ(u.removed, 2u);
    // 300 (R) + 300 (C) + 10 (run.log): the folder still being written and the loose file count
    // towards the use although neither may be removed.
    EXPECT_EQ(u.used_bytes, 610 * KIB);
    EXPECT_LE(u.used_bytes, 700 * KIB);
    // The limit of 700 KiB is shown in whole MiB as 1, not cut down to 0.
    EXPECT_EQ(count_of(out.text(), "[清理] data 超出容量上限 1 MiB, 已删除最旧的任务目录: "), 2u)
        << out.text();
    EXPECT_NE(out.text().find("data/20261219/080000_A"), std::string::npos);
    EXPECT_LT(out.text().find("data/20261219/080000_A"), out.text().find("data/20261220/070000_B"));

    // Within the budget nothing more goes; a new folder is measured, the others remembered.
    put("data/20261221/080000_D/count_data.pcd", 50 * KIB);
    EXPECT_EQ(b.pass("data", 700 * KIB, 0).used_bytes, 660 * KIB);
    EXPECT_TRUE(fs::exists("data/20261220/090000_C"));
    // Without a budget nothing ever goes.
    put("data/20261221/090000_E/count_data.pcd", 2000 * KIB);
    const DataUsage none = b.pass("data", 0, 0);
    EXPECT_EQ(none.used_bytes, 2660 * KIB);
    // The count runs over the life of the DataBudget: this pass removed nothing, yet the 2 from
    // the first pass are still reported.
    EXPECT_EQ(none.removed, 2u);
    EXPECT_TRUE(fs::exists("data/20261220/090000_C"));
}

TEST(DataBudget, OverTheBudgetWithNothingLeftToRemoveIsSaidOnce) {
    test_support::ScopedTempCwd cwd("budget_stuck");
    TaskDir running("R", test_support::local_time_of(2026, 12, 21, 8, 0, 0));
    ASSERT_TRUE(running.created());
    put(fs::path(running.work_path()) / "lidar_raw.n2rec", 200 * KIB);
    DataBudget b;
    test_support::Capture out;
    // The 200 KiB belong to a live TaskDir, so both passes end 100 KiB over. The second has
    // nothing new to say and stays silent, which keeps repeated passes from filling the console.
    b.pass("data", 100 * KIB, 0);
    b.pass("data", 100 * KIB, 0);
    EXPECT_TRUE(fs::exists(running.work_path()));
    EXPECT_EQ(count_of(out.text(), "[清理] data 仍超出容量上限: "), 1u) << out.text();
}

TEST(DataBudget, LowFreeSpaceIsWarnedWhenItFallsAndWhenItRecovers) {
    test_support::ScopedTempCwd cwd("budget_free");
    fs::create_directories("data");
    uint64_t free_now = 2048 * KIB * KIB;
    DataBudget b;
    // Captured by reference, so that the next pass sees a later change of free_now.
    b.set_free_space_fn([&](const std::string&) { return free_now; });
    test_support::Capture out;
    EXPECT_FALSE(b.pass("data", 0, 1024 * KIB * KIB).free_low);
    free_now = 100 * KIB * KIB;
    EXPECT_TRUE(b.pass("data", 0, 1024 * KIB * KIB).free_low);
    EXPECT_TRUE(b.pass("data", 0, 1024 * KIB * KIB).free_low);
    // A threshold of 0 also ends the low state, which prints the first recovery line. The next
    // pass with 1024 MiB is therefore a new fall and warns again, and the rise to 4096 prints the
    // second recovery. The second low pass in a row added no line.
    EXPECT_FALSE(b.pass("data", 0, 0).free_low);  // warning off
    free_now = 100 * KIB * KIB;
    b.pass("data", 0, 1024 * KIB * KIB);
    free_now = 4096 * KIB * KIB;
    EXPECT_FALSE(b.pass("data", 0, 1024 * KIB * KIB).free_low);
    EXPECT_EQ(
        count_of(out.text(), "[清理] 磁盘可用空间不足: data 所在磁盘剩余 100 MiB, 低于 1024 MiB\n"),
        2u)
        << out.text();
    EXPECT_EQ(count_of(out.text(), "[清理] 磁盘可用空间已恢复: "), 2u) << out.text();
}

TEST(DataBudget, SettingsAreReadAndHeldToTheirRange) {
    struct Case {
        const char* text;
        int max_data_mib, min_free_mib;
    };
    // An empty object leaves the defaults, 0 (no budget) and 1024. A negative size is raised to 0,
    // while an explicit 0 for min_free_mib is kept and not replaced by the default.
    const Case cases[] = {
        {"{}", 0, 1024},
        {R"({"log":{"max_data_mib":20480,"min_free_mib":512}})", 20480, 512},
        {R"({"log":{"max_data_mib":-5,"min_free_mib":0}})", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AppConfig a;
        apply_config_text(c.text, a);
        EXPECT_EQ(a.log.max_data_mib, c.max_data_mib);
        EXPECT_EQ(a.log.min_free_mib, c.min_free_mib);
    }
}

}  // namespace
