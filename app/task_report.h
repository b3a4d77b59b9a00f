// report.html: one self-contained page per task directory for the people at the conveyor. No
// script, no outside style; images are the task's own JPEGs by relative name, every annotation
// (axes, scale bars, the counted layer's outline) is drawn over them as inline SVG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "task_result.h"

// Most bytes of log.txt the report shows; the rest is cut with a note.
inline constexpr size_t REPORT_MAX_LOG_BYTES = 256 * 1024;

// Text for HTML content and attribute values: valid UTF-8, & < > " ' as entities.
std::string html_escape(const std::string& s);

// A round step (1, 2 or 5 times a power of ten) that divides `span` into about `target` parts.
double nice_step(double span, int target);
// The longest round length (1, 2 or 5 times a power of ten) that fits into `max_len`.
double scale_bar_length(double max_len);

// How an image is laid out on the page: the value ranges of the horizontal and vertical display
// axes and their pixels per unit. With `rotated` the image's rows run left to right.
struct ImagePanel {
    bool rotated = false;
    double h0 = 0, h1 = 0;  // horizontal value range (left to right)
    double v0 = 0, v1 = 0;  // vertical value range (top to bottom)
    double sh = 1, sv = 1;  // display pixels per unit
    std::string h_label, v_label;
};
// Fits the image into max_w x max_h display pixels; a travel axis far shorter than the x axis is
// stretched so that it is at least `min_short` pixels, keeping the scales otherwise equal.
ImagePanel fit_image_panel(const ImageInfo& im, bool rotated, double max_w, double max_h,
                           double min_short);
// A labelled band across the picture at a value of its vertical axis (a travel edge that cut
// the object): drawn on top, inside the picture, on the side of the edge that faces its middle.
struct EdgeMark {
    double value = 0;
    std::string label;
};
// The SVG of an image with its axes, tick labels, scale bar(s), `overlay` (SVG drawn in value
// coordinates: x to the right, travel down, already mapped by the caller's transform) and
// `marks`.
std::string svg_image(const ImageInfo& im, const ImagePanel& p, const std::string& title,
                      const std::string& overlay, const std::vector<EdgeMark>& marks = {});
// The SVG transform that maps value coordinates (horizontal, vertical quantity) onto the panel.
std::string panel_value_transform(const ImagePanel& p);

// Outline of the occupied cells of a w x h grid as an SVG path in value coordinates of `geo`
// (x, z); cells are grouped into blocks so that the path stays small for large grids.
std::string grid_outline_path(const std::vector<uint8_t>& cells, int w, int h,
                              const ImageInfo& geo);

// The height histogram of a count with the layer windows, the level heights and the counted
// level marked, as inline SVG (height upward).
std::string svg_layer_plot(const CountTrace& t, double box_h);

// log.txt of the directory, cut to REPORT_MAX_LOG_BYTES; "" when there is none.
std::string read_task_log(const std::string& dir);

// The whole page.
std::string task_report_html(const TaskRecord& r, const std::string& log_text);
