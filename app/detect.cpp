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
#include "io_utils.h"
#include "lidar_utils.h"
#include "platform/fs.h"
#include "task_result.h"

namespace {

// Largest image side the JPEG writer accepts; larger slices would only exhaust memory.
constexpr long long MAX_IMAGE_SIDE = 65535;

// Six decimals, as std::to_string prints a double, independent of the process locale.
std::string ts(double v) {
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, 6);
    return std::string(buf, r.ptr);
}

std::string fixed(double v, int decimals) {
    std::ostringstream o;
    o.imbue(std::locale::classic());
    o << std::fixed << std::setprecision(decimals) << v;
    return o.str();
}

// Truncation toward zero into a range where pixel arithmetic cannot overflow.
bool trunc_index(double v, long long& out) {
    if (!(v > -1e15 && v < 1e15)) return false;
    out = static_cast<long long>(v);
    return true;
}

long long image_side(double extent) {
    const double c = std::ceil(extent);
    if (!(c >= 1.0)) return 1;
    if (c > static_cast<double>(MAX_IMAGE_SIDE) + 1) return MAX_IMAGE_SIDE + 1;
    return static_cast<long long>(c);
}

struct SliceOut {
    double fill_pct = -1.0;
    int w = 0;
    int h = 0;
    double y_max = 0.0;
    double y_med = 0.0;
    std::vector<uint8_t> img;
};

}  // namespace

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
    fp.half_width = std::max(1, c.detect.rect_width_px / 2);
    return fp;
}

SliceImage detect_paint_slice(const std::vector<CountPoint>& pts, double z0, double gx_min,
                              double gx_max, int img_w, const SliceFootprint& fp,
                              bool right_align) {
    SliceImage im;
    im.w = std::max(1, img_w);
    im.h = static_cast<int>(
        std::min(image_side(gx_max - gx_min < 1.0 ? 1.0 : gx_max - gx_min), MAX_IMAGE_SIDE));
    im.px.assign(static_cast<size_t>(im.w) * static_cast<size_t>(im.h), 0);
    double ref_z = z0;
    long long offset = 0;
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
        if (!trunc_index(cz, col) || !trunc_index(gx_max - p.x_mm, row)) continue;
        // Only the part of the footprint inside the image; the rest would be dropped anyway.
        const long long c0 = std::max(col, 0LL), c1 = std::min(col + len, w);
        const long long r0 = std::max(row - hw, 0LL), r1 = std::min(row + hw + 1, h);
        for (long long r = r0; r < r1; ++r) {
            uint8_t* line = im.px.data() + r * w;
            for (long long cc = c0; cc < c1; ++cc) line[cc] = 255;
        }
    }
    im.white = static_cast<size_t>(
        std::count_if(im.px.begin(), im.px.end(), [](uint8_t v) { return v != 0; }));
    return im;
}

void detect_analyze_slices(const std::vector<CountPoint>& points, const std::string& out_dir,
                           DetectResult* result) {
    detect_analyze_slices(points, out_dir, result, *config_snapshot());
}

void detect_analyze_slices(const std::vector<CountPoint>& points, const std::string& out_dir,
                           DetectResult* result, const AppConfig& c) {
    detect_analyze_slices(points, out_dir, result, c, nullptr);
}

