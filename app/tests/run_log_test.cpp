/*
 * Checks the run log that sits behind std::cout and std::cerr, passing text on to the console and
 * to a dated file under data/. The fixture puts string buffers in place of the console, fixes the
 * clock and starts the log, so each test can compare what was shown with what was stored. Tests
 * move the clock, block the directory or write from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "io_utils.h"
#include "test_support.h"

namespace {

using test_support::local_time_of;
using test_support::read_file;

namespace fs = std::filesystem;

// Atomic because the thread test writes from several threads, and any of them may cause the clock
// to be read.
std::atomic<std::time_t> g_fake_now{0};
std::time_t fake_clock() {
    return g_fake_now.load();
}

// Runs each test in a fresh directory with string buffers standing in for the console.
class RunLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_fake_now = local_time_of(2024, 1, 31, 12, 0, 0);
        set_run_log_clock(fake_clock);
        // The console buffers are swapped before the log starts, so that what it hands on lands in
        // out_ and err_. TearDown undoes this in reverse, stopping the log before the real buffers
        // return.
        old_out_ = std::cout.rdbuf(out_.rdbuf());
        old_err_ = std::cerr.rdbuf(err_.rdbuf());
        start_run_log();
    }
    void TearDown() override {
        stop_run_log();
        std::cout.rdbuf(old_out_);
        std::cerr.rdbuf(old_err_);
        set_run_log_clock(nullptr);
    }
    std::ostringstream out_, err_;
    std::streambuf* old_out_ = nullptr;
    std::streambuf* old_err_ = nullptr;
    test_support::ScopedTempCwd cwd_{"run_log_test"};
};

TEST_F(RunLogTest, WholeLinesReachConsoleAndFile) {
    std::cout << "a";
    EXPECT_EQ(out_.str(), "");
    EXPECT_FALSE(fs::exists("data"));  // opened lazily at the first write
    std::cout << "b" << std::endl;
    EXPECT_EQ(out_.str(), "ab\n");
    EXPECT_EQ(read_file("data/20240131/run.log"), "ab\n");
}

TEST_F(RunLogTest, BlockKeepsTextAfterLastLineFeed) {
    // The length 10 covers two whole lines of 3 bytes and the 4 bytes of "part", which stay held
    // back until the line feed below.
    std::cout.write("l1\nl2\npart", 10);
    EXPECT_EQ(out_.str(), "l1\nl2\n");
    std::cout << '\n';
    EXPECT_EQ(out_.str(), "l1\nl2\npart\n");
    EXPECT_EQ(read_file("data/20240131/run.log"), "l1\nl2\npart\n");
}

TEST_F(RunLogTest, StandardErrorIsHandedOnAtOnce) {
    std::cout << "out1\n";
    std::cerr << "err-no-newline";
    EXPECT_EQ(err_.str(), "err-no-newline");
    std::cerr << "\n";
    std::cout << "out2" << std::endl;
    EXPECT_EQ(read_file("data/20240131/run.log"), "out1\nerr-no-newline\nout2\n");
}

TEST_F(RunLogTest, StopHandsOnPendingPartialLine) {
    std::cout << "pending";
    EXPECT_EQ(out_.str(), "");
    // Adds no line feed to the partial line. TearDown stops the log again, so a second stop has to
    // be harmless.
    stop_run_log();
    EXPECT_EQ(out_.str(), "pending");
    EXPECT_EQ(read_file("data/20240131/run.log"), "pending");
    std::cout << "after\n";  // straight to the console again
    EXPECT_EQ(read_file("data/20240131/run.log"), "pending");
    EXPECT_EQ(out_.str(), "pendingafter\n");
}

TEST_F(RunLogTest, RotatesAtLocalMidnight) {
    g_fake_now = local_time_of(2024, 2, 29, 23, 59, 59);
    std::cout << "late" << std::endl;
    // Two seconds later, but across the leap day into March, so the same run must switch to a new
    // folder.
    g_fake_now = local_time_of(2024, 3, 1, 0, 0, 1);
    std::cout << "early" << std::endl;
    EXPECT_EQ(read_file("data/20240229/run.log"), "late\n");
    EXPECT_EQ(read_file("data/20240301/run.log"), "early\n");
    EXPECT_EQ(out_.str(), "late\nearly\n");
}

TEST_F(RunLogTest, AppendsToAnExistingLog) {
    fs::create_directories("data/20240131");
    std::ofstream("data/20240131/run.log", std::ios::binary) << "earlier run\n";
    std::cout << "x" << std::endl;
    EXPECT_EQ(read_file("data/20240131/run.log"), "earlier run\nx\n");
}

TEST_F(RunLogTest, UnwritableDataIsSilent) {
    // A plain file named data keeps the directory from being created, while the console must still
    // get its text.
    std::ofstream("data") << "a file where the directory should be";
    std::cout << "still shown" << std::endl;
    std::cerr << "error shown" << std::endl;
    EXPECT_EQ(out_.str(), "still shown\n");
    EXPECT_EQ(err_.str(), "error shown\n");
    // Every write retries: once data/ can be created, logging resumes.
    fs::remove("data");
    std::cout << "logged" << std::endl;
    // Lines shown while the file could not be opened are not written later.
    EXPECT_EQ(read_file("data/20240131/run.log"), "logged\n");
}

TEST_F(RunLogTest, LinesFromThreadsStayWhole) {
    constexpr int THREADS = 4, LINES = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t)
        ts.emplace_back([t] {
            // Each line is joined into one string and sent with a single insertion; separate
            // insertions could mix with those of other threads.
            for (int i = 0; i < LINES; ++i)
                std::cout << ("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
        });
    for (auto& th : ts) th.join();
    std::cout.flush();
    std::istringstream in(read_file("data/20240131/run.log"));
    std::set<std::string> lines;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        lines.insert(line);
        ++n;
    }
    EXPECT_EQ(n, THREADS * LINES);
    // 1200 lines read and 1200 distinct ones together rule out lost or repeated lines.
    EXPECT_EQ(lines.size(), static_cast<size_t>(THREADS * LINES));
    EXPECT_TRUE(lines.count("thread 3 line 299"));
    EXPECT_EQ(out_.str().size(), read_file("data/20240131/run.log").size());
}

TEST_F(RunLogTest, SecondStartIsANoOp) {
    // SetUp has already started the log, so this call must not make the line appear twice.
    start_run_log();
    std::cout << "once" << std::endl;
    EXPECT_EQ(out_.str(), "once\n");
    EXPECT_EQ(read_file("data/20240131/run.log"), "once\n");
}

}  // namespace
