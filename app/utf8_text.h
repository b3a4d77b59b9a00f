// UTF-8 validation shared by every writer of text that must be valid UTF-8 (replies, task
// records, directory names).
#pragma once

#include <cstddef>
#include <string>

// Length of the valid UTF-8 sequence that starts at s[i] (1 to 4), 0 when the bytes there are
// not one: overlong forms, surrogates, code points above U+10FFFF and cut-off sequences are
// not valid.
size_t utf8_sequence_length(const std::string& s, size_t i);

// DEL (0x7F) in a JSON string body: replies keep it as it is, the task records write \u007f.
enum class JsonDel { kept, escaped };
// Text as a JSON string body (without quotes): '"', '\' and control bytes escaped, each byte that
// starts no valid UTF-8 sequence replaced by U+FFFD, every other byte kept.
std::string json_escape(const std::string& s, JsonDel del = JsonDel::kept);
