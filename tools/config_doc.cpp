/*
 * Builds a Markdown page by putting a generated settings table into a template, then writes the
 * page or compares it with the one on disk. Each table row is derived from a Setting and a
 * default-constructed AppConfig, so the defaults shown come from the program itself. The last
 * column is found by experiment: one setting is changed and the rendered outputs are compared.
 * Cell texts pass through placeholder expansion and then pipe escaping. Expansion briefly switches
 * the process-wide console language.
 */
#include "config_doc.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <variant>

#include "config.h"
#include "console.h"
#include "platform/fs.h"
#include "task_report.h"
#include "task_result.h"

namespace {

// Whole values print without a decimal point, so 3.0 gives "3", while 0.25 takes the shortest form
// that reads back as the same double. The 1e15 bound keeps the cast within long long; infinities
// and NaN fail the test and go to to_chars.
std::string number(double v) {
    if (std::trunc(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// Only ASCII letters, digits and underscore count, so any byte of a multi-byte UTF-8 character
// acts as a word boundary.
bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `word` stands in `s` as a word of its own ("ms" in "ms without", not in "items").
bool has_word(const std::string& s, const std::string& word) {
    for (size_t p = s.find(word); p != std::string::npos; p = s.find(word, p + 1)) {
        const size_t e = p + word.size();
        if ((p == 0 || !word_char(s[p - 1])) && (e == s.size() || !word_char(s[e]))) return true;
    }
    return false;
}

// "{line:id}" becomes the table's Chinese form of that console line, "{builtin_region_warning}"
// the line the built-in defaults print.
std::string expand(std::string s) {
    const std::string region = "{builtin_region_warning}";
    for (size_t p; (p = s.find(region)) != std::string::npos;) {
        // The warning is rendered in the current console language, so the previous one is saved
        // and put back before the text is used.
        const Language was = console_language();
        set_console_language(Language::zh);
        const std::string line = builtin_region_warning("", AppConfig{});
        set_console_language(was);
        s.replace(p, region.size(), "`" + line + "`");
    }
    for (size_t p; (p = s.find("{line:")) != std::string::npos;) {
        const size_t e = s.find('}', p);
        // 6 is the length of "{line:". For "{line:abc}" at p = 0, e is 9, so three characters are
        // taken as the id and ten are replaced below.
        const std::string id = s.substr(p + 6, e - p - 6);
        // An unknown id stays visible in the page. This text does not contain "{line:", so the
        // search cannot find it again and the loop moves on.
        std::string form = "{unknown line " + id + "}";
        for (size_t i = 0; i < TEXT_COUNT; ++i)
            if (id == text_id_name(static_cast<Text>(i)))
                form = std::string("`") + text_template(static_cast<Text>(i), Language::zh) + "`";
        s.replace(p, e - p + 1, form);
    }
    return s;
}

std::string cell(std::string s) {
    // Expansion comes first so that pipes inside the inserted console lines are escaped too.
    s = expand(std::move(s));
    // Stepping by 2 passes the backslash and the pipe just written; a smaller step would find the
    // same pipe again.
    for (size_t p = 0; (p = s.find('|', p)) != std::string::npos; p += 2) s.replace(p, 1, "\\|");
    return s;
}

std::string values_text(const Setting& s) {
    const AppConfig d;
    std::string v = s.doc;
    // The unit goes in front unless the text already names it: unit "ms" with "0 = off" gives "ms,
    // 0 = off".
    if (*s.unit && !has_word(v, s.unit)) v = v.empty() ? s.unit : std::string(s.unit) + ", " + v;
    if (setting_value<bool>(s, d)) v = "bool, " + v;
    return v;
}

std::string default_text(const Setting& s) {
    const AppConfig d;
    std::string v = setting_text(s, d);
    // "[]" is the text of an empty list and is treated like an empty string: default_doc stands in
    // for it, or "none".
    const bool empty = v.empty() || v == "[]";
    if (empty) return *s.default_doc ? s.default_doc : "none";
    const bool quoted = setting_value<std::string>(s, d) ||
                        setting_value<std::vector<std::pair<double, double>>>(s, d) ||
                        setting_value<std::vector<std::string>>(s, d);
    if (quoted) v = "`" + v + "`";
    return *s.default_doc ? v + " " + s.default_doc : v;
}

std::string rule_text(const Setting& s) {
    const AppConfig d;
    std::string r;
    switch (s.rule) {
        case SettingRule::None:
            // With no declared rule, the value's integer type decides what the cell says about
            // out-of-range input.
            if (setting_value<uint16_t>(s, d))
                r = "low 16 bits";
            else if (setting_value<uint32_t>(s, d))
                r = "outside 0 … 4294967295: ignored";
            break;
        case SettingRule::AtLeast:
            r = "below " + number(s.lo) + " → " + number(s.lo);
            break;
        case SettingRule::Within:
            r = "below " + number(s.lo) + " → " + number(s.lo) + ", above " + number(s.hi) + " → " +
                number(s.hi);
            break;
        case SettingRule::Choice:
            r = std::string("other text → `") + s.fallback + "`";
            break;
        // Nothing can be derived here, so the cell holds only rule_doc, or a dash when that is
        // empty too.
        case SettingRule::Own:
            break;
    }
    if (*s.rule_doc) r += (r.empty() ? "" : "; ") + std::string(s.rule_doc);
    if (r.empty()) r = "—";
    if (s.start_only) r += " (start only)";
    return r;
}

// Everything but the configuration and the algorithm taken from it is the same for each call, so
// two records for one function differ only through the changed setting.
TaskRecord probe_record(const AppConfig& c, const char* function) {
    TaskRecord r;
    r.config = c;
    r.info.function = function;
    r.info.task_id = "T";
    r.info.source = "tcp";
    r.count_trace.algorithm = c.count.layer_algorithm;
    return r;
}

std::string read_file(const std::string& path, bool& ok) {
    std::ifstream in(platform::u8path(path), std::ios::binary);
    // Taken before reading, so it tells whether the file opened; an empty file still counts as
    // read.
    ok = static_cast<bool>(in);
    std::ostringstream o;
    o << in.rdbuf();
    return o.str();
}

// The report without its footer's clock: two renderings a second boundary apart differ there
// alone, which would mark every setting as shown in the report.
std::string report_of(const TaskRecord& r) {
    std::string html = task_report_html(r, "");
    // The last occurrence is used, so the same word earlier in the report does not cut its body.
    const size_t at = html.rfind("Written ");
    const size_t end = at == std::string::npos ? at : html.find("</footer>", at);
    if (end != std::string::npos) html.erase(at, end - at);
    return html;
}

}  // namespace

// Changes the setting on two base configurations and renders before and after. A difference under
// either base, or for either function, is enough, and a flag already set skips further rendering
// of that output.
std::vector<std::string> setting_shown_in(const Setting& s) {
    // Some lines show only with another setting: the KDE line, the port beside a server mode.
    AppConfig other;
    other.count.layer_algorithm = "KdePeak";
    other.server.mode = "tcp";
    bool summary = false, result = false, report = false;
    for (const AppConfig& base : {AppConfig{}, other}) {
        AppConfig changed = base;
        setting_change(s, changed);
        summary = summary || config_summary(base) != config_summary(changed);
        for (const char* function : {"count", "check"}) {
            const TaskRecord r0 = probe_record(base, function);
            const TaskRecord r1 = probe_record(changed, function);
            result = result || task_result_json(r0) != task_result_json(r1);
            report = report || report_of(r0) != report_of(r1);
        }
    }
    std::vector<std::string> out;
    if (summary) out.push_back("summary");
    if (result) out.push_back("result.json");
    if (report) out.push_back("report");
    return out;
}

std::string settings_table_markdown() {
    std::string t =
        "| Key | Unit / values | Default | Rule after reading | Shown in |\n"
        "|---|---|---|---|---|\n";
    for (const Setting& s : config_settings()) {
        std::string shown;
        // These names skip cell() because they are fixed words without pipes or placeholders.
        for (const auto& w : setting_shown_in(s)) shown += (shown.empty() ? "" : ", ") + w;
        t += "| `" + setting_name(s) + "` | " + cell(values_text(s)) + " | " +
             cell(default_text(s)) + " | " + cell(rule_text(s)) + " | " +
             (shown.empty() ? "—" : shown) + " |\n";
    }
    return t;
}

std::string configuration_doc(const std::string& template_text) {
    // The newline is part of the marker and the table ends with its own, so the following text
    // keeps its place. Only the first marker is replaced; without one the template is returned
    // unchanged.
    const std::string marker = "@SETTINGS@\n";
    std::string out = template_text;
    const size_t p = out.find(marker);
    if (p != std::string::npos) out.replace(p, marker.size(), settings_table_markdown());
    return out;
}

int config_doc_main(const std::vector<std::string>& args) {
    const bool check = !args.empty() && args[0] == "--check";
    // Index of the template argument; the page follows it, so --check needs three arguments in all
    // and a plain run two.
    const size_t first = check ? 1 : 0;
    if (args.size() != first + 2) {
        say_err("usage: nerio2_config_doc [--check] TEMPLATE PAGE");
        return 2;
    }
    bool ok = false;
    const std::string tmpl = read_file(args[first], ok);
    if (!ok) {
        say_err("nerio2_config_doc: cannot read " + args[first]);
        return 2;
    }
    const std::string page = configuration_doc(tmpl);
    if (check) {
        // The comparison stands first because read_file sets ok, which is tested after it. A page
        // that cannot be opened is reported like an outdated one, with exit code 1.
        if (read_file(args[first + 1], ok) == page && ok) return 0;
        say_err(args[first + 1] +
                " is not the page the table of settings gives; regenerate it with "
                "`cmake --build build --target config_doc`");
        return 1;
    }
    // Binary mode keeps line endings as they are, which the byte-for-byte comparison of --check
    // relies on.
    std::ofstream out(platform::u8path(args[first + 1]), std::ios::binary);
    out << page;
    return out ? 0 : 2;
}
