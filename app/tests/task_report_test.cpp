// report.html: escaping, axes and scale bars, the layer plot, outlines and what the page links.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "task_report.h"

namespace {

TEST(HtmlEscape, MarkupQuotesAndBrokenBytes) {
    // Both members are std::string, so a case can hold bytes that are not valid UTF-8 and the
    // comparison covers the full length.
    struct Case {
        std::string in, out;
    };
    // Escaping is not idempotent: an & that already starts an entity is escaped again, so callers
    // must escape raw text exactly once. Newline and tab pass through, while the control bytes
    // 0x01 and 0x7F and the stray byte 0xFF each become U+FFFD, written EF BF BD in UTF-8. In the
    // last case the < after the broken byte must still be escaped, not swallowed as part of a
    // sequence.
    const Case cases[] = {
        {"A17", "A17"},
        {"<script>alert(\"x\")</script>", "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
        {"a&amp;b", "a&amp;amp;b"},
        {"it's", "it&#39;s"},
        {"层3: 点数", "层3: 点数"},
        {"line\nnext\ttab", "line\nnext\ttab"},
        {std::string("\x01\x7f", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xff<", "\xEF\xBF\xBD&lt;"},
    };
    for (const Case& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

TEST(Ticks, RoundStepsAndScaleBars) {
    // The expected step is span / target rounded up to the next 1, 2 or 5 times a power of ten:
    // 1300 / 6 is about 217 and gives 500, 1300 / 10 is 130 and gives 200. A zero span gives 1, so
    // a caller never gets a step of zero here.
    struct Step {
        double span;
        int target;
        double step;
    };
    for (const Step& s : {Step{1300, 6, 500}, Step{1300, 10, 200}, Step{50, 3, 20}, Step{7, 7, 1},
                          Step{0.3, 3, 0.1}, Step{0, 5, 1}})
        EXPECT_DOUBLE_EQ(nice_step(s.span, s.target), s.step) << s.span << "/" << s.target;
    // Scale bars round the other way, down to the longest 1-2-5 length that still fits: 500 stays
    // 500 but 499 drops to 200. A maximum of zero yields a bar of zero length.
    struct Bar {
        double max_len, len;
    };
    for (const Bar& b : {Bar{325, 200}, Bar{500, 500}, Bar{499, 200}, Bar{12.5, 10}, Bar{1, 1},
                         Bar{0.7, 0.5}, Bar{0, 0}})
        EXPECT_DOUBLE_EQ(scale_bar_length(b.max_len), b.len) << b.max_len;
}

// The columns cover x from -650 to 650 mm and the rows z from 0 to 2000 mm, at 1 mm per pixel.
// Many expected numbers further down are derived from these sizes, so changing them means
// recomputing those.
ImageInfo top_view() {
    return {"count_points.jpg", "top_view", 1300, 2000, {"x", "mm", -650, 1}, {"z", "mm", 0, 1}};
}

// The row step is negative, so x falls from 600 at the top row to -600 at the bottom. Shown
// rotated, the rows become the horizontal axis, and the picture must be flipped there for x to
// rise to the right.
ImageInfo slice() {
    // 50 travel columns from z = 1150, 1200 rows down from x = 600.
    return {"lidar_slice_end.jpg", "slice_end",         50, 1200,
            {"z", "mm", 1150, 1},  {"x", "mm", 600, -1}};
}

// Applies the <image> element's matrix to an image point.
void image_to_display(const std::string& svg, double col, double row, double& u, double& v) {
    // The function returns void because the ASSERT macros need that. If no matrix is found it
    // returns early and leaves u and v as the caller set them.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        svg, m,
        std::regex(
            R"re(<image [^>]*transform="matrix\(([^ ]+) ([^ ]+) ([^ ]+) ([^ ]+) ([^ ]+) ([^ ]+)\)")re")))
        << svg.substr(0, 400);
    double a[6];
    for (int i = 0; i < 6; ++i) a[i] = std::stod(m[i + 1]);
    // SVG lists a matrix column by column as a b c d e f, so u takes entries 0, 2 and 4 and v
    // takes 1, 3 and 5.
    u = a[0] * col + a[2] * row + a[4];
    v = a[1] * col + a[3] * row + a[5];
}

TEST(SvgImage, PixelsLandAtTheirValuesUprightAndRotated) {
    struct Case {
        ImageInfo im;
        bool rotated;
    };
    for (const Case& c : {Case{top_view(), false}, Case{slice(), true}}) {
        // Display size is limited to 600 x 300 px. The last argument is the height in px given to
        // a short travel axis, as the slice checks in the next test show.
        const ImagePanel p = fit_image_panel(c.im, c.rotated, 600, 300, 110);
        const std::string svg = svg_image(c.im, p, "t", "");
        // A pixel centre must be drawn where its values lie on the panel's axes.
        for (const auto& [col, row] :
             {std::pair<double, double>{0.5, 0.5}, {10.5, 700.5}, {49.5, 1199.5}}) {
            // Value = origin + pixel * step. For the slice, column 10.5 is z = 1160.5 and row
            // 700.5 is x = 600 - 700.5 = -100.5.
            const double cv = c.im.cols.origin + col * c.im.cols.per_px;
            const double rv = c.im.rows.origin + row * c.im.rows.per_px;
            // Rotation swaps the roles: the row value runs horizontally and the column value
            // vertically.
            const double hv = c.rotated ? rv : cv, vv = c.rotated ? cv : rv;
            double u = 0, v = 0;
            image_to_display(svg, col, row, u, v);
            // The expected position comes from the panel's origin and scale, not from the image
            // matrix, so picture and axes cannot drift apart unnoticed. For that slice pixel u =
            // (-100.5 + 600) * 0.5 = 249.75 and v = (1160.5 - 1150) * 2.2 = 23.1. The tolerance
            // leaves room for numbers rounded when printed into the SVG.
            EXPECT_NEAR(u, (hv - p.h0) * p.sh, 1e-3) << c.im.file << " " << col << "," << row;
            EXPECT_NEAR(v, (vv - p.v0) * p.sv, 1e-3) << c.im.file << " " << col << "," << row;
        }
    }
}

TEST(SvgImage, AxesAndScaleBars) {
    // Upright: one scale for both axes, so a single bar.
    const ImageInfo tv = top_view();
    // The 650 x 1000 px limit matches the picture's proportions exactly: 650 / 1300 and 1000 /
    // 2000 are both 0.5 px/mm.
    const ImagePanel p = fit_image_panel(tv, false, 650, 1000, 110);
    EXPECT_DOUBLE_EQ(p.sh, 0.5);
    EXPECT_DOUBLE_EQ(p.sv, 0.5);
    const std::string svg = svg_image(tv, p, "Top <view>", "<path d=\"M0 0\"/>");
    EXPECT_NE(svg.find("<rect class=\"sbar\" x=\"0\" y=\"0\" width=\"100\" height=\"6\"/>"),
              std::string::npos);  // 200 mm at 0.5 px/mm
    EXPECT_NE(svg.find(">200 mm<"), std::string::npos);
    // A bar 6 px wide would be a vertical one, which must not appear while both axes share a
    // scale.
    EXPECT_EQ(svg.find("class=\"sbar\" x=\"0\" y=\"0\" width=\"6\""), std::string::npos);
    // The > and < around each number pin the whole label, so "500" is not satisfied by "-500" or
    // "1500".
    for (const char* tick : {">-500<", ">0<", ">500<", ">100<", ">1800<"})
        EXPECT_NE(svg.find(tick), std::string::npos) << tick;
    EXPECT_NE(svg.find(">x across travel (mm)<"), std::string::npos);
    EXPECT_NE(svg.find(">z along travel (mm)<"), std::string::npos);
    // The title is plain text and gets escaped, whereas the overlay checked two lines on is
    // inserted verbatim as markup. Text placed in an overlay must therefore be escaped by whoever
    // builds it.
    EXPECT_NE(svg.find(">Top &lt;view&gt;<"), std::string::npos);
    EXPECT_NE(svg.find("href=\"count_points.jpg\""), std::string::npos);
    EXPECT_NE(svg.find("<path d=\"M0 0\"/>"), std::string::npos);

    // The short travel axis of a slice is stretched: then each axis gets its own bar.
    const ImageInfo sl = slice();
    const ImagePanel q = fit_image_panel(sl, true, 600, 300, 110);
    // Across, 1200 mm in 600 px gives 0.5 px/mm. At that scale the 50 mm of travel would be only
    // 25 px tall, so that axis is stretched to 110 px, which is 2.2 px/mm.
    EXPECT_DOUBLE_EQ(q.sh, 0.5);
    EXPECT_DOUBLE_EQ(q.sv * 50, 110);
    // The horizontal axis starts at the smallest x even though the image's first row holds the
    // largest, 600.
    EXPECT_DOUBLE_EQ(q.h0, -600);
    EXPECT_DOUBLE_EQ(q.v0, 1150);
    const std::string s2 = svg_image(sl, q, "s", "");
    EXPECT_NE(s2.find("width=\"100\" height=\"6\"/>"), std::string::npos);  // 200 mm across
    EXPECT_NE(s2.find("<rect class=\"sbar\" x=\"0\" y=\"0\" width=\"6\" height=\"44\"/>"),
              std::string::npos);  // 20 mm of the 50 mm window at 2.2 px/mm
    EXPECT_NE(s2.find(">20 mm<"), std::string::npos);
    EXPECT_NE(s2.find(">1160<"), std::string::npos);
}

// The box of every scale bar (bar and label, label width estimated generously) in plot
// coordinates, against the plot area and the picture's own width.
TEST(SvgImage, ScaleBarsStandBesideThePictureNotOnIt) {
    struct Case {
        const char* what;
        ImageInfo im;
        bool rotated;
        double max_w, max_h;
        std::string title;
    };
    const Case cases[] = {
        {"upright top view", top_view(), false, 650, 1000, "Top view, whole cloud"},
        {"stretched slice", slice(), true, 1000, 260, "Start slice · fill 100.00 %"},
        {"narrow panel, long title", top_view(), false, 120, 200,
         "Counted layer 4 of a long title"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ImagePanel p = fit_image_panel(c.im, c.rotated, c.max_w, c.max_h, 110);
        const std::string svg = svg_image(c.im, p, c.title, "");
        // Plot size in px. Bars are positioned relative to the plot's top left corner, so the
        // picture fills 0 ... pw by 0 ... ph.
        const double pw = (p.h1 - p.h0) * p.sh, ph = (p.v1 - p.v0) * p.sv;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"re(^<svg width="([0-9.]+)")re")));
        // The number is copied out here because m is reused by the next search.
        const double svg_w = std::stod(m[1]);
        ASSERT_TRUE(std::regex_search(
            svg, m, std::regex(R"re(<g transform="translate\(([0-9.]+),([0-9.]+)\)">)re")));
        // Offset of the plot inside the SVG. Bar groups carry a class before their transform and
        // so cannot match this pattern. Adding the offset turns plot coordinates into SVG
        // coordinates.
        const double gx = std::stod(m[1]), gy = std::stod(m[2]);
        // This depends on the exact attribute order of the bar's markup. Groups 1 and 2 are the
        // bar's position, 3 and 4 its size, 5 and 6 the label's offset from it, and 7 the label
        // text.
        const std::regex bar_re(
            R"re(<g class="sb" transform="translate\((-?[0-9.]+),(-?[0-9.]+)\)"><rect class="sbar" x="0" y="0" width="([0-9.]+)" height="([0-9.]+)"/><text class="sbt" x="(-?[0-9.]+)" y="(-?[0-9.]+)"[^>]*>([^<]*)<)re");
        int bars = 0;
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), bar_re);
             it != std::sregex_iterator(); ++it) {
            ++bars;
            const auto& b = *it;
            const double x = std::stod(b[1]), y = std::stod(b[2]);
            const double w = std::stod(b[3]), h = std::stod(b[4]);
            const double tx = x + std::stod(b[5]), ty = y + std::stod(b[6]);
            const double tw = 9.0 * b[7].str().size();
            // An end-anchored label extends to the left of its x, so its box runs from tx - tw to
            // tx rather than from tx to tx + tw.
            const bool left_label = b[0].str().find("text-anchor=\"end\"") != std::string::npos;
            const double l = std::min(x, left_label ? tx - tw : tx);
            const double r = std::max(x + w, left_label ? tx : tx + tw);
            // The label's y is its baseline, so the letters reach about 13 px above it.
            const double t = std::min(y, ty - 13), btm = std::max(y + h, ty);
            // The comparisons are strict, so a bar that just touches the plot's edge does not
            // count as lying on it.
            const bool overlaps = l < pw && r > 0 && t < ph && btm > 0;
            EXPECT_FALSE(overlaps) << b[0] << " over the plot " << pw << " x " << ph;
            EXPECT_GE(gx + l, 0) << b[0];
            EXPECT_LE(gx + r, svg_w) << b[0];
            EXPECT_GE(gy + t, 0) << b[0];
            // Nor over the title (left, baseline 20).
            size_t chars = 0;
            // Counts characters instead of bytes by skipping UTF-8 continuation bytes (10xxxxxx);
            // the "·" in the slice title takes two bytes but one place.
            for (unsigned char ch : c.title) chars += (ch & 0xC0) != 0x80;
            // The title starts at the plot's left edge, hence gx on both sides. Its letters are
            // taken to fill y 5 ... 24 around the baseline. A bar clashes only if it meets that
            // band both horizontally and vertically.
            const bool on_title = gx + l < gx + 9.0 * chars && gy + t < 24 && gy + btm > 5;
            EXPECT_FALSE(on_title) << b[0];
        }
        // Besides checking one bar per distinct scale, this fails if the pattern stops matching
        // the markup; otherwise the loop would run zero times and check nothing.
        EXPECT_EQ(bars, c.rotated ? 2 : 1);
    }
}

