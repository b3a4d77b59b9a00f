// A strict JSON reader for tests: RFC 8259 syntax only, strings must be valid UTF-8, and a
// failed parse says where. Enough to check written records field by field.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_json {

// A tagged value: kind tells which of the fields below is meaningful, and the others keep their
// defaults.
struct Value {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Value> a;
    std::map<std::string, Value> o;

    // A missing key, or a lookup on something that is not an object, gives a shared null value, so
    // lookups can be chained without checking each level. Use has() to tell an absent key from a
    // stored null.
    const Value& operator[](const std::string& k) const {
        static const Value missing;
        auto it = o.find(k);
        return it == o.end() ? missing : it->second;
    }
    // Unlike the key lookup, an index past the end throws std::out_of_range.
    const Value& operator[](size_t i) const { return a.at(i); }
    bool has(const std::string& k) const { return o.count(k) != 0; }
};

// Recursive descent over one cursor, i_, which each successful routine leaves just past what it
// read. A parser serves one parse, since nothing resets the cursor.
class Parser {
  public:
    explicit Parser(const std::string& t) : t_(t) {}
    // False (with the offset in error()) unless the whole text is one JSON value.
    bool parse(Value& v) {
        ws();
        if (!value(v, 0)) return false;
        ws();
        // Text left after the value is an error at its first byte: "1 2" fails at offset 2.
        return i_ == t_.size() || fail();
    }
    size_t error() const { return err_; }

