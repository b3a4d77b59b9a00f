// Top-view image and area, layer height estimate and the item count.
#include "count.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <new>
#include <sstream>
#include <vector>

#include "console.h"
#include "filter.h"
#include "lidar_utils.h"
#include "number_text.h"
#include "task_result.h"

namespace {

// Halves away from zero; the value as an integer text ("-0" never appears).
std::string round_text(double v) {
    const double r = std::round(v);
    if (std::fabs(r) < 9e18) return std::to_string(static_cast<long long>(r));
    return fixed_text(r, 0);
}

// Image side for an extent: nearest integer, clamped to [MIN_DIM, MAX_DIM] before the cast.
int image_side(double extent) {
    const double r = std::round(extent);
    if (!(r >= MIN_DIM)) return r > MAX_DIM ? MAX_DIM : MIN_DIM;
    if (r > MAX_DIM) return MAX_DIM;
    return static_cast<int>(r);
}

struct XSpan {
    double x_min;
    double span;  // 1 when the region has no width
};

// Across-travel extent of the region polygon, the top view's width.
XSpan polygon_x_span(const AppConfig& c) {
    // Never read past the vertex list, whatever count the configuration holds.
    const size_t pn = c.filter.poly_n > 0
                          ? std::min(static_cast<size_t>(c.filter.poly_n), c.filter.polygon.size())
                          : 0;
    double x_min = 0.0, x_max = 0.0;
    for (size_t i = 0; i < pn; ++i) {
        const double x = c.filter.polygon[i].first;
        if (i == 0 || x < x_min) x_min = x;
        if (i == 0 || x > x_max) x_max = x;
    }
    double span_x = x_max - x_min;
    if (!(span_x > 0)) span_x = 1.0;
    return {x_min, span_x};
}

// Pixel-to-cloud mapping of a top view whose largest travel value is `max_z`, as raster makes it.
ImageInfo top_view_geometry_for(const AppConfig& c, double max_z, int w, int h) {
    const XSpan xs = polygon_x_span(c);
    if (!(max_z > 0)) max_z = 1.0;
    ImageInfo im;
    im.width = w;
    im.height = h;
    im.cols = {"x", "mm", xs.x_min, w > 0 ? xs.span / w : 0.0};
    im.rows = {"z", z_is_distance_mode(c) ? "mm" : "ms", 0.0, h > 0 ? max_z / h : 0.0};
    return im;
}

// Rasterises points[i] for every i of `sel` (every point when `sel` is null).
std::vector<uint8_t> raster(const std::vector<CountPoint>& points, const std::vector<size_t>* sel,
                            double* area, int* out_w, int* out_h, const AppConfig& c) {
    if (area) *area = 0.0;
    if (out_w) *out_w = 0;
    if (out_h) *out_h = 0;
    const size_t n = sel ? sel->size() : points.size();
    if (n == 0) return std::vector<uint8_t>(64, 0);
    auto pt = [&](size_t k) -> const CountPoint& { return sel ? points[(*sel)[k]] : points[k]; };

    const XSpan xs = polygon_x_span(c);
    const double span_x = xs.span;
    double max_z = 0.0;
    for (size_t k = 0; k < n; ++k)
        if (pt(k).z_val > max_z) max_z = pt(k).z_val;
    if (!(max_z > 0)) max_z = 1.0;

    const int W = image_side(span_x);
    const int H = image_side(max_z);
    if (out_w) *out_w = W;
    if (out_h) *out_h = H;
    const double scale_x = W / span_x;
    const double scale_y = H / max_z;
    const double x_off = -xs.x_min;
    const size_t cells = static_cast<size_t>(W) * static_cast<size_t>(H);

    std::vector<uint8_t> img(cells, 0);
    const bool trim = c.filter.tail_cut.enable;
    std::vector<double> cell_y_max;
    if (trim) cell_y_max.assign(cells, -1e9);
    std::vector<uint32_t> marks;
    for (size_t k = 0; k < n; ++k) {
        const CountPoint& p = pt(k);
        const double cd = (p.x_mm + x_off) * scale_x;
        const double rd = p.z_val * scale_y;
        // Truncation toward zero keeps exactly the values in (-1, side); testing in double first
        // also keeps the casts defined for any input.
        if (!(cd > -1.0 && cd < W && rd > -1.0 && rd < H)) continue;
        const size_t idx = static_cast<size_t>(static_cast<int>(rd)) * static_cast<size_t>(W) +
                           static_cast<size_t>(static_cast<int>(cd));
        if (img[idx] == 0) {
            img[idx] = 1;
            marks.push_back(static_cast<uint32_t>(idx));
        }
        if (trim && p.y_mm > cell_y_max[idx]) cell_y_max[idx] = p.y_mm;
    }
    if (trim) {
        trim_tail_runs(img, W, H, cell_y_max, c);
        std::vector<double>().swap(cell_y_max);
        marks.clear();
        for (size_t i = 0; i < cells; ++i)
            if (img[i] == 1) marks.push_back(static_cast<uint32_t>(i));
    }

    const int d = c.count.point_dilate;
    if (d > 0) {
        const double per_mark = static_cast<double>(std::min(d, W)) * std::min(d, H);
        if (static_cast<double>(marks.size()) * per_mark <= 2.0 * static_cast<double>(cells))
            count_detail::dilate_marks(img, W, H, marks, d);
        else
            count_detail::dilate_separable(img, W, H, d);
    }

    const size_t total = cells - static_cast<size_t>(std::count(img.begin(), img.end(), 0));
    const double cell_area = max_z * span_x / (static_cast<double>(W) * H);
    if (area) *area = static_cast<double>(total) * cell_area;
    return img;
}

struct Layer {
    bool present = false;
    std::vector<size_t> idx;  // the layer's points, in cloud order
    double max_h = 0.0;
    double lo_h = 0.0, hi_h = 0.0;  // window of the two-stage algorithms
    double peak_h = 0.0;            // KdePeak's density peak
    bool measured = false;
    double area = 0.0;
    std::vector<uint8_t> img;
    int img_w = 0, img_h = 0;
};

constexpr size_t MIN_LAYER_POINTS = 1000;  // a layer needs more than this to be measured

// Level of a height, or 0 when it is outside 1 ... top: no other level is reported or counted,
// so none is kept.
int reported_level(double height, double h, int top) {
    const double lv = std::round(height / h);
    return lv >= 1 && lv <= top ? static_cast<int>(lv) : 0;
}

// What every layer step reads: the box height, the floor, the tolerances and the region.
struct LayerContext {
    const std::vector<CountPoint>& points;
    const AppConfig& c;
    double h;
    int top;  // highest level reported and counted
    double floor_h() const { return c.count.floor_height; }
    double height(size_t i) const { return floor_h() - points[i].y_mm; }
    double tol(int lv) const { return c.count.base_tolerance + c.count.per_level_tolerance * lv; }
    // Level of point i when it takes part at all (inside the region, not below the floor), else 0.
    int level_of(size_t i) const {
        const CountPoint& p = points[i];
        const double ht = height(i);
        if (!(ht >= 0) || !point_in_polygon(p.x_mm, p.y_mm, c.filter.polygon, c.filter.poly_n))
            return 0;
        return reported_level(ht, h, top);
    }
};

bool two_stage_algorithm(const std::string& algo) {
    return algo == "HalfMax" || algo == "KdePeak";
}

// "HalfMax" and "KdePeak": coarse layers of half a box height around each level, then a window
// around the top (HalfMax) or the density peak (KdePeak) of each.
void assign_two_stage(const LayerContext& x, std::vector<Layer>& layers) {
    std::vector<std::vector<size_t>> coarse(layers.size());
    for (size_t i = 0; i < x.points.size(); ++i) {
        const int lv = x.level_of(i);
        if (lv == 0 || !(std::fabs(x.height(i) - x.h * lv) <= x.h / 2)) continue;
        coarse[lv].push_back(i);
    }
    const bool half_max = x.c.count.layer_algorithm == "HalfMax";
    std::vector<double> hs;
    for (int lv = 1; lv <= x.top; ++lv) {
        if (coarse[lv].empty()) continue;
        const double tol = x.tol(lv);
        double lo, hi;
        if (half_max) {
            double top = x.height(coarse[lv][0]);
            for (size_t i : coarse[lv]) top = std::max(top, x.height(i));
            lo = top - tol;
            hi = top;
        } else {
            hs.clear();
            for (size_t i : coarse[lv]) hs.push_back(x.height(i));
            const double peak = kde_peak_height(hs, x.c.count.kde_bandwidth, x.c.count.kde_step);
            lo = peak - tol;
            hi = peak + tol;
            layers[lv].peak_h = peak;
        }
        Layer& L = layers[lv];
        for (size_t i : coarse[lv]) {
            const double ht = x.height(i);
            if (ht < lo || ht > hi) continue;
            if (L.idx.empty() || ht > L.max_h) L.max_h = ht;
            L.idx.push_back(i);
        }
        if (!L.idx.empty()) {
            L.present = true;
            L.lo_h = lo;
            L.hi_h = hi;
        }
        std::vector<size_t>().swap(coarse[lv]);
    }
}

// The tolerance algorithm: a point joins its level when it lies within the level's tolerance.
void assign_by_tolerance(const LayerContext& x, std::vector<Layer>& layers) {
    for (size_t i = 0; i < x.points.size(); ++i) {
        const int lv = x.level_of(i);
        const double ht = x.height(i);
        if (lv == 0 || !(std::fabs(ht - x.h * lv) <= x.tol(lv))) continue;
        Layer& L = layers[lv];
        if (!L.present || ht > L.max_h) L.max_h = ht;
        L.present = true;
        L.idx.push_back(i);
    }
}

// One report line per layer from the top down; layers of more than MIN_LAYER_POINTS points are
// measured on the way.
std::string measure_and_report(const LayerContext& x, const CountParams& box,
                               std::vector<Layer>& layers) {
    const bool two_stage = two_stage_algorithm(x.c.count.layer_algorithm);
    std::string report;
    for (int lv = x.top; lv >= 1; --lv) {
        Layer& L = layers[lv];
        if (!L.present) continue;
        const double lo = two_stage ? L.lo_h : x.h * lv - x.tol(lv);
        const double hi = two_stage ? L.hi_h : x.h * lv + x.tol(lv);
        report += text(Text::count_layer_line, {{"level", lv},
                                                {"points", L.idx.size()},
                                                {"lo", round_text(lo)},
                                                {"hi", round_text(hi)},
                                                {"max", round_text(L.max_h)}});
        if (L.idx.size() > MIN_LAYER_POINTS) {
            L.img = raster(x.points, &L.idx, &L.area, &L.img_w, &L.img_h, x.c);
            L.measured = true;
            report +=
                text(Text::count_layer_area, {{"area", fixed_text(L.area, 1)},
                                              {"boxes", fixed_text(L.area / (box.w * box.l), 2)}});
        }
        report += "\n";
    }
    return report;
}

struct CountPick {
    int64_t result = 0;
    int level = 0;  // 0: nothing counted
    double area = 0.0;
};

// The highest measured layer that holds at least one box counts; the layers below it are full.
CountPick pick_counting_layer(const std::vector<Layer>& layers, int top, const CountParams& box) {
    CountPick pick;
    for (int lv = top; lv >= 1; --lv) {
        const Layer& L = layers[lv];
        if (!L.measured || !(L.area > 0)) continue;
        const double boxes = std::round(L.area / (box.l * box.w));
        const int64_t n = boxes >= box.maxPerLayer ? box.maxPerLayer : static_cast<int64_t>(boxes);
        if (n > 0) {
            pick.result = static_cast<int64_t>(lv - 1) * box.maxPerLayer + n;
            pick.level = lv;
            pick.area = L.area;
            break;
        }
    }
    return pick;
}

// The values behind the layer report, for the task record; nothing here changes the count.
void fill_count_trace(CountTrace& t, const LayerContext& x, const std::vector<Layer>& layers,
                      const CountParams& box, const CountPick& pick) {
    const AppConfig& c = x.c;
    const std::vector<CountPoint>& points = x.points;
    const double floor_h = c.count.floor_height;
    t = CountTrace{};
    t.algorithm = c.count.layer_algorithm;
    t.floor_height = floor_h;
    t.points_in = points.size();
    t.counted_level = pick.level;
    t.counted_area = pick.area;
    const bool two_stage = two_stage_algorithm(t.algorithm);
    for (int lv = x.top; lv >= 1; --lv) {
        const Layer& L = layers[lv];
        if (!L.present) continue;
        CountLayerInfo info;
        info.level = lv;
        info.points = L.idx.size();
        info.height_lo = two_stage ? L.lo_h : x.h * lv - x.tol(lv);
        info.height_hi = two_stage ? L.hi_h : x.h * lv + x.tol(lv);
        info.max_height = L.max_h;
        info.peak_height = L.peak_h;
        info.measured = L.measured;
        info.area = L.measured ? L.area : 0.0;
        info.boxes = L.measured ? L.area / (box.w * box.l) : 0.0;
        t.layers.push_back(info);
    }
    if (pick.level > 0) {
        const Layer& L = layers[pick.level];
        double max_z = 0.0;
        for (size_t i : L.idx) max_z = std::max(max_z, points[i].z_val);
        t.layer_image = top_view_geometry_for(c, max_z, L.img_w, L.img_h);
        t.layer_image.role = "counted_layer";
    }
}

int calc_item_count_impl(const std::vector<CountPoint>& points, const CountParams& box,
                         std::string* detail, std::vector<uint8_t>* top_layer_img,
                         int* top_layer_img_w, int* top_layer_img_h, int* top_layer_level,
                         double* top_layer_area, const AppConfig& c, CountTrace* trace) {
    if (points.empty() || !(box.l > 0) || !(box.w > 0) || !(box.h > 0) || box.maxPerLayer < 1)
        return 0;
    const LayerContext x{points, c, box.h, count_search_top_level(c.count.floor_height, box.h)};
    std::vector<Layer> layers(static_cast<size_t>(x.top) + 1);
    if (two_stage_algorithm(c.count.layer_algorithm))
        assign_two_stage(x, layers);
    else
        assign_by_tolerance(x, layers);
    const std::string report = measure_and_report(x, box, layers);
    const CountPick pick = pick_counting_layer(layers, x.top, box);

    if (detail) *detail = report;
    if (pick.level > 0) {
        const Layer& L = layers[pick.level];
        if (top_layer_img) *top_layer_img = L.img;
        if (top_layer_img_w) *top_layer_img_w = L.img_w;
        if (top_layer_img_h) *top_layer_img_h = L.img_h;
    }
    if (top_layer_level) *top_layer_level = pick.level;
    if (top_layer_area) *top_layer_area = pick.area;
    if (trace) fill_count_trace(*trace, x, layers, box, pick);
    // An absurd maxPerLayer must not wrap the count around.
    return pick.result > INT32_MAX ? INT32_MAX : static_cast<int>(pick.result);
}

}  // namespace

