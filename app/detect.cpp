/*
 * Turns a point cloud into two slice images, one at each end of the travel axis, and measures how
 * much of each is white. The cloud is copied, saved, shifted in y, narrowed to a band above the
 * smallest y and then cut into a start and an end window, and each step uses what the one before
 * left behind. One DetectRun goes through all steps and sends their messages to the console and to
 * log.txt, while the DetectTrace collects the numbers behind the result. A file that cannot be
 * written is reported and the analysis goes on, since the figures come from memory and not from
 * the files.
 */
#include "detect.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>

#include "config.h"
#include "console.h"
#include "io_utils.h"
#include "lidar_utils.h"
#include "number_text.h"
#include "platform/fs.h"
#include "task_result.h"

namespace {

// Largest image side the JPEG writer accepts; larger slices would only exhaust memory.
constexpr long long MAX_IMAGE_SIDE = 65535;

// Six decimals, as std::to_string prints a double, independent of the process locale.
std::string ts(double v) {
    return fixed_text(v, 6);
}

// Truncation toward zero into a range where pixel arithmetic cannot overflow.
bool trunc_index(double v, long long& out) {
    // Written as a negated range test so that NaN fails too; the cast below would be undefined for
    // it.
    if (!(v > -1e15 && v < 1e15)) return false;
    out = static_cast<long long>(v);
    return true;
}

// Pixels needed for an extent at one pixel per unit, rounded up: 12.3 gives 13. Anything below 1,
// and NaN, gives 1. Whatever exceeds the limit comes back as MAX_IMAGE_SIDE + 1, which callers can
// test for without the cast ever overflowing.
long long image_side(double extent) {
    const double c = std::ceil(extent);
    if (!(c >= 1.0)) return 1;
    if (c > static_cast<double>(MAX_IMAGE_SIDE) + 1) return MAX_IMAGE_SIDE + 1;
    return static_cast<long long>(c);
}

// The defaults stand for a slice that was not painted: a fill of -1 cannot be mistaken for a
// measured 0 percent, and a width of 0 keeps its size out of the summary.
struct SliceOut {
    double fill_pct = -1.0;
    int w = 0;
    int h = 0;
    double y_max = 0.0;
    double y_med = 0.0;
    std::vector<uint8_t> img;
};

}  // namespace

// The length is the travel during one frame times rect_length_ratio: 500 mm/s at 50 Hz with a
// ratio of 1 gives 10 pixels. Without a usable profile speed z_speed is taken, and without that
// the fixed 10. The fraction is cut off, and a length below 1 or NaN leaves the default of 1
// pixel.
SliceFootprint detect_footprint(const AppConfig& c, double profile_speed_mm_s) {
    double len = 10.0;
    if (c.scan.z_speed_type == "configuration" && profile_speed_mm_s > 0)
        len = c.detect.rect_length_ratio * (profile_speed_mm_s / c.radar.hz);
    else if (c.scan.z_speed > 0)
        len = c.detect.rect_length_ratio * (10.0 * c.scan.z_speed / c.radar.hz);
    SliceFootprint fp;
    // A zero frame rate gives an endless footprint; cap it far beyond any image width.
    if (len >= 1e12)
        fp.length_px = 1000000000000LL;
    else if (len >= 1.0)
        fp.length_px = static_cast<long long>(len);
    // The painter covers the centre row and half_width rows on either side, so a configured width
    // of 4 or 5 gives 5 rows, and the minimum of 1 gives 3.
    fp.half_width = std::max(1, c.detect.rect_width_px / 2);
    return fp;
}

