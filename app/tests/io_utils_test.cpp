/*
 * Exercises the disk helpers for task directories, id sanitising, PCD and JPEG output, and removal
 * of expired day directories. Nearly all tests that touch the disk run in a temporary working
 * directory, so relative paths such as data/20240506 are created there. Times are passed in
 * through local_time_of instead of being read from the clock, which lets the tests compare whole
 * directory names. Most tests check both the return value and what is left on disk, and some
 * capture std::cout or std::cerr to compare the exact messages.
 */
#include "io_utils.h"

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "config.h"
#include "platform/fs.h"
#include "test_support.h"

namespace {

using test_support::Capture;
using test_support::local_time_of;
using test_support::read_file;

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so every test starts in its own working
// directory. The aliases below (MakeDirs, TaskDirs, PcdFile and so on) reuse this class but give
// each group its own suite name.
class InTempDir : public ::testing::Test {
  protected:
    test_support::ScopedTempCwd cwd_{"io_utils_test"};
};

using MakeDirs = InTempDir;

TEST_F(MakeDirs, CreatesEveryComponent) {
    // An empty path is a failure, not a request for the current directory.
    EXPECT_FALSE(make_dirs(""));
    // Both separators split the path: a/b\c must give three nested directories on every system.
    EXPECT_TRUE(make_dirs("a/b\\c"));
    EXPECT_TRUE(fs::is_directory("a/b/c"));
    EXPECT_TRUE(make_dirs("./x/y/"));
    EXPECT_TRUE(fs::is_directory("x/y"));
    EXPECT_TRUE(make_dirs("a/b"));  // existing is fine
    std::ofstream("file") << "x";
    // A regular file in the middle of the path cannot become a directory, so the call has to fail.
    EXPECT_FALSE(make_dirs("file/sub"));
}

using TaskDirs = InTempDir;

TEST_F(TaskDirs, EmptyIdAtAKnownTime) {
    // The underscore after the time stays even when the id is empty, so the name still has its two
    // parts.
    const std::string d = make_task_dir("", local_time_of(2024, 1, 31, 8, 30, 15));
    EXPECT_EQ(d, "data/20240131/083015_");
    EXPECT_TRUE(fs::is_directory("data/20240131/083015_"));
}

TEST_F(TaskDirs, IdIsOneNameInsideTheDayDirectory) {
    // Each of the eleven separators, reserved characters and control characters becomes one
    // underscore, the tab and byte 0x01 included.
    const std::string d =
        make_task_dir("A/B\\C:D<E>F\"G|H?I*J\tK\x01L", local_time_of(2024, 2, 29, 23, 59, 59));
    EXPECT_EQ(d, "data/20240229/235959_A_B_C_D_E_F_G_H_I_J_K_L");
    EXPECT_TRUE(fs::is_directory(d));
    // The slash in the id must not open another directory level; otherwise the parent would no
    // longer be the day directory.
    EXPECT_EQ(fs::path(d).parent_path(), fs::path("data/20240229"));
}

// Two tasks of one id within one second never share a directory: the later ones get _2, _3.
TEST_F(TaskDirs, SameIdSameSecondGetsASuffix) {
    // One fixed time for all calls, so the names can differ only by id and by what already exists.
    const std::time_t t = local_time_of(2024, 5, 6, 7, 8, 9);
    EXPECT_EQ(make_task_dir("A", t), "data/20240506/070809_A");
    EXPECT_EQ(make_task_dir("A", t), "data/20240506/070809_A_2");
    ::TaskDir third("A", t);
    EXPECT_EQ(third.path(), "data/20240506/070809_A_3");
    // A name still being written is taken as well.
    ::TaskDir fourth("A", t);
    // The third object is still alive and not completed, so only its .incomplete directory exists.
    // Number 3 has to count as taken all the same, or both tasks would later be renamed to one
    // final name.
    EXPECT_EQ(fourth.path(), "data/20240506/070809_A_4");
    EXPECT_EQ(make_task_dir("A", t), "data/20240506/070809_A_5");
    // Suffixes are counted per id: B starts without one although five names for A exist in the
    // same second.
    EXPECT_EQ(make_task_dir("B", t), "data/20240506/070809_B");
}

// Files go into the work directory; the final name appears only once complete.
TEST_F(TaskDirs, WrittenBesideAndRenamedWhenComplete) {
    const std::time_t t = local_time_of(2024, 5, 6, 7, 8, 9);
    {
        ::TaskDir d("T1", t);
        ASSERT_TRUE(d.created());
        EXPECT_EQ(d.work_path(), "data/20240506/070809_T1.incomplete");
        EXPECT_TRUE(fs::is_directory(d.work_path()));
        EXPECT_FALSE(fs::exists(d.path()));
        // The temporary stream is closed at the end of this statement, before complete() renames
        // the directory. Windows can refuse to rename a directory that holds an open file.
        std::ofstream(d.work_path() + "/log.txt") << "done";
        EXPECT_TRUE(d.complete());
        EXPECT_TRUE(d.complete());  // once is enough
        EXPECT_EQ(read_file(d.path() + "/log.txt"), "done");
        EXPECT_FALSE(fs::exists(d.work_path()));
    }
    {
        // Dropped without complete (a task that failed half way): nothing looks finished.
        ::TaskDir d("T2", t);
        std::ofstream(d.work_path() + "/half.pcd") << "x";
    }
    EXPECT_FALSE(fs::exists("data/20240506/070809_T2"));
    // The abandoned work directory and its files stay on disk under the .incomplete name, and that
    // name blocks T2 for the next task of the same second.
    EXPECT_TRUE(fs::exists("data/20240506/070809_T2.incomplete/half.pcd"));
    // ... and the next task of that id does not reuse its files.
    EXPECT_EQ(make_task_dir("T2", t), "data/20240506/070809_T2_2");
}

TEST_F(TaskDirs, ConcurrentTasksOfOneIdGetDistinctDirectories) {
    const std::time_t t = local_time_of(2024, 5, 6, 7, 8, 9);
    constexpr int N = 16;
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed.
    std::vector<std::string> names(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            ::TaskDir d("C", t);
            // The file is written before complete(), through the work path. If two threads shared
            // a directory, one number would overwrite the other and the read-back at the end would
            // fail.
            std::ofstream(d.work_path() + "/who") << i;
            d.complete();
            names[i] = d.path();
        });
    // All threads must be joined before names is read.
    for (auto& th : threads) th.join();
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(N));
    for (int i = 0; i < N; ++i) EXPECT_EQ(read_file(names[i] + "/who"), std::to_string(i));
}

