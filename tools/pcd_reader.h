// Reader for text PCD files: the clouds the service saves (lidar_data.pcd, count_data.pcd) and
// any other PCD with x, y and z fields in ASCII data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "common.h"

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

// count_data.pcd stores the height above the floor in its y column; this turns that column back
// into the distance below the lidar for the floor height the file was written with.
void heights_to_y(std::vector<CountPoint>& points, double floor_height);