  private:
    // Records the cursor as the error position. Callers mostly just pass the false on, so the
    // offset of the innermost failure survives.
    bool fail() {
        err_ = i_;
        return false;
    }
    void ws() {
        while (i_ < t_.size() &&
               (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t'))
            ++i_;
    }
    // A mismatch leaves the cursor at the start of the word. Text shorter than the word simply
    // compares unequal.
    bool lit(const char* w) {
        const std::string s(w);
        if (t_.compare(i_, s.size(), s) != 0) return fail();
        i_ += s.size();
        return true;
    }
    // Expects a freshly built v, because null writes nothing, false relies on the default of b,
    // and strings are appended. The root has depth 0 and depth 64 is still accepted, which bounds
    // the recursion.
    bool value(Value& v, int depth) {
        if (depth > 64 || i_ >= t_.size()) return fail();
        const char c = t_[i_];
        if (c == '{') return obj(v, depth);
        if (c == '[') return arr(v, depth);
        if (c == '"') {
            v.kind = Value::string;
            return str(v.s);
        }
        if (c == 't') {
            v.kind = Value::boolean;
            v.b = true;
            return lit("true");
        }
        if (c == 'f') {
            v.kind = Value::boolean;
            return lit("false");
        }
        if (c == 'n') return lit("null");
        // A byte that starts no other value ends up here and is rejected by the digit check.
        return num(v);
    }
    bool num(Value& v) {
        const size_t b = i_;
        if (i_ < t_.size() && t_[i_] == '-') ++i_;
        if (i_ >= t_.size() || !isdigit(t_[i_])) return fail();
        // A leading zero stands alone, so in "01" the 1 is left over and the caller rejects it.
        if (t_[i_] == '0')
            ++i_;
        else
            while (i_ < t_.size() && isdigit(t_[i_])) ++i_;
        if (i_ < t_.size() && t_[i_] == '.') {
            ++i_;
            // At least one digit must follow the point, so "1." fails.
            if (i_ >= t_.size() || !isdigit(t_[i_])) return fail();
            while (i_ < t_.size() && isdigit(t_[i_])) ++i_;
        }
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (i_ >= t_.size() || !isdigit(t_[i_])) return fail();
            while (i_ < t_.size() && isdigit(t_[i_])) ++i_;
        }
        v.kind = Value::number;
        // The grammar is checked before strtod sees the text, which keeps out forms it would
        // accept by itself, such as hexadecimal or inf.
        v.n = std::strtod(t_.substr(b, i_ - b).c_str(), nullptr);
        return true;
    }
    // Hides the library function of the same name, whose behaviour is undefined for negative char
    // values.
    static bool isdigit(char c) { return c >= '0' && c <= '9'; }
    // Writes one code point as one to four bytes. For 0x20AC the three-byte branch gives E2 82 AC.
    // The caller must have ruled out surrogates.
    static void put_utf8(std::string& o, unsigned cp) {
        if (cp < 0x80) {
            o += static_cast<char>(cp);
        } else if (cp < 0x800) {
            o += static_cast<char>(0xC0 | (cp >> 6));
            o += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            o += static_cast<char>(0xE0 | (cp >> 12));
            o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            o += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            o += static_cast<char>(0xF0 | (cp >> 18));
            o += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            o += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool hex4(unsigned& cp) {
        // Checked once for all four digits, so the loop can read without further bounds tests.
        if (i_ + 4 > t_.size()) return fail();
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            // The cursor moves before the digit is judged, so a bad digit is reported one position
            // late.
            const char h = t_[i_++];
            cp <<= 4;
            if (h >= '0' && h <= '9')
                cp |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                cp |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                cp |= static_cast<unsigned>(h - 'A' + 10);
            else
                return fail();
        }
        return true;
    }
    // Appends to out, with the cursor on the opening quote at entry.
    bool str(std::string& out) {
        ++i_;  // opening quote
        while (i_ < t_.size()) {
            const unsigned char c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            // Control characters must be written as escapes inside a string.
            if (c < 0x20) return fail();
            if (c == '\\') {
                if (++i_ >= t_.size()) return fail();
                const char e = t_[i_++];
                switch (e) {
                    case '"':
                        out += '"';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    case '/':
                        out += '/';
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'u': {
                        unsigned cp;
                        if (!hex4(cp)) return false;
                        // A high surrogate needs a low one right behind it. D83D followed by DE00
                        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            unsigned lo;
                            if (!lit("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF)
                                return fail();
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            return fail();
                        }
                        put_utf8(out, cp);
                        break;
                    }
                    default:
                        return fail();
                }
                // The escape is already consumed, so the raw byte check below must not run for it.
                continue;
            }
            // Raw bytes must form UTF-8.
            size_t n = c < 0x80                   ? 1
                       : (c >= 0xC2 && c <= 0xDF) ? 2
                       : (c >= 0xE0 && c <= 0xEF) ? 3
                       : (c >= 0xF0 && c <= 0xF4) ? 4
                                                  : 0;
            // n is 0 for a byte that cannot start a sequence, such as 0x80. The length test keeps
            // the loop below inside the text.
            if (n == 0 || i_ + n > t_.size()) return fail();
            for (size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(t_[i_ + k]) & 0xC0) != 0x80) return fail();
            out.append(t_, i_, n);
            i_ += n;
        }
        return fail();
    }
    bool arr(Value& v, int depth) {
        v.kind = Value::array;
        ++i_;
        ws();
        // The empty array is settled here, so the loop can insist on a value after each comma and
        // "[1,]" fails at the bracket.
        if (i_ < t_.size() && t_[i_] == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            Value e;
            ws();
            if (!value(e, depth + 1)) return false;
            v.a.push_back(std::move(e));
            ws();
            if (i_ < t_.size() && t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < t_.size() && t_[i_] == ']') {
                ++i_;
                return true;
            }
            return fail();
        }
    }
    bool obj(Value& v, int depth) {
        v.kind = Value::object;
        ++i_;
        ws();
        if (i_ < t_.size() && t_[i_] == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            ws();
            if (i_ >= t_.size() || t_[i_] != '"') return fail();
            std::string k;
            if (!str(k)) return false;
            // A map would silently keep one of the two entries, so a repeated key fails the parse,
            // with the offset just past that key.
            if (v.o.count(k)) return fail();  // duplicate key
            ws();
            if (i_ >= t_.size() || t_[i_] != ':') return fail();
            ++i_;
            ws();
            Value e;
            if (!value(e, depth + 1)) return false;
            v.o.emplace(std::move(k), std::move(e));
            ws();
            if (i_ < t_.size() && t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < t_.size() && t_[i_] == '}') {
                ++i_;
                return true;
            }
            return fail();
        }
    }

    // Held by reference, so the text must outlive the parser.
    const std::string& t_;
    size_t i_ = 0;
    size_t err_ = 0;
};

// where is written only on failure, and v may then hold the part read so far.
inline bool parse(const std::string& text, Value& v, size_t* where = nullptr) {
    Parser p(text);
    const bool ok = p.parse(v);
    if (!ok && where) *where = p.error();
    return ok;
}

}  // namespace test_json
