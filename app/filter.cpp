/*
 * Decides which points are kept by their x and y: those close to the origin on both axes are
 * dropped, and the others must lie inside the configured polygon.
 */
#include "filter.h"

#include <cmath>
#include <cstddef>

#include "config.h"

bool is_origin_point(double x_mm, double y_mm) {
    return std::fabs(x_mm) < ORIGIN_TOL_MM && std::fabs(y_mm) < ORIGIN_TOL_MM;
}

bool point_in_polygon(double px, double py, const std::vector<std::pair<double, double>>& poly,
                      int n) {
    // Never read past the list, whatever count the caller passes.
    if (n > static_cast<int>(poly.size())) n = static_cast<int>(poly.size());
    // Without corners nothing is inside, so an empty polygon rejects every point.
    if (n < 1) return false;
    bool inside = false;
    // Starting j at the last corner closes the polygon. Each edge crossed to the right of the
    // point flips the answer: from (5, 5) in a square from 0 to 10 only the edge at x = 10 counts,
    // so the point is inside.
    for (int i = 0, j = n - 1; i < n; j = i++) {
        const double xi = poly[static_cast<size_t>(i)].first;
        const double yi = poly[static_cast<size_t>(i)].second;
        const double xj = poly[static_cast<size_t>(j)].first;
        const double yj = poly[static_cast<size_t>(j)].second;
        // yi != yj whenever the first test holds, so the division is safe.
        if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi) {
            inside = !inside;
        }
    }
    return inside;
}

bool xy_filter_allowed(double x_mm, double y_mm, const AppConfig& c) {
    if (is_origin_point(x_mm, y_mm)) return false;
    return point_in_polygon(x_mm, y_mm, c.filter.polygon, c.filter.poly_n);
}

bool xy_filter_allowed(double x_mm, double y_mm) {
    return xy_filter_allowed(x_mm, y_mm, *config_snapshot());
}
