// Count result files written by the detached writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "count.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs each test in a fresh working directory, since the writer creates data/ relative to it.
class CountFiles : public testing::Test {
  protected:
    void TearDown() override { wait_count_writers(); }
    // The one task directory of `task` below data/, relative ("data/YYYYMMDD/HHMMSS_task").
    static std::string task_dir(const std::string& task) {
        std::string found;
        for (const auto& day : fs::directory_iterator("data"))
            for (const auto& t : fs::directory_iterator(day.path())) {
                const std::string name = t.path().filename().string();
                if (name.size() == 7 + task.size() && name.substr(7) == task)
                    found = "data/" + day.path().filename().string() + "/" + name;
            }
        return found;
    }
    static std::string slurp(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    test_support::ScopedTempCwd cwd_{"count_files_test"};
};

// Joins the parts (long operator+ chains trip a false restrict warning of some compilers).
std::string cat(std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
}

AppConfig files_cfg() {
    AppConfig c;
    c.count.floor_height = 1600;
    c.count.point_dilate = 1;
    c.filter.tail_cut.enable = false;
    c.filter.polygon = {{-50, 0}, {-50, 2000}, {50, 2000}, {50, 0}};
    c.filter.poly_n = 4;
    c.log.enable = true;
    return c;
}

TEST_F(CountFiles, AllFilesAndReport) {
    const std::vector<CountPoint> pts = {{-10, 1000, 0}, {20.25, 1100.04, 40}, {0, 1600, 10}};
    const std::vector<uint8_t> layer(100 * 40, 255);
    const CountParams box = {400.5, 300, 200, 10, "A17"};
    const std::string detail = "  层3: 点数=1001, 高度范围（490,710）, 最大高度=600\n";
    testing::internal::CaptureStdout();
    save_count_files_async(pts, layer, 100, 40, box, detail, 25, 3, 600000.04, files_cfg());
    wait_count_writers();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_writers_running(), 0);

    const std::string d = task_dir("A17");
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(
        out,
        cat({"[count] 点云已保存: ", d, "/count_data.pcd (3 点, Y=高度)\n",
             "[count] 点云图已保存: ", d, "/count_points.jpg (100x40, X-Z平面, 面积≈2.0mm^2)\n",
             "[count] 有效层图已保存: ", d, "/count_layer.jpg (100x40, 层3, 面积≈600000.0mm^2)\n",
             "[count] 输出目录: ", d, "\n"}));

    const std::string pcd = slurp(d + "/count_data.pcd");
    EXPECT_NE(pcd.find("POINTS 3\nDATA ascii\n-10.0 600.0 0.0\n20.2 500.0 40.0\n0.0 0.0 10.0\n"),
              std::string::npos);
    EXPECT_TRUE(fs::file_size(d + "/count_points.jpg") > 0);
    EXPECT_TRUE(fs::file_size(d + "/count_layer.jpg") > 0);
    EXPECT_EQ(slurp(d + "/log.txt"),
              cat({"==============================\n"
                   "[count] task_id: A17\n"
                   "[count] box: l=400.5, w=300, h=200, maxPerLayer=10\n"
                   "[count] floor_height: 1600 mm\n"
                   "[count] 采集点数: 3\n"
                   "[count] 计数层: 层3 (面积=600000.0mm^2)\n"
                   "[count] 分层情况:\n"
                   "  层3: 点数=1001, 高度范围（490,710）, 最大高度=600\n"
                   "[count] 计数结果: 25\n"
                   "[count] 输出文件:\n",
                   "  ", d, "/count_data.pcd\n", "  ", d, "/count_points.jpg (100x40)\n", "  ", d,
                   "/count_layer.jpg (100x40)\n", "==============================\n"}));
}

// data/ is a plain file: nothing can be written, and no file is reported as saved.
TEST_F(CountFiles, UnwritableTreeReportsNothingAsSaved) {
    std::ofstream("data") << "not a dir";
    const std::vector<CountPoint> pts = {{-10, 1000, 0}, {20, 1100, 40}};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    save_count_files_async(pts, std::vector<uint8_t>(100 * 40, 255), 100, 40,
                           {400, 300, 200, 10, "U1"}, "", 3, 1, 5.0, files_cfg());
    wait_count_writers();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("已保存"), std::string::npos) << out;
    EXPECT_NE(err.find("[错误] 点云保存失败: data/"), std::string::npos) << err;
    EXPECT_NE(err.find("_U1/count_data.pcd\n"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_regular_file("data"));
}