int count_search_top_level(double floor_height, double box_h) {
    const double fit = std::trunc(floor_height / box_h);
    if (!(fit > MIN_TOP_LEVEL)) return MIN_TOP_LEVEL;  // also NaN
    if (fit > MAX_TOP_LEVEL) return MAX_TOP_LEVEL;
    return static_cast<int>(fit);
}

namespace count_detail {

void dilate_marks(std::vector<uint8_t>& image, int w, int h, const std::vector<uint32_t>& marks,
                  int d) {
    if (w <= 0 || h <= 0 || d <= 0) return;
    const size_t W = static_cast<size_t>(w);
    for (uint32_t idx : marks) {
        const int cx = static_cast<int>(idx % W);
        const int cy = static_cast<int>(idx / W);
        if (cy >= h) continue;
        const int dx_end = std::min(d, w - cx);
        const int dy_end = std::min(d, h - cy);
        for (int dy = 0; dy < dy_end; ++dy) {
            uint8_t* row = image.data() + static_cast<size_t>(cy + dy) * W + cx;
            std::fill(row, row + dx_end, uint8_t{255});
        }
    }
}

void dilate_separable(std::vector<uint8_t>& image, int w, int h, int d) {
    if (w <= 0 || h <= 0 || d <= 0) return;
    // A square wider than the grid covers no more than one as wide as the grid.
    d = std::min(d, std::max(w, h));
    const size_t W = static_cast<size_t>(w);
    std::vector<int> last_row(W, -d - 1);  // last row whose horizontal window was occupied
    std::vector<uint8_t> hrow(W);
    for (int r = 0; r < h; ++r) {
        uint8_t* row = image.data() + static_cast<size_t>(r) * W;
        int last_col = -d - 1;
        for (size_t x = 0; x < W; ++x) {
            if (row[x]) last_col = static_cast<int>(x);
            hrow[x] = static_cast<int>(x) - last_col < d;
        }
        for (size_t x = 0; x < W; ++x) {
            if (hrow[x]) last_row[x] = r;
            if (r - last_row[x] < d) row[x] = 255;
        }
    }
}

}  // namespace count_detail

