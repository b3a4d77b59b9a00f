/// @file
/// Angle unit helpers used by the driver's filters.
#pragma once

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
