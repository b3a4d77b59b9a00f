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

// Code point of the valid sequence of `len` bytes (utf8_sequence_length) at s[i].
char32_t utf8_code_point(const std::string& s, size_t i, size_t len);

// C1 controls (U+0080-U+009F), line and paragraph separators (U+2028, U+2029) and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069): characters that
// move or break text where a reader does not see them.
bool is_hidden_control(char32_t cp);

// Text from a client as it may stand in a console, run-log or log.txt line: every control byte
// and hidden control shown as an escape (\n, \r, \t, \xHH, \uHHHH) and every byte that starts no
// valid UTF-8 sequence as \xHH, so that it can neither end a line, start a terminal sequence nor
// reorder what follows. Other text, backslashes included, is kept as it is.
std::string visible_controls(const std::string& s);