std::vector<uint8_t> points_to_image(const std::vector<CountPoint>& points, double* area,
                                     int* out_w, int* out_h) {
    return points_to_image(points, area, out_w, out_h, *config_snapshot());
}

std::vector<uint8_t> points_to_image(const std::vector<CountPoint>& points, double* area,
                                     int* out_w, int* out_h, const AppConfig& c) {
    try {
        return raster(points, nullptr, area, out_w, out_h, c);
    } catch (const std::bad_alloc&) {
        if (area) *area = 0.0;
        if (out_w) *out_w = 0;
        if (out_h) *out_h = 0;
        return {};
    }
}

namespace {

struct ValueSpread {
    double vmin;
    double vmax;
    double sum;
};

ValueSpread value_spread(const std::vector<double>& vals) {
    ValueSpread vs{vals[0], vals[0], 0.0};
    for (double v : vals) {
        vs.vmin = std::min(vs.vmin, v);
        vs.vmax = std::max(vs.vmax, v);
        vs.sum += v;
    }
    return vs;
}

// Order statistics by selection: the same values a full sort would give.
class OrderStats {
  public:
    explicit OrderStats(const std::vector<double>& vals) : s_(vals) {}

    double kth(size_t k) {
        std::nth_element(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(k), s_.end());
        return s_[k];
    }