// Files that could not be written are reported on the console and not listed in log.txt.
TEST_F(CountFiles, FailedFilesReportedAndNotListed) {
    for (const char* f : {"d/count_data.pcd", "d/count_points.jpg", "e/log.txt"})
        fs::create_directories(f);
    const std::vector<CountPoint> pts = {{-10, 1000, 0}, {20, 1100, 40}};
    const std::vector<uint8_t> layer(100 * 40, 255);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    write_count_files_into("d", pts, layer, 100, 40, {400, 300, 200, 10, "F1"}, "", 3, 1, 5.0,
                           files_cfg());
    write_count_files_into("e", pts, layer, 100, 40, {400, 300, 200, 10, "F2"}, "", 3, 1, 5.0,
                           files_cfg());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[错误] 点云保存失败: d/count_data.pcd\n"
              "[错误] 图像保存失败: d/count_points.jpg\n"
              "[错误] 日志保存失败: e/log.txt\n");
    const std::string log = slurp("d/log.txt");
    EXPECT_EQ(log.find("count_data.pcd"), std::string::npos) << log;
    EXPECT_EQ(log.find("count_points.jpg"), std::string::npos) << log;
    EXPECT_NE(log.find("  d/count_layer.jpg (100x40)\n"), std::string::npos) << log;
    EXPECT_NE(out.find("[count] 有效层图已保存: d/count_layer.jpg"), std::string::npos);
    EXPECT_TRUE(fs::exists("e/count_data.pcd"));
}

// Notes every write the stream hands to its buffer, each as one entry.
class WriteLog : public std::streambuf {
  public:
    explicit WriteLog(std::ostream& os) : os_(os), old_(os.rdbuf(this)) {}
    ~WriteLog() override { os_.rdbuf(old_); }
    std::vector<std::string> writes;

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        writes.emplace_back(s, static_cast<size_t>(n));
        return n;
    }
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof()))
            writes.emplace_back(1, traits_type::to_char_type(ch));
        return traits_type::not_eof(ch);
    }

  private:
    std::ostream& os_;
    std::streambuf* old_;
};

// Each console line of the writer, saved or failed, reaches the shared console buffer in one
// write with its line end, so that a line of another task can never land inside it.
TEST_F(CountFiles, EachConsoleLineIsOneWrite) {
    fs::create_directories("ok");
    const std::vector<CountPoint> pts = {{-10, 1000, 0}, {20, 1100, 40}};
    const std::vector<uint8_t> layer(100 * 40, 255);
    WriteLog out(std::cout), err(std::cerr);
    for (const char* dir : {"ok", "missing"})
        write_count_files_into(dir, pts, layer, 100, 40, {400, 300, 200, 10, "L1"}, "", 3, 1, 5.0,
                               files_cfg());
    ASSERT_EQ(out.writes.size(), 5u);  // three saved files and two output folders
    ASSERT_EQ(err.writes.size(), 4u);  // nothing of the missing folder could be written
    for (const auto* log : {&out.writes, &err.writes})
        for (const std::string& w : *log) {
            EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
            EXPECT_EQ(w.front(), '[') << w;
        }
    EXPECT_EQ(out.writes.back(), "[count] 输出目录: missing\n");
}

