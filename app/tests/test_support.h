// Small helpers shared by the application's tests.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

// A short, stable name for the index-th case of a parameter table: its number and the text
// that tells it apart, letters and digits kept and every other run of bytes one '_'.
inline std::string case_name(size_t index, std::string_view text) {
    std::string tail;
    for (const unsigned char ch : text) {
        if (tail.size() >= 32) break;
        if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) {
            tail += static_cast<char>(ch);
        } else if (!tail.empty() && tail.back() != '_') {
            tail += '_';
        }
    }
    while (!tail.empty() && tail.back() == '_') tail.pop_back();
    return std::to_string(index) + (tail.empty() ? "" : "_" + tail);
}

// Local calendar time of a wall-clock date and time (daylight saving decided by the library).
inline std::time_t local_time_of(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Redirects a stream into a string for as long as the object lives.
class Capture {
  public:
    explicit Capture(std::ostream& os = std::cout) : os_(os), old_(os.rdbuf(buf_.rdbuf())) {}
    ~Capture() { os_.rdbuf(old_); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::string text() const { return buf_.str(); }

  private:
    std::ostream& os_;
    std::ostringstream buf_;
    std::streambuf* old_;
};

// A fresh working directory for as long as the object lives: tests that write data/ or
// config/ relative to the working directory never see each other's files.
class ScopedTempCwd {
  public:
    explicit ScopedTempCwd(const std::string& tag) : old_(std::filesystem::current_path()) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               (tag + "_" + std::to_string(std::random_device{}()) + "_" +
                (info ? info->name() : "env"));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    ~ScopedTempCwd() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        // A test may have made the directory read-only.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    ScopedTempCwd(const ScopedTempCwd&) = delete;
    ScopedTempCwd& operator=(const ScopedTempCwd&) = delete;
    const std::filesystem::path& path() const { return dir_; }

  private:
    std::filesystem::path old_;
    std::filesystem::path dir_;
};

}  // namespace test_support
