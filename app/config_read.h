// The pieces the configuration reader shares with the settings table: how one section of the
// file is read, and where warnings go. Only config.cpp and settings.cpp use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"

// Reads the members of one section of the text; a member stays as it is when its key is missing
// or its value does not convert.
class ConfigSection {
  public:
    // `group` "" reads `text` as the section object itself.
    ConfigSection(const std::string& text, std::string group)
        : text_(text), group_(std::move(group)) {}

    bool get(const char* key, double& v) const;
    bool get(const char* key, int& v) const;
    bool get(const char* key, uint16_t& v) const;
    bool get(const char* key, uint32_t& v) const;
    bool get(const char* key, bool& v) const;
    bool get(const char* key, std::string& v) const;
    const std::string& text() const { return text_; }
    const std::string& group() const { return group_; }

  private:
    const std::string& text_;
    const std::string group_;
};

// Warnings are collected only when the caller asked for them.
struct ConfigWarnings {
    std::vector<std::string>* out;
    void add(std::string w) const {
        if (out) out->push_back(std::move(w));
    }
};

// Readers of the keys whose reading is more than "convert, then apply the rule".
namespace config_read {
void polygon(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn);
void server_mode(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn);
void server_bind(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn);
void server_allow(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn);
void clean_time(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn);
void status_bind(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn);
void console_language(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn);
void mqtt_client_id(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn);
void mqtt_topic_prefix(const ConfigSection& sec, AppConfig& c, const ConfigWarnings& warn);
}  // namespace config_read
