/*
 * Checks UTF-8 byte by byte and builds on that check to write text as a JSON string body or as a
 * line with its control characters made visible. Both writers walk the input once and ask
 * utf8_sequence_length about bytes from 0x80 up: a valid sequence is handled whole, while a bad
 * byte is replaced or escaped alone and the scan resumes at the next one. No state is kept between
 * calls.
 */
#include "utf8_text.h"

#include <cstdio>

// The lead byte gives the length and narrows the range of the second byte; later bytes need only
// be 0x80 to 0xBF. The byte at i is read before any length check, so i must lie within s.
size_t utf8_sequence_length(const std::string& s, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // E0 A0 80 is U+0800, the first code point that needs three bytes.
        if (c == 0xE0) lo = 0xA0;  // overlong
        // ED A0 80 would be U+D800, the first surrogate.
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        // F0 90 80 80 is U+10000, the first code point that needs four bytes.
        if (c == 0xF0) lo = 0x90;  // overlong
        // F4 90 80 80 would be U+110000.
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past the end of a cut-off
    // sequence.
    if (i + len > s.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return len;
}

std::string json_escape(const std::string& s, JsonDel del) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            // The output must be valid UTF-8: each byte that starts no valid sequence becomes
            // U+FFFD.
            const size_t len = utf8_sequence_length(s, i);
            if (len == 0) {
                // Only this byte is consumed: E2 80 followed by 'A' gives two replacement
                // characters and then the 'A'.
                out += "\xEF\xBF\xBD";
            } else {
                out.append(s, i, len);
                // The loop's own ++i takes the last step of the sequence.
                i += len - 1;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || (c == 0x7F && del == JsonDel::escaped)) {
                    // Six characters and the terminating null fit in 8 bytes.
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

char32_t utf8_code_point(const std::string& s, size_t i, size_t len) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (len <= 1) return at(0);
    // The mask drops the length bits of the lead byte. For E2 80 AE it is 0x0F, leaving 2; the
    // loop then appends six bits per byte, giving 0x80 and then 0x202E.
    char32_t cp = at(0) & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (at(k) & 0x3F);
    return cp;
}

bool is_hidden_control(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

std::string visible_controls(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    char buf[16];
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // ASCII bytes that get here are control bytes or DEL and count as length 1, so they share
        // the \xHH branch with invalid bytes: ESC becomes \x1b.
        const size_t len = c < 0x80 ? 1 : utf8_sequence_length(s, i);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (len == 1 || len == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else {
            const char32_t cp = utf8_code_point(s, i, len);
            if (is_hidden_control(cp)) {
                // Four digits are enough, as the highest hidden control is U+2069.
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
                out += buf;
            } else {
                out.append(s, i, len);
            }
            i += len;
            continue;
        }
        ++i;
    }
    return out;
}