// data/ is a plain file: the failure is said once, and the paths still name what was meant.
TEST_F(TaskDirs, UncreatableTreeIsReported) {
    // The plain file takes the name of the top directory, so nothing below it can be created.
    std::ofstream("data") << "x";
    Capture err(std::cerr);
    ::TaskDir d("U", local_time_of(2024, 5, 6, 7, 8, 9));
    EXPECT_FALSE(d.created());
    EXPECT_FALSE(d.complete());
    EXPECT_EQ(d.path(), "data/20240506/070809_U");
    // The whole captured text is compared, so the later complete() call must fail without adding a
    // second message.
    EXPECT_EQ(err.text(), "[错误] 任务目录创建失败: data/20240506/070809_U.incomplete\n");
}

TEST(SanitizeTaskId, KeepsEverythingElse) {
    EXPECT_EQ(sanitize_task_id("箱子-01 .x_y"), "箱子-01 .x_y");
    // The length is given explicitly because a string built from the pointer alone would end at
    // the zero byte.
    EXPECT_EQ(sanitize_task_id(std::string("a\0b", 3)), "a_b");
    // 0x1f is replaced, but 0x7f is kept as it is.
    EXPECT_EQ(sanitize_task_id("\x1f\x7f"), "_\x7f");
}

// One id and the directory name part expected from it. The name field becomes part of the test
// name, so it may hold only letters, digits and underscores and must be unique.
struct IdCase {
    const char* name;
    std::string id;
    std::string dir_part;
};

