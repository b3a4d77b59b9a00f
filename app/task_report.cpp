// report.html: the page of one task, built from its record.
#include "task_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include "platform/fs.h"
#include "settings.h"

namespace {

// Numbers in SVG: a few decimals, '.' whatever the locale.
std::string n2(double v) {
    // NaN and infinity become 0, because neither is a valid SVG number.
    if (!std::isfinite(v)) v = 0;
    char buf[64];
    // Rounds to hundredths first, so that to_chars, which writes the shortest exact form, gives
    // 3.14 and not a long tail. A small negative such as -0.004 rounds to minus zero, which the
    // test below turns into a plain "0".
    const double r = std::round(v * 100.0) / 100.0;
    const auto res = std::to_chars(buf, buf + sizeof buf, r == 0 ? 0.0 : r);
    return std::string(buf, res.ptr);
}

// A value for people: fixed decimals, '.' whatever the locale.
std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) return "-";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    std::string s(buf, res.ptr);
    // Removes the sign of a value that rounded to nothing: -0.04 with one decimal is "-0.0" and
    // becomes "0.0". "-0.5" also starts with "-0." but holds a nonzero digit and keeps its sign.
    if (s == "-0" || s.rfind("-0.", 0) == 0) {
        bool zero = true;
        for (char c : s)
            if (c >= '1' && c <= '9') zero = false;
        if (zero) s.erase(0, 1);
    }
    return s;
}

// A tick label: as many decimals as the step needs.
std::string tick_text(double v, double step) {
    // Tries decimals until the scaled step is a whole number: 20 needs none, 0.5 needs one, and
    // 0.25 needs two (2.5 is not whole, 25 is). Four is the limit, so a finer step gets rounded
    // labels.
    int dec = 0;
    while (dec < 4 &&
           std::fabs(step * std::pow(10.0, dec) - std::round(step * std::pow(10.0, dec))) > 1e-6)
        ++dec;
    return fixed(v, dec);
}

// Thousands separated by a thin space, so large point counts read at a glance.
std::string grouped(unsigned long long v) {
    std::string d = std::to_string(v), out;
    for (size_t i = 0; i < d.size(); ++i) {
        // A separator goes in where the number of digits still to come is a multiple of three:
        // 1234567 has seven digits, so it falls before the second and the fifth.
        if (i > 0 && (d.size() - i) % 3 == 0) out += "\u2009";
        out += d[i];
    }
    return out;
}

// Uses units of 1024 with one decimal: 1536 becomes "1.5 KiB". MiB is the largest unit, so bigger
// files show a large MiB figure.
std::string bytes_text(uint64_t b) {
    if (b < 1024) return std::to_string(b) + " B";
    if (b < 1024 * 1024) return fixed(b / 1024.0, 1) + " KiB";
    return fixed(b / (1024.0 * 1024.0), 1) + " MiB";
}

// A relative link to a file of the task directory.
std::string href(const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Works on unsigned bytes, so that a byte above 127 gives a valid index into the hex digits. A
    // space becomes "%20", a character of several UTF-8 bytes becomes one escape per byte, and '/'
    // is escaped too, which keeps the link to a single path segment.
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return html_escape(out);
}

// An empty file counts as absent, so image_figure leaves out a picture whose file has no bytes.
bool has_file(const TaskRecord& r, const std::string& name) {
    for (const auto& f : r.files)
        if (f.name == name && f.bytes > 0) return true;
    return false;
}

void axis_range(const ImageAxis& a, int n, double& lo, double& hi) {
    // The far edge of the last pixel, not its centre. With a negative per_px the values run
    // downward, so the ends are sorted: origin 100, 50 pixels of -2 give the range 0 to 100.
    const double e = a.origin + n * a.per_px;
    lo = std::min(a.origin, e);
    hi = std::max(a.origin, e);
}

std::string axis_label(const ImageAxis& a) {
    // Any quantity other than "x" is labelled as travel.
    if (a.quantity == "x") return "x across travel (" + a.unit + ")";
    return "z along travel (" + a.unit + ")";
}

// In display pixels: the left margin holds tick labels and the axis title, the bottom one the same
// for the horizontal axis. svg_image widens the right and top margins when a scale bar needs room.
constexpr double ML = 70, MR = 18, MT = 34, MB = 52;  // margins around a plot area
// Widest plot area of a full-width image: with its margins and a side scale bar it still fits
// the page's 1200 px column.
constexpr double SLICE_MAX_W = 1000;

// Ticks and labels of one axis of a plot area of pw x ph pixels.
std::string axis_ticks(bool horizontal, double lo, double hi, double scale, double pw, double ph) {
    std::string s;
    const double span = hi - lo;
    // Written as a negated comparison so that a NaN span is caught as well as an empty or reversed
    // one.
    if (!(span > 0)) return s;
    // Aims at one tick per 110 px across, where labels lie side by side, and one per 45 px down,
    // with at least 2 and 3. A 500 px wide plot asks for 4 intervals; nice_step then rounds the
    // step up, so there are seldom more.
    const double step = nice_step(span, horizontal ? std::max(2, static_cast<int>(pw / 110))
                                                   : std::max(3, static_cast<int>(ph / 45)));
    // Starts at the first multiple of the step inside the range: lo 12 with step 20 starts at 20.
    // The small allowance at the end keeps a tick that lies exactly on hi from being lost to the
    // rounding that repeated addition builds up.
    for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) {
        const double at = (t - lo) * scale;
        if (horizontal) {
            s += "<line class=\"tk\" x1=\"" + n2(at) + "\" y1=\"" + n2(ph) + "\" x2=\"" + n2(at) +
                 "\" y2=\"" + n2(ph + 6) + "\"/>";
            s += "<text class=\"tl\" x=\"" + n2(at) + "\" y=\"" + n2(ph + 22) +
                 "\" text-anchor=\"middle\">" + tick_text(t, step) + "</text>";
        } else {
            s += "<line class=\"tk\" x1=\"-6\" y1=\"" + n2(at) + "\" x2=\"0\" y2=\"" + n2(at) +
                 "\"/>";
            s += "<text class=\"tl\" x=\"-10\" y=\"" + n2(at + 5) + "\" text-anchor=\"end\">" +
                 tick_text(t, step) + "</text>";
        }
    }
    return s;
}

// Width of a scale bar's label in display pixels (13 px bold digits and "mm").
double scale_label_width(const std::string& label) {
    // An estimate of 8.5 px per byte, since the text cannot be measured here: "200 mm" has 6 bytes
    // and is taken as 51 px.
    return 8.5 * label.size();
}

// A scale bar with its length written beside it, drawn in the margin so that it hides no data.
// Horizontal: its right end at (x, y), the label to its left. Vertical: its top at (x, y), the
// label to its right.
std::string scale_bar(bool horizontal, double len_units, double scale, const std::string& unit,
                      double x, double y) {
    const double px = len_units * scale;
    // The length serves as its own step, so it shows just the decimals it needs: 0.5 is written
    // "0.5" and 200 is written "200".
    const std::string label = tick_text(len_units, len_units) + " " + unit;
    // The group's origin is the bar's upper left corner; a horizontal bar is moved left by its own
    // length so that it ends at x.
    std::string s = "<g class=\"sb\" transform=\"translate(" + n2(horizontal ? x - px : x) + "," +
                    n2(y) + ")\">";
    if (horizontal) {
        s += "<rect class=\"sbar\" x=\"0\" y=\"0\" width=\"" + n2(px) + "\" height=\"6\"/>";
        s += "<text class=\"sbt\" x=\"-6\" y=\"7\" text-anchor=\"end\">" + html_escape(label) +
             "</text>";
    } else {
        s += "<rect class=\"sbar\" x=\"0\" y=\"0\" width=\"6\" height=\"" + n2(px) + "\"/>";
        s += "<text class=\"sbt\" x=\"12\" y=\"" + n2(px / 2 + 5) + "\">" + html_escape(label) +
             "</text>";
    }
    return s + "</g>";
}

