// Bounded reading of files under data/. Anything there may be damaged, cut short or planted, so
// every read has a size cap, every JSON text a nesting cap checked before it is parsed, and a
// bad file costs only itself: it is skipped and counted, never fatal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// Largest result.json that is read (the service writes a few KiB to a few hundred KiB).
inline constexpr uint64_t TASK_RECORD_MAX_BYTES = 1u << 20;
// Deepest nesting of objects and arrays in a result.json that is parsed (the service writes 5).
inline constexpr size_t TASK_RECORD_MAX_DEPTH = 32;
// The part of a result.json the `result` lookup reads: its identity and reply come first.
inline constexpr size_t TASK_RECORD_HEAD_BYTES = 64u << 10;

enum class DataRead { ok, missing, too_big, failed };

// The whole file when it holds at most `max_bytes`; `out` is empty unless ok.
DataRead read_data_file(const std::filesystem::path& p, uint64_t max_bytes, std::string& out);
// At most the first `max_bytes` of the file; false when it cannot be opened or read.
bool read_data_file_head(const std::filesystem::path& p, size_t max_bytes, std::string& out);

// Deepest nesting of objects and arrays in a JSON text (strings skipped); counting stops at
// `stop_at`, so the result is min(depth, stop_at) whatever the text.
size_t json_nesting_depth(const std::string& text, size_t stop_at);

enum class RecordCheck { ok, too_deep, invalid };
// A task record fit to be parsed by the JSON library: one object, valid JSON, nested at most
// TASK_RECORD_MAX_DEPTH deep.
RecordCheck check_task_record(const std::string& text);

// Files under data/ skipped as too big, too deep, unreadable or not a record, since start.
void note_skipped_data_file();
uint64_t skipped_data_files();