// Ids that would make a name Windows refuses, mangles or that no file system takes.
const std::vector<IdCase>& hostile_ids() {
    // For a device name the underscore goes before the extension: Com7.log becomes Com7_.log. A
    // replaced character gives one underscore whatever its byte length, while each stray byte of
    // broken UTF-8 gives its own. The cut to 100 bytes comes before the check for a trailing dot:
    // 99 b's plus ".c" are 101 bytes, the cut leaves the dot last, and it then becomes an
    // underscore. Some literals are split because a hex escape would otherwise swallow a following
    // letter or digit such as a, b or 3.
    static const std::vector<IdCase> cases = {
        {"device_name", "CON", "CON_"},
        {"device_lower_case", "nul", "nul_"},
        {"device_with_extension", "Com7.log", "Com7_.log"},
        {"device_spaces_before_extension", "LPT1 .x", "LPT1_ .x"},
        {"device_like_but_not", "CONSOLE", "CONSOLE"},
        {"com0_is_no_device", "COM0", "COM0"},
        {"trailing_dot", "dot.", "dot_"},
        {"trailing_dots_and_spaces", "a. .", "a___"},
        {"only_dots", "..", "__"},
        {"long_ascii", std::string(300, 'a'), std::string(100, 'a')},
        // 33 three-byte characters are 99 bytes; the 34th would cross 100 and is cut whole.
        {"long_utf8",
         [] {
             // 40 characters of three bytes are 120 bytes, well over the limit.
             std::string s;
             for (int i = 0; i < 40; ++i) s += "箱";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 33; ++i) s += "箱";
             return s;
         }()},
        {"cut_then_trailing_dot", std::string(99, 'b') + ".c", std::string(99, 'b') + "_"},
        {"invalid_utf8", "a\xff\xc3(b\xe7\xae", "a__(b__"},
        // Shown right to left, "photo_\u202egpj.exe" reads as "photo_exe.jpg".
        {"right_to_left_override", "photo\xE2\x80\xAEgpj.exe", "photo_gpj.exe"},
        {"bidi_isolates_and_marks",
         "\xE2\x81\xA6"
         "a\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
         "_a___"},
        {"c1_control",
         "c1\xC2\x9B"
         "31m",
         "c1_31m"},
        {"line_separator",
         "a\xE2\x80\xA8"
         "b",
         "a_b"},
    };
    return cases;
}

// TEST_P needs a fixture that carries a parameter, which InTempDir does not, so the temporary
// directory is declared again here.
class HostileId : public ::testing::TestWithParam<IdCase> {
  protected:
    test_support::ScopedTempCwd cwd_{"io_utils_test"};
};

// The name is the one intended and the system keeps it as it is (Windows would refuse a device
// name and strip trailing dots, so the name read back from the directory listing would differ).
TEST_P(HostileId, GivesASafeNameKeptAsIs) {
    EXPECT_EQ(sanitize_task_id(GetParam().id), GetParam().dir_part);
    const std::string d = make_task_dir(GetParam().id, local_time_of(2024, 3, 1, 9, 0, 0));
    EXPECT_EQ(d, "data/20240301/090000_" + GetParam().dir_part);
    std::vector<platform::DirEntry> names;
    ASSERT_TRUE(platform::list_dir("data/20240301", names));
    // Exactly one entry shows that the id added a single directory and nothing beside it.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].name, "090000_" + GetParam().dir_part);
    EXPECT_TRUE(names[0].is_dir);
    // The path goes through u8path because the name is UTF-8, which a plain narrow string would
    // not guarantee on Windows.
    std::ofstream(platform::u8path(d + "/probe.txt")) << "x";
    EXPECT_EQ(read_file(platform::u8path(d + "/probe.txt")), "x");
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileId, ::testing::ValuesIn(hostile_ids()),
                         [](const ::testing::TestParamInfo<IdCase>& i) { return i.param.name; });

// Even with no points the header is complete and ends with a newline after "DATA ascii".
const char* const PCD_HEADER_0 =
    "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\n"
    "TYPE F F F\nCOUNT 1 1 1\nWIDTH 0\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 0\nDATA ascii\n";

TEST(PcdText, EmptyCloudIsHeaderOnly) {
    EXPECT_EQ(pcd_ascii_text({}, {}, {}), PCD_HEADER_0);
}

