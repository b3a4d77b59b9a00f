/*
 * Checks the analysis that cuts a slice from the start and the end of a point cloud's travel,
 * paints both as images and reports how much of them is white. The tests go from the parts to the
 * whole: the size of the rectangle painted per point, then detect_paint_slice on hand-traced
 * points, then full runs of detect_analyze_slices. The full runs share a fixture with a temporary
 * working directory and compare console text, log.txt, saved files and the DetectResult. Several
 * of them use CLOUD, so changing its points also changes the numbers in the helper functions.
 */
#include "detect.h"

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "config.h"
#include "io_utils.h"
#include "test_support.h"

namespace {

using test_support::Capture;
using test_support::read_file;

namespace fs = std::filesystem;

// Inputs and expected footprint of one case. The length is a long long because one case expects
// 10^12, which does not fit a 32-bit int.
struct FootprintCase {
    const char* speed_type;
    double z_speed, hz, ratio, profile;
    int rect_width;
    long long length;
    int half_width;
};

class Footprint : public ::testing::TestWithParam<FootprintCase> {};

// The length is ratio * z_speed * 10 / rate, cut to a whole number and at least 1. The rate is
// radar.hz for uniformSpeed and the profile argument for configuration. The half width is
// rect_width_px / 2, also at least 1, so 8 and 9 both give 4 and -4 gives 1.
TEST_P(Footprint, LengthAndHalfWidth) {
    const FootprintCase& t = GetParam();
    AppConfig c;
    c.scan.z_speed_type = t.speed_type;
    c.scan.z_speed = t.z_speed;
    c.radar.hz = t.hz;
    c.detect.rect_length_ratio = t.ratio;
    c.detect.rect_width_px = t.rect_width;
    const SliceFootprint fp = detect_footprint(c, t.profile);
    EXPECT_EQ(fp.length_px, t.length);
    EXPECT_EQ(fp.half_width, t.half_width);
}

// With configuration, a profile of 100 gives 1.5 * 200 / 100 = 3, and a profile of 0 falls back to
// the hz of 50 and gives 6. Without speed the length is a fixed 10 in both modes. A hz of 0 must
// still give a finite length, here 10^12.
INSTANTIATE_TEST_SUITE_P(
    Cases, Footprint,
    ::testing::Values(FootprintCase{"uniformSpeed", 20, 50, 1.5, 0, 8, 6, 4},    // 1.5 * 200 / 50
                      FootprintCase{"uniformSpeed", 20, 50, 1.5, 900, 9, 6, 4},  // profile unused
                      FootprintCase{"uniformSpeed", 0, 50, 1.5, 0, 1, 10, 1},    // no speed: 10
                      FootprintCase{"configuration", 20, 50, 1.5, 100, 0, 3, 1},
                      FootprintCase{"configuration", 20, 50, 1.5, 0, 2, 6, 1},
                      FootprintCase{"configuration", 0, 50, 1.5, 0, 3, 10, 1},
                      FootprintCase{"uniformSpeed", 23, 50, 1.0, 0, 5, 4, 2},  // 4.6 truncates
                      FootprintCase{"uniformSpeed", 1, 50, 0.1, 0, -4, 1, 1},  // at least 1
                      FootprintCase{"uniformSpeed", 20, 0, 1.5, 0, 8, 1000000000000LL, 4}),
    [](const auto& i) {
        const auto& c = i.param;
        // The index goes into the name because speed type and profile repeat between cases, and
        // gtest needs unique names.
        return test_support::case_name(i.index, std::string(c.speed_type) + " profile " +
                                                    std::to_string(static_cast<int>(c.profile)));
    });

// Gives the painted pixels as (column, row) pairs, so that a failed comparison prints coordinates.
// The buffer is stored row by row, hence the index r * w + c.
std::set<std::pair<int, int>> white_pixels(const SliceImage& im) {
    std::set<std::pair<int, int>> s;
    for (int r = 0; r < im.h; ++r)
        for (int c = 0; c < im.w; ++c)
            if (im.px[static_cast<size_t>(r * im.w + c)]) s.insert({c, r});
    return s;
}

// Both ends are included: rect(0, 2, 0, 1) is 3 columns by 2 rows, 6 pixels.
std::set<std::pair<int, int>> rect(int c0, int c1, int r0, int r1) {
    std::set<std::pair<int, int>> s;
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c) s.insert({c, r});
    return s;
}

