/*
 * Checks how scan beams become points in millimetres and how elapsed time becomes a z value,
 * either a distance or the time itself. The speed profile is parsed from text, loaded into state
 * that outlives a single test, and then consulted by the z lookups, so tests that need no profile
 * must clear it first, which a failed load does. Warnings go to standard output, and several tests
 * capture them and compare the exact text. Files are written to a temporary directory, and the
 * reload tests also move the working directory there. The last part covers smoothing measured rows
 * and writing them back as a profile.
 */
#include "lidar_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace fs = std::filesystem;

namespace {

// A fresh directory per test, removed afterwards.
class TempDir {
  public:
    TempDir() {
        // The test name keeps tests apart. current_test_info() is null outside a running test, so
        // this object must be created within one.
        path_ = fs::temp_directory_path() /
                ("acq_lidar_utils_" +
                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run may have left under the same name.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code reports failure without throwing, which matters in a
        // destructor.
        fs::remove_all(path_, ec);
    }
    // Replaces a file of the same name, which lets a loop reuse one name. The temporary stream is
    // closed at the end of its statement, so the content is on file before the path is returned,
    // and binary mode keeps line ends as given.
    std::string file(const std::string& name, const std::string& text) const {
        const auto p = (path_ / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Speed is in cm/s while z comes out in mm: 20 cm/s over 1500 ms is 300 mm.
AppConfig config_with(const std::string& type, double speed) {
    AppConfig c;
    c.scan.z_speed_type = type;
    c.scan.z_speed = speed;
    return c;
}

// The angle counts hundredths of a degree and the distance counts 2 mm steps, so 9000 and 500 mean
// 90 degrees and 1000 mm.
nerio2::nerio_response_scan beam(uint16_t angle, uint16_t distance) {
    nerio2::nerio_response_scan s;
    s.angle = angle;
    s.distance = distance;
    s.intensity = 100;
    return s;
}

// ---- Conversion ------------------------------------------------------------------------------

TEST(ScanPointToXy, AxesAndTheEightDecimalPi) {
    // The expected values follow x = 2d sin(a) and y = -2d cos(a). With pi cut to 3.14159265 the
    // angle at 90 degrees is short by about 1.79e-9 rad, which at 1000 mm gives the -1.79e-6 in y.
    // The tolerance of 1e-11 is tight enough that full pi would fail.
    struct Case {
        uint16_t angle, distance;
        double x, y, tol;
    } cases[] = {
        {0, 500, 0.0, -1000.0, 1e-9},
        // The short constant leaves a residue of about -1.79e-6 mm where full pi gives ~0.
        {9000, 500, 1000.0, -1.794896e-6, 1e-11},
        {18000, 500, 3.589793e-6, 1000.0, 1e-11},
        {27000, 500, -1000.0, 5.384689e-6, 1e-11},
        {4500, 1000, 1414.2135611, -1414.2135636, 1e-6},
        {1, 1, 3.4906585e-4, -1.99999996954, 1e-9},
    };
    for (const auto& c : cases) {
        double x = 0, y = 0;
        scan_point_to_xy(beam(c.angle, c.distance), x, y);
        EXPECT_NEAR(x, c.x, c.tol) << c.angle;
        EXPECT_NEAR(y, c.y, c.tol) << c.angle;
    }
}

TEST(ScanConvertPoints, KeepsOnlyRegionPointsWithOneZ) {
    AppConfig c;
    // Covers y from -1500 to 0, the side that angle 0 points to.
    c.filter.polygon = {{-1500, -1500}, {1500, -1500}, {1500, 0}, {-1500, 0}};
    c.filter.poly_n = 4;
    nerio2::nerio_packet_info_scan_t pkt;
    // Three of the five beams count: the one with distance 0 is dropped, and the one at 180
    // degrees lands at y = 1000, outside the region.
    pkt.vec_buff = {beam(0, 500), beam(1000, 0), beam(18000, 500), beam(4500, 300),
                    beam(31500, 300)};
    std::vector<CountPoint> out = {CountPoint{1, 2, 3}};
    // The return value counts the appended points, not the size of the vector, which is 4
    // afterwards.
    EXPECT_EQ(scan_convert_points(pkt, 42.5, out, c), 3u);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_DOUBLE_EQ(out[0].z_val, 3);  // earlier entries stay
    EXPECT_NEAR(out[1].y_mm, -1000, 1e-9);
    EXPECT_NEAR(out[2].x_mm, 424.264, 1e-3);
    EXPECT_NEAR(out[3].x_mm, -424.264, 1e-3);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_DOUBLE_EQ(out[i].z_val, 42.5);
}

TEST(ScanConvertPoints, AllOutsideAppendsNothing) {
    const AppConfig c;  // default polygon lies at y >= 0; angle 0 points to negative y
    nerio2::nerio_packet_info_scan_t pkt;
    pkt.vec_buff = {beam(0, 100), beam(500, 200), beam(35900, 300), beam(9000, 0)};
    std::vector<CountPoint> out(2);
    EXPECT_EQ(scan_convert_points(pkt, 1.0, out, c), 0u);
    EXPECT_EQ(out.size(), 2u);
}

// ---- Profile file ----------------------------------------------------------------------------

TEST(SpeedProfileText, CommentsBlanksAndNonIncreasingTimes) {
    ::testing::internal::CaptureStdout();
    const auto rows = parse_speed_profile_text("# comment\n; other\n   \n0 0\n0 5\n100 20\n");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], std::make_pair(0.0, 0.0));
    EXPECT_EQ(rows[1], std::make_pair(100.0, 20.0));
    // The number in the warning is the count of accepted rows plus one: one row was accepted, so
    // it says 2 although the text has this row on its fifth line.
    EXPECT_EQ(out, "[speed] 警告: speed.txt 第2行时间未递增(0)，已跳过\n");
}

// A row needs two numbers separated by white space; text after the second is ignored. Exponents
// are accepted, and a time that does not increase drops its row.
TEST(SpeedProfileText, LineForms) {
    struct Case {
        const char* text;
        size_t rows;
    } cases[] = {
        {"500 10 and more words\n600 11\n", 2},
        {"500\n600 11\n", 1},              // a single number is skipped silently
        {"500, 10\n600 11\n", 1},          // joined by a comma
        {"\t  500\t10\r\n600 11\r\n", 2},  // tabs, CR line ends
        {"  # 500 10\n600 11\n", 1},       // comment after indentation
        {"5e2 1.5e1\n-1 2\n", 1},          // -1 is not after 500
        {"abc def\n1 2\n3 4", 2},          // last line without a line feed
        {"", 0},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(parse_speed_profile_text(c.text).size(), c.rows) << c.text;
        ::testing::internal::GetCapturedStdout();
    }
}

TEST(SpeedProfileText, WarningCountsAcceptedRowsNotFileLines) {
    ::testing::internal::CaptureStdout();
    const auto rows = parse_speed_profile_text("# c\n10 1\nbad\n20 2\n15 3\n20.5 4\n20.5 5\n");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rows.size(), 3u);
    // The rows at 10 and 20 are in when 15 is refused, hence 3; after 20.5 is accepted, the
    // repeated 20.5 is refused as 4. The unreadable line gives no warning and does not move the
    // number.
    EXPECT_EQ(out,
              "[speed] 警告: speed.txt 第3行时间未递增(15)，已跳过\n"
              "[speed] 警告: speed.txt 第4行时间未递增(20.5)，已跳过\n");
}

TEST(SpeedProfileFile, LoadNeedsTwoRowsAndAFailedLoadEmpties) {
    TempDir d;
    const AppConfig c = config_with("configuration", 0);
    EXPECT_TRUE(load_speed_profile(d.file("a.txt", "0 0\n1000 200\n"), c));
    EXPECT_TRUE(speed_profile_loaded());
    EXPECT_FALSE(load_speed_profile(d.file("b.txt", "0 0\n"), c));
    EXPECT_FALSE(speed_profile_loaded());
    // Speed 0 without a profile returns the elapsed time itself; the earlier profile would have
    // given 150.
    EXPECT_DOUBLE_EQ(z_for_elapsed(750, c), 750);  // time mode again

    // Loaded again so that the missing file below is shown to empty a profile that was present.
    EXPECT_TRUE(load_speed_profile(d.file("a.txt", "0 0\n1000 200\n"), c));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(load_speed_profile((d.path() / "missing.txt").string(), config_with("x", 12.5)));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[speed] 未找到 " + (d.path() / "missing.txt").string() +
                       "，使用匀速 z_speed=12.5cm/s\n");
    EXPECT_FALSE(speed_profile_loaded());
}

// ---- Lookups ---------------------------------------------------------------------------------

TEST(ZForElapsed, ProfileInterpolatesAndExtendsBothEnds) {
    TempDir d;
    const AppConfig c = config_with("configuration", 0);
    ASSERT_TRUE(load_speed_profile(d.file("p.txt", "0 0\n1000 200\n2000 600\n"), c));
    // Inside the table z is linear between neighbouring rows: 1500 gives 200 + 500 * 0.4 = 400.
    // Before the first row the first slope continues, so -500 gives -100, and after the last row
    // the last slope does, so 3000 gives 600 + 1000 * 0.4 = 1000.
    const std::pair<double, double> cases[] = {{-500, -100}, {0, 0},       {500, 100},
                                               {1000, 200},  {1500, 400},  {2000, 600},
                                               {3000, 1000}, {1999, 599.6}};
    for (const auto& [t, z] : cases) EXPECT_NEAR(z_for_elapsed(t, c), z, 1e-9) << t;
    EXPECT_TRUE(z_is_distance_mode(c));
    // NaN compares with nothing: the profile gives no value, time mode passes it through.
    EXPECT_TRUE(std::isnan(z_for_elapsed(std::numeric_limits<double>::quiet_NaN(), c)));
    // Outside "configuration" the loaded profile is ignored.
    EXPECT_DOUBLE_EQ(z_for_elapsed(1500, config_with("uniformSpeed", 20)), 300);
    // The mode name is compared with its case, so this one does not select the profile, and with
    // speed 0 the time comes back.
    EXPECT_DOUBLE_EQ(z_for_elapsed(1500, config_with("Configuration", 0)), 1500);
    EXPECT_FALSE(z_is_distance_mode(config_with("uniformSpeed", 0)));
}

TEST(ZForElapsed, WithoutProfile) {
    TempDir d;
    // Loading an empty file fails and so clears a profile that an earlier test may have left
    // behind.
    EXPECT_FALSE(load_speed_profile(d.file("e.txt", ""), AppConfig{}));
    // Without a profile the configuration mode falls back to the constant speed. A speed of zero
    // or below gives the elapsed time, and distance is then false.
    struct Case {
        const char* type;
        double speed, t, z;
        bool distance;
    } cases[] = {
        {"uniformSpeed", 20, 1500, 300, true},   {"uniformSpeed", 0, 1234, 1234, false},
        {"uniformSpeed", -5, 1234, 1234, false}, {"configuration", 20, 1500, 300, true},
        {"configuration", 0, 80, 80, false},     {"uniformSpeed", 2.5, 1000, 25, true},
    };
    for (const auto& k : cases) {
        const AppConfig c = config_with(k.type, k.speed);
        EXPECT_DOUBLE_EQ(z_for_elapsed(k.t, c), k.z) << k.type << " " << k.speed;
        EXPECT_EQ(z_is_distance_mode(c), k.distance) << k.type << " " << k.speed;
    }
}

// The average is the absolute distance between the two end rows over their time: 100 mm down to 0
// in 2 s gives 50, and the 900 in the middle row has no effect.
TEST(SpeedProfileAverage, FirstAndLastRowOnly) {
    TempDir d;
    const AppConfig c;
    struct Case {
        const char* text;
        double v;
    } cases[] = {
        {"0 100\n2000 0\n", 50},
        {"0 0\n500 900\n1000 100\n", 100},
        {"100 5\n300 5\n", 0},
        {"0 0\n", 0},
    };
    for (const auto& k : cases) {
        ::testing::internal::CaptureStdout();
        // The result is not checked because the single-row case is meant to fail and leave an
        // average of 0.
        load_speed_profile(d.file("v.txt", k.text), c);
        ::testing::internal::GetCapturedStdout();
        EXPECT_DOUBLE_EQ(speed_profile_avg_velocity_mm_s(), k.v) << k.text;
    }
}

// ---- Reload from ./config/speed.txt --------------------------------------------------------

class ReloadTest : public ::testing::Test {
  protected:
    // The reload reads a path relative to the working directory, so the test moves into its own
    // directory first.
    void SetUp() override {
        old_ = fs::current_path();
        fs::current_path(dir_.path());
        fs::create_directories("config");
    }
    // Runs before the members are destroyed, so the process has left the directory by the time
    // TempDir removes it. Some platforms refuse to delete the current directory.
    void TearDown() override { fs::current_path(old_); }
    TempDir dir_;
    fs::path old_;
};

TEST_F(ReloadTest, ConfigurationModeReportsTheLoadedProfile) {
    std::ofstream("config/speed.txt") << "# c\n0 0\n1000 200\n2500 600.5\n";
    ::testing::internal::CaptureStdout();
    reload_speed_profile(config_with("configuration", 20));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[speed] 变速剖面已加载(3行): 首点(t=0ms, z=0mm), 末点(t=2500ms, z=600.5mm); "
              "超出末点时间按最后两点平均速度延伸\n");
    EXPECT_TRUE(speed_profile_loaded());
}