TEST(PcdText, OneDecimalFixed) {
    // The arguments are columns, so the second line is built from -0.04, 1e15 and 99.95. Exact
    // ties go to the even digit: 0.25 gives 0.2 and -1.25 gives -1.2. 0.35 is stored slightly
    // below its decimal value and gives 0.3, while 99.95 is stored slightly above and carries over
    // to 100.0. A negative value that rounds to zero keeps its sign.
    EXPECT_EQ(pcd_ascii_text({12.345, -0.04, 1000000, 0.25}, {0, 1e15, -650.06, 0.35},
                             {-1.25, 99.95, 3, 1e-9}),
              "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\n"
              "TYPE F F F\nCOUNT 1 1 1\nWIDTH 4\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 4\n"
              "DATA ascii\n"
              "12.3 0.0 -1.2\n"
              "-0.0 1000000000000000.0 100.0\n"
              "1000000.0 -650.1 3.0\n"
              "0.2 0.3 0.0\n");
}

TEST(PcdText, HugeValuesFitTheBuffer) {
    const std::string t = pcd_ascii_text({1e308, -1.7976931348623157e308}, {1, 2}, {3, 4});
    // The marker is 11 bytes long with its newline, so b is the offset of the first number.
    const size_t b = t.find("DATA ascii\n") + 11;
    const std::string first = t.substr(b, t.find(' ', b) - b);
    EXPECT_EQ(first.size(), 311u);  // 309 digits, point, one decimal
    EXPECT_EQ(first.rfind("1000000000000000", 0), 0u);
    EXPECT_TRUE(first.ends_with(".0"));
    // The first line must end normally and the next begin with a minus sign, so the very long
    // number has not damaged what follows it.
    EXPECT_NE(t.find(".0 1.0 3.0\n-"), std::string::npos);
    EXPECT_EQ(t.back(), '\n');
    EXPECT_NE(t.find("\n-17976931348623157"), std::string::npos);
}

TEST(PcdText, UnequalColumnsWriteOnlyCompletePoints) {
    // The shortest column decides: with two y values the third x and z are dropped, and WIDTH and
    // POINTS must both say 2.
    const std::string t = pcd_ascii_text({1, 2, 3}, {4, 5}, {6, 7, 8});
    EXPECT_NE(t.find("WIDTH 2\n"), std::string::npos);
    EXPECT_NE(t.find("POINTS 2\n"), std::string::npos);
    EXPECT_TRUE(t.ends_with("DATA ascii\n1.0 4.0 6.0\n2.0 5.0 7.0\n"));
}

