// UTF-8 validation shared by every writer of text that must be valid UTF-8 (replies, task
// records, directory names).
#pragma once

#include <cstddef>
#include <string>

// Length of the valid UTF-8 sequence that starts at s[i] (1 to 4), 0 when the bytes there are
// not one: overlong forms, surrogates, code points above U+10FFFF and cut-off sequences are
// not valid.
size_t utf8_sequence_length(const std::string& s, size_t i);
