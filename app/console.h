// Every console line of the programs: one writer that hands each line to the console (and so to
// the run log's tee) in one write, and the one table of line texts in Chinese and English.
//
// A line from the table:   say(Text::tcp_stop_received, {{"function", f}, {"task_id", id}});
// Its text for a file:     text(Text::count_log_points, {{"n", points.size()}})
// A value is shown with its control characters escaped (visible_controls), so that client text
// can never end a line or reach a terminal raw; verbatim() passes our own multi-line text.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "number_text.h"

enum class Language { zh, en };

// The language of every later line; Chinese until set.
void set_console_language(Language lang);
Language console_language();
// "zh" or "en"; false for any other text.
bool parse_console_language(const std::string& s, Language& out);

enum class Text : int {
#define NERIO2_TEXT(id, zh, en) id,
#include "console_texts.inc"
#undef NERIO2_TEXT
    count_
};
inline constexpr size_t TEXT_COUNT = static_cast<size_t>(Text::count_);

// Text that is ours and may hold line ends (a block of lines, a report).
struct Verbatim {
    std::string text;
};
inline Verbatim verbatim(std::string s) {
    return Verbatim{std::move(s)};
}

// One named value of a line: text (escaped), whole numbers, or verbatim text. Fractions are
// formatted by the caller, since each line has its own number format.
class TextArg {
  public:
    TextArg(std::string_view name, const std::string& value);
    TextArg(std::string_view name, const char* value);
    TextArg(std::string_view name, Verbatim value);
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            !std::is_same_v<T, char>,
                                        int> = 0>
    TextArg(std::string_view name, T value) : name_(name), value_(std::to_string(value)) {}
    TextArg(std::string_view name, double value) = delete;
    TextArg(std::string_view name, float value) = delete;
    TextArg(std::string_view name, bool value) = delete;

    std::string_view name() const { return name_; }
    const std::string& value() const { return value_; }

  private:
    std::string_view name_;
    std::string value_;
};
using TextArgs = std::initializer_list<TextArg>;

// The table's form of `id` in `lang`, with its {name} places.
const char* text_template(Text id, Language lang);
// Name of `id` in the table (tests, messages about the table).
const char* text_id_name(Text id);
// `id` in `lang` (or the current language) with every {name} replaced by its value; a place
// without a value stays as it is.
std::string text_in(Language lang, Text id, TextArgs args = {});
std::string text(Text id, TextArgs args = {});
// Any form with its places filled (the table's own forms, tests).
std::string fill_text(std::string_view form, TextArgs args);

// One console line to standard output (say) or standard error (say_err): the text and its line
// end in one write, then a flush. Control characters other than line ends are shown escaped.
void say(const std::string& line);
void say_err(const std::string& line);
void say(Text id, TextArgs args = {});
void say_err(Text id, TextArgs args = {});