// Every value must read exactly as std::to_chars(fixed, 1) writes it, ties and extremes included.
TEST(PcdText, MatchesToCharsOnManyValues) {
    // The fixed seed produces the same engine sequence on every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    // Hand-picked edges: ties, carries into a new digit, the smallest subnormals, both zeros, and
    // NaN and the infinities, which must also be spelled as to_chars spells them.
    std::vector<double> vals = {0.05,
                                0.15,
                                0.25,
                                0.35,
                                -0.25,
                                2.5e-1,
                                1e9,
                                999999999.95,
                                1e9 - 0.05,
                                123456789.25,
                                5e-324,
                                -5e-324,
                                0.0,
                                -0.0,
                                0.9999999999,
                                0.04999999999,
                                std::nan(""),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> expo(-8, 12);
    std::uniform_int_distribution<int> k(-2000000, 2000000);
    for (int i = 0; i < 200000; ++i) {
        vals.push_back(mant(rng) * std::pow(10.0, expo(rng)));
        // Twentieths are steps of 0.05, so every odd k lies midway between two tenths: 5 / 20 is
        // exactly 0.25, whereas 7 / 20 is only close to a tie.
        vals.push_back(k(rng) / 20.0);  // many exact and near ties
        // Moves a fresh twentieth by one representable step, up for odd i and down for even i, so
        // that it lies just beside the tie.
        vals.push_back(std::nextafter(k(rng) / 20.0, i % 2 ? 1e300 : -1e300));
    }
    std::string expected;
    for (double v : vals) {
        char buf[400];
        // The same vector is passed for x, y and z, so each value is expected three times on its
        // line.
        for (int col = 0; col < 3; ++col) {
            const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, 1);
            expected.append(buf, r.ptr);
            expected += col < 2 ? ' ' : '\n';
        }
    }
    const std::string t = pcd_ascii_text(vals, vals, vals);
    const size_t b = t.find("DATA ascii\n") + 11;
    ASSERT_EQ(t.size() - b, expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of more than 600,000
    // lines each.
    EXPECT_TRUE(t.compare(b, std::string::npos, expected) == 0);
}

using PcdFile = InTempDir;

TEST_F(PcdFile, WritesTheTextAndTruncates) {
    // The old content is much longer than the new text, so anything left over from it would show
    // in the comparison below.
    std::ofstream("c.pcd") << std::string(10000, 'x');
    EXPECT_TRUE(save_pcd_ascii("c.pcd", {1.04}, {2.06}, {-3}));
    EXPECT_EQ(read_file("c.pcd"), pcd_ascii_text({1.04}, {2.06}, {-3}));
    EXPECT_NE(read_file("c.pcd").find("DATA ascii\n1.0 2.1 -3.0\n"), std::string::npos);
    EXPECT_FALSE(save_pcd_ascii("no/such/dir/c.pcd", {1}, {2}, {3}));  // skipped, and said so
    // Saving does not create missing parent directories.
    EXPECT_FALSE(fs::exists("no"));
    // A plain file where the directory should be.
    std::ofstream("f") << "x";
    EXPECT_FALSE(save_pcd_ascii("f/c.pcd", {1}, {2}, {3}));
    EXPECT_EQ(read_file("f"), "x");
}

// A write that fails after the open (here: no space left) is reported, and the clean-up of the
// partial file never touches anything but a regular file.
TEST_F(PcdFile, WriteErrorIsReportedAndADeviceIsLeftAlone) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    EXPECT_FALSE(save_pcd_ascii("/dev/full", {1, 2}, {3, 4}, {5, 6}));
    // 64 bytes are exactly 8 by 8 pixels, so the size is valid and the failure has to come from
    // writing.
    EXPECT_FALSE(save_jpg_gray("/dev/full", 8, 8, std::vector<uint8_t>(64, 7), 90));
    EXPECT_TRUE(fs::exists("/dev/full"));
}

using Jpeg = InTempDir;

