/*
 * Reads files with a limit on the bytes taken and decides whether a text is fit to be parsed as a
 * task record. A whole read refuses a file over the limit, a head read cuts it there. The record
 * check goes from a plain scan for nesting to the JSON library's own validation and stops at the
 * first step that fails. The readers and the check leave the skip counter alone, so a caller that
 * drops a file has to note it itself.
 */
#include "data_files.h"

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

namespace {

// A bare count that orders no other data, so relaxed access is enough.
std::atomic<uint64_t> g_skipped{0};

}  // namespace

DataRead read_data_file(const std::filesystem::path& p, uint64_t max_bytes, std::string& out) {
    out.clear();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return ec ? DataRead::failed : DataRead::missing;
    const auto size = std::filesystem::file_size(p, ec);
    if (ec) return DataRead::failed;
    if (size > max_bytes) return DataRead::too_big;
    std::ifstream in(p, std::ios::binary);
    if (!in) return DataRead::failed;
    // The file may grow after the size was taken: read no more than the cap allows.
    out.resize(static_cast<size_t>(size));
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) {
        out.clear();
        return DataRead::failed;
    }
    // A byte beyond the measured size means the file grew meanwhile, and a cut text must not pass
    // as whole. A file that shrank instead gives the shorter text and ok.
    if (in.peek() != std::char_traits<char>::eof()) {
        out.clear();
        return DataRead::too_big;
    }
    return DataRead::ok;
}

bool read_data_file_head(const std::filesystem::path& p, size_t max_bytes, std::string& out) {
    out.clear();
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    out.resize(max_bytes);
    in.read(out.data(), static_cast<std::streamsize>(max_bytes));
    out.resize(static_cast<size_t>(in.gcount()));
    return !in.bad();
}

// Brackets inside strings do not count, and an escaped quote does not end a string: [{"a":"}"}]
// gives 2.
size_t json_nesting_depth(const std::string& text, size_t stop_at) {
    size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > deepest) deepest = depth;
            if (deepest >= stop_at) return stop_at;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

RecordCheck check_task_record(const std::string& text) {
    // Counting stops one above the cap, so 33 means too deep while 32 still passes.
    if (json_nesting_depth(text, TASK_RECORD_MAX_DEPTH + 1) > TASK_RECORD_MAX_DEPTH)
        return RecordCheck::too_deep;
    size_t i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    // A bare array or number is valid JSON but no record.
    if (i == text.size() || text[i] != '{') return RecordCheck::invalid;
    // No JSON text holds a NUL byte, and the library takes one for the end of the text.
    if (text.find('\0') != std::string::npos) return RecordCheck::invalid;
    // Validation only: no document is built.
    return nlohmann::json::accept(text) ? RecordCheck::ok : RecordCheck::invalid;
}

void note_skipped_data_file() {
    g_skipped.fetch_add(1, std::memory_order_relaxed);
}

uint64_t skipped_data_files() {
    return g_skipped.load(std::memory_order_relaxed);
}