SliceImage detect_paint_slice(const std::vector<CountPoint>& pts, double z0, double gx_min,
                              double gx_max, int img_w, const SliceFootprint& fp,
                              bool right_align) {
    SliceImage im;
    im.w = std::max(1, img_w);
    // The height is clamped here, so a direct caller with a huge x range gets a cut image;
    // make_xz_slice turns such a slice away before it paints.
    im.h = static_cast<int>(
        std::min(image_side(gx_max - gx_min < 1.0 ? 1.0 : gx_max - gx_min), MAX_IMAGE_SIDE));
    im.px.assign(static_cast<size_t>(im.w) * static_cast<size_t>(im.h), 0);
    double ref_z = z0;
    long long offset = 0;
    // Right alignment makes the footprint of the point with the largest z end at the last column.
    // With a width of 100, a length of 10 and a largest z of 500, that point fills columns 90 to
    // 99 and a point at 480 starts at column 70. A footprint longer than the image makes the
    // offset negative, and the clipping below keeps the visible part.
    if (right_align) {
        ref_z = pts.empty() ? z0 : pts.front().z_val;
        for (const auto& p : pts) ref_z = std::max(ref_z, p.z_val);
        offset = im.w - fp.length_px;
    }
    const long long w = im.w, h = im.h, len = fp.length_px, hw = fp.half_width;
    for (const auto& p : pts) {
        long long col = 0, row = 0;
        const double cz = right_align ? static_cast<double>(offset) - (ref_z - p.z_val)
                                      : static_cast<double>(offset) + (p.z_val - z0);
        // A point with a NaN or extreme coordinate is left out of the image, but the caller's
        // point count still includes it.
        if (!trunc_index(cz, col) || !trunc_index(gx_max - p.x_mm, row)) continue;
        // Only the part of the footprint inside the image; the rest would be dropped anyway.
        const long long c0 = std::max(col, 0LL), c1 = std::min(col + len, w);
        const long long r0 = std::max(row - hw, 0LL), r1 = std::min(row + hw + 1, h);
        for (long long r = r0; r < r1; ++r) {
            uint8_t* line = im.px.data() + r * w;
            for (long long cc = c0; cc < c1; ++cc) line[cc] = 255;
        }
    }
    // Counted after painting, because footprints overlap and a pixel hit twice must count once.
    im.white = static_cast<size_t>(
        std::count_if(im.px.begin(), im.px.end(), [](uint8_t v) { return v != 0; }));
    return im;
}

void detect_analyze_slices(const std::vector<CountPoint>& points, const std::string& out_dir,
                           DetectResult* result) {
    // The configuration is fetched once and handed down, so all steps of this analysis read the
    // same object.
    detect_analyze_slices(points, out_dir, result, *config_snapshot());
}

void detect_analyze_slices(const std::vector<CountPoint>& points, const std::string& out_dir,
                           DetectResult* result, const AppConfig& c) {
    detect_analyze_slices(points, out_dir, result, c, nullptr);
}

void detect_analyze_slices(const std::vector<CountPoint>& points, const std::string& out_dir,
                           DetectResult* result, const AppConfig& c, DetectTrace* trace) {
    detect_analyze_slices(points, out_dir, result, c, trace, out_dir);
}

namespace {

// One analysis: where its files go, where they are shown to be, and its log.txt.
class DetectRun {
  public:
    // The folder has to exist before log.txt is opened in it. The configuration is kept by
    // reference and must outlive the run.
    DetectRun(const AppConfig& c, const std::string& shown_dir, const std::string& file_dir)
        : c_(c), shown_(shown_dir), files_(file_dir) {
        make_dirs(files_);
        if (c_.log.enable) {
            log_file_.open(platform::u8path(files_ + "/log.txt"),
                           std::ios::out | std::ios::binary | std::ios::trunc);
            // Only the file copy is lost; the console still has every line.
            if (!log_file_.is_open()) failed(Text::err_task_log_failed, "log.txt");
        }
    }
    // Closing here covers the early returns of the analysis as well, so log.txt is checked on
    // those paths too.
    ~DetectRun() { close_log(); }
    DetectRun(const DetectRun&) = delete;
    DetectRun& operator=(const DetectRun&) = delete;

    // Closes log.txt; a log cut short (full disk) is reported and not left behind.
    void close_log() {
        if (!log_file_.is_open()) return;
        log_file_.close();
        // Stream errors stick, so this also catches a line that failed to be written earlier, not
        // just a failing close. The message goes to the console alone, as the log is already
        // closed.
        if (log_file_.fail()) {
            std::error_code ec;
            std::filesystem::remove(platform::u8path(files_ + "/log.txt"), ec);
            say_err(Text::err_task_log_failed, {{"path", shown("log.txt")}});
        }
    }

    const AppConfig& cfg() const { return c_; }
    // For messages only; open files through file(). The two folders can differ, and then the shown
    // path may not exist yet while the analysis runs.
    std::string shown(const std::string& name) const { return shown_ + "/" + name; }
    std::string file(const std::string& name) const { return files_ + "/" + name; }

    // One line (or block of lines) without its line end, on the console and in log.txt.
    void log(const std::string& line) {
        say(line);
        to_file(line + "\n");
    }
    // A file that could not be written is never reported as saved.
    void failed(Text what, const std::string& name) {
        const std::string s = text(what, {{"path", shown(name)}});
        say_err(s);
        to_file(s + "\n");
    }

