// nerio2_analyze: runs the service's "count" or "check" analysis on a saved PCD, or on the cloud
// rebuilt from a task's raw recording, under a chosen configuration file and writes the same
// evidence files.
#pragma once

#include <string>
#include <vector>

#include "common.h"

inline constexpr int ANALYZE_OK = 0;
inline constexpr int ANALYZE_BAD_ARGS = 1;
inline constexpr int ANALYZE_BAD_INPUT = 2;

// How the y column of the input is read.
enum class YColumn { automatic, distance, height };

struct AnalyzeOptions {
    std::string command;  // "count" or "check"
    std::string pcd;
    std::string rec;  // raw recording (lidar_raw.n2rec) to rebuild the cloud from, instead of pcd
    std::string config;  // empty: ./config/config when present, else the built-in defaults
    std::string out;     // empty: a new task directory under ./data
    std::string task_id = "analyze";
    std::string speed;  // speed profile file; empty: speed.txt beside the configuration
    YColumn y_column = YColumn::automatic;
    bool has_file_floor = false;
    double file_floor = 0.0;  // floor height a height-column file was written with
    double l = 0.0;
    double w = 0.0;
    double h = 0.0;
    int max_per_layer = 0;
    bool help = false;
    bool version = false;
};

// What a run found (for callers that run it in-process).
struct AnalyzeResult {
    int count = 0;
    DetectResult detect;
    size_t points = 0;  // points taken from the file
    // Where the files went; empty when none were written or when the service's writer named a
    // task directory under ./data (it prints the name).
    std::string out_dir;
    std::string reply;  // the reply the service would have sent
};

std::string analyze_usage();

// Parses the arguments after the program name; false with a message in `err`.
bool parse_analyze_args(const std::vector<std::string>& args, AnalyzeOptions& o, std::string& err);

// Runs the analysis of `o` (already parsed, not a help request); returns an exit code.
int run_analyze(const AnalyzeOptions& o, AnalyzeResult* result = nullptr);

// The whole program: parse, help, run; returns the exit code.
int analyze_main(const std::vector<std::string>& args, AnalyzeResult* result = nullptr);

// Floor height from the "[count] floor_height: " line of a count's log.txt; false when the file
// or the line is missing.
bool floor_height_from_log(const std::string& log_path, double& floor_height);
