#include "config_doc.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Where = std::vector<std::string>;

// Some values show only beside another setting (the KDE line, the port of a server mode) or in
// one kind of task; a probe that missed those would document them as hidden.
TEST(ConfigDoc, WhereASettingShowsIsFoundByChangingIt) {
    const struct {
        const char* name;
        Where where;
    } cases[] = {
        {"radar.unlock_key", {}},
        {"radar.ip", {"summary"}},
        {"server.port", {"summary"}},
        {"log.clean_time", {"summary"}},
        {"count.kde_bandwidth", {"summary", "result.json", "report"}},
        {"detect.z_range_mm", {"result.json", "report"}},
        {"filter.tail_cut.y_delta", {"result.json"}},
        {"log.enable", {"result.json", "report"}},
    };
    for (const auto& c : cases) {
        const Setting* s = find_setting(c.name);
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_EQ(setting_shown_in(*s), c.where) << c.name;
    }
}

// One row per key with its five cells: a '|' inside a text must not split a cell, and every
// console line a row names is found in the text table.
TEST(ConfigDoc, TableHasOneWellFormedRowPerKey) {
    std::istringstream in(settings_table_markdown());
    std::string line;
    size_t rows = 0;
    while (std::getline(in, line)) {
        size_t bars = 0;
        for (size_t i = 0; i < line.size(); ++i)
            if (line[i] == '|' && (i == 0 || line[i - 1] != '\\')) ++bars;
        EXPECT_EQ(bars, 6u) << line;
        EXPECT_EQ(line.find("{line:"), std::string::npos) << line;
        EXPECT_EQ(line.find("{unknown line"), std::string::npos) << line;
        if (line.rfind("| `", 0) == 0) ++rows;
    }
    EXPECT_EQ(rows, config_settings().size());
}

TEST(ConfigDoc, TemplateMarkerBecomesTheTable) {
    const std::string page = configuration_doc("# T\n\n@SETTINGS@\n\nend\n");
    EXPECT_EQ(page, "# T\n\n" + settings_table_markdown() + "\nend\n");
}

}  // namespace
