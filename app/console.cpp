/*
 * Keeps the table of line texts in two languages and writes finished lines to the console. A call
 * to say or say_err with a text id goes through text and text_in, where text_template picks the
 * form and fill_text puts in the values; write_line then escapes the result and writes it. The
 * current language is an atomic shared by all callers, and text reads it once per call.
 */
#include "console.h"

#include <atomic>
#include <iostream>

#include "utf8_text.h"

namespace {

struct TextForms {
    const char* id;
    const char* zh;
    const char* en;
};

// Built from the same list as the enum Text, so a row's index equals the value of its id.
constexpr TextForms TEXTS[] = {
#define NERIO2_TEXT(id, zh, en) {#id, zh, en},
#include "console_texts.inc"
#undef NERIO2_TEXT
};
static_assert(sizeof(TEXTS) / sizeof(TEXTS[0]) == TEXT_COUNT);

std::atomic<int> g_language{static_cast<int>(Language::zh)};

// Capital letters are not included, so "{Name}" is never treated as a place.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Line ends stay (a block of lines is one write); every other control is shown escaped.
std::string console_safe(const std::string& line) {
    std::string out;
    size_t b = 0;
    // The loop runs one step past the last character to add the tail: "a\nb" gives "a" and a line
    // end at i = 1, then "b" at i = 3.
    for (size_t i = 0;; ++i) {
        if (i == line.size() || line[i] == '\n') {
            out += visible_controls(line.substr(b, i - b));
            if (i == line.size()) break;
            out += '\n';
            b = i + 1;
        }
    }
    return out;
}

void write_line(std::ostream& os, const std::string& line) {
    std::string s = console_safe(line);
    s += '\n';
    os.write(s.data(), static_cast<std::streamsize>(s.size()));
    os.flush();
}

}  // namespace

void set_console_language(Language lang) {
    g_language.store(static_cast<int>(lang));
}

Language console_language() {
    return static_cast<Language>(g_language.load());
}

// `out` keeps its value when the text is not recognised.
bool parse_console_language(const std::string& s, Language& out) {
    if (s == "zh") {
        out = Language::zh;
        return true;
    }
    if (s == "en") {
        out = Language::en;
        return true;
    }
    return false;
}

TextArg::TextArg(std::string_view name, const std::string& value)
    : name_(name), value_(visible_controls(value)) {}
// A null pointer becomes an empty value.
TextArg::TextArg(std::string_view name, const char* value)
    : TextArg(name, std::string(value ? value : "")) {}
// Line ends in the value survive, but write_line still escapes its other control characters.
TextArg::TextArg(std::string_view name, Verbatim value)
    : name_(name), value_(std::move(value.text)) {}

const char* text_template(Text id, Language lang) {
    const size_t i = static_cast<size_t>(id);
    // Covers count_ too, which has no row in the table.
    if (i >= TEXT_COUNT) return "";
    return lang == Language::en ? TEXTS[i].en : TEXTS[i].zh;
}

const char* text_id_name(Text id) {
    const size_t i = static_cast<size_t>(id);
    return i < TEXT_COUNT ? TEXTS[i].id : "";
}

std::string fill_text(std::string_view form, TextArgs args) {
    std::string out;
    out.reserve(form.size() + 32);
    // One pass over the form: inserted values are not scanned again, so braces inside a value stay
    // literal.
    for (size_t i = 0; i < form.size();) {
        if (form[i] == '{') {
            size_t e = i + 1;
            while (e < form.size() && is_name_char(form[e])) ++e;
            if (e > i + 1 && e < form.size() && form[e] == '}') {
                const std::string_view name = form.substr(i + 1, e - i - 1);
                const TextArg* found = nullptr;
                // When a name is given twice, the last value wins.
                for (const TextArg& a : args)
                    if (a.name() == name) found = &a;
                if (found) {
                    out += found->value();
                    i = e + 1;
                    continue;
                }
            }
        }
        // Anything that is not a filled place is copied one character at a time, so "{{n}" with n
        // = 5 gives "{5".
        out += form[i++];
    }
    return out;
}

std::string text_in(Language lang, Text id, TextArgs args) {
    return fill_text(text_template(id, lang), args);
}

std::string text(Text id, TextArgs args) {
    return text_in(console_language(), id, args);
}

void say(const std::string& line) {
    write_line(std::cout, line);
}

void say_err(const std::string& line) {
    write_line(std::cerr, line);
}

void say(Text id, TextArgs args) {
    say(text(id, args));
}

void say_err(Text id, TextArgs args) {
    say_err(text(id, args));
}
