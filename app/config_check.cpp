/*
 * Compares the text of a configuration file with the table of settings and collects warning lines.
 * validate_config_text parses the text strictly after neutralise_hex has blanked hexadecimal
 * numbers; check_object then walks the tree, asking children_of which names are known in each
 * section and type_fits whether a value suits its key. Unknown names go through near_miss and
 * elsewhere for a suggestion. A parse failure gives one warning instead of the walk. Separately,
 * reader_finds asks the lenient reader whether it sees at least one key.
 */
#include "config_check.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "console.h"
#include "json_utils.h"

namespace {

using json = nlohmann::ordered_json;

// What may stand under one name inside an object: a typed value, or a nested section.
struct Child {
    // When this is true, `type` is only a filler and says nothing about the value.
    bool is_section = false;
    ConfigType type = ConfigType::Number;
};

std::string join(const std::string& prefix, const std::string& name) {
    // The empty top-level path adds no dot: "" and "a" give "a", while "a" and "b" give "a.b".
    return prefix.empty() ? name : prefix + "." + name;
}

// Children of the object at `path` ("" is the top level), derived from the key table.
std::map<std::string, Child> children_of(const std::string& path) {
    std::map<std::string, Child> out;
    for (const auto& k : config_settings()) {
        const std::string sec = k.section;
        if (sec == path) {
            // If a key and a nested section share a name, the later table entry wins.
            out[k.key] = Child{false, k.type};
            continue;
        }
        // A section below `path`: its next path element is a nested section here.
        const std::string head = path.empty() ? std::string() : path + ".";
        // The dot at the end of `head` keeps a section "ab" from passing as part of "a". At the
        // top level `head` is empty, so each named section matches.
        if (sec.size() > head.size() && sec.compare(0, head.size(), head) == 0) {
            const std::string rest = sec.substr(head.size());
            // With path "a" and section "a.b.c", `rest` is "b.c" and the child is "b". Further
            // keys below the same section write the same entry again.
            out[rest.substr(0, rest.find('.'))] = Child{true, ConfigType::Number};
        }
    }
    return out;
}

std::string type_word(ConfigType t) {
    switch (t) {
        case ConfigType::Number:
            return text(Text::word_number);
        case ConfigType::Bool:
            return text(Text::word_bool_or_number);
        case ConfigType::String:
            return text(Text::word_string);
        case ConfigType::PointList:
            return text(Text::word_point_list);
        case ConfigType::StringList:
            return text(Text::word_string_list);
    }
    // Reached only by a value that has no case above.
    return "?";
}

std::string json_word(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return text(Text::word_boolean);
        case json::value_t::string:
            return text(Text::word_string);
        case json::value_t::array:
            return text(Text::word_array);
        case json::value_t::object:
            return text(Text::word_object);
        // The parser keeps three kinds of number, but a reader of the warning needs one word for
        // them.
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return text(Text::word_number);
        default:
            return text(Text::word_other);
    }
}

bool type_fits(ConfigType t, const json& v) {
    switch (t) {
        case ConfigType::Number:
            return v.is_number();
        case ConfigType::Bool:
            // Numbers pass as switches too, which is why type_word names both for this type.
            return v.is_boolean() || v.is_number();
        case ConfigType::String:
            return v.is_string();
        case ConfigType::PointList:
            // An empty list fits, since all_of holds when there are no elements. The size test
            // must come before p[0] and p[1], which are not bounds-checked on a const array.
            return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& p) {
                       return p.is_array() && p.size() == 2 && p[0].is_number() && p[1].is_number();
                   });
        case ConfigType::StringList:
            return v.is_array() &&
                   std::all_of(v.begin(), v.end(), [](const json& s) { return s.is_string(); });
    }
    return false;
}

// The closest known name, when it is close enough to be a slip of the keyboard.
std::string near_miss(const std::string& name, const std::map<std::string, Child>& known) {
    std::string best;
    // Names of up to 4 characters may differ by one edit, longer ones by two. "prot" is two edits
    // from "port", so it gets no suggestion.
    size_t best_d = name.size() <= 4 ? 1 : 2;
    for (const auto& [cand, child] : known) {
        (void)child;
        const size_t d = config_edit_distance(name, cand);
        // A distance equal to the candidate's length would mean that nothing of it was matched.
        // The first hit may lie on the limit, later ones must be strictly closer, so a tie goes to
        // the alphabetically first name.
        if (d <= best_d && d < cand.size() && (best.empty() || d < best_d)) {
            best = cand;
            best_d = d;
        }
    }
    return best;
}

// A known key name in another section: "port" under the wrong section, say.
std::string elsewhere(const std::string& name, const std::string& path) {
    // The match is exact, case included, and the first fitting table entry is taken.
    for (const auto& k : config_settings())
        if (name == k.key && path != k.section) return std::string(k.section) + "." + k.key;
    return {};
}

