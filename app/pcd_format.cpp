#include "pcd_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <system_error>

#include "platform/fs.h"

namespace {

// ---- Writing ----

// Growable byte buffer without zero-filling.
class TextBuf {
  public:
    explicit TextBuf(size_t cap) : data_(new char[cap]), cap_(cap) {}
    void reserve_more(size_t need) {
        if (cap_ - len_ >= need) return;
        const size_t cap = std::max(cap_ * 2, len_ + need);
        std::unique_ptr<char[]> d(new char[cap]);
        std::memcpy(d.get(), data_.get(), len_);
        data_ = std::move(d);
        cap_ = cap;
    }
    void append(const char* s, size_t n) {
        reserve_more(n);
        std::memcpy(data_.get() + len_, s, n);
        len_ += n;
    }
    void append(const std::string& s) { append(s.data(), s.size()); }
    char* cur() { return data_.get() + len_; }
    char* limit() { return data_.get() + cap_; }
    void advance_to(char* p) { len_ = static_cast<size_t>(p - data_.get()); }
    const char* data() const { return data_.get(); }
    size_t size() const { return len_; }

  private:
    std::unique_ptr<char[]> data_;
    size_t cap_;
    size_t len_ = 0;
};

// Longest fixed one-decimal double: 309 integer digits, sign, point, one decimal.
constexpr size_t MAX_NUM_CHARS = 320;
constexpr size_t MAX_LINE_CHARS = 3 * MAX_NUM_CHARS + 3;

// Fixed one-decimal text of `v`, the same bytes std::to_chars(fixed, 1) writes. Values of
// moderate size whose tenths are not close to a rounding tie take an integer path; all others
// (ties, large, non-finite) go to std::to_chars.
char* put_fixed1(char* p, char* lim, double v) {
    const double a = v < 0 ? -v : v;
    if (a < 1e9) {
        const double t = a * 10.0;
        const double fl = std::floor(t);
        const double frac = t - fl;
        if (frac < 0.4999 || frac > 0.5001) {
            uint64_t r = static_cast<uint64_t>(fl) + (frac > 0.5 ? 1 : 0);
            if (std::signbit(v)) *p++ = '-';
            const uint64_t ip = r / 10;
            const char dec = static_cast<char>('0' + r % 10);
            char tmp[24];
            char* e = tmp + sizeof(tmp);
            char* q = e;
            uint64_t x = ip;
            do {
                *--q = static_cast<char>('0' + x % 10);
                x /= 10;
            } while (x != 0);
            const size_t len = static_cast<size_t>(e - q);
            std::memcpy(p, q, len);
            p += len;
            *p++ = '.';
            *p++ = dec;
            return p;
        }
    }
    return std::to_chars(p, lim, v, std::chars_format::fixed, 1).ptr;
}

void build_pcd(TextBuf& out, const std::vector<double>& xs, const std::vector<double>& ys,
               const std::vector<double>& zs) {
    // Columns of unequal length would read past the shorter ones; write only complete points.
    const size_t n = std::min({xs.size(), ys.size(), zs.size()});
    const std::string ns = std::to_string(n);
    out.append(
        "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\n"
        "SIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH " +
        ns + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + ns + "\nDATA ascii\n");
    for (size_t i = 0; i < n; ++i) {
        out.reserve_more(MAX_LINE_CHARS);
        char* p = out.cur();
        char* const lim = out.limit();
        p = put_fixed1(p, lim, xs[i]);
        *p++ = ' ';
        p = put_fixed1(p, lim, ys[i]);
        *p++ = ' ';
        p = put_fixed1(p, lim, zs[i]);
        *p++ = '\n';
        out.advance_to(p);
    }
}

}  // namespace

std::string pcd_ascii_text(const std::vector<double>& xs, const std::vector<double>& ys,
                           const std::vector<double>& zs) {
    TextBuf out(512 + xs.size() * 32);
    build_pcd(out, xs, ys, zs);
    return std::string(out.data(), out.size());
}

