/// @file
/// Angle unit helpers used by the driver's filters.
#pragma once

// π is written out in full rather than taken from M_PI, which standard C++ does not define; the
// filters' viewing angles are fixed to this value.
namespace angles {

/// Radians to degrees.
inline double to_degrees(double radians) {
    return 180.0 * radians / 3.141592653589793;
}

/// Degrees to radians.
inline double from_degrees(double degrees) {
    return degrees * 3.141592653589793 / 180.0;
}

}  // namespace angles