// The first set is taken by value and becomes the result. A pixel in both sets stays single, just
// as overlapping footprints do in the image.
std::set<std::pair<int, int>> unite(std::set<std::pair<int, int>> a,
                                    const std::set<std::pair<int, int>>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

TEST(PaintSlice, LeftAlignedFootprintsClipAtTheEdges) {
    // x range [0, 4]: 4 rows; row 0 at x = 4.
    const std::vector<CountPoint> pts = {{4.0, 0, 100.0}, {0.5, 0, 107.9}, {2.0, 0, 109.0}};
    // Columns run along z from 100 and rows run down from the largest x: x 0.5 with z 107.9 gives
    // column 7.9 -> 7 and row 4 - 0.5 = 3.5 -> 3. Left aligned means that the 3 pixels of length
    // start at that column; the half width of 1 adds one row above and one below.
    const SliceImage im = detect_paint_slice(pts, 100.0, 0.0, 4.0, 10, {3, 1}, false);
    EXPECT_EQ(im.w, 10);
    EXPECT_EQ(im.h, 4);
    // (col 0, row 0): rows -1..1; (col 7, row 3): cols 7..9 rows 2..4; (col 9, row 2): cols 9..11.
    const auto expected = unite(unite(rect(0, 2, 0, 1), rect(7, 9, 2, 3)), rect(9, 9, 1, 3));
    EXPECT_EQ(white_pixels(im), expected);
    // The clipped rectangles have 6 + 6 + 3 pixels and two of these are shared in column 9, so 13
    // are white. The counter must count pixels, not paint strokes.
    EXPECT_EQ(im.white, expected.size());
}

TEST(PaintSlice, RightAlignedEndsAtTheRightEdgeAndTruncatesTowardZero) {
    // A right-aligned column is offset + (z - largest z), so the point with the largest z ends
    // exactly at the last column, 7. The slice start of 99 passed below plays no part in this. The
    // row is 3 - x, so x = 1 lies in row 2 and x = 3 in row 0.
    const std::vector<CountPoint> pts = {
        {1.0, 0, 105.0}, {1.0, 0, 100.0}, {3.0, 0, 104.5}, {3.0, 0, 103.5}};
    // img_w 8, length 4: offset 4; ref z 105.
    const SliceImage im = detect_paint_slice(pts, 99.0, 0.0, 3.0, 8, {4, 1}, true);
    EXPECT_EQ(im.h, 3);
    // z 105 -> col 4 (cols 4..7), row 2 (rows 1..3); z 100 -> col -1 (cols 0..2);
    // z 104.5 -> col 3.5 -> 3 (cols 3..6), row 0 (rows 0..1); z 103.5 -> col 2 (cols 2..5).
    const auto expected = unite(unite(rect(4, 7, 1, 2), rect(0, 2, 1, 2)), rect(2, 6, 0, 1));
    EXPECT_EQ(white_pixels(im), expected);

    // A column of -0.5 truncates to 0, not to -1.
    const std::vector<CountPoint> near = {{0.0, 0, 10.0}, {0.0, 0, 9.5}};
    const SliceImage im2 = detect_paint_slice(near, 0.0, 0.0, 0.2, 4, {4, 1}, true);
    // An x span of 0.2 mm still gives one row, so the 4 white pixels below fill the whole image.
    EXPECT_EQ(im2.h, 1);
    EXPECT_EQ(im2.white, 4u);
}

TEST(PaintSlice, NonFiniteCoordinatesPaintNothing) {
    // A NaN or infinite value has no integer counterpart, and converting one to a column or row is
    // undefined behaviour in C++, so such a point has to be dropped first. One point fails by its
    // x, the other by its z.
    const std::vector<CountPoint> pts = {{std::nan(""), 0, 1.0},
                                         {1.0, 0, std::numeric_limits<double>::infinity()}};
    const SliceImage im = detect_paint_slice(pts, 0.0, 0.0, 2.0, 5, {2, 1}, false);
    EXPECT_EQ(im.white, 0u);
}

// Runs the analysis in a temporary working directory. gtest builds a new fixture object per test,
// so relative output paths land there and a changed c_ does not carry over to the next test.
class DetectRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // A range of 20 mm makes each slice image 20 columns wide, one per mm. With a speed above
        // 0 the travel is in mm; tests that need time mode set the speed to 0 afterwards.
        c_.detect.z_range_mm = 20;
        c_.scan.z_speed = 20;
        c_.scan.z_speed_type = "uniformSpeed";
    }
    // The fill values start at -1, outside the possible 0 to 100, so that a slice that was not
    // analysed can be told from one that is 0% white.
    static DetectResult fresh() {
        DetectResult r;
        r.start_fill_pct = r.end_fill_pct = -1;
        return r;
    }
    AppConfig c_;
    test_support::ScopedTempCwd cwd_{"detect_test"};
};