  private:
    void to_file(const std::string& s) {
        // Without an open log this does nothing, which lets the constructor call failed() when the
        // opening itself went wrong.
        if (!log_file_.is_open()) return;
        log_file_ << s;
        // Flushed after each entry so that log.txt holds the lines so far even if the process ends
        // abruptly.
        log_file_.flush();
    }

    const AppConfig& c_;
    std::string shown_;
    std::string files_;
    std::ofstream log_file_;
};

// Splits the points into one array per axis, the form save_pcd_ascii takes; its verdict is passed
// on for the caller to report.
bool save_cloud(const std::vector<CountPoint>& pts, const std::string& path) {
    std::vector<double> xs(pts.size()), ys(pts.size()), zs(pts.size());
    for (size_t i = 0; i < pts.size(); ++i) {
        xs[i] = pts[i].x_mm;
        ys[i] = pts[i].y_mm;
        zs[i] = pts[i].z_val;
    }
    return save_pcd_ascii(path, xs, ys, zs);
}

// The raw cloud, the y shift to non-negative values and the shifted cloud.
void save_and_shift_clouds(DetectRun& run, std::vector<CountPoint>& pts, DetectTrace& tr) {
    // The raw cloud must be written first, because the shift below changes pts in place.
    const std::string n_str = std::to_string(pts.size());
    if (save_cloud(pts, run.file("lidar_data.pcd")))
        run.log(text(Text::det_raw_saved, {{"path", run.shown("lidar_data.pcd")}, {"n", n_str}}));
    else
        run.failed(Text::err_pcd_failed, "lidar_data.pcd");

    if (SHIFT_Y_POSITIVE) {
        double min_y = 1000000000.0;
        for (const auto& p : pts) min_y = std::min(min_y, p.y_mm);
        // With a smallest y of -20 the offset is 20, so points at -20 and 5 move to 0 and 25. A
        // cloud without negative y stays as it is. All later y values, in the slices and in the
        // result, are on the shifted scale.
        if (min_y < 0) {
            const double offset = -min_y;
            for (auto& p : pts) p.y_mm += offset;
            tr.y_shift = offset;
            run.log(text(Text::det_y_shift, {{"offset", ts(offset)}}));
        }
    }
    // Written even when nothing was shifted, so both cloud files are there after either case.
    if (save_cloud(pts, run.file("lidar_data_shifted.pcd")))
        run.log(text(Text::det_shifted_saved,
                     {{"path", run.shown("lidar_data_shifted.pcd")}, {"n", n_str}}));
    else
        run.failed(Text::err_pcd_failed, "lidar_data_shifted.pcd");
}

// The points within y_range_mm of the smallest y.
struct YBand {
    // The limits are those of the whole cloud, not of the band. The pointers lead into the vector
    // given to select_y_band, which must neither be resized nor destroyed while the band is in
    // use.
    double y_min = 0, y_max = 0;
    std::vector<const CountPoint*> pts;
};

YBand select_y_band(DetectRun& run, const std::vector<CountPoint>& pts, DetectTrace& tr) {
    YBand band;
    // Needs at least one point; the analysis returns before this call when the cloud is empty.
    band.y_min = band.y_max = pts.front().y_mm;
    for (const auto& p : pts) {
        band.y_min = std::min(band.y_min, p.y_mm);
        band.y_max = std::max(band.y_max, p.y_mm);
    }
    run.log(text(Text::det_y_all, {{"min", ts(band.y_min)}, {"max", ts(band.y_max)}}));

    const double y_range = run.cfg().detect.y_range_mm;
    // Both limits belong to the band: with a smallest y of 0 and a range of 30, a point at 30 is
    // kept and one at 30.1 is not. A negative range leaves the band empty, which the caller checks
    // before it measures anything further.
    const double y_slice_max = band.y_min + y_range;
    for (const auto& p : pts)
        if (p.y_mm >= band.y_min && p.y_mm <= y_slice_max) band.pts.push_back(&p);
    run.log(text(Text::det_y_band,
                 {{"min", ts(band.y_min)}, {"max", ts(y_slice_max)}, {"range", ts(y_range)}}));
    run.log(text(Text::det_band_points, {{"n", band.pts.size()}, {"total", pts.size()}}));
    tr.y_min = band.y_min;
    tr.y_max = band.y_max;
    tr.band_max = y_slice_max;
    tr.band_points = band.pts.size();
    return band;
}

// X over the whole cloud (the image height), z over the band (the travel windows).
struct Extent {
    double gx_min = 0, gx_max = 0, gz_min = 0, gz_max = 0;
    std::string z_unit;
};

Extent measure_extent(DetectRun& run, const std::vector<CountPoint>& pts, const YBand& band,
                      DetectTrace& tr) {
    Extent e;
    // Taken from the whole cloud so that both slices get the same height and the same x for row 0,
    // whatever points each holds.
    e.gx_min = e.gx_max = pts.front().x_mm;
    for (const auto& p : pts) {
        e.gx_min = std::min(e.gx_min, p.x_mm);
        e.gx_max = std::max(e.gx_max, p.x_mm);
    }
    // Relies on the caller having turned away an empty band.
    e.gz_min = e.gz_max = band.pts.front()->z_val;
    for (const CountPoint* p : band.pts) {
        e.gz_min = std::min(e.gz_min, p->z_val);
        e.gz_max = std::max(e.gz_max, p->z_val);
    }
    e.z_unit = z_is_distance_mode(run.cfg()) ? "mm" : "ms";
    run.log(text(Text::det_x_all, {{"min", ts(e.gx_min)}, {"max", ts(e.gx_max)}}));
    run.log(
        text(Text::det_z_all, {{"min", ts(e.gz_min)}, {"max", ts(e.gz_max)}, {"unit", e.z_unit}}));
    run.log(text(Text::det_height_rule));
    tr.x_min = e.gx_min;
    tr.x_max = e.gx_max;
    tr.z_min = e.gz_min;
    tr.z_max = e.gz_max;
    return e;
}

// One slice: its points in the window [z0, z1] of the band, statistics, files and image.
SliceOut make_xz_slice(DetectRun& run, const YBand& band, const Extent& ext,
                       const SliceFootprint& fp, double z0, double z1, Text label,
                       const std::string& name, bool right_align, SliceInfo& info) {
    // The early returns below hand back this default, with a fill of -1 and no pixels. By then
    // info holds the window and the point count, but present is set only once the image has been
    // painted.
    SliceOut out;
    info.z_from = z0;
    info.z_to = z1;
    const std::string tag = text(label);
    run.log(text(Text::det_z_window,
                 {{"tag", tag}, {"z0", ts(z0)}, {"z1", ts(z1)}, {"unit", ext.z_unit}}));
    std::vector<CountPoint> slice;
    // Both ends are inclusive, so when the start and end windows overlap or touch, a point can
    // belong to both slices.
    for (const CountPoint* p : band.pts)
        if (p->z_val >= z0 && p->z_val <= z1) slice.push_back(*p);
    run.log(text(Text::det_slice_points, {{"tag", tag}, {"n", slice.size()}}));
    info.points = slice.size();
    if (slice.empty()) {
        run.log(text(Text::det_slice_empty, {{"tag", tag}}));
        return out;
    }
    // The width follows the configured range and not the window's real length. A cloud only 200
    // long with a range of 300 still gets 300 columns, and the uncovered ones stay black and lower
    // the fill.
    const long long img_w = std::max(1LL, image_side(run.cfg().detect.z_range_mm));
    // Must give the same height as the formula in detect_paint_slice: the pixels painted there are
    // saved below with this width and height.
    const double x_span = std::max(ext.gx_max - ext.gx_min, 1.0);
    const long long img_h = std::max(1LL, image_side(x_span));
    // Checked before painting, so that an oversized image is never allocated.
    if (img_w > MAX_IMAGE_SIDE || img_h > MAX_IMAGE_SIDE) {
        run.log(text(Text::det_slice_too_large, {{"tag", tag}}));
        return out;
    }
    out.w = static_cast<int>(img_w);
    out.h = static_cast<int>(img_h);

    std::vector<double> ys(slice.size());
    for (size_t i = 0; i < slice.size(); ++i) ys[i] = slice[i].y_mm;
    const double y_top = *std::max_element(ys.begin(), ys.end());
    std::vector<double> sorted = ys;
    std::sort(sorted.begin(), sorted.end());
    const size_t m = sorted.size();
    // An even count averages the two middle values: 1, 2, 4 and 9 give 3. The slice is not empty
    // here, so both indexes are valid.
    const double y_med = m % 2 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2.0;
    run.log(text(Text::det_y_stats,
                 {{"tag", tag}, {"max", fixed_text(y_top, 1)}, {"median", fixed_text(y_med, 1)}}));
    out.y_max = y_top;
    out.y_med = y_med;

    if (save_cloud(slice, run.file(name + ".pcd")))
        run.log(
            text(Text::det_slice_pcd, {{"path", run.shown(name + ".pcd")}, {"n", slice.size()}}));
    else
        run.failed(Text::err_pcd_failed, name + ".pcd");

    SliceImage im = detect_paint_slice(slice, z0, ext.gx_min, ext.gx_max, out.w, fp, right_align);
    // The share is of the whole image and not of the area the points span: 15000 white pixels in
    // 300 by 200 give 25 percent.
    const long long total = img_w * img_h;
    const double pct =
        total < 1 ? 0.0 : 100.0 * static_cast<double>(im.white) / static_cast<double>(total);
    out.fill_pct = pct;
    info.present = true;
    info.white_px = im.white;
    info.fill_pct = pct;
    info.y_max = y_top;
    info.y_median = y_med;
    // Pixel mapping of the image as painted: columns along travel, rows down from gx_max.
    double col0 = z0;
    if (right_align) {
        // Repeats the reference that detect_paint_slice uses, so the mapping fits the pixels. With
        // a width of 100, a length of 10 and a largest z of 500, column 0 stands for 410 and
        // column 70 for 480. Change both places together.
        double ref_z = slice.front().z_val;
        for (const auto& p : slice) ref_z = std::max(ref_z, p.z_val);
        col0 = ref_z - static_cast<double>(out.w - fp.length_px);
    }
    info.image.file = name + ".jpg";
    info.image.role = right_align ? "slice_end" : "slice_start";
    info.image.width = out.w;
    info.image.height = out.h;
    info.image.cols = {"z", ext.z_unit, col0, 1.0};
    // The step is -1 because x falls as the row number grows: row 5 stands for gx_max - 5.
    info.image.rows = {"x", "mm", ext.gx_max, -1.0};
    run.log(
        text(Text::det_white_share,
             {{"tag", tag}, {"white", im.white}, {"total", total}, {"pct", fixed_text(pct, 2)}}));
    if (save_jpg_gray(run.file(name + ".jpg"), out.w, out.h, im.px, 90))
        run.log(text(Text::det_slice_jpg, {{"path", run.shown(name + ".jpg")},
                                           {"w", out.w},
                                           {"h", out.h},
                                           {"z0", ts(z0)},
                                           {"z1", ts(z1)},
                                           {"unit", ext.z_unit},
                                           {"x0", ts(ext.gx_min)},
                                           {"x1", ts(ext.gx_max)}}));
    else
        run.failed(Text::err_image_failed, name + ".jpg");
    // Moved only after the JPEG call, which still needs the pixels; save_combined_image uses them
    // next.
    out.img = std::move(im.px);
    return out;
}

// Both slice images side by side with a grey separator column, when their sizes agree.
void save_combined_image(DetectRun& run, const SliceOut& start, const SliceOut& end,
                         const Extent& ext, DetectTrace& tr) {
    // A slice that was empty, too large or not made has no pixels, and then there is no combined
    // image.
    if (start.img.empty() || end.img.empty() || start.w != end.w || start.h != end.h) return;
    const size_t w = static_cast<size_t>(start.w), h = static_cast<size_t>(start.h);
    std::vector<uint8_t> comb(2 * w * h, 0);
    for (size_t r = 0; r < h; ++r) {
        std::copy_n(start.img.begin() + static_cast<std::ptrdiff_t>(r * w), w,
                    comb.begin() + static_cast<std::ptrdiff_t>(r * 2 * w));
        std::copy_n(end.img.begin() + static_cast<std::ptrdiff_t>(r * w), w,
                    comb.begin() + static_cast<std::ptrdiff_t>(r * 2 * w + w));
        // The separator replaces the first column of the end slice, so the width stays at exactly
        // twice w. With w = 300, columns 0 to 299 show the start, 300 is grey and 301 to 599 show
        // the end.
        comb[r * 2 * w + w] = 128;
    }
    const std::string name = "lidar_slice_combined.jpg";
    tr.has_combined = true;
    tr.combined.file = name;
    tr.combined.role = "slice_combined";
    tr.combined.width = static_cast<int>(2 * w);
    tr.combined.height = static_cast<int>(h);
    // Two travel windows side by side: the columns count travel units from the left edge.
    tr.combined.cols = {"z", ext.z_unit, 0.0, 1.0};
    tr.combined.rows = {"x", "mm", ext.gx_max, -1.0};
    if (save_jpg_gray(run.file(name), static_cast<int>(2 * w), static_cast<int>(h), comb, 90))
        run.log(text(Text::det_combined_jpg, {{"path", run.shown(name)}, {"w", 2 * w}, {"h", h}}));
    else
        run.failed(Text::err_image_failed, name);
}

// Lines about a slice that was not painted are left out: its width is still 0 and its fill still
// -1.
std::string summary_text(size_t n, const YBand& band, double R, const Extent& e,
                         const SliceOut& start, const SliceOut& end) {
    std::string o = text(Text::det_summary, {{"n", n},
                                             {"y_min", stream_text(band.y_min)},
                                             {"y_max", stream_text(band.y_max)},
                                             {"band", band.pts.size()},
                                             {"range", stream_text(R)},
                                             {"x_min", stream_text(e.gx_min)},
                                             {"x_max", stream_text(e.gx_max)},
                                             {"z_min", stream_text(e.gz_min)},
                                             {"z_max", stream_text(e.gz_max)},
                                             {"unit", e.z_unit}});
    if (start.w > 0)
        o += "\n" + text(Text::det_summary_start_size, {{"w", start.w}, {"h", start.h}});
    if (end.w > 0) o += "\n" + text(Text::det_summary_end_size, {{"w", end.w}, {"h", end.h}});
    if (start.fill_pct >= 0)
        o += "\n" + text(Text::det_summary_start_fill, {{"pct", fixed_text(start.fill_pct, 2)}});
    if (end.fill_pct >= 0)
        o += "\n" + text(Text::det_summary_end_fill, {{"pct", fixed_text(end.fill_pct, 2)}});
    o += "\n==============================";
    return o;
}

}  // namespace