void check_object(const json& obj, const std::string& path, std::vector<std::string>& out) {
    const auto known = children_of(path);
    for (const auto& [name, value] : obj.items()) {
        const auto it = known.find(name);
        const std::string full = join(path, name);
        if (it == known.end()) {
            // At the top level an unknown name is reported as a section, whatever its value is.
            std::string line = text(
                path.empty() ? Text::chk_unknown_section : Text::chk_unknown_key, {{"name", full}});
            // The lookup above respects case but the edit distance does not, so "Port" is unknown
            // and still leads to "port" at distance 0.
            const std::string near = near_miss(name, known);
            const std::string other = elsewhere(name, path);
            if (!near.empty())
                line += text(Text::chk_did_you_mean, {{"name", join(path, near)}});
            else if (!other.empty())
                line += text(Text::chk_did_you_mean, {{"name", other}});
            out.push_back(line);
            // Nothing inside an unknown section is examined, so it yields a single warning.
            continue;
        }
        if (it->second.is_section) {
            if (!value.is_object()) {
                out.push_back(text(Text::chk_section_not_object,
                                   {{"name", full}, {"found", json_word(value)}}));
                continue;
            }
            // Only known sections are entered, so the depth of the recursion is bounded by the
            // table and not by the file.
            check_object(value, full, out);
        } else if (!type_fits(it->second.type, value)) {
            out.push_back(text(Text::chk_wrong_type, {{"name", full},
                                                      {"want", type_word(it->second.type)},
                                                      {"found", json_word(value)}}));
        }
    }
}

// Whether the lenient reader finds the key at all (what decides that a file changes nothing).
bool reader_finds(const std::string& text, const Setting& k) {
    const std::string sec = k.section;
    const size_t dot = sec.find('.');
    // An empty raw text counts as "not found". For a section "a.b" the object "b" is first read
    // out of "a", then the key is looked up in that object with an empty group.
    if (dot == std::string::npos) return !json_get_raw(text, sec, k.key).empty();
    std::string obj = json_get_raw(text, sec.substr(0, dot), sec.substr(dot + 1));
    return !obj.empty() && !json_get_raw(obj, "", k.key).empty();
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The reader takes hexadecimal numbers (0x1A); JSON does not. For the type check any number
// will do, so each one outside a string becomes a 0 padded to the same length, which keeps
// the columns of later findings on that line.
std::string neutralise_hex(std::string s) {
    bool in_str = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (in_str) {
            // Skipping the character after a backslash keeps an escaped quote from ending the
            // string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_str = false;
            continue;
        }
        if (c == '"') {
            in_str = true;
            continue;
        }
        // At least one digit must follow the x, and the 0 must not continue another number: in
        // "10x1A" the 0 comes after a 1, so the text stays and the parser reports it.
        const bool starts = c == '0' && i + 2 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
                            is_hex(s[i + 2]) && (i == 0 || !is_hex(s[i - 1]));
        if (!starts) continue;
        size_t e = i + 2;
        while (e < s.size() && is_hex(s[e])) ++e;
        // The leading 0 stays and the rest turns into spaces: "0x1A" becomes a 0 and three spaces.
        for (size_t j = i + 1; j < e; ++j) s[j] = ' ';
        i = e - 1;
    }
    return s;
}

bool only_blank(const std::string& s) {
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The parser message without its exception prefix and its own position words.
std::string parse_reason(const std::string& what) {
    size_t p = what.find("column ");
    if (p != std::string::npos) {
        p = what.find(": ", p);
        if (p != std::string::npos) return what.substr(p + 2);
    }
    p = what.find("] ");
    return p == std::string::npos ? what : what.substr(p + 2);
}

}  // namespace

const std::vector<Setting>& config_keys() {
    return config_settings();
}

size_t config_edit_distance(const std::string& a, const std::string& b) {
    auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    // Two rows are enough: prev[j] is the distance from the first i - 1 bytes of `a` to the first
    // j bytes of `b`, and `cur` is the row for i.
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t sub = prev[j - 1] + (low(a[i - 1]) == low(b[j - 1]) ? 0 : 1);
            // The three choices are dropping a byte of `a`, inserting one of `b`, or replacing
            // one, which is free when they match.
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
        }
        std::swap(prev, cur);
    }
    // The last swap left the finished row in `prev`. With an empty `a` it is still the starting
    // row, which gives b.size().
    return prev[b.size()];
}

std::vector<std::string> validate_config_text(const std::string& text) {
    std::vector<std::string> out;
    // Blank text is not reported as broken JSON; it goes straight to the final test.
    if (!only_blank(text)) {
        try {
            // The copy has the same length and line ends as `text`, so a position in it is valid
            // in `text` as well.
            const json doc = json::parse(neutralise_hex(text));
            if (doc.is_object())
                check_object(doc, "", out);
            else
                out.push_back(::text(Text::chk_top_not_object, {{"found", json_word(doc)}}));
        } catch (const json::parse_error& e) {
            // Line and column of the byte the parser stopped at (e.byte counts from 1).
            const size_t at = std::min(e.byte > 0 ? e.byte - 1 : 0, text.size());
            size_t line = 1, col = 1;
            for (size_t i = 0; i < at; ++i) {
                if (text[i] == '\n') {
                    ++line;
                    col = 1;
                } else {
                    ++col;
                }
            }
            out.push_back(
                ::text(Text::chk_bad_json_at,
                       {{"line", line}, {"col", col}, {"reason", parse_reason(e.what())}}));
        } catch (const json::exception& e) {
            // Other library errors carry no byte position, so the message is passed on whole.
            out.push_back(::text(Text::chk_bad_json, {{"reason", e.what()}}));
        }
    }
    // This runs even after a parse failure, and on the unchanged text, because the lenient reader
    // does not depend on the strict parser.
    const bool any = std::any_of(config_settings().begin(), config_settings().end(),
                                 [&](const Setting& k) { return reader_finds(text, k); });
    if (!any) out.push_back(::text(Text::chk_nothing_known));
    return out;
}