    // Linear interpolation between the order statistics around (n - 1) * p.
    double quantile(double p) {
        const size_t n = s_.size();
        const double idx = static_cast<double>(n - 1) * p;
        const size_t i0 = static_cast<size_t>(std::floor(idx));
        const size_t i1 = std::min(i0 + 1, n - 1);
        const double frac = idx - static_cast<double>(i0);
        const double v0 = kth(i0);
        const double v1 = i1 == i0 ? v0 : kth(i1);
        return v0 * (1 - frac) + v1 * frac;
    }

  private:
    std::vector<double> s_;
};

// Rule-of-thumb bandwidth. Without spread there is none, and the median is the peak.
struct AutoBandwidth {
    double bw = 0.0;
    bool no_spread = false;
    double median = 0.0;
};

AutoBandwidth rule_of_thumb_bandwidth(const std::vector<double>& vals, double sum) {
    const size_t n = vals.size();
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (double v : vals) ss += (v - mean) * (v - mean);
    const double sd = std::sqrt(ss / static_cast<double>(n));
    OrderStats st(vals);
    AutoBandwidth ab;
    const double a = std::min(sd, (st.quantile(0.75) - st.quantile(0.25)) / 1.34);
    if (!(a > 0)) {
        ab.no_spread = true;
        ab.median = st.kth(n / 2);
        return ab;
    }
    ab.bw = 0.9 * a * std::pow(static_cast<double>(n), -0.2);
    return ab;
}

struct Histogram {
    std::vector<double> bins;
    size_t jmin;  // range of non-empty bins; jmin > jmax when none is
    size_t jmax;
};

// Counts of the values in bins of `step` from lo0 on; values beyond the nb bins are left out.
Histogram bin_values(const std::vector<double>& vals, double lo0, double step, size_t nb) {
    Histogram h{std::vector<double>(nb, 0.0), nb, 0};
    for (double v : vals) {
        const double b = std::floor((v - lo0) / step);
        if (!(b >= 0 && b < static_cast<double>(nb))) continue;
        const size_t bi = static_cast<size_t>(b);
        h.bins[bi] += 1;
        h.jmin = std::min(h.jmin, bi);
        h.jmax = std::max(h.jmax, bi);
    }
    return h;
}

struct Kernel {
    int64_t r;  // taps -r ... r
    std::vector<double> taps;
};

// Gaussian taps at `step` spacing. Taps beyond the grid never meet a bin, so the radius is
// limited to the grid.
Kernel gaussian_kernel(double bw, double step, size_t nb) {
    const double r_d = std::ceil(4 * bw / step);
    const int64_t r = r_d >= static_cast<double>(nb) ? static_cast<int64_t>(nb)
                                                     : static_cast<int64_t>(std::max(r_d, 0.0));
    Kernel kn{r, std::vector<double>(static_cast<size_t>(2 * r + 1))};
    for (int64_t k = -r; k <= r; ++k) {
        const double u = static_cast<double>(k) * step / bw;
        kn.taps[static_cast<size_t>(k + r)] = std::exp(-0.5 * u * u);
    }
    return kn;
}

// First bin of the highest smoothed density.
int64_t densest_bin(const Histogram& h, const Kernel& kn) {
    const int64_t r = kn.r;
    // Only bins within r of a non-empty bin get a non-zero density, and only the non-empty
    // range contributes to it: skipping empty bins adds nothing but +0.0 terms.
    const int64_t nb = static_cast<int64_t>(h.bins.size());
    const int64_t lo_j = static_cast<int64_t>(h.jmin), hi_j = static_cast<int64_t>(h.jmax);
    const int64_t i_begin = std::max<int64_t>(0, lo_j - r);
    const int64_t i_end = std::min<int64_t>(nb - 1, hi_j + r);
    int64_t best = 0;
    double best_v = 0.0;
    bool first = true;
    for (int64_t i = i_begin; i <= i_end; ++i) {
        const int64_t k0 = std::max(-r, lo_j - i);
        const int64_t k1 = std::min(r, hi_j - i);
        double dsum = 0.0;
        for (int64_t k = k0; k <= k1; ++k)
            dsum += kn.taps[static_cast<size_t>(k + r)] * h.bins[static_cast<size_t>(i + k)];
        if (first || dsum > best_v) {
            best = i;
            best_v = dsum;
            first = false;
        }
    }
    // Bins before i_begin have density 0; one of them is first only if every density is 0.
    if (!(best_v > 0)) best = 0;
    return best;
}

}  // namespace