// An all-white picture (a full slice) on the white card still shows where it ends: it lies
// on a dark mat that reaches beyond the plot area on every side.
TEST(SvgImage, AWhitePictureLiesOnADarkMat) {
    const ImageInfo sl = slice();
    const ImagePanel p = fit_image_panel(sl, true, 1000, 260, 110);
    const std::string svg = svg_image(sl, p, "s", "");
    const double pw = (p.h1 - p.h0) * p.sh, ph = (p.v1 - p.v0) * p.sv;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        svg, m,
        std::regex(
            R"re(<rect class="mat" x="(-?[0-9.]+)" y="(-?[0-9.]+)" width="([0-9.]+)" height="([0-9.]+)"/>)re")));
    const double x = std::stod(m[1]), y = std::stod(m[2]), w = std::stod(m[3]), h = std::stod(m[4]);
    // The mat has to show at least 3 px on each side of the plot.
    EXPECT_LE(x, -3);
    EXPECT_LE(y, -3);
    EXPECT_GE(x + w, pw + 3);
    EXPECT_GE(y + h, ph + 3);
    // Drawn before the picture, so that it lies beneath it.
    EXPECT_LT(svg.find("class=\"mat\""), svg.find("<image "));
    // And dark in the page's style.
    TaskRecord r;
    r.info.function = "check";
    // The page is kept in a named string because the match results hold iterators into the text
    // that was searched.
    const std::string html = task_report_html(r, "");
    ASSERT_TRUE(std::regex_search(
        html, m, std::regex(R"re(\.mat\{fill:#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})\})re")));
    // Each colour channel must stay below 64 of 255, which leaves the exact shade free to change.
    for (int i = 1; i <= 3; ++i) EXPECT_LT(std::stoi(m[i], nullptr, 16), 0x40) << m[0];
}