// The writer's directory carries its final name only once every file is in it, and a second
// count of the same id in the same second gets a directory of its own.
TEST_F(CountFiles, FinalNameOnlyWhenCompleteAndNeverShared) {
    const std::vector<CountPoint> pts = {{-10, 1000, 0}, {20, 1100, 40}};
    testing::internal::CaptureStdout();
    save_count_files_async(pts, {}, 0, 0, {400, 300, 200, 10, "S"}, "", 1, 0, 0.0, files_cfg());
    save_count_files_async(pts, {}, 0, 0, {400, 300, 200, 10, "S"}, "", 2, 0, 0.0, files_cfg());
    wait_count_writers();
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> names;
    for (const auto& day : fs::directory_iterator("data"))
        for (const auto& t : fs::directory_iterator(day.path()))
            names.push_back(t.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    // Same second: S and S_2; a second boundary between them: two plain S of two seconds.
    const bool same_second = names[0].substr(0, 6) == names[1].substr(0, 6);
    if (same_second) {
        EXPECT_EQ(names[1], names[0] + "_2");
    }
    std::set<std::string> results;
    for (const auto& day : fs::directory_iterator("data"))
        for (const auto& t : fs::directory_iterator(day.path())) {
            const std::string log = slurp(t.path().string() + "/log.txt");
            results.insert(log.substr(log.find("计数结果: "), 16));
            EXPECT_NE(log.find(t.path().filename().string() + "/count_data.pcd\n"),
                      std::string::npos);
        }
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(out.find(".incomplete"), std::string::npos) << out;
}

// The directory name carries a safe form of the id; log.txt keeps the id as it was given.
TEST_F(CountFiles, LogKeepsTheOriginalIdOfAnUnsafeOne) {
    const std::string id = std::string(150, 'x') + "CON.";
    testing::internal::CaptureStdout();
    save_count_files_async({{0, 1000, 5}}, {}, 0, 0, {400, 300, 200, 10, id}, "", 0, 0, 0.0,
                           files_cfg());
    wait_count_writers();
    testing::internal::GetCapturedStdout();
    const std::string d = task_dir(std::string(100, 'x'));
    ASSERT_FALSE(d.empty());
    EXPECT_NE(slurp(d + "/log.txt").find("[count] task_id: " + id + "\n"), std::string::npos);
}

TEST_F(CountFiles, NoCountingLayerAndNoLog) {
    const std::vector<CountPoint> pts = {{0, 1000, 5}};
    AppConfig c = files_cfg();
    save_count_files_async(pts, {}, 0, 0, {400, 300, 200, 10, "N0"}, "", 0, 0, 0.0, c);
    c.log.enable = false;
    save_count_files_async(pts, {}, 0, 0, {400, 300, 200, 10, "N1"}, "", 0, 0, 0.0, c);
    // A layer image whose buffer is shorter than its size is not encoded.
    save_count_files_async(pts, std::vector<uint8_t>(10, 255), 100, 40, {400, 300, 200, 10, "N2"},
                           "", 12, 2, 5.0, files_cfg());
    wait_count_writers();

    const std::string d0 = task_dir("N0"), d1 = task_dir("N1"), d2 = task_dir("N2");
    ASSERT_FALSE(d0.empty());
    ASSERT_FALSE(d1.empty());
    ASSERT_FALSE(d2.empty());
    EXPECT_FALSE(fs::exists(d0 + "/count_layer.jpg"));
    EXPECT_TRUE(fs::exists(d0 + "/count_points.jpg"));
    const std::string log = slurp(d0 + "/log.txt");
    EXPECT_NE(
        log.find("[count] 计数层: 层0 (面积=0.0mm^2)\n[count] 分层情况:\n[count] 计数结果: 0\n"),
        std::string::npos);
    EXPECT_EQ(log.find("count_layer.jpg"), std::string::npos);
    EXPECT_NE(log.find(d0 + "/count_points.jpg (100x8)\n"), std::string::npos);

    EXPECT_FALSE(fs::exists(d1 + "/log.txt"));
    EXPECT_TRUE(fs::exists(d1 + "/count_data.pcd"));
    EXPECT_TRUE(fs::exists(d1 + "/count_points.jpg"));

    EXPECT_FALSE(fs::exists(d2 + "/count_layer.jpg"));
}

TEST_F(CountFiles, WaitCoversEveryWriterAndUsesItsOwnCopies) {
    // Large clouds so that the writers are still busy when the caller moves on.
    std::vector<CountPoint> pts;
    for (int i = 0; i < 200000; ++i) pts.push_back({i % 100 - 50.0, 1000, i * 0.01});
    AppConfig c = files_cfg();
    for (int k = 0; k < 4; ++k) {
        save_count_files_async(pts, {}, 0, 0, {400, 300, 200, 10, cat({"W", std::to_string(k)})},
                               "", k, 0, 0.0, c);
        // The caller's data and configuration change at once; the writer must not see it.
        pts[0].y_mm = 0;
        c.count.floor_height = 1;
        c = files_cfg();
        pts[0].y_mm = 1000;
    }
    pts.clear();
    wait_count_writers();
    EXPECT_EQ(count_writers_running(), 0);
    for (int k = 0; k < 4; ++k) {
        const std::string d = task_dir(cat({"W", std::to_string(k)}));
        ASSERT_FALSE(d.empty()) << k;
        const std::string pcd = slurp(d + "/count_data.pcd");
        EXPECT_EQ(std::count(pcd.begin(), pcd.end(), '\n'), 200000 + 11);
        EXPECT_EQ(pcd.substr(pcd.find("DATA ascii\n") + 11, 17), "-50.0 600.0 0.0\n-");
        const std::string log = slurp(d + "/log.txt");
        EXPECT_NE(log.find(cat({"[count] 计数结果: ", std::to_string(k), "\n"})),
                  std::string::npos);
        EXPECT_NE(log.find("==============================\n", 10), std::string::npos);
    }
}

}  // namespace