double kde_peak_height(const std::vector<double>& vals, double bandwidth, double step) {
    if (vals.empty()) return 0.0;
    if (!(step > 0)) step = 1.0;
    const ValueSpread vs = value_spread(vals);
    double bw = bandwidth;
    if (!(bw > 0)) {
        const AutoBandwidth ab = rule_of_thumb_bandwidth(vals, vs.sum);
        if (ab.no_spread) return ab.median;
        bw = ab.bw;
    }
    if (step > bw) bw = step;

    const double pad = 4 * bw;
    const double lo0 = vs.vmin - pad;
    const double nb_d = std::ceil((vs.vmax + pad - lo0) / step) + 1;
    const size_t nb = nb_d >= MAX_BINS ? MAX_BINS : (nb_d >= 1 ? static_cast<size_t>(nb_d) : 1);

    const Histogram hist = bin_values(vals, lo0, step, nb);
    if (hist.jmin > hist.jmax) return lo0;  // nothing binned: every bin is 0, the first one wins
    const Kernel kernel = gaussian_kernel(bw, step, nb);
    return lo0 + static_cast<double>(densest_bin(hist, kernel)) * step;
}

int calc_item_count(const std::vector<CountPoint>& points, const CountParams& box,
                    std::string* detail, std::vector<uint8_t>* top_layer_img, int* top_layer_img_w,
                    int* top_layer_img_h, int* top_layer_level, double* top_layer_area) {
    return calc_item_count(points, box, detail, top_layer_img, top_layer_img_w, top_layer_img_h,
                           top_layer_level, top_layer_area, *config_snapshot());
}