TEST_F(ReloadTest, MissingFilePrintsBothLinesAndFallsBack) {
    const AppConfig c = config_with("configuration", 20);
    ::testing::internal::CaptureStdout();
    // The first line comes from the failed load and the second is added by the reload. The
    // constant speed then applies, so 1500 ms gives 300 mm.
    reload_speed_profile(c);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[speed] 未找到 ./config/speed.txt，使用匀速 z_speed=20cm/s\n"
              "[speed] 剖面无效，回退匀速 z_speed=20cm/s(0=时间)\n");
    EXPECT_FALSE(speed_profile_loaded());
    EXPECT_TRUE(z_is_distance_mode(c));
    EXPECT_DOUBLE_EQ(z_for_elapsed(1500, c), 300);
}

TEST_F(ReloadTest, OtherModeEmptiesWithoutReading) {
    std::ofstream("config/speed.txt") << "0 0\n1000 200\n";
    ::testing::internal::CaptureStdout();
    reload_speed_profile(config_with("configuration", 0));
    ::testing::internal::GetCapturedStdout();
    // Without a loaded profile here, the final check would pass even if nothing was emptied.
    ASSERT_TRUE(speed_profile_loaded());
    // With the file gone, an attempt to read it would print the "not found" line.
    fs::remove("config/speed.txt");
    ::testing::internal::CaptureStdout();
    reload_speed_profile(config_with("uniformSpeed", 0));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // no "not found" line
    EXPECT_FALSE(speed_profile_loaded());
}