bool write_pcd_file(const std::string& filename, const std::vector<double>& xs,
                    const std::vector<double>& ys, const std::vector<double>& zs) {
    TextBuf out(512 + xs.size() * 32);
    build_pcd(out, xs, ys, zs);
    std::ofstream f(platform::u8path(filename), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    f.close();  // a full disk may show only here
    return !f.fail();
}

// ---- Reading ----

namespace {

// Splits a stream into lines (without "\n" or a final "\r"), reading it in blocks so that no
// line can grow past PCD_MAX_LINE.
class LineReader {
  public:
    explicit LineReader(std::istream& in, size_t max_line = PCD_MAX_LINE)
        : in_(in), buf_(BLOCK), max_line_(max_line) {}

    enum class Result { line, end, too_long, read_error };

    Result next(std::string& line) {
        line.clear();
        bool any = false;
        for (;;) {
            if (pos_ == len_) {
                if (!fill()) {
                    if (bad_) return Result::read_error;
                    if (!any) return Result::end;
                    break;
                }
            }
            const char* b = buf_.data() + pos_;
            const char* e = buf_.data() + len_;
            const char* nl = static_cast<const char*>(std::memchr(b, '\n', e - b));
            const size_t take = static_cast<size_t>((nl ? nl : e) - b);
            any = true;
            if (line.size() + take > max_line_) {
                ++line_no_;
                return Result::too_long;
            }
            line.append(b, take);
            pos_ += take;
            if (nl) {
                ++pos_;
                break;
            }
        }
        ++line_no_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Result::line;
    }

    // Passes over the rest of a line that came back too_long.
    void skip_rest() {
        for (;;) {
            if (pos_ == len_ && !fill()) return;
            const char* b = buf_.data() + pos_;
            const char* nl = static_cast<const char*>(std::memchr(b, '\n', len_ - pos_));
            if (nl) {
                pos_ = static_cast<size_t>(nl - buf_.data()) + 1;
                return;
            }
            pos_ = len_;
        }
    }

    // Number of the line last returned (1-based).
    size_t line_no() const { return line_no_; }

  private:
    static constexpr size_t BLOCK = 65536;

    bool fill() {
        if (eof_) return false;
        in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        const std::streamsize got = in_.gcount();
        if (in_.bad()) {
            bad_ = true;
            eof_ = true;
            return false;
        }
        if (got <= 0) {
            eof_ = true;
            return false;
        }
        if (!in_) eof_ = true;
        pos_ = 0;
        len_ = static_cast<size_t>(got);
        return true;
    }

    std::istream& in_;
    std::vector<char> buf_;
    size_t pos_ = 0;
    size_t len_ = 0;
    bool eof_ = false;
    bool bad_ = false;
    size_t max_line_;
    size_t line_no_ = 0;
};

void split_tokens(const std::string& line, std::vector<std::string_view>& out) {
    out.clear();
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t b = i;
        while (i < n && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > b) out.emplace_back(line.data() + b, i - b);
    }
}

bool parse_u64(std::string_view s, uint64_t& v) {
    if (s.empty() || s.front() == '-' || s.front() == '+') return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A decimal number as text streams write it; nan and inf are accepted (and are not finite).
bool parse_number(std::string_view s, double& v) {
    if (s.size() > 1 && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // A value beyond the double range is still a number; it just is not finite.
    if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size()) {
        v = std::numeric_limits<double>::infinity();
        return true;
    }
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string at_line(size_t n, const std::string& msg) {
    return "line " + std::to_string(n) + ": " + msg;
}

std::string shown(std::string_view s) {
    // Keeps messages printable and short whatever bytes a broken file holds.
    std::string q = "'";
    for (char c : s.substr(0, 40)) {
        const unsigned char u = static_cast<unsigned char>(c);
        q += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    if (s.size() > 40) q += "...";
    return q + "'";
}

struct HeaderState {
    PcdHeader& h;
    size_t fields_line = 0;
    size_t width_line = 0;
    size_t height_line = 0;
    size_t points_line = 0;
    bool has_version = false;
    bool has_size = false;
    bool has_type = false;
    bool has_count = false;
    bool has_viewpoint = false;
};

bool per_field_line(const std::vector<std::string_view>& tok, size_t line, const HeaderState& st,
                    std::string& err) {
    if (!st.fields_line) {
        err = at_line(line, std::string(tok[0]) + " before FIELDS");
        return false;
    }
    if (tok.size() - 1 != st.h.fields.size()) {
        err = at_line(line, std::string(tok[0]) + " has " + std::to_string(tok.size() - 1) +
                                " entries for " + std::to_string(st.h.fields.size()) + " fields");
        return false;
    }
    return true;
}

// One header line being read: its tokens, its number and where an error goes.
struct HeaderLine {
    const std::vector<std::string_view>& tok;
    size_t line;
    std::string& err;

    std::string keyword() const { return std::string(tok[0]); }
    bool fail(const std::string& msg) const {
        err = at_line(line, msg);
        return false;
    }
    // True (with the error) when the keyword was seen before.
    bool duplicate(bool seen) const {
        if (seen) err = at_line(line, "duplicate " + keyword() + " line");
        return seen;
    }
    bool want_one() const {
        if (tok.size() == 2) return true;
        return fail(keyword() + " needs one value");
    }
};

bool version_line(const HeaderLine& L, HeaderState& st) {
    if (L.duplicate(st.has_version) || !L.want_one()) return false;
    const std::string_view v = L.tok[1];
    if (v != "0.7" && v != ".7" && v != "0.6" && v != ".6" && v != "0.5" && v != ".5")
        return L.fail("unsupported VERSION " + shown(v));
    st.has_version = true;
    st.h.version = std::string(v);
    return true;
}

// Every field gets the defaults of SIZE, TYPE and COUNT until those lines say otherwise.
bool fields_line(const HeaderLine& L, HeaderState& st) {
    PcdHeader& h = st.h;
    const auto& tok = L.tok;
    if (L.duplicate(st.fields_line != 0)) return false;
    if (tok.size() < 2 || tok.size() - 1 > PCD_MAX_FIELDS)
        return L.fail("FIELDS needs 1 to " + std::to_string(PCD_MAX_FIELDS) + " names");
    for (size_t i = 1; i < tok.size(); ++i) {
        // "_" marks padding and may repeat; every other name must be unique.
        if (tok[i] != "_" && std::find(h.fields.begin(), h.fields.end(), tok[i]) != h.fields.end())
            return L.fail("field " + shown(tok[i]) + " appears twice");
        h.fields.emplace_back(tok[i]);
    }
    for (const char* need : {"x", "y", "z"}) {
        if (std::find(h.fields.begin(), h.fields.end(), need) == h.fields.end())
            return L.fail(std::string("FIELDS has no ") + need + " field");
    }
    st.fields_line = L.line;
    h.sizes.assign(h.fields.size(), 4);
    h.types.assign(h.fields.size(), 'F');
    h.counts.assign(h.fields.size(), 1);
    return true;
}

bool size_line(const HeaderLine& L, HeaderState& st) {
    if (L.duplicate(st.has_size) || !per_field_line(L.tok, L.line, st, L.err)) return false;
    for (size_t i = 1; i < L.tok.size(); ++i) {
        uint64_t v = 0;
        if (!parse_u64(L.tok[i], v) || (v != 1 && v != 2 && v != 4 && v != 8))
            return L.fail("SIZE " + shown(L.tok[i]) + " is not 1, 2, 4 or 8");
        st.h.sizes[i - 1] = static_cast<int>(v);
    }
    st.has_size = true;
    return true;
}

bool type_line(const HeaderLine& L, HeaderState& st) {
    if (L.duplicate(st.has_type) || !per_field_line(L.tok, L.line, st, L.err)) return false;
    for (size_t i = 1; i < L.tok.size(); ++i) {
        if (L.tok[i] != "F" && L.tok[i] != "I" && L.tok[i] != "U")
            return L.fail("TYPE " + shown(L.tok[i]) + " is not F, I or U");
        st.h.types[i - 1] = L.tok[i][0];
    }
    st.has_type = true;
    return true;
}

bool count_line(const HeaderLine& L, HeaderState& st) {
    if (L.duplicate(st.has_count) || !per_field_line(L.tok, L.line, st, L.err)) return false;
    for (size_t i = 1; i < L.tok.size(); ++i) {
        uint64_t v = 0;
        // No data line can hold more values than this within PCD_MAX_LINE.
        if (!parse_u64(L.tok[i], v) || v < 1 || v > PCD_MAX_LINE / 2)
            return L.fail("COUNT " + shown(L.tok[i]) + " is not a positive count");
        st.h.counts[i - 1] = static_cast<int>(v);
    }
    st.has_count = true;
    return true;
}

// WIDTH, HEIGHT or POINTS: one count, remembered with its line for later checks.
bool dimension_line(const HeaderLine& L, HeaderState& st) {
    const std::string_view kw = L.tok[0];
    size_t& at = kw == "WIDTH" ? st.width_line : kw == "HEIGHT" ? st.height_line : st.points_line;
    uint64_t& dst = kw == "WIDTH" ? st.h.width : kw == "HEIGHT" ? st.h.height : st.h.points;
    if (L.duplicate(at != 0) || !L.want_one()) return false;
    if (!parse_u64(L.tok[1], dst))
        return L.fail(L.keyword() + " " + shown(L.tok[1]) + " is not a count");
    at = L.line;
    return true;
}

// Checked for form only; the reader does not use the viewpoint.
bool viewpoint_line(const HeaderLine& L, HeaderState& st) {
    if (L.duplicate(st.has_viewpoint)) return false;
    double v = 0;
    bool ok = L.tok.size() == 8;
    for (size_t i = 1; ok && i < L.tok.size(); ++i)
        ok = parse_number(L.tok[i], v) && std::isfinite(v);
    if (!ok) return L.fail("VIEWPOINT needs 7 numbers");
    st.has_viewpoint = true;
    return true;
}

bool data_line(const HeaderLine& L, PcdHeader& h, bool& done) {
    if (!L.want_one()) return false;
    if (L.tok[1] == "binary" || L.tok[1] == "binary_compressed")
        return L.fail("binary PCD data is not supported: convert to ascii");
    if (L.tok[1] != "ascii") return L.fail("unknown DATA format " + shown(L.tok[1]));
    h.data = "ascii";
    done = true;
    return true;
}

// One header line (already split, not a comment); sets `done` at DATA.
bool header_line(const std::vector<std::string_view>& tok, size_t line, HeaderState& st, bool& done,
                 std::string& err) {
    const HeaderLine L{tok, line, err};
    const std::string_view kw = tok[0];
    if (kw == "VERSION") return version_line(L, st);
    if (kw == "FIELDS") return fields_line(L, st);
    if (kw == "SIZE") return size_line(L, st);
    if (kw == "TYPE") return type_line(L, st);
    if (kw == "COUNT") return count_line(L, st);
    if (kw == "WIDTH" || kw == "HEIGHT" || kw == "POINTS") return dimension_line(L, st);
    if (kw == "VIEWPOINT") return viewpoint_line(L, st);
    if (kw == "DATA") return data_line(L, st.h, done);
    return L.fail("unknown header keyword " + shown(kw));
}

// Header complete at DATA (line `line`): required lines present and consistent.
bool check_header(const HeaderState& st, size_t line, std::string& err) {
    const PcdHeader& h = st.h;
    if (!st.fields_line) {
        err = at_line(line, "DATA before FIELDS");
        return false;
    }
    if (!st.width_line || !st.height_line) {
        err = at_line(line, std::string("DATA before ") + (st.width_line ? "HEIGHT" : "WIDTH"));
        return false;
    }
    for (size_t i = 0; i < h.fields.size(); ++i) {
        if (h.types[i] == 'F' && h.sizes[i] != 4 && h.sizes[i] != 8) {
            err = at_line(line, "field " + shown(h.fields[i]) + " is TYPE F with SIZE " +
                                    std::to_string(h.sizes[i]));
            return false;
        }
        const std::string& f = h.fields[i];
        if ((f == "x" || f == "y" || f == "z") && h.counts[i] != 1) {
            err = at_line(line, "field " + f + " must have COUNT 1");
            return false;
        }
    }
    if (h.height != 0 && h.width > std::numeric_limits<uint64_t>::max() / h.height) {
        err = at_line(st.height_line, "WIDTH x HEIGHT is too large");
        return false;
    }
    const uint64_t wh = h.width * h.height;
    if (st.points_line && h.points != wh) {
        err = at_line(st.points_line, "POINTS " + std::to_string(h.points) +
                                          " does not match WIDTH x HEIGHT = " + std::to_string(wh));
        return false;
    }
    return true;
}

// The stream as split lines, with the error of whatever step reads from it.
struct PcdInput {
    PcdInput(std::istream& in, std::string& e) : reader(in), err(e) {}

    // The next line, split into `tok` when it is one.
    LineReader::Result next() {
        const LineReader::Result r = reader.next(line);
        if (r == LineReader::Result::line) split_tokens(line, tok);
        return r;
    }
    // A line too long or a failing stream; always false.
    bool read_failure(LineReader::Result r) {
        if (r == LineReader::Result::too_long)
            err = at_line(reader.line_no(),
                          "line longer than " + std::to_string(PCD_MAX_LINE) + " bytes");
        else
            err = "read error after line " + std::to_string(reader.line_no());
        return false;
    }

    LineReader reader;
    std::string line;
    std::vector<std::string_view> tok;
    std::string& err;
};

// The error at the line last read; always false.
bool fail_at(PcdInput& in, const std::string& msg) {
    in.err = at_line(in.reader.line_no(), msg);
    return false;
}

// Header lines up to and including DATA; comments and empty lines are passed over.
bool read_header(PcdInput& in, HeaderState& st) {
    bool done = false;
    while (!done) {
        const LineReader::Result r = in.next();
        if (r == LineReader::Result::end) {
            in.err = in.reader.line_no() == 0
                         ? std::string("empty file")
                         : at_line(in.reader.line_no(), "file ends before the DATA line");
            return false;
        }
        if (r != LineReader::Result::line) return in.read_failure(r);
        if (in.tok.empty() || in.tok[0].front() == '#') continue;
        if (!header_line(in.tok, in.reader.line_no(), st, done, in.err)) return false;
    }
    return true;
}

// Where x, y and z stand among a data line's values.
struct ValueLayout {
    size_t values = 0;
    size_t ix = 0;
    size_t iy = 0;
    size_t iz = 0;
};

ValueLayout value_layout(const PcdHeader& h) {
    ValueLayout v;
    for (size_t i = 0; i < h.fields.size(); ++i) {
        if (h.fields[i] == "x") v.ix = v.values;
        if (h.fields[i] == "y") v.iy = v.values;
        if (h.fields[i] == "z") v.iz = v.values;
        v.values += static_cast<size_t>(h.counts[i]);
    }
    return v;
}

// No more than the data present can hold: a large POINTS value alone allocates nothing.
void reserve_points(PcdCloud& out, size_t values, uint64_t size_hint) {
    // The shortest data line is one digit per value with separators.
    const uint64_t min_line = 2 * values;
    uint64_t reserve = out.header.points;
    if (size_hint > 0)
        reserve = std::min<uint64_t>(reserve, size_hint / min_line + 1);
    else
        reserve = std::min<uint64_t>(reserve, 4096);
    out.points.reserve(static_cast<size_t>(reserve));
}

// The point of the data line in `in.tok`.
bool data_point(PcdInput& in, const ValueLayout& lay, CountPoint& p) {
    if (in.tok.size() != lay.values)
        return fail_at(in, "expected " + std::to_string(lay.values) + " values, found " +
                               std::to_string(in.tok.size()));
    double v = 0;
    for (size_t i = 0; i < in.tok.size(); ++i) {
        if (!parse_number(in.tok[i], v))
            return fail_at(
                in, "value " + std::to_string(i + 1) + " " + shown(in.tok[i]) + " is not a number");
        if (i == lay.ix) p.x_mm = v;
        if (i == lay.iy) p.y_mm = v;
        if (i == lay.iz) p.z_val = v;
    }
    return true;
}

// POINTS data lines; empty lines between them do not count.
bool read_points(PcdInput& in, const ValueLayout& lay, PcdCloud& out) {
    const uint64_t want = out.header.points;
    uint64_t got = 0;
    while (got < want) {
        const LineReader::Result r = in.next();
        if (r == LineReader::Result::end)
            return fail_at(in, "data ends after " + std::to_string(got) + " of " +
                                   std::to_string(want) + " points");
        if (r != LineReader::Result::line) return in.read_failure(r);
        if (in.tok.empty()) continue;
        CountPoint p;
        if (!data_point(in, lay, p)) return false;
        ++got;
        if (std::isfinite(p.x_mm) && std::isfinite(p.y_mm) && std::isfinite(p.z_val))
            out.points.push_back(p);
        else
            ++out.skipped_invalid;
    }
    return true;
}

// Only empty lines may follow the last point.
bool no_more_data(PcdInput& in, uint64_t points) {
    for (;;) {
        const LineReader::Result r = in.next();
        if (r == LineReader::Result::end) return true;
        if (r != LineReader::Result::line) return in.read_failure(r);
        if (!in.tok.empty())
            return fail_at(in,
                           "more data lines than POINTS " + std::to_string(points) + " declares");
    }
}

}  // namespace

bool read_pcd_stream(std::istream& in, PcdCloud& out, std::string& err, uint64_t size_hint) {
    out = PcdCloud{};
    err.clear();
    PcdInput input(in, err);
    HeaderState st{out.header};
    PcdHeader& h = out.header;
    if (!read_header(input, st)) return false;
    if (!check_header(st, input.reader.line_no(), err)) return false;
    if (!st.points_line) h.points = h.width * h.height;
    const ValueLayout lay = value_layout(h);
    reserve_points(out, lay.values, size_hint);
    return read_points(input, lay, out) && no_more_data(input, h.points);
}

bool read_pcd_text(const std::string& text, PcdCloud& out, std::string& err) {
    std::istringstream in(text);
    return read_pcd_stream(in, out, err, text.size());
}

bool read_pcd_file(const std::string& path, PcdCloud& out, std::string& err) {
    out = PcdCloud{};
    const std::filesystem::path p = platform::u8path(path);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
        err = path + ": is a directory";
        return false;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        err = path + ": cannot open";
        return false;
    }
    const uintmax_t size = std::filesystem::file_size(p, ec);
    const uint64_t hint = ec ? 0 : static_cast<uint64_t>(size);
    if (!read_pcd_stream(in, out, err, hint)) {
        err = path + ": " + err;
        return false;
    }
    return true;
}

namespace {

// The sample being read and the budget it keeps to.
struct Sampler {
    PcdSample& out;
    size_t max_points;

    // The header's count sets the first stride; a wrong count only costs halvings.
    void expect(uint64_t n) {
        if (n > max_points) out.stride = n / max_points + (n % max_points != 0);
    }
    void add(const CountPoint& p) {
        if (out.total++ % out.stride != 0) return;
        out.points.push_back(p);
        if (out.points.size() <= max_points) return;
        // Every other point kept: those whose index is a multiple of the doubled stride.
        size_t k = 0;
        for (size_t i = 0; i < out.points.size(); i += 2) out.points[k++] = out.points[i];
        out.points.resize(k);
        out.stride *= 2;
    }
};

// The first three numbers of a data line, as strtod reads them; false when there are fewer.
bool leading_point(const std::string& line, CountPoint& p) {
    const char* s = line.c_str();
    char* e1 = nullptr;
    p.x_mm = std::strtod(s, &e1);
    if (e1 == s) return false;
    char* e2 = nullptr;
    p.y_mm = std::strtod(e1, &e2);
    char* e3 = nullptr;
    p.z_val = std::strtod(e2, &e3);
    return e2 != e1 && e3 != e2;
}

// A header line of the lenient reader: false for a DATA format other than ascii.
bool sample_header_line(const std::string& l, Sampler& s, bool& data) {
    if (l.compare(0, 10, "DATA ascii") == 0)
        data = true;
    else if (l.compare(0, 5, "DATA ") == 0)
        return false;
    else if (l.compare(0, 7, "POINTS ") == 0)
        s.expect(std::strtoull(l.c_str() + 7, nullptr, 10));
    return true;
}

}  // namespace

bool sample_pcd_stream(std::istream& in, const PcdSampleLimits& limits, PcdSample& out) {
    out = PcdSample{};
    Sampler s{out, limits.max_points ? limits.max_points : std::numeric_limits<size_t>::max()};
    LineReader reader(in, limits.max_line ? limits.max_line : PCD_MAX_LINE);
    std::string line;
    bool data = false;
    for (;;) {
        const LineReader::Result r = reader.next(line);
        if (r == LineReader::Result::too_long) {
            reader.skip_rest();
            continue;
        }
        // A read error ends the data like the end of the file.
        if (r != LineReader::Result::line) break;
        CountPoint p;
        if (!data) {
            if (!sample_header_line(line, s, data)) break;
        } else if (leading_point(line, p)) {
            s.add(p);
        }
    }
    if (!data) out = PcdSample{};
    return data;
}

void heights_to_y(std::vector<CountPoint>& points, double floor_height) {
    for (CountPoint& p : points) p.y_mm = floor_height - p.y_mm;
}
