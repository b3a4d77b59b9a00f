// A task record (result.json) as the readers of data/ meet it: the record check, the `result`
// lookup's member reader, and the listing and cloud documents built from a task folder holding
// it. Every input must give valid JSON documents and no crash, whatever its size or nesting.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "data_files.h"
#include "info_commands.h"
#include "status_http.h"

namespace {

// A data/ folder of this process's own, removed again when the run ends.
struct Root {
    std::filesystem::path p;
    Root()
        : p(std::filesystem::temp_directory_path() /
            ("fuzz_task_record_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(p / "20240131/083015_A");
    }
    ~Root() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
    }
};

const std::filesystem::path& root() {
    static const Root r;
    return r.p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_task_record(text);
    json_nesting_depth(text, TASK_RECORD_MAX_DEPTH + 1);
    json_string_member(text, "task_id");
    json_string_member(text, "reply");
    {
        std::ofstream(root() / "20240131/083015_A/result.json", std::ios::binary | std::ios::trunc)
            << text;
    }
    const std::string listing = tasks_json(root().string(), 1, 20);
    if (!nlohmann::json::accept(listing)) std::abort();
    const std::string cloud = cloud_json(root().string(), "20240131/083015_A", 1000);
    if (!nlohmann::json::accept(cloud)) std::abort();
    ServiceSnapshot s;
    find_task_result("A", s, root().string());
    return 0;
}