// Four points; the smallest y is -120, so the cloud moves down by 120 and the band [0, 80] keeps
// the first three. Default footprint: 6 px along travel, 9 rows across.
const std::vector<CountPoint> CLOUD = {{0, -120, 0}, {10, -100, 10}, {-10, -60, 100}, {5, 0, 40}};

// What the analysis of CLOUD prints and writes to its task log, with task directory `D`.
std::string cloud_messages(const std::string& D) {
    // Rows are 10 - x. In the start slice x = 0 covers rows 6..14 (54 pixels) and x = 10, clipped
    // at the top, rows 0..4 (30), together 84 of 400. In the end slice x = -10 gives row 20, just
    // below the image, but rows 16..19 of its rectangle still show: 4 x 6 = 24 pixels, 6%.
    return "[文件] 原始点云已保存: " + D +
           "/lidar_data.pcd (4 点, Y未偏移)\n"
           "[信息] Y轴偏移: +120.000000 mm\n"
           "[文件] Y偏移后点云已保存: " +
           D +
           "/lidar_data_shifted.pcd (4 点, Y已偏移)\n"
           "[截面] Y全图范围: 0.000000 ~ 120.000000 mm\n"
           "[截面] Y截面区间: 0.000000 ~ 80.000000 mm (长度=80.000000mm, 配置Y_Range_MM)\n"
           "[截面] 参与点数: 3 / 4\n"
           "[截面] 全局X范围(全图点云): -10.000000 ~ 10.000000 mm (图像高度方向)\n"
           "[截面] 全局Z范围: 0.000000 ~ 100.000000 mm\n"
           "[截面] 每张图高度由全图 X最大~X最小 范围决定\n"
           "[截面-起点] Z区间: 0.000000 ~ 20.000000 mm\n"
           "[截面-起点] 切片点数: 2\n"
           "[截面-起点] Y统计: 最大值=20.0 mm, 中位数=10.0 mm\n"
           "[文件] " +
           D +
           "/lidar_slice_start.pcd (2 点)\n"
           "[截面-起点] 白色占比: 84/400 像素 (21.00%)\n"
           "[图像] " +
           D +
           "/lidar_slice_start.jpg (20x20, Z=0.000000~20.000000 mm, X=-10.000000~10.000000mm)\n"
           "[截面-终点] Z区间: 80.000000 ~ 100.000000 mm\n"
           "[截面-终点] 切片点数: 1\n"
           "[截面-终点] Y统计: 最大值=60.0 mm, 中位数=60.0 mm\n"
           "[文件] " +
           D +
           "/lidar_slice_end.pcd (1 点)\n"
           "[截面-终点] 白色占比: 24/400 像素 (6.00%)\n"
           "[图像] " +
           D +
           "/lidar_slice_end.jpg (20x20, Z=80.000000~100.000000 mm, X=-10.000000~10.000000mm)\n"
           "[图像] " +
           D +
           "/lidar_slice_combined.jpg (40x20, 左=start 右=end)\n"
           "\n========== 截面检测摘要 ==========\n"
           "输入点数: 4\n"
           "Y范围(全部点): 0 ~ 120 mm\n"
           "Y截面参与点数: 3\n"
           "Z截面区间长度: 20 mm\n"
           "全局X范围: -10 ~ 10 mm\n"
           "全局Z范围: 0 ~ 100 mm\n"
           "起点截面图像尺寸: 20x20 px\n"
           "终点截面图像尺寸: 20x20 px\n"
           "起点截面白色占比: 21.00%\n"
           "终点截面白色占比: 6.00%\n"
           "==============================\n";
}

