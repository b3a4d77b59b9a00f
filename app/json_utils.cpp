/*
 * Field lookup works on plain text: json_get_raw finds a quoted key followed by a colon, and
 * value_end marks where its value stops. The typed getters share that path, each in a plain form
 * that passes an empty group and a sectioned form that cuts out the group's value first and
 * searches inside it. They then convert the cut-out text, and leave the output argument untouched
 * when the field is absent or does not convert.
 */
#include "json_utils.h"

#include <charconv>
#include <system_error>

namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Strips one pair of surrounding quotes and leaves the text between them as it stands: escape
// sequences are not decoded, and spaces inside the quotes survive. Text without both quotes, such
// as a bare number, comes back trimmed.
std::string unquote(const std::string& raw) {
    std::string t = json_trim(raw);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
    return t;
}

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// End (exclusive) of the value starting at p.
size_t value_end(const std::string& text, size_t p) {
    const size_t n = text.size();
    const char c = text[p];
    if (c == '"') {
        size_t q = text.find('"', p + 1);
        return q == std::string::npos ? n : q + 1;
    }
    // Only brackets of the opening kind are counted, and strings are jumped over, so a brace
    // inside text does not end the object. In {"a":"}","b":{}} the depth goes 1, 2, 1, 0, and the
    // end is just past the last brace.
    if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        int depth = 0;
        for (size_t i = p; i < n; ++i) {
            const char b = text[i];
            if (b == '"') {
                size_t q = text.find('"', i + 1);
                if (q == std::string::npos) return n;
                i = q;
            } else if (b == c) {
                ++depth;
            } else if (b == close) {
                --depth;
                if (depth == 0) return i + 1;
            }
        }
        return n;
    }
    size_t i = p;
    while (i < n && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_ws(text[i])) ++i;
    return i;
}

}  // namespace

std::string json_trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_ws(s[b])) ++b;
    while (e > b && is_ws(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string json_get_raw(const std::string& text, const std::string& key) {
    const std::string pat = "\"" + key + "\"";
    const size_t n = text.size();
    size_t pos = 0;
    while (true) {
        const size_t b = text.find(pat, pos);
        if (b == std::string::npos) return {};
        // A letter, digit or underscore right before the opening quote means that this quote
        // closes an earlier string, so the match is no key.
        if (b == 0 || !is_word_byte(text[b - 1])) {
            size_t i = b + pat.size();
            while (i < n && is_ws(text[i])) ++i;
            if (i >= n) return {};
            // Without a colon the match is a string value and the search goes on. For the key mode
            // in {"kind":"mode","mode":3} the first hit is followed by a comma, and the second
            // yields 3.
            if (text[i] == ':') {
                ++i;
                while (i < n && is_ws(text[i])) ++i;
                if (i >= n) return {};
                return text.substr(i, value_end(text, i) - i);
            }
        }
        pos = b + 1;
    }
}

std::string json_get_raw(const std::string& text, const std::string& group,
                         const std::string& key) {
    if (group.empty()) return json_get_raw(text, key);
    const std::string obj = json_get_raw(text, group);
    // A missing group means not found; the key is not looked up in the whole text instead.
    if (obj.empty()) return {};
    return json_get_raw(obj, key);
}

// Same acceptance as the C library's strtod in the "C" locale, without depending on the
// process locale: optional C whitespace, one sign, decimal/hex/inf/nan, longest prefix.
bool json_parse_double(const std::string& s, double& out) {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) {
        neg = *p == '-';
        ++p;
    }
    // A second sign is refused here because from_chars accepts a minus of its own and would read
    // "+-5".
    if (p >= end || *p == '+' || *p == '-') return false;
    double v = 0.0;
    std::from_chars_result r{};
    // from_chars does not take the 0x prefix in hex mode, so it is skipped by hand: "0x1F" gives
    // 31.
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        r = std::from_chars(p + 2, end, v, std::chars_format::hex);
        if (r.ec == std::errc::invalid_argument) {
            // "0x" without hex digits reads as the 0 before the x.
            v = 0.0;
            r.ec = std::errc{};
        }
    } else {
        r = std::from_chars(p, end, v, std::chars_format::general);
    }
    // Only the error code is checked, not where parsing stopped, so "12abc" gives 12.
    if (r.ec != std::errc{}) return false;
    out = neg ? -v : v;
    return true;
}

bool json_get_string(const std::string& text, const std::string& key, std::string& out) {
    return json_get_string(text, std::string(), key, out);
}

bool json_get_string(const std::string& text, const std::string& group, const std::string& key,
                     std::string& out) {
    const std::string raw = json_get_raw(text, group, key);
    if (raw.empty()) return false;
    out = unquote(raw);
    return true;
}

bool json_get_number(const std::string& text, const std::string& key, double& out) {
    return json_get_number(text, std::string(), key, out);
}

bool json_get_number(const std::string& text, const std::string& group, const std::string& key,
                     double& out) {
    const std::string raw = json_get_raw(text, group, key);
    if (raw.empty()) return false;
    const std::string t = json_trim(raw);
    if (t.empty()) return false;
    return json_parse_double(t, out);
}

bool json_get_bool(const std::string& text, const std::string& key, bool& out) {
    return json_get_bool(text, std::string(), key, out);
}

bool json_get_bool(const std::string& text, const std::string& group, const std::string& key,
                   bool& out) {
    const std::string raw = json_get_raw(text, group, key);
    if (raw.empty()) return false;
    const std::string t = json_trim(raw);
    if (t == "true") {
        out = true;
        return true;
    }
    if (t == "false") {
        out = false;
        return true;
    }
    // Anything but the two words must read as a number: 0 is false and 2 is true, while a quoted
    // "true" keeps its quotes and counts as not found.
    double v = 0.0;
    if (!json_get_number(text, group, key, v)) return false;
    out = v != 0.0;
    return true;
}

int json_get_point_array(const std::string& text, const std::string& key,
                         std::vector<std::pair<double, double>>& out) {
    return json_get_point_array(text, std::string(), key, out);
}

int json_get_point_array(const std::string& text, const std::string& group, const std::string& key,
                         std::vector<std::pair<double, double>>& out) {
    const std::string raw = json_get_raw(text, group, key);
    if (raw.empty()) return 0;
    const std::string t = json_trim(raw);
    if (t.empty() || t[0] != '[') return 0;
    int count = 0;
    // Starts behind the outer bracket, so each '[' found from here on opens a pair.
    // [[1,2],[3],[4,5,6]] appends (1,2) and (4,5) and returns 2: an entry without a comma is
    // skipped, and what follows the second number is ignored.
    size_t i = 1;
    while (i < t.size()) {
        const size_t l = t.find('[', i);
        if (l == std::string::npos) break;
        const size_t r = t.find(']', l);
        if (r == std::string::npos) break;
        const std::string pair = t.substr(l + 1, r - l - 1);
        i = r + 1;
        const size_t comma = pair.find(',');
        if (comma == std::string::npos) continue;
        double x = 0.0, y = 0.0;
        if (!json_parse_double(json_trim(pair.substr(0, comma)), x)) continue;
        if (!json_parse_double(json_trim(pair.substr(comma + 1)), y)) continue;
        out.emplace_back(x, y);
        ++count;
    }
    return count;
}
