// Which client addresses a command server accepts (server.allow): exact IPv4 addresses or
// prefixes written as address/bits. An empty list lets everyone in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AllowRule {
    uint32_t net = 0;   // host byte order, already masked
    uint32_t mask = 0;  // the top `bits` bits set
};

// "127.0.0.2" (one address) or "127.0.0.0/8" (a prefix, 0 to 32 bits); false for anything else.
bool parse_allow_rule(const std::string& text, AllowRule& out);
// True when `ip` (host byte order) matches a rule, or when there are none.
bool client_allowed(const std::vector<AllowRule>& rules, uint32_t ip);