int calc_item_count(const std::vector<CountPoint>& points, const CountParams& box,
                    std::string* detail, std::vector<uint8_t>* top_layer_img, int* top_layer_img_w,
                    int* top_layer_img_h, int* top_layer_level, double* top_layer_area,
                    const AppConfig& c) {
    return calc_item_count(points, box, detail, top_layer_img, top_layer_img_w, top_layer_img_h,
                           top_layer_level, top_layer_area, c, nullptr);
}

int calc_item_count(const std::vector<CountPoint>& points, const CountParams& box,
                    std::string* detail, std::vector<uint8_t>* top_layer_img, int* top_layer_img_w,
                    int* top_layer_img_h, int* top_layer_level, double* top_layer_area,
                    const AppConfig& c, CountTrace* trace) {
    try {
        return calc_item_count_impl(points, box, detail, top_layer_img, top_layer_img_w,
                                    top_layer_img_h, top_layer_level, top_layer_area, c, trace);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

void count_height_histogram(const std::vector<CountPoint>& points, double box_h, const AppConfig& c,
                            CountTrace& t) {
    // Bins of about a fiftieth of a box height, at most MAX_HIST_BINS of them.
    constexpr double MAX_HIST_BINS = 2000;
    const double floor_h = c.count.floor_height;
    double top = 0.0;
    std::vector<double> hs;
    hs.reserve(points.size());
    for (const CountPoint& p : points) {
        const double ht = floor_h - p.y_mm;
        if (!(ht >= 0) || !point_in_polygon(p.x_mm, p.y_mm, c.filter.polygon, c.filter.poly_n))
            continue;
        hs.push_back(ht);
        top = std::max(top, ht);
    }
    t.points_considered = hs.size();
    double bin = std::max(1.0, std::round(box_h / 50.0));
    if (!(bin <= MAX_HIST_BINS * 1e6)) bin = 1.0;  // NaN or absurd box heights
    const double span = std::max(top, box_h > 0 ? box_h : 1.0);
    if (span / bin > MAX_HIST_BINS) bin = std::ceil(span / MAX_HIST_BINS);
    t.hist_from = 0.0;
    t.hist_bin = bin;
    t.hist.assign(static_cast<size_t>(std::ceil(span / bin)) + 1, 0);
    for (double ht : hs) ++t.hist[std::min(static_cast<size_t>(ht / bin), t.hist.size() - 1)];
}

ImageInfo top_view_geometry(const std::vector<CountPoint>& points, const AppConfig& c, int w,
                            int h) {
    double max_z = 0.0;
    for (const CountPoint& p : points) max_z = std::max(max_z, p.z_val);
    ImageInfo im = top_view_geometry_for(c, max_z, w, h);
    im.role = "top_view";
    return im;
}
