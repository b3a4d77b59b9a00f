// Region of interest in the scan plane: the origin test and the even-odd polygon test.
#pragma once

#include <utility>
#include <vector>

struct AppConfig;

// True when the point is not at the origin and lies inside the configured polygon.
bool xy_filter_allowed(double x_mm, double y_mm);
bool xy_filter_allowed(double x_mm, double y_mm, const AppConfig& c);

// Even-odd test against the first `n` vertices of `poly` (ray towards positive x). A point on a
// left or bottom edge counts as inside, on a right or top edge as outside.
bool point_in_polygon(double px, double py, const std::vector<std::pair<double, double>>& poly,
                      int n);

// Both coordinates within ORIGIN_TOL_MM of zero: a point the lidar did not measure.
bool is_origin_point(double x_mm, double y_mm);