// Sums the lengths of the path's H and V segments.
double outline_length(const std::string& d) {
    // x and y hold the pen position, since H and V each give just one new absolute coordinate and
    // the length is the distance from the old one.
    double total = 0, x = 0, y = 0;
    // Group 3 is filled only for M, which has two numbers. Other commands are ignored, so an edge
    // drawn by a closing Z or by relative commands would not be counted and the sum would come out
    // short.
    std::regex cmd(R"(([MHV])(-?[0-9.]+)(?: (-?[0-9.]+))?)");
    for (auto it = std::sregex_iterator(d.begin(), d.end(), cmd); it != std::sregex_iterator();
         ++it) {
        const std::string c = (*it)[1];
        const double a = std::stod((*it)[2]);
        // A move repositions the pen without adding length, so separate outlines in one path sum
        // correctly.
        if (c == "M") {
            x = a;
            y = std::stod((*it)[3]);
        } else if (c == "H") {
            total += std::fabs(a - x);
            x = a;
        } else {
            total += std::fabs(a - y);
            y = a;
        }
    }
    return total;
}

TEST(GridOutline, RectangleEdgesInValues) {
    // A 4 x 3 cell block in a 10 x 10 grid of 2 mm cells starting at x = -10.
    std::vector<uint8_t> g(100, 0);
    // Columns 2 ... 5 and rows 3 ... 5 are set. Edges lie on cell borders, so x runs from -10 + 2
    // * 2 = -6 to -10 + 6 * 2 = 2 and z from 6 to 12, a perimeter of 2 * (8 + 6) = 28 mm.
    for (int y = 3; y < 6; ++y)
        for (int x = 2; x < 6; ++x) g[y * 10 + x] = 255;
    const ImageInfo geo{"", "", 10, 10, {"x", "mm", -10, 2}, {"z", "mm", 0, 2}};
    const std::string d = grid_outline_path(g, 10, 10, geo);
    EXPECT_DOUBLE_EQ(outline_length(d), 2 * (4 + 3) * 2.0);
    EXPECT_NE(d.find("M-6 6H2"), std::string::npos) << d;  // top edge: x -6 ... 2 at z 6
    EXPECT_EQ(grid_outline_path(std::vector<uint8_t>(100, 0), 10, 10, geo), "");
    // 11 rows of 10 need 110 cells but the buffer holds 100; the result is an empty path, not a
    // read past the end.
    EXPECT_EQ(grid_outline_path(g, 10, 11, geo), "");  // buffer shorter than its size

    // A large grid is outlined in blocks; a block-aligned rectangle keeps its exact edges.
    const int W = 1300, H = 2000;
    std::vector<uint8_t> big(static_cast<size_t>(W) * H, 0);
    for (int y = 0; y < 994; ++y)  // blocks of 7 cells: 142 blocks down, 100 across
        for (int x = 0; x < 700; ++x) big[static_cast<size_t>(y) * W + x] = 255;
    const std::string db = grid_outline_path(big, W, H, top_view());
    // At 1 mm per cell the perimeter is 3388 mm. Both sides are multiples of 7, so going over to
    // blocks does not shift an edge.
    EXPECT_DOUBLE_EQ(outline_length(db), 2 * (700 + 994));
    // The size limit requires straight runs to be merged: one segment per block would mean 2 *
    // (142 + 100) = 484 segments, far more than 200 characters can hold.
    EXPECT_LT(db.size(), 200u);
}