void detect_analyze_slices(const std::vector<CountPoint>& points, const std::string& out_dir,
                           DetectResult* result, const AppConfig& c, DetectTrace* trace) {
    DetectTrace scratch;
    DetectTrace& tr = trace ? *trace : scratch;
    tr = DetectTrace{};
    tr.points = points.size();
    tr.z_unit = z_is_distance_mode(c) ? "mm" : "ms";
    make_dirs(out_dir);
    std::ofstream log_file;
    if (c.log.enable)
        log_file.open(platform::u8path(out_dir + "/log.txt"),
                      std::ios::out | std::ios::binary | std::ios::trunc);
    auto log_msg = [&log_file](const std::string& s) {
        std::cout << s;
        std::cout.flush();
        if (log_file.is_open()) {
            log_file << s;
            log_file.flush();
        }
    };
    // A file that could not be written is never reported as saved.
    auto log_save_failed = [&log_file](const std::string& path) {
        const std::string s = "[错误] 点云保存失败: " + path + "\n";
        std::cerr << s;
        std::cerr.flush();
        if (log_file.is_open()) {
            log_file << s;
            log_file.flush();
        }
    };

    std::vector<CountPoint> pts = points;
    if (pts.empty()) {
        log_msg("[截面] 无点云数据，跳过截面切片。\n");
        return;
    }
    const std::string n_str = std::to_string(pts.size());

    auto save_cloud = [&pts](const std::string& path) -> bool {
        std::vector<double> xs(pts.size()), ys(pts.size()), zs(pts.size());
        for (size_t i = 0; i < pts.size(); ++i) {
            xs[i] = pts[i].x_mm;
            ys[i] = pts[i].y_mm;
            zs[i] = pts[i].z_val;
        }
        return save_pcd_ascii(path, xs, ys, zs);
    };

    if (save_cloud(out_dir + "/lidar_data.pcd"))
        log_msg("[文件] 原始点云已保存: " + out_dir + "/lidar_data.pcd (" + n_str +
                " 点, Y未偏移)\n");
    else
        log_save_failed(out_dir + "/lidar_data.pcd");

    if (SHIFT_Y_POSITIVE) {
        double min_y = 1000000000.0;
        for (const auto& p : pts) min_y = std::min(min_y, p.y_mm);
        if (min_y < 0) {
            const double offset = -min_y;
            for (auto& p : pts) p.y_mm += offset;
            tr.y_shift = offset;
            log_msg("[信息] Y轴偏移: +" + ts(offset) + " mm\n");
        }
    }
    if (save_cloud(out_dir + "/lidar_data_shifted.pcd"))
        log_msg("[文件] Y偏移后点云已保存: " + out_dir + "/lidar_data_shifted.pcd (" + n_str +
                " 点, Y已偏移)\n");
    else
        log_save_failed(out_dir + "/lidar_data_shifted.pcd");

    double y_min = pts.front().y_mm, y_max = pts.front().y_mm;
    for (const auto& p : pts) {
        y_min = std::min(y_min, p.y_mm);
        y_max = std::max(y_max, p.y_mm);
    }
    log_msg("[截面] Y全图范围: " + ts(y_min) + " ~ " + ts(y_max) + " mm\n");

    const double y_range = c.detect.y_range_mm;
    const double y_slice_max = y_min + y_range;
    std::vector<const CountPoint*> y_filtered;
    for (const auto& p : pts)
        if (p.y_mm >= y_min && p.y_mm <= y_slice_max) y_filtered.push_back(&p);
    log_msg("[截面] Y截面区间: " + ts(y_min) + " ~ " + ts(y_slice_max) +
            " mm (长度=" + ts(y_range) + "mm, 配置Y_Range_MM)\n");
    log_msg("[截面] 参与点数: " + std::to_string(y_filtered.size()) + " / " + n_str + "\n");
    tr.y_min = y_min;
    tr.y_max = y_max;
    tr.band_max = y_slice_max;
    tr.band_points = y_filtered.size();
    if (y_filtered.empty()) {
        log_msg("[截面] Y截面区间内无点，跳过截面生成。\n");
        return;
    }

    double gx_min = pts.front().x_mm, gx_max = pts.front().x_mm;
    for (const auto& p : pts) {
        gx_min = std::min(gx_min, p.x_mm);
        gx_max = std::max(gx_max, p.x_mm);
    }
    double gz_min = y_filtered.front()->z_val, gz_max = gz_min;
    for (const CountPoint* p : y_filtered) {
        gz_min = std::min(gz_min, p->z_val);
        gz_max = std::max(gz_max, p->z_val);
    }
    const std::string z_unit = z_is_distance_mode(c) ? "mm" : "ms";
    log_msg("[截面] 全局X范围(全图点云): " + ts(gx_min) + " ~ " + ts(gx_max) +
            " mm (图像高度方向)\n");
    log_msg("[截面] 全局Z范围: " + ts(gz_min) + " ~ " + ts(gz_max) + " " + z_unit + "\n");
    log_msg("[截面] 每张图高度由全图 X最大~X最小 范围决定\n");

    const double R = c.detect.z_range_mm;
    const double s0 = gz_min, s1 = std::min(gz_min + R, gz_max);
    const double e0 = std::max(gz_max - R, gz_min), e1 = gz_max;

    const SliceFootprint fp = detect_footprint(c, speed_profile_avg_velocity_mm_s());
    tr.x_min = gx_min;
    tr.x_max = gx_max;
    tr.z_min = gz_min;
    tr.z_max = gz_max;
    tr.footprint_len_px = fp.length_px;
    tr.footprint_half_width = fp.half_width;

    auto make_xz_slice = [&](double z0, double z1, const std::string& label,
                             const std::string& out_pcd, const std::string& out_jpg, SliceOut& out,
                             SliceInfo& info, bool right_align) {
        info.z_from = z0;
        info.z_to = z1;
        const std::string tag = "[截面-" + label + "] ";
        log_msg(tag + "Z区间: " + ts(z0) + " ~ " + ts(z1) + " " + z_unit + "\n");
        std::vector<CountPoint> slice;
        for (const CountPoint* p : y_filtered)
            if (p->z_val >= z0 && p->z_val <= z1) slice.push_back(*p);
        log_msg(tag + "切片点数: " + std::to_string(slice.size()) + "\n");
        info.points = slice.size();
        if (slice.empty()) {
            log_msg(tag + "无数据，跳过。\n");
            return;
        }
        const long long img_w = std::max(1LL, image_side(R));
        const double x_span = std::max(gx_max - gx_min, 1.0);
        const long long img_h = std::max(1LL, image_side(x_span));
        if (img_w > MAX_IMAGE_SIDE || img_h > MAX_IMAGE_SIDE) {
            log_msg(tag + "图像尺寸过大，跳过。\n");
            return;
        }
        out.w = static_cast<int>(img_w);
        out.h = static_cast<int>(img_h);

        std::vector<double> ys(slice.size());
        for (size_t i = 0; i < slice.size(); ++i) ys[i] = slice[i].y_mm;
        const double y_top = *std::max_element(ys.begin(), ys.end());
        std::vector<double> sorted = ys;
        std::sort(sorted.begin(), sorted.end());
        const size_t m = sorted.size();
        const double y_med = m % 2 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2.0;
        log_msg(tag + "Y统计: 最大值=" + fixed(y_top, 1) + " mm, 中位数=" + fixed(y_med, 1) +
                " mm\n");
        out.y_max = y_top;
        out.y_med = y_med;

        std::vector<double> xs(slice.size()), zs(slice.size());
        for (size_t i = 0; i < slice.size(); ++i) {
            xs[i] = slice[i].x_mm;
            zs[i] = slice[i].z_val;
        }
        if (save_pcd_ascii(out_pcd, xs, ys, zs))
            log_msg("[文件] " + out_pcd + " (" + std::to_string(slice.size()) + " 点)\n");
        else
            log_save_failed(out_pcd);

        SliceImage im = detect_paint_slice(slice, z0, gx_min, gx_max, out.w, fp, right_align);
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
            double ref_z = slice.front().z_val;
            for (const auto& p : slice) ref_z = std::max(ref_z, p.z_val);
            col0 = ref_z - static_cast<double>(out.w - fp.length_px);
        }
        const size_t slash = out_jpg.find_last_of("/\\");
        info.image.file = slash == std::string::npos ? out_jpg : out_jpg.substr(slash + 1);
        info.image.role = right_align ? "slice_end" : "slice_start";
        info.image.width = out.w;
        info.image.height = out.h;
        info.image.cols = {"z", z_unit, col0, 1.0};
        info.image.rows = {"x", "mm", gx_max, -1.0};
        log_msg(tag + "白色占比: " + std::to_string(im.white) + "/" + std::to_string(total) +
                " 像素 (" + fixed(pct, 2) + "%)\n");
        if (save_jpg_gray(out_jpg, out.w, out.h, im.px, 90))
            log_msg("[图像] " + out_jpg + " (" + std::to_string(out.w) + "x" +
                    std::to_string(out.h) + ", Z=" + ts(z0) + "~" + ts(z1) + " " + z_unit +
                    ", X=" + ts(gx_min) + "~" + ts(gx_max) + "mm)\n");
        out.img = std::move(im.px);
    };

    SliceOut start, end;
    make_xz_slice(s0, s1, "起点", out_dir + "/lidar_slice_start.pcd",
                  out_dir + "/lidar_slice_start.jpg", start, tr.start, false);
    if (e1 > e0)
        make_xz_slice(e0, e1, "终点", out_dir + "/lidar_slice_end.pcd",
                      out_dir + "/lidar_slice_end.jpg", end, tr.end, true);
    else
        log_msg("[截面-终点] Z总长不足" + ts(R) + "mm，跳过终点截面。\n");

    if (!start.img.empty() && !end.img.empty() && start.w == end.w && start.h == end.h) {
        const size_t w = static_cast<size_t>(start.w), h = static_cast<size_t>(start.h);
        std::vector<uint8_t> comb(2 * w * h, 0);
        for (size_t r = 0; r < h; ++r) {
            std::copy_n(start.img.begin() + static_cast<std::ptrdiff_t>(r * w), w,
                        comb.begin() + static_cast<std::ptrdiff_t>(r * 2 * w));
            std::copy_n(end.img.begin() + static_cast<std::ptrdiff_t>(r * w), w,
                        comb.begin() + static_cast<std::ptrdiff_t>(r * 2 * w + w));
            comb[r * 2 * w + w] = 128;
        }
        const std::string path = out_dir + "/lidar_slice_combined.jpg";
        tr.has_combined = true;
        tr.combined.file = "lidar_slice_combined.jpg";
        tr.combined.role = "slice_combined";
        tr.combined.width = static_cast<int>(2 * w);
        tr.combined.height = static_cast<int>(h);
        // Two travel windows side by side: the columns count travel units from the left edge.
        tr.combined.cols = {"z", z_unit, 0.0, 1.0};
        tr.combined.rows = {"x", "mm", gx_max, -1.0};
        if (save_jpg_gray(path, static_cast<int>(2 * w), static_cast<int>(h), comb, 90))
            log_msg("[图像] " + path + " (" + std::to_string(2 * w) + "x" + std::to_string(h) +
                    ", 左=start 右=end)\n");
    }

    if (result) {
        result->valid = true;
        result->start_fill_pct = start.fill_pct;
        result->end_fill_pct = end.fill_pct;
        result->start_y_max = start.y_max;
        result->start_y_med = start.y_med;
        result->end_y_max = end.y_max;
        result->end_y_med = end.y_med;
    }

    std::ostringstream o;
    o.imbue(std::locale::classic());
    o << "\n========== 截面检测摘要 ==========\n";
    o << "输入点数: " << pts.size() << "\n";
    o << "Y范围(全部点): " << y_min << " ~ " << y_max << " mm\n";
    o << "Y截面参与点数: " << y_filtered.size() << "\n";
    o << "Z截面区间长度: " << R << " mm\n";
    o << "全局X范围: " << gx_min << " ~ " << gx_max << " mm\n";
    o << "全局Z范围: " << gz_min << " ~ " << gz_max << " " << z_unit << "\n";
    if (start.w > 0) o << "起点截面图像尺寸: " << start.w << "x" << start.h << " px\n";
    if (end.w > 0) o << "终点截面图像尺寸: " << end.w << "x" << end.h << " px\n";
    if (start.fill_pct >= 0) o << "起点截面白色占比: " << fixed(start.fill_pct, 2) << "%\n";
    if (end.fill_pct >= 0) o << "终点截面白色占比: " << fixed(end.fill_pct, 2) << "%\n";
    o << "==============================\n";
    log_msg(o.str());
}
