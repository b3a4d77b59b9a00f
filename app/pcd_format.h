// Text PCD files, writer and reader side by side: the clouds the service saves (lidar_data.pcd,
// count_data.pcd), read back by nerio2_analyze and the tests, and any other PCD with x, y and z
// fields in ASCII data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "common.h"

// ---- Writing ----

// The text save_pcd_ascii writes: the PCD v0.7 header (FIELDS x y z, TYPE F, HEIGHT 1) and one
// line per point, each value fixed with one decimal. Columns of unequal length give the points
// all three hold.
std::string pcd_ascii_text(const std::vector<double>& xs, const std::vector<double>& ys,
                           const std::vector<double>& zs);
// Writes that text to `filename` (UTF-8); false when the file could not be opened or written
// whole (a partly written file is left for the caller to remove).
bool write_pcd_file(const std::string& filename, const std::vector<double>& xs,
                    const std::vector<double>& ys, const std::vector<double>& zs);

// ---- Reading ----

// A header line or a data line longer than this is rejected; it also bounds the reader's buffer.
inline constexpr size_t PCD_MAX_LINE = 65536;
// Most fields a header may declare.
inline constexpr size_t PCD_MAX_FIELDS = 256;

struct PcdHeader {
    std::string version;              // empty when the file has no VERSION line
    std::vector<std::string> fields;  // in file order
    std::vector<int> sizes;           // bytes per value; 4 for every field without SIZE
    std::vector<char> types;          // 'F', 'I' or 'U'; 'F' for every field without TYPE
    std::vector<int> counts;          // values per field; 1 for every field without COUNT
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t points = 0;
    std::string data;  // "ascii"
};

struct PcdCloud {
    PcdHeader header;
    // x, y and z of every data line in file order, y as stored in the file.
    std::vector<CountPoint> points;
    // Data lines whose x, y or z is not finite (organised clouds mark missing points with nan);
    // they are left out of `points`.
    size_t skipped_invalid = 0;
};

// Reads a whole PCD from `in`. `size_hint` (bytes, 0 when unknown) only bounds the first
// reservation for the points, so that a large POINTS value cannot allocate more than the data
// present. False with a message (naming the line where it applies) in `err`.
bool read_pcd_stream(std::istream& in, PcdCloud& out, std::string& err, uint64_t size_hint = 0);
bool read_pcd_text(const std::string& text, PcdCloud& out, std::string& err);
// `path` is UTF-8.
bool read_pcd_file(const std::string& path, PcdCloud& out, std::string& err);

// ---- Reading a sample for display ----

// A thinned sample of a cloud, for showing it rather than measuring with it.
struct PcdSample {
    std::vector<CountPoint> points;  // every stride-th point read, in file order
    uint64_t total = 0;              // points read
    uint64_t stride = 1;
};

struct PcdSampleLimits {
    size_t max_points = 0;  // most points kept; 0: all
    size_t max_line = 0;    // a longer line is passed over without being held; 0: PCD_MAX_LINE
};

// Reads leniently: after the first line that starts with "DATA ascii", every line whose first
// three values parse as numbers is a point (x, y, z in that order, whatever FIELDS says) and every
// other line is passed over. Thins while reading: the header's POINTS sets the first stride, and
// whenever the points kept would pass max_points every other one is dropped and the stride
// doubled, so memory stays bounded whatever the file holds or claims. False, with `out` empty,
// when no "DATA ascii" line comes first or another DATA format does.
bool sample_pcd_stream(std::istream& in, const PcdSampleLimits& limits, PcdSample& out);

// count_data.pcd stores the height above the floor in its y column; this turns that column back
// into the distance below the lidar for the floor height the file was written with.
void heights_to_y(std::vector<CountPoint>& points, double floor_height);