CountTrace plot_trace() {
    CountTrace t;
    t.algorithm = "LevelTolerance";
    t.counted_level = 3;
    t.hist_from = 0;
    t.hist_bin = 10;
    // Bin i covers heights from hist_from + i * hist_bin up to the next bin, so 80 bins of 10 mm
    // end at 800 mm. That top sets the scale of the plot tests.
    t.hist.assign(80, 0);  // heights up to 800 mm
    t.hist[60] = 500;      // 600 ... 610 mm, the fullest bin
    t.hist[40] = 250;
    CountLayerInfo l3;
    l3.level = 3;
    l3.height_lo = 490;
    l3.height_hi = 710;
    CountLayerInfo l2;
    l2.level = 2;
    l2.height_lo = 310;
    l2.height_hi = 490;
    // The counted layer comes first, and the KdePeak test relies on this when it sets a peak on
    // layers[0]. The two windows meet at 490 mm without a gap.
    t.layers = {l3, l2};
    return t;
}

TEST(LayerPlot, WindowsLevelsAndBarsAtTheirHeights) {
    const std::string svg = svg_layer_plot(plot_trace(), 200);
    // 360 px for 0 ... 800 mm: 0.45 px/mm, height upward.
    EXPECT_NE(
        svg.find("<rect class=\"win counted\" x=\"0\" y=\"40.5\" width=\"320\" height=\"99\""),
        std::string::npos)
        << svg;
    // y = (800 - height) * 0.45, so layer 2's upper limit of 490 mm lands at 139.5 and its 180 mm
    // window is 81 px tall. Layer 3 ends at the same 139.5 (40.5 + 99).
    EXPECT_NE(svg.find("<rect class=\"win\" x=\"0\" y=\"139.5\" width=\"320\" height=\"81\""),
              std::string::npos);
    EXPECT_NE(svg.find(">layer 3 ◀ counted<"), std::string::npos);
    EXPECT_NE(svg.find(">layer 2<"), std::string::npos);
    EXPECT_EQ(svg.find(">layer 2 ◀ counted<"), std::string::npos);
    // Dashed level lines at 200, 400, 600 and 800 mm.
    for (const char* y : {"y1=\"270\"", "y1=\"180\"", "y1=\"90\"", "y1=\"0\""})
        EXPECT_NE(svg.find(y), std::string::npos) << y;
    // The fullest bin spans the whole width; the other half of it.
    EXPECT_NE(svg.find("M0 85.5h320v4.5H0z"), std::string::npos);
    // Bin 40 spans 400 ... 410 mm: its top is (800 - 410) * 0.45 = 175.5, its height 10 * 0.45 =
    // 4.5, and its width 250 / 500 * 320 = 160.
    EXPECT_NE(svg.find("M0 175.5h160v4.5H0z"), std::string::npos);
    EXPECT_NE(svg.find(">height above floor (mm)<"), std::string::npos);
    EXPECT_NE(svg.find(">points per 10 mm of height<"), std::string::npos);
}