void expect_cloud_results(const DetectResult& r) {
    EXPECT_TRUE(r.valid);
    EXPECT_DOUBLE_EQ(r.start_fill_pct, 21.0);
    EXPECT_DOUBLE_EQ(r.end_fill_pct, 6.0);
    EXPECT_EQ(r.start_y_max, 20.0);
    // With two points the median is the mean of their shifted y values, 0 and 20. The single point
    // of the end slice is both maximum and median.
    EXPECT_EQ(r.start_y_med, 10.0);
    EXPECT_EQ(r.end_y_max, 60.0);
    EXPECT_EQ(r.end_y_med, 60.0);
}

void expect_cloud_point_files(const std::string& D) {
    // pcd_ascii_text takes one list per coordinate: x, y, z. The first file keeps the measured y
    // and the second has 120 added. The slice files hold shifted values too: y 20.0 there was
    // measured as -100.
    EXPECT_EQ(read_file(D + "/lidar_data.pcd"),
              pcd_ascii_text({0, 10, -10, 5}, {-120, -100, -60, 0}, {0, 10, 100, 40}));
    EXPECT_EQ(read_file(D + "/lidar_data_shifted.pcd"),
              pcd_ascii_text({0, 10, -10, 5}, {0, 20, 60, 120}, {0, 10, 100, 40}));
    EXPECT_TRUE(read_file(D + "/lidar_slice_start.pcd")
                    .ends_with("DATA ascii\n0.0 0.0 0.0\n10.0 20.0 10.0\n"));
    EXPECT_TRUE(read_file(D + "/lidar_slice_end.pcd")
                    .ends_with("POINTS 1\nDATA ascii\n-10.0 60.0 100.0\n"));
}

// Both slices side by side in one grey image, with a separator.
void expect_cloud_combined_image(const std::string& D) {
    // The last argument 1 makes stb_image return one grey byte per pixel whatever the file holds,
    // so the index needs no channel factor. comp receives the channel count of the file itself.
    int w = 0, h = 0, comp = 0;
    unsigned char* g = stbi_load((D + "/lidar_slice_combined.jpg").c_str(), &w, &h, &comp, 1);
    // ASSERT leaves just this helper, so the caller wraps the call in ASSERT_NO_FATAL_FAILURE to
    // stop as well. It has to come before the first read through g.
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 20);
    auto at = [&](int x, int y) { return static_cast<int>(g[y * w + x]); };
    // JPEG is lossy, so white and black are tested as ranges. A column of the end image is found
    // 20 further right: 36 is its column 16.
    EXPECT_GT(at(2, 10), 200);        // start: first point, cols 0..5, rows 6..14
    EXPECT_GT(at(12, 2), 200);        // start: second point, cols 10..15, rows 0..4
    EXPECT_LT(at(6, 18), 60);         // start: empty corner
    EXPECT_GT(at(36, 18), 200);       // end: cols 14..19 of the right half, rows 16..19
    EXPECT_LT(at(28, 8), 60);         // end: empty
    EXPECT_NEAR(at(20, 8), 128, 40);  // grey separator over the end image's first column
    // The checks since the null test are EXPECT, which do not return early, so the buffer is freed
    // even when one of them fails.
    stbi_image_free(g);
}

TEST_F(DetectRun, MessagesFilesAndResults) {
    DetectResult r = fresh();
    Capture out;
    detect_analyze_slices(CLOUD, "data/d/t1", &r, c_);
    const std::string D = "data/d/t1";
    const std::string expected = cloud_messages(D);
    // The console and log.txt must carry the same text byte for byte, so both are held against one
    // expected string.
    EXPECT_EQ(out.text(), expected);
    EXPECT_EQ(read_file(D + "/log.txt"), expected);
    expect_cloud_results(r);
    expect_cloud_point_files(D);
    ASSERT_NO_FATAL_FAILURE(expect_cloud_combined_image(D));
}