void detect_analyze_slices(const std::vector<CountPoint>& points, const std::string& out_dir,
                           DetectResult* result, const AppConfig& c, DetectTrace* trace,
                           const std::string& file_dir) {
    DetectTrace scratch;
    // Falling back to a local trace spares every step a null check.
    DetectTrace& tr = trace ? *trace : scratch;
    // A trace the caller used before starts clean, so an early return cannot leave values from an
    // earlier analysis in it.
    tr = DetectTrace{};
    tr.points = points.size();
    tr.z_unit = z_is_distance_mode(c) ? "mm" : "ms";
    DetectRun run(c, out_dir, file_dir);
    // A copy, because the y shift changes the points and the caller's cloud must stay as it is.
    std::vector<CountPoint> pts = points;
    if (pts.empty()) {
        run.log(text(Text::det_no_points));
        return;
    }
    save_and_shift_clouds(run, pts, tr);
    const YBand band = select_y_band(run, pts, tr);
    if (band.pts.empty()) {
        run.log(text(Text::det_band_empty));
        return;
    }
    const Extent ext = measure_extent(run, pts, band, tr);

    const double R = c.detect.z_range_mm;
    // With z from 0 to 1000 and a range of 300, the start window is 0 to 300 and the end window
    // 700 to 1000. With z from 0 to 200 both cover the whole cloud, since neither may reach past
    // its ends.
    const double s0 = ext.gz_min, s1 = std::min(ext.gz_min + R, ext.gz_max);
    const double e0 = std::max(ext.gz_max - R, ext.gz_min), e1 = ext.gz_max;
    // Computed once, so both slices are painted with the same footprint and their fills can be
    // compared.
    const SliceFootprint fp = detect_footprint(c, speed_profile_avg_velocity_mm_s());
    tr.footprint_len_px = fp.length_px;
    tr.footprint_half_width = fp.half_width;

    const SliceOut start = make_xz_slice(run, band, ext, fp, s0, s1, Text::det_tag_start,
                                         "lidar_slice_start", false, tr.start);
    SliceOut end;
    // The end window has no length when all band points share one z or the range is 0; end then
    // keeps its defaults.
    if (e1 > e0)
        end = make_xz_slice(run, band, ext, fp, e0, e1, Text::det_tag_end, "lidar_slice_end", true,
                            tr.end);
    else
        run.log(text(Text::det_end_too_short, {{"range", ts(R)}}));
    save_combined_image(run, start, end, ext, tr);

    if (result) {
        // Valid means the analysis ran to its end, not that both slices have an image. One without
        // an image reports a fill of -1, so readers must check each fill as well.
        result->valid = true;
        result->start_fill_pct = start.fill_pct;
        result->end_fill_pct = end.fill_pct;
        result->start_y_max = start.y_max;
        result->start_y_med = start.y_med;
        result->end_y_max = end.y_max;
        result->end_y_med = end.y_med;
    }
    run.log(summary_text(pts.size(), band, R, ext, start, end));
}