TEST(LayerPlot, KdePeakMarksThePeaksAndNothingCountedMarksNothing) {
    CountTrace t = plot_trace();
    t.algorithm = "KdePeak";
    t.layers[0].peak_height = 600;
    // Level 0 stands for nothing counted, so neither a window's class nor a label may contain the
    // word "counted".
    t.counted_level = 0;
    const std::string svg = svg_layer_plot(t, 200);
    // 600 mm maps to (800 - 600) * 0.45 = 90. A level line falls at the same height, so the match
    // includes the stroke colour to single out the peak's mark.
    EXPECT_NE(svg.find("y1=\"90\" y2=\"90\" stroke=\"#137333\""), std::string::npos);
    EXPECT_EQ(svg.find("counted"), std::string::npos);
}

// Every href and src of the page.
std::set<std::string> links(const std::string& html) {
    // A set, because a file may be linked and also shown, and each name needs checking just once.
    std::set<std::string> out;
    std::regex re(R"re((?:href|src)="([^"]*)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
         ++it)
        out.insert((*it)[1]);
    return out;
}

TaskRecord page_record() {
    TaskRecord r;
    r.info.source = "tcp";
    r.info.function = "count";
    r.info.task_id = "<img src=x onerror=alert(1)>";
    // The 10 is the number of boxes in a full layer: with a count of 25 the page must explain the
    // result as 2 * 10 + 5 on layer 3.
    r.info.box = {400, 300, 200, 10, ""};
    r.count = 25;
    r.count_trace = plot_trace();
    r.top_view = top_view();
    r.top_view_written = true;
    r.count_trace.layer_image = top_view();
    r.count_trace.layer_image.file = "count_layer.jpg";
    r.count_trace.layer_image.role = "counted_layer";
    // The flag says the layer image was written, yet it is absent from files and named in missing.
    // This makes the page decide on links by the files list and not by the flag alone.
    r.layer_image_written = true;
    r.counted_outline = "M0 0H10";
    r.files = {{"count_data.pcd", 10},
               {"count_points.jpg", 10},
               {"log.txt", 5},
               {"result.json", 0},
               {"report.html", 0}};
    r.missing = {"count_layer.jpg"};
    return r;
}

// Forbidding "http:" and "//" anywhere in the page also means its inline SVG cannot declare a
// namespace, which HTML does not need.
TEST(ReportPage, EscapesTaskIdAndLogAndLinksOnlyFilesThatExist) {
    const TaskRecord r = page_record();
    const std::string html =
        task_report_html(r, "[count] task_id: <img src=x>\n</pre><script>x()</script>&\n");
    // The page's own pictures are SVG <image> elements, which do not contain "<img", so a hit
    // could come only from unescaped input.
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(html.find("&lt;/pre&gt;&lt;script&gt;x()&lt;/script&gt;&amp;"), std::string::npos);
    // Self-contained: nothing is fetched from elsewhere.
    for (const char* outside : {"http:", "https:", "<link", "@import", "//"})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    // Only files of the directory are linked; the layer image was not saved.
    std::set<std::string> names;
    for (const auto& f : r.files) names.insert(f.name);
    // One direction only: each link must name a listed file, but a listed file need not be linked.
    // The next check makes sure the set of links is not simply empty.
    for (const std::string& l : links(html)) EXPECT_TRUE(names.count(l)) << l;
    EXPECT_TRUE(links(html).count("count_points.jpg"));
    EXPECT_FALSE(links(html).count("count_layer.jpg"));
    EXPECT_NE(html.find("Evidence not saved: count_layer.jpg"), std::string::npos);
    // The result itself and the counted layer's outline over the top view.
    EXPECT_NE(html.find(">25<small>boxes</small>"), std::string::npos);
    EXPECT_NE(html.find("2 full layers × 10 + 5 on layer 3"), std::string::npos);
    EXPECT_NE(html.find("<path class=\"outline\" d=\"M0 0H10\"/>"), std::string::npos);
}

TEST(ReportPage, CheckShowsBothFillsAndFlagsAReconnect) {
    TaskRecord r;
    r.info.source = "exe";
    r.info.function = "check";
    r.info.lidar_reconnects = 2;
    r.detect.valid = true;
    r.detect.start_fill_pct = 35.27;
    // A negative fill means there is no value; the page must show a dash for it and not "-1".
    r.detect.end_fill_pct = -1;  // end slice skipped
    r.detect_trace.z_unit = "mm";
    r.detect_trace.points = 100;
    r.detect_trace.start.present = true;
    r.detect_trace.start.fill_pct = 35.27;
    r.detect_trace.start.image = slice();
    r.detect_trace.start.image.file = "lidar_slice_start.jpg";
    r.files = {{"lidar_slice_start.jpg", 100}};
    const std::string html = task_report_html(r, "");
    EXPECT_NE(html.find(">35.27<small>%</small>"), std::string::npos);
    EXPECT_NE(html.find("End fill</div><div class=\"big\">—"), std::string::npos);
    EXPECT_NE(html.find("lost and reopened during this scan (2 times)"), std::string::npos);
    EXPECT_NE(html.find("href=\"lidar_slice_start.jpg\""), std::string::npos);
    // The empty task id and the empty log each get a visible placeholder instead of a blank.
    EXPECT_NE(html.find("(no task id)"), std::string::npos);
    EXPECT_NE(html.find("No log.txt"), std::string::npos);

    // The combined picture's title says what its caption says: start above, end below.
    r.detect_trace.has_combined = true;
    r.detect_trace.combined = slice();
    r.detect_trace.combined.file = "lidar_slice_combined.jpg";
    r.detect_trace.combined.role = "slice_combined";
    r.files.push_back({"lidar_slice_combined.jpg", 100});
    const std::string both = task_report_html(r, "");
    const size_t fig = both.find("href=\"lidar_slice_combined.jpg\"");
    ASSERT_NE(fig, std::string::npos);
    // The title is drawn before the image link, so searching backwards from the link finds this
    // figure's own title and not that of the start slice, which is also on the page.
    const size_t title = both.rfind("<text class=\"pt\"", fig);
    ASSERT_NE(title, std::string::npos);
    const std::string figure = both.substr(title, both.find("</figure>", fig) - title);
    EXPECT_NE(figure.find("start above, end below"), std::string::npos) << figure;
    EXPECT_NE(figure.find("Upper half: start, lower half: end"), std::string::npos);
    EXPECT_EQ(figure.find("start | end"), std::string::npos);

    // Reconnects are cleared so that the loss message is tested alone: the reconnect warning must
    // vanish while the dropped scans are still reported.
    r.info.lidar_reconnects = 0;
    r.info.has_losses = true;
    r.info.losses.scans_dropped = 7;
    const std::string lossy = task_report_html(r, "");
    EXPECT_EQ(lossy.find("reopened"), std::string::npos);
    EXPECT_NE(lossy.find("Lidar data was lost during this scan: 7 scans dropped"),
              std::string::npos);
}

// The headline's colour and words follow the quality level; without a judged quality the page
// looks as before.
TEST(ReportQuality, HeadlineColourAndReasonsFollowTheLevel) {
    struct Case {
        const char* level;
        std::vector<QualityFlag> flags;
        const char* hero_class;
        const char* words;
    };
    const Case cases[] = {
        {QUALITY_OK, {}, "hero q-ok", "Quality: OK."},
        {QUALITY_UNCERTAIN,
         {{"scans_missing", "Scans <b>are</b> missing.", ""}},
         "hero q-uncertain",
         "Quality: UNCERTAIN."},
        {QUALITY_INVALID,
         {{"multiple_objects", "More than one object.", ""},
          {"cut_at_end", "Still in view at the end.", ""}},
         "hero q-invalid",
         "Quality: INVALID."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        TaskRecord r = page_record();
        r.quality.assessed = true;
        r.quality.level = c.level;
        r.quality.flags = c.flags;
        const std::string html = task_report_html(r, "");
        // The closing quote is part of the pattern, so the level's class must be the last one and
        // no further class may follow it.
        EXPECT_NE(html.find("<div class=\"" + std::string(c.hero_class) + "\">"),
                  std::string::npos);
        const size_t q = html.find("id=\"quality\"");
        ASSERT_NE(q, std::string::npos);
        // Cuts out the quality box so that words elsewhere on the page cannot satisfy the checks.
        // It relies on the first pair of adjacent closing divs being the end of the box.
        const std::string box = html.substr(q, html.find("</div></div>", q) - q);
        EXPECT_NE(box.find(c.words), std::string::npos) << box;
        size_t reasons = 0;
        for (size_t at = box.find("<li "); at != std::string::npos; at = box.find("<li ", at + 1))
            ++reasons;
        // One list item per flag, so an OK result without flags must have none.
        EXPECT_EQ(reasons, c.flags.size());
        for (const QualityFlag& f : c.flags)
            EXPECT_NE(box.find("data-code=\"" + f.code + "\">" + html_escape(f.message) + "</li>"),
                      std::string::npos)
                << f.code;
    }
    // The headline sits above the layers; nothing judged: no quality box, the old colours.
    TaskRecord r = page_record();
    std::string html = task_report_html(r, "");
    EXPECT_EQ(html.find("id=\"quality\""), std::string::npos);
    EXPECT_NE(html.find("<div class=\"hero\">"), std::string::npos);
    // A count of zero has its own headline class even when no quality was judged.
    r.count = 0;
    html = task_report_html(r, "");
    EXPECT_NE(html.find("<div class=\"hero nores\">"), std::string::npos);
}

// Rectangles of class "other" in the page: x, y, width, height.
std::vector<std::vector<double>> other_rects(const std::string& html) {
    std::vector<std::vector<double>> out;
    // The numbers read here are values in mm, not pixels: the rectangles are drawn in the top
    // view's value coordinates.
    const std::regex re(
        R"re(<rect class="other" x="(-?[0-9.]+)" y="(-?[0-9.]+)" width="([0-9.]+)" height="([0-9.]+)"/>)re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back(
            {std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
    return out;
}

TEST(ReportQuality, EveryObjectButTheCountedOneIsOutlinedAtItsPlace) {
    TaskRecord r = page_record();
    r.quality.assessed = true;
    r.quality.level = QUALITY_INVALID;
    // The stack is the object that was counted: it comes first in each list and is the only one
    // with the final flag set. All three boxes lie within the top view's range.
    QualityObject stack{-600, 600, 100, 900, 960000, 200000, 1000, true};
    QualityObject loose{100, 500, 1200, 1500, 120000, 16000, 300, false};
    QualityObject third{-500, -200, 1600, 1800, 60000, 9000, 250, false};
    struct Case {
        std::vector<QualityObject> objects;
        size_t outlined;
    };
    for (const Case& c :
         {Case{{stack}, 0}, Case{{stack, loose}, 1}, Case{{stack, loose, third}, 2}}) {
        SCOPED_TRACE(c.objects.size());
        r.quality.objects = c.objects;
        const std::string html = task_report_html(r, "");
        const auto rects = other_rects(html);
        ASSERT_EQ(rects.size(), c.outlined);
        for (size_t i = 0; i < rects.size(); ++i) {
            // The stack at index 0 gets no rectangle, so rectangle i belongs to object i + 1. The
            // page must therefore keep the objects in their given order.
            const QualityObject& o = c.objects[i + 1];
            EXPECT_DOUBLE_EQ(rects[i][0], o.x_min);
            EXPECT_DOUBLE_EQ(rects[i][1], o.z_min);
            EXPECT_DOUBLE_EQ(rects[i][2], o.x_max - o.x_min);
            EXPECT_DOUBLE_EQ(rects[i][3], o.z_max - o.z_min);
        }
        // Drawn in the top view's value coordinates, beside the counted outline.
        if (c.outlined) {
            const size_t top = html.find("Top view, whole cloud");
            const size_t layer = html.find("Counted layer 3<");
            const size_t at = html.find("class=\"other\"");
            EXPECT_LT(top, at);
            EXPECT_LT(at, layer);
            // The caption has separate wording for one extra object and for several.
            EXPECT_NE(html.find(c.outlined == 1 ? "red: a second object" : "red: other objects"),
                      std::string::npos);
        }
    }
}

TEST(ReportQuality, TheCutEdgeIsMarkedWhereTheCollectionEnded) {
    // The top view: x -650 ... 650, z 0 ... 2000 mm at 1 mm per pixel.
    const ImageInfo tv = top_view();
    const ImagePanel p = fit_image_panel(tv, false, 650, 1000, 110);  // 0.5 px per mm
    struct Case {
        double value;
        double band_top;  // display px: inside the picture, on the side facing its middle
    };
    // The band is 20 px deep and lies inward from the edge: 1500 mm is at 750 px, so it covers 730
    // ... 750, while at 0 it covers 0 ... 20. A value beyond the picture, 2600, is held at the
    // 2000 mm edge and gives the same 980 as 2000 itself.
    for (const Case& c : {Case{0, 0}, Case{1500, 730}, Case{2000, 980}, Case{2600, 980}}) {
        SCOPED_TRACE(c.value);
        const std::string svg = svg_image(tv, p, "t", "", {{c.value, "cut <here>"}});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            svg, m,
            std::regex(
                R"re(<rect class="edgeband" x="0" y="(-?[0-9.]+)" width="([0-9.]+)" height="20"/><text class="edget"[^>]*>([^<]*)<)re")));
        EXPECT_DOUBLE_EQ(std::stod(m[1]), c.band_top);
        // The band crosses the full width of the plot, 1300 mm * 0.5 px/mm.
        EXPECT_DOUBLE_EQ(std::stod(m[2]), 650);
        EXPECT_EQ(m[3], "cut &lt;here&gt;");
        // On top of the picture: after the clipped image group.
        EXPECT_GT(svg.find("class=\"edgeband\""), svg.find("<image "));
    }

    // From the record: the collection's end where it is known, else the picture's edge.
    TaskRecord r = page_record();
    r.quality.assessed = true;
    r.quality.level = QUALITY_INVALID;
    r.quality.cut_end = true;
    r.quality.travel_known = true;
    r.quality.travel_from = 0;
    r.quality.travel_to = 1500;
    std::string html = task_report_html(r, "");
    EXPECT_NE(html.find(">cut: the object was still in view when the collection ended<"),
              std::string::npos);
    EXPECT_EQ(html.find("already in view when the collection began"), std::string::npos);
    EXPECT_NE(html.find("red band: the travel edge that cut the object"), std::string::npos);
    r.quality.cut_end = false;
    r.quality.cut_start = true;
    html = task_report_html(r, "");
    EXPECT_NE(html.find(">cut: the object was already in view when the collection began<"),
              std::string::npos);
    r.quality.cut_start = false;
    html = task_report_html(r, "");
    // The level is still INVALID here, so the band depends on the cut flags and not on the quality
    // level.
    EXPECT_EQ(html.find("class=\"edgeband\""), std::string::npos);

    // A check marks the slice at the edge that cut it: the start slice at its top, the end
    // slice at its bottom; the other slice stays unmarked.
    TaskRecord c;
    c.info.function = "check";
    c.detect.valid = true;
    for (SliceInfo* sl : {&c.detect_trace.start, &c.detect_trace.end}) {
        sl->present = true;
        sl->image = slice();
        sl->image.file =
            sl == &c.detect_trace.start ? "lidar_slice_start.jpg" : "lidar_slice_end.jpg";
        sl->image.role = sl == &c.detect_trace.start ? "slice_start" : "slice_end";
        // The pictures are also entered in files, because the page links only files listed there.
        c.files.push_back({sl->image.file, 100});
    }
    c.quality.assessed = true;
    c.quality.level = QUALITY_INVALID;
    struct CheckCase {
        bool start, end;
        const char* marked;
        const char* plain;
    };
    for (const CheckCase& k : {CheckCase{true, false, "Start slice", "End slice"},
                               CheckCase{false, true, "End slice", "Start slice"}}) {
        c.quality.cut_start = k.start;
        c.quality.cut_end = k.end;
        html = task_report_html(c, "");
        // The leading > ties the match to the start of the title text, so the same words inside a
        // caption are not picked up.
        const size_t marked = html.find(std::string(">") + k.marked + " · fill");
        const size_t plain = html.find(std::string(">") + k.plain + " · fill");
        ASSERT_NE(marked, std::string::npos);
        ASSERT_NE(plain, std::string::npos);
        // Each figure is cut from its title to its own closing tag, so a band in one slice cannot
        // be mistaken for a band in the other.
        const std::string fig_marked = html.substr(marked, html.find("</figure>", marked) - marked);
        const std::string fig_plain = html.substr(plain, html.find("</figure>", plain) - plain);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            fig_marked, m, std::regex(R"re(<rect class="edgeband" x="0" y="(-?[0-9.]+)")re")))
            << k.marked;
        // The slice's plot is 110 px tall (its 50 mm of travel stretched): top 0 or bottom 90.
        EXPECT_DOUBLE_EQ(std::stod(m[1]), k.start ? 0 : 90) << k.marked;
        EXPECT_EQ(fig_plain.find("edgeband"), std::string::npos) << k.plain;
    }
}

}  // namespace