// ---- Calibration pieces ----------------------------------------------------------------------

TEST(SmoothBackwardSteps, FlattensStepsAgainstTheTrend) {
    using Rows = std::vector<double>;
    // A row more than 5 mm back against the overall direction takes the previous corrected value.
    // 104 after 110 is 6 mm back and becomes 110; 490 after 480 in a falling run becomes 480. In
    // the sixth case 44 is above the raw 40 but 6 mm below the corrected 50, so it becomes 50 too.
    struct Case {
        Rows in, out;
    } cases[] = {
        {{100, 110, 104, 120}, {100, 110, 110, 120}},
        {{100, 110, 106, 120}, {100, 110, 106, 120}},  // 4 mm back is tolerated
        {{100, 110, 105, 120}, {100, 110, 105, 120}},  // exactly 5 mm too
        {{500, 480, 490, 300}, {500, 480, 480, 300}},  // falling trend
        {{0, 50, 40, 30, 60}, {0, 50, 50, 50, 60}},    // a run flattens to the value before it
        {{0, 50, 40, 44, 60}, {0, 50, 50, 50, 60}},    // judged against the corrected value
        {{7}, {7}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<double, double>> rows;
        for (size_t i = 0; i < c.in.size(); ++i) rows.emplace_back(10.0 * i, c.in[i]);
        smooth_backward_steps(rows);
        // Must stop the test on a mismatch, because the loop below indexes the expected values by
        // the size of rows.
        ASSERT_EQ(rows.size(), c.out.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_DOUBLE_EQ(rows[i].second, c.out[i]) << "case starting " << c.in[0] << " #" << i;
            // Smoothing changes distances and leaves the times as they were.
            EXPECT_DOUBLE_EQ(rows[i].first, 10.0 * i);
        }
    }
}

TEST(SpeedProfileFileText, ExactLayoutAndRoundTrip) {
    // Times are written as whole milliseconds and distances with three decimals. 1250.5 becomes
    // 1251, so a half rounds up here, where rounding to even would give 1250.
    const std::vector<std::pair<double, double>> rows = {
        {250, 12.5}, {1000.4, -3.25}, {1250.5, 100}, {2000, 1234.56789}};
    const std::string text = speed_profile_file_text(rows);
    EXPECT_EQ(
        text,
        "# speed.txt - 变速运动z轴速度剖面(每行: 时间ms 距离mm; 可由ConfigureSpeed生成或手工编辑)\n"
        "# 首行后请勿保留其他说明; 时间须递增。cfg.scan.z_speed_type=configuration 时生效,\n"
        "# 识别时间超出表末按最后两行平均速度延伸。\n"
        "250 12.500\n"
        "1000 -3.250\n"
        "1251 100.000\n"
        "2000 1234.568\n");
    // The header lines start with #, so the parser skips them and just the four rows come back,
    // with the precision lost in writing.
    const auto back = parse_speed_profile_text(text);
    ASSERT_EQ(back.size(), 4u);
    EXPECT_DOUBLE_EQ(back[2].first, 1251);
    EXPECT_DOUBLE_EQ(back[3].second, 1234.568);
}

}  // namespace