TEST_F(Jpeg, ReadsBackAsGrey) {
    // The tone changes at x = 16 and y = 8, both on the 8 by 8 block grid of JPEG, so each block
    // holds a single tone and loses little in compression.
    const int w = 32, h = 16;
    std::vector<uint8_t> px(static_cast<size_t>(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[static_cast<size_t>(y * w + x)] = x < 16 ? 0 : (y < 8 ? 255 : 128);
    ASSERT_TRUE(save_jpg_gray("g.jpg", w, h, px, 90));
    int rw = 0, rh = 0, comp = 0;
    // The last argument asks for three channels in the returned buffer, while comp receives the
    // number stored in the file. The check on comp therefore shows that the grey image is written
    // with three components.
    unsigned char* rgb = stbi_load("g.jpg", &rw, &rh, &comp, 3);
    // Must stop the test on failure, since the probes below read through this pointer.
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rw, w);
    EXPECT_EQ(rh, h);
    EXPECT_EQ(comp, 3);
    // Block centres, away from the edges where JPEG rings.
    struct Probe {
        int x, y, v;
    };
    for (Probe p : {Probe{4, 4, 0}, Probe{4, 12, 0}, Probe{26, 3, 255}, Probe{26, 12, 128}}) {
        // Rows are packed with three bytes per pixel: the probe at 26,12 starts at 3 * (12 * 32 +
        // 26) = 1230.
        const unsigned char* q = rgb + 3 * (p.y * w + p.x);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(q[ch], p.v, 6) << p.x << "," << p.y << " ch " << ch;
        // The channels must also agree with each other, so the result is grey and not slightly
        // tinted.
        EXPECT_NEAR(q[0], q[1], 2);
        EXPECT_NEAR(q[1], q[2], 2);
    }
    stbi_image_free(rgb);
}

TEST_F(Jpeg, RejectsEmptyShortAndUnwritable) {
    EXPECT_FALSE(save_jpg_gray("w0.jpg", 0, 5, {}, 90));
    // An empty file left behind is accepted; one with content is not.
    EXPECT_FALSE(fs::exists("w0.jpg") && fs::file_size("w0.jpg") > 0);
    EXPECT_FALSE(save_jpg_gray("h0.jpg", 5, 0, {}, 90));
    // 15 bytes for 16 pixels: a buffer that is too short must be refused, not read past its end.
    EXPECT_FALSE(save_jpg_gray("short.jpg", 4, 4, std::vector<uint8_t>(15, 1), 90));
    EXPECT_FALSE(save_jpg_gray("no/dir/x.jpg", 4, 4, std::vector<uint8_t>(16, 1), 90));
}

// A date, the number of days to keep, and the expected outcome. When ok is false no cutoff exists
// and the cutoff text is not used.
struct CutoffCase {
    int y, m, d, retain;
    bool ok;
    const char* cutoff;
};

class Cutoff : public ::testing::TestWithParam<CutoffCase> {};

TEST_P(Cutoff, LocalDateMinusDays) {
    const CutoffCase& c = GetParam();
    // The time of day must not matter: just after midnight, at noon and late in the evening give
    // the same cutoff.
    for (int hour : {0, 12, 23}) {
        // The marker text shows that a failed call leaves the output string untouched.
        std::string out = "unset";
        EXPECT_EQ(cleanup_cutoff_date(local_time_of(c.y, c.m, c.d, hour, 30, 0), c.retain, out),
                  c.ok);
        EXPECT_EQ(out, c.ok ? c.cutoff : "unset");
    }
}

// Covers month and year ends and both kinds of February: one day before 1 March is the 29th in
// 2024 and the 28th in 2023. 154497 days before 1 January 2024 is 1 January 1601, the earliest
// cutoff accepted; one day more fails, and so does the largest 32-bit int.
INSTANTIATE_TEST_SUITE_P(Cases, Cutoff,
                         ::testing::Values(CutoffCase{2024, 1, 31, 15, true, "20240116"},
                                           CutoffCase{2024, 3, 1, 1, true, "20240229"},
                                           CutoffCase{2023, 3, 1, 1, true, "20230228"},
                                           CutoffCase{2024, 1, 1, 1, true, "20231231"},
                                           CutoffCase{2024, 1, 1, 365 + 365, true, "20220101"},
                                           CutoffCase{2024, 1, 1, 154497, true, "16010101"},
                                           CutoffCase{2024, 1, 1, 154498, false, ""},
                                           CutoffCase{2024, 1, 1, 2147483647, false, ""}),
                         [](const auto& i) {
                             const auto& c = i.param;
                             return test_support::case_name(
                                 i.index, std::to_string(c.y) + " " + std::to_string(c.m) + " " +
                                              std::to_string(c.d) + " minus " +
                                              std::to_string(c.retain));
                         });

using Cleanup = InTempDir;

TEST_F(Cleanup, RemovesOnlyExpiredDayDirectories) {
    for (int d = 1; d <= 31; ++d) {
        char name[16];
        std::snprintf(name, sizeof(name), "data/202401%02d", d);
        // Each day directory gets a subdirectory and a file, so removing it has to be recursive.
        fs::create_directories(fs::path(name) / "083015_x");
        std::ofstream(fs::path(name) / "run.log") << "log";
    }
    // Near misses of a day name: seven digits, a letter O in place of a zero, a plain word, and a
    // valid date with an extra character.
    for (const char* keep : {"data/2024011", "data/2024O115", "data/backup", "data/20231231x"})
        fs::create_directories(keep);
    // An expired date as a name is not enough; the entry must also be a directory.
    std::ofstream("data/20230101") << "a file, not a day directory";
    const fs::path ro = "data/20240102/083015_x/ro.pcd";
    std::ofstream(ro) << "x";
    // A read-only file must not stop its expired day from being removed. Windows refuses to delete
    // such a file until the attribute is cleared.
    fs::permissions(ro, fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);

    AppConfig c;
    c.log.retain_days = 15;
    Capture out(std::cout);
    // 31 January minus 15 days gives the cutoff 20240116. Only names before it go, which are the
    // days 01 to 15; the cutoff day itself stays.
    EXPECT_EQ(clean_expired_log_dirs(c, local_time_of(2024, 1, 31, 1, 0, 0)), 15);
    for (int d = 1; d <= 31; ++d) {
        char name[16];
        std::snprintf(name, sizeof(name), "data/202401%02d", d);
        EXPECT_EQ(fs::exists(name), d >= 16) << name;
    }
    for (const char* keep :
         {"data/2024011", "data/2024O115", "data/backup", "data/20231231x", "data/20230101"})
        EXPECT_TRUE(fs::exists(keep)) << keep;
    const std::string text = out.text();
    EXPECT_EQ(text.rfind("[清理] 定时检查过期日志目录 (保留最近 15 天)\n", 0), 0u);
    EXPECT_NE(text.find("[清理] 已删除过期日志目录: data/20240102\n"), std::string::npos);
    EXPECT_NE(text.find("[清理] 已删除过期日志目录: data/20240115\n"), std::string::npos);
    EXPECT_EQ(text.find("data/20240116"), std::string::npos);
    EXPECT_TRUE(text.ends_with("[清理] 完成: 本次共删除 15 个过期目录\n"));
}

TEST_F(Cleanup, LeapDayAndUncomputableCutoff) {
    for (const char* d :
         {"data/20240227", "data/20240228", "data/20240229", "data/20240301", "data/16000101"})
        fs::create_directories(d);
    AppConfig c;
    // On 1 March 2024 this puts the cutoff at 20240229, so 20240227, 20240228 and 16000101 are the
    // three that go.
    c.log.retain_days = 1;
    {
        Capture out(std::cout);
        EXPECT_EQ(clean_expired_log_dirs(c, local_time_of(2024, 3, 1, 0, 0, 5)), 3);
    }
    EXPECT_TRUE(fs::exists("data/20240229"));
    EXPECT_FALSE(fs::exists("data/20240228"));
    EXPECT_FALSE(fs::exists("data/16000101"));
    // Put back so that the second run has a directory older than any cutoff that can be computed.
    fs::create_directories("data/16000101");
    // So many days give no valid cutoff. The run must then delete nothing, yet still end with its
    // summary line.
    c.log.retain_days = 2000000000;
    Capture out(std::cout);
    EXPECT_EQ(clean_expired_log_dirs(c, local_time_of(2024, 3, 1, 0, 0, 5)), 0);
    EXPECT_TRUE(fs::exists("data/16000101"));
    EXPECT_TRUE(out.text().ends_with("[清理] 完成: 本次共删除 0 个过期目录\n"));
}

TEST_F(Cleanup, NoDataDirectory) {
    AppConfig c;
    Capture out(std::cout);
    EXPECT_EQ(clean_expired_log_dirs(c, local_time_of(2024, 1, 31, 1, 0, 0)), 0);
    // The 15 comes from the default AppConfig, as this test sets no value. Without a data
    // directory the run ends after the skip message, with no summary line.
    EXPECT_EQ(out.text(),
              "[清理] 定时检查过期日志目录 (保留最近 15 天)\n[清理] data 目录不存在, 跳过\n");
}

TEST_F(Cleanup, RemoveDirRecursive) {
    fs::create_directories("t/a/b");
    std::ofstream("t/a/b/f") << "x";
    std::ofstream("t/g") << "y";
    // Read-only again, this time at the top level of the tree.
    fs::permissions("t/g", fs::perms::owner_read, fs::perm_options::replace);
    EXPECT_TRUE(remove_dir_recursive("t"));
    EXPECT_FALSE(fs::exists("t"));
    // Removing a directory that is already gone reports false, so callers cannot take true to mean
    // merely that it is absent.
    EXPECT_FALSE(remove_dir_recursive("t"));
}

}  // namespace
