/*
 * These tests check that PCD point cloud text is read strictly for conversion and leniently for
 * display, and that a floor height can be recovered from a log. Most cases pass text from memory
 * to the strict reader or to the sampler; the strict reader reports the first fault with its line
 * number, while the sampler skips lines it cannot use. Tests that need real files run in a
 * temporary directory, write through the service's own writers and read the result back. The count
 * file test joins both halves: the floor height read from the log turns stored heights back into y
 * values.
 */
#include "pcd_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analyze.h"
#include "config.h"
#include "count.h"
#include "io_utils.h"
#include "unique_name.h"

namespace fs = std::filesystem;

namespace {

using nerio2_test::unique_suffix;

// Ends right after the DATA line and declares 2 points, so a caller must append exactly two data
// rows.
const std::string SERVICE_HEAD =
    "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\n"
    "TYPE F F F\nCOUNT 1 1 1\nWIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n";

// The kept and skipped counts together make up the declared count: the organised cloud declares 4,
// keeps 2 and skips the 2 rows holding nan or inf. A skipped row is therefore not an error.
struct GoodCase {
    const char* name;
    std::string text;
    size_t points;
    CountPoint first;
    size_t skipped;
};

// Columns are found by field name and COUNT, not by position. With fields "intensity z x y" the
// row "7 30.25 10 -20" gives x 10, y -20, z 30.25. With "x normal y z" and COUNT 3 for normal, the
// row "1 0 0 1 2 3" gives x 1, skips three values, then y 2 and z 3.
TEST(PcdReader, ReadsGoodHeaders) {
    const std::vector<GoodCase> cases = {
        {"service file", SERVICE_HEAD + "1.5 -2.0 3.0\n4.0 5.0 6.0\n", 2, {1.5, -2.0, 3.0}, 0},
        {"comments, blank lines, CRLF, fields reordered with extras",
         "# made elsewhere\r\nVERSION .7\r\n\r\nFIELDS intensity z x y\r\n# sizes follow\r\n"
         "SIZE 1 8 4 4\r\nTYPE U F F F\r\nCOUNT 1 1 1 1\r\nWIDTH 1\r\nHEIGHT 1\r\n"
         "POINTS 1\r\nDATA ascii\r\n7 30.25 10 -20\r\n",
         1,
         {10, -20, 30.25},
         0},
        {"minimal header, POINTS from WIDTH x HEIGHT, tabs and a trailing blank line",
         "FIELDS x y z\nWIDTH 3\nHEIGHT 1\nDATA ascii\n1\t2\t3\n4 5 6\n+7 8e1 -9.5\n\n",
         3,
         {1, 2, 3},
         0},
        {"field with COUNT 3 before y",
         "FIELDS x normal y z\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 3 1 1\nWIDTH 1\nHEIGHT 1\n"
         "DATA ascii\n1 0 0 1 2 3\n",
         1,
         {1, 2, 3},
         0},
        {"organised cloud with a missing point",
         "FIELDS x y z\nWIDTH 2\nHEIGHT 2\nPOINTS 4\nDATA ascii\nnan nan nan\n1 2 3\n4 5 6\n"
         "7 inf 9\n",
         2,
         {1, 2, 3},
         2},
        {"no points",
         "VERSION 0.7\nFIELDS x y z\nWIDTH 0\nHEIGHT 1\nPOINTS 0\nDATA ascii\n",
         0,
         {},
         0},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        PcdCloud cloud;
        std::string err;
        ASSERT_TRUE(read_pcd_text(c.text, cloud, err)) << err;
        EXPECT_TRUE(err.empty());
        ASSERT_EQ(cloud.points.size(), c.points);
        EXPECT_EQ(cloud.skipped_invalid, c.skipped);
        EXPECT_EQ(cloud.header.data, "ascii");
        // An empty cloud is a valid result, but it has no first point to compare.
        if (c.points > 0) {
            EXPECT_DOUBLE_EQ(cloud.points[0].x_mm, c.first.x_mm);
            EXPECT_DOUBLE_EQ(cloud.points[0].y_mm, c.first.y_mm);
            EXPECT_DOUBLE_EQ(cloud.points[0].z_val, c.first.z_val);
        }
    }
}

// The text has no VERSION, COUNT or POINTS line. The version stays empty, each field gets a count
// of 1, and the point count comes from WIDTH x HEIGHT. The lists keep the order of the file, so
// index 0 is rgb and not x.
TEST(PcdReader, KeepsHeaderDetails) {
    PcdCloud cloud;
    std::string err;
    ASSERT_TRUE(read_pcd_text(
        "FIELDS rgb x y z\nSIZE 4 8 4 4\nTYPE U F F F\nWIDTH 1\nHEIGHT 1\nDATA ascii\n0 1 2 3\n",
        cloud, err))
        << err;
    EXPECT_EQ(cloud.header.fields, (std::vector<std::string>{"rgb", "x", "y", "z"}));
    EXPECT_EQ(cloud.header.sizes, (std::vector<int>{4, 8, 4, 4}));
    EXPECT_EQ(cloud.header.types, (std::vector<char>{'U', 'F', 'F', 'F'}));
    EXPECT_EQ(cloud.header.counts, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(cloud.header.points, 1u);
    EXPECT_TRUE(cloud.header.version.empty());
}

struct BadCase {
    const char* name;
    std::string text;
    // Compared as a whole, line number included, so rewording a message in the reader means
    // changing it here too.
    std::string error;  // expected text of the message
};

TEST(PcdReader, RejectsBadFilesWithTheLine) {
    const std::string head = "FIELDS x y z\nWIDTH 2\nHEIGHT 1\nDATA ascii\n";
    const std::vector<BadCase> cases = {
        {"empty", "", "empty file"},
        {"no DATA line", "# only\nFIELDS x y z\nWIDTH 1\n",
         "line 3: file ends before the DATA line"},
        {"binary", "VERSION 0.7\nFIELDS x y z\nWIDTH 1\nHEIGHT 1\nDATA binary\n",
         "line 5: binary PCD data is not supported: convert to ascii"},
        {"binary compressed", "FIELDS x y z\nWIDTH 1\nHEIGHT 1\nDATA binary_compressed\n",
         "line 4: binary PCD data is not supported: convert to ascii"},
        {"unknown DATA", "FIELDS x y z\nWIDTH 1\nHEIGHT 1\nDATA text\n",
         "line 4: unknown DATA format 'text'"},
        {"no z field", "VERSION 0.7\nFIELDS x y intensity\n", "line 2: FIELDS has no z field"},
        {"field twice", "FIELDS x y z x\n", "line 1: field 'x' appears twice"},
        {"SIZE before FIELDS", "SIZE 4 4 4\nFIELDS x y z\n", "line 1: SIZE before FIELDS"},
        {"SIZE entries", "FIELDS x y z\nSIZE 4 4\n", "line 2: SIZE has 2 entries for 3 fields"},
        {"SIZE value", "FIELDS x y z\nSIZE 4 3 4\n", "line 2: SIZE '3' is not 1, 2, 4 or 8"},
        {"TYPE value", "FIELDS x y z\nTYPE F D F\n", "line 2: TYPE 'D' is not F, I or U"},
        {"float of 2 bytes", "FIELDS x y z\nSIZE 4 2 4\nWIDTH 1\nHEIGHT 1\nDATA ascii\n",
         "line 5: field 'y' is TYPE F with SIZE 2"},
        {"x with COUNT 2", "FIELDS x y z\nCOUNT 2 1 1\nWIDTH 1\nHEIGHT 1\nDATA ascii\n",
         "line 5: field x must have COUNT 1"},
        {"COUNT 0", "FIELDS x y z\nCOUNT 1 1 0\n", "line 2: COUNT '0' is not a positive count"},
        {"POINTS mismatch", "FIELDS x y z\nWIDTH 2\nHEIGHT 1\nPOINTS 5\nDATA ascii\n",
         "line 4: POINTS 5 does not match WIDTH x HEIGHT = 2"},
        {"negative WIDTH", "FIELDS x y z\nWIDTH -1\n", "line 2: WIDTH '-1' is not a count"},
        {"no WIDTH", "FIELDS x y z\nHEIGHT 1\nDATA ascii\n", "line 3: DATA before WIDTH"},
        {"no FIELDS", "WIDTH 1\nHEIGHT 1\nDATA ascii\n", "line 3: DATA before FIELDS"},
        {"WIDTH twice", "FIELDS x y z\nWIDTH 1\nWIDTH 1\n", "line 3: duplicate WIDTH line"},
        {"unknown keyword", "FIELDS x y z\nCOLOR red\n", "line 2: unknown header keyword 'COLOR'"},
        {"lower-case keyword", "fields x y z\n", "line 1: unknown header keyword 'fields'"},
        {"VERSION", "VERSION 2.0\n", "line 1: unsupported VERSION '2.0'"},
        {"VIEWPOINT", "FIELDS x y z\nVIEWPOINT 0 0 0 1 0 0\n", "line 2: VIEWPOINT needs 7 numbers"},
        {"WIDTH x HEIGHT overflow",
         "FIELDS x y z\nWIDTH 18446744073709551615\nHEIGHT 2\nDATA ascii\n",
         "line 3: WIDTH x HEIGHT is too large"},
        {"too few values", head + "1 2 3\n4 5\n", "line 6: expected 3 values, found 2"},
        {"too many values", head + "1 2 3 4\n", "line 5: expected 3 values, found 4"},
        {"not a number", head + "1 2 3\n4 five 6\n", "line 6: value 2 'five' is not a number"},
        {"hex is not a number", head + "0x10 2 3\n", "line 5: value 1 '0x10' is not a number"},
        {"data ends early", head + "1 2 3\n", "line 5: data ends after 1 of 2 points"},
        {"more data than POINTS", head + "1 2 3\n4 5 6\n\n7 8 9\n",
         "line 8: more data lines than POINTS 2 declares"},
        {"header line too long", "FIELDS x y z\n# " + std::string(70000, 'a') + "\n",
         "line 2: line longer than 65536 bytes"},
        {"control bytes are not echoed", std::string("FIELDS x y z\nWID\x01TH 1\n"),
         "line 2: unknown header keyword 'WID?TH'"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        PcdCloud cloud;
        std::string err;
        EXPECT_FALSE(read_pcd_text(c.text, cloud, err));
        // Only the return value and message are checked, so these cases promise nothing about what
        // the cloud holds after a failure.
        EXPECT_EQ(err, c.error);
    }
}

// A header may claim any number of points; memory must follow the data actually present.
TEST(PcdReader, HugePointCountAllocatesOnlyWhatIsThere) {
    const std::string text =
        "FIELDS x y z\nWIDTH 1000000000000000000\nHEIGHT 1\nPOINTS 1000000000000000000\n"
        "DATA ascii\n1 2 3\n4 5 6\n";
    PcdCloud cloud;
    std::string err;
    EXPECT_FALSE(read_pcd_text(text, cloud, err));
    EXPECT_EQ(err, "line 7: data ends after 2 of 1000000000000000000 points");
    // A row needs at least six bytes, as in "1 2 3" and its newline, so the text length is a
    // generous upper bound for any reservation based on the input size.
    EXPECT_LE(cloud.points.capacity(), text.size());

    std::istringstream in(text);  // no size known: a small first reservation
    EXPECT_FALSE(read_pcd_stream(in, cloud, err));
    EXPECT_LE(cloud.points.capacity(), 4096u);
}

// ---- The thinned sample for display ----

PcdSample sample_of(const std::string& text, size_t max_points, size_t max_line = 0) {
    std::istringstream in(text);
    PcdSample s;
    s.total = 99;  // whatever was there before is replaced
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(sample_pcd_stream(in, PcdSampleLimits{max_points, max_line}, s));
    return s;
}

// Points 0 .. n-1 with x = index, after `points_line`.
std::string numbered(size_t n, const std::string& points_line) {
    // There is no WIDTH or HEIGHT line. The strict reader would refuse this header; the sampler
    // needs only the DATA line.
    std::string t = "FIELDS x y z\n" + points_line + "DATA ascii\n";
    for (size_t i = 0; i < n; ++i) t += std::to_string(i) + " 0 0\n";
    return t;
}

// The claimed count is at most a hint. It is absent, exact, fixed at 3 or five times too high, and
// in each case the total must be the number of rows really present and the budget must hold.
TEST(PcdSample, KeepsEveryStrideThPointWithinTheBudget) {
    for (size_t n : {0, 1, 2, 5, 299, 300, 301, 1000, 4099})
        for (size_t max : {1, 2, 3, 7, 300})
            for (const std::string& claim :
                 {std::string(), "POINTS " + std::to_string(n) + "\n", std::string("POINTS 3\n"),
                  "POINTS " + std::to_string(n * 5) + "\n"}) {
                SCOPED_TRACE(std::to_string(n) + " points, budget " + std::to_string(max) + ", " +
                             claim);
                const PcdSample s = sample_of(numbered(n, claim), max);
                EXPECT_EQ(s.total, n);
                ASSERT_GE(s.stride, 1u);
                EXPECT_LE(s.points.size(), max);
                // Rounded up, because the point at index 0 is always kept: 301 points with stride
                // 2 keep indices 0, 2, ... 300, which is (301 + 1) / 2 = 151. No points give 0.
                EXPECT_EQ(s.points.size(), (n + s.stride - 1) / s.stride);
                // Without a claimed count the stride doubles only when it must: at least half
                // the budget stays used.
                if (claim.empty() && n > max) {
                    // For example, 1000 points with a budget of 300 need stride 4, since stride 2
                    // would keep 500. That leaves 250 points, and 2 * 250 is above 300.
                    EXPECT_GT(2 * s.points.size(), max);
                }
                // Each x is the point's index in the input, so this proves even spacing from the
                // first point on, which the count alone would not show.
                for (size_t k = 0; k < s.points.size(); ++k)
                    ASSERT_EQ(s.points[k].x_mm, static_cast<double>(k * s.stride)) << k;
            }
}

// FIELDS is ignored here: the first three numbers become x, y and z whatever the header calls
// them. Blank lines, comments, rows with fewer than three numbers, overlong lines and a second
// DATA line are passed over without ending the read. The last row counts although it has no
// newline. A point limit of 0 means no thinning.
TEST(PcdSample, ReadsTheFirstThreeNumbersOfAnyLineAfterData) {
    const std::string line_too_long(5000, '7');
    const PcdSample s =
        sample_of("# anything\nFIELDS z x y i\nDATA ascii\r\n1 2 3 4\r\n\n# not a point\n5 6\n" +
                      line_too_long + "\n\t-7.5 nan 1e3\nDATA binary\n8 9 10",
                  0, 4096);
    ASSERT_EQ(s.points.size(), 3u);
    EXPECT_EQ(s.total, 3u);
    EXPECT_EQ(s.points[0].x_mm, 1.0);
    EXPECT_EQ(s.points[0].y_mm, 2.0);
    EXPECT_EQ(s.points[0].z_val, 3.0);
    EXPECT_EQ(s.points[1].x_mm, -7.5);
    // Unlike the strict reader, the sampler keeps a point with a nan coordinate. Nan never equals
    // itself, hence isnan.
    EXPECT_TRUE(std::isnan(s.points[1].y_mm));
    EXPECT_EQ(s.points[1].z_val, 1000.0);
    EXPECT_EQ(s.points[2].z_val, 10.0);
    // The long line is passed over whole: no piece of it reads as a point.
    EXPECT_EQ(sample_of("DATA ascii\n" + line_too_long + " 1 2\n", 0, 4096).total, 0u);
    // A line limit of 0 means no limit, so the same line now counts as one point.
    EXPECT_EQ(sample_of("DATA ascii\n" + line_too_long + " 1 2\n", 0, 0).total, 1u);
}

// The first DATA line decides: an ascii one after binary_compressed does not rescue the file.
TEST(PcdSample, FilesWithoutAsciiDataGiveAnEmptySample) {
    for (const char* text : {"", "FIELDS x y z\n1 2 3\n", "FIELDS x y z\nDATA binary\n1 2 3\n",
                             "DATA binary_compressed\nDATA ascii\n1 2 3\n"}) {
        SCOPED_TRACE(text);
        std::istringstream in(text);
        PcdSample s;
        // Filled with leftovers to show that a failed call also resets the sample, with the stride
        // going back to 1 and not 0.
        s.points.push_back({});
        s.stride = 5;
        EXPECT_FALSE(sample_pcd_stream(in, PcdSampleLimits{10, 0}, s));
        EXPECT_TRUE(s.points.empty());
        EXPECT_EQ(s.total, 0u);
        EXPECT_EQ(s.stride, 1u);
    }
}

class PcdFiles : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("nerio2_pcd_" + unique_suffix());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // Leave the directory before deleting it: some systems refuse to remove the current
        // directory, and others would leave the next test in one that no longer exists. The
        // error_code overloads keep a cleanup failure from throwing.
        fs::current_path(old_cwd_, ec);
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
    // Initialised when the fixture is constructed, before the test body can change the current
    // directory.
    fs::path old_cwd_ = fs::current_path();
};

TEST_F(PcdFiles, ServiceWrittenFileRoundTrips) {
    // The values include negatives that round towards zero and numbers with more than six
    // significant digits, which default stream formatting would shorten: 123456.7 would become
    // 123457, far outside the tolerance.
    const std::vector<double> xs = {-650.04, 0.0, 12.36, 1e6, -0.04};
    const std::vector<double> ys = {1599.95, -120.0, 670.0, 3.25, 0.0};
    const std::vector<double> zs = {0.0, 4.0, 8.0, 123456.7, 99999.99};
    save_pcd_ascii(path("lidar_data.pcd"), xs, ys, zs);
    PcdCloud cloud;
    std::string err;
    ASSERT_TRUE(read_pcd_file(path("lidar_data.pcd"), cloud, err)) << err;
    ASSERT_EQ(cloud.points.size(), xs.size());
    EXPECT_EQ(cloud.header.fields, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(cloud.header.version, "0.7");
    for (size_t i = 0; i < xs.size(); ++i) {
        // The file keeps one decimal.
        EXPECT_NEAR(cloud.points[i].x_mm, xs[i], 0.05 + 1e-9) << i;
        EXPECT_NEAR(cloud.points[i].y_mm, ys[i], 0.05 + 1e-9) << i;
        EXPECT_NEAR(cloud.points[i].z_val, zs[i], 0.05 + 1e-9) << i;
    }
}

// count_data.pcd from the service's count writer: heights in the y column, the floor height in
// log.txt beside it; converting back gives the cloud's y.
TEST_F(PcdFiles, CountWriterFileConvertsBackToY) {
    // The count writer puts its output under "data" relative to the current directory, so this
    // must come before the save.
    fs::current_path(dir_);
    AppConfig c;
    c.radar.ip = "127.0.0.1";
    c.count.floor_height = 1750.0;
    std::vector<CountPoint> pts;
    for (int i = 0; i < 50; ++i) pts.push_back({-100.0 + i, 1000.0 + 0.5 * i, 4.0 * i});
    CountParams box{400, 300, 200, 6, "rt"};
    save_count_files_async(pts, {}, 0, 0, box, "", 0, 0, 0.0, c);
    // The files are written asynchronously; searching before the writers finish could find nothing
    // or a partial file.
    wait_count_writers();

    std::string file;
    for (const auto& e : fs::recursive_directory_iterator("data"))
        if (e.path().filename() == "count_data.pcd") file = e.path().string();
    ASSERT_FALSE(file.empty());
    PcdCloud cloud;
    std::string err;
    ASSERT_TRUE(read_pcd_file(file, cloud, err)) << err;
    ASSERT_EQ(cloud.points.size(), pts.size());
    // Height is floor minus y: 1750 - 1000 = 750. The same subtraction turns it back into 1000
    // below.
    EXPECT_DOUBLE_EQ(cloud.points[0].y_mm, 750.0);  // stored as a height

    double floor = 0;
    ASSERT_TRUE(floor_height_from_log((fs::path(file).parent_path() / "log.txt").string(), floor));
    EXPECT_DOUBLE_EQ(floor, 1750.0);
    // Changes the points in place, so the check of the stored height has to come first.
    heights_to_y(cloud.points, floor);
    for (size_t i = 0; i < pts.size(); ++i) {
        EXPECT_NEAR(cloud.points[i].x_mm, pts[i].x_mm, 0.05 + 1e-9);
        EXPECT_NEAR(cloud.points[i].y_mm, pts[i].y_mm, 0.05 + 1e-9);
        EXPECT_NEAR(cloud.points[i].z_val, pts[i].z_val, 0.05 + 1e-9);
    }
}

TEST_F(PcdFiles, MissingFileAndDirectoryAreErrors) {
    PcdCloud cloud;
    std::string err;
    EXPECT_FALSE(read_pcd_file(path("absent.pcd"), cloud, err));
    EXPECT_EQ(err, path("absent.pcd") + ": cannot open");
    EXPECT_FALSE(read_pcd_file(dir_.string(), cloud, err));
    EXPECT_EQ(err, dir_.string() + ": is a directory");

    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path("bad.pcd"), std::ios::binary) << "FIELDS x y\n";
    EXPECT_FALSE(read_pcd_file(path("bad.pcd"), cloud, err));
    // Parse errors keep their line number and gain the path in front.
    EXPECT_EQ(err, path("bad.pcd") + ": line 1: FIELDS has no z field");
}

TEST(FloorFromLog, ReadsTheWritersFloorLine) {
    const fs::path p = fs::temp_directory_path() / ("nerio2_floor_" + unique_suffix() + ".txt");
    struct Case {
        const char* text;
        bool ok;
        double floor;
    };
    const Case cases[] = {
        {"==\n[count] task_id: a\n[count] floor_height: 1612.5 mm\n", true, 1612.5},
        {"[count] floor_height: 1600 mm\r\n", true, 1600},
        {"[count] task_id: a\n", false, 0},
        {"[count] floor_height: abc mm\n", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Truncation replaces the text of the previous case, so a floor line from it cannot leak
        // into this one.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << c.text;
        double floor = 0;
        EXPECT_EQ(floor_height_from_log(p.string(), floor), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(floor, c.floor);
        }
    }
    // With the file gone, the same path serves as the missing file case.
    fs::remove(p);
    double floor = 0;
    EXPECT_FALSE(floor_height_from_log(p.string(), floor));
}

}  // namespace