// The sheet goes into the page itself, so the report needs no second file. The class names are
// those the builders below emit, and q-ok, q-uncertain and q-invalid are completed from the
// quality level, so a new level needs its own rules. The outlines use non-scaling strokes because
// they are drawn inside a scaled group, where a width of 3 would otherwise be stretched along with
// the values.
std::string css() {
    return R"(
:root{--ink:#16202b;--muted:#5b6675;--line:#d7dce2;--bg:#eef1f4;--card:#fff;--ok:#137333;--warn:#a35200;--bad:#b3261e;--hl:#ff6a00;--accent:#1f5fa8}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--ink);font:16px/1.45 "Segoe UI",system-ui,-apple-system,"Noto Sans","DejaVu Sans",sans-serif,"Noto Sans CJK SC","Source Han Sans SC","Microsoft YaHei","PingFang SC"}
header{background:#16202b;color:#fff;padding:14px 32px;display:flex;align-items:baseline;gap:18px;flex-wrap:wrap}
header .app{font-weight:600;letter-spacing:.04em;opacity:.75;font-size:14px;text-transform:uppercase}
header .when{margin-left:auto;opacity:.8;font-size:15px}
main{max-width:1320px;margin:0 auto;padding:24px 32px 48px}
.hero{background:var(--card);border-radius:10px;padding:24px 32px;display:flex;gap:48px;align-items:center;flex-wrap:wrap;border-left:12px solid var(--ok)}
.hero.nores{border-left-color:var(--warn)}
.hero.q-ok{border-left-color:var(--ok)}
.hero.q-uncertain{border-left-color:#e09a00;background:#fffaf0}
.hero.q-invalid{border-left-color:var(--bad);background:#fff6f5}
.quality{margin-top:14px;padding:14px 20px;border-radius:8px;font-size:18px}
.quality .lv{font-weight:800;letter-spacing:.04em}
.quality ul{margin:8px 0 0;padding-left:22px}
.quality li{margin:3px 0}
.quality .na{font-size:14px;color:var(--muted);margin-top:6px}
.quality.q-ok{background:#e6f4ea;border:1px solid #9fd3ad;color:var(--ok)}
.quality.q-uncertain{background:#fff4e5;border:1px solid #f0b86e;color:#6b3a00}
.quality.q-invalid{background:#fdecea;border:1px solid #e8a39d;color:var(--bad)}
.other{fill:rgba(230,40,30,.18);stroke:#ff3b30;stroke-width:3;vector-effect:non-scaling-stroke}
.edgeband{fill:#d92d20;opacity:.9}
.edget{font-size:13px;font-weight:700;fill:#fff}
.hero .fn{font-size:15px;font-weight:700;letter-spacing:.12em;color:var(--muted);text-transform:uppercase}
.hero .id{font-size:30px;font-weight:600;word-break:break-all;max-width:520px}
.big{font-size:132px;font-weight:700;line-height:1;font-variant-numeric:tabular-nums}
.big small{font-size:40px;font-weight:600;margin-left:10px;color:var(--muted)}
.pair{display:flex;gap:40px;flex-wrap:wrap}
.pair .big{font-size:84px}
.pair .sub{font-size:16px}
.cap{font-size:18px;color:var(--muted);font-weight:600;text-transform:uppercase;letter-spacing:.06em}
.sub{font-size:20px;color:var(--ink);margin-top:6px}
.facts{display:grid;grid-template-columns:auto 1fr;gap:2px 14px;font-size:16px;color:var(--muted);margin-top:14px}
.who{min-width:240px;max-width:320px}
.facts b{color:var(--ink);font-weight:600}
.flag{margin-top:14px;padding:12px 18px;border-radius:8px;background:#fff4e5;border:1px solid #f0b86e;color:#6b3a00;font-size:18px;font-weight:600}
.flag.bad{background:#fdecea;border-color:#e8a39d;color:var(--bad)}
section{background:var(--card);border-radius:10px;padding:20px 28px;margin-top:20px}
h2{font-size:20px;margin:0 0 14px;letter-spacing:.02em}
.row{display:flex;gap:28px;flex-wrap:wrap;align-items:flex-start}
figure{margin:0}
figcaption{font-size:14px;color:var(--muted);margin-top:4px}
svg text{font-family:inherit}
.tk{stroke:#4a5563;stroke-width:1}
.tl{font-size:13px;fill:#3a4450}
.at{font-size:14px;fill:#3a4450;font-weight:600}
.pt{font-size:15px;fill:var(--ink);font-weight:700}
.frame{fill:none;stroke:#8a94a0;stroke-width:1}
.mat{fill:#16202b}
.sbar{fill:var(--ink)}
.sbt{font-size:13px;fill:var(--ink);font-weight:600}
.outline{fill:none;stroke:var(--hl);stroke-width:3;vector-effect:non-scaling-stroke}
table{border-collapse:collapse;font-size:15px;font-variant-numeric:tabular-nums}
th,td{padding:6px 10px;border-bottom:1px solid var(--line);text-align:right}
th{color:var(--muted);font-weight:600;font-size:13px;text-transform:uppercase;letter-spacing:.04em}
td:first-child,th:first-child{text-align:left}
tr.counted td{background:#fff1e6;font-weight:700}
.params{display:grid;grid-template-columns:repeat(auto-fill,minmax(340px,1fr));gap:4px 32px;font-size:15px}
.params div.wide{grid-column:1/-1}
.params div{display:flex;justify-content:space-between;border-bottom:1px solid var(--line);padding:4px 0;gap:12px}
.params span:first-child{color:var(--muted);white-space:nowrap}
.params span:last-child{font-weight:600;text-align:right;word-break:break-all}
ul.files{list-style:none;padding:0;margin:0;columns:2;font-size:15px}
ul.files li{padding:3px 0}
ul.files .sz{color:var(--muted);margin-left:8px}
ul.files .miss{color:var(--bad);font-weight:700}
a{color:var(--accent)}
pre{background:#0f1720;color:#dfe6ee;padding:16px 18px;border-radius:8px;overflow:auto;max-height:520px;font:13px/1.5 "Cascadia Mono",Consolas,"DejaVu Sans Mono",monospace,"Noto Sans Mono CJK SC","Noto Sans CJK SC","Microsoft YaHei","PingFang SC";white-space:pre-wrap;word-break:break-all}
.none{color:var(--muted)}
.hint,.note{font-size:15px;color:var(--muted);margin:0 0 8px}
#view3d canvas{display:block;max-width:100%;height:auto;border-radius:6px;background:#10161d}
footer{color:var(--muted);font-size:13px;text-align:center;margin-top:24px}
)";
}

// Escapes the name but not the value, so that a value may carry markup. A caller passing text from
// outside has to escape it first, as hero_facts_html does for the input name.
std::string fact(const std::string& k, const std::string& v) {
    return "<span>" + html_escape(k) + "</span><b>" + v + "</b>";
}

// Unlike fact(), this escapes both texts, so callers pass plain text; escaping it beforehand would
// show the entities on the page.
std::string param(const std::string& k, const std::string& v, bool wide = false) {
    return std::string(wide ? "<div class=\"wide\">" : "<div>") + "<span>" + html_escape(k) +
           "</span><span>" + html_escape(v) + "</span></div>";
}

// Writes the shortest text that reads back as the same number, so a setting appears as it was
// given: 0.1 stays "0.1", without rounding or padding.
std::string num_param(double v) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// The size test comes first because the subtraction is unsigned and would wrap for a tail longer
// than the text.
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A setting's value as the report shows it, with its unit unless its name carries it already
// (z_range_mm).
std::string setting_text(const AppConfig& c, const char* name) {
    const Setting* s = find_setting(name);
    // A name missing from the settings table, or a type not handled below, shows as "?" instead of
    // stopping the report.
    if (!s) return "?";
    // An empty unit adds nothing.
    const std::string unit = *s->unit && !ends_with(s->key, std::string("_") + s->unit)
                                 ? std::string(" ") + s->unit
                                 : std::string();
    // setting_value gives null when the setting is not of the asked type, so the first match
    // decides. A number that is zero or less is shown as the table's zero_text where the row has
    // one; otherwise the number itself is printed.
    if (const double* d = setting_value<double>(*s, c))
        return !(*d > 0) && *s->zero_text ? s->zero_text : num_param(*d) + unit;
    if (const int* i = setting_value<int>(*s, c)) return std::to_string(*i) + unit;
    if (const std::string* t = setting_value<std::string>(*s, c)) return *t;
    if (const bool* b = setting_value<bool>(*s, c)) return *b ? "on" : "off";
    return "?";
}

// One row of the parameters: the setting under its own key unless `label` is given.
std::string setting_param(const AppConfig& c, const char* name, const char* label = nullptr) {
    // Takes what follows the last dot: "count.kde_step" becomes "kde_step". Without a dot rfind
    // gives npos, and npos + 1 wraps to 0, so the whole name is used.
    const std::string_view n(name);
    return param(label ? std::string(label) : std::string(n.substr(n.rfind('.') + 1)),
                 setting_text(c, name));
}

std::string parameters_html(const TaskRecord& r) {
    const AppConfig& c = r.config;
    // Anything other than "count" gets the parameters of the slice check.
    const bool count = r.info.function == "count";
    std::string s = "<section id=\"params\"><h2>Parameters</h2><div class=\"params\">";
    if (count) {
        s += param("box l × w × h", num_param(r.info.box.l) + " × " + num_param(r.info.box.w) +
                                        " × " + num_param(r.info.box.h) + " mm");
        s += param("maxPerLayer", std::to_string(r.info.box.maxPerLayer));
        s += setting_param(c, "count.layer_algorithm");
        s += setting_param(c, "count.floor_height");
        // Shown as a formula because the tolerance depends on the level: a base of 20 and 5 per
        // level read "20 + 5 × level mm".
        s += param("tolerance", num_param(c.count.base_tolerance) + " + " +
                                    num_param(c.count.per_level_tolerance) + " × level mm");
        // Bandwidth and step are shown just for the algorithm that uses them, so that a reader
        // does not take them for part of another method's result.
        if (c.count.layer_algorithm == "KdePeak") {
            s += setting_param(c, "count.kde_bandwidth");
            s += setting_param(c, "count.kde_step");
        }
        s += setting_param(c, "count.point_dilate");
        s += setting_param(c, "count.z_interpolate_mode");
        s += param("sparse_cut", c.filter.sparse_cut.enable
                                     ? "on, x ±" + num_param(c.filter.sparse_cut.x_radius) +
                                           " mm, ≥" +
                                           std::to_string(c.filter.sparse_cut.circle_min) + " / ≥" +
                                           std::to_string(c.filter.sparse_cut.run_min)
                                     : std::string("off"));
        s += setting_param(c, "filter.tail_cut.enable", "tail_cut");
    } else {
        s += setting_param(c, "detect.z_range_mm");
        s += setting_param(c, "detect.y_range_mm");
        s += setting_param(c, "detect.rect_width_px");
        s += setting_param(c, "detect.rect_length_ratio");
        // The half width leaves out the middle pixel, so the full width is twice that plus one: 3
        // gives 7 px. A length of 0 means there is no footprint to show.
        if (r.detect_trace.footprint_len_px > 0)
            s += param("footprint",
                       std::to_string(r.detect_trace.footprint_len_px) + " × " +
                           std::to_string(2 * r.detect_trace.footprint_half_width + 1) + " px");
    }
    s += setting_param(c, "scan.z_speed_type");
    s += setting_param(c, "scan.z_speed");
    // A speed of zero or less is left out of the list.
    if (r.profile_speed_mm_s > 0)
        s += param("profile speed", fixed(r.profile_speed_mm_s, 1) + " mm/s");
    // Given its full name as label, since "hz" alone would not say what runs at that rate.
    s += setting_param(c, "radar.hz", "radar.hz");
    std::string poly;
    // poly_n and the list can disagree, so the smaller one limits the loop: poly_n 5 with 4 points
    // prints 4. Zero or a negative count prints "none"; the sign is tested first because the cast
    // would turn a negative into a huge number.
    const size_t pn = c.filter.poly_n > 0
                          ? std::min(static_cast<size_t>(c.filter.poly_n), c.filter.polygon.size())
                          : 0;
    for (size_t i = 0; i < pn; ++i)
        poly += (i ? " " : "") + std::string("(") + num_param(c.filter.polygon[i].first) + "," +
                num_param(c.filter.polygon[i].second) + ")";
    s += param("polygon (x, y mm)", pn ? poly : std::string("none"), true);
    return s + "</div></section>";
}

std::string files_html(const TaskRecord& r) {
    std::string s = "<section id=\"files\"><h2>Files</h2><ul class=\"files\">";
    for (const auto& f : r.files) {
        // The record and the report are listed without a size: the report's own size cannot be
        // known while its text is still being built.
        const bool self = f.name == TASK_RESULT_FILE || f.name == TASK_REPORT_FILE;
        s += "<li><a href=\"" + href(f.name) + "\">" + html_escape(f.name) + "</a>";
        if (!self) s += "<span class=\"sz\">" + bytes_text(f.bytes) + "</span>";
        s += "</li>";
    }
    // Names that could not be saved are listed without a link, since there is nothing to open.
    for (const auto& m : r.missing)
        s += "<li><span class=\"miss\">" + html_escape(m) + " — not saved</span></li>";
    return s + "</ul></section>";
}

std::string log_html(const TaskRecord& r, const std::string& log_text) {
    std::string s = "<section id=\"log\"><h2>Log</h2>";
    // Text that is there is shown whatever the setting says. The setting just chooses the
    // explanation when there is none, so an empty log file also reads as "No log.txt".
    if (!log_text.empty())
        s += "<pre>" + html_escape(log_text) + "</pre>";
    else if (!r.config.log.enable)
        s += "<p class=\"none\">log.txt is not written (log.enable is off).</p>";
    else
        s += "<p class=\"none\">No log.txt in this folder.</p>";
    return s + "</section>";
}

// Returns an empty string when the file was not saved or the size is unknown, and the callers rely
// on that to leave out a section without pictures. The title is escaped in svg_image, but caption
// and overlay go in as they are and must be ready markup.
std::string image_figure(const TaskRecord& r, const ImageInfo& im, bool rotated, double max_w,
                         double max_h, const std::string& title, const std::string& caption,
                         const std::string& overlay, const std::vector<EdgeMark>& marks = {}) {
    if (!has_file(r, im.file) || im.width <= 0 || im.height <= 0) return "";
    // The last argument keeps the short side at 110 px or more where the limits allow it, so that
    // a long, thin picture can still be read.
    const ImagePanel p = fit_image_panel(im, rotated, max_w, max_h, 110);
    return "<figure>" + svg_image(im, p, title, overlay, marks) + "<figcaption>" + caption +
           " · <a href=\"" + href(im.file) + "\">" + html_escape(im.file) + "</a> (" +
           std::to_string(im.width) + "×" + std::to_string(im.height) +
           " px)</figcaption></figure>";
}

// Where the quality flags apply on a top view (value coordinates x, z): every object other than
// the counted one outlined in red, and the travel edge that cut the object marked. Adds what the
// marks mean to `caption`.
std::string quality_overlay(const TaskRecord& r, const ImageInfo& im, std::string& caption,
                            std::vector<EdgeMark>& marks) {
    const TaskQuality& q = r.quality;
    // Without an assessment the caption and marks stay as they were.
    if (!q.assessed) return "";
    std::string s;
    int others = 0;
    if (q.objects.size() > 1)
        for (const QualityObject& o : q.objects) {
            // A picture with a single object gets no red outline even if that object is not the
            // counted one; from two on, each object that was not counted is outlined.
            if (o.counted) continue;
            ++others;
            // Written in value units, since svg_image puts the overlay through the panel's
            // transform. The size is at least 1 unit because SVG does not draw a rectangle of zero
            // width or height.
            s += "<rect class=\"other\" x=\"" + n2(o.x_min) + "\" y=\"" + n2(o.z_min) +
                 "\" width=\"" + n2(std::max(o.x_max - o.x_min, 1.0)) + "\" height=\"" +
                 n2(std::max(o.z_max - o.z_min, 1.0)) + "\"/>";
        }
    if (others)
        caption += std::string(" · red: ") + (others == 1 ? "a second object" : "other objects") +
                   " in the same collection";
    // The collection's travel edges; without them the image's own edges.
    const double z0 = im.rows.origin, z1 = im.rows.origin + im.height * im.rows.per_px;
    // Travel may run down the image with a negative per_px, so the start is the smaller of its two
    // ends and the finish the larger. Both marks can be set when an object was cut at both edges.
    if (q.cut_start)
        marks.push_back({q.travel_known ? q.travel_from : std::min(z0, z1),
                         "cut: the object was already in view when the collection began"});
    if (q.cut_end)
        marks.push_back({q.travel_known ? q.travel_to : std::max(z0, z1),
                         "cut: the object was still in view when the collection ended"});
    if (!marks.empty()) caption += " · red band: the travel edge that cut the object";
    return s;
}

// Builds the layer plot with its table, then the pictures. The picture section appears only if a
// figure was really made, so a missing image file leaves no empty heading.
std::string count_body(const TaskRecord& r) {
    const CountTrace& t = r.count_trace;
    std::string s = "<section id=\"layers\"><h2>Layers</h2><div class=\"row\">";
    s += svg_layer_plot(t, r.info.box.h);
    s += "<table><tr><th>Layer</th><th>Points</th><th>Height window</th><th>Top</th>"
         "<th>Area</th><th>Boxes</th></tr>";
    for (const CountLayerInfo& L : t.layers) {
        const bool counted = L.level == t.counted_level;
        // Areas are held in mm² and divided by 1e6 for the page: 1200000 shows as "1.200 m²". A
        // layer that was not measured gets a dash for area and boxes, to keep it apart from a
        // measured zero.
        s += std::string("<tr") + (counted ? " class=\"counted\"" : "") + "><td>" +
             std::to_string(L.level) + (counted ? " ◀" : "") + "</td><td>" + grouped(L.points) +
             "</td><td>" + fixed(L.height_lo, 0) + " – " + fixed(L.height_hi, 0) + " mm</td><td>" +
             fixed(L.max_height, 0) + " mm</td><td>" +
             (L.measured ? fixed(L.area / 1e6, 3) + " m²" : std::string("—")) + "</td><td>" +
             (L.measured ? fixed(L.boxes, 2) : std::string("—")) + "</td></tr>";
    }
    if (t.layers.empty()) s += "<tr><td colspan=\"6\" class=\"none\">No layer found</td></tr>";
    s += "</table></div></section>";

    std::string imgs;
    // Landscape footprints (short travel) get the whole width, one under the other.
    const bool wide = r.top_view.width * std::fabs(r.top_view.cols.per_px) >=
                      r.top_view.height * std::fabs(r.top_view.rows.per_px);
    // The limits follow the shape of the footprint in values, not in pixels: a wide one may use
    // 1000 × 420 px, any other 500 × 600 px, so that two of these can stand side by side.
    const double mw = wide ? SLICE_MAX_W : 500, mh = wide ? 420 : 600;
    if (r.top_view_written) {
        std::string overlay;
        if (!r.counted_outline.empty())
            overlay = "<path class=\"outline\" d=\"" + r.counted_outline + "\"/>";
        // A counted level of 0 stands for no counted layer, and the caption says so instead of
        // naming layer 0.
        std::string caption = t.counted_level > 0 ? "Orange: outline of the counted layer " +
                                                        std::to_string(t.counted_level)
                                                  : std::string("No layer was counted");
        std::vector<EdgeMark> marks;
        // Appended after the orange outline, so the red rectangles are drawn on top where they
        // overlap. The call also extends the caption and the marks, and must therefore come before
        // image_figure uses them.
        overlay += quality_overlay(r, r.top_view, caption, marks);
        imgs += image_figure(r, r.top_view, false, mw, mh, "Top view, whole cloud", caption,
                             overlay, marks);
    }
    if (r.layer_image_written)
        imgs += image_figure(r, t.layer_image, false, mw, mh,
                             "Counted layer " + std::to_string(t.counted_level),
                             "Footprint " + fixed(t.counted_area / 1e6, 3) + " m²", "");
    if (!imgs.empty())
        s += "<section id=\"topview\"><h2>Top view</h2><div class=\"row\">" + imgs +
             "</div></section>";
    return s;
}

std::string check_body(const TaskRecord& r) {
    const DetectTrace& t = r.detect_trace;
    std::string imgs;
    for (const SliceInfo* sl : {&t.start, &t.end}) {
        if (!sl->present) continue;
        // Both slices share this loop; comparing addresses tells which of the two it is.
        const bool start = sl == &t.start;
        // A slice taken at the collection's own edge did not see the object begin or end there.
        std::vector<EdgeMark> marks;
        std::string note;
        if (r.quality.assessed && (start ? r.quality.cut_start : r.quality.cut_end)) {
            double lo = 0, hi = 0;
            // The slices are drawn turned, which puts their columns on the vertical axis.
            // svg_image places marks along that axis, so the value has to come from the column
            // range: the low end for the start, the high end for the end.
            axis_range(sl->image.cols, sl->image.width, lo, hi);
            marks.push_back({start ? lo : hi, start ? "cut: the object was already in view when "
                                                      "the collection began"
                                                    : "cut: the object was still in view when "
                                                      "the collection ended"});
            note = " · red band: the travel edge that cut the object";
        }
        imgs += image_figure(r, sl->image, true, SLICE_MAX_W, 260,
                             std::string(start ? "Start slice" : "End slice") + " · fill " +
                                 fixed(sl->fill_pct, 2) + " %",
                             "Travel " + fixed(sl->z_from, 1) + " – " + fixed(sl->z_to, 1) + " " +
                                 t.z_unit + ", " + grouped(sl->points) + " points, white " +
                                 grouped(sl->white_px) + " px (white: covered)" + note,
                             "", marks);
    }
    if (t.has_combined)
        // The file holds start | end side by side; turned like the slices above, start is on top.
        imgs += image_figure(r, t.combined, true, SLICE_MAX_W, 360,
                             "Both slices (start above, end below)",
                             "Upper half: start, lower half: end; travel counted from each "
                             "image's edge",
                             "");
    std::string s;
    // An empty string here means that neither slice nor the combined picture was drawn, and the
    // page then gives a reason: a cloud without points, or points with none in the height band.
    if (!imgs.empty())
        s += "<section id=\"slices\"><h2>Slices</h2><div class=\"row\" "
             "style=\"flex-direction:column\">" +
             imgs + "</div></section>";
    else
        s += "<section id=\"slices\"><h2>Slices</h2><p class=\"none\">No slice image: " +
             std::string(t.points == 0 ? "the cloud is empty." : "no point in the height band.") +
             "</p></section>";
    return s;
}

// The count's big figure with how it splits into full layers and the top one.
std::string count_result_html(const TaskRecord& r) {
    const CountTrace& t = r.count_trace;
    const int per_layer = r.info.box.maxPerLayer;
    std::string result = "<div><div class=\"cap\">Count</div><div class=\"big\">" +
                         std::to_string(r.count) + "<small>boxes</small></div>";
    if (t.counted_level > 0) {
        // The layers below the counted one are taken as full. With 27 boxes, 8 per layer and
        // counted level 4, this gives 3 full layers (24) and 3 boxes on layer 4.
        const int full = t.counted_level - 1;
        const int top = r.count - full * per_layer;
        result += "<div class=\"sub\">" + std::to_string(full) + " full layer" +
                  (full == 1 ? "" : "s") + " × " + std::to_string(per_layer) + " + " +
                  std::to_string(top) + " on layer " + std::to_string(t.counted_level) + "</div>";
    } else {
        result += "<div class=\"sub\">No layer qualified for counting</div>";
    }
    return result + "</div>";
}

// The fill of both slices side by side; a slice without a fill shows a dash.
std::string check_result_html(const DetectResult& d) {
    std::string result = "<div class=\"pair\">";
    for (int k = 0; k < 2; ++k) {
        // A negative fill stands for a slice without a value. Such a slice gets the dash and no y
        // figures, while the other one can still show its own.
        const double fill = k == 0 ? d.start_fill_pct : d.end_fill_pct;
        const double ym = k == 0 ? d.start_y_max : d.end_y_max;
        const double yd = k == 0 ? d.start_y_med : d.end_y_med;
        result += "<div><div class=\"cap\">" + std::string(k == 0 ? "Start fill" : "End fill") +
                  "</div><div class=\"big\">" +
                  (d.valid && fill >= 0 ? fixed(fill, 2) + "<small>%</small>" : std::string("—")) +
                  "</div>";
        if (d.valid && fill >= 0)
            result += "<div class=\"sub\">y below the lidar: max " + fixed(ym, 1) + " · median " +
                      fixed(yd, 1) + " mm</div>";
        result += "</div>";
    }
    result += "</div>";
    if (!d.valid) result += "<div class=\"sub\">No valid result</div>";
    return result;
}

std::string hero_facts_html(const TaskInfo& in, bool count) {
    std::string facts = "<div class=\"facts\">";
    if (in.has_times) {
        facts += fact("scan", fixed(in.scan_duration_s, 1) + " s");
        // Takes 12 characters from position 11 of the ISO time, past the date and its separator,
        // which leaves the time of day with milliseconds.
        facts += fact("started", html_escape(iso_local_time(in.started_unix_ms).substr(11, 12)));
    }
    // A negative duration marks one that was not measured; 0 is a real value and is shown.
    if (in.analysis_ms >= 0) facts += fact("stop → reply", fixed(in.analysis_ms, 1) + " ms");
    facts += fact("points", grouped(in.points_collected));
    // Shown for a count when the number differs from the points collected; an equal figure would
    // tell the reader nothing more.
    if (count && in.points_kept != in.points_collected)
        facts += fact("kept", grouped(in.points_kept));
    if (in.points_added) facts += fact("interpolated", grouped(in.points_added));
    if (!in.input_pcd.empty()) facts += fact("input", html_escape(in.input_pcd));
    return facts + "</div>";
}

// Warnings under the hero: evidence that is missing, then a lost connection or lost data.
std::string hero_flags_html(const TaskRecord& r) {
    const TaskInfo& in = r.info;
    std::string s;
    if (!r.missing.empty()) {
        std::string names;
        for (const auto& m : r.missing) names += (names.empty() ? "" : ", ") + m;
        s += "<div class=\"flag bad\">Evidence not saved: " + html_escape(names) + "</div>";
    }
    // A lost connection takes precedence over the loss counters, so one flag at most speaks about
    // the lidar. The flag for evidence not saved is independent and may stand above it.
    if (task_lidar_reconnected(in)) {
        // The number is held in two places and either may be 0, so the larger is used; adding them
        // could count one reconnect twice. If both are 0 the sentence leaves the number out.
        const uint64_t n = std::max<uint64_t>(in.lidar_reconnects, in.losses.reconnects);
        s += "<div class=\"flag\">The lidar connection was lost" +
             (n > 0 ? " and reopened during this scan (" + std::to_string(n) +
                          (n == 1 ? " time" : " times") + ")"
                    : std::string(" during this scan")) +
             ": the cloud may have a gap.</div>";
    } else if (in.has_losses && in.losses.any()) {
        const SessionLosses& l = in.losses;
        s += "<div class=\"flag\">Lidar data was lost during this scan: " +
             std::to_string(l.scans_dropped) + " scans dropped, " +
             std::to_string(l.packets_discarded) + " packets discarded, " +
             std::to_string(l.stalls) + " stalls, " + std::to_string(l.scans_missing) +
             " scans missing, " + std::to_string(l.scans_duplicated) + " scans repeated.</div>";
    }
    return s;
}

// The result's quality in words: its level and every reason, under the headline.
std::string quality_html(const TaskRecord& r) {
    const TaskQuality& q = r.quality;
    if (!q.assessed) return "";
    const bool count = r.info.function == "count";
    std::string head;
    // A level that is neither OK nor INVALID is worded as uncertain, so an unexpected level does
    // not read as a good result.
    if (q.level == QUALITY_OK)
        head = "Quality: OK. Nothing was found that makes this " +
               std::string(count ? "count" : "check") + " doubtful.";
    else if (q.level == QUALITY_INVALID)
        head = count ? "Quality: INVALID. This is not the count of one whole stack; do not use it."
                     : "Quality: INVALID. This is not the fill of one whole object; do not use it.";
    else
        head = "Quality: UNCERTAIN. The " + std::string(count ? "count" : "fill") +
               " may be wrong; check it before use.";
    std::string s = "<div class=\"quality q-" + html_escape(q.level) +
                    "\" id=\"quality\"><div class=\"lv\">" + html_escape(head) + "</div>";
    if (!q.flags.empty()) {
        s += "<ul>";
        // The code goes into an attribute for scripts and tests to find, while the reader sees the
        // message.
        for (const QualityFlag& f : q.flags)
            s +=
                "<li data-code=\"" + html_escape(f.code) + "\">" + html_escape(f.message) + "</li>";
        s += "</ul>";
    }
    // Checks that lacked their facts are named, so that a level of OK is not read as covering
    // them.
    if (!q.not_assessed.empty()) {
        std::string na;
        for (const auto& c : q.not_assessed) na += (na.empty() ? "" : ", ") + c;
        s += "<div class=\"na\">Not judged for lack of facts: " + html_escape(na) + "</div>";
    }
    return s + "</div>";
}

std::string hero_html(const TaskRecord& r) {
    const TaskInfo& in = r.info;
    const bool count = in.function == "count";
    // Used for the look of the panel just when no quality was assessed; a count of 0 or an invalid
    // check then gets the warning border.
    const bool good = count ? r.count > 0 : r.detect.valid;
    const std::string result = count ? count_result_html(r) : check_result_html(r.detect);
    // An assessed quality decides the colour alone, so a positive count with quality "invalid"
    // still has the red border. The class must match the q- rules in css().
    const std::string look = r.quality.assessed ? " q-" + html_escape(r.quality.level)
                             : good             ? std::string()
                                                : std::string(" nores");
    // The quality box and the flags follow the closed hero panel as blocks of their own, so long
    // reasons do not squeeze the big figure.
    return "<div class=\"hero" + look + "\"><div class=\"who\"><div class=\"fn\">" +
           html_escape(in.function) + " · " + html_escape(in.source) + "</div><div class=\"id\">" +
           (in.task_id.empty() ? std::string("<span class=\"none\">(no task id)</span>")
                               : html_escape(in.task_id)) +
           "</div>" + hero_facts_html(in, count) + "</div>" + result + "</div>" + quality_html(r) +
           hero_flags_html(r);
}

}  // namespace

// Fits both element text and quoted attributes, as both quote characters are replaced. Apply it
// once per text: a second pass would turn "&lt;" into "&amp;lt;".
std::string html_escape(const std::string& s) {
    const std::string u = utf8_sanitize(s);
    std::string out;
    out.reserve(u.size());
    // Going byte by byte cannot damage a longer character, because the bytes of a multi-byte UTF-8
    // sequence are all above 127 and match no case here. A carriage return falls under the control
    // bytes and is replaced.
    for (char c : u) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // Control bytes other than tab and line feed are not allowed in HTML text.
                if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
                    out += "\xEF\xBF\xBD";
                else
                    out += c;
        }
    }
    return out;
}

double nice_step(double span, int target) {
    // A span that is zero, negative or NaN, or a target below 1, gives 1, so callers can divide by
    // the step or loop with it.
    if (!(span > 0) || target < 1) return 1.0;
    // Finds the smallest of 1, 2, 5 and 10 times a power of ten that is not below the wanted step.
    // Span 430 with target 4 wants 107.5: the power is 100, 1 × 100 is too small, so 200 is
    // returned. The factor 0.999 keeps a step that is short by rounding alone from jumping to the
    // next size.
    const double raw = span / target;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw * 0.999) return m * p;
    return 10 * p;
}

double scale_bar_length(double max_len) {
    // A length of 0 tells the caller that there is no room for a bar.
    if (!(max_len > 0)) return 0.0;
    const double p = std::pow(10.0, std::floor(std::log10(max_len)));
    // The reverse of nice_step: it takes the largest round length that still fits, so the factors
    // run downward. For 130 the power is 100; 500 and 200 are too long, and 100 is returned. For
    // 0.6 it is 0.5.
    for (double m : {5.0, 2.0, 1.0})
        if (m * p <= max_len * 1.000001) return m * p;
    return p;
}

ImagePanel fit_image_panel(const ImageInfo& im, bool rotated, double max_w, double max_h,
                           double min_short) {
    ImagePanel p;
    p.rotated = rotated;
    // Turning the picture exchanges the axes: rows then run across the page and columns down it.
    // The pixel counts passed below have to change places with them.
    const ImageAxis& ha = rotated ? im.rows : im.cols;
    const ImageAxis& va = rotated ? im.cols : im.rows;
    axis_range(ha, rotated ? im.height : im.width, p.h0, p.h1);
    axis_range(va, rotated ? im.width : im.height, p.v0, p.v1);
    // The lower bound avoids dividing by zero for an axis whose scale is 0.
    const double hs = std::max(p.h1 - p.h0, 1e-9), vs = std::max(p.v1 - p.v0, 1e-9);
    // One scale for both axes, the largest at which the picture fits both limits, so shapes keep
    // their proportions.
    double s = std::min(max_w / hs, max_h / vs);
    s = std::min(s, 4.0);  // tiny images are not blown up beyond recognition
    p.sh = p.sv = s;
    // A side that would be too thin is stretched on its own axis. Values of 2000 × 50 in 1000 ×
    // 260 px get scale 0.5, which leaves 25 px of height; the vertical scale then becomes 110 / 50
    // = 2.2. The two scales now differ, which makes svg_image add a second scale bar.
    if (vs * p.sv < min_short) p.sv = std::min(min_short, max_h) / vs;
    if (hs * p.sh < min_short) p.sh = std::min(min_short, max_w) / hs;
    p.h_label = axis_label(ha);
    p.v_label = axis_label(va);
    return p;
}

// Maps a value pair to panel pixels as ((h - h0) × sh, (v - v0) × sv). An overlay must therefore
// give the value of the horizontal axis first, whichever way the image itself is turned.
std::string panel_value_transform(const ImagePanel& p) {
    return "matrix(" + std::to_string(p.sh) + " 0 0 " + std::to_string(p.sv) + " " +
           std::to_string(-p.h0 * p.sh) + " " + std::to_string(-p.v0 * p.sv) + ")";
}

std::string svg_image(const ImageInfo& im, const ImagePanel& p, const std::string& title,
                      const std::string& overlay, const std::vector<EdgeMark>& marks) {
    const double pw = (p.h1 - p.h0) * p.sh, ph = (p.v1 - p.v0) * p.sv;
    const std::string hu = p.rotated ? im.rows.unit : im.cols.unit;
    const std::string vu = p.rotated ? im.cols.unit : im.rows.unit;
    // At most a quarter of the panel's width, so that the bar and its label fit into the top
    // margin.
    const double hlen = scale_bar_length((p.h1 - p.h0) / 4);
    const std::string hlabel = tick_text(hlen, hlen) + " " + hu;
    // A second bar when the two axes are drawn at different scales (or in different units).
    const bool vbar = std::fabs(p.sv / p.sh - 1) > 0.01 || hu != vu;
    // A length of 0 goes with no second bar and is not drawn.
    const double vlen = vbar ? scale_bar_length((p.v1 - p.v0) * 0.6) : 0;
    // The bar starts 14 px right of the panel and its label 12 px further on; 34 allows for both
    // and leaves 8 px after the label's estimated width.
    const double mr =
        vbar ? std::max(MR, 34 + scale_label_width(tick_text(vlen, vlen) + " " + vu)) : MR;
    // The horizontal bar stands in the top margin at the right; over a narrow panel it gets a
    // row of its own below the title.
    size_t title_chars = 0;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes: the "·" in a slice title
    // takes two bytes but counts once.
    for (unsigned char c : title) title_chars += (c & 0xC0) != 0x80;
    const double bar_left = pw - hlen * p.sh - 6 - scale_label_width(hlabel);
    // Title and bar are compared in the same coordinates, both measured from the panel's left
    // edge, at about 9 px per title character. A title of 21 characters needs 201 px; if the bar's
    // label begins before that, the top margin grows by 22 px.
    const double mt = 9.0 * title_chars + 12 > bar_left ? MT + 22 : MT;
    const double W = pw + ML + mr, H = ph + mt + MB;
    // Holds the six numbers of an SVG matrix that takes image pixels to panel pixels. Upright, a
    // column moves the point across and a row moves it down. Turned, the first and fourth numbers
    // are 0, so a column moves it down and a row across, which is a transposition and not a
    // quarter turn. A negative per_px mirrors the picture by itself.
    std::string m;
    if (!p.rotated)
        m = std::to_string(im.cols.per_px * p.sh) + " 0 0 " +
            std::to_string(im.rows.per_px * p.sv) + " " +
            std::to_string((im.cols.origin - p.h0) * p.sh) + " " +
            std::to_string((im.rows.origin - p.v0) * p.sv);
    else
        m = "0 " + std::to_string(im.cols.per_px * p.sv) + " " +
            std::to_string(im.rows.per_px * p.sh) + " 0 " +
            std::to_string((im.rows.origin - p.h0) * p.sh) + " " +
            std::to_string((im.cols.origin - p.v0) * p.sv);
    // Unique within a page: each role appears once.
    const std::string clip = "clip-" + html_escape(im.role.empty() ? im.file : im.role);
    std::string s = "<svg width=\"" + n2(W) + "\" height=\"" + n2(H) + "\" viewBox=\"0 0 " + n2(W) +
                    " " + n2(H) + "\" role=\"img\">";
    s += "<text class=\"pt\" x=\"" + n2(ML) + "\" y=\"20\">" + html_escape(title) + "</text>";
    s += "<g transform=\"translate(" + n2(ML) + "," + n2(mt) + ")\">";
    // A dark mat around the image, so that an all-white image still shows its edges on the page.
    s += "<rect class=\"mat\" x=\"-4\" y=\"-4\" width=\"" + n2(pw + 8) + "\" height=\"" +
         n2(ph + 8) + "\"/>";
    s += "<clipPath id=\"" + clip + "\"><rect width=\"" + n2(pw) + "\" height=\"" + n2(ph) +
         "\"/></clipPath>";
    // Picture and overlay share one clipped group, so an outline that reaches beyond the panel is
    // cut at its edge instead of running into the labels.
    s += "<g clip-path=\"url(#" + clip + ")\"><rect width=\"" + n2(pw) + "\" height=\"" + n2(ph) +
         "\" fill=\"#000\"/>";
    // Drawn at its own pixel size and scaled by the matrix alone, so that one image pixel is one
    // unit there. Pixelated rendering keeps single cells sharp when enlarged.
    s += "<image href=\"" + href(im.file) + "\" width=\"" + std::to_string(im.width) +
         "\" height=\"" + std::to_string(im.height) +
         "\" preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\" transform=\"matrix(" +
         m + ")\"/>";
    if (!overlay.empty())
        s += "<g transform=\"" + panel_value_transform(p) + "\">" + overlay + "</g>";
    s += "</g><rect class=\"frame\" width=\"" + n2(pw) + "\" height=\"" + n2(ph) + "\"/>";
    for (const EdgeMark& mk : marks) {
        constexpr double BAND = 20;
        // Marks are positions on the vertical axis. A value outside the picture is moved to the
        // nearest edge, so its band still shows.
        const double y = std::clamp((mk.value - p.v0) * p.sv, 0.0, ph);
        // The band extends inward from the edge it marks: on a panel 260 px high, a mark at 0
        // covers 0 to 20 and one at 260 covers 240 to 260. The upper limit is kept at 0 or more
        // because clamp needs its bounds in order, even on a panel lower than the band.
        const double top = std::clamp(y < ph / 2 ? y : y - BAND, 0.0, std::max(0.0, ph - BAND));
        s += "<g class=\"edge\"><rect class=\"edgeband\" x=\"0\" y=\"" + n2(top) + "\" width=\"" +
             n2(pw) + "\" height=\"" + n2(std::min(BAND, ph)) + "\"/><text class=\"edget\" x=\"" +
             n2(pw / 2) + "\" y=\"" + n2(top + 14.5) + "\" text-anchor=\"middle\">" +
             html_escape(mk.label) + "</text></g>";
    }
    s += axis_ticks(true, p.h0, p.h1, p.sh, pw, ph);
    s += axis_ticks(false, p.v0, p.v1, p.sv, pw, ph);
    s += "<text class=\"at\" x=\"" + n2(pw / 2) + "\" y=\"" + n2(ph + 44) +
         "\" text-anchor=\"middle\">" + html_escape(p.h_label) + "</text>";
    // A short panel has room only for the quantity and its unit.
    std::string v_label = p.v_label;
    // Keeps the text before the first space and from the last space on: "z along travel (mm)"
    // becomes "z (mm)". The label is turned upright, so its length has to fit the panel's height.
    if (ph < 170 && v_label.find(' ') != std::string::npos)
        v_label = v_label.substr(0, v_label.find(' ')) + v_label.substr(v_label.rfind(' '));
    s += "<text class=\"at\" transform=\"translate(" + n2(-54) + "," + n2(ph / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + html_escape(v_label) + "</text>";
    // A negative y lies above the panel, in the margin that was sized for the bar earlier.
    s += scale_bar(true, hlen, p.sh, hu, pw, -14);
    if (vbar) s += scale_bar(false, vlen, p.sv, vu, pw + 14, std::max(0.0, (ph - vlen * p.sv) / 2));
    s += "</g></svg>";
    return s;
}

std::string grid_outline_path(const std::vector<uint8_t>& cells, int w, int h,
                              const ImageInfo& geo) {
    // Refuses a grid with no area or with fewer cells than w × h, since the loops below index up
    // to that size. The multiplication is done in size_t so that large sides do not overflow an
    // int.
    if (w <= 0 || h <= 0 || cells.size() < static_cast<size_t>(w) * static_cast<size_t>(h))
        return "";
    constexpr int MAX_BLOCKS = 320;
    // Groups cells into square blocks so that the longer side has at most 320 of them, which
    // limits the length of the path. For 1000 × 400 cells k is 4, giving 250 × 100 blocks; up to
    // 320 cells k is 1 and the outline is exact.
    const int k = std::max(1, (std::max(w, h) + MAX_BLOCKS - 1) / MAX_BLOCKS);
    const int bw = (w + k - 1) / k, bh = (h + k - 1) / k;
    std::vector<uint32_t> on(static_cast<size_t>(bw) * bh, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (cells[static_cast<size_t>(y) * w + x])
                ++on[static_cast<size_t>(y / k) * bw + x / k];
    std::vector<uint8_t> occ(on.size());
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            // Blocks in the last column or row may be cut off by the grid: 10 cells with k 4 make
            // blocks of 4, 4 and 2. Their real size is used, so a filled border block is not
            // judged by cells that do not exist.
            const int cw = std::min(k, w - bx * k), ch = std::min(k, h - by * k);
            // A block is occupied when at least half of its cells are: 8 of 16 are enough, 7 are
            // not. Doubling the count avoids the rounding of a halved odd size.
            occ[static_cast<size_t>(by) * bw + bx] =
                2 * on[static_cast<size_t>(by) * bw + bx] >= static_cast<uint32_t>(cw * ch);
        }
    // Positions outside the grid count as empty, which closes the outline where the shape touches
    // the border.
    auto at = [&](int bx, int by) {
        return bx >= 0 && by >= 0 && bx < bw && by < bh && occ[static_cast<size_t>(by) * bw + bx];
    };
    // Block edges in cells, then in values.
    auto vx = [&](int cx) { return geo.cols.origin + std::min(cx, w) * geo.cols.per_px; };
    // Limited to the grid size, because the last block may reach past it: block edge 12 in a grid
    // of 10 cells is drawn at 10.
    auto vz = [&](int cy) { return geo.rows.origin + std::min(cy, h) * geo.rows.per_px; };
    std::string d;
    // Horizontal edges between block rows by-1 and by, merged into runs.
    for (int by = 0; by <= bh; ++by) {
        // Start block of the open run, or -1 when there is none. It begins anew for each line, so
        // runs do not continue from one row to the next.
        int run = -1;
        for (int bx = 0; bx <= bw; ++bx) {
            // An edge lies where the blocks on both sides differ. The loop goes one step beyond
            // the last block, where edge is false, so that a run reaching the border is still
            // written.
            const bool edge = bx < bw && at(bx, by - 1) != at(bx, by);
            if (edge && run < 0) run = bx;
            if (!edge && run >= 0) {
                d += "M" + n2(vx(run * k)) + " " + n2(vz(by * k)) + "H" + n2(vx(bx * k));
                run = -1;
            }
        }
    }
    // The same for vertical edges between block columns bx-1 and bx. The path thus consists of
    // separate segments in no order around the shape; it can be stroked, but not filled.
    for (int bx = 0; bx <= bw; ++bx) {
        int run = -1;
        for (int by = 0; by <= bh; ++by) {
            const bool edge = by < bh && at(bx - 1, by) != at(bx, by);
            if (edge && run < 0) run = by;
            if (!edge && run >= 0) {
                d += "M" + n2(vx(bx * k)) + " " + n2(vz(run * k)) + "V" + n2(vz(by * k));
                run = -1;
            }
        }
    }
    return d;
}

std::string svg_layer_plot(const CountTrace& t, double box_h) {
    constexpr double PW = 320, PH = 360, L = 70, R = 165, T = 16, B = 52;
    // The scale has to hold whatever is drawn: the end of the histogram, the highest layer window
    // and at least one box height.
    double top = t.hist_from + t.hist.size() * t.hist_bin;
    for (const CountLayerInfo& l : t.layers) top = std::max(top, l.height_hi);
    top = std::max(top, box_h);
    // A count of nothing with a box of no height still gets a scale.
    if (!(top > 0)) top = 1000;
    // Starts at 1 so that an empty histogram does not lead to a division by zero.
    uint32_t peak = 1;
    for (uint32_t v : t.hist) peak = std::max(peak, v);
    const double sy = PH / top, sx = PW / peak;
    // SVG counts y downward, so height 0 lies at the bottom of the plot (PH) and the top height at
    // 0.
    auto Y = [&](double height) { return PH - height * sy; };

    std::string s = "<svg width=\"" + n2(PW + L + R) + "\" height=\"" + n2(PH + T + B) +
                    "\" viewBox=\"0 0 " + n2(PW + L + R) + " " + n2(PH + T + B) +
                    "\" role=\"img\" class=\"layerplot\">";
    s += "<g transform=\"translate(" + n2(L) + "," + n2(T) + ")\">";
    // Layer windows, the counted one in the highlight colour.
    for (const CountLayerInfo& l : t.layers) {
        const bool counted = l.level == t.counted_level;
        // A window that begins below the floor is cut there, so one from -20 to 80 is drawn from 0
        // to 80 and stays inside the frame.
        const double y0 = Y(l.height_hi), y1 = Y(std::max(0.0, l.height_lo));
        s += "<rect class=\"win" + std::string(counted ? " counted" : "") + "\" x=\"0\" y=\"" +
             n2(y0) + "\" width=\"" + n2(PW) + "\" height=\"" + n2(y1 - y0) + "\" fill=\"" +
             (counted ? "#ffe3cc" : "#e8ecf0") + "\"" +
             (counted ? " stroke=\"#ff6a00\" stroke-width=\"2\"" : "") + "/>";
        s += "<text class=\"" + std::string(counted ? "pt" : "tl") + "\" x=\"" + n2(PW + 8) +
             "\" y=\"" + n2((y0 + y1) / 2 + 5) + "\">layer " + std::to_string(l.level) +
             (counted ? " ◀ counted" : "") + "</text>";
    }
    // Level heights.
    for (int lv = 1; box_h > 0 && lv * box_h <= top; ++lv)
        s += "<line x1=\"0\" x2=\"" + n2(PW) + "\" y1=\"" + n2(Y(lv * box_h)) + "\" y2=\"" +
             n2(Y(lv * box_h)) + "\" stroke=\"#7d8794\" stroke-dasharray=\"4 4\"/>";
    // The histogram, one bar per non-empty bin.
    std::string d;
    for (size_t i = 0; i < t.hist.size(); ++i) {
        if (!t.hist[i]) continue;
        // Bin i covers the heights from hist_from + i × hist_bin to one bin further; its upper
        // edge is the smaller y, where the bar begins.
        const double y = Y(t.hist_from + (i + 1) * t.hist_bin);
        // At least 3 px thick, centred on the bin, so that a narrow bin still reads as a bar.
        const double hgt = t.hist_bin * sy, thick = std::max(3.0, hgt);
        // The width is at least 1 px, so a bin holding a few points beside a very large peak can
        // still be seen. All bars go into one path, which is shorter than an element for each.
        d += "M0 " + n2(y - (thick - hgt) / 2) + "h" + n2(std::max(1.0, t.hist[i] * sx)) + "v" +
             n2(thick) + "H0z";
    }
    s += "<path class=\"bars\" d=\"" + d + "\" fill=\"#1f5fa8\"/>";
    // A peak height is drawn for the one algorithm that finds layers by their peaks; under another
    // algorithm the field is not used here.
    for (const CountLayerInfo& l : t.layers)
        if (t.algorithm == "KdePeak")
            s += "<line x1=\"0\" x2=\"" + n2(PW) + "\" y1=\"" + n2(Y(l.peak_height)) + "\" y2=\"" +
                 n2(Y(l.peak_height)) + "\" stroke=\"#137333\" stroke-width=\"1.5\"/>";
    s += "<rect class=\"frame\" width=\"" + n2(PW) + "\" height=\"" + n2(PH) + "\"/>";
    s += axis_ticks(true, 0, peak, sx, PW, PH);
    // Height ticks run upward: label each at its height.
    const double step = nice_step(top, 6);
    // axis_ticks counts downward from the top, so the height ticks are written here, with Y
    // turning each value around. The small allowance keeps the tick at the very top.
    for (double v = 0; v <= top + 1e-9; v += step)
        s += "<line class=\"tk\" x1=\"-6\" x2=\"0\" y1=\"" + n2(Y(v)) + "\" y2=\"" + n2(Y(v)) +
             "\"/><text class=\"tl\" x=\"-10\" y=\"" + n2(Y(v) + 5) + "\" text-anchor=\"end\">" +
             tick_text(v, step) + "</text>";
    s += "<text class=\"at\" x=\"" + n2(PW / 2) + "\" y=\"" + n2(PH + 44) +
         "\" text-anchor=\"middle\">points per " + n2(t.hist_bin) + " mm of height</text>";
    s += "<text class=\"at\" transform=\"translate(-54," + n2(PH / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">height above floor (mm)</text>";
    return s + "</g></svg>";
}

std::string read_task_log(const std::string& dir) {
    std::ifstream f(platform::u8path(dir + "/log.txt"), std::ios::binary);
    if (!f) return "";
    // Asks for one byte beyond the limit, which tells a log that just fills it from a longer one
    // without asking for the file's size. A short file is then trimmed to what was read.
    std::string s(REPORT_MAX_LOG_BYTES + 1, '\0');
    f.read(&s[0], static_cast<std::streamsize>(s.size()));
    s.resize(static_cast<size_t>(f.gcount()));
    if (s.size() > REPORT_MAX_LOG_BYTES) {
        // The beginning of the log is kept and the end is cut. The added line makes the result a
        // little longer than the limit.
        s.resize(REPORT_MAX_LOG_BYTES);
        s += "\n… (cut; the whole text is in log.txt)\n";
    }
    return s;
}

// Puts the page together from the record and the log text and writes no file itself. The blocks
// after the hero depend on the function: "count" gets layers and top view, everything else the
// slices.
std::string task_report_html(const TaskRecord& r, const std::string& log_text) {
    const TaskInfo& in = r.info;
    std::string title = in.function + " " + (in.task_id.empty() ? "(no task id)" : in.task_id);
    std::string s =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
        "<title>" +
        html_escape(title) + "</title><style>" + css() + "</style></head><body>";
    // The first 19 characters of the ISO time are date and time to the second; the character at
    // position 10 separates them and is replaced by a space. A record without times comes from a
    // cloud analysed offline, and the header says so.
    s += "<header><span class=\"app\">nerio2_measure · task report</span><span class=\"when\">" +
         (in.has_times
              ? html_escape(iso_local_time(in.started_unix_ms).substr(0, 19)).replace(10, 1, " ")
              : std::string("offline analysis")) +
         "</span></header><main>";
    s += hero_html(r);
    s += in.function == "count" ? count_body(r) : check_body(r);
    s += parameters_html(r);
    s += files_html(r);
    s += log_html(r, log_text);
    // This is the time of writing and not of the scan, so rebuilding the report from the same
    // record changes this line.
    std::string written = iso_local_time(unix_now_ms()).substr(0, 19);
    if (written.size() > 10) written[10] = ' ';
    s += "<footer>result.json in this folder holds every value of this page. Written " +
         html_escape(written) + ".</footer>";
    s += "</main></body></html>\n";
    return s;
}