TEST_F(DetectRun, SingleScanLineSkipsTheEndSlice) {
    c_.scan.z_speed = 0;  // time mode
    DetectResult r = fresh();
    Capture out;
    // Both points share z 7, so the travel is 0 and there is no separate end to cut out.
    detect_analyze_slices({{0, 5, 7}, {1, 6, 7}}, "t", &r, c_);
    const std::string text = out.text();
    EXPECT_NE(text.find("[截面] 全局Z范围: 7.000000 ~ 7.000000 ms\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[截面-终点] Z总长不足20.000000mm，跳过终点截面。\n"), std::string::npos);
    // Time mode paints 10 columns; x span below 1 mm gives one row.
    EXPECT_NE(text.find("[截面-起点] 白色占比: 10/20 像素 (50.00%)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("combined"), std::string::npos);
    EXPECT_EQ(text.find("终点截面图像尺寸"), std::string::npos);
    EXPECT_EQ(text.find("终点截面白色占比"), std::string::npos);
    EXPECT_TRUE(text.ends_with(
        "起点截面图像尺寸: 20x1 px\n起点截面白色占比: 50.00%\n==============================\n"));
    EXPECT_TRUE(r.valid);
    // The fields of the skipped slice keep what they held before the call: -1 from fresh() and 0
    // from DetectResult itself.
    EXPECT_EQ(r.end_fill_pct, -1.0);
    EXPECT_EQ(r.end_y_max, 0.0);
    // (5 + 6) / 2: the smallest y is above 0, so the cloud was not moved.
    EXPECT_DOUBLE_EQ(r.start_y_med, 5.5);
    EXPECT_FALSE(fs::exists("t/lidar_slice_end.pcd"));
    EXPECT_FALSE(fs::exists("t/lidar_slice_combined.jpg"));
    EXPECT_TRUE(fs::exists("t/lidar_slice_start.jpg"));
}

TEST_F(DetectRun, EmptyInputAndEmptyBandLeaveTheResult) {
    DetectResult r = fresh();
    {
        Capture out;
        // Even without points the message has to reach log.txt, so the output directory is made
        // for this case too.
        detect_analyze_slices({}, "e", &r, c_);
        EXPECT_EQ(out.text(), "[截面] 无点云数据，跳过截面切片。\n");
    }
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(read_file("e/log.txt"), "[截面] 无点云数据，跳过截面切片。\n");

    // A negative range makes the band 0 to -1, which holds no point. The two full clouds are saved
    // before the band is cut and so exist afterwards, while the slice files are missing and r,
    // used in both calls, is unchanged.
    c_.detect.y_range_mm = -1;
    Capture out;
    detect_analyze_slices(CLOUD, "b", &r, c_);
    EXPECT_TRUE(
        out.text().ends_with("[截面] 参与点数: 0 / 4\n[截面] Y截面区间内无点，跳过截面生成。\n"));
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.start_fill_pct, -1.0);
    EXPECT_TRUE(fs::exists("b/lidar_data.pcd"));
    EXPECT_TRUE(fs::exists("b/lidar_data_shifted.pcd"));
    EXPECT_FALSE(fs::exists("b/lidar_slice_start.pcd"));
}

// The output directory cannot be made (a plain file stands in its way): the analysis still
// gives its result, and no point cloud is reported as saved.
TEST_F(DetectRun, UnwritableDirectoryReportsNothingAsSaved) {
    // The stream closes at once and leaves a plain file named data, below which no directory can
    // be created.
    std::ofstream("data") << "x";
    DetectResult r = fresh();
    Capture out;
    // Errors go to std::cerr and ordinary messages to std::cout. Two captures are needed to see
    // that a file is reported on the one and not on the other.
    Capture err(std::cerr);
    detect_analyze_slices(CLOUD, "data/d/t1", &r, c_);
    EXPECT_EQ(out.text().find("[文件] "), std::string::npos) << out.text();
    for (const char* f : {"lidar_data.pcd", "lidar_data_shifted.pcd", "lidar_slice_start.pcd",
                          "lidar_slice_end.pcd"})
        EXPECT_NE(err.text().find(std::string("[错误] 点云保存失败: data/d/t1/") + f + "\n"),
                  std::string::npos)
            << f << "\n"
            << err.text();
    // The fill is computed from the image in memory, so it does not depend on the saved files. A
    // value of 0 or more shows that the initial -1 was replaced.
    EXPECT_TRUE(r.valid);
    EXPECT_GE(r.start_fill_pct, 0);
}

// Every file that could not be written gets an error line on the console, also the images and
// log.txt; none of them is reported as saved.
TEST_F(DetectRun, EveryFailedFileIsReported) {
    // A directory in the place of a file makes exactly that write fail.
    for (const char* f : {"t/lidar_slice_start.jpg", "t/lidar_slice_combined.jpg", "t/log.txt"})
        fs::create_directories(f);
    DetectResult r = fresh();
    Capture out;
    Capture err(std::cerr);
    detect_analyze_slices(CLOUD, "t", &r, c_);
    // The whole error text is compared, so an extra or repeated line would fail too. The log's
    // error comes first because the log is tried before the images, and it appears once although
    // many messages go to the log.
    EXPECT_EQ(err.text(),
              "[错误] 日志保存失败: t/log.txt\n"
              "[错误] 图像保存失败: t/lidar_slice_start.jpg\n"
              "[错误] 图像保存失败: t/lidar_slice_combined.jpg\n");
    EXPECT_EQ(out.text().find("[图像] t/lidar_slice_start.jpg"), std::string::npos);
    EXPECT_EQ(out.text().find("[图像] t/lidar_slice_combined.jpg"), std::string::npos);
    // The end image lies between the two failing ones and is still written: one failure does not
    // stop the files after it.
    EXPECT_NE(out.text().find("[图像] t/lidar_slice_end.jpg"), std::string::npos);
    EXPECT_TRUE(r.valid);
}

// Files written into a work directory are named under the final one.
TEST_F(DetectRun, FilesGoToTheWorkDirectoryNamesToTheFinalOne) {
    DetectResult r = fresh();
    Capture out;
    detect_analyze_slices(CLOUD, "final", &r, c_, nullptr, "work");
    // Not even an empty directory may appear under the final name.
    EXPECT_FALSE(fs::exists("final"));
    EXPECT_TRUE(fs::exists("work/lidar_data.pcd"));
    EXPECT_TRUE(fs::exists("work/lidar_slice_start.jpg"));
    const std::string log = test_support::read_file("work/log.txt");
    EXPECT_NE(log.find("[文件] 原始点云已保存: final/lidar_data.pcd ("), std::string::npos);
    EXPECT_EQ(log.find("work/"), std::string::npos);
    EXPECT_EQ(out.text(), log);
}

TEST_F(DetectRun, NoShiftNoResultNoLog) {
    c_.log.enable = false;
    Capture out;
    const std::vector<CountPoint> pts = {{0, 10, 0}, {3, 30, 50}};
    // A null result pointer is allowed; the analysis then gives just its messages and files.
    detect_analyze_slices(pts, "n", nullptr, c_);
    EXPECT_EQ(out.text().find("Y轴偏移"), std::string::npos);
    EXPECT_NE(out.text().find("lidar_data_shifted.pcd (2 点, Y已偏移)\n"), std::string::npos);
    // The smallest y is 10, so nothing is moved and no offset line is printed. The shifted file is
    // written all the same, with equal content, so its presence does not depend on whether a shift
    // was needed.
    EXPECT_EQ(read_file("n/lidar_data_shifted.pcd"), read_file("n/lidar_data.pcd"));
    EXPECT_FALSE(fs::exists("n/log.txt"));
    EXPECT_TRUE(fs::exists("n/lidar_slice_combined.jpg"));
}

TEST_F(DetectRun, ShortTravelWindowsCoverTheWholeBand) {
    // Band travel 0..8 is shorter than R = 20: both windows are 0..8, the images stay 20 wide.
    DetectResult r = fresh();
    Capture out;
    // The end window would start at 8 - 20 = -12 and is held at the lowest travel, 0. Unlike the
    // single scan line above, a travel of 8 still gets its end slice.
    detect_analyze_slices({{0, 0, 0}, {0, 0, 8}}, "s", &r, c_);
    const std::string text = out.text();
    EXPECT_NE(text.find("[截面-起点] Z区间: 0.000000 ~ 8.000000 mm\n"), std::string::npos);
    EXPECT_NE(text.find("[截面-终点] Z区间: 0.000000 ~ 8.000000 mm\n"), std::string::npos);
    // One row (span < 1); start: cols 0..5 and 8..13 = 12; end (offset 14): cols 6..11 and 14..19
    // = 12.
    EXPECT_NE(text.find("[截面-起点] 白色占比: 12/20 像素 (60.00%)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[截面-终点] 白色占比: 12/20 像素 (60.00%)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(40x1, 左=start 右=end)"), std::string::npos);
}

}  // namespace
